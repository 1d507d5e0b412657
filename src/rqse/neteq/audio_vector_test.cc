/*
 * Checks the sample order, sizes and index arithmetic of three audio containers: one ring-buffer
 * channel, a bundle of such channels with interleaved access, and a fixed-length buffer that
 * carries two indices and an end timestamp. Contents flattens a ring into its logical order, so a
 * case can compare samples without knowing where the storage wraps, and Ramp numbers the samples
 * so that a lost or moved one shows. Several cases run a chain of calls on one object, so an
 * expected value depends on the calls above it.
 */
#include "rqse/neteq/audio_vector.h"

#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos::audio_vector_test {

std::vector<int16_t> Contents(const AudioVector& v) {
  std::vector<int16_t> out(v.Size());
  v.CopySamples(out.size(), 0, out.data());
  return out;
}

// Consecutive values starting at `from`: Ramp(7, 100) gives 100 to 106.
std::vector<int16_t> Ramp(size_t n, int16_t from = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(AudioVectorTest, GrowsExactlyAndKeepsTenWithoutGrowing) {
  AudioVector v;
  EXPECT_EQ(11u, v.capacity());
  auto ten = Ramp(10);
  // Ten samples fill the 11 slots as far as they go, since one slot stays free. The next sample is
  // therefore the first that has to grow the storage.
  v.AppendSamples(ten.data(), 10);
  EXPECT_EQ(11u, v.capacity());
  const int16_t eleventh = 11;
  v.AppendSamples(&eleventh, 1);
  EXPECT_EQ(12u, v.capacity());  // exact, not doubled
  EXPECT_EQ(Ramp(11), Contents(v));
  AudioVector sized(5);
  EXPECT_EQ(std::vector<int16_t>(5, 0), Contents(sized));
  EXPECT_EQ(6u, sized.capacity());
}

TEST(AudioVectorTest, RingWrapsAndDropsFrontByMovingTheStart) {
  AudioVector v;
  auto eight = Ramp(8);
  v.AppendSamples(eight.data(), 8);
  v.DropFront(6);
  // The start moved; storage and the remaining samples stayed in place.
  EXPECT_EQ(6u, v.begin_index());
  EXPECT_EQ(11u, v.capacity());
  auto more = Ramp(7, 100);
  // Two samples remain in slots 6 and 7, so seven more take slots 8 to 10 and then 0 to 3. That
  // makes nine in all, still within the ten that fit.
  v.AppendSamples(more.data(), 7);  // wraps past the array's end
  EXPECT_EQ(11u, v.capacity());
  EXPECT_EQ(9u, v.Size());
  EXPECT_EQ((std::vector<int16_t>{7, 8, 100, 101, 102, 103, 104, 105, 106}),
            Contents(v));
  const int16_t front[] = {-2, -1};
  // Nine samples plus two make 11, one more than 11 slots can hold, so this call also has to grow
  // the storage while keeping the order.
  v.PrependSamples(front, 2);  // wraps before the start
  EXPECT_EQ(11u, v.Size());
  EXPECT_EQ(-2, v[0]);
  EXPECT_EQ(106, v[10]);
  // Dropping more than the size empties the vector instead of moving the end past the start.
  v.DropBack(100);
  EXPECT_TRUE(v.Empty());
}

TEST(AudioVectorTest, InsertOverwriteAndCopyAcrossTheWrap) {
  struct Case {
    size_t position;
    std::vector<int16_t> expected;
  };
  // Positions 1 and 4 each lie one sample from an end, so between them the insertion has to shift
  // the front in one case and the back in the other.
  const Case kCases[] = {
      {0, {9, 9, 1, 2, 3, 4, 5}},
      {1, {1, 9, 9, 2, 3, 4, 5}},
      {4, {1, 2, 3, 4, 9, 9, 5}},
      {99, {1, 2, 3, 4, 5, 9, 9}},  // clamped to the end
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.position);
    AudioVector v;
    auto filler = Ramp(8);
    v.AppendSamples(filler.data(), 8);
    v.DropFront(8);  // the start sits near the array's end
    auto five = Ramp(5);
    v.AppendSamples(five.data(), 5);
    const int16_t nines[] = {9, 9};
    v.InsertSamplesAt(nines, 2, c.position);
    EXPECT_EQ(c.expected, Contents(v));
  }
  AudioVector v;
  auto five = Ramp(5);
  v.AppendSamples(five.data(), 5);
  const int16_t w[] = {7, 7, 7};
  // Writing three samples from position 4 ends at 7. One old sample is replaced and two are new.
  v.OverwriteWithSamples(w, 3, 4);  // grows by 2
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 7, 7, 7}), Contents(v));
  v.InsertZerosAt(2, 1);
  EXPECT_EQ((std::vector<int16_t>{1, 0, 0, 2, 3, 4, 7, 7, 7}), Contents(v));
  int16_t out[4] = {};
  // The untouched zero in out[2] shows that the copy stops at the clamped length and leaves the
  // rest of the destination alone.
  v.CopySamples(10, 7, out);  // clamped to the 2 that exist
  EXPECT_EQ(7, out[0]);
  EXPECT_EQ(7, out[1]);
  EXPECT_EQ(0, out[2]);
}

