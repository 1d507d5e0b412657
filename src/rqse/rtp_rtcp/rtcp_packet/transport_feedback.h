// Transport-wide congestion-control feedback (transport-layer feedback FMT
// 15; the wire format of the transport-wide CC extension,
// draft 01): arrival times of the packets seen, by transport-wide sequence
// number, as status chunks and receive deltas.
//
//   TransportFeedback feedback;
//   feedback.SetBase(first_sequence, first_arrival_us);
//   feedback.AddReceivedPacket(sequence, arrival_us);  // in order
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_TRANSPORT_FEEDBACK_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_TRANSPORT_FEEDBACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet/rtpfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class TransportFeedback : public Rtpfb {
 public:
  class ReceivedPacket {
   public:
    // `large`: sent as a 2-byte delta (symbol 2) even when the value would
    // fit one byte, as a received packet may have it.
    ReceivedPacket(uint16_t sequence_number, int16_t delta_ticks, bool large)
        : sequence_number_(sequence_number),
          delta_ticks_(delta_ticks),
          large_(large) {}
    uint16_t sequence_number() const { return sequence_number_; }
    int16_t delta_ticks() const { return delta_ticks_; }
    int32_t delta_us() const { return delta_ticks_ * kDeltaScaleFactor; }
    bool large() const { return large_; }

   private:
    uint16_t sequence_number_;
    int16_t delta_ticks_;
    bool large_;
  };

  // The chunk being filled (LastChunk): up to 14 symbols
  // held; a run may count more.
  class LastChunk {
   public:
    // 0 not received, 1 small delta (1 byte), 2 large or negative (2).
    using DeltaSize = uint8_t;

    LastChunk();

    bool Empty() const { return size_ == 0; }
    void Clear();
    bool CanAdd(DeltaSize delta_size) const;
    void Add(DeltaSize delta_size);
    // The finished chunk; keeps the entries past a 7-entry two-bit chunk.
    uint16_t Emit();
    uint16_t EncodeLast() const;
    // Never more than `max_size` entries.
    void Decode(uint16_t chunk, size_t max_size);
    void AppendTo(std::vector<DeltaSize>* deltas) const;

   private:
    static constexpr size_t kMaxRunLengthCapacity = 0x1FFF;
    static constexpr size_t kMaxOneBitCapacity = 14;
    static constexpr size_t kMaxTwoBitCapacity = 7;
    static constexpr size_t kMaxVectorCapacity = kMaxOneBitCapacity;
    static constexpr DeltaSize kLarge = 2;

    uint16_t EncodeOneBit() const;
    void DecodeOneBit(uint16_t chunk, size_t max_size);
    uint16_t EncodeTwoBit(size_t size) const;
    void DecodeTwoBit(uint16_t chunk, size_t max_size);
    uint16_t EncodeRunLength() const;
    void DecodeRunLength(uint16_t chunk, size_t max_size);

    DeltaSize delta_sizes_[kMaxVectorCapacity];
    size_t size_;
    bool all_same_;
    bool has_large_delta_;
  };

  static constexpr uint8_t kFeedbackMessageType = 15;
  static constexpr int kDeltaScaleFactor = 250;          // µs per tick
  static constexpr int64_t kBaseScaleFactor = 64000;     // µs per tick
  static constexpr size_t kMaxReportedPackets = 0xFFFF;  // status entries
  static constexpr size_t kMaxSizeBytes = (1 << 16) * 4;

  TransportFeedback();
  ~TransportFeedback() override;

  // Once, before any packet; `ref_timestamp_us` not negative.
  void SetBase(uint16_t base_sequence, int64_t ref_timestamp_us);
  void SetFeedbackSequenceNumber(uint8_t feedback_sequence) {
    feedback_seq_ = feedback_sequence;
  }
  // False for a delta beyond 16 bits (with a warning), for a number not
  // newer than the last added, and past 65535 entries or 262144 bytes
  // (silently). Entries added for missing numbers before a refusal stay.
  bool AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us);

  bool Parse(const CommonHeader& packet);

  uint16_t GetBaseSequence() const { return base_seq_no_; }
  int64_t GetBaseTimeUs() const { return base_time_ticks_ * kBaseScaleFactor; }
  uint16_t GetPacketStatusCount() const { return num_seq_no_; }
  uint8_t GetFeedbackSequenceNumber() const { return feedback_seq_; }
  const std::vector<ReceivedPacket>& GetReceivedPackets() const {
    return packets_;
  }
  // Finished chunks; the one being filled is not among them.
  const std::vector<uint16_t>& encoded_chunks() const {
    return encoded_chunks_;
  }

  size_t BlockLength() const override;
  // False without entries.
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Header, the SSRCs, base, count, reference time and feedback count.
  static constexpr size_t kFixedSizeBytes = 20;

  void Clear();
  bool AddDeltaSize(LastChunk::DeltaSize delta_size);

  uint16_t base_seq_no_;
  uint16_t num_seq_no_;
  int32_t base_time_ticks_;
  uint8_t feedback_seq_;
  int64_t last_timestamp_us_;
  std::vector<ReceivedPacket> packets_;
  std::vector<uint16_t> encoded_chunks_;
  LastChunk last_chunk_;
  size_t size_bytes_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_TRANSPORT_FEEDBACK_H_
