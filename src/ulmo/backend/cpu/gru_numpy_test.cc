// RNNSequenceGRU against a numpy GRU written from the same equations (the
// candidate reads [x, r * h] through one matrix; the recurrent bias splits
// into the gates' [0, 2U) and the candidate's [2U, 3U)), run at every thread
// count; plus the refusals of weight blobs too small for the shapes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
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
namespace test_gru {

// Generates random weights for recurrent layer configurations, runs each as a one-operator model
// and checks the resulting states. Operand order ties everything together: the sequence is at
// index 0, five weight blobs per direction follow from index 1, and the optional initial states
// come last. The numpy script and the table of undersized blobs both address operands by these
// positions, so a change of order has to be made in all three places. Two of the tests need no
// numpy, as one compares the two directions with each other and the other expects only a failure
// code.
struct GruCase {
  const char* name;
  // The input sequence is t x n x i, and u is the number of units, which is the width of the
  // state.
  int t, n, i, u;
  // With keepAll the output has one entry per step; without it, the leading extent is 1 and only
  // the final states are returned.
  bool bidirectional, keepAll, linearBeforeReset, initialState;
  std::vector<int> shape;  // of output "y"
};

// The initial state has no flag here; its presence shows only as an additional operand at the end.
OpParameterUnion Param(const GruCase& c) {
  GruParamsT p;
  p.numUnits = c.u;
  p.isBidirectional = c.bidirectional;
  p.keepAllOutputs = c.keepAll;
  p.linearBeforeReset = c.linearBeforeReset;
  return testkit::makeParam(OpParameter::GruParams, p);
}

std::vector<float> Random(size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v)
    x = d(rng);
  return v;
}

// X, the weights of each direction, then the initial states.
std::vector<testkit::Operand> Operands(const GruCase& c,
                                       std::mt19937& rng,
                                       bool sameDirections = false) {
  std::vector<testkit::Operand> ops;
  ops.push_back(testkit::operand({c.t, c.n, c.i},
                                 Random(size_t(c.t) * c.n * c.i, rng), 0));
  // The gate and candidate matrices are applied to an input row joined with a state row, so both
  // have i + u rows.
  const int iu = c.i + c.u;
  // In order: gate weights, gate bias, candidate weights, candidate bias, recurrent bias. Gate
  // blobs are 2U wide because both gates share one matrix.
  const std::vector<std::vector<int>> shapes = {
      {iu, 2 * c.u}, {2 * c.u}, {iu, c.u}, {c.u}, {3 * c.u}};
  for (int d = 0; d < (c.bidirectional ? 2 : 1); ++d) {
    for (size_t k = 0; k < shapes.size(); ++k) {
      size_t count = 1;
      for (int e : shapes[k])
        count *= e;
      // The k-th forward blob sits at 1 + k, behind the sequence. Copying it draws nothing from
      // the generator.
      if (d == 1 && sameDirections)
        ops.push_back(ops[1 + k]);
      else
        ops.push_back(testkit::operand(shapes[k], Random(count, rng), 0));
    }
  }
  if (c.initialState) {
    // One state row per direction and batch entry, all forward rows first, so direction d and
    // entry b use row d * n + b.
    const int entries = (c.bidirectional ? 2 : 1) * c.n;
    ops.push_back(testkit::operand({entries, c.u},
                                   Random(size_t(entries) * c.u, rng), 0));
  }
  return ops;
}

std::vector<int64_t> Dims(const std::vector<int>& d) {
  return std::vector<int64_t>(d.begin(), d.end());
}

