// libFuzzer target for the Reed-Solomon FEC receiver. The first byte picks
// the use: raw packets (2-byte length prefixes) fed to the RED path or the
// plain audio path, or a scripted group: media packets encoded by our own
// codec, a few dropped, a few bytes of the FEC packets changed. A packet
// handed out as recovered must equal one that was sent.
#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/video/recovered_packet_receiver.h"

namespace {

using webrtc_qos::RsForwardErrorCorrection;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRedPt = 116;
constexpr uint8_t kFecPt = 118;
constexpr int kExtId = 4;

class Sink : public webrtc_qos::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t*, size_t) override {}
  void OnRsfecRecoveredPacket(const uint8_t* p, size_t n) override {
    recovered.emplace_back(p, p + n);
  }
  std::vector<Bytes> recovered;
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n)
      return 0;
    --n;
    return *p++;
  }
};

void FeedRaw(Reader in, bool audio) {
  Sink sink;
  webrtc_qos::RSFecReceiverImpl receiver(&sink, nullptr, in.Byte() & 4);
  receiver.RegisterRtpHeaderExtension(webrtc_qos::kRtpExtensionPictureId,
                                      kExtId);
  webrtc_qos::RtpHeaderExtensionMap map;
  map.RegisterByType(kExtId, webrtc_qos::kRtpExtensionPictureId);
  while (in.n >= 2) {
    size_t len = (in.Byte() << 8 | in.Byte()) % 1600;
    len = len < in.n ? len : in.n;
    // An exact-size copy, so that any over-read shows.
    std::vector<uint8_t> packet(in.p, in.p + len);
    in.p += len;
    in.n -= len;
    if (audio) {
      std::vector<rtc::scoped_refptr<RsForwardErrorCorrection::Packet>> out;
      receiver.AddReceivedAudioPacket(&out, packet.data(), packet.size(),
                                      kFecPt);
      continue;
    }
    webrtc_qos::RTPHeader header;
    if (webrtc_qos::RtpUtility::RtpHeaderParser(packet.data(), packet.size(), 0)
            .Parse(&header, &map)) {
      receiver.AddReceivedRedPacket(header, packet.data(), packet.size(),
                                    kFecPt);
    }
  }
}

void FeedScripted(Reader in) {
  const int k = 1 + in.Byte() % 30;
  const int m = 1 + in.Byte() % 12;
  const uint16_t first = static_cast<uint16_t>(in.Byte() << 8 | in.Byte());
  std::vector<Bytes> media;
  RsForwardErrorCorrection::PacketList list;
  for (int n = 0; n < k; ++n) {
    Bytes d(12 + 1 + in.Byte() * 4);
    d[0] = 0x80;
    d[1] = 96;
    webrtc_qos::WriteBE16(&d[2], static_cast<uint16_t>(first + n));
    webrtc_qos::WriteBE32(&d[8], 0xABC);
    for (size_t i = 12; i < d.size(); ++i)
      d[i] = static_cast<uint8_t>(i * 31 + n);
    media.push_back(d);
    rtc::scoped_refptr<RsForwardErrorCorrection::Packet> p(
        new RsForwardErrorCorrection::Packet());
    memcpy(p->data, d.data(), d.size());
    p->length = static_cast<uint16_t>(d.size());
    list.push_back(p);
  }
  RsForwardErrorCorrection codec(0);
  codec.SetPayloadTypes(kRedPt, kFecPt);
  std::vector<RsForwardErrorCorrection::Packet*> fec;
  if (codec.GetNumberOfFecPackets(
          list, m, &fec, webrtc_qos::RSFEC_AUDIO_ENCODING_REQUEST, 0) != 0) {
    return;
  }
  std::vector<Bytes> wire;
  for (const Bytes& d : media)
    wire.push_back(d);
  for (size_t j = 0; j < fec.size(); ++j) {
    Bytes f(fec[j]->data, fec[j]->data + fec[j]->length);
    // The audio wire form: sequence number 0 and sn_base 0 - base.
    const uint16_t base = webrtc_qos::ReadBE16(&f[14]);
    webrtc_qos::WriteBE16(&f[14], static_cast<uint16_t>(0 - base));
    wire.push_back(f);
  }
  // Drops, then byte changes in FEC packets.
  std::set<size_t> dropped;
  for (int d = in.Byte() % 8; d > 0; --d)
    dropped.insert(in.Byte() % wire.size());
  const int changes = in.Byte() % 4;
  for (int c = changes; c > 0; --c) {
    Bytes& f = wire[k + in.Byte() % fec.size()];
    const size_t at = (in.Byte() << 8 | in.Byte()) % f.size();
    f[at] ^= in.Byte() | 1;
  }
  webrtc_qos::RSFecReceiverImpl receiver(nullptr, nullptr, 0);
  std::vector<rtc::scoped_refptr<RsForwardErrorCorrection::Packet>> out;
  for (size_t i = 0; i < wire.size(); ++i) {
    const size_t at = (i + in.Byte() % 3) % wire.size();  // some reordering
    if (dropped.count(at))
      continue;
    receiver.AddReceivedAudioPacket(&out, wire[at].data(), wire[at].size(),
                                    kFecPt);
  }
  // Parity bytes are not covered by the CRC, so a changed parity byte can
  // rebuild wrong bytes; with untouched FEC packets every packet handed out
  // must be one that was sent, byte for byte.
  if (changes)
    return;
  for (const auto& p : out) {
    const uint16_t index =
        static_cast<uint16_t>(webrtc_qos::ReadBE16(p->data + 2) - first);
    if (index >= k || media[index] != Bytes(p->data, p->data + p->length))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 8192)
    return 0;
  Reader in{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0:
      FeedRaw(in, false);
      break;
    case 1:
      FeedRaw(in, true);
      break;
    default:
      FeedScripted(in);
      break;
  }
  return 0;
}
