#!/usr/bin/env bash
# Cross-builds the Windows build's dependencies from Debian's own source
# packages as static archives for x86_64-w64-mingw32 (posix threads): the
# reference BLAS (with CBLAS) and LAPACK, OpenCV's core and imgproc, and GMP.
# They take the versions the Linux build links, so both platforms run the
# same numerical code.
#
# Each goes to its own folder in a cache outside the clone, keyed by its
# source version, the cross compiler and the recipe below; a later run with
# the same key reuses it. Prints the folders (each with include/ and lib/),
# one a line, on standard output.
#
#   UNMIX_WINDOWS_CACHE  cache root (default ${XDG_CACHE_HOME:-~/.cache}/tolvaran-windows)
#   JOBS                 parallel jobs (default: number of processors)
set -euo pipefail

# Raise when a recipe below changes what it builds.
lapack_recipe=1
opencv_recipe=1
gmp_recipe=2

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
fc=$host-gfortran-posix
jobs=${JOBS:-$(nproc)}

for tool in $cc $cxx $fc $host-ar $host-ranlib cmake ninja make m4 dpkg-source; do
  command -v "$tool" >/dev/null || { echo "windows_deps: $tool is missing (scripts/windows/setup_windows.sh installs it)" >&2; exit 1; }
done

# The versions the Linux build links.
installed() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
lapack_version=$(installed liblapack-dev)
opencv_version=$(installed libopencv-core-dev)
gmp_version=$(installed libgmp-dev)
[[ -n $lapack_version && -n $opencv_version && -n $gmp_version ]] || {
  echo "windows_deps: liblapack-dev, libopencv-core-dev and libgmp-dev must be installed" >&2; exit 1; }
compiler=gcc-$($cxx -dumpfullversion)-$(installed g++-mingw-w64-x86-64-posix)-$(installed gfortran-mingw-w64-x86-64-posix)
safe() { local s=$1; echo "${s//[^A-Za-z0-9._+-]/_}"; }

root=${UNMIX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvaran-windows}
mkdir -p "$root"

# Debian's source package with its patches applied, into $work.
fetch_source() {  # package version work log
  (cd "$3" && apt-get source -q "$1=$2" >>"$4" 2>&1) ||
    { echo "windows_deps: apt-get source $1=$2 failed; are deb-src lists enabled? (see $4)" >&2; return 1; }
  find "$3" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1
}

# Runs build_<name> into a fresh folder unless the key's folder is complete.
cached() {  # name key
  local name=$1 prefix=$root/$2
  if [[ -f $prefix/.complete ]]; then
    echo "windows_deps: $name: reusing $prefix" >&2
    echo "$prefix"
    return 0
  fi
  local work=$root/work-$2
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix/include" "$prefix/lib" "$prefix/licences"
  local started=$SECONDS
  echo "windows_deps: $name: building (log $work/build.log)" >&2
  # In a job of its own, so that any failing step ends the build (errexit is
  # ignored in a command whose status is tested).
  (set -e; "build_$name" "$prefix" "$work" "$work/build.log") &
  wait $! || { echo "windows_deps: $name failed (see $work/build.log)" >&2; return 1; }
  touch "$prefix/.complete"
  rm -rf "$work"
  echo "windows_deps: $name: built in $((SECONDS - started)) s" >&2
  echo "$prefix"
}

