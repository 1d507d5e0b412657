/*
 * Supplies pictures to a capture session in two ways. The synthetic source draws a numbered
 * pattern into a buffer from the session's pool, adds optional grain and flash, and hands the
 * buffer over. The manual source waits on a feed shared with the code that pushes pictures and
 * passes them on as they are. Stamps, grain and the flash listener are process-wide and looked up
 * for each synthetic picture, so a change takes effect while a source is running. Interrupting
 * either source makes later requests fail, and nothing here clears that state.
 */
#include "platform/capture/capture_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/rotate.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/dispatch/mach_time.h"

namespace platform {
namespace {

// Each flag is a value on its own and no other data is published through it, so relaxed loads are
// enough when drawing.
std::atomic<bool> g_capture_stamps{false};
std::atomic<int> g_capture_grain{0};

std::mutex g_flash_mutex;
SyntheticFlashListener g_flash_listener;  // guarded by g_flash_mutex

constexpr uint64_t kNsPerSecond = 1000000000;

// Draws the pattern at the sensor's size, or straight at the delivered size when that saves
// turning it twice. Number, turns and turned pool are plain fields, so calls that change them must
// not overlap NextPicture; only Interrupt is made for use from another thread. Open restarts the
// numbering but keeps the grain state, the last second seen and an earlier interruption.
class SyntheticFrameSource : public CaptureFrameSource {
 public:
  bool Open(int width, int height, double fps) override {
    if (width <= 0 || height <= 0)
      return false;
    width_ = width;
    height_ = height;
    // Rounds to the nearest whole rate, so 29.97 becomes 30. Zero, negative and NaN rates also
    // give 30.
    fps_ = fps > 0 ? static_cast<int>(fps + 0.5) : 30;
    index_ = 0;
    return true;
  }

  // On success the caller owns one reference to picture->buffer. On failure nothing is handed
  // over. `turned` is set only when the scene was drawn upright and is not cleared otherwise, so
  // the caller should pass a fresh CapturedPicture.
  bool NextPicture(CVPixelBufferPoolRef pool,
                   CapturedPicture* picture) override {
    if (interrupted_.load())
      return false;
    std::optional<uint32_t> stamp;
    // Milliseconds of the capture clock cut to 32 bits, so the stamp wraps after about 49.7 days.
    if (g_capture_stamps.load(std::memory_order_relaxed))
      stamp = static_cast<uint32_t>(mach_absolute_time() / 1000000);
    // The scene drawn upright where the session would only turn the
    // sensor's picture back: the same picture without two turns. Grain
    // lies on the sensor's rows, so a grained picture goes the long way.
    const bool upright = turns_ != 0 && turned_pool_ &&
                         g_capture_grain.load(std::memory_order_relaxed) <= 0;
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(upright ? turned_pool_ : pool,
                                           &buffer) != kCVReturnSuccess) {
      return false;
    }
    auto* y =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const int stride_y =
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
    auto* uv =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const int stride_uv =
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
    if (upright) {
      // An odd number of turns swaps the sides: a 640x480 sensor turned once is drawn as 480x640.
      RenderSyntheticPictureNV12(index_++, fps_, turns_ % 2 ? height_ : width_,
                                 turns_ % 2 ? width_ : height_, y, stride_y, uv,
                                 stride_uv, stamp);
      picture->turned = true;
    } else if (turns_ == 0) {
      RenderSyntheticPictureNV12(index_++, fps_, width_, height_, y, stride_y,
                                 uv, stride_uv, stamp);
    } else if (!DrawTurnedBack(index_++, stamp, y, stride_y, uv, stride_uv)) {
      // The buffer has not been handed over yet, so it is given back here or the pool would lose
      // it.
      CVPixelBufferRelease(buffer);
      return false;
    }
    // Grain goes first so that its noise does not alter the flash drawn over it.
    AddGrain(y, stride_y);
    MaybeFlash(buffer);
    picture->buffer = buffer;
    return true;
  }

  void Interrupt() override { interrupted_.store(true); }
  void SkipPictures(uint32_t count) override { index_ += count; }
  void SetDeliveryTurns(int quarter_turns) override {
    // In C++ the remainder keeps the sign of the left operand, hence the extra 4: -1 gives 3 and 5
    // gives 1.
    turns_ = ((quarter_turns % 4) + 4) % 4;
  }
  void SetTurnedPool(CVPixelBufferPoolRef pool) override {
    // Takes no reference, so the pool must stay alive as long as pictures are requested with it
    // set.
    turned_pool_ = pool;
  }

