// Face shaping and face detection per frame, each beside its reference in
// the same run:
//  - one face-shape mesh pass at 720 × 1280 (the warp's 20 × 20 mesh of a
//    face 400 pixels wide, BigEye and ThinFace on), beside OpenCV's
//    cv::remap of the same piecewise-affine map on the CPU (target: within
//    2×) and beside one plain one-texture GL pass (target: within 1.5×);
//  - the face detector's own work per frame with the scripted double at
//    720 × 1280 (record conversion, mapping, observers, the point overlay),
//    beside the double's call alone. Target: at most 1 ms;
//  - one automatic face-shape search (feature network, template choice and
//    the 16-variable fit): the fit alone, and the whole search posted to
//    the algorithm's worker and waited for, wall time (target: under 1 s).
//    The network is the tests' slice stand-in for the trained one (no
//    trained weights exist here), so the figure is the search's own cost
//    with a near-free network;
//  - the principal-axis minimiser's function evaluations on Rosenbrock's
//    function from (−1.2, 1) and on the search's 16-variable fit loss from
//    0, each beside scipy's Powell on the same function from the same
//    point, run by /usr/bin/python3 in the same run (target: within 2× the
//    count). For the fit loss, Python asks this process for every value
//    over a pipe, so both minimisers see the very same function.
// GL iterations end with glFinish, so the GPU's (here llvmpipe's) time is
// counted.
#include <GLES3/gl3.h>
#include <math.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_auto_face_shape.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/praxis_minimize.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/component/shape_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_device.h"
#include "nexa/face/nexa_face_shape_beauty.h"
#include "opencv2/imgproc.hpp"
#include "ulmo/testing/model_builder.h"

