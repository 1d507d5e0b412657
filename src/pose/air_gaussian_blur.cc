/*
 * Blurs an image of 8-bit or float pixels with a Gaussian, split into a horizontal and a vertical
 * pass. air_gaussian_blur checks its arguments, settles the kernel size, builds weights that add
 * up to about 1, and hands BlurRunner one callback per pass. The runner mirrors the image at its
 * borders and keeps just enough filtered rows for the vertical pass. The result is 0 on success,
 * 256 for rejected arguments, 257 when memory runs out and 258 when the kernel would be too large.
 */
#include "pose/air_gaussian_blur.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Kernel sizes are odd, so the largest one accepted is 255.
constexpr int kMaxTaps = 256;

// Reflect-101: -i maps to i, size - 1 + i to size - 1 - i, repeated.
int Reflect101(int i, int size) {
  // With a single element the loop below would swing between -1 and 1 forever.
  if (size == 1)
    return 0;
  // One pass may not be enough when the kernel is wider than the image: for size 3, -5 becomes 5,
  // then -1, then 1.
  while (i < 0 || i >= size) {
    if (i < 0)
      i = -i;
    if (i >= size)
      i = 2 * (size - 1) - i;
  }
  return i;
}

// Horizontally filtered rows of the source, `size` of them in a ring (slot
// = row mod size): every output row needs only the rows within `c` of it,
// and a source row is filtered before the output row of the same index is
// written, which is what makes blurring in place safe.
template <typename T, typename H>
class BlurRunner {
 public:
  BlurRunner(int width, int height, int channels, int size)
      : width_(width), height_(height), channels_(channels), size_(size) {}

  // Must succeed before run, which relies on both buffers and on ring_row_.
  bool allocate() {
    const size_t row = static_cast<size_t>(width_) * channels_;
    // Rows rounded up to 32 elements, one block aligned to 32 bytes.
    const size_t ringRow = (row + 31) / 32 * 32;
    // Room for the mirrored pixels on both sides: width 10 and size 5 give 14 pixels.
    extended_.reset(new (
        std::nothrow) T[(static_cast<size_t>(width_) + size_ - 1) * channels_]);
    ring_.reset(new (std::nothrow) H[ringRow * size_]);
    ring_row_ = ringRow;
    return extended_ && ring_;
  }

  template <typename FilterRow, typename FilterColumn>
  void run(const uint8_t* src,
           int srcStride,
           uint8_t* dst,
           int dstStride,
           FilterRow filterRow,
           FilterColumn filterColumn) {
    const int c = size_ / 2;
    int filtered = 0;  // source rows filtered so far
    std::vector<const H*> rows(static_cast<size_t>(size_));
    for (int y = 0; y < height_; ++y) {
      // The lowest source row this output row needs, held at the last row of the image.
      const int need = y + c < height_ - 1 ? y + c : height_ - 1;
      // With size 5, row 0 first filters source rows 0 to 2; each later output row adds one more
      // until the source runs out.
      while (filtered <= need) {
        const T* in = reinterpret_cast<const T*>(
            src + static_cast<size_t>(filtered) * srcStride);
        extend(in);
        filterRow(extended_.get(), slot(filtered));
        ++filtered;
      }
      // For y = 0 and size 5 this picks rows 2, 1, 0, 1, 2. Mirrored rows fall inside the same
      // window, so their slots have not been reused yet.
      for (int k = 0; k < size_; ++k)
        rows[k] = slot(Reflect101(y - c + k, height_));
      filterColumn(rows.data(), reinterpret_cast<T*>(
                                    dst + static_cast<size_t>(y) * dstStride));
    }
  }

 private:
  // With size 5, row 7 takes the slot of row 2, which no output row from 5 on needs.
  H* slot(int row) { return ring_.get() + (row % size_) * ring_row_; }

  void extend(const T* in) {
    const int c = size_ / 2;
    T* e = extended_.get();
    for (int j = 0; j < width_ + size_ - 1; ++j) {
      const int x = Reflect101(j - c, width_);
      // Copies whole pixels, so channels keep their order in the mirrored parts.
      std::memcpy(e + static_cast<size_t>(j) * channels_,
                  in + static_cast<size_t>(x) * channels_,
                  sizeof(T) * channels_);
    }
  }

  int width_;
  int height_;
  int channels_;
  int size_;
  // Counted in elements of H, not in bytes.
  size_t ring_row_ = 0;
  std::unique_ptr<T[]> extended_;
  std::unique_ptr<H[]> ring_;
};

}  // namespace

