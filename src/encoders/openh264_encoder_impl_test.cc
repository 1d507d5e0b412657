// The software H.264 encoder over the real core, time through a simulated
// clock: initialisation refusals and events, the parameter records by mode,
// key-frame timing, the size change, preset rows and adaptation, rates,
// the tuning record, oversized output, and the fallback of the switching
// encoder onto it.
#include "encoders/openh264_encoder_impl.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/wels_encoder_ext.h"
#include "encoders/dynamic_video_encoder.h"
#include "encoders/encoded_frame_details.h"
#include "encoders/testing/encoder_test_support.h"
#include "testing/h264_check.h"
#include "testing/media_probe.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace avbase::test_openh264 {

using test::MakeI420Frame;
using test::RecordingCallback;

VideoEncoderSettings SoftSettings(int w, int h, int fps = 15) {
  VideoEncoderSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.start_bitrate_kbps = 300;
  s.max_bitrate_kbps = 600;
  s.frame_rate = static_cast<uint16_t>(fps);
  s.key_frame_interval_s = 2;
  s.codec.codec_type = kVideoCodecH264;
  s.codec.profile = 3;
  s.codec.force_standard = 0;
  return s;
}

// An encoder with its callback, on a simulated clock.
struct SoftRig {
  SoftRig() : enc(VideoEncoderFormat{}) {
    enc.RegisterEncodeCompleteCallback(&cb);
  }
  int Frame(int w, int h, int type, int index = 0) {
    return enc.Encode(MakeI420Frame(w, h, index, clock.TimeMs()), type);
  }
  void Tune(const std::array<uint8_t, OpenH264EncoderConfig::kBytes>& bytes) {
    auto o = std::make_shared<SoftwareTuningOption>();
    o->record.assign(bytes.begin(), bytes.end());
    enc.SetOption(o);
  }
  rtc::ScopedSimulatedClock clock{100000};
  RecordingCallback cb;  // outlives the encoder, which reports to it
  OpenH264EncoderImpl enc;
};

std::array<uint8_t, OpenH264EncoderConfig::kBytes> DefaultTuning() {
  std::array<uint8_t, OpenH264EncoderConfig::kBytes> b{};
  b[0] = 1;
  b[36] = 0xe8;  // 1000
  b[37] = 0x03;
  b[40] = 0xe8;
  b[41] = 0x03;
  b[44] = 0xf4;  // 500
  b[45] = 0x01;
  return b;
}

