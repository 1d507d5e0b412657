/*
 * Resizes planes of four interleaved floats per pixel by nearest, bilinear or bicubic sampling. An
 * output index becomes the source coordinate i * scale + offset; its clamped floor picks the
 * source pixels and its fraction gives the blend weights. Nearest copies pixels, while the other
 * two interpolate source rows horizontally into lines and then blend those lines vertically,
 * keeping lines in slots so that neighbouring output rows can reuse them. The bilinear resize
 * needs its position and factor tables filled beforehand, as bilinearTable does; the others build
 * their tables per call. Planes are divided among parallel tasks, and each task that needs lines
 * has its own.
 */
#include "ulmo/backend/cpu/compute/resize_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/parallel_for.h"

namespace Ulmo {
namespace resize_kernels_detail {

// One pixel's four lanes as one vector (SSE on x86, NEON on ARM): the same
// lane arithmetic, in the same order, as four scalar statements.
using F4 = float __attribute__((vector_size(16)));

// Copying through memcpy lets p have any alignment; dereferencing it as an F4 would require 16
// bytes.
inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store4(float* p, F4 v) {
  std::memcpy(p, &v, sizeof(v));
}
inline F4 splat(float f) {
  return F4{f, f, f, f};
}

// Computed afresh from i rather than by adding scale repeatedly, so rounding errors do not build
// up along a row.
float sourceCoordinate(int i, float scale, float offset) {
  return static_cast<float>(i) * scale + offset;
}

size_t planeSize(int w, int h) {
  return static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
}

// Runs fn(plane, task) for every plane, task t taking planes t, t + T, ...
template <typename Fn>
void forEachPlane(int planes, int threads, Fn&& fn) {
  // At least one task keeps the plane step above zero. With 7 planes and 3 threads, task 0 takes
  // planes 0, 3, 6, task 1 takes 1, 4 and task 2 takes 2, 5, so no two tasks write the same plane.
  const int tasks = std::max(1, std::min(threads, planes));
  platform::ParallelFor(tasks, [&](size_t t) {
    for (int plane = static_cast<int>(t); plane < planes; plane += tasks)
      fn(plane, static_cast<int>(t));
  });
}

// Rows held by a task's line slots. For each output row the needed source
// rows are matched in order: a slot already holding the row serves it;
// otherwise the first slot no earlier need of this output row took is
// refilled. Consecutive output rows that share source rows so reuse them.
template <int S>
class RowSlots {
 public:
  RowSlots(float* storage, size_t lineFloats) {
    for (int j = 0; j < S; ++j)
      line_[j] = storage + j * lineFloats;
    reset();
  }
  // Row numbers repeat in every plane, so a reset is needed before each new plane; otherwise a
  // line of the previous plane would be served. -1 matches no row, as clamped rows start at 0.
  void reset() { std::fill(held_, held_ + S, -1); }
  bool holds(int row) const { return std::count(held_, held_ + S, row) > 0; }

  // Fills use[i] with the line of rows[i]; fill(line, row) produces a line.
  template <typename Fill>
  void take(const int* rows, const float** use, Fill&& fill) {
    bool taken[S] = {};
    for (int i = 0; i < S; ++i) {
      int found = -1;
      for (int j = 0; j < S; ++j) {
        if (held_[j] == rows[i]) {
          found = j;
          break;
        }
      }
      if (found < 0) {
        // A free slot exists, since at most i < S slots are taken before need i. Holding {5, 6}
        // and asked for {6, 7}, slot 1 serves 6 and slot 0 is refilled with 7. Refilling a taken
        // slot would overwrite a line already handed out in use.
        for (int j = 0; j < S; ++j) {
          if (!taken[j]) {
            found = j;
            break;
          }
        }
        fill(line_[found], rows[i]);
        held_[found] = rows[i];
      }
      taken[found] = true;
      use[i] = line_[found];
    }
  }

