/*
 * Compresses video frames with a VideoToolbox session and hands each result to a registered
 * callback as an Annex B frame. Encode turns the input into a pixel buffer, by sharing, cropping
 * and scaling, or copying, and submits it with a heap record that returns through OnFrameEncoded
 * to HandleOutput on the session's output thread. InitEncode only stores settings; the session is
 * made by the first Encode and remade when the size changes, the buffer pool is missing or input
 * has paused. InitEncode and RegisterEncodeCompleteCallback must come before Encode, and Release
 * ends the session before it forgets the callback. The pending output state is guarded by a mutex,
 * and a hardware failure that software could take over is returned as -13.
 */
#include "encoders/videotoolbox_encoder.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/rtc_base/property_database.h"
#include "base/rtc_base/time_utils.h"
#include "base/video/nalu_rewriter.h"
#include "base/video/nv12_scale.h"
#include "core/native_pixel_buffer.h"
#include "encoders/encoded_frame_details.h"
#include "encoders/encoder_log.h"
#include "libyuv/convert_from.h"

namespace avbase {

namespace {

using platform::CMSampleBufferRef;
using platform::CVPixelBufferPoolRef;
using platform::CVPixelBufferRef;
using platform::OSStatus;
using platform::VTPropertyValue;

constexpr char kClass[] = "VideoToolboxEncoder";

// Input more than this far apart means the application paused: the session
// is remade rather than trusted to resume.
constexpr int64_t kPauseResetMs = 2000;
// In mode 1 a key frame asked for this soon after the last one waits until
// the window has passed: the outputs re-ask after every connection, and key
// frames are expensive. It is deferred, never dropped: the last key frame may
// be the one the receiver lost (a pacer clean-up throws it away), and the
// receiver asks once per frame it could not complete, not again for the
// undecodable frames after it.
constexpr int64_t kKeyFrameRequestWindowMs = 600;
// Frames logged one by one after each session reset.
constexpr int32_t kLoggedFramesAfterReset = 10;

// Hardware error events (major codes).
constexpr int kErrorCreateSession = -11101001;
// Reported with the platform status as the minor code; the session keeps running without the
// limit.
constexpr int kErrorDataRateLimits = -11101002;
// Reported on the I420 path only; the native path reports the crop-and-scale code when it cannot
// get a buffer.
constexpr int kErrorNoPixelBuffer = -11101003;
constexpr int kErrorCopyI420 = -11101004;
// Also covers a native frame that carries no platform pixel buffer.
constexpr int kErrorCropAndScale = -11101005;
constexpr int kErrorEncodeFrame = -11101006;
constexpr int kErrorOutput = -11101007;

// Read afresh by Encode and SetRates, so a move to or from the background takes effect at their
// next call.
bool VtAppInBackground() {
  return rtc::PropertyDatabase::Instance()->GetAppState().app_background != 0;
}

// Support is inferred from the list of export presets, which needs no trial session. InitEncode
// asks only when H.265 is wanted.
bool HevcSupported() {
  const std::vector<std::string> presets =
      platform::AVAssetExportSessionAllExportPresets();
  return std::find(presets.begin(), presets.end(),
                   platform::AVAssetExportPresetHEVCHighestQuality) !=
         presets.end();
}

// A time in ms; 0 for an invalid time (the platform leaves the decode time
// of some samples unset).
int64_t ToMillis(const platform::CMTime& time) {
  // The timescale test also keeps the division below from dividing by zero.
  if (!platform::CMTIME_IS_VALID(time) || time.timescale <= 0)
    return 0;
  // The fraction is cut off: value 3000 at timescale 90000 gives 3000000 / 90000 = 33 ms. Times
  // submitted by Encode use timescale 1000 and so come through unchanged.
  return time.value * 1000 / time.timescale;
}

// Gives the starting point of the picture ids, so that two encoders are unlikely to begin with the
// same number.
uint16_t RandomPictureId() {
  // One step of xorshift64* seeded with the clock.
  uint64_t x = static_cast<uint64_t>(rtc::TimeMicros());
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  // The mask keeps 15 bits, 0 to 32767, the same range HandleOutput wraps in. HandleOutput adds
  // one before use, so a start of 32767 makes the first id 0.
  return static_cast<uint16_t>((x * 0x2545F4914F6CDD1DULL) & 0x7fff);
}

// Both formats share one memory layout, a Y plane and a plane of interleaved UV pairs, and differ
// only in the range of the levels. The scaler can therefore read either.
bool IsBiPlanar420(CVPixelBufferRef buffer) {
  const platform::OSType format =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  return format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
         format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

}  // namespace

// What HandleOutput must know about a frame as it was when submitted. A resize changes width_ and
// height_ before the old session has delivered its last frames, so the output side takes the size
// from here and not from the encoder. Encode owns the record until the session accepts the frame;
// OnFrameEncoded frees it afterwards.
struct VideoToolboxEncoder::EncodeFrameRecord {
  int32_t width = 0;
  int32_t height = 0;
  // Also the presentation time given to the session, in milliseconds.
  int64_t timestamp_ms = 0;
  // Becomes both presentation and decode time of the output when frames are not reordered, which
  // keeps the microseconds the session's clock would lose.
  int64_t timestamp_us = 0;
  // Local clock, not capture time; the first-frame latency is counted from here.
  int64_t submit_ms = 0;
  // The input frame's two further time values; the frame record of this
  // system has none, so they travel as 0.
  int64_t extra_time_a = 0;
  int64_t extra_time_b = 0;
  // The pixels are not turned; the value travels on with the encoded frame.
  int32_t rotation = 0;
  int32_t frames_since_reset = 0;
  ColorSpace color_space;
};

// Finds the largest centred part of the source that has the encode aspect ratio. A 1920x1080
// source for 640x640 gives e = 1080 and the rectangle x 420, y 0, 1080x1080. A 1080x1920 source
// for 640x360 gives e = 3413, so the height becomes 1080 * 360 / 640 = 607 and y becomes 657.
CropRect ComputeCrop(int source_width,
                     int source_height,
                     int encode_width,
                     int encode_height) {
  CropRect crop{0, 0, source_width, source_height};
  if (source_width <= 0 || source_height <= 0 || encode_width <= 0 ||
      encode_height <= 0) {
    // Returning the whole source here also guards the divisions below. CropAndScalePixelBuffer
    // refuses an empty rectangle later on.
    return crop;
  }
  // The source width that has the encode aspect ratio at the source height.
  const int64_t e =
      static_cast<int64_t>(source_height) * encode_width / encode_height;
  // Both directions are tested because each division truncates. 853x480 for 1280x720 passes the
  // first test but gives 479 rows in the second; it then falls to the last branch, where spare is
  // 0 and the result is still the whole source.
  if (source_width == e && source_height == static_cast<int64_t>(source_width) *
                                                encode_height / encode_width) {
    return crop;
  }
  if (e > source_width) {
    // Narrower source: full width, a centred band of rows.
    crop.height = static_cast<int>(static_cast<int64_t>(source_width) *
                                   encode_height / encode_width);
    // An odd number of spare rows puts the extra one above the picture: 1313 spare rows give y =
    // 657 and leave 656 below.
    crop.y = (source_height - crop.height + 1) / 2;
  } else {
    // Wider source: full height, centred columns on a 4-pixel grid; a few
    // spare columns are not worth a shift.
    crop.width = static_cast<int>(e);
    const int spare = source_width - crop.width;
    // Rounds half the spare up to a multiple of 4: 840 gives 420, 7 gives 4, 6 gives 0. From 7
    // upwards the result cannot exceed the spare, so the crop stays inside the source. An even x
    // also starts the interleaved chroma on a U byte.
    crop.x = spare <= 6 ? 0 : ((spare + 1) / 2 + 3) / 4 * 4;
  }
  return crop;
}

// Must run for each new session, since the offset is learned from that session's first outputs. -1
// means no offset is known yet, and INT64_MIN lets the first decode time pass the ordering step
// unchanged.
void ReorderedTimestampRebaser::Reset() {
  output_count_ = 0;
  first_pts_ms_ = 0;
  pts_offset_ms_ = -1;
  last_dts_ms_ = INT64_MIN;
}

// With reordering, a picture can have a presentation time earlier than the session's decode time.
// The gap between the first two outputs' presentation times is taken off the decode times to make
// up for this. Outputs with pts 1000, 1099, 1033 and dts 1000, 1033, 1066 learn an offset of 99;
// the shifted 934 and 967 are then lifted to 1000, which is not later than either pts. Call it
// once per output, in output order, because it counts them.
int64_t ReorderedTimestampRebaser::Rebase(int64_t pts_ms, int64_t dts_ms) {
  if (first_pts_ms_ == 0)
    first_pts_ms_ = pts_ms;
  else if (output_count_ == 1)
    pts_offset_ms_ = pts_ms - first_pts_ms_;
  ++output_count_;
  // An offset that is unknown (-1) or negative shifts nothing.
  dts_ms -= std::max<int64_t>(pts_offset_ms_, 0);
  // Catches a decode time the platform left unset, which ToMillis turned into 0, as well as one
  // the shift has pushed to zero or below.
  if (dts_ms <= 0)
    dts_ms = pts_ms;
  // Muxers and decoders need decode times in order.
  dts_ms = std::max(dts_ms, last_dts_ms_);
  last_dts_ms_ = dts_ms;
  return dts_ms;
}

// Reads the stream label and ssrc from the format's parameters; both may be absent. No platform
// object is made here.
VideoToolboxEncoder::VideoToolboxEncoder(const VideoEncoderFormat& format)
    : picture_id_(RandomPictureId()) {
  stream_label_ = FormatParam(format, kParamStreamLabel).value_or("");
  if (std::optional<std::string> ssrc = FormatParam(format, kParamSsrc)) {
    uint32_t value = 0;
    const char* end = ssrc->data() + ssrc->size();
    auto [ptr, ec] = std::from_chars(ssrc->data(), end, value);
    // The whole string must be digits and fit 32 bits. "12a" stops before the end and "4294967296"
    // overflows; both leave ssrc_ at its initial value and are only logged.
    if (ec == std::errc() && ptr == end && !ssrc->empty()) {
      ssrc_ = value;
    } else {
      ENCODER_LOG(LS_WARNING, kClass, "api")
          << "ignoring ssrc that is not an unsigned decimal number: " << *ssrc;
    }
  }
  ENCODER_LOG(LS_INFO, kClass, "api") << "ctor";
}

// The session holds a bare pointer to this object, so it has to be stopped before the members go.
// If Release was not called, the callback is still registered and gets the destroy event from
// here, so it must still be alive.
VideoToolboxEncoder::~VideoToolboxEncoder() {
  ENCODER_LOG(LS_INFO, kClass, "api") << "dtor";
  DestroyCompressionSession();
}

// Stores the settings and picks codec and profile without touching the platform session. Only mode
// 0 can return -13 here, for a size below the minimum.
int VideoToolboxEncoder::InitEncode(const VideoEncoderSettings& settings,
                                    int init_mode) {
  width_ = settings.width;
  height_ = settings.height;
  // Zero matches no real buffer, so the next native frame has its crop computed anew.
  crop_source_width_ = 0;
  crop_source_height_ = 0;
  // Zero switches off the pause test for the first frame of the run.
  last_input_ms_ = 0;
  frames_since_reset_ = 0;
  last_input_log_ms_ = 0;
  int32_t codec_type = settings.codec.codec_type;
  // Decided before codec_type_ is stored, so that the profile, the session and the handling of the
  // output all follow the codec really used.
  if (codec_type == kVideoCodecH265 && !HevcSupported()) {
    codec_type = kVideoCodecH264;
    ENCODER_LOG(LS_WARNING, kClass, "api")
        << "not support h265, fallback to h264!";
  }
  codec_type_ = codec_type;
  // 1500 kbps is stored as 1500000 bps. It reaches the session when ConfigureCompressionSession
  // runs.
  target_bitrate_bps_ = settings.start_bitrate_kbps * 1000;
  key_frame_interval_s_ = static_cast<uint32_t>(settings.key_frame_interval_s);
  allow_frame_reordering_ = settings.allow_b_frames != 0;
  if (codec_type == kVideoCodecH265) {
    profile_level_ = settings.codec.hevc_profile == 2
                         ? platform::kVTProfileLevel_HEVC_Main10_AutoLevel
                         : platform::kVTProfileLevel_HEVC_Main_AutoLevel;
  } else {
    // 1 and 2 give Baseline, 4 and 5 High, and 3 shares Main with every other value. The AutoLevel
    // constants leave the level to the platform.
    switch (settings.codec.profile) {
      case 1:
      case 2:
        profile_level_ = platform::kVTProfileLevel_H264_Baseline_AutoLevel;
        break;
      case 4:
      case 5:
        profile_level_ = platform::kVTProfileLevel_H264_High_AutoLevel;
        break;
      default:
        profile_level_ = platform::kVTProfileLevel_H264_Main_AutoLevel;
        break;
    }
  }
  frame_rate_ = settings.frame_rate;
  init_mode_ = init_mode;
  background_switch_to_software_ = settings.background_switch_to_software != 0;
  ENCODER_LOG(LS_INFO, kClass, "api")
      << "start to init encoder, background_switch_to_software_:"
      << background_switch_to_software_;
  // This also skips the minimum-size check, so outside mode 0 a small size is not refused here.
  if (init_mode != 0)
    return 0;  // the first Encode makes the session

  // Mode 0 replaces the interval in seconds with the one in milliseconds. 2500 becomes 2 s;
  // anything below 1000, zero included, would truncate to 0 and becomes 600 s instead.
  key_frame_interval_s_ =
      settings.key_frame_interval_ms < 1000
          ? 600
          : static_cast<uint32_t>(settings.key_frame_interval_ms / 1000);
  ENCODER_LOG(LS_INFO, kClass, "api")
      << "start to init encoder, codec_type=" << codec_type << ", w=" << width_
      << ", h=" << height_ << ", profile=" << profile_level_
      << ", bitrate=" << target_bitrate_bps_
      << ", b_frames=" << allow_frame_reordering_.load()
      << ", keyframe_interval=" << key_frame_interval_s_
      << "s, bind={ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  // Comparing long and short sides makes the limit independent of orientation: 720x1280 is judged
  // just like 1280x720.
  const int longer = std::max(width_, height_);
  const int shorter = std::min(width_, height_);
  // A size not known yet is accepted; the first frame brings its own and the session is made to
  // fit it.
  if (longer <= 0 || shorter <= 0)
    return 0;
  // A size equal to the minimum passes; one side below it is enough to refuse.
  if (longer < min_long_side_ || shorter < min_short_side_) {
    ENCODER_LOG(LS_WARNING, kClass, "api")
        << "video size is less than min size, fallback to software encoder!"
        << " bind:{ssrc=" << ssrc_ << ", stream_label=" << stream_label_ << "}";
    return kEncoderErrFallbackToSoftware;
  }
  return 0;
}

// The session goes first because stopping it still delivers accepted frames, and the destroy event
// follows them. Clearing the callback earlier would lose both.
int VideoToolboxEncoder::Release() {
  ENCODER_LOG(LS_INFO, kClass, "api") << "release";
  DestroyCompressionSession();
  callback_ = nullptr;
  return 0;
}

int VideoToolboxEncoder::RegisterEncodeCompleteCallback(
    VideoEncoderCallback* callback) {
  // The output thread may read this at the same time. Code that calls the callback loads the
  // pointer once into a local, so its null test and its call use the same value.
  callback_ = callback;
  return 0;
}

// Submits one frame. 0 also covers frames skipped on purpose, -1 means this frame was lost but
// later ones may succeed, and -13 asks the caller to go on in software. The encoded picture
// arrives later through HandleOutput, not from this call.
int VideoToolboxEncoder::Encode(const std::shared_ptr<VideoFrame>& frame,
                                int frame_type) {
  if (!callback_.load()) {
    ENCODER_LOG(LS_ERROR, kClass, "info") << "encoder callback is null!";
    return kEncoderErrNoCallback;
  }
  if (!frame)
    return -1;
  // Remembered before any early return: the plugin has already let go of
  // the request, and a frame skipped here must not take it along.
  const bool key_requested = frame_type == kVideoFrameKey;
  if (key_requested)
    key_frame_pending_ = true;
  // Without the switch flag the frame is dropped and reported as success. last_input_ms_ is left
  // alone, so two seconds or more in the background count as a pause and remake the session on
  // return.
  if (VtAppInBackground())
    return background_switch_to_software_ ? kEncoderErrFallbackToSoftware : 0;
  // With 1000 accepted last, 1000 and 990 are skipped and 1001 goes on. A session reset puts the
  // mark back to -1.
  if (last_submitted_time_ms_ >= frame->timestamp_ms)
    return 0;  // not newer than the last accepted frame

  const int64_t now = rtc::TimeMillis();
  bool pause_reset = false;
  // A gap of 1999 ms keeps the session, 2000 ms remakes it.
  if (last_input_ms_ > 0 && now - last_input_ms_ >= kPauseResetMs) {
    ENCODER_LOG(LS_INFO, kClass, "info")
        << "need to reset session due to pause " << now - last_input_ms_
        << "ms";
    pause_reset = true;
  }
  last_input_ms_ = now;

  // After a successful prepare step this holds one reference that belongs to Encode. On failure
  // there is nothing to release.
  CVPixelBufferRef buffer = nullptr;
  bool reset = false;
  bool force_key_frame = false;
  // Every type other than a pixel buffer takes the I420 path; one without planes in memory is
  // turned down there when the copy is tried.
  const int prepared =
      frame->type() == VideoFrame::kPixelBuffer
          ? PrepareNativeInput(*frame, pause_reset, &buffer, &reset,
                               &force_key_frame)
          : PrepareI420Input(*frame, pause_reset, &buffer, &reset);
  if (prepared != 0)
    return prepared;
  // Nothing encoded by the old session can serve as a reference in the new one, so its first frame
  // has to be a key frame.
  force_key_frame |= reset;

  if (!force_key_frame && key_frame_pending_) {
    if (key_requested)
      ENCODER_LOG(LS_INFO, kClass, "info") << "required key video frame!";
    const int64_t last_key_ms = last_key_frame_ms_.load();
    // With the last key frame output at 10000, a request at 10400 is held, still held at 10600,
    // and granted to the first frame from 10601 on. Other modes, and a run without any key frame
    // so far, grant it at once.
    if (init_mode_ == 1 && last_key_ms > 0 &&
        now - last_key_ms <= kKeyFrameRequestWindowMs) {
      if (key_requested) {
        ENCODER_LOG(LS_INFO, kClass, "info")
            << "key frame required time < 600ms , set is_keyframe_required = "
               "false";
      }
    } else {
      force_key_frame = true;
    }
  }
  platform::CFDictionary frame_properties;
  if (force_key_frame) {
    frame_properties[platform::kVTEncodeFrameOptionKey_ForceKeyFrame] = true;
    ENCODER_LOG(LS_INFO, kClass, "info")
        << "force encode key frame!"
        << ", bind:{ssrc=" << ssrc_ << ", stream=" << stream_label_ << "}";
  }

  // Starts the individual log lines again for a new session. Once ten frames are logged the
  // counter stays at ten until the next reset.
  if (reset)
    frames_since_reset_ = 0;
  const bool log_frame = frames_since_reset_ < kLoggedFramesAfterReset;
  if (log_frame) {
    ++frames_since_reset_;
    ENCODER_LOG(LS_INFO, kClass, "info")
        << "encode input num=" << frames_since_reset_ << ", w=" << width_
        << ", h=" << height_
        << ", input interval ms=" << now - last_input_log_ms_
        << ", capture_ntp_time_ms_=" << frame->timestamp_ms;
    last_input_log_ms_ = now;
  }

  auto record = std::make_unique<EncodeFrameRecord>();
  record->width = width_;
  record->height = height_;
  record->timestamp_ms = frame->timestamp_ms;
  record->timestamp_us = frame->timestamp_us;
  record->submit_ms = now;
  record->rotation = frame->rotation;
  record->frames_since_reset = frames_since_reset_;
  record->color_space = frame->color_space;
  // Counted before the call because the output may arrive before the call returns, and the
  // first-frame event reports this number. Refused frames count too.
  ++submitted_count_;
  const int64_t call_start_ms = rtc::TimeMillis();
  // The time is in milliseconds, hence timescale 1000. The invalid time means the duration is not
  // known, and the record is the per-frame pointer the session hands back to OnFrameEncoded.
  const OSStatus status = platform::VTCompressionSessionEncodeFrame(
      session_, buffer, platform::CMTimeMake(frame->timestamp_ms, 1000),
      platform::kCMTimeInvalid, force_key_frame ? &frame_properties : nullptr,
      record.get(), nullptr);
  // Gives up Encode's own reference whether or not the frame was accepted; the session retains
  // what it still needs.
  platform::CVPixelBufferRelease(buffer);
  if (log_frame) {
    ENCODER_LOG(LS_INFO, kClass, "info")
        << ", encode api cost ms=" << rtc::TimeMillis() - call_start_ms;
  }
  if (status == 0) {
    record.release();  // the output handler frees it
    // Moved only for accepted frames, so a refused frame does not block another with the same
    // time.
    last_submitted_time_ms_ = frame->timestamp_ms;
    // A request stays pending until a frame forced to be a key frame has been accepted, so it
    // survives a failed submission.
    if (force_key_frame)
      key_frame_pending_ = false;
    return 0;
  }

  // Not accepted: the session will never hand the record back.
  record.reset();
  ENCODER_LOG(LS_ERROR, kClass, "info")
      << "Failed to encode frame with code=" << status;
  ReportError(kErrorEncodeFrame, status);
  // Remakes the session now so that the next Encode finds a working one. The current frame is not
  // submitted again and still returns -1; only a failed remake becomes -13.
  if (status == platform::kVTInvalidSessionErr) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Invalid compression session, resetting.";
    if (ResetCompressionSession(frame->color_space) != 0 || !session_) {
      ENCODER_LOG(LS_ERROR, kClass, "info")
          << "failed to reset session, fallback to software encoder!";
      return kEncoderErrFallbackToSoftware;
    }
  }
  return -1;
}

// Delivers a retained buffer of the encode size, either the source itself or a scaled copy. It
// remakes the session first when needed and tells Encode through reset. Returns -1 when no buffer
// could be made and -13 when no session could.
int VideoToolboxEncoder::PrepareNativeInput(const VideoFrame& frame,
                                            bool pause_reset,
                                            CVPixelBufferRef* buffer,
                                            bool* reset,
                                            bool* force_key_frame) {
  CVPixelBufferRef source = GetNativePixelBuffer(frame);
  if (!source) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "native frame without a platform pixel buffer";
    ReportError(kErrorCropAndScale, 0);
    return -1;
  }
  // The frame's own width and height set the encode size; the buffer may be of another size. A
  // 1920x1080 buffer in a frame marked 1280x720 is scaled down to 1280x720.
  const int source_width =
      static_cast<int>(platform::CVPixelBufferGetWidth(source));
  const int source_height =
      static_cast<int>(platform::CVPixelBufferGetHeight(source));
  // Sizes compare side by side: a rotated frame has the same area but needs
  // a new session and a new crop.
  const bool size_changed = frame.width != width_ || frame.height != height_;
  // A session without a pool is treated like no session at all, since scaling draws its buffers
  // from the pool.
  const bool no_pool =
      !session_ || !platform::VTCompressionSessionGetPixelBufferPool(session_);
  if (!size_changed && !no_pool && !pause_reset) {
    // Only the source buffer changed size. The session still fits, so a new crop is enough and no
    // key frame is needed.
    if (source_width != crop_source_width_ ||
        source_height != crop_source_height_) {
      ENCODER_LOG(LS_INFO, kClass, "info")
          << "video encoder scaleWidth old_width=" << crop_source_width_
          << ", new_width=" << source_width
          << ", old_height=" << crop_source_height_
          << ", new_height=" << source_height;
      ConfigureCropSize(source_width, source_height);
    }
  } else {
    const int old_width = width_;
    const int old_height = height_;
    // The first session is not a reconfiguration: only a replaced one sends that event.
    const bool had_session = session_ != nullptr;
    // Must be set before the reset, which creates the session at width_ by height_. The old values
    // are kept for the event.
    width_ = frame.width;
    height_ = frame.height;
    const int64_t start_ms = rtc::TimeMillis();
    const int result = ResetCompressionSession(frame.color_space);
    if (had_session) {
      // When several causes apply, the size change is reported first, then the missing pool, then
      // the pause.
      SendReconfigure(size_changed ? VideoEncoderEventReconfigure::kSizeChanged
                      : no_pool
                          ? VideoEncoderEventReconfigure::kNoPixelBufferPool
                          : VideoEncoderEventReconfigure::kPause,
                      old_width, old_height, result, start_ms);
    }
    // session_ is null after a failed creation, so a later frame, even of the same size, tries
    // again as a missing pool.
    if (result != 0 || !session_) {
      ENCODER_LOG(LS_ERROR, kClass, "info")
          << "failed to reset session, fallback to software encoder!";
      return kEncoderErrFallbackToSoftware;
    }
    *reset = true;
    ConfigureCropSize(source_width, source_height);
    ENCODER_LOG(LS_INFO, kClass, "info")
        << "video encoder scaleWidth=" << width_ << ", scalheight=" << height_;
  }
  // The extra reference balances the release Encode does after submitting, so both outcomes of
  // this method are handled alike.
  if (source_width == width_ && source_height == height_) {
    *buffer = platform::CVPixelBufferRetain(source);  // no copy
    return 0;
  }
  *buffer = CropAndScalePixelBuffer(source, frame.color_space, force_key_frame);
  if (!*buffer) {
    ReportError(kErrorCropAndScale, 0);
    return -1;
  }
  return 0;
}

