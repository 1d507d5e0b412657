// The paced sender: RTP senders hand it each packet's identity and size and
// keep the bytes in their history; on the pacer thread it releases them at
// the pacing rate through the packet router, asks for padding when idle,
// runs probe clusters and the ALR detector, keeps an in-flight estimate
// against a congestion window and drops queued video on request.
//
// Two modes, chosen by `enable_bbr` at each call: six queues by kind served
// in a fixed order (BBR mode, the default), or one queue whose budget rises
// so it drains within 2 s.
//
// Threads: the pacer thread runs TimeUntilNextProcess/Process; senders,
// the controller and the statistics call the rest from theirs. One recursive
// lock guards everything; it is released around each call into the router.
//
//   PacedSender pacer(clock, &router, nullptr, &context);
//   pacer.SetEstimatedBitrate(300000);
//   pacer_thread->RegisterModule(&pacer, RTC_FROM_HERE);
#ifndef RQSE_PACING_PACED_SENDER_H_
#define RQSE_PACING_PACED_SENDER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/rtc_base/critical_section.h"
#include "rqse/pacing/packet_queue.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/utility/process_thread.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class AlrDetector;
class BitrateProber;
class IntervalBudget;
struct rqse_context;

// A snapshot of the six kind queues since the previous snapshot, with the
// pacer's rate, window and in-flight estimate. Queued: bytes waiting now;
// in and out: bytes (or frames) since the last snapshot.
struct PacerStats {
  int64_t oldest_wait_ms = 0;
  int64_t audio_wait_ms = 0;
  int64_t audio_drain_ms = 0;
  int64_t audio_queued = 0, audio_in = 0, audio_out = 0;
  int64_t audio_retrans_drain_ms = 0;
  int64_t audio_retrans_queued = 0, audio_retrans_in = 0, audio_retrans_out = 0;
  int64_t video_wait_ms = 0;
  int64_t video_drain_ms = 0;
  int64_t video_queued = 0;
  int64_t reserved = 0;
  int64_t video_key_frames_in = 0;
  int64_t video_layer_frames_in = 0;
  int64_t video_in = 0;
  int64_t video_key_frames_out = 0;
  int64_t video_layer_frames_out = 0;
  int64_t video_out = 0;
  int64_t video_retrans_drain_ms = 0;
  int64_t video_retrans_queued = 0, video_retrans_in = 0, video_retrans_out = 0;
  int64_t screen_wait_ms = 0;
  int64_t screen_drain_ms = 0;
  int64_t screen_queued = 0;
  int64_t screen_queued_frames = 0;
  int64_t screen_in = 0;
  int64_t screen_key_bytes_in = 0, screen_key_frames_in = 0,
          screen_l0_bytes_in = 0, screen_l0_frames_in = 0,
          screen_upper_bytes_in = 0, screen_upper_frames_in = 0;
  int64_t screen_out = 0;
  int64_t screen_key_bytes_out = 0, screen_key_frames_out = 0,
          screen_l0_bytes_out = 0, screen_l0_frames_out = 0,
          screen_upper_bytes_out = 0, screen_upper_frames_out = 0;
  int64_t screen_retrans_drain_ms = 0;
  int64_t screen_retrans_queued = 0, screen_retrans_in = 0,
          screen_retrans_out = 0;
  int64_t padding_bytes = 0;
  int64_t pacing_kbps = 0;
  int64_t window_bytes = 0;
  int64_t in_flight_bytes = 0;
  int64_t sent_bytes = 0;
};

class PacedSender : public Module, public RtpPacketSender {
 public:
  // Implemented by the packet router; called on the pacer thread with the
  // pacer's lock released.
  class PacketSender {
   public:
    // Sends that packet from the stream's history now. True: done with it
    // (sent, or no longer known); false: not sent, keep it queued.
    virtual bool TimeToSendPacket(uint32_t ssrc,
                                  uint16_t sequence_number,
                                  int64_t capture_time_ms,
                                  bool retransmission,
                                  const PacingInfo& pacing_info) = 0;
    // Bytes of padding actually sent.
    virtual uint64_t TimeToSendPadding(uint64_t bytes,
                                       const PacingInfo& pacing_info) = 0;
    virtual ~PacketSender() = default;
  };

