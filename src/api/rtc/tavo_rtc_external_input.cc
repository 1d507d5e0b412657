/*
 * Takes screen frames and audio that another process leaves in a shared app group and passes them
 * to sendVideoData and sendPCMData, which forward to one process-wide observer. startScreenCapture
 * registers for changes of two stored keys and for an audio notification, and stopScreenCapture
 * undoes that. Each handler takes a timestamp, asks IsPushing, checks what arrived, then sends or
 * drops it. Video is also converted to I420 and may be scaled to the size held in the shared
 * config. mutex_ guards the callbacks, the registrations and the audio path, which are copied out
 * before use so that outside code runs without the lock.
 */
#include "api/rtc/tavo_rtc_external_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/tavo_rtc_external_input_testing.h"
#include "core/duv_log.h"
#include "core/pusher_utils.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/notify_bus.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/pixel_buffer.h"

namespace {

constexpr char kExtInputTag[] = "TavoRTCLivePusher";

// Not owned: whoever installs an observer must keep it alive until it is replaced and calls
// already under way have ended.
std::atomic<TavoRTCExternalFrameObserver*> g_ext_input_observer{nullptr};

// Bytes per pixel of one plane of the planar formats the platform makes.
size_t ExtInputPlaneBytesPerPixel(platform::OSType format, size_t plane) {
  // For a biplanar image 1920 pixels wide, plane 1 is 960 pixels wide, so its row takes 960 * 2 =
  // 1920 bytes.
  if (plane == 1 &&
      (format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
       format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)) {
    return 2;  // interleaved Cb Cr
  }
  return 1;
}

}  // namespace

// Passing null uninstalls. The previous observer is returned so that a caller can put it back.
TavoRTCExternalFrameObserver* TavoRTCSetExternalFrameObserverForTesting(
    TavoRTCExternalFrameObserver* observer) {
  return g_ext_input_observer.exchange(observer);
}

// The object has to be owned by a shared_ptr, because startScreenCapture calls weak_from_this.
// With any other ownership that pointer would be empty and every callback would do nothing.
std::shared_ptr<TavoRTCExternalInput> TavoRTCExternalInput::init(
    std::shared_ptr<TavoLivePushConfig> config) {
  return std::shared_ptr<TavoRTCExternalInput>(
      new TavoRTCExternalInput(std::move(config)));
}

TavoRTCExternalInput::TavoRTCExternalInput(
    std::shared_ptr<TavoLivePushConfig> config)
    : config_(std::move(config)) {}

TavoRTCExternalInput::~TavoRTCExternalInput() {
  // The callbacks' weak pointers have expired by now, but the registrations outlive the object
  // unless they are removed, and the local one is keyed by this address.
  stopScreenCapture();
}

void TavoRTCExternalInput::setPushControl(std::function<bool()> is_pushing,
                                          std::function<void()> stop_push) {
  // Either function may be empty: without is_pushing the engine proxy is asked, and without
  // stop_push the finish key has no effect.
  std::lock_guard<std::mutex> hold(mutex_);
  is_pushing_ = std::move(is_pushing);
  stop_push_ = std::move(stop_push);
}

void TavoRTCExternalInput::setDeviceModelForTesting(
    std::optional<std::string> model) {
  std::lock_guard<std::mutex> hold(mutex_);
  model_override_ = std::move(model);
}

bool TavoRTCExternalInput::IsPushing() {
  std::function<bool()> ask;
  {
    // The function is copied and called after the lock is released, since mutex_ is not recursive
    // and the callback may call back into this object.
    std::lock_guard<std::mutex> hold(mutex_);
    ask = is_pushing_;
  }
  if (ask)
    return ask();
  return TavoRTCEngineProxy::sharedInstance()->isPushing();
}

void TavoRTCExternalInput::Drop(const std::string& why) {
  // A dropped frame shows only in this count and the log; the handlers return nothing to their
  // callers.
  ++dropped_;
  DUV_LOGW(kExtInputTag, "startScreenCapture  frame dropped: %s", why.c_str());
}

