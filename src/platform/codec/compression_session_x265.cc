// The HEVC engine of the compression-session stand-in, over libx265.
#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <x265.h>
}

#include "libyuv/planar_functions.h"
#include "platform/codec/compression_session.h"
#include "platform/codec/compression_session_backend.h"

namespace platform {

namespace {

// NAL unit types the samples leave out: parameter sets (they live in the
// format description), delimiters and SEI.
constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;
constexpr int kAud = 35;
constexpr int kPrefixSei = 39;
constexpr int kSuffixSei = 40;

// Rounds to the nearest kbit/s and clamps to 1..INT32_MAX: 300499 gives 300, 300500 gives 301, and
// 400 would round to 0 but gives 1.
int X265Kbps(int64_t bits_per_second) {
  const int64_t kbps = (bits_per_second + 500) / 1000;
  return static_cast<int>(kbps < 1 ? 1 : (kbps > INT32_MAX ? INT32_MAX : kbps));
}

// Shared by Open and Reconfigure. With no average rate it leaves param as it came: the preset's
// rate control at opening, the running encoder's settings on a later change.
void FillRates(const VTEncoderConfig& config, x265_param* param) {
  if (config.average_bit_rate <= 0)
    return;
  param->rc.rateControlMode = X265_RC_ABR;
  param->rc.bitrate = X265Kbps(config.average_bit_rate);
  // As for H.264: the buffer must exist from the start for later changes.
  if (config.data_rate_limit_bytes > 0 && config.data_rate_limit_seconds > 0) {
    // The limit is bytes per window, x265 wants kbit/s and kbit. 150000 bytes over 2 seconds give
    // a maximum of 600 kbit/s and a buffer of 1200 kbit, the whole window.
    param->rc.vbvMaxBitrate = X265Kbps(static_cast<int64_t>(
        config.data_rate_limit_bytes * 8 / config.data_rate_limit_seconds));
    param->rc.vbvBufferSize = X265Kbps(config.data_rate_limit_bytes * 8);
  } else {
    // Without a limit the peak equals the average and the buffer holds one second of it.
    param->rc.vbvMaxBitrate = param->rc.bitrate;
    param->rc.vbvBufferSize = param->rc.bitrate;
  }
}

bool Main10(const VTEncoderConfig& config) {
  return config.profile_level == kVTProfileLevel_HEVC_Main10_AutoLevel;
}

// Owns one x265 encoder and its parameters. Open must succeed before anything is encoded or
// reconfigured; pictures then go in through Encode, and both Encode and Flush take finished ones
// out through Collect. All library calls go through the function table chosen for the bit depth.
class X265Backend final : public VTEncoderBackend {
 public:
  ~X265Backend() override {
    // Open can fail halfway and leave either pointer null, so each is checked on its own.
    if (encoder_)
      api_->encoder_close(encoder_);
    if (param_)
      api_->param_free(param_);
  }

