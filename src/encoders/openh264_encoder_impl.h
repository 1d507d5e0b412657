// The software H.264 encoder: a VideoEncoder over the system's own encoder
// core (codec/h264/encoder). It turns the settings into the core's
// parameter record, follows the input size, grants key-frame requests,
// adapts the preset to the measured encode time and packs the core's NAL
// units into encoded frames. No thread of its own: every call runs on the
// caller's thread, one at a time.
//
//   InternalEncoderFactory factory;
//   auto enc = factory.CreateVideoEncoder(factory.GetSupportedFormats()[0]);
//   enc->RegisterEncodeCompleteCallback(&sink);
//   enc->InitEncode(settings, /*init_mode=*/1);
//   enc->Encode(i420_frame, kVideoFrameKey);
#ifndef ENCODERS_OPENH264_ENCODER_IMPL_H_
#define ENCODERS_OPENH264_ENCODER_IMPL_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_api.h"
#include "encoders/video_encoder.h"

namespace avbase {

// Option ids of the software encoder.
inline constexpr int32_t kOptionStopNonStandardScreen = 1;
inline constexpr int32_t kOptionStopNonStandardRate = 2;
inline constexpr int32_t kOptionSoftwareTuning = 100;

// The tuning record option 100 carries, read from its 57 bytes by offset
// (integers little-endian, flags non-zero = on).
struct OpenH264EncoderConfig {
  static constexpr size_t kBytes = 57;

  bool screen_multi_slice = true;
  bool screen_min_qp_15 = false;
  bool camera_allow_rcc = false;
  bool screen_allow_scc = false;
  bool scene_change_t0 = false;
  bool constant_sps_pps_ids = false;
  int32_t adaptive_preset_row = 0;
  int32_t long_term_reference = 0;
  int32_t camera_min_qp_selector = 0;
  bool camera_min_qp_8 = false;
  bool camera_high_max_qp = false;
  bool screen_max_qp_45 = false;
  int32_t camera_max_qp_index = 0;
  bool fast_rc_converge = false;
  bool camera_preset_plus_one = false;
  bool size_dependent_entropy = false;
  bool force_three_temporal_layers = false;
  bool screen_fps_temporal_layers = false;
  bool key_frame_qp_limit = false;
  int32_t key_frame_qp_limit_interval_ms = 1000;
  bool core_tool_switch = false;
  bool calc_psnr = false;
  bool disable_temporal_layers = false;

  static OpenH264EncoderConfig FromBytes(
      const std::array<uint8_t, kBytes>& bytes);
};

// Option 100: the record's bytes after the option's own fields.
class SoftwareTuningOption : public VideoEncoderOptionBase {
 public:
  SoftwareTuningOption() : VideoEncoderOptionBase(kOptionSoftwareTuning) {}
  // Exactly OpenH264EncoderConfig::kBytes, or the option is refused.
  std::vector<uint8_t> record;
};

// The receiver's word about a delta frame's reference: half the POC
// distance to it below 10, else 0 for a long-term recovery frame
// (*recovery set). The distance wraps at 65536.
int RefPictureIdDelta(int32_t cur_poc, int32_t ref_poc, bool* recovery);
// The H.264 profile_idc for the codec block's profile index.
int ProfileIdcFromIndex(int32_t index);
// The camera preset for a picture area: row 1 or 2 of the size table; with
// no row, 2 up to 480x270, else -1 (0 with `plus_one`).
int CameraPresetForArea(int32_t row, int64_t area, bool plus_one);

class OpenH264EncoderImpl : public VideoEncoder {
 public:
  explicit OpenH264EncoderImpl(const VideoEncoderFormat& format);
  ~OpenH264EncoderImpl() override;

  int InitEncode(const VideoEncoderSettings& settings, int init_mode) override;
  int Release() override;
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int Encode(const std::shared_ptr<VideoFrame>& frame, int frame_type) override;
  int Flush() override { return 0; }
  std::vector<int> GetSupportedPixelFormats() override {
    return {kPixelFormatI420};
  }
  int SetRates(int bitrate_bps, int frame_rate) override;
  int SetOption(const std::shared_ptr<VideoEncoderOptionBase>& option) override;
  int GetOption(const std::shared_ptr<VideoEncoderOptionBase>& option) override;

