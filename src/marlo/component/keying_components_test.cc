// The two keying steps: when they draw, what they store and send (diffB,
// thresholds, steps, probability, smoothing table), the settings the
// analyses get, and the contract on pixels (the backdrop shows the picture,
// the person stays as it was).
#include "marlo/component/keying_components.h"

#include <math.h>
#include <png.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

using algorithm::AlgColorRangeCutout;
using algorithm::AlgColorRangeCutoutTask;
using algorithm::AlgEngine;
using algorithm::AlgGreenScreen;
using algorithm::ColorRangeCutoutAlgData;
using algorithm::GreenScreenAlgData;

// A w × h RGB picture of `backdrop` with a `person` rectangle.
cv::Mat KeyBackdrop(int w,
                    int h,
                    cv::Vec3b backdrop,
                    cv::Vec3b person,
                    cv::Rect at) {
  // OpenCV takes rows before columns, hence h before w. The channels are in R, G, B order
  // throughout these tests, not OpenCV's usual B, G, R.
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(backdrop[0], backdrop[1], backdrop[2]));
  m(at).setTo(cv::Scalar(person[0], person[1], person[2]));
  return m;
}

// Gives each test its own analysis engine and a small PNG to use as background, and offers helpers
// that draw a step once and read the pixels back.
class MarloGlKeyingTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // A return inside the base SetUp ends only that function, so a skip or fatal failure there has
    // to be checked again before engine() is used.
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<AlgEngine>(engine());
    // The process id keeps test processes that run at the same time from overwriting or deleting
    // each other's picture.
    picture_ = ::testing::TempDir() + "/keying_bg_" + std::to_string(getpid()) +
               ".png";
    // A solid magenta picture.
    std::vector<uint8_t> rgba(8 * 8 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = 200;
      rgba[i + 1] = 40;
      rgba[i + 2] = 200;
      rgba[i + 3] = 255;
    }
    // libpng's simplified API wants the struct zeroed and the version set before use. The zero row
    // stride passed below means tightly packed rows, here 8 × 4 = 32 bytes.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 8;
    image.height = 8;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, picture_.c_str(), 0,
                                        rgba.data(), 0, nullptr));
  }
  // Runs after a skipped SetUp too; picture_ is then still empty and unlink just fails. The
  // analysis engine goes first because it was created from the engine the base class tears down.
  void TearDown() override {
    alg_ = nullptr;
    unlink(picture_.c_str());
    MarloGlEngineTest::TearDown();
  }
  SharedRef<RHITexture2D> Texture(const cv::Mat& rgb) {
    cv::Mat rgba;
    cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888,
                                     {rgb.cols, rgb.rows, 1}),
        rgba.data);
  }
  // One draw into a target of `w` × `h`, cleared to black; RGB pixels in
  // the texture's row order.
  cv::Mat DrawOnce(SpriteComponent* step, int w, int h) {
    SharedRef<RHIRenderTarget> out =
        engine()->GetRenderTargetCache()->Acquire({w, h, 1}, "out", 2);
    out->SetClearColor(Color4{0, 0, 0, 255});
    out->Begin();
    out->SetClearEveryPass(false);  // the read-back pass keeps the pixels
    step->Draw(Mat4::Identity());
    out->End();
    out->Begin();
    const std::vector<uint8_t> px = ReadRgba(w, h);
    out->End();
    // This Mat only wraps px without copying, and the cast is there because the constructor takes
    // a non-const pointer. cvtColor then writes into memory that rgb owns, so the returned Mat
    // outlives px.
    cv::Mat rgba(h, w, CV_8UC4, const_cast<uint8_t*>(px.data()));
    cv::Mat rgb;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    return rgb;
  }
  // Compares channel by channel with EXPECT rather than ASSERT, so one bad pixel reports all its
  // wrong channels and the later checks still run.
  static void ExpectNear(cv::Vec3b want,
                         cv::Vec3b got,
                         int tolerance,
                         const char* what) {
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(want[c], got[c], tolerance) << what << " channel " << c;
  }

  SharedRef<AlgEngine> alg_;
  std::string picture_;
};

