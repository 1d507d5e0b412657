// The value objects the RTC engine interface exchanges: credentials, view
// bindings, encoder settings, mixed-stream layouts, statistics and media
// samples. Plain structs: each field starts at the value a new object holds.
#ifndef API_RTC_ZEPH_RTC_ENGINE_TYPES_H_
#define API_RTC_ZEPH_RTC_ENGINE_TYPES_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

class TavoView;
// The platform's pixel buffer behind a frame, opaque here (declared with
// the pusher's data types too).
struct TavoPixelBuffer;

// Join credentials.
struct ZephRtcAuthInfo {
  std::optional<std::string> channelId;
  std::optional<std::string> userId;
  std::optional<std::string> appId;
  std::optional<std::string> nonce;
  std::optional<std::string> token;
  std::optional<std::string> session;  // not set by the bridge
  std::optional<std::string> role;     // not set by the bridge
  std::vector<std::string> gslb;       // gateway addresses
  std::vector<std::string> agent;      // not set by the bridge
  int64_t timestamp = 0;
};

// Binds a view to a user's track.
struct ZephVideoCanvas {
  std::shared_ptr<TavoView> view;
  uint64_t renderMode = 0;
  int64_t mirrorMode = 0;
  int backgroundColor = 0;
  int64_t rotationMode = 0;
};

struct ZephRtcCameraCapturerConfiguration {
  int64_t preference = 0;
  int64_t cameraDirection = 0;
};

struct ZephRtcVideoEncoderConfiguration {
  TavoSize dimensions{640.0, 480.0};
  int64_t frameRate = 15;
  int64_t bitrate = 0;
  int64_t min_bitrate = 0;
  int64_t keyFrameInterval = 0;
  bool forceStrictKeyFrameInterval = false;
  int64_t mirrorMode = 0;
  int64_t orientationMode = 0;
  int64_t rotationMode = 0;
};

struct ZephRtcLiveTranscodingImage {
  std::string url;
  float alpha = 0;
  uint64_t display = 0;
  int x = 0, y = 0, width = 0, height = 0, zOrder = 0;
};

struct ZephRtcLiveTranscodingText {
  std::string text;
  int x = 0, y = 0, zOrder = 0;
  uint64_t fontType = 0;
  int fontSize = 0, fontColor = 0;
};

struct ZephRtcLiveTranscodingClockWidget {
  int x = 0, y = 0;
  uint64_t fontType = 0;
  int fontSize = 0, fontColor = 0, zOrder = 0;
};

struct ZephRtcLiveTranscodingSingleParam {
  std::optional<std::string> userId;
  uint64_t streamType = 0;
  uint64_t sourceType = 0;
};

struct ZephRtcLiveTranscodingEncodeParam {
  int videoWidth = 0;
  int videoHeight = 0;
  int videoFramerate = 0;
  int videoBitrate = 0;
  int videoGop = 0;
  uint64_t audioSamplerate = 0;
  int audioBitrate = 0;
  int audioChannels = 0;
};

struct ZephRtcLiveTranscodingPane {
  int x = 0, y = 0, width = 0, height = 0, zOrder = 0;
  std::string userId;
  uint64_t sourceType = 0;
  uint64_t segmentType = 0;
  std::vector<ZephRtcLiveTranscodingImage> images;
  std::vector<ZephRtcLiveTranscodingText> texts;
};

struct ZephRtcLiveTranscodingMixParam {
  uint64_t taskProfile = 0;
  std::optional<ZephRtcLiveTranscodingEncodeParam> encodeParam;
  std::vector<ZephRtcLiveTranscodingPane> users;
  int backgroundColor = 0;
  std::vector<ZephRtcLiveTranscodingImage> backgrounds;
  std::vector<ZephRtcLiveTranscodingImage> watermarks;
  std::vector<ZephRtcLiveTranscodingClockWidget> clockWidgets;
  uint64_t cropMode = 0;
  uint64_t mediaProcessMode = 0;
};

// Either the own stream alone (mixMode 0, singleParam) or a layout (mixMode
// 1, mixParam).
struct ZephRtcLiveTranscodingParam {
  uint64_t mixMode = 0;
  std::optional<ZephRtcLiveTranscodingSingleParam> singleParam;
  std::optional<ZephRtcLiveTranscodingMixParam> mixParam;
};

struct ZephRtcLocalVideoStats {
  uint64_t track = 0;
  uint32_t target_encode_bitrate = 0;
  uint32_t actual_encode_bitrate = 0;
  uint32_t sent_bitrate = 0;
  uint32_t capture_fps = 0;
  uint32_t sent_fps = 0;
  uint32_t encode_fps = 0;
  uint32_t avg_qp = 0;
};

