// Decides when a stream's RTP/RTCP module sends RTCP and builds it: sender
// or receiver reports with blocks from the receive statistics, SDES, BYE,
// APP, PLI, FIR, NACK (repeated up to five times on a lossy uplink), REMB,
// TMMBR/TMMBN, extended reports, RPSI and Vbcm; and single transport-wide
// feedback and Snfs packets.
//
// Threads: the module's process thread, the receive side through the
// module and the packet router call in; one recursive lock guards the
// state. Datagrams reach the transport only after the lock is released.
#ifndef RQSE_RTP_RTCP_RTCP_SENDER_H_
#define RQSE_RTP_RTCP_RTCP_SENDER_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/random.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/dlrr.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmb_item.h"
#include "rqse/rtp_rtcp/rtcp_packet/voip_metric.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

// Pointers, references and function signatures can do with these forward declarations. Types held
// by value below, such as rtcp::ReportBlock in a map and rtcp::TmmbItem in a vector, come from the
// includes instead.
class ReceiveStatistics;
class StreamStatistician;
class Transport;
struct rqse_context;

namespace rtcp {
class Snfs;
class TransportFeedback;
}  // namespace rtcp

// In compound mode a request for a single type still goes out behind a report: the peer test asks
// for kRtcpNack and sees packet types 200, 202 and 205 in one datagram.
enum class RtcpMode : uint32_t { kOff = 0, kCompound = 1, kReducedSize = 2 };

// Packet-type flags, shared with the RTCP receiver.
enum RTCPPacketType : uint32_t {
  kRtcpReport = 0x1,
  kRtcpSr = 0x2,
  kRtcpRr = 0x4,
  kRtcpSdes = 0x8,
  kRtcpBye = 0x10,
  kRtcpPli = 0x20,
  kRtcpNack = 0x40,
  kRtcpFir = 0x80,
  kRtcpTmmbr = 0x100,
  kRtcpTmmbn = 0x200,
  kRtcpSrReq = 0x400,
  kRtcpApp = 0x1000,
  kRtcpVbcm = 0x4000,
  kRtcpRpsi = 0x8000,
  kRtcpRemb = 0x10000,
  kRtcpTransportFeedback = 0x100000,
  kRtcpSnfs = 0x400000,
  // Unlike the other flags this covers four bits (0x200000, 0x80000, 0x40000 and 0x800). A plain
  // AND is nonzero when just one of them is set, so a test for the whole value has to compare with
  // kRtcpXr. None of the four overlaps another flag here.
  kRtcpXr = 0x2c0800,
};

struct RtcpPacketTypeCounter {
  int64_t first_packet_time_ms = -1;
  uint32_t nack_packets = 0;
  uint32_t fir_packets = 0;
  uint32_t pli_packets = 0;
  uint32_t nack_requests = 0;
  uint32_t unique_nack_requests = 0;
};

class RtcpPacketTypeCounterObserver {
 public:
  virtual ~RtcpPacketTypeCounterObserver() = default;
  virtual void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& packet_counter) = 0;
};

// Where the TMMBR builder reads the bounding set (the module, which asks its
// RTCP receiver).
class TmmbrBoundingSetSource {
 public:
  virtual ~TmmbrBoundingSetSource() = default;
  virtual std::vector<rtcp::TmmbItem> BoundingSet(bool* tmmbr_owner) = 0;
};

class RTCPSender {
 public:
  // The module's snapshot handed with every send.
  struct FeedbackState {
    // RTP payload types have seven bits, so 0xff cannot collide with a real one.
    uint8_t send_payload_type = 0xff;  // 0xff: none
    uint32_t packets_sent = 0;
    size_t media_bytes_sent = 0;
    uint32_t send_bitrate = 0;
    uint32_t last_rr_ntp_secs = 0;
    uint32_t last_rr_ntp_frac = 0;
    uint32_t remote_sr = 0;
    bool has_last_xr_rr = false;
    rtcp::ReceiveTimeInfo last_xr_rr;
    // Borrowed pointer, null by default; the peer test sends an SR and a NACK without setting it.
    TmmbrBoundingSetSource* module = nullptr;
  };

  // The summary an Snfs acknowledgement answers.
  struct SnfsSummary {
    uint16_t msgid = 0;
    uint32_t media_ssrc = 0;
    uint32_t value = 0;
  };

  // Datagrams never exceed this (the size of the send buffer).
  static constexpr size_t kMaxPacketBuffer = 1500;
  // An SDES item stores its length in one byte, which caps the text at 255.
  static constexpr size_t kMaxCnameLength = 255;
  // The SDES header counts chunks in five bits, at most 31. One chunk for the sender's own CNAME
  // leaves 30 for mixed sources.
  static constexpr size_t kMaxMixedCnames = 30;
  static constexpr int kMaxNackCopies = 5;

