/*
 * Carries pictures from a camera device to the delegate of a video output. The session keeps its
 * inputs, outputs, preset and running flag under one mutex, and UpdateProducerLocked starts,
 * replaces or stops a Producer to match them. The Producer's thread opens the device's frame
 * source, paces it, turns, mirrors and zooms the pictures and passes them to DeliverPicture, which
 * queues them as sample buffers on the delegate's dispatch queue. Metadata objects go from a test
 * call to their own delegate's queue. Input, output and preset changes made after
 * beginConfiguration reach the capture at the outermost commitConfiguration.
 */
#include "platform/capture/capture_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/mach_time.h"
#include "platform/dispatch/thread.h"
#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

// Raised by the session's constructor and lowered at the end of its destructor.
std::atomic<int> g_live_sessions{0};

struct PresetSize {
  const char* preset;
  int32_t width;
  int32_t height;
};
constexpr PresetSize kPresetSizes[] = {
    {AVCaptureSessionPresetHigh, 1280, 720},
    {AVCaptureSessionPresetMedium, 480, 360},
    {AVCaptureSessionPresetLow, 192, 144},
    {AVCaptureSessionPreset352x288, 352, 288},
    {AVCaptureSessionPreset640x480, 640, 480},
    {AVCaptureSessionPreset1280x720, 1280, 720},
    {AVCaptureSessionPreset1920x1080, 1920, 1080},
};

// Null for a name without a size in the table. AVCaptureSessionPresetInputPriority is such a name,
// and ApplyPresetLocked then leaves the device's format alone.
const PresetSize* FindPreset(const std::string& preset) {
  for (const PresetSize& p : kPresetSizes) {
    if (preset == p.preset)
      return &p;
  }
  return nullptr;
}

// Exact sizes only, with no nearest match. Where a device lists one size with several pixel
// subtypes, the first in its list wins.
AVCaptureDeviceFormatRef FormatOfSize(const AVCaptureDevice& device,
                                      int32_t width,
                                      int32_t height) {
  for (const auto& f : device.formats()) {
    if (f->dimensions().width == width && f->dimensions().height == height)
      return f;
  }
  return nullptr;
}

// Null stands for a missing input, another kind of input, an input without a device and a device
// without video alike, so callers also use this as the test for a camera input.
std::shared_ptr<AVCaptureDevice> VideoDeviceOf(
    const std::shared_ptr<AVCaptureInput>& input) {
  auto* device_input = dynamic_cast<AVCaptureDeviceInput*>(input.get());
  if (!device_input || !device_input->device() ||
      !device_input->device()->hasMediaType(AVMediaTypeVideo)) {
    return nullptr;
  }
  return device_input->device();
}

// The caller owns the pool and has to release it; null when it cannot be made.
CVPixelBufferPoolRef MakePool(OSType format, int width, int height) {
  CVPixelBufferPoolBufferAttributes attributes;
  attributes.pixel_format_type = format;
  attributes.width = static_cast<size_t>(width);
  attributes.height = static_cast<size_t>(height);
  CVPixelBufferPoolRef pool = nullptr;
  if (CVPixelBufferPoolCreate(nullptr, &attributes, &pool) != kCVReturnSuccess)
    return nullptr;
  return pool;
}

uint8_t* PlaneBase(CVPixelBufferRef buffer, size_t plane) {
  return static_cast<uint8_t*>(
      CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
}

int Stride(CVPixelBufferRef buffer, size_t plane) {
  return static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, plane));
}

}  // namespace

AVCaptureConnection::AVCaptureConnection(bool video) : video_(video) {}

// Each call is counted, even one that repeats the current value. The capture thread reads the flag
// afresh for every picture, so a change needs no restart.
void AVCaptureConnection::setVideoMirrored(bool mirrored) {
  mirror_writes_.fetch_add(1);
  mirrored_.store(mirrored);
}

void AVCaptureConnection::setVideoOrientation(
    AVCaptureVideoOrientation orientation) {
  orientation_writes_.fetch_add(1);
  orientation_.store(orientation);
}

// `error` may be null, and it is written only on failure.
std::shared_ptr<AVCaptureDeviceInput>
AVCaptureDeviceInput::deviceInputWithDevice(
    std::shared_ptr<AVCaptureDevice> device,
    NSError* error) {
  if (!device) {
    if (error) {
      *error = NSError{AVFoundationErrorDomain, AVErrorDeviceNotConnected,
                       "No device"};
    }
    return nullptr;
  }
  return std::shared_ptr<AVCaptureDeviceInput>(
      new AVCaptureDeviceInput(std::move(device)));
}

AVCaptureDeviceInput::AVCaptureDeviceInput(
    std::shared_ptr<AVCaptureDevice> device)
    : device_(std::move(device)) {}

// The one connection is made together with the output, which is why the delivery code can take
// connections().front() without a check.
AVCaptureOutput::AVCaptureOutput(bool video)
    : video_(video),
      connections_{std::make_shared<AVCaptureConnection>(video)} {}

