// GStreamer elements run in this process between an appsrc and an appsink,
// beside the send and receive paths: our HEVC stream (plain and RED) through
// rtpreddec and rtph265depay, our telephone events through rtpdtmfdepay,
// rtph264pay + rtpredenc (unwrapped by the RED/ULPFEC receiver), rtpredenc over
// audio and rtpdtmfsrc into our receiver, and rtprtxsend's RTX packets restored
// by our payload registry. No sockets and no real-time waits: every buffer is
// pulled, so the tests do not depend on the machine's load.
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "rqse/video/recovered_packet_receiver.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos::test_rtp_gst_app_peer {

using Bytes = std::vector<uint8_t>;
using NalUnits = std::vector<Bytes>;

// Runs GStreamer elements inside the test process and exchanges packets with our sender and
// receiver as byte vectors. For our sending side, CapturedSender keeps what it sends in memory,
// and the packets are pushed into an appsrc and pulled from an appsink. For our receiving side,
// packets are pulled from the element first, then handed to an RtpReceiver or the payload
// registry. A pipeline that is to be read with PullToEnd must be told EndOfStream first, or the
// read ends only by timeout. Our code runs on a simulated clock that the tests advance, while the
// pipeline has its own threads and clock.
void InitGstOnce() {
  // A static local is initialised once, on the first call, even with several threads; later calls
  // do nothing.
  static const bool once = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)once;
}

// The GStreamer elements a test needs that are missing, by name ("" when
// all are there).
std::string MissingElements(std::vector<const char*> names) {
  // The lookups below need GStreamer's registry, which exists only after gst_init.
  InitGstOnce();
  // Every pipeline here ends in an appsink; most start at an appsrc.
  names.insert(names.end(), {"appsrc", "appsink"});
  std::string missing;
  for (const char* name : names) {
    // A hit returns a new reference, released below; null means that the element is not installed.
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) {
      missing += std::string(missing.empty() ? "" : ", ") + name;
      continue;
    }
    gst_object_unref(factory);
  }
  return missing.empty() ? "" : "GStreamer elements missing: " + missing;
}

// A pipeline in this process: buffers go into the appsrc named "in" (when
// there is one) and come out of the appsink named "out".
class AppPipeline {
 public:
  explicit AppPipeline(const std::string& description) {
    InitGstOnce();
    GError* error = nullptr;
    // The parser can return a pipeline and an error together, so both are looked at. The error
    // text is copied before the error is freed.
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error) {
      error_ = error->message;
      g_error_free(error);
    }
    if (!pipeline_)
      return;
    // Both lookups return their own reference, or null when the name does not occur. The pipeline
    // built on rtpdtmfsrc has no "in", which is no error.
    in_ = gst_bin_get_by_name(GST_BIN(pipeline_), "in");
    out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    if (!out_)
      error_ += " no appsink named out";
    // Only an outright failure counts. A pipeline normally reports that the change is still under
    // way, because its sink waits for a first buffer.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      error_ += " the pipeline refused to play";
    }
  }
  // The state goes to NULL first, which stops the streaming threads. GStreamer requires that
  // before the last reference to an element is dropped.
  ~AppPipeline() {
    if (pipeline_)
      gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (in_)
      gst_object_unref(in_);
    if (out_)
      gst_object_unref(out_);
    if (pipeline_)
      gst_object_unref(pipeline_);
  }
  // A copy would release the same references a second time.
  AppPipeline(const AppPipeline&) = delete;
  AppPipeline& operator=(const AppPipeline&) = delete;

  // Tests must check this before any other call. It does not cover in_, so Push and EndOfStream
  // are only for descriptions with an appsrc named "in".
  bool ok() const { return pipeline_ && out_ && error_.empty(); }
  const std::string& error() const { return error_; }

  void Push(const Bytes& bytes) {
    // Copies the bytes, so the caller's vector may change or go away while the pipeline still
    // holds the buffer.
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GstFlowReturn flow = GST_FLOW_OK;
    // The action signal takes its own reference.
    g_signal_emit_by_name(in_, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
  }
  // Takes effect behind the buffers already queued: those are processed first, then the elements
  // finish up, and Pull reports the end without waiting out its timeout.
  void EndOfStream() {
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(in_, "end-of-stream", &flow);
  }
  // The next buffer; nothing at the end of the stream or after `timeout_ms`.
  std::optional<Bytes> Pull(int timeout_ms) {
    GstSample* sample = nullptr;
    // The signal takes nanoseconds as a 64-bit argument. 20000 ms are 20,000,000,000 ns, more than
    // 32 bits hold, and a variadic call does not convert a narrower type.
    const guint64 timeout = static_cast<guint64>(timeout_ms) * GST_MSECOND;
    g_signal_emit_by_name(out_, "try-pull-sample", timeout, &sample);
    if (!sample)
      return std::nullopt;
    // The buffer belongs to the sample, so it gets no release of its own, and its bytes are copied
    // before the sample goes. A buffer that cannot be mapped gives an empty vector, not the
    // "nothing" of an ended stream.
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    Bytes bytes;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return bytes;
  }
  // Every buffer up to the end of the stream (20 s without one ends it).
  std::vector<Bytes> PullToEnd() {
    std::vector<Bytes> buffers;
    // An ended stream and a timeout look the same here, so the callers compare the number or
    // contents of what came out.
    while (auto b = Pull(20000))
      buffers.push_back(std::move(*b));
    return buffers;
  }
  // Sends an upstream event from the appsink, as a downstream element would.
  bool SendUpstream(GstEvent* event) {
    // An event pushed on a sink pad travels to the element before it. The push takes over the
    // event, so the caller does not release it; false means that no element handled it.
    GstPad* pad = gst_element_get_static_pad(out_, "sink");
    const bool sent = gst_pad_push_event(pad, event);
    gst_object_unref(pad);
    return sent;
  }
  // Element messages (their structures as text) and errors posted so far.
  std::vector<std::string> Messages() {
    // Empties the bus without waiting and adds to messages_, so a later call still returns what an
    // earlier one found.
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (GstMessage* m = gst_bus_pop_filtered(
               bus, static_cast<GstMessageType>(GST_MESSAGE_ELEMENT |
                                                GST_MESSAGE_ERROR))) {
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        // Hands out an error and a debug text that the caller must free, here after the message
        // has been copied.
        gst_message_parse_error(m, &error, &debug);
        messages_.push_back(std::string("error: ") + error->message);
        g_error_free(error);
        g_free(debug);
      } else if (const GstStructure* s = gst_message_get_structure(m)) {
        // The structure belongs to the message and is not freed, unlike the text made from it.
        gchar* text = gst_structure_to_string(s);
        messages_.push_back(text);
        g_free(text);
      }
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return messages_;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* in_ = nullptr;
  GstElement* out_ = nullptr;
  std::string error_;
  std::vector<std::string> messages_;
};

std::string Join(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines)
    all += l + "\n";
  return all;
}

