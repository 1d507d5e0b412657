// The four convolution networks per frame, one thread, built in each run
// mode through the builders' switch (the forward alone, the input filled
// once): mode 0 is the reference the faster modes must not fall behind.
//   args: network (0 face detector 320x240, 1 face landmarks 96x96,
//         2 hand detector 160x120, 3 hand keypoints variant 0 80x80), mode.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "nexa/cg/nexa_cg.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/model_writer.h"

namespace {

// One network built in one mode, and the graph and input to run.
struct BuiltNetwork {
  // Build sets at most one of these four. graph and input are borrowed from that network, so the
  // destructor releases the networks and leaves those two alone.
  nexa_face_detector* face = nullptr;
  nexa_face_landmark_net* landmark = nullptr;
  nexa_hand_detector* hand = nullptr;
  nexa_hand_keypoint_net* keypoint = nullptr;
  nexa_cg* graph = nullptr;
  nexa_tensor* input = nullptr;
  ~BuiltNetwork() {
    nexa_face_detector_destroy(&face);
    nexa_face_landmark_destroy(&landmark);
    nexa_hand_detector_destroy(&hand);
    nexa_hand_keypoint_destroy(&keypoint, 0);
  }
};

// Indexed by the net argument, so the order must match the branches in Build.
const char* const kNetworkNames[] = {"face detector 320x240", "landmarks 96x96",
                                     "hand detector 160x120",
                                     "keypoints v0 80x80"};

// Writes a model file with generated weights, builds the chosen network from it and exposes its
// graph and input. If creation fails both stay null, which the caller checks.
void Build(int which, int mode, const std::string& path, BuiltNetwork* b) {
  // The switch acts while a network is being built, so it is set before the create call and put
  // back to -1 at the end, where later builds no longer see this mode.
  nexa_cg_set_network_mode(mode);
  if (which == 0) {
    // The recipe and the 5 do not depend on the mode, so the modes of one network are compared on
    // the same weights.
    nexa_test::WriteModel(path,
                          nexa_test::FillRandom(nexa_test::kDetectorRecipe, 5));
    nexa_face_detector_config c = {};
    c.threads = 1;
    c.score_threshold = 0.8f;
    c.min_size = 10;
    c.size_index = 1;
    c.model_path = path.c_str();
    b->face = nexa_face_detector_create(&c);
    if (b->face) {
      b->graph = b->face->graph;
      b->input = b->face->input;
    }
  } else if (which == 1) {
    nexa_test::WriteModel(path,
                          nexa_test::FillRandom(nexa_test::kLandmarkRecipe, 6));
    nexa_face_landmark_config c = {};
    c.threads = 1;
    c.model_path = path.c_str();
    b->landmark = nexa_face_landmark_create(&c);
    if (b->landmark) {
      b->graph = b->landmark->main;
      b->input = b->landmark->input;
    }
  } else if (which == 2) {
    nexa_test::WriteModel(
        path, nexa_test::FillRandom(nexa_test::kHandDetectorRecipe, 7));
    nexa_hand_detector_config c = {};
    c.threads = 1;
    c.score_threshold = 0.6f;
    c.min_size = 10;
    c.size_index = 1;
    c.model_path = path.c_str();
    b->hand = nexa_hand_detector_create(&c);
    if (b->hand) {
      b->graph = b->hand->graph;
      b->input = b->hand->input;
    }
  } else {
    nexa_test::WriteModel(
        path, nexa_test::FillRandom(nexa_test::kHandKeypointV0Recipe, 8));
    nexa_hand_keypoint_config c = {};
    c.threads = 1;
    c.model_path = path.c_str();
    // The 0 is the variant, and ~BuiltNetwork passes the same 0 when it destroys the network; the
    // two have to agree.
    b->keypoint = nexa_hand_keypoint_create(&c, 0);
    if (b->keypoint) {
      b->graph = b->keypoint->graph;
      b->input = b->keypoint->input;
    }
  }
  nexa_cg_set_network_mode(-1);
}

void BM_NexaNetworkMode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/nexa_modes_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/net.model";
  {
    // The inner block ends the network's life before its model file and folder are removed.
    BuiltNetwork b;
    Build(which, mode, path, &b);
    if (!b.graph || !b.input || !b.input->data) {
      state.SkipWithError("network not built");
    } else {
      // The fixed seed gives every mode the same input, with values from 0 up to but not including
      // 1.
      std::mt19937 rng(9);
      std::uniform_real_distribution<float> d(0.0f, 1.0f);
      auto* x = static_cast<float*>(b.input->data);
      for (int64_t i = 0; i < b.input->count; ++i)
        x[i] = d(rng);
      // This untimed run catches a failing graph and takes any first-run cost out of the figures.
      // The timed loop does not look at the result again.
      if (nexa_cg_inference(b.graph) != 0) {
        state.SkipWithError("inference failed");
      } else {
        for (auto _ : state)
          nexa_cg_inference(b.graph);
        state.SetLabel(std::string(kNetworkNames[which]) + ", mode " +
                       std::to_string(mode));
      }
    }
  }
  // The file goes first because rmdir removes only an empty folder. Build and inference errors
  // reach this point too, since they do not return early.
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_NexaNetworkMode)
    ->ArgNames({"net", "mode"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 2}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
