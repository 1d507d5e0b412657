// The landmark networks on weight files made from their block tables: the
// three graphs, and the crop handling and slot layout on designed weights
// (the torch rebuild is in nexa_face_rebuild_test.cc).
#include "nexa/face/nexa_face_landmark.h"

#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::kLandmarkRecipe;

// Blocks (0-based, file order) whose biases the designed weights set.
constexpr int kLmScoreBias = 40, kLmPointBias = 41, kLmAPointBias = 49,
              kLmBPointBias = 57;

// Destroy takes the handle's address and clears it. Here that is the local copy `n`, which is
// enough because unique_ptr drops its own pointer after the deleter runs.
struct LmDeleter {
  void operator()(nexa_face_landmark_net* n) const {
    nexa_face_landmark_destroy(&n);
  }
};
using LmPtr = std::unique_ptr<nexa_face_landmark_net, LmDeleter>;

// Gives a null LmPtr when create refuses the file, which the damage test relies on. The config
// only borrows `path`'s characters, so `path` has to outlive the create call. Output printed while
// loading is captured.
LmPtr MakeLandmarks(const std::string& path, int a = 0, int b = 0) {
  nexa_face_landmark_config c = {};
  c.threads = 1;
  c.option_a = a;
  c.option_b = b;
  c.model_path = path.c_str();
  nexa_test::StdoutCapture quiet;
  return LmPtr(nexa_face_landmark_create(&c));
}

// Network point k at (k / 256, 1 - k / 512); score k of sigmoid(k / 10 - 5);
// option points at their own distinct places.
std::vector<float> LmDesigned() {
  // With all weights zero, each output head yields its bias whatever the image shows, so the
  // expected results can be written down without running a network. For k = 100 the point is
  // (0.390625, 0.8046875) and the score is sigmoid(5), about 0.9933.
  std::vector<float> w = nexa_test::FillZero(kLandmarkRecipe);
  auto points = nexa_test::Bias(w, kLandmarkRecipe, kLmPointBias);
  for (int k = 0; k < 106; ++k) {
    points[2 * k] = k / 256.0f;
    points[2 * k + 1] = 1.0f - k / 512.0f;
  }
  auto scores = nexa_test::Bias(w, kLandmarkRecipe, kLmScoreBias);
  for (int k = 0; k < 106; ++k)
    scores[k] = k / 10.0f - 5.0f;
  auto a = nexa_test::Bias(w, kLandmarkRecipe, kLmAPointBias);
  for (size_t k = 0; k < a.size(); ++k)
    a[k] = 0.25f + k / 1024.0f;
  auto b = nexa_test::Bias(w, kLandmarkRecipe, kLmBPointBias);
  for (size_t k = 0; k < b.size(); ++k)
    b[k] = 0.75f - k / 1024.0f;
  return w;
}

// A slot with full room whose arrays are filled with -7, a value that neither a sigmoid nor a
// designed coordinate can take, so an entry the run left alone is recognisable. `slot` points into
// the two vectors, so they must not be resized and the struct must not be copied.
struct LmSlot {
  LmSlot() {
    points.assign(2 * 280, -7.0f);
    scores.assign(280, -7.0f);
    slot.points = points.data();
    slot.scores = scores.data();
    slot.capacity = 280;
  }
  std::vector<float> points, scores;
  nexa_face_landmarks slot = {};
};

class NexaFaceLandmarkTest : public testing::Test {
 protected:
  std::string Write(const std::vector<float>& w,
                    nexa_test::Damage damage = {}) {
    // The counter gives each call its own file name, so a test can write several weight files
    // without overwriting an earlier one.
    const std::string path =
        dir_.path() + "/landmark" + std::to_string(files_++) + ".model";
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(nexa_test::WriteModel(path, w, damage));
    return path;
  }
  test::ScopedTempDir dir_;
  int files_ = 0;
};

// Summing the predecessors of every node counts each edge once, at the node that consumes it.
int LmEdges(nexa_cg* g, int nodes) {
  int edges = 0;
  for (int i = 0; i < nodes; ++i) {
    int n = 0;
    nexa_cg_predecessors(g, i, &n);
    edges += n;
  }
  return edges;
}

