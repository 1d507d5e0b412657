// Tensor moves without arithmetic: reshape (op 32), concatenation (33),
// channel slicing with a step (34) and channel gathering (35). Reshape and
// concatenation also move 16-bit values on the fixed-point backend.
#include <limits.h>
#include <string.h>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_cg_op_util.h"

using nexa_cg_util::DestroyRecord;
using nexa_cg_util::FloatCpu;
using nexa_cg_util::FreeTensor;
using nexa_cg_util::Install;
using nexa_cg_util::kAllocError;
using nexa_cg_util::NewLike;
using nexa_cg_util::OutputOf;
using nexa_cg_util::RecordAt;

namespace {

constexpr const char kNexaCgTensorFile[] =
    "face-beauty/src/cg/cpu/nexa_cg_tensor";

// The single source's tensor; *bad when there is more than one in-edge.
nexa_tensor* OnlyInput(nexa_cg* g, int index, bool* bad) {
  // A missing input gives null with *bad false, and each prepare settles that case itself: reshape
  // fails, channel slice keeps an earlier output.
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  *bad = count > 1;
  return count == 1 ? nexa_cg_node_tensor(g, preds[0]) : nullptr;
}

}  // namespace

// ---- reshape ----

int nexa_cg_reshape_create(nexa_cg* g, int index, const void* params) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  const auto* p = static_cast<const nexa_reshape_params*>(params);
  // A tensor has 1 to 5 extents; a longer list would overrun the record.
  if (p->count < 1 || p->count > NEXA_TENSOR_MAX_DIMS)
    return NEXA_RET_ERR_PARA;
  nexa_reshape_node* n;
  const int ret =
      Install(g, index, NEXA_OP_RESHAPE, nexa_cg_reshape_forward, &n);
  if (ret != NEXA_RET_OK)
    return ret;
  // The record keeps its own copy of the list, so the caller's may go away afterwards.
  n->count = p->count;
  memcpy(n->extents, p->extents, sizeof(int32_t) * p->count);
  return NEXA_RET_OK;
}

// The wanted extents are resolved into a local list and the record keeps the original, so a -1 is
// worked out afresh from the current input whenever prepare runs again.
int nexa_cg_reshape_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_reshape_node>(g, index);
  bool bad = false;
  nexa_tensor* in = n ? OnlyInput(g, index, &bad) : nullptr;
  if (!n || bad)
    return NEXA_RET_ERR_PARA;
  const bool fixed = nexa_cg_util::FixedCpu(g);
  const bool metal = g->backend == NEXA_BACKEND_METAL;
  if (!FloatCpu(g) && !fixed && !metal)
    return NEXA_RET_ERR_NOT_SUPPORT;
  if (!in)
    return NEXA_RET_ERR_MEM;
  if (fixed) {
    // The values move unchanged, and so do their fraction bits.
    int count = 0;
    const int32_t* preds = nexa_cg_predecessors(g, index, &count);
    int32_t bits = 0;
    // The nodes after this one look bits up under its index, so the source's entry is copied
    // there, and the source must have its bits first. A non-null input means one in-edge, so
    // preds[0] exists.
    if (!nexa_cg_util::FixedData(in) ||
        !nexa_cg_util::OptionBits(g, preds[0], &bits) ||
        !nexa_cg_util::SetOptionBits(g, index, bits))
      return NEXA_RET_ERR_PARA;
  }
  int32_t extents[NEXA_TENSOR_MAX_DIMS] = {};
  int wild = -1;
  // The product is 64-bit and tested after each factor: at most INT32_MAX times one more 32-bit
  // extent, so it cannot overflow before it is refused.
  int64_t known = 1;
  for (int i = 0; i < n->count; ++i) {
    extents[i] = n->extents[i];
    if (extents[i] == 0 || (extents[i] == -1 && wild >= 0))
      return NEXA_RET_ERR_PARA;
    if (extents[i] == -1)
      wild = i;
    else if (extents[i] > 0)
      known *= extents[i];
    // Past any tensor's element count the list cannot hold the input.
    if (known > INT32_MAX)
      return NEXA_RET_ERR_PARA;
  }
  // For 24 values, {4, -1, 2} gives known = 8 and the extent 3. The division rounds down, so 25
  // values also give 3 and are refused by the count test below, as 24 is not 25. known is at least
  // 1.
  if (wild >= 0)
    extents[wild] = static_cast<int32_t>(in->count / known);
  n->input = in;
  FreeTensor(&n->output);
  n->output = metal ? nexa_tensor_create_header(n->count, extents, in->code)
                    : NewLike(in, n->count, extents);
  if (!n->output)
    return NEXA_RET_ERR_MEM;
  // The forward copies the whole input: the new shape must hold exactly it.
  if (n->output->count != in->count)
    return NEXA_RET_ERR_PARA;
  if (!metal)
    return NEXA_RET_OK;
  // The metal object is made from the new output, so an earlier one is freed first.
  if (n->metal)
    nexa_metal_reshape_free(n->metal);
  n->metal = nexa_metal_reshape_create(n->output, in, n->op, g->metal);
  return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
}

