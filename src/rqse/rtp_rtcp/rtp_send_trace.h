// Trace events of the RTP send path, through the base event tracer. Nothing
// is built while the category is disabled (always, unless a tracer is
// installed), so the calls cost one load on the send path.
//
//   SendTrace(kRtpTraceCategory, 'I', "PrepareAndSendPacket", 0,
//             {{"timestamp", ts}, {"seqnum", seq}});
#ifndef RQSE_RTP_RTCP_RTP_SEND_TRACE_H_
#define RQSE_RTP_RTCP_RTP_SEND_TRACE_H_

#include <cstdint>
#include <initializer_list>

#include "base/rtc_base/trace_event.h"

namespace webrtc_qos {

inline constexpr char kRtpTraceCategory[] = "disabled-by-default-webrtc_rtp";
inline constexpr char kMediaTraceCategory[] = "webrtc";

// One argument: an integer, or a string when `text` is set.
struct SendTraceArg {
  SendTraceArg(const char* n, int64_t v) : name(n), value(v) {}
  SendTraceArg(const char* n, const char* t) : name(n), text(t) {}
  const char* name;
  int64_t value = 0;
  const char* text = nullptr;
};

// Phases used: 'I' instant, 'B'/'E' scoped, 'S'/'F' asynchronous begin and
// end, 'T' asynchronous step.
inline void SendTrace(const char* category,
                      char phase,
                      const char* name,
                      uint64_t id,
                      std::initializer_list<SendTraceArg> args = {}) {
  const unsigned char* enabled =
      webrtc::EventTracer::GetCategoryEnabled(category);
  if (!*enabled)
    return;
  constexpr int kMaxArgs = 2;
  const char* names[kMaxArgs] = {};
  unsigned char types[kMaxArgs] = {};
  unsigned long long values[kMaxArgs] = {};
  int count = 0;
  for (const SendTraceArg& arg : args) {
    if (count == kMaxArgs)
      break;
    names[count] = arg.name;
    // 6: a string, 3: a signed integer (the tracer's value types).
    types[count] = arg.text ? 6 : 3;
    values[count] = arg.text ? static_cast<unsigned long long>(
                                   reinterpret_cast<uintptr_t>(arg.text))
                             : static_cast<unsigned long long>(arg.value);
    ++count;
  }
  webrtc::EventTracer::AddTraceEvent(phase, enabled, name, id, count, names,
                                     types, values, 0);
}

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_SEND_TRACE_H_
