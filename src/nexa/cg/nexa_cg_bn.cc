// Batch normalisation per element (op 10) and per channel (op 11), the
// fully connected layer (op 25) and affine sampling (op 31): the float CPU
// path, and the 16-bit one of ops 10, 25 and 31.
#include <math.h>
#include <string.h>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_cg_op_util.h"
#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_matrix_product.h"

using nexa_cg_util::DestroyRecord;
using nexa_cg_util::Ext;
using nexa_cg_util::FloatCpu;
using nexa_cg_util::FloatData;
using nexa_cg_util::FreeTensor;
using nexa_cg_util::Install;
using nexa_cg_util::kAllocError;
using nexa_cg_util::kFloat;
using nexa_cg_util::NewLike;
using nexa_cg_util::OpOf;
using nexa_cg_util::OutputOf;
using nexa_cg_util::RecordAt;

namespace {

constexpr const char kBnFile[] = "face-beauty/src/cg/cpu/nexa_cg_bn";
constexpr const char kLinearFile[] = "face-beauty/src/cg/cpu/nexa_cg_linear";
constexpr const char kAffineFile[] = "face-beauty/src/cg/cpu/nexa_cg_affine";

// Both ops share one record type and differ in op code and forward function. The parameters are
// tested before Install, so a refused call leaves no record behind, and they are copied by value,
// so the caller's struct may go away afterwards.
int BnCreate(nexa_cg* g,
             int index,
             const void* params,
             int32_t op,
             nexa_cg_forward_fn forward) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  nexa_bn_node* n;
  const int ret = Install(g, index, op, forward, &n);
  if (ret == NEXA_RET_OK)
    n->bn = *static_cast<const nexa_bn_params*>(params);
  return ret;
}

bool BnSameExtents(const nexa_tensor* a, const nexa_tensor* b) {
  if (a->dims != b->dims)
    return false;
  for (int i = 0; i < a->dims; ++i)
    if (a->extents[i] != b->extents[i])
      return false;
  return true;
}

// Values each of the four parameter parts must hold.
int64_t BnPartNeeded(const nexa_bn_node* n) {
  // An input of 4 x 4 x 8 needs 128 values per part for op 10, one per element, but only 8 for op
  // 11, one per channel.
  return n->op == NEXA_OP_BATCHNORM1D ? n->input->count : Ext(n->input, 2);
}

// The order of the terms matters: the record and the three tensors are tested before the later
// terms dereference them. A null record gives false, which lets the forward functions pass their
// argument straight in.
bool BnReady(const nexa_bn_node* n) {
  return n && FloatData(n->input) && FloatData(n->output) &&
         FloatData(n->params) && BnSameExtents(n->input, n->output) &&
         n->params->count / 4 >= BnPartNeeded(n);
}

}  // namespace

int nexa_cg_bn1d_create(nexa_cg* g, int index, const void* params) {
  return BnCreate(g, index, params, NEXA_OP_BATCHNORM1D, nexa_cg_bn1d_forward);
}
int nexa_cg_bn_create(nexa_cg* g, int index, const void* params) {
  return BnCreate(g, index, params, NEXA_OP_BATCHNORM, nexa_cg_bn_forward);
}

