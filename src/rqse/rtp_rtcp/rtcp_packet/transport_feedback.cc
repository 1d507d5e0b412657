/*
 * Builds and parses RTCP feedback that gives a status for each sequence number in a range and an
 * arrival time delta for each received one. SetBase comes first, then AddReceivedPacket in rising
 * sequence order. Each status goes through AddDeltaSize into the pending LastChunk, which is
 * emitted as a 16-bit chunk when the next symbol does not fit. size_bytes_ follows the encoded
 * size throughout, and Create depends on it. Parse rebuilds the same state, with the final chunk
 * left pending, so a parsed object can be written again.
 */
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

#include <algorithm>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

constexpr size_t kChunkSizeBytes = 2;
// Common feedback, then base sequence, status count, base time and feedback counter, then at least
// one status chunk.
constexpr size_t kMinPayloadSizeBytes = 8 + 8 + kChunkSizeBytes;  // 18
constexpr int64_t kTimeWrapPeriodUs =
    (int64_t{1} << 24) * TransportFeedback::kBaseScaleFactor;

}  // namespace

// LastChunk

TransportFeedback::LastChunk::LastChunk() {
  Clear();
}

void TransportFeedback::LastChunk::Clear() {
  size_ = 0;
  all_same_ = true;
  has_large_delta_ = false;
}

// Answers whether some chunk form can still hold the symbols plus this one: any mix up to 7,
// symbols 0 and 1 up to 14, or a longer run of one symbol. After seven 1s a 2 is refused, since it
// fits neither a one-bit vector nor the run.
bool TransportFeedback::LastChunk::CanAdd(DeltaSize delta_size) const {
  if (size_ < kMaxTwoBitCapacity)
    return true;
  if (size_ < kMaxOneBitCapacity && !has_large_delta_ && delta_size != kLarge)
    return true;
  if (size_ < kMaxRunLengthCapacity && all_same_ &&
      delta_sizes_[0] == delta_size)
    return true;
  return false;
}

void TransportFeedback::LastChunk::Add(DeltaSize delta_size) {
  RTC_DCHECK(CanAdd(delta_size));
  // Symbols past the array are not stored. By then CanAdd admits just repeats of the first symbol,
  // so the count is enough.
  if (size_ < kMaxVectorCapacity)
    delta_sizes_[size_] = delta_size;
  ++size_;
  all_same_ = all_same_ && delta_size == delta_sizes_[0];
  has_large_delta_ = has_large_delta_ || delta_size == kLarge;
}

// Called when the next symbol does not fit. A uniform chunk becomes a run and a full mix of 14 a
// one-bit vector, both leaving the chunk empty. Otherwise the first 7 go out as a two-bit vector:
// with 9 mixed symbols pending, 2 remain. At most 6 can remain, so the refused symbol then fits.
uint16_t TransportFeedback::LastChunk::Emit() {
  if (all_same_) {
    const uint16_t chunk = EncodeRunLength();
    Clear();
    return chunk;
  }
  if (size_ == kMaxOneBitCapacity) {
    const uint16_t chunk = EncodeOneBit();
    Clear();
    return chunk;
  }
  RTC_DCHECK_GE(size_, kMaxTwoBitCapacity);
  const uint16_t chunk = EncodeTwoBit(kMaxTwoBitCapacity);
  // The entries past the seven written move to the front.
  size_ -= kMaxTwoBitCapacity;
  all_same_ = true;
  has_large_delta_ = false;
  for (size_t i = 0; i < size_; ++i) {
    const DeltaSize delta_size = delta_sizes_[kMaxTwoBitCapacity + i];
    delta_sizes_[i] = delta_size;
    all_same_ = all_same_ && delta_size == delta_sizes_[0];
    has_large_delta_ = has_large_delta_ || delta_size == kLarge;
  }
  return chunk;
}

// Encodes without clearing, so Create can stay const and be repeated. A mix of more than 7 symbols
// cannot contain a large one, because CanAdd refused it, so the one-bit form is enough there.
uint16_t TransportFeedback::LastChunk::EncodeLast() const {
  RTC_DCHECK_GT(size_, 0u);
  if (all_same_)
    return EncodeRunLength();
  if (size_ <= kMaxTwoBitCapacity)
    return EncodeTwoBit(size_);
  return EncodeOneBit();
}

// The top bits select the form. max_size is the number of statuses still expected and cuts off the
// unused symbols at the end of the last chunk.
void TransportFeedback::LastChunk::Decode(uint16_t chunk, size_t max_size) {
  if ((chunk & 0x8000) == 0) {
    DecodeRunLength(chunk, max_size);
  } else if ((chunk & 0x4000) == 0) {
    DecodeOneBit(chunk, max_size);
  } else {
    DecodeTwoBit(chunk, max_size);
  }
}

