#include "rqse/neteq/red_payload_splitter.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/decoder_database.h"

namespace webrtc_qos {
namespace {

struct RedHeader {
  uint8_t payload_type;
  uint32_t timestamp;
  size_t length;  // the last header's is filled in from what is left
};

// Reads the block headers; false when the payload ends inside one. When
// the earlier lengths claim more than the payload holds, the last block's
// length (whatever they leave) would be negative: it is set to 0 here and
// the block walk stops at the block that overruns.
bool ParseRedHeaders(const Packet& red,
                     std::vector<RedHeader>* headers,
                     size_t* data_start) {
  const uint8_t* data = red.payload.data();
  const size_t size = red.payload.size();
  size_t pos = 0;
  size_t sum_length = 0;
  while (true) {
    if (pos >= size)
      return false;
    RedHeader h;
    h.payload_type = data[pos] & 0x7F;
    if ((data[pos] & 0x80) == 0) {
      h.timestamp = red.timestamp;
      h.length = 0;
      headers->push_back(h);
      ++pos;
      break;
    }
    if (size - pos < 4)
      return false;
    const uint32_t offset =
        (static_cast<uint32_t>(data[pos + 1]) << 6) + (data[pos + 2] >> 2);
    h.timestamp = red.timestamp - offset;
    h.length = ((data[pos + 2] & 3u) << 8) + data[pos + 3];
    sum_length += h.length;
    headers->push_back(h);
    pos += 4;
  }
  *data_start = pos;
  const size_t used = pos + sum_length;
  headers->back().length = used <= size ? size - used : 0;
  return true;
}

}  // namespace

bool RedPayloadSplitter::SplitRed(PacketList* packet_list) {
  bool ret = true;
  auto it = packet_list->begin();
  while (it != packet_list->end()) {
    const Packet& red = *it;
    std::vector<RedHeader> headers;
    size_t data_start = 0;
    const bool parsed = ParseRedHeaders(red, &headers, &data_start);
    if (headers.size() > kMaxRedBlocks) {
      RTC_LOG(LS_WARNING) << "SplitRed too many blocks: " << headers.size();
      ret = false;
    } else if (!parsed) {
      RTC_LOG(LS_WARNING) << "SplitRed length mismatch";
      ret = false;
    } else {
      PacketList new_packets;
      size_t pos = data_start;
      for (size_t i = 0; i < headers.size(); ++i) {
        const RedHeader& h = headers[i];
        if (h.length > red.payload.size() - pos) {
          RTC_LOG(LS_WARNING) << "SplitRed length mismatch";
          ret = false;
          break;
        }
        Packet block;
        block.timestamp = h.timestamp;
        block.sequence_number = red.sequence_number;
        block.payload_type = h.payload_type;
        // The last block is the primary one.
        block.priority.red_level = static_cast<int>(headers.size() - 1 - i);
        block.payload.assign(red.payload.begin() + pos,
                             red.payload.begin() + pos + h.length);
        pos += h.length;
        new_packets.push_front(std::move(block));
      }
      packet_list->splice(it, new_packets);
    }
    it = packet_list->erase(it);
  }
  return ret;
}

int RedPayloadSplitter::FilterRedPayloadTypes(
    PacketList* packet_list,
    const DecoderDatabase& decoder_database) {
  int removed = 0;
  std::optional<uint8_t> main_payload_type;
  for (auto it = packet_list->begin(); it != packet_list->end();) {
    const uint8_t pt = it->payload_type;
    if (decoder_database.IsDtmf(pt) || decoder_database.IsComfortNoise(pt)) {
      ++it;
      continue;
    }
    if (!main_payload_type)
      main_payload_type = pt;
    if (*main_payload_type != pt) {
      it = packet_list->erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace webrtc_qos
