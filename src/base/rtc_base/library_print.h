// The printf-style messages of a library of the SDK (the inference and
// vision libraries print their failures as they go) as lines of the SDK's
// log: "[tag] text" at warning severity, never on the application's stdout
// or stderr. A test that reads the messages as printed sets a sink.
//
//   rtc::LibraryPrint g_print("Ulmo");      // constant-initialised
//   g_print.Print("Reshape error: extent %d\n", extent);
#ifndef BASE_RTC_BASE_LIBRARY_PRINT_H_
#define BASE_RTC_BASE_LIBRARY_PRINT_H_

#include <stdarg.h>

#include <atomic>

namespace rtc {

class LibraryPrint {
 public:
  // Receives each message as formatted, its line end included.
  using Sink = void (*)(const char* text);

  explicit constexpr LibraryPrint(const char* tag) : tag_(tag) {}
  LibraryPrint(const LibraryPrint&) = delete;
  LibraryPrint& operator=(const LibraryPrint&) = delete;

  // Null sends the messages to the SDK's log again.
  void SetSink(Sink sink) { sink_.store(sink, std::memory_order_release); }

  // An empty message writes nothing; the log core ends the line itself, so
  // the message's own line ends are dropped.
  void Print(const char* format, ...) const
      __attribute__((format(printf, 2, 3)));
  void VPrint(const char* format, va_list args) const
      __attribute__((format(printf, 2, 0)));

 private:
  const char* tag_;
  std::atomic<Sink> sink_{nullptr};
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_LIBRARY_PRINT_H_
