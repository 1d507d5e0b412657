// Person segmentation, the blurred background and hair segmentation, each
// beside its reference in the same run:
//  - the segmentation job at 720 × 1280 with padding 3 (queueing, the cut,
//    growing the mask, publishing), the runtime's call being the double
//    that leaves its mask as it was, beside cv::dilate (three 3 × 3
//    passes, constant border) and cv::resize (a quarter-size mask scaled
//    up) called alone on the same mask. Target: within 1.5×;
//  - the background component's four blur passes at 1/12 size: its draw
//    with the blurred background (type 0) less its draw with a picture
//    behind (type 1, the composite alone), beside cv::GaussianBlur of the
//    whole frame on the CPU with the Gaussian the passes amount to (σ ≈ 44
//    frame pixels). Target: no slower;
//  - hair pre- and post-processing at 720 × 1280, with and without a face
//    crop, around a 1 × 1 stride-4 network of the real one's shapes (its
//    inference reported alone beside it), beside the same steps done with
//    bare OpenCV calls (crop, cv::resize to 224 × 224, normalisation,
//    cv::resize of the 56 × 56 map, cv::copyMakeBorder). Target: within 2×.
// GL iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted.
#include <GLES3/gl3.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_hair_recolor.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/air_segment_double.h"
#include "marlo/component/background_process_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/render_cache.h"
#include "opencv2/imgproc.hpp"
#include "ulmo/core/interpreter.h"
#include "ulmo/testing/model_builder.h"