// Stores the crop together with the source size it was computed for. PrepareNativeInput compares
// against that size to see when the crop is out of date; a changed encode size must come through
// here too.
void VideoToolboxEncoder::ConfigureCropSize(int source_width,
                                            int source_height) {
  ENCODER_LOG(LS_INFO, kClass, "api")
      << "begin ConfigureCropSize, sW=" << source_width
      << ", sH=" << source_height;
  crop_ = ComputeCrop(source_width, source_height, width_, height_);
  crop_source_width_ = source_width;
  crop_source_height_ = source_height;
  ENCODER_LOG(LS_INFO, kClass, "api")
      << "end ConfigureCropSize, video crop_scale x=" << crop_.x
      << ", y=" << crop_.y << ", cropW=" << crop_.width
      << ", cropH=" << crop_.height;
}

// Returns a new buffer of the encode size that the caller must release, or null. It relies on
// crop_ having been computed for this source. If it has to remake the session, it asks for a key
// frame through force_key_frame.
CVPixelBufferRef VideoToolboxEncoder::CropAndScalePixelBuffer(
    CVPixelBufferRef source,
    const ColorSpace& color_space,
    bool* force_key_frame) {
  // The scaler reads NV12; a crop that does not fit the source would read
  // outside it.
  const int source_width =
      static_cast<int>(platform::CVPixelBufferGetWidth(source));
  const int source_height =
      static_cast<int>(platform::CVPixelBufferGetHeight(source));
  if (!IsBiPlanar420(source) || crop_.width <= 0 || crop_.height <= 0 ||
      crop_.x < 0 || crop_.y < 0 || crop_.x + crop_.width > source_width ||
      crop_.y + crop_.height > source_height || width_ <= 0 || height_ <= 0) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "cannot crop and scale a native buffer of format "
        << platform::CVPixelBufferGetPixelFormatType(source) << ", "
        << source_width << "x" << source_height;
    return nullptr;
  }
  CVPixelBufferPoolRef pool =
      platform::VTCompressionSessionGetPixelBufferPool(session_);
  // PrepareNativeInput has tested the pool already or has just made a session, so this handles a
  // pool that went away since, or a new session that has none yet.
  if (!pool) {
    if (ResetCompressionSession(color_space) != 0 || !session_) {
      ENCODER_LOG(LS_ERROR, kClass, "info")
          << "CropAndScalePixelBuffer reset session failed!";
      return nullptr;
    }
    ENCODER_LOG(LS_INFO, kClass, "info")
        << "Resetting compression session due to invalid pool.";
    *force_key_frame = true;
    pool = platform::VTCompressionSessionGetPixelBufferPool(session_);
  }
  CVPixelBufferRef scaled = nullptr;
  // Tested again because the remade session may lack a pool as well.
  if (!pool || platform::CVPixelBufferPoolCreatePixelBuffer(pool, &scaled) !=
                   platform::kCVReturnSuccess) {
    ENCODER_LOG(LS_ERROR, kClass, "info") << "Failed to CreatePixelBuffer !";
    return nullptr;
  }
  // A scaled picture keeps its source's range: a full-range camera buffer
  // in a video-range pool buffer would be squeezed by every decoder.
  const platform::OSType source_type =
      platform::CVPixelBufferGetPixelFormatType(source);
  // For example, a full-range source meeting a video-range pool buffer: the pool buffer is given
  // back and a separate one of the source's format is allocated at the encode size.
  if (platform::CVPixelBufferGetPixelFormatType(scaled) != source_type) {
    platform::CVPixelBufferRelease(scaled);
    scaled = nullptr;
    if (platform::CVPixelBufferCreate(width_, height_, source_type, nullptr,
                                      &scaled) != platform::kCVReturnSuccess) {
      ENCODER_LOG(LS_ERROR, kClass, "info") << "Failed to CreatePixelBuffer !";
      return nullptr;
    }
  }
  // Plane addresses are valid only while a buffer is locked. Each failure below undoes exactly
  // what has been acquired so far, so no lock or reference is left behind.
  platform::CVReturn ret = platform::CVPixelBufferLockBaseAddress(scaled, 0);
  if (ret != platform::kCVReturnSuccess) {
    platform::CVPixelBufferRelease(scaled);
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Failed to lock base address, ret=" << ret;
    return nullptr;
  }
  ret = platform::CVPixelBufferLockBaseAddress(
      source, platform::kCVPixelBufferLock_ReadOnly);
  if (ret != platform::kCVReturnSuccess) {
    platform::CVPixelBufferUnlockBaseAddress(scaled, 0);
    platform::CVPixelBufferRelease(scaled);
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Failed to lock base address, ret=" << ret;
    return nullptr;
  }
  // Rows can be padded beyond the visible width, so offsets use bytes per row and not the picture
  // width.
  const int y_stride =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(source, 0));
  const int uv_stride =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(source, 1));
  const uint8_t* source_y = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(source, 0));
  const uint8_t* source_uv = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(source, 1));
  // Moves both planes to the crop's corner. Chroma has half the rows, so y 657 becomes chroma row
  // 328, but a UV pair takes two bytes for two columns, so x is the same byte offset in both
  // planes.
  source_y += crop_.x + static_cast<ptrdiff_t>(crop_.y) * y_stride;
  source_uv += crop_.x + static_cast<ptrdiff_t>(crop_.y / 2) * uv_stride;

  const size_t needed = static_cast<size_t>(
      webrtc::ScaleNv12TempSize(crop_.width, crop_.height, width_, height_));
  // The buffer is kept between frames, so a steady size allocates nothing after the first frame.
  if (scratch_.size() < needed)
    scratch_.resize(needed);  // only grows
  webrtc::ScaleNv12(
      scratch_.data(), source_y, y_stride, source_uv, uv_stride, crop_.width,
      crop_.height,
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(scaled, 0)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(scaled, 0)),
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(scaled, 1)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(scaled, 1)),
      width_, height_);
  // The unlock must carry the same read-only flag as the lock.
  platform::CVPixelBufferUnlockBaseAddress(
      source, platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferUnlockBaseAddress(scaled, 0);
  return scaled;
}