// An output that is not for video counts as a metadata output. Other media types, audio among
// them, give null.
std::shared_ptr<AVCaptureConnection> AVCaptureOutput::connectionWithMediaType(
    const std::string& media_type) const {
  const bool wants_video = media_type == AVMediaTypeVideo;
  const bool wants_metadata = media_type == AVMediaTypeMetadata;
  if ((wants_video && video_) || (wants_metadata && !video_))
    return connections_.front();
  return nullptr;
}

// Video data output.

std::shared_ptr<AVCaptureVideoDataOutput> AVCaptureVideoDataOutput::Create() {
  return std::shared_ptr<AVCaptureVideoDataOutput>(
      new AVCaptureVideoDataOutput());
}

AVCaptureVideoDataOutput::AVCaptureVideoDataOutput() : AVCaptureOutput(true) {}

AVCaptureVideoDataOutput::~AVCaptureVideoDataOutput() {
  if (queue_)
    dispatch_release(queue_);
}

// Only the pixel format key is looked at, and only when it holds an int64_t with one of the two
// NV12 formats; anything else leaves the earlier format in place. The capture thread notices a new
// format before its next picture and makes a new pool.
void AVCaptureVideoDataOutput::setVideoSettings(const CFDictionary& settings) {
  auto it = settings.find(kCVPixelBufferPixelFormatTypeKey);
  if (it == settings.end() || !std::holds_alternative<int64_t>(it->second))
    return;
  const auto format = static_cast<OSType>(std::get<int64_t>(it->second));
  if (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
      format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    pixel_format_.store(format);
  }
}

CFDictionary AVCaptureVideoDataOutput::videoSettings() const {
  return CFDictionary{{kCVPixelBufferPixelFormatTypeKey,
                       static_cast<int64_t>(pixel_format_.load())}};
}

void AVCaptureVideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discard) {
  discard_late_.store(discard);
}

// The new queue is retained before the old one is released, so setting the same queue again cannot
// drop its last reference. The release waits until mutex_ is free.
void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate,
    dispatch_queue_t queue) {
  if (queue)
    dispatch_retain(queue);
  dispatch_queue_t old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
    old = queue_;
    queue_ = queue;
  }
  if (old)
    dispatch_release(old);
}

// The returned pointer keeps the delegate alive during a call. Queued blocks ask for it when they
// run, so a picture queued before a change of delegate reaches the new delegate, though on the old
// queue.
std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate>
AVCaptureVideoDataOutput::CurrentDelegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void AVCaptureVideoDataOutput::ReportDrops(uint64_t count,
                                           dispatch_queue_t queue) {
  dropped_.fetch_add(count);
  // One queued report per batch of drops: while the delegate queue is held
  // up, an unpaced source would otherwise queue a block per dropped frame
  // without bound, and those blocks would delay everything behind them.
  if (pending_drop_reports_.fetch_add(static_cast<int64_t>(count)) != 0)
    return;
  // The block's reference to the output also keeps the connection alive, which is passed as a
  // plain pointer.
  auto self = shared_from_this();
  AVCaptureConnection* connection = connections().front().get();
  dispatch_async(queue, [self, connection] {
    // Taking the count and leaving zero is one atomic step, so a drop counted after it finds zero
    // and queues a block of its own. Without a delegate the count taken is discarded.
    const int64_t drops = self->pending_drop_reports_.exchange(0);
    auto delegate = self->CurrentDelegate();
    for (int64_t i = 0; delegate && i < drops; ++i) {
      delegate->captureOutputDidDropSampleBuffer(self.get(), nullptr,
                                                 connection);
    }
  });
}

// Frames missed while there is no queue or delegate are not counted as dropped. The queue is
// retained under the lock, because setSampleBufferDelegate on another thread may release the
// output's own reference.
void AVCaptureVideoDataOutput::DiscardMissedFrames(uint64_t count) {
  dispatch_queue_t queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_ || delegate_.expired())
      return;
    queue = queue_;
    dispatch_retain(queue);
  }
  ReportDrops(count, queue);
  dispatch_release(queue);
}

