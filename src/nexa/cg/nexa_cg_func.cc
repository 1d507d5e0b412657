// Activations (ops 15, 16, 20, 21, 24) and element-wise operations (9, 27,
// 28) of the compute graph: the float CPU path, and the 16-bit one of ops 9,
// 15, 16, 20, 21 and 27.
#include <math.h>
#include <string.h>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_cg_op_util.h"
#include "nexa/matrix/nexa_math.h"
#include "nexa/matrix/nexa_matrix.h"

using nexa_cg_util::Ext;
using nexa_cg_util::FloatCpu;
using nexa_cg_util::FloatData;
using nexa_cg_util::FreeTensor;
using nexa_cg_util::Install;
using nexa_cg_util::IsDataNode;
using nexa_cg_util::kAllocError;
using nexa_cg_util::kFloat;
using nexa_cg_util::OpOf;
using nexa_cg_util::RecordAt;
using nexa_cg_util::SuccessorCount;

namespace {

// Handed to nexa_report as the place of an error. The test compares the printed report with this
// exact text, so a change here has to be made there too.
constexpr const char kNexaCgFuncFile[] = "face-beauty/src/cg/cpu/nexa_cg_func";

// Lets nexa_cg_unary_output refuse a record that belongs to another operator family.
bool IsUnary(int32_t op) {
  return op == NEXA_OP_SIGMOID || op == NEXA_OP_RELU || op == NEXA_OP_RELU6 ||
         op == NEXA_OP_HARDSWISH || op == NEXA_OP_SOFTMAX;
}

bool IsBinary(int32_t op) {
  return op == NEXA_OP_ADD_CONST || op == NEXA_OP_ADD || op == NEXA_OP_MUL;
}

// Softmax is the default branch, so a code that is not listed would also get its forward.
// UnaryCreate is handed just the five activation codes.
nexa_cg_forward_fn UnaryForward(int32_t op) {
  switch (op) {
    case NEXA_OP_SIGMOID:
      return nexa_cg_sigmoid_forward;
    case NEXA_OP_RELU:
      return nexa_cg_relu_forward;
    case NEXA_OP_RELU6:
      return nexa_cg_relu6_forward;
    case NEXA_OP_HARDSWISH:
      return nexa_cg_hardswish_forward;
    default:
      return nexa_cg_softmax_forward;
  }
}

// In place only over an operator's output that nothing else reads; any
// other producer keeps its tensor and this node gets its own.
int ChooseOutput(nexa_cg* g,
                 int producer,
                 nexa_tensor* in,
                 nexa_tensor** out,
                 int32_t* owns) {
  // Picks the buffer an activation or op 9 writes to. For input -> relu -> relu6, relu gets a
  // clone because its producer is a data node, and relu6 then writes straight into relu's tensor.
  const int32_t op = OpOf(g, producer);
  // With a second successor, writing in place would change the values that the other reader still
  // needs.
  if (op >= 0 && !IsDataNode(op) && SuccessorCount(g, producer) == 1) {
    *out = in;
    *owns = 0;
    return NEXA_RET_OK;
  }
  *out = nexa_tensor_clone_shape(in);
  *owns = 1;
  return *out ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
}

// Frees the output only when the node owns it, since an in-place output belongs to the producer
// and would be freed twice. Both fields are cleared, so a prepare can start with this call and run
// repeatedly without leaking the previous output.
template <typename R>
void DropOutput(R* n) {
  if (n->owns_output)
    FreeTensor(&n->output);
  n->output = nullptr;
  n->owns_output = 0;
}

bool OnMetal(const nexa_cg* g) {
  return g->backend == NEXA_BACKEND_METAL;
}

// Clearing the pointer makes a second call do nothing, so prepare and destroy can both use it.
template <typename R>
void ReleaseLayer(R* n) {
  if (n->metal)
    nexa_metal_layer_release(n->metal);
  n->metal = nullptr;
}

// A data-less output of `shape`'s extents, owned by the node.
template <typename R>
bool MetalOutput(R* n, const nexa_tensor* shape) {
  // Overwrites n->output without freeing it, so DropOutput must have run first. Ownership is
  // claimed only if the header was really created.
  n->output =
      nexa_tensor_create_header(shape->dims, shape->extents, shape->code);
  n->owns_output = n->output != nullptr;
  return n->output != nullptr;
}

// The float loops run to the input's count and index both buffers with it, so the counts must
// match. Only the counts are compared here, not the extents.
bool UnaryReady(const nexa_unary_node* n) {
  return n && FloatData(n->input) && FloatData(n->output) &&
         n->input->count == n->output->count;
}

// Ops with a 16-bit form on the fixed-point backend.
bool FixedUnary(int32_t op) {
  // Softmax is absent, which is why nexa_cg_unary_prepare refuses it on the fixed-point backend.
  return op == NEXA_OP_SIGMOID || op == NEXA_OP_HARDSWISH ||
         op == NEXA_OP_RELU || op == NEXA_OP_RELU6;
}

// ReLU and ReLU6 on 16-bit values keep their producer's fraction bits; six
// is capped at 32767 where 6 * 2^F does not fit.
int FixedClamp(const nexa_unary_node* n, bool six) {
  // The 0 to 15 range for in_bits is checked before it is used as a shift count below.
  if (!nexa_cg_util::FixedData(n->input) ||
      !nexa_cg_util::FixedData(n->output) ||
      n->input->count != n->output->count || n->in_bits < 0 || n->in_bits > 15)
    return NEXA_RET_ERR_PARA;
  const auto* in = static_cast<const int16_t*>(n->input->data);
  auto* out = static_cast<int16_t*>(n->output->data);
  // With 12 fraction bits six is 6 << 12 = 24576, which fits. With 13 it would be 49152, but the
  // largest 16-bit value then stands for just under 4, so capping at 32767 clips nothing.
  const int16_t hi = static_cast<int16_t>(
      six ? (n->in_bits >= 13 ? 32767 : 6 << n->in_bits) : 32767);
  // Each element is read before its own slot is written, so input and output may be the same
  // tensor.
  for (int64_t i = 0; i < n->input->count; ++i) {
    const int16_t v = in[i] > 0 ? in[i] : 0;
    out[i] = v < hi ? v : hi;
  }
  return NEXA_RET_OK;
}

}  // namespace

