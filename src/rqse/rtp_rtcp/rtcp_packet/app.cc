/*
 * Stores the fields of an APP packet and writes them in network byte order: common header, SSRC,
 * name, then the data bytes unchanged. BlockLength drives both the room check and the header's
 * length field, so it must match what Create writes.
 */
#include "rqse/rtp_rtcp/rtcp_packet/app.h"

#include <cstring>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

App::App() : sub_type_(0), ssrc_(0), name_(0) {}
App::~App() = default;

void App::SetData(const uint8_t* data, size_t length) {
  data_.assign(data, data + length);
}

size_t App::BlockLength() const {
  return kHeaderLength + 8 + data_.size();
}

// The size test comes before MakeRoom, so refused data neither flushes the buffer nor moves
// *index.
bool App::Create(uint8_t* packet,
                 size_t* index,
                 size_t max_length,
                 PacketReadyCallback* callback) const {
  // A length field counts whole words: data of another size would leave it
  // disagreeing with the bytes written.
  if (data_.size() % 4 != 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> App data size " << data_.size()
                        << " is not a multiple of 4 bytes.";
    return false;
  }
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  CreateHeader(sub_type_, kPacketType, HeaderLength(), packet, index);
  WriteBE32(packet + *index, ssrc_);
  WriteBE32(packet + *index + 4, name_);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!data_.empty())
    std::memcpy(packet + *index + 8, data_.data(), data_.size());
  *index += 8 + data_.size();
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
