/*
 * Indexes positions of a reference picture by the sum of their block's samples, so that a search
 * visits only positions whose sum equals that of the source block. The Request functions allocate
 * the buffers, then PerformFMEPreprocess counts the sums, carves one list per value out of a
 * shared pool and files the positions. SearchAfterPattern runs FeatureFullSearch on that index
 * when the cost so far is still above a threshold, and records the saving. UpdateFMESwitch turns
 * the savings of a frame into a running count of good frames.
 */
#include "codec/h264/encoder/block_features.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace block_features {

constexpr uint32_t kNoThreshold = 0xFFFFFFFFu;
// The strategy sits above the two low bytes of the flags, which carry the 8x8 and the 16x16 mode
// bits.
constexpr int32_t kStrategyShift = 16;
// Mean saving per macroblock that makes a frame good for the feature
// search; block copy saves far more on its own, so its bar is higher.
constexpr uint32_t kGoodSavingBar = 3;
constexpr uint32_t kGoodSavingBarBlockCopy = 101;
// The cap limits how long past success counts: after any run of good frames, five poor ones bring
// the count to 0.
constexpr uint32_t kMaxGoodFrameCount = 5;

// Each buffer is allocated and freed under the same tag, so both sides share these constants.
constexpr const char* kTimesTag =
    "pScreenBlockFeatureStorage->pTimesOfFeatureValue";
constexpr const char* kLocationsTag =
    "pScreenBlockFeatureStorage->pLocationOfFeature";
constexpr const char* kPoolTag = "pScreenBlockFeatureStorage->pLocationPointer";
constexpr const char* kCursorsTag =
    "pScreenBlockFeatureStorage->pFeatureValuePointerList";
constexpr const char* kFeatureOfBlockTag = "pFeatureOfBlock";

int32_t SumOfBlock(const uint8_t* p, int32_t stride, int32_t n) {
  int32_t sum = 0;
  for (int32_t y = 0; y < n; ++y, p += stride)
    for (int32_t x = 0; x < n; ++x)
      sum += p[x];
  return sum;
}

// Running sums: n-row column sums slide down one row at a time and the
// n-column window slides across them, so each position costs a few adds
// rather than n x n.
void SumOfBlockOfFrame(const uint8_t* ref,
                       int32_t width,
                       int32_t height,
                       int32_t stride,
                       uint16_t* feature,
                       uint32_t* times,
                       int32_t n) {
  if (width <= 0 || height <= 0)
    return;
  // width counts positions, not samples: 3 positions of an 8-wide block touch 10 columns.
  const int32_t cols = width + n - 1;
  std::vector<uint32_t> col(cols, 0);
  for (int32_t r = 0; r < n; ++r)
    for (int32_t x = 0; x < cols; ++x)
      col[x] += ref[static_cast<ptrdiff_t>(r) * stride + x];
  for (int32_t y = 0; y < height; ++y) {
    uint32_t sum = 0;
    for (int32_t x = 0; x < n; ++x)
      sum += col[x];
    uint16_t* out = feature + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) {
      // Cannot truncate: the largest 16x16 sum is 256 * 255 = 65280.
      out[x] = static_cast<uint16_t>(sum);
      // Only adds to the counts, so the caller has to clear them before each picture.
      ++times[sum];
      // The last position has no column to its right to bring in; without the check the read would
      // pass the end of col.
      if (x + n < cols)
        sum += col[x + n] - col[x];
    }
    if (y + 1 < height) {
      const uint8_t* leaving = ref + static_cast<ptrdiff_t>(y) * stride;
      const uint8_t* entering = leaving + static_cast<ptrdiff_t>(n) * stride;
      // A darker entering row makes the difference negative, and the unsigned addition wraps round
      // to the right sum.
      for (int32_t x = 0; x < cols; ++x)
        col[x] += entering[x] - leaving[x];
    }
  }
}

bool SideFits(int32_t side, int32_t margin) {
  // Strictly greater, so that at least one position remains once the margin is taken off.
  return side > margin && side <= kMaxFeaturePictureSide;
}

// (T >> shift) per block size, in table order.
constexpr int32_t kThresholdShift[BLOCK_SIZE_ALL] = {3, 4, 4, 5, 7, 6, 6};
// 16 x the quantiser step of QP 0..5; each further 6 doubles it.
constexpr uint32_t kStep16[6] = {10, 11, 13, 14, 16, 18};

}  // namespace block_features