TEST(OpenH264EncoderTest, InitRefusalsAndEvents) {
  struct RefusalCase {
    int codec, fps, width, minor;
  };
  const RefusalCase kCases[] = {{kVideoCodecH265, 15, 64, -1},
                                {kVideoCodecH264, 0, 64, -2},
                                {kVideoCodecH264, 15, 0, -3}};
  SoftRig r;
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.minor);
    r.cb.Clear();
    VideoEncoderSettings s = SoftSettings(c.width, 64, c.fps);
    s.codec.codec_type = c.codec;
    EXPECT_EQ(r.enc.InitEncode(s, 1), -4);
    auto errors = r.cb.EventsOf<VideoEncoderEventError>(kEncoderEventError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->major_error_code, -12101001);
    EXPECT_EQ(errors[0]->minor_error_code, c.minor);
    EXPECT_EQ(r.enc.core_for_testing(), nullptr);
  }
  // Without a core nothing is encoded and rates are refused.
  EXPECT_EQ(r.Frame(64, 64, kVideoFrameKey), kEncoderErrNoCallback);
  EXPECT_EQ(r.enc.SetRates(300000, 15), -7);

  r.cb.Clear();
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(640, 360), 1), 0);
  auto created = r.cb.EventsOf<VideoEncoderEventCreate>(kEncoderEventCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->width, 128);
  EXPECT_EQ(created[0]->height, 128);
  EXPECT_EQ(created[0]->result, 0);
  // A refusal leaves the running core alone.
  VideoEncoderSettings bad = SoftSettings(640, 360, 0);
  WelsEnc::ISVCEncoder* core = r.enc.core_for_testing();
  EXPECT_EQ(r.enc.InitEncode(bad, 1), -4);
  EXPECT_EQ(r.enc.core_for_testing(), core);

  // The first frame moves the core to its size before it is coded.
  ASSERT_EQ(r.Frame(640, 360, kVideoFrameKey), 0);
  auto types = r.cb.event_types();
  auto re =
      r.cb.EventsOf<VideoEncoderEventReconfigure>(kEncoderEventReconfigure);
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0]->reason, 1);
  EXPECT_EQ(re[0]->old_width, 128);
  EXPECT_EQ(re[0]->old_height, 128);
  EXPECT_EQ(re[0]->new_width, 640);
  EXPECT_EQ(re[0]->new_height, 360);
  // Reconfigure before the first-frame event, which follows the coding.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 2], kEncoderEventReconfigure);
  EXPECT_EQ(types.back(), kEncoderEventFirstFrame);
  ASSERT_EQ(r.cb.frame_count(), 1u);
  auto f = r.cb.frames()[0];
  EXPECT_EQ(f->frame_type, EncodedVideoFrame::kKeyFrame);
  auto units = test::AnnexBUnits(f->data(), f->size);
  ASSERT_GE(units.size(), 3u);
  EXPECT_EQ(test::H264Type(units[0]), 7);
  EXPECT_EQ(units[0][1], 77);  // profile index 3: Main

  // Release and a new run: the first-frame event stays once per object.
  EXPECT_EQ(r.enc.Release(), 0);
  EXPECT_EQ(
      r.cb.EventsOf<VideoEncoderEventDestroy>(kEncoderEventDestroy).size(), 1u);
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(64, 64), 1), 0);
  ASSERT_EQ(r.Frame(64, 64, kVideoFrameKey), 0);
  EXPECT_EQ(
      r.cb.EventsOf<VideoEncodingFirstFrame>(kEncoderEventFirstFrame).size(),
      1u);
}

TEST(OpenH264EncoderTest, ParameterRecordsByMode) {
  SoftRig r;
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(320, 180), 1), 0);
  const WelsEnc::SEncParamExt& m1 = r.enc.built_params();
  EXPECT_EQ(m1.iRCMode, 1);
  EXPECT_EQ(m1.iMinQp, 15);
  EXPECT_EQ(m1.iMaxQp, 40);
  EXPECT_EQ(m1.iPreset, 1);
  EXPECT_EQ(m1.sSpatialLayers[0].uiProfileIdc, 77);
  EXPECT_EQ(m1.sSpatialLayers[0].sSliceArgument.uiSliceMode, 0u);
  EXPECT_EQ(m1.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
  EXPECT_EQ(m1.uiIntraPeriod, 30u);  // 15 fps x 2 s
  EXPECT_FALSE(m1.bEnableRCC);

  // Mode 0's QP range by content and tuning.
  struct QpCase {
    int content;
    int byte, value;  // tuning byte set (-1: none)
    int max_index;
    int min_qp, max_qp;
  };
  const QpCase kQp[] = {
      {0, -1, 0, 0, 22, 34}, {0, 20, 1, 0, 8, 34},  {0, 16, 1, 0, 15, 34},
      {0, 21, 1, 0, 22, 42}, {0, 21, 1, 3, 22, 30}, {1, -1, 0, 0, 26, 34},
      {1, 1, 1, 0, 15, 34},  {1, 22, 1, 0, 26, 45},
  };
  for (const QpCase& c : kQp) {
    SCOPED_TRACE(testing::Message() << c.content << " byte " << c.byte
                                    << " index " << c.max_index);
    SoftRig q;
    auto t = DefaultTuning();
    if (c.byte >= 0)
      t[c.byte] = static_cast<uint8_t>(c.value);
    t[24] = static_cast<uint8_t>(c.max_index);
    q.Tune(t);
    VideoEncoderSettings s = SoftSettings(320, 180);
    s.content_type = c.content;
    ASSERT_EQ(q.enc.InitEncode(s, 0), 0);
    EXPECT_EQ(q.enc.built_params().iMinQp, c.min_qp);
    EXPECT_EQ(q.enc.built_params().iMaxQp, c.max_qp);
  }
}

