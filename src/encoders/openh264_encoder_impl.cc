/*
 * Encodes I420 pictures to H.264 with the OpenH264 core and hands the frames and events to a
 * registered callback. InitEncode checks the settings, creates the core and builds params_; Encode
 * then takes one picture through feedback, key frame choice, resizing, load tuning, the core call
 * and the copy into an output frame. params_ is the wrapper's copy of the core's parameter record:
 * setters change it, pass the change to the core and in many cases read the record back. Nothing
 * here takes a lock, so calls on one object must not overlap. A small factory at the end creates
 * these encoders.
 */
#include "encoders/openh264_encoder_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/rtc_base/time_utils.h"
#include "encoders/encoded_frame_details.h"
#include "encoders/encoder_log.h"

namespace avbase {

namespace openh264_impl {

constexpr char kCls[] = "OpenH264EncoderImpl";
// Major codes of the error events, one for each stage that can fail: refused settings, creation of
// the core, its initialization, and encoding a frame. The minor code carries the detail, such as
// the core's own return value.
constexpr int kErrInit = -12101001;
constexpr int kErrCreate = -12101002;
constexpr int kErrCoreInit = -12101003;
constexpr int kErrEncode = -12101004;
constexpr size_t kMaxFeedbackWords = 10;
constexpr int kScreenMaxFps = 24;

// Reads byte by byte, so neither alignment nor host byte order matters: 2c 01 00 00 gives 300. The
// bytes are widened to unsigned before shifting because a top byte of 0x80 or more would not fit a
// signed int.
int32_t ReadLe32(const uint8_t* b) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
      static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// The xorshift64* generator. The state must not be zero: the shifts and XORs would keep it zero
// for good.
uint64_t XorShift64Star(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

// Sends the core's messages to the log at verbose level, whatever level the core gave them; the
// context and level arguments are ignored.
void OnEncoderLog(void*, int, const char* message) {
  RTC_LOG(LS_VERBOSE) << " [openh264 enc log] " << message;
}

}  // namespace openh264_impl

using namespace openh264_impl;  // NOLINT: file-private names above

#define OH_LOG(sev, tag) ENCODER_LOG(sev, kCls, tag)

// Decodes the tuning record by fixed byte offsets: a switch is on for any nonzero byte, and the
// numbers are 32-bit little-endian. Offsets that are skipped here, such as 6, 7 and 33, have no
// effect, so a new field must not move the existing ones.
OpenH264EncoderConfig OpenH264EncoderConfig::FromBytes(
    const std::array<uint8_t, kBytes>& b) {
  OpenH264EncoderConfig c;
  c.screen_multi_slice = b[0] != 0;
  c.screen_min_qp_15 = b[1] != 0;
  c.camera_allow_rcc = b[2] != 0;
  c.screen_allow_scc = b[3] != 0;
  c.scene_change_t0 = b[4] != 0;
  c.constant_sps_pps_ids = b[5] != 0;
  c.adaptive_preset_row = ReadLe32(&b[8]);
  c.long_term_reference = ReadLe32(&b[12]);
  c.camera_min_qp_selector = ReadLe32(&b[16]);
  c.camera_min_qp_8 = b[20] != 0;
  c.camera_high_max_qp = b[21] != 0;
  c.screen_max_qp_45 = b[22] != 0;
  c.camera_max_qp_index = ReadLe32(&b[24]);
  c.fast_rc_converge = b[28] != 0;
  c.camera_preset_plus_one = b[29] != 0;
  c.size_dependent_entropy = b[30] != 0;
  c.force_three_temporal_layers = b[31] != 0;
  c.screen_fps_temporal_layers = b[32] != 0;
  c.key_frame_qp_limit = b[34] != 0;
  c.key_frame_qp_limit_interval_ms = ReadLe32(&b[40]);
  c.core_tool_switch = b[54] != 0;
  c.calc_psnr = b[55] != 0;
  c.disable_temporal_layers = b[56] != 0;
  return c;
}

// Turns the distance between two picture order counts into a picture id distance, two counts to a
// picture. The counts wrap at 65536: current 4 and reference 65534 give -65530, then 6, so the
// result is 3. A distance of 10 or more is taken as a recovery frame and gives 0.
int RefPictureIdDelta(int32_t cur_poc, int32_t ref_poc, bool* recovery) {
  int32_t d = cur_poc - ref_poc;
  if (d < 0)
    d += 65536;
  *recovery = d >= 10;
  return d < 10 ? d / 2 : 0;
}

// Returns the profile_idc values of H.264: 66 is Baseline, 77 Main and 100 High. An unknown index
// falls back to Main.
int ProfileIdcFromIndex(int32_t index) {
  switch (index) {
    case 1:
    case 2:
      return 66;
    case 4:
    case 5:
      return 100;
    default:
      return 77;
  }
}

// Picks a camera preset from the picture area; smaller pictures get higher presets. In row 1,
// 640x360 (230400) is no longer below the first limit and gives 1, while 1280x720 gives 0. In row
// 2 both limits are 921600, so 1 comes out for exactly that area. Other rows give 2 up to 129600
// (480x270), and plus_one matters just above that.
int CameraPresetForArea(int32_t row, int64_t area, bool plus_one) {
  if (row == 1 || row == 2) {
    const int64_t first = row == 1 ? 230400 : 921600;
    const int64_t second = row == 1 ? 518400 : 921600;
    return area < first ? 2 : area <= second ? 1 : 0;
  }
  if (area > 129600)
    return plus_one ? 0 : -1;
  return 2;
}

OpenH264EncoderImpl::OpenH264EncoderImpl(const VideoEncoderFormat& format) {
  if (auto v = FormatParam(format, kParamStreamLabel))
    stream_label_ = *v;
  // strtoul yields 0 for text that does not start with a number, so a malformed parameter leaves
  // the ssrc at 0 instead of failing.
  if (auto v = FormatParam(format, kParamSsrc))
    ssrc_ = static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10));
  if (auto v = FormatParam(format, kParamH264InfiniteGop))
    infinite_gop_ = *v == "true";
  // Setting the lowest bit keeps the generator's state nonzero. The mask leaves a 15-bit start
  // value, the same range Encode wraps picture ids in.
  uint64_t seed = static_cast<uint64_t>(rtc::TimeMicros()) | 1;
  picture_id_ = static_cast<uint16_t>(XorShift64Star(&seed) & 0x7fff);
}

// Release sends a destroy event if a core is still alive, so a registered callback has to outlive
// this object or be replaced by null first.
OpenH264EncoderImpl::~OpenH264EncoderImpl() {
  OH_LOG(LS_INFO, "api") << "dtor" << Bind();
  Release();
}

std::string OpenH264EncoderImpl::Bind() const {
  return ", bind={ssrc=" + std::to_string(ssrc_) + ", stream=" + stream_label_ +
         "}";
}

// Drops the error when no callback is registered; callers still signal the failure through their
// return value.
void OpenH264EncoderImpl::ReportError(int major, int minor) {
  if (!callback_)
    return;
  auto e = std::make_shared<VideoEncoderEventError>();
  e->imp_name = imp_name_;
  e->major_error_code = major;
  e->minor_error_code = minor;
  callback_->OnEncoderEvent(e);
}

// Stores the bare pointer. Null is accepted: events are then dropped and Encode refuses frames
// until a callback is set.
int OpenH264EncoderImpl::RegisterEncodeCompleteCallback(
    VideoEncoderCallback* callback) {
  OH_LOG(LS_INFO, "api") << "register encode complete callback="
                         << static_cast<const void*>(callback) << Bind();
  callback_ = callback;
  return 0;
}

