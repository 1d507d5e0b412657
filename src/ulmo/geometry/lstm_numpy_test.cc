// LSTM and LSTMBlockCell: the shape rules, the commands of the cell's
// rewrite, the clip of the cell state, and whole cells through sessions at
// every thread count against numpy (gate order i, candidate, f, o). The
// sequence LSTM: its loops and final-state views, the repacking of weights
// kept in the parameter table, refusals, and whole sequences through
// sessions against a numpy LSTM in gate order (i, o, f, g), cross-checked
// with torch's LSTM (gates reordered). ULMO_FULL_SWEEP adds long sequences.
#include <algorithm>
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
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/region_oracle.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_lstm {

using TensorPtr = std::unique_ptr<Tensor>;

// The operators are checked at three depths: output shapes through SizeComputer, commands and
// regions through direct calls of the geometry computers, and values through one-operator models
// run in sessions. The direct calls need a backend for their GeometryContext, which the fixtures
// supply. The value tests write each case's arrays under names built from the case index, run one
// Python script over all cases, and then read results back by case and output index. The order of
// the operands, of the outputs and of the tuples in the script is thus shared between C++ and
// Python and must change on both sides together.
TEST(UlmoLstmShapeTest, OutputShapes) {
  registerEngineOnce();
  struct Case {
    const char* name;
    OpType type;
    int hidden;
    // In the input form the number of directions and the gate count come from the weights: X {7,
    // 3, 10} with W {2, 64, 10} has 2 directions and 64 = 4 * 16 gate rows, which gives Y {7, 2,
    // 3, 16} and two states of {2, 3, 16}.
    std::vector<std::vector<int>> inputs;
    int outputs;
    std::vector<std::vector<int>> want;  // empty: refused
  } kCases[] = {
      {"parameter form", OpType::LSTM, 16, {{2, 5, 1, 8}}, 1, {{2, 5, 1, 16}}},
      {"input form",
       OpType::LSTM,
       16,
       {{7, 3, 10}, {2, 64, 10}, {2, 64, 16}, {2, 64}},
       3,
       {{7, 2, 3, 16}, {2, 3, 16}, {2, 3, 16}}},
      {"input form, empty sequence",
       OpType::LSTM,
       16,
       {{0, 3, 10}, {2, 64, 10}, {2, 64, 16}, {2, 64}},
       3,
       {}},
      {"input form, two outputs",
       OpType::LSTM,
       16,
       {{7, 3, 10}, {2, 64, 10}},
       2,
       {}},
      {"no hidden size", OpType::LSTM, 0, {{2, 5, 1, 8}}, 1, {}},
      {"block cell",
       OpType::LSTMBlockCell,
       0,
       {{4, 10}, {4, 32}, {4, 32}},
       7,
       std::vector<std::vector<int>>(7, {4, 32})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpParameterUnion param;
    // Without a hidden size the operator is packed with no parameter at all, so the case "no
    // hidden size" tests a missing table, not a zero stored in one.
    if (c.type == OpType::LSTM && c.hidden > 0) {
      LstmParamsT p;
      p.outputCount = c.hidden;
      param = testkit::makeParam(OpParameter::LstmParams, p);
    }
    const auto bytes = testkit::packOp(c.type, std::move(param));
    std::vector<TensorPtr> owned;
    std::vector<Tensor*> ins, outs;
    for (const auto& s : c.inputs) {
      owned.emplace_back(Tensor::create(s, kFloat32));
      ins.push_back(owned.back().get());
    }
    for (int i = 0; i < c.outputs; ++i) {
      // Outputs start as blank tensors of rank 4, and sizing has to replace the rank as well: the
      // states come out with 3 dimensions and the block cell's outputs with 2.
      owned.emplace_back(new Tensor(4));
      outs.push_back(owned.back().get());
    }
    const bool ok =
        SizeComputer::computeOutputSize(testkit::rootOp(bytes), ins, outs);
    // This stops a case whose sizing went the wrong way before its shapes are compared. For a
    // refused case the list is empty and the loop below does nothing.
    ASSERT_EQ(!c.want.empty(), ok);
    for (size_t i = 0; i < c.want.size(); ++i)
      EXPECT_EQ(c.want[i], outs[i]->shape()) << "output " << i;
  }
}

struct CellFixture {
  CellFixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Members are destroyed in reverse order, so the backend goes before the runtime that created
  // it.
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

// Only a positive clip takes effect; 0 and negative values both leave the cell state unbounded, as
// the command lists below confirm.
OpParameterUnion CellParam(float clip, float forgetBias, bool peephole) {
  LstmBlockCellParamsT p;
  p.cellClip = clip;
  p.forgetBias = forgetBias;
  p.usePeephole = peephole;
  return testkit::makeParam(OpParameter::LstmBlockCellParams, p);
}

// The op types and operations of the commands, in order: "M" MatMul,
// "+" "*" ">" "<" binaries, "s" sigmoid, "t" tanh, "?" Select.
std::string CommandKinds(const CommandList& list) {
  std::string kinds;
  for (const Command& c : list.body) {
    switch (c.op->type()) {
      case OpType::MatMul:
        kinds += 'M';
        break;
      case OpType::Select:
        kinds += '?';
        break;
      case OpType::UnaryOp:
        // Any unary code other than 30 is written as 't', and below any binary code other than 0,
        // 2 and 10 as '<'. A rewrite that uses another operation needs a letter of its own here,
        // or the strings can no longer tell them apart.
        kinds += c.op->main_as_UnaryOpParams()->opType() == 30 ? 's' : 't';
        break;
      case OpType::BinaryOp: {
        const int code = c.op->main_as_BinaryOpParams()->opType();
        kinds += code == 0 ? '+' : code == 2 ? '*' : code == 10 ? '>' : '<';
        break;
      }
      default:
        kinds += 'x';
    }
  }
  return kinds;
}

TEST(UlmoLstmBlockCellGeometryTest, CommandsFollowPeepholeAndClip) {
  CellFixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::LSTMBlockCell), 0);
  struct Case {
    const char* name;
    float clip;
    bool peephole;
    // Read against the formulas of the numpy script: "M+" is the product plus bias, "sst" the
    // input gate, the forget gate and the candidate, "**+" the new cell state, and "st*" the
    // output gate, the tanh and the hidden state. The clip inserts two comparisons and two selects
    // after the cell state. The peephole inserts "**++" before the first gates and "*+" before the
    // output gate, because that one looks at the new state.
    const char* kinds;
  } kCases[] = {
      // 11 commands without peephole and clip.
      {"neither", 0.0f, false, "M+sst**+st*"},
      {"negative clip", -1.0f, false, "M+sst**+st*"},
      {"clip", 3.0f, false, "M+sst**+><??st*"},
      {"peephole", 0.0f, true, "M+**++sst**+*+st*"},
  };
  // The inputs are x, the previous cell state, the previous hidden state, the weights, three
  // peephole vectors and the bias. The weights have in + h = 7 rows because x and the hidden state
  // are multiplied as one concatenated row, and 4 * h = 16 columns for the four gates.
  const int n = 2, in = 3, h = 4;
  std::vector<TensorPtr> owned;
  std::vector<Tensor*> ins, outs;
  for (const std::vector<int>& s : std::vector<std::vector<int>>{
           {n, in}, {n, h}, {n, h}, {in + h, 4 * h}, {h}, {h}, {h}, {4 * h}}) {
    owned.emplace_back(Tensor::create(s, kFloat32));
    ins.push_back(owned.back().get());
  }
  for (int i = 0; i < 7; ++i) {
    owned.emplace_back(Tensor::create({n, h}, kFloat32));
    outs.push_back(owned.back().get());
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = testkit::packOp(OpType::LSTMBlockCell,
                                       CellParam(c.clip, 1.0f, c.peephole));
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(
        computer->onCompute(testkit::rootOp(bytes), ins, outs, ctx, list));
    EXPECT_EQ(c.kinds, CommandKinds(list));
  }
  // Weights that do not span [x, h] are refused, not read past.
  owned.emplace_back(Tensor::create({in + h - 1, 4 * h}, kFloat32));
  std::vector<Tensor*> bad = ins;
  // The copy differs from the accepted inputs in the weights alone, with 6 rows where [x, h] is 7
  // wide, so the refusal can only come from them.
  bad[3] = owned.back().get();
  GeometryContext ctx(fx.backend, false, 0);
  CommandList list;
  const auto bytes =
      testkit::packOp(OpType::LSTMBlockCell, CellParam(3.0f, 1.0f, false));
  EXPECT_FALSE(
      computer->onCompute(testkit::rootOp(bytes), bad, outs, ctx, list));
}

std::vector<float> Random(size_t count, std::mt19937& rng, float scale = 1) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(count);
  for (float& x : v)
    x = d(rng);
  return v;
}