int32_t SumOf8x8SingleBlock(const uint8_t* p, int32_t stride) {
  return block_features::SumOfBlock(p, stride, 8);
}

int32_t SumOf16x16SingleBlock(const uint8_t* p, int32_t stride) {
  return block_features::SumOfBlock(p, stride, 16);
}

void SumOf8x8BlockOfFrame(const uint8_t* ref,
                          int32_t width,
                          int32_t height,
                          int32_t stride,
                          uint16_t* feature,
                          uint32_t* times) {
  block_features::SumOfBlockOfFrame(ref, width, height, stride, feature, times,
                                    8);
}

void SumOf16x16BlockOfFrame(const uint8_t* ref,
                            int32_t width,
                            int32_t height,
                            int32_t stride,
                            uint16_t* feature,
                            uint32_t* times) {
  block_features::SumOfBlockOfFrame(ref, width, height, stride, feature, times,
                                    16);
}

// Gives each value a stretch of the pool as long as its count, two entries per position. Counts 2,
// 0, 1 start lists at offsets 0, 4 and 4: an empty list shares its address with the next, and only
// the count tells them apart. The counts must therefore be final.
void InitializeHashforFeature(const uint32_t* times,
                              uint16_t* buf,
                              int32_t list_size,
                              uint16_t** location,
                              uint16_t** cursor) {
  for (int32_t v = 0; v < list_size; ++v) {
    location[v] = cursor[v] = buf;
    buf += 2 * static_cast<size_t>(times[v]);
  }
}

void FillQpelLocationByFeatureValue(const uint16_t* feature,
                                    int32_t width,
                                    int32_t height,
                                    uint16_t** cursor) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // A reference to the cursor, so that the step below moves it along its list, while the
      // separate location array keeps the start. Positions enter each list in raster order.
      uint16_t*& at = cursor[*feature++];
      at[0] = static_cast<uint16_t>(4 * x);
      at[1] = static_cast<uint16_t>(4 * y);
      at += 2;
    }
  }
}

// Answers 0 on success, 1 when memory runs out, 2 for a size it does not support and 4 for a null
// argument. The buffer belongs to the caller, to be returned through
// ReleaseFeatureSearchPreparation.
int32_t RequestFeatureSearchPreparation(CMemoryAlign* mem,
                                        int32_t width,
                                        int32_t height,
                                        int32_t flags,
                                        SFeatureSearchPreparation* prep) {
  using namespace block_features;
  if (!mem || !prep)
    return 4;
  const int32_t s = (flags & kFeatureSearchMode) ? 8 : 16;
  if (!SideFits(width, s) || !SideFits(height, s))
    return 2;
  const int32_t strategy = flags >> kStrategyShift;
  // The cast comes first so that the product is formed in size_t.
  const size_t entries = static_cast<size_t>(width - s) * (height - s);
  size_t bytes = entries * 2;
  if (strategy != 0)
    bytes +=
        static_cast<size_t>(width - s) * 4 + static_cast<size_t>(width) * 8;
  auto* buf =
      static_cast<uint16_t*>(mem->WelsMallocz(bytes, kFeatureOfBlockTag));
  if (!buf)
    return 1;
  prep->pFeatureOfBlock = buf;
  // Counted in 16-bit entries over the whole buffer; PerformFMEPreprocess needs this number to
  // check that the sums fit.
  prep->uiFeatureOfBlockEntries = bytes / 2;
  prep->uiFeatureStrategyIndex = static_cast<uint8_t>(strategy);
  prep->bFMESwitchFlag = true;
  // Starts part of the way up, so two poor frames in a row are enough to bring it to 0.
  prep->uiFMEGoodFrameCount = 2;
  prep->iHighFreMbCount = 0;
  return 0;
}

int32_t ReleaseFeatureSearchPreparation(CMemoryAlign* mem,
                                        uint16_t*& feature_of_block) {
  if (!mem || !feature_of_block)
    return 4;
  mem->WelsFree(feature_of_block, block_features::kFeatureOfBlockTag);
  // The pointer is taken by reference and cleared, so a second release answers 4 instead of
  // freeing twice.
  feature_of_block = nullptr;
  return 0;
}

