/*
 * Checks the field arithmetic, the symbol views, the coder and the table references without
 * outside libraries. Most coding tests make random media from a fixed seed, put them in a
 * RsfecMathBlock, encode once and decode with chosen entries left out. The block keeps its bytes
 * between decodes, so one encoding can serve several loss patterns. The fixture holds the tables
 * for its tests; the last test manages its own references to watch the tables come and go.
 */
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

// One coding block held as owned byte vectors with views over them.
class RsfecMathBlock {
 public:
  // Copies the media, then builds views that point into the block's own vectors, so those vectors
  // must not reallocate afterwards.
  RsfecMathBlock(const std::vector<std::vector<uint8_t>>& media, int m)
      : media_bytes_(media), parity_bytes_(m, std::vector<uint8_t>(1600)) {
    for (auto& bytes : media_bytes_) {
      // Gives even an empty buffer real storage and a capacity above 0, since 0 would mean
      // unchecked. It has to come before data() is taken, because it may move the bytes.
      bytes.reserve(bytes.size() + 1);
      rsfec_buffer view;
      view.data = bytes.data();
      view.length = static_cast<int32_t>(bytes.size());
      view.capacity = static_cast<int32_t>(bytes.capacity());
      media_.push_back(view);
    }
    for (auto& bytes : parity_bytes_) {
      rsfec_buffer view;
      view.data = bytes.data();
      // The length stays 0 until Encode sets it; 1600 bytes hold the length symbol and up to 1598
      // payload bytes.
      view.capacity = static_cast<int32_t>(bytes.size());
      parity_.push_back(view);
    }
  }

  // Must run before a Decode that relies on parity, and needs the field tables for both the matrix
  // and the products.
  int Encode() {
    rsfec_matrix_init_encoder(&matrix_);
    std::vector<rsfec_buffer*> media;
    std::vector<rsfec_buffer*> parity;
    for (auto& v : media_)
      media.push_back(&v);
    for (auto& v : parity_)
      parity.push_back(&v);
    return rsfec_encode(&matrix_, media.data(), static_cast<int>(media.size()),
                        parity.data(), static_cast<int>(parity.size()));
  }

  // Decodes with the given media and parity indexes missing; `out` gets the
  // recovered media in media order.
  int Decode(const std::vector<int>& lost_media,
             const std::vector<int>& lost_parity,
             std::vector<std::vector<uint8_t>>* out) {
    const int k = static_cast<int>(media_.size());
    const int m = static_cast<int>(parity_.size());
    // Losses are made in this fresh pointer list, so the block stays whole for the next call.
    std::vector<rsfec_buffer*> entries;
    for (auto& v : media_)
      entries.push_back(&v);
    for (auto& v : parity_)
      entries.push_back(&v);
    for (int i : lost_media)
      entries[i] = nullptr;
    // Parity p sits behind the k media entries.
    for (int p : lost_parity)
      entries[k + p] = nullptr;
    // Filled with 0xEE so that bytes the decoder failed to write do not look like zeros.
    std::vector<std::vector<uint8_t>> room(lost_media.size(),
                                           std::vector<uint8_t>(1500, 0xEE));
    std::vector<rsfec_buffer> views(lost_media.size());
    std::vector<rsfec_buffer*> recovered;
    for (size_t i = 0; i < room.size(); ++i) {
      views[i].data = room[i].data();
      views[i].capacity = 1500;
      recovered.push_back(&views[i]);
    }
    const int result = rsfec_decode(entries.data(), k + m, m, recovered.data());
    // Filled on failure too; a view the decoder never reached has length 0 and gives an empty
    // vector. Results match lost_media by position only if that list is sorted.
    if (out) {
      out->clear();
      for (size_t i = 0; i < room.size(); ++i) {
        out->emplace_back(room[i].begin(),
                          room[i].begin() + std::max(0, views[i].length));
      }
    }
    return result;
  }

  const rsfec_buffer& parity(int i) const { return parity_[i]; }
  const rsfec_buffer& media(int i) const { return media_[i]; }
  const std::vector<uint8_t>& media_bytes(int i) const {
    return media_bytes_[i];
  }

 private:
  rsfec_matrix matrix_;
  std::vector<std::vector<uint8_t>> media_bytes_;
  std::vector<std::vector<uint8_t>> parity_bytes_;
  std::vector<rsfec_buffer> media_;
  std::vector<rsfec_buffer> parity_;
};

