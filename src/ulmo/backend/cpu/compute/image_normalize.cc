/*
 * Converts runs of 8-bit pixels to normalised floats with scalar, SSE2 and AVX2 kernels that share
 * one signature. A choose function takes an instruction level, a row format and a destination
 * channel count, picks one of three kernel tables and returns a plain function pointer, which the
 * caller then runs on count pixels. Kernels whose vector step covers several pixels pass the
 * remainder to the next narrower form, so an AVX2 run may end in SSE2 and then scalar code. The
 * forms must agree bit for bit, so a change to the arithmetic of one has to be made in the others
 * too.
 */
#include "ulmo/backend/cpu/compute/image_normalize.h"

#include <immintrin.h>

#include <cstring>

#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace CV {
namespace {

// The byte becomes a float before the subtraction; the vector forms do the
// same two rounded operations per lane, so every form gives these bits.
inline float Norm(uint8_t b, float mean, float normal) {
  // Byte 255 with mean 127.5 and normal 0.5 gives 127.5 * 0.5 = 63.75.
  return (static_cast<float>(b) - mean) * normal;
}

// Runs over bytes, not pixels: j & 3 picks the channel, so byte 6 is channel 2 of pixel 1. Four
// entries of mean and normal are read here, against three or one in the other kernels.
void BlitC4(const uint8_t* s,
            float* d,
            const float* mean,
            const float* normal,
            size_t count) {
  for (size_t j = 0; j < count * 4; ++j)
    d[j] = Norm(s[j], mean[j & 3], normal[j & 3]);
}
// Source and destination advance at different rates: pixel 2 reads bytes 6 to 8 and fills floats 8
// to 11.
void BlitC3To4(const uint8_t* s,
               float* d,
               const float* mean,
               const float* normal,
               size_t count) {
  for (size_t j = 0; j < count; ++j) {
    for (int k = 0; k < 3; ++k)
      d[4 * j + k] = Norm(s[3 * j + k], mean[k], normal[k]);
    // Written rather than skipped, because dest may hold old values and the vector forms store
    // this lane too.
    d[4 * j + 3] = 0.0f;
  }
}
void BlitC1To4(const uint8_t* s,
               float* d,
               const float* mean,
               const float* normal,
               size_t count) {
  // The loop below sets only lane 0 of each pixel, so the other three are cleared here. All-zero
  // bytes are the float +0.0, the same bits that BlitC1To4Sse stores.
  std::memset(d, 0, count * 4 * sizeof(float));
  for (size_t j = 0; j < count; ++j)
    d[4 * j] = Norm(s[j], mean[0], normal[0]);
}
// Also the tail of BlitC3Sse, which passes pointers advanced by whole pixels, so k starts at
// channel 0 again.
void BlitC3(const uint8_t* s,
            float* d,
            const float* mean,
            const float* normal,
            size_t count) {
  for (size_t j = 0; j < count; ++j) {
    for (int k = 0; k < 3; ++k)
      d[3 * j + k] = Norm(s[3 * j + k], mean[k], normal[k]);
  }
}
void BlitC1(const uint8_t* s,
            float* d,
            const float* mean,
            const float* normal,
            size_t count) {
  for (size_t j = 0; j < count; ++j)
    d[j] = Norm(s[j], mean[0], normal[0]);
}

// 128-bit forms.
__attribute__((target("sse2"))) inline __m128 Bytes4Sse(const uint8_t* s) {
  int32_t word;
  // Reads exactly four bytes and needs no alignment. On little-endian x86 s[0] ends up in lane 0.
  std::memcpy(&word, s, 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i b = _mm_cvtsi32_si128(word);
  // Interleaving with zero twice widens the bytes to 16 and then 32 bits without a sign, so 200
  // stays 200.
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
}

// One pixel fills one vector, so there is no tail at any count. mean and normal are loaded whole
// and must each hold four floats.
__attribute__((target("sse2"))) void BlitC4Sse(const uint8_t* s,
                                               float* d,
                                               const float* mean,
                                               const float* normal,
                                               size_t count) {
  const __m128 m = _mm_loadu_ps(mean), n = _mm_loadu_ps(normal);
  for (size_t j = 0; j < count; ++j)
    _mm_storeu_ps(d + 4 * j,
                  _mm_mul_ps(_mm_sub_ps(Bytes4Sse(s + 4 * j), m), n));
}

__attribute__((target("sse2"))) void BlitC3To4Sse(const uint8_t* s,
                                                  float* d,
                                                  const float* mean,
                                                  const float* normal,
                                                  size_t count) {
  // Lane 3 computes (0 - 0) * 0: a positive zero, as the scalar form writes.
  const __m128 m = _mm_setr_ps(mean[0], mean[1], mean[2], 0.0f);
  const __m128 n = _mm_setr_ps(normal[0], normal[1], normal[2], 0.0f);
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = s + 3 * j;
    // The three bytes are read one by one, since a 4-byte load at the last pixel would reach past
    // the 3 * count source bytes.
    const __m128 v = _mm_cvtepi32_ps(_mm_setr_epi32(p[0], p[1], p[2], 0));
    _mm_storeu_ps(d + 4 * j, _mm_mul_ps(_mm_sub_ps(v, m), n));
  }
}

__attribute__((target("sse2"))) void BlitC3Sse(const uint8_t* s,
                                               float* d,
                                               const float* mean,
                                               const float* normal,
                                               size_t count) {
  // Four pixels are three vectors; the channel pattern repeats every three.
  const __m128 m0 = _mm_setr_ps(mean[0], mean[1], mean[2], mean[0]);
  // The second vector starts at byte 4, channel 1 of pixel 1, so its lanes run 1, 2, 0, 1. The
  // third starts at byte 8, which is channel 2.
  const __m128 m1 = _mm_setr_ps(mean[1], mean[2], mean[0], mean[1]);
  const __m128 m2 = _mm_setr_ps(mean[2], mean[0], mean[1], mean[2]);
  const __m128 n0 = _mm_setr_ps(normal[0], normal[1], normal[2], normal[0]);
  const __m128 n1 = _mm_setr_ps(normal[1], normal[2], normal[0], normal[1]);
  const __m128 n2 = _mm_setr_ps(normal[2], normal[0], normal[1], normal[2]);
  size_t j = 0;
  // Tested as j + 4 <= count because count - 4 would wrap for an unsigned count below 4.
  for (; j + 4 <= count; j += 4) {
    const uint8_t* p = s + 3 * j;
    float* o = d + 3 * j;
    _mm_storeu_ps(o, _mm_mul_ps(_mm_sub_ps(Bytes4Sse(p), m0), n0));
    _mm_storeu_ps(o + 4, _mm_mul_ps(_mm_sub_ps(Bytes4Sse(p + 4), m1), n1));
    _mm_storeu_ps(o + 8, _mm_mul_ps(_mm_sub_ps(Bytes4Sse(p + 8), m2), n2));
  }
  // With count 10 the loop stops at j = 8 and two pixels are left. A remainder of 0 makes this
  // call do nothing.
  BlitC3(s + 3 * j, d + 3 * j, mean, normal, count - j);
}

__attribute__((target("sse2"))) void BlitC1Sse(const uint8_t* s,
                                               float* d,
                                               const float* mean,
                                               const float* normal,
                                               size_t count) {
  const __m128 m = _mm_set1_ps(mean[0]), n = _mm_set1_ps(normal[0]);
  size_t j = 0;
  for (; j + 4 <= count; j += 4)
    _mm_storeu_ps(d + j, _mm_mul_ps(_mm_sub_ps(Bytes4Sse(s + j), m), n));
  BlitC1(s + j, d + j, mean, normal, count - j);
}

__attribute__((target("sse2"))) void BlitC1To4Sse(const uint8_t* s,
                                                  float* d,
                                                  const float* mean,
                                                  const float* normal,
                                                  size_t count) {
  const __m128 m = _mm_setr_ps(mean[0], 0.0f, 0.0f, 0.0f);
  const __m128 n = _mm_setr_ps(normal[0], 0.0f, 0.0f, 0.0f);
  for (size_t j = 0; j < count; ++j) {
    // Lanes 1 to 3 of v, m and n are zero, so they come out as (0 - 0) * 0 = +0.
    const __m128 v = _mm_set_ss(static_cast<float>(s[j]));
    _mm_storeu_ps(d + 4 * j, _mm_mul_ps(_mm_sub_ps(v, m), n));
  }
}

// 256-bit forms: eight bytes widened at a time.
__attribute__((target("avx2"))) inline __m256 Bytes8Avx2(const uint8_t* s) {
  // Loads just eight bytes, at any alignment, and extends them with zeros so that 128 to 255 stay
  // positive.
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s))));
}

