// Data-movement and reduction operators on random odd shapes, run through
// sessions at every thread count against numpy (torch for layer
// normalisation): bit for bit for data movement, within 1e-5 * sqrt(K) of
// the float64 result for reductions. CI runs a sample of shapes per
// operator; ULMO_FULL_SWEEP (scripts/soak.sh) runs the whole random table.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
namespace test_data_movement_numpy {

using testkit::ModelBuilder;

// One model: data inputs "in<i>" (float, channel-first), constants, one op
// whose output "y" is checked against the Python expression `reference`
// over a0, a1, ... (the data inputs as float32 arrays) and c0, c1, ... (the
// int32 constants).
struct Case {
  std::string name;
  std::vector<std::vector<int>> data;  // shapes of the data inputs
  std::vector<std::vector<int32_t>> consts;
  // Runs parallel to consts: constDims[i] is the shape of consts[i], so its product must equal
  // that list's length. Pads for rank 3, for example, are six values with shape {3, 2}.
  std::vector<std::vector<int>> constDims;
  OpType type = OpType::Concat;
  // Left empty by operators that take no parameters here, such as tile or gather_nd; the test then
  // passes a default OpParameterUnion. It is called after Cases() has returned, so the lambdas
  // capture by value.
  std::function<OpParameterUnion()> param;
  std::string reference;
  // 1 marks a channel-last input: data then holds N, H, W, C, and the expected shape is reordered
  // before the comparison.
  int dataFormat = 0;
  int outputs = 1;                // extra outputs are named o1, o2, ...
  int checked = 0;                // the output named "y"
  double tolerance = 0;           // 0: bit-exact; else relative to sqrt(K)
  int reduced = 1;                // K for the tolerance
  std::vector<float> floatConst;  // a float constant after the int32 ones
};

// Element count of a shape. An empty shape gives 1, which is right for a scalar, and a zero extent
// gives 0.
size_t Count(const std::vector<int>& d) {
  size_t n = 1;
  for (int x : d)
    n *= x;
  return n;
}

// Writes a Python tuple. The comma after each element matters: {3} becomes "(3,)", a tuple, where
// "(3)" would be a plain integer. An empty list becomes "()".
std::string Tuple(const std::vector<int>& v) {
  std::string s = "(";
  for (int x : v)
    s += std::to_string(x) + ",";
  return s + ")";
}

// One generator behind every draw of the case table, so each shape, axis and bound depends on all
// draws made before it. Adding or removing a draw changes the cases that follow.
class Rng {
 public:
  explicit Rng(uint32_t seed) : rng_(seed) {}
  // Both ends are included, and lo must not exceed hi. Callers that compute a bound have to keep
  // the range non-empty.
  int Pick(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }
  std::vector<int> Shape(int rank, int lo, int hi) {
    std::vector<int> s(rank);
    for (int& x : s)
      x = Pick(lo, hi);
    return s;
  }
  // Lets the layer normalisation case draw floats from the same stream as the integers.
  std::mt19937& engine() { return rng_; }

