/*
 * Drives the VideoToolbox encoder through its public interface, on a simulated clock and with
 * failures injected into the platform layer, and checks the frames, events, return codes and log
 * lines that come back. A typical test initialises an encoder, encodes frames with the clock moved
 * on before each, then waits or flushes because output is delivered on another thread, and reads
 * what the recording callback collected. The timestamp rebasing and crop arithmetic are also
 * tested directly, with no encoder. Injected failures, HEVC availability and the background flag
 * live outside the fixture, so they have to be put back after each test.
 */
#include "encoders/videotoolbox_encoder.h"

#include <functional>
#include <string>
#include <vector>

#include "base/rtc_base/property_database.h"
#include "encoders/encoded_frame_details.h"
#include "encoders/testing/encoder_test_support.h"
#include "gtest/gtest.h"
#include "platform/codec/compression_session.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace avbase {
namespace {

using test::AnnexBUnits;
using test::H264Type;
using test::HevcType;

// Members are destroyed in reverse order of declaration, so the encoder goes before the callback
// it points to and before the simulated clock. Keep encoder_ below both of them.
class VideoToolboxEncoderTest : public ::testing::Test {
 protected:
  // The encoder is released first, while the callback still exists to take late output and the
  // destroy event. The resets that follow undo process-wide state that would otherwise leak into
  // the next test. encoder_ is null when a test never called Init or has destroyed its encoder
  // itself.
  void TearDown() override {
    if (encoder_)
      encoder_->Release();
    platform::ClearInjectedFailures();
    platform::SetHEVCEncoderAvailableForTesting(std::nullopt);
    SetBackground(false);
  }

  static void SetBackground(bool background) {
    rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground",
                                               background);
  }

  // A registered encoder, initialised for `width` x `height`.
  int Init(int width,
           int height,
           int init_mode = 1,
           int codec = kVideoCodecH264,
           int profile = 5,
           bool reordering = false,
           int hevc_profile = 0) {
    VideoEncoderFormat format;
    format.codec.codec_type = codec;
    // Label and ssrc come back in the "bind:{ssrc=1234, ...}" part of the log lines the tests
    // match, and the ssrc also as stream_value 1234 on the encoded frames.
    format.params[kParamStreamLabel] = "cam";
    format.params[kParamSsrc] = "1234";
    encoder_ = factory_.CreateVideoEncoder(format);
    encoder_->RegisterEncodeCompleteCallback(&callback_);
    // The settings are kept in a member so that a test can change one field and call InitEncode
    // again with the rest unchanged.
    settings_.width = static_cast<uint16_t>(width);
    settings_.height = static_cast<uint16_t>(height);
    settings_.start_bitrate_kbps = 800;
    settings_.frame_rate = 20;
    // At the default step of 50 ms, a 2 s interval is one key frame every 40 frames.
    // SetRatesWritesOnlyChangesAndTakesEffect counts on that grid.
    settings_.key_frame_interval_s = 2;
    settings_.allow_b_frames = reordering ? 1 : 0;
    settings_.codec.codec_type = codec;
    settings_.codec.profile = profile;
    settings_.codec.hevc_profile = hevc_profile;
    return encoder_->InitEncode(settings_, init_mode);
  }

  // Moves the clock `step_ms` on and encodes a frame stamped with it.
  int EncodeI420(int width,
                 int height,
                 int frame_type = kVideoFrameDelta,
                 int64_t step_ms = 50) {
    // The clock moves before the frame is stamped, so each frame is newer than the one before; a
    // frame that is not newer would be skipped. The default 50 ms matches the 20 fps given to
    // InitEncode.
    clock_.AdvanceMs(step_ms);
    return encoder_->Encode(
        test::MakeI420Frame(width, height, index_++, clock_.TimeMs()),
        frame_type);
  }
  // A native buffer of `buffer_width` x `buffer_height` declared as the
  // encode size `width` x `height`.
  int EncodeNative(int buffer_width,
                   int buffer_height,
                   int width,
                   int height,
                   int frame_type = kVideoFrameDelta) {
    clock_.AdvanceMs(50);
    auto frame = test::MakeNativeFrame(buffer_width, buffer_height, index_++,
                                       clock_.TimeMs());
    // Overwriting the declared size leaves the pixel buffer as it was made. The encoder then sees
    // a buffer that differs from the encode size, which is what sends it down the crop and scale
    // path.
    frame->width = width;
    frame->height = height;
    return encoder_->Encode(frame, frame_type);
  }

  std::vector<std::shared_ptr<VideoEncoderEventError>> Errors() {
    return callback_.EventsOf<VideoEncoderEventError>(kEncoderEventError);
  }
  std::vector<std::shared_ptr<VideoEncoderEventReconfigure>> Reconfigures() {
    return callback_.EventsOf<VideoEncoderEventReconfigure>(
        kEncoderEventReconfigure);
  }

  rtc::ScopedSimulatedClock clock_{10000};
  VideoToolboxVideoEncoderFactory factory_;
  test::RecordingCallback callback_;
  VideoEncoderSettings settings_;
  std::unique_ptr<VideoEncoder> encoder_;
  int index_ = 0;
};