# BLAS, CBLAS and LAPACK the way Debian's rules build its static archives:
# make.inc.gfortran with -O2 -frecursive (-O0 for the files that must not be
# optimised), deprecated routines included; libblas.a is the reference BLAS
# without its xerbla plus CBLAS.
build_lapack() {  # prefix work log
  local prefix=$1 log=$3 src
  src=$(fetch_source lapack "$lapack_version" "$2" "$log") || return 1
  (
    set -e
    cd "$src"
    sed -e "s%^CC *=.*%CC = $cc%" \
        -e "s%^FC *=.*%FC = $fc%" \
        -e "s%^CFLAGS *=.*%CFLAGS = -g -O2%" \
        -e "s%^FFLAGS *=.*%FFLAGS = -g -O2 -frecursive%" \
        -e "s%^FFLAGS_NOOPT *=.*%FFLAGS_NOOPT = -g -O0 -frecursive%" \
        -e "s%^AR *=.*%AR = $host-ar%" \
        -e "s%^RANLIB *=.*%RANLIB = $host-ranlib%" \
        INSTALL/make.inc.gfortran >make.inc
    echo "BUILD_DEPRECATED=1" >>make.inc
    nice -n 10 make -j"$jobs" blaslib cblaslib lapacklib >>"$log" 2>&1
    $host-ar d librefblas.a xerbla.o
    mkdir tmp
    (cd tmp && $host-ar x ../librefblas.a && $host-ar x ../libcblas.a)
    $host-ar rcs "$prefix/lib/libblas.a" $(env LC_ALL=C ls tmp/*.o)
    cp liblapack.a "$prefix/lib/"
    cp CBLAS/include/cblas.h CBLAS/include/cblas_mangling.h \
       LAPACKE/include/lapack.h LAPACKE/include/lapacke.h LAPACKE/include/lapacke_config.h "$prefix/include/"
    # What LAPACKE's own build would make of it (only the headers are needed).
    cp LAPACKE/include/lapacke_mangling_with_flags.h.in "$prefix/include/lapacke_mangling.h"
    cp LICENSE "$prefix/licences/LAPACK.txt"
  )
}

# OpenCV core and imgproc with Debian's processor settings (SSE2 baseline,
# the default dispatch list) and LAPACK, without codecs, threads libraries or
# OpenCL; zlib is Debian's static MinGW build. Windows gives the stack only
# 16-byte alignment, so 32-byte vector spills must not use aligned moves:
# the assembler turns them into unaligned ones, which compute the same.
build_opencv() {  # prefix work log
  local prefix=$1 work=$2 log=$3 src
  src=$(fetch_source opencv "$opencv_version" "$work" "$log") || return 1
  local flags="-O2 -Wa,-muse-unaligned-vector-move"
  local fortran_dir
  fortran_dir=$(dirname "$($fc -print-libgcc-file-name)")
  nice -n 10 cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64 \
    -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH="/usr/$host;$lapack_prefix" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_CXX_FLAGS_RELEASE="$flags" \
    -DCMAKE_C_FLAGS="-I$lapack_prefix/include" -DCMAKE_CXX_FLAGS="-I$lapack_prefix/include" \
    -DBUILD_LIST=core,imgproc -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF \
    -DBUILD_DOCS=OFF -DBUILD_ZLIB=OFF -DBUILD_WITH_STATIC_CRT=OFF -DBUILD_INFO_SKIP_TIMESTAMP=ON \
    -DZLIB_LIBRARY="/usr/$host/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$host/include" \
    -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 \
    -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF \
    -DWITH_LAPACK=ON -DOPENCV_LAPACK_FIND_PACKAGE_ONLY=OFF -DLAPACK_IMPL=LAPACK/Generic \
    -DLAPACK_LIBRARIES="$lapack_prefix/lib/liblapack.a;$lapack_prefix/lib/libblas.a;$fortran_dir/libgfortran.a;$fortran_dir/libquadmath.a" \
    -DLAPACK_INCLUDE_DIR="$lapack_prefix/include" -DLAPACK_CBLAS_H=cblas.h -DLAPACK_LAPACKE_H=lapacke.h \
    -DWITH_EIGEN=OFF -DWITH_IPP=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF -DWITH_OPENCL=OFF -DWITH_ITT=OFF \
    -DWITH_CAROTENE=OFF -DWITH_ADE=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_FFMPEG=OFF \
    -DWITH_DSHOW=OFF -DWITH_MSMF=OFF -DWITH_WIN32UI=OFF -DWITH_DIRECTX=OFF -DWITH_OPENCL_D3D11_NV=OFF \
    -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF \
    -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF \
    -DWITH_IMGCODEC_PFM=OFF -DWITH_VTK=OFF -DWITH_GTK=OFF -DWITH_QT=OFF -DWITH_1394=OFF \
    -DWITH_GSTREAMER=OFF -DWITH_VA=OFF -DWITH_VA_INTEL=OFF \
    >>"$log" 2>&1 || return 1
  grep -q "Lapack: *YES" "$log" || { echo "windows_deps: OpenCV did not accept LAPACK" >&2; return 1; }
  nice -n 10 cmake --build "$work/build" -j "$jobs" >>"$log" 2>&1 || return 1
  cmake --install "$work/build" >>"$log" 2>&1 || return 1
  cp "$src/LICENSE" "$prefix/licences/OpenCV.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/licences/zlib.txt"
}

# GMP in portable C: it only settles the hull's exact orientation tests, and
# exact integers come out the same however they are computed.
build_gmp() {  # prefix work log
  local prefix=$1 work=$2 log=$3 src
  src=$(fetch_source gmp "$gmp_version" "$work" "$log") || return 1
  # Debian's sources leave the manual out; its build regenerates configure
  # without it. A do-nothing makefile stands in for the folder here.
  if [[ ! -e $src/doc/Makefile.in ]]; then
    mkdir -p "$src/doc"
    printf 'all install install-data install-exec uninstall check installcheck clean distclean mostlyclean:\n\t@:\n' \
      >"$src/doc/Makefile.in"
  fi
  (
    set -e
    mkdir "$work/build"
    cd "$work/build"
    nice -n 10 "$src/configure" --host=$host CC=$cc CFLAGS="-O2" --prefix="$prefix" \
      --enable-static --disable-shared --disable-assembly >>"$log" 2>&1
    nice -n 10 make -j"$jobs" >>"$log" 2>&1
    make install >>"$log" 2>&1
    cp "$src/COPYING.LESSERv3" "$prefix/licences/GMP.txt"
  )
}

lapack_prefix=$(cached lapack "$(safe "lapack-${lapack_version}_${compiler}_r${lapack_recipe}")")
opencv_prefix=$(cached opencv "$(safe "opencv-${opencv_version}_lapack-${lapack_version}-r${lapack_recipe}_${compiler}_r${opencv_recipe}")")
gmp_prefix=$(cached gmp "$(safe "gmp-${gmp_version}_${compiler}_r${gmp_recipe}")")
printf '%s\n' "$lapack_prefix" "$opencv_prefix" "$gmp_prefix"
