/*
 * Drives AudioDeviceBuffer the way a device would and checks what reaches the transport, the log
 * and the device side. The fixture joins the buffer to a test transport under a simulated clock,
 * which the tests advance by hand. Its statistics timer is off, so tests call
 * RunLogStatsForTesting, which also waits for the tasks queued before it. The allocation hooks at
 * the top serve the last test alone.
 */
#include "device/audio/audio_device_buffer.h"

#include <cmath>
#include <vector>

#include "device/audio/testing/event_recorder.h"
#include "device/audio/testing/sine_transport.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

// Counts the allocations made by the calling thread while it is armed, so a
// test can show that the block path stops allocating once warmed up. The
// sanitizers' allocation hooks do the counting, leaving their own allocator
// checks in place; without a sanitizer the test is skipped.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*)) __attribute__((weak));

namespace {
// Kept per thread, so allocations on the timer queue's thread do not count against the block path.
thread_local bool g_count_allocations = false;
thread_local int g_allocations = 0;

// Runs inside the allocator and so must not allocate itself; it touches only plain thread-local
// variables.
void CountMalloc(const volatile void*, size_t) {
  if (g_count_allocations)
    ++g_allocations;
}
void IgnoreFree(const volatile void*) {}

// The weak symbol is null without a sanitizer, so it is tested before it is called. The static
// makes the installation happen once, however often this is called.
bool InstallAllocationCounter() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr &&
      __sanitizer_install_malloc_and_free_hooks(&CountMalloc, &IgnoreFree) != 0;
  return installed;
}
}  // namespace

namespace webrtc {
namespace {

using test::SineTransport;

class AudioDeviceBufferTest : public ::testing::Test {
 protected:
  AudioDeviceBufferTest() {
    buffer_.SetStatsTimerEnabledForTesting(false);
    buffer_.RegisterAudioCallback(&transport_);
  }
  // Device format P at `play_rate`, transport format E at the encoder rate
  // (16 kHz with the default audio mode).
  void SetPlayoutFormat(int play_rate, size_t p, size_t e) {
    // SetPlayoutChannels normally sets the device and encoder counts together. Turning virtual
    // playout on between the two calls freezes the device count at p, so the second call changes
    // only the encoder count.
    buffer_.SetPlayoutSampleRate(play_rate);
    buffer_.SetPlayoutChannels(p);
    buffer_.SetVirtualPlayout(true);  // device side fixed from now on
    buffer_.SetPlayoutChannels(e);
  }
  std::vector<int16_t> Pull(size_t samples_per_channel, int32_t* result) {
    *result = buffer_.RequestPlayoutData(samples_per_channel);
    std::vector<int16_t> out(samples_per_channel * buffer_.PlayoutChannels());
    // ReadPlayoutData returns the full block length even when the request gave 0 for silence, so 0
    // is matched against samples_per_channel; other results have to agree as they are.
    EXPECT_EQ(
        *result == 0 ? static_cast<int32_t>(samples_per_channel) : *result,
        buffer_.ReadPlayoutData(out.data()));
    return out;
  }

