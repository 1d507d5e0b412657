// Every operator the CPU runtime accepts that takes a rank-4 tensor, run on a
// channel-first (NCHW) and on a packed (NC4HW4) input at batch 1 and 3 and
// 1, 2, 3, 4, 5 and 17 channels, each against a numpy float64 reference
// (one interpreter start for the table). The operator list is read from the
// registries, so an operator added later fails the test until it has a row
// here or is named, with the reason, among those left out.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_operator_layout_table {

using testkit::ModelBuilder;

// The two values go to addInput and operand as the layout of a tensor. The trace labels test a
// layout with `layout ?`, so channel-first has to stay zero for them to read correctly.
constexpr int kChannelFirst = 0;
constexpr int kPacked = 2;

// One input of a case.
struct Data {
  std::vector<int> dims;
  int dataType = 1;  // 1 float, 6 int8
  // Declared in the layout under test; otherwise always channel-first.
  bool followsLayout = true;
  // The data loop tests only for kPositive, which turns each draw d into |d| + 0.25. Integer data
  // is chosen by dataType 6 and not by this field, so an int8 input needs the dataType set.
  enum Values { kSigned, kPositive, kInt8 } values = kSigned;
  // Copied to mayBeUnread on the operand, for an input such as the second one of crop, whose shape
  // alone decides the answer.
  bool unread = false;  // only its shape is read
};

// One model of one op at one input shape. The reference is a Python
// expression over a0, a1, ... (the data inputs, float64 for float data)
// and c0, c1, ... (the int32 constants).
struct Case {
  // Filled in by the table test after the row's maker has run, as row name plus batch and
  // channels, for example "relu_n3_c17". A name set by a maker would be overwritten.
  std::string name;
  OpType type = OpType::ReLU;
  std::vector<Data> data;
  std::vector<std::vector<int32_t>> consts;
  std::vector<std::vector<int>> constDims;
  // A function rather than a finished union, because BuildModel runs twice for a case, once per
  // layout, and each model needs parameters of its own. When left empty, the operator gets a
  // default union.
  std::function<OpParameterUnion()> param;
  // Pasted between double quotes into a Python list and evaluated there, so it may hold neither a
  // double quote nor a line break. Single quotes are fine. Its result is compared in shape as well
  // as in values.
  std::string reference;
  int outputs = 1;
  int checked = 0;          // the output named "y"
  // Picks the C++ type the output bytes are read as. The values are then widened to double, so one
  // comparison serves the three types.
  char outputType = 'f';    // 'f' float, 'i' int32, 'b' int8
  // With the default, a reference of 0.5 allows an absolute error of 1e-5, and a reference of 200
  // allows 2e-3.
  double tolerance = 1e-5;  // relative to max(1, |reference|)
  // The op's inputs by position in (data..., constants...); empty: that
  // order.
  std::vector<int> order;
};

// A row makes the case of one input shape [N, C, H, W].
struct Row {
  // Read on its own by the registry test, which counts an operator as covered as soon as one row
  // has its type.
  OpType type;
  std::string name;
  // Called once for each batch and channel count. It has to set the data and the reference, and
  // may ignore H and W when the operator needs other extents, as space_to_depth does. The type is
  // already set when it runs.
  std::function<void(int N, int C, int H, int W, Case& c)> make;
};

// The tag is not deduced from the table type, so the caller must keep the two in step. The table
// need not carry the operator's own name: threshold passes an EluParams table.
template <typename T>
OpParameterUnion Param(OpParameter tag, T table) {
  return testkit::makeParam(tag, std::move(table));
}

OpParameterUnion AxisParam(int axis) {
  AxisParamsT p;
  p.axis = axis;
  return Param(OpParameter::AxisParams, p);
}

std::string S(int v) {
  return std::to_string(v);
}

// Nine significant digits are enough to tell any two float32 values apart. The longest entry, such
// as "-1.17549435e-38,", fits the buffer with room to spare. Python accepts the comma left after
// the last number, and an empty list gives an empty array.
std::string FloatList(const std::vector<float>& v) {
  std::string s = "np.array([";
  char buf[32];
  for (float x : v) {
    snprintf(buf, sizeof(buf), "%.9g,", x);
    s += buf;
  }
  return s + "], dtype=np.float64)";
}

// The ramp repeats after 7 entries, which keeps 17 channels in a small range. Because 7 is not a
// multiple of the block size 4, neighbouring blocks get different values in the same lane: entry 0
// is first, entry 4 is first + 4 * step. A kernel that reuses the first block's parameters
// therefore shows up.
std::vector<float> Ramp(int n, float first, float step) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = first + step * static_cast<float>(i % 7);
  return v;
}

// Looser bound for the rows whose reference goes through an exponential, against 1e-5 for the
// others.
constexpr double kExp = 3e-4;

