// The 8-bit Winograd convolution: how the planner cuts kernels, and the
// pieces' summed and requantised result against a numpy int64 model and
// against the direct 8-bit execution, bit for bit, at every thread count.
#include "ulmo/backend/cpu/cpu_conv_int8_winograd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_conv_int8_winograd {

struct Fixture {
  explicit Fixture(int threads = 4) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Declared before the backend it creates, so it is destroyed after it.
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// One convolution to test. The tables below fill it by position and mostly stop at `pieces`, so a
// new field belongs at the end and needs a default.
struct Case {
  const char* name;
  int batch, ic, ih, iw, oc, ky, kx, padY, padX;
  int lo, hi;  // the input's declared range
  // Expected number of pieces in the bit-exact test, where 0 means not checked. The planner test
  // compares whole plans and does not read it.
  size_t pieces;
  int8_t inZero = 0;
  bool relu = false;
  int8_t outZero = 0;
  int8_t clampMin = -128, clampMax = 127;
  int stride = 1, dilation = 1;
  // Holds for stride 1 and dilation 1 only. A 4-tap kernel with padding 3 on 5 rows gives 5 + 6 -
  // 4 + 1 = 8, more rows than the input has.
  int OutH() const { return ih + 2 * padY - ky + 1; }
  int OutW() const { return iw + 2 * padX - kx + 1; }
};

// Plain channel-first values: x is [batch][ic][ih][iw], w is [oc][ic][ky][kx], and bias and scale
// have one entry per output channel.
struct Data {
  std::vector<int8_t> x, w;
  std::vector<int32_t> bias;
  std::vector<float> scale;
};

// Inputs over the whole declared range, a third of them at its ends;
// weights small enough for their transforms to fit in 8 bits.
Data MakeData(const Case& c, uint32_t seed) {
  // The same case and seed repeat the same data within one standard library. The distributions may
  // map the generator's bits differently in another one, so no expected value is written down from
  // these draws.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  Data d;
  d.x.resize(size_t(c.batch) * c.ic * c.ih * c.iw);
  for (int8_t& v : d.x) {
    const int r = pick(0, 5);
    v = static_cast<int8_t>(r == 0 ? c.lo : r == 1 ? c.hi : pick(c.lo, c.hi));
  }
  d.w.resize(size_t(c.oc) * c.ic * c.ky * c.kx);
  for (int8_t& v : d.w)
    v = static_cast<int8_t>(pick(-14, 14));
  for (int o = 0; o < c.oc; ++o) {
    // At the largest scale, 0.004, a bias of 3000 shifts the output by 12 steps, so it is visible
    // without pushing every value into the clamp.
    d.bias.push_back(pick(-3000, 3000));
    d.scale.push_back(
        std::uniform_real_distribution<float>(0.001f, 0.004f)(rng));
  }
  return d;
}

OpParameterUnion Param(const Case& c, const Data& d) {
  // Allocated raw because the union stores a plain pointer; the type set next to it at the end
  // tells what it points to, so the two have to agree.
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& p = *conv->common;
  p.kernelY = c.ky;
  p.kernelX = c.kx;
  p.padY = c.padY;
  p.padX = c.padX;
  p.strideX = p.strideY = c.stride;
  p.dilateX = p.dilateY = c.dilation;
  p.outputCount = c.oc;
  p.inputCount = c.ic;
  p.relu = c.relu;
  conv->int8Params = std::make_unique<QuantParamsT>();
  QuantParamsT& q = *conv->int8Params;
  q.weight = d.w;
  q.bias = d.bias;
  q.scale = d.scale;
  q.zeroPoint = c.inZero;
  // The output zero point travels in param7. In these tests it matters only with relu, as the
  // lower clamp.
  q.param7 = c.outZero;
  q.clampMin = c.clampMin;
  q.clampMax = c.clampMax;
  OpParameterUnion u;
  u.type = OpParameter::Convolution2D;
  u.value = conv;
  return u;
}

std::unique_ptr<Tensor> Packed(std::vector<int> shape, ElementType type) {
  std::unique_ptr<Tensor> t(
      Tensor::create(shape, type, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  // Five channels take two quads and leave three lanes unused; zeroing gives those lanes a defined
  // value, since Fill writes real channels only.
  std::memset(t->buffer(), 0, static_cast<size_t>(t->size()));
  return t;
}

// Gives the tensor the value range and zero point that the planner decides by. The 0.05 scale does
// not enter the numpy model, which uses only the per-channel scales of Data.
void Quantise(Tensor* t, const Case& c) {
  auto attr = std::make_shared<QuantAttribute>();
  attr->scale = 0.05f;
  attr->zero = c.inZero;
  attr->min = static_cast<float>(c.lo);
  attr->max = static_cast<float>(c.hi);
  TensorUtils::describe(t)->quantAttr = attr;
}

// Channel-first values to and from the packed layout (quad outer, batch
// inner).
void Fill(Tensor* t, const std::vector<int8_t>& v) {
  const int n = t->length(0), ch = t->length(1);
  const int area = t->length(2) * t->length(3);
  for (int b = 0; b < n; ++b) {
    for (int k = 0; k < ch; ++k) {
      for (int p = 0; p < area; ++p) {
        // Channel 5 lands in quad 1, lane 1, and pixel p starts p * 4 bytes into that plane.
        t->host<int8_t>()[nc4hw4PlaneOffset(k / 4, b, n, area) + p * 4 +
                          k % 4] = v[(size_t(b) * ch + k) * area + p];
      }
    }
  }
}

// The inverse of Fill. It skips the unused lanes of the last quad, so the result has the order and
// length of the arrays numpy saves.
std::vector<int8_t> Read(const Tensor* t) {
  const int n = t->length(0), ch = t->length(1);
  const int area = t->length(2) * t->length(3);
  std::vector<int8_t> v(size_t(n) * ch * area);
  for (int b = 0; b < n; ++b) {
    for (int k = 0; k < ch; ++k) {
      for (int p = 0; p < area; ++p) {
        v[(size_t(b) * ch + k) * area + p] =
            t->host<int8_t>()[nc4hw4PlaneOffset(k / 4, b, n, area) + p * 4 +
                              k % 4];
      }
    }
  }
  return v;
}

// What a run leaves behind. If the creator returns null, `code` stays NotResized and `y` stays
// empty. The tensors of the run are gone by then, so the execution may be inspected or cloned, but
// has to be resized with new tensors before it runs again.
struct Outcome {
  std::unique_ptr<Execution> execution;
  std::vector<int8_t> y;
  ErrorCode code = NotResized;
};

// The creator's execution for the case (the Winograd one when `quantised`
// gives the input its range), resized and run on `batch` images.
Outcome RunCase(const Case& c,
                const Data& d,
                Backend* backend,
                bool quantised,
                const std::vector<uint8_t>& op) {
  Outcome r;
  auto in = Packed({c.batch, c.ic, c.ih, c.iw}, kInt8);
  auto out = Packed({c.batch, c.oc, c.OutH(), c.OutW()}, kInt8);
  if (quantised)
    Quantise(in.get(), c);
  Fill(in.get(), d.x);
  r.execution.reset(CPUBackend::getCreator(517)->onCreate(
      {in.get()}, {out.get()}, testkit::rootOp(op), backend));
  if (!r.execution)
    return r;
  r.code = r.execution->onResize({in.get()}, {out.get()});
  if (r.code == Success)
    r.code = r.execution->onExecute({in.get()}, {out.get()});
  // Read even after a failure, so callers check `code` before they trust `y`.
  r.y = Read(out.get());
  return r;
}

TEST(Int8WinogradPlanTest, KernelsAreCutIntoUnits) {
  Fixture fx;
  using Cut = ConvInt8WinogradUnitSpec;
  // A cut lists first row, rows, first column, columns, then the output unit in y and x. On an
  // axis with more than one tap, taps + unit - 1 is 4: the 5x5 kernel splits 3 + 2, giving units 2
  // (3 + 2 - 1) and 3 (2 + 3 - 1). An axis with one tap has unit 1.
  struct Row {
    Case c;
    std::vector<Cut> plan;  // empty: no plan
  } kRows[] = {
      {{"3x3", 1, 5, 8, 8, 6, 3, 3, 1, 1, -32, 31, 1}, {{0, 3, 0, 3, 2, 2}}},
      {{"5x5", 1, 3, 9, 9, 4, 5, 5, 2, 2, -32, 31, 4},
       {{0, 3, 0, 3, 2, 2},
        {0, 3, 3, 2, 2, 3},
        {3, 2, 0, 3, 3, 2},
        {3, 2, 3, 2, 3, 3}}},
      {{"1x3", 1, 4, 6, 9, 4, 1, 3, 0, 1, -64, 63, 1}, {{0, 1, 0, 3, 1, 2}}},
      {{"3x1", 1, 4, 9, 6, 4, 3, 1, 1, 0, -64, 63, 1}, {{0, 3, 0, 1, 2, 1}}},
      {{"2x2", 1, 4, 9, 9, 4, 2, 2, 0, 0, -32, 31, 1}, {{0, 2, 0, 2, 3, 3}}},
      {{"4x4", 1, 4, 9, 9, 4, 4, 4, 1, 1, -32, 31, 4},
       {{0, 3, 0, 3, 2, 2},
        {0, 3, 3, 1, 2, 1},
        {3, 1, 0, 3, 1, 2},
        {3, 1, 3, 1, 1, 1}}},
      // The 2-D range is narrower than the 1-D one: 3x3 falls back to rows
      // of 1x3 units, which cost less than the direct path too.
      {{"3x3 over the 1-D range", 1, 4, 8, 8, 4, 3, 3, 1, 1, -64, 63, 3},
       {{0, 1, 0, 3, 1, 2}, {1, 1, 0, 3, 1, 2}, {2, 1, 0, 3, 1, 2}}},
      {{"1x3 over the full range", 1, 4, 8, 8, 4, 1, 3, 0, 1, -128, 127, 0},
       {}},
      {{"1x1", 1, 4, 8, 8, 4, 1, 1, 0, 0, -32, 31, 0}, {}},
      // ceil(1/2)^2 * 16 is not below 9 for a single output pixel.
      {{"3x3 on one output pixel", 1, 4, 3, 3, 4, 3, 3, 0, 0, -32, 31, 0}, {}},
      {{"batch 2", 2, 4, 8, 8, 4, 3, 3, 1, 1, -32, 31, 0}, {}},
      {{"zero point outside the 2-D range", 1, 4, 8, 8, 4, 3, 3, 1, 1, -32, 31,
        3, 40},
       {{0, 1, 0, 3, 1, 2}, {1, 1, 0, 3, 1, 2}, {2, 1, 0, 3, 1, 2}}},
      {{"zero point outside both ranges", 1, 4, 8, 8, 4, 3, 3, 1, 1, -32, 31, 0,
        70},
       {}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.c.name);
    const Case& c = row.c;
    const Data d = MakeData(c, 1);
    std::vector<uint8_t> op = testkit::packOp(OpType::ConvInt8, Param(c, d));
    auto in = Packed({c.batch, c.ic, c.ih, c.iw}, kInt8);
    auto out = Packed({c.batch, c.oc, c.OutH(), c.OutW()}, kInt8);
    Quantise(in.get(), c);
    // Created over d.w's bytes, so d has to live as long as w does. The shape is flat; the
    // kernel's real extents come from the operator's parameters and the tensors.
    std::unique_ptr<Tensor> w(Tensor::create({int(d.w.size())}, kInt8,
                                             const_cast<int8_t*>(d.w.data())));
    std::vector<Cut> plan;
    const bool chosen = ConvInt8Winograd::chooseUnits(
        mainAsConvolution2D(testkit::rootOp(op)), in.get(), w.get(), out.get(),
        fx.backend.get(), &plan);
    // An empty expected plan stands for a refusal, so the answer is checked first and the cuts
    // only when there are some.
    EXPECT_EQ(!row.plan.empty(), chosen);
    if (chosen)
      EXPECT_EQ(row.plan, plan);
  }
  // What never gets a plan whatever its range: strides, dilations, weights
  // whose transforms overflow, an input without a quantisation attribute.
  struct Refused {
    const char* name;
    // A weight of 1 is a marker that keeps the small random weights; another value fills the whole
    // kernel with it.
    int stride, dilation, weight;
    bool attribute;
  } kRefused[] = {{"stride 2", 2, 1, 1, true},
                  {"dilation 2", 1, 2, 1, true},
                  {"overflowing weights", 1, 1, 100, true},
                  {"no attribute", 1, 1, 1, false}};
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.name);
    // Starts from the 3x3 row that does get a plan above, so a refusal comes from the one property
    // changed here.
    Case c = kRows[0].c;
    c.stride = r.stride;
    c.dilation = r.dilation;
    Data d = MakeData(c, 1);
    if (r.weight != 1)
      std::fill(d.w.begin(), d.w.end(), static_cast<int8_t>(r.weight));
    std::vector<uint8_t> op = testkit::packOp(OpType::ConvInt8, Param(c, d));
    auto in = Packed({1, c.ic, c.ih, c.iw}, kInt8);
    // OutH() ignores the stride, so the shape is fixed by hand: 8 rows, padding 1 and stride 2
    // give floor((8 + 2 - 3) / 2) + 1 = 4.
    auto out = Packed({1, c.oc, 4, 4}, kInt8);
    if (r.attribute)
      Quantise(in.get(), c);
    std::unique_ptr<Tensor> w(Tensor::create({int(d.w.size())}, kInt8,
                                             const_cast<int8_t*>(d.w.data())));
    std::vector<Cut> plan;
    // Keeps anything printed on a refusal out of the test log. gtest allows one stdout capture at
    // a time, so it has to be closed in the same iteration; the check in between is an EXPECT
    // because an ASSERT would return with the capture still open.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ConvInt8Winograd::chooseUnits(
        mainAsConvolution2D(testkit::rootOp(op)), in.get(), w.get(), out.get(),
        fx.backend.get(), &plan));
    testing::internal::GetCapturedStdout();
  }
}

