#include "rqse/video/rtp_video_stream_receiver.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/base64.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/nack_module.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_rtp_video_receiver {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRvSsrc = 0x1234;
constexpr uint32_t kRvRtxSsrc = 0x5678;
constexpr uint8_t kRvPt = 96;
constexpr uint8_t kRvRtxPt = 98;
constexpr uint8_t kRvRedPt = 125;
constexpr uint8_t kRvUlpfecPt = 127;
constexpr uint8_t kRvRsfecPt = 118;
const Bytes kRvStartCode = {0, 0, 0, 1};

class RvTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    rtcp.emplace_back(packet, packet + length);
    return true;
  }
  // RTCP packets of `type` (and, for feedback types, `fmt`) in all
  // compounds sent.
  int Count(uint8_t type, int fmt = -1) const {
    int n = 0;
    for (const Bytes& c : rtcp) {
      for (size_t at = 0; at + 4 <= c.size();) {
        const size_t len = (ReadBE16(&c[at + 2]) + 1) * 4;
        if (c[at + 1] == type && (fmt < 0 || (c[at] & 0x1F) == fmt))
          ++n;
        at += len;
      }
    }
    return n;
  }
  std::vector<Bytes> rtcp;
};

class RvSenders : public NackSender, public KeyFrameRequestSender {
 public:
  void SendNack(const std::vector<uint16_t>& seqs) override {
    nacks.insert(nacks.end(), seqs.begin(), seqs.end());
  }
  void RequestKeyFrame() override { ++key_frames; }
  void RequestReferencePictureSelection(uint64_t) override {}
  void RequestVbcm(uint64_t) override {}
  bool LtrEnabled() override { return false; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo*) override {}
  std::vector<uint16_t> nacks;
  int key_frames = 0;
};

class RvStats : public RtcpStatisticsCallback,
                public StreamDataCountersCallback,
                public RtcpPacketTypeCounterObserver {
 public:
  void StatisticsUpdated(const RtcpStatistics&, uint32_t) override {}
  void CNameChanged(const char*, uint32_t) override {}
  void DataCountersUpdated(const StreamDataCounters& counters,
                           uint32_t ssrc) override {
    packets[ssrc] = counters.transmitted.packets;
  }
  void RtcpPacketTypesCounterUpdated(
      uint32_t,
      const RtcpPacketTypeCounter& counter) override {
    plis = counter.pli_packets;
  }
  std::map<uint32_t, uint32_t> packets;
  uint32_t plis = 0;
};

class RvFrames : public video_coding::OnCompleteFrameCallback {
 public:
  void OnCompleteFrame(
      std::unique_ptr<video_coding::RtpFrameObject> frame) override {
    picture_ids.push_back(frame->picture_id);
  }
  std::vector<uint16_t> picture_ids;
};

// A small x264 stream: SPS, PPS and IDR, then P frames (one slice each).
struct RvStream {
  Bytes sps, pps;
  std::vector<Bytes> frames;  // NAL units without start codes, per frame
  std::vector<std::vector<Bytes>> units;
  static const RvStream& Get() {
    static const RvStream stream = [] {
      RvStream s;
      tavo_test::X264Settings settings;
      settings.frames = 4;
      settings.bframes = 0;
      const tavo_test::X264Stream x = tavo_test::EncodeX264(settings);
      auto strip = [](const Bytes& b) {
        size_t at = 0;
        while (at < b.size() && b[at] == 0)
          ++at;
        return Bytes(b.begin() + at + 1, b.end());
      };
      for (const auto& n : x.headers) {
        if (n.type == 7)
          s.sps = strip(n.bytes);
        if (n.type == 8)
          s.pps = strip(n.bytes);
      }
      for (const auto& f : x.frames) {
        s.units.emplace_back();
        for (const auto& n : f.nals) {
          if (n.type == 1 || n.type == 5)
            s.units.back().push_back(strip(n.bytes));
        }
      }
      return s;
    }();
    return stream;
  }
};