// Builds the table in a fixed order and runs none of the makers. The order matters to the table
// test, which numbers its files by case and draws the data of all cases from one generator.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto add = [&](OpType type, std::string name,
                 std::function<void(int, int, int, int, Case&)> make) {
    rows.push_back({type, std::move(name), std::move(make)});
  };
  // The remaining fields keep their defaults, so this is a signed float input declared in the
  // layout under test.
  auto x = [](int N, int C, int H, int W) { return Data{{N, C, H, W}}; };

  add(OpType::ReLU, "relu", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    ReluParamsT p;
    p.slope = 0.125f;
    // The table is captured by copy because param is called from BuildModel, after the maker and
    // its local p are gone. The other rows do the same.
    c.param = [p] { return Param(OpParameter::ReluParams, p); };
    c.reference = "np.where(a0 > 0, a0, 0.125 * a0)";
  });
  // Both bounds lie inside the data range of -2 to 2, so values are clamped at either end and some
  // pass unchanged.
  add(OpType::ReLU6, "relu6", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    Relu6ParamsT p;
    p.minValue = -1.0f;
    p.maxValue = 1.5f;
    c.param = [p] { return Param(OpParameter::Relu6Params, p); };
    c.reference = "np.clip(a0, -1, 1.5)";
  });
  add(OpType::PReLU, "prelu", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    PReluParamsT p;
    p.slopeCount = C;
    // One slope per channel, which the reference reshapes to [1, C, 1, 1] to line up with the
    // channel axis. A single shared slope would not reveal a mix-up of lanes.
    p.slopes = Ramp(C, 0.125f, 0.25f);
    c.param = [p] { return Param(OpParameter::PReluParams, p); };
    c.reference = "np.where(a0 > 0, a0, a0 * " + FloatList(p.slopes) +
                  ".reshape(1, -1, 1, 1))";
  });
  add(OpType::Sigmoid, "sigmoid", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    c.reference = "1 / (1 + np.exp(-a0))";
    c.tolerance = kExp;
  });
  add(OpType::TanH, "tanh", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    c.reference = "np.tanh(a0)";
    c.tolerance = kExp;
  });
  add(OpType::ELU, "elu", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    EluParamsT p;
    p.alpha = 0.5f;
    c.param = [p] { return Param(OpParameter::EluParams, p); };
    c.reference = "np.where(a0 > 0, a0, 0.5 * (np.exp(a0) - 1))";
    c.tolerance = kExp;
  });
  add(OpType::Selu, "selu", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    SeluParamsT p;
    p.scale = 1.5f;
    p.alpha = 0.5f;
    c.param = [p] { return Param(OpParameter::SeluParams, p); };
    c.reference = "1.5 * np.where(a0 > 0, a0, 0.5 * (np.exp(a0) - 1))";
    c.tolerance = kExp;
  });
  add(OpType::Threshold, "threshold", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // This operator takes its threshold from the alpha of an EluParams table. The comparison is
    // strict, and the output is 0 or 1 rather than the input value.
    EluParamsT p;
    p.alpha = 0.25f;
    c.param = [p] { return Param(OpParameter::EluParams, p); };
    c.reference = "(a0 > 0.25).astype(np.float64)";
  });
  for (int code : {0, 1, 4, 7}) {
    add(OpType::UnaryOp, "unary" + S(code),
        [code](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          UnaryOpParamsT p;
          p.opType = code;
          c.param = [p] { return Param(OpParameter::UnaryOpParams, p); };
          // Indexed by the operation code, so only positions 0, 1, 4 and 7 are filled. A code
          // added to the loop needs its expression here too: an empty one is a Python syntax error
          // and stops the script for the whole table.
          const char* refs[] = {"np.abs(a0)", "-a0", "", "",
                                "a0 * a0",    "",    "", "np.exp(a0)"};
          c.reference = refs[code];
          c.tolerance = code == 7 ? kExp : 1e-5;
        });
  }
  // [N, C, H, W] with [N, 1, H, W] either way round, both in the layout
  // under test: the single channel is repeated over every channel.
  for (int op : {0, 2, 9}) {
    for (int order = 0; order < 2; ++order) {
      add(OpType::BinaryOp, "binary" + S(op) + (order ? "_ba" : "_ab"),
          [op, order](int N, int C, int H, int W, Case& c) {
            c.data = {Data{{N, C, H, W}}, Data{{N, 1, H, W}}};
            // After the swap a0 is the single-channel operand. Sum, product and maximum do not
            // depend on the order, so the reference stays as it is; an operation that does, such
            // as a difference, is still right because a0 and a1 follow the swap.
            if (order)
              std::swap(c.data[0], c.data[1]);
            BinaryOpParamsT p;
            p.opType = op;
            c.param = [p] { return Param(OpParameter::BinaryOpParams, p); };
            // The last branch takes any code other than 0 and 2, so a code added to the loop needs
            // a branch of its own or it is compared with a maximum.
            c.reference = op == 0   ? "a0 + a1"
                          : op == 2 ? "a0 * a1"
                                    : "np.maximum(a0, a1)";
          });
    }
  }
  // Input 1 channel-first whatever input 0's layout is.
  for (int type : {0, 1, 2}) {
    add(OpType::Eltwise, "eltwise" + S(type),
        [type](int N, int C, int H, int W, Case& c) {
          Data other{{N, C, H, W}};
          // In the packed run this gives the operator one packed and one channel-first operand of
          // the same shape.
          other.followsLayout = false;
          c.data = {Data{{N, C, H, W}}, other};
          EltwiseParamsT p;
          p.type = type;
          c.param = [p] { return Param(OpParameter::EltwiseParams, p); };
          // The codes differ from those of BinaryOp: here 0 is the product and 1 the sum, while
          // there 0 is the sum and 2 the product.
          c.reference = type == 0   ? "a0 * a1"
                        : type == 1 ? "a0 + a1"
                                    : "np.maximum(a0, a1)";
        });
  }
  add(OpType::EltwiseInt8, "eltwise_int8",
      [&](int N, int C, int H, int W, Case& c) {
        Data a{{N, C, H, W}, 6};
        a.values = Data::kInt8;
        Data b = a;
        b.followsLayout = false;
        c.data = {a, b};
        // The scales are chosen to reach both the plain and the saturated case. Channel 0 has 0.5,
        // 0.25 and 1, so inputs of 100 and 100 give 75. Channel 6, present at 17 channels, has 2,
        // 3.25 and 0.25, so the same inputs give 525 * 0.25 = 131.25, which is clipped to 127.
        const std::vector<float> s0 = Ramp(C, 0.5f, 0.25f),
                                 s1 = Ramp(C, 0.25f, 0.5f),
                                 so = Ramp(C, 1.0f, -0.125f);
        // The table holds unique_ptr members and cannot be copied, while std::function needs a
        // copyable callable. The lambda therefore captures the plain vectors and builds a new
        // table on each call.
        c.param = [=] {
          EltwiseInt8ParamsT p;
          p.inputQuant0 = std::make_unique<QuantParamsT>();
          p.inputQuant0->conversionScales = s0;
          p.inputQuant1 = std::make_unique<QuantParamsT>();
          p.inputQuant1->conversionScales = s1;
          p.outputQuant = std::make_unique<QuantParamsT>();
          p.outputQuant->conversionScales = so;
          return Param(OpParameter::EltwiseInt8Params, std::move(p));
        };
        auto ch = [](const std::vector<float>& v) {
          return FloatList(v) + ".reshape(1, -1, 1, 1)";
        };
        // The int8 arrays reach Python unconverted and become float64 in the product with the
        // float64 scales, so nothing wraps at 127. The clip comes before the truncation toward
        // zero.
        c.reference = "np.trunc(np.clip((a1 * " + ch(s1) + " + a0 * " + ch(s0) +
                      ") * " + ch(so) + ", -127, 127)).astype(np.int32)";
        c.outputType = 'b';
      });
  // Axis 1 runs across the lanes of a packed block, axes 2 and 3 stay within a lane, so the three
  // take different paths through packed data.
  for (int axis : {1, 2, 3}) {
    add(OpType::Softmax, "softmax" + S(axis),
        [axis](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          c.param = [axis] { return AxisParam(axis); };
          // Over the channels the padding lanes of the last block must stay out of the sum: with 5
          // channels the second block holds one real lane and three padded ones.
          c.reference = "softmax(a0, " + S(axis) + ")";
          c.tolerance = kExp;
        });
    add(OpType::Concat, "concat" + S(axis),
        [axis](int N, int C, int H, int W, Case& c) {
          // On axis 1 the second input starts in the middle of a block unless C is a multiple of
          // 4. With 3 channels its first channel lands in lane 3 of block 0 and the other two in
          // block 1.
          c.data = {Data{{N, C, H, W}}, Data{{N, C, H, W}}};
          c.param = [axis] { return AxisParam(axis); };
          c.reference = "np.concatenate([a0, a1], " + S(axis) + ")";
        });
    for (OpType t : {OpType::ArgMax, OpType::ArgMin}) {
      const bool max = t == OpType::ArgMax;
      add(t, std::string(max ? "argmax" : "argmin") + S(axis),
          [axis, max](int N, int C, int H, int W, Case& c) {
            c.data = {Data{{N, C, H, W}}};
            ArgMaxParamsT p;
            p.axis = axis;
            c.param = [p] { return Param(OpParameter::ArgMaxParams, p); };
            // The searched axis is dropped from the shape, so axis 1 gives [N, H, W], and the
            // positions are compared as int32.
            c.reference = std::string(max ? "np.argmax" : "np.argmin") +
                          "(a0, " + S(axis) + ").astype(np.int32)";
            c.outputType = 'i';
          });
    }
    add(OpType::GatherV2, "gatherv2_" + S(axis),
        [axis](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          const int e = axis == 1 ? C : axis == 2 ? H : W;
          // The last, first, middle and again the last position, so the order is not ascending and
          // one index repeats. For H = 5 this is 4, 0, 2, 4. At one channel all four are 0.
          c.consts = {{e - 1, 0, e / 2, e - 1}};
          // The 2 x 2 index shape replaces the gathered axis, so the result has rank 5: [N, 2, 2,
          // H, W] for axis 1.
          c.constDims = {{2, 2}};
          c.param = [axis] { return AxisParam(axis); };
          c.reference = "np.take(a0, c0, " + S(axis) + ")";
        });
    add(OpType::Reverse, "reverse" + S(axis),
        [axis](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          c.consts = {{axis}};
          c.constDims = {{1}};
          c.reference = "np.flip(a0, " + S(axis) + ")";
        });
  }
  add(OpType::Gather, "gather", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // At batch 3 the picks are 2, 0, 1; at batch 1 the same image is taken three times.
    c.consts = {{N - 1, 0, N / 2}};
    c.constDims = {{3}};
    c.reference = "np.take(a0, c0, 0)";
  });
  add(OpType::GatherND, "gathernd2", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // Three (batch, channel) tuples, each picking a whole H x W plane, so the result is [3, H, W].
    // At batch 3 and 5 channels they are (2, 4), (0, 0) and (1, 2).
    c.consts = {{N - 1, C - 1, 0, 0, N / 2, C / 2}};
    c.constDims = {{3, 2}};
    // Moving the tuple axis to the front and making a Python tuple of it gives numpy one index
    // array per axis. Passing c0 itself would index axis 0 alone.
    c.reference = "a0[tuple(np.moveaxis(c0, -1, 0))]";
  });
  add(OpType::GatherND, "gathernd4", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // Two complete tuples, each naming one element, so the result is a vector of 2. The first is
    // (N - 1, C - 1, 4, 1) and the second (0, C / 2, 2, 5).
    c.consts = {{N - 1, C - 1, H - 1, 1, 0, C / 2, 2, W - 1}};
    c.constDims = {{2, 4}};
    c.reference = "a0[tuple(np.moveaxis(c0, -1, 0))]";
  });
  add(OpType::SpaceToBatchND, "space_to_batch",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};  // H + 1 divides by 2, W by 3
        // The second constant holds pairs of before and after: one row on top and nothing else.
        // The result is [6 * N, C, 3, 2].
        c.consts = {{2, 3}, {1, 0, 0, 0}};
        c.constDims = {{2}, {2, 2}};
        c.reference = "s2b(a0, 2, 3, 1, 0, 0, 0)";
      });
  add(OpType::BatchToSpaceND, "batch_to_space",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        // A block of N rows by 1 column makes the batch divide at both sizes tested and leaves one
        // image. Its height is N * 5 - 1 after cropping the top row, its width 6 - 2 - 1 = 3;
        // batch 3 gives [1, C, 14, 3].
        c.consts = {{N, 1}, {1, 0, 2, 1}};
        c.constDims = {{2}, {2, 2}};
        c.reference = "b2s(a0, " + S(N) + ", 1, 1, 0, 2, 1)";
      });
  for (int mode = 0; mode < 2; ++mode) {
    add(OpType::DepthToSpace, "depth_to_space" + S(mode),
        [mode](int N, int C, int H, int W, Case& c) {
          // A block of 2 uses up four channels for each output channel, so the input has 4 * C and
          // the output C, at twice the height and width.
          c.data = {Data{{N, 4 * C, H, W}}};
          DepthSpaceParamsT p;
          p.blockSize = 2;
          // The mode decides where the block offsets sit in the channel axis. For 4 * C channels,
          // mode 0 places channel c of offset b at b * C + c, mode 1 at c * 4 + b. At C = 1 the
          // two agree, so the larger counts tell them apart.
          p.mode = mode;
          c.param = [p] { return Param(OpParameter::DepthSpaceParams, p); };
          c.reference = "d2s(a0, 2, " + S(mode) + ")";
        });
    add(OpType::SpaceToDepth, "space_to_depth" + S(mode),
        [mode](int N, int C, int H, int W, Case& c) {
          // Fixed at 4 x 6 because both extents must divide by the block of 2, which H = 5 does
          // not.
          c.data = {Data{{N, C, 4, 6}}};
          DepthSpaceParamsT p;
          p.blockSize = 2;
          p.mode = mode;
          c.param = [p] { return Param(OpParameter::DepthSpaceParams, p); };
          c.reference = "s2d(a0, 2, " + S(mode) + ")";
        });
  }
  // The first order moves the channels last, the second takes the last axis as the new channels,
  // and the third swaps batch with channels and height with width. Each changes which axis would
  // be split into blocks in a packed result.
  for (const std::vector<int>& dims : std::vector<std::vector<int>>{
           {0, 2, 3, 1}, {0, 3, 1, 2}, {1, 0, 3, 2}}) {
    const std::string t = S(dims[0]) + S(dims[1]) + S(dims[2]) + S(dims[3]);
    const std::string tuple = "(" + S(dims[0]) + "," + S(dims[1]) + "," +
                              S(dims[2]) + "," + S(dims[3]) + ")";
    add(OpType::Permute, "permute" + t,
        [dims, tuple](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          PermuteParamsT p;
          p.dims = dims;
          c.param = [p] { return Param(OpParameter::PermuteParams, p); };
          c.reference = "np.transpose(a0, " + tuple + ")";
        });
    add(OpType::Transpose, "transpose" + t,
        [dims, tuple](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          // Transpose reads its order from a constant input where Permute has it in the
          // parameters, so the same three orders test both routes.
          c.consts = {{dims.begin(), dims.end()}};
          c.constDims = {{4}};
          c.reference = "np.transpose(a0, " + tuple + ")";
        });
  }
  add(OpType::Tile, "tile", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // Repeating the channels makes the second copy begin at lane C % 4, so at 5 channels it starts
    // in lane 1 of the second block.
    c.consts = {{1, 2, 1, 2}};
    c.constDims = {{4}};
    c.reference = "np.tile(a0, (1, 2, 1, 2))";
  });
  for (int mode = 0; mode < 2; ++mode) {
    add(OpType::Padding, "padding" + S(mode),
        [mode](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          // Pairs of before and after for the four axes: one row above, two below, two columns
          // left, one right. 5 x 6 becomes 8 x 9, and the unequal amounts reveal swapped sides or
          // axes.
          c.consts = {{0, 0, 0, 0, 1, 2, 2, 1}};
          c.constDims = {{4, 2}};
          PaddingParamsT p;
          p.mode = mode;
          c.param = [p] { return Param(OpParameter::PaddingParams, p); };
          c.reference = std::string("np.pad(a0, [(0,0),(0,0),(1,2),(2,1)]") +
                        (mode ? ", mode='reflect')" : ")");
        });
  }
  add(OpType::Crop, "crop", [&](int N, int C, int H, int W, Case& c) {
    // Only the 3 x 4 extent of this input matters. With offsets 1 and 2 from axis 2 on, it selects
    // rows 1 to 3 and columns 2 to 5.
    Data reference = x(N, C, 3, 4);
    reference.unread = true;
    c.data = {x(N, C, H, W), reference};
    CropParamsT p;
    p.axis = 2;
    p.offsets = {1, 2};
    c.param = [p] { return Param(OpParameter::CropParams, p); };
    c.reference = "a0[:, :, 1:4, 2:6]";
  });
  add(OpType::StridedSlice, "strided_slice",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        // Begins, ends and strides in turn. The stride of 2 on the channels takes lanes 0 and 2 of
        // each block, so 17 channels give 9, and the stride of -1 mirrors the columns.
        c.consts = {{0, 0, 1, 0}, {0, 0, 4, 0}, {1, 2, 1, -1}};
        c.constDims = {{4}, {4}, {4}};
        StridedSliceParamsT p;
        // Bits 1, 2 and 8 leave axes 0, 1 and 3 open, so the zeros given as begin and end there
        // are ignored. Axis 2, bit 4, keeps its range of 1 to 4.
        p.beginMask = 1 | 2 | 8;
        p.endMask = 1 | 2 | 8;
        c.param = [p] { return Param(OpParameter::StridedSliceParams, p); };
        c.reference = "a0[:, ::2, 1:4, ::-1]";
      });
  add(OpType::SliceTf, "slice_tf", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // The second constant holds sizes, not ends: -1 runs to the end of the axis, and 3 from begin
    // 2 gives columns 2 to 4.
    c.consts = {{0, 0, 1, 2}, {-1, -1, 3, 3}};
    c.constDims = {{4}, {4}};
    c.reference = "a0[:, :, 1:4, 2:5]";
  });
  for (int axis : {2, 3}) {
    add(OpType::Slice, "slice" + S(axis),
        [axis](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          SliceParamsT p;
          p.axis = axis;
          p.slicePoints = {2};
          c.param = [p] { return Param(OpParameter::SliceParams, p); };
          // One slice point makes two outputs. The second is checked because it begins at offset
          // 2, where a kernel that ignores the offset gives the wrong values; it keeps 3 of 5 rows
          // or 4 of 6 columns.
          c.outputs = 2;
          c.checked = 1;
          c.reference = "np.split(a0, [2], " + S(axis) + ")[1]";
        });
  }
  add(OpType::Reshape, "reshape", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    ReshapeParamsT p;
    // 0 copies the extent at the same position and -1 is worked out from the rest, here C * H. At
    // batch 3 and 5 channels the result is [3, 25, 6]. The elements have to follow channel-first
    // order even when the input is packed.
    p.dims = {0, -1, W};
    c.param = [p] { return Param(OpParameter::ReshapeParams, p); };
    c.reference = "a0.reshape(a0.shape[0], -1, a0.shape[3])";
  });
  add(OpType::Flatten, "flatten", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    FlattenParamsT p;
    p.axis = 1;
    c.param = [p] { return Param(OpParameter::FlattenParams, p); };
    c.reference = "a0.reshape(a0.shape[0], -1)";
  });
  add(OpType::Squeeze, "squeeze", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // No axes are given, so each axis of extent 1 goes. Batch 1 with one channel gives [5, 6],
    // while batch 3 with two channels keeps its shape.
    c.reference = "np.squeeze(a0)";
  });
  add(OpType::Unsqueeze, "unsqueeze", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    SqueezeParamsT p;
    // The new axis goes between channels and height, giving rank 5: [N, C, 1, H, W].
    p.squeezeDims = {2};
    c.param = [p] { return Param(OpParameter::SqueezeParams, p); };
    c.reference = "np.expand_dims(a0, 2)";
  });
  add(OpType::ExpandDims, "expand_dims",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        ExpandDimsParamsT p;
        // Here the new axis takes the place of the channels: [N, 1, C, H, W].
        p.axis = 1;
        c.param = [p] { return Param(OpParameter::ExpandDimsParams, p); };
        c.reference = "np.expand_dims(a0, 1)";
      });
  add(OpType::BroadcastTo, "broadcast_to",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        // The target has one more leading axis, so the whole input is repeated twice.
        c.consts = {{2, N, C, H, W}};
        c.constDims = {{5}};
        c.reference = "np.broadcast_to(a0, (2,) + a0.shape)";
      });
  add(OpType::Cast, "cast", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    CastParamsT p;
    p.dstType = 3;
    c.param = [p] { return Param(OpParameter::CastParams, p); };
    // The cast drops the fraction toward zero, so -1.7 becomes -1 and not -2.
    c.reference = "np.trunc(a0).astype(np.int32)";
    c.outputType = 'i';
  });
  const struct {
    int operation;
    const char* ref;
    std::vector<int> dims;
    bool keep;
  } reductions[] = {{0, "np.sum", {1}, true},
                    {3, "np.mean", {2, 3}, false},
                    {4, "np.max", {1}, false},
                    {5, "np.min", {3}, true}};
  for (const auto& red : reductions) {
    // The comma after each axis makes "(1,)" a tuple even when there is one axis.
    std::string axes = "(";
    for (int d : red.dims)
      axes += S(d) + ",";
    axes += ")";
    add(OpType::Reduction,
        std::string("reduction_") + (red.ref + 3) + S(red.dims[0]),
        [red, axes](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          ReductionParamsT p;
          p.operation = red.operation;
          p.dims = red.dims;
          p.keepDims = red.keep;
          c.param = [p] { return Param(OpParameter::ReductionParams, p); };
          c.reference = std::string(red.ref) + "(a0, " + axes +
                        ", keepdims=" + (red.keep ? "True" : "False") + ")";
        });
  }
  for (int out = 0; out < 2; ++out) {
    add(OpType::Moments, out ? "moments_var" : "moments_mean",
        [out](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          // The operator returns mean and variance together, and a case compares one output, so
          // there is one row for each. np.var divides by the number of elements, here 30, not by
          // one less.
          MomentsParamsT p;
          p.dims = {2, 3};
          p.keepDims = 1;
          c.param = [p] { return Param(OpParameter::MomentsParams, p); };
          c.outputs = 2;
          c.checked = out;
          c.reference = std::string(out ? "np.var" : "np.mean") +
                        "(a0, (2, 3), keepdims=True)";
        });
  }
  // Over the last axis with a scale and offset, and over the last three.
  add(OpType::LayerNorm, "layer_norm1",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        // One scale and offset for each column, which numpy lines up with the last axis without a
        // reshape.
        const std::vector<float> g = Ramp(W, 0.5f, 0.25f),
                                 b = Ramp(W, -0.5f, 0.125f);
        LayerNormParamsT p;
        p.axis = {3};
        // layer_norm in kHelpers has the same 1e-5 written into it, so the two have to be changed
        // together.
        p.epsilon = 1e-5f;
        p.gamma = g;
        p.beta = b;
        c.param = [p] { return Param(OpParameter::LayerNormParams, p); };
        c.reference =
            "layer_norm(a0, 1) * " + FloatList(g) + " + " + FloatList(b);
      });
  add(OpType::LayerNorm, "layer_norm3",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        LayerNormParamsT p;
        // Over all three axes the padding lanes of a packed block must not count in the mean or
        // the variance. No gamma or beta is given, and the reference has neither.
        p.axis = {1, 2, 3};
        p.epsilon = 1e-5f;
        c.param = [p] { return Param(OpParameter::LayerNormParams, p); };
        c.reference = "layer_norm(a0, 3)";
      });
  add(OpType::InstanceNorm, "instance_norm",
      [&](int N, int C, int H, int W, Case& c) {
        // Mean and variance come in as one value per image and channel. They stay channel-first in
        // the packed run, so the operator meets mixed layouts.
        Data stat{{N, C, 1, 1}};
        stat.followsLayout = false;
        Data var = stat;
        // The variance goes under a square root, so it has to be positive: the draws become at
        // least 0.25.
        var.values = Data::kPositive;
        c.data = {x(N, C, H, W), stat, var};
        const std::vector<float> g = Ramp(C, 0.5f, 0.25f),
                                 b = Ramp(C, -0.5f, 0.125f);
        InstanceNormParamsT p;
        p.channels = C;
        p.gamma = g;
        p.beta = b;
        // Repeated as 1e-3 in the reference string, so a change here needs one there.
        p.epsilon = 1e-3f;
        c.param = [p] { return Param(OpParameter::InstanceNormParams, p); };
        auto ch = [](const std::vector<float>& v) {
          return FloatList(v) + ".reshape(1, -1, 1, 1)";
        };
        c.reference =
            "(a0 - a1) / np.sqrt(a2 + 1e-3) * " + ch(g) + " + " + ch(b);
      });
  add(OpType::Scale, "scale", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    ScaleParamsT p;
    p.channels = C;
    // The scale and bias have different ramps, so a kernel that mixes them up or shifts a lane
    // does not pass by chance.
    p.scaleData = Ramp(C, 0.5f, 0.25f);
    p.biasData = Ramp(C, -0.5f, 0.125f);
    c.param = [p] { return Param(OpParameter::ScaleParams, p); };
    c.reference = "a0 * " + FloatList(p.scaleData) + ".reshape(1,-1,1,1) + " +
                  FloatList(p.biasData) + ".reshape(1,-1,1,1)";
  });
  // Boxes (image, x1, y1, x2, y2) whose bins fall on whole rows and
  // columns at scale 1; the last names an image past the batch.
  add(OpType::ROIPooling, "roi_pooling",
      [&](int N, int C, int H, int W, Case& c) {
        // Three boxes of five values, with the five along the channel axis. The table test
        // recognises this input by the operator type and input position 1 and puts the fixed boxes
        // of FillBoxes in place of the random values.
        Data boxes{{3, 5, 1, 1}};
        boxes.followsLayout = false;
        c.data = {x(N, C, H, W), boxes};
        RoiPoolingParamsT p;
        p.pooledWidth = 2;
        p.pooledHeight = 2;
        p.spatialScale = 1.0f;
        c.param = [p] { return Param(OpParameter::RoiPoolingParams, p); };
        c.reference = "roi_pool(a0, a1, 2, 2)";
      });
  add(OpType::Resize, "resize", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    ResizeParamsT p;
    p.xScale = 2.0f;
    // 5 rows times 1.5 is cut to 7. The helper then steps by the true ratio 5 / 7 and not by 1 /
    // 1.5, so the sample positions depend on that rounding.
    p.yScale = 1.5f;
    c.param = [p] { return Param(OpParameter::ResizeParams, p); };
    c.reference = "bilinear(a0, 1.5, 2.0)";
  });
  // Boxes in the layout under test: a packed box tensor is converted, not
  // read as raw bytes.
  add(OpType::ROIPooling, "roi_pooling_packed_boxes",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W), Data{{3, 5, 1, 1}}};
        RoiPoolingParamsT p;
        p.pooledWidth = 2;
        p.pooledHeight = 2;
        p.spatialScale = 1.0f;
        c.param = [p] { return Param(OpParameter::RoiPoolingParams, p); };
        c.reference = "roi_pool(a0, a1, 2, 2)";
      });
  // Begins and ends past either end clamp to it, as numpy's do; H = 3 and
  // W = 2 do not divide -100.
  add(OpType::StridedSlice, "strided_slice_clamped",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, 3, 2)};
        // On axis 2 the range becomes 0 to 3. On axis 3 the begin -3 plus the width 2 is -1, still
        // before the start, and clamps to 0, so the whole input comes back.
        c.consts = {{0, 0, -100, -3}, {0, 0, 100, 100}, {1, 1, 1, 1}};
        c.constDims = {{4}, {4}, {4}};
        StridedSliceParamsT p;
        p.beginMask = 1 | 2;
        p.endMask = 1 | 2;
        c.param = [p] { return Param(OpParameter::StridedSliceParams, p); };
        c.reference = "a0[:, :, -100:100, -3:100]";
      });
  add(OpType::StridedSlice, "strided_slice_clamped_reverse",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, 3, 2)};
        // With a negative stride the begin 100 clamps to the last row, 2, and the end -100 to just
        // before row 0, giving rows 2, 1, 0. On axis 3 the begin -1 is column 1 and the stride -2
        // stops there, so the result is [N, C, 3, 1].
        c.consts = {{0, 0, 100, -1}, {0, 0, -100, -100}, {1, 1, -1, -2}};
        c.constDims = {{4}, {4}, {4}};
        StridedSliceParamsT p;
        p.beginMask = 1 | 2;
        p.endMask = 1 | 2;
        c.param = [p] { return Param(OpParameter::StridedSliceParams, p); };
        c.reference = "a0[:, :, 100:-100:-1, -1:-100:-2]";
      });
  // The best two of every last-axis row: values and positions.
  for (int out = 0; out < 2; ++out) {
    add(OpType::TopKV2, out ? "topk_indices" : "topk_values",
        [out](int N, int C, int H, int W, Case& c) {
          c.data = {Data{{N, C, H, W}}};
          c.consts = {{2}};
          c.constDims = {{1}};
          c.outputs = 2;
          c.checked = out;
          // Sorting the negated row gives descending order, and the stable sort puts the earlier
          // position first among equal values.
          c.reference = out ? "np.argsort(-a0, -1, kind='stable')[..., "
                              ":2].astype(np.int32)"
                            : "-np.sort(-a0, -1)[..., :2]";
          c.outputType = out ? 'i' : 'f';
        });
  }
  add(OpType::Where, "where", [&](int N, int C, int H, int W, Case& c) {
    c.data = {x(N, C, H, W)};
    // The helper's result has one row per input element: the positions of the positive values come
    // first, in channel-first order, and the rest are zeros. The output shape therefore does not
    // depend on the data.
    c.reference = "where(a0)";
    c.outputType = 'i';
  });
  add(OpType::MatrixBandPart, "matrix_band_part",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        // One diagonal below and two above the main one are kept in each H x W plane: row 0 keeps
        // columns 0 to 2 and row 3 keeps columns 2 to 5.
        c.consts = {{1}, {2}};
        c.constDims = {{1}, {1}};
        c.reference = "band(a0, 1, 2)";
      });
  // The grid a model input in the layout under test.
  add(OpType::GridSample, "grid_sample_input_grid",
      [&](int N, int C, int H, int W, Case& c) {
        // The grid has 4 rows, 3 columns and an (x, y) pair last, so its axis 1 has extent 4 and
        // fills one packed block. Its values range from -2 to 2, so many samples fall outside the
        // image, where the helper counts each missing neighbour as zero.
        c.data = {x(N, C, H, W), Data{{N, 4, 3, 2}}};
        c.param = [] {
          return Param(OpParameter::GridSampleParams, GridSampleParamsT());
        };
        c.reference = "grid_sample(a0, a1)";
      });
  // Updates in the layout under test scattered into 4 slices of axis 0.
  add(OpType::ScatterNd, "scatter_nd",
      [&](int N, int C, int H, int W, Case& c) {
        c.data = {x(N, C, H, W)};
        // One target index per image, which covers the two batch sizes tested and would not fit
        // another. At batch 3 the images go to slices 2, 0 and 3, and slice 1 stays zero.
        c.consts = {
            N == 1 ? std::vector<int32_t>{2} : std::vector<int32_t>{2, 0, 3},
            {4, C, H, W}};
        c.constDims = {{N, 1}, {4}};
        // The data input is position 0 and the constants are 1 and 2, so the operator receives
        // indices, updates, shape.
        c.order = {1, 0, 2};
        c.reference = "scatter(c0, a0, c1)";
      });
  return rows;
}