// Fills the core's parameters from its defaults, using the members InitEncode has just set, so it
// needs a live core_ and must run after those assignments. Modes 1 and 2 take the picture size
// from the settings and return early with mostly fixed values; the rest of the method is for the
// other modes.
void OpenH264EncoderImpl::BuildParams(const VideoEncoderSettings& s,
                                      WelsEnc::SEncParamExt* p) {
  using namespace WelsEnc;
  core_->GetDefaultParams(p);
  SSpatialLayerConfig& l = p->sSpatialLayers[0];
  const bool screen = content_type_ == 1;
  if (init_mode_ == 1 || init_mode_ == 2) {
    p->iPicWidth = s.width;
    p->iPicHeight = s.height;
    p->iTargetBitrate = target_bps_;
    p->iMaxBitrate = max_bps_;
    p->fMaxFrameRate = frame_rate_;
    p->uiIntraPeriod = static_cast<uint32_t>(intra_period_);
    p->iRCMode = RC_BITRATE_MODE;
    p->iEntropyCodingModeFlag = 1;
    p->iTemporalLayerNum = 1;
    p->iSpatialLayerNum = 1;
    p->bEnableFrameSkip = false;
    p->iLoopFilterDisableIdc = 0;
    l.iVideoWidth = s.width;
    l.iVideoHeight = s.height;
    l.fFrameRate = frame_rate_;
    l.iSpatialBitrate = target_bps_;
    l.iMaxSpatialBitrate = max_bps_;
    l.uiProfileIdc = PRO_MAIN;
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
    if (init_mode_ == 1) {
      p->iUsageType = CAMERA_VIDEO_REAL_TIME;
      p->iMaxQp = 40;
      p->iMinQp = 15;
      p->bSimulcastAVC = false;
      p->bEnableLongTermReference = false;
      p->bCalcPSNR = false;
      p->bEnableIBC = false;
      p->bSccOpt = true;
      p->iPreset = 1;
    } else {
      p->iNumRefFrame = 1;
      p->iMultipleThreadIdc = 0;
      p->iComplexityMode = MEDIUM_COMPLEXITY;
      p->eSpsPpsIdStrategy = CONSTANT_ID;
      l.uiLevelIdc = LEVEL_4_1;
    }
    p->bEnableRCC = false;
    return;
  }
  // Mode 0: the wrapper's own size, QP range and switches.
  p->iUsageType = screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p->bSccOpt = true;
  // In-block copy for screen content needs both the content type and the tuning switch. The
  // force_standard_ block further down may turn it off again.
  if (screen && config_.screen_allow_scc) {
    p->bEnableIBC = true;
    OH_LOG(LS_INFO, "info") << "openh264 enables non_stand_scc" << Bind();
  }
  p->iPicWidth = width_;
  p->iPicHeight = height_;
  p->iTargetBitrate = target_bps_;
  p->iMaxBitrate = max_bps_;
  if (config_.constant_sps_pps_ids)
    p->eSpsPpsIdStrategy = CONSTANT_ID;
  if (!screen) {
    p->bEnableRCC = config_.camera_allow_rcc;
    if (p->bEnableRCC)
      OH_LOG(LS_INFO, "info") << "openh264 enables non_stand_rcc" << Bind();
  }
  // Has to come after the screen and camera choices above, because it overrides whatever they
  // switched on.
  if (force_standard_) {
    p->bEnableIBC = false;
    p->bEnableRCC = false;
    OH_LOG(LS_INFO, "info")
        << "openh264 force use standard encoder for file recorder" << Bind();
  }
  p->fMaxFrameRate = frame_rate_;
  p->bEnableFrameSkip = false;
  p->uiIntraPeriod = static_cast<uint32_t>(intra_period_);
  p->iMultipleThreadIdc = threads_;
  l.iVideoWidth = width_;
  l.iVideoHeight = height_;
  l.fFrameRate = frame_rate_;
  l.iSpatialBitrate = target_bps_;
  l.iMaxSpatialBitrate = max_bps_;
  p->iTemporalLayerNum = temporal_layers_;
  OH_LOG(LS_INFO, "info") << "3stream num_temporary_layers_="
                          << static_cast<int>(temporal_layers_)
                          << " OpenH264 version is 1.8" << Bind();
  l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  p->iMaxQp = max_qp_;
  p->iMinQp = min_qp_;
  if (!screen) {
    p->iEntropyCodingModeFlag = cabac_small_;
    if (config_.camera_high_max_qp && config_.fast_rc_converge) {
      p->bRCFastConverge = true;
      p->iQpFrameDiff = 40;
    }
  }
  p->iRCMode = RC_BITRATE_MODE;
  // Reserves one long-term reference and sets how often it is marked: period 1 with three temporal
  // layers, otherwise 2.
  if (config_.long_term_reference == 1) {
    p->bEnableLongTermReference = true;
    p->iLTRRefNum = 1;
    p->iLtrMarkPeriod = temporal_layers_ == 3 ? 1 : 2;
    OH_LOG(LS_INFO, "info") << "openh264 enables LTR" << Bind();
  }
  p->bCalcPSNR = config_.calc_psnr;
  p->bSceneChangeT0 = config_.scene_change_t0;
  // Replaces the thread count and the single slice set above, so it must stay below them. Two
  // slices let the core code a screen picture in parallel.
  if (screen && config_.screen_multi_slice) {
    p->iMultipleThreadIdc = 0;
    l.sSliceArgument.uiSliceNum = 2;
  }
  same_min_max_qp_svc_ = true;
}

