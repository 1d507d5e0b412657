/*
 * Turns datagrams into checked RTP headers and supplies the counted buffers and packets that carry
 * media. RtpPacket copies the datagram, ParseHeader reads the fixed head, the CSRC list and any
 * extension it knows, and RtpPacket::Parse then decides whether payload remains. Reads stop at the
 * bytes present while the declared extension length is kept as sent, so a length running past the
 * data is caught in that last step. RtpPacket::Create returns a packet even when parsing fails, so
 * its validity must be looked at first.
 */
#include "netsdk/common/rtp.h"

#include <string.h>

#include <algorithm>

#include "netsdk/common/logger.h"

namespace zephnet {

namespace {

uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadU32(const uint8_t* p) {
  // The casts come first because a top byte of 0x80 or more, shifted by 24, would overflow a
  // signed int.
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr uint16_t kProfileOneByte = 0xBEDE;
constexpr uint16_t kProfileAbcd = 0xABCD;

// One-byte elements (RFC 8285) in bytes [pos, end), `end` never past the
// data. An element whose value would cross `end` stops the walk.
void ParseOneByteElements(RtpHeader* header,
                          const uint8_t* bytes,
                          int32_t pos,
                          int32_t end) {
  while (pos < end) {
    const uint8_t head = bytes[pos];
    if (head == 0) {  // padding
      ++pos;
      continue;
    }
    const int id = head >> 4;
    const int len = head & 0x0F;  // value bytes - 1
    // The last value byte sits at pos + 1 + len. Head 0x51 at 16 means id 5 with two value bytes,
    // so end must be at least 19, where the next element starts.
    if (pos + 1 + len + 1 > end)
      return;
    uint64_t value = 0;
    // Up to four bytes are joined high byte first, so 0x12 0x34 gives 0x1234. A longer value is
    // stepped over and value stays 0.
    if (len <= 3) {
      for (int i = 0; i <= len; ++i)
        value = (value << 8) | bytes[pos + 1 + i];
    }
    // A repeated id overwrites the earlier value. The casts keep the low bits, so id 10 with bytes
    // 0x12 0x34 stores 0x34.
    switch (id) {
      case 5:
        header->has_ext5 = 1;
        header->ext5 = static_cast<uint16_t>(value);
        break;
      case 10:
        header->has_ext10 = 1;
        header->ext10 = static_cast<uint8_t>(value);
        break;
      case 12:
        header->has_ext12 = 1;
        header->ext12 = value;
        break;
      case 14:
        header->has_ext14 = 1;
        header->ext14 = static_cast<uint32_t>(value);
        break;
      default:
        break;
    }
    pos += len + 2;
  }
}

}  // namespace

// A zero or negative size gives a buffer object with null data and size 0, not a null reference.
// Without source bytes the memory is zeroed.
rtc::scoped_refptr<avbase::Buffer> MakeCountedBuffer(const uint8_t* bytes,
                                                     int32_t size) {
  uint8_t* data = nullptr;
  if (size > 0) {
    data = new uint8_t[size];
    if (bytes)
      memcpy(data, bytes, size);
    else
      memset(data, 0, size);
  }
  return rtc::scoped_refptr<avbase::Buffer>(
      new CountedBuffer(data, std::max<int32_t>(size, 0), /*owns_data=*/true,
                        /*new_array=*/true));
}

Packet::Packet(int32_t size) : buffer(MakeCountedBuffer(nullptr, size)) {}

Packet::Packet(const uint8_t* bytes, int32_t size)
    : buffer(MakeCountedBuffer(bytes, size)) {}

// Takes over a reference instead of copying, so other holders of the buffer see any change to its
// bytes.
Packet::Packet(rtc::scoped_refptr<avbase::Buffer> shared)
    : buffer(std::move(shared)) {}

Packet::~Packet() = default;

bool Packet::IsVideo() const {
  return codec == kCodecH264 || codec == kCodecHevc;
}

// A codec in neither list is neither audio nor video, so this is not the negation of IsVideo.
bool Packet::IsAudio() const {
  return codec == kCodecAac || codec == kCodecG722 || codec == kCodecOpus ||
         codec == kCodecPcm;
}

rtc::scoped_refptr<VideoPacket> VideoPacket::Create(int32_t size) {
  return rtc::scoped_refptr<VideoPacket>(
      new avbase::ReferCountedObject<VideoPacket>(size));
}

rtc::scoped_refptr<VideoPacket> VideoPacket::Create(
    rtc::scoped_refptr<avbase::Buffer> shared) {
  return rtc::scoped_refptr<VideoPacket>(
      new avbase::ReferCountedObject<VideoPacket>(std::move(shared)));
}

rtc::scoped_refptr<AudioPacket> AudioPacket::Create() {
  return rtc::scoped_refptr<AudioPacket>(
      new avbase::ReferCountedObject<AudioPacket>());
}

rtc::scoped_refptr<AudioPacket> AudioPacket::Create(const uint8_t* bytes,
                                                    int32_t size) {
  return rtc::scoped_refptr<AudioPacket>(
      new avbase::ReferCountedObject<AudioPacket>(bytes, size));
}

rtc::scoped_refptr<AudioPacket> AudioPacket::Create(
    rtc::scoped_refptr<avbase::Buffer> shared) {
  return rtc::scoped_refptr<AudioPacket>(
      new avbase::ReferCountedObject<AudioPacket>(std::move(shared)));
}

void RtpHeader::Reset() {
  // Clears raw bytes, so RtpHeader must stay a plain struct without members such as strings or
  // vectors.
  memset(this, 0, sizeof(*this));
}

// Fields read before a failure keep their values, so rely on the header only when this returns 0.
// First bytes 0x92 0xE0 give version 2, an extension, two CSRCs, marker 1 and payload type 96.
int ParseHeader(RtpHeader* header, const uint8_t* bytes, int32_t size) {
  header->Reset();
  if (!bytes || size <= 11) {
    ZLOGD("ParseHeader failed because of error data size: size %d\n", size);
    return -1;
  }
  header->version = bytes[0] >> 6;
  if (header->version != 2) {
    ZLOGD("ParseHeader failed: version %d\n", header->version);
    return -1;
  }
  header->csrc_count = bytes[0] & 0x0F;
  header->has_extension = (bytes[0] >> 4) & 0x01;
  header->marker = bytes[1] >> 7;
  header->payload_type = bytes[1] & 0x7F;
  header->sequence_number = ReadU16(bytes + 2);
  header->timestamp = ReadU32(bytes + 4);
  header->ssrc = ReadU32(bytes + 8);
  // The 4-bit count is at most 15, so this is at most 72; two CSRCs give 20. The size check must
  // come before the loop that reads them.
  const int32_t header_length = 12 + 4 * header->csrc_count;
  if (size < header_length) {
    ZLOGD(
        "ParseHeader failed because of error data size : size %d numCSRCS "
        "%d\n",
        size, header->csrc_count);
    return -1;
  }
  for (int i = 0; i < header->csrc_count; ++i)
    header->csrcs[i] = ReadU32(bytes + 12 + 4 * i);
  header->header_length = header_length;
  if (!header->has_extension)
    return 0;

  if (size - header_length < 4) {
    ZLOGD("ParseHeader failed: extension head past the data, size %d\n", size);
    return -1;
  }
  const uint8_t* ext = bytes + header_length;
  const uint16_t profile = ReadU16(ext);
  const int32_t words = ReadU16(ext + 2);
  // The word count leaves out the extension's own 4-byte head, added here: 3 words give 16.
  header->extension_length = words * 4 + 4;
  // The extension as declared, cut to the bytes that exist.
  const int32_t ext_end =
      std::min(header_length + header->extension_length, size);
  if (profile == kProfileAbcd) {
    header->extension_kind = kRtpExtensionAbcd;
    uint16_t* const fields[] = {&header->abcd_first, &header->abcd_second,
                                &header->abcd_third};
    // Fields that a short extension lacks stay 0. With a 12-byte header and one word, ext_end is
    // at most 20, so the third field, at 20, is not read.
    for (int i = 0; i < 3; ++i) {
      const int32_t at = header_length + 4 + 2 * i;
      if (at + 2 > ext_end)
        break;
      *fields[i] = ReadU16(bytes + at);
    }
  } else if (profile == kProfileOneByte) {
    header->extension_kind = kRtpExtensionOneByte;
    ParseOneByteElements(header, bytes, header_length + 4, ext_end);
  } else {
    header->extension_kind = kRtpExtensionOther;
  }
  return 0;
}

rtc::scoped_refptr<RtpPacket> RtpPacket::Create(const uint8_t* bytes,
                                                int32_t size) {
  return rtc::scoped_refptr<RtpPacket>(
      new avbase::ReferCountedObject<RtpPacket>(bytes, size));
}

// Null bytes or a negative size leave size_ at 0 and data_ null, which ParseHeader refuses, so the
// packet is invalid.
RtpPacket::RtpPacket(const uint8_t* bytes, int32_t size)
    : size_(bytes ? std::max<int32_t>(size, 0) : 0) {
  if (size_ > 0) {
    // Exactly the datagram's bytes, so a read past them is caught.
    data_.reset(new uint8_t[size_]);
    memcpy(data_.get(), bytes, size_);
  }
  header_.Reset();
  Parse();
}

RtpPacket::~RtpPacket() = default;

int RtpPacket::Parse() {
  // Cleared first so that each failing return leaves the packet invalid.
  valid_ = false;
  const int ret = ParseHeader(&header_, data_.get(), size_);
  if (ret != 0) {
    ZLOGD("failed to parse header ret %d\n", ret);
    return -1;
  }
  const int32_t header_size = header_.header_length + header_.extension_length;
  // Strictly less, so at least one payload byte must follow. With size 40 and a 12-byte header, 3
  // extension words give 28 and pass; 10 words give 56 and fail, although ParseHeader returned 0.
  if (header_size < size_) {
    valid_ = true;
    return 0;
  }
  ZLOGD("payload is empty headerSize %d length %d\n", header_size, size_);
  return -1;
}

}  // namespace zephnet
