// The 8-bit executions through real sessions: ConvInt8 and
// DepthwiseConvInt8 bit-exact against a numpy int64 model, the float
// convolution over 8-bit weights against direct sums of the quantised
// data, the quantise/dequantise operators, and the faults their creators
// refuse.
#include "ulmo/backend/cpu/cpu_conv_int8.h"

#include <algorithm>
#include <cmath>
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
#include "ulmo/backend/cpu/cpu_int8_convert.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_cpu_conv_int8 {

using testkit::Operand;
using testkit::Outcome;

// Builds a CPU runtime and backend directly, for the tests that call creators, resources and
// executions without a session. The engine is registered before the factory is asked for a
// runtime, and the static_casts rely on a default BackendInfo selecting the CPU one.
struct Fixture {
  explicit Fixture(int threads = 4) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Declaration order matters: members are destroyed in reverse, so the backend goes before the
  // runtime that created it.
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Both bounds are inclusive. The draw is made in int and narrowed, because the standard
// distribution is not defined for 8-bit types; lo and hi must therefore already fit int8.
std::vector<int8_t> RandomBytes(size_t n, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int8_t> v(n);
  for (int8_t& b : v)
    b = static_cast<int8_t>(d(rng));
  return v;
}

// One row of the integer convolution tests: a square kernel with the same stride, padding and
// dilation on both axes. A depthwise row must have oc equal to ic, which callers set themselves.
struct Int8Conv {
  int batch = 1, ic = 4, ih = 5, iw = 5, oc = 4;
  int k = 3, stride = 1, pad = 1, dilation = 1;
  bool depthwise = false;
  bool relu = false;
  int8_t inZero = 0, outZero = 0, clampMin = -128, clampMax = 127;
  // A dilated kernel spans dilation * (k - 1) + 1 pixels. With ih = 5, pad 1, k = 3 and stride 2
  // this is (5 + 2 - 2 - 1) / 2 + 1 = 3. The span must fit the padded input: one pixel too few
  // gives -1 / 2 + 1 = 1 at stride 2, since integer division truncates towards zero, and that
  // output does not exist.
  int OutH() const {
    return (ih + 2 * pad - dilation * (k - 1) - 1) / stride + 1;
  }
  int OutW() const {
    return (iw + 2 * pad - dilation * (k - 1) - 1) / stride + 1;
  }
  // Codes in [oc][channels per group][k][k] order; a depthwise output reads one input channel. The
  // defaults give 4 * 4 * 9 = 144 codes, or 36 when depthwise.
  int WeightCount() const { return oc * (depthwise ? 1 : ic) * k * k; }
};

// Channel-first input, weights in model order, and one bias and one scale per output channel.
struct Int8Data {
  std::vector<int8_t> x, w;
  std::vector<int32_t> bias;
  std::vector<float> scale;
};

// The seed fixes all four arrays, so a failing row can be rebuilt from its seed alone. Inputs
// cover the full int8 range while weights stop at -127.
Int8Data RandomData(const Int8Conv& s, uint32_t seed) {
  std::mt19937 rng(seed);
  Int8Data d;
  d.x = RandomBytes(size_t(s.batch) * s.ic * s.ih * s.iw, rng, -128, 127);
  d.w = RandomBytes(size_t(s.WeightCount()), rng, -127, 127);
  std::uniform_int_distribution<int> b(-3000, 3000);
  // Small scales keep many results inside the clamp bounds instead of saturating them: an
  // accumulator of 10000 maps to between 5 and 40.
  std::uniform_real_distribution<float> sc(0.0005f, 0.004f);
  for (int o = 0; o < s.oc; ++o) {
    d.bias.push_back(b(rng));
    d.scale.push_back(sc(rng));
  }
  return d;
}

// Serves both the general and the depthwise operator; the caller chooses the operator type
// separately and must pass one that agrees with s.depthwise. The heap object is handed on as a raw
// pointer in the returned union.
OpParameterUnion Param(const Int8Conv& s, const Int8Data& d) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = s.k;
  c.strideX = c.strideY = s.stride;
  c.dilateX = c.dilateY = s.dilation;
  c.padX = c.padY = s.pad;
  c.outputCount = s.oc;
  // The input count is per group, so a depthwise model declares 1 here and as many groups as
  // outputs.
  c.inputCount = s.depthwise ? 1 : s.ic;
  c.group = s.depthwise ? s.oc : 1;
  c.relu = s.relu;
  conv->int8Params = std::make_unique<QuantParamsT>();
  QuantParamsT& q = *conv->int8Params;
  q.weight = d.w;
  q.bias = d.bias;
  q.scale = d.scale;
  q.zeroPoint = s.inZero;
  // The output zero point travels in param7, next to the input one in zeroPoint.
  q.param7 = s.outZero;
  q.clampMin = s.clampMin;
  q.clampMax = s.clampMax;
  OpParameterUnion p;
  p.type = OpParameter::Convolution2D;
  p.value = conv;
  return p;
}

Outcome RunInt8(const Int8Conv& s, const Int8Data& d, int threads) {
  const std::vector<Operand> ops = {
      testkit::operand({s.batch, s.ic, s.ih, s.iw}, d.x)};
  const auto model = testkit::oneOpModel(
      s.depthwise ? OpType::DepthwiseConvInt8 : OpType::ConvInt8, ops,
      Param(s, d));
  return testkit::runModel(model, ops, threads);
}