namespace {

// The record pointer is not used afterwards; its type tells Install which kind of record to make.
int UnaryCreate(nexa_cg* g, int index, int32_t op) {
  nexa_unary_node* n;
  return Install(g, index, op, UnaryForward(op), &n);
}

// The forward is a parameter because ops 9 and 27 share nexa_cg_add_forward, which tells them
// apart by the op kept in the record.
int BinaryCreate(nexa_cg* g, int index, int32_t op, nexa_cg_forward_fn fwd) {
  nexa_binary_node* n;
  return Install(g, index, op, fwd, &n);
}

}  // namespace

// The parameter record is ignored by this create and by the others below, so it makes no
// difference what is passed.
int nexa_cg_sigmoid_create(nexa_cg* g, int index, const void*) {
  return UnaryCreate(g, index, NEXA_OP_SIGMOID);
}
int nexa_cg_relu_create(nexa_cg* g, int index, const void*) {
  return UnaryCreate(g, index, NEXA_OP_RELU);
}
int nexa_cg_relu6_create(nexa_cg* g, int index, const void*) {
  return UnaryCreate(g, index, NEXA_OP_RELU6);
}
int nexa_cg_hardswish_create(nexa_cg* g, int index, const void*) {
  return UnaryCreate(g, index, NEXA_OP_HARDSWISH);
}
int nexa_cg_softmax_create(nexa_cg* g, int index, const void*) {
  return UnaryCreate(g, index, NEXA_OP_SOFTMAX);
}
int nexa_cg_add_const_create(nexa_cg* g, int index, const void*) {
  return BinaryCreate(g, index, NEXA_OP_ADD_CONST, nexa_cg_add_forward);
}
int nexa_cg_add_create(nexa_cg* g, int index, const void*) {
  return BinaryCreate(g, index, NEXA_OP_ADD, nexa_cg_add_forward);
}
int nexa_cg_mul_create(nexa_cg* g, int index, const void*) {
  return BinaryCreate(g, index, NEXA_OP_MUL, nexa_cg_mul_forward);
}