// Takes over the reference in picture.buffer. Each path calls on_done, if set, once: with true
// after a delegate has been given the sample, with false when the picture was dropped. A new path
// has to keep both rules.
void AVCaptureVideoDataOutput::DeliverPicture(CapturedPicture picture,
                                              CMTime presentation_time) {
  dispatch_queue_t queue = nullptr;
  bool has_delegate = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = queue_;
    // Only an early test that spares the work of queueing. The delegate can still go away before
    // the block runs, so the block looks again.
    has_delegate = !delegate_.expired();
    if (queue)
      dispatch_retain(queue);
  }
  auto self = shared_from_this();
  AVCaptureConnection* connection = connections().front().get();
  if (!queue || !has_delegate) {
    CVPixelBufferRelease(picture.buffer);
    if (picture.on_done)
      picture.on_done(false);
    if (queue)
      dispatch_release(queue);
    return;
  }
  // in_flight_ counts samples that are queued or being handled. At 30 frames a second, a delegate
  // that needs 80 ms for the picture at 0 ms loses those at 33 and 67 ms and gets the one at 100
  // ms.
  if (discard_late_.load() && in_flight_.load() > 0) {
    CVPixelBufferRelease(picture.buffer);
    ReportDrops(1, queue);
    if (picture.on_done)
      picture.on_done(false);
    dispatch_release(queue);
    return;
  }
  // Only the presentation time is known; the duration and the decode time stay invalid.
  CMSampleTimingInfo timing{kCMTimeInvalid, presentation_time, kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(picture.buffer, &timing, &sample);
  CVPixelBufferRelease(picture.buffer);  // the sample holds its own reference
  if (!sample) {
    if (picture.on_done)
      picture.on_done(false);
    dispatch_release(queue);
    return;
  }
  // Raised before the block is queued, since the block may run at once on another thread and lower
  // it again.
  in_flight_.fetch_add(1);
  dispatch_async(
      queue, [self, sample, connection, on_done = std::move(picture.on_done)] {
        bool delivered = false;
        if (auto delegate = self->CurrentDelegate()) {
          delegate->captureOutputDidOutputSampleBuffer(self.get(), sample,
                                                       connection);
          delivered = true;
          self->delivered_.fetch_add(1);
        }
        CFRelease(sample);
        // Lowered only after the delegate has returned and the block's sample is released, so a
        // picture that arrives during the callback still counts as late.
        self->in_flight_.fetch_sub(1);
        if (on_done)
          on_done(delivered);
      });
  // dispatch_async holds the queue for as long as its block needs it, so the reference taken above
  // can go now.
  dispatch_release(queue);
}

// Metadata output.

std::shared_ptr<AVCaptureMetadataOutput> AVCaptureMetadataOutput::Create() {
  return std::shared_ptr<AVCaptureMetadataOutput>(
      new AVCaptureMetadataOutput());
}

AVCaptureMetadataOutput::AVCaptureMetadataOutput() : AVCaptureOutput(false) {}

AVCaptureMetadataOutput::~AVCaptureMetadataOutput() {
  if (queue_)
    dispatch_release(queue_);
}

// The order is that of the video output: retain the new queue, swap under the lock, release the
// old queue afterwards.
void AVCaptureMetadataOutput::setMetadataObjectsDelegate(
    std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate,
    dispatch_queue_t queue) {
  if (queue)
    dispatch_retain(queue);
  dispatch_queue_t old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
    old = queue_;
    queue_ = queue;
  }
  if (old)
    dispatch_release(old);
}

std::vector<std::string> AVCaptureMetadataOutput::availableMetadataObjectTypes()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_types_;
}

std::vector<std::string> AVCaptureMetadataOutput::metadataObjectTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

// Types that are not offered are dropped silently, so metadataObjectTypes may return fewer than
// were set.
void AVCaptureMetadataOutput::setMetadataObjectTypes(
    std::vector<std::string> types) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The platform refuses types it does not offer; keep the offered ones.
  std::erase_if(types, [&](const std::string& t) {
    return std::find(available_types_.begin(), available_types_.end(), t) ==
           available_types_.end();
  });
  types_ = std::move(types);
}

// True means that a block was queued, not that the delegate has been called. Objects of types that
// were not asked for are removed first; when none remain, the delegate still gets a call with an
// empty list.
bool AVCaptureMetadataOutput::EmitMetadataObjectsForTesting(
    std::vector<AVMetadataObject> objects) {
  std::shared_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate;
  dispatch_queue_t queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (types_.empty())
      return false;
    delegate = delegate_.lock();
    queue = queue_;
    std::erase_if(objects, [&](const AVMetadataObject& o) {
      return std::find(types_.begin(), types_.end(), o.type) == types_.end();
    });
  }
  if (!delegate || !queue)
    return false;
  // The block holds the delegate weakly, so a waiting block does not prolong its life. The
  // delegate called is the one set at the time of this call, not a later one.
  std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> weak = delegate;
  std::shared_ptr<AVCaptureConnection> connection =
      connections().empty() ? nullptr : connections().front();
  dispatch_async(queue, [this, weak, connection, objects = std::move(objects)] {
    if (auto d = weak.lock())
      d->captureOutputDidOutputMetadataObjects(this, objects, connection.get());
  });
  return true;
}

// Types already chosen stay as they are; the new list is applied only by the next
// setMetadataObjectTypes. A test therefore offers types first and chooses them second.
void AVCaptureMetadataOutput::SetAvailableMetadataObjectTypesForTesting(
    std::vector<std::string> types) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_types_ = std::move(types);
}

