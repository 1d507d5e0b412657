/*
 * Writes log text to a file private to the user and moves full files aside as numbered parts.
 * CreateLoggerClient runs Open, which settles the folder, the names and the part size; Write then
 * appends through a buffered stream and calls RotateLocked before a write that would pass the part
 * size. Log formats a line of its own, masks secrets and hands it to Write. One mutex guards the
 * stream, names and counters once the logger is open. RemoveExpiredFiles needs no logger: it reads
 * a file's age from the time stamp that MakeBaseName puts in the name.
 */
#include "core/logger_client.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <string_view>

#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/secret_redaction.h"
#include "base/rtc_base/time_utils.h"
#include "platform/foundation/user_dirs.h"

namespace Logger {
namespace {

// Large enough that a burst of lines costs few write calls, small enough
// that little is lost when the process dies.
constexpr size_t kStreamBufferSize = 16 * 1024;
// Includes the terminating zero; longer lines from Log are cut.
constexpr size_t kLogLineSize = 4096;
constexpr int kStampLength = 19;  // "YYYY-MM-DD-HH-MM-SS"

// Indexed by level, so the order matters and the bound in LevelName must match the number of
// entries.
const char* const kLevelNames[] = {"DUMP",    "VERBOSE", "DEBUG", "INFO",
                                   "WARNING", "ERROR",   "FATAL", "NONE"};

const char* LevelName(int level) {
  if (level < 0 || level > 7)
    return "UNKNOWN";
  return kLevelNames[level];
}

bool IsDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

// Reads the stamp of a name the logger makes: <stamp><mmm>[_N].log. Returns
// the stamp as Unix milliseconds (the stamp is local time), or -1 for any
// other name.
int64_t StampOfLogName(std::string_view name) {
  constexpr std::string_view kExtension = ".log";
  // Checked first so that the substr calls below stay inside the name: at least 19 + 3 + 4 = 26
  // characters.
  if (name.size() < kStampLength + 3 + kExtension.size() ||
      name.substr(name.size() - kExtension.size()) != kExtension) {
    return -1;
  }
  // What stands between the milliseconds and the extension. "2024-03-05-07-08-09123_2.log" has 28
  // characters, so this takes two from position 22, "_2". The live file has nothing here.
  std::string_view rest = name.substr(
      kStampLength + 3, name.size() - kStampLength - 3 - kExtension.size());
  if (!rest.empty() && !(rest.size() == 2 && rest[0] == '_' && rest[1] >= '1' &&
                         rest[1] <= '4')) {
    return -1;
  }
  const std::string_view stamp = name.substr(0, kStampLength);
  int fields[6];
  for (int i = 0; i < 6; ++i) {
    // The year takes positions 0 to 3; the other fields are two digits wide and start at 5, 8, 11,
    // 14 and 17, each after a dash.
    const size_t start = i == 0 ? 0 : 2 + 3 * i;
    const size_t length = i == 0 ? 4 : 2;
    if (i > 0 && stamp[start - 1] != '-')
      return -1;
    std::string_view digits = stamp.substr(start, length);
    if (!IsDigits(digits))
      return -1;
    fields[i] = 0;
    for (char c : digits)
      fields[i] = fields[i] * 10 + (c - '0');
  }
  const std::string_view millis = name.substr(kStampLength, 3);
  if (!IsDigits(millis))
    return -1;
  struct tm local = {};
  // struct tm counts years from 1900 and months from 0.
  local.tm_year = fields[0] - 1900;
  local.tm_mon = fields[1] - 1;
  local.tm_mday = fields[2];
  local.tm_hour = fields[3];
  local.tm_min = fields[4];
  local.tm_sec = fields[5];
  local.tm_isdst = -1;  // the zone's own rule for that date
  // Local time, to match localtime_r in MakeBaseName. -1 is the failure value of mktime, so the
  // one real second just before 1970 is refused with it.
  const time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1))
    return -1;
  return static_cast<int64_t>(seconds) * 1000 + (millis[0] - '0') * 100 +
         (millis[1] - '0') * 10 + (millis[2] - '0');
}