// NAL units of an Annex B stream, start codes removed.
NalUnits NalUnitsOf(const Bytes& stream) {
  NalUnits nals;
  for (const auto& u : H264::FindNalUnits(stream.data(), stream.size())) {
    nals.emplace_back(stream.begin() + u.payload_offset,
                      stream.begin() + u.payload_offset + u.payload_size);
  }
  return nals;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

VideoCodec PeerVideoCodec(int pt, const char* name, VideoCodecType type) {
  VideoCodec codec;
  codec.codecType = type;
  std::strncpy(codec.plName, name, sizeof(codec.plName) - 1);
  codec.plType = static_cast<uint8_t>(pt);
  return codec;
}

CodecInst PeerAudioCodec(int pt, const char* name, int freq, size_t ch) {
  CodecInst codec;
  codec.pltype = pt;
  std::strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = freq;
  codec.channels = ch;
  return codec;
}

// An RTP sender writing into a capture transport on a simulated clock.
struct CapturedSender {
  // Members are initialised in the order of their declaration, so the clock is ready before the
  // limiter that takes it, and the context before the state that points to it. The sender is
  // declared last and destroyed first, while all it refers to still exists.
  explicit CapturedSender(bool audio)
      : clock(1000), state(&context), limiter(clock.clock(), 1000) {
    RTPSender::Configuration config;
    config.audio = audio;
    config.clock = clock.clock();
    config.outgoing_transport = &transport;
    config.retransmission_rate_limiter = &limiter;
    config.link_status = &context;
    sender = std::make_unique<RTPSender>(config);
    sender->SetSSRC(kSsrc);
    sender->SetMaxRtpPacketSize(1200);
    // Straight to the transport.
    gray_switches.enable_audio_bw_adpt = 0;
    clock.AdvanceMs(1);
  }
  // Copies the packets out in the order they were sent.
  std::vector<Bytes> Packets() const {
    std::vector<Bytes> packets;
    for (const auto& s : transport.sent())
      packets.push_back(s.bytes);
    return packets;
  }

  // 4660 in decimal, as the rtprtxsend caps spell it. The two must stay equal, or retransmission
  // requests would name a stream the element does not know.
  static constexpr uint32_t kSsrc = 0x1234;
  rtc::ScopedSimulatedClock clock;
  rqse_context context;
  testing::ScopedRqseState state;
  webrtc::RateLimiter limiter;
  testing::CaptureTransport transport;
  std::unique_ptr<RTPSender> sender;
};

// Sends each access unit as one frame, NAL units without start codes.
void SendAccessUnits(CapturedSender* s,
                     const std::vector<Bytes>& units,
                     RtpVideoCodecTypes codec) {
  // Sends frame 0 as a key frame and the rest as delta frames. The ASSERT inside leaves only this
  // helper on failure, so the test goes on with the packets captured up to then.
  uint32_t timestamp = 0;
  for (size_t f = 0; f < units.size(); ++f) {
    RTPFragmentationHeader fragmentation;
    Bytes payload;
    for (const auto& nal : NalUnitsOf(units[f])) {
      // The offset is taken before the NAL unit is appended: units of 10 and 20 bytes get the
      // offsets 0 and 10. Swapping this with the insert would make each fragment point behind its
      // data.
      fragmentation.fragmentationOffset.push_back(payload.size());
      fragmentation.fragmentationLength.push_back(nal.size());
      payload.insert(payload.end(), nal.begin(), nal.end());
    }
    RTPVideoHeader header;
    header.codec = codec;
    header.picture_id = static_cast<int16_t>(f);
    // The timestamp grows before it is used, so the frames get 3000, 6000 and so on. 3000 ticks at
    // 90 kHz are a 30th of a second, close to the 33 ms the clock moves.
    ASSERT_TRUE(s->sender->SendOutgoingData(
        f == 0 ? kVideoFrameKey : kVideoFrameDelta, 96, timestamp += 3000,
        s->clock.TimeMs(), payload.data(), payload.size(), &fragmentation,
        &header, nullptr));
    s->clock.AdvanceMs(33);
  }
}

// 320x240 HEVC from libx265 (through ffmpeg), one access unit per frame:
// a new unit at each VPS or first slice segment after a slice.
std::vector<Bytes> SmallHevcAccessUnits() {
  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/small.hevc";
  int code = -1;
  std::string err;
  ::test::RunProgram(
      {"ffmpeg",    "-nostdin",  "-v",           "error",
       "-f",        "lavfi",     "-i",           "testsrc=size=320x240:rate=25",
       "-frames:v", "4",         "-c:v",         "libx265",
       "-preset",   "ultrafast", "-x265-params", "log-level=none:bframes=0",
       "-f",        "hevc",      "-y",           path},
      &code, &err);
  EXPECT_EQ(0, code) << err;
  std::ifstream in(path, std::ios::binary);
  // Read into memory in full, because the temporary directory is removed when the function
  // returns.
  const Bytes stream((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> units;
  bool has_slice = false;
  for (const auto& u : H264::FindNalUnits(stream.data(), stream.size())) {
    const uint8_t* nal = stream.data() + u.payload_offset;
    // The type sits in bits 1 to 6 of HEVC's first header byte; values below 32 are slices, 32 is
    // a VPS.
    const int type = (nal[0] >> 1) & 0x3F;
    const bool first_slice = type < 32 && u.payload_size > 2 && (nal[2] & 0x80);
    // The has_slice condition keeps the parameter sets and the first picture in one unit, as the
    // VPS opens it and the slice behind the sets joins it.
    if (units.empty() || (has_slice && (type == 32 || first_slice))) {
      units.emplace_back();
      has_slice = false;
    }
    has_slice |= type < 32;
    units.back().insert(units.back().end(), stream.data() + u.start_offset,
                        nal + u.payload_size);
  }
  return units;
}

// Sends the same access units twice, plain and wrapped in RED, and expects the same NAL units from
// the depayloader each time.
TEST(RtpGstAppPeerTest, GStreamerDepayloadsOurHevcPlainAndRed) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  TAVO_REQUIRE_PEERS(MissingElements({"rtph265depay", "rtpreddec"}));
  const std::vector<Bytes> units = SmallHevcAccessUnits();
  ASSERT_EQ(4u, units.size());
  for (bool red : {false, true}) {
    SCOPED_TRACE(red ? "RED" : "plain");
    CapturedSender s(/*audio=*/false);
    s.sender->RegisterRtpHeaderExtension(kRtpExtensionPictureId, 12);
    ASSERT_EQ(0, s.sender->RegisterPayload("HEVC", 96, 90000, 0, 0));
    if (red)
      s.sender->SetUlpfecConfig(125, -1);
    SendAccessUnits(&s, units, kRtpVideoHEVC);
    const std::vector<Bytes> packets = s.Packets();
    // More packets than access units means that at least one unit was spread over several packets,
    // so more than the simplest case is tested.
    ASSERT_GT(packets.size(), units.size());
    // The mask takes off the marker bit, which shares its byte with the payload type. With RED on,
    // the outer type must be 125 in every packet.
    for (const auto& p : packets)
      ASSERT_EQ(red ? 125 : 96, p[1] & 0x7F);

    // rtpreddec goes in only for RED packets and restores the inner type 96, so the depayloader
    // sees the same kind of input in both rounds.
    AppPipeline gst(
        "appsrc name=in format=time do-timestamp=true "
        "caps=\"application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=H265,payload=96\" ! " +
        std::string(red ? "rtpreddec pt=125 ! " : "") +
        "rtph265depay ! video/x-h265,stream-format=byte-stream ! "
        "appsink name=out sync=false");
    ASSERT_TRUE(gst.ok()) << gst.error();
    for (const auto& p : packets)
      gst.Push(p);
    gst.EndOfStream();
    const Bytes received = Concat(gst.PullToEnd());
    // Compares the lists of NAL units, parameter sets included. The raw bytes could differ in the
    // length of their start codes alone.
    EXPECT_EQ(NalUnitsOf(Concat(units)), NalUnitsOf(received))
        << Join(gst.Messages());
  }
}

// Rebuilds an Annex B stream from what the video receiver delivers.
class AnnexBFromReceiver : public RtpData {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* out,
                                size_t size,
                                const WebRtcRTPHeader* header) override {
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    const RTPVideoHeader& video = header->video.depacketized;
    // The receiver delivers payloads without start codes, in three shapes: several NAL units with
    // sizes in front, a fragment, or one whole unit. Each needs its start codes put in at other
    // places.
    switch (video.codecHeader.H264.packetization_type) {
      case kH264StapA:
        // Skips the STAP-A header byte. With a size of 00 08 at offset 1, the unit is at 3 to 10
        // and the next size at 11; an entry that would run past the payload ends the walk.
        for (size_t i = 1; i + 2 <= size;) {
          const size_t length = (out[i] << 8) | out[i + 1];
          if (i + 2 + length > size)
            break;
          stream.insert(stream.end(), kStartCode, kStartCode + 4);
          stream.insert(stream.end(), out + i + 2, out + i + 2 + length);
          i += 2 + length;
        }
        break;
      case kH264FuA:
        // Only the fragment that opens a NAL unit gets a start code; the others continue it.
        if (video.is_first_packet_in_frame)
          stream.insert(stream.end(), kStartCode, kStartCode + 4);
        stream.insert(stream.end(), out, out + size);
        break;
      default:
        stream.insert(stream.end(), kStartCode, kStartCode + 4);
        stream.insert(stream.end(), out, out + size);
        break;
    }
    return 0;
  }
  Bytes stream;
};

// Stores a copy of each packet that the RED/ULPFEC receiver hands on, so the test can deliver them
// to the RTP receiver afterwards.
class UnwrappedPackets : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    packets.emplace_back(p, p + n);
  }
  std::vector<Bytes> packets;
};

