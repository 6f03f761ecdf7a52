#!/usr/bin/env bash
# Configures and builds one preset (default: release).
set -eEuo pipefail
trap 'echo "build: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset"