// Log files are the user's alone: they name servers and streams. A link or
// anything but a regular file at a log's name is refused, never followed.
FILE* OpenPrivateForAppend(const std::string& path) {
  return platform::OpenPrivateStream(path, "a");
}

}  // namespace

// Gives local time with the milliseconds joined on: 1700000000123456 in a UTC zone becomes
// "2023-11-14-22-13-20123". StampOfLogName reads this form back, so the two must change together.
std::string MakeBaseName(int64_t utc_micros) {
  const time_t seconds = static_cast<time_t>(utc_micros / 1000000);
  const int millis = static_cast<int>((utc_micros / 1000) % 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &local);
  // strftime returns the length without the terminator, so the milliseconds overwrite it and
  // follow directly.
  snprintf(stamp + n, sizeof(stamp) - n, "%03d", millis);
  return stamp;
}

// Follows links, and any stat failure counts as missing, not just an absent file.
bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace {
// An existing log folder must be the user's and closed to others' writes
// (or sticky): another user's folder, or one anyone may write in, could
// hold files of theirs at the log's names.
bool IsOwnFolder(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid() &&
         ((st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0) &&
         access(dir.c_str(), W_OK) == 0;
}
}  // namespace

// `mode` applies only to folders made here; one that already exists is checked but not changed.
// For "/a/b/" it makes "/a/" and then "/a/b/".
bool EnsureDir(const std::string& dir, unsigned mode) {
  if (dir.empty())
    return false;
  if (access(dir.c_str(), F_OK) == 0)
    return IsOwnFolder(dir);
  std::string partial;
  partial.reserve(dir.size());
  for (size_t i = 0; i < dir.size(); ++i) {
    partial.push_back(dir[i]);
    const bool level_end = dir[i] == '/' || i + 1 == dir.size();
    if (!level_end || partial == "/")
      continue;
    // EEXIST is normal for the upper levels and also covers another process making the folder
    // meanwhile. If something other than a folder is in the way, a deeper mkdir or the final check
    // refuses it.
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return false;
  }
  return IsOwnFolder(dir);
}

LoggerClient::~LoggerClient() {
  Close();
}

void LoggerClient::SetRotationListener(RotationListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

// Entry 0 is the live file and the rest are the part names, listed whether or not those files
// exist yet. After Close the entries are empty strings.
std::vector<std::string> LoggerClient::GetFileList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> files;
  for (const std::string& name : names_)
    files.push_back(name.empty() ? std::string() : folder_ + name + ".log");
  return files;
}

bool LoggerClient::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // ferror stays set after a failed write, so an earlier error still shows here. Buffered text may
  // fail only when it is flushed, some lines after it was written.
  return open_.load() && file_ && !ferror(file_);
}

// The index the next rotation will use, not the last one written.
int LoggerClient::next_part() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return part_index_;
}

void LoggerClient::set_next_part(int part) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Index 0 is the live file's own name and must not become a part; values out of range are
  // ignored.
  if (part >= 1 && part < kFileCount)
    part_index_ = part;
}

