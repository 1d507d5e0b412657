#include "marlo/engine/logger.h"

#include <stdarg.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"

namespace marlo {

namespace {

std::atomic<int> g_min_level{5};

// The hooks change rarely and are read by every printed line: a reader takes
// a counted copy under the lock and calls it outside.
struct Hooks {
  std::mutex mutex;
  std::shared_ptr<const LogCallback> callback;
  FILE* file = nullptr;
  FILE* console = nullptr;
};

Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();
  return *hooks;
}

avbase::LogLevel FrontEndLevel(int level) {
  if (level <= 2)
    return avbase::LogLevel::kVerbose;
  if (level == 3)
    return avbase::LogLevel::kDebug;
  if (level == 4)
    return avbase::LogLevel::kInfo;
  if (level == 5)
    return avbase::LogLevel::kWarning;
  return avbase::LogLevel::kError;
}

char LevelLetter(int level) {
  static const char kLetters[] = "VDIWEF";
  if (level < 2 || level > 7)
    return '?';
  return kLetters[level - 2];
}

}  // namespace

bool IsLogLevelEnabled(int level) {
  return level >= g_min_level.load(std::memory_order_relaxed);
}

int SetMinLogLevelForTesting(int level) {
  return g_min_level.exchange(level);
}

void SetLogCallback(LogCallback callback) {
  auto shared = callback
                    ? std::make_shared<const LogCallback>(std::move(callback))
                    : nullptr;
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().callback = std::move(shared);
}

void SetLogFile(FILE* file) {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().file = file;
}

void SetLogConsole(FILE* console) {
  std::lock_guard<std::mutex> lock(GetHooks().mutex);
  GetHooks().console = console;
}

void LogMessage::Print(const char* format, ...) {
  if (!IsLogLevelEnabled(level_))
    return;

  std::string message(128, '\0');
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) > message.size()) {
    message.assign(static_cast<size_t>(n), '\0');
    n = vsnprintf(message.data(), message.size() + 1, format, again);
  }
  va_end(again);
  if (n < 0)
    return;
  message.resize(static_cast<size_t>(n));

  std::shared_ptr<const LogCallback> callback;
  FILE* file;
  FILE* console;
  {
    Hooks& hooks = GetHooks();
    std::lock_guard<std::mutex> lock(hooks.mutex);
    callback = hooks.callback;
    file = hooks.file;
    console = hooks.console;
  }
  if (callback)
    (*callback)(level_, "MARLO", -1, file_, line_, "", message.c_str());

  const int64_t micros = rtc::TimeUTCMicros();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  struct tm local;
  char when[30] = "";
  // localtime_r: the logger is called from many threads at once.
  if (localtime_r(&seconds, &local))
    strftime(when, sizeof(when), "%F %T", &local);
  const int millis = static_cast<int>((micros / 1000) % 1000);

  char prefix[512];
  int prefix_length =
      snprintf(prefix, sizeof(prefix), "%s.%03d: %c/MARLO [%s:%d] ", when,
               millis, LevelLetter(level_), file_ ? file_ : "", line_);
  if (prefix_length < 0)
    return;
  if (static_cast<size_t>(prefix_length) >= sizeof(prefix))
    prefix_length = sizeof(prefix) - 1;
  std::string line(prefix, static_cast<size_t>(prefix_length));
  line += message;
  line += '\n';
  // One fwrite per destination: stdio locks the stream for the call, so
  // lines of different threads do not mix.
  if (file) {
    fwrite(line.data(), 1, line.size(), file);
    fflush(file);
  }
  // The console only when the application set one: the application's
  // stderr is its own.
  if (console) {
    fwrite(line.data(), 1, line.size(), console);
    fflush(console);
  }
  // Through the SDK's log front end, so that the line reaches its log files
  // (and its console) like every other line.
  avbase::LogPrintf(FrontEndLevel(level_), "MARLO", file_ ? file_ : "", line_,
                    "%s", message.c_str());
}

}  // namespace marlo
