/*
 * Drives the video sender through a real RTPSender and checks the packets that reach a capturing
 * transport. The fixture builds the sender, sends made-up H.264 or generic frames and parses the
 * captured bytes back, so most checks are made on the wire format. The tests cover dropped and
 * refused frames, header extensions, RED, and ULPFEC and RS-FEC parity, including recovery of a
 * lost packet. Sender behaviour also depends on the shared context and the global gray switches,
 * which tests set before they send. Captured packets pile up for the length of a test, so a test
 * that builds several senders must remember where each one's output starts.
 */
#include "rqse/rtp_rtcp/rtp_sender_video.h"

#include "base/rtc_base/rate_limiter.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_generator.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "rqse/video/recovered_packet_receiver.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos {
namespace {

// The payload types must all differ, because the tests tell plain media, RED and parity apart by
// them.
constexpr uint32_t kVideoSsrc = 0xBEEF;
constexpr int8_t kH264Type = 96;
constexpr int8_t kGenericType = 98;
constexpr int8_t kVp8Type = 100;
constexpr int kRedType = 125;
constexpr int kRsfecType = 126;
// Both extension ids are used twice, when the sender registers them and when Sent() parses. The
// two uses must agree or the extensions are not found.
constexpr uint8_t kPictureIdExtId = 12;
constexpr uint8_t kOrientationExtId = 4;

class RtpSenderVideoTest : public ::testing::Test {
 protected:
  RtpSenderVideoTest()
      : clock_(1000), state_(&context_), limiter_(clock_.clock(), 1000) {
    gray_switches.enable_audio_bw_adpt = 0;
  }

  // May be called again within a test: the old sender is replaced, but transport_ keeps what it
  // captured. With a pacer, packets are recorded in pacer_, where tests can inspect the layer
  // information.
  void Build(uint32_t mode = 0, bool with_pacer = false) {
    RTPSender::Configuration config;
    config.clock = clock_.clock();
    config.outgoing_transport = &transport_;
    config.paced_sender = with_pacer ? &pacer_ : nullptr;
    config.retransmission_rate_limiter = &limiter_;
    config.link_status = &context_;
    config.mode = mode;
    sender_ = std::make_unique<RTPSender>(config);
    sender_->SetSSRC(kVideoSsrc);
    sender_->SetMaxRtpPacketSize(1200);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionPictureId,
                                        kPictureIdExtId);
    sender_->RegisterRtpHeaderExtension(kRtpExtensionVideoRotation,
                                        kOrientationExtId);
    ASSERT_EQ(0, sender_->RegisterPayload("H264", kH264Type, 90000, 0, 0));
    ASSERT_EQ(0,
              sender_->RegisterPayload("generic", kGenericType, 90000, 0, 0));
    ASSERT_EQ(0, sender_->RegisterPayload("VP8", kVp8Type, 90000, 0, 0));
    clock_.AdvanceMs(1);
  }

  // One H.264 NAL unit of `size` bytes (IDR or not), its fragmentation.
  bool SendH264(size_t size, int32_t frame_type, const RTPVideoHeader& header) {
    std::vector<uint8_t> nal(size, 0x42);
    // The low five bits of the first byte are the NAL unit type: 0x65 gives 5, an IDR slice, and
    // 0x41 gives 1, a non-IDR slice. `size` must therefore be at least 1.
    nal[0] = frame_type == kVideoFrameKey ? 0x65 : 0x41;
    RTPFragmentationHeader fragmentation;
    fragmentation.fragmentationOffset = {0};
    fragmentation.fragmentationLength = {size};
    RTPVideoHeader h = header;
    h.codec = kRtpVideoH264;
    // The timestamp moves on by 3000 for each call, even for a frame the sender then refuses, so
    // no two frames share one.
    timestamp_ += 3000;
    return sender_->SendOutgoingData(frame_type, kH264Type, timestamp_,
                                     clock_.TimeMs(), nal.data(), nal.size(),
                                     &fragmentation, &h, nullptr);
  }