TEST(AudioVectorTest, CrossFadeAppendWeights) {
  AudioVector a, b;
  const int16_t ones[] = {16384 / 4, 16384 / 4, 16384 / 4};
  std::vector<int16_t> zeros(5, 0);
  a.AppendSamples(ones, 3);
  b.AppendSamples(zeros.data(), 5);
  // Fade 3: step 4096, out weights 12288, 8192, 4096.
  a.CrossFadeAppend(b, 3);
  // Each 4096 is scaled by its weight over 16384, so 4096 * 12288 / 16384 is 3072. The overlap
  // counts once, which leaves 3 + 5 - 3 = 5 samples.
  EXPECT_EQ((std::vector<int16_t>{3072, 2048, 1024, 0, 0}), Contents(a));
  // Fade 0 appends; a fade longer than either side is clamped.
  AudioVector c, d;
  c.AppendSamples(ones, 2);
  d.AppendSamples(ones, 1);
  c.CrossFadeAppend(d, 0);
  EXPECT_EQ(3u, c.Size());
  // The fade shrinks to the single sample of `d`, so the size stays 3 + 1 - 1 = 3.
  c.CrossFadeAppend(d, 50);
  EXPECT_EQ(3u, c.Size());
  // Fade 1 (step 8192): equal weights, equal inputs.
  EXPECT_EQ(4096, c[2]);
}

TEST(AudioMultiVectorTest, InterleavingAndChannelMatching) {
  AudioMultiVector m(2);
  const int16_t seven[] = {1, 10, 2, 20, 3, 30, 4};
  m.AppendInterleaved(seven, 7);  // 3 a channel, the 7th ignored
  EXPECT_EQ(3u, m.Size());
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3}), Contents(m[0]));
  EXPECT_EQ((std::vector<int16_t>{10, 20, 30}), Contents(m[1]));
  int16_t out[6];
  // The return value counts samples over both channels, not frames: two frames of two channels
  // give 4.
  EXPECT_EQ(4u, m.ReadInterleavedAt(1, 5, out));  // clamped to 2 frames
  EXPECT_EQ((std::vector<int16_t>{2, 20, 3, 30}),
            std::vector<int16_t>(out, out + 4));
  EXPECT_EQ(2u, m.ReadInterleavedTail(1, out));
  EXPECT_EQ(3, out[0]);
  AudioMultiVector mono(1, 4);
  m.Append(mono);  // other channel count: nothing
  m.OverwriteAt(mono, 2, 0);
  m.CrossFadeAppend(mono, 1);
  EXPECT_EQ(3u, m.Size());
  AudioMultiVector other(2, 2);
  // The start is pulled back to index 1 of the two-sample source, so exactly one sample a channel
  // is added.
  m.AppendFrom(other, 99);  // clamped to the last sample
  EXPECT_EQ(4u, m.Size());
  m.EnsureSize(6);
  EXPECT_EQ(6u, m[1].Size());
  m.CopyChannel(0, 1);
  EXPECT_EQ(Contents(m[0]), Contents(m[1]));
  m.CopyChannel(0, 5);  // out of range: nothing
  // A request for zero channels still yields one, so channel 0 exists.
  EXPECT_EQ(1u, AudioMultiVector(0).Channels());
}