Bytes RvRtp(uint16_t seq,
            uint32_t ts,
            bool marker,
            uint8_t pt,
            const Bytes& payload,
            uint32_t ssrc = kRvSsrc,
            uint8_t padding = 0) {
  Bytes d(12);
  d[0] = padding ? 0xA0 : 0x80;
  d[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], ts);
  WriteBE32(&d[8], ssrc);
  d.insert(d.end(), payload.begin(), payload.end());
  for (int i = 0; i < padding; ++i)
    d.push_back(i + 1 == padding ? padding : 0);
  return d;
}

// The packets our H.264 packetizer makes of one frame's units.
std::vector<Bytes> RvH264Packets(const std::vector<Bytes>& units,
                                 bool key,
                                 uint16_t* seq,
                                 uint32_t ts) {
  Bytes payload;
  RTPFragmentationHeader fragmentation;
  for (const Bytes& u : units) {
    fragmentation.fragmentationOffset.push_back(payload.size());
    fragmentation.fragmentationLength.push_back(u.size());
    payload.insert(payload.end(), u.begin(), u.end());
  }
  RTPVideoTypeHeader type_header;
  auto packetizer =
      RtpPacketizer::Create(kRtpVideoH264, 1200, 0, &type_header,
                            key ? kVideoFrameKey : kVideoFrameDelta);
  packetizer->SetPayloadData(payload.data(), payload.size(), &fragmentation);
  std::vector<Bytes> out;
  RtpPacketToSend packet(nullptr);
  while (packetizer->NextPacket(&packet)) {
    out.push_back(
        RvRtp((*seq)++, ts, packet.Marker(), kRvPt,
              Bytes(packet.payload().begin(), packet.payload().end())));
  }
  return out;
}

// One STAP-A payload holding `units`.
Bytes RvStapA(const std::vector<Bytes>& units) {
  Bytes out = {0x18};
  for (const Bytes& u : units) {
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size() & 0xFF));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

class RtpVideoStreamReceiverTest : public ::testing::Test {
 protected:
  RtpVideoStreamReceiverTest() : clock_(100000) {
    config_.remote_ssrc = kRvSsrc;
    config_.context = &context_;
    config_.red_payload_type = kRvRedPt;
    config_.ulpfec_payload_type = kRvUlpfecPt;
  }

  void Make() {
    receiver_ = std::make_unique<RtpVideoStreamReceiver>(
        &transport_, nullptr, nullptr, &config_,
        VideoReceiveStatisticsSinks{&stats_, &stats_, &stats_}, nullptr,
        &senders_, &senders_, &frames_, nullptr);
    VideoCodec h264;
    h264.codecType = kVideoCodecH264;
    std::strcpy(h264.plName, "H264");
    h264.plType = kRvPt;
    ASSERT_TRUE(receiver_->AddReceiveCodec(h264, params_));
  }

  void Deliver(const Bytes& wire) {
    RtpPacketReceived packet(nullptr);
    ASSERT_TRUE(packet.Parse(wire.data(), wire.size()));
    packet.set_arrival_time_ms(clock_.TimeMs());
    receiver_->OnRtpPacket(packet);
  }

  // Sends stream frame `index` (0 is the key frame, with SPS and PPS in
  // band unless `in_band_sets` is false).
  void SendFrame(size_t index, bool in_band_sets = true) {
    const RvStream& s = RvStream::Get();
    std::vector<Bytes> units;
    if (index == 0 && in_band_sets) {
      units.push_back(s.sps);
      units.push_back(s.pps);
    }
    for (const Bytes& u : s.units.at(index))
      units.push_back(u);
    for (const Bytes& p :
         RvH264Packets(units, index == 0, &seq_,
                       static_cast<uint32_t>(9000 + index * 3000))) {
      Deliver(p);
    }
  }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  RtpVideoStreamReceiverConfig config_;
  std::map<std::string, std::string> params_;
  RvTransport transport_;
  RvStats stats_;
  RvSenders senders_;
  RvFrames frames_;
  std::unique_ptr<RtpVideoStreamReceiver> receiver_;
  uint16_t seq_ = 100;
};

