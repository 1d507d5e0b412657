/*
 * Checks the trellis quantiser from its cost tables up to its full search. The table test rebuilds
 * prefix entries bin by bin. The entry test puts a recording spy in both kernel slots to see when
 * a kernel runs, what it is handed and how its result is used. The search test enumerates the
 * candidate levels of random blocks, prices them with ModelCost, and requires the search to report
 * the same minimum and to return levels that really cost it.
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/kernel_cases.h"
#include "codec/h264/encoder/trellis_cabac.h"

namespace {

using namespace WelsEnc;
using test::Rng;

TEST(TrellisTablesTest, CostsPrefixesAndStateConversion) {
  InitTrellisCabacTables();
  // The table is indexed by state ^ bin. The state's low bit is its MPS, so even entries price the
  // MPS and odd ones the LPS: in converted state 2 a 0 bin costs entry 2 (7) and a 1 bin entry 3
  // (1449).
  const uint16_t head[4] = {7, 1469, 7, 1449};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(kTrellisBinCost[i], head[i]);
  EXPECT_EQ(kTrellisBinCost[127], 256);
  EXPECT_EQ(kTrellisBinCost[123], 295);  // the rule would round to 294
  EXPECT_EQ(TrellisConvertState(0), 126);
  EXPECT_EQ(TrellisConvertState(127), 1);
  for (int s = 0; s < 128; ++s) {
    // Each prefix entry includes 256 for the bypass-coded sign, so k = 0, a level of 1, costs the
    // sign alone and leaves the state untouched.
    EXPECT_EQ(TrellisPrefixBits(0, s), 256);
    EXPECT_EQ(TrellisPrefixState(0, s), s);
    EXPECT_EQ(TrellisPrefixBits(1, s), 256 + TrellisBinCost(s, 0));
    EXPECT_EQ(TrellisPrefixState(1, s), TrellisNextState(s, 0));
    // Thirteen 1 bins and no 0 at k = 14.
    int bits = 256, st = s;
    for (int i = 0; i < 13; ++i) {
      bits += TrellisBinCost(st, 1);
      st = TrellisNextState(st, 1);
    }
    EXPECT_EQ(TrellisPrefixBits(14, s), bits);
    EXPECT_EQ(TrellisPrefixState(14, s), st);
  }
  // Transitions restate Table 9-45: converted 126 (pStateIdx 0, MPS 0)
  // flips its MPS on an LPS; an MPS in the top state stays.
  EXPECT_EQ(TrellisNextState(126, 1), 127);
  EXPECT_EQ(TrellisNextState(2, 0), 2);  // pStateIdx 62 stays on MPS
}

// A function table whose trellis kernels record their calls.
struct KernelSpy {
  // Static because a table slot is a plain function pointer and carries no object. The values
  // outlive a call, so a test sets `calls` and `result` before relying on them.
  static int calls;
  static uint64_t level_states;
  static uint16_t level_states89;
  static int32_t result;
  static int32_t Kernel(const int32_t*,
                        const uint8_t* zigzag,
                        int32_t,
                        int32_t,
                        const int16_t*,
                        const int16_t*,
                        int16_t* out,
                        const uint8_t*,
                        const uint8_t*,
                        uint64_t ls,
                        uint16_t ls89,
                        int32_t) {
    ++calls;
    level_states = ls;
    level_states89 = ls89;
    // Sixteen outputs suffice: only the 4x4 calls in these tests reach a kernel.
    for (int i = 0; i < 16; ++i)
      out[i] = 5;  // whatever it wrote, a result of 0 clears the block
    return result;
  }
};
int KernelSpy::calls;
uint64_t KernelSpy::level_states;
uint16_t KernelSpy::level_states89;
int32_t KernelSpy::result;

TEST(TrellisEntryTest, ZeroBlocksShortcutKernelResultAndStatePacking) {
  SWelsFuncPtrList t;
  InitKernelFunctions(&t, 0);
  t.pfTrellisCabac4x4 = KernelSpy::Kernel;
  t.pfTrellisCabac8x8 = KernelSpy::Kernel;
  uint8_t states[481];
  // Neighbouring contexts get different states, so packing from a shifted offset would show.
  for (int i = 0; i < 481; ++i)
    states[i] = static_cast<uint8_t>(i & 127);
  int32_t dq[64];
  for (int32_t& v : dq)
    v = 16 * 16;
  const int qp = 28;

  KernelSpy::calls = 0;
  int16_t zero[16] = {1, -1, 2};  // quantises to nothing
  EXPECT_EQ(QuantTrellisCabac(&t, states, zero, kQuantMf4[qp], kQuantFf4[qp],
                              dq, kZigzag4x4, 2, 1000, 16),
            0);
  EXPECT_EQ(KernelSpy::calls, 0);

  // Two levels: the kernel runs, gets the level states packed (contexts
  // 247..256 converted, little end first), and its 0 clears the block.
  int16_t two[16] = {3000, 0, 0, 0, 3000};
  KernelSpy::result = 0;
  EXPECT_EQ(QuantTrellisCabac(&t, states, two, kQuantMf4[qp], kQuantFf4[qp], dq,
                              kZigzag4x4, 2, 1000, 16),
            0);
  EXPECT_EQ(KernelSpy::calls, 1);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(two[i], 0);
  uint64_t want = 0;
  // The lowest byte comes from context 247: state 119 converts to 9.
  for (int i = 0; i < 8; ++i)
    want |= static_cast<uint64_t>(TrellisConvertState(states[247 + i]))
            << (8 * i);
  EXPECT_EQ(KernelSpy::level_states, want);
  // State 127 converts to 1 and state 0 to 126, giving 0x7E01.
  EXPECT_EQ(KernelSpy::level_states89,
            TrellisConvertState(states[255]) |
                (TrellisConvertState(states[256]) << 8));
  KernelSpy::result = 1;
  // A fresh block is needed, since the entry works in place and the previous call zeroed `two`.
  int16_t again[16] = {3000, 0, 0, 0, 3000};
  EXPECT_EQ(QuantTrellisCabac(&t, states, again, kQuantMf4[qp], kQuantFf4[qp],
                              dq, kZigzag4x4, 2, 1000, 16),
            1);

  // Only the first level: the shortcut, no kernel.
  KernelSpy::calls = 0;
  int16_t dc[64] = {3000};
  QuantTrellisCabac(&t, states, dc, kQuantMf8[qp], kQuantFf8[qp], dq,
                    kZigzag8x8, 5, 1000, 64);
  EXPECT_EQ(KernelSpy::calls, 0);
}

TEST(TrellisEntryTest, DcShortcutKeepsOneOnlyWhenStrictlyCheaper) {
  InitTrellisCabacTables();
  uint8_t l[10];
  for (int i = 0; i < 10; ++i)
    l[i] = static_cast<uint8_t>(20 + i);
  const int32_t sig = 700, u = 16 * 20;
  for (int32_t w : {800, 256}) {
    // Bits of level 1: significance, first bin 0, sign.
    const uint64_t bits = sig + TrellisBinCost(l[1], 0) + 256;
    for (int32_t c = 0; c < 400; c += 3) {
      for (int32_t lambda2 : {0, 100, 5000, 200000}) {
        const uint64_t d0 = static_cast<uint64_t>(c) * c * w;
        const int64_t d = c - ((((u + 128) >> 8) + 8) & ~15);
        // The model weighs 16 x distortion against lambda2 x bits; here both sides are divided by
        // 16, so the rate is shifted right by 4 and its fraction dropped.
        const uint64_t d1 = static_cast<uint64_t>(d * d) * w +
                            ((bits * static_cast<uint64_t>(lambda2)) >> 4);
        const int32_t got = TrellisDcShortcut(-c, -1, u, w, lambda2, l, sig);
        ASSERT_EQ(got, d1 < d0 ? -1 : 0) << c << " " << lambda2;
      }
    }
    // A tie keeps 0: choose lambda2 so that both sides are equal.
    const int32_t c = 30;
    const int64_t d = c - ((((u + 128) >> 8) + 8) & ~15);
    const uint64_t gap = static_cast<uint64_t>(c) * c * w -
                         static_cast<uint64_t>(d * d) * w;  // > 0
    for (uint64_t lambda2 = 0; lambda2 < 1u << 20; ++lambda2) {
      if (((bits * lambda2) >> 4) == gap) {
        EXPECT_EQ(TrellisDcShortcut(c, 1, u, w, static_cast<int32_t>(lambda2),
                                    l, sig),
                  0);
        break;
      }
    }
  }
}

// The cost model written out once more, bin by bin, for the brute-force
// search.
uint64_t ModelCost(int n,
                   const int32_t* dq,
                   const uint8_t* zz,
                   const int16_t* orig,
                   const int16_t* levels /*scan order*/,
                   const uint8_t* sig,
                   const uint8_t* lst,
                   const uint8_t* init,
                   uint64_t lambda2) {
  const uint64_t w = n == 64 ? 256 : 800;
  uint64_t d = 0;
  int last = -1;
  // Distortion counts every position, including those whose level is 0; the same pass finds the
  // last level, where the coded flags end.
  for (int i = 0; i < n; ++i) {
    const int64_t c = std::abs(orig[zz[i]]);
    const int64_t a = std::abs(levels[i]);
    const int64_t r = (static_cast<int64_t>(dq[zz[i]]) * a + 128) >> 8;
    // Rounds to the nearest multiple of 16, halves upwards: 7 becomes 0, 8 becomes 16.
    const int64_t e = c - ((r + 8) & ~int64_t{15});
    d += 16 * static_cast<uint64_t>(e * e) * w;
    if (levels[i])
      last = i;
  }
  // An empty block is charged no bits at all, only its distortion.
  if (last < 0)
    return d;
  uint64_t bits = 0;
  // The cost has to be read before the state advances, as a bin is priced in the state it meets.
  auto bin = [&](uint8_t* s, int b) {
    bits += kTrellisBinCost[*s ^ b];
    *s = TrellisNextState(*s, b);
  };
  // Position n - 1 has no flags: when the scan gets that far, its level is implied to be non-zero
  // and last.
  for (int i = 0; i <= last && i < n - 1; ++i) {
    const int sc = n == 64 ? kSig8x8CtxInc[i] : i;
    const int lc = n == 64 ? kLast8x8CtxInc[i] : i;
    // Working on copies drops the state change, so 8x8 positions sharing a context all pay from
    // the block's starting state.
    uint8_t s = sig[sc], t = lst[lc];
    bin(&s, levels[i] != 0);
    if (levels[i])
      bin(&t, i == last);
  }
  uint8_t st[10];
  std::memcpy(st, init, 10);
  int gt1 = 0, eq1 = 0;
  // Runs backwards because the contexts depend on the levels already coded, which are those later
  // in the scan.
  for (int i = last; i >= 0; --i) {
    const int a = std::abs(levels[i]);
    if (!a)
      continue;
    // Levels met in the order 1, 1, 3, 1 use contexts 1, 2, 3 and then 0, which stays in use once
    // a level above 1 has been seen.
    bin(&st[gt1 ? 0 : std::min(4, 1 + eq1)], a > 1);
    if (a > 1) {
      // `gt1` does not yet count this level, so the first level above 1 uses context 5 and the
      // second 6.
      const int v = a - 1, ctx = 5 + std::min(4, gt1);
      // Level 4 gives v = 3: two 1 bins and a closing 0. From level 15 on there are thirteen 1
      // bins and no 0.
      for (int j = 1; j < std::min(v, 14); ++j)
        bin(&st[ctx], 1);
      if (v < 14)
        bin(&st[ctx], 0);
      if (a >= 15) {  // UEG0 suffix of a - 15 in bypass bins
        uint32_t x = a - 15, k = 0;
        // Level 17 leaves x = 2: one 1 bin brings x to 1 and k to 1, then the closing 0 and one
        // suffix bit follow, three bins in all.
        while (x >= (1u << k)) {
          bits += 256;
          x -= 1u << k;
          ++k;
        }
        bits += 256 * (1 + k);
      }
      ++gt1;
    } else {
      ++eq1;
    }
    bits += 256;  // sign
  }
  return d + lambda2 * bits;
}

