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

  // The same samples a row at a time, for a caller that uses each row while
  // it is in the cache: Start takes the plane and the grid (the plane must
  // outlive the rows), Row(y) gives output row `y`, valid until the next
  // call. Where the grid lies pixel for pixel on the plane the row is the
  // plane's own.
  void Start(const Plane& src, const Grid& grid, int32_t width);
  const uint8_t* Row(int32_t y);

  // Output row `y` before its blend: two source rows filtered across
  // (times 256) and the second one's weight of 1/256; a row is
  // (a (256 - wy) + b wy + 32768) >> 16. Valid until the next call.
  struct Taps {
    const uint16_t* a = nullptr;
    const uint16_t* b = nullptr;
    uint32_t wy = 0;
  };
  Taps RowTaps(int32_t y);
  // Whether the started plane's rows are its own.
  bool in_place() const { return in_place_; }

  // The loops this sampler runs.
  Simd simd() const {
    return avx2_ ? Simd::kAvx2 : vector_ ? Simd::kSsse3 : Simd::kPortable;
  }

 private:
  void PrepareColumns(int32_t src_w, double left, double step_x, int32_t width);
  // Source row `s` filtered across, times 256, into `out`.
  void FilterRow(const uint8_t* s, int32_t src_w, uint16_t* out) const;
  // Output row `y` of the started plane into `out`.
  void SampleRow(int32_t y, uint8_t* out);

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
  // Two source rows filtered across, times 256, and which rows they are.
  std::vector<uint16_t> rows_[2];
  int32_t cached_[2] = {-1, -1};
  // The started plane and grid, whether its rows are the plane's own, and
  // the row handed out otherwise.
  Plane plane_;
  Grid grid_;
  bool in_place_ = false;
  std::vector<uint8_t> out_row_;
};

}  // namespace avcore

#endif  // RENDER_PLANE_SAMPLER_H_
