/*
 * Tracks gaps in the received sequence numbers and decides when to ask for the missing packets
 * again, or for a new reference frame when that takes too long. OnReceivedPacket adds gaps to
 * nack_list_, removes late arrivals and makes first requests; Process makes the timed ones, at a
 * pace that follows the round trip given to UpdateRtt. The lists are guarded by crit_, and
 * requests are collected under it but sent after its release. Loops that stop at the first entry
 * new enough to keep rely on both lists being sorted oldest first, across sequence number wrap.
 */
#include "rqse/video_coding/nack_module.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/video_coding/packet.h"

namespace webrtc_qos {

namespace {

constexpr int kMaxPacketAge = 10000;
constexpr size_t kMaxNackPackets = 1000;
constexpr int kFirstFrameLookBack = 8;
constexpr int64_t kProcessIntervalMs = 20;
constexpr int kMaxNackRetries = 15;
constexpr int64_t kOptimisedFirstDelayMs = 50;

// Shared by every module of the process; written by UpdateRtt on one
// module's thread while others read it on theirs.
std::atomic<int> g_nack_timeout_ms{500};

bool AheadOrAt(uint16_t a, uint16_t b) {
  return a == b || IsNewerSequenceNumber(a, b);
}

bool NackOptimizeOn() {
  return gray_switches.enable_down_nack_optimize_;
}

}  // namespace

int NackModule::NackTimeoutMs() {
  return g_nack_timeout_ms.load(std::memory_order_relaxed);
}

void NackModule::SetNackTimeoutMsForTesting(int ms) {
  g_nack_timeout_ms.store(ms, std::memory_order_relaxed);
}

NackModule::NackModule(webrtc::Clock* clock,
                       NackSender* nack_sender,
                       KeyFrameRequestSender* keyframe_request_sender,
                       const int32_t* resend_floor_config)
    : clock_(clock),
      nack_sender_(nack_sender),
      keyframe_request_sender_(keyframe_request_sender),
      resend_floor_config_(resend_floor_config) {}

NackModule::~NackModule() = default;

// Returns the retry count of the entry that a late packet fills, and 0 in all other cases. That
// count covers requests made by time, not the first one made by sequence number.
int NackModule::OnReceivedPacket(const VCMPacket& packet) {
  // Asked before the lock: the sender side may take its own locks.
  const bool ltr_enabled = keyframe_request_sender_->LtrEnabled();
  Outgoing out;
  int result = 0;
  {
    rtc::CritScope lock(&crit_);
    const uint16_t seq_num = packet.seqNum;
    ssrc_ = packet.ssrc;
    const RTPVideoHeader& vh = packet.video_header;
    // With LTR enabled, a delta frame whose ref_picid_delta is 0 also counts as a point before
    // which missing packets can be given up.
    const bool is_keyframe = packet.is_first_packet_in_frame &&
                             (packet.frameType == kVideoFrameKey ||
                              (packet.frameType == kVideoFrameDelta &&
                               ltr_enabled && vh.ref_picid_delta == 0));

    if (!initialized_) {
      newest_seq_num_ = seq_num;
      if (is_keyframe)
        keyframe_list_.insert(seq_num);
      initialized_ = true;
      // A stream that starts at the first packet of a real key frame needs nothing from before it.
      // The LTR kind of start does not qualify here.
      if (packet.frameType == kVideoFrameKey &&
          packet.is_first_packet_in_frame) {
        return 0;
      }
      // The frames before the first one seen are missing too: ask for the
      // packets just before it, or back to its frame's start.
      uint16_t start = static_cast<uint16_t>(seq_num - kFirstFrameLookBack);
      // For packet 100 with a start offset of 3, a key frame asks for 97 to 99 and a delta frame
      // for 89 to 99; without offsets it is 92 to 99. The casts let the start wrap below 0.
      if (vh.has_frame_offsets) {
        start = packet.frameType == kVideoFrameKey
                    ? static_cast<uint16_t>(seq_num - vh.start_offset)
                    : static_cast<uint16_t>(seq_num - vh.start_offset -
                                            kFirstFrameLookBack);
      }
      AddPacketsToNack(start, seq_num, ltr_enabled, &out);
      RTC_LOG(LS_INFO) << "1st_frame nack ssrc: " << ssrc_ << " seqs: " << start
                       << " --> " << static_cast<uint16_t>(seq_num - 1)
                       << ", s_off:"
                       << (vh.has_frame_offsets ? int{vh.start_offset} : -1)
                       << ", e_off:"
                       << (vh.has_frame_offsets ? int{vh.end_offset} : -1);
      // Passing true skips the optimised mode's 50 ms wait, so these requests go out at once.
      std::vector<uint16_t> batch = GetNackBatch(kSeqNumOnly, true);
      out.nacks.insert(out.nacks.end(), batch.begin(), batch.end());
    } else if (seq_num == newest_seq_num_) {
      return 0;
    } else if (IsNewerSequenceNumber(newest_seq_num_, seq_num)) {
      // An older packet is either a resend or a reordered one. If it is not in the list, it was a
      // duplicate or has been given up, and nothing changes.
      auto it = nack_list_.find(seq_num);
      if (it == nack_list_.end())
        return 0;
      RTC_LOG(LS_VERBOSE) << "#arq_request  recv_arq_resend_pkt  " << seq_num
                          << " newest_seq_num_:" << newest_seq_num_
                          << " total_arq_time "
                          << clock_->TimeInMilliseconds() -
                                 it->second.created_at_time
                          << " ssrc " << ssrc_;
      result = it->second.retries;
      nack_list_.erase(it);
      return result;
    } else {
      RTC_LOG(LS_VERBOSE) << "#arq_request  recv_newest_pkt  sn_start"
                          << seq_num << "  newest_seq_num_ " << newest_seq_num_;
      // Going from 100 to 104 adds 101 to 103. An in-order packet gives an empty range, but the
      // call still drops aged entries and checks for a timeout.
      AddPacketsToNack(static_cast<uint16_t>(newest_seq_num_ + 1), seq_num,
                       ltr_enabled, &out);
      // Must come before GetNackBatch, which holds back entries whose sequence number is ahead of
      // the newest one.
      newest_seq_num_ = seq_num;
      if (is_keyframe)
        keyframe_list_.insert(seq_num);
      const uint16_t oldest = static_cast<uint16_t>(seq_num - kMaxPacketAge);
      for (auto it = keyframe_list_.begin();
           it != keyframe_list_.end() && IsNewerSequenceNumber(oldest, *it);) {
        it = keyframe_list_.erase(it);
      }
      std::vector<uint16_t> batch = GetNackBatch(kSeqNumOnly, false);
      out.nacks.insert(out.nacks.end(), batch.begin(), batch.end());
    }
  }
  // Runs after the lock is released, so the senders can take their own locks or call back into
  // this module without a deadlock on crit_.
  Send(&out);
  return result;
}

void NackModule::Send(Outgoing* out) {
  if (out->request_key_frame)
    keyframe_request_sender_->RequestKeyFrame();
  if (out->request_ltr_recovery) {
    LtrRecoveryInfo info;
    keyframe_request_sender_->GetLtrRecoveryInfo(&info);
    // The low 16 bits are 0xFFFF when no correct frame number is known and 1 otherwise, the next
    // 16 hold idr_number, and bit 47 is set. An idr_number of 2 with no correct frame gives
    // 0x80000002FFFF. The cast to 16 bits stops a negative number from spreading into the higher
    // bits.
    const uint64_t value =
        (info.last_correct_frame_number == -1 ? 0xFFFFull : 1ull) |
        (static_cast<uint64_t>(static_cast<uint16_t>(info.idr_number)) << 16) |
        (1ull << 47);
    keyframe_request_sender_->RequestReferencePictureSelection(value);
    out->timeout_message += ", send ltr_recovery_request: idr_nr=" +
                            std::to_string(info.idr_number);
  }
  if (!out->timeout_message.empty())
    RTC_LOG(LS_INFO) << out->timeout_message;
  if (!out->nacks.empty() && nack_sender_)
    nack_sender_->SendNack(out->nacks);
}

// Adds the range from seq_num_start up to but not including seq_num_end. The caller must hold
// crit_ and send what is left in out.
void NackModule::AddPacketsToNack(uint16_t seq_num_start,
                                  uint16_t seq_num_end,
                                  bool ltr_enabled,
                                  Outgoing* out) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const uint16_t oldest = static_cast<uint16_t>(seq_num_end - kMaxPacketAge);
  for (auto it = nack_list_.begin();
       it != nack_list_.end() && IsNewerSequenceNumber(oldest, it->first);) {
    it = nack_list_.erase(it);
  }