namespace {

using marlo::SharedRef;

constexpr int kShapeW = 720;
constexpr int kShapeH = 1280;
constexpr float kFaceSide = 400.f;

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
    if (overlay && !marlo_bench::GlContext()) {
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

// A search's files in a temporary folder: the network copies input
// elements 151..214 to its 64 outputs; every template is the face of
// SearchFace() with a narrower jaw and larger eyes, scaled, at pose 0.
struct SearchFolder {
  SearchFolder() {
    char name[] = "/tmp/face_shape_bench_XXXXXX";
    const char* made = mkdtemp(name);
    path = made ? made : "";
  }
  ~SearchFolder() {
    for (const char* f : {"/faceshape.ulmo", "/faceshape.emb", "/faceshape.lms",
                          "/faceshape.pose"}) {
      remove((path + f).c_str());
    }
    rmdir(path.c_str());
  }
  bool Write(const std::vector<marlo::Vec2>& face) {
    Ulmo::testkit::ModelBuilder b;
    const int x = b.addInput("x", {1, 215});
    const int head = b.addTensor("zz_head");
    const int out = b.addTensor("out");
    Ulmo::SliceParamsT slice;
    slice.axis = 1;
    slice.slicePoints = {151};
    b.addOp(Ulmo::OpType::Slice, "slice", {x}, {head, out},
            Ulmo::testkit::makeParam(Ulmo::OpParameter::SliceParams, slice));
    b.addOutputName("out");
    const std::vector<uint8_t> model = b.finish();
    using Templates = marlo::algorithm::FaceTemplates;
    std::vector<float> emb(Templates::kCount * Templates::kEmbedDim, 0.f);
    std::vector<float> lms, poses;
    for (int t = 0; t < Templates::kCount; ++t) {
      // A narrower jaw and larger eyes than the user's: the fit has work.
      for (size_t i = 0; i < face.size(); ++i) {
        marlo::Vec2 v = face[i];
        if (i <= 32)
          v.x = 320.f + (v.x - 320.f) * 0.9f;
        if (i >= 52 && i <= 63) {
          const float cx = i < 58 ? 256.f : 384.f;
          v.x = cx + (v.x - cx) * 1.15f;
          v.y = 201.6f + (v.y - 201.6f) * 1.15f;
        }
        lms.push_back(v.x * 0.8f);
        lms.push_back(v.y * 0.8f);
      }
      poses.insert(poses.end(), {0.f, 0.f, 0.f});
    }
    auto put = [&](const char* name, const void* data, size_t bytes) {
      std::ofstream f(path + name, std::ios::binary);
      f.write(static_cast<const char*>(data),
              static_cast<std::streamsize>(bytes));
      return static_cast<bool>(f);
    };
    return !path.empty() &&
           put("/faceshape.ulmo", model.data(), model.size()) &&
           put("/faceshape.emb", emb.data(), emb.size() * sizeof(float)) &&
           put("/faceshape.lms", lms.data(), lms.size() * sizeof(float)) &&
           put("/faceshape.pose", poses.data(), poses.size() * sizeof(float));
  }
  std::string path;
};

// A frontal face in pixels of a 640 × 480 frame, laid out like the
// detector's landmarks (the search tests' face).
std::vector<marlo::Vec2> SearchFace() {
  std::vector<marlo::Vec2> p(106, marlo::Vec2{0.5f, 0.5f});
  const float kPi = 3.14159265f;
  for (int i = 0; i <= 32; ++i)
    p[i] = {0.5f - 0.2f * cosf(kPi * i / 32),
            0.45f + 0.25f * sinf(kPi * i / 32)};
  for (int i = 33; i <= 42; ++i)
    p[i] = {i < 38 ? 0.32f + 0.035f * (i - 33) : 0.52f + 0.035f * (i - 38),
            0.35f};
  for (int i = 43; i <= 46; ++i)
    p[i] = {0.5f, 0.42f + 0.03f * (i - 43)};
  for (int i = 47; i <= 51; ++i)
    p[i] = {0.46f + 0.02f * (i - 47), i == 49 ? 0.56f : 0.55f};
  const float eye[6][2] = {{-0.04f, 0}, {-0.02f, -0.01f}, {0.02f, -0.01f},
                           {0.04f, 0},  {0.02f, 0.01f},   {-0.02f, 0.01f}};
  for (int k = 0; k < 6; ++k) {
    p[52 + k] = {0.4f + eye[k][0], 0.42f + eye[k][1]};
    p[58 + k] = {0.6f + eye[k][0], 0.42f + eye[k][1]};
  }
  for (int i = 64; i <= 79; ++i)
    p[i] = {0.35f + 0.02f * (i - 64), 0.38f};
  p[80] = {0.45f, 0.52f};
  p[81] = {0.55f, 0.52f};
  p[82] = {0.47f, 0.54f};
  p[83] = {0.53f, 0.54f};
  for (int k = 0; k < 12; ++k) {
    const float a = kPi * k / 6;
    p[84 + k] = {0.5f - 0.07f * cosf(a), 0.63f - 0.03f * sinf(a)};
  }
  for (int k = 0; k < 8; ++k) {
    const float a = kPi * k / 4;
    p[96 + k] = {0.5f - 0.05f * cosf(a), 0.63f - 0.01f * sinf(a)};
  }
  p[104] = {0.4f, 0.42f};
  p[105] = {0.6f, 0.42f};
  for (marlo::Vec2& v : p)
    v = marlo::Vec2{v.x * 640.f, v.y * 480.f};
  return p;
}

// The search with its files written and its network, templates and warp
// loaded; `async` as the constructor leaves it, or inline.
struct SearchBench {
  using Search = marlo::algorithm::AlgAutoFaceShape;
  bool Make(benchmark::State& state, bool async) {
    face = SearchFace();
    if (!folder.Write(face)) {
      state.SkipWithError("cannot write the search's files");
      return false;
    }
    engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
    alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
    alg->SetAlgModelPath(Search::kBizType, folder.path);
    search = std::make_shared<Search>(alg.get());
    if (!async)
      alg->SetBizAsync(Search::kBizType, false);
    if (!search->Init([](const float*, const int8_t*) { return 0; })) {
      state.SkipWithError("the search did not initialise");
      return false;
    }
    search->SetEnabled(true);
    snapshot.landmarks = face;
    snapshot.pose = marlo::Vec3{0.01f, 0.01f, 0.f};
    snapshot.visibility = 106.f;
    snapshot.area = 240.f * 260.f;
    snapshot.width = 640;
    snapshot.height = 480;
    return true;
  }
  ~SearchBench() {
    search.reset();
    alg = nullptr;
    if (engine)
      engine->Release();
  }
  SearchFolder folder;
  std::vector<marlo::Vec2> face;
  SharedRef<marlo::Engine> engine;
  SharedRef<marlo::algorithm::AlgEngine> alg;
  std::shared_ptr<Search> search;
  Search::FaceSnapshot snapshot;
};

void BM_AutoFaceShapeSearch(benchmark::State& state) {
  SearchBench b;
  if (!b.Make(state, false))
    return;
  float loss = 0;
  for (auto _ : state) {
    float p16[SearchBench::Search::kFitTypes] = {};
    loss = b.search->FitShapeParams(p16, b.snapshot);
    benchmark::DoNotOptimize(p16);
  }
  state.counters["loss"] = loss;
}
BENCHMARK(BM_AutoFaceShapeSearch)->Unit(benchmark::kMillisecond);

// One search as the engine runs it: the face handed over as a face
// information, the task posted to the algorithm's worker, and the render
// thread waiting until the worker is idle again.
void BM_AutoFaceShapeSearchOnWorker(benchmark::State& state) {
  SearchBench b;
  if (!b.Make(state, true))
    return;
  marlo::algorithm::FakeFaceInfos infos(b.alg.get());
  infos.GetSizeRecord()->width = 640;
  infos.GetSizeRecord()->height = 480;
  marlo::algorithm::FakeFaceInfos::Face& face = infos.AddFace();
  std::copy(b.face.begin(), b.face.end(), face.landmarks.begin());
  face.scores.fill(1.f);
  face.box = marlo::Rect(190, 100, 260, 280);
  face.pose = b.snapshot.pose;
  b.search->OnFaceInfo(&infos);
  int64_t searches = 0;
  for (auto _ : state) {
    // Keep the search going: it would end once it delivered.
    b.search->SetEnabled(false);
    b.search->SetEnabled(true);
    b.search->DoRun(nullptr, false);
    searches += b.search->IsSearching() ? 1 : 0;
    while (b.search->IsSearching())
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  state.counters["posted"] =
      static_cast<double>(searches) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AutoFaceShapeSearchOnWorker)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The 16-variable fit loss of the search's face, counting its evaluations.
struct FitLossCounter {
  SearchBench::Search* search = nullptr;
  const SearchBench::Search::FitProblem* problem = nullptr;
  int evaluations = 0;
  float At(const float* p16) {
    ++evaluations;
    return search->FitLoss(*problem, p16);
  }
};

float CountedFitLoss(const float* x, int, const void* context) {
  return static_cast<FitLossCounter*>(const_cast<void*>(context))->At(x);
}

void BM_PraxisFitLoss(benchmark::State& state) {
  SearchBench b;
  if (!b.Make(state, false))
    return;
  SearchBench::Search::FitProblem problem;
  if (!b.search->PrepareFit(b.snapshot, &problem)) {
    state.SkipWithError("the face could not be prepared");
    return;
  }
  FitLossCounter counter{b.search.get(), &problem, 0};
  float best = 0;
  for (auto _ : state) {
    counter.evaluations = 0;
    float p16[SearchBench::Search::kFitTypes] = {};
    // The search's own settings.
    best = marlo::algorithm::PraxisMinimize(SearchBench::Search::kFitTypes, 0,
                                            p16, &counter, CountedFitLoss,
                                            0.003f, 200.0f);
    benchmark::DoNotOptimize(p16);
  }
  state.counters["evaluations"] = counter.evaluations;
  state.counters["value"] = best;
}
BENCHMARK(BM_PraxisFitLoss)->Unit(benchmark::kMillisecond);

// scipy's Powell on the same loss from 0: Python writes each point it wants
// as a line, this process answers with the loss there.
void BM_PraxisFitLoss_ScipyPowell(benchmark::State& state) {
  SearchBench b;
  if (!b.Make(state, false))
    return;
  SearchBench::Search::FitProblem problem;
  if (!b.search->PrepareFit(b.snapshot, &problem)) {
    state.SkipWithError("the face could not be prepared");
    return;
  }
  FitLossCounter counter{b.search.get(), &problem, 0};
  const char* script =
      "import sys\n"
      "import numpy as np\n"
      "from scipy.optimize import minimize\n"
      "def f(x):\n"
      "    sys.stdout.write('F ' + ' '.join('%.9g' % v for v in x) + '\\n')\n"
      "    sys.stdout.flush()\n"
      "    return float(sys.stdin.readline())\n"
      "r = minimize(f, np.zeros(16), method='Powell',\n"
      "             options={'xtol': 3e-3, 'ftol': 1e-6})\n"
      "print('DONE %d %.9g' % (r.nfev, r.fun))\n"
      "sys.stdout.flush()\n";
  int nfev = -1;
  double fun = 0;
  for (auto _ : state) {
    int to_py[2], from_py[2];
    if (pipe(to_py) != 0 || pipe(from_py) != 0) {
      state.SkipWithError("no pipes");
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(to_py[0], 0);
      dup2(from_py[1], 1);
      close(to_py[1]);
      close(from_py[0]);
      execl("/usr/bin/python3", "python3", "-c", script,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_py[0]);
    close(from_py[1]);
    FILE* in = fdopen(from_py[0], "r");
    FILE* out = fdopen(to_py[1], "w");
    char line[4096];
    nfev = -1;
    while (in && out && fgets(line, sizeof(line), in)) {
      if (line[0] == 'F') {
        float p16[SearchBench::Search::kFitTypes] = {};
        char* cursor = line + 1;
        for (float& v : p16)
          v = strtof(cursor, &cursor);
        fprintf(out, "%.9g\n", counter.At(p16));
        fflush(out);
      } else if (sscanf(line, "DONE %d %lf", &nfev, &fun) == 2) {
        break;
      }
    }
    if (out)
      fclose(out);
    if (in)
      fclose(in);
    waitpid(pid, nullptr, 0);
  }
  if (nfev < 0) {
    state.SkipWithError("python3 with scipy did not answer");
    return;
  }
  state.counters["evaluations"] = nfev;
  state.counters["value"] = fun;
}
BENCHMARK(BM_PraxisFitLoss_ScipyPowell)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
