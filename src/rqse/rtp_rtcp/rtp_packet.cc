/*
 * Builds, parses and edits an RTP packet, keeping parsed fields and extension positions in step
 * with the raw bytes in a copy-on-write buffer. Parsing walks the received bytes once to fill the
 * fields and slots, and the bytes are stored only if that succeeds. Writing goes front to back:
 * CSRCs first, then extensions, then payload, then padding, because each part starts where the
 * previous one ends and later parts are not moved. The setters update both the cached field and
 * the bytes. The received-packet class finally copies everything into a flat header record.
 */
#include "rqse/rtp_rtcp/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/random.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {
namespace rtp {

namespace {
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
}  // namespace

Packet::Packet(const RtpHeaderExtensionMap* extensions, int header_mode)
    : Packet(extensions, kDefaultPacketSize, header_mode) {}

// The capacity check comes first because Clear() writes a full 12-byte header. Clear() leaves slot
// types alone, so with a null map they stay at kRtpExtensionNone and no extension can be allocated
// by type.
Packet::Packet(const RtpHeaderExtensionMap* extensions,
               size_t capacity,
               int header_mode)
    : buffer_(size_t{0}, capacity), header_mode_(header_mode) {
  RTC_CHECK_GE(capacity, kFixedHeaderSize);
  Clear();
  if (extensions)
    AdoptExtensionMap(*extensions);
}

Packet::Packet(const Packet& other) = default;
Packet& Packet::operator=(const Packet& other) = default;
Packet::~Packet() = default;

// Slot i stands for extension id i + 1, since id 0 is only a filler byte on the wire. Offsets and
// lengths stay, so a packet that was already parsed has its extensions relabelled without another
// parse.
void Packet::AdoptExtensionMap(const RtpHeaderExtensionMap& extensions) {
  for (int i = 0; i < kMaxExtensionHeaders; ++i)
    slots_[i].type = extensions.TypeOfId(i + 1);
}

// The pointer may go stale when buffer_ is resized, so callers fetch it again after each
// SetSize().
uint8_t* Packet::WriteAt(size_t offset) {
  // MutableData() copies a shared buffer first: the other holders keep
  // their bytes.
  return buffer_.MutableData() + offset;
}

void Packet::Clear() {
  marker_ = false;
  payload_type_ = 0;
  sequence_number_ = 0;
  timestamp_ = 0;
  ssrc_ = 0;
  payload_offset_ = kFixedHeaderSize;
  payload_size_ = 0;
  padding_size_ = 0;
  extensions_size_ = 0;
  for (ExtensionSlot& slot : slots_) {
    // Offset 0 marks a slot as unplaced. A real value can't start before byte 17: 12 fixed bytes,
    // 4 of block header and 1 id byte.
    slot.offset = 0;
    slot.length = 0;
  }
  buffer_.SetSize(kFixedHeaderSize);
  uint8_t* d = WriteAt(0);
  std::memset(d, 0, kFixedHeaderSize);
  // Version 2 in the top two bits, with no padding, extension or CSRCs.
  d[0] = 0x80;
}

// Slot offsets count from the start of the packet, so they stay valid once the same header bytes
// are copied. header_mode_ is not taken over.
void Packet::CopyHeaderOf(const Packet& other) {
  // With itself as the source, emptying buffer_ below would discard the very bytes to be copied,
  // so only the payload is dropped.
  if (this == &other) {
    SetPayloadSize(0);
    return;
  }
  marker_ = other.marker_;
  payload_type_ = other.payload_type_;
  sequence_number_ = other.sequence_number_;
  timestamp_ = other.timestamp_;
  ssrc_ = other.ssrc_;
  payload_offset_ = other.payload_offset_;
  std::copy(std::begin(other.slots_), std::end(other.slots_), slots_);
  extensions_size_ = other.extensions_size_;
  // A shared buffer is let go of here, not copied.
  buffer_.SetSize(0);
  // Keeps this packet's own capacity, growing only if the header needs more, so room for a payload
  // isn't lost.
  buffer_.EnsureCapacity(std::max(buffer_.capacity(), payload_offset_));
  buffer_.AppendData(other.data(), payload_offset_);
  payload_size_ = 0;
  padding_size_ = 0;
}

// Fields are filled from the caller's bytes before buffer_ is touched. ParseBuffer() can fail
// halfway with some fields already set, which is why failure ends in Clear().
bool Packet::Parse(const uint8_t* buffer, size_t size, bool keep_padding) {
  if (!ParseBuffer(buffer, size, keep_padding)) {
    Clear();
    return false;
  }
  // An unshared array is reused in place. A shared one is replaced by a new array, which spares
  // copying old bytes that would be overwritten at once; either way the capacity never shrinks.
  if (buffer_.capacity() > 0 && !buffer_.IsShared()) {
    buffer_.SetSize(0);
    buffer_.EnsureCapacity(size);
    buffer_.AppendData(buffer, size);
  } else if (buffer_.capacity() > 0 || size > 0) {
    rtc::CopyOnWriteBuffer fresh(size_t{0}, std::max(buffer_.capacity(), size));
    fresh.AppendData(buffer, size);
    buffer_ = std::move(fresh);
  }
  return true;
}

bool Packet::ParseBuffer(const uint8_t* buffer,
                         size_t size,
                         bool keep_padding) {
  // The size test must come first, as it guards the reads of the fixed header. The range 0x80 to
  // 0xBF accepts exactly the bytes whose top two bits say version 2.
  if (size < kFixedHeaderSize || buffer[0] < 0x80 || buffer[0] > 0xBF)
    return false;
  marker_ = (buffer[1] & 0x80) != 0;
  payload_type_ = buffer[1] & 0x7F;
  sequence_number_ = ReadBE16(buffer + 2);
  timestamp_ = ReadBE32(buffer + 4);
  ssrc_ = ReadBE32(buffer + 8);
  // The low four bits count 4-byte CSRCs: a first byte of 0x92 gives 12 + 4 * 2 = 20.
  const size_t header_end = kFixedHeaderSize + 4u * (buffer[0] & 0x0F);
  if (size < header_end)
    return false;
  payload_offset_ = header_end;

  // The last byte of the packet holds the padding count, which includes itself, so 0 is invalid
  // when the flag is set. With keep_padding the count isn't read and the padding is treated as
  // payload.
  if ((buffer[0] & 0x20) && !keep_padding) {
    padding_size_ = buffer[size - 1];
    if (padding_size_ == 0) {
      RTC_LOG(LS_WARNING) << "<RQSE> error pad pkt: pad_len:0, ssrc:" << ssrc_
                          << ", sn:" << sequence_number_
                          << ", pt:" << int{payload_type_};
      return false;
    }
  } else {
    padding_size_ = 0;
  }

  extensions_size_ = 0;
  for (ExtensionSlot& slot : slots_) {
    slot.offset = 0;
    slot.length = 0;
  }
  if (buffer[0] & 0x10) {
    const size_t extension_offset = header_end + 4;
    if (size < extension_offset)
      return false;
    const uint16_t profile = ReadBE16(buffer + header_end);
    // The length field counts 32-bit words and excludes the 4-byte block header.
    const size_t block_length = 4u * ReadBE16(buffer + header_end + 2);
    if (size < extension_offset + block_length)
      return false;
    // An unknown profile does not reject the packet: its block is skipped whole and no slot is
    // filled.
    if (profile != kOneByteExtensionProfile) {
      RTC_LOG(LS_WARNING) << "<RQSE> Unsupported rtp extension " << profile;
    } else {
      // An element needs at least two bytes, its id byte and one value byte, so a single leftover
      // byte ends the walk.
      while (extensions_size_ + 1u < block_length) {
        const uint8_t b = buffer[extension_offset + extensions_size_];
        const int id = b >> 4;
        if (id == 15)
          break;
        // Id 0 is a lone filler byte with no length or value, so the walk moves on by one.
        if (id == 0) {
          ++extensions_size_;
          continue;
        }
        // The low nibble stores the length minus one: 0x32 is id 3 with 3 value bytes.
        const size_t length = (b & 0x0F) + 1;
        // Stops the walk before a value could reach past the block. Slots found earlier are kept
        // and the packet is still accepted.
        if (extensions_size_ + 1 + length > block_length) {
          RTC_LOG(LS_WARNING) << "<RQSE> Oversized rtp header extension.";
          break;
        }
        ExtensionSlot& slot = slots_[id - 1];
        if (slot.length != 0) {
          RTC_LOG(LS_VERBOSE) << "<RQSE> Duplicate rtp header extension id "
                              << id << ". Overwriting.";
        }
        // Points at the value, past its id byte, counted from the start of the packet. For a
        // repeated id the last one wins.
        slot.offset =
            static_cast<uint16_t>(extension_offset + extensions_size_ + 1);
        slot.length = static_cast<uint8_t>(length);
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> Packet::ParseBuffer id " << id << " length " << length
            << " index " << (id - 1) << " offset " << slot.offset << " length "
            << int{slot.length};
        extensions_size_ += static_cast<uint16_t>(1 + length);
      }
    }
    // Taken from the declared block length, not from where the walk stopped, so an early break
    // still finds the payload.
    payload_offset_ = extension_offset + block_length;
  }

  // Padding may not reach back into the headers. For 100 bytes with headers of 20 and padding of
  // 4, the payload is 76. With keep_padding the padding is 0 and the earlier checks already ensure
  // the headers fit.
  if (size >= payload_offset_ + padding_size_ || keep_padding) {
    payload_size_ = size - payload_offset_ - padding_size_;
    return true;
  }
  RTC_LOG(LS_WARNING) << "<RQSE> error pad pkt: pad_len:" << int{padding_size_}
                      << ", pkt_len:" << size << ", ssrc:" << ssrc_
                      << ", sn:" << sequence_number_
                      << ", pt:" << int{payload_type_};
  return false;
}

// The count and values come from the stored bytes, not from a field, so ParseBuffer() alone does
// not change the result.
std::vector<uint32_t> Packet::Csrcs() const {
  const size_t count = data()[0] & 0x0F;
  std::vector<uint32_t> csrcs(count);
  for (size_t i = 0; i < count; ++i)
    csrcs[i] = ReadBE32(data() + kFixedHeaderSize + 4 * i);
  return csrcs;
}

std::span<const uint8_t> Packet::payload() const {
  if (payload_size_ == 0)
    return {};
  return {data() + payload_offset_, payload_size_};
}

std::span<const uint8_t> Packet::FindExtension(RTPExtensionType type) const {
  for (const ExtensionSlot& slot : slots_) {
    if (slot.type == type) {
      // A registered type with no value ends the search; later slots of the same type aren't
      // tried.
      if (slot.length == 0)
        return {};
      return {data() + slot.offset, slot.length};
    }
  }
  return {};
}

// The value layout depends on header_mode_, which the generic GetExtension() does not pass on.
bool Packet::GetPictureIdForFecH264(PictureIdForFecH264Info* info) const {
  const auto view = FindExtension(kRtpExtensionPictureId);
  return !view.empty() && PictureIdForFecH264::Parse(view, header_mode_, info);
}

bool Packet::SetPictureIdForFecH264(const PictureIdForFecH264Info& info) {
  const auto view = AllocateExtension(
      kRtpExtensionPictureId, PictureIdForFecH264::ValueSize(header_mode_));
  return !view.empty() && PictureIdForFecH264::Write(view, header_mode_, info);
}

bool Packet::GetRtpStreamId(std::string* id) const {
  return GetExtension<RtpStreamId>(id);
}

// The reserved length is the id's own length, so a later call can replace the id only with one of
// equal length.
bool Packet::SetRtpStreamId(const std::string& id) {
  if (id.empty() || id.size() > RtpStreamId::kMaxValueSizeBytes)
    return false;
  const auto view = AllocateExtension(kRtpExtensionRtpStreamId, id.size());
  return !view.empty() && RtpStreamId::Write(view, id);
}

bool Packet::GetRepairedRtpStreamId(std::string* id) const {
  return GetExtension<RepairedRtpStreamId>(id);
}

bool Packet::GetMediaExtensionData(uint8_t value[8]) const {
  return GetExtension<MediaExtensionData>(value);
}

// Marker and payload type share byte 1, so each setter masks in the other's bits.
void Packet::SetMarker(bool marker) {
  marker_ = marker;
  uint8_t* d = WriteAt(1);
  *d = static_cast<uint8_t>((marker ? 0x80 : 0) | (*d & 0x7F));
}

void Packet::SetPayloadType(uint8_t payload_type) {
  RTC_DCHECK_LE(payload_type, 0x7F);
  // Keeps an oversized value out of the marker bit: 200 would become 72.
  payload_type_ = payload_type & 0x7F;
  uint8_t* d = WriteAt(1);
  *d = static_cast<uint8_t>((*d & 0x80) | payload_type_);
}

void Packet::SetSequenceNumber(uint16_t sequence_number) {
  sequence_number_ = sequence_number;
  WriteBE16(WriteAt(2), sequence_number);
}

void Packet::SetTimestamp(uint32_t timestamp) {
  timestamp_ = timestamp;
  WriteBE32(WriteAt(4), timestamp);
}

void Packet::SetSsrc(uint32_t ssrc) {
  ssrc_ = ssrc;
  WriteBE32(WriteAt(8), ssrc);
}

// CSRCs sit directly after the fixed header, and nothing behind them is moved, hence the checks
// that nothing is there yet. The count has four bits in the first byte, so 15 is the limit.
void Packet::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  RTC_DCHECK_EQ(extensions_size_, 0);
  RTC_DCHECK_EQ(payload_size_, 0u);
  RTC_DCHECK_EQ(padding_size_, 0);
  RTC_CHECK_LE(csrcs.size(), 15u);
  payload_offset_ = kFixedHeaderSize + 4 * csrcs.size();
  buffer_.SetSize(payload_offset_);
  uint8_t* d = WriteAt(0);
  d[0] = static_cast<uint8_t>((d[0] & 0xF0) | csrcs.size());
  for (size_t i = 0; i < csrcs.size(); ++i)
    WriteBE32(d + kFixedHeaderSize + 4 * i, csrcs[i]);
}

