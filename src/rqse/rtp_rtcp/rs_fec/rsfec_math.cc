/*
 * Turns erasure coding into table lookups: rsfec_gf_init builds the log, exp and inverse tables,
 * and the products in the matrix code, rsfec_encode and rsfec_decode read them. A caller must
 * therefore hold a table reference from before its first product until after its last. Encoding
 * XORs media symbols, scaled by one matrix row, into a parity buffer and combines the media
 * lengths in the same way. Decoding rebuilds the matrix rows of the survivors, inverts them and
 * applies the inverse to lengths and payloads alike.
 */
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kFieldSize = 65536;
// The non-zero elements are the powers of 2, which repeat after 65535 steps.
constexpr int kGroupOrder = 65535;

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by TableMutex() for building and freeing; read without a lock by
// holders of a reference.
uint16_t* g_exp = nullptr;  // 131072 entries, the second half repeating.
uint16_t* g_log = nullptr;  // 65536 entries; log[0] is never read.
uint16_t* g_inv = nullptr;  // 65536 entries.
int g_references = 0;

// Symbol p of a window, read big-endian; a last odd byte reads as if a zero
// byte followed it, so odd lengths code as zero-extended.
inline uint16_t ReadSymbol(const uint8_t* bytes, int32_t length, int32_t p) {
  // With length 3, a byte 0xAB at position 2 reads as 0xAB00.
  uint16_t value = static_cast<uint16_t>(bytes[p] << 8);
  if (p + 1 < length)
    value |= bytes[p + 1];
  return value;
}

// Only the bytes inside the window are written: an odd last symbol keeps its
// high byte (its low byte would be padding).
inline void XorSymbol(uint8_t* bytes,
                      int32_t length,
                      int32_t p,
                      uint16_t value) {
  bytes[p] ^= static_cast<uint8_t>(value >> 8);
  if (p + 1 < length)
    bytes[p + 1] ^= static_cast<uint8_t>(value);
}

// Multiplication by a fixed non-zero coefficient given as its logarithm.
inline uint16_t MulByLog(uint16_t symbol, uint32_t log_coef) {
  // Zero has no logarithm, hence the test. Two logarithms add up to at most 65534 + 65534 =
  // 131068, which still lies inside g_exp, so no reduction modulo 65535 is needed.
  return symbol ? g_exp[g_log[symbol] + log_coef] : 0;
}

inline int32_t RoundUpEven(int32_t n) {
  return n + (n & 1);
}

}  // namespace

void rsfec_gf_init() {
  std::lock_guard<std::mutex> lock(TableMutex());
  // Counted before the early return, so a call that finds the tables built still owes one release.
  ++g_references;
  if (g_exp)
    return;
  uint16_t* exp_table = new uint16_t[2 * kFieldSize]();
  uint16_t* log_table = new uint16_t[kFieldSize]();
  uint16_t* inv_table = new uint16_t[kFieldSize]();
  uint32_t a = 1;
  for (int i = 0; i < kGroupOrder; ++i) {
    exp_table[i] = static_cast<uint16_t>(a);
    log_table[a] = static_cast<uint16_t>(i);
    // The top bit is tested before the shift moves it to bit 16; the XOR with the polynomial then
    // clears it there. For a = 0x8000 the shift gives 0x10000 and the XOR 0x100B, which is 2^16 in
    // this field.
    const bool carry = a & 0x8000;
    a <<= 1;
    if (carry)
      a ^= kRsfecPolynomial;
  }
  for (int i = 0; i < kGroupOrder; ++i)
    exp_table[kGroupOrder + i] = exp_table[i];
  inv_table[0] = 0;
  inv_table[1] = 1;
  // For a 16-bit logarithm, XOR with 0xFFFF equals 65535 minus it, the logarithm of the inverse.
  // For j = 2 the logarithm 1 becomes 65534, and 2^1 * 2^65534 = 2^65535 = 1.
  for (int j = 2; j < kFieldSize; ++j)
    inv_table[j] = exp_table[log_table[j] ^ 0xFFFF];
  // The pointers are set only once the tables are full, because a non-null g_exp is what later
  // calls take as ready.
  g_exp = exp_table;
  g_log = log_table;
  g_inv = inv_table;
}

void rsfec_gf_release() {
  std::lock_guard<std::mutex> lock(TableMutex());
  // A surplus release changes nothing, so the count cannot go negative.
  if (g_references == 0)
    return;
  if (--g_references > 0)
    return;
  delete[] g_exp;
  delete[] g_log;
  delete[] g_inv;
  // Null pointers let a later init build the tables afresh and make the coders return -1 until
  // then.
  g_exp = g_log = g_inv = nullptr;
}

bool rsfec_gf_ready() {
  std::lock_guard<std::mutex> lock(TableMutex());
  return g_exp != nullptr;
}

