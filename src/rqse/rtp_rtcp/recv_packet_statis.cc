/*
 * Collects events per 16-bit sequence number and turns them into loss figures once they are old
 * enough. OnPacket fills the table, and GetStatistics hands out and resets the spacing extremes,
 * sums up the second set in mode 2 and, in modes 1 and 2, lets EvaluateTable take the settled
 * entries out. The last evaluated number is kept between calls, so each span starts where the
 * previous one ended. One lock guards all of this state.
 */
#include "rqse/rtp_rtcp/recv_packet_statis.h"

#include <vector>

#include "base/rtc_base/time_utils.h"

namespace webrtc_qos {

namespace {

// Order across the wrap: 2 is newer than 65534 because the difference is 4. At a distance of
// exactly 0x8000 the larger value wins, so two different numbers never both count as newer.
bool IsNewerStatisSeq(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  return (d != 0 && d < 0x8000) || (d == 0x8000 && a > b);
}

}  // namespace

void RecvPacketStatis::SetMode(int mode) {
  rtc::CritScope lock(&lock_);
  mode_ = mode;
}

void RecvPacketStatis::OnPacket(uint16_t sequence_number, int kind) {
  if (kind < 1 || kind > 4)
    return;
  rtc::CritScope lock(&lock_);
  // The comparison lets the table reach kMaxEntries + 1 entries. From then on events are dropped,
  // even for numbers already present, until an evaluation erases some.
  if (table_.size() > kMaxEntries)
    return;
  const int64_t now = rtc::TimeMillis();
  Entry& entry = table_[sequence_number];
  ++entry.count[kind - 1];
  if (kind == kReceived) {
    if (has_last_received_) {
      const int32_t spacing = static_cast<int32_t>(now - last_received_ms_);
      if (spacing > max_spacing_ms_)
        max_spacing_ms_ = spacing;
      if (min_spacing_ms_ == -1 || min_spacing_ms_ > spacing)
        min_spacing_ms_ = spacing;
    }
    last_received_ms_ = now;
    has_last_received_ = true;
  }
  // An event of any kind restarts the settling time of its number.
  entry.last_ms = now;
}

void RecvPacketStatis::SetSecondSetValue(uint16_t key, int32_t value) {
  rtc::CritScope lock(&lock_);
  second_set_[key] = value;
}

size_t RecvPacketStatis::size() const {
  rtc::CritScope lock(&lock_);
  return table_.size();
}

int RecvPacketStatis::GetStatistics(Result* result) {
  rtc::CritScope lock(&lock_);
  *result = Result();
  result->max_spacing_ms = max_spacing_ms_;
  result->min_spacing_ms = min_spacing_ms_;
  max_spacing_ms_ = 0;
  min_spacing_ms_ = -1;
  if (mode_ == 2 && !second_set_.empty()) {
    uint16_t oldest = second_set_.begin()->first;
    uint16_t newest = oldest;
    // Map order is numeric, not stream order: with 65535 and 0 stored, 0 comes first although it
    // is newer, so both ends have to be searched for.
    for (const auto& [key, value] : second_set_) {
      if (IsNewerStatisSeq(oldest, key))
        oldest = key;
      if (IsNewerStatisSeq(key, newest))
        newest = key;
    }
    const uint16_t span = static_cast<uint16_t>(newest - oldest + 1);
    const int32_t count = static_cast<int32_t>(second_set_.size());
    result->second_set_count = count;
    result->second_set_loss =
        span ? static_cast<float>(span - count) / span : 0.0f;
    second_set_.clear();
  }
  if (mode_ != 1 && mode_ != 2)
    return 0;
  return EvaluateTable(result);
}

// Runs with lock_ already held by GetStatistics.
int RecvPacketStatis::EvaluateTable(Result* result) {
  const int64_t now = rtc::TimeMillis();
  std::vector<std::pair<uint16_t, Entry>> work;
  for (auto it = table_.begin(); it != table_.end();) {
    // Numbers up to the last evaluated one already belong to an earlier span, so late events for
    // them are discarded uncounted.
    if (has_last_evaluated_ && !IsNewerStatisSeq(it->first, last_evaluated_)) {
      it = table_.erase(it);
      continue;
    }
    // The first unsettled entry ends the walk, and higher keys stay for a later call.
    if (now - it->second.last_ms <= kSettleMs)
      break;
    work.emplace_back(*it);
    it = table_.erase(it);
  }
  if (work.empty())
    return -1;
  uint16_t oldest = work.front().first;
  uint16_t newest = oldest;
  for (const auto& [seq, entry] : work) {
    if (IsNewerStatisSeq(oldest, seq))
      oldest = seq;
    if (IsNewerStatisSeq(seq, newest))
      newest = seq;
  }
  uint16_t begin = oldest;
  if (has_last_evaluated_) {
    // Starting right after the last evaluated number counts a gap between two evaluations as loss:
    // after 5, a lone 7 gives the span 6..7 and a loss of 0.5.
    const uint16_t next = static_cast<uint16_t>(last_evaluated_ + 1);
    begin = IsNewerStatisSeq(next, oldest) ? oldest : next;
  }
  last_evaluated_ = newest;
  has_last_evaluated_ = true;
  const uint16_t span = static_cast<uint16_t>(newest - begin + 1);
  // A range of all 65536 numbers wraps to 0 and would divide by zero below.
  if (span == 0)
    return -1;
  int32_t with_kind[4] = {};
  int32_t with_1_2 = 0;
  int32_t with_1_2_4 = 0;
  for (const auto& [seq, entry] : work) {
    // Only presence matters here, so duplicates of a number count once.
    for (int k = 0; k < 4; ++k)
      with_kind[k] += entry.count[k] > 0 ? 1 : 0;
    const bool r12 = entry.count[0] > 0 || entry.count[1] > 0;
    with_1_2 += r12 ? 1 : 0;
    with_1_2_4 += (r12 || entry.count[3] > 0) ? 1 : 0;
  }
  for (int k = 0; k < 4; ++k)
    result->share[k] = static_cast<float>(with_kind[k]) / span;
  result->loss = static_cast<float>(span - with_kind[0]) / span;
  result->loss_without_1_2 = static_cast<float>(span - with_1_2) / span;
  result->loss_without_1_2_4 = static_cast<float>(span - with_1_2_4) / span;
  result->span = span;
  return 0;
}

}  // namespace webrtc_qos
