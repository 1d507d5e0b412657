// Loss repair against GStreamer: some of our H.264 packets never reach an
// rtpbin receiver run in this process (AVPF, its jitter buffer asking for
// retransmissions, rtprtxreceive as its auxiliary receiver when RTX is on);
// the NACKs it sends are parsed with our NACK class and given to
// OnReceivedNACK, and the resends go back to it. Every dropped packet must
// come back: the depayloaded stream equals the encoder's. UDP on 127.0.0.1,
// a few seconds of real time (the jitter buffer's latency); every wait is
// for a condition, bounded by 20 s.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtp_rtcp.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rtp_loss_repair_peer {

using Bytes = std::vector<uint8_t>;

// The first marks the media packets and plain resends and selects the NACKs that count; the second
// marks RTX packets.
constexpr uint32_t kMediaSsrc = 0x4321;
constexpr uint32_t kRepairSsrc = 0x8765;

// Cuts an Annex B stream into NAL units without their start codes, so two streams compare equal
// even if one uses three-byte and the other four-byte start codes.
std::vector<Bytes> NalsOf(const Bytes& stream) {
  std::vector<Bytes> nals;
  for (const auto& u : H264::FindNalUnits(stream.data(), stream.size())) {
    nals.emplace_back(stream.begin() + u.payload_offset,
                      stream.begin() + u.payload_offset + u.payload_size);
  }
  return nals;
}

// rtprtxreceive as rtpbin's auxiliary receiver: RTX packets (payload type
// 97) become the packets they repair, matched to the jitter buffer's
// requests that pass it on their way to the session.
GstElement* RequestRtxReceiver(GstElement*, guint session, gpointer) {
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* rtx = gst_element_factory_make("rtprtxreceive", nullptr);
  // Maps the original payload type to its RTX type; it must match the SetRtxPayloadType(97, 96)
  // call on the sender.
  GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "96",
                                        G_TYPE_UINT, 97u, nullptr);
  g_object_set(rtx, "payload-type-map", map, nullptr);
  // Setting the property stored a copy, so this one is still ours to free.
  gst_structure_free(map);
  gst_bin_add(GST_BIN(bin), rtx);
  // rtpbin looks for the pads src_N and sink_N, N being the session number, on the bin itself.
  // Ghost pads under those names lead to the element inside.
  for (const char* dir : {"src", "sink"}) {
    GstPad* pad = gst_element_get_static_pad(rtx, dir);
    gchar* name = g_strdup_printf("%s_%u", dir, session);
    gst_element_add_pad(bin, gst_ghost_pad_new(name, pad));
    g_free(name);
    // The ghost pad keeps its own reference to its target, so the one from the lookup is released.
    gst_object_unref(pad);
  }
  return bin;
}

void LinkDecodedStream(GstElement*, GstPad* pad, gpointer depay) {
  gchar* name = gst_pad_get_name(pad);
  // rtpbin creates this pad only when a stream has shown up, so the link cannot be made in
  // advance. Its other pads also arrive here and are ignored.
  if (g_str_has_prefix(name, "recv_rtp_src_")) {
    GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(depay), "sink");
    // A sink pad takes a single peer, so only the first stream gets linked.
    if (!gst_pad_is_linked(sink))
      gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }
  g_free(name);
}

