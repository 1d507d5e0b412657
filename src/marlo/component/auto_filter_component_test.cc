// The auto-filter component: its rate update (cases, and a random sequence
// against numpy), the dark scene's own skin detection, its observer, and
// features arriving from another thread while it draws and goes away.
#include "marlo/component/auto_filter_component.h"

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/buffing_components.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace {

using algorithm::AutoImageFeatures;

// A record with the reference colour of the analysis.
AutoImageFeatures AcRecord(float lightness, float cast, float a, float b) {
  AutoImageFeatures f;
  // The cases lean on these values: a mean a of 34.1 and a mean b of 29.8 both lie 20 above their
  // reference, so the two chroma axes take equal steps.
  f.refL = 70.f;
  f.refA = 14.1f;
  f.refB = 9.8f;
  f.meanL = lightness;
  f.castScore = cast;
  f.meanA = a;
  f.meanB = b;
  return f;
}

class MarloGlAutoFilterTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // The base may have skipped or failed, and then there may be no engine to build on. TearDown
    // still runs and copes with a null alg_.
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<algorithm::AlgEngine>(engine());
  }
  void TearDown() override {
    // Created with the engine, so released before the base takes the engine down.
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  // Counts the functions on the automatic filter's algorithm whichever component registered them,
  // and gives 0 when there is no such algorithm.
  size_t Observers() {
    std::shared_ptr<algorithm::AlgBizBase> af =
        alg_->GetAlgorithm(algorithm::AlgAutofilter::kBizType);
    return af ? af->GetFuncs().size() : 0;
  }
  SharedRef<RHITexture2D> Frame(int side) {
    std::vector<uint8_t> rgba(side * side * 4, 180);
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {side, side, 1}),
        rgba.data());
  }
  void DrawOnce(SpriteComponent* c) {
    SharedRef<RHIRenderTarget> out =
        engine()->GetRenderTargetCache()->Acquire(c->GetSize(), "out", 2);
    out->Begin();
    c->Draw(Mat4::Identity());
    out->End();
    // Forgets the results cached for this frame, so the next draw has to ask for its mask anew.
    engine()->GetRenderResultCache()->ClearResults();
  }

  SharedRef<algorithm::AlgEngine> alg_;
};