 private:
  std::mt19937 rng_;
};

template <typename T>
OpParameterUnion Param(OpParameter tag, T table) {
  return testkit::makeParam(tag, std::move(table));
}

OpParameterUnion AxisParam(int axis) {
  AxisParamsT p;
  p.axis = axis;
  return Param(OpParameter::AxisParams, p);
}

// Builds the table round by round, each round sharing one rank, base shape and axis among most
// operators. As the rounds draw from one stream, a run with a larger perOp and the same seed
// starts with the cases of the smaller run, so a case number from the short run names the same
// case in the full one.
std::vector<Case> Cases(int perOp, uint32_t seed) {
  Rng r(seed);
  std::vector<Case> cases;
  for (int n = 0; n < perOp; ++n) {
    const int rank = r.Pick(1, 4);
    std::vector<int> base = r.Shape(rank, 1, 5);
    // Non-negative and below rank, so it can index base directly as well as go into the
    // expressions.
    const int axis = r.Pick(0, rank - 1);
    {
      Case c;
      c.name = "concatenate";
      for (int i = 0; i < 3; ++i) {
        // The inputs of a concatenation may differ along the joined axis alone, so each copy of
        // base gets a new extent there and keeps the others.
        std::vector<int> s = base;
        s[axis] = r.Pick(1, 4);
        c.data.push_back(s);
      }
      c.type = OpType::Concat;
      c.param = [axis] { return AxisParam(axis); };
      c.reference =
          "np.concatenate([a0, a1, a2], axis=" + std::to_string(axis) + ")";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "stack";
      c.data = {base, base, base};
      // The output has one dimension more than the inputs, so the valid axes run from -(rank + 1)
      // to rank: for rank 2 that is -3 to 2.
      const int a = r.Pick(-rank - 1, rank);
      c.type = OpType::Pack;
      c.param = [a] {
        PackParamsT p;
        p.axis = a;
        return Param(OpParameter::PackParams, p);
      };
      c.reference = "np.stack([a0, a1, a2], axis=" + std::to_string(a) + ")";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "split";
      std::vector<int> s = base;
      // Three pieces need an extent of at least 3, which also keeps both ranges below non-empty.
      // At extent 3 they close to p0 = 1 and p1 = 2, three pieces of length 1.
      s[axis] = r.Pick(3, 9);
      c.data = {s};
      // Non-empty pieces: a session refuses an empty output.
      const int p0 = r.Pick(1, s[axis] - 2);
      const int p1 = r.Pick(p0 + 1, s[axis] - 1);
      c.type = OpType::Slice;
      c.outputs = 3;
      // One piece per case is compared with numpy; the random choice spreads the check over first,
      // middle and last pieces.
      c.checked = r.Pick(0, 2);
      c.param = [axis, p0, p1] {
        SliceParamsT p;
        p.axis = axis;
        p.slicePoints = {p0, p1};
        return Param(OpParameter::SliceParams, p);
      };
      c.reference = "np.split(a0, [" + std::to_string(p0) + "," +
                    std::to_string(p1) + "], axis=" + std::to_string(axis) +
                    ")[" + std::to_string(c.checked) + "]";
      cases.push_back(c);
    }
    for (int mode = 0; mode < 3; ++mode) {
      Case c;
      c.name = "pad";
      // Extents start at 2 because reflect padding can take at most extent - 1 values, which would
      // leave nothing to pad at extent 1.
      std::vector<int> s = r.Shape(rank, 2, 5);
      c.data = {s};
      std::vector<int32_t> pads;
      std::string np = "[";
      for (int d = 0; d < rank; ++d) {
        // Reflect leaves out the edge element, so a side can grow by s[d] - 1; symmetric repeats
        // it, so by s[d]. For s[d] = 4 the limits are 3 and 4. Constant padding reads no input
        // values, and its 3 is just a size limit.
        const int widest = mode == 0 ? 3 : mode == 1 ? s[d] - 1 : s[d];
        const int b = r.Pick(0, widest), a = r.Pick(0, widest);
        // Before, then after, for each dimension: row-major order for the {rank, 2} constant, and
        // the same order as the numpy pairs.
        pads.push_back(b);
        pads.push_back(a);
        np += "(" + std::to_string(b) + "," + std::to_string(a) + "),";
      }
      np += "]";
      c.consts = {pads};
      c.constDims = {{rank, 2}};
      c.type = OpType::Padding;
      c.param = [mode] {
        PaddingParamsT p;
        p.mode = mode;
        return Param(OpParameter::PaddingParams, p);
      };
      c.reference = "np.pad(a0, " + np + ", mode='" +
                    (mode == 0   ? std::string("constant")
                     : mode == 1 ? std::string("reflect")
                                 : std::string("symmetric")) +
                    "')";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "pad with a value";
      std::vector<int> s = r.Shape(rank, 1, 4);
      c.data = {s};
      // A constant: the value is read when the regions are built.
      c.floatConst = {static_cast<float>(r.Pick(-8, 8)) / 4.0f};
      // No parameter table is set for this case; the operator gets its fill value from the float
      // constant, which becomes the third input after the data and the pads.
      std::vector<int32_t> pads;
      std::string np = "[";
      for (int d = 0; d < rank; ++d) {
        const int b = r.Pick(0, 2), a = r.Pick(0, 2);
        pads.push_back(b);
        pads.push_back(a);
        np += "(" + std::to_string(b) + "," + std::to_string(a) + "),";
      }
      c.consts = {pads};
      c.constDims = {{rank, 2}};
      c.type = OpType::Padding;
      // The fill value is a multiple of 0.25 between -2 and 2, so the six decimals of to_string
      // hold it exactly (-1.75 prints as -1.750000) and numpy pads with the same float.
      c.reference = "np.pad(a0, " + np + "], constant_values=np.float32(" +
                    std::to_string(c.floatConst[0]) + "))";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "tile";
      c.data = {base};
      std::vector<int32_t> reps(rank);
      for (auto& x : reps)
        x = r.Pick(1, 3);
      c.consts = {reps};
      c.constDims = {{rank}};
      c.type = OpType::Tile;
      c.reference = "np.tile(a0, " + Tuple({reps.begin(), reps.end()}) + ")";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "broadcast_to";
      std::vector<int> to = r.Shape(r.Pick(rank, 4), 1, 4);
      // Broadcasting lines shapes up at their last dimension, so the input takes the trailing
      // extents of the target. With to = {2, 3, 4} and rank 2 it is {3, 4}; the loop then turns
      // some extents into 1 to make them stretch.
      std::vector<int> from(to.end() - rank, to.end());
      for (int& x : from) {
        if (r.Pick(0, 1) == 0)
          x = 1;
      }
      c.data = {from};
      c.consts = {{to.begin(), to.end()}};
      c.constDims = {{static_cast<int>(to.size())}};
      c.type = OpType::BroadcastTo;
      c.reference = "np.broadcast_to(a0, " + Tuple(to) + ")";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "take";
      c.data = {base};
      // Indices may repeat and come in any order, and the list can be longer than the axis. The
      // output has idx.size() entries along that axis.
      std::vector<int32_t> idx(r.Pick(1, 5));
      for (auto& x : idx)
        x = r.Pick(0, base[axis] - 1);
      c.consts = {idx};
      c.constDims = {{static_cast<int>(idx.size())}};
      c.type = OpType::GatherV2;
      c.param = [axis] { return AxisParam(axis); };
      c.reference = "np.take(a0, c0, axis=" + std::to_string(axis) + ")";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "gather_nd";
      c.data = {base};
      // Each tuple indexes the first depth dimensions, and the rest are copied whole. For base {2,
      // 3, 4}, depth 2 and 3 tuples the result is {3, 4}.
      const int depth = r.Pick(1, rank);
      const int tuples = r.Pick(1, 4);
      std::vector<int32_t> idx;
      for (int t = 0; t < tuples; ++t) {
        for (int d = 0; d < depth; ++d)
          idx.push_back(r.Pick(0, base[d] - 1));
      }
      c.consts = {idx};
      c.constDims = {{tuples, depth}};
      c.type = OpType::GatherND;
      // Moving the last axis to the front turns (tuples, depth) into one index array per leading
      // dimension, which is the form numpy's subscript expects.
      c.reference = "a0[tuple(np.moveaxis(c0, -1, 0))]";
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "flip";
      c.data = {base};
      c.consts = {{axis}};
      c.constDims = {{1}};
      c.type = OpType::Reverse;
      c.reference = "np.flip(a0, " + std::to_string(axis) + ")";
      cases.push_back(c);
    }
    for (int mode = 0; mode < 2; ++mode) {
      const int bs = r.Pick(1, 3), N = r.Pick(1, 2), C = r.Pick(1, 3),
                H = r.Pick(1, 3), W = r.Pick(1, 3);
      // Describes the shape before blocks are applied and serves both directions: it gives the
      // output of depth_to_space as N, C, H * bs, W * bs and the input of space_to_depth likewise.
      // With bs 2, C 3, H 1 and W 2, {N, 12, 1, 2} becomes {N, 3, 2, 4}.
      const std::string dims = std::to_string(N) + "," + std::to_string(C) +
                               "," + std::to_string(H) + "," +
                               std::to_string(W) + "," + std::to_string(bs);
      Case d2s;
      d2s.name = "depth_to_space";
      d2s.data = {{N, C * bs * bs, H, W}};
      d2s.type = OpType::DepthToSpace;
      d2s.param = [bs, mode] {
        DepthSpaceParamsT p;
        p.blockSize = bs;
        p.mode = mode;
        return Param(OpParameter::DepthSpaceParams, p);
      };
      d2s.reference = "d2s(a0, " + dims + ", " + std::to_string(mode) + ")";
      cases.push_back(d2s);
      // The copy keeps the parameter lambda, so both directions run with the same block size and
      // mode.
      Case s2d = d2s;
      s2d.name = "space_to_depth";
      s2d.data = {{N, C, H * bs, W * bs}};
      s2d.type = OpType::SpaceToDepth;
      s2d.reference = "s2d(a0, " + dims + ", " + std::to_string(mode) + ")";
      cases.push_back(s2d);
    }
    for (int nhwc = 0; nhwc < 2; ++nhwc) {
      const int bh = r.Pick(1, 3), bw = r.Pick(1, 3), N = r.Pick(1, 2),
                C = r.Pick(1, 3);
      const int t = r.Pick(0, 2), b = r.Pick(0, 2), l = r.Pick(0, 2),
                rr = r.Pick(0, 2);
      // The padded extents are drawn first, as multiples of the block, and the input extent is
      // what remains after the padding. With bh = 2, Hp = 4, t = 1 and b = 2 the input height is
      // 1; where nothing remains, the pair of cases is dropped.
      const int Hp = bh * r.Pick(1, 3), Wp = bw * r.Pick(1, 3);
      const int H = Hp - t - b, W = Wp - l - rr;
      if (H < 1 || W < 1)
        continue;
      Case c;
      c.name = nhwc ? "space_to_batch NHWC" : "space_to_batch NCHW";
      c.data = {nhwc ? std::vector<int>{N, H, W, C}
                     : std::vector<int>{N, C, H, W}};
      c.dataFormat = nhwc;
      c.consts = {{bh, bw}, {t, b, l, rr}};
      c.constDims = {{2}, {2, 2}};
      c.type = OpType::SpaceToBatchND;
      c.reference = "s2b(a0, " + std::to_string(bh) + "," + std::to_string(bw) +
                    "," + std::to_string(t) + "," + std::to_string(b) + "," +
                    std::to_string(l) + "," + std::to_string(rr) + "," +
                    std::to_string(nhwc) + ")";
      cases.push_back(c);
      // And back: the batch tensor of that move, cropped by the same
      // amounts.
      Case back;
      back.name = nhwc ? "batch_to_space NHWC" : "batch_to_space NCHW";
      // Exact divisions, since Hp and Wp are multiples of the block. Cropping hb * bh by t and b
      // gives back H, which is at least 1 here, so the result is not empty.
      const int hb = Hp / bh, wb = Wp / bw;
      back.data = {nhwc ? std::vector<int>{bh * bw * N, hb, wb, C}
                        : std::vector<int>{bh * bw * N, C, hb, wb}};
      back.dataFormat = nhwc;
      back.consts = {{bh, bw}, {t, b, l, rr}};
      back.constDims = {{2}, {2, 2}};
      back.type = OpType::BatchToSpaceND;
      back.reference = "b2s(a0, " + std::to_string(bh) + "," +
                       std::to_string(bw) + "," + std::to_string(t) + "," +
                       std::to_string(b) + "," + std::to_string(l) + "," +
                       std::to_string(rr) + "," + std::to_string(nhwc) + ")";
      cases.push_back(back);
    }
    {
      // A random strided slice, written as a Python subscript: masked
      // bounds are left out, shrunk entries are plain indices, new axes
      // None. Starts below -extent are not drawn (they wrap here).
      Case c;
      c.name = "strided slice";
      c.data = {base};
      // Entry i of these lists belongs to bit i of the masks, and the Python subscript is written
      // in the same step. Each branch must push to all three lists, or later entries and bits
      // drift apart.
      std::vector<int32_t> b, e, st;
      int beginMask = 0, endMask = 0, shrink = 0, newAxis = 0;
      std::string sub = "a0[";
      int dim = 0;
      const int entries = r.Pick(0, rank + 1);
      for (int i = 0; i < entries; ++i) {
        // Once all input dimensions are used up, a further entry can be nothing but a new axis, so
        // it is forced; otherwise it comes up one time in eight.
        if (dim >= rank || r.Pick(0, 7) == 0) {
          if (rank + __builtin_popcount(newAxis) >= 6)
            break;  // the output holds at most 6 dimensions
          newAxis |= 1 << i;
          // Placeholders that keep the lists in step with the mask bits. A new axis uses up no
          // input dimension, so dim stays as it is.
          b.push_back(0);
          e.push_back(1);
          st.push_back(1);
          sub += "None,";
          continue;
        }
        const int x = base[dim++];
        if (r.Pick(0, 5) == 0) {
          shrink |= 1 << i;
          // Covers both spellings of an index: for x = 3 it draws -3 to 2. At -1 the stored end is
          // 0, yet the reference expects the last element, so the entry must be taken as a plain
          // index.
          const int at = r.Pick(-x, x - 1);
          b.push_back(at);
          e.push_back(at + 1);
          st.push_back(1);
          sub += std::to_string(at) + ",";
          continue;
        }
        int step = r.Pick(1, 3) * (r.Pick(0, 1) ? 1 : -1);
        // Bounds beyond the extent check the clamping. Some combinations select nothing, such as
        // start 2, stop 1 with step 1; the test handles those empty results apart.
        const int start = r.Pick(-x, x + 1), stop = r.Pick(-x - 2, x + 2);
        const bool noStart = r.Pick(0, 4) == 0, noStop = r.Pick(0, 4) == 0;
        // A masked bound still goes into the constant with its drawn value, while the subscript
        // omits it. The results agree only if the operator ignores that value.
        beginMask |= noStart << i;
        endMask |= noStop << i;
        b.push_back(start);
        e.push_back(stop);
        st.push_back(step);
        sub += (noStart ? "" : std::to_string(start)) + ":" +
               (noStop ? "" : std::to_string(stop)) + ":" +
               std::to_string(step) + ",";
      }
      // Taken from the list, not from entries, because the loop may stop early. Dimensions without
      // an entry are kept whole, as numpy does, and with no entries the subscript becomes a0[...].
      const int n = static_cast<int>(b.size());
      if (n == 0)
        sub += "...";
      c.reference = sub + "]";
      c.consts = {b, e, st};
      c.constDims = {{n}, {n}, {n}};
      c.type = OpType::StridedSlice;
      c.param = [=] {
        StridedSliceParamsT p;
        p.beginMask = beginMask;
        p.endMask = endMask;
        p.shrinkAxisMask = shrink;
        p.newAxisMask = newAxis;
        return Param(OpParameter::StridedSliceParams, p);
      };
      cases.push_back(c);
    }
    {
      // Reductions over a random set of axes, kept or dropped.
      const int kinds[] = {0, 3, 4, 5, 6, 8, 9};
      const char* refs[] = {"np.sum",  "np.mean", "np.max", "np.min",
                            "np.prod", "all_nz",  "any_pos"};
      const int k = r.Pick(0, 6);
      std::vector<int> axes;
      int K = 1;
      for (int d = 0; d < rank; ++d) {
        if (r.Pick(0, 1) == 1) {
          // Writes the same axis at random as d or counted from the end: axis 2 of rank 3 may
          // appear as -1.
          axes.push_back(r.Pick(0, 1) ? d : d - rank);
          K *= base[d];
        }
      }
      // In numpy an empty axis tuple reduces nothing, so at least one axis is always named. K, the
      // number of values folded into each result, has to follow.
      if (axes.empty()) {
        axes.push_back(axis);
        K = base[axis];
      }
      const bool keep = r.Pick(0, 1) == 1;
      Case c;
      c.name = std::string("reduction ") + refs[k];
      c.data = {base};
      c.type = OpType::Reduction;
      c.param = [k = kinds[k], axes, keep] {
        ReductionParamsT p;
        p.operation = k;
        p.dims = axes;
        p.keepDims = keep;
        return Param(OpParameter::ReductionParams, p);
      };
      c.reference = std::string(refs[k]) +
                    "(a0.astype(np.float64), axis=" + Tuple(axes) +
                    ", keepdims=" + (keep ? "True" : "False") + ")";
      // A non-zero tolerance also sends the case to the float64 comparison, which suits the
      // reference since it works on a0 as float64.
      c.tolerance = 1e-5;
      c.reduced = K;
      cases.push_back(c);
    }
    {
      Case c;
      c.name = "layer_norm";
      std::vector<int> s = r.Shape(rank, 1, 7);
      const int k = r.Pick(1, rank);
      // Layer normalisation works on the last k dimensions: s = {2, 3, 4} with k = 2 gives {3, 4},
      // hence 12 gammas and 12 betas.
      std::vector<int> normalized(s.end() - k, s.end());
      c.data = {s};
      c.type = OpType::LayerNorm;
      std::vector<float> gamma(Count(normalized)), beta(gamma.size());
      std::uniform_real_distribution<float> d(-1.0f, 1.0f);
      for (size_t i = 0; i < gamma.size(); ++i) {
        gamma[i] = d(r.engine());
        beta[i] = d(r.engine());
      }
      const bool affine = r.Pick(0, 1) == 1;
      c.param = [k, affine, gamma, beta] {
        LayerNormParamsT p;
        // The zeros are the same in every case; the length of the list is what tells the cases
        // apart.
        p.axis.assign(k, 0);
        // Must stay equal to the eps in the layer_norm helper, or the two sides normalise
        // differently.
        p.epsilon = 1e-5f;
        if (affine) {
          p.gamma = gamma;
          p.beta = beta;
        }
        return Param(OpParameter::LayerNormParams, p);
      };
      auto list = [](const std::vector<float>& v) {
        std::string s = "np.array([";
        char buf[32];
        for (float x : v) {
          // Nine significant digits are enough to bring any float back unchanged, so Python gets
          // the same gamma and beta as the model.
          snprintf(buf, sizeof(buf), "%.9g,", x);
          s += buf;
        }
        return s + "], dtype=np.float32)";
      };
      c.reference = "layer_norm(a0, " + Tuple(normalized) + ", " +
                    (affine ? list(gamma) + ", " + list(beta) : "None, None") +
                    ")";
      c.tolerance = 1e-5;
      c.reduced = static_cast<int>(Count(normalized));
      cases.push_back(c);
    }
  }
  return cases;
}

// Helpers the reference expressions call by name. In d2s and s2d the mode sets how channels are
// grouped: with block 2 and 3 output channels, input channel 7 is block (1, 0) of channel 1 in
// mode 0, but block (1, 1) of channel 1 in mode 1. The two functions undo each other for the same
// arguments.
constexpr const char* kHelpers = R"(
import numpy as np
def d2s(x, n, c, h, w, bs, mode):
  if mode == 0:
    y = x.reshape(n, bs, bs, c, h, w).transpose(0, 3, 4, 1, 5, 2)
  else:
    y = x.reshape(n, c, bs, bs, h, w).transpose(0, 1, 4, 2, 5, 3)
  return y.reshape(n, c, h * bs, w * bs)
def s2d(x, n, c, h, w, bs, mode):
  y = x.reshape(n, c, h, bs, w, bs)
  if mode == 0:
    y = y.transpose(0, 3, 5, 1, 2, 4)
  else:
    y = y.transpose(0, 1, 3, 5, 2, 4)
  return y.reshape(n, c * bs * bs, h, w)
def s2b(x, bh, bw, t, b, l, r, nhwc):
  if nhwc:
    # The session copies channel-last tensors in channel-first order.
    n, h, w, c = x.shape
    x = x.reshape(n, c, h, w).transpose(0, 2, 3, 1)
    x = np.pad(x, [(0, 0), (t, b), (l, r), (0, 0)])
    n, h, w, c = x.shape
    y = x.reshape(n, h // bh, bh, w // bw, bw, c).transpose(2, 4, 0, 1, 3, 5)
    return y.reshape(bh * bw * n, h // bh, w // bw, c).transpose(0, 3, 1, 2)
  x = np.pad(x, [(0, 0), (0, 0), (t, b), (l, r)])
  n, c, h, w = x.shape
  y = x.reshape(n, c, h // bh, bh, w // bw, bw).transpose(3, 5, 0, 1, 2, 4)
  return y.reshape(bh * bw * n, c, h // bh, w // bw)
def b2s(x, bh, bw, t, b, l, r, nhwc):
  if nhwc:
    nb, h, w, c = x.shape
    x = x.reshape(nb, c, h, w)
  else:
    nb, c, h, w = x.shape
  n = nb // (bh * bw)
  y = x.reshape(bh, bw, n, c, h, w).transpose(2, 3, 4, 0, 5, 1)
  y = y.reshape(n, c, h * bh, w * bw)[:, :, t:h * bh - b, l:w * bw - r]
  if nhwc:
    # Channel-last result, compared in the session's channel-first order.
    return np.ascontiguousarray(y)
  return y
def all_nz(x, axis, keepdims):
  return np.all(x != 0, axis=axis, keepdims=keepdims).astype(np.float64)
def any_pos(x, axis, keepdims):
  return np.any(x > 0, axis=axis, keepdims=keepdims).astype(np.float64)
def layer_norm(x, shape, gamma, beta):
  import torch
  g = None if gamma is None else torch.from_numpy(gamma.reshape(shape))
  b = None if beta is None else torch.from_numpy(beta.reshape(shape))
  y = torch.nn.functional.layer_norm(torch.from_numpy(x).double(), shape,
      None if g is None else g.double(), None if b is None else b.double(),
      eps=1e-5)
  return y.numpy()
)";

// Works in three passes: write the inputs of all cases, evaluate all expressions in a single
// Python run, then build and run one model per case. The case number n ties the passes together
// through the array names, operands[n] and y<n>.
TEST(UlmoDataMovementNumpyTest, OperatorsMatchNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  // Being set is what counts: an empty value or 0 also selects the full sweep.
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  const std::vector<Case> cases = Cases(full ? 60 : 3, 119);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  test::PyOracle py;
  std::vector<std::vector<testkit::Operand>> operands(cases.size());
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string id = std::to_string(n);
    for (size_t i = 0; i < c.data.size(); ++i) {
      std::vector<float> v(Count(c.data[i]));
      // A draw of 0.3 becomes 1.2, rounds to 1 and is stored as 0.25, so inputs lie on quarter
      // steps from -2 to 2.
      for (float& x : v) {
        // Some exact zeros and repeats exercise all/any and max ties.
        x = std::round(dist(rng) * 4.0f) / 4.0f;
      }
      ASSERT_TRUE(py.PutFloat32("a" + id + "_" + std::to_string(i), v,
                                {c.data[i].begin(), c.data[i].end()}));
      operands[n].push_back(testkit::operand(c.data[i], v, c.dataFormat));
    }
    for (size_t i = 0; i < c.consts.size(); ++i) {
      // The underscore after the case number keeps prefixes apart: "c1_" does not match "c10_0".
      // The script strips the prefix, so the expression sees plain c0, c1.
      py.Put("c" + id + "_" + std::to_string(i),
             test::NpyArray::Of<int32_t>(
                 {c.constDims[i].begin(), c.constDims[i].end()}, c.consts[i]));
    }
  }
  std::string error;
  // Each case's expression is evaluated over its own arrays a0.., c0...
  std::string evalScript = std::string(kHelpers) + "exprs = [\n";
  for (const Case& c : cases) {
    std::string e = c.reference;
    std::string quoted;
    // The expression is placed in a double-quoted Python literal, so quotes and backslashes need
    // escaping.
    for (char ch : e) {
      if (ch == '\\' || ch == '"')
        quoted += '\\';
      quoted += ch;
    }
    evalScript += "  \"" + quoted + "\",\n";
  }
  // Each case gets a fresh copy of the globals, so arrays of one case do not stay visible in the
  // next. float64 results keep their type for the tolerance check and others become float32.
  // Saving in C order matters because transposed results could otherwise be stored column first,
  // which would break the flat comparison.
  evalScript +=
      "]\n"
      "import os\n"
      "files = os.listdir('.')\n"
      "for n, e in enumerate(exprs):\n"
      "  g = dict(globals())\n"
      "  for p in files:\n"
      "    for k in ('a', 'c'):\n"
      "      pre = '%s%d_' % (k, n)\n"
      "      if p.startswith(pre) and p.endswith('.npy'):\n"
      "        g['%s%s' % (k, p[len(pre):-4])] = np.load(p)\n"
      "  y = np.asarray(eval(e, g))\n"
      "  if y.dtype != np.float64: y = y.astype(np.float32)\n"
      "  np.save('y%d.npy' % n, np.array(y, order='C'))\n";
  ASSERT_TRUE(py.Run(evalScript, &error)) << error;
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(testing::Message()
                 << "case " << n << " " << c.name << ": " << c.reference
                 << " on " << Tuple(c.data[0]));
    ModelBuilder b;
    std::vector<int> ins;
    for (size_t i = 0; i < c.data.size(); ++i) {
      ins.push_back(
          b.addInput("in" + std::to_string(i), c.data[i], 1, c.dataFormat));
    }
    // Input order is fixed: data, int32 constants, then the float constant. The operator sees its
    // operands in this order.
    for (size_t i = 0; i < c.consts.size(); ++i) {
      ins.push_back(b.addConstInt32("c" + std::to_string(i), c.constDims[i],
                                    c.consts[i]));
    }
    if (!c.floatConst.empty()) {
      ins.push_back(b.addConst("v", {static_cast<int>(c.floatConst.size())},
                               c.floatConst));
    }
    std::vector<int> outs;
    // Extra outputs keep their position in the name: with checked = 1 the three are o0, y and o2.
    for (int o = 0; o < c.outputs; ++o)
      outs.push_back(
          b.addTensor(o == c.checked ? "y" : "o" + std::to_string(o)));
    // Calling an empty std::function would throw, hence the test before the call.
    b.addOp(c.type, "op", ins, outs, c.param ? c.param() : OpParameterUnion());
    const std::vector<uint8_t> model = b.finish();
    const test::NpyArray want = py.Get("y" + std::to_string(n));
    std::vector<int> wantShape(want.shape.begin(), want.shape.end());
    if (c.dataFormat == 1)  // compared in channel-first order, see s2b
      wantShape = {wantShape[0], wantShape[2], wantShape[3], wantShape[1]};
    testkit::Outcome got;
    // Strided slices can select nothing. Either a failure code or a success with the expected
    // shape is accepted, and there are no values to compare.
    if (want.bytes.empty()) {
      // An empty result: a session has nothing to run and reports so.
      got = testkit::runModel(model, operands[n], 1);
      EXPECT_TRUE(got.code != Success || got.shape == wantShape);
      continue;
    }
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands[n], &got, &why))
        << why;
    ASSERT_EQ(wantShape, got.shape);
    const std::vector<float> g = got.as<float>();
    if (c.tolerance == 0) {
      const std::vector<float> w = want.As<float>();
      ASSERT_EQ(w.size(), g.size());
      for (size_t i = 0; i < w.size(); ++i)
        ASSERT_EQ(w[i], g[i]) << i << " of shape " << Tuple(got.shape);
      continue;
    }
    const std::vector<double> w = want.As<double>();
    ASSERT_EQ(w.size(), g.size());
    // With K = 9 and tolerance 1e-5 the bound is 3e-5. Below, it is scaled by the expected value
    // once that exceeds 1 in size, so small results are held to an absolute error and large ones
    // to a relative error.
    const double bound =
        c.tolerance * std::sqrt(static_cast<double>(c.reduced));
    for (size_t i = 0; i < w.size(); ++i)
      ASSERT_NEAR(w[i], g[i], bound * std::max(1.0, std::fabs(w[i]))) << i;
  }
}

}  // namespace test_data_movement_numpy
}  // namespace Ulmo