// Odd shapes, channels off the pack, batch 2, every im2col routine, and
// the depthwise form; ULMO_FULL_SWEEP adds random rows.
std::vector<Int8Conv> ReferenceTable() {
  // Sets the geometry only; zero points, relu, clamp bounds and the depthwise flag keep their
  // defaults until a row is changed below.
  auto row = [](int batch, int ic, int ih, int iw, int oc, int k, int stride,
                int pad, int dilation) {
    Int8Conv s;
    s.batch = batch;
    s.ic = ic;
    s.ih = ih;
    s.iw = iw;
    s.oc = oc;
    s.k = k;
    s.stride = stride;
    s.pad = pad;
    s.dilation = dilation;
    return s;
  };
  std::vector<Int8Conv> rows = {
      row(1, 3, 7, 6, 5, 3, 1, 1, 1), row(2, 6, 5, 9, 10, 3, 2, 1, 1),
      row(1, 9, 8, 8, 7, 1, 1, 0, 1), row(1, 8, 6, 5, 4, 1, 1, 0, 1),
      row(2, 5, 9, 7, 6, 5, 1, 2, 1), row(1, 4, 10, 10, 3, 3, 1, 2, 2),
  };
  rows[1].inZero = -7;  // the padding reads the input zero point
  // With relu the lower bound becomes the output zero point, here 10 instead of -128. That bound
  // is the one place where the numpy model uses the output zero point.
  rows[4].relu = true;
  rows[4].outZero = 10;
  // Bounds strictly inside int8 and not symmetric, so swapped or ignored limits would show in the
  // bytes.
  rows[5].clampMin = -100;
  rows[5].clampMax = 90;
  // Ten channels fill two packs of 4 and half of a third, in both batches, so the depthwise path
  // meets unused lanes.
  Int8Conv dw = row(2, 10, 7, 6, 10, 3, 1, 1, 1);
  dw.depthwise = true;
  dw.inZero = 5;
  rows.push_back(dw);
  // Stride and dilation together: the kernel spans 5 pixels, so 9 pixels with padding 1 give (9 +
  // 2 - 4 - 1) / 2 + 1 = 4 outputs per axis.
  dw = row(1, 6, 9, 9, 6, 3, 2, 1, 2);
  dw.depthwise = true;
  dw.relu = true;
  dw.outZero = 10;
  dw.inZero = -5;
  rows.push_back(dw);
  if (std::getenv("ULMO_FULL_SWEEP")) {
    // A fixed seed, so the extra rows are the same on each run of a given build and a reported row
    // number can be looked up again.
    std::mt19937 rng(77);
    auto pick = [&](int lo, int hi) {
      return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (int i = 0; i < 60; ++i) {
      Int8Conv s =
          row(pick(1, 2), pick(1, 19), pick(3, 13), pick(3, 13), pick(1, 19),
              pick(1, 5), pick(1, 3), pick(0, 2), pick(1, 2));
      // For k = 5 and dilation 2 the span is 9; a 3-pixel input with padding 2 offers only 7, so
      // that row is dropped before OutH or OutW could report a size for it.
      const int extent = (s.k - 1) * s.dilation + 1;
      if (extent > s.ih + 2 * s.pad || extent > s.iw + 2 * s.pad)
        continue;  // no output
      s.depthwise = i % 5 == 0;
      // Each depthwise output reads its own input channel, so the independently drawn output count
      // has to be overwritten.
      if (s.depthwise)
        s.oc = s.ic;
      s.relu = i % 3 == 0;
      s.inZero = static_cast<int8_t>(pick(-20, 20));
      s.outZero = static_cast<int8_t>(pick(-20, 20));
      rows.push_back(s);
    }
  }
  return rows;
}

// The reference model. Padding is filled with the input zero point, so border taps add zin * w
// rather than nothing. Sums are kept in int64, then passed through int32 and float32 to follow the
// arithmetic under test. Rounding is half away from zero (2.5 to 3, -2.5 to -3), written out
// because numpy's own round goes to even. It is done in float64, since in float32 a value just
// under 0.5 plus 0.5 can already reach 1.
constexpr const char* kInt8ConvScript = R"(
import glob
import numpy as np
def conv(x, w, stride, pad, dil, zin, groups):
    n, c, h, wd = x.shape
    o, cg, k, _ = w.shape
    xp = np.full((n, c, h + 2 * pad, wd + 2 * pad), zin, np.int64)
    xp[:, :, pad:pad + h, pad:pad + wd] = x
    oh = (h + 2 * pad - dil * (k - 1) - 1) // stride + 1
    ow = (wd + 2 * pad - dil * (k - 1) - 1) // stride + 1
    out = np.zeros((n, o, oh, ow), np.int64)
    og = o // groups
    for ky in range(k):
        for kx in range(k):
            p = xp[:, :, ky * dil:ky * dil + stride * (oh - 1) + 1:stride,
                   kx * dil:kx * dil + stride * (ow - 1) + 1:stride]
            for g in range(groups):
                out[:, g * og:(g + 1) * og] += np.einsum(
                    'nchw,oc->nohw', p[:, g * cg:(g + 1) * cg],
                    w[g * og:(g + 1) * og, :, ky, kx].astype(np.int64))
    return out
for i in range(len(glob.glob('x*.npy'))):
    x = np.load('x%d.npy' % i); w = np.load('w%d.npy' % i)
    b = np.load('b%d.npy' % i); s = np.load('s%d.npy' % i)
    stride, pad, dil, zin, lo, hi, groups = np.load('p%d.npy' % i)
    acc = conv(x, w, stride, pad, dil, zin, groups) + b[None, :, None, None]
    v = acc.astype(np.int32).astype(np.float32) * s[None, :, None, None]
    v = np.minimum(np.maximum(v, np.float32(lo)), np.float32(hi))
    v = v.astype(np.float64)
    r = np.sign(v) * np.floor(np.abs(v) + 0.5)
    np.save('y%d.npy' % i, r.astype(np.int8))
)";