  static constexpr float kDefaultPaceMultiplier = 2.5f;
  static constexpr int64_t kMaxQueueLengthMs = 2000;
  static constexpr uint32_t kDefaultInFlightDrainBps = 800000;
  // Padding is asked for once more than this is owed.
  static constexpr int32_t kBbrPaddingThreshold = 100;
  static constexpr int32_t kPaddingThreshold = 200;

  // `clock`, `packet_sender` and `link_status` are not owned; `handle` is
  // kept for the prober's owner and never used.
  PacedSender(webrtc::Clock* clock,
              PacketSender* packet_sender,
              void* handle,
              rqse_context* link_status);
  ~PacedSender() override;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;
  void ProcessThreadAttached(ProcessThread* process_thread) override;

  virtual void AddProbeCluster(int32_t bitrate_bps);
  virtual void SetEstimatedBitrate(uint32_t bitrate_bps);

  // RtpPacketSender. The six-argument form queues in the single queue; in
  // BBR mode that queue is served after the screen queue.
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
  void CleanPacedAllVideoBuffer() override;
  void SetDropTemporalLayer(bool is_screen, int32_t tid) override;
  int64_t AudioRetransQueueDrainMs() override;
  int64_t VideoRetransQueueDrainMs() override;
  int64_t ScreenRetransQueueDrainMs() override;
  int64_t AudioQueueDrainMs() override;
  int64_t AudioQueueWaitMs() override;
  int64_t VideoQueueDrainMs() override;
  int64_t VideoQueueWaitMs() override;
  int64_t ScreenQueueDrainMs() override;
  int64_t ScreenQueueWaitMs() override;
  void LastCleanTimeMs(int64_t* out) override;

  virtual int64_t OldestQueueWaitMs();
  virtual size_t QueuedPacketCount();
  virtual int64_t PaddingBytesSent();
  // Counts the passes that ended with every queue empty and budget unused
  // after padding (the sender had nothing more to send) and those that came
  // late with packets waiting (the thread held them). The controller
  // compares it between sent packets.
  int64_t AppLimitedPasses();
  virtual int64_t FirstSendTimeMs();
  virtual int64_t ExpectedQueueTimeMs();
  virtual std::optional<int64_t> AlrStartTimeMs();
  virtual void ResetSendState();

