# Debian's core and imgproc -dev packages ship headers and libraries but no
# CMake package file (that comes with the much larger libopencv-dev), so look
# for the pieces directly and fall back to the package file when present.
find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  add_library(unmix_opencv INTERFACE)
  target_include_directories(unmix_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(unmix_opencv INTERFACE opencv_core opencv_imgproc)
else()
  find_path(UNMIX_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  find_library(UNMIX_OPENCV_CORE opencv_core REQUIRED)
  find_library(UNMIX_OPENCV_IMGPROC opencv_imgproc REQUIRED)
  add_library(unmix_opencv INTERFACE)
  target_include_directories(unmix_opencv SYSTEM INTERFACE ${UNMIX_OPENCV_INCLUDE})
  target_link_libraries(unmix_opencv INTERFACE ${UNMIX_OPENCV_IMGPROC} ${UNMIX_OPENCV_CORE})
endif()
