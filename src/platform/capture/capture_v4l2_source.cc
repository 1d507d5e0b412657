/*
 * Probes the host's video nodes and turns each usable one into a capture device that streams on
 * demand. Discovery opens a node briefly, records one pixel format and a frame-rate range for each
 * size, and copies that map into a factory. A source from the factory reopens the node by path,
 * and its Open looks up the size in the map to choose the pixel format. After a successful Open,
 * NextPicture borrows a driver buffer, converts it and gives it back. The interrupt flag is
 * atomic; the rest of the streaming state belongs to one thread at a time.
 */
#include "platform/capture/capture_v4l2_source.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"

namespace platform {
namespace {

// Preferred first: NV12 needs no conversion, MJPG needs a decoder.
constexpr uint32_t kPixelFormats[] = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV,
                                      V4L2_PIX_FMT_MJPEG};
// Sizes offered for devices that describe a continuous or stepped range.
constexpr struct {
  uint32_t width, height;
} kSteppedSizes[] = {{320, 240},
                     {640, 480},
                     {960, 540},
                     {1280, 720},
                     {1920, 1080}};
constexpr int kBufferCount = 4;
// Bounds one wait in NextPicture, and so roughly how long Interrupt can go unnoticed.
constexpr int kPollMs = 100;

// Repeats a call that a signal cut short. On -1, errno is that of the last try, which NextPicture
// needs to tell EAGAIN from a real failure.
int Xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

struct SizeKey {
  uint32_t width;
  uint32_t height;
  bool operator<(const SizeKey& o) const {
    return width != o.width ? width < o.width : height < o.height;
  }
};

struct SizeInfo {
  uint32_t pixel_format;
  double min_fps;
  double max_fps;
};

// Folds the intervals listed for one size into a single range of rates. Gaps between discrete
// rates are lost: 1/30 and 1/15 of a second become 15 to 30 fps.
void AddIntervals(int fd,
                  uint32_t pixel_format,
                  uint32_t width,
                  uint32_t height,
                  std::map<SizeKey, SizeInfo>* sizes) {
  double min_fps = 0;
  double max_fps = 0;
  v4l2_frmivalenum ival = {};
  ival.pixel_format = pixel_format;
  ival.width = width;
  ival.height = height;
  for (ival.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0;
       ++ival.index) {
    v4l2_fract lo;
    v4l2_fract hi;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      lo = hi = ival.discrete;
    } else {
      lo = ival.stepwise.min;
      hi = ival.stepwise.max;
    }
    // An interval of n/d seconds is d/n frames a second.
    if (lo.numerator && hi.numerator) {
      // A stepwise range of 1/60 to 1/5 of a second gives fast 60 and slow 5; a discrete interval
      // gives the same value twice. Dividing as double keeps 1001/30000 at about 29.97.
      const double fast = static_cast<double>(lo.denominator) / lo.numerator;
      const double slow = static_cast<double>(hi.denominator) / hi.numerator;
      max_fps = std::max(max_fps, std::max(fast, slow));
      min_fps = min_fps == 0 ? std::min(fast, slow)
                             : std::min(min_fps, std::min(fast, slow));
    }
    // A range is described whole by its first entry, so there is no further index to ask for.
    if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE)
      break;
  }
  // With no usable interval the size is still offered, at an assumed 1 to 30 fps.
  if (max_fps <= 0) {
    min_fps = 1;
    max_fps = 30;
  }
  SizeKey key{width, height};
  if (sizes->count(key))
    return;  // a preferred pixel format has it already
  (*sizes)[key] = SizeInfo{pixel_format, min_fps, max_fps};
}

// Goes through the pixel formats in order of preference, so a size offered as both NV12 and MJPG
// is kept as NV12. A format the device lacks fails at index 0 and adds nothing.
std::map<SizeKey, SizeInfo> EnumerateSizes(int fd) {
  std::map<SizeKey, SizeInfo> sizes;
  for (uint32_t pixel_format : kPixelFormats) {
    v4l2_frmsizeenum size = {};
    size.pixel_format = pixel_format;
    for (size.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0;
         ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        AddIntervals(fd, pixel_format, size.discrete.width,
                     size.discrete.height, &sizes);
        continue;
      }
      for (const auto& s : kSteppedSizes) {
        if (s.width >= size.stepwise.min_width &&
            s.width <= size.stepwise.max_width &&
            s.height >= size.stepwise.min_height &&
            s.height <= size.stepwise.max_height) {
          AddIntervals(fd, pixel_format, s.width, s.height, &sizes);
        }
      }
      break;
    }
  }
  return sizes;
}