// Fills the box input of roi_pooling: see Rows().
void FillBoxes(int N, std::vector<float>& v) {
  // The first box is 4 x 4 in the last image and has bins 0:2 and 2:4 both ways. The second covers
  // columns 1 to 5 and rows 1 to 4: its bin width is 2.5, so the columns 1:4 and 3:6 share column
  // 3, while the rows 1:3 and 3:5 do not overlap. The third names image N, so its output stays
  // zero. The vector must hold at least 15 values.
  const float boxes[3][5] = {{static_cast<float>(N - 1), 0, 0, 3, 3},
                             {0, 1, 1, 5, 4},
                             {static_cast<float>(N), 0, 0, 1, 1}};
  for (int i = 0; i < 15; ++i)
    v[i] = boxes[i / 5][i % 5];
}

// Python helpers placed at the head of the script. They work on channel-first arrays, so one
// result serves both layouts. Each expression is evaluated with a copy of the script's globals, so
// a helper needs no registration beyond its definition here. The text must not contain a closing
// parenthesis directly followed by a double quote, which would end the raw string.
constexpr const char* kHelpers = R"(
import numpy as np
def softmax(x, axis):
  e = np.exp(x - np.max(x, axis, keepdims=True))
  return e / np.sum(e, axis, keepdims=True)
