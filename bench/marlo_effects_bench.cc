// The effect components of skin smoothing and the automatic filter, each
// beside a CPU reference in the same run:
//  - each blur component at 720 × 1280 and 360 × 640 (a quarter of the
//    pixels), beside cv::GaussianBlur / cv::blur with the same kernel;
//  - a front frame with skin buffing and the beauty filter's whitening at
//    720 × 1280 and 1080 × 1920 (GL passes counted), beside an OpenCV model
//    of the same passes: cv::resize down, cv::GaussianBlur, blend, cv::LUT;
//  - the automatic filter's analysis of one 1280 × 720 frame, beside the
//    bare OpenCV calls it makes.
// GL iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted.
#include <GLES3/gl3.h>
#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/component/blur_components.h"
#include "marlo/component/buffing_components.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/node.h"
#include "marlo/rhi/gl_device.h"
#include "opencv2/imgproc.hpp"

namespace {

using marlo::SharedRef;

// Counts the draws the command buffers run.
class FxPassCounter : public marlo::GLDrawObserver {
 public:
  FxPassCounter() { marlo::GLCommandBuffer::SetDrawObserverForTesting(this); }
  ~FxPassCounter() override {
    marlo::GLCommandBuffer::SetDrawObserverForTesting(nullptr);
  }
  void OnDraw(const marlo::GLDrawRecord&) override { ++count; }
  int64_t count = 0;
};

cv::Mat FxPicture(int w, int h) {
  cv::Mat p(h, w, CV_8UC4);
  cv::randu(p, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(p, p, cv::Size(0, 0), 3);
  return p;
}

// Blurs: 0 Gaussian (mode 2), 1 mean (mode 2), 2 fast box of 9.
void BM_MarloBlur(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  const int w = static_cast<int>(state.range(1));
  const int h = w * 16 / 9;
  SharedRef<marlo::Engine> engine(new marlo::Engine(false));
  engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!engine->InitGL(false)) {
    state.SkipWithError("no engine device");
    return;
  }
  SharedRef<marlo::SpriteComponent> blur;
  switch (state.range(0)) {
    case 0:
      blur = marlo::CreateRef<marlo::GaussianBlurComponent>(engine.get(), 2);
      break;
    case 1:
      blur = marlo::CreateRef<marlo::MeanBlurComponent>(engine.get(), 2);
      break;
    default: {
      auto box = marlo::CreateRef<marlo::FastBoxFilterComponent>(engine.get());
      box->SetKernelSize(9);
      blur = box;
    }
  }
  cv::Mat picture = FxPicture(w, h);
  blur->SetTexture(engine->GetDevice()->NewTexture(
      marlo::RHITextureDescriptor::Create(2, {w, h, 1}), picture.data));
  SharedRef<marlo::RHIRenderTarget> out =
      engine->GetDevice()->NewRenderTarget({w, h, 1}, 2);
  for (auto _ : state) {
    out->Begin();
    blur->Draw(marlo::Mat4::Identity());
    out->End();
    glFinish();
  }
  state.SetItemsProcessed(state.iterations());
  blur = nullptr;
  out = nullptr;
  engine->Release();
}
BENCHMARK(BM_MarloBlur)
    ->ArgsProduct({{0, 1, 2}, {720, 360}})
    ->Unit(benchmark::kMillisecond);

void BM_MarloBlur_OpenCv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(1));
  const int h = w * 16 / 9;
  cv::Mat picture = FxPicture(w, h), out;
  for (auto _ : state) {
    if (state.range(0) == 0)
      cv::GaussianBlur(picture, out, cv::Size(9, 9), 2.0, 2.0,
                       cv::BORDER_REPLICATE);
    else
      cv::blur(picture, out, cv::Size(9, 9), cv::Point(-1, -1),
               cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloBlur_OpenCv)
    ->ArgsProduct({{0, 1, 2}, {720, 360}})
    ->Unit(benchmark::kMillisecond);

void BM_MarloSkinBuffingFrame(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  const int w = static_cast<int>(state.range(0));
  const int h = w * 16 / 9;
  auto fx = std::make_unique<marlo::BeautyMediaEngine>(false);
  fx->GetContextEngine()->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (fx->Init(false) != 1) {
    state.SkipWithError("no built-in shaders");
    return;
  }
  fx->InitBasicNode();
  cv::Mat picture = FxPicture(w, h);
  GLuint input = 0;
  glGenTextures(1, &input);
  glBindTexture(GL_TEXTURE_2D, input);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               picture.data);
  fx->SetInputTexture(input, w, h);
  fx->AutoGenOutTexture();
  fx->SetBeautyType(0, true, false, 2);
  fx->SetBeautyParam(1, 0.6f);
  fx->SetBeautyParam(2, 0.2f);
  fx->SetBeautyType(4, true, false, 0);
  fx->SetBeautyParam(3, 0.5f);
  fx->Render(true);  // programs built, tables loaded
  FxPassCounter passes;
  for (auto _ : state)
    fx->Render(true);
  state.counters["passes"] = benchmark::Counter(
      static_cast<double>(passes.count) / state.iterations());
  state.SetItemsProcessed(state.iterations());
  fx.reset();
  glDeleteTextures(1, &input);
}
BENCHMARK(BM_MarloSkinBuffingFrame)
    ->Arg(720)
    ->Arg(1080)
    ->Unit(benchmark::kMillisecond);

