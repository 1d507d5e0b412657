// The CABAC arithmetic coder (clause 9.3.4) in a lazy 64-bit form: the low
// register keeps its extra high bits, renormalisation shifts are applied
// only when low is next touched, and bytes go out six at a time with carry
// propagation into the bytes already written. Every store checks the end of
// the buffer; a write that does not fit stores nothing and leaves the
// engine failed (CabacOverflowed), so nothing past the end ever changes.
#ifndef CODEC_H264_ENCODER_CABAC_ENGINE_H_
#define CODEC_H264_ENCODER_CABAC_ENGINE_H_

#include <cstdint>

#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// 460 contexts of the standard and 21 of transform-skip blocks.
constexpr int kCabacContextCount = 481;
using CabacContextTable = uint8_t[4][52][kCabacContextCount];

struct CabacRegisters {
  uint64_t uiLow;
  int32_t iLowBitCnt;  // bits of low not yet written, 9 after init
  int32_t iRenormCnt;  // shift still to be applied to low
  uint32_t uiRange;
  uint8_t sStateCtx[kCabacContextCount];  // (pStateIdx << 1) | valMPS
  uint8_t* pBufStart;
  uint8_t* pBufEnd;
  uint8_t* pBufCur;
  bool bOverflow;
};

// A carry walks back over trailing 0xFF bytes and increments the byte
// before them, so a trial coded after a snapshot may change bytes written
// before it. The snapshot keeps that byte (the last one below the write
// pointer that is not 0xFF) to put it back on restore.
struct CabacCarrySave {
  uint8_t* pByte;  // null when every byte written is 0xFF
  uint8_t uiValue;
};

struct CabacEngine : CabacRegisters {
  CabacRegisters sSnapshot;
  CabacCarrySave sSnapshotCarry;
  bool bNoCarry;  // carries do not reach bytes already written
};

// Model 0 for I slices, 1..3 for cabac_init_idc 0..2.
void InitCabacContextTable(CabacContextTable* table);
void InitSliceCabacContexts(CabacEngine* cabac,
                            const CabacContextTable* table,
                            bool i_slice,
                            int32_t cabac_init_idc,
                            int32_t qp);
void InitCabacEngine(CabacEngine* cabac, uint8_t* start, uint8_t* end);

void CabacEncodeLps(CabacEngine* cabac, int32_t ctx);
void CabacEncodeTerminate(CabacEngine* cabac, uint32_t bin);
// Shifts low by the pending renormalisation plus `extra` bits, writing out
// whole 6-byte groups on the way.
void CabacApplyPending(CabacEngine* cabac, int32_t extra);
inline void CabacEncodeBypass(CabacEngine* cabac, uint32_t bin);
// UEGk suffix of clause 9.3.2.3 in bypass bins.
void CabacEncodeExpGolombBypass(CabacEngine* cabac, int32_t k, uint32_t value);
// Applies the pending shift, writing out whole 6-byte groups on the way.
void CabacFlushLowBytes(CabacEngine* cabac);
// Terminate with 1 and write the last bytes. 0, or
// ENC_RESULT_BUFFER_OVERFLOW when some output did not fit.
int32_t CabacFinish(CabacEngine* cabac);
inline uint8_t* CabacWritePointer(const CabacEngine* cabac) {
  return cabac->pBufCur;
}
inline bool CabacOverflowed(const CabacEngine* cabac) {
  return cabac->bOverflow;
}
// Bits written so far (whole bytes plus those held in low).
int32_t CabacBitCount(const CabacEngine* cabac);
// One-level snapshot: the registers, the states and the bytes a carry of a
// later trial could reach, so a restore reproduces the output exactly.
void CabacSaveSnapshot(CabacEngine* cabac);
void CabacRestoreSnapshot(CabacEngine* cabac);

// One bin in a context: the most probable symbol inline, the least
// probable one through CabacEncodeLps.
[[gnu::always_inline]] inline void CabacEncodeDecision(CabacEngine* cabac,
                                                       int32_t ctx,
                                                       uint32_t bin) {
  const uint8_t state = cabac->sStateCtx[ctx];
  if (bin != (state & 1u)) {
    CabacEncodeLps(cabac, ctx);
    return;
  }
  const uint32_t p = state >> 1;
  cabac->uiRange -= kCabacRangeLps[p][(cabac->uiRange >> 6) & 3];
  const int32_t s = cabac->uiRange < 256 ? 1 : 0;
  cabac->uiRange <<= s;
  cabac->iRenormCnt += s;
  cabac->sStateCtx[ctx] =
      static_cast<uint8_t>((kCabacTransition[p][1] << 1) | (state & 1u));
}

// Without a full window the shift is all there is to do.
inline void CabacEncodeBypass(CabacEngine* cabac, uint32_t bin) {
  const int32_t n = cabac->iRenormCnt + 1;
  if (cabac->iLowBitCnt + n <= 63) [[likely]] {
    cabac->uiLow <<= n;
    cabac->iLowBitCnt += n;
    cabac->iRenormCnt = 0;
  } else {
    CabacApplyPending(cabac, 1);
  }
  if (bin)
    cabac->uiLow += cabac->uiRange;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_CABAC_ENGINE_H_