void LoggerClient::Log(const char* file,
                       int line,
                       int level,
                       const char* tag,
                       const char* format,
                       ...) {
  // Checked before formatting to spare the work for lines that would be dropped. Write checks
  // again under the lock, as the logger may be closed in between.
  if (!IsOpen() || level < GetMinLevel())
    return;
  const int64_t now_us = rtc::TimeUTCMicros();
  const time_t seconds = static_cast<time_t>(now_us / 1000000);
  const int millis = static_cast<int>((now_us / 1000) % 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%d-%02d-%02d %02d:%02d:%02d.%03d",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, millis);

  const char* base = file ? file : "";
  // Keeps what follows the last slash of either kind: "src/core/a.cc" becomes "a.cc".
  for (const char* p = base; *p; ++p) {
    if (*p == '/' || *p == '\\')
      base = p + 1;
  }
  char text[kLogLineSize];
  int used = snprintf(text, sizeof(text), "[%s] [%d:%d] [%s] (%s:%d)", stamp,
                      rtc::CurrentThreadId(), static_cast<int>(getpid()),
                      LevelName(level), base, line);
  // snprintf returns the length it wanted, not what it stored. If 5000 characters were wanted,
  // `used` is brought back to 4095; otherwise the next write would start beyond the buffer and the
  // remaining size would wrap.
  auto clamp_used = [&] {
    if (used < 0)
      used = 0;
    if (used > static_cast<int>(sizeof(text)) - 1)
      used = sizeof(text) - 1;
  };
  clamp_used();
  if (tag && tag[0]) {
    used += snprintf(text + used, sizeof(text) - used, " [%s] ", tag);
    clamp_used();
  }
  if (format && format[0]) {
    va_list args;
    va_start(args, format);
    used += vsnprintf(text + used, sizeof(text) - used, format, args);
    va_end(args);
    clamp_used();
    // Needs room for both the newline and a new terminator.
    if (used < static_cast<int>(sizeof(text)) - 1) {
      text[used++] = '\n';
      text[used] = '\0';
    }
  }
  // These lines bypass the log core, which masks secrets in all others.
  const std::string_view line_text(text, static_cast<size_t>(used));
  // The quick test spares ordinary lines the masked copy.
  if (rtc::MayHoldSecret(line_text)) {
    const std::string masked = rtc::RedactSecrets(line_text);
    Write(masked.data(), masked.size());
    return;
  }
  Write(text, used);
}

void LoggerClient::Write(const char* text, size_t length) {
  std::string finished_part;
  RotationListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_.load())
      return;
    // Unsigned on purpose: a negative part size never rotates, a part size
    // of 0 rotates before every write.
    if (static_cast<uint64_t>(bytes_written_) + length >
        static_cast<uint64_t>(part_size_bytes_)) {
      // Taken before the rotation, which moves part_index_ on.
      finished_part = PartPath(part_index_);
      RotateLocked();
      listener = listener_;
    }
    if (file_)
      fwrite(text, 1, length, file_);
    bytes_written_ += static_cast<int64_t>(length);
  }
  // Outside the lock: the listener may call back into the logger.
  if (listener)
    listener->OnPartFinished(finished_part);
}

std::string LoggerClient::PartPath(int index) const {
  return folder_ + names_[index] + ".log";
}

void LoggerClient::RotateLocked() {
  // The live file keeps its name throughout: it is closed, renamed to the current part and opened
  // anew. Parts are used in a cycle, so each rename replaces the oldest one.
  const std::string part = PartPath(part_index_);
  if (file_) {
    // Flushes the buffered lines, so the part is complete before it is renamed.
    fclose(file_);
    file_ = nullptr;
  }
  // The result is ignored because the part does not exist on the first time round.
  unlink(part.c_str());
  // A failed rename leaves the file closed; later writes are dropped and the
  // owner notices through IsOpen().
  if (rename(path_.c_str(), part.c_str()) != 0)
    return;
  file_ = OpenPrivateForAppend(path_);
  bytes_written_ = 0;
  if (!file_)
    return;
  setvbuf(file_, nullptr, _IOFBF, kStreamBufferSize);
  if (PathExists(path_)) {
    // Wraps past the last part back to 1, skipping 0, which is the live file. The index moves only
    // once the new live file is in place.
    part_index_ = (part_index_ + 1) % kFileCount;
    if (part_index_ == 0)
      part_index_ = 1;
  }
}

