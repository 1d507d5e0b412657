/*
 * Turns received RTP packets into per-stream counters, jitter, bitrate and the loss figures of
 * RTCP receiver reports. The front object keeps one statistician per SSRC, hands packets to it and
 * passes its notifications on to registered callbacks. A statistician classifies a packet against
 * the highest number so far, and the verdict decides how marks, wraps, restarts and jitter change;
 * a report takes the differences since the previous one. A second path, behind a switch, collects
 * separate real sequence numbers and replaces two report fields. Locks nest in the order list,
 * stream, real numbers.
 */
#include "rqse/rtp_rtcp/receive_statistics_impl.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {

namespace {

constexpr int64_t kStatisticsTimeoutMs = 8000;
constexpr int64_t kRateWindowMs = 1000;
constexpr size_t kMaxRealSnEntries = 3000;
constexpr int64_t kRealSnSettleMs = 300;
constexpr int64_t kRealSnReuseMs = 3000;
constexpr int64_t kStatsMergeWindowMs = 1000;
constexpr int64_t kCheckWindowMs = 10000;
// The largest gap a stream's own numbers may show after a loss (as RFC 3550
// allows); a larger one after a held packet is a restart.
constexpr uint16_t kMaxDropout = 3000;

// Serial-number order: a is newer when it lies less than half the range ahead of b, so 2 is newer
// than 65535. At exactly 0x8000 the larger value wins, so two numbers cannot both be newer than
// each other.
bool IsNewerStatsSeq(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  return (d != 0 && d < 0x8000) || (d == 0x8000 && a > b);
}

}  // namespace

void RtpPacketCounter::AddPacket(const RTPHeader& header, size_t length) {
  ++packets;
  header_bytes += header.headerLength;
  padding_bytes += header.paddingLength;
  const size_t overhead = header.headerLength + header.paddingLength;
  // A length shorter than header and padding together counts as no payload instead of wrapping to
  // a huge value.
  payload_bytes += length > overhead ? length - overhead : 0;
}

// Bytes over a window in milliseconds, scaled by 8000, give bits per second. Either callback may
// be null.
StreamStatisticianImpl::StreamStatisticianImpl(
    uint32_t ssrc,
    webrtc::Clock* clock,
    RtcpStatisticsCallback* rtcp_callback,
    StreamDataCountersCallback* rtp_callback)
    : ssrc_(ssrc),
      clock_(clock),
      incoming_bitrate_(kRateWindowMs, 8000.0f),
      rtcp_callback_(rtcp_callback),
      rtp_callback_(rtp_callback) {}

StreamStatisticianImpl::~StreamStatisticianImpl() = default;

// Judges by the state before this packet, so it has to run before received_seq_max_ or held_
// moves. With a threshold of 50, a highest number of 1000 and nothing held, 1001 to 1050 advance,
// 951 to 1000 are old, and 950 or 1051 is held.
StreamStatisticianImpl::SeqVerdict StreamStatisticianImpl::Classify(
    uint16_t seq) const {
  if (receive_counters_.transmitted.packets == 0)
    return SeqVerdict::kAdvance;
  const bool newer = IsNewerStatsSeq(seq, received_seq_max_);
  const uint16_t ahead = static_cast<uint16_t>(seq - received_seq_max_);
  // The packet after a held one: the stream goes on from the held number,
  // a loss when the gap is one a stream can lose, else a restart whose
  // gap no sender left.
  if (held_ >= 0 && seq == static_cast<uint16_t>(held_ + 1)) {
    // With 1000 as the highest number, 1200 held and then 1201 is an advance over a gap that lost
    // 199 numbers; 40000 held and then 40001 is a restart.
    return newer && ahead < kMaxDropout ? SeqVerdict::kAdvance
                                        : SeqVerdict::kRestart;
  }
  if (newer && ahead <= max_reordering_threshold_)
    return SeqVerdict::kAdvance;
  // A jump either way is held until the next packet shows whether the
  // stream goes on from it: one stray or forged number must not move the
  // highest number (and with it the loss) by thousands.
  if (newer || FarBehind(seq))
    return SeqVerdict::kHold;
  return SeqVerdict::kOld;
}