// Turns the type into the id of the first slot registered for it; an unregistered type yields an
// empty span.
std::span<uint8_t> Packet::AllocateExtension(RTPExtensionType type,
                                             size_t length) {
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    if (slots_[i].type == type)
      return ReserveExtensionById(i + 1, length);
  }
  return {};
}

// Appends one element to the extension block and moves the payload start behind it. Example
// without CSRCs: id 3 with length 3 puts 0x32 at byte 16 and the value at 17, and the payload
// starts at 20. Adding id 1 with length 2 then uses 7 bytes, rounded up to 2 words, so the payload
// starts at 24.
std::span<uint8_t> Packet::ReserveExtensionById(int id, size_t length) {
  if (id <= 0 || id > kMaxExtensionHeaders || length < 1 || length > 16)
    return {};
  ExtensionSlot& slot = slots_[id - 1];
  // An element already placed is handed out again for rewriting, even after the payload is set,
  // because nothing moves. Another length would shift what follows, so it is refused.
  if (slot.offset != 0) {
    if (slot.length == length)
      return {WriteAt(slot.offset), length};
    RTC_LOG(LS_ERROR) << "<RQSE> Length mismatch for extension id " << id
                      << " type " << slot.type << ": expected "
                      << int{slot.length} << ". received " << length;
    return {};
  }
  // A larger block would run over payload bytes already written.
  if (payload_size_ > 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Can't add new extension id " << id
                      << " after payload was set.";
    return {};
  }
  if (padding_size_ > 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Can't add new extension id " << id
                      << " after padding was set.";
    return {};
  }
  const size_t csrc_count = data()[0] & 0x0F;
  const size_t extensions_offset = kFixedHeaderSize + 4 * csrc_count + 4;
  const size_t new_extensions_size = extensions_size_ + 1 + length;
  const size_t words = (new_extensions_size + 3) / 4;
  // The zero fill up to the next word must fit as well.
  if (extensions_offset + 4 * words > buffer_.capacity()) {
    RTC_LOG(LS_ERROR) << "<RQSE> Extension cannot be registered: Not enough "
                         "space left in buffer.";
    return {};
  }
  buffer_.SetSize(extensions_offset + 4 * words);
  uint8_t* d = WriteAt(0);
  // The first element also turns on the extension flag and writes the profile; later ones only
  // update the word count.
  if (extensions_size_ == 0) {
    d[0] |= 0x10;
    WriteBE16(d + extensions_offset - 4, kOneByteExtensionProfile);
  }
  // Starts right after the last used byte, so a new element takes over the zero fill left by the
  // previous one.
  const size_t header_at = extensions_offset + extensions_size_;
  d[header_at] = static_cast<uint8_t>((id << 4) | (length - 1));
  slot.offset = static_cast<uint16_t>(header_at + 1);
  slot.length = static_cast<uint8_t>(length);
  extensions_size_ = static_cast<uint16_t>(new_extensions_size);
  WriteBE16(d + extensions_offset - 2, static_cast<uint16_t>(words));
  // The value starts zeroed, then the fill to the word boundary.
  std::memset(d + slot.offset, 0, extensions_offset + 4 * words - slot.offset);
  payload_offset_ = extensions_offset + 4 * words;
  return {d + slot.offset, length};
}

