/*
 * Hands out the capture for a crash type, reusing one that is still alive and otherwise building
 * and installing a new one. The registry holds weak references, so it never extends a capture's
 * life: once the last owner lets go, the next request finds an expired entry and builds afresh. A
 * capture is entered only after its install succeeded. Calls must not overlap, as the map is used
 * without a lock.
 */
#include <map>
#include <memory>

#include "crash/tavo_crash_log.h"
#include "crash/tavo_darwin_crash_capture.h"
#include "crash/tavo_mach_exception_capture.h"
#include "crash/tavo_new_error_capture.h"
#include "crash/tavo_nsexception_capture.h"
#include "crash/tavo_signal_interrupt_capture.h"

namespace avbase {
namespace crash {
namespace {

// Ownership stays with the capture object; the registry only lets a second
// request for a type reuse a live capture.
std::map<CrashType, std::weak_ptr<DarwinCrashSubCapture>>& Registry() {
  static auto* const registry =
      new std::map<CrashType, std::weak_ptr<DarwinCrashSubCapture>>();
  return *registry;
}

}  // namespace

std::shared_ptr<DarwinCrashSubCapture> CreateSubCapture(CrashType type,
                                                        std::string* error) {
  auto& registry = Registry();
  auto it = registry.find(type);
  if (it != registry.end()) {
    if (auto live = it->second.lock()) {
      CrashLog(1, "Create capture for crash type:%d from crash",
               static_cast<int>(type));
      return live;
    }
    // The entry outlived its capture; erasing it now leaves nothing stale behind should the
    // install below fail.
    registry.erase(it);
  }
  std::shared_ptr<DarwinCrashSubCapture> capture;
  switch (type) {
    case kCrashTypeSignal:
      capture = std::make_shared<SignalInterruptCapture>();
      break;
    case kCrashTypeNewHandler:
      capture = std::make_shared<NewErrorCapture>();
      break;
    case kCrashTypeUncaughtException:
      capture = std::make_shared<NSExceptionCapture>();
      break;
    case kCrashTypeMachException:
      capture = std::make_shared<MachExceptionCapture>();
      break;
    default:
      CrashLog(4, "Can not found capture for crash type: %d",
               static_cast<int>(type));
      return nullptr;
  }
  std::string local_error;
  // After a failed install the flag stays false, so the destructor that runs on return does not
  // uninstall what was never put in place.
  capture->set_installed(capture->Install(&local_error));
  if (capture->installed()) {
    CrashLog(2, "Create capture for crash type:%d SUCCESS",
             static_cast<int>(type));
    registry[type] = capture;
    return capture;
  }
  CrashLog(4, "Setup capture for crash type: %d ERROR! %s",
           static_cast<int>(type), local_error.c_str());
  if (error)
    *error = local_error;
  return nullptr;
}

}  // namespace crash
}  // namespace avbase
