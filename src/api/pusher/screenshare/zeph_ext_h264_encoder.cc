/*
 * Turns captured screen samples into H.264 packets for a delegate. Each sample is first scaled,
 * cropped and rotated upright if needed, then submitted to a compression session that is rebuilt
 * whenever the frame size changes; the session's callback wraps the output in a packet and passes
 * it on. One mutex guards the settings, the buffer pool and the session, a second one only the
 * delegate, and the running and key-frame flags are read without either. The callback must stay
 * off the first mutex, because tearing a session down waits for pending output while holding it.
 * Output is delivered only between start() and stop().
 */
#include "api/pusher/screenshare/zeph_ext_h264_encoder.h"

#include <algorithm>
#include <vector>

#include "api/pusher/screenshare/zeph_app_config.h"
#include "base/rtc_base/logging.h"
#include "libyuv/convert_from.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "platform/codec/compression_session.h"

using namespace platform;  // NOLINT: the platform calls read as they do there

namespace {

// Planes of a two-plane 4:2:0 picture.
struct Nv12 {
  // The pointers are borrowed: a view is usable only while the memory behind it lives and, for a
  // pixel buffer, stays locked. Strides are in bytes.
  uint8_t* y;
  int y_stride;
  uint8_t* uv;
  int uv_stride;
  int width;
  int height;
};

// Callers lock the buffer's base address first and keep it locked for as long as they use the
// view.
Nv12 PlanesOf(CVPixelBufferRef buffer) {
  return Nv12{
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
      static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0)),
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
      static_cast<int>(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1)),
      static_cast<int>(CVPixelBufferGetWidth(buffer)),
      static_cast<int>(CVPixelBufferGetHeight(buffer))};
}

// Owned picture memory for the steps between source and output.
struct Nv12Image {
  // Chroma is rounded up to whole pairs: a 5x3 picture gets 15 luma bytes and 2 chroma rows of 6
  // bytes. The view points into this object's own vectors, so it must stay declared after them,
  // and a copy of the object would still point at the original's memory.
  Nv12Image(int w, int h)
      : y(static_cast<size_t>(w) * h),
        uv(static_cast<size_t>((w + 1) / 2 * 2) * ((h + 1) / 2)),
        view{y.data(), w, uv.data(), (w + 1) / 2 * 2, w, h} {}
  std::vector<uint8_t> y, uv;
  Nv12 view;
};

Nv12 Crop(const Nv12& p, int x, int y, int w, int h) {
  // Even offsets keep the chroma pairs together.
  x &= ~1;
  // One chroma row serves two luma rows, hence y / 2 below, while x is the same byte offset in
  // both planes since a pair takes two bytes for two pixels. For x = 6, y = 4 the luma moves 4
  // rows and 6 bytes, the chroma 2 rows and 6 bytes.
  y &= ~1;
  return Nv12{p.y + y * p.y_stride + x,
              p.y_stride,
              p.uv + (y / 2) * p.uv_stride + x,
              p.uv_stride,
              w,
              h};
}

void Scale(const Nv12& src, const Nv12& dst) {
  libyuv::NV12Scale(src.y, src.y_stride, src.uv, src.uv_stride, src.width,
                    src.height, dst.y, dst.y_stride, dst.uv, dst.uv_stride,
                    dst.width, dst.height, libyuv::kFilterBilinear);
}

// The size comes from dst alone, so src must be at least as large.
void Copy(const Nv12& src, const Nv12& dst) {
  libyuv::CopyPlane(src.y, src.y_stride, dst.y, dst.y_stride, dst.width,
                    dst.height);
  libyuv::CopyPlane(src.uv, src.uv_stride, dst.uv, dst.uv_stride,
                    (dst.width + 1) / 2 * 2, (dst.height + 1) / 2);
}

// Turns `src` by `mode` into `dst` (sizes already swapped for 90 / 270).
void Rotate(const Nv12& src, const Nv12& dst, libyuv::RotationMode mode) {
  // The libyuv call used here rotates into separate U and V planes, so they go to temporary
  // buffers and are interleaved again afterwards. It takes the size before rotation, while the
  // buffers are sized from dst.
  const int w = dst.width, h = dst.height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> u(static_cast<size_t>(cw) * ch),
      v(static_cast<size_t>(cw) * ch);
  libyuv::NV12ToI420Rotate(src.y, src.y_stride, src.uv, src.uv_stride, dst.y,
                           dst.y_stride, u.data(), cw, v.data(), cw, src.width,
                           src.height, mode);
  libyuv::MergeUVPlane(u.data(), cw, v.data(), cw, dst.uv, dst.uv_stride, cw,
                       ch);
}

