/*
 * Turns binary decisions into arithmetic-coded bytes. Encoding narrows uiRange and adds to uiLow,
 * while the shifts this calls for collect in iRenormCnt until uiLow is next needed. ShiftLow then
 * applies them, sending six bytes at a time to the buffer and letting a carry ripple back into
 * earlier bytes. InitCabacEngine must run before the first bin, the context states must be loaded
 * before the first context-coded one, and CabacFinish closes the stream. A snapshot lets a caller
 * code a trial and return to the state before it.
 */
#include "codec/h264/encoder/cabac_engine.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Doublings that bring an LPS range r (2..240) to at least 256, by r / 8.
constexpr uint8_t kRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2,
                                      2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Adds one to the bytes already written, from the last one back, while
// they overflow.
void PropagateCarry(CabacEngine* c) {
  if (c->bNoCarry)
    return;
  // A byte that wraps to 0 passes the carry on: 12 FF FF becomes 13 00 00.
  for (uint8_t* p = c->pBufCur; p > c->pBufStart;) {
    --p;
    if (++*p != 0)
      break;
  }
}

// Brings the unwritten bits to the top of a 63-bit window, writes the 48
// bits below the carry position and keeps the low 15 bits.
void WriteSixBytes(CabacEngine* c) {
  const uint64_t v = c->uiLow << (63 - c->iLowBitCnt);
  if (v >> 63)
    PropagateCarry(c);
  if (c->bOverflow || c->pBufEnd - c->pBufCur < 6) {
    // The flag stays set until a new init or a restore; the registers below still advance, so
    // coding can go on without storing.
    c->bOverflow = true;
  } else {
    for (int i = 0; i < 6; ++i)
      c->pBufCur[i] = static_cast<uint8_t>(v >> (55 - 8 * i));
    c->pBufCur += 6;
  }
  c->uiLow = v & 0x7fff;
  c->iLowBitCnt = 15;
}

// Shifts low left by n bits, writing out bytes as the window fills. The
// shift of a long run of most-probable bins can be more than one window
// holds, so the window may fill several times.
void ShiftLow(CabacEngine* c, int32_t n) {
  // With 60 bits held and n = 10, 3 bits fill the window, six bytes go out, and the other 7 bring
  // the count from 15 to 22.
  while (c->iLowBitCnt + n > 63) {
    const int32_t first = 63 - c->iLowBitCnt;
    c->uiLow <<= first;
    c->iLowBitCnt = 63;
    n -= first;
    WriteSixBytes(c);
  }
  c->uiLow <<= n;
  c->iLowBitCnt += n;
}

}  // namespace

void CabacApplyPending(CabacEngine* c, int32_t extra) {
  ShiftLow(c, c->iRenormCnt + extra);
  c->iRenormCnt = 0;
}

void InitCabacContextTable(CabacContextTable* table) {
  for (int model = 0; model < 4; ++model) {
    for (int qp = 0; qp < 52; ++qp) {
      for (int i = 0; i < kCabacContextCount; ++i) {
        // Contexts from 460 up have no table entry; zeros clamp to pre = 1, giving state 62 with
        // most probable symbol 0.
        const int m = i < 460 ? kCabacInitMn[i][model][0] : 0;
        const int n = i < 460 ? kCabacInitMn[i][model][1] : 0;
        // For m = 20, n = -15, qp = 26: 520 >> 4 = 32, so pre = 17 and the stored byte is (63 -
        // 17) << 1 = 92.
        const int pre = std::clamp(((m * qp) >> 4) + n, 1, 126);
        (*table)[model][qp][i] = static_cast<uint8_t>(
            pre <= 63 ? (63 - pre) << 1 : ((pre - 64) << 1) | 1);
      }
    }
  }
}

void InitSliceCabacContexts(CabacEngine* c,
                            const CabacContextTable* table,
                            bool i_slice,
                            int32_t cabac_init_idc,
                            int32_t qp) {
  const int model = i_slice ? 0 : std::clamp(cabac_init_idc, 0, 2) + 1;
  std::memcpy(c->sStateCtx, (*table)[model][std::clamp(qp, 0, 51)],
              kCabacContextCount);
  // Cleared here and in InitCabacEngine, so a caller that wants it set must do so after both.
  c->bNoCarry = false;
}

void InitCabacEngine(CabacEngine* c, uint8_t* start, uint8_t* end) {
  c->uiLow = 0;
  c->iLowBitCnt = 9;
  c->iRenormCnt = 0;
  c->uiRange = 510;
  c->pBufStart = c->pBufCur = start;
  c->pBufEnd = end;
  c->bOverflow = false;
  c->bNoCarry = false;
  c->sSnapshot = static_cast<const CabacRegisters&>(*c);
  c->sSnapshotCarry = {nullptr, 0};
}

