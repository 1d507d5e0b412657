#include "rqse/call/audio_receive_stream_impl.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/system_wrappers/ntp_time.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/rtcp_test_helpers.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/video/rtp_streams_synchronizer.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::audio_receive_stream_test {

using testing_neteq::PcmPayload;
using testing_neteq::PcmTestDecoderFactory;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x1234;
constexpr uint8_t kPcmPt = 96;
constexpr int kSamplesPerPacket = 320;  // 20 ms at 16 kHz

// Sample n of the source: a ramp, so a block that is a true copy of the
// source shows steps of exactly one.
int16_t SourceSample(int n) {
  return static_cast<int16_t>(100 + n % 20000);
}

Bytes RawPacket(uint8_t pt,
                uint16_t seq,
                const Bytes& payload,
                uint32_t ssrc = kSsrc) {
  Bytes d(12);
  d[0] = 0x80;
  d[1] = pt;
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], static_cast<uint32_t>(seq) * kSamplesPerPacket);
  WriteBE32(&d[8], ssrc);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes PcmPacket(uint16_t seq) {
  std::vector<int16_t> s(kSamplesPerPacket);
  for (int i = 0; i < kSamplesPerPacket; ++i)
    s[i] = SourceSample(seq * kSamplesPerPacket + i);
  return RawPacket(kPcmPt, seq, PcmPayload(s));
}

// The redundancy form: the primary's header with type 127, one 5-byte
// header and the data of `older`, then the primary's type and data.
Bytes RedPacket(const Bytes& primary, const Bytes& older) {
  Bytes red(primary.begin(), primary.begin() + 12);
  red[1] = 127;
  const uint32_t ts_off = ReadBE32(&primary[4]) - ReadBE32(&older[4]);
  const size_t len = older.size() - 12;
  red.push_back(static_cast<uint8_t>(0x80 | older[1]));
  red.push_back(static_cast<uint8_t>(ts_off >> 6));
  red.push_back(static_cast<uint8_t>((ts_off & 0x3F) << 2 | len >> 8));
  red.push_back(static_cast<uint8_t>(len));
  red.push_back(
      static_cast<uint8_t>(ReadBE16(&primary[2]) - ReadBE16(&older[2])));
  red.insert(red.end(), older.begin() + 12, older.end());
  red.push_back(primary[1]);
  red.insert(red.end(), primary.begin() + 12, primary.end());
  return red;
}

RtpPacketReceived Parsed(const Bytes& bytes) {
  RtpPacketReceived p;
  EXPECT_TRUE(p.Parse(bytes.data(), bytes.size()));
  return p;
}

class AudioReceiveStreamTest : public ::testing::Test {
 protected:
  AudioReceiveStreamTest() {
    config_.ssrc = kSsrc;
    config_.pt = kPcmPt;
    config_.spl_rt = 16000;
    config_.chn_cnt = 1;
    config_.decoder_name = "pcm";
    stream_ = std::make_unique<AudioReceiveStreamImpl>(
        &demuxer_, config_, std::make_shared<PcmTestDecoderFactory>());
  }

