// Depthwise convolution kernels on one channel block (4 channels packed as
// 4-float pixels): the unit and line kernels of the direct convolution and
// deconvolution, and the F(2, 3) row transforms of the 3x3 stride-1 path.
// Every step is counted in floats (one pixel is 4). Lanes never mix; the
// callers decide all bounds, so the kernels have no per-tap branch.
//
//   // one output pixel from a 3x3 window of a W-wide plane:
//   Ulmo::depthwiseConvUnitC4(dst, src, weight, 3, 3, 12, 4, 4 * W);
//
// The 128-bit forms add and multiply in the scalar order, so every variant
// gives the same bits.
#ifndef ULMO_BACKEND_CPU_COMPUTE_DEPTHWISE_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_DEPTHWISE_KERNELS_H_

#include <cstddef>

namespace Ulmo {

// dst = sum over tapsY x tapsX taps (rows outer) of src[ky * dilateYStep +
// kx * dilateXStep] * weight[ky * weightRowStep + 4 * kx]; no bias. A tap
// count of 0 stores zeros.
void depthwiseConvUnitC4(float* dst,
                         const float* src,
                         const float* weight,
                         size_t tapsX,
                         size_t tapsY,
                         size_t weightRowStep,
                         size_t dilateXStep,
                         size_t dilateYStep);
// height rows of width output pixels whose windows lie inside the input;
// window of (x, y) at src + y * srcRowStep + x * srcPixelStep, weight row
// step 4 * kernelX, output at dst + y * dstRowStep + 4 * x.
void depthwiseConvLineC4(float* dst,
                         const float* src,
                         const float* weight,
                         size_t width,
                         size_t srcPixelStep,
                         size_t kernelX,
                         size_t kernelY,
                         size_t dilateXStep,
                         size_t dilateYStep,
                         size_t height,
                         size_t srcRowStep,
                         size_t dstRowStep);
// dst[ky * dilateYStep + kx * dilateXStep] += weight[ky * weightRowStep +
// 4 * kx] * src.
void depthwiseDeconvUnitC4(const float* src,
                           float* dst,
                           const float* weight,
                           size_t kernelX,
                           size_t kernelY,
                           size_t weightRowStep,
                           size_t dilateXStep,
                           size_t dilateYStep);
// width consecutive input pixels, pixel i scattered at dst + i *
// dstPixelStep; overlapping windows add up in the order of i.
void depthwiseDeconvLineC4(const float* src,
                           float* dst,
                           const float* weight,
                           size_t width,
                           size_t dstPixelStep,
                           size_t kernelX,
                           size_t kernelY,
                           size_t dilateXStep,
                           size_t dilateYStep);

// One source row into unitCount units of 4 pixels: unit u reads pixels
// 2u - padX .. 2u - padX + 3 (zero outside [0, sourceWidth) for units
// outside [unitStart, unitEnd), which the caller knows to lie inside) and
// stores (d0 - d2, d1 + d2, d2 - d1, d3 - d1).
void depthwiseWinogradSourceTransform(const float* source,
                                      float* dest,
                                      size_t unitCount,
                                      size_t sourceWidth,
                                      size_t padX,
                                      size_t unitStart,
                                      size_t unitEnd);
// rowCount transformed rows times the transformed kernel rows from
// `weights` (16 floats a kernel row), inverse transform, bias, clamp to
// [postParameters[2], postParameters[3]]; outputWidth pixels.
void depthwiseWinogradMultiplyTransform(const float* const* rows,
                                        const float* weights,
                                        float* dest,
                                        size_t rowCount,
                                        size_t outputWidth,
                                        const float* bias,
                                        const float* postParameters);
void depthwiseWinogradMultiplyTransform3(const float* const* rows,
                                         const float* weights,
                                         float* dest,
                                         size_t outputWidth,
                                         const float* bias,
                                         const float* postParameters);
// Kernel rows (a, b, c) of `channels` channels (9 weights each, row-major)
// to (a, (a + b + c) / 2, (a - b + c) / 2, c), [block][row][tap][lane],
// lanes past the last channel zero.
void depthwiseWinogradWeightTransform(float* dest,
                                      const float* weights,
                                      int channels);

void depthwiseConvUnitC4Sse(float* dst,
                            const float* src,
                            const float* weight,
                            size_t tapsX,
                            size_t tapsY,
                            size_t weightRowStep,
                            size_t dilateXStep,
                            size_t dilateYStep);
void depthwiseConvLineC4Sse(float* dst,
                            const float* src,
                            const float* weight,
                            size_t width,
                            size_t srcPixelStep,
                            size_t kernelX,
                            size_t kernelY,
                            size_t dilateXStep,
                            size_t dilateYStep,
                            size_t height,
                            size_t srcRowStep,
                            size_t dstRowStep);
void depthwiseDeconvUnitC4Sse(const float* src,
                              float* dst,
                              const float* weight,
                              size_t kernelX,
                              size_t kernelY,
                              size_t weightRowStep,
                              size_t dilateXStep,
                              size_t dilateYStep);
void depthwiseDeconvLineC4Sse(const float* src,
                              float* dst,
                              const float* weight,
                              size_t width,
                              size_t dstPixelStep,
                              size_t kernelX,
                              size_t kernelY,
                              size_t dilateXStep,
                              size_t dilateYStep);
void depthwiseWinogradSourceTransformSse(const float* source,
                                         float* dest,
                                         size_t unitCount,
                                         size_t sourceWidth,
                                         size_t padX,
                                         size_t unitStart,
                                         size_t unitEnd);
void depthwiseWinogradMultiplyTransformSse(const float* const* rows,
                                           const float* weights,
                                           float* dest,
                                           size_t rowCount,
                                           size_t outputWidth,
                                           const float* bias,
                                           const float* postParameters);
void depthwiseWinogradMultiplyTransform3Sse(const float* const* rows,
                                            const float* weights,
                                            float* dest,
                                            size_t outputWidth,
                                            const float* bias,
                                            const float* postParameters);
// 256-bit forms: the line kernel two output pixels at a time, the row
// transforms a whole unit (or two of its four values) at a time; call only
// where the CPU has AVX2.
void depthwiseConvLineC4Avx2(float* dst,
                             const float* src,
                             const float* weight,
                             size_t width,
                             size_t srcPixelStep,
                             size_t kernelX,
                             size_t kernelY,
                             size_t dilateXStep,
                             size_t dilateYStep,
                             size_t height,
                             size_t srcRowStep,
                             size_t dstRowStep);
void depthwiseWinogradSourceTransformAvx2(const float* source,
                                          float* dest,
                                          size_t unitCount,
                                          size_t sourceWidth,
                                          size_t padX,
                                          size_t unitStart,
                                          size_t unitEnd);
void depthwiseWinogradMultiplyTransformAvx2(const float* const* rows,
                                            const float* weights,
                                            float* dest,
                                            size_t rowCount,
                                            size_t outputWidth,
                                            const float* bias,
                                            const float* postParameters);
void depthwiseWinogradMultiplyTransform3Avx2(const float* const* rows,
                                             const float* weights,
                                             float* dest,
                                             size_t outputWidth,
                                             const float* bias,
                                             const float* postParameters);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_DEPTHWISE_KERNELS_H_