TEST(TrellisSearchTest, MatchesBruteForceOnRandomBlocks) {
  const int cases = test::KernelCases(300);
  Rng rng(67);
  for (int n = 0; n < cases; ++n) {
    const int size = rng.Int(0, 1) ? 16 : 64;
    const uint8_t* zz = size == 16 ? kZigzag4x4 : kZigzag8x8;
    int32_t dq[64];
    int16_t orig[64] = {}, scanned[64] = {};
    for (int i = 0; i < size; ++i)
      dq[i] = rng.Int(8, 400);
    // At most eight levels with up to three candidates each keep the enumeration within 3^8 = 6561
    // costs per block.
    const int k = rng.Int(1, 8);
    const int span = rng.Int(k, size);
    for (int j = 0; j < k; ++j) {
      // A position drawn twice is simply overwritten, so a block may hold fewer than k levels but
      // never none.
      const int i = rng.Int(0, span - 1);
      // One level in ten is large, so that both sides of the escape threshold at 15 are reached.
      const int q = rng.Int(0, 9) == 0 ? rng.Int(13, 40) : rng.Int(1, 3);
      const int sign = rng.Int(0, 1) ? -1 : 1;
      scanned[i] = static_cast<int16_t>(sign * q);
      const int r = ((dq[zz[i]] * q + 128) >> 8) * 16;
      // The floor of 1 keeps the coefficient from becoming zero or taking the opposite sign to its
      // level.
      orig[zz[i]] = static_cast<int16_t>(
          sign * std::max(1, r + rng.Int(-r / 2 - 8, r / 2 + 8)));
    }
    int last = -1;
    for (int i = 0; i < size; ++i) {
      if (scanned[i])
        last = i;
    }
    uint8_t sig[16], lst[16], init[10];
    for (uint8_t& s : sig)
      s = static_cast<uint8_t>(rng.Int(0, 127));
    for (uint8_t& s : lst)
      s = static_cast<uint8_t>(rng.Int(0, 127));
    for (uint8_t& s : init)
      s = static_cast<uint8_t>(rng.Int(0, 127));
    // About a quarter of the blocks use lambda2 0, where distortion alone decides.
    const int32_t lambda2 = rng.Int(0, 3) == 0 ? 0 : rng.Int(1, 1 << 16);
    // Left uninitialised: the checks below read all `size` positions, so the search must write the
    // zeros too.
    int16_t out[64];
    uint64_t best;
    TrellisCabacSearch(size, dq, zz, lambda2, last, orig, scanned, out, sig,
                       lst, init, &best);
    // Every combination of 0, |q| - 1 and |q|.
    std::vector<int> nz;
    for (int i = 0; i < size; ++i) {
      if (scanned[i])
        nz.push_back(i);
    }
    int16_t lv[64] = {};
    uint64_t brute = UINT64_MAX;
    // One digit per non-zero level, counted up like an odometer; the first round, all digits 0,
    // prices the empty block.
    std::vector<int> choice(nz.size(), 0);
    while (true) {
      for (size_t j = 0; j < nz.size(); ++j) {
        const int q = std::abs(scanned[nz[j]]);
        const int opts[3] = {0, q - 1, q};
        const int a = opts[choice[j]];
        lv[nz[j]] = static_cast<int16_t>(scanned[nz[j]] < 0 ? -a : a);
      }
      brute = std::min(
          brute, ModelCost(size, dq, zz, orig, lv, sig, lst, init, lambda2));
      size_t j = 0;
      while (j < nz.size()) {
        const int q = std::abs(scanned[nz[j]]);
        // A level of 1 has two distinct candidates, so its digit goes from 0 straight to 2 and
        // then carries. Levels 1 and 3 thus give 2 x 3 = 6 combinations.
        if (++choice[j] < (q >= 2 ? 3 : 2) && !(q == 1 && choice[j] == 1))
          break;
        if (q == 1 && choice[j] == 1) {
          choice[j] = 2;  // |q| - 1 = 0 is the same as 0
          break;
        }
        choice[j] = 0;
        ++j;
      }
      // A carry out of the final digit means that all combinations have been priced.
      if (j == nz.size())
        break;
    }
    ASSERT_EQ(best, brute) << "block " << n << " size " << size;
    // The levels returned cost that minimum and never exceed the plain
    // quantiser's.
    int16_t in_scan[64];
    for (int i = 0; i < size; ++i) {
      // `out` is indexed by coefficient position, while ModelCost wants scan order.
      in_scan[i] = out[zz[i]];
      ASSERT_LE(std::abs(in_scan[i]), std::abs(scanned[i]));
      ASSERT_TRUE(in_scan[i] == 0 || (in_scan[i] < 0) == (scanned[i] < 0));
    }
    // Compares costs, not levels, because different choices may tie for the minimum.
    ASSERT_EQ(ModelCost(size, dq, zz, orig, in_scan, sig, lst, init, lambda2),
              best)
        << "block " << n;
  }
}

}  // namespace