int nexa_cg_reshape_forward(void* node) {
  auto* n = static_cast<nexa_reshape_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_reshape_forward(n->output, n->input, n->metal);
  if (!n || !n->input || !n->output || !n->input->data || !n->output->data ||
      n->output->byte_size < n->input->byte_size)
    return NEXA_RET_ERR_PARA;
  // The copy goes by bytes, so float and 16-bit tensors share it.
  memcpy(n->output->data, n->input->data, n->input->byte_size);
  return NEXA_RET_OK;
}

int nexa_cg_reshape_destroy(void** node) {
  return DestroyRecord<nexa_reshape_node>(node, [](nexa_reshape_node* n) {
    if (n->metal)
      nexa_metal_reshape_free(n->metal);
  });
}

nexa_tensor* nexa_cg_reshape_output(nexa_cg* g, int index) {
  return OutputOf<nexa_reshape_node, NEXA_OP_RESHAPE>(g, index);
}

// ---- concatenation ----

int nexa_cg_concat_create(nexa_cg* g, int index, const void* params) {
  const auto* p = static_cast<const nexa_concat_params*>(params);
  if (!p || !p->nodes || p->count < 1)
    return NEXA_RET_ERR_PARA;
  nexa_concat_node* n;
  int ret = Install(g, index, NEXA_OP_CONCAT, nexa_cg_concat_forward, &n);
  if (ret != NEXA_RET_OK)
    return ret;
  n->axis = p->axis;
  n->count = p->count;
  // The order of this list, not the order of the in-edges, decides where an input's values land,
  // because prepare fills inputs from it.
  n->nodes =
      static_cast<int32_t*>(nexa_calloc_array(p->count, sizeof(int32_t)));
  // A failure here leaves the record installed with a null list; prepare tests for that and
  // refuses the node.
  if (!n->nodes)
    return NEXA_RET_ERR_MEM;
  memcpy(n->nodes, p->nodes, sizeof(int32_t) * p->count);
  return NEXA_RET_OK;
}

