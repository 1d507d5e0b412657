// Test support for the encoder tests, header only: a callback that records
// what an encoder hands it (from any thread), input frames with a moving
// picture, and a reader of Annex B units.
#ifndef ENCODERS_TESTING_ENCODER_TEST_SUPPORT_H_
#define ENCODERS_TESTING_ENCODER_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/native_pixel_buffer.h"
#include "core/video_frame.h"
#include "encoders/video_encoder.h"
#include "platform/dispatch/thread.h"
#include "platform/media/pixel_buffer.h"

namespace avbase {
namespace test {

// One mutex guards all the recorded state, and each arrival wakes the waiters. The getters return
// copies, so a test can walk a result while an encoder thread is still adding to the record.
class RecordingCallback : public VideoEncoderCallback {
 public:
  int OnEncodedImage(const std::shared_ptr<EncodedVideoFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    // Runs on the thread that delivers the frame, so the set shows which threads the encoder calls
    // back on. Events do not add to it.
    threads_.insert(platform::CurrentThreadName());
    cv_.notify_all();
    // Whatever set_result stored last, which lets a test make the callback report a failure to the
    // encoder.
    return result_;
  }
  int OnEncoderEvent(
      const std::shared_ptr<VideoEncoderEventBase>& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
    return 0;
  }

  // Waits generously; false on time-out.
  bool WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested under the lock before the first sleep, so frames that arrived
    // earlier count and no wake-up is lost. The count covers everything since the last Clear, not
    // just new frames.
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return frames_.size() >= count; });
  }
  bool WaitForEvents(int type, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      // Counted afresh at each wake-up, since events of other types wake the waiter as well.
      size_t n = 0;
      for (const auto& e : events_)
        n += e->type == type;
      return n >= count;
    });
  }

  std::vector<std::shared_ptr<EncodedVideoFrame>> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  size_t frame_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> event_types() {
    std::vector<int> types;
    // events() takes the lock and returns a copy. This method must not hold mutex_ itself, because
    // a std::mutex cannot be locked twice by one thread.
    for (const auto& e : events())
      types.push_back(e->type);
    return types;
  }
  template <class T>
  std::vector<std::shared_ptr<T>> EventsOf(int type) {
    std::vector<std::shared_ptr<T>> found;
    for (const auto& e : events()) {
      if (e->type == type)
        found.push_back(std::static_pointer_cast<T>(e));
    }
    return found;
  }
  std::set<std::string> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  void Clear() {
    // Forgets frames and events only; the thread names and the configured result stay.
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    events_.clear();
  }
  void set_result(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames_;
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events_;
  std::set<std::string> threads_;
  int result_ = 0;
};

// A picture that moves from frame to frame: diagonal bands plus a bright
// square crossing the frame, so that every frame has real changes. Built
// row by row from templates: per-pixel loops are slow in sanitizer builds.
inline void PaintPlanes(uint8_t* y,
                        int y_stride,
                        uint8_t* u,
                        uint8_t* v,
                        int uv_stride,
                        bool interleaved,
                        int width,
                        int height,
                        int index) {
  // Row r copies `width` bytes starting at offset r, so the last row ends at width + height - 1,
  // within the table. Starting one byte later per row is what makes the bands diagonal.
  std::vector<uint8_t> bands(static_cast<size_t>(width + height));
  for (size_t k = 0; k < bands.size(); ++k)
    bands[k] = static_cast<uint8_t>(((k / 4 + index * 3) & 0x7f) + 40);
  // The square moves 8 pixels per frame and wraps before its 64 pixels would cross the right edge:
  // at width 320, index 10 gives 80 and index 32 gives 0 again. Widths up to 64 get no square,
  // which also avoids a remainder by zero.
  const int square = width > 64 ? (index * 8) % (width - 64) : 0;
  for (int r = 0; r < height; ++r) {
    uint8_t* row = y + static_cast<ptrdiff_t>(r) * y_stride;
    memcpy(row, bands.data() + r, width);
    // The square covers rows 32 to 95, so a picture of 32 rows or fewer shows only the bands.
    if (r >= 32 && r < 96 && width > 64)
      memset(row + square, 235, 64);
  }
  const int chroma_width = (width + 1) / 2;
  std::vector<uint8_t> pairs(static_cast<size_t>(chroma_width) * 2);
  for (int r = 0; r < (height + 1) / 2; ++r) {
    // Cb runs from 128 to 159 and Cr from 128 down to 97. Both depend on the index, so the colour
    // planes change with each frame too.
    const uint8_t cb = static_cast<uint8_t>(128 + ((r + index) & 31));
    const uint8_t cr = static_cast<uint8_t>(128 - ((r / 2 + index) & 31));
    // Interleaved chroma goes to `u` alone as Cb, Cr pairs; `v` is not used and may be null.
    if (interleaved) {
      for (int c = 0; c < chroma_width; ++c) {
        pairs[2 * c] = cb;
        pairs[2 * c + 1] = cr;
      }
      memcpy(u + static_cast<ptrdiff_t>(r) * uv_stride, pairs.data(),
             pairs.size());
    } else {
      memset(u + static_cast<ptrdiff_t>(r) * uv_stride, cb, chroma_width);
      memset(v + static_cast<ptrdiff_t>(r) * uv_stride, cr, chroma_width);
    }
  }
}

