/*
 * Holds the packets waiting to be paced and hands them out by priority, while keeping byte, frame,
 * layer and waiting-time totals in step. The list packets_ owns the packets and heap_ orders
 * pointers into it. Taking a packet has two stages: PopTop lifts it off the heap, then either
 * FinishPop settles the totals and destroys it or Requeue puts it back. With the duplicate switch
 * on, Push refuses a packet whose twin is still queued. Packets dropped by temporal layer are
 * remembered for a while, so that WasDropped can recognise them later.
 */
#include "rqse/pacing/packet_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"

namespace webrtc_qos::paced_sender {

// Returns true when a should go out after b, because the standard heap functions keep the largest
// element on top. A lower priority number therefore leaves first: 1 beats 2.
bool PacketQueue::Comparator::operator()(const Packet* a,
                                         const Packet* b) const {
  if (a->priority != b->priority)
    return a->priority > b->priority;
  // A retransmission goes first at equal priority, however new it is.
  if (a->retransmission != b->retransmission)
    return b->retransmission;
  if (a->capture_time_ms != b->capture_time_ms)
    return a->capture_time_ms > b->capture_time_ms;
  // Among otherwise equal packets the one enqueued first leaves first; a heap alone does not keep
  // insertion order.
  return a->enqueue_order > b->enqueue_order;
}

PacketQueue::PacketQueue(int64_t now_ms) : time_last_updated_ms_(now_ms) {}

PacketQueue::~PacketQueue() = default;

void PacketQueue::Push(const Packet& packet) {
  if (gray_switches.enable_pace_sender_no_dup.load()) {
    const bool audio_resend = IsAudioResend(packet);
    // A refused packet returns before any total has changed, so nothing needs to be undone.
    const bool added =
        audio_resend ? AddToAudioResendDupeSet(packet) : AddtoDupeSet(packet);
    if (!added) {
      RTC_LOG(LS_VERBOSE)
          << (audio_resend
                  ? "PacketQueue::Push failed, can not AddToAudioResendDupeSet "
                  : "PacketQueue::Push failed, can not AddtoDupeSet ")
          << " priori " << packet.priority << " ssrc " << packet.ssrc << " sn "
          << packet.sequence_number << " is_retrx " << packet.retransmission
          << " enq_order " << packet.enqueue_order;
      return;
    }
  }
  // Must run before the packet joins packets_, or the newcomer would be charged for time that
  // passed before it arrived.
  AdvanceQueueTime(packet.enqueue_time_ms);
  if (packet.tid >= 0 && packet.tid <= 2) {
    layer_count_[packet.tid] += 1;
    if (IsUnprotectedLayer0(packet))
      unprotected_layer0_count_ += 1;
  }
  // New packets go in front, which leaves the oldest at the back for OldestEnqueueTimeMs. The
  // stored iterator lets FinishPop erase the packet without a search.
  packets_.push_front(packet);
  Packet* stored = &packets_.front();
  stored->this_it = packets_.begin();
  heap_.push_back(stored);
  std::push_heap(heap_.begin(), heap_.end(), Comparator());

  bytes_ += packet.bytes;
  counters_.bytes_in += packet.bytes;
  uint64_t* frames;
  uint64_t* bytes;
  // The key class is tested before the layer, so such a packet counts as key even when its tid is
  // 0. FinishPop has to choose in the same way for the in and out counters to match.
  if (IsKeyClass(packet)) {
    frames = &counters_.key_frames_in;
    bytes = &counters_.key_bytes_in;
  } else if (packet.tid == 0) {
    frames = &counters_.l0_frames_in;
    bytes = &counters_.l0_bytes_in;
  } else {
    frames = &counters_.upper_frames_in;
    bytes = &counters_.upper_bytes_in;
  }
  // Bytes count for every packet but a frame only at its marker packet, so a frame of four packets
  // with one marker counts once.
  if (packet.marker)
    *frames += 1;
  *bytes += packet.bytes;
}

// The packet leaves only the heap. It still counts in the totals and the duplicate sets until
// FinishPop, and the heap must not be empty.
Packet* PacketQueue::PopTop() {
  RTC_DCHECK(!heap_.empty());
  std::pop_heap(heap_.begin(), heap_.end(), Comparator());
  Packet* top = heap_.back();
  heap_.pop_back();
  return top;
}

void PacketQueue::Requeue(Packet* packet) {
  heap_.push_back(packet);
  std::push_heap(heap_.begin(), heap_.end(), Comparator());
}

// The pointer is dead after this call, and the caller must already have taken it off the heap or
// be about to replace the heap.
void PacketQueue::FinishPop(Packet* packet) {
  const Packet& p = *packet;
  if (gray_switches.enable_pace_sender_no_dup.load()) {
    if (IsAudioResend(p))
      RemoveFromAudioResendDupeSet(p);
    else
      RemoveFromDupeSet(p);
  }
  bytes_ -= p.bytes;
  counters_.bytes_out += p.bytes;
  uint64_t* frames;
  uint64_t* bytes;
  if (IsKeyClass(p)) {
    frames = &counters_.key_frames_out;
    bytes = &counters_.key_bytes_out;
  } else if (p.tid == 0) {
    frames = &counters_.l0_frames_out;
    bytes = &counters_.l0_bytes_out;
  } else {
    frames = &counters_.upper_frames_out;
    bytes = &counters_.upper_bytes_out;
  }
  if (p.marker)
    *frames += 1;
  *bytes += p.bytes;
  // Takes out this packet's own share of the sum: if it was enqueued at 100 and the queue time
  // stands at 130, that is 30 ms.
  queue_time_sum_ms_ -= time_last_updated_ms_ - p.enqueue_time_ms;
  if (p.tid >= 0 && p.tid <= 2) {
    layer_count_[p.tid] -= 1;
    if (IsUnprotectedLayer0(p))
      unprotected_layer0_count_ -= 1;
  }
  packets_.erase(p.this_it);
  if (packets_.empty())
    queue_time_sum_ms_ = 0;
}

void PacketQueue::AdvanceQueueTime(int64_t now_ms) {
  if (now_ms == time_last_updated_ms_)
    return;
  // Each queued packet has waited for the whole step, so 3 packets and 20 ms add 60 without a walk
  // over the list.
  queue_time_sum_ms_ +=
      (now_ms - time_last_updated_ms_) * static_cast<int64_t>(packets_.size());
  time_last_updated_ms_ = now_ms;
}

void PacketQueue::DropAll() {
  while (!heap_.empty())
    FinishPop(PopTop());
}

// Returns the ssrcs that lost at least one packet; a packet whose order equals the limit stays.
std::set<uint32_t> PacketQueue::DropEnqueuedBefore(uint64_t order) {
  std::set<uint32_t> dropped;
  std::vector<Packet*> kept;
  kept.reserve(heap_.size());
  for (Packet* p : heap_) {
    if (p->enqueue_order < order) {
      dropped.insert(p->ssrc);
      FinishPop(p);
    } else
      kept.push_back(p);
  }
  // Until this line the old heap still holds pointers to destroyed packets, so nothing may compare
  // its elements before the swap. Removing elements also breaks the heap order, hence the full
  // rebuild.
  heap_ = std::move(kept);
  std::make_heap(heap_.begin(), heap_.end(), Comparator());
  return dropped;
}

// Layers 1 and 2 are dropped whole, but from layer 0 only the unprotected packets go.
void PacketQueue::DropTemporalLayer(int32_t tid, int64_t now_ms) {
  if (tid < 0 || tid > 2)
    return;
  const size_t n = heap_.size();
  if (n == 0 || layer_count_[tid] <= 0 ||
      (tid == 0 && unprotected_layer0_count_ <= 0)) {
    RTC_LOG(LS_VERBOSE) << "drop tid but is not frame not drop tid:" << tid
                        << " count:" << n << " t_count:" << layer_count_[tid]
                        << " t0:" << layer_count_[0]
                        << " t1:" << layer_count_[1]
                        << " t2:" << layer_count_[2]
                        << " t0_not_key_not_ltr_count_:"
                        << unprotected_layer0_count_;
    return;
  }
  // Walk the packets in send order; keep what stays on the heap.
  std::vector<Packet*> order = heap_;
  // Sorting puts the packet that leaves first at the end, and the reversal turns that into send
  // order.
  std::sort_heap(order.begin(), order.end(), Comparator());
  std::reverse(order.begin(), order.end());
  heap_.clear();
  int64_t tally[3] = {0, 0, 0};
  int64_t unprotected = 0;
  // Counted before anything is dropped, since FinishPop destroys packets. The figures serve only
  // for the checks logged at the end, which change nothing in the queue.
  for (const Packet* p : order) {
    if (p->tid >= 0 && p->tid <= 2)
      tally[p->tid] += 1;
    if (IsUnprotectedLayer0(*p))
      unprotected += 1;
  }
  int64_t dropped = 0;
  int64_t kept = 0;
  for (Packet* p : order) {
    const bool drop = tid == 0 ? IsUnprotectedLayer0(*p) : p->tid == tid;
    if (drop) {
      // Has to come before FinishPop, which destroys the packet that is read here.
      RememberDroppedPacket(*p, now_ms);
      FinishPop(p);
      ++dropped;
    } else {
      Requeue(p);
      ++kept;
    }
  }
  RTC_LOG(LS_VERBOSE) << "drop tid:" << tid << " drop count:" << dropped
                      << " not drop count:" << kept;
  if (tid == 2 && (dropped != tally[2] || kept != tally[0] + tally[1])) {
    RTC_LOG(LS_INFO) << "drop t2 error drop count:" << dropped
                     << " t2count:" << tally[2] << " not drop count:" << kept
                     << " t0+t1 count:" << tally[0] + tally[1];
  } else if (tid == 1 && (dropped != tally[1] || kept != tally[0] + tally[2])) {
    RTC_LOG(LS_INFO) << "drop t1 error drop count:" << dropped
                     << " t1count:" << tally[1] << " not drop count:" << kept
                     << " t0+t2 count:" << tally[0] + tally[2];
  } else if (tid == 0 &&
             (dropped != unprotected ||
              kept != tally[0] + tally[1] + tally[2] - unprotected)) {
    RTC_LOG(LS_INFO) << "drop t0 not key error drop count:" << dropped
                     << " t0_not_key_ltr_count_tmp:" << unprotected
                     << " not drop count:" << kept << " t2+t1 "
                     << tally[1] + tally[2] << " t0 " << tally[0]
                     << " t0 not ltr:" << unprotected;
  }
}

bool PacketQueue::WasDropped(int32_t frame_type,
                             uint32_t ssrc,
                             uint16_t sequence_number,
                             uint64_t bytes,
                             int64_t now_ms) {
  if (last_drop_map_clean_ms_ + kDropMapCleanIntervalMs < now_ms) {
    last_drop_map_clean_ms_ = now_ms;
    ClearOldDropMap(now_ms);
  }
  auto s = drop_map_.find(ssrc);
  if (s == drop_map_.end())
    return false;
  auto e = s->second.find(sequence_number);
  // The ssrc and sequence number alone are not enough, because 16-bit numbers wrap and come round
  // again; frame type and size must match too.
  return e != s->second.end() && e->second.frame_type == frame_type &&
         e->second.bytes == bytes;
}

int64_t PacketQueue::OldestEnqueueTimeMs() const {
  return packets_.empty() ? 0 : packets_.back().enqueue_time_ms;
}

// The sum is as recent as the last AdvanceQueueTime, so that has to be called first for an average
// up to the present.
int64_t PacketQueue::AverageQueueTimeMs() const {
  if (heap_.empty())
    return 0;
  return queue_time_sum_ms_ / static_cast<int64_t>(heap_.size());
}

bool PacketQueue::AddtoDupeSet(const Packet& p) {
  return dupe_set_[p.ssrc].insert(p.sequence_number).second;
}

// Unlike the plain set, this one lets the same sequence number in repeatedly as long as resend_no
// is the same, and counts the uses. Two pushes with resend_no 2 give 2 uses; a push with 3 is
// refused until both have left.
bool PacketQueue::AddToAudioResendDupeSet(const Packet& p) {
  auto& per_ssrc = audio_resend_set_[p.ssrc];
  auto it = per_ssrc.find(p.sequence_number);
  if (it == per_ssrc.end()) {
    per_ssrc[p.sequence_number] = {p.sequence_number, p.resend_no, 1};
    return true;
  }
  if (it->second.resend_no != p.resend_no)
    return false;
  it->second.uses += 1;
  return true;
}

void PacketQueue::RemoveFromDupeSet(const Packet& p) {
  auto s = dupe_set_.find(p.ssrc);
  if (s == dupe_set_.end())
    return;
  s->second.erase(p.sequence_number);
  if (s->second.empty())
    dupe_set_.erase(s);
}

void PacketQueue::RemoveFromAudioResendDupeSet(const Packet& p) {
  auto s = audio_resend_set_.find(p.ssrc);
  if (s == audio_resend_set_.end())
    return;
  auto e = s->second.find(p.sequence_number);
  if (e == s->second.end())
    return;
  // The entry goes only with its last use, so the number stays guarded while another copy is
  // queued.
  if (--e->second.uses <= 0)
    s->second.erase(e);
  if (s->second.empty())
    audio_resend_set_.erase(s);
}

void PacketQueue::RememberDroppedPacket(const Packet& p, int64_t now_ms) {
  drop_map_[p.ssrc][p.sequence_number] = {p.frame_type, p.ssrc,
                                          p.sequence_number, p.bytes, now_ms};
  // Cleaning runs after the insert, so when a size limit is exceeded the packet just remembered
  // may be forgotten with the rest.
  if (last_drop_map_clean_ms_ + kDropMapCleanIntervalMs < now_ms) {
    last_drop_map_clean_ms_ = now_ms;
    ClearOldDropMap(now_ms);
  }
}

// Applies the limits from coarse to fine: too many ssrcs clear the whole map, too many entries
// clear one ssrc, and otherwise single entries expire by age. Emptied ssrcs are removed as well,
// so they do not count toward the first limit.
void PacketQueue::ClearOldDropMap(int64_t now_ms) {
  if (drop_map_.size() > kMaxDropMapSsrcs) {
    RTC_LOG(LS_INFO) << "[CC][PACER]"
                     << "ClearOldDropMap too big size " << drop_map_.size();
    drop_map_.clear();
    return;
  }
  for (auto s = drop_map_.begin(); s != drop_map_.end();) {
    if (s->second.size() > kMaxDropMapEntriesPerSsrc) {
      RTC_LOG(LS_INFO) << "[CC][PACER]"
                       << "ClearOldDropMap buffer too big clear all ssrc:"
                       << s->first << " size:" << s->second.size();
      s = drop_map_.erase(s);
      continue;
    }
    for (auto e = s->second.begin(); e != s->second.end();) {
      if (e->second.drop_time_ms + kDropMemoryMs < now_ms)
        e = s->second.erase(e);
      else
        ++e;
    }
    if (s->second.empty())
      s = drop_map_.erase(s);
    else
      ++s;
  }
}

}  // namespace webrtc_qos::paced_sender
