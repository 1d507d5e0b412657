/*
 * Runs the long-term reference cycle of an encoder layer: mark a picture of temporal layer 0, wait
 * for the receiver to confirm it, and predict from a confirmed picture when a recovery is
 * requested. LtrMarkPic decides on the mark and fills in the marking operations, WelsBuildRefList
 * then picks the single reference, and LtrAfterReferenceCoded repeats the marking in the encoder's
 * own lists. Receiver messages arrive through two separate entry points that leave flags and
 * verdicts in the layer's state for those later calls to act on. The local lists have to follow
 * the operations sent, or the encoder would predict from pictures the decoder no longer holds.
 */
#include "codec/h264/encoder/long_term_refs.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/inter_pred.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace ltr_refs {

constexpr int32_t kMaxPpsCount = 57;
// Ceiling of the success counter, which this code tests just for zero and for being below 2.
constexpr int32_t kMaxMarkSuccess = 7;

bool LtrOn(const LtrLayer* l) {
  return l->param->bEnableLongTermReference;
}

int32_t FrameNumModulus(const LtrLayer* l) {
  return 1 << l->log2_max_frame_num;
}

// Frames from `older` to `newer`, across the frame_num wrap; always in
// [0, m), also for a frame number that came from the network.
int32_t FrameNumDistance(int32_t newer, int32_t older, int32_t m) {
  // Subtracts in 64 bits, so an extreme number from the network cannot overflow. With m = 16,
  // newer 2 and older 14 give -12, which becomes 4.
  const int64_t d = (int64_t{newer} - older) % m;
  return static_cast<int32_t>(d < 0 ? d + m : d);
}

// The idr_pic_id the layer's pictures carry since its last IDR: the frame
// driver moves the layer's id on once the IDR is coded, and a receiver
// answers with the id it read.
uint32_t CurrentIdrPicId(const SDependencyLayerState* st) {
  // The cast wraps as the 16-bit id does: a state id of 0 yields 65535.
  return static_cast<uint16_t>(st->uiIdrPicId - 1);
}

// Later entries shift down by one, so a loop that goes on after a removal must walk backwards or
// stay at the same position.
void RemoveLong(LtrLayer* l, size_t i) {
  l->longs->erase(l->longs->begin() + static_cast<std::ptrdiff_t>(i));
}

// Feedback names a picture by its frame number alone, so in mode 0 a mark is put off while a
// long-term picture already carries the current number. LtrMarkPic leaves bLtrMarkAllowed set in
// that case and a later picture tries again.
bool IsLtrMarkFrameNumFree(const LtrLayer* l) {
  const int32_t d = LtrGopDistance(l->param);
  for (const RefPicture& r : *l->longs) {
    if (l->ltr->iLtrMarkMode == 0) {
      if (r.iFrameNum == l->frame_num)
        return false;
    } else if (CompareFrameNum(l->frame_num + d, r.iFrameNum,
                               l->log2_max_frame_num) == kFrameNumEqual) {
      return false;
    }
  }
  return true;
}

