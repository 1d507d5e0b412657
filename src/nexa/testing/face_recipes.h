// Weight recipes for the face networks: the block tables of the detector's
// and the landmark networks' weight files, with fillers that make a file
// from them. No trained weights exist; tests build their own.
//
//   std::vector<float> w = nexa_test::FillRandom(nexa_test::kDetectorRecipe,
//                                                /*seed=*/1);
//   nexa_test::WriteModel(dir + "/face.model", w);
#ifndef NEXA_TESTING_FACE_RECIPES_H_
#define NEXA_TESTING_FACE_RECIPES_H_

#include <stdint.h>

#include <numeric>
#include <span>
#include <vector>

namespace nexa_test {

// One constant block: its values, the output channels of the operator it
// feeds, and what follows the weights (a bias of `out` values, then gamma,
// beta, mean and variance of `out` values each for a batch-norm block).
struct Block {
  int32_t size;
  int32_t out;
  bool bias;
  bool bn;
  int32_t weight_count() const {
    return size - (bias ? out : 0) - (bn ? 4 * out : 0);
  }
};

inline constexpr Block kDetectorRecipe[] = {
    {496, 16, 0, 1},    {208, 16, 0, 1},   {320, 16, 0, 1},   {208, 16, 0, 1},
    {320, 16, 0, 1},    {208, 16, 0, 1},   {320, 16, 0, 1},   {208, 16, 0, 1},
    {640, 32, 0, 1},    {416, 32, 0, 1},   {1152, 32, 0, 1},  {416, 32, 0, 1},
    {1152, 32, 0, 1},   {416, 32, 0, 1},   {1152, 32, 0, 1},  {416, 32, 0, 1},
    {2304, 64, 0, 1},   {832, 64, 0, 1},   {4352, 64, 0, 1},  {832, 64, 0, 1},
    {4352, 64, 0, 1},   {832, 64, 0, 1},   {8704, 128, 0, 1}, {1664, 128, 0, 1},
    {16896, 128, 0, 1}, {4128, 32, 1, 0},  {320, 32, 1, 0},   {4224, 128, 1, 0},
    {320, 32, 1, 0},    {198, 6, 1, 0},    {640, 64, 1, 0},   {260, 4, 1, 0},
    {1280, 128, 1, 0},  {516, 4, 1, 0},    {6918, 6, 1, 0},   {320, 32, 1, 0},
    {396, 12, 1, 0},    {640, 64, 1, 0},   {520, 8, 1, 0},    {1280, 128, 1, 0},
    {1032, 8, 1, 0},    {13836, 12, 1, 0},
};

// Main network (44 blocks), option A (7), option B (8), in file order.
inline constexpr Block kLandmarkRecipe[] = {
    {496, 16, 0, 1},
    {224, 16, 1, 1},
    // IR(16, 16, ., 2) five times.
    {640, 32, 0, 1},
    {416, 32, 0, 1},
    {576, 16, 0, 1},
    {640, 32, 0, 1},
    {416, 32, 0, 1},
    {576, 16, 0, 1},
    {640, 32, 0, 1},
    {416, 32, 0, 1},
    {576, 16, 0, 1},
    {640, 32, 0, 1},
    {416, 32, 0, 1},
    {576, 16, 0, 1},
    {640, 32, 0, 1},
    {416, 32, 0, 1},
    {576, 16, 0, 1},
    // IR(16, 32, 2, 2).
    {640, 32, 0, 1},
    {416, 32, 0, 1},
    {1152, 32, 0, 1},
    // IR(32, 32, 1, 4) five times.
    {4608, 128, 0, 1},
    {1664, 128, 0, 1},
    {4224, 32, 0, 1},
    {4608, 128, 0, 1},
    {1664, 128, 0, 1},
    {4224, 32, 0, 1},
    {4608, 128, 0, 1},
    {1664, 128, 0, 1},
    {4224, 32, 0, 1},
    {4608, 128, 0, 1},
    {1664, 128, 0, 1},
    {4224, 32, 0, 1},
    {4608, 128, 0, 1},
    {1664, 128, 0, 1},
    {4224, 32, 0, 1},
    // IR(32, 16, 1, 2), the 3x3 and 6x6 convolutions, the four linears.
    {2304, 64, 0, 1},
    {832, 64, 0, 1},
    {1088, 16, 0, 1},
    {4736, 32, 0, 1},
    {148096, 128, 1, 1},
    {18762, 106, 1, 0},
    {37524, 212, 1, 0},
    {531, 3, 1, 0},
    {177, 1, 1, 0},
    // Option A.
    {2304, 64, 0, 1},
    {832, 64, 0, 1},
    {272, 4, 0, 1},
    {320, 8, 0, 1},
    {9376, 32, 1, 1},
    {3600, 80, 1, 0},
    {1800, 40, 1, 0},
    // Option B.
    {2304, 64, 0, 1},
    {832, 64, 0, 1},
    {2176, 32, 0, 1},
    {4672, 16, 0, 1},
    {4648, 8, 1, 1},
    {820, 20, 1, 0},
    {20636, 268, 1, 0},
    {10318, 134, 1, 0},
};

inline constexpr int kLandmarkMainBlocks = 44;
inline constexpr int kLandmarkOptionABlocks = 7;
inline constexpr int kLandmarkOptionBBlocks = 8;

constexpr int64_t RecipeValues(std::span<const Block> blocks) {
  int64_t n = 0;
  for (const Block& b : blocks)
    n += b.size;
  return n;
}
static_assert(RecipeValues(kDetectorRecipe) == 85644);
static_assert(RecipeValues(kLandmarkRecipe) == 342528);
static_assert(RecipeValues(std::span(kLandmarkRecipe).first(44)) == 277618);
static_assert(RecipeValues(std::span(kLandmarkRecipe).subspan(44, 7)) == 18504);
static_assert(RecipeValues(std::span(kLandmarkRecipe).subspan(51)) == 46406);

// Offset of block `i` in the file.
inline int64_t BlockOffset(std::span<const Block> blocks, int i) {
  return RecipeValues(blocks.first(i));
}

// Weights and biases U(-0.5, 0.5); gamma and variance U(0.5, 1.5), beta and
// mean U(-0.1, 0.1).
std::vector<float> FillRandom(std::span<const Block> blocks, uint32_t seed);

// Every value 0 (so every convolution and linear layer gives its bias or
// its batch-norm beta, both 0), except variance 1. Callers then set the
// biases they need with Bias().
std::vector<float> FillZero(std::span<const Block> blocks);

// The bias values of block `i` inside a filled file.
std::span<float> Bias(std::vector<float>& values,
                      std::span<const Block> blocks,
                      int i);

// Designed detector: zero weights and score-head biases that make every
// anchor a face (probability 0.953) regressing by 0, so the boxes are the
// priors and faces are found all over any frame.
std::vector<float> DetectorFacesEverywhere();

// Designed landmarks: the 106 points spread over the crop's middle 1/1.2
// (so the box they give is the one the crop was cut around, and a followed
// face keeps its size); `above` of the 106 scores at sigmoid(3) > 0.8, the
// rest at sigmoid(-3); option-B points at 0.5.
std::vector<float> LandmarksOnAGrid(int above);

// Designed detector that answers the picture: one channel carries "redder
// than blue" (red less blue, scaled as the input is, less 0.3: skin
// (225, 175, 150) gives 0.29, a blue-grey or neutral background 0) from
// the first convolution through every block to the coarsest level (stride
// 64), averaged over about 20 input pixels on the way and otherwise passed
// on unchanged (identity batch norms, the channel copied by each pointwise
// step, the centre tap of each later depthwise step). So each cell of that
// level reads the skin around one point of the input, (64 i, 64 j); only
// the level's largest anchor scores it (face logit 20 * feature - 3,
// background 0), so a face drawn with its nose on such a point, and no
// other skin on another, is found once. Its box is centred on that point
// (within 6 input pixels) and `side` input pixels across (of the portrait
// 240 x 320 input), set by the box head's biases. Every other anchor stays
// at probability 0.5, below any threshold.
std::vector<float> DetectorOneFace(float side);

// Designed landmarks in a face layout: `unit` holds 280 (x, y) pairs in
// the order the tracker delivers them (106 main points, the 134 dense
// points of option B, the 40 eye points of option A), e.g. the makeup
// folder's standard face. The points are the output biases, moved and
// scaled so that the main points' bounding box is the crop's middle 1/1.2
// (the box they give is the one the crop was cut around, so a followed
// face stays put); every score at sigmoid(3).
std::vector<float> LandmarksLikeAFace(std::span<const float> unit);

}  // namespace nexa_test

#endif  // NEXA_TESTING_FACE_RECIPES_H_
