// The push configuration as the engine takes it, and the payload of an
// event delivered to the application.
#ifndef PUSHER_LIVE_PUSHER_CONFIG_H_
#define PUSHER_LIVE_PUSHER_CONFIG_H_

#include <cstdint>
#include <string>

namespace avcore {

struct LivePusherConfig {
  int32_t width = 720;
  int32_t height = 1280;
  int32_t fps = 25;
  int32_t maxBitrate = 1500;     // kbit/s
  int32_t minBitrate = 300;      // kbit/s
  int32_t initialBitrate = 800;  // kbit/s
  int32_t videoGOPSize = 2;
  int32_t bFrames = 0;
  int32_t audioSample = 32000;
  int32_t audioChannel = 1;
  int32_t audioEncoderProfile = 2;  // 23 forces 44100 Hz at init
  int32_t audioBitrate = 64000;     // bit/s
  int32_t audioScene = 1;
  int32_t connectRetryCount = 15;
  int32_t connectRetryInterval = 1000;  // ms
  int32_t sendDataTimeout = 3000;       // ms
  int32_t orientation = 0;
  int32_t reserved = 0;
  int32_t cameraPosition = 0;
  int32_t encoderMode = 0;
  int32_t videoHardEncoderCodec = 0;  // 1 H.265
  int32_t modeValue = 0;
  bool pushMirror = true;
  bool previewMirror = true;
  bool audioOnly = false;
  bool videoOnly = false;
  bool autoFocus = true;
  bool flash = false;
  int32_t videoFormat = 0;
  int32_t audioFormat = 0;
  float exposure = 0;
  bool useZephPlayerForBGM = false;
  bool useSharpForScreenPush = true;
  bool enableCrashHandler = true;
  bool audioFromExternal = true;
  int32_t audioSessionOperationRestriction = 0;
  bool isIosScreenPusher = false;
  int64_t ptsMaxDiff = 300;
  int32_t outputTuning[4] = {10, 200, 40, 30};
  int32_t bandwidthWindowUs = 3000000;
  int32_t monitorTuning[2] = {60000000, 50};
  int32_t outputFlag = 1;
  int32_t bitrateControlTicks = 3;
  int32_t minFps = 15;
  bool enableBitrateControl = true;
  bool enableAutoResolution = false;
  bool headSetOn = false;
  bool mute = false;
  int32_t bgmVolume = -1;
  int32_t qualityMode = 0;
  int32_t videoEncodingWidth = 720;
  int32_t videoEncodingHeight = 1280;
  int32_t displayMode = 1;
  bool requireGLSharedContext = false;
};

// The configuration as one log line. The key spellings are the system's own
// and log readers match on them, misspellings included.
std::string DumpLivePusherConfig(const LivePusherConfig& config);

struct LivePusherCallbackData {
  int32_t values[5] = {0, 0, 0, 0, 0};
  int64_t value5 = 0;
  std::string text0;
  std::string text1;
};

using LivePusherEventCallback = void (*)(int event_id,
                                         LivePusherCallbackData& data,
                                         void* user_data);

}  // namespace avcore

#endif  // PUSHER_LIVE_PUSHER_CONFIG_H_
