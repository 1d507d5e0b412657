// Screen-content block features: preparing the 8x8 feature lists of a
// 1080p reference, and the feature search per 8x8 block of a screen-like
// picture (text-like tiles repeated, so that feature lists are long).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codec/h264/encoder/block_features.h"

namespace {

using namespace WelsEnc;

// Times the two halves of a feature-based block search: building the feature lists of a reference
// picture, and looking blocks up in them. Prepared owns the picture, the working memory and the
// resulting storage; its Preprocess must run before FeatureFullSearch reads that storage.
constexpr int kW = 1920, kH = 1080;

// Tiles the picture with 16 random 8x8 glyphs from a fixed seed. Each tile row starts 5 glyphs
// further on, so the pattern repeats every 128 samples in both directions; tile (1, 1) uses glyph
// 6.
std::vector<uint8_t> ScreenPicture() {
  std::mt19937 rng(1);
  std::vector<uint8_t> glyphs(16 * 64);
  for (auto& v : glyphs)
    v = (rng() % 4 == 0) ? 0 : 255;
  std::vector<uint8_t> pic(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      pic[y * kW + x] =
          glyphs[((x / 8 + 5 * (y / 8)) % 16) * 64 + (y % 8) * 8 + x % 8];
  return pic;
}

// mem is declared first, so it outlives the other members, and the destructor body returns both
// allocations to it before it goes.
struct Prepared {
  CMemoryAlign mem{16};
  SFeatureSearchPreparation prep;
  SScreenBlockFeatureStorage st{};
  std::vector<uint8_t> pic = ScreenPicture();
  Prepared() {
    RequestFeatureSearchPreparation(&mem, kW, kH, kScreenFeatureFlags, &prep);
    RequestScreenBlockFeatureStorage(&mem, kW, kH, kScreenFeatureFlags, &st);
  }
  ~Prepared() {
    ReleaseScreenBlockFeatureStorage(&mem, &st);
    ReleaseFeatureSearchPreparation(&mem, prep.pFeatureOfBlock);
  }
  void Preprocess() {
    PerformFMEPreprocess({pic.data(), kW, kW, kH, 30}, prep.pFeatureOfBlock,
                         prep.uiFeatureOfBlockEntries, &st);
  }
};

void BM_ScreenFeaturePreprocess1080p(benchmark::State& s) {
  Prepared p;
  for (auto _ : s) {
    p.Preprocess();
    benchmark::DoNotOptimize(p.st.bRefBlockFeatureCalculated);
  }
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_ScreenFeaturePreprocess1080p)->Unit(benchmark::kMillisecond);

void BM_ScreenFeatureSearch8x8(benchmark::State& s) {
  Prepared p;
  p.Preprocess();
  MvdCostTable mvd(30, 4 * 64);
  // The blocks start at 64 and end by x 1832 and y 896, so this window stays inside the picture
  // for each of them.
  const FeatureWindow win{-64, 63, -64, 63};
  int64_t blocks = 0;
  for (auto _ : s) {
    for (int y = 64; y < 1000; y += 104) {
      for (int x = 64; x < 1840; x += 104) {
        // Built anew for each block, since the search writes its result into it.
        FeatureSearchBlock me;
        me.iBlockSize = BLOCK_8x8;
        // Starts far above the largest 8x8 SAD, 64 * 255 = 16320, so a real match can replace it.
        me.uiSadCost = 1u << 20;
        me.uiSadCostThreshold = p.st.uiSadCostThreshold[BLOCK_8x8];
        // A block from elsewhere in the picture, so that matches exist.
        me.pEncMb = &p.pic[(y + 13) * kW + x + 21];
        // Source and reference are the same picture, so an exact match lies 21 right and 13 down,
        // inside the window.
        me.pColoRefMb = &p.pic[y * kW + x];
        me.pMvdCost = &mvd;
        me.iCurMeBlockPixX = x;
        me.iCurMeBlockPixY = y;
        FeatureFullSearch(p.st, win, kW, kW, &me);
        benchmark::DoNotOptimize(me.uiSadCost);
        ++blocks;
      }
    }
  }
  s.SetItemsProcessed(blocks);
}
BENCHMARK(BM_ScreenFeatureSearch8x8);

}  // namespace