def layer_norm(x, k):
  axes = tuple(range(4 - k, 4))
  m = np.mean(x, axes, keepdims=True)
  v = np.var(x, axes, keepdims=True)
  return (x - m) / np.sqrt(v + 1e-5)
def d2s(x, bs, mode):
  n, cb, h, w = x.shape
  c = cb // (bs * bs)
  if mode == 0:
    y = x.reshape(n, bs, bs, c, h, w).transpose(0, 3, 4, 1, 5, 2)
  else:
    y = x.reshape(n, c, bs, bs, h, w).transpose(0, 1, 4, 2, 5, 3)
  return y.reshape(n, c, h * bs, w * bs)
def s2d(x, bs, mode):
  n, c, hb, wb = x.shape
  h, w = hb // bs, wb // bs
  y = x.reshape(n, c, h, bs, w, bs)
  if mode == 0:
    y = y.transpose(0, 3, 5, 1, 2, 4)
  else:
    y = y.transpose(0, 1, 3, 5, 2, 4)
  return y.reshape(n, c * bs * bs, h, w)
def s2b(x, bh, bw, t, b, l, r):
  x = np.pad(x, [(0, 0), (0, 0), (t, b), (l, r)])
  n, c, h, w = x.shape
  y = x.reshape(n, c, h // bh, bh, w // bw, bw).transpose(3, 5, 0, 1, 2, 4)
  return y.reshape(bh * bw * n, c, h // bh, w // bw)
def b2s(x, bh, bw, t, b, l, r):
  nb, c, h, w = x.shape
  n = nb // (bh * bw)
  y = x.reshape(bh, bw, n, c, h, w).transpose(2, 3, 4, 0, 5, 1)
  return y.reshape(n, c, h * bh, w * bw)[:, :, t:h * bh - b, l:w * bw - r]
def bilinear(x, fy, fx):
  n, c, h, w = x.shape
  def taps(size, out):
    s = np.arange(out) * (size / out)
    i0 = np.minimum(np.floor(s).astype(int), size - 1)
    return i0, np.minimum(i0 + 1, size - 1), s - i0
  y0, y1, wy = taps(h, int(h * fy))
  x0, x1, wx = taps(w, int(w * fx))
  wy = wy.reshape(-1, 1)
  top = x[:, :, y0][..., x0] * (1 - wx) + x[:, :, y0][..., x1] * wx
  bottom = x[:, :, y1][..., x0] * (1 - wx) + x[:, :, y1][..., x1] * wx
  return top * (1 - wy) + bottom * wy
def where(x):
  y = np.zeros((x.size, x.ndim), dtype=np.int32)
  r = np.argwhere(x > 0)
  y[:len(r)] = r
  return y
def band(x, lower, upper):
  m = np.arange(x.shape[-2]).reshape(-1, 1)
  n = np.arange(x.shape[-1]).reshape(1, -1)
  keep = ((lower < 0) | (m - n <= lower)) & ((upper < 0) | (n - m <= upper))
  return x * keep
def grid_sample(x, g):
  n, c, h, w = x.shape
  px = ((g[..., 0] + 1) * w - 1) / 2
  py = ((g[..., 1] + 1) * h - 1) / 2
  x0 = np.floor(px).astype(int)
  y0 = np.floor(py).astype(int)
  fx = px - x0
  fy = py - y0
  out = np.zeros((n, c) + g.shape[1:3])
  for b in range(n):
    def at(yy, xx):
      ok = (yy >= 0) & (yy < h) & (xx >= 0) & (xx < w)
      return x[b][:, np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1)] * ok
    X, Y, FX, FY = x0[b], y0[b], fx[b], fy[b]
    out[b] = (at(Y, X) * (1 - FX) * (1 - FY) + at(Y, X + 1) * FX * (1 - FY) +
              at(Y + 1, X) * (1 - FX) * FY + at(Y + 1, X + 1) * FX * FY)
  return out
def scatter(idx, upd, shape):
  y = np.zeros(tuple(shape))
  y[idx[:, 0]] = upd
  return y
def roi_pool(x, boxes, ph, pw):
  n, c, h, w = x.shape
  out = np.zeros((boxes.shape[0], c, ph, pw))
  for i, r in enumerate(boxes.reshape(-1, 5)):
    if not (-1 < r[0] < n):
      continue
    im = int(r[0])
    x1, y1, x2, y2 = [int(np.round(v)) for v in r[1:]]
    bh = max(y2 - y1 + 1, 1) / ph
    bw = max(x2 - x1 + 1, 1) / pw
    for k in range(ph):
      hs = min(max(int(np.floor(k * bh)) + y1, 0), h)
      he = min(max(int(np.ceil((k + 1) * bh)) + y1, 0), h)
      for l in range(pw):
        ws = min(max(int(np.floor(l * bw)) + x1, 0), w)
        we = min(max(int(np.ceil((l + 1) * bw)) + x1, 0), w)
        if hs < he and ws < we:
          out[i, :, k, l] = x[im, :, hs:he, ws:we].max(axis=(1, 2))
  return out
)";