  // Members are destroyed in reverse order, so buffer_ and its queue go first, while the transport
  // and the clock still exist.
  rtc::ScopedSimulatedClock clock_{10000};
  SineTransport transport_;
  AudioDeviceBuffer buffer_;
};

TEST_F(AudioDeviceBufferTest, RecordedBlocksPassThroughUpTo1024Samples) {
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(2);
  buffer_.SetDelayInfo(20, 30, 0);
  std::vector<int16_t> block(2 * 1025, 5);
  ::test::LogRecorder log(rtc::LS_ERROR);

  buffer_.SetRecordedBuffer(block.data(), 1024);
  EXPECT_EQ(0, buffer_.DeliverRecordedData());
  EXPECT_EQ(1, transport_.recorded);
  EXPECT_EQ(1024u, transport_.last_samples_per_channel);
  EXPECT_EQ(2u, transport_.last_channels);
  EXPECT_EQ(48000u, transport_.last_rate);
  EXPECT_EQ(50u, transport_.last_delay_ms);
  EXPECT_EQ(5, transport_.last_first_sample);

  // One sample over the limit: the block is stored but DeliverRecordedData refuses it, so recorded
  // stays at 1.
  buffer_.SetRecordedBuffer(block.data(), 1025);
  EXPECT_EQ(-1, buffer_.DeliverRecordedData());
  EXPECT_EQ(1, transport_.recorded);
  EXPECT_EQ(1, log.Count("audio frame size is invalid : 1025"));

  // Without a transport the block is dropped and the device told so.
  buffer_.UnRegisterAudioCallback(nullptr);
  buffer_.SetRecordedBuffer(block.data(), 480);
  EXPECT_EQ(-1, buffer_.DeliverRecordedData());
  EXPECT_EQ(1, transport_.recorded);
}

TEST_F(AudioDeviceBufferTest, RecordingWithoutFormatIsRefused) {
  int16_t block[160] = {};
  ::test::LogRecorder log(rtc::LS_ERROR);
  // With no channel count the stored size is 0 * 160 = 0, so nothing is copied here and the
  // refusal comes from DeliverRecordedData.
  buffer_.SetRecordedBuffer(block, 160);
  EXPECT_EQ(-1, buffer_.DeliverRecordedData());
  EXPECT_EQ(1, log.Count("Incorrect parametres!"));
}

TEST_F(AudioDeviceBufferTest, PlayoutConvertsChannelsAndRate) {
  struct Case {
    int play_rate;
    size_t p, e;
    int16_t left, right;
    int32_t expected_result;
    int16_t expected_sample;  // every output sample, after settling
  };
  const Case kCases[] = {
      // Down-mix halves and rounds towards minus infinity.
      {16000, 1, 2, -3, 0, 160, -2},
      {16000, 2, 2, 7, 7, 160, 7},
      {16000, 1, 1, 9, 0, 160, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.p << "<-" << c.e);
    // A new buffer for each case keeps resampler state and formats from carrying over; the
    // transport is shared, so its mode and pair are set anew.
    AudioDeviceBuffer buffer;
    buffer.RegisterAudioCallback(&transport_);
    buffer.SetPlayoutSampleRate(c.play_rate);
    buffer.SetPlayoutChannels(c.p);
    buffer.SetVirtualPlayout(true);
    buffer.SetPlayoutChannels(c.e);
    transport_.mode = SineTransport::Pull::kConstantPair;
    transport_.pair[0] = c.left;
    transport_.pair[1] = c.right;
    EXPECT_EQ(c.expected_result, buffer.RequestPlayoutData(160));
    std::vector<int16_t> out(160 * c.p);
    buffer.ReadPlayoutData(out.data());
    for (int16_t v : out)
      ASSERT_EQ(c.expected_sample, v);
    EXPECT_EQ(c.e, transport_.pull_channels);
  }
}

TEST_F(AudioDeviceBufferTest, UnhandledChannelPairPlaysSilenceAndWarnsEvery50) {
  SetPlayoutFormat(16000, 4, 2);
  transport_.mode = SineTransport::Pull::kConstantPair;
  transport_.pair[0] = transport_.pair[1] = 100;
  ::test::LogRecorder log(rtc::LS_WARNING);
  // The mismatch counter stands at 0 on the first call and at 50 on the 51st, which gives the two
  // warnings expected below.
  for (int i = 0; i < 51; ++i) {
    int32_t result = -1;
    const auto out = Pull(160, &result);
    ASSERT_EQ(0, result);
    for (int16_t v : out)
      ASSERT_EQ(0, v);
  }
  EXPECT_EQ(2, log.Count("channel not match, play empty buffer, playchannel = "
                         "4, encoder_channel = 2"));
}

TEST_F(AudioDeviceBufferTest, FailedOrOversizedPullPlaysOneSilentBlock) {
  SetPlayoutFormat(16000, 1, 1);
  for (auto mode :
       {SineTransport::Pull::kFail, SineTransport::Pull::kOverCount}) {
    transport_.mode = mode;
    int32_t result = 0;
    const auto out = Pull(160, &result);
    EXPECT_EQ(160, result);
    for (int16_t v : out)
      ASSERT_EQ(0, v);
  }
  // A missing transport is the third way to silence: the pull count must not move, yet the device
  // still gets 160 samples.
  buffer_.UnRegisterAudioCallback(&transport_);
  const int pulled = transport_.pulled;
  int32_t result = 0;
  const auto out = Pull(160, &result);
  EXPECT_EQ(160, result);
  EXPECT_EQ(pulled, transport_.pulled);
  for (int16_t v : out)
    ASSERT_EQ(0, v);
}

// A 1 kHz sine pulled at 16 kHz mono reaches a 48 kHz stereo device clean:
// both channels equal and THD+N below -60 dB, measured by fitting the 1 kHz
// sine and taking what is left as distortion and noise.
TEST_F(AudioDeviceBufferTest, SineIsResampledCleanlyToStereo) {
  SetPlayoutFormat(48000, 2, 1);
  std::vector<double> left;
  for (int block = 0; block < 60; ++block) {
    int32_t result = 0;
    const auto out = Pull(480, &result);
    ASSERT_EQ(480, result);
    // 480 samples at 48 kHz last 10 ms, which is 160 samples at the encoder's 16 kHz.
    EXPECT_EQ(160u, transport_.pull_samples_per_channel);
    for (int i = 0; i < 480; ++i) {
      ASSERT_EQ(out[2 * i], out[2 * i + 1]);
      if (block >= 10)  // past the resampler's start-up
        left.push_back(out[2 * i]);
    }
  }
  // 50 blocks hold exactly 500 periods of 48 samples.
  const size_t n = left.size();
  // Over whole periods the sine, the cosine and the constant are orthogonal, so plain sums give
  // the least-squares fit. The unknown phase is absorbed by s and c, and the factor 2 / n turns
  // the sums into amplitudes.
  double s = 0, c = 0, mean = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * 1000.0 * i / 48000.0;
    s += left[i] * std::sin(w);
    c += left[i] * std::cos(w);
    mean += left[i];
  }
  s *= 2.0 / n;
  c *= 2.0 / n;
  mean /= n;
  double signal = 0, residual = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * 1000.0 * i / 48000.0;
    const double fit = s * std::sin(w) + c * std::cos(w) + mean;
    signal += (fit - mean) * (fit - mean);
    residual += (left[i] - fit) * (left[i] - fit);
  }
  // Both sums are powers, hence the factor 10: -60 dB means the residual is one millionth of the
  // signal.
  const double thd_n_db = 10 * std::log10(residual / signal);
  EXPECT_LT(thd_n_db, -60.0);
  EXPECT_NEAR(16384.0, std::hypot(s, c), 200.0);
}

