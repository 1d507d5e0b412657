// NAL unit records over the raw bits of a bit writer, and their Annex B
// form: start code, header (with the SVC extension for types 14 and 20) and
// the payload with emulation-prevention bytes.
#ifndef CODEC_H264_ENCODER_NAL_UNIT_H_
#define CODEC_H264_ENCODER_NAL_UNIT_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

enum {
  NAL_UNIT_CODED_SLICE = 1,
  NAL_UNIT_CODED_SLICE_IDR = 5,
  NAL_UNIT_SEI = 6,
  NAL_UNIT_SPS = 7,
  NAL_UNIT_PPS = 8,
  NAL_UNIT_FILLER_DATA = 12,
  NAL_UNIT_PREFIX = 14,
  NAL_UNIT_SUBSET_SPS = 15,
  NAL_UNIT_CODED_SLICE_EXT = 20,
};

struct NalUnitRecord {
  uint8_t* pRawData;     // first payload byte in the owner's bit buffer
  int32_t iPayloadSize;  // RBSP bytes, trailing bits included
  uint8_t uiForbiddenZeroBit;
  uint8_t uiNalRefIdc;
  int32_t iNalType;
  int32_t iStartPos;  // payload offset from the owner's buffer start
};

// The layer fields of the SVC header extension of types 14 and 20.
struct SNalHeaderExt {
  bool bIdrFlag;
  uint8_t uiDependencyId;
  uint8_t uiTemporalId;
  bool bDiscardableFlag;
};

// An owner of NAL units: the frame output or a slice, each with its bit
// buffer, writer and record list.
struct SWelsNalOwner {
  uint8_t* pBsBuffer;
  BitStreamWriter* pBs;
  NalUnitRecord* pNalList;
  int32_t iNalIndex;  // records in use
};

// Opens the record at iNalIndex at the writer's (byte-aligned) position.
void WelsLoadNal(SWelsNalOwner* owner, int32_t nal_type, int32_t nal_ref_idc);
// Closes it and counts it.
void WelsUnloadNal(SWelsNalOwner* owner);

// The Annex B bytes of `nal` into `dst` of `room` bytes: 0, 1 when the room
// is short of the worst case (nothing written), 4 for a negative size.
int32_t WelsEncodeNal(const NalUnitRecord* nal,
                      const SNalHeaderExt* layer,
                      int32_t room,
                      void* dst,
                      int32_t* out_length);

// The payload of a prefix NAL unit (type 14); nothing for nal_ref_idc 0.
int32_t BsWriteStuffingBits(BitStreamWriter* bs, int32_t nal_ref_idc, bool idr);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_NAL_UNIT_H_