void CabacEncodeLps(CabacEngine* c, int32_t ctx) {
  const uint8_t state = c->sStateCtx[ctx];
  const uint32_t p = state >> 1;
  const uint32_t lps = kCabacRangeLps[p][(c->uiRange >> 6) & 3];
  // The most probable symbol flips only when the state index was already 0.
  c->sStateCtx[ctx] = static_cast<uint8_t>((kCabacTransition[p][0] << 1) |
                                           ((state & 1u) ^ (p == 0)));
  // Low must catch up with the range's scale before anything is added to it.
  CabacApplyPending(c, 0);
  c->uiLow += c->uiRange - lps;
  // An lps of 20 has index 2 and shift 4, giving a range of 320.
  const int32_t shift = kRenormShift[lps >> 3];
  c->uiRange = lps << shift;
  c->iRenormCnt = shift;
}

void CabacEncodeTerminate(CabacEngine* c, uint32_t bin) {
  c->uiRange -= 2;
  if (!bin) {
    // The range was at least 256, so it is now at least 254 and one doubling is enough.
    const int32_t s = c->uiRange < 256 ? 1 : 0;
    c->uiRange <<= s;
    c->iRenormCnt += s;
    return;
  }
  CabacApplyPending(c, 0);
  c->uiLow += c->uiRange;
  // The remaining interval has width 2, and 7 doublings bring it to 256.
  ShiftLow(c, 7);
  c->uiRange = 256;
  c->uiLow |= 0x80;  // rbsp_stop_one_bit
}

void CabacEncodeExpGolombBypass(CabacEngine* c, int32_t k, uint32_t value) {
  // Value 5 with k = 0 sends 1, 1, 0, then the two bits 10. The k < 32 test keeps the shift
  // defined.
  while (k < 32 && value >= (1u << k)) {
    CabacEncodeBypass(c, 1);
    value -= 1u << k;
    ++k;
  }
  CabacEncodeBypass(c, 0);
  while (k--)
    CabacEncodeBypass(c, (value >> k) & 1);
}

void CabacFlushLowBytes(CabacEngine* c) {
  CabacApplyPending(c, 0);
}

int32_t CabacFinish(CabacEngine* c) {
  CabacEncodeTerminate(c, 1);
  // The bits dropped by the division are zeros from the final shift by 7. Finishing right after
  // init holds 16 bits, 0xFE80, and writes FE 80.
  const int32_t bytes = c->iLowBitCnt / 8;
  const uint64_t v = c->uiLow << (63 - c->iLowBitCnt);
  if (v >> 63)
    PropagateCarry(c);
  if (c->bOverflow || c->pBufEnd - c->pBufCur < bytes) {
    c->bOverflow = true;
  } else {
    for (int i = 0; i < bytes; ++i)
      c->pBufCur[i] = static_cast<uint8_t>(v >> (55 - 8 * i));
    c->pBufCur += bytes;
  }
  c->uiLow = 0;
  c->iLowBitCnt = 0;
  return c->bOverflow ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

int32_t CabacBitCount(const CabacEngine* c) {
  // The 9 bits present after init are taken off, so a fresh engine counts 0. Shifts still pending
  // in iRenormCnt are not included.
  return static_cast<int32_t>(c->pBufCur - c->pBufStart) * 8 + c->iLowBitCnt -
         9;
}

void CabacSaveSnapshot(CabacEngine* c) {
  c->sSnapshot = static_cast<const CabacRegisters&>(*c);
  uint8_t* p = c->pBufCur;
  while (p > c->pBufStart && p[-1] == 0xFF)
    --p;
  c->sSnapshotCarry = p > c->pBufStart ? CabacCarrySave{p - 1, p[-1]}
                                       : CabacCarrySave{nullptr, 0};
}

void CabacRestoreSnapshot(CabacEngine* c) {
  // This also moves pBufCur back and undoes an overflow from the trial. bNoCarry is not part of
  // the registers and stays as it is.
  static_cast<CabacRegisters&>(*c) = c->sSnapshot;
  uint8_t* from = c->pBufStart;
  if (c->sSnapshotCarry.pByte) {
    *c->sSnapshotCarry.pByte = c->sSnapshotCarry.uiValue;
    from = c->sSnapshotCarry.pByte + 1;
  }
  // These bytes were all 0xFF at the save, and a carry may have turned them to 0.
  if (c->pBufCur > from)
    std::memset(from, 0xFF, c->pBufCur - from);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
