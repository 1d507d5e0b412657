/*
 * Checks the basic sending path of an RTP sender: numbering, routing to pacer or transport, header
 * extensions, resends, counters and the handling of congested video queues. A test builds a sender
 * on a simulated clock, makes numbered packets with a helper and passes them to SendToNetwork;
 * queued packets are written when the test calls TimeToSendPacket as a pacer would. Results are
 * read from fakes that record writes, pacer requests, transport feedback and frame counts. Global
 * switches and a shared context steer the sender, so tests set them before the send they affect,
 * and their values last across senders built in the same test.
 */
#include "rqse/rtp_rtcp/rtp_sender.h"

#include <atomic>
#include <thread>

#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/field_trial.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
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

constexpr uint32_t kSenderSsrc = 0x11223344;
constexpr uint32_t kSenderRtxSsrc = 0x55667788;
constexpr uint8_t kSenderPayloadType = 96;
constexpr uint8_t kSenderRtxPayloadType = 97;
// Extension ids as they appear on the wire. They are deliberately unequal to the registration
// order, which lets the tshark test tell the two apart.
constexpr uint8_t kAbsSendTimeId = 3;
constexpr uint8_t kTransportSequenceId = 5;
constexpr uint8_t kTransmissionOffsetId = 1;

// Tests fill this with designated initializers, which C++ requires in declaration order, so moving
// a field can break callers.
struct SenderOptions {
  bool audio = false;
  bool with_pacer = true;
  bool with_transport_sequence = true;
  uint32_t mode = 0;
};

// Keeps the latest counts and ignores the SSRC. The counts are running totals, so the last update
// is enough to check a whole test.
class FrameCountRecorder : public FrameCountObserver {
 public:
  void FrameCountUpdated(const FrameCounts& counts, uint32_t) override {
    last = counts;
  }
  FrameCounts last;
};

// The sender is given raw pointers to the members above it, so it is declared last and destroyed
// first. The clock and context come first because the limiter and scoped state are built from
// them.
class RtpSenderTest : public ::testing::Test {
 protected:
  RtpSenderTest()
      : clock_(1000), state_(&context_), limiter_(clock_.clock(), 1000) {}

  // Replaces any earlier sender. Numbering and counters start again with the new one, while the
  // fakes keep what they recorded and the switches keep their values.
  void Build(const SenderOptions& options = SenderOptions()) {
    RTPSender::Configuration config;
    config.audio = options.audio;
    config.clock = clock_.clock();
    config.outgoing_transport = &transport_;
    config.paced_sender = options.with_pacer ? &pacer_ : nullptr;
    config.transport_sequence_number_allocator = &allocator_;
    config.transport_feedback_callback = &feedback_;
    config.retransmission_rate_limiter = &limiter_;
    config.mode = options.mode;
    config.link_status = &context_;
    config.send_frame_count_observer = &frames_;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kSenderSsrc);
    // The order of registration is the order of the elements on the wire: 3, 1, then 5. The tshark
    // test relies on it.
    sender_->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime,
                                        kAbsSendTimeId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset,
                                        kTransmissionOffsetId);
    if (options.with_transport_sequence) {
      sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                          kTransportSequenceId);
    }
    clock_.AdvanceMs(1);  // past the history's construction millisecond
  }

  // A numbered media packet from the sender, captured now.
  std::unique_ptr<RtpPacketToSend> Packet(size_t payload_size = 100,
                                          bool marker = true) {
    // The packet comes from the sender so that it has room reserved for the registered extensions;
    // a packet created directly lacks it.
    auto packet = sender_->AllocatePacket();
    // The helper returns a value, so the fatal ASSERT forms cannot be used in it.
    EXPECT_TRUE(packet);
    packet->SetPayloadType(kSenderPayloadType);
    packet->SetMarker(marker);
    packet->SetTimestamp(90000);
    packet->set_capture_time_ms(clock_.TimeMs());
    uint8_t* payload = packet->SetPayloadSize(payload_size);
    // Each byte holds its index modulo 256, which lets a test check that a payload was moved by
    // the right distance.
    for (size_t i = 0; i < payload_size; ++i)
      payload[i] = static_cast<uint8_t>(i);
    // Uses up a sequence number on every call, even if the test does not send the packet.
    EXPECT_TRUE(sender_->AssignSequenceNumber(packet.get()));
    return packet;
  }

  // Sends one packet straight out (priority 0, audio bandwidth switch off).
  bool SendDirect(std::unique_ptr<RtpPacketToSend> packet,
                  int32_t storage = kAllowRetransmission) {
    // The switch stays off after the call; a test that needs it on has to set it again.
    gray_switches.enable_audio_bw_adpt = 0;
    return sender_->SendToNetwork(std::move(packet), storage, 0);
  }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  webrtc::RateLimiter limiter_;
  testing::CaptureTransport transport_;
  testing::RecordingPacer pacer_;
  testing::CountingSequenceAllocator allocator_;
  testing::RecordingFeedbackObserver feedback_;
  FrameCountRecorder frames_;
  std::unique_ptr<RTPSender> sender_;
};

