/*
 * Answers three kinds of request from one ring of slots: fetch a packet by number, find one by
 * size, choose several for padding. PutRtpPacket writes at prev_index_ and moves it on; the
 * padding walks start at NewestIndex and go backwards over UsedSlots. Fetches leave counts and
 * flags in the slot that later decide which padding pass may pick it: a pacer fetch opens it to
 * media padding, a retransmission moves it to retransmission padding. Storage starts off, so
 * SetStorePacketsStatus must enable it before a put keeps anything. The private helpers take no
 * lock and rely on the caller holding crit_.
 */
#include "rqse/rtp_rtcp/rtp_packet_history.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"

namespace webrtc_qos {
namespace {

// A packet older than this is not worth a padding slot.
constexpr int64_t kBestFitWindowMs = 1000;
// Beyond this many numbers the best-fit candidate is refreshed at once.
constexpr uint16_t kBestFitMaxSequenceAdvance = 20000;
// A NACK for a packet first sent this long ago raises the stale flag.
constexpr int64_t kStaleResendMs = 701;
// NACK fetches of one packet before degrade mode gives up on it.
constexpr int32_t kDegradeMaxSends = 3;

// One and a half round trips, held between 500 and 1500 ms. An RTT of 100 gives 150 and is raised
// to 500, 600 gives 900, and 2000 gives 3000 and is cut to 1500.
int64_t PaddingWindowMs(int avg_rtt_ms) {
  const int64_t window = static_cast<int64_t>(avg_rtt_ms * 1.5);
  return std::clamp<int64_t>(window, 500, 1500);
}

}  // namespace

// The queue delete time starts at the construction time, not at 0. The check in
// GetPacketAndSetSendTime uses <=, so with enable_bbr on, a packet put in this very millisecond is
// refused for retransmission.
RtpPacketHistory::RtpPacketHistory(webrtc::Clock* clock,
                                   const rqse_context* link_status)
    : clock_(clock),
      link_status_(link_status),
      last_queue_delete_time_(clock->TimeInMilliseconds()) {}

RtpPacketHistory::~RtpPacketHistory() = default;

// Enabling a history that already stores drops its packets and starts again with the new size; it
// does not resize in place. Disabling one that is already off does nothing.
void RtpPacketHistory::SetStorePacketsStatus(bool enable,
                                             uint16_t number_to_store) {
  rtc::CritScope lock(&crit_);
  if (enable) {
    if (store_) {
      RTC_LOG(LS_WARNING) << "<RQSE> Reset pkt history to size: "
                          << number_to_store;
      // Free has to come before Allocate here: Allocate keeps what the vector holds and leaves
      // prev_index_ alone, so without it old packets and an old write position would carry over.
      Free();
    }
    Allocate(number_to_store);
  } else {
    Free();
  }
}

// Serves both the first allocation and growth from PutRtpPacket. The resize keeps existing slots
// at their positions and adds empty ones behind them, so a growing caller must move prev_index_
// itself.
void RtpPacketHistory::Allocate(size_t number_to_store) {
  store_ = true;
  stored_packets_.resize(number_to_store);
  // The added slots are unwritten, so the ring is not full again until its last slot is written.
  // UsedSlots depends on this.
  packet_full_ = false;
  RTC_LOG(LS_INFO) << "<RQSE> rtp history allocate num=" << number_to_store;
}

void RtpPacketHistory::Free() {
  if (!store_)
    return;
  // Destroys the stored packets; copies already handed out are separate objects and live on.
  stored_packets_.clear();
  store_ = false;
  prev_index_ = 0;
  packet_full_ = false;
}

bool RtpPacketHistory::StorePackets() const {
  rtc::CritScope lock(&crit_);
  return store_;
}

// prev_index_ is the slot to be written next, so the newest is the one before it, wrapping from 0
// to the end: in a ring of 600, 0 gives 599. The ring must have slots, since a size of 0 would
// wrap to a huge index; callers check for that first.
uint32_t RtpPacketHistory::NewestIndex() const {
  return prev_index_ == 0 ? static_cast<uint32_t>(stored_packets_.size()) - 1
                          : prev_index_ - 1;
}

// Slots fill upwards from 0, so until the last one is written the used ones are those below
// prev_index_. After growth from 4 to 6 slots prev_index_ is 4 and the ring counts as not full,
// which gives the four old slots.
uint32_t RtpPacketHistory::UsedSlots() const {
  return packet_full_ ? static_cast<uint32_t>(stored_packets_.size())
                      : prev_index_;
}

// Stores the packet in the next slot, growing the ring first if that slot's packet has yet to be
// sent. With `sent` false the send time stays 0, and that zero is what marks the packet as waiting
// until a fetch sets it.
void RtpPacketHistory::PutRtpPacket(std::unique_ptr<RtpPacketToSend> packet,
                                    int32_t storage_type,
                                    bool sent) {
  if (!packet)
    return;
  rtc::CritScope lock(&crit_);
  // An enabled history of no slots has nowhere to put the packet either.
  if (!store_ || stored_packets_.empty()) {
    RTC_LOG(LS_WARNING) << "<RQSE> rtp history not ready ssrc="
                        << packet->Ssrc()
                        << ", seq=" << packet->SequenceNumber();
    return;
  }
  const size_t size = stored_packets_.size();
  const StoredPacket& next = stored_packets_[prev_index_];
  // Growth adds half the size, at least one slot, up to the cap: 1 becomes 2, 4 becomes 6, 600
  // becomes 900. At the cap this is skipped and the waiting packet is overwritten.
  if (next.packet && next.send_time == 0 && size < kMaxCapacity) {
    // That packet still waits in the pacer: grow instead of overwriting it.
    Allocate(std::min<size_t>(std::max(size * 3 / 2, size + 1), kMaxCapacity));
    // Writing continues in the first new slot. If growth began in the middle of the ring, slot
    // order no longer matches the order of puts, which is why FindSeqNumber cannot rely on its
    // guess alone.
    prev_index_ = static_cast<uint32_t>(size);
  }

  const int64_t now = clock_->TimeInMilliseconds();
  // Read before the packet is moved into the slot below, after which the pointer is empty.
  const uint16_t sequence_number = packet->SequenceNumber();
  // The comparison allows for wrap-around, so 2 counts as newer than 65534, and a late packet with
  // an older number does not pull the newest number back.
  if (!has_newest_sequence_number_ ||
      IsNewerSequenceNumber(sequence_number, newest_sequence_number_)) {
    newest_sequence_number_ = sequence_number;
    has_newest_sequence_number_ = true;
  }
  if (packet->capture_time_ms() <= 0)
    packet->set_capture_time_ms(now);

  const uint32_t index = prev_index_;
  // Looked up afresh because growth may have moved the slots, which would leave `next` pointing at
  // freed memory.
  StoredPacket& slot = stored_packets_[index];
  slot.sequence_number = sequence_number;
  slot.send_time = sent ? now : 0;
  slot.storage_type = storage_type;
  // The slot may have held another packet, so its flags and counts start over; otherwise the new
  // packet would inherit the old one's NACK count, padding turns or arrival.
  slot.has_been_retransmitted = false;
  slot.packet = std::move(packet);
  slot.send_cnt = 0;
  slot.total_send_count = 0;
  slot.pad_resend_cnt = 0;
  slot.pad_media_cnt = 0;
  slot.arrived = false;
  // Set at the put even when the packet is still waiting, so the ages used for resends and padding
  // count from here and not from the actual sending.
  slot.first_send_time = now;

  // Zero means no reference yet. The first put sets it; later it moves only when a stale NACK
  // raises the flag.
  if (stale_reference_ms_ == 0)
    stale_reference_ms_ = now;
  const uint32_t last = static_cast<uint32_t>(stored_packets_.size()) - 1;
  if (index == last)
    packet_full_ = true;

  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] PutRtpPacket:: object " << this
                      << " index " << index << " sequence_number "
                      << sequence_number << " has_been_retransmitted "
                      << slot.has_been_retransmitted << " send_cnt "
                      << slot.send_cnt << " send_time " << slot.send_time
                      << " total_send_count " << slot.total_send_count
                      << " first_send_time " << slot.first_send_time
                      << " packet_full_ " << packet_full_;
  // Back to slot 0 after the last slot, where the next put checks whether the oldest packet there
  // has left the pacer.
  prev_index_ = index == last ? 0 : index + 1;
}