// Marks the short-term picture the current one names and moves it to the
// long-term list when its time has come.
void MarkLtrInRefList(LtrLayer* l, bool idr) {
  SLTRState* s = l->ltr;
  std::vector<RefPicture>& shorts = *l->shorts;
  const int32_t d = LtrGopDistance(l->param);
  int32_t index = -1;
  // The picture just coded must already be at the front of the short list. An IDR counts as
  // confirmed without any feedback, so it can serve a recovery as soon as it reaches the long
  // list.
  if (idr) {
    if (!shorts.empty()) {
      shorts[0].uiRecieveConfirmed = 1;
      index = 0;
    }
  } else if (s->bLtrMarkCurFrame) {
    // Mode 0 marks the picture just coded, matching operation 6 in LtrMarkPic. Mode 1 marks an
    // earlier one, matching operation 3.
    if (s->iLtrMarkMode == 0) {
      index = shorts.empty() ? -1 : 0;
    } else if (l->frame_num <= FrameNumModulus(l)) {
      for (size_t i = 0; i < shorts.size(); ++i) {
        // With d = 2 at frame 8 this finds the picture with frame number 6. If it has left the
        // list, index stays -1 and nothing is marked or moved.
        if (CompareFrameNum(shorts[i].iFrameNum + d, l->frame_num,
                            l->log2_max_frame_num) == kFrameNumEqual) {
          index = static_cast<int32_t>(i);
          break;
        }
      }
    }
  }
  if (index >= 0) {
    RefPicture& r = shorts[static_cast<size_t>(index)];
    r.bIsLongRef = true;
    r.iLongTermPicNum = s->iCurLtrIdx;
    // The frame that carried the marking command, which in mode 1 is later than the picture's own
    // number. DeleteStaleLtr measures its timeout from here.
    r.iMarkFrameNum = l->frame_num;
    WelsLog(l->log, WELS_LOG_INFO,
            "encoder LTR mark mode =%d, Mark STR index %d as LTR "
            "(FrameNum=%d, MarkFrameNum=%d)",
            s->iLtrMarkMode, index, r.iFrameNum, l->frame_num);
    // The decoder gives the index to this picture and forgets the one
    // that held it; so do we, or a late answer for that picture would
    // have us name the index for a picture the decoder no longer has.
    for (size_t j = l->longs->size(); j-- > 0;) {
      if ((*l->longs)[j].iLongTermPicNum == s->iCurLtrIdx)
        RemoveLong(l, j);
    }
    // In mode 0 a marked picture waits in the short list for its move, so the previous holder of
    // the index can still be here.
    for (size_t j = shorts.size(); j-- > 0;) {
      if (static_cast<int32_t>(j) != index && shorts[j].bIsLongRef &&
          shorts[j].iLongTermPicNum == s->iCurLtrIdx) {
        shorts.erase(shorts.begin() + static_cast<std::ptrdiff_t>(j));
        // Erasing an entry ahead of the marked picture shifts it down; without this the move below
        // would take its neighbour.
        if (static_cast<int32_t>(j) < index)
          --index;
      }
    }
  }
  int32_t move = -1;
  if (s->iLtrMarkMode == 1 && s->bLtrMarkCurFrame) {
    move = index;
  } else if (s->iLtrMarkMode == 0 && !idr && !s->bLtrMarkCurFrame) {
    // A picture marked in mode 0 stays in the short list until the next unmarked temporal-layer-0
    // reference, because ordinary prediction in WelsBuildRefList searches that list alone.
    for (size_t i = 0; i < shorts.size(); ++i) {
      if (shorts[i].bIsLongRef) {
        move = static_cast<int32_t>(i);
        break;
      }
    }
  }
  if (move < 0)
    return;
  // Inserting at the front keeps the latest arrival first: WelsBuildRefList meets it before older
  // ones, and the pop_back below drops the one held longest. The moved-from slot is erased
  // afterwards.
  l->longs->insert(l->longs->begin(),
                   std::move(shorts[static_cast<size_t>(move)]));
  shorts.erase(shorts.begin() + move);
  // The floor of 1 keeps a picture just inserted from being dropped again when iLTRRefNum is 0.
  const size_t most =
      static_cast<size_t>(std::max<int32_t>(l->param->iLTRRefNum, 1));
  if (l->longs->size() > most)
    l->longs->pop_back();
}

