/*
 * Turns RED packets into queued media and FEC packets and delivers media to a callback, both as
 * received and as recovered by the FEC decoder. AddReceivedRedPacket checks the RED headers,
 * rebuilds plain RTP packets from media blocks and puts them on received_packets_.
 * ProcessReceivedFec delivers the media packet at the front of that queue, runs the decoder and
 * then delivers what is new in recovered_packets_. It is meant to follow each added packet,
 * because just the front of the queue is looked at. One lock guards the queue and the counters and
 * is released around each callback.
 */
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"

#include <cstring>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/video/recovered_packet_receiver.h"

namespace webrtc_qos {

namespace {
constexpr size_t kRedHeaderLength = 1;
constexpr size_t kUlpfecReceiverIpPacketSize = 1500;
}  // namespace

std::unique_ptr<UlpfecReceiver> UlpfecReceiver::Create(
    uint32_t ssrc,
    RecoveredPacketReceiver* callback) {
  return std::make_unique<UlpfecReceiverImpl>(ssrc, callback);
}

UlpfecReceiverImpl::UlpfecReceiverImpl(uint32_t ssrc,
                                       RecoveredPacketReceiver* callback)
    : ssrc_(ssrc),
      recovered_packet_callback_(callback),
      fec_(ForwardErrorCorrection::CreateUlpfec(ssrc)) {}

UlpfecReceiverImpl::~UlpfecReceiverImpl() {
  received_packets_.clear();
  fec_->ResetState(&recovered_packets_);
}

FecPacketCounter UlpfecReceiverImpl::GetPacketCounter() const {
  rtc::CritScope lock(&crit_sect_);
  return packet_counter_;
}

int32_t UlpfecReceiverImpl::AddReceivedRedPacket(
    const RTPHeader& header,
    const uint8_t* incoming_rtp_packet,
    size_t packet_length,
    uint8_t ulpfec_payload_type) {
  // ssrc_ is const, so this check needs no lock.
  if (header.ssrc != ssrc_) {
    RTC_LOG(LS_WARNING)
        << "Received RED packet with different SSRC than expected; dropping.";
    return -1;
  }
  // Bounds the copies into the packet buffers further down: each copies no more than parts of this
  // one packet.
  if (packet_length > kUlpfecReceiverIpPacketSize) {
    RTC_LOG(LS_WARNING) << "Received RED packet with length exceeds maximum IP "
                           "packet size; dropping.";
    return -1;
  }
  rtc::CritScope lock(&crit_sect_);
  // At least one byte has to follow the RTP header, since payload[0] is read next.
  if (!incoming_rtp_packet || header.headerLength >= packet_length) {
    RTC_LOG(LS_WARNING) << "Corrupt/truncated FEC packet.";
    return -1;
  }
  const size_t hl = header.headerLength;
  const size_t payload_length = packet_length - hl;
  const uint8_t* payload = incoming_rtp_packet + hl;
  const uint8_t block_pt = payload[0] & 0x7F;
  const bool is_fec = block_pt == ulpfec_payload_type;
  size_t red_header_length = kRedHeaderLength;
  size_t block_length = 0;
  // The follow bit means a 4-byte header for this block and another header behind it, so five
  // bytes must be present before payload[4] is read.
  if (payload[0] & 0x80) {
    if (payload_length <= 4) {
      RTC_LOG(LS_WARNING) << "Corrupt/truncated FEC packet.";
      return -1;
    }
    // The upper 14 of these 16 bits are the timestamp offset. Only blocks with the packet's own
    // timestamp are accepted, so the RTP header can be reused unchanged for the media block.
    const uint16_t timestamp_offset =
        static_cast<uint16_t>((payload[1] << 8 | payload[2]) >> 2);
    if (timestamp_offset != 0) {
      RTC_LOG(LS_WARNING) << "Corrupt payload found.";
      return -1;
    }
    // The low two bits of byte 2 and all of byte 3 form the length: 0x01 and 0x2C give 300.
    block_length = static_cast<size_t>((payload[2] & 0x03) << 8 | payload[3]);
    if (payload[4] & 0x80) {
      RTC_LOG(LS_WARNING) << "More than 2 blocks in packet not supported.";
      return -1;
    }
    // Five bytes are the two block headers, four and one; payload_length is known to be above 4,
    // so the subtraction can't wrap.
    if (block_length > payload_length - 5) {
      RTC_LOG(LS_WARNING) << "Block length longer than packet.";
      return -1;
    }
    red_header_length = 4;
  }
  // Packets rejected by the checks above are not counted.
  ++packet_counter_.num_packets;
  if (packet_counter_.first_packet_time_ms == -1)
    packet_counter_.first_packet_time_ms = rtc::TimeMillis();

  auto first = std::make_unique<ForwardErrorCorrection::ReceivedPacket>();
  first->pkt = rtc::scoped_refptr<ForwardErrorCorrection::Packet>(
      new ForwardErrorCorrection::Packet());
  first->ssrc = header.ssrc;
  first->seq_num = header.sequenceNumber;
  std::unique_ptr<ForwardErrorCorrection::ReceivedPacket> second;

  if (block_length > 0) {
    // Media block, then the FEC block behind it.
    first->is_fec = false;
    std::memcpy(first->pkt->data, incoming_rtp_packet, hl);
    // Keeps the marker bit and swaps the RED payload type for the block's own: 0xE4 (marker, 100)
    // with block type 96 becomes 0xE0.
    first->pkt->data[1] =
        static_cast<uint8_t>((first->pkt->data[1] & 0x80) | block_pt);
    std::memcpy(first->pkt->data + hl, payload + 5, block_length);
    first->pkt->length = hl + block_length;
    second = std::make_unique<ForwardErrorCorrection::ReceivedPacket>();
    second->pkt = rtc::scoped_refptr<ForwardErrorCorrection::Packet>(
        new ForwardErrorCorrection::Packet());
    second->is_fec = true;
    second->ssrc = header.ssrc;
    second->seq_num = header.sequenceNumber;
    // Whatever lies behind the two headers and the media block is the FEC block; it has no length
    // field of its own.
    const size_t rest = payload_length - 5 - block_length;
    std::memcpy(second->pkt->data, payload + 5 + block_length, rest);
    second->pkt->length = rest;
    ++packet_counter_.num_fec_packets;
  } else if (is_fec) {
    ++packet_counter_.num_fec_packets;
    first->is_fec = true;
    const size_t rest = payload_length - red_header_length;
    if (payload_length < red_header_length)
      return -1;
    // A FEC packet is stored without its RTP header, unlike media, which keeps it.
    std::memcpy(first->pkt->data, payload + red_header_length, rest);
    first->pkt->length = rest;
    first->ssrc = ReadBE32(incoming_rtp_packet + 8);
  } else {
    first->is_fec = false;
    if (payload_length < red_header_length)
      return -1;
    std::memcpy(first->pkt->data, incoming_rtp_packet, hl);
    first->pkt->data[1] =
        static_cast<uint8_t>((first->pkt->data[1] & 0x80) | block_pt);
    std::memcpy(first->pkt->data + hl, payload + red_header_length,
                payload_length - red_header_length);
    first->pkt->length = hl + payload_length - red_header_length;
  }
  // A FEC packet with nothing behind its RED header is dropped without an error, though the
  // counters already include it.
  if (first->pkt->length == 0)
    return 0;
  // The media block has to go in ahead of its FEC block, because ProcessReceivedFec delivers a
  // received media packet only from the front.
  received_packets_.push_back(std::move(first));
  if (second)
    received_packets_.push_back(std::move(second));
  return 0;
}

int32_t UlpfecReceiverImpl::ProcessReceivedFec() {
  // Locked by hand and not with a CritScope, so that the lock can be given up around each
  // callback.
  crit_sect_.Enter();
  // Received media goes out before decoding, so it doesn't wait for the FEC work. The local
  // reference keeps the packet alive while the lock is released.
  if (!received_packets_.empty() && !received_packets_.front()->is_fec) {
    rtc::scoped_refptr<ForwardErrorCorrection::Packet> packet =
        received_packets_.front()->pkt;
    crit_sect_.Leave();
    if (recovered_packet_callback_)
      recovered_packet_callback_->OnRecoveredPacket(packet->data,
                                                    packet->length);
    crit_sect_.Enter();
  }
  fec_->DecodeFec(&received_packets_, &recovered_packets_);
  for (auto& recovered : recovered_packets_) {
    // The list lasts beyond this call and can still hold packets delivered earlier; the flag keeps
    // them from going out twice.
    if (recovered->returned)
      continue;
    ++packet_counter_.num_recovered_packets;
    rtc::scoped_refptr<ForwardErrorCorrection::Packet> packet = recovered->pkt;
    // Set before the lock is released, so the packet already counts as delivered while the
    // callback runs.
    recovered->returned = true;
    crit_sect_.Leave();
    if (recovered_packet_callback_)
      recovered_packet_callback_->OnRecoveredPacket(packet->data,
                                                    packet->length);
    crit_sect_.Enter();
  }
  crit_sect_.Leave();
  return 0;
}

}  // namespace webrtc_qos
