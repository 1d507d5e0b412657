/*
 * Checks the CABAC encoder engine at two levels. Some tests set its registers by hand to force a
 * carry, a snapshot restore or a full buffer, then look at single bytes. Others draw random or
 * very long operation sequences, feed them through one dispatcher and read the finished bytes back
 * with a bin reader that starts from the same context states. The last test also writes its tables
 * and sequences to a text file for a Python program, whose hex output has to match byte for byte.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/cabac_bin_reader.h"
#include "codec/h264/encoder/testing/kernel_cases.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace {

using namespace WelsEnc;
using test::Rng;

// One coding operation of a random sequence.
struct Op {
  char kind;  // 'd' decision, 'b' bypass, 't' terminate 0, 'e' Exp-Golomb
  // Read for 'd' alone; the other kinds use no adaptive context and leave it 0.
  int ctx;
  // A single bin for 'd', 'b' and 't', but the whole number to be coded for 'e'.
  uint32_t value;
  // The starting order for 'e'; 0 for the other kinds.
  int k;
};

// Sequences stay within the first 16 contexts, so a plain 16-byte array of states is enough to
// start both the engine and the reader.
constexpr int kContexts = 16;

// Of 100 draws about 80 become decisions, 12 bypass bins, 4 terminate bins and 4 Exp-Golomb
// values. The same generator state gives the same list, which the snapshot test depends on.
std::vector<Op> RandomOps(Rng& rng, int n) {
  std::vector<Op> ops;
  // Runs of one context with a skewed bin make long MPS stretches, and so
  // carries and long outstanding runs.
  const int skew = rng.Int(50, 99);
  for (int i = 0; i < n; ++i) {
    const int r = rng.Int(0, 99);
    if (r < 80) {
      // Braced initialisers are evaluated left to right, so the context is always drawn before the
      // bin and a seed replays exactly.
      ops.push_back({'d', rng.Int(0, kContexts - 1),
                     static_cast<uint32_t>(rng.Int(0, 99) < skew ? 0 : 1), 0});
    } else if (r < 92) {
      ops.push_back({'b', 0, static_cast<uint32_t>(rng.Int(0, 1)), 0});
    } else if (r < 96) {
      ops.push_back({'t', 0, 0, 0});
    } else {
      // Orders 0 to 3 take in the two that the macroblock writer uses: 0 for level suffixes and 3
      // for vector difference suffixes.
      ops.push_back(
          {'e', 0, static_cast<uint32_t>(rng.Edgy(0, 70000)), rng.Int(0, 3)});
    }
  }
  return ops;
}

// Terminate bins are coded as 0 here, since a 1 ends the arithmetic code. That final 1 comes from
// CabacFinish, which is why the readers below expect one more terminate bin after the last
// operation.
void Code(CabacEngine* c, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    switch (op.kind) {
      case 'd':
        CabacEncodeDecision(c, op.ctx, op.value);
        break;
      case 'b':
        CabacEncodeBypass(c, op.value);
        break;
      case 't':
        CabacEncodeTerminate(c, 0);
        break;
      default:
        CabacEncodeExpGolombBypass(c, op.k, op.value);
        break;
    }
  }
}

// Reads the test's few contexts back.
class Decoder : public CabacBinReader {
 public:
  // `states` has to be the values from before the first bin. The engine adapts its own copy while
  // coding, so tests that read back keep a separate array.
  Decoder(const std::vector<uint8_t>& data, const uint8_t* states)
      : CabacBinReader(data.data(), data.size(), states, kContexts) {}
};

// With no bins before it, the terminating bin leaves seven ones and a zero, then the stop bit:
// 1111 1110 1. Zeros fill the second byte, which gives FE 80.
TEST(CabacEngineTest, InitAndFinishWriteFe80) {
  uint8_t buf[8] = {};
  CabacEngine c;
  InitCabacEngine(&c, buf, buf + sizeof(buf));
  EXPECT_EQ(CabacFinish(&c), ENC_RESULT_OK);
  ASSERT_EQ(CabacWritePointer(&c) - buf, 2);
  EXPECT_EQ(buf[0], 0xFE);
  EXPECT_EQ(buf[1], 0x80);
}

// The carry adds one to the bytes already written: 12 FF FF becomes 13 00 00. With bNoCarry set
// they must stay as they were.
TEST(CabacEngineTest, CarryReachesWrittenBytesUnlessTheFlagIsSet) {
  for (bool no_carry : {false, true}) {
    uint8_t buf[16] = {0x12, 0xFF, 0xFF};
    CabacEngine c;
    InitCabacEngine(&c, buf, buf + sizeof(buf));
    c.pBufCur = buf + 3;
    c.bNoCarry = no_carry;
    // The carry position of a 60-bit window; five more bits force a
    // six-byte output.
    c.iLowBitCnt = 60;
    c.uiLow = (uint64_t{1} << 60) | 0x1234;
    c.iRenormCnt = 5;
    // Three of the five shifts fill the window to 63 bits. Six bytes take 48 of those and leave
    // 15, and the last two shifts make 17, the count expected below.
    CabacFlushLowBytes(&c);
    const uint8_t want[3] = {static_cast<uint8_t>(no_carry ? 0x12 : 0x13),
                             static_cast<uint8_t>(no_carry ? 0xFF : 0x00),
                             static_cast<uint8_t>(no_carry ? 0xFF : 0x00)};
    EXPECT_EQ(std::memcmp(buf, want, 3), 0) << no_carry;
    EXPECT_EQ(c.pBufCur, buf + 9);
    // The low 15 bits stay after an output, with the two bits of the shift
    // that came after it.
    EXPECT_EQ(c.iLowBitCnt, 17);
    EXPECT_EQ(c.uiLow, uint64_t{(0x1234 << 3) & 0x7fff} << 2);
  }
  // A carry stops at the buffer start.
  uint8_t buf[16] = {0xFF};
  CabacEngine c;
  // The engine starts one byte into the array, so buf[0] stands for memory it does not own.
  // Nothing has been written yet, and a carry that looked further back would turn this 0xFF into
  // 0x00.
  InitCabacEngine(&c, buf + 1, buf + sizeof(buf));
  c.iLowBitCnt = 63;
  c.uiLow = uint64_t{1} << 63;
  c.iRenormCnt = 1;
  CabacFlushLowBytes(&c);
  EXPECT_EQ(buf[0], 0xFF);
}

// Each entry holds the state index shifted left by one, with the most probable bin in bit 0. For
// (20, -15) at QP 26, (20 * 26 >> 4) - 15 is 17, so the entry is 46 << 1 = 92. For (23, 33) at QP
// 51, 73 + 33 is 106, which is above 63, so the entry is 42 << 1 | 1 = 85.
TEST(CabacEngineTest, ContextTable) {
  auto holder = std::make_unique<uint8_t[]>(sizeof(CabacContextTable));
  auto* table = reinterpret_cast<CabacContextTable*>(holder.get());
  InitCabacContextTable(table);
  for (int model = 0; model < 4; ++model) {
    for (int i = 460; i < kCabacContextCount; ++i)
      EXPECT_EQ((*table)[model][0][i], 124);  // (0, 0): pStateIdx 62, MPS 0
  }
  // ctxIdx 0 of I slices is (20, -15): at QP 26 preCtxState 17.
  EXPECT_EQ((*table)[0][26][0], (63 - 17) << 1);
  // ctxIdx 11 of cabac_init_idc 0 is (23, 33): at QP 51 preCtxState 106.
  EXPECT_EQ((*table)[1][51][11], ((106 - 64) << 1) | 1);
  CabacEngine c;
  // No bin is coded in this part, so the engine needs no buffer.
  InitCabacEngine(&c, nullptr, nullptr);
  c.bNoCarry = true;
  InitSliceCabacContexts(&c, table, false, 0, 51);
  EXPECT_EQ(c.sStateCtx[11], ((106 - 64) << 1) | 1);
  EXPECT_FALSE(c.bNoCarry);
}

TEST(CabacEngineTest, SnapshotRestoreReproducesTheBytes) {
  Rng rng(3);
  std::vector<uint8_t> buf(4096), again(4096);
  CabacEngine c;
  InitCabacEngine(&c, buf.data(), buf.data() + buf.size());
  // 125 is state 62 with most probable bin 1. State 63 is left out because H.264 keeps it for the
  // terminate bin.
  for (int i = 0; i < kContexts; ++i)
    c.sStateCtx[i] = static_cast<uint8_t>(rng.Int(0, 125));
  Code(&c, RandomOps(rng, 300));
  CabacSaveSnapshot(&c);
  // Drawn before the discarded operations, so that only the coding between save and restore
  // differs from the straight run.
  const std::vector<Op> trial = RandomOps(rng, 500);
  Code(&c, RandomOps(rng, 400));  // a trial that is thrown away
  CabacRestoreSnapshot(&c);
  // A restore leaves the snapshot in place, still describing the position it went back to.
  EXPECT_EQ(c.sSnapshot.pBufCur, c.pBufCur);
  Code(&c, trial);
  ASSERT_EQ(CabacFinish(&c), ENC_RESULT_OK);
  const size_t n = CabacWritePointer(&c) - buf.data();
  // The same bins coded straight through.
  Rng rng2(3);
  // The second generator has the same seed, so this engine gets the same starting states and the
  // same first 300 operations.
  CabacEngine d;
  InitCabacEngine(&d, again.data(), again.data() + again.size());
  for (int i = 0; i < kContexts; ++i)
    d.sStateCtx[i] = static_cast<uint8_t>(rng2.Int(0, 125));
  Code(&d, RandomOps(rng2, 300));
  (void)RandomOps(rng2, 500);
  Code(&d, trial);
  ASSERT_EQ(CabacFinish(&d), ENC_RESULT_OK);
  ASSERT_EQ(CabacWritePointer(&d) - again.data(), static_cast<long>(n));
  EXPECT_EQ(std::memcmp(buf.data(), again.data(), n), 0);
}

TEST(CabacEngineTest, RestoreUndoesACarryThatReachedBytesBeforeTheSnapshot) {
  // The three cases are a carry that ends in 0x12, one that runs through every written byte to the
  // buffer start, and one with no written bytes at all. Putting back the pointer and registers
  // alone would leave the first two changed.
  for (const auto& written :
       {std::vector<uint8_t>{0x12, 0xFF, 0xFF},
        std::vector<uint8_t>{0xFF, 0xFF}, std::vector<uint8_t>{}}) {
    uint8_t buf[32] = {};
    std::copy(written.begin(), written.end(), buf);
    CabacEngine c;
    InitCabacEngine(&c, buf, buf + sizeof(buf));
    c.pBufCur = buf + written.size();
    c.iLowBitCnt = 60;
    c.uiLow = 0x1234;
    CabacSaveSnapshot(&c);
    // A trial whose low overflows: the carry runs back into `written`.
    c.uiLow |= uint64_t{1} << 60;
    c.iRenormCnt = 5;
    CabacFlushLowBytes(&c);
    CabacRestoreSnapshot(&c);
    EXPECT_EQ(c.pBufCur, buf + written.size());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), buf));
  }
}

TEST(CabacEngineTest, SmallBufferReportsOverflowAndNothingPastItChanges) {
  Rng rng(9);
  // The engine is told of 16 bytes out of 64. The other 48 hold a pattern that shows any write
  // past the end.
  std::vector<uint8_t> mem(64, 0xA5);
  CabacEngine c;
  InitCabacEngine(&c, mem.data(), mem.data() + 16);
  for (int i = 0; i < kContexts; ++i)
    c.sStateCtx[i] = 62 << 1;  // equiprobable: many bytes
  // Coding simply goes on after the buffer is full: calls stay legal, and the overflow is reported
  // by the query and by CabacFinish.
  Code(&c, RandomOps(rng, 2000));
  EXPECT_TRUE(CabacOverflowed(&c));
  EXPECT_EQ(CabacFinish(&c), ENC_RESULT_BUFFER_OVERFLOW);
  EXPECT_LE(CabacWritePointer(&c) - mem.data(), 16);
  for (size_t i = 16; i < mem.size(); ++i)
    ASSERT_EQ(mem[i], 0xA5) << i;
  // Exactly 16 bytes under ASan.
  auto exact = std::make_unique<uint8_t[]>(16);
  InitCabacEngine(&c, exact.get(), exact.get() + 16);
  Code(&c, RandomOps(rng, 2000));
  EXPECT_EQ(CabacFinish(&c), ENC_RESULT_BUFFER_OVERFLOW);
}

// Thousands of most-probable bins in a row touch no output: their shifts
// pile up until the next bin that moves low, and may then be more than one
// 64-bit window holds. Every bin must still read back.
TEST(CabacEngineTest, LongMostProbableRunsReadBack) {
  for (int run : {100, 3000, 20000}) {
    SCOPED_TRACE(run);
    uint8_t states[kContexts] = {};
    states[0] = 62 << 1;  // most probable 0, as sure as a state gets
    std::vector<Op> ops;
    for (int rep = 0; rep < 3; ++rep) {
      for (int i = 0; i < run; ++i)
        ops.push_back({'d', 0, 0, 0});
      // The improbable bin ends the run and is the one that moves low, so all the shifts piled up
      // so far have to be dealt with here. The bypass bin and the second context then show that
      // later bins still line up.
      ops.push_back({'d', 0, 1, 0});
      ops.push_back({'b', 0, 1, 0});
      ops.push_back({'d', 1, static_cast<uint32_t>(rep & 1), 0});
    }
    std::vector<uint8_t> buf(1 << 16);
    CabacEngine c;
    InitCabacEngine(&c, buf.data(), buf.data() + buf.size());
    std::memcpy(c.sStateCtx, states, kContexts);
    Code(&c, ops);
    ASSERT_EQ(CabacFinish(&c), ENC_RESULT_OK);
    buf.resize(CabacWritePointer(&c) - buf.data());
    Decoder d(buf, states);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      const uint32_t got = op.kind == 'd' ? d.Decision(op.ctx) : d.Bypass();
      ASSERT_EQ(got, op.value) << "op " << i;
    }
    // The 1 that CabacFinish codes must directly follow the last operation.
    EXPECT_EQ(d.Terminate(), 1u);
  }
}

TEST(CabacEngineTest, TextbookEncoderAndDecoderAgreeOnRandomSequences) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  const int cases = test::KernelCases(1000);
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path =
      testing::TempDir() + "/cabac_oracle_" + std::to_string(getpid());
  std::ofstream out(path);
  // The first line carries the engine's own tables: 64 * 4 range values, then 64 * 2 transitions,
  // 384 numbers after the T.
  out << "T";
  for (int s = 0; s < 64; ++s) {
    for (int q = 0; q < 4; ++q)
      out << " " << int{kCabacRangeLps[s][q]};
  }
  for (int j = 0; j < 2; ++j) {
    for (int s = 0; s < 64; ++s)
      out << " " << int{kCabacTransition[s][j]};
  }
  out << "\n";
  Rng rng(20261212);
  std::vector<std::vector<uint8_t>> ours;
  for (int n = 0; n < cases; ++n) {
    uint8_t states[kContexts];
    for (uint8_t& s : states)
      s = static_cast<uint8_t>(rng.Int(0, 125));
    const std::vector<Op> ops = RandomOps(rng, rng.Int(0, 300));
    std::vector<uint8_t> buf(4096);
    CabacEngine c;
    InitCabacEngine(&c, buf.data(), buf.data() + buf.size());
    std::memcpy(c.sStateCtx, states, kContexts);
    Code(&c, ops);
    ASSERT_EQ(CabacFinish(&c), ENC_RESULT_OK);
    buf.resize(CabacWritePointer(&c) - buf.data());
    // Every bin back through the decoder.
    Decoder d(buf, states);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      const uint32_t got = op.kind == 'd'   ? d.Decision(op.ctx)
                           : op.kind == 'b' ? d.Bypass()
                           : op.kind == 't' ? d.Terminate()
                                            : d.ExpGolomb(op.k);
      ASSERT_EQ(got, op.value) << "sequence " << n << " op " << i;
    }
    ASSERT_EQ(d.Terminate(), 1u) << "sequence " << n;
    // One line per sequence: S, the 16 starting states, a bar, then the operations, such as d3:1
    // for a decision in context 3, e2:57 for order 2, b1 or t0.
    out << "S";
    for (uint8_t s : states)
      out << " " << int{s};
    out << " |";
    for (const Op& op : ops) {
      if (op.kind == 'd')
        out << " d" << op.ctx << ":" << op.value;
      else if (op.kind == 'e')
        out << " e" << op.k << ":" << op.value;
      else
        out << " " << op.kind << op.value;
    }
    out << "\n";
    ours.push_back(std::move(buf));
  }
  // Closing flushes the stream, so the program started next finds the whole file.
  out.close();
  int code;
  const std::string text = test::RunProgram(
      {"python3", TAVO_CODEC_TESTING_DIR "/cabac_oracle.py", path}, &code);
  // Removed before the exit code is checked, so a failing program does not leave the file behind.
  std::remove(path.c_str());
  ASSERT_EQ(code, 0);
  std::istringstream lines(text);
  std::string line;
  // The program's output is matched by position: line n holds the bytes of sequence n as
  // lower-case hex without separators.
  for (int n = 0; n < cases; ++n) {
    ASSERT_TRUE(std::getline(lines, line)) << n;
    std::string hex;
    char b[3];
    for (uint8_t v : ours[n]) {
      std::snprintf(b, sizeof(b), "%02x", v);
      hex += b;
    }
    ASSERT_EQ(hex, line) << "sequence " << n;
  }
}

}  // namespace
