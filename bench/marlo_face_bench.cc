// Face buffing and the face mosaic, each beside its reference in the same
// run:
//  - face masks plus face buffing at 720 × 1280 over one face, with
//    lipstick only (arg 0) and with every effect on (arg 1), GL passes
//    counted, beside one plain one-texture pass of the same size. Target:
//    everything on within 8 plain passes;
//  - the whole-frame mosaic pass at 720 × 1280, beside cv::resize down by
//    the cell size and back up with nearest sampling on the CPU. Target:
//    within 2×.
// GL iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted.
#include <GLES3/gl3.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/component/face_buffing_component.h"
#include "marlo/component/face_mosaic_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_device.h"
#include "opencv2/imgproc.hpp"

namespace {

using marlo::SharedRef;

constexpr int kFaceW = 720;
constexpr int kFaceH = 1280;

class FacePassCounter : public marlo::GLDrawObserver {
 public:
  FacePassCounter() { marlo::GLCommandBuffer::SetDrawObserverForTesting(this); }
  ~FacePassCounter() override {
    marlo::GLCommandBuffer::SetDrawObserverForTesting(nullptr);
  }
  void OnDraw(const marlo::GLDrawRecord&) override { ++count; }
  int64_t count = 0;
};

// The engine, a picture and a target of 720 × 1280 for one benchmark.
struct FaceBenchFrame {
  bool Make(benchmark::State& state) {
    if (!marlo_bench::GlContext()) {
      state.SkipWithError("no OpenGL ES context");
      return false;
    }
    engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
    engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    if (!engine->InitGL(false)) {
      state.SkipWithError("no engine device");
      return false;
    }
    cv::Mat picture(kFaceH, kFaceW, CV_8UC4);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);
    frame = engine->GetDevice()->NewTexture(
        marlo::RHITextureDescriptor::Create(2, {kFaceW, kFaceH, 1}),
        picture.data);
    out = engine->GetDevice()->NewRenderTarget({kFaceW, kFaceH, 1}, 2);
    return frame && out;
  }
  void Draw(marlo::SpriteComponent* c) {
    out->Begin();
    c->Draw(marlo::Mat4::Identity());
    out->End();
    glFinish();
    engine->GetRenderResultCache()->ClearResults();
    engine->GetRenderTargetCache()->OnFrame();
  }
  ~FaceBenchFrame() {
    frame = nullptr;
    out = nullptr;
    if (engine)
      engine->Release();
  }
  SharedRef<marlo::Engine> engine;
  SharedRef<marlo::RHITexture2D> frame;
  SharedRef<marlo::RHIRenderTarget> out;
};

// One canonical face 400 pixels wide in the middle of the frame.
std::unique_ptr<marlo::algorithm::FakeFaceInfos> BenchFace(
    marlo::algorithm::AlgEngine* alg) {
  std::ifstream in(std::string(TAVO_MARLO_RESOURCES) +
                   "/marlo_res/facebuffing/lucet_texcoord_240.txt");
  int count = 0;
  in >> count;
  auto infos = std::make_unique<marlo::algorithm::FakeFaceInfos>(alg);
  marlo::algorithm::FakeFaceInfos::Face& face = infos->AddFace();
  for (auto& p : face.landmarks) {
    float u = 0, v = 0;
    in >> u >> v;
    p = {kFaceW / 2.f + (u - 0.5f) * 400.f, kFaceH / 2.f + (v - 0.5f) * 400.f};
  }
  face.box = marlo::Rect(kFaceW / 2.f - 200, kFaceH / 2.f - 200, 400, 400);
  return infos;
}

void BM_MarloFaceBuffing(benchmark::State& state) {
  FaceBenchFrame f;
  if (!f.Make(state))
    return;
  auto alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(f.engine.get());
  alg->SetOutRect(marlo::Rect(0, 0, kFaceW, kFaceH), 0);
  auto b = marlo::FaceBuffingComponent::Create(f.engine.get(), alg);
  b->SetTexture(f.frame);
  b->SetLipstick(0.6f);
  if (state.range(0) == 1) {
    for (auto set : {&marlo::FaceBuffingComponent::SetPouch,
                     &marlo::FaceBuffingComponent::SetNasolabialFolds,
                     &marlo::FaceBuffingComponent::SetWhiteTeeth,
                     &marlo::FaceBuffingComponent::SetBrightenEye,
                     &marlo::FaceBuffingComponent::SetBlush,
                     &marlo::FaceBuffingComponent::SetNeck,
                     &marlo::FaceBuffingComponent::SetForehead}) {
      ((*b).*set)(0.6f);
    }
  }
  auto face = BenchFace(alg.get());
  b->OnFaceInfo(face.get());
  f.Draw(b.get());  // programs built, images loaded
  FacePassCounter passes;
  for (auto _ : state)
    f.Draw(b.get());
  state.counters["passes"] = benchmark::Counter(
      static_cast<double>(passes.count) / state.iterations());
  b = nullptr;
  alg = nullptr;
}
BENCHMARK(BM_MarloFaceBuffing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reference: one plain one-texture pass of the same size.
void BM_MarloFacePlainPass(benchmark::State& state) {
  FaceBenchFrame f;
  if (!f.Make(state))
    return;
  auto plain = marlo::CreateRef<marlo::SpriteComponent>(f.engine.get());
  plain->SetTexture(f.frame);
  f.Draw(plain.get());
  for (auto _ : state)
    f.Draw(plain.get());
  plain = nullptr;
}
BENCHMARK(BM_MarloFacePlainPass)->Unit(benchmark::kMillisecond);

void BM_MarloMosaicWholeFrame(benchmark::State& state) {
  FaceBenchFrame f;
  if (!f.Make(state))
    return;
  auto alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(f.engine.get());
  auto m = marlo::FaceEffectsMosaicingComponent::Create(f.engine.get(), alg);
  m->SetTexture(f.frame);
  m->SetIntensity(-1.f);
  m->SetEnabled(true);
  f.Draw(m.get());
  for (auto _ : state)
    f.Draw(m.get());
  m = nullptr;
  alg = nullptr;
}
BENCHMARK(BM_MarloMosaicWholeFrame)->Unit(benchmark::kMillisecond);

// The same cells on the CPU: step 0.1 of the shorter side (72 pixels).
void BM_MarloMosaicWholeFrame_OpenCv(benchmark::State& state) {
  cv::Mat picture(kFaceH, kFaceW, CV_8UC4), small, out;
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  const int cell = kFaceW / 10;
  for (auto _ : state) {
    cv::resize(picture, small,
               cv::Size((kFaceW + cell - 1) / cell, (kFaceH + cell - 1) / cell),
               0, 0, cv::INTER_NEAREST);
    cv::resize(small, out, picture.size(), 0, 0, cv::INTER_NEAREST);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_MarloMosaicWholeFrame_OpenCv)->Unit(benchmark::kMillisecond);

}  // namespace