// Entry points.

void TavoRTCExternalInput::sendVideoData(const uint8_t* data,
                                         int width,
                                         int height,
                                         int size,
                                         uint64_t pts,
                                         int rotation) {
  // The pointer is loaded once, so the null test and the call see the same observer. For captured
  // frames the data lives in a local buffer of the caller, so an observer that needs it later must
  // copy it.
  if (auto* o = g_ext_input_observer.load())
    o->OnVideoData(data, width, height, size, pts, rotation);
}

void TavoRTCExternalInput::sendPCMData(const uint8_t* data,
                                       int size,
                                       int sampleRate,
                                       int channel,
                                       uint64_t pts) {
  // Data may be null with all sizes zero, which is what the audio handler sends when there is no
  // file.
  if (auto* o = g_ext_input_observer.load())
    o->OnPCMData(data, size, sampleRate, channel, pts);
}

void TavoRTCExternalInput::sendVideoSampleBuffer(platform::CMSampleBufferRef,
                                                 uint64_t) {}
void TavoRTCExternalInput::sendVideoSampleBuffer(platform::CMSampleBufferRef) {}
void TavoRTCExternalInput::sendAudioSampleBuffer(platform::CMSampleBufferRef,
                                                 int) {}

// Sample-buffer helpers.

int TavoRTCExternalInput::getVideoSampleBufferSize(
    platform::CMSampleBufferRef sample) {
  // Row padding is counted, so for planar images the result is an upper bound on what
  // convertVideoSampleBuffer writes: a plane 1080 wide with 1088-byte rows and 1920 rows counts
  // 2088960 bytes, of which 2073600 are copied. Zero means no sample, no image or a total above
  // INT_MAX.
  if (!sample)
    return 0;
  platform::CVPixelBufferRef pb =
      platform::CMSampleBufferGetImageBuffer(sample);
  if (!pb)
    return 0;
  platform::CVPixelBufferLockBaseAddress(pb, 0);
  size_t size = 0;
  if (platform::CVPixelBufferIsPlanar(pb)) {
    const size_t planes = platform::CVPixelBufferGetPlaneCount(pb);
    for (size_t p = 0; p < planes; ++p) {
      size += platform::CVPixelBufferGetBytesPerRowOfPlane(pb, p) *
              platform::CVPixelBufferGetHeightOfPlane(pb, p);
    }
  } else {
    size = platform::CVPixelBufferGetBytesPerRow(pb) *
           platform::CVPixelBufferGetHeight(pb);
  }
  platform::CVPixelBufferUnlockBaseAddress(pb, 0);
  return size > INT_MAX ? 0 : static_cast<int>(size);
}

int TavoRTCExternalInput::convertVideoSampleBuffer(
    platform::CMSampleBufferRef sample,
    uint8_t* dest) {
  // No capacity is passed, so dest must already be large enough; getVideoSampleBufferSize gives a
  // sufficient size.
  if (!sample || !dest)
    return -1;
  platform::CVPixelBufferRef pb =
      platform::CMSampleBufferGetImageBuffer(sample);
  if (!pb)
    return -1;
  // The base addresses may be used only between this lock and the unlock below, so a new early
  // return in between would have to unlock first.
  platform::CVPixelBufferLockBaseAddress(pb, 0);
  if (platform::CVPixelBufferIsPlanar(pb)) {
    const platform::OSType format =
        platform::CVPixelBufferGetPixelFormatType(pb);
    const size_t planes = platform::CVPixelBufferGetPlaneCount(pb);
    for (size_t p = 0; p < planes; ++p) {
      const auto* src = static_cast<const uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(pb, p));
      const size_t bpr = platform::CVPixelBufferGetBytesPerRowOfPlane(pb, p);
      const size_t rows = platform::CVPixelBufferGetHeightOfPlane(pb, p);
      // Each plane's own row: its width in pixels times its bytes per
      // pixel, never more than the padded row holds.
      const size_t row =
          std::min(bpr, platform::CVPixelBufferGetWidthOfPlane(pb, p) *
                            ExtInputPlaneBytesPerPixel(format, p));
      // Because dest moves on by the unpadded row, the planes end up back to back with no gaps.
      for (size_t r = 0; r < rows && src; ++r) {
        std::memcpy(dest, src + r * bpr, row);
        dest += row;
      }
    }
  } else {
    // Unlike the planar case, rows keep their padding here, so a reader of dest needs the source's
    // bytes per row to find each line.
    const auto* src =
        static_cast<const uint8_t*>(platform::CVPixelBufferGetBaseAddress(pb));
    if (src) {
      std::memcpy(dest, src,
                  platform::CVPixelBufferGetBytesPerRow(pb) *
                      platform::CVPixelBufferGetHeight(pb));
    }
  }
  platform::CVPixelBufferUnlockBaseAddress(pb, 0);
  return 0;
}