// The capture thread of a running session: pulls pictures from the input
// device's source, paces them at the device's frame rate, applies the
// connection's orientation and mirroring, and hands them to the output.
class AVCaptureSession::Producer {
 public:
  Producer(std::shared_ptr<AVCaptureDevice> device,
           std::shared_ptr<AVCaptureVideoDataOutput> output)
      : device_(std::move(device)), output_(std::move(output)) {
    // The thread starts in the constructor's body, when the stop flag, mutex and condition
    // variable that Run uses have all been constructed.
    thread_ = std::thread([this] { Run(); });
  }

  // The stop flag comes first, then the source is interrupted in case NextPicture is blocking,
  // then a waiting WaitUntil is woken. The join happens outside mutex_, because Run takes that
  // mutex once more before it ends.
  ~Producer() {
    stop_.store(true);
    {
      // The lock keeps Run from clearing and destroying the source between the test and the
      // Interrupt. It also keeps the notification from falling between WaitUntil's check of stop_
      // and its wait, where it would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      if (source_)
        source_->Interrupt();
      cv_.notify_all();
    }
    thread_.join();
  }

  const std::shared_ptr<AVCaptureDevice>& device() const { return device_; }
  const std::shared_ptr<AVCaptureVideoDataOutput>& output() const {
    return output_;
  }

 private:
  // Waits until `deadline_ns` on the monotonic clock or the stop.
  void WaitUntil(uint64_t deadline_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The loop goes back to the clock after each wake-up, since a condition variable may wake
    // early. A deadline already past returns at once, so the subtraction below cannot wrap.
    while (!stop_.load()) {
      const uint64_t now = mach_absolute_time();
      if (now >= deadline_ns)
        return;
      cv_.wait_for(lock, std::chrono::nanoseconds(deadline_ns - now));
    }
  }

  void Run() {
    ScopedAltSignalStack alt_stack;
    SetCurrentThreadName("capture_session");
    std::unique_ptr<CaptureFrameSource> source = device_->CreateFrameSource();
    if (!source)
      return;
    CaptureFrameSource* raw_source = source.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      source_ = raw_source;
      // A destructor that took the lock before this point found source_ null and interrupted
      // nothing, so the stop is checked again under the same lock.
      if (stop_.load())
        source_->Interrupt();
    }
    // No format has this size, so the first pass through the loop opens the source. A failed Open
    // sets it again, which repeats the attempt every 100 ms.
    CMVideoDimensions opened{0, 0};
    OSType opened_format = 0;
    CVPixelBufferPoolRef native_pool = nullptr;
    CVPixelBufferPoolRef out_pool = nullptr;
    CMVideoDimensions out_dims{0, 0};
    uint64_t next_due = mach_absolute_time();
    constexpr uint64_t kRetryNs = 100 * 1000000ull;