TEST(SyncBufferTest, AppendKeepsLengthAndMovesIndices) {
  SyncBuffer sb(1, 10);
  EXPECT_EQ(10u, sb.next_index());
  sb.SetNextIndex(6);
  sb.SetDtmfIndex(4);
  AudioMultiVector in(1, 3);
  // The length is fixed at 10, so three new samples push three old ones out at the front. Both
  // indices drop by 3 to keep pointing at the same audio: 6 becomes 3 and 4 becomes 1.
  sb.Append(in);
  EXPECT_EQ(10u, sb.Size());
  EXPECT_EQ(3u, sb.next_index());
  EXPECT_EQ(1u, sb.dtmf_index());
  AudioMultiVector big(1, 8);
  sb.Append(big);  // more than the next index: 0
  EXPECT_EQ(0u, sb.next_index());
  EXPECT_EQ(0u, sb.dtmf_index());
  sb.SetNextIndex(99);
  EXPECT_EQ(10u, sb.next_index());
}

TEST(SyncBufferTest, InsertZerosMovesIndicesAtOrAfterThePosition) {
  SyncBuffer sb(2, 10);
  sb.SetNextIndex(4);
  // The size stays 10 because the buffer makes room by losing samples at its end.
  sb.InsertZerosAt(3, 6);  // after the next index: unchanged
  EXPECT_EQ(4u, sb.next_index());
  EXPECT_EQ(10u, sb.Size());
  sb.PrependZeros(3);  // at 0: moved by 3
  EXPECT_EQ(7u, sb.next_index());
  sb.PrependZeros(8);  // capped at the size
  EXPECT_EQ(10u, sb.next_index());
  AudioMultiVector two(2, 5);
  // Only two of the five samples fit between position 8 and the end.
  sb.ReplaceAt(two, 8);  // never past the end
  EXPECT_EQ(10u, sb.Size());
}

TEST(SyncBufferTest, ReadNextAudioFillsTheFrameAndNeverPastIt) {
  SyncBuffer sb(2, 10);
  auto frame = std::make_unique<AudioFrame>();
  frame->speech_type_ = AudioFrame::kNormalSpeech;
  // The next index starts at the end, so there is nothing to read. The frame still gets its
  // channel count, and its old speech type is cleared.
  sb.ReadNextAudio(80, frame.get());  // empty future
  EXPECT_EQ(0u, frame->samples_per_channel_);
  EXPECT_EQ(2u, frame->num_channels_);
  EXPECT_EQ(AudioFrame::kUndefined, frame->speech_type_);
  EXPECT_EQ(10u, sb.next_index());
  SyncBuffer big(2, 3000);
  big.SetNextIndex(0);
  big.ReadNextAudio(3000, frame.get());
  // 3000 frames of stereo would overrun 3840 samples: it takes 1920.
  EXPECT_EQ(1920u, frame->samples_per_channel_);
  EXPECT_EQ(1920u, big.next_index());
  // Timestamps are unsigned 32-bit and wrap: 0xFFFFFFFF plus 2 gives 1.
  sb.AdvanceEndTimestamp(0xFFFFFFFFu);
  sb.AdvanceEndTimestamp(2);
  EXPECT_EQ(1u, sb.end_timestamp());
  sb.Flush();
  EXPECT_EQ(0u, sb.end_timestamp());
  EXPECT_EQ(10u, sb.next_index());
}

}  // namespace webrtc_qos::audio_vector_test
