#include "crash/tavo_nsexception_capture.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <typeinfo>

#include "crash/crash_arena.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_report_writer.h"
#include "crash/tavo_darwin_crash_info.h"

namespace avbase {
namespace crash {
namespace {

std::terminate_handler g_nsexception_previous = nullptr;

// A terminate handler must not return: hand over to the handler that was
// there before (which ends the process), and abort should it return.
[[noreturn]] void Chain() {
  std::terminate_handler previous = g_nsexception_previous;
  NSExceptionCapture::Uninstall();
  if (previous)
    previous();
  abort();
}

}  // namespace

NSExceptionCapture::~NSExceptionCapture() {
  if (installed_)
    Uninstall();
}

bool NSExceptionCapture::Install(std::string*) {
  std::terminate_handler current = std::get_terminate();
  if (current != &NSExceptionCapture::OnTerminate)
    g_nsexception_previous = current;
  std::set_terminate(&NSExceptionCapture::OnTerminate);
  return true;
}

void NSExceptionCapture::Uninstall() {
  if (std::get_terminate() != &NSExceptionCapture::OnTerminate)
    return;
  std::set_terminate(g_nsexception_previous);
  g_nsexception_previous = nullptr;
}

void NSExceptionCapture::OnTerminate() {
  DarwinCrashCapture& capture = DarwinCrashCapture::Instance();
  std::exception_ptr current = std::current_exception();
  // std::terminate called without an exception in flight is not ours to
  // report.
  if (!current)
    Chain();
  if (!capture.TryClaimCrash()) {
    CrashLog(4, "TavoNSExceptionHandler::already had crash happend");
    Chain();
  }

  char name[256] = "unknown";
  char reason[512] = "";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = -1;
    char* demangled =
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    snprintf(name, sizeof(name), "%s",
             status == 0 && demangled ? demangled : type->name());
    free(demangled);
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    snprintf(reason, sizeof(reason), "%s", e.what());
  } catch (...) {
  }
  CrashLog(2,
           "TavoNSExceptionHandler::exception happend with name: %s, reason: "
           "%s",
           name, reason);

  bool written = false;
  if (CrashArena* arena = capture.arena()) {
    arena->Reset();
    try {
      // The throw site is still on the stack: nothing has been unwound.
      CrashLines backtrace = DarwinCrashInfo::CaptureLiveBacktrace(1, arena);
      CrashString extra("Application Specific Information:\n", arena);
      char line[1024];
      snprintf(line, sizeof(line),
               "*** Terminating app due to uncaught exception '%s', reason: "
               "'%s'\n",
               name, reason);
      extra += line;
      written = HandleCrash(kCrashTypeUncaughtException, backtrace, extra);
    } catch (const std::bad_alloc&) {
    }
  }
  if (written) {
    capture.FinishCrashHandling();
  } else {
    // The SIGABRT that follows may still be reported.
    capture.ReleaseCrashClaim();
  }
  Chain();
}

}  // namespace crash
}  // namespace avbase
