// Face shaping and face detection per frame, each beside its reference in
// the same run:
//  - one face-shape mesh pass at 720 × 1280 (the warp's 20 × 20 mesh of a
//    face 400 pixels wide, BigEye and ThinFace on), beside OpenCV's
//    cv::remap of the same piecewise-affine map on the CPU (target: within
//    2×) and beside one plain one-texture GL pass (target: within 1.5×);
//  - the face detector's own work per frame with the scripted double at
//    720 × 1280 (record conversion, mapping, observers, the point overlay),
//    beside the double's call alone. Target: at most 1 ms;
//  - the principal-axis minimiser's function evaluations on Rosenbrock's
//    function from (−1.2, 1), beside scipy's Powell on the same function
//    from the same point, run by /usr/bin/python3 in the same run (target:
//    within 2× the count).
// GL iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted.
#include <GLES3/gl3.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/praxis_minimize.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/component/shape_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/render_cache.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "nexa/face/nexa_face_shape_beauty.h"
#include "opencv2/imgproc.hpp"
#include "platform/testing/headless_gl.h"

namespace {

using marlo::SharedRef;

constexpr int kShapeW = 720;
constexpr int kShapeH = 1280;
constexpr float kFaceSide = 400.f;

bool ShapeBenchContext() {
  static bool ok = [] {
    platform::testing::UseHeadlessGl();
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    static marlo::TestEntry entry;
    static SharedRef<marlo::ZephEAGLContext> context =
        marlo::CreateRef<marlo::ZephEAGLContext>(&entry);
    return context && context->Create(nullptr, false) == 0;
  }();
  return ok;
}

// The canonical 106-point face of the face-buffing resources, 400 pixels
// wide in the middle of the frame, in pixels.
std::vector<float> CanonicalFacePixels() {
  std::ifstream in(std::string(TAVO_MARLO_RESOURCES) +
                   "/marlo_res/facebuffing/lucet_texcoord_240.txt");
  int count = 0;
  in >> count;
  std::vector<float> points;
  for (int i = 0; i < 106 && in; ++i) {
    float u = 0, v = 0;
    in >> u >> v;
    points.push_back(kShapeW / 2.f + (u - 0.5f) * kFaceSide);
    points.push_back(kShapeH / 2.f + (v - 0.5f) * kFaceSide);
  }
  return points;
}

// The warp's mesh for that face with BigEye (7) and ThinFace (2) at 60.
bool FaceShapeMesh(marlo::algorithm::TriangleShapeData* mesh) {
  std::vector<float> landmarks = CanonicalFacePixels();
  if (landmarks.size() != 212)
    return false;
  for (size_t i = 0; i < landmarks.size(); i += 2) {
    landmarks[i] /= kShapeW;
    landmarks[i + 1] /= kShapeH;
  }
  nexa_face_shape_beauty_context* ctx = nexa_face_shape_beauty_create(20, 20);
  if (!ctx)
    return false;
  for (int k : {2, 7}) {
    nexa_face_shape_beauty_set_float_param(k, ctx, 60.f);
    nexa_face_shape_beauty_set_int_param(k, 1, ctx);
  }
  float* positions = nullptr;
  float* coords = nullptr;
  uint16_t* indices = nullptr;
  int vertices = 0, triangles = 0;
  float pose[3] = {0, 0, 0};
  const int rc = nexa_face_shape_beauty_run(
      &positions, &coords, &indices, &vertices, &triangles, landmarks.data(),
      pose, kShapeW, kShapeH, ctx);
  if (rc == 0 && vertices > 0) {
    mesh->vertices.assign(positions, positions + 2 * vertices);
    mesh->tex_coords.assign(coords, coords + 2 * vertices);
    mesh->indices.assign(indices, indices + 3 * triangles);
  }
  nexa_face_shape_beauty_destroy(&ctx);
  return rc == 0 && vertices > 0;
}

struct ShapeBenchFrame {
  bool Make(benchmark::State& state) {
    if (!ShapeBenchContext()) {
      state.SkipWithError("no OpenGL ES context");
      return false;
    }
    engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
    engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    if (!engine->InitGL(false)) {
      state.SkipWithError("no engine device");
      return false;
    }
    cv::Mat picture(kShapeH, kShapeW, CV_8UC4);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);
    frame = engine->GetDevice()->NewTexture(
        marlo::RHITextureDescriptor::Create(2, {kShapeW, kShapeH, 1}),
        picture.data);
    out = engine->GetDevice()->NewRenderTarget({kShapeW, kShapeH, 1}, 2);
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
  ~ShapeBenchFrame() {
    frame = nullptr;
    out = nullptr;
    if (engine)
      engine->Release();
  }
  SharedRef<marlo::Engine> engine;
  SharedRef<marlo::RHITexture2D> frame;
  SharedRef<marlo::RHIRenderTarget> out;
};

void BM_FaceShapeWarpPass(benchmark::State& state) {
  ShapeBenchFrame f;
  if (!f.Make(state))
    return;
  std::vector<marlo::algorithm::TriangleShapeData> meshes(1);
  if (!FaceShapeMesh(&meshes[0])) {
    state.SkipWithError("the warp made no mesh");
    return;
  }
  auto shape = marlo::CreateRef<marlo::ShapeComponent>(f.engine.get(), nullptr);
  shape->SetTexture(f.frame);
  shape->SetShapeActive(true);
  shape->SetShapeData(meshes, 1);
  f.Draw(shape.get());  // program built, buffers made
  for (auto _ : state)
    f.Draw(shape.get());
  state.counters["triangles"] =
      static_cast<double>(meshes[0].indices.size() / 3);
  shape = nullptr;
}
BENCHMARK(BM_FaceShapeWarpPass)->Unit(benchmark::kMillisecond);

// The reference: one plain one-texture pass of the same size.
void BM_FaceShapePlainPass(benchmark::State& state) {
  ShapeBenchFrame f;
  if (!f.Make(state))
    return;
  auto plain = marlo::CreateRef<marlo::SpriteComponent>(f.engine.get());
  plain->SetTexture(f.frame);
  f.Draw(plain.get());
  for (auto _ : state)
    f.Draw(plain.get());
  plain = nullptr;
}
BENCHMARK(BM_FaceShapePlainPass)->Unit(benchmark::kMillisecond);

// The mesh as a dense map for cv::remap: every pixel centre inside a
// triangle of positions samples the image where the same barycentric
// weights put it among the triangle's sample positions; pixels no
// triangle covers keep their place. Built once, not timed.
void BuildRemap(const marlo::algorithm::TriangleShapeData& mesh,
                cv::Mat* map_x,
                cv::Mat* map_y) {
  map_x->create(kShapeH, kShapeW, CV_32F);
  map_y->create(kShapeH, kShapeW, CV_32F);
  for (int y = 0; y < kShapeH; ++y) {
    for (int x = 0; x < kShapeW; ++x) {
      map_x->at<float>(y, x) = static_cast<float>(x);
      map_y->at<float>(y, x) = static_cast<float>(y);
    }
  }
  auto px = [&](int v) {
    return (mesh.vertices[2 * v] + 1.f) * 0.5f * kShapeW;
  };
  auto py = [&](int v) {
    return (mesh.vertices[2 * v + 1] + 1.f) * 0.5f * kShapeH;
  };
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const int a = mesh.indices[t], b = mesh.indices[t + 1],
              c = mesh.indices[t + 2];
    const float ax = px(a), ay = py(a), bx = px(b), by = py(b), cx = px(c),
                cy = py(c);
    const float det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
    if (fabsf(det) < 1e-6f)
      continue;
    const int x0 =
        std::max(0, static_cast<int>(floorf(std::min({ax, bx, cx}))));
    const int x1 =
        std::min(kShapeW - 1, static_cast<int>(ceilf(std::max({ax, bx, cx}))));
    const int y0 =
        std::max(0, static_cast<int>(floorf(std::min({ay, by, cy}))));
    const int y1 =
        std::min(kShapeH - 1, static_cast<int>(ceilf(std::max({ay, by, cy}))));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const float qx = x + 0.5f, qy = y + 0.5f;
        const float wa = ((by - cy) * (qx - cx) + (cx - bx) * (qy - cy)) / det;
        const float wb = ((cy - ay) * (qx - cx) + (ax - cx) * (qy - cy)) / det;
        const float wc = 1.f - wa - wb;
        if (wa < 0 || wb < 0 || wc < 0)
          continue;
        const float* s = mesh.tex_coords.data();
        map_x->at<float>(y, x) =
            (wa * s[2 * a] + wb * s[2 * b] + wc * s[2 * c]) * kShapeW - 0.5f;
        map_y->at<float>(y, x) =
            (wa * s[2 * a + 1] + wb * s[2 * b + 1] + wc * s[2 * c + 1]) *
                kShapeH -
            0.5f;
      }
    }
  }
}

