// The H.264 engine of the compression-session stand-in, over libx264.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "platform/codec/compression_session.h"
#include "platform/codec/compression_session_backend.h"

namespace platform {

namespace {

// What x264 may hold after a step down, in seconds of the new rate: it
// spends whatever it holds within the next second (half a second held still
// sent 1.3 times a 300 kbit/s target there), and a tenth of a second leaves
// it a quarter under the target for that second.
constexpr double kHeldAfterStepDownSeconds = 0.25;

// Units the rate control gets told; never 0 (x264 refuses that).
int Kbps(int64_t bits_per_second) {
  const int64_t kbps = (bits_per_second + 500) / 1000;
  return static_cast<int>(kbps < 1 ? 1 : (kbps > INT32_MAX ? INT32_MAX : kbps));
}

void FillRates(const VTEncoderConfig& config, x264_param_t* param) {
  const double fps =
      config.expected_frame_rate > 0 ? config.expected_frame_rate : 30.0;
  param->i_fps_num = static_cast<uint32_t>(std::lround(fps * 1000));
  param->i_fps_den = 1000;
  if (config.average_bit_rate <= 0)
    return;  // constant quality, the preset's default
  param->rc.i_rc_method = X264_RC_ABR;
  param->rc.i_bitrate = Kbps(config.average_bit_rate);
  // The buffer must exist from the start, or x264 refuses later bit-rate
  // changes. Without limits it holds one second at the average rate.
  if (config.data_rate_limit_bytes > 0 && config.data_rate_limit_seconds > 0) {
    param->rc.i_vbv_max_bitrate = Kbps(static_cast<int64_t>(
        config.data_rate_limit_bytes * 8 / config.data_rate_limit_seconds));
    param->rc.i_vbv_buffer_size = Kbps(config.data_rate_limit_bytes * 8);
  } else {
    param->rc.i_vbv_max_bitrate = param->rc.i_bitrate;
    param->rc.i_vbv_buffer_size = param->rc.i_bitrate;
  }
}

const char* X264Profile(const std::string& profile_level) {
  if (profile_level == kVTProfileLevel_H264_Baseline_AutoLevel)
    return "baseline";
  if (profile_level == kVTProfileLevel_H264_Main_AutoLevel)
    return "main";
  return "high";
}

bool Skipped(int nal_type) {
  // Parameter sets live in the format description; delimiters and SEI
  // (x264's version banner among them) are not part of the samples.
  return nal_type == NAL_SPS || nal_type == NAL_PPS || nal_type == NAL_AUD ||
         nal_type == NAL_SEI || nal_type == NAL_FILLER;
}

class X264Backend final : public VTEncoderBackend {
 public:
  ~X264Backend() override {
    if (encoder_)
      x264_encoder_close(encoder_);
  }

  bool Open(const VTEncoderConfig& config) override {
    x264_param_t param;
    if (!FillX264Params(config, &param))
      return false;
    encoder_ = x264_encoder_open(&param);
    if (!encoder_)
      return false;
    rates_.Opened(param);
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0)
      return false;
    parameter_sets_.clear();
    for (int type : {NAL_SPS, NAL_PPS}) {
      for (int i = 0; i < count; ++i) {
        // Each unit carries its 4-byte length in front.
        if (nals[i].i_type == type && nals[i].i_payload > 4) {
          parameter_sets_.emplace_back(nals[i].p_payload + 4,
                                       nals[i].p_payload + nals[i].i_payload);
          break;
        }
      }
    }
    return parameter_sets_.size() == 2;
  }

  bool Reconfigure(const VTEncoderConfig& config) override {
    x264_param_t param;
    x264_encoder_parameters(encoder_, &param);
    FillRates(config, &param);
    return rates_.Apply(encoder_, &param) >= 0;
  }

  bool Encode(const VTEncoderPicture& picture,
              int64_t pts_us,
              int64_t id,
              bool force_key_frame,
              std::vector<VTEncoderOutput>* outputs) override {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = picture.nv12 ? X264_CSP_NV12 : X264_CSP_I420;
    in.img.i_plane = picture.nv12 ? 2 : 3;
    for (int i = 0; i < in.img.i_plane; ++i) {
      // x264 copies the picture before it returns; it never writes to it.
      in.img.plane[i] = const_cast<uint8_t*>(picture.planes[i]);
      in.img.i_stride[i] = picture.strides[i];
    }
    in.i_pts = pts_us;
    in.i_type = force_key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(id));
    return Collect(&in, outputs);
  }

  int DelayedFrames() const override {
    return encoder_ ? x264_encoder_delayed_frames(encoder_) : 0;
  }

  bool Flush(std::vector<VTEncoderOutput>* outputs) override {
    while (DelayedFrames() > 0) {
      if (!Collect(nullptr, outputs))
        return false;
    }
    return true;
  }

  const std::vector<std::vector<uint8_t>>& ParameterSets() const override {
    return parameter_sets_;
  }