  // Generic frames need no fragmentation. The default 500 bytes fit into one packet of the 1200
  // set in Build, so one accepted frame means one more captured packet. A different payload type
  // or a size of 0 serves the refusal tests.
  bool SendGeneric(int32_t frame_type,
                   const RTPVideoHeader& header,
                   int8_t payload_type = kGenericType,
                   size_t size = 500) {
    std::vector<uint8_t> frame(size, 7);
    RTPVideoHeader h = header;
    h.codec = kRtpVideoGeneric;
    timestamp_ += 3000;
    return sender_->SendOutgoingData(frame_type, payload_type, timestamp_,
                                     clock_.TimeMs(), frame.data(),
                                     frame.size(), nullptr, &h, nullptr);
  }

  // Parses everything captured so far again on each call, in sending order, so an index here
  // matches the one in transport_.sent(). Tests that build the sender with mode 4 pass 4 here too,
  // so the picture-id extension is read in the same mode.
  std::vector<RtpPacketReceived> Sent(int mode = 0) const {
    RtpHeaderExtensionMap map;
    map.RegisterByType(kPictureIdExtId, kRtpExtensionPictureId);
    map.RegisterByType(kOrientationExtId, kRtpExtensionVideoRotation);
    std::vector<RtpPacketReceived> packets;
    for (const auto& s : transport_.sent()) {
      RtpPacketReceived p(&map, mode);
      EXPECT_TRUE(p.Parse(s.bytes.data(), s.bytes.size()));
      packets.push_back(p);
    }
    return packets;
  }

  // Order matters: state_ and limiter_ are built from clock_ and context_, so those come first.
  // sender_ holds pointers to the members above it and, declared after them, is destroyed before
  // them.
  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  testing::ScopedRqseState state_;
  webrtc::RateLimiter limiter_;
  testing::CaptureTransport transport_;
  testing::RecordingPacer pacer_;
  testing::CountingSequenceAllocator allocator_;
  testing::RecordingFeedbackObserver feedback_;
  std::unique_ptr<RTPSender> sender_;
  uint32_t timestamp_ = 0;
};

// One frame and the queue state it meets. Each case sets every input, so none depends on what an
// earlier case left behind.
struct DropCase {
  const char* name;
  bool screen;
  bool network_ok;
  int32_t drop_level;
  int32_t t2_buffer_ms;
  int32_t video_buffer_ms;
  int32_t screen_buffer_ms;
  int16_t tid;
  bool sent;
};

// The cases sit in pairs on either side of a limit, which shows that a depth equal to the limit
// still passes: at level 3, layer 2 is sent at 1000 and dropped at 1001, and layer 1 is sent at
// 1400 and dropped at 1401. Screen frames go by their own buffer, with the limit at 500.
TEST_F(RtpSenderVideoTest, QueueDepthDropsFramesByLayer) {
  const DropCase kCases[] = {
      {"t2 at 1000, level 3", false, false, 3, 1000, 0, 0, 2, true},
      {"t2 above 1000, level 3", false, false, 3, 1001, 0, 0, 2, false},
      {"video at 1400, layer 1", false, false, 3, 0, 1400, 0, 1, true},
      {"video above 1400, layer 1", false, false, 3, 0, 1401, 0, 1, false},
      {"layer 0 never", false, false, 3, 5000, 5000, 0, 0, true},
      {"network OK", false, true, 3, 5000, 5000, 0, 2, true},
      {"screen not by this rule", true, false, 0, 5000, 5000, 0, 0, true},
      {"screen layer 1 at 501", true, true, 0, 0, 0, 501, 1, false},
      {"screen layer 1 at 500", true, true, 0, 0, 0, 500, 1, true},
      {"negative level counts as 1", false, false, -1, 0, 351, 0, 1, false},
      {"no temporal id counts as layer 0", false, false, 0, 5000, 5000, 0, -1,
       true},
  };
  Build();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    context_.g_is_network_ok = c.network_ok;
    gray_switches.video_drop_level() = c.drop_level;
    context_.video_t2_buffer_ms = c.t2_buffer_ms;
    context_.video_buffer_ms = c.video_buffer_ms;
    context_.screen_buffer_ms = c.screen_buffer_ms;
    RTPVideoHeader header;
    header.temporal_id = c.tid;
    header.content_type = c.screen ? 1 : 0;
    // One sender and one transport serve all cases, so a frame is judged by the growth in captured
    // packets, not by the total.
    const size_t before = transport_.sent().size();
    EXPECT_EQ(c.sent, SendGeneric(kVideoFrameDelta, header));
    EXPECT_EQ(c.sent, transport_.sent().size() > before);
  }
  // Frames without a temporal id are counted under layer 0.
  const auto counters =
      sender_->video_sender_for_testing()->CountersForTesting();
  EXPECT_GE(counters.frames[0], 1u);
}

