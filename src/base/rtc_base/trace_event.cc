/*
 * Passes trace events to two process-wide hooks and does nothing while they are null. A
 * ScopedTraceEvent looks up its category once, keeps the pointer to the enabled byte and reads
 * that byte both when it opens and when it closes.
 */
#include "base/rtc_base/trace_event.h"

#include <atomic>
#include <cstdint>

namespace webrtc {
namespace {

std::atomic<GetCategoryEnabledPtr> g_get_category_enabled{nullptr};
std::atomic<AddTraceEventPtr> g_add_trace_event{nullptr};

}  // namespace

void SetupEventTracer(GetCategoryEnabledPtr get_category_enabled,
                      AddTraceEventPtr add_trace_event) {
  g_get_category_enabled = get_category_enabled;
  g_add_trace_event = add_trace_event;
}

const unsigned char* EventTracer::GetCategoryEnabled(const char* name) {
  // One load into a local, so the pointer tested is the pointer called even if the hook is
  // replaced meanwhile.
  if (GetCategoryEnabledPtr hook = g_get_category_enabled.load())
    return hook(name);
  // Static because callers keep the address: ScopedTraceEvent still reads through it in its
  // destructor.
  static const unsigned char kDisabled = 0;
  return &kDisabled;
}

void EventTracer::AddTraceEvent(char phase,
                                const unsigned char* category_enabled,
                                const char* name,
                                unsigned long long id,
                                int num_args,
                                const char** arg_names,
                                const unsigned char* arg_types,
                                const unsigned long long* arg_values,
                                unsigned char flags) {
  if (AddTraceEventPtr hook = g_add_trace_event.load()) {
    hook(phase, category_enabled, name, id, num_args, arg_names, arg_types,
         arg_values, flags);
  }
}

ScopedTraceEvent::ScopedTraceEvent(const char* category,
                                   const char* name,
                                   const char* arg_name,
                                   const char* arg_value)
    : enabled_(EventTracer::GetCategoryEnabled(category)), name_(name) {
  if (*enabled_) {
    const char* names[1] = {arg_name};
    const unsigned char types[1] = {6};  // a copied string
    // The string travels as an integer holding its address; the characters are not copied here.
    const unsigned long long values[1] = {static_cast<unsigned long long>(
        reinterpret_cast<uintptr_t>(arg_value))};
    // Without an argument name the count is 0, which tells the hook to ignore the one-element
    // arrays. They live on this stack frame, valid only during the call.
    EventTracer::AddTraceEvent('B', enabled_, name_, 0, arg_name ? 1 : 0, names,
                               types, values, 0);
  }
}

ScopedTraceEvent::~ScopedTraceEvent() {
  if (*enabled_)
    EventTracer::AddTraceEvent('E', enabled_, name_, 0, 0, nullptr, nullptr,
                               nullptr, 0);
}

}  // namespace webrtc
