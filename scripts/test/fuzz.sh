#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers on) and runs each for a bounded time from the seed corpus in
# fuzz/corpus. New inputs go to a scratch folder, never into the repository.
# Usage: scripts/test/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUNMIX_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DUNMIX_BUILD_HOST=OFF >/dev/null
cmake --build build-fuzz --target command_line_fuzz read_cube_fuzz whole_run_fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in command_line read_cube whole_run; do
  mkdir -p "$scratch/$target"
  log="$scratch/$target.log"
  if build-fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$scratch/" "$scratch/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}')
    echo "fuzz $target: ${seconds}s, ${runs:-?} runs, no failure"
  else
    echo "fuzz $target: FAILED"
    tail -n 40 "$log"
    ls "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/leak-* 2>/dev/null || true
    status=1
  fi
done
exit $status