  void Deliver(const Bytes& bytes) {
    RtpPacketReceived p = Parsed(bytes);
    p.set_arrival_time_ms(clock_.TimeMs());
    EXPECT_TRUE(demuxer_.OnRtpPacket(p));
  }
  int Buffered() {
    int current = 0, capacity = 0;
    stream_->acm_receiver()->neteq()->PacketBufferStatistics(&current,
                                                             &capacity);
    return current;
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  RtpDemuxer demuxer_;
  AudioReceiveStreamConfig config_;
  std::unique_ptr<AudioReceiveStreamImpl> stream_;
};

// A clean 20 ms stream through the demuxer comes out as 10 ms blocks that
// copy the source, once the buffer has filled.
TEST_F(AudioReceiveStreamTest, RtpPacketsInTenMillisecondBlocksOut) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  int normal_copies = 0;
  uint16_t seq = 0;
  for (int block = 0; block < 60; ++block) {
    if (block % 2 == 0)
      Deliver(PcmPacket(seq++));
    bool muted = true;
    ASSERT_EQ(0, stream_->GetAudioFrameWithInfo(frame.get(), &muted));
    ASSERT_EQ(160u, frame->samples_per_channel_);
    ASSERT_EQ(1u, frame->num_channels_);
    EXPECT_EQ(muted, frame->muted_);
    bool ramp = !muted && frame->data_[0] >= 100;
    for (size_t i = 1; ramp && i < 160; ++i)
      ramp = frame->data_[i] == frame->data_[i - 1] + 1;
    normal_copies += ramp;
    clock_.AdvanceMs(10);
  }
  // The jitter buffer grows towards its 60 ms target by stretching a block
  // now and then (about one in six here); every other block is an exact
  // copy.
  EXPECT_GE(normal_copies, 45);
  // And the playout keeps up with the sender: the last block ends within
  // 100 ms of the newest sample sent.
  const int newest = seq * kSamplesPerPacket - 1;
  EXPECT_GE(frame->data_[159], SourceSample(newest - 1600));
  const DecodeCallStatistics stats = stream_->acm_receiver()->decode_stats();
  EXPECT_EQ(60, stats.calls_to_get_audio);
  EXPECT_EQ(0, stats.decoded_plc);
  EXPECT_NE(0, stream_->acm_receiver()->first_packet_time_ms());
  EXPECT_NE(0, stream_->acm_receiver()->first_frame_time_ms());

  // Gone from the demuxer with the stream.
  stream_.reset();
  EXPECT_FALSE(demuxer_.OnRtpPacket(Parsed(PcmPacket(seq))));
}

