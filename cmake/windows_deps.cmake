# The Windows build's dependencies, cross-built by scripts/windows/windows_deps.sh
# into folders on CMAKE_FIND_ROOT_PATH: the reference LAPACK and BLAS,
# OpenCV's core and imgproc (static, LAPACK inside) and GMP. Everything is
# linked statically, so only Windows' own DLLs are loaded.
find_path(UNMIX_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(UNMIX_LAPACK_STATIC liblapack.a REQUIRED)
find_library(UNMIX_BLAS_STATIC libblas.a REQUIRED)
find_library(UNMIX_ZLIB_STATIC libz.a REQUIRED)
# OpenCV's MinGW layout puts the archives under x64/mingw/staticlib with the
# version in their names.
foreach(root ${UNMIX_WINDOWS_DEPS})
  file(GLOB_RECURSE core "${root}/*/libopencv_core*.a")
  file(GLOB_RECURSE imgproc "${root}/*/libopencv_imgproc*.a")
  if(core AND imgproc)
    list(GET core 0 UNMIX_OPENCV_CORE_STATIC)
    list(GET imgproc 0 UNMIX_OPENCV_IMGPROC_STATIC)
  endif()
endforeach()
if(NOT UNMIX_OPENCV_CORE_STATIC)
  message(FATAL_ERROR "OpenCV's static archives not found under UNMIX_WINDOWS_DEPS (${UNMIX_WINDOWS_DEPS})")
endif()
message(STATUS "OpenCV (Windows): ${UNMIX_OPENCV_IMGPROC_STATIC} ${UNMIX_OPENCV_CORE_STATIC}")

find_package(Threads REQUIRED)
add_library(unmix_lapack INTERFACE)
target_link_libraries(unmix_lapack INTERFACE ${UNMIX_LAPACK_STATIC} ${UNMIX_BLAS_STATIC} gfortran quadmath)
add_library(unmix_opencv INTERFACE)
target_include_directories(unmix_opencv SYSTEM INTERFACE ${UNMIX_OPENCV_INCLUDE})
target_link_libraries(unmix_opencv INTERFACE ${UNMIX_OPENCV_IMGPROC_STATIC} ${UNMIX_OPENCV_CORE_STATIC} unmix_lapack
                      ${UNMIX_ZLIB_STATIC} Threads::Threads)

# Google Test from Debian's sources (googletest), built for Windows here.
if(BUILD_TESTING)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
endif()