TEST_F(RtpSenderTest, TimestampOffsetIsTheFirstRandomOutput) {
  Build();
  // Seeded with the clock's microseconds at construction.
  uint64_t x = 1000 * 1000;
  // One step of the xorshift64* generator. The state is then multiplied, and the offset is the low
  // 32 bits of the product.
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  EXPECT_EQ(static_cast<uint32_t>(x * 0x2545F4914F6CDD1DULL),
            sender_->TimestampOffset());
  // The offset is reported only: packets keep the capture timestamp.
  ASSERT_TRUE(SendDirect(Packet()));
  EXPECT_EQ(90000u, transport_.sent().at(0).options.timestamp);
}

TEST_F(RtpSenderTest, NumberingRestartsWithANewSsrcUnlessForced) {
  Build();
  EXPECT_EQ(0, Packet()->SequenceNumber());
  EXPECT_EQ(1, Packet()->SequenceNumber());
  sender_->SetSSRC(kSenderSsrc);  // the same SSRC changes nothing
  EXPECT_EQ(2, Packet()->SequenceNumber());
  sender_->SetSSRC(kSenderSsrc + 1);
  EXPECT_EQ(0, Packet()->SequenceNumber());
  // A number set explicitly survives the next SSRC change, where the counter would otherwise go
  // back to 0.
  sender_->SetSequenceNumber(100);
  sender_->SetSSRC(kSenderSsrc + 2);
  EXPECT_EQ(100, Packet()->SequenceNumber());
}

// After an SSRC change the history holds only the new stream's packets: a
// NACK for the new stream's 5 never sends the old stream's 5.
TEST_F(RtpSenderTest, NewSsrcForgetsTheOldStreamsPackets) {
  Build();
  // Gives the old stream numbers 0 to 5, so the number asked for below did exist under the old
  // SSRC.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(SendDirect(Packet(100 + i)));
  sender_->SetSSRC(kSenderSsrc + 1);
  clock_.AdvanceMs(10);
  const size_t before = transport_.sent().size();
  // True tells the pacer it is finished with this number; it does not mean that something was
  // written. The unchanged count below shows that nothing was.
  EXPECT_TRUE(
      sender_->TimeToSendPacket(kSenderSsrc + 1, 5, 0, true, PacingInfo()));
  EXPECT_EQ(before, transport_.sent().size());
}

TEST_F(RtpSenderTest, NoPacketWithoutAnSsrc) {
  ::test::LogRecorder log(rtc::LS_ERROR);
  // Built by hand because the fixture's Build sets an SSRC.
  RTPSender::Configuration config;
  config.clock = clock_.clock();
  config.retransmission_rate_limiter = &limiter_;
  config.link_status = &context_;
  RTPSender sender(config);
  EXPECT_FALSE(sender.AllocatePacket());
  EXPECT_EQ(1, log.Count("<RQSE> SSRC unset."));
}

TEST_F(RtpSenderTest, RtxPayloadTypesOutsideSevenBitsAreRefused) {
  Build();
  // One value below the range 0 to 127, the first above it, and the largest 8-bit value. The
  // recorder is created anew per value, so one line is expected each time.
  for (int payload_type : {-1, 128, 255}) {
    ::test::LogRecorder log(rtc::LS_ERROR);
    sender_->SetRtxPayloadType(payload_type, kSenderPayloadType);
    EXPECT_EQ(1, log.Count("<RQSE> Invalid RTX payload type: " +
                           std::to_string(payload_type) + "."));
  }
}

// The priority goes to SendToNetwork, the next two fields set the switches, and paced names the
// expected route.
struct RouteCase {
  const char* name;
  int32_t priority;
  int32_t audio_bw_adapt;
  uint8_t pacing_off;
  bool paced;
};

