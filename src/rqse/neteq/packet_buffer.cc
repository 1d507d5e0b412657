/*
 * Keeps received packets in a list sorted by Packet's operator<. InsertPackets drains a caller's
 * list, tracks the current speech and comfort noise types in the caller's optionals, flushes when
 * they no longer fit together, and hands each packet to InsertPacket, which finds its place from
 * the back. Reading, popping and discarding by age work from the front, where the oldest packet
 * sits. When InsertPacket returns kFlushed, the old packets are gone but the new one has been
 * stored.
 */
#include "rqse/neteq/packet_buffer.h"

#include <iterator>
#include <utility>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/tick_timer.h"

namespace webrtc_qos {

PacketBuffer::PacketBuffer(size_t max_number_of_packets,
                           const TickTimer* tick_timer)
    : max_number_of_packets_(max_number_of_packets), tick_timer_(tick_timer) {}

PacketBuffer::~PacketBuffer() {
  Flush();
}

void PacketBuffer::Flush() {
  buffer_.clear();
}

int PacketBuffer::InsertPacket(Packet&& packet) {
  if (packet.empty()) {
    ++refused_packets_;
    RTC_LOG(LS_WARNING) << "InsertPacket invalid packet";
    return kInvalidPacket;
  }
  // The stopwatch starts here, so it measures time spent in this buffer only.
  packet.waiting_time = tick_timer_->GetNewStopwatch();

  int return_val = kOK;
  // A full buffer is emptied as a whole, so the search below finds nothing and the new packet is
  // stored alone. With capacity 3, the fourth packet leaves a count of 1.
  if (buffer_.size() >= max_number_of_packets_) {
    Flush();
    RTC_LOG(LS_WARNING) << "NetEQPackets buffer flushed";
    return_val = kFlushed;
  }

  // Most packets arrive in order: search from the back.
  auto rit = buffer_.rbegin();
  // With 0, 160 and 480 stored, a packet at 320 steps over 480 and stops at 160.
  while (rit != buffer_.rend() && packet < *rit)
    ++rit;
  // `rit` is the packet just before the insertion point.
  if (rit != buffer_.rend() && packet.timestamp == rit->timestamp) {
    // The stored copy sorts first: it has an older sequence number or an
    // equal or higher priority.
    return return_val;
  }
  auto it = rit.base();
  // A packet here with the same timestamp sorts after the new one, by a newer sequence number or a
  // lower priority, so the new packet replaces it.
  if (it != buffer_.end() && packet.timestamp == it->timestamp)
    it = buffer_.erase(it);
  buffer_.insert(it, std::move(packet));
  return return_val;
}

int PacketBuffer::InsertPackets(
    PacketList* packet_list,
    const DecoderDatabase& decoder_database,
    std::optional<uint8_t>* current_rtp_payload_type,
    std::optional<uint8_t>* current_cng_rtp_payload_type) {
  // Remembers a flush from whatever cause, so that later kOK inserts do not hide it from the
  // caller.
  bool flushed = false;
  while (!packet_list->empty()) {
    Packet& packet = packet_list->front();
    if (decoder_database.IsComfortNoise(packet.payload_type)) {
      if (*current_cng_rtp_payload_type &&
          **current_cng_rtp_payload_type != packet.payload_type) {
        // With the speech type forgotten, the next speech packet is judged only by whether its
        // rate matches this new noise.
        current_rtp_payload_type->reset();
        Flush();
        flushed = true;
      }
      *current_cng_rtp_payload_type = packet.payload_type;
    } else if (!decoder_database.IsDtmf(packet.payload_type)) {
      bool change = *current_rtp_payload_type &&
                    **current_rtp_payload_type != packet.payload_type;
      if (!change && *current_cng_rtp_payload_type) {
        // Comfort noise only continues speech of its own rate.
        const auto* cng =
            decoder_database.GetDecoderInfo(**current_cng_rtp_payload_type);
        const auto* speech =
            decoder_database.GetDecoderInfo(packet.payload_type);
        // An unregistered type counts as a change, which also keeps the rate comparison away from
        // a null pointer.
        change = !cng || !speech ||
                 cng->rates().sample_rate_hz != speech->rates().sample_rate_hz;
      }
      if (change) {
        // If the old noise type stayed, each following speech packet of the new rate would fail
        // the comparison again and flush.
        current_cng_rtp_payload_type->reset();
        Flush();
        flushed = true;
      }
      *current_rtp_payload_type = packet.payload_type;
    }
    const int result = InsertPacket(std::move(packet));
    // The element must outlive the insert, because `packet` refers to it; if InsertPacket dropped
    // it as a duplicate, it is freed here.
    packet_list->pop_front();
    if (result == kFlushed) {
      flushed = true;
    } else if (result != kOK) {
      packet_list->clear();
      return result;
    }
  }
  return flushed ? kFlushed : kOK;
}

int PacketBuffer::FrontTimestamp(uint32_t* next_timestamp) const {
  if (Empty())
    return kBufferEmpty;
  if (!next_timestamp)
    return kInvalidPointer;
  *next_timestamp = buffer_.front().timestamp;
  return kOK;
}

int PacketBuffer::FirstTimestampAtLeast(uint32_t timestamp,
                                        uint32_t* next_timestamp) const {
  if (Empty())
    return kBufferEmpty;
  if (!next_timestamp)
    return kInvalidPointer;
  for (const Packet& packet : buffer_) {
    if (packet.timestamp >= timestamp) {
      *next_timestamp = packet.timestamp;
      return kOK;
    }
  }
  return kNotFound;
}

const Packet* PacketBuffer::PeekFront() const {
  return buffer_.empty() ? nullptr : &buffer_.front();
}

std::optional<Packet> PacketBuffer::PopFront() {
  if (Empty())
    return std::nullopt;
  // Moved out first, since pop_front destroys the element.
  std::optional<Packet> packet(std::move(buffer_.front()));
  buffer_.pop_front();
  return packet;
}

int PacketBuffer::DiscardFront() {
  if (Empty())
    return kBufferEmpty;
  buffer_.pop_front();
  return kOK;
}

int PacketBuffer::DiscardOlderThan(uint32_t timestamp_limit,
                                   uint32_t horizon_samples) {
  int discarded = 0;
  // Stops at the first packet to keep. With limit 1000000 and horizon 240000, a front at 952000 is
  // removed, while one at 520000 stays and shields the packets behind it.
  while (
      !Empty() && timestamp_limit != buffer_.front().timestamp &&
      IsObsolete(buffer_.front().timestamp, timestamp_limit, horizon_samples)) {
    buffer_.pop_front();
    ++discarded;
  }
  return discarded;
}

int PacketBuffer::DiscardAllOlderThan(uint32_t timestamp_limit) {
  return DiscardOlderThan(timestamp_limit, 0);
}

void PacketBuffer::DiscardPayloadType(uint8_t payload_type) {
  buffer_.remove_if([payload_type](const Packet& p) {
    return p.payload_type == payload_type;
  });
}

size_t PacketBuffer::SampleCount(size_t last_decoded_length) const {
  size_t num_samples = 0;
  // Carries the last known duration forward to packets that have no frame or report 0, starting
  // from the caller's value.
  size_t last_duration = last_decoded_length;
  for (const Packet& packet : buffer_) {
    if (packet.frame) {
      // Redundant copies overlap the primary audio: they add nothing.
      if (!(packet.priority == Packet::Priority{0, 0}))
        continue;
      const size_t duration = packet.frame->Duration();
      if (duration > 0)
        last_duration = duration;
    }
    num_samples += last_duration;
  }
  return num_samples;
}

void PacketBuffer::Stats(int* num_packets, int* max_num_packets) const {
  *num_packets = static_cast<int>(buffer_.size());
  *max_num_packets = static_cast<int>(max_number_of_packets_);
}

void PacketBuffer::SetCapacity(size_t max_number_of_packets) {
  RTC_LOG(LS_INFO) << "NetEQPackets max buf size changed: "
                   << max_number_of_packets_ << "->" << max_number_of_packets
                   << ", curSize=" << buffer_.size();
  // A lower limit takes effect at the next insert of a non-empty packet, which flushes if the
  // count has reached it.
  max_number_of_packets_ = max_number_of_packets;
}

}  // namespace webrtc_qos