// Follows one stream from lazy session creation to output: the create event comes before the
// first-frame event, the first frame is a key frame with its parameter sets, and later frames are
// deltas with consecutive picture ids.
TEST_F(VideoToolboxEncoderTest, FirstEncodeMakesTheSessionAndAKeyFrame) {
  ASSERT_EQ(0, Init(320, 240));
  EXPECT_TRUE(callback_.events().empty());  // mode 1: no session yet
  ASSERT_EQ(0, EncodeI420(320, 240));
  const int64_t first_ms = clock_.TimeMs();
  ASSERT_TRUE(callback_.WaitForFrames(1));
  EXPECT_EQ((std::vector<int>{kEncoderEventCreate, kEncoderEventFirstFrame}),
            callback_.event_types());
  auto create =
      callback_.EventsOf<VideoEncoderEventCreate>(kEncoderEventCreate);
  EXPECT_EQ(0, create[0]->result);
  EXPECT_EQ("VideoToolbox", create[0]->imp_name);
  EXPECT_EQ(320, create[0]->width);

  // The same time stamp again is skipped; newer ones are taken.
  auto again = test::MakeI420Frame(320, 240, 0, first_ms);
  // The skip returns 0, so a caller can't tell it from an accepted frame. The total of three
  // frames below is what proves that nothing was encoded for it.
  EXPECT_EQ(0, encoder_->Encode(again, kVideoFrameDelta));
  ASSERT_EQ(0, EncodeI420(320, 240));
  ASSERT_EQ(0, EncodeI420(320, 240));
  // Flush hands over all pending output, so the frame count can be checked exactly instead of
  // waiting for a minimum.
  ASSERT_EQ(0, encoder_->Flush());
  const auto frames = callback_.frames();
  ASSERT_EQ(3u, frames.size());

  const EncodedVideoFrame& key = *frames[0];
  EXPECT_EQ(kVideoFrameKey, key.frame_type);
  EXPECT_EQ(kVideoCodecH264, key.codec);
  EXPECT_EQ(320, key.width);
  EXPECT_EQ(240, key.height);
  EXPECT_EQ(1234, key.stream_value);
  EXPECT_EQ(first_ms, key.timestamp_ms);
  EXPECT_EQ(first_ms * 1000, key.timestamp_us);
  const EncodedFrameDetails details = GetEncodedFrameDetails(key);
  // Without B-frames the decode order is the display order, so the decode time equals the
  // presentation time.
  EXPECT_EQ(first_ms * 1000, details.dts_us);
  EXPECT_EQ(1, details.key_frame);
  // H.264 quantisers for 8-bit video end at 51, hence the upper bound.
  EXPECT_GT(details.qp, 0);
  EXPECT_LE(details.qp, 51);
  EXPECT_EQ(0, details.picture_id_flag_before);
  EXPECT_EQ(1, details.picture_id_flags_after[0]);
  std::vector<int> types;
  for (const auto& unit : AnnexBUnits(key.data(), key.size))
    types.push_back(H264Type(unit));
  ASSERT_GE(types.size(), 3u);
  // NAL types 7, 8 and 5 are SPS, PPS and IDR slice. The parameter sets must come before the
  // slice, or a decoder that joins at this frame could not start.
  EXPECT_EQ(7, types[0]);
  EXPECT_EQ(8, types[1]);
  EXPECT_EQ(5, types[2]);

  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(kVideoFrameDelta, frames[i]->frame_type);
    // Type 1 is a non-IDR slice. Every unit of a delta frame has to be one, so parameter sets are
    // not repeated there.
    for (const auto& unit : AnnexBUnits(frames[i]->data(), frames[i]->size))
      EXPECT_EQ(1, H264Type(unit));
    // Picture ids are 15 bits wide and wrap: 32767 is followed by (32767 + 1) % 32768 = 0. The
    // modulo keeps the check right wherever the ids start.
    EXPECT_EQ((GetEncodedFrameDetails(*frames[i - 1]).picture_id + 1) % 32768,
              GetEncodedFrameDetails(*frames[i]).picture_id);
  }
  // Comparing with a one-element set demands that every thread name recorded was that of the
  // output thread, so the test's own thread must not show up.
  EXPECT_EQ(std::set<std::string>{"VTCompression"}, callback_.threads());
  EXPECT_EQ(1u,
            callback_.EventsOf<VideoEncodingFirstFrame>(kEncoderEventFirstFrame)
                .size());
}

