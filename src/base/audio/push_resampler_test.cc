/*
 * Drives PushResampler<short> through Configure and Resample and checks return codes, output
 * counts and sample values. The tests cover refused arguments, a table of rate pairs with exact
 * counts and guard samples behind the buffer, and a stereo signal whose channels must not mix. A
 * fresh resampler is built per test and per table row, so filter history does not carry over.
 */
#include "base/audio/push_resampler.h"

#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

TEST(PushResamplerTest, ConfigureChecksArguments) {
  tavo_test::ScopedLogCapture log;
  PushResampler<short> r;
  EXPECT_EQ(-1, r.Configure(0, 48000, 1));
  EXPECT_EQ(-1, r.Configure(48000, 44100, 3));
  EXPECT_EQ(-2, r.Configure(4000, 48000, 1));
  EXPECT_TRUE(
      log.Contains("[audio]::wrong samplerate. src_sample_rate_hz = "
                   "4000, dst_sample_rate_hz = 48000"));
  // Unchanged values report 0, but the refused pair never runs.
  EXPECT_EQ(0, r.Configure(4000, 48000, 1));
  // 40 and 480 samples are exactly 10 ms at 4000 and 48000 Hz, so the lengths are valid and the -1
  // can only come from the unconfigured state.
  std::vector<int16_t> in(40), out(480);
  EXPECT_EQ(-1, r.Resample(in.data(), in.size(), out.data(), out.size()));
}

TEST(PushResamplerTest, CountsAndCapacities) {
  struct Case {
    int src, dst;
    size_t channels, in_len, capacity;
    int expected;
  };
  // Lengths, capacities and results count samples over the channels together. A partial block
  // scales and rounds down: 100 * 16000 / 48000 = 33.3 gives 33.
  const Case kCases[] = {
      {48000, 48000, 2, 960, 960, 960},  // equal rates: plain copy
      {44100, 48000, 1, 441, 480, 480},
      {44100, 48000, 2, 882, 960, 960},
      {44100, 48000, 2, 1, 960, 0},      // half of 1 is 0
      {44100, 48000, 1, 442, 1000, -1},  // longer than one 10 ms block
      {44100, 48000, 2, 884, 2000, -1},
      {44100, 48000, 1, 441, 479, -1},  // destination too small
      {48000, 48000, 1, 480, 100, -1},
      {48000, 16000, 1, 100, 33, 33},  // partial block
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst << " x"
                                    << c.channels << " len " << c.in_len);
    PushResampler<short> r;
    ASSERT_EQ(0, r.Configure(c.src, c.dst, c.channels));
    std::vector<int16_t> in(c.in_len, 1000);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<int16_t>(i * 7);
    std::vector<int16_t> out(c.capacity + 8, 12345);
    EXPECT_EQ(c.expected,
              r.Resample(in.data(), in.size(), out.data(), c.capacity));
    // Nothing is written past the stated capacity.
    for (size_t i = c.capacity; i < out.size(); ++i)
      ASSERT_EQ(12345, out[i]);
    if (c.src == c.dst && c.expected > 0) {
      EXPECT_EQ(std::vector<int16_t>(in.begin(), in.end()),
                std::vector<int16_t>(out.begin(), out.begin() + c.expected));
    }
  }
}

TEST(PushResamplerTest, StereoChannelsStayApart) {
  PushResampler<short> r;
  ASSERT_EQ(0, r.Configure(16000, 48000, 2));
  std::vector<int16_t> in(320), out(960);
  // out is overwritten by each block, so the checks below see the fifth one, which starts 40 ms
  // into the signal.
  for (int block = 0; block < 5; ++block) {
    for (size_t i = 0; i < 160; ++i) {
      in[2 * i] = 8000;
      in[2 * i + 1] = -8000;
    }
    ASSERT_EQ(960, r.Resample(in.data(), in.size(), out.data(), out.size()));
  }
  // After the filters settle, left holds +8000 and right -8000.
  EXPECT_NEAR(8000, out[900], 80);
  EXPECT_NEAR(-8000, out[901], 80);
}

}  // namespace
}  // namespace webrtc