// Starts or restarts the encoder. Settings are checked before the old core is released, so a
// refused call (-4) leaves a running encoder as it was. The first failed check decides the minor
// code: -1 for the codec, -2 for the frame rate, -3 for the size.
int OpenH264EncoderImpl::InitEncode(const VideoEncoderSettings& s,
                                    int init_mode) {
  OH_LOG(LS_INFO, "api") << "init encode, w=" << s.width << ", h=" << s.height
                         << Bind();
  int minor = 0;
  if (s.codec.codec_type != kVideoCodecH264) {
    OH_LOG(LS_ERROR, "info")
        << "wrong codec type=" << s.codec.codec_type << Bind();
    minor = -1;
  } else if (s.frame_rate == 0) {
    OH_LOG(LS_ERROR, "info") << "wrong framerate" << Bind();
    minor = -2;
  } else if (s.width == 0 || s.height == 0) {
    OH_LOG(LS_ERROR, "info") << "wrong size to encode" << Bind();
    minor = -3;
  }
  if (minor != 0) {
    ReportError(kErrInit, minor);
    return -4;
  }
  // The old core must be gone before a new one is created, since creation overwrites core_ and the
  // old instance would leak.
  const int released = Release();
  if (released != 0)
    return released;
  const int64_t start = rtc::TimeMillis();
  const int created = WelsEnc::WelsCreateSVCEncoder(&core_);
  if (created != 0 || !core_) {
    OH_LOG(LS_ERROR, "info") << "failed to create openh264 encoder" << Bind();
    // A null core_ is what the other methods take as "not initialized", so it must not keep a
    // leftover value after a failed creation.
    core_ = nullptr;
    ReportError(kErrCreate, created);
    return -1;
  }
  init_mode_ = init_mode;
  content_type_ = s.content_type;
  frame_rate_ = s.frame_rate;
  // The size starts at 128x128 whatever the settings say. A first picture of another size
  // therefore makes Encode call SetResolution and send a reconfigure event with 128x128 as the old
  // size.
  width_ = 128;
  height_ = 128;
  // The period is counted in frames: 25 frames a second with a 4 second interval gives 100, and an
  // infinite GOP gives 0. Mode 0 keeps the member's present value.
  if (init_mode != 0)
    intra_period_ = infinite_gop_ ? 0 : s.frame_rate * s.key_frame_interval_s;
  profile_idc_ = ProfileIdcFromIndex(s.codec.profile);
  // Screen content asks for three temporal layers regardless of the settings; the tuning switch
  // below can still force a single layer for both kinds of content.
  temporal_layers_ = content_type_ == 1 ? 3 : s.codec.temporal_layers;
  if (config_.disable_temporal_layers) {
    temporal_layers_ = 1;
    OH_LOG(LS_INFO, "info") << "this=" << static_cast<const void*>(core_)
                            << ", openh264 disables svc!" << Bind();
  }
  threads_ = s.threads;
  max_qp_ = s.codec.max_qp;
  min_qp_ = s.codec.min_qp;
  max_bps_ = s.max_bitrate_kbps * 1000;
  target_bps_ = s.start_bitrate_kbps * 1000;
  const bool screen = content_type_ == 1;
  if (!screen) {
    // For camera content the tuning record replaces the caller's minimum QP: 8 if that switch is
    // set, else 15 for selector 1, else 22.
    min_qp_ = config_.camera_min_qp_8               ? 8
              : config_.camera_min_qp_selector == 1 ? 15
                                                    : 22;
    if (init_mode != 0) {
      max_qp_ = config_.camera_high_max_qp ? 45 : 34;
    } else if (config_.camera_high_max_qp) {
      static constexpr int kMaxQpTable[] = {42, 36, 33, 30};
      // An index outside 0 to 3 is not an error; the maximum QP given in the settings stays in
      // force.
      if (config_.camera_max_qp_index >= 0 && config_.camera_max_qp_index < 4)
        max_qp_ = kMaxQpTable[config_.camera_max_qp_index];
    } else {
      max_qp_ = 34;
    }
    // width_ and height_ are still 128 here, so a camera stream starts with this flag at 1.
    cabac_small_ = std::max(width_, height_) <= 1300 ? 1 : 0;
  } else if (init_mode == 0) {
    min_qp_ = config_.screen_min_qp_15 ? 15 : 26;
    max_qp_ = config_.screen_max_qp_45 ? 45 : 34;
  }
  force_standard_ = s.codec.force_standard != 0;
  BuildParams(s, &params_);
  // Keeps the record as built, since ReadParamsBack later replaces params_ with what the core
  // reports.
  built_params_ = params_;
  OH_LOG(LS_INFO, "info") << "init openh264 encoder, numTempLayer="
                          << params_.iTemporalLayerNum
                          << ", iusage=" << params_.iUsageType
                          << ", ibc=" << params_.bEnableIBC
                          << ", sccopt=" << params_.bSccOpt
                          << ", rcc=" << params_.bEnableRCC
                          << ", LTR=" << params_.bEnableLongTermReference
                          << ", numLTRRef=" << params_.iLTRRefNum
                          << ", sct0=" << params_.bSceneChangeT0
                          << ", numRef=" << params_.iNumRefFrame
                          << ", force_standard=" << force_standard_
                          << ", openh264_encoder_="
                          << static_cast<const void*>(core_) << Bind();
  // The trace level and sink are installed before InitializeExt so that messages from the
  // initialization itself reach the log.
  int level = WelsEnc::WELS_LOG_INFO;
  core_->SetOption(WelsEnc::ENCODER_OPTION_TRACE_LEVEL, &level);
  WelsEnc::WelsTraceCallback sink = &OnEncoderLog;
  core_->SetOption(WelsEnc::ENCODER_OPTION_TRACE_CALLBACK, &sink);
  const int rc = core_->InitializeExt(&params_);
  // Sent on failure as well, with the core's code in `result`. A failed initialization thus
  // produces a create event, an error event and, through Release, a destroy event, in that order.
  if (callback_) {
    auto e = std::make_shared<VideoEncoderEventCreate>();
    e->imp_name = imp_name_;
    e->result = rc;
    e->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start);
    e->width = width_;
    e->height = height_;
    callback_->OnEncoderEvent(e);
  }
  if (rc != 0) {
    OH_LOG(LS_ERROR, "info")
        << "failed to init openh264 encoder, openh264_encoder_="
        << static_cast<const void*>(core_) << ", w=" << params_.iPicWidth
        << ", h=" << params_.iPicHeight << ", iusage=" << params_.iUsageType
        << ", ibc=" << params_.bEnableIBC << ", rcc=" << params_.bEnableRCC
        << ", preset=" << params_.iPreset << ", sccopt=" << params_.bSccOpt
        << ", sct0=" << params_.bSceneChangeT0
        << ", fps=" << params_.fMaxFrameRate << ", maxbps=" << max_bps_
        << ", targetbps=" << target_bps_
        << ", numTL=" << params_.iTemporalLayerNum
        << ", numRef=" << params_.iNumRefFrame
        << ", LTR=" << params_.bEnableLongTermReference << Bind();
    ReportError(kErrCoreInit, rc);
    Release();
    return -1;
  }
  int csp = WelsEnc::videoFormatI420;
  core_->SetOption(WelsEnc::ENCODER_OPTION_DATAFORMAT, &csp);
  WelsEnc::SProfileInfo profile{0, profile_idc_};
  // A refused profile is logged and does not fail the initialization; the stream goes on with the
  // profile the core has.
  if (core_->SetOption(WelsEnc::ENCODER_OPTION_PROFILE, &profile) != 0)
    OH_LOG(LS_ERROR, "info") << "failed to set openh264 profile" << Bind();
  int interval = 1000;
  core_->SetOption(WelsEnc::ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval);
  // Read back first, then set the preset: the copy must describe the running core before setPreset
  // starts changing it.
  ReadParamsBack();
  setPreset(screen && config_.screen_multi_slice ? 2 : -1);
  OH_LOG(LS_INFO, "info") << "init encode success" << Bind();
  init_cost_ms_ = static_cast<int32_t>(rtc::TimeMillis() - start);
  return 0;
}

// Safe to repeat: without a core it returns 0 and sends no event. The order matters, as the core
// is uninitialized before it is destroyed, and core_ is cleared before the callback hears of it.
int OpenH264EncoderImpl::Release() {
  OH_LOG(LS_INFO, "api") << "release" << Bind();
  if (!core_)
    return 0;
  const int64_t start = rtc::TimeMillis();
  core_->Uninitialize();
  WelsEnc::WelsDestroySVCEncoder(core_);
  core_ = nullptr;
  if (callback_) {
    auto e = std::make_shared<VideoEncoderEventDestroy>();
    e->imp_name = imp_name_;
    e->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start);
    callback_->OnEncoderEvent(e);
  }
  return 0;
}

// Replaces all of params_ with the core's record. A change made in params_ and not yet passed to
// the core is overwritten, so callers apply first and read back afterwards. If the read fails, the
// copy stays as it was.
void OpenH264EncoderImpl::ReadParamsBack() {
  // The wrapper's own switches stay its own: the core does not read them.
  WelsEnc::SEncParamExt got{};
  if (core_ && core_->GetOption(WelsEnc::ENCODER_OPTION_SVC_ENCODE_PARAM_EXT,
                                &got) == 0) {
    params_ = got;
  }
}

// Passes the whole parameter record to the core, for settings that have no option of their own.
// The copy is read back even when the core refuses it, so that params_ shows what is really in
// force.
int OpenH264EncoderImpl::ApplyParams() {
  if (!core_)
    return -7;
  // With either layer switch on, the layer count is raised to at least temporal_layers_, so
  // applying a record with a lower count does not reduce the layers.
  if ((config_.force_three_temporal_layers ||
       config_.screen_fps_temporal_layers) &&
      params_.iTemporalLayerNum < temporal_layers_) {
    params_.iTemporalLayerNum = temporal_layers_;
  }
  // The core's record holds the coded (aligned) layer size; the wrapper's
  // copy names the picture size.
  params_.sSpatialLayers[0].iVideoWidth = params_.iPicWidth;
  params_.sSpatialLayers[0].iVideoHeight = params_.iPicHeight;
  const int rc =
      core_->SetOption(WelsEnc::ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params_);
  ReadParamsBack();
  return rc;
}

