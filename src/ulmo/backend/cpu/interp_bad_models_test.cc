// Interp models with no parameter table, zero, negative and non-finite
// scales, resize types 0 and 5, 1-pixel inputs and outputs too large to
// hold: each run ends in a code, never a fault. The same models seed the
// session fuzzer.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_interp_bad {

using Seed = testkit::ModelSeed;

struct InterpCase {
  int type = 2;
  float scale = 2.0f;
  int outW = 0, outH = 0;
  bool half = false;
  std::vector<int> dims = {1, 5, 3, 3};
};

std::vector<uint8_t> Interp(const InterpCase& s) {
  InterpParamsT p;
  p.resizeType = s.type;
  p.widthScale = p.heightScale = s.scale;
  p.outputWidth = s.outW;
  p.outputHeight = s.outH;
  p.halfPixelCenters = s.half;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", s.dims);
  m.addOp(OpType::Interp, "interp", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::InterpParams, std::move(p)));
  return m.finish();
}

std::vector<uint8_t> InterpWithoutTable() {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4, 3, 3});
  m.addOp(OpType::Interp, "interp", {x}, {m.addTensor("y")});
  return m.finish();
}

// The models, each with the code its run must end in (Success or any
// refusal: kRefused).
constexpr int kRefused = -1;
std::vector<std::pair<Seed, int>> BadModels() {
  std::vector<std::pair<Seed, int>> all;
  auto add = [&](const char* name, const InterpCase& s, int code) {
    all.push_back({{name, Interp(s)}, code});
  };
  all.push_back({{"interp_no_table", InterpWithoutTable()}, kRefused});
  InterpCase s;
  add("interp_sound", s, Success);
  for (int type : {1, 3, 4}) {
    s.type = type;
    add(("interp_type_" + std::to_string(type)).c_str(), s, Success);
  }
  s = InterpCase();
  s.type = 0;
  add("interp_type_0", s, Unsupported);
  s.type = 5;
  add("interp_type_5", s, Unsupported);
  s = InterpCase();
  s.scale = 0.0f;
  add("interp_scale_0", s, kRefused);
  s.scale = -2.0f;
  add("interp_scale_negative", s, kRefused);
  s.scale = NAN;
  add("interp_scale_nan", s, kRefused);
  s = InterpCase();
  s.dims = {1, 3, 1, 1};
  for (int type : {1, 2, 3, 4}) {
    s.type = type;
    s.half = true;
    s.scale = 5.0f;
    add(("interp_1px_type_" + std::to_string(type)).c_str(), s, Success);
  }
  s = InterpCase();
  s.outW = s.outH = 1 << 20;
  add("interp_huge_output", s, kRefused);
  s.outW = 1 << 27;
  s.outH = 1;
  s.dims = {1, 1, 1, 2};
  add("interp_huge_row", s, kRefused);
  return all;
}

TEST(InterpBadModelTest, RefusedOrRunNeverAFault) {
  for (const auto& [seed, code] : BadModels()) {
    SCOPED_TRACE(seed.first);
    testing::internal::CaptureStdout();
    const ErrorCode got = testkit::RunModelSeed(seed);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (code == kRefused)
      EXPECT_NE(Success, got) << printed;
    else
      EXPECT_EQ(code, got) << printed;
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteInterpSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(InterpBadModelTest, DISABLED_WriteInterpSeeds) {
  std::vector<Seed> seeds;
  for (const auto& m : BadModels())
    seeds.push_back(m.first);
  ASSERT_TRUE(testkit::WriteModelSeeds(seeds))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_interp_bad
}  // namespace Ulmo