// Priority 0 goes around the pacer unless audio adaptation is on, while priorities 2 and 3 use it
// in either case. Pacing turned off overrides both.
TEST_F(RtpSenderTest, RoutesPacketsToThePacerOrTheTransport) {
  const RouteCase kCases[] = {
      {"audio, adaptation off", 0, 0, 0, false},
      {"audio, adaptation on", 0, 1, 0, true},
      {"video", 3, 0, 0, true},
      {"retransmission", 2, 0, 0, true},
      {"video, pacing off", 3, 1, 1, false},
      {"audio, adaptation on, pacing off", 0, 1, 1, false},
  };
  Build();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gray_switches.enable_audio_bw_adpt = c.audio_bw_adapt;
    context_.pacing_off = c.pacing_off;
    const size_t inserted = pacer_.inserted().size();
    const size_t sent = transport_.sent().size();
    EXPECT_TRUE(
        sender_->SendToNetwork(Packet(), kAllowRetransmission, c.priority));
    // Checking both counts shows that the packet took one route and did not also take the other.
    EXPECT_EQ(c.paced ? inserted + 1 : inserted, pacer_.inserted().size());
    EXPECT_EQ(c.paced ? sent : sent + 1, transport_.sent().size());
    // The pacer empties before the next case: while it holds media, media
    // goes to it whatever the switches say.
    if (c.paced) {
      // Takes the number from the pacer's own record, since cases that bypass the pacer use up
      // numbers too.
      EXPECT_TRUE(sender_->TimeToSendPacket(
          kSenderSsrc, pacer_.inserted().back().sequence_number, 0, false,
          PacingInfo()));
    }
  }
}

// The audio bandwidth switch falls as the first packet goes out on a stream
// without transport-wide numbers: audio sent after that must not overtake
// the audio the pacer still holds, and goes straight out once it is empty.
TEST_F(RtpSenderTest, MediaQueuesBehindThePacerUntilItEmpties) {
  // Leaving out the transport-wide number is what makes the switch fall at the first write.
  Build({.with_transport_sequence = false});
  gray_switches.enable_audio_bw_adpt = 1;
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 0));
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 0));
  ASSERT_EQ(2u, pacer_.inserted().size());
  // The pacer sends 0: the switch falls.
  ASSERT_TRUE(
      sender_->TimeToSendPacket(kSenderSsrc, 0, 0, false, PacingInfo()));
  ASSERT_EQ(0, gray_switches.enable_audio_bw_adpt.load());
  // 1 is still queued: 2 queues behind it, not ahead on the wire.
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 0));
  // With the switch now off an empty pacer would have been bypassed. The third entry shows that
  // the queued packet 1 holds 2 back.
  EXPECT_EQ(3u, pacer_.inserted().size());
  EXPECT_EQ(1u, transport_.sent().size());
  // The pacer sends 1 and 2.
  for (uint16_t seq : {1, 2})
    ASSERT_TRUE(
        sender_->TimeToSendPacket(kSenderSsrc, seq, 0, false, PacingInfo()));
  // Empty: 3 goes straight out, after 0, 1 and 2.
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 0));
  EXPECT_EQ(3u, pacer_.inserted().size());
  // The numbers are parsed from the written bytes, so the check covers the order a receiver would
  // see.
  std::vector<uint16_t> wire;
  for (const auto& s : transport_.sent()) {
    RtpPacketReceived p;
    ASSERT_TRUE(p.Parse(s.bytes.data(), s.bytes.size()));
    wire.push_back(p.SequenceNumber());
  }
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3}), wire);
}