void HandleFeedback(LtrLayer* l) {
  SLTRState* s = l->ltr;
  std::vector<RefPicture>& longs = *l->longs;
  const bool initiative = l->param->bEncInitiativeLTR;
  // With encoder initiative no answer is awaited: the first unconfirmed picture in the list counts
  // as confirmed, and a failure verdict is not looked at.
  if (s->uiLtrMarkState == LTR_MARKING_SUCCESS || initiative) {
    WelsLog(l->log, WELS_LOG_INFO,
            "pLtr->uiLtrMarkState = %d, pLtr.iCurLtrIdx = %d , "
            "pLtr->iLtrMarkFbFrameNum = %d ,pCtx->iFrameNum = %d ",
            s->uiLtrMarkState, s->iCurLtrIdx, s->iLtrMarkFbFrameNum,
            l->frame_num);
    bool found = false;
    for (size_t i = 0; i < longs.size(); ++i) {
      WelsLog(l->log, WELS_LOG_INFO,
              "pLongRefList[%d]->iFrameNum=%d, "
              "pLongRefList[%d]->uiRecieveConfirmed=%d",
              static_cast<int32_t>(i), longs[i].iFrameNum,
              static_cast<int32_t>(i), longs[i].uiRecieveConfirmed);
      const bool named = longs[i].iFrameNum == s->iLtrMarkFbFrameNum;
      if (!named && !initiative)
        continue;
      if (longs[i].uiRecieveConfirmed != 1) {
        found = true;
        longs[i].uiRecieveConfirmed = 1;
        s->iLastCorFrameNumDec = s->iLtrMarkFbFrameNum;
        s->iLastRecoverFrameNum = s->iLtrMarkFbFrameNum;
        s->iCurFrameNumInDec = s->iLtrMarkFbFrameNum;
        // Copied because the removals below can shift the entries, after which longs[i] may be a
        // different picture. The loop is left by the break for the same reason.
        const int32_t confirmed_poc = longs[i].iPoc;
        for (size_t j = longs.size(); j-- > 0;) {
          if (longs[j].iLongTermPicNum != s->iCurLtrIdx) {
            WelsLog(l->log, WELS_LOG_INFO,
                    "LTR poc=%d confirmed; remove other LTR after confirmed "
                    "one! LTR poc=%d removed ",
                    confirmed_poc, longs[j].iPoc);
            RemoveLong(l, j);
          }
        }
        if (s->iLTRMarkSuccessNum < kMaxMarkSuccess)
          ++s->iLTRMarkSuccessNum;
        // Switches between indices 0 and 1, so the next mark does not replace the picture just
        // confirmed. It has to follow the removal above, which keeps exactly the entries with the
        // old index.
        s->iCurLtrIdx = (s->iCurLtrIdx + 1) % 2;
        s->iLtrMarkMode = 0;
        s->bLtrMarkAllowed = true;
        break;
      }
      // A repeated answer for a confirmed picture is logged and changes neither the index nor the
      // success count.
      if (named) {
        found = true;
        WelsLog(l->log, WELS_LOG_WARNING,
                "iLtrMarkFbFrameNum=%d is confirmed before!",
                s->iLtrMarkFbFrameNum);
        break;
      }
    }
    if (!found && !initiative) {
      // The marked picture left the list before its answer came: the
      // answer takes longer than we allowed for.
      const int32_t d = FrameNumDistance(l->frame_num, s->iLtrMarkFbFrameNum,
                                         FrameNumModulus(l));
      const int32_t next_success =
          std::min(s->iLTRMarkSuccessNum + 1, kMaxMarkSuccess);
      WelsLog(l->log, WELS_LOG_WARNING,
              "iLtrMarkFbFrameNum=%d is deleted too early, currently "
              "frameNum=%d, pLtr->iLtrMarkFbDelay=%d, iLTRMarkSuccessNum=%d, "
              "so update iLtrMarkFbDelay=%d, iLTRMarkSuccessNum=%d",
              s->iLtrMarkFbFrameNum, l->frame_num, s->iLtrMarkFbDelay,
              s->iLTRMarkSuccessNum, d, s->iLTRMarkSuccessNum + 1);
      // A longer delay gives the next marks more time, since DeleteStaleLtr waits for twice this
      // value.
      s->iLtrMarkFbDelay = d;
      s->iLTRMarkSuccessNum = next_success;
    }
    // Marks the verdict as used, so the same answer is not handled again after the next picture.
    s->uiLtrMarkState = 3;
  } else if (s->uiLtrMarkState == LTR_MARKING_FAILED) {
    // The index is not switched on failure, so the next mark uses the same one again.
    for (size_t i = 0; i < longs.size(); ++i) {
      if (longs[i].iFrameNum == s->iLtrMarkFbFrameNum) {
        RemoveLong(l, i);
        break;
      }
    }
    s->uiLtrMarkState = 3;
    s->bLtrMarkAllowed = true;
    // An IDR sets the counter to 1, so zero here means neither an IDR nor a success since
    // ResetLtrState cleared it. An IDR is then requested.
    if (s->iLTRMarkSuccessNum == 0)
      l->state->bEncCurFrmAsIdrFlag = true;
  }
}

