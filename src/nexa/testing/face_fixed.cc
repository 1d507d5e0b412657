/*
 * Calibrates and runs a float graph and a 16-bit fixed-point graph of one detector network, and
 * reads their node tensors back as plain floats. Build makes and runs the float graph first,
 * because the fixed graph's bits are chosen from the ranges its operators produce. SetInput then
 * feeds both graphs the same quantised values, using the scale Build stored in input_bits_.
 * Results pass through Plain, which undoes fixed scaling and blocked layout, and network outputs
 * are then reordered by PixelMajor.
 */
#include "nexa/testing/face_fixed.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "nexa/cg/cpu/nexa_detector_post.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/nexa_base.h"

namespace nexa_test {

namespace {

// Node 0 is the input and the constants come next, so calibration starts at this node.
constexpr int kFirstOp = NEXA_FACE_DETECTOR_CONSTANTS + 1;

// The largest bits at which every value fits, or -1.
int32_t BitsOver(const float* v, int64_t n) {
  // Starting at 0 keeps zero inside the range even when all values share one sign.
  float lo = 0, hi = 0;
  for (int64_t i = 0; i < n; ++i) {
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  // A float view of the two extremes, so the kernel's own rule decides.
  float range[2] = {lo, hi};
  nexa_tensor t = {};
  const int32_t two = 2;
  if (nexa_tensor_init(&t, 1, &two, 6) != NEXA_RET_OK ||
      nexa_tensor_set_data(&t, range, sizeof(range)) != NEXA_RET_OK)
    return -1;
  int32_t bits = -1;
  return nexa_fixed_choose_fraction_bits(&bits, &t, 0, 2) == NEXA_RET_OK ? bits
                                                                         : -1;
}

}  // namespace

DetectorPair::~DetectorPair() {
  Release(&float_);
  Release(&fixed_);
}

// The graph goes before the input tensor and views it was built on.
void DetectorPair::Release(Graph* graph) {
  nexa_cg_destroy(&graph->g);
  nexa_tensor_free(&graph->input);
  graph->views.clear();
}

// On failure, whatever was already created stays in `graph` for the destructor to release.
int DetectorPair::Make(Graph* graph, bool fixed, const int32_t* bits) {
  nexa_cg_config c = {};
  c.capacity = NEXA_FACE_DETECTOR_NODES;
  c.threads = 1;
  c.fixed_point = fixed ? 1 : 0;
  graph->g = nexa_cg_create(&c);
  if (!graph->g || nexa_cg_set_mode(graph->g, 0) != NEXA_RET_OK)
    return NEXA_RET_ERR_MEM;
  const int32_t extents[3] = {width_, height_, 3};
  // The element type must match the casts in SetInput: int16 when fixed, float otherwise.
  graph->input = nexa_tensor_create(3, extents, fixed ? NEXA_FIXED_CODE : 6);
  if (!graph->input)
    return NEXA_RET_ERR_MEM;
  graph->views.assign(NEXA_FACE_DETECTOR_CONSTANTS + 1, nexa_tensor{});
  int ret = nexa_face_detector_add_network(
      graph->g, graph->input, weights_.data(), graph->views.data(), bits);
  if (ret == NEXA_RET_OK)
    ret = nexa_prepare_inference_computation(graph->g);
  return ret;
}

int DetectorPair::Build(const std::vector<float>& weights,
                        int width,
                        int height,
                        int headroom,
                        const std::vector<float>& input) {
  // Widening the width to size_t first keeps the product out of int arithmetic.
  if (weights.size() != NEXA_FACE_DETECTOR_WEIGHTS ||
      input.size() != static_cast<size_t>(width) * height * 3)
    return NEXA_RET_ERR_PARA;
  weights_ = weights;
  width_ = width;
  height_ = height;
  input_bits_ =
      BitsOver(input.data(), static_cast<int64_t>(input.size())) - headroom;
  // Headroom that pushes the input below 0 bits fails the build, whereas operators are held at 0
  // further down.
  if (input_bits_ < 0)
    return NEXA_RET_ERR_PARA;
  int ret = Make(&float_, false, nullptr);
  if (ret != NEXA_RET_OK)
    return ret;
  // Only the float graph exists yet, so this fills its input alone; the call after the fixed graph
  // is made fills both.
  SetInput(input);
  ret = RunFloat();
  if (ret != NEXA_RET_OK)
    return ret;
  // Every operator's bits from its float output.
  std::vector<int32_t> bits(NEXA_FACE_DETECTOR_NODES, 0);
  bits[0] = input_bits_;
  for (int i = kFirstOp; i < NEXA_FACE_DETECTOR_NODES; ++i) {
    const std::vector<float> v = Plain(float_, i);
    const int32_t b = BitsOver(v.data(), static_cast<int64_t>(v.size()));
    if (b < 0)
      return NEXA_RET_ERR_PARA;
    // With headroom 1, a range that fits at 12 bits gets 11, and one that fits only at 0 stays at
    // 0.
    bits[i] = std::max(0, b - headroom);
  }
  ret = Make(&fixed_, true, bits.data());
  if (ret == NEXA_RET_OK)
    SetInput(input);
  return ret;
}

// Keeps the bits chosen in Build, so values beyond that range saturate. Extra values are ignored,
// and a short input leaves the remaining elements as they were.
void DetectorPair::SetInput(const std::vector<float>& input) {
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(input.size()),
                                      int64_t{width_} * height_ * 3);
  const float scale = std::ldexp(1.0f, input_bits_);
  for (int64_t i = 0; i < n; ++i) {
    // Clamping comes before the int16 cast, which is undefined out of range: at 15 bits, 1.0
    // scales to 32768 and is held at 32767.
    const float q =
        std::clamp(std::nearbyint(input[i] * scale), -32768.0f, 32767.0f);
    if (float_.input)
      static_cast<float*>(float_.input->data)[i] = q / scale;
    if (fixed_.input)
      static_cast<int16_t*>(fixed_.input->data)[i] = static_cast<int16_t>(q);
  }
}

int DetectorPair::RunFloat() {
  return nexa_cg_inference(float_.g);
}

int DetectorPair::RunFixed() {
  return nexa_cg_inference(fixed_.g);
}

// Returns an empty vector when the node has no tensor or data, or when unpacking fails.
std::vector<float> DetectorPair::Plain(const Graph& graph, int node) const {
  const nexa_tensor* t = nexa_cg_node_tensor(graph.g, node);
  if (!t || !t->data)
    return {};
  std::vector<float> v(static_cast<size_t>(t->count));
  if (t->code == NEXA_FIXED_CODE) {
    // Stored integers carry the node's fraction bits, so at 11 bits a stored 1024 reads as 0.5.
    const float scale = std::ldexp(1.0f, -graph.g->node_options[node]);
    const auto* q = static_cast<const int16_t*>(t->data);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = q[i] * scale;
    return v;
  }
  const auto* f = static_cast<const float*>(t->data);
  if (t->layout != NEXA_LAYOUT_BLOCKED) {
    std::copy(f, f + t->count, v.begin());
    return v;
  }
  // Blocked planes: unpacked to pixel-major order, then back to planes.
  std::vector<float> interleaved(v.size());
  nexa_tensor view;
  if (t->dims < 3 ||
      nexa_tensor_init(&view, t->dims, t->extents, 6) != NEXA_RET_OK ||
      nexa_tensor_set_data(&view, interleaved.data(), t->count * 4) !=
          NEXA_RET_OK ||
      nexa_output_copy_packed(&view, t) != NEXA_RET_OK)
    return {};
  // For a 2 x 2 tensor with 3 channels, n is 4, and channel 2 of pixel 1 moves from index 5 to
  // index 9.
  const int64_t n = int64_t{t->extents[0]} * t->extents[1], c = t->extents[2];
  for (int64_t p = 0; p < n; ++p)
    for (int64_t k = 0; k < c; ++k)
      v[k * n + p] = interleaved[p * c + k];
  return v;
}

std::vector<float> DetectorPair::PixelMajor(const Graph& graph,
                                            int node) const {
  const std::vector<float> planes = Plain(graph, node);
  const nexa_tensor* t = nexa_cg_node_tensor(graph.g, node);
  // A missing tensor gives empty planes, so this test must come before `t` is dereferenced.
  if (planes.empty() || t->dims < 3)
    return planes;
  const int64_t n = int64_t{t->extents[0]} * t->extents[1], c = t->extents[2];
  std::vector<float> v(planes.size());
  for (int64_t p = 0; p < n; ++p)
    for (int64_t k = 0; k < c; ++k)
      v[p * c + k] = planes[k * n + p];
  return v;
}

std::vector<float> DetectorPair::FloatOutput(int i) const {
  return PixelMajor(float_, nexa_face_detector_output_node(i));
}

std::vector<float> DetectorPair::FixedOutput(int i) const {
  return PixelMajor(fixed_, nexa_face_detector_output_node(i));
}

int32_t DetectorPair::OutputBits(int i) const {
  return NodeBits(nexa_face_detector_output_node(i));
}

// Gives -1 while there is no fixed graph or when `node` is out of range.
int32_t DetectorPair::NodeBits(int node) const {
  return fixed_.g && node >= 0 && node < NEXA_FACE_DETECTOR_NODES
             ? fixed_.g->node_options[node]
             : -1;
}

}  // namespace nexa_test
