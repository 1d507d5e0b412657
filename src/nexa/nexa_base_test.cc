/*
 * Pins down what callers of nexa_base.h rely on: allocation limits and the hidden length word, MD5
 * results, message texts and the clock reading. Digests are checked against fixed strings,
 * libcrypto and Python's hashlib, with random inputs drawn from fixed seeds so that a failure
 * repeats. The two default-options hooks are read by the sanitizer runtimes, and the refused-grow
 * check depends on them in those builds. The report test needs a sink that prints to stdout.
 */
#include "nexa/nexa_base.h"

#include <openssl/evp.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/simulated_clock.h"

// A refused heap request must come back as null (the allocator's contract),
// not end the process under the sanitizer.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

std::string Hex(const uint8_t* d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

// Reads the 8 bytes just below the block, where the allocator's header keeps its length field. The
// layout is repeated here by hand, so moving that field in BlockHeader breaks these tests.
int64_t StoredLength(void* block) {
  int64_t length;
  memcpy(&length, static_cast<char*>(block) - 8, 8);
  return length;
}

TEST(NexaAllocatorTest, AlignedBlocksCarryTheirLength) {
  for (int64_t length : {1, 7, 32, 33, 4096}) {
    SCOPED_TRACE(length);
    void* b = nexa_malloc(length);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 32);
    EXPECT_EQ(length, StoredLength(b));
    memset(b, 0xAB, static_cast<size_t>(length));  // ASan checks the extent
    nexa_free(b);
  }
  nexa_free(nullptr);
}

TEST(NexaAllocatorTest, RefusesEmptyNegativeAndWrappingLengths) {
  EXPECT_EQ(nullptr, nexa_malloc(0));
  EXPECT_EQ(nullptr, nexa_malloc(-1));
  // Lengths whose header arithmetic would wrap.
  EXPECT_EQ(nullptr, nexa_malloc(INT64_MAX));
  // The smallest length above the limit, which is PTRDIFF_MAX - 48.
  EXPECT_EQ(nullptr, nexa_malloc(PTRDIFF_MAX - 47));
  EXPECT_EQ(nullptr, nexa_calloc_array(0, 4));
  EXPECT_EQ(nullptr, nexa_calloc_array(4, -1));
  // 2^32 * 2^32 wraps to 0 in 64 bits; 2^62 * 4 to 0 as well.
  EXPECT_EQ(nullptr, nexa_calloc_array(int64_t{1} << 32, int64_t{1} << 32));
  EXPECT_EQ(nullptr, nexa_calloc_array(int64_t{1} << 62, 4));
  // This product wraps to 2^61, a positive number, so a check on the sign of the result alone
  // would miss it.
  EXPECT_EQ(nullptr, nexa_calloc_array(int64_t{3} << 61, 3));
}

TEST(NexaAllocatorTest, CallocZeroFills) {
  auto* b = static_cast<uint8_t*>(nexa_calloc_array(3, 4));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(12, StoredLength(b));
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(0, b[i]);
  nexa_free(b);
}

TEST(NexaAllocatorTest, ReallocNeverShrinksAndKeepsBytesWhenGrowing) {
  auto* b = static_cast<uint8_t*>(nexa_realloc(nullptr, 16));
  ASSERT_NE(nullptr, b);
  for (int i = 0; i < 16; ++i)
    b[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(b, nexa_realloc(b, 16));
  // Asking for fewer bytes hands back the same block, and the stored length stays 16, so a later
  // grow still copies all 16 bytes.
  EXPECT_EQ(b, nexa_realloc(b, 3));
  EXPECT_EQ(16, StoredLength(b));

  // A refused grow leaves the old block valid and unchanged.
  EXPECT_EQ(nullptr, nexa_realloc(b, int64_t{1} << 62));
  // 2^62 is under the allocator's own limit, so that refusal came from malloc, past the length
  // check. The loop shows that the bytes of b survived it.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(i + 1, b[i]);

  auto* grown = static_cast<uint8_t*>(nexa_realloc(b, 1000));
  ASSERT_NE(nullptr, grown);
  EXPECT_EQ(1000, StoredLength(grown));
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(i + 1, grown[i]);
  nexa_free(grown);
}

TEST(NexaMd5Test, KnownDigests) {
  uint8_t d[16];
  ASSERT_EQ(0, nexa_md5(d, "", 0));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(d));
  ASSERT_EQ(0, nexa_md5(d, "abc", 3));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Hex(d));
  const char kLong[] =
      "12345678901234567890123456789012345678901234567890123456789012345678901"
      "234567890";
  // 80 bytes make one full block and a 16-byte rest, so both block loops of nexa_md5 run.
  ASSERT_EQ(0, nexa_md5(d, kLong, 80));
  EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a", Hex(d));
}