TEST_F(AudioDeviceBufferTest, FirstBlocksRaiseDeviceEvents) {
  test::EventRecorder events;
  buffer_.ConnectAudioDeviceAnomalySlot(&events);
  SetPlayoutFormat(16000, 1, 1);
  buffer_.SetRecordingSampleRate(16000);
  buffer_.SetRecordingChannels(1);
  buffer_.StartRecording();
  buffer_.StartPlayout();
  clock_.AdvanceMs(30);
  int16_t block[160] = {};
  // The second round shows that each event is raised only once. Recording is delivered first,
  // which fixes the order of the expected list.
  for (int i = 0; i < 2; ++i) {
    buffer_.SetRecordedBuffer(block, 160);
    buffer_.DeliverRecordedData();
    buffer_.RequestPlayoutData(160);
  }
  // The events travel through the timer queue; a run there flushes them.
  buffer_.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  const std::vector<test::EventRecorder::Event> expected = {
      {kPeriodFirstRecordFrame, 0, 30}, {kPeriodFirstPlayoutFrame, 0, 30}};
  EXPECT_EQ(expected, events.events());
  buffer_.StopRecording();
  buffer_.StopPlayout();
  // The recorder is a local and is destroyed before the fixture's buffer_, so it has to be
  // disconnected here.
  buffer_.DisconnectAudioDeviceAnomalySlot(&events);
}

