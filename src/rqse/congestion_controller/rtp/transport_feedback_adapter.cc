/*
 * Turns transport-wide feedback into per-packet outcomes for the congestion controller and keeps
 * the count of bytes in flight. A packet passes through AddPacket, ProcessSentPacket and
 * ProcessTransportFeedback in that order, and the three steps meet in one history keyed by the
 * unwrapped 64-bit sequence number. Its bytes enter the count once it is both registered and
 * stamped with a send time, and leave when a feedback reaches or passes its number or the record
 * ages out. Arrival times are placed on the local clock through an offset carried from one
 * feedback to the next. A switchable side table links transport-wide ids to RTP sequence numbers
 * and SSRCs.
 */
#include "rqse/congestion_controller/rtp/transport_feedback_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {

namespace {
// Wrap period of the 24-bit reference time counted in 64 ms ticks, µs.
constexpr int64_t kBaseTimeWrapPeriodUs = (int64_t{1} << 24) * 64000;
static_assert(kBaseTimeWrapPeriodUs == 1073741824000);
// One tick of a packet's arrival delta, in µs; four ticks make a millisecond.
constexpr int64_t kDeltaTickUs = 250;

// Newer means less than half the 16-bit range ahead. At exactly half, both directions give 0x8000,
// so the larger number wins; otherwise each of the two would count as newer than the other.
bool IsNewer16(uint16_t v, uint16_t l) {
  const uint16_t diff = static_cast<uint16_t>(v - l);
  if (diff == 0x8000)
    return v > l;
  return diff != 0 && diff < 0x8000;
}
}  // namespace

int64_t SequenceNumberUnwrapper::UnwrapWithoutUpdate(uint16_t value) const {
  if (!last_value_)
    return value;
  const int64_t last = *last_value_;
  const uint16_t low = static_cast<uint16_t>(last & 0xFFFF);
  int64_t delta = static_cast<int64_t>(value) - low;
  // Crossing the wrap forward: last 65535 and value 0 give delta -65535, which becomes 1 and
  // yields 65536.
  if (IsNewer16(value, low)) {
    if (delta < 0)
      delta += 1 << 16;
  } else if (value > low && last + delta - (1 << 16) >= 0) {
    // Crossing the wrap backward: last 65536 and value 65535 give delta 65535, which becomes -1
    // and yields 65535. With last 0 the same step would end at -1, so the condition above leaves
    // the delta positive and the result is 65535.
    delta -= 1 << 16;
  }
  return last + delta;
}

int64_t SequenceNumberUnwrapper::Unwrap(uint16_t value) {
  const int64_t unwrapped = UnwrapWithoutUpdate(value);
  // The reference follows the latest value, not the highest one, so an older number moves it back.
  last_value_ = unwrapped;
  return unwrapped;
}

// Lost packets carry arrival -1 and therefore sort ahead of received ones.
bool PacketFeedbackLess(const PacketFeedback& a, const PacketFeedback& b) {
  return std::tie(a.arrival_time_ms, a.send_time_ms, a.sequence_number) <
         std::tie(b.arrival_time_ms, b.send_time_ms, b.sequence_number);
}

SendTimeHistoryRtp::SendTimeHistoryRtp(webrtc::Clock* clock,
                                       int64_t packet_age_limit_ms)
    : clock_(clock), packet_age_limit_ms_(packet_age_limit_ms) {}

