/*
 * Drives the compression session through its C-style calls, and the x264 engine directly, and
 * checks what comes back. Most tests build a SessionFixture, which creates a session and feeds it
 * painted pictures. The session's callback copies each result into the fixture's Collector under a
 * mutex, since it runs on another thread. A test first completes or invalidates the session, so
 * that pending frames are delivered, and then reads a snapshot. Injected failures and odd inputs
 * probe the error paths, and two tests measure real output: decoded colours and bits spent after a
 * rate change.
 */
#include "platform/codec/compression_session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/codec/compression_session_backend.h"
#include "platform/dispatch/thread.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// Both sides are even because the session refuses odd ones, as the 321 and 241 cases further down
// check.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// One delivered frame, copied out of the callback.
struct Output {
  // The number given to Encode, carried through the session as an opaque pointer. With reordering
  // it differs from the position in the collected list.
  intptr_t frame = 0;
  OSStatus status = 0;
  VTEncodeInfoFlags flags = 0;
  // When false, the times, data and parameter sets below were not filled in.
  bool has_sample = false;
  // Also false when there is no sample, so it marks a key frame only together with has_sample.
  bool not_sync = false;
  CMTime pts;
  CMTime dts;
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> parameter_sets;
  int nal_length_size = 0;
  std::string thread_name;
};

// Shared between the callback's thread and the test's thread; the mutex guards the list, and
// readers get copies, so a later callback cannot disturb what a test is looking at.
class Collector {
 public:
  static void OnOutput(void* self,
                       void* frame,
                       OSStatus status,
                       VTEncodeInfoFlags flags,
                       CMSampleBufferRef sample) {
    // The sample is not retained, so everything a test needs is copied out here. The lock is taken
    // only for the final push.
    Output out;
    out.frame = reinterpret_cast<intptr_t>(frame);
    out.status = status;
    out.flags = flags;
    out.thread_name = CurrentThreadName();
    if (sample) {
      out.has_sample = true;
      out.pts = CMSampleBufferGetPresentationTimeStamp(sample);
      out.dts = CMSampleBufferGetDecodeTimeStamp(sample);
      // Passing false asks for no new array, so a null result is possible and counts as "no
      // NotSync mark", that is, a key frame. Only the key's presence is tested, not its value.
      std::vector<CFDictionary>* attachments =
          CMSampleBufferGetSampleAttachmentsArray(sample, false);
      out.not_sync = attachments && !attachments->empty() &&
                     attachments->front().count(kCMSampleAttachmentKey_NotSync);
      CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
      out.data.resize(CMBlockBufferGetDataLength(block));
      CMBlockBufferCopyDataBytes(block, 0, out.data.size(), out.data.data());
      CMFormatDescriptionRef format =
          CMSampleBufferGetFormatDescription(sample);
      const bool hevc =
          CMFormatDescriptionGetMediaSubType(format) == kCMVideoCodecType_HEVC;
      auto get = hevc ? CMVideoFormatDescriptionGetHEVCParameterSetAtIndex
                      : CMVideoFormatDescriptionGetH264ParameterSetAtIndex;
      // The first query passes null for the set itself and only learns how many sets there are and
      // the size of the length prefix; the loop then fetches and copies each one.
      size_t count = 0;
      get(format, 0, nullptr, nullptr, &count, &out.nal_length_size);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* set = nullptr;
        size_t size = 0;
        get(format, i, &set, &size, nullptr, nullptr);
        out.parameter_sets.emplace_back(set, set + size);
      }
    }
    Collector* c = static_cast<Collector*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->outputs_.push_back(std::move(out));
    c->cv_.notify_all();
  }

  // Waits (generously) until `count` outputs arrived.
  std::vector<Output> WaitFor(size_t count) {
    // Gives up after 20 seconds and returns whatever arrived, so a caller has to check the size
    // itself. The predicate makes it return at once when enough outputs are already there.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20),
                 [&] { return outputs_.size() >= count; });
    return outputs_;
  }
  // Does not wait. The result is complete only after VTCompressionSessionCompleteFrames or
  // VTCompressionSessionInvalidate has returned.
  std::vector<Output> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Output> outputs_;
};