TEST_F(AudioReceiveStreamTest, WhatReachesTheJitterBuffer) {
  struct Case {
    const char* name;
    Bytes packet;
    int buffered;
    // The carrier's number of the last packet handed to the jitter buffer
    // (which then carries this step's arrival time); -1: none handed over.
    int carrier;
  };
  const Case kCases[] = {
      {"media", PcmPacket(1), 1, 1},
      {"unknown type", RawPacket(97, 2, Bytes(40, 1)), 0, -1},
      // Noted, not buffered.
      {"empty payload", RawPacket(kPcmPt, 3, {}), 0, 3},
      // The lost packet 4 rides in packet 5's redundancy: both go in.
      {"redundancy", RedPacket(PcmPacket(5), PcmPacket(4)), 2, 5},
      // Packet 6 comes only inside 8's redundancy, whose own block is of
      // an unknown type: 6 goes in under its carrier's number.
      {"redundancy only",
       RedPacket(RawPacket(97, 8, Bytes(40, 1)), PcmPacket(6)), 1, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = Buffered();
    clock_.AdvanceMs(20);
    Deliver(c.packet);
    EXPECT_EQ(c.buffered, Buffered() - before);
    const NetEqPacketInfo& info = stream_->acm_receiver()->last_inserted_info();
    if (c.carrier >= 0) {
      EXPECT_EQ(c.carrier, info.carrier_sequence_number);
      EXPECT_EQ(clock_.TimeMs(), info.arrival_time_ms);
    } else {
      EXPECT_NE(clock_.TimeMs(), info.arrival_time_ms);
    }
  }
  EXPECT_EQ(2u, stream_->unknown_payload_type_count());
}

// A misconfigured publisher sends unknown types all the time: one line per
// 200 packets, with the running count.
TEST_F(AudioReceiveStreamTest, UnknownPayloadTypeWarningIsThrottled) {
  ::test::LogRecorder log(rtc::LS_WARNING);
  for (int i = 1; i <= 599; ++i) {
    Deliver(RawPacket(99, static_cast<uint16_t>(i), Bytes(20, 1)));
    if (i == 199)
      EXPECT_EQ(0, log.Count("Recv error payload type: "));
  }
  EXPECT_EQ(2, log.Count("Recv error payload type: "));
  EXPECT_EQ(1, log.Count("Recv error payload type: 99 ssrc:4660 cnt:200"));
  EXPECT_EQ(1, log.Count("Recv error payload type: 99 ssrc:4660 cnt:400"));
  EXPECT_EQ(0, Buffered());
}

// Once nothing arrives for long, blocks come out muted: the frame itself
// says so, and each still stands for 10 ms.
TEST_F(AudioReceiveStreamTest, MutedBlocksFlagTheFrame) {
  Deliver(PcmPacket(0));
  auto frame = std::make_unique<webrtc::AudioFrame>();
  int muted_blocks = 0;
  for (int i = 0; i < 1000 && muted_blocks < 3; ++i) {
    bool muted = false;
    ASSERT_EQ(0, stream_->GetAudioFrameWithInfo(frame.get(), &muted));
    EXPECT_EQ(muted, frame->muted_);
    EXPECT_EQ(160u, frame->samples_per_channel_);
    muted_blocks += muted;
    clock_.AdvanceMs(10);
  }
  EXPECT_EQ(3, muted_blocks);
}

// Plays 20 ms packets, pulling every 10 ms, with packets in `lost` never
// arriving.
void PlayPackets(AudioReceiveStreamImpl* stream,
                 RtpDemuxer* demuxer,
                 rtc::ScopedSimulatedClock* clock,
                 uint16_t first,
                 uint16_t count,
                 const std::vector<uint16_t>& lost = {}) {
  auto frame = std::make_unique<webrtc::AudioFrame>();
  for (uint16_t seq = first; seq < first + count; ++seq) {
    if (std::find(lost.begin(), lost.end(), seq) == lost.end())
      demuxer->OnRtpPacket(Parsed(PcmPacket(seq)));
    for (int i = 0; i < 2; ++i) {
      bool muted = false;
      stream->GetAudioFrameWithInfo(frame.get(), &muted);
      clock->AdvanceMs(10);
    }
  }
}

TEST_F(AudioReceiveStreamTest, StatsBitrateHoldsForHalfASecond) {
  PlayPackets(stream_.get(), &demuxer_, &clock_, 0, 30);
  const AudioReceiveStreamStats first = stream_->GetStats();
  EXPECT_EQ(30u, first.pkrcv);
  EXPECT_EQ(30u, first.pkrcv_since_last);
  EXPECT_GT(first.bitrate_bps, 0);
  // 400 ms more at the same rate: too short for a new figure.
  PlayPackets(stream_.get(), &demuxer_, &clock_, 30, 20);
  const AudioReceiveStreamStats second = stream_->GetStats();
  EXPECT_EQ(first.bitrate_bps, second.bitrate_bps);
  EXPECT_EQ(20u, second.pkrcv_since_last);
  // Past 500 ms the figure is the bytes of the whole span: 652 bytes a
  // packet, 50 packets in 1000 ms.
  PlayPackets(stream_.get(), &demuxer_, &clock_, 50, 30);
  const AudioReceiveStreamStats third = stream_->GetStats();
  EXPECT_EQ(50 * 652 * 8000 / 1000, third.bitrate_bps);
  // No engine record: the device delay is taken as 10 ms.
  EXPECT_EQ(
      static_cast<uint32_t>(
          stream_->acm_receiver()->neteq()->FilteredCurrentDelayMs() + 10),
      third.delayms);
}

// Every received number, and every one rebuilt from redundancy, is
// recorded; settled numbers (3 s) give the loss with and without the
// rebuilt ones and the largest arrival spacing.
TEST_F(AudioReceiveStreamTest, StatsReceivePacketStatistics) {
  for (uint16_t seq = 0; seq < 10; ++seq) {
    if (seq == 5)
      Deliver(RedPacket(PcmPacket(5), PcmPacket(4)));
    else if (seq != 4)
      Deliver(PcmPacket(seq));
    clock_.AdvanceMs(20);
  }
  clock_.AdvanceMs(3100);
  const AudioReceiveStreamStats s = stream_->GetStats();
  ASSERT_TRUE(s.recv_packet_ok);
  EXPECT_EQ(10, s.recv_packet.span);
  EXPECT_FLOAT_EQ(0.1f, s.recv_packet.loss);
  EXPECT_FLOAT_EQ(0.1f, s.recv_packet.share[3]);  // 4, rebuilt
  EXPECT_FLOAT_EQ(0.0f, s.recv_packet.loss_without_1_2_4);
  EXPECT_EQ(40, s.max_iat);  // 3 to 5
  Deliver(PcmPacket(10));
  EXPECT_FALSE(stream_->GetStats().recv_packet_ok);  // not settled yet
}

TEST_F(AudioReceiveStreamTest, StatsNackGrowthNeverNegative) {
  struct Step {
    uint32_t ssrc;
    uint32_t packets;
    uint32_t requests;
    int64_t packets_growth;
    int64_t requests_growth;
  };
  const Step kSteps[] = {
      {kSsrc, 5, 8, 5, 8},
      {kSsrc, 3, 4, 0, 0},  // the counter went backwards
      {kSsrc, 6, 10, 3, 6},
      {kSsrc + 1, 50, 50, 0, 0},  // another stream's counter
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.packets);
    RtcpPacketTypeCounter counter;
    counter.nack_packets = step.packets;
    counter.nack_requests = step.requests;
    stream_->RtcpPacketTypesCounterUpdated(step.ssrc, counter);
    const AudioReceiveStreamStats s = stream_->GetStats();
    EXPECT_EQ(step.packets_growth, s.nack_packets_sent);
    EXPECT_EQ(step.requests_growth, s.nack_requests_sent);
  }
}

