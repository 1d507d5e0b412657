/*
 * Drives one RTP sender on a simulated clock through its repair and padding paths and checks what
 * reaches a capturing transport or a recording pacer. Tests build a sender, send numbered media,
 * then hand it NACKs or ask for padding, and compare the packets written since a count taken just
 * before. The recording pacer sends nothing by itself, so tests that use it call TimeToSendPacket
 * in its place. The transport, pacer, clock and shared context outlive a rebuilt sender, so
 * captures and settings carry over from one sender to the next within a test.
 */
#include <thread>

#include "base/rtc_base/rate_limiter.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"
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

// The media and RTX streams differ in both SSRC and payload type, so one captured packet is enough
// to tell which stream carried it.
constexpr uint32_t kResendSsrc = 0x1001;
constexpr uint32_t kResendRtxSsrc = 0x2002;
constexpr uint8_t kResendPayloadType = 96;
constexpr uint8_t kResendRtxPayloadType = 97;

// Member order matters here: the limiter is built from the clock and the scoped state from the
// context, so those come first. The sender keeps plain pointers to the others and is declared
// last, which makes it the first to be destroyed.
class RtpSenderRetransmissionTest : public ::testing::Test {
 protected:
  RtpSenderRetransmissionTest()
      : clock_(1000), state_(&context_), limiter_(clock_.clock(), 1000) {}

  // May be called several times in one test. The new sender starts with no RTX settings and no
  // sent packets, while the transport and pacer records go on growing, so expectations are
  // relative to an earlier count.
  void Build(bool audio, bool with_pacer, bool with_limiter = true) {
    RTPSender::Configuration config;
    config.audio = audio;
    config.clock = clock_.clock();
    config.outgoing_transport = &transport_;
    config.paced_sender = with_pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.retransmission_rate_limiter = with_limiter ? &limiter_ : nullptr;
    config.link_status = &context_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kResendSsrc);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
    // This switch is global, not part of the sender. At 0 it lets priority 0 packets go to the
    // transport directly.
    gray_switches.enable_audio_bw_adpt = 0;
    clock_.AdvanceMs(1);
  }

  // Media packets `first`.. sent straight out (priority 0 without adaptation).
  void SendMedia(uint16_t first, int count, size_t payload_size = 100) {
    // Numbering is set anew on each call, so a test can name its packets: SendMedia(100, 2) sends
    // 100 and 101 and leaves 102 as the next number.
    sender_->SetSequenceNumber(first);
    for (int i = 0; i < count; ++i) {
      auto packet = sender_->AllocatePacket();
      packet->SetPayloadType(kResendPayloadType);
      packet->SetMarker(true);
      packet->set_capture_time_ms(clock_.TimeMs());
      packet->SetPayloadSize(payload_size);
      // A failing ASSERT leaves this helper but not the test that called it.
      ASSERT_TRUE(sender_->AssignSequenceNumber(packet.get()));
      ASSERT_TRUE(
          sender_->SendToNetwork(std::move(packet), kAllowRetransmission, 0));
    }
  }

  size_t SentCount() const { return transport_.sent().size(); }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  webrtc::RateLimiter limiter_;
  testing::CaptureTransport transport_;
  testing::RecordingPacer pacer_;
  testing::CountingSequenceAllocator allocator_;
  std::unique_ptr<RTPSender> sender_;
};

struct NackCase {
  const char* name;
  // With -1 the round trip passed along with the NACK decides; a larger value here takes its
  // place.
  int32_t twcc_rtt;
  int64_t nack_rtt;
  int64_t too_early_ms;  // a second NACK this late finds nothing
};

// The first NACK is answered in the very millisecond of the original send, so the wait applies
// between resends of one packet. With a round trip of 40 the wait is 45 ms: a NACK after 44 ms
// gets nothing, one a millisecond later gets the packet. With 200 the same step lies between 204
// and 205.
TEST_F(RtpSenderRetransmissionTest, MinimumResendTimeIsRttPlusFive) {
  const NackCase kCases[] = {
      {"rtt 40", -1, 40, 44},
      {"transport rtt 200 wins", 200, 40, 204},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh sender per case lets both cases use numbers 100 and 101 without resend times left
    // from the case before.
    Build(false, false);
    context_.twcc_rtt = c.twcc_rtt;
    SendMedia(100, 2);
    size_t sent = SentCount();
    sender_->OnReceivedNACK({100, 101}, c.nack_rtt);
    EXPECT_EQ(sent + 2, SentCount());
    clock_.AdvanceMs(c.too_early_ms);
    sender_->OnReceivedNACK({100}, c.nack_rtt);
    EXPECT_EQ(sent + 2, SentCount());
    clock_.AdvanceMs(1);
    sender_->OnReceivedNACK({100}, c.nack_rtt);
    EXPECT_EQ(sent + 3, SentCount());
  }
}

