/*
 * Drives the video send stream against a fake transport and checks what leaves it and what its
 * statistics say. Two tests call the building blocks directly: the scan that splits an encoded
 * frame into units, and the step that fills the RTP video header. The others go through a fixture
 * that wires a stream to a transport controller, hands it frames synchronously and counts the
 * captured packets. Time comes from a simulated clock where intervals matter, and that clock has
 * to exist before the fixture does. Field trials and switches are process-wide state, so they are
 * set before the stream is constructed.
 */
#include "rqse/video/video_send_stream_impl.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/field_trial.h"
#include "base/testing/h264_fixtures.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/gray_config.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "rqse/video/nalu_fragmentation.h"
#include "rqse/video/payload_router.h"
#include "rqse/video_coding/encoded_image.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_video_send_stream {

// Each case lists the units as offset and length pairs, start codes excluded. In the 20-byte
// example the first code fills bytes 0 to 3 and the second 10 to 12, so the units are 4 to 9
// (length 6) and 13 to 19 (length 7).
TEST(VideoSendStreamTest, FindsUnitsBetweenStartCodes) {
  using Units = std::vector<std::pair<uint64_t, uint64_t>>;
  // Each pair gives a position and the number of zeros written there before the closing 1: {10, 2}
  // writes 0, 0, 1 at bytes 10 to 12. The filler 0x55 cannot be taken for part of a start code.
  // Nothing checks the bounds, so position plus zeros must stay below size.
  auto with_codes = [](size_t size, std::vector<std::pair<size_t, int>> codes) {
    std::vector<uint8_t> b(size, 0x55);
    for (auto [at, zeros] : codes) {
      for (int i = 0; i < zeros; ++i)
        b[at + i] = 0;
      b[at + zeros] = 1;
    }
    return b;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    Units units;
  } kCases[] = {
      {"the 20-byte example",
       with_codes(20, {{0, 3}, {10, 2}}),
       {{4, 6}, {13, 7}}},
      {"one zero joins the start code",
       with_codes(20, {{0, 2}, {9, 3}}),
       {{3, 6}, {13, 7}}},
      {"further zeros stay in the unit before",
       with_codes(20, {{0, 2}, {8, 4}}),
       {{3, 6}, {13, 7}}},
      {"three bytes hold nothing", {0, 0, 1}, {}},
      {"no start code", std::vector<uint8_t>(64, 0x55), {}},
      {"zeros only", std::vector<uint8_t>(64, 0), {}},
      {"an empty unit is left out", with_codes(12, {{0, 2}, {3, 2}}), {{6, 6}}},
      {"a start code at the end", with_codes(10, {{0, 2}, {7, 2}}), {{3, 4}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NaluFragmentation frag;
    // The scan reports success exactly when it found a unit with content, so a buffer without a
    // start code and one that is too short both give false.
    EXPECT_EQ(!c.units.empty(),
              ScanAnnexB(c.bytes.data(), c.bytes.size(), &frag));
    Units got;
    // size() bounds the valid entries; the arrays behind it may hold more, as the resize steps
    // below show.
    for (size_t i = 0; i < frag.size(); ++i)
      got.emplace_back(frag.offsets[i], frag.lengths[i]);
    EXPECT_EQ(c.units, got);
  }
  // Shrinking lowers the count but leaves the stored values. An entry regained by growing may
  // therefore hold an old offset, and code that reuses the object has to write each entry it adds.
  NaluFragmentation grown;
  grown.Resize(3);
  grown.offsets[2] = 9;
  grown.Resize(1);
  grown.Resize(5);
  EXPECT_EQ(9u, grown.offsets[2]);  // kept: growth never clears
  EXPECT_EQ(0u, grown.offsets[4]);
}

TEST(VideoSendStreamTest, HeaderByCodecWithTrackKindAndSaturatedTiming) {
  const struct {
    uint32_t codec;
    uint8_t kind;
    RtpVideoCodecTypes type;
    uint8_t fifth;
  } kCases[] = {{2, 2, kRtpVideoH264, 2},
                {3, 1, kRtpVideoHEVC, 1},
                {2, 0, kRtpVideoH264, 0},  // screen share is sent as 0
                {8, 2, kRtpVideoGeneric, 0},
                {7, 2, kRtpVideoNone, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.codec);
    EncodedImage image;
    image.capture_time_ms = 1000;
    image.timing_present = 1;
    image.timing_ms[0] = 900;     // before capture: 0
    image.timing_ms[1] = 100000;  // beyond 16 bits: 65535
    image.rotation = 90;
    CodecSpecificHeader codec;
    codec.codec_type = c.codec;
    codec.temp_idx = 0xff;  // -1, sign-extended
    codec.pic_id = 77;
    codec.ref_pic_delta = -3;  // the codec's own figure, sign-extended
    codec.header[1] = 1;
    codec.key = true;
    NaluFragmentation frag;
    frag.track_kind = c.kind;
    RTPVideoHeader h;
    PayloadRouter::BuildVideoHeader(image, codec, frag, &h);
    EXPECT_EQ(c.type, h.codec);
    EXPECT_EQ(c.fifth, h.last_mark);
    // Deltas count from the capture time and are clamped to 16 bits: 900 - 1000 is negative and
    // gives 0, while 100000 - 1000 = 99000 exceeds the range and gives 65535. Plain truncation
    // would turn both into plausible but false times.
    EXPECT_EQ(0, h.video_timing.encode_start_delta_ms);
    EXPECT_EQ(65535, h.video_timing.encode_finish_delta_ms);
    EXPECT_EQ(90, h.rotation);
    // The codec's own fields are checked for these two types; for the others the test makes no
    // statement about them.
    if (c.type == kRtpVideoH264 || c.type == kRtpVideoHEVC) {
      EXPECT_EQ(-1, h.temporal_id);
      EXPECT_EQ(77, h.picture_id);
      EXPECT_EQ(-3, h.ref_picid_delta);
      EXPECT_EQ(1, h.non_stand_scc);
      EXPECT_EQ(1, h.keyframe_mark);
    }
  }
}

class VideoStatEvents : public rqse_qos::StatEventCallback {
 public:
  void OnFirstPacketPubVideo(uint32_t cost, uint32_t ssrc) override {
    // Stored as cost, then SSRC, so a test finds the SSRC in second.
    first_packets.emplace_back(cost, ssrc);
  }
  void OnFirstPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {}
  void OnFirstKeyPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {
  }
  void OnFirstFramePubVideo(uint32_t cost, uint32_t ssrc) override {
    first_frames.emplace_back(cost, ssrc);
  }
  void OnFirstFrameSubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketPubAudio(uint32_t, uint32_t) override {}
  void OnFirstFrameSubAudio(uint32_t, uint32_t) override {}
  void OnFirstFramePubAudio(uint32_t, uint32_t) override {}
  void OnFirstPacketSubAudio(uint32_t, int64_t, uint32_t) override {}
  void OnValueEvent9(uint32_t, uint32_t) override {}
  void OnValueEvent10(uint32_t, uint32_t) override {}
  std::vector<std::pair<uint32_t, uint32_t>> first_frames, first_packets;
};

// A camera track on a real transport controller (no pacer), sending into a
// capture.
class VideoStreamFixture {
 public:
  explicit VideoStreamFixture(
      int32_t kind = 2,
      bool large_history = false,
      std::vector<std::pair<std::string, int32_t>> more_extensions = {})
      : state_(&context) {
    // Without this switch the tests could not count packets right after handing in a frame.
    gray_switches.enable_bbr = 0;  // packets leave at once
    context.large_packet_history = large_history;
    transport = std::make_unique<RtpTransportControllerSend>(
        webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
        &context, 4);
    config.ssrc = 0x5678;
    config.track_name = "halden_video_camera_large";
    config.stream_type = kind;
    config.cname = "cname";
    config.context = &context;
    // Ids 3 and 5 are taken here, and the caller's extensions are appended after them, so a
    // repeated id collides with one of these.
    config.extensions = {{kTransportSequenceNumberUri, 3},
                         {kVideoContentTypeUri, 5}};
    config.extensions.insert(config.extensions.end(), more_extensions.begin(),
                             more_extensions.end());
    config.payload_name = "H264";
    config.pt = 96;
    config.red_pt = 0;
    config.fec_pt = 0;
    config.def_bw = 800000;
    config.min_bw = 100000;
    config.width = 640;
    config.height = 360;
    config.fps = 20;
    config.stat_event = &events;
    config.transport = &capture;
    stream =
        std::make_unique<VideoSendStreamImpl>(config, nullptr, transport.get());
  }

  bool Send(const std::vector<uint8_t>& bytes, bool key, uint8_t qp) {
    EncodedImage image;
    // The image borrows the caller's bytes and its buffer pointer is not const, hence the cast;
    // the vector has to live through the call.
    image.buffer = const_cast<uint8_t*>(bytes.data());
    image.length = bytes.size();
    image.size = bytes.size();
    // 4500 ticks are 50 ms at the 90 kHz video clock, one frame at 20 fps. The step is fixed per
    // call and does not follow the simulated clock.
    image.timestamp = ++ts_ * 4500;
    image.capture_time_ms = rtc::TimeMillis();
    image.frame_type = key ? EncodedImage::kKey : EncodedImage::kDelta;
    CodecSpecificHeader header;
    header.codec_type = 2;
    header.key = key;
    rqse_video_frame extra{};
    // The QP reaches the stream through this side record, and GetStats averages it.
    extra.frame_byte = qp;
    return stream->onEncodedFrame(image, header, nullptr, &extra);
  }

  size_t RtpPackets() const {
    size_t n = 0;
    // RTCP is left out so that reports cannot disturb comparisons of media packets.
    for (const auto& s : capture.sent())
      n += !s.rtcp;
    return n;
  }

  // The record first: the saved state copies it when constructed.
  rqse_context context;
  testing::ScopedRqseState state_;
  VideoStatEvents events;
  testing::CaptureTransport capture;
  std::unique_ptr<RtpTransportControllerSend> transport;
  VideoSendStreamConfig config;
  // Declared after the context, events, capture and controller it is given pointers to, so it is
  // destroyed before them.
  std::unique_ptr<VideoSendStreamImpl> stream;
  uint32_t ts_ = 0;
};

std::vector<uint8_t> KeyFrameBytes() {
  tavo_test::X264Settings s;
  s.width = 160;
  s.height = 96;
  s.frames = 2;
  s.bframes = 0;
  const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
  // The parameter sets go ahead of the first frame's units, as a decoder needs them before the
  // slices.
  std::vector<uint8_t> out;
  for (const auto& n : x.headers)
    out.insert(out.end(), n.bytes.begin(), n.bytes.end());
  for (const auto& n : x.frames[0].nals)
    out.insert(out.end(), n.bytes.begin(), n.bytes.end());
  return out;
}

TEST(VideoSendStreamTest, FramesBeforeStartAndAfterStopAreDropped) {
  rtc::ScopedSimulatedClock clock(100000);
  VideoStreamFixture f;
  const std::vector<uint8_t> key = KeyFrameBytes();
  // True here means the frame was not refused; it does not mean that it was sent. The same holds
  // after ClearStarted below.
  EXPECT_TRUE(f.Send(key, true, 30));
  EXPECT_EQ(0u, f.RtpPackets());
  VideoSendStreamStats s;
  f.stream->GetStats(&s, false);
  EXPECT_EQ(0u, s.frames_encoded);
  EXPECT_EQ(0u, s.avg_qp);
  EXPECT_EQ(0, s.frame_count_interval_max_ms);
  EXPECT_EQ(0, s.frame_count_interval_min_ms);

  f.stream->Start();
  EXPECT_TRUE(f.Send(key, true, 30));
  const size_t sent = f.RtpPackets();
  EXPECT_GT(sent, 0u);
  ASSERT_EQ(1u, f.events.first_frames.size());
  ASSERT_EQ(1u, f.events.first_packets.size());
  EXPECT_EQ(f.config.ssrc, f.events.first_packets[0].second);

  f.stream->ClearStarted();
  EXPECT_TRUE(f.Send(key, true, 30));
  EXPECT_EQ(sent, f.RtpPackets());
}

// GetStats with reset set reports the totals and then takes them as the new baseline; later calls
// report the difference from it. Without reset the baseline stays where it is.
TEST(VideoSendStreamTest, StatisticsAgainstTheResetCopies) {
  rtc::ScopedSimulatedClock clock(100000);
  tavo_test::ScopedLogCapture log;
  VideoStreamFixture f;
  f.stream->Start();
  const std::vector<uint8_t> key = KeyFrameBytes();
  ASSERT_TRUE(f.Send(key, true, 30));
  clock.AdvanceMs(50);
  ASSERT_TRUE(f.Send(key, false, 20));
  EXPECT_TRUE(log.Contains("[first_frame] v_key_frame ssrc:"));
  // Refused whole, counted, nothing sent of it.
  const size_t before = f.RtpPackets();
  // The bytes hold no start code. QP 40 would raise the average to 30, and the unmoved clock would
  // add an interval of 0, so the figures checked below also show that the refused frame stays out
  // of them.
  EXPECT_FALSE(f.Send(std::vector<uint8_t>(500, 0x55), false, 40));
  EXPECT_TRUE(log.Contains("Start code is not found!"));
  EXPECT_EQ(before, f.RtpPackets());

  // Without the pacer the sender leaves frame counting to the frame-aware
  // path: report the module's counts directly.
  FrameCounts counts;
  counts.key_frames = 1;
  counts.delta_frames = 1;
  f.stream->FrameCountUpdated(counts, f.config.ssrc);
  VideoSendStreamStats s;
  f.stream->GetStats(&s, /*reset=*/true);
  EXPECT_EQ(2u, s.frames_encoded);
  // (30 + 20) / 2 = 25.
  EXPECT_EQ(25u, s.avg_qp);
  // Bytes times 8 over 1000 is bytes over 125, divided after summing both frames.
  EXPECT_EQ(2 * key.size() / 125, s.encoded_kbits);
  EXPECT_EQ(50, s.frame_interval_max_ms);
  EXPECT_EQ(50, s.frame_interval_min_ms);
  EXPECT_EQ(1u, s.key_frames);
  EXPECT_EQ(1u, s.delta_frames);
  EXPECT_EQ(before, s.rtp_ct);
  EXPECT_EQ(1u, s.refused_frames);

  f.stream->GetStats(&s, false);
  EXPECT_EQ(0u, s.frames_encoded);
  EXPECT_EQ(25u, s.avg_qp);  // unchanged without frames
  EXPECT_EQ(0u, s.encoded_kbits);
  EXPECT_EQ(0u, s.rtp_ct);
  EXPECT_EQ(0u, s.key_frames);
  // -1 stands for no interval measured since the reset, which keeps it apart from a real interval
  // of 0.
  EXPECT_EQ(-1, s.frame_interval_max_ms);
  // The module reports running totals: 3 now against 1 at the reset gives 2 key frames, and the
  // delta count, still 1, gives 0.
  counts.key_frames = 3;
  f.stream->FrameCountUpdated(counts, f.config.ssrc);
  f.stream->GetStats(&s, false);
  EXPECT_EQ(2u, s.key_frames);
  EXPECT_EQ(0u, s.delta_frames);

  // A counter without NACK packets does not replace the stored one.
  RtcpPacketTypeCounter nacks;
  nacks.nack_packets = 4;
  nacks.nack_requests = 9;
  f.stream->RtcpPacketTypesCounterUpdated(f.config.ssrc, nacks);
  RtcpPacketTypeCounter none;
  none.nack_requests = 100;
  f.stream->RtcpPacketTypesCounterUpdated(f.config.ssrc, none);
  f.stream->GetStats(&s, false);
  EXPECT_EQ(4u, s.nack_ct);
  EXPECT_EQ(9u, s.nack_requests);
}

TEST(VideoSendStreamTest, ModuleSetUpFollowsContextAndTrial) {
  // Clears the process-wide trial string when the scope ends, so one case cannot leak into the
  // next. It is declared before the fixture because the stream registers its extensions while it
  // is constructed.
  struct Trials {
    explicit Trials(const char* t) {
      webrtc::field_trial::InitFieldTrialsFromString(t);
    }
    ~Trials() { webrtc::field_trial::InitFieldTrialsFromString(nullptr); }
  };
  // The value is matched by its beginning: "Enabled-x" switches the extension on, while an absent
  // trial or "Disabled" leaves it off. The transport sequence number is registered in each case.
  for (const char* trial : {"", "WebRTC-VideoContentTypeExtension/Disabled/",
                            "WebRTC-VideoContentTypeExtension/Enabled-x/"}) {
    SCOPED_TRACE(trial);
    Trials t(trial);
    VideoStreamFixture f;
    EXPECT_EQ(
        std::string(trial).find("Enabled") != std::string::npos,
        f.stream->rtp_rtcp()->rtp_sender()->IsRtpHeaderExtensionRegistered(
            kRtpExtensionVideoContentType));
    EXPECT_TRUE(
        f.stream->rtp_rtcp()->rtp_sender()->IsRtpHeaderExtensionRegistered(
            kRtpExtensionTransportSequenceNumber));
    EXPECT_EQ(1200u, f.stream->rtp_rtcp()->MaxRtpPacketSize());
  }
  // The history a NACK can reach: larger when the call asks for it.
  for (const bool large : {false, true}) {
    VideoStreamFixture f(2, large);
    EXPECT_EQ(
        large ? 1000u : 600u,
        f.stream->rtp_rtcp()->rtp_sender()->PacketHistorySizeForTesting());
  }
}

TEST(VideoSendStreamTest, RefusedHeaderExtensionStopsTheProcess) {
  // The threadsafe style runs the binary afresh for the dying child instead of continuing from a
  // bare fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Id 3 is taken by the transport sequence number, so the module refuses it.
  EXPECT_DEATH(
      {
        VideoStreamFixture f(2, false, {{kAbsSendTimeUri, 3}});
      },
      "Check failed: 0 == rtp_rtcp_module_->"
      "RegisterSendRtpHeaderExtension\\( "
      "StringToRtpExtensionType\\(extension\\), id\\)");
}

}  // namespace webrtc_qos::test_video_send_stream