// Operators whose values in both layouts another suite checks against
// torch over the same channel counts and batches
// (layout_torch_test.cc's FeatureMapOperatorsInEitherLayout).
const std::set<OpType> kInLayoutTorchTest = {
    OpType::Convolution,   OpType::ConvolutionDepthwise,
    OpType::Deconvolution, OpType::Pooling,
    OpType::Interp,        OpType::GridSample,
    OpType::InnerProduct,  OpType::MatMul,
    OpType::BatchMatMul,
};

// Operators left out, each with why a packed operand cannot give a wrong
// answer: a model input of rank 4 (and 2) without a format is packed, so
// every operator can be handed one.
const std::map<OpType, const char*>& LeftOut() {
  // Built on the first call and kept. The registry test looks at the keys alone; the reasons are
  // for the reader.
  static const std::map<OpType, const char*> kLeftOut = {
      // Converted: their geometry reads packed operands through
      // channel-first views (ChannelFirstGeometry), the same as the rows
      // above; their data are integers, strings or vectors the table's
      // float feature maps do not make.
      {OpType::Range, "converted: scalars in"},
      {OpType::LinSpace, "converted: scalars in"},
      {OpType::RandomUniform, "converted: a shape vector in"},
      {OpType::Unique, "converted: rank 1 data"},
      {OpType::SetDiff1D, "converted: rank 1 data"},
      {OpType::UnravelIndex, "converted: integer indices"},
      {OpType::OneHot, "converted: integer indices"},
      {OpType::AsString, "converted: texts are never packed"},
      {OpType::ReduceJoin, "converted: string data"},
      {OpType::NonMaxSuppressionV2, "converted: boxes [n, 4], scores [n]"},
      {OpType::Segment, "converted: data with integer segment ids"},
      {OpType::Select, "converted: an int32 condition"},
      {OpType::CropAndResize, "converted: NHWC image, boxes, indices"},
      {OpType::Dequantize, "converted: uint8 data"},
      // Read no values, or only scalars at offset 0.
      {OpType::Fill, "a shape vector and a scalar in"},
      {OpType::Shape, "reads no values: the shape in NCHW order"},
      {OpType::Rank, "reads no values"},
      {OpType::Size, "reads no values"},
      {OpType::ZerosLike, "reads no values"},
      {OpType::ZeroGrad, "training only: reads no values"},
      {OpType::PriorBox, "reads only the shapes of its inputs"},
      // Not made by models.
      {OpType::ConvertTensor, "the layout change itself"},
      {OpType::Raster, "built by the geometry, not by models"},
      {OpType::While, "control flow: its body's operators are in the table"},
      {OpType::Plugin, "no plugin is registered by default"},
      // Region geometry over logical extents, or other ranks.
      {OpType::Pack, "regions over logical extents: data-movement suite"},
      {OpType::Unpack, "regions over logical extents: data-movement suite"},
      {OpType::Convolution3D, "rank 5"},
      {OpType::Pooling3D, "rank 5"},
      {OpType::LSTM, "refuses packed inputs"},
      {OpType::LSTMBlockCell, "rank 2 cells"},
      {OpType::RNNSequenceGRU, "converted: sequences [T, N, F]"},
      {OpType::ReverseSequence, "sequences with lengths per batch"},
      {OpType::TensorArray, "tensor arrays"},
      {OpType::TensorArraySize, "tensor arrays"},
      {OpType::TensorArrayRead, "tensor arrays"},
      {OpType::TensorArrayWrite, "tensor arrays"},
      {OpType::TensorArrayGather, "tensor arrays"},
      {OpType::TensorArrayScatter, "tensor arrays"},
      {OpType::TensorArraySplit, "tensor arrays"},
      {OpType::TensorArrayConcat, "tensor arrays"},
      // Detection: the kernels copy their inputs into plain rows.
      {OpType::DetectionOutput, "copies its inputs channel-first"},
      {OpType::DetectionPostProcess, "converted: boxes [1, n, 4]"},
      {OpType::Proposal, "copies its inputs channel-first"},
      // Quantised graphs: the kernels check their layouts and refuse
      // others; their own packed tests.
      {OpType::ConvInt8, "int8: cpu_conv_int8_test"},
      {OpType::DepthwiseConvInt8, "int8: cpu_conv_int8_test"},
      {OpType::PoolInt8, "int8: copies its input channel-last"},
      {OpType::FloatToInt8, "int8: cpu_quantized_test"},
      {OpType::Int8ToFloat, "int8: cpu_quantized_test"},
      {OpType::TfQuantizedConv2D, "uint8 NHWC graphs: cpu_quantized_test"},
      {OpType::QuantizedAdd, "uint8 NHWC graphs: cpu_quantized_test"},
      {OpType::QuantizedAvgPool, "uint8: refuses all but packed"},
      {OpType::QuantizedMaxPool, "uint8: refuses all but channel-last"},
      {OpType::QuantizedSoftmax, "uint8 NHWC graphs: cpu_quantized_test"},
      {OpType::QuantizedLogistic, "uint8 NHWC graphs: cpu_quantized_test"},
      {OpType::QuantizedDepthwiseConv2D,
       "uint8 NHWC graphs: cpu_quantized_test"},
      {OpType::QuantizedConcat, "uint8 NHWC graphs: cpu_quantized_test"},
      {OpType::QuantizedReshape, "uint8 NHWC graphs: cpu_quantized_test"},
      // Training graphs.
      {OpType::Conv2DBackPropFilter, "training: gradient_torch_test"},
      {OpType::PoolGrad, "training: gradient_torch_test"},
      {OpType::ReluGrad, "training: gradient_torch_test"},
      {OpType::Relu6Grad, "training: gradient_torch_test"},
      {OpType::SoftmaxGrad, "training: gradient_torch_test"},
      // Weights and windows from the model with their own torch suites.
      {OpType::DeconvolutionDepthwise, "deconvolution_torch_test"},
      {OpType::Dilation2D, "gradient_torch_test"},
      {OpType::LRN, "geometry_normalisation_test"},
      {OpType::Normalize, "geometry_normalisation_test"},
      {OpType::CosineSimilarity, "geometry_normalisation_test"},
      {OpType::SpatialProduct, "geometry_normalisation_test"},
  };
  return kLeftOut;
}

