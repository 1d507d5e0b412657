/*
 * Pulls frames from a receive stream on simulated time and checks which feedback the stream sends,
 * and when. Key-frame packets built from a real x264 encode enter through the demuxer, the tests
 * act as the bridge by calling Decode and OnDecodeResult, and the resulting PLI, RPSI and VBCM
 * blocks are collected by a fake transport. A fake process thread records registrations without
 * running anything, so time moves when a test advances the clock. Each test fills in config_
 * before building the stream, because the stream keeps its own copy. One test goes through a real
 * Call instead, and the last one expects bad decoder lists to end the process.
 */
#include "rqse/video/video_receive_stream_impl.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/testing/h264_fixtures.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/call_factory.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/video/call_stats.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_video_receive_stream {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVrsSsrc = 0x2468;
constexpr uint8_t kVrsPt = 96;
// Configured as the RED type in the fixture; the death test also gives it to H.264 to force a
// clash.
constexpr uint8_t kVrsRedPt = 125;
// The two track names are all that differs between the passes of the screen-share test, so the
// stream has to tell camera from screen by the name.
constexpr char kVrsCamera[] = "halden_video_camera_large";
constexpr char kVrsScreen[] = "halden_video_screen_share";

// Keeps every RTCP block sent: PLIs counted, RPSI and VBCM values listed.
class VrsTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override {
    return true;
  }
  // One call may carry several RTCP blocks back to back, so the loop steps from block to block
  // until the buffer ends or a header fails to parse. Blocks other than payload-specific feedback
  // are passed over.
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    const uint8_t* at = packet;
    const uint8_t* end = packet + length;
    rtcp::CommonHeader h;
    while (at < end && h.Parse(at, end - at)) {
      if (h.type() == rtcp::Psfb::kPacketType) {
        if (h.fmt() == rtcp::Pli::kFeedbackMessageType) {
          ++plis;
        } else if (h.fmt() == rtcp::Rpsi::kFeedbackMessageType) {
          rtcp::Rpsi rpsi;
          if (rpsi.Parse(h))
            rpsis.push_back(rpsi.picture_id());
        } else if (h.fmt() == rtcp::Vbcm::kFeedbackMessageType) {
          rtcp::Vbcm vbcm;
          // Rebuilds the 64-bit form used by the stream's constants: payload type from bit 48,
          // length from bit 32, octets left-aligned in the low 32 bits. For type 5, length 1 and
          // octet 1 the shift is 8 * (4 - 1) = 24, which gives 0x0005000101000000, the camera
          // request.
          if (vbcm.Parse(h)) {
            // The octets go first-octet-first from bit 31 down.
            const uint64_t octets = uint64_t{vbcm.octet_string()}
                                    << (8 * (4 - vbcm.length()));
            vbcm_media_ssrcs.push_back(vbcm.media_ssrc());
            vbcms.push_back(uint64_t{vbcm.payload_type()} << 48 |
                            uint64_t{vbcm.length()} << 32 | octets);
          }
        }
      }
      at = h.NextPacket();
    }
    return true;
  }
  int plis = 0;
  std::vector<uint64_t> rpsis;
  std::vector<uint64_t> vbcms;
  // Runs parallel to vbcms: entry i is the media SSRC that request i was addressed to.
  std::vector<uint32_t> vbcm_media_ssrcs;
};

// Records registrations; runs nothing, so tests stay on simulated time.
class VrsProcessThread : public ProcessThread {
 public:
  void Start() override {}
  void Stop() override {}
  void WakeUp(Module*) override {}
  // The task is destroyed unrun when the argument goes out of scope.
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  void RegisterModule(Module* module, const rtc::Location&) override {
    modules.push_back(module);
  }
  void DeRegisterModule(Module* module) override {
    std::erase(modules, module);
  }
  bool Has(const Module* module) const {
    return std::find(modules.begin(), modules.end(), module) != modules.end();
  }
  // Keeps duplicates, so a module registered twice would show up in the counts the wiring test
  // compares.
  std::vector<Module*> modules;
};

