#include "ulmo/backend/cpu/compute/transcendental.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Ulmo {
namespace {

float Horner(const float* coefficients, int length, float x) {
  float y = coefficients[0];
  for (int i = 1; i < length; ++i)
    y = y * x + coefficients[i];
  return y;
}

// erf for |x| < 1: x * P(x^2).
constexpr float kErfSmall[7] = {
    7.85386146e-05f, -0.000801019371f, 0.00518832775f, -0.0268538129f,
    0.112835854f,    -0.37612626f,     1.12837911f};
// erfc for 1 <= |x| < 2, and beyond, in 1/x^2.
constexpr float kErfcMiddle[9] = {0.0232682005f, -0.138703942f, 0.368742466f,
                                  -0.582473278f, 0.621000469f,  -0.494451523f,
                                  0.340487987f,  -0.274112701f, 0.563825965f};
constexpr float kErfcLarge[8] = {-10.477664f,   12.9771996f,  -7.49551868f,
                                 2.92101908f,   -1.01526523f, 0.42184633f,
                                 -0.282076746f, 0.564189494f};

float ErfSmall(float x) {
  return x * Horner(kErfSmall, 7, x * x);
}

float ErfcLarge(float x) {
  const float ax = std::fabs(x);
  const float z = 1.0f / (x * x);
  const float q =
      ax < 2.0f ? Horner(kErfcMiddle, 9, z) : Horner(kErfcLarge, 8, z);
  const float f = std::exp(-x * x) * (1.0f / ax) * q;
  return x < 0.0f ? 2.0f - f : f;
}

}  // namespace

float fastExp(float x) {
  if (std::isnan(x))
    return x;
  x = std::max(x, -87.0f);
  x = std::min(x, 87.0f);
  // One way of forming k for every element: a position-dependent choice
  // (blocks of eight against the tail) would make results depend on how
  // the work was split between threads.
  const int k = static_cast<int>(x * 1.442695f);
  const float r = x - static_cast<float>(k) * 0.6931472f;
  const float p =
      ((((r * 0.008333334f + 0.041666668f) * r + 0.16666667f) * r + 0.5f) * r +
       1.0f) *
          r +
      1.0f;
  const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
}

void expScaleOffset(float* dst,
                    const float* src,
                    const float* params,
                    size_t count) {
  const float scale = params[0];
  const float offset = params[1];
  for (size_t i = 0; i < count; ++i)
    dst[i] = fastExp(src[i] * scale) + offset;
}

void softmaxRow(float* dst, const float* src, size_t count) {
  if (count == 0)
    return;
  float m = src[0];
  for (size_t i = 1; i < count; ++i)
    m = std::max(m, src[i]);
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    dst[i] = fastExp(src[i] - m);
    sum += dst[i];
  }
  const float inverse = 1.0f / sum;
  for (size_t i = 0; i < count; ++i)
    dst[i] *= inverse;
}

void sigmoidFloat(float* dst, const float* src, size_t count) {
  const float params[2] = {-1.0f, 0.0f};
  expScaleOffset(dst, src, params, count);
  for (size_t i = 0; i < count; ++i)
    dst[i] = 1.0f / (dst[i] + 1.0f);
}

void tanhFloat(float* dst, const float* src, size_t count) {
  const float params[2] = {-2.0f, 0.0f};
  expScaleOffset(dst, src, params, count);
  for (size_t i = 0; i < count; ++i)
    dst[i] = (1.0f - dst[i]) / (1.0f + dst[i]);
}

void hardSwishFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    if (x <= -3.0f)
      dst[i] = 0.0f;
    else if (x >= 3.0f)
      dst[i] = x;
    else
      dst[i] = (x + 3.0f) * x / 6.0f;
  }
}

void geluTanhFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const float x = src[i];
    const float b = (((0.044715f * x) * x) * x + x) * 0.7978846f;
    float t;
    if (b > 5.0f) {
      t = 1.0f;
    } else if (b <= -5.0f) {
      t = -1.0f;
    } else {
      const float b2 = b * b;
      t = b * (((b2 + 378.0f) * b2 + 17325.0f) * b2 + 135135.0f) /
          (((28.0f * b2 + 3150.0f) * b2 + 62370.0f) * b2 + 135135.0f);
    }
    dst[i] = x * (t + 1.0f) * 0.5f;
  }
}

void geluErfFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const double x = src[i];
    dst[i] =
        static_cast<float>((std::erf(x * 0.7071067932881648) + 1.0) * x * 0.5);
  }
}

void sinFloat(float* dst, const float* src, size_t count) {
  for (size_t i = 0; i < count; ++i)
    dst[i] = std::sin(src[i]);
}

float erfApprox(float x) {
  return std::fabs(x) < 1.0f ? ErfSmall(x) : 1.0f - ErfcLarge(x);
}

float erfcApprox(float x) {
  return std::fabs(x) > 1.0f ? ErfcLarge(x) : 1.0f - ErfSmall(x);
}

float erfinvApprox(const float* smallTable,
                   const float* largeTable,
                   int length,
                   float x) {
  if (std::fabs(static_cast<double>(std::fabs(x)) - 1.0) < 1e-8)
    return std::copysign(INFINITY, x);
  const float w = -std::log1p(-x * x);
  const float p = w < 5.0f ? Horner(smallTable, length, w - 2.5f)
                           : Horner(largeTable, length, std::sqrt(w) - 3.0f);
  return x * p;
}

void erfinvTables(float smallTable[9], float largeTable[9]) {
  static constexpr float kSmall[9] = {
      2.81022636e-08f,  3.43273939e-07f, -3.5233877e-06f,
      -4.39150654e-06f, 0.00021858087f,  -0.00125372503f,
      -0.00417768164f,  0.246640727f,    1.50140941f};
  static constexpr float kLarge[9] = {
      -0.000200214257f, 0.000100950558f, 0.00134934322f,
      -0.00367342844f,  0.00573950773f,  -0.0076224613f,
      0.00943887047f,   1.00167406f,     2.83297682f};
  std::copy(kSmall, kSmall + 9, smallTable);
  std::copy(kLarge, kLarge + 9, largeTable);
}

}  // namespace Ulmo