// udpsrc -> rtpbin -> rtph264depay -> appsink, rtpbin's RTCP to
// `rtcp_port`; the media port is bound once the constructor returns.
class RtpbinReceiver {
 public:
  RtpbinReceiver(uint16_t rtcp_port, bool rtx) {
    static const bool once = [] {
      gst_init(nullptr, nullptr);
      return true;
    }();
    (void)once;
    GError* error = nullptr;
    // Port 0 lets the system choose. The caps are spelled out because bare UDP datagrams do not
    // tell their format. async=false keeps the RTCP sink from holding up the state change until
    // its first packet, which comes only later.
    pipeline_ = gst_parse_launch(
        ("udpsrc name=src port=0 buffer-size=8388608 "
         "caps=\"application/x-rtp,media=video,clock-rate=90000,"
         "encoding-name=H264,payload=96\" "
         "rtph264depay name=depay ! video/x-h264,stream-format=byte-stream "
         "! appsink name=out sync=false "
         "udpsink name=rtcp host=127.0.0.1 sync=false async=false port=" +
         std::to_string(rtcp_port))
            .c_str(),
        &error);
    // A parse error can come together with a partly built pipeline, so the message is kept apart
    // and ok() looks at both.
    if (error) {
      error_ = error->message;
      g_error_free(error);
    }
    if (!pipeline_)
      return;
    GstElement* rtpbin = gst_element_factory_make("rtpbin", nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    GstElement* depay = gst_bin_get_by_name(GST_BIN(pipeline_), "depay");
    GstElement* rtcp = gst_bin_get_by_name(GST_BIN(pipeline_), "rtcp");
    out_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    // The feedback profile lets the session send NACKs early instead of waiting for its next
    // regular report.
    gst_util_set_object_arg(G_OBJECT(rtpbin), "rtp-profile", "avpf");
    // The first property makes the jitter buffer ask for missing packets, the second gives a
    // repair 1500 ms to arrive before the gap is given up.
    g_object_set(rtpbin, "do-retransmission", TRUE, "latency", 1500u, nullptr);
    if (rtx) {
      // Has to be connected before the pads are linked below, since requesting the receive pad is
      // what makes rtpbin ask for its auxiliary receiver.
      g_signal_connect(rtpbin, "request-aux-receiver",
                       G_CALLBACK(RequestRtxReceiver), nullptr);
    }
    // depay is handed over without a reference of its own; the pipeline that contains it keeps it
    // alive.
    g_signal_connect(rtpbin, "pad-added", G_CALLBACK(LinkDecodedStream), depay);
    gst_bin_add(GST_BIN(pipeline_), rtpbin);
    if (!gst_element_link_pads(src, "src", rtpbin, "recv_rtp_sink_0") ||
        !gst_element_link_pads(rtpbin, "send_rtcp_src_0", rtcp, "sink")) {
      error_ += " rtpbin refused a link";
    }
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      error_ += " the pipeline refused to play";
    }
    // The real port exists only after the state change has bound the socket, so it is read last.
    gint port = 0;
    g_object_get(src, "port", &port, nullptr);
    port_ = static_cast<uint16_t>(port);
    // Lookups by name return new references. These three are done with, while out_ is kept for
    // Received and released in the destructor.
    gst_object_unref(src);
    gst_object_unref(depay);
    gst_object_unref(rtcp);
  }
  // The pipeline has to be stopped before its last reference goes, because elements may be
  // disposed of only in the NULL state. Both pointers can be null after an early return from the
  // constructor.
  ~RtpbinReceiver() {
    if (pipeline_)
      gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (out_)
      gst_object_unref(out_);
    if (pipeline_)
      gst_object_unref(pipeline_);
  }
  RtpbinReceiver(const RtpbinReceiver&) = delete;
  RtpbinReceiver& operator=(const RtpbinReceiver&) = delete;