// Screen capture.

int TavoRTCExternalInput::startScreenCapture(
    const std::optional<std::string>& group) {
  if (!group || group->empty())
    return -1;
  // The size check runs once per capture; clearing the flag makes the next frame run it again.
  check_size_done_.store(false);
  auto app_group = ZephAppGroup::Open(*group);
  if (!app_group)
    return -1;
  // Done only once the new group is open, so a failed open leaves a running capture registered.
  // Without it, a second start would leave the old observers in place and handle each change
  // twice.
  stopScreenCapture();
  // The callbacks hold weak pointers so that a registration does not keep the input alive.
  std::weak_ptr<TavoRTCExternalInput> weak = weak_from_this();
  // The extension writes and synchronises the group's defaults; the
  // store's key observation reports each new value (quick successive
  // writes may arrive as the newest alone, as with the system's).
  std::vector<int> key_tokens;
  for (const char* key : {kTavoScreenVideoFrameKey, kTavoScreenFinishKey}) {
    const int token = app_group->defaults().AddObserver(
        key, [weak](const std::string& changed,
                    const std::optional<platform::UserDefaults::Value>& v) {
          if (auto self = weak.lock())
            self->OnKeyChange(changed, v);
        });
    // A key that cannot be observed is logged and left out; the start goes on with the rest.
    if (token > 0)
      key_tokens.push_back(token);
    else
      DUV_LOGE(kExtInputTag, "startScreenCapture cannot observe %s", key);
  }
  std::vector<int> tokens;
  // The extension's notification is reposted in this process, where the
  // input (and anyone else) observes it.
  tokens.push_back(
      app_group->bus().AddObserver(kTavoScreenAudioNotification, [] {
        platform::NSNotificationCenter::defaultCenter()->postNotificationName(
            kTavoScreenAudioLocalNotification, nullptr);
      }));
  platform::NSNotificationCenter::defaultCenter()->addObserver(
      this,
      [weak](const platform::NSNotification&) {
        if (auto self = weak.lock())
          self->handlerAudioFrameChangeNotification();
      },
      kTavoScreenAudioLocalNotification, nullptr);
  // Taken only after registering: the handlers lock mutex_ themselves, so a callback made during
  // registration would deadlock if it were already held.
  std::lock_guard<std::mutex> hold(mutex_);
  group_ = app_group;
  group_file_ = app_group->folder() + "/" + kTavoScreenAudioFileName;
  bus_tokens_ = std::move(tokens);
  key_tokens_ = std::move(key_tokens);
  // Kept apart from the tokens because the local observer is removed by address and name, not by
  // token.
  observing_local_ = true;
  return 0;
}

void TavoRTCExternalInput::stopScreenCapture() {
  std::shared_ptr<ZephAppGroup> group;
  std::vector<int> tokens;
  std::vector<int> key_tokens;
  bool local = false;
  {
    // Everything is moved out under the lock and unregistered after it, so a removal that waited
    // for a running handler could not block on mutex_. A repeated call finds a null group and a
    // false flag and does nothing, which lets the start and the destructor call it freely.
    std::lock_guard<std::mutex> hold(mutex_);
    group = std::move(group_);
    tokens = std::move(bus_tokens_);
    key_tokens = std::move(key_tokens_);
    local = observing_local_;
    observing_local_ = false;
  }
  if (group) {
    for (int token : tokens)
      group->bus().RemoveObserver(token);
    for (int token : key_tokens)
      group->defaults().RemoveObserver(token);
  }
  if (local) {
    platform::NSNotificationCenter::defaultCenter()->removeObserver(
        this, kTavoScreenAudioLocalNotification, nullptr);
  }
}