void TransportFeedback::LastChunk::AppendTo(
    std::vector<DeltaSize>* deltas) const {
  // A run may be longer than the symbol array, so it is expanded from its first symbol instead of
  // copied.
  if (all_same_) {
    deltas->insert(deltas->end(), size_, delta_sizes_[0]);
  } else {
    deltas->insert(deltas->end(), delta_sizes_, delta_sizes_ + size_);
  }
}

//  One-bit vector: 1 0 then 14 symbols, first in bit 13.
uint16_t TransportFeedback::LastChunk::EncodeOneBit() const {
  RTC_DCHECK(!has_large_delta_);
  RTC_DCHECK_LE(size_, kMaxOneBitCapacity);
  uint16_t chunk = 0x8000;
  for (size_t i = 0; i < size_; ++i)
    chunk |= delta_sizes_[i] << (kMaxOneBitCapacity - 1 - i);
  return chunk;
}

void TransportFeedback::LastChunk::DecodeOneBit(uint16_t chunk,
                                                size_t max_size) {
  size_ = std::min(kMaxOneBitCapacity, max_size);
  has_large_delta_ = false;
  // Set from the chunk's form, not its symbols, so AppendTo copies the array even if the symbols
  // are equal. If 7 or fewer are kept, EncodeLast writes them back as a two-bit vector, which has
  // the same size.
  all_same_ = false;
  for (size_t i = 0; i < size_; ++i)
    delta_sizes_[i] = (chunk >> (kMaxOneBitCapacity - 1 - i)) & 0x01;
}

//  Two-bit vector: 1 1 then 7 symbols, first in bits 13-12.
uint16_t TransportFeedback::LastChunk::EncodeTwoBit(size_t size) const {
  RTC_DCHECK_LE(size, size_);
  uint16_t chunk = 0xC000;
  for (size_t i = 0; i < size; ++i)
    chunk |= delta_sizes_[i] << 2 * (kMaxTwoBitCapacity - 1 - i);
  return chunk;
}

void TransportFeedback::LastChunk::DecodeTwoBit(uint16_t chunk,
                                                size_t max_size) {
  size_ = std::min(kMaxTwoBitCapacity, max_size);
  has_large_delta_ = true;
  all_same_ = false;
  for (size_t i = 0; i < size_; ++i)
    delta_sizes_[i] = (chunk >> 2 * (kMaxTwoBitCapacity - 1 - i)) & 0x03;
}

//  Run length: 0, the symbol in bits 14-13, the run in bits 12-0.
uint16_t TransportFeedback::LastChunk::EncodeRunLength() const {
  RTC_DCHECK(all_same_);
  RTC_DCHECK_LE(size_, kMaxRunLengthCapacity);
  // A run of 100 symbols with value 1 becomes 0x2064.
  return static_cast<uint16_t>((delta_sizes_[0] << 13) | size_);
}

void TransportFeedback::LastChunk::DecodeRunLength(uint16_t chunk,
                                                   size_t max_size) {
  size_ = std::min<size_t>(chunk & 0x1FFF, max_size);
  const DeltaSize delta_size = (chunk >> 13) & 0x03;
  // Two bits can also hold 3, which is not a valid size; Parse rejects it when it reaches the
  // deltas.
  has_large_delta_ = delta_size >= kLarge;
  all_same_ = true;
  // As Add would have left them.
  for (size_t i = 0; i < std::min(size_, kMaxVectorCapacity); ++i)
    delta_sizes_[i] = delta_size;
}

// TransportFeedback

TransportFeedback::TransportFeedback()
    : base_seq_no_(0),
      num_seq_no_(0),
      base_time_ticks_(0),
      feedback_seq_(0),
      last_timestamp_us_(0),
      size_bytes_(kFixedSizeBytes) {}

TransportFeedback::~TransportFeedback() = default;

// Must precede the first packet, since later deltas build on the time set here. The reference time
// is cut down to whole base ticks, and deltas are measured from that stored base, not from the
// exact time given.
void TransportFeedback::SetBase(uint16_t base_sequence,
                                int64_t ref_timestamp_us) {
  RTC_DCHECK_EQ(num_seq_no_, 0);
  RTC_DCHECK_GE(ref_timestamp_us, 0);
  base_seq_no_ = base_sequence;
  base_time_ticks_ = static_cast<int32_t>(
      (ref_timestamp_us % kTimeWrapPeriodUs) / kBaseScaleFactor);
  last_timestamp_us_ = GetBaseTimeUs();
}

