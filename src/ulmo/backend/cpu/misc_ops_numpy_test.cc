// The rarely used operators on random inputs, in models run through a
// session at 1, 2, 3, 4 and 8 threads, bit for bit against numpy (argwhere,
// linspace, add.at, unravel_index, tril/triu, eye) and against Python
// models where numpy's semantics differ (first-occurrence order for Unique
// and SetDiff1D, repeated float32 addition for Range, % formatting for
// AsString). CI runs a sample; ULMO_FULL_SWEEP (scripts/soak.sh) runs more.
#include <cmath>
#include <cstdint>
#include <cstdio>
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
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_misc_ops_numpy {

// Any set value of the variable selects 200 cases, even an empty one, because the test is on the
// pointer and not on the text. The two session tests use the count directly; the AsString test
// multiplies it by four.
int Cases() {
  return std::getenv("ULMO_FULL_SWEEP") ? 200 : 12;
}

// A constant operand of the model: float or int32 values.
struct Const {
  // Empty dims make a scalar, which holds one value since the product of no extents is 1.
  std::vector<int> dims;
  std::vector<float> f;
  std::vector<int32_t> i;
  // Tells ConstModel which of the two vectors to pass on; the other one stays empty.
  bool isInt = false;
};
// CF and CI fill the struct by position, so the order of the fields in Const is part of their
// contract.
Const CF(std::vector<int> dims, std::vector<float> v) {
  return {std::move(dims), std::move(v), {}, false};
}
Const CI(std::vector<int> dims, std::vector<int32_t> v) {
  return {std::move(dims), {}, std::move(v), true};
}

// The op over constants: shapes that depend on values are known when the
// session is made.
std::vector<uint8_t> ConstModel(OpType type,
                                const std::vector<Const>& operands,
                                OpParameterUnion param = OpParameterUnion(),
                                int outputs = 1) {
  // Operands become constants c0, c1 and so on, in the order in which the op receives them. The
  // finished model has no inputs to feed, which is why RunAll passes an empty input list.
  testkit::ModelBuilder m;
  std::vector<int> ins;
  for (size_t k = 0; k < operands.size(); ++k) {
    const Const& c = operands[k];
    const std::string name = "c" + std::to_string(k);
    ins.push_back(c.isInt ? m.addConstInt32(name, c.dims, c.i)
                          : m.addConst(name, c.dims, c.f));
  }
  // The first output is named y whatever the count is; further ones are y1, y2 and so on. Unique
  // asks for two.
  std::vector<int> outs = {m.addTensor("y")};
  for (int k = 1; k < outputs; ++k)
    outs.push_back(m.addTensor("y" + std::to_string(k)));
  m.addOp(type, "op", ins, outs, std::move(param));
  return m.finish();
}

// Runs at every thread count; the first run's outcome.
testkit::Outcome RunAll(const std::vector<uint8_t>& model) {
  // If thread counts disagree this still returns the first outcome, because a function with a
  // result can't use ASSERT. The test then goes on and its comparison with Python shows whether
  // the first run was right.
  testkit::Outcome first;
  std::string why;
  // The ScatterNd size rule only warns about update ranks that differ from
  // the shape's, which K > 1 makes them.
  testing::internal::CaptureStdout();
  // Fills `first` and `why` through pointers. The capture must be closed by the next line before
  // anything is reported, or the failure text would end up in the captured output. What was
  // printed is shown only on a mismatch.
  const bool same = testkit::sameAtEveryThreadCount(model, {}, &first, &why);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(same) << why << printed;
  return first;
}

// Both rank bounds are inclusive and extents run from 1 to 5, so no tensor drawn here is empty and
// a rank of 4 holds at most 625 elements.
std::vector<int> RandomShape(std::mt19937& rng, int minRank, int maxRank) {
  const int rank = std::uniform_int_distribution<int>(minRank, maxRank)(rng);
  std::vector<int> dims(rank);
  for (int& d : dims)
    d = std::uniform_int_distribution<int>(1, 5)(rng);
  return dims;
}
// Returns 1 for an empty shape, the element count of a scalar.
int Count(const std::vector<int>& dims) {
  int n = 1;
  for (int d : dims)
    n *= d;
  return n;
}
std::vector<int64_t> Dims64(const std::vector<int>& dims) {
  return std::vector<int64_t>(dims.begin(), dims.end());
}
// Both bounds are inclusive. With n of 0 the result is empty and the generator is not advanced.
std::vector<int32_t> RandomInts(std::mt19937& rng, int n, int lo, int hi) {
  std::vector<int32_t> v(n);
  for (int32_t& x : v)
    x = std::uniform_int_distribution<int>(lo, hi)(rng);
  return v;
}
// Draws in order from the shared generator, so adding or moving a draw anywhere in a test changes
// the inputs of what follows it.
std::vector<float> RandomFloats(std::mt19937& rng, int n, float lo, float hi) {
  std::vector<float> v(n);
  for (float& x : v)
    x = std::uniform_real_distribution<float>(lo, hi)(rng);
  return v;
}
// The values must fill the shape exactly: v has to hold Count(dims) elements in row-major order,
// as numpy will read them.
template <typename T>
test::NpyArray Npy(const std::vector<int>& dims, const std::vector<T>& v) {
  return test::NpyArray::Of<T>(Dims64(dims), v);
}

// Works in three passes: the loop draws inputs, runs the engine and saves the inputs as arrays
// suffixed with the case number; a single script computes the expected arrays for the whole set; a
// last loop compares. A new operator needs a part in each pass, under matching array names.
TEST(MiscOpsNumpyTest, IndexAndMaskOperatorsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(128);
  const int cases = Cases();
  test::PyOracle py;
  // Keeps the engine's results until the script has run, since the expected values don't exist
  // while the models are being run.
  struct Got {
    std::vector<int32_t> where, unravel, onehotI;
    std::vector<float> linspace, scatter, band, onehot;
  };
  std::vector<Got> got(cases);
  for (int c = 0; c < cases; ++c) {
    const std::string s = std::to_string(c);
    Got& g = got[c];
    // Where: coordinates of the elements above 0.
    const auto wdims = RandomShape(rng, 1, 4);
    const auto wx = RandomInts(rng, Count(wdims), -2, 2);
    ExtraParamsT marker;  // the row count is the positive count
    // argwhere returns just the rows of matching elements, so the output must have exactly that
    // many rows. Values from -2 to 2 give zeros and negatives, which must not be listed.
    g.where = RunAll(ConstModel(OpType::Where, {CI(wdims, wx)},
                                testkit::makeParam(OpParameter::ExtraParams,
                                                   std::move(marker))))
                  .as<int32_t>();
    py.Put("where_x" + s, Npy(wdims, wx));

    // LinSpace.
    const float start = RandomFloats(rng, 1, -100, 100)[0];
    // Start and stop are drawn independently, so descending sequences come up as well as ascending
    // ones.
    const float stop = RandomFloats(rng, 1, -100, 100)[0];
    // A count of 1 yields start alone and a count of 2 the two ends; the script treats both apart
    // from the inner values, where the step is used.
    const int n = std::uniform_int_distribution<int>(1, 40)(rng);
    g.linspace =
        RunAll(ConstModel(OpType::LinSpace,
                          {CF({}, {start}), CF({}, {stop}), CI({}, {n})}))
            .as<float>();
    // The count travels as a float beside the bounds so that one array is enough. At 40 or less it
    // is exact, and the script turns it back into an integer.
    py.Put("lin" + s, Npy<float>({3}, {start, stop, static_cast<float>(n)}));

    // ScatterNd: K of 1 or 2 over a 2-D or 3-D shape, duplicates and tuples
    // outside included.
    const int rank = std::uniform_int_distribution<int>(2, 3)(rng);
    std::vector<int> shape(rank);
    for (int& d : shape)
      d = std::uniform_int_distribution<int>(1, 4)(rng);
    // K stays at or below the rank, which is at least 2. When they are equal a tuple addresses one
    // element, otherwise a whole slice.
    const int k = std::uniform_int_distribution<int>(1, 2)(rng);
    const int tuples = std::uniform_int_distribution<int>(1, 8)(rng);
    std::vector<int32_t> idx(tuples * k);
    for (int t = 0; t < tuples; ++t) {
      // The range runs from -1 to shape[d] inclusive, one step outside at either end. The script
      // drops such tuples with its `ok` mask, so the engine has to skip them too.
      for (int d = 0; d < k; ++d)
        idx[t * k + d] = std::uniform_int_distribution<int>(-1, shape[d])(rng);
    }
    // Updates have one slice per tuple, shaped like the dimensions the tuple leaves open. For
    // shape {3, 4, 2} and 5 tuples that is {5, 4, 2} with K = 1 and {5, 2} with K = 2.
    std::vector<int> udims = {tuples};
    for (int d = k; d < rank; ++d)
      udims.push_back(shape[d]);
    const auto upd = RandomFloats(rng, Count(udims), -4, 4);
    // np.add.at applies repeated indices one after another, starting from zeros. With three or
    // more updates on one element a different order of addition could round differently, so the
    // engine's order matters for equality.
    g.scatter =
        RunAll(ConstModel(OpType::ScatterNd,
                          {CI({tuples, k}, idx), CF(udims, upd),
                           CI({rank}, std::vector<int32_t>(shape.begin(),
                                                           shape.end()))}))
            .as<float>();
    py.Put("sc_idx" + s, Npy({tuples, k}, idx));
    py.Put("sc_upd" + s, Npy(udims, upd));
    py.Put("sc_shape" + s,
           Npy({rank}, std::vector<int32_t>(shape.begin(), shape.end())));

    // UnravelIndex, indices inside the shape.
    const auto ushape = RandomShape(rng, 1, 4);
    const int total = Count(ushape);
    const int count = std::uniform_int_distribution<int>(1, 10)(rng);
    // Stays within 0 to total - 1 because np.unravel_index raises on anything outside, which would
    // end the script for the whole set of cases.
    const auto uidx = RandomInts(rng, count, 0, total - 1);
    // The expected array has one row per dimension and one column per index, so the engine's
    // output is compared in that layout, not as one tuple after another.
    g.unravel =
        RunAll(ConstModel(
                   OpType::UnravelIndex,
                   {CI({count}, uidx),
                    CI({static_cast<int>(ushape.size())},
                       std::vector<int32_t>(ushape.begin(), ushape.end()))}))
            .as<int32_t>();
    py.Put("un_idx" + s, Npy({count}, uidx));
    py.Put("un_shape" + s,
           Npy({static_cast<int>(ushape.size())},
               std::vector<int32_t>(ushape.begin(), ushape.end())));

    // MatrixBandPart over a batch of matrices.
    auto bdims = RandomShape(rng, 2, 4);
    const auto bx = RandomFloats(rng, Count(bdims), -10, 10);
    // A negative bound leaves that side of the band open. As extents end at 5, a bound of 4
    // reaches the farthest diagonal and also keeps the side whole.
    const int lower = std::uniform_int_distribution<int>(-1, 4)(rng);
    const int upper = std::uniform_int_distribution<int>(-1, 4)(rng);
    // The script multiplies by a mask of 0 and 1, which turns a negative value outside the band
    // into -0. The vectors are compared with ==, where -0 equals 0.
    g.band =
        RunAll(ConstModel(OpType::MatrixBandPart,
                          {CF(bdims, bx), CI({}, {lower}), CI({}, {upper})}))
            .as<float>();
    py.Put("band_x" + s, Npy(bdims, bx));
    py.Put("band_lu" + s, Npy<int32_t>({2}, {lower, upper}));

    // OneHot with a random axis, float and int32 on/off values.
    const auto odims = RandomShape(rng, 1, 3);
    const int depth = std::uniform_int_distribution<int>(1, 5)(rng);
    // Includes -1 and depth, which match no class. The script sends both to an extra row of zeros
    // below the identity matrix, so they must come out as off values throughout.
    const auto oidx = RandomInts(rng, Count(odims), -1, depth);
    // The output has one dimension more than the indices, so an axis equal to their rank is valid
    // and means the same as -1.
    const int axis = std::uniform_int_distribution<int>(
        -1, static_cast<int>(odims.size()))(rng);
    OneHotParamsT onehot;
    onehot.axis = axis;
    // The script derives these values as rows * 3.5 - 1: a 1 becomes 2.5 and a 0 becomes -1.
    // Changing on or off here means changing that formula.
    g.onehot = RunAll(ConstModel(OpType::OneHot,
                                 {CI(odims, oidx), CI({}, {depth}),
                                  CF({}, {2.5f}), CF({}, {-1.0f})},
                                 testkit::makeParam(OpParameter::OneHotParams,
                                                    onehot)))
                   .as<float>();
    // The same indices with int32 values; the script expects rows * 7, which relies on the off
    // value being 0.
    g.onehotI =
        RunAll(ConstModel(
                   OpType::OneHot,
                   {CI(odims, oidx), CI({}, {depth}), CI({}, {7}), CI({}, {0})},
                   testkit::makeParam(OpParameter::OneHotParams, onehot)))
            .as<int32_t>();
    py.Put("oh_idx" + s, Npy(odims, oidx));
    py.Put("oh_da" + s, Npy<int32_t>({2}, {depth, axis}));
  }
  // Fatal on failure, because the loop below reads arrays that the script writes. The linspace
  // part is spelled out in float32 to reproduce the rounding, and its allclose line guards that
  // formula against drifting away from np.linspace. Case numbers are spliced in as text, so input
  // and output names must stay different: where_x is read and where is written.
  ASSERT_TRUE(py.Run(
      "import numpy as np\n"
      "n = " +
      std::to_string(cases) +
      "\n"
      "for c in range(n):\n"
      "    s = str(c)\n"
      "    x = np.load('where_x' + s + '.npy')\n"
      "    np.save('where' + s + '.npy', np.ascontiguousarray(np.argwhere(x > "
      "0), np.int32))\n"
      "    a, b, k = np.load('lin' + s + '.npy')\n"
      "    k = int(k)\n"
      "    # numpy's own linspace in float32 arithmetic: i * step + start,\n"
      "    # the last value stop itself\n"
      "    a = np.float32(a); b = np.float32(b)\n"
      "    y = np.empty(k, np.float32); y[0] = a\n"
      "    if k > 1:\n"
      "        y[-1] = b\n"
      "    if k > 2:\n"
      "        step = np.float32((b - a) / np.float32(k - 1))\n"
      "        y[1:-1] = np.arange(1, k - 1, dtype=np.float32) * step + a\n"
      "    assert np.allclose(y, np.linspace(a, b, k), rtol=1e-5, atol=1e-4)\n"
      "    np.save('lin_y' + s + '.npy', y)\n"
      "    idx = np.load('sc_idx' + s + '.npy'); upd = np.load('sc_upd' + s + "
      "'.npy')\n"
      "    shape = tuple(np.load('sc_shape' + s + '.npy'))\n"
      "    out = np.zeros(shape, np.float32)\n"
      "    ok = np.all((idx >= 0) & (idx < np.array(shape[:idx.shape[1]])), "
      "axis=1)\n"
      "    np.add.at(out, tuple(idx[ok].T), upd[ok])\n"
      "    np.save('scatter' + s + '.npy', out)\n"
      "    ui = np.load('un_idx' + s + '.npy'); us = np.load('un_shape' + s + "
      "'.npy')\n"
      "    np.save('unravel' + s + '.npy', np.array(np.unravel_index(ui, "
      "tuple(us)), np.int32))\n"
      "    x = np.load('band_x' + s + '.npy'); lo, up = np.load('band_lu' + s "
      "+ '.npy')\n"
      "    m, k2 = x.shape[-2:]\n"
      "    keep = np.ones((m, k2), bool)\n"
      "    if lo >= 0: keep &= np.triu(np.ones((m, k2), bool), -lo)\n"
      "    if up >= 0: keep &= np.tril(np.ones((m, k2), bool), up)\n"
      "    np.save('band' + s + '.npy', (x * keep.astype(np.float32)))\n"
      "    oi = np.load('oh_idx' + s + '.npy'); d, ax = np.load('oh_da' + s + "
      "'.npy')\n"
      "    eye = np.vstack([np.eye(d, dtype=np.float32), np.zeros((1, d), "
      "np.float32)])\n"
      "    rows = eye[np.where((oi >= 0) & (oi < d), oi, d)]\n"
      "    rows = np.ascontiguousarray(np.moveaxis(rows, -1, ax if ax >= 0 "
      "else rows.ndim - 1))\n"
      "    np.save('onehot' + s + '.npy', (rows * 3.5 - "
      "1).astype(np.float32))\n"
      "    np.save('onehoti' + s + '.npy', (rows * 7).astype(np.int32))\n"));
  // Compares flat element vectors; the shapes of the results are not part of the comparison.
  for (int c = 0; c < cases; ++c) {
    SCOPED_TRACE(c);
    const std::string s = std::to_string(c);
    const Got& g = got[c];
    EXPECT_EQ(py.Get("where" + s).As<int32_t>(), g.where);
    EXPECT_EQ(py.Get("lin_y" + s).As<float>(), g.linspace);
    EXPECT_EQ(py.Get("scatter" + s).As<float>(), g.scatter);
    EXPECT_EQ(py.Get("unravel" + s).As<int32_t>(), g.unravel);
    EXPECT_EQ(py.Get("band" + s).As<float>(), g.band);
    EXPECT_EQ(py.Get("onehot" + s).As<float>(), g.onehot);
    EXPECT_EQ(py.Get("onehoti" + s).As<int32_t>(), g.onehotI);
  }
}

// Follows the same three passes as the numpy test, but the expected values come from plain Python
// loops that spell out the order of results and the rounding.
TEST(MiscOpsNumpyTest, SetAndSequenceOperatorsMatchPythonModels) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(1280);
  const int cases = Cases();
  test::PyOracle py;
  std::vector<std::vector<int32_t>> unique(cases), inverse(cases),
      setdiff(cases), rangeI(cases);
  std::vector<std::vector<float>> rangeF(cases);
  for (int c = 0; c < cases; ++c) {
    const std::string s = std::to_string(c);
    const int n = std::uniform_int_distribution<int>(1, 30)(rng);
    // With 13 possible values, duplicates are likely in a long input and certain from 14 elements
    // on.
    const auto x = RandomInts(rng, n, -6, 6);
    // Asks for two outputs: the distinct values and, for each input element, the position of its
    // value among them.
    const auto out = RunAll(ConstModel(OpType::Unique, {CI({n}, x)}, {}, 2));
    unique[c] = out.as<int32_t>();
    // The second output arrives as raw bytes, hence the division by the 4 bytes of an int32. If it
    // is missing, the vector stays empty and the comparison below fails, as x has at least one
    // element.
    if (!out.moreBytes.empty()) {
      inverse[c].resize(out.moreBytes[0].size() / 4);
      std::memcpy(inverse[c].data(), out.moreBytes[0].data(),
                  out.moreBytes[0].size());
    }
    py.Put("u_x" + s, Npy({n}, x));

    // May be 0, which covers an empty set to subtract: x must then come back unchanged, duplicates
    // included.
    const int m = std::uniform_int_distribution<int>(0, 6)(rng);
    const auto y = RandomInts(rng, m, -6, 6);
    // Reuses the x of the Unique case, so the script reads it from u_x and no second copy is
    // saved.
    setdiff[c] = RunAll(ConstModel(OpType::SetDiff1D, {CI({n}, x), CI({m}, y)}))
                     .as<int32_t>();
    py.Put("sd_y" + s, Npy({m}, y));

    const auto bounds = RandomInts(rng, 2, -50, 50);
    int step = std::uniform_int_distribution<int>(-7, 7)(rng);
    // A step of 0 is replaced because the script's length formula divides by it. The zero delta is
    // covered by the size rule cases in misc_ops_test.cc.
    step = step == 0 ? 3 : step;
    // The sign of the step is independent of the bounds, so about half of the cases point away
    // from the limit and must give an empty range.
    rangeI[c] =
        RunAll(ConstModel(OpType::Range, {CI({}, {bounds[0]}),
                                          CI({}, {bounds[1]}), CI({}, {step})}))
            .as<int32_t>();
    const auto fb = RandomFloats(rng, 2, -20, 20);
    // Positive at first, then given the sign of limit minus start, so the float ranges have
    // elements. The longest possible one has about 800, enough for the rounding of repeated
    // addition to show.
    float fstep = RandomFloats(rng, 1, 0.05f, 3.0f)[0];
    if (fb[1] < fb[0])
      fstep = -fstep;
    rangeF[c] =
        RunAll(ConstModel(OpType::Range,
                          {CF({}, {fb[0]}), CF({}, {fb[1]}), CF({}, {fstep})}))
            .as<float>();
    py.Put("r" + s, Npy<int32_t>({3}, {bounds[0], bounds[1], step}));
    py.Put("rf" + s, Npy<float>({3}, {fb[0], fb[1], fstep}));
  }
  // The integer length is taken through a float32 division and rounded up: 3 to -5 by -2 gives 8 /
  // 2 = 4 values. The float values are built by adding d to a float32 total, because a + i * d
  // would round differently.
  ASSERT_TRUE(py.Run(
      "import math\n"
      "import numpy as np\n"
      "for c in range(" +
      std::to_string(cases) +
      "):\n"
      "    s = str(c)\n"
      "    x = [int(v) for v in np.load('u_x' + s + '.npy')]\n"
      "    order = []\n"
      "    for v in x:\n"
      "        if v not in order: order.append(v)\n"
      "    np.save('u' + s + '.npy', np.array(order, np.int32))\n"
      "    np.save('inv' + s + '.npy', np.array([order.index(v) for v in x], "
      "np.int32))\n"
      "    y = set(int(v) for v in np.load('sd_y' + s + '.npy'))\n"
      "    np.save('sd' + s + '.npy', np.array([v for v in x if v not in y], "
      "np.int32))\n"
      "    a, b, d = (int(v) for v in np.load('r' + s + '.npy'))\n"
      "    empty = (d <= 0 and a < b) or (d > 0 and b < a)\n"
      "    k = 0 if empty else int(math.ceil(abs(np.float32(b - a) / "
      "np.float32(d))))\n"
      "    np.save('ri' + s + '.npy', np.array([a + i * d for i in range(k)], "
      "np.int32))\n"
      "    a, b, d = np.load('rf' + s + '.npy')\n"
      "    empty = (d > 0 and a > b) or (d <= 0 and a < b)\n"
      "    k = 0 if empty else int(np.ceil(np.abs((b - a) / d)))\n"
      "    out = []; v = np.float32(a)\n"
      "    for i in range(k):\n"
      "        out.append(v); v = np.float32(v + d)\n"
      "    np.save('rfo' + s + '.npy', np.array(out, np.float32))\n"));
  for (int c = 0; c < cases; ++c) {
    SCOPED_TRACE(c);
    const std::string s = std::to_string(c);
    EXPECT_EQ(py.Get("u" + s).As<int32_t>(), unique[c]);
    EXPECT_EQ(py.Get("inv" + s).As<int32_t>(), inverse[c]);
    EXPECT_EQ(py.Get("sd" + s).As<int32_t>(), setdiff[c]);
    EXPECT_EQ(py.Get("ri" + s).As<int32_t>(), rangeI[c]);
    EXPECT_EQ(py.Get("rfo" + s).As<float>(), rangeF[c]);
  }
}

