// The capture of type 1: allocation failures, through the standard
// library's new-handler.
#ifndef CRASH_TAVO_NEW_ERROR_CAPTURE_H_
#define CRASH_TAVO_NEW_ERROR_CAPTURE_H_

#include <string>

#include "crash/tavo_darwin_crash_capture.h"

namespace avbase {
namespace crash {

class NewErrorCapture : public DarwinCrashSubCapture {
 public:
  ~NewErrorCapture() override;
  CrashType Type() const override { return kCrashTypeNewHandler; }
  bool Install(std::string* error) override;

  // Puts the saved new-handler back when ours is the one in place.
  static void Uninstall();
  static void OnNewFailure();
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_NEW_ERROR_CAPTURE_H_