TEST_F(RtpSenderTest, PacedPacketIsWrittenWhenThePacerAsks) {
  Build();
  gray_switches.enable_audio_bw_adpt = 0;
  // Priority 3 sends the packet to the pacer even though the audio switch is off.
  ASSERT_TRUE(sender_->SendToNetwork(Packet(1000), kAllowRetransmission, 3,
                                     kVideoFrameKey, false));
  const auto inserted = pacer_.inserted();
  ASSERT_EQ(1u, inserted.size());
  EXPECT_TRUE(inserted[0].extended);  // the BBR path is the default
  EXPECT_EQ(kVideoFrameKey, inserted[0].frame_type);
  // The pacer is told the payload size of 1000 bytes, without the RTP header and extensions.
  EXPECT_EQ(1000u, inserted[0].bytes);
  EXPECT_TRUE(inserted[0].marker);
  // Queueing writes nothing; the packet waits for TimeToSendPacket.
  EXPECT_TRUE(transport_.sent().empty());

  // The transport refuses: false, and the entry stays for the next try.
  ::test::LogRecorder log(rtc::LS_WARNING);
  transport_.set_result(false);
  EXPECT_FALSE(
      sender_->TimeToSendPacket(kSenderSsrc, 0, 0, false, PacingInfo()));
  EXPECT_EQ(1, log.Count("<RQSE> Transport failed to send packet."));
  transport_.set_result(true);
  EXPECT_TRUE(
      sender_->TimeToSendPacket(kSenderSsrc, 0, 0, false, PacingInfo()));
  const auto sent = transport_.sent();
  // The capturing transport also records the write it refused, so the failed and the repeated
  // attempt make two.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(1, sent[1].options.packet_id);  // one id per write
  // Unknown numbers and other streams: done, nothing written.
  EXPECT_TRUE(
      sender_->TimeToSendPacket(kSenderSsrc, 77, 0, false, PacingInfo()));
  EXPECT_TRUE(
      sender_->TimeToSendPacket(kSenderSsrc + 9, 0, 0, false, PacingInfo()));
  EXPECT_EQ(2u, transport_.sent().size());

  // Without the BBR switch the six-argument form is used.
  gray_switches.enable_bbr = 0;
  ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3,
                                     kVideoFrameDelta, false));
  EXPECT_FALSE(pacer_.inserted().back().extended);
}

TEST_F(RtpSenderTest, AudioRetransmissionMissingFromTheCacheIsDone) {
  Build({.audio = true});
  ASSERT_TRUE(SendDirect(Packet()));
  // No NACK came before this request, and it finds nothing to resend. It still reports true, and
  // the count stays at the one original packet.
  EXPECT_TRUE(sender_->TimeToSendPacket(kSenderSsrc, 0, 0, true, PacingInfo()));
  EXPECT_EQ(1u, transport_.sent().size());
}

TEST_F(RtpSenderTest, RefusedPacketIsStillStoredForRepair) {
  Build();
  transport_.set_result(false);
  // The refusal is passed back to the caller, but the packet has already been kept for a later
  // resend.
  EXPECT_FALSE(SendDirect(Packet()));
  transport_.set_result(true);
  clock_.AdvanceMs(5);
  EXPECT_TRUE(sender_->TimeToSendPacket(kSenderSsrc, 0, 0, true, PacingInfo()));
  // The refused write and the resend.
  EXPECT_EQ(2u, transport_.sent().size());
  StreamDataCounters media, rtx;
  sender_->GetDataCounters(&media, &rtx);
  // The refused write is not counted. The resend that went through counts once as transmitted and
  // once more as retransmitted.
  EXPECT_EQ(1u, media.transmitted.packets);
  EXPECT_EQ(1u, media.retransmitted.packets);
}

TEST_F(RtpSenderTest, RetransmissionOverRtxCarriesTheOriginalNumber) {
  Build();
  sender_->SetRtxStatus(1);
  sender_->SetRtxSsrc(kSenderRtxSsrc);
  sender_->SetRtxPayloadType(kSenderRtxPayloadType, kSenderPayloadType);
  ASSERT_TRUE(SendDirect(Packet(1000)));
  // Moves numbering away from 0 to a value whose two bytes differ, so that swapped bytes in the
  // RTX payload would show.
  sender_->SetSequenceNumber(0x1234);
  ASSERT_TRUE(SendDirect(Packet(1000)));
  clock_.AdvanceMs(5);
  ASSERT_TRUE(
      sender_->TimeToSendPacket(kSenderSsrc, 0x1234, 0, true, PacingInfo()));
  const auto sent = transport_.sent();
  ASSERT_EQ(3u, sent.size());
  RtpPacketReceived rtx;
  ASSERT_TRUE(rtx.Parse(sent[2].bytes.data(), sent[2].bytes.size()));
  EXPECT_EQ(kSenderRtxSsrc, rtx.Ssrc());
  EXPECT_EQ(kSenderRtxPayloadType, rtx.PayloadType());
  // RTX has its own numbering from 0, independent of the media number it repeats.
  EXPECT_EQ(0, rtx.SequenceNumber());
  // The two bytes of the original sequence number come before the 1000 bytes of media payload.
  ASSERT_EQ(1002u, rtx.payload_size());
  // The original number is in network byte order, so 0x1234 gives 0x12 and then 0x34.
  EXPECT_EQ(0x12, rtx.payload()[0]);
  EXPECT_EQ(0x34, rtx.payload()[1]);
  EXPECT_EQ(0, rtx.payload()[2]);
  // Index 1001 is the original byte 999 moved by two; its value is 999 modulo 256, which is 231.
  EXPECT_EQ(static_cast<uint8_t>(999), rtx.payload()[1001]);
  StreamDataCounters media, rtx_counters;
  sender_->GetDataCounters(&media, &rtx_counters);
  EXPECT_EQ(1u, rtx_counters.retransmitted.packets);
  // The resend is counted on the RTX stream and leaves the media total at the two originals.
  EXPECT_EQ(2u, media.transmitted.packets);
}

