// Long-term references for screen content over a lossless link: every
// reference picture is a long-term picture, its index chosen by temporal
// layer and scene changes, and list 0 is built from the analysis' ranking
// of candidate references. No receiver feedback is needed.
//
//   ScreenLtrTable table{};            // entry i: the picture of index i
//   WelsMarkPicScreen(log, choice, &ltr_state, table, &slice_markings);
//   int n = BuildScreenRefList(log, list_args, table, candidates, list0);
#ifndef CODEC_H264_ENCODER_SCREEN_LTR_H_
#define CODEC_H264_ENCODER_SCREEN_LTR_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/long_term_refs.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// What the choice reads of a long-term picture.
struct ScreenLtrPic {
  int32_t iFrameNum = -1;
  int32_t iLongTermPicNum = -1;
  uint8_t uiTemporalId = 255;
  bool bUsedAsRef = false;
  bool bIsLongRef = false;
  bool bIsSceneLTR = false;
};

// The long-term table: entry i holds the picture of index i or null;
// entries may be null in between.
inline constexpr int32_t kScreenLtrTableSize = 17;
struct ScreenLtrTable {
  const ScreenLtrPic* entries[kScreenLtrTableSize];
  int32_t uiLongRefCount;  // entries that are set
};

struct ScreenMarkArgs {
  bool bEnableLongTermReference = true;
  int32_t iNumRefFrame = 4;
  uint32_t uiGopSize = 1;
  int32_t iTemporalId = 0;
  int32_t iFrameNum = 0;  // of the picture being coded
  bool bSceneLtrMarked = false;
};

// Chooses the long-term index of the picture about to be coded (in
// `ltr->iCurLtrIdx`) and writes the marking (maximum index, then the
// current picture as that index) into every slice's record. False, with an
// error log and the records left as they were, when a long-term picture
// carries a frame number no picture can have.
bool WelsMarkPicScreen(const WelsCommon::SLogContext* log,
                       const ScreenMarkArgs& args,
                       SLTRState* ltr,
                       const ScreenLtrTable& table,
                       std::vector<SRefPicMarking>* slice_markings);

struct ScreenListArgs {
  int32_t iLTRRefNum = 4;
  int32_t iNumRefFrame = 4;
  int32_t iTemporalId = 0;
  bool bSceneLtrMarked = false;
};

// List 0 of a P picture from the candidates' long-term indices in the
// analysis' order: a candidate's own picture when usable, otherwise the
// newest-indexed picture of temporal layer 0 or below the current one.
// Returns the list length (at most iNumRefFrame and 16).
int32_t BuildScreenRefList(const WelsCommon::SLogContext* log,
                           const ScreenListArgs& args,
                           const ScreenLtrTable& table,
                           const std::vector<int32_t>& candidate_indices,
                           const ScreenLtrPic* list0[16]);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SCREEN_LTR_H_
