/*
 * Turns a requested slice layout into macroblock counts per slice and records, for a layer, which
 * slice owns each macroblock. The split, fit and limit functions work only on the argument, so
 * they run before SetupSliceSegment, which allocates the map in the layer's sSliceSeg and has
 * BuildSliceMap fill it. The queries then read that record, and ReassignSliceMbMap rewrites the
 * map in place when the counts move. Setup and release must use the same allocator, since the
 * layer's record owns the map.
 */
#include "codec/h264/encoder/slice_segment.h"

#include <algorithm>
#include <cstring>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

int32_t BuildSliceMap(SSliceSegment* seg, const SSliceArgument* arg) {
  if (!seg || !arg || !seg->pOverallMbMap)
    return 1;
  // These two modes keep the map as allocated, so they depend on it starting out as all zeros.
  const uint32_t mode = seg->uiSliceMode;
  if (mode == SM_SINGLE_SLICE || mode == SM_SIZELIMITED_SLICE)
    return 1;
  const int32_t count = seg->iCountNumMb;
  // A raster request whose first count is zero means one slice per macroblock row. Rows past
  // iSliceCount are not written.
  if (mode == SM_RASTER_SLICE && arg->uiSliceMbNum[0] == 0) {
    const int32_t w = seg->iWidthInMbs;
    for (int32_t r = 0; r < seg->iSliceCount && (r + 1) * w <= count; ++r) {
      for (int32_t c = 0; c < w; ++c)
        seg->pOverallMbMap[r * w + c] = static_cast<int16_t>(r);
    }
    return 0;
  }
  int32_t first = 0;
  for (int32_t i = 0;
       i < seg->iSliceCount && i < kMaxSlicesNum && first < count; ++i) {
    // The clamp is done unsigned, before the cast, because a count above INT32_MAX would otherwise
    // turn negative.
    const int32_t want = static_cast<int32_t>(
        std::min<uint32_t>(arg->uiSliceMbNum[i], static_cast<uint32_t>(count)));
    const int32_t n = std::max(1, std::min(want, count - first));
    for (int32_t k = 0; k < n; ++k)
      seg->pOverallMbMap[first + k] = static_cast<int16_t>(i);
    first += want;
  }
  return 1;
}

// Counts are written even when the result is false: 7 macroblocks over 8 slices give seven zeros
// and a final 7. Only a slice number outside 1 to kMaxSlicesNum leaves the array untouched.
bool SplitSlicesEvenly(uint32_t m, SSliceArgument* arg) {
  const uint32_t n = arg->uiSliceNum;
  if (n == 0 || n > static_cast<uint32_t>(kMaxSlicesNum))
    return false;
  const uint32_t d = m / n;
  for (uint32_t i = 0; i + 1 < n; ++i)
    arg->uiSliceMbNum[i] = d;
  const int64_t last =
      static_cast<int64_t>(m) - static_cast<int64_t>(n - 1) * d;
  arg->uiSliceMbNum[n - 1] = static_cast<uint32_t>(std::max<int64_t>(last, 0));
  return d > 0 && last > 0;
}

bool SetAllSliceMbCounts(uint32_t count, SSliceArgument* arg) {
  const uint32_t n =
      std::min<uint32_t>(arg->uiSliceNum, static_cast<uint32_t>(kMaxSlicesNum));
  for (uint32_t i = 0; i < n; ++i)
    arg->uiSliceMbNum[i] = count;
  return true;
}

// Reads counts up to the first zero or until they cover the picture, then trims the last one or
// appends a slice for the remainder. For 120 macroblocks, 50, 50, 50 becomes 50, 50, 20, while 40,
// 30, 30 gains a fourth slice of 20. If all entries are used and still fall short, it fails and
// uiSliceNum stays as it was.
bool FitRasterSliceCounts(uint32_t total, SSliceArgument* s) {
  uint32_t sum = 0;
  uint32_t used = 0;
  while (used < static_cast<uint32_t>(kMaxSlicesNum) &&
         s->uiSliceMbNum[used] > 0) {
    sum += s->uiSliceMbNum[used];
    ++used;
    if (sum >= total)
      break;
  }
  if (sum < total) {
    if (used >= static_cast<uint32_t>(kMaxSlicesNum))
      return false;
    s->uiSliceMbNum[used++] = total - sum;
  } else if (sum > total) {
    s->uiSliceMbNum[used - 1] -= sum - total;
  }
  s->uiSliceNum = used;
  return true;
}