// Parses the RTP header and passes the receiver the payload behind it, with the header's length
// taken off the size. Returns false for a bad header or when the receiver refuses the packet.
bool Deliver(RtpReceiver* receiver, const Bytes& packet) {
  RTPHeader header;
  if (!RtpUtility::RtpHeaderParser(packet.data(), packet.size(), 0)
           .Parse(&header, nullptr)) {
    return false;
  }
  return receiver->IncomingRtpPacket(
      header, packet.data() + header.headerLength,
      packet.size() - header.headerLength, {}, true);
}

TEST(RtpGstAppPeerTest, OurReceiverReadsRtph264payThroughRtpredenc) {
  TAVO_REQUIRE_PEERS(MissingElements({"rtph264pay", "rtpredenc"}));
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 6;
  settings.bframes = 0;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);

  // config-interval=0 keeps rtph264pay from repeating the parameter sets, so the NAL units can be
  // compared one for one. allow-no-red-blocks makes rtpredenc wrap every packet even though it
  // adds no redundancy.
  AppPipeline gst(
      "appsrc name=in format=time do-timestamp=true "
      "caps=\"video/x-h264,stream-format=byte-stream,alignment=au,"
      "framerate=25/1\" ! rtph264pay pt=96 mtu=1200 config-interval=0 ! "
      "rtpredenc pt=125 allow-no-red-blocks=true ! "
      "appsink name=out sync=false");
  ASSERT_TRUE(gst.ok()) << gst.error();
  for (size_t f = 0; f < stream.frames.size(); ++f) {
    Bytes au;
    if (f == 0) {
      // The parameter sets go in with the first frame only, in the same buffer, because the caps
      // promise one whole access unit per buffer.
      for (const auto& n : stream.headers)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    }
    for (const auto& n : stream.frames[f].nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    gst.Push(au);
  }
  gst.EndOfStream();
  const std::vector<Bytes> packets = gst.PullToEnd();
  ASSERT_GT(packets.size(), stream.frames.size()) << Join(gst.Messages());

  // Video RED is unwrapped before the RTP receiver, by the RED/ULPFEC
  // receiver, which hands the media packets on.
  UnwrappedPackets unwrapped;
  // Bytes 8 to 11 of an RTP packet are its SSRC, which the payloader chose. ReadBE32 needs a first
  // packet, so the count was checked above.
  auto red = UlpfecReceiver::Create(ReadBE32(&packets[0][8]), &unwrapped);
  for (const auto& p : packets) {
    ASSERT_EQ(125, p[1] & 0x7F);
    RTPHeader header;
    ASSERT_TRUE(RtpUtility::RtpHeaderParser(p.data(), p.size(), 0)
                    .Parse(&header, nullptr));
    ASSERT_EQ(0, red->AddReceivedRedPacket(header, p.data(), p.size(), 127));
    // Called after each packet, since this step passes the unwrapped packet on to the collector.
    ASSERT_EQ(0, red->ProcessReceivedFec());
  }
  // Each RED packet must yield exactly one media packet; a lost or doubled one shows here and not
  // as a puzzling difference in the stream.
  ASSERT_EQ(packets.size(), unwrapped.packets.size());

  rtc::ScopedSimulatedClock clock(1000);
  RTPPayloadRegistry registry;
  AnnexBFromReceiver collector;
  auto receiver = RtpReceiver::CreateVideoReceiver(clock.clock(), &collector,
                                                   nullptr, &registry);
  ASSERT_EQ(0, receiver->RegisterReceivePayload(
                   PeerVideoCodec(96, "H264", kVideoCodecH264)));
  for (const auto& p : unwrapped.packets) {
    // Unwrapping must have put the inner payload type back, as it is the only one registered with
    // this receiver.
    ASSERT_EQ(96, p[1] & 0x7F);
    EXPECT_TRUE(Deliver(receiver.get(), p));
  }
  EXPECT_EQ(NalUnitsOf(stream.Bytes()), NalUnitsOf(collector.stream));
}

