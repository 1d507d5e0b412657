/*
 * Passes finished log lines to one file logger, which is opened by the first line or by SetLogDir.
 * OnMessage opens through OpenLocked, which picks a folder, builds the path and creates the
 * logger; if the file is later lost, OnMessage makes a new one and writes the line again. A failed
 * open leaves the object closed, and lines are dropped until the retry time has passed. One mutex
 * guards all changing state: public methods take it, and methods ending in Locked expect it to be
 * held already.
 */
#include "core/log_adapter_serializer.h"

#include <utility>

#include "base/rtc_base/time_utils.h"
#include "platform/foundation/user_dirs.h"

namespace LogAdapter {

std::string ModuleFolderName(int module) {
  switch (module) {
    case 1:
      return "Zeph_RTC_Log";
    case 2:
      return "Zeph_DUV_Log";
    case 3:
      return "ShortVideo";
    default:
      return "default";
  }
}

std::string DefaultLogDir(int module) {
  // The cache path is joined without a separator, so it must end in a slash. With "/c/", module 2
  // gives "/c/tavo_log/Zeph_DUV_Log/" and module 1 gives "/c/Zeph_RTC_Log/".
  const std::string cache = platform::UserCacheDir();
  if (cache.empty())
    return std::string();
  return cache + (module == 1 ? "" : "tavo_log/") + ModuleFolderName(module) +
         "/";
}

LogAdapterSerializer::LogAdapterSerializer(int module,
                                           std::string requested_folder,
                                           std::string file_name,
                                           int64_t part_size_kb)
    : part_size_kb_(part_size_kb),
      requested_folder_(std::move(requested_folder)),
      base_name_(std::move(file_name)),
      module_(module) {}

LogAdapterSerializer::~LogAdapterSerializer() {
  std::lock_guard<std::mutex> lock(mutex_);
  DestroyLoggerLocked();
}

// Returns a folder that exists and ends in a slash, or an empty string when neither the requested
// nor the default one can be used.
std::string LogAdapterSerializer::ResolveFolderLocked() {
  // The application's folder is created when missing; one that cannot be
  // written falls back to the default folder.
  if (!use_default_folder_ && !requested_folder_.empty() &&
      Logger::EnsureDir(requested_folder_, 0700)) {
    std::string dir = requested_folder_;
    if (dir.back() != '/')
      dir += '/';
    // The module's own subfolder goes below the requested one and is checked separately; if it
    // fails, the default folder is tried.
    dir += ModuleFolderName(module_) + "/";
    if (Logger::EnsureDir(dir, 0700))
      return dir;
  }
  std::string fallback = DefaultLogDir(module_);
  if (!fallback.empty() && Logger::EnsureDir(fallback, 0700))
    return fallback;
  return std::string();
}

// An empty name is made from the clock on first use and then kept, so reopening or changing folder
// continues under the same name. Code that reads base_name_ directly must have called this first.
const std::string& LogAdapterSerializer::BaseNameLocked() {
  if (base_name_.empty())
    base_name_ = Logger::MakeBaseName(rtc::TimeUTCMicros());
  return base_name_;
}

// Destroying the logger closes its file. Does nothing when there is no logger, so it can be called
// before each open.
void LogAdapterSerializer::DestroyLoggerLocked() {
  if (!logger_)
    return;
  logger_->SetRotationListener(nullptr);
  logger_.reset();
}

void LogAdapterSerializer::OpenFailedLocked() {
  DestroyLoggerLocked();
  // The requested folder took the folder but not the file: the next try
  // goes to the default folder.
  if (!requested_folder_.empty())
    use_default_folder_ = true;
  // Staying closed lets a later line try again, so one failure does not end
  // file logging for the process.
  opened_ = false;
  next_open_ms_ = rtc::TimeMillis() + kOpenRetryIntervalMs;
}

void LogAdapterSerializer::OpenLocked() {
  log_dir_ = ResolveFolderLocked();
  if (log_dir_.empty()) {
    status_ = -1;
    status_message_ = "Create log dir failed with init path: " +
                      (requested_folder_.empty() ? std::string("default path")
                                                 : requested_folder_);
    opened_ = false;
    next_open_ms_ = rtc::TimeMillis() + kOpenRetryIntervalMs;
    return;
  }
  full_path_ = log_dir_ + BaseNameLocked() + ".log";
  // CreateLoggerClient leaves its output alone on failure, so an old logger kept here would pass
  // the check below as the new one.
  DestroyLoggerLocked();
  const int code = Logger::CreateLoggerClient(
      {log_dir_, base_name_, file_min_level_, part_size_kb_}, &logger_);
  if (logger_ && logger_->IsOpen()) {
    // The logger may have fallen back to another folder; follow it.
    full_path_ = logger_->path();
    if (listener_)
      logger_->SetRotationListener(listener_);
    status_ = 0;
    status_message_ = full_path_;
    opened_ = true;
    return;
  }
  status_ = -2;
  status_message_ =
      "Create log file failed with code:" + std::to_string(code == 0 ? 0 : 1) +
      ", path: " + full_path_;
  OpenFailedLocked();
}

void LogAdapterSerializer::OnMessage(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // next_open_ms_ starts at 0, so the first line opens the file at once. After a failure, lines
  // inside the interval are dropped instead of each trying the disk again.
  if (!opened_) {
    if (rtc::TimeMillis() < next_open_ms_)
      return;
    OpenLocked();
  }
  if (!opened_ || !logger_)
    return;
  // A rotation during this call runs the listener while mutex_ is held, so the listener must not
  // call back into this object.
  logger_->Write(line.data(), line.size());
  // A deleted file still takes writes through its open stream, so the path is checked as well as
  // the stream.
  if (status_ == 0 && logger_->IsOpen() && Logger::PathExists(full_path_))
    return;

  // The file is gone or the stream failed: start the file again.
  if (retry_count_ >= kMaxRetries)
    return;
  // Read before the logger goes away. A new logger starts at part 1 and would replace the oldest
  // parts out of turn; carrying the index over continues the cycle.
  const int next_part = logger_->next_part();
  DestroyLoggerLocked();
  Logger::CreateLoggerClient(
      {log_dir_, BaseNameLocked(), file_min_level_, part_size_kb_}, &logger_);
  ++retry_count_;
  if (!logger_) {
    OpenFailedLocked();
    return;
  }
  logger_->set_next_part(next_part);
  if (listener_)
    logger_->SetRotationListener(listener_);
  full_path_ = logger_->path();
  const std::string note = "Log message error, retry with path: " + full_path_ +
                           ", retry time: " + std::to_string(retry_count_) +
                           "\n";
  logger_->Write(note.data(), note.size());
  // The line that found the fault went to the lost file; keep it.
  logger_->Write(line.data(), line.size());
  status_ = 0;
  status_message_ = full_path_;
}

// Opens the file right away so that the caller gets the result, unlike the constructor, which
// leaves it to the first line. Also drops an earlier switch to the default folder.
int LogAdapterSerializer::SetLogDir(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  DestroyLoggerLocked();
  requested_folder_ = folder;
  use_default_folder_ = false;
  log_dir_ = ResolveFolderLocked();
  if (log_dir_.empty()) {
    status_ = -1;
    status_message_ = "Create log dir failed with path: " + folder;
    opened_ = false;
    next_open_ms_ = rtc::TimeMillis() + kOpenRetryIntervalMs;
    return status_;
  }
  full_path_ = log_dir_ + BaseNameLocked() + ".log";
  // A new folder starts with the full number of recoveries.
  retry_count_ = 0;
  Logger::CreateLoggerClient(
      {log_dir_, base_name_, file_min_level_, part_size_kb_}, &logger_);
  // Stricter than OpenLocked: a logger that moved to another folder is not followed, and the file
  // must exist at the path worked out here.
  if (logger_ && logger_->IsOpen() && Logger::PathExists(full_path_)) {
    if (listener_)
      logger_->SetRotationListener(listener_);
    status_ = 0;
    status_message_ = full_path_;
    opened_ = true;
    return status_;
  }
  status_ = -2;
  status_message_ = "Create log file failed with path: " + full_path_;
  OpenFailedLocked();
  return status_;
}

void LogAdapterSerializer::SetRotationListener(
    Logger::RotationListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept so that loggers opened later get it too. It is not owned and must outlive its use here;
  // null removes it.
  listener_ = listener;
  if (logger_)
    logger_->SetRotationListener(listener);
}

void LogAdapterSerializer::SetFileMinLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logger_ && logger_->IsOpen())
    logger_->SetMinLevel(level);
}

bool LogAdapterSerializer::IsOk() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_ == 0;
}

// Either pointer may be null. Because reading resets the status to 0, IsOk() is true afterwards
// until another failure is recorded.
void LogAdapterSerializer::GetStatus(int* code, std::string* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (code)
    *code = status_;
  if (message)
    *message = status_message_;
  status_ = 0;
  status_message_.clear();
}

std::string LogAdapterSerializer::log_dir() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_dir_;
}

// Not const, because asking for the name may create it.
std::string LogAdapterSerializer::base_name() {
  std::lock_guard<std::mutex> lock(mutex_);
  return BaseNameLocked();
}

void LogAdapterSerializer::set_extra_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_text_ = text;
}

std::string LogAdapterSerializer::extra_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return extra_text_;
}

void LogAdapterSerializer::set_extra_value(int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_value_ = value;
}

}  // namespace LogAdapter
