/*
 * Measures, closes, saves and rewinds a slice's coded output for CAVLC or CABAC. A stash call
 * copies the coder's state into a record, trial coding runs on, and the matching restore puts the
 * state back and returns the stashed value. For CAVLC the writer's fields are enough, but a CABAC
 * carry can change bytes already in the buffer, so that pair repairs output bytes too.
 */
#include "codec/h264/encoder/entropy_state.h"

#include <cstring>

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

int32_t CavlcBitPosition(const SSliceEntropy* s) {
  // Bits pending in the 32-bit word count too: 13 bits in an empty writer leave iLeftBits at 19,
  // giving 0 + 32 - 19 = 13.
  const BitStreamWriter& bs = s->sBsWrite;
  return static_cast<int32_t>(bs.pCurBuf - bs.pStartBuf) * 8 + 32 -
         bs.iLeftBits;
}

int32_t CabacBitPosition(const SSliceEntropy* s) {
  // Counted from the bit writer's start, so the slice header is included: two header bytes and
  // iLowBitCnt at 9 give 16.
  return static_cast<int32_t>(s->sCabacCtx.pBufCur - s->sBsWrite.pStartBuf) *
             8 +
         s->sCabacCtx.iLowBitCnt - 9;
}

int32_t WriteSliceEnd(SSliceEntropy* s, bool cabac) {
  if (!cabac)
    return BsRbspTrailingBits(&s->sBsWrite);
  const int32_t r = CabacFinish(&s->sCabacCtx);
  BitStreamWriter& bs = s->sBsWrite;
  bs.pCurBuf = CabacWritePointer(&s->sCabacCtx);
  bs.uiCurBits = 0;
  bs.iLeftBits = 32;
  if (r != ENC_RESULT_OK)
    bs.bOverflow = true;
  return r;
}

void StashCavlcState(MbStashRecord* st, SSliceEntropy* s, int32_t value) {
  st->pCurBuf = s->sBsWrite.pCurBuf;
  st->uiCurBits = s->sBsWrite.uiCurBits;
  st->iLeftBits = s->sBsWrite.iLeftBits;
  st->bBsOverflow = s->sBsWrite.bOverflow;
  st->iMbSkipRun = s->iMbSkipRun;
  st->iValue = value;
}

int32_t RestoreCavlcState(MbStashRecord* st, SSliceEntropy* s) {
  s->sBsWrite.pCurBuf = st->pCurBuf;
  s->sBsWrite.uiCurBits = st->uiCurBits;
  s->sBsWrite.iLeftBits = st->iLeftBits;
  s->sBsWrite.bOverflow = st->bBsOverflow;
  s->iMbSkipRun = st->iMbSkipRun;
  return st->iValue;
}

namespace {

// The output bytes from the stash's start position up to the write
// pointer: where they start and how many there are.
uint8_t* RestoreSpan(const MbStashRecord* st,
                     const SSliceEntropy* s,
                     int32_t* bytes) {
  // From bit 16 to bit 45 is 29 bits, rounded up to 4 bytes from byte 2; with the write pointer at
  // byte 5 the count is cut to 3.
  const int32_t bits = CabacBitPosition(s) - st->iStartBitPos;
  uint8_t* from = s->sBsWrite.pStartBuf + st->iStartBitPos / 8;
  int32_t n = bits > 0 ? (bits + 7) / 8 : 0;
  // Only what is written: nothing at or past the write pointer.
  const int32_t written = static_cast<int32_t>(s->sCabacCtx.pBufCur - from);
  if (n > written)
    n = written > 0 ? written : 0;
  *bytes = n;
  return from;
}

}  // namespace

void StashCabacState(MbStashRecord* st, SSliceEntropy* s, int32_t value) {
  st->sCabac = s->sCabacCtx;
  CabacEngine& c = s->sCabacCtx;
  uint8_t* p = c.pBufCur;
  // A carry turns 0xFF bytes into 0x00 and stops at the first other byte, so only that byte's
  // value needs saving.
  while (p > c.pBufStart && p[-1] == 0xFF)
    --p;
  st->sCarry = p > c.pBufStart ? CabacCarrySave{p - 1, p[-1]}
                               : CabacCarrySave{nullptr, 0};
  st->iRestoreBytes = 0;
  if (st->pRestoreBuffer) {
    int32_t n;
    const uint8_t* from = RestoreSpan(st, s, &n);
    // A span too large for the buffer is not copied, and iRestoreBytes stays 0.
    if (n <= st->iRestoreBufferSize) {
      std::memcpy(st->pRestoreBuffer, from, n);
      st->iRestoreBytes = n;
    }
  }
  st->iMbSkipRun = s->iMbSkipRun;
  st->iValue = value;
}

int32_t RestoreCabacState(MbStashRecord* st, SSliceEntropy* s) {
  s->sCabacCtx = st->sCabac;
  CabacEngine& c = s->sCabacCtx;
  // Bytes the re-coded macroblock's carries may have changed.
  uint8_t* from = c.pBufStart;
  if (st->sCarry.pByte) {
    *st->sCarry.pByte = st->sCarry.uiValue;
    from = st->sCarry.pByte + 1;
  }
  // These bytes were all 0xFF at the stash, so they can be refilled without a stored copy.
  if (c.pBufCur > from)
    std::memset(from, 0xFF, c.pBufCur - from);
  if (st->pRestoreBuffer && st->iRestoreBytes > 0) {
    std::memcpy(s->sBsWrite.pStartBuf + st->iStartBitPos / 8,
                st->pRestoreBuffer, st->iRestoreBytes);
  }
  s->iMbSkipRun = st->iMbSkipRun;
  return st->iValue;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
