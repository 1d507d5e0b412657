# OpenCV core and imgproc, found once for the whole build. Debian's -dev
# packages ship no CMake or pkg-config file for them.
#   tavo_opencv       core + imgproc, the shared libraries (the static ones
#                     pull in BLAS, LAPACK and TBB); the vision algorithms
#                     link it in every build.
#   tavo_nexa_opencv  the same plus the video module (its Kalman filter is
#                     the face tracker's reference); tests and benchmarks.
find_path(TAVO_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp
          PATH_SUFFIXES opencv4 REQUIRED)
find_library(TAVO_OPENCV_CORE opencv_core REQUIRED)
find_library(TAVO_OPENCV_IMGPROC opencv_imgproc REQUIRED)
add_library(tavo_opencv INTERFACE IMPORTED GLOBAL)
target_include_directories(tavo_opencv SYSTEM INTERFACE
                           ${TAVO_OPENCV_INCLUDE_DIR})
target_link_libraries(tavo_opencv INTERFACE ${TAVO_OPENCV_IMGPROC}
                      ${TAVO_OPENCV_CORE})

if(TAVO_TESTS OR TAVO_BENCH)
  find_library(TAVO_OPENCV_VIDEO opencv_video REQUIRED)
  add_library(tavo_nexa_opencv INTERFACE IMPORTED GLOBAL)
  target_link_libraries(tavo_nexa_opencv INTERFACE ${TAVO_OPENCV_VIDEO}
                        tavo_opencv)
endif()