// Binds the node to its single producer and settles its output, on Metal through a layer and on
// the CPU through ChooseOutput. The producer has to be prepared first, because its tensor and, in
// fixed point, its fraction bits are read here.
int nexa_cg_unary_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_unary_node>(g, index);
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  if (!n || count != 1)
    return NEXA_RET_ERR_PARA;
  const bool fixed = nexa_cg_util::FixedCpu(g) && FixedUnary(n->op);
  if (OnMetal(g)) {
    // Only these two have kernels.
    if (n->op != NEXA_OP_SIGMOID && n->op != NEXA_OP_HARDSWISH)
      return NEXA_RET_ERR_NOT_SUPPORT;
    // The output and layer of an earlier prepare go first, since both fields are overwritten
    // below.
    DropOutput(n);
    ReleaseLayer(n);
    n->input = nexa_cg_node_tensor(g, preds[0]);
    if (!n->input || !MetalOutput(n, n->input))
      return NEXA_RET_ERR_MEM;
    n->metal = nexa_metal_unary_create(n->output, n->input, n->op, g->metal);
    return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
  }
  // Also catches softmax on the fixed-point backend, where `fixed` is false although the backend
  // is a CPU one.
  if (!FloatCpu(g) && !fixed)
    return NEXA_RET_ERR_NOT_SUPPORT;
  DropOutput(n);
  n->input = nexa_cg_node_tensor(g, preds[0]);
  if (!n->input)
    return NEXA_RET_ERR_MEM;
  if (!nexa_cg_util::BackendData(g, n->input))
    return NEXA_RET_ERR_PARA;
  if (fixed) {
    if (!nexa_cg_util::OptionBits(g, preds[0], &n->in_bits))
      return NEXA_RET_ERR_PARA;
    // The sigmoid's values always carry 15 fraction bits; the table says
    // so for the nodes that read them.
    if (n->op == NEXA_OP_SIGMOID) {
      // nexa_sigmoid_fixed is not told the output bits, so this value has to agree with what it
      // writes. At 15 bits, 0.5 is stored as 16384.
      n->out_bits = 15;
      if (!nexa_cg_util::SetOptionBits(g, index, 15))
        return NEXA_RET_ERR_PARA;
    } else if (n->op == NEXA_OP_RELU || n->op == NEXA_OP_RELU6) {
      // A clamp changes no value's scale: the producer's bits pass on.
      n->out_bits = n->in_bits;
      // Without this entry a reader of the clamp would scale its values wrongly. A chain such as
      // relu -> relu6 hands the same bits along from node to node.
      if (!nexa_cg_util::SetOptionBits(g, index, n->in_bits))
        return NEXA_RET_ERR_PARA;
    } else if (!nexa_cg_util::OptionBits(g, index, &n->out_bits)) {
      // Hard-swish is the op that gets here. Its output bits must already be in the node's own
      // option entry, because nothing in this function computes them.
      return NEXA_RET_ERR_PARA;
    }
  }
  // Done last, so a failure above leaves the node with the null output set by DropOutput.
  return ChooseOutput(g, preds[0], n->input, &n->output, &n->owns_output);
}

// The 16-bit branch comes before UnaryReady because that check demands float tensors. In the float
// loop a NaN fails the comparison and becomes 0.
int nexa_cg_relu_forward(void* node) {
  auto* n = static_cast<nexa_unary_node*>(node);
  if (n && n->fixed_point)
    return FixedClamp(n, false);
  if (!UnaryReady(n))
    return NEXA_RET_ERR_PARA;
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  for (int64_t i = 0; i < n->input->count; ++i)
    out[i] = in[i] > 0.0f ? in[i] : 0.0f;
  return NEXA_RET_OK;
}