// The NAL unit types of a length-prefixed sample; empty when the lengths
// do not add up to the sample exactly.
std::vector<int> NalTypes(const std::vector<uint8_t>& data, bool hevc) {
  std::vector<int> types;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    // Big-endian: bytes 00 00 01 02 give 258. The first byte is widened before the shift because
    // 0x80 or more moved up 24 bits would not fit a signed int.
    const size_t length = (size_t{data[pos]} << 24) | (data[pos + 1] << 16) |
                          (data[pos + 2] << 8) | data[pos + 3];
    pos += 4;
    // A zero length is rejected too, since the unit would have no header byte to read the type
    // from.
    if (length == 0 || pos + length > data.size())
      return {};
    // H.264 keeps the type in the low five bits (0x65 gives 5), HEVC in the six bits above the
    // lowest (0x26 gives 19).
    types.push_back(hevc ? (data[pos] >> 1) & 0x3f : data[pos] & 0x1f);
    pos += length;
  }
  // One to three stray bytes end the loop without being a whole length prefix; they make the
  // sample malformed as well.
  if (pos != data.size())
    return {};
  return types;
}

// For a bare unit without a length prefix, such as a parameter set. An empty unit gives -1, which
// matches no expected type.
int NalType(const std::vector<uint8_t>& unit, bool hevc) {
  return unit.empty() ? -1 : hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
}

// A session with its collector; frames are numbered from 0.
class SessionFixture {
 public:
  // Creation may fail: session_ then stays null and status() tells why, so tests check status()
  // before encoding. The session keeps the address of collector_, which therefore has to outlive
  // it.
  explicit SessionFixture(
      CMVideoCodecType codec,
      int width = kWidth,
      int height = kHeight,
      OSType pixel_format = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    VTSourceImageBufferAttributes attributes;
    attributes.pixel_format_type = pixel_format;
    status_ = VTCompressionSessionCreate(width, height, codec, nullptr,
                                         &attributes, &Collector::OnOutput,
                                         &collector_, &session_);
  }
  // The release runs in the destructor's body, before the members are destroyed, so a callback
  // arriving during it still finds a live collector.
  ~SessionFixture() {
    if (session_)
      CFRelease(session_);
  }

  // Takes a picture from the session's own pool, paints it and submits it. A negative pts_ms
  // selects the default spacing of 50 ms per frame number, so frame 3 is stamped 150 ms. It paints
  // two planes, so it suits only sessions with a biplanar pool. Returns -1 when the pool yields no
  // buffer.
  OSStatus Encode(int frame, bool force_key = false, int64_t pts_ms = -1) {
    CVPixelBufferRef buffer = nullptr;
    CVPixelBufferPoolRef pool =
        VTCompressionSessionGetPixelBufferPool(session_);
    if (CVPixelBufferPoolCreatePixelBuffer(pool, &buffer) != kCVReturnSuccess)
      return -1;
    Paint(buffer, frame);
    CFDictionary options;
    if (force_key)
      options[kVTEncodeFrameOptionKey_ForceKeyFrame] = true;
    VTEncodeInfoFlags flags = 0;
    const OSStatus status = VTCompressionSessionEncodeFrame(
        session_, buffer, CMTimeMake(pts_ms >= 0 ? pts_ms : frame * 50, 1000),
        kCMTimeInvalid, &options, reinterpret_cast<void*>(intptr_t{frame}),
        &flags);
    // A refused frame says nothing useful in its flags, so they are checked only on success.
    if (status == 0) {
      EXPECT_EQ(kVTEncodeInfo_Asynchronous, flags);
    }
    CVPixelBufferRelease(buffer);
    return status;
  }

  // A diagonal ramp that moves four levels per frame, so neighbouring pictures differ. It wraps at
  // 256, which makes frame 64 equal to frame 0; the tests here stay below that.
  static void Paint(CVPixelBufferRef buffer, int frame) {
    const size_t width = CVPixelBufferGetWidth(buffer);
    const size_t height = CVPixelBufferGetHeight(buffer);
    uint8_t* y =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    // Rows are addressed by stride, which may be larger than the width because of padding.
    const size_t y_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    for (size_t r = 0; r < height; ++r)
      for (size_t c = 0; c < width; ++c)
        y[r * y_stride + c] = static_cast<uint8_t>((r + c + frame * 4) & 0xff);
    uint8_t* uv =
        static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    const size_t uv_stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
    // 128 in both chroma samples is neutral grey. Sizes round up to whole chroma pairs: a width of
    // 320 fills 320 bytes in each of 120 rows.
    for (size_t r = 0; r < (height + 1) / 2; ++r)
      memset(uv + r * uv_stride, 128, (width + 1) / 2 * 2);
  }

