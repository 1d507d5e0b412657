/*
 * Creates, configures and tears down the adapter that carries log lines from a source to a file
 * serializer. DuvLogAdapter::Init removes expired files and then fills the caller's slot; the
 * adapter's own Init builds both ends and connects them. SetLevel and Release work on the same
 * slot, and all three hold one mutex while they touch it. Without a serializer, before Init or
 * after UnInit, the adapter's setters skip it and its getters return empty values.
 */
#include "core/duv_log_adapter.h"

#include <algorithm>
#include <mutex>

#include "base/rtc_base/logging.h"
#include "core/duv_log.h"
#include "core/log_adapter_serializer.h"
#include "core/logger_client.h"
#include "core/logger_source.h"

namespace LogAdapter {
namespace {

// Guards every adapter slot: the engine's settings arrive on application
// threads while another engine may be releasing the adapter.
std::mutex& SlotMutex() {
  // Allocated once and never deleted, so a thread that releases an adapter during process exit
  // still finds a live mutex.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// The caller must hold SlotMutex. Returns 0 on success, 1 for a null slot or a failed Init, and -5
// when the slot is already occupied; the slot is written only on success.
int CreateLogAdapterLocked(int module,
                           const char* folder,
                           const char* file_name,
                           int level,
                           int64_t part_size_kb,
                           LogAdapterImpl** slot) {
  if (!slot)
    return 1;
  if (*slot)
    return -5;
  auto adapter = std::make_unique<LogAdapterImpl>();
  if (!adapter->Init(module, folder ? folder : "", file_name ? file_name : "",
                     level, part_size_kb)) {
    DestroyLogAdapter(adapter.release());
    return 1;
  }
  *slot = adapter.release();
  return 0;
}

}  // namespace

// Hands out the address of the slot, not the adapter, so that callers can fill and clear it; it
// holds null until then.
LogAdapterImpl** LogAdapterImpl::Instance() {
  static LogAdapterImpl* slot = nullptr;
  return &slot;
}

// Acts on the log core's console output for the whole process, so no adapter has to exist.
// Switching the console off is expressed as LS_NONE, and then the level is ignored.
void LogAdapterImpl::SetConsoleLevel(LogAdapterImpl** /*slot*/,
                                     bool console_on,
                                     int level) {
  const int severity =
      console_on ? std::clamp(level, static_cast<int>(rtc::LS_SENSITIVE),
                              static_cast<int>(rtc::LS_NONE))
                 : rtc::LS_NONE;
  rtc::LogMessage::SetConsoleSeverity(
      static_cast<rtc::LoggingSeverity>(severity));
}

LogAdapterImpl::LogAdapterImpl() = default;

LogAdapterImpl::~LogAdapterImpl() {
  UnInit();
}

bool LogAdapterImpl::Init(int module,
                          const std::string& folder,
                          const std::string& file_name,
                          int level,
                          int64_t part_size_kb) {
  module_ = module;
  level_ = level;
  serializer_ = std::make_shared<LogAdapterSerializer>(module, folder,
                                                       file_name, part_size_kb);
  // A level outside 1 to kLevelNone starts the source at 0, whereas SetLevel clamps: a value above
  // kLevelNone gives 0 here and kLevelNone there.
  source_ = std::make_shared<Banyo::LoggerSource>(
      module, level >= 1 && level <= Banyo::kLevelNone ? level : 0);
  source_->AddSink(serializer_);
  return serializer_ && source_;
}

void LogAdapterImpl::SetRotationListener(Logger::RotationListener* listener) {
  if (serializer_)
    serializer_->SetRotationListener(listener);
}

// Gives the source and the file serializer the same clamped level, because each keeps a threshold
// of its own.
int LogAdapterImpl::SetLevel(int level, int64_t /*unused*/) {
  level_ = std::clamp(level, 0, Banyo::kLevelNone);
  if (source_)
    source_->SetLevel(level_);
  if (serializer_)
    serializer_->SetFileMinLevel(level_);
  return 0;
}

bool LogAdapterImpl::IsOk() const {
  return serializer_ && serializer_->IsOk();
}

void LogAdapterImpl::SetExtraText(const std::string& text) {
  if (serializer_)
    serializer_->set_extra_text(text);
}

std::string LogAdapterImpl::GetExtraText() const {
  return serializer_ ? serializer_->extra_text() : std::string();
}

std::string LogAdapterImpl::GetDefaultLogDir() const {
  return DefaultLogDir(module_);
}

std::string LogAdapterImpl::GetLogFileName() const {
  return serializer_ ? serializer_->base_name() + ".log" : std::string();
}

std::string LogAdapterImpl::GetLogFileBaseName() const {
  return serializer_ ? serializer_->base_name() : std::string();
}

std::string LogAdapterImpl::GetLogDir() const {
  return serializer_ ? serializer_->log_dir() : std::string();
}

void LogAdapterImpl::SetExtraValue(int value) {
  if (serializer_)
    serializer_->set_extra_value(value);
}

// Either pointer may be null when there is no serializer; the answer is then code 0 and an empty
// message.
void LogAdapterImpl::GetStatus(int* code, std::string* message) {
  if (serializer_) {
    serializer_->GetStatus(code, message);
    return;
  }
  if (code)
    *code = 0;
  if (message)
    message->clear();
}

int LogAdapterImpl::SetLogDir(const std::string& folder) {
  return serializer_ ? serializer_->SetLogDir(folder) : -1;
}

// Disconnects the two ends before dropping them. Both pointers are null afterwards, so the second
// call, made by the destructor after DestroyLogAdapter, does nothing.
void LogAdapterImpl::UnInit() {
  if (source_ && serializer_)
    source_->RemoveSink(serializer_);
  // The source unregisters from the log core in its destructor.
  source_.reset();
  serializer_.reset();
}

int CreateLogAdapter(int module,
                     const char* folder,
                     const char* file_name,
                     int level,
                     int64_t part_size_kb,
                     LogAdapterImpl** slot) {
  // The mutex is not recursive, so code that already holds it, such as DuvLogAdapter::Init, must
  // call the Locked variant instead.
  std::lock_guard<std::mutex> lock(SlotMutex());
  return CreateLogAdapterLocked(module, folder, file_name, level, part_size_kb,
                                slot);
}

// Takes no lock, since Release and the failed creation path call it with the mutex held. It cannot
// clear a slot that still points to the adapter; that is left to the caller.
void DestroyLogAdapter(LogAdapterImpl* adapter) {
  if (!adapter)
    return;
  adapter->UnInit();
  delete adapter;
}

void CleanExpiredLogs(int module,
                      const char* folder,
                      int days,
                      const char* prefix,
                      const char* suffix) {
  if (!folder || !folder[0]) {
    // No folder: the adapter writes to the default one, which ages alike.
    const std::string dir = DefaultLogDir(module);
    if (!dir.empty())
      Logger::RemoveExpiredFiles(dir.c_str(), days, prefix, suffix);
    return;
  }
  std::string dir = folder;
  if (dir.back() != '/')
    dir += '/';
  // Modules 2 and 3 have their own subfolder: for module 2, "/a" becomes "/a/" plus
  // ModuleFolderName(2) plus "/". Other modules are cleaned in the folder itself.
  if (module == 2)
    dir += ModuleFolderName(2) + "/";
  else if (module == 3)
    dir += ModuleFolderName(3) + "/";
  Logger::RemoveExpiredFiles(dir.c_str(), days, prefix, suffix);
}

}  // namespace LogAdapter

namespace DuvLogAdapter {

bool Init(LogAdapter::LogAdapterImpl** slot,
          const char* folder,
          int level,
          int part_size_kb) {
  if (!slot)
    return false;
  // Held from the check to the creation, so two threads cannot both find the slot empty and create
  // an adapter.
  std::lock_guard<std::mutex> lock(LogAdapter::SlotMutex());
  if (*slot) {
    DUV_LOG_STREAM(rtc::LS_INFO) << "DuvLogAdapter has inited.";
    // Counts as success, but the folder, level and part size of this call are not applied to the
    // existing adapter.
    return true;
  }
  // An empty folder stays empty (the default folder); it must not become
  // the root folder.
  std::string dir = folder ? folder : "";
  if (!dir.empty() && dir.back() != '/')
    dir += '/';
  LogAdapter::CleanExpiredLogs(LogAdapter::kDuvModule, dir.c_str(),
                               LogAdapter::kLogExpireDays, nullptr, nullptr);
  return LogAdapter::CreateLogAdapterLocked(
             LogAdapter::kDuvModule, dir.c_str(), "", level,
             static_cast<int64_t>(part_size_kb), slot) == 0;
}

void SetLevel(LogAdapter::LogAdapterImpl** slot, int level) {
  if (!slot)
    return;
  // Keeps Release on another thread from deleting the adapter during the call.
  std::lock_guard<std::mutex> lock(LogAdapter::SlotMutex());
  if (*slot)
    (*slot)->SetLevel(level);
}

void Release(LogAdapter::LogAdapterImpl** slot) {
  if (!slot)
    return;
  std::lock_guard<std::mutex> lock(LogAdapter::SlotMutex());
  // An empty slot is fine here. Clearing it under the same lock lets a later Init create a new
  // adapter.
  LogAdapter::DestroyLogAdapter(*slot);
  *slot = nullptr;
}

}  // namespace DuvLogAdapter