TEST(OpenH264EncoderTest, KeyFrameRequestsByMode) {
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    SoftRig r;
    ASSERT_EQ(r.enc.InitEncode(SoftSettings(64, 64), mode), 0);
    ASSERT_EQ(r.Frame(64, 64, kVideoFrameKey), 0);  // the stream's first
    r.clock.AdvanceMs(1000);
    ASSERT_EQ(r.Frame(64, 64, kVideoFrameKey, 1), 0);  // granted
    r.clock.AdvanceMs(500);
    ASSERT_EQ(r.Frame(64, 64, kVideoFrameKey, 2), 0);
    r.clock.AdvanceMs(700);
    ASSERT_EQ(r.Frame(64, 64, kVideoFrameKey, 3), 0);
    std::vector<int> types;
    for (const auto& f : r.cb.frames())
      types.push_back(f->frame_type);
    const std::vector<int> expected =
        mode == 1 ? std::vector<int>{1, 1, 2, 1} : std::vector<int>{1, 1, 1, 1};
    EXPECT_EQ(types, expected);
  }
}

TEST(OpenH264EncoderTest, KeyFramesEveryRateTimesGop) {
  SoftRig r;
  VideoEncoderSettings s = SoftSettings(64, 64, 15);
  s.key_frame_interval_s = 1;
  ASSERT_EQ(r.enc.InitEncode(s, 1), 0);
  std::vector<int> keys;
  for (int i = 0; i < 30; ++i) {
    // The pusher asks for a key frame at its start, after the first one.
    ASSERT_EQ(r.Frame(64, 64, i <= 1 ? kVideoFrameKey : kVideoFrameDelta, i),
              0);
    r.clock.AdvanceMs(66);
  }
  const auto frames = r.cb.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]->frame_type == EncodedVideoFrame::kKeyFrame)
      keys.push_back(static_cast<int>(i));
  }
  // Every 15 frames after the last IDR, forced or periodic.
  EXPECT_EQ(keys, (std::vector<int>{0, 1, 16})) << testing::PrintToString(keys);
}

TEST(OpenH264EncoderTest, ReferenceDeltaPictureIdAndPresetRows) {
  struct PocCase {
    int32_t cur, ref, delta;
    bool recovery;
  };
  const PocCase kPoc[] = {
      {10, 6, 2, false}, {20, 8, 0, true}, {2, 65534, 2, false}};
  for (const PocCase& c : kPoc) {
    bool recovery = false;
    EXPECT_EQ(RefPictureIdDelta(c.cur, c.ref, &recovery), c.delta) << c.cur;
    EXPECT_EQ(recovery, c.recovery) << c.cur;
  }
  struct RowCase {
    int row, w, h;
    bool plus_one;
    int preset;
  };
  const RowCase kRows[] = {
      {1, 960, 540, false, 1}, {1, 1280, 720, false, 0},
      {1, 640, 360, false, 1}, {1, 480, 360, false, 2},
      {0, 480, 270, false, 2}, {0, 640, 360, false, -1},
      {0, 640, 360, true, 0},  {2, 1280, 720, false, 1},
  };
  for (const RowCase& c : kRows) {
    EXPECT_EQ(CameraPresetForArea(c.row, int64_t{c.w} * c.h, c.plus_one),
              c.preset)
        << c.row << " " << c.w << "x" << c.h;
  }
  EXPECT_EQ(ProfileIdcFromIndex(1), 66);
  EXPECT_EQ(ProfileIdcFromIndex(5), 100);
  EXPECT_EQ(ProfileIdcFromIndex(9), 77);

  // Through the encoder: a size change takes the row's preset, and the
  // picture id wraps at 15 bits.
  SoftRig r;
  auto t = DefaultTuning();
  t[8] = 1;  // adaptive preset row 1
  r.Tune(t);
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(96, 64), 0), 0);
  r.enc.set_picture_id_for_testing(32766);
  ASSERT_EQ(r.Frame(96, 64, kVideoFrameKey), 0);
  EXPECT_EQ(r.enc.preset(), 2);
  ASSERT_EQ(r.Frame(96, 64, kVideoFrameDelta, 1), 0);
  ASSERT_EQ(r.cb.frame_count(), 2u);
  EXPECT_EQ(GetEncodedFrameDetails(*r.cb.frames()[0]).picture_id, 32767);
  EXPECT_EQ(GetEncodedFrameDetails(*r.cb.frames()[1]).picture_id, 0);
  // One P after the IDR: two POC steps, delta 1.
  EXPECT_EQ(
      GetEncodedFrameDetails(*r.cb.frames()[1]).reference_picture_id_delta, 1);
}

