// Reed-Solomon FEC through a real lossy path: groups coded by our codec go
// over UDP through test/servers/lossy_relay.py (seeded drops, delay, jitter,
// duplicates) into our receiver. Every group that lost no more than it had
// FEC packets comes back byte for byte; nothing else is ever handed out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/video/recovered_packet_receiver.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using Packet = RsForwardErrorCorrection::Packet;

constexpr int kRelayExtId = 6;
constexpr uint8_t kRelayRedPt = 116;
constexpr uint8_t kRelayFecPt = 118;

// Video gets the 24-byte header with the picture-id extension, audio the bare 12-byte one.
Bytes MakeRelayMedia(uint16_t seq, size_t payload, bool video) {
  Bytes d(video ? 24 + payload : 12 + payload);
  d[0] = video ? 0x90 : 0x80;
  // The video marker falls on the last of eight consecutive numbers, matching the picid below,
  // which changes after each eight.
  d[1] = static_cast<uint8_t>(video ? 96 | (seq % 8 == 7 ? 0x80 : 0) : 111);
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 960u * seq);
  WriteBE32(&d[8], 0xFEC0);
  size_t at = 12;
  if (video) {
    d[12] = 0xBE;
    d[13] = 0xDE;
    WriteBE16(&d[14], 2);
    d[16] = kRelayExtId << 4 | 5;
    PictureIdForFecH264Info info;
    info.picid = seq / 8;
    info.has_tid = true;
    // Layers alternate between 0 and 1, below layer 3, whose packets the receiver leaves out of
    // recovery.
    info.tid = seq % 2;
    PictureIdForFecH264::Write(MutableExtensionView(&d[17], 6), 0, info);
    at = 24;
  }
  for (size_t i = 0; i < payload; ++i)
    d[at + i] = static_cast<uint8_t>(seq * 29 + i * 7);
  return d;
}

// Keeps restored RED media apart from FEC rebuilds. Audio rebuilds do not pass through here; they
// come back in the vector given to AddReceivedAudioPacket.
class RelaySink : public RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    restored.emplace_back(p, p + n);
  }
  void OnRsfecRecoveredPacket(const uint8_t* p, size_t n) override {
    recovered.emplace_back(p, p + n);
  }
  std::vector<Bytes> restored;
  std::vector<Bytes> recovered;
};

// Each group is k media packets followed by m FEC packets; loss is the drop probability handed to
// the relay.
struct RelayScenario {
  const char* name;
  bool video;
  double loss;
  int groups;
  int k;
  int m;
};