// Joins the types that have a CPU kernel with those in two of the geometry tables, so an operator
// found in several counts once. The registries have to be filled first, or the set comes out too
// small and the check passes without testing anything.
std::set<OpType> RegisteredTypes() {
  std::set<OpType> types;
  for (int32_t t : CPUBackend::registeredTypes())
    types.insert(static_cast<OpType>(t));
  const GeometryComputerRegistry* g = GeometryComputerRegistry::instance();
  // Without a geometry registry the result is just the backend's types.
  if (g) {
    for (int kind : {0, 2}) {
      for (const auto& entry : g->table(kind))
        types.insert(static_cast<OpType>(entry.first));
    }
  }
  return types;
}

// Every registered operator has a row, a torch suite or a reason.
TEST(OperatorLayoutTableTest, EveryRegisteredOperatorIsAccountedFor) {
  // A session start fills the registries.
  ModelBuilder b;
  // The model is there to start a session and is not run, so the smallest one will do.
  b.addOp(OpType::ReLU, "relu", {b.addInput("x", {1, 1, 1, 1})},
          {b.addTensor("y")});
  const std::vector<uint8_t> model = b.finish();
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  ASSERT_TRUE(net);
  ASSERT_TRUE(net->createSession(SessionConfig()));
  std::set<OpType> inTable;
  // Only the types are read here, so none of the makers is called.
  for (const Row& r : Rows())
    inTable.insert(r.type);
  std::string missing;
  for (OpType t : RegisteredTypes()) {
    // An operator may be in more than one of the three lists, as GridSample is, and one of them is
    // enough.
    if (!inTable.count(t) && !kInLayoutTorchTest.count(t) &&
        !LeftOut().count(t)) {
      // The names are gathered first so that one failure lists all the operators still to be dealt
      // with.
      missing += std::string(" ") + EnumNameOpType(t) + " (" +
                 S(static_cast<int>(t)) + ")";
    }
  }
  EXPECT_TRUE(missing.empty()) << "operators with no row or reason:" << missing;
}

// One case on its way through the table test. Index 0 of both arrays is the channel-first run and
// index 1 the packed one, and a model must be run with the operands of the same index.
struct Built {
  Case c;
  int N, C, H, W;
  std::vector<testkit::Operand> operands[2];
  std::vector<uint8_t> models[2];
};

// Declares the data inputs, then the constants, so that ins holds the ids in the order Case::order
// refers to. The layout reaches only the inputs that follow it; constants have none.
std::vector<uint8_t> BuildModel(const Case& c, int layout) {
  ModelBuilder b;
  std::vector<int> ins;
  for (size_t i = 0; i < c.data.size(); ++i) {
    const Data& d = c.data[i];
    ins.push_back(b.addInput("in" + S(static_cast<int>(i)), d.dims, d.dataType,
                             d.followsLayout ? layout : kChannelFirst));
  }
  for (size_t i = 0; i < c.consts.size(); ++i) {
    ins.push_back(b.addConstInt32("c" + S(static_cast<int>(i)), c.constDims[i],
                                  c.consts[i]));
  }
  // Only the operator's input list is rearranged. The model's inputs keep their order, so the
  // operands still match. With {1, 0, 2}, the ids [in0, c0, c1] become [c0, in0, c1].
  if (!c.order.empty()) {
    std::vector<int> ordered;
    for (int i : c.order)
      ordered.push_back(ins[i]);
    ins = ordered;
  }
  std::vector<int> outs;
  for (int o = 0; o < c.outputs; ++o)
    outs.push_back(b.addTensor(o == c.checked ? "y" : "o" + S(o)));
  // Calling an empty std::function throws, so a case without parameters gets a default union
  // instead.
  b.addOp(c.type, "op", ins, outs, c.param ? c.param() : OpParameterUnion());
  return b.finish();
}

// Works in three passes: make the cases, write their data and build both models, then run Python
// once and compare. The case number n ties the passes together, as it names the files and is the
// position in the script's list of expressions.
TEST(OperatorLayoutTableTest, EveryOperatorInBothLayoutsMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::vector<Built> built;
  for (const Row& row : Rows()) {
    for (int N : {1, 3}) {
      // Blocks hold four channels: 1, 2 and 3 leave padding in a single block, 4 fills it, 5
      // spills one lane into a second, and 17 makes four full blocks and one lane.
      for (int C : {1, 2, 3, 4, 5, 17}) {
        Built t;
        t.N = N;
        t.C = C;
        // Height and width differ so that swapped axes change the shape. Some rows count on these
        // numbers, such as space_to_batch, which needs H + 1 to divide by 2 and W by 3.
        t.H = 5;
        t.W = 6;
        t.c.type = row.type;
        row.make(N, C, t.H, t.W, t.c);
        t.c.name = row.name + "_n" + S(N) + "_c" + S(C);
        built.push_back(std::move(t));
      }
    }
  }
  test::PyOracle py;
  // One generator with a fixed seed feeds all the cases in turn, so adding or moving a row changes
  // the data of the cases after it. The distributions may give other numbers with another standard
  // library.
  std::mt19937 rng(173);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::string script = std::string(kHelpers) + "exprs = [\n";
  for (size_t n = 0; n < built.size(); ++n) {
    Built& t = built[n];
    const Case& c = t.c;
    for (size_t i = 0; i < c.data.size(); ++i) {
      const Data& d = c.data[i];
      size_t count = 1;
      for (int e : d.dims)
        count *= static_cast<size_t>(e);
      const std::vector<int64_t> shape(d.dims.begin(), d.dims.end());
      // Case and input number, such as "a12_1". The script splits the name at the underscore to
      // give the array back to its case.
      const std::string file =
          "a" + S(static_cast<int>(n)) + "_" + S(static_cast<int>(i));
      if (d.dataType == 6) {
        std::vector<int8_t> v(count);
        for (int8_t& e : v)
          e = static_cast<int8_t>(
              std::uniform_int_distribution<int>(-100, 100)(rng));
        ASSERT_TRUE(py.Put(file, test::NpyArray::Of<int8_t>(shape, v)));
        // Both operands hold the same values and differ in the declared layout alone. `&&` binds
        // tighter than `?:`, so an input is packed when it follows the layout and this is the
        // second run.
        for (int f = 0; f < 2; ++f) {
          t.operands[f].push_back(testkit::operand(
              d.dims, v, d.followsLayout && f ? kPacked : kChannelFirst));
          t.operands[f].back().mayBeUnread = d.unread;
        }
        continue;
      }
      std::vector<float> v(count);
      for (float& e : v) {
        e = dist(rng);
        if (d.values == Data::kPositive)
          e = std::fabs(e) + 0.25f;
      }
      // The random values are drawn first and then overwritten, so the boxes use up as many
      // numbers as any input of their size.
      if (c.type == OpType::ROIPooling && i == 1)
        FillBoxes(t.N, v);
      ASSERT_TRUE(py.PutFloat32(file, v, shape));
      for (int f = 0; f < 2; ++f) {
        t.operands[f].push_back(testkit::operand(
            d.dims, v, d.followsLayout && f ? kPacked : kChannelFirst));
        t.operands[f].back().mayBeUnread = d.unread;
      }
    }
    for (size_t i = 0; i < c.consts.size(); ++i) {
      ASSERT_TRUE(py.Put(
          "c" + S(static_cast<int>(n)) + "_" + S(static_cast<int>(i)),
          test::NpyArray::Of<int32_t>(
              {c.constDims[i].begin(), c.constDims[i].end()}, c.consts[i])));
    }
    // The position in the list has to equal the case number in the file names, so each case adds
    // exactly one expression.
    script += "  \"" + c.reference + "\",\n";
    t.models[0] = BuildModel(c, kChannelFirst);
    t.models[1] = BuildModel(c, kPacked);
  }
  // "a12_1.npy" becomes a1 of case 12, with float32 widened to float64. Each expression gets a
  // fresh copy of the globals, so an input of one case cannot leak into the next. The results are
  // made contiguous because np.save may store a transposed view in column order.
  script +=
      "]\n"
      "import os\n"
      "files = sorted(os.listdir('.'))\n"
      "arrays = {}\n"
      "for p in files:\n"
      "  if p.endswith('.npy') and p[0] in 'ac' and '_' in p:\n"
      "    n, i = p[1:-4].split('_')\n"
      "    a = np.load(p)\n"
      "    if a.dtype == np.float32: a = a.astype(np.float64)\n"
      "    arrays.setdefault(int(n), {})[p[0] + i] = a\n"
      "for n, e in enumerate(exprs):\n"
      "  g = dict(globals())\n"
      "  g.update(arrays.get(n, {}))\n"
      "  y = np.asarray(eval(e, g))\n"
      "  if y.dtype.kind == 'f': y = y.astype(np.float64)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y))\n";
  std::string error;
  // An expression that raises ends the script, so a single bad reference fails the test here,
  // before any model has run.
  ASSERT_TRUE(py.Run(script, &error)) << error;
  int failures = 0;
  for (size_t n = 0; n < built.size(); ++n) {
    const Built& t = built[n];
    SCOPED_TRACE(t.c.name + ": " + t.c.reference);
    std::vector<int64_t> wantShape64;
    const std::vector<double> want =
        py.GetAsDoubles("y" + S(static_cast<int>(n)), &wantShape64);
    const std::vector<int> wantShape(wantShape64.begin(), wantShape64.end());
    for (int f = 0; f < 2; ++f) {
      SCOPED_TRACE(f ? "packed input" : "channel-first input");
      // The same reference is used for both layouts, since the output is compared in channel-first
      // order.
      const testkit::Outcome got =
          testkit::runModel(t.models[f], t.operands[f], 2);
      // The shape has to match exactly, not just the element count: otherwise a lost axis of
      // extent 1 would go unnoticed.
      bool ok = got.code == Success && got.shape == wantShape;
      std::vector<double> values;
      if (t.c.outputType == 'f') {
        for (float v : got.as<float>())
          values.push_back(v);
      } else if (t.c.outputType == 'i') {
        for (int32_t v : got.as<int32_t>())
          values.push_back(v);
      } else {
        for (int8_t v : got.as<int8_t>())
          values.push_back(v);
      }
      // A mismatch in size clears ok, which keeps the loop below from reading past the end of
      // either vector.
      ok = ok && values.size() == want.size();
      size_t wrong = 0, first = 0;
      for (size_t e = 0; ok && e < want.size(); ++e) {
        const double d =
            std::fabs(want[e] - values[e]) / std::max(1.0, std::fabs(want[e]));
        // Written as "not within the tolerance" so that a NaN, for which any comparison is false,
        // counts as wrong. The counter goes up only for wrong elements, and first is set at the
        // first of them.
        if (!(d <= t.c.tolerance) && wrong++ == 0)
          first = e;
      }
      if (!ok || wrong > 0) {
        ++failures;
        // The values at first are read only when an element was wrong, and then both vectors are
        // known to have the same length.
        ADD_FAILURE() << "code " << got.code << ", shape "
                      << testing::PrintToString(got.shape) << " for "
                      << testing::PrintToString(wantShape) << ", " << wrong
                      << " of " << want.size() << " wrong"
                      << (wrong ? ", first at " + S(static_cast<int>(first)) +
                                      ": " + std::to_string(values[first]) +
                                      " for " + std::to_string(want[first])
                                : std::string());
      }
    }
  }
  RecordProperty("cases", static_cast<int>(built.size()));
  EXPECT_EQ(0, failures);
}