// One Python run serves the whole table: the first loop writes the inputs under names ending in
// the row number, the script turns them into y files, and the second loop runs the same data
// through sessions. The script counts x files from 0, so the numbering may not have gaps.
TEST(CpuConvInt8Test, MatchesNumpyIntegerModelAtEveryThreadCount) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const std::vector<Int8Conv> rows = ReferenceTable();
  test::PyOracle py;
  std::vector<Int8Data> data;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Int8Conv& s = rows[i];
    data.push_back(RandomData(s, 100 + static_cast<uint32_t>(i)));
    // Valid for this iteration only: the next push_back may move the vector's elements.
    const Int8Data& d = data.back();
    const std::string n = std::to_string(i);
    // Second weight dimension as the script expects it: it takes the channels per group from w's
    // shape, so this must agree with the group count passed last in the p array.
    const int64_t icg = s.depthwise ? 1 : s.ic;
    ASSERT_TRUE(py.Put(
        "x" + n, test::NpyArray::Of<int8_t>({s.batch, s.ic, s.ih, s.iw}, d.x)));
    ASSERT_TRUE(py.Put("w" + n,
                       test::NpyArray::Of<int8_t>({s.oc, icg, s.k, s.k}, d.w)));
    ASSERT_TRUE(py.Put("b" + n, test::NpyArray::Of<int32_t>({s.oc}, d.bias)));
    ASSERT_TRUE(py.Put("s" + n, test::NpyArray::Of<float>({s.oc}, d.scale)));
    // The relu floor is resolved here, so the script needs no relu flag. Row 4 gets bounds 10 and
    // 127, row 5 gets -100 and 90.
    const int64_t lo = s.relu ? s.outZero : s.clampMin;
    // Seven values in exactly the order in which the script unpacks them; both sides have to
    // change together.
    ASSERT_TRUE(
        py.Put("p" + n, test::NpyArray::Of<int64_t>(
                            {7}, {s.stride, s.pad, s.dilation, s.inZero, lo,
                                  s.clampMax, s.depthwise ? s.oc : 1})));
  }
  std::string error;
  ASSERT_TRUE(py.Run(kInt8ConvScript, &error)) << error;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Int8Conv& s = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) +
                 (s.depthwise ? " depthwise" : ""));
    const std::vector<Operand> ops = {
        testkit::operand({s.batch, s.ic, s.ih, s.iw}, data[i].x)};
    const auto model = testkit::oneOpModel(
        s.depthwise ? OpType::DepthwiseConvInt8 : OpType::ConvInt8, ops,
        Param(s, data[i]));
    Outcome y;
    std::string why;
    // Thread counts are first compared with each other, then the one agreed result is checked
    // against numpy below.
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
    EXPECT_EQ((std::vector<int>{s.batch, s.oc, s.OutH(), s.OutW()}), y.shape);
    // Compared byte for byte with no tolerance, so a different rounding rule or order of float
    // operations in the kernels fails here.
    EXPECT_EQ(py.Get("y" + std::to_string(i)).As<int8_t>(), y.as<int8_t>());
  }
}

// The returned operator is read out of the bytes in *holder, so the caller keeps that vector alive
// and unchanged while the operator is in use.
const Op* OpOf(std::vector<uint8_t>* holder,
               OpType type,
               const Int8Conv& s,
               const Int8Data& d) {
  *holder = testkit::packOp(type, Param(s, d), "q");
  return testkit::rootOp(*holder);
}

