// Trace hooks of the real-time stack. The SDK installs no tracer, so every
// category reads as disabled and callers skip building trace events; a
// program (or a test) may install one with SetupEventTracer.
#ifndef BASE_RTC_BASE_TRACE_EVENT_H_
#define BASE_RTC_BASE_TRACE_EVENT_H_

#include <cstdint>

namespace webrtc {

using GetCategoryEnabledPtr = const unsigned char* (*)(const char* name);
using AddTraceEventPtr = void (*)(char phase,
                                  const unsigned char* category_enabled,
                                  const char* name,
                                  unsigned long long id,
                                  int num_args,
                                  const char** arg_names,
                                  const unsigned char* arg_types,
                                  const unsigned long long* arg_values,
                                  unsigned char flags);

// Installs the tracer's two hooks process-wide; nulls uninstall it. Install
// it before the threads that trace start, and remove it after they end.
void SetupEventTracer(GetCategoryEnabledPtr get_category_enabled,
                      AddTraceEventPtr add_trace_event);

class EventTracer {
 public:
  // Pointer to a byte that is non-zero while `name` is enabled.
  static const unsigned char* GetCategoryEnabled(const char* name);

  static void AddTraceEvent(char phase,
                            const unsigned char* category_enabled,
                            const char* name,
                            unsigned long long id,
                            int num_args,
                            const char** arg_names,
                            const unsigned char* arg_types,
                            const unsigned long long* arg_values,
                            unsigned char flags);
};

// Opens a trace event when constructed and closes it (phase 'E') when
// destroyed, both only while the category is enabled.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(const char* category,
                   const char* name,
                   const char* arg_name = nullptr,
                   const char* arg_value = nullptr);
  ~ScopedTraceEvent();

 private:
  const unsigned char* enabled_;
  const char* name_;
};

}  // namespace webrtc

#endif  // BASE_RTC_BASE_TRACE_EVENT_H_