bool StreamStatisticianImpl::InOrderPacketInternal(uint16_t seq) const {
  const SeqVerdict verdict = Classify(seq);
  return verdict == SeqVerdict::kAdvance || verdict == SeqVerdict::kRestart;
}

bool StreamStatisticianImpl::FarBehind(uint16_t seq) const {
  const uint16_t threshold =
      static_cast<uint16_t>(received_seq_max_ - max_reordering_threshold_);
  return !IsNewerStatsSeq(seq, received_seq_max_) &&
         !IsNewerStatsSeq(seq, threshold);
}

// The sum is taken modulo 2^32. The restart offset carries the count on over a restart, so the
// difference between two results stays usable as the number of expected packets.
uint32_t StreamStatisticianImpl::ExtendedMax() const {
  return static_cast<uint32_t>(received_seq_wraps_) * 65536u +
         received_seq_max_ + restart_offset_;
}

void StreamStatisticianImpl::IncomingPacket(const RTPHeader& header,
                                            size_t packet_length,
                                            bool retransmitted) {
  // Filled under the lock and passed on after its release: ReceiveStatisticsImpl takes its own
  // lock in the callback and elsewhere calls into streams with that lock held, so calling back
  // under stream_lock_ would take the two in opposite orders and could deadlock.
  StreamDataCounters counters;
  {
    rtc::CritScope lock(&stream_lock_);
    const uint16_t seq = header.sequenceNumber;
    const SeqVerdict verdict = Classify(seq);
    const bool in_order =
        verdict == SeqVerdict::kAdvance || verdict == SeqVerdict::kRestart;
    // A held packet the stream did not go on from was a stray (or a copy):
    // it is no part of the stream and is not counted as received. One the
    // stream went on from is a packet of it.
    if (held_ >= 0 && seq != static_cast<uint16_t>(held_ + 1))
      ++ignored_packets_;
    // Has to come before the counters and received_seq_max_ change: it knows the first packet by a
    // zero count and clears marks starting from the old highest number.
    MarkSequenceNumber(seq, verdict);
    held_ = verdict == SeqVerdict::kHold ? seq : -1;
    const int64_t now = clock_->TimeInMilliseconds();
    receive_counters_.transmitted.AddPacket(header, packet_length);
    if (!in_order && retransmitted)
      receive_counters_.retransmitted.AddPacket(header, packet_length);
    incoming_bitrate_.Update(packet_length, now);
    if (receive_counters_.transmitted.packets == 1) {
      received_seq_first_ = seq;
      receive_counters_.first_packet_time_ms = now;
    }
    if (in_order) {
      if (verdict == SeqVerdict::kRestart) {
        // The new numbers go on two after the last ones (the held packet
        // and this one): the gap between them is no loss.
        const uint32_t next = ExtendedMax() + 2;
        received_seq_max_ = seq;
        // Zeroed first because ExtendedMax adds the offset itself. When 1000 is followed by 40000
        // and 40001 with no wrap so far, next is 1002 and the offset becomes 1002 - 40001 modulo
        // 2^32, so ExtendedMax returns 1002.
        restart_offset_ = 0;
        restart_offset_ = next - ExtendedMax();
      } else {
        // A smaller number that is nevertheless newer has passed the wrap, as 2 after 65535. The
        // first packet has no earlier number to compare with.
        if (receive_counters_.transmitted.packets > 1 &&
            seq < received_seq_max_ &&
            IsNewerStatsSeq(seq, received_seq_max_)) {
          ++received_seq_wraps_;
        }
        received_seq_max_ = seq;
      }
      const uint32_t non_retransmitted =
          receive_counters_.transmitted.packets -
          receive_counters_.retransmitted.packets;
      // Packets sharing a timestamp are left out. UpdateJitter reads the previous arrival time and
      // timestamp, so it has to run before they are overwritten below.
      if (header.timestamp != last_received_timestamp_ &&
          non_retransmitted > 1) {
        UpdateJitter(header, now);
      }
      last_received_timestamp_ = header.timestamp;
      last_received_transmission_time_offset_ =
          header.extension.transmissionTimeOffset;
      last_receive_time_ms_ = now;
      const webrtc::NtpTime ntp = clock_->CurrentNtpTime();
      last_receive_time_secs_ = ntp.seconds();
      last_receive_time_frac_ = ntp.fractions();
    }
    // Running average with a weight of 1/16 for the new packet: 32 before and 48 now gives (48 +
    // 480) / 16 = 33.
    received_packet_overhead_ = (header.headerLength + header.paddingLength +
                                 15 * received_packet_overhead_) /
                                16;
    counters = receive_counters_;
  }
  if (rtp_callback_)
    rtp_callback_->DataCountersUpdated(counters, ssrc_);
}

