#!/usr/bin/env bash
# Runs the Linux build and the Windows build (under Wine) over the sample
# cubes and compares them: the output and spectra files byte for byte, the
# exit statuses, and the standard output as text, the Windows one with the
# CR LF line ends of a Windows console program (every line must end so).
# The cases of scripts/test/same_outputs.sh (2, 3 and 4 components; methods 0 to
# 3 and the default; -n 0; -g 1; -f 3), then the spellings where the
# platforms differ: "/" options, absolute Windows names, quoted names with
# spaces, a missing input file.
# Usage: scripts/windows/windows_same_outputs.sh LINUX_TOLVARAN TOLVARAN_EXE [work-folder]
# The sample tools are build/tools/make_sample_cube and the .exe beside
# TOLVARAN_EXE's build (SAMPLE_TOOL, SAMPLE_TOOL_EXE override them).
# Expects a running wineserver (scripts/windows/test_windows.sh starts one).
set -euo pipefail
if (($# < 2)); then
  echo "usage: $0 LINUX_TOLVARAN TOLVARAN_EXE [work-folder]" >&2
  exit 2
fi
linux=$(realpath "$1")
windows=$(realpath "$2")
wine_run=$(realpath "$(dirname "$0")/wine_run.sh")
work=${3:-$(mktemp -d)}
work=$(realpath -m "$work")
tool=${SAMPLE_TOOL:-$(dirname "$0")/../../build/tools/make_sample_cube}
tool_exe=${SAMPLE_TOOL_EXE:-$(dirname "$windows")/../../tools/make_sample_cube.exe}
mkdir -p "$work"

# The Windows name of a Linux path: Wine's drive Z: is the root.
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

cases=0
differ=0
note() { echo "differs: $*"; differ=$((differ + 1)); }

# folder name "linux options" "windows options" [input name for each side]
run_case() {
  local dir=$1 name=$2 lopts=$3 wopts=$4 lin=${5:-../cube.raw} win=${6:-..\\cube.raw}
  local status
  mkdir -p "$dir/linux" "$dir/win"
  rm -f "$dir/linux/$name".* "$dir/win/$name".*
  status=0
  # shellcheck disable=SC2086 # options split on purpose
  (cd "$dir/linux" && "$linux" $lopts -s "$name.spectra" "$lin" "$name.out" >"$name.txt") || status=$?
  echo "status $status" >"$dir/linux/$name.status"
  status=0
  # shellcheck disable=SC2086
  (cd "$dir/win" && "$wine_run" "$windows" $wopts -s "$name.spectra" "$win" "$name.out" >"$name.txt") || status=$?
  echo "status $status" >"$dir/win/$name.status"
  local suffix
  for suffix in out spectra status; do
    if ! cmp -s "$dir/linux/$name.$suffix" "$dir/win/$name.$suffix"; then
      if [[ -e "$dir/linux/$name.$suffix" || -e "$dir/win/$name.$suffix" ]]; then note "${dir##*/} $name ($suffix)"; fi
    fi
  done
  # Same text once CR LF becomes LF, and no line end without its CR.
  if grep -qv $'\r$' "$dir/win/$name.txt"; then note "${dir##*/} $name (a line without CR LF)"; fi
  if ! cmp -s "$dir/linux/$name.txt" <(sed 's/\r$//' "$dir/win/$name.txt"); then note "${dir##*/} $name (txt)"; fi
  cases=$((cases + 1))
}

for k in 2 3 4; do
  dir="$work/k$k"
  mkdir -p "$dir"
  [[ -f "$dir/cube.raw" ]] || "$tool" -n "$k" "$dir" >/dev/null
  # The Windows sample tool draws its cube with the C runtime's sin, cos
  # and log, so a value may differ in its last unit; said, not counted.
  mkdir -p "$dir/wintool"
  "$wine_run" "$tool_exe" -n "$k" "$(winpath "$dir/wintool")" >/dev/null
  cmp -s "$dir/cube.raw" "$dir/wintool/cube.raw" || echo "note: k$k: the Windows sample tool's cube differs from the Linux one's"
  for method in 0 1 2 3 6; do
    run_case "$dir" "n$k-u$method" "-n$k -u$method" "-n$k -u$method"
    run_case "$dir" "n0-u$method" "-n0 -u$method" "-n0 -u$method"
  done
  for method in 2 3; do
    run_case "$dir" "n$k-u$method-g1" "-n$k -u$method -g1" "-n$k -u$method -g1"
    run_case "$dir" "n$k-u$method-f3" "-n$k -u$method -f3" "-n$k -u$method -f3"
  done
  run_case "$dir" "n$k-u6-g1" "-n$k -g1" "-n$k -g1"
  run_case "$dir" "n$k-u6-f3" "-n$k -f3" "-n$k -f3"
  # Where the platforms spell things differently.
  run_case "$dir" "slash-n$k-u2" "-n$k -u2" "/n$k /u2"
  run_case "$dir" "slash-separate-n$k-u3-g1" "-n $k -u 3 -g 1" "/n $k /u 3 /g 1"
  run_case "$dir" "absolute-n$k-u1" "-n$k -u1" "-n$k -u1" "$dir/cube.raw" "$(winpath "$dir/cube.raw")"
done
dir="$work/k3"
cp "$dir/cube.raw" "$dir/my cube.raw"
run_case "$dir" "spaced-u1" "-n3 -u1" "-n3 -u1" "../my cube.raw" "..\\my cube.raw"
run_case "$dir" "absent" "-n3" "-n3" "absent.raw" "absent.raw"
run_case "$dir" "usage" "-X3" "/X3"
echo "$cases cases, $differ differences (outputs in $work)"
((differ == 0))