// Finds the input and parameter tensors among the predecessors, creates the output in the input's
// shape, then readies the chosen backend. The producer of the input must be prepared earlier,
// since its output tensor decides the shape here.
int nexa_cg_bn_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_bn_node>(g, index);
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  if (!n || count > 2)
    return NEXA_RET_ERR_PARA;
  // Op 11 has no 16-bit kernel: its forward would read converted
  // parameters as floats.
  const bool fixed = nexa_cg_util::FixedCpu(g) && n->op == NEXA_OP_BATCHNORM1D;
  // Op 11 has no Metal kernel either.
  const bool metal =
      g->backend == NEXA_BACKEND_METAL && n->op == NEXA_OP_BATCHNORM1D;
  // The float CPU path serves both ops, while the other two paths serve op 10 only, so op 11 is
  // refused on them.
  if (!FloatCpu(g) && !fixed && !metal)
    return NEXA_RET_ERR_NOT_SUPPORT;
  n->input = n->params = nullptr;
  int producer = -1;
  // The parameters are recognised by their constant op code, so the order in which the edges were
  // added does not matter. If no constant precedes this node, params stays null, no output is
  // created and the call ends with NEXA_RET_ERR_MEM.
  for (int i = 0; i < count; ++i) {
    if (OpOf(g, preds[i]) == NEXA_OP_CONST) {
      n->params = nexa_cg_node_tensor(g, preds[i]);
    } else {
      n->input = nexa_cg_node_tensor(g, preds[i]);
      producer = preds[i];
    }
  }
  // Drops the output of an earlier prepare, so preparing twice does not leak it.
  FreeTensor(&n->output);
  if (n->input && n->params)
    n->output = metal ? nexa_tensor_create_header(
                            n->input->dims, n->input->extents, n->input->code)
                      : nexa_tensor_clone_shape(n->input);
  if (!n->output) {
    nexa_report(kAllocError, kBnFile, 203);
    return NEXA_RET_ERR_MEM;
  }
  if (metal) {
    // The four sections must cover every element the kernel reads.
    if (!FloatData(n->params) || n->params->count / 4 < n->input->count)
      return NEXA_RET_ERR_PARA;
    if (n->metal)
      nexa_metal_layer_release(n->metal);
    n->metal =
        nexa_metal_bn1d_create(n->output, n->input, n->params, n->op, g->metal);
    return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
  }
  if (!fixed) {
    // Each of gamma, beta, mean and variance must cover every element (op
    // 10) or channel (op 11) the forward reads.
    return BnReady(n) ? NEXA_RET_OK : NEXA_RET_ERR_PARA;
  }
  // The parameters are still floats at this point and are converted below, while the input must
  // already be 16-bit. The fraction bits of the input are those stored for its producer, which is
  // a valid index here because a non-null input sets it.
  if (!nexa_cg_util::FixedData(n->input) || !FloatData(n->params) ||
      n->params->count / 4 < n->input->count ||
      !nexa_cg_util::OptionBits(g, producer, &n->in_bits))
    return NEXA_RET_ERR_PARA;
  // Each quarter gets fraction bits of its own.
  int ret = nexa_cg_util::NewFixedLike(n->params, &n->fixed_params);
  // With 512 parameters each part has 128 values, and the parts start at 0, 128, 256 and 384. The
  // loop stops at the first part that fails to convert.
  const int64_t part = n->params->count / 4;
  for (int k = 0; k < 4 && ret == NEXA_RET_OK; ++k)
    ret = nexa_cg_util::ConvertConstant(n->params, k * part, part,
                                        n->fixed_params, &n->section_bits[k]);
  if (ret != NEXA_RET_OK)
    return ret;
  // Takes the smaller fraction bits of the first and last parts, but not below 8: 12 and 10 give
  // 10, while 12 and 6 give 8.
  int32_t bits = n->section_bits[0] < n->section_bits[3] ? n->section_bits[0]
                                                         : n->section_bits[3];
  n->out_bits = bits < 8 ? 8 : bits;
  // Stores the result under this node's index, where a following node looks it up as its own input
  // bits.
  return nexa_cg_util::SetOptionBits(g, index, n->out_bits) ? NEXA_RET_OK
                                                            : NEXA_RET_ERR_PARA;
}

// The backend branches come before BnReady because that check demands float data, which a 16-bit
// input would fail. The float path repeats the check on each run, since its loop has no bounds
// test of its own.
int nexa_cg_bn1d_forward(void* node) {
  auto* n = static_cast<nexa_bn_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_bn1d_forward(n->output, n->input, n->params, n->metal);
  if (n && n->fixed_point)
    return nexa_bn1d_fixed(n->output, n->out_bits, n->input, n->in_bits,
                           n->fixed_params, n->section_bits[0],
                           n->section_bits[1], n->section_bits[2],
                           n->section_bits[3], &n->bn);
  if (!BnReady(n))
    return NEXA_RET_ERR_PARA;
  // The parts are laid end to end as gamma, beta, mean and variance. Their offsets come from the
  // parameter count and not from the input count, so parts longer than the input are still found
  // at the right place.
  const int64_t c = n->params->count / 4;
  const float* gamma = static_cast<const float*>(n->params->data);
  const float* beta = gamma + c;
  const float* mean = beta + c;
  const float* var = mean + c;
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  const float eps = n->bn.epsilon;
  // With in = 3, mean = 1, gamma = 2, variance = 4, beta = 0.5 and a negligible epsilon, the
  // result is 2 * 2 / 2 + 0.5 = 2.5.
  for (int64_t i = 0; i < n->output->count; ++i)
    out[i] = (in[i] - mean[i]) * gamma[i] / sqrtf(var[i] + eps) + beta[i];
  return NEXA_RET_OK;
}