bool TransportFeedback::AddReceivedPacket(uint16_t sequence_number,
                                          int64_t timestamp_us) {
  // To ticks, rounding half away from zero.
  int64_t delta_full = (timestamp_us - last_timestamp_us_) % kTimeWrapPeriodUs;
  // The base time wraps, so a difference of more than half the period is taken as a step
  // backwards.
  if (delta_full > kTimeWrapPeriodUs / 2)
    delta_full -= kTimeWrapPeriodUs;
  // Integer division truncates toward zero, so half a tick with the sign of the delta is added
  // first.
  delta_full +=
      delta_full < 0 ? -(kDeltaScaleFactor / 2) : kDeltaScaleFactor / 2;
  delta_full /= kDeltaScaleFactor;
  const int16_t delta = static_cast<int16_t>(delta_full);
  // The narrowed value differs from the full one when the delta is outside -32768 to 32767 ticks,
  // more than two bytes can carry.
  if (delta != delta_full) {
    RTC_LOG(LS_WARNING) << "<RQSE> Delta value too large ( >= 2^16 ticks )";
    return false;
  }
  uint16_t next_seq_no = base_seq_no_ + num_seq_no_;
  if (sequence_number != next_seq_no) {
    const uint16_t last_seq_no = next_seq_no - 1;
    // Refuses duplicates and packets older than the last one covered. The comparison handles
    // wraparound, so 0 may follow 65535.
    if (!IsNewerSequenceNumber(sequence_number, last_seq_no))
      return false;
    // Skipped numbers get symbol 0, not received. With 13 expected and 15 arriving, 13 and 14 are
    // filled in first.
    for (; next_seq_no != sequence_number; ++next_seq_no) {
      if (!AddDeltaSize(0))
        return false;
    }
  }
  // The symbol is also the number of bytes its delta takes, which is why it can be added to sizes
  // directly: 255 ticks take one byte, 256 or -1 take two.
  const LastChunk::DeltaSize delta_size = (delta >= 0 && delta <= 0xFF) ? 1 : 2;
  if (!AddDeltaSize(delta_size))
    return false;
  packets_.emplace_back(sequence_number, delta, delta_size == 2);
  // Advances by the rounded delta, not to the real timestamp. The next delta thus starts from the
  // time a receiver will compute, and rounding errors do not add up.
  last_timestamp_us_ += delta * kDeltaScaleFactor;
  size_bytes_ += delta_size;
  return true;
}

// Records one status and charges size_bytes_ for a chunk when one is started. The delta's own
// bytes are checked against the limit here but added by AddReceivedPacket.
bool TransportFeedback::AddDeltaSize(LastChunk::DeltaSize delta_size) {
  if (num_seq_no_ == kMaxReportedPackets)
    return false;
  const size_t add_chunk_size = last_chunk_.Empty() ? kChunkSizeBytes : 0;
  if (size_bytes_ + delta_size + add_chunk_size > kMaxSizeBytes)
    return false;
  if (last_chunk_.CanAdd(delta_size)) {
    size_bytes_ += add_chunk_size;
    last_chunk_.Add(delta_size);
    ++num_seq_no_;
    return true;
  }
  // Checked before Emit, so a refusal leaves the pending chunk and the counts as they were.
  if (size_bytes_ + delta_size + kChunkSizeBytes > kMaxSizeBytes)
    return false;
  encoded_chunks_.push_back(last_chunk_.Emit());
  size_bytes_ += kChunkSizeBytes;
  last_chunk_.Add(delta_size);
  ++num_seq_no_;
  return true;
}

// Drops the packets and statuses but keeps the base sequence, base time and feedback counter, so
// deltas start from the base again.
void TransportFeedback::Clear() {
  num_seq_no_ = 0;
  last_timestamp_us_ = GetBaseTimeUs();
  packets_.clear();
  encoded_chunks_.clear();
  last_chunk_.Clear();
  size_bytes_ = kFixedSizeBytes;
}

