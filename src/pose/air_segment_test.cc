#include "pose/air_segment.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pose/air_image.h"
#include "pose/air_model_session.h"
#include "pose/air_segment_internal.h"
#include "pose/frame_utils.h"
#include "pose/testing/segment_models.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 96 x 96 model; 93 x 93 frames map quarter pixel q to frame pixel 4q, so a
// test can move exactly the frame pixels under chosen edge-band pixels.
constexpr int kModel = 96;
constexpr int kFrame = 93;
constexpr uint8_t kForeground = 175;  // model input 175: sigmoid(47) = 1

// Packed RGB frame; pixels left of `split` get `value` in byte `byte`.
Bytes Frame(int w,
            int h,
            int split,
            int byte = 2,
            uint8_t value = kForeground) {
  Bytes f(static_cast<size_t>(w) * h * 3, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < split && x < w; ++x)
      f[(static_cast<size_t>(y) * w + x) * 3 + byte] = value;
  return f;
}

// The mask chain written from the formulas, for a first run (the smoother
// passes its first step through) with full resolution.
struct Oracle {
  static Bytes Blur(const Bytes& m, int w, int h) {
    auto reflect = [](int i, int n) {
      if (n == 1)
        return 0;
      while (i < 0 || i >= n)
        i = i < 0 ? -i : 2 * (n - 1) - i;
      return i;
    };
    Bytes mid(m.size()), out(m.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        mid[y * w + x] = static_cast<uint8_t>(
            (70 * m[y * w + reflect(x - 1, w)] + 116 * m[y * w + x] +
             70 * m[y * w + reflect(x + 1, w)] + 128) >>
            8);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out[y * w + x] = static_cast<uint8_t>(
            (70 * mid[reflect(y - 1, h) * w + x] + 116 * mid[y * w + x] +
             70 * mid[reflect(y + 1, h) * w + x] + 128) >>
            8);
    return out;
  }
  static uint8_t Lut(int v) {
    const float s =
        255.0f * (1.0f / (1.0f + std::exp((v / 255.0f - 0.48f) * -20.0f)));
    return static_cast<uint8_t>(std::fmin(255.0f, std::round(s)));
  }
  // Corner-aligned bilinear, truncated, from sw x sh (row length stride).
  static Bytes Resample(const uint8_t* src,
                        int sw,
                        int sh,
                        int stride,
                        int dw,
                        int dh,
                        bool lut) {
    Bytes out(static_cast<size_t>(dw) * dh);
    auto axis = [](int i, int s, int d, int* i0, float* f) {
      if (i == 0) {
        *i0 = 0, *f = 0;
      } else if (i == d - 1) {
        *i0 = s - 2, *f = 1;
      } else {
        const float v = i * (static_cast<float>(s - 1) / (d - 1));
        *i0 = static_cast<int>(v), *f = v - *i0;
      }
    };
    for (int y = 0; y < dh; ++y) {
      int y0;
      float fy;
      axis(y, sh, dh, &y0, &fy);
      for (int x = 0; x < dw; ++x) {
        int x0;
        float fx;
        axis(x, sw, dw, &x0, &fx);
        const uint8_t* p = src + y0 * stride + x0;
        const float top = p[0] + (p[1] - p[0]) * fx;
        const float bottom = p[stride] + (p[stride + 1] - p[stride]) * fx;
        const int q = static_cast<int>(top + (bottom - top) * fy);
        out[y * dw + x] = lut ? Lut(q) : static_cast<uint8_t>(q);
      }
    }
    return out;
  }
  // The model's mask (channel 1, clamped bytes) for a rotated frame fitted
  // to the whole input.
  static Bytes ModelMask(const Bytes& model,
                         const Bytes& rotated,
                         int w,
                         int h) {
    air_model_session s;
    testing::internal::CaptureStdout();
    air_model_load(&s, nullptr, model.data(), model.size());
    testing::internal::GetCapturedStdout();
    int shape[4];
    air_model_output_shape(&s, shape);
    air_resize_bilinear_to_float(rotated.data(), air_model_input_data(&s), w, h,
                                 kModel, kModel, 3, true);
    air_model_run(&s);
    const float* y = air_model_output_data(&s) + shape[2] * shape[3];
    Bytes m(static_cast<size_t>(shape[2]) * shape[3]);
    for (size_t i = 0; i < m.size(); ++i)
      m[i] = static_cast<uint8_t>(std::fmin(255.f, std::fmax(0.f, y[i] * 255)));
    return m;
  }
  // What the smoother's first step leaves of a byte mask.
  static Bytes FirstStep(const Bytes& m) {
    Bytes out(m.size());
    for (size_t i = 0; i < m.size(); ++i) {
      const float v = m[i] * 0.0039215689f * 255.0f;
      out[i] = static_cast<uint8_t>(std::fmin(255.f, v));
    }
    return out;
  }
};

class AirSegmentTest : public testing::Test {
 protected:
  void* Create(const Bytes& model, bool frameSkip, int type = 0) {
    EXPECT_TRUE(pose_testing::WriteModel(dir_.path(), type, model));
    testing::internal::CaptureStdout();
    void* ctx = air_create_context(type, dir_.path().c_str(), frameSkip);
    printed_ = testing::internal::GetCapturedStdout();
    contexts_.push_back(ctx);
    return ctx;
  }
  struct Fed {
    int code;
    int w;
    int h;
    Bytes mask;
  };
  Fed Feed(void* ctx,
           const Bytes& frame,
           int w,
           int h,
           int rotation = 0,
           bool full = true,
           int mode = 0) {
    Fed r{0, -1, -1, Bytes(static_cast<size_t>(w) * h + kModel * kModel, 7)};
    r.code = air_feed_frame(ctx, frame.data(), w, h, rotation, full, r.w, r.h,
                            r.mask.data(), mode);
    return r;
  }
  void TearDown() override {
    for (void* ctx : contexts_)
      EXPECT_EQ(0, air_destroy_context(ctx));
  }