// Operators listed out as converted whose operands are integers give the
// reference answer whether the model declares them channel-first or packed
// (3 and 5 channels: padded blocks). Select's condition broadcasts over the
// channels, which its element counts decide.
TEST(OperatorLayoutTableTest, ConvertedIntegerOperandsReadAlikeInBothLayouts) {
  // Two images, so that a kernel which uses the first image's condition throughout would have to
  // read the wrong elements.
  const int N = 2, H = 2, W = 3;
  for (const int C : {3, 5}) {
    SCOPED_TRACE("C " + S(C));
    // The element count of the whole tensor: 36 for 3 channels and 60 for 5.
    const int plane = N * C * H * W;
    std::vector<int32_t> cond(N * H * W), idx(plane);
    std::vector<float> a(plane), b(plane);
    for (int i = 0; i < plane; ++i) {
      // The first source is zero or more and the second below zero, and each value occurs once. A
      // wrong output therefore shows which operand and which element it came from; the extra -1
      // keeps the two apart at element 0.
      a[i] = static_cast<float>(i);
      b[i] = -static_cast<float>(i) - 1.0f;
      // Runs through 0, 3, 2, 1, so each of the four classes occurs and neighbouring lanes differ.
      idx[i] = (i * 7) % 4;
    }
    for (size_t i = 0; i < cond.size(); ++i)
      cond[i] = (i * 5) % 3 == 0;
    for (const int layout : {kChannelFirst, kPacked}) {
      SCOPED_TRACE(layout ? "packed" : "channel-first");
      {
        ModelBuilder m;
        const int c = m.addInput("in0", {N, 1, H, W}, 3, layout);
        const int x = m.addInput("in1", {N, C, H, W}, 1, layout);
        const int y = m.addInput("in2", {N, C, H, W}, 1, layout);
        m.addOp(OpType::Select, "op", {c, x, y}, {m.addTensor("y")});
        const testkit::Outcome got =
            testkit::runModel(m.finish(),
                              {testkit::operand({N, 1, H, W}, cond, layout),
                               testkit::operand({N, C, H, W}, a, layout),
                               testkit::operand({N, C, H, W}, b, layout)},
                              2);
        ASSERT_EQ(Success, got.code);
        // Channel-first: numpy's where, element by element.
        const std::vector<float> v = got.as<float>();
        ASSERT_EQ(static_cast<size_t>(plane), v.size());
        for (int i = 0; i < plane; ++i) {
          // The channel is left out of the condition's index. With 3 channels, element 25 is in
          // image 25 / 18 = 1 at plane position 25 % 6 = 1, so it reads condition 1 * 6 + 1 = 7.
          const int n = i / (C * H * W), hw = i % (H * W);
          ASSERT_EQ(cond[n * H * W + hw] ? a[i] : b[i], v[i]) << i;
        }
      }
      {
        ModelBuilder m;
        const int x = m.addInput("in0", {N, C, H, W}, 3, layout);
        const int depth = m.addConstInt32("depth", {}, {4});
        const int on = m.addConst("on", {}, {1.0f});
        const int off = m.addConst("off", {}, {0.0f});
        OneHotParamsT p;
        // The new axis of 4 classes goes last, so output element i belongs to input element i / 4
        // and class i % 4. Element 7 is class 3 of input 1, whose index is 3, and must be 1.
        p.axis = -1;
        m.addOp(OpType::OneHot, "op", {x, depth, on, off}, {m.addTensor("y")},
                Param(OpParameter::OneHotParams, p));
        const testkit::Outcome got = testkit::runModel(
            m.finish(), {testkit::operand({N, C, H, W}, idx, layout)}, 2);
        ASSERT_EQ(Success, got.code);
        const std::vector<float> v = got.as<float>();
        ASSERT_EQ(static_cast<size_t>(plane * 4), v.size());
        for (int i = 0; i < plane * 4; ++i)
          ASSERT_EQ(idx[i / 4] == i % 4 ? 1.0f : 0.0f, v[i]) << i;
      }
    }
  }
}

// An index outside the gathered extent gives the defined slice of zeros,
// and the run says so, naming the operator.
TEST(OperatorLayoutTableTest, GatherIndicesOutsideTheExtentAreZerosAndSaid) {
  // Index 1 is the one valid entry for both operators. 4 is just past the extent of axis 1, and
  // the two large ones leave 32 bits when multiplied by a slice of 3 elements or more, so a bounds
  // check made after that product could be fooled.
  const std::vector<int32_t> indices = {-(1 << 30), 1, 1 << 30, 4};
  std::vector<float> x(2 * 4 * 3);
  // The values start at 1, so a zero in the output can only come from the fill and not from the
  // input.
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(i + 1);
  for (const OpType type : {OpType::GatherV2, OpType::GatherND}) {
    for (const int layout : {kChannelFirst, kPacked}) {
      SCOPED_TRACE(std::string(EnumNameOpType(type)) +
                   (layout ? " packed" : " channel-first"));
      ModelBuilder b;
      const int in = b.addInput("in0", {2, 4, 3, 1}, 1, layout);
      const bool nd = type == OpType::GatherND;
      // GatherND: one-value tuples over axis 0 of extent 2.
      const int idx = b.addConstInt32(
          "c0", nd ? std::vector<int>{4, 1} : std::vector<int>{4}, indices);
      b.addOp(type, "pick", {in, idx}, {b.addTensor("y")},
              nd ? OpParameterUnion() : AxisParam(1));
      testing::internal::CaptureStdout();
      const testkit::Outcome got = testkit::runModel(
          b.finish(), {testkit::operand({2, 4, 3, 1}, x, layout)}, 2);
      // The output is collected before the first assertion, because a failed ASSERT returns from
      // the test and would leave the capture running.
      const std::string printed = testing::internal::GetCapturedStdout();
      ASSERT_EQ(Success, got.code) << printed;
      const std::vector<float> y = got.as<float>();
      // GatherV2 on axis 1: [2, 4 picks, 3, 1]; GatherND: [4 picks, 4, 3, 1].
      const int slice = nd ? 12 : 3, outer = nd ? 1 : 2;
      // GatherV2 gives 2 * 4 * 3 = 24 elements, GatherND 1 * 4 * 12 = 48.
      ASSERT_EQ(static_cast<size_t>(outer * 4 * slice), y.size());
      for (int o = 0; o < outer; ++o) {
        for (int k = 0; k < 4; ++k) {
          for (int e = 0; e < slice; ++e) {
            const bool inside = indices[k] == 1;
            // For GatherV2 this is channel 1 of image o: at o = 1 it starts at (4 + 1) * 3 = 15.
            // For GatherND it is all of image 1, which starts at element 12.
            const float want =
                inside ? x[(o * 4 + (nd ? 0 : 1)) * 3 + (nd ? 12 : 0) + e]
                       : 0.0f;
            ASSERT_EQ(want, y[(o * 4 + k) * slice + e]) << o << " " << k;
          }
        }
      }
      EXPECT_NE(std::string::npos,
                printed.find("pick: 3 of 4 indices (the first "))
          << printed;
    }
  }
}

