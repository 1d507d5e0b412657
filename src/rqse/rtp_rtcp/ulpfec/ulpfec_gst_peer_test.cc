// GStreamer protects our H.264 packets with ULPFEC inside RED; media
// packets covered by its FEC packets are dropped on the way and our ULPFEC
// receiver restores them byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_format_h264.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"
#include "rqse/video/recovered_packet_receiver.h"
#include "testing/gstreamer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace webrtc_qos {
namespace {

using GstBytes = std::vector<uint8_t>;

// The payload types have to agree with the numbers in the pipeline's caps and pt arguments below.
constexpr uint32_t kGstSsrc = 0x11223344;
constexpr uint8_t kGstMediaPt = 96;
constexpr uint8_t kGstFecPt = 122;
constexpr uint8_t kGstRedPt = 123;

// Ten access units of synthetic NAL units, some larger than one packet.
std::vector<GstBytes> OurH264Packets() {
  std::vector<GstBytes> packets;
  uint16_t seq = 3000;
  for (int f = 0; f < 10; ++f) {
    GstBytes au;
    // Frames cycle through one, two and three NAL units, so access units with a single unit and
    // with several both occur.
    const int nals = 1 + f % 3;
    for (int n = 0; n < nals; ++n) {
      au.insert(au.end(), {0, 0, 0, 1});
      // NAL header bytes: 0x65 is an IDR slice for the first frame, 0x41 a non-IDR slice for the
      // rest.
      au.push_back(static_cast<uint8_t>(f == 0 ? 0x65 : 0x41));
      const size_t size = 150 + static_cast<size_t>((f * 733 + n * 411) % 2600);
      for (size_t i = 0; i < size; ++i)
        au.push_back(static_cast<uint8_t>(1 + (f * 31 + n * 7 + i) % 250));
    }
    RTPFragmentationHeader fragmentation;
    for (const auto& u : H264::FindNalUnits(au.data(), au.size())) {
      fragmentation.fragmentationOffset.push_back(u.payload_offset);
      fragmentation.fragmentationLength.push_back(u.payload_size);
    }
    RtpPacketizerH264 packetizer(1100, 0,
                                 H264PacketizationMode::NonInterleaved);
    packetizer.SetPayloadData(au.data(), au.size(), &fragmentation);
    RtpPacketToSend packet(nullptr);
    packet.SetPayloadType(kGstMediaPt);
    packet.SetSsrc(kGstSsrc);
    packet.SetTimestamp(static_cast<uint32_t>(3000 * (f + 1)));
    while (packetizer.NextPacket(&packet)) {
      // Numbered once the payload is in place; the same packet object is refilled on each round,
      // hence the copy into the list.
      packet.SetSequenceNumber(seq++);
      packets.emplace_back(packet.data(), packet.data() + packet.size());
    }
  }
  return packets;
}

// One loopback socket for both directions: it sends our packets to the pipeline and receives what
// the pipeline's udpsink returns. Binding to port 0 lets the kernel choose a free port, which
// getsockname reads back for the sink's port argument.
class GstUdp {
 public:
  GstUdp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for 4 MiB so that a burst from the pipeline can wait in the kernel until the test reads
    // it; the system may grant less.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~GstUdp() { close(fd_); }
  uint16_t port() const { return port_; }
  void SendTo(const GstBytes& b, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a),
           sizeof(a));
  }
  // Returns false on a timeout, an error or an empty datagram, which is what ends the draining
  // loops in the test. Datagrams above 2048 bytes would be cut.
  bool Receive(GstBytes* out, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
    out->resize(2048);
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

class GstSink : public RecoveredPacketReceiver {
 public:
  // Copies the bytes, because the pointer belongs to the receiver's packet and need not outlive
  // the callback.
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    packets.emplace_back(p, p + n);
  }
  std::vector<GstBytes> packets;
};