// The bitmap tells a duplicate from a late packet: an old number whose mark is set was received
// before, while one whose mark was cleared when the stream passed over it fills a gap.
void StreamStatisticianImpl::MarkSequenceNumber(uint16_t seq,
                                                SeqVerdict verdict) {
  if (receive_counters_.transmitted.packets == 0 ||
      verdict == SeqVerdict::kRestart) {
    seen_sequence_numbers_.reset();
  } else if (verdict == SeqVerdict::kAdvance) {
    // The numbers passed over become free for their next round.
    for (uint16_t s = static_cast<uint16_t>(received_seq_max_ + 1); s != seq;
         ++s) {
      seen_sequence_numbers_.reset(s);
    }
  } else if (verdict == SeqVerdict::kOld && seen_sequence_numbers_.test(seq)) {
    // A held packet is counted when the next one tells what it was.
    ++duplicate_packets_;
  }
  seen_sequence_numbers_.set(seq);
}

// Works in RTP ticks with four fractional bits. At 90 kHz an arrival gap of 40 ms is 3600 ticks;
// against a timestamp gap of 3000 the difference is 600, and from zero jitter_q4_ becomes (9600 +
// 8) >> 4 = 600, reported as 37.
void StreamStatisticianImpl::UpdateJitter(const RTPHeader& header,
                                          int64_t receive_time_ms) {
  const int64_t freq_khz = header.payload_type_frequency / 1000;
  const int64_t receive_diff =
      (receive_time_ms - last_receive_time_ms_) * freq_khz;
  // The signed cast turns a timestamp wrap into a small difference and a timestamp that went back
  // into a negative one.
  const int64_t timestamp_diff =
      static_cast<int32_t>(header.timestamp - last_received_timestamp_);
  int64_t diff = std::llabs(receive_diff - timestamp_diff);
  // 450000 ticks are five seconds at 90 kHz; a jump that large is kept out of the average.
  if (diff < 450000) {
    const int64_t update =
        (diff * 16 - static_cast<int64_t>(jitter_q4_) + 8) >> 4;
    jitter_q4_ = static_cast<uint32_t>(jitter_q4_ + update);
  }
  // The same filter again with the transmission time offsets added, so that it compares arrival
  // with send time.
  const int64_t offset_diff = timestamp_diff +
                              header.extension.transmissionTimeOffset -
                              last_received_transmission_time_offset_;
  diff = std::llabs(receive_diff - offset_diff);
  if (diff < 450000) {
    const int64_t update =
        (diff * 16 - static_cast<int64_t>(jitter_q4_transmission_time_offset_) +
         8) >>
        4;
    jitter_q4_transmission_time_offset_ =
        static_cast<uint32_t>(jitter_q4_transmission_time_offset_ + update);
  }
}

void StreamStatisticianImpl::FecPacketReceived(const RTPHeader& header,
                                               size_t packet_length) {
  StreamDataCounters counters;
  {
    rtc::CritScope lock(&stream_lock_);
    receive_counters_.fec.AddPacket(header, packet_length);
    counters = receive_counters_;
  }
  if (rtp_callback_)
    rtp_callback_->DataCountersUpdated(counters, ssrc_);
}

void StreamStatisticianImpl::SetMaxReorderingThreshold(int threshold) {
  rtc::CritScope lock(&stream_lock_);
  max_reordering_threshold_ = threshold;
}