TEST_F(NexaFaceLandmarkTest, BuildsThreeGraphsOverOneWeightBuffer) {
  LmPtr n = MakeLandmarks(Write(LmDesigned()));
  ASSERT_TRUE(n);
  EXPECT_EQ(105, nexa_cg_vertex_count(n->main));
  EXPECT_EQ(22, nexa_cg_vertex_count(n->option_a_graph));
  EXPECT_EQ(26, nexa_cg_vertex_count(n->option_b_graph));
  EXPECT_EQ(114, LmEdges(n->main, 105));
  EXPECT_EQ(23, LmEdges(n->option_a_graph, 22));
  EXPECT_EQ(27, LmEdges(n->option_b_graph, 26));
  for (int i = 0; i < NEXA_FACE_LANDMARK_CONSTANTS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(n->weights + nexa_test::BlockOffset(kLandmarkRecipe, i),
              n->views[i].data);
    EXPECT_EQ(kLandmarkRecipe[i].size, n->views[i].count);
  }
  // Constant nodes lend the views in file order in each graph.
  EXPECT_EQ(&n->views[0], nexa_cg_node_tensor(n->main, 1));
  EXPECT_EQ(&n->views[43], nexa_cg_node_tensor(n->main, 44));
  EXPECT_EQ(&n->views[44], nexa_cg_node_tensor(n->option_a_graph, 1));
  EXPECT_EQ(&n->views[51], nexa_cg_node_tensor(n->option_b_graph, 2));
  EXPECT_EQ(&n->views[58], nexa_cg_node_tensor(n->option_b_graph, 9));
}

TEST_F(NexaFaceLandmarkTest, RefusesDamagedWeightFiles) {
  const std::vector<float> w = LmDesigned();
  EXPECT_FALSE(
      MakeLandmarks(Write(w, {nexa_test::Corruption::kOneFloatShort})));
  EXPECT_FALSE(
      MakeLandmarks(Write(w, {nexa_test::Corruption::kFlipDigestByte, 0})));
  // Written without damage, but with 85644 floats where the networks take 342528, so the count
  // alone has to be grounds for refusal.
  EXPECT_FALSE(MakeLandmarks(Write(std::vector<float>(85644, 0.5f))));
  EXPECT_FALSE(nexa_face_landmark_create(nullptr));
}

TEST_F(NexaFaceLandmarkTest, FillsTheSlotByOptions) {
  LmPtr n = MakeLandmarks(Write(LmDesigned()));
  ASSERT_TRUE(n);
  // The expected count is 106, plus 40 with A on, plus 134 with B on. Both crop sides appear, so
  // the run is checked with and without resizing to 96, and all three accepted formats are used.
  // One network serves all cases, which also shows that options can be switched between runs.
  struct Case {
    int a, b, side, format;
    int count;
  } cases[] = {
      {0, 0, 96, 1, 106},  {0, 0, 150, 0, 106}, {1, 0, 150, 5, 146},
      {0, 1, 150, 1, 240}, {1, 1, 96, 1, 280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "A " << c.a << " B " << c.b << " crop "
                                    << c.side << " format " << c.format);
    // Passing 5 checks that a nonzero flag is stored as 1 and not as given.
    ASSERT_EQ(0, nexa_face_landmark_set_option_a(c.a * 5, n.get()));
    ASSERT_EQ(0, nexa_face_landmark_set_option_b(c.b, n.get()));
    EXPECT_EQ(c.a, n->option_a);
    auto crop = nexa_test::MakeImage(c.side, c.side, c.format);
    nexa_test::FillNoise(crop.get(), 4);
    LmSlot s;
    ASSERT_EQ(0, nexa_face_landmark_run(&s.slot, crop.get(), n.get()));
    EXPECT_EQ(c.count, s.slot.count);
    const float side = static_cast<float>(c.side);
    // Slot landmark i is network point P[i], scaled by the crop.
    for (int i = 0; i < 106; ++i) {
      const int k = nexa_face_landmark_order[i];
      ASSERT_FLOAT_EQ(k / 256.0f * side, s.points[2 * i]) << i;
      ASSERT_FLOAT_EQ((1.0f - k / 512.0f) * side, s.points[2 * i + 1]) << i;
      // Scores stay in network order.
      ASSERT_NEAR(1.0 / (1.0 + exp(-(k / 10.0 - 5.0))), s.scores[k], 1e-6);
    }
    // `next` walks the points as they are packed. With A off, the B points start at 106, while the
    // B scores still start at 146.
    int next = 106;
    for (int i = 0; c.a && i < 40; ++i, ++next)
      ASSERT_FLOAT_EQ((0.25f + 2 * i / 1024.0f) * side, s.points[2 * next]);
    for (int i = 0; c.b && i < 134; ++i, ++next)
      ASSERT_FLOAT_EQ((0.75f - 2 * i / 1024.0f) * side, s.points[2 * next]);
    // By now `next` equals the slot's count. With both options on it is 280, one past the last
    // point, so there is no untouched entry to look at.
    if (next < 280) {
      EXPECT_EQ(-7.0f, s.points[2 * next]);
    }
    // Option scores keep their positions whichever options are on; the
    // option heads' zero weights and bias give 0.5.
    for (int k = 106; k < 146; ++k)
      ASSERT_EQ(c.a ? 0.5f : -7.0f, s.scores[k]) << k;
    for (int k = 146; k < 280; ++k)
      ASSERT_EQ(c.b ? 0.5f : -7.0f, s.scores[k]) << k;
  }
}

