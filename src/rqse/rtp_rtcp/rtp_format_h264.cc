/*
 * Splits encoded H.264 frames into RTP payloads and turns received payloads back into NAL units,
 * following RFC 6184. On the sending side SetPayloadData collects the NAL units and plans all
 * packets into a queue, and NextPacket then writes one payload per call from it. The queue holds
 * pointers, not copies, so the caller's frame must stay alive until the last NextPacket. On the
 * receiving side Parse hands FU-A payloads to one routine and all others to a second; both
 * describe their result through offset_, length_ and, where bytes had to change, modified_buffer_.
 */
#include "rqse/rtp_rtcp/rtp_format_h264.h"

#include <cstring>
#include <optional>
#include <vector>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/common_video/h264/sps_vui_rewriter.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {

namespace {

constexpr size_t kNalHeaderSize = 1;
// The FU indicator and the FU header, which together replace the NAL unit's own header byte.
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kLengthFieldSize = 2;
// Also the position of the first unit's NAL header within a STAP-A, since it covers that unit's
// length field.
constexpr size_t kStapAHeaderSize = kNalHeaderSize + kLengthFieldSize;
// NAL units up to this size (with the last packet's reduction) go into
// STAP-A packets; larger ones are always fragmented.
constexpr size_t kMaxStapANaluSize = 300;

// A NAL header is one F bit, two NRI bits and five type bits: 0x65 is NRI 3, type 5. The S and E
// bits below belong to the FU header and reuse the same positions.
constexpr uint8_t kFBit = 0x80;
constexpr uint8_t kNriMask = 0x60;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kSBit = 0x80;
constexpr uint8_t kEBit = 0x40;

constexpr uint8_t kSlice = 1;
constexpr uint8_t kIdr = 5;
constexpr uint8_t kSei = 6;
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

// The NAL header offsets of a STAP-A's units, counted from its first byte;
// false when a length field or a unit runs past the payload.
bool ParseStapAStartOffsets(const uint8_t* data,
                            size_t length,
                            std::vector<size_t>* offsets) {
  // data starts behind the STAP-A byte while the results count from that byte, which the added
  // kStapAHeaderSize makes up for. Units of 5 and 4 bytes give 3 and 10: the first adds 2 + 5 to
  // offset, and 7 + 3 is 10.
  size_t offset = 0;
  while (length > 0) {
    if (length < kLengthFieldSize)
      return false;
    const size_t size = ReadBE16(data);
    data += kLengthFieldSize;
    length -= kLengthFieldSize;
    // A unit of size 0 passes here. The caller rejects it, because its end then equals its start.
    if (size > length)
      return false;
    data += size;
    length -= size;
    offsets->push_back(offset + kStapAHeaderSize);
    offset += kLengthFieldSize + size;
  }
  return true;
}

}  // namespace

const char* ToString(H264PacketizationMode mode) {
  return mode == H264PacketizationMode::SingleNalUnit ? "SingleNalUnit"
                                                      : "NonInterleaved";
}