namespace {

using marlo::SharedRef;
using marlo::algorithm::AirSegmentDouble;

constexpr int kSegW = 720;
constexpr int kSegH = 1280;

// The segmentation algorithm over the double, one observer keeping nothing.
struct SegmentJobBench {
  SegmentJobBench() {
    AirSegmentDouble::Reset();
    engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
    alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
    alg->SetBizFactoryForTesting(
        marlo::algorithm::AlgAISegment::kBizType,
        [](marlo::algorithm::AlgEngine* e)
            -> std::shared_ptr<marlo::algorithm::AlgBizBase> {
          return std::make_shared<marlo::algorithm::AlgAISegment>(
              e, AirSegmentDouble::Api());
        });
    auto func = marlo::CreateRef<marlo::algorithm::AlgAiSegmentFunc>(
        engine.get(), this,
        [this](const SharedRef<marlo::algorithm::SegmentData>&) {
          ++published;
        });
    alg->RegisterFunc(func);
    seg = static_cast<marlo::algorithm::AlgAISegment*>(
        alg->GetAlgorithm(marlo::algorithm::AlgAISegment::kBizType).get());
    frame.assign(static_cast<size_t>(kSegW) * kSegH * 3, 90);
    input = marlo::CreateRef<marlo::algorithm::AlgInputData>(
        engine.get(), frame.data(), marlo::algorithm::AlgSize{kSegW, kSegH, 0},
        marlo::algorithm::kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
  }
  ~SegmentJobBench() {
    input = nullptr;
    alg = nullptr;
    engine->Release();
  }
  SharedRef<marlo::Engine> engine;
  SharedRef<marlo::algorithm::AlgEngine> alg;
  marlo::algorithm::AlgAISegment* seg = nullptr;
  std::vector<uint8_t> frame;
  SharedRef<marlo::algorithm::AlgInputData> input;
  int64_t published = 0;
};

void BM_SegmentJob720p(benchmark::State& state) {
  SegmentJobBench b;
  if (!b.seg) {
    state.SkipWithError("no segmentation algorithm");
    return;
  }
  b.seg->foreground_padding = 3;
  // The first frame writes the L mask into both pooled tasks; after it the
  // runtime's stand-in costs nothing and leaves the mask as it was.
  b.seg->Process(b.input, false);
  b.seg->Process(b.input, false);
  AirSegmentDouble::state().write_mask = false;
  for (auto _ : state)
    b.seg->Process(b.input, false);
  state.counters["published"] =
      static_cast<double>(b.published) / (state.iterations() + 2);
}
BENCHMARK(BM_SegmentJob720p)->Unit(benchmark::kMillisecond);

void BM_SegmentJob720p_OpenCv(benchmark::State& state) {
  cv::Mat mask(kSegH, kSegW, CV_8UC1);
  for (int y = 0; y < kSegH; ++y) {
    for (int x = 0; x < kSegW; ++x)
      mask.at<uint8_t>(y, x) = AirSegmentDouble::InL(x, y, kSegW, kSegH) * 255;
  }
  cv::Mat quarter, grown, scaled;
  cv::resize(mask, quarter, cv::Size(kSegW / 4, kSegH / 4), 0, 0,
             cv::INTER_AREA);
  for (auto _ : state) {
    cv::dilate(mask, grown, cv::Mat(), cv::Point(-1, -1), 3,
               cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::resize(quarter, scaled, cv::Size(kSegW, kSegH), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(grown.data);
    benchmark::DoNotOptimize(scaled.data);
  }
}
BENCHMARK(BM_SegmentJob720p_OpenCv)->Unit(benchmark::kMillisecond);

// A smooth 720 × 1280 picture.
cv::Mat SegmentPicture() {
  cv::Mat picture(kSegH, kSegW, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);
  return picture;
}

// Arg: the background process type (0 blurred, 1 a picture behind).
void BM_BackgroundComponent720p(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  AirSegmentDouble::Reset();
  SharedRef<marlo::Engine> engine(new marlo::Engine(false));
  engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!engine->InitGL(false)) {
    state.SkipWithError("no engine device");
    return;
  }
  auto alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
  {
    const cv::Mat picture = SegmentPicture();
    auto frame = engine->GetDevice()->NewTexture(
        marlo::RHITextureDescriptor::Create(2, {kSegW, kSegH, 1}),
        picture.data);
    auto bg =
        marlo::CreateRef<marlo::BackgroundProcessComponent>(engine.get(), alg);
    bg->SetEnabled(true);
    bg->SetBackgroundProcessType(static_cast<int32_t>(state.range(0)));
    bg->SetSize({kSegW, kSegH, 1});
    bg->OnSizeChanged(bg->GetSize());
    bg->SetTexture(frame);
    bg->SetTextureAt(frame, 1);
    std::vector<uint8_t> pixels(static_cast<size_t>(kSegW) * kSegH);
    for (int y = 0; y < kSegH; ++y) {
      for (int x = 0; x < kSegW; ++x)
        pixels[y * kSegW + x] = AirSegmentDouble::InL(x, y, kSegW, kSegH) * 255;
    }
    auto mask = marlo::CreateRef<marlo::algorithm::SegmentData>(engine.get());
    mask->pixels = pixels.data();
    mask->size = mask->mask_size = marlo::algorithm::AlgSize{kSegW, kSegH, 0};
    bg->OnSegmentData(mask);
    auto out = engine->GetDevice()->NewRenderTarget({kSegW, kSegH, 1}, 2);
    auto draw = [&] {
      out->Begin();
      bg->Draw(marlo::Mat4::Identity());
      out->End();
      glFinish();
      engine->GetRenderResultCache()->ClearResults();
      engine->GetRenderTargetCache()->OnFrame();
    };
    draw();  // programs built, the mask uploaded
    for (auto _ : state)
      draw();
    bg = nullptr;
  }
  alg = nullptr;
  engine->Release();
}
BENCHMARK(BM_BackgroundComponent720p)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The reference: the whole frame blurred on the CPU with σ = 44 pixels,
// what four nine-tap passes at 1/12 size amount to (each pass's σ is 1.85
// of the small texels: 2 · 1.85 · 12 ≈ 44).
void BM_BackgroundComponent720p_GaussianBlur(benchmark::State& state) {
  const cv::Mat picture = SegmentPicture();
  cv::Mat out;
  for (auto _ : state) {
    cv::GaussianBlur(picture, out, cv::Size(0, 0), 44.0);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_BackgroundComponent720p_GaussianBlur)
    ->Unit(benchmark::kMillisecond);

// The stride-4 network of the hair tests, written to a temporary file.
struct HairBenchModel {
  HairBenchModel() {
    Ulmo::testkit::ModelBuilder b;
    const int x = b.addInput("input", {1, 3, 224, 224});
    Ulmo::Convolution2DT conv;
    conv.common = std::make_unique<Ulmo::ConvolutionParamsT>();
    conv.common->kernelX = conv.common->kernelY = 1;
    conv.common->strideX = conv.common->strideY = 4;
    conv.common->inputCount = 3;
    conv.common->outputCount = 1;
    conv.weight = {0.8f, -0.6f, 0.5f};
    conv.bias = {0.1f};
    const int z = b.addTensor("logit");
    b.addOp(Ulmo::OpType::Convolution, "conv", {x}, {z},
            Ulmo::testkit::makeParam(Ulmo::OpParameter::Convolution2D,
                                     std::move(conv)));
    b.addOp(Ulmo::OpType::Sigmoid, "sigmoid", {z}, {b.addTensor("output")});
    const std::vector<uint8_t> bytes = b.finish();
    path = "/tmp/hair_bench_" + std::to_string(getpid()) + ".ulmo";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  ~HairBenchModel() { unlink(path.c_str()); }
  std::string path;
};

cv::Mat HairFrame() {
  cv::Mat rgb(kSegH, kSegW, CV_8UC3);
  cv::randu(rgb, cv::Scalar::all(0), cv::Scalar::all(255));
  return rgb;
}

// The face box of a face at (100, 100), 50 × 50, grown as the algorithm
// grows it.
const marlo::Rect kHairBox(35.f / kSegW,
                           10.f / kSegH,
                           160.f / kSegW,
                           255.f / kSegH);

// Arg: 1 with the face crop.
void BM_HairRun720p(benchmark::State& state) {
  HairBenchModel file;
  marlo::algorithm::HairSegModel model;
  if (!model.Init(file.path, "/tmp", 224, 224)) {
    state.SkipWithError("the network did not load");
    return;
  }
  model.JoinWorkerForTesting();
  const cv::Mat rgb = HairFrame();
  std::vector<uint8_t> mask(static_cast<size_t>(kSegW) * kSegH);
  std::vector<marlo::Rect> boxes;
  if (state.range(0))
    boxes.push_back(kHairBox);
  bool ok = model.Run(rgb.data, kSegH, kSegW, boxes, mask.data());
  for (auto _ : state)
    ok = model.Run(rgb.data, kSegH, kSegW, boxes, mask.data()) && ok;
  if (!ok)
    state.SkipWithError("a run failed");
}
BENCHMARK(BM_HairRun720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The network alone: one session run on a 224 × 224 input.
void BM_HairRun720p_InferenceOnly(benchmark::State& state) {
  HairBenchModel file;
  std::unique_ptr<Ulmo::Interpreter> net(
      Ulmo::Interpreter::createFromFile(file.path.c_str()));
  if (!net) {
    state.SkipWithError("the network did not load");
    return;
  }
  Ulmo::SessionConfig config;
  config.numThread = 8;
  Ulmo::Session* session = net->createSession(config);
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(net->runSession(session));
}
BENCHMARK(BM_HairRun720p_InferenceOnly)->Unit(benchmark::kMillisecond);

// The same steps with bare OpenCV calls, the network's 56 × 56 map given.
void BM_HairRun720p_OpenCv(benchmark::State& state) {
  const cv::Mat rgb = HairFrame();
  const cv::Scalar mean(123.675, 116.28, 103.53);
  const cv::Scalar normal(0.0171247, 0.017507, 0.0174292);
  cv::Mat prob(56, 56, CV_32FC1, cv::Scalar(0.5));
  cv::Rect crop(0, 0, kSegW, kSegH);
  if (state.range(0)) {
    crop = cv::Rect(static_cast<int>(kHairBox.x * kSegW),
                    static_cast<int>(kHairBox.y * kSegH),
                    static_cast<int>(kHairBox.width * kSegW),
                    static_cast<int>(kHairBox.height * kSegH));
  }
  cv::Mat small, input, scaled, resized, placed, mask;
  for (auto _ : state) {
    const cv::Mat part = rgb(crop).clone();
    cv::resize(part, small, cv::Size(224, 224), 0, 0, cv::INTER_NEAREST);
    small.convertTo(input, CV_32FC3);
    cv::subtract(input, mean, input);
    cv::multiply(input, normal, input);
    scaled = prob * 255.f;
    cv::resize(scaled, resized, crop.size(), 0, 0, cv::INTER_LINEAR);
    cv::copyMakeBorder(resized, placed, crop.y, kSegH - crop.height - crop.y,
                       crop.x, kSegW - crop.width - crop.x, cv::BORDER_CONSTANT,
                       cv::Scalar(0));
    placed.convertTo(mask, CV_8U);
    benchmark::DoNotOptimize(input.data);
    benchmark::DoNotOptimize(mask.data);
  }
}
BENCHMARK(BM_HairRun720p_OpenCv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