// Returns -7 without a core and -4 if either value is zero, leaving the old rates in place.
int OpenH264EncoderImpl::SetRates(int bitrate_bps, int frame_rate) {
  if (!core_)
    return -7;
  if (bitrate_bps == 0 || frame_rate == 0)
    return -4;
  // Caps the rate at the maximum from InitEncode: 900000 with a limit of 800000 becomes 800000.
  // The comparison is unsigned, so a negative rate counts as a huge one and also ends at the
  // limit.
  target_bps_ = static_cast<int32_t>(std::min(
      static_cast<uint32_t>(bitrate_bps), static_cast<uint32_t>(max_bps_)));
  frame_rate_ = static_cast<float>(frame_rate);
  WelsEnc::SBitrateInfo b{4, target_bps_};
  core_->SetOption(WelsEnc::ENCODER_OPTION_BITRATE, &b);
  float f = frame_rate_;
  core_->SetOption(WelsEnc::ENCODER_OPTION_FRAME_RATE, &f);
  ReadParamsBack();
  OH_LOG(LS_VERBOSE, "info") << "this=" << static_cast<const void*>(core_)
                             << ", set rate, target_bps=" << bitrate_bps
                             << ", final_bps=" << target_bps_
                             << ", framerate=" << frame_rate << Bind();
  return 0;
}

int OpenH264EncoderImpl::SetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  if (!option)
    return 0;
  switch (option->option) {
    // One integer carries four settings: minimum QP in bits 0 to 7, maximum in bits 8 to 15, fast
    // QP in bit 16 and the shared-range flag in bit 17. 0x1220f means 15 to 34 with fast QP on and
    // the flag off. Without a core all four are dropped, yet the call returns 0.
    case kOptionQpRange: {
      const uint32_t v = static_cast<uint32_t>(option->value);
      SetMinMaxQP(v & 0xff, (v >> 8) & 0xff);
      SetFastQP((v >> 16) & 1);
      SetSameMinMaxQpSvc((v >> 17) & 1);
      return 0;
    }
    // The two stop options act on a value of 0, and the stream label decides which one applies:
    // this one to the screen share stream, the next to streams with any other label.
    case kOptionStopNonStandardScreen:
      if (option->value == 0 && stream_label_ == "halden_video_screen_share")
        SetStandardStream(1);
      return 0;
    case kOptionStopNonStandardRate:
      if (option->value == 0 && stream_label_ != "halden_video_screen_share")
        SetStandardStream(2);
      return 0;
    case kOptionSoftwareTuning: {
      auto* t = dynamic_cast<SoftwareTuningOption*>(option.get());
      // The record must have exactly the expected size because FromBytes reads fixed offsets. A
      // refused record leaves config_ untouched and still returns 0, so the log line is the sign
      // of it.
      if (!t || t->record.size() != OpenH264EncoderConfig::kBytes) {
        OH_LOG(LS_ERROR, "info")
            << "tuning record refused: " << (t ? t->record.size() : 0)
            << " bytes, " << OpenH264EncoderConfig::kBytes << " expected"
            << Bind();
        return 0;
      }
      std::array<uint8_t, OpenH264EncoderConfig::kBytes> bytes;
      std::copy(t->record.begin(), t->record.end(), bytes.begin());
      // Takes effect piecemeal: switches read in InitEncode and BuildParams wait for the next
      // initialization, while those tested in Encode, SetResolution or AdaptPreset count from the
      // next frame.
      config_ = OpenH264EncoderConfig::FromBytes(bytes);
      return 0;
    }
    default:
      return 0;
  }
}

// Answers without needing a core, so it works before InitEncode. An unknown option leaves the
// object unchanged and also returns 0.
int OpenH264EncoderImpl::GetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  if (!option)
    return 0;
  switch (option->option) {
    case kOptionImplementationKind:
      option->value = kEncoderSoftware;
      break;
    case kOptionWidthAlignment:
      option->value = 2;
      break;
    case kOptionImplementationName:
      option->text = imp_name_;
      break;
    default:
      break;
  }
  return 0;
}

// Keeps the preset in preset_ as well as in params_: AdaptPreset steps from preset_, which a
// read-back does not overwrite.
int OpenH264EncoderImpl::setPreset(int preset) {
  if (!core_)
    return -7;
  OH_LOG(LS_INFO, "info") << "this=" << static_cast<const void*>(core_)
                          << ", set preset from " << preset_ << " to " << preset
                          << Bind();
  preset_ = preset;
  params_.iPreset = preset;
  int32_t v = preset;
  core_->SetOption(WelsEnc::ENCODER_OPTION_PRESET, &v);
  ReadParamsBack();
  return 0;
}

// Changes the lasting QP range. It is stored in min_qp_ and max_qp_ too, because SetQPNormal and
// SetResolution send those to the core later. The comparison is with params_, so an unchanged
// range costs no core call.
int OpenH264EncoderImpl::SetMinMaxQP(int min_qp, int max_qp) {
  if (!core_)
    return -7;
  if (min_qp == params_.iMinQp && max_qp == params_.iMaxQp)
    return 0;
  OH_LOG(LS_VERBOSE, "info")
      << ", SetMinMaxQP, old minqp=" << params_.iMinQp
      << ", maxqp=" << params_.iMaxQp << ", new minqp=" << min_qp
      << ", maxqp=" << max_qp << Bind();
  min_qp_ = min_qp;
  max_qp_ = max_qp;
  params_.iMinQp = min_qp;
  params_.iMaxQp = max_qp;
  WelsEnc::SQpRange q{min_qp, max_qp};
  core_->SetOption(WelsEnc::ENCODER_OPTION_MINMAX_QP, &q);
  return 0;
}

// Sets a temporary range in the core, 35 to 51 unless both arguments are positive. The members and
// params_ are left alone so that SetQPNormal can restore the lasting range. The maximum comes
// first here, unlike in SetMinMaxQP.
int OpenH264EncoderImpl::SetQPLimit(int max_qp, int min_qp) {
  if (!core_)
    return -7;
  WelsEnc::SQpRange q{35, 51};
  if (max_qp > 0 && min_qp > 0)
    q = {min_qp, max_qp};
  OH_LOG(LS_VERBOSE, "info")
      << ", openh264 SetQPLimit, max_qp=" << q.iMaxQp << Bind();
  core_->SetOption(WelsEnc::ENCODER_OPTION_MINMAX_QP, &q);
  return 0;
}

// Ends a temporary SetQPLimit by sending the stored range again.
int OpenH264EncoderImpl::SetQPNormal() {
  if (!core_)
    return -7;
  WelsEnc::SQpRange q{min_qp_, max_qp_};
  OH_LOG(LS_VERBOSE, "info") << ", openh264 SetQPNormal" << Bind();
  core_->SetOption(WelsEnc::ENCODER_OPTION_MINMAX_QP, &q);
  return 0;
}

// The flag changes when a core exists and more than one temporal layer is in use; otherwise the
// request is dropped and the result is still 0.
int OpenH264EncoderImpl::SetSameMinMaxQpSvc(bool on) {
  // Kept in the wrapper's copy only: the core has one QP range.
  if (core_ && on != same_min_max_qp_svc_ && params_.iTemporalLayerNum > 1)
    same_min_max_qp_svc_ = on;
  return 0;
}

int OpenH264EncoderImpl::SetFastQP(bool on) {
  if (!core_)
    return -7;
  // Encode calls this for each camera frame in some setups, so an unchanged state must return
  // before logging or touching the core.
  if (on == params_.bRCFastConverge)
    return 0;
  OH_LOG(LS_INFO, "info") << ", openh264 set fast_qp from "
                          << params_.bRCFastConverge << " to " << on << Bind();
  params_.bRCFastConverge = on;
  params_.iQpFrameDiff = 40;
  WelsEnc::SRcFastConverge f{on, 40};
  core_->SetOption(WelsEnc::ENCODER_OPTION_RC_FAST_CONVERGE, &f);
  return 0;
}

int OpenH264EncoderImpl::SetSpeedup(int index) {
  if (!core_)
    return -7;
  OH_LOG(LS_INFO, "info") << ", set speedup from " << params_.iEncSpeedupIdx
                          << " to " << index << Bind();
  params_.iEncSpeedupIdx = index;
  int32_t v = index;
  core_->SetOption(WelsEnc::ENCODER_OPTION_SPEEDUP, &v);
  return 0;
}