TEST(OpenH264EncoderTest, SlowFramesLowerThePreset) {
  SoftRig r;
  auto t = DefaultTuning();
  t[8] = 1;
  r.Tune(t);
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(96, 64, 15), 0), 0);
  // Every core call takes 90 ms: a load of 1350 at 15 fps.
  r.enc.set_encode_hook_for_testing([&] { r.clock.AdvanceMs(90); });
  int dropped_at = -1;
  for (int i = 0; i < 32 && dropped_at < 0; ++i) {
    ASSERT_EQ(r.Frame(96, 64, i == 0 ? kVideoFrameKey : kVideoFrameDelta, i),
              0);
    if (i == 0)
      ASSERT_EQ(r.enc.preset(), 2);
    if (r.enc.preset() == 1)
      dropped_at = i;
  }
  // The adaptation runs before a frame with the load of the one before:
  // the 30th slow frame is measured by the 30th call, acted on at the 31st.
  EXPECT_EQ(dropped_at, 30);
}

TEST(OpenH264EncoderTest, RatesTuningAndOversizedOutput) {
  SoftRig r;
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(176, 144), 1), 0);
  EXPECT_EQ(r.enc.SetRates(0, 15), -4);
  EXPECT_EQ(r.enc.params().iTargetBitrate, 300000);
  EXPECT_EQ(r.enc.SetRates(5000000, 20), 0);
  EXPECT_EQ(r.enc.params().iTargetBitrate, 600000);
  EXPECT_FLOAT_EQ(r.enc.params().fMaxFrameRate, 20);

  // A short tuning record is refused; a whole one is read by offset.
  auto shortrec = std::make_shared<SoftwareTuningOption>();
  shortrec->record.assign(56, 0xff);
  EXPECT_EQ(r.enc.SetOption(shortrec), 0);
  EXPECT_EQ(r.enc.GetOption(std::make_shared<VideoEncoderOptionBase>(
                kOptionImplementationKind)),
            0);
  auto name =
      std::make_shared<VideoEncoderOptionBase>(kOptionImplementationName);
  r.enc.GetOption(name);
  EXPECT_EQ(name->text, "OpenH264");
  std::array<uint8_t, OpenH264EncoderConfig::kBytes> b = DefaultTuning();
  b[8] = 2;
  b[40] = 0x20;  // 800 = 0x320
  b[41] = 0x03;
  b[56] = 1;
  const OpenH264EncoderConfig c = OpenH264EncoderConfig::FromBytes(b);
  EXPECT_EQ(c.adaptive_preset_row, 2);
  EXPECT_EQ(c.key_frame_qp_limit_interval_ms, 800);
  EXPECT_TRUE(c.disable_temporal_layers);
  EXPECT_TRUE(c.screen_multi_slice);

  // QCIF noise at QP 1 outgrows the raw picture: the payload grows.
  r.enc.SetOption(
      std::make_shared<VideoEncoderOptionBase>(kOptionQpRange, 1 | (1 << 8)));
  EXPECT_EQ(r.enc.params().iMinQp, 1);
  EXPECT_EQ(r.enc.params().iMaxQp, 1);
  auto frame = MakeI420Frame(176, 144, 0, r.clock.TimeMs());
  uint32_t seed = 7;
  uint8_t* y = frame->MutableDataY();
  for (int i = 0; i < 176 * 144 * 3 / 2; ++i) {
    seed = seed * 1664525u + 1013904223u;
    y[i] = static_cast<uint8_t>(seed >> 24);
  }
  ASSERT_EQ(r.enc.Encode(frame, kVideoFrameKey), 0);
  ASSERT_EQ(r.cb.frame_count(), 1u);
  EXPECT_GT(r.cb.frames()[0]->size, 176 * 144 * 3 / 2);
}