// audioQ is the worst expand rate of the last 5 s until the engine resets
// it.
TEST_F(AudioReceiveStreamTest, StatsAudioQualityKeepsTheWorstUntilReset) {
  PlayPackets(stream_.get(), &demuxer_, &clock_, 0, 20);
  stream_->GetStats();  // a clean interval behind us
  PlayPackets(stream_.get(), &demuxer_, &clock_, 20, 20, {25, 26, 27, 33});
  const AudioReceiveStreamStats lossy = stream_->GetStats();
  ASSERT_GT(lossy.exp, 0.05f);
  EXPECT_EQ(static_cast<int32_t>(lossy.exp * 100), lossy.audioQ);
  PlayPackets(stream_.get(), &demuxer_, &clock_, 40, 20);
  const AudioReceiveStreamStats clean = stream_->GetStats();
  EXPECT_LT(clean.exp, lossy.exp);
  EXPECT_EQ(lossy.audioQ, clean.audioQ);
  stream_->ResetAudioQuality();
  PlayPackets(stream_.get(), &demuxer_, &clock_, 60, 20);
  const AudioReceiveStreamStats after_reset = stream_->GetStats();
  EXPECT_EQ(static_cast<int32_t>(after_reset.exp * 100), after_reset.audioQ);
  EXPECT_LT(after_reset.audioQ, lossy.audioQ);
}

// After ResetAudioQuality one read with an expand rate of 0.25 gives
// audioQ 25, however bad the interval before the reset was. The jitter
// buffer's own expansions come in lengths set by the concealment, so the
// rate is set exactly instead: a clean interval of 40 blocks (6400 output
// samples, no expansion of its own, checked by the first read) plus a
// quarter (then a half) of its samples counted as expanded speech in the
// jitter buffer's statistics, which GetStats reads as Q14 4096 (8192).
TEST_F(AudioReceiveStreamTest, StatsAudioQualityAfterResetIsTheNextRate) {
  PlayPackets(stream_.get(), &demuxer_, &clock_, 0, 20);
  stream_->GetStats();
  StatisticsCalculator* stats =
      stream_->acm_receiver()->neteq()->stats_for_testing();
  const struct {
    size_t expanded;
    bool reset_before;
    float exp;
    int32_t audioQ;
  } kReads[] = {
      {0, false, 0.0f, 0},      // the clean interval expands nothing
      {3200, false, 0.5f, 50},  // a half
      {1600, true, 0.25f, 25},  // reset: the half is forgotten
      {0, false, 0.0f, 25},     // within 5 s the worst stays
  };
  uint16_t seq = 20;
  for (const auto& read : kReads) {
    SCOPED_TRACE(read.audioQ);
    if (read.reset_before)
      stream_->ResetAudioQuality();
    PlayPackets(stream_.get(), &demuxer_, &clock_, seq, 20);
    seq += 20;
    stats->AddExpandedSpeech(read.expanded);
    const AudioReceiveStreamStats s = stream_->GetStats();
    ASSERT_EQ(read.exp, s.exp);
    EXPECT_EQ(read.audioQ, s.audioQ);
  }
}