// Pins the limit from both sides: 1999 ms between frames keeps the session, while 2000 ms already
// remakes it. The key frame interval is 2 s as well, so a key frame alone would not prove a new
// session; the reconfigure event with reason kPause does.
TEST_F(VideoToolboxEncoderTest, PauseOfTwoSecondsRemakesTheSession) {
  struct PauseCase {
    int64_t gap_ms;
    bool reset;
  };
  for (const PauseCase& c : {PauseCase{1999, false}, PauseCase{2000, true}}) {
    SCOPED_TRACE(c.gap_ms);
    callback_.Clear();
    ASSERT_EQ(0, Init(320, 240));
    ASSERT_EQ(0, EncodeI420(320, 240));
    ASSERT_TRUE(callback_.WaitForFrames(1));
    // The gap replaces the usual 50 ms step, so the two time stamps are exactly gap_ms apart.
    ASSERT_EQ(0, EncodeI420(320, 240, kVideoFrameDelta, c.gap_ms));
    ASSERT_TRUE(callback_.WaitForFrames(2));
    EXPECT_EQ(c.reset ? kVideoFrameKey : kVideoFrameDelta,
              callback_.frames()[1]->frame_type);
    const auto reconfigures = Reconfigures();
    ASSERT_EQ(c.reset ? 1u : 0u, reconfigures.size());
    if (c.reset) {
      EXPECT_EQ(VideoEncoderEventReconfigure::kPause, reconfigures[0]->reason);
      EXPECT_EQ(0, reconfigures[0]->result);
      // The first-frame event belongs to the encoder, not the session.
      EXPECT_EQ(
          1u,
          callback_.EventsOf<VideoEncodingFirstFrame>(kEncoderEventFirstFrame)
              .size());
    }
    encoder_->Release();
  }
}

// A request inside the window waits for its end rather than being lost: the
// key frame before it may be the one the receiver never got, and it asks only
// once.
TEST_F(VideoToolboxEncoderTest, KeyFrameRequestsSoonAfterAKeyFrameAreDeferred) {
  struct RequestCase {
    int init_mode;
    int64_t after_ms;
    std::vector<int> expected_types;  // the request's frame, then later ones
  };
  // The window is 600 ms, inclusive, counted from the last key frame, and later frames follow at
  // 50 ms. A request at 100 ms is served by entry 11, at 100 + 11 * 50 = 650 ms, since entry 10
  // falls on 600 and still waits. A request at 600 ms waits one frame and one at 601 ms is served
  // at once. With init mode 0 a request at 100 ms is not deferred.
  const RequestCase kCases[] = {
      {1,
       100,
       {kVideoFrameDelta, kVideoFrameDelta, kVideoFrameDelta, kVideoFrameDelta,
        kVideoFrameDelta, kVideoFrameDelta, kVideoFrameDelta, kVideoFrameDelta,
        kVideoFrameDelta, kVideoFrameDelta, kVideoFrameDelta, kVideoFrameKey,
        kVideoFrameDelta}},
      {1, 600, {kVideoFrameDelta, kVideoFrameKey, kVideoFrameDelta}},
      {1, 601, {kVideoFrameKey, kVideoFrameDelta}},
      {0, 100, {kVideoFrameKey, kVideoFrameDelta}},
  };
  for (const RequestCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.init_mode) + "/" +
                 std::to_string(c.after_ms));
    callback_.Clear();
    ASSERT_EQ(0, Init(320, 240, c.init_mode));
    ASSERT_EQ(0, EncodeI420(320, 240));
    ASSERT_TRUE(callback_.WaitForFrames(1));  // the key frame is out
    ::test::LogRecorder log;
    ASSERT_EQ(0, EncodeI420(320, 240, kVideoFrameKey, c.after_ms));
    for (size_t i = 1; i < c.expected_types.size(); ++i)
      ASSERT_EQ(0, EncodeI420(320, 240));
    ASSERT_EQ(0, encoder_->Flush());
    const auto frames = callback_.frames();
    // The extra frame is the key frame that opened the stream, which is why the types are compared
    // with frames[i + 1].
    ASSERT_EQ(c.expected_types.size() + 1, frames.size());
    for (size_t i = 0; i < c.expected_types.size(); ++i)
      EXPECT_EQ(c.expected_types[i], frames[i + 1]->frame_type) << i;
    // The request and its deferral are logged once, not every frame.
    EXPECT_EQ(1, log.Count("required key video frame!"));
    // The deferral is logged just when the request's own frame came out as a delta; a request
    // served at once must not log it.
    EXPECT_EQ(c.expected_types[0] == kVideoFrameDelta ? 1 : 0,
              log.Count("key frame required time < 600ms"));
    encoder_->Release();
  }

  // A request that came with a frame the encoder skipped (not newer than
  // the last one) is kept for the next frame.
  callback_.Clear();
  ASSERT_EQ(0, Init(320, 240));
  ASSERT_EQ(0, EncodeI420(320, 240));
  ASSERT_TRUE(callback_.WaitForFrames(1));
  clock_.AdvanceMs(700);
  // Taking the 700 ms off again gives this frame the stamp of the first one, so it is skipped. The
  // next frame is then 750 ms after the key frame, past the window, and the kept request turns it
  // into a key frame without further delay.
  ASSERT_EQ(0, encoder_->Encode(test::MakeI420Frame(320, 240, index_++,
                                                    clock_.TimeMs() - 700),
                                kVideoFrameKey));
  ASSERT_EQ(0, EncodeI420(320, 240));
  ASSERT_EQ(0, encoder_->Flush());
  ASSERT_EQ(2u, callback_.frames().size());
  EXPECT_EQ(kVideoFrameKey, callback_.frames()[1]->frame_type);
  encoder_->Release();

  // Before any key frame came out, a request is honoured.
  callback_.Clear();
  ASSERT_EQ(0, Init(320, 240));
  // The drop hits the opening key frame, so none has been delivered when the request comes 100 ms
  // later. The window has to count from key frames that came out, not from those submitted, or
  // this request would be deferred.
  platform::InjectPlatformFailure(platform::kVTInjectFrameDropped, 0);
  ::test::LogRecorder log;
  ASSERT_EQ(0, EncodeI420(320, 240));
  ASSERT_EQ(0, encoder_->Flush());
  ASSERT_EQ(0, EncodeI420(320, 240, kVideoFrameKey, 100));
  ASSERT_TRUE(callback_.WaitForFrames(1));
  EXPECT_EQ(1, log.Count("encode dropped frame"));
  EXPECT_EQ(1, log.Count("required key video frame!"));
  EXPECT_EQ(0, log.Count("key frame required time < 600ms"));
  // One forced key frame is the session's first, which was dropped; the other answers the request.
  EXPECT_EQ(2,
            log.Count("force encode key frame!, bind:{ssrc=1234, stream=cam}"));
  // A dropped frame is logged but is not an error event.
  EXPECT_TRUE(Errors().empty());
}