  VTCompressionSessionRef session() { return session_; }
  Collector& collector() { return collector_; }
  OSStatus status() const { return status_; }

 private:
  Collector collector_;
  VTCompressionSessionRef session_ = nullptr;
  OSStatus status_ = -1;
};

// The NAL unit types expected for one codec: the description's sets in their exact order, and the
// slice types allowed in a key frame.
struct CodecCase {
  CMVideoCodecType codec;
  bool hevc;
  std::vector<int> parameter_set_types;
  std::vector<int> key_slice_types;
};

// The sample form the Annex B rewriter and the FLV writer depend on:
// length-prefixed units that add up exactly, parameter sets only in the
// description ([SPS, PPS] or [VPS, SPS, PPS]), no delimiters or SEI, and
// NotSync on exactly the frames that are not key frames.
TEST(CompressionSessionTest, EmitsLengthPrefixedSamplesWithParameterSetList) {
  // In H.264, 7 and 8 are SPS and PPS and 5 is an IDR slice. In HEVC, 32 to 34 are VPS, SPS and
  // PPS, and 19 and 20 are the two IDR slice types.
  const CodecCase kCases[] = {
      {kCMVideoCodecType_H264, false, {7, 8}, {5}},
      {kCMVideoCodecType_HEVC, true, {32, 33, 34}, {19, 20}},
  };
  for (const CodecCase& c : kCases) {
    SCOPED_TRACE(c.hevc ? "hevc" : "h264");
    SessionFixture f(c.codec);
    ASSERT_EQ(0, f.status());
    // Without this the outputs could leave in another order than the inputs, and the checks by
    // index below would not hold.
    ASSERT_EQ(0, VTSessionSetProperty(
                     f.session(),
                     kVTCompressionPropertyKey_AllowFrameReordering, false));
    ASSERT_EQ(0, VTSessionSetProperty(f.session(),
                                      kVTCompressionPropertyKey_AverageBitRate,
                                      int64_t{500000}));
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(0, f.Encode(i, /*force_key=*/i == 3));
    ASSERT_EQ(0,
              VTCompressionSessionCompleteFrames(f.session(), kCMTimeInvalid));
    const std::vector<Output> outputs = f.collector().Snapshot();
    ASSERT_EQ(5u, outputs.size());
    for (int i = 0; i < 5; ++i) {
      const Output& out = outputs[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(i, out.frame);  // no reordering: input order
      ASSERT_TRUE(out.has_sample);
      EXPECT_EQ("VTCompression", out.thread_name);
      EXPECT_EQ(4, out.nal_length_size);
      std::vector<int> set_types;
      for (const auto& set : out.parameter_sets)
        set_types.push_back(NalType(set, c.hevc));
      EXPECT_EQ(c.parameter_set_types, set_types);
      const std::vector<int> types = NalTypes(out.data, c.hevc);
      ASSERT_FALSE(types.empty());
      const bool key = i == 0 || i == 3;
      EXPECT_EQ(!key, out.not_sync);
      // A picture may consist of several slices, so each unit is checked. HEVC types below 32 are
      // slice data, which rules out parameter sets, delimiters and SEI in one comparison; in H.264
      // only type 1, a non-IDR slice, passes.
      for (int type : types) {
        if (key) {
          EXPECT_NE(c.key_slice_types.end(),
                    std::find(c.key_slice_types.begin(),
                              c.key_slice_types.end(), type));
        } else {
          EXPECT_TRUE(c.hevc ? type < 32 : type == 1) << type;
        }
      }
      EXPECT_EQ(i * 50, out.pts.value);
      EXPECT_EQ(1000, out.pts.timescale);
      // The decode time is converted to microseconds by its own timescale, since that need not be
      // 1000 like the input's. Frame 3 has to give 150000, the same instant as its presentation
      // time.
      EXPECT_EQ(i * 50 * 1000, out.dts.value * 1000000 / out.dts.timescale);
    }
  }
}

// With reordering allowed (the platform's default) frames leave in decode
// order; completing drains the held-back ones and the stream goes on.
TEST(CompressionSessionTest, ReorderedFramesCompleteAndContinue) {
  SessionFixture f(kCMVideoCodecType_H264);
  ASSERT_EQ(0, f.status());
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(0, f.Encode(i));
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(f.session(), kCMTimeInvalid));
  EXPECT_EQ(7u, f.collector().Snapshot().size());
  for (int i = 7; i < 10; ++i)
    ASSERT_EQ(0, f.Encode(i));
  // Three more frames were submitted with no completion after them, so this call has to drain them
  // for the count of ten.
  VTCompressionSessionInvalidate(f.session());
  const std::vector<Output> outputs = f.collector().Snapshot();
  ASSERT_EQ(10u, outputs.size());
  std::vector<intptr_t> frames;
  // The lowest possible start lets the first decode time be anything, including a negative one.
  int64_t last_dts = INT64_MIN;
  bool reordered = false;
  for (const Output& out : outputs) {
    ASSERT_TRUE(out.has_sample);
    frames.push_back(out.frame);
    const int64_t dts_us = out.dts.value * 1000000 / out.dts.timescale;
    const int64_t pts_us = out.pts.value * 1000;
    EXPECT_LE(dts_us, pts_us);
    EXPECT_GE(dts_us, last_dts);
    last_dts = dts_us;
    // The frame was just pushed, so size() - 1 is its position in the output; a difference means
    // it left out of input order.
    reordered |= out.frame != static_cast<intptr_t>(frames.size() - 1);
  }
  // Guards the test itself: if nothing was reordered, the ordering checks above would prove
  // little.
  EXPECT_TRUE(reordered);
  // Ten sorted numbers that equal 0 to 9 show that no frame was lost or delivered twice across the
  // completion.
  std::sort(frames.begin(), frames.end());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(i, frames[i]);
  // The frame after the completion starts a new stream.
  for (const Output& out : outputs) {
    if (out.frame == 7) {
      EXPECT_FALSE(out.not_sync);
    }
  }
}

