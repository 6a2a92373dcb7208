#!/usr/bin/env bash
# Installs what the Windows builds of Brisvane and their tests need on
# Debian 12 (as root): MinGW-w64 for i686 and x86-64 with the IDL compiler,
# 32-bit and 64-bit Wine, and the X tools the tests drive the windows with.
# Controls of this kind are 32-bit in-process servers, so the host is built
# 32-bit; the 64-bit build is the one Wine can run on a kernel without
# 32-bit program support. Safe to run again.
set -euo pipefail
if [[ $(id -u) -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  export UPDATE_SOURCES=1
fi
"$(dirname "$0")/install_packages.sh" g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools \
  wine wine32 wine64 xvfb xdotool x11-utils imagemagick