    while (!stop_.load()) {
      // Format and pixel format are read anew for each picture, so a preset or new video settings
      // take effect while the thread keeps running.
      AVCaptureDeviceFormatRef format = device_->activeFormat();
      const OSType pixel_format = output_->pixel_format();
      if (!format) {
        WaitUntil(mach_absolute_time() + kRetryNs);
        continue;
      }
      const CMVideoDimensions dims = format->dimensions();
      // Only a new size or output pixel format opens the source again. A new frame rate alone is
      // picked up where the interval is worked out below.
      if (dims.width != opened.width || dims.height != opened.height ||
          pixel_format != opened_format) {
        if (native_pool)
          CVPixelBufferPoolRelease(native_pool);
        native_pool = nullptr;
        if (!source->Open(dims.width, dims.height,
                          device_->CurrentFrameRate())) {
          opened = {0, 0};
          WaitUntil(mach_absolute_time() + kRetryNs);
          continue;
        }
        native_pool = MakePool(pixel_format, dims.width, dims.height);
        opened = dims;
        opened_format = pixel_format;
      }

      // A paced picture is stamped with its slot on the schedule, as a
      // sensor stamps its exposure: the time this thread took to draw it,
      // or was held up for, is not the picture's.
      uint64_t slot_time = 0;
      if (!source->self_paced() && !device_->unpaced()) {
        // The floor of 0.1 keeps the division finite. 30 frames a second give 33,333,333 ns.
        const uint64_t interval = static_cast<uint64_t>(
            1e9 / std::max(0.1, device_->CurrentFrameRate()));
        WaitUntil(next_due);
        if (stop_.load())
          break;
        const uint64_t now = mach_absolute_time();
        // Frame times that passed while this thread was held up: like a
        // sensor, the source does not wait for its reader; those frames
        // are skipped and reported as discarded, and the schedule holds.
        const uint64_t missed =
            now >= next_due + interval ? (now - next_due) / interval : 0;
        // With an interval of 33 ms, a picture due at 100 ms and the thread back at 175 ms, missed
        // is 2: the picture is stamped 166 ms and the next is due at 199 ms. Counting on from the
        // slot and not from now keeps delays from adding up.
        slot_time = next_due + missed * interval;
        next_due = slot_time + interval;
        if (missed > 0) {
          source->SkipPictures(static_cast<uint32_t>(missed));
          output_->DiscardMissedFrames(missed);
        }
      }

      // The connection's orientation and mirroring, read before the picture
      // is made: the source draws for the same turn that is applied.
      AVCaptureVideoOrientation orientation =
          AVCaptureVideoOrientationLandscapeRight;
      bool mirrored = false;
      // The delivered size: the sensor's, or its transpose when turned a
      // quarter.
      CMVideoDimensions want = dims;
      // Pictures of a source that is not transformable go out as they come: no turn, mirroring,
      // zoom, torch or matrix attachment is applied to them here.
      if (source->transformable()) {
        if (auto connection =
                output_->connectionWithMediaType(AVMediaTypeVideo)) {
          orientation = connection->videoOrientation();
          mirrored = connection->isVideoMirrored();
        }
        if (orientation == AVCaptureVideoOrientationPortrait ||
            orientation == AVCaptureVideoOrientationPortraitUpsideDown) {
          want = CMVideoDimensions{dims.height, dims.width};
        }
        // The second pool is made only once a turn or mirroring asks for it. A portrait connection
        // on a 1280 x 720 format needs 720 x 1280 buffers, which native_pool cannot give.
        if ((orientation != AVCaptureVideoOrientationLandscapeRight ||
             mirrored) &&
            (!out_pool || want.width != out_dims.width ||
             want.height != out_dims.height)) {
          if (out_pool)
            CVPixelBufferPoolRelease(out_pool);
          out_pool = MakePool(pixel_format, want.width, want.height);
          out_dims = want;
        }
        // The source may draw the picture already turned, into a buffer of the turned pool, and
        // says so in picture.turned. Mirroring is not offered to it: a picture that is only
        // mirrored gets a null pool here and goes through Transform.
        source->SetDeliveryTurns(QuarterTurns(orientation));
        source->SetTurnedPool(
            orientation != AVCaptureVideoOrientationLandscapeRight ? out_pool
                                                                   : nullptr);
      }

      CapturedPicture picture;
      // A failed read is tried again after 10 ms, so a source with nothing to give does not keep
      // the thread spinning. After an interrupt the stop flag ends the loop instead.
      if (!source->NextPicture(native_pool, &picture) || !picture.buffer) {
        if (picture.on_done)
          picture.on_done(false);
        if (stop_.load())
          break;
        WaitUntil(mach_absolute_time() + kRetryNs / 10);
        continue;
      }
      // Times are nanoseconds on the mach_absolute_time clock. A slot_time of 0 marks a self-paced
      // or unpaced source, whose picture is stamped with the present time.
      const CMTime pts = CMTimeMake(
          static_cast<int64_t>(slot_time ? slot_time : mach_absolute_time()),
          1000000000);

      if (source->transformable()) {
        // A picture the source drew already turned is only mirrored.
        if (picture.turned)
          orientation = AVCaptureVideoOrientationLandscapeRight;
        // A picture drawn turned already has the size in `want` and now counts as landscape right,
        // so without mirroring it skips this pass.
        if (orientation != AVCaptureVideoOrientationLandscapeRight ||
            mirrored) {
          CVPixelBufferRef out = nullptr;
          if (!out_pool ||
              CVPixelBufferPoolCreatePixelBuffer(out_pool, &out) !=
                  kCVReturnSuccess ||
              !Transform(picture.buffer, picture.turned ? want : dims,
                         orientation, mirrored, out, want)) {
            CVPixelBufferRelease(out);
            CVPixelBufferRelease(picture.buffer);
            if (picture.on_done)
              picture.on_done(false);
            continue;
          }
          // The new buffer takes the old one's place in `picture`, so the later steps and
          // DeliverPicture handle and release just one buffer, whichever it is.
          CVPixelBufferRelease(picture.buffer);
          picture.buffer = out;
        }
        ApplyLens(picture.buffer);
        // Set after any swap of buffers, because Transform copies only the pixels and an
        // attachment on the source's buffer would be left behind with it.
        CVBufferSetAttachment(picture.buffer, kCVImageBufferYCbCrMatrixKey,
                              device_->ycbcr_matrix(),
                              kCMAttachmentMode_ShouldPropagate);
      }
      output_->DeliverPicture(std::move(picture), pts);
    }