TEST_F(RtpVideoStreamReceiverTest, NothingHappensBeforeStartReceive) {
  Make();
  tavo_test::ScopedLogCapture log;
  SendFrame(0);
  Deliver(RvRtp(seq_++, 1, true, kRvPt, {0x41, 0x9a}));
  EXPECT_EQ(nullptr, receiver_->receive_statistics()->GetStatistician(kRvSsrc));
  EXPECT_FALSE(log.Contains("pkt_rcv"));
  EXPECT_TRUE(transport_.rtcp.empty());
  EXPECT_TRUE(frames_.picture_ids.empty());
  const Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 7};
  EXPECT_FALSE(receiver_->DeliverRtcp(rr.data(), rr.size()));

  receiver_->StartReceive();
  SendFrame(0);
  EXPECT_NE(nullptr, receiver_->receive_statistics()->GetStatistician(kRvSsrc));
  EXPECT_EQ(1u, frames_.picture_ids.size());
  EXPECT_LT(0u, stats_.packets[kRvSsrc]);
  EXPECT_EQ(1, transport_.Count(201));  // the first report, at once
  receiver_->StopReceive();
  SendFrame(1);
  EXPECT_EQ(1u, frames_.picture_ids.size());
}

// The periodic line: at the first packet, then only once more than 60 s
// have passed, carrying the count of gaps over 200 ms since the last line.
TEST_F(RtpVideoStreamReceiverTest, PacketLineAndLongGaps) {
  Make();
  receiver_->StartReceive();
  tavo_test::ScopedLogCapture log;
  auto lines = [&log] {
    int n = 0;
    for (const std::string& l : log.lines)
      n += l.find("pkt_rcv ssrc: 4660 pt: 96") != std::string::npos;
    return n;
  };
  const Bytes p = {0x41, 0x9a};
  Deliver(RvRtp(seq_++, 1, true, kRvPt, p));
  EXPECT_EQ(1, lines());
  EXPECT_TRUE(log.Contains("iat_200:0")) << log.All();
  const int64_t first = clock_.TimeMs();
  for (int gap : {200, 201, 200, 300}) {
    clock_.AdvanceMs(gap);
    Deliver(RvRtp(seq_++, 1, true, kRvPt, p));
  }
  clock_.AdvanceMs(first + 60000 - clock_.TimeMs());
  Deliver(RvRtp(seq_++, 1, true, kRvPt, p));  // exactly 60000: no line
  EXPECT_EQ(1, lines());
  clock_.AdvanceMs(1);
  Deliver(RvRtp(seq_++, 1, true, kRvPt, p));
  EXPECT_EQ(2, lines());
  // 201, 300 and the long wait before the 60000 ms packet.
  EXPECT_TRUE(log.Contains(", iat_200:3")) << log.All();
}

TEST_F(RtpVideoStreamReceiverTest, PaddingIsTakenButNeverReachesTheTracker) {
  Make();
  receiver_->StartReceive();
  SendFrame(0);
  ASSERT_EQ(1u, frames_.picture_ids.size());
  // A padding-only packet in the middle of the stream: no stored payload,
  // no key-frame request from the tracker (it would see an empty IDR-less
  // payload), and the next frame still follows on.
  const uint16_t padding_seq = seq_++;
  Deliver(RvRtp(padding_seq, 12000, false, kRvPt, {}, kRvSsrc, 20));
  EXPECT_FALSE(receiver_->StoredPacketForTesting(padding_seq));
  SendFrame(1);
  EXPECT_EQ(2u, frames_.picture_ids.size());
  EXPECT_EQ(0, senders_.key_frames);
  EXPECT_TRUE(senders_.nacks.empty());
}

