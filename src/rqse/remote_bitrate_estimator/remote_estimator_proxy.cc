/*
 * Stores packet arrival times under unwrapped transport-wide numbers and sends them back as
 * feedback. Arrivals drive everything: IncomingPacket passes the number to OnPacketArrival, which
 * stores it and, once the send interval has passed, has BuildFeedbackPacket fill messages for the
 * router until nothing is left to report. Reported entries stay in the map for a while;
 * window_start_seq_ marks where the next report begins, and a late packet moves it back. The
 * methods nest while holding lock_, so the lock must stay re-entrant. Loss figures are differences
 * between running counters and the snapshots of the previous read.
 */
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/common_types.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {

namespace {
// The largest millisecond value whose microseconds fit in int64.
constexpr int64_t kMaxArrivalTimeMs = 9223372036854775;
// Measured from the window start, not from the last packet: with the start at 100, number 32867 is
// accepted and 32868 resets.
constexpr int64_t kMaxSeqGap = 0x7FFF;
constexpr int64_t kCullAgeMs = 500;
constexpr int64_t kRepeatLogIntervalMs = 10000;
constexpr int32_t kExtendedHeaderMode = 4;
}  // namespace

RemoteEstimatorProxy::RemoteEstimatorProxy(webrtc::Clock* clock,
                                           PacketRouter* feedback_sender)
    : clock_(clock), feedback_sender_(feedback_sender) {}

RemoteEstimatorProxy::~RemoteEstimatorProxy() = default;

void RemoteEstimatorProxy::IncomingPacket(int64_t arrival_time_ms,
                                          uint64_t /*payload_size*/,
                                          const RTPHeader& header) {
  if (!header.extension.hasTransportSequenceNumber) {
    RTC_LOG(LS_WARNING) << "RemoteEstimatorProxy: Incoming packet is missing "
                           "the transport sequence number extension!";
    return;
  }
  // Held across both steps so that no other thread's packet or Reset comes between the SSRC and
  // its arrival. Feedback carries the SSRC of the latest packet.
  rtc::CritScope cs(&lock_);
  media_ssrc_ = header.ssrc;
  OnPacketArrival(header.extension.transportSequenceNumber, arrival_time_ms);
}

void RemoteEstimatorProxy::OnPacketArrival(uint16_t sequence_number,
                                           int64_t arrival_time_ms) {
  rtc::CritScope cs(&lock_);
  // BuildFeedbackPacket multiplies the time by 1000, which would overflow int64 beyond this bound.
  if (arrival_time_ms < 0 || arrival_time_ms > kMaxArrivalTimeMs) {
    RTC_LOG(LS_WARNING) << "Arrival time out of bounds: " << arrival_time_ms;
    return;
  }
  // Read before Unwrap moves it on; used only in the log line.
  const int64_t last = unwrapper_.last_value().value_or(0);
  const int64_t seq = unwrapper_.Unwrap(sequence_number);
  if (window_start_seq_ != -1 && seq > window_start_seq_ + kMaxSeqGap) {
    RTC_LOG(LS_WARNING) << "Skipping seq: " << sequence_number
                        << " for big seq gap, window_start_seq_: "
                        << window_start_seq_ << ", unwrap seq=" << seq
                        << " unwrap last=" << last;
    // The packet that caused the jump is dropped too; the next one opens a fresh window.
    Reset();
    return;
  }
  // Once everything stored has been reported, old arrivals may go.
  if (packet_arrival_times_.lower_bound(window_start_seq_) ==
      packet_arrival_times_.end()) {
    // Walks up from the lowest number and stops at the first entry younger than 500 ms or not
    // below seq. Entries above a late packet are kept, because the window moves back to it and
    // they are reported again along with it.
    for (auto it = packet_arrival_times_.begin();
         it != packet_arrival_times_.end() && it->first < seq &&
         arrival_time_ms - it->second >= kCullAgeMs;) {
      it = packet_arrival_times_.erase(it);
    }
  }
  // -1 means no window yet. Taking the minimum lets a late packet reopen a range that was already
  // reported.
  window_start_seq_ =
      window_start_seq_ == -1 ? seq : std::min(window_start_seq_, seq);

  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (now_ms - last_repeat_log_time_ms_ > kRepeatLogIntervalMs &&
      repeat_count_ > 0) {
    RTC_LOG(LS_WARNING) << "skip repeat rep_twcc_seq_cnts: " << repeat_count_;
    last_repeat_log_time_ms_ = now_ms;
    repeat_count_ = 0;
  }
  // The first arrival time stands; a repeat is only counted, for the log line above.
  if (packet_arrival_times_.count(seq)) {
    ++repeat_count_;
    return;
  }
  max_seq_ = std::max(max_seq_, seq);
  ++packets_received_;
  packet_arrival_times_[seq] = arrival_time_ms;

  // The first packet only starts the interval; its arrival goes out when a later packet finds the
  // interval over.
  if (last_process_time_ms_ == -1) {
    last_process_time_ms_ = now_ms;
    return;
  }
  if (now_ms - last_process_time_ms_ < send_interval_ms_)
    return;
  // One message may not hold everything, so each pass continues where the previous one stopped.
  // The window moves on even when the router returns false: that range is not retried and only
  // missing from feedback_reported_.
  while (true) {
    rtcp::TransportFeedback feedback;
    if (!BuildFeedbackPacket(&feedback))
      break;
    const bool sent = feedback_sender_->SendTransportFeedback(&feedback);
    RTC_LOG(LS_VERBOSE) << "twccinter :" << (now_ms - last_process_time_ms_)
                        << " InterV: " << send_interval_ms_
                        << " cnt: " << feedback.GetPacketStatusCount()
                        << " this: " << this;
    if (sent)
      feedback_reported_ += feedback.GetPacketStatusCount();
  }
  last_process_time_ms_ = now_ms;
}

bool RemoteEstimatorProxy::BuildFeedbackPacket(
    rtcp::TransportFeedback* feedback) {
  rtc::CritScope cs(&lock_);
  auto it = packet_arrival_times_.lower_bound(window_start_seq_);
  if (it == packet_arrival_times_.end())
    return false;
  feedback->SetMediaSsrc(media_ssrc_);
  // The base is the window start: numbers below the first stored one never
  // arrived and are reported as such.
  feedback->SetBase(static_cast<uint16_t>(window_start_seq_ & 0xFFFF),
                    it->second * 1000);
  // Eight bits wide, so 255 is followed by 0.
  feedback->SetFeedbackSequenceNumber(feedback_sequence_++);
  for (; it != packet_arrival_times_.end(); ++it) {
    // A refused packet leaves window_start_seq_ short of it, so the next message covers it.
    if (!feedback->AddReceivedPacket(static_cast<uint16_t>(it->first & 0xFFFF),
                                     it->second * 1000)) {
      break;
    }
    window_start_seq_ = it->first + 1;
  }
  return true;
}

void RemoteEstimatorProxy::OnSendBitrateChanged(uint32_t bitrate_bps,
                                                int32_t mode) {
  if (mode != kExtendedHeaderMode)
    return;
  rtc::CritScope cs(&lock_);
  // Feedback gets 5% of the send bitrate: 100000 bps gives x = 5000 and 544000 / 5000 + 0.5, cut
  // to 109 ms. The limits meet the formula at its ends, 250 ms at x = 2176 and 50 ms at 10880, and
  // the lower one also keeps a zero bitrate from dividing.
  const double x = bitrate_bps * 0.05;
  send_interval_ms_ =
      x <= 2176 ? 250
                : static_cast<int64_t>(544000 / std::min(x, 10880.0) + 0.5);
  RTC_LOG(LS_VERBOSE) << "twccinter bitchg:" << send_interval_ms_
                      << " this: " << this;
}

// Also called from OnPacketArrival with the lock already held. The unwrapper is replaced together
// with the map and window, since old unwrapped values would place new numbers relative to the
// previous stream. The interval returns to its default until the next bitrate change.
void RemoteEstimatorProxy::Reset() {
  rtc::CritScope cs(&lock_);
  last_process_time_ms_ = -1;
  media_ssrc_ = 0;
  feedback_sequence_ = 0;
  window_start_seq_ = -1;
  send_interval_ms_ = kDefaultSendIntervalMs;
  packets_received_ = 0;
  max_seq_ = 0;
  feedback_reported_ = 0;
  stats_received_snapshot_ = 0;
  stats_max_seq_snapshot_ = 0;
  stats_reported_snapshot_ = 0;
  last_repeat_log_time_ms_ = 0;
  repeat_count_ = 0;
  packet_arrival_times_.clear();
  unwrapper_ = SequenceNumberUnwrapper();
}

int64_t RemoteEstimatorProxy::TimeUntilNextProcess() {
  rtc::CritScope cs(&lock_);
  // Process does nothing (feedback goes out as packets arrive), so the
  // answer only paces the polling: 0 before the first packet would spin the
  // module thread for as long as nothing comes, as on a publisher.
  if (last_process_time_ms_ == -1)
    return send_interval_ms_;
  // With the last send at 1000 and an interval of 50, the answer is 30 at 1020 and 0 once overdue.
  return std::max<int64_t>(0, last_process_time_ms_ + send_interval_ms_ -
                                  clock_->TimeInMilliseconds());
}

int64_t RemoteEstimatorProxy::send_interval_ms() const {
  rtc::CritScope cs(&lock_);
  return send_interval_ms_;
}

bool RemoteEstimatorProxy::GetTransportStats(TransportStats* stats) {
  rtc::CritScope cs(&lock_);
  const int64_t expected = max_seq_ - stats_max_seq_snapshot_;
  const int64_t received = packets_received_ - stats_received_snapshot_;
  const int64_t reported = feedback_reported_ - stats_reported_snapshot_;
  // Snapshots move before the early return, so every read starts a new period and two callers
  // would split the figures between them.
  stats_max_seq_snapshot_ = max_seq_;
  stats_received_snapshot_ = packets_received_;
  stats_reported_snapshot_ = feedback_reported_;
  // No new highest number means all figures are zero, even if late packets came in; this also
  // avoids dividing by zero.
  if (expected == 0) {
    *stats = TransportStats();
    return true;
  }
  const int64_t lost = expected - received;
  // The cast truncates: 1 lost of 3 expected is 33.
  stats->loss_percent = static_cast<int64_t>(
      static_cast<double>(lost) / static_cast<double>(expected) * 100);
  stats->lost = lost;
  stats->expected = expected;
  stats->reported = reported;
  return true;
}

}  // namespace webrtc_qos
