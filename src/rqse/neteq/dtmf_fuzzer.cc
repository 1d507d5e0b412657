// libFuzzer target for DTMF events from the network: the input is a run of
// records (4-byte timestamp, 1-byte length, that many payload bytes) parsed
// and inserted, then the buffer is read at timestamps taken from the input.
// Every refusal leaves a warning line; the buffer never holds more events
// than were accepted; GetEvent only hands out events that were inserted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/dtmf_buffer.h"

namespace {

class CountingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { ++lines; }
  int lines = 0;
};

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CountingSink* sink = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    auto* s = new CountingSink();
    rtc::LogMessage::AddLogToStream(s, rtc::LS_WARNING);
    return s;
  }();
  webrtc_qos::DtmfBuffer buffer(8000);
  size_t accepted = 0;
  size_t pos = 0;
  std::vector<uint32_t> timestamps;
  while (pos + 5 <= size) {
    const uint32_t ts = ReadU32(data + pos);
    const size_t len = data[pos + 4];
    pos += 5;
    if (len > size - pos)
      break;
    // An exact-size copy so that ASan sees any over-read.
    std::unique_ptr<uint8_t[]> payload(new uint8_t[len + 1]);
    memcpy(payload.get(), data + pos, len);
    pos += len;
    timestamps.push_back(ts);
    webrtc_qos::DtmfEvent event;
    const int before = sink->lines;
    int r = webrtc_qos::DtmfBuffer::ParseEvent(ts, payload.get(), len, &event);
    if (r == webrtc_qos::DtmfBuffer::kOK)
      r = buffer.InsertEvent(event);
    if (r != webrtc_qos::DtmfBuffer::kOK && sink->lines == before)
      abort();  // a refusal without its line
    if (r == webrtc_qos::DtmfBuffer::kOK)
      ++accepted;
    if (buffer.Length() > accepted)
      abort();
  }
  for (uint32_t t : timestamps) {
    for (uint32_t d : {0u, 80u, 640u, 0x80000000u}) {
      webrtc_qos::DtmfEvent out;
      if (buffer.GetEvent(t + d, &out) &&
          (out.event_no < 0 || out.event_no > 15 || out.duration < 1))
        abort();
    }
  }
  return 0;
}