// Tries one computed slot, then scans the whole ring. With the newest number 105 in slot 5, number
// 103 is guessed in slot 3. On failure `index` is left untouched.
bool RtpPacketHistory::FindSeqNumber(uint16_t sequence_number,
                                     int32_t* index) const {
  if (stored_packets_.empty())
    return false;
  const int64_t size = static_cast<int64_t>(stored_packets_.size());
  const int64_t start = NewestIndex();
  // One guess from the newest slot; it holds while the ring is in order.
  const int64_t guess = start + (static_cast<int64_t>(sequence_number) -
                                 stored_packets_[start].sequence_number);
  // The sum is done in 64 bits, so a number on the other side of a wrap falls outside the ring
  // instead of aliasing into it. With number 2 in slot 5, looking for 65535 gives 65538 and goes
  // on to the scan.
  if (guess >= 0 && guess < size) {
    const StoredPacket& slot = stored_packets_[guess];
    // The packet check matters because an unwritten slot has number 0 and would otherwise match a
    // search for 0.
    if (slot.sequence_number == sequence_number && slot.packet) {
      *index = static_cast<int32_t>(guess);
      return true;
    }
  }
  for (int64_t i = 0; i < size; ++i) {
    const StoredPacket& slot = stored_packets_[i];
    if (slot.sequence_number == sequence_number && slot.packet) {
      *index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

// Runs the refusals in a fixed order and, on success, stamps the send time and returns a copy. The
// NACK count and the retransmitted flag are changed before the last two refusals, so a fetch
// turned down for degrade mode or age still counts, while its send time stays as it was.
std::unique_ptr<RtpPacketToSend> RtpPacketHistory::GetPacketAndSetSendTime(
    uint16_t sequence_number,
    int64_t min_elapsed_ms,
    bool retransmit,
    bool log) {
  rtc::CritScope lock(&crit_);
  if (!store_)
    return nullptr;
  int32_t index = 0;
  if (!FindSeqNumber(sequence_number, &index)) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> ResendPacket No match for getting seqNum "
                        << sequence_number << " min_elapsed " << min_elapsed_ms
                        << " is_retrx " << retransmit;
    return nullptr;
  }
  StoredPacket& slot = stored_packets_[index];
  const int64_t now = clock_->TimeInMilliseconds();
  if (min_elapsed_ms > 0) {
    // The packet must have been put after the reference and be at least 701 ms old. Moving the
    // reference to now keeps packets put up to this moment from raising the flag again. This comes
    // before the refusals, so a refused fetch can raise it too.
    if (stale_reference_ms_ != 0 &&
        slot.first_send_time > stale_reference_ms_ &&
        now - slot.first_send_time >= kStaleResendMs) {
      stale_resend_flag_ = true;
      stale_reference_ms_ = now;
    }
    // Applies from the second retransmission on; the first is not held back. With 45 ms asked, a
    // resend 30 ms ago is refused and one 45 ms ago passes.
    if (retransmit && slot.has_been_retransmitted &&
        now - slot.send_time < min_elapsed_ms) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> ResendPacket retrun  min_elapsed_time_ms"
                          << min_elapsed_ms;
      return nullptr;
    }
  }
  // A put in the same millisecond as the clean-up counts as cleaned, because of the <=. Fetches
  // that are not retransmissions skip this check.
  if (gray_switches.enable_bbr.load() && retransmit &&
      slot.first_send_time <= last_queue_delete_time_) {
    // The pacer cleaned its queue after this packet was put.
    RTC_LOG(LS_VERBOSE)
        << "<RQSE> nack: skip pkt for video queue delete, pkt->first_send_time:"
        << slot.first_send_time
        << ", last_queue_delete_time:" << last_queue_delete_time_;
    return nullptr;
  }
  if (retransmit) {
    // Comes before the flag and the counts change, so a refused packet of this kind stays a media
    // padding candidate. The pacer can still fetch it with `retransmit` false.
    if (slot.storage_type == kDontRetransmit)
      return nullptr;
    slot.has_been_retransmitted = true;
  }
  // The two counts feed different padding passes: total_send_count above 0 admits the packet to
  // GetBestMediaPaddingSN, while send_cnt sets how often GetBestRetranPaddingSN may choose it.
  if (min_elapsed_ms == 0) {
    ++slot.total_send_count;
  } else {
    ++slot.send_cnt;
    if (log) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> #arq_res ResendPkt sn " << sequence_number
                          << " cnt  " << slot.send_cnt
                          << " time_frome_first_send "
                          << (now - slot.first_send_time) << " handle_p "
                          << this;
    }
    // The count already includes this fetch, so in degrade mode two NACK fetches can be served and
    // the third is refused.
    if (slot.send_cnt >= kDegradeMaxSends && link_status_->degrade_mode) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> nack: skip seq " << sequence_number
                          << " for send_cnt:" << slot.send_cnt;
      return nullptr;
    }
    // A packet exactly max_resend_age_ms old still goes out; one millisecond more and it is
    // refused.
    if (now - slot.first_send_time > link_status_->max_resend_age_ms) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> nack: skip seq " << sequence_number
                          << " for timeout:";
      return nullptr;
    }
  }
  // Arrival is logged but does not stop the fetch; it matters to the media padding walk.
  if (slot.arrived) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] GetPacketAndSetSendTime:: object "
                        << this << " index " << index << " retransmit "
                        << retransmit << " min_elapsed_time_ms "
                        << min_elapsed_ms << " sequence_number "
                        << sequence_number << " has_been_retransmitted "
                        << slot.has_been_retransmitted << " send_cnt "
                        << slot.send_cnt << " send_time " << slot.send_time
                        << " total_send_count " << slot.total_send_count
                        << " first_send_time " << slot.first_send_time
                        << " diff " << (now - slot.first_send_time);
  }
  // A send time other than 0 tells PutRtpPacket that the slot may be overwritten, and starts the
  // minimum wait for the next retransmission.
  slot.send_time = clock_->TimeInMilliseconds();
  return std::make_unique<RtpPacketToSend>(*slot.packet);
}

