// Grid sampling kernels of the core function table: normalised grid pairs
// to pixel coordinates, and the sampling of one packed plane (4 channels a
// pixel) at those coordinates, bilinear or nearest, with zero or border
// padding.
#ifndef ULMO_BACKEND_CPU_COMPUTE_GRID_SAMPLE_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_GRID_SAMPLE_KERNELS_H_

namespace Ulmo {

// outH rows of outW (x, y) grid pairs, rows gridStride floats apart, into
// dense pixel-coordinate pairs: with alignCorners -1 and 1 are the first and
// last pixel centres, without them the outer pixel edges.
void gridSampleComputeCoordinates(float* dst,
                                  const float* grid,
                                  int inH,
                                  int inW,
                                  int outH,
                                  int outW,
                                  int gridStride,
                                  bool alignCorners);

// One 4-float vector per coordinate pair of `count` into dst. A pixel
// outside the plane reads as zero (zeroPadding) or as the nearest border
// pixel.
void gridSampleInterpolate(float* dst,
                           const float* src,
                           const float* coordinates,
                           int inH,
                           int inW,
                           int count,
                           bool nearest,
                           bool zeroPadding);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_GRID_SAMPLE_KERNELS_H_