// Long-term pictures the decoder passed without decoding them, or that
// were never confirmed in twice the feedback delay. Two positions a
// picture, so one late burst of answers cannot empty the list at once.
void DeleteStaleLtr(LtrLayer* l) {
  SLTRState* s = l->ltr;
  std::vector<RefPicture>& longs = *l->longs;
  const int32_t dec = s->iLastCorFrameNumDec;
  const int32_t cur = s->iCurFrameNumInDec;
  const int32_t lg = l->log2_max_frame_num;
  const int32_t m = FrameNumModulus(l);
  size_t pos = 0;
  for (int32_t examined = 0; examined < 2; ++examined) {
    if (pos >= longs.size())
      break;
    const RefPicture& r = longs[pos];
    bool del = false;
    // Holds for numbers after the last correctly decoded frame, up to and including the decoder's
    // current one. With dec = 5 and cur = 10, picture 8 is dropped, while 5 and 12 stay.
    const bool passed =
        CompareFrameNum(dec, r.iFrameNum, lg) == kFrameNumSmaller &&
        CompareFrameNum(cur, r.iFrameNum, lg) != kFrameNumSmaller;
    // In mode 1 the command travels in a later frame than the picture. If the decoder missed that
    // frame, it never made the picture long-term, even if it decoded the picture itself.
    const bool passed_mark =
        s->iLtrMarkMode == 1 &&
        CompareFrameNum(dec, r.iMarkFrameNum, lg) == kFrameNumSmaller &&
        CompareFrameNum(cur, r.iMarkFrameNum, lg) != kFrameNumSmaller;
    if ((passed || passed_mark) && r.uiRecieveConfirmed == 1)
      WelsLog(l->log, WELS_LOG_ERROR, "is uiRecieveConfirmed LTR invalid ???");
    if (passed) {
      WelsLog(l->log, WELS_LOG_WARNING,
              "LTR ,invalid LTR delete ,long_term_idx = %d , iFrameNum =%d, "
              "pLtr->iLastCorFrameNumDec=%d, pLtr->iCurFrameNumInDec=%d ",
              r.iLongTermPicNum, r.iFrameNum, dec, cur);
      del = true;
    } else if (passed_mark) {
      WelsLog(l->log, WELS_LOG_WARNING,
              "LTR ,iMarkFrameNum invalid LTR delete ,long_term_idx = %d , "
              "iMarkFrameNum =%d, iLastCorFrameNumDec=%d, "
              "iCurFrameNumInDec=%d ",
              r.iLongTermPicNum, r.iMarkFrameNum, dec, cur);
      del = true;
    } else if (lg != 31 && r.uiRecieveConfirmed != 1 &&
               CompareFrameNum(l->frame_num,
                               (r.iMarkFrameNum + 2 * s->iLtrMarkFbDelay) % m,
                               lg) == kFrameNumBigger) {
      // With a modulus of 64 and a delay of 15, a mark at frame 50 expires after (50 + 30) % 64 =
      // 16, so frame 17 is the first to drop it. Frame 60 still counts as earlier.
      WelsLog(l->log, WELS_LOG_INFO,
              "LTR ,too long not confirmed, invalid LTR delete ,ltrPOC=%d, "
              "long_term_idx = %d , iMarkFrameNum =%d, "
              "pLtr->iLtrMarkFbDelay=%d, iLastCorFrameNumDec=%d, "
              "iCurFrameNumInDec=%d ",
              r.iPoc, r.iLongTermPicNum, r.iMarkFrameNum, s->iLtrMarkFbDelay,
              dec, cur);
      del = true;
    }
    // The position advances for a kept picture only, since a removal brings the next one into the
    // same slot.
    if (!del) {
      ++pos;
      continue;
    }
    // The reference r points into this slot and must not be read after the removal.
    RemoveLong(l, pos);
    s->bLtrMarkAllowed = true;
    // Checked right after a removal, so a list that was empty from the start does not force an
    // IDR.
    if (longs.empty())
      l->state->bEncCurFrmAsIdrFlag = true;
  }
}

}  // namespace ltr_refs