constexpr uint32_t kLocalSsrc = 0x55;
constexpr uint32_t kRtxSsrc = 0x4321;
constexpr uint8_t kRtxPt = 110;

// Keeps every RTCP packet the stream sends.
class RecordingRtcpTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    sent.emplace_back(packet, packet + length);
    return true;
  }
  // The numbers of every NACK sent, in order.
  std::vector<uint16_t> Nacked() const {
    std::vector<uint16_t> out;
    for (const Bytes& b : sent) {
      rtcp::CommonHeader h;
      for (const uint8_t* p = b.data(); p < b.data() + b.size();
           p = h.NextPacket()) {
        if (!h.Parse(p, b.data() + b.size() - p))
          break;
        rtcp::Nack nack;
        if (h.type() == rtcp::Rtpfb::kPacketType &&
            h.fmt() == rtcp::Nack::kFeedbackMessageType && nack.Parse(h)) {
          out.insert(out.end(), nack.packet_ids().begin(),
                     nack.packet_ids().end());
        }
      }
    }
    return out;
  }
  std::vector<Bytes> sent;
};

class RecordingStatEvents : public rqse_qos::StatEventCallback {
 public:
  void OnFirstPacketPubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {}
  void OnFirstKeyPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {
  }
  void OnFirstFramePubVideo(uint32_t, uint32_t) override {}
  void OnFirstFrameSubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketPubAudio(uint32_t, uint32_t) override {}
  void OnFirstFrameSubAudio(uint32_t cost_ms, uint32_t ssrc) override {
    frames.push_back({cost_ms, 0, ssrc});
  }
  void OnFirstFramePubAudio(uint32_t, uint32_t) override {}
  void OnFirstPacketSubAudio(uint32_t cost_ms,
                             int64_t time_ms,
                             uint32_t ssrc) override {
    packets.push_back({cost_ms, time_ms, ssrc});
  }
  void OnValueEvent9(uint32_t, uint32_t) override {}
  void OnValueEvent10(uint32_t, uint32_t) override {}
  struct Event {
    uint32_t cost_ms;
    int64_t time_ms;
    uint32_t ssrc;
  };
  std::vector<Event> packets;
  std::vector<Event> frames;
};

// A sender report of the remote stream; with a report block about this
// side's SSRC when `with_block`.
Bytes SenderReportBytes(uint32_t ntp_secs, uint32_t rtp_ts, bool with_block) {
  rtcp::SenderReport sr;
  sr.SetSenderSsrc(kSsrc);
  sr.SetNtp(webrtc::NtpTime(ntp_secs, 0));
  sr.SetRtpTimestamp(rtp_ts);
  if (with_block) {
    rtcp::ReportBlock block;
    block.SetMediaSsrc(kLocalSsrc);
    sr.AddReportBlock(block);
  }
  return rtcp_test::Build(sr);
}

// An RTX packet repairing `media`: RTX SSRC, type and number, the original
// number in front of the payload.
Bytes RtxPacket(const Bytes& media, uint16_t rtx_seq) {
  Bytes d(media.begin(), media.begin() + 12);
  d[1] = kRtxPt;
  WriteBE16(&d[2], rtx_seq);
  WriteBE32(&d[8], kRtxSsrc);
  d.push_back(media[2]);
  d.push_back(media[3]);
  d.insert(d.end(), media.begin() + 12, media.end());
  return d;
}

