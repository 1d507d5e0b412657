// One convolution node of each op code in a three-node graph (input,
// weights, convolution) with random parameter records: zero and negative
// strides, pads past the input, kernels larger than the input, channel
// counts that disagree, short weights, extents of 0 and 2^20, every run mode.
// Prepare and inference must return a code; the sanitizers watch the rest.
// A node that runs in mode 1 or 2 must give mode 0's result within rounding.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/nexa_base.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <size_t N>
  int32_t Pick(const int32_t (&values)[N]) {
    return values[Next() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr int32_t kOps[] = {
    NEXA_OP_CONV,   NEXA_OP_DWCONV,   NEXA_OP_CONV1X1, NEXA_OP_DWCONV_DILATED,
    NEXA_OP_DECONV, NEXA_OP_CONV_ACT, NEXA_OP_CONV_BN};
constexpr int32_t kSmall[] = {0, 1, 2, 3, 4, 5, 7, 13};
constexpr int32_t kChannels[] = {0, 1, 2, 3, 4, 8, 16, -1};
constexpr int32_t kKernels[] = {1, 2, 3, 5, 7, 0, -1, 1 << 20};
constexpr int32_t kStrides[] = {1, 2, 3, 0, -1};
constexpr int32_t kPads[] = {0, 1, 2, 3, 9, -1};
constexpr int32_t kDilations[] = {1, 2, 3, 0};

// The graph input -> weights -> one convolution in `mode`, run twice; true
// with the output in `out` when both runs succeed.
bool RunGraph(int mode,
              int32_t op,
              const void* record,
              nexa_tensor* input,
              nexa_tensor* weights,
              std::vector<float>* out);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  Bytes in(data, size);
  const uint8_t shape = in.Next();
  // One axis may be 2^20 long; the rest stay small so a run stays short.
  const bool big = (shape & 0x80) != 0;
  int32_t w = big ? (1 << 20) : in.Pick(kSmall);
  int32_t h = big ? 1 : in.Pick(kSmall);
  int32_t c = big ? 1 : in.Pick(kChannels);
  nexa_conv_bn_params bn = {};
  nexa_conv_param& p = bn.conv;
  p.in_channels = in.Next() & 1 ? c : in.Pick(kChannels);
  p.out_channels = big ? in.Next() % 3 : in.Pick(kChannels);
  p.kernel_w = in.Pick(kKernels);
  p.kernel_h = in.Pick(kKernels);
  if (big) {
    p.kernel_w = p.kernel_w > 3 ? 3 : p.kernel_w;
    p.kernel_h = p.kernel_h > 3 ? 3 : p.kernel_h;
  }
  p.stride_x = in.Pick(kStrides);
  p.stride_y = in.Pick(kStrides);
  p.pad_x = big ? in.Next() % 3 : in.Pick(kPads);
  p.pad_y = big ? in.Next() % 3 : in.Pick(kPads);
  p.extra_y = in.Next() % 3;
  p.dilation_x = in.Pick(kDilations);
  p.dilation_y = in.Pick(kDilations);
  const uint8_t g = in.Next();
  p.groups = g % 3 == 0 ? 1 : (g % 3 == 1 ? p.in_channels : g % 5);
  p.has_bias = in.Next() % 3;
  bn.bn_epsilon = in.Next() & 1 ? 0.0f : 1e-3f;
  bn.activation = static_cast<int8_t>(in.Next()) % 9;
  const int32_t op = kOps[in.Next() % 7];
  const int mode = in.Next() % 3;
  // Weights: the exact count the record names (with bias and batch-norm
  // values) or something shorter or longer.
  int64_t wanted = nexa_conv_weight_count(&p);
  if (wanted < 0 || wanted > 4096)
    wanted = 16;
  wanted += (p.has_bias == 1 ? p.out_channels : 0) +
            (op == NEXA_OP_CONV_BN ? 4 * p.out_channels : 0);
  const int32_t delta = static_cast<int8_t>(in.Next()) % 4;
  int64_t wcount = wanted + delta;
  if (wcount < 1 || wcount > 1 << 16)
    wcount = 1;

  const int32_t in_ext[3] = {w, h, c};
  nexa_tensor* input = nexa_tensor_create(3, in_ext, 6);
  const int32_t w_ext[1] = {static_cast<int32_t>(wcount)};
  nexa_tensor* weights = nexa_tensor_create(1, w_ext, 6);
  if (input) {
    auto* v = static_cast<float*>(input->data);
    for (int64_t i = 0; i < input->count; ++i)
      v[i] = static_cast<float>(i % 7) - 3.0f;
  }
  if (weights) {
    auto* v = static_cast<float*>(weights->data);
    for (int64_t i = 0; i < weights->count; ++i)
      v[i] = 0.25f * static_cast<float>(in.Next() % 9) - 1.0f;
  }
  nexa_conv_act_params act = {p, bn.activation};
  const void* record = op == NEXA_OP_CONV_BN    ? static_cast<void*>(&bn)
                       : op == NEXA_OP_CONV_ACT ? static_cast<void*>(&act)
                                                : static_cast<void*>(&p);
  std::vector<float> fast;
  // Ops 7 and 8 ignore the run mode (and op 8 turns its weights in place,
  // so a second graph on them would see other weights).
  const bool moded = op != NEXA_OP_DWCONV_DILATED && op != NEXA_OP_DECONV;
  if (RunGraph(mode, op, record, input, weights, &fast) && mode != 0 && moded) {
    // Weights are multiples of 1/4 over small integers: the sums are exact
    // in any order, so only the batch-norm scale leaves room for rounding.
    std::vector<float> plain;
    if (!RunGraph(0, op, record, input, weights, &plain) ||
        plain.size() != fast.size())
      __builtin_trap();
    double scale = 1.0;
    for (float x : plain)
      scale = std::max(scale, std::fabs(double(x)));
    for (size_t i = 0; i < plain.size(); ++i) {
      const double e = std::fabs(double(plain[i]) - fast[i]);
      if (!(e <= 1e-4 * scale) &&
          !(std::isnan(plain[i]) && std::isnan(fast[i])))
        __builtin_trap();
    }
  }
  nexa_tensor_free(&input);
  nexa_tensor_free(&weights);
  return 0;
}

namespace {

bool RunGraph(int mode,
              int32_t op,
              const void* record,
              nexa_tensor* input,
              nexa_tensor* weights,
              std::vector<float>* out) {
  const nexa_cg_config config = {3, 1, 0, nullptr, 0};
  nexa_cg* graph = nexa_cg_create(&config);
  nexa_cg_set_mode(graph, mode);
  nexa_cg_add_edge(graph, 0, 2);
  nexa_cg_add_edge(graph, 1, 2);
  nexa_cg_top_order(graph);
  const nexa_cg_node_desc in_desc = {NEXA_OP_INPUT, input, 1, 0};
  const nexa_cg_node_desc w_desc = {NEXA_OP_CONST, weights, 0, 0};
  const nexa_cg_node_desc conv_desc = {op, nullptr, 0, 0};
  nexa_cg_add_node(graph, 0, &in_desc, nullptr);
  nexa_cg_add_node(graph, 1, &w_desc, nullptr);
  nexa_cg_add_node(graph, 2, &conv_desc, record);
  bool ran = false;
  if (nexa_prepare_inference_computation(graph) == NEXA_RET_OK) {
    nexa_cg_inference(graph);
    ran = nexa_cg_inference(graph) == NEXA_RET_OK;
  }
  const nexa_tensor* t = ran ? nexa_cg_get_output(graph, 2) : nullptr;
  ran = t && t->data && t->code == 6;
  if (ran) {
    const auto* v = static_cast<const float*>(t->data);
    out->assign(v, v + t->count);
  }
  nexa_cg_destroy(&graph);
  return ran;
}

}  // namespace