// Clears the cycle but keeps the learned feedback delay and the scene count. Marking stays off
// until something sets bLtrMarkAllowed, as an IDR does. With both decoder frame numbers at the
// same -1, the loss tests in DeleteStaleLtr cannot hold.
void ResetLtrState(SLTRState* l) {
  const int32_t delay = l->iLtrMarkFbDelay;
  const int32_t scene = l->iSceneLtrCount;
  std::memset(l, 0, sizeof(*l));
  l->uiLtrMarkState = 3;
  l->iLtrMarkFbFrameNum = -1;
  l->iLastCorFrameNumDec = -1;
  l->iCurFrameNumInDec = -1;
  l->iLtrMarkFbDelay = delay;
  l->iSceneLtrCount = scene;
}

// Orders two frame numbers on a circle of 2^log2_max and takes the shorter way round. With a
// modulus of 16, 2 against 14 differs by -12, past half the circle, so 2 is the bigger one. At
// exactly half, the plain numeric order decides.
FrameNumOrder CompareFrameNum(int32_t a, int32_t b, int32_t log2_max) {
  const int64_t m = int64_t{1} << log2_max;
  // The modulus itself is let through and equals 0, so a sum that lands right on the wrap still
  // compares. Anything above it is invalid and fails the callers' equality tests.
  if (a > m || b > m)
    return kFrameNumInvalid;
  const int64_t x = int64_t{a} - b;
  if (x == 0 || x == m || x == -m)
    return kFrameNumEqual;
  if (x > m / 2)
    return kFrameNumSmaller;
  if (x < -m / 2)
    return kFrameNumBigger;
  return x > 0 ? kFrameNumBigger : kFrameNumSmaller;
}

// The step in frame_num from one temporal-layer-0 picture to the next: a GOP of 8 gives 4, and a
// GOP of 1 or 2 gives 1.
int32_t LtrGopDistance(const SWelsSvcCodingParam* p) {
  return p->uiGopSize >= 4 ? static_cast<int32_t>(p->uiGopSize / 2) : 1;
}

void LtrMarkPic(LtrLayer* l, int32_t tid, SRefPicMarking* marking) {
  SLTRState* s = l->ltr;
  const SWelsSvcCodingParam* p = l->param;
  const bool on = ltr_refs::LtrOn(l);
  std::vector<RefPicture>& longs = *l->longs;
  const auto confirmed = [&longs] {
    return std::any_of(longs.begin(), longs.end(), [](const RefPicture& r) {
      return r.uiRecieveConfirmed == 1;
    });
  };
  // A recovery before the marking cycle has settled: the recovery picture
  // itself becomes the next long-term picture.
  if (s->iLTRMarkSuccessNum < 2 &&
      (!s->bLtrMarkAllowed ||
       s->uiFramesSinceLtrMark <= static_cast<uint32_t>(p->iLtrMarkPeriod)) &&
      on && s->bLtrRecoveryPending && tid == 0 && confirmed()) {
    // Runs only when a confirmed picture exists, so the list cannot become empty here and the
    // recovery keeps its reference.
    for (size_t i = longs.size(); i-- > 0;) {
      if (longs[i].uiRecieveConfirmed != 1) {
        WelsLog(l->log, WELS_LOG_WARNING,
                "LTR ,delete the previous non-confirmed ltr to mark current "
                "ltr-rec frame as ltr, invalid LTR delete ,ltrPOC=%d, "
                "ltrFrameNum =%d, pLtr->iLtrMarkFbDelay=%d, curFn=%d",
                longs[i].iPoc, longs[i].iMarkFrameNum, s->iLtrMarkFbDelay,
                l->frame_num);
        ltr_refs::RemoveLong(l, i);
      }
    }
    WelsLog(l->log, WELS_LOG_WARNING,
            "current frame is ltr-rec frame, iLTRMarkSuccessNum=%d, current "
            "frame must be marked as ltr",
            s->iLTRMarkSuccessNum);
    s->bLtrMarkAllowed = true;
    // Puts the counter just past the period, so the ordinary test below accepts this picture.
    s->uiFramesSinceLtrMark = p->iLtrMarkPeriod + 1;
  }
  if (on && s->bLtrMarkAllowed && tid == 0) {
    if (s->uiFramesSinceLtrMark > p->iLtrMarkPeriod &&
        ltr_refs::IsLtrMarkFrameNumFree(l)) {
      s->bLtrMarkCurFrame = true;
      // Allows one open mark at a time. An answer, a removal in DeleteStaleLtr or an IDR opens the
      // next.
      s->bLtrMarkAllowed = false;
      s->uiFramesSinceLtrMark = 0;
      for (int32_t& idx : s->iLastLtrIdxOfTid)
        idx = s->iCurLtrIdx;
    } else {
      s->bLtrMarkCurFrame = false;
    }
  }
  // Cleared before the early return, so a picture without a mark carries a count of zero.
  std::memset(marking, 0, sizeof(*marking));
  if (!on || !s->bLtrMarkCurFrame)
    return;
  const int32_t d = LtrGopDistance(p);
  if (s->iLtrMarkMode == 1) {
    marking->sOps[0] = {3, d, s->iCurLtrIdx, 0};
    marking->iCount = 1;
    WelsLog(l->log, WELS_LOG_INFO,
            "mmco 3: Mark a STR as LTR, ltrIdx=%d, curFn=%d, diffFn=%d, so the "
            "ltrFn=%d",
            s->iCurLtrIdx, l->frame_num, d, l->frame_num - d);
    return;
  }
  // Indices 0 and 1 become usable (an IDR allows only 0), the previous
  // temporal-layer-0 picture leaves the short list as it does in ours,
  // and the current picture takes the index.
  marking->sOps[0] = {4, 0, 0, 1};
  marking->sOps[1] = {1, d, 0, 0};
  marking->sOps[2] = {6, 0, s->iCurLtrIdx, 0};
  marking->iCount = 3;
  WelsLog(l->log, WELS_LOG_INFO,
          "mmco 6: Mark a cur pic as LTR, ltrIdx=%d, curFn=%d, curPoc=%d",
          s->iCurLtrIdx, l->frame_num, l->poc);
}

