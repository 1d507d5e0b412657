// LSTM and LSTMBlockCell: the shape rules, the commands of the cell's
// rewrite, the clip of the cell state, and whole cells through sessions at
// every thread count against numpy (gate order i, candidate, f, o).
#include <cmath>
#include <cstdint>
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
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_lstm {

using TensorPtr = std::unique_ptr<Tensor>;

TEST(UlmoLstmShapeTest, OutputShapes) {
  registerEngineOnce();
  struct Case {
    const char* name;
    OpType type;
    int hidden;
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
      owned.emplace_back(new Tensor(4));
      outs.push_back(owned.back().get());
    }
    const bool ok =
        SizeComputer::computeOutputSize(testkit::rootOp(bytes), ins, outs);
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
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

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
    const char* kinds;
  } kCases[] = {
      // 11 commands without peephole and clip.
      {"neither", 0.0f, false, "M+sst**+st*"},
      {"negative clip", -1.0f, false, "M+sst**+st*"},
      {"clip", 3.0f, false, "M+sst**+><??st*"},
      {"peephole", 0.0f, true, "M+**++sst**+*+st*"},
  };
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
  for (float clip : {3.0f, 0.0f}) {
    SCOPED_TRACE(clip);
    const testkit::Outcome got =
        testkit::runModel(testkit::oneOpModel(OpType::LSTMBlockCell, ops,
                                              CellParam(clip, 1.0f, false), 7),
                          ops, 1);
    ASSERT_EQ(Success, got.code);
    ASSERT_EQ(size_t{6}, got.moreBytes.size());
    std::vector<float> cell(h);
    std::memcpy(cell.data(), got.moreBytes[0].data(), sizeof(float) * h);
    const std::vector<float> want = clip > 0
                                        ? std::vector<float>{3.0f, -3.0f, 1.0f}
                                        : std::vector<float>{5.0f, -4.0f, 1.0f};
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
  std::mt19937 rng(153);
  test::PyOracle py;
  std::vector<std::vector<testkit::Operand>> operands;
  std::string flags = "cases = [";
  for (size_t k = 0; k < std::size(kCases); ++k) {
    const Case& c = kCases[k];
    operands.push_back(CellOperands(c.n, c.in, c.h, rng));
    for (size_t j = 0; j < operands[k].size(); ++j) {
      const auto& o = operands[k][j];
      std::vector<float> v(o.bytes.size() / 4);
      std::memcpy(v.data(), o.bytes.data(), o.bytes.size());
      ASSERT_TRUE(
          py.PutFloat32("c" + std::to_string(k) + "_" + std::to_string(j), v,
                        std::vector<int64_t>(o.dims.begin(), o.dims.end())));
    }
    flags += "(" + std::to_string(c.clip) + "," + std::to_string(c.forgetBias) +
             "," + std::to_string(c.peephole) + "),";
  }
  flags += "]\n";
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

}  // namespace test_lstm
}  // namespace Ulmo