  // The cast keeps the count right across the wrap: from 65534 to 2 is 4 packets.
  const size_t num_new = static_cast<uint16_t>(seq_num_end - seq_num_start);
  if (nack_list_.size() + num_new > kMaxNackPackets) {
    while (RemovePacketsUntilKeyFrame() &&
           nack_list_.size() + num_new > kMaxNackPackets) {
    }
    // Giving up entries before known key frames was not enough, so all are dropped and the new gap
    // is not added either: only a key frame can repair the stream now. A gap of more than 1000
    // packets always ends here.
    if (nack_list_.size() + num_new > kMaxNackPackets) {
      nack_list_.clear();
      RTC_LOG(LS_WARNING) << "NACK list full, clearing NACK list and "
                             "requesting keyframe.";
      out->request_key_frame = true;
      last_keyframe_request_ms_ = now_ms;
      return;
    }
  }

  const int64_t wait_ms = std::clamp<int64_t>(rtt_ms_, 300, 1000);
  if (!nack_list_.empty()) {
    // Checking the oldest entry is enough, as the others were added no earlier in sequence. The
    // second condition spaces these requests by the round trip, held between 300 and 1000 ms. The
    // entries stay listed and can still be asked for.
    const NackInfo& oldest_entry = nack_list_.begin()->second;
    if (now_ms - oldest_entry.created_at_time > NackTimeoutMs() &&
        now_ms - last_keyframe_request_ms_ > wait_ms) {
      std::ostringstream message;
      message << "NACK is time_out requesting keyframe wait: "
              << now_ms - oldest_entry.created_at_time << " sn "
              << oldest_entry.seq_num << " ssrc " << ssrc_ << " rtt "
              << rtt_ms_;
      out->timeout_message = message.str();
      if (ltr_enabled)
        out->request_ltr_recovery = true;
      else
        out->request_key_frame = true;
      last_keyframe_request_ms_ = now_ms;
    }
  }