bool LimitSliceNumByRows(int32_t mb_w, int32_t mb_h, uint32_t* slice_num) {
  const int64_t group = RowGroupMbs(mb_w);
  const int64_t total = static_cast<int64_t>(mb_w) * mb_h;
  int64_t n = *slice_num;
  // Each step goes to the next lower even number, so 7 and 8 both drop to 6. An odd count survives
  // only if it fits at once, and 0 is turned into 1 below.
  while (n > 0 && n * group > total)
    n = (n - 1) & ~int64_t{1};
  if (n == *slice_num)
    return true;
  *slice_num = n == 0 ? 1 : static_cast<uint32_t>(n);
  return false;
}

bool SplitSlicesByRowGroups(int32_t mb_w, int32_t mb_h, SSliceArgument* arg) {
  const int64_t m = static_cast<int64_t>(mb_w) * mb_h;
  const int64_t n = arg->uiSliceNum;
  const int64_t g = RowGroupMbs(mb_w);
  if (n < 1 || n > kMaxSlicesNum || g <= 0)
    return false;
  if (n == 1) {
    arg->uiSliceMbNum[0] = static_cast<uint32_t>(m);
    return m >= g;
  }
  const int64_t a = m / n;
  // Rounds the average slice to the nearest number of row groups, in integers. With 300
  // macroblocks, 5 slices and groups of 40, the average 60 is 1.5 groups and becomes 2, so the
  // target is 80.
  const int64_t k = (a * 100 + g * 50) / (g * 100);
  const int64_t t = k * g;
  int64_t left = m;
  for (int64_t i = 0; i + 1 < n; ++i) {
    int64_t share;
    if (t < g) {
      share = g;
      if (left - g <= 0)
        return false;
    } else {
      share = t;
      // Keeps one row group back for each later slice, and cuts the share to whole groups when the
      // target exceeds what remains. In the example above the third slice has 140 left and may
      // take at most 60, so it gets 40; the result is 80, 80, 40, 40, 60.
      const int64_t most = left - (n - 1 - i) * g;
      if (t > most)
        share = most / g * g;
      if (share <= 0 || left - share <= 0)
        return false;
    }
    arg->uiSliceMbNum[i] = static_cast<uint32_t>(share);
    left -= share;
  }
  arg->uiSliceMbNum[n - 1] = static_cast<uint32_t>(left);
  return left >= g;
}

int32_t GetInitialSliceNum(const SSliceArgument* arg) {
  if (!arg)
    return -1;
  switch (arg->uiSliceMode) {
    case SM_SINGLE_SLICE:
    case SM_FIXEDSLCNUM_SLICE:
    case SM_RASTER_SLICE:
      return static_cast<int32_t>(arg->uiSliceNum);
    // The requested number is ignored here; the caller gets the upper limit.
    case SM_SIZELIMITED_SLICE:
      return kMaxSlicesNum;
    default:
      return -1;
  }
}

int32_t InitSlicePEncCtx(DqLayer* layer,
                         WelsCommon::CMemoryAlign* ma,
                         int32_t mb_w,
                         int32_t mb_h,
                         const SSliceArgument* arg) {
  if (!layer)
    return 1;
  return SetupSliceSegment(layer, ma, arg, mb_w, mb_h) != 0 ? 1 : 0;
}

void ReleaseSliceSegment(DqLayer* layer, WelsCommon::CMemoryAlign* ma) {
  if (!layer)
    return;
  SSliceSegment* seg = &layer->sSliceSeg;
  ma->WelsFree(seg->pOverallMbMap, "pSliceSeg->pOverallMbMap");
  // Clearing the whole record also zeroes iCountNumMb, so the lookups treat every index as out of
  // range until the next setup.
  std::memset(seg, 0, sizeof *seg);
}

