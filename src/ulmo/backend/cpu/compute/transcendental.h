// Float kernels behind the activation operators and softmax: a fast
// exponential with an input scale and an output offset, the softmax of one
// row, sigmoid, tanh, hard swish, the two GELU forms, sine, and the error
// function approximations of the unary operator. Flat arrays, no state;
// dst may equal src.
//
//   const float params[2] = {-1.0f, 0.0f};   // e^(-x) + 0
//   Ulmo::expScaleOffset(dst, src, params, count);
#ifndef ULMO_BACKEND_CPU_COMPUTE_TRANSCENDENTAL_H_
#define ULMO_BACKEND_CPU_COMPUTE_TRANSCENDENTAL_H_

#include <cstddef>

namespace Ulmo {

enum class SimdLevel : int;

// e^x with x clamped to [-87, 87] (so never 0 and never infinite), from a
// degree-5 polynomial and a power of two built in the exponent bits. NaN
// gives NaN.
float fastExp(float x);

// dst[i] = fastExp(src[i] * params[0]) + params[1], with the variant of
// the process's kernel level; every variant gives the scalar one's bits.
void expScaleOffset(float* dst,
                    const float* src,
                    const float* params,
                    size_t count);
using ExpScaleOffsetFn = void (*)(float* dst,
                                  const float* src,
                                  const float* params,
                                  size_t count);
// The variant of `level` (capped at what the CPU runs), for tests and
// benchmarks.
ExpScaleOffsetFn expScaleOffsetFor(SimdLevel level);
// Softmax of `count` values through fastExp; count 0 writes nothing.
void softmaxRow(float* dst, const float* src, size_t count);

// Sigmoid and tanh through fastExp at the process's kernel level; the
// *For(level) forms (capped at what the CPU runs) give the same bits.
void sigmoidFloat(float* dst, const float* src, size_t count);
void tanhFloat(float* dst, const float* src, size_t count);
using FloatKernelFn = void (*)(float* dst, const float* src, size_t count);
FloatKernelFn sigmoidFor(SimdLevel level);
FloatKernelFn tanhFor(SimdLevel level);
void hardSwishFloat(float* dst, const float* src, size_t count);
// GELU with tanh taken from a rational approximation (exactly +-1 beyond
// +-5).
void geluTanhFloat(float* dst, const float* src, size_t count);
// GELU with the exact erf, in double precision, rounded once.
void geluErfFloat(float* dst, const float* src, size_t count);
void sinFloat(float* dst, const float* src, size_t count);

// Polynomial approximations of erf, erfc and the inverse erf (single
// precision; the inverse is a published single-precision approximation).
// erfinvApprox takes its two coefficient lists (9 each, highest order
// first) from the caller.
float erfApprox(float x);
float erfcApprox(float x);
float erfinvApprox(const float* smallTable,
                   const float* largeTable,
                   int length,
                   float x);
// The two coefficient lists erfinvApprox expects.
void erfinvTables(float smallTable[9], float largeTable[9]);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_TRANSCENDENTAL_H_
