/*
 * Finds gaps between received audio packets, chooses which lost ones to request again, and
 * measures how late a packet arrives once playout has passed it. UpdateLastReceivedPacket adds and
 * removes gap entries; OnPacketDecoded moves the playout position and hands overtaken entries to
 * GiveUp; TakeRequestList picks the entries that are due and stamps them. When a given-up packet
 * still arrives, its delay goes through UpdateArqLag into tar_lag_. The three maps are ordered by
 * wrapping sequence age, so trimming starts at the front, with the oldest.
 */
#include "rqse/neteq/nack_tracker.h"

#include <algorithm>
#include <iterator>
#include <sstream>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {
namespace {

constexpr int kDefaultSampleRateKhz = 48;
constexpr int kDefaultSamplesPerPacket = 960;
// Longest packet duration believed when the timestamp step is measured.
constexpr int kMaxPacketMs = 120;

}  // namespace

std::unique_ptr<NackTracker> NackTracker::Create(int nack_threshold_packets) {
  return std::unique_ptr<NackTracker>(new NackTracker(nack_threshold_packets));
}

NackTracker::NackTracker(int nack_threshold_packets)
    : nack_threshold_packets_(nack_threshold_packets) {
  Reset();
}

NackTracker::~NackTracker() = default;

void NackTracker::SetSampleRate(int sample_rate_hz) {
  // Play times divide by the rate in kHz: a rate below 1 kHz is ignored.
  if (sample_rate_hz >= 1000)
    sample_rate_khz_ = sample_rate_hz / 1000;
}

void NackTracker::SetMaxListSize(size_t max_nack_list_size) {
  RTC_CHECK(max_nack_list_size > 0) << "max_nack_list_size > 0";
  RTC_CHECK(max_nack_list_size <= kNackListSizeLimitLocal)
      << "max_nack_list_size <= kNackListSizeLimitLocal";
  max_nack_list_size_ = max_nack_list_size;
  // The limit itself stays: with size 5 and newest packet 121 it is 115, so 115 to 120 can remain,
  // six entries.
  const uint16_t limit =
      static_cast<uint16_t>(last_received_seq_ - max_nack_list_size_ - 1);
  while (!nack_list_.empty() && IsNewerSeq(limit, nack_list_.begin()->first))
    nack_list_.erase(nack_list_.begin());
}