std::vector<testkit::Operand> CellOperands(int n,
                                           int in,
                                           int h,
                                           std::mt19937& rng) {
  // The previous cell state is drawn from a range four times as wide as the others, so the clips
  // of 3 and 0.5 have values to cut. The order is the one in which the script unpacks its eight
  // arrays.
  std::vector<testkit::Operand> ops = {
      testkit::operand({n, in}, Random(size_t(n) * in, rng), 0),
      testkit::operand({n, h}, Random(size_t(n) * h, rng, 4), 0),
      testkit::operand({n, h}, Random(size_t(n) * h, rng), 0),
      testkit::operand({in + h, 4 * h}, Random(size_t(in + h) * 4 * h, rng), 0),
      testkit::operand({h}, Random(h, rng), 0),
      testkit::operand({h}, Random(h, rng), 0),
      testkit::operand({h}, Random(h, rng), 0),
      testkit::operand({4 * h}, Random(4 * h, rng), 0)};
  // Without peephole connections the cell reads no peephole weights.
  for (int i = 4; i <= 6; ++i)
    ops[i].mayBeUnread = true;
  return ops;
}

// Previous cell states of 5, -4 and 1 carried through a forget gate that is
// fully open and an input gate that is shut: the clip of 3 gives 3, -3, 1.
TEST(UlmoLstmBlockCellGeometryTest, ClipBoundsTheCellState) {
  const int n = 1, in = 1, h = 3;
  // All weights are zero, so the gates depend on the bias alone. It holds four blocks of h values
  // in the order input gate, candidate, forget gate, output gate, which puts the forget gate at 2
  // * h.
  std::vector<float> bias(4 * h, 0.0f);
  for (int j = 0; j < h; ++j) {
    bias[j] = -100.0f;         // input gate shut
    bias[2 * h + j] = 100.0f;  // forget gate open
  }
  std::vector<testkit::Operand> ops = {
      testkit::operand({n, in}, std::vector<float>{0.5f}, 0),
      testkit::operand({n, h}, std::vector<float>{5.0f, -4.0f, 1.0f}, 0),
      testkit::operand({n, h}, std::vector<float>(h, 0.0f), 0),
      testkit::operand({in + h, 4 * h}, std::vector<float>((in + h) * 4 * h),
                       0),
      testkit::operand({h}, std::vector<float>(h), 0),
      testkit::operand({h}, std::vector<float>(h), 0),
      testkit::operand({h}, std::vector<float>(h), 0),
      testkit::operand({4 * h}, bias, 0)};
  for (int i = 4; i <= 6; ++i)
    ops[i].mayBeUnread = true;
  // The second round runs with the clip switched off and must return the carried states unchanged.
  // Without it, a cell that lost these values for another reason could go unnoticed.
  for (float clip : {3.0f, 0.0f}) {
    SCOPED_TRACE(clip);
    const testkit::Outcome got =
        testkit::runModel(testkit::oneOpModel(OpType::LSTMBlockCell, ops,
                                              CellParam(clip, 1.0f, false), 7),
                          ops, 1);
    ASSERT_EQ(Success, got.code);
    // The first output is in bytes and the other six are in moreBytes, so moreBytes[0] is output
    // 1, the cell state.
    ASSERT_EQ(size_t{6}, got.moreBytes.size());
    std::vector<float> cell(h);
    std::memcpy(cell.data(), got.moreBytes[0].data(), sizeof(float) * h);
    const std::vector<float> want = clip > 0
                                        ? std::vector<float>{3.0f, -3.0f, 1.0f}
                                        : std::vector<float>{5.0f, -4.0f, 1.0f};
    // The comparison is exact. The candidate is tanh(0) = 0 and adds nothing, so the forget gate
    // has to reach 1 without any remainder.
    EXPECT_EQ(want, cell);
  }
}

