// The interactive pusher's input for frames that do not come from the
// camera: raw frames and sample buffers handed in by the application, and
// the screen-capture input fed by a broadcast extension through an
// application group.
//
// In the interactive mode the engine takes no external frames, so the entry
// points (sendVideoData, sendPCMData, the sample-buffer sends) do nothing;
// everything the screen input gathers, checks and converts ends in them. A
// test-only observer (tavo_rtc_external_input_testing.h) sees what reaches
// them.
//
// The screen input reads the group as the extension writes it:
//   - shared defaults key "VideoFrame": a frame dictionary ("width",
//     "height", "yStride", "uvStride", "data" in NV12), seen through the
//     shared defaults' key observation when the extension synchronises;
//   - key "FinishBroadcast": the broadcast ended (any change of it);
//   - the group file "audioFrame.pcm" (a property list), announced by the
//     notification "AudioFrameChange", reposted in-process as
//     "Cocoa_Audio_Frame_Change".
// Frames are read only while the owner reports a push. A frame whose
// dictionary does not hold together is dropped with a log line and counted,
// never converted.
//
//   auto input = TavoRTCExternalInput::init(config);
//   input->setPushControl([&] { return proxy->isPushing(); },
//                         [&] { pusher->stopPush(); });
//   input->startScreenCapture("group.example");
#ifndef API_RTC_TAVO_RTC_EXTERNAL_INPUT_H_
#define API_RTC_TAVO_RTC_EXTERNAL_INPUT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/pusher/screenshare/zeph_user_defaults_client.h"
#include "api/rtc/tavo_screen_frame.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/sample_buffer.h"

class TavoLivePushConfig;
class ZephAppGroup;

inline constexpr char kTavoScreenVideoFrameKey[] = "VideoFrame";
inline constexpr char kTavoScreenFinishKey[] = "FinishBroadcast";
inline constexpr char kTavoScreenAudioNotification[] = "AudioFrameChange";
inline constexpr char kTavoScreenAudioLocalNotification[] =
    "Cocoa_Audio_Frame_Change";
inline constexpr char kTavoScreenAudioFileName[] = "audioFrame.pcm";

class TavoRTCExternalInput
    : public std::enable_shared_from_this<TavoRTCExternalInput> {
 public:
  static std::shared_ptr<TavoRTCExternalInput> init(
      std::shared_ptr<TavoLivePushConfig> config);
  ~TavoRTCExternalInput();
  TavoRTCExternalInput(const TavoRTCExternalInput&) = delete;
  TavoRTCExternalInput& operator=(const TavoRTCExternalInput&) = delete;

  // How the input asks whether a push runs and how it ends one; set by the
  // owner. Without them the engine proxy answers and nothing is stopped.
  void setPushControl(std::function<bool()> is_pushing,
                      std::function<void()> stop_push);

  // Entry points: nothing happens in the interactive mode.
  void sendVideoData(const uint8_t* data,
                     int width,
                     int height,
                     int size,
                     uint64_t pts,
                     int rotation);
  void sendPCMData(const uint8_t* data,
                   int size,
                   int sampleRate,
                   int channel,
                   uint64_t pts);
  void sendVideoSampleBuffer(platform::CMSampleBufferRef sample, uint64_t pts);
  void sendVideoSampleBuffer(platform::CMSampleBufferRef sample);
  void sendAudioSampleBuffer(platform::CMSampleBufferRef sample, int type);

  // Bytes of the sample's pixel buffer (every plane's bytes per row × its
  // height); 0 for a null sample or one without pixels.
  static int getVideoSampleBufferSize(platform::CMSampleBufferRef sample);
  // Copies the pixels tightly packed into `dest`, plane after plane, each
  // row as wide as its own plane; never more than getVideoSampleBufferSize.
  // -1 when either is null.
  static int convertVideoSampleBuffer(platform::CMSampleBufferRef sample,
                                      uint8_t* dest);

  // 0, or -1 for an empty identifier (nothing registered).
  int startScreenCapture(const std::optional<std::string>& group);
  // Ends the screen input: no callback runs after this returns.
  void stopScreenCapture();

  void handlerAudioFrameChangeNotification();
  // A change of `keyPath` in the shared defaults; `newValue` is the decoded
  // value (nullopt when the key holds nothing readable).
  void observeValueForKeyPath(const std::string& keyPath,
                              const std::optional<ZephFrame>& newValue);
  void checkScreenSize(int width, int height);

  bool isCheckSizeForScreen() const { return check_size_done_.load(); }
  // Frames refused by the checks since creation.
  int droppedFrames() const { return dropped_.load(); }
  // Tests: the device model the size check reads (nullopt: the host's).
  void setDeviceModelForTesting(std::optional<std::string> model);

 private:
  explicit TavoRTCExternalInput(std::shared_ptr<TavoLivePushConfig> config);
  bool IsPushing();
  void Drop(const std::string& why);
  void OnVideoFrame(const std::optional<ZephFrame>& value, uint64_t pts);
  void OnKeyChange(const std::string& key,
                   const std::optional<platform::UserDefaults::Value>& stored);

  std::shared_ptr<TavoLivePushConfig> config_;
  std::mutex mutex_;
  std::function<bool()> is_pushing_;           // mutex_
  std::function<void()> stop_push_;            // mutex_
  std::shared_ptr<ZephAppGroup> group_;        // mutex_
  std::string group_file_;                     // mutex_
  std::vector<int> bus_tokens_;                // mutex_
  std::vector<int> key_tokens_;                // mutex_, defaults observers
  std::optional<std::string> model_override_;  // mutex_
  bool observing_local_ = false;               // mutex_
  std::atomic<bool> check_size_done_{false};
  std::atomic<int> dropped_{0};
};

#endif  // API_RTC_TAVO_RTC_EXTERNAL_INPUT_H_
