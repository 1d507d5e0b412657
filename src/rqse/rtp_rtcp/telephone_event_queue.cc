/*
 * Bounded first-in, first-out store: adding, taking and checking each hold lock_ for the whole
 * call, so the size test and list change are one step, but a PendingEvents answer may be outdated
 * once returned.
 */
#include "rqse/rtp_rtcp/telephone_event_queue.h"

namespace webrtc_qos {

TelephoneEventQueue::TelephoneEventQueue() = default;
TelephoneEventQueue::~TelephoneEventQueue() = default;

bool TelephoneEventQueue::AddEvent(const TelephoneEvent& event) {
  rtc::CritScope cs(&lock_);
  if (queue_.size() >= kMaxEvents)
    return false;
  queue_.push_back(event);
  return true;
}

bool TelephoneEventQueue::NextEvent(TelephoneEvent* event) {
  rtc::CritScope cs(&lock_);
  if (queue_.empty())
    return false;
  *event = queue_.front();
  queue_.pop_front();
  return true;
}

bool TelephoneEventQueue::PendingEvents() const {
  rtc::CritScope cs(&lock_);
  return !queue_.empty();
}

}  // namespace webrtc_qos
