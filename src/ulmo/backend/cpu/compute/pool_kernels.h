// Max and average pooling of one packed channel block: a plane of inH x inW
// pixels of 4 lanes in, outH x outW out. Output (ox, oy) pools the window
// [ox * strideW - padW, + kW) x [oy * strideH - padH, + kH). Outputs whose
// window lies inside the input take a fast path without bounds; the border
// goes through a per-pixel routine that gives the same results.
//
// Average count mode m = countType, or when it is 0: 2 when padMode is not
// 0, else 1. Mode 1 counts the window positions inside the padded input,
// every other mode only those inside the input; a count below 1 gives 0.
// Max reads positions outside the input as the nearest input element and
// starts from -16777216 (float) or -128 (int8).
#ifndef ULMO_BACKEND_CPU_COMPUTE_POOL_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_POOL_KERNELS_H_

#include <cstdint>

namespace Ulmo {

// The running maximum's start value for float data.
inline constexpr float kFloatPoolMaxStart = -16777216.0f;

void avgPoolC4(const float* src,
               int inW,
               int inH,
               float* dst,
               int outW,
               int outH,
               int kW,
               int kH,
               int strideW,
               int strideH,
               int padW,
               int padH,
               int padMode,
               int countType);
// padMode and countType are not read.
void maxPoolC4(const float* src,
               int inW,
               int inH,
               float* dst,
               int outW,
               int outH,
               int kW,
               int kH,
               int strideW,
               int strideH,
               int padW,
               int padH,
               int padMode,
               int countType);
void avgPoolC4Sse(const float* src,
                  int inW,
                  int inH,
                  float* dst,
                  int outW,
                  int outH,
                  int kW,
                  int kH,
                  int strideW,
                  int strideH,
                  int padW,
                  int padH,
                  int padMode,
                  int countType);
void maxPoolC4Sse(const float* src,
                  int inW,
                  int inH,
                  float* dst,
                  int outW,
                  int outH,
                  int kW,
                  int kH,
                  int strideW,
                  int strideH,
                  int padW,
                  int padH,
                  int padMode,
                  int countType);
// The per-pixel border routines over every output, for tests of the fast
// paths.
void avgPoolC4Border(const float* src,
                     int inW,
                     int inH,
                     float* dst,
                     int outW,
                     int outH,
                     int kW,
                     int kH,
                     int strideW,
                     int strideH,
                     int padW,
                     int padH,
                     int padMode,
                     int countType);
void maxPoolC4Border(const float* src,
                     int inW,
                     int inH,
                     float* dst,
                     int outW,
                     int outH,
                     int kW,
                     int kH,
                     int strideW,
                     int strideH,
                     int padW,
                     int padH,
                     int padMode,
                     int countType);

// Signed 8-bit forms. The average sums in 32 bits and rounds the quotient
// to nearest, halves away from zero.
void poolAverageC4Int8(const int8_t* src,
                       int inW,
                       int inH,
                       int8_t* dst,
                       int outW,
                       int outH,
                       int kW,
                       int kH,
                       int strideW,
                       int strideH,
                       int padW,
                       int padH,
                       int padMode,
                       int countType);
void poolMaxC4Int8(const int8_t* src,
                   int inW,
                   int inH,
                   int8_t* dst,
                   int outW,
                   int outH,
                   int kW,
                   int kH,
                   int strideW,
                   int strideH,
                   int padW,
                   int padH,
                   int padMode,
                   int countType);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_POOL_KERNELS_H_
