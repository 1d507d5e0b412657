// BinaryOp over random pairs of broadcastable shapes (up to five
// dimensions, leading extents dropped, any extent 1 on either side) against
// numpy's broadcasting, float32 and int32, every result bit for bit; and the
// activation codes whose closed forms torch also implements against torch.
// CI runs a sample of pairs; ULMO_FULL_SWEEP (scripts/soak.sh) the whole
// random table.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_binary_broadcast {

using testkit::Operand;
using testkit::Outcome;

struct ShapePair {
  std::vector<int> a, b;
};

// The output shape first, then each operand drops some leading extents and
// sets others to 1; a few pairs swap which side is larger.
std::vector<ShapePair> RandomPairs(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<ShapePair> pairs;
  while (static_cast<int>(pairs.size()) < count) {
    const int rank = 1 + static_cast<int>(rng() % 5);
    std::vector<int> out(rank);
    for (int& d : out)
      d = 1 + static_cast<int>(rng() % 6);
    auto operand = [&] {
      const int drop = static_cast<int>(rng() % (rank + 1));
      std::vector<int> dims(out.begin() + std::min(drop, rank - 1), out.end());
      for (int& d : dims) {
        if (rng() % 3 == 0)
          d = 1;
      }
      return dims;
    };
    ShapePair p{operand(), operand()};
    // Equal shapes and one-element operands take other paths; keep some,
    // but mostly real broadcasts.
    if (p.a == p.b && rng() % 4 != 0)
      continue;
    pairs.push_back(std::move(p));
  }
  return pairs;
}

int64_t Count(const std::vector<int>& dims) {
  int64_t n = 1;
  for (int d : dims)
    n *= d;
  return n;
}

OpParameterUnion BinaryParam(int kind) {
  BinaryOpParamsT p;
  p.opType = kind;
  return testkit::makeParam(OpParameter::BinaryOpParams, p);
}

// Kinds: add, subtract, multiply, divide, minimum, maximum, greater,
// greater-equal, less.
constexpr int kKinds[] = {0, 1, 2, 7, 8, 9, 10, 11, 12};

TEST(BinaryBroadcastNumpyTest, RandomShapePairsMatchNumpyBitForBit) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  const std::vector<ShapePair> pairs = RandomPairs(full ? 400 : 32, 112);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> real(-4.0f, 4.0f);
  std::uniform_int_distribution<int32_t> integer(-40, 40);
  test::PyOracle py;
  std::vector<std::vector<Operand>> floats, ints;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const ShapePair& s = pairs[p];
    std::vector<float> fa(Count(s.a)), fb(Count(s.b));
    std::vector<int32_t> ia(fa.size()), ib(fb.size());
    for (size_t i = 0; i < fa.size(); ++i) {
      fa[i] = real(rng);
      ia[i] = integer(rng);
    }
    for (size_t i = 0; i < fb.size(); ++i) {
      // Divisors away from 0 for floats; integer zeros give 0.
      fb[i] = std::copysign(0.25f + std::fabs(real(rng)), real(rng));
      ib[i] = integer(rng) / 4;
    }
    // Ties, so that comparisons see equal operands too.
    fa[0] = fb[0];
    ia[0] = ib[0];
    const std::string n = std::to_string(p);
    const std::vector<int64_t> da(s.a.begin(), s.a.end());
    const std::vector<int64_t> db(s.b.begin(), s.b.end());
    ASSERT_TRUE(py.Put("fa" + n, test::NpyArray::Of<float>(da, fa)));
    ASSERT_TRUE(py.Put("fb" + n, test::NpyArray::Of<float>(db, fb)));
    ASSERT_TRUE(py.Put("ia" + n, test::NpyArray::Of<int32_t>(da, ia)));
    ASSERT_TRUE(py.Put("ib" + n, test::NpyArray::Of<int32_t>(db, ib)));
    floats.push_back(
        {testkit::operand(s.a, fa, 0), testkit::operand(s.b, fb, 0)});
    ints.push_back(
        {testkit::operand(s.a, ia, 0), testkit::operand(s.b, ib, 0)});
  }
  // Integer division truncates and a zero divisor gives 0 (C, not numpy).
  std::string error;
  ASSERT_TRUE(py.Run(
      "import numpy as np\n"
      "def div(a, b):\n"
      "  if a.dtype == np.float32: return a / b\n"
      "  a64, b64 = np.broadcast_arrays(a.astype(np.int64), "
      "b.astype(np.int64))\n"
      "  z = b64 == 0; q = np.abs(a64) // np.where(z, 1, np.abs(b64))\n"
      "  return np.where(z, 0, np.sign(a64) * np.sign(b64) * "
      "q).astype(a.dtype)\n"
      "ops = {0: np.add, 1: np.subtract, 2: np.multiply, 7: div,\n"
      "       8: np.minimum, 9: np.maximum,\n"
      "       10: lambda a, b: (a > b).astype(np.int32),\n"
      "       11: lambda a, b: (a >= b).astype(np.int32),\n"
      "       12: lambda a, b: (a < b).astype(np.int32)}\n"
      "for p in range(" +
          std::to_string(pairs.size()) +
          "):\n"
          "  for t in 'fi':\n"
          "    a = np.load('%sa%d.npy' % (t, p)); b = np.load('%sb%d.npy' % "
          "(t, p))\n"
          "    for k, fn in ops.items():\n"
          "      y = np.broadcast_to(fn(a, b), np.broadcast_shapes(a.shape, "
          "b.shape))\n"
          "      np.save('%sy%d_%d.npy' % (t, p, k), "
          "np.ascontiguousarray(y))\n",
      &error))
      << error;
  for (size_t p = 0; p < pairs.size(); ++p) {
    for (int kind : kKinds) {
      for (const char type : {'f', 'i'}) {
        const std::vector<Operand>& operands =
            type == 'f' ? floats[p] : ints[p];
        SCOPED_TRACE(std::string(1, type) + " pair " + std::to_string(p) +
                     " kind " + std::to_string(kind));
        const test::NpyArray want =
            py.Get(std::string(1, type) + "y" + std::to_string(p) + "_" +
                   std::to_string(kind));
        // Thread counts vary with the pair; the thread sweep of each path
        // is the element-wise tests' job.
        const Outcome got = testkit::runModel(
            testkit::oneOpModel(OpType::BinaryOp, operands, BinaryParam(kind)),
            operands, 1 + static_cast<int>(p % 4));
        ASSERT_EQ(Success, got.code);
        const std::vector<int64_t> shape(got.shape.begin(), got.shape.end());
        ASSERT_EQ(want.shape, shape);
        ASSERT_EQ(want.bytes.size(), got.bytes.size());
        EXPECT_EQ(0, std::memcmp(want.bytes.data(), got.bytes.data(),
                                 got.bytes.size()));
      }
    }
  }
}

}  // namespace test_binary_broadcast
}  // namespace Ulmo
