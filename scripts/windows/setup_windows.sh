#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests need on Debian 12 (as
# root), beside what scripts/setup.sh installs: MinGW-w64 with gfortran,
# Wine, and Debian's source lists (scripts/setup/enable_deb_src.sh), since the
# dependencies are compiled from Debian's own source packages. Safe to run again.
set -euo pipefail
packages=(
  g++-mingw-w64-x86-64-posix gfortran-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev m4 zip unzip
)
need_update=0
if [[ $(id -u) -eq 0 ]]; then
  [[ $("$(dirname "$0")/../setup/enable_deb_src.sh") == changed ]] && need_update=1
  # Source lists configured but never fetched: apt-get source would fail too.
  while read -r index; do
    compgen -G "$index*" >/dev/null || need_update=1
  done < <(apt-get indextargets --no-release-info --format '$(FILENAME)' 'Created-By: Sources')
fi
UPDATE_SOURCES=$need_update "$(dirname "$0")/../setup/install_packages.sh" "${packages[@]}"