// Runs without GL: the filters are built directly with a null algorithm engine and never
// initialised, which is enough for the rate arithmetic.
TEST(AutoFilterRateTest, StepsFollowTheRecord) {
  struct Case {
    const char* name;
    AutoImageFeatures before;  // a first record, to start from known rates
    AutoImageFeatures record;
    float l, a, b;  // rates after the second record
  };
  const float k = 1.f - expf(-1.f);  // cast weight 2
  AutoImageFeatures bright = AcRecord(90.f, 2.f, 34.1f, 29.8f);
  // About 0.089 for lightness and 0.051 for each chroma axis: the rates after the bright record
  // alone, starting from zero.
  const float l0 = 20.f / 90 * 0.4f, a0 = k * 0.2f * 0.4f;
  AutoImageFeatures dark = AcRecord(90.f, 2.f, 34.1f, 29.8f);
  dark.hasExif = 1;
  dark.brightness = -1.01f;
  // A copy of the dark record in which only the brightness differs, so the two cases pin the
  // threshold from both sides.
  AutoImageFeatures edge = dark;
  edge.brightness = -1.f;
  const Case kCases[] = {
      {"cast weight 1: no chroma step",
       {},
       AcRecord(70.f, 1.f, 50.f, 50.f),
       0.f,
       0.f,
       0.f},
      {"cast weight 2",
       {},
       AcRecord(70.f, 2.f, 34.1f, 29.8f),
       0.f,
       k * 0.2f * 0.4f,
       k * 0.2f * 0.4f},
      {"lightness at the reference decays", bright,
       AcRecord(70.f, 1.f, 0.f, 0.f), l0 * 0.6f, a0 * 0.6f, a0 * 0.6f},
      {"lightness 100 divides by 100",
       {},
       AcRecord(100.f, 1.f, 0.f, 0.f),
       30.f / 100 * 0.4f,
       0.f,
       0.f},
      {"darker than the reference",
       {},
       AcRecord(50.f, 1.f, 0.f, 0.f),
       -20.f / 50 * 0.4f,
       0.f,
       0.f},
      {"brightness -1 is not dark", {}, edge, l0, a0, a0},
      {"brightness -1.01 with exposure is dark", {}, dark, l0, 0.f, 0.f},
      {"lightness 0, negative reference: skipped", bright,
       [] {
         // The difference is 0 - (-10) = 10, so it is divided by the lightness of 0 and becomes
         // infinite. The expected rates are those of the bright record without decay, since a
         // skipped record must not even apply the 0.6.
         AutoImageFeatures f = AcRecord(0.f, 1.f, 0.f, 0.f);
         f.refL = -10.f;
         return f;
       }(),
       l0, a0, a0},
      {"lightness 100, reference 100: skipped", bright,
       [] {
         // The difference is 0, which takes the other divisor, 100 - 100, and 0 / 0 is NaN.
         AutoImageFeatures f = AcRecord(100.f, 1.f, 0.f, 0.f);
         f.refL = 100.f;
         return f;
       }(),
       l0, a0, a0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new filter for each case, so its rates begin at 0.
    AutoFilterComponent filter(nullptr);
    // A before record left as {} has a reference of 0 and stands for no first record.
    if (c.before.refL != 0.f)
      filter.OnAutoImageFeatures(c.before);
    filter.OnAutoImageFeatures(c.record);
    EXPECT_NEAR(c.l, filter.GetLRate(), 1e-6);
    EXPECT_NEAR(c.a, filter.GetARate(), 1e-6);
    EXPECT_NEAR(c.b, filter.GetBRate(), 1e-6);
  }

  // At 1001 the quotient is 180 and is capped to 1; 1180 is the last speed that gives 1 and 1360
  // halves it.
  struct Iso {
    int iso;
    float rate;
  } const kIso[] = {
      {0, 1.f}, {1000, 1.f}, {1001, 1.f}, {1180, 1.f}, {1360, 0.5f}};
  for (const Iso& i : kIso)
    EXPECT_FLOAT_EQ(i.rate, AutoFilterComponent::EnlargeRateForIso(i.iso))
        << i.iso;
}

// Feeds the same 60 records to the component and to a Python script, then compares the three rates
// after each record. Errors would carry over from record to record, so this also checks the
// smoothing over a long run.
TEST(AutoFilterRateTest, RandomRecordsMatchNumpy) {
  const std::string python =
      access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  int code = -1;
  std::string err;
  // The fixed seed repeats the same records on each run.
  std::mt19937 rng(25117);
  std::uniform_real_distribution<float> unit(0.f, 1.f);
  // The process id keeps test processes running side by side from writing the same file.
  const std::string path =
      testing::TempDir() + "/autofilter_rates_" + std::to_string(getpid());
  std::ofstream out(path);
  // Nine significant digits bring a float back exactly, so both sides compute from the same
  // inputs.
  out.precision(9);
  AutoFilterComponent filter(nullptr);
  std::vector<float> ours;
  for (int i = 0; i < 60; ++i) {
    AutoImageFeatures f =
        AcRecord(100.f * unit(rng), 3.f * unit(rng), 60.f * unit(rng) - 20.f,
                 60.f * unit(rng) - 20.f);
    f.hasExif = unit(rng) < 0.3f;
    f.brightness = -2.f * unit(rng);
    // Records 5, 22, 39 and 56 divide 5 by 0.
    if (i % 17 == 5)
      f.meanL = 0.f, f.refL = -5.f;  // not finite: skipped
    // Records 7, 30 and 53 divide 0 by 0.
    if (i % 23 == 7)
      f.meanL = 100.f, f.refL = 100.f;
    // The script gets bare columns without names, so their order here is part of the format.
    out << f.refL << ' ' << f.refA << ' ' << f.refB << ' ' << f.castScore << ' '
        << f.meanA << ' ' << f.meanB << ' ' << f.meanL << " 0 0 " << f.hasExif
        << " 0 " << f.brightness << '\n';
    filter.OnAutoImageFeatures(f);
    // Appended after skipped records too, where the rates repeat: the script has to print three
    // numbers for each record.
    ours.insert(ours.end(),
                {filter.GetLRate(), filter.GetARate(), filter.GetBRate()});
  }
  // Closing flushes the file; the script must find all the records when it starts.
  out.close();
  const std::string text = test::RunProgram(
      {python,
       TAVO_MARLO_SHADER_SOURCES "/../algorithm/testing/autofilter_oracle.py",
       "--rates", path},
      &code, &err);
  std::remove(path.c_str());
  // One interpreter start: a missing module shows in its error.
  TAVO_REQUIRE_PEERS(err.find("No module named") == std::string::npos
                         ? ""
                         : "python3 with numpy and cv2: " + err);
  ASSERT_EQ(0, code) << err;
  std::istringstream in(text);
  for (size_t i = 0; i < ours.size(); ++i) {
    // If the output ends early, the extraction leaves v as NaN and the comparison below fails
    // instead of passing on a stale number.
    double v = NAN;
    in >> v;
    ASSERT_TRUE(isfinite(ours[i])) << i;
    // Three rates per record, so index 7 is record 2, rate 1.
    EXPECT_NEAR(v, ours[i], 1e-5) << "record " << i / 3 << " rate " << i % 3;
  }
}

TEST_F(MarloGlAutoFilterTest, ObserverRatesAndTheDarkSceneMask) {
  auto filter = AutoFilterComponent::Create(engine(), alg_);
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->IsEnabled());
  filter->SetEnabled(true);
  // The repeated call must not add a second observer.
  filter->SetEnabled(true);
  EXPECT_EQ(1u, Observers());
  filter->SetTexture(Frame(16));
  // A texture set on the filter has to reach its own skin detection as well, or a dark scene would
  // mask another frame.
  EXPECT_EQ(filter->GetTexture(0).get(),
            filter->GetOwnSkinDetection()->GetTexture(0).get());

  filter->OnAutoImageFeatures(AcRecord(90.f, 2.f, 34.1f, 29.8f));
  DrawOnce(filter.get());
  EXPECT_FLOAT_EQ(filter->GetLRate(), *HeldFloat(filter.get(), "lRate"));
  EXPECT_FLOAT_EQ(filter->GetARate(), *HeldFloat(filter.get(), "aRate"));
  // Not dark: the shared mask of the render-result cache.
  EXPECT_EQ(1.f, filter->GetOwnSkinDetection()->GetEnlargeRate());

  AutoImageFeatures dark = AcRecord(90.f, 2.f, 34.1f, 29.8f);
  dark.hasExif = 1;
  dark.brightness = -1.5f;
  // 180 / (1360 - 1000) = 0.5, the rate expected after the draw.
  dark.isoSpeed = 1360;
  filter->OnAutoImageFeatures(dark);
  DrawLog draws;
  DrawOnce(filter.get());
  ASSERT_EQ(2u, draws.size());  // its own mask, then the correction
  EXPECT_FLOAT_EQ(0.5f, filter->GetOwnSkinDetection()->GetEnlargeRate());
  EXPECT_NE(nullptr, draws.Uniform(0, "enlargeRate"));
  EXPECT_TRUE(filter->GetTexture(1));

  filter->SetEnabled(false);
  EXPECT_EQ(0u, Observers());
  filter->SetEnabled(true);
  // Destroyed while enabled, so it is the destructor that has to remove the observer.
  filter = nullptr;
  EXPECT_EQ(0u, Observers());
}