  bool ok() const { return pipeline_ && out_ && port_ && error_.empty(); }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // What the depayloader handed out so far (waits at most `timeout_ms`
  // for the first new buffer).
  const Bytes& Received(int timeout_ms) {
    // Only the first pull waits. Later rounds use a wait of 0 and drain what is queued, until an
    // empty pull ends the loop.
    for (guint64 wait = static_cast<guint64>(timeout_ms) * GST_MSECOND;;
         wait = 0) {
      GstSample* sample = nullptr;
      g_signal_emit_by_name(out_, "try-pull-sample", wait, &sample);
      if (!sample)
        break;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        received_.insert(received_.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    // The whole stream since the start, not just the part added by this call.
    return received_;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* out_ = nullptr;
  uint16_t port_ = 0;
  std::string error_;
  Bytes received_;
};

class UdpEndpoint {
 public:
  UdpEndpoint() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
    // which.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpEndpoint() { close(fd_); }
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const Bytes& bytes) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    sendto(fd_, bytes.data(), bytes.size(), 0,
           reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  // One datagram, or nothing after `timeout_ms`.
  bool Receive(Bytes* out, int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both count as nothing received.
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
    // Large enough for any UDP datagram, then cut to the length that arrived.
    out->resize(65536);
    const ssize_t n = recv(fd_, out->data(), out->size(), 0);
    if (n <= 0)
      return false;
    out->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The sequence numbers the NACKs of an RTCP compound ask for.
std::vector<uint16_t> NackedNumbers(const Bytes& compound) {
  std::vector<uint16_t> numbers;
  rtcp::CommonHeader header;
  // NextPacket relies on the header parsed in the same round, which holds after a continue too. A
  // header that does not parse ends the walk, and the numbers found until then are still returned.
  for (const uint8_t* p = compound.data();
       p < compound.data() + compound.size(); p = header.NextPacket()) {
    if (!header.Parse(p, compound.data() + compound.size() - p))
      break;
    if (header.type() != rtcp::Nack::kPacketType ||
        header.fmt() != rtcp::Nack::kFeedbackMessageType) {
      continue;
    }
    rtcp::Nack nack;
    // Requests for other streams are left out. Numbers may repeat if several NACKs name them.
    if (nack.Parse(header) && nack.media_ssrc() == kMediaSsrc) {
      numbers.insert(numbers.end(), nack.packet_ids().begin(),
                     nack.packet_ids().end());
    }
  }
  return numbers;
}

// Reports the first element that is not installed. GStreamer is initialized beforehand because the
// lookup needs its registry.
std::string MissingRepairElements() {
  gst_init(nullptr, nullptr);
  for (const char* name : {"rtpbin", "rtprtxreceive", "rtph264depay"}) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
      return std::string("GStreamer element missing: ") + name;
    gst_object_unref(factory);
  }
  return "";
}

TEST(RtpLossRepairPeerTest, GStreamersNacksRestoreEveryDroppedPacket) {
  TAVO_REQUIRE_PEERS(MissingRepairElements());
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 4;
  // Without B-frames the coding order is also the display order, so a timestamp that grows by 3000
  // per frame is right for every frame.
  settings.bframes = 0;
  const tavo_test::X264Stream stream = tavo_test::EncodeX264(settings);

  for (bool rtx : {false, true}) {
    SCOPED_TRACE(rtx ? "RTX" : "plain resend");
    // The sender runs on simulated time, which moves only by AdvanceMs, while GStreamer and the
    // deadline below run on real time.
    rtc::ScopedSimulatedClock clock(1000);
    rqse_context context;
    testing::ScopedRqseState state(&context);
    webrtc::RateLimiter limiter(clock.clock(), 1000);
    testing::CaptureTransport transport;
    RTPSender::Configuration config;
    config.clock = clock.clock();
    config.outgoing_transport = &transport;
    config.retransmission_rate_limiter = &limiter;
    config.link_status = &context;
    RTPSender sender(config);
    sender.SetSSRC(kMediaSsrc);
    // Small packets split the pictures, so that there are enough of them to drop from.
    sender.SetMaxRtpPacketSize(1000);
    ASSERT_EQ(0, sender.RegisterPayload("H264", 96, 90000, 0, 0));
    if (rtx) {
      sender.SetRtxStatus(kRtxRetransmitted);
      sender.SetRtxSsrc(kRepairSsrc);
      sender.SetRtxPayloadType(97, 96);
    }
    gray_switches.enable_audio_bw_adpt = 0;
    clock.AdvanceMs(1);
    uint32_t timestamp = 0;
    for (size_t f = 0; f < stream.frames.size(); ++f) {
      Bytes au;
      // The stream's header NAL units travel in front of the first frame.
      if (f == 0) {
        for (const auto& n : stream.headers)
          au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      }
      for (const auto& n : stream.frames[f].nals)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      RTPFragmentationHeader fragmentation;
      Bytes payload;
      // The payload holds the bare NAL units back to back and the fragmentation record keeps their
      // borders: units of 10 and 20 bytes give offsets 0 and 10.
      for (const auto& nal : NalsOf(au)) {
        fragmentation.fragmentationOffset.push_back(payload.size());
        fragmentation.fragmentationLength.push_back(nal.size());
        payload.insert(payload.end(), nal.begin(), nal.end());
      }
      RTPVideoHeader header;
      header.codec = kRtpVideoH264;
      ASSERT_TRUE(sender.SendOutgoingData(
          f == 0 ? kVideoFrameKey : kVideoFrameDelta, 96, timestamp += 3000,
          clock.TimeMs(), payload.data(), payload.size(), &fragmentation,
          &header, nullptr));
      clock.AdvanceMs(33);
    }
    // So far nothing has left the process. This snapshot is the full media stream, from which the
    // losses are chosen, and its size separates media from resends later on.
    const auto media = transport.sent();
    // With at least 11 packets the fourth dropped index is 8 or more, so it cannot fall together
    // with 2, 5 or 6.
    ASSERT_GT(media.size(), 10u);
    // A single loss, a burst of two and the frame's last packet before a
    // later frame, never the very last packet (nothing after it would
    // show the gap).
    const std::set<size_t> dropped = {2, 5, 6, media.size() - 3};

    // Comes before the receiver, which needs this port as the target of its RTCP.
    UdpEndpoint endpoint;  // sends media, receives RTCP
    RtpbinReceiver gst(endpoint.port(), rtx);
    ASSERT_TRUE(gst.ok()) << gst.error();
    const uint16_t rtp_port = gst.port();
    for (size_t i = 0; i < media.size(); ++i) {
      if (!dropped.count(i))
        endpoint.SendTo(rtp_port, media[i].bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    std::set<uint16_t> missing;
    // Bytes 2 and 3 of an RTP packet are its sequence number.
    for (size_t i : dropped)
      missing.insert(ReadBE16(&media[i].bytes[2]));
    std::set<uint16_t> nacked;
    // Index of the first captured packet not yet passed on. It starts behind the media, so the
    // dropped packets can arrive only as resends.
    size_t forwarded = media.size();
    const Bytes expected = stream.Bytes();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool complete = false;
    Bytes rtcp;
    while (!complete && std::chrono::steady_clock::now() < deadline) {
      if (endpoint.Receive(&rtcp, 20)) {
        const std::vector<uint16_t> numbers = NackedNumbers(rtcp);
        if (!numbers.empty()) {
          nacked.insert(numbers.begin(), numbers.end());
          // Past the minimum resend time of the last round.
          clock.AdvanceMs(100);
          sender.OnReceivedNACK(numbers, 10);
          const auto sent = transport.sent();
          // Passes on what the sender has added since the last round. The index survives the outer
          // loop, so no packet is forwarded twice.
          for (; forwarded < sent.size(); ++forwarded)
            endpoint.SendTo(rtp_port, sent[forwarded].bytes);
        }
      }
      // Checked on each round, with or without a NACK, because repaired data comes out of the
      // jitter buffer later than the resend.
      complete = NalsOf(gst.Received(20)) == NalsOf(expected);
    }
    // Each loss must have been asked for. Extra requests are allowed, since the receiver may also
    // ask for a packet that is merely late.
    for (uint16_t seq : missing)
      EXPECT_TRUE(nacked.count(seq)) << seq;
    // Only the media stream's resends (or RTX copies) followed the media.
    const auto sent = transport.sent();
    for (size_t i = media.size(); i < sent.size(); ++i) {
      const Bytes& p = sent[i].bytes;
      // Bytes 8 to 11 hold the SSRC.
      EXPECT_EQ(rtx ? kRepairSsrc : kMediaSsrc, ReadBE32(&p[8]));
      // An RTX payload begins with the sequence number of the packet it repairs, here right behind
      // the 12-byte fixed header. A plain resend still has the number in its own header.
      const uint16_t original = rtx ? ReadBE16(&p[12]) : ReadBE16(&p[2]);
      EXPECT_TRUE(nacked.count(original)) << original;
    }
    EXPECT_TRUE(complete);
    // Compared once more so that a failed run prints the difference, including anything still
    // queued.
    EXPECT_EQ(NalsOf(expected), NalsOf(gst.Received(0)));
  }
}

}  // namespace webrtc_qos::test_rtp_loss_repair_peer
