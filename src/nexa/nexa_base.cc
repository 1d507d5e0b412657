/*
 * Serves the rest of the library with aligned heap blocks, result texts, message printing, a
 * wall-clock reading and an MD5 digest. Each block carries a small header just below its address,
 * which is how growing and releasing find the heap pointer and the length again. Array allocation,
 * growing and the MD5 working state all go through nexa_malloc, so its limits and its test
 * countdown cover them too. Messages pass through one process-wide printer whose sink can be
 * swapped.
 */
#include "nexa/nexa_base.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/rtc_base/library_print.h"
#include "base/rtc_base/time_utils.h"

const char* const nexa_messages[13] = {
    "Good! Normal return!",
    "Your input params are wrong!",
    "Allocating memory failure! ",
    "Current version can not support!",
    "Opening file errors!",
    "Data are uninitialized!",
    "Unknown error!",
    "Arriving the end of the file!",
    "Data are waiting!",
    "Data length is not enough!",
    "Data was already exits!",
    "Data not found!",
    "Faled to lock thread",
};

const char* nexa_message(int code) {
  // The codes are not consecutive (4 is followed by 8, 256 by 257), so each is mapped by hand
  // instead of indexing the table.
  switch (code) {
    case NEXA_RET_OK:
      return nexa_messages[0];
    case NEXA_RET_ERR_PARA:
      return nexa_messages[1];
    case NEXA_RET_ERR_MEM:
      return nexa_messages[2];
    case NEXA_RET_ERR_NOT_SUPPORT:
      return nexa_messages[3];
    case NEXA_RET_ERR_FILE:
      return nexa_messages[4];
    case NEXA_RET_ERR_UNINIT:
      return nexa_messages[5];
    case NEXA_RET_ERR_UNKNOWN:
      return nexa_messages[6];
    case NEXA_RET_ERR_EOF:
      return nexa_messages[7];
    case NEXA_RET_ERR_WAIT:
      return nexa_messages[8];
    case NEXA_RET_ERR_LENGTH:
      return nexa_messages[9];
    case NEXA_RET_ERR_EXISTS:
      return nexa_messages[10];
    case NEXA_RET_ERR_NOT_FOUND:
      return nexa_messages[11];
    default:
      return nexa_messages[6];
  }
}

namespace {

// constinit has the printer ready before dynamic initialisers run, so a static initialiser in
// another source file may already set its sink, as nexa_print_test.cc does.
constinit rtc::LibraryPrint g_nexa_messages("Nexa");

}  // namespace

void nexa_set_print_sink(nexa_print_sink sink) {
  g_nexa_messages.SetSink(sink);
}

void nexa_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_nexa_messages.VPrint(format, args);
  va_end(args);
}

void nexa_report(const char* message, const char* file, int line) {
  nexa_print("Error occurred: %s \nError position:\nFile:%s:%d\n", message,
             file, line);
}

namespace {

// Room for the two header words below the handed-out address plus the
// worst-case alignment slack.
constexpr int64_t kHeader = 48;
constexpr int64_t kMaxLength = PTRDIFF_MAX - kHeader;

// Sits directly below a block, 16 bytes on a 64-bit target. heap is the pointer malloc returned,
// the one free must be given; length is the size asked for, without kHeader or padding.
struct BlockHeader {
  void* heap;
  int64_t length;
};

BlockHeader* HeaderOf(void* block) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) -
                                        sizeof(BlockHeader));
}

}  // namespace

namespace {
thread_local int64_t g_fail_countdown = 0;
}  // namespace

void nexa_fail_nth_allocation(int64_t n) {
  g_fail_countdown = n > 0 ? n : 0;
}

void* nexa_malloc(int64_t length) {
  if (length <= 0 || length > kMaxLength)
    return nullptr;
  // With 2 armed, the first call lowers it to 1 and goes on, the second reaches 0 and returns
  // null, and later calls skip the check. Lengths refused above do not count.
  if (g_fail_countdown > 0 && --g_fail_countdown == 0)
    return nullptr;
  void* heap = malloc(static_cast<size_t>(length + kHeader));
  if (!heap)
    return nullptr;
  // Adding 47 and clearing the low five bits puts the block 16 to 47 bytes above heap, so the
  // header fits below it and the block ends within the length + 48 bytes. A heap address ending in
  // 16 gives 63, cut to 32: a gap of 16.
  uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(heap) + 47) & ~static_cast<uintptr_t>(31);
  void* block = reinterpret_cast<void*>(aligned);
  BlockHeader* header = HeaderOf(block);
  header->heap = heap;
  header->length = length;
  return block;
}

void* nexa_calloc_array(int64_t count, int64_t element_size) {
  int64_t length;
  if (count <= 0 || element_size <= 0 ||
      __builtin_mul_overflow(count, element_size, &length))
    return nullptr;
  void* block = nexa_malloc(length);
  if (block)
    memset(block, 0, static_cast<size_t>(length));
  return block;
}

