// How the audio processing module stops the process when an internal
// invariant breaks. The echo canceller core, the sparse FIR filter and the
// band-splitting filter bank report through CheckFailure (a multi-line
// report on standard error); the plain signal-processing units use the
// platform's assertion report. Neither returns.
#ifndef APM_AUDIO_PROCESSING_COMMON_CHECK_FAILURE_H_
#define APM_AUDIO_PROCESSING_COMMON_CHECK_FAILURE_H_

#include <sstream>
#include <string>

namespace vantel_apm {

class CheckFailure {
 public:
  // A report that starts with the header naming `file` and `line`.
  CheckFailure(const char* file, int line);
  // The same, followed by "Check failed: " and `check_text`. Takes the text
  // built by CheckOpMessage (and frees it); may be null.
  CheckFailure(const char* file, int line, std::string* check_text);
  CheckFailure(const char* file, int line, const char* check_text);
  CheckFailure(const CheckFailure&) = delete;
  CheckFailure& operator=(const CheckFailure&) = delete;
  // Writes the report to standard error and aborts.
  [[noreturn]] ~CheckFailure();

  std::ostream& stream() { return stream_; }

 private:
  void Header(const char* file, int line);
  void CheckText(const std::string& text);

  std::ostringstream stream_;
};

// "<condition> (<a> vs. <b>)", newly allocated; CheckFailure takes it.
std::string* CheckOpMessage(long long a, long long b, const char* condition);

// The platform's assertion report: prints the expression with function,
// file and line, then aborts.
[[noreturn]] void AssertionFailed(const char* expression,
                                  const char* file,
                                  int line,
                                  const char* function);

namespace internal {
// Lets the macros below discard the stream in a conditional expression.
struct Voidify {
  void operator&(std::ostream&) {}
};
}  // namespace internal

}  // namespace vantel_apm

// Fatal checks of the echo canceller core, the sparse filter and the filter
// bank; the stream takes an optional message.
#define APM_CHECK(condition)                                                   \
  (condition) ? static_cast<void>(0)                                           \
              : ::vantel_apm::internal::Voidify() &                            \
                    ::vantel_apm::CheckFailure(__FILE__, __LINE__, #condition) \
                        .stream()

#define APM_CHECK_OP(a, op, b)                                                 \
  ((a)op(b)) ? static_cast<void>(0)                                            \
             : ::vantel_apm::internal::Voidify() &                             \
                   ::vantel_apm::CheckFailure(                                 \
                       __FILE__, __LINE__,                                     \
                       ::vantel_apm::CheckOpMessage(static_cast<long long>(a), \
                                                    static_cast<long long>(b), \
                                                    #a " " #op " " #b))        \
                       .stream()
#define APM_CHECK_EQ(a, b) APM_CHECK_OP(a, ==, b)
#define APM_CHECK_NE(a, b) APM_CHECK_OP(a, !=, b)
#define APM_CHECK_GE(a, b) APM_CHECK_OP(a, >=, b)
#define APM_CHECK_LE(a, b) APM_CHECK_OP(a, <=, b)

// The platform assertion of the plain signal-processing units. Always
// checked: these guard memory, so they stay in release builds.
#define APM_ASSERT(condition)                                                  \
  ((condition) ? static_cast<void>(0)                                          \
               : ::vantel_apm::AssertionFailed(#condition, __FILE__, __LINE__, \
                                               __func__))

#endif  // APM_AUDIO_PROCESSING_COMMON_CHECK_FAILURE_H_