// Returns where the payload is to be written, or null with the packet unchanged when it doesn't
// fit. Payload bytes are not initialised here.
uint8_t* Packet::SetPayloadSize(size_t size) {
  if (payload_offset_ + size > buffer_.capacity()) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> Cannot set payload, not enough space in buffer.";
    return nullptr;
  }
  payload_size_ = size;
  if (padding_size_ > 0) {
    // The padding went with the bytes after the payload.
    padding_size_ = 0;
    uint8_t* d = WriteAt(0);
    // With the flag left on, a receiver would read the last payload byte as a padding count.
    d[0] &= ~0x20;
  }
  buffer_.SetSize(payload_offset_ + size);
  return WriteAt(payload_offset_);
}

uint8_t* Packet::AllocatePayload(size_t size) {
  SetPayloadSize(0);
  return SetPayloadSize(size);
}

bool Packet::SetPadding(size_t size, webrtc::Random* random) {
  // Leaves out the current padding, so a second call replaces it instead of adding to it.
  const size_t used = payload_offset_ + payload_size_;
  // The count must fit in the single last byte, hence 255.
  if (size > 255 || used + size > buffer_.capacity()) {
    RTC_LOG(LS_WARNING) << "<RQSE> Cannot set padding size " << size
                        << ", only " << (buffer_.capacity() - used)
                        << " bytes left in buffer.";
    return false;
  }
  padding_size_ = static_cast<uint8_t>(size);
  buffer_.SetSize(used + size);
  uint8_t* d = WriteAt(0);
  if (size > 0) {
    // Stops one short to leave the last byte for the count; sizes 0 and 1 never use `random`.
    for (size_t i = 0; i + 1 < size; ++i)
      d[used + i] = static_cast<uint8_t>(random->Rand(0, 0xFFFFFFFFu));
    d[used + size - 1] = static_cast<uint8_t>(size);
    d[0] |= 0x20;
  } else {
    d[0] &= ~0x20;
  }
  return true;
}

}  // namespace rtp

