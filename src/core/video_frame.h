// Video records: raw frames (planar memory, a platform pixel buffer or a
// texture) and encoded frames, with the colour description they carry.
// Created with make_shared, filled by the producer before they are shared,
// read-only afterwards.
#ifndef CORE_VIDEO_FRAME_H_
#define CORE_VIDEO_FRAME_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/buffer.h"

namespace avbase {

// Colour description with ITU-T H.273 code points (2 = unspecified).
class ColorSpace {
 public:
  ColorSpace() = default;

  uint8_t primaries() const { return primaries_; }
  uint8_t transfer() const { return transfer_; }
  uint8_t matrix() const { return matrix_; }
  int32_t range() const { return range_; }

  void CopyTo(ColorSpace* other) const;
  void Assign(const ColorSpace& other);

  // Accepts 0, 1, 2 and 4 to 14 (3 is reserved); otherwise false and the
  // value stays.
  bool set_matrix(uint8_t matrix);
  // Accepts 0 to 3.
  bool set_range(int range);

 private:
  uint8_t primaries_ = 2;
  uint8_t transfer_ = 2;
  uint8_t matrix_ = 2;
  int32_t range_ = 0;
};

class VideoFrame {
 public:
  enum Type : int32_t {
    kNone = -1,
    kI420 = 0,
    kPixelBuffer = 15,
    kTexture = 16,
  };

  // An empty frame (type -1); the factories below fill it.
  VideoFrame();
  // Stores `data_or_pixel_buffer` and applies SetData with `type`, so a
  // type-15 frame retains its pixel buffer. Strides start at 0.
  VideoFrame(void* data_or_pixel_buffer,
             int size,
             int width,
             int height,
             int type,
             int rotation);
  // Frees the owned memory image (with free) or releases the pixel buffer.
  virtual ~VideoFrame();
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  // A frame over `data` (owned) with the given planes and strides.
  static std::shared_ptr<VideoFrame> VideoFrameWithInfo(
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
      int rotation);
  static std::shared_ptr<VideoFrame> VideoFrameI420(uint8_t* data,
                                                    uint8_t* y,
                                                    uint8_t* u,
                                                    uint8_t* v,
                                                    int size,
                                                    const int32_t strides[4],
                                                    int width,
                                                    int height,
                                                    int type,
                                                    int rotation);
  // `transform` (16 floats) may be null.
  static std::shared_ptr<VideoFrame> VideoFrameTexture(int texture_id,
                                                       int width,
                                                       int height,
                                                       const float* transform,
                                                       int type,
                                                       int rotation);

  // Replaces the frame's data: null clears it (type -1); type 15 retains a
  // pixel buffer; type 0 derives the plane pointers from the strides.
  // `free_old` frees the previous memory image (never the new one).
  void SetData(void* data, int type, bool free_old);
  void SetPixelBuffer(void* data, bool free_old);
  // Hands the memory image (from malloc) to the caller, who frees it, and
  // leaves the frame without data (type -1; sizes, strides and times stay).
  // Null for pixel-buffer and texture frames and frames without data. Only
  // for a frame that owns its image, which its destructor would free.
  void* TakeData();
  // Holds `pixel_buffer` (retained) in place of the current one; only for
  // type-15 frames.
  void RetainPixelBuffer(ReferCountInterface* pixel_buffer);

  void* Data() const { return data_; }
  const uint8_t* DataY() const { return data_y_; }
  const uint8_t* DataU() const { return data_u_; }
  const uint8_t* DataV() const { return data_v_; }
  uint8_t* MutableDataY() { return data_y_; }
  uint8_t* MutableDataU() { return data_u_; }
  uint8_t* MutableDataV() { return data_v_; }
  ReferCountInterface* GetPixelBuffer() const { return pixel_buffer_; }
  int type() const { return type_; }

  int32_t rotation = 0;
  ColorSpace color_space;
  std::string label;
  int32_t data_size = 0;    // bytes of the memory image
  int32_t strides[4] = {};  // Y, U, V and a fourth value
  int32_t width = 0;
  int32_t height = 0;
  int32_t texture_id = -1;
  float texture_transform[16] = {};
  int32_t producer_value = 0;
  int32_t source_tag = -1;
  int64_t timestamp_ms = 0;
  int64_t timestamp_us = 0;
  // Receiver feedback for the encoder (software H.264): up to ten words,
  // `feedback_count` as the sender set it (a larger count is cut to ten),
  // and a request to leave a non-standard coding extension (1 screen
  // content, 2 rate control).
  bool has_feedback = false;
  uint8_t feedback_count = 0;
  uint64_t feedback_words[10] = {};
  uint8_t standard_stream_request = 0;

 private:
  void DerivePlanes();

  int32_t type_ = kNone;
  // The memory image (owned, released with free), or for type 15 the pixel
  // buffer itself.
  void* data_ = nullptr;
  uint8_t* data_y_ = nullptr;
  uint8_t* data_u_ = nullptr;
  uint8_t* data_v_ = nullptr;
  // Type-15 frames: the platform pixel buffer, any reference-counted image
  // handle; one retain is held from SetData until replacement or
  // destruction.
  ReferCountInterface* pixel_buffer_ = nullptr;
};

class EncodedVideoFrame {
 public:
  enum FrameType : int32_t { kKeyFrame = 1, kDeltaFrame = 2 };
  enum Codec : int32_t { kH264 = 3, kHevc = 4 };
  static constexpr int kCodecDetailsBytes = 96;

  // Adopts `payload`, which must come from malloc.
  EncodedVideoFrame(void* payload,
                    int size,
                    int width,
                    int height,
                    int stream_value,
                    int64_t time_ms,
                    int64_t time_us,
                    int frame_type,
                    int rotation,
                    int codec);
  virtual ~EncodedVideoFrame();
  EncodedVideoFrame(const EncodedVideoFrame&) = delete;
  EncodedVideoFrame& operator=(const EncodedVideoFrame&) = delete;

  static std::shared_ptr<EncodedVideoFrame> Create(void* payload,
                                                   int size,
                                                   int width,
                                                   int height,
                                                   int stream_value,
                                                   int64_t time_ms,
                                                   int64_t time_us,
                                                   int frame_type,
                                                   int rotation,
                                                   int codec);

  // A frame with this frame's description over another payload (adopted;
  // often a rewritten copy). This frame's payload is left alone.
  std::shared_ptr<EncodedVideoFrame> Clone(void* payload, int size) const;

  bool IsKeyFrame() const { return frame_type == kKeyFrame; }
  uint8_t* data() const { return payload_buffer->payload(); }
  uint8_t* buffer() const { return payload_buffer->payload(); }

  int32_t frame_type;
  int32_t rotation;
  int32_t codec;
  ColorSpace color_space;
  std::string label;
  int32_t size;
  int32_t width;
  int32_t height;
  int32_t stream_value;  // encoder-supplied
  int64_t timestamp_ms;
  int64_t timestamp_us;
  uint8_t codec_details[kCodecDetailsBytes] = {};
  ReferCountedObject<Buffer>* const payload_buffer;
};

}  // namespace avbase

#endif  // CORE_VIDEO_FRAME_H_