// The size is the length the feedback observer should be given for a packet of 1248 bytes.
struct FeedbackSizeCase {
  const char* name;
  bool audio;
  uint32_t mode;
  const char* trials;
  uint64_t size;
};

// Payload and padding make 1200 + 20 = 1220, and the 28 header bytes bring it to 1248. The
// overhead trial on video and mode 4 on audio select the larger figure.
TEST_F(RtpSenderTest, FeedbackSizeCountsPayloadAndPaddingOrTheWholePacket) {
  // The header: 12 bytes + extensions (4 + 4 + 4 + 3 rounded up = 16).
  const FeedbackSizeCase kCases[] = {
      {"video", false, 0, "", 1220},
      {"video, overhead trial", false, 0,
       "WebRTC-SendSideBwe-WithOverhead/Enabled/", 1248},
      {"audio, mode 4", true, 4, "", 1248},
      {"audio, mode 0", true, 0, "", 1220},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The trial string is set only while the sender is built and cleared before the send, so the
    // case passes only if the sender takes the setting over at construction.
    webrtc::field_trial::InitFieldTrialsFromString(c.trials);
    Build({.audio = c.audio, .mode = c.mode});
    webrtc::field_trial::InitFieldTrialsFromString(nullptr);
    auto packet = Packet(1200);
    // A fixed seed keeps the run repeatable.
    webrtc::Random random(7);
    ASSERT_TRUE(packet->SetPadding(20, &random));
    ASSERT_EQ(1248u, packet->size());
    ASSERT_TRUE(SendDirect(std::move(packet)));
    ASSERT_FALSE(feedback_.added().empty());
    EXPECT_EQ(c.size, feedback_.added().back().length);
    EXPECT_EQ(kSenderSsrc, feedback_.added().back().ssrc);
  }
}

TEST_F(RtpSenderTest, TransportNumberIsUsedUpEvenWhenItCannotBeWritten) {
  Build();
  // A packet made without the sender's reserved extensions.
  auto bare = std::make_unique<RtpPacketToSend>();
  bare->SetSsrc(kSenderSsrc);
  bare->SetPayloadType(kSenderPayloadType);
  bare->SetPayloadSize(10);
  ASSERT_TRUE(sender_->AssignSequenceNumber(bare.get()));
  ASSERT_TRUE(SendDirect(std::move(bare)));
  // -1 tells the transport that the packet carries no transport-wide number.
  EXPECT_EQ(-1, transport_.sent().back().options.packet_id);
  ASSERT_TRUE(SendDirect(Packet()));
  // The bare packet used up 0 although it could not carry it, so this one gets 1.
  EXPECT_EQ(1, transport_.sent().back().options.packet_id);
  // Just the packet that carried its number was reported to the feedback observer.
  EXPECT_EQ(1u, feedback_.added().size());
}

// One stream without the transport-wide extension turns the process-wide
// audio bandwidth switch off (once), but never touches the value 4.
TEST_F(RtpSenderTest, MissingTransportExtensionTurnsAudioAdaptationOff) {
  for (int32_t initial : {1, 4}) {
    SCOPED_TRACE(initial);
    Build({.with_transport_sequence = false});
    ::test::LogRecorder log(rtc::LS_INFO);
    gray_switches.enable_audio_bw_adpt = initial;
    context_.pacing_off = 1;  // straight to the transport
    // Sent twice so that the log count below can show the change being announced once and not per
    // packet.
    ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3));
    ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3));
    // 1 falls to 0, while 4 is left as it is and logs nothing.
    const int32_t expected = initial == 4 ? 4 : 0;
    EXPECT_EQ(expected, gray_switches.enable_audio_bw_adpt.load());
    EXPECT_EQ(initial == 4 ? 0 : 1,
              log.Count("<RQSE> #audio_twcc because sfu not support "
                        "audio_twcc ZephGlobalConfig::qos_config."
                        "enable_audio_bw_adpt is change to 0"));
    // The context is shared by both rounds and Build does not reset it.
    context_.pacing_off = 0;
  }
}