// Overwrites st without releasing what it held, so a storage already in use must be released
// first. If an allocation fails, the buffers obtained before it stay in st and remain the caller's
// to release.
int32_t RequestScreenBlockFeatureStorage(CMemoryAlign* mem,
                                         int32_t width,
                                         int32_t height,
                                         int32_t flags,
                                         SScreenBlockFeatureStorage* st) {
  using namespace block_features;
  if (!mem || !st)
    return 4;
  const bool is8x8 = (flags & kFeatureSearchMode) != 0;
  const bool is16x16 = ((flags >> 8) & kFeatureSearchMode) != 0;
  // One storage indexes a single block size, so asking for both is refused. With neither bit set
  // it is 16x16.
  if (is8x8 && is16x16)
    return 2;
  const int32_t strategy = flags >> kStrategyShift;
  // Other strategies would bucket into 256 values, but the only features
  // built are sums, which would index far past such lists.
  if (strategy != 0)
    return 2;
  const int32_t m = is8x8 ? 8 : 16;
  if (!SideFits(width, m) || !SideFits(height, m))
    return 2;
  const int32_t list_size = is8x8 ? kFeatureListSize8x8 : kFeatureListSize16x16;
  *st = SScreenBlockFeatureStorage{};
  st->pTimesOfFeatureValue = static_cast<uint32_t*>(
      mem->WelsMallocz(sizeof(uint32_t) * list_size, kTimesTag));
  if (!st->pTimesOfFeatureValue)
    return 1;
  st->pLocationOfFeature = static_cast<uint16_t**>(
      mem->WelsMallocz(sizeof(uint16_t*) * list_size, kLocationsTag));
  if (!st->pLocationOfFeature)
    return 1;
  // Each position lands in exactly one list, so the pool needs one x and y pair per position
  // whatever the picture shows.
  const size_t positions = static_cast<size_t>(width - m) * (height - m);
  st->pLocationPointer = static_cast<uint16_t*>(
      mem->WelsMallocz(positions * 2 * sizeof(uint16_t), kPoolTag));
  if (!st->pLocationPointer)
    return 1;
  // Has the 16x16 length for either size; with 8x8 only the first iActualListSize cursors are set.
  st->pFeatureValuePointerList = static_cast<uint16_t**>(
      mem->WelsMallocz(sizeof(uint16_t*) * kFeatureListSize16x16, kCursorsTag));
  if (!st->pFeatureValuePointerList)
    return 1;
  st->pFeatureOfBlockPointer = nullptr;
  st->iIs16x16 = is8x8 ? 0 : 1;
  st->uiFeatureStrategyIndex = static_cast<uint8_t>(strategy);
  st->iActualListSize = list_size;
  ResetScreenBlockSadThresholds(st);
  st->bRefBlockFeatureCalculated = false;
  st->iPicWidth = width;
  st->iPicHeight = height;
  return 0;
}

int32_t ReleaseScreenBlockFeatureStorage(CMemoryAlign* mem,
                                         SScreenBlockFeatureStorage* st) {
  using namespace block_features;
  if (!mem || !st)
    return 4;
  mem->WelsFree(st->pTimesOfFeatureValue, kTimesTag);
  st->pTimesOfFeatureValue = nullptr;
  mem->WelsFree(st->pLocationOfFeature, kLocationsTag);
  st->pLocationOfFeature = nullptr;
  mem->WelsFree(st->pLocationPointer, kPoolTag);
  st->pLocationPointer = nullptr;
  mem->WelsFree(st->pFeatureValuePointerList, kCursorsTag);
  st->pFeatureValuePointerList = nullptr;
  st->bRefBlockFeatureCalculated = false;
  return 0;
}

// At QP 26 the step is 13 << 4 = 208, so t is 30 * 208 + 4800 = 11040; a shift of 3 gives 1380 and
// a shift of 7 gives 86. The clamp keeps the table index and the shift in range.
void SetScreenBlockSadThresholds(int32_t frame_qp,
                                 SScreenBlockFeatureStorage* st) {
  using namespace block_features;
  const int32_t q = std::clamp(frame_qp, 0, 51);
  const uint32_t t = 30 * (kStep16[q % 6] << (q / 6)) + 4800;
  for (int32_t b = 0; b < BLOCK_SIZE_ALL; ++b)
    st->uiSadCostThreshold[b] = t >> kThresholdShift[b];
}

// With this value practically any cost counts as good enough, so SearchAfterPattern returns at
// once until a preprocessed picture sets real thresholds.
void ResetScreenBlockSadThresholds(SScreenBlockFeatureStorage* st) {
  std::fill(std::begin(st->uiSadCostThreshold),
            std::end(st->uiSadCostThreshold), block_features::kNoThreshold);
}