// Takes no lock: CreateLoggerClient runs it before anyone else can reach the object.
bool LoggerClient::Open(const LoggerConfig& config) {
  folder_ = config.folder;
  if (!folder_.empty() && folder_.back() != '/')
    folder_ += '/';
  min_level_.store(config.min_level);
  // Limits that keep the multiplication by 1024 from overflowing; sizes beyond them are held at
  // the ends of the range.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1024;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() / 1024;
  part_size_bytes_ =
      config.part_size_kb > kMax   ? std::numeric_limits<int64_t>::max()
      : config.part_size_kb < kMin ? std::numeric_limits<int64_t>::min()
                                   : config.part_size_kb * 1024;

  // No printing here: the application's stdout and stderr are its own. The
  // owner learns of a fallback through path() and of a failure through
  // IsOpen().
  const bool folder_ok = !folder_.empty() && EnsureDir(folder_, 0700);
  // The cache path is joined directly and must end in a slash. The requested folder is given up
  // here, so callers should read path() for the real place.
  if (!folder_ok) {
    const std::string cache = platform::UserCacheDir();
    if (cache.empty())
      return false;
    folder_ = cache + "tavo_log/";
    if (!EnsureDir(folder_, 0700))
      return false;
  }

  const std::string base = config.base_name.empty()
                               ? MakeBaseName(rtc::TimeUTCMicros())
                               : config.base_name;
  names_[0] = base;
  for (int i = 1; i < kFileCount; ++i)
    names_[i] = base + "_" + std::to_string(i);
  part_index_ = 1;
  path_ = folder_ + base + ".log";

  file_ = OpenPrivateForAppend(path_);
  if (!file_)
    return false;
  // Must come before the first write to the stream. With a null buffer the library allocates its
  // own.
  setvbuf(file_, nullptr, _IOFBF, kStreamBufferSize);
  // An existing file is continued; count what it holds so that its parts
  // stay within the part size.
  struct stat st;
  // If 900 KB are already there and a part holds 1024 KB, the next rotation comes after another
  // 124 KB.
  bytes_written_ = fstat(fileno(file_), &st) == 0 ? st.st_size : 0;
  // Set last: Write and IsOpen test this flag first, so stream, names and count must be ready by
  // then.
  open_.store(true);
  return true;
}

// Also run by the destructor, so a second call must do no harm. fclose writes out what is still
// buffered.
void LoggerClient::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.store(false);
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  part_index_ = 1;
  for (std::string& name : names_)
    name.clear();
}

// Returns 0 on success and 1 on failure, when `out` is left as it was. With a null `out` the
// client is destroyed on return, which closes the file.
int CreateLoggerClient(const LoggerConfig& config,
                       std::unique_ptr<LoggerClient>* out) {
  std::unique_ptr<LoggerClient> client(new LoggerClient());
  if (!client->Open(config))
    return 1;
  if (out)
    *out = std::move(client);
  return 0;
}

void RemoveExpiredFiles(const char* dir,
                        int days,
                        const char* prefix,
                        const char* suffix) {
  if (!dir || !dir[0])
    return;
  DIR* folder = opendir(dir);
  if (!folder)
    return;
  std::string base_dir = dir;
  if (base_dir.back() != '/')
    base_dir += '/';
  const std::string_view prefix_text = prefix ? prefix : "";
  const std::string_view suffix_text = suffix ? suffix : "";
  const int64_t now_ms = rtc::TimeUTCMicros() / 1000;
  // Widened before multiplying: 25 days are already 2160000000 ms, more than a 32-bit int holds.
  const int64_t limit_ms = static_cast<int64_t>(days) * 86400 * 1000;

  while (struct dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    // The suffix marks files to keep, not files to remove; an empty one keeps none.
    if (!suffix_text.empty() && name.size() >= suffix_text.size() &&
        name.substr(name.size() - suffix_text.size()) == suffix_text) {
      continue;
    }
    if (name.substr(0, prefix_text.size()) != prefix_text)
      continue;
    // Age comes from the name and not from the file's times, so all parts of one log share the age
    // of its base name. Names that do not parse are left alone, as are stamps in the future when
    // `days` is not negative.
    const int64_t stamp_ms = StampOfLogName(name.substr(prefix_text.size()));
    if (stamp_ms < 0 || now_ms - stamp_ms < limit_ms)
      continue;
    const std::string path = base_dir + std::string(name);
    struct stat st;
    // lstat looks at the entry itself, so links and folders with a matching name stay.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      unlink(path.c_str());
  }
  closedir(folder);
}

}  // namespace Logger
