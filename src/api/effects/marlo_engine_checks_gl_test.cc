// What MarloEngine says about effects it cannot draw and files it cannot
// use: effects without their model are reported once each and run no
// detection, a look-up table of the wrong size is refused, a material
// document that does not parse is named with the parser's message; and the
// input-flip setting's two bits on an asymmetric picture.
#include <png.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_engine_impl.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/image_components.h"
#include "marlo/component/makeup_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/logger.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/hostile_pictures.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"
#include "platform/dispatch/dispatch_block.h"
#include "pose/testing/segment_models.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace {

constexpr int kCheckW = 48;
constexpr int kCheckH = 32;

// Output channel c of a look-up table takes input channel kFrom[c].
using Channels = std::array<int, 3>;
constexpr Channels kSwapRedBlue = {2, 1, 0};
constexpr Channels kSwapRedGreen = {1, 0, 2};

// An RGBA PNG of `w` × `h`; with `swap` (512 × 512 only) the table that
// exchanges red and blue (or the channels `from` says), else mid grey.
std::string WriteCheckPng(const std::filesystem::path& path,
                          int w,
                          int h,
                          bool swap,
                          Channels from = kSwapRedBlue) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 128);
  if (swap) {
    for (int b = 0; b < 64; ++b) {
      for (int g = 0; g < 64; ++g) {
        for (int r = 0; r < 64; ++r) {
          uint8_t* p = &rgba[(((b / 8) * 64 + g) * 512 + (b % 8) * 64 + r) * 4];
          const int level[3] = {r, g, b};
          for (int c = 0; c < 3; ++c)
            p[c] = static_cast<uint8_t>((level[from[c]] * 255 + 31) / 63);
          p[3] = 255;
        }
      }
    }
  }
  std::filesystem::create_directories(path.parent_path());
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0,
                                      nullptr));
  return path.string();
}

// BGRA, every pixel different along both axes.
std::shared_ptr<TavoPixelBuffer> CheckPattern(int w = kCheckW,
                                              int h = kCheckH) {
  auto p = TavoPixelBuffer::create(w, h, TavoPixelBuffer::kBGRA);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p->baseAddress() + y * p->bytesPerRow();
    for (int x = 0; x < w; ++x) {
      row[x * 4 + 0] = static_cast<uint8_t>(20 + x * 4);
      row[x * 4 + 1] = static_cast<uint8_t>(40 + y * 5);
      row[x * 4 + 2] = static_cast<uint8_t>(230 - x * 3 - y * 2);
      row[x * 4 + 3] = 255;
    }
  }
  return p;
}

const uint8_t* CheckAt(TavoPixelBuffer& p, int x, int y) {
  return p.baseAddress() + y * p.bytesPerRow() + x * 4;
}

struct MissingLog : MarloEngineDelegate {
  void marloEngineDidMissModel(MarloEngine&,
                               const MEModelMissingData& m) override {
    missing.push_back(m);
  }
  void marloEngineDidDetectFaceInfo(MarloEngine&,
                                    const MEFaceInfoData& f) override {
    faces.push_back(f.faceCount);
  }
  std::vector<MEModelMissingData> missing;
  std::vector<int32_t> faces;
};

class MarloGlEngineCheckTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    dir_ = std::filesystem::temp_directory_path() /
           ("marlo_engine_checks_" + std::to_string(getpid()));
  }
  void TearDown() override {
    engines_.clear();
    std::filesystem::remove_all(dir_);
    MarloGlTest::TearDown();
  }
  std::shared_ptr<MarloEngine> Make(const std::string& models = "") {
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->resRootPath = TAVO_MARLO_RESOURCES;
    config->withContext = false;
    if (!models.empty())
      config->modelRootPath = models;
    auto fx = MarloEngine::initWithConfigInfo(config);
    engines_.push_back(fx);
    return fx;
  }
  static void DrainMainQueue() {
    platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  }
  int LogLinesWith(const std::string& text) {
    int n = 0;
    for (const auto& [level, message] : log_->Messages())
      n += message.find(text) != std::string::npos;
    return n;
  }

  std::filesystem::path dir_;
  std::vector<std::shared_ptr<MarloEngine>> engines_;
};