TEST_F(AudioDeviceBufferTest, StatisticsLineEveryFiveSeconds) {
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(1);
  ::test::LogRecorder log(rtc::LS_INFO);
  buffer_.StartRecording();  // posts the baseline run
  // Let the start's posted runs finish before time moves.
  buffer_.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  std::vector<int16_t> block(480, 100);
  for (int report = 0; report < 2; ++report) {
    // 500 blocks of 480 samples, 10 ms apart, make 5000 ms and 240000 samples, which is 48000 per
    // second. Each report prints both directions, so PLAY lines appear although playout never
    // started.
    for (int i = 0; i < 500; ++i) {
      buffer_.SetRecordedBuffer(block.data(), 480);
      buffer_.DeliverRecordedData();
      clock_.AdvanceMs(10);
    }
    buffer_.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  }
  EXPECT_EQ(2, log.Count("[REC : 5000msec, 48kHz, 1Ch] callbacks: 500, "
                         "samples: 240000, rate: 48000, level: 100"));
  EXPECT_EQ(2, log.Count("[PLAY: 5000msec"));
  buffer_.StopRecording();
}

TEST_F(AudioDeviceBufferTest, RestartWithinFiveSecondsEndsTheOlderChain) {
  buffer_.SetRecordingSampleRate(16000);
  buffer_.SetRecordingChannels(1);
  ::test::LogRecorder log(rtc::LS_WARNING);
  buffer_.StartRecording();
  buffer_.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);  // t = 0
  clock_.AdvanceMs(3000);
  // This run plays the part of an older chain's pending one: 3000 lies between 1 and 4999, so it
  // ends with the warning.
  buffer_.RunLogStatsForTesting(AudioDeviceBuffer::LOG_ACTIVE);
  EXPECT_EQ(1, log.Count("LogStats Duplicated 3000"));
  buffer_.StopRecording();
}

TEST_F(AudioDeviceBufferTest, RecordedOnlyZerosAfterMoreThanTenSeconds) {
  buffer_.SetRecordingSampleRate(16000);
  buffer_.SetRecordingChannels(1);
  int16_t zeros[160] = {};
  // Exactly ten seconds is still too short to be judged; one millisecond more is enough.
  for (int ms : {10000, 10001}) {
    SCOPED_TRACE(ms);
    ::test::LogRecorder log(rtc::LS_INFO);
    buffer_.StartRecording();
    buffer_.SetRecordedBuffer(zeros, 160);
    buffer_.DeliverRecordedData();
    clock_.AdvanceMs(ms);
    buffer_.StopRecording();
    EXPECT_EQ(ms > 10000 ? 1 : 0,
              log.Count("HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): 1"));
  }
}

TEST_F(AudioDeviceBufferTest, VirtualPlayoutKeepsTheDeviceFormat) {
  buffer_.SetPlayoutSampleRate(48000);
  buffer_.SetPlayoutChannels(2);
  buffer_.SetVirtualPlayout(true);
  ::test::LogRecorder log(rtc::LS_INFO);
  // Only the device side is frozen. The encoder count follows to 1, while the encoder rate comes
  // from the audio mode and so stays at 16000 whatever is asked for.
  buffer_.SetPlayoutSampleRate(44100);
  buffer_.SetPlayoutChannels(1);
  EXPECT_EQ(48000, buffer_.PlayoutSampleRate());
  EXPECT_EQ(2u, buffer_.PlayoutChannels());
  EXPECT_EQ(16000u, buffer_.EncoderSampleRate());
  EXPECT_EQ(1u, buffer_.EncoderChannels());
  EXPECT_EQ(1, log.Count("SetPlayoutSampleRate( virtual playout )"));
}

TEST_F(AudioDeviceBufferTest, BlockPathDoesNotAllocateAfterWarmUp) {
  if (!InstallAllocationCounter())
    GTEST_SKIP() << "needs a sanitizer build to count allocations";
  SetPlayoutFormat(48000, 2, 1);
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(1);
  std::vector<int16_t> block(480, 3);
  std::vector<int16_t> out(960);
  auto cycle = [&] {
    buffer_.SetRecordedBuffer(block.data(), 480);
    buffer_.DeliverRecordedData();
    buffer_.RequestPlayoutData(480);
    buffer_.ReadPlayoutData(out.data());
  };
  // The first rounds size the buffers, log those sizes and post the first-frame events, all of
  // which may allocate, so counting starts afterwards.
  for (int i = 0; i < 5; ++i)
    cycle();
  g_allocations = 0;
  g_count_allocations = true;
  for (int i = 0; i < 100; ++i)
    cycle();
  // Disarmed before the expectation, whose own allocations would otherwise be counted.
  g_count_allocations = false;
  EXPECT_EQ(0, g_allocations);
}

}  // namespace
}  // namespace webrtc
