// A camera fed from a file: raw NV12 or I420 pictures of a given size and
// rate, or a Y4M file (4:2:0 planar), read in a loop and delivered at the
// session's pace as NV12.
#ifndef PLATFORM_CAPTURE_CAPTURE_FILE_SOURCE_H_
#define PLATFORM_CAPTURE_CAPTURE_FILE_SOURCE_H_

#include <memory>
#include <string>

#include "platform/capture/capture_device.h"

namespace platform {

// How the pictures of a raw file are laid out: 'NV12' (Y plane, then
// interleaved U and V) or 'I420' (Y, U and V planes). Chroma planes are
// (width + 1) / 2 by (height + 1) / 2 samples.
inline constexpr FourCharCode kRawLayoutNV12 = FourCC('N', 'V', '1', '2');
inline constexpr FourCharCode kRawLayoutI420 = FourCC('I', '4', '2', '0');

struct RawVideoFileInfo {
  int width = 0;
  int height = 0;
  double fps = 30;
  FourCharCode layout = kRawLayoutI420;
};

// The largest picture side and frame rate a file (or its description) may
// give: a header's numbers size the picture buffer and pace the camera.
inline constexpr int kMaxFileCaptureSide = 16384;
inline constexpr double kMaxFileCaptureFps = 1000;

// A device with one format (the file's size, '420f', rates 1 to the file's
// rate) whose frame sources read `path`. `raw` describes a raw file; null
// reads a Y4M header. Null when the file cannot be opened or described (a
// side outside 1..kMaxFileCaptureSide, a rate outside 1..kMaxFileCaptureFps),
// or holds no whole picture.
std::shared_ptr<AVCaptureDevice> CreateFileCaptureDevice(
    const std::string& path,
    const std::string& localized_name,
    const std::string& unique_id,
    AVCaptureDevicePosition position,
    const RawVideoFileInfo* raw);

}  // namespace platform

#endif  // PLATFORM_CAPTURE_CAPTURE_FILE_SOURCE_H_
