// The file logger under the log file sink: appends text to
// <folder><base>.log and, when the next write would pass the part size,
// moves the file to <base>_1.log .. <base>_4.log, reusing the parts in a
// ring (the fifth rotation replaces _1). Also the clean-up of expired logs.
#ifndef CORE_LOGGER_CLIENT_H_
#define CORE_LOGGER_CLIENT_H_

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Logger {

// Told about every finished part (the path it was moved to).
class RotationListener {
 public:
  virtual ~RotationListener() = default;
  virtual void OnPartFinished(const std::string& part_path) = 0;
};

struct LoggerConfig {
  std::string folder;     // ends with "/"
  std::string base_name;  // empty: made from the current local time
  int32_t min_level = 3;  // for Log(); Write() does not filter
  int64_t part_size_kb = 10240;
};

class LoggerClient {
 public:
  // The current file plus four parts.
  static constexpr int kFileCount = 5;

  ~LoggerClient();
  LoggerClient(const LoggerClient&) = delete;
  LoggerClient& operator=(const LoggerClient&) = delete;

  void SetRotationListener(RotationListener* listener);
  // Paths of the current file and the four parts, in that order.
  std::vector<std::string> GetFileList() const;
  int GetFileCount() const { return kFileCount; }
  void SetMinLevel(int level) { min_level_.store(level); }
  int GetMinLevel() const { return min_level_.load(); }
  // Open, and the stream has seen no write error.
  bool IsOpen() const;

  // Writes "[local time] [tid:pid] [LEVEL] (file:line) [tag] text\n" when
  // `level` reaches the minimum level.
  void Log(const char* file,
           int line,
           int level,
           const char* tag,
           const char* format,
           ...) __attribute__((format(printf, 6, 7)));
  // Appends `length` bytes, rotating first when they would pass the part
  // size. Dropped while the file is not open.
  void Write(const char* text, size_t length);

  // Path of the current file.
  const std::string& path() const { return path_; }
  // The part the next rotation writes (1..4).
  int next_part() const;
  // Continues an earlier logger's ring, so that a logger created again for
  // the same file overwrites the oldest part, not the newest.
  void set_next_part(int part);

 private:
  friend int CreateLoggerClient(const LoggerConfig& config,
                                std::unique_ptr<LoggerClient>* out);
  LoggerClient() = default;

  bool Open(const LoggerConfig& config);
  void Close();
  void RotateLocked();
  std::string PartPath(int index) const;

  mutable std::mutex mutex_;
  std::string folder_;
  std::string names_[kFileCount];  // [0] base name, [1..4] part names
  std::string path_;
  std::atomic<int> min_level_{3};
  std::atomic<bool> open_{false};
  FILE* file_ = nullptr;       // guarded by mutex_
  int part_index_ = 1;         // guarded by mutex_
  int64_t bytes_written_ = 0;  // guarded by mutex_
  int64_t part_size_bytes_ = 0;
  RotationListener* listener_ = nullptr;  // guarded by mutex_
};

// Returns 0 and stores a logger whose file is open; otherwise returns 1 and
// stores nothing. A folder that cannot be made falls back to the user's
// cache folder ("tavo_log/" in it).
int CreateLoggerClient(const LoggerConfig& config,
                       std::unique_ptr<LoggerClient>* out);

// Deletes the logs in `dir` whose name stamp is `days` days old or older.
// Only names the logger makes are considered: [prefix]YYYY-MM-DD-HH-MM-SSmmm
// with an optional _1.._4, then ".log". Everything else stays, and so does a
// name ending with a non-empty `suffix`. Null prefix or suffix count as empty.
void RemoveExpiredFiles(const char* dir,
                        int days,
                        const char* prefix,
                        const char* suffix);

// Helpers shared with the log file sink.

// Local time as "%Y-%m-%d-%H-%M-%S" followed by three millisecond digits.
std::string MakeBaseName(int64_t utc_micros);
// True when `dir` is (or could be created level by level as) a writable
// folder of this user that others cannot write in (unless it is sticky).
bool EnsureDir(const std::string& dir, unsigned mode);
bool PathExists(const std::string& path);

}  // namespace Logger

#endif  // CORE_LOGGER_CLIENT_H_