// Keeps the first-frame events as pairs of cost in ms and SSRC, and ignores the rest of the
// callback interface.
class VrsEvents : public rqse_qos::StatEventCallback {
 public:
  void OnFirstPacketPubVideo(uint32_t, uint32_t) override {}
  void OnFirstPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {}
  void OnFirstKeyPacketSubVideo(uint32_t, int64_t, int64_t, uint32_t) override {
  }
  void OnFirstFramePubVideo(uint32_t, uint32_t) override {}
  void OnFirstFrameSubVideo(uint32_t cost_ms, uint32_t ssrc) override {
    first_frames.push_back({cost_ms, ssrc});
  }
  void OnFirstPacketPubAudio(uint32_t, uint32_t) override {}
  void OnFirstFrameSubAudio(uint32_t, uint32_t) override {}
  void OnFirstFramePubAudio(uint32_t, uint32_t) override {}
  void OnFirstPacketSubAudio(uint32_t, int64_t, uint32_t) override {}
  void OnValueEvent9(uint32_t, uint32_t) override {}
  void OnValueEvent10(uint32_t, uint32_t) override {}
  std::vector<std::pair<uint32_t, uint32_t>> first_frames;
};

// An audio partner that counts how often sync asks where it plays.
class VrsAudio : public AudioReceiveStream, public Syncable {
 public:
  int GetAudioFrameWithInfo(webrtc::AudioFrame*, bool*) override { return -1; }
  int id() const override { return 1; }
  std::optional<Info> GetInfo() const override { return std::nullopt; }
  uint32_t GetPlayoutTimestamp() const override {
    ++playout_queries;
    return 0;
  }
  void SetMinimumPlayoutDelay(int) override {}
  // Mutable because the query it counts is a const method.
  mutable int playout_queries = 0;
};

// The key frame (SPS, PPS, IDR) of a tiny x264 stream as RTP packets.
std::vector<Bytes> VrsKeyFramePackets(uint16_t* seq, uint32_t ts) {
  // Encoded once per process and reused by later calls. Only SPS (7), PPS (8) and IDR slices (5)
  // are kept; other NAL units the encoder emits, such as SEI, are left out.
  static const Bytes units_payload = [] {
    tavo_test::X264Settings settings;
    settings.frames = 1;
    settings.bframes = 0;
    const tavo_test::X264Stream x = tavo_test::EncodeX264(settings);
    Bytes annexb;
    auto add = [&](const Bytes& b) {
      annexb.insert(annexb.end(), b.begin(), b.end());
    };
    for (const auto& n : x.headers) {
      if (n.type == 7 || n.type == 8)
        add(n.bytes);
    }
    for (const auto& n : x.frames.at(0).nals) {
      if (n.type == 5)
        add(n.bytes);
    }
    return annexb;
  }();
  // Split the Annex B run into units without start codes.
  std::vector<std::pair<size_t, size_t>> units;
  // Looks for the three-byte start code 00 00 01; a four-byte code is the same with one more zero
  // in front. Take 00 00 00 01 67 AA 00 00 00 01 68: the first code matches at i = 1, so its unit
  // begins at 4. The next matches at i = 7, and as byte 6 is zero the first unit ends at 6,
  // leaving 67 AA. The new unit begins at 10.
  for (size_t i = 0; i + 3 <= units_payload.size();) {
    if (units_payload[i] == 0 && units_payload[i + 1] == 0 &&
        units_payload[i + 2] == 1) {
      if (!units.empty())
        units.back().second = i - (units_payload[i - 1] == 0 ? 1 : 0);
      // The end is provisional: the next start code pulls it back, and the last unit keeps the end
      // of the buffer.
      units.push_back({i + 3, units_payload.size()});
      i += 3;
    } else {
      ++i;
    }
  }
  Bytes payload;
  RTPFragmentationHeader fragmentation;
  // The units are joined without start codes, so the fragmentation offsets and lengths are the
  // only record of where each one begins. The offset must be taken before the unit is appended.
  for (const auto& [begin, end] : units) {
    fragmentation.fragmentationOffset.push_back(payload.size());
    fragmentation.fragmentationLength.push_back(end - begin);
    payload.insert(payload.end(), units_payload.begin() + begin,
                   units_payload.begin() + end);
  }
  RTPVideoTypeHeader type_header;
  auto packetizer = RtpPacketizer::Create(kRtpVideoH264, 1200, 0, &type_header,
                                          kVideoFrameKey);
  packetizer->SetPayloadData(payload.data(), payload.size(), &fragmentation);
  std::vector<Bytes> out;
  // Serves as scratch space: only its marker bit and payload are read, and the RTP header is
  // written by hand below.
  RtpPacketToSend packet(nullptr);
  while (packetizer->NextPacket(&packet)) {
    // A plain 12-byte RTP header: version 2 with no padding, extension or CSRCs. With payload type
    // 96 the second byte is 0x60, or 0xE0 when the marker is set.
    Bytes d(12);
    d[0] = 0x80;
    d[1] = static_cast<uint8_t>((packet.Marker() ? 0x80 : 0) | kVrsPt);
    WriteBE16(&d[2], (*seq)++);
    WriteBE32(&d[4], ts);
    WriteBE32(&d[8], kVrsSsrc);
    d.insert(d.end(), packet.payload().begin(), packet.payload().end());
    out.push_back(d);
  }
  return out;
}

