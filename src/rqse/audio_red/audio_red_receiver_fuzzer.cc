// libFuzzer target for the audio RED receiver: a sequence of packets
// (2-byte length prefixes) into a receiver with the RS-FEC switch off and
// one with it on, exact-size copies so that any over-read shows. Every
// packet handed out fits 1500 bytes.
#include <stdint.h>

#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/audio_red/audio_red_receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size > 16384)
    return 0;
  webrtc_qos::AudioRedReceiver plain;
  webrtc_qos::AudioRedReceiver with_rsfec(/*rsfec=*/true);
  while (size >= 2) {
    size_t len = (data[0] << 8 | data[1]) % 1600;
    data += 2;
    size -= 2;
    len = len < size ? len : size;
    std::vector<uint8_t> packet(data, data + len);
    data += len;
    size -= len;
    for (webrtc_qos::AudioRedReceiver* receiver : {&plain, &with_rsfec}) {
      std::vector<rtc::scoped_refptr<webrtc_qos::AudioRedReceiver::Packet>> out;
      if (receiver->RecvAudioRed(packet.data(), packet.size(), &out) != 0 &&
          !out.empty()) {
        __builtin_trap();
      }
      for (const auto& p : out) {
        if (p->length >= 1500 || p->length < 12)
          __builtin_trap();
      }
    }
  }
  return 0;
}
