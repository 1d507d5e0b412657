// Shared body of the RTCP parser fuzz targets (one target per parser, each
// a *_fuzzer.cc beside this header). The input is copied to a buffer of
// its exact size, so AddressSanitizer sees any over-read; its header is
// given the class's packet type (and FMT) so that every input reaches the
// parser. Whatever parses must write bytes that parse again and write the
// same bytes: a parse that keeps a field it cannot write back, or writes a
// block it cannot read, aborts.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_RTCP_FUZZER_COMMON_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_RTCP_FUZZER_COMMON_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp_fuzz {

using Bytes = std::vector<uint8_t>;

inline void Quiet() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

class Joiner : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    bytes.insert(bytes.end(), data, data + length);
  }
  Bytes bytes;
};

// The packet's bytes; empty when it writes nothing.
inline Bytes Build(const rtcp::RtcpPacket& packet) {
  std::vector<uint8_t> buffer(1 << 18);
  Joiner joiner;
  if (!packet.BuildExternalBuffer(buffer.data(), buffer.size(), &joiner))
    return {};
  return joiner.bytes;
}

// Parses the first block of an exact-size copy of `bytes`.
template <typename Packet>
bool ParseExact(const uint8_t* data, size_t size, Packet* packet) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0)
    memcpy(copy.get(), data, size);
  rtcp::CommonHeader header;
  if (!header.Parse(copy.get(), size))
    return false;
  if (header.NextPacket() > copy.get() + size)
    abort();
  return packet->Parse(header);
}

// Fuzzes Packet's Parse with the header forced to `type` and, when `fmt`
// is not negative, that FMT. `same` compares two parsed objects beyond
// their bytes (may be null).
template <typename Packet>
int FuzzBlock(const uint8_t* data,
              size_t size,
              uint8_t type,
              int fmt,
              bool (*same)(const Packet&, const Packet&) = nullptr) {
  Quiet();
  if (size > 1 << 16)
    return 0;
  Bytes input(data, data + size);
  if (size >= 2) {
    input[0] = static_cast<uint8_t>(
        0x80 | (input[0] & 0x20) |
        (fmt >= 0 ? static_cast<uint8_t>(fmt) : (input[0] & 0x1F)));
    input[1] = type;
  }
  Packet parsed;
  if (!ParseExact(input.data(), input.size(), &parsed))
    return 0;
  const Bytes written = Build(parsed);
  if (written.empty())
    return 0;
  if (written.size() != parsed.BlockLength())
    abort();
  Packet again;
  if (!ParseExact(written.data(), written.size(), &again))
    abort();
  if (Build(again) != written)
    abort();
  if (same && !same(parsed, again))
    abort();
  return 0;
}

}  // namespace rtcp_fuzz
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_RTCP_FUZZER_COMMON_H_