void* nexa_realloc(void* block, int64_t new_length) {
  if (!block)
    return nexa_malloc(new_length);
  int64_t old_length = HeaderOf(block)->length;
  // Covers a zero or negative new_length as well: the existing block is then returned, neither
  // freed nor refused.
  if (old_length >= new_length)
    return block;
  void* grown = nexa_malloc(new_length);
  if (!grown)
    return nullptr;
  memcpy(grown, block, static_cast<size_t>(old_length));
  nexa_free(block);
  return grown;
}

void nexa_free(void* block) {
  if (block)
    free(HeaderOf(block)->heap);
}

double nexa_time_ms(void) {
  int64_t us = rtc::TimeUTCMicros();
  // Whole seconds and the remainder are converted apart: 1,700,000,000,123,456 us becomes
  // 1,700,000,000 s and 123,456 us, giving 1,700,000,000,123.456 ms.
  int64_t seconds = us / rtc::kNumMicrosecsPerSec;
  int64_t micros = us % rtc::kNumMicrosecsPerSec;
  return static_cast<double>(seconds) * 1000.0 +
         static_cast<double>(micros) * 0.001;
}

double get_current_time(void) {
  int64_t us = rtc::TimeUTCMicros();
  int64_t seconds = us / rtc::kNumMicrosecsPerSec;
  int64_t micros = us % rtc::kNumMicrosecsPerSec;
  // Dividing by 1000 and multiplying by 0.001 can round differently in the last bit, since 0.001
  // has no exact binary form, so the two readings need not be bit-identical.
  return static_cast<double>(seconds) * 1000.0 +
         static_cast<double>(micros) / 1000.0;
}

// ---- MD5 (RFC 1321) ----

namespace {

struct Md5State {
  uint32_t a, b, c, d;
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[16] = {7, 12, 17, 22, 5, 9,  14, 20,
                            4, 11, 16, 23, 6, 10, 15, 21};

uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

void Md5Block(Md5State* s, const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Builds each word byte by byte, lowest first, so the result depends neither on the host's
    // byte order nor on the alignment of p.
    m[i] = static_cast<uint32_t>(p[4 * i]) |
           static_cast<uint32_t>(p[4 * i + 1]) << 8 |
           static_cast<uint32_t>(p[4 * i + 2]) << 16 |
           static_cast<uint32_t>(p[4 * i + 3]) << 24;
  }
  uint32_t a = s->a, b = s->b, c = s->c, d = s->d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    int round = i / 16;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      // Within each round g visits all sixteen words once, in an order of its own; step 17 gives 5
      // * 17 + 1 = 86, and 86 & 15 is word 6.
      g = (5 * i + 1) & 15;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t next =
        b + Rotl(a + f + kSine[i] + m[g], kShift[round * 4 + i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The block's result is added to the state it started from, which chains each block to the ones
  // before it.
  s->a += a;
  s->b += b;
  s->c += c;
  s->d += d;
}

void PutWord(uint8_t* out, uint32_t w) {
  out[0] = static_cast<uint8_t>(w);
  out[1] = static_cast<uint8_t>(w >> 8);
  out[2] = static_cast<uint8_t>(w >> 16);
  out[3] = static_cast<uint8_t>(w >> 24);
}

}  // namespace

int nexa_md5(uint8_t* digest, const void* data, int32_t length) {
  if (!digest || !data || length < 0)
    return NEXA_RET_ERR_PARA;
  auto* state = static_cast<Md5State*>(nexa_malloc(sizeof(Md5State)));
  if (!state)
    return NEXA_RET_ERR_MEM;
  *state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* bytes = static_cast<const uint8_t*>(data);
  int64_t full = length / 64;
  for (int64_t i = 0; i < full; ++i)
    Md5Block(state, bytes + i * 64);
  // The tail, the 0x80 byte, zeros and the bit length in one or two blocks.
  uint8_t tail[128] = {0};
  int rest = length % 64;
  memcpy(tail, bytes + full * 64, static_cast<size_t>(rest));
  tail[rest] = 0x80;
  // The 0x80 byte and the length need 9 bytes after the rest, so 55 leftover bytes still fill one
  // block exactly and 56 need a second.
  int tail_blocks = rest < 56 ? 1 : 2;
  uint64_t bits = static_cast<uint64_t>(length) * 8;
  // The bit length goes low byte first into the last 8 bytes: 80 input bytes are 640 bits, 0x280,
  // stored as 0x80, 0x02 and six zeros.
  for (int i = 0; i < 8; ++i)
    tail[tail_blocks * 64 - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (int i = 0; i < tail_blocks; ++i)
    Md5Block(state, tail + i * 64);
  PutWord(digest, state->a);
  PutWord(digest + 4, state->b);
  PutWord(digest + 8, state->c);
  PutWord(digest + 12, state->d);
  nexa_free(state);
  return NEXA_RET_OK;
}
