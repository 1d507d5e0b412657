// Image records and the image toolkit: creating image records, colour
// conversion, resizing, cropping and the detectors' input helpers.
//
// Image formats (the record's `format`): 0 B,G,R bytes; 1 R,G,B bytes;
// 2 grey; 3/4 the same with a fourth byte; 5 planar YUV 4:2:0 (luma rows of
// the width rounded up to 4, chroma rows of half that, ceil(h/2) chroma
// rows); 6 three full-size planes; 7..14 see nexa_image_format_code.
#ifndef NEXA_IMAGE_NEXA_IMAGE_H_
#define NEXA_IMAGE_NEXA_IMAGE_H_

#include <stdint.h>

#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nexa_point {
  int32_t x;
  int32_t y;
} nexa_point;

typedef struct nexa_size {
  int32_t width;
  int32_t height;
} nexa_size;

// The element format code of image format 0..14; -1 for another value.
int nexa_image_format_code(int format);

// ---- records ----
nexa_image* nexa_image_create(int32_t width, int32_t height, int32_t format);
int nexa_image_init_rgba_aligned(nexa_image* record,
                                 int32_t width,
                                 int32_t height,
                                 int32_t format);

// ---- colour conversion ----
enum {
  NEXA_CVT_BGR2GRAY = 0,
  NEXA_CVT_SWAP_RB = 2,
  NEXA_CVT_SWAP_BR = 3,
  NEXA_CVT_BGR2I420 = 8,
  NEXA_CVT_I4202BGR = 9,
  NEXA_CVT_BGR2LAB = 13,
  NEXA_CVT_LAB2BGR = 14,
  NEXA_CVT_BGR2YUV444 = 21,
  NEXA_CVT_YUV4442BGR = 22,
};

int nexa_image_convert_color(nexa_image* dst,
                             const nexa_image* src,
                             uint32_t code);
void nexa_image_i420_to_bgr(int width,
                            int height,
                            uint8_t* dst,
                            int64_t dst_row_length,
                            const uint8_t* y,
                            const uint8_t* u,
                            const uint8_t* v,
                            int64_t y_row_length,
                            int64_t u_row_length,
                            int64_t v_row_length);
void nexa_image_swap_red_blue(int width,
                              int height,
                              const uint8_t* src,
                              int64_t row_length,
                              uint8_t* dst);
void nexa_lab_tables_init(void);

// ---- resizing and cropping ----
int nexa_image_resize(nexa_image* dst, const nexa_image* src, int mode);
int gray_image_resizer_bilinear(uint8_t* dst,
                                int dst_width,
                                int dst_height,
                                int64_t dst_row_length,
                                const uint8_t* src,
                                int src_width,
                                int src_height,
                                int64_t src_row_length);
int fast_bilinear_resizer(uint8_t* dst,
                          int dst_width,
                          int dst_height,
                          int64_t dst_row_length,
                          int channels,
                          const uint8_t* src,
                          int src_width,
                          int src_height,
                          int64_t src_row_length,
                          int element_type);
int resizer2_linear(uint8_t* dst,
                    int dst_width,
                    int dst_height,
                    int64_t dst_row_length,
                    const uint8_t* src,
                    int src_width,
                    int src_height,
                    int64_t src_row_length,
                    int channels);
int nexa_image_resize_nearest(uint8_t* dst,
                              int dst_width,
                              int dst_height,
                              int64_t dst_row_length,
                              const uint8_t* src,
                              int src_width,
                              int src_height,
                              int64_t src_row_length,
                              int channels);
// Border-replicating crop of `size` at `offset` (the offset is not changed).
int nexa_image_crop(nexa_image* dst,
                    const nexa_image* src,
                    const nexa_point* offset,
                    const nexa_size* size);

// ---- detector input helpers ----
int nexa_image_rgba_to_rgb(uint8_t* dst,
                           const uint8_t* src,
                           int width,
                           int height);
nexa_image* nexa_image_pad_to_ratio(int* top,
                                    int* bottom,
                                    int* left,
                                    int* right,
                                    const nexa_image* image,
                                    float ratio);
void nexa_image_pad_plane(const uint8_t* src,
                          int64_t src_stride,
                          nexa_size src_size,
                          uint8_t* dst,
                          int64_t dst_stride,
                          nexa_size dst_size,
                          int top,
                          int left,
                          int bytes_per_pixel,
                          const uint8_t* fill);
// Zero-filling region copy (luma 0, chroma 128 for format 5).
int nexa_image_crop_to_tensor(nexa_image* dst,
                              nexa_point dst_origin,
                              const nexa_image* src,
                              nexa_point src_origin,
                              nexa_size size);
// 3-byte pixels into three float planes of the tensor. The unit table
// (v / 255) for the first two, the signed table ((v - 127.5) / 128) for the
// others. 0; 1 (nothing written) when the tensor is not a float tensor of at
// least 3 * height * width values or a pointer is missing.
int nexa_image_to_planar_float(nexa_tensor* tensor, const nexa_image* image);
int nexa_image_to_planar_float_swapped(nexa_tensor* tensor,
                                       const nexa_image* image);
int nexa_image_rgb_to_planar_float(nexa_tensor* tensor,
                                   const nexa_image* image);
int nexa_image_bgr_to_planar_float(nexa_tensor* tensor,
                                   const nexa_image* image);
extern const float nexa_unit_table[256];
extern const float nexa_signed_table[256];

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_IMAGE_NEXA_IMAGE_H_
