// Eleven makeup slots on two faces over a 720 × 1280 frame, per frame: the
// path of a device that reads the frame buffer in the shader beside the
// layer composition of one that cannot, and beside a plain one-texture
// pass over the same frame, all in the same run. Targets: the fetch path
// no slower than the layer path, and within 4x of the plain pass.
// Iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted. The meshes are delivered anew every frame, as the fitting
// algorithm does.
#include <GLES3/gl3.h>

#include <memory>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/component/image_components.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/testing/makeup_kit.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/rhi/gl_device.h"

namespace {

using marlo::SharedRef;
using marlo::algorithm::Face3dData;

constexpr int kW = 720;
constexpr int kH = 1280;

struct MakeupScene {
  SharedRef<marlo::Engine> engine;
  SharedRef<marlo::RHITexture2D> frame;
  SharedRef<marlo::RHIRenderTarget> out;
  SharedRef<marlo::algorithm::AlgEngine> alg;
  SharedRef<marlo::MakeupComponent> makeup;
  std::vector<SharedRef<Face3dData>> meshes;  // one per slot
  std::unique_ptr<marlo::makeup_kit::MakeupTempDir> dir;
};

// Null when the engine cannot be made (the caller skips).
std::unique_ptr<MakeupScene> MakeScene(bool with_makeup) {
  auto s = std::make_unique<MakeupScene>();
  s->engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
  s->engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!s->engine->InitGL(false))
    return nullptr;
  marlo::RHIDevice* d = s->engine->GetDevice().get();
  std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24) | 0x20;
  s->frame = d->NewTexture(marlo::RHITextureDescriptor::Create(
                               marlo::kPixelFormatRGBA8888, {kW, kH, 1}),
                           pixels.data());
  s->out = d->NewRenderTarget({kW, kH, 1}, 2);
  if (!with_makeup)
    return s;
  s->dir = std::make_unique<marlo::makeup_kit::MakeupTempDir>();
  marlo::makeup_kit::WriteMorphFiles(s->dir->path(), {});
  s->alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(s->engine.get());
  s->alg->SetAlgModelPath(3, s->dir->path());
  s->makeup = marlo::MakeupComponent::Create(s->engine.get(), s->alg);
  s->makeup->SetTexture(s->frame);
  // Artwork: a 256 × 256 translucent pattern per slot.
  std::vector<uint8_t> art(256 * 256 * 4);
  // Modes: overlay, multiply and soft light shared by pairs, normal for two.
  const int kModes[11] = {12, 3, 0, 3, 12, 13, 11, 13, 3, 0, 11};
  for (int t = 0; t < 11; ++t) {
    for (size_t i = 0; i < art.size(); i += 4) {
      const uint8_t a = static_cast<uint8_t>(100 + (i / 4 + t * 37) % 120);
      art[i] = static_cast<uint8_t>((40 + 20 * t) * a / 255);
      art[i + 1] = static_cast<uint8_t>(90 * a / 255);
      art[i + 2] = static_cast<uint8_t>((200 - 15 * t) * a / 255);
      art[i + 3] = a;
    }
    auto image = marlo::CreateRef<marlo::ImageComponent>(s->engine.get());
    image->SetTexture(
        d->NewTexture(marlo::RHITextureDescriptor::Create(
                          marlo::kPixelFormatRGBA8888, {256, 256, 1}),
                      art.data()));
    s->makeup->SetMakeupSprite(t, image);
    s->makeup->SetMakeupBlendMode(t, kModes[t]);
    s->makeup->SetMakeupFemaleAlpha(t, t % 2 ? 0.6f : 0.8f);
    // Two faces of 300 × 380 pixels; the under-eye slot has the 190
    // points its morph pairs with.
    const bool wocan = t == static_cast<int>(marlo::MakeupType::Wocan);
    s->meshes.push_back(marlo::makeup_kit::MakeFaceMesh(
        s->engine.get(), {{60, 300, 300, 380}, {380, 640, 300, 380}}, kW, kH,
        true, wocan ? 19 : 10, 10));
  }
  return s;
}

void Deliver(MakeupScene& s, std::vector<SharedRef<Face3dData>>* frame) {
  frame->clear();
  for (int t = 0; t < 11; ++t) {
    SharedRef<Face3dData> copy = marlo::CreateRef<Face3dData>(s.engine.get());
    const Face3dData& m = *s.meshes[t];
    copy->vertices = m.vertices;
    copy->tex_coords = m.tex_coords;
    copy->indices = m.indices;
    copy->size_record = m.size_record;
    copy->poses = m.poses;
    copy->face_count = m.face_count;
    copy->reserved_value = 0x2;
    frame->push_back(copy);
    s.makeup->OnFaceData(t, copy.get());
  }
}

// Argument: 0 framebuffer fetch, 1 layer composition.
void BM_MarloMakeupSlots(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  const bool layers = state.range(0) == 1;
  marlo::GLDevice::ForceNoFramebufferFetchForTesting(layers);
  std::unique_ptr<MakeupScene> s = MakeScene(true);
  if (!s) {
    marlo::GLDevice::ForceNoFramebufferFetchForTesting(false);
    state.SkipWithError("no engine device");
    return;
  }
  std::vector<SharedRef<Face3dData>> frame;
  for (auto _ : state) {
    Deliver(*s, &frame);
    s->out->Begin();
    s->makeup->Draw(marlo::Mat4::Identity());
    s->out->End();
    glFinish();
  }
  if (s->makeup->HasFramebufferFetch() == layers)
    state.SkipWithError("the device did not take the asked path");
  state.SetLabel(layers ? "layers" : "fetch");
  state.counters["layers"] = s->makeup->LayersDrawnForTesting();
  state.counters["frames/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  s.reset();
  marlo::GLDevice::ForceNoFramebufferFetchForTesting(false);
}
BENCHMARK(BM_MarloMakeupSlots)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: the frame drawn once through a plain sprite.
void BM_MarloMakeupPlainPass(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  std::unique_ptr<MakeupScene> s = MakeScene(false);
  if (!s) {
    state.SkipWithError("no engine device");
    return;
  }
  auto sprite = marlo::CreateRef<marlo::SpriteComponent>(s->engine.get());
  sprite->SetTexture(s->frame);
  for (auto _ : state) {
    s->out->Begin();
    sprite->Draw(marlo::Mat4::Identity());
    s->out->End();
    glFinish();
  }
  state.counters["frames/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MarloMakeupPlainPass)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