// A call without a congestion controller hands its senders no limiter: a
// NACK is then answered without a limit (it dereferenced null before).
TEST_F(RtpSenderRetransmissionTest, NoRateLimiterResendsWithoutLimit) {
  Build(false, false, /*with_limiter=*/false);
  SendMedia(100, 2);
  const size_t sent = SentCount();
  sender_->OnReceivedNACK({100, 101}, 10);
  EXPECT_EQ(sent + 2, SentCount());
}

TEST_F(RtpSenderRetransmissionTest, PacedResendGoesToThePacerAtPriorityTwo) {
  Build(false, true);
  // Media bypasses the pacer while this is set, so the pacer's record later holds nothing but the
  // resends.
  context_.pacing_off = 1;
  SendMedia(0, 3);
  context_.pacing_off = 0;
  sender_->OnReceivedNACK({1, 2}, 10);
  const auto inserted = pacer_.inserted();
  ASSERT_EQ(2u, inserted.size());
  for (const auto& i : inserted) {
    EXPECT_EQ(kRtpRetransmissionPriority, i.priority);
    EXPECT_TRUE(i.retransmission);
    EXPECT_EQ(1, i.resend_no);
  }
  // Plays the pacer's part. Three media packets were written before, so this resend makes four.
  EXPECT_TRUE(sender_->TimeToSendPacket(kResendSsrc, 1, 0, true, PacingInfo()));
  EXPECT_EQ(4u, SentCount());
}

TEST_F(RtpSenderRetransmissionTest, AudioCacheHoldsThirtyResends) {
  Build(true, true);
  context_.duv_mode = 2;
  context_.pacing_off = 1;
  // One packet more than the cache holds.
  SendMedia(0, 31);
  context_.pacing_off = 0;
  std::vector<uint16_t> all;
  for (uint16_t s = 0; s < 31; ++s)
    all.push_back(s);
  sender_->OnReceivedNACK(all, 10);
  // The NACK hands all 31 numbers to the pacer. The limit shows only later, when the pacer asks
  // for a packet: 0 was pushed out by 30, leaving 1 to 30.
  ASSERT_EQ(31u, pacer_.inserted().size());
  const size_t sent = SentCount();
  // The oldest left the cache: done, nothing written.
  EXPECT_TRUE(sender_->TimeToSendPacket(kResendSsrc, 0, 0, true, PacingInfo()));
  EXPECT_EQ(sent, SentCount());
  EXPECT_TRUE(
      sender_->TimeToSendPacket(kResendSsrc, 30, 0, true, PacingInfo()));
  EXPECT_EQ(sent + 1, SentCount());
  // Sent entries leave the cache.
  EXPECT_TRUE(
      sender_->TimeToSendPacket(kResendSsrc, 30, 0, true, PacingInfo()));
  EXPECT_EQ(sent + 1, SentCount());
}

TEST_F(RtpSenderRetransmissionTest, FailedResendsReportedOncePerMinute) {
  Build(false, false);
  // Keeps packets 1 and 2 young enough to be resent after the 60000 ms step below.
  context_.max_resend_age_ms = 100000;
  SendMedia(0, 3);
  ::test::LogRecorder log(rtc::LS_WARNING);
  transport_.set_result(false);
  sender_->OnReceivedNACK({0}, 10);
  // A first failure is counted but not yet written to the log.
  EXPECT_EQ(0, log.Count("Failed resending RTP packet"));
  clock_.AdvanceMs(60000);
  sender_->OnReceivedNACK({1, 2}, 10);
  // 1 fails and reports the two failures so far; 2 fails within the new
  // minute and waits for the next report.
  EXPECT_EQ(1, log.Count("Failed resending RTP packet"));
  // The logged text runs the round trip of 10 straight into the next word, and the match depends
  // on that. The final 2 counts the failures of packets 0 and 1.
  EXPECT_EQ(1, log.Count("<RQSE> Failed resending RTP packet sn 1 av_rtt "
                         "10Failed resending RTP count2"));
}

