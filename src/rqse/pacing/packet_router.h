// The one object of a call that knows every RTP/RTCP module: it hands paced
// packets and padding to the module that owns them, allocates the
// transport-wide sequence numbers, passes rate-limited REMB data to the
// module holding the REMB duty and sends transport-wide feedback.
//
// Threads: the pacer thread sends (with the pacer's lock released), the
// call's worker adds and removes modules, the module process thread sends
// feedback, senders allocate numbers. The modules lock is held across the
// calls into the modules; the REMB lock is never held with it.
#ifndef RQSE_PACING_PACKET_ROUTER_H_
#define RQSE_PACING_PACKET_ROUTER_H_

#include <stdint.h>

#include <atomic>
#include <list>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace webrtc_qos {

class RtpRtcp;
class Transport;
struct rqse_context;

namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

class RemoteBitrateObserver {
 public:
  virtual void OnReceiveBitrateEstimate(const std::vector<uint32_t>& ssrcs,
                                        uint32_t bitrate) = 0;
  virtual ~RemoteBitrateObserver() = default;
};

class PacketRouter : public PacedSender::PacketSender,
                     public TransportSequenceNumberAllocator,
                     public RemoteBitrateObserver {
 public:
  // REMB goes out at most this often unless the estimate drops 3 %.
  static constexpr int64_t kRembSendIntervalMs = 200;
  static constexpr size_t kMaxFeedbackPacketLength = 1472;

  explicit PacketRouter(rqse_context* link_status);
  ~PacketRouter() override;
  PacketRouter(const PacketRouter&) = delete;
  PacketRouter& operator=(const PacketRouter&) = delete;

  // Not owned; a module added twice is listed twice.
  void AddSendRtpModule(RtpRtcp* module);
  // Removes every occurrence.
  void RemoveSendRtpModule(RtpRtcp* module);
  void AddReceiveRtpModule(RtpRtcp* module);
  // Removes the first occurrence.
  void RemoveReceiveRtpModule(RtpRtcp* module);

  // The engine's transport, for feedback no module takes; null: none.
  void SetEngineTransport(Transport* transport);

  // True for an SSRC no sending module has: the pacer forgets the packet.
  bool TimeToSendPacket(uint32_t ssrc,
                        uint16_t sequence_number,
                        int64_t capture_time_ms,
                        bool retransmission,
                        const PacingInfo& pacing_info) override;
  uint64_t TimeToSendPadding(uint64_t bytes,
                             const PacingInfo& pacing_info) override;
  // 1, 2, ..., 65535, 0, ... from any thread.
  uint16_t AllocateSequenceNumber() override;
  void OnReceiveBitrateEstimate(const std::vector<uint32_t>& ssrcs,
                                uint32_t bitrate_bps) override;
  virtual bool SendRembReport(uint32_t bitrate_bps,
                              const std::vector<uint32_t>& ssrcs);
  virtual bool SendTransportFeedback(rtcp::TransportFeedback* packet);

 private:
  rtc::CriticalSection modules_lock_;
  std::list<RtpRtcp*> send_modules_;       // guarded by modules_lock_
  std::vector<RtpRtcp*> receive_modules_;  // guarded by modules_lock_
  Transport* engine_transport_ = nullptr;  // guarded by modules_lock_

  rtc::CriticalSection remb_lock_;
  int64_t last_remb_time_ms_;           // guarded by remb_lock_
  uint32_t last_send_bitrate_bps_ = 0;  // guarded by remb_lock_
  uint32_t bitrate_bps_ = 0;            // guarded by remb_lock_

  std::atomic<uint32_t> transport_seq_{0};
  rqse_context* const link_status_;
};

}  // namespace webrtc_qos

#endif  // RQSE_PACING_PACKET_ROUTER_H_