    {
      // Cleared under the lock before the source is destroyed, so ~Producer can no longer call
      // Interrupt on it.
      std::lock_guard<std::mutex> lock(mutex_);
      source_ = nullptr;
    }
    source.reset();
    if (native_pool)
      CVPixelBufferPoolRelease(native_pool);
    if (out_pool)
      CVPixelBufferPoolRelease(out_pool);
  }

  // The zoom factor as a centre crop scaled back to the full size, and the
  // torch as a luma lift, so that the controls show in the pictures.
  void ApplyLens(CVPixelBufferRef buffer) {
    const double zoom = device_->videoZoomFactor();
    const bool torch = device_->torchMode() == AVCaptureTorchModeOn &&
                       device_->isTorchAvailable();
    // Without zoom or torch the picture is left as it is and not even locked.
    if (zoom <= 1.0 && !torch)
      return;
    if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess)
      return;
    const int w = static_cast<int>(CVPixelBufferGetWidth(buffer));
    const int h = static_cast<int>(CVPixelBufferGetHeight(buffer));
    auto* y =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* uv =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const size_t sy = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    const size_t suv = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    if (zoom > 1.0 && y && uv) {
      // Nearest sample of the centre 1/zoom of each plane.
      auto crop = [zoom](uint8_t* plane, size_t stride, int pw, int ph,
                         int bytes_per_sample, std::vector<uint8_t>& copy) {
        // The crop writes back into the plane it reads from, so it samples a copy; otherwise rows
        // already overwritten would be read again.
        copy.assign(plane, plane + stride * ph);
        for (int r = 0; r < ph; ++r) {
          // Half a sample is added to work from sample centres. With 720 rows and a zoom of 2, row
          // 0 reads row 180 (180.25 cut down) and row 719 reads row 539 (539.75 cut down): the
          // middle half. The clamp keeps rounding inside the plane.
          const int sr = std::clamp(
              static_cast<int>((r + 0.5 - ph / 2.0) / zoom + ph / 2.0), 0,
              ph - 1);
          for (int c = 0; c < pw; ++c) {
            const int sc = std::clamp(
                static_cast<int>((c + 0.5 - pw / 2.0) / zoom + pw / 2.0), 0,
                pw - 1);
            for (int b = 0; b < bytes_per_sample; ++b) {
              plane[r * stride + c * bytes_per_sample + b] =
                  copy[sr * stride + sc * bytes_per_sample + b];
            }
          }
        }
      };
      crop(y, sy, w, h, 1, lens_scratch_);
      // Chroma has half the columns and rows, rounded up, and two bytes a sample, so each U and V
      // pair moves together. Cropping about its own centre by the same factor keeps the colour in
      // line with the luma.
      crop(uv, suv, (w + 1) / 2, (h + 1) / 2, 2, lens_scratch_);
    }
    if (torch && y) {
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          uint8_t& v = y[r * sy + c];
          // The sum is an int and is capped before it is narrowed: 230 + 40 gives 255 and does not
          // wrap to 14.
          v = static_cast<uint8_t>(std::min(255, v + kTorchLumaLift));
        }
      }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
  }

  // How far the sensor's landscape-right picture is turned clockwise for
  // `orientation`, in quarters.
  static int QuarterTurns(AVCaptureVideoOrientation orientation) {
    // These turns have to agree with the rotation modes in Transform, 1, 2 and 3 being 90, 180 and
    // 270 degrees. Otherwise a source that draws turned pictures and one that does not would show
    // different results.
    switch (orientation) {
      case AVCaptureVideoOrientationPortrait:
        return 1;
      case AVCaptureVideoOrientationLandscapeLeft:
        return 2;
      case AVCaptureVideoOrientationPortraitUpsideDown:
        return 3;
      case AVCaptureVideoOrientationLandscapeRight:
        break;
    }
    return 0;
  }

  // The sensor's landscape-right picture turned to `orientation` (and
  // mirrored left to right) into `out`.
  bool Transform(CVPixelBufferRef in,
                 CMVideoDimensions dims,
                 AVCaptureVideoOrientation orientation,
                 bool mirrored,
                 CVPixelBufferRef out,
                 CMVideoDimensions out_dims) {
    libyuv::RotationMode mode = libyuv::kRotate0;
    switch (orientation) {
      case AVCaptureVideoOrientationPortrait:
        mode = libyuv::kRotate90;
        break;
      case AVCaptureVideoOrientationPortraitUpsideDown:
        mode = libyuv::kRotate270;
        break;
      case AVCaptureVideoOrientationLandscapeLeft:
        mode = libyuv::kRotate180;
        break;
      case AVCaptureVideoOrientationLandscapeRight:
        break;
    }
    const int w = out_dims.width;
    const int h = out_dims.height;
    if (mode == libyuv::kRotate0) {
      // Mirrored only: one pass, NV12 to NV12.
      return libyuv::NV12Mirror(PlaneBase(in, 0), Stride(in, 0),
                                PlaneBase(in, 1), Stride(in, 1),
                                PlaneBase(out, 0), Stride(out, 0),
                                PlaneBase(out, 1), Stride(out, 1), w, h) == 0;
    }
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const size_t bytes = static_cast<size_t>(w) * h + 2 * cw * ch;
    // Room for two I420 pictures, one for the rotation and one for the mirroring; at 720 x 1280
    // each takes 1,382,400 bytes. The resize comes before the pointers are taken, as it may move
    // the storage.
    scratch_.resize(2 * bytes);
    uint8_t* a = scratch_.data();
    uint8_t* b = a + bytes;
    auto planes = [&](uint8_t* base) {
      return std::array<uint8_t*, 3>{
          base, base + static_cast<size_t>(w) * h,
          base + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch};
    };
    auto pa = planes(a);
    // The size passed is that of the input and the strides are those of the turned output: 1280 x
    // 720 goes in, rows of 720 come out. The step also splits U from V, so the planes are
    // interleaved again at the end.
    if (libyuv::NV12ToI420Rotate(PlaneBase(in, 0), Stride(in, 0),
                                 PlaneBase(in, 1), Stride(in, 1), pa[0], w,
                                 pa[1], cw, pa[2], cw, dims.width, dims.height,
                                 mode) != 0) {
      return false;
    }
    // Mirroring follows the rotation, so left and right are those of the delivered picture. Done
    // before a quarter turn, it would flip that picture top to bottom.
    if (mirrored) {
      auto pb = planes(b);
      if (libyuv::I420Mirror(pa[0], w, pa[1], cw, pa[2], cw, pb[0], w, pb[1],
                             cw, pb[2], cw, w, h) != 0) {
        return false;
      }
      // Points at the mirrored copy, so the last step reads the right picture with or without
      // mirroring.
      pa = pb;
    }
    return libyuv::I420ToNV12(pa[0], w, pa[1], cw, pa[2], cw, PlaneBase(out, 0),
                              Stride(out, 0), PlaneBase(out, 1), Stride(out, 1),
                              w, h) == 0;
  }

  const std::shared_ptr<AVCaptureDevice> device_;
  const std::shared_ptr<AVCaptureVideoDataOutput> output_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  CaptureFrameSource* source_ = nullptr;  // guarded by mutex_
  // Both scratch buffers are used by the capture thread alone, so they need no lock, and they keep
  // their storage from one picture to the next.
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> lens_scratch_;
  std::thread thread_;
};

