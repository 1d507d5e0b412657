#include "nexa/cg/nexa_metal.h"

// Without a Metal device no context can be made, so no state, layer or
// tensor buffer ever exists: each entry point gives its null-case answer.

nexa_metal_context* nexa_metal_context_create(const char*) {
  return nullptr;
}
int nexa_metal_context_release(nexa_metal_context*) {
  return 0;
}
nexa_metal_state* nexa_metal_state_create(nexa_metal_context*) {
  return nullptr;
}
int nexa_metal_state_destroy(nexa_metal_state** state) {
  return 1;
}
int nexa_metal_input_bind(nexa_tensor*, nexa_metal_state*) {
  return 1;
}
int nexa_metal_input_write(nexa_tensor*, nexa_metal_state*) {
  return 1;
}
int nexa_metal_outputs_bind(int, nexa_tensor**, nexa_metal_state*) {
  return 1;
}
int nexa_metal_outputs_read(int, nexa_tensor**, nexa_metal_state*) {
  return 1;
}
int nexa_metal_tensor_alloc(nexa_tensor*, nexa_metal_state*) {
  return 1;
}
int nexa_metal_tensor_release(nexa_tensor* tensor) {
  if (tensor)
    tensor->metal_buffer = nullptr;
  return 0;
}

nexa_metal_layer* nexa_metal_conv_create(nexa_tensor*,
                                         nexa_tensor*,
                                         nexa_tensor*,
                                         const struct nexa_conv_param*,
                                         int,
                                         nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_unary_create(nexa_tensor*,
                                          nexa_tensor*,
                                          int,
                                          nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_binary_create(nexa_tensor*,
                                           nexa_tensor*,
                                           nexa_tensor*,
                                           int,
                                           nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_matmul_create(nexa_tensor*,
                                           nexa_tensor*,
                                           nexa_tensor*,
                                           int,
                                           nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_pool_create(nexa_tensor*,
                                         nexa_tensor*,
                                         int,
                                         const struct nexa_pool_params*,
                                         nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_concat_create(nexa_tensor*,
                                           nexa_tensor**,
                                           int,
                                           int,
                                           int,
                                           nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_affine_create(nexa_tensor*,
                                           nexa_tensor*,
                                           nexa_tensor*,
                                           int,
                                           nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_bn1d_create(nexa_tensor*,
                                         nexa_tensor*,
                                         nexa_tensor*,
                                         int,
                                         nexa_metal_state*) {
  return nullptr;
}
nexa_metal_layer* nexa_metal_copy_create(nexa_metal_state*, int64_t, int64_t) {
  return nullptr;
}

int nexa_metal_conv_forward(nexa_tensor*,
                            nexa_tensor*,
                            nexa_tensor*,
                            nexa_metal_layer*) {
  return 1;
}
int nexa_metal_unary_forward(nexa_tensor*, nexa_tensor*, nexa_metal_layer*) {
  return 1;
}
int nexa_metal_binary_forward(nexa_tensor*,
                              nexa_tensor*,
                              nexa_tensor*,
                              nexa_metal_layer*) {
  return 1;
}
int nexa_metal_matmul_forward(nexa_tensor*,
                              nexa_tensor*,
                              nexa_tensor*,
                              nexa_metal_layer*) {
  return 1;
}
int nexa_metal_pool_forward(nexa_tensor*, nexa_tensor*, nexa_metal_layer*) {
  return 1;
}
int nexa_metal_concat_forward(nexa_tensor*, nexa_tensor**, nexa_metal_layer*) {
  return 1;
}
int nexa_metal_affine_forward(nexa_tensor*,
                              nexa_tensor*,
                              nexa_tensor*,
                              nexa_metal_layer*) {
  return 1;
}
int nexa_metal_bn1d_forward(nexa_tensor*,
                            nexa_tensor*,
                            nexa_tensor*,
                            nexa_metal_layer*) {
  return 1;
}
int nexa_metal_copy_forward(nexa_metal_layer*) {
  return 1;
}
int nexa_metal_layer_release(nexa_metal_layer*) {
  return 1;
}

nexa_metal_reshape* nexa_metal_reshape_create(nexa_tensor*,
                                              nexa_tensor*,
                                              int,
                                              nexa_metal_state*) {
  return nullptr;
}
int nexa_metal_reshape_forward(nexa_tensor*,
                               nexa_tensor*,
                               nexa_metal_reshape*) {
  return 1;
}
int nexa_metal_reshape_free(nexa_metal_reshape*) {
  return 1;
}
