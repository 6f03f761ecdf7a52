#!/usr/bin/env bash
# The end-to-end benchmark: builds the release agent and the development
# server if needed, then measures inside a loopback-only network namespace.
# Arguments go to bench.mjs (--mode cases|net|soak|reconnect|input|chaos,
# --cases, --cells, --seconds …). Needs root (or sudo) for the network
# namespaces. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release --target agent signal-server linkemu stamp-frames
[ -d internal/rtc/tests/e2e/node_modules/playwright-core ] ||
  npm ci --prefix internal/rtc/tests/e2e --no-audit --no-fund --loglevel=error
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
exec $sudo unshare -n sh -c 'ip link set lo up && exec node tools/bench/bench.mjs "$@"' sh "$@"