// Compares the whole packet size, header included, with a strict test, so on a tie the lowest slot
// wins. Asked for 400 with sizes 300 and 500 stored, both are 100 away and the one in the lower
// slot is returned.
int32_t RtpPacketHistory::FindBestFittingPacket(size_t bytes) const {
  if (bytes < static_cast<size_t>(kMinPacketRequestBytes))
    return -1;
  int32_t best = -1;
  size_t best_distance = 0;
  for (size_t i = 0; i < stored_packets_.size(); ++i) {
    const StoredPacket& slot = stored_packets_[i];
    if (!slot.packet)
      continue;
    const size_t size = slot.packet->size();
    const size_t distance = size > bytes ? size - bytes : bytes - size;
    if (best < 0 || distance < best_distance) {
      best = static_cast<int32_t>(i);
      best_distance = distance;
    }
  }
  return best;
}

// Leaves the slot's send time and counts alone, so this copy has no effect on later fetches or
// padding choices.
std::unique_ptr<RtpPacketToSend> RtpPacketHistory::GetBestFittingPacket(
    size_t bytes) {
  rtc::CritScope lock(&crit_);
  if (!store_)
    return nullptr;
  const int32_t index = FindBestFittingPacket(bytes);
  if (index < 0)
    return nullptr;
  return std::make_unique<RtpPacketToSend>(*stored_packets_[index].packet);
}

