// Receive statistics per incoming RTP stream: the numbers of the RTCP
// receiver report (fraction lost, cumulative loss, extended highest sequence
// number, jitter), byte and packet counters and the received bitrate. In the
// private receiver-report mode the report carries loss over the sender's
// real sequence numbers instead.
#ifndef RQSE_RTP_RTCP_RECEIVE_STATISTICS_IMPL_H_
#define RQSE_RTP_RTCP_RECEIVE_STATISTICS_IMPL_H_

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/rate_statistics.h"
#include "rqse/common_types.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct RtcpStatistics {
  uint8_t fraction_lost = 0;
  uint32_t packets_lost = 0;  // cumulative
  uint32_t extended_highest_sequence_number = 0;
  uint32_t jitter = 0;
};

struct RtpPacketCounter {
  size_t header_bytes = 0;
  size_t payload_bytes = 0;
  size_t padding_bytes = 0;
  uint32_t packets = 0;
  // Whole sizes, split by what the packet carries: padding-only packets, and
  // everything else. Kept by the sender.
  uint64_t zeph_media_bytes = 0;
  uint64_t zeph_padding_bytes = 0;

  void AddPacket(const RTPHeader& header, size_t length);
  size_t TotalBytes() const {
    return header_bytes + payload_bytes + padding_bytes;
  }
};

struct StreamDataCounters {
  int64_t first_packet_time_ms = -1;
  RtpPacketCounter transmitted;
  RtpPacketCounter retransmitted;
  RtpPacketCounter fec;
  RtpPacketCounter padding;  // sender side only
};

class RtcpStatisticsCallback {
 public:
  virtual ~RtcpStatisticsCallback() = default;
  virtual void StatisticsUpdated(const RtcpStatistics& statistics,
                                 uint32_t ssrc) = 0;
  virtual void CNameChanged(const char* cname, uint32_t ssrc) = 0;
};

class StreamDataCountersCallback {
 public:
  virtual ~StreamDataCountersCallback() = default;
  virtual void DataCountersUpdated(const StreamDataCounters& counters,
                                   uint32_t ssrc) = 0;
};

class StreamStatistician {
 public:
  virtual ~StreamStatistician() = default;
  virtual bool GetStatistics(RtcpStatistics* statistics, bool reset) = 0;
  virtual void GetDataCounters(size_t* bytes_received,
                               uint32_t* packets_received) const = 0;
  virtual void GetReceiveStreamDataCounters(
      StreamDataCounters* data_counters) const = 0;
  virtual uint32_t BitrateReceived() const = 0;
  virtual bool IsRetransmitOfOldPacket(const RTPHeader& header,
                                       int64_t min_rtt) const = 0;
  virtual bool IsPacketInOrder(uint16_t sequence_number) const = 0;
  // The NTP time of the last in-order packet; both 0 before the first.
  virtual void LastReceiveTimeNtp(uint32_t* secs, uint32_t* frac) const = 0;
};

class StreamStatisticianImpl : public StreamStatistician {
 public:
  StreamStatisticianImpl(uint32_t ssrc,
                         webrtc::Clock* clock,
                         RtcpStatisticsCallback* rtcp_callback,
                         StreamDataCountersCallback* rtp_callback);
  ~StreamStatisticianImpl() override;

  bool GetStatistics(RtcpStatistics* statistics, bool reset) override;
  void GetDataCounters(size_t* bytes_received,
                       uint32_t* packets_received) const override;
  void GetReceiveStreamDataCounters(
      StreamDataCounters* data_counters) const override;
  uint32_t BitrateReceived() const override;
  bool IsRetransmitOfOldPacket(const RTPHeader& header,
                               int64_t min_rtt) const override;
  bool IsPacketInOrder(uint16_t sequence_number) const override;
  void LastReceiveTimeNtp(uint32_t* secs, uint32_t* frac) const override;

  void IncomingPacket(const RTPHeader& header,
                      size_t packet_length,
                      bool retransmitted);
  void FecPacketReceived(const RTPHeader& header, size_t packet_length);
  void SetMaxReorderingThreshold(int max_reordering_threshold);
  void RRIncomingPacket(uint16_t real_sequence_number, uint8_t stream_id);
  int64_t LastPacketTimeMs() const;
  size_t real_sn_map_size() const;