TEST_F(RtpSenderTest, KeyFrameResentCountsOnceAndRtxLeavesCountsAlone) {
  Build();
  // The RTX stream is configured but its status is not set yet, so the first resend goes out on
  // the media SSRC.
  sender_->SetRtxSsrc(kSenderRtxSsrc);
  sender_->SetRtxPayloadType(kSenderRtxPayloadType, kSenderPayloadType);
  auto key = Packet(500, true);
  // The frame type is set on the packet itself because SendDirect does not pass one.
  key->frame_type_ = kVideoFrameKey;
  ASSERT_TRUE(SendDirect(std::move(key)));
  clock_.AdvanceMs(5);
  // Resent as itself: same number, no second frame.
  ASSERT_TRUE(sender_->TimeToSendPacket(kSenderSsrc, 0, 0, true, PacingInfo()));
  // And over RTX, whose own numbers start again at 0.
  sender_->SetRtxStatus(1);
  clock_.AdvanceMs(5);
  ASSERT_TRUE(sender_->TimeToSendPacket(kSenderSsrc, 0, 0, true, PacingInfo()));
  auto delta = Packet(300, true);
  delta->frame_type_ = kVideoFrameDelta;
  ASSERT_TRUE(SendDirect(std::move(delta)));
  StreamDataCounters media, rtx;
  sender_->GetDataCounters(&media, &rtx);
  // The key frame, its resend as itself and the delta frame. The RTX copy is counted on the other
  // stream.
  EXPECT_EQ(3u, media.transmitted.packets);
  EXPECT_EQ(1u, media.retransmitted.packets);
  EXPECT_EQ(1u, rtx.transmitted.packets);
  // None of these packets has padding, so header and payload bytes account for the whole media
  // figure.
  EXPECT_EQ(media.transmitted.zeph_media_bytes,
            media.transmitted.header_bytes + media.transmitted.payload_bytes);
  EXPECT_EQ(0u, media.transmitted.zeph_padding_bytes);
  // The key frame went out three times in total but under one media number, and it counts as one
  // frame.
  EXPECT_EQ(1u, frames_.last.key_frames);
  EXPECT_EQ(1u, frames_.last.delta_frames);
}

TEST_F(RtpSenderTest, ShortAbsSendTimeAndWireFormatReadByTshark) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  Build();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SendDirect(Packet(200 + i)));
    // Spaces the packets out after each send, so the first one still leaves at 1001 ms.
    clock_.AdvanceMs(20);
  }
  ::test::ScopedTempDir dir;
  const std::string pcap = dir.path() + "/rtp.pcap";
  ASSERT_TRUE(transport_.WritePcap(pcap));
  std::string error;
  const auto rows =
      ::test::TsharkFields(pcap, {"-d", "udp.port==5004,rtp"},
                           {"rtp.seq", "rtp.ssrc", "rtp.ext.profile",
                            "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
                            "rtp.ext.rfc5285.data", "frame.len", "_ws.expert"},
                           &error);
  ASSERT_EQ(5u, rows.size()) << error;
  size_t bytes = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(i), rows[i][0]);
    EXPECT_EQ("0x11223344", rows[i][1]);
    // 0xBEDE marks the one-byte form of RTP header extensions.
    EXPECT_EQ("0xbede", rows[i][2]);
    EXPECT_EQ("3,1,5", rows[i][3]) << ::testing::PrintToString(rows[i]);
    EXPECT_EQ("3,3,2", rows[i][4]);  // decoded from the length fields 2, 2, 1
    EXPECT_EQ("", rows[i][7]);
    // frame.len is the whole IP packet; taking off 20 bytes of IPv4 and 8 of UDP leaves the RTP
    // size.
    bytes += std::stoul(rows[i][6]) - 28;  // IPv4 + UDP headers
  }
  // Abs-send-time (6.18 seconds) at 1001 ms, offset 0, transport-wide 0.
  EXPECT_EQ("040106,000000,0000", rows[0][5]);
  StreamDataCounters media, rtx;
  sender_->GetDataCounters(&media, &rtx);
  EXPECT_EQ(5u, media.transmitted.packets);
  // Ties the sender's byte counter to what an independent reader found on the wire.
  EXPECT_EQ(bytes, media.transmitted.TotalBytes());
}

