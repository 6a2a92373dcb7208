#!/usr/bin/env bash
# Builds the Python package's wheel offline (Debian's setuptools and wheel,
# no build isolation, no index), installs it into a fresh virtual
# environment with nothing from the checkout on the path, and checks what a
# user gets: the import, the build identity of this commit in --version and
# in a provenance record, pip's metadata, py.typed, and the command-line
# tests run against the installed wheel.
# Usage: scripts/test/test_wheel.sh [BUILD_DIR] (for make_sample_cube; default build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-${BUILD_DIR:-build}}")
python=${PYTHON:-/usr/bin/python3}
wheels=build-python/wheel
rm -rf "$wheels"
if command -v ccache >/dev/null; then
  export CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip wheel --quiet --no-build-isolation --no-index --no-deps -w "$wheels" .
wheel=$(realpath "$wheels"/tolvaran-*.whl)
echo "wheel: $wheel ($(du -k "$wheel" | cut -f1) KiB)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv --system-site-packages "$scratch/venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$scratch/venv/bin/pip" install --quiet --no-index "$wheel"
checkout=$PWD
cd "$scratch"
fail() { echo "test_wheel: $*" >&2; exit 1; }

commit=$(git -C "$checkout" rev-parse --short=12 HEAD)
version=$("$scratch/venv/bin/python" -m tolvaran --version)
echo "$version"
[[ $version == "tolvaran "*"+g$commit"* ]] || fail "--version does not name commit $commit"
where=$("$scratch/venv/bin/python" -c 'import tolvaran, pathlib; print(pathlib.Path(tolvaran.__file__).parent)')
[[ $where == "$scratch/venv/"* ]] || fail "tolvaran imported from $where, not the wheel's install"
[[ -f $where/py.typed ]] || fail "no py.typed in the installed package"
show=$("$scratch/venv/bin/pip" show tolvaran)
echo "$show"
for field in "Author: The Tolvaran developers" "License: BSD-3-Clause" "Home-page: https://" \
             "Summary: Blind spectral unmixing"; do
  grep -q "^$field" <<<"$show" || fail "pip show lacks '$field'"
done
# The package's own description, not the project's README (Brisvane is not in the package).
"$scratch/venv/bin/python" - <<'PY'
from importlib.metadata import metadata
text = metadata("tolvaran").get_payload()
assert "Brisvane" not in text and "tolvaran.unmix" in text, text[:200]
PY

TOLVARAN_SAMPLE_TOOL=$build_dir/tools/make_sample_cube TOLVARAN_PROGRAM=$build_dir/src/unmix/Tolvaran \
  "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$checkout" \
  "$checkout/tests/python/test_cli.py" "$checkout/tests/python/test_package.py"
