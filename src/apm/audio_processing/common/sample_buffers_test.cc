/*
 * Exercises three buffers through their free functions: a wrapping FIFO, a flat line of samples
 * and a history of integers. Each test builds its buffer, fills it with known values and follows
 * the return values, the contents and the count through a chain of calls. Within a test the later
 * expectations depend on what the earlier reads left behind, so the calls cannot be reordered.
 */
#include "apm/audio_processing/common/sample_buffers.h"

#include <memory>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

std::vector<int16_t> Ramp(int n, int start = 1) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(start + i);
  return v;
}

TEST(SampleFifoTest, HoldsOneLessThanItsSlotsAndRefusesWhatDoesNotFit) {
  auto fifo = std::make_unique<SampleFifo>();
  SampleFifo_Clear(fifo.get());
  fifo->read = fifo->write = 52000;  // so the indices wrap
  std::vector<int16_t> big(kSampleBufferLength - 1, 7);
  ASSERT_EQ(0, putinbuf_loop(fifo.get(), big.data(), 52809));
  EXPECT_EQ(52809, SampleFifo_Count(fifo.get()));
  const int16_t one = 1;
  // With 52809 samples stored not even one more fits, and the refused write must leave the count
  // alone.
  EXPECT_EQ(-1, putinbuf_loop(fifo.get(), &one, 1));
  EXPECT_EQ(52809, SampleFifo_Count(fifo.get()));

  std::vector<int16_t> out(52809);
  ASSERT_EQ(1, SampleFifo_Read(fifo.get(), out.data(), 52809));
  EXPECT_EQ(7, out.back());
  EXPECT_EQ(0, SampleFifo_Count(fifo.get()));
}

TEST(SampleFifoTest, ShortReads) {
  auto fifo = std::make_unique<SampleFifo>();
  *fifo = SampleFifo{};
  const auto in = Ramp(5);
  ASSERT_EQ(0, putinbuf_loop(fifo.get(), in.data(), 5));
  std::vector<int16_t> out(8, 99);
  EXPECT_EQ(0, SampleFifo_Read(fifo.get(), out.data(), 6));
  EXPECT_EQ(99, out[0]);
  // One sample short gives silence for the six requested and consumes nothing; the two 99s past
  // the request show that the write stays within it.
  EXPECT_EQ(0, SampleFifo_ReadOrSilence(fifo.get(), out.data(), 6));
  EXPECT_EQ(std::vector<int16_t>({0, 0, 0, 0, 0, 0, 99, 99}), out);
  EXPECT_EQ(5, SampleFifo_Count(fifo.get()));  // unchanged
  EXPECT_EQ(1, SampleFifo_ReadOrSilence(fifo.get(), out.data(), 2));
  EXPECT_EQ(2, out[1]);
  // Samples 1 and 2 are gone, so three remain for a request of eight; the return value is the
  // number of zeros added, 8 - 3 = 5.
  EXPECT_EQ(5, SampleFifo_ReadZeroFill(fifo.get(), out.data(), 8));
  EXPECT_EQ(std::vector<int16_t>({3, 4, 5, 0, 0, 0, 0, 0}), out);
  EXPECT_EQ(0, SampleFifo_Count(fifo.get()));
}

TEST(SampleLineTest, AppendCutsAtCapacityAndPopsShiftTheRest) {
  auto line = std::make_unique<SampleLine>();
  *line = SampleLine{};
  std::vector<int16_t> big(kSampleBufferLength + 10, 3);
  EXPECT_EQ(
      kSampleBufferLength,
      SampleLine_Append(line.get(), big.data(), static_cast<int>(big.size())));
  EXPECT_EQ(0, SampleLine_Append(line.get(), big.data(), 5));
  // Clearing the count alone empties the line; the next append starts again at data[0].
  line->count = 0;
  const auto in = Ramp(6);
  SampleLine_Append(line.get(), in.data(), 6);
  std::vector<int16_t> out(8, 99);
  EXPECT_EQ(0, SampleLine_Pop(line.get(), out.data(), 7));
  EXPECT_EQ(1, SampleLine_Pop(line.get(), out.data(), 2));
  EXPECT_EQ(3, line->data[0]);
  EXPECT_EQ(4, SampleLine_PopZeroFill(line.get(), out.data(), 8));
  EXPECT_EQ(std::vector<int16_t>({3, 4, 5, 6, 0, 0, 0, 0}), out);
  EXPECT_EQ(0, line->count);
}

TEST(IntHistoryTest, AppendStopsAtFiveHundredDropKeepsTheNewest) {
  IntHistory h{};
  std::vector<int32_t> v(600);
  std::iota(v.begin(), v.end(), 0);
  // Values 0..499 fit and the last 100 of the call are cut off.
  IntHistory_Append(&h, v.data(), 600);
  EXPECT_EQ(500, h.count);
  EXPECT_EQ(499, h.values[499]);
  // The ten oldest go, which moves value 10 to the front.
  IntHistory_Drop(&h, 10);
  EXPECT_EQ(490, h.count);
  EXPECT_EQ(10, h.values[0]);
  IntHistory_Drop(&h, 1000);
  EXPECT_EQ(0, h.count);
  IntHistory_Drop(&h, -5);
  EXPECT_EQ(0, h.count);
}

}  // namespace

}  // namespace webrtc