// With block 16, 591 becomes (591 + 15) / 16 * 16 = 592, and 592 stays as it is. A block of 1 or
// less leaves the value alone.
int64_t RoundUp(int64_t value, int64_t block) {
  return block > 1 ? (value + block - 1) / block * block : value;
}

}  // namespace

// Travels with one frame through the session, from encodeSampleBuffer to OutputCallback, so the
// packet header can be filled with what was known at submission.
struct ZephExtH264Encoder::FrameRecord {
  int32_t width;
  int32_t height;
  int32_t rotation;
  int64_t time_ms;
};

std::shared_ptr<ZephExtH264Encoder> ZephExtH264Encoder::init() {
  return std::make_shared<ZephExtH264Encoder>();
}

// The configuration is read once, here; later changes reach the encoder through its setters.
ZephExtH264Encoder::ZephExtH264Encoder() {
  const ZephAppConfig& config = ZephAppConfig::shared();
  framerate_ = config.framerate();
  bitrate_ = config.bitrate();
  profile_level_ = config.profileLevel();
  block_size_ = config.blockSize();
  request_width_ = config.width();
  request_height_ = config.height();
}

// stop() takes and frees mutex_ itself, so the lock for the pool can be taken only after it
// returns: the mutex is not recursive.
ZephExtH264Encoder::~ZephExtH264Encoder() {
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  CVPixelBufferPoolRelease(pool_);
}

void ZephExtH264Encoder::setDelegate(
    std::weak_ptr<ZephExtH264EncoderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

// Fits the frame's shape into the requested size and rounds the derived side up to a multiple of
// bs. For a 1170x2532 frame, a 720x1280 request and bs 16, the height is the tighter side (2532 /
// 1280 > 1170 / 720), so the width becomes 1280 * 1170 / 2532 = 591, rounded up to 592, and the
// box is 592x1280. An unusable request or frame size returns the frame size.
ZephSize ZephExtH264Encoder::outputBox(int64_t w,
                                       int64_t h,
                                       int64_t request_width,
                                       int64_t request_height,
                                       int64_t bs) {
  if (request_width < 1 || request_height < 1 || w < 1 || h < 1)
    return ZephSize{w, h};
  ZephSize box{request_width, request_height};
  // The request follows the frame's orientation.
  if ((w > h && request_width < request_height) ||
      (w < h && request_width > request_height))
    box = ZephSize{request_height, request_width};
  if (static_cast<double>(w) / box.width >=
      static_cast<double>(h) / box.height) {
    box.height = RoundUp(box.width * h / w, bs);
  } else {
    box.width = RoundUp(box.height * w / h, bs);
  }
  // A frame with no more pixels than the box keeps its size, so small pictures are not enlarged.
  if (w * h <= box.width * box.height)
    return ZephSize{w, h};
  return box;
}

// Gives the orientation that undoes the captured one: 6 and 8 swap, 3 undoes itself. Everything
// else, including values outside 1..8, maps to 1 and is not turned.
int ZephExtH264Encoder::preferredOrientation(int64_t orientation) {
  switch (orientation) {
    case 3:
      return 3;
    case 6:
      return 8;
    case 8:
      return 6;
    default:
      return 1;
  }
}

// Quarter turns exchange width and height. The answer is the same for an orientation and for its
// counterpart from preferredOrientation, as 6 and 8 map to each other.
bool ZephExtH264Encoder::isEdgeChangedForPreferredOrientation(
    int64_t orientation) {
  return orientation == 6 || orientation == 8;
}

// The pool serves a single size and is replaced when another is asked for. If creation fails,
// pool_ stays null, so the next call tries again. The caller owns the returned buffer and must
// release it.
CVPixelBufferRef ZephExtH264Encoder::NewBuffer(int64_t width, int64_t height) {
  // Called with mutex_ held.
  if (!pool_ || pool_size_ != ZephSize{width, height}) {
    CVPixelBufferPoolRelease(pool_);
    pool_ = nullptr;
    CVPixelBufferPoolBufferAttributes attributes;
    attributes.pixel_format_type =
        kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    attributes.width = static_cast<size_t>(width);
    attributes.height = static_cast<size_t>(height);
    if (CVPixelBufferPoolCreate(nullptr, &attributes, &pool_) !=
        kCVReturnSuccess) {
      pool_ = nullptr;
      return nullptr;
    }
    pool_size_ = ZephSize{width, height};
  }
  CVPixelBufferRef buffer = nullptr;
  const CVReturn ret = CVPixelBufferPoolCreatePixelBuffer(pool_, &buffer);
  if (ret != kCVReturnSuccess) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] create pixelbuffer failed = "
                      << ret;
    return nullptr;
  }
  return buffer;
}

