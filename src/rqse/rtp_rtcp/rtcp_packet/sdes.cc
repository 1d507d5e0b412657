#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"

#include <cstring>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

constexpr uint8_t kTerminatorTag = 0;
constexpr uint8_t kCnameTag = 1;

// SSRC, item type, length, text, then 1 to 4 zero bytes (the end of the
// items and the padding to a word).
size_t ChunkSize(const Sdes::Chunk& chunk) {
  const size_t chunk_payload_size = 4 + 1 + 1 + chunk.cname.size();
  const size_t padding_size = 4 - (chunk_payload_size % 4);
  return chunk_payload_size + padding_size;
}

}  // namespace

Sdes::Sdes() : block_length_(kHeaderLength) {}
Sdes::~Sdes() = default;

bool Sdes::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  uint8_t number_of_chunks = packet.count();
  std::vector<Chunk> chunks;  // held chunks stay when the parse fails
  size_t block_length = kHeaderLength;

  if (packet.payload_size_bytes() % 4 != 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Invalid payload size "
                        << packet.payload_size_bytes()
                        << " bytes for a valid Sdes packet. Size should be "
                           "multiple of 4 bytes";
  }
  const uint8_t* const payload = packet.payload();
  const size_t payload_size = packet.payload_size_bytes();
  size_t pos = 0;
  chunks.resize(number_of_chunks);
  for (size_t i = 0; i < number_of_chunks;) {
    // Each chunk takes at least 8 bytes.
    if (payload_size - pos < 8) {
      RTC_LOG(LS_WARNING) << "<RQSE> Not enough space left for chunk #"
                          << (i + 1);
      return false;
    }
    chunks[i].ssrc = ReadBE32(payload + pos);
    pos += 4;
    bool cname_found = false;
    uint8_t item_type;
    // A type byte is always there: the 8-byte check above and the text
    // check below leave one.
    while ((item_type = payload[pos++]) != kTerminatorTag) {
      if (pos >= payload_size) {
        RTC_LOG(LS_WARNING)
            << "<RQSE> Unexpected end of packet while reading chunk #"
            << (i + 1) << ". Expected to find size of the text.";
        return false;
      }
      const uint8_t item_length = payload[pos++];
      constexpr size_t kTerminatorSize = 1;
      if (pos + item_length + kTerminatorSize > payload_size) {
        RTC_LOG(LS_WARNING)
            << "<RQSE> Unexpected end of packet while reading chunk #"
            << (i + 1) << ". Expected to find text of size "
            << int{item_length};
        return false;
      }
      if (item_type == kCnameTag) {
        if (cname_found) {
          RTC_LOG(LS_WARNING)
              << "<RQSE> Found extra CNAME for same ssrc in chunk #" << (i + 1);
          return false;
        }
        cname_found = true;
        chunks[i].cname.assign(reinterpret_cast<const char*>(payload + pos),
                               item_length);
      }
      pos += item_length;
    }
    if (cname_found) {
      block_length += ChunkSize(chunks[i]);
      ++i;
    } else {
      // CNAME is mandatory, but a chunk without items is allowed: drop the
      // chunk, keep the packet.
      RTC_LOG(LS_WARNING) << "<RQSE> CNAME not found for ssrc "
                          << chunks[i].ssrc;
      --number_of_chunks;
      chunks.resize(number_of_chunks);
    }
    // To the next word boundary, counted from the payload end.
    pos += (payload_size - pos) % 4;
  }
  chunks_ = std::move(chunks);
  block_length_ = block_length;
  return true;
}

bool Sdes::AddCName(uint32_t ssrc, std::string cname) {
  if (chunks_.size() >= kMaxNumberOfChunks) {
    RTC_LOG(LS_WARNING) << "<RQSE> Max SDES chunks reached.";
    return false;
  }
  if (cname.size() > kMaxCNameLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> SDES CNAME of " << cname.size()
                        << " bytes is longer than 255.";
    return false;
  }
  Chunk chunk;
  chunk.ssrc = ssrc;
  chunk.cname = std::move(cname);
  block_length_ += ChunkSize(chunk);
  chunks_.push_back(std::move(chunk));
  return true;
}

bool Sdes::Create(uint8_t* packet,
                  size_t* index,
                  size_t max_length,
                  PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  const size_t index_end = *index + BlockLength();
  CreateHeader(chunks_.size(), kPacketType, HeaderLength(), packet, index);
  for (const Chunk& chunk : chunks_) {
    WriteBE32(packet + *index, chunk.ssrc);
    packet[*index + 4] = kCnameTag;
    packet[*index + 5] = static_cast<uint8_t>(chunk.cname.size());
    std::memcpy(packet + *index + 6, chunk.cname.data(), chunk.cname.size());
    *index += 6 + chunk.cname.size();
    // The end-of-items byte and the padding to a word.
    const size_t padding_size = 4 - ((6 + chunk.cname.size()) % 4);
    std::memset(packet + *index, 0, padding_size);
    *index += padding_size;
  }
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
