// Late re-labelling of a coded non-reference picture as a reference: its
// slices gain the adaptive_ref_pic_marking_mode_flag (0) that a reference
// picture's header carries, inserted into the raw payload before emulation
// prevention, without coding the slice again.
#ifndef CODEC_H264_ENCODER_RELABEL_T0_H_
#define CODEC_H264_ENCODER_RELABEL_T0_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Inserts a 0 bit at bit `m` of the `*len` payload bytes (bit 0 the most
// significant of byte 0); the bits from m up to `e` move one place on.
// `e` is the end of the slice header with CABAC, whose alignment ones
// absorb the bit, or of the whole slice with its stop bit with CAVLC,
// whose trailing zeros do. When e is a whole byte there is nothing to
// absorb it: a byte is inserted at e / 8 (0xFF with CABAC, 0x00 with
// CAVLC) and *len grows by one. False, with nothing changed, when the
// positions do not lie in the payload or a byte is needed and `cap` has
// no room for it.
bool InsertRefMarkingBit(uint8_t* payload,
                         int32_t* len,
                         int32_t cap,
                         int32_t m,
                         int32_t e,
                         bool cabac);

// Where the slice coder left those two positions in each slice.
struct SSliceBitMarks {
  int32_t iMarkingBit;    // m
  int32_t iHeaderEndBit;  // e
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_RELABEL_T0_H_