void SendTimeHistoryRtp::AddAndRemoveOld(const PacketFeedback& packet) {
  rtc::CritScope cs(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Records are dropped in sequence order until the first one young enough. The comparison is
  // strict: a record exactly packet_age_limit_ms_ old stays.
  while (!history_.empty() &&
         now_ms - history_.begin()->second.creation_time_ms >
             packet_age_limit_ms_) {
    // Must come before the erase, which destroys the record whose size is subtracted here.
    RemovePacketBytes(history_.begin()->second);
    history_.erase(history_.begin());
  }
  PacketFeedback record = packet;
  record.long_sequence_number =
      seq_num_unwrapper_.Unwrap(packet.sequence_number);
  // A number already in the history keeps its old record, and its bytes are not counted a second
  // time.
  auto [it, inserted] = history_.emplace(record.long_sequence_number, record);
  // A packet without a send time is not in flight yet; OnSentPacket counts it later. One at or
  // below the last acknowledged number is left out, because RemovePacketBytes would refuse to
  // subtract it again.
  if (inserted && record.send_time_ms >= 0 && record.payload_size != 0 &&
      (!last_ack_seq_num_ || *last_ack_seq_num_ < it->first)) {
    in_flight_bytes_ += record.payload_size;
  }
}

// Mirrors the conditions under which bytes were added, so a packet that was never counted, or was
// already subtracted by an acknowledgement, changes nothing. The caller holds lock_.
void SendTimeHistoryRtp::RemovePacketBytes(const PacketFeedback& packet) {
  if (packet.send_time_ms < 0 || packet.payload_size == 0)
    return;
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= packet.long_sequence_number)
    return;
  // The count is unsigned, so it stops at 0 instead of wrapping to a huge value.
  in_flight_bytes_ = in_flight_bytes_ >= packet.payload_size
                         ? in_flight_bytes_ - packet.payload_size
                         : 0;
}

bool SendTimeHistoryRtp::OnSentPacket(uint16_t sequence_number,
                                      int64_t send_time_ms) {
  RTC_LOG(LS_VERBOSE) << " BBRBW sendtime "
                      << " send_time_ms " << send_time_ms << " sequence_number "
                      << sequence_number;
  const int64_t key = seq_num_unwrapper_.Unwrap(sequence_number);
  rtc::CritScope cs(&lock_);
  auto it = history_.find(key);
  if (it == history_.end())
    return false;
  PacketFeedback& record = it->second;
  // Bytes are added on the first valid send time; a repeated notice for the same packet updates
  // the time but not the count.
  const bool newly_sent = record.send_time_ms < 0 && send_time_ms >= 0;
  record.send_time_ms = send_time_ms;
  // If feedback has already passed this number, the packet is treated as settled and stays out of
  // the count.
  if (newly_sent && record.payload_size != 0 &&
      (!last_ack_seq_num_ || *last_ack_seq_num_ < key)) {
    in_flight_bytes_ += record.payload_size;
  }
  return true;
}

std::optional<PacketFeedback> SendTimeHistoryRtp::GetPacket(
    uint16_t sequence_number) const {
  // Reads relative to the current reference without moving it, which keeps the method const. Right
  // after OnSentPacket for the same number it resolves to the same key.
  const int64_t key = seq_num_unwrapper_.UnwrapWithoutUpdate(sequence_number);
  rtc::CritScope cs(&lock_);
  auto it = history_.find(key);
  if (it == history_.end())
    return std::nullopt;
  return it->second;
}

bool SendTimeHistoryRtp::GetFeedback(PacketFeedback* packet, bool remove) {
  const int64_t key = seq_num_unwrapper_.Unwrap(packet->sequence_number);
  // Must precede the erase below: the acknowledgement walks the history and needs this record to
  // subtract its bytes. It also runs for packets reported lost and for numbers no longer in the
  // history, so both advance the acknowledged mark.
  UpdateAckedSeqNum(key);
  rtc::CritScope cs(&lock_);
  auto it = history_.find(key);
  if (it == history_.end())
    return false;
  // The assignment overwrites the whole struct, so the arrival time taken from the feedback is
  // saved and put back. When the lookup fails, the caller's packet stays as it was.
  const int64_t arrival_time_ms = packet->arrival_time_ms;
  *packet = it->second;
  packet->arrival_time_ms = arrival_time_ms;
  // Lost packets are looked up with remove false, so a later feedback can still report them as
  // received.
  if (remove)
    history_.erase(it);
  return true;
}