 private:
  struct RealSnResult {
    uint16_t begin = 0;
    uint16_t end = 0;
    uint32_t count = 0;
    float loss = 0;
  };

  // What a packet's number does to the stream: moves the highest number
  // on, restarts the numbering, waits for the next packet to tell (a jump
  // either way), or is an old or reordered one.
  enum class SeqVerdict { kAdvance, kRestart, kHold, kOld };
  SeqVerdict Classify(uint16_t sequence_number) const;
  bool InOrderPacketInternal(uint16_t sequence_number) const;
  // The highest number with its wraps and restarts.
  uint32_t ExtendedMax() const;
  // Behind the highest number by more than the reordering allowance.
  bool FarBehind(uint16_t sequence_number) const;
  // Remembers `seq` and counts it as a duplicate when already received.
  void MarkSequenceNumber(uint16_t seq, SeqVerdict verdict);
  void UpdateJitter(const RTPHeader& header, int64_t receive_time_ms);
  RtcpStatistics CalculateRtcpStatistics();
  bool EvaluateRealSequenceNumbers(RealSnResult* result);
  bool ReuseLastResult(RealSnResult* result, int64_t now);
  void UpdateCheckWindow(const RealSnResult& result, int64_t now);

  const uint32_t ssrc_;
  webrtc::Clock* const clock_;
  rtc::CriticalSection stream_lock_;
  mutable webrtc::RateStatistics incoming_bitrate_;
  int max_reordering_threshold_ = 50;
  uint32_t jitter_q4_ = 0;
  uint32_t jitter_q4_transmission_time_offset_ = 0;
  uint32_t cumulative_loss_ = 0;
  int64_t last_receive_time_ms_ = 0;
  uint32_t last_receive_time_secs_ = 0;
  uint32_t last_receive_time_frac_ = 0;
  uint32_t last_received_timestamp_ = 0;
  int32_t last_received_transmission_time_offset_ = 0;
  uint16_t received_seq_first_ = 0;
  uint16_t received_seq_max_ = 0;
  // The last packet's number when it jumped far from the highest, else -1.
  int32_t held_ = -1;
  uint16_t received_seq_wraps_ = 0;
  // Added to the extended highest number so that it runs on across a
  // restart of the numbering.
  uint32_t restart_offset_ = 0;
  // Held packets the stream never went on from.
  uint32_t ignored_packets_ = 0;
  uint32_t last_report_ignored_packets_ = 0;
  size_t received_packet_overhead_ = 12;
  StreamDataCounters receive_counters_;
  // Sequence numbers received within the last 2^16 (cleared as the highest
  // number moves on): a second copy of one is a duplicate. The sender's
  // padding re-sends recent media packets with their own numbers, so the
  // loss counts each number once; counted as received, the copies would
  // hide every loss.
  std::bitset<65536> seen_sequence_numbers_;
  uint32_t duplicate_packets_ = 0;
  uint32_t last_report_duplicate_packets_ = 0;
  // The last report.
  uint32_t last_report_inorder_packets_ = 0;
  uint32_t last_report_old_packets_ = 0;
  uint32_t last_report_extended_max_ = 0;
  bool has_last_report_ = false;
  RtcpStatistics last_reported_statistics_;
  RtcpStatisticsCallback* const rtcp_callback_;
  StreamDataCountersCallback* const rtp_callback_;

  // Private receiver-report state.
  rtc::CriticalSection real_sn_lock_;
  std::map<uint16_t, int64_t> real_sn_arrivals_;
  uint8_t last_stream_id_ = 0;
  uint16_t last_evaluated_ = 0;
  bool has_last_evaluated_ = false;
  RealSnResult last_result_;
  int64_t last_result_time_ = -1;
  int reuse_count_ = 0;
  int merge_count_ = 0;
  int64_t merge_start_ms_ = 0;
  int64_t window_start_ms_ = 0;
  uint16_t window_begin_ = 0;
  uint16_t window_end_ = 0;
  uint32_t window_count_ = 0;
  bool window_set_ = false;
};

