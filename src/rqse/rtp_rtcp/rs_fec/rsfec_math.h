// Arithmetic in GF(2^16) on process-wide tables, a byte-buffer view that
// reads and writes big-endian 16-bit symbols, and the Reed-Solomon erasure
// code built on them: k media buffers give up to m parity buffers, and any
// k survivors whose decode matrix is invertible give the missing media back.
// The code is not MDS: a few loss patterns with k survivors stay singular and
// fail with -1.
#ifndef RQSE_RTP_RTCP_RS_FEC_RSFEC_MATH_H_
#define RQSE_RTP_RTCP_RS_FEC_RSFEC_MATH_H_

#include <cstdint>

// Media buffers of one block (columns of the matrices).
inline constexpr int kRsfecMaxMedia = 100;
// Parity indexes the packet codec can ask for (rows of the encoder matrix).
inline constexpr int kRsfecEncoderRows = 45;
// The primitive polynomial x^16 + x^12 + x^3 + x + 1.
inline constexpr uint32_t kRsfecPolynomial = 0x1100B;

// Field tables. Each init takes one reference and each release gives one
// back; the tables are freed when the last reference goes, so one owner's
// release never pulls them from under another's encode or decode. Both are
// serialised by the table mutex; lookups take no lock.
void rsfec_gf_init();
void rsfec_gf_release();
// Whether the tables exist (a test and a sanity check for the coders).
bool rsfec_gf_ready();

inline uint16_t rsfec_gf_add(uint16_t a, uint16_t b) {
  return a ^ b;
}
inline void rsfec_gf_add(uint16_t* dst, const uint16_t* x, const uint16_t* y) {
  *dst = *x ^ *y;
}
uint16_t rsfec_gf_mul(uint16_t a, uint16_t b);
void rsfec_gf_mul(uint16_t* dst, const uint16_t* x, const uint16_t* y);
// Division by 0 yields 0.
uint16_t rsfec_gf_div(uint16_t a, uint16_t b);
uint16_t rsfec_gf_pow(uint16_t x, uint32_t n);

// A window [offset, offset + length) into `data`. capacity <= 0 means
// unchecked (the caller vouches for the room).
struct rsfec_buffer {
  uint8_t* data = nullptr;
  int32_t offset = 0;
  int32_t length = 0;
  int32_t capacity = 0;
  bool owns = false;
};

int rsfec_buffer_alloc(rsfec_buffer* view, int32_t capacity);
void rsfec_buffer_wrap(rsfec_buffer* view,
                       uint8_t* bytes,
                       int32_t offset,
                       int32_t length);
void rsfec_buffer_free(rsfec_buffer* view);
void rsfec_buffer_reset(rsfec_buffer* view);
int rsfec_buffer_set_window(rsfec_buffer* view, int32_t offset, int32_t length);
int rsfec_buffer_zero(rsfec_buffer* view);
int32_t rsfec_buffer_length(const rsfec_buffer* view);
uint16_t rsfec_buffer_get_symbol(const rsfec_buffer* view, int32_t position);
int rsfec_buffer_set_symbol(rsfec_buffer* view,
                            int32_t position,
                            uint16_t value);
int rsfec_buffer_append_symbol(rsfec_buffer* view, uint16_t value);
int rsfec_buffer_append_byte(rsfec_buffer* view, uint8_t value);

// E[i][j] = (2^i)^j; row 0 is all ones, so parity 0 is the XOR of the media.
struct rsfec_matrix {
  uint16_t coef[kRsfecEncoderRows][kRsfecMaxMedia];
};
void rsfec_matrix_init_encoder(rsfec_matrix* matrix);

// Inverts the k x k matrix held in rows of kRsfecMaxMedia columns into
// `inverse` (same layout). 0, or -1 when singular or k is out of range.
int rsfec_matrix_invert(const uint16_t* matrix, int k, uint16_t* inverse);

// Fills m parity views from k media views. Each parity view's window starts
// where its bytes go; afterwards it holds the coded-length symbol followed by
// the coded payload (2 + the longest media length rounded up to even). Media
// views are only read. 0, or -1 on bad arguments or a parity that does not
// fit its view.
int rsfec_encode(const rsfec_matrix* matrix,
                 rsfec_buffer* const* media,
                 int k,
                 rsfec_buffer* const* parity,
                 int m);

// entries[0..k) are the media, entries[k..n) the parity buffers (index
// k + parity index); a missing one is null. Fills one recovered view per
// missing media entry, in media order (each must have a capacity). Present
// entries are only read. 0, or -1 when recovery is impossible (fewer than k
// survivors, a singular pattern, a length that does not fit).
int rsfec_decode(rsfec_buffer* const* entries,
                 int n,
                 int m,
                 rsfec_buffer* const* recovered);

namespace webrtc_qos {

// Holds one reference on the field tables for its lifetime.
class ScopedRsfecTables {
 public:
  ScopedRsfecTables() { rsfec_gf_init(); }
  ~ScopedRsfecTables() { rsfec_gf_release(); }
  ScopedRsfecTables(const ScopedRsfecTables&) = delete;
  ScopedRsfecTables& operator=(const ScopedRsfecTables&) = delete;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RS_FEC_RSFEC_MATH_H_
