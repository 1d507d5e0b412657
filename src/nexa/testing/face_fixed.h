// The face detector's network built twice on the same weights, once on the
// float backend and once on the 16-bit fixed-point one, for the tests and
// benchmarks that compare them. The fixed graph's fraction bits come from
// the float graph's outputs on a calibration input: each node gets the
// largest bits its float range fits at, less `headroom` bits (the stored
// convolution sums before the bias and activation are not seen in float).
//
//   nexa_test::DetectorPair pair;
//   ASSERT_EQ(0, pair.Build(weights, 240, 180, /*headroom=*/1, input));
//   pair.RunFloat();  pair.RunFixed();
//   pair.FloatOutput(0);  pair.FixedOutput(0);   // level 0 scores
#ifndef NEXA_TESTING_FACE_FIXED_H_
#define NEXA_TESTING_FACE_FIXED_H_

#include <stdint.h>

#include <vector>

#include "nexa/cg/nexa_cg.h"
#include "nexa/face/nexa_face_detector.h"

namespace nexa_test {

class DetectorPair {
 public:
  DetectorPair() = default;
  ~DetectorPair();
  DetectorPair(const DetectorPair&) = delete;
  DetectorPair& operator=(const DetectorPair&) = delete;

  // Builds both graphs for a `width` x `height` input (planar R, G, B; the
  // values in [-1, 1], `input` width * height * 3 of them) on `weights`
  // (NEXA_FACE_DETECTOR_WEIGHTS values), calibrating the fixed graph's bits
  // on `input`. The float graph runs on the input as the fixed graph sees
  // it (quantised), so the two differ only by the network's arithmetic.
  // 0, or the failing step's code.
  int Build(const std::vector<float>& weights,
            int width,
            int height,
            int headroom,
            const std::vector<float>& input);
  // Loads another input of the same size into both graphs.
  void SetInput(const std::vector<float>& input);
  int RunFloat();
  int RunFixed();
  // Network output `i` (nexa_face_detector_output_node) in the order the
  // detector reads it (pixel by pixel, channels fastest: score pairs and
  // box quadruples together); the fixed one scaled back by its bits.
  std::vector<float> FloatOutput(int i) const;
  std::vector<float> FixedOutput(int i) const;
  int32_t OutputBits(int i) const;
  // Any node of the network (operators 43..84), plane by plane.
  std::vector<float> FloatNode(int node) const { return Plain(float_, node); }
  std::vector<float> FixedNode(int node) const { return Plain(fixed_, node); }
  int32_t NodeBits(int node) const;
  int32_t input_bits() const { return input_bits_; }

 private:
  struct Graph {
    nexa_cg* g = nullptr;
    nexa_tensor* input = nullptr;
    std::vector<nexa_tensor> views;
  };
  int Make(Graph* graph, bool fixed, const int32_t* bits);
  static void Release(Graph* graph);
  std::vector<float> Plain(const Graph& graph, int node) const;
  std::vector<float> PixelMajor(const Graph& graph, int node) const;

  std::vector<float> weights_;
  int width_ = 0, height_ = 0;
  int32_t input_bits_ = 0;
  Graph float_, fixed_;
};

}  // namespace nexa_test

#endif  // NEXA_TESTING_FACE_FIXED_H_