// Session.

std::shared_ptr<AVCaptureSession> AVCaptureSession::Create() {
  return std::shared_ptr<AVCaptureSession>(new AVCaptureSession());
}

AVCaptureSession::AVCaptureSession() {
  g_live_sessions.fetch_add(1);
}

AVCaptureSession::~AVCaptureSession() {
  std::unique_ptr<Producer> producer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    producer = std::move(producer_);
  }
  // Joins the capture thread before the count falls, so a session that no longer counts as live
  // has no capture thread left either.
  producer.reset();
  g_live_sessions.fetch_sub(1);
}

int AVCaptureSession::LiveCountForTesting() {
  return g_live_sessions.load();
}

bool AVCaptureSession::canAddInput(
    const std::shared_ptr<AVCaptureInput>& input) const {
  if (!input || refuse_inputs_.load())
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto device = VideoDeviceOf(input)) {
    if (!refused_device_.empty() && device->uniqueID() == refused_device_)
      return false;
  }
  // A session takes one camera: a second video input is refused even when it is a different
  // device. To change cameras, the old input has to be removed first.
  for (const auto& i : inputs_) {
    if (i == input || (VideoDeviceOf(i) && VideoDeviceOf(input)))
      return false;
  }
  return true;
}

void AVCaptureSession::SetRefusedDeviceForTesting(std::string unique_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_device_ = std::move(unique_id);
}

void AVCaptureSession::addInput(const std::shared_ptr<AVCaptureInput>& input) {
  // canAddInput locks mutex_ itself, and a std::mutex must not be locked twice by one thread, so
  // the check comes before the lock. A refused input is ignored without a report.
  if (!canAddInput(input))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_.push_back(input);
  UpdateProducerLocked();
}

// Outside a configuration, removing the camera in use stops and joins its capture thread before
// this returns. Inside one, the thread runs on until the commit, so an exchange of cameras
// replaces it once.
void AVCaptureSession::removeInput(
    const std::shared_ptr<AVCaptureInput>& input) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(inputs_, input);
  UpdateProducerLocked();
}

std::vector<std::shared_ptr<AVCaptureInput>> AVCaptureSession::inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

bool AVCaptureSession::canAddOutput(
    const std::shared_ptr<AVCaptureOutput>& output) const {
  if (!output || refuse_outputs_.load())
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void AVCaptureSession::addOutput(
    const std::shared_ptr<AVCaptureOutput>& output) {
  if (!canAddOutput(output))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(output);
  UpdateProducerLocked();
}

void AVCaptureSession::removeOutput(
    const std::shared_ptr<AVCaptureOutput>& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(outputs_, output);
  UpdateProducerLocked();
}

std::vector<std::shared_ptr<AVCaptureOutput>> AVCaptureSession::outputs()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

// The first video input decides, and without one every preset in the table is accepted. A camera
// whose only format is 640 x 480 takes AVCaptureSessionPreset640x480 and the input priority
// preset, but not High.
bool AVCaptureSession::canSetSessionPreset(const std::string& preset) const {
  if (preset == AVCaptureSessionPresetInputPriority)
    return true;
  const PresetSize* size = FindPreset(preset);
  if (!size)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& input : inputs_) {
    // A device that lists no formats has nothing against any preset.
    if (auto device = VideoDeviceOf(input)) {
      return device->formats().empty() ||
             FormatOfSize(*device, size->width, size->height) != nullptr;
    }
  }
  return true;
}