// Acknowledgement is cumulative: everything up to acked_seq_num leaves the in-flight count,
// received or not. Older or repeated numbers have no effect.
void SendTimeHistoryRtp::UpdateAckedSeqNum(int64_t acked_seq_num) {
  if (last_ack_seq_num_ && *last_ack_seq_num_ >= acked_seq_num)
    return;
  rtc::CritScope cs(&lock_);
  // The walk starts at the previous mark itself, which RemovePacketBytes skips because its bytes
  // are already gone.
  auto it = last_ack_seq_num_ ? history_.lower_bound(*last_ack_seq_num_)
                              : history_.begin();
  for (; it != history_.end() && it->first <= acked_seq_num; ++it)
    RemovePacketBytes(it->second);
  // Set after the loop on purpose: RemovePacketBytes ignores records at or below this mark, so
  // moving it earlier would leave all these bytes in the count.
  last_ack_seq_num_ = acked_seq_num;
}

// Clears the records and the count but keeps the unwrapper and the acknowledged mark, so later
// numbers continue the same 64-bit sequence.
void SendTimeHistoryRtp::Reset() {
  RTC_LOG(LS_VERBOSE) << " SendTimeHistoryRtp::Reset() ";
  rtc::CritScope cs(&lock_);
  history_.clear();
  in_flight_bytes_ = 0;
}

TransportFeedbackAdapterRtp::TransportFeedbackAdapterRtp(webrtc::Clock* clock)
    : send_time_history_(clock, kSendTimeHistoryWindowMs), clock_(clock) {}

TransportFeedbackAdapterRtp::~TransportFeedbackAdapterRtp() = default;

// Null and duplicate registrations are ignored. The pointer is not owned, so an observer has to
// deregister before it is destroyed, and must not change the list from inside a callback, since
// the callbacks run while the list is being iterated.
void TransportFeedbackAdapterRtp::RegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  if (!observer)
    return;
  if (std::find(observers_.begin(), observers_.end(), observer) ==
      observers_.end()) {
    observers_.push_back(observer);
  }
}

void TransportFeedbackAdapterRtp::DeRegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  if (!observer)
    return;
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end())
    observers_.erase(it);
}

void TransportFeedbackAdapterRtp::AddPacket(uint32_t ssrc,
                                            uint16_t sequence_number,
                                            uint64_t length,
                                            const PacingInfo& pacing_info) {
  PacketFeedback record;
  // The creation time drives ageing, so a packet that is registered but never sent expires as
  // well.
  record.creation_time_ms = clock_->TimeInMilliseconds();
  record.sequence_number = sequence_number;
  record.payload_size = length;
  record.pacing_info = pacing_info;
  send_time_history_.AddAndRemoveOld(record);
  for (PacketFeedbackObserver* observer : observers_)
    observer->OnPacketAdded(ssrc, sequence_number);
}

std::optional<SentPacketInfo> TransportFeedbackAdapterRtp::ProcessSentPacket(
    const SentPacketNotice& sent_packet) {
  // Rejects kNoPacketId and anything else that would be cut off by the cast to 16 bits.
  if (sent_packet.packet_id < 0 || sent_packet.packet_id > 0xFFFF)
    return std::nullopt;
  const uint16_t id = static_cast<uint16_t>(sent_packet.packet_id);
  RecordPaddingSent(id, sent_packet.ssrc, sent_packet.rtp_sequence_number);
  send_time_history_.OnSentPacket(id, sent_packet.send_time_ms);
  // The result of OnSentPacket is not needed: a missing record shows up here as nullopt.
  std::optional<PacketFeedback> record = send_time_history_.GetPacket(id);
  if (!record)
    return std::nullopt;
  SentPacketInfo info;
  info.send_time = TimePoint(record->send_time_ms * 1000);
  info.size = ByteCount(static_cast<int64_t>(record->payload_size));
  info.extra = static_cast<int64_t>(record->unacknowledged_data);
  info.sequence_number = record->long_sequence_number;
  // Read after OnSentPacket, so a packet counted there is already included.
  info.data_in_flight = ByteCount(static_cast<int64_t>(GetOutstandingData()));
  return info;
}

void TransportFeedbackAdapterRtp::RecordPaddingSent(uint16_t id,
                                                    uint32_t ssrc,
                                                    uint16_t rtp_seq) {
  if (gray_switches.enable_padding_opt_mode.load() == 0)
    return;
  const size_t index = id % kPaddingRecords;
  // Ids that are equal modulo kPaddingRecords share a slot and the latest one wins; 12 and 2012
  // both land in slot 12. The id is stored so that a reader can tell them apart.
  padding_records_[index] = {rtp_seq, ssrc, clock_->TimeInMilliseconds(), id};
  RTC_LOG(LS_VERBOSE) << "[PADDING] sent twcc_id " << id << " index " << index
                      << " ssrc " << ssrc << " sequence_number " << rtp_seq;
}

