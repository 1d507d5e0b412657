// The automatic filter's analysis and schedule: sizes, weights, the dark
// scene, one analysis in 90 frames on the worker, refused frames, the saved
// settings, and the twelve features against a numpy + OpenCV model written
// from the description (algorithm/testing/autofilter_oracle.py).
#include "marlo/algorithm/alg_autofilter.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/testing/test_entry.h"
#include "opencv2/imgproc.hpp"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr int kAfWaitMs = 10000;
constexpr int kAfLut = AlgAutofilter::kLutSide;

// The table cell a colour falls in, as the analysis looks it up.
size_t AfCell(const cv::Vec3b& rgb) {
  const int k = static_cast<int>(floorf(rgb[2] * 63.f / 255.f));
  return ((rgb[1] >> 2) + 64 * (k / 8)) * kAfLut + (rgb[0] >> 2) + 64 * (k % 8);
}

// Two vertical halves.
cv::Mat AfTwoTone(int w, int h, cv::Vec3b left, cv::Vec3b right) {
  cv::Mat p(h, w, CV_8UC3, cv::Scalar(right[0], right[1], right[2]));
  p(cv::Rect(0, 0, w / 2, h)).setTo(cv::Scalar(left[0], left[1], left[2]));
  return p;
}

const cv::Vec3b kAfSkin(200, 150, 130);
const cv::Vec3b kAfWall(40, 90, 200);

class AlgAutofilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    engine_->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    alg_ = CreateRef<AlgEngine>(engine_.get());
  }
  // Registers an observer that counts deliveries and keeps the last.
  AlgAutofilter* Start() {
    auto func = CreateRef<AlgAutoFilterFunc>(
        engine_.get(), this, [this](const AutoImageFeatures& f) {
          last_ = f;
          worker_ = std::this_thread::get_id();
          delivered_.fetch_add(1);
          arrived_.Set();
        });
    EXPECT_TRUE(alg_->RegisterFunc(func));
    return static_cast<AlgAutofilter*>(
        alg_->GetAlgorithm(AlgAutofilter::kBizType).get());
  }
  SharedRef<AlgInputData> Input(cv::Mat* rgb,
                                uint8_t format = kAlgImageRGB,
                                ExposureInfo exposure = {}) {
    auto input = CreateRef<AlgInputData>(
        engine_.get(), rgb->empty() ? nullptr : rgb->data,
        AlgSize{rgb->cols, rgb->rows, 0}, format, 0, 0, 0.f, 0, 0, 4);
    input->SetExposureInfo(exposure);
    return input;
  }
  // Runs `frames` frames; waits for each analysis it starts.
  void Frames(AlgAutofilter* af, const SharedRef<AlgInputData>& in, int n) {
    for (int i = 0; i < n; ++i) {
      const int before = af->AnalysesStartedForTesting();
      af->Process(in, false);
      if (af->AnalysesStartedForTesting() != before) {
        ASSERT_TRUE(arrived_.Wait(kAfWaitMs));
        while (af->IsRunningForTesting())
          std::this_thread::yield();
      }
    }
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  AutoImageFeatures last_;
  std::thread::id worker_;
  std::atomic<int> delivered_{0};
  rtc::Event arrived_{false, false};
};

TEST(AlgAutofilterSizeTest, ShorterSideBecomes240) {
  struct Case {
    int w, h, sw, sh;
  } const kCases[] = {{1280, 720, 427, 240},
                      {720, 1280, 240, 427},
                      {500, 500, 240, 240},
                      {100, 60, 400, 240}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const AlgSize s = AlgAutofilter::AnalysisSize(c.w, c.h);
    EXPECT_EQ(c.sw, s.width);
    EXPECT_EQ(c.sh, s.height);
  }
}