TEST_F(RtpVideoStreamReceiverTest, FirstDeltaFrameAsksForOneKeyFrame) {
  Make();
  receiver_->StartReceive();
  SendFrame(1);
  SendFrame(2);
  SendFrame(3);
  EXPECT_EQ(1, senders_.key_frames);
}

TEST_F(RtpVideoStreamReceiverTest, FirstKeyFrameAsksNothing) {
  Make();
  receiver_->StartReceive();
  SendFrame(0);
  SendFrame(1);
  EXPECT_EQ(0, senders_.key_frames);
  EXPECT_EQ(2u, frames_.picture_ids.size());
}

// A P slice that the depacketizer takes (first macroblock 0, PPS 0).
const Bytes kRvSlice = {0x41, 0x9a, 0x02, 0x03, 0x04};

Bytes RvRed(uint16_t seq, uint8_t block, const Bytes& payload) {
  Bytes red = {block};
  red.insert(red.end(), payload.begin(), payload.end());
  return RvRtp(seq, 5000, true, kRvRedPt, red);
}

uint32_t RvFecPackets(RtpVideoStreamReceiver* receiver) {
  StreamStatistician* s =
      receiver->receive_statistics()->GetStatistician(kRvSsrc);
  if (!s)
    return 0;
  StreamDataCounters counters;
  s->GetReceiveStreamDataCounters(&counters);
  return counters.fec.packets;
}

