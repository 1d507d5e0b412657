/*
 * Keeps one process-wide flag that says whether signals are recorded with an exception type,
 * raised by Install unless the process is traced and cleared by Uninstall, and maps signal numbers
 * to those types.
 */
#include "crash/tavo_mach_exception_capture.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "crash/tavo_crash_log.h"
#include "platform/foundation/host_facts.h"

namespace avbase {
namespace crash {
namespace {

std::atomic<bool> g_records_types{false};

}  // namespace

MachExceptionCapture::~MachExceptionCapture() {
  if (installed_)
    Uninstall();
}

bool MachExceptionCapture::Install(std::string* error) {
  platform::ProcessRecord record;
  // A failed read of the process record counts as not traced, so the flag is still set.
  if (platform::ReadProcessRecord(getpid(), &record) == 0 && record.traced) {
    CrashLog(2, "Debug running, skip mach exception");
    if (error)
      *error = "Debug running, skip mach exception";
    return true;
  }
  CrashLog(2, "Install Mach Exception handler");
  g_records_types.store(true);
  return true;
}

void MachExceptionCapture::Uninstall() {
  g_records_types.store(false);
  CrashLog(2, "Mach exception handlers uninstalled");
}

bool MachExceptionCapture::RecordsExceptionTypes() {
  return g_records_types.load();
}

int32_t MachExceptionCapture::ExceptionTypeForSignal(int signo) {
  switch (signo) {
    case SIGSEGV:
    case SIGBUS:
      return 1;  // EXC_BAD_ACCESS
    case SIGILL:
      return 2;  // EXC_BAD_INSTRUCTION
    case SIGFPE:
      return 3;  // EXC_ARITHMETIC
    case SIGTRAP:
      return 6;  // EXC_BREAKPOINT
    // Signals without a type of their own end here: SIGABRT, for example, gives 10.
    default:
      return 10;  // EXC_CRASH
  }
}

}  // namespace crash
}  // namespace avbase
