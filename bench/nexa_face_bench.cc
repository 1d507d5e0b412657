// Face detection figures, one thread throughout:
// - the effects engine's budget: nexa_face_detect_run on 1280x720 BGR
//   frames in tracking mode with one face, averaged over 60 frames (the
//   detector runs every 30th), against 8 ms a frame; split into the
//   detector, one landmark crop, the fit-resize and the rest (tracking);
//   per-frame mode and 10 faces as baselines;
// - the networks beside OpenCV's DNN module running their ONNX twins (the
//   torch rebuild of the tests, exported with the same weights): the
//   detector forward at 240x180, 320x240 and 480x360, the landmark
//   networks per crop (main, main + A, main + B);
// - the detector's BGR fit-resize of a 1280x720 frame beside cv::resize.
// No trained weights exist: the budget runs on designed weights (a face
// everywhere, so the landmark and tracking paths always run), the side by
// side on random ones.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "nexa/face/nexa_face.h"
#include "nexa/image/nexa_image.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"
#include "testing/py_oracle.h"

namespace {

constexpr int kW = 1280, kH = 720;
// The effects engine's share of a 30-fps frame.
constexpr double kBudgetMs = 8.0;

struct ImageDeleter {
  void operator()(nexa_image* im) const { nexa_matrix_destroy_quiet(&im); }
};
using ImagePtr = std::unique_ptr<nexa_image, ImageDeleter>;

ImagePtr NoiseImage(int w, int h, int format, uint32_t seed) {
  ImagePtr im(nexa_image_create(w, h, format));
  std::mt19937 rng(seed);
  const int64_t n = nexa_matrix_data_length(im.get());
  for (int64_t i = 0; i < n; ++i)
    im->data[i] = static_cast<uint8_t>(rng());
  return im;
}

// Weight files and ONNX twins, written once into a folder that lives as
// long as the process.
struct Models {
  std::unique_ptr<test::PyOracle> py;  // owns the folder
  std::string face_designed, landmark_designed;
  std::string face_random, landmark_random;
  std::string onnx_error;  // empty when the ONNX files were written
  std::string Onnx(const std::string& name) const {
    return py->folder() + "/" + name + ".onnx";
  }
};

const Models& GetModels() {
  static const Models* models = [] {
    auto* m = new Models;
    m->py = std::make_unique<test::PyOracle>();
    const std::string dir = m->py->folder();
    m->face_designed = dir + "/face_designed.model";
    m->landmark_designed = dir + "/landmark_designed.model";
    m->face_random = dir + "/face_random.model";
    m->landmark_random = dir + "/landmark_random.model";
    const std::vector<float> dw =
        nexa_test::FillRandom(nexa_test::kDetectorRecipe, 11);
    const std::vector<float> lw =
        nexa_test::FillRandom(nexa_test::kLandmarkRecipe, 21);
    nexa_test::WriteModel(m->face_designed,
                          nexa_test::DetectorFacesEverywhere());
    nexa_test::WriteModel(m->landmark_designed,
                          nexa_test::LandmarksOnAGrid(106));
    nexa_test::WriteModel(m->face_random, dw);
    nexa_test::WriteModel(m->landmark_random, lw);
    auto sizes = [](std::span<const nexa_test::Block> blocks) {
      std::vector<float> s;
      for (const auto& b : blocks)
        s.push_back(static_cast<float>(b.size));
      return s;
    };
    const auto ds = sizes(nexa_test::kDetectorRecipe);
    const auto ls = sizes(nexa_test::kLandmarkRecipe);
    m->py->PutFloat32("dw", dw, {int64_t(dw.size())});
    m->py->PutFloat32("dsizes", ds, {int64_t(ds.size())});
    m->py->PutFloat32("lw", lw, {int64_t(lw.size())});
    m->py->PutFloat32("lsizes", ls, {int64_t(ls.size())});
    if (!m->py->Run(std::string("import runpy, sys\n"
                                "sys.argv = ['face_rebuild.py', 'onnx', "
                                "'240x180', '320x240', '480x360']\n"
                                "runpy.run_path('") +
                        TAVO_SOURCE_DIR +
                        "/src/nexa/testing/face_rebuild.py', "
                        "run_name='__main__')\n",
                    &m->onnx_error))
      m->onnx_error = "torch.onnx.export failed: " + m->onnx_error;
    return m;
  }();
  return *models;
}

struct CtxDeleter {
  void operator()(nexa_face_detector_context* c) const {
    nexa_face_destroy_detector_context(&c);
  }
};
using CtxPtr = std::unique_ptr<nexa_face_detector_context, CtxDeleter>;
struct InfoDeleter {
  void operator()(nexa_face_info* i) const { nexa_face_destroy_info(&i); }
};
using InfoPtr = std::unique_ptr<nexa_face_info, InfoDeleter>;

CtxPtr MakeContext(uint32_t mode, int max_faces, int size_index) {
  const Models& m = GetModels();
  nexa_face_config c = {};
  c.mode = mode;
  c.size_index = size_index;
  c.score_threshold = 0.8f;
  c.detection_interval = 30;
  c.max_faces = max_faces;
  c.min_face_size = 10;
  c.smoothing_moving = 0.8f;
  c.smoothing_still = 0.9f;
  c.angle_rate = 1.0f;
  c.min_hits = 3.0f;
  c.max_age = 1.0f;
  c.face_model_path = m.face_designed.c_str();
  c.landmark_model_path = m.landmark_designed.c_str();
  return CtxPtr(nexa_face_create_detector_context(&c));
}

// --- the budget -------------------------------------------------------------

// One iteration is 60 frames; the figure is the time of one frame.
void FaceRun60(benchmark::State& state, uint32_t mode, int faces) {
  CtxPtr c = MakeContext(mode, faces, /*size_index=*/1);
  InfoPtr info(nexa_face_create_info());
  ImagePtr frame = NoiseImage(kW, kH, 0, 1);
  if (!c || !info || !frame) {
    state.SkipWithError("no context");
    return;
  }
  // Warm: the first detection and the track's confirmation.
  for (int f = 0; f < 5; ++f)
    nexa_face_detect_run(info.get(), frame.get(), c.get());
  int faces_out = 0;
  for (auto _ : state) {
    for (int f = 0; f < 60; ++f) {
      if (nexa_face_detect_run(info.get(), frame.get(), c.get()) != 0) {
        state.SkipWithError("run failed");
        return;
      }
      faces_out = info->count;
    }
  }
  state.counters["per_frame"] = benchmark::Counter(
      60.0 * state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["faces"] = faces_out;
  state.counters["budget_ms"] = kBudgetMs;
}

// Tracking mode, one face: the figure held against the budget (the
// "per_frame" counter, in seconds).
void BM_FaceBudget720p_Tracking1(benchmark::State& state) {
  FaceRun60(state, 0, 1);
}
BENCHMARK(BM_FaceBudget720p_Tracking1)->Unit(benchmark::kMillisecond);

void BM_FaceBudget720p_PerFrame1(benchmark::State& state) {
  FaceRun60(state, 1, 1);
}
BENCHMARK(BM_FaceBudget720p_PerFrame1)->Unit(benchmark::kMillisecond);

void BM_FaceBudget720p_Tracking10(benchmark::State& state) {
  FaceRun60(state, 0, 10);
}
BENCHMARK(BM_FaceBudget720p_Tracking10)->Unit(benchmark::kMillisecond);

// The split: the detector on the frame (fit-resize included; a 30th of it
// falls on each frame), one face's crop and landmarks, and the fit-resize
// alone. Tracking is what the whole leaves.
void BM_FaceSplit720p_Detector(benchmark::State& state) {
  CtxPtr c = MakeContext(0, 1, 1);
  ImagePtr frame = NoiseImage(kW, kH, 0, 1);
  nexa_face_box boxes[1];
  int n = 0;
  for (auto _ : state)
    nexa_face_detector_run(boxes, &n, 1, frame.get(), c->detector);
}
BENCHMARK(BM_FaceSplit720p_Detector)->Unit(benchmark::kMillisecond);

void BM_FaceSplit720p_LandmarksOneFace(benchmark::State& state) {
  CtxPtr c = MakeContext(0, 1, 1);
  ImagePtr frame = NoiseImage(kW, kH, 0, 1);
  nexa_face_box start = {500, 200, 780, 520, 1};
  for (auto _ : state) {
    nexa_face_box box = start;
    nexa_face_landmarks_for_boxes(c->slots, &box, 1, frame.get(), c->landmarks);
  }
}
BENCHMARK(BM_FaceSplit720p_LandmarksOneFace)->Unit(benchmark::kMillisecond);

// --- the fit-resize beside cv::resize ---------------------------------------

// 1280x720 to the 320x240 input keeps its aspect: 320x180, then padded.
void BM_FaceFitResize720pBgr_Nexa(benchmark::State& state) {
  ImagePtr src = NoiseImage(kW, kH, 0, 2);
  ImagePtr dst(nexa_image_create(320, 180, 0));
  for (auto _ : state)
    nexa_image_resize(dst.get(), src.get(), 1);
}
BENCHMARK(BM_FaceFitResize720pBgr_Nexa)->Unit(benchmark::kMicrosecond);

void BM_FaceFitResize720pBgr_OpenCvLinear(benchmark::State& state) {
  cv::setNumThreads(1);
  ImagePtr src = NoiseImage(kW, kH, 0, 2);
  ImagePtr dst(nexa_image_create(320, 180, 0));
  cv::Mat s(kH, kW, CV_8UC3, src->data, src->row_length0),
      d(180, 320, CV_8UC3, dst->data, dst->row_length0);
  for (auto _ : state)
    cv::resize(s, d, d.size(), 0, 0, cv::INTER_LINEAR);
}
BENCHMARK(BM_FaceFitResize720pBgr_OpenCvLinear)->Unit(benchmark::kMicrosecond);

// --- the networks beside OpenCV DNN -----------------------------------------

struct DetDeleter {
  void operator()(nexa_face_detector* d) const {
    nexa_face_detector_destroy(&d);
  }
};
struct LmDeleter {
  void operator()(nexa_face_landmark_net* n) const {
    nexa_face_landmark_destroy(&n);
  }
};

constexpr int kSizes[3][2] = {{240, 180}, {320, 240}, {480, 360}};

// Arg: size index 0..2. The forward alone (the input filled once).
void BM_FaceDetectorForward_Nexa(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const std::string path = GetModels().face_random;
  nexa_face_detector_config dc = {};
  dc.threads = 1;
  dc.score_threshold = 0.8f;
  dc.min_size = 10;
  dc.size_index = i == 0 ? 0 : i == 1 ? 1 : 2;
  dc.model_path = path.c_str();
  // Arg 2: the run mode the network is built in.
  const int mode = static_cast<int>(state.range(1));
  nexa_cg_set_network_mode(mode);
  std::unique_ptr<nexa_face_detector, DetDeleter> d(
      nexa_face_detector_create(&dc));
  nexa_cg_set_network_mode(-1);
  ImagePtr frame = NoiseImage(kSizes[i][0], kSizes[i][1], 0, 3);
  nexa_face_box boxes[8];
  int n = 0;
  if (!d || nexa_face_detector_run(boxes, &n, 8, frame.get(), d.get()) != 0) {
    state.SkipWithError("no detector");
    return;
  }
  for (auto _ : state)
    nexa_cg_inference(d->graph);
  state.SetLabel(std::to_string(kSizes[i][0]) + "x" +
                 std::to_string(kSizes[i][1]) + " mode " +
                 std::to_string(mode));
}
BENCHMARK(BM_FaceDetectorForward_Nexa)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void RunOpenCvNet(benchmark::State& state,
                  const std::string& name,
                  int w,
                  int h) {
  const Models& m = GetModels();
  if (!m.onnx_error.empty()) {
    state.SkipWithError(m.onnx_error.c_str());
    return;
  }
  cv::setNumThreads(1);
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(m.Onnx(name));
  } catch (const cv::Exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int shape[4] = {1, 3, h, w};
  cv::Mat blob(4, shape, CV_32F);
  cv::randu(blob, 0.0f, 1.0f);
  std::vector<cv::Mat> outs;
  const std::vector<cv::String> names = net.getUnconnectedOutLayersNames();
  net.setInput(blob);
  net.forward(outs, names);  // warm: allocation and layer fusion
  for (auto _ : state) {
    net.setInput(blob);
    net.forward(outs, names);
  }
  state.SetLabel(name);
}

void BM_FaceDetectorForward_OpenCvDnn(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  RunOpenCvNet(state,
               "detector_" + std::to_string(kSizes[i][0]) + "x" +
                   std::to_string(kSizes[i][1]),
               kSizes[i][0], kSizes[i][1]);
}
BENCHMARK(BM_FaceDetectorForward_OpenCvDnn)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

// Arg: 0 main, 1 main + A, 2 main + B. One 96x96 crop (no resize).
void BM_FaceLandmarkCrop_Nexa(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string path = GetModels().landmark_random;
  nexa_face_landmark_config lc = {};
  lc.threads = 1;
  lc.option_a = k == 1;
  lc.option_b = k == 2;
  lc.model_path = path.c_str();
  // Arg 2: the run mode the networks are built in.
  const int mode = static_cast<int>(state.range(1));
  nexa_cg_set_network_mode(mode);
  std::unique_ptr<nexa_face_landmark_net, LmDeleter> n(
      nexa_face_landmark_create(&lc));
  nexa_cg_set_network_mode(-1);
  ImagePtr crop = NoiseImage(96, 96, 0, 4);
  std::vector<float> points(2 * NEXA_FACE_MAX_POINTS),
      scores(NEXA_FACE_MAX_POINTS);
  nexa_face_landmarks slot = {};
  slot.points = points.data();
  slot.scores = scores.data();
  slot.capacity = NEXA_FACE_MAX_POINTS;
  if (!n) {
    state.SkipWithError("no landmark network");
    return;
  }
  for (auto _ : state)
    nexa_face_landmark_run(&slot, crop.get(), n.get());
  state.SetLabel(std::string(k == 0   ? "main"
                             : k == 1 ? "main+A"
                                      : "main+B") +
                 " mode " + std::to_string(mode));
}
BENCHMARK(BM_FaceLandmarkCrop_Nexa)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_FaceLandmarkCrop_OpenCvDnn(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  RunOpenCvNet(state,
               k == 0   ? "landmark_main"
               : k == 1 ? "landmark_a"
                        : "landmark_b",
               96, 96);
}
BENCHMARK(BM_FaceLandmarkCrop_OpenCvDnn)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
