/*
 * Finds the cheapest whole-sample displacement at which a block can be copied from the
 * reconstructed part of its own picture. SearchBlockCopy walks a square window row by row, drops
 * positions that BlockCopySourceReady or BlockCopyVectorExact refuses, and keeps the lowest sum of
 * SAD and vector cost.
 */
#include "codec/h264/encoder/block_copy.h"

#include <algorithm>

#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/screen_syntax.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

bool BlockCopySourceReady(const BlockCopyArea& area,
                          int32_t x,
                          int32_t y,
                          int32_t size) {
  // The sums are 64-bit, so a large x or y cannot wrap and slip past the picture bounds.
  if (!area.pRec || size <= 0 || x < 0 || y < 0 ||
      int64_t{x} + size > int64_t{area.iMbWidth} * 16 ||
      int64_t{y} + size > int64_t{area.iMbHeight} * 16 || area.iCurMb < 0)
    return false;
  const int32_t cur_slice =
      area.pSliceOfMb &&
              static_cast<size_t>(area.iCurMb) < area.pSliceOfMb->size()
          ? (*area.pSliceOfMb)[static_cast<size_t>(area.iCurMb)]
          : 0;
  // Visits each macroblock the block touches: 16 samples from x 8 reach columns 0 and 1. One that
  // is not yet final, or belongs to another slice, rules the position out.
  for (int32_t my = y / 16; my <= (y + size - 1) / 16; ++my) {
    for (int32_t mx = x / 16; mx <= (x + size - 1) / 16; ++mx) {
      const int32_t mb = my * area.iMbWidth + mx;
      if (mb >= area.iCurMb)
        return false;
      if (area.pSliceOfMb &&
          (static_cast<size_t>(mb) >= area.pSliceOfMb->size() ||
           (*area.pSliceOfMb)[static_cast<size_t>(mb)] != cur_slice))
        return false;
    }
  }
  return true;
}

BlockCopyResult SearchBlockCopy(const BlockCopyArea& area,
                                const BlockCopyBlock& b,
                                const MvdCostTable& costs) {
  BlockCopyResult r;
  if (!b.pSrc || (b.iSize != 16 && b.iSize != 8) || (b.iPredX & 3) != 0 ||
      (b.iPredY & 3) != 0)
    return r;
  const PSampleCostFunc sad =
      kSadFuncs[b.iSize == 16 ? BLOCK_16x16 : BLOCK_8x8];
  const int32_t range = std::clamp(b.iRange, 0, 512);
  for (int32_t dy = -range; dy <= range; ++dy) {
    for (int32_t dx = -range; dx <= range; ++dx) {
      if (b.bEvenOnly && ((dx | dy) & 1) != 0)
        continue;
      const int32_t x = b.iX + dx, y = b.iY + dy;
      if (!BlockCopySourceReady(area, x, y, b.iSize))
        continue;
      const int32_t vx = 4 * dx, vy = 4 * dy;
      if (!BlockCopyVectorExact(vx, vy, b.iPredX, b.iPredY))
        continue;
      const uint32_t cost =
          costs.Cost(vx, vy, b.iPredX, b.iPredY) +
          static_cast<uint32_t>(
              sad(b.pSrc, b.iSrcStride,
                  area.pRec + static_cast<ptrdiff_t>(y) * area.iStride + x,
                  area.iStride));
      // Being strict, this keeps the earlier position on a tie, the one higher up and then further
      // left.
      if (cost < r.uiCost) {
        r.bFound = true;
        r.uiCost = cost;
        r.iMvX = vx;
        r.iMvY = vy;
      }
    }
  }
  return r;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