TEST_F(RtpSenderTest, AbsSendTimeIsSixPointEighteenSeconds) {
  // Uses its own clock and sender because Build would move the time to 1001 ms. The send has to
  // happen at exactly one second for a round result.
  rtc::ScopedSimulatedClock clock(1000);
  RTPSender::Configuration config;
  config.clock = clock.clock();
  config.outgoing_transport = &transport_;
  config.retransmission_rate_limiter = &limiter_;
  config.link_status = &context_;
  RTPSender sender(config);
  sender.SetSSRC(1);
  sender.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime,
                                    kAbsSendTimeId);
  auto packet = sender.AllocatePacket();
  packet->SetPayloadSize(10);
  sender.AssignSequenceNumber(packet.get());
  ASSERT_TRUE(sender.SendToNetwork(std::move(packet), kDontRetransmit, 0));
  RtpPacketReceived parsed;
  RtpHeaderExtensionMap map;
  map.RegisterByType(kAbsSendTimeId, kRtpExtensionAbsoluteSendTime);
  // The extension map has to be in place before parsing, because the wire holds just the id and
  // not the extension type.
  parsed.AdoptExtensionMap(map);
  const auto bytes = transport_.sent().back().bytes;
  ASSERT_TRUE(parsed.Parse(bytes.data(), bytes.size()));
  uint32_t abs_send_time = 0;
  ASSERT_TRUE(parsed.GetExtension<AbsoluteSendTime>(&abs_send_time));
  // The format has 18 fraction bits, so one second is 1 << 18, or 0x040000. At 1001 ms the same
  // rule gives 262406, or 0x040106, the value the tshark test expects.
  EXPECT_EQ(0x040000u, abs_send_time);
}

// The limits are exclusive: at level 0 a buffer of 1000 ms is tolerated and 1001 is cleaned, at
// level 3 the step lies between 2500 and 2501. With the low bandwidth switch on, the pacer's queue
// wait must exceed 1000 ms as well.
TEST_F(RtpSenderTest, QueueWatchThresholdsFollowTheSwitches) {
  Build();
  const struct {
    int32_t clean_level;
    bool low_bw;
    int32_t video_buffer_ms;
    int64_t queue_wait_ms;
    bool cleans;
  } kCases[] = {
      {0, false, 1000, 0, false},   {0, false, 1001, 0, true},
      {3, false, 2500, 0, false},   {3, false, 2501, 0, true},
      {0, true, 1001, 1000, false}, {0, true, 1001, 1001, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.clean_level << " " << c.low_bw << " "
                                      << c.video_buffer_ms);
    ::test::LogRecorder log(rtc::LS_INFO);
    gray_switches.bbr_video_clean_level() = c.clean_level;
    gray_switches.enable_low_bw_for_min_pacing = c.low_bw;
    context_.video_buffer_ms = c.video_buffer_ms;
    pacer_.video_queue_wait_ms = c.queue_wait_ms;
    // The pacer keeps a running count over all cases, so each case compares with the value before
    // its own send.
    const int before = pacer_.clean_all_requests;
    ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3,
                                       kVideoFrameDelta, false));
    EXPECT_EQ(before + (c.cleans ? 1 : 0), pacer_.clean_all_requests.load());
    // A clean-up outside the low bandwidth case happens without this log line.
    EXPECT_EQ(c.cleans && c.low_bw ? 1 : 0,
              log.Count("CleanPacedAllVideoBuffer Becase  VideoBufferTime "
                        "big than 1000ms"));
  }
}

TEST_F(RtpSenderTest, KeyFrameCleanLimitOnAScreenStream) {
  Build();
  gray_switches.key_and_ltr_clean_param = 6;  // 800 ms, x3 on screen
  // The limit is 800 x 3 = 2400 ms on a screen stream. A buffer of exactly that length is kept,
  // and one millisecond more triggers the clean-up.
  for (int32_t buffer : {2400, 2401}) {
    SCOPED_TRACE(buffer);
    context_.screen_buffer_ms = buffer;
    const size_t before = pacer_.drop_requests().size();
    auto packet = Packet();
    ASSERT_TRUE(sender_->SendToNetwork(std::move(packet), kAllowRetransmission,
                                       3, kVideoFrameKey, true));
    const auto drops = pacer_.drop_requests();
    if (buffer == 2400) {
      EXPECT_EQ(before, drops.size());
    } else {
      // One oversized key frame leads to three drop requests; the test pins down the count and the
      // last of them.
      ASSERT_EQ(before + 3, drops.size());
      EXPECT_EQ((std::pair<bool, int32_t>{true, 0}), drops.back());
    }
  }
}