struct ZephRtcLocalAudioStats {
  uint64_t track = 0;
  uint32_t num_channel = 0;
  uint32_t sent_samplerate = 0;
  uint32_t sent_bitrate = 0;
};

struct ZephRtcRemoteVideoStats {
  std::string userId;
  uint64_t track = 0;
  uint32_t width = 0, height = 0, decode_fps = 0, render_fps = 0,
           frozen_times = 0;
};

struct ZephRtcRemoteAudioStats {
  std::string userId;
  uint64_t track = 0;
  uint32_t quality = 0, audio_loss_rate = 0, rcvd_bitrate = 0,
           total_frozen_times = 0, network_transport_delay = 0,
           jitter_buffer_delay = 0;
};

// The engine's statistics record: eight 64-bit integers, two floats, seven
// 64-bit integers. The pusher reads head[3] as bytes sent, head[7] as the
// sending time, tail[5] (the fourteenth) as the video loss rate and tail[6]
// (the seventeenth) as the round-trip time.
struct ZephRtcStats {
  int64_t head[8] = {};
  float ratios[2] = {};
  int64_t tail[7] = {};
};

// One block of captured audio; `dataPtr` holds the samples' address.
struct ZephRtcAudioFrame {
  int64_t dataPtr = 0;
  int numOfSamples = 0;
  int bytesPerSample = 0;
  int numOfChannels = 0;
  int samplesPerSec = 0;
};

// One video frame; the pixel buffer is not retained.
struct ZephRtcVideoDataSample {
  int64_t format = 0;
  int64_t type = 0;
  TavoPixelBuffer* pixelBuffer = nullptr;
  int64_t dataPtr = 0, dataYPtr = 0, dataUPtr = 0, dataVPtr = 0;
  int64_t dataLength = 0;
  int strideY = 0, strideU = 0, strideV = 0, stride = 0;
  int height = 0, width = 0, rotation = 0;
  int64_t timeStamp = 0;
  int encodeCostMs = 0;
};

struct ZephRtcAudioAccompanyConfig {
  bool onlyLocalPlay = false;
  bool replaceMic = false;
  int loopCycles = -1;  // without end
  int64_t startPosMs = 0;
  int publishVolume = 50;
  int playoutVolume = 50;
};

struct ZephRtcWatermarkConfig {
  bool visibleInPreview = true;
  TavoRect positionInPortraitMode;
  TavoRect positionInLandscapeMode;
  float alpha = 1.0f;
  bool normalized = false;
};

struct ZephRtcAudioFrameObserverConfig {
  int64_t sampleRate = 6;
  int64_t channels = 1;
  int64_t mode = 0;
  int64_t userDefinedInfo = 2;
};

struct ZephRtcAudioFileInfo {
  std::string filePath;
  int64_t durationMs = 0;
};

struct ZephRtcAudioEffectConfig {
  bool needPublish = false;
  int loopCycles = -1;
  int64_t startPosMs = 0;
  int publishVolume = 50;
  int playoutVolume = 50;
};

struct ZephRtcBeautyConfig {
  float whiteningLevel = 0.4f;
  float smoothnessLevel = 0.5f;
};

struct ZephRtcExternalAudioStreamConfig {
  int channels = 1;
  int sampleRate = 48000;
  int playoutVolume = 50;
  int publishVolume = 50;
};

struct ZephRtcUserVolumeInfo {
  std::string uid;
  bool speech_state = false;
  int volume = 0;
};

struct ZephRtcMessage {
  std::string tID, contentType, content;
};

struct ZephRtcMessageResponse {
  int result = 0;
  std::string contentType, content;
};

struct ZephRtcVideoExternalEncoderParameter {
  int64_t width = 0, height = 0, frame_rate = 0, bitrate_bps = 0;
};

struct ZephRtcScreenShareEncoderConfiguration {
  TavoSize dimensions{0.0, 0.0};
  int64_t frameRate = 5;
  int64_t bitrate = 0;
  int64_t keyFrameInterval = 0;
  bool forceStrictKeyFrameInterval = false;
  int64_t rotationMode = 0;
};

// Destination channels of a relay, each with its credentials. Safe to use
// from several threads; destChannelInfos() is a snapshot.
class TAVO_EXPORT ZephRtcChannelRelayConfiguration {
 public:
  void addDestChannelInfoWithChannelId(const std::string& channelId,
                                       const ZephRtcAuthInfo& authInfo);
  void removeDestChannelInfo(const std::string& channelId);
  void removeAllDestChannelInfo();
  std::map<std::string, ZephRtcAuthInfo> destChannelInfos() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ZephRtcAuthInfo> infos_;
};

#endif  // API_RTC_ZEPH_RTC_ENGINE_TYPES_H_
