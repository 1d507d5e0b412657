// The screen push: a broadcast extension of the same application group
// encodes the screen and hands each frame over through the group's frame
// files and notify bus; the pusher pushes them and tells the extension how
// to encode.
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "core/duv_log.h"
#include "platform/foundation/notify_bus.h"
#include "platform/foundation/user_defaults.h"
#include "pusher/native_live_pusher.h"

#define PUSHER_LOG(level, ...) DUV_LOG(level, "TavoLivePusher", __VA_ARGS__)

namespace tavo_screen_push {

using avbase::LogLevel;

constexpr char kVideoFrameInfo[] = "VideoFrameInfo";
constexpr char kEncoderBitrateInfo[] = "EncoderBitrateInfo";
constexpr char kStopScreenEncoder[] = "StopScreenEncoder";
constexpr char kAudioFrameChange[] = "AudioFrameChange";
constexpr char kVideoFrameChange[] = "VideoFrameChange";
constexpr char kFinishBroadcast[] = "FinishBroadcast";
constexpr char kVideoPackage[] = "VideoPackage";

// The long side of the push picture for each resolution value.
int ScreenLongSide(int resolution) {
  switch (resolution) {
    case 1:
    case 2:
    case 3:
      return resolution == 1 ? 320 : 640;
    case 4:
      return 960;
    case 5:
    case 7:
      return 1280;
    case 6:
      return 1920;
    default:
      return 320;
  }
}

}  // namespace tavo_screen_push

using avbase::LogLevel;

struct TavoLivePusher::ScreenCapture {
  std::shared_ptr<ZephAppGroup> group;
  std::shared_ptr<ZephNotificationHelper> helper;
  std::string audio_path;
  std::string video_path;
  std::vector<int> tokens;      // notify-bus observers
  std::vector<int> key_tokens;  // shared-defaults key observers
};

int TavoLivePusher::ScreenShortSide(int resolution,
                                    const std::string& device_model) {
  switch (resolution) {
    case 1:
      return 240;
    case 2:
      return 368;
    case 3:
      return 480;
    case 4:
      return 544;
    case 5:
    case 7:
      return 720;
    case 6: {
      // Older devices (model major number below 11) encode 1080p too
      // slowly: they get 720.
      if (device_model.size() >= 9) {
        const std::string rest = device_model.substr(6);
        const std::string major = rest.substr(0, rest.find(','));
        char* end = nullptr;
        const long n = strtol(major.c_str(), &end, 10);
        if (end != major.c_str() && n < 11)
          return 720;
      }
      return 1088;
    }
    default:
      return 192;
  }
}

int TavoLivePusher::startScreenCapture(
    const std::optional<std::string>& groupIdentifier) {
  if (checkLiveInteractiveMode() || !Streaming() || !groupIdentifier ||
      groupIdentifier->empty()) {
    return -1;
  }
  // A second call replaces the first's observers, so that each frame is
  // handled once; the extension is not told to stop.
  std::shared_ptr<ScreenCapture> previous;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    previous = std::move(screen_);
    screen_.reset();
  }
  if (previous) {
    for (int token : previous->tokens)
      previous->group->bus().RemoveObserver(token);
    for (int token : previous->key_tokens)
      previous->group->defaults().RemoveObserver(token);
  }
  auto screen = std::make_shared<ScreenCapture>();
  screen->group = ZephAppGroup::Open(*groupIdentifier);
  if (!screen->group)
    return -1;
  screen->helper = ZephNotificationHelper::init(screen->group);
  screen->audio_path =
      screen->group->folder() + "/" + std::string(kZephAudioFrameFileName);
  screen->video_path =
      screen->group->folder() + "/" + std::string(kZephVideoFrameFileName);
  std::weak_ptr<TavoLivePusher> weak = weak_from_this();
  auto observe = [&](const char* name, void (TavoLivePusher::*handler)()) {
    const int token = screen->group->bus().AddObserver(name, [weak, handler] {
      if (auto self = weak.lock(); self && self->Live())
        ((*self).*handler)();
    });
    if (token > 0)
      screen->tokens.push_back(token);
    else
      PUSHER_LOG(LogLevel::kError, "startScreenCapture cannot observe %s",
                 name);
  };
  observe(tavo_screen_push::kAudioFrameChange,
          &TavoLivePusher::handlerAudioFrameChangeNotification);
  observe(tavo_screen_push::kVideoFrameChange,
          &TavoLivePusher::handlerVideoFrameChangeNotification);
  observe(tavo_screen_push::kFinishBroadcast, &TavoLivePusher::stopPushVoid);
  for (const char* key :
       {tavo_screen_push::kVideoPackage, tavo_screen_push::kFinishBroadcast}) {
    const int token = screen->group->defaults().AddObserver(
        key, [weak](const std::string& changed,
                    const std::optional<platform::UserDefaults::Value>& value) {
          auto self = weak.lock();
          if (!self || !self->Live())
            return;
          std::optional<std::string> text;
          if (value) {
            if (const auto* s = std::get_if<std::string>(&*value))
              text = *s;
            else
              text = std::string();  // not a frame; a change all the same
          }
          self->observeValueForKeyPath(changed, text);
        });
    if (token > 0)
      screen->key_tokens.push_back(token);
    else
      PUSHER_LOG(LogLevel::kError, "startScreenCapture cannot observe %s", key);
  }
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    screen_ = std::move(screen);
  }
  is_screen_push_ = true;
  return 0;
}

