// Element-wise CPU executions: BinaryOp (two 32-bit float or int32 tensors,
// one of them possibly a single element), UnaryOp (one function by
// operation code), RandomUniform, the rectifiers, Eltwise, Softmax and
// Select, with the selectors the core function
// table holds so that other executions reach the same float functions.
//
//   Ulmo::BinaryFunction add = Ulmo::selectBinaryFunctionForFloat(0);
//   add(dst, a, b, count, -1);   // dst[i] = a[i] + b[i]
#ifndef ULMO_BACKEND_CPU_CPU_ELEMENTWISE_H_
#define ULMO_BACKEND_CPU_CPU_ELEMENTWISE_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

// (dst, src0, src1, count, broadcastMode): mode -1 both arrays, 0 src0 is
// one element, 1 src1 is one element. Elements are float or int32 as the
// function's type says; comparisons write int32 ones and zeros.
using BinaryFunction = void (*)(void* dst,
                                const void* src0,
                                const void* src1,
                                int count,
                                int mode);
// (dst, src, count).
using UnaryFunction = void (*)(void* dst, const void* src, size_t count);

// Null for kinds without a float function (3, 4, 5, 17, 21, negative,
// above 22).
BinaryFunction selectBinaryFunctionForFloat(int kind);
enum class SimdLevel : int;
// The same at a given kernel level (capped at what the CPU runs); every
// level gives the scalar functions' bits.
BinaryFunction selectBinaryFunctionForFloatAt(int kind, SimdLevel level);
// Null for kinds without an integer function (3-6, 17, 20, negative, above
// 22). Division and remainder by 0 give 0, and INT_MIN / -1 wraps, instead
// of trapping.
BinaryFunction selectBinaryFunctionForInt32(int kind);
// Null for codes without a float function (negative, above 33).
// `precisionMode` is consulted only by code 30, whose answer is the same.
UnaryFunction selectUnaryFunctionForFloat(int code, int precisionMode);
// Codes 0, 1, 4 and 22 on int32 (wrapping arithmetic); else null.
UnaryFunction selectUnaryFunctionForInt32(int code);

// Registration rows of registerCPUOps.
bool registerBinaryOp();
bool registerUnaryOp();
bool registerRandomUniform();
bool registerRelu();
bool registerPRelu();
bool registerRelu6();
bool registerEltwise();
bool registerSoftmax();
bool registerSelect();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_ELEMENTWISE_H_
