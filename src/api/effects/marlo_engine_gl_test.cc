// MarloEngine's frames on the headless GL context: result codes, the
// in-place copy through the internal picture, the texture path, the
// viewport and output rectangle rules, the pixel-process thread, settings
// applied at the frame, detection observers and the host's GL state.
#include <GLES3/gl3.h>
#include <dirent.h>
#include <png.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_engine_impl.h"
#include "base/rtc_base/event.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_hair_recolor.h"
#include "marlo/algorithm/alg_nexa_ar_writing.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_nexa_gesture_detect.h"
#include "marlo/algorithm/alg_point_detect_base.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/air_segment_double.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/hair_test_model.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/algorithm/testing/scripted_nexa_hand.h"
#include "marlo/component/ar_writing_component.h"
#include "marlo/component/background_process_component.h"
#include "marlo/component/draw_components.h"
#include "marlo/component/hair_recolor_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/scene.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"
#include "opencv2/imgproc.hpp"
#include "platform/dispatch/dispatch_block.h"

namespace marlo {
namespace {

constexpr int kW = 48;
constexpr int kH = 32;

// A 512 × 512 table (8 × 8 tiles of 64 × 64) that swaps red and blue.
std::string WriteSwapTable(const std::filesystem::path& dir) {
  std::vector<uint8_t> rgba(512 * 512 * 4);
  for (int b = 0; b < 64; ++b) {
    for (int g = 0; g < 64; ++g) {
      for (int r = 0; r < 64; ++r) {
        const int x = (b % 8) * 64 + r;
        const int y = (b / 8) * 64 + g;
        uint8_t* p = &rgba[(y * 512 + x) * 4];
        p[0] = static_cast<uint8_t>((b * 255 + 31) / 63);
        p[1] = static_cast<uint8_t>((g * 255 + 31) / 63);
        p[2] = static_cast<uint8_t>((r * 255 + 31) / 63);
        p[3] = 255;
      }
    }
  }
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "swap_rb.png").string();
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = 512;
  image.height = 512;
  image.format = PNG_FORMAT_RGBA;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0,
                                      nullptr));
  return path;
}

// A BGRA picture whose rows carry `pad` bytes after the pixels; the test
// keeps the memory.
struct PaddedPicture {
  PaddedPicture(int w, int h, int pad) : width(w), row(w * 4 + pad) {
    bytes.assign(static_cast<size_t>(row) * h, 0xEE);
    platform::CVPixelBufferRef b = nullptr;
    EXPECT_EQ(platform::kCVReturnSuccess,
              platform::CVPixelBufferCreateWithBytes(
                  w, h, platform::kCVPixelFormatType_32BGRA, bytes.data(), row,
                  nullptr, nullptr, nullptr, &b));
    picture = TavoPixelBufferAccess::Adopt(b);
  }
  int width;
  int row;
  std::vector<uint8_t> bytes;
  std::shared_ptr<TavoPixelBuffer> picture;
};

// An asymmetric pattern: every pixel distinct enough to show swaps and
// flips.
void FillPattern(TavoPixelBuffer& p) {
  for (int y = 0; y < p.height(); ++y) {
    uint8_t* row = p.baseAddress() + y * p.bytesPerRow();
    for (int x = 0; x < p.width(); ++x) {
      row[x * 4 + 0] = static_cast<uint8_t>(20 + x * 4);
      row[x * 4 + 1] = static_cast<uint8_t>(40 + y * 5);
      row[x * 4 + 2] = static_cast<uint8_t>(230 - x * 3 - y * 2);
      row[x * 4 + 3] = 255;
    }
  }
}

std::vector<uint8_t> Pixels(TavoPixelBuffer& p) {
  std::vector<uint8_t> out;
  for (int y = 0; y < p.height(); ++y) {
    const uint8_t* row = p.baseAddress() + y * p.bytesPerRow();
    out.insert(out.end(), row, row + p.width() * 4);
  }
  return out;
}

std::shared_ptr<TavoPixelBuffer> Bgra(int w = kW, int h = kH) {
  auto p = TavoPixelBuffer::create(w, h, TavoPixelBuffer::kBGRA);
  FillPattern(*p);
  return p;
}

class MarloGlEngineFrameTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    old_level_ = SetMinLogLevelForTesting(3);
    dir_ = std::filesystem::temp_directory_path() /
           ("marlo_engine_gl_" + std::to_string(getpid()));
  }
  void TearDown() override {
    marlo_fx::SetPixelBufferMakerForTesting(nullptr);
    engines_.clear();
    std::filesystem::remove_all(dir_);
    SetMinLogLevelForTesting(old_level_);
    MarloGlTest::TearDown();
  }
  // Frames on the test thread, on the fixture's context.
  std::shared_ptr<MarloEngine> Make(bool own_thread = false,
                                    const std::string& models = "") {
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->resRootPath = TAVO_MARLO_RESOURCES;
    if (!models.empty())
      config->modelRootPath = models;
    config->withContext = own_thread;
    config->runOnCustomThread = !own_thread;
    auto fx = MarloEngine::initWithConfigInfo(config);
    engines_.push_back(fx);
    return fx;
  }
  int Count(int level, const std::string& text) {
    return log_->Count(level, text);
  }

  std::filesystem::path dir_;
  std::vector<std::shared_ptr<MarloEngine>> engines_;
  int old_level_ = 5;
};

TEST_F(MarloGlEngineFrameTest, ResultCodes) {
  auto fx = Make();
  MEPixelBufferData frame;
  EXPECT_EQ(kMarloResultInvalidInput, fx->processPixelBuffer(nullptr));
  frame.bufferOut = Bgra();
  EXPECT_EQ(kMarloResultInvalidInput, fx->processPixelBuffer(&frame));
  EXPECT_EQ(1, Count(6, "输入数据格式不正确"));

  // Nothing enabled and nothing to the screen: the output is left alone.
  frame.bufferIn = Bgra();
  memset(frame.bufferOut->baseAddress(), 0x11,
         frame.bufferOut->bytesPerRow() * kH);
  const std::vector<uint8_t> untouched = Pixels(*frame.bufferOut);
  EXPECT_EQ(kMarloResultNothingRendered, fx->processPixelBuffer(&frame));
  EXPECT_EQ(untouched, Pixels(*frame.bufferOut));
  EXPECT_EQ(kMarloResultNothingRendered, fx->processPixelBufferResultCode());

  // Whitening on: distinct buffers are drawn straight into.
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.8f);
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  EXPECT_NE(untouched, Pixels(*frame.bufferOut));
  EXPECT_FALSE(fx->impl().outPixelBufferBGRA);

  // In place, with no internal picture to be had: nothing was rendered,
  // and the caller's picture says so.
  marlo_fx::SetPixelBufferMakerForTesting(
      [](uint32_t, TavoSize) { return nullptr; });
  MEPixelBufferData in_place;
  in_place.bufferIn = in_place.bufferOut = Bgra();
  const std::vector<uint8_t> before = Pixels(*in_place.bufferIn);
  EXPECT_EQ(kMarloResultNothingRendered, fx->processPixelBuffer(&in_place));
  EXPECT_EQ(before, Pixels(*in_place.bufferIn));
}

TEST_F(MarloGlEngineFrameTest, InPlaceChannelSwapHonoursRowPadding) {
  auto fx = Make();
  const std::string table = WriteSwapTable(dir_);
  fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
  fx->setLutImagePath(table);
  fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.0f);
  PaddedPicture padded(kW, kH, 64);
  FillPattern(*padded.picture);
  const std::vector<uint8_t> source = Pixels(*padded.picture);
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = padded.picture;
  ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  const std::vector<uint8_t> out = Pixels(*padded.picture);
  int worst = 0;
  for (size_t i = 0; i < out.size(); i += 4) {
    worst = std::max({worst, abs(out[i] - source[i + 2]),
                      abs(out[i + 1] - source[i + 1]),
                      abs(out[i + 2] - source[i])});
  }
  EXPECT_LE(worst, 2);
  // The padding after each row is the caller's and stays as it was.
  for (int y = 0; y < kH; ++y) {
    for (int i = kW * 4; i < padded.row; ++i)
      ASSERT_EQ(0xEE, padded.bytes[y * padded.row + i]) << y << "," << i;
  }

  // The internal picture is kept while the size stays, remade on a change.
  TavoPixelBuffer* internal = fx->impl().outPixelBufferBGRA.get();
  ASSERT_TRUE(internal);
  ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  EXPECT_EQ(internal, fx->impl().outPixelBufferBGRA.get());
  MEPixelBufferData smaller;
  smaller.bufferIn = smaller.bufferOut = Bgra(kW / 2, kH / 2);
  ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&smaller));
  EXPECT_EQ(kW / 2, fx->impl().outPixelBufferBGRA->width());
}

TEST_F(MarloGlEngineFrameTest, ViewportLastsOneFrameOutRectUntilResize) {
  auto fx = Make();
  MEPixelBufferData frame;
  frame.bufferIn = frame.bufferOut = Bgra();
  fx->processPixelBuffer(&frame);
  fx->setScreenViewportWithOriginX(1, 2, 10, 12);
  fx->setOutputRectWithOriginX(0, 0, 8, 8);
  fx->processPixelBuffer(&frame);
  BeautyMediaEngine* be = fx->beautyMediaEngine();
  Scene* scene = be->GetContextEngine()->GetScene().get();
  EXPECT_EQ((RHIViewport{1, 2, 10, 12}), scene->GetViewport());
  EXPECT_EQ(8.f, be->GetOutRect().width);
  fx->processPixelBuffer(&frame);
  EXPECT_EQ((RHIViewport{0, 0, kW, kH}), scene->GetViewport());
  EXPECT_EQ(8.f, be->GetOutRect().width);
  frame.bufferIn = frame.bufferOut = Bgra(kW / 2, kH);
  fx->processPixelBuffer(&frame);
  EXPECT_EQ(kW / 2, be->GetOutRect().width);
}

