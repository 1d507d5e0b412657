// Log files of the push side. Once started, every front-end line (and every
// channel-0 line of the real-time side) is also written, with a UTC+8 clock
// prefix, to <folder>/Zeph_DUV_Log/<local time stamp>.log, which rotates
// into _1.._4 at the part size. Logs 14 days old are removed at start.
//
//   DuvLogAdapter::Init(LogAdapter::LogAdapterImpl::Instance(), dir, 3, 10240);
//   ...
//   DuvLogAdapter::Release(LogAdapter::LogAdapterImpl::Instance());
//
// The slot functions below are safe to call from any thread; the process-
// wide slot is guarded by one lock.
#ifndef CORE_DUV_LOG_ADAPTER_H_
#define CORE_DUV_LOG_ADAPTER_H_

#include <stdint.h>

#include <memory>
#include <string>

namespace Banyo {
class LoggerSource;
}  // namespace Banyo

namespace Logger {
class RotationListener;
}  // namespace Logger

namespace LogAdapter {

class LogAdapterSerializer;

inline constexpr int kDuvModule = 2;
inline constexpr int kLogExpireDays = 14;
inline constexpr int64_t kDefaultPartSizeKb = 10240;

class LogAdapterImpl {
 public:
  // The process-wide adapter slot (null until file logging starts).
  static LogAdapterImpl** Instance();
  // Console minimum: `level` when the console is on, else 6 ("NONE").
  // `slot` is not used.
  static void SetConsoleLevel(LogAdapterImpl** slot,
                              bool console_on,
                              int level);

  LogAdapterImpl();
  ~LogAdapterImpl();
  LogAdapterImpl(const LogAdapterImpl&) = delete;
  LogAdapterImpl& operator=(const LogAdapterImpl&) = delete;

  // Creates the source and the serializer; touches no file yet (the file
  // opens at the first line). `folder` is the application's folder, without
  // the module sub-folder. Returns true on success.
  bool Init(int module,
            const std::string& folder,
            const std::string& file_name,
            int level,
            int64_t part_size_kb);
  void SetRotationListener(Logger::RotationListener* listener);
  // File level (0..7, clamped): 7 turns file output off, 6 keeps errors.
  int SetLevel(int level, int64_t unused = 0);
  bool IsOk() const;
  void SetExtraText(const std::string& text);
  std::string GetExtraText() const;
  std::string GetDefaultLogDir() const;
  std::string GetLogFileName() const;
  std::string GetLogFileBaseName() const;
  std::string GetLogDir() const;
  void SetExtraValue(int value);
  // Status (0 ok, -1 folder failed, -2 file failed) and its message; both
  // are cleared by the call.
  void GetStatus(int* code, std::string* message);
  int SetLogDir(const std::string& folder);
  // Stops delivery and releases source and serializer.
  void UnInit();

 private:
  int module_ = kDuvModule;
  int level_ = 3;
  std::shared_ptr<LogAdapterSerializer> serializer_;
  std::shared_ptr<Banyo::LoggerSource> source_;
};

// 0 when an adapter was created and stored in `slot`, 1 when its Init
// failed, -5 when the slot already holds one.
int CreateLogAdapter(int module,
                     const char* folder,
                     const char* file_name,
                     int level,
                     int64_t part_size_kb,
                     LogAdapterImpl** slot);
void DestroyLogAdapter(LogAdapterImpl* adapter);
// Removes logs `days` old from the module sub-folder of `folder`
// ("Zeph_DUV_Log/" for 2, "ShortVideo/" for 3, the folder itself for
// others). An empty or null folder means the module's default folder (where
// an adapter given no folder writes).
void CleanExpiredLogs(int module,
                      const char* folder,
                      int days,
                      const char* prefix,
                      const char* suffix);

}  // namespace LogAdapter

namespace DuvLogAdapter {

// Starts file logging in `folder` (empty: the default folder under the
// user's cache folder) with file level `level` and parts of `part_size_kb`
// KB, after removing expired logs from the given folder. Returns true when
// logging started now or had already started; a second call changes
// nothing and logs "DuvLogAdapter has inited.".
bool Init(LogAdapter::LogAdapterImpl** slot,
          const char* folder,
          int level,
          int part_size_kb);
void SetLevel(LogAdapter::LogAdapterImpl** slot, int level);
// Ends file logging and empties the slot; a later Init starts a new file.
void Release(LogAdapter::LogAdapterImpl** slot);

}  // namespace DuvLogAdapter

#endif  // CORE_DUV_LOG_ADAPTER_H_
