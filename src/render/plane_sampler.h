// Bilinear sampling of one 8-bit plane at the centres of an output grid, as
// GL's texture units filter: weights of 1/256, clamped at the edges. The
// camera picture's CPU path scales its planes with it.
#ifndef RENDER_PLANE_SAMPLER_H_
#define RENDER_PLANE_SAMPLER_H_

#include <cstdint>
#include <vector>

namespace avcore {

class PlaneSampler {
 public:
  struct Plane {
    const uint8_t* data = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
  };
  // Where the output lies on the plane, in plane pixels: its top-left
  // corner and the size of one output pixel.
  struct Grid {
    double left = 0;
    double top = 0;
    double step_x = 1;
    double step_y = 1;
  };

  // The loops a sampler may run, lowest first; each gives the very same
  // bytes as the plain ones.
  enum class Simd { kPortable, kSsse3, kAvx2 };
  // The best the processor has, lowered by the environment variable
  // TAVO_RENDER_SIMD (portable, ssse3, avx2) so that one machine can run
  // every form; read once.
  static Simd MaxSimd();

  // Without `vector` only the plain loops run; with it, up to MaxSimd().
  explicit PlaneSampler(bool vector = true);
  // Up to `simd`, where the processor has it (the environment is not read).
  explicit PlaneSampler(Simd simd);

  // `width` x `height` samples of `src` into `dst`. The column taps are
  // kept while the plane's width, the grid across and the width stay the
  // same (a stream's frames).
  void Sample(const Plane& src,
              const Grid& grid,
              uint8_t* dst,
              int32_t dst_stride,
              int32_t width,
              int32_t height);

 private:
  void PrepareColumns(int32_t src_w, double left, double step_x, int32_t width);
  // Source row `s` filtered across, times 256, into `out`.
  void FilterRow(const uint8_t* s, int32_t src_w, uint16_t* out) const;

  bool vector_ = false;
  bool avx2_ = false;
  // The geometry the column taps were made for.
  int32_t columns_src_w_ = -1;
  int32_t columns_width_ = -1;
  double columns_left_ = 0;
  double columns_step_ = 0;
  // Per output column: the left texel and the right one's weight. Where a
  // column falls on the last texel it is taken as the right one of the pair
  // before, so that both texels lie inside the row.
  std::vector<int32_t> x0_;
  std::vector<uint16_t> wx_;
  // Per 8 columns, for the shuffling loop: where the 16 bytes holding all
  // their texels start in the row (-1 where they spread wider), and the
  // shuffles picking the left and the right texels from them.
  std::vector<int32_t> window_;
  std::vector<uint8_t> shuffles_;
  // Two source rows filtered across, times 256.
  std::vector<uint16_t> rows_[2];
};

}  // namespace avcore

#endif  // RENDER_PLANE_SAMPLER_H_