// Both images must have the same layout and may share memory. A positive ksize sets the kernel
// size, -2 halves the radius derived from sigma, and other values use that radius as it is.
int air_gaussian_blur(const void* src,
                      int width,
                      int height,
                      int srcStride,
                      int channels,
                      void* dst,
                      float sigma,
                      int dstWidth,
                      int dstHeight,
                      int dstStride,
                      int dstChannels,
                      bool isFloat,
                      int ksize) {
  // Written as !(sigma > 0.0f) so that NaN is rejected too.
  if (dstWidth != width || dstHeight != height || dstChannels != channels ||
      dstStride != srcStride || !src || !dst || !(sigma > 0.0f))
    return 256;
  if (width <= 0 || height <= 0 || channels <= 0)
    return 256;
  const int64_t rowBytes = static_cast<int64_t>(width) * channels *
                           (isFloat ? sizeof(float) : sizeof(uint8_t));
  // Float rows must start on a float boundary.
  if (srcStride < rowBytes || (isFloat && srcStride % sizeof(float) != 0))
    return 256;

  const float f = isFloat ? 4.0f : 3.0f;
  const double radius = std::ceil(static_cast<double>(f) * sigma);
  // Tested while still a double, so an infinite sigma stops here and never reaches the cast to
  // int.
  if (!(radius <= kMaxTaps))
    return 258;
  int r = static_cast<int>(radius);
  if (ksize == -2)
    r /= 2;
  // For 8-bit pixels sigma 1.5 gives radius 5 and 11 taps, or radius 2 and 5 taps when ksize is
  // -2. This limit applies even when an explicit ksize replaces n.
  const int n = 2 * (r > 1 ? r : 1) + 1;
  if (n > kMaxTaps)
    return 258;
  // An explicit size is bounded like the derived one: a larger kernel
  // would overflow the working-memory arithmetic.
  const int size = ksize > 0 ? (ksize | 1) : n;
  if (size > kMaxTaps)
    return 258;

  std::vector<float> w(static_cast<size_t>(size));
  {
    std::vector<long double> e(static_cast<size_t>(size));
    // The centre term is exp(0) = 1, so the sum is never zero when the weights are divided by it.
    double sum = 0.0;
    const long double mid = (size - 1) / 2;
    const long double s2 = 2.0L * static_cast<long double>(sigma) * sigma;
    for (int i = 0; i < size; ++i) {
      const long double d = i - mid;
      e[i] = std::exp(-(d * d) / s2);
      sum += static_cast<double>(e[i]);
    }
    for (int i = 0; i < size; ++i)
      w[i] = static_cast<float>(static_cast<double>(e[i]) / sum);
  }
  const int c = size / 2;
  const int ch = channels;
  const int row = width * channels;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);

  if (isFloat) {
    BlurRunner<float, float> runner(width, height, channels, size);
    if (!runner.allocate())
      return 257;
    runner.run(
        in, srcStride, out, dstStride,
        [&](const float* e, float* h) {
          for (int x = 0; x < row; ++x) {
            float s = 0.0f;
            // The extended row starts c pixels early, so k = c lands on the output pixel itself.
            // Steps of ch stay within one channel.
            for (int k = 0; k < size; ++k)
              s += w[k] * e[x + k * ch];
            h[x] = s;
          }
        },
        [&](const float* const* rows, float* o) {
          for (int x = 0; x < row; ++x) {
            // The weights are symmetric, so rows at equal distance are added first and share one
            // multiplication.
            float s = w[c] * rows[c][x];
            for (int k = 1; k <= c; ++k)
              s += w[c + k] * (rows[c - k][x] + rows[c + k][x]);
            o[x] = s;
          }
        });
    return 0;
  }

  std::vector<int32_t> q(static_cast<size_t>(size));
  // Fixed point with 8 fraction bits: a weight of 0.25 becomes 64.
  for (int i = 0; i < size; ++i)
    q[i] = static_cast<int16_t>(w[i] * 256.0f + 0.5f);
  // The ring holds bytes here, so values are rounded once after each pass.
  BlurRunner<uint8_t, uint8_t> runner(width, height, channels, size);
  if (!runner.allocate())
    return 257;
  runner.run(
      in, srcStride, out, dstStride,
      [&](const uint8_t* e, uint8_t* h) {
        for (int x = 0; x < row; ++x) {
          int32_t s = 0;
          for (int k = 0; k < size; ++k)
            s += q[k] * e[x + k * ch];
          // Adding 128 rounds to nearest: 25800 is about 100.8 * 256 and gives 101, not 100.
          h[x] = static_cast<uint8_t>((s + 128) >> 8);
        }
      },
      [&](const uint8_t* const* rows, uint8_t* o) {
        for (int x = 0; x < row; ++x) {
          int32_t s = q[c] * rows[c][x];
          for (int k = 1; k <= c; ++k)
            s += q[c + k] * (rows[c - k][x] + rows[c + k][x]);
          o[x] = static_cast<uint8_t>((s + 128) >> 8);
        }
      });
  return 0;
}