int nexa_cg_relu6_forward(void* node) {
  auto* n = static_cast<nexa_unary_node*>(node);
  if (n && n->fixed_point)
    return FixedClamp(n, true);
  if (!UnaryReady(n))
    return NEXA_RET_ERR_PARA;
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  for (int64_t i = 0; i < n->input->count; ++i) {
    // Clamped from below first, then from above: -1 gives 0, 0.5 stays and 7 gives 6. A NaN turns
    // into 0 at this step.
    const float v = in[i] > 0.0f ? in[i] : 0.0f;
    out[i] = v < 6.0f ? v : 6.0f;
  }
  return NEXA_RET_OK;
}

int nexa_cg_hardswish_forward(void* node) {
  auto* n = static_cast<nexa_unary_node*>(node);
  // Metal outputs are headers without data, so this branch has to come before the checks on CPU
  // data.
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_unary_forward(n->output, n->input, n->metal);
  if (n && n->fixed_point)
    return nexa_hswish_fixed(n->output, n->out_bits, n->input, n->in_bits);
  if (!UnaryReady(n))
    return NEXA_RET_ERR_PARA;
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  for (int64_t i = 0; i < n->input->count; ++i) {
    // Computes x * clamp(x + 3, 0, 6) / 6. For x = 1 that is 4 * 1 / 6 = 0.6667; from x = 3
    // upwards the clamp gives 6 and x comes out unchanged; at -3 and below the result is zero.
    // Keeping x in a local lets the loop run in place.
    const float x = in[i];
    float r = x + 3.0f;
    r = r > 0.0f ? r : 0.0f;
    r = r < 6.0f ? r : 6.0f;
    out[i] = r * x * 0.16666667f;
  }
  return NEXA_RET_OK;
}