// No model ships: every effect that needs one is told once, with the file
// and the folder, and its detector is never made (no frame is analysed).
TEST_F(MarloGlEngineCheckTest,
       EffectsWithoutTheirModelAreToldOnceAndRunNothing) {
  auto fx = Make();
  auto delegate = std::make_shared<MissingLog>();
  fx->setDelegate(delegate);
  const std::string models =
      std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/models";
  fx->setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, true);
  fx->setMarloBeautyParams(kMarloBeautyParamEffectMosaicing, 1.f);
  fx->setMarloBeautyType(kMarloBeautyTypeMakeup, true);
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);  // no model
  fx->setSegmentBackground(WriteCheckPng(dir_ / "bg.png", 8, 8, false), false,
                           false);
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = CheckPattern();
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  // Switched again: not told again.
  fx->setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, false);
  fx->setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, true);
  fx->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  DrainMainQueue();

  struct Want {
    int64_t type;
    const char* model;
    const char* folder;
  } const kWant[] = {
      {kMarloBeautyTypeEffectMosaicing, "face.model", "/nexa"},
      {kMarloBeautyTypeMakeup, "face.model", "/nexa"},
      {kMarloBeautyTypeBackgroundProcess, "bokeh_l.ulmo", "/bokeh"},
      {kMarloBeautyTypeFaceDetect, "face.model", "/nexa"},
  };
  ASSERT_EQ(std::size(kWant), delegate->missing.size());
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kWant[i].type, delegate->missing[i].beautyType);
    EXPECT_EQ(kWant[i].model, delegate->missing[i].model);
    EXPECT_EQ(models + kWant[i].folder, delegate->missing[i].folder);
    // The check an application can make first says the same.
    auto config = fx->configInfo();
    auto before = MarloEngine::missingModelForBeautyType(kWant[i].type, config);
    ASSERT_TRUE(before);
    EXPECT_EQ(kWant[i].model, before->model);
    EXPECT_EQ(models + kWant[i].folder, before->folder);
  }
  EXPECT_FALSE(MarloEngine::missingModelForBeautyType(
      kMarloBeautyTypeSkinWhiting, fx->configInfo()));
  // A line for each effect.
  EXPECT_EQ(1, LogLinesWith("effect 16 needs the model face.model, not found "
                            "in " +
                            models + "/nexa"));
  EXPECT_EQ(3, LogLinesWith("needs the model face.model"));
  // No detector, no segmentation, no face results.
  algorithm::AlgEngine& alg = *fx->beautyMediaEngine()->GetAlgEngine();
  EXPECT_FALSE(alg.GetAlgorithm(0));
  EXPECT_FALSE(alg.GetAlgorithm(10));
  EXPECT_FALSE(fx->openFaceDetect());
  EXPECT_TRUE(delegate->faces.empty());
}

// With the test kit's models in a folder of the configuration, nothing is
// missing, the detector is made and its results reach the delegate.
TEST_F(MarloGlEngineCheckTest, AModelFolderLetsTheDetectorRun) {
  const std::string models = (dir_ / "pack").string();
  std::filesystem::create_directories(models + "/nexa");
  std::filesystem::create_directories(models + "/bokeh");
  ASSERT_TRUE(nexa_test::WriteModel(models + "/nexa/face.model",
                                    nexa_test::DetectorFacesEverywhere()));
  ASSERT_TRUE(nexa_test::WriteModel(models + "/nexa/landmark.model",
                                    nexa_test::LandmarksOnAGrid(21)));
  ASSERT_TRUE(pose_testing::WriteModel(models + "/bokeh", 1,
                                       pose_testing::TinySegmenter(32, 24)));
  auto fx = Make(models);
  for (int64_t type :
       {kMarloBeautyTypeEffectMosaicing, kMarloBeautyTypeBackgroundProcess}) {
    EXPECT_FALSE(MarloEngine::missingModelForBeautyType(type, fx->configInfo()))
        << type;
  }
  auto delegate = std::make_shared<MissingLog>();
  fx->setDelegate(delegate);
  fx->setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, true);
  fx->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = CheckPattern(120, 90);
  // The designed detector finds faces all over a picture of this size
  // (each costs a landmark run): two frames are enough.
  for (int i = 0; i < 2; ++i)
    fx->processPixelBuffer(&frame);
  DrainMainQueue();
  EXPECT_TRUE(delegate->missing.empty());
  algorithm::AlgEngine& alg = *fx->beautyMediaEngine()->GetAlgEngine();
  ASSERT_TRUE(alg.GetAlgorithm(0));
  EXPECT_EQ(models + "/nexa", alg.ModelFolder(0));
  EXPECT_TRUE(fx->openFaceDetect());
  ASSERT_EQ(2u, delegate->faces.size());
  EXPECT_GT(delegate->faces.back(), 0);
}