TEST(UlmoLstmBlockCellNumpyTest, CellsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  struct Case {
    int n, in, h;
    float clip, forgetBias;
    bool peephole;
  } kCases[] = {
      {3, 5, 4, 3.0f, 1.0f, false},
      {2, 7, 6, 0.5f, 0.25f, true},
      {1, 4, 3, 0.0f, 1.0f, true},
  };
  // All cases draw from this one generator, so inserting a case changes the data of those after
  // it.
  std::mt19937 rng(153);
  test::PyOracle py;
  std::vector<std::vector<testkit::Operand>> operands;
  std::string flags = "cases = [";
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    operands.push_back(CellOperands(c.n, c.in, c.h, rng));
    for (size_t j = 0; j < operands[k].size(); ++j) {
      const auto& o = operands[k][j];
      // Operands store raw bytes, so the floats are recovered by memcpy and Python gets exactly
      // the values that the model will read.
      std::vector<float> v(o.bytes.size() / 4);
      std::memcpy(v.data(), o.bytes.data(), o.bytes.size());
      ASSERT_TRUE(
          py.PutFloat32("c" + std::to_string(k) + "_" + std::to_string(j), v,
                        std::vector<int64_t>(o.dims.begin(), o.dims.end())));
    }
    // std::to_string prints six decimals, which represents these clips and biases exactly; a much
    // smaller value would reach the script as 0. The flag arrives as 0 or 1, which Python takes as
    // a truth value.
    flags += "(" + std::to_string(c.clip) + "," + std::to_string(c.forgetBias) +
             "," + std::to_string(c.peephole) + "),";
  }
  flags += "]\n";
  // The script saves its results in the operator's output order: input gate, cell state, forget
  // gate, output gate, candidate, tanh of the cell state, hidden state. It computes in double from
  // the float32 inputs, so its own rounding plays no part in the tolerance used below.
  const std::string script =
      "import numpy as np\n" + flags +
      "sig = lambda v: 1.0 / (1.0 + np.exp(-v))\n"
      "for k, (clip, fb, peep) in enumerate(cases):\n"
      "  x, cp, hp, w, wi, wf, wo, b = [np.load('c%d_%d.npy' % (k, j))"
      ".astype(np.float64) for j in range(8)]\n"
      "  H = hp.shape[1]\n"
      "  z = np.concatenate([x, hp], axis=1) @ w + b\n"
      "  z0, z1, z2, z3 = [z[:, g * H:(g + 1) * H] for g in range(4)]\n"
      "  i = sig(z0 + cp * wi) if peep else sig(z0)\n"
      "  f = sig(z2 + fb + cp * wf) if peep else sig(z2 + fb)\n"
      "  ci = np.tanh(z1)\n"
      "  cs = ci * i + cp * f\n"
      "  if clip > 0: cs = np.clip(cs, -clip, clip)\n"
      "  o = sig(cs * wo + z3) if peep else sig(z3)\n"
      "  co = np.tanh(cs)\n"
      "  for j, v in enumerate([i, cs, f, o, ci, co, co * o]):\n"
      "    np.save('y%d_%d.npy' % (k, j), v)\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    SCOPED_TRACE(k);
    const auto model =
        testkit::oneOpModel(OpType::LSTMBlockCell, operands[k],
                            CellParam(c.clip, c.forgetBias, c.peephole), 7);
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[k], &got, &why))
        << why;
    ASSERT_EQ(size_t{6}, got.moreBytes.size());
    for (int j = 0; j < 7; ++j) {
      SCOPED_TRACE(j);
      // Output 0 has its own field, so the others are shifted down by one.
      const std::vector<uint8_t>& bytes =
          j == 0 ? got.bytes : got.moreBytes[j - 1];
      std::vector<float> g(bytes.size() / 4);
      std::memcpy(g.data(), bytes.data(), bytes.size());
      const std::vector<double> want =
          py.GetAsDoubles("y" + std::to_string(k) + "_" + std::to_string(j));
      ASSERT_EQ(want.size(), g.size());
      // The engine's sigmoid and tanh are within 3.5e-4 (relative) of the
      // exact functions; a hidden state compounds two of them.
      for (size_t e = 0; e < g.size(); ++e)
        ASSERT_NEAR(want[e], g[e], 1e-3 * (1 + std::fabs(want[e]))) << e;
    }
  }
}

