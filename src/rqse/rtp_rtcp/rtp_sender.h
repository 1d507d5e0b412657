// The RTP sending engine of one sending stream: fills the stream's header
// fields and send-time extensions, keeps media packets in its history and
// announces them to the pacer (or writes them at once), and when the pacer
// asks, writes them out with their transport-wide number. Keeps the send
// statistics and watches the pacer's queues for the congestion control.
//
// Threads: frames arrive on a sending thread, TimeToSendPacket on the pacer
// thread, NACKs and arrivals on the RTCP thread, configuration from anyone.
// Lock order: retransmit_cache_crit_, then send_critsect_ or
// statistics_crit_. Nothing under send_critsect_ calls the transport, the
// pacer or an observer.
#ifndef RQSE_RTP_RTCP_RTP_SENDER_H_
#define RQSE_RTP_RTCP_RTP_SENDER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/random.h"
#include "base/rtc_base/rate_statistics.h"
#include "rqse/rtp_rtcp/playout_delay_tracker.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_packet_history.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace rtc {
class Thread;
}  // namespace rtc

namespace webrtc {
class Clock;
class RateLimiter;
}  // namespace webrtc

namespace webrtc_qos {

struct rqse_context;
class RTPSenderAudio;
class RTPSenderVideo;
struct FecProtectionParams;
struct RTPVideoHeader;
struct RTPFragmentationHeader;

// Where RTP and RTCP bytes leave the stack.
struct PacketOptions {
  int32_t packet_id = -1;  // transport-wide sequence number, -1 none
  uint8_t marker = 0;
  uint8_t payload_type = 0;
  uint8_t padding_size = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

class Transport {
 public:
  // False: not sent.
  virtual bool SendRtp(const uint8_t* packet,
                       size_t length,
                       const PacketOptions& options) = 0;
  virtual bool SendRtcp(const uint8_t* packet, size_t length) = 0;
  virtual ~Transport() = default;
};

// Saved and restored through the module.
struct RtpState {
  uint16_t sequence_number = 0;
  uint32_t start_timestamp = 0;
  uint32_t timestamp = 0;
  int64_t capture_time_ms = -1;
  int64_t last_timestamp_time_ms = -1;
  bool media_has_been_sent = false;
};

struct FrameCounts {
  uint32_t key_frames = 0;
  uint32_t delta_frames = 0;
};

class OverheadObserver {
 public:
  virtual ~OverheadObserver() = default;
  virtual void OnOverheadChanged(size_t overhead_bytes_per_packet) = 0;
};

class FrameCountObserver {
 public:
  virtual ~FrameCountObserver() = default;
  virtual void FrameCountUpdated(const FrameCounts& frame_counts,
                                 uint32_t ssrc) = 0;
};

class SendSideDelayObserver {
 public:
  virtual ~SendSideDelayObserver() = default;
  virtual void SendSideDelayUpdated(int avg_delay_ms,
                                    int max_delay_ms,
                                    uint32_t ssrc) = 0;
};

class SendPacketObserver {
 public:
  virtual ~SendPacketObserver() = default;
  virtual void OnSendPacket(uint16_t packet_id,
                            int64_t capture_time_ms,
                            uint32_t ssrc) = 0;
};

class BitrateStatisticsObserver {
 public:
  virtual ~BitrateStatisticsObserver() = default;
  virtual void Notify(uint32_t total_bitrate_bps,
                      uint32_t retransmit_bitrate_bps,
                      uint32_t ssrc) = 0;
};

class RTPSender {
 public:
  // Packets the media history holds at the start.
  static constexpr uint16_t kMinSendSidePacketHistorySize = 600;
  static constexpr size_t kDefaultMaxPacketSize = 1472;

  // What the sender takes from the module's configuration. Observers and
  // the pacer may be null; the clock, the link status record and the
  // retransmission rate limiter are required.
  struct Configuration {
    bool audio = false;
    bool screen_share = false;
    webrtc::Clock* clock = nullptr;
    Transport* outgoing_transport = nullptr;
    RtpPacketSender* paced_sender = nullptr;
    TransportSequenceNumberAllocator* transport_sequence_number_allocator =
        nullptr;
    TransportFeedbackObserver* transport_feedback_callback = nullptr;
    BitrateStatisticsObserver* send_bitrate_observer = nullptr;
    FrameCountObserver* send_frame_count_observer = nullptr;
    SendSideDelayObserver* send_side_delay_observer = nullptr;
    SendPacketObserver* send_packet_observer = nullptr;
    webrtc::RateLimiter* retransmission_rate_limiter = nullptr;
    OverheadObserver* overhead_observer = nullptr;
    uint32_t mode = 0;
    rqse_context* link_status = nullptr;
    // Where the video sender's RS-FEC generator encodes; it runs a worker
    // of its own when none is given.
    rtc::Thread* fec_worker = nullptr;
  };