TEST(UlpfecGstPeerTest, OurReceiverRestoresWhatGStreamerProtects) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"gst-launch-1.0"}));
  const std::vector<GstBytes> ours = OurH264Packets();
  GstUdp socket;
  const uint16_t in_port = ::test::PickFreeUdpPort();
  ::test::GstLaunch gst(
      {"udpsrc", "port=" + std::to_string(in_port), "address=127.0.0.1",
       "caps=application/x-rtp,media=video,clock-rate=90000,"
       "encoding-name=H264,payload=96",
       "!", "rtpulpfecenc", "pt=122", "percentage=50", "multipacket=true", "!",
       "rtpredenc", "pt=123", "allow-no-red-blocks=true", "!", "udpsink",
       "host=127.0.0.1", "port=" + std::to_string(socket.port()), "sync=false",
       "async=false"});
  ASSERT_TRUE(gst.started());
  ASSERT_TRUE(::test::WaitForUdpPort(in_port, 20000)) << gst.Output();
  std::vector<GstBytes> wire;
  GstBytes datagram;
  // Draining after each send, until 5 ms pass in silence, paces the input and keeps the receive
  // buffer from filling up.
  for (const GstBytes& p : ours) {
    socket.SendTo(p, in_port);
    while (socket.Receive(&datagram, 5))
      wire.push_back(datagram);
  }
  // The last frame's FEC packets follow its last media packet.
  while (socket.Receive(&datagram, 1500))
    wire.push_back(datagram);
  gst.Interrupt();

  // Split GStreamer's RED packets: media (renumbered around the FEC
  // packets, so they are the reference) and FEC with what each protects.
  std::map<uint16_t, GstBytes> media;  // by sequence number, unwrapped
  // Indexed like wire. Entries of media packets stay empty, which is how the dropping loop tells
  // them from FEC packets.
  std::vector<std::set<uint16_t>> protects(wire.size());
  std::vector<GstBytes> payloads;
  for (size_t w = 0; w < wire.size(); ++w) {
    const GstBytes& red = wire[w];
    // More than 12 bytes of RTP header plus one of RED header, so at least one payload byte
    // follows.
    ASSERT_GT(red.size(), 13u);
    ASSERT_EQ(red[1] & 0x7F, kGstRedPt);
    // Each CSRC adds four bytes. The length holds only without a header extension, which the next
    // check makes sure of.
    const size_t hl = 12 + 4u * (red[0] & 0x0F);
    ASSERT_EQ(red[0] & 0x10, 0);
    ASSERT_EQ(red[hl] & 0x80, 0);  // primary block only
    const uint8_t pt = red[hl] & 0x7F;
    const uint16_t seq = ReadBE16(&red[2]);
    if (pt == kGstMediaPt) {
      GstBytes m(red.begin(), red.begin() + hl);
      // Undoes the RED wrapping: the marker bit stays, the block's payload type replaces the RED
      // one and the RED header byte is left out. Our receiver builds its media packets in the same
      // form, so the two can be compared directly.
      m[1] = static_cast<uint8_t>((red[1] & 0x80) | pt);
      m.insert(m.end(), red.begin() + hl + 1, red.end());
      payloads.emplace_back(red.begin() + hl + 1, red.end());
      media[seq] = m;
      continue;
    }
    ASSERT_EQ(pt, kGstFecPt);
    const uint8_t* fec = &red[hl + 1];
    const uint16_t base = ReadBE16(fec + 2);
    // The L bit selects the 48-bit mask over the 16-bit one. The mask starts at byte 12, behind
    // the 10-byte FEC header and the 2-byte protection length.
    const size_t mask_bytes = (fec[0] & 0x40) ? 6 : 2;
    for (size_t bit = 0; bit < mask_bytes * 8; ++bit) {
      // The most significant bit comes first: bit 9 is 0x40 of byte 13 and stands for base + 9.
      // The cast lets the sum wrap past 65535.
      if (fec[12 + bit / 8] & (0x80 >> (bit % 8)))
        protects[w].insert(static_cast<uint16_t>(base + bit));
    }
  }
  // GStreamer carried our packets' payloads unchanged.
  ASSERT_EQ(payloads.size(), ours.size()) << gst.Output();
  // Headers are left out of the comparison because the sequence numbers have changed on the way.
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_EQ(payloads[i], GstBytes(ours[i].begin() + 12, ours[i].end())) << i;

  // Drop one packet per FEC packet wherever no FEC packet covering it
  // already lacks another: every drop stays within the FEC budget.
  std::set<uint16_t> dropped;
  // True if one of the covered packets is already dropped. A FEC packet can restore a single
  // missing packet, so a second loss must not be put on it.
  auto lacks = [&](const std::set<uint16_t>& covered) {
    for (uint16_t s : covered) {
      if (dropped.count(s))
        return true;
    }
    return false;
  };
  for (size_t w = 0; w < wire.size(); ++w) {
    if (protects[w].empty() || lacks(protects[w]))
      continue;
    // Tries the highest sequence number first. Say A covers {1,2}, B {2,3} and C {1,3}: A gives up
    // 2, B then lacks one and is skipped, and C gives up nothing, since 3 would be a second loss
    // for B and 1 a second loss for A.
    for (auto it = protects[w].rbegin(); it != protects[w].rend(); ++it) {
      bool alone = media.count(*it) > 0;
      for (const auto& other : protects) {
        if (other.count(*it) && lacks(other))
          alone = false;
      }
      if (alone) {
        dropped.insert(*it);
        break;
      }
    }
  }
  // Guards against a run that passes because hardly anything had to be restored.
  ASSERT_GE(dropped.size(), 5u);

  GstSink sink;
  auto receiver = UlpfecReceiver::Create(kGstSsrc, &sink);
  RtpHeaderExtensionMap map;
  for (const GstBytes& red : wire) {
    // Media and FEC packets share one RED sequence space and the drops were picked from media
    // numbers, so the FEC packets get through.
    if (dropped.count(ReadBE16(&red[2])))
      continue;
    RTPHeader header;
    ASSERT_TRUE(RtpUtility::RtpHeaderParser(red.data(), red.size(), 0)
                    .Parse(&header, &map));
    ASSERT_EQ(receiver->AddReceivedRedPacket(header, red.data(), red.size(),
                                             kGstFecPt),
              0);
    // Runs after every packet because it looks at just the front of the receive queue for media to
    // deliver.
    receiver->ProcessReceivedFec();
  }
  // Every media packet once, restored ones byte for byte; nothing else.
  std::map<uint16_t, int> seen;
  for (const GstBytes& p : sink.packets) {
    const uint16_t seq = ReadBE16(&p[2]);
    ++seen[seq];
    ASSERT_TRUE(media.count(seq)) << "not a media packet: " << seq;
    EXPECT_EQ(p, media[seq]) << seq << (dropped.count(seq) ? " restored" : "");
  }
  // Looking up a number that never arrived creates a zero count, so this catches missing packets
  // as well as duplicates.
  for (const auto& [seq, bytes] : media)
    EXPECT_EQ(seen[seq], 1) << seq << (dropped.count(seq) ? " dropped" : "");
}

}  // namespace
}  // namespace webrtc_qos
