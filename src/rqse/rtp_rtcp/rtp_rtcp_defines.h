// The small interfaces and records through which the RTP sender, the paced
// sender, the packet router, the RTCP receiver and the congestion controller
// call one another. They are declared here, ahead of the classes that
// implement them, so each of those classes can be built and tested alone.
//
// Threads: InsertPacket and the queue queries come from the media threads
// (and the RTCP thread for retransmissions), TimeToSendPacket/Padding from
// the pacer thread, AllocateSequenceNumber from any sending thread. Each
// implementation guards its own state.
#ifndef RQSE_RTP_RTCP_RTP_RTCP_DEFINES_H_
#define RQSE_RTP_RTCP_RTP_RTCP_DEFINES_H_

#include <stdint.h>

#include <vector>

namespace webrtc_qos {

namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

// Priorities of paced packets; lower values go first.
enum RtpPacketPriority : int32_t {
  kRtpAudioPriority = 0,
  kRtpRetransmissionPriority = 2,
  kRtpVideoPriority = 3,
};

// Probe description carried with every paced packet and padding request;
// all four are -1 outside a probe.
struct PacingInfo {
  static constexpr int32_t kNotAProbe = -1;
  int32_t send_bitrate_bps = kNotAProbe;
  int32_t cluster_id = kNotAProbe;
  int32_t min_probes = kNotAProbe;
  int32_t min_bytes = kNotAProbe;
};

// The network figures the congestion controller hands back to the RTP
// sender after each reported packet, passed on to the video sender and its
// RS-FEC generator.
struct NetworkParameters {
  uint32_t bitrate_bps = 0;
  uint8_t congestion_loss_rate = 0;
  uint8_t background_loss_rate = 0;
  uint8_t more_like_congestion = 0;
  int64_t rtt_ms = 0;
  uint8_t downlink_loss_rate = 0;
  // Stored and passed on, never read by the senders.
  uint64_t carried_value = 0;
};

// One packet with a transport-wide sequence number, as the feedback path
// keeps it. Times in ms; -1 not yet known.
struct PacketFeedback {
  int64_t creation_time_ms = -1;
  int64_t arrival_time_ms = -1;
  int64_t send_time_ms = -1;
  uint16_t sequence_number = 0;
  int64_t long_sequence_number = 0;
  uint64_t payload_size = 0;
  uint64_t unacknowledged_data = 0;
  uint16_t local_net_id = 0;
  uint16_t remote_net_id = 0;
  PacingInfo pacing_info;
};

// The temporal layer and recovery mark of a paced video packet.
struct PacedPacketLayer {
  int32_t tid = -1;
  bool is_ltr_recovery = false;
};

// Implemented by the paced sender. The pacer keeps only a packet's
// description; the packet itself waits in the sender's history until the
// pacer asks for it through PacedSender::PacketSender.
class RtpPacketSender {
 public:
  virtual ~RtpPacketSender() = default;

  // Used while `enable_bbr` is clear.
  virtual void InsertPacket(int32_t priority,
                            uint32_t ssrc,
                            uint16_t sequence_number,
                            int64_t capture_time_ms,
                            uint64_t bytes,
                            bool retransmission) = 0;
  // Used while `enable_bbr` is set.
  virtual void InsertPacket(int32_t priority,
                            uint32_t ssrc,
                            uint16_t sequence_number,
                            int64_t capture_time_ms,
                            uint64_t bytes,
                            bool retransmission,
                            int64_t resend_no,
                            int32_t frame_type,
                            const PacedPacketLayer* layer,
                            bool is_screen,
                            bool marker) = 0;
  // Asks the pacer's next pass to clean every video queue.
  virtual void CleanPacedAllVideoBuffer() = 0;
  // Drops queued packets of temporal layer `tid` (0, 1 or 2) from the screen
  // or the video queues.
  virtual void SetDropTemporalLayer(bool is_screen, int32_t tid) = 0;
  // How long a queue takes to drain at the current bandwidth, and how long
  // its oldest packet has waited, ms.
  virtual int64_t AudioRetransQueueDrainMs() = 0;
  virtual int64_t VideoRetransQueueDrainMs() = 0;
  virtual int64_t ScreenRetransQueueDrainMs() = 0;
  virtual int64_t AudioQueueDrainMs() = 0;
  virtual int64_t AudioQueueWaitMs() = 0;
  virtual int64_t VideoQueueDrainMs() = 0;
  virtual int64_t VideoQueueWaitMs() = 0;
  virtual int64_t ScreenQueueDrainMs() = 0;
  virtual int64_t ScreenQueueWaitMs() = 0;
  // Writes the time (ms) of the pacer's last clean-up.
  virtual void LastCleanTimeMs(int64_t* out) = 0;
};

// Implemented by the packet router: the next transport-wide sequence number
// shared by all streams of a call. Callable from any thread.
class TransportSequenceNumberAllocator {
 public:
  virtual ~TransportSequenceNumberAllocator() = default;
  virtual uint16_t AllocateSequenceNumber() = 0;
};

// Implemented by the send-side congestion controller.
class TransportFeedbackObserver {
 public:
  virtual ~TransportFeedbackObserver() = default;

  // Every packet given a transport-wide number, before it is written.
  virtual void AddPacket(uint32_t ssrc,
                         uint16_t sequence_number,
                         uint64_t length,
                         const PacingInfo& pacing_info) = 0;
  virtual void OnTransportFeedback(const rtcp::TransportFeedback& feedback) = 0;
  // Called right after AddPacket; fills the fields of NetworkParameters.
  virtual void GetNetworkParameters(uint32_t* bitrate_bps,
                                    uint8_t* congestion_loss_rate,
                                    uint8_t* background_loss_rate,
                                    uint8_t* more_like_congestion,
                                    int64_t* rtt_ms,
                                    uint8_t* downlink_loss_rate,
                                    uint64_t* carried_value) = 0;
  virtual std::vector<PacketFeedback> GetTransportFeedbackVector() const = 0;
};

// One entry of the arrival list that transport feedback hands to the packet
// history: the low 16 bits of `sequence_number` are the RTP sequence number.
struct PacketArrival {
  uint64_t reserved = 0;
  uint64_t sequence_number = 0;
  uint32_t ssrc = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_RTCP_DEFINES_H_