TEST_F(NexaFaceLandmarkTest, OptionNetworksReadTheMainNetworkInPlace) {
  const std::vector<float> w = nexa_test::FillRandom(kLandmarkRecipe, 9);
  LmPtr n = MakeLandmarks(Write(w), 1, 1);
  ASSERT_TRUE(n);
  auto crop = nexa_test::MakeImage(96, 96, 1);
  nexa_test::FillNoise(crop.get(), 8);
  LmSlot s;
  ASSERT_EQ(0, nexa_face_landmark_run(&s.slot, crop.get(), n.get()));
  // A 96 x 96 crop goes in unresized: planes B, G, R of v / 255.
  const auto* in = static_cast<const float*>(n->input->data);
  // The crop is interleaved and the input is planar: plane k of pixel p comes from byte 3p + 2 -
  // k, so plane 0 takes the third byte. Exact equality holds because nothing was resampled.
  for (int p = 0; p < 96 * 96; ++p) {
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(nexa_unit_table[crop->data[3 * p + 2 - k]], in[k * 96 * 96 + p])
          << p;
  }
  nexa_tensor* features = nexa_cg_get_output(n->main, 87);
  ASSERT_TRUE(features);
  for (nexa_tensor* header : {n->option_a_input, n->option_b_input}) {
    EXPECT_EQ(features->data, header->data);
    EXPECT_EQ(0, header->owns_data);
  }
  const auto* points =
      static_cast<const float*>(nexa_cg_get_output(n->main, 100)->data);
  const auto* b_in = static_cast<const float*>(n->option_b_landmarks->data);
  // The point output is a flat list of x, y pairs, so values 168..207 are network points 84..103.
  // They are in network order, before the slot's reordering.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(points[168 + i], b_in[i]) << i;
}

TEST_F(NexaFaceLandmarkTest, RefusesBadRunArguments) {
  LmPtr n = MakeLandmarks(Write(LmDesigned()));
  ASSERT_TRUE(n);
  auto grey = nexa_test::MakeImage(96, 96, 2);
  auto rgb = nexa_test::MakeImage(96, 96, 1);
  LmSlot s;
  EXPECT_EQ(1, nexa_face_landmark_run(&s.slot, grey.get(), n.get()));
  EXPECT_EQ(1, nexa_face_landmark_run(&s.slot, nullptr, n.get()));
  EXPECT_EQ(1, nexa_face_landmark_run(&s.slot, rgb.get(), nullptr));
  // Both options are off, so 106 points would be enough for the result, yet the slot is refused:
  // the full 280 is required whichever options are on.
  LmSlot small;
  small.slot.capacity = 106;
  EXPECT_EQ(1, nexa_face_landmark_run(&small.slot, rgb.get(), n.get()));
  EXPECT_EQ(1, nexa_face_landmark_set_option_a(1, nullptr));
  EXPECT_EQ(1, nexa_face_landmark_destroy(nullptr));
}

}  // namespace