// Copies planar memory into a buffer from the session's pool. No crop or scale is needed, because
// the session is remade whenever the frame size differs from the encode size. On failure no buffer
// is left for the caller to release.
int VideoToolboxEncoder::PrepareI420Input(const VideoFrame& frame,
                                          bool pause_reset,
                                          CVPixelBufferRef* buffer,
                                          bool* reset) {
  const bool size_changed = frame.width != width_ || frame.height != height_;
  const bool no_pool =
      !session_ || !platform::VTCompressionSessionGetPixelBufferPool(session_);
  if (size_changed || no_pool || pause_reset) {
    ENCODER_LOG(LS_INFO, kClass, "info")
        << "Resetting compression, frame size from " << width_ << "x" << height_
        << " to " << frame.width << "x" << frame.height
        << ", pixel buffer pool is " << (no_pool ? "invalid" : "valid")
        << ", need reset session=" << true;
    const int old_width = width_;
    const int old_height = height_;
    const bool had_session = session_ != nullptr;
    // As on the native path, the new size has to be in place before the reset reads it.
    width_ = frame.width;
    height_ = frame.height;
    const int64_t start_ms = rtc::TimeMillis();
    const int result = ResetCompressionSession(frame.color_space);
    if (had_session) {
      SendReconfigure(size_changed ? VideoEncoderEventReconfigure::kSizeChanged
                      : no_pool
                          ? VideoEncoderEventReconfigure::kNoPixelBufferPool
                          : VideoEncoderEventReconfigure::kPause,
                      old_width, old_height, result, start_ms);
    }
    if (result != 0 || !session_) {
      ENCODER_LOG(LS_ERROR, kClass, "info")
          << "failed to reset session, fallback to software encoder!";
      return kEncoderErrFallbackToSoftware;
    }
    *reset = true;
  }
  // Fetched after a possible reset, because a pool belongs to its session and the old one is gone.
  CVPixelBufferPoolRef pool =
      platform::VTCompressionSessionGetPixelBufferPool(session_);
  if (!pool) {
    ENCODER_LOG(LS_ERROR, kClass, "info") << "Failed to get pixel buffer pool";
    ReportError(kErrorNoPixelBuffer, 0);
    return -1;
  }
  const platform::CVReturn ret =
      platform::CVPixelBufferPoolCreatePixelBuffer(pool, buffer);
  if (ret != platform::kCVReturnSuccess) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Failed to create pixel buffer, ret=" << ret;
    ReportError(kErrorNoPixelBuffer, 0);
    return -1;
  }
  if (!CopyI420ToPixelBuffer(frame, *buffer)) {
    ENCODER_LOG(LS_ERROR, kClass, "info") << "Failed to copy frame data";
    // Encode returns at once on an error and releases nothing, so the reference is dropped here.
    platform::CVPixelBufferRelease(*buffer);
    *buffer = nullptr;
    ReportError(kErrorCopyI420, 0);
    return -1;
  }
  return 0;
}