bool TransportFeedback::Parse(const CommonHeader& packet) {
  RTC_DCHECK_EQ(packet.type(), kPacketType);
  RTC_DCHECK_EQ(packet.fmt(), kFeedbackMessageType);
  const size_t end_index = packet.payload_size_bytes();
  if (end_index < kMinPayloadSizeBytes) {
    RTC_LOG(LS_WARNING) << "<RQSE> Buffer too small (" << end_index
                        << " bytes) to fit a FeedbackPacket. Minimum size = "
                        << kMinPayloadSizeBytes;
    return false;
  }
  const uint8_t* const payload = packet.payload();
  ParseCommonFeedback(payload);
  base_seq_no_ = ReadBE16(payload + 8);
  const uint16_t status_count = ReadBE16(payload + 10);
  // 24 bits, signed.
  base_time_ticks_ = static_cast<int32_t>(ReadBE24(payload + 12) << 8) >> 8;
  feedback_seq_ = payload[15];
  // Has to follow the base time, because it resets the running timestamp from it.
  Clear();
  if (status_count == 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Empty feedback messages not allowed.";
    return false;
  }
  size_t index = 16;
  std::vector<LastChunk::DeltaSize> delta_sizes;
  delta_sizes.reserve(status_count);
  // Each pass consumes two bytes, so even chunks with a run of 0 end at the bounds check. The
  // decoder is given the remaining count and cannot exceed status_count.
  while (delta_sizes.size() < status_count) {
    if (index + kChunkSizeBytes > end_index) {
      RTC_LOG(LS_WARNING) << "<RQSE> Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    const uint16_t chunk = ReadBE16(payload + index);
    index += kChunkSizeBytes;
    encoded_chunks_.push_back(chunk);
    last_chunk_.Decode(chunk, status_count - delta_sizes.size());
    last_chunk_.AppendTo(&delta_sizes);
  }
  // The last chunk stays in last_chunk_.
  encoded_chunks_.pop_back();
  RTC_DCHECK_EQ(delta_sizes.size(), status_count);
  num_seq_no_ = status_count;

  uint16_t seq_no = base_seq_no_;
  // The deltas start right after the last chunk, so index carries on from there. Sequence numbers
  // advance for missing packets too, although those have no delta bytes.
  for (const LastChunk::DeltaSize delta_size : delta_sizes) {
    if (index + delta_size > end_index) {
      RTC_LOG(LS_WARNING) << "<RQSE> Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    switch (delta_size) {
      case 0:
        break;
      case 1: {
        // One-byte deltas are unsigned, 0 to 255; the two-byte form below is signed and can step
        // back in time.
        const int16_t delta = payload[index];
        packets_.emplace_back(seq_no, delta, false);
        last_timestamp_us_ += delta * kDeltaScaleFactor;
        index += delta_size;
        break;
      }
      case 2: {
        const int16_t delta = static_cast<int16_t>(ReadBE16(payload + index));
        packets_.emplace_back(seq_no, delta, true);
        last_timestamp_us_ += delta * kDeltaScaleFactor;
        index += delta_size;
        break;
      }
      default:
        Clear();
        RTC_LOG(LS_WARNING)
            << "<RQSE> Invalid delta_size for seq_no " << seq_no;
        return false;
    }
    ++seq_no;
  }
  // Counts up to the last delta, without any filler bytes after it; BlockLength rounds up again.
  size_bytes_ = RtcpPacket::kHeaderLength + index;
  return true;
}

size_t TransportFeedback::BlockLength() const {
  // Whole words; the P bit stays clear.
  return (size_bytes_ + 3) & ~size_t{3};
}

bool TransportFeedback::Create(uint8_t* packet,
                               size_t* index,
                               size_t max_length,
                               PacketReadyCallback* callback) const {
  // An empty message is not written, matching Parse, which refuses a status count of 0.
  if (num_seq_no_ == 0)
    return false;
  if (!MakeRoom(packet, index, max_length, callback))
    return false;
  const size_t index_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet,
               index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  WriteBE16(packet + *index, base_seq_no_);
  WriteBE16(packet + *index + 2, num_seq_no_);
  WriteBE24(packet + *index + 4,
            static_cast<uint32_t>(base_time_ticks_) & 0xFFFFFF);
  packet[*index + 7] = feedback_seq_;
  *index += 8;
  for (uint16_t chunk : encoded_chunks_) {
    WriteBE16(packet + *index, chunk);
    *index += kChunkSizeBytes;
  }
  if (!last_chunk_.Empty()) {
    // The pending chunk goes last, after those already emitted, and stays pending.
    WriteBE16(packet + *index, last_chunk_.EncodeLast());
    *index += kChunkSizeBytes;
  }
  // Each delta in the size its status symbol says.
  for (const ReceivedPacket& received : packets_) {
    const int16_t delta = received.delta_ticks();
    if (!received.large()) {
      // Such a delta lies in 0 to 255, so the low byte holds all of it.
      packet[(*index)++] = static_cast<uint8_t>(delta);
    } else {
      WriteBE16(packet + *index, static_cast<uint16_t>(delta));
      *index += 2;
    }
  }
  // Zero bytes to the word (the block starts on one).
  while (*index < index_end)
    packet[(*index)++] = 0;
  // Fails if the running size_bytes_ and the bytes really written have drifted apart.
  RTC_CHECK_EQ(*index, index_end);
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