// One component goes through all the cases in turn. Each case sets path, grey mask and type again,
// so nothing carries over from the case before.
TEST_F(MarloGlKeyingTest, GreenScreenDrawsOnlyWithSomethingToDo) {
  auto gs = CreateRef<GreenScreenV2Component>(engine(), alg_);
  gs->SetEnabled(true);
  const cv::Mat frame =
      KeyBackdrop(16, 16, {60, 170, 80}, {225, 175, 145}, cv::Rect(4, 4, 8, 8));
  gs->SetTexture(Texture(frame));
  struct Case {
    const char* name;
    const char* path;
    bool gray;
    int type;
    bool enabled;
  } const kCases[] = {
      {"empty path, type 2", "", false, 2, false},
      {"type 0", "", false, 0, true},
      {"type 1", "", false, 1, true},
      {"grey mask", "", true, 2, true},
      {"a picture", "x.png", false, 2, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gs->SetBackgroundImagePath(c.path);
    gs->SetOutputGrayMask(c.gray);
    gs->SetBackgroundProcessType(c.type);
    EXPECT_EQ(c.enabled, gs->IsEnabled());
    const cv::Mat out = DrawOnce(gs.get(), 16, 16);
    if (!c.enabled) {
      // countNonZero accepts a single channel only, so reshape(1) lays the three channels side by
      // side. The target was cleared to black, so one changed colour byte would show up as a draw.
      EXPECT_EQ(0, cv::countNonZero(out.reshape(1)));  // nothing drawn
      continue;
    }
    // Without a picture the frame is the background.
    EXPECT_EQ(gs->GetTexture(0).get(), gs->GetTexture(2).get());
    EXPECT_TRUE(gs->GetTexture(1));
  }
  // The missing picture is tried again each frame, reported once.
  EXPECT_EQ(1, log_->Count(5, "green screen background x.png does not load"));
  // A changed path takes effect in the next Draw, which loads the picture; a single draw is
  // therefore enough to find it in slot 2.
  gs->SetBackgroundImagePath(picture_);
  DrawOnce(gs.get(), 16, 16);
  ASSERT_TRUE(gs->GetBackgroundTexture());
  EXPECT_EQ(gs->GetBackgroundTexture().get(), gs->GetTexture(2).get());
}

TEST_F(MarloGlKeyingTest, GreenScreenSettingsAndUniforms) {
  auto gs = CreateRef<GreenScreenV2Component>(engine(), alg_);
  // NaN is listed because ordinary comparisons with it are false: a plain clamp would let it
  // through, while the setter must end at the lower bound of 1.
  struct Threshold {
    float in, kept;
  } const kThresholds[] = {{0.5f, 1.f}, {12.f, 10.f}, {4.f, 4.f}, {NAN, 1.f}};
  for (const Threshold& t : kThresholds) {
    SCOPED_TRACE(t.in);
    gs->SetThreshold(t.in);
    EXPECT_EQ(t.kept, gs->GetThreshold());
  }
  // Settings before switching on reach the analysis it creates.
  gs->SetEnableBlue(true);
  gs->SetAutoThreshold(true);
  gs->SetThreshold(3.f);
  gs->SetBackgroundImagePath(picture_);
  gs->SetEnabled(true);
  // Switching on twice must leave a single observer, which the count of 1 below checks.
  gs->SetEnabled(true);
  auto* alg = static_cast<AlgGreenScreen*>(
      alg_->GetAlgorithm(AlgGreenScreen::kBizType).get());
  ASSERT_TRUE(alg);
  EXPECT_EQ(1u, alg->GetFuncs().size());
  EXPECT_TRUE(alg->blue_screen.load());
  // Once the analysis exists, a setter has to reach it directly; no second SetEnabled follows to
  // carry the value over.
  gs->SetAutoThreshold(false);
  EXPECT_FALSE(alg->automatic.load());
  gs->SetAutoThreshold(true);
  EXPECT_EQ(1, HeldInt(gs.get(), "enableBlue"));
  EXPECT_EQ(1, HeldInt(gs->GetGrayMaskSprite().get(), "enableBlue"));

  gs->SetTexture(Texture(cv::Mat(1280, 720, CV_8UC3, cv::Scalar(0, 200, 0))));
  // Steps of a 720 × 1280 sprite, blur offsets at the same size, and the
  // smoothing table: checked before drawing, since a draw drops the values
  // its shaders do not read.
  EXPECT_FLOAT_EQ(1.f / 1280, *HeldFloat(gs.get(), "widthOffset"));
  // The step is 720/1280 = 0.5625 pixels in both directions. Divided by the width of 720 that
  // gives 1/1280, and by the height of 1280 it gives 720/1280².
  EXPECT_FLOAT_EQ(720.f / (1280.f * 1280.f),
                  *HeldFloat(gs.get(), "heightOffset"));
  for (SpriteComponent* blur :
       {gs->GetMinBlurSprite().get(), gs->GetGaussianBlurSprite().get()}) {
    EXPECT_FLOAT_EQ(1.f / 1280, *HeldFloat(blur, "texelWidthOffset"));
    EXPECT_FLOAT_EQ(720.f / (1280.f * 1280.f),
                    *HeldFloat(blur, "texelHeightOffset"));
    EXPECT_EQ(720, blur->GetSize().width);
  }

  // The 256 entries are spread over 16 arrays of 16 floats. Entry 226 is element 2 of
  // smooth_table14, since 14 × 16 = 224, and entry 255 is element 15 of smooth_table15.
  struct Entry {
    int i;
    float value;
  } const kEntries[] = {
      {0, 0.f}, {128, 128.f / 255}, {227, 1.f}, {255, 1.f}, {226, 254.f / 255}};
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.i);
    EXPECT_EQ(e.value,
              HeldFloat(gs->GetGrayMaskSprite().get(),
                        "smooth_table" + std::to_string(e.i / 16), e.i % 16));
  }
  // Entry 255 already sits in array 15, so an array 16 would mean that the table was split
  // wrongly.
  EXPECT_FALSE(HeldFloat(gs->GetGrayMaskSprite().get(), "smooth_table16"));

  // No result yet: diffB is the stored threshold; then the key gain.
  DrawOnce(gs.get(), 72, 128);
  EXPECT_EQ(3.f, HeldFloat(gs->GetGrayMaskSprite().get(), "diffB"));
  auto result = CreateRef<GreenScreenAlgData>(engine());
  result->key_gain = 1.25f;
  gs->OnGreenScreenData(result);
  // Delivering the same record twice must not count it twice: Take releases the held result before
  // it adds the use again, so the count stays at 1.
  gs->OnGreenScreenData(result);
  EXPECT_EQ(1, result->InUseCount());
  DrawOnce(gs.get(), 72, 128);
  EXPECT_EQ(1.25f, HeldFloat(gs->GetGrayMaskSprite().get(), "diffB"));
  // The result is still held here, yet with the automatic mode off the stored threshold of 3 must
  // win over the key gain of 1.25.
  gs->SetAutoThreshold(false);
  DrawOnce(gs.get(), 72, 128);
  EXPECT_EQ(3.f, HeldFloat(gs->GetGrayMaskSprite().get(), "diffB"));

  // Releasing the component must both remove its observer, which ends the analysis, and give back
  // its use of the record, or the analysis could never reuse that record.
  gs = nullptr;
  EXPECT_FALSE(alg_->GetAlgorithm(AlgGreenScreen::kBizType));
  EXPECT_EQ(0, result->InUseCount());
}

