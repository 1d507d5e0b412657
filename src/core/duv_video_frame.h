// The raw video frame of the push pipeline (plugin data type 11): pixels in
// memory the frame may own, a platform pixel buffer, or a GL texture, with
// the times and ids the plugins stamp on it. Filled by its producer before
// it is shared, read-only afterwards; several consumers may hold it.
#ifndef CORE_DUV_VIDEO_FRAME_H_
#define CORE_DUV_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>

#include "core/image_format.h"
#include "core/plugin_interface.h"
#include "platform/media/pixel_buffer.h"

namespace duv {

class MediaFrame : public avcore::PluginData {
 public:
  // Releases the pixel buffer's reference, then drops the memory (freed
  // with the last frame sharing it).
  ~MediaFrame() override;
  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  // First byte of the pixels; null for pixel-buffer and texture frames.
  uint8_t* data = nullptr;
  // Bytes of the pixels (the sum of the plane sizes for allocating
  // frames; 0 for pixel-buffer and texture frames).
  int32_t size = 0;
  // Presentation time in microseconds.
  int64_t timestamp = 0;
  // Ownership of the pixel memory (freed with free), shareable with other
  // frames; empty when the frame owns no memory.
  std::shared_ptr<uint8_t> buffer;
  // One reference owned by the frame, or null.
  platform::CVPixelBufferRef pixel_buffer = nullptr;

 protected:
  explicit MediaFrame(int32_t type);
};

class VideoFrame : public MediaFrame {
 public:
  static constexpr int kSideDataHeadBytes = 16;
  static constexpr int kSideDataBodyBytes = 544;

  // Allocating: sizes the planes from the strides and the format and
  // allocates their sum (uninitialised); a format outside the table gives
  // size 0.
  VideoFrame(int32_t width,
             int32_t height,
             const int32_t strides[4],
             avcore::ImageFormat format,
             int64_t timestamp,
             int32_t rotation);
  // Pixel buffer: takes over the caller's reference of `pixel_buffer`.
  VideoFrame(platform::CVPixelBufferRef pixel_buffer,
             int32_t width,
             int32_t height,
             avcore::ImageFormat format,
             const int32_t strides[4],
             int64_t timestamp,
             int32_t rotation);
  // Memory: takes ownership of `data`, which must come from malloc.
  VideoFrame(uint8_t* data,
             int32_t size,
             int32_t width,
             int32_t height,
             const int32_t strides[4],
             avcore::ImageFormat format,
             int64_t timestamp,
             int32_t rotation);
  // Texture: strides (width, 0, 0, 0), rotation 0.
  VideoFrame(int32_t texture_name,
             int32_t width,
             int32_t height,
             avcore::ImageFormat format,
             int64_t timestamp);
  ~VideoFrame() override;

  avcore::ImageFormat format = avcore::kImageFormatNone;
  int32_t width = 0;
  int32_t height = 0;
  // Native rotation of the picture in degrees.
  int32_t rotation = 0;
  // Row length of each plane; for four-byte formats each entry counts one
  // channel of the row.
  int32_t strides[4] = {0, 0, 0, 0};
  // Bytes of each plane: stride x the plane's rows (half-height chroma
  // rounds odd heights up); 0 past the format's planes, for texture
  // formats, codes outside the table and sizes that do not fit 32 bits.
  int32_t plane_sizes[4] = {0, 0, 0, 0};
  // The GL texture of a texture frame (0 otherwise).
  int32_t texture_id = 0;
  // Side data for a player view's texture processor; its producer and that
  // processor agree on the content.
  uint8_t side_data_head[kSideDataHeadBytes] = {};
  uint8_t side_data_body[kSideDataBodyBytes] = {};
  bool has_side_data = false;
  // Wall-clock milliseconds: taken from the source by the producing
  // plugin, and around the rendering of output frames by the canvas.
  int64_t capture_time_ms = 0;
  int64_t render_start_time_ms = 0;
  int64_t render_end_time_ms = 0;
  int32_t source_plugin_id = 0;
  // Carried unchanged when the frame is converted for detector and encoder.
  int32_t frame_tag = 1;
  // The stream the frame belongs to.
  int32_t source_id = 0;
  // The frame carries texture_id instead of pixels.
  bool is_texture = false;

 private:
  void SetStrides(const int32_t source[4]);
  void ComputePlaneSizes();
};

}  // namespace duv

#endif  // CORE_DUV_VIDEO_FRAME_H_