RtpPacketizerH264::RtpPacketizerH264(size_t max_payload_len,
                                     size_t last_packet_reduction_len,
                                     H264PacketizationMode packetization_mode)
    : max_payload_len_(max_payload_len),
      last_packet_reduction_len_(last_packet_reduction_len),
      packetization_mode_(packetization_mode) {
  RTC_CHECK(packetization_mode == H264PacketizationMode::NonInterleaved ||
            packetization_mode == H264PacketizationMode::SingleNalUnit);
  // Strictly greater, so that even the last packet has room for at least one byte.
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerH264::~RtpPacketizerH264() = default;

// Units are added to input_fragments_ and not cleared, so a second frame on the same object would
// be planned together with the first.
size_t RtpPacketizerH264::SetPayloadData(
    const uint8_t* payload_data,
    size_t payload_size,
    const RTPFragmentationHeader* fragmentation) {
  // The NAL unit boundaries come from this header alone; the data is not searched for start codes.
  RTC_CHECK(fragmentation);
  for (size_t i = 0; i < fragmentation->fragmentationVectorSize(); ++i) {
    const uint8_t* buffer =
        payload_data + fragmentation->fragmentationOffset[i];
    const size_t length = fragmentation->fragmentationLength[i];
    Fragment fragment;
    fragment.buffer = buffer;
    fragment.length = length;
    // An empty unit gets type 0, so its first byte is not read.
    const uint8_t type = length > 0 ? (buffer[0] & kTypeMask) : 0;
    if (type == kSps) {
      auto rewritten = std::make_unique<rtc::Buffer>();
      // The rewriter is given the SPS without its NAL header, so that byte goes into the new
      // buffer first.
      rewritten->AppendData(buffer[0]);
      std::optional<SpsInfo> sps;
      const auto result = SpsVuiRewriter::ParseAndRewriteSps(
          buffer + kNalHeaderSize, length - kNalHeaderSize, &sps,
          rewritten.get());
      RTC_LOG(LS_VERBOSE) << "<RQSE> SpsVuiRewriter::ParseAndRewriteSps result "
                          << result << " payload_size " << payload_size;
      // With any other result the original bytes are sent as they are.
      if (result == SpsVuiRewriter::kRewritten) {
        fragment.buffer = rewritten->data();
        fragment.length = rewritten->size();
        // Moving the unique_ptr leaves the buffer object where it is, so the pointer taken above
        // stays valid for as long as the fragment owns it.
        fragment.tmp_buffer = std::move(rewritten);
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> VuiRewrite fragoff "
            << fragmentation->fragmentationOffset[i] << " fraglen "
            << fragment.length << " nalut " << int{type};
        input_fragments_.push_back(std::move(fragment));
        // The fragment has been moved away, so the common push below must be skipped.
        continue;
      }
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE> SetPayloadData  nalut " << int{type}
                        << " fragoff " << fragmentation->fragmentationOffset[i]
                        << " fraglen " << length;
    input_fragments_.push_back(std::move(fragment));
  }
  GeneratePackets();
  return num_packets_left_;
}

void RtpPacketizerH264::GeneratePackets() {
  RTC_LOG(LS_VERBOSE)
      << "<RQSE> RtpPacketizerH264::GeneratePackets packetization_mode "
      << webrtc_qos::ToString(packetization_mode_) << " max_payload_len "
      << max_payload_len_;
  // No step in the loop header: a STAP-A group consumes several units and returns the index of the
  // next one.
  for (size_t i = 0; i < input_fragments_.size();) {
    switch (packetization_mode_) {
      case H264PacketizationMode::SingleNalUnit:
        PacketizeSingleNalu(i);
        ++i;
        break;
      case H264PacketizationMode::NonInterleaved: {
        size_t length = input_fragments_[i].length;
        // The last unit is judged with the reduction added. With a reduction of 10, a last unit of
        // 295 bytes counts as 305 and is fragmented, while elsewhere in the frame it could be
        // aggregated.
        if (i + 1 == input_fragments_.size())
          length += last_packet_reduction_len_;
        if (length <= kMaxStapANaluSize) {
          i = PacketizeStapA(i);
        } else {
          PacketizeFuA(i);
          ++i;
        }
        break;
      }
    }
  }
}

void RtpPacketizerH264::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  const bool is_last_fragment = fragment_index + 1 == input_fragments_.size();
  // The NAL header is not sent as payload, because the two FU bytes carry its contents.
  size_t payload_left = fragment.length - kNalHeaderSize;
  const size_t extra = is_last_fragment ? last_packet_reduction_len_ : 0;
  const size_t capacity = max_payload_len_ - kFuAHeaderSize;
  // At least two packets, since one FU-A fragment may not be both start and end of its unit.
  size_t num_packets =
      std::max<size_t>(2, (payload_left + extra + capacity - 1) / capacity);
  // The reduction is spread as if it were payload, so packets come out nearly equal. With a limit
  // of 1200, a reduction of 50 and 3002 bytes left, three packets share 3052: two take 1017 bytes,
  // and the last is planned at 1018 but carries the remaining 968, which is 50 less.
  size_t per_packet = (payload_left + extra) / num_packets;
  const size_t num_larger_packets = (payload_left + extra) % num_packets;
  num_packets_left_ += num_packets;
  size_t offset = kNalHeaderSize;
  while (payload_left > 0) {
    // The last num_larger_packets packets carry one byte more.
    if (num_packets == num_larger_packets)
      ++per_packet;
    size_t packet_length = per_packet;
    // A large reduction can make an early packet's share cover all that is left. With 149 bytes
    // and a reduction of 200, two packets have a share of 174; the first takes 148 and leaves one
    // byte for the second.
    if (payload_left <= packet_length) {
      packet_length = payload_left;
      // One byte stays for the last packet, which has the extra room.
      if (num_packets == 2)
        packet_length = payload_left - 1;
    }
    // A unit with a single byte behind its NAL header would leave the first of its two fragments
    // empty, and this check ends the process.
    RTC_CHECK(packet_length > 0);
    RTC_LOG(LS_VERBOSE) << "<RQSE> PacketizeFuA off " << offset << " length "
                        << packet_length << " header "
                        << int{fragment.buffer[0]};
    // The start flag comes from the offset and the end flag from the remaining length, so both
    // must be read before the two are updated below.
    packets_.push(PacketUnit{
        fragment.buffer + offset, packet_length, offset == kNalHeaderSize,
        packet_length == payload_left, false, fragment.buffer[0]});
    offset += packet_length;
    payload_left -= packet_length;
    --num_packets;
  }
}

// Adds units greedily while they fit and returns the index of the first one not taken. Only the
// first unit was measured against kMaxStapANaluSize; later ones just need room, so a 500-byte unit
// can join behind a 20-byte one.
size_t RtpPacketizerH264::PacketizeStapA(size_t fragment_index) {
  size_t payload_size_left = max_payload_len_;
  const Fragment* fragment = &input_fragments_[fragment_index];
  // The payload limit must hold the first unit, since nothing falls back to fragmentation from
  // here.
  RTC_CHECK_GE(payload_size_left, fragment->length);
  // The whole group becomes one packet, so the count rises once and not per unit.
  ++num_packets_left_;
  size_t aggregated_fragments = 0;
  size_t fragment_headers_length = 0;
  // Captures by reference, so each call sees the room and overhead as the loop has left them. The
  // frame's last unit must leave space for the reduction as well.
  auto fits = [&](size_t index) {
    const size_t needed =
        input_fragments_[index].length + fragment_headers_length;
    if (payload_size_left < needed)
      return false;
    if (index + 1 == input_fragments_.size())
      return payload_size_left >= needed + last_packet_reduction_len_;
    return true;
  };
  while (fits(fragment_index)) {
    fragment = &input_fragments_[fragment_index];
    RTC_CHECK(fragment->length > 0);
    packets_.push(PacketUnit{fragment->buffer, fragment->length,
                             aggregated_fragments == 0, false, true,
                             fragment->buffer[0]});
    RTC_LOG(LS_VERBOSE) << "<RQSE> PacketizeStapA  fragidx " << fragment_index
                        << " fraglen " << fragment->length << " header "
                        << int{fragment->buffer[0]};
    // With a limit of 1200 and units of 100, 200 and 300 bytes, the costs are 100, 205 and 302.
    // That leaves 593, which matches a payload of 1 + 3 * 2 + 600 = 607 bytes.
    payload_size_left -= fragment->length + fragment_headers_length;
    // The STAP-A header and the first unit's length field are paid when
    // the second unit joins.
    fragment_headers_length = kLengthFieldSize;
    if (aggregated_fragments == 0)
      fragment_headers_length += kNalHeaderSize + kLengthFieldSize;
    ++aggregated_fragments;
    // Must stop here, as fits would read past the last unit.
    if (++fragment_index == input_fragments_.size())
      break;
  }
  // Holds when the limit is at least kMaxStapANaluSize, because a unit sent here fits in that size
  // with its reduction counted.
  RTC_CHECK(aggregated_fragments > 0);
  // The end of the group is known only now. A group of one thereby has both flags set, and
  // NextPacket sends it as a plain NAL unit without STAP-A overhead.
  packets_.back().last_fragment = true;
  return fragment_index;
}

void RtpPacketizerH264::PacketizeSingleNalu(size_t fragment_index) {
  size_t payload_size_left = max_payload_len_;
  if (fragment_index + 1 == input_fragments_.size())
    payload_size_left -= last_packet_reduction_len_;
  const Fragment* fragment = &input_fragments_[fragment_index];
  // This mode cannot split a unit, so the encoder has to keep each one within the limit; a longer
  // one ends the process.
  RTC_CHECK_GE(payload_size_left, fragment->length)
      << "Payload size left " << payload_size_left << ", fragment length "
      << fragment->length << ", packetization mode "
      << webrtc_qos::ToString(packetization_mode_);
  RTC_CHECK_GT(fragment->length, 0u);
  packets_.push(PacketUnit{fragment->buffer, fragment->length, true, true,
                           false, fragment->buffer[0]});
  ++num_packets_left_;
}

bool RtpPacketizerH264::NextPacket(RtpPacketToSend* rtp_packet) {
  RTC_DCHECK(rtp_packet);
  if (packets_.empty())
    return false;
  const PacketUnit& packet = packets_.front();
  // This test comes before the aggregated one, because a group of one has all three flags set.
  if (packet.first_fragment && packet.last_fragment) {
    // A NAL unit alone, or a STAP-A group of one.
    uint8_t* buffer = rtp_packet->AllocatePayload(packet.length);
    RTC_CHECK(buffer);
    std::memcpy(buffer, packet.source, packet.length);
    packets_.pop();
  } else if (packet.aggregated) {
    RTC_CHECK(H264PacketizationMode::NonInterleaved == packetization_mode_);
    // A count of 1 means this is the frame's last packet, so the count may be lowered only after
    // this call.
    NextAggregatePacket(rtp_packet, num_packets_left_ == 1);
  } else {
    RTC_CHECK(H264PacketizationMode::NonInterleaved == packetization_mode_);
    NextFragmentPacket(rtp_packet);
  }
  // Each branch above has removed what it wrote, so an empty queue means this was the frame's last
  // packet.
  rtp_packet->SetMarker(packets_.empty());
  --num_packets_left_;
  return true;
}

void RtpPacketizerH264::NextAggregatePacket(RtpPacketToSend* rtp_packet,
                                            bool last) {
  size_t payload_capacity = max_payload_len_;
  if (last)
    payload_capacity -= last_packet_reduction_len_;
  // The final size is known only after the units are copied, so the full capacity is reserved and
  // then cut down by SetPayloadSize.
  uint8_t* buffer = rtp_packet->AllocatePayload(payload_capacity);
  RTC_CHECK(buffer);
  PacketUnit* packet = &packets_.front();
  RTC_CHECK(packet->first_fragment);
  // STAP-A, keeping F and NRI of the first unit.
  buffer[0] = (packet->header & (kFBit | kNriMask)) | kStapA;
  size_t index = kNalHeaderSize;
  bool is_last_fragment = packet->last_fragment;
  while (packet->aggregated) {
    WriteBE16(buffer + index, static_cast<uint16_t>(packet->length));
    index += kLengthFieldSize;
    std::memcpy(buffer + index, packet->source, packet->length);
    index += packet->length;
    packets_.pop();
    // Leave before reading the front again: the queue may be empty now, or begin with the next
    // packet's unit.
    if (is_last_fragment)
      break;
    packet = &packets_.front();
    is_last_fragment = packet->last_fragment;
  }
  RTC_CHECK(is_last_fragment);
  RTC_LOG(LS_VERBOSE) << "<RQSE> NextAggregatePacket aggregated_size " << index;
  rtp_packet->SetPayloadSize(index);
}

// The NAL header is split over two bytes. For 0x65 the indicator is 0x7C (NRI kept, type 28), and
// the FU header is 0x85 on the first fragment, 0x05 on middle ones and 0x45 on the last.
void RtpPacketizerH264::NextFragmentPacket(RtpPacketToSend* rtp_packet) {
  const PacketUnit& packet = packets_.front();
  const uint8_t fu_indicator = (packet.header & (kFBit | kNriMask)) | kFuA;
  uint8_t fu_header = 0;
  fu_header |= packet.first_fragment ? kSBit : 0;
  fu_header |= packet.last_fragment ? kEBit : 0;
  fu_header |= packet.header & kTypeMask;
  uint8_t* buffer = rtp_packet->AllocatePayload(kFuAHeaderSize + packet.length);
  RTC_CHECK(buffer);
  buffer[0] = fu_indicator;
  buffer[1] = fu_header;
  std::memcpy(buffer + kFuAHeaderSize, packet.source, packet.length);
  RTC_LOG(LS_VERBOSE) << "<RQSE> NextFragmentPacket "
                      << kFuAHeaderSize + packet.length;
  // Popped last, because packet refers to the front of the queue.
  packets_.pop();
}

RtpDepacketizerH264::RtpDepacketizerH264() = default;
RtpDepacketizerH264::~RtpDepacketizerH264() = default;

// On success the result points into modified_buffer_ if one was made, otherwise into payload_data,
// so the input must live as long as the result is used. On failure parsed_payload may be partly
// filled.
bool RtpDepacketizerH264::Parse(ParsedPayload* parsed_payload,
                                const uint8_t* payload_data,
                                size_t payload_data_length) {
  RTC_CHECK(parsed_payload != nullptr);
  if (payload_data_length == 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Empty payload.";
    return false;
  }
  offset_ = 0;
  length_ = payload_data_length;
  // Frees the bytes that the previous result may still point to.
  modified_buffer_.reset();
  // Passed on with every payload, so the parser follows a change of rcc_ from the next call.
  parser_.set_rcc(rcc_);
  // Both routines append to the list, and a caller may reuse the structure for several payloads.
  parsed_payload->type.codecHeader.H264.nalus_length = 0;

  const uint8_t nal_type = payload_data[0] & kTypeMask;
  if (nal_type == kFuA) {
    if (!ParseFuaNalu(parsed_payload, payload_data))
      return false;
  } else if (!ProcessStapAOrSingleNalu(parsed_payload, payload_data)) {
    return false;
  }
  const uint8_t* payload =
      modified_buffer_ ? modified_buffer_->data() : payload_data;
  parsed_payload->payload = payload + offset_;
  parsed_payload->payload_length = length_;
  return true;
}

// Collects information on every unit but does not take a STAP-A apart: the output is the complete
// payload, with its aggregation header and length fields. The bytes change only if an SPS is
// rewritten.
bool RtpDepacketizerH264::ProcessStapAOrSingleNalu(
    ParsedPayload* parsed_payload,
    const uint8_t* payload_data) {
  RTPVideoHeader& video = parsed_payload->type;
  RTPVideoHeaderH264& h264 = video.codecHeader.H264;
  video.width = 0;
  video.height = 0;
  video.codec = kRtpVideoH264;
  // Set for every payload handled here, since each starts with a complete unit. Whether a new
  // frame begins is decided separately through frame_begin.
  video.is_first_packet_in_frame = true;
  RTC_LOG(LS_VERBOSE) << "<RQSE> ProcessStapAOrSingleNalu "
                         "is_first_packet_in_frame";
  parsed_payload->frame_begin = false;

  const uint8_t* nalu_start = payload_data + offset_;
  // length_ changes when an SPS is rewritten; this is the input's length.
  const size_t nalu_length = length_ - offset_;
  const bool is_stap_a = (nalu_start[0] & kTypeMask) == kStapA;
  std::vector<size_t> nalu_start_offsets;
  uint8_t nal_type;
  if (is_stap_a) {
    // At least one byte must follow the length field, because the first unit's type is read from
    // it below.
    if (nalu_length <= kStapAHeaderSize) {
      RTC_LOG(LS_ERROR) << "<RQSE> StapA header truncated.";
      return false;
    }
    if (!ParseStapAStartOffsets(nalu_start + kNalHeaderSize,
                                nalu_length - kNalHeaderSize,
                                &nalu_start_offsets)) {
      RTC_LOG(LS_ERROR)
          << "<RQSE> StapA packet with incorrect NALU packet lengths.";
      return false;
    }
    h264.packetization_type = kH264StapA;
    nal_type = nalu_start[kStapAHeaderSize] & kTypeMask;
  } else {
    h264.packetization_type = kH264SingleNalu;
    nal_type = nalu_start[0] & kTypeMask;
    nalu_start_offsets.push_back(0);
  }
  h264.nalu_type = nal_type;
  parsed_payload->frame_type = kVideoFrameDelta;

  // The end of the last unit is the payload's end.
  nalu_start_offsets.push_back(nalu_length + kLengthFieldSize);
  bool sei_first = false;
  bool nalus_warned = false;
  for (size_t i = 0; i + 1 < nalu_start_offsets.size(); ++i) {
    size_t start_offset = nalu_start_offsets[i];
    // The next unit's start minus its length field is this unit's end. In a 14-byte STAP-A with
    // starts 3 and 10, the closing entry is 16, so the units cover 3 to 8 and 10 to 14.
    const size_t end_offset = nalu_start_offsets[i + 1] - kLengthFieldSize;
    if (end_offset <= start_offset) {
      RTC_LOG(LS_ERROR) << "<RQSE> STAP-A packet too short";
      return false;
    }
    NaluInfo nalu;
    nalu.type = payload_data[start_offset] & kTypeMask;
    nalu.nal_ref_idc = (payload_data[start_offset] >> 5) & 0x3;
    RTC_LOG(LS_VERBOSE) << "<RQSE> ProcessStapAOrSingleNalu # " << i
                        << " startoff " << start_offset << " endoff "
                        << end_offset << " nalut " << int{nalu.type};
    const uint8_t* unit = payload_data + start_offset;
    const size_t unit_length = end_offset - start_offset;
    switch (nalu.type) {
      case kIdr:
      case kSlice: {
        if (nalu.type == kIdr) {
          parsed_payload->frame_type = kVideoFrameKey;
          RTC_LOG(LS_VERBOSE) << "<RQSE>  H264::NaluType::kIdr";
        }
        const auto pps_id = H264PpsReader::ReadIdFromSlice(
            unit + kNalHeaderSize, unit_length - kNalHeaderSize);
        // A slice without a readable PPS id is kept with pps_id -1, but it also skips the
        // frame-start and size checks below.
        if (!pps_id) {
          RTC_LOG(LS_WARNING)
              << "<RQSE> Failed to parse PPS id from slice of type: "
              << int{nalu.type};
        } else {
          nalu.pps_id = static_cast<int32_t>(*pps_id);
          RTC_LOG(LS_VERBOSE)
              << "<RQSE>  H264::NaluType::kSlice  ppsid " << nalu.pps_id;
          // A slice marks the frame start if it comes first, or second behind a SEI, and the
          // parser reports a first macroblock. An IDR at index 0 does not set the flag; an SPS
          // sets it in its own case.
          if (!(nalu.type == kIdr && i == 0)) {
            if ((i == 0 || (i == 1 && sei_first)) &&
                parser_.IsFirstMBOfSlice(unit, unit_length)) {
              parsed_payload->frame_begin = true;
            }
            sei_first = false;
          }
          if (nalu.type == kSlice && rcc_) {
            int width = 0;
            int height = 0;
            // True means failure here, the reverse of the other parser calls.
            if (parser_.ParseWHInRCCSliceHeader(unit, unit_length, &width,
                                                &height)) {
              RTC_LOG(LS_WARNING)
                  << "<RQSE> Failed to parse width and height in RCC slice "
                     "header in ProcessStapAOrSingleNalu!";
            } else {
              video.width = static_cast<uint16_t>(width);
              video.height = static_cast<uint16_t>(height);
            }
          }
        }
        break;
      }
      case kSei:
        if (i == 0)
          sei_first = true;
        break;
      case kSps: {
        // Everything before the SPS payload, its NAL header included.
        start_offset += kNalHeaderSize;
        auto output = std::make_unique<rtc::Buffer>();
        // The new payload is put together as everything before the SPS body, then the rewritten
        // body, then everything behind it.
        output->AppendData(payload_data, start_offset);
        std::optional<SpsInfo> sps;
        const auto result = SpsVuiRewriter::ParseAndRewriteSps(
            payload_data + start_offset, end_offset - start_offset, &sps,
            output.get());
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> ProcessStapAOrSingleNalu ParseAndRewriteSps result "
            << result;
        if (result == SpsVuiRewriter::kRewritten) {
          // Each rewrite starts from the untouched input, so the later one replaces the earlier
          // and the first SPS goes out in its original form.
          if (modified_buffer_) {
            RTC_LOG(LS_WARNING)
                << "<RQSE> More than one H264 SPS NAL units needing "
                   "rewriting found within a single STAP-A packet. Keeping "
                   "the first and rewriting the last.";
          }
          if (is_stap_a) {
            // The unit's length field covers its header and new payload.
            const size_t length_field_offset =
                start_offset - kNalHeaderSize - kLengthFieldSize;
            // For a first SPS with a new body of 12 bytes, start_offset is 4 and output holds 16,
            // so the field at offset 1 becomes 16 - 4 + 1 = 13.
            WriteBE16(output->data() + length_field_offset,
                      static_cast<uint16_t>(output->size() - start_offset +
                                            kNalHeaderSize));
          }
          // Must follow the length update, which takes the unit's size from the end of output;
          // units added earlier would be counted in.
          output->AppendData(payload_data + end_offset,
                             nalu_length - end_offset);
          modified_buffer_ = std::move(output);
          // Later units are still read from payload_data at their old offsets, so only the output
          // length changes here.
          length_ = modified_buffer_->size();
        }
        // Depends on the parsed values and not on a rewrite, so an SPS that needed no change still
        // supplies size and id.
        if (sps) {
          video.width = static_cast<uint16_t>(sps->width);
          video.height = static_cast<uint16_t>(sps->height);
          nalu.sps_id = static_cast<int32_t>(sps->seq_parameter_set_id);
          parsed_payload->frame_begin = true;
          RTC_LOG(LS_VERBOSE) << "<RQSE>  H264::NaluType::kSps sps_id "
                              << nalu.sps_id << " fbeg 1";
        } else {
          RTC_LOG(LS_WARNING)
              << "<RQSE> Failed to parse SPS id from SPS slice.";
        }
        // An SPS makes this a key frame even if its contents could not be parsed.
        parsed_payload->frame_type = kVideoFrameKey;
        break;
      }
      case kPps: {
        uint32_t pps_id = 0;
        uint32_t sps_id = 0;
        if (H264PpsReader::ReadIds(unit + kNalHeaderSize,
                                   unit_length - kNalHeaderSize, &pps_id,
                                   &sps_id)) {
          nalu.pps_id = static_cast<int32_t>(pps_id);
          nalu.sps_id = static_cast<int32_t>(sps_id);
          RTC_LOG(LS_VERBOSE) << "<RQSE>  H264::NaluType::kPps ppsid " << pps_id
                              << " spsid " << sps_id << " fbeg 1";
        } else {
          RTC_LOG(LS_WARNING)
              << "<RQSE> Failed to parse PPS id and SPS id from PPS slice.";
        }
        break;
      }
      case kStapA:
      case kFuA:
        // Only a unit inside a STAP-A can get here, as outer packets of these types are handled
        // earlier. Such nesting rejects the whole payload.
        RTC_LOG(LS_WARNING) << "<RQSE> Unexpected STAP-A or FU-A received.";
        return false;
      default:
        break;
    }
    // Beyond ten units the details are no longer recorded, but each unit still affects the frame
    // type, the size and any SPS rewrite. The warning appears once per payload.
    if (h264.nalus_length == kMaxNalusPerPacket) {
      if (!nalus_warned) {
        RTC_LOG(LS_WARNING)
            << "<RQSE> Received packet containing more than "
            << kMaxNalusPerPacket
            << " NAL units. Will not keep track sps and pps ids for all of "
               "them.";
        nalus_warned = true;
      }
    } else {
      h264.nalus[h264.nalus_length++] = nalu;
    }
  }
  return true;
}

// A first fragment is returned with its NAL header restored, later ones as bare bytes, so joining
// the results in order gives the original unit.
bool RtpDepacketizerH264::ParseFuaNalu(ParsedPayload* parsed_payload,
                                       const uint8_t* payload_data) {
  const size_t nalu_length = length_ - offset_;
  if (nalu_length < kFuAHeaderSize) {
    RTC_LOG(LS_ERROR) << "<RQSE> FU-A NAL units truncated.";
    return false;
  }
  const uint8_t fnri = payload_data[offset_] & (kFBit | kNriMask);
  const uint8_t original_nal_type = payload_data[offset_ + 1] & kTypeMask;
  const bool first_fragment = (payload_data[offset_ + 1] & kSBit) != 0;
  RTC_LOG(LS_VERBOSE) << "<RQSE> ParseFuaNalu orig_nalt "
                      << int{original_nal_type} << " firstfrag "
                      << first_fragment;
  parsed_payload->frame_begin = false;
  NaluInfo nalu;
  nalu.type = original_nal_type;
  nalu.nal_ref_idc = (payload_data[offset_] >> 5) & 0x3;
  if (first_fragment) {
    offset_ = 0;
    // Two FU bytes shrink to one NAL header, so the output is one byte shorter than the input.
    length_ -= kNalHeaderSize;
    // Tried for every unit type. A failure only logs a warning and leaves pps_id at -1.
    const auto pps_id = H264PpsReader::ReadIdFromSlice(
        payload_data + kFuAHeaderSize, nalu_length - kFuAHeaderSize);
    if (pps_id) {
      nalu.pps_id = static_cast<int32_t>(*pps_id);
    } else {
      RTC_LOG(LS_WARNING)
          << "<RQSE> Failed to parse PPS from first fragment of FU-A NAL "
             "unit with original type: "
          << int{nalu.type};
    }
    // The NAL unit's own header takes the FU header's place.
    modified_buffer_ =
        std::make_unique<rtc::Buffer>(payload_data + kNalHeaderSize, length_);
    // Indicator 0x7C with FU header 0x85 gives back 0x60 | 5 = 0x65.
    modified_buffer_->data()[0] = fnri | original_nal_type;
  } else {
    // Later fragments need no change, so they are returned from the input without a copy and
    // modified_buffer_ stays null.
    offset_ = kFuAHeaderSize;
    length_ -= kFuAHeaderSize;
  }
  // The FU header repeats the type in each fragment, so later ones also know whether they belong
  // to a key frame.
  parsed_payload->frame_type =
      original_nal_type == kIdr ? kVideoFrameKey : kVideoFrameDelta;
  RTPVideoHeader& video = parsed_payload->type;
  video.width = 0;
  video.height = 0;
  video.codec = kRtpVideoH264;
  video.is_first_packet_in_frame = first_fragment;
  RTPVideoHeaderH264& h264 = video.codecHeader.H264;
  h264.packetization_type = kH264FuA;
  h264.nalu_type = original_nal_type;

  // The start bit must be tested first, because modified_buffer_ exists only for a first fragment.
  // An IDR does not match and leaves frame_begin false.
  if ((payload_data[1] & (kSBit | 0x1F)) == (kSBit | kSlice) &&
      parser_.IsFirstMBOfSlice(modified_buffer_->data(),
                               modified_buffer_->size())) {
    parsed_payload->frame_begin = true;
  }
  // first_fragment guards modified_buffer_ here too.
  if (first_fragment && original_nal_type == kSlice && rcc_) {
    int width = 0;
    int height = 0;
    if (parser_.ParseWHInRCCSliceHeader(modified_buffer_->data(),
                                        modified_buffer_->size(), &width,
                                        &height)) {
      RTC_LOG(LS_WARNING) << "<RQSE> Failed to parse width and height in RCC "
                             "slice header in ParseFuaNalu!";
    } else {
      video.width = static_cast<uint16_t>(width);
      video.height = static_cast<uint16_t>(height);
    }
  }
  // The unit is listed once, with its first fragment; later fragments report an empty list.
  if (first_fragment)
    h264.nalus[h264.nalus_length++] = nalu;
  return true;
}

}  // namespace webrtc_qos
