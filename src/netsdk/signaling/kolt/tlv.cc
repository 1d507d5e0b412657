/*
 * Builds and scans runs of tagged, length-prefixed items. The writer passes each item through one
 * append routine into a growing buffer, which can itself become the value of an outer item. The
 * reader borrows the caller's bytes and keeps no index, so each lookup walks from the first item
 * and steps over each value by its stated length. Because that length comes from the input, the
 * scans compare it with the bytes left before they touch or return a value.
 */
#include "netsdk/signaling/kolt/tlv.h"

#include <algorithm>

namespace zephnet {
namespace kolt {

namespace {

// A starting size that spares small messages a reallocation, not a limit: Append grows past it.
constexpr size_t kInitialCapacity = 1200;
constexpr size_t kItemHead = 3;

}  // namespace

TLVWriter::TLVWriter() {
  buffer_.reserve(kInitialCapacity);
}

// The parameters hide the inherited fields of the same names, hence `this->`. Kind 3, id 356 and
// version 2 give the bytes 2, 3, 1, 100.
TLVWriter::TLVWriter(uint8_t kind, uint16_t msg_id, uint8_t version) {
  this->version = version;
  this->kind = kind;
  this->msg_id = msg_id;
  buffer_.reserve(kInitialCapacity);
  const uint8_t head[4] = {version, static_cast<uint8_t>(kind & 0x0F),
                           static_cast<uint8_t>(msg_id >> 8),
                           static_cast<uint8_t>(msg_id & 0xFF)};
  Append(head, sizeof(head));
}

TLVWriter::~TLVWriter() = default;

// Grows by at least half, so many small items do not each cause a reallocation: 20 bytes added to
// 1190 of 1200 ask for 1800. `bytes` must not point into this buffer, because growing it moves the
// contents.
void TLVWriter::Append(const uint8_t* bytes, size_t length) {
  if (buffer_.size() + length > buffer_.capacity()) {
    buffer_.reserve(std::max(buffer_.size() + length,
                             buffer_.capacity() + buffer_.capacity() / 2));
  }
  buffer_.insert(buffer_.end(), bytes, bytes + length);
}

void TLVWriter::WriteU8(uint8_t tag, uint8_t value) {
  const uint8_t item[] = {tag, 0, 1, value};
  Append(item, sizeof(item));
}

// High byte first: tag 1 with value 300 becomes 1, 0, 2, 1, 44.
void TLVWriter::WriteU16(uint8_t tag, uint16_t value) {
  const uint8_t item[] = {tag, 0, 2, static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value)};
  Append(item, sizeof(item));
}

void TLVWriter::WriteU32(uint8_t tag, uint32_t value) {
  const uint8_t item[] = {tag,
                          0,
                          4,
                          static_cast<uint8_t>(value >> 24),
                          static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value)};
  Append(item, sizeof(item));
}

// The checks come before the first Append, so a value that cannot be written leaves no stray head
// behind.
void TLVWriter::WriteBytes(uint8_t tag, const uint8_t* bytes, size_t length) {
  if (length == 0 || bytes == nullptr || length > 0xFFFF)
    return;
  const uint8_t head[] = {tag, static_cast<uint8_t>(length >> 8),
                          static_cast<uint8_t>(length)};
  Append(head, sizeof(head));
  Append(bytes, length);
}

// The bytes are not copied and must outlive the reader. A null pointer becomes an empty view. In
// the head 2, 0x13, 1, 100 the second byte splits into reserved 1 and kind 3, and the id is 356.
TLVReader::TLVReader(const uint8_t* data, size_t size, bool has_head) {
  if (data == nullptr)
    size = 0;
  if (has_head && size >= 4) {
    version = data[0];
    reserved = data[1] >> 4;
    kind = data[1] & 0x0F;
    msg_id = static_cast<uint16_t>(data[2] << 8 | data[3]);
    data += 4;
    size -= 4;
  }
  data_ = data;
  size_ = size;
}

TLVReader::~TLVReader() = default;

