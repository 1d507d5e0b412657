// The sending side's record of every packet with a transport-wide sequence
// number: registered by the RTP sender, stamped when it leaves the socket,
// matched against transport-wide feedback. Builds the records the BBR
// controller consumes and counts the bytes in flight.
#ifndef RQSE_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_H_
#define RQSE_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "rqse/congestion_controller/bbr/network_types.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

namespace rtcp {
class TransportFeedback;
}

// Unwraps 16-bit sequence numbers into a monotone 64-bit count. A backward
// step never takes the result below 0.
class SequenceNumberUnwrapper {
 public:
  int64_t Unwrap(uint16_t value);
  int64_t UnwrapWithoutUpdate(uint16_t value) const;
  std::optional<int64_t> last_value() const { return last_value_; }

 private:
  std::optional<int64_t> last_value_;
};

class PacketFeedbackObserver {
 public:
  virtual ~PacketFeedbackObserver() = default;
  virtual void OnPacketAdded(uint32_t ssrc, uint16_t sequence_number) = 0;
  virtual void OnPacketFeedbackVector(
      const std::vector<PacketFeedback>& packet_feedback_vector) = 0;
};

// A packet left the socket. The transport-wide id is 32 bits wide so that
// every 16-bit number, 65535 included, can be reported; -1 means none.
struct SentPacketNotice {
  static constexpr int32_t kNoPacketId = -1;
  uint16_t rtp_sequence_number = 0;
  uint32_t ssrc = 0;
  int32_t packet_id = kNoPacketId;
  int64_t send_time_ms = -1;
};

// Sort order of feedback records: arrival, then send time, then number
// (records of lost packets, arrival -1, first).
bool PacketFeedbackLess(const PacketFeedback& a, const PacketFeedback& b);

class SendTimeHistoryRtp {
 public:
  SendTimeHistoryRtp(webrtc::Clock* clock, int64_t packet_age_limit_ms);

  void AddAndRemoveOld(const PacketFeedback& packet);
  bool OnSentPacket(uint16_t sequence_number, int64_t send_time_ms);
  std::optional<PacketFeedback> GetPacket(uint16_t sequence_number) const;
  // Fills `packet` (keeping its arrival time) from the stored record.
  bool GetFeedback(PacketFeedback* packet, bool remove);
  uint64_t GetOutstandingData() const { return in_flight_bytes_; }
  void Reset();

 private:
  void RemovePacketBytes(const PacketFeedback& packet);
  void UpdateAckedSeqNum(int64_t acked_seq_num);

  rtc::CriticalSection lock_;
  webrtc::Clock* const clock_;
  const int64_t packet_age_limit_ms_;
  SequenceNumberUnwrapper seq_num_unwrapper_;
  std::map<int64_t, PacketFeedback> history_;
  std::optional<int64_t> last_ack_seq_num_;
  uint64_t in_flight_bytes_ = 0;
};

class TransportFeedbackAdapterRtp {
 public:
  static constexpr int64_t kSendTimeHistoryWindowMs = 60000;
  static constexpr size_t kPaddingRecords = 2000;

  explicit TransportFeedbackAdapterRtp(webrtc::Clock* clock);
  virtual ~TransportFeedbackAdapterRtp();

  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);

  void AddPacket(uint32_t ssrc,
                 uint16_t sequence_number,
                 uint64_t length,
                 const PacingInfo& pacing_info);
  std::optional<SentPacketInfo> ProcessSentPacket(
      const SentPacketNotice& sent_packet);
  std::optional<FeedbackReport> ProcessTransportFeedback(
      const rtcp::TransportFeedback& feedback);

  std::vector<PacketFeedback> GetTransportFeedbackVector() const;
  uint64_t GetOutstandingData() const;
  int64_t current_offset_ms() const { return current_offset_ms_; }
  void Reset();

  // (RTP sequence number, SSRC) of the packet sent with transport-wide
  // number `id`, while its table entry has not been overwritten.
  std::optional<std::pair<uint16_t, uint32_t>> GetPaddingInfo(uint16_t id);

 private:
  struct PaddingRecord {
    uint16_t rtp_sequence_number = 0;
    uint32_t ssrc = 0;
    int64_t record_time_ms = 0;
    uint16_t transport_sequence_number = 0;
  };

  void RecordPaddingSent(uint16_t id, uint32_t ssrc, uint16_t rtp_seq);
  std::vector<PacketFeedback> GetPacketFeedbackVector(
      const rtcp::TransportFeedback& feedback);
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback);

  SendTimeHistoryRtp send_time_history_;
  webrtc::Clock* const clock_;
  int64_t current_offset_ms_ = -1;
  int64_t last_timestamp_us_ = -1;
  std::vector<PacketFeedback> last_packet_feedback_vector_;
  std::vector<PacketFeedbackObserver*> observers_;
  std::array<PaddingRecord, kPaddingRecords> padding_records_{};
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_RTP_TRANSPORT_FEEDBACK_ADAPTER_H_