// Reads the packet's payload size, so the slot must hold a packet; both callers have checked that.
std::string RtpPacketHistory::ItemText(const StoredPacket& slot,
                                       int64_t now) const {
  std::ostringstream text;
  text << "[sn:" << slot.sequence_number << ","
       << "diff:" << (now - slot.first_send_time) << ","
       << "tot_cnt:" << slot.total_send_count << ","
       << "resend_cnt:" << slot.send_cnt << ","
       << "pad_media_cnt:" << slot.pad_media_cnt << ","
       << "pad_resend_cnt:" << slot.pad_resend_cnt << ","
       << "size:" << slot.packet->payload_size() << "],";
  return text.str();
}

// Walks back from the newest packet and appends numbers of retransmitted ones until `bytes` of
// payload are covered or the window ends. Each counted NACK fetch is worth one choice, used up
// through pad_resend_cnt across calls. The list is added to, not cleared, and a `bytes` of 0 or
// less chooses nothing.
int32_t RtpPacketHistory::GetBestRetranPaddingSN(
    std::vector<uint16_t>* sequence_numbers,
    int bytes,
    int avg_rtt_ms) {
  rtc::CritScope lock(&crit_);
  const int64_t now = clock_->TimeInMilliseconds();
  const int64_t window = PaddingWindowMs(avg_rtt_ms);
  const uint32_t used = UsedSlots();
  const size_t ring_size = stored_packets_.size();
  int64_t remaining = bytes;
  size_t chosen = 0;
  size_t steps = 0;
  // The item text is built only when it will be written.
  const bool verbose = rtc::LogMessage::IsLoggable(rtc::LS_VERBOSE);
  std::string items;
  if (used > 0) {
    uint32_t index = NewestIndex();
    // The step limit is needed because `remaining` may never reach 0. It is the ring size, so a
    // part-filled ring can be walked more than once, and a packet NACKed twice can then be chosen
    // twice in one call.
    while (steps < ring_size && remaining > 0) {
      ++steps;
      StoredPacket& slot = stored_packets_[index];
      if (slot.packet) {
        if (now - slot.first_send_time > window)
          break;
        if (slot.has_been_retransmitted &&
            slot.send_cnt > slot.pad_resend_cnt) {
          ++slot.pad_resend_cnt;
          sequence_numbers->push_back(slot.sequence_number);
          ++chosen;
          // May go below 0, as the last packet is taken whole: 100 wanted and 300 taken leaves
          // -200.
          remaining -= static_cast<int64_t>(slot.packet->payload_size());
          if (verbose)
            items += ItemText(slot, now);
        }
      }
      // Wraps to the last used slot, not the end of the ring, so a part-filled ring's unwritten
      // slots are not visited.
      index = index == 0 ? used - 1 : index - 1;
    }
  }
  // Anything chosen counts as success, even if it covers fewer bytes than asked.
  const int32_t result = chosen > 0 ? 0 : -1;
  if (chosen > 0) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] find packet list mode retran :"
                        << " want packet_length " << bytes
                        << " find packet length " << (bytes - remaining)
                        << " left_bytes " << remaining << " prev_index_ "
                        << prev_index_ << " packet counts "
                        << sequence_numbers->size()
                        << " padding_pack_count:" << items;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> [LS_VERBOSE] GetBestRetranPaddingSN this "
                      << this << " ret " << result << " prev_index_ "
                      << prev_index_ << " want packet_length " << bytes
                      << " find packet length " << (bytes - remaining)
                      << " left_bytes " << remaining << " packet counts "
                      << sequence_numbers->size() << " index " << steps;
  return result;
}

