// Test support: OpenGL ES on a machine without a display. Call
// UseHeadlessGl() before the first EGL call of a test; it asks Mesa for its
// surfaceless platform when no window system is around. NoGlReason() says
// why a test has no context, for TAVO_REQUIRE_PEERS (testing/peer_check.h):
// CI installs Mesa's EGL, so there a missing context fails the test.
#ifndef PLATFORM_TESTING_HEADLESS_GL_H_
#define PLATFORM_TESTING_HEADLESS_GL_H_

#include <cstdlib>
#include <string>

namespace platform {
namespace testing {

inline void UseHeadlessGl() {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", /*overwrite=*/0);
}

inline std::string NoGlReason(const std::string& detail = "") {
  std::string reason =
      "no OpenGL ES 3 context (Mesa's EGL; scripts/deps.sh installs it)";
  if (!detail.empty())
    reason += ": " + detail;
  return reason;
}

}  // namespace testing
}  // namespace platform

#endif  // PLATFORM_TESTING_HEADLESS_GL_H_
