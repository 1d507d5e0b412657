// The feed of short human-readable lines ("Pusher Init, Version:4.4.8",
// "CallBack - Push Started", ...) that the pusher writes for the debug
// overlay, and the process-wide flag that shows the overlay. With the
// overlay hidden every line is dropped unformatted; shown, each finished
// line is kept on the overlay's log page and handed to the installed sink.
//
//   TavoPushDebugLog::setDebugViewShown(true);    // showDebugView
//   TavoPushDebugLog::addDebugLog("StartPush URL:%s", url.c_str());
#ifndef API_PUSHER_TAVO_PUSH_DEBUG_LOG_H_
#define API_PUSHER_TAVO_PUSH_DEBUG_LOG_H_

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoPushDebugLog {
 public:
  // The log page keeps this many of the latest lines: it is diagnostics
  // only, and an unbounded page grows for as long as a push runs.
  static constexpr size_t kMaxLines = 5000;

  // debugViewShown: false at start; set by showDebugView, cleared by
  // hideDebugView. Any thread may read it.
  static bool debugViewShown();
  static void setDebugViewShown(bool shown);

  // Formats and keeps one line; nothing when `format` is null or the
  // overlay is hidden. Any thread.
  static void addDebugLog(const char* format, ...)
      __attribute__((format(printf, 1, 2)));
  // The same with a finished line.
  static void addDebugLine(const std::string& line);

  // The kept lines, oldest first, without time stamps or line ends.
  static std::vector<std::string> lines();
  static void clearLines();

  // Receives every kept line on the writer's thread (the overlay, or a
  // program that prints them); an empty function removes it. The sink must
  // not write debug lines itself.
  static void setSink(std::function<void(const std::string&)> sink);
};

#endif  // API_PUSHER_TAVO_PUSH_DEBUG_LOG_H_
