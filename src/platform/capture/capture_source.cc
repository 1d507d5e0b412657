#include "platform/capture/capture_source.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/capture/synthetic_picture.h"
#include "platform/dispatch/mach_time.h"

namespace platform {
namespace {

std::atomic<bool> g_capture_stamps{false};

std::mutex g_flash_mutex;
SyntheticFlashListener g_flash_listener;  // guarded by g_flash_mutex

constexpr uint64_t kNsPerSecond = 1000000000;

class SyntheticFrameSource : public CaptureFrameSource {
 public:
  bool Open(int width, int height, double fps) override {
    if (width <= 0 || height <= 0)
      return false;
    width_ = width;
    height_ = height;
    fps_ = fps > 0 ? static_cast<int>(fps + 0.5) : 30;
    index_ = 0;
    return true;
  }

  bool NextPicture(CVPixelBufferPoolRef pool,
                   CapturedPicture* picture) override {
    if (interrupted_.load())
      return false;
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != kCVReturnSuccess)
      return false;
    std::optional<uint32_t> stamp;
    if (g_capture_stamps.load(std::memory_order_relaxed))
      stamp = static_cast<uint32_t>(mach_absolute_time() / 1000000);
    RenderSyntheticPictureNV12(
        index_++, fps_, width_, height_,
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)), stamp);
    MaybeFlash(buffer);
    picture->buffer = buffer;
    return true;
  }

  void Interrupt() override { interrupted_.store(true); }
  void SkipPictures(uint32_t count) override { index_ += count; }

 private:
  // The flash goes on the first picture past a whole second. Its time is
  // read after the pattern is drawn, as close as this source comes to the
  // stamp the session gives the picture when it returns.
  void MaybeFlash(CVPixelBufferRef buffer) {
    SyntheticFlashListener listener;
    {
      std::lock_guard<std::mutex> lock(g_flash_mutex);
      listener = g_flash_listener;
    }
    const uint64_t now = mach_absolute_time();
    const uint64_t second = now / kNsPerSecond;
    const bool crossed = last_second_ && second > *last_second_;
    last_second_ = second;
    if (!listener || !crossed)
      return;
    DrawSyntheticFlashNV12(
        width_, height_,
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
        static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)));
    listener(now);
  }

  int width_ = 0;
  int height_ = 0;
  int fps_ = 30;
  uint32_t index_ = 0;
  std::optional<uint64_t> last_second_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

void SetSyntheticCaptureStamps(bool on) {
  g_capture_stamps.store(on);
}

void SetSyntheticCaptureFlash(SyntheticFlashListener listener) {
  std::lock_guard<std::mutex> lock(g_flash_mutex);
  g_flash_listener = std::move(listener);
}

std::unique_ptr<CaptureFrameSource> CreateSyntheticFrameSource() {
  return std::make_unique<SyntheticFrameSource>();
}

class ManualFrameSource : public CaptureFrameSource {
 public:
  explicit ManualFrameSource(std::shared_ptr<ManualFrameFeed> feed)
      : feed_(std::move(feed)) {}

  bool Open(int width, int height, double fps) override { return true; }

  bool NextPicture(CVPixelBufferPoolRef pool,
                   CapturedPicture* picture) override {
    std::unique_lock<std::mutex> lock(feed_->mutex_);
    feed_->cv_.wait(
        lock, [&] { return interrupted_.load() || !feed_->queue_.empty(); });
    if (interrupted_.load())
      return false;
    *picture = std::move(feed_->queue_.front());
    feed_->queue_.pop_front();
    return true;
  }

  void Interrupt() override {
    interrupted_.store(true);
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

ManualFrameFeed::~ManualFrameFeed() {
  for (CapturedPicture& picture : queue_) {
    CVPixelBufferRelease(picture.buffer);
    if (picture.on_done)
      picture.on_done(false);
  }
}

void ManualFrameFeed::Push(CVPixelBufferRef buffer) {
  CapturedPicture picture;
  picture.buffer = CVPixelBufferRetain(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(picture));
  cv_.notify_all();
}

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
  std::weak_ptr<ManualFrameFeed> weak = weak_from_this();
  return [weak]() -> std::unique_ptr<CaptureFrameSource> {
    std::shared_ptr<ManualFrameFeed> feed = weak.lock();
    if (!feed)
      return nullptr;
    return std::make_unique<ManualFrameSource>(std::move(feed));
  };
}

}  // namespace platform
