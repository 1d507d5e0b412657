/*
 * Gates, redacts, stores and forwards debug lines. Formatted text is built first and then joins
 * finished lines in addDebugLine, which masks secrets, appends to one process-wide page under its
 * mutex and calls the sink after unlocking. The shown flag is an atomic outside the page, so
 * hidden lines take no lock.
 */
#include "api/pusher/tavo_push_debug_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/rtc_base/secret_redaction.h"

namespace {

std::atomic<bool> g_debug_view_shown{false};

struct Page {
  std::mutex mutex;
  std::deque<std::string> lines;  // guarded by mutex
  // Shared so that a writer can copy it under the mutex and call it unlocked, while setSink
  // replaces it without destroying the function in use.
  std::shared_ptr<std::function<void(const std::string&)>> sink;
};

Page& ThePage() {
  static Page page;
  return page;
}

}  // namespace

bool TavoPushDebugLog::debugViewShown() {
  return g_debug_view_shown.load();
}

void TavoPushDebugLog::setDebugViewShown(bool shown) {
  g_debug_view_shown.store(shown);
}

void TavoPushDebugLog::addDebugLog(const char* format, ...) {
  if (!format || !debugViewShown())
    return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up its va_list, hence the copy; "w%d %d" with 1 and 20 yields 5.
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (length > 0) {
    // One byte more for the NUL that vsnprintf writes, cut off again below.
    line.resize(static_cast<size_t>(length) + 1);
    vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(length));
  }
  va_end(args);
  addDebugLine(line);
}

void TavoPushDebugLog::addDebugLine(const std::string& text) {
  if (!debugViewShown())
    return;
  // The page is shown and may be saved: no key or password reaches it.
  const std::string line =
      rtc::MayHoldSecret(text) ? rtc::RedactSecrets(text) : text;
  Page& page = ThePage();
  std::shared_ptr<std::function<void(const std::string&)>> sink;
  {
    std::lock_guard<std::mutex> lock(page.mutex);
    page.lines.push_back(line);
    if (page.lines.size() > kMaxLines)
      page.lines.pop_front();
    sink = page.sink;
  }
  // Outside the lock: the sink may take its time.
  if (sink)
    (*sink)(line);
}

std::vector<std::string> TavoPushDebugLog::lines() {
  Page& page = ThePage();
  std::lock_guard<std::mutex> lock(page.mutex);
  return std::vector<std::string>(page.lines.begin(), page.lines.end());
}

void TavoPushDebugLog::clearLines() {
  Page& page = ThePage();
  std::lock_guard<std::mutex> lock(page.mutex);
  page.lines.clear();
}

void TavoPushDebugLog::setSink(std::function<void(const std::string&)> sink) {
  Page& page = ThePage();
  std::lock_guard<std::mutex> lock(page.mutex);
  if (sink) {
    page.sink = std::make_shared<std::function<void(const std::string&)>>(
        std::move(sink));
  } else {
    // A stored empty function would pass the null test in addDebugLine and throw when called.
    page.sink.reset();
  }
}