void TavoLivePusher::stopPushVoid() {
  stopPush();
}

void TavoLivePusher::stopScreenEncoder() {
  std::shared_ptr<ScreenCapture> screen;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    screen = screen_;
  }
  if (screen)
    screen->helper->sendEmptyMessageWithIdentifier(
        tavo_screen_push::kStopScreenEncoder);
}

void TavoLivePusher::EndScreenPush() {
  std::shared_ptr<ScreenCapture> screen;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    screen = std::move(screen_);
    screen_.reset();
    // Under the lock: a frame's size check on the extension's thread may
    // be writing the same fields.
    if (screen) {
      config_->enableExternSampleBufferSize = false;
      config_->sampleBufferSize = TavoSize{0, 0};
    }
  }
  is_screen_push_ = false;
  if (!screen)
    return;
  // Returns once no handler of these runs any more (but for the caller's
  // own, when a handler stops the push).
  for (int token : screen->tokens)
    screen->group->bus().RemoveObserver(token);
  for (int token : screen->key_tokens)
    screen->group->defaults().RemoveObserver(token);
  // Last: an extension told to stop finds the screen push already ended.
  screen->helper->sendEmptyMessageWithIdentifier(
      tavo_screen_push::kStopScreenEncoder);
}

void TavoLivePusher::PublishVideoFrameInfo() {
  std::shared_ptr<ScreenCapture> screen;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    screen = screen_;
    is_check_size_for_screen_ = false;
  }
  if (!screen)
    return;
  const TavoSize size = config_->getPushResolution();
  ZephMessage info;
  info["VideoFrameRate"] = int64_t{config_->fps};
  info["VideoWidth"] = static_cast<double>(size.width);
  info["VideoHeight"] = static_cast<double>(size.height);
  info["Ration"] = int64_t{config_->orientation == 1   ? 90
                           : config_->orientation == 2 ? -90
                                                       : 0};
  info["targetVideoBitrate"] = int64_t{config_->targetVideoBitrate()};
  info["initialVideoBitrate"] = int64_t{config_->initialVideoBitrate()};
  info["gopSize"] = int64_t{config_->videoEncodeGop};
  info["enableNarrowbandAndHDForScreenPusher"] =
      config_->resolution() != 6 &&
      config_->enableNarrowbandAndHDForScreenPusher;
  screen->helper->sendMessage(info, tavo_screen_push::kVideoFrameInfo);
  if (native_pusher_)
    native_pusher_->video().SetIosScreenPusherFlag();
}