// Returns a new buffer the caller must release, or null when there is no image, nothing needs
// changing or no conversion is possible. The caller answers null by using the sample's own image.
CVPixelBufferRef ZephExtH264Encoder::processSampleBuffer(
    CMSampleBufferRef sample,
    int* orientation_out) {
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (orientation_out)
    *orientation_out = 1;
  if (image == nullptr)
    return nullptr;
  // A missing attachment, or one holding another type, counts as upright.
  int64_t orientation = 1;
  if (auto o = CMGetAttachment(sample, kRPVideoSampleOrientationKey, nullptr);
      o && std::holds_alternative<int64_t>(*o))
    orientation = std::get<int64_t>(*o);

  // Held to the end so that the settings and the pool stay consistent for this frame.
  // encodeSampleBuffer takes the same mutex only after this method has returned.
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t src_w = static_cast<int64_t>(CVPixelBufferGetWidth(image));
  const int64_t src_h = static_cast<int64_t>(CVPixelBufferGetHeight(image));
  const int64_t bs = std::max<int64_t>(1, block_size_);
  const ZephSize box =
      outputBox(src_w, src_h, request_width_, request_height_, bs);

  int64_t w = src_w, h = src_h;
  bool transformed = false;
  if (src_w * src_h > box.width * box.height) {
    // Both sides are scaled by the short side to keep the proportions. With the 592x1280 box for a
    // 1170x2532 frame the target is 592, giving w = 592 and h = 2532 * 592 / 1170 = 1281; the
    // block crop below then cuts the height to 1280.
    const int64_t short_side = std::min(src_w, src_h);
    const int64_t target = std::min({box.width, box.height, short_side});
    w = src_w * target / short_side;
    h = src_h * target / short_side;
    transformed = true;
  }
  const int64_t crop_w = w - w % bs, crop_h = h - h % bs;
  if (crop_w != w || crop_h != h)
    transformed = true;
  const int p = preferredOrientation(orientation);
  // An upright picture that already fits goes to the encoder without a copy.
  if (p == 1 && !transformed && !force_landscape_)
    return nullptr;

  const OSType format = CVPixelBufferGetPixelFormatType(image);
  if (format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange &&
      format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] cannot convert pixel format "
                      << format << "; encoding it as it is";
    return nullptr;
  }
  // A side shorter than one block crops to 0: 12 pixels with a block of 16 leave nothing to
  // convert.
  if (crop_w < 2 || crop_h < 2)
    return nullptr;

  // Stays locked until the end of the method, since without scaling the cut view points straight
  // into the source picture.
  CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  const Nv12 src = PlanesOf(image);
  // Scale, then cut the remainders evenly from both sides.
  Nv12Image scaled(static_cast<int>(w), static_cast<int>(h));
  if (w != src_w || h != src_h)
    Scale(src, scaled.view);
  // Crop makes the offset even, so the two margins can differ slightly: cutting 1290 rows to 1280
  // asks for offset 5 and gets 4, which leaves 6 rows off the bottom.
  const Nv12 cut = Crop(w != src_w || h != src_h ? scaled.view : src,
                        static_cast<int>((w - crop_w) / 2),
                        static_cast<int>((h - crop_h) / 2),
                        static_cast<int>(crop_w), static_cast<int>(crop_h));
  int64_t out_w = crop_w, out_h = crop_h;
  if (isEdgeChangedForPreferredOrientation(p))
    std::swap(out_w, out_h);
  Nv12Image upright(static_cast<int>(out_w), static_cast<int>(out_h));
  const Nv12* picture = &cut;
  if (p != 1) {
    // Applying orientation p turns the picture upright: 8 a quarter turn
    // clockwise, 6 counter-clockwise, 3 a half turn.
    Rotate(cut, upright.view,
           p == 8   ? libyuv::kRotate90
           : p == 6 ? libyuv::kRotate270
                    : libyuv::kRotate180);
    picture = &upright.view;
  }

  CVPixelBufferRef out = nullptr;
  if (!force_landscape_) {
    // If no buffer is available, out stays null and control still reaches the unlock of the source
    // below.
    out = NewBuffer(out_w, out_h);
    if (out) {
      CVPixelBufferLockBaseAddress(out, 0);
      Copy(*picture, PlanesOf(out));
      CVPixelBufferUnlockBaseAddress(out, 0);
    }
  } else {
    // Here the output has the size of the box whatever the picture's shape; the picture is centred
    // in it and the rest stays black.
    out = NewBuffer(box.width, box.height);
    if (out) {
      CVPixelBufferLockBaseAddress(out, 0);
      const Nv12 dst = PlanesOf(out);
      // The bars are black in full range: a pooled buffer keeps whatever
      // picture it last held, so both planes are cleared.
      libyuv::SetPlane(dst.y, dst.y_stride, dst.width, dst.height, 0);
      libyuv::SetPlane(dst.uv, dst.uv_stride, (dst.width + 1) / 2 * 2,
                       (dst.height + 1) / 2, 128);
      // The scale is set by whichever side hits the box first. A 1280x592 picture in a 592x1280
      // box gets 592 / 1280 = 0.4625, so it is drawn 592 wide and 273, made even as 272, high,
      // starting at row (1280 - 272) / 2 = 504.
      const double s2 = static_cast<double>(out_w) / out_h >
                                static_cast<double>(box.width) / box.height
                            ? static_cast<double>(box.width) / out_w
                            : static_cast<double>(box.height) / out_h;
      const int fit_w =
          std::min<int>(dst.width, static_cast<int>(out_w * s2) & ~1);
      const int fit_h =
          std::min<int>(dst.height, static_cast<int>(out_h * s2) & ~1);
      // A picture that would shrink below one chroma pair is left out, and the buffer stays black.
      if (fit_w >= 2 && fit_h >= 2) {
        Scale(*picture, Crop(dst, (dst.width - fit_w) / 2,
                             (dst.height - fit_h) / 2, fit_w, fit_h));
      }
      CVPixelBufferUnlockBaseAddress(out, 0);
    }
  }
  CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
  return out;
}