// Clears the ready flag first and sets it only after the last step, so an early return leaves an
// index that FeatureFullSearch ignores. The feature buffer is only pointed to from st, not owned
// by it.
void PerformFMEPreprocess(const FmePicture& pic,
                          uint16_t* feature_of_block,
                          size_t feature_entries,
                          SScreenBlockFeatureStorage* st) {
  st->pFeatureOfBlockPointer = feature_of_block;
  st->bRefBlockFeatureCalculated = false;
  if (!feature_of_block || !st->pTimesOfFeatureValue ||
      !st->pLocationOfFeature || !st->pLocationPointer ||
      !st->pFeatureValuePointerList || !pic.pY)
    return;
  // The pool and the feature buffer were sized for one picture size.
  if (pic.iWidth != st->iPicWidth || pic.iHeight != st->iPicHeight)
    return;
  const int32_t m = st->iIs16x16 ? 16 : 8;
  const int32_t w = pic.iWidth - m, h = pic.iHeight - m;
  // The buffer and the storage are requested separately, so the buffer may have been made for a
  // smaller picture or another block size.
  if (static_cast<size_t>(w) * h > feature_entries)
    return;
  std::fill_n(st->pTimesOfFeatureValue, st->iActualListSize, 0u);
  (st->iIs16x16 ? SumOf16x16BlockOfFrame : SumOf8x8BlockOfFrame)(
      pic.pY, w, h, pic.iStride, feature_of_block, st->pTimesOfFeatureValue);
  // Must run between counting and filling: it needs the finished counts and sets the cursors the
  // fill advances.
  InitializeHashforFeature(st->pTimesOfFeatureValue, st->pLocationPointer,
                           st->iActualListSize, st->pLocationOfFeature,
                           st->pFeatureValuePointerList);
  FillQpelLocationByFeatureValue(feature_of_block, w, h,
                                 st->pFeatureValuePointerList);
  st->bRefBlockFeatureCalculated = true;
  SetScreenBlockSadThresholds(pic.iFrameQp, st);
}

// Improves the result already in me: its cost is the one to beat, and vector, reference and cost
// change only when a strictly cheaper position is found.
void FeatureFullSearch(const SScreenBlockFeatureStorage& st,
                       const FeatureWindow& win,
                       int32_t enc_stride,
                       int32_t ref_stride,
                       FeatureSearchBlock* me) {
  if (me->iBlockSize < 0 || me->iBlockSize >= BLOCK_SIZE_ALL ||
      !st.pTimesOfFeatureValue || !st.pLocationOfFeature || !me->pMvdCost ||
      !me->pEncMb || !me->pColoRefMb || !st.bRefBlockFeatureCalculated)
    return;
  // A 16x16 sum compared with 8x8 sums (or the reverse) matches unrelated
  // blocks, and 16x16 blocks at 8x8 positions reach past the picture.
  if ((me->iBlockSize == BLOCK_16x16) != (st.iIs16x16 != 0))
    return;
  const PSampleCostFunc sad = kSadFuncs[me->iBlockSize];
  const int32_t f = me->iBlockSize == BLOCK_16x16
                        ? SumOf16x16SingleBlock(me->pEncMb, enc_stride)
                        : SumOf8x8SingleBlock(me->pEncMb, enc_stride);
  // Only values that have a list; anything else has no equal position.
  if (f < 0 || f >= st.iActualListSize)
    return;
  // The limit keeps 2 * i + 1 within 32 bits.
  const uint32_t n = std::min<uint32_t>(st.pTimesOfFeatureValue[f], 0x7FFFFFFF);
  const uint16_t* list = st.pLocationOfFeature[f];
  // The lists hold quarter samples, so the block position and the window are scaled by 4 to match.
  const int32_t x4 = 4 * me->iCurMeBlockPixX, y4 = 4 * me->iCurMeBlockPixY;
  const int32_t min_x = 4 * (me->iCurMeBlockPixX + win.iMinX);
  const int32_t max_x = 4 * (me->iCurMeBlockPixX + win.iMaxX);
  const int32_t min_y = 4 * (me->iCurMeBlockPixY + win.iMinY);
  const int32_t max_y = 4 * (me->iCurMeBlockPixY + win.iMaxY);
  uint32_t best = me->uiSadCost;
  int32_t best_x = 0, best_y = 0;
  const uint8_t* best_ref = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t qx = list[2 * i], qy = list[2 * i + 1];
    // Positions in the block's own row or column are passed over, so this search never yields a
    // purely horizontal or vertical vector.
    if (qx == x4 || qy == y4 || qx < min_x || qx > max_x || qy < min_y ||
        qy > max_y)
      continue;
    // The cost table clamps its index: a far predictor must not read past
    // the table.
    const uint32_t mv_cost = me->pMvdCost->Cost(qx - x4 - me->sMvp.iMvX) +
                             me->pMvdCost->Cost(qy - y4 - me->sMvp.iMvY);
    // SAD cannot be negative, so a vector that already costs this much is dropped before the
    // samples are read.
    if (mv_cost >= best)
      continue;
    // Stored positions are multiples of 4, so the division is exact: entry 96 for a block at 16
    // gives 24 - 16 = 8.
    const int32_t vx = qx / 4 - me->iCurMeBlockPixX;
    const int32_t vy = qy / 4 - me->iCurMeBlockPixY;
    const uint8_t* cand =
        me->pColoRefMb + vx + static_cast<ptrdiff_t>(vy) * ref_stride;
    const uint32_t cost =
        mv_cost +
        static_cast<uint32_t>(sad(me->pEncMb, enc_stride, cand, ref_stride));
    if (cost >= best)
      continue;
    best = cost;
    best_x = vx;
    best_y = vy;
    best_ref = cand;
    // Settles for the first position under the threshold, which need not be the cheapest in the
    // list.
    if (best < me->uiSadCostThreshold)
      break;
  }
  if (best < me->uiSadCost) {
    // The vector is kept in whole samples, although the predictor sMvp was compared in quarter
    // samples.
    me->sMv = {static_cast<int16_t>(best_x), static_cast<int16_t>(best_y)};
    me->pRefMb = best_ref;
    me->uiSadCost = best;
  }
}

