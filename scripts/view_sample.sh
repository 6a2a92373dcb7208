#!/usr/bin/env bash
# Pictures of a sample run made by scripts/run_sample.sh: the colour
# composite, the spectra against the sample's true spectra, the residual
# map, the dark/saturated mask and TIFF stacks for Fiji and Python, all in
# <folder>/view. Usage: scripts/view_sample.sh [folder] (default sample-run);
# COMPONENTS as for run_sample.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-sample-run}
components=${COMPONENTS:-3}
build/src/view/tolvaran-view -n "$components" \
  --cube "$out/cube.raw" --abundances "$out/abundances.raw" --spectra "$out/spectra.raw" \
  --truth "$out/truth_spectra.raw" --out "$out/view"
echo "pictures:    $out/view/composite.png, spectra.png, residual.png, mask.png"
echo "stacks:      $out/view/cube.tif, abundances.tif (open in Fiji or Python)"