RtpPacketToSend::~RtpPacketToSend() = default;

RtpPacketReceived::~RtpPacketReceived() = default;

// Flattens the packet into the caller's record. GetExtension() doesn't touch its outputs when the
// extension is absent, so a reused record can hold old values and a value counts only if its
// has-flag is true.
void RtpPacketReceived::GetHeader(RTPHeader* header) const {
  header->markerBit = Marker();
  header->payloadType = PayloadType();
  header->sequenceNumber = SequenceNumber();
  header->timestamp = Timestamp();
  header->ssrc = Ssrc();
  const std::vector<uint32_t> csrcs = Csrcs();
  header->numCSRCs = static_cast<uint8_t>(csrcs.size());
  std::copy(csrcs.begin(), csrcs.end(), header->arrOfCSRCs);
  header->paddingLength = padding_size();
  // Covers the CSRCs and the whole extension block, not just the 12 fixed bytes.
  header->headerLength = headers_size();
  header->payload_type_frequency = 0;

  RTPHeaderExtension& ext = header->extension;
  ext.hasTransmissionTimeOffset =
      GetExtension<TransmissionOffset>(&ext.transmissionTimeOffset);
  ext.hasAbsoluteSendTime =
      GetExtension<AbsoluteSendTime>(&ext.absoluteSendTime);
  ext.hasTransportSequenceNumber =
      GetExtension<TransportSequenceNumber>(&ext.transportSequenceNumber);
  ext.hasAudioRankingLevel = GetExtension<AudioRankingLevel>(
      &ext.audioRankingFlag, &ext.audioRankingLevel);
  ext.audioRankingReserved = 0;
  ext.audioRankingValue = 0;
  ext.hasAudioLevel =
      GetExtension<AudioLevel>(&ext.voiceActivity, &ext.audioLevel);
  ext.hasVideoRotation = GetExtension<VideoOrientation>(&ext.videoRotation);
  ext.hasVideoContentType =
      GetExtension<VideoContentTypeExtension>(&ext.videoContentType);
  ext.has_video_timing = GetExtension<VideoTimingExtension>(&ext.video_timing);
  GetExtension<PlayoutDelayLimits>(&ext.playout_delay);
  ext.hasPictureId = GetPictureIdForFecH264(&ext.pictureId);
  ext.hasExtensionMediaData = GetMediaExtensionData(ext.extensionMediaData);
  // Absent ids read as empty, also in a record used before.
  std::memset(ext.stream_id, 0, sizeof(ext.stream_id));
  std::memset(ext.repaired_stream_id, 0, sizeof(ext.repaired_stream_id));
  std::string id;
  if (GetRtpStreamId(&id))
    StreamIdSet(ext.stream_id, id.data(), id.size());
  id.clear();
  if (GetRepairedRtpStreamId(&id))
    StreamIdSet(ext.repaired_stream_id, id.data(), id.size());
}

}  // namespace webrtc_qos