  bool Open(const VTEncoderConfig& config) override {
    // x265 has a separate function table per internal bit depth, and the result is null when the
    // library has none for this one.
    api_ = x265_api_get(Main10(config) ? 10 : 8);
    if (!api_)
      return false;
    param_ = api_->param_alloc();
    if (!param_ ||
        api_->param_default_preset(param_, "ultrafast", "zerolatency") < 0) {
      return false;
    }
    param_->logLevel = X265_LOG_ERROR;
    param_->sourceWidth = config.width;
    param_->sourceHeight = config.height;
    param_->internalCsp = X265_CSP_I420;
    const double fps =
        config.expected_frame_rate > 0 ? config.expected_frame_rate : 30.0;
    // The rate is passed in thousandths, so 29.97 becomes 29970/1000.
    param_->fpsNum = static_cast<uint32_t>(std::lround(fps * 1000));
    param_->fpsDenom = 1000;
    if (config.allow_frame_reordering) {
      param_->bframes = 2;
      param_->bFrameAdaptive = X265_B_ADAPT_NONE;
      param_->bBPyramid = 0;
      // The zerolatency tune turns lookahead off, but x265 needs a depth greater than the number
      // of consecutive B-frames, here 2.
      param_->lookaheadDepth = 4;
    } else {
      param_->bframes = 0;
    }
    param_->keyframeMax = config.max_key_frame_interval > 0
                              ? static_cast<int>(config.max_key_frame_interval)
                              : -1;  // only the first frame and forced ones
    param_->scenecutThreshold = 0;
    param_->bOpenGOP = 0;  // every key frame an IDR
    FillRates(config, param_);
    // Units get a 4-byte length in front instead of a start code. The + 4 below, where the
    // parameter sets are cut out, depends on this.
    param_->bAnnexB = 0;
    param_->bRepeatHeaders = 0;
    param_->bEnableAccessUnitDelimiters = 0;
    param_->bEmitInfoSEI = 0;
    param_->bEmitHRDSEI = 0;
    param_->vui.bEnableVideoSignalTypePresentFlag = 1;
    param_->vui.bEnableVideoFullRangeFlag = config.full_range ? 1 : 0;
    param_->vui.bEnableColorDescriptionPresentFlag = 1;
    param_->vui.colorPrimaries = config.color_primaries;
    param_->vui.transferCharacteristics = config.transfer;
    param_->vui.matrixCoeffs = config.matrix;
    // Comes after the other settings because it checks them against the profile.
    if (api_->param_apply_profile(param_, Main10(config) ? "main10" : "main") <
        0) {
      return false;
    }
    encoder_ = api_->encoder_open(param_);
    if (!encoder_)
      return false;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (api_->encoder_headers(encoder_, &nals, &count) < 0)
      return false;
    parameter_sets_.clear();
    // Looping over the types first fixes the order as VPS, SPS, PPS, whatever order x265 returns.
    // Only the first unit of each type is taken, without its length prefix, and Open fails unless
    // all three are found.
    for (int type : {kVps, kSps, kPps}) {
      for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<int>(nals[i].type) == type && nals[i].sizeBytes > 4) {
          parameter_sets_.emplace_back(nals[i].payload + 4,
                                       nals[i].payload + nals[i].sizeBytes);
          break;
        }
      }
    }
    return parameter_sets_.size() == 3;
  }

  bool Reconfigure(const VTEncoderConfig& config) override {
    x265_param* current = api_->param_alloc();
    if (!current)
      return false;
    // Starts from the encoder's current parameters, so that FillRates changes the rate fields and
    // the rest is handed back as it was.
    api_->encoder_parameters(encoder_, current);
    FillRates(config, current);
    const bool ok = api_->encoder_reconfig(encoder_, current) >= 0;
    api_->param_free(current);
    return ok;
  }

  bool Encode(const VTEncoderPicture& picture,
              int64_t pts_us,
              int64_t id,
              bool force_key_frame,
              std::vector<VTEncoderOutput>* outputs) override {
    x265_picture in;
    api_->picture_init(param_, &in);
    in.colorSpace = X265_CSP_I420;
    // This is the depth of the input samples; a Main10 encoder widens them to 10 bits itself.
    in.bitDepth = 8;
    if (picture.nv12) {
      // x265 takes planar chroma only.
      SplitChroma(picture);
      in.planes[0] = const_cast<uint8_t*>(picture.planes[0]);
      in.stride[0] = picture.strides[0];
      in.planes[1] = chroma_.data();
      // The V plane follows U in the same buffer. At 1280x720 the stride is 640 and the height
      // 360, so V starts at byte 230400.
      in.planes[2] = chroma_.data() + chroma_stride_ * ChromaHeight();
      in.stride[1] = in.stride[2] = chroma_stride_;
    } else {
      for (int i = 0; i < 3; ++i) {
        in.planes[i] = const_cast<uint8_t*>(picture.planes[i]);
        in.stride[i] = picture.strides[i];
      }
    }
    in.pts = pts_us;
    in.sliceType = force_key_frame ? X265_TYPE_IDR : X265_TYPE_AUTO;
    // x265 hands this pointer back with the finished picture, so the id stays with its picture
    // even when B-frames change the output order.
    in.userData = reinterpret_cast<void*>(static_cast<intptr_t>(id));
    // Counted before the call, because Collect takes one off again if a picture comes out at once.
    ++pending_;
    return Collect(&in, outputs);
  }

