// The two keying analyses: the key gain's histogram peaks and key strength,
// the colour range's boxes, factors, edges and probability, the frames that
// are skipped, pooled records, and both against a numpy + OpenCV model
// written from the description (algorithm/testing/keying_oracle.py).
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

using CrTask = AlgColorRangeCutoutTask;

// A histogram with `background` pixels at I and `screen` at J.
std::vector<float> KeyPeaks(int i, float background, int j, float screen) {
  std::vector<float> h(256, 0.f);
  h[i] += background;
  h[j] += screen;
  return h;
}

cv::Mat KeySolid(int w, int h, cv::Vec3b rgb) {
  return cv::Mat(h, w, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

TEST(KeyGainTest, PeaksSplitLevelAndShare) {
  struct Case {
    const char* name;
    std::vector<float> hist;
    float level;
    float gain;
  };
  std::vector<float> two_peaks = KeyPeaks(10, 400, 100, 300);
  two_peaks[200] = 300;  // as high: the first one is the screen peak
  std::vector<float> default_level = KeyPeaks(35, 500, 36, 300);
  default_level[34] = 400;  // below the screen bins: the background peak
  const Case kCases[] = {
      // L = 200 + (10 − 200) × −1/32 = 205.9375.
      {"share between 1 and 95 %", KeyPeaks(10, 700, 200, 300), 35.f,
       255.f / 205.9375f},
      // Screen share above 95 %: I = 255, L = 180 − 75/32.
      {"share above 95 %", KeyPeaks(10, 4, 180, 96), 35.f, 255.f / 177.65625f},
      // Below 1 %: J = 0 and L = −I/32 clamps to 0.
      {"share below 1 %", KeyPeaks(10, 995, 200, 5), 35.f, 1.f},
      {"share below 1 %, I = 0", KeyPeaks(0, 995, 200, 5), 35.f, 1.f},
      // Level 5 splits at 21 as 20 does: bin 21 is screen.
      {"level 5 as 20", KeyPeaks(10, 700, 21, 300), 5.f, 255.f / 21.34375f},
      {"level 20", KeyPeaks(10, 700, 21, 300), 20.f, 255.f / 21.34375f},
      // Level 100 splits at 61 as 60 does: bin 60 is background.
      {"level 100 as 60", KeyPeaks(60, 700, 61, 300), 100.f,
       255.f / (61.f + 1.f / 32.f)},
      {"level NaN as 20", KeyPeaks(10, 700, 21, 300), NAN, 255.f / 21.34375f},
      // Default 35: screen from bin 36; the 500 at 35 is background.
      {"default 35", default_level, 35.f, 255.f / (36.f + 1.f / 32.f)},
      {"equal screen peaks", two_peaks, 35.f, 255.f / 102.8125f},
      {"empty", std::vector<float>(256, 0.f), 35.f, 1.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(
        c.gain, AlgGreenScreen::KeyGainFromHistogram(c.hist.data(), c.level));
  }
  EXPECT_NEAR(1.2382, 255.f / 205.9375f, 1e-4);
  EXPECT_NEAR(1.4354, 255.f / 177.65625f, 1e-4);
}

TEST(KeyGainTest, KeyStrengthOnTheKeyChannel) {
  struct Case {
    const char* name;
    cv::Vec3b rgb;
    bool blue;
    int strength;
  } const kCases[] = {
      // 2·200 − (40 + 60) = 300, saturated.
      {"green key of a green pixel", {40, 200, 60}, false, 255},
      // The blue key reads channel 2: 2·60 − (40 + 200) < 0.
      {"blue key of a green pixel", {40, 200, 60}, true, 0},
      {"blue key of a blue pixel", {30, 60, 110}, true, 130},
      // Red is never the key.
      {"blue key of a red pixel", {200, 40, 60}, true, 0},
      // Halves round to even: 0.5·41 + 0.5·60 = 50.5 → 50.
      {"rounding", {41, 90, 60}, false, 80},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    cv::Mat k;
    AlgGreenScreen::ComputeKeyStrength(KeySolid(8, 6, c.rgb), k, c.blue, 0.5f);
    ASSERT_EQ(4, k.cols);
    ASSERT_EQ(3, k.rows);
    EXPECT_EQ(c.strength, k.at<uint8_t>(1, 1));
  }
}

TEST(KeyGainTest, BlueScreenIsFoundOnlyWithTheBlueKey) {
  // A blue backdrop with a grey person whose edges fall on whole 2 × 2
  // blocks, so that the half-size map holds two strengths only.
  cv::Mat frame = KeySolid(64, 48, {40, 50, 150});
  frame(cv::Rect(20, 10, 24, 28)).setTo(cv::Scalar(120, 120, 120));
  const float blue =
      AlgGreenScreen::EstimateKeyGain(frame.data, true, 64, 48, 35.f);
  // Strength 2·150 − 90 = 210 (J) on 600 of 768 half-size pixels, grey 0
  // (I): L = 210 + 210/32.
  EXPECT_FLOAT_EQ(255.f / (210.f + 210.f / 32.f), blue);
  EXPECT_FLOAT_EQ(
      1.f, AlgGreenScreen::EstimateKeyGain(frame.data, false, 64, 48, 35.f));
  // Saturated screens reach 255, which the histogram leaves out.
  const cv::Mat green = KeySolid(16, 16, {0, 255, 0});
  EXPECT_FLOAT_EQ(
      1.f, AlgGreenScreen::EstimateKeyGain(green.data, false, 16, 16, 35.f));
}

TEST(ColorRangeTest, FactorsSizesWindowsAndBounds) {
  struct Factor {
    float tolerance, f;
  } const kFactors[] = {{0.f, 3.f}, {1.f, 0.2f}, {0.5f, 1.f}, {0.75f, 0.6f}};
  for (const Factor& c : kFactors) {
    SCOPED_TRACE(c.tolerance);
    EXPECT_FLOAT_EQ(c.f, CrTask::RangeFactor(c.tolerance));
  }
  EXPECT_FLOAT_EQ(1.f, CrTask::ProbabilityWeight(0.5f));
  EXPECT_FLOAT_EQ(0.4f, CrTask::ProbabilityWeight(0.f));
  EXPECT_FLOAT_EQ(2.f, CrTask::ProbabilityWeight(1.f));

  struct Size {
    int rows, cols, out_rows, out_cols;
  } const kSizes[] = {{1280, 720, 426, 240},
                      {720, 1280, 240, 426},
                      {300, 200, 300, 200},
                      {240, 241, 240, 241}};
  for (const Size& c : kSizes) {
    SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
    int r = 0, k = 0;
    CrTask::WorkingSize(c.rows, c.cols, &r, &k);
    EXPECT_EQ(c.out_rows, r);
    EXPECT_EQ(c.out_cols, k);
  }

  // The fine box: saturation 30 starts at 0, value 250 at 112.
  const Vec3 fine =
      CrTask::FineLowerCorner(Vec3{85.f, 30.f, 250.f}, CrTask::kDefaultColor);
  EXPECT_NEAR(45.f, fine.x, 1e-3);
  EXPECT_EQ(0.f, fine.y);
  EXPECT_EQ(112.f, fine.z);

  struct Bound {
    const char* name;
    int low_bin, high_bin;
    float lower, size, floor, low, high;
  } const kBounds[] = {
      {"saturation low edge 20", 0, 3, 20.f, 112.f, 36.f, 36.f, 47.3f},
      {"value low edge 10", 0, 3, 10.f, 144.f, 40.f, 40.f, 45.1f},
      {"high below the raised low", 0, 0, 10.f, 16.f, 36.f, 36.f, 36.f},
      {"above 255", 15, 15, 200.f, 112.f, 36.f, 255.f, 255.f},
  };
  for (const Bound& c : kBounds) {
    SCOPED_TRACE(c.name);
    float lo = 0, hi = 0;
    CrTask::ChannelBounds(c.low_bin, c.high_bin, c.lower, c.size, c.floor, &lo,
                          &hi);
    EXPECT_FLOAT_EQ(c.low, lo);
    EXPECT_FLOAT_EQ(c.high, hi);
  }
}

TEST(ColorRangeTest, DefaultColourWindowsCountTheirHuesOnly) {
  // One pixel of each hue from 40 to 130 at saturation and value 150.
  cv::Mat hsv(1, 91, CV_8UC3);
  for (int i = 0; i < 91; ++i)
    hsv.at<cv::Vec3b>(0, i) = cv::Vec3b(40 + i, 150, 150);
  cv::Mat mask;
  Vec3 centre;
  double peak = 0;
  const float c = CrTask::kDefaultColor;
  // Coarse: hues 53..116 (the shift is 203).
  cv::Mat coarse =
      CrTask::calcCenterColor(hsv, mask, Vec3{255.f * c - 32.f, 48.f, 48.f},
                              Vec3{64.f, 208.f, 208.f}, 0.5f, &centre, &peak);
  EXPECT_EQ(64, cv::countNonZero(mask));
  EXPECT_EQ(mask.at<uint8_t>(0, 53 - 40), 255);
  EXPECT_EQ(mask.at<uint8_t>(0, 52 - 40), 0);
  EXPECT_EQ(mask.at<uint8_t>(0, 116 - 40), 255);
  EXPECT_EQ(mask.at<uint8_t>(0, 117 - 40), 0);
  EXPECT_EQ(64.0, cv::sum(coarse)[0]);
  EXPECT_EQ(8, coarse.size[0]);
  // Fine: hues 45..124.
  CrTask::calcCenterColor(hsv, mask, Vec3{255.f * c - 40.f, 48.f, 48.f},
                          Vec3{80.f, 112.f, 144.f}, 1.f, &centre, &peak);
  EXPECT_EQ(80, cv::countNonZero(mask));
  EXPECT_EQ(mask.at<uint8_t>(0, 44 - 40), 0);
  EXPECT_EQ(mask.at<uint8_t>(0, 124 - 40), 255);
  EXPECT_EQ(mask.at<uint8_t>(0, 125 - 40), 0);
  // Every fine hue bin holds 5 pixels: the first maximum (bin 0) wins.
  EXPECT_EQ(5.0, peak);
  EXPECT_NEAR(255.f * c - 40.f + 2.5f, centre.x, 1e-3);
}

// The one-pass box test and histogram against cv::inRange and cv::calcHist
// on the turned image, over every byte value and boxes whose edges are
// fractional, wrap the hue circle or leave 0..255.
TEST(ColorRangeTest, OnePassHistogramMatchesOpenCv) {
  cv::Mat hsv(64, 256, CV_8UC3);
  cv::RNG rng(142);
  rng.fill(hsv, cv::RNG::UNIFORM, 0, 256);
  for (int i = 0; i < 256; ++i)  // every value in every channel
    hsv.at<cv::Vec3b>(0, i) = cv::Vec3b(i, i, 255 - i);
  struct Case {
    Vec3 lower, size;
    float bin_scale;
  } const kCases[] = {
      {{53.f, 48.f, 48.f}, {64.f, 208.f, 208.f}, 0.5f},
      {{-32.f, 48.f, 48.f}, {64.f, 208.f, 208.f}, 0.5f},
      {{44.99f, 10.5f, 11.5f}, {80.f, 112.f, 144.f}, 1.f},
      {{223.f, 144.f, 112.f}, {80.f, 112.f, 144.f}, 1.f},
      {{0.3f, 0.f, 0.f}, {80.f, 112.f, 144.f}, 1.f},
      {{10.f, 250.f, 300.f}, {80.f, 112.f, 144.f}, 1.f},  // empty box
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.lower.x << " " << c.lower.y << " "
                                    << c.lower.z << " " << c.bin_scale);
    cv::Mat mask;
    Vec3 centre;
    double peak = 0;
    const cv::Mat hist = CrTask::calcCenterColor(hsv, mask, c.lower, c.size,
                                                 c.bin_scale, &centre, &peak);
    cv::Mat turned = hsv.clone();
    const int shift = static_cast<int>(256.f - c.lower.x);
    for (int r = 0; r < turned.rows; ++r) {
      for (int k = 0; k < turned.cols; ++k) {
        uint8_t& h = turned.at<cv::Vec3b>(r, k)[0];
        h = static_cast<uint8_t>(((h + shift) % 256 + 256) % 256);
      }
    }
    cv::Mat want_mask, want_hist;
    cv::inRange(turned, cv::Scalar(0, c.lower.y, c.lower.z),
                cv::Scalar(c.size.x - 1.f, c.lower.y + c.size.y - 1.f,
                           c.lower.z + c.size.z - 1.f),
                want_mask);
    const int g = static_cast<int>(c.bin_scale * 16.f);
    const int channels[] = {0, 1, 2};
    const int bins[] = {g, g, g};
    const float hr[] = {0.f, c.size.x};
    const float sr[] = {c.lower.y, c.lower.y + c.size.y};
    const float vr[] = {c.lower.z, c.lower.z + c.size.z};
    const float* ranges[] = {hr, sr, vr};
    cv::calcHist(&turned, 1, channels, want_mask, want_hist, 3, bins, ranges,
                 true, false);
    EXPECT_EQ(0, cv::norm(mask, want_mask, cv::NORM_INF));
    ASSERT_EQ(want_hist.total(), hist.total());
    EXPECT_EQ(
        0, cv::norm(hist.reshape(1, g), want_hist.reshape(1, g), cv::NORM_INF));
  }
}

TEST(ColorRangeTest, PeakEdges) {
  struct Case {
    const char* name;
    std::vector<float> profile;
    float factor;
    int low, high, peak;
  } const kCases[] = {
      // The neighbours are below 0.05 × thr: one bin.
      {"one bin",
       {0, 0, 0, 0, 0, 1000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1.f,
       5,
       5,
       5},
      {"a plateau",
       {0, 0, 500, 900, 1000, 950, 600, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       1.f,
       2,
       6,
       4},
      // A second hill below the threshold ends the range before it rises.
      {"second hill",
       {0, 0, 0, 0, 1000, 900, 30, 60, 0, 0, 0, 0, 0, 0, 0, 0},
       1.f,
       4,
       6,
       4},
      {"peak at the end",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500, 900},
       1.f,
       14,
       15,
       15},
      {"empty", std::vector<float>(16, 0.f), 1.f, 0, 15, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PeakRange r = CrTask::FindPeakRange(c.profile.data(), 16, c.factor);
    EXPECT_EQ(c.low, r.low);
    EXPECT_EQ(c.high, r.high);
    EXPECT_EQ(c.peak, r.peak);
  }
}

TEST(ColorRangeTest, ProbabilityNeedsSaturation) {
  // 60 of 1000 pixels in the coarse peak at weight 1: I = 2, kept at 1.
  EXPECT_EQ(0.f, CrTask::Probability(1.f, 60, 1000, 20.f));
  EXPECT_EQ(0.f, CrTask::Probability(1.f, 60, 1000, 5.f));
  EXPECT_FLOAT_EQ(1.f, CrTask::Probability(1.f, 60, 1000, 40.f));
  EXPECT_FLOAT_EQ(powf(0.5f, 1.3f), CrTask::Probability(1.f, 15, 1000, 90.f));
  EXPECT_FLOAT_EQ(powf(0.125f, 1.3f), CrTask::Probability(1.f, 15, 1000, 25.f));
}

TEST(ColorRangeTest, RangesRestrictTheHistogramInPlace) {
  // A second cluster in the same hue row but another saturation: the
  // saturation range cuts it out of the histogram itself.
  const int sizes[] = {16, 16, 16};
  cv::Mat hist(3, sizes, CV_32F, cv::Scalar(0));
  hist.at<float>(8, 5, 7) = 1000;
  hist.at<float>(8, 5, 8) = 900;
  hist.at<float>(8, 12, 3) = 400;
  Vec3 centre;
  const Vec3 lower{45.f, 20.f, 30.f}, size{80.f, 112.f, 144.f};
  const cv::Mat r = CrTask::CalcColorRange(hist, lower, size, &centre, 0.5f);
  EXPECT_EQ(0.f, hist.at<float>(8, 12, 3));  // written through the views
  EXPECT_EQ(1000.f, hist.at<float>(8, 5, 7));
  EXPECT_FLOAT_EQ(8 * 5 + 45.f, r.at<float>(0, 0));
  EXPECT_FLOAT_EQ(8.9f * 5 + 45.f, r.at<float>(0, 1));
  EXPECT_FLOAT_EQ(5 * 7 + 20.f, r.at<float>(1, 0));
  EXPECT_FLOAT_EQ(7 * 9 + 30.f, r.at<float>(2, 0));
  EXPECT_FLOAT_EQ(8.9f * 9 + 30.f, r.at<float>(2, 1));
  EXPECT_FLOAT_EQ(8.5f * 5 + 45.f, centre.x);
  EXPECT_FLOAT_EQ(5.5f * 7 + 20.f, centre.y);
  EXPECT_FLOAT_EQ(7.5f * 9 + 30.f, centre.z);
}

class KeyingAlgorithmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = SetMinLogLevelForTesting(4);
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
  }
  void TearDown() override {
    alg_ = nullptr;
    SetMinLogLevelForTesting(level_);
  }
  template <class Func, class Data>
  void Observe(std::vector<SharedRef<Data>>* seen, bool keep) {
    auto func = CreateRef<Func>(engine_.get(), this,
                                [seen, keep](const SharedRef<Data>& r) {
                                  if (keep)
                                    r->AddInUse();
                                  seen->push_back(r);
                                });
    ASSERT_TRUE(alg_->RegisterFunc(func));
  }
  void Feed(int biz,
            const cv::Mat& rgb,
            uint8_t format = kAlgImageRGB,
            int w = -1,
            int h = -1) {
    frame_.assign(rgb.data, rgb.data + rgb.total() * 3);
    frame_.resize(std::max<size_t>(frame_.size(), 1));
    auto input = CreateRef<AlgInputData>(
        engine_.get(), frame_.data(),
        AlgSize{w < 0 ? rgb.cols : w, h < 0 ? rgb.rows : h, 0}, format, 0, 0,
        0.f, 0, 0, 4);
    alg_->GetAlgorithm(biz)->Process(input, false);
  }

  MarloLogCapture log_;
  int level_ = 5;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::vector<uint8_t> frame_;
};

TEST_F(KeyingAlgorithmTest, GreenScreenPublishesTheGainAndSkipsBadFrames) {
  std::vector<SharedRef<GreenScreenAlgData>> seen;
  Observe<AlgGreenScreenFunc>(&seen, false);
  auto* gs = static_cast<AlgGreenScreen*>(
      alg_->GetAlgorithm(AlgGreenScreen::kBizType).get());
  ASSERT_TRUE(gs);
  cv::Mat frame = KeySolid(64, 48, {40, 150, 50});
  frame(cv::Rect(20, 10, 24, 28)).setTo(cv::Scalar(120, 120, 120));
  Feed(AlgGreenScreen::kBizType, frame);
  ASSERT_EQ(1u, seen.size());
  const float gain = 255.f / (210.f + 210.f / 32.f);
  EXPECT_FLOAT_EQ(gain, seen[0]->key_gain);
  char line[64];
  snprintf(line, sizeof(line), "green_data_log_ %f", gain);
  EXPECT_EQ(1, log_.Count(4, line));
  // A blue key on the same frame finds no screen.
  gs->blue_screen = true;
  Feed(AlgGreenScreen::kBizType, frame);
  ASSERT_EQ(2u, seen.size());
  EXPECT_FLOAT_EQ(1.f, seen[1]->key_gain);
  gs->blue_screen = false;

  // Tiny, empty and non-RGB frames publish nothing; automatic off neither.
  struct Bad {
    const char* name;
    int w, h;
    uint8_t format;
  } const kBad[] = {{"empty", 0, 0, kAlgImageRGB},
                    {"1 x 5", 1, 5, kAlgImageRGB},
                    {"5 x 1", 5, 1, kAlgImageRGB},
                    {"grey", 64, 48, kAlgImageGrey}};
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    Feed(AlgGreenScreen::kBizType, frame, b.format, b.w, b.h);
  }
  EXPECT_EQ(1, log_.Count(5, "invalid input data format: 33"));
  gs->automatic = false;
  Feed(AlgGreenScreen::kBizType, frame);
  EXPECT_EQ(2u, seen.size());
  // The smallest frame that is measured: 2 × 2.
  gs->automatic = true;
  Feed(AlgGreenScreen::kBizType, KeySolid(2, 2, {40, 150, 50}));
  EXPECT_EQ(3u, seen.size());
}

TEST_F(KeyingAlgorithmTest, ColorRangeFindsTheBackdropAndKeepsRecords) {
  std::vector<SharedRef<ColorRangeCutoutAlgData>> seen;
  Observe<AlgColorRangeCutoutFunc>(&seen, /*keep=*/true);
  auto* cr = static_cast<AlgColorRangeCutout*>(
      alg_->GetAlgorithm(AlgColorRangeCutout::kBizType).get());
  ASSERT_TRUE(cr);
  // A green backdrop (hue about 85 of 255) with a skin-coloured person.
  cv::Mat frame = KeySolid(96, 64, {40, 180, 60});
  frame(cv::Rect(30, 10, 30, 50)).setTo(cv::Scalar(225, 175, 145));
  Feed(AlgColorRangeCutout::kBizType, frame);
  ASSERT_EQ(1u, seen.size());
  const ColorRangeCutoutAlgData& r = *seen[0];
  cv::Mat hsv;
  cv::cvtColor(KeySolid(1, 1, {40, 180, 60}), hsv, cv::COLOR_RGB2HSV_FULL);
  const cv::Vec3b bg = hsv.at<cv::Vec3b>(0, 0);
  // Bounds may equal the colour (up to the division by 255).
  EXPECT_LE(r.hue_low * 255.f, bg[0] + 0.01f);
  EXPECT_GE(r.hue_high * 255.f, bg[0] - 0.01f);
  EXPECT_LE(r.saturation_low * 255.f, bg[1] + 0.01f);
  EXPECT_GE(r.saturation_high * 255.f, bg[1] - 0.01f);
  EXPECT_LE(r.value_low * 255.f, bg[2] + 0.01f);
  EXPECT_GE(r.value_high * 255.f, bg[2] - 0.01f);
  EXPECT_FLOAT_EQ(1.f, r.probability);

  // The kept record is not reused; a red-only frame has no green pixels:
  // empty histograms, probability 0.
  Feed(AlgColorRangeCutout::kBizType, KeySolid(32, 32, {200, 10, 10}));
  ASSERT_EQ(2u, seen.size());
  EXPECT_NE(seen[0].get(), seen[1].get());
  EXPECT_EQ(2u, cr->TaskCountForTesting());
  EXPECT_EQ(0.f, seen[1]->probability);
  EXPECT_FLOAT_EQ(1.f, seen[0]->probability);

  // A tolerance above 1 is taken as 1, never as a negative edge threshold.
  seen[0]->ReleaseInUse();
  seen[1]->ReleaseInUse();
  seen.clear();
  cr->tolerance = 1.f;
  Feed(AlgColorRangeCutout::kBizType, frame);
  ASSERT_EQ(1u, seen.size());
  auto fields = [](const ColorRangeCutoutAlgData& d) {
    return std::vector<float>{d.hue_low,         d.hue_high,  d.saturation_low,
                              d.saturation_high, d.value_low, d.value_high,
                              d.probability};
  };
  const std::vector<float> one = fields(*seen[0]);
  seen[0]->ReleaseInUse();
  cr->tolerance = 3.f;
  Feed(AlgColorRangeCutout::kBizType, frame);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(one, fields(*seen[1]));
  seen[1]->ReleaseInUse();

  // Tiny, empty and non-RGB frames publish nothing; run off neither.
  Feed(AlgColorRangeCutout::kBizType, frame, kAlgImageRGB, 0, 0);
  Feed(AlgColorRangeCutout::kBizType, frame, kAlgImageRGB, 1, 1);
  Feed(AlgColorRangeCutout::kBizType, frame, kAlgImageNV12);
  cr->run = false;
  Feed(AlgColorRangeCutout::kBizType, frame);
  EXPECT_EQ(2u, seen.size());
  EXPECT_EQ(1, log_.Count(5, "invalid input data format: 30"));
}

// Exact agreement with the numpy + OpenCV model on random backdrops.
TEST(KeyingOracleTest, AgreesExactlyOnRandomBackdrops) {
  const std::string python =
      access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  char dir_template[] = "/tmp/keying_oracle_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string dir = dir_template;
  int code = 0;
  std::string err;
  test::RunProgram(
      {python,
       TAVO_MARLO_SHADER_SOURCES "/../algorithm/testing/keying_oracle.py", dir,
       "300", "20261215"},
      &code, &err);
  TAVO_REQUIRE_PEERS(err.find("No module named") == std::string::npos
                         ? ""
                         : "python3 with numpy and cv2: " + err);
  ASSERT_EQ(0, code) << err;
  std::ifstream frames(dir + "/frames.bin", std::ios::binary);
  std::ifstream expected(dir + "/expected.txt");
  auto bits = [](float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    char s[9];
    snprintf(s, sizeof(s), "%08x", u);
    return std::string(s);
  };
  int count = 0, mismatches = 0, keyed = 0;
  std::string line;
  while (std::getline(expected, line)) {
    int32_t head[3];
    float params[3];
    frames.read(reinterpret_cast<char*>(head), sizeof(head));
    frames.read(reinterpret_cast<char*>(params), sizeof(params));
    ASSERT_TRUE(frames);
    const int w = head[0], h = head[1];
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3 + 1);
    frames.read(reinterpret_cast<char*>(px.data()), px.size() - 1);
    std::ostringstream ours;
    ours << bits(AlgGreenScreen::EstimateKeyGain(px.data(), head[2] != 0, w, h,
                                                 params[0]));
    if (w < 2 || h < 2) {
      ours << " -";
    } else {
      ColorRangeCutoutAlgData r;
      CrTask::EstimateBackground(px.data(), h, w, &r, params[1], params[2]);
      keyed += r.probability > 0.5f;
      for (float v : {r.hue, r.saturation, r.value, r.hue_low, r.hue_high,
                      r.saturation_low, r.saturation_high, r.value_low,
                      r.value_high, r.probability}) {
        ours << ' ' << bits(v);
      }
    }
    if (ours.str() != line && ++mismatches <= 5) {
      ADD_FAILURE() << "frame " << count << " (" << w << "x" << h << "): ours "
                    << ours.str() << "\nmodel " << line;
    }
    ++count;
  }
  system(("rm -rf " + dir).c_str());
  EXPECT_EQ(300, count);
  EXPECT_EQ(0, mismatches);
  // The backdrops are mostly plain: most frames find one.
  EXPECT_GT(keyed, 100);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
