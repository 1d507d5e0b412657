/*
 * Cuts encoded video frames into RTP payloads and turns received payloads back into frame data,
 * for HEVC and for a codec-neutral format with a one-byte header. When sending, SetPayloadData
 * plans the packets and returns their number, then NextPacket copies out one packet per call until
 * it returns false. The frame is read through raw pointers until then, so the caller's buffer must
 * outlive the last NextPacket. When receiving, Parse takes one packet at a time; its result points
 * into the caller's input, except at the start of a fragmented unit, where the depacketizer owns
 * the bytes.
 */
#include "rqse/rtp_rtcp/rtp_format_hevc.h"

#include <cstring>
#include <optional>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/common_video/h264/sps_vui_rewriter.h"

namespace webrtc_qos {

namespace {

constexpr size_t kHevcNalHeaderSize = 2;
// Two payload header bytes plus the one-byte FU header.
constexpr size_t kHevcFuHeaderSize = 3;
constexpr uint8_t kHevcFu = 49;
constexpr uint8_t kHevcVps = 32;
constexpr uint8_t kHevcSps = 33;
constexpr uint8_t kHevcPps = 34;
// S marks the first fragment of a NAL unit and E the last; the low six bits beside them hold the
// original type.
constexpr uint8_t kHevcSBit = 0x80;
constexpr uint8_t kHevcEBit = 0x40;

// The type sits in bits 1 to 6: 0x26 gives 19. Bit 0 belongs to the layer id and bit 7 is the F
// bit.
uint8_t HevcType(uint8_t header_byte) {
  return (header_byte >> 1) & 0x3F;
}

// Slice types whose first_slice_segment_in_pic_flag tells a new picture.
bool IsFirstSliceCandidate(uint8_t type) {
  return type == 1 || type == 2 || type == 5;
}

}  // namespace

RtpPacketizerHEVC::RtpPacketizerHEVC(size_t max_payload_len,
                                     size_t last_packet_reduction_len)
    : max_payload_len_(max_payload_len),
      last_packet_reduction_len_(last_packet_reduction_len) {
  // The last packet must keep some room once the reduction is taken off.
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerHEVC::~RtpPacketizerHEVC() = default;

// Gathers the NAL units first and cuts them afterwards, because PacketizeFuA recognises the last
// unit, the one that bears the reduction, by the final list size. The list and the count only
// grow, so use one object per frame.
size_t RtpPacketizerHEVC::SetPayloadData(
    const uint8_t* payload_data,
    size_t /*payload_size*/,
    const RTPFragmentationHeader* fragmentation) {
  RTC_CHECK(fragmentation);
  for (size_t i = 0; i < fragmentation->fragmentationVectorSize(); ++i) {
    const size_t length = fragmentation->fragmentationLength[i];
    // A unit shorter than its header is dropped; PacketizeFuA subtracts the header size from the
    // length, which would wrap around.
    if (length < kHevcNalHeaderSize)
      continue;
    const uint8_t* buffer =
        payload_data + fragmentation->fragmentationOffset[i];
    RTC_LOG(LS_VERBOSE) << "<RQSE> SetPayloadData  nalut "
                        << int{HevcType(buffer[0])} << " fragoff "
                        << fragmentation->fragmentationOffset[i] << " fraglen "
                        << length;
    input_fragments_.push_back(Fragment{buffer, length});
  }
  RTC_LOG(LS_VERBOSE)
      << "<RQSE> RtpPacketizerHEVC::GeneratePackets packetization_mode 0"
      << " max_payload_len " << max_payload_len_;
  for (size_t i = 0; i < input_fragments_.size(); ++i)
    PacketizeFuA(i);
  return num_packets_left_;
}

// Plans the packets of one NAL unit, sized as evenly as possible. The reduction is counted as if
// it were payload of the last unit, so its final packet comes out shorter. With a limit of 1100, a
// reduction of 50 and a 3000-byte unit, 2998 + 50 = 3048 bytes over a capacity of 1097 need 3
// packets of 1016, and the real data fills 1016, 1016 and 966.
void RtpPacketizerHEVC::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  const bool is_last = fragment_index + 1 == input_fragments_.size();
  size_t payload_left = fragment.length - kHevcNalHeaderSize;
  const size_t extra = is_last ? last_packet_reduction_len_ : 0;
  // Room is reckoned with the FU header even for a unit that ends up whole, which needs one byte
  // less.
  const size_t capacity = max_payload_len_ - kHevcFuHeaderSize;
  size_t num_packets =
      std::max<size_t>(1, (payload_left + extra + capacity - 1) / capacity);
  size_t per_packet = (payload_left + extra) / num_packets;
  const size_t num_larger_packets = (payload_left + extra) % num_packets;
  num_packets_left_ += num_packets;
  if (payload_left == 0) {
    // A NAL unit of its header alone (end of sequence or of bitstream) is
    // a valid single NAL unit packet: sent, and counted once.
    packets_.push(PacketUnit{fragment.buffer + kHevcNalHeaderSize, 0, true,
                             true, fragment.buffer});
    return;
  }
  size_t offset = kHevcNalHeaderSize;
  while (payload_left > 0) {
    // The division's remainder goes to the last packets, one byte each. 2999 bytes in 3 packets
    // give 999 with 2 left over, so the sizes are 999, 1000 and 1000.
    if (num_packets == num_larger_packets)
      ++per_packet;
    size_t packet_length = per_packet;
    if (payload_left <= packet_length) {
      packet_length = payload_left;
      // The reduction can make the data run out one packet early. One byte is then held back so
      // that the planned last packet is not empty: 500 bytes with a reduction of 1000 and a
      // capacity of 1097 plan 2 packets of 750, sent as 499 and 1.
      if (num_packets == 2)
        packet_length = payload_left - 1;
    }
    RTC_CHECK(packet_length > 0);
    RTC_LOG(LS_VERBOSE) << "<RQSE> PacketizeFuA off " << offset << " length "
                        << packet_length << " header "
                        << int{fragment.buffer[0]};
    // A unit that fits one packet gets both flags, which tells NextPacket to send it without an FU
    // header. The last flag compares with payload_left, so this must come before the subtraction
    // below.
    packets_.push(PacketUnit{fragment.buffer + offset, packet_length,
                             offset == kHevcNalHeaderSize,
                             packet_length == payload_left, fragment.buffer});
    offset += packet_length;
    payload_left -= packet_length;
    --num_packets;
  }
}

bool RtpPacketizerHEVC::NextPacket(RtpPacketToSend* rtp_packet) {
  RTC_DCHECK(rtp_packet);
  if (packets_.empty())
    return false;
  const PacketUnit& packet = packets_.front();
  if (packet.first_fragment && packet.last_fragment) {
    uint8_t* buffer =
        rtp_packet->AllocatePayload(kHevcNalHeaderSize + packet.length);
    RTC_CHECK(buffer);
    buffer[0] = packet.header[0];
    buffer[1] = packet.header[1];
    // A unit of its header alone has a source one past its end, so there is nothing to read.
    if (packet.length > 0)
      std::memcpy(buffer + kHevcNalHeaderSize, packet.source, packet.length);
    packets_.pop();
  } else {
    // This call removes the queue entry itself, so packet must not be used after it.
    NextFragmentPacket(rtp_packet);
  }
  // Tested after the pop, so the marker falls on the frame's final packet and not on the end of
  // each NAL unit.
  rtp_packet->SetMarker(packets_.empty());
  --num_packets_left_;
  return true;
}

// Writes one fragment behind its three header bytes. The queue must not be empty.
void RtpPacketizerHEVC::NextFragmentPacket(RtpPacketToSend* rtp_packet) {
  const PacketUnit& packet = packets_.front();
  uint8_t* buffer =
      rtp_packet->AllocatePayload(kHevcFuHeaderSize + packet.length);
  RTC_CHECK(buffer);
  // Payload header of type 49 keeping the layer id and temporal id.
  buffer[0] = (kHevcFu << 1) | (packet.header[0] & 0x01);
  buffer[1] = packet.header[1];
  // For type 19 this gives 0x93 on the first fragment, 0x13 in between and 0x53 on the last.
  buffer[2] = (packet.first_fragment ? kHevcSBit : 0) |
              (packet.last_fragment ? kHevcEBit : 0) |
              HevcType(packet.header[0]);
  std::memcpy(buffer + kHevcFuHeaderSize, packet.source, packet.length);
  RTC_LOG(LS_VERBOSE) << "<RQSE> NextFragmentPacket "
                      << kHevcFuHeaderSize + packet.length;
  // Popped last, because packet refers to the queue's front entry.
  packets_.pop();
}

RtpDepacketizerHEVC::RtpDepacketizerHEVC() = default;
RtpDepacketizerHEVC::~RtpDepacketizerHEVC() = default;

// The handlers adjust offset_ and length_ and may fill modified_buffer_; the payload pointer is
// worked out from these at the end. A payload in modified_buffer_ lasts only until the next Parse
// or the end of this object.
bool RtpDepacketizerHEVC::Parse(ParsedPayload* parsed_payload,
                                const uint8_t* payload_data,
                                size_t payload_data_length) {
  RTC_CHECK(parsed_payload != nullptr);
  if (payload_data_length == 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Empty payload.";
    return false;
  }
  offset_ = 0;
  length_ = payload_data_length;
  modified_buffer_.reset();
  // The handlers append to nalus, so a reused result must start from zero.
  parsed_payload->type.codecHeader.H264.nalus_length = 0;
  const uint8_t type = HevcType(payload_data[0]);
  if (type == kHevcFu) {
    if (!ParseFuaNalu(parsed_payload, payload_data))
      return false;
  } else if (!ProcessSingleNalu(parsed_payload, payload_data)) {
    return false;
  }
  const uint8_t* payload =
      modified_buffer_ ? modified_buffer_->data() : payload_data;
  parsed_payload->payload = payload + offset_;
  parsed_payload->payload_length = length_;
  RTC_LOG(LS_VERBOSE) << "<RQSE> parsed rtp package size=" << length_
                      << ", nalu type=" << int{type};
  return true;
}

bool RtpDepacketizerHEVC::ParseFuaNalu(ParsedPayload* parsed_payload,
                                       const uint8_t* payload_data) {
  // The FU header is the third byte, so a shorter packet cannot be read.
  if (length_ <= 2) {
    RTC_LOG(LS_ERROR) << "<RQSE> FU-A NAL units truncated.";
    return false;
  }
  const uint8_t fu_header = payload_data[2];
  const bool first_fragment = (fu_header & kHevcSBit) != 0;
  const uint8_t original_type = fu_header & 0x3F;
  RTC_LOG(LS_VERBOSE) << "<RQSE> ParseFuaNalu orig_nalt " << int{original_type}
                      << " firstfrag " << first_fragment;
  parsed_payload->frame_begin = false;
  if (first_fragment) {
    // The NAL unit's two header bytes take the place of the payload header
    // and the FU header: the type from the FU header, F and the layer and
    // temporal ids from the payload header.
    modified_buffer_ =
        std::make_unique<rtc::Buffer>(payload_data + 1, length_ - 1);
    // Input 62 01 93 AA BB was copied as 01 93 AA BB and becomes 26 01 AA BB. The mask 0x81 clears
    // the six type bits, which the original type then fills.
    modified_buffer_->data()[0] =
        (payload_data[0] & 0x81) | static_cast<uint8_t>(original_type << 1);
    modified_buffer_->data()[1] = payload_data[1];
    offset_ = 0;
    length_ -= 1;
  } else {
    // Later fragments carry on the NAL unit's bytes, so all three header bytes are skipped.
    // length_ is at least 3 here and cannot wrap.
    offset_ = kHevcFuHeaderSize;
    length_ -= kHevcFuHeaderSize;
  }
  parsed_payload->frame_type = (original_type == 19 || original_type == 20)
                                   ? kVideoFrameKey
                                   : kVideoFrameDelta;
  RTPVideoHeader& video = parsed_payload->type;
  video.width = 0;
  video.height = 0;
  video.codec = kRtpVideoHEVC;
  video.is_first_packet_in_frame = first_fragment;
  // HEVC results travel in the H264 record too; video.codec tells the two apart.
  RTPVideoHeaderH264& header = video.codecHeader.H264;
  header.packetization_type = kH264FuA;
  header.nalu_type = original_type;
  if (first_fragment) {
    // The parser gets the rebuilt unit, as the raw packet has an FU header in front of the slice
    // data. Only a first fragment holds the start of the slice.
    if (IsFirstSliceCandidate(original_type) &&
        parser_.IsFirstSliceOfH265Pic(modified_buffer_->data(),
                                      modified_buffer_->size())) {
      parsed_payload->frame_begin = true;
    }
    NaluInfo nalu;
    nalu.type = original_type;
    header.nalus[header.nalus_length++] = nalu;
  }
  return true;
}

// Describes a packet that holds one whole NAL unit. offset_ and length_ stay as Parse set them, so
// the payload is handed on with its header.
bool RtpDepacketizerHEVC::ProcessSingleNalu(ParsedPayload* parsed_payload,
                                            const uint8_t* payload_data) {
  RTPVideoHeader& video = parsed_payload->type;
  RTPVideoHeaderH264& header = video.codecHeader.H264;
  const uint8_t type = HevcType(payload_data[0]);
  video.width = 0;
  video.height = 0;
  video.codec = kRtpVideoHEVC;
  video.is_first_packet_in_frame = true;
  RTC_LOG(LS_VERBOSE)
      << "<RQSE> ProcessStapAOrSingleNalu is_first_packet_in_frame";
  parsed_payload->frame_begin = false;
  header.packetization_type = kH264SingleNalu;
  header.nalu_type = type;
  parsed_payload->frame_type = kVideoFrameDelta;
  RTC_LOG(LS_VERBOSE) << "<RQSE> ProcessStapAOrSingleNalu # 0 startoff 0"
                      << " endoff " << length_ << " nalut " << int{type};
  if (type < 32) {
    if (IsFirstSliceCandidate(type) &&
        parser_.IsFirstSliceOfH265Pic(payload_data, length_)) {
      parsed_payload->frame_begin = true;
    }
  } else if (type == kHevcVps) {
    // Parameter sets come ahead of the pictures that use them, so a VPS counts as the start of a
    // key frame.
    parsed_payload->frame_begin = true;
    parsed_payload->frame_type = kVideoFrameKey;
    RTC_LOG(LS_VERBOSE) << "<RQSE> ProcessStapAOrSingleNalu vps";
  } else if (type == kHevcSps) {
    // Width and height stay 0 when the SPS has no body or cannot be read.
    if (length_ > kHevcNalHeaderSize) {
      const auto sps = SpsReader::ReadH265(payload_data + kHevcNalHeaderSize,
                                           length_ - kHevcNalHeaderSize);
      if (sps) {
        video.width = static_cast<uint16_t>(sps->width);
        video.height = static_cast<uint16_t>(sps->height);
      }
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE> ProcessStapAOrSingleNalu, sps, w="
                        << video.width << ", h=" << video.height;
  } else if (type == kHevcPps) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> ProcessStapAOrSingleNalu pps";
  }
  NaluInfo nalu;
  nalu.type = type;
  header.nalus[header.nalus_length++] = nalu;
  return true;
}

RtpPacketizerGeneric::RtpPacketizerGeneric(FrameType frame_type,
                                           size_t max_payload_len,
                                           size_t last_packet_reduction_len)
    : max_payload_len_(max_payload_len - 1),
      last_packet_reduction_len_(last_packet_reduction_len),
      frame_type_(frame_type) {}

RtpPacketizerGeneric::~RtpPacketizerGeneric() = default;

// Fixes the sizes for the whole frame. A limit of 1001 leaves 1000 behind the header, so 2500
// bytes take 3 packets with 833 each and 1 left over.
size_t RtpPacketizerGeneric::SetPayloadData(
    const uint8_t* payload_data,
    size_t payload_size,
    const RTPFragmentationHeader* /*fragmentation*/) {
  payload_data_ = payload_data;
  payload_size_ = payload_size;
  const size_t total = payload_size + last_packet_reduction_len_;
  // An empty payload with no reduction would give zero packets and a division by zero below.
  RTC_CHECK_GT(total, 0u);
  num_packets_left_ = (total + max_payload_len_ - 1) / max_payload_len_;
  payload_len_per_packet_ = total / num_packets_left_;
  num_larger_packets_ = total % num_packets_left_;
  generic_header_ = 0x02 | (frame_type_ == kVideoFrameKey ? 0x01 : 0);
  return num_packets_left_;
}

bool RtpPacketizerGeneric::NextPacket(RtpPacketToSend* rtp_packet) {
  RTC_DCHECK(rtp_packet);
  if (num_packets_left_ == 0)
    return false;
  // From here on each packet takes one of the leftover bytes, giving 833, 833 and 834 in the
  // example above.
  if (num_packets_left_ == num_larger_packets_)
    ++payload_len_per_packet_;
  size_t length = payload_len_per_packet_;
  if (payload_size_ <= length) {
    length = payload_size_;
    // As in PacketizeFuA, one byte is kept for the last packet when the reduction lets the data
    // end early.
    if (num_packets_left_ == 2 && length > 0)
      length = payload_size_ - 1;
  }
  uint8_t* buffer = rtp_packet->AllocatePayload(1 + length);
  RTC_CHECK(buffer);
  buffer[0] = generic_header_;
  // Only the first packet carries 0x02; the key frame bit stays on all of them.
  generic_header_ &= ~0x02;
  if (length > 0)
    std::memcpy(buffer + 1, payload_data_, length);
  payload_data_ += length;
  payload_size_ -= length;
  --num_packets_left_;
  rtp_packet->SetMarker(payload_size_ == 0);
  return true;
}

bool RtpDepacketizerGeneric::Parse(ParsedPayload* parsed_payload,
                                   const uint8_t* payload_data,
                                   size_t payload_data_length) {
  RTC_CHECK(parsed_payload != nullptr);
  if (payload_data_length == 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Empty payload.";
    return false;
  }
  const uint8_t header = payload_data[0];
  parsed_payload->frame_type =
      (header & 0x01) ? kVideoFrameKey : kVideoFrameDelta;
  parsed_payload->type.is_first_packet_in_frame = (header & 0x02) != 0;
  parsed_payload->type.codec = kRtpVideoGeneric;
  parsed_payload->type.width = 0;
  parsed_payload->type.height = 0;
  parsed_payload->payload = payload_data + 1;
  // A packet of the header alone is accepted and gives a length of 0.
  parsed_payload->payload_length = payload_data_length - 1;
  return true;
}

}  // namespace webrtc_qos