// ---- LSTM over a sequence -------------------------------------------------

OpParameterUnion LstmParam(int hidden) {
  LstmParamsT p;
  p.outputCount = hidden;
  return testkit::makeParam(OpParameter::LstmParams, p);
}

// Returns null for a command that is not a While operator, so one null check in a test covers both
// a wrong operator and a missing loop parameter.
const LoopParams* LoopOf(const Command& c) {
  return c.op && c.op->type() == OpType::While ? mainAsLoop(c.op) : nullptr;
}

// The tensors belong to the derived part and are therefore destroyed before the backend and
// runtime in the base.
struct SequenceFixture : CellFixture {
  Tensor* make(const std::vector<int>& shape) {
    owned.emplace_back(Tensor::create(shape, kFloat32));
    return owned.back().get();
  }
  std::vector<TensorPtr> owned;
};

TEST(UlmoLstmGeometryTest, LoopsAndFinalStates) {
  SequenceFixture fx;
  // The loop rewrite is found at level 2 only. Where nothing is registered, search falls back to
  // the default computer, so the test first makes sure that it did not get that one.
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::LSTM), 2);
  ASSERT_NE(GeometryComputerRegistry::instance()->defaultComputer(), computer);
  // Other levels keep the operator whole.
  for (int level : {0, 1}) {
    EXPECT_EQ(GeometryComputerRegistry::instance()->defaultComputer(),
              GeometryComputer::search(static_cast<int>(OpType::LSTM), level));
  }
  struct Case {
    int t, b, in, h, d;
    bool initial;
  } kCases[] = {{3, 2, 4, 5, 2, false}, {1, 3, 2, 4, 1, true}};
  // The parameter gives a hidden size of 0 and the rewrite must still succeed, so it has to take
  // its sizes from the tensors' shapes.
  const auto bytes = testkit::packOp(OpType::LSTM, LstmParam(0));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.t);
    const int bh = c.b * c.h;
    // W and R have 4 * h rows per direction, one block of h for each gate, and the bias has one
    // value per row. The optional pair is the initial hidden state followed by the initial cell
    // state.
    std::vector<Tensor*> ins = {
        fx.make({c.t, c.b, c.in}), fx.make({c.d, 4 * c.h, c.in}),
        fx.make({c.d, 4 * c.h, c.h}), fx.make({c.d, 4 * c.h})};
    if (c.initial) {
      ins.push_back(fx.make({c.d, c.b, c.h}));
      ins.push_back(fx.make({c.d, c.b, c.h}));
    }
    Tensor* y = fx.make({c.t, c.d, c.b, c.h});
    std::vector<Tensor*> outs = {y, fx.make({c.d, c.b, c.h}),
                                 fx.make({c.d, c.b, c.h})};
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    ASSERT_TRUE(
        computer->onCompute(testkit::rootOp(bytes), ins, outs, ctx, list));
    // Each direction adds three loops in a fixed order: one that reads X, W and the bias, one for
    // the first time step, and one for the later steps. The indices 3 * dir + 0, 1 and 2 below
    // rely on this.
    ASSERT_EQ(size_t(3 * c.d), list.body.size());
    const auto& hidden = TensorUtils::describe(outs[1])->regions;
    const auto& cell = TensorUtils::describe(outs[2])->regions;
    ASSERT_EQ(size_t(c.d), hidden.size());
    ASSERT_EQ(size_t(c.d), cell.size());
    for (int dir = 0; dir < c.d; ++dir) {
      SCOPED_TRACE(dir);
      const LoopParams* first = LoopOf(list.body[3 * dir + 1]);
      const LoopParams* rest = LoopOf(list.body[3 * dir + 2]);
      ASSERT_TRUE(first && rest && LoopOf(list.body[3 * dir]));
      // With initial states the first step reads them and the recurrence.
      EXPECT_EQ(c.initial ? 12 : 7, first->tensorCount());
      // The first step has its own command, so T - 1 steps remain. With T = 1 the loop is still
      // emitted and runs 0 times.
      EXPECT_EQ(c.t - 1, rest->loopCount());
      // A step reads the state written by the step before it, so the iterations must not be spread
      // over threads.
      EXPECT_FALSE(rest->parallel());
      // The final hidden state is Y's last step written: time T - 1 going
      // forward, time 0 going backward.
      EXPECT_EQ(y, hidden[dir].origin);
      // Y is laid out as {T, D, B, H}, so one direction of one step is a block of B * H. In the
      // first case that is 10: the forward state starts at 10 * (2 * 2 + 0) = 40 and the backward
      // one at 10 * (0 + 1) = 10.
      EXPECT_EQ(bh * (c.d * (dir == 0 ? c.t - 1 : 0) + dir),
                hidden[dir].src.offset);
      EXPECT_EQ(bh * dir, hidden[dir].dst.offset);
      // The final cell state is the cell tensor the recurrence updates.
      EXPECT_EQ(list.body[3 * dir + 2].inputs[3], cell[dir].origin);
      EXPECT_EQ(bh * dir, cell[dir].dst.offset);
    }
    if (c.d == 2) {
      // The backward direction reads X reversed in time: its row block 0
      // is time step T - 1.
      const Tensor* xrev = list.body[3].inputs[0];
      const auto& r = TensorUtils::describe(xrev)->regions;
      ASSERT_EQ(1u, r.size());
      // X holds its own positions as values and the target starts at -1, which is not among them,
      // so a row that the region failed to write is noticed. With T = 3 and rows of 8 values, row
      // 0 must begin with 16. Only the first value of each row is compared.
      std::vector<float> x(size_t(c.t) * c.b * c.in), got(x.size(), -1.0f);
      for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(i);
      ASSERT_TRUE(testkit::ApplyRegion(r[0], x, got));
      const int row = c.b * c.in;
      for (int t = 0; t < c.t; ++t) {
        EXPECT_EQ(x[size_t(c.t - 1 - t) * row], got[size_t(t) * row]) << t;
      }
    }
  }
}