 private:
  // xorshift32 noise below the top quarter, a new draw each picture.
  void AddGrain(uint8_t* y, int stride_y) {
    const int amplitude = g_capture_grain.load(std::memory_order_relaxed);
    if (amplitude <= 0)
      return;
    // Amplitude 12 gives 25 possible values, 0 to 24, and subtracting 12 makes that -12 to 12.
    const int span = 2 * amplitude + 1;
    for (int row = height_ / 4; row < height_; ++row) {
      uint8_t* line = y + static_cast<size_t>(row) * stride_y;
      for (int x = 0; x < width_; ++x) {
        // The state starts non-zero and these shifts keep it so; zero would stay zero and end the
        // noise.
        grain_state_ ^= grain_state_ << 13;
        grain_state_ ^= grain_state_ >> 17;
        grain_state_ ^= grain_state_ << 5;
        const int v =
            line[x] + static_cast<int>(grain_state_ % span) - amplitude;
        line[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }

  // The flash goes on the first picture past a whole second. Its time is
  // read after the pattern is drawn, as close as this source comes to the
  // stamp the session gives the picture when it returns.
  void MaybeFlash(CVPixelBufferRef buffer) {
    // Works on a copy so that the listener is called without the lock held and may itself set
    // another listener.
    SyntheticFlashListener listener;
    {
      std::lock_guard<std::mutex> lock(g_flash_mutex);
      listener = g_flash_listener;
    }
    const uint64_t now = mach_absolute_time();
    const uint64_t second = now / kNsPerSecond;
    // The first picture has no earlier second to compare with and does not flash. The second is
    // recorded even with no listener, so installing one later does not set off a flash for a
    // boundary long past. A gap of several seconds still gives a single flash.
    const bool crossed = last_second_ && second > *last_second_;
    last_second_ = second;
    if (!listener || !crossed)
      return;
    // Sizes come from the buffer because an upright picture may have the sensor's sides swapped.
    DrawSyntheticFlashNV12(
        static_cast<int>(CVPixelBufferGetWidth(buffer)),
        static_cast<int>(CVPixelBufferGetHeight(buffer)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)));
    listener(now);
  }

  // Draws the upright picture of the delivered size and turns it back
  // (counter-clockwise by the delivery turns) into the sensor's picture.
  bool DrawTurnedBack(uint32_t index,
                      std::optional<uint32_t> stamp,
                      uint8_t* y,
                      int stride_y,
                      uint8_t* uv,
                      int stride_uv) {
    // Size of the delivered picture, for example 480x640 for a 640x480 sensor and one turn.
    const int dw = turns_ % 2 ? height_ : width_;
    const int dh = turns_ % 2 ? width_ : height_;
    const size_t luma = static_cast<size_t>(dw) * dh;
    const size_t chroma = static_cast<size_t>((dw + 1) / 2) * ((dh + 1) / 2);
    // The scratch vectors are kept between pictures, so memory is allocated only when a size
    // grows.
    upright_.resize(luma + 2 * chroma);
    RenderSyntheticPictureNV12(index, fps_, dw, dh, upright_.data(), dw,
                               upright_.data() + luma, 2 * ((dw + 1) / 2),
                               stamp);
    const int cw = (width_ + 1) / 2;
    const size_t sensor_luma = static_cast<size_t>(width_) * height_;
    const size_t sensor_chroma = static_cast<size_t>(cw) * ((height_ + 1) / 2);
    planar_.resize(sensor_luma + 2 * sensor_chroma);
    uint8_t* py = planar_.data();
    uint8_t* pu = py + sensor_luma;
    uint8_t* pv = pu + sensor_chroma;
    // Completes the full circle: libyuv turns clockwise, so one quarter turn is undone by 270
    // degrees, two by 180 and three by 90. Zero turns does not get here, as the caller draws that
    // case directly.
    const libyuv::RotationMode back = turns_ == 1   ? libyuv::kRotate270
                                      : turns_ == 2 ? libyuv::kRotate180
                                                    : libyuv::kRotate90;
    // The rotation splits chroma into separate planes, so a second step interleaves it again into
    // the target buffer. That step runs only if the first succeeded.
    return libyuv::NV12ToI420Rotate(upright_.data(), dw, upright_.data() + luma,
                                    2 * ((dw + 1) / 2), py, width_, pu, cw, pv,
                                    cw, dw, dh, back) == 0 &&
           libyuv::I420ToNV12(py, width_, pu, cw, pv, cw, y, stride_y, uv,
                              stride_uv, width_, height_) == 0;
  }

  int width_ = 0;
  int height_ = 0;
  int fps_ = 30;
  uint32_t index_ = 0;
  std::optional<uint64_t> last_second_;
  uint32_t grain_state_ = 2463534242u;
  int turns_ = 0;
  CVPixelBufferPoolRef turned_pool_ = nullptr;  // the session's
  std::vector<uint8_t> upright_;                // NV12 at the delivered size
  std::vector<uint8_t> planar_;                 // I420 at the sensor's size
  std::atomic<bool> interrupted_{false};
};

}  // namespace

void SetSyntheticCaptureStamps(bool on) {
  g_capture_stamps.store(on);
}

void SetSyntheticCaptureGrain(int amplitude) {
  g_capture_grain.store(amplitude);
}

// An empty listener switches the flash off. A picture in progress may already have copied the old
// one and can still call it after this returns, so what it refers to must last until that picture
// is done.
void SetSyntheticCaptureFlash(SyntheticFlashListener listener) {
  std::lock_guard<std::mutex> lock(g_flash_mutex);
  g_flash_listener = std::move(listener);
}

std::unique_ptr<CaptureFrameSource> CreateSyntheticFrameSource() {
  return std::make_unique<SyntheticFrameSource>();
}

// Takes pictures from the front of the feed's queue under the feed's own mutex, and keeps the feed
// alive for as long as the source exists.
class ManualFrameSource : public CaptureFrameSource {
 public:
  explicit ManualFrameSource(std::shared_ptr<ManualFrameFeed> feed)
      : feed_(std::move(feed)) {}

