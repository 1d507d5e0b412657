// The application's description of one push: mode, output size and
// orientation, frame rates, bitrates (kbit/s), audio format, reconnection
// policy (ms), camera, encoders, still images and watermarks. Filled on one
// thread and handed to TavoLivePusher::create, which keeps the same object
// and reads some of it again later (resolution, watermarks, images).
//
//   auto config = TavoLivePushConfig::initWithResolution(
//       TavoLivePushResolution720P);
//   config->fps = 30;
//   config->setTargetVideoBitrate(1500);
//   auto pusher = TavoLivePusher::create(config);
#ifndef API_PUSHER_TAVO_LIVE_PUSH_CONFIG_H_
#define API_PUSHER_TAVO_LIVE_PUSH_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

enum TavoLivePushMode : int {
  TavoLivePushBasicMode = 0,
  TavoLivePushInteractiveMode = 1,
};

enum TavoLivePushResolution : int {
  TavoLivePushResolution180P = 0,   // 192 x 320
  TavoLivePushResolution240P = 1,   // 240 x 320
  TavoLivePushResolution360P = 2,   // 368 x 640
  TavoLivePushResolution480P = 3,   // 480 x 640
  TavoLivePushResolution540P = 4,   // 544 x 960
  TavoLivePushResolution720P = 5,   // 720 x 1280
  TavoLivePushResolution1080P = 6,  // 1088 x 1920
  // 720 x 1280; with externMainStream the external stream gets no preview.
  TavoLivePushResolution720PNoPreview = 7,
};

inline constexpr int TavoLivePushQualityModeCustom = 2;

// One watermark: an image file placed at (x, y) with a width, all fractions
// of the output picture.
struct TavoLiveWatermark {
  std::string watermarkPath;
  double watermarkCoordX = 0;
  double watermarkCoordY = 0;
  double watermarkWidth = 0;
};

class TAVO_EXPORT TavoLivePushConfig {
 public:
  // Longest watermark list.
  static constexpr size_t kMaxWatermarks = 3;
  // Highest frame rate and longest key-frame interval (seconds) a push
  // takes.
  static constexpr int kMaxFps = 60;
  static constexpr int kMaxGopSeconds = 60;

  // A configuration with every default.
  static std::shared_ptr<TavoLivePushConfig> init();
  static std::shared_ptr<TavoLivePushConfig> initWithResolution(int resolution);

  // The member initialisers below are the defaults.
  TavoLivePushConfig() = default;

  // Writes every default below (images and business info stay), an empty
  // watermark list, and lets setResolution() write the bitrates again.
  void setDefaultValue();

  // Stores the value and writes the table's bitrates into each of the three
  // bitrate properties not set explicitly; the column depends on
  // livePushMode at the time of the call.
  void setResolution(int resolution);
  int resolution() const { return resolution_; }

  // Explicit bitrates (kbit/s); a later setResolution() leaves them alone.
  void setTargetVideoBitrate(int kbps);
  void setMinVideoBitrate(int kbps);
  void setInitialVideoBitrate(int kbps);
  int targetVideoBitrate() const { return targetVideoBitrate_; }
  int minVideoBitrate() const { return minVideoBitrate_; }
  int initialVideoBitrate() const { return initialVideoBitrate_; }

  // Output size in pixels: the table's portrait size, or sampleBufferSize
  // for an external stream that asks for it; swapped when landscape.
  TavoSize getPushResolution() const;

  // Appends an entry when the path is set and the list is not full;
  // otherwise nothing happens.
  void addWatermarkWithPath(const std::optional<std::string>& path,
                            double x,
                            double y,
                            double width);
  // Replaces every entry with this path (same position).
  void updateWatermarkWithPath(const std::string& path,
                               double x,
                               double y,
                               double width);
  void removeWatermarkWithPath(const std::string& path);
  std::vector<TavoLiveWatermark> getAllWatermarks() const {
    return watermarkArray;
  }

  // Plain properties, with their defaults.
  int livePushMode = TavoLivePushBasicMode;
  // 0 and 1: the engine's presets for the table sizes; others keep ours.
  int qualityMode = 0;
  bool enableAutoBitrate = true;
  bool enableAutoResolution = false;
  bool enableNarrowbandAndHDForScreenPusher = true;
  int fps = 20;
  int minFps = 8;
  int audioBitrate = 64;  // kbit/s
  int audioSampleRate = 48000;
  int audioChannel = 1;
  int audioScene = 1;
  int videoEncodeGop = 2;
  int connectRetryCount = 5;
  float connectRetryInterval = 1000.0f;  // ms
  int sendDataTimeout = 3000;            // ms
  int orientation = 0;                   // 0 portrait, else landscape
  int cameraType = 1;                    // 1 front, 0 back
  bool pushMirror = false;
  bool previewMirror = false;
  bool audioOnly = false;
  bool videoOnly = false;
  bool autoFocus = true;
  bool useVantelPlayerForBGM = false;
  std::shared_ptr<TavoImage> pauseImg;
  std::shared_ptr<TavoImage> networkPoorImg;
  bool flash = false;
  int videoEncoderMode = 0;       // 0 hardware, else software
  int videoHardEncoderCodec = 0;  // 0 H.264, 1 H.265
  bool openBFrame = false;
  int audioEncoderProfile = 2;  // AAC object type, 2 AAC-LC
  int audioSessionOperationRestriction = 0;
  // Shown by the debug overlay only; the engine always gets mode 1.
  int audioEncoderMode = 1;
  bool externMainStream = false;
  int externVideoFormat = 6;
  int externAudioFormat = 1;
  bool audioFromExternal = true;
  TavoSize sampleBufferSize;
  bool enableExternSampleBufferSize = false;
  int previewDisplayMode = 1;
  bool requireGLSharedContext = false;
  std::map<std::string, std::string> businessInfo;
  int monitorLevel = 0;
  std::vector<TavoLiveWatermark> watermarkArray;
  bool needSetTargetBiterateDefaultValue = true;
  bool needSetMinBiterateDefaultValue = true;
  bool needSetInitBiterateDefaultValue = true;

 private:
  int resolution_ = TavoLivePushResolution540P;
  int targetVideoBitrate_ = 800;
  int minVideoBitrate_ = 200;
  int initialVideoBitrate_ = 800;
};

// The first rule the configuration breaks, as the line the pusher logs when
// it refuses it; nullopt when every value is acceptable. Besides the
// bitrates, retries and watermarks: audioSampleRate one of the AAC rates
// 8000..96000, audioChannel 1 or 2, audioEncoderProfile 2 (AAC-LC, the only one
// coded), videoHardEncoderCodec 0 or 1, fps 1..kMaxFps, videoEncodeGop
// 1..kMaxGopSeconds, and a sampleBufferSize in use 16..4096 a side.
std::optional<std::string> TavoLivePushConfigViolation(
    const TavoLivePushConfig& config);

#endif  // API_PUSHER_TAVO_LIVE_PUSH_CONFIG_H_