int nexa_cg_concat_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_concat_node>(g, index);
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  if (!n || count < 1 || count != n->count || !n->nodes)
    return NEXA_RET_ERR_PARA;
  // The in-edges must be in the list and equal in number, in any order: list {7, 4} with edges {4,
  // 7} passes, and node 7's values come first.
  for (int i = 0; i < count; ++i) {
    bool listed = false;
    for (int k = 0; k < n->count && !listed; ++k)
      listed = n->nodes[k] == preds[i];
    if (!listed)
      return NEXA_RET_ERR_PARA;
  }
  const bool fixed = nexa_cg_util::FixedCpu(g);
  const bool metal = g->backend == NEXA_BACKEND_METAL;
  if (!FloatCpu(g) && !fixed && !metal)
    return NEXA_RET_ERR_NOT_SUPPORT;
  nexa_free(n->inputs);
  n->inputs = static_cast<nexa_tensor**>(
      nexa_calloc_array(n->count, sizeof(nexa_tensor*)));
  if (!n->inputs)
    return NEXA_RET_ERR_MEM;
  if (fixed) {
    // Each input's bits; the output takes the smallest (at most 15), and
    // the kernel brings the others to it.
    nexa_free(n->bits);
    n->bits =
        static_cast<int32_t*>(nexa_calloc_array(n->count, sizeof(int32_t)));
    if (!n->bits)
      return NEXA_RET_ERR_MEM;
    n->out_bits = 15;
    for (int k = 0; k < n->count; ++k) {
      if (!nexa_cg_util::OptionBits(g, n->nodes[k], &n->bits[k]))
        return NEXA_RET_ERR_PARA;
      // Bits of 12, 9 and 11 give 9. Fewer fraction bits mean a wider range, so no input has to be
      // squeezed into a narrower one than it had.
      if (n->bits[k] < n->out_bits)
        n->out_bits = n->bits[k];
    }
    // Later nodes read the output's bits under this index.
    if (!nexa_cg_util::SetOptionBits(g, index, n->out_bits))
      return NEXA_RET_ERR_PARA;
  }
  int64_t sum = 0;
  for (int k = 0; k < n->count; ++k) {
    nexa_tensor* t = nexa_cg_node_tensor(g, n->nodes[k]);
    if (!t)
      return NEXA_RET_ERR_MEM;
    // The axis is tested against each input's own dimensions before its extent is read.
    if (n->axis < 0 || n->axis >= t->dims)
      return NEXA_RET_ERR_PARA;
    n->inputs[k] = t;
    sum += t->extents[n->axis];
  }
  const nexa_tensor* first = n->inputs[0];
  int32_t extents[NEXA_TENSOR_MAX_DIMS];
  memcpy(extents, first->extents, sizeof(extents));
  // Joining 16 x 16 x 8 and 16 x 16 x 4 along axis 2 gives 16 x 16 x 12. A sum that does not fit
  // becomes -1 instead of wrapping to a plausible size. The other extents come from the first
  // input; the float forward checks that the rest agree.
  extents[n->axis] = sum <= INT32_MAX ? static_cast<int32_t>(sum) : -1;
  FreeTensor(&n->output);
  n->output = metal
                  ? nexa_tensor_create_header(first->dims, extents, first->code)
                  : NewLike(first, first->dims, extents);
  if (!n->output) {
    nexa_report(kAllocError, kNexaCgTensorFile, 982);
    return NEXA_RET_ERR_MEM;
  }
  if (!metal)
    return NEXA_RET_OK;
  if (n->metal)
    nexa_metal_layer_release(n->metal);
  // Only rows of height 1, three or four of them, have a kernel.
  n->metal = nexa_metal_concat_create(n->output, n->inputs, n->op, n->count,
                                      n->axis, g->metal);
  return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_NOT_SUPPORT;
}

