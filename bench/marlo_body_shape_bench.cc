// The body shape's geometry on one 1080 × 1920 frame with all eight
// parameters set, split per stage (tracking and smoothing, contour, each
// pass's reshaping with its fit), and the warp fit of one 20 × 20 grid with
// 25 control points beside the same system solved by Eigen's Cholesky
// (LLT) and, once per run, by scipy's cho_factor/cho_solve timed in a
// python3 child (reported as the counter scipy_us). Target: the whole
// frame under 2 ms of CPU; the fit no slower than scipy.
//
// Beside them, the GL side of the same frame at 1080 × 1920: the body-shape
// component drawing the four meshes the geometry made (three off-screen
// copy-and-warp passes, then the last warp to the output), and, as the
// reference, one plain full-frame sprite pass of the same size. GL
// iterations end with glFinish, so the GPU's (here llvmpipe's) time counts.
#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/body_shape_processor.h"
#include "marlo/component/shape_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_device.h"
#include "testing/subprocess.h"

namespace {

using marlo::Vec2;
using marlo::algorithm::BodyShapeProcessor;

const std::array<Vec2, 18> kBenchBody = {{{540, 300},
                                          {540, 420},
                                          {420, 430},
                                          {380, 620},
                                          {370, 800},
                                          {660, 430},
                                          {700, 620},
                                          {710, 800},
                                          {470, 900},
                                          {465, 1250},
                                          {460, 1600},
                                          {610, 900},
                                          {615, 1250},
                                          {620, 1600},
                                          {515, 280},
                                          {565, 280},
                                          {490, 295},
                                          {590, 295}}};

std::vector<int32_t> BenchInput(int frame) {
  std::vector<int32_t> in{1};
  for (const Vec2& p : kBenchBody) {
    in.push_back(static_cast<int32_t>(p.x) + (frame % 3));
    in.push_back(static_cast<int32_t>(p.y) + (frame % 2));
    in.push_back(1);
  }
  return in;
}

const float kBenchPasses[4][8] = {{1, 1, 1, 1, 0, 0, 0, 0},
                                  {0, 0, 0, 0, 1, 1, 0, 0},
                                  {0, 0, 0, 0, 0, 0, 1, 0},
                                  {0, 0, 0, 0, 0, 0, 0, 1}};

// The whole frame: four passes as the algorithm runs them.
void BM_BodyShapeFrame(benchmark::State& state) {
  BodyShapeProcessor p;
  std::vector<int16_t> idx[4];
  std::vector<float> tex[4], pos[4];
  int frame = 0;
  for (auto _ : state) {
    const std::vector<int32_t> in = BenchInput(frame++);
    for (int pass = 0; pass < 4; ++pass) {
      p.TrackPoints(in, true, 1080, 1920);
      p.RunPass(kBenchPasses[pass], idx[pass], tex[pass], pos[pass]);
    }
    benchmark::DoNotOptimize(pos[0].data());
  }
}
BENCHMARK(BM_BodyShapeFrame)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

constexpr int kDrawW = 1080;
constexpr int kDrawH = 1920;

// A headless engine with a 1080 × 1920 input texture (a smooth gradient)
// and an output target of the same size.
struct BodyDrawFrame {
  bool Make(benchmark::State& state) {
    if (!marlo_bench::GlContext()) {
      state.SkipWithError("no OpenGL ES context");
      return false;
    }
    engine = marlo::SharedRef<marlo::Engine>(new marlo::Engine(false));
    engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    if (!engine->InitGL(false)) {
      state.SkipWithError("no engine device");
      return false;
    }
    std::vector<uint8_t> picture(static_cast<size_t>(kDrawW) * kDrawH * 4);
    for (int y = 0; y < kDrawH; ++y) {
      for (int x = 0; x < kDrawW; ++x) {
        uint8_t* px = &picture[(static_cast<size_t>(y) * kDrawW + x) * 4];
        px[0] = static_cast<uint8_t>(x * 255 / kDrawW);
        px[1] = static_cast<uint8_t>(y * 255 / kDrawH);
        px[2] = static_cast<uint8_t>((x + y) & 0xff);
        px[3] = 255;
      }
    }
    frame = engine->GetDevice()->NewTexture(
        marlo::RHITextureDescriptor::Create(2, {kDrawW, kDrawH, 1}),
        picture.data());
    out = engine->GetDevice()->NewRenderTarget({kDrawW, kDrawH, 1}, 2);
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
  ~BodyDrawFrame() {
    frame = nullptr;
    out = nullptr;
    if (engine)
      engine->Release();
  }
  marlo::SharedRef<marlo::Engine> engine;
  marlo::SharedRef<marlo::RHITexture2D> frame;
  marlo::SharedRef<marlo::RHIRenderTarget> out;
};

// The four passes' meshes of one frame, as the algorithm hands them to the
// component's observers.
std::vector<marlo::algorithm::TriangleShapeData> BodyMeshes() {
  BodyShapeProcessor p;
  std::vector<marlo::algorithm::TriangleShapeData> meshes(4);
  const std::vector<int32_t> in = BenchInput(0);
  for (int pass = 0; pass < 4; ++pass) {
    p.TrackPoints(in, true, kDrawW, kDrawH);
    p.RunPass(kBenchPasses[pass], meshes[pass].indices, meshes[pass].tex_coords,
              meshes[pass].vertices);
  }
  return meshes;
}

// The body-shape component drawing all four passes into the output.
void BM_BodyShapeGlDraw(benchmark::State& state) {
  BodyDrawFrame f;
  if (!f.Make(state))
    return;
  const std::vector<marlo::algorithm::TriangleShapeData> meshes = BodyMeshes();
  double triangles = 0;
  for (const auto& m : meshes) {
    if (m.indices.empty()) {
      state.SkipWithError("a pass made no mesh");
      return;
    }
    triangles += static_cast<double>(m.indices.size() / 3);
  }
  auto body =
      marlo::CreateRef<marlo::BodyShapeComponent>(f.engine.get(), nullptr);
  body->SetTexture(f.frame);
  body->SetShapeActive(true);
  body->UpdateShapeData(meshes, 1, 0);
  for (int i = 0; i < marlo::BodyShapeComponent::kInnerPasses; ++i) {
    body->GetPass(i)->SetShapeActive(true);
    body->GetPass(i)->UpdateShapeData(meshes, 1, i + 1);
  }
  f.Draw(body.get());  // programs built, buffers and targets made
  for (auto _ : state)
    f.Draw(body.get());
  state.counters["triangles"] = triangles;
  body = nullptr;
}
BENCHMARK(BM_BodyShapeGlDraw)->Unit(benchmark::kMillisecond);

// The reference: one plain one-texture pass over the whole frame.
void BM_BodyShapeGlPlainPass(benchmark::State& state) {
  BodyDrawFrame f;
  if (!f.Make(state))
    return;
  auto plain = marlo::CreateRef<marlo::SpriteComponent>(f.engine.get());
  plain->SetTexture(f.frame);
  f.Draw(plain.get());
  for (auto _ : state)
    f.Draw(plain.get());
  plain = nullptr;
}
BENCHMARK(BM_BodyShapeGlPlainPass)->Unit(benchmark::kMillisecond);

// One stage at a time; range(0): 0 tracking, 1 contour, 2 + p reshaping
// (with its fit) of pass p.
void BM_BodyShapeStage(benchmark::State& state) {
  const int stage = static_cast<int>(state.range(0));
  BodyShapeProcessor p;
  int frame = 0;
  for (auto _ : state) {
    const std::vector<int32_t> in = BenchInput(frame++);
    const float* params = kBenchPasses[stage >= 2 ? stage - 2 : 0];
    state.PauseTiming();
    p.TrackPoints(in, true, 1080, 1920);
    if (stage >= 1) {
      p.RecoverPoints();
      p.SmoothPoints();
    }
    if (stage >= 2)
      p.BuildContour();
    state.ResumeTiming();
    if (stage == 0) {
      p.TrackPoints(in, true, 1080, 1920);
      p.RecoverPoints();
      p.SmoothPoints();
    } else if (stage == 1) {
      p.BuildContour();
    } else {
      p.DeformParts(params);
      p.DeformHeadAndTorso(params);
    }
    benchmark::DoNotOptimize(p.meshVertices.data());
  }
}
BENCHMARK(BM_BodyShapeStage)
    ->DenseRange(0, 5)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

struct FitProblem {
  std::vector<Vec2> sources, targets;
  FitProblem() {
    for (int i = 0; i < 25; ++i) {
      const float x = 60.0f + (i % 5) * 230 + (i * 37) % 50;
      const float y = 100.0f + (i / 5) * 400 + (i * 53) % 70;
      sources.push_back(Vec2{x, y});
      targets.push_back(
          Vec2{x + ((i * 29) % 41) - 20.0f, y + ((i * 17) % 31) - 15.0f});
    }
  }
};

void BM_BodyWarpFit(benchmark::State& state) {
  FitProblem f;
  BodyShapeProcessor p;
  p.workWidth = 1080;
  p.workHeight = 1920;
  for (auto _ : state) {
    p.meshVertices.clear();
    p.meshTexCoords.clear();
    p.meshIndices.clear();
    p.BuildFittedMesh(f.sources, f.targets, 20, 20, Vec2{0, 0},
                      Vec2{1080, 1920});
    benchmark::DoNotOptimize(p.meshVertices.data());
  }
}
BENCHMARK(BM_BodyWarpFit)->Unit(benchmark::kMicrosecond);

// The same system and grid evaluation with Eigen's LLT (double precision).
void BM_BodyWarpFit_EigenReference(benchmark::State& state) {
  FitProblem f;
  const int n = 25;
  Eigen::MatrixXd s(n, 2), d(n, 2);
  for (int i = 0; i < n; ++i) {
    s(i, 0) = std::min(f.sources[i].x, 1079.0f) / 1080;
    s(i, 1) = f.sources[i].y / 1920;
    d(i, 0) = std::min(f.targets[i].x, 1079.0f) / 1080 - s(i, 0);
    d(i, 1) = f.targets[i].y / 1920 - s(i, 1);
  }
  const double inv = 1.0 / (0.2 * 0.2);
  Eigen::MatrixXd grid(400, 2);
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      grid(i * 20 + j, 0) = j < 19 ? j * (1080.0 / 19) / 1080 : 1079.0 / 1080;
      grid(i * 20 + j, 1) = i < 19 ? i * (1920.0 / 19) / 1920 : 1919.0 / 1920;
    }
  }
  for (auto _ : state) {
    Eigen::MatrixXd k(n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j)
        k(i, j) = std::exp(
            std::max(-(s.row(i) - s.row(j)).squaredNorm() * inv, -40.0));
      k(i, i) += 0.1;
    }
    const Eigen::MatrixXd w = k.llt().solve(d);
    Eigen::MatrixXd out = grid;
    for (int g = 0; g < 400; ++g) {
      for (int i = 0; i < n; ++i) {
        const double e = std::exp(
            std::max(-(grid.row(g) - s.row(i)).squaredNorm() * inv, -40.0));
        out.row(g) += e * w.row(i);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  // scipy on the same system, timed once in a child.
  static double scipy_us = -1;
  if (scipy_us < 0) {
    int code = -1;
    const std::string text = test::RunProgram(
        {"/usr/bin/python3", "-c",
         "import timeit\n"
         "setup='''\n"
         "import numpy as np\n"
         "from scipy.linalg import cho_factor, cho_solve\n"
         "s=np.random.rand(25,2); d=np.random.rand(25,2)*0.02\n"
         "g=np.stack(np.meshgrid(np.linspace(0,1,20),np.linspace(0,1,20)),"
         "-1).reshape(-1,2)\n"
         "def k(a,b): return np.exp(np.maximum(-((a[:,None]-b[None])**2)"
         ".sum(2)/0.04,-40))\n"
         "'''\n"
         "stmt='w=cho_solve(cho_factor(k(s,s)+0.1*np.eye(25)),d); "
         "o=g+k(g,s)@w'\n"
         "n=2000\n"
         "print(min(timeit.repeat(stmt,setup,number=n,repeat=3))/n*1e6)"},
        &code);
    scipy_us = code == 0 ? std::atof(text.c_str()) : 0;
  }
  state.counters["scipy_us"] = scipy_us;
}
BENCHMARK(BM_BodyWarpFit_EigenReference)->Unit(benchmark::kMicrosecond);

}  // namespace
