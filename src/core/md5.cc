/*
 * Computes MD5 incrementally. Md5Init sets the starting words, Md5Update counts the input and
 * compresses it in 64-byte blocks, and Md5Final pads the message and serialises the words. Input
 * that does not fill a block waits in the state's block buffer, whose fill level is not stored but
 * derived from the bit count. A state therefore has to be initialised before its first update, and
 * again after Md5Final before it serves another message.
 */
#include "core/md5.h"

#include <string.h>

namespace avbase {
namespace {

constexpr uint32_t kSines[64] = {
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

// Row is the round, column the step modulo 4: step 17 is round 1, column 1, and rotates by 9.
constexpr int kShifts[4][4] = {{7, 12, 17, 22},
                               {5, 9, 14, 20},
                               {4, 11, 16, 23},
                               {6, 10, 15, 21}};

// n must be 1..31, because a shift by 32 is undefined; the table's values run from 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Assembling bytes gives the same word on any host byte order and needs no alignment. The casts
// keep a top byte of 128 or more from being shifted into the sign bit of an int.
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void TransformBytes(Md5State* state, const uint8_t* bytes) {
  uint32_t block[16];
  for (int i = 0; i < 16; ++i)
    block[i] = LoadLe32(bytes + 4 * i);
  Md5Transform(state, block);
}

}  // namespace

void Md5Init(Md5State* state) {
  state->words[0] = 0x67452301;
  state->words[1] = 0xefcdab89;
  state->words[2] = 0x98badcfe;
  state->words[3] = 0x10325476;
  state->bit_count[0] = 0;
  state->bit_count[1] = 0;
  memset(state->block, 0, sizeof(state->block));
}

void Md5Transform(Md5State* state, const uint32_t block[16]) {
  uint32_t a = state->words[0];
  uint32_t b = state->words[1];
  uint32_t c = state->words[2];
  uint32_t d = state->words[3];
  // Within a round, g visits each of the 16 block words once. The rounds start at different words:
  // step 16 uses word 81 % 16 = 1, step 32 word 101 % 16 = 5 and step 48 word 336 % 16 = 0.
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    // Needs the old a and b, so it is computed before the four registers move along.
    const uint32_t rotated =
        RotateLeft(a + f + kSines[i] + block[g], kShifts[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // The block's result is added to the previous words, which chains each block to all those before
  // it.
  state->words[0] += a;
  state->words[1] += b;
  state->words[2] += c;
  state->words[3] += d;
}

void Md5Update(Md5State* state, const void* data, size_t length) {
  const uint8_t* input = static_cast<const uint8_t*>(data);
  // Bytes left over from earlier calls, read before the count changes. The low word is enough, as
  // 2^32 bits is a whole number of blocks.
  size_t pending = (state->bit_count[0] >> 3) & 63;
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  const uint32_t old_low = state->bit_count[0];
  state->bit_count[0] += static_cast<uint32_t>(bits);
  // An unsigned sum smaller than its old value has wrapped, so one is carried into the high word.
  if (state->bit_count[0] < old_low)
    ++state->bit_count[1];
  // The count is modulo 2^64 bits, as RFC 1321 prescribes.
  state->bit_count[1] += static_cast<uint32_t>(bits >> 32);

  size_t offset = 0;
  if (pending > 0) {
    // Takes no more than the block still needs: with 60 bytes pending and 10 arriving, 4 complete
    // the block and 6 are stored at its start below.
    const size_t take = length < 64 - pending ? length : 64 - pending;
    memcpy(state->block + pending, input, take);
    offset = take;
    pending += take;
    if (pending < 64)
      return;
    TransformBytes(state, state->block);
  }
  for (; offset + 64 <= length; offset += 64)
    TransformBytes(state, input + offset);
  // Earlier pending bytes have been compressed by now, so the tail can overwrite the buffer from
  // its start.
  if (offset < length)
    memcpy(state->block, input + offset, length - offset);
}

std::string Md5Final(Md5State* state) {
  // The length is saved before padding, since the Md5Update calls below add the padding to the
  // count as well.
  uint8_t length_bytes[8];
  for (int i = 0; i < 4; ++i) {
    length_bytes[i] = static_cast<uint8_t>(state->bit_count[0] >> (8 * i));
    length_bytes[4 + i] = static_cast<uint8_t>(state->bit_count[1] >> (8 * i));
  }
  const size_t pending = (state->bit_count[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 55 pending one byte is enough; with
  // 56 it takes 64, the full size of kPadding, and spills into another block.
  Md5Update(state, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  // These 8 bytes complete the last block, so it is compressed before the words are read.
  Md5Update(state, length_bytes, 8);
  std::string digest(16, '\0');
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i)
      digest[4 * w + i] = static_cast<char>(state->words[w] >> (8 * i));
  }
  return digest;
}

std::string Md5Digest(const void* data, size_t length) {
  Md5State state;
  Md5Init(&state);
  Md5Update(&state, data, length);
  return Md5Final(&state);
}

}  // namespace avbase
