# Debian's core and imgproc -dev packages ship headers and libraries but no
# CMake package file (that comes with the much larger libopencv-dev), so look
# for the pieces directly and fall back to the package file when present.
#
# Their static archives are preferred: the shared libraries bring about
# twenty more libraries to load and relocate at every start, a quarter of a
# whole default run on a small cube. Linked statically, only the objects the
# program calls come in, and their own needs (TBB, zlib, GLX, LAPACK) stay
# shared.
option(UNMIX_STATIC_OPENCV "Link OpenCV's static archives when they are installed" ON)

find_path(UNMIX_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(UNMIX_OPENCV_CORE_STATIC libopencv_core.a)
find_library(UNMIX_OPENCV_IMGPROC_STATIC libopencv_imgproc.a)
find_library(UNMIX_TBB tbb)
find_library(UNMIX_GLX GLX)
find_package(ZLIB QUIET)
find_package(LAPACK REQUIRED)
find_package(Threads REQUIRED)

add_library(unmix_opencv INTERFACE)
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
   AND UNMIX_TBB AND UNMIX_GLX AND ZLIB_FOUND)
  message(STATUS "OpenCV: static archives ${UNMIX_OPENCV_IMGPROC_STATIC} ${UNMIX_OPENCV_CORE_STATIC}")
  set(shared "$<BOOL:$<TARGET_PROPERTY:UNMIX_SHARED_OPENCV>>")
  foreach(library ${UNMIX_OPENCV_SHARED})
    target_link_libraries(unmix_opencv INTERFACE "$<${shared}:${library}>")
  endforeach()
  foreach(library ${UNMIX_OPENCV_IMGPROC_STATIC} ${UNMIX_OPENCV_CORE_STATIC} LAPACK::LAPACK ${UNMIX_TBB} ${UNMIX_GLX}
                  ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
    target_link_libraries(unmix_opencv INTERFACE "$<$<NOT:${shared}>:${library}>")
  endforeach()
else()
  target_link_libraries(unmix_opencv INTERFACE ${UNMIX_OPENCV_SHARED})
endif()