void TavoRTCExternalInput::OnKeyChange(
    const std::string& key,
    const std::optional<platform::UserDefaults::Value>& stored) {
  // A missing, non-string or undecodable value becomes an empty optional and is still passed on:
  // the finish key needs no frame, and the video key reports the drop later.
  std::optional<ZephFrame> value;
  if (stored) {
    if (const auto* text = std::get_if<std::string>(&*stored))
      value = ZephDecodeFrame(*text);
  }
  observeValueForKeyPath(key, value);
}

void TavoRTCExternalInput::handlerAudioFrameChangeNotification() {
  // Taken before any other work, so the time spent reading the file does not shift the timestamp.
  const uint64_t pts =
      static_cast<uint64_t>(TavoLiveAssistTools::getCurrentTimeUs());
  // Frames arriving while nothing is pushed are ignored before the file is touched and do not
  // count as dropped.
  if (!IsPushing())
    return;
  std::string path;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    path = group_file_;
  }
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    // Nothing to read: the entry point gets zero sizes and no data.
    sendPCMData(nullptr, 0, 0, 0, pts);
    return;
  }
  // The reader refuses a frame whose "size" differs from its data, and
  // bad channel counts or rates; what it refuses is dropped here.
  const auto frame = ZephReadAudioFrameFile(path);
  if (!frame) {
    Drop("audio frame unreadable or inconsistent");
    return;
  }
  std::string why;
  if (!TavoCheckScreenAudio(*frame, &why)) {
    Drop(why);
    return;
  }
  sendPCMData(frame->data.data(), static_cast<int>(frame->size),
              static_cast<int>(frame->sampleRate),
              static_cast<int>(frame->channels), pts);
}

void TavoRTCExternalInput::observeValueForKeyPath(
    const std::string& keyPath,
    const std::optional<ZephFrame>& newValue) {
  const uint64_t pts =
      static_cast<uint64_t>(TavoLiveAssistTools::getCurrentTimeUs());
  if (!IsPushing())
    return;
  // The change itself is the signal; the new value is not looked at. It has an effect only while
  // pushing, because of the test above.
  if (keyPath == kTavoScreenFinishKey) {
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop = stop_push_;
    }
    // Called without the lock, as stopping may lead back to stopScreenCapture, which takes mutex_.
    if (stop)
      stop();
    return;
  }
  if (keyPath == kTavoScreenVideoFrameKey)
    OnVideoFrame(newValue, pts);
}