const RefPicture* WelsBuildRefList(LtrLayer* l, int32_t tid) {
  SLTRState* s = l->ltr;
  const SWelsSvcCodingParam* p = l->param;
  // LtrMarkPic must have run for this picture, since encoder initiative reads the mark flag it
  // sets. Higher temporal layers go on using short-term pictures even while a recovery is pending.
  bool ltr_search = false;
  if (ltr_refs::LtrOn(l)) {
    ltr_search = s->bLtrRecoveryPending
                     ? tid == 0
                     : p->bEncInitiativeLTR && tid == 0 && s->bLtrMarkCurFrame;
  }
  if (ltr_search) {
    for (const RefPicture& r : *l->longs) {
      if (r.uiRecieveConfirmed != 1)
        continue;
      s->iLastRecoverFrameNum = l->frame_num;
      WelsLog(l->log, WELS_LOG_INFO,
              "WelsBuildRefList pRef is LTR! iLastRecoverFrameNum = %d, pRef "
              "iFrameNum = %d,LTR number = %d,",
              s->iLastRecoverFrameNum, r.iFrameNum,
              static_cast<int32_t>(l->longs->size()));
      // Points into the list, so it is valid only until that list is next changed, as
      // LtrAfterReferenceCoded does.
      return &r;
    }
    // No fall-back to short-term pictures: the decoder may not have them.
    return nullptr;
  }
  // Takes the first picture of the same or a lower temporal layer: layer 1 may use 0 or 1 but not
  // 2. That way higher layers can be dropped without breaking lower ones. Null means nothing is
  // usable.
  for (const RefPicture& r : *l->shorts) {
    if (r.iPoc >= 0 && r.iTemporalId <= tid) {
      WelsLog(l->log, WELS_LOG_DETAIL,
              "WelsBuildRefList pCtx->uiTemporalId = %d,pRef->iFrameNum = %d, "
              "delta frameNum=%d, pRef->uiTemporalId = %d",
              tid, r.iFrameNum, l->frame_num - r.iFrameNum, r.iTemporalId);
      return &r;
    }
  }
  return nullptr;
}

