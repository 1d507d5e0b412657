#include "codec/h264/encoder/screen_static.h"

#include <algorithm>

#include "codec/h264/encoder/sample_costs.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace screen_static {

// A skip-SAD above this is more than rounding noise.
constexpr int32_t kSkipSadNoise = 128;
// Each 8x8 chroma block may differ by at most ~10 per sample.
constexpr int32_t kBackgroundChromaSadBelow = 641;
// Reference QPs below this were coded finely enough to be copied as is.
constexpr int32_t kFineRefQpBelow = 27;
constexpr int32_t kBackgroundQpStepBelow = 4;
constexpr int32_t kStaticQpStepBelow = 6;
constexpr int32_t kSccOptLowQp = 14;

int32_t ChromaSad8x8(const ChromaPlanes& a,
                     int32_t ax,
                     int32_t ay,
                     const ChromaPlanes& b,
                     int32_t bx,
                     int32_t by,
                     const uint8_t* ChromaPlanes::*plane) {
  const uint8_t* pa = a.*plane + ay * a.iStride + ax;
  const uint8_t* pb = b.*plane + by * b.iStride + bx;
  return kSadFuncs[BLOCK_8x8](pa, a.iStride, pb, b.iStride);
}

bool ChromaEqual(const ChromaPlanes& a,
                 int32_t ax,
                 int32_t ay,
                 const ChromaPlanes& b,
                 int32_t bx,
                 int32_t by) {
  if (!a.pCb || !a.pCr || !b.pCb || !b.pCr)
    return false;
  return ChromaSad8x8(a, ax, ay, b, bx, by, &ChromaPlanes::pCb) == 0 &&
         ChromaSad8x8(a, ax, ay, b, bx, by, &ChromaPlanes::pCr) == 0;
}

bool AllClasses(const StaticCheck& c, int32_t cls) {
  return std::all_of(std::begin(c.iClasses), std::end(c.iClasses),
                     [cls](int32_t v) { return v == cls; });
}

bool MvEqual(SMVUnitXY a, SMVUnitXY b) {
  return a.iMvX == b.iMvX && a.iMvY == b.iMvY;
}

int16_t ClampToInt16(int64_t v, int32_t range) {
  const int64_t r = std::clamp<int64_t>(range, 0, INT16_MAX);
  return static_cast<int16_t>(std::clamp<int64_t>(v, -r, r));
}

}  // namespace screen_static

bool UpdateAllFourSkip(bool all_four_skip,
                       bool left_background,
                       bool top_background,
                       bool top_right_background) {
  if (all_four_skip && !left_background && !top_background)
    return !top_right_background;
  return false;
}

bool BackgroundSkipQualifies(const BackgroundSkipInput& in) {
  using namespace screen_static;
  if (in.bIPicture || !in.bBackground || in.bColocatedRefIntra)
    return false;
  if (!(in.iRefQp < kFineRefQpBelow ||
        in.iRefQp - in.iCurQp < kBackgroundQpStepBelow))
    return false;
  const int32_t chroma = in.iChromaSadCb + in.iChromaSadCr;
  if (in.iPredSkipSad <= chroma && in.iPredSkipSad > kSkipSadNoise)
    return false;
  if (in.bColocatedRefPSkipInP && in.iColocatedRefSkipSad > kSkipSadNoise &&
      in.iColocatedRefSkipSad <= chroma)
    return false;
  return in.iChromaSadCb < kBackgroundChromaSadBelow &&
         in.iChromaSadCr < kBackgroundChromaSadBelow;
}

int8_t MdUpdateRefQp(const RefQpInput& in, uint32_t* mb_type) {
  if (mb_type && *mb_type == kMbTypeBackgroundSkip)
    *mb_type = kMbTypePSkip;
  if (in.uiCbp == 0 && in.bColocatedPred && (!in.bIPicture || in.bBlockCopy))
    return in.iRefQp;
  return static_cast<int8_t>(in.uiQpLuma);
}

bool ReadStaticClasses(const int32_t* static_map,
                       size_t map_entries,
                       int32_t mb_x,
                       int32_t mb_y,
                       int32_t width_mbs,
                       int32_t height_mbs,
                       int32_t classes[4]) {
  std::fill(classes, classes + 4, kNotStatic);
  if (!static_map || mb_x < 0 || mb_y < 0 || mb_x >= width_mbs ||
      mb_y >= height_mbs)
    return false;
  const size_t row = 2 * static_cast<size_t>(width_mbs);
  const size_t top = 2 * static_cast<size_t>(mb_y) * row + 2 * mb_x;
  const size_t last = top + row + 1;
  if (last >= map_entries)
    return false;
  classes[0] = static_map[top];
  classes[1] = static_map[top + 1];
  classes[2] = static_map[top + row];
  classes[3] = static_map[top + row + 1];
  return true;
}