// Pins which kernel and unit pairs have transforms. 3 taps with unit 2 and 2 taps with unit 3 both
// make 4, while 3x3 with unit 3 makes 5 and with unit 1 makes 3. Reaching 4 is not enough: 4 taps
// with unit 1 are refused too, and 1x1 has no axis to transform.
TEST(Int8WinogradPlanTest, TransformsExistForAlphaFourOnly) {
  struct Row {
    int ky, kx, uy, ux;
    bool found;
  } kRows[] = {
      {3, 3, 2, 2, true},  {2, 2, 3, 3, true},  {3, 2, 2, 3, true},
      {1, 3, 1, 2, true},  {3, 1, 2, 1, true},  {2, 1, 3, 1, true},
      {1, 1, 1, 1, false}, {4, 4, 1, 1, false}, {3, 3, 3, 3, false},
      {3, 3, 1, 1, false},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::to_string(r.ky) + "x" + std::to_string(r.kx) + " unit " +
                 std::to_string(r.uy) + "x" + std::to_string(r.ux));
    // The null pointers leave out the transforms themselves; only the yes or no is wanted.
    EXPECT_EQ(r.found, ConvInt8WinogradUnit::chooseTransforms(
                           r.ky, r.kx, r.uy, r.ux, nullptr, nullptr));
  }
}