// A table of another size than 512 × 512 (read as one, it turns the frame
// into a few flat colours) is refused with the expected size; a right one
// is used.
TEST_F(MarloGlEngineCheckTest, LookupTableOfTheWrongSizeIsRefused) {
  const std::string wrong = WriteCheckPng(dir_ / "t33x7.png", 33, 7, false);
  const std::string right = WriteCheckPng(dir_ / "swap.png", 512, 512, true);
  const std::string problem = MarloEngine::checkLutImage(wrong);
  EXPECT_NE(std::string::npos, problem.find("33x7")) << problem;
  EXPECT_NE(std::string::npos, problem.find("512x512")) << problem;
  EXPECT_EQ("", MarloEngine::checkLutImage(right));
  EXPECT_NE("", MarloEngine::checkLutImage((dir_ / "none.png").string()));
  std::ofstream(dir_ / "text.png") << "not a picture";
  EXPECT_NE("", MarloEngine::checkLutImage((dir_ / "text.png").string()));

  struct Case {
    std::string path;
    bool swapped;
  } const kCases[] = {
      {wrong, false},
      {right, true},
      // Grey (it would turn the picture grey): refused at load too.
      {WriteCheckPng(dir_ / "grey512.png", 512, 512, false), false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto fx = Make();
    fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
    fx->setLutImagePath(c.path);
    fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.f);
    // In place: a frame with nothing to draw leaves the picture as it was.
    auto in = CheckPattern();
    auto out = CheckPattern();
    MEPixelBufferData frame;
    frame.bufferIn = frame.bufferOut = out;
    fx->processPixelBuffer(&frame);
    int worst = 0;
    for (int y = 0; y < kCheckH; ++y) {
      for (int x = 0; x < kCheckW; ++x) {
        const uint8_t* a = CheckAt(*in, x, y);
        const uint8_t* b = CheckAt(*out, x, y);
        for (int ch = 0; ch < 3; ++ch) {
          const int want = c.swapped ? a[2 - ch] : a[ch];
          worst = std::max(worst, std::abs(want - b[ch]));
        }
      }
    }
    EXPECT_LE(worst, 4);
  }
  EXPECT_EQ(1, LogLinesWith("look-up table " + wrong +
                            " refused: the picture "
                            "is 33x7, a look-up table is 512x512"));
  EXPECT_EQ(1, LogLinesWith("grey512.png refused: the picture is grey"));
}

