// Test stand-ins for the send path's neighbours: a transport that keeps
// every packet it is handed (and can write them as a pcap for tshark), a
// pacer that records what it is told, a transport-wide number source and a
// feedback observer that records AddPacket.
//
//   CaptureTransport transport;
//   RecordingPacer pacer;
//   ... sender writes ...
//   transport.WritePcap(dir.path() + "/rtp.pcap");   // RTP on UDP 5004
#ifndef RQSE_TESTING_SEND_PATH_FAKES_H_
#define RQSE_TESTING_SEND_PATH_FAKES_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos::testing {

class CaptureTransport : public Transport {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    PacketOptions options;
    bool rtcp = false;
    int64_t time_us = 0;
  };
  static constexpr uint16_t kRtpPort = 5004;
  static constexpr uint16_t kRtcpPort = 5005;

  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  // Later sends answer `ok` (the packets are still recorded).
  void set_result(bool ok) { result_ = ok; }
  std::vector<Sent> sent() const;
  // Every packet, RTP to port 5004 and RTCP to 5005; false on a write error.
  bool WritePcap(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::atomic<bool> result_{true};
};

class RecordingPacer : public RtpPacketSender {
 public:
  struct Inserted {
    int32_t priority;
    uint32_t ssrc;
    uint16_t sequence_number;
    int64_t capture_time_ms;
    uint64_t bytes;
    bool retransmission;
    bool extended;
    int64_t resend_no;
    int32_t frame_type;
    PacedPacketLayer layer;
    bool is_screen;
    bool marker;
  };

  void InsertPacket(int32_t priority,
                    uint32_t ssrc,
                    uint16_t sequence_number,
                    int64_t capture_time_ms,
                    uint64_t bytes,
                    bool retransmission) override;
  void InsertPacket(int32_t priority,
                    uint32_t ssrc,
                    uint16_t sequence_number,
                    int64_t capture_time_ms,
                    uint64_t bytes,
                    bool retransmission,
                    int64_t resend_no,
                    int32_t frame_type,
                    const PacedPacketLayer* layer,
                    bool is_screen,
                    bool marker) override;
  void CleanPacedAllVideoBuffer() override { ++clean_all_requests; }
  void SetDropTemporalLayer(bool is_screen, int32_t tid) override;
  int64_t AudioRetransQueueDrainMs() override { return 0; }
  int64_t VideoRetransQueueDrainMs() override { return 0; }
  int64_t ScreenRetransQueueDrainMs() override { return 0; }
  int64_t AudioQueueDrainMs() override { return 0; }
  int64_t AudioQueueWaitMs() override { return 0; }
  int64_t VideoQueueDrainMs() override { return 0; }
  int64_t VideoQueueWaitMs() override { return video_queue_wait_ms; }
  int64_t ScreenQueueDrainMs() override { return 0; }
  int64_t ScreenQueueWaitMs() override { return screen_queue_wait_ms; }
  void LastCleanTimeMs(int64_t* out) override { *out = last_clean_time_ms; }

  std::vector<Inserted> inserted() const;

  std::atomic<int> clean_all_requests{0};
  std::atomic<int64_t> video_queue_wait_ms{0};
  std::atomic<int64_t> screen_queue_wait_ms{0};
  std::atomic<int64_t> last_clean_time_ms{-1};
  // {is_screen, tid} in call order.
  std::vector<std::pair<bool, int32_t>> drop_requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Inserted> inserted_;
  std::vector<std::pair<bool, int32_t>> drop_requests_;
};

// Hands out 0, 1, 2, ... from any thread.
class CountingSequenceAllocator : public TransportSequenceNumberAllocator {
 public:
  uint16_t AllocateSequenceNumber() override { return next_++; }

 private:
  std::atomic<uint16_t> next_{0};
};

class RecordingFeedbackObserver : public TransportFeedbackObserver {
 public:
  struct Added {
    uint32_t ssrc;
    uint16_t sequence_number;
    uint64_t length;
  };
  void AddPacket(uint32_t ssrc,
                 uint16_t sequence_number,
                 uint64_t length,
                 const PacingInfo& pacing_info) override;
  void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
  void GetNetworkParameters(uint32_t* bitrate_bps,
                            uint8_t* congestion_loss_rate,
                            uint8_t* background_loss_rate,
                            uint8_t* more_like_congestion,
                            int64_t* rtt_ms,
                            uint8_t* downlink_loss_rate,
                            uint64_t* carried_value) override;
  std::vector<PacketFeedback> GetTransportFeedbackVector() const override;

  std::vector<Added> added() const;
  // What GetNetworkParameters answers.
  NetworkParameters params;

 private:
  mutable std::mutex mutex_;
  std::vector<Added> added_;
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_SEND_PATH_FAKES_H_
