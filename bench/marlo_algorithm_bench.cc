// The vision algorithms' frame conversion beside the same pipeline built
// from libyuv, on one input each: NV12 1280 × 720 turned upright to
// 360 × 640, BGRA 720 × 1280 to 360 × 640, I420 1920 × 1080 with power
// saving to 480 × 270. And the algorithm engine's frame loop over fifteen
// trivial algorithms beside calling the same fifteen directly: the
// difference is the framework's cost per frame.
#include <stdint.h>

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "libyuv/convert.h"
#include "libyuv/convert_from.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/algorithm/alg_input_img_proc.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"

namespace {

using marlo::CreateRef;
using marlo::SharedRef;
using marlo::algorithm::AlgEngine;
using marlo::algorithm::AlgInputData;
using marlo::algorithm::AlgInputImageProcessor;
using marlo::algorithm::AlgSize;

// The output size is given for the upright picture. The NV12 row is 1280 × 720 turned by 90
// degrees, so it stands 720 × 1280 and is halved to 360 × 640.
struct ConversionCase {
  int format;
  int width, height;
  int angle;
  bool power_saving;
  int out_width, out_height;  // what both sides produce
};

// Indexed by the benchmarks' argument.
const ConversionCase kConversions[] = {
    {marlo::algorithm::kAlgImageNV12, 1280, 720, 90, false, 360, 640},
    {marlo::algorithm::kAlgImageBGRA, 720, 1280, 0, false, 360, 640},
    {marlo::algorithm::kAlgImageI420, 1920, 1080, 0, true, 480, 270},
};

std::vector<uint8_t> Source(const ConversionCase& c) {
  const size_t bytes =
      AlgInputImageProcessor::SourceBytes(c.format, c.width, c.height, 0);
  std::vector<uint8_t> pixels(bytes);
  // A fixed pattern, so both pipelines convert the same bytes. The shift adds one every 2048
  // bytes: byte 2048 is 14336 + 1, which wraps to 1, where byte 0 is 0.
  for (size_t i = 0; i < bytes; ++i)
    pixels[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  return pixels;
}

void Quiet() {
  // The static's initialiser runs on the first call only, so each benchmark can call this without
  // repeating the setting.
  static const bool done = [] {
    marlo::SetMinLogLevelForTesting(7);
    return true;
  }();
  (void)done;
}

void BM_AlgInputConversion_Ours(benchmark::State& state) {
  Quiet();
  const ConversionCase& c = kConversions[state.range(0)];
  std::vector<uint8_t> pixels = Source(c);
  auto processor = CreateRef<AlgInputImageProcessor>(nullptr);
  SharedRef<AlgInputData> input = CreateRef<AlgInputData>(nullptr);
  for (auto _ : state) {
    // Process leaves the converted frame and its size in the input, so the source must be set
    // again before each pass, or the next one would start from the small picture.
    input->Reset(pixels.data(), AlgSize{c.width, c.height, 0},
                 static_cast<uint8_t>(c.format), 0, c.angle, 0.f, 0, 0, 4,
                 nullptr);
    processor->Process(input, /*upright=*/true, c.power_saving);
    benchmark::DoNotOptimize(input->GetData());
  }
  // Checks the last pass against the table. The libyuv side takes its output size from the same
  // row, so a mismatch would mean the two did different amounts of work.
  if (input->GetSize()->width != c.out_width ||
      input->GetSize()->height != c.out_height) {
    state.SkipWithError("unexpected output size");
  }
  // The rate counts source bytes on both sides, so the two figures compare directly.
  state.SetBytesProcessed(state.iterations() * pixels.size());
}

void BM_AlgInputConversion_Libyuv(benchmark::State& state) {
  const ConversionCase& c = kConversions[state.range(0)];
  std::vector<uint8_t> pixels = Source(c);
  const int w = c.width, h = c.height;
  // Scaled, not yet turned.
  const int sw = c.angle % 180 ? c.out_height : c.out_width;
  const int sh = c.angle % 180 ? c.out_width : c.out_height;
  // Four bytes per pixel is what BGRA needs, and it more than covers the one and a half that NV12
  // and I420 take. All buffers are allocated once, outside the timed loop.
  std::vector<uint8_t> scaled(static_cast<size_t>(sw) * sh * 4);
  std::vector<uint8_t> turned(static_cast<size_t>(sw) * sh * 3 / 2);
  std::vector<uint8_t> rgb(static_cast<size_t>(c.out_width) * c.out_height * 3);
  for (auto _ : state) {
    const uint8_t* y = pixels.data();
    if (c.format == marlo::algorithm::kAlgImageNV12) {
      uint8_t* sy = scaled.data();
      // The interleaved UV plane follows directly after Y. Its stride equals the width, as half as
      // many pairs of two bytes fill each row.
      uint8_t* suv = sy + sw * sh;
      libyuv::NV12Scale(y, w, y + w * h, w, w, h, sy, sw, suv, sw, sw, sh,
                        libyuv::kFilterBilinear);
      uint8_t* ty = turned.data();
      uint8_t* tu = ty + sw * sh;
      uint8_t* tv = tu + sw * sh / 4;
      // Source strides use sw, but destination strides use sh, because the turned picture is sh
      // wide: 360 for Y and 180 for U and V. The turn is fixed at 90 degrees, which fits the only
      // NV12 row of the table.
      libyuv::NV12ToI420Rotate(sy, sw, suv, sw, ty, sh, tu, sh / 2, tv, sh / 2,
                               sw, sh, libyuv::kRotate90);
      libyuv::I420ToRAW(ty, sh, tu, sh / 2, tv, sh / 2, rgb.data(),
                        c.out_width * 3, c.out_width, c.out_height);
    } else if (c.format == marlo::algorithm::kAlgImageBGRA) {
      libyuv::ARGBScale(y, w * 4, w, h, scaled.data(), sw * 4, sw, sh,
                        libyuv::kFilterBilinear);
      // libyuv's ARGB lies in memory as B, G, R, A, so BGRA input needs no reordering. RAW output
      // is R, G, B, three bytes per pixel.
      libyuv::ARGBToRAW(scaled.data(), sw * 4, rgb.data(), sw * 3, sw, sh);
    } else {
      uint8_t* sy = scaled.data();
      uint8_t* su = sy + sw * sh;
      uint8_t* sv = su + sw * sh / 4;
      // V starts after Y and a quarter-size U plane, at w * h * 5 / 4: byte 2592000 for 1920 ×
      // 1080. The halved strides and quarter planes rely on even widths and heights, which the
      // table's sizes have.
      libyuv::I420Scale(y, w, y + w * h, w / 2, y + w * h * 5 / 4, w / 2, w, h,
                        sy, sw, su, sw / 2, sv, sw / 2, sw, sh,
                        libyuv::kFilterBilinear);
      libyuv::I420ToRAW(sy, sw, su, sw / 2, sv, sw / 2, rgb.data(), sw * 3, sw,
                        sh);
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetBytesProcessed(state.iterations() * pixels.size());
}

// DenseRange includes both ends, so 0 to 2 covers the three rows of kConversions; a new row needs
// a larger range here and on the next line.
BENCHMARK(BM_AlgInputConversion_Ours)->DenseRange(0, 2);
BENCHMARK(BM_AlgInputConversion_Libyuv)->DenseRange(0, 2);

using marlo::algorithm::FakeAlgorithm;
using marlo::algorithm::FakeKind;

// The fifteen kinds the engine can make, each with one observer; 24 stands
// for the image angle, which runs first.
const FakeKind kFrameKinds[] = {
    {0, 0x8007},    {2, 0x800008},  {3, 0x10},       {19, 0x80000},
    {9, 0x200},     {11, 0x800},    {12, 0x1000},    {10, 0x400},
    {13, 0x2000},   {14, 0x4000},   {16, 0x10000},   {20, 0x100000},
    {21, 0x200000}, {22, 0x400000}, {24, 0x1000000},
};

struct FrameSetup {
  FrameSetup() {
    Quiet();
    engine = SharedRef<marlo::Engine>(new marlo::Engine(false));
    alg = CreateRef<AlgEngine>(engine.get());
    for (const FakeKind& kind : kFrameKinds) {
      // The fake's factory is set before the function that needs this kind is registered, so the
      // engine has it at hand when it makes the algorithm.
      alg->SetBizFactoryForTesting(kind.biz, FakeAlgorithm::Maker(kind));
      // mask & -mask keeps only the lowest set bit, so each function asks for one output of its
      // kind: 0x8007 gives 0x1 and 0x800008 gives 0x8.
      auto func = SharedRef<marlo::algorithm::AlgBizFunc>(
          new marlo::algorithm::AlgBizFunc(this, kind.mask & -kind.mask));
      func->InitWithContext(engine.get());
      alg->RegisterFunc(func);
    }
    // A 64 × 48 NV12 frame takes 4608 bytes. The input is built on this buffer's address, so the
    // vector must not be resized afterwards.
    pixels.assign(64 * 48 * 3 / 2, 128);
    input = CreateRef<AlgInputData>(
        engine.get(), pixels.data(), AlgSize{64, 48, 0},
        marlo::algorithm::kAlgImageNV12, 0, 0, 0.f, 0, 0, 4);
  }
  int Made() const {
    int n = 0;
    // Each comparison adds 0 or 1, so the sum is the number of kinds for which the engine holds an
    // algorithm.
    for (const FakeKind& kind : kFrameKinds)
      n += alg->GetAlgorithm(kind.biz) != nullptr;
    return n;
  }
  // Members are destroyed in reverse order, so the pixels outlive the input, and the engine goes
  // last, after the objects that were given its raw pointer.
  SharedRef<marlo::Engine> engine;
  SharedRef<AlgEngine> alg;
  std::vector<uint8_t> pixels;
  SharedRef<AlgInputData> input;
};

void BM_AlgEngineFrame_Framework(benchmark::State& state) {
  FrameSetup setup;
  // SkipWithError ahead of the loop keeps the loop from running, so no time is reported for an
  // incomplete set.
  if (setup.Made() != 15)
    state.SkipWithError("not every kind was made");
  for (auto _ : state) {
    setup.alg->SetInputData(setup.input);
    setup.alg->ProcessFrame(false);
  }
  // The setup is new for this run, so the counter starts afresh and must match the iterations. The
  // cast holds because every factory set above makes a FakeAlgorithm.
  auto* first = static_cast<FakeAlgorithm*>(setup.alg->GetAlgorithm(0).get());
  if (first && first->runs.load() != static_cast<int>(state.iterations()))
    state.SkipWithError("an algorithm missed frames");
}

void BM_AlgEngineFrame_DirectCalls(benchmark::State& state) {
  FrameSetup setup;
  std::vector<FakeAlgorithm*> algs;
  for (const FakeKind& kind : kFrameKinds) {
    // Raw pointers keep handle counting out of the timed loop. They stay valid because the engine
    // in setup holds the algorithms for the whole benchmark.
    algs.push_back(
        static_cast<FakeAlgorithm*>(setup.alg->GetAlgorithm(kind.biz).get()));
  }
  for (auto _ : state) {
    for (FakeAlgorithm* a : algs)
      a->DoRun(setup.input, false);
    // Makes the compiler treat memory as observed, so the work of the direct calls cannot be
    // dropped or merged across passes.
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_AlgEngineFrame_Framework);
BENCHMARK(BM_AlgEngineFrame_DirectCalls);

}  // namespace
