// The decision half of the engine's bitrate control. Once a second the
// engine asks Check() for a signal: the monitor compares the encoder's real
// and target bitrate with what the RTMP output sends, or with the bandwidth
// estimate of the Nubo output, and answers with a new target bitrate, a
// resolution step or a network-state event. The engine applies the answer.
//
//   auto monitor = std::make_shared<engine::BitrateMonitor>();
//   monitor->SetConfig(config);
//   monitor->AttachRtmp(video_encoder, rtmp_output);   // at push start
//   int64_t signal = monitor->Check();                 // every second
//   monitor->Detach();                                 // at pause / stop
//
// Not thread-safe: every call is made on the pusher queue.
#ifndef PUSHER_BITRATE_MONITOR_H_
#define PUSHER_BITRATE_MONITOR_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "pusher/plugin_set.h"

namespace avcore {
class ExternVideoPacketInfo;
struct LivePusherConfig;
}  // namespace avcore

namespace engine {

// Check() signals other than a positive target in kbit/s.
inline constexpr int64_t kBitrateSignalNone = 0;
inline constexpr int64_t kBitrateSignalStepDown = 1;
inline constexpr int64_t kBitrateSignalStepUp = 2;
inline constexpr int64_t kBitrateSignalNetworkPoor = 0x30020301;
inline constexpr int64_t kBitrateSignalControlFail = 0x30020302;
inline constexpr int64_t kBitrateSignalNoEstimate = 0x30020304;
inline constexpr int64_t kBitrateSignalStillPoor = 0x30020305;
inline constexpr int64_t kBitrateSignalRecovered = 0xf0030904;

// One row of a quality table; bitrates in kbit/s.
struct QualityRow {
  int32_t resolution_class = -1;
  int32_t min_kbps = 0;
  int32_t max_kbps = 0;
  int32_t init_kbps = 0;
  int32_t fps = 0;
};

class BitrateMonitor {
 public:
  static constexpr int32_t kClassCount = 7;
  static constexpr int32_t kNoClass = -1;

  BitrateMonitor();
  virtual ~BitrateMonitor();
  BitrateMonitor(const BitrateMonitor&) = delete;
  BitrateMonitor& operator=(const BitrateMonitor&) = delete;

  // Copies limits, quality mode and encoding size; null does nothing.
  void SetConfig(const std::shared_ptr<const avcore::LivePusherConfig>& c);
  void SetConfig(const avcore::LivePusherConfig& config);

  // The checks read the encoder's figures and those of the output.
  void AttachRtmp(std::shared_ptr<avcore::VideoEncoderControl> encoder,
                  std::shared_ptr<avcore::OutputControl> rtmp);
  void AttachNubo(std::shared_ptr<avcore::VideoEncoderControl> encoder,
                  std::shared_ptr<avcore::OutputControl> nubo);
  void Detach();
  // Statistics of application-encoded input replace the encoder's once set.
  // Null is ignored.
  void SetExternPacketInfo(std::shared_ptr<avcore::ExternVideoPacketInfo> p);

  // A positive target in kbit/s, one of the kBitrateSignal* values, or 0.
  int64_t Check();

  // The quality table row of mode 0 or 1 for the size's class; none for
  // another mode or an unlisted size.
  static std::optional<QualityRow> QualityEntry(int32_t mode,
                                                int32_t width,
                                                int32_t height);
  // 0..6 when width or height is one of the classes' short sides, else -1.
  static int32_t ResolutionClass(int32_t width, int32_t height);
  // Portrait size of a class (192×320 ... 1088×1920); false outside 0..6.
  static bool ClassSize(int32_t resolution_class,
                        int32_t* width,
                        int32_t* height);

  int32_t CurrentClass() const { return current_class_; }
  int32_t InitialClass() const { return initial_class_; }
  bool attached() const { return encoder_ && (rtmp_ || nubo_); }

 private:
  int64_t RtmpCheck();
  int64_t NuboCheck();
  int64_t AutoResolutionCheck(int64_t kbps);
  // Hold-back of the poor-network and control-fail results.
  int64_t HoldBack(int64_t result);
  bool ReadEncoder(VideoEncodeFigures* out);
  bool SocketOverflow(const RtmpSendFigures& f);
  bool SocketDelay(const RtmpSendFigures& f);
  void ResetRtmpStatistics();

  int32_t control_ticks_ = 0;
  int32_t control_ticks_needed_ = 3;
  int32_t fps_ = 20;
  int32_t max_bitrate_ = 2000000;      // bit/s
  int32_t min_bitrate_ = 100000;       // bit/s
  int32_t initial_bitrate_ = 2000000;  // bit/s
  int32_t bandwidth_window_us_ = 3000000;
  int32_t audio_bitrate_ = 64000;
  int32_t cant_control_count_ = 0;
  // A poor-network or control-fail signal was passed on; a recovery
  // clears it.
  bool lowered_ = false;

  std::shared_ptr<avcore::OutputControl> rtmp_;
  std::shared_ptr<avcore::OutputControl> nubo_;
  std::shared_ptr<avcore::VideoEncoderControl> encoder_;
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_info_;

  int32_t congested_ticks_ = 0;
  int32_t recover_ticks_ = 0;
  int32_t overflow_count_ = 0;
  int32_t delay_count_ = 0;
  int32_t quality_mode_ = 0;
  int32_t encoding_width_ = 720;
  int32_t encoding_height_ = 1280;
  int32_t initial_class_ = kNoClass;
  int32_t current_class_ = kNoClass;
  int32_t below_min_count_ = 0;
  bool auto_resolution_ = false;
  int32_t down_count_ = 0;
  int32_t up_count_ = 0;
  int64_t last_nubo_bitrate_ = 0;
};

}  // namespace engine

#endif  // PUSHER_BITRATE_MONITOR_H_