// Both length bounds are inclusive, so a min_len of 0 can yield empty buffers.
std::vector<std::vector<uint8_t>> RsfecMathRandomMedia(std::mt19937* rng,
                                                       int k,
                                                       int min_len,
                                                       int max_len) {
  std::uniform_int_distribution<int> len(min_len, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::vector<uint8_t>> media(k);
  for (auto& bytes : media) {
    bytes.resize(len(*rng));
    for (auto& b : bytes)
      b = static_cast<uint8_t>(byte(*rng));
  }
  return media;
}

class RsfecMathTest : public ::testing::Test {
 protected:
  webrtc_qos::ScopedRsfecTables tables_;
};

TEST_F(RsfecMathTest, FieldIdentitiesHoldForEveryElement) {
  // 2 has to run through all 65535 non-zero elements before it returns to 1. A shorter cycle would
  // divide 65535, and the next two lines rule out those that divide 65535 / 3 = 21845 or 65535 / 5
  // = 13107.
  EXPECT_EQ(rsfec_gf_pow(2, 65535), 1);
  EXPECT_NE(rsfec_gf_pow(2, 65535 / 3), 1);
  EXPECT_NE(rsfec_gf_pow(2, 65535 / 5), 1);
  // The first power that overflows 16 bits, which leaves the low part of the polynomial.
  EXPECT_EQ(rsfec_gf_pow(2, 16), 0x100B);
  EXPECT_EQ(rsfec_gf_pow(0, 5), 0);
  EXPECT_EQ(rsfec_gf_pow(7, 0), 1);
  // The counter is wider than 16 bits, because a uint16_t would wrap to 0 and never end the loop.
  for (uint32_t x = 0; x <= 0xFFFF; ++x) {
    const uint16_t v = static_cast<uint16_t>(x);
    ASSERT_EQ(rsfec_gf_mul(v, 1), v) << x;
    ASSERT_EQ(rsfec_gf_div(v, 0), 0) << x;
    if (v != 0) {
      ASSERT_EQ(rsfec_gf_mul(v, rsfec_gf_div(1, v)), 1) << x;
      ASSERT_EQ(rsfec_gf_div(rsfec_gf_mul(v, 0x1234), 0x1234), v) << x;
    }
  }
}

TEST_F(RsfecMathTest, SymbolsAreBigEndianAndWritesStayInTheView) {
  uint8_t bytes[6] = {};
  rsfec_buffer view;
  view.data = bytes;
  // With offset 1 the first symbol lands in bytes 1 and 2, which shows that positions count from
  // the window start.
  view.offset = 1;
  view.capacity = 6;
  ASSERT_EQ(rsfec_buffer_append_symbol(&view, 0xABCD), 0);
  EXPECT_EQ(bytes[1], 0xAB);
  EXPECT_EQ(bytes[2], 0xCD);
  EXPECT_EQ(rsfec_buffer_get_symbol(&view, 0), 0xABCD);
  EXPECT_EQ(rsfec_buffer_set_symbol(&view, 4, 1), -1);  // bytes 5 and 6
  // Bytes 4 and 5 are the last two, so this write just fits.
  EXPECT_EQ(rsfec_buffer_set_symbol(&view, 3, 0x0102), 0);
  EXPECT_EQ(bytes[5], 0x02);
  EXPECT_EQ(rsfec_buffer_set_window(&view, 0, 7), -1);
}

TEST_F(RsfecMathTest, ParityLengthsAndMediaLengthsAfterEncoding) {
  // The parity length is 2 plus the longer length rounded up to even: 5 and 7 give 2 + 8 = 10, 0
  // and 3 give 2 + 4 = 6.
  struct Case {
    int len_a, len_b, parity_len;
  } cases[] = {{5, 8, 10}, {5, 7, 10}, {1, 1, 4}, {0, 3, 6}};
  for (const Case& c : cases) {
    RsfecMathBlock block({std::vector<uint8_t>(c.len_a, 0x11),
                          std::vector<uint8_t>(c.len_b, 0x22)},
                         2);
    ASSERT_EQ(block.Encode(), 0);
    EXPECT_EQ(block.parity(0).length, c.parity_len) << c.len_a << c.len_b;
    EXPECT_EQ(block.parity(1).length, c.parity_len);
    // Encoding pads the parity only; the media views must keep their odd or zero lengths.
    EXPECT_EQ(block.media(0).length, c.len_a);
    EXPECT_EQ(block.media(1).length, c.len_b);
  }
}

TEST_F(RsfecMathTest, ParityZeroIsTheXorOfZeroExtendedMedia) {
  std::mt19937 rng(7);
  auto media = RsfecMathRandomMedia(&rng, 9, 1, 300);
  RsfecMathBlock block(media, 3);
  ASSERT_EQ(block.Encode(), 0);
  size_t longest = 0;
  uint16_t lengths = 0;
  for (auto& bytes : media) {
    longest = std::max(longest, bytes.size());
    // Row 0 has only ones as coefficients, so the coded length is the plain XOR of the lengths.
    lengths ^= static_cast<uint16_t>(bytes.size());
  }
  // Rounded up like the coded payload, with a zero standing in for the padding byte.
  std::vector<uint8_t> xored(longest + (longest & 1), 0);
  for (auto& bytes : media) {
    for (size_t i = 0; i < bytes.size(); ++i)
      xored[i] ^= bytes[i];
  }
  const rsfec_buffer& p0 = block.parity(0);
  ASSERT_EQ(p0.length, static_cast<int32_t>(2 + xored.size()));
  EXPECT_EQ(rsfec_buffer_get_symbol(&p0, 0), lengths);
  EXPECT_EQ(0, std::memcmp(p0.data + 2, xored.data(), xored.size()));
}

TEST_F(RsfecMathTest, DecodeOutcomes) {
  std::mt19937 rng(11);
  auto media = RsfecMathRandomMedia(&rng, 5, 3, 41);
  RsfecMathBlock block(media, 3);
  ASSERT_EQ(block.Encode(), 0);
  std::vector<std::vector<uint8_t>> out;
  // Every media entry present: nothing to recover, success.
  EXPECT_EQ(block.Decode({}, {}, &out), 0);
  // Media 1 and 3 lost, parity 0 and 1 kept.
  ASSERT_EQ(block.Decode({1, 3}, {2}, &out), 0);
  // Three media and two parities survive, exactly k = 5, so each of them is needed.
  EXPECT_EQ(out[0], media[1]);
  EXPECT_EQ(out[1], media[3]);
  // Fewer than k survivors.
  EXPECT_EQ(block.Decode({0, 1, 2}, {0, 1}, &out), -1);
  // One media and three parities make 4 survivors, one too few.
  EXPECT_EQ(block.Decode({0, 1, 2, 3}, {}, &out), -1);
}

// The code is not MDS: parity rows {0, 11, 44} with media {0, 21, 25} lost
// give a singular matrix although k entries survive.
TEST_F(RsfecMathTest, KnownSingularPatternFailsCleanly) {
  std::mt19937 rng(3);
  auto media = RsfecMathRandomMedia(&rng, 30, 20, 60);
  // 45 is kRsfecEncoderRows, the largest m that rsfec_encode accepts.
  RsfecMathBlock block(media, 45);
  ASSERT_EQ(block.Encode(), 0);
  std::vector<int> lost_parity;
  for (int p = 0; p < 45; ++p) {
    if (p != 0 && p != 11 && p != 44)
      lost_parity.push_back(p);
  }
  // Here 27 media and 3 parities make k = 30. Since 44 = 4 * 11, row 44 holds the fourth powers of
  // row 11, and the 3 x 3 determinant vanishes when (2^231 + 1)^3 = (2^275 + 1)^3. Unequal values
  // can have equal cubes because 3 divides 65535.
  EXPECT_EQ(block.Decode({0, 21, 25}, lost_parity, nullptr), -1);
  // The same media with parity rows {0, 11, 43} are recoverable.
  lost_parity.clear();
  for (int p = 0; p < 45; ++p) {
    if (p != 0 && p != 11 && p != 43)
      lost_parity.push_back(p);
  }
  std::vector<std::vector<uint8_t>> out;
  ASSERT_EQ(block.Decode({0, 21, 25}, lost_parity, &out), 0);
  EXPECT_EQ(out[0], media[0]);
  EXPECT_EQ(out[1], media[21]);
  EXPECT_EQ(out[2], media[25]);
}

// Random blocks and erasure sets: a decode either fails or restores every
// lost buffer exactly; one or two losses always recover.
TEST_F(RsfecMathTest, RandomErasuresRecoverExactlyOrFail) {
  std::mt19937 rng(2024);
  int failures = 0;
  for (int round = 0; round < 150; ++round) {
    const int k = std::uniform_int_distribution<int>(1, 30)(rng);
    const int m = std::uniform_int_distribution<int>(1, 12)(rng);
    auto media = RsfecMathRandomMedia(&rng, k, 0, 200);
    RsfecMathBlock block(media, m);
    ASSERT_EQ(block.Encode(), 0);
    std::vector<int> order(k + m);
    for (int i = 0; i < k + m; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // At most m of the k + m entries go, so k always survive and a failure can only mean a
    // singular matrix.
    const int losses = std::uniform_int_distribution<int>(0, m)(rng);
    std::vector<int> lost_media;
    std::vector<int> lost_parity;
    for (int i = 0; i < losses; ++i) {
      if (order[i] < k)
        lost_media.push_back(order[i]);
      else
        lost_parity.push_back(order[i] - k);
    }
    // Brings the shuffled indexes into media order, the order of the results.
    std::sort(lost_media.begin(), lost_media.end());
    std::vector<std::vector<uint8_t>> out;
    const int result = block.Decode(lost_media, lost_parity, &out);
    if (result != 0) {
      ++failures;
      // Two losses leave a 2 x 2 determinant that is zero only if the parity index difference
      // times the media index difference is a multiple of 65535. Here that product is at most 11 *
      // 29 = 319.
      EXPECT_GT(lost_media.size(), 2u) << "k " << k << " m " << m;
      continue;
    }
    for (size_t i = 0; i < lost_media.size(); ++i)
      ASSERT_EQ(out[i], media[lost_media[i]]) << "round " << round;
  }
  // Bounds the refusals, or a decoder that failed every time would pass.
  EXPECT_LT(failures, 3);
}

TEST_F(RsfecMathTest, RecoveredLengthBeyondTheRoomIsRefused) {
  RsfecMathBlock block(
      {std::vector<uint8_t>(10, 1), std::vector<uint8_t>(12, 2)}, 1);
  ASSERT_EQ(block.Encode(), 0);
  // A coded length forged to 0xFFFF: the recovered length cannot fit.
  rsfec_buffer parity = block.parity(0);
  // The copied view shares its bytes with the block, so Decode sees the change. The recovered
  // length becomes 0xFFFF ^ 12 = 65523, far above the 1500 bytes of room.
  parity.data[parity.offset] = 0xFF;
  parity.data[parity.offset + 1] = 0xFF;
  EXPECT_EQ(block.Decode({0}, {}, nullptr), -1);
}

// Uses no fixture, as a fixture's reference would keep the tables alive and break the checks for
// their absence.
TEST(RsfecMathTablesTest, ReleaseOfOneOwnerLeavesTheOtherDecoding) {
  ASSERT_FALSE(rsfec_gf_ready());
  auto first = std::make_unique<webrtc_qos::ScopedRsfecTables>();
  auto second = std::make_unique<webrtc_qos::ScopedRsfecTables>();
  std::mt19937 rng(5);
  auto media = RsfecMathRandomMedia(&rng, 12, 100, 300);
  RsfecMathBlock block(media, 4);
  ASSERT_EQ(block.Encode(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> bad{0};
  std::thread decoder([&] {
    // Runs on until stop is set and at least 20 rounds are done, so an early stop still leaves a
    // fair number of decodes.
    while (!stop.load() || rounds.load() < 20) {
      std::vector<std::vector<uint8_t>> out;
      // The results are looked at only after a return of 0, since a failed decode may leave them
      // empty.
      if (block.Decode({2, 7}, {}, &out) != 0 || out[0] != media[2] ||
          out[1] != media[7]) {
        ++bad;
      }
      ++rounds;
    }
  });
  // Waits until decoding is under way, so the release below happens beside a running decoder.
  while (rounds.load() < 5)
    std::this_thread::yield();
  first.reset();  // The first owner goes mid-stream.
  EXPECT_TRUE(rsfec_gf_ready());
  stop = true;
  // The thread has to end before the second owner goes, because lookups take no lock and would
  // read freed tables.
  decoder.join();
  EXPECT_EQ(bad.load(), 0);
  second.reset();
  EXPECT_FALSE(rsfec_gf_ready());
  rsfec_gf_release();  // An unmatched release is harmless.
  EXPECT_FALSE(rsfec_gf_ready());
}

}  // namespace