// Spreads padding over packets that were paced but not retransmitted, in up to ten rounds from
// newest to oldest. In round r a packet qualifies while its count is below r, so one with fewer
// turns is taken before others get more. Counts last between calls, so a stored packet gets at
// most ten turns.
int32_t RtpPacketHistory::GetBestMediaPaddingSN(
    std::vector<uint16_t>* sequence_numbers,
    int bytes,
    int avg_rtt_ms) {
  rtc::CritScope lock(&crit_);
  const int64_t now = clock_->TimeInMilliseconds();
  const int64_t window = PaddingWindowMs(avg_rtt_ms);
  const uint32_t used = UsedSlots();
  int64_t remaining = bytes;
  size_t chosen = 0;
  size_t steps = 0;
  // The item text is built only when it will be written.
  const bool verbose = rtc::LogMessage::IsLoggable(rtc::LS_VERBOSE);
  std::string items;
  for (int32_t round = 1; round <= 10 && remaining > 0 && used > 0; ++round) {
    uint32_t index = NewestIndex();
    for (uint32_t walked = 0; walked < used && remaining > 0; ++walked) {
      ++steps;
      StoredPacket& slot = stored_packets_[index];
      if (slot.packet) {
        // Older packets, and those the receiver has, are not worth padding.
        if (now - slot.first_send_time > window || slot.arrived)
          break;
        // A packet that a retransmission fetch has marked belongs to GetBestRetranPaddingSN, and
        // one the pacer has not fetched is no candidate yet.
        if (!slot.has_been_retransmitted && slot.total_send_count > 0 &&
            slot.pad_media_cnt < round) {
          ++slot.pad_media_cnt;
          sequence_numbers->push_back(slot.sequence_number);
          ++chosen;
          remaining -= static_cast<int64_t>(slot.packet->payload_size());
          if (verbose)
            items += ItemText(slot, now);
        }
      }
      index = index == 0 ? used - 1 : index - 1;
    }
  }
  const int32_t result = chosen > 0 ? 0 : -1;
  if (chosen > 0) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] find packet list media : "
                        << " want packet_length " << bytes
                        << " find packet length " << (bytes - remaining)
                        << " left_bytes " << remaining << " tmp_ave_rtt "
                        << window << " avg_rtt " << avg_rtt_ms
                        << " prev_index_ " << prev_index_
                        << " padding_pack_count:" << items;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] GetBestMediaPaddingSN this " << this
                      << " ret " << result << " prev_index_ " << prev_index_
                      << " left_bytes " << remaining << " tmp_ave_rtt "
                      << window << " want packet_length " << bytes
                      << " find packet length " << (bytes - remaining)
                      << " left_bytes " << remaining << " packet counts "
                      << sequence_numbers->size() << " index " << steps;
  return result;
}