// Every audio payload the receiver hands over, with its payload type.
class AudioPayloads : public RtpData {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t size,
                                const WebRtcRTPHeader* header) override {
    // A null payload is stored as an empty vector, so the entry still counts and keeps its type.
    delivered.push_back({header->header.payloadType,
                         payload ? Bytes(payload, payload + size) : Bytes()});
    return 0;
  }
  std::vector<std::pair<uint8_t, Bytes>> delivered;
};

// Builds a 12-byte header without extensions or CSRCs and puts the payload behind it. Type 111 and
// the SSRC are fixed, while sequence number and timestamp are written big-endian at offsets 2 and
// 4.
Bytes PlainAudioPacket(uint16_t seq, uint32_t timestamp, const Bytes& payload) {
  Bytes p = {0x80, 111, 0, 0, 0, 0, 0, 0, 0x00, 0x0A, 0xD1, 0x0A};
  WriteBE16(&p[2], seq);
  WriteBE32(&p[4], timestamp);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(RtpGstAppPeerTest, OurAudioReceiverReadsRtpredencWithRedundancy) {
  TAVO_REQUIRE_PEERS(MissingElements({"rtpredenc"}));
  // distance=1 adds the packet sent just before as redundancy. The first packet has none before it
  // and is still wrapped, thanks to allow-no-red-blocks.
  AppPipeline gst(
      "appsrc name=in format=time do-timestamp=true "
      "caps=\"application/x-rtp,media=audio,clock-rate=48000,"
      "encoding-name=OPUS,payload=111\" ! "
      "rtpredenc pt=100 distance=1 allow-no-red-blocks=true ! "
      "appsink name=out sync=false");
  ASSERT_TRUE(gst.ok()) << gst.error();
  std::vector<Bytes> frames;
  for (int i = 0; i < 5; ++i) {
    // Each frame has its own length and fill byte, 10 bytes of 0x40 up to 14 bytes of 0x44, so a
    // swapped or cut frame shows in the comparison.
    frames.push_back(Bytes(10 + i, static_cast<uint8_t>(0x40 + i)));
    // 960 ticks at 48 kHz are 20 ms. This step is the timestamp offset that the RED block header
    // must state.
    gst.Push(PlainAudioPacket(static_cast<uint16_t>(100 + i), 960u * (i + 1),
                              frames.back()));
  }
  gst.EndOfStream();
  const std::vector<Bytes> packets = gst.PullToEnd();
  ASSERT_EQ(frames.size(), packets.size()) << Join(gst.Messages());

  rtc::ScopedSimulatedClock clock(1000);
  RTPPayloadRegistry registry;
  AudioPayloads data;
  NullRtpFeedback feedback;
  auto receiver = RtpReceiver::CreateAudioReceiver(clock.clock(), &data,
                                                   &feedback, &registry);
  // Both types are registered: 100 for the RED packets as they arrive and 111 for the Opus frames
  // inside them.
  ASSERT_EQ(0, receiver->RegisterReceivePayload(
                   PeerAudioCodec(111, "opus", 48000, 2)));
  ASSERT_EQ(0, receiver->RegisterReceivePayload(
                   PeerAudioCodec(100, "red", 48000, 1)));
  for (const auto& p : packets)
    EXPECT_TRUE(Deliver(receiver.get(), p));
  ASSERT_EQ(frames.size(), data.delivered.size());
  // The first packet has no earlier frame: its primary alone, under the
  // inner type. Later ones carry the previous frame (F bit set): the whole
  // RED payload, laid out as RFC 2198 says.
  EXPECT_EQ(111, data.delivered[0].first);
  EXPECT_EQ(frames[0], data.delivered[0].second);
  for (size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& previous = frames[i - 1];
    // A redundant block's header holds a flag and type, a 14-bit timestamp offset and a 10-bit
    // length. 960 >> 6 is 15 and the low six bits are 0, so for the 10-byte first frame it reads
    // EF 0F 00 0A. The single byte 6F, type 111 without the flag, then announces the primary
    // frame.
    Bytes expected = {
        0x80 | 111, static_cast<uint8_t>(960 >> 6),
        static_cast<uint8_t>(((960 & 0x3F) << 2) | (previous.size() >> 8)),
        static_cast<uint8_t>(previous.size() & 0xFF), 111};
    expected.insert(expected.end(), previous.begin(), previous.end());
    expected.insert(expected.end(), frames[i].begin(), frames[i].end());
    EXPECT_EQ(100, data.delivered[i].first);
    EXPECT_EQ(expected, data.delivered[i].second);
  }
}

TEST(RtpGstAppPeerTest, RtpdtmfdepayRebuildsOurTelephoneEvent) {
  TAVO_REQUIRE_PEERS(MissingElements({"rtpdtmfdepay"}));
  CapturedSender s(/*audio=*/true);
  ASSERT_EQ(0, s.sender->RegisterPayload("opus", 111, 48000, 2, 0));
  ASSERT_EQ(0, s.sender->RegisterPayload("telephone-event", 101, 8000, 1, 0));
  s.context.duv_mode = 2;
  // Asks for digit 9, 100 ms long, at level 20. The checks on the pipeline's message and tone
  // length below rest on these three values.
  ASSERT_EQ(0, s.sender->SendTelephoneEvent(9, 100, 20));
  // Six audio frames at 20 ms steps span the event's 100 ms. 160 timestamp ticks match those 20 ms
  // at the telephone event's 8000 Hz.
  for (int i = 0; i <= 5; ++i) {
    std::vector<uint8_t> frame(40, 0x5A);
    ASSERT_TRUE(s.sender->SendOutgoingData(
        kAudioFrameSpeech, 111, 8000 + 160u * i, s.clock.TimeMs(), frame.data(),
        frame.size(), nullptr, nullptr, nullptr));
    s.clock.AdvanceMs(20);
  }
  std::vector<Bytes> events;
  // Keeps only the event packets; the audio sent between them has another payload type, which the
  // caps below do not describe.
  for (const auto& p : s.Packets()) {
    if ((p[1] & 0x7F) == 101)
      events.push_back(p);
  }
  ASSERT_EQ(7u, events.size());

  AppPipeline gst(
      "appsrc name=in format=time do-timestamp=true "
      "caps=\"application/x-rtp,media=audio,clock-rate=8000,"
      "encoding-name=TELEPHONE-EVENT,payload=101\" ! rtpdtmfdepay ! "
      "appsink name=out sync=false");
  ASSERT_TRUE(gst.ok()) << gst.error();
  for (const auto& p : events)
    gst.Push(p);
  gst.EndOfStream();
  size_t samples = 0;
  for (const auto& b : gst.PullToEnd())
    samples += b.size() / 2;  // 16-bit mono tone
  const std::vector<std::string> messages = gst.Messages();
  int dtmf_messages = 0;
  for (const auto& m : messages) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and passes over other messages.
    if (m.rfind("dtmf-event", 0) != 0)
      continue;
    ++dtmf_messages;
    EXPECT_NE(std::string::npos, m.find("number=(int)9")) << m;
    EXPECT_NE(std::string::npos, m.find("volume=(int)20")) << m;
  }
  // The seven packets describe one key press, so the element must report it once and not for each
  // update or repeated end.
  EXPECT_EQ(1, dtmf_messages) << Join(messages);
  // The tone lasts the event's 100 ms at 8000 Hz.
  EXPECT_EQ(800u, samples) << Join(messages);
}