// The paddings are the padding sizes expected per packet, in sending order, and they add up to the
// requested bytes: 500 is 224 + 224 + 52.
struct PadCase {
  const char* name;
  bool audio;
  bool gcc;
  size_t bytes;
  std::vector<size_t> paddings;
};

TEST_F(RtpSenderRetransmissionTest, PlainPaddingSizes) {
  const PadCase kCases[] = {
      {"video over RTX", false, false, 500, {224, 224, 52}},
      {"audio", true, false, 30, {30}},
      {"audio, remainder", true, false, 500, {224, 224, 52}},
      {"audio, marked padding", true, true, 100, {100}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(c.audio, false);
    // The switch lives outside the sender, so it is set for each case and put back at the end of
    // the loop body.
    gray_switches.enable_gcc_padding = c.gcc;
    if (c.audio) {
      context_.duv_mode = 2;
      ASSERT_EQ(0, sender_->RegisterPayload("opus", 111, 48000, 2, 0));
      const uint8_t frame[10] = {};
      ASSERT_TRUE(sender_->SendOutgoingData(kAudioFrameSpeech, 111, 960, 1,
                                            frame, sizeof(frame), nullptr,
                                            nullptr, nullptr));
    } else {
      sender_->SetRtxStatus(1);
      sender_->SetRtxSsrc(kResendRtxSsrc);
      sender_->SetRtxPayloadType(kResendRtxPayloadType, kResendPayloadType);
      SendMedia(0, 1);
    }
    const size_t before = SentCount();
    // Read before padding goes out, since padding on the media stream moves this number on.
    const uint16_t next_media = sender_->SequenceNumber();
    EXPECT_EQ(c.bytes, sender_->TimeToSendPadding(c.bytes, PacingInfo()));
    const auto sent = transport_.sent();
    ASSERT_EQ(before + c.paddings.size(), sent.size());
    for (size_t i = 0; i < c.paddings.size(); ++i) {
      const auto& options = sent[before + i].options;
      EXPECT_EQ(c.paddings[i], options.padding_size);
      if (c.gcc) {
        EXPECT_EQ(63, options.payload_type);
        // Marked padding has its own payload type but takes consecutive numbers from the media
        // stream, starting at the one the next media packet would have had.
        EXPECT_EQ(static_cast<uint16_t>(next_media + i),
                  options.sequence_number);
      } else if (!c.audio) {
        EXPECT_EQ(kResendRtxSsrc, options.ssrc);
        EXPECT_EQ(kResendRtxPayloadType, options.payload_type);
      }
    }
    // Padding on the media stream uses numbers up (never the next media
    // number again); over RTX it leaves the media numbers alone.
    EXPECT_EQ(!c.audio ? next_media
                       : static_cast<uint16_t>(next_media + c.paddings.size()),
              sender_->SequenceNumber());
    gray_switches.enable_gcc_padding = false;
  }
}

// Padding on the media stream takes numbers of its own, so a receiver
// NACKs a lost one like lost media: it gets padding on that number again
// (a small packet; only the gap matters), once per round trip, while the
// number is recent. Media numbers in the same NACK are resent as before.
TEST_F(RtpSenderRetransmissionTest, NackedPaddingNumberIsPaddedAgain) {
  Build(false, false);
  ASSERT_EQ(0,
            sender_->RegisterPayload("H264", kResendPayloadType, 90000, 0, 0));
  sender_->SetSequenceNumber(100);
  // Sends a four-byte NAL unit described as one fragment, which fits in one packet, so each call
  // uses up exactly one sequence number.
  auto send_frame = [&](uint32_t timestamp) {
    const uint8_t nal[] = {0x65, 0x88, 0x84, 0x21};
    RTPFragmentationHeader fragmentation;
    fragmentation.fragmentationOffset.push_back(0);
    fragmentation.fragmentationLength.push_back(sizeof(nal));
    RTPVideoHeader header;
    header.codec = kRtpVideoH264;
    ASSERT_TRUE(sender_->SendOutgoingData(
        kVideoFrameKey, kResendPayloadType, timestamp, clock_.TimeMs(), nal,
        sizeof(nal), &fragmentation, &header, nullptr));
  };
  send_frame(3000);
  ASSERT_EQ(101, sender_->SequenceNumber());
  // At up to 224 bytes a packet, 300 bytes take two packets.
  ASSERT_EQ(300u, sender_->TimeToSendPadding(300, PacingInfo()));
  ASSERT_EQ(103, sender_->SequenceNumber());  // padding took 101 and 102
  send_frame(6000);
  clock_.AdvanceMs(5);
  size_t before = SentCount();
  // The NACK mixes a padding number with the media number of the second frame; the answers are
  // expected in the order asked.
  sender_->OnReceivedNACK({101, 103}, 10);
  auto sent = transport_.sent();
  ASSERT_EQ(before + 2, sent.size());
  const auto& pad = sent[before].options;
  // Comparing the four fields as one vector prints them together when the check fails.
  EXPECT_EQ((std::vector<int>{101, kResendSsrc, kResendPayloadType, 32}),
            (std::vector<int>{pad.sequence_number, static_cast<int>(pad.ssrc),
                              pad.payload_type, pad.padding_size}));
  EXPECT_EQ(103, sent[before + 1].options.sequence_number);
  EXPECT_EQ(0, sent[before + 1].options.padding_size);

  // Asked again within rtt + 5 ms: the answer is on its way.
  clock_.AdvanceMs(14);
  // 14 ms after the answer is one short of the 10 + 5 ms wait; the next millisecond completes it.
  before = SentCount();
  sender_->OnReceivedNACK({101}, 10);
  EXPECT_EQ(before, SentCount());
  clock_.AdvanceMs(1);
  sender_->OnReceivedNACK({101}, 10);
  ASSERT_EQ(before + 1, SentCount());
  EXPECT_EQ(101, transport_.sent().back().options.sequence_number);

  // A number padding took 2 s ago is no longer answered.
  clock_.AdvanceMs(2000);
  // 102 was not asked for before, so no resend wait applies to it. Its age alone, 2020 ms by now,
  // leaves it unanswered.
  before = SentCount();
  sender_->OnReceivedNACK({102}, 10);
  EXPECT_EQ(before, SentCount());
}

// tshark reads the padding count in the last byte and the RTX numbers.
TEST_F(RtpSenderRetransmissionTest, PaddingAndRtxReadByTshark) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  Build(false, false);
  sender_->SetRtxStatus(1);
  sender_->SetRtxSsrc(kResendRtxSsrc);
  sender_->SetRtxPayloadType(kResendRtxPayloadType, kResendPayloadType);
  SendMedia(0, 2);
  clock_.AdvanceMs(5);
  sender_->OnReceivedNACK({0, 1}, 10);  // RTX 0 and 1
  ASSERT_EQ(500u, sender_->TimeToSendPadding(500, PacingInfo()));
  ::test::ScopedTempDir dir;
  const std::string pcap = dir.path() + "/padding.pcap";
  ASSERT_TRUE(transport_.WritePcap(pcap));
  std::string error;
  // The capture is plain UDP, so tshark has to be told to decode port 5004 as RTP.
  const auto rows =
      ::test::TsharkFields(pcap, {"-d", "udp.port==5004,rtp"},
                           {"rtp.ssrc", "rtp.seq", "rtp.p_type", "rtp.padding",
                            "rtp.padding.count", "_ws.expert"},
                           &error);
  // Two media packets, two RTX resends and three padding packets make seven. RTX counts from 0 on
  // its own, so the resends take 0 and 1 and the padding goes on with 2 to 4.
  ASSERT_EQ(7u, rows.size()) << error;
  const struct {
    const char* ssrc;
    const char* seq;
    const char* padding_count;
  } kRows[] = {{"0x00001001", "0", ""},    {"0x00001001", "1", ""},
               {"0x00002002", "0", ""},    {"0x00002002", "1", ""},
               {"0x00002002", "2", "224"}, {"0x00002002", "3", "224"},
               {"0x00002002", "4", "52"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kRows[i].ssrc, rows[i][0]);
    EXPECT_EQ(kRows[i].seq, rows[i][1]);
    EXPECT_EQ(i < 2 ? "96" : "97", rows[i][2]);
    EXPECT_EQ(kRows[i].padding_count, rows[i][4]);
    // An empty expert column means tshark had no remark on the packet.
    EXPECT_EQ("", rows[i][5]);
  }
}

