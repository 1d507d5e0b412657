/*
 * Reads and writes a 4-byte head followed by unaligned tag-length-value items. The reader keeps a
 * pointer into the caller's bytes, which must outlive it, and walks them anew for each lookup. The
 * writer appends to its own buffer in call order, so WriteHead has to come before the items.
 */
#include "rqse/rtp_rtcp/rtcp_packet/tlv.h"

#include <vector>

#include "rqse/rtp_rtcp/byte_io.h"

namespace trtc_a {

using webrtc_qos::ReadBE16;
using webrtc_qos::WriteBE16;
using webrtc_qos::WriteBE32;

void TLVHeader::WriteTo(rtc::Buffer* buffer) const {
  uint8_t head[kSize];
  head[0] = version;
  head[1] =
      static_cast<uint8_t>((reserved_nibble << 4) | (message_kind & 0x0F));
  WriteBE16(head + 2, msgid);
  buffer->AppendData(head, kSize);
}

TLVReader::TLVReader(const uint8_t* data, size_t size)
    : items_(data), size_(size) {
  if (data && size >= kSize) {
    version = data[0];
    reserved_nibble = data[1] >> 4;
    message_kind = data[1] & 0x0F;
    msgid = ReadBE16(data + 2);
    size_ = size - kSize;
    items_ = size_ > 0 ? data + kSize : nullptr;
  }
  if (size_ == 0)
    items_ = nullptr;
}

int TLVReader::ReadU8(uint8_t tag, uint8_t* out, int index) const {
  constexpr size_t kItemHeadSize = 3;
  if (!items_ || size_ < kItemHeadSize)
    return 1;
  size_t pos = 0;
  int seen = 0;
  while (true) {
    const uint8_t item_tag = items_[pos];
    const size_t length = ReadBE16(items_ + pos + 1);
    const size_t next = pos + kItemHeadSize + length;
    // The value byte must be one of the item's bytes, and the item
    // must lie inside the data.
    if (item_tag == tag && length >= 1 && next <= size_) {
      // Only complete items with the requested tag reach this count, so empty or truncated ones do
      // not shift the index.
      if (seen == index) {
        *out = items_[pos + kItemHeadSize];
        return 0;
      }
      ++seen;
    }
    // Going on requires a whole 3-byte item head at next, which keeps the reads at the top of the
    // loop inside the data. As next is at least pos + 3, the walk ends even when lengths are 0.
    if (next >= size_ || next + kItemHeadSize > size_)
      return 1;
    pos = next;
  }
}

// The buffer starts empty with room for 128 bytes; the head fields are stored here but not yet
// written.
TLVWriter::TLVWriter(uint8_t version,
                     uint8_t reserved_nibble,
                     uint8_t message_kind,
                     uint16_t msgid)
    : TLVHeader(version, reserved_nibble, message_kind, msgid),
      buffer_(size_t{0}, size_t{128}) {}

void TLVWriter::WriteU8(uint8_t tag, uint8_t value) {
  const uint8_t item[] = {tag, 0, 1, value};
  buffer_.AppendData(item, sizeof(item));
}

void TLVWriter::WriteU32(uint8_t tag, uint32_t value) {
  uint8_t item[7] = {tag, 0, 4};
  WriteBE32(item + 3, value);
  buffer_.AppendData(item, sizeof(item));
}

void TLVWriter::WriteBytes(uint8_t tag, const uint8_t* data, size_t length) {
  // Returning here leaves out the whole item, head included, so an empty string adds nothing to
  // the buffer.
  if (length == 0)
    return;
  uint8_t head[3] = {tag};
  WriteBE16(head + 1, static_cast<uint16_t>(length));
  buffer_.AppendData(head, sizeof(head));
  buffer_.AppendData(data, length);
}

void TLVWriter::WriteString(uint8_t tag, const std::string& text) {
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  WriteBytes(tag, bytes.data(), bytes.size());
}

}  // namespace trtc_a