TEST(CompressionSessionTest, KeyFramesFollowTheIntervalDuration) {
  SessionFixture f(kCMVideoCodecType_H264);
  ASSERT_EQ(0, f.status());
  ASSERT_EQ(0, VTSessionSetProperty(
                   f.session(), kVTCompressionPropertyKey_AllowFrameReordering,
                   false));
  // One second at the fixture's 50 ms spacing is 20 frames, so key frames are due at 0, 20 and 40.
  ASSERT_EQ(
      0, VTSessionSetProperty(
             f.session(), kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration,
             int64_t{1}));
  for (int i = 0; i < 45; ++i)
    ASSERT_EQ(0, f.Encode(i));  // 50 ms apart: a key frame every 20
  VTCompressionSessionInvalidate(f.session());
  const std::vector<Output> outputs = f.collector().Snapshot();
  ASSERT_EQ(45u, outputs.size());
  for (const Output& out : outputs)
    EXPECT_EQ(out.frame % 20 != 0, out.not_sync) << out.frame;
}

// Invalidate delivers what was accepted, then nothing more runs; the
// session refuses further work.
TEST(CompressionSessionTest, InvalidateDeliversAcceptedFramesThenRefuses) {
  // Reordering is left at its default, so the engine may be holding frames back when the session
  // is invalidated; they still have to arrive.
  SessionFixture f(kCMVideoCodecType_HEVC);
  ASSERT_EQ(0, f.status());
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(0, f.Encode(i));
  VTCompressionSessionInvalidate(f.session());
  EXPECT_EQ(6u, f.collector().Snapshot().size());
  EXPECT_EQ(nullptr, VTCompressionSessionGetPixelBufferPool(f.session()));
  // The pool is gone after invalidation, so the picture is created directly instead of through the
  // fixture's Encode.
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(kWidth, kHeight,
                                kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                nullptr, &buffer));
  EXPECT_EQ(kVTInvalidSessionErr,
            VTCompressionSessionEncodeFrame(
                f.session(), buffer, CMTimeMake(1000, 1000), kCMTimeInvalid,
                nullptr, nullptr, nullptr));
  EXPECT_EQ(kVTInvalidSessionErr,
            VTSessionSetProperty(f.session(),
                                 kVTCompressionPropertyKey_RealTime, true));
  CVPixelBufferRelease(buffer);
  // The refused frame must not have produced a callback either.
  EXPECT_EQ(6u, f.collector().Snapshot().size());
}