// Goes through conditions under which no padding packet can be made. The request must then come
// back at once instead of looping until 500 bytes are reached.
TEST_F(RtpSenderRetransmissionTest, PaddingThatCannotBeBuiltEndsAtOnce) {
  ::test::LogRecorder log(rtc::LS_ERROR);
  Build(false, false);
  SendMedia(0, 1);
  // RTX on with no RTX payload type: an error line, nothing sent.
  sender_->SetRtxStatus(1);
  sender_->SetRtxSsrc(kResendRtxSsrc);
  EXPECT_EQ(0u, sender_->TimeToSendPadding(500, PacingInfo()));
  // Exactly one line shows that the sender gave up after the first attempt.
  EXPECT_EQ(1, log.Count("<RQSE> RTX payload type unset."));
  // No RTX SSRC.
  Build(false, false);
  SendMedia(0, 1);
  sender_->SetRtxStatus(1);
  EXPECT_EQ(0u, sender_->TimeToSendPadding(500, PacingInfo()));
  EXPECT_EQ(1, log.Count("<RQSE> RTX SSRC unset."));
  // No room for a payload.
  sender_->SetRtxSsrc(kResendRtxSsrc);
  sender_->SetRtxPayloadType(kResendRtxPayloadType, kResendPayloadType);
  // 12 bytes is the size of the fixed RTP header alone.
  sender_->SetMaxRtpPacketSize(12);
  EXPECT_EQ(0u, sender_->TimeToSendPadding(500, PacingInfo()));
  // Redundant payloads from packets with no payload end the loop.
  Build(false, false);
  SendMedia(0, 3, 0);
  sender_->SetRtxStatus(3);
  sender_->SetRtxSsrc(kResendRtxSsrc);
  sender_->SetRtxPayloadType(kResendRtxPayloadType, kResendPayloadType);
  // The result is left unchecked; the test passes when the call returns.
  sender_->TimeToSendPadding(500, PacingInfo());
}