// Turns off one non-standard tool in the running encoder: kind 1 is in-block copy, kind 2 the
// non-standard rate control. Any other kind changes neither switch, but the record is still
// applied.
int OpenH264EncoderImpl::SetStandardStream(int kind) {
  OH_LOG(LS_INFO, "info") << ", openh264 SetStandardStream, old non_stand_scc="
                          << params_.bEnableIBC
                          << ", old non_stand_rcc=" << params_.bEnableRCC
                          << Bind();
  if (!core_)
    return -7;
  // The core has no option for either switch: the copy is cleared and
  // applied whole below, in every mode, since the effect is what counts.
  if (kind == 2)
    params_.bEnableRCC = false;
  else if (kind == 1)
    params_.bEnableIBC = false;
  // Entropy coding is settled again before the record is applied, so it goes out in the same step.
  // With the size switch on, a camera picture of 1280x720 gets 1 and one of 1920x1080 gets 0;
  // otherwise the nonzero modes go to 0.
  if (content_type_ == 0 && config_.size_dependent_entropy) {
    cabac_small_ = std::max(width_, height_) < 1301 ? 1 : 0;
    params_.iEntropyCodingModeFlag = cabac_small_;
  } else if (init_mode_ != 0) {
    cabac_small_ = 0;
    params_.iEntropyCodingModeFlag = 0;
  }
  ApplyParams();
  // The applied record brought its own rates along, so the current target and frame rate are sent
  // again to make sure the core ends on them.
  WelsEnc::SBitrateInfo b{4, target_bps_};
  core_->SetOption(WelsEnc::ENCODER_OPTION_BITRATE, &b);
  float f = frame_rate_;
  core_->SetOption(WelsEnc::ENCODER_OPTION_FRAME_RATE, &f);
  ReadParamsBack();
  return 0;
}

// Moves the core to the size in width_ and height_, which the caller must set first, then sends
// the rates again and, for camera content, picks the preset and minimum QP that suit the new area.
int OpenH264EncoderImpl::SetResolution() {
  OH_LOG(LS_INFO, "info") << ", openh264 SetResolution, oldW="
                          << params_.iPicWidth << " oldH=" << params_.iPicHeight
                          << " newW=" << width_ << " newH=" << height_
                          << ", cur maxqp_=" << max_qp_
                          << ", fastqp=" << params_.bRCFastConverge
                          << ", picid=" << picture_id_ << Bind();
  if (!core_)
    return -7;
  params_.iPicWidth = width_;
  params_.iPicHeight = height_;
  params_.sSpatialLayers[0].iVideoWidth = width_;
  params_.sSpatialLayers[0].iVideoHeight = height_;
  bool applied = false;
  if (content_type_ == 0 && config_.size_dependent_entropy) {
    const int32_t small = std::max(width_, height_) < 1301 ? 1 : 0;
    // Crossing the 1300 pixel limit changes the entropy mode, which travels in the full record, so
    // the new size goes out with it and the single resolution option is skipped.
    if (small != cabac_small_) {
      cabac_small_ = small;
      params_.iEntropyCodingModeFlag = small;
      ApplyParams();
      ApplyParams();
      applied = true;
    }
  }
  if (!applied) {
    WelsEnc::SResolution r{width_, height_};
    // The dedicated option is tried first; if the core refuses it, the full record carries the new
    // size instead.
    if (core_->SetOption(WelsEnc::ENCODER_OPTION_RESOLUTION_CHANGE, &r) == 0) {
      OH_LOG(LS_INFO, "info")
          << ", openh264 frame encoding non-stand RESOLUTION_CHANGE succeed"
          << ", picid=" << picture_id_ << Bind();
    } else {
      ApplyParams();
    }
  }
  params_.iTargetBitrate = target_bps_;
  params_.sSpatialLayers[0].iSpatialBitrate = target_bps_;
  params_.fMaxFrameRate = frame_rate_;
  params_.sSpatialLayers[0].fFrameRate = frame_rate_;
  WelsEnc::SBitrateInfo b{4, target_bps_};
  core_->SetOption(WelsEnc::ENCODER_OPTION_BITRATE, &b);
  float f = frame_rate_;
  core_->SetOption(WelsEnc::ENCODER_OPTION_FRAME_RATE, &f);
  ReadParamsBack();
  // Widened before multiplying so that large dimensions do not overflow 32 bits.
  const int64_t area = int64_t{width_} * height_;
  if (content_type_ == 0 &&
      (config_.adaptive_preset_row == 1 || config_.adaptive_preset_row == 2)) {
    const int p = CameraPresetForArea(config_.adaptive_preset_row, area,
                                      config_.camera_preset_plus_one);
    // Rows 1 and 2 touch the core on a real change of preset; row 0, further down, sets its preset
    // on each resize.
    if (p != preset_) {
      OH_LOG(LS_INFO, "info")
          << ", openh264 setPreset due to resolution change" << Bind();
      setPreset(p);
    }
  }
  if (content_type_ != 0)
    return 0;
  if (config_.adaptive_preset_row == 0) {
    const int p = CameraPresetForArea(0, area, config_.camera_preset_plus_one);
    if (p == 2) {
      OH_LOG(LS_INFO, "info")
          << ", openh264 setPreset=2 due to resolution less equal than "
             "480x270"
          << Bind();
    }
    setPreset(p);
  }
  // Above 76800 pixels (320x240) the configured minimum QP returns; at or below it a minimum of 16
  // or more drops to 15. A stream at 22 that shrinks to 320x180 goes to 15, and back to 22 at
  // 640x360. A minimum already at 15 or less needs no change on a small picture, so nothing is
  // sent.
  if (area > 76800) {
    min_qp_ = config_.camera_min_qp_8               ? 8
              : config_.camera_min_qp_selector == 1 ? 15
                                                    : 22;
  } else if (min_qp_ >= 16) {
    min_qp_ = 15;
  } else {
    return 0;
  }
  params_.iMinQp = min_qp_;
  params_.iMaxQp = max_qp_;
  WelsEnc::SQpRange q{min_qp_, max_qp_};
  core_->SetOption(WelsEnc::ENCODER_OPTION_MINMAX_QP, &q);
  OH_LOG(LS_INFO, "info")
      << ", openh264 re-set minqp according to resolution: minqp= " << min_qp_
      << " maxqp= " << max_qp_ << Bind();
  return 0;
}

// Splits receiver feedback into two kinds of 64-bit word. Any bit from 47 upwards marks a recovery
// request; otherwise bits 32 to 46 hold the frame number, 16 to 31 the IDR number and the low byte
// the type. 0x0000000500020004 is frame 5, IDR 2, type 4, which goes to the core as long-term
// reference marking feedback.
void OpenH264EncoderImpl::HandleFeedback(const std::vector<uint64_t>& words) {
  size_t n = words.size();
  if (n > kMaxFeedbackWords) {
    // A frame holds at most ten words: the rest is not read.
    OH_LOG(LS_WARNING, "info")
        << "feedback count " << n << " above " << kMaxFeedbackWords
        << ", handling " << kMaxFeedbackWords << Bind();
    n = kMaxFeedbackWords;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t w = words[i];
    if (w >> 47) {
      PassRecoveryRequest(w);
      // A recovery request must not reach the timestamp below: last_feedback_ms_ stands for
      // ordinary feedback, and PassRecoveryRequest derives its interval from it.
      continue;
    }
    const uint32_t frame_num = static_cast<uint32_t>((w >> 32) & 0x7fff);
    const uint32_t idr = static_cast<uint32_t>((w >> 16) & 0xffff);
    const uint32_t type = static_cast<uint32_t>(w & 0xff);
    last_feedback_ms_ = rtc::TimeMillis();
    if (frame_num == 0) {
      OH_LOG(LS_INFO, "info")
          << ", encoder received idr=" << idr
          << " feedback, this=" << static_cast<const void*>(this) << Bind();
    } else if (type == 3) {
      OH_LOG(LS_INFO, "info")
          << ", encoder received resolution changing feedback" << Bind();
    }
    if (type == 4 && core_) {
      OH_LOG(LS_VERBOSE, "info")
          << ", encoder received LTR_Marking_Feedback! frameNum=" << frame_num
          << ", idrNr=" << idr << Bind();
      WelsEnc::SLTRMarkingFeedback f{type, idr, static_cast<int32_t>(frame_num),
                                     0};
      core_->SetOption(WelsEnc::ENCODER_LTR_MARKING_FEEDBACK, &f);
    }
  }
}