// Sends the whole run first, then reads what the relay let through, and only then judges each
// group by what arrived. An ASSERT here leaves this function only, so the caller goes on to its
// next scenario. The number of rebuilt packets is added to rebuilt_total.
void RunRelayScenario(const RelayScenario& s, int seed, int* rebuilt_total) {
  // Receiving socket.
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads it back for the relay's command
  // line.
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  const int rx_port = ntohs(addr.sin_port);
  // Nothing is read until sending is over, so the socket has to hold a whole run, up to 260
  // datagrams plus duplicates.
  int rcvbuf = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

  std::ostringstream cmd;
  cmd << "/usr/bin/python3 " << TAVO_SOURCE_DIR
      << "/test/servers/lossy_relay.py --to 127.0.0.1:" << rx_port << " --seed "
      << seed << " --drop-rate " << s.loss
      << " --delay-ms 2 --jitter-ms 3 --dup-rate 0.02 --idle-exit 0.3"
      << " --deadline 30";
  FILE* relay = popen(cmd.str().c_str(), "r");
  ASSERT_NE(relay, nullptr);
  char line[65536];
  // Blocks until the relay reports its port, so sending cannot start before that.
  ASSERT_NE(fgets(line, sizeof(line), relay), nullptr);
  int relay_port = 0;
  ASSERT_EQ(sscanf(line, "READY %d", &relay_port), 1) << line;

  // Sender: each group's media, then its FEC packets, in wire form.
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay_port);
  RsForwardErrorCorrection codec(0);
  codec.SetPayloadTypes(kRelayRedPt, kRelayFecPt);
  codec.RegisterRtpHeaderExtension(kRtpExtensionPictureId, kRelayExtId);
  std::map<uint16_t, Bytes> originals;
  // One record per datagram sent. wire_seq is the number in its outer RTP header, which is how
  // arrivals are matched to groups.
  struct Sent {
    int group;
    bool fec;
    uint16_t wire_seq;
  };
  std::vector<Sent> sent;
  // 200 video packets run from 65500 through 0 to 163. FEC numbers start at 30000 and use 60
  // values, so the two ranges stay apart.
  uint16_t media_seq = 65500;  // the run crosses the wrap
  uint16_t wire_seq = 30000;
  for (int g = 0; g < s.groups; ++g) {
    RsForwardErrorCorrection::PacketList list;
    std::vector<Bytes> wire;
    for (int n = 0; n < s.k; ++n, ++media_seq) {
      // Payloads run from 60 to 459 bytes, so packets of one group differ in length and recovery
      // has to restore the length too.
      const Bytes media =
          MakeRelayMedia(media_seq, 60 + (media_seq * 13) % 400, s.video);
      originals[media_seq] = media;
      rtc::scoped_refptr<Packet> p(new Packet());
      std::memcpy(p->data, media.data(), media.size());
      p->length = static_cast<uint16_t>(media.size());
      list.push_back(p);
      // Video travels as RED, with the real payload type behind the header; audio goes out as it
      // is, and only its FEC packets carry another payload type.
      if (s.video) {
        Bytes red(media.begin(), media.begin() + 24);
        red[1] = static_cast<uint8_t>((media[1] & 0x80) | kRelayRedPt);
        red.push_back(media[1] & 0x7F);
        red.insert(red.end(), media.begin() + 24, media.end());
        wire.push_back(red);
      } else {
        wire.push_back(media);
      }
    }
    std::vector<Packet*> fec;
    ASSERT_EQ(
        codec.GetNumberOfFecPackets(list, s.m, &fec,
                                    s.video ? RSFEC_VIDEO_ENCODING_REQUEST
                                            : RSFEC_AUDIO_ENCODING_REQUEST,
                                    0),
        0);
    for (Packet* f : fec) {
      const size_t hl = s.video ? 24 : 12;
      // The codec's absolute base has to be read before the field is rewritten below as a distance
      // from the packet's own number. Base 65500 under number 30000 gives 30036, and 30000 - 30036
      // wraps back to 65500.
      const uint16_t base = ReadBE16(f->data + hl + 2);
      Bytes out(f->data, f->data + hl);
      // Numbers of their own, so that the test sees which ones arrived
      // (the receiver takes sn_base relative to whatever number it is).
      WriteBE16(&out[2], wire_seq);
      if (s.video) {
        out[1] = kRelayRedPt;
        out.push_back(kRelayFecPt);
      }
      const uint16_t own_seq = ReadBE16(&out[2]);
      out.insert(out.end(), f->data + hl, f->data + f->length);
      // The RED byte shifts the FEC header by one for video only.
      WriteBE16(&out[hl + (s.video ? 1 : 0) + 2],
                static_cast<uint16_t>(own_seq - base));
      wire.push_back(out);
      ++wire_seq;
    }
    for (size_t w = 0; w < wire.size(); ++w) {
      sendto(tx, wire[w].data(), wire[w].size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to));
      sent.push_back({g, w >= static_cast<size_t>(s.k), ReadBE16(&wire[w][2])});
      if (sent.size() % 8 == 0)
        usleep(1000);  // keep the relay's socket from overflowing
    }
  }
  close(tx);

  // Receive until the relay has gone quiet.
  RelaySink sink;
  // Without a worker thread recovery runs inside each call, so no results are pending when the
  // loop ends.
  RSFecReceiverImpl receiver(&sink, nullptr, 0);
  receiver.RegisterRtpHeaderExtension(kRtpExtensionPictureId, kRelayExtId);
  RtpHeaderExtensionMap map;
  map.RegisterByType(kRelayExtId, kRtpExtensionPictureId);
  // Handed to each audio call and read only after the loop.
  std::vector<rtc::scoped_refptr<Packet>> audio_recovered;
  std::set<uint16_t> arrived_media;
  // Sets, because the relay duplicates about 2 % of the datagrams and a second copy must not count
  // towards the k packets a group needs.
  std::set<uint16_t> arrived_wire;  // media and FEC numbers never overlap
  uint8_t buf[2048];
  pollfd pfd{rx, POLLIN, 0};
  // 700 ms of silence is longer than the relay's 0.3 s idle exit plus its few milliseconds of
  // delay, so a timeout means that the run is over.
  while (poll(&pfd, 1, 700) > 0) {
    const ssize_t n = recv(rx, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    arrived_wire.insert(ReadBE16(buf + 2));
    if (s.video) {
      RTPHeader header;
      ASSERT_TRUE(RtpUtility::RtpHeaderParser(buf, n, 0).Parse(&header, &map));
      // The byte after the RTP header is the RED block header, which tells media from FEC. The
      // outer payload type is the same for both.
      if (buf[header.headerLength] != kRelayFecPt)
        arrived_media.insert(header.sequenceNumber);
      receiver.AddReceivedRedPacket(header, buf, n, kRelayFecPt);
    } else {
      // Audio has no RED layer, so the payload type is in the RTP header itself, under the marker
      // bit.
      if ((buf[1] & 0x7F) != kRelayFecPt)
        arrived_media.insert(ReadBE16(buf + 2));
      receiver.AddReceivedAudioPacket(&audio_recovered, buf, n, kRelayFecPt);
    }
  }
  close(rx);
  std::set<int> dropped;
  // Reads to the end of the relay's output, collecting the indexes it lists, before pclose waits
  // for it to exit.
  while (fgets(line, sizeof(line), relay)) {
    if (strncmp(line, "DROPPED", 7) == 0) {
      std::istringstream in(line + 7);
      int index;
      while (in >> index)
        dropped.insert(index);
    }
  }
  pclose(relay);

  // Per group: what arrived decides what must come back. (The relay's own
  // drop list is only a cross-check: a datagram the kernel dropped before
  // the relay read it would shift its indexes.)
  std::vector<int> arrived(s.groups, 0);
  // Media and FEC packets count alike: recovery depends on how many of a group arrived, not on
  // which ones.
  for (const Sent& sent_packet : sent) {
    if (arrived_wire.count(sent_packet.wire_seq))
      ++arrived[sent_packet.group];
  }
  std::vector<Bytes> rebuilt;
  for (const Bytes& b : sink.recovered)
    rebuilt.push_back(b);
  for (const auto& p : audio_recovered)
    rebuilt.emplace_back(p->data, p->data + p->length);
  *rebuilt_total += static_cast<int>(rebuilt.size());
  // Starts from what arrived and adds what was rebuilt, so it ends up as the full set of media the
  // receiving side has.
  std::set<uint16_t> delivered = arrived_media;
  for (const Bytes& b : rebuilt) {
    const uint16_t seq = ReadBE16(&b[2]);
    // An ASSERT, because originals[seq] below would otherwise insert an empty entry for an unknown
    // number.
    ASSERT_TRUE(originals.count(seq)) << s.name << " forged " << seq;
    EXPECT_EQ(b, originals[seq]) << s.name << " seq " << seq;
    delivered.insert(seq);
  }
  for (const Bytes& b : sink.restored)
    EXPECT_EQ(b, originals[ReadBE16(&b[2])]) << s.name;
  int recoverable_groups = 0;
  int lost_media = 0;
  // Walks the numbers in the order they were sent, from the same start, so each group gets its own
  // k numbers across the wrap.
  uint16_t seq = 65500;
  for (int g = 0; g < s.groups; ++g) {
    // With k = 10 and m = 3, three losses out of 13 leave 10 packets and the group must be
    // complete; four losses leave 9.
    const bool recoverable = arrived[g] >= s.k;
    recoverable_groups += recoverable;
    for (int n = 0; n < s.k; ++n, ++seq) {
      if (recoverable) {
        EXPECT_TRUE(delivered.count(seq)) << s.name << " group " << g;
      } else if (!arrived_media.count(seq)) {
        EXPECT_FALSE(delivered.count(seq)) << s.name << " group " << g;
      }
      lost_media += delivered.count(seq) ? 0 : 1;
    }
  }
  printf(
      "%s: sent %zu, dropped %zu, rebuilt %zu, groups recoverable %d/%d, "
      "media lost for good %d\n",
      s.name, sent.size(), dropped.size(), rebuilt.size(), recoverable_groups,
      s.groups, lost_media);
  // Makes sure that a lossy scenario really lost something, since otherwise it would pass without
  // testing recovery.
  if (s.loss > 0)
    EXPECT_GT(dropped.size(), 0u) << s.name;
  if (s.loss == 0)
    EXPECT_EQ(lost_media, 0) << s.name;
}