std::optional<std::pair<uint16_t, uint32_t>>
TransportFeedbackAdapterRtp::GetPaddingInfo(uint16_t id) {
  if (gray_switches.enable_padding_opt_mode.load() == 0)
    return std::nullopt;
  const size_t index = id % kPaddingRecords;
  const PaddingRecord& r = padding_records_[index];
  // An unused slot holds id 0, so the id alone would match a lookup of 0; the non-zero record time
  // rules that out.
  const bool found = r.transport_sequence_number == id && r.record_time_ms != 0;
  RTC_LOG(LS_VERBOSE) << "[PADDING] get twcc_id " << id << " index " << index
                      << " ssrc " << (found ? r.ssrc : 0) << " sequence_number "
                      << (found ? r.rtp_sequence_number : 0) << " ret "
                      << found;
  if (!found)
    return std::nullopt;
  return std::make_pair(r.rtp_sequence_number, r.ssrc);
}

std::vector<PacketFeedback>
TransportFeedbackAdapterRtp::GetPacketFeedbackVector(
    const rtcp::TransportFeedback& feedback) {
  const int64_t base_us = feedback.GetBaseTimeUs();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // The first feedback, or the first after Reset, anchors the remote reference time to the local
  // clock. Later ones move the offset by the change in reference time, not by local time.
  if (last_timestamp_us_ == -1) {
    current_offset_ms_ = now_ms;
  } else {
    // The reference time wraps, so the shortest of the three possible distances is taken. From the
    // last tick to 0 the raw delta is -1073741760000 µs; adding the period gives 64000, a step of
    // 64 ms forward.
    int64_t delta = base_us - last_timestamp_us_;
    if (std::llabs(delta - kBaseTimeWrapPeriodUs) < std::llabs(delta))
      delta -= kBaseTimeWrapPeriodUs;
    else if (std::llabs(delta + kBaseTimeWrapPeriodUs) < std::llabs(delta))
      delta += kBaseTimeWrapPeriodUs;
    current_offset_ms_ += delta / 1000;
  }
  // Stored before the empty check below, so a feedback without packets still moves the time base.
  last_timestamp_us_ = base_us;

  std::vector<PacketFeedback> result;
  if (feedback.GetPacketStatusCount() == 0)
    return result;
  result.reserve(feedback.GetPacketStatusCount());
  uint16_t seq = feedback.GetBaseSequence();
  int64_t offset_us = 0;
  size_t failed = 0;
  // Appends a record even when the lookup fails. Its send time then stays -1, which
  // ProcessTransportFeedback uses to separate it from known packets.
  auto lookup = [&](uint16_t sequence_number, int64_t arrival_ms, bool remove) {
    PacketFeedback record;
    record.arrival_time_ms = arrival_ms;
    record.sequence_number = sequence_number;
    record.creation_time_ms = -1;
    record.send_time_ms = -1;
    if (!send_time_history_.GetFeedback(&record, remove))
      ++failed;
    result.push_back(record);
  };
  for (const auto& packet : feedback.GetReceivedPackets()) {
    // Numbers skipped between received packets are reported as lost, with arrival -1. The 16-bit
    // counter wraps by itself, so a gap over 65535 works. Numbers after the last received packet
    // yield no record.
    while (seq != packet.sequence_number()) {
      lookup(seq, -1, false);
      ++seq;
    }
    // Deltas are summed in µs and divided afterwards. Two deltas of 3 ticks make 1500 µs, or 1 ms,
    // whereas rounding each 750 µs first would give 0.
    offset_us += static_cast<int64_t>(packet.delta_ticks()) * kDeltaTickUs;
    lookup(packet.sequence_number(), current_offset_ms_ + offset_us / 1000,
           true);
    ++seq;
  }
  if (failed > 0) {
    RTC_LOG(LS_INFO) << "Failed to lookup send time for " << failed << " packet"
                     << (failed > 1 ? "s" : "")
                     << ". Send time history too small?";
  }
  return result;
}

