/*
 * Checks the resampler through its public functions and by reading the fields that
 * SilkResampler_Init fills in. Set-up tests cover which kernel, coefficient row and batch size a
 * rate pair gets and which rates are refused. Streaming tests send sine blocks through a record
 * and look at output length, peak level and whether in-place calls equal separate-buffer calls.
 * The last test feeds constants straight into the 2x stages and pins selected table entries.
 */
#include "base/audio/silk_resampler.h"

#include <cmath>
#include <memory>
#include <vector>

#include "base/audio/silk_resampler_tables.h"
#include "gtest/gtest.h"

namespace {

// Starts at phase zero on each call, so a tone that must run on across blocks has to be generated
// in one piece and cut up. The default amplitude leaves room below 32767 for filter overshoot.
std::vector<int16_t> Sine(int rate, double hz, int n, double amp = 10000) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

TEST(SilkResamplerTest, InitSelectsStages) {
  struct Case {
    int in, out;
    SilkResamplerFn kernel;
    int pre, post, phases, input2x, batch;
    const int16_t* coefs;
  };
  // batch is the main kernel's batch, counted after the pre-down stage: 96000 and 192000 both show
  // 480. 22050 has no whole 10 ms, so its 441 comes from the gcd rule. A null coefs means that the
  // pointer is not compared.
  const Case kCases[] = {
      {48000, 16000, &SilkResampler_DownFIR, 0, 0, 1, 0, 480, kSilkDown13},
      {48000, 36000, &SilkResampler_DownFIR, 0, 0, 3, 0, 480, kSilkDown34},
      {48000, 32000, &SilkResampler_DownFIR, 0, 0, 2, 0, 480, kSilkDown23},
      {48000, 24000, &SilkResampler_DownFIR, 0, 0, 1, 0, 480, kSilkDown12},
      {48000, 18000, &SilkResampler_DownFIR, 0, 0, 3, 0, 480, kSilkDown38},
      {48000, 12000, &SilkResampler_DownFIR, 0, 0, 1, 1, 480, kSilkDown12},
      {48000, 8000, &SilkResampler_DownFIR, 0, 0, 1, 1, 480, kSilkDown13},
      {44100, 16000, &SilkResampler_IIRFIR, 0, 0, 0, 0, 441,
       kSilkArma4_160_441},
      {44100, 8000, &SilkResampler_IIRFIR, 0, 0, 0, 0, 441, kSilkArma4_80_441},
      {96000, 48000, &SilkResampler_Copy, 1, 0, 0, 0, 480, nullptr},
      {192000, 48000, &SilkResampler_Copy, 2, 0, 0, 0, 480, nullptr},
      {16000, 32000, &SilkResampler_Up2HQWrapper, 0, 0, 0, 0, 160, nullptr},
      {22050, 32000, &SilkResampler_IIRFIR, 0, 0, 0, 1, 441, nullptr},
      {16000, 48000, &SilkResampler_IIRFIR, 0, 0, 0, 1, 160, nullptr},
      {48000, 96000, &SilkResampler_Copy, 0, 1, 0, 0, 480, nullptr},
      {16000, 16000, &SilkResampler_Copy, 0, 0, 0, 0, 160, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.in << "->" << c.out);
    // Left uninitialised on purpose of the check: Init has to clear the whole record itself.
    SilkResampler s;
    ASSERT_EQ(0, SilkResampler_Init(&s, c.in, c.out));
    EXPECT_EQ(c.kernel, s.resampler_function);
    EXPECT_EQ(c.pre, s.pre_down_count);
    EXPECT_EQ(c.post, s.post_up_count);
    EXPECT_EQ(c.phases, s.fir_fracs);
    EXPECT_EQ(c.input2x, s.input2x);
    EXPECT_EQ(c.batch, s.batch_size);
    if (c.coefs) {
      EXPECT_EQ(c.coefs, s.coefs);
    }
    EXPECT_EQ(kSilkResamplerMagic, s.magic);
  }
  // 16000 and 32000 lie on either side of the 24000 limit that selects the better 2x stage. The
  // record is reused, which Init permits because it clears everything.
  SilkResampler s;
  ASSERT_EQ(0, SilkResampler_Init(&s, 16000, 44100));
  EXPECT_EQ(&SilkResampler_Up2HQ, s.up2_function);
  ASSERT_EQ(0, SilkResampler_Init(&s, 32000, 44100));
  EXPECT_EQ(&SilkResampler_Up2, s.up2_function);
}

TEST(SilkResamplerTest, RefusesBadRatesAndUninitialisedState) {
  SilkResampler s;
  EXPECT_EQ(-1, SilkResampler_Init(&s, 7999, 16000));
  EXPECT_EQ(-1, SilkResampler_Init(&s, 16000, 192001));
  int16_t buf[160] = {};
  // The failed Init above left magic at zero, and that is what Process rejects.
  EXPECT_EQ(-1, SilkResampler_Process(&s, buf, buf, 160));
  // Both limits are inclusive, even at the widest upward ratio of 24.
  EXPECT_EQ(0, SilkResampler_Init(&s, 8000, 192000));
}

TEST(SilkResamplerTest, EveryPairGivesTheExpectedCountAndLevel) {
  const int kRates[] = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                        44100, 48000, 88200, 96000, 176400, 192000};
  for (int in : kRates) {
    for (int out : kRates) {
      SCOPED_TRACE(testing::Message() << in << "->" << out);
      auto s = std::make_unique<SilkResampler>();
      ASSERT_EQ(0, SilkResampler_Init(s.get(), in, out));
      // A 440 Hz tone, 10 blocks of 10 ms; the output is one 10 ms block
      // of the output rate per call, with the level preserved. Where 10 ms
      // of the output rate is not a whole number of samples (11025, 22050)
      // the kernel rounds each call up.
      const int n_in = in / 100, n_out = (out + 99) / 100;
      // One continuous tone cut into ten blocks, so a filter state lost between calls would show
      // up as a jump. in / 100 rounds down, giving 110 samples per block for 11025.
      std::vector<int16_t> tone = Sine(in, 440, 10 * n_in);
      // The four extra samples are guards: they must still hold 0x5555 after each call.
      std::vector<int16_t> res(n_out + 4, 0x5555);
      double peak = 0;
      for (int b = 0; b < 10; ++b) {
        ASSERT_EQ(0, SilkResampler_Process(s.get(), res.data(),
                                           tone.data() + b * n_in, n_in));
        for (int i = n_out; i < n_out + 4; ++i)
          ASSERT_EQ(0x5555, res[i]) << "wrote past the output count";
        // The first five blocks let the filters settle. The other five last 50 ms, or 22 periods
        // of 440 Hz, enough to meet the crest of the tone.
        if (b >= 5) {
          // Only samples sure to be written are measured: 110 inputs from 11025 to 16000 give 159
          // here, while n_out is 160. A leftover 0x5555 is 21845 and would swamp a peak of 10000.
          const int written = static_cast<int>(int64_t{n_in} * out / in);
          for (int i = 0; i < written; ++i)
            peak = std::max(peak, std::fabs(static_cast<double>(res[i])));
        }
      }
      // 10 ms of 11025 or 22050 Hz is not a whole number of samples; with a
      // post-up stage such calls leave one stale sample per call.
      if (in % 100 == 0 || out <= 48000) {
        EXPECT_NEAR(10000, peak, 600);
      }
    }
  }
}