GLuint NewTexture(int w, int h) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

TEST_F(MarloGlEngineFrameTest, TexturePathCodesAndPassThrough) {
  auto fx = Make();
  const GLuint in = NewTexture(kW, kH);
  METextureData data{in, 0, kW, 0};
  EXPECT_EQ(kMarloResultInvalidInput, fx->processTexture(&data));
  EXPECT_EQ(kMarloResultInvalidInput, fx->processTexture(nullptr));
  data.height = kH;
  // The engine picks the output and has nothing to draw: the caller shows
  // its input.
  EXPECT_EQ(kMarloResultNothingRendered, fx->processTexture(&data));
  EXPECT_EQ(in, data.outputTextureID);
  // An empty output rectangle gives no output texture (0 from the engine).
  fx->setOutputRectWithOriginX(0, 0, 0, 0);
  data.outputTextureID = 0;
  EXPECT_EQ(kMarloResultNoOutputTexture, fx->processTexture(&data));
  EXPECT_EQ(in, data.outputTextureID);
  // A drawn frame goes into an engine texture of its own.
  fx->setOutputRectWithOriginX(0, 0, kW, kH);
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.8f);
  data.outputTextureID = 0;
  EXPECT_EQ(kMarloResultOk, fx->processTexture(&data));
  EXPECT_NE(0u, data.outputTextureID);
  EXPECT_NE(in, data.outputTextureID);
  glDeleteTextures(1, &in);
}

// Settings wait for the frame, then apply in call order; unknown codes are
// ignored and actions whose effects come later say so once.
TEST_F(MarloGlEngineFrameTest, SettingsApplyAtTheFrameInOrder) {
  auto fx = Make();
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.25f);
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.5f);
  fx->addMaterialWithPath("/nowhere");
  {
    std::lock_guard<std::mutex> hold(fx->impl().settingLock);
    fx->impl().settingList.push_back({99, {}});
  }
  EXPECT_NE(0.5f, fx->getMarloBeautyParams(kMarloBeautyParamSkinWhiting));
  EXPECT_FALSE(fx->getMarloBeautyEnabledState(kMarloBeautyTypeSkinWhiting));
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  EXPECT_EQ(0.5f, fx->getMarloBeautyParams(kMarloBeautyParamSkinWhiting));
  EXPECT_EQ(1, Count(4, "Add media faild!:/nowhere"));

  // Public beauty types onto the engine's, read back where wired.
  struct Case {
    int64_t type;
    bool reads_enabled;
  };
  const Case kCases[] = {{4, true}, {5, true}, {15, false}, {99, false}};
  for (const Case& c : kCases)
    fx->setMarloBeautyType(c.type, true);
  fx->processPixelBuffer(&frame);
  for (const Case& c : kCases)
    EXPECT_EQ(c.reads_enabled, fx->getMarloBeautyEnabledState(c.type))
        << c.type;
  EXPECT_TRUE(fx->beautyMediaEngine()->IsBeautyTypeEnabled(6));
}

TEST_F(MarloGlEngineFrameTest, DetectionObserversRegisterOnceAndRetry) {
  auto fx = Make();
  auto weak = std::weak_ptr<MarloEngine>(fx);
  BeautyMediaEngine* be = fx->beautyMediaEngine();
  algorithm::AlgEngine& alg = *be->GetAlgEngine();
  alg.SetBizFactoryForTesting(
      20, algorithm::FakeAlgorithm::Maker({20, algorithm::FaceExpression}));
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  fx->setMarloBeautyType(kMarloBeautyTypeFaceExpressionDetect, true);
  fx->setMarloBeautyType(kMarloBeautyTypeFaceExpressionDetect, true);
  // Without a face detector the observer is refused, and tried again later.
  alg.SetBizFactoryForTesting(0, nullptr);
  fx->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
  fx->processPixelBuffer(&frame);
  ASSERT_TRUE(alg.GetAlgorithm(20));
  std::vector<SharedRef<algorithm::AlgBizFunc>> funcs =
      alg.GetAlgorithm(20)->GetFuncs();
  ASSERT_EQ(1u, funcs.size());
  EXPECT_EQ("AlgNexaFaceExpressionFunc", funcs[0]->GetName());
  EXPECT_EQ(1 << 20, funcs[0]->GetFuncType());
  EXPECT_TRUE(fx->getMarloBeautyEnabledState(10));
  EXPECT_FALSE(fx->openFaceDetect());
  alg.SetBizFactoryForTesting(
      0, algorithm::FakeAlgorithm::Maker({0, algorithm::FaceDetect}));
  fx->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
  fx->processPixelBuffer(&frame);
  EXPECT_TRUE(fx->openFaceDetect());

  // The observer reaches the delegate through the engine.
  struct Delegate : MarloEngineDelegate {
    void marloEngineDidDetectFaceExpression(
        MarloEngine&,
        const MEFaceExpressionData& e) override {
      codes.push_back(e.expression);
    }
    std::vector<int64_t> codes;
  };
  auto delegate = std::make_shared<Delegate>();
  fx->setDelegate(delegate);
  SharedRef<algorithm::FaceExpressionData> result(
      new algorithm::FaceExpressionData());
  result->AddExpression(4);
  static_cast<algorithm::AlgNexaFaceExpressionFunc*>(funcs[0].get())
      ->Call(result);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_EQ(std::vector<int64_t>{4}, delegate->codes);

  fx->setMarloBeautyType(kMarloBeautyTypeFaceExpressionDetect, false);
  fx->processPixelBuffer(&frame);
  EXPECT_FALSE(fx->openFaceExpressionDetect());
  EXPECT_TRUE(!alg.GetAlgorithm(20) ||
              alg.GetAlgorithm(20)->GetFuncs().empty());

  // Observers do not keep the engine: dropping it releases everything.
  funcs.clear();
  engines_.clear();
  fx.reset();
  EXPECT_TRUE(weak.expired());
}

// A result observer may hold the last reference to the engine when the
// application drops it; that reference must be let go on the main queue,
// not on the algorithm's worker (which the engine's teardown joins). For
// every kind: with the main queue held, a call of the observer keeps the
// engine alive past the application's release.
template <class Func>
void CallWithNoResult(algorithm::AlgBizFunc* func) {
  static_cast<Func*>(func)->Call(nullptr);
}

TEST_F(MarloGlEngineFrameTest, ObserverReferencesAreLetGoOnTheMainQueue) {
  using namespace algorithm;
  const struct {
    int64_t type;
    int biz;
    int32_t mask;
    const char* name;
    void (*call)(AlgBizFunc*);
  } kCases[] = {
      {kMarloBeautyTypeHandGestureDetect, 14, GestureDetect,
       "AlgNexaGestureDetectFunc", CallWithNoResult<AlgNexaGestureDetectFunc>},
      {kMarloBeautyTypeFaceExpressionDetect, 20, FaceExpression,
       "AlgNexaFaceExpressionFunc",
       CallWithNoResult<AlgNexaFaceExpressionFunc>},
      {kMarloBeautyTypeAutoFaceShape, 2, AutoFaceShape, "didAutoFaceShape",
       CallWithNoResult<AlgAutoFaceShapeFunc>},
      {kMarloBeautyTypeFaceDetect, 0, FaceDetect, "AlgFaceDetectFunc",
       CallWithNoResult<AlgFaceDetectFunc>},
      {kMarloBeautyTypeBodyDetect, 13, AiBodyDetect, "AlgAiBodyDetectFunc",
       CallWithNoResult<AlgAiBodyDetectFunc>},
  };
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  for (const auto& c : kCases) {
    auto fx = Make();
    std::weak_ptr<MarloEngine> weak = fx;
    AlgEngine& alg = *fx->beautyMediaEngine()->GetAlgEngine();
    alg.SetBizFactoryForTesting(c.biz, FakeAlgorithm::Maker({c.biz, c.mask}));
    fx->setMarloBeautyType(c.type, true);
    fx->processPixelBuffer(&frame);  // applies the switch
    ASSERT_TRUE(alg.GetAlgorithm(c.biz)) << c.name;
    SharedRef<AlgBizFunc> observer;
    for (const auto& func : alg.GetAlgorithm(c.biz)->GetFuncs()) {
      if (func->GetName() == c.name)
        observer = func;
    }
    ASSERT_TRUE(observer) << c.name;

    rtc::Event main_held(false, false), main_free(false, false);
    platform::dispatch_async(platform::dispatch_get_main_queue(), [&] {
      main_held.Set();
      main_free.Wait(rtc::Event::kForever);
    });
    main_held.Wait(rtc::Event::kForever);
    c.call(observer.get());
    engines_.clear();
    fx.reset();
    EXPECT_FALSE(weak.expired()) << c.name << ": the main queue holds it";
    // Taken back before the main queue runs, so that the effects engine
    // is torn down here, on its own context's thread.
    fx = weak.lock();
    main_free.Set();
    platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
    observer = nullptr;
    fx.reset();
    EXPECT_TRUE(weak.expired()) << c.name;
  }
}

