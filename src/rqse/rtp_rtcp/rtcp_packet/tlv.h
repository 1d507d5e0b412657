// The type-length-value items of the Snfs feedback: a 4-byte
// head (version, a reserved nibble and the message kind, a 16-bit message
// id), then items of a 1-byte tag, a 2-byte big-endian length and the
// value, without alignment. The signaling has a reader and writer of its
// own; these serve the Snfs only.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_TLV_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_TLV_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rtc_base/buffer.h"

namespace trtc_a {

class TLVHeader {
 public:
  static constexpr size_t kSize = 4;

  TLVHeader() = default;
  TLVHeader(uint8_t version,
            uint8_t reserved_nibble,
            uint8_t message_kind,
            uint16_t msgid)
      : version(version),
        reserved_nibble(reserved_nibble),
        message_kind(message_kind),
        msgid(msgid) {}
  virtual ~TLVHeader() = default;

  // Appends the 4 head bytes.
  void WriteTo(rtc::Buffer* buffer) const;

  uint8_t version = 2;
  uint8_t reserved_nibble = 0;
  uint8_t message_kind = 0;
  uint16_t msgid = 0;
};

class TLVReader : public TLVHeader {
 public:
  // With 4 or more bytes the head is read from them and the items are the
  // bytes after it; with fewer the head stays (2, 0, 0, 0) and the items
  // are all the bytes given.
  TLVReader(const uint8_t* data, size_t size);
  ~TLVReader() override = default;

  // 0 when the index-th item (from 0) with `tag` was found and its first
  // value byte stored in *out; 1 when not (*out untouched). An item counts
  // only when its length is at least 1 and all its bytes lie inside the
  // data: a truncated last item is absent.
  int ReadU8(uint8_t tag, uint8_t* out, int index) const;

 private:
  const uint8_t* items_;  // null when no bytes are left
  size_t size_;
};

class TLVWriter : public TLVHeader {
 public:
  TLVWriter(uint8_t version,
            uint8_t reserved_nibble,
            uint8_t message_kind,
            uint16_t msgid);
  ~TLVWriter() override = default;

  // Appends the head to the writer's own buffer.
  void WriteHead() { WriteTo(&buffer_); }
  void WriteU8(uint8_t tag, uint8_t value);
  void WriteU32(uint8_t tag, uint32_t value);
  // Nothing when `length` is 0; the length field holds its low 16 bits.
  void WriteBytes(uint8_t tag, const uint8_t* data, size_t length);
  void WriteString(uint8_t tag, const std::string& text);

  const uint8_t* data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }

 private:
  rtc::Buffer buffer_;
};

}  // namespace trtc_a

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_TLV_H_