// A complete decode of frame cur_fn in the IDR period idr_nr; the tests alter single fields of the
// result to reach other cases.
VideoDecodeResult VrsDecoded(int32_t idr_nr, int32_t cur_fn) {
  VideoDecodeResult r;
  r.idr_nr = idr_nr;
  r.cur_fn = cur_fn;
  r.complete = 1;
  return r;
}

class VideoReceiveStreamImplTest : public ::testing::Test {
 protected:
  VideoReceiveStreamImplTest()
      : clock_(200000), call_stats_(webrtc::Clock::GetRealTimeClock()) {
    config_.ssrc = kVrsSsrc;
    config_.track_name = kVrsCamera;
    config_.mode = 0;
    config_.context = &context_;
    config_.red_pt = kVrsRedPt;
    config_.rtcp_send_transport = &transport_;
    config_.stat_event_callback = &events_;
    VideoReceiveStreamConfig::Decoder d;
    d.payload_type = kVrsPt;
    d.payload_name = "H264";
    d.codec_params = {{"packetization-mode", "1"},
                      {"profile-level-id", "42e01f"}};
    config_.decoders.push_back(d);
  }

  // Passes a copy of config_, so later edits to config_ do not reach the running stream. Loops
  // that call this repeatedly reset stream_ first; otherwise the new stream would be built while
  // the old one is still registered.
  void Make() {
    stream_ = std::make_unique<VideoReceiveStreamImpl>(
        &demuxer_, 2, nullptr, config_, &process_thread_, &call_stats_);
    stream_->Start();
  }

  void SendKeyFrame() {
    for (const Bytes& wire : VrsKeyFramePackets(&seq_, ts_)) {
      RtpPacketReceived packet(nullptr);
      ASSERT_TRUE(packet.Parse(wire.data(), wire.size()));
      packet.set_arrival_time_ms(clock_.TimeMs());
      // A failed assertion here leaves this helper but not the calling test.
      ASSERT_TRUE(demuxer_.OnRtpPacket(packet));
    }
    // 9000 ticks of the 90 kHz video clock put the next key frame 100 ms later.
    ts_ += 9000;
  }

  // Pulls every 5 ms until a frame comes (at most 2 s).
  bool PullFrame(PulledVideoFrame* frame) {
    for (int i = 0; i < 400; ++i) {
      if (stream_->Decode(frame))
        return true;
      clock_.AdvanceMs(5);
    }
    return false;
  }

  // Pulls every 100 ms for `ms`.
  void PullFor(int64_t ms) {
    // The clock advances after each pull, so the last pull comes 100 ms before the end:
    // PullFor(3100) pulls 31 times, at 0 to 3000 ms. Any frame that turns up fails the test.
    for (int64_t t = 0; t < ms; t += 100) {
      PulledVideoFrame frame;
      EXPECT_FALSE(stream_->Decode(&frame));
      clock_.AdvanceMs(100);
    }
  }

  // Declared first so that simulated time is in place before the other members are built and until
  // they are gone.
  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  RtpDemuxer demuxer_;
  VrsProcessThread process_thread_;
  CallStats call_stats_;
  VrsTransport transport_;
  VrsEvents events_;
  VideoReceiveStreamConfig config_;
  // Declared after everything it borrows, so it is destroyed first; the demuxer, process thread,
  // call stats and transport must outlive it.
  std::unique_ptr<VideoReceiveStreamImpl> stream_;
  uint16_t seq_ = 1000;
  uint32_t ts_ = 90000;
};