// Type 13 registers the face-detect observer with the face detector; the
// scripted faces reach the delegate on the main queue, zero faces too.
// Type 10 brings the expressions, from the same faces.
TEST_F(MarloGlEngineFrameTest, FaceDetectionReachesTheDelegate) {
  auto fx = Make();
  algorithm::AlgEngine& alg = *fx->beautyMediaEngine()->GetAlgEngine();
  auto library = std::make_shared<algorithm::ScriptedNexaFace>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(
      R"({"frames": [{"faces": [{"box": [4, 6, 20, 26],
                                 "pose": [0.1, 0.2, 0.3]}]},
                     {"faces": []}]})",
      &error))
      << error;
  alg.SetBizFactoryForTesting(0, [library](algorithm::AlgEngine* engine) {
    return std::shared_ptr<algorithm::AlgBizBase>(
        std::make_shared<algorithm::AlgNexaFaceDetect>(engine, library));
  });
  struct Delegate : MarloEngineDelegate {
    void marloEngineDidDetectFaceInfo(MarloEngine&,
                                      const MEFaceInfoData& f) override {
      threads.push_back(std::this_thread::get_id());
      faces.push_back(f);
    }
    void marloEngineDidDetectFaceExpression(
        MarloEngine&,
        const MEFaceExpressionData& e) override {
      expressions.push_back(e.expression);
    }
    std::vector<MEFaceInfoData> faces;
    std::vector<std::thread::id> threads;
    std::vector<int64_t> expressions;
  };
  std::thread::id main_thread;
  platform::dispatch_sync(platform::dispatch_get_main_queue(),
                          [&] { main_thread = std::this_thread::get_id(); });
  auto delegate = std::make_shared<Delegate>();
  fx->setDelegate(delegate);
  fx->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
  fx->setMarloBeautyType(kMarloBeautyTypeFaceExpressionDetect, true);
  const GLuint in = NewTexture(kW, kH);
  METextureData data{in, 0, kW, kH};
  fx->processTexture(&data);  // applies the queued switch
  ASSERT_TRUE(alg.GetAlgorithm(0));
  // The detector's observers: ours and the expression algorithm's.
  int named = 0;
  for (const auto& func : alg.GetAlgorithm(0)->GetFuncs())
    named += func->GetName() == "AlgFaceDetectFunc";
  EXPECT_EQ(1, named);
  std::vector<uint8_t> rgb(kW * kH * 3, 90);
  fx->updateInputDataAndRunAlg(rgb.data(), 4, kW, kH, kW * 3, 0, 0, 0);
  fx->updateInputDataAndRunAlg(rgb.data(), 4, kW, kH, kW * 3, 0, 0, 0);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  ASSERT_EQ(2u, delegate->faces.size());
  EXPECT_EQ(main_thread, delegate->threads[0]);
  const MEFaceInfoData& one = delegate->faces[0];
  EXPECT_EQ(1, one.faceCount);
  ASSERT_TRUE(one.faceInfoItems);
  ASSERT_EQ(1u, one.faceInfoItems->size());
  const MEFaceInfoItem& item = (*one.faceInfoItems)[0];
  EXPECT_EQ(4, item.faceRect.x);
  EXPECT_EQ(6, item.faceRect.y);
  EXPECT_EQ(16, item.faceRect.width);
  EXPECT_EQ(20, item.faceRect.height);
  EXPECT_FLOAT_EQ(0.2f, item.faceYPR.yaw);
  EXPECT_FLOAT_EQ(0.1f, item.faceYPR.pitch);
  EXPECT_FLOAT_EQ(0.3f, item.faceYPR.roll);
  EXPECT_EQ(0, delegate->faces[1].faceCount);
  EXPECT_FALSE(delegate->faces[1].faceInfoItems);
  // The scripted landmarks lie on an ellipse: the mouth reads as open
  // (code 4) on the frame with a face, and no face reports nothing.
  EXPECT_EQ(std::vector<int64_t>{4}, delegate->expressions);
  glDeleteTextures(1, &in);
}

// Type 9 registers the gesture observer with the gesture detector; the
// first scripted hand's gesture and action reach the delegate, and a frame
// without a hand says nothing. Action 20 shows the hand points.
TEST_F(MarloGlEngineFrameTest, HandGesturesReachTheDelegate) {
  auto fx = Make();
  algorithm::AlgEngine& alg = *fx->beautyMediaEngine()->GetAlgEngine();
  auto library = std::make_shared<algorithm::ScriptedNexaHand>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(
      R"({"frames": [{"hands": [{"box": [4, 4, 20, 28], "gesture": 5,
                                 "action": 2},
                                {"box": [24, 4, 40, 28], "gesture": 8}]},
                     {"hands": []}]})",
      &error))
      << error;
  alg.SetBizFactoryForTesting(14, [library](algorithm::AlgEngine* engine) {
    return std::shared_ptr<algorithm::AlgBizBase>(
        std::make_shared<algorithm::AlgNexaGestureDetect>(engine, library));
  });
  struct Delegate : MarloEngineDelegate {
    void marloEngineDidDetectGesture(MarloEngine&,
                                     const MEGestureData& g) override {
      gestures.push_back({g.gesture, g.action});
    }
    std::vector<std::pair<int64_t, int64_t>> gestures;
  };
  auto delegate = std::make_shared<Delegate>();
  fx->setDelegate(delegate);
  fx->setMarloBeautyType(kMarloBeautyTypeHandGestureDetect, true);
  fx->showHandDetectPoint(true);
  const GLuint in = NewTexture(kW, kH);
  METextureData data{in, 0, kW, kH};
  fx->processTexture(&data);  // applies the queued switches
  EXPECT_TRUE(fx->openHandGestureDetect());
  ASSERT_TRUE(alg.GetAlgorithm(14));
  const auto funcs = alg.GetAlgorithm(14)->GetFuncs();
  ASSERT_EQ(1u, funcs.size());
  EXPECT_EQ("AlgNexaGestureDetectFunc", funcs[0]->GetName());
  EXPECT_EQ(1 << 14, funcs[0]->GetFuncType());
  std::vector<uint8_t> rgb(kW * kH * 3, 90);
  fx->updateInputDataAndRunAlg(rgb.data(), 4, kW, kH, kW * 3, 0, 0, 0);
  auto points = algorithm::AlgPointDetectBase::FindDrawPointsComponent(
      alg.GetDebugNode("debugFaceDetectPointNode_gesture", false).get());
  ASSERT_TRUE(points);
  EXPECT_EQ(42u, points->GetVertices().size());
  fx->updateInputDataAndRunAlg(rgb.data(), 4, kW, kH, kW * 3, 0, 0, 0);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{5, 2}}),
            delegate->gestures);

  fx->setMarloBeautyType(kMarloBeautyTypeHandGestureDetect, false);
  fx->processTexture(&data);
  EXPECT_FALSE(fx->openHandGestureDetect());
  EXPECT_TRUE(!alg.GetAlgorithm(14) ||
              alg.GetAlgorithm(14)->GetFuncs().empty());
  glDeleteTextures(1, &in);
}

// Action 24: on makes the AR-writing step (key 800) and its observer
// brings the AR-writing detector; off keeps the step and unregisters; a
// missing mode is 1; off before any AR writing makes nothing.
TEST_F(MarloGlEngineFrameTest, ArWritingActionSwitchesTheStep) {
  auto fx = Make();
  BeautyMediaEngine* be = fx->beautyMediaEngine();
  algorithm::AlgEngine& alg = *be->GetAlgEngine();
  auto library = std::make_shared<algorithm::ScriptedNexaHand>();
  alg.SetBizFactoryForTesting(21, [library](algorithm::AlgEngine* engine) {
    return std::shared_ptr<algorithm::AlgBizBase>(
        std::make_shared<algorithm::AlgNexaArWriting>(engine, library));
  });
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  fx->setARWriting(false, 1);
  fx->processPixelBuffer(&frame);
  EXPECT_FALSE(be->GetArWritingComponent());
  EXPECT_FALSE(alg.GetAlgorithm(21));

  fx->setARWriting(true, 2);
  fx->processPixelBuffer(&frame);
  SharedRef<ArWritingComponent> writing = be->GetArWritingComponent();
  ASSERT_TRUE(writing);
  EXPECT_TRUE(writing->GetEnabledFlag());
  EXPECT_EQ(2, writing->GetRenderMode());
  ASSERT_TRUE(alg.GetAlgorithm(21));
  EXPECT_EQ(1u, alg.GetAlgorithm(21)->GetFuncs().size());
  EXPECT_EQ(1, library->ar_runs);  // ran on that frame's picture

  fx->setARWriting(false, 3);
  fx->processPixelBuffer(&frame);
  EXPECT_EQ(writing, be->GetArWritingComponent());
  EXPECT_FALSE(writing->GetEnabledFlag());
  EXPECT_EQ(3, writing->GetRenderMode());
  EXPECT_TRUE(!alg.GetAlgorithm(21) ||
              alg.GetAlgorithm(21)->GetFuncs().empty());
  {
    std::lock_guard<std::mutex> hold(fx->impl().settingLock);
    fx->impl().settingList.push_back({24, {{"enable", true}}});
  }
  fx->processPixelBuffer(&frame);
  EXPECT_TRUE(writing->GetEnabledFlag());
  EXPECT_EQ(1, writing->GetRenderMode());
  be->GetRenderChain()->RemoveStep(800);
  EXPECT_FALSE(be->GetArWritingComponent());
}