// A model file that is there but does not load is told as a missing one
// is, naming the file and why; every file of a kind is checked, not only
// the first.
TEST(MarloEngineModelCheckTest, ModelsThatDoNotLoadAreToldLikeMissingOnes) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("marlo_model_checks_" + std::to_string(getpid()));
  const std::vector<float> detector = nexa_test::DetectorFacesEverywhere();
  const std::vector<float> landmarks = nexa_test::LandmarksOnAGrid(21);
  const std::vector<uint8_t> segmenter = pose_testing::TinySegmenter(32, 24);
  auto random_bytes = [](size_t n) {
    std::string bytes(n, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return bytes;
  };
  enum Face { kNone, kGood, kEmpty, kRandom, kOther, kFifo };
  struct Case {
    const char* name;
    Face face, landmark, bokeh;
    int64_t type;
    const char* model;   // "" when nothing is missing
    const char* reason;  // part of the reason
  } const kCases[] = {
      {"all there", kGood, kGood, kGood, kMarloBeautyTypeEffectMosaicing, "",
       ""},
      {"face model alone", kGood, kNone, kGood, kMarloBeautyTypeEffectMosaicing,
       "landmark.model", "not found"},
      {"empty face model", kEmpty, kGood, kGood, kMarloBeautyTypeFaceBuffing,
       "face.model", "is empty"},
      {"random face model", kRandom, kGood, kGood, kMarloBeautyTypeMakeup,
       "face.model", "do not match their digest"},
      {"swapped face model", kOther, kGood, kGood, kMarloBeautyTypeFaceShape,
       "face.model", "do not match their digest"},
      {"swapped landmark model", kGood, kOther, kGood,
       kMarloBeautyTypeFaceDetect, "landmark.model",
       "342592 bytes, its network needs 1370128"},
      {"FIFO as landmark model", kGood, kFifo, kGood,
       kMarloBeautyTypeFaceDetect, "landmark.model", "is not a regular file"},
      {"empty segmenter", kGood, kGood, kEmpty,
       kMarloBeautyTypeBackgroundProcess, "bokeh_l.ulmo", "is empty"},
      {"random segmenter", kGood, kGood, kRandom,
       kMarloBeautyTypeBackgroundProcess, "bokeh_l.ulmo",
       "not a network the runtime verifies"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string pack = (dir / std::to_string(n++)).string();
    std::filesystem::create_directories(pack + "/nexa");
    std::filesystem::create_directories(pack + "/bokeh");
    auto write = [&](const std::string& path, Face what,
                     const std::vector<float>& mine,
                     const std::vector<float>& other) {
      if (what == kGood)
        ASSERT_TRUE(nexa_test::WriteModel(path, mine));
      else if (what == kOther)
        ASSERT_TRUE(nexa_test::WriteModel(path, other));
      else if (what == kEmpty)
        std::ofstream(path).close();
      else if (what == kRandom)
        std::ofstream(path) << random_bytes(mine.size() * 4 + 16);
      else if (what == kFifo)
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    };
    write(pack + "/nexa/face.model", c.face, detector, landmarks);
    write(pack + "/nexa/landmark.model", c.landmark, landmarks, detector);
    const std::string bokeh = pack + "/bokeh/bokeh_l.ulmo";
    if (c.bokeh == kGood)
      ASSERT_TRUE(pose_testing::WriteModel(pack + "/bokeh", 1, segmenter));
    else if (c.bokeh == kEmpty)
      std::ofstream(bokeh).close();
    else if (c.bokeh == kRandom)
      std::ofstream(bokeh) << random_bytes(4096);
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->modelRootPath = pack;
    const auto missing = MarloEngine::missingModelForBeautyType(c.type, config);
    if (!*c.model) {
      EXPECT_FALSE(missing) << missing->model << " " << missing->reason;
      continue;
    }
    ASSERT_TRUE(missing);
    EXPECT_EQ(c.model, missing->model);
    EXPECT_NE(std::string::npos, missing->reason.find(c.reason))
        << missing->reason;
  }
  std::filesystem::remove_all(dir);
}

// A damaged model reaches the delegate as a missing one does, with the
// reason, and its detector is never made.
TEST_F(MarloGlEngineCheckTest, ADamagedModelIsToldAndRunsNothing) {
  const std::string models = (dir_ / "damaged").string();
  std::filesystem::create_directories(models + "/nexa");
  ASSERT_TRUE(nexa_test::WriteModel(models + "/nexa/face.model",
                                    nexa_test::LandmarksOnAGrid(21)));
  ASSERT_TRUE(nexa_test::WriteModel(models + "/nexa/landmark.model",
                                    nexa_test::LandmarksOnAGrid(21)));
  auto fx = Make(models);
  auto delegate = std::make_shared<MissingLog>();
  fx->setDelegate(delegate);
  fx->setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, true);
  fx->setMarloBeautyParams(kMarloBeautyParamEffectMosaicing, 1.f);
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = CheckPattern();
  fx->processPixelBuffer(&frame);
  DrainMainQueue();
  ASSERT_EQ(1u, delegate->missing.size());
  EXPECT_EQ("face.model", delegate->missing[0].model);
  EXPECT_EQ(models + "/nexa", delegate->missing[0].folder);
  EXPECT_NE(std::string::npos,
            delegate->missing[0].reason.find("do not match their digest"));
  EXPECT_EQ(1, LogLinesWith("needs the model face.model in " + models +
                            "/nexa, which does not load"));
  EXPECT_FALSE(fx->beautyMediaEngine()->GetAlgEngine()->GetAlgorithm(0));
}

