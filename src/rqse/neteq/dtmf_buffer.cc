/*
 * Keeps telephone events in a list sorted by start timestamp and answers which one plays at a
 * given time. A payload goes through ParseEvent, which touches no buffer state, then InsertEvent,
 * which checks ranges and merges repeats before adding. GetEvent walks the list from the oldest
 * and erases events that are over, so a lookup changes the buffer.
 */
#include "rqse/neteq/dtmf_buffer.h"

#include <algorithm>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"

namespace webrtc_qos {

DtmfBuffer::DtmfBuffer(int fs_hz) {
  SetSampleRate(fs_hz);
}

DtmfBuffer::~DtmfBuffer() = default;

void DtmfBuffer::Flush() {
  buffer_.clear();
}

int DtmfBuffer::ParseEvent(uint32_t rtp_timestamp,
                           const uint8_t* payload,
                           size_t payload_length_bytes,
                           DtmfEvent* event) {
  RTC_CHECK(payload);
  RTC_CHECK(event);
  if (payload_length_bytes < 4) {
    RTC_LOG(LS_WARNING) << "<RQSE> ParseEvent payload too short";
    return kPayloadTooShort;
  }
  event->event_no = payload[0];
  event->end_bit = (payload[1] & 0x80) != 0;
  event->volume = payload[1] & 0x3F;
  // High byte first: 0x01, 0x40 gives 320.
  event->duration = payload[2] << 8 | payload[3];
  event->timestamp = rtp_timestamp;
  return kOK;
}

int DtmfBuffer::InsertEvent(const DtmfEvent& event) {
  // The casts turn negatives into huge values, so one comparison covers both ends. Duration 0
  // wraps to 0xFFFFFFFF and is refused; 65535 becomes 65534 and passes.
  if (static_cast<unsigned>(event.event_no) > 15 ||
      static_cast<unsigned>(event.volume) > 63 ||
      static_cast<unsigned>(event.duration) - 1u > 65534u) {
    RTC_LOG(LS_WARNING) << "<RQSE> InsertEvent invalid parameters";
    return kInvalidEventParameters;
  }
  for (auto it = buffer_.begin(); it != buffer_.end(); ++it) {
    if (MergeEvents(it, event))
      return kOK;
  }
  buffer_.push_back(event);
  buffer_.sort(CompareEvents);  // stable
  return kOK;
}

bool DtmfBuffer::GetEvent(uint32_t current_timestamp, DtmfEvent* event) {
  // Positions are distances from the event's start taken modulo 2^32, so
  // an event that straddles the timestamp wrap is still found (plain
  // unsigned comparisons would call it over before it began).
  auto it = buffer_.begin();
  while (it != buffer_.end()) {
    // For an event at 0xFFFFFF00 and a current timestamp of 0x10, this is 0x110, or 272 samples.
    const uint32_t offset = current_timestamp - it->timestamp;
    const bool before_start = offset >= 0x80000000u;
    uint32_t length = static_cast<uint32_t>(it->duration);
    bool next_available = false;
    if (!it->end_bit) {
      length += static_cast<uint32_t>(max_extrapolation_samples_);
      auto next = std::next(it);
      if (next != buffer_.end()) {
        // Played on past its duration, but not into the next event.
        length = std::min(length, next->timestamp - it->timestamp);
        next_available = true;
      }
    }
    if (!before_start && offset <= length) {
      if (event)
        *event = *it;
      // An ended event goes with its last frame: 800 samples long at 8 kHz, it is erased from
      // offset 720 on. Without the end bit it stays, as later packets may still lengthen it.
      if (it->end_bit &&
          offset + static_cast<uint32_t>(frame_len_samples_) >= length) {
        buffer_.erase(it);
      }
      return true;
    }
    if (!before_start) {  // past its end
      // Also holds for an ended event with a successor: it is handed out once though over, then
      // erased.
      if (!next_available) {
        if (event)
          *event = *it;
        buffer_.erase(it);
        return true;
      }
      it = buffer_.erase(it);
      continue;
    }
    ++it;
  }
  return false;
}

size_t DtmfBuffer::Length() const {
  return buffer_.size();
}

bool DtmfBuffer::Empty() const {
  return buffer_.empty();
}

int DtmfBuffer::SetSampleRate(int fs_hz) {
  if (fs_hz != 8000 && fs_hz != 16000 && fs_hz != 32000 && fs_hz != 48000)
    return kInvalidSampleRate;
  // 70 ms, and below it 10 ms: 560 and 80 samples at 8 kHz.
  max_extrapolation_samples_ = 7 * fs_hz / 100;
  frame_len_samples_ = fs_hz / 100;
  return kOK;
}

bool DtmfBuffer::CompareEvents(const DtmfEvent& a, const DtmfEvent& b) {
  if (a.timestamp == b.timestamp)
    return a.event_no < b.event_no;
  // With a at 0xFFFFFF00 and b at 0x100 the difference is 0x200, so a comes first. The order is
  // consistent while the buffered timestamps lie within half the range.
  return static_cast<uint32_t>(b.timestamp - a.timestamp) < 0x7FFFFFFFu;
}

bool DtmfBuffer::MergeEvents(std::list<DtmfEvent>::iterator it,
                             const DtmfEvent& event) {
  if (it->event_no != event.event_no || it->timestamp != event.timestamp)
    return false;
  // Runs before the end bit is copied, so the end packet's own duration counts: 400, then 800 with
  // the end bit, gives 800, and a later 1200 is ignored.
  if (!it->end_bit)
    it->duration = std::max(event.duration, it->duration);
  if (event.end_bit)
    it->end_bit = true;
  return true;
}

}  // namespace webrtc_qos