// Public type 12 registers the automatic face shape's observer with the
// face-shape algorithm and switches the search; its statuses reach the
// delegate on the main queue: 0 when switched on, 3 when switched off.
TEST_F(MarloGlEngineFrameTest, AutoFaceShapeStatusesReachTheDelegate) {
  auto fx = Make();
  // The observers are under test, not the (absent) face models.
  fx->beautyMediaEngine()->GetAlgEngine()->IgnoreMissingModelsForTesting();
  struct Delegate : MarloEngineDelegate {
    void marloEngineDidChangeAutoFaceShapingStatus(
        MarloEngine&,
        const MEAutoFaceShapeData& s) override {
      statuses.push_back(s.status);
    }
    std::vector<int64_t> statuses;
  };
  auto delegate = std::make_shared<Delegate>();
  fx->setDelegate(delegate);
  const GLuint in = NewTexture(kW, kH);
  METextureData data{in, 0, kW, kH};
  auto observers = [&] {
    int n = 0;
    if (auto face = fx->beautyMediaEngine()->GetAlgEngine()->GetAlgorithm(2)) {
      for (const auto& func : face->GetFuncs())
        n += func->GetName() == "didAutoFaceShape";
    }
    return n;
  };

  fx->setMarloBeautyType(kMarloBeautyTypeAutoFaceShape, true);
  fx->processTexture(&data);
  fx->setMarloBeautyType(kMarloBeautyTypeAutoFaceShape, true);  // once
  fx->processTexture(&data);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_TRUE(fx->openAutoFaceShape());
  EXPECT_TRUE(fx->getMarloBeautyEnabledState(kMarloBeautyTypeAutoFaceShape));
  EXPECT_EQ(1, observers());
  EXPECT_EQ(std::vector<int64_t>{0}, delegate->statuses);

  fx->setMarloBeautyType(kMarloBeautyTypeAutoFaceShape, false);
  fx->processTexture(&data);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_FALSE(fx->openAutoFaceShape());
  EXPECT_FALSE(fx->getMarloBeautyEnabledState(kMarloBeautyTypeAutoFaceShape));
  EXPECT_EQ(0, observers());
  EXPECT_EQ((std::vector<int64_t>{0, 3}), delegate->statuses);
  glDeleteTextures(1, &in);
}

TEST_F(MarloGlEngineFrameTest, MissingShaderIsReportedAndTheEngineKept) {
  std::filesystem::create_directories(dir_ / "empty");
  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->resRootPath = (dir_ / "empty").string();
  config->withContext = false;
  RecordingBizStatSink::Shared()->ClearRecords();
  auto fx = MarloEngine::initWithConfigInfo(config);
  EXPECT_TRUE(fx->beautyMediaEngine());
  EXPECT_EQ(1, Count(6, "CheckBuiltInResource TexturePositionMVP Faild!!!"));
  bool reported = false;
  for (const auto& r : RecordingBizStatSink::Shared()->Records()) {
    if (r.event == "20001")
      reported = r.args.find("re=fail") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  EXPECT_EQ(kMarloResultNothingRendered, fx->processPixelBuffer(&frame));
  fx->destroyEngine();
  fx->destroyEngine();
  EXPECT_FALSE(fx->impl().beautyMediaEngine);
}

TEST_F(MarloGlEngineFrameTest, AlgorithmEntryWaitsForTexturesAndMapsFormats) {
  auto fx = Make();
  algorithm::AlgEngine& alg = *fx->beautyMediaEngine()->GetAlgEngine();
  alg.SetBizFactoryForTesting(
      20, algorithm::FakeAlgorithm::Maker({20, algorithm::FaceExpression}));
  fx->setMarloBeautyType(kMarloBeautyTypeFaceExpressionDetect, true);
  std::vector<uint8_t> image(kW * kH * 4, 128);
  fx->updateInputDataAndRunAlg(image.data(), 3, kW, kH, kW * 4, 0, 0, 0);
  EXPECT_FALSE(alg.GetAlgorithm(20));  // not even the queue was applied

  const GLuint in = NewTexture(kW, kH);
  METextureData data{in, 0, kW, kH};
  fx->processTexture(&data);
  auto* fake =
      static_cast<algorithm::FakeAlgorithm*>(alg.GetAlgorithm(20).get());
  ASSERT_TRUE(fake);
  const struct {
    int64_t format;
    int alg_format;
  } kCases[] = {{1, 29}, {2, 30}, {3, 2}, {4, 4}, {0, 4}, {9, 4}};
  for (const auto& c : kCases) {
    fx->updateInputDataAndRunAlg(image.data(), c.format, kW, kH, kW * 4, 0, 0,
                                 0);
    EXPECT_EQ(c.alg_format, fake->last_format.load()) << c.format;
  }
  glDeleteTextures(1, &in);
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name))
      names.push_back(name);
  }
  if (dir)
    closedir(dir);
  return names;
}

// Frames, a getter before the first frame, and the engine's end all run on
// the pixel-process thread; each caller gets its own frame's code.
TEST_F(MarloGlEngineFrameTest, PixelProcessThreadOwnsTheEngine) {
  auto fx = Make(/*own_thread=*/true);
  ASSERT_TRUE(fx->pixelProcessThreadActived());
  const std::vector<std::string> names = ThreadNames();
  EXPECT_NE(names.end(),
            std::find(names.begin(), names.end(), "vantel_marlo_pi"));
  EXPECT_FALSE(fx->getMarloBeautyEnabledState(kMarloBeautyTypeSkinWhiting));
  ASSERT_TRUE(fx->impl().beautyMediaEngine);
  EXPECT_NE(std::this_thread::get_id(), fx->renderThread());
  EXPECT_NE(std::thread::id(), fx->renderThread());

  std::atomic<int> wrong{0};
  auto run = [&](bool valid, int expected) {
    MEPixelBufferData frame;
    frame.bufferIn = Bgra();
    if (valid)
      frame.bufferOut = Bgra();
    for (int i = 0; i < 20; ++i) {
      if (fx->processPixelBuffer(&frame) != expected)
        ++wrong;
    }
  };
  std::thread a(run, true, kMarloResultNothingRendered);
  std::thread b(run, false, kMarloResultInvalidInput);
  a.join();
  b.join();
  EXPECT_EQ(0, wrong.load());
  fx->destroyEngine();
  EXPECT_FALSE(fx->impl().beautyMediaEngine);
  EXPECT_FALSE(fx->pixelProcessThreadActived());
}

// Without a pixel-process thread, callers' threads take turns in the
// engine: two first calls at once make one effects engine, not two racing.
TEST_F(MarloGlEngineFrameTest, CallersThreadsTakeTurnsInTheEngine) {
  auto fx = Make();
  std::atomic<int> ready{0};
  auto first = [&] {
    ++ready;
    while (ready < 2) {
    }
    fx->getMarloBeautyParams(kMarloBeautyParamSkinWhiting);
  };
  std::thread a(first);
  std::thread b(first);
  a.join();
  b.join();
  EXPECT_TRUE(fx->impl().beautyMediaEngine);
  fx->destroyEngine();
}

