#include "device/audio/fine_audio_buffer.h"

#include <vector>

#include "device/audio/audio_device_buffer.h"
#include "device/audio/testing/sine_transport.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

class FineAudioBufferTest : public ::testing::Test {
 protected:
  FineAudioBufferTest() {
    device_.SetStatsTimerEnabledForTesting(false);
    device_.RegisterAudioCallback(&transport_);
    device_.SetPlayoutSampleRate(48000);
    device_.SetPlayoutChannels(1);
    device_.SetRecordingSampleRate(48000);
    device_.SetRecordingChannels(1);
  }
  test::SineTransport transport_;
  AudioDeviceBuffer device_;
};

TEST_F(FineAudioBufferTest, RenderCallbacksOfAnySizeKeepTheRemainder) {
  FineAudioBuffer fine(&device_, 48000, 4096);
  std::vector<int8_t> out(1024);
  fine.PullPlayoutData(out.data(), 0);
  EXPECT_EQ(0, transport_.pulled);

  const struct {
    int pulled;
    size_t held;
  } kSteps[] = {{2, 896}, {3, 832}, {4, 768}};
  for (const auto& step : kSteps) {
    fine.PullPlayoutData(out.data(), out.size());
    EXPECT_EQ(step.pulled, transport_.pulled);
    EXPECT_EQ(step.held, fine.playout_bytes_held());
  }
  fine.ClearPlayout();
  EXPECT_EQ(0u, fine.playout_bytes_held());
}

TEST_F(FineAudioBufferTest, RecordCallbacksDeliverWholeBlocks) {
  FineAudioBuffer fine(&device_, 48000, 4096);
  std::vector<int8_t> in(1024, 0);
  for (int k = 1; k <= 16; ++k) {
    fine.PushRecordedData(in.data(), in.size(), 10, 20);
    EXPECT_EQ(1024 * k / 960, transport_.recorded) << k;
    EXPECT_EQ(static_cast<size_t>(1024 * k % 960), fine.record_bytes_held());
  }
  EXPECT_EQ(480u, transport_.last_samples_per_channel);
  EXPECT_EQ(30u, transport_.last_delay_ms);
}

// Each block carries the capture time of its own first sample, also when
// it starts in bytes held over from the call before.
TEST_F(FineAudioBufferTest, RecordedBlocksCarryTheirFirstSampleCaptureTime) {
  transport_.keep_capture_times = true;
  FineAudioBuffer fine(&device_, 48000, 4096);
  std::vector<int8_t> in(2 * 512, 0);
  constexpr int64_t kStartNs = 5000000000;
  // 512-sample callbacks (10.67 ms) on the sample clock.
  for (int k = 0; k < 15; ++k)
    fine.PushRecordedData(in.data(), in.size(), 0, 0,
                          kStartNs + int64_t{k} * 512 * 1000000000 / 48000);
  ASSERT_EQ(16u, transport_.capture_times.size());
  for (size_t n = 0; n < transport_.capture_times.size(); ++n) {
    ASSERT_TRUE(transport_.capture_times[n]) << n;
    EXPECT_NEAR(kStartNs + static_cast<int64_t>(n) * 10000000,
                *transport_.capture_times[n], 1)
        << n;
  }
  // A device that does not know the time passes none on.
  fine.PushRecordedData(in.data(), in.size(), 0, 0);
  EXPECT_FALSE(transport_.capture_times.back());
}

// With no channels a 10 ms block has no bytes: the request must still end.
TEST(FineAudioBufferNoFormatTest, ZeroBlockSizeNeverSpins) {
  AudioDeviceBuffer device;
  device.SetStatsTimerEnabledForTesting(false);
  FineAudioBuffer fine(&device, 48000, 0);
  std::vector<int8_t> out(256, 7);
  fine.PullPlayoutData(out.data(), out.size());
  for (int8_t v : out)
    EXPECT_EQ(0, v);
  fine.PushRecordedData(out.data(), out.size(), 0, 0);
  EXPECT_EQ(0u, fine.record_bytes_held());
}

}  // namespace
}  // namespace webrtc