TEST(OpenH264EncoderTest, SizeAndRateChangesWhileEncoding) {
  SoftRig r;
  VideoEncoderSettings s = SoftSettings(96, 64, 15);
  s.start_bitrate_kbps = 30;
  s.max_bitrate_kbps = 2000;
  ASSERT_EQ(r.enc.InitEncode(s, 1), 0);
  int64_t low = 0, high = 0;
  for (int i = 0; i < 40; ++i) {
    if (i == 20)
      ASSERT_EQ(r.enc.SetRates(400000, 15), 0);
    const int w = i < 30 ? 96 : 128;
    // Noise: the bits follow the QP, so the rate can move them.
    auto frame = MakeI420Frame(w, 64, i, r.clock.TimeMs());
    uint32_t seed = 11u + static_cast<uint32_t>(i);
    for (int k = 0; k < w * 64; ++k) {
      seed = seed * 1664525u + 1013904223u;
      frame->MutableDataY()[k] ^= static_cast<uint8_t>(seed >> 27);
    }
    ASSERT_EQ(r.enc.Encode(frame, i == 0 ? kVideoFrameKey : kVideoFrameDelta),
              0);
    r.clock.AdvanceMs(66);
    const auto f = r.cb.frames().back();
    if (i >= 10 && i < 20)
      low += f->size;
    if (i >= 20 && i < 30)
      high += f->size;
  }
  // Thirteen times the rate: clearly more bytes.
  EXPECT_GT(high, 2 * low) << low << " then " << high;
  // The size change: a reconfigure event and an IDR at the new size.
  auto re =
      r.cb.EventsOf<VideoEncoderEventReconfigure>(kEncoderEventReconfigure);
  ASSERT_EQ(re.size(), 2u);
  EXPECT_EQ(re[1]->old_width, 96);
  EXPECT_EQ(re[1]->new_width, 128);
  const auto frames = r.cb.frames();
  ASSERT_EQ(frames.size(), 40u);
  EXPECT_EQ(frames[30]->frame_type, EncodedVideoFrame::kKeyFrame);
  EXPECT_EQ(frames[30]->width, 128);

  TAVO_REQUIRE_PEERS(::test::MediaToolsMissingReason());
  ::test::ScopedTempDir dir;
  std::string stream;
  for (const auto& f : frames)
    stream.append(reinterpret_cast<const char*>(f->data()), f->size);
  const std::string h264 = dir.path() + "/resized.h264";
  ASSERT_TRUE(::test::WriteStringToFile(h264, stream));
  EXPECT_EQ(::test::DecodeH264WithFfmpeg(h264, dir.path() + "/out.yuv"), "");
}

