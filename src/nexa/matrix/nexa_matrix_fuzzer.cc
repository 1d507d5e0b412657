// Random matrix records (shapes, element formats, rows longer than the
// width, records sharing one block of data) through the products, the
// transpose, the identity and the linear solver. Codes only; the sanitizers
// watch the rest.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_matrix_product.h"
#include "nexa/matrix/nexa_solve_linear.h"
#include "nexa/nexa_base.h"

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

constexpr int32_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 25, 0, 301};
constexpr uint32_t kCodes[] = {6, 7, 6, 7, 14, 0, 4, 15};

// A record over one shared block of 64 KiB, with its own shape and
// row length (never past the block).
nexa_image* Record(Bytes* in, uint8_t* block, int64_t block_size) {
  const int32_t h = kSizes[in->Next() % 12];
  const int32_t w = kSizes[in->Next() % 12];
  const uint32_t code = kCodes[in->Next() % 8];
  nexa_image* m = nexa_matrix_create_header(h, w, 1, code);
  if (!m)
    return nullptr;
  const int64_t pad = (in->Next() % 3) * nexa_code_bytes[code];
  const int64_t offset = (in->Next() % 4) * 64;
  m->row_length0 += pad;
  if (offset + m->row_length0 * h > block_size) {
    nexa_matrix_destroy_quiet(&m);
    return nullptr;
  }
  m->data = block + offset;
  m->owns_data = 0;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  static uint8_t block[1 << 22];
  Bytes in(data, size);
  // Values: small integers as floats and doubles alike, a few NaN bytes.
  for (size_t i = 0; i < 4096; ++i)
    block[i] = static_cast<uint8_t>(size > 0 ? data[i % size] : 0);
  nexa_image* a = Record(&in, block, sizeof(block));
  nexa_image* b = Record(&in, block, sizeof(block));
  nexa_image* c = (in.Next() & 1) ? Record(&in, block, sizeof(block)) : a;
  const double alpha64 = in.Next() % 3 - 1, beta64 = in.Next() % 3;
  const float alpha32 = float(alpha64), beta32 = float(beta64);
  const bool wide = c && c->code == 7;
  const int ta = in.Next() % 3, tb = in.Next() % 3;
  switch (in.Next() % 5) {
    case 0:
      nexa_matrix_gemm(c, a, ta, b, tb, wide ? (const void*)&alpha64 : &alpha32,
                       wide ? (const void*)&beta64 : &beta32);
      break;
    case 1:
      nexa_matrix_mul(c, a, ta, b, tb);
      break;
    case 2:
      nexa_matrix_transpose(c, a);
      break;
    case 3:
      nexa_matrix_set_identity(a);
      break;
    default:
      nexa_solve_linear(c, a, b);
  }
  if (c != a && c)
    nexa_matrix_destroy_quiet(&c);
  if (a)
    nexa_matrix_destroy_quiet(&a);
  if (b)
    nexa_matrix_destroy_quiet(&b);
  return 0;
}
