/*
 * Builds image records for formats 0 to 14, either on the heap with their own pixel memory or
 * inside a record the caller supplies. Both paths check the arguments, turn the format into an
 * element code through one table, take row lengths and total size from ImageLayout, and refuse
 * totals above INT32_MAX before any record is created or initialised.
 */
#include <limits.h>
#include <string.h>

#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_layout.h"
#include "nexa/nexa_base.h"

namespace {

constexpr const char kNexaBmpCodecFile[] =
    "face-beauty/src/image/nexa_bmp_codec";
constexpr int kFormatCode[15] = {16, 16, 0,  24, 24, 16, 16, 8,
                                 17, 16, 16, 16, 16, 16, 18};

void ApplyLayout(nexa_image* r, const nexa::PlaneLayout& l) {
  r->row_length0 = l.row_length[0];
  r->row_length1 = l.row_length[1];
  r->row_length2 = l.row_length[2];
}

}  // namespace

int nexa_image_format_code(int format) {
  return format >= 0 && format <= 14 ? kFormatCode[format] : -1;
}

nexa_image* nexa_image_create(int32_t width, int32_t height, int32_t format) {
  if (width < 1 || height < 1 || format < 0 || format > 14) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaBmpCodecFile, __LINE__);
    return nullptr;
  }
  uint32_t code = static_cast<uint32_t>(kFormatCode[format]);
  nexa::PlaneLayout l =
      nexa::ImageLayout(format, width, height, nexa_code_bytes[code]);
  if (l.total > INT32_MAX) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaBmpCodecFile, __LINE__);
    return nullptr;
  }
  nexa_image* r = nexa_matrix_create_header(height, width, 1, code);
  if (!r)
    return nullptr;
  r->data = static_cast<uint8_t*>(nexa_malloc(l.total));
  if (!r->data) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaBmpCodecFile, __LINE__);
    // The header exists by now, so it has to be given back before returning null.
    nexa_matrix_destroy(&r);
    return nullptr;
  }
  r->kind = NEXA_KIND_IMAGE;
  r->format = format;
  ApplyLayout(r, l);
  // A negative plane1 offset marks a layout without separate planes. The plane pointers are then
  // left as the header creation set them.
  if (l.plane1 >= 0) {
    r->plane1 = r->data + l.plane1;
    r->plane2 = r->data + l.plane2;
  }
  if (format == 6)
    r->channels = -1;
  return r;
}

int nexa_image_init_rgba_aligned(nexa_image* record,
                                 int32_t width,
                                 int32_t height,
                                 int32_t format) {
  // Stricter than nexa_image_create: a side of 1 to 3 pixels is accepted there but refused here.
  if (!record || width < 4 || height < 4 || format < 0 || format >= 15) {
    nexa_report("error params!", kNexaBmpCodecFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  uint32_t code = static_cast<uint32_t>(kFormatCode[format]);
  nexa::PlaneLayout l =
      nexa::ImageLayout(format, width, height, nexa_code_bytes[code]);
  if (l.total > INT32_MAX) {
    nexa_report("error params!", kNexaBmpCodecFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  int ret = nexa_matrix_init(record, height, width, 1, code);
  if (ret != NEXA_RET_OK)
    return ret;
  record->kind = NEXA_KIND_IMAGE;
  record->format = format;
  ApplyLayout(record, l);
  if (format == 6)
    record->channels = -1;
  return NEXA_RET_OK;
}