int nexa_cg_sigmoid_forward(void* node) {
  auto* n = static_cast<nexa_unary_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_unary_forward(n->output, n->input, n->metal);
  if (n && n->fixed_point)
    return nexa_sigmoid_fixed(n->output, n->input, n->in_bits);
  // The matrix header below takes a 32-bit width, so a larger count is refused before the cast
  // could cut it.
  if (!UnaryReady(n) || n->input->count > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  nexa_image src, dst;
  const int32_t count = static_cast<int32_t>(n->input->count);
  // Both tensors are presented as one row of `count` columns, so the matrix routine sees a flat
  // vector whatever their rank. The headers point at the tensors' own memory, which is how the
  // result reaches the output.
  if (nexa_matrix_init(&src, 1, count, 1, kFloat) != NEXA_RET_OK ||
      nexa_matrix_init(&dst, 1, count, 1, kFloat) != NEXA_RET_OK ||
      nexa_matrix_set_data(&src, n->input->data, n->input->byte_size) !=
          NEXA_RET_OK ||
      nexa_matrix_set_data(&dst, n->output->data, n->output->byte_size) !=
          NEXA_RET_OK)
    return NEXA_RET_ERR_PARA;
  return nexa_matrix_sigmoid(&dst, &src);
}

// Normalises along the first extent, treating the other extents together as a list of independent
// rows. It checks the backend and the extents itself rather than relying on UnaryReady.
int nexa_cg_softmax_forward(void* node) {
  auto* n = static_cast<nexa_unary_node*>(node);
  if (!n)
    return NEXA_RET_ERR_PARA;
  if (n->backend != NEXA_BACKEND_CPU)
    return NEXA_RET_ERR_PARA;
  const nexa_tensor* in = n->input;
  nexa_tensor* out = n->output;
  if (!FloatData(in) || !FloatData(out) || in->dims < 1 ||
      in->dims != out->dims)
    return NEXA_RET_ERR_PARA;
  for (int i = 0; i < in->dims; ++i)
    if (in->extents[i] != out->extents[i])
      return NEXA_RET_ERR_PARA;
  const int64_t m = in->extents[0];
  // Extents {4, 3} give m = 4 and rows = 3, that is three separate distributions of four values.
  const int64_t rows = in->count / m;
  if (rows < 1)
    return NEXA_RET_ERR_PARA;
  const float* x = static_cast<const float*>(in->data);
  float* y = static_cast<float*>(out->data);
  // The output may be the input itself. The maximum and the sum are therefore complete for a row
  // before its first value is overwritten.
  for (int64_t r = 0; r < rows; ++r, x += m, y += m) {
    // Starts at the lowest finite float, so a row made up of negative values still finds its own
    // maximum.
    float max = -3.4028235e38f;
    for (int64_t i = 0; i < m; ++i)
      max = x[i] > max ? x[i] : max;
    // Subtracting the maximum keeps the exponents at or below zero, so expf cannot overflow on
    // large finite inputs.
    float sum = 0.0f;
    for (int64_t i = 0; i < m; ++i)
      sum += expf(x[i] - max);
    // For {1, 1} the sum is 2 and shift is 1 + 0.693, so each output is exp(-0.693) = 0.5. The sum
    // is zero when the whole row is minus infinity; the fixed -100 then keeps shift finite and the
    // row becomes zeros, where logf(0) would lead to NaN.
    const float shift = max + (sum != 0.0f ? logf(sum) : -100.0f);
    for (int64_t i = 0; i < m; ++i)
      y[i] = expf(x[i] - shift);
  }
  return NEXA_RET_OK;
}

// Frees what the node owns and clears the caller's pointer, so a second call returns a parameter
// error. The input is left alone because it belongs to the producer.
int nexa_cg_unary_destroy(void** node) {
  if (!node || !*node)
    return NEXA_RET_ERR_PARA;
  auto* n = static_cast<nexa_unary_node*>(*node);
  ReleaseLayer(n);
  DropOutput(n);
  nexa_free(n);
  *node = nullptr;
  return NEXA_RET_OK;
}

// The record types in nexa_cg_layers.h all start with the op code, so it can be checked before any
// other field is used. For a node working in place the tensor returned is the producer's own.
nexa_tensor* nexa_cg_unary_output(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_unary_node>(g, index);
  return n && IsUnary(n->op) ? n->output : nullptr;
}

namespace {

// Op 9 in fixed point: the constant converted once, the output one bit
// short of the smaller operand's (the sum may carry into it).
int AddConstFixedBits(nexa_cg* g,
                      int index,
                      int producer,
                      nexa_binary_node* n) {
  // The producer's bits come from the option table, while the constant's come out of the
  // conversion below.
  if (!nexa_cg_util::OptionBits(g, producer, &n->a_bits))
    return NEXA_RET_ERR_PARA;
  int ret = nexa_cg_util::NewFixedLike(n->b, &n->fixed_b);
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_util::ConvertConstant(n->b, 0, n->b->count, n->fixed_b,
                                        &n->b_bits);
  if (ret != NEXA_RET_OK)
    return ret;
  // With 12 and 10 bits the result gets 9. A 16-bit value with 10 fraction bits or more stays
  // within 32 in magnitude, so the sum stays within 64, which 9 fraction bits can hold.
  n->out_bits = (n->a_bits < n->b_bits ? n->a_bits : n->b_bits) - 1;
  // Written back to the table so that the nodes reading this output scale it correctly.
  return nexa_cg_util::SetOptionBits(g, index, n->out_bits) ? NEXA_RET_OK
                                                            : NEXA_RET_ERR_PARA;
}

}  // namespace

// Sorts the operands by kind rather than by position: the constant becomes b and the other
// producer a. A missing operand is not caught separately but ends in the allocation report at the
// bottom.
int nexa_cg_add_const_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_binary_node>(g, index);
  if (!n)
    return NEXA_RET_ERR_PARA;
  const bool fixed = nexa_cg_util::FixedCpu(g);
  if (!FloatCpu(g) && !fixed && !OnMetal(g))
    return NEXA_RET_ERR_NOT_SUPPORT;
  DropOutput(n);
  ReleaseLayer(n);
  n->a = n->b = nullptr;
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  int producer = -1;
  for (int i = 0; i < count; ++i) {
    if (OpOf(g, preds[i]) == NEXA_OP_CONST) {
      n->b = nexa_cg_node_tensor(g, preds[i]);
    } else {
      n->a = nexa_cg_node_tensor(g, preds[i]);
      // Set together with a, so whenever a is non-null this is a real node index and not -1.
      producer = preds[i];
    }
  }
  if (n->a && n->b && OnMetal(g)) {
    // Only the constant is checked for CPU data, since on Metal the other operand is a header
    // without any.
    if (!FloatData(n->b))
      return NEXA_RET_ERR_PARA;
    if (MetalOutput(n, n->a)) {
      n->metal = nexa_metal_binary_create(n->output, n->a, n->b,
                                          NEXA_OP_ADD_CONST, g->metal);
      return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
    }
  } else if (n->a && n->b) {
    if (!nexa_cg_util::BackendData(g, n->a) || !FloatData(n->b))
      return NEXA_RET_ERR_PARA;
    if (fixed) {
      // Comes before the output is chosen, because it can fail and settles the bits that the
      // forward needs.
      const int ret = AddConstFixedBits(g, index, producer, n);
      if (ret != NEXA_RET_OK)
        return ret;
    }
    // The tensor offered for reuse is a, not b, so the constant survives for the next inference.
    if (ChooseOutput(g, producer, n->a, &n->output, &n->owns_output) ==
        NEXA_RET_OK)
      return NEXA_RET_OK;
  }
  // Reached when an operand is missing as well as when an allocation failed. The number is part of
  // the printed text that the test expects.
  nexa_report(kAllocError, kNexaCgFuncFile, 494);
  return NEXA_RET_ERR_MEM;
}