TEST(CompressionSessionTest, InjectedStatusesReachTheCaller) {
  SessionFixture f(kCMVideoCodecType_H264);
  ASSERT_EQ(0, f.status());
  ASSERT_EQ(0, VTSessionSetProperty(
                   f.session(), kVTCompressionPropertyKey_AllowFrameReordering,
                   false));
  // Each injection waits until the frames before it are out, so that it
  // hits the frame meant.
  ASSERT_EQ(0, f.Encode(0));
  f.collector().WaitFor(1);
  // This injection fails the call itself, so frame 1 never yields an output. The next two let the
  // call succeed and show up in the callback instead.
  InjectPlatformFailure(kVTInjectEncodeFrame, kVTInvalidSessionErr);
  EXPECT_EQ(kVTInvalidSessionErr, f.Encode(1));
  InjectPlatformFailure(kVTInjectOutputStatus, -12345);
  ASSERT_EQ(0, f.Encode(2));
  f.collector().WaitFor(2);
  InjectPlatformFailure(kVTInjectFrameDropped, 0);
  ASSERT_EQ(0, f.Encode(3));
  f.collector().WaitFor(3);
  ASSERT_EQ(0, f.Encode(4));
  VTCompressionSessionInvalidate(f.session());
  const std::vector<Output> outputs = f.collector().Snapshot();
  // Five calls but four outputs: frames 0, 2, 3 and 4, so the indices below run one behind the
  // frame numbers from the second output on.
  ASSERT_EQ(4u, outputs.size());
  EXPECT_TRUE(outputs[0].has_sample);
  EXPECT_EQ(2, outputs[1].frame);
  EXPECT_EQ(-12345, outputs[1].status);
  EXPECT_FALSE(outputs[1].has_sample);
  EXPECT_EQ(3, outputs[2].frame);
  // A dropped frame is not an error: its status is 0 and only the flag and the absent sample
  // reveal it.
  EXPECT_EQ(0, outputs[2].status);
  EXPECT_EQ(kVTEncodeInfo_FrameDropped, outputs[2].flags);
  EXPECT_FALSE(outputs[2].has_sample);
  EXPECT_TRUE(outputs[3].has_sample);

  InjectPlatformFailure(kVTInjectCreate, -12915);
  SessionFixture refused(kCMVideoCodecType_H264);
  EXPECT_EQ(-12915, refused.status());
  EXPECT_EQ(nullptr, refused.session());

  InjectPlatformFailure(kVTInjectNoPool, 0);
  SessionFixture no_pool(kCMVideoCodecType_H264);
  ASSERT_EQ(0, no_pool.status());
  EXPECT_EQ(nullptr, VTCompressionSessionGetPixelBufferPool(no_pool.session()));
}