// Holds at most one open stream; fd_ is -1 when there is none. Nothing clears the interrupt flag,
// not even a new Open, so an interrupted source stays stopped.
class V4L2FrameSource : public CaptureFrameSource {
 public:
  V4L2FrameSource(std::string path, std::map<SizeKey, SizeInfo> sizes)
      : path_(std::move(path)), sizes_(std::move(sizes)) {}
  ~V4L2FrameSource() override { Close(); }

  // Sets format and rate before requesting buffers, then maps and queues them before streaming
  // starts. A failure after the node is opened goes through Close, except a refused rate, so a
  // false return leaves the source closed.
  bool Open(int width, int height, double fps) override {
    Close();
    auto it = sizes_.find(
        SizeKey{static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
    if (it == sizes_.end())
      return false;
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
      return false;
    v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = it->second.pixel_format;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may report success yet adjust the size to one it supports, so the values it wrote
    // back are compared too.
    if (Xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0 ||
        fmt.fmt.pix.width != static_cast<uint32_t>(width) ||
        fmt.fmt.pix.height != static_cast<uint32_t>(height)) {
      Close();
      return false;
    }
    pixel_format_ = fmt.fmt.pix.pixelformat;
    bytes_per_line_ = fmt.fmt.pix.bytesperline;
    width_ = width;
    height_ = height;
    if (fps > 0) {
      v4l2_streamparm parm = {};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The rate is passed as an interval: 29.97 fps becomes 1000/29970 of a second, with the 0.5
      // rounding to the nearest.
      parm.parm.capture.timeperframe.numerator = 1000;
      parm.parm.capture.timeperframe.denominator =
          static_cast<uint32_t>(fps * 1000 + 0.5);
      Xioctl(fd_, VIDIOC_S_PARM, &parm);  // a refusal keeps the device's rate
    }
    v4l2_requestbuffers req = {};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Xioctl(fd_, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
      Close();
      return false;
    }
    for (uint32_t i = 0; i < req.count && i < kBufferCount; ++i) {
      v4l2_buffer buf = {};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (Xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) {
        Close();
        return false;
      }
      void* start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE,
                         MAP_SHARED, fd_, buf.m.offset);
      if (start == MAP_FAILED) {
        Close();
        return false;
      }
      mapped_[i] = {start, buf.length};
      // Counted before queueing, so that Close also unmaps this buffer if the next call fails.
      ++mapped_count_;
      if (Xioctl(fd_, VIDIOC_QBUF, &buf) != 0) {
        Close();
        return false;
      }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
      Close();
      return false;
    }
    streaming_ = true;
    return true;
  }

  // Waits in short polls to look at the flag in between. A timeout, a signal or a picture that
  // fails to convert leads to another round; an interrupt, a closed source or a failed poll or
  // dequeue ends in false.
  bool NextPicture(CVPixelBufferPoolRef pool,
                   CapturedPicture* picture) override {
    while (!interrupted_.load()) {
      if (fd_ < 0)
        return false;
      pollfd pfd = {fd_, POLLIN, 0};
      const int ready = poll(&pfd, 1, kPollMs);
      if (ready < 0 && errno != EINTR)
        return false;
      if (ready <= 0)
        continue;
      v4l2_buffer buf = {};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (Xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
        if (errno == EAGAIN)
          continue;
        return false;
      }
      CVPixelBufferRef buffer = nullptr;
      // The order of the tests matters: the index must lie within the mapped buffers before
      // mapped_ is read, and the pool must have supplied a buffer before Convert writes to it.
      const bool converted =
          buf.index < static_cast<uint32_t>(mapped_count_) &&
          CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) ==
              kCVReturnSuccess &&
          Convert(static_cast<const uint8_t*>(mapped_[buf.index].start),
                  buf.bytesused, buffer);
      // Must follow Convert, as the driver may overwrite a queued buffer. It also runs when
      // conversion failed, or the driver would run out of buffers to fill.
      Xioctl(fd_, VIDIOC_QBUF, &buf);
      if (converted) {
        picture->buffer = buffer;
        return true;
      }
      CVPixelBufferRelease(buffer);  // a broken picture is skipped
    }
    return false;
  }

  void Interrupt() override { interrupted_.store(true); }
  bool self_paced() const override { return true; }

 private:
  struct Mapping {
    void* start = nullptr;
    size_t length = 0;
  };