// Describes a key press or its release in the form GStreamer's DTMF sources listen for. The event
// takes over the structure, so neither is freed here.
GstEvent* DtmfEvent(bool start, int number, int volume) {
  GstStructure* s = gst_structure_new(
      "dtmf-event", "type", G_TYPE_INT, 1, "number", G_TYPE_INT, number,
      "volume", G_TYPE_INT, volume, "start", G_TYPE_BOOLEAN, start, nullptr);
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

TEST(RtpGstAppPeerTest, OurReceiverReportsRtpdtmfsrcEvents) {
  TAVO_REQUIRE_PEERS(MissingElements({"rtpdtmfsrc"}));
  // This pipeline produces packets by itself and has no appsrc. packet-redundancy=3 sends the
  // packet that ends the event three times, which the loop below counts.
  AppPipeline gst(
      "rtpdtmfsrc pt=101 ssrc=4660 seqnum-offset=0 timestamp-offset=0 "
      "packet-redundancy=3 ! appsink name=out sync=false");
  ASSERT_TRUE(gst.ok()) << gst.error();
  ASSERT_TRUE(gst.SendUpstream(DtmfEvent(true, 5, 12)));
  // The source paces its packets on the clock: wait for the first two.
  std::vector<Bytes> packets;
  for (int i = 0; i < 2; ++i) {
    auto p = gst.Pull(20000);
    ASSERT_TRUE(p) << Join(gst.Messages());
    packets.push_back(*p);
  }
  // The release is sent only after two packets have come out, so the event is known to be running
  // when it ends.
  ASSERT_TRUE(gst.SendUpstream(DtmfEvent(false, 5, 12)));
  // Then up to the third packet with the end bit.
  for (int ends = 0; ends < 3;) {
    auto p = gst.Pull(20000);
    ASSERT_TRUE(p) << Join(gst.Messages());
    // 12 bytes of RTP header and 4 of event; this guards the read of byte 13.
    ASSERT_GE(p->size(), 16u);
    // Byte 13 is the event's second byte, whose top bit marks its end. The loop has no other way
    // to tell, since the stream itself does not end.
    if ((*p)[13] & 0x80)
      ++ends;
    packets.push_back(*p);
  }

  rtc::ScopedSimulatedClock clock(1000);
  RTPPayloadRegistry registry;
  AudioPayloads data;
  NullRtpFeedback feedback;
  auto receiver = RtpReceiver::CreateAudioReceiver(clock.clock(), &data,
                                                   &feedback, &registry);
  ASSERT_EQ(0, receiver->RegisterReceivePayload(
                   PeerAudioCodec(101, "telephone-event", 8000, 1)));
  // The events are checked through the payload callback, so forwarding has to be on before the
  // first packet is delivered.
  receiver->GetTelephoneEventHandler()->SetTelephoneEventForwardToDecoder(true);
  for (const auto& p : packets)
    EXPECT_TRUE(Deliver(receiver.get(), p));
  EXPECT_EQ(4660u, receiver->SSRC());
  ASSERT_EQ(packets.size(), data.delivered.size());
  uint16_t last_duration = 0;
  for (size_t i = 0; i < data.delivered.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& event = data.delivered[i].second;
    ASSERT_EQ(4u, event.size());
    EXPECT_EQ(101, data.delivered[i].first);
    EXPECT_EQ(5, event[0]);
    EXPECT_EQ(12, event[1] & 0x3F);
    // Only the last three entries may carry the end bit: of 8 entries those at 5, 6 and 7. Adding
    // 3 on the left avoids an unsigned subtraction that would wrap for a short list.
    EXPECT_EQ(i + 3 >= data.delivered.size(), (event[1] & 0x80) != 0);
    // The duration counts from the start of the event, so it may stay the same over the repeated
    // end packets but must not shrink.
    const uint16_t duration = ReadBE16(&event[2]);
    EXPECT_GE(duration, last_duration);
    last_duration = duration;
  }
  EXPECT_GT(last_duration, 0);
}

// The request names one packet by sequence number and SSRC, as a jitter buffer would after a loss.
// The casts give the variadic call the unsigned type that each field declares.
GstEvent* RetransmissionRequest(uint16_t seq, uint32_t ssrc) {
  GstStructure* s =
      gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                        static_cast<guint>(seq), "ssrc", G_TYPE_UINT,
                        static_cast<guint>(ssrc), nullptr);
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

TEST(RtpGstAppPeerTest, OurRegistryRestoresRtprtxsendPackets) {
  TAVO_REQUIRE_PEERS(MissingElements({"rtprtxsend"}));
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 3;
  settings.bframes = 0;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);
  std::vector<Bytes> units;
  for (size_t f = 0; f < stream.frames.size(); ++f) {
    Bytes au;
    if (f == 0) {
      for (const auto& n : stream.headers)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    }
    for (const auto& n : stream.frames[f].nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    units.push_back(au);
  }
  CapturedSender s(/*audio=*/false);
  s.sender->RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
  ASSERT_EQ(0, s.sender->RegisterPayload("H264", 96, 90000, 0, 0));
  SendAccessUnits(&s, units, kRtpVideoH264);
  const std::vector<Bytes> originals = s.Packets();
  // With at least five packets the three positions asked for below are distinct: 0, 2 and 4 for
  // five.
  ASSERT_GT(originals.size(), 4u);

  // The map sends copies of type 96 packets out as type 97. A history of 1000 packets has to hold
  // all the originals, since the requests come after the whole stream has passed.
  AppPipeline gst(
      "appsrc name=in format=time do-timestamp=true "
      "caps=\"application/x-rtp,media=video,clock-rate=90000,"
      "encoding-name=H264,payload=96,ssrc=(uint)4660\" ! "
      "rtprtxsend payload-type-map=\"application/x-rtp-pt-map,96=(uint)97\" "
      "max-size-packets=1000 ! appsink name=out sync=false");
  ASSERT_TRUE(gst.ok()) << gst.error();
  for (const auto& p : originals)
    gst.Push(p);
  // The media passes through first and unchanged.
  for (const auto& p : originals) {
    // Retransmissions come out of the same appsink, so the media must be drained first to keep the
    // two apart.
    auto through = gst.Pull(20000);
    ASSERT_TRUE(through) << Join(gst.Messages());
    ASSERT_EQ(p, *through);
  }
  // Ask again for the first, a middle and the last packet.
  const std::vector<size_t> asked = {0, originals.size() / 2,
                                     originals.size() - 1};
  for (size_t i : asked) {
    // Bytes 2 and 3 of an RTP packet hold its sequence number.
    const uint16_t seq = ReadBE16(&originals[i][2]);
    ASSERT_TRUE(
        gst.SendUpstream(RetransmissionRequest(seq, CapturedSender::kSsrc)));
  }
  std::vector<Bytes> rtx;
  for (size_t k = 0; k < asked.size(); ++k) {
    auto p = gst.Pull(20000);
    ASSERT_TRUE(p) << Join(gst.Messages());
    rtx.push_back(*p);
  }
  // Sent only after the retransmissions have been pulled, because the element must still be
  // running to answer the requests.
  gst.EndOfStream();

  RTPPayloadRegistry registry;
  // The element picks the RTX SSRC itself, so it is read from the first packet. The registry needs
  // it and the type pair 97 to 96 before it can recognise or restore anything.
  const uint32_t rtx_ssrc = ReadBE32(&rtx[0][8]);
  EXPECT_NE(CapturedSender::kSsrc, rtx_ssrc);
  registry.SetRtxSsrc(rtx_ssrc);
  registry.SetRtxPayloadType(97, 96);
  for (size_t k = 0; k < asked.size(); ++k) {
    SCOPED_TRACE(k);
    RtpHeaderExtensionMap map;
    RTPHeader header;
    ASSERT_TRUE(RtpUtility::RtpHeaderParser(rtx[k].data(), rtx[k].size(), 0)
                    .Parse(&header, &map));
    EXPECT_EQ(97, header.payloadType);
    EXPECT_TRUE(registry.IsRtx(header));
    Bytes restored(rtx[k].size());
    // Goes in as the size of the RTX packet and comes back as the restored size. An RTX payload
    // begins with the original's two-byte sequence number, so the restored packet is two bytes
    // shorter.
    size_t length = rtx[k].size();
    ASSERT_TRUE(registry.RestoreOriginalPacket(restored.data(), restored.size(),
                                               rtx[k].data(), &length,
                                               CapturedSender::kSsrc, header));
    restored.resize(length);
    // Compares whole packets, so sequence number, SSRC, payload type and any header extension must
    // all be back in place.
    EXPECT_EQ(originals[asked[k]], restored);
  }
}

// libgstrtp's one-byte header reader finds our extensions with the bytes
// our parser reads: abs-send-time 04 00 00 at 1000 ms, the transmission
// offset, the transport-wide number.
TEST(RtpGstAppPeerTest, GstReadsOurOneByteExtensions) {
  InitGstOnce();
  rtc::ScopedSimulatedClock clock(1000);
  rqse_context context;
  testing::ScopedRqseState state(&context);
  webrtc::RateLimiter limiter(clock.clock(), 1000);
  testing::CaptureTransport transport;
  testing::CountingSequenceAllocator allocator;
  // Set up by hand and not through CapturedSender, because the transport-wide number needs an
  // allocator in the configuration and the clock has to stand at exactly 1000 ms.
  RTPSender::Configuration config;
  config.clock = clock.clock();
  config.outgoing_transport = &transport;
  config.transport_sequence_number_allocator = &allocator;
  config.retransmission_rate_limiter = &limiter;
  config.link_status = &context;
  RTPSender sender(config);
  sender.SetSSRC(CapturedSender::kSsrc);
  sender.RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 2);
  sender.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
  sender.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
  gray_switches.enable_audio_bw_adpt = 0;
  auto packet = sender.AllocatePacket();
  packet->SetPayloadType(96);
  packet->SetPayloadSize(10);
  // The sequence number must be assigned before the packet is moved into SendToNetwork.
  ASSERT_TRUE(sender.AssignSequenceNumber(packet.get()));
  ASSERT_TRUE(sender.SendToNetwork(std::move(packet), kDontRetransmit, 0));
  const Bytes bytes = transport.sent().at(0).bytes;
  // The one-byte profile.
  ASSERT_EQ(0x10, bytes[0] & 0x10);
  // Without CSRCs the extension block starts at byte 12, and BE DE is the mark of one-byte
  // extension headers.
  EXPECT_EQ(0xBE, bytes[12]);
  EXPECT_EQ(0xDE, bytes[13]);

  // Our parser knows extensions only through this map, so the ids must be the three registered
  // with the sender above.
  RtpHeaderExtensionMap map;
  map.RegisterByType(2, kRtpExtensionTransmissionTimeOffset);
  map.RegisterByType(3, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
  RtpPacketReceived ours(&map);
  ASSERT_TRUE(ours.Parse(bytes.data(), bytes.size()));
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp));
  // The send time is a 24-bit number of seconds with 18 fractional bits. 1000 ms are 1 << 18 =
  // 0x040000, hence 04 00 00. The other two values are only checked for agreement between the
  // parsers.
  const struct {
    uint8_t id;
    RTPExtensionType type;
    Bytes expected;  // empty: whatever our parser holds
  } kExtensions[] = {
      {2, kRtpExtensionTransmissionTimeOffset, {}},
      {3, kRtpExtensionAbsoluteSendTime, {0x04, 0x00, 0x00}},
      {5, kRtpExtensionTransportSequenceNumber, {}},
  };
  for (const auto& e : kExtensions) {
    SCOPED_TRACE(int{e.id});
    gpointer data = nullptr;
    guint size = 0;
    // Index 0 asks for the first element with this id. The pointer returned leads into the mapped
    // buffer, so the bytes are copied while the mapping lasts.
    ASSERT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, e.id, 0,
                                                            &data, &size));
    const Bytes gst(static_cast<uint8_t*>(data),
                    static_cast<uint8_t*>(data) + size);
    const auto raw = ours.FindExtension(e.type);
    EXPECT_EQ(Bytes(raw.begin(), raw.end()), gst);
    if (!e.expected.empty())
      EXPECT_EQ(e.expected, gst);
  }
  // The mapping refers to the buffer, so it is undone before the buffer's reference is dropped.
  gst_rtp_buffer_unmap(&rtp);
  gst_buffer_unref(buffer);
}

}  // namespace webrtc_qos::test_rtp_gst_app_peer
