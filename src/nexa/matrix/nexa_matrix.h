// The image and matrix record: the one record through which the library
// passes images, matrices and point lists, with the functions that create,
// initialise, lend data to, add and destroy records.
//
//   nexa_image* m = nexa_matrix_create(3, 4, 1, NEXA_CODE(1, 6));  // 3x4
//   floats
//   ...
//   nexa_matrix_destroy(&m);
//
// Element format code = (channels - 1) * 8 + base type; base types 0..7 are
// 1, 1, 2, 2, 4, 4, 4 and 8 bytes (6 is the 32-bit float, 7 the 64-bit one).
// Sizes are computed in 64 bits and a record whose byte size would pass
// INT32_MAX is refused, so no product can wrap into an undersized block.
#ifndef NEXA_MATRIX_NEXA_MATRIX_H_
#define NEXA_MATRIX_NEXA_MATRIX_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEXA_CODE(channels, base) (((channels)-1) * 8 + (base))

// Record kinds.
enum {
  NEXA_KIND_MATRIX = 4,
  NEXA_KIND_ROW = 5,
  NEXA_KIND_COLUMN = 6,
  NEXA_KIND_SCALAR = 7,
  NEXA_KIND_IMAGE = 8,
};

// The image format of every record that is not an image.
#define NEXA_FORMAT_NONE 15

typedef struct nexa_image {
  int32_t kind;
  uint32_t code;  // element format code 0..31
  uint8_t* data;  // plane 0 (the whole data of a non-planar record)
  uint8_t* plane1;
  uint8_t* plane2;
  int32_t height;
  int32_t width;
  int32_t depth;  // height x row-length slices; 1 for every image
  int64_t row_length0;
  int64_t row_length1;
  int64_t row_length2;
  int32_t owns_data;
  int32_t element_size;  // bytes of one channel value
  int32_t channels;      // 1..4; -1 for image format 6
  int32_t format;        // image format 0..14, NEXA_FORMAT_NONE otherwise
} nexa_image;

// Bytes of one element (all channels) and channels of the 32 codes.
extern const uint8_t nexa_code_bytes[32];
extern const uint8_t nexa_code_channels[32];

nexa_image* nexa_matrix_create_header(int32_t height,
                                      int32_t width,
                                      int32_t depth,
                                      uint32_t code);
nexa_image* nexa_matrix_create(int32_t height,
                               int32_t width,
                               int32_t depth,
                               uint32_t code);
// Fills a caller-owned record (owns data 0, nothing allocated).
int nexa_matrix_init(nexa_image* record,
                     int32_t height,
                     int32_t width,
                     int32_t depth,
                     uint32_t code);
// Lends `data` of `length` bytes. For planar images (formats 5 and 6) the
// chroma planes are placed in the same block and the whole planar length is
// required.
int nexa_matrix_set_data(nexa_image* record, void* data, int64_t length);
int nexa_matrix_destroy(nexa_image** record);
int nexa_matrix_destroy_quiet(nexa_image** record);
int nexa_matrix_add(nexa_image* result,
                    const nexa_image* a,
                    const nexa_image* b);

// Bytes of the whole data of `record` as laid out by its format (planar
// images included); 0 for a null record.
int64_t nexa_matrix_data_length(const nexa_image* record);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_MATRIX_H_