// Has no backend branches, because prepare accepts op 11 on the float CPU path only.
int nexa_cg_bn_forward(void* node) {
  auto* n = static_cast<nexa_bn_node*>(node);
  if (!BnReady(n))
    return NEXA_RET_ERR_PARA;
  const int64_t c = n->params->count / 4;
  const float* gamma = static_cast<const float*>(n->params->data);
  const float* beta = gamma + c;
  const float* mean = beta + c;
  const float* var = mean + c;
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  const int64_t plane = Ext(n->output, 0) * Ext(n->output, 1);
  const int64_t channels = Ext(n->output, 2);
  // The loops below index by extents, so the element count must cover their product.
  if (plane * channels > n->output->count)
    return NEXA_RET_ERR_PARA;
  // Channels are stored as whole planes: with a 4 x 4 plane, channel 2 covers elements 32 to 47.
  // The scale is worked out once per channel, which keeps the square root out of the inner loop.
  for (int64_t k = 0; k < channels; ++k) {
    const float scale = (1.0f / sqrtf(var[k] + n->bn.epsilon)) * gamma[k];
    for (int64_t p = k * plane; p < (k + 1) * plane; ++p)
      out[p] = (in[p] - mean[k]) * scale + beta[k];
  }
  return NEXA_RET_OK;
}

// Frees the converted parameters and the Metal layer. The input and the float parameters belong to
// the predecessor nodes, so they are left alone here.
int nexa_cg_bn_destroy(void** node) {
  return DestroyRecord<nexa_bn_node>(node, [](nexa_bn_node* n) {
    FreeTensor(&n->fixed_params);
    if (n->metal)
      nexa_metal_layer_release(n->metal);
  });
}

nexa_tensor* nexa_cg_bn_output(nexa_cg* g, int index) {
  return OutputOf<nexa_bn_node, NEXA_OP_BATCHNORM1D, NEXA_OP_BATCHNORM>(g,
                                                                        index);
}

// ---- linear ----

int nexa_cg_linear_create(nexa_cg* g, int index, const void* params) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  nexa_linear_node* n;
  const int ret = Install(g, index, NEXA_OP_LINEAR, nexa_cg_linear_forward, &n);
  if (ret == NEXA_RET_OK)
    n->linear = *static_cast<const nexa_linear_param*>(params);
  return ret;
}

namespace {

// The weights are exactly out rows of in values, then out biases when
// the flag says so; the input is rows of in values.
bool LinearShapes(const nexa_linear_node* n) {
  const nexa_linear_param& p = n->linear;
  if (p.in_features < 1 || p.out_features < 1)
    return false;
  // Widened to 64 bits before multiplying, since 50000 x 50000 would overflow 32 bits. With 4
  // inputs, 3 outputs and a bias the tensor must hold exactly 4 * 3 + 3 = 15 values.
  const int64_t weights = int64_t{p.in_features} * p.out_features +
                          (p.has_bias == 1 ? p.out_features : 0);
  // Only the input's type depends on the path; the weights are floats on both, because prepare
  // makes the 16-bit copy from them.
  const bool input =
      n->fixed_point ? nexa_cg_util::FixedData(n->input) : FloatData(n->input);
  return FloatData(n->weights) && input && n->weights->count == weights &&
         n->input->dims == 2 && n->input->extents[0] == p.in_features;
}

// On Metal the weights (and a bias only with the flag) are read once at
// prepare from a float array of exactly that size.
bool LinearMetalShapes(const nexa_linear_node* n) {
  const nexa_linear_param& p = n->linear;
  const int64_t weights = int64_t{p.in_features} * p.out_features +
                          (p.has_bias == 1 ? p.out_features : 0);
  return FloatData(n->weights) && n->weights->count == weights &&
         n->input->dims == 2 && n->input->extents[0] == p.in_features;
}

}  // namespace