  test::ScopedTempDir dir_;
  rtc::ScopedSimulatedClock clock_{1000};
  std::vector<void*> contexts_;
  std::string printed_;
};

// Contexts the runtime cannot drive, and frames it cannot take, answer 1
// and leave the mask and the sizes alone.
TEST_F(AirSegmentTest, RefusesWhatItCannotSegment) {
  void* good = Create(pose_testing::TinySegmenter(kModel, kModel), true);
  EXPECT_THAT(printed_,
              testing::EndsWith("in shape:96 96 3\nout shape:96 96 2\n"));
  void* single = Create(pose_testing::SingleChannelModel(16, 16), true, 1);
  test::ScopedTempDir broken;
  Bytes cut = pose_testing::TinySegmenter(kModel, kModel);
  cut.resize(cut.size() / 2);
  ASSERT_TRUE(pose_testing::WriteModel(broken.path(), 0, cut));
  testing::internal::CaptureStdout();
  void* other = air_create_context(5, dir_.path().c_str(), true);
  void* missing = air_create_context(0, "/nonexistent", false);
  void* truncated = air_create_context(0, broken.path().c_str(), false);
  testing::internal::GetCapturedStdout();
  contexts_.push_back(other);
  contexts_.push_back(missing);
  contexts_.push_back(truncated);
  const Bytes frame = Frame(8, 6, 4);
  struct Case {
    const char* name;
    void* ctx;
    const unsigned char* frame;
    int w, h, rotation, mode;
  } cases[] = {
      {"null context", nullptr, frame.data(), 8, 6, 0, 0},
      {"null frame", good, nullptr, 8, 6, 0, 0},
      {"zero width", good, frame.data(), 0, 6, 0, 0},
      {"negative height", good, frame.data(), 8, -1, 0, 0},
      {"rotation 45", good, frame.data(), 8, 6, 45, 0},
      {"rotation -90", good, frame.data(), 8, 6, -90, 1},
      {"one-channel model", single, frame.data(), 8, 6, 0, 0},
      {"type 5", other, frame.data(), 8, 6, 0, 0},
      {"no model file", missing, frame.data(), 8, 6, 0, 1},
      {"truncated model file", truncated, frame.data(), 8, 6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int w = -5, h = -6;
    Bytes mask(64, 7);
    EXPECT_EQ(1, air_feed_frame(c.ctx, c.frame, c.w, c.h, c.rotation, true, w,
                                h, mask.data(), c.mode));
    EXPECT_EQ(-5, w);
    EXPECT_EQ(-6, h);
    EXPECT_EQ(Bytes(64, 7), mask);
  }
  EXPECT_EQ(0, air_context_run_count(good));
  EXPECT_EQ(1, air_destroy_context(nullptr));
}

// The first frame runs the model; the full mask is the chain of the
// formulas. Only the frame's third byte reaches the mask channel.
TEST_F(AirSegmentTest, FirstMaskFollowsTheChain) {
  const Bytes model = pose_testing::TinySegmenter(kModel, kModel);
  for (int byte : {2, 0}) {
    SCOPED_TRACE(byte);
    void* ctx = Create(model, true);
    const Bytes frame = Frame(kFrame, kFrame, 40, byte);
    const Fed r = Feed(ctx, frame, kFrame, kFrame);
    ASSERT_EQ(0, r.code);
    EXPECT_EQ(kFrame, r.w);
    EXPECT_EQ(kFrame, r.h);
    const Bytes m = Oracle::FirstStep(Oracle::Blur(
        Oracle::ModelMask(model, frame, kFrame, kFrame), kModel, kModel));
    const Bytes expected = Oracle::Resample(m.data(), kModel, kModel, kModel,
                                            kFrame, kFrame, true);
    EXPECT_EQ(expected,
              Bytes(r.mask.begin(), r.mask.begin() + kFrame * kFrame));
    // Left of the split is foreground only when the third byte carries it.
    EXPECT_EQ(byte == 2 ? 255 : 0, r.mask[10 * kFrame + 5]);
    EXPECT_EQ(0, r.mask[10 * kFrame + 80]);
  }
}

// Reported sizes: rotated for 90 and 270; the fitted rectangle for a
// landscape frame without full resolution, bounded by a smaller output.
TEST_F(AirSegmentTest, ReportsRotatedAndFittedSizes) {
  void* tiny = Create(pose_testing::TinySegmenter(32, 32), false);
  void* strided = Create(pose_testing::StridedSegmenter(32, 32), false, 1);
  struct Case {
    void* ctx;
    int w, h, rotation;
    bool full;
    int outW, outH;
  } cases[] = {
      {tiny, 20, 12, 90, true, 12, 20},    {tiny, 20, 12, 270, true, 12, 20},
      {tiny, 20, 12, 180, true, 20, 12},   {tiny, 40, 20, 0, false, 32, 16},
      {tiny, 12, 20, 0, false, 32, 32},    {tiny, 20, 40, 90, false, 32, 16},
      {strided, 40, 20, 0, false, 16, 16}, {strided, 40, 20, 0, true, 40, 20},
      {strided, 12, 20, 0, false, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r" << c.rotation
                                    << " full " << c.full);
    const Fed r =
        Feed(c.ctx, Frame(c.w, c.h, c.w / 2), c.w, c.h, c.rotation, c.full);
    ASSERT_EQ(0, r.code);
    EXPECT_EQ(c.outW, r.w);
    EXPECT_EQ(c.outH, r.h);
  }
}

// The motion gate on a still scene and with moving edge-band pixels.
TEST_F(AirSegmentTest, FrameSkippingFollowsTheGate) {
  const Bytes model = pose_testing::TinySegmenter(kModel, kModel);
  // Still: the first frame, then every second; 112 ms without a run forces
  // one.
  {
    void* ctx = Create(model, true);
    const Bytes frame = Frame(kFrame, kFrame, 46);
    std::vector<int> runs;
    for (int i = 0; i < 6; ++i) {
      clock_.AdvanceMs(10);
      ASSERT_EQ(0, Feed(ctx, frame, kFrame, kFrame).code);
      runs.push_back(air_context_run_count(ctx));
    }
    EXPECT_EQ((std::vector<int>{1, 1, 2, 2, 3, 3}), runs);
    clock_.AdvanceMs(112);
    Feed(ctx, frame, kFrame, kFrame);
    EXPECT_EQ(4, air_context_run_count(ctx));
    // Without frame skipping every frame runs.
    void* every = Create(model, false);
    for (int i = 0; i < 3; ++i)
      Feed(every, frame, kFrame, kFrame);
    EXPECT_EQ(3, air_context_run_count(every));
  }
  // Moving band pixels on the frame right after a run: 49 add nothing;
  // 150 (rate 13.6, threshold 1 frame) and 180 run the model at once.
  struct Case {
    int moving;
    bool runs;
  } cases[] = {{49, false}, {150, true}, {180, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moving);
    void* ctx = Create(model, true);
    Bytes frame = Frame(kFrame, kFrame, 46);
    for (int i = 0; i < 3; ++i) {  // runs on frames 1 and 3
      clock_.AdvanceMs(10);
      Feed(ctx, frame, kFrame, kFrame);
    }
    ASSERT_EQ(2, air_context_run_count(ctx));
    int bw = 0, bh = 0;
    const uint8_t* band = air_context_edge_band(ctx, &bw, &bh);
    ASSERT_NE(nullptr, band);
    ASSERT_EQ(24, bw);
    int moved = 0;
    for (int i = 0; i < bw * bh && moved < c.moving; ++i) {
      if (band[i] != 255)
        continue;
      const int x = 4 * (i % bw), y = 4 * (i / bw);
      frame[(static_cast<size_t>(y) * kFrame + x) * 3] = 255;  // gray + 76
      ++moved;
    }
    ASSERT_EQ(c.moving, moved) << "band too narrow";
    clock_.AdvanceMs(10);
    Feed(ctx, frame, kFrame, kFrame);
    EXPECT_EQ(c.runs ? 3 : 2, air_context_run_count(ctx));
  }
}

// A rotation change resets the smoother: the next mask is the blurred
// model mask itself, where the same frame without the change is smoothed.
TEST_F(AirSegmentTest, RotationChangeResetsTheSmoother) {
  const Bytes model = pose_testing::TinySegmenter(kModel, kModel);
  const Bytes before = Frame(kFrame, kFrame, 20);
  const Bytes after = Frame(kFrame, kFrame, 70);
  for (int rotation : {0, 180}) {
    SCOPED_TRACE(rotation);
    void* ctx = Create(model, false);
    Feed(ctx, before, kFrame, kFrame, 0, false);
    const Fed r = Feed(ctx, after, kFrame, kFrame, rotation, false);
    ASSERT_EQ(0, r.code);
    Bytes rotated(after.size());
    int w, h;
    rotate_frame(after.data(), kFrame, kFrame, 3, rotation, rotated.data(), &w,
                 &h);
    const Bytes unsmoothed = Oracle::FirstStep(Oracle::Blur(
        Oracle::ModelMask(model, rotated, kFrame, kFrame), kModel, kModel));
    const Bytes got(r.mask.begin(), r.mask.begin() + kModel * kModel);
    if (rotation == 180)
      EXPECT_EQ(unsmoothed, got);
    else
      EXPECT_NE(unsmoothed, got);
  }
}

// Mode 1 with frame skipping runs the model on the first frame and after a
// size or rotation change, and between runs binarises the last mask again.
TEST_F(AirSegmentTest, ModeOneRunsOnChangesAndBinarises) {
  const Bytes model = pose_testing::TinySegmenter(kModel, kModel);
  void* ctx = Create(model, true);
  const Bytes frame = Frame(kFrame, kFrame, 40);
  const Fed first = Feed(ctx, frame, kFrame, kFrame, 0, false, 1);
  ASSERT_EQ(0, first.code);
  EXPECT_EQ(kFrame, first.w);
  const Bytes m = Oracle::ModelMask(model, frame, kFrame, kFrame);
  Bytes expected =
      Oracle::Resample(m.data(), kModel, kModel, kModel, kFrame, kFrame, false);
  for (uint8_t& v : expected)
    v = v >= 128 ? 255 : 0;
  EXPECT_EQ(expected,
            Bytes(first.mask.begin(), first.mask.begin() + kFrame * kFrame));
  // Another picture at the same size: no run, the same mask.
  const Fed again =
      Feed(ctx, Frame(kFrame, kFrame, 80), kFrame, kFrame, 0, true, 1);
  EXPECT_EQ(1, air_context_run_count(ctx));
  EXPECT_EQ(first.mask, again.mask);
  Feed(ctx, frame, kFrame, kFrame, 90, false, 1);
  EXPECT_EQ(2, air_context_run_count(ctx));
  Feed(ctx, Frame(40, 30, 10), 40, 30, 90, false, 1);
  EXPECT_EQ(3, air_context_run_count(ctx));
}

// Without full resolution the full mask stays all zero (never heap
// contents), so the band is empty; mask values outside [0, 1] clamp.
TEST_F(AirSegmentTest, MasksStayDefinedAndClamped) {
  void* ctx = Create(pose_testing::UnboundedSegmenter(kModel, kModel), false);
  const Fed r =
      Feed(ctx, Frame(kFrame, kFrame, 46, 2, 255), kFrame, kFrame, 0, false);
  ASSERT_EQ(0, r.code);
  ASSERT_EQ(kModel, r.w);
  EXPECT_EQ(255, r.mask[10 * kModel + 5]);  // 127 x 255 clamps
  EXPECT_EQ(0, r.mask[10 * kModel + 90]);   // -128 x 255 clamps
  int bw, bh;
  const uint8_t* band = air_context_edge_band(ctx, &bw, &bh);
  ASSERT_NE(nullptr, band);
  EXPECT_EQ(Bytes(static_cast<size_t>(bw) * bh, 0),
            Bytes(band, band + bw * bh));
}

TEST(AirSegmentClockTest, WallClockInMilliseconds) {
  rtc::ScopedSimulatedClock clock(1234);
  clock.AdvanceUs(567);
  EXPECT_DOUBLE_EQ(1234.567, air_get_current_system_time0());
}

}  // namespace