// Keeps a copy of the largest packet put within the last second, so most calls need no walk. It is
// rebuilt after more than 1000 ms, or when the newest number has run more than 20000 ahead; until
// then larger packets put later are not considered.
void RtpPacketHistory::UpdateBestFittingCandidate() {
  const int64_t now = clock_->TimeInMilliseconds();
  const bool stale = now - last_best_fit_update_ms_ > kBestFitWindowMs;
  // The 16-bit difference carries over a wrap: newest 5 and candidate 65530 are 11 apart.
  const bool far_behind = has_newest_sequence_number_ &&
                          static_cast<uint16_t>(newest_sequence_number_ -
                                                best_fit_sequence_number_) >
                              kBestFitMaxSequenceAdvance;
  if (!stale && !far_behind)
    return;
  best_fit_packet_.reset();
  best_fit_sequence_number_ = 0;
  best_fit_payload_size_ = 0;
  const uint32_t used = UsedSlots();
  if (used > 0) {
    uint32_t index = NewestIndex();
    int32_t best = -1;
    for (uint32_t walked = 0; walked < used; ++walked) {
      const StoredPacket& slot = stored_packets_[index];
      if (slot.packet) {
        if (now - slot.first_send_time > kBestFitWindowMs)
          break;
        // Walking from the newest, so equal sizes keep the newer packet.
        if (best < 0 || slot.packet->payload_size() >
                            stored_packets_[best].packet->payload_size()) {
          best = static_cast<int32_t>(index);
        }
      }
      index = index == 0 ? used - 1 : index - 1;
    }
    if (best >= 0) {
      const StoredPacket& slot = stored_packets_[best];
      // The candidate is a copy of its own, so it stays usable after its slot is overwritten.
      best_fit_packet_ = std::make_unique<RtpPacketToSend>(*slot.packet);
      best_fit_sequence_number_ = slot.sequence_number;
      best_fit_payload_size_ =
          static_cast<uint32_t>(slot.packet->payload_size());
    }
  }
  // Set even when no candidate was found, so an empty result is also kept until one of the two
  // conditions holds.
  last_best_fit_update_ms_ = now;
}

// Fills `bytes` with copies of one packet: 1000 asked with a 400-byte candidate gives three copies
// and 1200 bytes. The empty-ring test also covers a history that is switched off, since Free
// clears the slots.
int32_t RtpPacketHistory::GetBestFittingPackets(
    int bytes,
    std::vector<std::unique_ptr<RtpPacketToSend>>* packets) {
  rtc::CritScope lock(&crit_);
  if (bytes < kMinPacketRequestBytes || stored_packets_.empty()) {
    RTC_LOG(LS_VERBOSE)
        << "<RQSE> [PADDING] GetBestFittingPackets error packretet_length "
        << bytes;
    return -1;
  }
  UpdateBestFittingCandidate();
  // An empty candidate would never use up the bytes: nothing to offer.
  if (!best_fit_packet_ || best_fit_payload_size_ == 0)
    return -1;
  const int64_t now = clock_->TimeInMilliseconds();
  // The caller's list may already hold packets, so the position of the first new one is
  // remembered.
  const size_t first = packets->size();
  int64_t remaining = bytes;
  std::ostringstream items;
  packets->push_back(std::make_unique<RtpPacketToSend>(*best_fit_packet_));
  remaining -= best_fit_payload_size_;
  items << "[sn:" << best_fit_sequence_number_ << ","
        << "size:" << best_fit_payload_size_ << "],";
  while (remaining > 0) {
    // This refers to the packet object, not to its place in the list, so it stays valid when
    // push_back reallocates the vector.
    const RtpPacketToSend& original = *(*packets)[first];
    packets->push_back(std::make_unique<RtpPacketToSend>(original));
    remaining -= static_cast<int64_t>(original.payload_size());
    items << "[copy_sn:" << original.SequenceNumber() << ","
          << "diff:" << (now - original.Timestamp()) << ","
          << "size:" << original.payload_size() << "],";
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] find packet list bestfit :"
                      << " want packet_length " << bytes
                      << " find packet length " << (bytes - remaining)
                      << " left_bytes " << remaining << " prev_index_ "
                      << prev_index_ << " prev_padding_index_ "
                      << prev_padding_index_
                      << " padding_pack_count:" << items.str();
  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] TrySendRedundantPayloads this "
                      << this << " ret " << 0 << " prev_padding_index_ "
                      << prev_padding_index_ << " want packet_length " << bytes
                      << " find packet length " << (bytes - remaining)
                      << " left_bytes " << remaining << " packet size "
                      << (packets->size() - first);
  return 0;
}

