/*
 * Drives an audio RTPSender frame by frame on a simulated clock and checks the RTP packets that
 * reach a capturing transport. A test pushes payload bytes in with Frame(), moves the clock by
 * hand, then lets Sent() parse the captured bytes back, with Events() narrowing those to telephone
 * events. Context fields and the global gray switches select the path a frame takes, so tests set
 * them before their first frame. Captured packets pile up during a test, which is why the expected
 * counts are totals.
 */
#include "rqse/rtp_rtcp/rtp_sender_audio.h"

#include "base/rtc_base/rate_limiter.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kAudioSsrc = 0xA0D10;
constexpr int8_t kOpusType = 111;
constexpr int8_t kCnType = 13;
constexpr int8_t kEventType = 101;
// Both ids must be the same in the sender's registration and in the map that Sent() parses with,
// or GetExtension() would not find its element.
constexpr uint8_t kAudioLevelId = 2;
constexpr uint8_t kRankingId = 4;

// A telephone-event packet as the receiver sees it.
struct EventPacket {
  uint32_t timestamp;
  bool marker;
  uint8_t key;
  // Top bit of the second payload byte; the low six bits of the same byte hold the volume.
  bool end;
  uint8_t volume;
  // Samples elapsed since timestamp, big-endian on the wire. At 16 bits, 65535 is the most that
  // one segment can report.
  uint16_t duration;
};

class RtpSenderAudioTest : public ::testing::Test {
 protected:
  RtpSenderAudioTest()
      : clock_(1000), state_(&context_), limiter_(clock_.clock(), 1000) {
    RTPSender::Configuration config;
    config.audio = true;
    config.clock = clock_.clock();
    config.outgoing_transport = &transport_;
    config.retransmission_rate_limiter = &limiter_;
    config.link_status = &context_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kAudioSsrc);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, kAudioLevelId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAudioRankingLevel,
                                        kRankingId);
    EXPECT_EQ(0, sender_->RegisterPayload("opus", kOpusType, 48000, 2, 0));
    EXPECT_EQ(0, sender_->RegisterPayload("CN", kCnType, 48000, 1, 0));
    EXPECT_EQ(
        0, sender_->RegisterPayload("telephone-event", kEventType, 8000, 1, 0));
    // Straight to the transport, no audio RED unless a test asks for it.
    gray_switches.enable_audio_bw_adpt = 0;
    // The sender was given a pointer to the context, so this and later changes by a test reach it
    // although it is already built.
    context_.duv_mode = 2;
  }

  // Sends one frame captured at the current simulated time and returns the sender's own answer.
  // The filler byte 0x5A lets a test recognise a replayed byte, and size 0 gives an empty frame.
  bool Frame(int32_t type,
             uint32_t timestamp,
             size_t size = 40,
             int8_t payload_type = kOpusType) {
    std::vector<uint8_t> payload(size, 0x5A);
    return sender_->SendOutgoingData(type, payload_type, timestamp,
                                     clock_.TimeMs(), payload.data(), size,
                                     nullptr, nullptr, nullptr);
  }

  // Parses the whole capture again on each call, so the result holds everything sent since the
  // test began, in sending order.
  std::vector<RtpPacketReceived> Sent() const {
    RtpHeaderExtensionMap map;
    map.RegisterByType(kAudioLevelId, kRtpExtensionAudioLevel);
    map.RegisterByType(kRankingId, kRtpExtensionAudioRankingLevel);
    std::vector<RtpPacketReceived> packets;
    for (const auto& sent : transport_.sent()) {
      RtpPacketReceived packet(&map);
      // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function
      // that returns a value.
      EXPECT_TRUE(packet.Parse(sent.bytes.data(), sent.bytes.size()));
      packets.push_back(packet);
    }
    return packets;
  }

  std::vector<EventPacket> Events() const {
    std::vector<EventPacket> events;
    for (const auto& p : Sent()) {
      if (p.PayloadType() != kEventType)
        continue;
      const auto payload = p.payload();
      EXPECT_EQ(4u, payload.size());
      events.push_back({p.Timestamp(), p.Marker(), payload[0],
                        (payload[1] & 0x80) != 0,
                        static_cast<uint8_t>(payload[1] & 0x3F),
                        ReadBE16(payload.data() + 2)});
    }
    return events;
  }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  webrtc::RateLimiter limiter_;
  testing::CaptureTransport transport_;
  // Declared last so that it is destroyed first: its configuration holds raw pointers to the
  // transport, the limiter and the context above.
  std::unique_ptr<RTPSender> sender_;
};

