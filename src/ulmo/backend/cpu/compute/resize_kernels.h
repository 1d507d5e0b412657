// Resampling of packed (NC4HW4) float planes: nearest neighbour (floor or
// rounded), bilinear over prepared tables and bicubic (cubic convolution,
// A = -0.75), plus the cubic helpers the bicubic passes use. Output column
// x reads source coordinate x * scaleX + offsetX (in float), row y likewise;
// every source index is clamped to the plane.
//
//   Ulmo::ResizePlanes p{src, dst, /*planes=*/blocks * batch, inW, inH,
//                        outW, outH};
//   Ulmo::resizeNearestC4(p, 0.5f, 0.5f, 0.0f, 0.0f, /*threads=*/4);
//
// Planes are consecutive: a packed tensor keeps [channel block][batch]
// [row][column][4], so plane (g * N + n) starts at its index times
// H * W * 4. Each plane is independent, so results do not depend on the
// thread count.
#ifndef ULMO_BACKEND_CPU_COMPUTE_RESIZE_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_RESIZE_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

struct ResizePlanes {
  const float* src = nullptr;
  float* dst = nullptr;
  int planes = 0;
  int inW = 0, inH = 0;
  int outW = 0, outH = 0;
};

// floor(v) limited to [0, extent - 1]; 0 for NaN. Taking the floor and the
// clamp in float keeps huge or non-finite coordinates out of int conversion.
int clampedFloor(float v, int extent);

void resizeNearestC4(const ResizePlanes& p,
                     float scaleX,
                     float scaleY,
                     float offsetX,
                     float offsetY,
                     int threads);
// As nearest, with floor(s + 0.499).
void resizeNearestRoundC4(const ResizePlanes& p,
                          float scaleX,
                          float scaleY,
                          float offsetX,
                          float offsetY,
                          int threads);
void resizeBicubicC4(const ResizePlanes& p,
                     float scaleX,
                     float scaleY,
                     float offsetX,
                     float offsetY,
                     int threads);

// Bilinear tables of one axis: for each output index i, s = i * scale +
// offset, positions[2i] and [2i + 1] = floor(s) and floor(s) + 1 clamped,
// factors[i] = s - floor(s) (the weight of the second).
void bilinearTable(int outCount,
                   int inCount,
                   float scale,
                   float offset,
                   int32_t* positions,
                   float* factors);
// `lineBuffer` holds threads * 2 * outW * 4 floats: two horizontally
// interpolated rows per task, reused while consecutive output rows read the
// same source rows. Task k takes planes k, k + threads, ...
void resizeBilinearC4(const ResizePlanes& p,
                      const int32_t* widthPosition,
                      const float* widthFactor,
                      const int32_t* heightPosition,
                      const float* heightFactor,
                      float* lineBuffer,
                      int threads);

// Cubic convolution weights for fraction t between the second and third of
// four neighbours: w[0..3] = w(1 + t), w(t), w(1 - t), w(2 - t).
void cubicWeights(float t, float w[4]);
// dst = p0 w(1 + t) + p1 w(t) + p2 w(1 - t) + p3 w(2 - t), lane by lane.
void cubicPack(float* dst,
               const float* p0,
               const float* p1,
               const float* p2,
               const float* p3,
               float t);
// Output pack i from the source packs index[4i .. 4i + 3] at fraction[i].
void cubicRow(float* dst,
              const float* src,
              const int32_t* index,
              const float* fraction,
              size_t count);
// Output pack k from rows r0 .. r3 at pack k, fraction t.
void cubicColumn(float* dst,
                 const float* r0,
                 const float* r1,
                 const float* r2,
                 const float* r3,
                 float t,
                 size_t count);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_RESIZE_KERNELS_H_
