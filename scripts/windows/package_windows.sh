#!/usr/bin/env bash
# Packs the Windows build (scripts/windows/build_windows.sh) into
# dist/Tolvaran-<version>-win64.zip: the two executables, a short README
# for Windows users, the licence (LICENSE.txt) and the licence texts of
# everything linked in.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-win}
[[ -f $build/src/unmix/Tolvaran.exe ]] || scripts/windows/build_windows.sh >/dev/null
version=$(sed -n 's/^project(Tolvaran VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=Tolvaran-$version-win64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/licences"

x86_64-w64-mingw32-strip -o "$stage/$name/Tolvaran.exe" "$build/src/unmix/Tolvaran.exe"
x86_64-w64-mingw32-strip -o "$stage/$name/make_sample_cube.exe" "$build/tools/make_sample_cube.exe"

# Windows users read CR LF text.
crlf() { sed 's/$/\r/'; }
crlf >"$stage/$name/README.txt" <<TEXT
Tolvaran $version for 64-bit Windows
====================================

Tolvaran.exe unmixes a raw spectral image cube into the abundances of two
to four components. It needs no installation and no other files: copy it
anywhere and run it from a command prompt. It writes the same files, bit
for bit, as the Linux build given the same command line.

  Tolvaran.exe <options> <infile> <outfile>

Options start with "/" or "-" and take their value attached or as the next
argument: /x640 and -x 640 are the same. Run Tolvaran.exe without arguments
for the list. Names with spaces go in double quotes:

  Tolvaran.exe /n0 /u2 /s "C:\\data\\run 1\\spectra.raw" C:\\data\\cube.raw C:\\data\\abundances.raw

The exit status is 0 for a completed run and -1 otherwise (%ERRORLEVEL% -1
in a batch file). All messages go to standard output.

A sample: make_sample_cube.exe writes a 512 x 512 x 32 cube with known
spectra into a folder:

  make_sample_cube.exe -n 3 C:\\sample
  Tolvaran.exe /n0 /u2 /s C:\\sample\\spectra.raw C:\\sample\\cube.raw C:\\sample\\abundances.raw

The file formats, options and messages are described in the project's
manual (docs/tolvaran.md; docs/windows-guide.md for this build). Tolvaran
is under the BSD 3-Clause licence (LICENSE.txt); the licence texts of the
libraries inside the executables are in licences\\.
TEXT

# Each dependency folder carries its licence texts; the MinGW run times
# (C++, Fortran, threads) are linked in too.
mapfile -t deps < <(scripts/windows/windows_deps.sh 2>/dev/null)
for d in "${deps[@]}"; do cp "$d"/licences/* "$stage/$name/licences/"; done
for pkg in gcc-mingw-w64-base mingw-w64-common gfortran-mingw-w64-x86-64-posix; do
  cp "/usr/share/doc/$pkg/copyright" "$stage/$name/licences/$pkg.txt"
done
crlf <LICENSE >"$stage/$name/LICENSE.txt"
for f in "$stage/$name/licences"/*; do crlf <"$f" >"$f.crlf" && mv "$f.crlf" "$f"; done

mkdir -p dist
rm -f "dist/$name.zip"
(cd "$stage" && zip -qr -X "$OLDPWD/dist/$name.zip" "$name")
echo "dist/$name.zip"