TEST_F(RtpSenderRetransmissionTest, RedundantPayloadsGoOverRtx) {
  Build(false, false);
  SendMedia(0, 2, 300);
  sender_->SetRtxStatus(2);
  sender_->SetRtxSsrc(kResendRtxSsrc);
  sender_->SetRtxPayloadType(kResendRtxPayloadType, kResendPayloadType);
  const size_t before = SentCount();
  // Stored packets are sent whole, so the result can exceed the request: after the first 300 bytes
  // 250 are still wanted, and the second packet brings the total to 600.
  EXPECT_EQ(600u, sender_->TimeToSendPadding(550, PacingInfo()));
  const auto sent = transport_.sent();
  ASSERT_EQ(before + 2, sent.size());
  EXPECT_EQ(kResendRtxSsrc, sent.back().options.ssrc);
  StreamDataCounters media, rtx;
  sender_->GetDataCounters(&media, &rtx);
  // Although they carry media payload, these packets are counted as padding on the RTX stream.
  EXPECT_EQ(2u, rtx.padding.packets);
}

TEST_F(RtpSenderRetransmissionTest, ThreePassPaddingCoversWithinTwoHundred) {
  Build(false, true);
  gray_switches.enable_padding_opt_mode = 1;
  sender_->SetRtxStatus(2);
  sender_->SetRtxSsrc(kResendRtxSsrc);
  sender_->SetRtxPayloadType(kResendRtxPayloadType, kResendPayloadType);
  // Sends the original past the pacer, so that it is on the wire before the NACK arrives.
  context_.pacing_off = 1;
  SendMedia(0, 1, 150);
  context_.pacing_off = 0;
  // NACKed once and resent: a candidate of the retransmission pass, once.
  clock_.AdvanceMs(5);
  sender_->OnReceivedNACK({0}, 10);
  ASSERT_TRUE(sender_->TimeToSendPacket(kResendSsrc, 0, 0, true, PacingInfo()));
  const size_t before = SentCount();
  // 150 sent; 150 + 200 covers 300, so no plain padding follows.
  EXPECT_EQ(150u, sender_->TimeToSendPadding(300, PacingInfo()));
  const auto sent = transport_.sent();
  ASSERT_EQ(before + 1, sent.size());
  // The padding is the media packet itself under its own number and SSRC, not an RTX copy, even
  // though RTX is configured.
  EXPECT_EQ(0, sent.back().options.sequence_number);
  EXPECT_EQ(kResendSsrc, sent.back().options.ssrc);
}

}  // namespace
}  // namespace webrtc_qos
