// Per-frame cost at 720p of the analyses rate control asks for (the
// complexity analysis in its three modes) and of denoising beside the
// per-macroblock statistics the mode decision already pays for, and
// adaptive quantisation (method 8, with and without MB-tree offsets), on the
// same pictures; and the rate-control bookkeeping of one 720p frame (picture
// set-up, 3600 macroblock QPs, update).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/h264/encoder/adaptive_quant.h"
#include "codec/h264/encoder/complexity_analysis.h"
#include "codec/h264/encoder/denoise.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/video_processing.h"

namespace {

using namespace WelsEnc;

struct RcBenchPictures {
  static constexpr int kW = 1280, kH = 720;
  std::vector<uint8_t> cur, ref, cur_c, ref_c;
  SPixMap cm{}, rm{};
  RcBenchPictures()
      : cur(kW * kH), ref(kW * kH), cur_c(kW * kH / 2), ref_c(kW * kH / 2) {
    std::mt19937 rng(72);
    for (size_t i = 0; i < cur.size(); ++i) {
      cur[i] = static_cast<uint8_t>((i % kW) / 5 + (i / kW) / 7 + rng() % 16);
      ref[i] = static_cast<uint8_t>(cur[i] + rng() % 5);
    }
    Map(&cm, &cur, &cur_c);
    Map(&rm, &ref, &ref_c);
  }
  static void Map(SPixMap* m,
                  std::vector<uint8_t>* y,
                  std::vector<uint8_t>* c) {
    m->pPixel[0] = y->data();
    m->pPixel[1] = c->data();
    m->pPixel[2] = c->data() + kW * kH / 4;
    m->iStride[0] = kW;
    m->iStride[1] = m->iStride[2] = kW / 2;
    m->iRectWidth = kW;
    m->iRectHeight = kH;
    m->eFormat = kVpFormatI420;
  }
};

void BM_RcComplexity720p(benchmark::State& state) {
  RcBenchPictures p;
  std::vector<int32_t> gom(45);
  SComplexityAnalysis a{static_cast<int32_t>(state.range(0)), 80, gom.data(),
                        45, 0};
  for (auto _ : state) {
    ComplexityAnalysisI420(&p.cm, &p.rm, &a);
    benchmark::DoNotOptimize(a.iFrameComplexity);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RcComplexity720p)
    ->Arg(kComplexityFrameSad)
    ->Arg(kComplexityGomSad)
    ->Arg(kComplexityGomVariance)
    ->Unit(benchmark::kMicrosecond);

// Method 8 on a 720p picture against the previous one: the three maps of
// 3600 macroblocks (the MB-tree map with range(0) = 1).
void BM_RcAdaptiveQuant720p(benchmark::State& state) {
  RcBenchPictures p;
  std::vector<float> delta(3600), motion(3600), tree(3600);
  SAdaptiveQuantAnalysis a{};
  a.fStrength = 2.3f;
  a.iTuning = 16;
  a.bMbTree = state.range(0) != 0;
  a.pDeltaQp = delta.data();
  a.pMotionTextureIndexToDeltaQp = motion.data();
  a.pMbtreeQp = tree.data();
  a.iMbCount = 3600;
  for (auto _ : state) {
    AdaptiveQuantI420(&p.cm, &p.rm, &a);
    benchmark::DoNotOptimize(a.fAverDeltaQp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RcAdaptiveQuant720p)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// Method 2 on a whole 720p picture (luma and both chroma planes), in
// place; the picture is restored from a copy outside the timing.
void BM_RcDenoise720p(benchmark::State& state) {
  RcBenchPictures p;
  const std::vector<uint8_t> y = p.cur, c = p.cur_c;
  for (auto _ : state) {
    DenoiseI420(&p.cm);
    state.PauseTiming();
    p.cur = y;
    p.cur_c = c;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RcDenoise720p)->Unit(benchmark::kMicrosecond);

// The reference point: the statistics pass every P picture already makes.
void BM_RcVaaStatistics720p(benchmark::State& state) {
  RcBenchPictures p;
  const int mbs = 80 * 45;
  std::vector<int32_t> sad(mbs * 4), sum(mbs), sq(mbs);
  SVaaStatistics out{sad.data(), sum.data(), sq.data(), nullptr};
  for (auto _ : state) {
    VaaStatisticsI420(&p.cm, &p.rm, &out);
    benchmark::DoNotOptimize(sad.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RcVaaStatistics720p)->Unit(benchmark::kMicrosecond);

void BM_RcBookkeeping720p(benchmark::State& state) {
  WelsCommon::CMemoryAlign mem(16);
  SWelsSvcCodingParam param{};
  FillDefaultCodingParam(&param);
  param.iRCMode = RC_BITRATE_MODE;
  SSpatialLayerConfig& l = param.sSpatialLayers[0];
  l.iVideoWidth = 1280;
  l.iVideoHeight = 720;
  l.iSpatialBitrate = 2000000;
  l.iMaxSpatialBitrate = 4000000;
  l.fFrameRate = 30;
  param.sLayerStates[0].fOutputFrameRate = 30;
  RcContext ctx{};
  SRcSliceState slice{};
  slice.iMbCount = 3600;
  ctx.pSvcParam = &param;
  ctx.pMemAlign = &mem;
  ctx.pSlices = &slice;
  ctx.iSliceCount = 1;
  RcInitModule(&ctx, RC_BITRATE_MODE);
  int frame = 0;
  for (auto _ : state) {
    ctx.iSliceType = frame == 0 ? kRcSliceTypeI : kRcSliceTypeP;
    ctx.iFrameComplexity = 400000 + (frame % 7) * 1000;
    RcPictureInitGom(&ctx, frame * 33);
    RcInitSliceBudget(&slice, ctx.pWelsSvcRc[0].iMbBitsX100);
    slice.iLastMbQp = ctx.iGlobalQp;
    int32_t bits = 0;
    for (int32_t mb = 0; mb < 3600; ++mb) {
      const int32_t qp = RcMbInitGom(&ctx, &slice, mb, bits);
      bits += 18 + (mb & 15);
      RcMbUpdateGom(&ctx, &slice, bits, qp);
      slice.iLastMbQp = qp;
    }
    RcPictureUpdateGom(&ctx, bits / 8);
    ++frame;
  }
  RcFreeModule(&ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RcBookkeeping720p)->Unit(benchmark::kMicrosecond);

}  // namespace