void LtrAfterReferenceCoded(LtrLayer* l, int32_t tid, bool idr) {
  SLTRState* s = l->ltr;
  if (!ltr_refs::LtrOn(l))
    return;
  if (idr) {
    ltr_refs::MarkLtrInRefList(l, true);
    s->iCurLtrIdx = (s->iCurLtrIdx + 1) % 2;
    s->iLTRMarkSuccessNum = 1;
    s->bLtrMarkAllowed = true;
    s->uiFramesSinceLtrMark = 0;
    // A starting value until feedback gives a measured one; an unconfirmed mark then lasts 30
    // frames.
    s->iLtrMarkFbDelay = 15;
    return;
  }
  if (tid != 0)
    return;
  // The order matters. Marking uses the index that was sent in the stream, and feedback may switch
  // it. Feedback also goes before the stale check, so an answer that has just arrived can save its
  // picture from the timeout.
  ltr_refs::MarkLtrInRefList(l, false);
  ltr_refs::HandleFeedback(l);
  ltr_refs::DeleteStaleLtr(l);
  s->bLtrRecoveryPending = false;
  s->bLtrMarkCurFrame = false;
  ++s->uiFramesSinceLtrMark;
}

// Returns false only for a layer id out of range. Requests of another type, and those ignored as
// invalid, still return true.
bool FilterLTRRecoveryRequest(EncoderContext* ctx,
                              const SLTRRecoverRequest* req) {
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  const SLogContext* log = &ctx->sLogCtx;
  WelsLog(log, WELS_LOG_DEBUG,
          "FilterLTRRecoveryRequest(), pLTRRecoverRequest->bIDRFrameAllowed=%d",
          req->bIDRFrameAllowed);
  const int32_t layers =
      std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
  // A request may ask for an IDR; it never withdraws one already due (the
  // first picture, a forced intra frame, a reference error).
  const auto ask_idr = [req](SDependencyLayerState* st) {
    if (req->bIDRFrameAllowed)
      st->bEncCurFrmAsIdrFlag = true;
  };
  // Without long-term references an IDR is the only remedy, so each layer is asked and the
  // request's layer id is not read.
  if (!p->bEnableLongTermReference) {
    for (int32_t i = 0; i < layers; ++i)
      ask_idr(&p->sLayerStates[i]);
    return true;
  }
  if (req->iLayerId < 0 || req->iLayerId >= layers)
    return false;
  if (req->uiFeedbackType != LTR_RECOVERY_REQUEST)
    return true;
  SDependencyLayerState* st = &p->sLayerStates[req->iLayerId];
  // A different id means the receiver is answering for another IDR period, so its frame numbers
  // cannot be matched with the current ones.
  if (req->uiIDRPicId != ltr_refs::CurrentIdrPicId(st)) {
    WelsLog(log, WELS_LOG_WARNING,
            "pRequest->uiIDRPicId != pParamInternal->uiIdrPicId, "
            "pRequest->uiIDRPicId=%d, pParamInternal->uiIdrPicId=%d, force to "
            "encode IDR frame?=%d",
            req->uiIDRPicId, ltr_refs::CurrentIdrPicId(st),
            req->bIDRFrameAllowed);
    ask_idr(st);
    return true;
  }
  if (req->iLastCorrectFrameNum == -1) {
    ask_idr(st);
    WelsLog(log, WELS_LOG_ERROR,
            "Receive LTR recovery pRequest, pRequest->iLastCorrectFrameNum == "
            "-1, but pRequest->uiIDRPicId == pParamInternal->uiIdrPicId, force "
            "to encode I frame");
    return true;
  }
  if (req->iLastCorrectFrameNum != 1 || req->iCurrentFrameNum != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "Receive invalid LTR recovery pRequest, "
            "pRequest->iLastCorrectFrameNum=%d, pRequest->iCurrentFrameNum=%d, "
            "ignored! ",
            req->iLastCorrectFrameNum, req->iCurrentFrameNum);
    WelsLog(log, WELS_LOG_INFO,
            "Receive LTR recovery pRequest,feedback_type = %d ,uiIdrPicId = %d "
            ", current_frame_num = %d , last correct frame num = %d",
            req->uiFeedbackType, req->uiIDRPicId, req->iCurrentFrameNum,
            req->iLastCorrectFrameNum);
    return true;
  }
  if (p->bEnableRCC) {
    const int64_t pps = req->uiPPSId;
    const int64_t cur = ctx->iCurPpsId;
    // The receiver is exactly one PPS behind, wrap included: 56 in the request matches 0 here.
    // Recovery goes on without an IDR; any larger gap asks for one and stops.
    if (cur == (pps + 1) % ltr_refs::kMaxPpsCount) {
      WelsLog(log, WELS_LOG_WARNING,
              "pCtx->iCurPpsId == (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, "
              "pRequest->uiPPSId=%d, pCtx->iCurPpsId=%d, insert pps!",
              req->uiPPSId, ctx->iCurPpsId);
      ctx->iResolutionChangeState = 2;
    } else if (cur != pps) {
      ask_idr(st);
      WelsLog(log, WELS_LOG_WARNING,
              "pCtx->iCurPpsId != (pRequest->uiPPSId + 1)%%MAX_PPS_COUNT, "
              "pRequest->uiPPSId=%d, pCtx->iCurPpsId=%d, force to encode "
              "idr?=%d!",
              req->uiPPSId, ctx->iCurPpsId, req->bIDRFrameAllowed);
      return true;
    }
  }
  WelsLog(log, WELS_LOG_INFO,
          "Receive valid LTR recovery pRequest, pRequest->iCurrentFrameNum==0 "
          "&& pRequest->iLastCorrectFrameNum==1: indicate long time no "
          "decodable frame in decoder!");
  if (LongTermRefCount(ctx, req->iLayerId) == 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "Receive valid LTR recovery pRequest, but pRefList->uiLongRefCount"
            "==0, force to encode IDR=%d",
            req->bIDRFrameAllowed);
    ask_idr(st);
    // Also undoes the state 2 that the PPS check above may have set.
    ctx->iResolutionChangeState = 0;
  } else {
    // Just a flag: the next temporal-layer-0 picture searches the long list because of it, and
    // LtrAfterReferenceCoded clears it.
    ctx->sLtr[req->iLayerId].bLtrRecoveryPending = true;
  }
  return true;
}