  // Receiver feedback (at most 10 words a frame; more are cut with a log)
  // and the standard-stream request, handled before the next frame.
  void HandleFeedback(const std::vector<uint64_t>& words);
  void HandleStandardStreamRequest(int request);

  // Tuning (run-time, on the core).
  int setPreset(int preset);
  int SetMinMaxQP(int min_qp, int max_qp);
  int SetQPLimit(int max_qp, int min_qp);
  int SetQPNormal();
  int SetFastQP(bool on);
  // One QP range for all temporal layers; the core has one range only, so
  // the wrapper keeps the setting for later frames.
  int SetSameMinMaxQpSvc(bool on);
  int SetSpeedup(int index);
  int SetStandardStream(int kind);
  int SetResolution();

  // For tests: what the wrapper holds, and a call around each core
  // EncodeFrame (a simulated clock advances there).
  const WelsEnc::SEncParamExt& params() const { return params_; }
  // The record InitEncode built, before the core read it back.
  const WelsEnc::SEncParamExt& built_params() const { return built_params_; }
  int preset() const { return preset_; }
  int width() const { return width_; }
  int height() const { return height_; }
  uint16_t picture_id() const { return picture_id_; }
  void set_picture_id_for_testing(uint16_t id) { picture_id_ = id; }
  WelsEnc::ISVCEncoder* core_for_testing() const { return core_; }
  void set_encode_hook_for_testing(std::function<void()> hook) {
    encode_hook_ = std::move(hook);
  }
  bool same_min_max_qp_svc() const { return same_min_max_qp_svc_; }

 private:
  void ReportError(int major, int minor);
  void BuildParams(const VideoEncoderSettings& s, WelsEnc::SEncParamExt* p);
  int ApplyParams();  // the copy to the core, then read back
  void ReadParamsBack();
  void AdaptPreset();
  void PassRecoveryRequest(uint64_t word);
  std::string Bind() const;

  WelsEnc::ISVCEncoder* core_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  float frame_rate_ = 0;
  int32_t target_bps_ = 0;
  int32_t max_bps_ = 0;
  int32_t intra_period_ = 0;
  int32_t profile_idc_ = 77;
  bool force_standard_ = false;
  VideoEncoderCallback* callback_ = nullptr;
  uint16_t picture_id_ = 0;
  uint8_t temporal_layers_ = 1;
  int64_t last_key_frame_ms_ = -1;
  int64_t last_recovery_ms_ = 0;
  bool recovery_passed_ = false;
  bool first_key_seen_ = false;
  bool first_key_log_pending_ = true;
  int32_t encode_time_ms_ = 0;
  int32_t rate_fps_ = 0;
  int32_t slow_frames_ = 0;
  int32_t fast_frames_ = 0;
  int32_t very_fast_frames_ = 0;
  int32_t max_qp_ = 0;
  int32_t min_qp_ = 0;
  int32_t cabac_small_ = 0;
  int64_t last_feedback_ms_ = -1;
  WelsEnc::SEncParamExt params_{};
  WelsEnc::SEncParamExt built_params_{};
  // Kept here only: the core has no such switch.
  bool same_min_max_qp_svc_ = false;
  int preset_ = 0;
  int32_t content_type_ = 0;
  uint8_t threads_ = 0;
  bool infinite_gop_ = false;
  std::string stream_label_;
  uint32_t ssrc_ = 0;
  const std::string imp_name_ = "OpenH264";
  bool first_frame_reported_ = false;
  int32_t init_cost_ms_ = 0;
  int32_t submitted_frames_ = 0;
  OpenH264EncoderConfig config_;
  int init_mode_ = 0;
  // The POC of the last reference picture, for the reference delta.
  int32_t last_ref_poc_ = -1;
  std::function<void()> encode_hook_;
};

// The factory of the software encoder: H.264 only.
class InternalEncoderFactory : public VideoEncoderFactory {
 public:
  InternalEncoderFactory();
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(
      const VideoEncoderFormat& format) override;
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override {
    return formats_;
  }
  void DestroyVideoEncoder(std::unique_ptr<VideoEncoder> encoder) override {}

 private:
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase

#endif  // ENCODERS_OPENH264_ENCODER_IMPL_H_