TEST_F(RtpSenderAudioTest, MarkerStartsEachTalkSpurt) {
  // Frame type and payload type vary separately. Row six sends a comfort-noise frame with the Opus
  // payload type, and the speech row after it is marked although the payload type has not changed.
  const struct {
    int32_t frame_type;
    int8_t payload_type;
    bool marker;
  } kFrames[] = {
      {kAudioFrameSpeech, kOpusType, true},  // first packet
      {kAudioFrameSpeech, kOpusType, false},
      {kAudioFrameCN, kCnType, false},  // comfort-noise type: never
      {kAudioFrameCN, kCnType, false},
      {kAudioFrameSpeech, kOpusType, true},  // back to speech
      {kAudioFrameCN, kOpusType, false},     // in-band silence
      {kAudioFrameSpeech, kOpusType, true},  // ends it
  };
  // One step of 960 is 20 ms at the 48000 Hz the payloads are registered with.
  uint32_t timestamp = 960;
  for (const auto& f : kFrames) {
    ASSERT_TRUE(Frame(f.frame_type, timestamp, 40, f.payload_type));
    timestamp += 960;
  }
  const auto sent = Sent();
  ASSERT_EQ(std::size(kFrames), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kFrames[i].marker, sent[i].Marker());
    EXPECT_EQ(static_cast<uint16_t>(i), sent[i].SequenceNumber());
  }
}

// Silence as the very first frame must not use up the marker: it stays unmarked, and the speech
// frame behind it opens the talk spurt.
TEST_F(RtpSenderAudioTest, FirstAudioFrameWithoutCnStartsUnmarkedWhenCn) {
  ASSERT_TRUE(Frame(kAudioFrameCN, 960, 40, kOpusType));
  ASSERT_TRUE(Frame(kAudioFrameSpeech, 1920));
  const auto sent = Sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_FALSE(sent[0].Marker());
  EXPECT_TRUE(sent[1].Marker());
}

// A 100 ms event at 8000 Hz is 800 samples: updates at 160..640 (the first
// marked), then three end packets at 800, across the timestamp wrap.
TEST_F(RtpSenderAudioTest, TelephoneEventAcrossTheTimestampWrap) {
  ASSERT_EQ(0, sender_->SendTelephoneEvent(7, 100, 10));
  // 256 below the wrap: frame 1 lands on 0xFFFFFFA0 and frame 2 on 0x00000040, so the elapsed time
  // has to be computed in unsigned 32-bit arithmetic.
  const uint32_t start = 0xFFFFFF00u;
  // Frame 0 starts the event and sends nothing, frames 1 to 4 send the updates, frame 5 sends the
  // three end packets, and frame 6 is audio again.
  for (int i = 0; i <= 6; ++i) {
    ASSERT_TRUE(Frame(kAudioFrameSpeech, start + 160u * i));
    clock_.AdvanceMs(20);
  }
  const auto events = Events();
  const uint16_t kDurations[] = {160, 320, 480, 640, 800, 800, 800};
  ASSERT_EQ(std::size(kDurations), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    // Every packet of the event keeps the start timestamp; progress shows in the duration alone.
    EXPECT_EQ(start, events[i].timestamp);
    EXPECT_EQ(kDurations[i], events[i].duration);
    EXPECT_EQ(i == 0, events[i].marker);
    EXPECT_EQ(i >= 4, events[i].end);
    EXPECT_EQ(7, events[i].key);
    EXPECT_EQ(10, events[i].volume);
  }
  // No audio went out while the event played; the frame after it is audio.
  const auto sent = Sent();
  ASSERT_EQ(events.size() + 1, sent.size());
  EXPECT_EQ(kOpusType, sent.back().PayloadType());
}

// tshark reads the events as telephone events: end bit on exactly the last
// three, the volume, the durations.
TEST_F(RtpSenderAudioTest, TelephoneEventsReadByTshark) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  // 63 is the loudest value six bits can hold, so a volume spilling into the neighbouring bits
  // would show in the decoded fields.
  ASSERT_EQ(0, sender_->SendTelephoneEvent(9, 100, 63));
  // One frame fewer than in the wrap test: the loop stops on the end packets, so the capture holds
  // seven event packets and no audio.
  for (int i = 0; i <= 5; ++i) {
    ASSERT_TRUE(Frame(kAudioFrameSpeech, 8000 + 160u * i));
    clock_.AdvanceMs(20);
  }
  ::test::ScopedTempDir dir;
  const std::string pcap = dir.path() + "/dtmf.pcap";
  ASSERT_TRUE(transport_.WritePcap(pcap));
  std::string error;
  // The options tell tshark to decode port 5004 as RTP and payload type 101 as events. The 101
  // repeats kEventType, so the two have to change together.
  const auto rows = ::test::TsharkFields(
      pcap,
      {"-d", "udp.port==5004,rtp", "-o",
       "rtpevent.event_payload_type_value:101"},
      {"rtp.seq", "rtpevent.event_id", "rtpevent.end_of_event",
       "rtpevent.volume", "rtpevent.duration", "_ws.expert"},
      &error);
  ASSERT_EQ(7u, rows.size()) << error;
  const char* kDurations[] = {"160", "320", "480", "640", "800", "800", "800"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(i), rows[i][0]);
    EXPECT_EQ("9", rows[i][1]);
    EXPECT_EQ(i >= 4 ? "1" : "0", rows[i][2]);
    EXPECT_EQ("63", rows[i][3]);
    EXPECT_EQ(kDurations[i], rows[i][4]);
    EXPECT_EQ("", rows[i][5]);
  }
}

