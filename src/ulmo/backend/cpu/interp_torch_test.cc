// Interp models through sessions against torch.nn.functional.interpolate:
// nearest, bilinear and bicubic (A = -0.75) with half-pixel centres or
// aligned corners, on odd sizes, batch 2 and channel counts that are not a
// multiple of 4; bit-identical at every thread count, within 1e-5 of torch.
#include <cmath>
#include <cstdint>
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
namespace test_interp_torch {

// Compares resizing against torch in three stages: every row is run through the sessions first,
// then one Python script computes all the references, then the two sets are compared element by
// element. The row index links the stages: it names the x and y files, is the position in the
// script's list and indexes the kept outcomes, so all of them must advance together. Each row
// gives the output size outright and leaves the scales unset.
struct Row {
  const char* mode;  // torch's name
  int resizeType;
  bool alignCorners;
  int batch, channels, ih, iw, oh, ow;
};

TEST(InterpTorchTest, MatchesInterpolate) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const Row kRows[] = {
      {"nearest", 1, false, 2, 5, 7, 9, 13, 4},
      {"nearest", 1, false, 1, 3, 5, 5, 15, 11},
      {"bilinear", 2, false, 2, 5, 7, 9, 13, 17},
      {"bilinear", 2, false, 2, 6, 11, 13, 5, 3},
      {"bilinear", 2, true, 2, 5, 7, 9, 13, 17},
      {"bilinear", 2, true, 1, 7, 9, 5, 3, 1},
      {"bicubic", 3, false, 2, 5, 7, 9, 13, 17},
      {"bicubic", 3, false, 2, 3, 11, 13, 5, 3},
      {"bicubic", 3, true, 2, 6, 7, 9, 13, 17},
      {"bilinear", 2, false, 2, 5, 1, 1, 3, 5},
  };
  // One fixed seed serves all rows in turn, so inserting a row or changing its size changes the
  // random inputs of the rows after it.
  std::mt19937 rng(120);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  test::PyOracle py;
  std::vector<testkit::Outcome> got;
  std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      "rows = [";
  int n = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(testing::Message() << "row " << n);
    std::vector<float> x(static_cast<size_t>(r.batch) * r.channels * r.ih *
                         r.iw);
    for (float& v : x)
      v = d(rng);
    InterpParamsT p;
    p.resizeType = r.resizeType;
    p.outputWidth = r.ow;
    p.outputHeight = r.oh;
    p.alignCorners = r.alignCorners;
    // Exactly one of the two coordinate flags is set in each row, nearest included.
    p.halfPixelCenters = !r.alignCorners;
    const std::vector<testkit::Operand> ops = {
        testkit::operand({r.batch, r.channels, r.ih, r.iw}, x)};
    const auto model = testkit::oneOpModel(
        OpType::Interp, ops, testkit::makeParam(OpParameter::InterpParams, p));
    testkit::Outcome y;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
    ASSERT_EQ((std::vector<int>{r.batch, r.channels, r.oh, r.ow}), y.shape);
    // Reached only after the asserts above have passed, so got[i] belongs to kRows[i].
    got.push_back(y);
    ASSERT_TRUE(py.PutFloat32("x" + std::to_string(n), x,
                              {r.batch, r.channels, r.ih, r.iw}));
    // Appends a Python tuple such as ('nearest', 13, 4, False), with height before width as
    // torch's size argument expects.
    script += "('" + std::string(r.mode) + "', " + std::to_string(r.oh) + ", " +
              std::to_string(r.ow) + ", " +
              (r.alignCorners ? "True" : "False") + "), ";
    ++n;
  }
  // The align_corners argument is left out for nearest, because torch raises an error when it is
  // given with that mode.
  script +=
      "]\n"
      "for n, (mode, oh, ow, ac) in enumerate(rows):\n"
      "    x = torch.from_numpy(np.load('x%d.npy' % n))\n"
      "    kw = {} if mode == 'nearest' else {'align_corners': ac}\n"
      "    y = F.interpolate(x, size=(oh, ow), mode=mode, **kw)\n"
      "    np.save('y%d.npy' % n, y.numpy())\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message()
                 << "row " << i << " " << kRows[i].mode
                 << (kRows[i].alignCorners ? " aligned" : ""));
    const std::vector<double> want = py.GetAsDoubles("y" + std::to_string(i));
    const std::vector<float> have = got[i].as<float>();
    ASSERT_EQ(want.size(), have.size());
    size_t bad = 0, first = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      // Written as a negated <= so that a NaN counts as a mismatch. The increment runs only for
      // mismatches, and its old value is 0 just once, so first keeps the earliest one.
      if (!(std::fabs(want[e] - have[e]) <= 1e-5) && bad++ == 0)
        first = e;
    }
    EXPECT_EQ(0u, bad) << "first at " << first << ": " << have[first] << " for "
                       << want[first];
  }
}

}  // namespace test_interp_torch
}  // namespace Ulmo