// Two records with the same rates get the same blocks, one with separate buffers and one with a
// shared buffer. Three blocks are sent so that the carried filter state is compared as well.
TEST(SilkResamplerTest, InPlaceEqualsOutOfPlace) {
  const int kPairs[][2] = {{48000, 16000},
                           {16000, 48000},
                           {44100, 16000},
                           {96000, 44100},
                           {8000, 12000}};
  for (const auto& p : kPairs) {
    SCOPED_TRACE(testing::Message() << p[0] << "->" << p[1]);
    auto a = std::make_unique<SilkResampler>();
    auto b = std::make_unique<SilkResampler>();
    ASSERT_EQ(0, SilkResampler_Init(a.get(), p[0], p[1]));
    ASSERT_EQ(0, SilkResampler_Init(b.get(), p[0], p[1]));
    const int n_in = p[0] / 100, n_out = p[1] / 100;
    for (int block = 0; block < 3; ++block) {
      std::vector<int16_t> in = Sine(p[0], 1000 + 300 * block, n_in);
      std::vector<int16_t> out(n_out);
      // The shared buffer must hold the longer of input and output: 16000 to 48000 turns 160
      // samples into 480.
      std::vector<int16_t> inplace(std::max(n_in, n_out));
      std::copy(in.begin(), in.end(), inplace.begin());
      ASSERT_EQ(0, SilkResampler_Process(a.get(), out.data(), in.data(), n_in));
      ASSERT_EQ(0, SilkResampler_Process(b.get(), inplace.data(),
                                         inplace.data(), n_in));
      EXPECT_EQ(out,
                std::vector<int16_t>(inplace.begin(), inplace.begin() + n_out));
    }
  }
  // More than the copy buffer holds, in place: refused, nothing written.
  auto s = std::make_unique<SilkResampler>();
  ASSERT_EQ(0, SilkResampler_Init(s.get(), 192000, 48000));
  // One sample more than kSilkResamplerInPlaceMax.
  std::vector<int16_t> big(1923, 7);
  EXPECT_EQ(-1, SilkResampler_Process(s.get(), big.data(), big.data(), 1923));
  EXPECT_EQ(7, big[0]);
}

TEST(SilkResamplerTest, KernelsSettleAndTablesHoldTheFixedRows) {
  std::vector<int16_t> in(400, 1000), out(800);
  int32_t state[2] = {};
  SilkResampler_Down2(state, out.data(), in.data(), 400);
  // 400 inputs give 200 outputs, so this is the last one, long after the start-up transient.
  // Exactly 1000 shows unity gain for a constant.
  EXPECT_EQ(1000, out[199]);
  int32_t up[2] = {};
  SilkResampler_Up2(up, out.data(), in.data(), 400);
  // The last output pair, one sample from each all-pass branch, so both branches are checked for
  // unity gain.
  EXPECT_EQ(1000, out[798]);
  EXPECT_EQ(1000, out[799]);

  // Rows 0 and 143 are a mirror pair, as are 71 and 72: together they form one six-tap filter. The
  // taps of rows 0 and 143 add up to 32744, close to the 32768 that a shift by 15 turns into unity
  // gain.
  const struct {
    int row;
    int16_t v[3];
  } kRows[] = {{0, {-647, 1884, 30078}},
               {1, {-625, 1736, 30044}},
               {71, {346, -3283, 19430}},
               {72, {350, -3286, 19194}},
               {143, {73, -851, 2207}}};
  for (const auto& r : kRows) {
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(r.v[k], kSilkFracFir144[r.row][k]) << r.row;
  }
  // Checks the layout as well as the values: entries 0 and 1 go to AR2, and the FIR taps start at
  // entry 2.
  EXPECT_EQ(-18249, kSilkDown34[0]);
  EXPECT_EQ(-12532, kSilkDown34[1]);
  EXPECT_EQ(-97, kSilkDown34[2]);
  EXPECT_EQ(284, kSilkDown34[3]);
  EXPECT_EQ(13248, kSilkArma4_80_441[0]);
  EXPECT_EQ(-23849, kSilkArma4_80_441[1]);
}

}  // namespace
