// Where a task or message was posted from: the function name and
// "file:line", both pointing at static text.
#ifndef BASE_RTC_BASE_LOCATION_H_
#define BASE_RTC_BASE_LOCATION_H_

#include <array>
#include <cstddef>
#include <string>

namespace rtc {

class Location {
 public:
  // Both texts must outlive the location (string literals).
  Location(const char* function_name, const char* file_and_line);
  Location();
  Location(const Location& other);
  Location& operator=(const Location& other);

  const char* function_name() const { return function_name_; }
  const char* file_and_line() const { return file_and_line_; }

  // "function@file:line", at most 255 characters.
  std::string ToString() const;

 private:
  const char* function_name_;
  const char* file_and_line_;
};

namespace internal {

// Compile-time "name:line" from a path: the base name without its
// extension, so that logs do not carry build paths.
template <size_t N>
constexpr std::array<char, N + 12> FileAndLine(const char (&path)[N],
                                               int line) {
  std::array<char, N + 12> out{};
  size_t start = 0;
  size_t end = N - 1;
  for (size_t i = 0; i + 1 < N; ++i) {
    if (path[i] == '/' || path[i] == '\\')
      start = i + 1;
  }
  for (size_t i = N - 1; i > start; --i) {
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  size_t n = 0;
  for (size_t i = start; i < end; ++i)
    out[n++] = path[i];
  out[n++] = ':';
  char digits[12] = {};
  int d = 0;
  unsigned v = line < 0 ? 0u : static_cast<unsigned>(line);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (d > 0)
    out[n++] = digits[--d];
  out[n] = '\0';
  return out;
}

}  // namespace internal
}  // namespace rtc

#define RTC_FROM_HERE_WITH_FUNCTION(function_name)        \
  ::rtc::Location(function_name, []() -> const char* {    \
    static constexpr auto kText =                         \
        ::rtc::internal::FileAndLine(__FILE__, __LINE__); \
    return kText.data();                                  \
  }())

#define RTC_FROM_HERE RTC_FROM_HERE_WITH_FUNCTION(__FUNCTION__)

#endif  // BASE_RTC_BASE_LOCATION_H_
