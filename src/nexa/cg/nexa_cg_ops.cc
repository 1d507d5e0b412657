/*
 * Fills the operator table by handing it to each family in turn, and holds the two helpers that
 * bring float constants to 16-bit storage. NewFixedLike makes the zeroed target, which
 * ConvertConstant needs in place before it chooses fraction bits and converts a range into it.
 */
#include <string.h>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_cg_op_util.h"

void nexa_cg_fill_ops(nexa_cg_op* table) {
  nexa_cg_conv_fill_ops(table);
  nexa_cg_func_fill_ops(table);
  nexa_cg_pool_fill_ops(table);
  nexa_cg_tensor_fill_ops(table);
  nexa_cg_bn_fill_ops(table);
}

namespace nexa_cg_util {

int ConvertConstant(const nexa_tensor* src,
                    int64_t first,
                    int64_t count,
                    nexa_tensor* dst,
                    int32_t* bits) {
  if (!FloatData(src) || !FixedData(dst) || first < 0 || count < 0 ||
      first + count > src->count || first + count > dst->count ||
      first + count > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  // Both casts keep their values, because the check above bounds first + count by INT32_MAX.
  const auto f = static_cast<int32_t>(first);
  const auto n = static_cast<int32_t>(count);
  if (nexa_fixed_choose_fraction_bits(bits, src, f, n) != NEXA_RET_OK)
    return NEXA_RET_ERR_PARA;
  return nexa_fixed_from_float(dst, src, f, n, static_cast<uint32_t>(*bits));
}

int NewFixedLike(const nexa_tensor* src, nexa_tensor** dst) {
  FreeTensor(dst);
  *dst = nexa_tensor_create(src->dims, src->extents, kFixed);
  if (!*dst)
    return NEXA_RET_ERR_MEM;
  memset((*dst)->data, 0, (*dst)->byte_size);
  return NEXA_RET_OK;
}

}  // namespace nexa_cg_util
