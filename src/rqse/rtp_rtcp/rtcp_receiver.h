// Takes the compound RTCP packets that arrive for one RTP/RTCP module,
// keeps what later questions need (the last sender report, report blocks
// with round-trip times, receiver reference times, TMMBR/TMMBN state, FIR
// history, CNAMEs, counters) and triggers the callbacks: NACK lists and
// report blocks to the module, key-frame, RPSI and Vbcm requests to the
// intra-frame observer, REMB and reports to the bandwidth observer and
// transport-wide feedback to the congestion controller. It also asks for
// long-term-reference recovery when queued video was dropped or the link
// figures are bad.
//
// Threads: IncomingPacket on the RTCP delivery thread, accessors on the
// module's process thread and its callers. lock_ is held for the parse;
// the callbacks run without it, so observers may call back into the module
// and the receiver. CNameChanged runs after the parse under feedbacks_lock_
// alone, like StatisticsUpdated: the two locks are never nested, so an
// observer may call the accessors from either callback.
#ifndef RQSE_RTP_RTCP_RTCP_RECEIVER_H_
#define RQSE_RTP_RTCP_RTCP_RECEIVER_H_

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/dlrr.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmb_item.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class RtcpStatisticsCallback;
class TransportFeedbackObserver;
struct rqse_context;

namespace rtcp {
class CommonHeader;
class ReportBlock;
class TransportFeedback;
}  // namespace rtcp

struct RTCPReportBlock {
  uint32_t sender_ssrc = 0;
  uint32_t source_ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t packets_lost = 0;
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;
  uint32_t last_sender_report_timestamp = 0;
  uint32_t delay_since_last_sender_report = 0;
};

struct RTCPSenderInfo {
  uint32_t NTPseconds = 0;
  uint32_t NTPfraction = 0;
  uint32_t RTPtimeStamp = 0;
  uint32_t sendPacketCount = 0;
  uint32_t sendOctetCount = 0;
};

class RtcpIntraFrameObserver {
 public:
  virtual ~RtcpIntraFrameObserver() = default;
  virtual void OnReceivedIntraFrameRequest(uint32_t ssrc,
                                           bool self_triggered) = 0;
  virtual void OnReceivedSLI(uint32_t ssrc, uint8_t picture_id) {}
  virtual void OnReceivedRPSI(uint32_t ssrc,
                              uint64_t picture_id,
                              bool self_triggered) = 0;
  virtual void OnReceivedVBCM(uint32_t ssrc, uint8_t stream_request) = 0;
};

class RtcpBandwidthObserver {
 public:
  virtual ~RtcpBandwidthObserver() = default;
  virtual void OnReceivedEstimatedBitrate(uint32_t bitrate) = 0;
  virtual void OnReceivedRtcpReceiverReport(
      const std::list<RTCPReportBlock>& report_blocks,
      int64_t rtt,
      int64_t now_ms) = 0;
};

// Told the layer bitrates a remote sender announces in its extended
// reports.
class BitrateAllocationObserver {
 public:
  virtual ~BitrateAllocationObserver() = default;
  virtual void OnBitrateAllocationUpdated(
      const VideoBitrateAllocation& allocation) = 0;
};

class RTCPReceiver {
 public:
  // The module side the receiver calls.
  class ModuleRtpRtcp {
   public:
    virtual void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) = 0;
    virtual void OnRequestSendReport() = 0;
    // Reading clears it.
    virtual bool TakeVideoDroppedFlag() = 0;
    virtual bool IsHardwareEncoder() = 0;
    virtual void OnReceivedNack(
        const std::vector<uint16_t>& nack_sequence_numbers) = 0;
    virtual void OnReceivedRtcpReportBlocks(
        const std::list<RTCPReportBlock>& report_blocks) = 0;
    virtual void SendSnfsAck(const RTCPSender::SnfsSummary& summary) {}