  int DelayedFrames() const override { return pending_; }

  bool Flush(std::vector<VTEncoderOutput>* outputs) override {
    while (pending_ > 0) {
      const size_t before = outputs->size();
      if (!Collect(nullptr, outputs))
        return false;
      // Without this check the loop would never end if x265 ran dry while pending_ was still above
      // zero.
      if (outputs->size() == before)
        break;  // the engine has nothing more
    }
    pending_ = 0;
    return true;
  }

  const std::vector<std::vector<uint8_t>>& ParameterSets() const override {
    return parameter_sets_;
  }

 private:
  // Rounds up, so that an odd height keeps its last chroma row: 721 lines give 361.
  int ChromaHeight() const { return (param_->sourceHeight + 1) / 2; }

  void SplitChroma(const VTEncoderPicture& picture) {
    chroma_stride_ = (param_->sourceWidth + 1) / 2;
    const int height = ChromaHeight();
    // Room for U and V together; the buffer is kept between pictures, so a steady size allocates
    // only once.
    chroma_.resize(static_cast<size_t>(chroma_stride_) * height * 2);
    uint8_t* u = chroma_.data();
    uint8_t* v = u + static_cast<size_t>(chroma_stride_) * height;
    libyuv::SplitUVPlane(picture.planes[1], picture.strides[1], u,
                         chroma_stride_, v, chroma_stride_, chroma_stride_,
                         height);
  }

  // Makes one encoder call and appends at most one output. A null picture asks for delayed ones.
  // True with nothing appended means that x265 is still holding pictures back, which is why Flush
  // compares the output size.
  bool Collect(x265_picture* in, std::vector<VTEncoderOutput>* outputs) {
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture out;
    api_->picture_init(param_, &out);
    const int got = api_->encoder_encode(encoder_, &nals, &count, in, &out);
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    --pending_;
    VTEncoderOutput output;
    for (uint32_t i = 0; i < count; ++i) {
      const int type = static_cast<int>(nals[i].type);
      if (type == kVps || type == kSps || type == kPps || type == kAud ||
          type == kPrefixSei || type == kSuffixSei) {
        continue;
      }
      // The length prefix stays in front of each unit here, unlike in the parameter sets.
      output.data.insert(output.data.end(), nals[i].payload,
                         nals[i].payload + nals[i].sizeBytes);
    }
    output.key_frame = out.sliceType == X265_TYPE_IDR;
    output.pts_us = out.pts;
    output.dts_us = out.dts;
    output.id = static_cast<int64_t>(reinterpret_cast<intptr_t>(out.userData));
    outputs->push_back(std::move(output));
    return true;
  }

  const x265_api* api_ = nullptr;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  std::vector<std::vector<uint8_t>> parameter_sets_;
  std::vector<uint8_t> chroma_;
  int chroma_stride_ = 0;
  // Pictures handed in and not yet returned; this is what DelayedFrames reports and Flush counts
  // down.
  int pending_ = 0;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 loses about 12 KB inside every encoder it closes (parameter
// copies and loop-filter rows) whatever the caller does; the leak checker
// is told, so that it keeps reporting leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by name; the pattern covers leaks whose stack passes
  // through that library.
  return "leak:libx265.so\n";
}
#endif

// Makes the same lookup as Open, so false means that Open would fail for that depth.
bool X265Available(bool main10) {
  return x265_api_get(main10 ? 10 : 8) != nullptr;
}

std::unique_ptr<VTEncoderBackend> CreateX265Backend() {
  return std::make_unique<X265Backend>();
}

}  // namespace platform