// Kernels that answer one reading of their parameters refuse the others
// rather than answer them wrongly: Moments averages over the axes after
// the channels only; Eltwise folds packed operands of one shape only.
TEST(OperatorLayoutTableTest, ParametersAKernelCannotAnswerAreRefused) {
  const std::vector<float> x(3 * 4 * 4, 1.0f);
  for (const int layout : {kChannelFirst, kPacked}) {
    SCOPED_TRACE(layout ? "packed" : "channel-first");
    ModelBuilder b;
    const int in = b.addInput("in0", {1, 3, 4, 4}, 1, layout);
    MomentsParamsT p;
    // Axis 1 is the channel axis, which this kernel does not average over. The refusal is expected
    // in both layouts.
    p.dims = {1};
    b.addOp(OpType::Moments, "stats", {in},
            {b.addTensor("y"), b.addTensor("o1")},
            Param(OpParameter::MomentsParams, p));
    testing::internal::CaptureStdout();
    const testkit::Outcome got = testkit::runModel(
        b.finish(), {testkit::operand({1, 3, 4, 4}, x, layout)}, 2);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(Success, got.code) << printed;
  }
  ModelBuilder b;
  const int a = b.addInput("in0", {1, 3, 4, 4}, 1, kPacked);
  // 3 and 4 channels both take a single packed block, so comparing the packed sizes would not show
  // the difference; the shapes themselves have to be compared.
  const int c = b.addInput("in1", {1, 4, 4, 4}, 1, kPacked);
  b.addOp(OpType::Eltwise, "sum", {a, c}, {b.addTensor("y")},
          Param(OpParameter::EltwiseParams, EltwiseParamsT()));
  testing::internal::CaptureStdout();
  const std::vector<float> y(4 * 4 * 4, 1.0f);
  const testkit::Outcome got =
      testkit::runModel(b.finish(),
                        {testkit::operand({1, 3, 4, 4}, x, kPacked),
                         testkit::operand({1, 4, 4, 4}, y, kPacked)},
                        2);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(Success, got.code) << printed;
  EXPECT_NE(std::string::npos,
            printed.find("Eltwise sum: operands of different shapes"))
      << printed;
}

// Sizes a tiny model declares are computed in 64 bits and refused by name
// past the limits, and a block that does not divide is refused like its
// inverse: no signed overflow, no empty output reported as success.
TEST(OperatorLayoutTableTest, DeclaredSizesPastTheLimitsAreRefusedByName) {
  const std::vector<float> x(4 * 4 * 4, 1.0f);
  // Hides the table's Case inside this test. The parameters come from a plain function pointer,
  // which works because the lambdas below capture nothing.
  struct Case {
    const char* name;
    OpType type;
    OpParameterUnion (*param)();
    const char* printed;
  };
  const Case kCases[] = {
      {"ArgMax topK 2^30 with values", OpType::ArgMax,
       [] {
         ArgMaxParamsT p;
         p.axis = 1;
         // 2^30 still fits a 32-bit integer, but its size in four-byte values, 2^32, does not.
         p.topK = 1 << 30;
         p.outMaxVal = 1;
         return Param(OpParameter::ArgMaxParams, p);
       },
       "ArgMax op: topK 1073741824 with values is past the limit"},
      {"Dilation2D 32768 x 32768", OpType::Dilation2D,
       [] {
         auto* conv = new Convolution2DT();
         conv->common = std::make_unique<ConvolutionParamsT>();
         // 32768 * 32768 is 2^30, and over 4 channels 2^32, one past what 32 bits can hold. The
         // four weights keep the model itself tiny.
         conv->common->kernelX = conv->common->kernelY = 32768;
         conv->common->outputCount = 4;
         conv->common->padMode = 2;
         conv->weight = {1.0f, 2.0f, 3.0f, 4.0f};
         OpParameterUnion u;
         // The union stores a bare pointer and the tag says which table it points to, so the two
         // have to be set together.
         u.type = OpParameter::Convolution2D;
         u.value = conv;
         return u;
       },
       "Dilation2D op: a 32768 x 32768 kernel over 4 channels"},
      {"DepthToSpace block 65536", OpType::DepthToSpace,
       [] {
         DepthSpaceParamsT p;
         // The square of 65536 is 2^32, which becomes 0 in 32 bits. A divisor computed that way
         // would be zero.
         p.blockSize = 65536;
         return Param(OpParameter::DepthSpaceParams, p);
       },
       "DepthToSpace op: block 65536 does not divide"},
      {"SpaceToDepth block 65536", OpType::SpaceToDepth,
       [] {
         DepthSpaceParamsT p;
         // The output would need 4 * 2^32 channels.
         p.blockSize = 65536;
         return Param(OpParameter::DepthSpaceParams, p);
       },
       "SpaceToDepth op: block 65536 gives extents past 32 bits"},
  };
  for (const Case& c : kCases) {
    for (const int layout : {kChannelFirst, kPacked}) {
      SCOPED_TRACE(std::string(c.name) + (layout ? " packed" : ""));
      ModelBuilder b;
      const int in = b.addInput("in0", {1, 4, 4, 4}, 1, layout);
      b.addOp(c.type, "op", {in}, {b.addTensor("y")}, c.param());
      testing::internal::CaptureStdout();
      const testkit::Outcome got = testkit::runModel(
          b.finish(), {testkit::operand({1, 4, 4, 4}, x, layout)}, 2);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_NE(Success, got.code) << printed;
      // A failing code alone could come from some other check, so the message must name the
      // operator and the size as well.
      EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    }
  }
  // A block that does not divide the padded extent: [1, 3, 5, 6] in
  // blocks of 2 x 4 would drop a row and two columns.
  for (const int layout : {kChannelFirst, kPacked}) {
    SCOPED_TRACE(layout ? "SpaceToBatchND packed" : "SpaceToBatchND");
    ModelBuilder b;
    const int in = b.addInput("in0", {1, 3, 5, 6}, 1, layout);
    const int block = b.addConstInt32("c0", {2}, {2, 4});
    const int pads = b.addConstInt32("c1", {2, 2}, {0, 0, 0, 0});
    b.addOp(OpType::SpaceToBatchND, "op", {in, block, pads},
            {b.addTensor("y")});
    testing::internal::CaptureStdout();
    const testkit::Outcome got = testkit::runModel(
        b.finish(),
        {testkit::operand({1, 3, 5, 6}, std::vector<float>(90, 1.0f), layout)},
        2);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(Success, got.code) << printed;
    EXPECT_NE(std::string::npos,
              printed.find("SpaceToBatchND op: block 2 does not divide the "
                           "padded extent 5"))
        << printed;
  }
  // Extents whose product leaves 64 bits are refused while the session
  // plans, not overflowed: Where over [2^16]^4 of declared input, and
  // SpaceToBatchND blocks of 2^30 x 2^30.
  {
    ModelBuilder b;
    // Four extents of 2^16 multiply to 2^64, which wraps to 0 in 64 bits and would look like an
    // empty tensor.
    const int big = 1 << 16;
    const int in = b.addInput("in0", {big, big, big, big}, 1, kChannelFirst);
    b.addOp(OpType::Where, "op", {in}, {b.addTensor("y")});
    const std::vector<uint8_t> model = b.finish();
    // The interpreter is used directly because runModel takes an operand, and data of this size
    // cannot be made.
    std::unique_ptr<Interpreter> net(
        Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_TRUE(net);
    testing::internal::CaptureStdout();
    Session* session = net->createSession(SessionConfig());
    // The refusal may come from createSession, as a null session, or from the run; either one
    // passes.
    const bool ran = session && net->runSession(session) == Success;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ran) << printed;
  }
  {
    ModelBuilder b;
    const int in = b.addInput("in0", {1, 1, 4, 4, 4}, 1, kChannelFirst);
    // Two of the blocks give 2^60, which still fits 64 bits; the third brings the product to 2^90.
    const int block = b.addConstInt32("c0", {3}, {1 << 30, 1 << 30, 1 << 30});
    const int pads = b.addConstInt32("c1", {3, 2}, {0, 0, 0, 0, 0, 0});
    b.addOp(OpType::SpaceToBatchND, "op", {in, block, pads},
            {b.addTensor("y")});
    const std::vector<uint8_t> model = b.finish();
    std::unique_ptr<Interpreter> net(
        Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_TRUE(net);
    testing::internal::CaptureStdout();
    Session* session = net->createSession(SessionConfig());
    const bool ran = session && net->runSession(session) == Success;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ran) << printed;
    EXPECT_NE(std::string::npos,
              printed.find("SpaceToBatchND op: blocks give a batch past 32 "
                           "bits"))
        << printed;
  }
  // Rows from a prior count: 1,048,576 priors over 1,024 positions.
  {
    ModelBuilder b;
    const int in = b.addInput("in0", {1, 1, 32, 32}, 1, kChannelFirst);
    PriorBoxParamsT p;
    // 2^20 priors at 32 * 32 = 2^10 positions make 2^30 boxes, and their four coordinates each
    // bring the count to 2^32.
    p.minSizes.assign(1 << 20, 4.0f);
    // The same tensor serves as both inputs, so one operand is enough.
    b.addOp(OpType::PriorBox, "op", {in, in}, {b.addTensor("y")},
            Param(OpParameter::PriorBoxParams, p));
    testing::internal::CaptureStdout();
    const testkit::Outcome got = testkit::runModel(
        b.finish(),
        {testkit::operand({1, 1, 32, 32}, std::vector<float>(1024, 1.0f),
                          kChannelFirst)},
        2);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(Success, got.code) << printed;
    EXPECT_NE(std::string::npos,
              printed.find("PriorBox op: 1048576 priors over a 32 x 32 map"))
        << printed;
  }
}

}  // namespace test_operator_layout_table
}  // namespace Ulmo
