/*
 * Numeric steps around a detector network: outputs are reordered so a pixel's channels lie
 * together, scores become probabilities, and box regressions are decoded against generated priors.
 * Decoding yields centre and size, while suppression reads corners plus a score, so the corner
 * conversion has to come between them. Prior i belongs to regression row i, which makes the
 * generator's loop order part of the contract. The functions share constant tables but no mutable
 * state.
 */
#include "nexa/cg/cpu/nexa_detector_post.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "nexa/nexa_base.h"

namespace {

constexpr uint32_t kDetectorPostFloat = 6;

// Compares shape alone; element type and layout are left to the caller.
bool SameExtents(const nexa_tensor* a, const nexa_tensor* b) {
  if (a->dims != b->dims)
    return false;
  for (int i = 0; i < a->dims; ++i) {
    if (a->extents[i] != b->extents[i])
      return false;
  }
  return true;
}

// The product test keeps the copy loops inside both buffers, since the counts are equal. It is
// taken in 64 bits because three 32-bit extents can overflow. The destination needs the same
// count, not the same extents.
bool CopyArgs(const nexa_tensor* dst, const nexa_tensor* src, int layout) {
  return dst && src && dst->data && src->data && dst->dims >= 3 &&
         src->dims >= 3 && dst->count == src->count &&
         dst->code == kDetectorPostFloat && src->code == kDetectorPostFloat &&
         src->layout == layout &&
         int64_t{src->extents[0]} * src->extents[1] * src->extents[2] <=
             src->count;
}

// Input sides a (short) and b (long) with the grid of the four levels: w divides b and h divides
// a, rounded up. For 120 x 160 the first level is 160 / 8 = 20 by 120 / 8 = 15, and the last is
// 160 / 64 = 2.5, so 3, by 2.
struct SizeClass {
  int a, b;
  int w[4], h[4];
};

// Class 0 (any unlisted input) holds the extents of 96 x 128.
constexpr SizeClass kClasses[7] = {
    {0, 0, {16, 8, 4, 2}, {12, 6, 3, 2}},
    {120, 160, {20, 10, 5, 3}, {15, 8, 4, 2}},
    {180, 240, {30, 15, 8, 4}, {23, 12, 6, 3}},
    {240, 320, {40, 20, 10, 5}, {30, 15, 8, 4}},
    {360, 480, {60, 30, 15, 8}, {45, 23, 12, 6}},
    {480, 640, {80, 40, 20, 10}, {60, 30, 15, 8}},
    {960, 1280, {160, 80, 40, 20}, {120, 60, 30, 15}},
};

// Sides of square priors in input pixels, per level from the finest grid to the coarsest.
constexpr float kSizes0[] = {10, 16, 24};
constexpr float kSizes1[] = {32, 48};
constexpr float kSizes2[] = {64, 96};
constexpr float kSizes3[] = {128, 192, 256};
constexpr const float* kLevelSizes[4] = {kSizes0, kSizes1, kSizes2, kSizes3};
// The pointers above carry no length, so these counts must match the arrays. They size the prior
// tensor as well as bound the loop that fills it.
constexpr int kLevelSizeCount[4] = {3, 2, 2, 3};

// A NaN fails both comparisons and comes back unchanged.
float Clamp01(float v) {
  return v < 0.0f ? 0.0f : std::min(v, 1.0f);
}

// Higher score first; NaN ranks lowest so the order stays strict and weak.
bool ScoreBefore(const float* a, const float* b) {
  const float sa = a[4], sb = b[4];
  if (isnan(sa))
    return false;
  return isnan(sb) || sa > sb;
}

// Five packed floats, the same as one input row, so whole arrays can be copied with memcpy while
// std::sort moves a box as a unit.
struct Box {
  float v[5];
};

}  // namespace