// The constant predecessor supplies the weights and the other one the input, whatever the edge
// order. Shapes are checked before the output is created, so a mismatch returns NEXA_RET_ERR_PARA
// instead of an allocation error.
int nexa_cg_linear_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_linear_node>(g, index);
  if (!n)
    return NEXA_RET_ERR_PARA;
  const bool metal = g->backend == NEXA_BACKEND_METAL;
  if (!FloatCpu(g) && !nexa_cg_util::FixedCpu(g) && !metal)
    return NEXA_RET_ERR_NOT_SUPPORT;
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  n->input = n->weights = nullptr;
  int producer = -1;
  for (int i = 0; i < count; ++i) {
    if (OpOf(g, preds[i]) == NEXA_OP_CONST) {
      n->weights = nexa_cg_node_tensor(g, preds[i]);
    } else {
      n->input = nexa_cg_node_tensor(g, preds[i]);
      producer = preds[i];
    }
  }
  FreeTensor(&n->output);
  if (n->input && n->weights) {
    if (metal ? !LinearMetalShapes(n) : !LinearShapes(n))
      return NEXA_RET_ERR_PARA;
    // Extent 0 is the feature count and extent 1 the number of rows: an input of 128 x 4 with 10
    // output features gives 10 x 4.
    const int32_t extents[2] = {n->linear.out_features, n->input->extents[1]};
    n->output = metal ? nexa_tensor_create_header(2, extents, n->input->code)
                      : NewLike(n->input, 2, extents);
  }
  if (!n->output) {
    nexa_report(kAllocError, kLinearFile, 237);
    return NEXA_RET_ERR_MEM;
  }
  if (metal) {
    // The layer of an earlier prepare is released before its pointer is overwritten.
    if (n->metal)
      nexa_metal_layer_release(n->metal);
    n->metal = nexa_metal_matmul_create(n->output, n->input, n->weights,
                                        NEXA_OP_LINEAR, g->metal);
    return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
  }
  if (!n->fixed_point)
    return NEXA_RET_OK;
  // Both values are read from the node options. Unlike batch normalisation and affine sampling,
  // this op does not derive its output bits, so an entry for its own index must be set before
  // prepare.
  if (!nexa_cg_util::OptionBits(g, producer, &n->in_bits) ||
      !nexa_cg_util::OptionBits(g, index, &n->out_bits))
    return NEXA_RET_ERR_PARA;
  const int ret = nexa_cg_util::NewFixedLike(n->weights, &n->fixed_weights);
  if (ret != NEXA_RET_OK)
    return ret;
  // Weights and biases are converted in one go and share a single number of fraction bits.
  return nexa_cg_util::ConvertConstant(n->weights, 0, n->weights->count,
                                       n->fixed_weights, &n->weight_bits);
}