void TransportFeedbackAdapterRtp::OnTransportFeedback(
    const rtcp::TransportFeedback& feedback) {
  // Kept in sequence order for GetTransportFeedbackVector; observers see this same order, and are
  // called even when the vector is empty.
  last_packet_feedback_vector_ = GetPacketFeedbackVector(feedback);
  for (PacketFeedbackObserver* observer : observers_)
    observer->OnPacketFeedbackVector(last_packet_feedback_vector_);
}

std::optional<FeedbackReport>
TransportFeedbackAdapterRtp::ProcessTransportFeedback(
    const rtcp::TransportFeedback& feedback) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  RTC_LOG(LS_VERBOSE) << " BBRBW acktime "
                      << " feedback_time_ms " << now_ms;
  // Must be read before OnTransportFeedback, whose lookups take acknowledged bytes out of the
  // count.
  const uint64_t prior_in_flight = GetOutstandingData();
  OnTransportFeedback(feedback);
  if (last_packet_feedback_vector_.empty())
    return std::nullopt;
  // Sorting works on a copy, so the stored vector keeps its order.
  std::vector<PacketFeedback> sorted = last_packet_feedback_vector_;
  std::sort(sorted.begin(), sorted.end(), PacketFeedbackLess);

  FeedbackReport report;
  for (const PacketFeedback& record : sorted) {
    // Infinity marks a packet as lost for the consumer of the report.
    const int64_t receive_us = record.arrival_time_ms == -1
                                   ? kPlusInfinity
                                   : record.arrival_time_ms * 1000;
    // Covers both failed lookups and packets registered but not yet stamped as sent.
    if (record.send_time_ms == -1) {
      // Arrivals without a send time ride in the owner's list.
      report.owner_list.push_back(receive_us);
      continue;
    }
    PacketOutcome outcome;
    SentPacketInfo& sent = outcome.sent_packet;
    sent.send_time = TimePoint(record.send_time_ms * 1000);
    sent.size = ByteCount(static_cast<int64_t>(record.payload_size));
    sent.extra = static_cast<int64_t>(record.unacknowledged_data);
    sent.pacing_info[0] = record.pacing_info.send_bitrate_bps;
    sent.pacing_info[1] = record.pacing_info.cluster_id;
    sent.pacing_info[2] = record.pacing_info.min_probes;
    sent.pacing_info[3] = record.pacing_info.min_bytes;
    sent.sequence_number = record.long_sequence_number;
    // Without a matching table entry the media fields keep their defaults.
    if (auto padding = GetPaddingInfo(record.sequence_number)) {
      sent.media_sequence = padding->first;
      sent.media_key = padding->second;
    }
    outcome.receive_time = TimePoint(receive_us);
    report.packets.push_back(outcome);
  }
  report.feedback_time = TimePoint(now_ms * 1000);
  report.prior_in_flight = ByteCount(static_cast<int64_t>(prior_in_flight));
  report.data_in_flight = ByteCount(static_cast<int64_t>(GetOutstandingData()));
  report.feedback_sequence = feedback.GetFeedbackSequenceNumber();
  RTC_LOG(LS_VERBOSE) << "[PADDING]BBRBW acktime "
                      << " msg.feedback_time " << ToMs(report.feedback_time);
  return report;
}

std::vector<PacketFeedback>
TransportFeedbackAdapterRtp::GetTransportFeedbackVector() const {
  return last_packet_feedback_vector_;
}

uint64_t TransportFeedbackAdapterRtp::GetOutstandingData() const {
  return send_time_history_.GetOutstandingData();
}

// Setting last_timestamp_us_ to -1 makes the next feedback anchor to the local clock again.
// Registered observers stay.
void TransportFeedbackAdapterRtp::Reset() {
  current_offset_ms_ = -1;
  last_timestamp_us_ = -1;
  send_time_history_.Reset();
  last_packet_feedback_vector_.clear();
  padding_records_.fill(PaddingRecord{});
}

}  // namespace webrtc_qos