void NackTracker::UpdateLastReceivedPacket(uint16_t seq, uint32_t ts) {
  const int64_t now = rtc::TimeMillis();
  // The first packet only sets the reference points. If nothing is decoded yet it also serves as
  // the playout position, while any_decoded_ stays false so that the first real decode replaces
  // it.
  if (!any_received_) {
    last_received_seq_ = seq;
    last_received_ts_ = ts;
    any_received_ = true;
    if (!any_decoded_) {
      last_decoded_seq_ = seq;
      last_decoded_ts_ = ts;
    }
    return;
  }
  if (seq == last_received_seq_)
    return;

  // This lookup and the lag handling below must come before the age check further down: a
  // retransmission is normally older than the newest packet and returns there.
  auto found = nack_list_.find(seq);
  if (found != nack_list_.end()) {
    if (found->second.missing_since_ms > 0)
      maxdelay_ = std::max(maxdelay_, now - found->second.missing_since_ms);
    nack_list_.erase(found);
  }

  if (gray_switches.enable_audio_arq_lag_opt <= 0) {
    given_up_.clear();
    lags_.clear();
    lag_values_.clear();
    tar_lag_ = 0;
    maxdelay_ = 0;
  } else {
    auto gu = given_up_.find(seq);
    if (gu != given_up_.end()) {
      const int lag = static_cast<int>(now - gu->second);
      RTC_LOG(LS_VERBOSE)
          << "#audio_full_link_nack arq_recv_sucess_but_discard  sn " << seq
          << " lag_ms " << lag;
      UpdateArqLag(seq, lag, now);
      second_max_lag_ms_ = std::max<int64_t>(second_max_lag_ms_, lag);
      if (now - last_discard_push_ms_ > 999) {
        discard_values_.push_back(second_max_lag_ms_);
        second_max_lag_ms_ = 0;
        last_discard_push_ms_ = now;
      }
      given_up_.erase(gu);
    }
    if (now - last_report_ms_ > 9999) {
      if (!discard_values_.empty()) {
        std::ostringstream values;
        values << "[";
        for (int64_t v : discard_values_)
          values << v << ",";
        values << "]";
        RTC_LOG(LS_INFO) << "UpdateLastReceivedPacket: Audio Nack Arq "
                            "target_arq_lag :"
                         << tar_lag_ << "  discard_values :" << values.str()
                         << "  self=" << this;
        discard_values_.clear();
      }
      last_report_ms_ = now;
    }
    while (!given_up_.empty() && now - given_up_.begin()->second >= 1001)
      given_up_.erase(given_up_.begin());
    if (now - last_lag_update_ms_ >= 20001) {
      lags_.clear();
      lag_values_.clear();
      tar_lag_ = 0;
      maxdelay_ = 0;
    }
  }

  if (!IsNewerSeq(seq, last_received_seq_))
    return;

  // Two packets with one timestamp, or a timestamp going back, say nothing
  // about the packet length (and a 0 would later divide): keep the old one.
  const uint32_t samples = (ts - last_received_ts_) /
                           static_cast<uint16_t>(seq - last_received_seq_);
  // The age check above makes the divisor at least 1. A step of 320 over two sequence numbers
  // gives 160; a step of -160 wraps to a huge unsigned value, which the upper bound rejects.
  if (samples > 0 &&
      samples <= static_cast<uint32_t>(sample_rate_khz_ * kMaxPacketMs)) {
    samples_per_packet_ = static_cast<int>(samples);
  }

  // With a threshold of 2 and packet 15 the limit is 13: entry 12 turns missing, 13 is still only
  // late.
  const uint16_t missing_limit =
      static_cast<uint16_t>(seq - nack_threshold_packets_);
  for (auto& [n, e] : nack_list_) {
    if (!IsNewerSeq(missing_limit, n))
      break;
    if (!e.missing) {
      e.missing = true;
      e.missing_since_ms = now;
    }
  }

  if (IsNewerSeq(seq, static_cast<uint16_t>(last_received_seq_ + 1))) {
    // The loop ends on inequality because n wraps from 65535 to 0. It needs the last received
    // number and timestamp from before this packet, so both are updated only afterwards.
    for (uint16_t n = last_received_seq_ + 1; n != seq; ++n) {
      NackElement e;
      e.missing = IsNewerSeq(missing_limit, n);
      e.estimated_ts = static_cast<uint16_t>(n - last_received_seq_) *
                           static_cast<uint32_t>(samples_per_packet_) +
                       last_received_ts_;
      // After packet 0 was received and decoded at timestamp 0, entry 8 gets 8 * 960 / 48 = 160
      // ms.
      e.play_in_ms = (e.estimated_ts - last_decoded_ts_) / sample_rate_khz_;
      e.missing_since_ms = e.missing ? now : 0;
      e.added_ms = now;
      e.last_request_ms = 0;
      e.request_count = 0;
      nack_list_[n] = e;
    }
    RTC_LOG(LS_VERBOSE) << "#audio_full_link_nack packet_loss begain_sn "
                        << static_cast<uint16_t>(last_received_seq_ + 1)
                        << " end_sn " << static_cast<uint16_t>(seq - 1);
  }
  last_received_seq_ = seq;
  last_received_ts_ = ts;

  const uint16_t oldest_kept =
      static_cast<uint16_t>(last_received_seq_ - max_nack_list_size_ - 1);
  while (!nack_list_.empty() &&
         IsNewerSeq(oldest_kept, nack_list_.begin()->first)) {
    nack_list_.erase(nack_list_.begin());
  }
}

void NackTracker::UpdateArqLag(uint16_t seq, int lag_ms, int64_t now) {
  lags_[seq] = lag_ms;
  lag_values_.insert(lag_ms);
  // 20 s counted in packets: 48 * 20000 / 960 = 1000. The divisor stays above 0 because
  // UpdateLastReceivedPacket stores only positive lengths.
  const int window = sample_rate_khz_ * 20000 / samples_per_packet_;
  const uint16_t newest = std::prev(lags_.end())->first;
  const uint16_t oldest = static_cast<uint16_t>(newest - window);
  while (!lags_.empty() && IsNewerSeq(oldest, lags_.begin()->first)) {
    // Erasing through find removes one copy; erasing by value would also drop the equal lags of
    // other packets.
    lag_values_.erase(lag_values_.find(lags_.begin()->second));
    lags_.erase(lags_.begin());
  }
  const size_t n = lag_values_.size();
  double discard = 0;
  if (n > 0) {
    // Skips the largest tenth: with lags 100 to 1000 in steps of 100, k is 1 and tar_lag_ becomes
    // 900. Below ten lags k is 0 and the largest counts.
    const size_t k = static_cast<size_t>(0.10000002f * static_cast<float>(n));
    auto it = lag_values_.rbegin();
    std::advance(it, std::min(k, n - 1));
    tar_lag_ = *it;
    discard =
        static_cast<double>(n) / (static_cast<uint16_t>(newest - oldest) + 1);
  } else {
    tar_lag_ = 0;
  }
  last_lag_update_ms_ = now;
  RTC_LOG(LS_VERBOSE) << "<<<<<<<<<< ARQLAG: cur_lag=" << lag_ms
                      << ", tar_lag=" << tar_lag_
                      << ", lagsize=" << lags_.size() << ", discard=" << discard
                      << ", maxdelay=" << maxdelay_;
}

