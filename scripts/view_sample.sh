#!/usr/bin/env bash
# Pictures of a sample run made by scripts/run_sample.sh: the colour
# composite, the spectra against the sample's true spectra, the residual
# map, the dark/saturated mask and TIFF stacks for Fiji and Python, all in
# <folder>/view. Usage: scripts/view_sample.sh [folder] (default sample-run).
# A folder of runs (run_sample.sh's sample-run holds k2, k3, k4) gets
# pictures for each. The component count comes from the files' sizes;
# COMPONENTS sets it instead.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-sample-run}
shopt -s nullglob
runs=("$out")
if [[ ! -f $out/cube.raw ]]; then
  runs=("$out"/k*/)
  runs=("${runs[@]%/}")
  ((${#runs[@]})) || { echo "no sample run in $out (make one with scripts/run_sample.sh $out)" >&2; exit 1; }
fi
for run in "${runs[@]}"; do
  build/src/view/tolvaran-view -n "${COMPONENTS:-0}" \
    --cube "$run/cube.raw" --abundances "$run/abundances.raw" --spectra "$run/spectra.raw" \
    --truth "$run/truth_spectra.raw" --out "$run/view"
  echo "pictures:    $run/view/composite.png, spectra.png, residual.png, mask.png"
  echo "stacks:      $run/view/cube.tif, abundances.tif (open in Fiji or Python)"
done
