// The receiving end of one subscribed audio track: takes the track's RTP
// packets from the call's audio demuxer, splits audio redundancy, keeps
// receive statistics and feeds every media packet through the
// payload registry and the audio RTP receiver into its jitter buffer, which
// the engine pulls in 10 ms blocks.
//
// Threads: packets and RTCP arrive on the thread that delivered them, pulls
// come from the engine's audio thread, NACKs go out from the call's module
// process thread; the jitter-buffer side (`AcmReceiver`) holds the frame
// lock between packets and pulls. The receive path's own state (restore
// buffer, packet in flight) is touched by the delivering thread only; the
// remote NTP estimator has its own lock.
#ifndef RQSE_CALL_AUDIO_RECEIVE_STREAM_IMPL_H_
#define RQSE_CALL_AUDIO_RECEIVE_STREAM_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rqse/call/acm_receiver.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/rtp_packet_sink_interface.h"
#include "rqse/call/windowed_filter.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/rtp_rtcp/recv_packet_statis.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/syncable.h"

namespace webrtc {
class Clock;
class RateLimiter;
}  // namespace webrtc

namespace webrtc_qos {

class AudioDecoderFactory;
class AudioRedReceiver;
class ModuleRtpRtcpImpl;
class RTPPayloadRegistry;
class RemoteNtpTimeEstimator;
class ReceiveStatistics;
class RtpDemuxer;
class RtpHeaderParser;

// What the engine's status query reads of one audio receive stream.
struct AudioReceiveStreamStats {
  uint32_t remote_ssrc = 0;
  int64_t bitrate_bps = 0;
  // Since the previous read; a counter that went backwards counts as 0.
  int64_t nack_packets_sent = 0;
  int64_t nack_requests_sent = 0;
  int64_t bytes_rcvd = 0;
  uint32_t pkrcv = 0;
  uint32_t pkloss = 0;
  float fraction_lost = 0.0f;
  uint32_t cur = 0;  // current buffer, ms
  uint32_t tar = 0;  // preferred buffer, ms
  uint32_t delayms = 0;
  int32_t max_gap_ms = 0;  // reset by the read
  float exp = 0.0f;
  float speech_exp = 0.0f;
  float preemptive = 0.0f;
  float accelerate = 0.0f;
  float secondary = 0.0f;
  float pktloss = 0.0f;
  float discard = 0.0f;
  bool jitter_peaks_found = false;
  int32_t waitms = -1;
  int32_t median_waitms = -1;
  int32_t min_waitms = -1;
  int32_t max_waitms = -1;
  DecodeCallStatistics decode;
  // The receive packet statistics once they have settled (`recv_packet_ok`);
  // `max_iat` the largest arrival spacing, ms.
  bool recv_packet_ok = false;
  RecvPacketStatis::Result recv_packet;
  int32_t max_iat = 0;
  int32_t alldelay = 0;
  // The largest expand rate of the last 5 s, percent.
  int32_t audioQ = 0;
  uint32_t pkrcv_since_last = 0;
};

// The statistics' memory between two reads: the receive bitrate and what
// it was computed from, and the NACK counters at the previous read.
struct AudioReceiveStreamContext {
  int64_t last_bitrate_bps = 0;
  int64_t bitrate_bytes = 0;
  int64_t bitrate_time_ms = 0;  // wall clock
  int64_t prev_nack_requests = 0;
  int64_t prev_nack_packets = 0;
};

class AudioReceiveStreamImpl : public AudioReceiveStream,
                               public RtpPacketSinkInterface,
                               public RtpData,
                               public RtpFeedback,
                               public RtcpPacketTypeCounterObserver,
                               public Syncable,
                               public Module {
 public:
  // Registers itself with `demuxer` (may be null in tests) for the remote
  // SSRC. The decoder map is the config's one entry.
  AudioReceiveStreamImpl(RtpDemuxer* demuxer,
                         const AudioReceiveStreamConfig& config,
                         std::shared_ptr<AudioDecoderFactory> decoder_factory);
  ~AudioReceiveStreamImpl() override;
  AudioReceiveStreamImpl(const AudioReceiveStreamImpl&) = delete;
  AudioReceiveStreamImpl& operator=(const AudioReceiveStreamImpl&) = delete;

  // AudioReceiveStream. A muted block sets the frame's own muted flag too,
  // so a reader of the frame alone sees silence.
  int GetAudioFrameWithInfo(webrtc::AudioFrame* frame, bool* muted) override;
  // Always true: the module takes what it can parse.
  bool DeliverRtcp(const uint8_t* packet, size_t length) override;
  Module* module() override { return this; }
  Syncable* syncable() override { return this; }

  // RtpPacketSinkInterface.
  void OnRtpPacket(const RtpPacketReceived& packet) override;

  // RtpData: the audio RTP receiver hands each media payload here.
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t length,
                                const WebRtcRTPHeader* header) override;