// Any old session must be destroyed first, because session_ is simply overwritten. On failure
// session_ stays null, which makes the next frame try again.
bool ZephExtH264Encoder::CreateCompressionSession(int64_t width,
                                                  int64_t height) {
  // Called with mutex_ held.
  width_ = width;
  height_ = height;
  // A new stream can be decoded only from a key frame, so the first frame of each session is
  // forced to be one.
  is_keyframe_required_ = true;
  RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] createCompressionSession: width = "
                   << width << ", height = " << height;
  VTCompressionSessionRef session = nullptr;
  // The raw this pointer comes back as the callback's first argument, so the session must be gone
  // before the encoder is.
  const OSStatus status = VTCompressionSessionCreate(
      static_cast<int32_t>(width), static_cast<int32_t>(height),
      kCMVideoCodecType_H264, nullptr, nullptr,
      reinterpret_cast<VTCompressionOutputCallback>(&OutputCallback), this,
      &session);
  if (status != 0 || session == nullptr) {
    RTC_LOG(LS_ERROR)
        << "[ZephExtH264Encoder] VTCompressionSessionCreate failed. ret = "
        << status;
    return false;
  }
  // Without reordering, frames come out in the order they went in.
  VTSessionSetProperty(session, kVTCompressionPropertyKey_AllowFrameReordering,
                       false);
  VTSessionSetProperty(session, kVTCompressionPropertyKey_RealTime, true);
  VTSessionSetProperty(session, kVTCompressionPropertyKey_ProfileLevel,
                       profile_level_);
  // The average is in bits per second, the limit after it in bytes and seconds: 1000000 bits per
  // second gives 250000 bytes, or 2000000 bits, in one second.
  VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate,
                       bitrate_);
  // At most twice the average over any one second.
  VTSessionSetProperty(session, kVTCompressionPropertyKey_DataRateLimits,
                       std::vector<int64_t>{bitrate_ / 4, 1});
  // The frame count and the duration below describe the same span: at 15 frames per second, 2 * 15
  // * 15 = 450 frames last 30 seconds, which is 2 * 15.
  VTSessionSetProperty(session, kVTCompressionPropertyKey_MaxKeyFrameInterval,
                       2 * framerate_ * framerate_);
  VTSessionSetProperty(session,
                       kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration,
                       2 * framerate_);
  VTSessionSetProperty(session, kVTCompressionPropertyKey_ExpectedFrameRate,
                       framerate_);
  session_ = session;
  ++sessions_;
  return true;
}