// Drives the resource without an execution: first the values as converted, then a quantisation
// that must be ignored, then one that rescales, then a second that comes too late.
TEST(CpuConvInt8Test, ResourceRescalesOnceForNewQuantisation) {
  Fixture fx;
  Int8Conv s;
  s.oc = 10;
  s.ic = 2;
  Int8Data d = RandomData(s, 3);
  std::vector<uint8_t> bytes;
  const Convolution2D* conv =
      mainAsConvolution2D(OpOf(&bytes, OpType::ConvInt8, s, d));
  // No tensors: both lists default, scales and bias as converted; 10
  // channels give 12 entries, the last two zero.
  auto r = ConvInt8Resource::create(fx.backend.get(), conv, {}, {});
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(12, r->scale->elementSize());
  ASSERT_EQ(12, r->bias->elementSize());
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(i < 10 ? d.scale[i] : 0.0f, r->scale->host<float>()[i]);
    EXPECT_EQ(i < 10 ? d.bias[i] : 0, r->bias->host<int32_t>()[i]);
  }
  // A zero input scale (a tensor without quantisation) changes nothing.
  runOncePreparation(r.get(), {0.0f, 0.0f, -127.0f, 127.0f},
                     {0.5f, 0.0f, -127.0f, 127.0f});
  EXPECT_EQ(d.scale[0], r->scale->host<float>()[0]);

  // A new resource is needed: the call above used up the once-flag of the first one even though it
  // changed nothing.
  auto fresh = ConvInt8Resource::create(fx.backend.get(), conv,
                                        {0.5f, 0.0f, -127.0f, 127.0f},
                                        {0.25f, 0.0f, -127.0f, 127.0f});
  ASSERT_NE(nullptr, fresh);
  // The input scale halves, the output scale doubles and the input zero point moves from 0 to 2,
  // so each of the three has its own visible effect on scales and bias.
  runOncePreparation(fresh.get(), {0.25f, 2.0f, -127.0f, 127.0f},
                     {0.5f, 0.0f, -100.0f, 100.0f});
  for (int i = 0; i < 10; ++i) {
    // (s_out * s_in') / (s_out' * s_in) = (0.25 * 0.25) / (0.5 * 0.5).
    EXPECT_FLOAT_EQ(d.scale[i] * 0.25f, fresh->scale->host<float>()[i]);
    // a = 2: the bias doubles after the input zero-point correction.
    const int64_t corrected = d.bias[i] - 2 * int64_t{fresh->weightSums[i]};
    EXPECT_EQ(static_cast<int32_t>(2.0f * static_cast<float>(corrected)),
              fresh->bias->host<int32_t>()[i]);
  }
  // The zero point and the clamp bounds are taken over from the new lists too, not just the
  // scales.
  EXPECT_EQ(2, fresh->inputZeroPoint);
  EXPECT_EQ(-100, fresh->clampMin);
  // Once only: a second, different quantisation is ignored.
  const float after = fresh->scale->host<float>()[0];
  // This call would be visible if it ran: from scales 0.25 and 0.5 to 1 and 1 the factor is (0.5 *
  // 1) / (1 * 0.25) = 2, which would double every entry.
  runOncePreparation(fresh.get(), {1.0f, 0.0f, -127.0f, 127.0f},
                     {1.0f, 0.0f, -127.0f, 127.0f});
  EXPECT_EQ(after, fresh->scale->host<float>()[0]);
}