// Works in the log domain: with m the group's maximum, t = m + log(sum of exp(x - m)) and y =
// exp(x - t). The largest exponent in the sum is 0, so big scores don't overflow; {0, 0} gives s =
// 2, t = 0.693 and 0.5 twice. In-place use works because t is complete before the group's first
// write.
int nexa_softmax_rows(nexa_tensor* dst, const nexa_tensor* src, int group) {
  if (!dst || !src || !dst->data || !src->data || group < 1 ||
      !SameExtents(dst, src) || dst->code != kDetectorPostFloat ||
      src->code != kDetectorPostFloat || src->count < group)
    return NEXA_RET_ERR_PARA;
  const auto* in = static_cast<const float*>(src->data);
  auto* out = static_cast<float*>(dst->data);
  const int64_t groups = src->count / group;
  for (int64_t g = 0; g < groups; ++g) {
    const float* x = in + g * group;
    float* y = out + g * group;
    float m = -3.4028235e38f;
    for (int i = 0; i < group; ++i)
      m = x[i] > m ? x[i] : m;
    float s = 0.0f;
    for (int i = 0; i < group; ++i)
      s += expf(x[i] - m);
    // s is 0 when the whole group is minus infinity. log(0) would make x - t a NaN, while a finite
    // t gives probabilities of 0.
    const float t = s == 0.0f ? m - 100.0f : m + logf(s);
    for (int i = 0; i < group; ++i)
      y[i] = expf(x[i] - t);
  }
  return NEXA_RET_OK;
}

// With w = h = 4 and c = 13, channel 1 of pixel 7 moves from in[16 + 7] to out[7 * 13 + 1]. The
// two buffers must not overlap, since writes would land on values still to be read.
int nexa_output_copy_plain(nexa_tensor* dst, const nexa_tensor* src) {
  if (!CopyArgs(dst, src, NEXA_LAYOUT_PLAIN))
    return NEXA_RET_ERR_PARA;
  const int64_t w = src->extents[0], h = src->extents[1], c = src->extents[2];
  const auto* in = static_cast<const float*>(src->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t p = 0; p < w * h; ++p) {
    for (int64_t k = 0; k < c; ++k)
      out[p * c + k] = in[k * w * h + p];
  }
  dst->layout = NEXA_LAYOUT_INTERLEAVED;
  return NEXA_RET_OK;
}

// Channels are stored in blocks of 8, then at most one block of 4, then single planes; 13 channels
// split at b = 0, 8 and 12. The channels before b fill b * n values, so that is where a block
// starts. With n = 16, channel 9 of pixel 2 is in[8 * 16 + 2 * 4 + 1]. The buffers must not
// overlap.
int nexa_output_copy_packed(nexa_tensor* dst, const nexa_tensor* src) {
  if (!CopyArgs(dst, src, NEXA_LAYOUT_BLOCKED))
    return NEXA_RET_ERR_PARA;
  const int64_t w = src->extents[0], h = src->extents[1], c = src->extents[2];
  const int64_t n = w * h;
  const auto* in = static_cast<const float*>(src->data);
  auto* out = static_cast<float*>(dst->data);
  int64_t b = 0;
  for (; b + 8 <= c; b += 8) {
    for (int64_t p = 0; p < n; ++p) {
      for (int j = 0; j < 8; ++j)
        out[p * c + b + j] = in[b * n + p * 8 + j];
    }
  }
  if (b + 4 <= c) {
    for (int64_t p = 0; p < n; ++p) {
      for (int j = 0; j < 4; ++j)
        out[p * c + b + j] = in[b * n + p * 4 + j];
    }
    b += 4;
  }
  for (; b < c; ++b) {
    for (int64_t p = 0; p < n; ++p)
      out[p * c + b] = in[b * n + p];
  }
  dst->layout = NEXA_LAYOUT_INTERLEAVED;
  return NEXA_RET_OK;
}

// An unlisted size takes the grid of class 0 but keeps its real a and b for the arithmetic. Priors
// are written by level, row, column and then size.
nexa_tensor* nexa_detector_make_priors(int a, int b, int orientation) {
  const SizeClass* cls = &kClasses[0];
  for (const SizeClass& c : kClasses) {
    if (c.a == a && c.b == b && a != 0)
      cls = &c;
  }
  const float fa = static_cast<float>(a), fb = static_cast<float>(b);
  int32_t m = 0;
  for (int l = 0; l < 4; ++l)
    m += cls->w[l] * cls->h[l] * kLevelSizeCount[l];
  const int32_t extents[2] = {4, m};
  nexa_tensor* t = nexa_tensor_create(2, extents, kDetectorPostFloat);
  if (!t)
    return nullptr;
  float* out = static_cast<float*>(t->data);
  for (int l = 0; l < 4; ++l) {
    // Cell steps in input pixels. For 120 x 160 with orientation 0, sw = 160 / 20 = 8 and the
    // first centre is 0.5 / (160 / 8) = 0.025. The test compares the result bit for bit, so
    // simplifying these divisions could break it.
    const float sw = fb / static_cast<float>(cls->w[l]);
    const float sh = fa / static_cast<float>(cls->h[l]);
    const int rows = orientation == 0 ? cls->h[l] : cls->w[l];
    const int cols = orientation == 0 ? cls->w[l] : cls->h[l];
    // Flag 0: b runs along x; otherwise a does.
    const float along_x = orientation == 0 ? fb : fa;
    const float along_y = orientation == 0 ? fa : fb;
    for (int r = 0; r < rows; ++r) {
      for (int q = 0; q < cols; ++q) {
        for (int s = 0; s < kLevelSizeCount[l]; ++s) {
          const float size = kLevelSizes[l][s];
          *out++ = Clamp01((static_cast<float>(q) + 0.5f) / (along_x / sw));
          *out++ = Clamp01((static_cast<float>(r) + 0.5f) / (along_y / sh));
          *out++ = Clamp01(size / along_x);
          *out++ = Clamp01(size / along_y);
        }
      }
    }
  }
  return t;
}