int nexa_cg_concat_forward(void* node) {
  auto* n = static_cast<nexa_concat_node*>(node);
  // The tests go by the record's own copies of backend and fixed_point; a null node falls through
  // to the check that rejects it.
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_concat_forward(n->output, n->inputs, n->metal);
  if (n && n->fixed_point)
    return nexa_concat_fixed(n->output, n->out_bits, n->inputs, n->bits,
                             n->axis, n->count);
  if (!n || n->count < 1 || !n->inputs || !n->output || !n->output->data)
    return NEXA_RET_ERR_PARA;
  const nexa_tensor* out = n->output;
  const int axis = n->axis;
  if (out->dims > 3 || axis < 0 || axis >= out->dims)
    return NEXA_RET_ERR_PARA;
  for (int k = 0; k < n->count; ++k) {
    const nexa_tensor* t = n->inputs[k];
    // Blocks are copied as raw bytes, so the element types have to match.
    if (!t || !t->data || t->dims != out->dims || t->code != out->code)
      return NEXA_RET_ERR_PARA;
    // Unequal extents off the axis would put the blocks of different inputs out of step.
    for (int d = 0; d < out->dims; ++d)
      if (d != axis && t->extents[d] != out->extents[d])
        return NEXA_RET_ERR_PARA;
  }
  // Each input contributes one block of its extents up to the axis for
  // every index of the extents above it.
  int64_t outer = 1;
  // Joining 2 x 3 and 4 x 3 along axis 0 gives outer = 3 with blocks of 2 and 4 values in turn.
  // Along the last axis outer is 1 and an input is copied whole.
  for (int d = axis + 1; d < out->dims; ++d)
    outer *= out->extents[d];
  auto* dst = static_cast<uint8_t*>(out->data);
  const uint8_t* end = dst + out->byte_size;
  for (int64_t o = 0; o < outer; ++o)
    for (int k = 0; k < n->count; ++k) {
      const nexa_tensor* t = n->inputs[k];
      // count / outer is the product of the extents up to the axis. An outer of 0 skips the loops,
      // so this never divides by zero.
      const int64_t block = t->count / outer * t->element_size;
      // This stops before the write when the inputs together hold more than the output.
      if (dst + block > end)
        return NEXA_RET_ERR_PARA;
      memcpy(dst, static_cast<const uint8_t*>(t->data) + o * block, block);
      dst += block;
    }
  return NEXA_RET_OK;
}

// inputs holds borrowed pointers: the array is freed, the tensors are left to their source nodes.
static void ReleaseConcat(nexa_concat_node* n) {
  if (n->metal)
    nexa_metal_layer_release(n->metal);
  nexa_free(n->inputs);
  nexa_free(n->nodes);
  nexa_free(n->bits);
}

int nexa_cg_concat_destroy(void** node) {
  return DestroyRecord<nexa_concat_node>(node, ReleaseConcat);
}

nexa_tensor* nexa_cg_concat_output(nexa_cg* g, int index) {
  return OutputOf<nexa_concat_node, NEXA_OP_CONCAT>(g, index);
}

// ---- channel slice ----

int nexa_cg_channel_slice_create(nexa_cg* g, int index, const void* params) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  nexa_channel_slice_node* n;
  const int ret = Install(g, index, NEXA_OP_CHANNEL_SLICE,
                          nexa_cg_channel_slice_forward, &n);
  if (ret == NEXA_RET_OK)
    n->params = *static_cast<const nexa_slice_params*>(params);
  return ret;
}

namespace {

// Every channel first + j * step, j < outputs, lies inside 0..channels-1.
bool SliceInside(const nexa_slice_params& p,
                 int64_t outputs,
                 int64_t channels) {
  // With no outputs nothing is read, so any parameters pass.
  if (outputs < 1)
    return true;
  // The channels form an even series, so testing both ends covers those between, for a negative
  // step too. With 8 channels and 4 outputs, first 1 and step 2 end at 7 and pass; first 2 ends at
  // 8 and fails. The product is 64-bit so that it cannot wrap.
  const int64_t last = p.first + int64_t{p.step} * (outputs - 1);
  return p.first >= 0 && p.first < channels && last >= 0 && last < channels;
}

}  // namespace