void TavoRTCExternalInput::OnVideoFrame(const std::optional<ZephFrame>& value,
                                        uint64_t pts) {
  if (!value) {
    Drop("VideoFrame is not a frame dictionary");
    return;
  }
  std::string why;
  const auto frame = TavoCheckScreenFrame(*value, &why);
  if (!frame) {
    Drop(why);
    return;
  }
  const int orientation = config_ ? config_->orientation : 0;
  // Orientation 1 gives -90, 2 gives 90, and other values or a missing config give 0. The pixels
  // are not turned here; the angle only travels with the frame.
  const int rotation = orientation == 1 ? -90 : orientation == 2 ? 90 : 0;
  DUV_LOGD(kExtInputTag,
           "startScreenCapture  VideoFrame width %d, height %d yStride %d, "
           "uvStride %d rotation %d",
           frame->width, frame->height, frame->yStride, frame->uvStride,
           rotation);
  // Comes before the observer test, so the config is adjusted even when nobody takes frames, and
  // before the scaling test, so the first frame already uses the new size.
  if (!check_size_done_.load())
    checkScreenSize(frame->width, frame->height);
  // Converting and scaling cost tens of milliseconds a frame: only for a
  // frame that someone takes.
  if (!g_ext_input_observer.load())
    return;
  const size_t size = TavoI420Size(frame->width, frame->height);
  std::vector<uint8_t> i420(size);
  if (TavoScreenFrameToI420(*frame, i420.data()) != 0) {
    Drop("conversion failed");
    return;
  }
  if (config_ && config_->enableExternSampleBufferSize) {
    // The application may have set any size: out of range (or not a
    // number) it would not even convert to int.
    const double sw = config_->sampleBufferSize.width;
    const double sh = config_->sampleBufferSize.height;
    // Written as a negated range because comparisons with NaN are false, so NaN is dropped too.
    // The upper limit also keeps the byte count within int: 16384 * 16384 * 3 / 2 is 402653184.
    if (!(sw >= 1 && sw <= 16384 && sh >= 1 && sh <= 16384)) {
      Drop("external size " + std::to_string(sw) + "x" + std::to_string(sh));
      return;
    }
    const int tw = static_cast<int>(sw);
    const int th = static_cast<int>(sh);
    const size_t target = TavoI420Size(tw, th);
    std::vector<uint8_t> scaled(target);
    // I420 holds Y, then U, then V, with chroma sides halved and rounded up. For 1125x2436, sy is
    // 2740500, scw is 563 and sc is 563 * 1218 = 685734, so V starts at byte 3426234. The target
    // offsets follow the same rule.
    const size_t sy = static_cast<size_t>(frame->width) * frame->height;
    const int scw = (frame->width + 1) / 2;
    const size_t sc = static_cast<size_t>(scw) * ((frame->height + 1) / 2);
    const size_t dy = static_cast<size_t>(tw) * th;
    const int dcw = (tw + 1) / 2;
    const size_t dc = static_cast<size_t>(dcw) * ((th + 1) / 2);
    avbase::ScaleI420(i420.data(), frame->width, i420.data() + sy, scw,
                      i420.data() + sy + sc, scw, frame->width, frame->height,
                      scaled.data(), tw, scaled.data() + dy, dcw,
                      scaled.data() + dy + dc, dcw, tw, th);
    sendVideoData(scaled.data(), tw, th, static_cast<int>(target), pts,
                  rotation);
  } else {
    sendVideoData(i420.data(), frame->width, frame->height,
                  static_cast<int>(size), pts, rotation);
  }
}

void TavoRTCExternalInput::checkScreenSize(int width, int height) {
  // Set before the early return, so a frame or config that cannot be checked also uses up the one
  // check of this capture.
  check_size_done_.store(true);
  if (width <= 0 || height <= 0 || !config_)
    return;
  TavoScreenSides sides = TavoScreenSidesForResolution(config_->resolution());
  std::optional<std::string> model;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    model = model_override_;
  }
  const auto major = TavoDeviceModelMajor(
      model ? *model : TavoLivePusherHardwareInfo::getDeviceModel());
  // A model whose major number cannot be read keeps the short side from the table.
  if (config_->resolution() == 6 && major && *major < 11)
    sides.shortSide = 720;
  // Scales the height to the short side, then moves to the next multiple of 16 above it. With
  // 1125x2436 and a short side of 720, 2436 * 720 / 1125 is 1559, plus 16 is 1575, and clearing
  // the low four bits gives 1568. An exact multiple also moves on: 1280 becomes 1296. Multiplying
  // first, in 64 bits, keeps precision and avoids overflow.
  const int64_t computed =
      (static_cast<int64_t>(height) * sides.shortSide / width + 16) & ~15LL;
  // When the sides agree, the config keeps whatever the application set; otherwise its external
  // size is overwritten and OnVideoFrame scales to the new one.
  if (computed != sides.longSide) {
    DUV_LOGD(kExtInputTag, "startScreenCapture  enableExternSampleBufferSize");
    config_->enableExternSampleBufferSize = true;
    config_->sampleBufferSize = TavoSize{static_cast<double>(sides.shortSide),
                                         static_cast<double>(computed)};
  }
}