  // RtpFeedback.
  int32_t OnInitializeDecoder(int8_t,
                              const char*,
                              int,
                              size_t,
                              uint32_t) override {
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t ssrc) override;
  void OnIncomingCSRCChanged(uint32_t, bool) override {}

  // Module: sends the jitter buffer's NACK list every 20 ms, and runs the
  // RTP/RTCP module's periodic work (receiver reports).
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // Syncable.
  int id() const override { return static_cast<int>(config_.ssrc); }
  std::optional<Info> GetInfo() const override { return GetSyncInfo(); }
  uint32_t GetPlayoutTimestamp() const override {
    return playout_timestamp_.load();
  }
  void SetMinimumPlayoutDelay(int delay_ms) override;
  // Empty until a packet has arrived and, unless the gray switch
  // `enable_avsync_opt` is on, a sender report.
  std::optional<Info> GetSyncInfo() const;

  // Read from one status thread only: the bitrate, NACK and packet
  // baselines and the audio quality filter are its own.
  AudioReceiveStreamStats GetStats();
  void ResetAudioQuality();

  // RtcpPacketTypeCounterObserver: the NACKs this stream's RTCP sent.
  void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& packet_counter) override;

  uint32_t remote_ssrc() const { return config_.ssrc; }
  AcmReceiver* acm_receiver() { return acm_.get(); }
  ReceiveStatistics* receive_statistics() { return receive_statistics_.get(); }
  uint32_t unknown_payload_type_count() const { return unknown_pt_count_; }
  ModuleRtpRtcpImpl* rtp_rtcp() { return rtp_rtcp_.get(); }
  // The retransmission window last set from the RTT (0: never) and the
  // sender reports the remote NTP estimator has taken.
  int64_t retransmission_window_ms() const { return rtx_window_ms_.load(); }
  int remote_ntp_updates() const { return ntp_updates_.load(); }
  // The RTT the NACK list is asked with.
  int64_t nack_rtt_ms() const { return nack_rtt_ms_.load(); }

 private:
  // One complete RTP packet, parsed into `header`; `rebuilt` when it came
  // out of a redundancy payload under another sequence number.
  void ReceivePacket(const uint8_t* packet,
                     size_t length,
                     RTPHeader header,
                     bool rebuilt);
  // Restores an RTX packet and hands it on, or hands a media packet to the
  // RTP receiver.
  void HandleMediaOrRtx(const uint8_t* packet,
                        size_t length,
                        const RTPHeader& header,
                        bool in_order);
  void RefreshPlayoutTimestamp();
  // The RTT override while the module has report blocks; 0 otherwise.
  int64_t RttFromModule() const;
  int32_t CurrentDelayMs() const;

  // The largest RTX packet restored; longer ones are dropped.
  static constexpr size_t kRtxRestoreCapacity = 1500;

  const AudioReceiveStreamConfig config_;
  webrtc::Clock* const clock_;
  RtpDemuxer* const demuxer_;
  std::unique_ptr<RTPPayloadRegistry> payload_registry_;
  std::unique_ptr<RtpHeaderParser> header_parser_;
  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  std::unique_ptr<RtpReceiver> rtp_receiver_;
  std::unique_ptr<AudioRedReceiver> red_receiver_;
  std::unique_ptr<AcmReceiver> acm_;
  RecvPacketStatis recv_packet_statis_;
  std::unique_ptr<webrtc::RateLimiter> retransmission_rate_limiter_;
  std::unique_ptr<ModuleRtpRtcpImpl> rtp_rtcp_;
  uint32_t unknown_pt_count_ = 0;
  const int64_t creation_ms_;

  // The remote NTP estimator and its lock (RTCP thread and sync readers).
  mutable std::mutex timing_lock_;
  std::unique_ptr<RemoteNtpTimeEstimator> ntp_estimator_;
  std::atomic<int> ntp_updates_{0};
  std::atomic<int64_t> rtx_window_ms_{0};
  std::atomic<int64_t> nack_rtt_ms_{0};
  std::atomic<uint32_t> playout_timestamp_{0};
  // Module process thread only.
  int64_t next_process_ms_ = -1;

  // Delivering thread only: what comes with the packet in flight, and the
  // RTX restore buffer with its guard.
  NetEqPacketInfo packet_info_;
  bool restoring_ = false;
  uint8_t restore_buffer_[kRtxRestoreCapacity];

  // Statistics baselines (status thread only).
  AudioReceiveStreamContext context_;
  uint32_t prev_pkrcv_ = 0;
  WindowedFilter<int32_t, MaxFilterOrder<int32_t>> audio_quality_;
  std::atomic<int64_t> nack_packets_{0};
  std::atomic<int64_t> nack_requests_{0};
  // Pulled into first so the 10 ms path allocates nothing.
  AudioFrame pull_frame_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_RECEIVE_STREAM_IMPL_H_
