/*
 * Checks that a coder rewound from a stash carries on as if the discarded coding had never
 * happened. The CAVLC case compares positions and final bytes, the CABAC cases compare a coder
 * that runs trials with one that does not and force a carry by hand, and the last case checks
 * which functions the table holds for each entropy mode.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/entropy_state.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/testing/kernel_cases.h"

namespace {

using namespace WelsEnc;
using test::Rng;

TEST(EntropyStateTest, CavlcStashRestoreAndSliceEnd) {
  std::vector<uint8_t> buf(64);
  SSliceEntropy s{};
  InitBits(&s.sBsWrite, buf.data(), 64);
  BsWriteBits(&s.sBsWrite, 13, 0x1abc);
  s.iMbSkipRun = 3;
  EXPECT_EQ(CavlcBitPosition(&s), 13);
  MbStashRecord st{};
  StashCavlcState(&st, &s, 42);
  // The 62 trial bits are more than the pending word can hold, so the restore has to rewind the
  // write pointer as well as the word.
  BsWriteBits(&s.sBsWrite, 32, 0xdeadbeef);
  BsWriteBits(&s.sBsWrite, 30, 0x12345);
  s.iMbSkipRun = 0;
  EXPECT_EQ(RestoreCavlcState(&st, &s), 42);
  EXPECT_EQ(s.iMbSkipRun, 3);
  EXPECT_EQ(CavlcBitPosition(&s), 13);
  BsWriteBits(&s.sBsWrite, 3, 5);
  ASSERT_EQ(WriteSliceEnd(&s, false), ENC_RESULT_OK);
  EXPECT_EQ(CavlcBitPosition(&s), 24);  // 13 + 3 + stop bit, aligned
  // 0x1abc (13 bits) 101 1 0000 0000
  EXPECT_EQ(buf[0], 0xD5);
  EXPECT_EQ(buf[1], 0xE5);
  EXPECT_EQ(buf[2], 0x80);
}

// Codes the same bins straight through and through stashed trials that are
// thrown away; the bytes must agree.
TEST(EntropyStateTest, CabacTrialsRestoreToTheSameBytes) {
  SWelsFuncPtrList t;
  InitKernelFunctions(&t, 0, true);
  for (bool restore_buffer : {false, true}) {
    Rng rng(restore_buffer ? 5 : 6);
    std::vector<uint8_t> a(8192), b(8192), keep(4096);
    SSliceEntropy x{}, y{};
    for (auto [s, buf] : {std::pair{&x, &a}, std::pair{&y, &b}}) {
      InitBits(&s->sBsWrite, buf->data(), static_cast<int32_t>(buf->size()));
      BsWriteBits(&s->sBsWrite, 16, 0xABCD);  // a slice header
      InitCabacEngine(&s->sCabacCtx, buf->data() + 2,
                      buf->data() + buf->size());
      for (int i = 0; i < 16; ++i)
        s->sCabacCtx.sStateCtx[i] = static_cast<uint8_t>(2 + 8 * (i % 4));
    }
    EXPECT_EQ(t.pfGetBsPosition(&x), 16);
    for (int mb = 0; mb < 200; ++mb) {
      std::vector<std::pair<int, int>> bins(rng.Int(1, 60));
      for (auto& [ctx, bin] : bins) {
        ctx = rng.Int(0, 15);
        // Eight bins in ten take the low bit of the context's state as it stands before this
        // macroblock is coded; the value 2 marks a bypass bin, whose bit is the low bit of ctx.
        bin = rng.Int(0, 9) < 8 ? (x.sCabacCtx.sStateCtx[ctx] & 1) : 2;
      }
      auto code = [&](SSliceEntropy* s, const auto& list) {
        for (const auto& [ctx, bin] : list) {
          if (bin == 2)
            CabacEncodeBypass(&s->sCabacCtx, ctx & 1);
          else
            CabacEncodeDecision(&s->sCabacCtx, ctx, bin);
        }
      };
      MbStashRecord st{};
      st.pRestoreBuffer = restore_buffer ? keep.data() : nullptr;
      st.iRestoreBufferSize = static_cast<int32_t>(keep.size());
      // The start stays at bit 16 for every macroblock, so the saved span runs from byte 2 to the
      // write pointer and grows as coding proceeds.
      st.iStartBitPos = 16;
      // One stash serves up to two restores, so a restore must leave the record usable for the
      // next one.
      t.pfStashMBStatus(&st, &x, mb);
      // One or two trials with other bins, thrown away.
      for (int k = rng.Int(1, 2); k > 0; --k) {
        std::vector<std::pair<int, int>> trial(rng.Int(1, 80));
        for (auto& [ctx, bin] : trial) {
          ctx = rng.Int(0, 15);
          bin = rng.Int(0, 2);
        }
        code(&x, trial);
        ASSERT_EQ(t.pfStashPopMBStatus(&st, &x), mb);
      }
      code(&x, bins);
      // The second coder never stashes, which makes its bytes the reference.
      code(&y, bins);
    }
    ASSERT_EQ(WriteSliceEnd(&x, true), ENC_RESULT_OK);
    ASSERT_EQ(WriteSliceEnd(&y, true), ENC_RESULT_OK);
    const size_t n = y.sBsWrite.pCurBuf - b.data();
    // Equal lengths are asserted first so that the comparison of n bytes covers the whole output
    // of both coders.
    ASSERT_EQ(static_cast<size_t>(x.sBsWrite.pCurBuf - a.data()), n);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), n), 0) << restore_buffer;
    EXPECT_EQ(x.sBsWrite.iLeftBits, 32);  // the writer goes on after it
  }
}

TEST(EntropyStateTest, CabacRestoreUndoesACarryIntoEarlierBytes) {
  uint8_t buf[32] = {0x12, 0xFF, 0xFF};
  SSliceEntropy s{};
  InitBits(&s.sBsWrite, buf, sizeof(buf));
  InitCabacEngine(&s.sCabacCtx, buf, buf + sizeof(buf));
  // The engine is placed by hand behind 0x12 0xFF 0xFF, so the stash has to step back over two
  // bytes and save the 0x12.
  s.sCabacCtx.pBufCur = buf + 3;
  s.sCabacCtx.iLowBitCnt = 60;
  s.sCabacCtx.uiLow = 0x1234;
  MbStashRecord st{};
  StashCabacState(&st, &s, 7);
  // Bit 60 lies just above the 60 bits counted by iLowBitCnt, so flushing adds one to the bytes
  // before the pointer: 0x12 0xFF 0xFF becomes 0x13 0x00 0x00.
  s.sCabacCtx.uiLow |= uint64_t{1} << 60;  // the trial's carry
  s.sCabacCtx.iRenormCnt = 5;
  CabacFlushLowBytes(&s.sCabacCtx);
  ASSERT_EQ(buf[0], 0x13);
  EXPECT_EQ(RestoreCabacState(&st, &s), 7);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(buf[2], 0xFF);
  EXPECT_EQ(s.sCabacCtx.pBufCur, buf + 3);
}

TEST(EntropyStateTest, EntriesFollowTheEntropyMode) {
  SWelsFuncPtrList t;
  InitEntropyFuncs(&t, 0, false);
  EXPECT_EQ(t.pfGetBsPosition, &CavlcBitPosition);
  EXPECT_EQ(t.pfStashMBStatus, &StashCavlcState);
  EXPECT_EQ(t.pfStashPopMBStatus, &RestoreCavlcState);
  EXPECT_EQ(t.pfCavlcParamCal, &CavlcRunLevel);
  // Binding the same table again shows that the mode's three entries are replaced, not only filled
  // when empty.
  InitEntropyFuncs(&t, 0xffffffffu, true);
  EXPECT_EQ(t.pfGetBsPosition, &CabacBitPosition);
  EXPECT_EQ(t.pfStashMBStatus, &StashCabacState);
  EXPECT_EQ(t.pfStashPopMBStatus, &RestoreCabacState);
  EXPECT_EQ(t.pfCavlcParamCal, &CavlcRunLevel);  // no SIMD form bound
}

}  // namespace