 private:
  float* line_[S];
  int held_[S];
};

void nearest(const ResizePlanes& p,
             float scaleX,
             float scaleY,
             float offsetX,
             float offsetY,
             float bias,
             int threads) {
  if (p.planes < 1 || p.outW < 1 || p.outH < 1 || p.inW < 1 || p.inH < 1)
    return;
  std::vector<int32_t> columns(p.outW);
  // Each column and row is mapped once, not once per pixel. Columns are stored as float offsets,
  // hence the * 4, while rows stay row numbers and are scaled when the line is addressed.
  for (int x = 0; x < p.outW; ++x) {
    columns[x] =
        clampedFloor(sourceCoordinate(x, scaleX, offsetX) + bias, p.inW) * 4;
  }
  std::vector<int32_t> rows(p.outH);
  for (int y = 0; y < p.outH; ++y)
    rows[y] = clampedFloor(sourceCoordinate(y, scaleY, offsetY) + bias, p.inH);
  const size_t inPlane = planeSize(p.inW, p.inH);
  const size_t outPlane = planeSize(p.outW, p.outH);
  forEachPlane(p.planes, threads, [&](int plane, int) {
    const float* src = p.src + plane * inPlane;
    float* dst = p.dst + plane * outPlane;
    for (int y = 0; y < p.outH; ++y) {
      const float* line = src + static_cast<size_t>(rows[y]) * p.inW * 4;
      float* out = dst + static_cast<size_t>(y) * p.outW * 4;
      for (int x = 0; x < p.outW; ++x)
        std::memcpy(out + 4 * x, line + columns[x], 4 * sizeof(float));
    }
  });
}

}  // namespace resize_kernels_detail

namespace rkd = resize_kernels_detail;

// Clamps floor(v) into 0..extent - 1 and needs an extent of at least 1. For extent 5, -0.3 gives
// 0, 3.7 gives 3 and 9.2 gives 4. The upper bound is compared as a float before the cast, because
// converting a float outside int's range is undefined.
int clampedFloor(float v, int extent) {
  const float f = std::floor(v);
  if (!(f > 0.0f))  // also NaN
    return 0;
  const float last = static_cast<float>(extent - 1);
  return f >= last ? extent - 1 : static_cast<int>(f);
}

void resizeNearestC4(const ResizePlanes& p,
                     float scaleX,
                     float scaleY,
                     float offsetX,
                     float offsetY,
                     int threads) {
  rkd::nearest(p, scaleX, scaleY, offsetX, offsetY, 0.0f, threads);
}

// Adding 0.499 before the floor rounds to the nearest pixel with halves going down: 2.5 becomes
// 2.999 and gives 2, while 2.6 gives 3.
void resizeNearestRoundC4(const ResizePlanes& p,
                          float scaleX,
                          float scaleY,
                          float offsetX,
                          float offsetY,
                          int threads) {
  rkd::nearest(p, scaleX, scaleY, offsetX, offsetY, 0.499f, threads);
}

// Writes two neighbouring source indices and the second one's weight per output. With inCount 4,
// scale 0.5 and offset -0.25, i = 0 gives s = -0.25 and k = -1, so both indices clamp to 0 and the
// factor 0.75 blends the edge pixel with itself; i = 1 gives 0, 1 and 0.25.
void bilinearTable(int outCount,
                   int inCount,
                   float scale,
                   float offset,
                   int32_t* positions,
                   float* factors) {
  for (int i = 0; i < outCount; ++i) {
    const float s = rkd::sourceCoordinate(i, scale, offset);
    const float k = std::floor(s);
    positions[2 * i] = clampedFloor(k, inCount);
    positions[2 * i + 1] = clampedFloor(k + 1.0f, inCount);
    factors[i] = s - k;
  }
}

// The position tables hold pairs of pixel or row indices already clamped to the input. lineBuffer
// must have room for two lines of outW * 4 floats per task, at most min(threads, planes) tasks,
// because each task works in its own section.
void resizeBilinearC4(const ResizePlanes& p,
                      const int32_t* widthPosition,
                      const float* widthFactor,
                      const int32_t* heightPosition,
                      const float* heightFactor,
                      float* lineBuffer,
                      int threads) {
  if (p.planes < 1 || p.outW < 1 || p.outH < 1 || p.inW < 1 || p.inH < 1)
    return;
  threads = std::max(1, threads);
  const size_t lineFloats = static_cast<size_t>(p.outW) * 4;
  const size_t inPlane = rkd::planeSize(p.inW, p.inH);
  const size_t outPlane = rkd::planeSize(p.outW, p.outH);
  const int tasks = std::max(1, std::min(threads, p.planes));
  platform::ParallelFor(tasks, [&](size_t t) {
    rkd::RowSlots<2> slots(lineBuffer + t * 2 * lineFloats, lineFloats);
    for (int plane = static_cast<int>(t); plane < p.planes; plane += tasks) {
      const float* src = p.src + plane * inPlane;
      float* dst = p.dst + plane * outPlane;
      slots.reset();
      auto horizontal = [&](float* line, int row) {
        const float* in = src + static_cast<size_t>(row) * p.inW * 4;
        for (int x = 0; x < p.outW; ++x) {
          const rkd::F4 a = rkd::load4(in + 4 * widthPosition[2 * x]);
          const rkd::F4 b = rkd::load4(in + 4 * widthPosition[2 * x + 1]);
          const float f = widthFactor[x];
          rkd::store4(line + 4 * x,
                      a * rkd::splat(1.0f - f) + b * rkd::splat(f));
        }
      };
      for (int y = 0; y < p.outH; ++y) {
        const int32_t* rows = heightPosition + 2 * y;
        const rkd::F4 r = rkd::splat(heightFactor[y]);
        const rkd::F4 q = rkd::splat(1.0f - heightFactor[y]);
        float* out = dst + static_cast<size_t>(y) * lineFloats;
        // Two rows no slot holds and the next output row does not read
        // (downscaling): interpolate them straight into the output, the
        // same operations in the same order, without the slots' round trip.
        const int32_t* next = rows + 2;
        // The last row is tested first because it has no next pair to read. Rows {0, 1} followed
        // by {4, 5} take this path; {0, 1} followed by {1, 2} go through the slots, as row 1 is
        // needed again. The slots are left untouched here, so their contents stay valid.
        if (!slots.holds(rows[0]) && !slots.holds(rows[1]) &&
            (y + 1 == p.outH || (next[0] != rows[0] && next[0] != rows[1] &&
                                 next[1] != rows[0] && next[1] != rows[1]))) {
          const float* in0 = src + static_cast<size_t>(rows[0]) * p.inW * 4;
          const float* in1 = src + static_cast<size_t>(rows[1]) * p.inW * 4;
          for (int x = 0; x < p.outW; ++x) {
            const int32_t c0 = 4 * widthPosition[2 * x];
            const int32_t c1 = 4 * widthPosition[2 * x + 1];
            const rkd::F4 f = rkd::splat(widthFactor[x]);
            const rkd::F4 g = rkd::splat(1.0f - widthFactor[x]);
            const rkd::F4 h0 =
                rkd::load4(in0 + c0) * g + rkd::load4(in0 + c1) * f;
            const rkd::F4 h1 =
                rkd::load4(in1 + c0) * g + rkd::load4(in1 + c1) * f;
            rkd::store4(out + 4 * x, h1 * r + h0 * q);
          }
          continue;
        }
        const float* use[2];
        slots.take(rows, use, horizontal);
        // use[0] is the upper row and use[1] the lower: a height factor of 0.25 gives 0.75 of the
        // upper line plus 0.25 of the lower.
        for (size_t i = 0; i < lineFloats; i += 4) {
          rkd::store4(out + i,
                      rkd::load4(use[1] + i) * r + rkd::load4(use[0] + i) * q);
        }
      }
    }
  });
}

// Weights for the pixels at distances 1 + t, t, 1 - t and 2 - t, with t from 0 to 1. At t = 0 they
// are 0, 1, 0, 0, so the source pixel is reproduced; at t = 0.5 they are -0.09375, 0.59375,
// 0.59375, -0.09375, which sum to 1. The negative outer weights can push a result beyond the
// input's range.
void cubicWeights(float t, float w[4]) {
  // The kernel parameter -0.75 folded in: 1.25 s^3 - 2.25 s^2 + 1 on
  // [0, 1], -0.75 s^3 + 3.75 s^2 - 6 s + 3 on (1, 2).
  auto near = [](float s) { return (1.25f * s - 2.25f) * s * s + 1.0f; };
  auto far = [](float s) {
    return ((-0.75f * s + 3.75f) * s - 6.0f) * s + 3.0f;
  };
  w[0] = far(1.0f + t);
  w[1] = near(t);
  w[2] = near(1.0f - t);
  w[3] = far(2.0f - t);
}

void cubicPack(float* dst,
               const float* p0,
               const float* p1,
               const float* p2,
               const float* p3,
               float t) {
  float w[4];
  cubicWeights(t, w);
  rkd::store4(dst, rkd::load4(p0) * rkd::splat(w[0]) +
                       rkd::load4(p1) * rkd::splat(w[1]) +
                       rkd::load4(p2) * rkd::splat(w[2]) +
                       rkd::load4(p3) * rkd::splat(w[3]));
}

// index holds four pixel numbers per output pixel, turned into float offsets here. The weights are
// recomputed per pixel since each has its own fraction.
void cubicRow(float* dst,
              const float* src,
              const int32_t* index,
              const float* fraction,
              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t* k = index + 4 * i;
    cubicPack(dst + 4 * i, src + 4 * k[0], src + 4 * k[1], src + 4 * k[2],
              src + 4 * k[3], fraction[i]);
  }
}