// RED blocks: the ULPFEC payload type (all eight bits) is FEC without
// RS-FEC, even in duv mode 3 where nothing is unwrapped; with RS-FEC the
// block's low seven bits name it and ULPFEC is never used.
TEST_F(RtpVideoStreamReceiverTest, RedBlocksCountAsFecByTheConfiguredScheme) {
  struct Case {
    const char* name;
    int32_t duv_mode;
    bool rsfec;
    uint8_t fec_block;
    uint32_t fec_counted;
    bool red_media_unwrapped;
  };
  const Case kCases[] = {
      {"ulpfec", 0, false, kRvUlpfecPt, 1, true},
      {"ulpfec, duv mode 3", 3, false, kRvUlpfecPt, 1, false},
      {"ulpfec with the top bit", 0, false, 0x80 | kRvUlpfecPt, 0, true},
      {"rsfec", 0, true, 0x80 | kRvRsfecPt, 1, true},
      {"rsfec without the top bit", 0, true, kRvRsfecPt, 1, true},
      {"rsfec, duv mode 3", 3, true, 0x80 | kRvRsfecPt, 1, false},
      {"ulpfec block with rsfec", 0, true, kRvUlpfecPt, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    context_.duv_mode = c.duv_mode;
    config_.rsfec_payload_type = c.rsfec ? kRvRsfecPt : -1;
    Make();
    receiver_->StartReceive();
    seq_ = 100;
    Deliver(RvRtp(seq_++, 4000, true, kRvPt, kRvSlice));  // makes the stats
    Deliver(RvRed(seq_++, c.fec_block, Bytes(24, 0)));
    EXPECT_EQ(c.fec_counted, RvFecPackets(receiver_.get()));
    const uint16_t media_seq = seq_++;
    Deliver(RvRed(media_seq, kRvPt, kRvSlice));
    const auto stored = receiver_->StoredPacketForTesting(media_seq);
    EXPECT_EQ(c.red_media_unwrapped, stored.has_value());
    if (stored) {
      Bytes expected = kRvStartCode;
      expected.insert(expected.end(), kRvSlice.begin(), kRvSlice.end());
      EXPECT_EQ(expected, stored->payload);
    }
    receiver_.reset();
  }
}

TEST_F(RtpVideoStreamReceiverTest, RtxIsRestoredUpTo1500Bytes) {
  config_.rtx_ssrc = kRvRtxSsrc;
  config_.red_rtx_payload_types[0] = kRvRtxPt;
  Make();
  receiver_->StartReceive();
  Deliver(RvRtp(seq_++, 4000, true, kRvPt, kRvSlice));
  // RTX packet: original sequence number, then the RED block and a slice
  // stretched with trailing zero bytes to the wanted packet size.
  auto rtx = [](uint16_t rtx_seq, uint16_t osn, size_t total) {
    Bytes payload = {static_cast<uint8_t>(osn >> 8),
                     static_cast<uint8_t>(osn & 0xFF), kRvPt};
    payload.insert(payload.end(), kRvSlice.begin(), kRvSlice.end());
    payload.resize(total - 12, 0);
    return RvRtp(rtx_seq, 4000, true, kRvRtxPt, payload, kRvRtxSsrc);
  };
  tavo_test::ScopedLogCapture log;
  Deliver(rtx(1, 200, 1500));
  Deliver(rtx(2, 201, 1501));
  ASSERT_TRUE(receiver_->StoredPacketForTesting(200));
  EXPECT_EQ(1500u - 12 - 2 - 1 + 4,
            receiver_->StoredPacketForTesting(200)->payload.size());
  EXPECT_FALSE(receiver_->StoredPacketForTesting(201));

  // An RTX payload type without a mapping cannot be restored.
  Deliver(RvRtp(3, 4000, true, 99, {0, 202, kRvPt, 0x41}, kRvRtxSsrc));
  EXPECT_TRUE(
      log.Contains("Incoming RTX packet: Invalid RTP header ssrc: "
                   "22136 payload type: 99"))
      << log.All();
}

// A restored packet that is RTX again (its payload type maps to media on
// the RTX SSRC itself) must not reuse the restore buffer it came from.
TEST_F(RtpVideoStreamReceiverTest, NestedRtxIsDropped) {
  config_.remote_ssrc = kRvRtxSsrc;
  config_.rtx_ssrc = kRvRtxSsrc;
  Make();
  receiver_->payload_registry_for_testing()->SetRtxPayloadType(kRvRtxPt, kRvPt);
  receiver_->StartReceive();
  tavo_test::ScopedLogCapture log;
  Deliver(RvRtp(7, 4000, true, kRvRtxPt, {0, 200, 0x41, 0x9a}, kRvRtxSsrc));
  EXPECT_TRUE(log.Contains("Multiple RTX headers detected, dropping packet."))
      << log.All();
  EXPECT_FALSE(receiver_->StoredPacketForTesting(200));
}

TEST_F(RtpVideoStreamReceiverTest, DecodedPicturesClearInWrapOrder) {
  Make();
  receiver_->StartReceive();
  // Without picture ids a frame's id is its last sequence number: the key
  // frame (one STAP-A) ends at 0xFFFF, the next frame at 0x0000.
  const RvStream& s = RvStream::Get();
  Deliver(
      RvRtp(0xFFFF, 9000, true, kRvPt, RvStapA({s.sps, s.pps, s.units[0][0]})));
  ASSERT_EQ(std::vector<uint16_t>{0xFFFF}, frames_.picture_ids);
  Deliver(RvRtp(0x0000, 12000, true, kRvPt, RvStapA(s.units[1])));
  ASSERT_EQ(2u, frames_.picture_ids.size());
  ASSERT_EQ(0x0000, frames_.picture_ids[1]);
  EXPECT_TRUE(receiver_->StoredPacketForTesting(0xFFFF));

  receiver_->FrameDecoded(0x1234);  // unknown: nothing changes
  EXPECT_EQ(2u, receiver_->PictureMapSizeForTesting());
  EXPECT_EQ(0, receiver_->last_decoded_frame_ms());
  EXPECT_EQ(0, receiver_->first_decoded_frame_ms());
  EXPECT_TRUE(receiver_->StoredPacketForTesting(0xFFFF));

  tavo_test::ScopedLogCapture log;
  receiver_->FrameDecoded(0x0000);  // later than 0xFFFF: both go
  EXPECT_EQ(0u, receiver_->PictureMapSizeForTesting());
  EXPECT_EQ(clock_.TimeMs(), receiver_->last_decoded_frame_ms());
  EXPECT_FALSE(receiver_->StoredPacketForTesting(0xFFFF));
  EXPECT_FALSE(receiver_->StoredPacketForTesting(0x0000));
  EXPECT_TRUE(
      log.Contains("1st_frame_decoded, pkt2IDR_cost:0 ssrc:4660 "
                   "picid:0 pic_end_sn: 0"))
      << log.All();
}

TEST_F(RtpVideoStreamReceiverTest, NackHistoryDecidesTheNackModule) {
  for (int32_t history : {0, 1000}) {
    SCOPED_TRACE(history);
    config_.nack_history_ms = history;
    Make();
    receiver_->StartReceive();
    EXPECT_EQ(history != 0, receiver_->nack_module() != nullptr);
    EXPECT_EQ(history > 0, receiver_->IsRetransmissionsEnabled());
    receiver_->OnRttUpdate(100, 200);
    seq_ = 100;
    SendFrame(0);
    const auto stored = receiver_->StoredPacketForTesting(100);
    ASSERT_TRUE(stored);
    EXPECT_EQ(history != 0 ? 0 : -1, stored->times_nacked);
    receiver_.reset();
  }
}

// A key frame whose PPS never came in band: refused with a key-frame
// request, unless the SDP's sprop-parameter-sets supplied it, in which case
// both out-of-band sets are put in front.
TEST_F(RtpVideoStreamReceiverTest, ParameterSetsOutOfBandOrAKeyFrameRequest) {
  const RvStream& s = RvStream::Get();
  const Bytes key = RvStapA({s.sps, s.units[0][0]});
  Make();
  receiver_->StartReceive();
  Deliver(RvRtp(100, 9000, true, kRvPt, key));
  EXPECT_EQ(1, senders_.key_frames);
  EXPECT_TRUE(frames_.picture_ids.empty());
  EXPECT_FALSE(receiver_->StoredPacketForTesting(100));
  receiver_.reset();

  params_["sprop-parameter-sets"] =
      rtc::Base64::Encode(s.sps.data(), s.sps.size()) + "," +
      rtc::Base64::Encode(s.pps.data(), s.pps.size());
  senders_.key_frames = 0;
  Make();
  receiver_->StartReceive();
  Deliver(RvRtp(100, 9000, true, kRvPt, key));
  EXPECT_EQ(0, senders_.key_frames);
  EXPECT_EQ(1u, frames_.picture_ids.size());
  const auto stored = receiver_->StoredPacketForTesting(100);
  ASSERT_TRUE(stored);
  Bytes expected;
  for (const Bytes* unit : {&s.sps, &s.pps, &s.sps, &s.units[0][0]}) {
    expected.insert(expected.end(), kRvStartCode.begin(), kRvStartCode.end());
    expected.insert(expected.end(), unit->begin(), unit->end());
  }
  EXPECT_EQ(expected.size(), stored->payload.size());
  // The in-band SPS is rewritten on receipt (its VUI), so compare by units.
  const auto units =
      H264::FindNalUnits(stored->payload.data(), stored->payload.size());
  ASSERT_EQ(4u, units.size());
  const uint8_t types[] = {7, 8, 7, 5};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(types[i], stored->payload[units[i].payload_offset] & 0x1F);
  EXPECT_TRUE(std::equal(s.pps.begin(), s.pps.end(),
                         stored->payload.begin() + units[1].payload_offset));
}

TEST_F(RtpVideoStreamReceiverTest, RequestsLeaveAsRtcpWhileTheNetworkIsUp) {
  Make();
  receiver_->StartReceive();
  EXPECT_EQ(0, receiver_->RequestKeyFrame());
  EXPECT_EQ(1, transport_.Count(206, 1));  // PLI
  EXPECT_EQ(1u, stats_.plis);              // the statistics proxy hears it
  receiver_->RequestReferencePictureSelection(0x0005000100000001ull);
  EXPECT_EQ(1, transport_.Count(206, 3));  // RPSI
  const uint16_t lost[] = {7, 9};
  receiver_->ResendPackets(lost, 2);
  receiver_->RequestPacketRetransmit({11, 12});
  EXPECT_EQ(2, transport_.Count(205, 1));  // generic NACK
  const size_t sent = transport_.rtcp.size();
  receiver_->SignalNetworkState(1);
  receiver_->RequestKeyFrame();
  EXPECT_EQ(sent, transport_.rtcp.size());
  receiver_->SignalNetworkState(0);
  receiver_->RequestKeyFrame();
  EXPECT_EQ(2, transport_.Count(206, 1));
}

// Media with a picture-id extension (id 4, header mode 0), as the RS-FEC
// codec protects it; the payload is a P slice.
Bytes RvRsMedia(uint16_t seq) {
  Bytes d(24);
  d[0] = 0x90;
  d[1] = 0x80 | kRvPt;
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 3000u * seq);
  WriteBE32(&d[8], kRvSsrc);
  d[12] = 0xBE;
  d[13] = 0xDE;
  WriteBE16(&d[14], 2);
  d[16] = 4 << 4 | 5;
  PictureIdForFecH264Info info;
  info.picid = seq;
  info.has_tid = true;
  info.tid = 0;
  PictureIdForFecH264::Write(MutableExtensionView(&d[17], 6), 0, info);
  d.insert(d.end(), kRvSlice.begin(), kRvSlice.end());
  d.push_back(static_cast<uint8_t>(seq));
  return d;
}

