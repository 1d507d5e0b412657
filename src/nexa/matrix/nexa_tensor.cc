/*
 * Creates, fills and frees tensor records. FillHeader checks the shape and computes the sizes for
 * both heap tensors and caller-owned ones, and the create functions build on one another: header
 * first, then data. The owns_data flag decides whether replacing the data or freeing the tensor
 * also frees the block.
 */
#include "nexa/matrix/nexa_tensor.h"

#include <limits.h>
#include <string.h>

#include "nexa/cg/nexa_metal.h"
#include "nexa/nexa_base.h"

namespace {

constexpr const char kNexaTensorFile[] = "face-beauty/src/matrix/nexa_tensor";

// Fills `t` as a data-less tensor; false when the arguments are refused.
// Counts are 64-bit and anything past INT32_MAX elements or bytes is
// refused, so no step or size can wrap.
bool FillHeader(nexa_tensor* t,
                int32_t dims,
                const int32_t* extents,
                uint32_t code) {
  // The checks all come before the first write, so a refused call leaves the tensor as it was.
  if (dims < 1 || dims > NEXA_TENSOR_MAX_DIMS || !extents || code > 31)
    return false;
  int64_t count = 1;
  for (int i = 0; i < dims; ++i) {
    if (extents[i] < 1)
      return false;
    // Testing after each factor keeps the 64-bit product from overflowing: both operands are at
    // most INT32_MAX. Extents 65536 x 65536 reach 2^32 and are refused.
    count *= extents[i];
    if (count > INT32_MAX)
      return false;
  }
  int32_t element_size = nexa_base_type_bytes[code & 7];
  if (count * element_size > INT32_MAX)
    return false;
  // The GPU buffer pointer survives the wipe. It is read here first, so a new caller-owned tensor
  // must come in with it set to null.
  void* metal = t->metal_buffer;
  memset(t, 0, sizeof(*t));
  t->metal_buffer = metal;
  t->kind = NEXA_TENSOR_KIND;
  t->code = code;
  t->dims = dims;
  t->element_size = element_size;
  int64_t product = extents[0];
  t->extents[0] = extents[0];
  // A step is the byte distance between neighbours in the next dimension: floats of 4 x 3 x 2 give
  // 16 and 48, and the unused steps stay 0.
  for (int i = 0; i + 1 < dims; ++i) {
    t->steps[i] = static_cast<int32_t>(element_size * product);
    t->extents[i + 1] = extents[i + 1];
    product *= extents[i + 1];
  }
  t->count = product;
  t->byte_size = product * element_size;
  t->owns_data = 1;
  t->layout = NEXA_LAYOUT_PLAIN;
  return true;
}

}  // namespace

const uint8_t nexa_base_type_bytes[8] = {1, 1, 2, 2, 4, 4, 4, 8};

nexa_tensor* nexa_tensor_create_header(int32_t dims,
                                       const int32_t* extents,
                                       uint32_t code) {
  // Built on the stack first, so that bad arguments are refused before anything is allocated.
  nexa_tensor header = {};
  if (!FillHeader(&header, dims, extents, code)) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTensorFile, __LINE__);
    return nullptr;
  }
  auto* t = static_cast<nexa_tensor*>(nexa_malloc(sizeof(nexa_tensor)));
  if (!t) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTensorFile, __LINE__);
    return nullptr;
  }
  *t = header;
  return t;
}

nexa_tensor* nexa_tensor_create(int32_t dims,
                                const int32_t* extents,
                                uint32_t code) {
  nexa_tensor* t = nexa_tensor_create_header(dims, extents, code);
  if (!t)
    return nullptr;
  t->data = nexa_malloc(t->byte_size);
  if (!t->data) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTensorFile, __LINE__);
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTensorFile, __LINE__);
    nexa_free(t);
    return nullptr;
  }
  return t;
}

// The contents are not copied: the clone gets its own uninitialised block of the same size.
nexa_tensor* nexa_tensor_clone_shape(const nexa_tensor* tensor) {
  if (!tensor || tensor->kind != NEXA_TENSOR_KIND || tensor->dims < 1)
    return nullptr;
  nexa_tensor* t =
      nexa_tensor_create(tensor->dims, tensor->extents, tensor->code);
  if (t)
    t->layout = tensor->layout;
  return t;
}

int nexa_tensor_init(nexa_tensor* tensor,
                     int32_t dims,
                     const int32_t* extents,
                     uint32_t code) {
  if (!tensor || (code != 6 && code != 7) ||
      !FillHeader(tensor, dims, extents, code)) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTensorFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  // The data pointer is null after the fill, and a block it held before is not freed;
  // nexa_tensor_set_data attaches the new one.
  tensor->owns_data = 0;
  return NEXA_RET_OK;
}

int nexa_tensor_set_data(nexa_tensor* tensor, void* data, int64_t length) {
  if (!tensor || !data) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTensorFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  // Checked before the old block is released, so a short buffer leaves the tensor with its
  // previous data.
  if (length < tensor->byte_size) {
    nexa_report(nexa_message(NEXA_RET_ERR_LENGTH), kNexaTensorFile, __LINE__);
    return NEXA_RET_ERR_LENGTH;
  }
  // The new data must not be the block the tensor already owns, since that one is freed here.
  if (tensor->owns_data && tensor->data)
    nexa_free(tensor->data);
  tensor->data = data;
  tensor->owns_data = 0;
  return NEXA_RET_OK;
}

// With a nonzero flag the block is later passed to nexa_free, so it has to be one that nexa_free
// can take.
int nexa_tensor_set_owns_data(nexa_tensor* tensor, int32_t flag) {
  if (!tensor)
    return NEXA_RET_ERR_PARA;
  tensor->owns_data = flag;
  return NEXA_RET_OK;
}

// Only the label changes; the elements are not rearranged.
int nexa_tensor_set_layout(nexa_tensor* tensor, int32_t code) {
  if (!tensor)
    return NEXA_RET_ERR_PARA;
  tensor->layout = code;
  return NEXA_RET_OK;
}

int nexa_tensor_free(nexa_tensor** tensor) {
  if (!tensor || !*tensor) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTensorFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  nexa_tensor* t = *tensor;
  if (t->owns_data && t->data)
    nexa_free(t->data);
  t->data = nullptr;
  // The release call takes the tensor itself, so it has to come before the record is freed.
  nexa_metal_tensor_release(t);
  nexa_free(t);
  *tensor = nullptr;
  return NEXA_RET_OK;
}