// A setter called in a tight loop queues one setting per kind, not one per
// call; frames from two threads and a setter thread run clean beside each
// other (ASan and TSan watch), and the last values apply.
TEST_F(MarloGlEngineFrameTest, SettersInALoopCoalesceBesideTwoFrameThreads) {
  auto fx = Make(/*own_thread=*/true);
  for (int i = 0; i < 10000; ++i) {
    fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, (i % 100) / 100.f);
    fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, i % 2 == 0);
    fx->addMaterialWithPath("/nowhere");
    fx->removeMaterialWithPath("/nowhere");
  }
  {
    std::lock_guard<std::mutex> hold(fx->impl().settingLock);
    EXPECT_EQ(3u, fx->impl().settingList.size());
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread setter([&] {
    for (int i = 0; !done; ++i) {
      fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
      fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, (i % 9) / 10.f);
      fx->setLutImagePath(i % 2 ? "/nowhere.png" : "");
      fx->setMakeupWithType(3, std::vector<std::string>{}, 0);
      fx->showMakeupLine(i % 2 == 0);
      fx->addMaterialWithPath("/nowhere");
      fx->removeMaterialWithPath("/nowhere");
    }
  });
  auto frames = [&] {
    MEPixelBufferData frame;
    frame.bufferIn = Bgra();
    frame.bufferOut = Bgra();
    for (int i = 0; i < 10; ++i) {
      const int code = fx->processPixelBuffer(&frame);
      if (code != kMarloResultOk && code != kMarloResultNothingRendered)
        ++wrong;
      fx->getMarloBeautyParams(kMarloBeautyParamSkinWhiting);
    }
  };
  std::thread a(frames);
  std::thread b(frames);
  a.join();
  b.join();
  done = true;
  setter.join();
  EXPECT_EQ(0, wrong.load());
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.7f);
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  EXPECT_EQ(0.7f, fx->getMarloBeautyParams(kMarloBeautyParamSkinWhiting));
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// The host's own drawing: a program, a vertex array and buffer, blending
// and a viewport of its own, into its own framebuffer.
class HostDrawing {
 public:
  explicit HostDrawing(bool es3) {
    const char* vs =
        "attribute vec2 a_pos;\n"
        "uniform vec2 u_shift;\n"
        "void main() { gl_Position = vec4(a_pos * 0.5 + u_shift, 0.0, 1.0); "
        "}\n";
    const char* fs =
        "precision mediump float;\n"
        "uniform vec4 u_color;\n"
        "void main() { gl_FragColor = u_color; }\n";
    program_ = glCreateProgram();
    for (auto [type, src] :
         {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
      GLuint s = glCreateShader(type);
      glShaderSource(s, 1, &src, nullptr);
      glCompileShader(s);
      glAttachShader(program_, s);
      glDeleteShader(s);
    }
    glBindAttribLocation(program_, 0, "a_pos");
    glLinkProgram(program_);
    if (es3) {
      glGenVertexArrays(1, &vao_);
      glBindVertexArray(vao_);
    }
    const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glGenTextures(1, &color_);
    glBindTexture(GL_TEXTURE_2D, color_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           color_, 0);
    glClearColor(0.1f, 0.2f, 0.3f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(program_);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glViewport(4, 8, 48, 40);
  }
  ~HostDrawing() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &color_);
    glDeleteBuffers(1, &vbo_);
    if (vao_)
      glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(program_);
    glDisable(GL_BLEND);
  }
  // Uses only the state as the host left it.
  void Draw(float shift_x, float r, float g, float b, float a) {
    glUniform2f(glGetUniformLocation(program_, "u_shift"), shift_x, 0.f);
    glUniform4f(glGetUniformLocation(program_, "u_color"), r, g, b, a);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  std::vector<uint8_t> Read() {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    std::vector<uint8_t> out(64 * 64 * 4);
    glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }

 private:
  GLuint program_ = 0, vao_ = 0, vbo_ = 0, color_ = 0, fbo_ = 0;
};

class MarloGlHostContextTest : public MarloGlEngineFrameTest {};

TEST_F(MarloGlHostContextTest, HostStateSurvivesAnEffectsFrame) {
  std::vector<uint8_t> expected;
  {
    HostDrawing host(es3_);
    host.Draw(-0.3f, 1.f, 0.f, 0.f, 0.5f);
    host.Draw(0.3f, 0.f, 1.f, 0.f, 0.5f);
    expected = host.Read();
  }
  auto fx = Make();  // draws on the host's context
  // Made first: its GL set-up loads the entry table the recorder wraps.
  ASSERT_TRUE(fx->beautyMediaEngine());
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
  fx->setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.8f);
  const GLuint in = NewTexture(kW, kH);
  HostDrawing host(es3_);
  host.Draw(-0.3f, 1.f, 0.f, 0.f, 0.5f);
  METextureData data{in, 0, kW, kH};
  int code = 0;
  {
    GLCallRecorder calls;
    code = fx->processTexture(&data);
    // The engine's cached bindings are forgotten first thing: the reset
    // puts the unpack store back before anything is drawn.
    const std::vector<GLCall> all = calls.Calls();
    auto first = [&](auto match) {
      return std::find_if(all.begin(), all.end(), match) - all.begin();
    };
    const auto reset = first([](const GLCall& c) {
      return c.name == "glPixelStorei" && c.args.size() == 2 &&
             c.args[0] == GL_UNPACK_ALIGNMENT && c.args[1] == 4;
    });
    const auto draw = first([](const GLCall& c) {
      return c.name == "glDrawArrays" || c.name == "glDrawElements";
    });
    EXPECT_LT(reset, draw);
    EXPECT_LT(draw, static_cast<long>(all.size()));
  }
  EXPECT_EQ(kMarloResultOk, code);
  host.Draw(0.3f, 0.f, 1.f, 0.f, 0.5f);
  EXPECT_EQ(expected, host.Read());
  glDeleteTextures(1, &in);
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// Public type 6 switches the background step; the segmentation actions
// reach the algorithm, the step and the background picture.
// Actions 6 and 7: a package added at the next frame, removed at the one
// after.
TEST_F(MarloGlEngineFrameTest, MaterialActionsAddAndRemovePackages) {
  auto fx = Make();
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  const std::string pack = (dir_ / "pack").string();
  std::filesystem::create_directories(pack);
  std::ofstream(pack + "/material.json")
      << R"({"type": "sticker", "modules": [{"module": "Sticker", "id": "s"}]})";
  fx->addMaterialWithPath(pack);
  EXPECT_FALSE(fx->beautyMediaEngine()->GetMaterial(pack));
  fx->processPixelBuffer(&frame);
  BeautyMediaEngine* be = fx->beautyMediaEngine();
  ASSERT_TRUE(be->GetMaterial(pack));
  EXPECT_EQ(1, be->GetMaterial(pack)->type);
  ASSERT_TRUE(be->GetMaterialNode()->GetChildByName(pack, false));
  fx->removeMaterialWithPath(pack);
  fx->processPixelBuffer(&frame);
  EXPECT_FALSE(be->GetMaterial(pack));
  EXPECT_FALSE(be->GetMaterialNode()->GetChildByName(pack, false));
}

TEST_F(MarloGlEngineFrameTest, SegmentationActionsReachTheEngine) {
  auto fx = Make();
  // The actions are under test, not the (absent) segmentation model.
  fx->beautyMediaEngine()->GetAlgEngine()->IgnoreMissingModelsForTesting();
  MEPixelBufferData frame;
  frame.bufferIn = Bgra();
  frame.bufferOut = Bgra();
  fx->setMarloBeautyType(kMarloBeautyTypeBackgroundProcess, true);
  fx->setSegmentPerformanceMode(2);
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  BeautyMediaEngine* be = fx->beautyMediaEngine();
  EXPECT_TRUE(
      fx->getMarloBeautyEnabledState(kMarloBeautyTypeBackgroundProcess));
  EXPECT_EQ(2, be->GetAlgEngine()->segment_performance_mode);
  auto seg = be->GetAlgEngine()->GetAlgorithm(10);
  ASSERT_TRUE(seg);

  fx->setAISegmentForegroundPadding(3);
  fx->setSegmentBackgroundProcessType(1);
  fx->setSegmentBackground(
      std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/lookups/brighten.png",
      false, false);
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  EXPECT_EQ(3, static_cast<algorithm::AlgAISegment*>(seg.get())
                   ->foreground_padding.load());
  ASSERT_TRUE(be->GetBackgroundProcessComponent());
  EXPECT_EQ(1, be->GetBackgroundProcessComponent()->GetBackgroundProcessType());
  EXPECT_TRUE(be->GetSegmentBackgroundNode());
  EXPECT_FALSE(
      fx->getMarloBeautyEnabledState(kMarloBeautyTypeBackgroundProcess));

  fx->setSegmentBackground(std::nullopt, false, false);
  fx->processPixelBuffer(&frame);
  EXPECT_FALSE(be->GetSegmentBackgroundNode());

  // Public type 11 makes the hair step; action 26 clamps the colour.
  fx->setMarloBeautyType(kMarloBeautyTypeHairRecolor, true);
  fx->setHairColorWithRed(1.5f, -0.2f, 0.3f);
  fx->processPixelBuffer(&frame);
  SharedRef<HairRecolorComponent> hair = be->GetHairRecolorComponent();
  ASSERT_TRUE(hair);
  EXPECT_EQ(1.f, hair->GetHairColor().x);
  EXPECT_EQ(0.f, hair->GetHairColor().y);
  EXPECT_EQ(0.3f, hair->GetHairColor().z);
}

// A material sticker that follows the face (face rig): on the scripted
// face laid out as the standard face, it is drawn near the face, and when
// the face moves 60 pixels right, so does the sticker. With
// TAVO_EFFECT_SNAPSHOTS set, the two frames are written as
// "sticker_face_follow_N.png" for a person to look at.
// The standard face of the makeup folder: 280 (x, y) pairs in 0..1, in
// the order the detector delivers them.
std::vector<float> StandardFace() {
  std::ifstream table(std::string(TAVO_MARLO_RESOURCES) +
                      "/marlo_res/makeup/mask/stdface_normalized_280.txt");
  int n = 0;
  table >> n;
  std::vector<float> unit(n == 280 ? 560 : 0);
  for (float& v : unit)
    table >> v;
  return table ? unit : std::vector<float>();
}

// A scripted face entry: the standard face `size` pixels wide about
// (cx, cy), with its dense contours when `dense`.
std::string StandardFaceEntry(const std::vector<float>& unit,
                              float cx,
                              float cy,
                              float size,
                              bool dense) {
  auto numbers = [&](int from, int to) {
    std::string out;
    for (int i = 2 * from; i < 2 * to; ++i) {
      out += (i > 2 * from ? ", " : "") +
             std::to_string((unit[i] - 0.5f) * size + (i % 2 ? cy : cx));
    }
    return "[" + out + "]";
  };
  const float h = size / 2;
  std::string entry = "{\"box\": [" + std::to_string(cx - h) + ", " +
                      std::to_string(cy - h) + ", " + std::to_string(cx + h) +
                      ", " + std::to_string(cy + h) +
                      "], \"landmarks\": " + numbers(0, 106);
  if (dense) {
    entry += ", \"extra\": " + numbers(106, 240) +
             ", \"eyes\": " + numbers(240, 280);
  }
  return entry + "}";
}

TEST_F(MarloGlEngineFrameTest, MaterialStickerFollowsTheFace) {
  constexpr int kFw = 160, kFh = 120;
  const std::vector<float> unit = StandardFace();
  ASSERT_EQ(560u, unit.size());
  const std::string left = StandardFaceEntry(unit, 50, 60, 60, false);
  const std::string right = StandardFaceEntry(unit, 110, 60, 60, false);
  auto library = std::make_shared<algorithm::ScriptedNexaFace>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(
      "{\"frames\": [{\"faces\": [" + left + "]}, {\"faces\": [" + left +
          "]}, {\"faces\": [" + left + "]}, {\"faces\": [" + right + "]}]}",
      &error))
      << error;
  const std::string pack = (dir_ / "follow").string();
  std::filesystem::create_directories(pack);
  {
    std::vector<uint8_t> red(16 * 16 * 4);
    for (size_t i = 0; i < red.size(); i += 4)
      memcpy(&red[i], "\xff\0\0\xff", 4);
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = 16;
    image.height = 16;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, (pack + "/red.png").c_str(), 0,
                                        red.data(), 0, nullptr));
  }
  std::ofstream(pack + "/material.json")
      << R"({"type": "sticker", "modules": [{"module": "Sticker",
             "id": "nose", "images": ["red.png"],
             "follow": {"type": "face_rig", "part": 2}}]})";
  auto fx = Make();
  fx->beautyMediaEngine()->GetAlgEngine()->SetBizFactoryForTesting(
      0, [library](algorithm::AlgEngine* engine) {
        return std::shared_ptr<algorithm::AlgBizBase>(
            std::make_shared<algorithm::AlgNexaFaceDetect>(engine, library));
      });
  fx->addMaterialWithPath(pack);
  // The red sticker's pixel count and centre on a black frame.
  auto frame = [&](int shot) {
    MEPixelBufferData data;
    data.bufferIn = data.bufferOut = Bgra(kFw, kFh);
    TavoPixelBuffer& b = *data.bufferIn;
    for (int y = 0; y < kFh; ++y) {
      for (int x = 0; x < kFw; ++x)
        memcpy(b.baseAddress() + y * b.bytesPerRow() + x * 4, "\0\0\0\xff", 4);
    }
    fx->processPixelBuffer(&data);
    int count = 0;
    float sx = 0, sy = 0;
    std::vector<uint8_t> rgba;
    for (int y = kFh - 1; y >= 0; --y) {
      for (int x = 0; x < kFw; ++x) {
        const uint8_t* p = b.baseAddress() + y * b.bytesPerRow() + x * 4;
        if (p[2] > 128 && p[1] < 64 && p[0] < 64) {
          ++count;
          sx += x;
          sy += y;
        }
        rgba.insert(rgba.end(), {p[2], p[1], p[0], 255});
      }
    }
    if (shot >= 0) {
      WriteEffectSnapshot("sticker_face_follow_" + std::to_string(shot), rgba,
                          kFw, kFh);
    }
    return std::make_tuple(count, count ? sx / count : -1.f,
                           count ? sy / count : -1.f);
  };
  frame(-1);  // adds the package; the detector finds the face
  frame(-1);
  const auto [count_a, xa, ya] = frame(0);
  frame(-1);
  const auto [count_b, xb, yb] = frame(1);
  SCOPED_TRACE(testing::Message()
               << count_a << " at " << xa << "," << ya << "; " << count_b
               << " at " << xb << "," << yb);
  ASSERT_GT(count_a, 0);
  ASSERT_GT(count_b, 0);
  // Near the face (its box is 20..80 across, 30..90 down)...
  EXPECT_GT(xa, 20.f);
  EXPECT_LT(xa, 80.f);
  EXPECT_GT(ya, 30.f);
  EXPECT_LT(ya, 90.f);
  // ...and moved with it.
  EXPECT_NEAR(60.f, xb - xa, 3.f);
  EXPECT_NEAR(ya, yb, 3.f);
  EXPECT_NEAR(count_a, count_b, count_a / 10 + 2);
}

