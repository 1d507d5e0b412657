/*
 * Checks the run/level scan and the residual writer in three ways: small blocks worked by hand
 * against expected bits, the two overflow results with what they leave behind, and random blocks
 * read back by a Python parser. BitsWritten, Bits and Code turn writer state and table entries
 * into values that can be compared. Bits ends the stream it reads, so a writer must be set up
 * again before its next block.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/kernel_cases.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace {

using namespace WelsEnc;
using test::Rng;

// Counts the whole bytes stored plus the bits still pending in the 32-bit accumulator: nothing
// stored and iLeftBits at 29 means 3 bits.
int32_t BitsWritten(const BitStreamWriter& bs) {
  return static_cast<int32_t>(bs.pCurBuf - bs.pStartBuf) * 8 + 32 -
         bs.iLeftBits;
}

// The written bits as a string of 0 and 1.
std::string Bits(BitStreamWriter* bs) {
  // The count is taken before the trailing bits, which push the pending bits into the buffer but
  // must not appear in the string.
  const int32_t n = BitsWritten(*bs);
  BsRbspTrailingBits(bs);
  std::string s;
  for (int32_t i = 0; i < n; ++i)
    s += ((bs->pStartBuf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

// A table entry is the code value followed by its length, so {1, 3} gives "001".
std::string Code(const uint8_t* c) {
  std::string s;
  for (int i = c[1] - 1; i >= 0; --i)
    s += ((c[0] >> i) & 1) ? '1' : '0';
  return s;
}

TEST(CavlcWriterTest, RunLevelExtraction) {
  // Only the zeros at indexes 1, 2 and 4 count; the ten after the last nonzero level do not.
  const int16_t c[16] = {5, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int8_t runs[16];
  int16_t levels[16];
  int32_t n;
  EXPECT_EQ(CavlcRunLevel(c, runs, levels, &n, 15), 3);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(levels[0], 1);
  EXPECT_EQ(runs[0], 1);
  EXPECT_EQ(levels[1], -1);
  EXPECT_EQ(runs[1], 2);
  EXPECT_EQ(levels[2], 5);
  EXPECT_EQ(runs[2], 0);
  // An empty range must reset the count, which still holds 3 from the first call.
  EXPECT_EQ(CavlcRunLevel(c, runs, levels, &n, -1), 0);
  EXPECT_EQ(n, 0);
}

// Ten and eleven levels sit on either side of the `total > 10` test that picks the first suffix
// length.
TEST(CavlcWriterTest, ElevenCoefficientsStartAtSuffixLengthOne) {
  for (int count : {10, 11}) {
    int16_t c[16] = {};
    for (int i = 0; i < count; ++i)
      c[i] = 2;  // no trailing ones
    uint8_t buf[64];
    BitStreamWriter bs;
    InitBits(&bs, buf, sizeof(buf));
    ASSERT_EQ(WriteCavlcResidualBlock(nullptr, c, 15, true, 2, 0, &bs), 0);
    const std::string bits = Bits(&bs);
    const std::string token = Code(kCoeffToken[0][4 * count]);
    ASSERT_EQ(bits.substr(0, token.size()), token);
    // The first level, 2, codes as levelCode 0 (less 2 without three
    // trailing ones): "1" with suffixLength 0, "1" + one suffix bit "0"
    // with suffixLength 1; the next level (levelCode 2) tells them apart.
    const std::string levels = bits.substr(token.size(), 4);
    // Ten levels give "1" then "010"; eleven give "10" then "010", of which the first four bits
    // are compared.
    EXPECT_EQ(levels, count == 11 ? "1001" : "1010") << count;
  }
}

TEST(CavlcWriterTest, LevelBeyondTheEscapeReturns64AndWritesNothing) {
  int16_t c[16] = {1, 3000};
  uint8_t buf[64];
  BitStreamWriter bs;
  InitBits(&bs, buf, sizeof(buf));
  // Three bits already in the writer give a nonzero position to compare with after the rejected
  // block.
  BsWriteBits(&bs, 3, 5);
  // 3000 has level code 5996, which is 5981 past the escape's start and so above the limit of
  // 2047.
  EXPECT_EQ(WriteCavlcResidualBlock(nullptr, c, 15, true, 2, 0, &bs),
            ENC_RESULT_VLC_OVERFLOW);
  EXPECT_EQ(BitsWritten(bs), 3);
  // The largest level the escape holds is written.
  c[1] = 1000;
  // 1000 has level code 1996, 1981 past the start, so it is accepted and the writer goes on from
  // its third bit.
  EXPECT_EQ(WriteCavlcResidualBlock(nullptr, c, 15, true, 2, 0, &bs), 0);
}

TEST(CavlcWriterTest, ChromaDcUsesItsOwnTables) {
  const int16_t c[4] = {0, -1, 0, 0};
  uint8_t buf[16];
  BitStreamWriter bs;
  InitBits(&bs, buf, sizeof(buf));
  ASSERT_EQ(WriteCavlcResidualBlock(nullptr, c, 3, true, kCavlcChromaDcCategory,
                                    kCavlcChromaDcNc, &bs),
            0);
  // coeff_token (1, 1) "1", sign "1", total_zeros 1 of one coefficient.
  EXPECT_EQ(Bits(&bs),
            "1" + std::string("1") + Code(kChromaDcTotalZeros[0][1]));
  // The first block's stream was closed by Bits, so the second starts afresh.
  InitBits(&bs, buf, sizeof(buf));
  // The flag outweighs the -1 still in the array: only the empty token comes out.
  WriteCavlcResidualBlock(nullptr, c, 3, false, kCavlcChromaDcCategory,
                          kCavlcChromaDcNc, &bs);
  EXPECT_EQ(Bits(&bs), "01");  // no coefficients
}

TEST(CavlcWriterTest, SmallBufferReportsOverflowAndNothingPastItChanges) {
  std::vector<uint8_t> mem(64, 0xA5);
  BitStreamWriter bs;
  // The writer is told of 16 bytes out of 64; the other 48 keep their fill pattern as a guard.
  InitBits(&bs, mem.data(), 16);
  Rng rng(4);
  int32_t result = 0;
  for (int n = 0; n < 100 && result == 0; ++n) {
    int16_t c[16];
    for (int16_t& v : c)
      v = static_cast<int16_t>(rng.Int(-200, 200));
    // Levels within 200 have codes of at most 399, far from the escape limit, so only a full
    // buffer can end the loop with an error.
    result = WriteCavlcResidualBlock(nullptr, c, 15, true, 2, 0, &bs);
  }
  EXPECT_EQ(result, ENC_RESULT_BUFFER_OVERFLOW);
  for (size_t i = 16; i < mem.size(); ++i)
    ASSERT_EQ(mem[i], 0xA5) << i;
}

TEST(CavlcWriterTest, PythonParserReadsRandomBlocksBack) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  const int cases = test::KernelCases(1000);
  // The process id keeps test processes running side by side from sharing a file.
  const std::string path =
      testing::TempDir() + "/cavlc_blocks_" + std::to_string(getpid());
  std::ofstream out(path);
  SWelsFuncPtrList table;
  InitKernelFunctions(&table, 0);
  Rng rng(77);
  for (int n = 0; n < cases; ++n) {
    const int kind = rng.Int(0, 2);  // luma 4x4, AC, chroma DC
    const int last = kind == 0 ? 15 : (kind == 1 ? 14 : 3);
    const int nc = kind == 2 ? kCavlcChromaDcNc : rng.Edgy(0, 16);
    int16_t c[16] = {};
    const int density = rng.Int(0, 100);
    // One block in ten draws levels up to 2000, enough to reach the escape and sometimes pass its
    // limit; those blocks are skipped below.
    const int big = rng.Int(0, 9) == 0 ? 2000 : (rng.Int(0, 1) ? 3 : 60);
    for (int i = 0; i <= last; ++i) {
      if (rng.Int(0, 99) < density)
        c[i] = static_cast<int16_t>(rng.Int(0, 1) ? rng.Int(-1, 1)
                                                  : rng.Int(-big, big));
    }
    uint8_t buf[256];
    BitStreamWriter bs;
    InitBits(&bs, buf, sizeof(buf));
    const int32_t r = WriteCavlcResidualBlock(
        &table, c, last, true, kind == 2 ? kCavlcChromaDcCategory : 2, nc, &bs);
    if (r == ENC_RESULT_VLC_OVERFLOW)
      continue;
    ASSERT_EQ(r, 0);
    const int32_t bits = BitsWritten(bs);
    BsRbspTrailingBits(&bs);
    // One line per block: nC, category, last index, the levels, the bit count, then the bytes in
    // hex.
    out << nc << " " << (kind == 2 ? 3 : 2) << " " << last << " |";
    for (int i = 0; i <= last; ++i)
      out << " " << c[i];
    out << " | " << bits << " ";
    char hex[3];
    for (uint8_t* p = buf; p < bs.pCurBuf; ++p) {
      std::snprintf(hex, sizeof(hex), "%02x", *p);
      out << hex;
    }
    out << "\n";
  }
  // Closing flushes the file before the parser opens it.
  out.close();
  int code;
  const std::string text = test::RunProgram(
      {"python3", TAVO_CODEC_TESTING_DIR "/cavlc_parser.py",
       TAVO_CODEC_TESTING_DIR "/../../../../../tools/h264_tables", path},
      &code);
  std::remove(path.c_str());
  EXPECT_EQ(code, 0) << text;
}

}  // namespace
