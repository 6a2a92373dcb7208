#!/usr/bin/env bash
# Checks the C++ files changed between BASE (default HEAD~1) and the working
# tree against .clang-format, untracked new files included; deleted files and
# other kinds of file are skipped. Names the files that need formatting and
# the command that fixes them. Only changed files are checked, so that a
# commit is never held up by files it did not touch.
# Usage: scripts/test/check_format.sh [BASE]
# CLANG_FORMAT names the program (default clang-format; the style is tuned to
# Debian 12's version 14, and other versions may place a few breaks otherwise).
# Exit status: 0 all formatted, 1 some need formatting, 2 could not check.
set -euo pipefail
cd "$(dirname "$0")/../.."
clang_format=${CLANG_FORMAT:-clang-format}

if ! command -v "$clang_format" >/dev/null; then
  echo "check_format: $clang_format not found (Debian package clang-format)" >&2
  exit 2
fi
if (($# > 1)); then
  echo "usage: $0 [BASE]" >&2
  exit 2
fi
base=${1:-HEAD~1}
if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  if (($# == 0)); then
    # A first commit or a shallow clone has no parent: check every file.
    base=$(git hash-object -t tree /dev/null)
  else
    echo "check_format: $base is not a commit" >&2
    exit 2
  fi
fi

files=()
while IFS= read -r -d '' f; do
  case "$f" in
    *.cpp | *.cc | *.cxx | *.h | *.hh | *.hpp | *.hxx | *.inl) [[ -f "$f" ]] && files+=("$f") ;;
  esac
done < <(git diff -z --name-only --diff-filter=d "$base" --; git ls-files -z --others --exclude-standard)

unformatted=()
for f in "${files[@]}"; do
  if ! out=$("$clang_format" --dry-run --Werror "$f" 2>&1); then
    # Anything but a formatting difference (a broken style file, an
    # unreadable source) is shown as it came.
    grep -q 'clang-format-violations' <<<"$out" || printf '%s\n' "$out" >&2
    unformatted+=("$f")
  fi
done

if ((${#unformatted[@]} > 0)); then
  echo "${#unformatted[@]} of ${#files[@]} changed C++ files need formatting:"
  printf '  %s\n' "${unformatted[@]}"
  echo "fix them with:"
  printf '  %s -i' "$clang_format"
  printf ' %q' "${unformatted[@]}"
  printf '\n'
  exit 1
fi
echo "${#files[@]} changed C++ files are formatted"