// Unpacks a recovery request and passes it to the core together with a flag telling whether the
// core may answer with an IDR. The flag limits how often lost references lead to costly key
// frames.
void OpenH264EncoderImpl::PassRecoveryRequest(uint64_t w) {
  const int32_t cur_fn = static_cast<int32_t>((w >> 40) & 0x7f);
  const uint32_t pps = static_cast<uint32_t>((w >> 32) & 0xff);
  const uint32_t idr = static_cast<uint32_t>((w >> 16) & 0xffff);
  // Goes through a signed 16-bit type, so 0xffff arrives as -1 and not as 65535.
  const int32_t last_fn = static_cast<int16_t>(w & 0xffff);
  OH_LOG(LS_INFO, "info") << ", encoder received ltr recovery request, "
                             "rpsi_nat_str="
                          << w << ", lastCorFn=" << last_fn << ", IDRNr=" << idr
                          << ", curFn=" << cur_fn << Bind();
  const int64_t now = rtc::TimeMillis();
  // While ordinary feedback is fresh (under 5 seconds old) key frames are held 3 seconds apart;
  // without it 1 second is enough. A key frame 2 seconds ago thus bars an IDR in the first case
  // and allows one in the second.
  const int64_t interval =
      last_feedback_ms_ >= 0 && now - last_feedback_ms_ < 5000 ? 3000 : 1000;
  // Before any key frame was recorded an IDR is always allowed.
  const bool idr_allowed =
      last_key_frame_ms_ < 0 || now - last_key_frame_ms_ > interval;
  OH_LOG(LS_VERBOSE, "info")
      << ", encoder receive LTR_RECOVERY_REQUEST! idrInterval=" << interval
      << ", IAllowed=" << idr_allowed << Bind();
  if (!core_)
    return;
  // For screen content a repeat within the interval is dropped altogether, while other content
  // passes each request on. recovery_passed_ is needed because last_recovery_ms_ has no meaning
  // before the first request.
  if (content_type_ == 1 && recovery_passed_ &&
      now - last_recovery_ms_ <= interval)
    return;
  WelsEnc::SLTRRecoverRequest r{1, idr, pps, last_fn, cur_fn, 0, idr_allowed};
  core_->SetOption(WelsEnc::ENCODER_LTR_RECOVERY_REQUEST, &r);
  last_recovery_ms_ = now;
  recovery_passed_ = true;
}

void OpenH264EncoderImpl::HandleStandardStreamRequest(int request) {
  if (request != 1 && request != 2)
    return;
  // In mode 0 a request counts while the switch it would clear is still on, so a repeated request
  // does not apply the whole record again. The other modes pass it on each time.
  if (init_mode_ == 0 && !((request == 1 && params_.bEnableIBC) ||
                           (request == 2 && params_.bEnableRCC)))
    return;
  OH_LOG(LS_INFO, "info") << "encoder received standard stream request="
                          << request << ", need to reset-encoder!" << Bind();
  SetStandardStream(request);
}

// Trades quality for speed from the load of the preceding frames. Encode calls it before the core
// runs, so encode_time_ms_ belongs to an earlier frame. Counters must reach a multiple of the
// frame rate, which turns them into seconds and keeps a single slow frame from changing anything.
void OpenH264EncoderImpl::AdaptPreset() {
  if (!config_.screen_allow_scc && config_.adaptive_preset_row <= 0)
    return;
  // Nothing measured yet: with a rate of 0 every count would pass its
  // 2F/4F mark and the first frame would move the preset for no reason.
  if (rate_fps_ <= 0)
    return;
  // Milliseconds of encoding per second of video: 41 ms at 30 fps is 1230 and slow, 20 ms is 600
  // and fast, 13 ms is 390 and very fast. From 700 to 1200 all three counters restart.
  const int32_t load = encode_time_ms_ * rate_fps_;
  const int32_t f = rate_fps_;
  if (load >= 1201) {
    ++slow_frames_;
    fast_frames_ = 0;
    very_fast_frames_ = 0;
  } else if (load <= 699) {
    ++fast_frames_;
    slow_frames_ = 0;
    if (load <= 399)
      ++very_fast_frames_;
  } else {
    slow_frames_ = fast_frames_ = very_fast_frames_ = 0;
  }
  const bool screen = params_.iUsageType == 1;
  const uint32_t slices = params_.sSpatialLayers[0].sSliceArgument.uiSliceNum;
  if (slow_frames_ >= 2 * f && screen) {
    if (config_.screen_multi_slice && slices == 1) {
      OH_LOG(LS_INFO, "info")
          << ", encoding too slow: actual encT>1.2*default encT! lasts 2 "
             "seconds "
          << slow_frames_ << " frames! set sliceNum=2!" << Bind();
      slow_frames_ = 0;
    } else if (slow_frames_ >= 3 * f && params_.bEnableIBC &&
               params_.iEncSpeedupIdx == 0) {
      OH_LOG(LS_INFO, "info")
          << ", encoding too slow: actual encT>1.2*default encT! lasts 3 "
             "seconds "
          << slow_frames_ << " frames! set speedupIdx=1!" << Bind();
      SetSpeedup(1);
      slow_frames_ = 0;
    }
  } else if (slow_frames_ >= 2 * f && !screen) {
    if (preset_ > 0 && config_.adaptive_preset_row > 0) {
      OH_LOG(LS_INFO, "info")
          << ", encoding too slow: actual encT>1.2*default encT! lasts 3 "
             "seconds "
          << slow_frames_ << " frames! set preset=" << preset_ - 1 << Bind();
      setPreset(preset_ - 1);
      slow_frames_ = 0;
    }
  } else if (fast_frames_ >= 4 * f && screen) {
    // Undoes the earlier speedup after 4F fast frames. Going back needs a longer run than going
    // down, which damps switching to and fro.
    if (params_.iEncSpeedupIdx == 1 && params_.bEnableIBC) {
      OH_LOG(LS_INFO, "info")
          << ", encoding fast enough: actual encT<0.7*default encT! lasts 5 "
             "seconds "
          << fast_frames_ << " frames! set speedupIdx=0" << Bind();
      SetSpeedup(0);
      fast_frames_ = very_fast_frames_ = 0;
    } else if (very_fast_frames_ >= 30 * f && config_.screen_multi_slice &&
               slices == 2) {
      OH_LOG(LS_INFO, "info")
          << ", encoding fast enough: actual encT<0.4*default encT! lasts 30 "
             "seconds "
          << very_fast_frames_ << " frames! set sliceNum=1" << Bind();
      fast_frames_ = very_fast_frames_ = 0;
    }
  } else if (fast_frames_ >= 4 * f && !screen &&
             config_.adaptive_preset_row > 0) {
    // Climbing from -1 or 0 takes 4F fast frames. The last step from 1 to 2 asks for 30F very fast
    // ones, 900 at 30 fps.
    if (preset_ <= 0) {
      OH_LOG(LS_INFO, "info")
          << ", encoding fast enough: actual encT<0.7*default encT! lasts 5 "
             "seconds "
          << fast_frames_ << " frames! set preset=" << preset_ + 1 << Bind();
      setPreset(preset_ + 1);
      fast_frames_ = very_fast_frames_ = 0;
    } else if (preset_ == 1 && very_fast_frames_ >= 30 * f) {
      OH_LOG(LS_INFO, "info")
          << ", encoding fast enough: actual encT<0.4*default encT! lasts 30 "
             "seconds "
          << very_fast_frames_ << " frames! set preset=2" << Bind();
      setPreset(2);
      fast_frames_ = very_fast_frames_ = 0;
    }
  }
}