TEST(UlmoGruNumpyTest, SequencesMatchTheEquations) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Setting this environment variable, to any value, adds the two longer sequences.
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  std::vector<GruCase> cases = {
      // U below 4: every element-wise step takes the one-by-one tail.
      {"units 3", 4, 2, 5, 3, false, false, false, false, {1, 1, 2, 3}},
      // Keep-all with one output: only the steps, backward entries after
      // the forward ones.
      {"keep all", 3, 2, 3, 6, true, true, true, true, {3, 2, 2, 6}},
      // Without keep-all: the final states, 2N x U.
      {"final states", 4, 3, 4, 5, true, false, false, true, {1, 2, 3, 5}},
      {"linear before reset",
       2,
       1,
       7,
       9,
       false,
       true,
       true,
       false,
       {2, 1, 1, 9}},
  };
  if (full) {
    cases.push_back(
        {"long", 64, 3, 16, 32, true, true, false, true, {64, 2, 3, 32}});
    cases.push_back({"long final",
                     200,
                     1,
                     8,
                     20,
                     false,
                     false,
                     true,
                     false,
                     {1, 1, 1, 20}});
  }
  std::mt19937 rng(225);
  test::PyOracle py;
  std::vector<std::vector<testkit::Operand>> operands;
  // The settings become a Python list of tuples in the order the script unpacks them. Booleans
  // print as 0 or 1, so the first case reads (3,0,0,0,0).
  std::string flags = "cases = [";
  for (size_t k = 0; k < cases.size(); ++k) {
    const GruCase& c = cases[k];
    operands.push_back(Operands(c, rng));
    const auto& ops = operands.back();
    for (size_t j = 0; j < ops.size(); ++j) {
      std::vector<float> v(ops[j].bytes.size() / 4);
      std::memcpy(v.data(), ops[j].bytes.data(), ops[j].bytes.size());
      ASSERT_TRUE(
          py.PutFloat32("c" + std::to_string(k) + "_" + std::to_string(j), v,
                        Dims(ops[j].dims)));
    }
    flags += "(" + std::to_string(c.u) + "," + std::to_string(c.bidirectional) +
             "," + std::to_string(c.keepAll) + "," +
             std::to_string(c.linearBeforeReset) + "," +
             std::to_string(c.initialState) + "),";
  }
  flags += "]\n";
  // The first U gate values keep the old state and the rest reset it: with z = 0.25, h = 0.8 and c
  // = -0.4 the new state is 0.2 - 0.3 = -0.1. With linear before reset, r also scales the
  // recurrent candidate bias. The backward pass stores each state at the step it read, so its last
  // state lies at step 0. The initial states are operand 6 with one direction and 11 with two.
  const std::string script =
      "import numpy as np\n" + flags +
      "sig = lambda v: 1.0 / (1.0 + np.exp(-v))\n"
      "for k, (U, bi, keep, lbr, init) in enumerate(cases):\n"
      "  L = lambda j: np.load('c%d_%d.npy' % (k, j)).astype(np.float64)\n"
      "  x = L(0); T, N, I = x.shape; D = 2 if bi else 1\n"
      "  h0 = L(1 + 5 * D) if init else np.zeros((D * N, U))\n"
      "  steps = np.zeros((T, D, N, U)); final = np.zeros((D, N, U))\n"
      "  for d in range(D):\n"
      "    Wg, bg, Wc, bc, br = [L(1 + 5 * d + j) for j in range(5)]\n"
      "    for b in range(N):\n"
      "      h = h0[d * N + b].copy()\n"
      "      for t in (range(T) if d == 0 else range(T - 1, -1, -1)):\n"
      "        g = sig(np.concatenate([x[t, b], h]) @ Wg + bg + br[:2 * U])\n"
      "        z, r = g[:U], g[U:]\n"
      "        q = (r * br[2 * U:] if lbr else br[2 * U:]) + bc\n"
      "        c = np.tanh(np.concatenate([x[t, b], r * h]) @ Wc + q)\n"
      "        h = z * h + (1 - z) * c\n"
      "        steps[t, d, b] = h\n"
      "      final[d, b] = h\n"
      "  np.save('y%d.npy' % k, steps if keep else final[None])\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t k = 0; k < cases.size(); ++k) {
    const GruCase& c = cases[k];
    SCOPED_TRACE(c.name);
    const auto model =
        testkit::oneOpModel(OpType::RNNSequenceGRU, operands[k], Param(c));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[k], &got, &why))
        << why;
    EXPECT_EQ(c.shape, got.shape);
    const std::vector<double> want = py.GetAsDoubles("y" + std::to_string(k));
    const std::vector<float> g = got.as<float>();
    ASSERT_EQ(want.size(), g.size());
    // An absolute tolerance suits these values: each state is a weighted mean of the previous one
    // and a tanh, so it stays within -1 to 1. The first mismatch ends the test, as later steps
    // would inherit it.
    for (size_t j = 0; j < g.size(); ++j)
      ASSERT_NEAR(want[j], g[j], 1e-5) << j;
  }
}

// With one step, the backward direction reads the same row as the forward
// one: the same weights give the same bits, and each direction keeps its
// own initial state.
TEST(UlmoGruNumpyTest, OneStepBackwardEqualsForward) {
  // The initial state stays off because random rows would differ between the directions and break
  // the equality. The shape is empty as it is not checked here.
  const GruCase c = {"t1", 1, 3, 4, 5, true, false, false, false, {}};
  std::mt19937 rng(1);
  const auto ops = Operands(c, rng, /*sameDirections=*/true);
  testkit::Outcome got = testkit::runModel(
      testkit::oneOpModel(OpType::RNNSequenceGRU, ops, Param(c)), ops, 1);
  ASSERT_EQ(Success, got.code);
  const std::vector<float> y = got.as<float>();
  ASSERT_EQ(size_t{2 * 3 * 5}, y.size());
  // The 30 values are the 3 x 5 forward states followed by the 15 backward ones.
  for (int j = 0; j < 3 * 5; ++j)
    EXPECT_EQ(y[j], y[15 + j]) << j;
}

TEST(UlmoGruNumpyTest, RefusesWeightsTooSmall) {
  // Two directions and an initial state give 12 operands: forward blobs at 1 to 5, backward ones
  // at 6 to 10, the state at 11. Index 8 is thus the backward candidate matrix, and dropping six
  // leaves the sequence with the forward blobs alone.
  const GruCase base = {"", 2, 2, 3, 4, true, true, false, true, {}};
  struct Bad {
    const char* name;
    int input;     // operand to shrink, -1 none
    int dropLast;  // operands to drop from the end
  } kBad[] = {
      {"short gate weights", 1, 0},        {"short recurrent bias", 5, 0},
      {"short backward candidate", 8, 0},  {"short initial state", 11, 0},
      {"backward weights missing", -1, 6},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    std::mt19937 rng(3);
    auto ops = Operands(base, rng);
    if (b.input >= 0) {
      // Shape and bytes shrink together to a single float, so the operand agrees with itself and
      // is too small only for the layer.
      ops[b.input].dims = {1};
      ops[b.input].bytes.resize(4);
    }
    ops.resize(ops.size() - b.dropLast);
    // Whatever the run prints to stdout is captured and discarded, which keeps expected refusals
    // out of the test log.
    testing::internal::CaptureStdout();
    const testkit::Outcome got = testkit::runModel(
        testkit::oneOpModel(OpType::RNNSequenceGRU, ops, Param(base)), ops, 1);
    testing::internal::GetCapturedStdout();
    // Only success is ruled out; the particular error code is left open.
    EXPECT_NE(Success, got.code);
  }
}

}  // namespace test_gru
}  // namespace Ulmo
