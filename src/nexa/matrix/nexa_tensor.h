// nexa_tensor: the array of the inference runtime (network inputs and
// outputs, weights, intermediate results), 1 to 5 extents with dimension 0
// varying fastest (width, height, channels, batch).
//
//   int32_t extents[3] = {w, h, c};
//   nexa_tensor* t = nexa_tensor_create(3, extents, 6);   // float, owned
//   ...
//   nexa_tensor_free(&t);
//
// Element counts and byte sizes are 64-bit; a tensor of more than INT32_MAX
// elements or bytes is refused.
#ifndef NEXA_MATRIX_NEXA_TENSOR_H_
#define NEXA_MATRIX_NEXA_TENSOR_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEXA_TENSOR_KIND 16
#define NEXA_TENSOR_MAX_DIMS 5

// Layout codes.
enum {
  NEXA_LAYOUT_PLAIN = 0,
  NEXA_LAYOUT_INTERLEAVED = 2,
  NEXA_LAYOUT_BLOCKED = 3,
};

typedef struct nexa_tensor {
  int32_t kind;   // always NEXA_TENSOR_KIND
  uint32_t code;  // element format code (6: 32-bit float)
  void* data;
  int32_t extents[NEXA_TENSOR_MAX_DIMS];
  int32_t steps[NEXA_TENSOR_MAX_DIMS - 1];  // bytes, dimensions 1..4
  int32_t dims;
  int32_t owns_data;
  int32_t element_size;
  int64_t byte_size;
  int64_t count;
  int32_t layout;
  void* metal_buffer;  // GPU mirror on the Metal backend, else null
} nexa_tensor;

// Bytes per value by base type (code & 7).
extern const uint8_t nexa_base_type_bytes[8];

nexa_tensor* nexa_tensor_create_header(int32_t dims,
                                       const int32_t* extents,
                                       uint32_t code);
nexa_tensor* nexa_tensor_create(int32_t dims,
                                const int32_t* extents,
                                uint32_t code);
nexa_tensor* nexa_tensor_clone_shape(const nexa_tensor* tensor);
// Fills a caller-owned tensor (owns data 0); the code must be 6 or 7.
int nexa_tensor_init(nexa_tensor* tensor,
                     int32_t dims,
                     const int32_t* extents,
                     uint32_t code);
int nexa_tensor_set_data(nexa_tensor* tensor, void* data, int64_t length);
int nexa_tensor_set_owns_data(nexa_tensor* tensor, int32_t flag);
int nexa_tensor_set_layout(nexa_tensor* tensor, int32_t code);
int nexa_tensor_free(nexa_tensor** tensor);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_TENSOR_H_