// Creators refuse what they cannot run: a null resource, weights shorter
// or longer than the shapes read, zero strides; the session reports them.
TEST(CpuConvInt8Test, CreatorsRefuseUnreadableWeights) {
  Fixture fx;
  // Each case breaks one thing in an otherwise valid default convolution, so a refusal can be
  // traced to that one fault.
  struct Case {
    const char* name;
    OpType type;
    int weightDelta;  // codes added to (or taken from) the right count
    bool dropScales;  // no bias and scale vectors: no resource
    int stride;
  } kCases[] = {
      {"short weights", OpType::ConvInt8, -1, false, 1},
      {"long weights", OpType::ConvInt8, 4, false, 1},
      {"no scales", OpType::ConvInt8, 0, true, 1},
      {"zero stride", OpType::ConvInt8, 0, false, 0},
      {"depthwise short", OpType::DepthwiseConvInt8, -3, false, 1},
      {"depthwise no scales", OpType::DepthwiseConvInt8, 0, true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Int8Conv s;
    s.depthwise = c.type == OpType::DepthwiseConvInt8;
    s.stride = c.stride;
    Int8Data d = RandomData(s, 4);
    // The right count is 144, or 36 for depthwise, so the cases hold 143, 148 and 33 codes. A
    // negative delta works although the size is unsigned, because the sum wraps back to the
    // intended value; added codes are 1.
    d.w.resize(d.w.size() + c.weightDelta, 1);
    if (c.dropScales) {
      d.scale.clear();
      d.bias.clear();
    }
    std::vector<uint8_t> bytes;
    const Op* op = OpOf(&bytes, c.type, s, d);
    std::unique_ptr<Tensor> in(Tensor::create({1, s.ic, s.ih, s.iw}, kInt8,
                                              nullptr, Tensor::CAFFE_C4));
    // The output size is written out rather than computed, because OutH and OutW would divide by
    // zero in the zero-stride case.
    std::unique_ptr<Tensor> out(
        Tensor::create({1, s.oc, 5, 5}, kInt8, nullptr, Tensor::CAFFE_C4));
    // Messages go to stdout. The capture is closed before the checks, so a failing check cannot
    // leave it open.
    testing::internal::CaptureStdout();
    std::unique_ptr<Execution> e(
        CPUBackend::getCreator(int(c.type))
            ->onCreate({in.get()}, {out.get()}, op, fx.backend.get()));
    const std::string said = testing::internal::GetCapturedStdout();
    // A refusal needs both signs: no execution and a printed reason.
    EXPECT_EQ(nullptr, e);
    EXPECT_FALSE(said.empty());
  }
}

// Direct runs of one execution on int8 NC4HW4 tensors.
struct Packed {
  // The tensor allocates its own memory. Clearing it defines the lanes past the last channel, for
  // instance lanes 2 and 3 of block 2 with 10 channels, which Fill never writes and whole-buffer
  // comparisons would read.
  Packed(std::vector<int> shape, ElementType type)
      : t(Tensor::create(shape, type, nullptr, Tensor::CAFFE_C4)) {
    TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
    std::memset(t->buffer(), 0, static_cast<size_t>(t->size()));
  }
  std::unique_ptr<Tensor> t;
};

// Channel-first values into the packed layout (block outer, batch inner).
void Fill(Tensor* t, const std::vector<int8_t>& v) {
  const int n = t->length(0), c = t->length(1);
  const int area = t->length(2) * t->length(3);
  for (int b = 0; b < n; ++b) {
    for (int ch = 0; ch < c; ++ch) {
      for (int p = 0; p < area; ++p) {
        // Channel ch lives in block ch / 4 at lane ch % 4, and consecutive pixels are 4 entries
        // apart. With batch 1 and 25 pixels, channel 5 at pixel 3 lands at 100 + 3 * 4 + 1 = 113.
        t->host<int8_t>()[nc4hw4PlaneOffset(ch / 4, b, n, area) + p * 4 +
                          ch % 4] = v[(size_t(b) * c + ch) * area + p];
      }
    }
  }
}

// Runs one execution by hand to look at what a session hides: the reordered weights, the number of
// tasks, a border pixel and a clone that outlives its source.
TEST(CpuConvInt8Test, DepthwiseBlocksBordersTasksAndClones) {
  Int8Conv s;
  s.depthwise = true;
  s.ic = s.oc = 10;
  s.inZero = 9;
  Fixture fx(8);  // more tasks than the 3 planes
  const Int8Data d = RandomData(s, 5);
  std::vector<uint8_t> bytes;
  const Op* op = OpOf(&bytes, OpType::DepthwiseConvInt8, s, d);
  Packed in({1, 10, 5, 5}, kInt8), out({1, 10, 5, 5}, kInt8);
  Packed again({1, 10, 5, 5}, kInt8);
  Fill(in.t.get(), d.x);
  // The creator is looked up by bare number; the dynamic_cast below fails if another class answers
  // to it.
  std::unique_ptr<Execution> e(CPUBackend::getCreator(513)->onCreate(
      {in.t.get()}, {out.t.get()}, op, fx.backend.get()));
  auto* dw = dynamic_cast<CPUDepthwiseConvInt8*>(e.get());
  ASSERT_NE(nullptr, dw);
  // Weights by block: channels 8 and 9 in block 2, lanes 2 and 3 zero.
  const int8_t* w = dw->resource()->weight->host<int8_t>();
  // A block holds 9 taps of 4 lanes, 36 bytes, so tap j of channel 8 moves from 8 * 9 + j in the
  // model to 72 + 4 * j.
  for (int j = 0; j < 9; ++j) {
    EXPECT_EQ(d.w[8 * 9 + j], w[2 * 36 + j * 4 + 0]);
    EXPECT_EQ(0, w[2 * 36 + j * 4 + 2]);
    EXPECT_EQ(0, w[2 * 36 + j * 4 + 3]);
  }
  ASSERT_EQ(Success, e->onResize({in.t.get()}, {out.t.get()}));
  // Ten channels make 3 planes of 4, and a plane is not split further, so 5 of the 8 threads get
  // no task.
  EXPECT_EQ(3, dw->taskCount());
  ASSERT_EQ(Success, e->onExecute({in.t.get()}, {out.t.get()}));
  // Corner (0, 0) of channel 1: five taps read the zero point.
  int64_t sum = d.bias[1];
  for (int ky = 0; ky < 3; ++ky) {
    for (int kx = 0; kx < 3; ++kx) {
      const int y = ky - 1, x = kx - 1;
      // Row ky = 0 gives three outside taps and column kx = 0 two more. No upper bound is tested
      // because this corner reaches only to row and column 1. Channel 1 starts at 25 in the input
      // and at 9 in the weights.
      const int v = (y < 0 || x < 0) ? s.inZero : d.x[25 + y * 5 + x];
      sum += int64_t{v} * d.w[9 + ky * 3 + kx];
    }
  }
  // Element 1 of the packed output is block 0, pixel 0, lane 1: the first pixel of channel 1.
  EXPECT_EQ(int8Requantize(static_cast<int32_t>(sum), d.scale[1], -128, 127),
            out.t->host<int8_t>()[1]);
  // A clone shares the reordered weights and gives the same bytes.
  Execution* raw = nullptr;
  ASSERT_TRUE(e->onClone(fx.backend.get(), op, &raw));
  std::unique_ptr<Execution> clone(raw);
  // The very same resource object, not an equal copy, so cloning neither reorders the weights
  // again nor duplicates them.
  EXPECT_EQ(dw->resource(),
            static_cast<CPUDepthwiseConvInt8*>(clone.get())->resource());
  // The source is destroyed before the clone runs, which shows that the clone holds its own share
  // of the resource.
  e.reset();
  // The clone takes no sizes from its source: it needs its own onResize before onExecute.
  ASSERT_EQ(Success, clone->onResize({in.t.get()}, {again.t.get()}));
  ASSERT_EQ(Success, clone->onExecute({in.t.get()}, {again.t.get()}));
  EXPECT_EQ(0, std::memcmp(out.t->buffer(), again.t->buffer(),
                           static_cast<size_t>(out.t->size())));
}

// Same idea for the general convolution: the clone must work alone after its source is gone and
// reproduce the output exactly.
TEST(CpuConvInt8Test, ClonedConvInt8SharesTheResource) {
  Fixture fx(2);
  Int8Conv s;
  s.ic = 6;
  s.oc = 5;
  const Int8Data d = RandomData(s, 6);
  std::vector<uint8_t> bytes;
  const Op* op = OpOf(&bytes, OpType::ConvInt8, s, d);
  Packed in({1, 6, 5, 5}, kInt8), out({1, 5, 5, 5}, kInt8),
      again({1, 5, 5, 5}, kInt8);
  Fill(in.t.get(), d.x);
  std::unique_ptr<Execution> e(CPUBackend::getCreator(517)->onCreate(
      {in.t.get()}, {out.t.get()}, op, fx.backend.get()));
  ASSERT_NE(nullptr, dynamic_cast<CPUConvInt8*>(e.get()));
  ASSERT_EQ(Success, e->onResize({in.t.get()}, {out.t.get()}));
  // 25 output pixels in tiles of 2 need 13 tiles, the last one holding a single pixel.
  EXPECT_EQ(13, static_cast<CPUConvInt8*>(e.get())->tileCount());
  ASSERT_EQ(Success, e->onExecute({in.t.get()}, {out.t.get()}));
  // A null destination only asks whether cloning is possible; the answer is true and nothing is
  // created.
  EXPECT_TRUE(e->onClone(fx.backend.get(), op, nullptr));
  Execution* raw = nullptr;
  ASSERT_TRUE(e->onClone(fx.backend.get(), op, &raw));
  std::unique_ptr<Execution> clone(raw);
  e.reset();
  ASSERT_EQ(Success, clone->onResize({in.t.get()}, {again.t.get()}));
  ASSERT_EQ(Success, clone->onExecute({in.t.get()}, {again.t.get()}));
  EXPECT_EQ(0, std::memcmp(out.t->buffer(), again.t->buffer(),
                           static_cast<size_t>(out.t->size())));
  // Channel lanes past the 5 outputs hold the requantised zero.
  for (int p = 0; p < 25; ++p) {
    // Output channel 4 is lane 0 of block 1, which starts at 25 * 4 = 100, so lanes 1 to 3 belong
    // to no channel.
    for (int lane = 1; lane < 4; ++lane)
      EXPECT_EQ(0, out.t->host<int8_t>()[100 + p * 4 + lane]);
  }
}

// ---- Float convolution over 8-bit weights ---------------------------------

struct BlockConv {
  const char* name;
  // ic and oc count channels over all groups; the helpers divide them by group, so both must be
  // multiples of it.
  int ic, oc, k, group;
  bool relu;
  bool fields;  // input multiplier and clamp set in the block
  bool pairs;   // (offset, scale) pairs: decoded to floats instead
};

// Builds a float convolution whose weights stay as 8-bit codes in the quantisation block. Codes
// are in [oc][ic / group][k][k] order, with the scales stored beside them and the bias as plain
// floats on the convolution.
OpParameterUnion BlockParam(const BlockConv& c,
                            const std::vector<int8_t>& codes,
                            const std::vector<float>& scales,
                            const std::vector<float>& bias) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  conv->common->kernelX = conv->common->kernelY = c.k;
  conv->common->outputCount = c.oc;
  conv->common->inputCount = c.ic / c.group;
  conv->common->group = c.group;
  conv->common->relu = c.relu;
  conv->bias = bias;
  conv->quantBlock = std::make_unique<WeightQuantBlockT>();
  WeightQuantBlockT& q = *conv->quantBlock;
  q.storageType = 4;
  q.keepInt8 = true;
  q.buffer = codes;
  q.channelScales = scales;
  // In this form the scale list holds two floats per output, so 3 outputs come with 6 entries.
  if (c.pairs)
    q.asymmetric = 1;
  if (c.fields) {
    q.weightMultiplier = 4.0f;  // input scale multiplier
    q.param3 = 100;             // input clamp maximum
    q.zeroOffset = -90;         // input clamp minimum
  }
  OpParameterUnion p;
  p.type = OpParameter::Convolution2D;
  p.value = conv;
  return p;
}