 private:
  bool Collect(x264_picture_t* in, std::vector<VTEncoderOutput>* outputs) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, in, &out);
    if (bytes < 0)
      return false;
    if (bytes == 0)
      return true;
    rates_.PictureOut(encoder_);
    VTEncoderOutput output;
    output.data.reserve(bytes);
    for (int i = 0; i < count; ++i) {
      if (!Skipped(nals[i].i_type)) {
        output.data.insert(output.data.end(), nals[i].p_payload,
                           nals[i].p_payload + nals[i].i_payload);
      }
    }
    output.key_frame = out.b_keyframe != 0;
    output.pts_us = out.i_pts;
    output.dts_us = out.i_dts;
    output.id = static_cast<int64_t>(reinterpret_cast<intptr_t>(out.opaque));
    outputs->push_back(std::move(output));
    return true;
  }

  x264_t* encoder_ = nullptr;
  X264RateChanges rates_;
  std::vector<std::vector<uint8_t>> parameter_sets_;
};

}  // namespace

void X264RateChanges::Opened(const x264_param_t& param) {
  max_kbps_ = param.rc.i_vbv_max_bitrate;
  restore_buffer_kbps_ = 0;
}

int X264RateChanges::Apply(x264_t* encoder, x264_param_t* param) {
  const int max_kbps = param->rc.i_vbv_max_bitrate;
  const int buffer_kbps = param->rc.i_vbv_buffer_size;
  restore_buffer_kbps_ = 0;
  if (max_kbps > 0 && buffer_kbps > 0 && max_kbps < max_kbps_) {
    // At least one picture's share of the new rate stays spendable.
    const double fps =
        param->i_fps_den > 0 && param->i_fps_num > 0
            ? static_cast<double>(param->i_fps_num) / param->i_fps_den
            : 30.0;
    const double cut =
        std::max(max_kbps * kHeldAfterStepDownSeconds, max_kbps / fps);
    const int cut_kbps = std::max(static_cast<int>(std::lround(cut)), 1);
    if (cut_kbps < buffer_kbps) {
      param->rc.i_vbv_buffer_size = cut_kbps;
      restore_buffer_kbps_ = buffer_kbps;
    }
  }
  const int result = x264_encoder_reconfig(encoder, param);
  param->rc.i_vbv_buffer_size = buffer_kbps;
  if (result < 0) {
    restore_buffer_kbps_ = 0;
    return result;
  }
  max_kbps_ = max_kbps;
  return result;
}

void X264RateChanges::PictureOut(x264_t* encoder) {
  if (restore_buffer_kbps_ <= 0)
    return;
  // The cut buffer has been used for a picture: x264's parameters hold the
  // new rates now.
  x264_param_t param;
  x264_encoder_parameters(encoder, &param);
  param.rc.i_vbv_buffer_size = restore_buffer_kbps_;
  restore_buffer_kbps_ = 0;
  x264_encoder_reconfig(encoder, &param);
}

bool FillX264Params(const VTEncoderConfig& config, x264_param_t* param) {
  // A fast preset that keeps CABAC and the 8x8 transform, so that the
  // profile asked for is the profile signalled; no lookahead, so that each
  // picture comes out of the call that takes it unless reordering is on.
  if (x264_param_default_preset(param, "veryfast", "zerolatency") < 0)
    return false;
  param->i_log_level = X264_LOG_ERROR;
  param->i_width = config.width;
  param->i_height = config.height;
  param->i_csp = X264_CSP_NV12;
  param->i_timebase_num = 1;
  param->i_timebase_den = 1000000;
  param->b_vfr_input = 0;
  if (config.allow_frame_reordering) {
    param->i_bframe = 2;
    param->i_bframe_adaptive = X264_B_ADAPT_NONE;
    param->i_bframe_pyramid = X264_B_PYRAMID_NONE;
  } else {
    param->i_bframe = 0;
  }
  // Key frames come when asked for, when the interval runs out, and never
  // from scene detection, as with a hardware encoder.
  param->i_keyint_max = config.max_key_frame_interval > 0
                            ? static_cast<int>(config.max_key_frame_interval)
                            : X264_KEYINT_MAX_INFINITE;
  param->i_scenecut_threshold = 0;
  FillRates(config, param);
  param->b_annexb = 0;  // 4-byte lengths in front of the units
  param->b_repeat_headers = 0;
  param->b_aud = 0;
  param->vui.i_colorprim = config.color_primaries;
  param->vui.i_transfer = config.transfer;
  param->vui.i_colmatrix = config.matrix;
  param->vui.b_fullrange = config.full_range ? 1 : 0;
  return x264_param_apply_profile(param, X264Profile(config.profile_level)) >=
         0;
}

std::unique_ptr<VTEncoderBackend> CreateX264Backend() {
  return std::make_unique<X264Backend>();
}

}  // namespace platform
