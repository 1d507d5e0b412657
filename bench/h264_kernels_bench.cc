// The H.264 encoder's kernels, each at every CPU level the machine offers
// (portable first, so the ratio reads off one run), the CABAC engine in
// bins per second, the CAVLC residual writer in bits per second and the
// trellis in time per 4x4 and 8x8 block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/trellis_cabac.h"

namespace {

using namespace WelsEnc;
using namespace WelsCommon;

// Inputs shared by the kernel benchmarks: a 16x16 source at stride 16, and prediction and
// reconstruction at stride 32. The fixed seed gives each CPU level the same starting data, so
// their times can be compared, and the 32-byte alignment suits aligned vector loads.
struct Blocks {
  alignas(32) uint8_t src[16 * 16];
  alignas(32) uint8_t pred[32 * 16];
  alignas(32) uint8_t rec[32 * 16];
  alignas(32) int16_t coef[256];
  Blocks() {
    std::mt19937 rng(5);
    for (uint8_t& v : src)
      v = static_cast<uint8_t>(rng());
    for (uint8_t& v : pred)
      v = static_cast<uint8_t>(rng());
    std::memcpy(rec, pred, sizeof(rec));
    for (int16_t& v : coef)
      v = static_cast<int16_t>(static_cast<int>(rng() % 401) - 200);
  }
};

// Fills t with the kernels of the level in range(0). When it returns false the run is already
// marked as skipped and t has not been filled, so the caller must return without using it.
bool Table(benchmark::State& state, SWelsFuncPtrList* t) {
  const CpuLevel level = static_cast<CpuLevel>(state.range(0));
  const uint32_t cpu = WelsCpuFeatureDetectRaw();
  if (!WelsCpuHasLevel(cpu, level)) {
    state.SkipWithError("level not offered by this CPU");
    return false;
  }
  InitKernelFunctions(t, WelsCpuFlagsAtLevel(cpu, level));
  state.SetLabel(CpuLevelName(level));
  return true;
}

// Registers one run for each level in kAllCpuLevels, whatever the machine has; Table skips those
// it lacks.
void Levels(benchmark::internal::Benchmark* b) {
  for (CpuLevel l : kAllCpuLevels)
    b->Arg(static_cast<int>(l));
}

void BM_H264Dct4x4(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  for (auto _ : state) {
    t.pfDctFourT4(b.coef, b.src, 16, b.pred, 32);
    benchmark::DoNotOptimize(b.coef);
  }
}
BENCHMARK(BM_H264Dct4x4)->Apply(Levels);

void BM_H264IdctAdd4x4(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  for (auto _ : state) {
    t.pfIDctFourT4(b.rec, 32, b.pred, 32, b.coef);
    benchmark::DoNotOptimize(b.rec);
  }
}
BENCHMARK(BM_H264IdctAdd4x4)->Apply(Levels);

void BM_H264QuantFour4x4(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  int16_t c[64];
  for (auto _ : state) {
    // Quantisation works in place, so each iteration needs fresh coefficients; otherwise later
    // ones would quantise their own results. The copy is timed too, at every level alike.
    std::memcpy(c, b.coef, sizeof(c));
    t.pfQuantizationFour4x4(c, kQuantFf4[30], kQuantMf4[24]);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_H264QuantFour4x4)->Apply(Levels);

void BM_H264DequantFour4x4(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  int16_t c[64];
  for (auto _ : state) {
    // Without the fresh copy the scaling would be applied again in each iteration, and the values
    // would soon leave the 16-bit range.
    std::memcpy(c, b.coef, sizeof(c));
    t.pfDequantizationFour4x4(c, kDequant4[24]);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_H264DequantFour4x4)->Apply(Levels);

void BM_H264DctFour8x8(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  for (auto _ : state) {
    // No strides are passed: the kernel counts on the layout of Blocks, 16 for the source and 32
    // for the prediction.
    t.pfDctFourT8(b.coef, b.src, b.pred);
    benchmark::DoNotOptimize(b.coef);
  }
}
BENCHMARK(BM_H264DctFour8x8)->Apply(Levels);

// The motion search's cost: one 16x16 and one 8x8 SAD per iteration.
void BM_H264Sad(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.pfSampleSad[BLOCK_16x16](b.src, 16, b.pred, 32));
    benchmark::DoNotOptimize(t.pfSampleSad[BLOCK_8x8](b.src, 16, b.pred, 32));
  }
}
BENCHMARK(BM_H264Sad)->Apply(Levels);

void BM_H264IdctAddFour8x8(benchmark::State& state) {
  SWelsFuncPtrList t;
  if (!Table(state, &t))
    return;
  Blocks b;
  int16_t c[256];
  for (auto _ : state) {
    std::memcpy(c, b.coef, sizeof(c));
    // rec is both prediction and output and is not restored, so its samples can change between
    // iterations; only the coefficients start afresh.
    t.pfIDctFourT8(b.rec, c);
    benchmark::DoNotOptimize(b.rec);
  }
}
BENCHMARK(BM_H264IdctAddFour8x8)->Apply(Levels);

// Bins of a slice-like mix: mostly context-coded with skewed bins, some
// bypass.
void BM_H264CabacBins(benchmark::State& state) {
  std::mt19937 rng(9);
  std::vector<uint8_t> ctx(4096), bin(4096);
  for (size_t i = 0; i < ctx.size(); ++i) {
    // Contexts are drawn from 0 to 63, and values from 56 up mark bypass bins, about one in eight.
    // About one bin in five is 1.
    ctx[i] = static_cast<uint8_t>(rng() % 64);
    bin[i] = (rng() % 100) < 20;
  }
  std::vector<uint8_t> buf(64 * 1024);
  CabacEngine c;
  for (auto _ : state) {
    // Going back to the buffer's start and resetting the context states makes each iteration code
    // the same bins from the same state, and keeps output from piling up across iterations.
    InitCabacEngine(&c, buf.data(), buf.data() + buf.size());
    std::memset(c.sStateCtx, 40, kCabacContextCount);
    for (size_t i = 0; i < ctx.size(); ++i) {
      if (ctx[i] < 56)
        CabacEncodeDecision(&c, ctx[i], bin[i]);
      else
        CabacEncodeBypass(&c, bin[i]);
    }
    CabacFinish(&c);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bins/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ctx.size()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264CabacBins);

void BM_H264CavlcBits(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<int16_t> blocks(16 * 256);
  for (int16_t& v : blocks) {
    const int r = rng() % 100;
    // About 60% zeros, 25% plus or minus 1 and 15% from -20 to 20. The arithmetic is unsigned, and
    // the cast to int16_t turns a wrapped 1 - 2 into -1.
    v = static_cast<int16_t>(
        r < 60 ? 0 : (r < 85 ? 1 - 2 * (rng() % 2) : (rng() % 41) - 20));
  }
  std::vector<uint8_t> buf(64 * 1024);
  SWelsFuncPtrList t;
  InitKernelFunctions(&t, 0);
  int64_t bits = 0;
  for (auto _ : state) {
    BitStreamWriter bs;
    InitBits(&bs, buf.data(), static_cast<int32_t>(buf.size()));
    for (size_t k = 0; k < blocks.size(); k += 16)
      WriteCavlcResidualBlock(&t, &blocks[k], 15, true, 2, 3, &bs);
    // Counts the whole bytes stored plus the bits still waiting in the 32-bit word: 100 bytes and
    // an iLeftBits of 20 give 800 + 12 = 812.
    bits += (bs.pCurBuf - bs.pStartBuf) * 8 + 32 - bs.iLeftBits;
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(bits),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H264CavlcBits);

void BM_H264Trellis(benchmark::State& state) {
  const bool eight = state.range(0) == 64;
  SWelsFuncPtrList t;
  InitKernelFunctions(&t, 0);
  InitTrellisCabacTables();
  std::mt19937 rng(13);
  uint8_t states[481];
  for (uint8_t& s : states)
    s = static_cast<uint8_t>(rng() % 126);
  const int qp = 26;
  int32_t dq[64];
  // At QP 26 the 8x8 factors are row 2 shifted left by 4. A 4x4 row is indexed with i & 7, so its
  // eight entries repeat over the block.
  for (int i = 0; i < 64; ++i)
    dq[i] =
        eight ? kDequant8[qp % 6][i] << (qp / 6) : kDequant4[qp][i & 7] * 16;
  // Residuals of up to +-range(1) through the forward transform: 12 is a
  // typical camera residual, 255 the worst case (every level large).
  Blocks b;
  const int amplitude = static_cast<int>(state.range(1));
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int p = b.pred[32 * y + x];
      const int r = static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude;
      // The clamp keeps the source within a byte and can shorten a residual: prediction 250 with
      // 12 added gives 255, a residual of 5.
      b.src[16 * y + x] = static_cast<uint8_t>(std::clamp(p + r, 0, 255));
    }
  }
  std::vector<int16_t> coef(eight ? 256 : 64);
  if (eight)
    DctFour8x8(coef.data(), b.src, b.pred);
  else
    DctFour4x4(coef.data(), b.src, 16, b.pred, 32);
  const int n = eight ? 64 : 16;
  int16_t c[64];
  size_t k = 0;
  for (auto _ : state) {
    std::memcpy(c, &coef[k], n * sizeof(int16_t));
    // Steps through the transformed blocks in turn, four in either size: for 4x4, k goes 0, 16,
    // 32, 48 and back to 0.
    k = (k + n) % coef.size();
    QuantTrellisCabac(&t, states, c, eight ? kQuantMf8[qp] : kQuantMf4[qp],
                      eight ? kQuantFf8[qp] : kQuantFf4[qp], dq,
                      eight ? kZigzag8x8 : kZigzag4x4, eight ? 5 : 2, 2000, n);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_H264Trellis)
    ->Args({16, 12})
    ->Args({16, 255})
    ->Args({64, 12})
    ->Args({64, 255})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