// `min_length` also selects how items are counted. If a 1-byte and a 2-byte item share a tag,
// ReadU16 fails at index 0, because the short item uses that index up, and succeeds at index 1.
const uint8_t* TLVReader::FindValue(uint8_t tag,
                                    int index,
                                    size_t min_length,
                                    size_t* length) const {
  if (index < 0)
    return nullptr;
  int seen = 0;
  size_t offset = 0;
  // The offset advances only over whole items, so it never exceeds size_ and the subtraction
  // cannot wrap.
  while (size_ - offset >= kItemHead && offset < size_) {
    const uint8_t* item = data_ + offset;
    const size_t value_length = static_cast<size_t>(item[1] << 8 | item[2]);
    const bool whole = value_length <= size_ - offset - kItemHead;
    if (item[0] == tag) {
      if (min_length == 0) {
        // Byte strings: only whole items are matches.
        if (whole && seen++ == index) {
          *length = value_length;
          return item + kItemHead;
        }
      } else if (seen++ == index) {
        // Integers: the index-th item with the tag, readable or not.
        if (!whole || value_length < min_length)
          return nullptr;
        *length = value_length;
        return item + kItemHead;
      }
    }
    // The length of a cut-off item would carry the offset past the end, so nothing after it can be
    // read.
    if (!whole)
      break;
    offset += kItemHead + value_length;
  }
  return nullptr;
}

int TLVReader::ReadU8(uint8_t tag, uint8_t* out, int index) const {
  size_t length = 0;
  const uint8_t* value = FindValue(tag, index, 1, &length);
  if (value == nullptr)
    return 1;
  *out = value[0];
  return 0;
}

int TLVReader::ReadBool(uint8_t tag, uint8_t* out, int index) const {
  uint8_t value = 0;
  if (ReadU8(tag, &value, index) != 0)
    return 1;
  *out = value != 0 ? 1 : 0;
  return 0;
}

// A longer item is accepted and its first two bytes are used: the 4-byte value 258 (0, 0, 1, 2)
// reads as 0.
int TLVReader::ReadU16(uint8_t tag, uint16_t* out, int index) const {
  size_t length = 0;
  const uint8_t* value = FindValue(tag, index, 2, &length);
  if (value == nullptr)
    return 1;
  *out = static_cast<uint16_t>(value[0] << 8 | value[1]);
  return 0;
}

int TLVReader::ReadU32(uint8_t tag, uint32_t* out, int index) const {
  size_t length = 0;
  const uint8_t* value = FindValue(tag, index, 4, &length);
  if (value == nullptr)
    return 1;
  *out = static_cast<uint32_t>(value[0]) << 24 |
         static_cast<uint32_t>(value[1]) << 16 |
         static_cast<uint32_t>(value[2]) << 8 | value[3];
  return 0;
}

// An item of length 0 counts as found: the result is 0 and nothing is appended.
int TLVReader::ReadBytes(uint8_t tag, ByteBuffer* out, int index) const {
  size_t length = 0;
  const uint8_t* value = FindValue(tag, index, 0, &length);
  if (value == nullptr)
    return 1;
  out->insert(out->end(), value, value + length);
  return 0;
}

// A missing item and an empty one both give an empty string. Use ReadBytes where the difference
// matters.
std::string TLVReader::ReadString(uint8_t tag, int index) const {
  ByteBuffer bytes;
  ReadBytes(tag, &bytes, index);
  return std::string(bytes.begin(), bytes.end());
}

// The views point into the reader's bytes and are valid only as long as those are.
std::vector<ByteView> TLVReader::Values(uint8_t tag) const {
  std::vector<ByteView> values;
  size_t offset = 0;
  while (offset < size_ && size_ - offset >= kItemHead) {
    const uint8_t* item = data_ + offset;
    const size_t value_length = static_cast<size_t>(item[1] << 8 | item[2]);
    if (value_length > size_ - offset - kItemHead)
      break;
    if (item[0] == tag)
      values.emplace_back(item + kItemHead, value_length);
    offset += kItemHead + value_length;
  }
  return values;
}

// Can exceed Values().size() by one, since a last item with a cut-off value is still counted here.
int TLVReader::Count(uint8_t tag) const {
  int count = 0;
  size_t offset = 0;
  // The first test has to come first: the step below may move the offset past size_, and the
  // subtraction would then wrap to a huge number.
  while (offset < size_ && size_ - offset >= kItemHead) {
    const uint8_t* item = data_ + offset;
    if (item[0] == tag)
      ++count;
    offset += kItemHead + static_cast<size_t>(item[1] << 8 | item[2]);
  }
  return count;
}

}  // namespace kolt
}  // namespace zephnet
