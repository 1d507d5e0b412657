// Per-channel kernels on packed (NC4HW4) float data: bias plus clamp,
// scale plus bias, and the parametric rectifier; and the flat-array forms
// the unary and activation executions call. Blocks are 4 channels of
// planeCount pixels; per-channel vectors hold 4 floats per block.
//
//   const float relu6[4] = {1, 1, 0, 6};   // {-, bias factor, low, high}
//   Ulmo::addBiasAndClamp(dst, src, bias, plane, plane * 4, plane * 4,
//                         blocks, relu6);
#ifndef ULMO_BACKEND_CPU_COMPUTE_AFFINE_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_AFFINE_KERNELS_H_

#include <cstddef>

namespace Ulmo {

// dst = max(post[2], min(post[3], src + bias * post[1])) lane-wise. The
// upper bound is applied first, so a lower bound above the upper one wins
// and NaN becomes the upper bound (as the 128-bit min/max instructions
// give). Strides in floats; dst may equal src.
void addBiasAndClamp(float* dst,
                     const float* src,
                     const float* bias,
                     size_t planeCount,
                     size_t dstBlockStride,
                     size_t srcBlockStride,
                     size_t blockCount,
                     const float* postParameters);
// Dense blocks: dst = src * scale + bias per lane.
void scaleAndBiasC4(float* dst,
                    const float* src,
                    const float* bias,
                    const float* scale,
                    size_t planeCount,
                    size_t blockCount);
// Dense blocks: x < 0 ? x * slope : x (0 and NaN pass unchanged).
void preluC4(float* dst,
             const float* src,
             const float* slope,
             size_t planeCount,
             size_t blockCount);
// 128-bit forms, bit-identical to the scalar ones (NaN included).
void addBiasAndClampSse(float* dst,
                        const float* src,
                        const float* bias,
                        size_t planeCount,
                        size_t dstBlockStride,
                        size_t srcBlockStride,
                        size_t blockCount,
                        const float* postParameters);
void preluC4Sse(float* dst,
                const float* src,
                const float* slope,
                size_t planeCount,
                size_t blockCount);
void scaleAndBiasC4Sse(float* dst,
                       const float* src,
                       const float* bias,
                       const float* scale,
                       size_t planeCount,
                       size_t blockCount);
// 256-bit (AVX2) forms, bit-identical to the scalar ones; call them only
// where the CPU has AVX2.
void addBiasAndClampAvx2(float* dst,
                         const float* src,
                         const float* bias,
                         size_t planeCount,
                         size_t dstBlockStride,
                         size_t srcBlockStride,
                         size_t blockCount,
                         const float* postParameters);
void preluC4Avx2(float* dst,
                 const float* src,
                 const float* slope,
                 size_t planeCount,
                 size_t blockCount);
void scaleAndBiasC4Avx2(float* dst,
                        const float* src,
                        const float* bias,
                        const float* scale,
                        size_t planeCount,
                        size_t blockCount);
// Flat arrays through the block kernels, the last count % 4 values one by
// one.
void scaleAndBias(float* dst,
                  const float* src,
                  size_t count,
                  float bias,
                  float scale);
void leakyRelu(float* dst, const float* src, size_t count, float slope);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_AFFINE_KERNELS_H_