// Encodes one picture and delivers it through the callback before returning. The result is 0 on
// success, 1 when the core skipped the picture, and an error code otherwise. A 0 does not promise
// output: a frame type of 0 or an empty result also return it.
int OpenH264EncoderImpl::Encode(const std::shared_ptr<VideoFrame>& frame,
                                int frame_type) {
  if (!core_) {
    OH_LOG(LS_ERROR, "info") << "openh264 not initialized" << Bind();
    return kEncoderErrNoCallback;
  }
  if (!callback_) {
    OH_LOG(LS_ERROR, "info") << "callback is null" << Bind();
    return kEncoderErrNoCallback;
  }
  if (!frame || frame->type() != VideoFrame::kI420) {
    OH_LOG(LS_ERROR, "info")
        << "wrong frame type=" << (frame ? frame->type() : -1) << Bind();
    return -4;
  }
  const int64_t start = rtc::TimeMillis();
  // Lets a tuning record that arrives while running switch long-term references off without a new
  // InitEncode. Clearing the copy keeps this from repeating on later frames.
  if (config_.long_term_reference == 0 && params_.bEnableLongTermReference) {
    WelsEnc::SLTRConfig off{false, 0};
    core_->SetOption(WelsEnc::ENCODER_OPTION_LTR, &off);
    params_.bEnableLongTermReference = false;
    OH_LOG(LS_INFO, "info") << ", disable LTR" << Bind();
  }
  if (frame->has_feedback && frame->feedback_count != 0) {
    if (frame->feedback_count > kMaxFeedbackWords) {
      OH_LOG(LS_WARNING, "info")
          << "feedback count " << static_cast<int>(frame->feedback_count)
          << " above " << kMaxFeedbackWords << ", handling "
          << kMaxFeedbackWords << Bind();
    }
    const size_t n = std::min<size_t>(frame->feedback_count, kMaxFeedbackWords);
    HandleFeedback(std::vector<uint64_t>(frame->feedback_words,
                                         frame->feedback_words + n));
  }
  HandleStandardStreamRequest(frame->standard_stream_request);
  // Stands below the feedback and stream requests on purpose of order: a picture that is not to be
  // encoded still delivers both.
  if (frame_type == 0)
    return 0;
  if (frame_type != kVideoFrameKey)
    frame_type = kVideoFrameDelta;

  bool key = false;
  if (init_mode_ != 0) {
    // Outside mode 0, a key frame request within 600 ms of the last recorded key frame is coded as
    // a delta frame: with one at 10000 ms, a request at 10500 is dropped and one at 10601 is
    // honoured.
    key = frame_type == kVideoFrameKey &&
          (last_key_frame_ms_ < 0 || start - last_key_frame_ms_ > 600);
    if (content_type_ == 0 && config_.camera_high_max_qp)
      SetFastQP(true);
  } else {
    key = frame_type == kVideoFrameKey;
  }
  bool qp_limited = false;
  if (key) {
    core_->ForceIntraFrame(true);
    OH_LOG(LS_INFO, "info") << ", force encode key frame" << Bind();
    // A key frame soon after another gets the coarse 35 to 51 range to hold its size down.
    // qp_limited makes sure the normal range returns after this one picture.
    if (config_.key_frame_qp_limit && last_key_frame_ms_ >= 0 &&
        start < last_key_frame_ms_ + config_.key_frame_qp_limit_interval_ms) {
      OH_LOG(LS_INFO, "info") << ", set QP limit= i_op_min_qplimit_interval_="
                              << config_.key_frame_qp_limit_interval_ms
                              << " last_key_frame=" << last_key_frame_ms_
                              << " now=" << start << Bind();
      SetQPLimit(0, 0);
      qp_limited = true;
    }
  }

  // The stored size is updated first because SetResolution reads it. This runs before the core
  // sees the picture, whose dimensions must match the configured ones.
  if (frame->width != width_ || frame->height != height_) {
    const int32_t old_w = width_;
    const int32_t old_h = height_;
    width_ = frame->width;
    height_ = frame->height;
    const int64_t t0 = rtc::TimeMillis();
    SetResolution();
    auto e = std::make_shared<VideoEncoderEventReconfigure>();
    e->imp_name = imp_name_;
    e->reason = VideoEncoderEventReconfigure::kSizeChanged;
    e->old_width = old_w;
    e->old_height = old_h;
    e->new_width = width_;
    e->new_height = height_;
    e->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - t0);
    callback_->OnEncoderEvent(e);
  }

  // The planes are passed by pointer without a copy; `frame` keeps them alive during the
  // synchronous call to the core.
  WelsEnc::SSourcePicture pic{};
  pic.iColorFormat = WelsEnc::videoFormatI420;
  pic.pData[0] = frame->MutableDataY();
  pic.pData[1] = frame->MutableDataU();
  pic.pData[2] = frame->MutableDataV();
  pic.iStride[0] = frame->strides[0];
  pic.iStride[1] = frame->strides[1];
  pic.iStride[2] = frame->strides[2];
  pic.iPicWidth = frame->width;
  pic.iPicHeight = frame->height;
  pic.uiTimeStamp = frame->timestamp_ms;

  AdaptPreset();

  // Forced standard streams use nearly the full QP range. Reading the record back refreshes the
  // values this test looks at on the next frame.
  if (force_standard_ && (params_.iMinQp > 1 || params_.iMaxQp <= 50)) {
    WelsEnc::SQpRange q{1, 51};
    core_->SetOption(WelsEnc::ENCODER_OPTION_MINMAX_QP, &q);
    ReadParamsBack();
  }
  if (config_.force_three_temporal_layers && params_.iTemporalLayerNum == 1) {
    OH_LOG(LS_INFO, "info") << ", openh264 set temporal layer num=3 from 1, "
                               "due to !1v1 or bad network"
                            << Bind();
    params_.iTemporalLayerNum = 3;
    ApplyParams();
  } else if (content_type_ == 1 && config_.screen_fps_temporal_layers &&
             params_.iTemporalLayerNum == 2) {
    OH_LOG(LS_INFO, "info") << ", openh264 set temporal layer num=3 from "
                            << params_.iTemporalLayerNum << ", due to max fps("
                            << kScreenMaxFps << ") > 10" << Bind();
    params_.iTemporalLayerNum = 3;
    ApplyParams();
  }

  // Counted before the core runs, so pictures that fail or are skipped are included in
  // frames_submitted.
  ++submitted_frames_;
  WelsEnc::SFrameBSInfo info{};
  // The measured span includes encode_hook_, so time spent in the hook counts as load in
  // AdaptPreset.
  const int64_t t_enc = rtc::TimeMillis();
  if (encode_hook_)
    encode_hook_();
  const int rc = core_->EncodeFrame(&pic, &info);
  encode_time_ms_ = static_cast<int32_t>(rtc::TimeMillis() - t_enc);
  // The fraction is cut off: 29.97 becomes 29.
  rate_fps_ = static_cast<int32_t>(frame_rate_);
  // Placed before the error check so that the temporary range does not outlive a failed picture.
  if (qp_limited)
    SetQPNormal();
  if (rc != 0) {
    OH_LOG(LS_ERROR, "info")
        << ", OpenH264 frame encoding failed, EncodeFrame ret=" << rc << Bind();
    ReportError(kErrEncode, rc);
    return -1;
  }
  // Reported once in the life of the object, since neither Release nor InitEncode clears the flag.
  // The report comes before the output size is known, so a first picture that the core skips
  // triggers it too.
  if (!first_frame_reported_) {
    first_frame_reported_ = true;
    OH_LOG(LS_INFO, "event") << ", first frame encoded" << Bind();
    auto e = std::make_shared<VideoEncodingFirstFrame>();
    e->imp_name = imp_name_;
    e->frames_submitted = static_cast<uint16_t>(submitted_frames_);
    e->setup_cost_ms = init_cost_ms_;
    e->first_frame_latency_ms = static_cast<int32_t>(rtc::TimeMillis() - start);
    e->width = frame->width;
    e->height = frame->height;
    callback_->OnEncoderEvent(e);
  }
  const int core_type = info.eFrameType;
  if (core_type == WelsEnc::videoFrameTypeIDR ||
      core_type == WelsEnc::videoFrameTypeI) {
    OH_LOG(LS_INFO, "vlog")
        << ", OpenH264 frame encoding I frame ! IDRID=" << info.iIdrPicId
        << ", w=" << frame->width << ", h=" << frame->height
        << ", picid=" << ((picture_id_ + 1) & 0x7fff) << Bind();
  }

  // The size of the picture is the sum over all NAL units in all layers; it is needed before the
  // copy to size the buffer.
  int64_t total = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const WelsEnc::SLayerBSInfo& li = info.sLayerInfo[l];
    for (int n = 0; n < li.iNalCount; ++n)
      total += li.pNalLengthInByte[n];
  }
  // No bytes means no call to OnEncodedImage and no new picture id, so delivered frames stay
  // numbered without gaps.
  if (total == 0) {
    if (core_type == WelsEnc::videoFrameTypeSkip) {
      OH_LOG(LS_VERBOSE, "info")
          << "codec skip a frame if bitrate is not enough" << Bind();
      return 1;
    }
    return 0;
  }
  // The size of the raw I420 picture, with chroma rounded up for odd dimensions: 5x3 gives 15 + 2
  // * 3 * 2 = 27 bytes.
  const int64_t image =
      int64_t{frame->width} * frame->height +
      2 * int64_t{(frame->width + 1) / 2} * ((frame->height + 1) / 2);
  int64_t capacity = image;
  if (total > capacity) {
    // Noise at a low QP can outgrow the raw picture: the payload grows to
    // fit rather than being cut.
    OH_LOG(LS_WARNING, "info")
        << "Encoding produced more bytes than the original image data! "
           "Original bytes="
        << image << ", encoded bytes=" << total << "." << Bind();
    capacity = total;
  }
  auto* payload = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity)));
  if (!payload)
    return -1;
  size_t at = 0;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const WelsEnc::SLayerBSInfo& li = info.sLayerInfo[l];
    // The NAL units of a layer lie back to back in pBsBuf, so one copy of their summed length
    // moves them all. Copying also frees the output from the core's buffer, which the next picture
    // reuses.
    size_t layer_bytes = 0;
    for (int n = 0; n < li.iNalCount; ++n)
      layer_bytes += static_cast<size_t>(li.pNalLengthInByte[n]);
    memcpy(payload + at, li.pBsBuf, layer_bytes);
    at += layer_bytes;
  }
  const int out_type = core_type == WelsEnc::videoFrameTypeIDR ? 1
                       : core_type >= 2 && core_type <= 5      ? 2
                                                               : 0;
  auto out = EncodedVideoFrame::Create(
      payload, static_cast<int>(total), frame->width, frame->height,
      static_cast<int>(ssrc_), frame->timestamp_ms, frame->timestamp_us,
      out_type, frame->rotation, EncodedVideoFrame::kH264);

  EncodedFrameDetails d;
  WelsEnc::SEncoderStatistics st{};
  core_->GetOption(WelsEnc::ENCODER_OPTION_GET_STATISTICS, &st);
  d.qp = static_cast<uint8_t>(st.uiAverageFrameQP);
  if (config_.calc_psnr)
    d.psnr = (8 * info.fPsnrY + info.fPsnrU + info.fPsnrV) / 8;
  d.temporal_layer_id = info.sLayerInfo[0].uiTemporalId;
  // Needs an earlier reference picture; a negative last_ref_poc_ means there is none yet.
  if (out_type == 2 && last_ref_poc_ >= 0) {
    bool recovery = false;
    d.reference_picture_id_delta = static_cast<uint8_t>(
        RefPictureIdDelta(info.iPicOrderCnt, last_ref_poc_, &recovery));
    if (recovery) {
      OH_LOG(LS_INFO, "info") << ", OpenH264 frame encoding ltr recovery frame"
                              << ", ref_pic_id_delta=0, picid=" << picture_id_
                              << ", curPoc=" << info.iPicOrderCnt
                              << ", refPoc=" << last_ref_poc_ << Bind();
    }
  }
  // Updated after the delta was computed, as otherwise the frame would be measured against itself.
  // Frames that others do not refer to leave the value alone.
  if (info.bReferenced || out_type == 1)
    last_ref_poc_ = info.iPicOrderCnt;
  // Advances within 15 bits, so 32767 is followed by 0. The frame carries the new value.
  picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7fff);
  d.picture_id = picture_id_;
  d.non_standard_screen_content = params_.bEnableIBC;
  d.non_standard_rate_control = params_.bEnableRCC;
  d.key_frame = out_type == 1;
  d.sample_pts_us = frame->timestamp_us;
  d.dts_us = frame->timestamp_us;
  d.encode_start_ms = start;
  d.encode_finish_ms = rtc::TimeMillis();
  // A stream with a single layer is labelled 3 instead of the core's layer id, unless the single
  // layer came from the tuning switch.
  if (temporal_layers_ == 1 && !config_.disable_temporal_layers)
    d.temporal_layer_id = 3;
  SetEncodedFrameDetails(out.get(), d);

  OH_LOG(LS_VERBOSE, "info")
      << "encoded qp=" << static_cast<int>(d.qp) << ", bps=" << st.uiBitRate
      << ", fps=" << st.fLatestFrameRate << ", target bps=" << target_bps_
      << ", target fps=" << frame_rate_
      << ", T=" << static_cast<int>(d.temporal_layer_id) << ", qp range ["
      << params_.iMinQp << ", " << params_.iMaxQp
      << "], fastqp=" << params_.bRCFastConverge
      << ", sameMinMaxQpSvc=" << same_min_max_qp_svc_ << ", w=" << frame->width
      << ", h=" << frame->height << ", len=" << total << ", ftype=" << out_type
      << ", preset=" << preset_ << ", pictureid=" << picture_id_
      << ", encT=" << encode_time_ms_ << Bind();
  if (out_type == 1) {
    // The very first output of this object does not record a key frame time, so the next key frame
    // request is not held back by the intervals that depend on it.
    if (first_key_seen_)
      last_key_frame_ms_ = rtc::TimeMillis();
    if (last_key_frame_ms_ >= 0 && first_key_log_pending_) {
      OH_LOG(LS_INFO, "info")
          << "first_key_request_res_time=" << rtc::TimeMillis() << Bind();
      first_key_log_pending_ = false;
    }
  }
  first_key_seen_ = true;
  // Runs on the calling thread, after all state for this frame is updated. The callback's own
  // result is not passed on: Encode returns 0 either way.
  callback_->OnEncodedImage(out);
  return 0;
}

// Lists H.264 as the one supported format, matching the check in CreateVideoEncoder.
InternalEncoderFactory::InternalEncoderFactory() {
  VideoEncoderFormat f;
  f.codec = VideoCodecBlock{};
  f.codec.codec_type = kVideoCodecH264;
  formats_.push_back(f);
}

// Returns null for any other codec, so callers must check. The new encoder has no core yet:
// InitEncode and a registered callback are needed before Encode accepts pictures.
std::unique_ptr<VideoEncoder> InternalEncoderFactory::CreateVideoEncoder(
    const VideoEncoderFormat& format) {
  if (format.codec.codec_type != kVideoCodecH264)
    return nullptr;
  return std::make_unique<OpenH264EncoderImpl>(format);
}

}  // namespace avbase
