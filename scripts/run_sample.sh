#!/usr/bin/env bash
# The main job on built-in samples: sets up and builds, then for 2, 3 and 4
# components generates a 512 x 512 x 32 cube with known spectra and
# abundances, lets Tolvaran estimate the count (-n 0) and unmix it by
# non-negative least squares, compares what it found with the truth and
# draws the pictures. Usage: scripts/run_sample.sh [folder] (default
# sample-run); COUNTS="3" limits the counts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
out=${1:-sample-run}
for k in ${COUNTS:-2 3 4}; do
  dir="$out/k$k"
  mkdir -p "$dir"
  echo "== sample with $k components"
  build/tools/make_sample_cube -n "$k" "$dir"
  # Without -n the count is estimated; the spectra file's size tells what was found.
  build/src/unmix/Tolvaran -n 0 -u 2 -s "$dir/spectra.raw" "$dir/cube.raw" "$dir/abundances.raw"
  estimated=$(( $(stat -c %s "$dir/spectra.raw") / (32 * 8) ))
  echo "components: true $k, estimated $estimated"
  if [[ "$estimated" != "$k" ]]; then
    echo "(unmixing again with -n $k to compare with the truth)"
    build/src/unmix/Tolvaran -n "$k" -u 2 -s "$dir/spectra.raw" "$dir/cube.raw" "$dir/abundances.raw"
  fi
  echo "found spectra against the truth:"
  build/tools/compare_spectra -c 32 -n "$k" "$dir/truth_spectra.raw" "$dir/spectra.raw"
  COMPONENTS=$k scripts/view_sample.sh "$dir" | tail -n 2
  echo "files in $dir: cube.raw (input), abundances.raw ($k x 16-bit per pixel), spectra.raw (32 x $k doubles),"
  echo "  truth_spectra.raw, truth_abundances.raw (the truth), view/ (pictures and TIFF stacks)"
done
