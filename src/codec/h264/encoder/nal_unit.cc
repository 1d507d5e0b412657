/*
 * Records where each NAL unit's payload lies in a shared bit buffer, then turns a record into an
 * escaped byte stream. WelsLoadNal notes the writer's position, the caller writes the payload, and
 * WelsUnloadNal takes the size from how far the writer moved and advances iNalIndex. WelsEncodeNal
 * later reads the bytes through the record's pointer, so the buffer must stay in place until then.
 */
#include "codec/h264/encoder/nal_unit.h"

#include <cstring>

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

void WelsLoadNal(SWelsNalOwner* owner, int32_t nal_type, int32_t nal_ref_idc) {
  NalUnitRecord* nal = &owner->pNalList[owner->iNalIndex];
  nal->uiForbiddenZeroBit = 0;
  nal->uiNalRefIdc = static_cast<uint8_t>(nal_ref_idc);
  nal->iNalType = nal_type;
  nal->iStartPos = BsGetBytePos(owner->pBs);
  nal->pRawData = owner->pBsBuffer + nal->iStartPos;
  nal->iPayloadSize = 0;
}

void WelsUnloadNal(SWelsNalOwner* owner) {
  NalUnitRecord* nal = &owner->pNalList[owner->iNalIndex];
  nal->iPayloadSize = BsGetBytePos(owner->pBs) - nal->iStartPos;
  ++owner->iNalIndex;
}

int32_t WelsEncodeNal(const NalUnitRecord* nal,
                      const SNalHeaderExt* layer,
                      int32_t room,
                      void* dst,
                      int32_t* out_length) {
  const bool extended = nal->iNalType == NAL_UNIT_PREFIX ||
                        nal->iNalType == NAL_UNIT_CODED_SLICE_EXT;
  // One less than the bytes written, 8 or 5 with the start code; the + 1 in x makes up for it.
  const int64_t header = extended ? 7 : 4;
  const int64_t n = nal->iPayloadSize;
  if (header + n < 0)
    return ENC_RESULT_UNEXPECTED;
  // Worst case: an emulation-prevention byte for every two payload bytes.
  const int64_t x = header + n + 1;
  // Checked before the first write, so the loop below needs no bounds tests. Ten payload bytes of
  // type 1 give x = 15 and need a room of 22.
  if (x + (x >> 1) > room)
    return ENC_RESULT_MEMORY;

  auto* out = static_cast<uint8_t*>(dst);
  uint8_t* p = out;
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  *p++ = 1;
  *p++ = static_cast<uint8_t>((nal->uiNalRefIdc << 5) | (nal->iNalType & 0x1f));
  if (extended) {
    *p++ = static_cast<uint8_t>(0x80 | ((layer && layer->bIdrFlag) ? 0x40 : 0));
    *p++ =
        static_cast<uint8_t>(0x80 | ((layer ? layer->uiDependencyId : 0) << 4));
    *p++ = static_cast<uint8_t>(
        ((layer ? layer->uiTemporalId : 0) << 5) |
        ((layer && layer->bDiscardableFlag) ? 0x08 : 0) | 0x07);
  }
  // Runs of non-zero bytes cannot need an emulation-prevention byte: they
  // are copied whole, and only bytes from a zero on are looked at singly.
  const uint8_t* src = nal->pRawData;
  int zeros = 0;
  for (int64_t i = 0; i < n;) {
    if (zeros == 0) {
      const void* zero = std::memchr(src + i, 0, static_cast<size_t>(n - i));
      const int64_t run =
          zero ? static_cast<const uint8_t*>(zero) - (src + i) : n - i;
      std::memcpy(p, src + i, static_cast<size_t>(run));
      p += run;
      i += run;
      // No zero was left, so there is no byte at src[i] to read.
      if (i == n)
        break;
    }
    const uint8_t b = src[i++];
    if (zeros == 2 && b <= 3) {
      *p++ = 3;
      // The inserted 3 breaks the run, and b then counts afresh: five zeros become 0 0 3 0 0 3 0.
      zeros = 0;
    }
    *p++ = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  *out_length = static_cast<int32_t>(p - out);
  return ENC_RESULT_OK;
}

int32_t BsWriteStuffingBits(BitStreamWriter* bs,
                            int32_t nal_ref_idc,
                            bool /*idr*/) {
  if (nal_ref_idc <= 0)
    return ENC_RESULT_OK;
  // store_ref_base_pic_flag, additional_prefix_nal_unit_extension_flag.
  int32_t r = BsWriteBits(bs, 2, 0);
  // Or-ing keeps a failure of either write.
  r |= BsRbspTrailingBits(bs);
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
