// Fatal checks: a failed condition becomes a report on standard error and an
// abort. Used where continuing would corrupt state.
#ifndef BASE_RTC_BASE_CHECKS_H_
#define BASE_RTC_BASE_CHECKS_H_

#include <sstream>
#include <string>

namespace rtc {

// Collects the report of a failed check; its destructor prints it and aborts.
class FatalMessage {
 public:
  FatalMessage(const char* file, int line);
  // Takes ownership of `result`, the text of the failed comparison.
  FatalMessage(const char* file, int line, std::string* result);
  [[noreturn]] ~FatalMessage();

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  std::ostringstream stream_;
};

// "<expr> (<v1> vs. <v2>)", newly allocated; the caller owns it.
template <class T1, class T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  std::ostringstream ss;
  ss << names << " (" << v1 << " vs. " << v2 << ")";
  return new std::string(ss.str());
}

extern template std::string* MakeCheckOpString<int, int>(const int&,
                                                         const int&,
                                                         const char*);
extern template std::string* MakeCheckOpString<unsigned long, unsigned long>(
    const unsigned long&,
    const unsigned long&,
    const char*);
extern template std::string* MakeCheckOpString<unsigned long, unsigned int>(
    const unsigned long&,
    const unsigned int&,
    const char*);

// Builds the comparison text only when the comparison fails.
#define RTC_DEFINE_CHECK_OP_IMPL(name, op)                          \
  template <class T1, class T2>                                     \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2, \
                                        const char* names) {        \
    if (v1 op v2)                                                   \
      return nullptr;                                               \
    return MakeCheckOpString(v1, v2, names);                        \
  }
RTC_DEFINE_CHECK_OP_IMPL(EQ, ==)
RTC_DEFINE_CHECK_OP_IMPL(NE, !=)
RTC_DEFINE_CHECK_OP_IMPL(LE, <=)
RTC_DEFINE_CHECK_OP_IMPL(LT, <)
RTC_DEFINE_CHECK_OP_IMPL(GE, >=)
RTC_DEFINE_CHECK_OP_IMPL(GT, >)
#undef RTC_DEFINE_CHECK_OP_IMPL

// Swallows the stream expression of a check that passed.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_LAZY_STREAM(stream, condition) \
  !(condition) ? static_cast<void>(0) : rtc::LogMessageVoidify() & (stream)

// RTC_CHECK(cond) << "more text";
#define RTC_CHECK(condition)                                      \
  RTC_LAZY_STREAM(rtc::FatalMessage(__FILE__, __LINE__).stream(), \
                  !(condition))                                   \
      << "Check failed: " #condition << std::endl                 \
      << "# "

#define RTC_CHECK_OP(name, op, val1, val2)                                    \
  while (std::string* _result =                                               \
             rtc::Check##name##Impl((val1), (val2), #val1 " " #op " " #val2)) \
  rtc::FatalMessage(__FILE__, __LINE__, _result).stream()

#define RTC_CHECK_EQ(val1, val2) RTC_CHECK_OP(EQ, ==, val1, val2)
#define RTC_CHECK_NE(val1, val2) RTC_CHECK_OP(NE, !=, val1, val2)
#define RTC_CHECK_LE(val1, val2) RTC_CHECK_OP(LE, <=, val1, val2)
#define RTC_CHECK_LT(val1, val2) RTC_CHECK_OP(LT, <, val1, val2)
#define RTC_CHECK_GE(val1, val2) RTC_CHECK_OP(GE, >=, val1, val2)
#define RTC_CHECK_GT(val1, val2) RTC_CHECK_OP(GT, >, val1, val2)

#if !defined(NDEBUG)
#define RTC_DCHECK(condition) RTC_CHECK(condition)
#define RTC_DCHECK_EQ(v1, v2) RTC_CHECK_EQ(v1, v2)
#define RTC_DCHECK_NE(v1, v2) RTC_CHECK_NE(v1, v2)
#define RTC_DCHECK_LE(v1, v2) RTC_CHECK_LE(v1, v2)
#define RTC_DCHECK_LT(v1, v2) RTC_CHECK_LT(v1, v2)
#define RTC_DCHECK_GE(v1, v2) RTC_CHECK_GE(v1, v2)
#define RTC_DCHECK_GT(v1, v2) RTC_CHECK_GT(v1, v2)
#else
// Neither evaluates the condition nor the streamed text, but keeps both
// compiling.
#define RTC_DCHECK(condition)                        \
  (true || (condition)) ? static_cast<void>(0)       \
                        : rtc::LogMessageVoidify() & \
                              rtc::FatalMessage(__FILE__, __LINE__).stream()
#define RTC_DCHECK_EQ(v1, v2) RTC_DCHECK((v1) == (v2))
#define RTC_DCHECK_NE(v1, v2) RTC_DCHECK((v1) != (v2))
#define RTC_DCHECK_LE(v1, v2) RTC_DCHECK((v1) <= (v2))
#define RTC_DCHECK_LT(v1, v2) RTC_DCHECK((v1) < (v2))
#define RTC_DCHECK_GE(v1, v2) RTC_DCHECK((v1) >= (v2))
#define RTC_DCHECK_GT(v1, v2) RTC_DCHECK((v1) > (v2))
#endif

#define RTC_NOTREACHED() RTC_DCHECK(false)
#define FATAL() rtc::FatalMessage(__FILE__, __LINE__).stream()

#endif  // BASE_RTC_BASE_CHECKS_H_