// The reference model, run once for all cases. It pads with the input zero point and adds up one
// kernel tap at a time in int64, which cannot overflow at these sizes. Scaling is done in float32
// because the bytes have to match exactly. Halves round away from zero, 2.5 to 3 and -2.5 to -3,
// where np.rint would give 2 and -2. The 0.5 is added in float64, since in float32 the value just
// below 0.5 would round up to 1.
constexpr const char* kScript = R"(
import glob
import numpy as np
for i in range(len(glob.glob('x*.npy'))):
    x = np.load('x%d.npy' % i).astype(np.int64)
    w = np.load('w%d.npy' % i).astype(np.int64)
    b = np.load('b%d.npy' % i); s = np.load('s%d.npy' % i)
    py, px, zin, lo, hi = np.load('p%d.npy' % i)
    n, c, h, wd = x.shape
    o, _, ky, kx = w.shape
    xp = np.full((n, c, h + 2 * py, wd + 2 * px), zin, np.int64)
    xp[:, :, py:py + h, px:px + wd] = x
    oh = h + 2 * py - ky + 1
    ow = wd + 2 * px - kx + 1
    acc = np.zeros((n, o, oh, ow), np.int64)
    for y in range(ky):
        for z in range(kx):
            acc += np.einsum('nchw,oc->nohw', xp[:, :, y:y + oh, z:z + ow],
                             w[:, :, y, z])
    acc += b[None, :, None, None]
    v = acc.astype(np.int32).astype(np.float32) * s[None, :, None, None]
    v = np.minimum(np.maximum(v, np.float32(lo)), np.float32(hi))
    v = v.astype(np.float64)
    np.save('y%d.npy' % i, (np.sign(v) * np.floor(np.abs(v) + 0.5)).astype(np.int8))
)";

