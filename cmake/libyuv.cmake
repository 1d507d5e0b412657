# libyuv ships no pkg-config or CMake package: one imported target, found
# once for the whole build, that every area using it links.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(tavo_libyuv INTERFACE IMPORTED GLOBAL)
target_include_directories(tavo_libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(tavo_libyuv INTERFACE ${LIBYUV_LIBRARY})