// Calls the execution directly, one value at a time on one thread, collects the texts, and then
// lets Python format the same values with the same settings.
TEST(MiscOpsNumpyTest, AsStringMatchesPythonPercentFormatting) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  registerEngineOnce();
  BackendInfo info;
  info.numThread = 1;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  // Declared after the runtime that made it, so it is destroyed first.
  std::unique_ptr<Backend> backend(runtime->onCreate(nullptr));
  std::mt19937 rng(56);
  test::PyOracle py;
  const int cases = Cases() * 4;
  // The script holds the same list under `fills` and looks entries up by index, so both must
  // change together, along with the range of `fill` below.
  const char* const kFills[] = {"", "0", "-", "+", " ", "#", "-+", "0+ "};
  std::vector<std::string> texts;
  std::vector<float> values;
  std::vector<int32_t> settings;  // width, precision, scientific, shortest,
                                  // fill index
  for (int c = 0; c < cases; ++c) {
    // -1 leaves the width out of the format, and in the script the fill flags go with it. Widths
    // above 29 exercise the cut to 29 characters.
    const int width = std::uniform_int_distribution<int>(-1, 35)(rng);
    // -1 leaves the precision out, which both C and Python read as 6 digits.
    const int precision = std::uniform_int_distribution<int>(-1, 12)(rng);
    const int scientific = std::uniform_int_distribution<int>(0, 1)(rng);
    const int shortest = std::uniform_int_distribution<int>(0, 1)(rng);
    const int fill = std::uniform_int_distribution<int>(0, 7)(rng);
    float v = RandomFloats(rng, 1, -1e4f, 1e4f)[0];
    // One case in five is scaled by a power of two between 2^-60 and 2^60, for very small values
    // and for long digit strings. The largest is near 1e22, well within float.
    if (c % 5 == 0)
      v = std::ldexp(v, std::uniform_int_distribution<int>(-60, 60)(rng));
    AsStringParamsT p;
    p.param0 = 1;
    p.param1 = precision;
    p.param2 = scientific;
    p.param3 = shortest;
    p.param4 = width;
    p.param5 = kFills[fill];
    const auto bytes = testkit::packOp(
        OpType::AsString, testkit::makeParam(OpParameter::AsStringParams, p));
    std::unique_ptr<Tensor> in(Tensor::create({1}, kFloat32, nullptr));
    in->host<float>()[0] = v;
    std::unique_ptr<Tensor> out(
        Tensor::create({1}, ElementType(ElementType::kHandle, 64), nullptr));
    // The handle is cleared before anything can release it, because the tensor's buffer is not
    // initialized and free must not see a stray pointer.
    out->host<char*>()[0] = nullptr;
    TensorUtils::describe(out.get())->releaseHandle = std::free;
    std::unique_ptr<Execution> e(CPUBackend::getCreator(56)->onCreate(
        {in.get()}, {out.get()}, testkit::rootOp(bytes), backend.get()));
    ASSERT_EQ(Success, e->onExecute({in.get()}, {out.get()}));
    // Copies the text into a std::string, which must happen before the next line frees the
    // original.
    texts.push_back(out->host<char*>()[0]);
    TensorUtils::clearHandleData(out.get());
    values.push_back(v);
    // Appends five numbers per case, which become one row of the {cases, 5} array. The script
    // unpacks them in this order.
    settings.insert(settings.end(),
                    {width, precision, scientific, shortest, fill});
  }
  // float32 values are saved as they are; float(x) in the script widens them to double without
  // loss, as passing a float to printf does.
  py.Put("v", Npy<float>({cases}, values));
  py.Put("st", Npy<int32_t>({cases, 5}, settings));
  // Builds the format in the order flags, width, precision, conversion. The shortest setting
  // selects g and wins over scientific; with neither set it is f. The slice [:29] applies the same
  // length limit as the engine.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "fills = ['', '0', '-', '+', ' ', '#', '-+', '0+ ']\n"
             "v = np.load('v.npy'); st = np.load('st.npy')\n"
             "with open('texts.txt', 'w') as f:\n"
             "    for x, (w, p, e, g, fi) in zip(v, st):\n"
             "        fmt = '%'\n"
             "        if w >= 0: fmt += fills[fi] + str(w)\n"
             "        if p >= 0: fmt += '.' + str(p)\n"
             "        fmt += 'g' if g else ('e' if e else 'f')\n"
             "        f.write((fmt % float(x))[:29] + '\\n')\n"));
  // The texts hold no line ends: one per line.
  std::vector<uint8_t> raw;
  {
    FILE* f = std::fopen((py.folder() + "/texts.txt").c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char buffer[4096];
    size_t n;
    // Reads in blocks until fread returns 0, so the file may be longer than the buffer.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      raw.insert(raw.end(), buffer, buffer + n);
    std::fclose(f);
  }
  std::vector<std::string> want;
  std::string line;
  // A line is stored when its end is met. The script ends each text with one, so nothing is left
  // in `line` afterwards, and an empty text would still count as a line.
  for (uint8_t ch : raw) {
    if (ch == '\n') {
      want.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(ch);
    }
  }
  // Must hold before the loop, which indexes `want` by the position in `texts`.
  ASSERT_EQ(texts.size(), want.size());
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(want[i], texts[i]) << "case " << i << " value " << values[i];
}

}  // namespace test_misc_ops_numpy
}  // namespace Ulmo