void NackTracker::GiveUp(uint16_t seq, int64_t now) {
  if (gray_switches.enable_audio_arq_lag_opt > 0)
    given_up_[seq] = now;
}

void NackTracker::RecomputePlayTimes() {
  for (auto& [n, e] : nack_list_)
    e.play_in_ms = (e.estimated_ts - last_decoded_ts_) / sample_rate_khz_;
}

void NackTracker::OnPacketDecoded(uint16_t seq, uint32_t ts) {
  const int64_t now = rtc::TimeMillis();
  if (IsNewerSeq(seq, last_decoded_seq_) || !any_decoded_) {
    last_decoded_seq_ = seq;
    last_decoded_ts_ = ts;
    while (!nack_list_.empty() && IsNewerSeq(seq, nack_list_.begin()->first)) {
      GiveUp(nack_list_.begin()->first, now);
      nack_list_.erase(nack_list_.begin());
    }
    RecomputePlayTimes();
  } else {
    // The same packet or an older one: entries with no more than 10 ms left are given up, the
    // others count down.
    for (auto it = nack_list_.begin(); it != nack_list_.end();) {
      if (it->second.play_in_ms <= 10) {
        GiveUp(it->first, now);
        it = nack_list_.erase(it);
      } else {
        it->second.play_in_ms -= 10;
        ++it;
      }
    }
    // Moves the reference along with the countdown, 480 samples at 48 kHz, so that entries added
    // later are measured from the same point.
    last_decoded_ts_ += static_cast<uint32_t>(sample_rate_khz_ * 10);
  }
  any_decoded_ = true;
}

std::vector<uint16_t> NackTracker::TakeRequestList(int64_t rtt_ms) {
  const int64_t now = rtc::TimeMillis();
  const int64_t interval = std::max<int64_t>(50, rtt_ms / 3);
  std::vector<uint16_t> out;
  for (auto& [n, e] : nack_list_) {
    bool take = false;
    // 0 means never requested. A missing entry is taken at once, a late one after 50 ms, both
    // whatever the RTT. Otherwise play time must exceed the RTT; for an unrequested entry the
    // interval test compares the whole clock value, so play time normally decides.
    if (e.last_request_ms == 0 && (e.missing || now - e.added_ms > 49)) {
      take = true;
      RTC_LOG(LS_VERBOSE) << "#audio_full_link_nack first_nack_res_sn " << n;
    } else if (now - e.last_request_ms > interval && rtt_ms < e.play_in_ms) {
      take = true;
    }
    if (take) {
      ++e.request_count;
      e.last_request_ms = now;
      out.push_back(n);
    }
  }
  return out;
}

// The rate goes back to 48 kHz, so a caller with another rate must set it again; the list size
// limit is kept.
void NackTracker::Reset() {
  nack_list_.clear();
  given_up_.clear();
  lags_.clear();
  lag_values_.clear();
  last_received_seq_ = last_decoded_seq_ = 0;
  last_received_ts_ = last_decoded_ts_ = 0;
  any_received_ = any_decoded_ = false;
  sample_rate_khz_ = kDefaultSampleRateKhz;
  samples_per_packet_ = kDefaultSamplesPerPacket;
  tar_lag_ = 0;
  maxdelay_ = 0;
  last_lag_update_ms_ = 0;
}

std::vector<uint16_t> NackTracker::TrackedSequenceNumbers() const {
  std::vector<uint16_t> out;
  for (const auto& [n, e] : nack_list_)
    out.push_back(n);
  return out;
}

bool NackTracker::IsMissing(uint16_t seq) const {
  auto it = nack_list_.find(seq);
  return it != nack_list_.end() && it->second.missing;
}

}  // namespace webrtc_qos
