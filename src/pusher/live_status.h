// The engine's status read: one record of the whole push (capture, encoders,
// render, the current push's output and the statistics pass's counters),
// read on the pusher queue, in order with push start and stop, so it never
// sees a half-built or half-torn-down pipeline.
#ifndef PUSHER_LIVE_STATUS_H_
#define PUSHER_LIVE_STATUS_H_

#include <string>

#include "pusher/part_host.h"

namespace avcore {
struct LivePushStatusInfo;
}  // namespace avcore

namespace engine {

class StatisticsLooper;

class LiveStatus {
 public:
  // All three outlive the part.
  LiveStatus(PartHost& host, PushView& push, const StatisticsLooper& looper)
      : host_(host), push_(push), looper_(looper) {}
  LiveStatus(const LiveStatus&) = delete;
  LiveStatus& operator=(const LiveStatus&) = delete;

  // From any thread, waits: 0; -4 when not previewing (the record is left
  // alone); -2 for null.
  int GetLiveInfo(avcore::LivePushStatusInfo* info);
  // The Nubo output's trace id; empty without one.
  std::string GetTraceId();

 private:
  // Pusher queue.
  int Read(avcore::LivePushStatusInfo* info);
  // The per-plugin counters the statistics pass selected, as text.
  std::string StatusText();

  PartHost& host_;
  PushView& push_;
  const StatisticsLooper& looper_;
};

}  // namespace engine

#endif  // PUSHER_LIVE_STATUS_H_
