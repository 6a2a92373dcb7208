#!/usr/bin/env bash
# Remakes the pictures the README shows (docs/view-*) from the built-in
# sample, with the project's own programs.
#   FROM=run   (default) unmix the sample with Tolvaran and show its result
#   FROM=truth show the sample's true spectra and abundances instead
set -euo pipefail
cd "$(dirname "$0")/../.."
from=${FROM:-run}
components=3
if [[ -f build/build.ninja ]]; then
  cmake --build build --target Tolvaran make_sample_cube tolvaran-view >/dev/null
else
  scripts/setup.sh
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/tools/make_sample_cube -n "$components" "$work" >/dev/null
case "$from" in
  run)
    build/src/unmix/Tolvaran -n "$components" -u 2 -s "$work/spectra.raw" "$work/cube.raw" "$work/abundances.raw"
    spectra=$work/spectra.raw abundances=$work/abundances.raw ;;
  truth)
    spectra=$work/truth_spectra.raw abundances=$work/truth_abundances.raw ;;
  *) echo "FROM must be run or truth" >&2; exit 1 ;;
esac
build/src/view/tolvaran-view -n "$components" --cube "$work/cube.raw" --abundances "$abundances" \
  --spectra "$spectra" --truth "$work/truth_spectra.raw" --out "$work/view" >/dev/null
mkdir -p docs
for name in composite.png spectra.svg spectra.png residual.png mask.png; do
  cp "$work/view/$name" "docs/view-$name"
done
echo "docs/view-*: pictures of the sample ($from), 512 x 512 pixels, 32 channels, $components components"