// makeup.mouth on a face whose dense lip contours are known (the scripted
// standard face with "extra" and "eyes"): the lips take the lipstick's
// colour, painted in the standard plane as makeup pictures are; away from
// the face the picture is unchanged.
TEST_F(MarloGlEngineFrameTest, LipstickOnTheStandardFace) {
  constexpr int kSide = 160;
  const std::vector<float> unit = StandardFace();
  ASSERT_EQ(560u, unit.size());
  auto library = std::make_shared<algorithm::ScriptedNexaFace>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(
      "{\"frames\": [{\"faces\": [" +
          StandardFaceEntry(unit, 80, 80, 96, true) + "]}]}",
      &error))
      << error;
  // The lipstick: the outer lip contour filled in the 1027-pixel plane.
  std::vector<cv::Point> lips;
  for (int i : {176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186,
                187, 188, 189, 190, 191, 192, 239, 238, 237, 236, 235,
                234, 233, 232, 231, 230, 229, 228, 227, 226, 225}) {
    lips.emplace_back(cvRound(unit[2 * i] * 1027),
                      cvRound(unit[2 * i + 1] * 1027));
  }
  cv::Mat art(1027, 1027, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::fillPoly(art, std::vector<std::vector<cv::Point>>{lips},
               cv::Scalar(230, 20, 40, 255));
  std::filesystem::create_directories(dir_);
  const std::string lipstick = (dir_ / "lips.png").string();
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = 1027;
  image.height = 1027;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, lipstick.c_str(), 0, art.data, 0,
                                      nullptr));

  auto fx = Make();
  fx->beautyMediaEngine()->GetAlgEngine()->SetBizFactoryForTesting(
      0, [library](algorithm::AlgEngine* engine) {
        return std::shared_ptr<algorithm::AlgBizBase>(
            std::make_shared<algorithm::AlgNexaFaceDetect>(engine, library));
      });
  fx->setMarloBeautyType(kMarloBeautyTypeMakeup, true);
  fx->setMakeupWithType(3, std::vector<std::string>{lipstick}, 0);
  fx->setMakeupAlphaWithType(3, true, 1.f);
  std::shared_ptr<TavoPixelBuffer> out;
  for (int i = 0; i < 3; ++i) {
    MEPixelBufferData data;
    data.bufferIn = data.bufferOut = out = Bgra(kSide, kSide);
    for (int y = 0; y < kSide; ++y)
      memset(out->baseAddress() + y * out->bytesPerRow(), 128, kSide * 4);
    fx->processPixelBuffer(&data);
  }
  auto at = [&](int x, int y) {
    return out->baseAddress() + y * out->bytesPerRow() + x * 4;
  };
  std::vector<uint8_t> rgba;
  for (int y = kSide - 1; y >= 0; --y) {
    for (int x = 0; x < kSide; ++x)
      rgba.insert(rgba.end(), {at(x, y)[2], at(x, y)[1], at(x, y)[0], 255});
  }
  WriteEffectSnapshot("makeup_mouth_on_the_standard_face", rgba, kSide, kSide);
  // The middle of the lips: the contour's mean point, in output pixels.
  float mx = 0, my = 0;
  for (int i = 176; i < 240; ++i) {
    mx += (unit[2 * i] - 0.5f) * 96 + 80;
    my += (unit[2 * i + 1] - 0.5f) * 96 + 80;
  }
  mx /= 64;
  my /= 64;
  int red = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const uint8_t* p = at(cvRound(mx) + dx, cvRound(my) + dy);
      red += p[2] > 190 && p[1] < 70 && p[0] < 90;
    }
  }
  EXPECT_GE(red, 40) << "of 45 pixels about " << mx << "," << my;
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{
           {2, 2}, {157, 2}, {2, 157}, {157, 157}, {80, 10}}) {
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(128, at(x, y)[c], 2) << x << "," << y;
  }
}

// Every face effect draws on a face laid out like one (the standard face
// with its dense contours, drawn as skin, brows, eyes, lips and teeth):
// each changes the face by more than an encoder's noise (a mean absolute
// difference of 1 over the face's box) and leaves the picture away from
// the face as it was. The face comes from a scripted detector double, or
// from the real detector and landmark networks with the test kit's
// one-face pack (marlo-test-models --one-face), which find it by its skin.
class FaceEffectTableTest : public MarloGlEngineFrameTest {
 protected:
  // The faces the engine reports, the last report's.
  struct Faces : MarloEngineDelegate {
    void marloEngineDidDetectFaceInfo(MarloEngine&,
                                      const MEFaceInfoData& f) override {
      count = f.faceCount;
      items = f.faceInfoItems.value_or(std::vector<MEFaceInfoItem>());
    }
    int count = -1;
    std::vector<MEFaceInfoItem> items;
  };
  void Run(bool pack);
};

TEST_F(FaceEffectTableTest, EveryFaceEffectDrawsOnTheStandardFace) {
  Run(false);
}

TEST_F(FaceEffectTableTest, EveryFaceEffectDrawsWithTheOneFacePack) {
  Run(true);
}

