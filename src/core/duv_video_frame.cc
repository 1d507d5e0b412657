/*
 * Builds the raw frames of the push pipeline from new memory, a platform pixel buffer, handed-over
 * memory or a texture, and gives back what they hold. Each constructor stores the strides first
 * and then derives the plane sizes, which also need the format and height from the initialiser
 * list. Memory lives in a shared pointer and may outlast the frame, while the pixel buffer's
 * reference ends with it.
 */
#include "core/duv_video_frame.h"

#include <cstdlib>
#include <limits>

namespace duv {
namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int32_t>::max();

// The memory comes from malloc, so the default deleter, which uses delete, would be wrong. A null
// pointer is fine, since free ignores it.
std::shared_ptr<uint8_t> Own(uint8_t* data) {
  return std::shared_ptr<uint8_t>(data, [](uint8_t* p) { free(p); });
}

}  // namespace

MediaFrame::MediaFrame(int32_t type) : avcore::PluginData(type) {}

MediaFrame::~MediaFrame() {
  if (pixel_buffer)
    platform::CVPixelBufferRelease(pixel_buffer);
}

// Reads four entries, so a shorter array is not allowed; null gives zero strides and thus empty
// planes.
void VideoFrame::SetStrides(const int32_t source[4]) {
  for (int i = 0; i < 4; ++i)
    strides[i] = source ? source[i] : 0;
}

void VideoFrame::ComputePlaneSizes() {
  const avcore::ImageFormatPlanes* planes =
      avcore::GetImageFormatPlanes(format);
  for (int i = 0; i < 4; ++i) {
    plane_sizes[i] = 0;
    if (!planes || i >= planes->count || strides[i] < 0)
      continue;
    // Multiplied in 64 bits: a stride of 70000 with 40000 rows gives 2,800,000,000, which would
    // overflow 32 bits before the check. With half-height chroma, height 5 has 3 rows, so a stride
    // of 8 gives 24 bytes.
    const int64_t bytes =
        int64_t{strides[i]} * avcore::ImageFormatPlaneRows(format, i, height);
    // A size past 32 bits cannot be described; the plane is left empty.
    if (bytes <= kMaxBytes)
      plane_sizes[i] = static_cast<int32_t>(bytes);
  }
}

VideoFrame::VideoFrame(int32_t width,
                       int32_t height,
                       const int32_t strides[4],
                       avcore::ImageFormat format,
                       int64_t timestamp,
                       int32_t rotation)
    : MediaFrame(avcore::kPluginDataRawVideo),
      format(format),
      width(width),
      height(height),
      rotation(rotation) {
  this->timestamp = timestamp;
  SetStrides(strides);
  ComputePlaneSizes();
  int64_t total = 0;
  for (int32_t plane_size : plane_sizes)
    total += plane_size;
  // Planes that fit one by one can still exceed the limit together; the frame then gets size 0.
  if (total > kMaxBytes)
    total = 0;
  data = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
  // A failed allocation shows as null data with size 0, while plane_sizes keep their computed
  // values.
  size = data ? static_cast<int32_t>(total) : 0;
  buffer = Own(data);
}

VideoFrame::VideoFrame(platform::CVPixelBufferRef pixel_buffer,
                       int32_t width,
                       int32_t height,
                       avcore::ImageFormat format,
                       const int32_t strides[4],
                       int64_t timestamp,
                       int32_t rotation)
    : MediaFrame(avcore::kPluginDataRawVideo),
      format(format),
      width(width),
      height(height),
      rotation(rotation) {
  // No reference is added here: the one release in the MediaFrame destructor matches the reference
  // the caller hands over.
  this->pixel_buffer = pixel_buffer;
  this->timestamp = timestamp;
  SetStrides(strides);
  ComputePlaneSizes();
}

VideoFrame::VideoFrame(uint8_t* data,
                       int32_t size,
                       int32_t width,
                       int32_t height,
                       const int32_t strides[4],
                       avcore::ImageFormat format,
                       int64_t timestamp,
                       int32_t rotation)
    : MediaFrame(avcore::kPluginDataRawVideo),
      format(format),
      width(width),
      height(height),
      rotation(rotation) {
  this->data = data;
  // Stored as given; the plane sizes are computed separately from the strides.
  this->size = size;
  this->timestamp = timestamp;
  if (data)
    buffer = Own(data);
  SetStrides(strides);
  ComputePlaneSizes();
}

VideoFrame::VideoFrame(int32_t texture_name,
                       int32_t width,
                       int32_t height,
                       avcore::ImageFormat format,
                       int64_t timestamp)
    : MediaFrame(avcore::kPluginDataRawVideo),
      format(format),
      width(width),
      height(height),
      texture_id(texture_name) {
  this->timestamp = timestamp;
  const int32_t texture_strides[4] = {width, 0, 0, 0};
  SetStrides(texture_strides);
  ComputePlaneSizes();
}

VideoFrame::~VideoFrame() = default;

}  // namespace duv
