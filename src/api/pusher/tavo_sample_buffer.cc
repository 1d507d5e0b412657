/*
 * Wraps a platform pixel buffer in a shared object and pairs pictures or PCM blocks with a
 * presentation time. The factories check their input and return null on a bad one, so the
 * accessors work without checks of their own. A pixel buffer owns one platform reference from
 * create() to its destructor, and a sample shares that object instead of copying the picture. Time
 * is kept as value and timescale and turned into milliseconds only on request.
 */
#include "api/pusher/tavo_sample_buffer.h"

#include <utility>

#include "platform/media/pixel_buffer.h"

namespace {

platform::CVPixelBufferRef SampleBufferPicture(void* native) {
  return static_cast<platform::CVPixelBufferRef>(native);
}

}  // namespace

std::shared_ptr<TavoPixelBuffer> TavoPixelBuffer::create(int width,
                                                         int height,
                                                         uint32_t pixelFormat) {
  // Has to come before the casts to size_t below, where a negative size would turn into a huge
  // one.
  if (width <= 0 || height <= 0)
    return nullptr;
  switch (pixelFormat) {
    case kNV12Video:
    case kNV12Full:
    case kI420:
    case kBGRA:
      break;
    default:
      return nullptr;
  }
  platform::CVPixelBufferRef buffer = nullptr;
  if (platform::CVPixelBufferCreate(
          static_cast<size_t>(width), static_cast<size_t>(height), pixelFormat,
          nullptr, &buffer) != platform::kCVReturnSuccess ||
      !buffer) {
    return nullptr;
  }
  // The new object takes over the reference that CVPixelBufferCreate returned, so it is not
  // released here. The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<TavoPixelBuffer>(new TavoPixelBuffer(buffer));
}

TavoPixelBuffer::TavoPixelBuffer(void* native) : native_(native) {}

TavoPixelBuffer::~TavoPixelBuffer() {
  platform::CVPixelBufferRelease(SampleBufferPicture(native_));
}

int TavoPixelBuffer::width() const {
  return static_cast<int>(
      platform::CVPixelBufferGetWidth(SampleBufferPicture(native_)));
}
int TavoPixelBuffer::height() const {
  return static_cast<int>(
      platform::CVPixelBufferGetHeight(SampleBufferPicture(native_)));
}
uint32_t TavoPixelBuffer::pixelFormat() const {
  return platform::CVPixelBufferGetPixelFormatType(
      SampleBufferPicture(native_));
}
bool TavoPixelBuffer::isPlanar() const {
  return platform::CVPixelBufferIsPlanar(SampleBufferPicture(native_));
}
size_t TavoPixelBuffer::planeCount() const {
  return platform::CVPixelBufferGetPlaneCount(SampleBufferPicture(native_));
}
size_t TavoPixelBuffer::widthOfPlane(size_t plane) const {
  return platform::CVPixelBufferGetWidthOfPlane(SampleBufferPicture(native_),
                                                plane);
}
size_t TavoPixelBuffer::heightOfPlane(size_t plane) const {
  return platform::CVPixelBufferGetHeightOfPlane(SampleBufferPicture(native_),
                                                 plane);
}
size_t TavoPixelBuffer::bytesPerRowOfPlane(size_t plane) const {
  return platform::CVPixelBufferGetBytesPerRowOfPlane(
      SampleBufferPicture(native_), plane);
}
uint8_t* TavoPixelBuffer::baseAddressOfPlane(size_t plane) {
  return static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddressOfPlane(
      SampleBufferPicture(native_), plane));
}
size_t TavoPixelBuffer::bytesPerRow() const {
  return platform::CVPixelBufferGetBytesPerRow(SampleBufferPicture(native_));
}
uint8_t* TavoPixelBuffer::baseAddress() {
  return static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddress(SampleBufferPicture(native_)));
}

// Rejecting a timescale of 0 or less here is what lets ptsMs() divide without a check.
std::shared_ptr<TavoSampleBuffer> TavoSampleBuffer::videoSampleBuffer(
    std::shared_ptr<TavoPixelBuffer> picture,
    int64_t ptsValue,
    int32_t timescale) {
  if (!picture || timescale <= 0)
    return nullptr;
  std::shared_ptr<TavoSampleBuffer> sample(new TavoSampleBuffer());
  sample->picture_ = std::move(picture);
  sample->pts_value_ = ptsValue;
  sample->timescale_ = timescale;
  return sample;
}

// The description is stored unchecked and an empty buffer list is accepted; only the timescale can
// make this fail. The buffers come by value and are moved on, so a caller that moves them in pays
// for no copy.
std::shared_ptr<TavoSampleBuffer> TavoSampleBuffer::audioSampleBuffer(
    const TavoAudioStreamDescription& description,
    std::vector<std::vector<uint8_t>> buffers,
    int64_t ptsValue,
    int32_t timescale) {
  if (timescale <= 0)
    return nullptr;
  std::shared_ptr<TavoSampleBuffer> sample(new TavoSampleBuffer());
  sample->audio_ = description;
  sample->buffers_ = std::move(buffers);
  sample->pts_value_ = ptsValue;
  sample->timescale_ = timescale;
  return sample;
}

// Multiplies before dividing to keep the fraction of a second: 3003 at timescale 90000 gives
// 3003000 / 90000 = 33 ms, while dividing first would give 0. Division truncates towards zero, so
// -1 at timescale 600 gives -1 and not -2.
int64_t TavoSampleBuffer::ptsMs() const {
  // Wide enough for any 64-bit value times 1000.
  return static_cast<int64_t>(static_cast<__int128>(pts_value_) * 1000 /
                              timescale_);
}