// A planar I420 frame in one malloc'd block (the frame frees it).
inline std::shared_ptr<VideoFrame> MakeI420Frame(int width,
                                                 int height,
                                                 int index,
                                                 int64_t time_ms) {
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  // Chroma sizes are rounded up so that odd dimensions keep their last column and row: 5 x 5 needs
  // 25 + 2 * 3 * 3 = 43 bytes.
  const int size = width * height + 2 * chroma_width * chroma_height;
  auto* data = static_cast<uint8_t*>(malloc(size));
  uint8_t* u = data + width * height;
  uint8_t* v = u + chroma_width * chroma_height;
  PaintPlanes(data, width, u, v, chroma_width, false, width, height, index);
  // The planes lie back to back without padding, so each stride equals its plane's width; the
  // fourth entry is unused for three planes.
  const int32_t strides[4] = {width, chroma_width, chroma_width, 0};
  return VideoFrame::VideoFrameWithInfo(data, data, u, v, size, strides, width,
                                        height, 0, time_ms, time_ms * 1000, "",
                                        VideoFrame::kI420, 0);
}

// A native frame over a new NV12 ('420f') pixel buffer of the given size.
inline std::shared_ptr<VideoFrame> MakeNativeFrame(int width,
                                                   int height,
                                                   int index,
                                                   int64_t time_ms) {
  platform::CVPixelBufferRef buffer = nullptr;
  if (platform::CVPixelBufferCreate(
          width, height,
          platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
          &buffer) != platform::kCVReturnSuccess) {
    // Callers get null when no pixel buffer could be made.
    return nullptr;
  }
  PaintPlanes(
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
      nullptr,
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)),
      true, width, height, index);
  auto frame = MakeNativeVideoFrame(buffer, 0, time_ms, time_ms * 1000);
  // Gives up the reference that CVPixelBufferCreate returned to this function.
  platform::CVPixelBufferRelease(buffer);
  return frame;
}

// The units of an Annex B buffer whose units all start with 00 00 00 01,
// without the start codes.
inline std::vector<std::vector<uint8_t>> AnnexBUnits(const uint8_t* data,
                                                     size_t size) {
  std::vector<size_t> starts;
  // Writing the bound as i + 4 <= size keeps it correct for buffers shorter than four bytes, where
  // size - 4 would wrap around.
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 &&
        data[i + 3] == 1) {
      starts.push_back(i);
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k] + 4;
    // A unit ends where the next start code begins, the last one at the end of the buffer. 00 00
    // 00 01 67 00 00 00 01 68 has starts 0 and 5 and gives {67} and {68}. Bytes before the first
    // start code are ignored, and two adjacent codes give an empty unit.
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : size;
    units.emplace_back(data + begin, data + end);
  }
  return units;
}

// The H.264 unit type is the low five bits of the first byte: 0x67 gives 7. An empty unit gives
// -1, which no real type can equal.
inline int H264Type(const std::vector<uint8_t>& unit) {
  return unit.empty() ? -1 : unit[0] & 0x1f;
}
// HEVC keeps its six-bit type one bit higher in the first byte: 0x40 gives 32.
inline int HevcType(const std::vector<uint8_t>& unit) {
  return unit.empty() ? -1 : (unit[0] >> 1) & 0x3f;
}

}  // namespace test
}  // namespace avbase

#endif  // ENCODERS_TESTING_ENCODER_TEST_SUPPORT_H_
