// The capture of type 3. The mobile OS reports a fault first as a kernel
// exception on a port, then as a signal; this system has no exception
// ports, so the capture installs nothing and lets the signal handler record
// the exception type the fault stands for (bad access, bad instruction,
// arithmetic, breakpoint). Under a debugger nothing is recorded, as the
// port is never set there, and reports keep the crash exception type.
#ifndef CRASH_TAVO_MACH_EXCEPTION_CAPTURE_H_
#define CRASH_TAVO_MACH_EXCEPTION_CAPTURE_H_

#include <string>

#include "crash/tavo_darwin_crash_capture.h"

namespace avbase {
namespace crash {

class MachExceptionCapture : public DarwinCrashSubCapture {
 public:
  ~MachExceptionCapture() override;
  CrashType Type() const override { return kCrashTypeMachException; }
  // Logs "Debug running, skip mach exception" when traced; succeeds
  // either way.
  bool Install(std::string* error) override;

  // Whether the signal handler records exception types for kernel faults.
  static bool RecordsExceptionTypes();
  // The exception type a kernel-raised signal stands for (EXC_CRASH, 10,
  // for others).
  static int32_t ExceptionTypeForSignal(int signo);

 private:
  void Uninstall();
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_MACH_EXCEPTION_CAPTURE_H_