  explicit RTPSender(const Configuration& config);
  ~RTPSender();
  RTPSender(const RTPSender&) = delete;
  RTPSender& operator=(const RTPSender&) = delete;

  // Configuration.
  int32_t RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  bool IsRtpHeaderExtensionRegistered(RTPExtensionType type) const;
  int32_t DeregisterRtpHeaderExtension(RTPExtensionType type);
  void SetMaxRtpPacketSize(size_t max_packet_size);
  size_t MaxRtpPacketSize() const;
  void SetRtxStatus(int32_t mode);
  int32_t RtxStatus() const;
  void SetRtxSsrc(uint32_t ssrc);
  uint32_t RtxSsrc() const;
  // Payload types outside 0..127 are refused.
  void SetRtxPayloadType(int payload_type, int associated_payload_type);
  void SetSendingMediaStatus(bool enabled);
  bool SendingMedia() const;
  // A new SSRC restarts the numbering at 0 unless a number was forced; the
  // history then holds only the new stream's packets.
  void SetSSRC(uint32_t ssrc);
  uint32_t SSRC() const;
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  void SetSequenceNumber(uint16_t sequence_number);
  uint16_t SequenceNumber() const;
  void SetTimestampOffset(uint32_t timestamp);
  uint32_t TimestampOffset() const;
  void SetRtpState(const RtpState& state);
  RtpState GetRtpState() const;
  void SetRtxRtpState(const RtpState& state);
  RtpState GetRtxRtpState() const;
  uint32_t mode() const { return mode_; }
  size_t RtpHeaderLength() const;
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;
  // Slots the media history has for packets.
  size_t PacketHistorySizeForTesting() const {
    return packet_history_.RingSizeForTesting();
  }
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback);
  StreamDataCountersCallback* GetRtpStatisticsCallback() const;
  void OnReceivedRtcpReportBlocks(
      const std::vector<ReportBlockSummary>& report_blocks);
  void OnPacketArrive(const std::vector<PacketArrival>& arrivals);
  // The RED and FEC payload types that mark a FEC packet in the counters.
  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void SetRsfecConfig(int red_payload_type, int rsfec_payload_type);

  // Payloads. 0, or -1 for a clash (or an unsupported comfort-noise rate).
  int32_t RegisterPayload(const char* payload_name,
                          int8_t payload_type,
                          uint32_t frequency,
                          size_t channels,
                          uint32_t rate);
  int32_t DeRegisterSendPayload(int8_t payload_type);
  int8_t SendPayloadType() const;

  // Forwarded to the video sender; the neutral answer without one.
  bool SetFecParameters(const FecProtectionParams& delta_params,
                        const FecProtectionParams& key_params);
  int32_t SelectiveRetransmissions() const;
  int32_t SetSelectiveRetransmissions(int32_t settings);
  uint32_t VideoBitrateSent() const;
  uint32_t FecOverheadRate() const;
  RTPSenderVideo* video_sender_for_testing() { return video_.get(); }