TEST(OpenH264EncoderTest, FramesTheCoreSkipsReturnOne) {
  SoftRig r;
  VideoEncoderSettings s = SoftSettings(96, 64, 15);
  s.start_bitrate_kbps = 8;
  s.max_bitrate_kbps = 8;
  ASSERT_EQ(r.enc.InitEncode(s, 1), 0);
  // The wrapper codes every frame; the core is let skip for this test.
  bool skip = true;
  ASSERT_EQ(r.enc.core_for_testing()->SetOption(
                WelsEnc::ENCODER_OPTION_RC_FRAME_SKIP, &skip),
            0);
  int skipped = 0;
  for (int i = 0; i < 20; ++i) {
    auto frame = MakeI420Frame(96, 64, i, r.clock.TimeMs());
    uint32_t seed = 5u + static_cast<uint32_t>(i);
    for (int k = 0; k < 96 * 64; ++k) {
      seed = seed * 1664525u + 1013904223u;
      frame->MutableDataY()[k] = static_cast<uint8_t>(seed >> 24);
    }
    const size_t before = r.cb.frame_count();
    const int rc =
        r.enc.Encode(frame, i == 0 ? kVideoFrameKey : kVideoFrameDelta);
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    if (rc == 1) {
      ++skipped;
      EXPECT_EQ(r.cb.frame_count(), before);  // nothing delivered
    }
    r.clock.AdvanceMs(66);
  }
  EXPECT_GT(skipped, 0);
}

// The core's own log lines, at every level.
struct CoreLines {
  explicit CoreLines(WelsEnc::ISVCEncoder* core) : core_(core) {
    int level = WelsEnc::WELS_LOG_DETAIL;
    void* self = this;
    WelsEnc::WelsTraceCallback sink = &CoreLines::Sink;
    core->SetOption(WelsEnc::ENCODER_OPTION_TRACE_LEVEL, &level);
    core->SetOption(WelsEnc::ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &self);
    core->SetOption(WelsEnc::ENCODER_OPTION_TRACE_CALLBACK, &sink);
  }
  // The core may outlive the recorder: it is told to stop writing here.
  ~CoreLines() {
    int quiet = 0;
    core_->SetOption(WelsEnc::ENCODER_OPTION_TRACE_LEVEL, &quiet);
  }
  static void Sink(void* context, int, const char* message) {
    static_cast<CoreLines*>(context)->lines.push_back(message);
  }
  WelsEnc::ISVCEncoder* core_;
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

constexpr char kIdrAllowed[] =
    "FilterLTRRecoveryRequest(), pLTRRecoverRequest->bIDRFrameAllowed=1";
constexpr char kMarking[] = "LTR marking feedback, feedback_type = 4";

uint64_t RecoveryWord(int cur_fn, int last_fn) {
  return (uint64_t{1} << 47) | (uint64_t(cur_fn & 0x7f) << 40) |
         static_cast<uint16_t>(last_fn);
}
uint64_t FeedbackWord(int frame_num, int idr, int type) {
  return (uint64_t(frame_num & 0x7fff) << 32) | (uint64_t(idr & 0xffff) << 16) |
         static_cast<uint8_t>(type);
}

std::shared_ptr<VideoFrame> WithFeedback(std::shared_ptr<VideoFrame> f,
                                         const std::vector<uint64_t>& words,
                                         int count) {
  f->has_feedback = true;
  f->feedback_count = static_cast<uint8_t>(count);
  for (size_t i = 0; i < words.size() && i < 10; ++i)
    f->feedback_words[i] = words[i];
  return f;
}

TEST(OpenH264EncoderTest, ReceiverFeedbackReachesTheCore) {
  SoftRig r;
  auto t = DefaultTuning();
  t[12] = 1;  // long-term references: marking feedback has a receiver
  r.Tune(t);
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(64, 64), 0), 0);
  CoreLines core(r.enc.core_for_testing());
  // Before any key frame an IDR is allowed; type 4 reaches the core, also
  // with frame number 0, type 3 does not.
  auto f = WithFeedback(
      MakeI420Frame(64, 64, 0, r.clock.TimeMs()),
      {RecoveryWord(3, 1), FeedbackWord(0, 0, 4), FeedbackWord(5, 0, 3)}, 3);
  ASSERT_EQ(r.enc.Encode(f, kVideoFrameKey), 0);
  EXPECT_EQ(core.Count(kIdrAllowed), 1);
  EXPECT_EQ(core.Count(kMarking), 1);
  // Twelve words announced: ten are read.
  std::vector<uint64_t> words(10, FeedbackWord(2, 0, 4));
  f = WithFeedback(MakeI420Frame(64, 64, 1, r.clock.TimeMs()), words, 12);
  ASSERT_EQ(r.enc.Encode(f, 0), 0);  // feedback even when nothing is coded
  EXPECT_EQ(core.Count(kMarking), 11);

  // Screen content: a second request 800 ms after the first is held back.
  for (int content : {1, 0}) {
    SCOPED_TRACE(content);
    SoftRig s;
    VideoEncoderSettings set = SoftSettings(64, 64);
    set.content_type = content;
    ASSERT_EQ(s.enc.InitEncode(set, 0), 0);
    CoreLines lines(s.enc.core_for_testing());
    for (int k = 0; k < 2; ++k) {
      s.enc.Encode(WithFeedback(MakeI420Frame(64, 64, k, s.clock.TimeMs()),
                                {RecoveryWord(4, 2)}, 1),
                   0);
      s.clock.AdvanceMs(800);
    }
    EXPECT_EQ(lines.Count("FilterLTRRecoveryRequest()"), content == 1 ? 1 : 2);
  }
}