  // Compares with != because a < test would add nothing when the range wraps, as from 65534 to 2.
  for (uint16_t seq_num = seq_num_start; seq_num != seq_num_end; ++seq_num) {
    NackInfo info;
    info.seq_num = seq_num;
    // Equal to the packet's own number, so the entry is eligible as soon as the newest number has
    // reached it.
    info.send_at_seq_num = seq_num;
    info.created_at_time = now_ms;
    nack_list_[seq_num] = info;
  }
}

// Drops the missing packets before the oldest key frame that has some, and returns false if there
// is none. The key frame used stays listed until a later call finds nothing before it. With 10, 20
// and 30 missing and key frames at 15 and 25, the first call drops 10, the second 20, and the
// third returns false.
bool NackModule::RemovePacketsUntilKeyFrame() {
  while (!keyframe_list_.empty()) {
    const uint16_t key = *keyframe_list_.begin();
    auto first_at_key = nack_list_.begin();
    while (first_at_key != nack_list_.end() &&
           IsNewerSequenceNumber(key, first_at_key->first)) {
      ++first_at_key;
    }
    if (first_at_key != nack_list_.begin()) {
      nack_list_.erase(nack_list_.begin(), first_at_key);
      return true;
    }
    keyframe_list_.erase(keyframe_list_.begin());
  }
  return false;
}

// A third of the round trip, held between the floor and 100 ms: 120 ms gives 40, raised to 50
// under the higher floor, and 600 ms gives 100. The setting is read through its pointer on each
// call, so a change takes effect at once.
int64_t NackModule::ResendIntervalMs() const {
  const int64_t floor =
      resend_floor_config_ && *resend_floor_config_ >= 46 ? 25 : 50;
  return std::min<int64_t>(std::max<int64_t>(rtt_ms_ / 3, floor), 100);
}

