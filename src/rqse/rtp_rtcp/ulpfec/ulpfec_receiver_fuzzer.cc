// libFuzzer target for the ULPFEC receiver: a sequence of RED packets
// (2-byte length prefixes), each parsed, added and processed. Exact-size
// copies, so that any over-read shows.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"
#include "rqse/video/recovered_packet_receiver.h"

namespace {

// Traps on an oversized packet or a null pointer with a length, so that libFuzzer reports the
// broken delivery as a crash.
class NullSink : public webrtc_qos::RecoveredPacketReceiver {
 public:
  void OnRecoveredPacket(const uint8_t* p, size_t n) override {
    if (n > 1500 || (n && !p))
      __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer, so logging is turned off once per process and not on each input.
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size > 16384)
    return 0;
  NullSink sink;
  auto receiver = webrtc_qos::UlpfecReceiver::Create(0x77, &sink);
  webrtc_qos::RtpHeaderExtensionMap map;
  while (size >= 2) {
    // The prefix is big-endian. Taking it modulo 1600 lets lengths above the receiver's limit of
    // 1500 occur too; the clipping below keeps the read inside the input.
    size_t len = (data[0] << 8 | data[1]) % 1600;
    data += 2;
    size -= 2;
    len = len < size ? len : size;
    std::vector<uint8_t> packet(data, data + len);
    data += len;
    size -= len;
    webrtc_qos::RTPHeader header;
    if (!webrtc_qos::RtpUtility::RtpHeaderParser(packet.data(), packet.size(),
                                                 0)
             .Parse(&header, &map)) {
      continue;
    }
    // The receiver drops packets of a foreign SSRC, so it is forced to match Create; otherwise few
    // inputs would reach the RED parsing.
    header.ssrc = 0x77;
    receiver->AddReceivedRedPacket(header, packet.data(), packet.size(), 101);
    receiver->ProcessReceivedFec();
  }
  return 0;
}