// Metal and 16-bit nodes go to their own kernels. The float path wraps the three buffers as
// matrices, multiplies them and then adds the bias in place.
int nexa_cg_linear_forward(void* node) {
  auto* n = static_cast<nexa_linear_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_matmul_forward(n->output, n->input, n->weights, n->metal);
  if (n && n->fixed_point)
    return nexa_linear_fixed(n->output, n->out_bits, n->input, n->in_bits,
                             n->fixed_weights, n->weight_bits, &n->linear);
  if (!n || !LinearShapes(n) || !FloatData(n->output) || n->output->dims != 2 ||
      n->output->extents[0] != n->linear.out_features ||
      n->output->extents[1] != n->input->extents[1])
    return NEXA_RET_ERR_PARA;
  const int32_t rows = n->input->extents[1];
  const int32_t in = n->linear.in_features, out = n->linear.out_features;
  nexa_image x, w, y;
  // The y matrix is set on the output tensor's own buffer, which is where the bias loop finds the
  // product.
  if (nexa_matrix_init(&x, rows, in, 1, kFloat) != NEXA_RET_OK ||
      nexa_matrix_init(&w, out, in, 1, kFloat) != NEXA_RET_OK ||
      nexa_matrix_init(&y, rows, out, 1, kFloat) != NEXA_RET_OK ||
      nexa_matrix_set_data(&x, n->input->data, n->input->byte_size) !=
          NEXA_RET_OK ||
      nexa_matrix_set_data(&w, n->weights->data, n->weights->byte_size) !=
          NEXA_RET_OK ||
      nexa_matrix_set_data(&y, n->output->data, n->output->byte_size) !=
          NEXA_RET_OK)
    return NEXA_RET_ERR_PARA;
  // The input is rows by in and the weights are out by in, so the weights must be transposed, as
  // the last argument asks, to give rows by out.
  const int ret = nexa_matrix_mul(&y, &x, 0, &w, 1);
  if (ret != NEXA_RET_OK)
    return ret;
  // Uses the same test as LinearShapes, which has then made sure that the extra values exist. With
  // 4 inputs and 3 outputs the biases are values 12 to 14.
  if (n->linear.has_bias == 1) {
    // Every row is one sample and gets the bias.
    const float* bias =
        static_cast<const float*>(n->weights->data) + int64_t{in} * out;
    float* o = static_cast<float*>(n->output->data);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t k = 0; k < out; ++k)
        o[r * out + k] += bias[k];
  }
  return NEXA_RET_OK;
}

// The 16-bit weight copy is owned by this node; the float weights belong to the constant node.
int nexa_cg_linear_destroy(void** node) {
  return DestroyRecord<nexa_linear_node>(node, [](nexa_linear_node* n) {
    FreeTensor(&n->fixed_weights);
    if (n->metal)
      nexa_metal_layer_release(n->metal);
  });
}

nexa_tensor* nexa_cg_linear_output(nexa_cg* g, int index) {
  return OutputOf<nexa_linear_node, NEXA_OP_LINEAR>(g, index);
}

// ---- affine sampling ----

int nexa_cg_affine_create(nexa_cg* g, int index, const void* params) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  nexa_affine_node* n;
  const int ret =
      Install(g, index, NEXA_OP_AFFINE_SAMPLE, nexa_cg_affine_forward, &n);
  if (ret == NEXA_RET_OK)
    n->affine = *static_cast<const nexa_affine_params*>(params);
  return ret;
}

namespace {

// Rounds down, so 0.5 * 15 = 7.5 gives 7. Results below 1, too large for an int32 or not a number
// give -1, because converting such a float to an integer is undefined.
int32_t ScaledExtent(float scale, int32_t extent) {
  const float v = scale * float(extent);
  return v >= 1.0f && v < 2147483520.0f ? static_cast<int32_t>(v) : -1;
}

}  // namespace