// Odd sizes (partial tiles at the bottom and right), channels off the
// packs, padding that reads a non-zero input zero point, 1-D and 2-D units,
// 1x1 pieces whose view ends before the output, relu at an output zero
// point, tight bounds; ULMO_FULL_SWEEP adds random rows.
std::vector<Case> Cases() {
  std::vector<Case> rows = {
      {"3x3 pad 1", 1, 5, 7, 6, 6, 3, 3, 1, 1, -32, 31, 1},
      {"3x3 no pad, one input channel", 1, 1, 6, 9, 3, 3, 3, 0, 0, -32, 31, 1},
      {"5x5 pad 2", 1, 17, 9, 8, 5, 5, 5, 2, 2, -32, 31, 4},
      {"4x4 pad 2", 1, 6, 7, 7, 4, 4, 4, 2, 2, -32, 31, 4},
      // The 1x1 piece's view is the whole input, its output larger.
      {"4x4 pad 3", 1, 8, 5, 5, 4, 4, 4, 3, 3, -32, 31, 4},
      {"2x2", 1, 7, 6, 5, 9, 2, 2, 0, 0, -32, 31, 1},
      {"1x3", 1, 9, 5, 8, 7, 1, 3, 0, 1, -64, 63, 1},
      {"3x1", 1, 4, 8, 3, 4, 3, 1, 1, 0, -64, 63, 1},
      {"1x5 wide pad", 1, 3, 4, 7, 4, 1, 5, 1, 3, -64, 63, 2},
      {"3x3 as rows of 1x3", 1, 6, 6, 7, 5, 3, 3, 1, 1, -64, 63, 3},
  };
  // These indices follow the table above, and the clone test takes Cases()[2], so new rows belong
  // at the end of the table.
  rows[0].inZero = -5;
  rows[2].inZero = 7;
  rows[3].inZero = 3;
  rows[4].inZero = -9;
  // Relu with output zero point 10 raises the lower bound from -128 to 10.
  rows[5].relu = true;
  rows[5].outZero = 10;
  rows[6].clampMin = -60;
  rows[6].clampMax = 50;
  rows[8].inZero = -20;
  rows[9].inZero = 50;
  if (std::getenv("ULMO_FULL_SWEEP")) {
    // Random kernels of 2 to 5 taps per axis on outputs of at least 6 x 6,
    // where every cut is cheaper than the direct path (piece count not
    // checked: 0).
    std::mt19937 rng(125);
    auto pick = [&](int lo, int hi) {
      return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (int i = 0; i < 40; ++i) {
      Case c{"random",   1,          pick(1, 19), 0, 0,   pick(1, 19),
             pick(2, 5), pick(2, 5), 0,           0, -32, 31,
             0};
      c.padY = pick(0, c.ky - 1);
      c.padX = pick(0, c.kx - 1);
      // Works back from the wanted output size: 6 output rows with 5 taps and padding 2 need 6 + 5
      // - 1 - 4 = 6 input rows. At the extreme, 5 taps with padding 4, 2 rows remain, so the input
      // is never empty.
      c.ih = pick(6, 13) + c.ky - 1 - 2 * c.padY;
      c.iw = pick(6, 13) + c.kx - 1 - 2 * c.padX;
      // Kept inside the declared range, because a zero point outside it can cost the 2-D units, as
      // the planner table shows.
      c.inZero = static_cast<int8_t>(pick(-32, 31));
      c.relu = i % 3 == 0;
      c.outZero = static_cast<int8_t>(pick(-20, 20));
      rows.push_back(c);
    }
  }
  return rows;
}

// Writes the inputs of all cases, runs the script once, then compares. The direct execution is
// held to numpy first, and the Winograd one is then held to the direct result.
TEST(CpuConvInt8WinogradTest, MatchesNumpyAndTheDirectPathBitForBit) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const std::vector<Case> rows = Cases();
  test::PyOracle py;
  std::vector<Data> data;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = rows[i];
    data.push_back(MakeData(c, 40 + static_cast<uint32_t>(i)));
    const Data& d = data.back();
    const std::string n = std::to_string(i);
    ASSERT_TRUE(py.Put(
        "x" + n, test::NpyArray::Of<int8_t>({c.batch, c.ic, c.ih, c.iw}, d.x)));
    ASSERT_TRUE(py.Put(
        "w" + n, test::NpyArray::Of<int8_t>({c.oc, c.ic, c.ky, c.kx}, d.w)));
    ASSERT_TRUE(py.Put("b" + n, test::NpyArray::Of<int32_t>({c.oc}, d.bias)));
    ASSERT_TRUE(py.Put("s" + n, test::NpyArray::Of<float>({c.oc}, d.scale)));
    // The same choice of lower bound as in onExecute: with relu the output zero point replaces
    // clampMin. The model never adds that zero point to the result.
    const int64_t lo = c.relu ? c.outZero : c.clampMin;
    ASSERT_TRUE(py.Put(
        "p" + n, test::NpyArray::Of<int64_t>({5}, {c.padY, c.padX, c.inZero, lo,
                                                   int64_t{c.clampMax}})));
  }
  std::string error;
  ASSERT_TRUE(py.Run(kScript, &error)) << error;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = rows[i];
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> op =
        testkit::packOp(OpType::ConvInt8, Param(c, data[i]));
    const std::vector<int8_t> want =
        py.Get("y" + std::to_string(i)).As<int8_t>();
    Fixture one(1);
    // Without a range on the input the creator returns the direct execution; the type checks here
    // and below make sure two different paths are compared.
    const Outcome direct = RunCase(c, data[i], one.backend.get(), false, op);
    ASSERT_NE(nullptr, dynamic_cast<CPUConvInt8*>(direct.execution.get()));
    ASSERT_EQ(Success, direct.code);
    EXPECT_EQ(want, direct.y);
    // The fixed rows have at most 9 output channels, so 3 quads; 4 and 8 threads therefore also
    // cover more threads than there is work to share.
    for (int threads : {1, 2, 3, 4, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      // Declared before the outcome, so the execution is destroyed while its backend still exists.
      Fixture fx(threads);
      const Outcome w = RunCase(c, data[i], fx.backend.get(), true, op);
      auto* wino = dynamic_cast<CPUConvInt8Winograd*>(w.execution.get());
      ASSERT_NE(nullptr, wino);
      if (c.pieces)
        EXPECT_EQ(c.pieces, wino->pieces().size());
      ASSERT_EQ(Success, w.code);
      EXPECT_EQ(direct.y, w.y);
    }
  }
}

