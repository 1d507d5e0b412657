// The contract between the video encoder plugin and every video encoder:
// the encoder, its factory and callback, the records that describe a format
// and one encoding run, options, and the events an encoder reports.
//
// No encoder owns a thread: calls run on the caller's thread, and output
// reaches the callback on whichever thread produces it (the caller's for
// the software encoder, the platform's output thread for the hardware one).
#ifndef ENCODERS_VIDEO_ENCODER_H_
#define ENCODERS_VIDEO_ENCODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/video_frame.h"

namespace avbase {

// Codec types, shared with the rest of the pipeline.
inline constexpr int32_t kVideoCodecH264 = 3;
inline constexpr int32_t kVideoCodecH265 = 4;

// Implementation kinds.
inline constexpr int32_t kEncoderSoftware = 0;
inline constexpr int32_t kEncoderHardware = 1;

// Pixel-format codes of GetSupportedPixelFormats.
inline constexpr int kPixelFormatI420 = 0;
inline constexpr int kPixelFormatNativeBuffer = 15;

// Frame types asked of Encode.
inline constexpr int kVideoFrameKey = 1;
inline constexpr int kVideoFrameDelta = 2;

// Return codes beyond 0 (success) and -1 (generic failure).
inline constexpr int kEncoderErrNoCallback = -7;
// The hardware failed; the caller should go on in software.
inline constexpr int kEncoderErrFallbackToSoftware = -13;

// Option ids.
inline constexpr int32_t kOptionQpRange = 0;
inline constexpr int32_t kOptionHardwareOnly = 3;
inline constexpr int32_t kOptionImplementationKind = 4;  // GetOption: value
inline constexpr int32_t kOptionImplementationName = 5;  // GetOption: text
inline constexpr int32_t kOptionWidthAlignment = 6;      // GetOption: value
inline constexpr int32_t kOptionMinimumSize = 102;       // hardware
inline constexpr int32_t kOptionRequestImplementation = 200;  // switching

// Format parameters.
inline constexpr char kParamEnableDynamic[] = "enable_dynamic";
inline constexpr char kParamStreamLabel[] = "stream_label";
inline constexpr char kParamSsrc[] = "ssrc";
inline constexpr char kParamH264InfiniteGop[] = "h264_infinite_gop";

// Codec-specific values, part of both the format and the settings.
struct VideoCodecBlock {
  int32_t codec_type = kVideoCodecH264;
  // H.264 profile index 1..5 (each encoder maps it to its own table); any
  // other value selects Main.
  int32_t profile = 0;
  int32_t reserved_a = 0;
  int32_t reserved_b = 1;
  uint8_t temporal_layers = 1;  // software encoder
  int32_t min_qp = 15;          // software encoder
  int32_t max_qp = 45;          // software encoder
  uint8_t force_standard = 1;   // software encoder
  // 2 selects HEVC Main10, anything else HEVC Main (hardware encoder).
  int32_t hevc_profile = 0;
  int32_t reserved_c = 0;
  uint8_t reserved_d = 0;
};

// What a factory is asked to create. Factories read only the codec type.
struct VideoEncoderFormat {
  VideoCodecBlock codec;
  int32_t implementation = kEncoderSoftware;
  std::map<std::string, std::string> params;
};

// The value of `key` in the format's parameters, or nothing.
std::optional<std::string> FormatParam(const VideoEncoderFormat& format,
                                       const std::string& key);

// One encoding run, from InitEncode to Release.
struct VideoEncoderSettings {
  uint16_t width = 0;
  uint16_t height = 0;
  int32_t start_bitrate_kbps = 0;
  int32_t max_bitrate_kbps = 0;         // software encoder
  int32_t start_bitrate_copy_kbps = 0;  // read by no encoder
  uint16_t frame_rate = 0;
  int32_t key_frame_interval_s = 0;
  uint8_t reserved_e = 0;
  // Hardware encoder, init mode 0 only.
  int32_t key_frame_interval_ms = 0;
  // Non-zero allows frame reordering (hardware encoder).
  uint8_t allow_b_frames = 0;
  uint8_t threads = 0;       // software encoder
  int32_t content_type = 0;  // 0 camera, 1 screen (software encoder)
  uint8_t reserved_f = 0;
  // The switching encoder leaves the hardware encoder while the
  // application is in the background.
  uint8_t background_switch_to_software = 0;
  VideoCodecBlock codec;
};

// One option; encoders needing more data take derived records.
class VideoEncoderOptionBase {
 public:
  VideoEncoderOptionBase() = default;
  explicit VideoEncoderOptionBase(int32_t option,
                                  int64_t value = 0,
                                  std::string text = std::string())
      : option(option), value(value), text(std::move(text)) {}
  virtual ~VideoEncoderOptionBase() = default;

  int32_t option = 0;
  int64_t value = 0;  // callers read the low 32 bits
  std::string text;
};

// Option 102 (hardware encoder): sizes below these go to software.
class VideoEncoderMinSizeOption : public VideoEncoderOptionBase {
 public:
  VideoEncoderMinSizeOption(int32_t min_long_side, int32_t min_short_side)
      : VideoEncoderOptionBase(kOptionMinimumSize),
        values{min_long_side, min_short_side, 0, 0} {}