// The stream with an engine record, an RTCP transport, RTX and events.
class AudioReceiveStreamRtcpTest : public ::testing::Test {
 protected:
  std::unique_ptr<AudioReceiveStreamImpl> MakeStream(int nack_history_ms,
                                                     uint32_t rtx_ssrc) {
    AudioReceiveStreamConfig c;
    c.ssrc = kSsrc;
    c.pt = kPcmPt;
    c.spl_rt = 16000;
    c.chn_cnt = 1;
    c.decoder_name = "pcm";
    c.context = &context_;
    c.nack_history_ms = nack_history_ms;
    c.rtcp_send_transport = &transport_;
    c.stat_event = &events_;
    c.local_ssrc = kLocalSsrc;
    c.rtx_ssrc = rtx_ssrc;
    c.rtx_payload_types[kRtxPt] = kPcmPt;
    return std::make_unique<AudioReceiveStreamImpl>(
        &demuxer_, c, std::make_shared<PcmTestDecoderFactory>());
  }
  bool Deliver(const Bytes& bytes) {
    RtpPacketReceived p;
    if (!p.Parse(bytes.data(), bytes.size()))
      return false;
    p.set_arrival_time_ms(clock_.TimeMs());
    return demuxer_.OnRtpPacket(p);
  }
  int Buffered(AudioReceiveStreamImpl* stream) {
    int current = 0, capacity = 0;
    stream->acm_receiver()->neteq()->PacketBufferStatistics(&current,
                                                            &capacity);
    return current;
  }

  rqse_context context_;
  testing::ScopedRqseState state_{&context_};
  rtc::ScopedSimulatedClock clock_{100000};
  RtpDemuxer demuxer_;
  RecordingRtcpTransport transport_;
  RecordingStatEvents events_;
};

// The RTT comes from the engine's override, and only once the remote side
// reports on us; it sets the retransmission window (30..1000 ms) and lets
// the sender report's NTP time through. An override of -1 means none.
TEST_F(AudioReceiveStreamRtcpTest, RttOverrideSetsWindowAndNtp) {
  struct Case {
    int32_t override_ms;
    bool report_block;
    int64_t window_ms;  // 0: never set
    int ntp_updates;
    int64_t nack_rtt_ms;
  };
  const Case kCases[] = {
      {-1, true, 0, 0, 0},         {10, true, 30, 1, 10},
      {5000, true, 1000, 1, 5000}, {200, false, 0, 0, 200},
      {200, true, 200, 1, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.override_ms << " block " << c.report_block);
    context_.rtt_override_ms = c.override_ms;
    auto stream = MakeStream(0, 0);
    ASSERT_TRUE(Deliver(PcmPacket(1)));
    EXPECT_EQ(c.nack_rtt_ms, stream->nack_rtt_ms());
    const Bytes sr = SenderReportBytes(5000, 320, c.report_block);
    EXPECT_TRUE(stream->DeliverRtcp(sr.data(), sr.size()));
    EXPECT_EQ(c.window_ms, stream->retransmission_window_ms());
    EXPECT_EQ(c.ntp_updates, stream->remote_ntp_updates());
  }
}

