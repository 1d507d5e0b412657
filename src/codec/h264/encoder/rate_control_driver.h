// Rate control inside the encoder: the rate-control state an encoder owns
// (made with the context, freed with it) and the calls the frame driver
// makes around one picture: the skip judgement before it, the picture and
// macroblock QPs while it is coded, the update and the padding request
// after it.
//
//   if (RcFrameSkipped(ctx, ts, idr)) { ...report a skipped frame... }
//   RcPictureSetup setup;  // type, temporal id, complexity, slices
//   MbQpSource* mb_qps = RcPictureBegin(ctx, setup, &picture_qp);
//   ...code the slices at picture_qp, asking mb_qps (may be null)...
//   int32_t padding = RcPictureEnd(ctx, &coder, coded_bytes, ts);
#ifndef CODEC_H264_ENCODER_RATE_CONTROL_DRIVER_H_
#define CODEC_H264_ENCODER_RATE_CONTROL_DRIVER_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
class CWelsThreadPool;
}

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct EncoderContext;
struct RcContext;
struct SPixMap;
struct SAdaptiveQuantAnalysis;
class MbQpSource;
class IntraPictureCoder;

// 0, or 1 when the state cannot be allocated (nothing is left allocated).
int32_t RcInitForEncoder(EncoderContext* ctx);
// Null-safe and idempotent.
void RcUninitForEncoder(EncoderContext* ctx);

// Whether rate control drops this frame before it is coded (then its
// bookkeeping is done). An IDR is never dropped: it may be what the
// application asked for, and the stream cannot start without it. `did` is
// the spatial layer: simulcast layers keep budgets of their own.
bool RcFrameSkipped(EncoderContext* ctx,
                    int64_t timestamp_ms,
                    bool idr,
                    int32_t did = 0);

struct RcPictureSetup {
  bool idr = false;
  int32_t tid = 0;
  bool has_complexity = false;  // else the models keep the last figure
  int64_t complexity = 0;       // RcAnalyzeComplexity's figure
  const std::vector<int16_t>* slice_of_mb = nullptr;
  int32_t scene_change_idc = 0;
  int32_t did = 0;  // the spatial layer, whose budget RcPictureEnd charges
  // Adaptive quantisation's pictures: the source being coded and the one
  // before it (null: the first, or after a size change). Without `aq_cur`
  // the picture is decided without adaptive quantisation.
  const SPixMap* aq_cur = nullptr;
  const SPixMap* aq_prev = nullptr;
  // Where the picture passes may share out their rows (null: this thread).
  WelsCommon::CWelsThreadPool* pool = nullptr;
  // Adaptive quantisation's macroblocks when they were measured already
  // (AdaptiveQuantMeasureRows over every row of `aq_cur`, with
  // `aq_measured`'s settings): null, or settings that no longer match,
  // and they are measured here.
  const SAdaptiveQuantAnalysis* aq_measured = nullptr;
  const double* aq_energies = nullptr;
};

// The settings adaptive quantisation runs with on a picture of `mbs`
// macroblocks, into *a; false when it does not run.
bool RcAqSettings(EncoderContext* ctx, int32_t mbs, SAdaptiveQuantAnalysis* a);

// Decides the picture QP (*qp) and prepares the slices' budgets. Returns
// where per-macroblock QPs come from in the modes that vary them, else
// null (every macroblock at *qp).
MbQpSource* RcPictureBegin(EncoderContext* ctx,
                           const RcPictureSetup& setup,
                           int64_t timestamp_ms,
                           int32_t* qp);

// After the picture, with its coded bytes: the models and buffers move on.
// Returns the filler bytes rate control asks to be written (0 without
// padding).
int32_t RcPictureEnd(EncoderContext* ctx,
                     const IntraPictureCoder* coder,
                     int32_t coded_bytes,
                     int64_t timestamp_ms);

// The filler a request may take when `room` bytes are left in the output:
// what is not written stays owed in the padding fullness (negative bits),
// so a later frame pays it.
int32_t RcPaddingWritable(EncoderContext* ctx, int32_t request, int32_t room);

