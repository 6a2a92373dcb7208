#!/usr/bin/env bash
# Runs two Tolvaran builds over the sample cubes and compares every output
# file and every standard-output text byte for byte: 2, 3 and 4 components;
# methods 0 to 3 and the default; -n 0; -g 1; -f 3.
# Usage: scripts/test/same_outputs.sh OLD_TOLVARAN NEW_TOLVARAN [work-folder]
# The sample tool is build/tools/make_sample_cube unless SAMPLE_TOOL names one.
# Exit status 0 only when every case matches; each difference is named.
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 OLD_TOLVARAN NEW_TOLVARAN [work-folder]" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
work=${3:-$(mktemp -d)}
tool=${SAMPLE_TOOL:-$(dirname "$0")/../../build/tools/make_sample_cube}
mkdir -p "$work"

cases=0
differ=0
run_case() { # folder name options...
  local dir=$1 name=$2
  shift 2
  local side
  # Each side in a folder of its own under the same names, so messages that
  # name a file read the same.
  for side in old new; do
    local exe=$old
    [[ $side == new ]] && exe=$new
    local status=0
    mkdir -p "$dir/$side"
    rm -f "$dir/$side/$name".*
    (cd "$dir/$side" && "$exe" "$@" -s "$name.spectra" ../cube.raw "$name.out" >"$name.txt") || status=$?
    echo "status $status" >>"$dir/$side/$name.txt"
  done
  local suffix
  for suffix in out spectra txt; do
    if ! cmp -s "$dir/old/$name.$suffix" "$dir/new/$name.$suffix"; then
      # A file neither side wrote is no difference.
      if [[ -e "$dir/old/$name.$suffix" || -e "$dir/new/$name.$suffix" ]]; then
        echo "differs: k=${dir##*k} $* ($suffix)"
        differ=$((differ + 1))
      fi
    fi
  done
  cases=$((cases + 1))
}

for k in 2 3 4; do
  dir="$work/k$k"
  mkdir -p "$dir"
  [[ -f "$dir/cube.raw" ]] || "$tool" -n "$k" "$dir" >/dev/null
  for method in 0 1 2 3 6; do
    run_case "$dir" "n$k-u$method" "-n$k" "-u$method"
    run_case "$dir" "n0-u$method" -n0 "-u$method"
  done
  for method in 2 3; do
    run_case "$dir" "n$k-u$method-g1" "-n$k" "-u$method" -g1
    run_case "$dir" "n$k-u$method-f3" "-n$k" "-u$method" -f3
  done
  run_case "$dir" "n$k-u6-g1" "-n$k" -g1
  run_case "$dir" "n$k-u6-f3" "-n$k" -f3
done
echo "$cases cases, $differ differences (outputs in $work)"
((differ == 0))