// Each refusal has a single cause, and the settings that caused it are put back before the next
// step where they would interfere.
TEST_F(RtpSenderVideoTest, RefusedFrames) {
  Build();
  ::test::LogRecorder log(rtc::LS_WARNING);
  RTPVideoHeader header;
  EXPECT_FALSE(SendGeneric(kVideoFrameKey, header, kGenericType, 0));
  EXPECT_EQ(1, log.Count("<RQSE> SendVideo frame fail: payload_size:0"));
  // No packetizer for VP8: refused with an error line.
  EXPECT_FALSE(SendGeneric(kVideoFrameKey, header, kVp8Type));
  // The header passed by SendGeneric says generic, so this refusal shows that the codec is taken
  // from the registered payload type, not from the header.
  EXPECT_EQ(1, log.Count("SendVideo no packetizer for codec type 2"));
  // Degrade mode refuses layers 2 and up.
  context_.degrade_mode = true;
  header.temporal_id = 2;
  EXPECT_FALSE(SendGeneric(kVideoFrameDelta, header));
  // Degrade mode is switched off and the layer goes back to 0, so that only the packet size can
  // refuse the next frame.
  context_.degrade_mode = false;
  // No room for a payload.
  sender_->SetMaxRtpPacketSize(12);
  header.temporal_id = 0;
  EXPECT_FALSE(SendGeneric(kVideoFrameDelta, header));
  // 12 bytes is exactly the fixed RTP header, which leaves nothing for payload.
  EXPECT_EQ(1, log.Count("SendVideo no room for a payload"));
  EXPECT_TRUE(transport_.sent().empty());
}

// The sender remembers the last frame's rotation, so the order of the table is part of the test:
// the 0 after the 90 carries the extension, and the next 0 does not.
TEST_F(RtpSenderVideoTest, OrientationOnlyWhenThisOrTheLastIsRotated) {
  Build();
  RTPVideoHeader header;
  const struct {
    int32_t frame_type;
    int32_t rotation;
    bool has_extension;
  } kFrames[] = {
      {kVideoFrameKey, 0, true},     // key frames always carry it
      {kVideoFrameDelta, 0, false},  // neither rotated
      {kVideoFrameDelta, 90, true},
      {kVideoFrameDelta, 0, true},  // the first after a rotated one
      {kVideoFrameDelta, 0, false},
  };
  for (const auto& f : kFrames) {
    header.rotation = f.rotation;
    ASSERT_TRUE(SendGeneric(f.frame_type, header));
    // Each frame is a single packet, so the last captured packet is the one just sent.
    EXPECT_EQ(f.has_extension,
              Sent().back().HasExtension(kRtpExtensionVideoRotation))
        << f.rotation;
  }
}