// Frames still in flight are finished before the session is invalidated. On a size change they are
// still delivered; during stop() the callback drops them because the running flag is already
// cleared.
void ZephExtH264Encoder::DestroyCompressionSession() {
  // Called with mutex_ held; the output callback never takes it.
  if (!session_)
    return;
  RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] destroyCompressionSession";
  VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid);
  VTCompressionSessionInvalidate(session_);
  CFRelease(session_);
  session_ = nullptr;
}

// The frame is either a converted buffer owned here or the sample's image, which is only borrowed.
// That is why the release calls name converted, not frame.
void ZephExtH264Encoder::encodeSampleBuffer(CMSampleBufferRef sample) {
  int orientation = 1;
  CVPixelBufferRef converted = processSampleBuffer(sample, &orientation);
  CVImageBufferRef frame =
      converted ? converted : CMSampleBufferGetImageBuffer(sample);
  if (frame == nullptr)
    return;
  const int64_t fw = static_cast<int64_t>(CVPixelBufferGetWidth(frame));
  const int64_t fh = static_cast<int64_t>(CVPixelBufferGetHeight(frame));

  std::lock_guard<std::mutex> lock(mutex_);
  // A session is tied to one picture size, so a rotated or resized frame needs a new one.
  if (!(session_ && fw == width_ && fh == height_)) {
    if (fw != width_ || fh != height_)
      RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] orientation changed, need "
                          "create compression session.";
    if (!session_)
      RTC_LOG(LS_INFO)
          << "[ZephExtH264Encoder] compression session is not created.";
    RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] create compression session";
    DestroyCompressionSession();
    CreateCompressionSession(fw, fh);
    RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] create compression session done";
  }
  if (!session_) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] no encode session";
    CVPixelBufferRelease(converted);
    return;
  }
  CFDictionary options;
  // Reads and clears the flag in one step, so a request arriving from another thread is either
  // served now or kept for the next frame. This has to follow session creation, which sets the
  // flag.
  const bool force_key = is_keyframe_required_.exchange(false);
  if (force_key) {
    RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] Force to encode key frame";
    options[kVTEncodeFrameOptionKey_ForceKeyFrame] = true;
  }
  // Presentation times must rise even when two frames share a millisecond.
  const int64_t t = std::max(ZephTimeUtils::TimeMillis(), last_pts_ms_ + 1);
  // If the last frame had time 1000 and the clock still says 1000, this one gets 1001.
  last_pts_ms_ = t;
  // Ownership passes through the session to OutputCallback, which takes the record back into a
  // unique_ptr.
  auto* record =
      new FrameRecord{static_cast<int32_t>(fw), static_cast<int32_t>(fh), 0, t};
  const OSStatus status = VTCompressionSessionEncodeFrame(
      session_, frame, CMTimeMake(t, 1000), kCMTimeInvalid,
      force_key ? &options : nullptr, record, nullptr);
  CVPixelBufferRelease(converted);
  if (status != 0) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] encodeSampleBuffer error = "
                      << status;
  }
}

// Runs on behalf of a session, possibly while another thread holds mutex_ and waits for it to
// finish. Neither this method nor the delegate it calls may therefore use encoder methods that
// lock mutex_, such as setBitrate or sessionSize.
void ZephExtH264Encoder::OutputCallback(void* ref,
                                        void* record_ref,
                                        int32_t status,
                                        uint32_t flags,
                                        CMSampleBufferRef sample) {
  auto* encoder = static_cast<ZephExtH264Encoder*>(ref);
  // Taken over before any check, so that each early return frees the record.
  std::unique_ptr<FrameRecord> record(static_cast<FrameRecord*>(record_ref));
  if (status != 0) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] didCompressH264 error: with "
                         "status "
                      << status << ", infoFlags " << flags;
    return;
  }
  if (!CMSampleBufferDataIsReady(sample)) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] CMSampleBufferDataIsReady = "
                         "false";
    return;
  }
  if (!encoder->is_running_.load() || !record)
    return;
  std::shared_ptr<ZephBroadcastPacket> packet =
      ZephBroadcastPacket::h264PacketWithSampleBuffer(sample);
  if (!packet) {
    RTC_LOG(LS_ERROR) << "[ZephExtH264Encoder] H264CMSampleBufferToAnnexBBuffer"
                         " failed";
    return;
  }
  // The header is copied, changed and set back, so fields not assigned here keep what the packet
  // factory gave them.
  zeph_broadcast_packet_t h = packet->header();
  h.width = static_cast<uint32_t>(record->width);
  h.height = static_cast<uint32_t>(record->height);
  h.rotation = static_cast<uint32_t>(record->rotation);
  h.pts = static_cast<uint64_t>(record->time_ms);
  h.videoEncodeCostMs = static_cast<uint32_t>(ZephTimeUtils::TimeMillis()) -
                        static_cast<uint32_t>(record->time_ms);
  packet->setHeader(h);
  // The strong reference keeps the delegate alive during the call. The call is made after
  // delegate_mutex_ is freed, so the delegate may call setDelegate without locking itself out.
  std::shared_ptr<ZephExtH264EncoderDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(encoder->delegate_mutex_);
    delegate = encoder->delegate_.lock();
  }
  if (delegate)
    delegate->encoderDidEncodeFrame(encoder, std::move(packet));
}

