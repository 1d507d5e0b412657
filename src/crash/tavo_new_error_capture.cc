#include "crash/tavo_new_error_capture.h"

#include <new>

#include "crash/crash_arena.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_report_writer.h"
#include "crash/tavo_darwin_crash_info.h"

namespace avbase {
namespace crash {
namespace {

std::new_handler g_previous = nullptr;

}  // namespace

NewErrorCapture::~NewErrorCapture() {
  if (installed_)
    Uninstall();
}

bool NewErrorCapture::Install(std::string*) {
  std::new_handler current = std::get_new_handler();
  if (current != &NewErrorCapture::OnNewFailure)
    g_previous = current;
  std::set_new_handler(&NewErrorCapture::OnNewFailure);
  return true;
}

void NewErrorCapture::Uninstall() {
  if (std::get_new_handler() != &NewErrorCapture::OnNewFailure)
    return;
  std::set_new_handler(g_previous);
  g_previous = nullptr;
}

void NewErrorCapture::OnNewFailure() {
  DarwinCrashCapture& capture = DarwinCrashCapture::Instance();
  if (!capture.TryClaimCrash()) {
    CrashLog(4, "TavoNewErrorHandler::already had crash happend");
    // Returning would make the allocation retry into this handler for as
    // long as the claim is held: act as if there were no handler of ours.
    if (std::new_handler previous = g_previous) {
      previous();
      return;
    }
    throw std::bad_alloc();
  }
  CrashLog(2, "TavoNewErrorHandler::new error happend");
  bool written = false;
  if (CrashArena* arena = capture.arena()) {
    arena->Reset();
    try {
      CrashLines backtrace = DarwinCrashInfo::CaptureLiveBacktrace(1, arena);
      if (backtrace.empty()) {
        CrashLog(4,
                 "TavoNewErrorHandler::new error happend, but got backtrace "
                 "error");
      } else {
        written = HandleCrash(kCrashTypeNewHandler, backtrace, "");
      }
    } catch (const std::bad_alloc&) {
    }
  }
  std::new_handler previous = g_previous;
  if (previous)
    previous();
  // The saved handler, as it is after that call, takes over; the failed
  // allocation is retried under it (and throws std::bad_alloc without one).
  std::set_new_handler(g_previous);
  g_previous = nullptr;
  if (written)
    capture.FinishCrashHandling();
  else
    capture.ReleaseCrashClaim();
}

}  // namespace crash
}  // namespace avbase
