/*
 * Decides which earlier picture a P picture predicts from and keeps the reference lists in order
 * afterwards. The base class hands marking, reference choice and list upkeep to the long-term
 * reference functions, and the derived classes replace just the steps that differ for screen
 * content. The objects hold no data of their own: state lives in the LtrLayer and ScreenMode
 * passed to each call, so the calls for one picture must get the same layer.
 */
#include "codec/h264/encoder/reference_strategy.h"

#include <algorithm>
#include <new>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/screen_mode.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

ERefStrategyKind IWelsReferenceStrategy::KindFor(int32_t usage_type,
                                                 bool lossless_link) {
  // Other usages ignore lossless_link and get the camera strategy.
  if (usage_type != SCREEN_CONTENT_REAL_TIME)
    return ERefStrategyKind::kTemporalLayer;
  return lossless_link ? ERefStrategyKind::kLosslessWithLtr
                       : ERefStrategyKind::kScreen;
}

std::unique_ptr<IWelsReferenceStrategy> IWelsReferenceStrategy::Create(
    int32_t usage_type,
    bool lossless_link) {
  switch (KindFor(usage_type, lossless_link)) {
    case ERefStrategyKind::kLosslessWithLtr:
      return std::unique_ptr<IWelsReferenceStrategy>(
          new (std::nothrow) CWelsReference_LosslessWithLtr);
    case ERefStrategyKind::kScreen:
      return std::unique_ptr<IWelsReferenceStrategy>(new (std::nothrow)
                                                         CWelsReference_Screen);
    // Leaves the switch so that the return below serves this case and ends every path.
    case ERefStrategyKind::kTemporalLayer:
      break;
  }
  return std::unique_ptr<IWelsReferenceStrategy>(
      new (std::nothrow) CWelsReference_TemporalLayer);
}

void IWelsReferenceStrategy::MarkPic(LtrLayer* l,
                                     int32_t tid,
                                     SRefPicMarking* marking) {
  LtrMarkPic(l, tid, marking);
}

const RefPicture* IWelsReferenceStrategy::BuildRefList(
    LtrLayer* l,
    int32_t tid,
    const ScreenMode* /*screen*/,
    const IntraPlanes& /*src*/) {
  return WelsBuildRefList(l, tid);
}

void IWelsReferenceStrategy::UpdateRefList(LtrLayer* l, int32_t tid, bool idr) {
  LtrAfterReferenceCoded(l, tid, idr);
}

void IWelsReferenceStrategy::FinishRefListUpdate(
    ScreenMode* /*screen*/,
    const IntraPictureCoder& /*coder*/,
    const IntraPlanes& /*src*/,
    const RefPicture* /*added*/,
    const std::vector<int32_t>& /*live_ids*/) {}

void CWelsReference_Screen::FinishRefListUpdate(
    ScreenMode* screen,
    const IntraPictureCoder& coder,
    const IntraPlanes& src,
    const RefPicture* added,
    const std::vector<int32_t>& live_ids) {
  // A layer without screen analysis passes null and has no copies to update.
  if (screen)
    screen->EndPicture(coder, src, added, live_ids);
}

const RefPicture* CWelsReference_LosslessWithLtr::BuildRefList(
    LtrLayer* l,
    int32_t tid,
    const ScreenMode* screen,
    const IntraPlanes& src) {
  const RefPicture* ref = WelsBuildRefList(l, tid);
  // A pending recovery names its picture; the ranking must not move off it.
  if (!ref || !screen || l->ltr->bLtrRecoveryPending)
    return ref;
  // Candidate 0 is the default reference, skipped by address below so that it is not ranked twice.
  // Long-term pictures come before short-term ones. For tid 1 a picture of temporal id 2 is left
  // out, because a decoder that drops the higher layer would lack it.
  std::vector<const RefPicture*> cands{ref};
  for (const auto* list : {l->longs, l->shorts})
    for (const RefPicture& r : *list)
      if (&r != ref && r.iPoc >= 0 && r.iTemporalId <= tid)
        cands.push_back(&r);
  // The clamp keeps the index within 0 to 3, so a tid of 5 reads entry 3.
  const ScreenRefChoice c =
      screen->ChooseReference(src, cands, l->param->iSpatialLayerNum,
                              l->ltr->iLastLtrIdxOfTid[std::clamp(tid, 0, 3)]);
  // iIndex counts in the order cands was filled. A nonzero iResult, or index 0, keeps the default
  // reference.
  if (c.iResult == 0 && c.iIndex > 0)
    ref = cands[static_cast<size_t>(c.iIndex)];
  return ref;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