// NACKs go out from the module process pass, on a 20 ms grid.
TEST_F(AudioReceiveStreamRtcpTest, ProcessSendsTheNackList) {
  auto stream = MakeStream(/*nack_history_ms=*/200, 0);
  ASSERT_EQ(stream.get(), static_cast<AudioReceiveStreamImpl*>(
                              static_cast<AudioReceiveStream*>(stream.get()))
                              ->module());
  auto frame = std::make_unique<webrtc::AudioFrame>();
  for (uint16_t seq = 0; seq < 5; ++seq) {
    ASSERT_TRUE(Deliver(PcmPacket(seq)));
    for (int i = 0; i < 2; ++i) {
      bool muted = false;
      stream->GetAudioFrameWithInfo(frame.get(), &muted);
      clock_.AdvanceMs(10);
    }
  }
  // 5 and 6 lost; they are still ahead of the playout when asked for.
  for (uint16_t seq = 7; seq < 10; ++seq)
    ASSERT_TRUE(Deliver(PcmPacket(seq)));
  clock_.AdvanceMs(50);
  EXPECT_LE(stream->TimeUntilNextProcess(), 0);
  stream->Process();
  EXPECT_EQ(20, stream->TimeUntilNextProcess());
  EXPECT_EQ((std::vector<uint16_t>{5, 6}), transport_.Nacked());
  // A late pass keeps to the grid: 25 ms later the next is 15 ms away.
  clock_.AdvanceMs(25);
  stream->Process();
  EXPECT_EQ(15, stream->TimeUntilNextProcess());
}

// A lost packet restored from its retransmission on the RTX SSRC; only
// packets that fit the 1500-byte restore buffer, and a restored packet that
// claims to be RTX again is not restored a second time.
TEST_F(AudioReceiveStreamRtcpTest, RtxRestoresMediaPackets) {
  // Media of `payload_bytes` PCM bytes with number `seq`.
  auto media = [](uint16_t seq, size_t payload_bytes) {
    return RawPacket(kPcmPt, seq, Bytes(payload_bytes, 0x11));
  };
  struct Case {
    const char* name;
    Bytes packet;
    int buffered;
  };
  const Case kCases[] = {
      {"media", PcmPacket(1), 1},
      {"retransmission of 2", RtxPacket(PcmPacket(2), 7), 1},
      // 12 + 2 + 1486 = 1500 bytes: the largest restored.
      {"1500 bytes", RtxPacket(media(3, 1486), 8), 1},
      {"1502 bytes", RtxPacket(media(4, 1488), 9), 0},
      {"too short for the original number",
       [] {
         Bytes b = RtxPacket(PcmPacket(5), 10);
         b.resize(13);
         return b;
       }(),
       0},
  };
  auto stream = MakeStream(0, kRtxSsrc);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = Buffered(stream.get());
    EXPECT_TRUE(Deliver(c.packet));
    EXPECT_EQ(c.buffered, Buffered(stream.get()) - before);
  }
  stream.reset();

  // RTX on the media SSRC itself: the restored packet is RTX again and is
  // dropped instead of being restored over its own source.
  auto same = MakeStream(0, kSsrc);
  Bytes rtx = RtxPacket(PcmPacket(2), 7);
  WriteBE32(&rtx[8], kSsrc);
  EXPECT_TRUE(Deliver(rtx));
  EXPECT_EQ(0, Buffered(same.get()));
}

// The first packet and the first decoded block are reported once each,
// with the time since the stream was made.
TEST_F(AudioReceiveStreamRtcpTest, FirstPacketAndFrameEventsOnce) {
  auto stream = MakeStream(0, 0);
  clock_.AdvanceMs(35);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  for (uint16_t seq = 0; seq < 10; ++seq) {
    ASSERT_TRUE(Deliver(PcmPacket(seq)));
    for (int i = 0; i < 2; ++i) {
      bool muted = false;
      stream->GetAudioFrameWithInfo(frame.get(), &muted);
      clock_.AdvanceMs(10);
    }
  }
  ASSERT_EQ(1u, events_.packets.size());
  EXPECT_EQ(35u, events_.packets[0].cost_ms);
  EXPECT_EQ(100035, events_.packets[0].time_ms);
  EXPECT_EQ(kSsrc, events_.packets[0].ssrc);
  ASSERT_EQ(1u, events_.frames.size());
  EXPECT_EQ(static_cast<uint32_t>(
                stream->acm_receiver()->first_frame_time_ms() - 100000),
            events_.frames[0].cost_ms);
  EXPECT_EQ(kSsrc, events_.frames[0].ssrc);
}