TEST(CompressionSessionTest, RefusesWhatItCannotEncode) {
  struct SizeCase {
    int width, height;
    CMVideoCodecType codec;
    OSStatus expected;
  };
  // Each row is wrong in one respect: a zero width, an odd width, an odd height, a codec with no
  // encoder.
  const SizeCase kSizes[] = {
      {0, 240, kCMVideoCodecType_H264, kVTParameterErr},
      {321, 240, kCMVideoCodecType_H264, kVTParameterErr},
      {320, 241, kCMVideoCodecType_HEVC, kVTParameterErr},
      {320, 240, FourCC('j', 'p', 'e', 'g'), kVTCouldNotFindVideoEncoderErr},
  };
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    SessionFixture f(c.codec, c.width, c.height);
    EXPECT_EQ(c.expected, f.status());
  }

  // Has to reach both the session and the list of export presets, so that no HEVC preset is
  // offered where HEVC cannot be encoded. The override is withdrawn again before the next session
  // is made.
  SetHEVCEncoderAvailableForTesting(false);
  SessionFixture no_hevc(kCMVideoCodecType_HEVC);
  EXPECT_EQ(kVTCouldNotFindVideoEncoderErr, no_hevc.status());
  const auto presets = AVAssetExportSessionAllExportPresets();
  EXPECT_EQ(presets.end(), std::find(presets.begin(), presets.end(),
                                     AVAssetExportPresetHEVCHighestQuality));
  SetHEVCEncoderAvailableForTesting(std::nullopt);

  SessionFixture f(kCMVideoCodecType_H264);
  ASSERT_EQ(0, f.status());
  struct PropertyCase {
    const char* key;
    VTPropertyValue value;
    OSStatus expected;
  };
  // The rows run in order on one session. The H.264 Main profile is accepted after the HEVC one
  // was refused, and the read-back below expects it. A bool is refused where a number is wanted,
  // and data-rate limits come as pairs: 150000 bytes in 1 second is accepted, a lone 1000 is not.
  const PropertyCase kProperties[] = {
      {kVTCompressionPropertyKey_ProfileLevel,
       std::string(kVTProfileLevel_HEVC_Main_AutoLevel),
       kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_ProfileLevel,
       std::string(kVTProfileLevel_H264_Main_AutoLevel), 0},
      {kVTCompressionPropertyKey_AverageBitRate, int64_t{-5},
       kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_AverageBitRate, true,
       kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_DataRateLimits, std::vector<int64_t>{1000},
       kVTPropertyNotSupportedErr},
      {kVTCompressionPropertyKey_DataRateLimits,
       std::vector<int64_t>{150000, 1}, 0},
      {kVTCompressionPropertyKey_YCbCrMatrix, std::string("ITU_R_601_4"), 0},
      {"NoSuchKey", true, kVTPropertyNotSupportedErr},
  };
  for (const PropertyCase& c : kProperties) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.expected, VTSessionSetProperty(f.session(), c.key, c.value));
  }
  VTPropertyValue value;
  ASSERT_EQ(
      0, VTSessionCopyProperty(f.session(),
                               kVTCompressionPropertyKey_ProfileLevel, &value));
  EXPECT_EQ(std::string(kVTProfileLevel_H264_Main_AutoLevel),
            std::get<std::string>(value));
  // The suffix after the colon ties the failure to one property: setting another one first still
  // succeeds and leaves the injection waiting for RealTime.
  InjectPlatformFailure(std::string(kVTInjectSetProperty) + ":" +
                            kVTCompressionPropertyKey_RealTime,
                        -12900);
  EXPECT_EQ(0, VTSessionSetProperty(
                   f.session(), kVTCompressionPropertyKey_AllowFrameReordering,
                   false));
  EXPECT_EQ(-12900, VTSessionSetProperty(
                        f.session(), kVTCompressionPropertyKey_RealTime, true));

  // Pictures of another size or format are refused before they queue.
  CVPixelBufferRef small = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(160, 120,
                                kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                nullptr, &small));
  EXPECT_EQ(kVTParameterErr, VTCompressionSessionEncodeFrame(
                                 f.session(), small, CMTimeMake(0, 1000),
                                 kCMTimeInvalid, nullptr, nullptr, nullptr));
  CVPixelBufferRelease(small);
  CVPixelBufferRef rgba = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(kWidth, kHeight, kCVPixelFormatType_32RGBA,
                                nullptr, &rgba));
  EXPECT_EQ(kVTPixelTransferNotSupportedErr,
            VTCompressionSessionEncodeFrame(f.session(), rgba,
                                            CMTimeMake(0, 1000), kCMTimeInvalid,
                                            nullptr, nullptr, nullptr));
  CVPixelBufferRelease(rgba);
  // Keeps a leftover injection from being mistaken for the refusal expected of the next creation.
  ClearInjectedFailures();
  SessionFixture rgba_pool(kCMVideoCodecType_H264, kWidth, kHeight,
                           kCVPixelFormatType_32RGBA);
  EXPECT_EQ(kVTParameterErr, rgba_pool.status());
}

