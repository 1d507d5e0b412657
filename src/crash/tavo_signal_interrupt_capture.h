// The capture of type 0: handlers for the signals that end a process
// (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP).
#ifndef CRASH_TAVO_SIGNAL_INTERRUPT_CAPTURE_H_
#define CRASH_TAVO_SIGNAL_INTERRUPT_CAPTURE_H_

#include <signal.h>

#include <string>

#include "crash/tavo_darwin_crash_capture.h"

namespace avbase {
namespace crash {

class SignalInterruptCapture : public DarwinCrashSubCapture {
 public:
  static constexpr int kSignalCount = 8;
  // In table order.
  static const int kSignals[kSignalCount];

  ~SignalInterruptCapture() override;
  CrashType Type() const override { return kCrashTypeSignal; }
  // Installs every handler it can; true when at least one is in place.
  bool Install(std::string* error) override;

 private:
  void Uninstall();
};

// The handler and its helpers, named as the rest of the system logs them.
class DarwinCrashHandler {
 public:
  static bool install(std::string* error);
  static void uninstall();
  static void singal(int signo, siginfo_t* info, void* ucontext);
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_SIGNAL_INTERRUPT_CAPTURE_H_
