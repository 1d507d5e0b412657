/*
 * Groups NACKed sequence numbers into runs of consecutive ones and counts runs of one apart from
 * longer ones. Insert collects the numbers in two ordered sets, one for each side of a sequence
 * wrap, and folds the lowest runs into counters once too much is held. CountRuns adds those
 * counters to a walk over what is left. The public methods take the lock; the private ones expect
 * it held.
 */
#include "rqse/rtp_rtcp/nack_sequence_history.h"

namespace webrtc_qos {

void NackSequenceHistory::Insert(uint16_t sequence_number) {
  rtc::CritScope lock(&lock_);
  std::set<uint16_t>* target = &current_;
  if (!current_.empty()) {
    const int smallest = *current_.begin();
    // A number at least 32769 below the smallest held one lies past the wrap: with 65534 held, 0
    // goes to next_, while 65533 stays in current_.
    if (smallest - static_cast<int>(sequence_number) >= 32769)
      target = &next_;
  }
  target->insert(sequence_number);
  if (current_.size() + next_.size() > kMaxHeld ||
      (!next_.empty() && *next_.begin() > kWrapMargin)) {
    Prune();
  }
}

void NackSequenceHistory::TakeRun() {
  if (current_.empty())
    current_.swap(next_);
  if (current_.empty())
    return;
  uint16_t previous = *current_.begin();
  current_.erase(current_.begin());
  int32_t length = 1;
  while (true) {
    if (current_.empty()) {
      current_.swap(next_);
      if (current_.empty())
        break;
    }
    const uint16_t candidate = *current_.begin();
    // The cast lets a run cross the wrap: 65535 is followed by 0, which the swap above has just
    // brought in.
    if (candidate != static_cast<uint16_t>(previous + 1))
      break;
    current_.erase(current_.begin());
    previous = candidate;
    ++length;
  }
  if (length == 1) {
    ++single_losses_;
  } else {
    ++bursts_;
    burst_packets_ += length;
  }
}

void NackSequenceHistory::Prune() {
  TakeRun();
  // Goes on until next_ has become current_ or starts at 0x4000 or lower. With 60000, 65535 and
  // 0x4001 held, both old runs are counted and 0x4001 stays.
  while (!next_.empty() && *next_.begin() > kWrapMargin)
    TakeRun();
}

void NackSequenceHistory::CountRunsLocked(int32_t* single_losses,
                                          int32_t* bursts,
                                          int32_t* burst_packets) const {
  int32_t singles = single_losses_;
  int32_t runs = bursts_;
  int32_t packets = burst_packets_;
  bool have_previous = false;
  uint16_t previous = 0;
  int32_t length = 0;
  auto close_run = [&] {
    if (length == 1) {
      ++singles;
    } else if (length > 1) {
      ++runs;
      packets += length;
    }
  };
  for (const std::set<uint16_t>* half : {&current_, &next_}) {
    for (uint16_t s : *half) {
      if (have_previous && s == static_cast<uint16_t>(previous + 1)) {
        ++length;
      } else {
        close_run();
        length = 1;
      }
      previous = s;
      have_previous = true;
    }
  }
  // The last run has no successor to close it; with nothing held its length is 0 and nothing is
  // added.
  close_run();
  if (single_losses)
    *single_losses = singles;
  if (bursts)
    *bursts = runs;
  if (burst_packets)
    *burst_packets = packets;
}

void NackSequenceHistory::CountRuns(int32_t* single_losses,
                                    int32_t* bursts,
                                    int32_t* burst_packets) const {
  rtc::CritScope lock(&lock_);
  CountRunsLocked(single_losses, bursts, burst_packets);
}

int32_t NackSequenceHistory::SingleLossCount() const {
  int32_t value = 0;
  CountRuns(&value, nullptr, nullptr);
  return value;
}

int32_t NackSequenceHistory::BurstCount() const {
  int32_t value = 0;
  CountRuns(nullptr, &value, nullptr);
  return value;
}

int32_t NackSequenceHistory::BurstPacketCount() const {
  int32_t value = 0;
  CountRuns(nullptr, nullptr, &value);
  return value;
}

size_t NackSequenceHistory::size() const {
  rtc::CritScope lock(&lock_);
  return current_.size() + next_.size();
}

}  // namespace webrtc_qos