int32_t SetupSliceSegment(DqLayer* layer,
                          WelsCommon::CMemoryAlign* ma,
                          const SSliceArgument* arg,
                          int32_t mb_w,
                          int32_t mb_h) {
  // Sizes beyond 16 bits of macroblocks would wrap the record's fields.
  if (!layer || !arg || mb_w <= 0 || mb_h <= 0 || mb_w > 0x7fff ||
      mb_h > 0x7fff)
    return 1;
  SSliceSegment* seg = &layer->sSliceSeg;
  const int32_t count = mb_w * mb_h;
  const uint32_t mode = arg->uiSliceMode;
  // Only the size and mode are compared. A request that differs just in slice number, counts or
  // size constraint keeps the present map and returns 0, before the argument checks below.
  if (seg->pOverallMbMap && seg->iCountNumMb == count &&
      seg->iWidthInMbs == mb_w && seg->iHeightInMbs == mb_h &&
      seg->uiSliceMode == mode)
    return 0;
  // All argument checks come before the release, so a refused request leaves the previous map in
  // place.
  if (mode > SM_SIZELIMITED_SLICE)
    return 1;
  if (mode == SM_SIZELIMITED_SLICE && arg->uiSliceSizeConstraint == 0)
    return 1;
  if ((mode == SM_FIXEDSLCNUM_SLICE || mode == SM_RASTER_SLICE) &&
      (arg->uiSliceNum == 0xffffffffu ||
       arg->uiSliceNum > static_cast<uint32_t>(kMaxSlicesNum)))
    return 1;
  // The release clears the record, so these two are saved first; only single-slice mode puts them
  // back.
  const uint32_t keep_budget = seg->uiSliceSizeConstraint;
  const int32_t keep_cap = seg->iSizeLimitedSliceCap;
  ReleaseSliceSegment(layer, ma);
  seg->pOverallMbMap = static_cast<int16_t*>(
      ma->WelsMallocz(static_cast<size_t>(count) * sizeof(int16_t),
                      "pSliceSeg->pOverallMbMap"));
  if (!seg->pOverallMbMap)
    return 1;
  seg->uiSliceMode = mode;
  seg->iWidthInMbs = static_cast<int16_t>(mb_w);
  seg->iHeightInMbs = static_cast<int16_t>(mb_h);
  seg->iCountNumMb = count;
  if (mode == SM_SINGLE_SLICE) {
    seg->iSliceCount = 1;
    seg->uiSliceSizeConstraint = keep_budget;
    seg->iSizeLimitedSliceCap = keep_cap;
    return 0;
  }
  if (mode == SM_SIZELIMITED_SLICE) {
    seg->iSliceCount = kMaxSlicesNum;
    seg->uiSliceSizeConstraint = arg->uiSliceSizeConstraint;
  } else {
    seg->iSliceCount = static_cast<int32_t>(arg->uiSliceNum);
    seg->uiSliceSizeConstraint = 1200;
  }
  seg->iSizeLimitedSliceCap = kMaxSlicesNum;
  // The result is ignored because 1 is also returned after a normal fill by counts.
  BuildSliceMap(seg, arg);
  return 0;
}

uint16_t GetMbSliceIdc(const DqLayer* layer, int32_t i) {
  if (!layer || !layer->sSliceSeg.pOverallMbMap || i < 0 ||
      i >= layer->sSliceSeg.iCountNumMb)
    return 0xffff;
  // Slice numbers stay below kMaxSlicesNum, so a real one cannot be mistaken for 0xffff.
  return static_cast<uint16_t>(layer->sSliceSeg.pOverallMbMap[i]);
}

// Looks only at the neighbour in raster order, which works because a slice is one contiguous run
// in the map. Single-slice mode answers without reading the map.
int32_t NextMbInSlice(const DqLayer* layer, int32_t i) {
  if (!layer)
    return -1;
  const SSliceSegment& seg = layer->sSliceSeg;
  if (i < 0 || i >= seg.iCountNumMb || seg.uiSliceMode == kSliceModeReserved)
    return -1;
  const int32_t next = i + 1;
  if (next >= seg.iCountNumMb)
    return -1;
  if (seg.uiSliceMode == SM_SINGLE_SLICE)
    return next;
  if (!seg.pOverallMbMap || seg.pOverallMbMap[next] != seg.pOverallMbMap[i])
    return -1;
  return next;
}

int32_t GetCurrentSliceNum(const DqLayer* layer) {
  return layer ? layer->sSliceSeg.iSliceCount : 0;
}

// Needs a map from SetupSliceSegment, the layer's two per-slice arrays, and at least as many
// counts as slices handled. Refused input returns 1, just like unchanged counts, so 1 means the
// map was not touched.
int32_t ReassignSliceMbMap(DqLayer* layer, const int32_t* counts) {
  if (!layer || !counts)
    return 1;
  SSliceSegment& seg = layer->sSliceSeg;
  // The layer's arrays may hold fewer slices than the segment, so the smaller number bounds both
  // loops.
  const int32_t slices = std::min(seg.iSliceCount, layer->iLayerSliceCapacity);
  if (slices <= 0 || !seg.pOverallMbMap || !layer->pCountMbNumInSlice ||
      !layer->pFirstMbIdxOfSlice)
    return 1;
  bool same = true;
  for (int32_t i = 0; i < slices && same; ++i)
    same = counts[i] == layer->pCountMbNumInSlice[i];
  if (same)
    return 1;
  int32_t first = 0;
  for (int32_t i = 0; i < slices && first < seg.iCountNumMb; ++i) {
    const int32_t n = std::max(0, std::min(counts[i], seg.iCountNumMb - first));
    layer->pFirstMbIdxOfSlice[i] = first;
    layer->pCountMbNumInSlice[i] = counts[i];
    for (int32_t k = 0; k < n; ++k)
      seg.pOverallMbMap[first + k] = static_cast<int16_t>(i);
    first += n;
  }
  return 0;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
