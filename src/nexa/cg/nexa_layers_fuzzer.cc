// One operator of each non-convolution op code in a small graph (input,
// a constant or data tensor, the operator) with random parameter records:
// kernels larger than the input, zero and negative strides, reshape extents
// that do not match, slice and gather indices out of range, concatenation
// lists naming absent nodes, NaN scales, edges in either order, the
// fixed-point flag. Prepare and inference must return a code.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <initializer_list>

#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_base.h"

namespace {

// Hands out the fuzz input one byte at a time, then zeros for ever, so a short input still builds
// a complete graph. The order of the draws gives each byte its meaning, so a new draw in the
// middle changes what saved inputs do.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <size_t N>
  int32_t Pick(const int32_t (&values)[N]) {
    return values[Next() % N];
  }
  float Scale() {
    const float kScales[] = {1.0f, 2.0f, 0.5f, 1.5f, 0.0f, -1.0f, NAN, 1e30f};
    return kScales[Next() % 8];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Chosen by a byte modulo the table length, 19: byte 20 picks entry 1, NEXA_OP_BATCHNORM1D.
// Reordering the table changes which operator a saved input reaches.
constexpr int32_t kOps[] = {
    NEXA_OP_ADD_CONST,     NEXA_OP_BATCHNORM1D, NEXA_OP_BATCHNORM,
    NEXA_OP_SIGMOID,       NEXA_OP_RELU,        NEXA_OP_RELU6,
    NEXA_OP_HARDSWISH,     NEXA_OP_MAX_POOL,    NEXA_OP_AVG_POOL,
    NEXA_OP_SOFTMAX,       NEXA_OP_LINEAR,      NEXA_OP_ADD,
    NEXA_OP_MUL,           NEXA_OP_RESIZE,      NEXA_OP_AFFINE_SAMPLE,
    NEXA_OP_RESHAPE,       NEXA_OP_CONCAT,      NEXA_OP_CHANNEL_SLICE,
    NEXA_OP_CHANNEL_GATHER};
// Positive values only, and small: four axes of 33 give 1,185,921 elements, which bounds the size
// of one run.
constexpr int32_t kExtents[] = {1, 2, 3, 4, 5, 6, 7, 8, 16, 33};
constexpr int32_t kSmall[] = {0, 1, 2, 3, 4, 5, 6, 7, -1, -2, 100, 1 << 20};
constexpr int32_t kCounts[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 48, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Being static, this runs once per process and keeps the library's reports from flooding the
  // output.
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  Bytes in(data, size);
  const int32_t op = kOps[in.Next() % (sizeof(kOps) / sizeof(kOps[0]))];
  const int dims = 1 + in.Next() % 4;
  int32_t ext[4];
  // Draws four extents even when dims is smaller, so the bytes that follow keep their meaning
  // whatever the rank.
  for (int i = 0; i < 4; ++i)
    ext[i] = in.Pick(kExtents);
  const int32_t second_count = in.Pick(kCounts);
  const uint8_t flags = in.Next();
  const bool two = (flags & 1) != 0;
  const bool second_const = (flags & 2) != 0;
  const bool swapped = (flags & 4) != 0;
  const nexa_cg_config config = {3, 1, 0, nullptr, (flags & 8) ? 1 : 0};

  // Every record the op codes read, filled from the input.
  nexa_pool_params pool = {
      in.Pick(kSmall), in.Pick(kSmall), in.Pick(kSmall), in.Pick(kSmall), 0, 0};
  // Draws inside braces are evaluated from left to right, so the bytes consumed do not depend on
  // the compiler, as they could with function arguments.
  nexa_resize_params resize = {in.Next() % 4, in.Scale(), in.Scale(), 0,
                               in.Next() % 2};
  nexa_bn_params bn = {1, (in.Next() & 1) ? 1e-5f : 0.0f};
  nexa_linear_param linear = {in.Pick(kSmall), in.Pick(kSmall), in.Next() % 3};
  nexa_affine_params affine = {0,          1,    in.Scale(),
                               in.Scale(), 1.0f, in.Next() % 2};
  nexa_reshape_params reshape = {in.Next() % 8 - 1, {}};
  for (int i = 0; i < NEXA_RESHAPE_MAX_DIMS; ++i)
    reshape.extents[i] = in.Pick(kSmall);
  // Entries run from -1 to 4 while the graph has only nodes 0 to 2, so some name no node. The
  // count drawn for concat stays within 1 to 4, so it never exceeds this array.
  int32_t list[4];
  for (int i = 0; i < 4; ++i)
    list[i] = in.Next() % 6 - 1;
  nexa_concat_params concat = {in.Next() % 5 - 1, 1 + in.Next() % 4, list};
  nexa_slice_params slice = {0, in.Pick(kSmall), in.Pick(kSmall),
                             in.Pick(kSmall), 0};
  int32_t indices[8];
  for (int i = 0; i < 8; ++i)
    indices[i] = in.Next() % 10 - 1;
  nexa_gather_params gather = {0, 1 + in.Next() % 8, indices};
  // Points at a local of this function, so the graph must be destroyed before the function
  // returns.
  const void* record = nullptr;
  switch (op) {
    case NEXA_OP_MAX_POOL:
    case NEXA_OP_AVG_POOL:
      record = &pool;
      break;
    case NEXA_OP_RESIZE:
      record = &resize;
      break;
    case NEXA_OP_BATCHNORM1D:
    case NEXA_OP_BATCHNORM:
      record = &bn;
      break;
    case NEXA_OP_LINEAR:
      record = &linear;
      break;
    case NEXA_OP_AFFINE_SAMPLE:
      record = &affine;
      break;
    case NEXA_OP_RESHAPE:
      record = &reshape;
      break;
    case NEXA_OP_CONCAT:
      record = &concat;
      break;
    case NEXA_OP_CHANNEL_SLICE:
      record = &slice;
      break;
    case NEXA_OP_CHANNEL_GATHER:
      record = &gather;
      break;
    default:
      // The remaining operators get either a record of another kind or null.
      record = (in.Next() & 1) ? &bn : nullptr;
  }

  nexa_cg* graph = nexa_cg_create(&config);
  nexa_cg_set_mode(graph, 0);
  if (two && swapped)
    nexa_cg_add_edge(graph, 1, 2);
  nexa_cg_add_edge(graph, 0, 2);
  if (two && !swapped)
    nexa_cg_add_edge(graph, 1, 2);
  // Keeps node 1 listed when the operator has a single input. Without this edge the vertices would
  // be 0 and 2, and ordering refuses index 2 when n is 2.
  if (!two)
    nexa_cg_add_edge(graph, 1, 0);
  nexa_cg_top_order(graph);
  nexa_tensor* input = nexa_tensor_create(dims, ext, 6);
  nexa_tensor* second = nexa_tensor_create(1, &second_count, 6);
  for (nexa_tensor* t : {input, second}) {
    if (!t)
      continue;
    auto* v = static_cast<float*>(t->data);
    // Values run from -2 to 2 in steps of 0.5; a byte of 5 gives 0.5. Once the input is used up,
    // the rest are -2.
    for (int64_t i = 0; i < t->count; ++i)
      v[i] = 0.5f * static_cast<float>(in.Next() % 9) - 2.0f;
  }
  const nexa_cg_node_desc in_desc = {NEXA_OP_INPUT, input, 1, 0};
  const nexa_cg_node_desc second_desc = {
      second_const ? NEXA_OP_CONST : NEXA_OP_DATA, second, 0, 0};
  const nexa_cg_node_desc op_desc = {op, nullptr, 0, 0};
  nexa_cg_add_node(graph, 0, &in_desc, nullptr);
  nexa_cg_add_node(graph, 1, &second_desc, nullptr);
  nexa_cg_add_node(graph, 2, &op_desc, record);
  // The results of binding are ignored above because a refused node stops here: prepare then
  // returns an error and nothing is run.
  if (nexa_prepare_inference_computation(graph) == NEXA_RET_OK) {
    nexa_cg_inference(graph);
    // The second run starts from whatever the first left in the operator's buffers.
    nexa_cg_inference(graph);
  }
  // Goes first, because the graph's nodes still point at the two tensors, which this function owns
  // and frees itself.
  nexa_cg_destroy(&graph);
  if (input)
    nexa_tensor_free(&input);
  if (second)
    nexa_tensor_free(&second);
  return 0;
}