// Pictures for keying, backgrounds and makeup are judged as the table is;
// a grey table (it would turn every picture grey) is refused.
TEST_F(MarloGlEngineCheckTest, PicturesAndGreyTablesAreChecked) {
  EXPECT_EQ("", MarloEngine::checkImagePath(
                    WriteCheckPng(dir_ / "bg.png", 8, 8, false)));
  std::ofstream(dir_ / "empty.png").close();
  EXPECT_EQ("is empty",
            MarloEngine::checkImagePath((dir_ / "empty.png").string()));
  const std::string grey = WriteCheckPng(dir_ / "grey.png", 512, 512, false);
  EXPECT_NE(std::string::npos,
            MarloEngine::checkLutImage(grey).find("the picture is grey"));
  EXPECT_EQ("", MarloEngine::checkLutImage(
                    WriteCheckPng(dir_ / "swap.png", 512, 512, true)));
}

// One frame of the check pattern in place; how far the result is from the
// pattern with its channels taken as `from` says (identity: unchanged).
int FrameOffBy(MarloEngine& fx, Channels from) {
  auto in = CheckPattern();
  auto out = CheckPattern();
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = out;
  fx.processPixelBuffer(&frame);
  int worst = 0;
  for (int y = 0; y < kCheckH; ++y) {
    for (int x = 0; x < kCheckW; ++x) {
      const uint8_t* a = CheckAt(*in, x, y);
      const uint8_t* b = CheckAt(*out, x, y);
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(a[2 - from[c]] - b[2 - c]));
    }
  }
  return worst;
}

// A package folder holding a colour filter (and makeup slot 3 when asked).
std::string FilterPackage(const std::filesystem::path& pack, Channels from) {
  WriteCheckPng(pack / "t.png", 512, 512, true, from);
  WriteCheckPng(pack / "m.png", 8, 8, false);
  std::ofstream(pack / "material.json")
      << R"({"modules": [{"module": "ColorFilter", "id": "f",
             "path": "t.png", "intensity": 1.0},
            {"module": "BeautyMakeup.3", "images": ["m.png"]}]})";
  return pack.string();
}

