/*
 * Smooths the samples on both sides of a block edge, line by line, in portable code. The four
 * public functions differ only in the steps they pass: one distance walks across the edge, the
 * other along it, so one routine serves both directions. That routine splits the edge into four
 * segments, and each segment's lines are tested against the alpha and beta thresholds before being
 * changed.
 */
#include "codec/h264/encoder/deblock_filter.h"

#include <algorithm>
#include <cstdlib>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

uint8_t DeblockClip(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Filters `n` lines of one segment; `step` walks across the edge, `pitch`
// along it. Returns whether any line was filtered.
bool DeblockSegment(uint8_t* q0p,
                    int32_t step,
                    int32_t pitch,
                    int32_t n,
                    bool chroma,
                    int32_t tc0,
                    const SDeblockEdge& e) {
  bool any = false;
  for (int32_t k = 0; k < n; ++k) {
    uint8_t* q = q0p + k * pitch;
    // The samples are copied to locals before anything is written, so every formula below works on
    // unfiltered values.
    const int32_t p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
    // A large step is taken as picture content and left alone. With iAlpha at 0 no line passes.
    if (std::abs(p0 - q0) >= e.iAlpha || std::abs(p1 - p0) >= e.iBeta ||
        std::abs(q1 - q0) >= e.iBeta)
      continue;
    any = true;
    if (chroma) {
      if (e.bStrong) {
        q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
        q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
      } else {
        // Chroma's bound is one above the segment's, so a bound of 0 still allows a change of 1.
        const int32_t tc = tc0 + 1;
        // For p1 98, p0 100, q0 110, q1 112 and tc0 2: (40 - 14 + 4) >> 3 = 3, within tc = 3,
        // giving 103 and 107.
        const int32_t d =
            std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
        q[-step] = DeblockClip(p0 + d);
        q[0] = DeblockClip(q0 - d);
      }
      continue;
    }
    const int32_t p2 = q[-3 * step], q2 = q[2 * step];
    // Each side is judged flat on its own, so one side may be changed deeper than the other.
    const bool ap = std::abs(p2 - p0) < e.iBeta;
    const bool aq = std::abs(q2 - q0) < e.iBeta;
    if (e.bStrong) {
      // The wide smoothing also needs a small step: with iAlpha 40 the limit is 12. The strong
      // luma filter reads four samples a side and changes at most three.
      const bool small = std::abs(p0 - q0) < ((e.iAlpha >> 2) + 2);
      const int32_t p3 = q[-4 * step], q3 = q[3 * step];
      if (ap && small) {
        q[-step] =
            static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        q[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        q[-3 * step] =
            static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
      } else {
        q[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
      }
      if (aq && small) {
        q[0] =
            static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        q[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        q[2 * step] =
            static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
      } else {
        q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
      }
      continue;
    }
    // With tc0 0 and neither side flat, tc is 0 and nothing changes, yet the line still counts as
    // filtered.
    const int32_t tc = tc0 + (ap ? 1 : 0) + (aq ? 1 : 0);
    const int32_t d =
        std::clamp((((q0 - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    q[-step] = DeblockClip(p0 + d);
    q[0] = DeblockClip(q0 - d);
    // The result lies between p1 and an average of samples, so it needs no clipping to 0..255.
    if (ap)
      q[-2 * step] = static_cast<uint8_t>(
          p1 +
          std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
    if (aq)
      q[step] = static_cast<uint8_t>(
          q1 +
          std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
  }
  return any;
}

int32_t DeblockEdgeLines(uint8_t* q0,
                         int32_t step,
                         int32_t pitch,
                         int32_t lines,
                         bool chroma,
                         const SDeblockEdge& e) {
  int32_t n = 0;
  for (int32_t s = 0; s < 4; ++s) {
    // A negative bound skips the segment even for a strong edge, so strong segments need bounds of
    // 0 or more.
    if (e.iTc0[s] < 0)
      continue;
    n += DeblockSegment(q0 + s * lines * pitch, step, pitch, lines, chroma,
                        e.iTc0[s], e);
  }
  return n;
}

}  // namespace

int32_t DeblockLumaVerEdge(uint8_t* q0, int32_t stride, const SDeblockEdge* e) {
  // Across a vertical edge the next sample is 1 away and the next line a stride away; a horizontal
  // edge swaps the two.
  return DeblockEdgeLines(q0, 1, stride, 4, false, *e);
}

int32_t DeblockLumaHorEdge(uint8_t* q0, int32_t stride, const SDeblockEdge* e) {
  return DeblockEdgeLines(q0, stride, 1, 4, false, *e);
}

int32_t DeblockChromaVerEdge(uint8_t* q0,
                             int32_t stride,
                             const SDeblockEdge* e) {
  return DeblockEdgeLines(q0, 1, stride, 2, true, *e);
}

int32_t DeblockChromaHorEdge(uint8_t* q0,
                             int32_t stride,
                             const SDeblockEdge* e) {
  return DeblockEdgeLines(q0, stride, 1, 2, true, *e);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
