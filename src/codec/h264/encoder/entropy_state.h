// What the slice coder keeps of the entropy coders between macroblocks:
// bit positions, the slice-end syntax, and the stash and restore of a
// macroblock's coding state for re-coding (dynamic slicing, a CAVLC level
// overflow, rate-distortion trials).
#ifndef CODEC_H264_ENCODER_ENTROPY_STATE_H_
#define CODEC_H264_ENCODER_ENTROPY_STATE_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct SWelsFuncPtrList;

// The entropy part of a slice: its bit writer (slice header, CAVLC data),
// its CABAC engine and the pending mb_skip_run.
struct SSliceEntropy {
  BitStreamWriter sBsWrite;
  CabacEngine sCabacCtx;
  int32_t iMbSkipRun;
};

// The fields of a macroblock's stash record that the entropy layer fills.
struct MbStashRecord {
  // CAVLC writer
  uint8_t* pCurBuf;
  uint32_t uiCurBits;
  int32_t iLeftBits;
  bool bBsOverflow;
  // CABAC engine, and the byte a carry of the re-coded macroblock could
  // change before the write pointer
  CabacEngine sCabac;
  CabacCarrySave sCarry;
  // Optional: receives the output bytes from iStartBitPos on
  uint8_t* pRestoreBuffer;
  int32_t iRestoreBufferSize;
  int32_t iStartBitPos;
  int32_t iRestoreBytes;
  int32_t iMbSkipRun;
  int32_t iValue;
};

// Bits written in the slice so far.
int32_t CavlcBitPosition(const SSliceEntropy* slice);
int32_t CabacBitPosition(const SSliceEntropy* slice);

// CABAC: finish the engine and continue the bit writer at its end. CAVLC:
// rbsp_trailing_bits. 0 or ENC_RESULT_BUFFER_OVERFLOW.
int32_t WriteSliceEnd(SSliceEntropy* slice, bool cabac);

void StashCavlcState(MbStashRecord* stash, SSliceEntropy* slice, int32_t value);
int32_t RestoreCavlcState(MbStashRecord* stash, SSliceEntropy* slice);
void StashCabacState(MbStashRecord* stash, SSliceEntropy* slice, int32_t value);
int32_t RestoreCabacState(MbStashRecord* stash, SSliceEntropy* slice);

using PStashFunc = void (*)(MbStashRecord*, SSliceEntropy*, int32_t);
using PRestoreFunc = int32_t (*)(MbStashRecord*, SSliceEntropy*);
using PBitPositionFunc = int32_t (*)(const SSliceEntropy*);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENTROPY_STATE_H_