// Rebase takes the presentation time, then the decode time. The gap is the distance between the
// first two presentation times, 1033 - 1000 = 33, and later decode times move back by it: 1033 -
// 33 = 1000. The first output keeps its own decode time.
TEST(ReorderedTimestampRebaserTest, MovesDecodeTimesBackByTheFirstGap) {
  ReorderedTimestampRebaser rebaser;
  rebaser.Reset();
  EXPECT_EQ(967, rebaser.Rebase(1000, 967));
  EXPECT_EQ(967, rebaser.Rebase(1033, 1000));
  EXPECT_EQ(1000, rebaser.Rebase(1066, 1033));
  // Reset drops the gap and the lower limit of the earlier stream; otherwise 500 could not follow
  // 1000.
  rebaser.Reset();
  EXPECT_EQ(500, rebaser.Rebase(500, 0));    // no decode time: the pts
  // 500 - 40 gives 460, which lies below the 500 already returned, so the result is held at 500.
  EXPECT_EQ(500, rebaser.Rebase(540, 500));  // 500 − 40
  EXPECT_EQ(580, rebaser.Rebase(580, 40));   // 40 − 40 = 0: the pts
  // I P B B: the second output is three frames on, and the shifted decode
  // times would fall below the first one's.
  rebaser.Reset();
  EXPECT_EQ(9950, rebaser.Rebase(10050, 9950));
  // The gap is 10200 - 10050 = 150, so the shifted time is 9850 and is raised to 9950. The next
  // two shift to 9900 and 9950 and also give 9950.
  EXPECT_EQ(9950, rebaser.Rebase(10200, 10000));
  EXPECT_EQ(9950, rebaser.Rebase(10100, 10050));
  EXPECT_EQ(9950, rebaser.Rebase(10150, 10100));
  // 10150 - 150 = 10000 is the first shifted time above the limit, so the results start to rise
  // again.
  EXPECT_EQ(10000, rebaser.Rebase(10350, 10150));
}

// Checks what a muxer or decoder needs from reordered output: no decode time after its frame's
// presentation time and none lower than the one before. Equal neighbours are allowed, because the
// rebaser holds times at its limit.
TEST_F(VideoToolboxEncoderTest, ReorderedOutputHasRisingDecodeTimes) {
  ASSERT_EQ(0, Init(320, 240, 1, kVideoCodecH264, 5, /*reordering=*/true));
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(0, EncodeI420(320, 240));
  // With reordering the encoder may hold frames back, so all 12 can be expected only after a
  // flush.
  ASSERT_EQ(0, encoder_->Flush());
  const auto frames = callback_.frames();
  ASSERT_EQ(12u, frames.size());
  int64_t last_dts = 0;
  bool reordered = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t dts = GetEncodedFrameDetails(*frames[i]).dts_us;
    EXPECT_LE(dts, frames[i]->timestamp_us) << i;
    EXPECT_GE(dts, last_dts) << i;
    EXPECT_EQ(frames[i]->timestamp_us, frames[i]->timestamp_ms * 1000);
    last_dts = dts;
    // A presentation time lower than its predecessor's shows that the output really was reordered.
    // Without this the test could pass on a plain stream and prove nothing about the rebasing.
    reordered |= i > 0 && frames[i]->timestamp_ms < frames[i - 1]->timestamp_ms;
  }
  EXPECT_TRUE(reordered);
  EXPECT_EQ(kVideoFrameKey, frames[0]->frame_type);
}