// Continues from the cost already in me and stops as soon as it drops below the threshold of the
// block size. The callback in cross may be empty, and then that step changes nothing.
void SearchAfterPattern(const SScreenBlockFeatureStorage& st,
                        const CompositeSearchArgs& args,
                        const std::function<void(FeatureSearchBlock*)>& cross,
                        FeatureSliceCounters* counters,
                        FeatureSearchBlock* me) {
  if (me->iBlockSize < 0 || me->iBlockSize >= BLOCK_SIZE_ALL)
    return;
  me->uiSadCostThreshold = st.uiSadCostThreshold[me->iBlockSize];
  if (me->uiSadCost < me->uiSadCostThreshold)
    return;
  uint32_t& cross_gain =
      counters->uiCostDownOfCross[args.bRefIsCurrent ? 1 : 0][me->iBlockSize];
  // Adding the cost before the step and subtracting it afterwards leaves the saving: 900 before
  // and 700 after add 200.
  if (args.bBlockCopy)
    cross_gain += me->uiSadCost;
  if (cross)
    cross(me);
  if (args.bBlockCopy)
    cross_gain -= me->uiSadCost;
  if (!args.bFeatureVariant || me->uiSadCost < me->uiSadCostThreshold)
    return;
  // Block copy has its own search of the picture being coded.
  if (args.bBlockCopy)
    return;
  counters->uiSliceFMECostDown += me->uiSadCost;
  FeatureFullSearch(st, args.sWindow, args.iEncStride, args.iRefStride, me);
  counters->uiSliceFMECostDown -= me->uiSadCost;
}

// Moves the count one step per call, between 0 and 5, by the mean saving per macroblock over all
// slices. The division drops the fraction: 120 x 68 macroblocks are 8160, so a bar of 3 needs a
// total of at least 24480.
void UpdateFMESwitch(const uint32_t* slice_cost_down,
                     int32_t slice_count,
                     int32_t width_mbs,
                     int32_t height_mbs,
                     bool block_copy,
                     SFeatureSearchPreparation* prep) {
  using namespace block_features;
  uint32_t total = 0;
  for (int32_t i = 0; i < slice_count; ++i)
    total += slice_cost_down[i];
  // At least 1, so that an empty picture does not divide by zero.
  const uint32_t mbs =
      static_cast<uint32_t>(std::max(1, width_mbs * height_mbs));
  const uint32_t mean = total / mbs;
  const uint32_t bar = block_copy ? kGoodSavingBarBlockCopy : kGoodSavingBar;
  uint32_t& good = prep->uiFMEGoodFrameCount;
  if (mean < bar) {
    if (good > 0)
      --good;
  } else if (good < kMaxGoodFrameCount) {
    ++good;
  }
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