void FaceEffectTableTest::Run(bool pack) {
  const int kW = pack ? 320 : 192, kH = pack ? 240 : 192;
  constexpr float kBoxX = 128 / 0.75f, kBoxY = 80, kBoxSide = 96;
  const std::vector<float> unit = StandardFace();
  ASSERT_EQ(560u, unit.size());
  float kCx = 96, kCy = 100, kSize = 110;
  std::string models;
  if (pack) {
    // The pack's detector reads the skin at (64 i, 64 j) of its 240 x 320
    // input, into which the frame is fitted as 240 x 180 (0.75 input
    // pixels a frame pixel, 70 rows down): the face's middle is drawn at
    // (128, 128) there, and the box it finds is centred at (128, 130), 72
    // pixels across; (170.7, 80) of the frame, 96 across. The landmarks'
    // box is that box, so the drawn face is the standard face whose main
    // points' box it is.
    float x0 = 1, x1 = 0, y0 = 1, y1 = 0;
    for (int k = 0; k < 106; ++k) {
      x0 = std::min(x0, unit[2 * k]);
      x1 = std::max(x1, unit[2 * k]);
      y0 = std::min(y0, unit[2 * k + 1]);
      y1 = std::max(y1, unit[2 * k + 1]);
    }
    kSize = kBoxSide / std::max(x1 - x0, y1 - y0);
    kCx = kBoxX - ((x0 + x1) / 2 - 0.5f) * kSize;
    kCy = kBoxY - ((y0 + y1) / 2 - 0.5f) * kSize;
    models = (dir_ / "oneface").string();
    std::filesystem::create_directories(models + "/nexa");
    ASSERT_TRUE(nexa_test::WriteModel(models + "/nexa/face.model",
                                      nexa_test::DetectorOneFace(72)));
    ASSERT_TRUE(nexa_test::WriteModel(models + "/nexa/landmark.model",
                                      nexa_test::LandmarksLikeAFace(unit)));
  }
  auto at = [&](int i) {
    return cv::Point(cvRound((unit[2 * i] - 0.5f) * kSize + kCx),
                     cvRound((unit[2 * i + 1] - 0.5f) * kSize + kCy));
  };
  auto poly = [&](std::initializer_list<int> ids) {
    std::vector<cv::Point> out;
    for (int i : ids)
      out.push_back(at(i));
    return out;
  };
  // BGRA.
  cv::Mat picture(kH, kW, CV_8UC4, cv::Scalar(150, 120, 90, 255));
  std::vector<cv::Point> skin;
  for (int i = 0; i <= 32; ++i)
    skin.push_back(at(i));
  for (int i = 42; i >= 33; --i)
    skin.push_back(at(i) - cv::Point(0, 14));
  cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{skin},
               cv::Scalar(150, 175, 225, 255), cv::LINE_AA);
  const cv::Scalar dark(40, 40, 60, 255);
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   poly({52, 53, 72, 54, 55, 56, 73, 57}),
                   poly({58, 59, 75, 60, 61, 62, 76, 63})},
               cv::Scalar(235, 235, 235, 255), cv::LINE_AA);
  cv::circle(picture, at(74), 3, dark, cv::FILLED);
  cv::circle(picture, at(77), 3, dark, cv::FILLED);
  cv::polylines(picture,
                std::vector<std::vector<cv::Point>>{poly({33, 34, 35, 36, 37}),
                                                    poly({38, 39, 40, 41, 42})},
                false, dark, 2, cv::LINE_AA);
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   poly({84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95})},
               cv::Scalar(70, 60, 180, 255), cv::LINE_AA);
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   poly({96, 97, 98, 99, 100, 101, 102, 103})},
               cv::Scalar(160, 200, 215, 255), cv::LINE_AA);
  // The neck below the chin, and the nose: its bridge and nostrils in
  // shade, so that its shapes show.
  cv::rectangle(picture, cv::Rect(at(16).x - 18, at(16).y - 4, 36, 26),
                cv::Scalar(150, 175, 225, 255), cv::FILLED);
  cv::polylines(picture,
                std::vector<std::vector<cv::Point>>{poly({43, 44, 45, 46}),
                                                    poly({47, 48, 49, 50, 51})},
                false, cv::Scalar(110, 135, 185, 255), 3, cv::LINE_AA);
  // The face's box with the forehead and neck about it, and what lies well
  // away from it.
  cv::Rect face = cv::boundingRect(skin);
  const int margin = face.width / 2;
  face = cv::Rect(face.x - margin / 2, face.y - margin / 2, face.width + margin,
                  face.height + margin);
  auto away = [&](int x, int y) {
    return x < face.x - margin || x >= face.x + face.width + margin ||
           y < face.y - margin || y >= face.y + face.height + margin;
  };
  // A makeup picture: one colour over the whole 1027-pixel plane.
  std::filesystem::create_directories(dir_);
  const std::string paint = (dir_ / "paint.png").string();
  {
    std::vector<uint8_t> rgba(1027 * 1027 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4)
      memcpy(&rgba[i], "\xb4\x28\x8c\xff", 4);
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = 1027;
    image.height = 1027;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, paint.c_str(), 0, rgba.data(),
                                        0, nullptr));
  }
  const std::string layered = (dir_ / "paint.2.0.png").string();
  std::filesystem::copy_file(paint, layered);
  auto library = std::make_shared<algorithm::ScriptedNexaFace>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(
      "{\"frames\": [{\"faces\": [" +
          StandardFaceEntry(unit, kCx, kCy, kSize, true) + "]}]}",
      &error))
      << error;

  // One engine a group; each case is measured against the frame drawn
  // just before it is set, and switched off after.
  struct Case {
    int group;
    std::string name;
    std::function<void(MarloEngine&, float)> set;  // 1 on, 0 off
  };
  std::vector<Case> cases;
  const std::pair<const char*, int64_t> kBuffing[] = {
      {"pouch", kMarloBeautyParamPouch},
      {"folds", kMarloBeautyParamNasolabialFolds},
      {"teeth", kMarloBeautyParamWhiteTeeth},
      {"eye", kMarloBeautyParamBrightenEye},
      {"lipstick", kMarloBeautyParamLipstick},
      {"blush", kMarloBeautyParamBlush},
      {"neck", kMarloBeautyParamNeck},
      {"forehead", kMarloBeautyParamForehead},
      {"highlight", kMarloBeautyParamBrightenFace}};
  for (const auto& entry : kBuffing) {
    const int64_t param = entry.second;
    cases.push_back({0, entry.first, [param](MarloEngine& fx, float v) {
                       fx.setMarloBeautyType(kMarloBeautyTypeFaceBuffing, true);
                       fx.setMarloBeautyParams(param, v);
                     }});
  }
  cases.push_back(
      {1, "mosaic", [](MarloEngine& fx, float v) {
         fx.setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, v > 0);
         fx.setMarloBeautyParams(kMarloBeautyParamEffectMosaicing, v);
       }});
  // Wocan (4) morphs a 3D face whose tables the resources do not hold:
  // it draws nothing.
  for (int64_t type : {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}) {
    // Eye shadow, liner and lash are drawn as layers: their picture names
    // layout 2.
    const std::string file = type >= 7 && type <= 9 ? layered : paint;
    cases.push_back({2, "makeup " + std::to_string(type),
                     [type, file](MarloEngine& fx, float v) {
                       fx.setMarloBeautyType(kMarloBeautyTypeMakeup, true);
                       if (v > 0) {
                         fx.setMakeupWithType(
                             type, std::vector<std::string>{file}, 0);
                       }
                       fx.setMakeupAlphaWithType(type, true, v);
                     }});
  }
  for (int64_t type = 0; type < 24; ++type) {
    // The warp has no parameter for HigherJaw, NoseTipHeight and MouthSize
    // (tavo-push refuses them).
    if (type == 5 || type == 17 || type == 19)
      continue;
    cases.push_back({3, "faceshape " + std::to_string(type),
                     [type](MarloEngine& fx, float v) {
                       fx.setMarloBeautyType(kMarloBeautyTypeFaceShape, true);
                       fx.setFaceShape(type, v);
                     }});
  }
  std::shared_ptr<MarloEngine> fx;
  int group = -1;
  auto frame = [&] {
    auto out = TavoPixelBuffer::create(kW, kH, TavoPixelBuffer::kBGRA);
    for (int y = 0; y < kH; ++y) {
      memcpy(out->baseAddress() + y * out->bytesPerRow(), picture.ptr(y),
             kW * 4);
    }
    MEPixelBufferData data;
    data.bufferIn = data.bufferOut = out;
    fx->processPixelBuffer(&data);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.group != group) {
      group = c.group;
      engines_.clear();
      fx = Make(false, models);
      if (!pack) {
        fx->beautyMediaEngine()->GetAlgEngine()->SetBizFactoryForTesting(
            0, [library](algorithm::AlgEngine* engine) {
              return std::shared_ptr<algorithm::AlgBizBase>(
                  std::make_shared<algorithm::AlgNexaFaceDetect>(engine,
                                                                 library));
            });
      }
      frame();  // the detector finds the face
      if (pack) {
        auto faces = std::make_shared<Faces>();
        fx->setDelegate(faces);
        fx->setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
        frame();
        frame();
        platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
        ASSERT_EQ(1, faces->count);
        ASSERT_EQ(1u, faces->items.size());
        const MEFaceInfoItem::Rect& r = faces->items[0].faceRect;
        EXPECT_NEAR(kBoxX, r.x + r.width / 2, 3);
        EXPECT_NEAR(kBoxY, r.y + r.height / 2, 3);
        EXPECT_NEAR(kBoxSide, r.width, 4);
      }
    }
    const std::shared_ptr<TavoPixelBuffer> before = frame();
    c.set(*fx, 1.f);
    frame();  // a face effect draws from the frame after it is set
    const std::shared_ptr<TavoPixelBuffer> out = frame();
    c.set(*fx, 0.f);
    int changed = 0, outside = 0;
    for (int y = 0; y < kH; ++y) {
      const uint8_t* a = before->baseAddress() + y * before->bytesPerRow();
      const uint8_t* b = out->baseAddress() + y * out->bytesPerRow();
      const uint8_t* p = picture.ptr(y);
      for (int x = 0; x < kW; ++x) {
        int d = 0, e = 0;
        for (int ch = 0; ch < 3; ++ch) {
          d = std::max(d, std::abs(a[x * 4 + ch] - b[x * 4 + ch]));
          e = std::max(e, std::abs(p[x * 4 + ch] - b[x * 4 + ch]));
        }
        if (face.contains(cv::Point(x, y)))
          changed += d > 8;
        else if (away(x, y))
          outside = std::max(outside, e);
      }
    }
    printf("%-14s changed %d, away %d\n", c.name.c_str(), changed, outside);
    EXPECT_GE(changed, 20);
    EXPECT_LE(outside, 2);
  }
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// An RGBA PNG of w × h: colour `top` in the upper half of the rows,
// `bottom` in the lower half.
std::string WriteTwoBandPicture(const std::filesystem::path& path,
                                int w,
                                int h,
                                const uint8_t top[3],
                                const uint8_t bottom[3]) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const uint8_t* c = y < h / 2 ? top : bottom;
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  std::filesystem::create_directories(path.parent_path());
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0,
                                      nullptr));
  return path.string();
}