// The short side always gets the larger relative step. For 1280 × 720, 0.5625 pixels are 720/1280²
// of the width and 1/1280 of the height; a square sprite steps exactly one pixel.
TEST_F(MarloGlKeyingTest, StepSizesOfBothOrientations) {
  struct Case {
    int w, h;
    float sw, sh;
  } const kCases[] = {{720, 1280, 1.f / 1280, 720.f / (1280.f * 1280.f)},
                      {1280, 720, 720.f / (1280.f * 1280.f), 1.f / 1280},
                      {64, 64, 1.f / 64, 1.f / 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    float w = 0, h = 0;
    KeyingStepSizes(c.w, c.h, &w, &h);
    EXPECT_FLOAT_EQ(c.sw, w);
    EXPECT_FLOAT_EQ(c.sh, h);
    auto cut = CreateRef<ColorRangeCutoutComponent>(engine(), alg_);
    cut->SetSize({c.w, c.h, 1});
    // The minimum pass samples two steps apart and the Gaussian pass one, so only the former is
    // compared with the doubled size. SetSize alone, without a texture, must set both.
    EXPECT_FLOAT_EQ(2 * c.sw, *HeldFloat(cut->GetMinBlurSprite().get(),
                                         "texelWidthOffset"));
    EXPECT_FLOAT_EQ(2 * c.sh, *HeldFloat(cut->GetMinBlurSprite().get(),
                                         "texelHeightOffset"));
    EXPECT_FLOAT_EQ(c.sw, *HeldFloat(cut->GetGaussianBlurSprite().get(),
                                     "texelWidthOffset"));
  }
}

TEST_F(MarloGlKeyingTest, CutoutThresholdsProbabilityAndTheAnalysis) {
  auto cut = CreateRef<ColorRangeCutoutComponent>(engine(), alg_);
  // The shader value falls as the threshold rises. 0.75 lies halfway between 0.5 and 1, and its
  // 0.85 halfway between 1.0 and 0.7. Values outside 0 to 1 are clamped first, so 3 acts like 1.
  struct Threshold {
    float in, kept, shader;
  } const kThresholds[] = {{1.f, 1.f, 0.7f}, {0.5f, 0.5f, 1.f},
                           {0.f, 0.f, 3.f},  {0.75f, 0.75f, 0.85f},
                           {3.f, 1.f, 0.7f}, {-1.f, 0.f, 3.f}};
  for (const Threshold& t : kThresholds) {
    SCOPED_TRACE(t.in);
    cut->SetThreshold(t.in);
    EXPECT_EQ(t.kept, cut->GetThreshold());
    EXPECT_FLOAT_EQ(t.shader, cut->ShaderThreshold());
  }
  // The analysis gets the kept values, also when they change later: a
  // threshold of 3 from the engine core reaches it as 1.
  cut->SetHue(0.5f);
  cut->SetEnabled(true);
  auto* alg = static_cast<AlgColorRangeCutout*>(
      alg_->GetAlgorithm(AlgColorRangeCutout::kBizType).get());
  ASSERT_TRUE(alg);
  EXPECT_EQ(0.5f, alg->color.load());
  // The loop above ended with -1, which was kept as 0; this is the tolerance the analysis starts
  // with.
  EXPECT_EQ(0.f, alg->tolerance.load());
  cut->SetThreshold(3.f);
  EXPECT_EQ(1.f, alg->tolerance.load());
  cut->SetHue(1.5f);
  EXPECT_EQ(1.f, alg->color.load());

  // Not drawn without a picture or without a result.
  cut->SetTexture(Texture(cv::Mat(32, 32, CV_8UC3, cv::Scalar(0, 200, 0))));
  // A picture and a result are both needed: first neither is there, then only the picture, and
  // only after OnColorRangeData does the step count as enabled.
  EXPECT_FALSE(cut->IsEnabled());
  cut->SetBackgroundImage(picture_);
  EXPECT_FALSE(cut->IsEnabled());
  auto result = CreateRef<ColorRangeCutoutAlgData>(engine());
  result->probability = 0.005f;
  cut->OnColorRangeData(result);
  EXPECT_TRUE(cut->IsEnabled());
  // A probability under 0.01 skips the matte passes and passes the frame.
  const cv::Mat out = DrawOnce(cut.get(), 32, 32);
  EXPECT_EQ(0, cut->MattePassCountForTesting());
  EXPECT_EQ(0.005f, HeldFloat(cut.get(), "bg_prob"));
  // The step itself learns the probability in any case, but its mask sprite gets values only when
  // the matte passes run, so nothing may be stored there yet.
  EXPECT_FALSE(HeldFloat(cut->GetDistMaskSprite().get(), "bg_prob"));
  ExpectNear({0, 200, 0}, out.at<cv::Vec3b>(16, 16), 1, "frame");

  // The record is changed in place and not delivered again. The component holds a reference to
  // this same object, so the next draw reads the new numbers.
  result->probability = 0.8f;
  result->hue_low = 0.2f;
  result->hue = 0.25f;
  DrawOnce(cut.get(), 32, 32);
  EXPECT_EQ(1, cut->MattePassCountForTesting());
  SpriteComponent* mask = cut->GetDistMaskSprite().get();
  EXPECT_EQ(0.8f, HeldFloat(mask, "bg_prob"));
  EXPECT_EQ(0.2f, HeldFloat(mask, "h_left_val"));
  EXPECT_EQ(0.25f, HeldFloat(mask, "hsv_st", 0));
  EXPECT_FLOAT_EQ(0.7f, *HeldFloat(mask, "threshold"));

  // A picture that does not load: the frame shows behind.
  cut->SetBackgroundImage("/no/such/picture.png");
  EXPECT_FALSE(cut->GetBackgroundTexture());
  // The path is not empty and a result is held, so the step still draws; slot 2 then falls back to
  // the frame.
  DrawOnce(cut.get(), 32, 32);
  EXPECT_EQ(cut->GetTexture(0).get(), cut->GetTexture(2).get());
  cut = nullptr;
  EXPECT_FALSE(alg_->GetAlgorithm(AlgColorRangeCutout::kBizType));
  EXPECT_EQ(0, result->InUseCount());
}

// Runs the real estimators on a synthetic frame and feeds their results to the steps, so analysis
// and shaders are checked together on the final pixels.
TEST_F(MarloGlKeyingTest, BackdropShowsThePictureAndThePersonStays) {
  constexpr int kW = 64, kH = 48;
  const cv::Rect person(20, 12, 24, 24);
  const cv::Vec3b kSkin(225, 175, 145), kMagenta(200, 40, 200);
  struct Case {
    const char* name;
    bool green_screen;
    bool blue;
    cv::Vec3b backdrop;
    // Hue as a fraction of the full circle. For (200, 120, 40) it is 60° × (120 - 40) / (200 - 40)
    // = 30°, hence 30/360.
    float hue;  // cutout
  } const kCases[] = {
      {"green screen", true, false, {60, 170, 80}, 0.f},
      {"blue screen", true, true, {40, 70, 170}, 0.f},
      {"orange backdrop", false, false, {200, 120, 40}, 30.f / 360},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const cv::Mat frame = KeyBackdrop(kW, kH, c.backdrop, kSkin, person);
    cv::Mat out;
    if (c.green_screen) {
      auto gs = CreateRef<GreenScreenV2Component>(engine(), alg_);
      gs->SetBackgroundImagePath(picture_);
      gs->SetEnableBlue(c.blue);
      gs->SetEnabled(true);
      gs->SetTexture(Texture(frame));
      auto r = CreateRef<GreenScreenAlgData>(engine());
      // EstimateKeyGain takes width before height, while EstimateBackground below takes height
      // first; swapping them would misread this 64 × 48 frame.
      r->key_gain =
          AlgGreenScreen::EstimateKeyGain(frame.data, c.blue, kW, kH, 35.f);
      EXPECT_GT(r->key_gain, 1.f);
      gs->OnGreenScreenData(r);
      out = DrawOnce(gs.get(), kW, kH);
    } else {
      auto cut = CreateRef<ColorRangeCutoutComponent>(engine(), alg_);
      cut->SetBackgroundImage(picture_);
      cut->SetHue(c.hue);
      cut->SetEnabled(true);
      cut->SetTexture(Texture(frame));
      auto r = CreateRef<ColorRangeCutoutAlgData>(engine());
      AlgColorRangeCutoutTask::EstimateBackground(frame.data, kH, kW, r.get(),
                                                  c.hue, cut->GetThreshold());
      // Checks the estimate before the pixels, so that a weak analysis result is not mistaken for
      // a drawing error.
      EXPECT_GT(r->probability, 0.5f);
      cut->OnColorRangeData(r);
      out = DrawOnce(cut.get(), kW, kH);
    }
    // Away from the person's edge (the matte's softening reaches 2 pixels).
    ExpectNear(kMagenta, out.at<cv::Vec3b>(4, 4), 6, "backdrop");
    ExpectNear(kMagenta, out.at<cv::Vec3b>(kH - 3, kW - 3), 6, "backdrop");
    ExpectNear(kSkin, out.at<cv::Vec3b>(24, 32), 6, "person");
    // Mat::at takes the row first. This point is three pixels inside the rectangle's corner, just
    // beyond the two pixels that the softened matte can reach.
    ExpectNear(kSkin, out.at<cv::Vec3b>(person.y + 3, person.x + 3), 6,
               "person near its edge");
  }
}

}  // namespace
}  // namespace marlo
