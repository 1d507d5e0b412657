// The object runtime's autorelease pool, pushed on construction and popped
// on destruction around work that makes short-lived objects (model runs).
// Linux has no such pool: the scope marks the place and does nothing.
#ifndef PLATFORM_FOUNDATION_AUTORELEASE_SCOPE_H_
#define PLATFORM_FOUNDATION_AUTORELEASE_SCOPE_H_

namespace platform {

class AutoreleaseScope {
 public:
  AutoreleaseScope() = default;
  ~AutoreleaseScope() = default;
  AutoreleaseScope(const AutoreleaseScope&) = delete;
  AutoreleaseScope& operator=(const AutoreleaseScope&) = delete;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_AUTORELEASE_SCOPE_H_
