#!/usr/bin/env bash
# Runs the tutorials (docs/tutorials/*.py, into docs/tutorials/output) and
# builds the manual in docs/ as a web site into build-docs/html with
# Debian's Sphinx, numpydoc and MyST, warnings as errors (numpydoc checks
# that every public function documents its parameters, returns and an
# example), runs those examples as doctests, against the
# package installed in VENV (default .venv, made by scripts/test/test_python.sh),
# so that the API reference is what users import.
# Usage: scripts/docs/build_docs.sh [more sphinx-build arguments]
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=${VENV:-.venv}
[[ -x $venv/bin/python ]] || { echo "missing $venv (run scripts/test/test_python.sh first)" >&2; exit 1; }
venv=$(cd "$venv" && pwd)
"$venv/bin/python" -c 'import tolvaran, sphinx, numpydoc, myst_parser' ||
  { echo "build_docs: needs the installed package and python3-sphinx, python3-numpydoc, python3-myst-parser" >&2; exit 1; }
# The README is read on its own (in a repository browser): its links must lead to files of the checkout.
missing=$(grep -o '](\([^)#:]*\))' README.md | sed 's/^](\(.*\))$/\1/' | while read -r target; do
  [[ -e $target ]] || echo "$target"; done)
[[ -z $missing ]] || { echo "build_docs: README.md links to missing files: $missing" >&2; exit 1; }
# The tutorials run first: the manual shows their pictures as the package makes them now.
rm -rf docs/tutorials/output
for tutorial in docs/tutorials/blind_unmixing.py docs/tutorials/known_references.py docs/tutorials/series.py \
    docs/tutorials/cluster.py; do
  (cd docs/tutorials && "$venv/bin/python" "$(basename "$tutorial")" output >/dev/null) ||
    { echo "build_docs: tutorial $tutorial failed" >&2; exit 1; }
done
rm -rf build-docs/html build-docs/doctrees
"$venv/bin/python" -m sphinx -W --keep-going -q -b html -d build-docs/doctrees docs build-docs/html "$@"
# The docstrings' examples, on the installed package, from a folder outside the checkout.
(cd "$(mktemp -d)" && "$venv/bin/python" -m pytest -q -p no:cacheprovider --doctest-modules \
  -o doctest_optionflags="ELLIPSIS NORMALIZE_WHITESPACE" --pyargs tolvaran)
echo "manual: build-docs/html/index.html"