TEST_F(VideoReceiveStreamImplTest, KeyFramesOnlyInFirstSecondsWithoutPackets) {
  Make();
  PullFor(3100);
  const int early = transport_.plis;
  // One request on each timeout (every 500 ms before the first decode,
  // the buffer restarting its wait at the next pull): 0.5, 1.1 ... 2.9 s.
  EXPECT_EQ(5, early);
  // This brings the silence to 5.6 s. By then the stream has given up on the publisher: no further
  // key-frame requests, and the no-frame flag is set.
  PullFor(2500);
  EXPECT_EQ(early, transport_.plis);
  EXPECT_EQ(1, stream_->stats_proxy()->PeekStats().no_frame_flag);
  VideoReceiveStream::Stats stats;
  ASSERT_TRUE(stream_->GetStats(&stats));
  EXPECT_FALSE(stats.recv_packet_stats);  // no packets: nothing to report
}

TEST_F(VideoReceiveStreamImplTest, PulledFrameThenSilenceSetsNoFrameFlag) {
  Make();
  SendKeyFrame();
  PulledVideoFrame frame;
  ASSERT_TRUE(PullFrame(&frame));
  EXPECT_EQ(kVrsPt, frame.payload_type);
  EXPECT_EQ(kVideoCodecH264, frame.codec_type);
  ASSERT_TRUE(frame.bitstream);
  // The image points into the memory held by bitstream, so the frame has to keep bitstream for as
  // long as the image is read.
  EXPECT_EQ(frame.bitstream.get(), frame.image.buffer);
  EXPECT_GT(frame.image.length, 0u);
  // Checked before any OnDecodeResult call, so the first-frame event must come from the pull
  // itself.
  ASSERT_EQ(1u, events_.first_frames.size());
  EXPECT_EQ(kVrsSsrc, events_.first_frames[0].second);
  VideoDecodeResult decoded = VrsDecoded(1, 0);
  // A negative QP must leave qp_sum unset rather than being added to it.
  decoded.qp = -1;  // the decoder knows none
  stream_->OnDecodeResult(decoded);
  EXPECT_EQ(1u, stream_->stats_proxy()->PeekStats().frames_decoded);
  EXPECT_FALSE(stream_->stats_proxy()->PeekStats().qp_sum);

  const int before = transport_.plis;
  PullFor(4000);  // a live stream without frames: requests
  EXPECT_GT(transport_.plis, before);
  EXPECT_EQ(0, stream_->stats_proxy()->PeekStats().no_frame_flag);
  // Together with the 4000 ms above this makes 5.5 s of silence. The count taken here must then
  // hold for another 3 s.
  PullFor(1500);
  const int after_5s = transport_.plis;
  PullFor(3000);
  EXPECT_EQ(after_5s, transport_.plis);
  EXPECT_EQ(1, stream_->stats_proxy()->PeekStats().no_frame_flag);
  VideoReceiveStream::Stats stats;
  ASSERT_TRUE(stream_->GetStats(&stats));
  // The key frame's packets have settled: the receiver reports them.
  EXPECT_TRUE(stats.recv_packet_stats);
}

TEST_F(VideoReceiveStreamImplTest, LtrRecoveryAfterFirstCorrectDecode) {
  config_.ltr = true;
  Make();
  SendKeyFrame();
  PulledVideoFrame frame;
  ASSERT_TRUE(PullFrame(&frame));
  // Before any correct decode a timeout still asks for a key frame.
  const int plis = transport_.plis;
  // The pulled frame's outcome has not been reported yet, so the stream still has no correct
  // decode to recover from.
  PullFor(1000);
  EXPECT_GT(transport_.plis, plis);
  EXPECT_TRUE(transport_.rpsis.empty());

  stream_->OnDecodeResult(VrsDecoded(7, 3));
  const int plis_after_decode = transport_.plis;
  PullFor(2000);
  EXPECT_EQ(plis_after_decode, transport_.plis);
  // After the first decode a pull waits 1500 ms: one timeout in 2 s.
  ASSERT_EQ(1u, transport_.rpsis.size());
  // The idr_nr of 7 is expected from bit 16 up, which makes the whole value 0x800000070001.
  EXPECT_EQ((uint64_t{1} << 47) | (uint64_t{7} << 16) | 1, transport_.rpsis[0]);
}

