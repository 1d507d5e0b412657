// Sets $HOME for a scope (null unsets it) and restores it afterwards, for
// tests of the dump folders the canceller derives from it.
#ifndef APM_AUDIO_PROCESSING_TESTING_SCOPED_HOME_H_
#define APM_AUDIO_PROCESSING_TESTING_SCOPED_HOME_H_

#include <stdlib.h>

#include <string>

namespace webrtc {

class ScopedHome {
 public:
  explicit ScopedHome(const char* value_or_null) {
    const char* old = getenv("HOME");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    if (value_or_null)
      setenv("HOME", value_or_null, 1);
    else
      unsetenv("HOME");
  }
  ~ScopedHome() {
    if (had_)
      setenv("HOME", old_.c_str(), 1);
    else
      unsetenv("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_TESTING_SCOPED_HOME_H_
