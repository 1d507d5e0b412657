/*
 * Checks the process-wide kernel table and the choice of SIMD level behind it. One test pins the
 * constants and the fields that must or must not be null, one compares the detected level with the
 * flags in /proc/cpuinfo, and one caps it through ULMO_SIMD. The table is shared by the whole test
 * binary, so the tests only read it, and the environment variable is removed again at the end.
 */
#include "ulmo/backend/cpu/core_functions.h"

#include <cstdlib>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace Ulmo {
namespace {

// Other tests of the binary may have built the process table already, so
// this one does not ask for it to be absent first.
TEST(UlmoCoreFunctionTableTest, ContractualConstants) {
  initCoreFunctionTable();
  const CoreFunctionTable* core = getCoreFunctionTable();
  ASSERT_NE(nullptr, core);
  EXPECT_NE(nullptr, getInt8FunctionTable());
  initCoreFunctionTable();  // once only
  EXPECT_EQ(core, getCoreFunctionTable());

  int e = 0, l = 0, h = 0;
  core->getMatMulPackMode(&e, &l, &h);
  EXPECT_EQ(16, e);
  EXPECT_EQ(1, l);
  EXPECT_EQ(4, h);
  // Cleared so that values left by the dense query cannot make the sparse one pass.
  e = l = h = 0;
  core->getSparseMatMulPackMode(&e, &l, &h);
  EXPECT_EQ(16, e);
  EXPECT_EQ(1, l);
  EXPECT_EQ(4, h);
  EXPECT_EQ(4, core->bytes);
  EXPECT_EQ(4, core->pack);
  EXPECT_EQ(1.5f, core->splitPenalty);
  EXPECT_FALSE(core->flag0);
  EXPECT_FALSE(core->flag1);
  EXPECT_EQ(nullptr, core->convertFromFloat);
  EXPECT_EQ(nullptr, core->convertToFloat);
  EXPECT_EQ(nullptr, core->slot19);
  EXPECT_NE(nullptr, core->packC4);
  EXPECT_NE(nullptr, core->unpackC4ToNHWCInt8);
  EXPECT_NE(nullptr, core->copyC4WithStride);
  // The kernels have different signatures; casting them to const void* lets one list and one loop
  // hold them.
  for (auto* kernel :
       {reinterpret_cast<const void*>(core->packMatMulA),
        reinterpret_cast<const void*>(core->packMatMulB),
        reinterpret_cast<const void*>(core->packedMatMul),
        reinterpret_cast<const void*>(core->packedMatMulRemain),
        reinterpret_cast<const void*>(core->vecMatMul),
        reinterpret_cast<const void*>(core->matVecMul),
        reinterpret_cast<const void*>(core->packSparseWeights),
        reinterpret_cast<const void*>(core->sparseMatMulBlock1),
        reinterpret_cast<const void*>(core->sparseMatMulBlock4)}) {
    EXPECT_NE(nullptr, kernel);
  }
}

// The level chosen follows the CPU's flags as the kernel reports them.
TEST(UlmoCoreFunctionTableTest, VariantsFollowTheCpu) {
  const std::string cpuinfo = test::ReadFileToString("/proc/cpuinfo");
  if (cpuinfo.empty())
    GTEST_SKIP() << "no /proc/cpuinfo";
  // The leading newline ties the match to the start of a line, so a line such as "vmx flags" is
  // not taken.
  const size_t flags = cpuinfo.find("\nflags");
  ASSERT_NE(std::string::npos, flags);
  // The search for the end starts at flags + 1 because position `flags` is itself a newline. The
  // added space lets the last flag match a pattern such as " avx2 ", whose spaces keep " avx "
  // from counting.
  const std::string line =
      cpuinfo.substr(flags, cpuinfo.find('\n', flags + 1) - flags) + " ";
  const bool avx2 = line.find(" avx2 ") != std::string::npos;
  const bool sse2 = line.find(" sse2 ") != std::string::npos;
  EXPECT_EQ(avx2   ? SimdLevel::kAvx2
            : sse2 ? SimdLevel::kSse
                   : SimdLevel::kScalar,
            cpuSimdLevel());
  for (const auto& [field, variant] : coreFunctionVariants(cpuSimdLevel())) {
    SCOPED_TRACE(field);
    if (field == "packC4" || field == "unpackC4") {
      EXPECT_EQ(simdLevelName(cpuSimdLevel()), variant);
    }
    if (field == "packedMatMul" && avx2) {
      // The fused tiles have their own flag: an AVX2 CPU without it keeps
      // the plain ones.
      const bool fma = line.find(" fma ") != std::string::npos;
      EXPECT_EQ(fma ? "avx2_fma" : "avx2", variant);
    }
    RecordProperty(field, variant);
  }
  // With a scalar cap no field may report a wider variant, whatever the CPU has.
  for (const auto& [field, variant] :
       coreFunctionVariants(SimdLevel::kScalar)) {
    EXPECT_EQ("scalar", variant) << field;
  }
}

}  // namespace
}  // namespace Ulmo

namespace Ulmo {
namespace {

TEST(UlmoCoreFunctionTableTest, EnvironmentCapsTheLevel) {
  const SimdLevel cpu = cpuSimdLevel();
  auto capped = [cpu](SimdLevel l) { return l < cpu ? l : cpu; };
  const struct {
    const char* value;
    SimdLevel level;
  } kCases[] = {{"scalar", SimdLevel::kScalar},
                {"sse", capped(SimdLevel::kSse)},
                {"avx2", capped(SimdLevel::kAvx2)},
                {"avx512", cpu}};
  // Works only because configuredSimdLevel reads the environment on each call. The unknown value
  // "avx512" leaves the CPU's own level in force.
  for (const auto& c : kCases) {
    setenv("ULMO_SIMD", c.value, 1);
    EXPECT_EQ(c.level, configuredSimdLevel()) << c.value;
  }
  // Removed so that the cap does not leak into tests that run later in this process.
  unsetenv("ULMO_SIMD");
  EXPECT_EQ(cpu, configuredSimdLevel());
}

}  // namespace
}  // namespace Ulmo
