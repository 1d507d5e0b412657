/*
 * Turns slice entries into a start, step and count per input dimension, plus the output's extents.
 * The entries and their mask bits are gathered into one list, an ellipsis is expanded into
 * full-range entries, and a single pass then walks the list with a cursor over the input
 * dimensions. A new axis adds an output extent without moving the cursor, and a shrunk entry moves
 * the cursor without adding an extent.
 */
#include "ulmo/shape/strided_slice.h"

#include <algorithm>
#include <cstdio>

#include "ulmo/core/tensor.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace {

struct SliceEntry {
  int32_t begin = 0, end = 0, step = 1;
  bool bm = false, em = false, na = false, sh = false;
};

// ceil(a / b) for b > 0.
int64_t sliceCeilDiv(int64_t a, int64_t b) {
  // Integer division truncates toward zero, which already is the ceiling for a negative a: -3 / 2
  // gives -1. A positive a needs b - 1 added first: 3 / 2 becomes 4 / 2 = 2.
  return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

}  // namespace

bool planStridedSlice(const std::vector<int32_t>& extents,
                      const std::vector<int32_t>& begin,
                      const std::vector<int32_t>& end,
                      const std::vector<int32_t>& steps,
                      const StridedSliceMasks& masks,
                      StridedSlicePlan* plan) {
  const int D = static_cast<int>(extents.size());
  if (D < 1 || D > TensorDescription::kMaxDimensions)
    return false;
  if (__builtin_popcount(static_cast<uint32_t>(masks.ellipsis)) > 1) {
    UlmoPrint("only one non-zero bit is allowed in ellipsisMask\n");
    return false;
  }
  const int S = static_cast<int>(begin.size());
  if (S > kMaxStridedSliceEntries || end.size() < begin.size() ||
      steps.size() < begin.size()) {
    UlmoPrint("StridedSlice error: %d entries, at most %d\n", S,
              kMaxStridedSliceEntries);
    return false;
  }
  std::vector<SliceEntry> entries(S);
  for (int i = 0; i < S; ++i) {
    SliceEntry& e = entries[i];
    e.begin = begin[i];
    e.end = end[i];
    e.step = steps[i];
    e.bm = (masks.begin >> i) & 1;
    e.em = (masks.end >> i) & 1;
    e.na = (masks.newAxis >> i) & 1;
    e.sh = (masks.shrink >> i) & 1;
  }
  if (masks.ellipsis > 0) {
    int e = -1;
    for (int i = 0; i < S; ++i) {
      if ((masks.ellipsis >> i) & 1) {
        e = i;
        break;
      }
    }
    std::vector<SliceEntry> expanded(D);
    int k = 0;
    for (int d = 0; d < D; ++d) {
      if (d == e)
        ++k;
      // Entries after the ellipsis line up with the last slots. With D = 4, S = 2 and the ellipsis
      // at 0, slots 0 to 2 become full ranges and slot 3 takes entry 1.
      if (d < e || d > D - S + e) {
        if (k >= S) {
          UlmoPrint(
              "StridedSlice error: ellipsis expansion past the entries\n");
          return false;
        }
        expanded[d] = entries[k++];
      } else {
        expanded[d].begin = 0;
        expanded[d].end = extents[d];
        expanded[d].step = 1;
      }
    }
    entries = std::move(expanded);
  }
  // Refusals above this point leave the caller's plan untouched; later ones leave it partly
  // filled, so it is meaningful only after a true return.
  plan->dims.clear();
  plan->outputShape.clear();
  int c = 0;
  for (const SliceEntry& entry : entries) {
    if (entry.na) {
      plan->outputShape.push_back(1);
      continue;
    }
    if (c >= D) {
      UlmoPrint(
          "StridedSlice error: more entries than the input's %d dimensions\n",
          D);
      return false;
    }
    const int64_t x = extents[c];
    StridedSlicePlan::Dim dim;
    // A shrunk entry ignores its end and step, so a step of 0 is accepted here. The dimension
    // still gets a Dim of count 1, which keeps dims aligned with the input.
    if (entry.sh) {
      int64_t b = entry.bm ? 0 : entry.begin;
      if (b < 0)
        b += x;
      if (b < 0 || b >= x) {
        UlmoPrint("StridedSlice error: shrunk index %d outside extent %lld\n",
                  entry.begin, static_cast<long long>(x));
        return false;
      }
      dim.start = static_cast<int32_t>(b);
      dim.step = 1;
      dim.count = 1;
      plan->dims.push_back(dim);
      ++c;
      continue;
    }
    const int64_t s = entry.step;
    if (s == 0) {
      UlmoPrint("StridedSlice error: step 0\n");
      return false;
    }
    int64_t b, f;
    if (entry.bm) {
      b = s > 0 ? 0 : x - 1;
    } else {
      b = entry.begin;
      // Python's clamping: a start before the first element starts there
      // (a reverse slice from it is empty); it does not wrap around.
      if (b < 0)
        b += x;
      if (b < 0)
        b = s > 0 ? 0 : -1;
      if (s > 0)
        b = std::min(b, x);
      else
        b = std::min(b, x - 1);
    }
    if (entry.em) {
      // For a reverse slice the exclusive end is -1, one before element 0, so that element 0 is
      // included.
      f = s > 0 ? x : -1;
    } else {
      f = entry.end;
      if (f < 0)
        f += x;
      f = s > 0 ? std::clamp<int64_t>(f, 0, x) : std::clamp<int64_t>(f, -1, x);
    }
    // Extent 5, begin 4, end 1, step -2 gives ceil(3 / 2) = 2, the indices 4 and 2. A range
    // running the wrong way gives zero or less.
    const int64_t n = s > 0 ? sliceCeilDiv(f - b, s) : sliceCeilDiv(b - f, -s);
    // An empty slice may have b at -1 or at the extent, so its start is reset to 0.
    dim.start = static_cast<int32_t>(n > 0 ? b : 0);
    dim.step = static_cast<int32_t>(s);
    dim.count = static_cast<int32_t>(std::max<int64_t>(0, n));
    plan->dims.push_back(dim);
    plan->outputShape.push_back(dim.count);
    ++c;
  }
  for (; c < D; ++c) {
    StridedSlicePlan::Dim dim;
    dim.start = 0;
    dim.step = 1;
    dim.count = extents[c];
    plan->dims.push_back(dim);
    plan->outputShape.push_back(extents[c]);
  }
  if (static_cast<int>(plan->outputShape.size()) >
      TensorDescription::kMaxDimensions) {
    UlmoPrint("StridedSlice error: %d output dimensions\n",
              static_cast<int>(plan->outputShape.size()));
    return false;
  }
  return true;
}

}  // namespace Ulmo
