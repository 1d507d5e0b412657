// Test support: OpenGL ES on a machine without a display. Call
// UseHeadlessGl() before the first EGL call of a test; it asks Mesa for its
// surfaceless platform when no window system is around.
#ifndef PLATFORM_TESTING_HEADLESS_GL_H_
#define PLATFORM_TESTING_HEADLESS_GL_H_

#include <cstdlib>

namespace platform {
namespace testing {

inline void UseHeadlessGl() {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", /*overwrite=*/0);
}

}  // namespace testing
}  // namespace platform

#endif  // PLATFORM_TESTING_HEADLESS_GL_H_
