/*
 * Wraps a pipeline frame in the holder an encoder receives, picking one route by how the pixels
 * are stored. A pixel buffer is tested first, then a texture, then planar memory, so a frame
 * matching several takes the earliest. Whatever the route yields gets its times in one place at
 * the end, and an empty result leaves the holder's frame null instead of returning a null holder.
 */
#include "plugins/encoder_frame_adapter.h"

#include <cstdlib>
#include <cstring>

#include "core/convert_video_frame.h"
#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "core/native_pixel_buffer.h"

namespace avcore {
namespace {

std::shared_ptr<avbase::VideoFrame> PlanarCopy(const duv::VideoFrame& frame) {
  const int64_t rows = frame.height;
  const int64_t chroma_rows = (rows + 1) / 2;
  const int32_t* s = frame.strides;
  // Planes where the strides put them, not where a packed picture would:
  // padded rows and odd sizes keep their chroma.
  const int64_t u_offset = int64_t{s[0]} * rows;
  // At height 5 with strides 8, 4, 4: 3 chroma rows, U at 40, V at 52, 64 bytes needed. The 64-bit
  // sums keep large strides from overflowing before the size check.
  const int64_t v_offset = u_offset + int64_t{s[1]} * chroma_rows;
  const int64_t needed = v_offset + int64_t{s[2]} * chroma_rows;
  if (!frame.data || frame.size <= 0 || s[0] <= 0 || s[1] <= 0 || s[2] <= 0 ||
      needed > frame.size) {
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(malloc(frame.size));
  if (!block)
    return nullptr;
  memcpy(block, frame.data, frame.size);
  // The frame frees the block.
  return avbase::VideoFrame::VideoFrameI420(
      block, block, block + u_offset, block + v_offset, frame.size, s,
      frame.width, frame.height, avbase::VideoFrame::kI420, frame.rotation);
}

}  // namespace

std::shared_ptr<duv::DUVVideoFrame> ToEncoderFrame(
    const std::shared_ptr<duv::VideoFrame>& frame,
    int kind) {
  auto holder = std::make_shared<duv::DUVVideoFrame>();
  if (!frame)
    return holder;
  holder->frame_tag = frame->frame_tag;
  holder->stream_id = frame->source_id;
  holder->flag = frame->is_texture ? 1 : 0;

  std::shared_ptr<avbase::VideoFrame> out;
  if (frame->pixel_buffer) {
    out = avbase::MakeNativeVideoFrame(frame->pixel_buffer, frame->rotation, 0,
                                       0);
    if (out) {
      out->data_size = static_cast<int32_t>(
          platform::CVPixelBufferGetDataSize(frame->pixel_buffer));
      // Set before the conversion below, because the native frame was made with zero width and
      // height.
      out->width = frame->width;
      out->height = frame->height;
    }
    // The software encoder takes planar I420 only.
    if (out && kind == kEncoderKindSoftware) {
      std::unique_ptr<avbase::VideoFrame> i420 =
          avbase::ConvertVideoFrameToI420(*out);
      out =
          i420 ? std::shared_ptr<avbase::VideoFrame>(std::move(i420)) : nullptr;
    }
  } else if (frame->is_texture || frame->format == kImageFormatTexture2D ||
             frame->format == kImageFormatTextureOES) {
    out = avbase::VideoFrame::VideoFrameTexture(
        frame->texture_id, frame->width, frame->height, nullptr,
        avbase::VideoFrame::kTexture, frame->rotation);
  } else if (frame->format == kImageFormatI420 ||
             frame->format == kImageFormatJ420) {
    out = PlanarCopy(*frame);
  }
  if (out) {
    // Applied after the branches, so a converted frame gets its times too: 1234567 µs gives 1234
    // ms.
    out->timestamp_ms = frame->timestamp / 1000;
    out->timestamp_us = frame->timestamp;
    holder->frame = std::move(out);
  }
  return holder;
}

}  // namespace avcore
