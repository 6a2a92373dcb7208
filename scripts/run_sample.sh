#!/usr/bin/env bash
# The main job on a built-in sample: sets up and builds, generates a
# 512 x 512 x 32 cube with known components, unmixes it and says where the
# results are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=${1:-sample-run}
mkdir -p "$out"
components=${COMPONENTS:-3}
build/tools/make_sample_cube -n "$components" "$out"
build/src/unmix/Tolvaran -n "$components" -u 2 -s "$out/spectra.raw" "$out/cube.raw" "$out/abundances.raw"
echo "found spectra against the truth:"
build/tools/compare_spectra -c 32 -n "$components" "$out/truth_spectra.raw" "$out/spectra.raw"
echo "cube:        $out/cube.raw (512 x 512 pixels, 32 channels, 16-bit)"
echo "truth:       $out/truth_spectra.raw, $out/truth_abundances.raw"
echo "abundances:  $out/abundances.raw ($components values per pixel, 16-bit)"
echo "spectra:     $out/spectra.raw (32 rows of $components doubles)"
