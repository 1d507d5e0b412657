/*
 * Drives an audio send stream directly, without the engine or pacer thread that would normally
 * surround it. Each test pins a simulated clock at 100000 ms before building the fixture, because
 * the stream takes its start time at construction and first-frame and first-packet costs are
 * measured from it. Frames go in through the fixture's Send, while send times and packet counters
 * are fed by calling the stream's callbacks by hand. Results are read back from GetStats, recorded
 * events, captured log lines and the process-wide delay statistics. Tests that check those
 * statistics reset them before and after, since the instance outlives each fixture.
 */
#include "rqse/call/audio_send_stream_impl.h"

#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_audio_send_stream {

// Keeps the two audio publishing events in arrival order and ignores the rest, so a test can check
// both the values and that an event came just once.
class RecordingStatEvents : public rqse_qos::StatEventCallback {
 public:
  void OnFirstPacketPubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {}
  void OnFirstKeyPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {
  }
  void OnFirstFramePubVideo(uint32_t, uint32_t) override {}
  void OnFirstFrameSubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketPubAudio(uint32_t cost, uint32_t ssrc) override {
    first_packets.emplace_back(cost, ssrc);
  }
  void OnFirstFrameSubAudio(uint32_t, uint32_t) override {}
  void OnFirstFramePubAudio(uint32_t cost, uint32_t ssrc) override {
    first_frames.emplace_back(cost, ssrc);
  }
  void OnFirstPacketSubAudio(uint32_t, int64_t, uint32_t) override {}
  void OnValueEvent9(uint32_t, uint32_t) override {}
  void OnValueEvent10(uint32_t, uint32_t) override {}
  // Each pair is (cost, ssrc), the cost being milliseconds since the stream's start.
  std::vector<std::pair<uint32_t, uint32_t>> first_frames, first_packets;
};

// An Opus stream on a real transport controller, sending into a capture.
class AudioStreamFixture {
 public:
  explicit AudioStreamFixture(uint8_t engine_mode = 0,
                              bool with_record = true) {
    // The transport gets the context even when `with_record` is false; only the stream then goes
    // without one.
    transport = std::make_unique<RtpTransportControllerSend>(
        webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
        &context, 4);
    // 4660 in decimal, the form in which the suspend log line prints it.
    config.ssrc = 0x1234;
    config.track_name = "halden_audio";
    config.cname = "cname";
    config.context = with_record ? &context : nullptr;
    config.extensions = {{kAudioLevelUri, 1}};
    config.payload_name = "opus";
    config.pt = 111;
    config.def_bw = 32000;
    config.spl_rt = 48000;
    config.chn_cnt = 2;
    config.engine_mode = engine_mode;
    config.stat_event = &events;
    config.transport = &capture;
    config.transport_controller = transport.get();
    // The stream keeps its own copy of the config, so the fields have to be filled in before this
    // point.
    stream = std::make_unique<AudioSendStreamImpl>(config);
    stream->Start();
  }

  // `level` travels in the frame's `byte` and `value` in its `duration_us`; these feed the minimum
  // level and maximum value that GetStats returns. The result is the stream's own verdict on the
  // frame.
  bool Send(uint32_t ts,
            int64_t capture_us,
            const uint8_t* data,
            uint32_t length,
            uint8_t level,
            int64_t value = 0,
            uint32_t kind = 1) {
    rqse_audio_frame f{};
    f.frame_kind = kind;
    f.timestamp = ts;
    f.capture_time_us = capture_us;
    f.duration_us = value;
    f.pt = 111;
    f.ssrc = config.ssrc;
    f.data = data;
    f.length = length;
    f.byte = level;
    return stream->SendAudioData(f);
  }

  // Declaration order matters: members are destroyed in reverse, so the stream goes first, while
  // the context, events, capture and transport its config points to still exist.
  rqse_context context;
  RecordingStatEvents events;
  testing::CaptureTransport capture;
  std::unique_ptr<RtpTransportControllerSend> transport;
  AudioSendStreamConfig config;
  std::unique_ptr<AudioSendStreamImpl> stream;
};

