/*
 * Builds nexa_image records, computes how many bytes their data takes, and handles who frees that
 * data. Creation and initialisation both pass through FillHeader, which checks shape and code and
 * writes a tightly packed, data-less record; they differ in where the record lives and in the
 * owns_data flag they leave behind. That flag is the shared state to watch: set_data and Destroy
 * free the data block when it is set, and lending a block clears it. A record from
 * nexa_matrix_create_header must therefore get its data through set_data, or have owns_data
 * cleared by hand, if the block belongs to someone else.
 */
#include <limits.h>
#include <string.h>

#include "nexa/matrix/nexa_layout.h"
#include "nexa/matrix/nexa_math.h"
#include "nexa/matrix/nexa_matrix.h"
#include "nexa/nexa_base.h"

namespace {

constexpr const char kNexaMatrixCoreFile[] =
    "face-beauty/src/matrix/nexa_matrix_core";
constexpr uint8_t kBaseBytes[8] = {1, 1, 2, 2, 4, 4, 4, 8};

// The order of the tests matters: depth comes first, so a 1 x 1 record of depth 3 is still a
// matrix, and 1 x 1 must be tested before the row and column cases, which would both match it.
int KindOf(int32_t height, int32_t width, int32_t depth) {
  if (depth != 1)
    return NEXA_KIND_MATRIX;
  if (height == 1 && width == 1)
    return NEXA_KIND_SCALAR;
  if (height == 1)
    return NEXA_KIND_ROW;
  if (width == 1)
    return NEXA_KIND_COLUMN;
  return NEXA_KIND_MATRIX;
}

// Checks the arguments and fills `r` as a data-less record; false when they
// are refused (the caller reports). Sizes are 64-bit and above INT32_MAX
// refused, so no later product over the record can wrap.
bool FillHeader(nexa_image* r,
                int32_t height,
                int32_t width,
                int32_t depth,
                uint32_t code) {
  if (height < 1 || width < 1 || depth < 1 || code > 31)
    return false;
  // Rows start out without padding: code 14 is two 4-byte channels, 8 bytes an element, so a width
  // of 5 gives 40 bytes.
  int64_t row = int64_t{nexa_code_bytes[code]} * width;
  if (row * height > INT32_MAX || row * height * depth > INT32_MAX)
    return false;
  // The refusals come before this write, so a refused record keeps its old contents. The clearing
  // also leaves data and both chroma planes null.
  memset(r, 0, sizeof(*r));
  r->kind = KindOf(height, width, depth);
  r->code = code;
  r->height = height;
  r->width = width;
  r->depth = depth;
  r->row_length0 = row;
  // Ownership is on by default even though data is still null; Destroy checks both before freeing.
  // nexa_matrix_init switches it off again.
  r->owns_data = 1;
  // The low three bits are the base type, so the size is per channel: code 22 gives 4 here but 12
  // in nexa_code_bytes, for its three channels.
  r->element_size = kBaseBytes[code & 7];
  r->channels = nexa_code_channels[code];
  r->format = NEXA_FORMAT_NONE;
  return true;
}

}  // namespace

// Each entry is kBaseBytes[code & 7] times the channel count of the same code, for example 8 * 2 =
// 16 for code 15. FillHeader reads all three tables for one record, so a change to one must be
// matched in the others.
const uint8_t nexa_code_bytes[32] = {1,  1,  2, 2, 4,  4, 4,  8,  2,  2,  4,
                                     4,  8,  8, 8, 16, 3, 3,  6,  6,  12, 12,
                                     12, 24, 4, 4, 8,  8, 16, 16, 16, 32};
const uint8_t nexa_code_channels[32] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                        2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3,
                                        3, 3, 4, 4, 4, 4, 4, 4, 4, 4};

// Uses the row lengths stored in the record, not width times element size, so padded rows count in
// full. The height is widened first to keep the products in 64 bits.
int64_t nexa_matrix_data_length(const nexa_image* r) {
  if (!r)
    return 0;
  int64_t h = r->height;
  if (r->kind == NEXA_KIND_IMAGE) {
    switch (r->format) {
      case 5:
        return r->row_length0 * h +
               (r->row_length1 + r->row_length2) * nexa::ChromaRows(h);
      case 12:
      case 13:
        // The chroma rows follow the luma rows at the same row length, so row_length1 and
        // row_length2 play no part.
        return r->row_length0 * (h + nexa::ChromaRows(h));
      case 6:
        return (r->row_length0 + r->row_length1 + r->row_length2) * h;
      default:
        break;
    }
  }
  // Reached by every other kind and by image formats without a case of their own.
  return h * r->row_length0 * r->depth;
}

