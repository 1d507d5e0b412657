// Random macroblock records of every kind through the CABAC macroblock
// writer into a buffer of exactly the room the input asks for
// (AddressSanitizer watches its end). Results are 0, the 0x40 of a
// macroblock leaving 800 bytes or less, or the engine's overflow; when
// the slice fits, every traced bin must read back from the bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cabac_mb_writer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/cabac_bin_reader.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;

namespace {

using FuzzBinReader = CabacBinReader;

// The first byte picks the size class: 128 of its 256 values give 0, the next 96 a small level in
// -3..3, the last 32 any 32-bit value. Bytes 200 and 0xFB, for example, give -5 % 4 = -1, since
// the remainder keeps the sign.
int32_t FuzzLevel(h264_testing::FuzzInput& in) {
  const uint8_t k = in.U8();
  return k < 128   ? 0
         : k < 224 ? static_cast<int8_t>(in.U8()) % 4
                   : static_cast<int32_t>(in.U32());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  // Falls on both sides of the 800-byte mark. At 0 the engine starts with an empty range.
  const int32_t room = in.Range(0, 4096);
  const int32_t w = in.Range(1, 4), h = in.Range(1, 3);
  const bool p_slice = in.Bool();
  const int32_t refs = in.Range(1, 4);
  const bool t8 = in.Bool();
  const int32_t slice_qp = in.Range(0, 51);
  std::vector<uint8_t> buf(static_cast<size_t>(room));
  CabacEngine engine;
  InitCabacEngine(&engine, buf.data(), buf.data() + buf.size());
  InitSliceCabacContexts(&engine, SharedCabacContextTable(), !p_slice,
                         in.Range(0, 2), slice_qp);
  // Coding adapts the engine's states, so the reader needs this copy from before the first bin.
  uint8_t states[kCabacContextCount];
  std::memcpy(states, engine.sStateCtx, sizeof(states));
  std::vector<CabacTracedBin> trace;
  CabacMbWriter writer;
  writer.BeginPicture(w, w * h);
  writer.BeginSlice(&engine, p_slice, refs, t8);
  writer.SetTrace(&trace);
  int32_t last_qp = slice_qp;
  bool fits = true;
  // Input that runs out ends the slice early, possibly with no macroblock at all; what was coded
  // is still finished and read back.
  for (int32_t mb = 0; mb < w * h && in.remaining() > 0; ++mb) {
    CabacMbSyntax s;
    s.eType = static_cast<CabacMbType>(in.Range(0, p_slice ? 6 : 1));
    s.iQp = in.Range(0, 51);
    s.iCbp = in.Range(0, 15) | (in.Range(0, 2) << 4);
    s.iChromaMode = in.Range(0, 3);
    s.iI16Mode = in.Range(0, 3);
    s.bT8Allowed = in.Bool();
    // Drawn independently of bT8Allowed and of the slice's t8, so contradictory flags reach the
    // writer too.
    s.bTransform8x8 = in.Bool();
    for (int k = 0; k < 16; ++k) {
      s.uiPrevModeFlag[k] = in.Bool();
      s.uiRemMode[k] = static_cast<uint8_t>(in.Range(0, 7));
    }
    for (int q = 0; q < 4; ++q) {
      s.iSub[q] = in.Range(0, 3);
      s.iRef[q] = in.Range(0, refs - 1);
    }
    // The count ignores eType, and pieces may overlap or leave gaps; 16 is the capacity of sPiece.
    s.iPieces = in.Range(0, 16);
    for (int i = 0; i < s.iPieces; ++i) {
      CabacMbSyntax::Piece& pc = s.sPiece[i];
      pc.iX4 = in.Range(0, 3);
      pc.iY4 = in.Range(0, 3);
      // Keeps the piece inside the 4x4 grid: iX4 = 3 leaves only width 1.
      pc.iW4 = in.Range(1, 4 - pc.iX4);
      pc.iH4 = in.Range(1, 4 - pc.iY4);
      pc.iMvd[0] = in.U8() < 200 ? in.Range(-64, 64) : in.I32();
      pc.iMvd[1] = in.U8() < 200 ? in.Range(-64, 64) : in.I32();
    }
    for (auto& blk : s.iLuma)
      for (int32_t& v : blk)
        v = FuzzLevel(in);
    for (auto& blk : s.iLuma8)
      for (int32_t& v : blk)
        v = FuzzLevel(in);
    for (int32_t& v : s.iLumaDc)
      v = FuzzLevel(in);
    for (auto& dc : s.iChromaDc)
      for (int32_t& v : dc)
        v = FuzzLevel(in);
    for (auto& plane : s.iChromaAc)
      for (auto& blk : plane)
        for (int32_t& v : blk)
          v = FuzzLevel(in);
    const int32_t r = writer.WelsSpatialWriteMbSynCabac(mb, in.Bool(),
                                                        in.Bool(), s, &last_qp);
    if (engine.pBufCur > engine.pBufEnd)
      std::abort();
    if (r != ENC_RESULT_OK && r != ENC_RESULT_VLC_OVERFLOW &&
        r != ENC_RESULT_BUFFER_OVERFLOW)
      std::abort();
    // The bound is inclusive: 801 bytes left may return OK, exactly 800 may not.
    if (r == ENC_RESULT_OK && engine.pBufEnd - engine.pBufCur <= 800)
      std::abort();
    if (last_qp < 0 || last_qp > 51)
      std::abort();
    // Only this result ends the slice. After ENC_RESULT_VLC_OVERFLOW the macroblock's bins stay in
    // both stream and trace, so coding goes on without a re-code.
    if (r == ENC_RESULT_BUFFER_OVERFLOW) {
      fits = false;
      break;
    }
  }
  // CabacFinish runs first even when fits is false, and can itself run out of room; either way the
  // bytes are incomplete and not compared.
  if (CabacFinish(&engine) != ENC_RESULT_OK || !fits)
    return 0;
  FuzzBinReader reader(
      buf.data(), static_cast<size_t>(engine.pBufCur - buf.data()), states);
  // Each decision depends on the states left by the earlier ones, so the first mismatch is the
  // meaningful one.
  for (const CabacTracedBin& b : trace) {
    const uint32_t got = b.eKind == kCabacBinDecision ? reader.Decision(b.iCtx)
                         : b.eKind == kCabacBinBypass ? reader.Bypass()
                                                      : reader.Terminate();
    if (got != b.uiBin) {
      if (std::getenv("CABAC_FUZZ_DEBUG"))
        fprintf(stderr,
                "bin %zu of %zu ctx %d kind %d want %d; %zu bytes of %d\n",
                static_cast<size_t>(&b - trace.data()), trace.size(), b.iCtx,
                b.eKind, b.uiBin,
                static_cast<size_t>(engine.pBufCur - buf.data()), room);
      std::abort();
    }
  }
  // CabacFinish codes the closing bin on the engine directly, past the writer's trace, so it is
  // checked separately.
  if (reader.Terminate() != 1)
    std::abort();
  return 0;
}