TEST_F(VideoReceiveStreamImplTest, StandardStreamRequestsAtMostEvery300Ms) {
  struct Case {
    int32_t mode;
    bool camera;
    uint64_t vbcm;  // 0: the call table is used
  };
  const Case kCases[] = {
      {0, false, VideoReceiveStreamImpl::kRemoveScreenStreamVbcm},
      {0, true, VideoReceiveStreamImpl::kRemoveCameraStreamVbcm},
      {4, false, 0},
      {4, true, 0},
      // No call-table entry: the request still goes out as RTCP.
      {4, false, VideoReceiveStreamImpl::kRemoveScreenStreamVbcm},
  };
  // Static so that the lambdas below can append to it without capturing anything; it is therefore
  // cleared for each case.
  static std::vector<std::string> table_calls;
  context_.kolt_notify_scc = [](const std::string& msid, uint8_t, uint32_t,
                                NotifyCallback*) {
    table_calls.push_back("scc " + msid);
  };
  context_.kolt_notify_rcc = [](const std::string& msid, uint8_t, uint32_t,
                                NotifyCallback*) {
    table_calls.push_back("rcc " + msid);
  };
  for (const Case& c : kCases) {
    // The trace prints mode and camera as one number, so 41 means mode 4 with the camera stream.
    SCOPED_TRACE(c.mode * 10 + c.camera);
    // The entry stays null once cleared, so this case has to come after the one that expects a
    // screen call through the table.
    if (c.mode == 4 && c.vbcm)
      context_.kolt_notify_scc = nullptr;
    table_calls.clear();
    transport_.vbcms.clear();
    transport_.vbcm_media_ssrcs.clear();
    config_.mode = c.mode;
    Make();
    VideoDecodeResult r = VrsDecoded(1, 0);
    r.hardware_decoding = 1;
    (c.camera ? r.non_stand_rcc : r.non_stand_scc) = 1;
    // Timeline of each case: a request at 0 ms, none at 300 ms, a second at 301 ms, and none at
    // 701 ms because hardware_decoding is 0 by then. Hence the two entries expected below.
    stream_->OnDecodeResult(r);
    clock_.AdvanceMs(300);
    stream_->OnDecodeResult(r);  // within 300 ms: dropped
    clock_.AdvanceMs(1);
    stream_->OnDecodeResult(r);
    r.hardware_decoding = 0;  // software decoding copes
    clock_.AdvanceMs(400);
    stream_->OnDecodeResult(r);
    if (c.vbcm) {
      // Payload type 5, one octet: 0 screen, 1 camera; the sender's RTCP
      // receiver turns them into stream requests 1 and 2.
      EXPECT_EQ(std::vector<uint64_t>(2, c.vbcm), transport_.vbcms);
      EXPECT_EQ(std::vector<uint32_t>(2, kVrsSsrc),
                transport_.vbcm_media_ssrcs);
      EXPECT_TRUE(table_calls.empty());
    } else {
      const std::string call =
          std::string(c.camera ? "rcc " : "scc ") + kVrsCamera;
      EXPECT_EQ(std::vector<std::string>(2, call), table_calls);
      EXPECT_TRUE(transport_.vbcms.empty());
    }
    stream_.reset();
  }
}

TEST_F(VideoReceiveStreamImplTest, ScreenShareNeverFeedsSyncOffsets) {
  for (const char* track : {kVrsCamera, kVrsScreen}) {
    SCOPED_TRACE(track);
    config_.track_name = track;
    Make();
    VrsAudio audio;
    stream_->SetSyncChannel(&audio);
    DecodedVideoFrame shown;
    shown.shown.width = 64;
    shown.shown.height = 48;
    shown.shown.has_stored_size = true;
    stream_->OnRenderedVideoFrame(shown);
    // Comparing pointers works because the loop holds the address of kVrsCamera itself. Render
    // statistics count the frame for both tracks; only the sync query is skipped for the screen.
    EXPECT_EQ(track == kVrsCamera ? 1 : 0, audio.playout_queries);
    EXPECT_EQ(1u, stream_->stats_proxy()->PeekStats().frames_rendered);
    stream_->SetSyncChannel(nullptr);
    stream_.reset();
  }
}

TEST_F(VideoReceiveStreamImplTest, WiringAndRtcpFollowsNetworkState) {
  // Built without Make, which would also call Start, so that the modules registered by the
  // constructor can be counted apart from the one Start adds.
  stream_ = std::make_unique<VideoReceiveStreamImpl>(
      &demuxer_, 2, nullptr, config_, &process_thread_, &call_stats_);
  RtpVideoStreamReceiver* receiver = stream_->rtp_video_stream_receiver();
  EXPECT_TRUE(process_thread_.Has(receiver->rtp_rtcp()));
  // The module, its NACK module and the synchronizer.
  EXPECT_EQ(3u, process_thread_.modules.size());
  stream_->Start();
  EXPECT_EQ(4u, process_thread_.modules.size());  // + the video receiver

  // State 1 means down and 0 means up. The request made while down is dropped, not queued: after
  // the second request the count is 1, not 2.
  stream_->SignalNetworkState(1);
  stream_->RequestKeyFrame();
  EXPECT_EQ(0, transport_.plis);
  stream_->SignalNetworkState(0);
  stream_->RequestKeyFrame();
  EXPECT_EQ(1, transport_.plis);

  stream_->Stop();
  EXPECT_EQ(3u, process_thread_.modules.size());
  PulledVideoFrame frame;
  EXPECT_FALSE(stream_->Decode(&frame));  // stopped buffer
  stream_.reset();
  EXPECT_TRUE(process_thread_.modules.empty());
}

