// libFuzzer target for the checks of rqse_add_rtp, differential against the
// packet model: whatever goes on as a media packet parses with the model
// when the model takes its fixed header, with no padding left; whatever is
// dropped has left a warning line. The first input byte picks for_bwe; the
// rest is copied to an exact-size buffer so ASan sees any over-read.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "base/rtc_base/logging.h"
#include "rqse/rqse_media.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace {

class CountingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { ++lines; }
  int lines = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingSink* sink = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    auto* s = new CountingSink();
    rtc::LogMessage::AddLogToStream(s, rtc::LS_WARNING);
    return s;
  }();
  if (size < 1)
    return 0;
  const uint8_t for_bwe = data[0] & 1;
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
  if (n)
    memcpy(bytes.get(), data + 1, n);
  size_t length = n;
  const int before = sink->lines;
  const bool delivered = webrtc_qos::rqse_check_rtp_packet(
      n ? bytes.get() : nullptr, &length, for_bwe);
  if (!delivered) {
    if (n && sink->lines == before)
      abort();  // a silent drop
    return 0;
  }
  // Padding may leave the bare header (an empty payload), never less.
  if (n <= 12 || n > 10000 || length > n || length < 12)
    abort();
  const bool had_padding = (data[1] & 0x20) != 0;
  if (!for_bwe && had_padding) {
    if (bytes[0] & 0x20)
      abort();  // the padding bit stays set
    webrtc_qos::rtp::Packet packet;
    if ((bytes[0] >> 6) == 2 && packet.Parse(bytes.get(), length)) {
      if (packet.padding_size() != 0 || packet.size() != length)
        abort();
    }
  }
  return 0;
}
