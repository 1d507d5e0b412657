/*
 * Decodes one block header in place and works out where its payload ends and the next block
 * begins. Each check guards the reads after it: 4 bytes before the fields, the whole block before
 * its last byte, and the padding count before it is subtracted.
 */
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

bool CommonHeader::Parse(const uint8_t* buffer, size_t size_bytes) {
  constexpr uint8_t kVersion = 2;
  if (size_bytes < kHeaderSizeBytes) {
    RTC_LOG(LS_WARNING) << "<RQSE> Too little data (" << size_bytes
                        << (size_bytes != 1 ? " bytes" : " byte")
                        << ") remaining in buffer to parse RTCP header (4 "
                           "bytes).";
    return false;
  }
  const uint8_t version = buffer[0] >> 6;
  if (version != kVersion) {
    RTC_LOG(LS_WARNING) << "<RQSE> Invalid RTCP header: Version must be "
                        << int{kVersion} << " but was " << int{version};
    return false;
  }
  const bool has_padding = (buffer[0] & 0x20) != 0;
  count_or_format_ = buffer[0] & 0x1F;
  packet_type_ = buffer[1];
  // The field counts words after the header, so 2 means 8 payload bytes and a 12-byte block.
  payload_size_ = ReadBE16(buffer + 2) * 4u;
  payload_ = buffer + kHeaderSizeBytes;
  // Must be cleared because a header object can be reused; a stale count would shift NextPacket.
  padding_size_ = 0;
  if (size_bytes < kHeaderSizeBytes + payload_size_) {
    RTC_LOG(LS_WARNING) << "<RQSE> Buffer too small (" << size_bytes
                        << " bytes) to fit an RtcpPacket with a header and "
                        << payload_size_ << " bytes.";
    return false;
  }
  if (has_padding) {
    if (payload_size_ == 0) {
      RTC_LOG(LS_WARNING) << "<RQSE> Invalid RTCP header: Padding bit set but "
                             "0 payload size specified.";
      return false;
    }
    // The last byte of the block gives the padding size and counts itself, which is why 0 is
    // refused.
    padding_size_ = payload_[payload_size_ - 1];
    if (padding_size_ == 0) {
      RTC_LOG(LS_WARNING) << "<RQSE> Invalid RTCP header: Padding bit set but "
                             "0 padding size specified.";
      return false;
    }
    if (padding_size_ > payload_size_) {
      RTC_LOG(LS_WARNING) << "<RQSE> Invalid RTCP header: Too many padding "
                             "bytes ("
                          << int{padding_size_}
                          << ") for a packet payload size of " << payload_size_
                          << " bytes.";
      return false;
    }
    // With 8 bytes and a padding of 3, 5 remain; packet_size adds the 3 back.
    payload_size_ -= padding_size_;
  }
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