// The user look-up table and the makeup slots are shared: removing one
// package gives them back to the package still on, or to what the
// application set, judged by the picture (and, for makeup, by the slot).
TEST_F(MarloGlEngineCheckTest, RemovingAPackageLeavesTheOthersSlots) {
  constexpr Channels kSame = {0, 1, 2};
  const std::string a = FilterPackage(dir_ / "a", kSwapRedBlue);
  const std::string b = FilterPackage(dir_ / "b", kSwapRedGreen);
  {
    auto fx = Make();
    fx->addMaterialWithPath(a);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedBlue), 4);
    fx->addMaterialWithPath(b);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedGreen), 4);
    BeautyMediaEngine* be = fx->beautyMediaEngine();
    MakeupComponent* makeup = be->GetMakeupComponent().get();
    ASSERT_TRUE(makeup);
    RenderComponent* const b_sprite =
        be->GetMaterial(b)->makeups[0].component.get();
    EXPECT_EQ(b_sprite, makeup->GetMakeupSprite(3).get());
    fx->removeMaterialWithPath(a);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedGreen), 4);
    EXPECT_EQ(b_sprite, makeup->GetMakeupSprite(3).get());
    fx->addMaterialWithPath(a);
    fx->removeMaterialWithPath(a);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedGreen), 4);
    EXPECT_EQ(b_sprite, makeup->GetMakeupSprite(3).get());
    fx->removeMaterialWithPath(b);
    EXPECT_EQ(0, FrameOffBy(*fx, kSame));
    EXPECT_FALSE(makeup->GetMakeupSprite(3));
  }
  {
    // The application's own table and makeup come back.
    auto fx = Make();
    const std::string own =
        WriteCheckPng(dir_ / "own.png", 512, 512, true, kSwapRedBlue);
    fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
    fx->setLutImagePath(own);
    fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.f);
    fx->setMarloBeautyType(kMarloBeautyTypeMakeup, true);
    fx->setMakeupWithType(3, std::vector<std::string>{(dir_ / "a" / "m.png")},
                          0);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedBlue), 4);
    MakeupComponent* makeup =
        fx->beautyMediaEngine()->GetMakeupComponent().get();
    ASSERT_TRUE(makeup);
    const SharedRef<RenderComponent> own_sprite = makeup->GetMakeupSprite(3);
    ASSERT_TRUE(own_sprite);
    fx->addMaterialWithPath(b);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedGreen), 4);
    EXPECT_NE(own_sprite, makeup->GetMakeupSprite(3));
    fx->removeMaterialWithPath(b);
    EXPECT_LE(FrameOffBy(*fx, kSwapRedBlue), 4);
    EXPECT_TRUE(fx->getMarloBeautyEnabledState(kMarloBeautyTypeLUT));
    EXPECT_EQ(own_sprite, makeup->GetMakeupSprite(3));
  }
}