  bool Convert(const uint8_t* data, size_t size, CVPixelBufferRef buffer) {
    auto* y =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* uv =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const int stride_y =
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
    const int stride_uv =
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
    const size_t line =
        bytes_per_line_ ? bytes_per_line_ : static_cast<size_t>(width_);
    switch (pixel_format_) {
      case V4L2_PIX_FMT_NV12: {
        // Chroma follows luma directly, with the same stride and half the rows, rounded up: 640 x
        // 480 without padding needs 307200 + 153600 = 460800 bytes. A shorter picture is refused
        // before anything is read.
        const size_t luma = line * height_;
        if (size < luma + line * ((height_ + 1) / 2))
          return false;
        return libyuv::NV12Copy(data, static_cast<int>(line), data + luma,
                                static_cast<int>(line), y, stride_y, uv,
                                stride_uv, width_, height_) == 0;
      }
      case V4L2_PIX_FMT_YUYV: {
        // YUYV takes two bytes a pixel, so 640 pixels need 1280 bytes when the driver gives no
        // stride; the fallback in `line` would be half that.
        const size_t yuyv_line = bytes_per_line_ ? bytes_per_line_ : 2 * width_;
        if (size < yuyv_line * height_)
          return false;
        return libyuv::YUY2ToNV12(data, static_cast<int>(yuyv_line), y,
                                  stride_y, uv, stride_uv, width_,
                                  height_) == 0;
      }
      case V4L2_PIX_FMT_MJPEG:
        return libyuv::MJPGToNV12(data, size, y, stride_y, uv, stride_uv,
                                  width_, height_, width_, height_) == 0;
      default:
        return false;
    }
  }

  // Works after a partial Open and when called twice, since each step depends on what was recorded
  // as done. Streaming stops before the unmapping, so the driver has finished with the buffers.
  void Close() {
    if (fd_ < 0)
      return;
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      Xioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    for (int i = 0; i < mapped_count_; ++i)
      munmap(mapped_[i].start, mapped_[i].length);
    mapped_count_ = 0;
    close(fd_);
    fd_ = -1;
  }

  const std::string path_;
  const std::map<SizeKey, SizeInfo> sizes_;
  int fd_ = -1;
  bool streaming_ = false;
  uint32_t pixel_format_ = 0;
  uint32_t bytes_per_line_ = 0;
  int width_ = 0;
  int height_ = 0;
  Mapping mapped_[kBufferCount];
  int mapped_count_ = 0;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::vector<std::shared_ptr<AVCaptureDevice>> EnumerateV4L2CaptureDevices(
    AVCaptureDevicePosition first_position) {
  std::vector<std::shared_ptr<AVCaptureDevice>> devices;
  // Node numbers can have gaps, so a failed open moves on to the next number.
  for (int n = 0; n < 64; ++n) {
    const std::string path = "/dev/video" + std::to_string(n);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    v4l2_capability cap = {};
    // One device may have several nodes: capabilities describes the whole device, device_caps this
    // node alone. Without that distinction a metadata node beside a camera would pass as a camera.
    const bool capture = Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                         ((cap.capabilities & V4L2_CAP_DEVICE_CAPS)
                              ? (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE)
                              : (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) &&
                         (cap.capabilities & V4L2_CAP_STREAMING);
    std::map<SizeKey, SizeInfo> sizes;
    if (capture)
      sizes = EnumerateSizes(fd);
    close(fd);
    if (sizes.empty())
      continue;
    std::vector<AVCaptureDeviceFormatRef> formats;
    for (const auto& [key, info] : sizes) {
      formats.push_back(std::make_shared<const AVCaptureDeviceFormat>(
          key.width, key.height, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
          std::vector<AVFrameRateRange>{
              AVFrameRateRange(info.min_fps, info.max_fps)}));
    }
    const std::string name(
        reinterpret_cast<const char*>(cap.card),
        strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
    // The list is still empty for the first device kept, whatever its node number, so that one
    // gets first_position. The factory copies path and sizes because both end with this round of
    // the loop.
    devices.push_back(AVCaptureDevice::Create(
        name, "v4l2:" + path,
        devices.empty() ? first_position : AVCaptureDevicePositionUnspecified,
        std::move(formats),
        [path, sizes]() -> std::unique_ptr<CaptureFrameSource> {
          return std::make_unique<V4L2FrameSource>(path, sizes);
        }));
  }
  return devices;
}

}  // namespace platform
