/*
 * Pins down three support services: the aligned allocator with its count of live bytes and tags,
 * the leveled log, and the processor count. The log tests route messages through a callback into a
 * Captured record, then compare whole lines, owner prefix included. Each test builds its own
 * allocator or trace, so no state passes between them.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/cpu_count.h"
#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/wels_log.h"

namespace {

using WelsCommon::CMemoryAlign;
using WelsCommon::CWelsTrace;
using WelsCommon::WelsLog;

// Whatever is asked for, the alignment must come out as a power of two, at least 16 and no smaller
// than the request, so 100 needs 128 or more.
TEST(MemoryAlignTest, AlignsZeroesTagsAndCountsLiveBytes) {
  for (uint32_t asked : {0u, 16u, 32u, 64u, 100u}) {
    SCOPED_TRACE(asked);
    CMemoryAlign mem(asked);
    const uint32_t a = mem.WelsGetCacheLineSize();
    EXPECT_GE(a, 16u);
    EXPECT_GE(a, asked);
    EXPECT_EQ(a & (a - 1), 0u);

    // A plain buffer first, dirtied and freed, so the zeroed one that may
    // reuse its memory shows the zeroing.
    auto* plain = static_cast<uint8_t*>(mem.WelsMalloc(1000, "plain"));
    ASSERT_NE(plain, nullptr);
    std::memset(plain, 0xAB, 1000);
    mem.WelsFree(plain, "plain");
    auto* zeroed = static_cast<uint8_t*>(mem.WelsMallocz(1000, "pSliceBuffer"));
    auto* small = static_cast<uint8_t*>(mem.WelsMalloc(3, "pSpsArray"));
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % a, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % a, 0u);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(zeroed[i], 0) << i;
    small[2] = 7;  // the whole size is usable (ASan watches)

    // Usage is the sum of the requested sizes, 1000 + 3, without alignment padding.
    EXPECT_EQ(mem.WelsGetMemoryUsage(), 1003);
    EXPECT_EQ(mem.LiveTags(),
              (std::vector<std::string>{"pSliceBuffer", "pSpsArray"}));
    mem.WelsFree(zeroed, "pSliceBuffer");
    EXPECT_EQ(mem.WelsGetMemoryUsage(), 3);
    EXPECT_EQ(mem.LiveTags(), std::vector<std::string>{"pSpsArray"});
    mem.WelsFree(small, "pSpsArray");
    // Freeing null must leave the count alone.
    mem.WelsFree(nullptr, "nothing");
    EXPECT_EQ(mem.WelsGetMemoryUsage(), 0);
  }
}

// The failure point counts from 1 and hits once: with k = 2 the four calls give yes, no, yes, yes,
// leaving three buffers of 8 bytes.
TEST(MemoryAlignTest, FailsTheKthAllocationOnlyAndReleasesLeftovers) {
  for (uint32_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    CMemoryAlign mem(16);
    mem.FailAllocationAt(k);
    std::vector<bool> got;
    for (int i = 1; i <= 4; ++i)
      got.push_back(mem.WelsMalloc(8, "x") != nullptr);
    std::vector<bool> want(4, true);
    want[k - 1] = false;
    EXPECT_EQ(got, want);
    EXPECT_EQ(mem.WelsGetMemoryUsage(), 3 * 8);
    // The three live buffers go with the allocator (LeakSanitizer watches).
  }
  CMemoryAlign mem(16);
  // Adding any alignment padding to a size this close to SIZE_MAX could wrap to a small number;
  // the call must return null and count nothing.
  EXPECT_EQ(mem.WelsMalloc(SIZE_MAX - 8, "huge"), nullptr);
  EXPECT_EQ(mem.WelsGetMemoryUsage(), 0);
}

struct Captured {
  std::vector<std::pair<int, std::string>> lines;
};

// The context must point to a Captured. The text is copied into a string, so the record doesn't
// depend on the message buffer afterwards.
void Capture(void* context, int level, const char* message) {
  static_cast<Captured*>(context)->lines.emplace_back(level, message);
}

TEST(WelsLogTest, GatesByLevelAndPrefixesTheOwnerAndLevelWord) {
  int owner = 0;
  CWelsTrace trace(&owner);
  Captured got;
  trace.SetTraceCallback(Capture);
  trace.SetTraceCallbackContext(&got);
  EXPECT_EQ(trace.TraceLevel(), 2);

  char prefix[64];
  // Formatting the pointer with %p here as well makes the expected prefix follow the platform's
  // own form.
  std::snprintf(prefix, sizeof prefix, "[OpenH264] this = 0x%p, ",
                static_cast<void*>(&owner));
  const struct {
    int level;
    const char* word;
  } cases[] = {{1, "Error:"}, {2, "Warning:"}, {4, "Info:"},
               {8, "Debug:"}, {16, "Detail:"}, {3, "Detail:"}};
  // Default level: errors and warnings only.
  for (const auto& c : cases)
    WelsLog(trace.LogContext(), c.level, "n=%d", 5);
  // Level 3 is dropped at the default of 2 although the two share a bit, so the gate compares
  // sizes and is not a mask.
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0].second, std::string(prefix) + "Error:n=5");
  EXPECT_EQ(got.lines[1].second, std::string(prefix) + "Warning:n=5");

  got.lines.clear();
  trace.SetTraceLevel(16);
  for (const auto& c : cases)
    WelsLog(trace.LogContext(), c.level, "%s", "m");
  // At 16 all six pass, and level 3, which has no word of its own, is labeled "Detail:".
  ASSERT_EQ(got.lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got.lines[i].first, cases[i].level);
    EXPECT_EQ(got.lines[i].second, std::string(prefix) + cases[i].word + "m");
  }

  got.lines.clear();
  // Level 0 silences even errors, and a null context is accepted without output.
  trace.SetTraceLevel(0);
  WelsLog(trace.LogContext(), 1, "quiet");
  WelsLog(nullptr, 1, "no context");
  EXPECT_TRUE(got.lines.empty());
}

TEST(WelsLogTest, CutsLongLinesAt1024BytesAndDefaultsToStderr) {
  int owner = 0;
  CWelsTrace trace(&owner);
  Captured got;
  trace.SetTraceCallback(Capture);
  trace.SetTraceCallbackContext(&got);
  const std::string long_text(5000, 'x');
  WelsLog(trace.LogContext(), 1, "%s|tail", long_text.c_str());
  ASSERT_EQ(got.lines.size(), 1u);
  // 1024 bytes include the terminator, leaving 1023 characters; the last is an 'x' because the cut
  // falls before "|tail".
  EXPECT_EQ(got.lines[0].second.size(), 1023u);
  EXPECT_EQ(got.lines[0].second.back(), 'x');

  // Clearing the callback sends lines to stderr, where they end in a newline that the callback's
  // text lacks.
  trace.SetTraceCallback(nullptr);
  testing::internal::CaptureStderr();
  WelsLog(trace.LogContext(), 2, "ParamValidationExt(), eqaul %d", 35);
  const std::string err = testing::internal::GetCapturedStderr();
  // A search, not an equality test, since the owner prefix comes first.
  EXPECT_NE(err.find("Warning:ParamValidationExt(), eqaul 35\n"),
            std::string::npos)
      << err;
}

TEST(CpuCountTest, UnknownOrNegativeCountsAsOne) {
  // The real count varies by machine, so only its lower bound is checked; the calls below pass in
  // a query with a fixed answer.
  EXPECT_GE(WelsCommon::LogicalCpuCount(), 1);
  EXPECT_EQ(WelsCommon::LogicalCpuCount([] { return 0L; }), 1);
  EXPECT_EQ(WelsCommon::LogicalCpuCount([] { return -1L; }), 1);
  EXPECT_EQ(WelsCommon::LogicalCpuCount([] { return 6L; }), 6);
}

}  // namespace