TEST(AlgAutofilterWeightTest, TableEntriesAreScaledCappedAndFloored) {
  // Skin on the left, wall on the right. A wall entry that is cleared
  // leaves the skin's lightness alone; one at the cap weighs like 255.
  const cv::Mat picture = AfTwoTone(240, 240, kAfSkin, kAfWall);
  auto with = [&](uint8_t wall_entry) {
    std::vector<uint8_t> lut(kAfLut * kAfLut, 0);
    lut[AfCell(kAfSkin)] = 255;
    lut[AfCell(kAfWall)] = wall_entry;
    return AlgAutofilter::Analyse(picture.data, picture.cols, picture.rows, {},
                                  lut.data());
  };
  const AutoImageFeatures skin_only = with(0);
  const AutoImageFeatures both = with(255);
  EXPECT_FLOAT_EQ(skin_only.meanL, with(12).meanL);  // 0.188: cleared
  EXPECT_FLOAT_EQ(both.meanL, with(64).meanL);       // 1.0
  EXPECT_FLOAT_EQ(both.meanL, with(100).meanL);
  const float partial = with(50).meanL;  // 0.784: between the two
  EXPECT_LT(std::min(skin_only.meanL, both.meanL), partial);
  EXPECT_GT(std::max(skin_only.meanL, both.meanL), partial);
  EXPECT_NE(skin_only.meanL, both.meanL);

  // EXIF: below -1.0 the whole picture counts, at -1.0 or without EXIF
  // only the skin.
  std::vector<uint8_t> lut(kAfLut * kAfLut, 0);
  lut[AfCell(kAfSkin)] = 255;
  struct Exif {
    CameraExifInfo exif;
    bool whole;
  } const kExif[] = {{{1, 100, -1.0f}, false},
                     {{1, 100, -1.01f}, true},
                     {{0, 100, -5.0f}, false}};
  for (const Exif& e : kExif) {
    SCOPED_TRACE(e.exif.brightness);
    const AutoImageFeatures f = AlgAutofilter::Analyse(
        picture.data, picture.cols, picture.rows, e.exif, lut.data());
    EXPECT_FLOAT_EQ(e.whole ? with(255).meanL : skin_only.meanL, f.meanL);
    EXPECT_EQ(e.exif.hasExif, f.hasExif);
    EXPECT_EQ(100, f.isoSpeed);
    EXPECT_FLOAT_EQ(e.exif.brightness, f.brightness);
  }
  // Without a table every weight is 0: all means 0.
  const AutoImageFeatures none = AlgAutofilter::Analyse(
      picture.data, picture.cols, picture.rows, {}, nullptr);
  EXPECT_EQ(0.f, none.meanL);
  EXPECT_EQ(70.f, none.refL);
}

TEST_F(AlgAutofilterTest, OneAnalysisIn90FramesOnTheWorker) {
  AlgAutofilter* af = Start();
  ASSERT_NE(nullptr, af);
  EXPECT_TRUE(af->HasLut());
  cv::Mat rgb(48, 64, CV_8UC3, cv::Scalar(200, 150, 130));
  SharedRef<AlgInputData> in = Input(&rgb);
  Frames(af, in, 5);
  EXPECT_EQ(0, af->AnalysesStartedForTesting());  // mode off: NeedRun false
  af->SetMode(true);
  Frames(af, in, 1);  // the first frame at once
  EXPECT_EQ(1, af->AnalysesStartedForTesting());
  EXPECT_NE(std::this_thread::get_id(), worker_);
  EXPECT_FLOAT_EQ(70.f, last_.refL);
  Frames(af, in, 89);
  EXPECT_EQ(1, af->AnalysesStartedForTesting());
  af->SetMode(true);  // on again: the count goes on
  Frames(af, in, 1);
  EXPECT_EQ(2, af->AnalysesStartedForTesting());
  af->SetMode(false);
  af->SetMode(true);  // a real switch restarts it
  Frames(af, in, 1);
  EXPECT_EQ(3, af->AnalysesStartedForTesting());
  EXPECT_EQ(3, delivered_.load());
}