Bytes RvRsRed(const Bytes& media) {
  Bytes red(media.begin(), media.begin() + 24);
  red[1] = static_cast<uint8_t>((media[1] & 0x80) | kRvRedPt);
  red.push_back(media[1] & 0x7F);
  red.insert(red.end(), media.begin() + 24, media.end());
  return red;
}

// The group's FEC packets in RED form, numbered from `wire_seq`.
std::vector<Bytes> RvRsFec(const std::vector<Bytes>& group,
                           int num_fec,
                           uint16_t wire_seq) {
  using RsPacket = RsForwardErrorCorrection::Packet;
  RsForwardErrorCorrection codec(0);
  codec.SetPayloadTypes(kRvRedPt, kRvRsfecPt);
  codec.RegisterRtpHeaderExtension(kRtpExtensionPictureId, 4);
  RsForwardErrorCorrection::PacketList list;
  for (const Bytes& b : group) {
    rtc::scoped_refptr<RsPacket> p(new RsPacket());
    std::memcpy(p->data, b.data(), b.size());
    p->length = static_cast<uint16_t>(b.size());
    list.push_back(p);
  }
  std::vector<RsPacket*> fec;
  EXPECT_EQ(0, codec.GetNumberOfFecPackets(list, num_fec, &fec,
                                           RSFEC_VIDEO_ENCODING_REQUEST, 0));
  std::vector<Bytes> out;
  for (size_t j = 0; j < fec.size(); ++j) {
    const uint8_t* f = fec[j]->data;
    Bytes red(f, f + 24);
    red[1] = kRvRedPt;
    const uint16_t seq = static_cast<uint16_t>(wire_seq + j);
    WriteBE16(&red[2], seq);
    red.push_back(kRvRsfecPt);
    red.insert(red.end(), f + 24, f + fec[j]->length);
    const uint16_t base = ReadBE16(f + 24 + 2);
    WriteBE16(&red[24 + 1 + 2], static_cast<uint16_t>(seq - base));
    out.push_back(red);
  }
  return out;
}

