/*
 * Keeps a record for each sent packet in a deque indexed by sequence number and turns it into rate
 * and RTT figures when the packet is acknowledged. Sending stores a snapshot of the running totals
 * in the record; acknowledging subtracts that snapshot from the present totals, so each rate
 * covers the span since the packet acknowledged last before the send. Packets have to be recorded
 * in rising order, and each feedback's packets must be passed in with the final one flagged, since
 * the receive rate and the RTT extension are settled there. Losses and obsolete packets either
 * drop records or mark them, depending on a switch.
 */
#include "rqse/congestion_controller/bbr/bandwidth_sampler.h"

#include <algorithm>
#include <cstdlib>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {
namespace bbr {
namespace {

// In bits per second. It lifts the send and acknowledgement rates, but not the feedback rate, so a
// sample's bandwidth can still be lower than this.
constexpr BitRate kMinSampleRate(50000);
constexpr Duration kMaxRtt(2000000);
// A one-way delay rise of this much is a spike, not jitter.
constexpr Duration kSpikeThreshold(100500);
// The first spike after a reset counts this much less.
constexpr Duration kFirstSpikeDiscount(100000);
// Keeps a run of spikes from building up more than one second of extension.
constexpr Duration kMaxSpikeBase(1000000);
// Below this gap between acknowledgements the reference keeps its stage.
constexpr Duration kReferenceHoldTime(200500);

// Caps of the RTT extension by fast_rtt_ext_param 2..7, ms.
constexpr int64_t kFastRttExtCapMs[8] = {0, 0, 100, 200, 300, 400, 600, 800};

BitRate MinRate(BitRate a, BitRate b) {
  return std::min(a, b);
}
BitRate MaxRate(BitRate a, BitRate b) {
  return std::max(a, b);
}

}  // namespace

// Seeds both the reference and the value waiting to replace it. A negative bitrate becomes 0, and
// 0 means unset: the reference is then filled from the final packet of a feedback.
void BandwidthSampler::SetStartBitrate(int32_t bps) {
  RTC_LOG(LS_VERBOSE) << "<RQSE>  start_bitrate_bps " << bps;
  pacing_gain_last_pkt_datarate_ = reference_rate_ =
      BitRate(std::max<int64_t>(0, bps));
}

// Has an effect only while the estimate is frozen. Until it is called the rate is plus infinity.
void BandwidthSampler::SetProfileDataRate(BitRate rate) {
  RTC_LOG(LS_VERBOSE) << "<RQSE>  adapt padding  profile_DataRate "
                      << rate.value;
  profile_data_rate_ = rate;
}

// While frozen, the profile rate replaces both the send and the acknowledgement rate of each
// sample. Totals, RTTs and the feedback rate are still measured, and the feedback rate still
// limits the bandwidth.
void BandwidthSampler::SetNeedFrozenBwe(bool frozen) {
  if (frozen != is_need_frozen_bwe_) {
    RTC_LOG(LS_INFO) << "<RQSE>  bbrbw is_need_frozen_bwe " << frozen;
  }
  is_need_frozen_bwe_ = frozen;
}

// A record's index is its sequence number minus first_packet_, so lookup takes constant time. Null
// is returned for numbers outside the span as well as for empty slots inside it.
BandwidthSampler::ConnectionState* BandwidthSampler::Find(int64_t seq) {
  if (queue_.empty() || seq < first_packet_ || seq > newest_tracked())
    return nullptr;
  ConnectionState& s = queue_[static_cast<size_t>(seq - first_packet_)];
  return s.present ? &s : nullptr;
}

// Casting away const is sound here because the lookup changes nothing; it avoids a second copy of
// the index logic.
const BandwidthSampler::ConnectionState* BandwidthSampler::Find(
    int64_t seq) const {
  return const_cast<BandwidthSampler*>(this)->Find(seq);
}

bool BandwidthSampler::IsTracked(int64_t seq) const {
  return Find(seq) != nullptr;
}

bool BandwidthSampler::IsMarked(int64_t seq) const {
  const ConnectionState* s = Find(seq);
  return s && s->marked;
}

// Drops the records only. The byte totals, rates and references carry on, and the dropped bytes
// are not added to the untracked total.
void BandwidthSampler::ClearQueue() {
  queue_.clear();
  first_packet_ = 0;
  present_count_ = 0;
}

// A record in the middle is only flagged as absent, because erasing it would shift the index of
// its neighbours. Unknown numbers are ignored, so present_count_ cannot be lowered twice for one
// packet.
void BandwidthSampler::Remove(int64_t seq) {
  ConnectionState* s = Find(seq);
  if (!s)
    return;
  s->present = false;
  --present_count_;
  // Keeps the rule that a non-empty queue starts with a present record. With 5 present, 6 empty
  // and 7 present, removing 5 pops two slots and moves first_packet_ to 7.
  if (seq == first_packet_) {
    while (!queue_.empty() && !queue_.front().present) {
      queue_.pop_front();
      ++first_packet_;
    }
  }
  if (queue_.empty())
    first_packet_ = 0;
}

// The totals grow before any check, so a packet that is refused below still counts as sent data.
// Only its record is missing, and its acknowledgement will give an empty sample.
void BandwidthSampler::RecordSent(TimePoint sent_time,
                                  int64_t seq,
                                  ByteCount size,
                                  ByteCount data_in_flight) {
  last_sent_packet_ = seq;
  total_data_sent_ += size;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW sendtime  sent_time " << ToMs(sent_time)
                      << " ms packet_number " << seq << " data_size "
                      << size.value << " total_data_sent_ "
                      << total_data_sent_.value;
  // With nothing in flight there is no earlier acknowledgement worth measuring from, so this
  // packet becomes its own reference. The total already includes its size, which keeps its bytes
  // out of the rates of the packets that follow.
  if (data_in_flight.value == 0) {
    // The pipe restarts empty.
    last_acked_ack_time_ = sent_time;
    last_acked_sent_time_ = sent_time;
    total_data_sent_at_last_acked_ = total_data_sent_;
  }
  if (!queue_.empty()) {
    const bool far_ahead =
        seq > newest_tracked() &&
        SaturatingSub(seq, newest_tracked()) > kMaxTrackedGap;
    if (far_ahead) {
      RTC_LOG(LS_WARNING) << "<RQSE> BandwidthSampler in-flight packet map has "
                             "exceeded maximum number of tracked packets.";
    }
    // Tested before inserting, so 2001 records can be present at once. The packet that finds more
    // than 2000 is itself not recorded.
    if (present_count_ > kMaxPresentPackets) {
      RTC_LOG(LS_WARNING)
          << "<RQSE> Too many packets without feedback and clear entries";
      ClearQueue();
      return;
    }
    // Covers duplicates of the newest number too. Accepting an older number would break the match
    // between index and sequence number.
    if (seq <= newest_tracked())
      return;  // out of order: refused
    if (far_ahead) {
      // Filling the gap with empty slots would allocate without bound for a
      // jump from the network; the older records could never be
      // acknowledged in order anyway, so the map starts again here.
      ClearQueue();
    }
  }
  // Freezes the totals as they stand at the send, with this packet's own bytes included in the
  // sent total. Later changes to the sampler's totals must not reach the record, as its rates are
  // differences against these values.
  ConnectionState e;
  e.sent_time = sent_time;
  e.size = size;
  e.total_data_sent = total_data_sent_;
  e.total_data_sent_at_last_acked = total_data_sent_at_last_acked_;
  e.last_acked_sent_time = last_acked_sent_time_;
  e.last_acked_ack_time = last_acked_ack_time_;
  e.total_data_acked_at_last_acked = total_data_acked_;
  e.total_data_untracked = total_data_untracked_;
  e.is_app_limited = is_app_limited_;
  e.present = true;
  if (queue_.empty()) {
    first_packet_ = seq;
  } else {
    // Skipped numbers get empty slots to keep the index valid: going from 5 to 8 adds slots for 6
    // and 7, which do not count as present.
    while (newest_tracked() + 1 < seq)
      queue_.emplace_back();
  }
  queue_.push_back(e);
  ++present_count_;
  // Records this far behind the newest could only ever yield stale samples.
  while (static_cast<int64_t>(queue_.size()) > kMaxTrackedSpan) {
    if (queue_.front().present)
      --present_count_;
    queue_.pop_front();
    ++first_packet_;
  }
  // Trimming may have left empty slots in front. The loop ends at the latest at the record just
  // added, which is present.
  while (!queue_.empty() && !queue_.front().present) {
    queue_.pop_front();
    ++first_packet_;
  }
}

// A number without a record returns the empty sample and changes no state. Since the record is
// removed afterwards, a repeated acknowledgement ends the same way. Marked records are still
// accepted, which is how a late arrival can yield a sample.
BandwidthSample BandwidthSampler::OnPacketAcknowledged(TimePoint ack_time,
                                                       int64_t seq,
                                                       TimePoint recv_time,
                                                       TimePoint last_recv_time,
                                                       bool is_last) {
  const ConnectionState* found = Find(seq);
  if (!found)
    return BandwidthSample();
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW ack_time analyse  ack_time_ms "
                      << ToMs(ack_time) << " sequence_number " << seq;
  const ConnectionState e = *found;
  // Ends the phase for packets sent from now on. The sample being built keeps the mark stored at
  // its send, even for the very packet that ends the phase.
  if (is_app_limited_ && seq > end_of_app_limited_phase_)
    is_app_limited_ = false;
  BandwidthSample sample = OnPacketAcknowledgedInner(
      ack_time, seq, e, recv_time, last_recv_time, is_last);
  Remove(seq);
  return sample;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledgedInner(
    TimePoint ack_time,
    int64_t seq,
    const ConnectionState& e,
    TimePoint recv_time,
    TimePoint last_recv_time,
    bool is_last) {
  // 1. One-way delay change and the RTT extension built from spikes.
  if (last_recv_ref_.IsPlusInfinity() || last_sent_ref_.IsPlusInfinity()) {
    last_recv_ref_ = recv_time;
    last_sent_ref_ = e.sent_time;
  } else if (ToMs(e.sent_time) != -1) {
    // Arrival spacing minus send spacing. Packets sent 10 ms apart that arrive 160 ms apart give
    // 150 ms; a negative value means the delay fell.
    const Duration g =
        (recv_time - last_recv_ref_) - (e.sent_time - last_sent_ref_);
    last_recv_ref_ = recv_time;
    last_sent_ref_ = e.sent_time;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  OnPacketAcknowledgedInner delay_change:"
                        << ToMs(g) << " ms packet_number:" << seq
                        << " last fast_rtt_ext_:" << ToMs(fast_rtt_ext_)
                        << " fast_rtt_ext_base_:" << ToMs(fast_rtt_ext_base_);
    bool have_base = false;
    Duration base;
    if (g < kSpikeThreshold) {
      if (fast_rtt_ext_base_ > Duration(0)) {
        // Small changes matter only once a spike has set a base. They are summed with their sign,
        // so opposite ones cancel before the size is taken.
        fast_rtt_ext_take_off_ += g;
        base = fast_rtt_ext_base_;
        have_base = true;
      }
    } else {
      fast_rtt_ext_base_ += g;
      if (first_spike_) {
        // Cannot go below zero: after a reset the base is 0 and a spike is at least 100.5 ms,
        // which leaves at least 0.5 ms.
        fast_rtt_ext_base_ = fast_rtt_ext_base_ - kFirstSpikeDiscount;
        first_spike_ = false;
      }
      fast_rtt_ext_base_ = std::min(fast_rtt_ext_base_, kMaxSpikeBase);
      base = fast_rtt_ext_base_;
      have_base = true;
      RTC_LOG(LS_VERBOSE) << "<RQSE>  OnPacketAcknowledgedInner "
                             "delay_change(jitter) "
                          << ToMs(g) << " fast_rtt_ext_base_ "
                          << ToMs(fast_rtt_ext_base_);
    }
    if (have_base && base >= Duration(1) && is_last) {
      // Works in whole milliseconds against the base rounded to the nearest one. A base of 50 ms
      // with a sum of -30 ms leaves 20 ms; a sum as large as the rounded base leaves 0.
      const int64_t t = std::llabs(ToMs(fast_rtt_ext_take_off_));
      const Duration ext = t < (base.value + 500) / 1000
                               ? base - Duration(t * 1000)
                               : Duration(0);
      const Duration old = fast_rtt_ext_;
      fast_rtt_ext_ = ext;
      const int32_t param = gray_switches.fast_rtt_ext_param;
      if (param == 1) {
        // 1 turns the extension off and 2 to 7 cap it by the table; other values leave it
        // uncapped. An extension of 250 ms becomes 200 ms with 3 and stays as it is with 5, whose
        // cap is 400 ms.
        fast_rtt_ext_ = Duration(0);
      } else if (param >= 2 && param <= 7) {
        fast_rtt_ext_ = std::min(fast_rtt_ext_, Ms(kFastRttExtCapMs[param]));
      }
      const Duration change = fast_rtt_ext_ - old;
      if (change > Duration(100000) || change < Duration(-100000)) {
        RTC_LOG(LS_INFO) << "<RQSE>  bbrbw OnPacketAcknowledgedInner "
                            "fast_rtt_ext_ change big old:"
                         << ToMs(old) << " new:" << ToMs(fast_rtt_ext_)
                         << " fast_rtt_ext_tmp:" << ToMs(ext)
                         << " fast_rtt_ext_base_:" << ToMs(fast_rtt_ext_base_)
                         << " fast_rtt_ext_take_off_:"
                         << ToMs(fast_rtt_ext_take_off_);
      }
    }
  }

  // 2. Receive rate between the ends of consecutive feedbacks.
  feedback_bytes_ += e.size;
  // True for a packet that arrived at the feedback's last arrival time. Other packets only add
  // their bytes.
  if (recv_time == last_recv_time) {
    if (first_feedback_) {
      first_feedback_ = false;
    } else if (is_last && feedback_interval_start_ < recv_time) {
      // The strict comparison keeps the divisor positive. If it fails, the previous rate stays in
      // force.
      feedback_datarate_ =
          feedback_bytes_ / (recv_time - feedback_interval_start_);
      RTC_LOG(LS_VERBOSE) << "<RQSE>  bbrbw best bw  feedback_datarate "
                          << feedback_datarate_.value << " sequence_number "
                          << seq << "feed back interval "
                          << ToMs(recv_time - feedback_interval_start_);
    }
    // The interval (the first one included) starts with this arrival; bytes
    // that arrived before it belong to no interval.
    feedback_interval_start_ = recv_time;
    feedback_bytes_ = ByteCount(0);
  }

  // 4.
  total_data_acked_ += e.size;
  // From here on, packets being sent copy these values as their starting point. Records already in
  // the queue keep the older ones.
  total_data_sent_at_last_acked_ = e.total_data_sent;
  last_acked_sent_time_ = e.sent_time;
  // Stores the feedback's last arrival rather than this packet's own, so later packets measure
  // their acknowledgement rate from the end of the feedback.
  last_acked_ack_time_ = last_recv_time;

  // 5.
  if (!e.last_acked_sent_time || !e.last_acked_ack_time)
    return BandwidthSample();

  // 6.
  BitRate send_rate = reference_rate_;
  // Two packets sent at the same moment leave no span to divide by, so the reference rate stands
  // in. For 1000 bytes over 10 ms the result is 800000.
  if (e.sent_time > *e.last_acked_sent_time) {
    send_rate = (e.total_data_sent - e.total_data_sent_at_last_acked) /
                (e.sent_time - *e.last_acked_sent_time);
  }

  // 7.
  BitRate ack_rate = reference_rate_;
  // Stays 0 if the arrival is not later than its starting point, which the reference step below
  // treats as a short gap.
  Duration ack_delta_time(0);
  if (*e.last_acked_ack_time < recv_time) {
    const ByteCount acked =
        total_data_acked_ - e.total_data_acked_at_last_acked;
    // Untracked bytes have no arrival of their own, so they are assumed to have got through at the
    // feedback's delivery rate: 1000 bytes at a loss of 0.1 count as 900.
    const float delivered_share = 1.0f - current_feedback_pkt_lossrate_;
    const ByteCount untracked =
        (total_data_untracked_ - e.total_data_untracked) *
        static_cast<double>(delivered_share);
    ack_delta_time = recv_time - *e.last_acked_ack_time;
    ack_rate = (acked + untracked) / ack_delta_time;
    RTC_LOG(LS_VERBOSE) << "<RQSE>  ack_delta " << ToMs(ack_delta_time)
                        << " ack_rate " << ack_rate.value
                        << " untrack_ack_delta " << untracked.value * 8
                        << " current_feedback_pkt_lossrate_ "
                        << current_feedback_pkt_lossrate_;
  }

  // 9.
  const Duration raw_rtt = ack_time - e.sent_time;
  Duration r = raw_rtt;
  // The delay is taken off only if something positive remains. 100 ms less 40 ms gives 60 ms, but
  // a raw RTT of 30 ms is kept whole.
  if (raw_rtt > downstream_congestion_delay_) {
    r = raw_rtt - downstream_congestion_delay_;
  } else {
    RTC_LOG(LS_VERBOSE)
        << "<RQSE>  error for downstream_congestion_delay_ big than RTT  "
        << ToMs(raw_rtt) << " downstream_congestion_delay_ "
        << ToMs(downstream_congestion_delay_);
  }
  const Duration rtt = std::min(r, kMaxRtt);

  // 10.
  if (is_need_frozen_bwe_)
    send_rate = ack_rate = profile_data_rate_;

  // 11.
  const BitRate low = MinRate(ack_rate, send_rate);
  const BitRate j = MinRate(MaxRate(kMinSampleRate, ack_rate),
                            MaxRate(kMinSampleRate, send_rate));

  // 12.
  if (is_last && reference_rate_.value == 0) {
    // Runs when no start bitrate was given, so that the step below has a value to hand out.
    pacing_gain_last_pkt_datarate_ = reference_rate_ = j;
    last_send_rate_ = send_rate;
  }

  // 13. The reference moves one stage per new "last acked" total.
  BitRate out;
  BitRate send_ref;
  if (last_reference_total_.value == 0 ||
      last_reference_total_ == e.total_data_sent_at_last_acked) {
    // Packets with the same "last acked" total share a stage. Within it the reference stands still
    // and only the waiting value is refreshed.
    if (ack_delta_time < kReferenceHoldTime) {
      out = reference_rate_;
      pacing_gain_last_pkt_datarate_ = j;
      send_ref = reference_send_rate_;
    } else {
      // After a long gap the held reference is out of date, so this packet's own rate is used at
      // once.
      out = j;
      pacing_gain_last_pkt_datarate_ = reference_rate_ = j;
      send_ref = reference_send_rate_ = send_rate;
    }
  } else {
    // A new stage takes over the value left by the packet before, not the present one, so the
    // reference trails the measurements by one step.
    out = pacing_gain_last_pkt_datarate_;
    reference_rate_ = out;
    pacing_gain_last_pkt_datarate_ = j;
    send_ref = reference_send_rate_ = last_send_rate_;
  }
  // Must follow the branches above, since the last of them still needs the previous packet's send
  // rate.
  last_send_rate_ = send_rate;
  last_reference_total_ = e.total_data_sent_at_last_acked;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  send_rate " << send_rate.value
                      << " sample.pacing_gain_last_pkt_datarate " << out.value
                      << " pacing_gain_last_pkt_datarate_ "
                      << pacing_gain_last_pkt_datarate_.value;

  // 14.
  const BitRate bandwidth =
      MinRate(feedback_datarate_, MaxRate(kMinSampleRate, low));

  // 15. The raw RTT less the time between this arrival and the last one.
  Duration c = raw_rtt + (recv_time - last_recv_time);
  // The arrival difference is zero or negative for packets that came before the feedback's last
  // one: 150 ms with an arrival 1 ms earlier gives 149 ms.
  if (c > downstream_congestion_delay_) {
    c = c - downstream_congestion_delay_;
  } else {
    RTC_LOG(LS_VERBOSE)
        << "<RQSE>  error for downstream_congestion_delay_ big than RTT  "
        << ToMs(c) << " downstream_congestion_delay_ "
        << ToMs(downstream_congestion_delay_);
  }
  const Duration current_pkt_rtt = std::min({c, rtt, kMaxRtt});

  BandwidthSample sample;
  // Remains 0 until a second feedback has closed an interval, because the feedback rate is one
  // side of the minimum.
  sample.bandwidth = bandwidth;
  sample.rtt = rtt;
  sample.raw_rtt = raw_rtt;
  sample.current_pkt_rtt = current_pkt_rtt;
  sample.pacing_gain_last_pkt_datarate = out;
  sample.send_rate_reference = send_ref;
  sample.is_app_limited = e.is_app_limited;
  return sample;
}

// Calling it again during a phase moves the end forward to the newest packet sent by then.
void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

// With the switch on the record stays, so a packet declared lost can still be acknowledged later;
// DropOldMarked clears it in the end.
void BandwidthSampler::RecordLost(int64_t seq) {
  if (gray_switches.enable_out_of_order_bbr_opt) {
    if (ConnectionState* s = Find(seq))
      s->marked = true;
  } else {
    Remove(seq);
  }
}

// Bytes of packets below the limit move to the untracked total, which the acknowledgement rate of
// packets still in flight picks up. The limit itself is not included.
void BandwidthSampler::DropObsolete(int64_t least_unacked) {
  if (gray_switches.enable_out_of_order_bbr_opt) {
    for (int64_t seq = first_packet_; seq < least_unacked; ++seq) {
      ConnectionState* s = Find(seq);
      if (!s)
        break;
      // Repeated calls walk over the same kept records, so the flag stops their bytes being added
      // twice. Records already marked as lost are left out of the total.
      if (!s->counted && !s->marked) {
        total_data_untracked_ += s->size;
        s->counted = true;
      }
      s->marked = true;
    }
    return;
  }
  while (!queue_.empty() && first_packet_ < least_unacked) {
    // Has to be read before the removal, which pops the slot. The front record is present, so its
    // size is real.
    total_data_untracked_ += queue_.front().size;
    Remove(first_packet_);
  }
}

void BandwidthSampler::DropOldMarked() {
  const int64_t now_ms = rtc::TimeMillis();
  while (!queue_.empty()) {
    const ConnectionState& front = queue_.front();
    // Exactly 2000 ms is still kept. The scan stops at the first record that is unmarked or young
    // enough, so older marks behind it wait. Send times must come from the same clock as
    // TimeMillis.
    if (!front.marked || SaturatingAdd(ToMs(front.sent_time), 2000) >= now_ms)
      break;
    Remove(first_packet_);
  }
}

// Logs only if there is an extension of at least half a millisecond, or a negative one, to give
// up. The arrival and send references are kept, so the next packet's delay change is still
// measured against the previous packet.
void BandwidthSampler::ResetFastRttExt() {
  if (fast_rtt_ext_ < Duration(0) || fast_rtt_ext_ >= Duration(500)) {
    RTC_LOG(LS_INFO) << "<RQSE>  bbrbw ResetFastRttExt fast_rtt_ext_:"
                     << ToMs(fast_rtt_ext_)
                     << " fast_rtt_ext_base_:" << ToMs(fast_rtt_ext_base_)
                     << " fast_rtt_ext_take_off_:"
                     << ToMs(fast_rtt_ext_take_off_);
  }
  fast_rtt_ext_ = fast_rtt_ext_base_ = fast_rtt_ext_take_off_ = Duration(0);
  first_spike_ = true;
}

}  // namespace bbr
}  // namespace webrtc_qos