// Checks whole sessions against a direct loop that quantises the input, sums integer products,
// applies the channel's scale and bias, and then the relu.
TEST(ConvolutionInt8ExecutionTest, QuantisesMultipliesAndRescales) {
  const BlockConv kCases[] = {
      {"kernel 2, 3 outputs", 1, 3, 2, 1, false, true, false},
      {"relu", 5, 6, 3, 1, true, true, false},
      {"no input fields", 4, 4, 1, 1, false, false, false},
      {"two groups", 6, 4, 3, 2, false, true, false},
  };
  // Height and width differ, so swapping them anywhere would change the shape or the values.
  const int kH = 5, kW = 6;
  for (const BlockConv& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    const int icg = c.ic / c.group, ocg = c.oc / c.group;
    const std::vector<int8_t> codes =
        RandomBytes(size_t(c.oc) * icg * c.k * c.k, rng, -127, 127);
    std::vector<float> scales, bias, x(size_t(c.ic) * kH * kW);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int o = 0; o < c.oc; ++o) {
      // Scales grow with the channel number, so using a neighbour's scale gives a clearly wrong
      // result.
      scales.push_back(0.001f * static_cast<float>(o + 1));
      bias.push_back(u(rng));
    }
    // Values reach 40 either way; times 4 that is up to 160, beyond both -90 and 100, so both ends
    // of the input clamp are exercised.
    for (float& v : x)
      v = 40.0f * u(rng);
    const std::vector<Operand> ops = {testkit::operand({1, c.ic, kH, kW}, x)};
    const Outcome y = testkit::runModel(
        testkit::oneOpModel(OpType::Convolution, ops,
                            BlockParam(c, codes, scales, bias)),
        ops, 3);
    ASSERT_EQ(Success, y.code);
    const int oh = kH - c.k + 1, ow = kW - c.k + 1;
    ASSERT_EQ((std::vector<int>{1, c.oc, oh, ow}), y.shape);
    const std::vector<float> got = y.as<float>();
    // clamp(round(x * 4), -90, 100) with zero point 0; all 0 without the
    // fields.
    auto quant = [&](float v) {
      if (!c.fields)
        return 0.0f;
      return std::clamp(std::round(v * 4.0f), -90.0f, 100.0f);
    };
    for (int o = 0; o < c.oc; ++o) {
      // With 6 inputs, 4 outputs and 2 groups, outputs 2 and 3 fall in group 1 and read input
      // channels 3 to 5.
      const int g = o / ocg;
      for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
          // The products are whole numbers small enough for a double to sum exactly, so rounding
          // enters only with the scale and the bias.
          double sum = 0;
          for (int ci = 0; ci < icg; ++ci) {
            for (int ky = 0; ky < c.k; ++ky) {
              for (int kx = 0; kx < c.k; ++kx) {
                const float v =
                    x[(size_t(g * icg + ci) * kH + oy + ky) * kW + ox + kx];
                sum += quant(v) *
                       codes[((size_t(o) * icg + ci) * c.k + ky) * c.k + kx];
              }
            }
          }
          double want = sum * scales[o] + bias[o];
          if (c.relu)
            want = std::max(want, 0.0);
          // Float products of the exact integer sums: a few ulps apart.
          EXPECT_NEAR(want, got[(size_t(o) * oh + oy) * ow + ox],
                      2e-6 * (1.0 + std::fabs(want)))
              << "channel " << o;
        }
      }
    }
  }
}

