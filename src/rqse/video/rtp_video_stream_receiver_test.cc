#include "rqse/video/rtp_video_stream_receiver.h"

#include <cstring>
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
#include "rqse/rtp_rtcp/rtp_format.h"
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
  auto packetizer = RtpPacketizer::Create(
      kRtpVideoH264, 1200, 0, &type_header,
      key ? kVideoFrameKey : kVideoFrameDelta);
  packetizer->SetPayloadData(payload.data(), payload.size(), &fragmentation);
  std::vector<Bytes> out;
  RtpPacketToSend packet(nullptr);
  while (packetizer->NextPacket(&packet)) {
    out.push_back(RvRtp((*seq)++, ts, packet.Marker(), kRvPt,
                        Bytes(packet.payload().begin(),
                              packet.payload().end())));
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
        &transport_, nullptr, nullptr, &config_, nullptr, nullptr, &senders_,
        &senders_, &frames_, nullptr);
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
  EXPECT_FALSE(receiver_->StoredPayloadForTesting(padding_seq));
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

}  // namespace test_rtp_video_receiver
}  // namespace webrtc_qos