TEST_F(AlgAutofilterTest, RefusesFramesItCannotReadAsRgb) {
  AlgAutofilter* af = Start();
  ASSERT_NE(nullptr, af);
  af->SetMode(true);
  cv::Mat nv12(48, 64, CV_8UC1, cv::Scalar(128));
  cv::Mat empty;
  cv::Mat rgb(48, 64, CV_8UC3, cv::Scalar(200, 150, 130));
  struct Case {
    const char* name;
    SharedRef<AlgInputData> input;
    const char* line;
  } const kCases[] = {
      {"nv12", Input(&nv12, kAlgImageNV12), "invalid input data format: 30"},
      {"no pixels", Input(&empty),
       "AlgAutofilter: frame without pixels skipped"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    af->SetMode(false);
    af->SetMode(true);
    af->Process(c.input, false);
    EXPECT_FALSE(af->IsRunningForTesting());
    EXPECT_EQ(0, af->AnalysesStartedForTesting());
    EXPECT_EQ(1, log_.Count(5, c.line));
  }
  // The next counted frame is analysed as usual.
  Frames(af, Input(&rgb), 90);
  EXPECT_EQ(1, af->AnalysesStartedForTesting());
}

TEST_F(AlgAutofilterTest, SavedSettingsAreTakenOnce) {
  AlgAutofilter* af = Start();
  ASSERT_NE(nullptr, af);
  AutoFilterSavedSettings s;
  s.whiteningEnabled = true;
  s.whitening = 0.6f;
  s.skinRed = 0.2f;
  s.buffing = 0.7f;
  s.sharpen = 0.3f;
  af->PutFeatures(s);
  AutoFilterSavedSettings out;
  af->TakeFeatures(out);
  EXPECT_TRUE(out.valid);
  EXPECT_TRUE(out.whiteningEnabled);
  EXPECT_FALSE(out.buffingEnabled);
  EXPECT_FLOAT_EQ(0.3f, out.sharpen);
  af->TakeFeatures(out);
  EXPECT_FALSE(out.valid);
}

TEST_F(AlgAutofilterTest, FeaturesMatchTheNumpyModel) {
  const std::string python =
      access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  int code = -1;
  std::string err;

  const std::string dir =
      testing::TempDir() + "/autofilter_" + std::to_string(getpid());
  ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
  AlgAutofilter* af = Start();
  ASSERT_NE(nullptr, af);
  ASSERT_TRUE(af->HasLut());
  // The generated skin table as Init took it, and one that marks the skin
  // tone 50 (weight 0.784) and the wall 12 (cleared).
  std::vector<uint8_t> marked(kAfLut * kAfLut, 0);
  marked[AfCell(kAfSkin)] = 50;
  marked[AfCell(kAfWall)] = 12;

  cv::Mat noisy(180, 320, CV_8UC3, cv::Scalar(200, 150, 130));
  cv::Mat noise(noisy.size(), CV_16SC3);
  cv::RNG rng(27130);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(12));
  cv::Mat n16;
  noisy.convertTo(n16, CV_16SC3);
  n16 += noise;
  n16.convertTo(noisy, CV_8UC3);
  cv::Mat gradient(200, 150, CV_8UC3);
  for (int y = 0; y < gradient.rows; ++y) {
    for (int x = 0; x < gradient.cols; ++x)
      gradient.at<cv::Vec3b>(y, x) =
          cv::Vec3b(120 + x / 2, 80 + y / 3, 60 + (x + y) / 5);
  }
  enum Table { kSkinTable, kMarked, kNone };
  struct Picture {
    std::string name;
    cv::Mat rgb;
    CameraExifInfo exif;
    Table lut;
  };
  const std::vector<Picture> kPictures = {
      {"uniform",
       cv::Mat(120, 160, CV_8UC3, cv::Scalar(200, 150, 130)),
       {},
       kSkinTable},
      {"two_tone", AfTwoTone(320, 240, kAfSkin, kAfWall), {}, kSkinTable},
      {"two_tone_marked", AfTwoTone(320, 240, kAfSkin, kAfWall), {}, kMarked},
      {"gradient", gradient, {}, kSkinTable},
      {"noisy", noisy, {}, kSkinTable},
      {"noisy_dark", noisy, {1, 1360, -2.f}, kSkinTable},
      {"no_table", noisy, {}, kNone},
  };
  std::ofstream manifest(dir + "/manifest");
  std::map<std::string, AutoImageFeatures> ours;
  auto write = [](const std::string& path, const void* data, size_t n) {
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(data), n);
  };
  write(dir + "/marked.lut", marked.data(), marked.size());
  for (const Picture& p : kPictures) {
    const std::string rgb = dir + "/" + p.name + ".rgb";
    write(rgb, p.rgb.data, p.rgb.total() * 3);
    std::string lut_file = "-";
    const uint8_t* lut_data = nullptr;
    if (p.lut == kMarked) {
      lut_file = dir + "/marked.lut";
      lut_data = marked.data();
    } else if (p.lut == kSkinTable) {
      lut_file = dir + "/skin.lut";
      lut_data = af->LutForTesting();
      write(lut_file, lut_data, kAfLut * kAfLut);
    }
    manifest << p.name << ' ' << p.rgb.cols << ' ' << p.rgb.rows << ' '
             << p.exif.hasExif << ' ' << p.exif.isoSpeed << ' '
             << p.exif.brightness << ' ' << rgb << ' ' << lut_file << '\n';
    ours[p.name] = AlgAutofilter::Analyse(p.rgb.data, p.rgb.cols, p.rgb.rows,
                                          p.exif, lut_data);
  }
  manifest.close();
  const std::string text =
      test::RunProgram({python,
                        TAVO_MARLO_SHADER_SOURCES "/../algorithm/testing/"
                                                  "autofilter_oracle.py",
                        dir + "/manifest"},
                       &code, &err);
  system(("rm -rf " + dir).c_str());
  // One interpreter start: a missing module shows in its error.
  TAVO_REQUIRE_PEERS(err.find("No module named") == std::string::npos
                         ? ""
                         : "python3 with numpy and cv2: " + err);
  ASSERT_EQ(0, code) << err;
  std::istringstream lines(text);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string name;
    double v[12];
    in >> name;
    for (double& x : v)
      in >> x;
    SCOPED_TRACE(name);
    ASSERT_TRUE(ours.count(name));
    const AutoImageFeatures& f = ours[name];
    const double got[12] = {f.refL,
                            f.refA,
                            f.refB,
                            f.castScore,
                            f.meanA,
                            f.meanB,
                            f.meanL,
                            f.stdL,
                            f.gradient,
                            static_cast<double>(f.hasExif),
                            static_cast<double>(f.isoSpeed),
                            f.brightness};
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(v[i], got[i], 1e-3 * std::max(1.0, fabs(v[i])));
    }
    ++checked;
  }
  EXPECT_EQ(static_cast<int>(kPictures.size()), checked);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