int nexa_cg_channel_slice_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_channel_slice_node>(g, index);
  bool bad = false;
  nexa_tensor* in = n ? OnlyInput(g, index, &bad) : nullptr;
  if (!n || bad)
    return NEXA_RET_ERR_PARA;
  if (!FloatCpu(g))
    return NEXA_RET_ERR_NOT_SUPPORT;
  // An earlier output is kept when the input has no tensor.
  if (!in) {
    if (n->output)
      return NEXA_RET_OK;
    nexa_report(kAllocError, kNexaCgTensorFile, 750);
    return NEXA_RET_ERR_MEM;
  }
  const nexa_slice_params& p = n->params;
  // The forward copies 4-byte units, so that size is required. The divisor bounds rule out a
  // division by zero and make outputs at least 1.
  if (in->dims != 3 || in->element_size != 4 || p.divisor < 1 ||
      p.divisor > in->extents[2])
    return NEXA_RET_ERR_PARA;
  // 10 channels with divisor 4 give 2 outputs.
  const int32_t outputs = in->extents[2] / p.divisor;
  if (!SliceInside(p, outputs, in->extents[2]))
    return NEXA_RET_ERR_PARA;
  n->input = in;
  FreeTensor(&n->output);
  const int32_t extents[3] = {in->extents[0], in->extents[1], outputs};
  n->output = NewLike(in, 3, extents);
  if (!n->output) {
    nexa_report(kAllocError, kNexaCgTensorFile, 750);
    return NEXA_RET_ERR_MEM;
  }
  return NEXA_RET_OK;
}

int nexa_cg_channel_slice_forward(void* node) {
  auto* n = static_cast<nexa_channel_slice_node*>(node);
  if (!n || !n->input || !n->output || !n->input->data || !n->output->data ||
      n->input->dims != 3 || n->output->dims != 3 ||
      n->input->extents[0] != n->output->extents[0] ||
      n->input->extents[1] != n->output->extents[1] ||
      !SliceInside(n->params, n->output->extents[2], n->input->extents[2]))
    return NEXA_RET_ERR_PARA;
  const int64_t plane = int64_t{n->input->extents[0]} * n->input->extents[1];
  const auto* src = static_cast<const uint32_t*>(n->input->data);
  auto* dst = static_cast<uint32_t*>(n->output->data);
  // With first 1 and step 2, outputs 0, 1 and 2 take input planes 1, 3 and 5. A plane is
  // contiguous, so one copy moves it.
  for (int64_t j = 0; j < n->output->extents[2]; ++j)
    memcpy(dst + j * plane,
           src + (n->params.first + j * n->params.step) * plane,
           plane * sizeof(uint32_t));
  return NEXA_RET_OK;
}

int nexa_cg_channel_slice_destroy(void** node) {
  return DestroyRecord<nexa_channel_slice_node>(node);
}

nexa_tensor* nexa_cg_channel_slice_output(nexa_cg* g, int index) {
  return OutputOf<nexa_channel_slice_node, NEXA_OP_CHANNEL_SLICE>(g, index);
}

// ---- channel gather ----

int nexa_cg_channel_gather_create(nexa_cg* g, int index, const void* params) {
  const auto* p = static_cast<const nexa_gather_params*>(params);
  if (!p || !p->indices || p->count < 1)
    return NEXA_RET_ERR_PARA;
  nexa_channel_gather_node* n;
  const int ret = Install(g, index, NEXA_OP_CHANNEL_GATHER,
                          nexa_cg_channel_gather_forward, &n);
  if (ret != NEXA_RET_OK)
    return ret;
  n->indices =
      static_cast<int32_t*>(nexa_calloc_array(p->count, sizeof(int32_t)));
  // count stays 0 when this fails, and GatherInside refuses the null list.
  if (!n->indices)
    return NEXA_RET_ERR_MEM;
  memcpy(n->indices, p->indices, sizeof(int32_t) * p->count);
  n->count = p->count;
  return NEXA_RET_OK;
}

namespace {

// One index per output channel, each naming an input channel.
bool GatherInside(const nexa_channel_gather_node* n, int64_t channels) {
  // A longer list is accepted and its tail ignored. Repeats are allowed: {2, 2, 0} copies channel
  // 2 twice and drops channel 1.
  if (!n->indices || n->count < channels)
    return false;
  for (int64_t i = 0; i < channels; ++i)
    if (n->indices[i] < 0 || n->indices[i] >= channels)
      return false;
  return true;
}

}  // namespace