// Interleaves the separate U and V planes into the buffer's second plane. The buffer must be at
// least as large as the frame, which holds for one from the pool of a session made at the frame's
// size.
bool VideoToolboxEncoder::CopyI420ToPixelBuffer(const VideoFrame& frame,
                                                CVPixelBufferRef buffer) {
  // Only planar memory frames can be read here; anything else (a texture,
  // an unfilled frame) has no planes to convert.
  if (!frame.DataY() || !frame.DataU() || !frame.DataV()) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Error converting I420 VideoFrame to NV12, ret=" << -1
        << " (frame type " << frame.type() << " has no planes)";
    return false;
  }
  const platform::CVReturn ret =
      platform::CVPixelBufferLockBaseAddress(buffer, 0);
  if (ret != platform::kCVReturnSuccess) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Failed to lock base address, ret=" << ret;
    return false;
  }
  const int converted = libyuv::I420ToNV12(
      frame.DataY(), frame.strides[0], frame.DataU(), frame.strides[1],
      frame.DataV(), frame.strides[2],
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)),
      frame.width, frame.height);
  // Unlocked before the result is examined, so a failed conversion does not leave the buffer
  // locked.
  platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
  if (converted != 0) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Error converting I420 VideoFrame to NV12, ret=" << converted;
    return false;
  }
  return true;
}