TEST_F(RtpSenderTest, VideoDroppedAtMostOncePerInterval) {
  Build();
  // Sending is what makes the sender look at the pacer's last clean time, so a changed time has no
  // effect until the next send.
  auto send = [&] {
    ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3,
                                       kVideoFrameDelta, false));
  };
  // The first two sends only learn the pacer's clean time (none, then 1000).
  send();
  pacer_.last_clean_time_ms = 1000;
  send();
  EXPECT_FALSE(sender_->TakeVideoDroppedFlag());
  clock_.AdvanceMs(600);
  // The clean time differs from the 1000 learned before, so the send at 1601 ms raises the flag.
  // Taking the flag also clears it, which is why the second call returns false.
  pacer_.last_clean_time_ms = 1500;
  send();
  EXPECT_TRUE(sender_->TakeVideoDroppedFlag());
  EXPECT_FALSE(sender_->TakeVideoDroppedFlag());
  clock_.AdvanceMs(500);
  // Another clean-up, but 2101 ms is exactly 500 after the last report, and the interval has to be
  // exceeded. One millisecond later it is.
  pacer_.last_clean_time_ms = 2000;
  send();
  EXPECT_FALSE(sender_->TakeVideoDroppedFlag());
  // The clean-up inside the interval is reported once it has passed, with
  // no further clean-up needed.
  clock_.AdvanceMs(1);
  send();
  EXPECT_TRUE(sender_->TakeVideoDroppedFlag());
  // A report not taken yet survives a second clean-up inside the interval.
  clock_.AdvanceMs(600);
  pacer_.last_clean_time_ms = 3000;
  send();
  clock_.AdvanceMs(100);
  pacer_.last_clean_time_ms = 3100;
  // This clean-up comes 100 ms after the last report. It neither clears the waiting flag nor adds
  // a second one, so one take returns true and the next false.
  send();
  EXPECT_TRUE(sender_->TakeVideoDroppedFlag());
  EXPECT_FALSE(sender_->TakeVideoDroppedFlag());
}

// The pacer thread sends, the RTCP thread asks for resends and a third
// thread reconfigures: no deadlock, no sanitizer report.
TEST_F(RtpSenderTest, PacerRtcpAndConfigurationThreadsMeet) {
  Build();
  sender_->SetRtxSsrc(kSenderRtxSsrc);
  sender_->SetRtxPayloadType(kSenderRtxPayloadType, kSenderPayloadType);
  // Queues numbers 0 to 199. The recording pacer does not send them; the pacer thread below does.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sender_->SendToNetwork(Packet(), kAllowRetransmission, 3,
                                       kVideoFrameDelta, false));
  }
  // Set by the pacer thread when it has finished; the other two threads run until they see it, so
  // they overlap with the sends.
  std::atomic<bool> done{false};
  std::thread pacer([&] {
    for (uint16_t s = 0; s < 200; ++s)
      sender_->TimeToSendPacket(kSenderSsrc, s, 0, false, PacingInfo());
    done = true;
  });
  std::thread rtcp([&] {
    uint16_t s = 0;
    // Cycles through the same 200 numbers and may ask for one that has not been sent yet. The
    // results are ignored, because they depend on timing.
    while (!done)
      sender_->TimeToSendPacket(kSenderSsrc, s++ % 200, 0, true, PacingInfo());
  });
  std::thread config([&] {
    int i = 0;
    while (!done) {
      // Switches RTX on and off, so resends land on either stream during the run.
      sender_->SetRtxStatus(i++ % 2);
      sender_->SetMaxRtpPacketSize(1200 + i % 100);
      sender_->BitrateSent();
    }
  });
  // All three threads use locals by reference and have to be joined before the test returns.
  pacer.join();
  rtcp.join();
  config.join();
  StreamDataCounters media, rtx;
  sender_->GetDataCounters(&media, &rtx);
  // The 200 first sends are certain, while the number of resends varies from run to run. The test
  // therefore adds both streams and checks a lower bound.
  EXPECT_GE(media.transmitted.packets + rtx.transmitted.packets, 200u);
}

}  // namespace
}  // namespace webrtc_qos