// One fraction serves the whole row, so the weights are computed once before the loop. count is in
// pixels, which makes 4 * count floats.
void cubicColumn(float* dst,
                 const float* r0,
                 const float* r1,
                 const float* r2,
                 const float* r3,
                 float t,
                 size_t count) {
  float w[4];
  cubicWeights(t, w);
  const rkd::F4 w0 = rkd::splat(w[0]), w1 = rkd::splat(w[1]),
                w2 = rkd::splat(w[2]), w3 = rkd::splat(w[3]);
  for (size_t i = 0; i < 4 * count; i += 4) {
    rkd::store4(dst + i, rkd::load4(r0 + i) * w0 + rkd::load4(r1 + i) * w1 +
                             rkd::load4(r2 + i) * w2 + rkd::load4(r3 + i) * w3);
  }
}

void resizeBicubicC4(const ResizePlanes& p,
                     float scaleX,
                     float scaleY,
                     float offsetX,
                     float offsetY,
                     int threads) {
  if (p.planes < 1 || p.outW < 1 || p.outH < 1 || p.inW < 1 || p.inH < 1)
    return;
  // The neighbourhood starts at floor(s) - 1 for every coordinate: taking k
  // by truncation instead would pair a negative coordinate's fraction with
  // the wrong columns.
  std::vector<int32_t> columns(4 * static_cast<size_t>(p.outW));
  std::vector<float> fractions(p.outW);
  for (int x = 0; x < p.outW; ++x) {
    // For inW = 5, s = -0.3 gives k = -1 and columns -2, -1, 0, 1, clamped to 0, 0, 0, 1, with
    // fraction 0.7. At s = 3.6 the columns 2, 3, 4, 5 become 2, 3, 4, 4. Clamping repeats the edge
    // pixel.
    const float s = rkd::sourceCoordinate(x, scaleX, offsetX);
    const float k = std::floor(s);
    for (int j = 0; j < 4; ++j)
      columns[4 * x + j] = clampedFloor(k + static_cast<float>(j - 1), p.inW);
    fractions[x] = s - k;
  }
  std::vector<int32_t> rows(4 * static_cast<size_t>(p.outH));
  std::vector<float> rowFractions(p.outH);
  for (int y = 0; y < p.outH; ++y) {
    const float s = rkd::sourceCoordinate(y, scaleY, offsetY);
    const float k = std::floor(s);
    for (int j = 0; j < 4; ++j)
      rows[4 * y + j] = clampedFloor(k + static_cast<float>(j - 1), p.inH);
    rowFractions[y] = s - k;
  }
  const size_t lineFloats = static_cast<size_t>(p.outW) * 4;
  const size_t inPlane = rkd::planeSize(p.inW, p.inH);
  const size_t outPlane = rkd::planeSize(p.outW, p.outH);
  const int tasks = std::max(1, std::min(threads, p.planes));
  platform::ParallelFor(tasks, [&](size_t t) {
    // Allocated inside the task, so tasks never share lines, and once per task, so its planes
    // reuse the memory.
    std::vector<float> storage(4 * lineFloats);
    rkd::RowSlots<4> slots(storage.data(), lineFloats);
    for (int plane = static_cast<int>(t); plane < p.planes; plane += tasks) {
      const float* src = p.src + plane * inPlane;
      float* dst = p.dst + plane * outPlane;
      slots.reset();
      auto horizontal = [&](float* line, int row) {
        cubicRow(line, src + static_cast<size_t>(row) * p.inW * 4,
                 columns.data(), fractions.data(), p.outW);
      };
      for (int y = 0; y < p.outH; ++y) {
        const float* use[4];
        // When upscaling, successive output rows often need the same four source rows or just one
        // new one, so few lines are recomputed. Repeated rows at the edges share one slot.
        slots.take(rows.data() + 4 * y, use, horizontal);
        cubicColumn(dst + static_cast<size_t>(y) * lineFloats, use[0], use[1],
                    use[2], use[3], rowFractions[y], p.outW);
      }
    }
  });
}

}  // namespace Ulmo
