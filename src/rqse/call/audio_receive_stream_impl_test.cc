#include "rqse/call/audio_receive_stream_impl.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/audio/audio_frame.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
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

Bytes RawPacket(uint8_t pt, uint16_t seq, const Bytes& payload) {
  Bytes d(12);
  d[0] = 0x80;
  d[1] = pt;
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], static_cast<uint32_t>(seq) * kSamplesPerPacket);
  WriteBE32(&d[8], kSsrc);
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
    EXPECT_TRUE(demuxer_.OnRtpPacket(Parsed(bytes)));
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
  };
  const Case kCases[] = {
      {"media", PcmPacket(1), 1},
      {"unknown type", RawPacket(97, 2, Bytes(40, 1)), 0},
      {"empty payload", RawPacket(kPcmPt, 3, {}), 0},
      // The lost packet 4 rides in packet 5's redundancy: both go in.
      {"redundancy", RedPacket(PcmPacket(5), PcmPacket(4)), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = Buffered();
    Deliver(c.packet);
    EXPECT_EQ(c.buffered, Buffered() - before);
  }
  EXPECT_EQ(1u, stream_->unknown_payload_type_count());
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

}  // namespace webrtc_qos::audio_receive_stream_test