// Levels 40, 30 and 200 leave a minimum of 30, and values 7, 5 and 9 a maximum of 9. A resetting
// read still returns the interval it closes; the read after it finds -1, meaning no level seen,
// and 0.
TEST(AudioSendStreamTest, StatsKeepLevelAndValueUntilReset) {
  rtc::ScopedSimulatedClock clock(100000);
  AudioStreamFixture f;
  const uint8_t payload[20] = {1, 2, 3};
  EXPECT_TRUE(f.Send(960, 99000000, payload, sizeof(payload), 40, 7));
  EXPECT_TRUE(f.Send(1920, 99020000, payload, sizeof(payload), 30, 5));
  EXPECT_TRUE(f.Send(2880, 99040000, payload, sizeof(payload), 200, 9));
  AudioSendStreamStats s;
  f.stream->GetStats(&s, /*reset=*/false);
  EXPECT_EQ(30, s.min_audio_level);
  EXPECT_EQ(9, s.max_frame_value);
  f.stream->GetStats(&s, /*reset=*/true);
  EXPECT_EQ(30, s.min_audio_level);
  f.stream->GetStats(&s, /*reset=*/false);
  EXPECT_EQ(-1, s.min_audio_level);
  EXPECT_EQ(0, s.max_frame_value);
}

TEST(AudioSendStreamTest, AnEmptyFrameIsCountedNotTimed) {
  rtc::ScopedSimulatedClock clock(100000);
  AudioStreamFixture f;
  AudioDelayStatistics& delays = AudioDelayStatistics::Instance();
  delays.ResetUplink();
  // The count belongs to the whole process, so the test compares differences and not absolute
  // values.
  const int64_t empty_before = delays.empty_frame_count();
  const uint8_t payload[10] = {};
  // The sender accepts a payload-less frame of the empty kind (0).
  ASSERT_TRUE(f.Send(960, 1000000, payload, 0, 10, 0, 0));
  // A null payload pointer is accepted too, as long as the kind is 0 and the length is zero.
  ASSERT_TRUE(f.Send(1920, 1020000, nullptr, 0, 10, 0, 0));
  ASSERT_FALSE(f.Send(1920, 1020000, nullptr, 0, 10, 0, 1));  // refused
  EXPECT_EQ(empty_before + 2, delays.empty_frame_count());
  EXPECT_EQ(0u, delays.PendingCaptureCountForTesting());
  ASSERT_TRUE(f.Send(2880, 1040000, payload, sizeof(payload), 10));
  EXPECT_EQ(empty_before + 2, delays.empty_frame_count());
  EXPECT_EQ(1u, delays.PendingCaptureCountForTesting());
  delays.ResetUplink();
}

TEST(AudioSendStreamTest, CaptureTimeIsTruncatedTowardZero) {
  rtc::ScopedSimulatedClock clock(100000);
  AudioStreamFixture f;  // no pacer thread: its packets stay queued
  AudioDelayStatistics& delays = AudioDelayStatistics::Instance();
  delays.ResetUplink();
  const uint8_t payload[10] = {1};
  // Sent at 0 ms: a capture at -1.5 ms counts as -1 (a delay of 1), one at
  // +1.5 ms as +1 (a delay of -1); rounding or flooring would give 2 or -2.
  ASSERT_TRUE(f.Send(960, -1500, payload, sizeof(payload), 10));
  // Stands in for the pacer: timestamp 960 pairs this packet with the capture time just recorded,
  // and a send time of 0 makes the delay the negated capture time.
  delays.OnPacketSent(960, 0, 0x1234);
  clock.AdvanceMs(1000);  // the next send closes the summary interval
  ASSERT_TRUE(f.Send(1920, 1500, payload, sizeof(payload), 10));
  delays.OnPacketSent(1920, 0, 0x1234);
  int32_t max_ms = 0, min_ms = 0, avg_ms = 0;
  uint32_t ssrc = 0;
  delays.GetUplinkDelay(&max_ms, &min_ms, &avg_ms, &ssrc);
  EXPECT_EQ(1, max_ms);
  EXPECT_EQ(-1, min_ms);
  delays.ResetUplink();
}