// Replaces the session with one built from the current size, codec, mode and rates. The old one is
// stopped first, which delivers its accepted frames, and only then is the shared output state
// cleared. On failure it returns -1 with session_ null; a create event goes out either way when a
// callback is registered.
int VideoToolboxEncoder::ResetCompressionSession(
    const ColorSpace& color_space) {
  ENCODER_LOG(LS_INFO, kClass, "info") << "ResetCompressionSession begin";
  DestroyCompressionSession();
  {
    // The old session's output thread has ended: no output races this.
    std::lock_guard<std::mutex> lock(output_mutex_);
    rebaser_.Reset();
  }
  const int64_t start_ms = rtc::TimeMillis();
  platform::VTSourceImageBufferAttributes attributes;
  if (init_mode_ != 2) {
    attributes.opengles_compatibility = true;
    attributes.iosurface_properties = true;
    // Video range: the pool takes our I420 copies, and planar memory (the
    // render's read-back, an application's pictures) is video range; a
    // '420f' label would make decoders expand the levels a second time.
    attributes.pixel_format_type =
        platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  }
  // Lets the new session accept any timestamp from 0 up, even one earlier than the old session's
  // last.
  last_submitted_time_ms_ = -1;
  const bool hevc = codec_type_ == kVideoCodecH265;
  platform::VTCompressionSessionRef session = nullptr;
  // The session keeps this object as a bare pointer and passes it to OnFrameEncoded, so the
  // encoder must not go away or move while the session runs.
  const OSStatus status = platform::VTCompressionSessionCreate(
      width_, height_,
      hevc ? platform::kCMVideoCodecType_HEVC
           : platform::kCMVideoCodecType_H264,
      nullptr, &attributes, &VideoToolboxEncoder::OnFrameEncoded, this,
      &session);
  VideoEncoderCallback* callback = callback_.load();
  auto create_event = [&](int result) {
    if (!callback)
      return;
    auto event = std::make_shared<VideoEncoderEventCreate>();
    event->imp_name = imp_name_;
    event->specific_imp_name = hevc ? "hvc1" : "avc1";
    event->result = result;
    event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start_ms);
    event->width = width_;
    event->height = height_;
    callback->OnEncoderEvent(event);
  };
  if (status != 0) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "Failed to create compression session, status=" << status;
    ReportError(kErrorCreateSession, status);
    // The event carries the platform's status, while the caller sees only -1.
    create_event(status);
    return -1;
  }
  // Must be set before the configuration step, which works on the member.
  session_ = session;
  session_created_ = true;
  ConfigureCompressionSession(color_space);
  create_event(0);
  ENCODER_LOG(LS_INFO, kClass, "info") << "ResetCompressionSession end";
  // Taken after the create event, so time spent in the callback counts as well. The first-frame
  // event reports it as setup cost.
  session_create_cost_ms_ = static_cast<int32_t>(rtc::TimeMillis() - start_ms);
  return 0;
}