// Stores the verdict without touching the lists; HandleFeedback applies it after the next
// temporal-layer-0 reference that is not an IDR. A second valid answer before then replaces the
// first. Answers for another IDR period are only logged.
void ReceiveLtrMarkingFeedback(EncoderContext* ctx,
                               const SLTRMarkingFeedback* fb) {
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  const int32_t layers =
      std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
  if (!p->bEnableLongTermReference || fb->iLayerId < 0 ||
      fb->iLayerId >= layers)
    return;
  const SDependencyLayerState* st = &p->sLayerStates[fb->iLayerId];
  if (fb->uiIDRPicId == ltr_refs::CurrentIdrPicId(st) &&
      (fb->uiFeedbackType == LTR_MARKING_SUCCESS ||
       fb->uiFeedbackType == LTR_MARKING_FAILED)) {
    SLTRState* l = &ctx->sLtr[fb->iLayerId];
    l->uiLtrMarkState = fb->uiFeedbackType;
    // HandleFeedback looks up the picture by this number. The delay below is counted from it:
    // 32766 answered at frame 3 gives 5.
    l->iLtrMarkFbFrameNum = fb->iLTRFrameNum;
    // The frame number the feedback names comes from the network: the
    // delay is kept within one frame-number cycle whatever it says.
    l->iLtrMarkFbDelay =
        ltr_refs::FrameNumDistance(st->iFrameNum, fb->iLTRFrameNum, 1 << 15);
    WelsLog(&ctx->sLogCtx, WELS_LOG_INFO,
            "Receive valid LTR marking feedback, feedback_type = %d , "
            "uiIdrPicId = %d , LTR_frame_num = %d , cur_idr_pic_id = %d, "
            "pLtr->iLtrMarkFbDelay=%d",
            fb->uiFeedbackType, fb->uiIDRPicId, fb->iLTRFrameNum,
            fb->uiIDRPicId, l->iLtrMarkFbDelay);
  } else {
    WelsLog(&ctx->sLogCtx, WELS_LOG_INFO,
            "Receive LTR marking feedback, feedback_type = %d , uiIdrPicId = "
            "%d , LTR_frame_num = %d , cur_idr_pic_id = %d",
            fb->uiFeedbackType, fb->uiIDRPicId, fb->iLTRFrameNum,
            ltr_refs::CurrentIdrPicId(st));
  }
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
