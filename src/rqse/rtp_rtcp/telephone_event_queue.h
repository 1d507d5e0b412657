#ifndef RQSE_RTP_RTCP_TELEPHONE_EVENT_QUEUE_H_
#define RQSE_RTP_RTCP_TELEPHONE_EVENT_QUEUE_H_

#include <cstdint>
#include <list>

#include "base/rtc_base/critical_section.h"

namespace webrtc_qos {

struct TelephoneEvent {
  uint16_t duration_ms = 0;
  uint8_t payload_type = 0;
  uint8_t key = 0;
  uint8_t level = 0;
};

// The audio sender's queue of telephone events, oldest first, at most 20:
// events are added on the caller's thread and taken on the sender's.
class TelephoneEventQueue {
 public:
  static constexpr size_t kMaxEvents = 20;

  TelephoneEventQueue();
  ~TelephoneEventQueue();

  // False, and the event dropped, when 20 are queued.
  bool AddEvent(const TelephoneEvent& event);
  // Takes the oldest; false when empty.
  bool NextEvent(TelephoneEvent* event);
  bool PendingEvents() const;

 private:
  rtc::CriticalSection lock_;
  std::list<TelephoneEvent> queue_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_TELEPHONE_EVENT_QUEUE_H_