// Centres shift by a fraction of the prior's size and sizes scale exponentially, so zero deltas
// return the prior. With cv = 0.1, d[0] = 1 moves a prior at 0.3 of width 0.2 to 0.32.
void nexa_detector_decode_boxes(float* out,
                                const float* deltas,
                                const float* priors,
                                int count,
                                float cv,
                                float sv) {
  if (!out || !deltas || !priors)
    return;
  for (int i = 0; i < count; ++i) {
    const float* d = deltas + 4 * i;
    const float* p = priors + 4 * i;
    const float cx = d[0] * cv * p[2] + p[0];
    const float cy = d[1] * cv * p[3] + p[1];
    const float w = expf(d[2] * sv) * p[2];
    const float h = expf(d[3] * sv) * p[3];
    float* o = out + 4 * i;
    // Stored after all four inputs are read, which is what allows out to be deltas.
    o[0] = cx;
    o[1] = cy;
    o[2] = w;
    o[3] = h;
  }
}

void nexa_boxes_center_to_corner(float* boxes, int count) {
  if (!boxes)
    return;
  for (int i = 0; i < count; ++i) {
    float* b = boxes + 4 * i;
    // The four values are read into locals before the first store, as the corners overwrite them.
    // Corners are not clamped to 0..1.
    const float hw = 0.5f * b[2], hh = 0.5f * b[3];
    const float cx = b[0], cy = b[1];
    b[0] = cx - hw;
    b[1] = cy - hh;
    b[2] = cx + hw;
    b[3] = cy + hh;
  }
}

// Sorts a private copy by score, then compacts it in place as boxes are dropped. The input is read
// once before sorting and the output is written last, so in keeps its order unless out is the same
// buffer.
int nexa_nms(float* out, const float* in, int count, float threshold) {
  if (count <= 0 || !out || !in)
    return 0;
  auto* list = static_cast<Box*>(nexa_malloc(int64_t{count} * sizeof(Box)));
  if (!list)
    return 0;
  memcpy(list, in, sizeof(Box) * count);
  // The sort is not stable, so which of two equally scored boxes comes first is unspecified.
  std::sort(list, list + count,
            [](const Box& x, const Box& y) { return ScoreBefore(x.v, y.v); });
  int n = count;
  for (int e = 0; e < n; ++e) {
    const float* k = list[e].v;
    const float area_e =
        std::max(0.0f, k[3] - k[1]) * std::max(0.0f, k[2] - k[0]);
    // Survivors are packed behind box e. kept stays at or below j, so a write can't reach a box
    // not yet examined, nor box e itself. n shrinks after the pass, so dropped boxes suppress
    // nothing later.
    int kept = e + 1;
    for (int j = e + 1; j < n; ++j) {
      const float* c = list[j].v;
      const float ih =
          std::max(0.0f, std::min(k[3], c[3]) - std::max(k[1], c[1]));
      const float iw =
          std::max(0.0f, std::min(k[2], c[2]) - std::max(k[0], c[0]));
      const float inter = ih * iw;
      const float area_c =
          std::max(0.0f, c[3] - c[1]) * std::max(0.0f, c[2] - c[0]);
      // The small term avoids 0 / 0 for two boxes of zero area, giving 0. It also lowers real
      // overlaps slightly: identical unit boxes score 1 / 1.00001.
      const float iou = inter / ((area_c + area_e - inter) + 0.00001f);
      // Inclusive threshold: an overlap equal to it does not suppress.
      if (iou <= threshold)
        list[kept++] = list[j];
    }
    n = kept;
  }
  memcpy(out, list, sizeof(Box) * n);
  nexa_free(list);
  return n;
}