// The padding moves to a second block from 56 bytes on: lengths around the
// block edges and a large buffer against libcrypto.
TEST(NexaMd5Test, EqualsLibcrypto) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(1 << 20);
  for (auto& b : data)
    b = static_cast<uint8_t>(rng());
  // 55 is the longest rest whose padding fits one block, 56 the first that needs two; 119 and 120
  // repeat that edge after a full block, and 64 and 128 leave no rest at all.
  for (size_t length :
       {size_t{1}, size_t{55}, size_t{56}, size_t{57}, size_t{63}, size_t{64},
        size_t{65}, size_t{119}, size_t{120}, size_t{128}, data.size()}) {
    SCOPED_TRACE(length);
    uint8_t d[16];
    ASSERT_EQ(0, nexa_md5(d, data.data(), static_cast<int32_t>(length)));
    auto ref = nexa_test::ReferenceMd5(data.data(), length);
    EXPECT_EQ(Hex(ref.data()), Hex(d));
  }
}

TEST(NexaMd5Test, EqualsPythonHashlib) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"hashlib", "numpy"}));
  std::mt19937 rng(11);
  test::PyOracle py;
  std::vector<std::string> ours;
  std::string script = "import hashlib\nimport numpy as np\nout = []\n";
  for (int length : {0, 3, 55, 56, 63, 64, 65, 1000}) {
    std::vector<uint8_t> data(static_cast<size_t>(length));
    for (auto& b : data)
      b = static_cast<uint8_t>(rng());
    const std::string name = "m" + std::to_string(length);
    py.PutBytes(name, data, {length});
    // One script collects the digests of all lengths, so Python runs once after the loop.
    script += "out.append(np.frombuffer(hashlib.md5(np.load('" + name +
              ".npy').tobytes()).digest(), dtype=np.uint8))\n";
    uint8_t d[16];
    // data() of an empty vector may be null, which nexa_md5 refuses even for length 0, so the
    // empty case passes a literal instead.
    ASSERT_EQ(0,
              nexa_md5(d, data.empty() ? "" : static_cast<void*>(data.data()),
                       length));
    ours.push_back(Hex(d));
  }
  script += "np.save('digests.npy', np.array(out))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  std::vector<double> digests = py.GetAsDoubles("digests");
  ASSERT_EQ(16 * ours.size(), digests.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    uint8_t d[16];
    // The digests come back as one flat list, 16 values per message in the order of ours; byte
    // values 0 to 255 survive the trip through double exactly.
    for (int k = 0; k < 16; ++k)
      d[k] = static_cast<uint8_t>(digests[16 * i + k]);
    EXPECT_EQ(Hex(d), ours[i]) << i;
  }
}

TEST(NexaMd5Test, RefusesNullPointers) {
  uint8_t d[16];
  EXPECT_EQ(1, nexa_md5(nullptr, "a", 1));
  EXPECT_EQ(1, nexa_md5(d, nullptr, 1));
  EXPECT_EQ(1, nexa_md5(d, "a", -1));
}

TEST(NexaReportTest, PrintsTheFixedFormat) {
  nexa_test::StdoutCapture out;
  nexa_report("Your input params are wrong!", "face-beauty/src/x", 73);
  EXPECT_EQ(
      "Error occurred: Your input params are wrong! \nError position:\n"
      "File:face-beauty/src/x:73\n",
      out.Text());
}

TEST(NexaReportTest, MessagesBelongToTheirCodes) {
  // Codes are written as numbers, not enum names, so a renumbered enum fails here.
  const struct {
    int code;
    const char* text;
  } kCases[] = {
      {0, "Good! Normal return!"},
      {1, "Your input params are wrong!"},
      {2, "Allocating memory failure! "},
      {4, "Current version can not support!"},
      {8, "Opening file errors!"},
      {16, "Data are uninitialized!"},
      {32, "Unknown error!"},
      {64, "Arriving the end of the file!"},
      {128, "Data are waiting!"},
      {256, "Data length is not enough!"},
      {257, "Data was already exits!"},
      {258, "Data not found!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(c.text, nexa_message(c.code));
  }
  EXPECT_STREQ("Faled to lock thread", nexa_messages[12]);
}

TEST(NexaTimeTest, FollowsTheBaseWallClock) {
  // The clock starts at a count of milliseconds, and 456 us more give the fraction .456.
  // EXPECT_DOUBLE_EQ allows 4 ULPs, which absorbs the different rounding of the two functions.
  rtc::ScopedSimulatedClock clock(1'700'000'000'123);
  clock.AdvanceUs(456);
  EXPECT_DOUBLE_EQ(1'700'000'000'123.456, nexa_time_ms());
  EXPECT_DOUBLE_EQ(1'700'000'000'123.456, get_current_time());
  clock.AdvanceMs(1000);
  EXPECT_DOUBLE_EQ(1'700'000'001'123.456, nexa_time_ms());
}

}  // namespace