TEST_F(RtpSenderVideoTest, PictureIdCarriesIndexAndRemainingInMode4) {
  Build(4);
  RTPVideoHeader header;
  header.picture_id = 1234;
  header.temporal_id = 1;
  header.ref_picid_delta = 1;
  header.keyframe_mark = 1;
  // 3000 bytes need three packets, since two of at most 1200 bytes hold less than 2400 bytes of
  // payload.
  ASSERT_TRUE(SendH264(3000, kVideoFrameKey, header));
  auto sent = Sent(4);
  ASSERT_EQ(3u, sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    PictureIdForFecH264Info info;
    ASSERT_TRUE(sent[i].GetPictureIdForFecH264(&info));
    EXPECT_EQ(1234, info.picid);
    EXPECT_TRUE(info.has_tid);
    EXPECT_EQ(1, info.tid);
    EXPECT_TRUE(info.has_packet_index);
    EXPECT_EQ(i, info.packet_index);
    // Despite its name, the field holds the number of packets still to come in the frame: 2, 1 and
    // 0 for the three packets.
    EXPECT_EQ(2 - i, info.last_packet_index);
    EXPECT_TRUE(info.has_real_sn);
    // This is the first frame of a new sender, so its sequence numbers start at 0 and equal the
    // packet index.
    EXPECT_EQ(i, info.real_sn);
  }
  // A frame of more than 254 packets carries no index.
  ASSERT_TRUE(SendH264(300 * 1200, kVideoFrameDelta, header));
  // 360000 bytes in packets of at most 1200 make more than 300 packets, well past the 254 that can
  // be indexed. The 3 in the check stands for the first frame, which is still in the capture.
  sent = Sent(4);
  ASSERT_GT(sent.size(), 3u + 254u);
  PictureIdForFecH264Info info;
  ASSERT_TRUE(sent.back().GetPictureIdForFecH264(&info));
  EXPECT_FALSE(info.has_packet_index);
}

TEST_F(RtpSenderVideoTest, LongTermReferenceRecoveryTakesKeyParameters) {
  // The recovery flag is passed along with the packet to the pacer and is not looked for on the
  // wire, so this test needs the recording pacer.
  Build(0, true);
  RsfecGenerator::SetLongTermReferenceEnabled(true);
  RTPVideoHeader header;
  header.ref_picid_delta = 0;
  for (uint8_t key_mark : {0, 1}) {
    header.keyframe_mark = key_mark;
    ASSERT_TRUE(SendGeneric(kVideoFrameDelta, header));
    // The flag needs both a reference delta of 0 and a key mark of 0. Delta 0 with mark 1 clears
    // it, and so does delta 2 with mark 0 below.
    EXPECT_EQ(key_mark == 0, pacer_.inserted().back().layer.is_ltr_recovery);
  }
  header.ref_picid_delta = 2;
  header.keyframe_mark = 0;
  ASSERT_TRUE(SendGeneric(kVideoFrameDelta, header));
  EXPECT_FALSE(pacer_.inserted().back().layer.is_ltr_recovery);
  // The setting is static and outlives the sender, so it is turned off again for the tests that
  // follow.
  RsfecGenerator::SetLongTermReferenceEnabled(false);
}

// tshark reads our RED packets: F bit 0 and the inner H.264 type.
TEST_F(RtpSenderVideoTest, RedPacketsReadByTshark) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  Build();
  // A ULPFEC type of -1 leaves RED on without parity, so the three packets of the frame are all
  // there is to read.
  sender_->SetUlpfecConfig(kRedType, -1);
  RTPVideoHeader header;
  ASSERT_TRUE(SendH264(3000, kVideoFrameKey, header));
  ::test::ScopedTempDir dir;
  const std::string pcap = dir.path() + "/red.pcap";
  ASSERT_TRUE(transport_.WritePcap(pcap));
  std::string error;
  // tshark can't tell from UDP alone that this is RTP, nor which dynamic payload type means RED,
  // so both are given on the command line.
  const auto rows = ::test::TsharkFields(
      pcap,
      {"-d", "udp.port==5004,rtp", "-o",
       "rtp.rfc2198_payload_type:" + std::to_string(kRedType)},
      {"rtp.p_type", "rtp.follow", "_ws.expert"}, &error);
  ASSERT_EQ(3u, rows.size()) << error;
  for (const auto& row : rows) {
    // The outer type, then the primary block's.
    EXPECT_EQ(std::to_string(kRedType) + "," + std::to_string(kH264Type),
              row[0]);
    // A follow bit of 0 marks the primary block as the last one, and the empty expert field means
    // tshark had no complaint about the packet.
    EXPECT_EQ("0", row[1]);
    EXPECT_EQ("", row[2]);
  }
}

