/*
 * Builds raw and encoded video frames and settles who frees what they hold. A raw frame's type
 * decides the ownership: a memory image goes back through free, a pixel buffer is held by one
 * retain, and a texture frame carries only an id. Since the destructor picks its release path from
 * type_, data_ and pixel_buffer_, code that replaces the data has to change them together. Encoded
 * frames keep their payload in a reference-counted buffer, and cloning wraps the same description
 * around a new payload.
 */
#include "core/video_frame.h"

#include <cstdlib>
#include <cstring>

namespace avbase {

void ColorSpace::CopyTo(ColorSpace* other) const {
  if (other)
    *other = *this;
}

void ColorSpace::Assign(const ColorSpace& other) {
  *this = other;
}

bool ColorSpace::set_matrix(uint8_t matrix) {
  // The argument is unsigned, so no lower bound is needed: 14 is stored, 15 leaves the old value.
  if (matrix == 3 || matrix >= 15)
    return false;
  matrix_ = matrix;
  return true;
}

bool ColorSpace::set_range(int range) {
  if (range < 0 || range > 3)
    return false;
  range_ = range;
  return true;
}

VideoFrame::VideoFrame() = default;

VideoFrame::VideoFrame(void* data_or_pixel_buffer,
                       int size,
                       int width,
                       int height,
                       int type,
                       int rotation)
    : rotation(rotation), data_size(size), width(width), height(height) {
  // Height and strides are already initialized when SetData derives planes for type 0; with the
  // strides still 0, all three planes start at the data.
  SetData(data_or_pixel_buffer, type, /*free_old=*/false);
}

VideoFrame::~VideoFrame() {
  // For type 15, data_ is the pixel buffer itself, so it must be released and not passed to free.
  if (type_ == kPixelBuffer) {
    if (pixel_buffer_)
      pixel_buffer_->Release();
  } else if (data_) {
    free(data_);
  }
}

std::shared_ptr<VideoFrame> VideoFrame::VideoFrameWithInfo(
    void* data,
    uint8_t* y,
    uint8_t* u,
    uint8_t* v,
    int size,
    const int32_t strides[4],
    int width,
    int height,
    int producer_value,
    int64_t time_ms,
    int64_t time_us,
    const std::string& label,
    int type,
    int rotation) {
  auto frame = std::make_shared<VideoFrame>();
  frame->rotation = rotation;
  frame->label = label;
  frame->data_size = size;
  if (strides)
    memcpy(frame->strides, strides, sizeof(frame->strides));
  frame->width = width;
  frame->height = height;
  frame->producer_value = producer_value;
  frame->timestamp_ms = time_ms;
  frame->timestamp_us = time_us;
  frame->type_ = type;
  frame->data_ = data;
  // RetainPixelBuffer does nothing unless type_ is already 15, so type_ is set first. The frame
  // takes its own reference and leaves the caller's alone.
  if (type == kPixelBuffer)
    frame->RetainPixelBuffer(static_cast<ReferCountInterface*>(data));
  frame->data_y_ = y;
  frame->data_u_ = u;
  frame->data_v_ = v;
  return frame;
}

std::shared_ptr<VideoFrame> VideoFrame::VideoFrameI420(uint8_t* data,
                                                       uint8_t* y,
                                                       uint8_t* u,
                                                       uint8_t* v,
                                                       int size,
                                                       const int32_t strides[4],
                                                       int width,
                                                       int height,
                                                       int type,
                                                       int rotation) {
  return VideoFrameWithInfo(data, y, u, v, size, strides, width, height, 0, 0,
                            0, std::string(), type, rotation);
}

std::shared_ptr<VideoFrame> VideoFrame::VideoFrameTexture(
    int texture_id,
    int width,
    int height,
    const float* transform,
    int type,
    int rotation) {
  // data_ and pixel_buffer_ stay null, so the destructor releases nothing and the texture is left
  // to its creator.
  auto frame = std::make_shared<VideoFrame>();
  frame->texture_id = texture_id;
  frame->width = width;
  frame->height = height;
  if (transform)
    memcpy(frame->texture_transform, transform,
           sizeof(frame->texture_transform));
  frame->type_ = type;
  frame->rotation = rotation;
  return frame;
}

// Height and strides must be set before this runs; changing them later does not move the planes.
void VideoFrame::DerivePlanes() {
  uint8_t* base = static_cast<uint8_t*>(data_);
  data_y_ = base;
  data_u_ = base + static_cast<ptrdiff_t>(height) * strides[0];
  // Chroma rows round up for odd heights: with height 5 and strides 8 and 4, U starts at 5 * 8 =
  // 40 and V at 40 + 4 * 3 = 52.
  data_v_ = data_u_ + static_cast<ptrdiff_t>(strides[1]) * ((height + 1) / 2);
}

void VideoFrame::SetData(void* data, int type, bool free_old) {
  // Read before type_ changes, because only the old type tells whether data_ is memory or a pixel
  // buffer.
  const bool had_pixel_buffer = type_ == kPixelBuffer;
  // The old memory image goes only when asked, and never when it is the new
  // data itself.
  void* old_memory = had_pixel_buffer ? nullptr : data_;
  const bool free_old_memory = free_old && old_memory && old_memory != data;

  if (!data) {
    if (pixel_buffer_)
      pixel_buffer_->Release();
    pixel_buffer_ = nullptr;
    if (free_old_memory)
      free(old_memory);
    data_ = nullptr;
    data_y_ = data_u_ = data_v_ = nullptr;
    type_ = kNone;
    return;
  }
  if (type == kPixelBuffer) {
    if (free_old_memory)
      free(old_memory);
    type_ = kPixelBuffer;
    data_ = data;
    data_y_ = data_u_ = data_v_ = nullptr;
    // Also releases a different buffer held before; passing the one already held changes no
    // reference count.
    RetainPixelBuffer(static_cast<ReferCountInterface*>(data));
    return;
  }
  if (had_pixel_buffer) {
    if (pixel_buffer_)
      pixel_buffer_->Release();
    pixel_buffer_ = nullptr;
  } else if (free_old_memory) {
    free(old_memory);
  }
  data_ = data;
  type_ = type;
  if (type == kI420)
    DerivePlanes();
}

// Keeps the current type, so the new buffer is retained only when the frame is already type 15.
void VideoFrame::SetPixelBuffer(void* data, bool free_old) {
  SetData(data, type_, free_old);
}

void* VideoFrame::TakeData() {
  if (type_ == kPixelBuffer || type_ == kTexture || !data_)
    return nullptr;
  void* data = data_;
  // Clearing data_ is what passes ownership on: the destructor then finds nothing to free.
  data_ = nullptr;
  data_y_ = data_u_ = data_v_ = nullptr;
  type_ = kNone;
  return data;
}

void VideoFrame::RetainPixelBuffer(ReferCountInterface* pixel_buffer) {
  if (type_ != kPixelBuffer || pixel_buffer == pixel_buffer_)
    return;
  // Retaining the new buffer first keeps it alive even if the old one holds the last other
  // reference to it. Null just drops the old buffer.
  if (pixel_buffer)
    pixel_buffer->AddRef();
  if (pixel_buffer_)
    pixel_buffer_->Release();
  pixel_buffer_ = pixel_buffer;
}

// A negative size gives the buffer a length of 0, while the size field keeps the value passed, so
// -1 stays -1 there.
EncodedVideoFrame::EncodedVideoFrame(void* payload,
                                     int size,
                                     int width,
                                     int height,
                                     int stream_value,
                                     int64_t time_ms,
                                     int64_t time_us,
                                     int frame_type,
                                     int rotation,
                                     int codec)
    : frame_type(frame_type),
      rotation(rotation),
      codec(codec),
      size(size),
      width(width),
      height(height),
      stream_value(stream_value),
      timestamp_ms(time_ms),
      timestamp_us(time_us),
      payload_buffer(
          AdoptMallocBuffer(payload,
                            size > 0 ? static_cast<uint32_t>(size) : 0u)) {}

EncodedVideoFrame::~EncodedVideoFrame() {
  payload_buffer->Release();
}

std::shared_ptr<EncodedVideoFrame> EncodedVideoFrame::Create(void* payload,
                                                             int size,
                                                             int width,
                                                             int height,
                                                             int stream_value,
                                                             int64_t time_ms,
                                                             int64_t time_us,
                                                             int frame_type,
                                                             int rotation,
                                                             int codec) {
  return std::make_shared<EncodedVideoFrame>(payload, size, width, height,
                                             stream_value, time_ms, time_us,
                                             frame_type, rotation, codec);
}

std::shared_ptr<EncodedVideoFrame> EncodedVideoFrame::Clone(void* payload,
                                                            int size) const {
  auto clone = Create(payload, size, width, height, stream_value, timestamp_ms,
                      timestamp_us, frame_type, rotation, codec);
  // Create has no parameters for these three, so they are copied here; a further field set outside
  // Create needs its own line or clones lose it.
  clone->color_space = color_space;
  clone->label = label;
  memcpy(clone->codec_details, codec_details, sizeof(codec_details));
  return clone;
}

}  // namespace avbase