// Sorts the two predecessors into image and matrix, scales the first two extents for the output
// and sets up the backend. Both producers must be prepared first, as their tensors are read here.
int nexa_cg_affine_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_affine_node>(g, index);
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  if (!n || count != 2)
    return NEXA_RET_ERR_PARA;
  // The 16-bit path samples pixel centres only.
  const bool fixed = nexa_cg_util::FixedCpu(g);
  const bool metal = g->backend == NEXA_BACKEND_METAL;
  if (!FloatCpu(g) && !fixed && !metal)
    return NEXA_RET_ERR_NOT_SUPPORT;
  // The 16-bit path and the Metal kernel sample pixel centres only.
  if ((fixed || metal) && n->affine.align_corners == 1)
    return NEXA_RET_ERR_NOT_SUPPORT;
  n->input = n->matrix = nullptr;
  for (int i = 0; i < count; ++i) {
    nexa_tensor* t = nexa_cg_node_tensor(g, preds[i]);
    if (!t)
      return NEXA_RET_ERR_MEM;
    // The matrix is recognised by its six elements and not by op code or edge order, so the image
    // must have a different element count.
    const bool matrix = t->count == 6;
    (matrix ? n->matrix : n->input) = t;
    // The matrix may be computed by another node, so its fraction bits come from the options like
    // those of the image, not from a constant conversion.
    if (fixed && !nexa_cg_util::OptionBits(
                     g, preds[i], matrix ? &n->matrix_bits : &n->in_bits))
      return NEXA_RET_ERR_PARA;
  }
  FreeTensor(&n->output);
  if (n->input && n->matrix) {
    // On Metal the data check is skipped and only the number of dimensions matters.
    if ((!metal && (!nexa_cg_util::BackendData(g, n->input) ||
                    !nexa_cg_util::BackendData(g, n->matrix))) ||
        n->input->dims < 2)
      return NEXA_RET_ERR_PARA;
    int32_t extents[NEXA_TENSOR_MAX_DIMS];
    // Copies all extents first, so those after the first two, such as the channels, carry over
    // unchanged.
    memcpy(extents, n->input->extents, sizeof(extents));
    extents[0] = ScaledExtent(n->affine.scale0, n->input->extents[0]);
    extents[1] = ScaledExtent(n->affine.scale1, n->input->extents[1]);
    n->output = metal ? nexa_tensor_create_header(n->input->dims, extents,
                                                  n->input->code)
                      : NewLike(n->input, n->input->dims, extents);
  }
  if (!n->output) {
    nexa_report(kAllocError, kAffineFile, 215);
    return NEXA_RET_ERR_MEM;
  }
  if (metal) {
    if (n->metal)
      nexa_metal_layer_release(n->metal);
    n->metal = nexa_metal_affine_create(n->output, n->input, n->matrix, n->op,
                                        g->metal);
    return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
  }
  if (!fixed)
    return NEXA_RET_OK;
  // The output takes the coarser of the two precisions: 12 and 10 fraction bits give 10.
  n->out_bits = n->in_bits < n->matrix_bits ? n->in_bits : n->matrix_bits;
  return nexa_cg_util::SetOptionBits(g, index, n->out_bits) ? NEXA_RET_OK
                                                            : NEXA_RET_ERR_PARA;
}