// Expects stream_lock_ held and closes the interval: the last_report fields move to the present
// state, so a second call right after it finds nothing expected.
RtcpStatistics StreamStatisticianImpl::CalculateRtcpStatistics() {
  // Extended numbers: an interval across a wrap still expects its packets.
  const uint32_t extended_max = ExtendedMax();
  // Starting one below the first number counts that packet as expected: first 100 and highest 109
  // give 109 - 99 = 10.
  if (!has_last_report_)
    last_report_extended_max_ = static_cast<uint32_t>(received_seq_first_) - 1;
  // For a first number of 0 the start value is 0xFFFFFFFF; the cast to int32_t reads it as -1, so
  // a highest number of 9 gives 10.
  const int64_t expected =
      static_cast<int64_t>(extended_max) -
      static_cast<int64_t>(static_cast<int32_t>(last_report_extended_max_));
  const int64_t expected_since_last = expected > 0 ? expected : 0;
  // The two previous totals add up to the packets counted at the last report. Duplicates and
  // strays since then are subtracted, or they would hide real losses.
  const int64_t received =
      static_cast<int64_t>(receive_counters_.transmitted.packets) -
      last_report_inorder_packets_ - last_report_old_packets_ -
      (duplicate_packets_ - last_report_duplicate_packets_) -
      (ignored_packets_ - last_report_ignored_packets_);
  const int64_t missing =
      expected_since_last > received ? expected_since_last - received : 0;
  RtcpStatistics stats;
  // Loss in 255ths: 10 expected and 8 received is 2 * 255 / 10 = 51. Nothing expected gives 0 and
  // avoids a division by zero.
  stats.fraction_lost =
      expected_since_last
          ? static_cast<uint8_t>(missing * 255 / expected_since_last)
          : 0;
  // missing is not negative, so the total does not shrink when late packets arrive after a report.
  cumulative_loss_ += static_cast<uint32_t>(missing);
  const uint32_t span = extended_max - received_seq_first_;
  RTC_LOG(LS_VERBOSE) << "<RQSE> RRLOSS statistics: "
                      << "frac_loss: " << static_cast<int>(stats.fraction_lost)
                      << ", loss_rate: "
                      << (span ? static_cast<double>(cumulative_loss_) / span
                               : 0.0)
                      << ", ssrc=" << ssrc_;
  stats.packets_lost = cumulative_loss_;
  // The numbers as the sender wrote them; the loss above runs on across
  // restarts.
  stats.extended_highest_sequence_number = extended_max - restart_offset_;
  stats.jitter = jitter_q4_ >> 4;
  last_reported_statistics_ = stats;
  last_report_inorder_packets_ = receive_counters_.transmitted.packets -
                                 receive_counters_.retransmitted.packets;
  last_report_old_packets_ = receive_counters_.retransmitted.packets;
  last_report_duplicate_packets_ = duplicate_packets_;
  last_report_ignored_packets_ = ignored_packets_;
  last_report_extended_max_ = extended_max;
  has_last_report_ = true;
  return stats;
}

// With reset false, repeats the last computed figures and leaves the interval open, or returns
// false if none were computed yet. With reset true, closes the interval and computes new ones.
bool StreamStatisticianImpl::GetStatistics(RtcpStatistics* statistics,
                                           bool reset) {
  RtcpStatistics stats;
  {
    rtc::CritScope lock(&stream_lock_);
    if (receive_counters_.transmitted.packets == 0 &&
        receive_counters_.transmitted.payload_bytes == 0) {
      return false;
    }
    if (!reset) {
      if (!has_last_report_)
        return false;
      *statistics = last_reported_statistics_;
      return true;
    }
    stats = CalculateRtcpStatistics();
    if (gray_switches.enable_rr_real_sn_private_protocal) {
      RealSnResult result;
      if (!EvaluateRealSequenceNumbers(&result))
        return false;
      // In this mode the fields carry other values: packets_lost holds the number of packets
      // received, and the highest-number field holds begin in its upper and end in its lower 16
      // bits. A range of 100 to 109 gives 100 * 65536 + 109 = 6553709.
      stats.packets_lost = result.count;
      stats.extended_highest_sequence_number =
          static_cast<uint32_t>(result.begin) << 16 | result.end;
      const int64_t now = rtc::TimeMillis();
      UpdateCheckWindow(result, now);
      RTC_LOG(LS_VERBOSE) << "<RQSE> new rr new loss:" << result.loss
                          << " beginsn:" << result.begin
                          << " endsn:" << result.end
                          << " recv count:" << result.count << " this:" << this;
    }
  }
  *statistics = stats;
  if (rtcp_callback_)
    rtcp_callback_->StatisticsUpdated(stats, ssrc_);
  return true;
}

