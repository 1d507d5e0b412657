// The frame driver: one source picture through frame typing (IDR, or P with
// its temporal layer, reference and scene-change check), parameter-set
// output, the slices, deblocking, the short-term references and numbering,
// into the application's output record.
#ifndef CODEC_H264_ENCODER_ENCODER_FRAME_H_
#define CODEC_H264_ENCODER_ENCODER_FRAME_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct EncoderContext;
struct SDependencyLayerState;

// Per-encoder buffers of the driver, made on the first frame.
struct SFrameCoderState;
void FreeFrameCoderState(EncoderContext* ctx);

// 0 with `info` filled (iLayerNum 0 when nothing was coded); 1 when out of
// memory; ENC_RESULT_UNEXPECTED when a P picture finds no reference;
// ENC_RESULT_BUFFER_OVERFLOW or ENC_RESULT_VLC_OVERFLOW when the output
// did not fit. A failed frame writes nothing and leaves a pending IDR
// pending.
int32_t WelsEncoderEncodeExt(EncoderContext* ctx,
                             SFrameBSInfo* info,
                             const SSourcePicture* src);

// One record of the SPS and PPS: 0, or 1 when out of memory, or
// ENC_RESULT_BUFFER_OVERFLOW.
int32_t WelsEncoderEncodeParameterSets(EncoderContext* ctx, SFrameBSInfo* info);

// Appends (or, first, writes) the cropped reconstruction to `name`.
struct IntraPlanes;
struct SpsRecord;
void DumpReconstruction(const WelsCommon::SLogContext* log,
                        const IntraPlanes& rec,
                        const SpsRecord& sps,
                        const char* name,
                        bool append);

// For tests: the picture coder of the driver, null before the first frame.
class IntraPictureCoder;
IntraPictureCoder* FrameCoderForTesting(EncoderContext* ctx);
// Long-term references the driver holds for layer `did`.
int32_t LongTermRefCount(EncoderContext* ctx, int32_t did);
// For tests: layer `did`'s long-term references, newest first.
struct LongTermRefInfo {
  int32_t iFrameNum;
  int32_t iLongTermPicNum;
  int32_t uiConfirmed;
};
std::vector<LongTermRefInfo> LongTermRefsForTesting(EncoderContext* ctx,
                                                    int32_t did);
// For tests: layer `did`'s screen advisor, null without screen content.
class ScreenMode;
const ScreenMode* ScreenModeForTesting(EncoderContext* ctx, int32_t did);
// For tests: how many short-term references the driver holds.
int32_t ReferenceCountForTesting(EncoderContext* ctx);
// For tests: layer `did`'s slices as the last picture coded them, which
// balance the next picture's fixed slices on threads (empty when they are
// not balanced); null before the layer's first picture.
struct SSliceLoad;
std::vector<SSliceLoad>* SliceLoadsForTesting(EncoderContext* ctx, int32_t did);
// For tests: the slice threads' buffers and tasks, null until a picture
// was coded on threads.
struct SSliceThreading;
SSliceThreading* SliceThreadingForTesting(EncoderContext* ctx);
// For tests: per macroblock of the newest reference, how it was skipped
// (0 not, 1 weighed as a skip, 2 still background), as the next picture
// reads it.
std::vector<uint8_t> ReferenceSkipsForTesting(EncoderContext* ctx);
// For tests: the newest reference's padded planes (whole samples, then the
// three half-sample planes) as the next picture's search reads them.
std::vector<uint8_t> ReferencePlanesForTesting(EncoderContext* ctx);

// PSNR of a w x h plane in dB. Identical planes have no finite value;
// they report kPsnrOfIdenticalPlanes, above any PSNR an 8-bit plane with one
// differing sample can reach.
inline constexpr float kPsnrOfIdenticalPlanes = 100.0f;
float PlanePsnr(const uint8_t* a,
                const uint8_t* b,
                int32_t stride,
                int32_t w,
                int32_t h);

// Numbering after a coded reference frame: frame_num wraps at 2^15, the
// picture order count steps by 2 and wraps at 2^16.
void AdvanceFrameNumbering(SDependencyLayerState* st);
// nal_ref_idc of a picture: 3 for IDR and temporal layer 0, 0 for the
// highest layer (nothing refers to it), 1 for the one below, else 3.
int32_t PictureNalRefIdc(bool idr, int32_t tid, int32_t stages);
// The list-0 modification that puts reference frame_num `ref` first for
// picture frame_num `cur`, with frame numbers modulo 2^log2_max.
int32_t AbsDiffPicNumMinus1(int32_t cur, int32_t ref, int32_t log2_max);
// Short-term references the driver keeps at most: half the largest GOP
// plus the picture just coded.
inline constexpr int32_t kMaxShortTermRefs = 5;
// An IDR starts both again at 0.
void ResetFrameNumbering(SDependencyLayerState* st);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODER_FRAME_H_
