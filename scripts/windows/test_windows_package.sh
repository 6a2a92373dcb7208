#!/usr/bin/env bash
# Unpacks dist/Tolvaran-<version>-win64.zip into a fresh Wine prefix, makes
# the sample cube there and unmixes it, and checks the run against the
# Linux build's on the same cube (build/; LINUX_TOLVARAN overrides).
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^project(Tolvaran VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=dist/Tolvaran-$version-win64.zip
linux=$(realpath "${LINUX_TOLVARAN:-build/src/unmix/Tolvaran}")
wine_run=$PWD/scripts/windows/wine_run.sh
[[ -f $zip ]] || { echo "test_windows_package: $zip is missing" >&2; exit 1; }

scratch=$(mktemp -d)
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() { wineserver -k 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
wine64=wine
[[ -x /usr/lib/wine/wine64 ]] && wine64=/usr/lib/wine/wine64
export WINE_RUN_LOADER=$wine64
"$wine64" wineboot --init >/dev/null 2>&1 || true
wineserver -w
drive_c=$WINEPREFIX/drive_c
unzip -q "$zip" -d "$drive_c"
app="C:\\Tolvaran-$version-win64"
for f in Tolvaran.exe make_sample_cube.exe README.txt LICENSE.txt; do
  [[ -f $drive_c/Tolvaran-$version-win64/$f ]] || { echo "test_windows_package: $f missing in the zip" >&2; exit 1; }
done
# Nothing but Windows' own libraries may be needed.
if x86_64-w64-mingw32-objdump -p "$drive_c/Tolvaran-$version-win64/Tolvaran.exe" | grep 'DLL Name' |
   grep -viE 'kernel32|msvcrt|bcrypt|psapi|user32|advapi32|api-ms-win|ntdll|ws2_32|ole32|shell32'; then
  echo "test_windows_package: Tolvaran.exe needs a DLL Windows does not have" >&2
  exit 1
fi

(cd "$drive_c" && "$wine_run" "$app\\make_sample_cube.exe" -n 3 "C:\\sample" >/dev/null)
status=0
(cd "$drive_c" && "$wine_run" "$app\\Tolvaran.exe" /n3 /u2 /s "C:\\sample\\spectra.raw" "C:\\sample\\cube.raw" \
   "C:\\sample\\abundances.raw" >"$scratch/windows.txt") || status=$?
[[ $status == 0 ]] || { echo "test_windows_package: the sample run ended with $status" >&2; exit 1; }
(cd "$drive_c/sample" && "$linux" -n3 -u2 -s linux-spectra.raw cube.raw linux-abundances.raw >"$scratch/linux.txt")
cmp "$drive_c/sample/abundances.raw" "$drive_c/sample/linux-abundances.raw"
cmp "$drive_c/sample/spectra.raw" "$drive_c/sample/linux-spectra.raw"
cmp <(sed 's/\r$//' "$scratch/windows.txt") "$scratch/linux.txt"
echo "test_windows_package: $zip runs the sample in a fresh prefix as the Linux build does"