// Hostile packages: each the check refuses, with the reason, draws nothing
// in the engine either; the sound ones the check passes are drawn.
TEST_F(MarloGlEngineCheckTest, TheCheckPassesWhatTheEngineDraws) {
  const std::filesystem::path src = dir_ / "src";
  const std::string png =
      ::test::ReadFileToString(WriteCheckPng(src / "s.png", 16, 16, false));
  const std::string jpg = PlainJpeg(16);
  const std::string sticker =
      R"({"module": "Sticker", "id": "s", "images": ["%s"],
          "follow": {"type": "fixed_anchor", "part": 0, "fitMode": 0}%s})";
  auto module = [&](const std::string& image, const std::string& extra) {
    std::string m = sticker;
    m.replace(m.find("%s"), 2, image);
    m.replace(m.find("%s"), 2, extra);
    return m;
  };
  struct Case {
    const char* name;
    std::string module;
    std::string image;    // written as the package's picture
    const char* problem;  // "" drawn
  } const kCases[] = {
      {"sound png", module("p.png", ""), png, ""},
      {"sound jpeg", module("p.jpg", ""), jpg, ""},
      {"truncated png", module("p.png", ""), png.substr(0, png.size() - 20),
       "the picture p.png does not decode"},
      {"truncated jpeg", module("p.jpg", ""), jpg.substr(0, jpg.size() - 20),
       "the picture p.jpg does not decode"},
      {"many scans", module("p.jpg", ""), ManyScanJpeg(16, kMaxJpegScans + 1),
       "more than 100 scans"},
      {"times -1",
       module("p.png", R"(, "play": {"type": "times", "times": -1})"), png,
       "\"times\" -1 draws nothing"},
      {"scale 1e38", module("p.png", R"(, "scale": [1e38, 1e38])"), png,
       "\"scale\""},
      {"scale 0", module("p.png", R"(, "scale": [0, 1])"), png, "\"scale\""},
      {"grey table", R"({"module": "ColorFilter", "id": "f", "path": "p.png"})",
       ::test::ReadFileToString(WriteCheckPng(src / "g.png", 512, 512, false)),
       "the look-up picture p.png: the picture is grey"},
      {"sound table",
       R"({"module": "ColorFilter", "id": "f", "path": "p.png"})",
       ::test::ReadFileToString(WriteCheckPng(src / "t.png", 512, 512, true)),
       ""},
      // A link to the same sound table, out of the package.
      {"table linked out",
       R"({"module": "ColorFilter", "id": "f", "path": "p.png"})", "",
       "the picture p.png is a link leading out of the package"},
      {"sticker linked out", module("p.png", ""), "",
       "the picture p.png is a link leading out of the package"},
  };
  auto fx = Make();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path pack = dir_ / ("p" + std::to_string(n++));
    std::filesystem::create_directories(pack);
    const bool jpeg = c.module.find("p.jpg") != std::string::npos;
    const std::filesystem::path picture = pack / (jpeg ? "p.jpg" : "p.png");
    if (c.image.empty())
      std::filesystem::create_symlink(src / "t.png", picture);
    else
      ASSERT_TRUE(::test::WriteStringToFile(picture.string(), c.image));
    std::ofstream(pack / "material.json")
        << R"({"modules": [)" << c.module << "]}";
    const std::string problem = MarloEngine::checkMaterialPath(pack.string());
    if (*c.problem)
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
    else
      EXPECT_EQ("", problem);
    fx->addMaterialWithPath(pack.string());
    const int off = FrameOffBy(*fx, {0, 1, 2});
    if (*c.problem)
      EXPECT_EQ(0, off);
    else
      EXPECT_GT(off, 8);
    fx->removeMaterialWithPath(pack.string());
  }
  // A frame swapped for a link out of the package after the package was
  // loaded is not opened: frames open lazily, with the same rule.
  const std::filesystem::path pack = dir_ / "swapped";
  std::filesystem::create_directories(pack);
  ASSERT_TRUE(::test::WriteStringToFile((pack / "p.png").string(), png));
  std::ofstream(pack / "material.json")
      << R"({"modules": [)" << module("p.png", "") << "]}";
  ASSERT_TRUE(fx->beautyMediaEngine()->AddMaterial(pack.string(), 0));
  std::filesystem::remove(pack / "p.png");
  std::filesystem::create_symlink(src / "s.png", pack / "p.png");
  EXPECT_EQ(0, FrameOffBy(*fx, {0, 1, 2}));
}

// A relative name is read from the same folder by the checks and by the
// engine: what the check passes from another working directory is drawn.
TEST_F(MarloGlEngineCheckTest, RelativeNamesAreReadWhereTheChecksReadThem) {
  FilterPackage(dir_ / "pk", kSwapRedBlue);
  WriteCheckPng(dir_ / "in" / "lut.png", 512, 512, true, kSwapRedGreen);
  const std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_EQ("", MarloEngine::checkMaterialPath("pk"));
  EXPECT_EQ("", MarloEngine::checkLutImage("in/lut.png"));
  EXPECT_EQ("", MarloEngine::checkImagePath("in/lut.png"));
  EXPECT_NE("", MarloEngine::checkLutImage("in/none.png"));
  auto fx = Make();
  fx->addMaterialWithPath("pk");
  EXPECT_LE(FrameOffBy(*fx, kSwapRedBlue), 4);
  fx->removeMaterialWithPath("pk");
  fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
  fx->setLutImagePath("in/lut.png");
  fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.f);
  const int off = FrameOffBy(*fx, kSwapRedGreen);
  std::filesystem::current_path(back);
  EXPECT_LE(off, 4);
}

