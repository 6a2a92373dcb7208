#!/usr/bin/env bash
# Installs what the Windows builds of Brisvane and their tests need on
# Debian 12 (as root): MinGW-w64 for i686 and x86-64 with the IDL compiler,
# 64-bit Wine with its fonts, and the X tools the tests drive the windows
# with. Safe to run again.
#
# Controls of this kind are 32-bit in-process servers, so Brisvane ships
# 32-bit. Running it under Wine needs Debian's wine32, and wine32 needs a
# kernel that runs 32-bit Linux programs: with BRISVANE_WINE32=1 it is
# installed too (i386 added as a foreign architecture). Leave it off on a
# kernel without 32-bit support: Debian's `wine` command then prefers the
# 32-bit loader, which cannot start, and no Windows program runs at all.
set -euo pipefail
packages=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 fonts-wine
  xvfb xdotool x11-utils imagemagick)
if [[ ${BRISVANE_WINE32:-0} == 1 ]]; then
  if [[ $(id -u) -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    export UPDATE_SOURCES=1
  fi
  packages+=(wine32:i386)
fi
"$(dirname "$0")/install_packages.sh" "${packages[@]}"
