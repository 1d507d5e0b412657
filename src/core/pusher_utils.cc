/*
 * Wraps clock, device, pixel-buffer and libyuv calls for the push side. Both device queries end in
 * CopyOut, which sets the shared rule for caller buffers: cut to fit, terminate, return the
 * length. The libyuv wrappers check nothing themselves and return the library's result.
 */
#include "core/pusher_utils.h"

#include <string.h>

#include <string>

#include "base/rtc_base/time_utils.h"
#include "libyuv.h"
#include "platform/foundation/device_info.h"

namespace avbase {
namespace {

int CopyOut(const std::string& text, char* buffer, int size) {
  // Rejecting sizes below 1 also keeps the unsigned subtraction below from wrapping at size 0.
  if (!buffer || size < 1)
    return 0;
  // One byte is kept for the terminator: "x86_64" with size 3 gives min(6, 2) = 2, so "x8" is
  // stored and 2 returned.
  const size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

int64_t NowUs() {
  // Wall-clock time can jump when the system clock is set, so it suits time stamps rather than
  // measuring durations.
  return rtc::TimeUTCMicros();
}

int GetMachineName(char* buffer, int size) {
  size_t length = 0;
  // The first call, without a buffer, only asks for the length; the second fills a string of that
  // size. If either fails, the caller gets an empty string and 0.
  if (platform::sysctlbyname("hw.machine", nullptr, &length, nullptr, 0) != 0)
    return CopyOut(std::string(), buffer, size);
  std::string machine(length, '\0');
  if (platform::sysctlbyname("hw.machine", machine.data(), &length, nullptr,
                             0) != 0) {
    return CopyOut(std::string(), buffer, size);
  }
  // The reported length includes the terminating zero, which must not remain in the string.
  machine.resize(strlen(machine.c_str()));
  return CopyOut(machine, buffer, size);
}

int GetSystemVersion(char* buffer, int size) {
  return CopyOut(platform::UIDeviceSystemVersion(), buffer, size);
}

void ReleasePixelBuffer(platform::CVPixelBufferRef handle) {
  if (handle)
    platform::CVPixelBufferRelease(handle);
}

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
                      int height) {
  return libyuv::NV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y,
                            dst_stride_y, dst_u, dst_stride_u, dst_v,
                            dst_stride_v, width, height);
}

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
              int dst_height) {
  return libyuv::I420Scale(
      src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, src_width,
      src_height, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v,
      dst_width, dst_height, libyuv::kFilterNone);
}

}  // namespace avbase