void TavoLivePusher::updateScreenEncoderBitrate(int bitrate) {
  std::shared_ptr<ScreenCapture> screen;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    screen = screen_;
  }
  if (!screen || !is_screen_push_)
    return;
  ZephMessage info;
  info["bitrate"] = int64_t{bitrate};
  screen->helper->sendMessage(info, tavo_screen_push::kEncoderBitrateInfo);
}

void TavoLivePusher::handlerAudioFrameChangeNotification() {
  const uint64_t now_us =
      static_cast<uint64_t>(TavoLiveAssistTools::getCurrentTimeUs());
  std::string path;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    if (!screen_)
      return;
    path = screen_->audio_path;
  }
  // The reader refuses a declared size that differs from the data.
  auto frame = ZephReadAudioFrameFile(path);
  if (!frame || frame->data.empty() || !isPushing())
    return;
  sendPCMData(reinterpret_cast<const char*>(frame->data.data()),
              static_cast<int>(frame->data.size()),
              static_cast<int>(frame->sampleRate),
              static_cast<int>(frame->channels), now_us);
}

void TavoLivePusher::handlerVideoFrameChangeNotification() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    if (!screen_)
      return;
    path = screen_->video_path;
  }
  PushScreenVideoFrame(ZephReadVideoFrameFile(path));
}

void TavoLivePusher::observeValueForKeyPath(
    const std::string& keyPath,
    const std::optional<std::string>& newValue) {
  if (keyPath == tavo_screen_push::kFinishBroadcast) {
    stopPushVoid();
    return;
  }
  if (keyPath != tavo_screen_push::kVideoPackage)
    return;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    if (!screen_)
      return;
  }
  // The parser refuses what is not a whole frame (with a log line).
  std::optional<ZephVideoFrameFile> frame;
  if (newValue) {
    frame = ZephParseVideoFrame(
        reinterpret_cast<const uint8_t*>(newValue->data()), newValue->size());
  }
  if (frame) {
    PUSHER_LOG(LogLevel::kDebug, "timestamp AAA:%lld, size %d",
               static_cast<long long>(frame->pts),
               static_cast<int>(frame->length));
  }
  PushScreenVideoFrame(frame);
}

void TavoLivePusher::PushScreenVideoFrame(
    const std::optional<ZephVideoFrameFile>& frame) {
  if (!frame || frame->data.empty())
    return;
  bool checked = false;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    checked = is_check_size_for_screen_;
  }
  if (!checked) {
    checkScreenSize(static_cast<int>(frame->screenWidth),
                    static_cast<int>(frame->screenHeght));
  }
  if (!isPushing())
    return;
  sendEncodedVideoDate(
      reinterpret_cast<const char*>(frame->data.data()),
      static_cast<int>(frame->width), static_cast<int>(frame->height),
      static_cast<int>(frame->data.size()), static_cast<uint64_t>(frame->pts),
      static_cast<uint64_t>(frame->dts), static_cast<int>(frame->frameType));
}

void TavoLivePusher::checkScreenSize(int width, int height) {
  // No size to divide by: the check waits for a frame that has one.
  if (width <= 0 || height <= 0)
    return;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    is_check_size_for_screen_ = true;
  }
  const int resolution = config_->resolution();
  const int short_side = ScreenShortSide(
      resolution,
      resolution == 6 ? TavoLivePusherHardwareInfo::getDeviceModel() : "");
  const int long_side = tavo_screen_push::ScreenLongSide(resolution);
  const int64_t scaled = int64_t{height} * short_side / width;
  const int fitted = static_cast<int>((scaled & ~int64_t{15}) + 16);
  if (fitted == long_side)
    return;
  {
    // The end of the screen push (another thread) resets these.
    std::lock_guard<std::mutex> lock(stream_mutex_);
    config_->enableExternSampleBufferSize = true;
    config_->sampleBufferSize =
        TavoSize{static_cast<double>(short_side), static_cast<double>(fitted)};
  }
  if (!native_pusher_)
    return;
  const bool landscape = config_->orientation != 0;
  const int w = landscape ? fitted : short_side;
  const int h = landscape ? short_side : fitted;
  native_pusher_->video().ChangeResolution(w, h);
  native_pusher_->video().ChangeCustomVideoResolution(w, h);
}
