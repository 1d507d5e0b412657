// Long-term references kept with the receiving decoder's feedback: which
// picture is marked long-term (and the marking syntax that tells the
// decoder), the confirmations and failures the receiver reports, the
// recovery request that makes the next picture refer to a confirmed
// long-term picture, and the deletion of long-term pictures the decoder can
// no longer hold.
//
// All of it runs on the thread that encodes; the two option entry points
// are serialised with frame encoding by the encoder interface.
#ifndef CODEC_H264_ENCODER_LONG_TERM_REFS_H_
#define CODEC_H264_ENCODER_LONG_TERM_REFS_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct EncoderContext;
struct RefPicture;
struct SWelsSvcCodingParam;
struct SDependencyLayerState;

// Per spatial layer.
struct SLTRState {
  uint32_t uiLtrMarkState;     // 3 nothing pending, 4 confirmed, 5 failed
  int32_t iLtrMarkFbFrameNum;  // frame_num the last feedback names
  int32_t iLtrMarkFbDelay;     // measured feedback delay in frames
  int32_t iLastRecoverFrameNum;
  int32_t iLastCorFrameNumDec;  // the decoder's last correct frame_num
  int32_t iCurFrameNumInDec;    // the decoder's current frame_num
  uint32_t iLtrMarkMode;        // 0: the current picture is marked
  int32_t iLTRMarkSuccessNum;   // confirmed markings, at most 7
  int32_t iCurLtrIdx;           // index the next marking uses
  int32_t iLastLtrIdxOfTid[4];
  int32_t iSceneLtrCount;
  uint32_t uiFramesSinceLtrMark;  // temporal-layer-0 P pictures since
  bool bLtrMarkCurFrame;
  bool bLtrMarkAllowed;
  bool bLtrRecoveryPending;
};

// Everything but the feedback delay and the scene count starts again.
void ResetLtrState(SLTRState* l);

enum FrameNumOrder {
  kFrameNumEqual,
  kFrameNumSmaller,  // a is older than b
  kFrameNumBigger,
  kFrameNumInvalid,
};
// Frame numbers modulo M = 2^log2_max; M itself stands for 0.
FrameNumOrder CompareFrameNum(int32_t a, int32_t b, int32_t log2_max);

// One memory-management operation of the slice header; the picture-number
// difference and the maximum index are kept as meant (the writer codes
// them minus 1 and plus 1).
struct SMmcoOp {
  int32_t iType;
  int32_t iDiffPicNum;
  int32_t iLongTermFrameIdx;
  int32_t iMaxLongTermFrameIdx;
};
struct SRefPicMarking {
  SMmcoOp sOps[4];
  int32_t iCount;  // 0: sliding window
};

// One layer's view for the operations below: its settings, numbering,
// LTR state and the two lists (newest first) the frame driver keeps.
struct LtrLayer {
  const WelsCommon::SLogContext* log = nullptr;
  const SWelsSvcCodingParam* param = nullptr;
  SDependencyLayerState* state = nullptr;
  SLTRState* ltr = nullptr;
  std::vector<RefPicture>* shorts = nullptr;
  std::vector<RefPicture>* longs = nullptr;
  int32_t log2_max_frame_num = 15;
  int32_t frame_num = 0;  // of the picture being coded
  int32_t poc = 0;
};

// The GOP distance between temporal-layer-0 pictures in frame numbers.
int32_t LtrGopDistance(const SWelsSvcCodingParam* p);

// Before a P picture is coded: whether it is marked long-term, and the
// marking syntax it carries.
void LtrMarkPic(LtrLayer* l, int32_t tid, SRefPicMarking* marking);

// The reference of a P picture: a confirmed long-term picture when a
// recovery (or an initiative marking) asks for one, else the newest picture
// of this temporal layer or a lower one. Null: the list is empty and the
// picture must become an IDR.
const RefPicture* WelsBuildRefList(LtrLayer* l, int32_t tid);

// After a reference picture was coded and put at the front of the short
// list, before the sliding window: list marking, then for temporal-layer-0
// P pictures the feedback and the stale-picture deletion.
void LtrAfterReferenceCoded(LtrLayer* l, int32_t tid, bool idr);

// The option entry points; the driver's lists are found through the
// context. Recovery: false only for a layer id out of range.
bool FilterLTRRecoveryRequest(EncoderContext* ctx,
                              const SLTRRecoverRequest* request);
void ReceiveLtrMarkingFeedback(EncoderContext* ctx,
                               const SLTRMarkingFeedback* feedback);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_LONG_TERM_REFS_H_