// The same passes on the CPU: down by the work factor, mean-like blur,
// back up, blend by the strength, the whitening curve through a table.
void BM_MarloSkinBuffingFrame_OpenCv(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = w * 16 / 9;
  const int g = marlo::SkinBuffingComponent::DownscaleFactor(w, h);
  cv::Mat picture = FxPicture(w, h), small, up, out;
  cv::Mat table(1, 256, CV_8U);
  for (int i = 0; i < 256; ++i)
    table.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(
        255 * std::log(1 + 2 * i / 255.0) / std::log(3.0));
  for (auto _ : state) {
    cv::resize(picture, small, cv::Size(w / g, h / g), 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(small, small, cv::Size(9, 9), 2.0);
    cv::resize(small, up, picture.size(), 0, 0, cv::INTER_LINEAR);
    cv::addWeighted(picture, 0.4, up, 0.6, 0, out);
    cv::LUT(out, table, out);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloSkinBuffingFrame_OpenCv)
    ->Arg(720)
    ->Arg(1080)
    ->Unit(benchmark::kMillisecond);

void BM_MarloAutofilterAnalysis(benchmark::State& state) {
  cv::Mat rgba = FxPicture(1280, 720), rgb;
  cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
  std::vector<uint8_t> lut(512 * 512);
  for (size_t i = 0; i < lut.size(); ++i)
    lut[i] = static_cast<uint8_t>(i * 37);
  for (auto _ : state) {
    marlo::algorithm::AutoImageFeatures f =
        marlo::algorithm::AlgAutofilter::Analyse(rgb.data, rgb.cols, rgb.rows,
                                                 {}, lut.data());
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloAutofilterAnalysis)->Unit(benchmark::kMillisecond);

// The OpenCV calls of the analysis alone, without the weighting and sums.
void BM_MarloAutofilterAnalysis_OpenCv(benchmark::State& state) {
  cv::Mat rgba = FxPicture(1280, 720), rgb;
  cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
  for (auto _ : state) {
    cv::Mat small, lab, channels[3], gx, gy, magnitude;
    cv::resize(rgb, small, cv::Size(427, 240), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, lab, cv::COLOR_RGB2Lab);
    lab.convertTo(lab, CV_32F);
    cv::boxFilter(lab, lab, -1, cv::Size(3, 3));
    cv::split(lab, channels);
    cv::Sobel(channels[0], gx, CV_32F, 1, 0, 3);
    cv::Sobel(channels[0], gy, CV_32F, 0, 1, 3);
    cv::sqrt(gx.mul(gx) + gy.mul(gy), magnitude);
    benchmark::DoNotOptimize(magnitude.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloAutofilterAnalysis_OpenCv)->Unit(benchmark::kMillisecond);

}  // namespace
