/*
 * Picks the long-term index under which the picture being coded will be stored, and turns a ranked
 * list of candidate indices into list 0. Marking changes only the SLTRState and the slice records;
 * the table is read and never updated here, so keeping it current is the caller's part. The scene
 * count and the last chosen index live in SLTRState between pictures, so the same state has to be
 * passed each time.
 */
#include "codec/h264/encoder/screen_ltr.h"

#include <algorithm>
#include <cstring>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace screen_ltr {

// Frame numbers of this encoder stay below 2^15; anything above 2^30 - 1
// is a corrupted picture record.
constexpr int32_t kLargestFrameNum = (1 << 30) - 1;
constexpr int32_t kFrameNumRange = 1 << 15;

int32_t BitLength(uint32_t v) {
  int32_t n = 0;
  for (; v != 0; v >>= 1)
    ++n;
  return n;
}

bool InUseNonScene(const ScreenLtrPic* p) {
  return p && p->bUsedAsRef && p->bIsLongRef && !p->bIsSceneLTR;
}

}  // namespace screen_ltr

bool WelsMarkPicScreen(const WelsCommon::SLogContext* log,
                       const ScreenMarkArgs& a,
                       SLTRState* ltr,
                       const ScreenLtrTable& table,
                       std::vector<SRefPicMarking>* slice_markings) {
  const int32_t tid = a.iTemporalId;
  const int32_t slots = std::clamp(a.iNumRefFrame, 0, kScreenLtrTableSize);
  if (!a.bEnableLongTermReference) {
    ltr->iCurLtrIdx = tid;
  } else {
    const int32_t t = screen_ltr::BitLength(a.uiGopSize / 2);
    // Temporal layers take slots away from scenes: with 4 references, GOP 1 gives t = 0 and 3
    // slots, GOP 4 gives t = 2 and 2 slots. The cycle is one shorter than this, so the test for
    // more than one slot also keeps the modulo from dividing by zero.
    const int32_t scene_slots = a.iNumRefFrame - std::max(t, 1);
    // Scene pictures cycle through their own indices; with fewer than two
    // of them there is no cycle.
    if (scene_slots > 1 && tid == 0 && a.bSceneLtrMarked) {
      ltr->bLtrMarkCurFrame = true;
      ltr->uiFramesSinceLtrMark = 0;
      ltr->iCurLtrIdx = ltr->iSceneLtrCount % (scene_slots - 1);
      ++ltr->iSceneLtrCount;
    } else {
      ltr->bLtrMarkCurFrame = false;
      // While there is room, the lowest empty entry below iNumRefFrame - 1 is taken; if none is
      // found, iCurLtrIdx keeps its earlier value.
      if (table.uiLongRefCount < a.iNumRefFrame - 1) {
        for (int32_t i = 0; i < slots - 1; ++i) {
          if (!table.entries[i]) {
            ltr->iCurLtrIdx = i;
            break;
          }
        }
      } else {
        // Replace the oldest picture of the most crowded temporal layer.
        int32_t count[4] = {0, 0, 0, 0};
        for (int32_t i = 0; i < kScreenLtrTableSize; ++i) {
          const ScreenLtrPic* p = table.entries[i];
          if (screen_ltr::InUseNonScene(p) && p->uiTemporalId < 4)
            ++count[p->uiTemporalId];
        }
        // The highest layer holding at least two pictures wins, even when a lower one holds more:
        // counts of 3 in layer 0 and 2 in layer 1 choose layer 1.
        int32_t target = -1;
        for (int32_t k = 3; k >= 0 && target < 0; --k)
          if (count[k] > 1)
            target = k;
        if (target < 0)
          target = std::max(0, screen_ltr::BitLength(a.uiGopSize / 2) - 1);
        int32_t farthest = -1;
        for (int32_t i = 0; i < kScreenLtrTableSize; ++i) {
          const ScreenLtrPic* p = table.entries[i];
          if (!screen_ltr::InUseNonScene(p) || p->uiTemporalId != target)
            continue;
          if (p->iFrameNum > screen_ltr::kLargestFrameNum) {
            WelsCommon::WelsLog(log, WELS_LOG_ERROR,
                                "WelsMarkPicScreen, Invalid Frame Number");
            return false;
          }
          // Frame numbers wrap at 2^15: current 2 against stored 32760 gives -32758 + 32768 = 10,
          // so it is older than stored 1 at distance 1. Ties keep the earlier entry.
          int32_t d = a.iFrameNum - p->iFrameNum;
          if (d < 0)
            d += screen_ltr::kFrameNumRange;
          if (d > farthest) {
            farthest = d;
            ltr->iCurLtrIdx = p->iLongTermPicNum;
          }
        }
      }
    }
  }
  if (tid == 0) {
    for (int32_t& idx : ltr->iLastLtrIdxOfTid)
      idx = ltr->iCurLtrIdx;
  } else if (tid == 1) {
    ltr->iLastLtrIdxOfTid[2] = ltr->iLastLtrIdxOfTid[3] = ltr->iCurLtrIdx;
  } else if (tid == 2) {
    ltr->iLastLtrIdxOfTid[3] = ltr->iCurLtrIdx;
  }
  SRefPicMarking m;
  std::memset(&m, 0, sizeof(m));
  if (a.bEnableLongTermReference) {
    // Operation 4 comes first because it sets the range that the index in operation 6 has to fit;
    // with 4 references, indices 0 to 2.
    m.sOps[0] = {4, 0, 0, a.iNumRefFrame - 2};
    m.sOps[1] = {6, 0, ltr->iCurLtrIdx, 0};
    m.iCount = 2;
  }
  for (SRefPicMarking& s : *slice_markings)
    s = m;
  return true;
}