  // Minimum longer side, minimum shorter side, two values no encoder reads.
  int32_t values[4];
};

// Encoder events. Each has a one-line text form for logs.
enum VideoEncoderEventType : int32_t {
  kEncoderEventCreate = 0,
  kEncoderEventAndroidSurfaceWindowUpdate = 1,
  kEncoderEventDestroy = 2,
  kEncoderEventReconfigure = 3,
  kEncoderEventError = 4,
  kEncoderEventFirstFrame = 5,
  kEncoderEventImpSwitch = 6,
};

class VideoEncoderEventBase {
 public:
  explicit VideoEncoderEventBase(int32_t type) : type(type) {}
  virtual ~VideoEncoderEventBase() = default;
  virtual std::string ToString() const;

  int32_t type;
};

class VideoEncoderEventCreate : public VideoEncoderEventBase {
 public:
  VideoEncoderEventCreate() : VideoEncoderEventBase(kEncoderEventCreate) {}
  std::string ToString() const override;

  std::string imp_name;
  std::string specific_imp_name;
  int32_t result = 0;
  int32_t cost_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Made on another platform only; kept so the type numbers stay complete.
class VideoEncoderAndroidSurfaceWindowUpdate : public VideoEncoderEventBase {
 public:
  VideoEncoderAndroidSurfaceWindowUpdate()
      : VideoEncoderEventBase(kEncoderEventAndroidSurfaceWindowUpdate) {}
};

class VideoEncoderEventDestroy : public VideoEncoderEventBase {
 public:
  VideoEncoderEventDestroy() : VideoEncoderEventBase(kEncoderEventDestroy) {}
  std::string ToString() const override;

  std::string imp_name;
  int32_t result = 0;
  int32_t cost_ms = 0;
};

class VideoEncoderEventReconfigure : public VideoEncoderEventBase {
 public:
  // Why the encoder was rebuilt (hardware encoder).
  enum Reason : int32_t {
    kSizeChanged = 1,
    kNoPixelBufferPool = 2,
    kPause = 3,
  };

  VideoEncoderEventReconfigure()
      : VideoEncoderEventBase(kEncoderEventReconfigure) {}
  std::string ToString() const override;

  std::string imp_name;
  int32_t reason = 0;
  int32_t old_width = 0;
  int32_t old_height = 0;
  int32_t new_width = 0;
  int32_t new_height = 0;
  int32_t result = 0;
  int32_t cost_ms = 0;
};

class VideoEncoderEventError : public VideoEncoderEventBase {
 public:
  VideoEncoderEventError() : VideoEncoderEventBase(kEncoderEventError) {}
  std::string ToString() const override;

  std::string imp_name;
  int32_t major_error_code = 0;
  int32_t minor_error_code = 0;
  uint64_t ssrc = 0;
  std::string label;
  int32_t direction = 0;
};

class VideoEncodingFirstFrame : public VideoEncoderEventBase {
 public:
  VideoEncodingFirstFrame() : VideoEncoderEventBase(kEncoderEventFirstFrame) {}
  std::string ToString() const override;

  std::string imp_name;
  std::string info_a;
  std::string info_b;
  uint16_t frames_submitted = 0;
  int32_t setup_cost_ms = 0;
  int32_t first_frame_latency_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class VideoEncoderEventImpSwitch : public VideoEncoderEventBase {
 public:
  // direction: towards hardware or towards software.
  enum Direction : int32_t { kToHardware = 0, kToSoftware = 1 };

  VideoEncoderEventImpSwitch()
      : VideoEncoderEventBase(kEncoderEventImpSwitch) {}
  std::string ToString() const override;

  int32_t direction = 0;
  bool cached_hardware_encoder = false;
  bool is_fallback = false;
  int32_t result = 0;
  int32_t cost_ms = 0;
};

// Where an encoder's output and events go. May be called on the encoder's
// output thread, concurrently with the caller's thread.
class VideoEncoderCallback {
 public:
  virtual ~VideoEncoderCallback() = default;
  virtual int OnEncodedImage(
      const std::shared_ptr<EncodedVideoFrame>& frame) = 0;
  virtual int OnEncoderEvent(
      const std::shared_ptr<VideoEncoderEventBase>& event) = 0;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Prepares an encoding run; 0 on success. init_mode: the plugin passes 1;
  // 0 and 2 select other preparation paths of the implementations. A
  // hardware implementation returns -13 when it cannot serve the size.
  virtual int InitEncode(const VideoEncoderSettings& settings,
                         int init_mode) = 0;
  virtual int Release() = 0;
  // The callback is not owned; it must outlive Release.
  virtual int RegisterEncodeCompleteCallback(
      VideoEncoderCallback* callback) = 0;
  // frame_type 1 asks for a key frame, 2 for a delta frame. 0: accepted;
  // -13: the hardware failed, go on in software.
  virtual int Encode(const std::shared_ptr<VideoFrame>& frame,
                     int frame_type) = 0;
  virtual int Flush() = 0;
  virtual std::vector<int> GetSupportedPixelFormats() = 0;
  virtual int SetRates(int bitrate_bps, int frame_rate) = 0;
  // Ids an implementation does not handle are ignored (0).
  virtual int SetOption(
      const std::shared_ptr<VideoEncoderOptionBase>& option) = 0;
  // Fills value or text; 0 when answered.
  virtual int GetOption(
      const std::shared_ptr<VideoEncoderOptionBase>& option) = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;

  // Null when the factory does not serve the format's codec type.
  virtual std::unique_ptr<VideoEncoder> CreateVideoEncoder(
      const VideoEncoderFormat& format) = 0;
  // Each entry carries only a codec type.
  virtual const std::vector<VideoEncoderFormat>& GetSupportedFormats() = 0;
  virtual void DestroyVideoEncoder(std::unique_ptr<VideoEncoder> encoder) {}
};

}  // namespace avbase

#endif  // ENCODERS_VIDEO_ENCODER_H_