// A background picture through the public engine, with the segmentation
// runtime's double writing its L mask (the person in the left quarter and
// the bottom quarter): the output keeps the frame where the person is and
// shows the picture, stretched over the whole output and upright, behind.
// Pictures of the frame's size, of twice it and of another aspect all
// cover the output.
TEST_F(MarloGlEngineFrameTest, BackgroundPictureShowsBehindThePerson) {
  static const uint8_t kTop[3] = {30, 200, 60};
  static const uint8_t kBottom[3] = {200, 40, 220};
  struct Case {
    const char* name;
    int w, h;
  } const kCases[] = {{"frame size", kW, kH},
                      {"twice the frame", kW * 2, kH * 2},
                      {"another aspect", 20, 50}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    algorithm::AirSegmentDouble::Reset();
    auto fx = Make();
    BeautyMediaEngine* be = fx->beautyMediaEngine();
    ASSERT_TRUE(be);
    be->GetAlgEngine()->SetBizFactoryForTesting(
        algorithm::AlgAISegment::kBizType,
        [](algorithm::AlgEngine* e) -> std::shared_ptr<algorithm::AlgBizBase> {
          return std::make_shared<algorithm::AlgAISegment>(
              e, algorithm::AirSegmentDouble::Api());
        });
    const std::string picture = WriteTwoBandPicture(
        dir_ / (std::string("bg_") + std::to_string(c.w) + ".png"), c.w, c.h,
        kTop, kBottom);
    fx->setSegmentBackground(picture, false, false);
    MEPixelBufferData frame;
    frame.bufferIn = Bgra();
    frame.bufferOut = Bgra();
    const std::vector<uint8_t> source = Pixels(*frame.bufferIn);
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame)) << i;
    ASSERT_GT(algorithm::AirSegmentDouble::state().feeds, 0);
    const std::vector<uint8_t> out = Pixels(*frame.bufferOut);
    if (c.w == kW) {
      std::vector<uint8_t> rgba_bottom_up(out.size());
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const uint8_t* s = &out[(static_cast<size_t>(y) * kW + x) * 4];
          uint8_t* d =
              &rgba_bottom_up[(static_cast<size_t>(kH - 1 - y) * kW + x) * 4];
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          d[3] = 255;
        }
      }
      WriteEffectSnapshot("engine_segment_background_picture", rgba_bottom_up,
                          kW, kH);
    }
    // Away from the L's edges and the picture's band edge.
    struct Probe {
      int x, y;
    } const kProbes[] = {{4, 4},  {6, 20},  {30, 28}, {44, 30},
                         {20, 3}, {44, 10}, {20, 20}, {44, 21}};
    for (const Probe& p : kProbes) {
      SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
      const size_t i = (static_cast<size_t>(p.y) * kW + p.x) * 4;
      if (algorithm::AirSegmentDouble::InL(p.x, p.y, kW, kH)) {
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(source[i + k], out[i + k], 2) << k;
        continue;
      }
      const uint8_t* want = p.y < kH / 2 ? kTop : kBottom;
      // The output is BGRA.
      EXPECT_NEAR(want[2], out[i], 2);
      EXPECT_NEAR(want[1], out[i + 1], 2);
      EXPECT_NEAR(want[0], out[i + 2], 2);
    }
  }
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// Hair recolouring through the public engine, with a scripted face and a
// small network of the real one's shapes whose weights call dark pixels
// hair. The portrait: a light backdrop, a skin-coloured face, a dark crown
// above it, and a dark lock at the left edge outside the box the face
// gives. Only the crown takes the colour: the lock is as dark but outside
// the face's box, so a mask that is not cut to the box, or is turned or
// mirrored, tints it or the face.
TEST_F(MarloGlEngineFrameTest, HairRecolorTintsOnlyTheHairAroundTheFace) {
  constexpr int kSide = 160;
  // Face box in pixels: its hair box runs from x 22 to 147 and over every
  // row.
  constexpr int kFaceX0 = 64, kFaceY0 = 60, kFaceX1 = 96, kFaceY1 = 100;
  auto crown = [](int x, int y) {
    return x >= 48 && x < 112 && y >= 12 && y < 60;
  };
  auto lock = [](int x, int y) { return x < 16 && y >= 90 && y < 150; };
  auto face = [](int x, int y) {
    return x >= kFaceX0 && x < kFaceX1 && y >= kFaceY0 && y < kFaceY1;
  };
  // RGB.
  const uint8_t kDark[3] = {70, 50, 40}, kSkin[3] = {210, 165, 135},
                kBackdrop[3] = {185, 185, 180};
  auto colour = [&](int x, int y) {
    if (crown(x, y) || lock(x, y))
      return kDark;
    return face(x, y) ? kSkin : kBackdrop;
  };
  // Dark pixels score high, light ones low: about 1 on the crown and the
  // lock, about 0 elsewhere.
  static const float kWeights[3] = {-4.f, -4.f, -4.f};
  std::filesystem::create_directories(dir_);
  ASSERT_TRUE(
      algorithm::WriteHairModel((dir_ / "model_hair_seg.ulmo").string(),
                                algorithm::HairConvModel(kWeights, -2.f)));
  auto library = std::make_shared<algorithm::ScriptedNexaFace>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(
      "{\"frames\": [{\"faces\": [{\"box\": [" + std::to_string(kFaceX0) +
          ", " + std::to_string(kFaceY0) + ", " + std::to_string(kFaceX1) +
          ", " + std::to_string(kFaceY1) + "], \"pose\": [0.1, 0.2, 0.3]}]}]}",
      &error))
      << error;

  auto fx = Make();
  BeautyMediaEngine* be = fx->beautyMediaEngine();
  ASSERT_TRUE(be);
  algorithm::AlgEngine& alg = *be->GetAlgEngine();
  alg.SetBizFactoryForTesting(0, [library](algorithm::AlgEngine* engine) {
    return std::shared_ptr<algorithm::AlgBizBase>(
        std::make_shared<algorithm::AlgNexaFaceDetect>(engine, library));
  });
  alg.SetAlgModelPath(algorithm::AlgHairRecolor::kBizType, dir_.string());
  fx->setMarloBeautyType(kMarloBeautyTypeHairRecolor, true);
  fx->setHairColorWithRed(0.2f, 0.3f, 0.95f);
  MEPixelBufferData frame;
  std::shared_ptr<TavoPixelBuffer> in = Bgra(kSide, kSide), out;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      uint8_t* p = in->baseAddress() + y * in->bytesPerRow() + x * 4;
      const uint8_t* c = colour(x, y);
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
      p[3] = 255;
    }
  }
  const std::vector<uint8_t> source = Pixels(*in);
  for (int i = 0; i < 3; ++i) {
    frame.bufferIn = in;
    frame.bufferOut = out = Bgra(kSide, kSide);
    ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame)) << i;
  }
  auto* hair = static_cast<algorithm::AlgHairRecolor*>(
      alg.GetAlgorithm(algorithm::AlgHairRecolor::kBizType).get());
  ASSERT_TRUE(hair);
  EXPECT_EQ(1, hair->RunsForTesting());  // the face moved once, then stood
  // The engine context holds the mask the step drew with: hair on the
  // crown, none on the lock outside the face's box.
  const AlgMaskBuffer& mask = be->GetContextEngine()->GetAlgMaskBuffer();
  ASSERT_TRUE(mask.pixels);
  ASSERT_EQ(kSide, mask.width);
  ASSERT_EQ(kSide, mask.height);
  EXPECT_GT(mask.pixels[30 * kSide + 80], 240);
  EXPECT_EQ(0, mask.pixels[120 * kSide + 8]);
  EXPECT_LT(mask.pixels[80 * kSide + 80], 10);

  const std::vector<uint8_t> got = Pixels(*out);
  std::vector<uint8_t> rgba_bottom_up(got.size());
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const uint8_t* s = &got[(static_cast<size_t>(y) * kSide + x) * 4];
      uint8_t* d =
          &rgba_bottom_up[(static_cast<size_t>(kSide - 1 - y) * kSide + x) * 4];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  WriteEffectSnapshot("engine_hair_recolor_scripted_face", rgba_bottom_up,
                      kSide, kSide);
  auto hue = [](const uint8_t* bgr) {
    cv::Mat hsv;
    cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2])),
                 hsv, cv::COLOR_BGR2HSV);
    return static_cast<int>(hsv.at<cv::Vec3b>(0, 0)[0]);
  };
  // OpenCV's half-degree circle: the colour sits near 116, the crown near
  // 10.
  auto distance = [](int a, int b) {
    const int d = std::abs(a - b) % 180;
    return std::min(d, 180 - d);
  };
  constexpr int kColourHue = 116;
  // Away from every edge (the mask is scaled from 56 × 56 and softened).
  struct Probe {
    int x, y;
  } const kProbes[] = {{80, 30}, {60, 20},   {100, 50}, {8, 120},
                       {6, 100}, {80, 80},   {70, 92},  {130, 30},
                       {30, 70}, {140, 140}, {80, 150}};
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const size_t i = (static_cast<size_t>(p.y) * kSide + p.x) * 4;
    if (crown(p.x, p.y)) {
      EXPECT_LE(distance(hue(&got[i]), kColourHue) * 3,
                distance(hue(&source[i]), kColourHue))
          << hue(&got[i]) << " from " << hue(&source[i]);
      continue;
    }
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(source[i + k], got[i + k], 2) << k;
  }
}

}  // namespace
}  // namespace marlo