  // Accepts any size and rate, since each pushed picture brings its own dimensions.
  bool Open(int width, int height, double fps) override { return true; }

  bool NextPicture(CVPixelBufferPoolRef pool,
                   CapturedPicture* picture) override {
    std::unique_lock<std::mutex> lock(feed_->mutex_);
    feed_->cv_.wait(
        lock, [&] { return interrupted_.load() || !feed_->queue_.empty(); });
    // An interruption wins over waiting pictures, which stay in the queue. Otherwise the reference
    // held by the queue passes to the caller, and the pool is not used.
    if (interrupted_.load())
      return false;
    *picture = std::move(feed_->queue_.front());
    feed_->queue_.pop_front();
    return true;
  }

  void Interrupt() override {
    interrupted_.store(true);
    // Taking the mutex before notifying closes the gap in which a waiter has checked the flag but
    // is not yet asleep and would miss the wake-up.
    std::lock_guard<std::mutex> lock(feed_->mutex_);
    feed_->cv_.notify_all();
  }

  bool self_paced() const override { return true; }
  bool transformable() const override { return false; }

 private:
  const std::shared_ptr<ManualFrameFeed> feed_;
  std::atomic<bool> interrupted_{false};
};

std::shared_ptr<ManualFrameFeed> ManualFrameFeed::Create() {
  return std::shared_ptr<ManualFrameFeed>(new ManualFrameFeed());
}

// Gives back the references of pictures nobody took and tells their callbacks that they were not
// delivered. No lock is needed: a source holds the feed too, so none is left by now.
ManualFrameFeed::~ManualFrameFeed() {
  for (CapturedPicture& picture : queue_) {
    CVPixelBufferRelease(picture.buffer);
    if (picture.on_done)
      picture.on_done(false);
  }
}

// Takes a reference of its own, so the caller may release the buffer straight away.
void ManualFrameFeed::Push(CVPixelBufferRef buffer) {
  CapturedPicture picture;
  picture.buffer = CVPixelBufferRetain(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(picture));
  cv_.notify_all();
}

// True only if delivery was reported within the time limit. After a time-out the picture stays
// queued and may still be delivered, so false does not mean that it was withdrawn.
bool ManualFrameFeed::PushAndWait(CVPixelBufferRef buffer, int timeout_ms) {
  // Shared with the callback, which may run after a time-out.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool delivered = false;
  };
  auto outcome = std::make_shared<Outcome>();
  CapturedPicture picture;
  picture.buffer = CVPixelBufferRetain(buffer);
  picture.on_done = [outcome](bool delivered) {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->done = true;
    outcome->delivered = delivered;
    outcome->cv.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(picture));
    cv_.notify_all();
  }
  // The feed's mutex is free again by now, so a source can take the picture. If the callback has
  // already run, `done` is set and the wait returns at once.
  std::unique_lock<std::mutex> lock(outcome->mutex);
  outcome->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return outcome->done; });
  return outcome->done && outcome->delivered;
}

size_t ManualFrameFeed::pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

CaptureFrameSourceFactory ManualFrameFeed::MakeFactory() {
  // The factory holds the feed weakly, so a device that keeps the factory does not keep the feed
  // alive. Once the feed is gone the factory returns null.
  std::weak_ptr<ManualFrameFeed> weak = weak_from_this();
  return [weak]() -> std::unique_ptr<CaptureFrameSource> {
    std::shared_ptr<ManualFrameFeed> feed = weak.lock();
    if (!feed)
      return nullptr;
    return std::make_unique<ManualFrameSource>(std::move(feed));
  };
}

}  // namespace platform