__attribute__((target("avx2"))) void BlitC4Avx2(const uint8_t* s,
                                                float* d,
                                                const float* mean,
                                                const float* normal,
                                                size_t count) {
  const __m128 m4 = _mm_loadu_ps(mean), n4 = _mm_loadu_ps(normal);
  // A vector holds two pixels, so both halves carry the same four channel constants.
  const __m256 m = _mm256_set_m128(m4, m4), n = _mm256_set_m128(n4, n4);
  size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    _mm256_storeu_ps(d + 4 * j,
                     _mm256_mul_ps(_mm256_sub_ps(Bytes8Avx2(s + 4 * j), m), n));
  }
  // An odd count leaves one pixel, which is a full vector for the SSE2 form.
  BlitC4Sse(s + 4 * j, d + 4 * j, mean, normal, count - j);
}

__attribute__((target("avx2"))) void BlitC3Avx2(const uint8_t* s,
                                                float* d,
                                                const float* mean,
                                                const float* normal,
                                                size_t count) {
  // The channels repeat every 3 lanes and a vector has 8, so the pattern closes after 24 entries.
  // The vector at mp + 8 starts with channel 8 % 3 = 2 and the one at mp + 16 with channel 1.
  float mp[24], np[24];
  for (int i = 0; i < 24; ++i) {
    mp[i] = mean[i % 3];
    np[i] = normal[i % 3];
  }
  const __m256 m0 = _mm256_loadu_ps(mp), m1 = _mm256_loadu_ps(mp + 8),
               m2 = _mm256_loadu_ps(mp + 16);
  const __m256 n0 = _mm256_loadu_ps(np), n1 = _mm256_loadu_ps(np + 8),
               n2 = _mm256_loadu_ps(np + 16);
  size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const uint8_t* p = s + 3 * j;
    float* o = d + 3 * j;
    _mm256_storeu_ps(o, _mm256_mul_ps(_mm256_sub_ps(Bytes8Avx2(p), m0), n0));
    _mm256_storeu_ps(o + 8,
                     _mm256_mul_ps(_mm256_sub_ps(Bytes8Avx2(p + 8), m1), n1));
    _mm256_storeu_ps(o + 16,
                     _mm256_mul_ps(_mm256_sub_ps(Bytes8Avx2(p + 16), m2), n2));
  }
  // Up to seven pixels remain: a count of 15 is split into 8 here, 4 in the SSE2 loop and 3 in the
  // scalar one.
  BlitC3Sse(s + 3 * j, d + 3 * j, mean, normal, count - j);
}

