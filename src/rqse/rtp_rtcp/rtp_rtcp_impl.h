// The RTP/RTCP module of one stream: its RTCP sender and receiver and,
// unless receive-only, its RTP sender. A process thread drives Process
// every 5 ms (bitrates, RTT, receiver-report time-outs, due reports); the
// rest forwards to the parts.
//
//   RtpRtcp::Configuration config;
//   config.outgoing_transport = &transport;
//   ...
//   std::unique_ptr<ModuleRtpRtcpImpl> module = CreateRtpRtcp(config);
//   process_thread->RegisterModule(module.get(), RTC_FROM_HERE);
#ifndef RQSE_RTP_RTCP_RTP_RTCP_IMPL_H_
#define RQSE_RTP_RTCP_RTP_RTCP_IMPL_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "rqse/rtp_rtcp/nack_sequence_history.h"
#include "rqse/rtp_rtcp/rtcp_receiver.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/rtp_rtcp/rtp_rtcp.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/utility/process_thread.h"

namespace webrtc_qos {

struct FecProtectionParams;
struct RTPFragmentationHeader;
struct RTPVideoHeader;
struct RTCPVoIPMetric;

class ModuleRtpRtcpImpl : public RtpRtcp,
                          public Module,
                          public RTCPReceiver::ModuleRtpRtcp,
                          public TmmbrBoundingSetSource {
 public:
  static constexpr int64_t kProcessIntervalMs = 5;
  static constexpr int64_t kBitrateIntervalMs = 10;
  static constexpr int64_t kRttIntervalMs = 1000;
  static constexpr int64_t kRrTimeoutLogIntervalMs = 60000;
  // Sequence numbers one NACK request carries at most.
  static constexpr uint16_t kMaxNackListSize = 253;
  static constexpr size_t kStartMaxPacketSize = 1460;

  // `config.clock` must be set (CreateRtpRtcp sees to it).
  explicit ModuleRtpRtcpImpl(const Configuration& config);
  ~ModuleRtpRtcpImpl() override;
  ModuleRtpRtcpImpl(const ModuleRtpRtcpImpl&) = delete;
  ModuleRtpRtcpImpl& operator=(const ModuleRtpRtcpImpl&) = delete;

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // Receiving.
  // 0 accepted, -1 refused.
  int32_t IncomingRtcpPacket(const uint8_t* packet, size_t length);
  void SetRemoteSSRC(uint32_t ssrc);

  // Sizes, payloads and extensions.
  int32_t SetMaxTransferUnit(uint32_t size);
  void SetMaxRtpPacketSize(size_t size);
  size_t MaxRtpPacketSize() const;
  void SetRtpClockRate(int8_t payload_type, int32_t rtp_clock_rate_hz);
  int32_t RegisterSendPayload(const char* name,
                              int8_t payload_type,
                              uint32_t frequency,
                              size_t channels,
                              int32_t rate);
  // Fatal when the RTP sender refuses it.
  void RegisterVideoSendPayload(int payload_type, const char* payload_name);
  int32_t DeRegisterSendPayload(int8_t payload_type);
  int32_t RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterSendRtpHeaderExtension(RTPExtensionType type);
  bool HasBweExtensions() const override;

  // Stream state.
  uint32_t StartTimestamp() const;
  void SetStartTimestamp(uint32_t timestamp);
  uint16_t SequenceNumber() const;
  void SetSequenceNumber(uint16_t sequence_number);
  void SetRtpState(const RtpState& state);
  void SetRtxState(const RtpState& state);
  RtpState GetRtpState() const override;
  RtpState GetRtxState() const;
  uint32_t SSRC() const override;
  void SetSSRC(uint32_t ssrc);
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  void SetRtxSendStatus(int32_t mode);
  int32_t RtxSendStatus() const override;
  void SetRtxSsrc(uint32_t ssrc);
  void SetRtxSendPayloadType(int payload_type, int associated_payload_type);

  // Sending.
  // Always 0; a BYE that could not be sent is only logged.
  int32_t SetSendingStatus(bool sending);
  bool Sending() const;
  void SetSendingMediaStatus(bool sending);
  bool SendingMedia() const override;
  void BitrateSent(uint32_t* total_rate,
                   uint32_t* video_rate,
                   uint32_t* fec_rate,
                   uint32_t* nack_rate,
                   uint32_t* padding_rate) const;
  bool SendOutgoingData(int32_t frame_type,
                        int8_t payload_type,
                        uint32_t timestamp,
                        int64_t capture_time_ms,
                        const uint8_t* payload_data,
                        size_t payload_size,
                        const RTPFragmentationHeader* fragmentation,
                        const RTPVideoHeader* rtp_video_header,
                        uint32_t* transport_frame_id_out);
  bool TimeToSendPacket(uint32_t ssrc,
                        uint16_t sequence_number,
                        int64_t capture_time_ms,
                        bool retransmission,
                        const PacingInfo& pacing_info) override;
  uint64_t TimeToSendPadding(uint64_t bytes,
                             const PacingInfo& pacing_info) override;
  void RegisterSendChannelRtpStatisticsCallback(
      StreamDataCountersCallback* callback);
  StreamDataCountersCallback* GetSendChannelRtpStatisticsCallback() const;

  // RTCP.
  RtcpMode RTCP() const;
  void SetRTCPStatus(RtcpMode method);
  int32_t SetCNAME(const char* cname);
  // `cname` holds 256 bytes.
  int32_t RemoteCNAME(uint32_t remote_ssrc, char* cname) const;
  int32_t RemoteNTP(uint32_t* received_ntp_secs,
                    uint32_t* received_ntp_frac,
                    uint32_t* rtcp_arrival_time_secs,
                    uint32_t* rtcp_arrival_time_frac,
                    uint32_t* rtcp_timestamp) const;
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname);
  int32_t RemoveMixedCNAME(uint32_t ssrc);
  // The receiver's answer (-1 without a value); a last RTT the receiver
  // left 0 becomes the module's own.
  int32_t RTT(uint32_t remote_ssrc,
              int64_t* rtt,
              int64_t* avg_rtt,
              int64_t* min_rtt,
              int64_t* max_rtt) const;
  int32_t SendRTCP(uint32_t packet_type);
  int32_t SendCompoundRTCP(const std::set<uint32_t>& packet_types);
  int32_t SendRpsi(uint64_t picture_id);
  int32_t SendVbcm(uint64_t value);
  void* UserData() const { return user_data_; }
  void SetUserData(void* data) { user_data_ = data; }
  int32_t DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const;
  int32_t DataCountersRTPDetailed(size_t* bytes_sent,
                                  size_t* media_bytes_sent,
                                  size_t* padding_bytes_sent,
                                  uint32_t* packets_sent) const;
  void GetSendStreamDataCounters(StreamDataCounters* rtp_counters,
                                 StreamDataCounters* rtx_counters) const;
  // out[0] single losses, out[1] runs of two or more, out[2] their length.
  void GetNackSequenceStats(bool local, uint32_t ssrc, int64_t* out) const;
  int32_t RemoteRTCPStat(RTCPSenderInfo* sender_info) const;
  int32_t RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const;
  int32_t SetRTCPApplicationSpecificData(uint8_t sub_type,
                                         uint32_t name,
                                         const uint8_t* data,
                                         uint16_t length);
  void SetRTCPVoIPMetrics(const RTCPVoIPMetric& voip_metric);
  // Announced once, in the next extended report.
  void SetVideoBitrateAllocation(const VideoBitrateAllocation& allocation);
  void SetRtcpXrRrtrStatus(bool enable);
  bool RtcpXrRrtrStatus() const;
  bool REMB() const;
  void SetREMBStatus(bool enable) override;
  void SetREMBData(uint32_t bitrate_bps,
                   const std::vector<uint32_t>& ssrcs) override;
  bool TMMBR() const;
  void SetTMMBRStatus(bool enable);
  int32_t SelectiveRetransmissions() const;
  int32_t SetSelectiveRetransmissions(uint8_t settings);
  // Requests at most the first 253 numbers, records all; 0 for none.
  int32_t SendNACK(const uint16_t* nack_list, uint16_t size);
  // The whole list in one request, unrecorded.
  void SendNack(const std::vector<uint16_t>& sequence_numbers);
  void SetStorePacketsStatus(bool enable, uint16_t number_to_store);
  bool StorePackets() const;
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback);
  RtcpStatisticsCallback* GetRtcpStatisticsCallback();
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) override;
  bool SendSnfsPacket(const rtcp::Snfs& packet);

  // Media-type specifics.
  int32_t SetAudioPacketSize(uint16_t packet_size_samples);
  int32_t SendTelephoneEventOutband(uint8_t key,
                                    uint16_t time_ms,
                                    uint8_t level);
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float value);
  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void SetRsfecConfig(int red_payload_type, int rsfec_payload_type);
  bool SetFecParameters(const FecProtectionParams& delta_params,
                        const FecProtectionParams& key_params);
  // 0 PLI, 1 FIR.
  int32_t SetKeyFrameRequestMethod(uint32_t method);
  // -1 for a method that is neither.
  int32_t RequestKeyFrame();
  void OnPacketArrive(const std::vector<PacketArrival>& arrivals);

  // The receiver's side.
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) override;
  void OnRequestSendReport() override;
  bool TakeVideoDroppedFlag() override;
  bool IsHardwareEncoder() override;
  void OnReceivedNack(
      const std::vector<uint16_t>& nack_sequence_numbers) override;
  void OnReceivedRtcpReportBlocks(
      const std::list<RTCPReportBlock>& report_blocks) override;
  void SendSnfsAck(const RTCPSender::SnfsSummary& summary) override;

  RTCPSender::FeedbackState GetFeedbackState();
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) override;
  // `secs`/`frac` the last SR's arrival, `remote_sr` the middle 32 bits of
  // its NTP time; all untouched without one.
  bool LastReceivedNTP(uint32_t* secs,
                       uint32_t* frac,
                       uint32_t* remote_sr) const;
  void SetRtcpReceiverSsrcs(uint32_t main_ssrc);

  // For tests.
  RTPSender* rtp_sender() { return rtp_sender_.get(); }
  RTCPSender* rtcp_sender() { return &rtcp_sender_; }
  RTCPReceiver* rtcp_receiver() { return &rtcp_receiver_; }
  webrtc::Clock* clock() const { return clock_; }

 private:
  std::unique_ptr<RTPSender> rtp_sender_;
  RTCPSender rtcp_sender_;
  RTCPReceiver rtcp_receiver_;
  webrtc::Clock* const clock_;
  const bool audio_;
  // Written by Process only.
  int64_t last_process_time_;
  int64_t last_bitrate_process_time_;
  int64_t last_rtt_process_time_;
  int64_t last_rr_timeout_log_time_;
  uint64_t rr_timeout_count_ = 0;
  uint32_t key_frame_req_method_ = 0;
  RemoteBitrateEstimator* const remote_bitrate_;
  RtcpRttStats* const rtt_stats_;
  NackSequenceHistory received_nack_history_;
  NackSequenceHistory sent_nack_history_;
  mutable std::mutex rtt_mutex_;
  int64_t rtt_ms_ = 0;
  void* user_data_ = nullptr;
};

// A module built from `config`; a null clock is the real-time clock (the
// caller's record is left as it is).
std::unique_ptr<ModuleRtpRtcpImpl> CreateRtpRtcp(
    const RtpRtcp::Configuration& config);

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_RTCP_IMPL_H_