nexa_image* nexa_matrix_create_header(int32_t height,
                                      int32_t width,
                                      int32_t depth,
                                      uint32_t code) {
  // The header is built on the stack first, so refused arguments cost no allocation and leave
  // nothing to free.
  nexa_image header;
  if (!FillHeader(&header, height, width, depth, code)) {
    nexa_report("parameters error!", kNexaMatrixCoreFile, __LINE__);
    return nullptr;
  }
  auto* r = static_cast<nexa_image*>(nexa_malloc(sizeof(nexa_image)));
  if (!r) {
    nexa_report("memory error!", kNexaMatrixCoreFile, __LINE__);
    return nullptr;
  }
  *r = header;
  return r;
}

nexa_image* nexa_matrix_create(int32_t height,
                               int32_t width,
                               int32_t depth,
                               uint32_t code) {
  nexa_image* r = nexa_matrix_create_header(height, width, depth, code);
  if (!r)
    return nullptr;
  r->data = static_cast<uint8_t*>(
      nexa_malloc(int64_t{height} * r->row_length0 * depth));
  if (!r->data) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaMatrixCoreFile, __LINE__);
    // Only the header exists at this point, so freeing it alone undoes the creation.
    nexa_free(r);
    return nullptr;
  }
  return r;
}

// Any data pointer the record already held is overwritten without being freed, so release owned
// data before initialising a record again.
int nexa_matrix_init(nexa_image* record,
                     int32_t height,
                     int32_t width,
                     int32_t depth,
                     uint32_t code) {
  if (!record || !FillHeader(record, height, width, depth, code)) {
    nexa_report("parameters error!", kNexaMatrixCoreFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  record->owns_data = 0;
  return NEXA_RET_OK;
}

int nexa_matrix_set_data(nexa_image* record, void* data, int64_t length) {
  if (!record || !data) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaMatrixCoreFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  // The length is checked before anything changes, so a block that is too short leaves the record
  // with its old data and ownership.
  if (length < nexa_matrix_data_length(record)) {
    nexa_report(nexa_message(NEXA_RET_ERR_LENGTH), kNexaMatrixCoreFile,
                __LINE__);
    return NEXA_RET_ERR_LENGTH;
  }
  if (record->owns_data && record->data)
    nexa_free(record->data);
  record->data = static_cast<uint8_t*>(data);
  record->owns_data = 0;
  // Planar images get their chroma planes from the same block, so no
  // converter meets a null or stale plane of a lent frame.
  if (record->kind == NEXA_KIND_IMAGE &&
      (record->format == 5 || record->format == 6)) {
    int64_t rows =
        record->format == 5 ? nexa::ChromaRows(record->height) : record->height;
    // With format 6, height 4 and three row lengths of 8, the planes start at bytes 0, 32 and 64
    // and end at 96, the same total that nexa_matrix_data_length demanded above.
    record->plane1 = record->data + record->row_length0 * record->height;
    record->plane2 = record->plane1 + record->row_length1 * rows;
  }
  return NEXA_RET_OK;
}

namespace {

// The chroma planes are not freed separately, since set_data places them inside the data block.
// Clearing the caller's pointer makes a second call see a null record, which is an error or a
// quiet success depending on the flag; other copies of the pointer are left dangling.
int Destroy(nexa_image** record, bool quiet) {
  if (!record || !*record) {
    if (quiet)
      return NEXA_RET_OK;
    nexa_report("parameters error!", kNexaMatrixCoreFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  if ((*record)->owns_data && (*record)->data)
    nexa_free((*record)->data);
  nexa_free(*record);
  *record = nullptr;
  return NEXA_RET_OK;
}

}  // namespace

int nexa_matrix_destroy(nexa_image** record) {
  return Destroy(record, false);
}

int nexa_matrix_destroy_quiet(nexa_image** record) {
  return Destroy(record, true);
}

int nexa_matrix_add(nexa_image* result,
                    const nexa_image* a,
                    const nexa_image* b) {
  if (!result || !a || !b || a->height != result->height ||
      b->height != result->height || a->width != result->width ||
      b->width != result->width || a->depth != result->depth ||
      b->depth != result->depth || a->code != result->code ||
      b->code != result->code || !result->data || !a->data || !b->data) {
    nexa_report("parameters error!", kNexaMatrixCoreFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  // The sum runs over channel values, not elements: a 2 x 3 record of two-channel floats has
  // 24-byte rows, 48 bytes and so 12 floats. That is why the switch looks at the base type alone
  // and accepts any channel count.
  int64_t bytes = int64_t{result->height} * result->depth * result->row_length0;
  switch (result->code & 7) {
    case 7:
      add_real64(reinterpret_cast<double*>(result->data), bytes / 8,
                 reinterpret_cast<const double*>(a->data),
                 reinterpret_cast<const double*>(b->data));
      return NEXA_RET_OK;
    case 6:
      add_real32(reinterpret_cast<float*>(result->data), bytes / 4,
                 reinterpret_cast<const float*>(a->data),
                 reinterpret_cast<const float*>(b->data));
      return NEXA_RET_OK;
    default:
      nexa_report("can not support!", kNexaMatrixCoreFile, __LINE__);
      return NEXA_RET_ERR_NOT_SUPPORT;
  }
}