// A refused property is logged and the session goes on without it. The status is returned for
// ApplyRates, the one caller that looks at it, for the data rate limit.
OSStatus VideoToolboxEncoder::SetSessionProperty(
    const char* key,
    const VTPropertyValue& value,
    const std::string& value_text) {
  const OSStatus status = platform::VTSessionSetProperty(session_, key, value);
  if (status != 0) {
    ENCODER_LOG_NO_ADDRESS(LS_ERROR, kClass, "info")
        << "VTSessionSetProperty failed to set " << key << " to " << value_text
        << ", status=" << status;
  }
  return status;
}

// Applies every setting a fresh session lacks. No single property is required: a refusal is
// logged, and the caller still counts the session as created.
void VideoToolboxEncoder::ConfigureCompressionSession(
    const ColorSpace& color_space) {
  ENCODER_LOG(LS_INFO, kClass, "info") << "ConfigureCompressionSession begin";
  // Modes other than 0 and 2 leave the platform's default for real-time encoding.
  if (init_mode_ == 0 || init_mode_ == 2) {
    SetSessionProperty(platform::kVTCompressionPropertyKey_RealTime, true,
                       "true");
  }
  SetSessionProperty(platform::kVTCompressionPropertyKey_ProfileLevel,
                     profile_level_, profile_level_);
  const bool reordering = allow_frame_reordering_;
  SetSessionProperty(platform::kVTCompressionPropertyKey_AllowFrameReordering,
                     reordering, reordering ? "true" : "false");
  // Carries over rates that SetRates or InitEncode stored while there was no session.
  ApplyRates(target_bitrate_bps_, frame_rate_);
  SetSessionProperty(
      platform::kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration,
      static_cast<int64_t>(key_frame_interval_s_),
      std::to_string(key_frame_interval_s_));

  // Null means no label is set: a transfer value of 14 or 15 selects 2020, 1 selects 709, and any
  // other leaves the property untouched.
  const char* transfer = nullptr;
  if (color_space.transfer() == 14 || color_space.transfer() == 15)
    transfer = platform::kCVImageBufferTransferFunction_ITU_R_2020;
  else if (color_space.transfer() == 1)
    transfer = platform::kCVImageBufferTransferFunction_ITU_R_709_2;
  // Unlike transfer and primaries, the matrix has a default, so an unknown value is labelled 601.
  const char* matrix = platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
  if (color_space.matrix() == 9 || color_space.matrix() == 10)
    matrix = platform::kCVImageBufferYCbCrMatrix_ITU_R_2020;
  else if (color_space.matrix() == 1)
    matrix = platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
  const char* primaries = nullptr;
  if (color_space.primaries() == 9)
    primaries = platform::kCVImageBufferColorPrimaries_ITU_R_2020;
  else if (color_space.primaries() == 1)
    primaries = platform::kCVImageBufferColorPrimaries_ITU_R_709_2;

  if (transfer) {
    SetSessionProperty(platform::kVTCompressionPropertyKey_TransferFunction,
                       std::string(transfer), transfer);
  }
  SetSessionProperty(platform::kVTCompressionPropertyKey_YCbCrMatrix,
                     std::string(matrix), matrix);
  // If the session has to convert pixels itself, it should convert to the same matrix the stream
  // is labelled with; otherwise colours would shift.
  platform::CFDictionary transfer_properties;
  transfer_properties
      [platform::kVTPixelTransferPropertyKey_DestinationYCbCrMatrix] =
          std::string(matrix);
  const OSStatus status = platform::VTSessionSetProperty(
      session_, platform::kVTCompressionPropertyKey_PixelTransferProperties,
      transfer_properties);
  if (status != 0) {
    ENCODER_LOG_NO_ADDRESS(LS_ERROR, kClass, "info")
        << "VTSessionSetProperty failed to set "
        << platform::kVTCompressionPropertyKey_PixelTransferProperties
        << ", status=" << status;
  }
  if (primaries) {
    SetSessionProperty(platform::kVTCompressionPropertyKey_ColorPrimaries,
                       std::string(primaries), primaries);
  }
  ENCODER_LOG(LS_INFO, kClass, "info") << "ConfigureCompressionSession end";
}