// The crop is the largest centred area with the encode aspect ratio. For 1280x720 to 640x480 the
// full height stays, the width becomes 720 * 640 / 480 = 960 and x is (1280 - 960) / 2 = 160.
TEST(ComputeCropTest, CentresTheEncodeAspectRatio) {
  struct CropCase {
    int source_width, source_height, width, height;
    CropRect expected;
  };
  // The left edge lands on multiples of 8, not always on the exact centre. In the last case the
  // width is 1080 * 544 / 960 = 612 and the centre (1920 - 612) / 2 = 654, which becomes 656. Four
  // spare columns would centre at 2, which becomes 0. The top edge is not held to that grid, as
  // 370 shows.
  const CropCase kCases[] = {
      {1280, 720, 640, 480, {160, 0, 960, 720}},
      {1284, 720, 1280, 720, {0, 0, 1280, 720}},  // 4 spare columns stay
      {1296, 720, 1280, 720, {8, 0, 1280, 720}},  // 16: centred on the grid
      {720, 1280, 640, 480, {0, 370, 720, 540}},  // narrower: rows cropped
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {1920, 1080, 544, 960, {656, 0, 612, 1080}},
  };
  for (const CropCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.source_width) + "x" +
                 std::to_string(c.source_height));
    const CropRect crop =
        ComputeCrop(c.source_width, c.source_height, c.width, c.height);
    EXPECT_EQ(c.expected.x, crop.x);
    EXPECT_EQ(c.expected.y, crop.y);
    EXPECT_EQ(c.expected.width, crop.width);
    EXPECT_EQ(c.expected.height, crop.height);
    // Moving the left edge to the grid can shift it right, so the crop is also checked against the
    // source's far edges.
    EXPECT_LE(crop.x + crop.width, c.source_width);
    EXPECT_LE(crop.y + crop.height, c.source_height);
  }
}

// A native buffer larger than the encode size is cropped and scaled; a
// buffer of the same area but the other orientation gets its own crop (an
// area comparison would reuse the old crop and read past the buffer).
TEST_F(VideoToolboxEncoderTest, NativeBuffersAreCroppedAndScaled) {
  ::test::LogRecorder log;
  ASSERT_EQ(0, Init(640, 480));
  ASSERT_EQ(0, EncodeNative(1280, 720, 640, 480));
  ASSERT_EQ(0, EncodeNative(720, 1280, 640, 480));
  ASSERT_EQ(0, EncodeNative(640, 480, 640, 480));
  ASSERT_EQ(0, encoder_->Flush());
  const auto frames = callback_.frames();
  ASSERT_EQ(3u, frames.size());
  for (const auto& frame : frames) {
    // The output has the declared encode size, whatever the size of the buffer behind the frame.
    EXPECT_EQ(640, frame->width);
    EXPECT_EQ(480, frame->height);
  }
  EXPECT_EQ(1, log.Count("end ConfigureCropSize, video crop_scale x=160, y=0, "
                         "cropW=960, cropH=720"));
  EXPECT_EQ(1, log.Count("end ConfigureCropSize, video crop_scale x=0, y=370, "
                         "cropW=720, cropH=540"));
  EXPECT_TRUE(Errors().empty());
  // A change of buffer size alone alters the crop and leaves the session in place, so there is no
  // reconfigure event so far.
  EXPECT_TRUE(Reconfigures().empty());

  // A planar frame of the same area in the other orientation is a new size.
  ASSERT_EQ(0, EncodeI420(480, 640));
  ASSERT_TRUE(callback_.WaitForFrames(4));
  ASSERT_EQ(1u, Reconfigures().size());
  EXPECT_EQ(VideoEncoderEventReconfigure::kSizeChanged,
            Reconfigures()[0]->reason);
  EXPECT_EQ(480, callback_.frames()[3]->width);
  EXPECT_EQ(kVideoFrameKey, callback_.frames()[3]->frame_type);
}