  void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps);
  // -1: no window.
  void SetCongestionWindow(int64_t congestion_window_bytes);
  // Never below 0: a long idle spell must not bank in-flight credit.
  void SetOutstandingBytes(int64_t outstanding_bytes);
  void SetInFlightDrainRate(uint32_t bitrate_bps);
  void SetMinPacingBitrate(uint32_t bitrate_bps);
  void SetMaxBandwidthKbps(uint32_t kbps);
  void SetPaceGain(double gain);
  bool Congested();

  PacerStats GetPacerStats();
  static std::string FormatPacerStats(const PacerStats& stats);

  // For tests and statistics.
  uint32_t pacing_bitrate_kbps();
  int32_t padding_target_kbps();
  int64_t congestion_window_bytes();
  int64_t outstanding_bytes();

 private:
  bool BbrMode() const;
  bool NetworkOk() const;
  bool HaveScreen() const;
  bool KindQueuesEmpty() const;
  uint64_t KindQueuesBytes() const;
  int64_t DrainMs(const paced_sender::PacketQueue& queue) const;
  int64_t WaitMs(const paced_sender::PacketQueue& queue) const;
  void IncreaseBudgets(int64_t delta_time_ms);
  void UseBudgets(uint64_t bytes);
  // Go on (true) or move to the next queue.
  bool ServeQueue(paced_sender::PacketQueue* queue,
                  const PacingInfo& pacing_info,
                  uint64_t* bytes_sent,
                  bool is_probing,
                  int32_t probe_size);
  bool SendQueuedPacket(paced_sender::Packet* packet,
                        const PacingInfo& pacing_info);
  uint64_t SendPadding(uint64_t bytes, const PacingInfo& pacing_info);
  void ApplyPendingLayerDrops(int64_t now_ms);
  // True when the pass ended on an empty media budget (no bookkeeping).
  bool ProcessBbr(const PacingInfo& pacing_info,
                  bool is_probing,
                  int32_t probe_size,
                  uint64_t* bytes_sent);
  void ProcessSingleQueue(const PacingInfo& pacing_info,
                          bool is_probing,
                          int32_t probe_size,
                          uint64_t* bytes_sent);

  webrtc::Clock* const clock_;
  PacketSender* const packet_sender_;
  std::unique_ptr<AlrDetector> alr_detector_;

  rtc::CriticalSection lock_;
  std::unique_ptr<IntervalBudget> media_budget_;
  std::unique_ptr<IntervalBudget> min_pacing_budget_;
  uint32_t min_pacing_rate_kbps_ = 100;
  std::unique_ptr<IntervalBudget> padding_budget_;
  std::unique_ptr<BitrateProber> prober_;
  bool probing_send_failure_ = false;
  uint32_t estimated_bitrate_bps_ = 0;
  uint32_t pacing_bitrate_kbps_ = 0;
  int64_t time_last_update_us_;
  int64_t first_sent_packet_ms_ = -1;
  std::unique_ptr<paced_sender::PacketQueue> packets_;
  std::unique_ptr<paced_sender::PacketQueue> audio_retrans_packets_;
  std::unique_ptr<paced_sender::PacketQueue> audio_packets_;
  std::unique_ptr<paced_sender::PacketQueue> video_retrans_packets_;
  std::unique_ptr<paced_sender::PacketQueue> video_packets_;
  std::unique_ptr<paced_sender::PacketQueue> screen_retrans_packets_;
  std::unique_ptr<paced_sender::PacketQueue> screen_packets_;
  uint64_t packet_counter_ = 0;
  int64_t congestion_window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
  ProcessThread* process_thread_ = nullptr;
  // A key frame that never comes does not stop the video for good.
  static constexpr int64_t kAwaitKeyLimitMs = 2000;
  int32_t padding_needed_sum_ = 0;
  const float pacing_factor_ = kDefaultPaceMultiplier;
  const int64_t queue_time_limit_ms_ = kMaxQueueLengthMs;
  int64_t huge_interval_log_time_us_ = 0;
  int64_t longest_interval_ms_ = 0;
  uint32_t in_flight_drain_bps_ = kDefaultInFlightDrainBps;
  int64_t last_clean_time_ms_;
  uint32_t max_bandwidth_kbps_ = 0;
  bool clean_all_request_ = false;
  // A clean takes only what was queued when it was asked for: a request
  // left pending over empty queues (a reset between calls) must not drop
  // the next stream's first key frame.
  uint64_t clean_before_order_ = 0;
  // Set by a clean the sender asks for (not by a reset): the video streams
  // whose queued frames it drops then send no delta frame until their next
  // key frame, since none could be decoded without the frames dropped.
  bool clean_awaits_key_ = false;
  std::map<uint32_t, int64_t> awaiting_key_since_ms_;
  // [video, screen] x [layer 1, layer 2, layer 0].
  bool layer_drop_requests_[2][3] = {};
  double pace_gain_ = 1.0;
  int64_t padding_bytes_total_ = 0;
  int64_t padding_bytes_at_snapshot_ = 0;
  int64_t app_limited_passes_ = 0;
  std::map<uint32_t, int64_t> first_capture_times_;
  rqse_context* const link_status_;
};

}  // namespace webrtc_qos

#endif  // RQSE_PACING_PACED_SENDER_H_