// A render draws BGRA: the session takes it like the device's encoder does,
// and the pictures keep their colours (red and blue not swapped, video
// range). ffmpeg decodes the stream and reads the mean of each plane.
TEST(CompressionSessionTest, EncodesBgraPicturesInTheirColours) {
  if (!::test::ProgramAvailable("ffmpeg"))
    TAVO_REQUIRE_PEERS("ffmpeg is not installed (scripts/deps.sh installs it)");
  struct Colour {
    const char* name;
    uint8_t b, g, r;
    int y, u, v;  // BT.601 video range
  };
  // Red, for example: 16 + 0.299 * 219 is about 82 for Y, and V reaches its video-range maximum of
  // 240.
  const Colour kColours[] = {
      {"red", 0, 0, 255, 82, 90, 240},
      {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  SessionFixture f(kCMVideoCodecType_H264, kWidth, kHeight,
                   kCVPixelFormatType_32BGRA);
  ASSERT_EQ(0, f.status());
  ASSERT_EQ(0, VTSessionSetProperty(
                   f.session(), kVTCompressionPropertyKey_AllowFrameReordering,
                   false));
  CVPixelBufferPoolRef pool =
      VTCompressionSessionGetPixelBufferPool(f.session());
  ASSERT_NE(nullptr, pool);
  for (int i = 0; i < 3; ++i) {
    CVPixelBufferRef buffer = nullptr;
    ASSERT_EQ(kCVReturnSuccess,
              CVPixelBufferPoolCreatePixelBuffer(pool, &buffer));
    ASSERT_EQ(kCVPixelFormatType_32BGRA,
              CVPixelBufferGetPixelFormatType(buffer));
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    const size_t stride = CVPixelBufferGetBytesPerRow(buffer);
    for (int row = 0; row < kHeight; ++row) {
      for (int col = 0; col < kWidth; ++col) {
        uint8_t* px = base + row * stride + col * 4;
        px[0] = kColours[i].b;
        px[1] = kColours[i].g;
        px[2] = kColours[i].r;
        px[3] = 255;
      }
    }
    EXPECT_EQ(0,
              VTCompressionSessionEncodeFrame(
                  f.session(), buffer, CMTimeMake(i * 50, 1000), kCMTimeInvalid,
                  nullptr, reinterpret_cast<void*>(intptr_t{i}), nullptr));
    CVPixelBufferRelease(buffer);
  }
  ASSERT_EQ(0, VTCompressionSessionCompleteFrames(f.session(), kCMTimeInvalid));
  const std::vector<Output> outputs = f.collector().Snapshot();
  ASSERT_EQ(3u, outputs.size());

  // Annex B: the parameter sets, then each frame's units behind start codes.
  std::string stream;
  const char kStart[] = {0, 0, 0, 1};
  // The sets of the first output are enough, because all three frames belong to one uninterrupted
  // stream.
  for (const auto& set : outputs[0].parameter_sets) {
    stream.append(kStart, 4);
    stream.append(set.begin(), set.end());
  }
  for (const Output& out : outputs) {
    ASSERT_EQ(0, out.status);
    for (size_t pos = 0; pos + 4 <= out.data.size();) {
      const size_t length = (size_t{out.data[pos]} << 24) |
                            (out.data[pos + 1] << 16) |
                            (out.data[pos + 2] << 8) | out.data[pos + 3];
      stream.append(kStart, 4);
      stream.append(out.data.begin() + pos + 4,
                    out.data.begin() + pos + 4 + length);
      pos += 4 + length;
    }
  }
  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/bgra.h264";
  ASSERT_TRUE(::test::WriteStringToFile(path, stream));
  int code = -1;
  const std::string yuv =
      ::test::RunProgram({"ffmpeg", "-v", "error", "-f", "h264", "-i", path,
                          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
                         &code);
  ASSERT_EQ(0, code);
  // In planar 4:2:0 the luma takes 76800 bytes and each chroma plane a quarter of that, so a frame
  // is 115200 bytes, with U at offset 76800 and V at 96000.
  const size_t luma = kWidth * kHeight;
  const size_t frame_size = luma * 3 / 2;
  ASSERT_EQ(3 * frame_size, yuv.size());
  // The cast matters where char is signed: a sample of 240 would otherwise be summed as -16.
  auto mean = [&](size_t from, size_t count) {
    double sum = 0;
    for (size_t k = 0; k < count; ++k)
      sum += static_cast<uint8_t>(yuv[from + k]);
    return sum / count;
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kColours[i].name);
    const size_t at = i * frame_size;
    // A margin of 6 absorbs coding loss yet catches the likely mistakes: swapped red and blue
    // would give a luma of 41 instead of 82, and full-range red a V of 255 instead of 240.
    EXPECT_NEAR(kColours[i].y, mean(at, luma), 6);
    EXPECT_NEAR(kColours[i].u, mean(at + luma, luma / 4), 6);
    EXPECT_NEAR(kColours[i].v, mean(at + luma * 5 / 4, luma / 4), 6);
  }
}

// The engine behind a live push: after a step down of the target it spends
// the new rate from the next picture on, not what its buffer held at the
// old one (x264 alone sent 1.9 times 300 kbit/s in the second after a step
// from 2 Mbit/s). A small step changes little.
TEST(X264RateChangesTest, AStepDownIsSpentAtTheNewRate) {
  constexpr int kW = 640, kH = 360, kFps = 20;
  const struct {
    int64_t from_bps, to_bps;
  } kCases[] = {{2000000, 300000}, {2000000, 1500000}};
  std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  // One row more than the picture, because each picture reads the noise from an offset of up to kW
  // - 1 and its last row then runs past kH rows.
  std::vector<uint8_t> noise(kW * (kH + 1));
  // The fixed seed gives the same pictures in each run, so the measured rates can be compared
  // between runs.
  std::mt19937 rng(1);
  for (uint8_t& g : noise)
    g = static_cast<uint8_t>(rng() & 3);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to_bps);
    VTEncoderConfig config;
    config.width = kW;
    config.height = kH;
    // Also gives exactly one output per picture, which lets each frame's bits be counted in the
    // second it was submitted in.
    config.allow_frame_reordering = false;
    config.real_time = true;
    config.average_bit_rate = c.from_bps;
    config.expected_frame_rate = kFps;
    // A new engine for each case, so the second one does not start with rate-control state left by
    // the first.
    auto engine = CreateX264Backend();
    ASSERT_TRUE(engine->Open(config));
    std::vector<VTEncoderOutput> out;
    double after_bits[2] = {0, 0};  // the two seconds after the step
    for (int n = 0; n < 5 * kFps; ++n) {
      // Three seconds at the old rate let rate control settle. The change comes before picture 60
      // is encoded, so that picture already counts towards the new rate.
      if (n == 3 * kFps) {
        config.average_bit_rate = c.to_bps;
        ASSERT_TRUE(engine->Reconfigure(config));
      }
      // Texture that moves, with noise: every rate here buys detail.
      for (int r = 0; r < kH; ++r) {
        // The prime factor makes the grain jump from picture to picture (offset 0, then 239, and
        // so on), so it cannot be predicted from the previous picture as a steady motion could.
        const uint8_t* grain = noise.data() + r * kW + (n * 7919) % kW;
        for (int x = 0; x < kW; ++x)
          y[r * kW + x] = static_cast<uint8_t>((x + n * 3) / 16 * 37 +
                                               (r + n) / 16 * 53 + grain[x]);
      }
      for (size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<uint8_t>(128 + (i + n) % 32);
        v[i] = static_cast<uint8_t>(128 - (i / 7 + n) % 32);
      }
      VTEncoderPicture picture;
      picture.nv12 = false;
      picture.planes[0] = y.data();
      picture.planes[1] = u.data();
      picture.planes[2] = v.data();
      picture.strides[0] = kW;
      picture.strides[1] = picture.strides[2] = kW / 2;
      out.clear();
      // Times are in microseconds, 50000 apart for 20 pictures a second. Only the first picture is
      // forced to be a key frame, so no forced one inflates the measured seconds.
      ASSERT_TRUE(engine->Encode(picture, n * 50000, n, n == 0, &out));
      ASSERT_EQ(1u, out.size());
      // Pictures 60 to 79 go to the first second and 80 to 99 to the next.
      if (n >= 3 * kFps)
        after_bits[(n - 3 * kFps) / kFps] += out[0].data.size() * 8.0;
    }
    // Each bucket spans one second, so bits divided by the target rate is the share spent: 345000
    // bits at 300 kbit/s is 1.15, the limit below.
    const double first = after_bits[0] / c.to_bps;
    const double second = after_bits[1] / c.to_bps;
    RecordProperty("first_second_x1000_" + std::to_string(c.to_bps),
                   static_cast<int>(first * 1000));
    std::printf("step to %lld: %.2f, %.2f of the new rate\n",
                static_cast<long long>(c.to_bps), first, second);
    EXPECT_LE(first, 1.15);
    // The two seconds are judged together: a lean first second is fine if the next makes up for
    // it, as 0.6 and 0.95 do, as long as the average is at least 0.75.
    EXPECT_GE(first + second, 2 * 0.75);  // and never starved
  }
}

}  // namespace
}  // namespace platform