// Adds logarithms: 2 * 0x8000 gives 1 + 15 = 16, and g_exp[16] is 0x100B. The tables must exist,
// since they are not checked here.
uint16_t rsfec_gf_mul(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0)
    return 0;
  return g_exp[g_log[a] + g_log[b]];
}

void rsfec_gf_mul(uint16_t* dst, const uint16_t* x, const uint16_t* y) {
  *dst = rsfec_gf_mul(*x, *y);
}

// Multiplies a by the tabulated inverse of b; 0 / 0 is 0 as well.
uint16_t rsfec_gf_div(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0)
    return 0;
  return g_exp[g_log[a] + g_log[g_inv[b]]];
}

// Zero is tested before the exponent, so 0 to the power 0 gives 0 here, not 1.
uint16_t rsfec_gf_pow(uint16_t x, uint32_t n) {
  if (x == 0)
    return 0;
  if (n == 0)
    return 1;
  // Square-and-multiply gives the same value as n - 1 repeated products.
  uint16_t result = 1;
  // base runs through x, x^2, x^4 and so on, and the set bits of n choose the factors: n = 5 is
  // binary 101 and gives x * x^4.
  uint16_t base = x;
  while (n) {
    if (n & 1)
      result = rsfec_gf_mul(result, base);
    base = rsfec_gf_mul(base, base);
    n >>= 1;
  }
  return result;
}

// The bytes are left uninitialised and the window covers the whole capacity, so call
// rsfec_buffer_reset before appending. A pointer already in the view is overwritten, not freed.
int rsfec_buffer_alloc(rsfec_buffer* view, int32_t capacity) {
  if (!view || capacity <= 0)
    return -1;
  view->data = static_cast<uint8_t*>(std::malloc(capacity));
  if (!view->data)
    return -1;
  view->owns = true;
  view->offset = 0;
  view->length = capacity;
  view->capacity = capacity;
  return 0;
}

void rsfec_buffer_wrap(rsfec_buffer* view,
                       uint8_t* bytes,
                       int32_t offset,
                       int32_t length) {
  view->data = bytes;
  view->offset = offset;
  view->length = length;
  view->capacity = length;
  // The bytes stay the caller's: rsfec_buffer_free will only drop the pointer.
  view->owns = false;
}

void rsfec_buffer_free(rsfec_buffer* view) {
  if (view->owns)
    std::free(view->data);
  view->data = nullptr;
  view->owns = false;
}

void rsfec_buffer_reset(rsfec_buffer* view) {
  view->offset = 0;
  view->length = 0;
}

// The window is stored even when the result is -1; rsfec_buffer_zero then refuses a length above
// the capacity.
int rsfec_buffer_set_window(rsfec_buffer* view,
                            int32_t offset,
                            int32_t length) {
  view->offset = offset;
  view->length = length;
  return view->capacity > 0 && length > view->capacity ? -1 : 0;
}

int rsfec_buffer_zero(rsfec_buffer* view) {
  if (view->capacity > 0 && view->length > view->capacity)
    return -1;
  // A negative length would turn into a huge size in memset.
  if (view->length > 0)
    std::memset(view->data + view->offset, 0, view->length);
  return 0;
}

int32_t rsfec_buffer_length(const rsfec_buffer* view) {
  return view->length;
}