// Marks packets reported as received, which ends a media padding walk when it reaches them.
// Numbers no longer stored are skipped, and the mark lasts until the slot is written again.
void RtpPacketHistory::OnPacketArrive(
    const std::vector<PacketArrival>& arrivals) {
  rtc::CritScope lock(&crit_);
  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING]OnPacketArrive::   START";
  for (const PacketArrival& arrival : arrivals) {
    // The reported number is wider than 16 bits; its low 16 bits are the RTP number, so 7 * 65536
    // + 11 means 11.
    const uint16_t sequence_number =
        static_cast<uint16_t>(arrival.sequence_number & 0xFFFF);
    int32_t index = 0;
    if (!FindSeqNumber(sequence_number, &index))
      continue;
    StoredPacket& slot = stored_packets_[index];
    slot.arrived = true;
    RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] OnPacketArrive:: object " << this
                        << " index " << index << " tmp_arrived_index "
                        << (stored_packets_.size() - 1) << " packet.ssrc "
                        << arrival.ssrc << " packet.sequence_number "
                        << sequence_number << " sequence_number "
                        << slot.sequence_number << " has_been_retransmitted "
                        << slot.has_been_retransmitted << " send_cnt "
                        << slot.send_cnt << " send_time " << slot.send_time
                        << " total_send_count " << slot.total_send_count
                        << " first_send_time " << slot.first_send_time
                        << " diff " << (slot.send_time - slot.first_send_time)
                        << " packet size " << stored_packets_.size();
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING]OnPacketArrive::   END";
}

// Reading and clearing happen under one lock, so a raise is reported to a single caller.
bool RtpPacketHistory::TakeStaleResendFlag() {
  rtc::CritScope lock(&crit_);
  const bool flag = stale_resend_flag_;
  stale_resend_flag_ = false;
  return flag;
}

// Ignored while storage is off, so a clean-up in that time leaves the earlier value in place.
void RtpPacketHistory::SetLastQueueDeleteTime(int64_t time_ms) {
  rtc::CritScope lock(&crit_);
  if (store_)
    last_queue_delete_time_ = time_ms;
}

size_t RtpPacketHistory::RingSizeForTesting() const {
  rtc::CritScope lock(&crit_);
  return stored_packets_.size();
}

uint32_t RtpPacketHistory::NextIndexForTesting() const {
  rtc::CritScope lock(&crit_);
  return prev_index_;
}

bool RtpPacketHistory::RingFullForTesting() const {
  rtc::CritScope lock(&crit_);
  return packet_full_;
}

std::vector<RtpPacketHistory::SlotState> RtpPacketHistory::SlotsForTesting()
    const {
  rtc::CritScope lock(&crit_);
  std::vector<SlotState> slots;
  slots.reserve(stored_packets_.size());
  for (const StoredPacket& p : stored_packets_) {
    // Values are matched to SlotState by position. Swapping two neighbouring counts would still
    // compile, so keep this list in the struct's order.
    slots.push_back({p.packet != nullptr, p.sequence_number, p.send_time,
                     p.storage_type, p.has_been_retransmitted, p.send_cnt,
                     p.first_send_time, p.total_send_count, p.pad_resend_cnt,
                     p.pad_media_cnt, p.arrived});
  }
  return slots;
}

}  // namespace webrtc_qos