// Looks at which class the factory picks: one scale per output keeps the weights in int8, while
// pairs must lead to some other execution.
TEST(ConvolutionInt8ExecutionTest, CreatorRoutesBlocksByTheirScales) {
  Fixture fx(2);
  struct Case {
    BlockConv conv;
    int scaleCount;
    bool int8Route;
  } kCases[] = {
      {{"one scale per output", 3, 3, 3, 1, false, true, false}, 3, true},
      {{"groups", 4, 4, 3, 2, false, true, false}, 4, true},
      {{"pairs", 3, 3, 3, 1, false, true, true}, 6, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.conv.name);
    std::mt19937 rng(12);
    const int icg = c.conv.ic / c.conv.group;
    const std::vector<int8_t> codes =
        RandomBytes(size_t(c.conv.oc) * icg * 9, rng, -127, 127);
    // All scales are equal because only their number, together with the pair flag, is of interest
    // here.
    const std::vector<float> scales(c.scaleCount, 0.01f);
    std::vector<uint8_t> bytes = testkit::packOp(
        OpType::Convolution,
        BlockParam(c.conv, codes, scales, std::vector<float>(c.conv.oc, 0.5f)));
    // Only onResize runs on these tensors; the tile count checked below follows from the 25 pixels
    // of the output.
    Packed in({1, c.conv.ic, 5, 5}, kFloat32);
    Packed out({1, c.conv.oc, 5, 5}, kFloat32);
    std::unique_ptr<Execution> e(CPUConvolutionFactory::create(
        {in.t.get()}, {out.t.get()}, testkit::rootOp(bytes), fx.backend.get()));
    ASSERT_NE(nullptr, e);
    Execution* single = e.get();
    // A grouped convolution is wrapped, so its second member is inspected instead. Index 1 is
    // valid because the one grouped case has two groups.
    if (auto* grouped = dynamic_cast<CPUGroupedExecution*>(e.get())) {
      ASSERT_EQ(size_t(c.conv.group), grouped->groups().size());
      single = grouped->groups()[1].get();
    }
    auto* int8 = dynamic_cast<ConvolutionInt8Execution*>(single);
    EXPECT_EQ(c.int8Route, int8 != nullptr);
    if (int8) {
      // 25 output pixels: 13 tiles of 2 columns, the last with one.
      ASSERT_EQ(Success, e->onResize({in.t.get()}, {out.t.get()}));
      EXPECT_EQ(13, int8->tileCount());
      // Two threads for 13 tiles: here the thread count is the limit, not the amount of work.
      EXPECT_EQ(2, int8->taskCount());
    }
  }
}

// ---- Quantise and dequantise ----------------------------------------------

OpParameterUnion QuantParam(std::vector<float> scales,
                            int8_t zero,
                            int8_t lo = -128,
                            int8_t hi = 127) {
  auto* q = new QuantParamsT();
  // These scales live in a field of their own, apart from the one Param fills for the
  // convolutions.
  q->conversionScales = std::move(scales);
  q->zeroPoint = zero;
  q->clampMin = lo;
  q->clampMax = hi;
  OpParameterUnion p;
  p.type = OpParameter::QuantParams;
  p.value = q;
  return p;
}