void StreamStatisticianImpl::UpdateCheckWindow(const RealSnResult& result,
                                               int64_t now) {
  if (!window_set_) {
    window_set_ = true;
    window_start_ms_ = now;
    window_begin_ = result.begin;
    window_end_ = result.end;
    window_count_ = result.count;
    return;
  }
  if (IsNewerStatsSeq(window_begin_, result.begin))
    window_begin_ = result.begin;
  if (IsNewerStatsSeq(result.end, window_end_))
    window_end_ = result.end;
  window_count_ += result.count;
  if (now - window_start_ms_ <= kCheckWindowMs)
    return;
  const uint16_t want = static_cast<uint16_t>(window_end_ - window_begin_ + 1);
  // want is 0 when the range spans 65536 numbers, which would divide by zero.
  if (want != 0 && static_cast<double>(static_cast<int64_t>(want) -
                                       static_cast<int64_t>(window_count_)) /
                           want >
                       0.1) {
    RTC_LOG(LS_INFO) << "<RQSE> new rr begin:" << window_begin_
                     << " end:" << window_end_ << " want:" << want
                     << " recv:" << window_count_;
  }
  window_set_ = false;
}

// Used when an evaluation yields nothing new. last_result_time_ is not refreshed, so a result can
// be repeated for less than 3000 ms after it was made; after that GetStatistics returns false.
bool StreamStatisticianImpl::ReuseLastResult(RealSnResult* result,
                                             int64_t now) {
  if (last_result_time_ >= 0 && now - last_result_time_ < kRealSnReuseMs) {
    ++reuse_count_;
    *result = last_result_;
    RTC_LOG(LS_VERBOSE) << "<RQSE> new rr  [" << result->begin << ":"
                        << result->end << "]"
                        << " recv:" << result->count;
    return true;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> new rr  error [" << last_result_.begin << ":"
                      << last_result_.end << "]"
                      << " recv:" << last_result_.count;
  return false;
}

// The lowest and highest settled number in serial order bound the range, and their count against
// its length gives the loss. False means there is no new result and none recent enough to repeat.
bool StreamStatisticianImpl::EvaluateRealSequenceNumbers(RealSnResult* result) {
  const int64_t now = rtc::TimeMillis();
  std::vector<uint16_t> work;
  {
    rtc::CritScope lock(&real_sn_lock_);
    for (auto it = real_sn_arrivals_.begin(); it != real_sn_arrivals_.end();) {
      // A number at or before the last evaluated one belongs to a range already dealt with, so it
      // is dropped.
      if (has_last_evaluated_ && !IsNewerStatsSeq(it->first, last_evaluated_)) {
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> new rr new loss is old than statis sn:" << it->first
            << " last_statis:" << last_evaluated_;
        it = real_sn_arrivals_.erase(it);
        continue;
      }
      // The walk stops at the first number that arrived 300 ms ago or less, which leaves reordered
      // packets time to come in.
      if (now - it->second <= kRealSnSettleMs)
        break;
      work.push_back(it->first);
      it = real_sn_arrivals_.erase(it);
    }
    if (!work.empty()) {
      // Entries after the wrap sort first; take what is older than the last
      // moved one however recent.
      const uint16_t last_moved = work.back();
      for (auto it = real_sn_arrivals_.begin();
           it != real_sn_arrivals_.end();) {
        // With 5 moved and 6 still settling, 65530 is taken here, as 5 lies 11 ahead of it. Left
        // in the map it would be dropped by the next evaluation, since last_evaluated_ would then
        // be 5.
        if (IsNewerStatsSeq(last_moved, it->first)) {
          work.push_back(it->first);
          it = real_sn_arrivals_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (work.empty())
    return ReuseLastResult(result, now);

  uint16_t begin = work.front();
  uint16_t end = work.front();
  for (uint16_t s : work) {
    if (IsNewerStatsSeq(begin, s))
      begin = s;
    if (IsNewerStatsSeq(s, end))
      end = s;
  }
  if (has_last_evaluated_) {
    const uint16_t next = static_cast<uint16_t>(last_evaluated_ + 1);
    // Starts right after the previous range so that a loss between the two is counted: last 99 and
    // numbers 103 to 109 give begin 100, want 10, count 7 and a loss of 0.3.
    if (IsNewerStatsSeq(begin, next))
      begin = next;
  }
  const uint32_t count = static_cast<uint32_t>(work.size());
  last_evaluated_ = end;
  has_last_evaluated_ = true;
  const uint16_t want = static_cast<uint16_t>(end - begin + 1);
  RTC_LOG(LS_VERBOSE) << "<RQSE> new rr  RecvPacketStatis statis want:" << want
                      << " recvall:" << count << " last_num:" << end
                      << "first_num:" << begin;
  // A range of 65536 numbers makes want 0, and a count above want would wrap the unsigned
  // subtraction below.
  if (want == 0 || want < count)
    return ReuseLastResult(result, now);
  const float loss = static_cast<float>(want - count) / want;
  RTC_LOG(LS_VERBOSE) << "<RQSE> new rr video RecvPacketStatis mediatype:"
                      << " loss_rate:" << loss << " beginsn:" << begin
                      << " end_sn:" << end;
  RealSnResult fresh{begin, end, count, loss};
  // A new merge starts with the first result, more than 1000 ms after the last start, or once four
  // results were merged in; with three merged in, more than two repeats since the last fresh
  // result are enough.
  const bool new_merge =
      now - merge_start_ms_ > kStatsMergeWindowMs || merge_count_ > 3 ||
      (merge_count_ == 3 && reuse_count_ > 2) || last_result_time_ < 0;
  if (new_merge) {
    merge_start_ms_ = now;
    merge_count_ = 0;
  } else {
    // Extends the previous range: [100:109] with 7 received and [110:119] with 10 become [100:119]
    // with 17.
    fresh.begin = last_result_.begin;
    fresh.count += last_result_.count;
    ++merge_count_;
  }
  reuse_count_ = 0;
  last_result_ = fresh;
  last_result_time_ = now;
  *result = fresh;
  RTC_LOG(LS_VERBOSE) << "<RQSE> new rr  [" << fresh.begin << ":" << fresh.end
                      << "]"
                      << " recv:" << fresh.count;
  return true;
}

// Records when a real sequence number arrived; a number that comes again gets the newer time and
// so settles later.
void StreamStatisticianImpl::RRIncomingPacket(uint16_t real_sequence_number,
                                              uint8_t stream_id) {
  if (!gray_switches.enable_rr_real_sn_private_protocal)
    return;
  rtc::CritScope lock(&real_sn_lock_);
  if (stream_id != last_stream_id_) {
    RTC_LOG(LS_INFO) << "<RQSE> RRIncomingPacket this:" << this
                     << " real_sn:" << real_sequence_number
                     << " stream_id:" << static_cast<int>(stream_id)
                     << " last_stream_id:" << static_cast<int>(last_stream_id_);
    // A new stream id starts afresh: a last_evaluated_ from the old one could make its numbers
    // look already evaluated and get them dropped.
    real_sn_arrivals_.clear();
    has_last_evaluated_ = false;
    last_stream_id_ = stream_id;
  }
  if (real_sn_arrivals_.size() <= kMaxRealSnEntries) {
    real_sn_arrivals_[real_sequence_number] = rtc::TimeMillis();
    return;
  }
  RTC_LOG(LS_WARNING) << "<RQSE> new rr new loss RecvPacketStatis "
                         "packetArrived  too more flush all mapsize:"
                      << real_sn_arrivals_.size()
                      << " sn:" << real_sequence_number;
  // On overflow the map starts empty again, and the packet that met the limit is not recorded.
  real_sn_arrivals_.clear();
  has_last_evaluated_ = false;
}

size_t StreamStatisticianImpl::real_sn_map_size() const {
  rtc::CritScope lock(&real_sn_lock_);
  return real_sn_arrivals_.size();
}

void StreamStatisticianImpl::GetDataCounters(size_t* bytes_received,
                                             uint32_t* packets_received) const {
  rtc::CritScope lock(&stream_lock_);
  if (bytes_received)
    *bytes_received = receive_counters_.transmitted.TotalBytes();
  if (packets_received)
    *packets_received = receive_counters_.transmitted.packets;
}

void StreamStatisticianImpl::GetReceiveStreamDataCounters(
    StreamDataCounters* data_counters) const {
  rtc::CritScope lock(&stream_lock_);
  *data_counters = receive_counters_;
}

uint32_t StreamStatisticianImpl::BitrateReceived() const {
  rtc::CritScope lock(&stream_lock_);
  return incoming_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

bool StreamStatisticianImpl::IsPacketInOrder(uint16_t sequence_number) const {
  rtc::CritScope lock(&stream_lock_);
  return InOrderPacketInternal(sequence_number);
}

bool StreamStatisticianImpl::IsRetransmitOfOldPacket(const RTPHeader& header,
                                                     int64_t min_rtt) const {
  rtc::CritScope lock(&stream_lock_);
  if (InOrderPacketInternal(header.sequenceNumber))
    return false;
  const int64_t freq_khz = header.payload_type_frequency / 1000;
  // A payload frequency under 1000 Hz comes out as 0 kHz and would divide by zero below.
  if (freq_khz <= 0)
    return false;
  const int64_t since_last =
      clock_->TimeInMilliseconds() - last_receive_time_ms_;
  const uint32_t timestamp_diff = header.timestamp - last_received_timestamp_;
  const int64_t rtp_time_since_last = timestamp_diff / freq_khz;
  int64_t allowed;
  // Without an RTT the margin comes from the jitter: 8100 ticks at 90 kHz give 2 * 90 / 90 = 2 ms,
  // and at least 1 ms is allowed. An RTT of 100 gives 100 / 3 + 1 = 34 ms.
  if (min_rtt == 0) {
    const double jitter_std = std::sqrt(static_cast<double>(jitter_q4_) / 16);
    allowed = static_cast<int64_t>(2 * jitter_std / freq_khz);
    if (allowed < 1)
      allowed = 1;
  } else {
    allowed = min_rtt / 3 + 1;
  }
  return since_last > rtp_time_since_last + allowed;
}

// The time moves with in-order packets, so a stream that gets just old or held ones ages and drops
// out of GetActiveStatisticians. -1 means nothing has arrived.
int64_t StreamStatisticianImpl::LastPacketTimeMs() const {
  rtc::CritScope lock(&stream_lock_);
  return receive_counters_.transmitted.packets ? last_receive_time_ms_ : -1;
}

void StreamStatisticianImpl::LastReceiveTimeNtp(uint32_t* secs,
                                                uint32_t* frac) const {
  rtc::CritScope lock(&stream_lock_);
  *secs = last_receive_time_secs_;
  *frac = last_receive_time_frac_;
}

// Created on first use and not deleted, so the shared object stays usable during process shutdown.
ReceiveStatistics* NullObjectReceiveStatistics() {
  static NullReceiveStatistics* const instance = new NullReceiveStatistics();
  return instance;
}

std::unique_ptr<ReceiveStatistics> ReceiveStatistics::Create(
    webrtc::Clock* clock) {
  return std::make_unique<ReceiveStatisticsImpl>(clock);
}

ReceiveStatisticsImpl::ReceiveStatisticsImpl(webrtc::Clock* clock)
    : clock_(clock) {}

ReceiveStatisticsImpl::~ReceiveStatisticsImpl() = default;

// The returned pointer is used after the lock is released. The object sits behind a unique_ptr, so
// later insertions do not move it. A new stream gets this object as both of its callbacks.
StreamStatisticianImpl* ReceiveStatisticsImpl::FindOrCreate(uint32_t ssrc) {
  rtc::CritScope lock(&receive_statistics_lock_);
  auto& entry = statisticians_[ssrc];
  if (!entry)
    entry = std::make_unique<StreamStatisticianImpl>(ssrc, clock_, this, this);
  return entry.get();
}

void ReceiveStatisticsImpl::RRIncomingPacket(uint16_t real_sequence_number,
                                             uint32_t ssrc,
                                             uint8_t stream_id) {
  FindOrCreate(ssrc)->RRIncomingPacket(real_sequence_number, stream_id);
}

void ReceiveStatisticsImpl::IncomingPacket(const RTPHeader& header,
                                           size_t packet_length,
                                           bool retransmitted) {
  FindOrCreate(header.ssrc)
      ->IncomingPacket(header, packet_length, retransmitted);
}

void ReceiveStatisticsImpl::FecPacketReceived(const RTPHeader& header,
                                              size_t packet_length) {
  // Counted and notified under the lock; the notification takes it again on
  // this thread (the lock is re-entrant).
  rtc::CritScope lock(&receive_statistics_lock_);
  // Looks up without creating: a FEC packet for an unknown SSRC is not counted.
  auto it = statisticians_.find(header.ssrc);
  if (it != statisticians_.end())
    it->second->FecPacketReceived(header, packet_length);
}

std::map<uint32_t, StreamStatistician*>
ReceiveStatisticsImpl::GetActiveStatisticians() const {
  rtc::CritScope lock(&receive_statistics_lock_);
  std::map<uint32_t, StreamStatistician*> active;
  const int64_t now = clock_->TimeInMilliseconds();
  for (const auto& [ssrc, statistician] : statisticians_) {
    const int64_t last = statistician->LastPacketTimeMs();
    if (last >= 0 && now - last < kStatisticsTimeoutMs)
      active[ssrc] = statistician.get();
  }
  return active;
}

StreamStatistician* ReceiveStatisticsImpl::GetStatistician(
    uint32_t ssrc) const {
  rtc::CritScope lock(&receive_statistics_lock_);
  auto it = statisticians_.find(ssrc);
  return it == statisticians_.end() ? nullptr : it->second.get();
}

// Reaches the streams that exist now; one created later starts with its own initial threshold.
void ReceiveStatisticsImpl::SetMaxReorderingThreshold(int threshold) {
  rtc::CritScope lock(&receive_statistics_lock_);
  for (auto& [ssrc, statistician] : statisticians_)
    statistician->SetMaxReorderingThreshold(threshold);
}

// The callback is invoked with this same lock held, so once this returns the previous one is no
// longer running on another thread. Null turns the notifications off.
void ReceiveStatisticsImpl::RegisterRtcpStatisticsCallback(
    RtcpStatisticsCallback* callback) {
  rtc::CritScope lock(&receive_statistics_lock_);
  rtcp_stats_callback_ = callback;
}

void ReceiveStatisticsImpl::RegisterRtpStatisticsCallback(
    StreamDataCountersCallback* callback) {
  rtc::CritScope lock(&receive_statistics_lock_);
  rtp_stats_callback_ = callback;
}

void ReceiveStatisticsImpl::StatisticsUpdated(const RtcpStatistics& statistics,
                                              uint32_t ssrc) {
  rtc::CritScope lock(&receive_statistics_lock_);
  if (rtcp_stats_callback_)
    rtcp_stats_callback_->StatisticsUpdated(statistics, ssrc);
}

void ReceiveStatisticsImpl::CNameChanged(const char* cname, uint32_t ssrc) {
  rtc::CritScope lock(&receive_statistics_lock_);
  if (rtcp_stats_callback_)
    rtcp_stats_callback_->CNameChanged(cname, ssrc);
}

void ReceiveStatisticsImpl::DataCountersUpdated(
    const StreamDataCounters& counters,
    uint32_t ssrc) {
  rtc::CritScope lock(&receive_statistics_lock_);
  if (rtp_stats_callback_)
    rtp_stats_callback_->DataCountersUpdated(counters, ssrc);
}

}  // namespace webrtc_qos
