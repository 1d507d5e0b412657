#include "resin/resin_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/duv_log.h"

namespace resin {

namespace {
constexpr int32_t kMinLogLevel = 5;

std::mutex& CallbackLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<const ResinLogCallback>& CallbackSlot() {
  static auto* slot = new std::shared_ptr<const ResinLogCallback>();
  return *slot;
}

avbase::LogLevel FrontEndLevel(int32_t level) {
  switch (level) {
    case kResinVerbose:
      return avbase::LogLevel::kVerbose;
    case kResinDebug:
      return avbase::LogLevel::kDebug;
    case kResinInfo:
      return avbase::LogLevel::kInfo;
    case kResinWarn:
      return avbase::LogLevel::kWarning;
    default:
      return avbase::LogLevel::kError;
  }
}
}  // namespace

int32_t GetResinMinLogLevel() {
  return kMinLogLevel;
}

const char* ResinLogFileName(const char* path) {
  // The names are kept in one table so that the pointers stay valid; there
  // are only as many as there are log sites' files.
  static std::mutex mutex;
  static std::vector<std::pair<const char*, std::string>>* names =
      new std::vector<std::pair<const char*, std::string>>();
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : *names) {
    if (entry.first == path)
      return entry.second.c_str();
  }
  const char* slash = strrchr(path, '/');
  std::string name = slash ? slash + 1 : path;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0)
    name.resize(dot);
  names->emplace_back(path, std::move(name));
  return names->back().second.c_str();
}

void LogMessage::Print(const char* format, ...) const {
  if (level < GetResinMinLogLevel() || level < kResinVerbose ||
      level > kResinFatal)
    return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return;
  }
  std::string message(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  message.resize(static_cast<size_t>(length));

  // Never the application's stderr: the callback and the SDK's log.
  std::shared_ptr<const ResinLogCallback> callback;
  {
    std::lock_guard<std::mutex> hold(CallbackLock());
    callback = CallbackSlot();
  }
  if (callback)
    (*callback)(level, file, line, message.c_str());
  // Also through the SDK's log front end, so that the line reaches its log
  // files like every other line.
  avbase::LogPrintf(FrontEndLevel(level), "RESIN", file, line, "%s",
                    message.c_str());
}

void SetResinLogCallback(ResinLogCallback callback) {
  std::shared_ptr<const ResinLogCallback> next;
  if (callback)
    next = std::make_shared<const ResinLogCallback>(std::move(callback));
  std::lock_guard<std::mutex> hold(CallbackLock());
  CallbackSlot() = std::move(next);
}

}  // namespace resin
