// Arithmetic the fixed-point kernels share (internal). Wrap-around is done
// on unsigned values and narrowed at the end: C++ leaves signed overflow
// undefined, and the kernels' results are defined modulo 2^32 or 2^16.
#ifndef NEXA_CG_CPU_NEXA_FIXED_ARITH_H_
#define NEXA_CG_CPU_NEXA_FIXED_ARITH_H_

#include <stdint.h>

#include "nexa/matrix/nexa_tensor.h"

namespace nexa_fixed {

constexpr uint32_t kCode = 3;

// Fraction bits a 16-bit value can carry.
inline bool BitsOk(int32_t f) {
  return f >= 0 && f <= 15;
}

inline int16_t Low16(int64_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v)));
}

inline int16_t Add16(int16_t a, int32_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) +
                                                    static_cast<uint32_t>(b)));
}

inline int64_t Shl64(int64_t v, int s) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << s);
}

// A 32-bit sum with `s` more fraction bits than wanted brought down: the
// half unit added with wrap-around, then an arithmetic shift. s = 0 leaves
// it, s < 0 shifts left (|s| < 32).
inline int32_t Requant32(int32_t v, int s) {
  if (s > 0)
    return static_cast<int32_t>(static_cast<uint32_t>(v) +
                                (uint32_t{1} << (s - 1))) >>
           s;
  if (s == 0)
    return v;
  return static_cast<int32_t>(static_cast<uint32_t>(v) << -s);
}

// The same on 64-bit values (|s| < 63), no wrap in range.
inline int64_t Requant64(int64_t v, int s) {
  if (s > 0)
    return static_cast<int64_t>(static_cast<uint64_t>(v) +
                                (uint64_t{1} << (s - 1))) >>
           s;
  if (s == 0)
    return v;
  return Shl64(v, -s);
}

// A planar 16-bit tensor: width, height, planes (1 past its dimensions).
struct Planes {
  int64_t w = 0;
  int64_t h = 0;
  int64_t c = 0;
  int16_t* data = nullptr;
  int64_t count = 0;
};

// False unless the tensor is 16-bit with data for every value its first
// three extents name.
inline bool PlanesOf(const nexa_tensor* t, Planes* out) {
  if (!t || !t->data || t->code != kCode || t->dims < 1 ||
      t->dims > NEXA_TENSOR_MAX_DIMS)
    return false;
  out->w = t->extents[0];
  out->h = t->dims >= 2 ? t->extents[1] : 1;
  out->c = t->dims >= 3 ? t->extents[2] : 1;
  if (out->w < 0 || out->h < 0 || out->c < 0 || t->count < 0)
    return false;
  if (out->w * out->h * out->c > t->count)
    return false;
  out->data = static_cast<int16_t*>(t->data);
  out->count = t->count;
  return true;
}

inline const int16_t* Values(const nexa_tensor* t) {
  return static_cast<const int16_t*>(t->data);
}

}  // namespace nexa_fixed

#endif  // NEXA_CG_CPU_NEXA_FIXED_ARITH_H_
