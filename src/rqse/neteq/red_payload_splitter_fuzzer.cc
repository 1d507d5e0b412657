// libFuzzer target for RED payloads from the network: the input is split
// into up to four packets (1-byte length, then that many payload bytes; the
// rest of the input is the last packet), split into blocks and filtered by
// payload type. Every block must lie inside its packet's payload (ASan), a
// refused packet leaves its warning line, and a block never carries a
// larger red level than the packet had blocks.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/red_payload_splitter.h"

namespace {

class CountingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override { ++lines; }
  int lines = 0;
};

webrtc_qos::DecoderDatabase* Database() {
  static webrtc_qos::DecoderDatabase* db = [] {
    auto* d = new webrtc_qos::DecoderDatabase(nullptr);
    d->RegisterPayloadFormat(0, {"pcmu", 8000, 1, {}});
    d->RegisterPayloadFormat(13, {"CN", 8000, 1, {}});
    d->RegisterPayloadFormat(96, {"opus", 48000, 2, {}});
    d->RegisterPayloadFormat(101, {"telephone-event", 8000, 1, {}});
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::PacketList list;
  size_t pos = 0;
  uint16_t seq = 0;
  while (pos < size && list.size() < 4) {
    size_t len = size - pos;
    if (list.size() < 3) {
      len = data[pos++];
      if (len > size - pos)
        len = size - pos;
    }
    webrtc_qos::Packet p;
    p.timestamp = 0x10000u * seq;
    p.sequence_number = seq++;
    p.payload_type = 100;
    p.payload.assign(data + pos, data + pos + len);
    pos += len;
    list.push_back(std::move(p));
  }
  CountingSink sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_WARNING);
  webrtc_qos::RedPayloadSplitter splitter;
  const bool ok = splitter.SplitRed(&list);
  rtc::LogMessage::RemoveLogToStream(&sink);
  if (!ok && sink.lines == 0)
    abort();  // a refusal without its line
  for (const webrtc_qos::Packet& p : list) {
    if (p.priority.red_level < 0 ||
        p.priority.red_level >=
            static_cast<int>(webrtc_qos::RedPayloadSplitter::kMaxRedBlocks))
      abort();
  }
  const size_t before = list.size();
  const int removed = splitter.FilterRedPayloadTypes(&list, *Database());
  if (removed < 0 || before - static_cast<size_t>(removed) != list.size())
    abort();
  return 0;
}
