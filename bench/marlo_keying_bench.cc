// The keying analyses and the green-screen step, each beside a reference
// in the same run:
//  - the key gain and the colour range of one 1280 × 720 frame, beside the
//    bare OpenCV calls each makes on the same frame (target: within 1.2×);
//  - the green-screen step's draw (three matte passes and the blend) at
//    720 × 1280, beside one plain one-texture GL pass (target: within 4×),
//    and the numpy model's matte of the same frame on the CPU (the tests'
//    keying_oracle.py, timed in its own process; reported as a counter).
// GL iterations end with glFinish, so llvmpipe's time is counted.
#include <GLES3/gl3.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/component/keying_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "opencv2/imgproc.hpp"

namespace {

using marlo::SharedRef;

// A green backdrop with soft shading and noise and a skin-coloured person.
cv::Mat KeyBenchFrame(int w, int h) {
  cv::Mat f(h, w, CV_8UC3, cv::Scalar(60, 170, 80));
  cv::Mat noise(h, w, CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(3));
  cv::add(f, noise, f);
  f(cv::Rect(w / 3, h / 4, w / 3, h / 2)).setTo(cv::Scalar(225, 175, 145));
  return f;
}

void BM_MarloKeyGain(benchmark::State& state) {
  const cv::Mat f = KeyBenchFrame(1280, 720);
  for (auto _ : state) {
    benchmark::DoNotOptimize(marlo::algorithm::AlgGreenScreen::EstimateKeyGain(
        f.data, false, f.cols, f.rows, 35.f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloKeyGain)->Unit(benchmark::kMillisecond);

void BM_MarloKeyGain_OpenCv(benchmark::State& state) {
  const cv::Mat f = KeyBenchFrame(1280, 720);
  const int channels[] = {0};
  const int bins[] = {256};
  const float range[] = {0.f, 255.f};
  const float* ranges[] = {range};
  for (auto _ : state) {
    cv::Mat small, c[3], k, hist;
    cv::resize(f, small, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
    cv::split(small, c);
    cv::addWeighted(c[0], 0.5, c[2], 0.5, 0, k);
    cv::addWeighted(c[1], 2.0, k, -2.0, 0, k);
    cv::calcHist(&k, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    double q = 0;
    cv::minMaxLoc(hist.rowRange(36, 256), nullptr, &q);
    cv::minMaxLoc(hist.rowRange(0, 36), nullptr, &q);
    benchmark::DoNotOptimize(cv::sum(hist)[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloKeyGain_OpenCv)->Unit(benchmark::kMillisecond);

void BM_MarloColorRange(benchmark::State& state) {
  const cv::Mat f = KeyBenchFrame(1280, 720);
  marlo::algorithm::ColorRangeCutoutAlgData r;
  for (auto _ : state) {
    marlo::algorithm::AlgColorRangeCutoutTask::EstimateBackground(
        f.data, f.rows, f.cols, &r, 0.33333299f, 0.5f);
    benchmark::DoNotOptimize(r.probability);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloColorRange)->Unit(benchmark::kMillisecond);

// Resize, HSV, and per pass a copy, the hue turn, the box test, the 3-D
// histogram and its peak; then the projections of the fine histogram.
void BM_MarloColorRange_OpenCv(benchmark::State& state) {
  const cv::Mat f = KeyBenchFrame(1280, 720);
  const int channels[] = {0, 1, 2};
  for (auto _ : state) {
    cv::Mat small, hsv, work, mask, hist;
    cv::resize(f, small, cv::Size(426, 240), 0, 0, cv::INTER_NEAREST);
    cv::cvtColor(small, hsv, cv::COLOR_RGB2HSV_FULL);
    for (int g : {8, 16}) {
      hsv.copyTo(work);
      std::vector<cv::Mat> planes;
      cv::split(work, planes);
      cv::add(planes[0], cv::Scalar(203), planes[0]);
      cv::merge(planes, work);
      cv::inRange(work, cv::Scalar(0, 48, 48), cv::Scalar(63, 255, 255), mask);
      const int bins[] = {g, g, g};
      const float hr[] = {0.f, 64.f}, sr[] = {48.f, 256.f},
                  vr[] = {48.f, 256.f};
      const float* ranges[] = {hr, sr, vr};
      cv::calcHist(&work, 1, channels, mask, hist, 3, bins, ranges);
      double peak = 0;
      cv::minMaxLoc(hist.reshape(1, g), nullptr, &peak);
    }
    cv::Mat a = hist.reshape(1, 16), p;
    cv::reduce(a, p, 1, cv::REDUCE_SUM, CV_32F);
    cv::reduce(a, p, 0, cv::REDUCE_SUM, CV_32F);
    benchmark::DoNotOptimize(p.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarloColorRange_OpenCv)->Unit(benchmark::kMillisecond);

// 0: the green-screen step (matte passes and blend); 1: one plain sprite
// pass of the same frame.
void BM_MarloGreenScreenDraw(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  constexpr int kW = 720, kH = 1280;
  SharedRef<marlo::Engine> engine(new marlo::Engine(false));
  engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!engine->InitGL(false)) {
    state.SkipWithError("no engine device");
    return;
  }
  auto alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
  cv::Mat rgba;
  cv::cvtColor(KeyBenchFrame(kW, kH), rgba, cv::COLOR_RGB2RGBA);
  SharedRef<marlo::RHITexture2D> frame = engine->GetDevice()->NewTexture(
      marlo::RHITextureDescriptor::Create(2, {kW, kH, 1}), rgba.data);
  SharedRef<marlo::SpriteComponent> step;
  if (state.range(0) == 0) {
    auto gs =
        marlo::CreateRef<marlo::GreenScreenV2Component>(engine.get(), alg);
    gs->SetBackgroundProcessType(0);  // the frame as background
    gs->SetEnabled(true);
    auto r =
        marlo::CreateRef<marlo::algorithm::GreenScreenAlgData>(engine.get());
    r->key_gain = 1.2f;
    gs->OnGreenScreenData(r);
    step = gs;
  } else {
    step = marlo::CreateRef<marlo::SpriteComponent>(engine.get());
  }
  step->SetTexture(frame);
  SharedRef<marlo::RHIRenderTarget> out =
      engine->GetDevice()->NewRenderTarget({kW, kH, 1}, 2);
  for (auto _ : state) {
    out->Begin();
    step->Draw(marlo::Mat4::Identity());
    out->End();
    glFinish();
  }
  state.SetItemsProcessed(state.iterations());
  step = nullptr;
  out = nullptr;
  frame = nullptr;
  alg = nullptr;
  engine->Release();
}
BENCHMARK(BM_MarloGreenScreenDraw)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The numpy model's matte of a 720 × 1280 frame, timed by the model in its
// own process (milliseconds a frame, as the counter python_ms).
void BM_MarloGreenScreenMatte_Numpy(benchmark::State& state) {
  const std::string cmd = std::string("/usr/bin/python3 ") + TAVO_SOURCE_DIR +
                          "/src/marlo/algorithm/testing/keying_oracle.py "
                          "--matte-bench 720 1280 5 2>/dev/null";
  double ms = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p || fscanf(p, "%lf", &ms) != 1) {
      if (p)
        pclose(p);
      state.SkipWithError("no python3 with numpy and cv2");
      return;
    }
    pclose(p);
  }
  state.counters["python_ms"] = ms;
}
BENCHMARK(BM_MarloGreenScreenMatte_Numpy)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