// Each failure the encoder reacts to, reached through the stand-in's hooks,
// gives its error event and return code. Frame 1 is always fine.
TEST_F(VideoToolboxEncoderTest, FailuresReportTheirErrorEvents) {
  // The input decides which code the second frame reaches. Another size makes the encoder build a
  // new session, and so create it, set its properties and get its pool again; a larger native
  // buffer goes through crop and scale; the same size goes through the plain copy and encode.
  enum Input { kSameSize, kOtherSize, kLargerNative };
  struct FailureCase {
    const char* name;
    std::string inject;
    int status;
    int init_mode;
    Input input;
    int expected_return;
    int major;
    int minor;
  };
  // Function name and property key joined by a colon limit the failure to that one property, so
  // other property writes still succeed.
  const std::string kDataRate =
      std::string(platform::kVTInjectSetProperty) + ":" +
      platform::kVTCompressionPropertyKey_DataRateLimits;
  // Returning -13 asks the caller for a software encoder, -1 fails this frame, and 0 means that
  // Encode itself went through. The minor code carries the platform status for create, data rate,
  // encode and output failures, and is 0 for the pool, copy and crop cases.
  const FailureCase kCases[] = {
      {"create", platform::kVTInjectCreate, -12915, 1, kOtherSize, -13,
       -11101001, -12915},
      {"data rate limits", kDataRate, -12900, 3, kOtherSize, 0, -11101002,
       -12900},
      {"no pool", platform::kVTInjectNoPool, 0, 1, kOtherSize, -1, -11101003,
       0},
      {"copy", "CVPixelBufferLockBaseAddress", -6660, 1, kSameSize, -1,
       -11101004, 0},
      {"crop and scale", "CVPixelBufferLockBaseAddress", -6660, 1,
       kLargerNative, -1, -11101005, 0},
      {"encode", platform::kVTInjectEncodeFrame, -12902, 1, kSameSize, -1,
       -11101006, -12902},
      {"output", platform::kVTInjectOutputStatus, -12912, 1, kSameSize, 0,
       -11101007, -12912},
  };
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    callback_.Clear();
    ASSERT_EQ(0, Init(320, 240, c.init_mode));
    ASSERT_EQ(0, EncodeI420(320, 240));
    ASSERT_TRUE(callback_.WaitForFrames(1));
    // Injected after the first frame is out, so the failure hits the second frame and not the
    // initial setup.
    platform::InjectPlatformFailure(c.inject, c.status);
    int result = 0;
    switch (c.input) {
      case kSameSize:
        result = EncodeI420(320, 240);
        break;
      case kOtherSize:
        result = EncodeI420(160, 120);
        break;
      case kLargerNative:
        result = EncodeNative(640, 480, 320, 240);
        break;
    }
    EXPECT_EQ(c.expected_return, result);
    // An output failure shows up on the output thread after Encode has returned 0, so the errors
    // can be read only after a flush.
    encoder_->Flush();
    const auto errors = Errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(c.major, errors[0]->major_error_code);
    EXPECT_EQ(c.minor, errors[0]->minor_error_code);
    EXPECT_EQ("VideoToolbox", errors[0]->imp_name);
    // Only the data-rate failure still delivers the frame.
    EXPECT_EQ(c.expected_return == 0 && c.major == -11101002 ? 2u : 1u,
              callback_.frame_count());
    encoder_->Release();
    // A failure that was not used up would otherwise hit the next case.
    platform::ClearInjectedFailures();
  }
}

// When the platform reports an invalid session, the encoder replaces it inside the same Encode
// call. The frame at hand is lost, and the stream goes on with the next one.
TEST_F(VideoToolboxEncoderTest, InvalidSessionIsRemadeOrHandedToSoftware) {
  ASSERT_EQ(0, Init(320, 240));
  ASSERT_EQ(0, EncodeI420(320, 240));
  ASSERT_TRUE(callback_.WaitForFrames(1));
  platform::InjectPlatformFailure(platform::kVTInjectEncodeFrame,
                                  platform::kVTInvalidSessionErr);
  // The -1 stands for the lost frame, not for a dead encoder: by the time it returns, the old
  // session is destroyed and a second one created, as the event counts show.
  EXPECT_EQ(-1, EncodeI420(320, 240));
  EXPECT_EQ(
      2u,
      callback_.EventsOf<VideoEncoderEventCreate>(kEncoderEventCreate).size());
  EXPECT_EQ(1u,
            callback_.EventsOf<VideoEncoderEventDestroy>(kEncoderEventDestroy)
                .size());
  ASSERT_EQ(0, EncodeI420(320, 240));
  ASSERT_TRUE(callback_.WaitForFrames(2));
  // The new session has no reference frames, so its first output has to be a key frame.
  EXPECT_EQ(kVideoFrameKey, callback_.frames()[1]->frame_type);

  platform::InjectPlatformFailure(platform::kVTInjectEncodeFrame,
                                  platform::kVTInvalidSessionErr);
  // With creation failing too, the session can't be replaced, and the result changes from -1 to
  // -13, the request for a software encoder.
  platform::InjectPlatformFailure(platform::kVTInjectCreate, -12915);
  EXPECT_EQ(-13, EncodeI420(320, 240));
}

