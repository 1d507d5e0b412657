// One sticker blended over a 720 × 1280 frame by a blend mode other than
// normal: in one pass reading the frame back (framebuffer fetch) beside
// the two-pass compose (frame copy, sticker into a cleared target, compose
// draw) in the same run. Target: the fetch path is no slower. Iterations
// end with glFinish, so the GPU's (here llvmpipe's) time is counted.
#include <GLES3/gl3.h>

#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/component/image_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/rhi/gl_device.h"

namespace {

using marlo::SharedRef;

// Argument: 0 framebuffer fetch, 1 forced two-pass.
void BM_MarloStickerBlend(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  const bool two_pass = state.range(0) == 1;
  marlo::GLDevice::ForceNoFramebufferFetchForTesting(two_pass);
  SharedRef<marlo::Engine> engine(new marlo::Engine(false));
  engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  if (!engine->InitGL(false)) {
    marlo::GLDevice::ForceNoFramebufferFetchForTesting(false);
    state.SkipWithError("no engine device");
    return;
  }
  constexpr int kW = 720, kH = 1280;
  marlo::RHIDevice* d = engine->GetDevice().get();
  std::vector<uint8_t> pixels(static_cast<size_t>(kW) * kH * 4);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  auto texture = d->NewTexture(marlo::RHITextureDescriptor::Create(
                                   marlo::kPixelFormatRGBA8888, {kW, kH, 1}),
                               pixels.data());
  auto background = marlo::CreateRef<marlo::SpriteComponent>(engine.get());
  background->SetTexture(texture);
  auto image = marlo::CreateRef<marlo::ImageComponent>(engine.get());
  image->SetTexture(texture);
  image->SetBlendMode(12, false);  // overlay
  SharedRef<marlo::RHIRenderTarget> out = d->NewRenderTarget({kW, kH, 1}, 2);
  for (auto _ : state) {
    out->Begin();
    background->Draw(marlo::Mat4::Identity());
    image->Draw(marlo::Mat4::Identity());
    out->End();
    glFinish();
  }
  if (image->IsComposePass() != two_pass)
    state.SkipWithError("the device did not take the asked path");
  state.SetLabel(two_pass ? "two-pass" : "fetch");
  state.counters["frames/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  marlo::GLDevice::ForceNoFramebufferFetchForTesting(false);
}
BENCHMARK(BM_MarloStickerBlend)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