// Through the call: media and RTX SSRCs both reach the stream, and its RTCP
// follows the call's video network state.
TEST_F(VideoReceiveStreamImplTest, CallDeliversRtxAndGatesRtcp) {
  constexpr uint32_t kRtxSsrc = 0x1357;
  constexpr int32_t kVideo = 2;
  RqseCallFactory factory;
  CallConfig call_config;
  call_config.context = &context_;
  std::unique_ptr<Call> call = factory.Create(call_config);
  ASSERT_TRUE(call);
  // Set before the stream exists, so a newly created stream has to take over the state the call
  // already has.
  call->SignalChannelNetworkState(kVideo, 1);  // down
  config_.rtx_ssrc = kRtxSsrc;
  config_.sync_group = "group";
  // The call keeps ownership; the pointer must go back through DestroyVideoReceiveStream and not
  // be deleted here.
  auto* stream = dynamic_cast<VideoReceiveStreamImpl*>(
      call->CreateVideoReceiveStream(config_));
  ASSERT_TRUE(stream);
  stream->Start();
  stream->RequestKeyFrame();
  EXPECT_EQ(0, transport_.plis);
  call->SignalChannelNetworkState(kVideo, 0);
  stream->RequestKeyFrame();
  EXPECT_EQ(1, transport_.plis);

  struct Case {
    uint32_t ssrc;
    int32_t delivered;  // 0 delivered, 1 unknown SSRC
  };
  for (const Case& c : {Case{kVrsSsrc, 0}, Case{kRtxSsrc, 0}, Case{7, 1}}) {
    Bytes wire(14, 0);
    wire[0] = 0x80;
    // Type 97 is in none of the configured decoders, so the result depends on whether the SSRC is
    // known.
    wire[1] = 97;
    WriteBE16(&wire[2], 5);
    WriteBE32(&wire[8], c.ssrc);
    EXPECT_EQ(c.delivered, call->DeliverRtp(kVideo, wire.data(), wire.size(),
                                            -1, false, true))
        << c.ssrc;
  }
  call->DestroyVideoReceiveStream(stream);
}

using VideoReceiveStreamImplDeathTest = VideoReceiveStreamImplTest;

TEST_F(VideoReceiveStreamImplDeathTest, BadDecoderListsStopTheProcess) {
  VideoReceiveStreamConfig duplicate = config_;
  duplicate.decoders.push_back(duplicate.decoders[0]);
  // The codec names differ while both entries keep type 96, showing that the payload type alone
  // must be unique. The constructor is enough to trigger this check.
  duplicate.decoders[1].payload_name = "VP8";
  EXPECT_DEATH(
      VideoReceiveStreamImpl(nullptr, 1, nullptr, duplicate, nullptr, nullptr),
      ::testing::AllOf(
          ::testing::HasSubstr("Check failed: decoder_payload_types.find("
                               "decoder.payload_type) == "
                               "decoder_payload_types.end()"),
          ::testing::HasSubstr(
              "Duplicate payload type (96) for different decoders.")));
  // The RED payload type is taken by RED: H.264 cannot have it.
  VideoReceiveStreamConfig refused = config_;
  refused.decoders[0].payload_type = kVrsRedPt;
  // The statement runs in a child process, so the test process itself survives. The block covers
  // both construction and Start.
  EXPECT_DEATH(
      {
        VideoReceiveStreamImpl s(nullptr, 1, nullptr, refused, nullptr,
                                 nullptr);
        s.Start();
      },
      ::testing::HasSubstr("Check failed: rtp_video_stream_receiver_."
                           "AddReceiveCodec(codec, decoder.codec_params)"));
}

}  // namespace test_video_receive_stream
}  // namespace webrtc_qos