__attribute__((target("avx2"))) void BlitC3To4Avx2(const uint8_t* s,
                                                   float* d,
                                                   const float* mean,
                                                   const float* normal,
                                                   size_t count) {
  const __m256 m = _mm256_setr_ps(mean[0], mean[1], mean[2], 0.0f, mean[0],
                                  mean[1], mean[2], 0.0f);
  const __m256 n = _mm256_setr_ps(normal[0], normal[1], normal[2], 0.0f,
                                  normal[0], normal[1], normal[2], 0.0f);
  size_t j = 0;
  for (; j + 2 <= count; j += 2) {
    const uint8_t* p = s + 3 * j;
    // Reads only the six bytes of these two pixels; the zero lanes make the unused fourth floats
    // come out as +0.
    const __m256 v = _mm256_cvtepi32_ps(
        _mm256_setr_epi32(p[0], p[1], p[2], 0, p[3], p[4], p[5], 0));
    _mm256_storeu_ps(d + 4 * j, _mm256_mul_ps(_mm256_sub_ps(v, m), n));
  }
  BlitC3To4Sse(s + 3 * j, d + 4 * j, mean, normal, count - j);
}

__attribute__((target("avx2"))) void BlitC1Avx2(const uint8_t* s,
                                                float* d,
                                                const float* mean,
                                                const float* normal,
                                                size_t count) {
  const __m256 m = _mm256_set1_ps(mean[0]), n = _mm256_set1_ps(normal[0]);
  size_t j = 0;
  for (; j + 8 <= count; j += 8)
    _mm256_storeu_ps(d + j,
                     _mm256_mul_ps(_mm256_sub_ps(Bytes8Avx2(s + j), m), n));
  BlitC1Sse(s + j, d + j, mean, normal, count - j);
}

// The kernels of one instruction level. The tables below are filled by position, and the members
// share one type, so a changed order here would swap kernels without a compile error.
struct BlitSet {
  BlitFloat c4, c3To4, c1To4, c3, c1;
};

constexpr BlitSet kScalar = {BlitC4, BlitC3To4, BlitC1To4, BlitC3, BlitC1};
constexpr BlitSet kSse = {BlitC4Sse, BlitC3To4Sse, BlitC1To4Sse, BlitC3Sse,
                          BlitC1Sse};
// The 1-to-4 entry is the SSE2 kernel, as there is no 256-bit form of it here.
constexpr BlitSet kAvx2 = {BlitC4Avx2, BlitC3To4Avx2, BlitC1To4Sse, BlitC3Avx2,
                           BlitC1Avx2};

// Lowers a request above the CPU's level to that level, which relies on SimdLevel values rising
// with capability. A level that is neither kAvx2 nor kSse gets the scalar set.
const BlitSet& SetFor(SimdLevel level) {
  const SimdLevel cpu = cpuSimdLevel();
  if (static_cast<int>(level) > static_cast<int>(cpu))
    level = cpu;
  switch (level) {
    case SimdLevel::kAvx2:
      return kAvx2;
    case SimdLevel::kSse:
      return kSse;
    default:
      return kScalar;
  }
}

}  // namespace

BlitFloat chooseBlitToFloatAt(SimdLevel level, int format, int destChannels) {
  // The format indexes the five-entry tables below, so it has to be checked first.
  if (format < 0 || format > 4)
    return nullptr;
  const BlitSet& set = SetFor(level);
  if (destChannels == 4) {
    const BlitFloat c4[5] = {set.c4, set.c3To4, set.c3To4, set.c1To4, set.c4};
    return c4[format];
  }
  const BlitFloat plain[5] = {set.c4, set.c3, set.c3, set.c1, set.c4};
  return plain[format];
}

BlitFloat chooseBlitToFloat(int format, int destChannels) {
  // Set on the first call and kept for the life of the process, so a later change of the
  // configured level has no effect here. C++ makes this initialisation safe between threads.
  static const SimdLevel level = configuredSimdLevel();
  return chooseBlitToFloatAt(level, format, destChannels);
}

}  // namespace CV
}  // namespace Ulmo