TEST(OpenH264EncoderTest, CloseKeyFramesAreQpLimited) {
  SoftRig r;
  auto t = DefaultTuning();
  t[34] = 1;  // key-frame QP limit, 1000 ms
  r.Tune(t);
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(64, 64), 0), 0);
  std::vector<std::pair<int, int>> ranges;
  r.enc.set_encode_hook_for_testing([&] {
    auto* core =
        dynamic_cast<WelsEnc::CWelsH264SVCEncoder*>(r.enc.core_for_testing());
    const WelsEnc::SWelsSvcCodingParam* p = core->Context()->pSvcParam;
    ranges.emplace_back(p->iMinQp, p->iMaxQp);
  });
  const int kSteps[][2] = {{0, kVideoFrameKey},
                           {1000, kVideoFrameKey},
                           {800, kVideoFrameKey},
                           {100, kVideoFrameDelta},
                           {1100, kVideoFrameKey}};
  for (int i = 0; i < 5; ++i) {
    r.clock.AdvanceMs(kSteps[i][0]);
    ASSERT_EQ(r.Frame(64, 64, kSteps[i][1], i), 0);
  }
  ASSERT_EQ(ranges.size(), 5u);
  const std::pair<int, int> normal = ranges[0];
  EXPECT_EQ(ranges[1], normal);                  // the first recorded key frame
  EXPECT_EQ(ranges[2], std::make_pair(35, 51));  // 800 ms after it
  EXPECT_EQ(ranges[3], normal);
  EXPECT_EQ(ranges[4], normal);  // 1200 ms after the last
}

// A hardware side that fails its first frame with -13.
class FailingHardware : public VideoEncoder {
 public:
  int InitEncode(const VideoEncoderSettings&, int) override { return 0; }
  int Release() override { return 0; }
  int RegisterEncodeCompleteCallback(VideoEncoderCallback*) override {
    return 0;
  }
  int Encode(const std::shared_ptr<VideoFrame>&, int) override {
    return kEncoderErrFallbackToSoftware;
  }
  int Flush() override { return 0; }
  std::vector<int> GetSupportedPixelFormats() override {
    return {kPixelFormatI420};
  }
  int SetRates(int, int) override { return 0; }
  int SetOption(const std::shared_ptr<VideoEncoderOptionBase>&) override {
    return 0;
  }
  int GetOption(const std::shared_ptr<VideoEncoderOptionBase>&) override {
    return 0;
  }
};

class FailingHardwareFactory : public VideoEncoderFactory {
 public:
  FailingHardwareFactory() {
    VideoEncoderFormat f;
    f.implementation = kEncoderHardware;
    formats_.push_back(f);
  }
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(
      const VideoEncoderFormat&) override {
    return std::make_unique<FailingHardware>();
  }
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override {
    return formats_;
  }

 private:
  std::vector<VideoEncoderFormat> formats_;
};

