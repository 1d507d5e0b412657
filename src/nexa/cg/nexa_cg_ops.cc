#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/cg/nexa_cg_layers.h"

void nexa_cg_fill_ops(nexa_cg_op* table) {
  nexa_cg_conv_fill_ops(table);
  nexa_cg_func_fill_ops(table);
  nexa_cg_pool_fill_ops(table);
  nexa_cg_tensor_fill_ops(table);
  nexa_cg_bn_fill_ops(table);
}