  // The pointers are kept raw in const members and cannot be replaced later, so the objects behind
  // them must live as long as the sender uses them. The peer test passes null for the receive
  // statistics, the counter observer and the notify context.
  RTCPSender(bool audio,
             webrtc::Clock* clock,
             ReceiveStatistics* receive_statistics,
             RtcpPacketTypeCounterObserver* packet_type_counter_observer,
             Transport* outgoing_transport,
             void* notify_context,
             int32_t mode,
             rqse_context* link_status);
  virtual ~RTCPSender();

  RtcpMode Status() const;
  // The mode starts as kOff, so a caller has to choose another one before it expects reports; the
  // peer test does so before its first send.
  void SetRTCPStatus(RtcpMode method);
  bool Sending() const;
  // Switching sending on emits nothing by itself in the peer test: the first datagram captured
  // there is the SR it requests afterwards.
  int32_t SetSendingStatus(const FeedbackState& feedback_state, bool sending);
  bool REMB() const;
  void SetREMBStatus(bool enable);
  void SetREMBData(uint32_t bitrate, const std::vector<uint32_t>& ssrcs);
  bool TMMBR() const;
  void SetTMMBRStatus(bool enable);
  void SetTargetBitrate(uint32_t target_bitrate_bps);
  void SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set);
  // Clamped to the 1500-byte send buffer.
  void SetMaxRtpPacketSize(size_t max_packet_size);
  size_t MaxRtpPacketSize() const;
  void SetTimestampOffset(uint32_t timestamp_offset);
  // The timestamp and capture time must describe the same frame, because together they anchor the
  // RTP clock to wall time in later sender reports. A mismatched pair would shift the receiver's
  // synchronisation by the difference.
  void SetLastRtpTime(uint32_t rtp_timestamp,
                      int64_t capture_time_ms,
                      uint8_t payload_type);
  void SetRtpClockRate(uint8_t payload_type, int32_t rtp_clock_rate_hz);
  uint32_t SSRC() const;
  void SetSSRC(uint32_t ssrc);
  void SetRemoteSSRC(uint32_t ssrc);
  // -1 for null or longer than 255 bytes.
  int32_t SetCNAME(const char* cname);
  int32_t AddMixedCNAME(uint32_t ssrc, const char* cname);
  int32_t RemoveMixedCNAME(uint32_t ssrc);
  void SetCsrcs(const std::vector<uint32_t>& csrcs);
  // The APP format has five bits for the subtype and measures packets in 32-bit words, so the data
  // must be a multiple of four bytes long.
  int32_t SetApplicationSpecificData(uint8_t sub_type,
                                     uint32_t name,
                                     const uint8_t* data,
                                     uint16_t length);
  void SetRTCPVoIPMetric(const RTCPVoIPMetric& voip_metric);
  // Sent once, in the next extended report.
  void SetVideoBitrateAllocation(const VideoBitrateAllocation& allocation);
  void SendRtcpXrReceiverReferenceTime(bool enable);
  bool RtcpXrReceiverReferenceTime() const;
  bool TimeToSendRTCPReport(bool send_keyframe_before_rtp = false) const;
  // 0 sent (or nothing to send), -1 failed.
  int32_t SendRTCP(const FeedbackState& feedback_state,
                   uint32_t packet_type,
                   int32_t nack_size = 0,
                   const uint16_t* nack_list = nullptr,
                   uint64_t picture_id = 0);
  // The set names each type once, however often a caller inserts it. nack_list must point to at
  // least nack_size entries; the defaults, zero and null, suit requests without a NACK.
  int32_t SendCompoundRTCP(const FeedbackState& feedback_state,
                           const std::set<uint32_t>& packet_types,
                           int32_t nack_size = 0,
                           const uint16_t* nack_list = nullptr,
                           uint64_t picture_id = 0);
  bool SendFeedbackPacket(const rtcp::TransportFeedback& packet);
  bool SendSnfsPacket(const rtcp::Snfs& packet);
  void SendSnfsAck(const SnfsSummary& summary);

  // For tests: the next report time and the NACK build count.
  int64_t next_time_to_send_rtcp_ms() const;
  uint16_t nack_serial() const;
  RtcpPacketTypeCounter packet_type_counter() const;

 private:
  class RtcpContext;
  // Ordering looks at type alone, so a std::set holds one flag per type. Inserting a type that is
  // already present leaves the old entry and its is_volatile value unchanged; changing that value
  // means erasing the entry first.
  struct ReportFlag {
    uint32_t type;
    bool is_volatile;
    bool operator<(const ReportFlag& o) const { return type < o.type; }
  };
  using BuilderFunc =
      std::unique_ptr<rtcp::RtcpPacket> (RTCPSender::*)(const RtcpContext&);

  // Copies come on top of the first datagram. With loss 30 and an uplink of 300000 the peer test
  // expects two copies and finds three byte-identical datagrams.
  int NackCopies(int32_t nack_size) const;
  void PrepareReport(const FeedbackState& feedback_state);
  bool AddReportBlock(const FeedbackState& feedback_state,
                      uint32_t ssrc,
                      StreamStatistician* statistician);
  void SetFlag(uint32_t type, bool is_volatile);
  bool IsFlagPresent(uint32_t type) const;
  bool ConsumeFlag(uint32_t type, bool forced = false);
  bool AllVolatileFlagsConsumed() const;

  // The RTP timestamp must belong to the moment of the report, not to the last frame. In the peer
  // test a frame stamped 1000000 is reported 33 ms later, which at 90 kHz gives 1000000 + 2970 =
  // 1002970. A frame stamped 1009000 is then 6030 ticks, or 67 ms, after the report, matching its
  // capture 100 ms after the first.
  std::unique_ptr<rtcp::RtcpPacket> BuildSR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildSDES(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildPLI(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildFIR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildRPSI(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildVbcm(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildREMB(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildBYE(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildAPP(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBR(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildTMMBN(const RtcpContext& ctx);
  // A generic NACK item holds one sequence number and a 16-bit mask for the 16 that follow. The
  // test's 100, 101 and 105 therefore fit in one item: 100 with mask 0x11.
  std::unique_ptr<rtcp::RtcpPacket> BuildNACK(const RtcpContext& ctx);
  std::unique_ptr<rtcp::RtcpPacket> BuildExtendedReports(
      const RtcpContext& ctx);

  const int32_t mode_;
  // Read through the pointer rather than copied at construction: the peer test changes loss and
  // bandwidth afterwards and the next NACK reflects them.
  rqse_context* const link_status_;
  const bool audio_;
  webrtc::Clock* const clock_;
  webrtc::Random random_;
  RtcpMode method_ = RtcpMode::kOff;
  Transport* const transport_;
  void* const notify_context_;
  // Wraps from 65535 to 0, so compare values by 16-bit difference.
  uint16_t nack_serial_ = 0;

  rtc::CriticalSection lock_;
  bool sending_ = false;
  bool remb_enabled_ = false;
  int64_t next_time_to_send_rtcp_ = 0;
  uint32_t timestamp_offset_ = 0;
  uint32_t last_rtp_timestamp_ = 0;
  int64_t last_frame_capture_time_ms_ = -1;
  uint32_t ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  std::string cname_;
  ReceiveStatistics* const receive_statistics_;
  std::map<uint32_t, rtcp::ReportBlock> report_blocks_;
  std::map<uint32_t, std::string> csrc_cnames_;
  std::vector<uint32_t> csrcs_;
  // Eight bits wide, as in the FIR format, and wraps from 255 to 0.
  uint8_t sequence_number_fir_ = 0;
  uint32_t remb_bitrate_ = 0;
  std::vector<uint32_t> remb_ssrcs_;
  std::vector<rtcp::TmmbItem> tmmbn_to_send_;
  uint32_t tmmbr_send_bps_ = 0;
  uint16_t packet_oh_send_ = 0;
  size_t max_packet_size_ = 1472;
  uint8_t app_sub_type_ = 0;
  uint32_t app_name_ = 0;
  std::vector<uint8_t> app_data_;
  bool xr_send_receiver_reference_time_enabled_ = false;
  std::optional<RTCPVoIPMetric> xr_voip_metric_;
  // Engaged only while an allocation waits to be sent; it must be cleared once used, or later
  // extended reports would repeat it.
  std::optional<VideoBitrateAllocation> video_bitrate_allocation_;
  RtcpPacketTypeCounterObserver* const packet_type_counter_observer_;
  RtcpPacketTypeCounter packet_type_counter_;
  RtcpNackStats nack_stats_;
  std::map<uint8_t, int32_t> rtp_clock_rates_khz_;
  uint8_t last_payload_type_ = 0xff;
  // Iteration runs in ascending flag value, so SR (0x2) precedes SDES (0x8) and NACK (0x40), the
  // order the peer test sees on the wire. Renumbering the flags would change this order, and a
  // compound packet has to begin with a report.
  std::set<ReportFlag> report_flags_;
  // Keyed by the same flag values as report_flags_; a new packet type needs both a flag and an
  // entry here.
  std::map<uint32_t, BuilderFunc> builders_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_SENDER_H_