// Prepares ops 27 and 28, which need exactly two producers and take them in predecessor order.
// Whether the shapes fit together is left to the forward functions.
int nexa_cg_binary_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_binary_node>(g, index);
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  if (!n || count != 2)
    return NEXA_RET_ERR_PARA;
  // Only the addition has a 16-bit form.
  const bool fixed = nexa_cg_util::FixedCpu(g) && n->op == NEXA_OP_ADD;
  if (OnMetal(g)) {
    DropOutput(n);
    ReleaseLayer(n);
    n->a = nexa_cg_node_tensor(g, preds[0]);
    n->b = nexa_cg_node_tensor(g, preds[1]);
    if (!n->a || !n->b)
      return NEXA_RET_ERR_MEM;
    // A 1x1 first operand holds one value per channel, so the output takes the other's shape: {1,
    // 1, 2} with {2, 1, 2} gives {2, 1, 2}.
    const bool vector_a = Ext(n->a, 0) == 1 && Ext(n->a, 1) == 1;
    if (!MetalOutput(n, vector_a ? n->b : n->a))
      return NEXA_RET_ERR_MEM;
    n->metal = nexa_metal_binary_create(n->output, n->a, n->b, n->op, g->metal);
    return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
  }
  // A multiply on the fixed-point backend is refused here, because `fixed` is true only for the
  // addition.
  if (!FloatCpu(g) && !fixed)
    return NEXA_RET_ERR_NOT_SUPPORT;
  DropOutput(n);
  n->a = nexa_cg_node_tensor(g, preds[0]);
  n->b = nexa_cg_node_tensor(g, preds[1]);
  // Unlike op 9, the output bits are read from the option table and not computed, so an entry for
  // this node must exist.
  if (fixed && (!nexa_cg_util::OptionBits(g, preds[0], &n->a_bits) ||
                !nexa_cg_util::OptionBits(g, preds[1], &n->b_bits) ||
                !nexa_cg_util::OptionBits(g, index, &n->out_bits)))
    return NEXA_RET_ERR_PARA;
  if (n->a && n->b) {
    if (!nexa_cg_util::BackendData(g, n->a) ||
        !nexa_cg_util::BackendData(g, n->b))
      return NEXA_RET_ERR_PARA;
    const bool vector_a = Ext(n->a, 0) == 1 && Ext(n->a, 1) == 1;
    // A fresh tensor every time, so neither operand is overwritten, even when this node is its
    // only reader.
    n->output = nexa_tensor_clone_shape(vector_a ? n->b : n->a);
    n->owns_output = 1;
  }
  // DropOutput left the output null, so this covers a missing operand as well as a failed clone.
  if (!n->output) {
    nexa_report(kAllocError, kNexaCgFuncFile, 670);
    return NEXA_RET_ERR_MEM;
  }
  return NEXA_RET_OK;
}