// A video stream as synchronisation sees it: fixed delays, reports and
// packets set by the test.
class FakeVideoSyncable : public Syncable {
 public:
  int id() const override { return 77; }
  std::optional<Info> GetInfo() const override { return info; }
  uint32_t GetPlayoutTimestamp() const override { return 0; }
  void SetMinimumPlayoutDelay(int delay_ms) override {
    min_delays.push_back(delay_ms);
  }
  Info info;
  std::vector<int> min_delays;
};

// The stream's sync info needs a packet and (without the avsync switch) a
// sender report; a synchronizer then pairs it with a video stream.
TEST_F(AudioReceiveStreamRtcpTest, SyncInfoPairsWithVideo) {
  gray_switches.enable_avsync_opt = false;
  gray_switches.enable_sync_video_delay_to_audio = true;
  auto stream = MakeStream(0, 0);
  Syncable* audio = static_cast<AudioReceiveStream*>(stream.get())->syncable();
  ASSERT_EQ(stream.get(), audio);
  EXPECT_FALSE(stream->GetSyncInfo());  // nothing received
  // The first packet is not in order (no statistics yet): the second is the
  // first the RTP receiver takes its timestamp from.
  ASSERT_TRUE(Deliver(PcmPacket(0)));
  ASSERT_TRUE(Deliver(PcmPacket(1)));
  EXPECT_FALSE(stream->GetSyncInfo());  // no sender report
  gray_switches.enable_avsync_opt = true;
  EXPECT_TRUE(stream->GetSyncInfo());
  gray_switches.enable_avsync_opt = false;

  FakeVideoSyncable video;
  video.info.current_delay_ms = 300;
  RtpStreamsSynchronizer sync(&video);
  sync.ConfigureSync(audio);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  // Audio and video captured together: both report the same NTP times for
  // their newest packets, one second apart.
  for (uint32_t second = 0; second < 8; ++second) {
    const uint16_t seq = static_cast<uint16_t>(2 + second * 50);
    for (uint16_t s = seq; s < seq + 50; ++s) {
      ASSERT_TRUE(Deliver(PcmPacket(s)));
      for (int i = 0; i < 2; ++i) {
        bool muted = false;
        stream->GetAudioFrameWithInfo(frame.get(), &muted);
        clock_.AdvanceMs(10);
      }
    }
    const uint32_t audio_ts = (seq + 49) * kSamplesPerPacket;
    const Bytes sr = SenderReportBytes(3000 + second, audio_ts, false);
    ASSERT_TRUE(stream->DeliverRtcp(sr.data(), sr.size()));
    std::optional<Syncable::Info> info = stream->GetSyncInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(3000 + second, info->capture_time_ntp_secs);
    EXPECT_EQ(audio_ts, info->capture_time_source_clock);
    EXPECT_EQ(audio_ts, info->latest_received_capture_timestamp);
    EXPECT_EQ(clock_.TimeMs() - 20, info->latest_receive_time_ms);
    EXPECT_EQ(stream->acm_receiver()->neteq()->FilteredCurrentDelayMs() + 10,
              info->current_delay_ms);

    video.info.capture_time_ntp_secs = 3000 + second;
    video.info.capture_time_source_clock = 90000 * second;
    video.info.latest_received_capture_timestamp = 90000 * second;
    video.info.latest_receive_time_ms = clock_.TimeMs() - 20;
    sync.Process();
  }
  int64_t offset = 0;
  double freq = 0;
  RtpStreamsSynchronizer::LastSyncValues last;
  ASSERT_TRUE(
      sync.GetStreamSyncOffsetInMs(90000 * 7, 0, &offset, &freq, &last));
  EXPECT_EQ(stream->GetSyncInfo()->current_delay_ms,
            last.audio_current_delay_ms);
  EXPECT_DOUBLE_EQ(90.0, freq);
  // Video plays 300 ms late, audio within tens of ms: audio is held back.
  EXPECT_FALSE(video.min_delays.empty());
  EXPECT_GT(last.target_audio_delay_ms, 0);
}

}  // namespace webrtc_qos::audio_receive_stream_test