void AVCaptureSession::setSessionPreset(const std::string& preset) {
  if (!canSetSessionPreset(preset))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  preset_ = preset;
  // During a configuration the mark stays set and preset_ holds the latest choice, so the commit
  // applies only the last of several presets.
  preset_pending_ = true;
  if (configuring_ == 0)
    ApplyPresetLocked();
}

std::string AVCaptureSession::sessionPreset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return preset_;
}

void AVCaptureSession::ApplyPresetLocked() {
  preset_pending_ = false;
  const PresetSize* size = FindPreset(preset_);
  if (!size)
    return;
  // A running capture thread needs no restart for this: it sees the device's new active format
  // before its next picture and opens the source again.
  for (const auto& input : inputs_) {
    if (auto device = VideoDeviceOf(input)) {
      if (auto format = FormatOfSize(*device, size->width, size->height))
        device->ApplyPresetFormat(format);
    }
  }
}

void AVCaptureSession::beginConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++configuring_;
}

void AVCaptureSession::commitConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Configurations nest, and only the last commit acts. One commit too many leaves the count at
  // zero and just brings the capture up to date again.
  if (configuring_ > 0)
    --configuring_;
  if (configuring_ == 0) {
    // The preset goes first, so a thread started by the update opens its source at the preset's
    // size straight away.
    if (preset_pending_)
      ApplyPresetLocked();
    UpdateProducerLocked();
  }
}

// Called with mutex_ held. It compares what is wanted with what runs, so calling it without a
// change does nothing and a mere preset change does not restart the thread. The first video input
// and the first video data output are used.
void AVCaptureSession::UpdateProducerLocked() {
  if (configuring_ > 0)
    return;
  std::shared_ptr<AVCaptureDevice> device;
  for (const auto& input : inputs_) {
    if ((device = VideoDeviceOf(input)))
      break;
  }
  std::shared_ptr<AVCaptureVideoDataOutput> output;
  for (const auto& o : outputs_) {
    if ((output = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(o)))
      break;
  }
  const bool wanted = running_ && device && output;
  // The old thread is joined before a new one is made, so two threads of one session do not read a
  // camera or deliver to an output at the same time.
  if (producer_ && (!wanted || producer_->device() != device ||
                    producer_->output() != output)) {
    StopProducerLocked();
  }
  if (wanted && !producer_)
    producer_ = std::make_unique<Producer>(device, output);
}

void AVCaptureSession::StopProducerLocked() {
  // Joins the capture thread, which never takes mutex_.
  producer_.reset();
}

void AVCaptureSession::startRunning() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
      return;
    // The session counts as running even without a camera or an output, or with a configuration
    // open; the capture thread then starts once the missing part is added or the commit is made.
    running_ = true;
    UpdateProducerLocked();
  }
  // Posted after mutex_ is released, so an observer may call back into the session. A session that
  // is already running posts nothing.
  NSNotificationCenter::defaultCenter()->postNotificationName(
      AVCaptureSessionDidStartRunningNotification, this);
}

void AVCaptureSession::stopRunning() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
      return;
    running_ = false;
    // Stops at once, even during an open configuration, unlike the changes that go through
    // UpdateProducerLocked. Samples already on the delegate's queue can still arrive after this
    // returns.
    StopProducerLocked();
  }
  NSNotificationCenter::defaultCenter()->postNotificationName(
      AVCaptureSessionDidStopRunningNotification, this);
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void AVCaptureSession::PostRuntimeErrorForTesting(const NSError* error) {
  // A running session posts its stop notification first and the error second. A null error posts
  // the notification with empty info.
  stopRunning();
  CFDictionary info;
  if (error) {
    info[AVCaptureSessionErrorKey] = error->code;
    info[AVCaptureSessionErrorDescriptionKey] = error->localizedDescription;
  }
  NSNotificationCenter::defaultCenter()->postNotificationName(
      AVCaptureSessionRuntimeErrorNotification, this, info);
}

// Only announces the interruption: the running flag and the capture thread stay as they are. A
// negative reason leaves the key out of the info.
void AVCaptureSession::InterruptForTesting(int64_t reason) {
  CFDictionary info;
  if (reason >= 0)
    info[AVCaptureSessionInterruptionReasonKey] = reason;
  NSNotificationCenter::defaultCenter()->postNotificationName(
      AVCaptureSessionWasInterruptedNotification, this, info);
}

void AVCaptureSession::EndInterruptionForTesting() {
  NSNotificationCenter::defaultCenter()->postNotificationName(
      AVCaptureSessionInterruptionEndedNotification, this);
}

}  // namespace platform