TEST(UlmoLstmGeometryTest, InputFormRefusals) {
  SequenceFixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::LSTM), 2);
  // With h = 4 the weights need 16 rows, so {1, 16, 3} is a valid W for one direction, and the
  // cases with that shape and one direction fail only because of the inputs they drop.
  const int t = 2, b = 2, in = 3, h = 4;
  struct Case {
    const char* name;
    int drop;            // inputs dropped from the end
    std::vector<int> w;  // W's shape
    int directions;      // extent 1 of Y
  } kCases[] = {
      {"no bias", 1 + 2, {1, 16, 3}, 1},
      {"one initial state", 1, {1, 16, 3}, 1},
      {"weights of another width", 0, {1, 16, 2}, 1},
      {"one direction of weights for two", 0, {1, 16, 3}, 2},
      {"three directions", 0, {3, 16, 3}, 3},
  };
  const auto bytes = testkit::packOp(OpType::LSTM, LstmParam(0));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int d = c.directions;
    // Everything except W follows the case's direction count, so a W with one direction can be
    // combined with states and outputs for two.
    std::vector<Tensor*> ins = {fx.make({t, b, in}),    fx.make(c.w),
                                fx.make({d, 4 * h, h}), fx.make({d, 4 * h}),
                                fx.make({d, b, h}),     fx.make({d, b, h})};
    // The drop works from the end: 1 removes the initial cell state and leaves the hidden one
    // without its partner, while 3 removes both states and the bias.
    ins.resize(ins.size() - c.drop);
    std::vector<Tensor*> outs = {fx.make({t, d, b, h}), fx.make({d, b, h}),
                                 fx.make({d, b, h})};
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    EXPECT_FALSE(
        computer->onCompute(testkit::rootOp(bytes), ins, outs, ctx, list));
    // A refusal must come before any command is added, so that no half-built rewrite is left in
    // the list.
    EXPECT_TRUE(list.body.empty());
  }
}

// Weights kept in the table: stored gate blocks in the order i, f, o, g
// (separate blocks) or i, f, g, o (one packed block), into i, o, f, g.
struct TableSetup {
  bool packed = false;
  int biasValues = 8;        // per H: 4, 8, or 0 for no bias block
  int recurrentValues = -1;  // -1: 4H * H
};

// The result depends only on the arguments and the seed, so a second call with the same ones
// yields equal blocks. The packed form puts W, R and two bias vectors into one block: in = 3 and h
// = 2 give 8 rows, so 24 + 16 + 16 = 56 values.
LstmParamsT TableParams(int in, int h, const TableSetup& s, uint32_t seed) {
  std::mt19937 rng(seed);
  LstmParamsT p;
  p.outputCount = h;
  const int gates = 4 * h;
  p.weightI = std::make_unique<BlobT>();
  if (s.packed) {
    p.weightI->dims = {(in + h + 2) * gates};
    p.weightI->floatData = Random(size_t(in + h + 2) * gates, rng);
  } else {
    p.weightI->dims = {gates, in};
    p.weightI->floatData = Random(size_t(gates) * in, rng);
    p.weightH = std::make_unique<BlobT>();
    p.weightH->dims = {gates, h};
    // A case can ask for fewer values than the dims claim, which makes the dims look right while
    // the data is short.
    p.weightH->floatData = Random(
        s.recurrentValues < 0 ? size_t(gates) * h : s.recurrentValues, rng);
  }
  // The packed block has room for its bias vectors even when a separate bias is added here; the
  // test then expects the separate one to be used.
  if (s.biasValues > 0) {
    p.bias = std::make_unique<BlobT>();
    p.bias->dims = {s.biasValues * h};
    p.bias->floatData = Random(size_t(s.biasValues) * h, rng);
  }
  return p;
}

// The blocks of `stored` (four of `block` values, gates named by `order`)
// in the gate order i, o, f, g.
std::vector<float> InGateOrder(const float* stored,
                               size_t block,
                               const std::string& order) {
  // For the order "ifgo" the blocks are taken from positions 0, 3, 1, 2, and for "ifog" from 0, 2,
  // 1, 3. The order must name all four gates, since a letter that is not found would give a
  // position far outside the data.
  std::vector<float> out;
  for (char gate : std::string("iofg")) {
    const float* from = stored + order.find(gate) * block;
    out.insert(out.end(), from, from + block);
  }
  return out;
}

std::vector<float> Values(const Tensor* t) {
  return std::vector<float>(t->host<float>(),
                            t->host<float>() + t->elementSize());
}

