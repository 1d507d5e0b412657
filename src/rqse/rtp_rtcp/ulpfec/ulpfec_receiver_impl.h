// Unwraps RED packets of a ULPFEC-protected stream, recovers lost media
// packets and hands media and recovered packets to the owner.
#ifndef RQSE_RTP_RTCP_ULPFEC_ULPFEC_RECEIVER_IMPL_H_
#define RQSE_RTP_RTCP_ULPFEC_ULPFEC_RECEIVER_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtc_base/critical_section.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_forward_error_correction.h"

namespace webrtc_qos {

class RecoveredPacketReceiver;

// Counts RED packets that passed the header checks. A packet with a media and a FEC block adds one
// to num_packets and one to num_fec_packets.
struct FecPacketCounter {
  int64_t num_packets = 0;
  int64_t num_fec_packets = 0;
  int64_t num_recovered_packets = 0;
  // Stays at -1 until the first packet is counted, then keeps that packet's time.
  int64_t first_packet_time_ms = -1;
};

// Callers add one RED packet and then process it, packet by packet.
class UlpfecReceiver {
 public:
  // The callback is not owned and has to outlive the receiver; with a null one nothing is
  // delivered.
  static std::unique_ptr<UlpfecReceiver> Create(
      uint32_t ssrc,
      RecoveredPacketReceiver* callback);
  virtual ~UlpfecReceiver() = default;
  // Returns -1 for a packet it rejects and 0 otherwise.
  virtual int32_t AddReceivedRedPacket(const RTPHeader& header,
                                       const uint8_t* incoming_rtp_packet,
                                       size_t packet_length,
                                       uint8_t ulpfec_payload_type) = 0;
  // Runs the callback on the calling thread, before it returns.
  virtual int32_t ProcessReceivedFec() = 0;
  virtual FecPacketCounter GetPacketCounter() const = 0;
};

class UlpfecReceiverImpl : public UlpfecReceiver {
 public:
  UlpfecReceiverImpl(uint32_t ssrc, RecoveredPacketReceiver* callback);
  ~UlpfecReceiverImpl() override;

  int32_t AddReceivedRedPacket(const RTPHeader& header,
                               const uint8_t* incoming_rtp_packet,
                               size_t packet_length,
                               uint8_t ulpfec_payload_type) override;
  int32_t ProcessReceivedFec() override;
  FecPacketCounter GetPacketCounter() const override;

 private:
  const uint32_t ssrc_;
  // Not held during callbacks, so a slow one doesn't block other threads from adding packets.
  rtc::CriticalSection crit_sect_;
  RecoveredPacketReceiver* const recovered_packet_callback_;
  std::unique_ptr<ForwardErrorCorrection> fec_;
  // Kept in order of arrival, with a media block ahead of the FEC block it came with.
  ForwardErrorCorrection::ReceivedPacketList received_packets_;
  // Kept between calls; each entry's returned flag tells whether it has been delivered.
  ForwardErrorCorrection::RecoveredPacketList recovered_packets_;
  FecPacketCounter packet_counter_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_ULPFEC_ULPFEC_RECEIVER_IMPL_H_
