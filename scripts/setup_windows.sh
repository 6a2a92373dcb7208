#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests need on Debian 12 (as
# root), beside what scripts/setup.sh installs: MinGW-w64 with gfortran,
# Wine, and Debian's source lists, since the dependencies are compiled from
# Debian's own source packages. Safe to run again.
set -euo pipefail
packages=(
  g++-mingw-w64-x86-64-posix gfortran-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev m4 zip unzip
)
sources=/etc/apt/sources.list.d/debian.sources
need_update=0
if [[ $(id -u) -eq 0 && -f $sources ]] && ! grep -q '^Types:.*deb-src' "$sources"; then
  sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
  need_update=1
fi
UPDATE_SOURCES=$need_update "$(dirname "$0")/install_packages.sh" "${packages[@]}"