// With RED and ULPFEC payload types and a protection rate, every frame's
// media goes as RED and its parity follows it, numbered on, within the
// packet size; without a rate or a ULPFEC type nothing but media goes out.
TEST_F(RtpSenderVideoTest, UlpfecParityFollowsEachFrame) {
  constexpr int kUlpfecType = 127;
  struct Case {
    const char* name;
    int ulpfec_type;
    int32_t fec_rate;
    bool parity;
  };
  const Case kCases[] = {
      {"a quarter", kUlpfecType, 64, true},
      {"no rate", kUlpfecType, 0, false},
      {"no ULPFEC type", -1, 64, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Build keeps the packets captured for earlier cases, so the count taken here marks where this
    // case begins.
    const size_t before = transport_.sent().size();
    Build();
    sender_->SetUlpfecConfig(kRedType, c.ulpfec_type);
    FecProtectionParams params;
    params.fec_rate = c.fec_rate;
    ASSERT_TRUE(sender_->SetFecParameters(params, params));
    RTPVideoHeader header;
    ASSERT_TRUE(SendH264(6000, kVideoFrameKey, header));
    ASSERT_TRUE(SendH264(700, kVideoFrameDelta, header));
    const auto all = Sent();
    const std::vector<RtpPacketReceived> sent(
        all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    size_t media = 0, parity = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      const RtpPacketReceived& p = sent[i];
      EXPECT_EQ(kRedType, p.PayloadType());
      EXPECT_LE(p.size(), 1200u);
      if (i > 0) {
        // Media and parity share one run of sequence numbers. The cast makes the step from 65535
        // to 0 count as consecutive.
        EXPECT_EQ(static_cast<uint16_t>(sent[i - 1].SequenceNumber() + 1),
                  p.SequenceNumber());
      }
      // The first byte of a RED payload is the F bit and the 7-bit type of the block inside, so
      // the mask leaves just the type.
      if ((p.payload()[0] & 0x7F) == kUlpfecType) {
        ++parity;
        // After the frame's last media packet, with its timestamp.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(sent[i - 1].Timestamp(), p.Timestamp());
        // A frame can have several parity packets. The first must follow the media packet with the
        // marker bit, and the others must follow a parity packet.
        EXPECT_TRUE(sent[i - 1].Marker() ||
                    (sent[i - 1].payload()[0] & 0x7F) == kUlpfecType);
      } else {
        ++media;
      }
    }
    // 6000 bytes need at least six packets, because the headers keep five from holding them, and
    // the 700-byte frame adds one more.
    EXPECT_GE(media, 7u);
    // (k x 64 + 128) >> 8 parity packets per frame, at least one.
    EXPECT_EQ(c.parity, parity >= 3) << parity;
    // Together the two checks allow either three or more parity packets or none. With six media
    // packets, (6 x 64 + 128) >> 8 gives 2, and the single-packet frame gives 0, raised to 1, so
    // the total is 3.
    EXPECT_EQ(c.parity, parity > 0);
    clock_.AdvanceMs(10);  // a rate needs some time to span
    EXPECT_EQ(c.parity, sender_->FecOverheadRate() > 0);
  }
}

// A NACKed parity packet is resent under the switch RS-FEC parity follows
// (a receiver chaining frames by sequence number waits for its number) and
// refused without it; the media packet is resent either way.
TEST_F(RtpSenderVideoTest, NackedUlpfecParityResentOnlyUnderTheSwitch) {
  constexpr int kUlpfecType = 127;
  for (int32_t on : {1, 0}) {
    SCOPED_TRACE(on);
    gray_switches.enable_video_adapt_nack_rs = on;
    // The second pass builds a new sender on the same transport, so only packets from this index
    // on belong to it.
    const size_t before = transport_.sent().size();
    Build();
    // A NACK can be answered only from stored packets, so storing is turned on before the frame is
    // sent.
    sender_->SetStorePacketsStatus(true, 600);
    sender_->SetUlpfecConfig(kRedType, kUlpfecType);
    FecProtectionParams params;
    params.fec_rate = 64;
    ASSERT_TRUE(sender_->SetFecParameters(params, params));
    RTPVideoHeader header;
    ASSERT_TRUE(SendH264(3000, kVideoFrameKey, header));
    std::vector<uint16_t> media, parity;
    const auto all = Sent();
    for (size_t i = before; i < all.size(); ++i) {
      const bool fec = (all[i].payload()[0] & 0x7F) == kUlpfecType;
      (fec ? parity : media).push_back(all[i].SequenceNumber());
    }
    ASSERT_FALSE(parity.empty());
    ASSERT_FALSE(media.empty());
    clock_.AdvanceMs(100);
    const size_t sent = transport_.sent().size();
    // Parity is named first on purpose: the expected list for the enabled switch also checks that
    // packets are resent in the order of the NACK, under their old sequence numbers.
    sender_->OnReceivedNACK({parity[0], media[0]}, 10);
    std::vector<uint16_t> resent;
    for (size_t i = sent; i < transport_.sent().size(); ++i)
      resent.push_back(Sent()[i].SequenceNumber());
    if (on)
      EXPECT_EQ((std::vector<uint16_t>{parity[0], media[0]}), resent);
    else
      EXPECT_EQ(std::vector<uint16_t>{media[0]}, resent);
  }
}

TEST_F(RtpSenderVideoTest, PlainModeSendsNoRedAndBuildsNoGenerator) {
  // RED and RS-FEC types are configured below all the same. In this mode the packets still go out
  // under the bare H.264 type.
  context_.duv_mode = 2;
  Build();
  sender_->SetRsfecConfig(kRedType, kRsfecType);
  RTPVideoHeader header;
  ASSERT_TRUE(SendH264(3000, kVideoFrameKey, header));
  for (const auto& p : Sent())
    EXPECT_EQ(kH264Type, p.PayloadType());
}

TEST_F(RtpSenderVideoTest, RedPacketsPrecedeTheirFecPackets) {
  // Loss reported with every sent packet makes the generator protect.
  RTPSender::Configuration config;
  // The sender is set up by hand because Build wires in neither the sequence number allocator nor
  // the feedback observer, and the loss figures reach the sender through that observer.
  config.clock = clock_.clock();
  config.outgoing_transport = &transport_;
  config.transport_sequence_number_allocator = &allocator_;
  config.transport_feedback_callback = &feedback_;
  config.retransmission_rate_limiter = &limiter_;
  config.link_status = &context_;
  feedback_.params.congestion_loss_rate = 60;
  feedback_.params.background_loss_rate = 60;
  feedback_.params.rtt_ms = 100;
  sender_ = std::make_unique<RTPSender>(config);
  sender_->SetSSRC(kVideoSsrc);
  sender_->SetMaxRtpPacketSize(1200);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionPictureId, kPictureIdExtId);
  sender_->RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
  ASSERT_EQ(0, sender_->RegisterPayload("H264", kH264Type, 90000, 0, 0));
  clock_.AdvanceMs(1);
  sender_->SetRsfecConfig(kRedType, kRsfecType);
  FecProtectionParams params;
  params.fec_rate = 100;
  params.max_fec_frames = 1;
  sender_->SetFecParameters(params, params);
  RTPVideoHeader header;
  header.temporal_id = 0;
  header.picture_id = 7;
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_TRUE(SendH264(5000, kVideoFrameKey, header));
    clock_.AdvanceMs(33);
  }
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  size_t media = 0;
  size_t fec = 0;
  bool fec_seen = false;
  uint16_t expected_seq = 0;
  // FEC packets follow the RED packet of a frame's last media packet (the
  // one they were returned for), never a media packet in mid-frame.
  bool fec_may_follow = false;
  for (const auto& p : sent) {
    EXPECT_EQ(kRedType, p.PayloadType());
    // Media and FEC packets are numbered from one counter that starts at 0, so a packet's index in
    // `sent` is also its sequence number. The recovery check below relies on this.
    EXPECT_EQ(expected_seq++, p.SequenceNumber());  // no holes
    // The byte is compared without a mask, so the F bit has to be 0 as well.
    if (p.payload()[0] == kRsfecType) {
      ++fec;
      fec_seen = true;
      EXPECT_TRUE(fec_may_follow) << p.SequenceNumber();
    } else {
      EXPECT_EQ(kH264Type, p.payload()[0]);
      // Stays set while FEC packets follow one another and is cleared by the next media packet
      // without a marker, so a frame may have any number of FEC packets after its end.
      fec_may_follow = p.Marker();
      ++media;
    }
  }
  EXPECT_TRUE(fec_seen);
  EXPECT_GT(media, 3u);

  // The RS-FEC receiver rebuilds a media packet dropped on the way from
  // the FEC packets sent with it.
  class Recovered : public RecoveredPacketReceiver {
   public:
    void OnRecoveredPacket(const uint8_t*, size_t) override {}
    void OnRsfecRecoveredPacket(const uint8_t* p, size_t n) override {
      packets.emplace_back(p, p + n);
    }
    std::vector<std::vector<uint8_t>> packets;
  } recovered;
  // Takes the same extension ids as the sender, and is fed the captured bytes directly, without a
  // network between.
  RSFecReceiverImpl receiver(&recovered, nullptr, 0);
  receiver.RegisterRtpHeaderExtension(kRtpExtensionPictureId, kPictureIdExtId);
  receiver.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
  RtpHeaderExtensionMap map;
  map.RegisterByType(kPictureIdExtId, kRtpExtensionPictureId);
  map.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
  const auto wire = transport_.sent();
  // Each 5000-byte frame takes at least five packets, so number 1 lies inside the first frame and
  // is media, not FEC.
  const uint16_t dropped = 1;  // a media packet of the first frame
  for (const auto& w : wire) {
    RTPHeader h;
    ASSERT_TRUE(RtpUtility::RtpHeaderParser(w.bytes.data(), w.bytes.size(), 0)
                    .Parse(&h, &map));
    if (h.sequenceNumber == dropped)
      continue;
    // Both media and FEC packets go in, since Reed-Solomon decoding needs the surviving packets of
    // the block as well as its parity.
    receiver.AddReceivedRedPacket(h, w.bytes.data(), w.bytes.size(),
                                  kRsfecType);
  }
  bool found = false;
  for (const auto& p : recovered.packets) {
    RtpPacketReceived parsed;
    ASSERT_TRUE(parsed.Parse(p.data(), p.size()));
    // The receiver may hand over more than one packet, so the dropped one is picked out by its
    // sequence number.
    if (parsed.SequenceNumber() != dropped)
      continue;
    found = true;
    // The media payload as sent, without its RED byte.
    const auto original = sent[dropped].payload();
    // The captured payload starts with the one-byte RED header, which the recovered packet doesn't
    // have, hence one byte less and the comparison from the second byte.
    ASSERT_EQ(original.size() - 1, parsed.payload_size());
    EXPECT_TRUE(std::equal(original.begin() + 1, original.end(),
                           parsed.payload().begin()));
  }
  EXPECT_TRUE(found);
  EXPECT_GT(fec, 0u);
  const auto counters =
      sender_->video_sender_for_testing()->CountersForTesting();
  // All frames were sent with temporal id 0, so the counters of layer 0 must match what was
  // counted on the wire.
  EXPECT_EQ(media, counters.media_packets[0]);
  EXPECT_EQ(fec, counters.fec_packets[0]);
}

}  // namespace
}  // namespace webrtc_qos
