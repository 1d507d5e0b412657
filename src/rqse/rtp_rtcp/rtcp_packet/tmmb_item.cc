/*
 * Converts TMMBR and TMMBN entries, singly or as a list, between fields and 8-byte wire form.
 * ParseList checks the payload size before calling Parse on each entry; Create and CreateList rely
 * on the caller for buffer space.
 */
#include "rqse/rtp_rtcp/rtcp_packet/tmmb_item.h"

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtcp {

TmmbItem::TmmbItem(uint32_t ssrc, uint64_t bitrate_bps, uint16_t overhead)
    : ssrc_(ssrc), bitrate_bps_(bitrate_bps), packet_overhead_(0) {
  set_packet_overhead(overhead);
}

bool TmmbItem::Parse(const uint8_t* buffer) {
  ssrc_ = ReadBE32(buffer);
  // Exponent 6 bits, mantissa 17 bits, overhead 9 bits.
  const uint32_t compact = ReadBE32(buffer + 4);
  const uint8_t exponent = compact >> 26;
  const uint64_t mantissa = (compact >> 9) & 0x1FFFF;
  bitrate_bps_ = mantissa << exponent;
  // Shifting back reveals bits lost off the top: mantissa 3 with exponent 63 comes back as 1. The
  // 6-bit exponent is at most 63, so the shift itself is always defined.
  if ((bitrate_bps_ >> exponent) != mantissa) {
    RTC_LOG(LS_ERROR) << "<RQSE> Invalid tmmb bitrate value : " << mantissa
                      << "*2^" << int{exponent};
    return false;
  }
  packet_overhead_ = compact & 0x1FF;
  return true;
}

void TmmbItem::Create(uint8_t* buffer) const {
  constexpr uint64_t kMaxMantissa = 0x1FFFF;  // 17 bits
  uint64_t mantissa = bitrate_bps_;
  uint32_t exponent = 0;
  // Halves until the value fits 17 bits, dropping low bits, so the bitrate is rounded down. 200001
  // becomes mantissa 100000 with exponent 1, which reads back as 200000.
  while (mantissa > kMaxMantissa) {
    mantissa >>= 1;
    ++exponent;
  }
  WriteBE32(buffer, ssrc_);
  WriteBE32(buffer + 4, (exponent << 26) |
                            (static_cast<uint32_t>(mantissa) << 9) |
                            (packet_overhead_ & 0x1FF));
}

void TmmbItem::set_packet_overhead(uint16_t overhead) {
  RTC_DCHECK_LE(overhead, 0x1FFu);
  packet_overhead_ = overhead;
}

bool TmmbItem::ParseList(const uint8_t* payload,
                         size_t payload_size,
                         size_t offset,
                         size_t min_items,
                         const char* what,
                         std::vector<TmmbItem>* items) {
  // This check also keeps payload_size - offset below from wrapping around.
  if (payload_size < offset + min_items * kLength) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload length " << payload_size
                        << " is too small for " << what << ".";
    return false;
  }
  if ((payload_size - offset) % kLength != 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload length " << payload_size
                        << " is not valid for " << what << ".";
    return false;
  }
  items->resize((payload_size - offset) / kLength);
  const uint8_t* next_item = payload + offset;
  // When an entry fails, the list keeps its new size with the earlier entries filled in, so
  // callers must not use it after false.
  for (TmmbItem& item : *items) {
    if (!item.Parse(next_item))
      return false;
    next_item += kLength;
  }
  return true;
}

void TmmbItem::CreateList(const std::vector<TmmbItem>& items, uint8_t* buffer) {
  for (const TmmbItem& item : items) {
    item.Create(buffer);
    buffer += kLength;
  }
}

}  // namespace rtcp
}  // namespace webrtc_qos
