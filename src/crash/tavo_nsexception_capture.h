// The capture of type 2: uncaught exceptions. A C++ exception that no
// handler catches ends in std::terminate with the stack still at the throw
// site, so a terminate handler reports it with the exception's type as the
// name and what() as the reason.
#ifndef CRASH_TAVO_NSEXCEPTION_CAPTURE_H_
#define CRASH_TAVO_NSEXCEPTION_CAPTURE_H_

#include <string>

#include "crash/tavo_darwin_crash_capture.h"

namespace avbase {
namespace crash {

class NSExceptionCapture : public DarwinCrashSubCapture {
 public:
  ~NSExceptionCapture() override;
  CrashType Type() const override { return kCrashTypeUncaughtException; }
  bool Install(std::string* error) override;

  // Puts the saved handler back when ours is the one in place.
  static void Uninstall();
  [[noreturn]] static void OnTerminate();
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_NSEXCEPTION_CAPTURE_H_