TEST(CpuInt8ConvertTest, QuantisesAndDequantisesPackedTensors) {
  Fixture fx(4);
  // Quantising multiplies by the scale, rounds half away from zero, adds the zero point and
  // clamps: 3 * 0.5 = 1.5 gives 2, and 2 * 6 + 1 = 13. Dequantising removes the zero point first:
  // (-128 - 3) * 0.5 = -65.5.
  struct Case {
    const char* name;
    bool toInt8;
    std::vector<int> shape;
    std::vector<float> scales;
    int8_t zero, lo, hi;
    std::vector<float> in;        // channel-first
    std::vector<float> expected;  // channel-first (int8 values as floats)
  } kCases[] = {
      {"3 and -3 at 0.5",
       true,
       {1, 1, 1, 4},
       {0.5f},
       0,
       -128,
       127,
       {3.0f, -3.0f, 400.0f, -400.0f},
       {2, -2, 127, -128}},
      {"model bounds",
       true,
       {1, 1, 1, 2},
       {1.0f},
       0,
       -127,
       100,
       {-300.0f, 300.0f},
       {-127, 100}},
      {"7 and -128 at 0.5, zero 3",
       false,
       {1, 1, 1, 2},
       {0.5f},
       3,
       -128,
       127,
       {7, -128},
       {2.0f, -65.5f}},
      // Batch 2, two blocks, per-channel: block-outer planes.
      {"per channel, batch 2",
       false,
       {2, 6, 1, 1},
       {1, 2, 3, 4, 5, 6},
       0,
       -128,
       127,
       {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
       {1, 2, 3, 4, 5, 6, 2, 4, 6, 8, 10, 12}},
      {"per channel quantise, batch 2",
       true,
       {2, 6, 1, 1},
       {1, 2, 3, 4, 5, 6},
       1,
       -128,
       127,
       {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
       {2, 3, 4, 5, 6, 7, 3, 5, 7, 9, 11, 13}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ElementType inType = c.toInt8 ? kFloat32 : kInt8;
    Packed in(c.shape, inType);
    Packed out(c.shape, c.toInt8 ? kInt8 : kFloat32);
    const int n = c.shape[0], ch = c.shape[1];
    const int area = c.shape[2] * c.shape[3];
    // Planes are ordered by block and then by batch. In the {2, 6, 1, 1} cases channel 5 of batch
    // 1 comes after three planes of 4, at 12 + 1 = 13.
    auto at = [&](int b, int k, int p) {
      return nc4hw4PlaneOffset(k / 4, b, n, area) + p * 4 + k % 4;
    };
    for (int b = 0; b < n; ++b) {
      for (int k = 0; k < ch; ++k) {
        for (int p = 0; p < area; ++p) {
          const float v = c.in[(size_t(b) * ch + k) * area + p];
          if (c.toInt8)
            in.t->host<float>()[at(b, k, p)] = v;
          else
            in.t->host<int8_t>()[at(b, k, p)] = static_cast<int8_t>(v);
        }
      }
    }
    std::vector<uint8_t> bytes =
        testkit::packOp(c.toInt8 ? OpType::FloatToInt8 : OpType::Int8ToFloat,
                        QuantParam(c.scales, c.zero, c.lo, c.hi));
    const int type = c.toInt8 ? 515 : 514;
    std::unique_ptr<Execution> e(CPUBackend::getCreator(type)->onCreate(
        {in.t.get()}, {out.t.get()}, testkit::rootOp(bytes), fx.backend.get()));
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(Success, e->onResize({in.t.get()}, {out.t.get()}));
    ASSERT_EQ(Success, e->onExecute({in.t.get()}, {out.t.get()}));
    for (int b = 0; b < n; ++b) {
      for (int k = 0; k < ch; ++k) {
        for (int p = 0; p < area; ++p) {
          const float want = c.expected[(size_t(b) * ch + k) * area + p];
          const float got = c.toInt8 ? out.t->host<int8_t>()[at(b, k, p)]
                                     : out.t->host<float>()[at(b, k, p)];
          // Exact comparison is possible because the expected values, -65.5 included, are
          // representable in float.
          EXPECT_EQ(want, got) << "batch " << b << " channel " << k;
        }
      }
    }
    // Padding lanes of the 6-channel cases: scale 0, so the zero point
    // (quantising) or 0 (dequantising).
    if (ch == 6) {
      // Six channels occupy one and a half blocks, so lanes 6 and 7 are unused in both batches.
      for (int b = 0; b < n; ++b) {
        for (int lane = 6; lane < 8; ++lane) {
          const float got = c.toInt8 ? out.t->host<int8_t>()[at(b, lane, 0)]
                                     : out.t->host<float>()[at(b, lane, 0)];
          EXPECT_EQ(c.toInt8 ? c.zero : 0.0f, got);
        }
      }
    }
  }
}

// The scale count is checked against the tensor's channels at resize: creation succeeds, and the
// error code comes from onResize.
TEST(CpuInt8ConvertTest, ScalesShorterThanTheChannelsAreRefused) {
  Fixture fx;
  for (bool toInt8 : {true, false}) {
    // Five scales is the telling case: 5 and 6 channels both round up to 2 blocks, so a check by
    // blocks would let it through.
    for (const std::vector<float>& scales :
         {std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4, 5},
          std::vector<float>{}}) {
      SCOPED_TRACE(std::to_string(scales.size()) + " scales");
      Packed in({1, 6, 2, 2}, toInt8 ? kFloat32 : kInt8);
      Packed out({1, 6, 2, 2}, toInt8 ? kInt8 : kFloat32);
      std::vector<uint8_t> bytes =
          testkit::packOp(toInt8 ? OpType::FloatToInt8 : OpType::Int8ToFloat,
                          QuantParam(scales, 0));
      std::unique_ptr<Execution> e(CPUBackend::getCreator(toInt8 ? 515 : 514)
                                       ->onCreate({in.t.get()}, {out.t.get()},
                                                  testkit::rootOp(bytes),
                                                  fx.backend.get()));
      ASSERT_NE(nullptr, e);
      // Capturing only keeps the expected message out of the test log; its text is not checked. It
      // starts after the ASSERT, whose early return would otherwise leave the capture open.
      testing::internal::CaptureStdout();
      EXPECT_EQ(InputDataError, e->onResize({in.t.get()}, {out.t.get()}));
      testing::internal::GetCapturedStdout();
    }
  }
}

}  // namespace test_cpu_conv_int8
}  // namespace Ulmo
