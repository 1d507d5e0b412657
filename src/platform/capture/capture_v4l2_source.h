// Cameras of the host through V4L2 (/dev/video0 to /dev/video63), for a
// machine that has one: each capture device that offers NV12, YUYV or MJPG
// pictures becomes a capture device whose frame sources stream from it
// (memory-mapped buffers) and convert to NV12 with libyuv. The device paces
// the pictures.
#ifndef PLATFORM_CAPTURE_CAPTURE_V4L2_SOURCE_H_
#define PLATFORM_CAPTURE_CAPTURE_V4L2_SOURCE_H_

#include <memory>
#include <vector>

#include "platform/capture/capture_device.h"

namespace platform {

// The host's V4L2 cameras, in device-number order; the first gets
// `first_position`, the others AVCaptureDevicePositionUnspecified. Empty
// when there are none.
std::vector<std::shared_ptr<AVCaptureDevice>> EnumerateV4L2CaptureDevices(
    AVCaptureDevicePosition first_position);

}  // namespace platform

#endif  // PLATFORM_CAPTURE_CAPTURE_V4L2_SOURCE_H_
