#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, every library instrumented, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each one from its
# committed seed corpus for a bounded time, two at a time. A crash fails the
# run and leaves its input in build/fuzz/artifacts/; fix it and add the input
# to the target's corpus.
#   SOPORTE_FUZZ_SECONDS  seconds per target (default 20)
set -eEuo pipefail
trap 'echo "fuzz: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."
seconds="${SOPORTE_FUZZ_SECONDS:-20}"

bash scripts/build.sh fuzz

artifacts="$PWD/build/fuzz/artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

# Every folder fuzz/corpus/<target> names a target and holds its seeds.
mapfile -t corpora < <(find internal -type d -path '*/fuzz/corpus/*' | sort)
run() {
  local corpus="$1" name bin
  name="$(basename "$corpus")"
  bin="$(find build/fuzz -type f -name "$name" -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "fuzz: $name no se construyó" >&2
    return 1
  fi
  mkdir -p "$work/$name"
  # New inputs go to a scratch folder; the committed seeds stay as they are.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') ejecuciones en ${seconds}s, sin fallos"
  else
    echo "fuzz: $name FALLÓ" >&2
    tail -n 60 "$work/$name.log" >&2
    return 1
  fi
}

status=0
jobs=$(nproc)
for corpus in "${corpora[@]}"; do
  run "$corpus" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || status=1; done
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || status=1; done
exit $status
