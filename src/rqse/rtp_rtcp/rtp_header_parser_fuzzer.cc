// libFuzzer target for the legacy RTP header parser and the RS-FEC header
// parser: inputs are exact-size copies so any over-read shows, in both
// header modes and with every extension type registered.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const webrtc_qos::RtpHeaderExtensionMap map = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    webrtc_qos::RtpHeaderExtensionMap m;
    for (int type = 1; type <= 13; ++type)
      m.RegisterByType(type, type);
    return m;
  }();
  if (size > 4096)
    return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size > 0)
    memcpy(copy.get(), data, size);

  for (int mode : {0, 4}) {
    webrtc_qos::RTPHeader header;
    webrtc_qos::RtpUtility::RtpHeaderParser parser(copy.get(), size, mode);
    if (parser.Parse(&header, &map) &&
        header.headerLength + header.paddingLength > size) {
      abort();
    }
  }

  webrtc_qos::RsFecExtension fec;
  const bool ok =
      webrtc_qos::RsFecHeaderParser::Parse(copy.get(), copy.get() + size, &fec);
  if (ok && (size < 8 || ((fec.flags & 0x40) && size < 54)))
    abort();
  return 0;
}
