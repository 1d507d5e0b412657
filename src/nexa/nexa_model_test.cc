/*
 * Writes small weight files, intact or damaged in one chosen way, and checks the code
 * nexa_model_read returns for them. The fixture supplies seeded random values, a temporary path
 * and a read helper; each test writes its file before reading it. Expected codes are bare numbers:
 * 0 for a match, 1 for a refusal.
 */
#include "nexa/nexa_model.h"

#include <string.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/testing/model_writer.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::Corruption;
using nexa_test::Damage;
using nexa_test::WriteModel;

class NexaModelReadTest : public testing::Test {
 protected:
  NexaModelReadTest() : path_(dir_.path() + "/face.model") {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    values_.resize(kCount);
    for (float& v : values_)
      v = d(rng);
  }

  // Refills the buffer with -1, a value outside the fixture's random range, so leftovers from an
  // earlier read cannot pass for loaded data. It keeps at least one float even for count 0,
  // because nexa_model_read refuses a null buffer.
  int Read(int32_t count) {
    buffer_.assign(static_cast<size_t>(count > 0 ? count : 1), -1.0f);
    return nexa_model_read(buffer_.data(), count, path_.c_str());
  }

  static constexpr int32_t kCount = 1000;
  // Declared before path_, whose initialiser calls dir_.path(); members are built in this order.
  test::ScopedTempDir dir_;
  std::string path_;
  std::vector<float> values_;
  std::vector<float> buffer_;
};

TEST_F(NexaModelReadTest, ExactFileLoads) {
  ASSERT_TRUE(WriteModel(path_, values_));
  ASSERT_EQ(0, Read(kCount));
  EXPECT_EQ(0, memcmp(values_.data(), buffer_.data(), 4 * kCount));
}

TEST_F(NexaModelReadTest, TrailingBytesAreIgnored) {
  ASSERT_TRUE(WriteModel(path_, values_, {.kind = Corruption::kTrailingBytes}));
  EXPECT_EQ(0, Read(kCount));
}

TEST_F(NexaModelReadTest, EveryDigestByteCounts) {
  // Find a zero byte of the digest: a comparison that stopped at it (as a
  // string comparison would) must still see the bytes after it.
  std::vector<float> v = values_;
  std::array<uint8_t, 16> digest;
  int zero_at = -1;
  for (int attempt = 0; attempt < 4096 && zero_at < 0; ++attempt) {
    v[0] = static_cast<float>(attempt);
    digest = nexa_test::ReferenceMd5(v.data(), 4 * v.size());
    // Stops at byte 14 so that zero_at + 1 is still inside the 16-byte digest.
    for (int i = 0; i < 15 && zero_at < 0; ++i) {
      if (digest[i] == 0)
        zero_at = i;
    }
  }
  ASSERT_GE(zero_at, 0);
  values_ = v;
  for (int byte = 0; byte < 16; ++byte) {
    SCOPED_TRACE(byte);
    ASSERT_TRUE(
        WriteModel(path_, values_,
                   {.kind = Corruption::kFlipDigestByte, .digest_byte = byte}));
    EXPECT_EQ(1, Read(kCount));
  }
  // The byte right after the digest's zero byte.
  ASSERT_TRUE(WriteModel(
      path_, values_,
      {.kind = Corruption::kFlipDigestByte, .digest_byte = zero_at + 1}));
  EXPECT_EQ(1, Read(kCount));
}

// With 1000 values an intact file is 4016 bytes: asking for 1001 leaves 12 bytes for the digest,
// and 1100 would need 4400 for the floats alone, so both end in a short read.
TEST_F(NexaModelReadTest, DamagedOrShortFilesFail) {
  const struct {
    Damage damage;
    int32_t count;
  } kCases[] = {
      {{.kind = Corruption::kFlipFloatByte, .float_byte = 1234}, kCount},
      {{.kind = Corruption::kFlipFloatByte, .float_byte = 0}, kCount},
      {{.kind = Corruption::kShortDigest}, kCount},  // 4N + 10 bytes
      {{.kind = Corruption::kOneFloatShort}, kCount},
      {{}, kCount + 1},    // the reader expects more values
      {{}, kCount + 100},  // fewer than 4N bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.damage.kind));
    ASSERT_TRUE(WriteModel(path_, values_, c.damage));
    EXPECT_EQ(1, Read(c.count));
  }
}

TEST_F(NexaModelReadTest, CountZeroComparesTheEmptyDigest) {
  ASSERT_TRUE(WriteModel(path_, {}));
  EXPECT_EQ(0, Read(0));
  ASSERT_TRUE(WriteModel(path_, values_));
  EXPECT_EQ(1, Read(0));  // the first 16 bytes are not the empty digest
}

TEST_F(NexaModelReadTest, RefusesBadArguments) {
  ASSERT_TRUE(WriteModel(path_, values_));
  float one = 0;
  EXPECT_EQ(1, nexa_model_read(nullptr, kCount, path_.c_str()));
  // The good read comes first, so the 1 can only stem from the null path and not from a broken
  // file.
  EXPECT_EQ(1, Read(kCount) == 0 ? nexa_model_read(&one, 1, nullptr) : 0);
  EXPECT_EQ(1, nexa_model_read(&one, 1, (dir_.path() + "/none").c_str()));
  // A negative count must not turn into a huge read.
  EXPECT_EQ(1, nexa_model_read(&one, -1, path_.c_str()));
  EXPECT_EQ(1, nexa_model_read(&one, INT32_MIN, path_.c_str()));
  EXPECT_EQ(1, nexa_model_read(&one, INT32_MAX, path_.c_str()));
}

}  // namespace