// A warm cast on skin: the analysis measures it, a few records settle the
// rates, and the corrected skin's (a, b) comes closer to the reference.
TEST_F(MarloGlAutoFilterTest, WarmAndColdCastsMoveTowardsTheReference) {
  auto filter = AutoFilterComponent::Create(engine(), alg_);
  ASSERT_TRUE(filter);
  filter->SetEnabled(true);
  auto* af = static_cast<algorithm::AlgAutofilter*>(
      alg_->GetAlgorithm(algorithm::AlgAutofilter::kBizType).get());
  // The analysis below works with this table, so a missing one stops the test here.
  ASSERT_TRUE(af && af->HasLut());
  struct Cast {
    const char* name;
    cv::Scalar rgb;
  } const kCasts[] = {{"warm", cv::Scalar(225, 155, 120)},
                      {"cold", cv::Scalar(185, 150, 160)}};
  constexpr int kSide = 64;
  // Mean (a, b) of a picture. OpenCV stores both axes of 8-bit Lab with an offset of 128, which is
  // taken off to compare with the signed reference values.
  auto lab_ab = [](const cv::Mat& rgba) {
    cv::Mat rgb, lab;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::cvtColor(rgb, lab, cv::COLOR_RGB2Lab);
    const cv::Scalar m = cv::mean(lab);
    return cv::Vec2d(m[1] - 128, m[2] - 128);
  };
  for (const Cast& c : kCasts) {
    SCOPED_TRACE(c.name);
    cv::Mat picture(kSide, kSide, CV_8UC4,
                    cv::Scalar(c.rgb[0], c.rgb[1], c.rgb[2], 255));
    cv::Mat rgb;
    cv::cvtColor(picture, rgb, cv::COLOR_RGBA2RGB);
    const AutoImageFeatures f = algorithm::AlgAutofilter::Analyse(
        rgb.data, kSide, kSide, {}, af->LutForTesting());
    // Starting at zero, eight equal records bring a rate to 1 - 0.6^8, about 98 percent of its
    // final value. The filter is shared by both casts, so the cold one starts from the warm one's
    // rates, of which under 2 percent are left by the end.
    for (int i = 0; i < 8; ++i)
      filter->OnAutoImageFeatures(f);
    SharedRef<RHITexture2D> frame = engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
        picture.data);
    filter->SetTexture(frame);
    SharedRef<RHIRenderTarget> out =
        engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
    out->Begin();
    filter->Draw(Mat4::Identity());
    std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
    out->End();
    engine()->GetRenderResultCache()->ClearResults();
    const cv::Mat result(kSide, kSide, CV_8UC4, pixels.data());
    const cv::Vec2d ref(f.refA, f.refB);
    const double before = cv::norm(lab_ab(picture) - ref);
    const double after = cv::norm(lab_ab(result) - ref);
    RecordProperty(std::string(c.name) + "_ab_distance",
                   std::to_string(before) + " -> " + std::to_string(after));
    // The distance has to shrink by more than 2 units, so rounding to 8 bits alone cannot pass for
    // a correction.
    EXPECT_LT(after, before - 2.0);
    cv::Mat strip;
    cv::hconcat(picture, result, strip);
    // The snapshot shows the input on the left and the corrected picture on the right.
    WriteEffectSnapshot(std::string("auto_filter_") + c.name,
                        std::vector<uint8_t>(strip.datastart, strip.dataend),
                        strip.cols, strip.rows);
  }
}