bool Static8x8Enabled(bool scc_opt, int32_t qp) {
  return !scc_opt || qp > screen_static::kSccOptLowQp;
}

bool IsStaticAtSamePlace(const StaticCheck& c) {
  if (!screen_static::AllClasses(c, kStaticSamePlace) || !c.pRefSrc)
    return false;
  const int32_t x = 8 * c.iMbX, y = 8 * c.iMbY;
  return screen_static::ChromaEqual(c.sSrc, x, y, *c.pRefSrc, x, y);
}

bool IsStaticAtScrolledPlace(const StaticCheck& c) {
  if (!c.bScrollDetected || !screen_static::AllClasses(c, kStaticScrolledPlace))
    return false;
  if (!c.pRefSrc)
    return true;
  // 64-bit: a corrupt scroll vector must not wrap into the picture.
  const int64_t lx = 16 * int64_t{c.iMbX} + c.iScrollMvX;
  const int64_t ly = 16 * int64_t{c.iMbY} + c.iScrollMvY;
  if (lx < 0 || ly < 0 || lx > 16 * int64_t{c.iWidthMbs} - 16 ||
      ly > 16 * int64_t{c.iHeightMbs} - 16)
    return false;
  const int32_t x = 8 * c.iMbX, y = 8 * c.iMbY;
  const int32_t rx = x + c.iScrollMvX / 2, ry = y + c.iScrollMvY / 2;
  // Halving rounds toward zero; keep the 8x8 chroma block inside too.
  if (rx < 0 || ry < 0 || rx > 8 * c.iWidthMbs - 8 || ry > 8 * c.iHeightMbs - 8)
    return false;
  return screen_static::ChromaEqual(c.sSrc, x, y, *c.pRefSrc, rx, ry);
}

bool MdTryStaticMode(const StaticCheck& c,
                     int32_t mode,
                     SMVUnitXY skip_mv,
                     int32_t ref_qp,
                     StaticDecision* d) {
  using namespace screen_static;
  const bool holds =
      mode == 0 ? IsStaticAtSamePlace(c) : IsStaticAtScrolledPlace(c);
  if (!holds)
    return false;
  d->bDecided = true;
  d->iMode = mode;
  d->sMv = mode == 0
               ? SMVUnitXY{0, 0}
               : SMVUnitXY{ClampToInt16(4 * int64_t{c.iScrollMvX}, INT16_MAX),
                           ClampToInt16(4 * int64_t{c.iScrollMvY}, INT16_MAX)};
  const bool qp_ok =
      ref_qp - c.iQpLuma < kStaticQpStepBelow || ref_qp < kFineRefQpBelow;
  d->bSkip = qp_ok && MvEqual(skip_mv, d->sMv);
  return true;
}

StaticDecision DecideStatic8x8(const StaticCheck& c,
                               SMVUnitXY skip_mv,
                               int32_t ref_qp) {
  StaticDecision d;
  if (c.bIPicture || !Static8x8Enabled(c.bSccOpt, c.iQpLuma))
    return d;
  for (int32_t mode = 0; mode < 2; ++mode) {
    if (MdTryStaticMode(c, mode, skip_mv, ref_qp, &d))
      return d;
  }
  return d;
}

uint32_t TryPartitionMerge(const SMVUnitXY mv[4]) {
  using screen_static::MvEqual;
  const bool rows = MvEqual(mv[0], mv[1]) && MvEqual(mv[2], mv[3]);
  const bool cols = MvEqual(mv[0], mv[2]) && MvEqual(mv[1], mv[3]);
  if (rows && !cols)
    return kMbTypeP16x8;
  if (cols && !rows)
    return kMbTypeP8x16;
  return kMbTypeP8x8;
}

SubPartition ChooseSubPartition(int32_t cost8x8,
                                int32_t cost4x4,
                                int32_t cost8x4,
                                int32_t cost4x8) {
  // 10 * a > 11 * b is "a above 1.1 b" without a float.
  if (10 * int64_t{cost8x8} <= 11 * int64_t{cost4x4})
    return {1, cost8x8};
  SubPartition s{8, cost4x4};
  if (cost8x4 <= s.iCost)
    s = {2, cost8x4};
  if (cost4x8 <= s.iCost)
    s = {4, cost4x8};
  return s;
}

SMVUnitXY ScrollHint(int32_t scroll_x, int32_t scroll_y, int32_t range) {
  return {screen_static::ClampToInt16(scroll_x, range),
          screen_static::ClampToInt16(scroll_y, range)};
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
