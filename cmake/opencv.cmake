# Debian's core and imgproc -dev packages ship headers and libraries but no
# CMake package file (that comes with the much larger libopencv-dev), so look
# for the pieces directly and fall back to the package file when present.
#
# Their static archives are preferred, and the reference LAPACK's and BLAS's
# with them: the shared libraries bring about twenty more libraries to load
# and relocate at every start, a quarter of a whole default run on a small
# cube. Linked statically, only the objects the program calls come in; TBB,
# zlib, GLX and the Fortran run time stay shared.
option(UNMIX_STATIC_OPENCV "Link OpenCV's static archives when they are installed" ON)

find_path(UNMIX_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(UNMIX_OPENCV_CORE_STATIC libopencv_core.a)
find_library(UNMIX_OPENCV_IMGPROC_STATIC libopencv_imgproc.a)
find_library(UNMIX_TBB tbb)
find_library(UNMIX_GLX GLX)
find_library(UNMIX_LAPACK_STATIC liblapack.a)
find_library(UNMIX_BLAS_STATIC libblas.a)
# The reference LAPACK is Fortran, so its archive needs the Fortran run time.
# The compiler knows where its own copy is (a folder named after the GCC
# version); without one, the versioned library in the system folders will do.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgfortran.so
                OUTPUT_VARIABLE UNMIX_GFORTRAN_ANSWER OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(UNMIX_GFORTRAN_HINT)
if(IS_ABSOLUTE "${UNMIX_GFORTRAN_ANSWER}")
  get_filename_component(UNMIX_GFORTRAN_HINT "${UNMIX_GFORTRAN_ANSWER}" DIRECTORY)
endif()
find_library(UNMIX_GFORTRAN NAMES gfortran libgfortran.so.5 HINTS ${UNMIX_GFORTRAN_HINT})
find_package(ZLIB QUIET)
find_package(LAPACK REQUIRED)
find_package(Threads REQUIRED)

add_library(unmix_opencv INTERFACE)
# LAPACK for the code that calls it directly; the same one OpenCV uses.
add_library(unmix_lapack INTERFACE)
find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  set(UNMIX_OPENCV_SHARED opencv_imgproc opencv_core)
  target_include_directories(unmix_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
else()
  if(NOT UNMIX_OPENCV_INCLUDE)
    message(FATAL_ERROR "OpenCV headers (opencv2/core.hpp) not found")
  endif()
  find_library(UNMIX_OPENCV_CORE opencv_core REQUIRED)
  find_library(UNMIX_OPENCV_IMGPROC opencv_imgproc REQUIRED)
  set(UNMIX_OPENCV_SHARED ${UNMIX_OPENCV_IMGPROC} ${UNMIX_OPENCV_CORE})
  target_include_directories(unmix_opencv SYSTEM INTERFACE ${UNMIX_OPENCV_INCLUDE})
endif()
# A program that also loads other OpenCV modules as shared libraries (the
# picture tool's imgcodecs) sets the property UNMIX_SHARED_OPENCV, so that it
# holds one OpenCV, not two.
if(UNMIX_STATIC_OPENCV AND UNMIX_OPENCV_INCLUDE AND UNMIX_OPENCV_CORE_STATIC AND UNMIX_OPENCV_IMGPROC_STATIC
   AND UNMIX_TBB AND UNMIX_GLX AND ZLIB_FOUND AND UNMIX_LAPACK_STATIC AND UNMIX_BLAS_STATIC AND UNMIX_GFORTRAN)
  message(STATUS "OpenCV: static archives ${UNMIX_OPENCV_IMGPROC_STATIC} ${UNMIX_OPENCV_CORE_STATIC}")
  set(shared "$<BOOL:$<TARGET_PROPERTY:UNMIX_SHARED_OPENCV>>")
  foreach(library ${UNMIX_OPENCV_SHARED})
    target_link_libraries(unmix_opencv INTERFACE "$<${shared}:${library}>")
  endforeach()
  target_link_libraries(unmix_lapack INTERFACE "$<${shared}:LAPACK::LAPACK>")
  foreach(library ${UNMIX_OPENCV_IMGPROC_STATIC} ${UNMIX_OPENCV_CORE_STATIC} ${UNMIX_TBB} ${UNMIX_GLX} ZLIB::ZLIB
                  Threads::Threads ${CMAKE_DL_LIBS})
    target_link_libraries(unmix_opencv INTERFACE "$<$<NOT:${shared}>:${library}>")
  endforeach()
  foreach(library ${UNMIX_LAPACK_STATIC} ${UNMIX_BLAS_STATIC} ${UNMIX_GFORTRAN} m)
    target_link_libraries(unmix_lapack INTERFACE "$<$<NOT:${shared}>:${library}>")
  endforeach()
  # OpenCV's objects call LAPACK too: the archives follow them.
  target_link_libraries(unmix_opencv INTERFACE unmix_lapack)
else()
  target_link_libraries(unmix_opencv INTERFACE ${UNMIX_OPENCV_SHARED})
  target_link_libraries(unmix_lapack INTERFACE LAPACK::LAPACK)
endif()