// Outside the ES 2 rerun of the MarloGl cases: it tests threads, not GL.
class MarloEffectThreadsTest : public MarloGlAutoFilterTest {};

// Features delivered as the algorithm's worker does (under the observer
// mutex, on another thread) while the GL thread draws; then the components
// go away while deliveries continue. 25 frames of each (2000 with
// TAVO_SOAK=1); run under the thread sanitizer this is the check that
// nothing crosses unguarded.
TEST_F(MarloEffectThreadsTest, FeaturesFromAnotherThreadDuringDraws) {
  auto filter = AutoFilterComponent::Create(engine(), alg_);
  auto skin = SkinBuffingComponent::Create(engine(), alg_);
  auto surface = SurfaceBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(filter && skin && surface);
  SharedRef<RHITexture2D> frame = Frame(8);
  std::vector<SpriteComponent*> drawn = {filter.get(), skin.get(),
                                         surface.get()};
  for (SpriteComponent* c : drawn) {
    c->SetEnabled(true);
    c->SetTexture(frame);
  }
  // All three components observe the same algorithm, so one delivery reaches each of them.
  EXPECT_EQ(3u, Observers());
  // This reference keeps the algorithm alive for the worker while the components are released.
  std::shared_ptr<algorithm::AlgBizBase> af =
      alg_->GetAlgorithm(algorithm::AlgAutofilter::kBizType);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::atomic<int> drawn_frames{0};
  std::thread worker([&] {
    std::mt19937 rng(1840);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    while (!stop.load()) {
      // The cast score runs from 1 to 3, so records that are not dark move the chroma rates too.
      // About a quarter of the records are dark: half have exposure data, and half of the
      // brightness range lies below -1.
      AutoImageFeatures f = AcRecord(100.f * unit(rng), 2.f * unit(rng) + 1,
                                     30.f * unit(rng), 30.f * unit(rng));
      f.gradient = unit(rng);
      f.hasExif = unit(rng) < 0.5f;
      f.brightness = -2.f * unit(rng);
      f.isoSpeed = 1500;
      af->ForEachFunc([&](const SharedRef<algorithm::AlgBizFunc>& func) {
        static_cast<const algorithm::AlgAutoFilterFunc*>(func.get())->Call(f);
        calls.fetch_add(1);
      });
      // A real worker delivers once per analysis: about one delivery per
      // frame drawn, landing while the next one draws.
      const int seen = drawn_frames.load();
      // stop is checked here as well: once the last frame is drawn the counter no longer changes,
      // and without the check the join below would never return.
      while (!stop.load() && drawn_frames.load() == seen)
        std::this_thread::yield();
    }
  });
  const int frames = getenv("TAVO_SOAK") ? 2000 : 25;
  for (int i = 0; i < frames; ++i) {
    for (SpriteComponent* c : drawn)
      DrawOnce(c);
    // Counted after all three have drawn, so the worker wakes once per round and not once per
    // component.
    drawn_frames.fetch_add(1);
  }
  // Released with the worker still running, so removing an observer may meet a delivery in
  // progress.
  filter = nullptr;
  skin = nullptr;
  surface = nullptr;
  // Taken before the stop, so it holds only deliveries made while the worker was free to run.
  const int after = calls.load();
  stop.store(true);
  // The worker uses this function's locals by reference and has to end before they do.
  worker.join();
  EXPECT_GT(after, 0);
  EXPECT_EQ(0u, Observers());
  RecordProperty("frames", frames);
  RecordProperty("deliveries", after);
}

}  // namespace
}  // namespace marlo