// A package whose stickers follow a face is told like the effects when
// the face model is missing, once it is added.
TEST_F(MarloGlEngineCheckTest, AFaceStickerWithoutModelsIsTold) {
  const std::filesystem::path pack = dir_ / "face_sticker";
  WriteCheckPng(pack / "a.png", 8, 8, false);
  std::ofstream(pack / "material.json")
      << R"({"modules": [{"module": "Sticker", "id": "a",
             "follow": {"type": "face_rig", "part": 1},
             "images": ["a.png"]}]})";
  EXPECT_EQ("", MarloEngine::checkMaterialPath(pack.string()));
  EXPECT_EQ(std::vector<int64_t>{kMarloBeautyTypeFaceDetect},
            MarloEngine::beautyTypesOfMaterialPath(pack.string()));
  auto fx = Make();
  auto delegate = std::make_shared<MissingLog>();
  fx->setDelegate(delegate);
  fx->addMaterialWithPath(pack.string());
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = CheckPattern();
  fx->processPixelBuffer(&frame);
  DrainMainQueue();
  ASSERT_EQ(1u, delegate->missing.size());
  EXPECT_EQ(kMarloBeautyTypeFaceDetect, delegate->missing[0].beautyType);
  EXPECT_EQ("face.model", delegate->missing[0].model);
  EXPECT_EQ("not found", delegate->missing[0].reason);
}

TEST_F(MarloGlEngineCheckTest, MaterialDocumentThatDoesNotParseIsNamed) {
  std::filesystem::create_directories(dir_ / "bad");
  std::ofstream(dir_ / "bad" / "material.json") << "{\"material\": {\"type\" ";
  const std::string problem =
      MarloEngine::checkMaterialPath((dir_ / "bad").string());
  EXPECT_NE(std::string::npos, problem.find("material.json")) << problem;
  EXPECT_NE(std::string::npos, problem.find("Missing a colon")) << problem;
  EXPECT_NE(std::string::npos, problem.find("(at byte 21)")) << problem;
  std::filesystem::create_directories(dir_ / "list");
  std::ofstream(dir_ / "list" / "material.json") << "[1, 2]";
  EXPECT_NE(std::string::npos,
            MarloEngine::checkMaterialPath((dir_ / "list").string())
                .find("not a JSON object"));
  // Parsing is not enough: a document with nothing to draw is refused.
  std::filesystem::create_directories(dir_ / "empty");
  std::ofstream(dir_ / "empty" / "material.json") << "{\"material\": {}}";
  EXPECT_NE(std::string::npos,
            MarloEngine::checkMaterialPath((dir_ / "empty").string())
                .find("no \"modules\" list"));
  WriteCheckPng(dir_ / "good" / "a.png", 8, 8, false);
  std::ofstream(dir_ / "good" / "material.json")
      << R"({"modules": [{"module": "Sticker", "id": "a",
             "images": ["a.png"]}]})";
  EXPECT_EQ("", MarloEngine::checkMaterialPath((dir_ / "good").string()));
  EXPECT_NE("", MarloEngine::checkMaterialPath((dir_ / "none").string()));
}

// Bit 1 mirrors the input left to right, bit 2 turns it upside down: on a
// picture that differs along both axes each value lands where it should
// (drawn through the red-blue table, so that the chain draws).
TEST_F(MarloGlEngineCheckTest, InputFlipBitsOnAnAsymmetricPicture) {
  const std::string table = WriteCheckPng(dir_ / "swap.png", 512, 512, true);
  for (int64_t flip : {1, 2}) {
    SCOPED_TRACE(flip);
    auto fx = Make();
    fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
    fx->setLutImagePath(table);
    fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.f);
    fx->setInputFlip(flip);
    auto in = CheckPattern();
    auto out =
        TavoPixelBuffer::create(kCheckW, kCheckH, TavoPixelBuffer::kBGRA);
    MEPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
    int worst = 0;
    for (int y = 0; y < kCheckH; ++y) {
      for (int x = 0; x < kCheckW; ++x) {
        const uint8_t* a = CheckAt(*in, flip & 1 ? kCheckW - 1 - x : x,
                                   flip & 2 ? kCheckH - 1 - y : y);
        const uint8_t* b = CheckAt(*out, x, y);
        for (int ch = 0; ch < 3; ++ch)
          worst = std::max(worst, std::abs(a[2 - ch] - b[ch]));
      }
    }
    EXPECT_LE(worst, 4);
  }
}

}  // namespace
}  // namespace marlo
