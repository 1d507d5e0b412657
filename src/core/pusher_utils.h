// Small helpers of the push side: wall-clock time, what the device calls
// itself, pixel-buffer release, and two libyuv forwarders the engine
// exposes.
#ifndef CORE_PUSHER_UTILS_H_
#define CORE_PUSHER_UTILS_H_

#include <stdint.h>

#include "platform/media/pixel_buffer.h"

namespace avbase {

// Wall-clock time in µs since the Unix epoch (honours a test clock).
int64_t NowUs();

// Copy the device's machine identifier ("x86_64" on a PC) or its operating
// system version into `buffer`: at most size - 1 bytes, always terminated.
// Return the number of bytes copied (0 for a null buffer or size < 1).
int GetMachineName(char* buffer, int size);
int GetSystemVersion(char* buffer, int size);

// Releases `handle` unless it is null.
void ReleasePixelBuffer(platform::CVPixelBufferRef handle);

// libyuv NV12ToI420 with the same arguments; 0 on success.
int ConvertNV12ToI420(const uint8_t* src_y,
                      int src_stride_y,
                      const uint8_t* src_uv,
                      int src_stride_uv,
                      uint8_t* dst_y,
                      int dst_stride_y,
                      uint8_t* dst_u,
                      int dst_stride_u,
                      uint8_t* dst_v,
                      int dst_stride_v,
                      int width,
                      int height);

// libyuv I420Scale without filtering; 0 on success.
int ScaleI420(const uint8_t* src_y,
              int src_stride_y,
              const uint8_t* src_u,
              int src_stride_u,
              const uint8_t* src_v,
              int src_stride_v,
              int src_width,
              int src_height,
              uint8_t* dst_y,
              int dst_stride_y,
              uint8_t* dst_u,
              int dst_stride_u,
              uint8_t* dst_v,
              int dst_stride_v,
              int dst_width,
              int dst_height);

}  // namespace avbase

#endif  // CORE_PUSHER_UTILS_H_