TEST(AudioSendStreamTest, FirstFrameIsReportedOnce) {
  rtc::ScopedSimulatedClock clock(100000);
  AudioStreamFixture f;
  tavo_test::ScopedLogCapture log;
  // 100250 less the start at 100000 gives the cost of 250; the second call must add no event.
  f.stream->OnSendTime(100250);
  f.stream->OnSendTime(100500);
  ASSERT_EQ(1u, f.events.first_frames.size());
  EXPECT_EQ(250u, f.events.first_frames[0].first);
  EXPECT_EQ(0x1234u, f.events.first_frames[0].second);
  EXPECT_TRUE(log.Contains("[first_frame] is_first frame audio send 100250"));

  // Counters are running totals, delivered here as the RTP module would. The first update yields a
  // cost of 300, and the later first-packet time in the second is not reported.
  StreamDataCounters counters;
  counters.first_packet_time_ms = 100300;
  counters.transmitted.packets = 3;
  f.stream->DataCountersUpdated(counters, 0x1234);
  counters.first_packet_time_ms = 100900;
  counters.transmitted.packets = 5;
  f.stream->DataCountersUpdated(counters, 0x1234);
  ASSERT_EQ(1u, f.events.first_packets.size());
  EXPECT_EQ(300u, f.events.first_packets[0].first);
  EXPECT_TRUE(log.Contains(
      "[first_frame] is_first packet audio send 100300 start_ms_=100000"));
  AudioSendStreamStats s;
  f.stream->GetStats(&s, true);
  EXPECT_EQ(5u, s.rtp_ct);
  // The resetting read above took 5 as its baseline, so a total of 8 now reads as 3.
  counters.transmitted.packets = 8;
  f.stream->DataCountersUpdated(counters, 0x1234);
  f.stream->GetStats(&s, true);
  EXPECT_EQ(3u, s.rtp_ct);  // since the last reset
}

// The 30 ms default applies both without a context and when the context's device delay is -1. The
// sum is checked against the uplink delay from the same read, so no fixed uplink value is assumed.
TEST(AudioSendStreamTest, EndToEndDelayAddsTheDeviceDelayOrThirty) {
  rtc::ScopedSimulatedClock clock(100000);
  struct Case {
    bool record;
    int32_t device;
    int32_t added;
  };
  for (const Case& c :
       {Case{false, -1, 30}, Case{true, -1, 30}, Case{true, 45, 45}}) {
    SCOPED_TRACE(c.device);
    AudioStreamFixture f(0, c.record);
    // Set after the stream is built, so the stream has to look the value up through its context
    // pointer when asked for statistics.
    f.context.device_delay2_ms = c.device;
    AudioSendStreamStats s;
    f.stream->GetStats(&s, false);
    EXPECT_EQ(s.uplink_delay_ms + c.added, s.end_to_end_delay_ms);
  }
}

// The boundary lies between 19, which is kept as 19, and 20, which becomes 1 just as 200 does.
// Mode is part of the config, hence a new fixture for each value.
TEST(AudioSendStreamTest, EngineModeFromTwentyOnIsSpeech) {
  rtc::ScopedSimulatedClock clock(100000);
  for (uint8_t mode : {0, 16, 19, 20, 200}) {
    SCOPED_TRACE(static_cast<int>(mode));
    AudioStreamFixture f(mode);
    EXPECT_EQ(mode >= 20 ? 1 : mode, f.stream->engine_mode());
  }
}

TEST(AudioSendStreamTest, SuspendLogsItsStream) {
  rtc::ScopedSimulatedClock clock(100000);
  AudioStreamFixture f;
  tavo_test::ScopedLogCapture log;
  f.stream->SetSuspended(true);
  EXPECT_TRUE(log.Contains(
      "SetSuspended is_suspended_ 1 ,ssrc:4660 ,track_id_:halden_audio"));
}

}  // namespace webrtc_qos::test_audio_send_stream
