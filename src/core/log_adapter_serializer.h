// The only sink of the log file source: chooses the folder and the file
// name, opens the file logger at the first line and recovers when the file
// is lost (deleted, or a write error).
#ifndef CORE_LOG_ADAPTER_SERIALIZER_H_
#define CORE_LOG_ADAPTER_SERIALIZER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/logger_client.h"
#include "core/logger_source.h"

namespace LogAdapter {

// 1 "Zeph_RTC_Log", 2 "Zeph_DUV_Log", 3 "ShortVideo", others "default".
std::string ModuleFolderName(int module);

// <user cache folder>tavo_log/<module folder>/ (module 1 has no tavo_log/
// level). Empty when the user has no cache folder.
std::string DefaultLogDir(int module);

class LogAdapterSerializer : public Banyo::LoggerSinkInterface {
 public:
  // At most this many recoveries from a lost file in the serializer's life.
  static constexpr int kMaxRetries = 21;
  // A failed open is tried again on a later line, at most this often.
  static constexpr int64_t kOpenRetryIntervalMs = 1000;

  LogAdapterSerializer(int module,
                       std::string requested_folder,
                       std::string file_name,
                       int64_t part_size_kb);
  ~LogAdapterSerializer() override;

  // Banyo::LoggerSinkInterface. Runs under the log core's lock.
  void OnMessage(const std::string& line) override;

  // Moves logging to `folder` (keeping the base name). Returns the status:
  // 0 ok, -1 no folder could be made, -2 the file could not be created.
  int SetLogDir(const std::string& folder);
  void SetRotationListener(Logger::RotationListener* listener);
  // Minimum level of the file logger's own formatted lines.
  void SetFileMinLevel(int level);

  bool IsOk() const;
  // Returns status and message, then clears them.
  void GetStatus(int* code, std::string* message);
  std::string log_dir() const;
  std::string base_name();
  void set_extra_text(const std::string& text);
  std::string extra_text() const;
  void set_extra_value(int value);

 private:
  std::string ResolveFolderLocked();
  const std::string& BaseNameLocked();
  void OpenLocked();
  void DestroyLoggerLocked();
  void OpenFailedLocked();

  mutable std::mutex mutex_;
  std::unique_ptr<Logger::LoggerClient> logger_;
  int file_min_level_ = 3;
  const int64_t part_size_kb_;
  std::string log_dir_;
  std::string requested_folder_;
  std::string base_name_;
  std::string full_path_;
  std::string extra_text_;
  const int module_;
  int retry_count_ = 0;
  int status_ = 0;
  std::string status_message_;
  int extra_value_ = 0;
  bool opened_ = false;
  // After the file failed in the requested folder, the next tries go to the
  // default folder.
  bool use_default_folder_ = false;
  int64_t next_open_ms_ = 0;
  Logger::RotationListener* listener_ = nullptr;
};

}  // namespace LogAdapter

#endif  // CORE_LOG_ADAPTER_SERIALIZER_H_