int nexa_cg_channel_gather_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_channel_gather_node>(g, index);
  bool bad = false;
  nexa_tensor* in = n ? OnlyInput(g, index, &bad) : nullptr;
  if (!n || bad)
    return NEXA_RET_ERR_PARA;
  if (!FloatCpu(g))
    return NEXA_RET_ERR_NOT_SUPPORT;
  if (in && (in->dims != 3 || in->element_size != 4 ||
             !GatherInside(n, in->extents[2])))
    return NEXA_RET_ERR_PARA;
  // The old output is freed whether or not there is an input, while channel slice keeps its own.
  FreeTensor(&n->output);
  n->input = in;
  // Gathering reorders or repeats channels but keeps their number, so the input's shape serves.
  if (in)
    n->output = nexa_tensor_clone_shape(in);
  if (!n->output) {
    nexa_report(kAllocError, kNexaCgTensorFile, 261);
    return NEXA_RET_ERR_MEM;
  }
  return NEXA_RET_OK;
}

int nexa_cg_channel_gather_forward(void* node) {
  auto* n = static_cast<nexa_channel_gather_node*>(node);
  if (!n || !n->input || !n->output || !n->input->data || !n->output->data ||
      n->input->dims != 3 || n->output->dims != 3)
    return NEXA_RET_ERR_PARA;
  const nexa_tensor* in = n->input;
  nexa_tensor* out = n->output;
  if (out->extents[0] != in->extents[0] || out->extents[1] != in->extents[1] ||
      out->extents[2] != in->extents[2] || !GatherInside(n, in->extents[2]))
    return NEXA_RET_ERR_PARA;
  const int64_t plane = int64_t{in->extents[0]} * in->extents[1];
  const auto* src = static_cast<const uint32_t*>(in->data);
  auto* dst = static_cast<uint32_t*>(out->data);
  // Indices {2, 0, 1} put input plane 2 first. Values move as bit patterns, unchanged.
  for (int64_t i = 0; i < out->extents[2]; ++i)
    memcpy(dst + i * plane, src + n->indices[i] * plane,
           plane * sizeof(uint32_t));
  return NEXA_RET_OK;
}

static void ReleaseGather(nexa_channel_gather_node* n) {
  nexa_free(n->indices);
}

int nexa_cg_channel_gather_destroy(void** node) {
  return DestroyRecord<nexa_channel_gather_node>(node, ReleaseGather);
}

nexa_tensor* nexa_cg_channel_gather_output(nexa_cg* g, int index) {
  return OutputOf<nexa_channel_gather_node, NEXA_OP_CHANNEL_GATHER>(g, index);
}

// The forwards are not in these entries: create hands them to Install, which stores them in the
// graph.
void nexa_cg_tensor_fill_ops(nexa_cg_op* t) {
  t[NEXA_OP_RESHAPE] = {nexa_cg_reshape_create, nexa_cg_reshape_prepare,
                        nexa_cg_reshape_destroy, nexa_cg_reshape_output,
                        nullptr};
  t[NEXA_OP_CONCAT] = {nexa_cg_concat_create, nexa_cg_concat_prepare,
                       nexa_cg_concat_destroy, nexa_cg_concat_output, nullptr};
  t[NEXA_OP_CHANNEL_SLICE] = {
      nexa_cg_channel_slice_create, nexa_cg_channel_slice_prepare,
      nexa_cg_channel_slice_destroy, nexa_cg_channel_slice_output, nullptr};
  t[NEXA_OP_CHANNEL_GATHER] = {
      nexa_cg_channel_gather_create, nexa_cg_channel_gather_prepare,
      nexa_cg_channel_gather_destroy, nexa_cg_channel_gather_output, nullptr};
}