  // Forwarded to the audio sender; the bracketed answer without one.
  int32_t SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level);
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float value);

  // Sending.
  // One encoded frame. False for an unknown payload type or an unset SSRC.
  bool SendOutgoingData(int32_t frame_type,
                        int8_t payload_type,
                        uint32_t capture_timestamp,
                        int64_t capture_time_ms,
                        const uint8_t* payload_data,
                        size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RTPVideoHeader* rtp_header,
                        uint32_t* transport_frame_id_out);
  // None while no SSRC is set: a packet without its stream cannot be sent.
  std::unique_ptr<RtpPacketToSend> AllocatePacket() const;
  bool AssignSequenceNumber(RtpPacketToSend* packet);
  uint16_t AllocateSequenceNumber(uint16_t packets_to_send);
  uint16_t NextRealSequenceNumber(uint16_t packets_to_send);
  bool SendToNetwork(std::unique_ptr<RtpPacketToSend> packet,
                     int32_t storage,
                     int32_t priority);
  bool SendToNetwork(std::unique_ptr<RtpPacketToSend> packet,
                     int32_t storage,
                     int32_t priority,
                     int32_t frame_type,
                     bool is_screen);
  bool TimeToSendPacket(uint32_t ssrc,
                        uint16_t sequence_number,
                        int64_t capture_time_ms,
                        bool retransmission,
                        const PacingInfo& pacing_info);
  void UpdateVideoTimingExtension(RtpPacketToSend* packet,
                                  uint16_t delta_ms,
                                  uint8_t index) const;

  // Retransmission and padding.
  // Called with a non-empty list while packets are stored.
  void OnReceivedNACK(const std::vector<uint16_t>& nack_sequence_numbers,
                      int64_t avg_rtt);
  // Bytes of padding sent; may exceed `bytes`.
  size_t TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info);

  // Statistics.
  uint32_t BitrateSent() const;
  uint32_t NackOverheadRate() const;
  uint32_t PaddingBitrateSent() const;
  void GetDataCounters(StreamDataCounters* rtp_stats,
                       StreamDataCounters* rtx_stats) const;
  void ProcessBitrate();
  bool TakeVideoDroppedFlag();
  bool IsHardwareEncoder() const { return is_hardware_encoder_; }
  // The network figures the feedback observer gave for the last packet.
  NetworkParameters LastNetworkParameters() const;

 private:
  bool PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet,
                            bool send_over_rtx,
                            bool is_retransmit,
                            const PacingInfo& pacing_info,
                            bool is_padding);
  bool SendPacketToNetwork(const RtpPacketToSend& packet,
                           PacketOptions* options);
  bool UpdateTransportSequenceNumber(RtpPacketToSend* packet, int* packet_id);
  void AddPacketToTransportFeedback(uint16_t packet_id,
                                    const RtpPacketToSend& packet,
                                    const PacingInfo& pacing_info);
  void UpdatePacerExitTime(RtpPacketToSend* packet, int64_t now_ms) const;
  void WriteSendTimeExtensions(RtpPacketToSend* packet,
                               int64_t now_ms,
                               bool always_write_offset) const;
  std::unique_ptr<RtpPacketToSend> BuildRtxPacket(
      const RtpPacketToSend& packet);

  void UpdateRtpStats(const RtpPacketToSend& packet,
                      bool is_rtx,
                      bool is_retransmit,
                      bool is_padding);
  void UpdateRtpOverhead(const RtpPacketToSend& packet);
  void UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms);
  bool IsFecPacket(const RtpPacketToSend& packet) const;
  void DropVideoFrameIfNeed();
  void DropPacedTemporalLayersIfNeed(bool is_screen);
  void CleanPacedBufferForKeyFrame(bool is_screen);
  int32_t CheckPayloadType(int8_t payload_type, RtpVideoCodecTypes* video_type);
  std::vector<std::unique_ptr<RtpPacketToSend>> GetPacketsForResend(
      const std::vector<uint16_t>& sequence_numbers,
      int64_t min_resend_time);
  int32_t ReSendPacket(std::unique_ptr<RtpPacketToSend> packet,
                       int64_t min_resend_time,
                       uint64_t resend_no);
  size_t TrySendRedundantPayloads(size_t bytes, const PacingInfo& pacing_info);
  size_t TrySendBestFittingPayloads(size_t bytes,
                                    const PacingInfo& pacing_info);
  size_t SendPadData(size_t bytes, const PacingInfo& pacing_info);
  // Writes one padding-only packet of `padding` bytes with the given
  // identity, its filler from `random`; false when the transport refused
  // it.
  bool SendPaddingPacket(uint32_t ssrc,
                         uint16_t sequence_number,
                         uint8_t payload_type,
                         uint32_t timestamp,
                         int64_t capture_time_ms,
                         size_t padding,
                         bool over_rtx,
                         bool is_resend,
                         const PacingInfo& pacing_info,
                         webrtc::Random* random);
  // Sends padding again on those of `sequence_numbers` that padding took
  // on the media stream lately; returns the others.
  std::vector<uint16_t> ResendPaddingNumbers(
      const std::vector<uint16_t>& sequence_numbers,
      int64_t min_resend_time);
  bool SendToPacerOrNetwork(std::unique_ptr<RtpPacketToSend> packet,
                            int32_t storage,
                            int32_t priority,
                            bool frame_aware,
                            bool is_screen);

  webrtc::Clock* const clock_;
  const int64_t clock_delta_ms_;
  webrtc::Random random_;
  const bool audio_configured_;
  const bool screen_configured_;
  const uint32_t mode_;
  rqse_context* const link_status_;

  RtpPacketSender* const paced_sender_;
  TransportSequenceNumberAllocator* const transport_sequence_number_allocator_;
  TransportFeedbackObserver* const transport_feedback_observer_;
  Transport* const transport_;
  OverheadObserver* const overhead_observer_;
  FrameCountObserver* const frame_count_observer_;
  SendSideDelayObserver* const send_side_delay_observer_;
  SendPacketObserver* const send_packet_observer_;
  BitrateStatisticsObserver* const bitrate_callback_;
  webrtc::RateLimiter* const retransmission_rate_limiter_;
  const bool send_side_bwe_with_overhead_;

  std::unique_ptr<RTPSenderAudio> audio_;
  std::unique_ptr<RTPSenderVideo> video_;
  RtpPacketHistory packet_history_;
  PlayoutDelayTracker playout_delay_oracle_;

  // Re-entrant; guards the stream identity, numbering, the extension map,
  // the RTX settings and the last-packet fields.
  rtc::CriticalSection send_critsect_;
  bool sending_media_ = true;
  int8_t last_payload_type_ = -1;
  std::map<int8_t, std::unique_ptr<RtpUtility::Payload>> payload_type_map_;
  size_t max_packet_size_ = kDefaultMaxPacketSize;
  RtpHeaderExtensionMap rtp_header_extension_map_;
  uint32_t timestamp_offset_;
  bool sequence_number_forced_ = false;
  uint16_t sequence_number_ = 0;
  uint16_t sequence_number_rtx_ = 0;
  uint16_t real_sequence_number_ = 0;
  std::optional<uint32_t> ssrc_;
  std::vector<uint32_t> csrcs_;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t capture_time_ms_ = 0;
  int64_t last_timestamp_time_ms_ = 0;
  bool media_has_been_sent_ = false;
  bool last_packet_marker_bit_ = false;
  int32_t rtx_ = 0;
  std::optional<uint32_t> ssrc_rtx_;
  std::map<int8_t, int8_t> rtx_payload_type_map_;
  size_t rtp_overhead_bytes_per_packet_ = 0;
  uint16_t history_size_ = kMinSendSidePacketHistorySize;
  int red_payload_type_ = -1;
  int ulpfec_payload_type_ = -1;
  int rsfec_red_payload_type_ = -1;
  int rsfec_payload_type_ = -1;
  bool audio_twcc_logged_ = false;
  // The numbers padding took on the media stream lately, by number modulo
  // the size: a receiver NACKs a lost one like lost media, and only padding
  // sent again closes its gap (media behind it would otherwise wait for a
  // number that never comes).
  struct SentPadding {
    int32_t sequence_number = -1;  // -1: none
    int64_t sent_ms = 0;
    uint32_t timestamp = 0;
    int64_t capture_time_ms = 0;
    uint8_t payload_type = 0;
    bool resent = false;
  };
  std::array<SentPadding, 1024> sent_padding_;

  // Audio retransmissions waiting in the pacer, oldest first.
  rtc::CriticalSection retransmit_cache_crit_;
  std::list<std::unique_ptr<RtpPacketToSend>> retransmit_cache_;

  // Guards the counters, rates, delays and the counters callback.
  rtc::CriticalSection statistics_crit_;
  std::map<int64_t, int32_t> send_delays_;
  FrameCounts frame_counts_;
  uint16_t last_counted_sequence_number_ = 0;
  StreamDataCounters rtp_stats_;
  StreamDataCounters rtx_rtp_stats_;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
  webrtc::RateStatistics total_bitrate_sent_;
  webrtc::RateStatistics nack_bitrate_sent_;
  webrtc::RateStatistics padding_bitrate_sent_;
  webrtc::RateStatistics padding_packet_rate_;

  // The feedback observer's figures cross from the pacer thread to the
  // frame thread; copied under this lock.
  mutable rtc::CriticalSection network_params_crit_;
  NetworkParameters network_params_;

  // Touched on the sending paths only; advisory.
  int64_t last_capture_time_ms_sent_ = 0;
  // The sequence number of the last media packet handed to the pacer, -1
  // once the pacer has sent it. While it is set, media keeps going through
  // the pacer even when pacing has been switched off (the audio bandwidth
  // switch falls to 0 as the first packet goes out), so that a packet sent
  // straight out never overtakes the ones still queued.
  std::atomic<int32_t> last_paced_media_seq_{-1};
  bool is_hardware_encoder_ = false;
  // Raised on the sending path, taken on the RTCP thread.
  std::atomic<bool> video_dropped_{false};
  // A pacer clean-up not yet reported (inside the report interval).
  bool drop_unreported_ = false;
  int64_t last_drop_report_ms_;
  int64_t last_pacesend_queue_delete_time_ = -1;
  int32_t audio_packets_logged_ = 0;
  int32_t video_key_packets_logged_ = 0;
  // Written by the NACK path, read by the padding path; advisory.
  std::atomic<uint64_t> resend_no_{0};
  std::atomic<int32_t> avg_rtt_{0};
  const int32_t padding_mode_ = 0;
  uint64_t failed_resend_count_ = 0;
  uint16_t last_failed_resend_seq_ = 0;
  int64_t last_failed_resend_log_ms_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_SENDER_H_