TEST_F(VideoToolboxEncoderTest, ProfileIndexPicksTheSignalledProfile) {
  struct ProfileCase {
    int codec;
    int profile;
    int hevc_profile;
    bool hevc_available;
    int expected_codec;
    int expected_profile_idc;
  };
  // In H.264, 66 is Baseline, 77 Main and 100 High; in HEVC, 1 is Main and 2 is Main 10. An index
  // outside the known ones, such as 9, gives Main like index 0. HEVC goes by hevc_profile and
  // ignores the H.264 index, which counts again once the encoder falls back to H.264.
  const ProfileCase kCases[] = {
      {kVideoCodecH264, 0, 0, true, kVideoCodecH264, 77},
      {kVideoCodecH264, 1, 0, true, kVideoCodecH264, 66},
      {kVideoCodecH264, 2, 0, true, kVideoCodecH264, 66},
      {kVideoCodecH264, 3, 0, true, kVideoCodecH264, 77},
      {kVideoCodecH264, 4, 0, true, kVideoCodecH264, 100},
      {kVideoCodecH264, 5, 0, true, kVideoCodecH264, 100},
      {kVideoCodecH264, 9, 0, true, kVideoCodecH264, 77},
      {kVideoCodecH265, 5, 0, true, kVideoCodecH265, 1},
      {kVideoCodecH265, 5, 2, true, kVideoCodecH265, 2},
      // No HEVC: H.264 with the profile of the index.
      {kVideoCodecH265, 1, 0, false, kVideoCodecH264, 66},
  };
  for (const ProfileCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.codec) + "/" + std::to_string(c.profile) +
                 "/" + std::to_string(c.hevc_profile) +
                 (c.hevc_available ? "" : " without HEVC"));
    callback_.Clear();
    // Set ahead of Init, because the fallback must already be logged when Init returns.
    platform::SetHEVCEncoderAvailableForTesting(c.hevc_available);
    ::test::LogRecorder log;
    ASSERT_EQ(0, Init(320, 240, 1, c.codec, c.profile, false, c.hevc_profile));
    EXPECT_EQ(c.hevc_available ? 0 : 1,
              log.Count("not support h265, fallback to h264!"));
    ASSERT_EQ(0, EncodeI420(320, 240));
    ASSERT_TRUE(callback_.WaitForFrames(1));
    const auto frame = callback_.frames()[0];
    EXPECT_EQ(c.expected_codec, frame->codec);
    const auto units = AnnexBUnits(frame->data(), frame->size);
    // Stays -1 if no SPS is found, which matches no expected profile and fails the case.
    int profile_idc = -1;
    for (const auto& unit : units) {
      // In an H.264 SPS the byte right after the one-byte NAL header is profile_idc.
      if (c.expected_codec == kVideoCodecH264 && H264Type(unit) == 7)
        profile_idc = unit[1];
      // HEVC SPS: 2 header bytes, 1 byte of ids, then space/tier/profile.
      if (c.expected_codec == kVideoCodecH265 && HevcType(unit) == 33)
        profile_idc = unit[3] & 0x1f;
    }
    EXPECT_EQ(c.expected_profile_idc, profile_idc);
    encoder_->Release();
  }
}

TEST_F(VideoToolboxEncoderTest, SetRatesWritesOnlyChangesAndTakesEffect) {
  ASSERT_EQ(0, Init(640, 360));
  settings_.start_bitrate_kbps = 3000;
  // No session exists yet in mode 1, so this second InitEncode simply replaces the start rate.
  // SetRates takes bits per second, so 3000 kbps here equals the 3000000 below.
  ASSERT_EQ(0, encoder_->InitEncode(settings_, 1));
  ASSERT_EQ(0, EncodeI420(640, 360));
  ASSERT_TRUE(callback_.WaitForFrames(1));

  // Unchanged rates write nothing: the injected failure waits for the next
  // real write.
  platform::InjectPlatformFailure(platform::kVTInjectSetProperty, -12900);
  ::test::LogRecorder log;
  EXPECT_EQ(0, encoder_->SetRates(3000000, 20));
  EXPECT_EQ(0, log.Count("VTSessionSetProperty failed"));
  // The first real change uses up the injected failure. SetRates logs it and still returns 0, so a
  // failed property write doesn't stop the stream.
  EXPECT_EQ(0, encoder_->SetRates(2900000, 20));
  EXPECT_EQ(1, log.Count("<Video:encoder> [VideoToolboxEncoder:] [Tag:info] "
                         "VTSessionSetProperty failed to set AverageBitRate "
                         "to 2900000, status=-12900"));
  SetBackground(true);
  // In the background a rate change is refused with -1.
  EXPECT_EQ(-1, encoder_->SetRates(100000, 20));
  SetBackground(false);

  // A lower rate mid-stream gives smaller frames.
  EXPECT_EQ(0, encoder_->SetRates(3000000, 20));
  // Together with the first frame this makes 40 frames at 3 Mbps, so the low rate starts exactly
  // at frame 40, on the key frame grid.
  for (int i = 0; i < 39; ++i)
    ASSERT_EQ(0, EncodeI420(640, 360));
  ASSERT_EQ(0, encoder_->SetRates(150000, 20));
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(0, EncodeI420(640, 360));
  ASSERT_EQ(0, encoder_->Flush());
  const auto frames = callback_.frames();
  ASSERT_EQ(80u, frames.size());
  auto bytes = [&](size_t from, size_t to) {
    int64_t total = 0;
    for (size_t i = from; i < to; ++i)
      total += frames[i]->size;
    return total;
  };
  // Compares the last second at each rate. Frames 0 and 40, the large key frames, and the time the
  // rate control needs to settle are left out. The rates differ by a factor of 20; asking for 4
  // leaves room for encoder overhead.
  EXPECT_LT(bytes(60, 80) * 4, bytes(20, 40));
  // Rate changes take effect in place: key frames only on the 2 s grid.
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(i % 40 == 0 ? kVideoFrameKey : kVideoFrameDelta,
              frames[i]->frame_type)
        << i;
  }
}