namespace {

// Looks at the first three extents only. Callers compare element counts as well, to cover further
// dimensions.
bool SamePlaneShape(const nexa_tensor* x, const nexa_tensor* y) {
  return Ext(x, 0) == Ext(y, 0) && Ext(x, 1) == Ext(y, 1) &&
         Ext(x, 2) == Ext(y, 2);
}

bool BinaryReady(const nexa_binary_node* n) {
  return FloatData(n->a) && FloatData(n->b) && FloatData(n->output);
}

// out[c plane + p] = x[c plane + p] op v[c], planes packed.
template <typename Op>
void PerChannel(float* out,
                const float* x,
                const float* v,
                int64_t channels,
                int64_t plane,
                Op op) {
  // With a plane of 2, x = {1, 2, 3, 4} and v = {10, 20}, an addition gives {11, 12, 23, 24}. Each
  // x is read before its slot is written, so out may be x.
  for (int64_t c = 0; c < channels; ++c)
    for (int64_t p = 0; p < plane; ++p)
      out[c * plane + p] = op(x[c * plane + p], v[c]);
}

}  // namespace

// Serves ops 9 and 27 on each backend. Metal and fixed point branch off first, since the float
// checks would not accept their tensors.
int nexa_cg_add_forward(void* node) {
  auto* n = static_cast<nexa_binary_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_binary_forward(n->output, n->a, n->b, n->metal);
  if (n && n->fixed_point) {
    // Aligned to the larger fraction bits, added, rounded once. A
    // per-channel operand is the "bias" whichever side it came from.
    if (n->op == NEXA_OP_ADD_CONST)
      return nexa_bias_add_fixed(n->output, n->out_bits, n->a, n->a_bits,
                                 n->fixed_b, n->b_bits);
    if (!n->a || !n->b)
      return NEXA_RET_ERR_PARA;
    // The operand with fewer elements is passed second, and its bits must move with it. Equal
    // counts keep the order; the sum is the same either way.
    const bool swap = n->a->count < n->b->count;
    return nexa_bias_add_fixed(n->output, n->out_bits, swap ? n->b : n->a,
                               swap ? n->b_bits : n->a_bits, swap ? n->a : n->b,
                               swap ? n->a_bits : n->b_bits);
  }
  // In this float path a must have the output's shape, so a per-channel operand is accepted only
  // as b.
  if (!n || !BinaryReady(n) || !SamePlaneShape(n->a, n->output) ||
      n->a->count != n->output->count)
    return NEXA_RET_ERR_PARA;
  const float* a = static_cast<const float*>(n->a->data);
  const float* b = static_cast<const float*>(n->b->data);
  float* out = static_cast<float*>(n->output->data);
  if (n->a->count == n->b->count) {
    for (int64_t i = 0; i < n->a->count; ++i)
      out[i] = a[i] + b[i];
    return NEXA_RET_OK;
  }
  // b has to hold exactly one value per channel. Three values against two channels pass prepare
  // and are refused here.
  if (n->b->count != Ext(n->a, 2) || n->output->dims != 3)
    return NEXA_RET_ERR_PARA;
  PerChannel(out, a, b, Ext(n->a, 2), Ext(n->a, 0) * Ext(n->a, 1),
             [](float x, float y) { return x + y; });
  return NEXA_RET_OK;
}