// Collects the sequence numbers to request now and marks them as sent. The caller must hold crit_
// and must send the batch, since a marked entry waits a full interval before it is due again.
std::vector<uint16_t> NackModule::GetNackBatch(NackFilterOptions options,
                                               bool first_frame) {
  const bool consider_seq_num = options != kTimeOnly;
  const bool consider_timestamp = options != kSeqNumOnly;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const bool optimised = NackOptimizeOn() && !first_frame;
  const int64_t interval = ResendIntervalMs();
  const int64_t timeout = NackTimeoutMs();
  std::vector<uint16_t> batch;
  const auto remove_line = [&](const NackInfo& info) {
    RTC_LOG(LS_INFO) << "nack remove max retries seq " << info.seq_num
                     << " ssrc " << ssrc_ << " newest_seq_num "
                     << newest_seq_num_ << " send_at_seq "
                     << info.send_at_seq_num << " rtt_ms " << rtt_ms_;
  };
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    NackInfo& info = it->second;
    const int64_t age = now_ms - info.created_at_time;
    // The first request, made as soon as the gap is seen. In optimised mode it waits until the
    // entry is more than 50 ms old, which gives reordered packets time to arrive.
    if (consider_seq_num && info.sent_at_time == -1 &&
        AheadOrAt(newest_seq_num_, info.send_at_seq_num) &&
        (!optimised || age > kOptimisedFirstDelayMs)) {
      batch.push_back(info.seq_num);
      RTC_LOG(LS_VERBOSE) << "#arq_request nack_request_first sn "
                          << info.seq_num << " at_time:" << info.sent_at_time
                          << " at_seq:" << info.send_at_seq_num
                          << " consider_seq_num:" << consider_seq_num
                          << " consider_timestamp:" << consider_timestamp
                          << " retries:" << info.retries
                          << " newest_seq_num_:" << newest_seq_num_;
      info.sent_at_time = now_ms;
      // An entry this old is asked for one last time, as it is already in the batch, and then
      // forgotten.
      if (age > 2 * timeout) {
        remove_line(info);
        it = nack_list_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    bool due = false;
    if (consider_timestamp) {
      if (!optimised) {
        due = info.sent_at_time == -1 || info.sent_at_time + interval <= now_ms;
      } else {
        due = info.sent_at_time == -1 ? age > kOptimisedFirstDelayMs
                                      : info.sent_at_time + interval <= now_ms;
      }
    }
    if (due) {
      batch.push_back(info.seq_num);
      RTC_LOG(LS_VERBOSE) << "#arq_request nack_request sn " << info.seq_num
                          << " send_interval " << interval
                          << " retries:" << info.retries
                          << " nack_send_interval:" << interval
                          << " rtt:" << rtt_ms_
                          << " sent_at_time:" << info.sent_at_time
                          << " now_ms:" << now_ms;
      ++info.retries;
      info.sent_at_time = now_ms;
      // The fifteenth timed request is still sent; after it the packet is given up, and a late
      // arrival is treated as unknown.
      if (info.retries >= kMaxNackRetries) {
        remove_line(info);
        it = nack_list_.erase(it);
        continue;
      }
    }
    ++it;
  }
  return batch;
}

// Entries strictly older than seq_num go; seq_num itself stays.
void NackModule::ClearUpTo(uint16_t seq_num) {
  rtc::CritScope lock(&crit_);
  for (auto it = nack_list_.begin();
       it != nack_list_.end() && IsNewerSequenceNumber(seq_num, it->first);) {
    it = nack_list_.erase(it);
  }
  for (auto it = keyframe_list_.begin();
       it != keyframe_list_.end() && IsNewerSequenceNumber(seq_num, *it);) {
    it = keyframe_list_.erase(it);
  }
}

void NackModule::UpdateRtt(int64_t rtt_ms) {
  rtc::CritScope lock(&crit_);
  rtt_ms_ = rtt_ms;
  if (NackOptimizeOn()) {
    // A round trip of 200 ms gives 5 x 200 + 120 = 1120 ms, and 300 ms reaches the 1500 limit. At
    // 120 ms or less the current timeout is kept, within 500 to 1500.
    int timeout = NackTimeoutMs();
    if (rtt_ms > 120)
      timeout = static_cast<int>(std::min<int64_t>(5 * rtt_ms + 120, 1500));
    g_nack_timeout_ms.store(std::clamp(timeout, 500, 1500),
                            std::memory_order_relaxed);
  }
}

int64_t NackModule::TimeUntilNextProcess() {
  const int64_t next = next_process_time_ms_.load();
  return std::max<int64_t>(next - clock_->TimeInMilliseconds(), 0);
}

void NackModule::Process() {
  if (nack_sender_) {
    std::vector<uint16_t> batch;
    {
      rtc::CritScope lock(&crit_);
      batch = GetNackBatch(kTimeOnly, false);
    }
    if (!batch.empty())
      nack_sender_->SendNack(batch);
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int64_t next = next_process_time_ms_.load();
  if (next == -1) {
    next_process_time_ms_ = now_ms + kProcessIntervalMs;
  } else {
    // Keeps to the 20 ms grid however late the call is: with next at 100, a call at 107 sets 120
    // and one at 145 sets 160. Missed runs are skipped, not made up.
    next_process_time_ms_ =
        now_ms + kProcessIntervalMs - (now_ms - next) % kProcessIntervalMs;
  }
}

std::vector<uint16_t> NackModule::NackList() const {
  rtc::CritScope lock(&crit_);
  std::vector<uint16_t> list;
  for (const auto& entry : nack_list_)
    list.push_back(entry.first);
  return list;
}

}  // namespace webrtc_qos