TEST_F(VideoToolboxEncoderTest, OptionsFormatsAndMinimumSize) {
  ASSERT_EQ(0, Init(320, 240));
  struct OptionCase {
    int32_t id;
    int64_t value;
    std::string text;
  };
  const OptionCase kCases[] = {
      {kOptionImplementationKind, 1, "?"},
      {kOptionImplementationName, 123, "VideoToolbox"},
      {kOptionWidthAlignment, 2, "?"},
      {77, 123, "?"},  // not handled: answered, untouched
  };
  for (const OptionCase& c : kCases) {
    // Starting from 123 and "?" shows which field an option writes: the name option changes the
    // text and leaves the value, the numeric ones do the reverse.
    auto option = std::make_shared<VideoEncoderOptionBase>(c.id, 123, "?");
    EXPECT_EQ(0, encoder_->GetOption(option));
    EXPECT_EQ(c.value, option->value) << c.id;
    EXPECT_EQ(c.text, option->text) << c.id;
  }
  EXPECT_EQ((std::vector<int>{kPixelFormatI420, kPixelFormatNativeBuffer}),
            encoder_->GetSupportedPixelFormats());

  EXPECT_EQ(0, encoder_->SetOption(
                   std::make_shared<VideoEncoderMinSizeOption>(640, 360)));
  ::test::LogRecorder log;
  // 320x240 is below the 640x360 minimum set just before, so InitEncode asks for a software
  // encoder with -13. Exactly 640x360 is accepted below.
  EXPECT_EQ(-13, encoder_->InitEncode(settings_, 0));
  EXPECT_EQ(1, log.Count("video size is less than min size, fallback to "
                         "software encoder! bind:{ssrc=1234, "
                         "stream_label=cam}"));
  settings_.width = 640;
  settings_.height = 360;
  EXPECT_EQ(0, encoder_->InitEncode(settings_, 0));
  settings_.width = 360;
  settings_.height = 640;  // portrait: the sides, not width and height
  EXPECT_EQ(0, encoder_->InitEncode(settings_, 0));
  // A zero side is not turned down by the minimum size check.
  settings_.width = 0;
  EXPECT_EQ(0, encoder_->InitEncode(settings_, 0));
}

TEST_F(VideoToolboxEncoderTest, SkipsOrRefusesWithoutCallbackOrInBackground) {
  VideoEncoderFormat format;
  auto bare = factory_.CreateVideoEncoder(format);
  // The missing callback is reported even though this encoder was never initialised, so that check
  // comes before the others.
  EXPECT_EQ(-7,
            bare->Encode(test::MakeI420Frame(16, 16, 0, 1), kVideoFrameKey));

  for (bool switch_to_software : {false, true}) {
    ASSERT_EQ(0, Init(320, 240));
    settings_.background_switch_to_software = switch_to_software;
    // The flag reaches the encoder through InitEncode, so it has to be called again after the
    // change.
    ASSERT_EQ(0, encoder_->InitEncode(settings_, 1));
    SetBackground(true);
    // In the background the frame is either skipped with 0 or answered with -13, so that the
    // caller can go on in software.
    EXPECT_EQ(switch_to_software ? -13 : 0, EncodeI420(320, 240));
    SetBackground(false);
    encoder_->Release();
  }
  // The callback is not cleared between the two runs, so these checks cover both: no frame came
  // out, and not even a session was created.
  EXPECT_EQ(0u, callback_.frame_count());
  EXPECT_TRUE(callback_.events().empty());
}

// Release returns only once the output thread has handed over everything it
// accepted; the callback can go away right after.
TEST_F(VideoToolboxEncoderTest, ReleaseDrainsTheOutputThread) {
  // Held on the heap so that it can be destroyed while the encoder still exists.
  auto callback = std::make_unique<test::RecordingCallback>();
  VideoEncoderFormat format;
  encoder_ = factory_.CreateVideoEncoder(format);
  encoder_->RegisterEncodeCompleteCallback(callback.get());
  settings_.width = 640;
  settings_.height = 360;
  settings_.start_bitrate_kbps = 800;
  settings_.frame_rate = 20;
  ASSERT_EQ(0, encoder_->InitEncode(settings_, 1));
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(0, EncodeI420(640, 360));
  // There is no wait or flush before this call, so the ten frames counted below can only have been
  // delivered by the time Release returned.
  EXPECT_EQ(0, encoder_->Release());
  EXPECT_EQ(10u, callback->frame_count());
  EXPECT_EQ(1u,
            callback->EventsOf<VideoEncoderEventDestroy>(kEncoderEventDestroy)
                .size());
  // Anything delivered after this point would use a destroyed object, which is why Release has to
  // finish the output first.
  callback.reset();
  // Without a callback nothing is accepted, and destruction sends nothing.
  EXPECT_EQ(-7, EncodeI420(640, 360));
  encoder_.reset();
}

}  // namespace
}  // namespace avbase
