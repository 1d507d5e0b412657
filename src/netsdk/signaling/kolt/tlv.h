// The TLV item encoding of Kolt signaling payloads: tag (u8), value length
// (u16, big-endian) and value. Integers are written with fixed widths and
// always; empty byte strings are never written. A nested block is a byte
// string holding its own run of items, so tags are local to their block.
#ifndef NETSDK_SIGNALING_KOLT_TLV_H_
#define NETSDK_SIGNALING_KOLT_TLV_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephnet {
namespace kolt {

using ByteBuffer = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct TLVHeader {
  uint8_t version = 2;
  uint8_t reserved = 0;  // high nibble of the kind byte, kept as read
  uint8_t kind = 0;
  uint16_t msg_id = 0;
};

class TLVWriter : public TLVHeader {
 public:
  // A nested block: no payload head.
  TLVWriter();
  // A message payload: starts with [version, kind & 0x0F, msg_id].
  TLVWriter(uint8_t kind, uint16_t msg_id, uint8_t version);
  virtual ~TLVWriter();

  void WriteU8(uint8_t tag, uint8_t value);
  void WriteU16(uint8_t tag, uint16_t value);
  void WriteU32(uint8_t tag, uint32_t value);
  // Nothing when `length` is 0. Values over 65535 bytes cannot be framed
  // and are left out (no sender builds one).
  void WriteBytes(uint8_t tag, const uint8_t* bytes, size_t length);
  void WriteBuffer(uint8_t tag, const ByteBuffer& buffer) {
    WriteBytes(tag, buffer.data(), buffer.size());
  }
  void WriteString(uint8_t tag, std::string_view text) {
    WriteBytes(tag, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void WriteBlock(uint8_t tag, const TLVWriter& block) {
    WriteBuffer(tag, block.buffer_);
  }

  ByteView Data() const { return ByteView(buffer_.data(), buffer_.size()); }

 private:
  void Append(const uint8_t* bytes, size_t length);

  ByteBuffer buffer_;
};

class TLVReader : public TLVHeader {
 public:
  // With `has_head` and at least 4 bytes the head is taken from the first
  // four bytes and the items follow; otherwise the whole view is items.
  TLVReader(const uint8_t* data, size_t size, bool has_head);
  TLVReader(ByteView view, bool has_head)
      : TLVReader(view.data(), view.size(), has_head) {}
  virtual ~TLVReader();

  // 0 when the index-th item with `tag` was found (out set), 1 otherwise.
  // An integer item counts only when its length covers the integer's width
  // and its value lies inside the view: a short or truncated item is "not
  // found" rather than read past its end.
  int ReadU8(uint8_t tag, uint8_t* out, int index = 0) const;
  int ReadBool(uint8_t tag, uint8_t* out, int index = 0) const;
  int ReadU16(uint8_t tag, uint16_t* out, int index = 0) const;
  int ReadU32(uint8_t tag, uint32_t* out, int index = 0) const;
  // Appends the value; items whose value runs past the view do not count.
  int ReadBytes(uint8_t tag, ByteBuffer* out, int index = 0) const;
  std::string ReadString(uint8_t tag, int index = 0) const;
  // Every item with `tag` whose 3-byte header lies inside the view.
  int Count(uint8_t tag) const;
  // The values of every item with `tag` lying wholly inside the view, in
  // order, read in one pass: what ReadBytes gives for index 0, 1, ... (a
  // list is read this way, not item by item, which rescans from the start
  // for each index).
  std::vector<ByteView> Values(uint8_t tag) const;

  ByteView items() const { return ByteView(data_, size_); }

 private:
  // The value of the index-th item with `tag` of at least `min_length`
  // bytes lying wholly inside the view; null when there is none.
  const uint8_t* FindValue(uint8_t tag,
                           int index,
                           size_t min_length,
                           size_t* length) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kolt
}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_TLV_H_
