# OpenCV, found once for the whole tree. Debian's -dev packages ship no
# CMake or pkg-config file for it.
#   tavo_opencv: core and imgproc (the vision algorithms convert and
#     measure frames with them; tests and benchmarks use them as
#     references). Linked as the shared libraries: the static ones pull in
#     BLAS, LAPACK and TBB.
#   tavo_opencv_video: the video module besides, whose Kalman filter is the
#     tracker tests' reference.
include_guard(GLOBAL)
find_path(TAVO_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4
          REQUIRED)
find_library(TAVO_OPENCV_CORE opencv_core REQUIRED)
find_library(TAVO_OPENCV_IMGPROC opencv_imgproc REQUIRED)
add_library(tavo_opencv INTERFACE IMPORTED GLOBAL)
target_include_directories(tavo_opencv SYSTEM INTERFACE
                           ${TAVO_OPENCV_INCLUDE_DIR})
target_link_libraries(tavo_opencv INTERFACE ${TAVO_OPENCV_IMGPROC}
                      ${TAVO_OPENCV_CORE})
if(TAVO_TESTS OR TAVO_BENCH)
  find_library(TAVO_OPENCV_VIDEO opencv_video REQUIRED)
  add_library(tavo_opencv_video INTERFACE IMPORTED GLOBAL)
  target_link_libraries(tavo_opencv_video INTERFACE ${TAVO_OPENCV_VIDEO}
                        tavo_opencv)
endif()