TEST(RsFecRelayTest, RecoveryThroughASeededLossyRelay) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  const RelayScenario scenarios[] = {
      {"video 0%", true, 0.0, 20, 10, 3},
      {"video 5%", true, 0.05, 20, 10, 3},
      {"video 20%", true, 0.20, 20, 10, 3},
      {"audio 5%", false, 0.05, 30, 6, 2},
  };
  // More seeds for a soak run.
  const char* env = getenv("TAVO_RSFEC_RELAY_SEEDS");
  // 3 runs seeds 49, 50 and 51. Zero, a negative number or text that is not a number falls back to
  // one seed.
  const int seeds = env ? std::max(1, atoi(env)) : 1;
  int rebuilt = 0;
  for (int seed = 49; seed < 49 + seeds; ++seed) {
    for (const RelayScenario& s : scenarios)
      RunRelayScenario(s, seed, &rebuilt);
  }
  RecordProperty("seeds", seeds);
  RecordProperty("rebuilt", rebuilt);
}

}  // namespace
}  // namespace webrtc_qos

#include "rqse/audio_red/audio_red_receiver.h"
#include "rqse/audio_red/audio_red_sender.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace webrtc_qos {
namespace {

// Audio RED at 5 % loss through the relay: a lost packet comes back from a
// later RED packet that carries it (distances 1, 2 and 4), byte for byte;
// nothing that was not sent is ever handed out.
TEST(RsFecRelayTest, AudioRedThroughTheRelay) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  rqse_context context;
  testing::ScopedRqseState state(&context);
  gray_switches.enable_red_60ms_packet = false;
  gray_switches.enable_red_use_max_continual_loss = false;
  // Three redundant blocks go with the three distances, 1, 2 and 4, that the final check looks at.
  context.tar_red = 3;

  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  int rcvbuf = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  // No duplicates are asked for here, as the loop below treats a second delivery of a number as an
  // error.
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 " << TAVO_SOURCE_DIR
      << "/test/servers/lossy_relay.py --to 127.0.0.1:" << ntohs(addr.sin_port)
      << " --seed 49 --drop-rate 0.05 --delay-ms 2 --jitter-ms 3"
      << " --idle-exit 0.3 --deadline 30";
  FILE* relay = popen(cmd.str().c_str(), "r");
  ASSERT_NE(relay, nullptr);
  char line[65536];
  ASSERT_NE(fgets(line, sizeof(line), relay), nullptr);
  int relay_port = 0;
  ASSERT_EQ(sscanf(line, "READY %d", &relay_port), 1);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay_port);

  constexpr int kPackets = 400;
  AudioRedSender sender(&context);
  std::map<uint16_t, Bytes> originals;
  for (int i = 0; i < kPackets; ++i) {
    // The wrap comes at i = 136, and the last packet is number 263.
    const uint16_t seq = static_cast<uint16_t>(65400 + i);  // crosses 0
    RtpPacketToSend p(nullptr, 1500, 0);
    p.SetPayloadType(111);
    p.SetSequenceNumber(seq);
    // 960 ticks go with the 20 ms capture step below, which is a 48 kHz clock.
    p.SetTimestamp(960u * static_cast<uint32_t>(i) + 7);
    p.SetSsrc(0xA0D10);
    p.set_capture_time_ms(1000 + 20 * i);
    const size_t payload = 20 + (i * 37) % 160;
    uint8_t* d = p.AllocatePayload(payload);
    for (size_t b = 0; b < payload; ++b)
      d[b] = static_cast<uint8_t>(seq * 5 + b);
    // The copy has to be taken before SendA_Red, which turns the packet into its RED form in
    // place; the same object is then sent.
    originals[seq] = Bytes(p.data(), p.data() + p.size());
    ASSERT_TRUE(sender.SendA_Red(&p));
    sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
    // Pauses after each eight packets so that the relay can keep up; the exact count at the end
    // leaves no room for other losses.
    if (i % 8 == 7)
      usleep(1000);
  }
  close(tx);

  AudioRedReceiver receiver;
  std::map<uint16_t, Bytes> delivered;
  std::set<uint16_t> arrived;
  uint8_t buf[2048];
  pollfd pfd{rx, POLLIN, 0};
  while (poll(&pfd, 1, 700) > 0) {
    const ssize_t n = recv(rx, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    arrived.insert(ReadBE16(buf + 2));
    std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out;
    // One call may return the arriving packet together with earlier ones restored from its
    // redundant blocks, so out starts empty for each datagram.
    ASSERT_EQ(receiver.RecvAudioRed(buf, n, &out), 0);
    for (auto& p : out) {
      const uint16_t seq = ReadBE16(p->data + 2);
      EXPECT_FALSE(delivered.count(seq)) << "delivered twice: " << seq;
      delivered[seq] = Bytes(p->data, p->data + p->length);
    }
  }
  close(rx);
  std::set<int> dropped;
  while (fgets(line, sizeof(line), relay)) {
    if (strncmp(line, "DROPPED", 7) == 0) {
      std::istringstream in(line + 7);
      int index;
      while (in >> index)
        dropped.insert(index);
    }
  }
  pclose(relay);

  // A lost packet is restorable when a later packet at distance 1, 2 or 4
  // arrived (no wrap refusal: the distances never cross the primary).
  int restored = 0;
  int lost_for_good = 0;
  for (int i = 0; i < kPackets; ++i) {
    const uint16_t seq = static_cast<uint16_t>(65400 + i);
    if (delivered.count(seq))
      EXPECT_EQ(delivered[seq], originals[seq]) << seq;
    if (arrived.count(seq))
      continue;
    bool carried = false;
    for (int d : {1, 2, 4}) {
      // For seq 65534 a carrier at distance 1 is 65535 and counts, while distance 4 gives 2, which
      // is below the block and does not. The bound on i + d leaves out carriers past the end of
      // the run, which were never sent.
      const uint16_t carrier = static_cast<uint16_t>(seq + d);
      // A carrier numerically below the block (across 65535 -> 0) refuses
      // blocks from before the wrap.
      if (i + d < kPackets && arrived.count(carrier) && carrier >= seq)
        carried = true;
    }
    if (carried) {
      EXPECT_TRUE(delivered.count(seq)) << "not restored: " << seq;
      ++restored;
    } else if (!delivered.count(seq)) {
      // Counted only for the report: without a usable carrier a loss is expected.
      ++lost_for_good;
    }
  }
  for (const auto& [seq, bytes] : delivered)
    EXPECT_TRUE(originals.count(seq)) << "forged " << seq;
  EXPECT_GT(dropped.size(), 0u);
  // Each packet must either have arrived or be in the relay's drop list, so a datagram lost
  // anywhere else on the way fails here.
  EXPECT_EQ(arrived.size() + dropped.size(), static_cast<size_t>(kPackets));
  printf("audio RED 5%%: sent %d, dropped %zu, restored %d, lost %d\n",
         kPackets, dropped.size(), restored, lost_for_good);
}

}  // namespace
}  // namespace webrtc_qos
