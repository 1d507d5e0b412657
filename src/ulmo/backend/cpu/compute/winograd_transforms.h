// The one-dimensional Winograd transforms of the float convolution on
// vectors of 4 channels, their selectors (the core table's entries) and the
// two block-matrix coefficient products with zero skipping.
//
// Tiles of alpha = unit + kernel - 1 points use the interpolation points
// 0, 1, -1, 2, -2, 3, -3 (the first alpha - 1) and infinity. The source
// transform applies the unnormalised input rows (the row of point p holds
// the coefficients of M(x) / (x - p), M being the product of x - p over the
// finite points); the kernel rows carry the normalising divisions (the
// transform builder's G), so the destination transform is the plain
// evaluation at the points.
//
//   auto src = Ulmo::selectWinogradSourceTransform(6, 6);
//   src(tileRow, transformedRow, 4, 4);   // 6 vectors in, 6 out
#ifndef ULMO_BACKEND_CPU_COMPUTE_WINOGRAD_TRANSFORMS_H_
#define ULMO_BACKEND_CPU_COMPUTE_WINOGRAD_TRANSFORMS_H_

#include <cstddef>

namespace Ulmo {

// (source, destination, source stride, destination stride), strides in
// floats between consecutive 4-float vectors.
using WinogradTransformFn = void (*)(const float* source,
                                     float* destination,
                                     size_t sourceStride,
                                     size_t destinationStride);
// (source, destination, destination stride): alpha rows of 12 tiles x 4
// channels, rearranged in place to channel-major, then transformed into the
// packed order of a 12-column product input.
using WinogradPackTransformFn = void (*)(float* source,
                                         float* destination,
                                         size_t destinationStride);

// (4, 4), (6, 6) and (8, 8); null otherwise.
WinogradTransformFn selectWinogradSourceTransform(int alphaX, int alphaY);
// Alpha 4 with unit 2 or 3, 6 with 2 to 5, 8 with 2 to 7; null otherwise.
WinogradTransformFn selectWinogradDestTransform(int alpha, int unit);
// Only for ePack 12, lPack 1 and packCUnit 4 with square alpha 4, 6 or 8;
// otherwise prints "Can not find function for ePack:%d, packCUnit:%d\n" and
// answers null.
WinogradPackTransformFn selectWinogradSourceTransformPack(int alphaX,
                                                          int alphaY,
                                                          int ePack,
                                                          int lPack,
                                                          int packCUnit);

// Block products: a block is n vectors of 4 floats; blocks of an R x S
// block matrix row after row. Every output block is zeroed first, and a
// coefficient equal to zero (either sign) is skipped, so NaN or infinity in
// the blocks it would have scaled leaves no trace.
// C (h x w) = B^T A with A K x w blocks and B[k][i] at k * h + i.
void coefficientProductLeftC4(const float* A,
                              const float* B,
                              float* C,
                              size_t w,
                              size_t h,
                              size_t K,
                              size_t n);
// C (h x w) = A B with A h x K blocks and B[k][j] at k * h + j.
void coefficientProductRightC4(const float* A,
                               const float* B,
                               float* C,
                               size_t w,
                               size_t h,
                               size_t K,
                               size_t n);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_WINOGRAD_TRANSFORMS_H_
