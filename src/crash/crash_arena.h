// Memory reserved before a crash for composing its report. Crash handlers
// may interrupt the allocator itself, so everything they build (strings,
// lists, maps of the report) comes from here instead of the heap: a bump
// pointer over pages mapped at install, reset for each report.
#ifndef CRASH_CRASH_ARENA_H_
#define CRASH_CRASH_ARENA_H_

#include <cstddef>
#include <memory_resource>

namespace avbase {
namespace crash {

class CrashArena : public std::pmr::memory_resource {
 public:
  // Maps `capacity` bytes (committed only as they are touched).
  explicit CrashArena(size_t capacity);
  ~CrashArena() override;
  CrashArena(const CrashArena&) = delete;
  CrashArena& operator=(const CrashArena&) = delete;

  bool ok() const { return base_ != nullptr; }
  // Forgets every allocation; the memory is reused by the next report.
  void Reset() { used_ = 0; }
  size_t used() const { return used_; }

 private:
  // Throws std::bad_alloc when the region is used up; the report writer
  // catches it and gives up that report.
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(
      const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  char* base_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_ARENA_H_