TEST_F(RtpSenderAudioTest, NextEventWaitsFiftyMillisecondsAfterTheLast) {
  ASSERT_EQ(0, sender_->SendTelephoneEvent(1, 40, 0));
  ASSERT_EQ(0, sender_->SendTelephoneEvent(2, 40, 0));
  uint32_t timestamp = 1000;
  // One code per frame: 0 for nothing sent, 1 for audio, 10 plus the key for an event. The offset
  // keeps key 1 (11) apart from audio (1), and three end packets in one frame still count as one
  // entry.
  std::vector<uint8_t> keys_per_frame;
  for (int i = 0; i < 10; ++i) {
    const size_t before = Sent().size();
    ASSERT_TRUE(Frame(kAudioFrameSpeech, timestamp));
    const auto sent = Sent();
    keys_per_frame.push_back(sent.size() == before
                                 ? 0
                                 : (sent.back().PayloadType() == kEventType
                                        ? sent.back().payload()[0] + 10
                                        : 1));
    timestamp += 160;
    clock_.AdvanceMs(20);
  }
  // Event 1: start (nothing), 160, end x3 at 320; audio at +20 and +40 ms;
  // event 2 starts 60 ms after event 1 ended.
  EXPECT_EQ((std::vector<uint8_t>{0, 11, 11, 1, 1, 0, 12, 12, 1, 1}),
            keys_per_frame);
}

TEST_F(RtpSenderAudioTest, LongEventContinuesInANewSegment) {
  ASSERT_EQ(0, sender_->SendTelephoneEvent(3, 8300, 0));  // 66400 samples
  uint32_t timestamp = 5000;
  // Frame 410 reaches 65600 samples and splits the event. Frame 415 is 800 samples into the new
  // segment, short of 865; frame 416 reaches 960 and ends it, so a shorter loop would miss the end
  // packets.
  for (int i = 0; i <= 416; ++i) {
    ASSERT_TRUE(Frame(kAudioFrameSpeech, timestamp));
    timestamp += 160;
    clock_.AdvanceMs(20);
  }
  const auto events = Events();
  // 65600 samples in: 65535 at the old timestamp, 65 at the new one.
  auto split =
      std::find_if(events.begin(), events.end(),
                   [](const EventPacket& e) { return e.duration == 65535; });
  // Stops the test before the iterator is dereferenced; the same check guards split + 1 below.
  ASSERT_NE(events.end(), split);
  EXPECT_EQ(5000u, split->timestamp);
  ASSERT_NE(events.end(), split + 1);
  EXPECT_EQ(5000u + 65600u, (split + 1)->timestamp);
  EXPECT_EQ(65, (split + 1)->duration);
  EXPECT_TRUE(events.back().end);
  // The remaining 865 samples end at the first frame past them.
  EXPECT_EQ(960, events.back().duration);
}

TEST_F(RtpSenderAudioTest, TelephoneEventRefusals) {
  EXPECT_EQ(-1, sender_->SendTelephoneEvent(1, 100, 64));  // E/R bits
  // With the 19 accepted in the loop this makes 20 waiting events. No frame is sent here, so none
  // of them leaves the queue before the next request is refused.
  EXPECT_EQ(0, sender_->SendTelephoneEvent(1, 100, 63));
  for (int i = 1; i < 20; ++i)
    EXPECT_EQ(0, sender_->SendTelephoneEvent(1, 100, 0));
  EXPECT_EQ(-1, sender_->SendTelephoneEvent(1, 100, 0));  // the 21st
  RTPSender::Configuration config;
  config.audio = true;
  config.clock = clock_.clock();
  config.retransmission_rate_limiter = &limiter_;
  config.link_status = &context_;
  // This sender has no telephone-event payload registered, and the request is refused for that
  // alone: its arguments were accepted above.
  RTPSender no_events(config);
  EXPECT_EQ(-1, no_events.SendTelephoneEvent(1, 100, 0));
  EXPECT_EQ(-1, sender_->SetAudioLevel(128));
  // The fixture registers CN at 48000 Hz with success, so it is the 44100 Hz rate that is refused
  // here.
  EXPECT_EQ(-1, sender_->RegisterPayload("CN", 14, 44100, 1, 0));
}

