/*
 * Wraps a platform pixel buffer in a reference-counted handle so that a video frame can carry it.
 * MakeNativeVideoFrame creates the handle and gives it to the frame; GetNativePixelBuffer gets the
 * buffer back without retaining it for the caller.
 */
#include "core/native_pixel_buffer.h"

namespace avbase {

NativePixelBuffer* NativePixelBuffer::Create(
    platform::CVPixelBufferRef pixel_buffer) {
  if (!pixel_buffer)
    return nullptr;
  return new NativePixelBuffer(pixel_buffer);
}

NativePixelBuffer::NativePixelBuffer(platform::CVPixelBufferRef pixel_buffer)
    : pixel_buffer_(platform::CVPixelBufferRetain(pixel_buffer)) {}

NativePixelBuffer::~NativePixelBuffer() {
  platform::CVPixelBufferRelease(pixel_buffer_);
}

void NativePixelBuffer::AddRef() {
  refs_.fetch_add(1, std::memory_order_relaxed);
}

int NativePixelBuffer::Release() {
  // Acquire-release ordering makes other threads' earlier uses visible before the delete. A result
  // of 1 means that references remain, not how many.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return 0;
  }
  return 1;
}

std::shared_ptr<VideoFrame> MakeNativeVideoFrame(
    platform::CVPixelBufferRef pixel_buffer,
    int rotation,
    int64_t timestamp_ms,
    int64_t timestamp_us) {
  NativePixelBuffer* handle = NativePixelBuffer::Create(pixel_buffer);
  if (!handle)
    return nullptr;
  // A void pointer must be converted back to the type it came from, so the handle is cast to the
  // interface first.
  auto frame = std::make_shared<VideoFrame>(
      static_cast<void*>(static_cast<ReferCountInterface*>(handle)), 0,
      static_cast<int>(platform::CVPixelBufferGetWidth(pixel_buffer)),
      static_cast<int>(platform::CVPixelBufferGetHeight(pixel_buffer)),
      VideoFrame::kPixelBuffer, rotation);
  handle->Release();  // the frame holds its own reference
  frame->timestamp_ms = timestamp_ms;
  frame->timestamp_us = timestamp_us;
  return frame;
}

platform::CVPixelBufferRef GetNativePixelBuffer(const VideoFrame& frame) {
  if (frame.type() != VideoFrame::kPixelBuffer)
    return nullptr;
  auto* handle = dynamic_cast<NativePixelBuffer*>(frame.GetPixelBuffer());
  return handle ? handle->pixel_buffer() : nullptr;
}

}  // namespace avbase