// Works backwards from each output pixel: its position is normalised to about -1 to 1, moved by
// the 2 x 3 matrix, mapped to an input position and blended from the four pixels around it. The
// same positions are used for each channel.
int nexa_cg_affine_forward(void* node) {
  auto* n = static_cast<nexa_affine_node*>(node);
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_affine_forward(n->output, n->input, n->matrix, n->metal);
  if (n && n->fixed_point)
    return nexa_affine_sample_fixed(n->output, n->out_bits, n->input,
                                    n->in_bits, n->matrix, n->matrix_bits,
                                    &n->affine);
  if (!n || !FloatData(n->input) || !FloatData(n->matrix) ||
      !FloatData(n->output) || n->matrix->count != 6 || n->input->dims < 2 ||
      n->output->dims < 2)
    return NEXA_RET_ERR_PARA;
  const int64_t W = n->output->extents[0], H = n->output->extents[1];
  const int64_t Win = n->input->extents[0], Hin = n->input->extents[1];
  const int64_t C = Ext(n->output, 2);
  // The channel count comes from the output, so the input must be shown to hold as many planes
  // before they are read.
  if (W * H * C > n->output->count || Win * Hin * C > n->input->count)
    return NEXA_RET_ERR_PARA;
  const float* t = static_cast<const float*>(n->matrix->data);
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  const bool align = n->affine.align_corners == 1;
  // Used only with aligned corners: a width of 3 gives step 1 and positions -1, 0 and 1. A width
  // of 1 makes the step infinite, but it is added only after the single sample at -1 has been
  // taken.
  const float step_x = 2.0f / float(W - 1), step_y = 2.0f / float(H - 1);
  for (int64_t c = 0; c < C; ++c) {
    const float* plane = in + c * Win * Hin;
    float y = -1.0f;
    for (int64_t i = 0; i < H; ++i, y += step_y) {
      float x = -1.0f;
      for (int64_t j = 0; j < W; ++j, x += step_x) {
        float gxs = x, gys = y;
        // Replaces the corner positions by pixel centres: for a width of 4, column 0 gives (0.125
        // - 0.5) * 2 = -0.75 and column 3 gives 0.75.
        if (!align) {
          gxs = ((float(j) + 0.5f) * (1.0f / float(W)) - 0.5f) * 2.0f;
          gys = ((float(i) + 0.5f) * (1.0f / float(H)) - 0.5f) * 2.0f;
        }
        const float gx = t[0] * gxs + t[1] * gys + t[2];
        const float gy = t[3] * gxs + t[4] * gys + t[5];
        float X, Y;
        // Each branch undoes its own normalisation, so an identity matrix at equal sizes returns
        // the pixel itself. With aligned corners -1 maps to 0 and 1 to Win - 1; with centres and a
        // width of 4, -0.75 maps to 0.125 * 4 - 0.5 = 0.
        if (align) {
          X = (gx + 1.0f) * 0.5f * float(Win - 1);
          Y = (gy + 1.0f) * 0.5f * float(Hin - 1);
        } else {
          X = (gx * 0.5f + 0.5f) * float(Win) - 0.5f;
          Y = (gy * 0.5f + 0.5f) * float(Hin) - 0.5f;
        }
        float& o = out[(c * H + i) * W + j];
        // Positions wholly outside (or not a number) read only the zero
        // border; checked before any conversion to an index.
        if (!(X > -1.0f && X < float(Win) && Y > -1.0f && Y < float(Hin))) {
          o = 0.0f;
          continue;
        }
        // floor, not truncation: a position in (-1, 0) blends with the
        // zero border instead of extrapolating from column 0.
        const float fx0 = floorf(X), fy0 = floorf(Y);
        const int64_t x0 = static_cast<int64_t>(fx0);
        const int64_t y0 = static_cast<int64_t>(fy0);
        const float x1 = fx0 + 1.0f, y1 = fy0 + 1.0f;
        // After the range test x0 lies between -1 and Win - 1, so x0 + 1 can reach Win. Either
        // neighbour may fall just outside the plane, as may the rows, and then counts as zero.
        const auto at = [&](int64_t xx, int64_t yy) {
          return xx >= 0 && xx < Win && yy >= 0 && yy < Hin
                     ? plane[yy * Win + xx]
                     : 0.0f;
        };
        // The four weights add up to 1. At X = 1.25 and Y = 0, column 1 counts 0.75, column 2
        // counts 0.25 and the row below counts nothing.
        o = (x1 - X) * (y1 - Y) * at(x0, y0) +
            (X - fx0) * (y1 - Y) * at(x0 + 1, y0) +
            (x1 - X) * (Y - fy0) * at(x0, y0 + 1) +
            (X - fx0) * (Y - fy0) * at(x0 + 1, y0 + 1);
      }
    }
  }
  return NEXA_RET_OK;
}

// The 16-bit path makes no converted copies for this op, so the Metal layer is all the callback
// has to release.
int nexa_cg_affine_destroy(void** node) {
  return DestroyRecord<nexa_affine_node>(node, [](nexa_affine_node* n) {
    if (n->metal)
      nexa_metal_layer_release(n->metal);
  });
}

nexa_tensor* nexa_cg_affine_output(nexa_cg* g, int index) {
  return OutputOf<nexa_affine_node, NEXA_OP_AFFINE_SAMPLE>(g, index);
}

// The entries follow the field order create, prepare, destroy, output, output2. Linear gives the
// same tensor for both outputs; the other three have no second one.
void nexa_cg_bn_fill_ops(nexa_cg_op* t) {
  t[NEXA_OP_BATCHNORM1D] = {nexa_cg_bn1d_create, nexa_cg_bn_prepare,
                            nexa_cg_bn_destroy, nexa_cg_bn_output, nullptr};
  t[NEXA_OP_BATCHNORM] = {nexa_cg_bn_create, nexa_cg_bn_prepare,
                          nexa_cg_bn_destroy, nexa_cg_bn_output, nullptr};
  t[NEXA_OP_LINEAR] = {nexa_cg_linear_create, nexa_cg_linear_prepare,
                       nexa_cg_linear_destroy, nexa_cg_linear_output,
                       nexa_cg_linear_output};
  t[NEXA_OP_AFFINE_SAMPLE] = {nexa_cg_affine_create, nexa_cg_affine_prepare,
                              nexa_cg_affine_destroy, nexa_cg_affine_output,
                              nullptr};
}