TEST(UlmoLstmGeometryTest, TableWeightsRepackedOnce) {
  SequenceFixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::LSTM), 2);
  const int n = 2, len = 3, in = 3, h = 2, gates = 4 * h;
  struct Case {
    const char* name;
    TableSetup setup;
  } kCases[] = {
      {"separate, bias of 8H summed", {false, 8}},
      {"separate, bias of 4H", {false, 4}},
      {"packed, bias after R", {true, 0}},
      {"packed, separate bias", {true, 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // This copy serves the expected values, and the operator is packed from a second call below.
    // Both must pass the same seed, 32, or the comparison would be between unrelated weights.
    const LstmParamsT p = TableParams(in, h, c.setup, 32);
    const std::string order = c.setup.packed ? "ifgo" : "ifog";
    const float* wi = p.weightI->floatData.data();
    const std::vector<float> wantW = InGateOrder(wi, size_t(h) * in, order);
    // In the packed block R begins right after W, at gates * in = 24.
    const std::vector<float> wantR = InGateOrder(
        c.setup.packed ? wi + gates * in : p.weightH->floatData.data(),
        size_t(h) * h, order);
    // Two bias vectors are summed, wherever they are kept.
    const float* b1 =
        c.setup.biasValues ? p.bias->floatData.data() : wi + (in + h) * gates;
    std::vector<float> bias(b1, b1 + gates);
    // A bias of 8H and the one inside the packed block both consist of two vectors in a row, and
    // only a bias of 4H has a single vector. The sum is taken in the stored gate order and
    // reordered afterwards.
    if (c.setup.biasValues != 4) {
      for (int i = 0; i < gates; ++i)
        bias[i] += b1[gates + i];
    }
    const std::vector<float> wantBias = InGateOrder(bias.data(), h, order);

    const auto bytes = testkit::packOp(
        OpType::LSTM, testkit::makeParam(OpParameter::LstmParams,
                                         TableParams(in, h, c.setup, 32)));
    Tensor* x = fx.make({n, len, 1, in});
    Tensor* y = fx.make({n, len, 1, h});
    // The context spans both rounds while every round starts with a new list, so constants that
    // are to be found again must be held somewhere other than in the list.
    GeometryContext ctx(fx.backend, false, 0);
    const Tensor* first[3] = {};
    for (int resize = 0; resize < 2; ++resize) {
      CommandList list;
      ASSERT_TRUE(
          computer->onCompute(testkit::rootOp(bytes), {x}, {y}, ctx, list));
      ASSERT_EQ(3u, list.body.size());
      // The positions follow the order of the three loops: the first reads W and the bias, and the
      // loop over the later steps reads R.
      const Tensor* made[3] = {list.body[0].inputs[1], list.body[2].inputs[1],
                               list.body[0].inputs[2]};
      if (resize == 0) {
        EXPECT_EQ(wantW, Values(made[0]));
        EXPECT_EQ(wantR, Values(made[1]));
        EXPECT_EQ(wantBias, Values(made[2]));
        // Only the addresses are kept. In the second round equal pointers show that the constants
        // were taken over and not built again with equal contents.
        std::copy(made, made + 3, first);
      } else {
        // A later resize takes the constants made by the first.
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(first[k], made[k]) << k;
      }
    }
    // An input of another width would read those constants past their
    // ends.
    CommandList list;
    EXPECT_FALSE(computer->onCompute(testkit::rootOp(bytes),
                                     {fx.make({n, len, 1, in + 1})}, {y}, ctx,
                                     list));
  }
}

TEST(UlmoLstmGeometryTest, TableRefusals) {
  SequenceFixture fx;
  const GeometryComputer* computer =
      GeometryComputer::search(static_cast<int>(OpType::LSTM), 2);
  // With h = 2 a bias has to hold 8 or 16 values, so 10 fits neither form, and the short recurrent
  // block has 15 values where its dims {8, 2} call for 16.
  const int in = 3, h = 2;
  struct Case {
    const char* name;
    TableSetup setup;
  } kCases[] = {
      {"bias of 5H", {false, 5}},
      {"separate weights, no bias anywhere", {false, 0}},
      {"recurrent weights short", {false, 8, 4 * h * h - 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = testkit::packOp(
        OpType::LSTM, testkit::makeParam(OpParameter::LstmParams,
                                         TableParams(in, h, c.setup, 5)));
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    EXPECT_FALSE(computer->onCompute(testkit::rootOp(bytes),
                                     {fx.make({1, 2, 1, in})},
                                     {fx.make({1, 2, 1, h})}, ctx, list));
  }
}

// The cases are filled in by position. The shapes built from them give the meaning of the sizes: t
// steps, b sequences, input width in, hidden size h and d directions.
struct SequenceCase {
  const char* name;
  int t, b, in, h, d;
  bool initial;
  int outputs;     // 1 or 3
  int form;        // 0 tensors; table 1 separate blocks, 2 packed
  int biasValues;  // table form, per H
};

// Operands in the model's order (the table form reads only X; its blocks
// go to the script as extra arrays named after the operands).
std::vector<testkit::Operand> SequenceOperands(const SequenceCase& c,
                                               std::mt19937& rng) {
  const float kWeight = 0.6f;
  std::vector<testkit::Operand> ops;
  if (c.form != 0) {
    // The table form takes X batch first, {b, t, 1, in}, whereas the tensor form below takes time
    // first, {t, b, in}. The script transposes the former before its loop.
    ops.push_back(testkit::operand({c.b, c.t, 1, c.in},
                                   Random(size_t(c.b) * c.t * c.in, rng), 0));
    return ops;
  }
  const int g = 4 * c.h;
  ops.push_back(testkit::operand({c.t, c.b, c.in},
                                 Random(size_t(c.t) * c.b * c.in, rng), 0));
  ops.push_back(testkit::operand(
      {c.d, g, c.in}, Random(size_t(c.d) * g * c.in, rng, kWeight), 0));
  ops.push_back(testkit::operand(
      {c.d, g, c.h}, Random(size_t(c.d) * g * c.h, rng, kWeight), 0));
  ops.push_back(testkit::operand({c.d, g}, Random(size_t(c.d) * g, rng), 0));
  if (c.initial) {
    // The hidden state comes first and the cell state second, which the script reads as arrays 4
    // and 5.
    for (int k = 0; k < 2; ++k) {
      ops.push_back(testkit::operand(
          {c.d, c.b, c.h}, Random(size_t(c.d) * c.b * c.h, rng, 2), 0));
    }
  }
  return ops;
}

// The byte count must be a multiple of 4, because the vector's size is rounded down while the copy
// uses the full count. The guard avoids calling memcpy with the null pointers that empty vectors
// may return.
std::vector<float> FloatsOf(const std::vector<uint8_t>& bytes) {
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty())
    std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

TEST(UlmoLstmNumpyTest, SequencesMatchNumpyAndTorch) {
  // torch is needed in the short run as well, since it confirms the numpy reference in every case.
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  std::vector<SequenceCase> cases = {
      {"forward", 3, 2, 4, 5, 1, false, 3, 0, 0},
      {"both directions, initial states", 4, 3, 3, 6, 2, true, 3, 0, 0},
      // One step: the loop of the later steps runs 0 times.
      {"one step, both directions", 1, 2, 3, 4, 2, false, 3, 0, 0},
      {"hidden state only, H 3", 3, 1, 5, 3, 1, true, 1, 0, 0},
      {"table, separate blocks", 3, 2, 4, 5, 1, false, 1, 1, 8},
      {"table, packed", 2, 3, 3, 4, 1, false, 1, 2, 0},
  };
  // The long cases come last, so the shorter ones keep their random data whether or not the sweep
  // is on.
  if (full) {
    cases.push_back({"long", 64, 3, 16, 32, 2, true, 3, 0, 0});
    cases.push_back({"long table", 200, 1, 8, 20, 1, false, 1, 1, 4});
  }
  std::mt19937 rng(150);
  test::PyOracle py;
  std::vector<std::vector<testkit::Operand>> operands;
  std::vector<OpParameterUnion> params;
  std::string flags = "cases = [";
  for (size_t k = 0; k < cases.size(); ++k) {
    const SequenceCase& c = cases[k];
    operands.push_back(SequenceOperands(c, rng));
    const std::string prefix = "c" + std::to_string(k) + "_";
    const auto& ops = operands.back();
    for (size_t j = 0; j < ops.size(); ++j) {
      ASSERT_TRUE(py.PutFloat32(
          prefix + std::to_string(j), FloatsOf(ops[j].bytes),
          std::vector<int64_t>(ops[j].dims.begin(), ops[j].dims.end())));
    }
    if (c.form == 0) {
      params.push_back(LstmParam(c.h));
    } else {
      TableSetup setup;
      setup.packed = c.form == 2;
      setup.biasValues = c.biasValues;
      // The table blocks come from a seed of their own for each case and take nothing from the
      // shared generator, so their sizes do not influence the operands of later cases.
      LstmParamsT p = TableParams(c.in, c.h, setup, 700 + k);
      ASSERT_TRUE(py.PutFloat32(prefix + "wi", p.weightI->floatData,
                                {int64_t(p.weightI->floatData.size())}));
      // Blocks that the table does not have are not written, and the script must not load them: it
      // takes R from the packed block for form 2, and the bias from there when biasValues is 0.
      if (p.weightH) {
        ASSERT_TRUE(py.PutFloat32(prefix + "wh", p.weightH->floatData,
                                  {int64_t(p.weightH->floatData.size())}));
      }
      if (p.bias) {
        ASSERT_TRUE(py.PutFloat32(prefix + "b", p.bias->floatData,
                                  {int64_t(p.bias->floatData.size())}));
      }
      // This has to follow the writes above, because moving p gives its blocks away.
      params.push_back(
          testkit::makeParam(OpParameter::LstmParams, std::move(p)));
    }
    // The tuple's order is the one in which the script's loop unpacks it: form, directions, hidden
    // size, initial states, bias values.
    flags += "(" + std::to_string(c.form) + "," + std::to_string(c.d) + "," +
             std::to_string(c.h) + "," + std::to_string(c.initial) + "," +
             std::to_string(c.biasValues) + "),";
  }
  flags += "]\n";
  // The reference keeps the engine's gate order (i, o, f, g); torch's LSTM
  // takes (i, f, g, o) and a second bias, left at zero.
  const std::string script =
      "import numpy as np, torch\n"
      "torch.set_num_threads(1)\n" +
      flags +
      "sig = lambda v: 1.0 / (1.0 + np.exp(-v))\n"
      "def gates(m, H, order):\n"
      "  m = m.reshape(4, H, -1)\n"
      "  return np.concatenate([m[order.index(g)] for g in 'iofg'])\n"
      "for k, (form, D, H, init, bias_n) in enumerate(cases):\n"
      "  L = lambda n: np.load('c%d_%s.npy' % (k, n)).astype(np.float64)\n"
      "  if form == 0:\n"
      "    x, W, R, b = L(0), L(1), L(2), L(3)\n"
      "    T, B, I = x.shape\n"
      "  else:\n"
      "    x = L(0)[:, :, 0, :].transpose(1, 0, 2)\n"
      "    T, B, I = x.shape; G = 4 * H; wi = L('wi')\n"
      "    order = 'ifgo' if form == 2 else 'ifog'\n"
      "    W = wi[:G * I]\n"
      "    R = wi[G * I:G * (I + H)] if form == 2 else L('wh')\n"
      "    bb = L('b') if bias_n else wi[G * (I + H):]\n"
      "    b = bb[:G] + (bb[G:] if bb.size == 2 * G else 0)\n"
      "    W = gates(W, H, order).reshape(1, G, I)\n"
      "    R = gates(R, H, order).reshape(1, G, H)\n"
      "    b = gates(b, H, order).reshape(1, G)\n"
      "  h0 = L(4) if init else np.zeros((D, B, H))\n"
      "  c0 = L(5) if init else np.zeros((D, B, H))\n"
      "  Y = np.zeros((T, D, B, H)); hN = np.zeros((D, B, H)); "
      "cN = np.zeros((D, B, H))\n"
      "  for d in range(D):\n"
      "    h, c = h0[d], c0[d]\n"
      "    for t in (range(T) if d == 0 else range(T - 1, -1, -1)):\n"
      "      z = x[t] @ W[d].T + h @ R[d].T + b[d]\n"
      "      i, o, f = sig(z[:, :H]), sig(z[:, H:2 * H]), sig(z[:, 2 * H:3 * "
      "H])\n"
      "      c = f * c + i * np.tanh(z[:, 3 * H:])\n"
      "      h = o * np.tanh(c)\n"
      "      Y[t, d] = h\n"
      "    hN[d], cN[d] = h, c\n"
      "  lstm = torch.nn.LSTM(I, H, bidirectional=D == 2).double()\n"
      "  ti = ['iofg'.index(g) for g in 'ifgo']\n"
      "  to = lambda m: torch.from_numpy(\n"
      "      m.reshape(4, H, -1)[ti].reshape(m.shape).copy())\n"
      "  with torch.no_grad():\n"
      "    for d in range(D):\n"
      "      s = '_reverse' if d else ''\n"
      "      getattr(lstm, 'weight_ih_l0' + s).copy_(to(W[d]))\n"
      "      getattr(lstm, 'weight_hh_l0' + s).copy_(to(R[d]))\n"
      "      getattr(lstm, 'bias_ih_l0' + s).copy_(to(b[d]))\n"
      "      getattr(lstm, 'bias_hh_l0' + s).zero_()\n"
      "    out, (th, tc) = lstm(torch.from_numpy(x), (torch.from_numpy(h0), "
      "torch.from_numpy(c0)))\n"
      "  tY = out.numpy().reshape(T, B, D, H).transpose(0, 2, 1, 3)\n"
      "  for j, (a, t) in enumerate([(Y, tY), (hN, th.numpy()), (cN, "
      "tc.numpy())]):\n"
      "    if form != 0 and j == 0:\n"
      "      a, t = [v[:, 0].transpose(1, 0, 2)[:, :, None, :] for v in (a, "
      "t)]\n"
      "    np.save('y%d_%d.npy' % (k, j), a)\n"
      "    np.save('t%d_%d.npy' % (k, j), t)\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  // This is only reported at the end, as an absolute error; the assertions in the loop decide the
  // result.
  double worst = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const SequenceCase& c = cases[k];
    SCOPED_TRACE(c.name);
    // The parameter is moved out, so each entry of params can be used for one model only.
    const auto model = testkit::oneOpModel(OpType::LSTM, operands[k],
                                           std::move(params[k]), c.outputs);
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[k], &got, &why))
        << why;
    ASSERT_EQ(size_t(c.outputs - 1), got.moreBytes.size());
    for (int j = 0; j < c.outputs; ++j) {
      SCOPED_TRACE(j);
      const std::vector<float> g =
          FloatsOf(j == 0 ? got.bytes : got.moreBytes[j - 1]);
      const std::string name = std::to_string(k) + "_" + std::to_string(j);
      // Names beginning with y hold the numpy reference and those beginning with t hold torch's
      // result. For the table form the script has already turned output 0 into the batch-first
      // shape {B, T, 1, H}, so all three arrays share one element order.
      const std::vector<double> want = py.GetAsDoubles("y" + name);
      const std::vector<double> torch = py.GetAsDoubles("t" + name);
      ASSERT_EQ(want.size(), g.size());
      // Both sizes are checked before the loop, which uses a single index for all three vectors.
      ASSERT_EQ(want.size(), torch.size());
      for (size_t e = 0; e < g.size(); ++e) {
        // The reference and torch agree in double; the engine's sigmoid
        // and tanh are within 3.5e-4 (relative) of the exact functions.
        ASSERT_NEAR(want[e], torch[e], 1e-9) << e;
        // The bound is absolute near zero and relative for large values: 1e-3 for an expected 0
        // and 3e-3 for an expected 2. It is tested after the comparison with torch, so a mistake
        // in the reference shows up there first and is not blamed on the engine.
        ASSERT_NEAR(want[e], g[e], 1e-3 * (1 + std::fabs(want[e]))) << e;
        worst = std::max(worst, std::fabs(want[e] - g[e]));
      }
    }
  }
  std::printf("LSTM sequences: %zu cases, worst error %.3g\n", cases.size(),
              worst);
}

}  // namespace test_lstm
}  // namespace Ulmo