int nexa_cg_mul_forward(void* node) {
  auto* n = static_cast<nexa_binary_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL) {
    // The layer takes the per-channel operand first.
    const bool vector_a = n->a && n->a->count < (n->b ? n->b->count : 0);
    return nexa_metal_binary_forward(n->output, vector_a ? n->a : n->b,
                                     vector_a ? n->b : n->a, n->metal);
  }
  if (!n || !BinaryReady(n))
    return NEXA_RET_ERR_PARA;
  const nexa_tensor* out = n->output;
  const nexa_tensor* a = n->a;
  const nexa_tensor* b = n->b;
  const auto mul = [](float x, float y) { return x * y; };
  const bool vector_a = Ext(a, 0) == 1 && Ext(a, 1) == 1;
  const bool vector_b = Ext(b, 0) == 1 && Ext(b, 1) == 1;
  // If both operands are 1x1, a is taken as the vector and the plane is one element, which is
  // still the plain product per channel.
  if (vector_a || vector_b) {
    const nexa_tensor* v = vector_a ? a : b;
    const nexa_tensor* x = vector_a ? b : a;
    const int64_t channels = Ext(v, 2);
    const int64_t plane = Ext(x, 0) * Ext(x, 1);
    // These checks keep PerChannel inside the three buffers, as it does no bounds checking of its
    // own.
    if (!SamePlaneShape(x, out) || Ext(x, 2) != channels ||
        v->count < channels || x->count < channels * plane ||
        out->count < channels * plane)
      return NEXA_RET_ERR_PARA;
    PerChannel(static_cast<float*>(out->data),
               static_cast<const float*>(x->data),
               static_cast<const float*>(v->data), channels, plane, mul);
    return NEXA_RET_OK;
  }
  // No other broadcasting is done. {2, 1, 1} with {2, 1, 2} gets an output shaped like a, and b
  // then fails on its third extent.
  if (!SamePlaneShape(a, out) || !SamePlaneShape(b, out) ||
      a->count != out->count || b->count != out->count)
    return NEXA_RET_ERR_PARA;
  const float* x = static_cast<const float*>(a->data);
  const float* y = static_cast<const float*>(b->data);
  float* o = static_cast<float*>(out->data);
  for (int64_t i = 0; i < out->count; ++i)
    o[i] = x[i] * y[i];
  return NEXA_RET_OK;
}

// Operands a and b belong to other nodes and stay. The converted constant is separate from the
// output, so DropOutput does not cover it and it is freed here.
int nexa_cg_binary_destroy(void** node) {
  if (!node || !*node)
    return NEXA_RET_ERR_PARA;
  auto* n = static_cast<nexa_binary_node*>(*node);
  ReleaseLayer(n);
  DropOutput(n);
  FreeTensor(&n->fixed_b);
  nexa_free(n);
  *node = nullptr;
  return NEXA_RET_OK;
}

nexa_tensor* nexa_cg_binary_output(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_binary_node>(g, index);
  return n && IsBinary(n->op) ? n->output : nullptr;
}

// Fills the rows of these eight ops and leaves the rest of the table untouched. The forward
// functions are not in the rows; each create hands its own to Install.
void nexa_cg_func_fill_ops(nexa_cg_op* t) {
  const auto unary = [&](int op, int (*create)(nexa_cg*, int, const void*)) {
    t[op] = {create, nexa_cg_unary_prepare, nexa_cg_unary_destroy,
             nexa_cg_unary_output, nullptr};
  };
  unary(NEXA_OP_SIGMOID, nexa_cg_sigmoid_create);
  unary(NEXA_OP_RELU, nexa_cg_relu_create);
  unary(NEXA_OP_RELU6, nexa_cg_relu6_create);
  unary(NEXA_OP_HARDSWISH, nexa_cg_hardswish_create);
  unary(NEXA_OP_SOFTMAX, nexa_cg_softmax_create);
  t[NEXA_OP_ADD_CONST] = {nexa_cg_add_const_create, nexa_cg_add_const_prepare,
                          nexa_cg_binary_destroy, nexa_cg_binary_output,
                          nullptr};
  // The plain addition is the only row here that also fills the last slot, with the same output
  // function.
  t[NEXA_OP_ADD] = {nexa_cg_add_create, nexa_cg_binary_prepare,
                    nexa_cg_binary_destroy, nexa_cg_binary_output,
                    nexa_cg_binary_output};
  t[NEXA_OP_MUL] = {nexa_cg_mul_create, nexa_cg_binary_prepare,
                    nexa_cg_binary_destroy, nexa_cg_binary_output, nullptr};
}
