// The fixed-point kernels against golden vectors that an independent Python
// implementation of their formulas (integers, exact shifts) computes on
// random tensors and fraction bits, at every SIMD level the machine has.
// CI runs a sample (one Python start per suite); NEXA_FULL_SWEEP=1 runs ten
// times as many cases and every width 1..17 of each convolution.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_simd.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace {

// Fills outputs before a kernel runs, so an element it never wrote shows up as 12345 in the
// comparison.
constexpr int16_t kSentinel = 12345;

// Owns the values and a tensor that points into them. Bind must run again after `extents` or
// `values` change, because a resize can move the buffer and a copied `t` would still point at the
// source's values.
struct GoldenTensor {
  std::vector<int32_t> extents;
  std::vector<int16_t> values;
  nexa_tensor t;

  // A 16-bit tensor of `extents` over `values` (padded to the count).
  void Bind(uint32_t code = NEXA_FIXED_CODE) {
    int64_t n = 1;
    for (int32_t e : extents)
      n *= e;
    // One element more than the count, so an empty tensor still has a non-null buffer. A short
    // list is filled up with zeros, a longer one is cut. Binding again finds the size already
    // right and changes nothing.
    values.resize(static_cast<size_t>(n) + 1, 0);
    memset(&t, 0, sizeof(t));
    t.kind = NEXA_TENSOR_KIND;
    t.code = code;
    t.dims = static_cast<int32_t>(extents.size());
    for (size_t i = 0; i < extents.size(); ++i)
      t.extents[i] = extents[i];
    t.element_size = 2;
    t.count = n;
    t.byte_size = 2 * n;
    t.data = values.data();
  }
  // Leaves out the spare element that Bind adds, so the result compares directly with the expected
  // list.
  std::vector<int16_t> Values() const {
    return std::vector<int16_t>(values.begin(), values.begin() + t.count);
  }
};

// Empty items are skipped, so an empty string gives an empty list and a trailing comma does no
// harm. Text that is not a number makes std::stoll throw.
std::vector<int64_t> ParseList(const std::string& s) {
  std::vector<int64_t> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty())
      v.push_back(std::stoll(item));
  return v;
}

// Narrows without a check, so the numbers in the text must already fit 16 bits.
std::vector<int16_t> To16(const std::vector<int64_t>& v) {
  return std::vector<int16_t>(v.begin(), v.end());
}

// "e0/e1/e2:v,v,...": the values (empty for an output) are filled up with
// the sentinel, so an untouched output reads as such.
GoldenTensor ParseTensor(const std::string& s) {
  GoldenTensor g;
  const size_t colon = s.find(':');
  std::stringstream ext(s.substr(0, colon));
  std::string item;
  while (std::getline(ext, item, '/'))
    g.extents.push_back(std::stoi(item));
  g.values = To16(ParseList(s.substr(colon + 1)));
  int64_t n = 1;
  for (int32_t e : g.extents)
    n *= e;
  if (g.values.empty())
    g.values.assign(static_cast<size_t>(n), kSentinel);
  // Bind comes last because it takes the buffer's address. For "2/3/1:" there are 6 sentinels by
  // now, and Bind puts one 0 behind them.
  g.Bind();
  return g;
}

using Case = std::map<std::string, std::string>;