// The plan is made for one image; a later resize to two images (of a
// clone of the execution, before the input has memory) still gives the
// direct path's bytes.
TEST(CpuConvInt8WinogradTest, ResizedToTwoImagesAndClonedStaysExact) {
  Case c = Cases()[2];  // 5x5, four pieces
  const Data one = MakeData(c, 9);
  Fixture fx(3);
  const std::vector<uint8_t> op =
      testkit::packOp(OpType::ConvInt8, Param(c, one));
  Outcome made = RunCase(c, one, fx.backend.get(), true, op);
  ASSERT_NE(nullptr, dynamic_cast<CPUConvInt8Winograd*>(made.execution.get()));
  // With a null destination the call only reports that cloning is possible.
  EXPECT_TRUE(made.execution->onClone(fx.backend.get(), nullptr, nullptr));
  Execution* raw = nullptr;
  ASSERT_TRUE(
      made.execution->onClone(fx.backend.get(), testkit::rootOp(op), &raw));
  std::unique_ptr<Execution> clone(raw);
  made.execution.reset();  // the clone keeps what it shares

  // The planner table refuses a two-image input for a 3x3 kernel, so this test gets there by
  // resizing an execution planned for one image.
  c.batch = 2;
  // Only the images of this set are used. The clone still holds the weights, bias and scales of
  // `one`.
  const Data two = MakeData(c, 10);
  std::vector<int8_t> x = two.x;
  auto in = Packed({2, c.ic, c.ih, c.iw}, kInt8);
  auto out = Packed({2, c.oc, c.OutH(), c.OutW()}, kInt8);
  Fill(in.get(), x);
  // As a pipeline does: resized before the input has its memory.
  std::unique_ptr<Tensor> bare(
      Tensor::create({2, c.ic, c.ih, c.iw}, kInt8, Tensor::CAFFE_C4));
  Quantise(bare.get(), c);
  // The input has no buffer yet, so the views get null pointers here and their real addresses only
  // in onExecute.
  ASSERT_EQ(Success, clone->onResize({bare.get()}, {out.get()}));
  bare->setBuffer(in->buffer());
  ASSERT_EQ(Success, clone->onExecute({bare.get()}, {out.get()}));
  // The bytes belong to `in`, so `bare` lets go of them before it is destroyed.
  bare->setBuffer(nullptr);
  clone.reset();
  // Pairs the weights the clone was built with and the two new images, so the direct run computes
  // the same convolution.
  Data same = one;
  same.x = x;
  const Outcome direct = RunCase(c, same, fx.backend.get(), false, op);
  ASSERT_EQ(Success, direct.code);
  EXPECT_EQ(direct.y, Read(out.get()));
}

}  // namespace test_conv_int8_winograd
}  // namespace Ulmo