// Does nothing without a session. The callers keep the wanted values in members, and
// ConfigureCompressionSession passes them here once a session exists.
void VideoToolboxEncoder::ApplyRates(int bitrate_bps, int frame_rate) {
  if (!session_)
    return;
  SetSessionProperty(platform::kVTCompressionPropertyKey_AverageBitRate,
                     static_cast<int64_t>(bitrate_bps),
                     std::to_string(bitrate_bps));
  const int mode = init_mode_;
  // A rate of 60 is passed on in mode 0 only; other modes accept 1 to 30. Zero is skipped in every
  // mode and leaves the previous expectation in force.
  if (frame_rate != 0 && (mode == 0 || (frame_rate > 0 && frame_rate <= 30))) {
    SetSessionProperty(platform::kVTCompressionPropertyKey_ExpectedFrameRate,
                       static_cast<int64_t>(frame_rate),
                       std::to_string(frame_rate));
  }
  if (mode > 2) {
    // Allow 1.5 times the average rate within any one second.
    const int64_t bytes = static_cast<int64_t>(bitrate_bps * 1.5 * 0.125);
    // The limit is a pair of bytes and seconds, and 0.125 turns bits into bytes: 1000000 bps gives
    // 187500 bytes in 1 second.
    const OSStatus status = SetSessionProperty(
        platform::kVTCompressionPropertyKey_DataRateLimits,
        std::vector<int64_t>{bytes, 1}, "[" + std::to_string(bytes) + ", 1]");
    if (status != 0) {
      ReportError(kErrorDataRateLimits, status);
      ENCODER_LOG(LS_ERROR, kClass, "info") << "Failed to set data rate limit";
    }
  }
  // Recorded even when a property was refused, so SetRates does not repeat the same values on
  // every call.
  applied_bitrate_bps_ = bitrate_bps;
}

// Can be called repeatedly: without a session it returns and sends no event. Release followed by
// the destructor relies on this.
void VideoToolboxEncoder::DestroyCompressionSession() {
  if (!session_)
    return;
  ENCODER_LOG(LS_INFO, kClass, "info") << "DestroyCompressionSession begin";
  const int64_t start_ms = rtc::TimeMillis();
  // Returns after the session's output thread has delivered what it
  // accepted and stopped: nothing reaches the callback afterwards.
  platform::VTCompressionSessionInvalidate(session_);
  platform::CFRelease(session_);
  session_ = nullptr;
  // Sent after the invalidation, so the callback sees this event behind the session's last encoded
  // frame.
  if (VideoEncoderCallback* callback = callback_.load()) {
    auto event = std::make_shared<VideoEncoderEventDestroy>();
    event->imp_name = imp_name_;
    event->result = 0;
    event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start_ms);
    callback->OnEncoderEvent(event);
  }
  ENCODER_LOG(LS_INFO, kClass, "info") << "DestroyCompressionSession end";
}

// Reads the new size from the members, so callers must have updated them already and pass in the
// old one. start_ms is taken before the reset, so the cost covers both teardown and creation.
void VideoToolboxEncoder::SendReconfigure(int reason,
                                          int old_width,
                                          int old_height,
                                          int result,
                                          int64_t start_ms) {
  VideoEncoderCallback* callback = callback_.load();
  if (!callback)
    return;
  auto event = std::make_shared<VideoEncoderEventReconfigure>();
  event->imp_name = imp_name_;
  event->reason = reason;
  event->old_width = old_width;
  event->old_height = old_height;
  event->new_width = width_;
  event->new_height = height_;
  event->result = result;
  event->cost_ms = static_cast<int32_t>(rtc::TimeMillis() - start_ms);
  callback->OnEncoderEvent(event);
}

// The minor code is the platform status, or 0 where there is none. It may run on the caller's
// thread or, from HandleOutput, on the output thread.
void VideoToolboxEncoder::ReportError(int major, int minor) {
  VideoEncoderCallback* callback = callback_.load();
  if (!callback)
    return;
  auto event = std::make_shared<VideoEncoderEventError>();
  event->imp_name = imp_name_;
  event->major_error_code = major;
  event->minor_error_code = minor;
  event->direction = 0;
  callback->OnEncoderEvent(event);
}

// Blocks until every accepted frame has been output, because an invalid time sets no end point.
// The results go through HandleOutput before this returns. Without a session there is nothing to
// wait for.
int VideoToolboxEncoder::Flush() {
  if (!session_)
    return 0;
  return platform::VTCompressionSessionCompleteFrames(
             session_, platform::kCMTimeInvalid) == 0
             ? 0
             : -1;
}

std::vector<int> VideoToolboxEncoder::GetSupportedPixelFormats() {
  return {kPixelFormatI420, kPixelFormatNativeBuffer};
}

// In the background the new rates are neither stored nor applied, so the caller has to send them
// again later.
int VideoToolboxEncoder::SetRates(int bitrate_bps, int frame_rate) {
  if (VtAppInBackground())
    return -1;
  target_bitrate_bps_ = bitrate_bps;
  // The bitrate is compared with what a session last received, not with the target. With no
  // session, ApplyRates leaves that value alone, and both wanted rates wait in the members for the
  // next session.
  if (bitrate_bps != applied_bitrate_bps_ || frame_rate != frame_rate_) {
    ApplyRates(bitrate_bps, frame_rate);
    frame_rate_ = frame_rate;
  }
  return 0;
}

// The new minimum is read by InitEncode in mode 0, so it has no effect on a run already started.
// The cast guards against a plain option record that carries this id without the sizes.
int VideoToolboxEncoder::SetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  if (option && option->option == kOptionMinimumSize) {
    if (auto sizes =
            std::dynamic_pointer_cast<VideoEncoderMinSizeOption>(option)) {
      min_long_side_ = sizes->values[0];
      min_short_side_ = sizes->values[1];
    }
  }
  return 0;
}

// An unknown id returns 0 too and leaves the record unchanged, so the result alone does not show
// whether it was answered.
int VideoToolboxEncoder::GetOption(
    const std::shared_ptr<VideoEncoderOptionBase>& option) {
  if (!option)
    return 0;
  switch (option->option) {
    case kOptionImplementationKind:
      option->value = kEncoderHardware;
      break;
    case kOptionImplementationName:
      option->text = imp_name_;
      break;
    case kOptionWidthAlignment:
      option->value = 2;
      break;
    default:
      break;
  }
  return 0;
}

// The C-style entry point the session calls. It takes the record back before anything else, so the
// record is freed on every path, errors and dropped frames included.
void VideoToolboxEncoder::OnFrameEncoded(void* encoder,
                                         void* record,
                                         OSStatus status,
                                         platform::VTEncodeInfoFlags info_flags,
                                         CMSampleBufferRef sample) {
  std::unique_ptr<EncodeFrameRecord> owned(
      static_cast<EncodeFrameRecord*>(record));
  if (encoder && owned) {
    static_cast<VideoToolboxEncoder*>(encoder)->HandleOutput(
        *owned, status, info_flags, sample);
  }
}

