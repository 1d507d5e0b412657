// The RTP packets a sender has handed on, kept so the pacer can fetch them,
// a NACK can have them sent again and padding can reuse them. A ring of
// slots indexed by position, not by sequence number, that grows (up to 9600
// slots) rather than overwrite a packet still waiting in the pacer.
//
// Every operation takes the history's own lock for its whole body: the
// sending thread, the pacer thread and the RTCP thread use it at once, and a
// put may reallocate the ring. Copies handed out share the stored packet's
// byte buffer, so they stay valid whatever happens to the ring.
#ifndef RQSE_RTP_RTCP_RTP_PACKET_HISTORY_H_
#define RQSE_RTP_RTCP_RTP_PACKET_HISTORY_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

struct rqse_context;

// Storage of a sent packet.
enum StorageType : int32_t {
  kDontRetransmit = 0,
  kAllowRetransmission = 1,
};

class RtpPacketHistory {
 public:
  static constexpr uint32_t kMaxCapacity = 9600;
  // Below this a padding request is not worth a stored packet.
  static constexpr int kMinPacketRequestBytes = 50;

  // What a test can see of one slot.
  struct SlotState {
    bool has_packet = false;
    uint16_t sequence_number = 0;
    int64_t send_time = 0;
    int32_t storage_type = 0;
    bool has_been_retransmitted = false;
    int32_t send_cnt = 0;
    int64_t first_send_time = 0;
    int32_t total_send_count = 0;
    int32_t pad_resend_cnt = 0;
    int32_t pad_media_cnt = 0;
    bool arrived = false;
  };

  // `link_status` (never null) gives the resend age limit and degrade mode.
  RtpPacketHistory(webrtc::Clock* clock, const rqse_context* link_status);
  ~RtpPacketHistory();
  RtpPacketHistory(const RtpPacketHistory&) = delete;
  RtpPacketHistory& operator=(const RtpPacketHistory&) = delete;

  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;

  // Takes the packet only while storing (else a W line, and it is freed).
  void PutRtpPacket(std::unique_ptr<RtpPacketToSend> packet,
                    int32_t storage_type,
                    bool sent);

  // A copy of the packet, or none when it is unknown, too recently resent,
  // too old, not retransmittable or cleaned from the pacer's queue.
  // `min_elapsed_ms` > 0 marks a NACK fetch.
  std::unique_ptr<RtpPacketToSend> GetPacketAndSetSendTime(
      uint16_t sequence_number,
      int64_t min_elapsed_ms,
      bool retransmit,
      bool log);

  // The stored packet whose whole size is closest to `bytes`.
  std::unique_ptr<RtpPacketToSend> GetBestFittingPacket(size_t bytes);

  // Padding candidates; 0 when something was chosen, -1 otherwise.
  int32_t GetBestRetranPaddingSN(std::vector<uint16_t>* sequence_numbers,
                                 int bytes,
                                 int avg_rtt_ms);
  int32_t GetBestMediaPaddingSN(std::vector<uint16_t>* sequence_numbers,
                                int bytes,
                                int avg_rtt_ms);
  int32_t GetBestFittingPackets(
      int bytes,
      std::vector<std::unique_ptr<RtpPacketToSend>>* packets);

  void OnPacketArrive(const std::vector<PacketArrival>& arrivals);

  // Whether a NACK asked for a packet too old to be useful; cleared.
  bool TakeStaleResendFlag();
  void SetLastQueueDeleteTime(int64_t time_ms);

  size_t RingSizeForTesting() const;
  uint32_t NextIndexForTesting() const;
  bool RingFullForTesting() const;
  std::vector<SlotState> SlotsForTesting() const;

 private:
  struct StoredPacket {
    uint16_t sequence_number = 0;
    int64_t send_time = 0;
    int32_t storage_type = kDontRetransmit;
    bool has_been_retransmitted = false;
    int32_t send_cnt = 0;
    int64_t first_send_time = 0;
    std::unique_ptr<RtpPacketToSend> packet;
    int32_t total_send_count = 0;
    int32_t pad_resend_cnt = 0;
    int32_t pad_media_cnt = 0;
    bool arrived = false;
  };

  void Allocate(size_t number_to_store);
  void Free();
  bool FindSeqNumber(uint16_t sequence_number, int32_t* index) const;
  int32_t FindBestFittingPacket(size_t bytes) const;
  void UpdateBestFittingCandidate();
  // The slot written last, and how many slots hold written packets.
  uint32_t NewestIndex() const;
  uint32_t UsedSlots() const;
  std::string ItemText(const StoredPacket& slot, int64_t now) const;

  webrtc::Clock* const clock_;
  const rqse_context* const link_status_;
  mutable rtc::CriticalSection crit_;
  // Guarded by crit_:
  bool store_ = false;
  std::vector<StoredPacket> stored_packets_;
  uint32_t prev_index_ = 0;
  bool packet_full_ = false;
  const uint32_t prev_padding_index_ = 0;
  // 64-bit like the clock: a 32-bit copy goes wrong after 24.8 days.
  int64_t stale_reference_ms_ = 0;
  bool stale_resend_flag_ = false;
  int64_t last_queue_delete_time_;
  uint16_t newest_sequence_number_ = 0;
  bool has_newest_sequence_number_ = false;
  std::unique_ptr<RtpPacketToSend> best_fit_packet_;
  uint16_t best_fit_sequence_number_ = 0;
  uint32_t best_fit_payload_size_ = 0;
  int64_t last_best_fit_update_ms_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_PACKET_HISTORY_H_