// The RS-FEC receiver hands media it unwraps to the first slot and packets
// it rebuilds to the second; only the second counts them as recovered.
TEST_F(RtpVideoStreamReceiverTest, RsFecRebuiltPacketsAreCountedAsRecovered) {
  config_.mode = 0;
  config_.ulpfec_payload_type = -1;
  config_.rsfec_payload_type = kRvRsfecPt;
  config_.extensions = {{kPictureIdUri, 4}};
  Make();
  receiver_->StartReceive();
  std::vector<Bytes> group;
  for (uint16_t seq = 200; seq < 206; ++seq)
    group.push_back(RvRsMedia(seq));
  const std::vector<Bytes> fec = RvRsFec(group, 2, 206);
  ASSERT_EQ(2u, fec.size());
  for (int n : {0, 2, 3, 5})
    Deliver(RvRsRed(group[n]));
  EXPECT_TRUE(receiver_->StoredPacketForTesting(200));
  EXPECT_FALSE(receiver_->StoredPacketForTesting(201));
  for (const Bytes& f : fec)
    Deliver(f);
  for (uint16_t seq : {201, 204}) {
    SCOPED_TRACE(seq);
    const auto stored = receiver_->StoredPacketForTesting(seq);
    ASSERT_TRUE(stored);
    Bytes expected = kRvStartCode;
    expected.insert(expected.end(), group[seq - 200].begin() + 24,
                    group[seq - 200].end());
    EXPECT_EQ(expected, stored->payload);
  }
  EXPECT_EQ(2u, RvFecPackets(receiver_.get()));

  // Once settled: 8 numbers, 2 of them FEC and 2 rebuilt.
  clock_.AdvanceMs(3001);
  RecvPacketStatis::Result result;
  ASSERT_TRUE(receiver_->GetRecvPacketStatistics(&result));
  EXPECT_EQ(8, result.span);
  EXPECT_FLOAT_EQ(2.0f / 8, result.share[2]);
  EXPECT_FLOAT_EQ(2.0f / 8, result.share[3]);
}

