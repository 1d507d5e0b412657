// Both face networks on random weights against their torch rebuild
// (testing/face_rebuild.py), which reads the same weight files by the block
// tables: the independent check of the builders' wiring (block order, edge
// order, channel counts, the landmark reorder). One interpreter serves
// both networks; importing torch costs more than either comparison.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kDetectorRecipe;

struct RebuildDetDeleter {
  void operator()(nexa_face_detector* d) const {
    nexa_face_detector_destroy(&d);
  }
};
struct RebuildLmDeleter {
  void operator()(nexa_face_landmark_net* n) const {
    nexa_face_landmark_destroy(&n);
  }
};
using nexa_test::kLandmarkRecipe;

std::vector<float> RebuildSizes(std::span<const nexa_test::Block> blocks) {
  std::vector<float> sizes;
  for (const auto& b : blocks)
    sizes.push_back(static_cast<float>(b.size));
  return sizes;
}

// Every element of `t` within `tol` of `want`.
void ExpectRebuildOutput(const nexa_tensor* t,
                         const std::vector<double>& want,
                         double tol) {
  ASSERT_TRUE(t);
  ASSERT_EQ(NEXA_LAYOUT_PLAIN, t->layout);
  ASSERT_EQ(static_cast<size_t>(t->count), want.size());
  const auto* got = static_cast<const float*>(t->data);
  for (size_t e = 0; e < want.size(); ++e)
    ASSERT_NEAR(want[e], got[e], tol) << e;
}

TEST(NexaFaceRebuildTest, RandomWeightsMatchTheTorchRebuild) {
  test::ScopedTempDir dir;
  nexa_test::StdoutCapture quiet;

  // The detector at its smallest input, 240 x 180; every size index in both
  // orientations with NEXA_FULL_SWEEP (scripts/soak.sh).
  const std::vector<float> dw = nexa_test::FillRandom(kDetectorRecipe, 11);
  const std::string dpath = dir.path() + "/face.model";
  ASSERT_TRUE(nexa_test::WriteModel(dpath, dw));
  struct Fit {
    int index, portrait;
    int width = 0, height = 0;  // of the input, found below
  };
  std::vector<Fit> fits = {{0, 0}};
  if (getenv("NEXA_FULL_SWEEP"))
    fits = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
  std::vector<std::unique_ptr<nexa_face_detector, RebuildDetDeleter>> dets;
  for (Fit& f : fits) {
    nexa_face_detector_config dc = {};
    dc.threads = 1;
    dc.score_threshold = 0.8f;
    dc.min_size = 10;
    dc.size_index = f.index;
    dc.portrait = f.portrait;
    dc.model_path = dpath.c_str();
    dets.emplace_back(nexa_face_detector_create(&dc));
    ASSERT_TRUE(dets.back());
    nexa_face_detector_input_size(&f.width, &f.height, dets.back().get());
    auto frame = nexa_test::MakeImage(f.width, f.height, 1);
    nexa_test::FillNoise(frame.get(), 5);
    nexa_face_box boxes[8];
    int n = 0;
    ASSERT_EQ(0, nexa_face_detector_run(boxes, &n, 8, frame.get(),
                                        dets.back().get()));
  }

  // The landmark networks with both options on.
  const std::vector<float> lw = nexa_test::FillRandom(kLandmarkRecipe, 21);
  const std::string lpath = dir.path() + "/landmark.model";
  ASSERT_TRUE(nexa_test::WriteModel(lpath, lw));
  nexa_face_landmark_config lc = {};
  lc.threads = 1;
  lc.option_a = 1;
  lc.option_b = 1;
  lc.model_path = lpath.c_str();
  std::unique_ptr<nexa_face_landmark_net, RebuildLmDeleter> l(
      nexa_face_landmark_create(&lc));
  ASSERT_TRUE(l);
  auto crop = nexa_test::MakeImage(96, 96, 0);
  nexa_test::FillNoise(crop.get(), 6);
  std::vector<float> points(2 * 280), scores(280);
  nexa_face_landmarks slot = {};
  slot.points = points.data();
  slot.scores = scores.data();
  slot.capacity = 280;
  ASSERT_EQ(0, nexa_face_landmark_run(&slot, crop.get(), l.get()));

  test::PyOracle py;
  for (size_t k = 0; k < dets.size(); ++k) {
    const nexa_tensor* in = dets[k]->input;
    const auto* dx = static_cast<const float*>(in->data);
    ASSERT_TRUE(
        py.PutFloat32("dx" + std::to_string(k), {dx, dx + in->count},
                      {1, 3, dets[k]->input_height, dets[k]->input_width}));
  }
  const auto* lx = static_cast<const float*>(l->input->data);
  ASSERT_TRUE(py.PutFloat32("dw", dw, {int64_t(dw.size())}));
  ASSERT_TRUE(py.PutFloat32("dsizes", RebuildSizes(kDetectorRecipe),
                            {int64_t(std::size(kDetectorRecipe))}));
  ASSERT_TRUE(py.PutFloat32("lx", {lx, lx + l->input->count}, {1, 3, 96, 96}));
  ASSERT_TRUE(py.PutFloat32("lw", lw, {int64_t(lw.size())}));
  ASSERT_TRUE(py.PutFloat32("lsizes", RebuildSizes(kLandmarkRecipe),
                            {int64_t(std::size(kLandmarkRecipe))}));
  // The peers are asked for only when the script fails: asking first
  // would import torch twice.
  std::string error;
  if (!py.Run(std::string("import runpy, sys\n"
                          "sys.argv = ['face_rebuild.py', 'check']\n"
                          "runpy.run_path('") +
                  NEXA_FACE_REBUILD_PY + "', run_name='__main__')\n",
              &error)) {
    TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
    FAIL() << error;
  }

  // Detector: scores of the four levels, then boxes; 1e-4 of the largest
  // value of each output.
  const int detector_nodes[8] = {72, 76, 80, 83, 74, 78, 82, 84};
  for (size_t k = 0; k < dets.size(); ++k) {
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(testing::Message()
                   << "size index " << fits[k].index << " portrait "
                   << fits[k].portrait << " detector node "
                   << detector_nodes[i]);
      const auto want =
          py.GetAsDoubles("d" + std::to_string(k) + "_" + std::to_string(i));
      double scale = 1e-3;
      for (double v : want)
        scale = std::max(scale, fabs(v));
      ExpectRebuildOutput(nexa_cg_get_output(dets[k]->graph, detector_nodes[i]),
                          want, 1e-4 * scale);
    }
  }

  // Landmarks: relative to the largest value before the activation; a
  // sigmoid passes at most a quarter of an error in its input.
  struct Out {
    nexa_cg* g;
    int node;
    bool sigmoid;
  } outs[] = {{l->main, 103, true},           {l->main, 100, false},
              {l->main, 101, false},          {l->main, 104, true},
              {l->option_a_graph, 19, false}, {l->option_a_graph, 21, true},
              {l->option_b_graph, 23, false}, {l->option_b_graph, 25, true}};
  for (size_t i = 0; i < std::size(outs); ++i) {
    SCOPED_TRACE(testing::Message()
                 << "landmark output " << i << " node " << outs[i].node);
    const double logits = py.GetAsDoubles("ls" + std::to_string(i)).at(0);
    const double tol =
        1e-4 * std::max(1.0, logits) * (outs[i].sigmoid ? 0.25 : 1.0);
    ExpectRebuildOutput(nexa_cg_get_output(outs[i].g, outs[i].node),
                        py.GetAsDoubles("l" + std::to_string(i)), tol);
  }
}

}  // namespace