// Turns one session output into an encoded frame with its details and passes it on. Runs on the
// output thread, so it takes per-frame values from the record and guards the shared buffers with
// output_mutex_. Each failure loses only this frame.
void VideoToolboxEncoder::HandleOutput(const EncodeFrameRecord& record,
                                       OSStatus status,
                                       platform::VTEncodeInfoFlags info_flags,
                                       CMSampleBufferRef sample) {
  if (status != 0) {
    ReportError(kErrorOutput, status);
    ENCODER_LOG(LS_ERROR, kClass, "info") << "encode failed, status=" << status;
    return;
  }
  // A frame the encoder chose to drop is not an error, so no error event is sent.
  if ((info_flags & platform::kVTEncodeInfo_FrameDropped) || !sample) {
    ENCODER_LOG(LS_WARNING, kClass, "info") << "encode dropped frame";
    return;
  }
  VideoEncoderCallback* callback = callback_.load();
  const int64_t now = rtc::TimeMillis();
  // The flag is not cleared by InitEncode or by a new session, so the event comes once in the life
  // of this object. Without a callback the flag is set all the same.
  if (!first_frame_done_.load()) {
    ENCODER_LOG(LS_INFO, kClass, "event") << "first frame encoded!";
    if (callback) {
      auto event = std::make_shared<VideoEncodingFirstFrame>();
      event->imp_name = imp_name_;
      event->frames_submitted = static_cast<uint16_t>(submitted_count_.load());
      event->setup_cost_ms = session_create_cost_ms_.load();
      event->first_frame_latency_ms =
          static_cast<int32_t>(now - record.submit_ms);
      event->width = record.width;
      event->height = record.height;
      callback->OnEncoderEvent(event);
    }
    first_frame_done_ = true;
  }

  const std::vector<platform::CFDictionary>* attachments =
      platform::CMSampleBufferGetSampleAttachmentsArray(sample, false);
  // A picture counts as a key frame when its first attachment lacks the NotSync entry. Only the
  // presence of the entry is tested, and a sample without attachments counts as a delta frame.
  const bool key_frame =
      attachments && !attachments->empty() &&
      attachments->front().count(platform::kCMSampleAttachmentKey_NotSync) == 0;
  if (key_frame) {
    // Starts the window in which Encode holds back further key-frame requests. It counts from the
    // output of the key frame, not from its submission.
    last_key_frame_ms_ = now;
    ENCODER_LOG(LS_INFO, kClass, "info") << "generated key frame";
  }

  const int32_t codec_type = codec_type_;
  const int64_t pts_ms =
      ToMillis(platform::CMSampleBufferGetPresentationTimeStamp(sample));
  const int64_t sample_dts_ms =
      ToMillis(platform::CMSampleBufferGetDecodeTimeStamp(sample));
  std::shared_ptr<EncodedVideoFrame> encoded;
  {
    // Guards the rebaser, the Annex B buffer, the parser and the picture id. The lock ends before
    // OnEncodedImage is called, so a slow callback does not hold it.
    std::lock_guard<std::mutex> lock(output_mutex_);
    std::unique_ptr<webrtc::NaluFragmentTable> fragments;
    if (!webrtc::H264CMSampleBufferToAnnexBBuffer(sample, key_frame, &annexb_,
                                                  &fragments, codec_type)) {
      return;  // the rewriter logged why
    }
    int64_t capture_ms;
    int64_t pts_us;
    int64_t dts_us;
    // With reordering, the times come from the sample and decode order differs from display order.
    // Without it the record's own times are used, and presentation and decode time are equal.
    if (allow_frame_reordering_) {
      const int64_t dts_ms = rebaser_.Rebase(pts_ms, sample_dts_ms);
      capture_ms = pts_ms;
      pts_us = pts_ms * 1000;
      dts_us = dts_ms * 1000;
    } else {
      capture_ms = record.timestamp_ms;
      pts_us = record.timestamp_us;
      dts_us = record.timestamp_us;
    }
    // Mode 2 overrides either choice with the sample's own decode time, not rebased; an unset one,
    // seen as 0, is replaced by the presentation time.
    if (init_mode_ == 2)
      dts_us = (sample_dts_ms != 0 ? sample_dts_ms : pts_ms) * 1000;

    // annexb_ is overwritten by the next output, so the frame needs a copy of its own.
    void* payload = malloc(annexb_.size());
    if (!payload) {
      ENCODER_LOG(LS_ERROR, kClass, "info")
          << "out of memory for an encoded frame of " << annexb_.size()
          << " bytes";
      return;
    }
    memcpy(payload, annexb_.data(), annexb_.size());
    encoded = EncodedVideoFrame::Create(
        payload, static_cast<int>(annexb_.size()), record.width, record.height,
        static_cast<int>(ssrc_), capture_ms, pts_us,
        key_frame ? kVideoFrameKey : kVideoFrameDelta, record.rotation,
        codec_type);
    encoded->color_space = record.color_space;

    EncodedFrameDetails details;
    details.dts_us = dts_us;
    details.extra_time_a = record.extra_time_a;
    details.extra_time_b = record.extra_time_b;
    details.sample_pts_us = pts_ms * 1000;
    details.encode_start_ms = record.submit_ms;
    details.encode_finish_ms = now;
    // Wraps from 32767 to 0. Frames that were dropped or failed above have already returned, so
    // they leave no gap in the ids.
    picture_id_ = static_cast<uint16_t>((picture_id_ + 1) % 32768);
    details.picture_id = picture_id_;
    details.picture_id_flag_before = 0;
    details.picture_id_flags_after[0] = 1;
    details.picture_id_flags_after[1] = 1;
    details.key_frame = key_frame ? 1 : 0;
    // The quantiser is parsed from H.264 streams only. 0 stands for a slice value that could not
    // be read.
    if (codec_type == kVideoCodecH264) {
      parser_.ParseNalus(annexb_.data(), annexb_.size());
      int32_t qp = 0;
      details.qp = parser_.LastSliceQp(&qp) ? static_cast<uint8_t>(qp) : 0;
    }
    SetEncodedFrameDetails(encoded.get(), details);
  }
  if (!callback)
    return;
  // A failure in the callback is only logged; the encoder does not send the frame again.
  const int result = callback->OnEncodedImage(encoded);
  if (result != 0) {
    ENCODER_LOG(LS_ERROR, kClass, "info")
        << "encode callback failed, ret=" << result;
  }
}

// The entries carry just the codec type; their other fields keep the defaults.
VideoToolboxVideoEncoderFactory::VideoToolboxVideoEncoderFactory() {
  VideoEncoderFormat h264;
  h264.codec.codec_type = kVideoCodecH264;
  VideoEncoderFormat hevc;
  hevc.codec.codec_type = kVideoCodecH265;
  formats_ = {h264, hevc};
}

std::unique_ptr<VideoEncoder>
VideoToolboxVideoEncoderFactory::CreateVideoEncoder(
    const VideoEncoderFormat& format) {
  // H.265 is accepted without asking the device. If it turns out not to be supported, InitEncode
  // moves the encoder to H.264.
  if (format.codec.codec_type != kVideoCodecH264 &&
      format.codec.codec_type != kVideoCodecH265) {
    return nullptr;
  }
  return std::make_unique<VideoToolboxEncoder>(format);
}

// The reference points into the factory and is valid only as long as the factory lives.
const std::vector<VideoEncoderFormat>&
VideoToolboxVideoEncoderFactory::GetSupportedFormats() {
  return formats_;
}

}  // namespace avbase
