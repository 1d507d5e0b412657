/*
 * Runs the fixed-point routines on small inputs whose results can be worked out by hand. Each
 * table row wraps a check in a lambda that folds the outcome into one int64_t, and a single loop
 * compares it with the expected number. Some ramp rows read what the row before them left behind,
 * so the table must run in order. A second test compares the overlap-add windows with literal Q15
 * values.
 */
#include "rqse/neteq/dsp_routines.h"

#include <functional>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc_qos::dsp_routines_test {

struct EdgeRow {
  const char* name;
  std::function<int64_t()> run;
  int64_t expected;
};

// Ramps 100 equal samples, so the last one, handed back through last, shows the final gain
// applied.
int64_t RampResult(int start, int increment, int16_t sample, int16_t* last) {
  std::vector<int16_t> s(100, sample);
  const int g = DspRoutines::RampSignal(s.data(), s.size(), start, increment);
  *last = s.back();
  return g;
}

TEST(DspRoutinesTest, EdgeRows) {
  // Captured by reference: a ramp row writes it when it runs and the next row reads it, so moving
  // either would check a stale value.
  int16_t last = 0;
  const EdgeRow kRows[] = {
      {"ramp, increment 0 from 1.0 keeps the gain",
       [&] { return RampResult(16384, 0, 1000, &last); }, 16384},
      {"ramp, increment 0 keeps the samples", [&] { return int64_t{last}; },
       1000},
      {"ramp, steep fall reaches 0",
       [&] { return RampResult(16384, -1 << 20, 1000, &last); }, 0},
      {"ramp, stays at 0", [&] { return int64_t{last}; }, 0},
      {"cross-fade 1.0, decrement 0 copies input 1",
       [] {
         const int16_t a[] = {100, -200, 300}, b[] = {7, 7, 7};
         int16_t out[3];
         int16_t mix = 16384;
         DspRoutines::CrossFade(a, b, 3, &mix, 0, out);
         return int64_t{out[0] == 100 && out[1] == -200 && out[2] == 300};
       },
       1},
      {"min distortion, tie to the smaller lag",
       [] {
         // Period 4: lags 4 and 8 both match exactly.
         std::vector<int16_t> x(40);
         for (size_t i = 0; i < x.size(); ++i)
           x[i] = static_cast<int16_t>((i % 4) * 100);
         int32_t d = -1;
         // Starting at index 20 leaves room for lag 9, which reads back to x[11].
         const size_t lag = DspRoutines::MinDistortion(&x[20], 3, 9, 12, &d);
         return static_cast<int64_t>(lag * 1000 + d);
       },
       4000},
      {"peak of a rising correlation at 16 kHz, (2p + 1) x fs_mult",
       [] {
         // Length 6 with the extra sample read for one peak: p = 5.
         int16_t x[7] = {1, 2, 3, 4, 5, 6, 7};
         size_t index = 0;
         int16_t value = 0;
         DspRoutines::PeakDetection(x, 6, 1, 2, &index, &value);
         // Index and value share one number; values stay below 1000, so 22006 means index 22,
         // value 6.
         return static_cast<int64_t>(index * 1000 + value);
       },
       (2 * 5 + 1) * 2 * 1000 + 6},
      {"peak at the first sample, no fit",
       [] {
         int16_t x[6] = {9, 1, 2, 1, 2, 1};
         // Seeded with 7, so an index left unwritten gives 7009 rather than 9.
         size_t index[2] = {7, 7};
         int16_t value[2] = {};
         DspRoutines::PeakDetection(x, 6, 2, 1, index, value);
         return static_cast<int64_t>(index[0] * 1000 + value[0]);
       },
       9},
      {"peak of a two-sample falling input reads nothing before it",
       [] {
         // Heap-exact: a read before data[0] would be reported.
         std::unique_ptr<int16_t[]> x(new int16_t[2]{50, 10});
         size_t index[2] = {};
         int16_t value[2] = {};
         DspRoutines::PeakDetection(x.get(), 2, 2, 1, index, value);
         return static_cast<int64_t>(index[0] * 1000 + value[0]);
       },
       50},
      {"symmetric peak: the sample itself",
       [] {
         int16_t y[3] = {100, 200, 100};
         // Sample 5 becomes 5 x 2 x 2 = 20 at the input rate; equal neighbours add no shift.
         size_t index = 5;
         int16_t value = 0;
         DspRoutines::ParabolicFit(y, 2, &index, &value);
         return static_cast<int64_t>(index * 1000 + value);
       },
       20 * 1000 + 200},
      {"peak leaning right moves the index right",
       [] {
         int16_t y[3] = {0, 200, 190};
         size_t index = 5;
         int16_t value = 0;
         DspRoutines::ParabolicFit(y, 6, &index, &value);
         // Unshifted, the index would be 5 x 2 x 6 = 60. The parabola's top lies about 190 / 420 =
         // 0.45 of a sample later and no lower than the middle sample.
         return int64_t{index > 60 && value >= 200};
       },
       1},
      {"decimation at 44100 Hz refused",
       [] {
         // 441 input and 40 output samples both span 10 ms, so the rate is what gets refused, not
         // the length.
         std::vector<int16_t> in(441), out(40);
         return int64_t{DspRoutines::DownsampleTo4kHz(
             in.data(), in.size(), out.size(), 44100, true, out.data())};
       },
       -1},
      {"decimation of too short an input refused",
       [] {
         int16_t in[2] = {}, out[4];
         return int64_t{
             DspRoutines::DownsampleTo4kHz(in, 2, 4, 16000, true, out)};
       },
       -1},
      {"decimation of a constant at 8 kHz: DC gain 4096/4096",
       [] {
         std::vector<int16_t> in(100, 1000), out(40);
         const int r = DspRoutines::DownsampleTo4kHz(
             in.data(), in.size(), out.size(), 8000, true, out.data());
         // The taps 1229 + 1638 + 1229 sum to 4096, so 1000 stays 1000; a return of -1 would make
         // the result negative.
         return static_cast<int64_t>(r * 100000 + out[10]);
       },
       1000},
      {"auto-shift: full-scale, 100 samples -> shift of bit length",
       [] {
         // With a shift of 5 the sum 100 x 32767^2 / 32, about 3.36e9, would pass 2^31; 6 brings
         // it to about 1.68e9.
         std::vector<int16_t> a(100, 32767), b(110, 32767);
         int32_t cc[5];
         // f = 32767^2 / (2^31 / 100) = 49: 6 bits.
         return int64_t{DspRoutines::AutoShiftCrossCorrelation(
             a.data(), b.data(), 100, 5, 1, cc)};
       },
       6},
      {"auto-shift: backward lags read before sequence 2",
       [] {
         std::vector<int16_t> a(10, 32767), b(20, 0);
         // Lag 5 at step -1 starts here; a peak search from b[10] onwards would see zeros and give
         // a smaller shift.
         b[5] = 32767;  // only a backward lag reaches it
         int32_t cc[6];
         // f = 32767^2 / (2^31 / 10) = 4: 3 bits.
         return int64_t{DspRoutines::AutoShiftCrossCorrelation(a.data(), &b[10],
                                                               10, 6, -1, cc)};
       },
       3},
      {"mute: falls by the slope",
       [] {
         // A sample of 16384 comes out equal to its Q14 gain: after three steps of 1/16, 852000 >>
         // 6 = 13312.
         std::vector<int16_t> s(4, 16384);
         DspRoutines::MuteSignal(s.data(), 1 << 16, s.size());
         return int64_t{s[3]};  // gain (16384 * 64 + 32 - 3 * 65536) >> 6
       },
       (((16384 << 6) + 32 - 3 * 65536) >> 6)},
      {"unmute: gain read unsigned, written back",
       [] {
         int16_t in[3] = {1000, 1000, 1000}, out[3];
         // Stored as -25536. With increment 0, the 16384 written back comes from the upper limit
         // alone.
         int16_t g = static_cast<int16_t>(40000);  // > 16384 as unsigned
         DspRoutines::UnmuteSignal(in, 3, &g, 0, out);
         return int64_t{g};
       },
       16384},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, row.run());
  }
}

TEST(DspRoutinesTest, WindowsPerRate) {
  struct Case {
    int fs;
    int16_t mute_start, mute_step, unmute_start;
  };
  // In each row mute_start + unmute_start is 32768, 1.0 in Q15, and mute_step is -unmute_start, so
  // the two ramps keep summing to one.
  const Case kCases[] = {{8000, 27307, -5461, 5461},
                         {16000, 29789, -2979, 2979},
                         {32000, 31208, -1560, 1560},
                         {48000, 31711, -1057, 1057},
                         {44100, 31711, -1057, 1057}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fs);
    const auto w = DspRoutines::WindowsForRate(c.fs);
    EXPECT_EQ(c.mute_start, w.mute_start);
    EXPECT_EQ(c.mute_step, w.mute_step);
    EXPECT_EQ(c.unmute_start, w.unmute_start);
    // The rising ramp starts one step above zero, so start and step are equal.
    EXPECT_EQ(w.unmute_start, w.unmute_step);
  }
}

}  // namespace webrtc_qos::dsp_routines_test