// The position counts bytes from the window start, not symbols, and both bytes must be readable
// since nothing is checked.
uint16_t rsfec_buffer_get_symbol(const rsfec_buffer* view, int32_t position) {
  const uint8_t* p = view->data + view->offset + position;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int rsfec_buffer_set_symbol(rsfec_buffer* view,
                            int32_t position,
                            uint16_t value) {
  // Capacity counts from data, so the offset is part of the test: offset 1, position 3 and
  // capacity 6 use bytes 4 and 5, the last that fit.
  const int32_t at = view->offset + position;
  if (view->capacity > 0 && !(at + 1 < view->capacity))
    return -1;
  view->data[at] = static_cast<uint8_t>(value >> 8);
  view->data[at + 1] = static_cast<uint8_t>(value);
  return 0;
}

int rsfec_buffer_append_symbol(rsfec_buffer* view, uint16_t value) {
  if (view->capacity > 0 && view->length + 2 > view->capacity)
    return -1;
  uint8_t* p = view->data + view->offset + view->length;
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
  view->length += 2;
  return 0;
}

int rsfec_buffer_append_byte(rsfec_buffer* view, uint8_t value) {
  if (view->capacity > 0 && !(view->length < view->capacity))
    return -1;
  view->data[view->offset + view->length] = value;
  view->length += 1;
  return 0;
}

// Needs the field tables. rsfec_decode computes parity rows by the same formula instead of reading
// this matrix, so the two must change together. Row 1 starts 1, 2, 4, 8.
void rsfec_matrix_init_encoder(rsfec_matrix* matrix) {
  for (int i = 0; i < kRsfecEncoderRows; ++i) {
    const uint16_t row_base = rsfec_gf_pow(2, i);
    for (int j = 0; j < kRsfecMaxMedia; ++j)
      matrix->coef[i][j] = rsfec_gf_pow(row_base, j);
  }
}

int rsfec_matrix_invert(const uint16_t* matrix, int k, uint16_t* inverse) {
  if (k < 1 || k > kRsfecMaxMedia)
    return -1;
  // [M; I] with 2k rows, reduced by column operations: the upper half ends a
  // permutation matrix, the lower half the accumulated operations.
  uint16_t aug[2 * kRsfecMaxMedia][kRsfecMaxMedia];
  for (int r = 0; r < k; ++r) {
    for (int c = 0; c < k; ++c) {
      aug[r][c] = matrix[r * kRsfecMaxMedia + c];
      aug[k + r][c] = r == c ? 1 : 0;
    }
  }
  for (int r = 0; r < k; ++r) {
    int pivot = -1;
    for (int c = 0; c < k && pivot < 0; ++c) {
      if (aug[r][c] == 0)
        continue;
      // A column with a value in an earlier row was that row's pivot and is spent; reusing it
      // would undo the finished row.
      bool clear_above = true;
      for (int above = 0; above < r && clear_above; ++above)
        clear_above = aug[above][c] == 0;
      if (clear_above)
        pivot = c;
    }
    // Without an unused column the row depends on the earlier ones, so the matrix is singular.
    if (pivot < 0)
      return -1;
    // Copied first, because the loop turns this very element into 1 partway down the column.
    const uint16_t pivot_value = aug[r][pivot];
    for (int row = 0; row < 2 * k; ++row)
      aug[row][pivot] = rsfec_gf_div(aug[row][pivot], pivot_value);
    for (int c = 0; c < k; ++c) {
      const uint16_t factor = aug[r][c];
      if (c == pivot || factor == 0)
        continue;
      // XOR both adds and subtracts here, so row r becomes factor ^ factor * 1 = 0 in column c.
      for (int row = 0; row < 2 * k; ++row)
        aug[row][c] ^= rsfec_gf_mul(factor, aug[row][pivot]);
    }
  }
  for (int r = 0; r < k; ++r) {
    if (aug[r][r] == 1)
      continue;
    int one = -1;
    for (int c = 0; c < k && one < 0; ++c) {
      if (aug[r][c] == 1)
        one = c;
    }
    if (one < 0)
      return -1;
    // Whole columns are swapped, lower half included. Rows before r keep their 1 in place, since
    // it lies in neither column.
    for (int row = 0; row < 2 * k; ++row) {
      const uint16_t t = aug[row][r];
      aug[row][r] = aug[row][one];
      aug[row][one] = t;
    }
  }
  // Written only on success, so a result of -1 leaves the output untouched.
  for (int r = 0; r < k; ++r) {
    for (int c = 0; c < k; ++c)
      inverse[r * kRsfecMaxMedia + c] = aug[k + r][c];
  }
  return 0;
}

int rsfec_encode(const rsfec_matrix* matrix,
                 rsfec_buffer* const* media,
                 int k,
                 rsfec_buffer* const* parity,
                 int m) {
  if (!matrix || !media || !parity || k < 1 || k > kRsfecMaxMedia || m < 0 ||
      m > kRsfecEncoderRows || !g_exp) {
    return -1;
  }
  int32_t maxlen = 0;
  for (int j = 0; j < k; ++j) {
    // A length must fit one 16-bit symbol because it is coded like data. An empty buffer may have
    // null data.
    if (!media[j] || media[j]->length < 0 || media[j]->length > 0xFFFF ||
        (media[j]->length > 0 && !media[j]->data)) {
      return -1;
    }
    if (media[j]->length > maxlen)
      maxlen = media[j]->length;
  }
  const int32_t coded = RoundUpEven(maxlen);
  for (int i = 0; i < m; ++i) {
    rsfec_buffer* out = parity[i];
    // Checked one parity at a time, so on -1 the parities before this one are already filled.
    if (!out || !out->data || out->offset < 0 ||
        (out->capacity > 0 && out->offset + 2 + coded > out->capacity)) {
      return -1;
    }
    // Lengths 5 and 8 in row 1 give 1 * 5 ^ 2 * 8 = 21; the decoder gets a lost length back from
    // such sums.
    uint16_t coded_length = 0;
    for (int j = 0; j < k; ++j) {
      coded_length ^= rsfec_gf_mul(matrix->coef[i][j],
                                   static_cast<uint16_t>(media[j]->length));
    }
    uint8_t* bytes = out->data + out->offset;
    bytes[0] = static_cast<uint8_t>(coded_length >> 8);
    bytes[1] = static_cast<uint8_t>(coded_length);
    uint8_t* payload = bytes + 2;
    std::memset(payload, 0, coded);
    for (int j = 0; j < k; ++j) {
      const uint16_t coef = matrix->coef[i][j];
      const int32_t len = media[j]->length;
      if (coef == 0 || len == 0)
        continue;
      const uint32_t log_coef = g_log[coef];
      const uint8_t* src = media[j]->data + media[j]->offset;
      // Both product bytes are stored even for an odd last byte: 0xAB00 times 2 is 0x460B, whose
      // low byte the decoder needs. The even payload size leaves room for it.
      for (int32_t s = 0; s < len; s += 2) {
        const uint16_t v = MulByLog(ReadSymbol(src, len, s), log_coef);
        payload[s] ^= static_cast<uint8_t>(v >> 8);
        payload[s + 1] ^= static_cast<uint8_t>(v);
      }
    }
    out->length = 2 + coded;
  }
  return 0;
}

int rsfec_decode(rsfec_buffer* const* entries,
                 int n,
                 int m,
                 rsfec_buffer* const* recovered) {
  const int k = n - m;
  if (!entries || k < 1 || k > kRsfecMaxMedia || m < 0 || !g_exp)
    return -1;

  // The first k present entries make the decode matrix; the payload window of
  // a parity entry starts after its coded-length symbol.
  struct Source {
    const uint8_t* bytes;
    int32_t length;
    uint16_t value;
  };
  Source sources[kRsfecMaxMedia];
  uint16_t decode_matrix[kRsfecMaxMedia * kRsfecMaxMedia];
  int rows = 0;
  // Media come first, so parities only fill the gaps, and entries after the k-th survivor are
  // neither read nor checked.
  for (int e = 0; e < n && rows < k; ++e) {
    const rsfec_buffer* view = entries[e];
    if (!view)
      continue;
    if (view->length < 0 || (view->length > 0 && !view->data))
      return -1;
    uint16_t* row = &decode_matrix[rows * kRsfecMaxMedia];
    const uint8_t* bytes = view->data ? view->data + view->offset : nullptr;
    // A surviving media buffer stands for itself, which is a row of the identity matrix.
    if (e < k) {
      if (view->length > 0xFFFF)
        return -1;
      for (int c = 0; c < k; ++c)
        row[c] = c == e ? 1 : 0;
      sources[rows] = {bytes, view->length,
                       static_cast<uint16_t>(view->length)};
    } else {
      if (view->length < 2)
        return -1;
      const uint16_t row_base = rsfec_gf_pow(2, e - k);
      for (int c = 0; c < k; ++c)
        row[c] = rsfec_gf_pow(row_base, c);
      sources[rows] = {bytes + 2, view->length - 2,
                       static_cast<uint16_t>(bytes[0] << 8 | bytes[1])};
    }
    ++rows;
  }
  if (rows < k)
    return -1;
  uint16_t inverse[kRsfecMaxMedia * kRsfecMaxMedia];
  if (rsfec_matrix_invert(decode_matrix, k, inverse) != 0)
    return -1;

  int next = 0;
  for (int i = 0; i < k; ++i) {
    if (entries[i])
      continue;
    if (!recovered || !recovered[next])
      return -1;
    rsfec_buffer* out = recovered[next++];
    const uint16_t* coefs = &inverse[i * kRsfecMaxMedia];
    // With media lengths 5 and 8, media 0 lost and parity 0 kept, the sources hold 8 and 5 ^ 8 =
    // 13, the coefficients are 1 and 1, and 8 ^ 13 = 5.
    uint16_t length = 0;
    for (int l = 0; l < k; ++l)
      length ^= rsfec_gf_mul(sources[l].value, coefs[l]);
    // A recovered length comes from received bytes: it must fit the room.
    if (!out->data || out->capacity <= 0 || out->offset < 0 ||
        out->offset + length > out->capacity) {
      return -1;
    }
    out->length = length;
    uint8_t* dst = out->data + out->offset;
    std::memset(dst, 0, length);
    for (int l = 0; l < k; ++l) {
      if (coefs[l] == 0)
        continue;
      const uint32_t log_coef = g_log[coefs[l]];
      // Bytes past the end of a source count as zeros. The write below is bounded by length, not
      // by this limit: a source of 5 bytes still changes byte 5 of a longer result, through the
      // low half of its last product.
      const int32_t limit =
          sources[l].length < length ? sources[l].length : length;
      for (int32_t s = 0; s < limit; s += 2) {
        XorSymbol(dst, length, s,
                  MulByLog(ReadSymbol(sources[l].bytes, sources[l].length, s),
                           log_coef));
      }
    }
  }
  return 0;
}