// The rate-control mode changed while running: the mode's operations are
// installed again; the budgets and models go on.
void RcOnModeChange(EncoderContext* ctx);

// The QP range or the temporal weights index changed while running: every
// layer takes the parameters' QP range and its per-temporal-layer weights
// and QP bounds are derived again; budgets and models go on.
void RcOnTemporalTablesChange(EncoderContext* ctx);

// A forced IDR starts the maximum-bitrate windows again, as at the start.
void RcOnForcedIdr(EncoderContext* ctx);

// What rate control has learnt per spatial layer: the IDR count, the intra
// model and the per-temporal-layer records. An in-place resize carries it
// across the rebuild of the context, so that the first picture at the new
// size is judged by the intra model rather than by the start-up table, and
// P pictures by their models; the figures that grow with the picture are
// scaled by the macroblock counts.
struct RcLearntState {
  struct Layer {
    int32_t idr_count = 0;
    int64_t intra_cmplx = 0;
    int32_t intra_mbs = 0;
    int64_t intra_cmplx_mean = 0;
    int32_t last_qp = 0;
    int32_t avg_qp = 0;
    int32_t mbs = 0;
    std::vector<SRcTemporalState> temporal;
  };
  Layer layers[kMaxSpatialLayerNum];
};
void RcSaveLearntState(const EncoderContext* ctx, RcLearntState* out);
// Layers and temporal layers the new context lacks are dropped.
void RcRestoreLearntState(EncoderContext* ctx, const RcLearntState& in);

// The average luma QP of the last coded picture of layer `did`.
int32_t RcLastAverageQp(const EncoderContext* ctx, int32_t did = 0);
// Layer `did`'s last picture by macroblock motion, in percent: zero,
// large, two-axis and other vectors (all 0 without rate-control state).
void RcLayerMotionPercents(const EncoderContext* ctx,
                           int32_t did,
                           int32_t out[4]);
// The macroblocks of one of layer `did`'s rate-control groups; 0 without
// rate-control state.
int32_t RcMbsPerGom(const EncoderContext* ctx, int32_t did);
// The budget of layer `did`'s current picture in bits; 0 without
// rate-control state.
int32_t RcLayerTargetBits(const EncoderContext* ctx, int32_t did);
// Layer `did`'s current picture is budgeted again as the first of a new
// virtual GOP (it was moved to temporal layer 0 after coding).
void RcRestartLayerVGop(EncoderContext* ctx, int32_t did);

// Runs the complexity analysis the rate-control mode asks for on this
// picture (frame or per-group SADs against `ref`, per-group variances of
// an I picture, in row bands on `pool` when given) into *complexity; false when
// none is asked for or it cannot run, and the models then keep the figure they
// had. `sad8x8`, when given, holds each macroblock's four 8x8 SADs against
// `ref`, which the SAD modes add up instead of measuring again.
bool RcAnalyzeComplexity(EncoderContext* ctx,
                         bool idr,
                         const SPixMap* cur,
                         const SPixMap* ref,
                         int64_t* complexity,
                         WelsCommon::CWelsThreadPool* pool = nullptr,
                         const int32_t* sad8x8 = nullptr);

// For tests: the last picture's macroblock QPs as rate control decided
// them, bits as coded and the QPs they were coded at (a macroblock without
// a QP delta keeps the one before); empty in the modes that do not vary
// QPs.
void RcMbTraceForTesting(EncoderContext* ctx,
                         std::vector<int32_t>* qps,
                         std::vector<int32_t>* bits,
                         std::vector<int32_t>* coded_qps = nullptr);
// For tests: adaptive quantisation's figures of the last picture as the
// analysis made them (before rate control cleared any); empty without.
struct RcAqTrace {
  float aver_delta = 0, aver_mbtree = 0;
  std::vector<float> delta, mbtree, motion_texture;
};
void RcAqTraceForTesting(EncoderContext* ctx, RcAqTrace* out);
// For tests: the state of an encoder, null with none.
RcContext* RateControlForTesting(EncoderContext* ctx);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_RATE_CONTROL_DRIVER_H_