void BM_FaceShapeWarp_CvRemap(benchmark::State& state) {
  marlo::algorithm::TriangleShapeData mesh;
  if (!FaceShapeMesh(&mesh)) {
    state.SkipWithError("the warp made no mesh");
    return;
  }
  cv::Mat map_x, map_y;
  BuildRemap(mesh, &map_x, &map_y);
  cv::Mat picture(kShapeH, kShapeW, CV_8UC4), out;
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  for (auto _ : state) {
    cv::remap(picture, out, map_x, map_y, cv::INTER_LINEAR,
              cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_FaceShapeWarp_CvRemap)->Unit(benchmark::kMillisecond);

// The detector with the scripted double finding one face per frame.
struct DetectorBench {
  bool Make(benchmark::State& state, bool overlay) {
    if (overlay && !ShapeBenchContext()) {
      state.SkipWithError("no OpenGL ES context");
      return false;
    }
    engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
    engine->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    if (overlay && !engine->InitGL(false)) {
      state.SkipWithError("no engine device");
      return false;
    }
    alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
    alg->SetOutRect(marlo::Rect(0, 0, kShapeW, kShapeH), 0);
    alg->show_face_detect_points = overlay;
    library = std::make_shared<marlo::algorithm::ScriptedNexaFace>();
    // The detector sees the frame at half size.
    const std::vector<float> pixels = CanonicalFacePixels();
    nexa_face_entry face = marlo::algorithm::ScriptedNexaFace::MakeFace(
        std::vector<float>{160, 440, 360, 640}.data(), 0.95f, 0.05f, 0.1f,
        0.02f);
    for (size_t i = 0; i < pixels.size() && i < 212; ++i)
      face.landmarks[i] = pixels[i] / 2;
    library->AddFrame({0, {face}});
    detector = std::make_shared<marlo::algorithm::AlgNexaFaceDetect>(alg.get(),
                                                                     library);
    detector->Init();
    auto observer = marlo::CreateRef<marlo::algorithm::AlgFaceInfoFunc>(
        engine.get(), this, [this](marlo::algorithm::TFaceInfos* infos) {
          delivered += infos ? infos->GetFaceCount() : 0;
        });
    detector->RegisterFunc(observer);
    rgb.assign(static_cast<size_t>(kShapeW) * kShapeH * 3, 90);
    input = marlo::CreateRef<marlo::algorithm::AlgInputData>(
        engine.get(), rgb.data(),
        marlo::algorithm::AlgSize{kShapeW, kShapeH, 0},
        marlo::algorithm::kAlgImageRGB, 0, 0, 0.f, 0, 0, 4);
    return true;
  }
  ~DetectorBench() {
    input = nullptr;
    detector.reset();
    alg = nullptr;
    if (engine)
      engine->Release();
  }
  SharedRef<marlo::Engine> engine;
  SharedRef<marlo::algorithm::AlgEngine> alg;
  std::shared_ptr<marlo::algorithm::ScriptedNexaFace> library;
  std::shared_ptr<marlo::algorithm::AlgNexaFaceDetect> detector;
  SharedRef<marlo::algorithm::AlgInputData> input;
  std::vector<uint8_t> rgb;
  int64_t delivered = 0;
};

void BM_FaceDetectorFrame(benchmark::State& state) {
  DetectorBench b;
  if (!b.Make(state, state.range(0) == 1))
    return;
  b.detector->DoRun(b.input, false);
  for (auto _ : state)
    b.detector->DoRun(b.input, false);
  state.counters["faces"] =
      static_cast<double>(b.delivered) / (state.iterations() + 1);
}
BENCHMARK(BM_FaceDetectorFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The reference: the double's call alone on the same picture.
void BM_FaceDetectorFrame_DoubleOnly(benchmark::State& state) {
  DetectorBench b;
  if (!b.Make(state, false))
    return;
  b.detector->DoRun(b.input, false);  // the double's context is made
  nexa_face_info* info = b.library->CreateInfo();
  nexa_face_detector_context* context =
      b.library->CreateDetectorContext(&b.library->config);
  nexa_image image{};
  image.width = kShapeW / 2;
  image.height = kShapeH / 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.library->DetectRun(info, &image, context));
  }
  b.library->DestroyDetectorContext(&context);
  b.library->DestroyInfo(&info);
}
BENCHMARK(BM_FaceDetectorFrame_DoubleOnly)->Unit(benchmark::kMicrosecond);

float Rosenbrock(const float* v, int, const void* evaluations) {
  ++*static_cast<int*>(const_cast<void*>(evaluations));
  const float a = 1.f - v[0], b = v[1] - v[0] * v[0];
  return a * a + 100.f * b * b;
}

void BM_PraxisRosenbrock(benchmark::State& state) {
  int evaluations = 0;
  float best = 0;
  for (auto _ : state) {
    evaluations = 0;
    float x[2] = {-1.2f, 1.f};
    best = marlo::algorithm::PraxisMinimize(2, 0, x, &evaluations, Rosenbrock,
                                            1e-5f, 1.f);
    benchmark::DoNotOptimize(best);
  }
  state.counters["evaluations"] = evaluations;
  state.counters["value"] = best;
}
BENCHMARK(BM_PraxisRosenbrock)->Unit(benchmark::kMicrosecond);

// scipy's Powell from the same point to the same tolerance: its count of
// evaluations, as a counter.
void BM_PraxisRosenbrock_ScipyPowell(benchmark::State& state) {
  const char* script =
      "/usr/bin/python3 -c \"import scipy.optimize as o;"
      "r=o.minimize(o.rosen,[-1.2,1.0],method='Powell',"
      "options={'xtol':1e-5,'ftol':1e-10});print(r.nfev,r.fun)\" 2>/dev/null";
  int nfev = -1;
  double fun = 0;
  for (auto _ : state) {
    FILE* p = popen(script, "r");
    if (!p) {
      state.SkipWithError("cannot start python3");
      return;
    }
    if (fscanf(p, "%d %lf", &nfev, &fun) != 2)
      nfev = -1;
    pclose(p);
  }
  if (nfev < 0) {
    state.SkipWithError("python3 with scipy did not answer");
    return;
  }
  state.counters["evaluations"] = nfev;
  state.counters["value"] = fun;
}
BENCHMARK(BM_PraxisRosenbrock_ScipyPowell)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