// Only sets a flag; the next submitted frame picks it up.
void ZephExtH264Encoder::requireKeyframe() {
  is_keyframe_required_ = true;
}

// Skips the session calls when nothing changes. The lock ends with the inner block because
// setEncoderBitrate takes the same mutex.
void ZephExtH264Encoder::setBitrate(int64_t bitrate, int64_t framerate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bitrate == bitrate_ && framerate == framerate_)
      return;
  }
  RTC_LOG(LS_INFO) << "[ZephExtH264Encoder] preferred bitrate = " << bitrate
                   << ", framerate = " << framerate;
  setEncoderBitrate(bitrate, framerate);
}

void ZephExtH264Encoder::setEncoderBitrate(int64_t bitrate, int64_t framerate) {
  RTC_LOG(LS_INFO) << "[ZephExtH264Encoder]: bitrate = " << bitrate
                   << ", framerate = " << framerate;
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the session check, so that values set without a session are used when the next
  // one is created.
  bitrate_ = bitrate;
  framerate_ = framerate;
  if (!session_)
    return;
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate,
                       bitrate);
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_DataRateLimits,
                       std::vector<int64_t>{bitrate / 4, 1});
  // The key-frame rule of session creation: a bitrate change leaves the
  // interval alone (an unchanged value does not restart the stream).
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_MaxKeyFrameInterval,
                       2 * framerate * framerate);
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_ExpectedFrameRate,
                       framerate);
}

void ZephExtH264Encoder::setExpectedProfileLevel(
    const std::string& profile_level) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (profile_level == profile_level_)
    return;
  RTC_LOG(LS_INFO) << "[ZephExtH264Encoder]: profileLevel = " << profile_level;
  // Kept even without a session, for CreateCompressionSession to apply.
  profile_level_ = profile_level;
  if (session_)
    VTSessionSetProperty(session_, kVTCompressionPropertyKey_ProfileLevel,
                         profile_level);
}

void ZephExtH264Encoder::setExpectedForceLancescape(bool force_landscape) {
  std::lock_guard<std::mutex> lock(mutex_);
  force_landscape_ = force_landscape;
}

// Takes effect with the next frame: processSampleBuffer works out a new box, and if the frame size
// changes as a result, encodeSampleBuffer replaces the session.
void ZephExtH264Encoder::setResolution(int64_t width, int64_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  request_width_ = width;
  request_height_ = height;
}

// Only opens the way to the delegate; the session itself is created when a frame arrives.
void ZephExtH264Encoder::start() {
  is_running_ = true;
}

void ZephExtH264Encoder::stop() {
  // Cleared before the session is flushed, so that frames completed by the flush are dropped in
  // OutputCallback.
  is_running_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Invalidating waits for the output thread: nothing reaches the delegate
  // after this returns.
  DestroyCompressionSession();
}

// width_ and height_ outlive the session they were set for, so without one the result is a default
// ZephSize instead of the old size.
ZephSize ZephExtH264Encoder::sessionSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ ? ZephSize{width_, height_} : ZephSize{};
}

// The configured target, not a measured rate.
int64_t ZephExtH264Encoder::bitrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bitrate_;
}

int64_t ZephExtH264Encoder::framerate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framerate_;
}

// Counts sessions created successfully over the encoder's life; destroying one does not lower it.
int ZephExtH264Encoder::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}
