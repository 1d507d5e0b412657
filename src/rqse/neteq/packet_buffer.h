// Received audio packets of the jitter buffer, sorted by RTP timestamp, one
// per timestamp, until the core takes them for decoding. A full buffer is
// emptied, a change of speech payload type flushes, old packets are
// discarded.
#ifndef RQSE_NETEQ_PACKET_BUFFER_H_
#define RQSE_NETEQ_PACKET_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "rqse/neteq/packet.h"

namespace webrtc_qos {

class DecoderDatabase;
class TickTimer;

class PacketBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kFlushed = 1,
    kNotFound = 2,
    kBufferEmpty = 3,
    kInvalidPacket = 4,
    kInvalidPointer = 5,
  };

  PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer);
  virtual ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  virtual void Flush();
  virtual bool Empty() const { return buffer_.empty(); }
  virtual int InsertPacket(Packet&& packet);
  // Always leaves `packet_list` empty; an error drops the packets after the
  // one that failed.
  virtual int InsertPackets(
      PacketList* packet_list,
      const DecoderDatabase& decoder_database,
      std::optional<uint8_t>* current_rtp_payload_type,
      std::optional<uint8_t>* current_cng_rtp_payload_type);
  virtual int FrontTimestamp(uint32_t* next_timestamp) const;
  // First packet in list order whose timestamp is >= `timestamp` compared
  // as plain unsigned numbers.
  virtual int FirstTimestampAtLeast(uint32_t timestamp,
                                    uint32_t* next_timestamp) const;
  virtual const Packet* PeekFront() const;
  virtual std::optional<Packet> PopFront();
  virtual int DiscardFront();
  // Deletes front packets older than `timestamp_limit` but not more than
  // `horizon_samples` older (those are taken as wrapped); returns the count.
  virtual int DiscardOlderThan(uint32_t timestamp_limit,
                               uint32_t horizon_samples);
  virtual int DiscardAllOlderThan(uint32_t timestamp_limit);
  virtual void DiscardPayloadType(uint8_t payload_type);
  virtual size_t PacketCount() const { return buffer_.size(); }
  virtual size_t SampleCount(size_t last_decoded_length) const;
  virtual void Stats(int* num_packets, int* max_num_packets) const;
  // Packets already stored stay, even above the new capacity.
  virtual void SetCapacity(size_t max_number_of_packets);

  // Empty packets refused so far.
  int refused_packets() const { return refused_packets_; }

  static bool IsObsolete(uint32_t timestamp,
                         uint32_t timestamp_limit,
                         uint32_t horizon_samples) {
    return IsNewerTimestamp(timestamp_limit, timestamp) &&
           (horizon_samples == 0 ||
            IsNewerTimestamp(timestamp, timestamp_limit - horizon_samples));
  }

 private:
  size_t max_number_of_packets_;
  PacketList buffer_;
  const TickTimer* tick_timer_;
  int refused_packets_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_PACKET_BUFFER_H_