TEST(OpenH264EncoderTest, HardwareFailureFallsBackOntoTheRealEncoder) {
  rtc::ScopedSimulatedClock clock(50000);
  DynamicVideoEncoderFactory factory(
      std::make_unique<InternalEncoderFactory>(),
      std::make_unique<FailingHardwareFactory>());
  VideoEncoderFormat format;
  format.implementation = kEncoderHardware;
  format.params[kParamEnableDynamic] = "true";
  RecordingCallback cb;
  auto enc = factory.CreateVideoEncoder(format);
  enc->RegisterEncodeCompleteCallback(&cb);
  ASSERT_EQ(enc->InitEncode(SoftSettings(96, 64), 1), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        enc->Encode(MakeI420Frame(96, 64, i, clock.TimeMs()), kVideoFrameDelta),
        0);
    clock.AdvanceMs(66);
  }
  auto switches =
      cb.EventsOf<VideoEncoderEventImpSwitch>(kEncoderEventImpSwitch);
  int fallbacks = 0;
  for (const auto& s : switches)
    fallbacks += s->is_fallback;
  EXPECT_EQ(fallbacks, 1);
  auto frames = cb.frames();
  ASSERT_EQ(frames.size(), 3u);
  // The failed frame, coded again by the software core, is its key frame.
  EXPECT_EQ(frames[0]->frame_type, EncodedVideoFrame::kKeyFrame);

  TAVO_REQUIRE_PEERS(::test::MediaToolsMissingReason());
  ::test::ScopedTempDir dir;
  std::string stream;
  for (const auto& f : frames)
    stream.append(reinterpret_cast<const char*>(f->data()), f->size);
  const std::string h264 = dir.path() + "/fallback.h264";
  ASSERT_TRUE(::test::WriteStringToFile(h264, stream));
  EXPECT_EQ(::test::DecodeH264WithFfmpeg(h264, dir.path() + "/out.yuv"), "");
}

// Mode 0 with the in-place resize allowed: a new frame size goes through
// the core's resize option, not a new record, and the stream switches at a
// key frame that decodes.
TEST(OpenH264EncoderTest, AllowedResizeGoesThroughTheCoreOption) {
  SoftRig r;
  auto t = DefaultTuning();
  t[2] = 1;  // camera_allow_rcc
  r.Tune(t);
  ASSERT_EQ(r.enc.InitEncode(SoftSettings(96, 64), 0), 0);
  ASSERT_TRUE(r.enc.built_params().bEnableRCC);
  CoreLines core(r.enc.core_for_testing());
  for (int i = 0; i < 12; ++i) {
    // The first frame moves the encoder from its creation size; before a
    // frame was coded the core refuses the resize and the record is used.
    if (i == 1)
      core.lines.clear();
    const int w = i < 6 ? 96 : 128;
    ASSERT_EQ(r.Frame(w, 64, i == 0 ? kVideoFrameKey : kVideoFrameDelta, i), 0);
    r.clock.AdvanceMs(66);
  }
  // Every refusal of the option logs a warning naming it.
  EXPECT_EQ(core.Count("ENCODER_OPTION_RESOLUTION_CHANGE"), 0);
  const auto frames = r.cb.frames();
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames[6]->frame_type, EncodedVideoFrame::kKeyFrame);
  EXPECT_EQ(frames[6]->width, 128);
  EXPECT_EQ(frames[7]->frame_type, EncodedVideoFrame::kDeltaFrame);

  TAVO_REQUIRE_PEERS(::test::MediaToolsMissingReason());
  ::test::ScopedTempDir dir;
  std::string stream;
  for (const auto& f : frames)
    stream.append(reinterpret_cast<const char*>(f->data()), f->size);
  const std::string h264 = dir.path() + "/rcc.h264";
  ASSERT_TRUE(::test::WriteStringToFile(h264, stream));
  EXPECT_EQ(::test::DecodeH264WithFfmpeg(h264, dir.path() + "/out.yuv"), "");
}

}  // namespace avbase::test_openh264