class ReceiveStatistics {
 public:
  virtual ~ReceiveStatistics() = default;
  static std::unique_ptr<ReceiveStatistics> Create(webrtc::Clock* clock);

  virtual void RRIncomingPacket(uint16_t real_sequence_number,
                                uint32_t ssrc,
                                uint8_t stream_id) = 0;
  virtual void IncomingPacket(const RTPHeader& header,
                              size_t packet_length,
                              bool retransmitted) = 0;
  virtual void FecPacketReceived(const RTPHeader& header,
                                 size_t packet_length) = 0;
  virtual std::map<uint32_t, StreamStatistician*> GetActiveStatisticians()
      const = 0;
  virtual StreamStatistician* GetStatistician(uint32_t ssrc) const = 0;
  virtual void SetMaxReorderingThreshold(int max_reordering_threshold) = 0;
  virtual void RegisterRtcpStatisticsCallback(
      RtcpStatisticsCallback* callback) = 0;
  virtual void RegisterRtpStatisticsCallback(
      StreamDataCountersCallback* callback) = 0;
};

// Receive statistics of a module that receives nothing (a send-only one):
// every operation does nothing, no statistician exists.
class NullReceiveStatistics : public ReceiveStatistics {
 public:
  void RRIncomingPacket(uint16_t, uint32_t, uint8_t) override {}
  void IncomingPacket(const RTPHeader&, size_t, bool) override {}
  void FecPacketReceived(const RTPHeader&, size_t) override {}
  std::map<uint32_t, StreamStatistician*> GetActiveStatisticians()
      const override {
    return {};
  }
  StreamStatistician* GetStatistician(uint32_t) const override {
    return nullptr;
  }
  void SetMaxReorderingThreshold(int) override {}
  void RegisterRtcpStatisticsCallback(RtcpStatisticsCallback*) override {}
  void RegisterRtpStatisticsCallback(StreamDataCountersCallback*) override {}
};

// The one process-wide NullReceiveStatistics, made on first use: the
// receive statistics of a module configured without any.
ReceiveStatistics* NullObjectReceiveStatistics();

class ReceiveStatisticsImpl : public ReceiveStatistics,
                              public RtcpStatisticsCallback,
                              public StreamDataCountersCallback {
 public:
  explicit ReceiveStatisticsImpl(webrtc::Clock* clock);
  ~ReceiveStatisticsImpl() override;

  void RRIncomingPacket(uint16_t real_sequence_number,
                        uint32_t ssrc,
                        uint8_t stream_id) override;
  void IncomingPacket(const RTPHeader& header,
                      size_t packet_length,
                      bool retransmitted) override;
  void FecPacketReceived(const RTPHeader& header,
                         size_t packet_length) override;
  std::map<uint32_t, StreamStatistician*> GetActiveStatisticians()
      const override;
  StreamStatistician* GetStatistician(uint32_t ssrc) const override;
  void SetMaxReorderingThreshold(int max_reordering_threshold) override;
  void RegisterRtcpStatisticsCallback(
      RtcpStatisticsCallback* callback) override;
  void RegisterRtpStatisticsCallback(
      StreamDataCountersCallback* callback) override;

  void StatisticsUpdated(const RtcpStatistics& statistics,
                         uint32_t ssrc) override;
  void CNameChanged(const char* cname, uint32_t ssrc) override;
  void DataCountersUpdated(const StreamDataCounters& counters,
                           uint32_t ssrc) override;

 private:
  StreamStatisticianImpl* FindOrCreate(uint32_t ssrc);

  webrtc::Clock* const clock_;
  rtc::CriticalSection receive_statistics_lock_;
  std::map<uint32_t, std::unique_ptr<StreamStatisticianImpl>> statisticians_;
  RtcpStatisticsCallback* rtcp_stats_callback_ = nullptr;
  StreamDataCountersCallback* rtp_stats_callback_ = nullptr;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RECEIVE_STATISTICS_IMPL_H_
