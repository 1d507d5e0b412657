#include "nexa/cg/nexa_cg.h"

// The operator families add their entries here as they are built (the
// convolutions, the batch-norm/affine/linear family, the element-wise,
// pooling and tensor operators). Until then every code binds without a
// record.
void nexa_cg_fill_ops(nexa_cg_op* table) {
  (void)table;
}