int32_t BuildScreenRefList(const WelsCommon::SLogContext* log,
                           const ScreenListArgs& a,
                           const ScreenLtrTable& table,
                           const std::vector<int32_t>& candidates,
                           const ScreenLtrPic* list0[16]) {
  int32_t n = 0;
  const int32_t top = std::clamp(a.iNumRefFrame, 0, kScreenLtrTableSize - 1);
  const int32_t ltr_top = std::clamp(a.iLTRRefNum, -1, kScreenLtrTableSize - 1);
  // The list has 16 places, whatever the analysis ranked.
  for (size_t k = 0; k < candidates.size() && n < 16; ++k) {
    const int32_t idx = candidates[k];
    if (idx >= 0 && idx <= ltr_top) {
      const ScreenLtrPic* p = table.entries[idx];
      if (p && p->bUsedAsRef && p->bIsLongRef &&
          p->uiTemporalId <= a.iTemporalId &&
          (!a.bSceneLtrMarked || p->bIsSceneLTR)) {
        list0[n++] = p;
        WelsCommon::WelsLog(
            log, WELS_LOG_DEBUG,
            "WelsBuildRefListScreen(), ref iFrameNum = %d, ref "
            "uiTemporalId = %d, ref is Scene LTR = %d, LTR count = %d",
            p->iFrameNum, p->uiTemporalId, p->bIsSceneLTR,
            table.uiLongRefCount);
      }
      // A candidate inside the range that is not usable adds nothing; only indices outside it get
      // the fallback scan below.
      continue;
    }
    for (int32_t i = top; i >= 0; --i) {
      const ScreenLtrPic* p = table.entries[i];
      if (p && (p->uiTemporalId == 0 || p->uiTemporalId < a.iTemporalId)) {
        list0[n++] = p;
        WelsCommon::WelsLog(
            log, WELS_LOG_DEBUG,
            "WelsBuildRefListScreen(), ref !current ref iFrameNum = %d,"
            "LTR number = %d",
            p->iFrameNum, table.uiLongRefCount);
        break;
      }
    }
  }
  // With 40 candidates and 8 references, 16 places are filled but 8 is returned.
  return std::min(n, std::max(a.iNumRefFrame, 0));
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