// The first word is the kernel's name, the rest are key=value fields split at the first '='.
// Blanks separate fields, so a value cannot contain one. Later lookups use operator[], which
// yields an empty string for an absent key and needs a Case that is not const.
Case ParseCase(const std::string& line, std::string* kernel) {
  Case c;
  std::stringstream in(line);
  in >> *kernel;
  std::string field;
  while (in >> field) {
    const size_t eq = field.find('=');
    c[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return c;
}

// Runs one case; the output (or, for from_float, the converted values) and
// the return code.
struct Result {
  // Stays -1 if no kernel was called, as for an unknown name.
  int ret = -1;
  std::vector<int16_t> out;
  // Set by from_float only.
  int chosen = -1;
};

// Builds all tensors from the text on each call, so nothing a kernel writes carries over to the
// next level. `p` must hold ten numbers, in the order they are read below, and `bits` three:
// output, input, weights.
Result RunConvCase(const std::string& kind, Case& c) {
  GoldenTensor in = ParseTensor(c["inp"]);
  GoldenTensor out = ParseTensor(c["out"]);
  GoldenTensor w;
  w.values = To16(ParseList(c["w"]));
  w.extents = {static_cast<int32_t>(w.values.size())};
  w.Bind();
  const std::vector<int64_t> p = ParseList(c["p"]);
  const std::vector<int64_t> b = ParseList(c["bits"]);
  nexa_conv_param params = {};
  params.in_channels = static_cast<int32_t>(p[0]);
  params.out_channels = static_cast<int32_t>(p[1]);
  params.kernel_w = static_cast<int32_t>(p[2]);
  params.kernel_h = static_cast<int32_t>(p[3]);
  params.stride_x = static_cast<int32_t>(p[4]);
  params.stride_y = static_cast<int32_t>(p[5]);
  params.pad_x = static_cast<int32_t>(p[6]);
  params.pad_y = static_cast<int32_t>(p[7]);
  params.dilation_x = static_cast<int32_t>(p[8]);
  params.dilation_y = static_cast<int32_t>(p[9]);
  // The group count is not in the case text: it follows from the kind, with one group per channel
  // for depthwise.
  params.groups = kind == "depthwise" ? params.in_channels : 1;
  const int32_t threads = 1;
  const auto ob = static_cast<int32_t>(b[0]), ib = static_cast<int32_t>(b[1]),
             wb = static_cast<int32_t>(b[2]);
  Result r;
  if (kind == "general")
    r.ret = nexa_conv_general_fixed(&out.t, ob, &in.t, ib, &w.t, wb, &params,
                                    &threads);
  else if (kind == "depthwise")
    r.ret = nexa_conv_depthwise_fixed(&out.t, ob, &in.t, ib, &w.t, wb, &params,
                                      &threads);
  else
    r.ret = nexa_conv_pointwise_fixed(&out.t, ob, &in.t, ib, &w.t, wb, &params,
                                      &threads);
  // Read back whatever the return code is, since the test compares the output of refused cases
  // too.
  r.out = out.Values();
  return r;
}

// Runs the epilogue in place, with `x` as input and output, so `bits` holds just two numbers: one
// for `x` and one for the biases. `inp` needs three extents, as the third gives the planes.
Result RunEpilogueCase(const std::string& act, Case& c) {
  GoldenTensor x = ParseTensor(c["inp"]);
  const std::vector<int16_t> bias = To16(ParseList(c["w"]));
  const int32_t planes = x.extents[2];
  // A 1x1 record with one input channel: the biases sit behind `planes`
  // weights.
  GoldenTensor w;
  // The case text carries the biases alone. For 3 planes, three zeros go in front and the biases
  // land at indices 3 to 5.
  w.values.assign(static_cast<size_t>(planes), 0);
  w.values.insert(w.values.end(), bias.begin(), bias.end());
  w.extents = {static_cast<int32_t>(w.values.size())};
  w.Bind();
  nexa_conv_param p = {};
  p.in_channels = 1;
  p.out_channels = planes;
  p.kernel_w = p.kernel_h = 1;
  p.groups = 1;
  const std::vector<int64_t> b = ParseList(c["bits"]);
  const auto f = static_cast<int32_t>(b[0]), wf = static_cast<int32_t>(b[1]);
  auto fn = act == "none"    ? nexa_conv_bias_fixed
            : act == "relu"  ? nexa_conv_bias_relu_fixed
            : act == "relu6" ? nexa_conv_bias_relu6_fixed
                             : nexa_conv_bias_hswish_fixed;
  Result r;
  r.ret = fn(&x.t, f, &x.t, f, &w.t, wf, &p);
  r.out = x.Values();
  return r;
}

// Handles the kernels that are neither convolutions nor epilogues. They differ in which fields
// they read, so from_float and concat return early, before `inp` is parsed.
Result RunLayerCase(const std::string& kernel, Case& c) {
  Result r;
  const std::vector<int64_t> b = ParseList(c["bits"]);
  auto bit = [&](size_t i) { return static_cast<int32_t>(b[i]); };
  if (kernel == "from_float") {
    std::vector<float> v;
    std::stringstream in(c["floats"]);
    std::string item;
    while (std::getline(in, item, ','))
      v.push_back(std::stof(item));
    nexa_tensor src = {};
    src.kind = NEXA_TENSOR_KIND;
    src.code = 6;
    src.dims = 1;
    src.extents[0] = static_cast<int32_t>(v.size());
    src.count = static_cast<int64_t>(v.size());
    src.element_size = 4;
    src.byte_size = 4 * src.count;
    src.data = v.data();
    int32_t chosen = -1;
    // The choice and the conversion are tested apart: the conversion below uses the bits from the
    // case, not `chosen`, so a wrong choice cannot also spoil the converted values.
    r.ret = nexa_fixed_choose_fraction_bits(&chosen, &src, 0,
                                            static_cast<int32_t>(v.size()));
    r.chosen = chosen;
    GoldenTensor dst;
    dst.extents = {static_cast<int32_t>(v.size())};
    dst.Bind();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // The conversion must succeed even in a case where the choice is expected to be refused.
    EXPECT_EQ(0, nexa_fixed_from_float(&dst.t, &src, 0,
                                       static_cast<int32_t>(v.size()),
                                       static_cast<uint32_t>(bit(0))));
    r.out = dst.Values();
    return r;
  }
  if (kernel == "concat") {
    // `p` is the axis and the number of inputs. The output's fraction bits come first in `bits`,
    // so input j has its own at j + 1.
    const std::vector<int64_t> p = ParseList(c["p"]);
    std::vector<GoldenTensor> ins(static_cast<size_t>(p[1]));
    std::vector<const nexa_tensor*> ptrs;
    std::vector<int32_t> in_bits;
    for (size_t j = 0; j < ins.size(); ++j) {
      ins[j] = ParseTensor(c["in" + std::to_string(j)]);
      // Points `t.data` at this element's own values after the assignment.
      ins[j].Bind();
      in_bits.push_back(bit(j + 1));
    }
    // `ins` has its full size from the start, so its elements do not move and these addresses stay
    // valid for the call.
    for (auto& t : ins)
      ptrs.push_back(&t.t);
    GoldenTensor out = ParseTensor(c["out"]);
    r.ret = nexa_concat_fixed(&out.t, bit(0), ptrs.data(), in_bits.data(),
                              static_cast<int32_t>(p[0]),
                              static_cast<int32_t>(p[1]));
    r.out = out.Values();
    return r;
  }
  GoldenTensor in = ParseTensor(c["inp"]);
  GoldenTensor w;
  w.values = To16(ParseList(c["w"]));
  w.extents = {static_cast<int32_t>(w.values.size())};
  w.Bind();
  // These three write an output of the input's shape, so it is built from `in` and the case needs
  // no `out` field.
  if (kernel == "hswish" || kernel == "bias_add" || kernel == "bn1d") {
    GoldenTensor out;
    out.extents = in.extents;
    // `in.values` already includes the spare element: 6 values mean 7 sentinels here, and Bind
    // leaves the size as it is.
    out.values.assign(in.values.size(), kSentinel);
    out.Bind();
    if (kernel == "hswish") {
      r.ret = nexa_hswish_fixed(&out.t, bit(0), &in.t, bit(1));
    } else if (kernel == "bias_add") {
      r.ret = nexa_bias_add_fixed(&out.t, bit(0), &in.t, bit(1), &w.t, bit(2));
    } else {
      const nexa_bn_params block = {0, std::stof(c["eps"])};
      r.ret = nexa_bn1d_fixed(&out.t, bit(0), &in.t, bit(1), &w.t, bit(2),
                              bit(3), bit(4), bit(5), &block);
    }
    r.out = out.Values();
    return r;
  }
  GoldenTensor out = ParseTensor(c["out"]);
  if (kernel == "affine") {
    const nexa_affine_params block = {};
    r.ret = nexa_affine_sample_fixed(&out.t, bit(0), &in.t, bit(1), &w.t,
                                     bit(2), &block);
  } else if (kernel == "linear") {
    const std::vector<int64_t> p = ParseList(c["p"]);
    const nexa_linear_param lp = {static_cast<int32_t>(p[0]),
                                  static_cast<int32_t>(p[1]),
                                  static_cast<int32_t>(p[2])};
    r.ret = nexa_linear_fixed(&out.t, bit(0), &in.t, bit(1), &w.t, bit(2), &lp);
  } else if (kernel == "avg_pool") {
    r.ret = nexa_avg_pool_fixed(&out.t, bit(0), &in.t, bit(1),
                                static_cast<int32_t>(ParseList(c["p"])[0]));
  } else {
    // Records the failure without leaving the function. The result then has `ret` at -1 and an
    // output no kernel has touched.
    ADD_FAILURE() << "unknown kernel " << kernel;
  }
  r.out = out.Values();
  return r;
}

// rfind with position 0 matches only at the start, so it is a prefix test. "conv_general" becomes
// "general" and "epilogue_relu6" becomes "relu6".
Result RunCase(const std::string& kernel, Case& c) {
  if (kernel.rfind("conv_", 0) == 0)
    return RunConvCase(kernel.substr(5), c);
  if (kernel.rfind("epilogue_", 0) == 0)
    return RunEpilogueCase(kernel.substr(9), c);
  return RunLayerCase(kernel, c);
}

TEST(NexaFixedGoldenTest, KernelsEqualThePythonModelAtEveryLevel) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  const char* sweep = getenv("NEXA_FULL_SWEEP");
  // Unset, empty and "0" all mean the sample; any other value turns the full sweep on.
  const bool full = sweep && *sweep && strcmp(sweep, "0") != 0;
  std::vector<std::string> argv = {"python3", NEXA_FIXED_GOLDEN_PY, "129",
                                   full ? "400" : "40"};
  if (full)
    argv.push_back("full");
  int code = -1;
  std::string err;
  const std::string text = test::RunProgram(argv, &code, &err);
  // A model that failed may have printed only part of its cases, so its exit code is checked
  // before a line is read, and its error text is shown.
  ASSERT_EQ(0, code) << err;
  std::stringstream lines(text);
  std::string line;
  int cases = 0, refused = 0;
  while (std::getline(lines, line)) {
    std::string kernel;
    Case c = ParseCase(line, &kernel);
    const int expected_ret = std::stoi(c["ret"]);
    const std::vector<int16_t> expected = To16(ParseList(c["expect"]));
    refused += expected_ret != 0;
    // The same text is run again at each level, from 0 up to and including the machine's highest,
    // against the one expected result, so the levels must also agree with each other.
    for (int level = 0; level <= nexa_cpu_simd_level(); ++level) {
      nexa_simd_set_level(level);
      const Result r = RunCase(kernel, c);
      if (kernel == "from_float") {
        ASSERT_EQ(expected_ret, r.ret) << line;
        // The chosen bits are compared only when a choice is expected to succeed.
        if (expected_ret == 0) {
          ASSERT_EQ(std::stoi(c["chosen"]), r.chosen) << line;
        }
      } else {
        ASSERT_EQ(expected_ret, r.ret)
            << nexa_simd_name(level) << ": " << line.substr(0, 300);
      }
      // Applies to refused cases as well, so what a kernel leaves in the output when it refuses is
      // part of the expectation.
      ASSERT_EQ(expected, r.out)
          << nexa_simd_name(level) << ": " << line.substr(0, 300);
    }
    ++cases;
  }
  // The loop leaves the last level set for the whole process, so it is replaced before other tests
  // run.
  nexa_simd_set_level(-1);
  // Without this, a model that exits with 0 but prints nothing would pass.
  EXPECT_GT(cases, 0) << "the model printed no case";
  RecordProperty("cases", cases);
  RecordProperty("refused", refused);
}

}  // namespace