// Each single NAL unit starts with a start code wherever it falls in its
// frame and however late it comes: a frame's second slice, a packet that
// arrives after its successor (as a retransmission does).
TEST_F(RtpVideoStreamReceiverTest, EverySingleNalUnitGetsItsStartCode) {
  Make();
  receiver_->StartReceive();
  const Bytes slice = {0x41, 0x9a, 0x02, 0x03};
  Deliver(RvRtp(300, 1000, false, kRvPt, slice));
  Deliver(RvRtp(301, 1000, true, kRvPt, slice));  // second slice
  Deliver(RvRtp(303, 4000, true, kRvPt, slice));
  Deliver(RvRtp(302, 4000, false, kRvPt, slice));  // late
  Bytes expected = kRvStartCode;
  expected.insert(expected.end(), slice.begin(), slice.end());
  for (uint16_t seq = 300; seq <= 303; ++seq) {
    SCOPED_TRACE(seq);
    const auto stored = receiver_->StoredPacketForTesting(seq);
    ASSERT_TRUE(stored);
    EXPECT_EQ(expected, stored->payload);
  }
}

// RED whose block is RED again (a remote can send it): unwrapped once, then
// refused and counted. Unwrapping it again re-entered the ULPFEC receiver,
// which handed out the same packet without end until the stack overflowed.
TEST_F(RtpVideoStreamReceiverTest, RedInsideRedIsRefused) {
  Make();
  receiver_->StartReceive();
  tavo_test::ScopedLogCapture log;
  Bytes inner = {kRvPt};
  inner.insert(inner.end(), kRvSlice.begin(), kRvSlice.end());
  Deliver(RvRed(500, kRvRedPt, inner));
  EXPECT_EQ(1u, receiver_->dropped_nested_red());
  EXPECT_TRUE(
      log.Contains("Discarding recovered packet with RED "
                   "encapsulation ssrc=4660 seq=500"))
      << log.All();
  EXPECT_FALSE(receiver_->StoredPacketForTesting(500));
  // The stream goes on.
  Deliver(RvRed(501, kRvPt, kRvSlice));
  EXPECT_TRUE(receiver_->StoredPacketForTesting(501));
}

}  // namespace test_rtp_video_receiver
}  // namespace webrtc_qos