   protected:
    virtual ~ModuleRtpRtcp() = default;
  };

  // Stored TMMBR requests expire after this.
  static constexpr int64_t kTmmbrTimeoutMs = 25000;
  // Remote SSRCs whose report blocks, CNAMEs, FIR and TMMBR state are kept;
  // a session has a few, a hostile peer may cycle through millions.
  static constexpr size_t kMaxRemoteSsrcs = 32;
  static constexpr int64_t kMaxWarningLogIntervalMs = 10000;
  static constexpr int64_t kLtrSummaryIntervalMs = 2001;
  // Bit 47 marks a long-term-reference recovery request.
  static constexpr uint64_t kLtrRequestBit = 0x800000000000ull;

  RTCPReceiver(webrtc::Clock* clock,
               bool receiver_only,
               RtcpPacketTypeCounterObserver* packet_type_counter_observer,
               RtcpBandwidthObserver* rtcp_bandwidth_observer,
               RtcpIntraFrameObserver* rtcp_intra_frame_observer,
               TransportFeedbackObserver* transport_feedback_observer,
               ModuleRtpRtcp* owner,
               rqse_context* link_status);
  virtual ~RTCPReceiver();

  // False for an empty packet or an invalid first block.
  bool IncomingPacket(const uint8_t* packet, size_t packet_size);

  // Set by the owner before the first packet; null: none.
  void SetBitrateAllocationObserver(BitrateAllocationObserver* observer) {
    bitrate_allocation_observer_ = observer;
  }
  void SetSsrcs(uint32_t main_ssrc, const std::set<uint32_t>& registered_ssrcs);
  void SetRemoteSSRC(uint32_t ssrc);
  uint32_t RemoteSSRC() const;
  // Entries held for remote SSRCs, over all the tables keyed by them.
  size_t RemoteSsrcEntriesForTesting() const;
  int64_t LastReceivedReceiverReport() const;
  // -1 until an RTT was computed for (main SSRC, remote_ssrc).
  int32_t RTT(uint32_t remote_ssrc,
              int64_t* last_rtt_ms,
              int64_t* avg_rtt_ms,
              int64_t* min_rtt_ms,
              int64_t* max_rtt_ms) const;
  void SetRtcpXrRrtrStatus(bool enable);
  bool GetAndResetXrRrRtt(int64_t* rtt_ms);
  bool NTP(uint32_t* received_ntp_secs,
           uint32_t* received_ntp_frac,
           uint32_t* rtcp_arrival_time_secs,
           uint32_t* rtcp_arrival_time_frac,
           uint32_t* rtcp_timestamp) const;
  bool LastReceivedXrReferenceTimeInfo(rtcp::ReceiveTimeInfo* info) const;
  int32_t SenderInfoReceived(RTCPSenderInfo* sender_info) const;
  int32_t StatisticsReceived(
      std::vector<RTCPReportBlock>* receive_blocks) const;
  // `cname` holds 256 bytes.
  int32_t CNAME(uint32_t remote_ssrc, char* cname) const;
  bool RtcpRrTimeout(int64_t rtcp_interval_ms);
  bool RtcpRrSequenceNumberTimeout(int64_t rtcp_interval_ms);
  bool UpdateTmmbrTimers();
  std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner);
  std::vector<rtcp::TmmbItem> TmmbrReceived();
  void NotifyTmmbrUpdated();
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback);
  RtcpStatisticsCallback* GetRtcpStatisticsCallback();

  // The request the receiver makes itself for LTR recovery.
  uint64_t LtrRequestValue() const;
  uint64_t num_skipped_packets() const;

 private:
  struct PacketInformation;
  struct ReportBlockWithRtt {
    RTCPReportBlock report_block;
    int64_t last_rtt_ms = 0;
    int64_t min_rtt_ms = 0;
    int64_t max_rtt_ms = 0;
    int64_t sum_rtt_ms = 0;
    int64_t num_rtts = 0;
  };
  struct LastFirStatus {
    int64_t request_ms;
    uint8_t sequence_number;
  };
  struct TmmbrInformation {
    struct TimedTmmbrItem {
      rtcp::TmmbItem tmmbr_item;
      int64_t last_updated_ms;
    };
    int64_t last_time_received_ms = 0;
    bool ready_for_delete = false;
    std::vector<rtcp::TmmbItem> tmmbn;
    std::map<uint32_t, TimedTmmbrItem> tmmbr;
  };

  bool ParseCompoundPacket(const uint8_t* packet_begin,
                           const uint8_t* packet_end,
                           PacketInformation* packet_information);
  void TriggerCallbacksFromRtcpPacket(const PacketInformation& info);
  TmmbrInformation* FindOrCreateTmmbrInfo(uint32_t remote_ssrc);
  // Marks `remote_ssrc` as heard from now, forgetting the remote SSRC heard
  // from longest ago when more than kMaxRemoteSsrcs are held.
  void NoteRemoteSsrc(uint32_t remote_ssrc);
  void UpdateTmmbrRemoteIsAlive(uint32_t remote_ssrc);

  void HandleSenderReport(const rtcp::CommonHeader& block,
                          PacketInformation* info);
  void HandleReceiverReport(const rtcp::CommonHeader& block,
                            PacketInformation* info);
  void HandleReportBlock(const rtcp::ReportBlock& report_block,
                         PacketInformation* info,
                         uint32_t remote_ssrc);
  void HandleSdes(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleBye(const rtcp::CommonHeader& block);
  void HandleNack(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleTmmbr(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleTmmbn(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleSrReq(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleTransportFeedback(const rtcp::CommonHeader& block,
                               PacketInformation* info);
  void HandlePli(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleRpsi(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleFir(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleVbcm(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandlePsfbApp(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleSnfs(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleXr(const rtcp::CommonHeader& block, PacketInformation* info);
  void HandleXrDlrrReportBlock(const rtcp::ReceiveTimeInfo& rti);

  webrtc::Clock* const clock_;
  rqse_context* const link_status_;
  const bool receiver_only_;
  ModuleRtpRtcp* const rtp_rtcp_;

  rtc::CriticalSection feedbacks_lock_;
  RtcpBandwidthObserver* const bandwidth_observer_;
  RtcpIntraFrameObserver* const intra_frame_observer_;
  TransportFeedbackObserver* const transport_feedback_observer_;

  rtc::CriticalSection lock_;
  uint32_t main_ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::set<uint32_t> registered_ssrcs_;
  RTCPSenderInfo remote_sender_info_;
  uint64_t last_received_sr_ntp_ = 0;
  uint32_t remote_time_info_ssrc_ = 0;
  uint32_t remote_time_info_last_rr_ = 0;
  uint64_t last_received_xr_ntp_ = 0;
  bool xr_rrtr_status_ = false;
  int64_t xr_rr_rtt_ms_ = 0;
  int64_t oldest_tmmbr_info_ms_ = 0;
  std::map<uint32_t, TmmbrInformation> tmmbr_infos_;
  std::map<uint32_t, std::map<uint32_t, ReportBlockWithRtt>>
      received_report_blocks_;
  std::map<uint32_t, LastFirStatus> last_fir_;
  std::map<uint32_t, std::string> received_cnames_;
  // When each remote SSRC the tables above hold was last heard from (a
  // running count): at most kMaxRemoteSsrcs are kept.
  std::map<uint32_t, uint64_t> remote_ssrc_uses_;
  uint64_t remote_ssrc_use_count_ = 0;
  int64_t last_received_rr_ms_ = 0;
  int64_t last_increased_sequence_number_ms_ = 0;
  RtcpStatisticsCallback* stats_callback_ = nullptr;  // feedbacks_lock_
  RtcpPacketTypeCounterObserver* const packet_type_counter_observer_;
  RtcpPacketTypeCounter packet_type_counter_;
  RtcpNackStats nack_stats_;
  uint64_t num_skipped_packets_ = 0;
  int64_t last_skipped_packets_warning_ms_;
  uint16_t idr_nr_ = 0xffff;
  uint16_t last_cor_fn_ = 0xffff;
  int32_t ltr_by_no_rpsi_cnts_ = 0;
  int32_t iframe_by_ltr_cnts_ = 0;
  int64_t last_ltr_summary_ms_ = 0;

 public:
  std::string stream_label;

 private:
  BitrateAllocationObserver* bitrate_allocation_observer_ = nullptr;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_RECEIVER_H_