TEST_F(RtpSenderAudioTest, DtxReplaysTheLastByteThreeTimes) {
  context_.dtx = 1;
  gray_switches.enable_dtx_and_vad = true;
  // A substituted frame with no byte saved yet has nothing to send.
  EXPECT_FALSE(Frame(kAudioFrameSpeech, 960, 0));
  EXPECT_TRUE(Frame(kAudioFrameSpeech, 1920, 1));
  // All five empty frames are answered with true, yet the first three alone send a packet: one
  // original plus three replays gives the four expected below.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(Frame(kAudioFrameEmpty, 2880 + 960u * i, 0));
  const auto sent = Sent();
  ASSERT_EQ(4u, sent.size());
  for (const auto& p : sent) {
    ASSERT_EQ(1u, p.payload_size());
    EXPECT_EQ(0x5A, p.payload()[0]);
  }
  // Preset to the opposite of the expected value, so the check passes only if the extension was
  // really read.
  bool voice = true;
  uint8_t level = 0;
  ASSERT_TRUE(sent[1].GetExtension<AudioLevel>(&voice, &level));
  EXPECT_FALSE(voice);  // sent as comfort noise
}

TEST_F(RtpSenderAudioTest, RankingFlagWithinTwoToEighteen) {
  const struct {
    float value;
    bool flag;
  } kCases[] = {{1.99f, false}, {2.0f, true}, {18.0f, true}, {18.01f, false}};
  uint32_t timestamp = 960;
  // Both bounds are inclusive, hence the values just outside and exactly on each of them.
  for (const auto& c : kCases) {
    ASSERT_EQ(0, sender_->SetAudioRankingLevel(9, c.value));
    ASSERT_TRUE(Frame(kAudioFrameSpeech, timestamp += 960));
    bool flag = !c.flag;
    uint8_t level = 0;
    ASSERT_TRUE(Sent().back().GetExtension<AudioRankingLevel>(&flag, &level));
    EXPECT_EQ(c.flag, flag) << c.value;
    EXPECT_EQ(9, level);
  }
}

// True from the sender means the frame was accepted, not that a packet has left; callers must not
// count packets by it.
TEST_F(RtpSenderAudioTest, HeldRedFrameAnswersTrueWithNothingSent) {
  context_.duv_mode = 0;
  context_.tar_red = 0;
  context_.tar_red_br = 16000;
  gray_switches.enable_red_60ms_packet = true;
  EXPECT_TRUE(Frame(kAudioFrameSpeech, 960));
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(RtpSenderAudioTest, UnsetSsrcOrUnknownTypeRefusesTheFrame) {
  ::test::LogRecorder log(rtc::LS_ERROR);
  EXPECT_FALSE(Frame(kAudioFrameSpeech, 960, 40, 55));
  EXPECT_EQ(1, log.Count("Don't send data with unknown payload type: 55."));
  RTPSender::Configuration config;
  config.audio = true;
  config.clock = clock_.clock();
  config.retransmission_rate_limiter = &limiter_;
  config.link_status = &context_;
  // Neither an SSRC nor a payload type is set on this sender, and the SSRC error is the one
  // expected.
  RTPSender unnamed(config);
  const uint8_t byte = 1;
  EXPECT_FALSE(unnamed.SendOutgoingData(kAudioFrameSpeech, kOpusType, 960, 1,
                                        &byte, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, log.Count("<RQSE> SSRC unset."));
}

// Frames sent through the sender match their capture entries: the uplink
// figures come out.
TEST_F(RtpSenderAudioTest, SentFramesYieldUplinkDelays) {
  AudioDelayStatistics& stats = AudioDelayStatistics::Instance();
  // The statistics are one shared instance, so they are cleared here and again at the end to keep
  // tests from seeing each other's samples.
  stats.ResetUplink();
  uint32_t timestamp = 960;
  for (int i = 0; i < 60; ++i) {
    // Capture and send are matched by RTP timestamp, so both calls must get the same value. The 5
    // ms between them is the delay expected, and 15 ms more complete the 20 ms frame.
    stats.RecordCaptureTime(timestamp, clock_.TimeMs());
    clock_.AdvanceMs(5);
    ASSERT_TRUE(Frame(kAudioFrameSpeech, timestamp));
    clock_.AdvanceMs(15);
    timestamp += 960;
  }
  int32_t max = 0, min = 0, avg = 0;
  uint32_t ssrc = 0;
  stats.GetUplinkDelay(&max, &min, &avg, &ssrc);
  EXPECT_EQ(5, min);
  EXPECT_EQ(5, max);
  EXPECT_EQ(5, avg);
  EXPECT_EQ(kAudioSsrc, ssrc);
  stats.ResetUplink();
}

}  // namespace
}  // namespace webrtc_qos
