#!/usr/bin/env bash
# Installs what the Windows builds of Brisvane and their tests need on
# Debian 12 (as root): CMake, Ninja and Google Test's sources, MinGW-w64 for
# i686 and x86-64 with the IDL compiler, 64-bit Wine with its fonts, and the
# X tools the tests drive the windows with. Safe to run again.
#
# Controls of this kind are 32-bit in-process servers, so Brisvane ships
# 32-bit, and running it under Wine needs Debian's wine32, which needs a
# kernel that runs 32-bit Linux programs. BRISVANE_WINE32 says whether to
# install it: "auto" (the default) when /lib/ld-linux.so.2 --version runs
# (the i386 C library is installed first to find out), 1 always, 0 never.
# On a kernel without 32-bit support wine32 must stay off: Debian's `wine`
# command would prefer its 32-bit loader, which cannot start, and no Windows
# program would run at all. Install wine32 before any Wine prefix is made:
# a 64-bit prefix made without it lacks the 32-bit system (wine_env.sh's
# wine_prefix repairs such a prefix).
set -euo pipefail
here=$(dirname "$0")
packages=(cmake ninja-build googletest g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine64 fonts-wine xvfb xdotool x11-utils imagemagick)
want32=${BRISVANE_WINE32:-auto}

add_i386() {
  if [[ $(id -u) -eq 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    export UPDATE_SOURCES=1
  fi
}
if [[ $want32 == auto ]]; then
  want32=0
  if [[ $(dpkg --print-architecture) == amd64 ]]; then
    if [[ ! -e /lib/ld-linux.so.2 ]]; then
      add_i386
      "$here/../setup/install_packages.sh" libc6:i386 || true
      unset UPDATE_SOURCES
    fi
    if [[ ! -e /lib/ld-linux.so.2 ]]; then
      echo "setup_brisvane_windows: no i386 C library (/lib/ld-linux.so.2) to tell whether this kernel runs 32-bit programs: no 32-bit Wine" >&2
    elif /lib/ld-linux.so.2 --version >/dev/null 2>&1; then want32=1; else
      echo "setup_brisvane_windows: this kernel does not run 32-bit programs (/lib/ld-linux.so.2 --version fails): no 32-bit Wine" >&2
    fi
  fi
fi
if [[ $want32 == 1 ]]; then
  add_i386
  packages+=(wine32:i386)
fi
"$here/../setup/install_packages.sh" "${packages[@]}"
