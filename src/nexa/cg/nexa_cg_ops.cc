#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_conv.h"

// The operator families add their entries here as they are built (the
// batch-norm/affine/linear family, the element-wise, pooling and tensor
// operators are still to come; their codes bind without a record).
void nexa_cg_fill_ops(nexa_cg_op* table) {
  nexa_cg_conv_fill_ops(table);
}
