#include "resin/resin_download_task_manager.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "resin/resin_file_io_helper.h"
#include "resin/resin_utils.h"

namespace resin {

namespace {

// Records decide what is fetched where: only this user writes them.
constexpr mode_t kFolderMode = 0700;
constexpr char kTmpSuffix[] = ".tmp";

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Writes `text` to `path` so that a crash or a full disk leaves either the
// old record or the new one, never a cut one.
// `path` is a fresh name of this writer's own: two processes sharing the
// folder never write into one temporary file.
bool WriteFileDurably(const std::string& path, const std::string& text) {
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// A record's text, or "" when the file is not this user's own plain file
// that only this user can change (anyone else could have planted it).
std::string ReadOwnRecord(const std::string& path) {
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::string();
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size < (1 << 20)) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
      text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// "http://" or "https://", in any case.
bool IsHttpUrl(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 ||
         strncasecmp(url.c_str(), "https://", 8) == 0;
}

// An absolute folder with no "." or ".." step and no empty name.
bool IsPlainFolder(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return false;
  size_t begin = 1;
  while (begin < path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos)
      end = path.size();
    const std::string step = path.substr(begin, end - begin);
    if (step == "." || step == ".." || (step.empty() && end != path.size()))
      return false;
    begin = end + 1;
  }
  return true;
}

bool IsKnownStatus(int status) {
  switch (static_cast<ResinDownloadTaskStatus>(status)) {
    case ResinDownloadTaskStatus::kIdle:
    case ResinDownloadTaskStatus::kStart:
    case ResinDownloadTaskStatus::kConnected:
    case ResinDownloadTaskStatus::kProgress:
    case ResinDownloadTaskStatus::kWait:
    case ResinDownloadTaskStatus::kFailed:
    case ResinDownloadTaskStatus::kStopped:
    case ResinDownloadTaskStatus::kComplete:
      return true;
  }
  return false;
}

// A string member's value up to its first zero byte.
void WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer,
                 const std::string& value) {
  writer.String(value.c_str());
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.size() <= NAME_MAX && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string ResinDownloadTaskBean::PartFile() const {
  return taskTargetPath + "/." +
         Md5Hex(taskUrl + std::string(1, '\0') + taskTargetFileName) +
         ".resin-part";
}

std::string ResinDownloadTaskBean::LockFile() const {
  return taskTargetPath + "/." + Md5Hex(taskTargetFileName) + ".resin-lock";
}

ResinDownloadTaskManager::ResinDownloadTaskManager(
    const std::string& record_path)
    : mRecordPath(record_path) {
  EnsureRecordFolders();
}

void ResinDownloadTaskManager::EnsureRecordFolders() {
  for (std::string path :
       {GetProgressRecordPath(""), GetCompleteRecordPath("")}) {
    // Without the trailing "/": a plain file in the folder's place must be
    // found to be removed.
    path.pop_back();
    if (!ResinFileIoHelper::IsDirectory(path)) {
      ResinFileIoHelper::RemovePath(path, true);
      ResinFileIoHelper::MakeDirs(path, kFolderMode);
    }
    // Whatever the umask was, or an earlier version made: ours alone.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & 077) != 0)
      chmod(path.c_str(), kFolderMode);
  }
}

std::string ResinDownloadTaskManager::GetRecordKey(const ResinTaskPtr& task) {
  return task ? Md5Hex(task->taskUrl) : std::string();
}

std::string ResinDownloadTaskManager::GetProgressRecordPath(
    const std::string& name) const {
  return mRecordPath + "/.progress_re/" + name;
}

std::string ResinDownloadTaskManager::GetCompleteRecordPath(
    const std::string& name) const {
  return mRecordPath + "/.complete_re/" + name;
}

void ResinDownloadTaskManager::PutTask(const ResinTaskPtr& task, bool save) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (!task)
    return;
  mTasks[GetRecordKey(task)] = task;
  if (save)
    WriteRecord(task);
}

void ResinDownloadTaskManager::WriteRecord(const ResinTaskPtr& task) {
  if (!task)
    return;
  bool complete = false;
  {
    std::lock_guard<std::mutex> task_lock(task->mutex);
    if (!task->needSave)
      return;
    complete = task->taskStatus == ResinDownloadTaskStatus::kComplete;
  }
  const std::string key = GetRecordKey(task);
  const std::string path =
      complete ? GetCompleteRecordPath(key) : GetProgressRecordPath(key);
  const std::string tmp = path + "." + RandomHexId() + kTmpSuffix;
  const std::string text = SerializeRecord(task);
  const bool written = mWriterForTesting ? mWriterForTesting(tmp, text)
                                         : WriteFileDurably(tmp, text);
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    // The earlier record stays whole; the task is written again with its
    // next change.
    unlink(tmp.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> task_lock(task->mutex);
    task->needSave = false;
  }
  if (complete)
    ResinFileIoHelper::RemovePath(GetProgressRecordPath(key), true);
}

void ResinDownloadTaskManager::LoadRecords(bool load_progress,
                                           bool load_complete) {
  if (mProgressLoaded && mCompleteLoaded)
    return;
  std::vector<std::string> paths;
  if (!mProgressLoaded && load_progress) {
    for (const std::string& name :
         ResinFileIoHelper::ListFiles(GetProgressRecordPath("")))
      if (!EndsWith(name, kTmpSuffix))
        paths.push_back(GetProgressRecordPath(name));
  }
  if (load_complete && !mCompleteLoaded) {
    for (const std::string& name :
         ResinFileIoHelper::ListFiles(GetCompleteRecordPath("")))
      if (!EndsWith(name, kTmpSuffix))
        paths.push_back(GetCompleteRecordPath(name));
  }
  std::map<std::string, ResinTaskPtr> loaded;
  for (const std::string& path : paths) {
    ResinTaskPtr task = ParseRecord(ReadOwnRecord(path));
    if (task)
      loaded[GetRecordKey(task)] = task;
  }
  // A task stored before the first read is the live one (a runnable may be
  // writing it); its record is an older copy.
  mTasks.insert(loaded.begin(), loaded.end());
  if (load_progress)
    mProgressLoaded = true;
  if (load_complete)
    mCompleteLoaded = true;
}

std::vector<ResinTaskPtr> ResinDownloadTaskManager::GetTasks(uint32_t limit) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  LoadRecords(true, false);
  std::vector<ResinTaskPtr> tasks;
  for (const auto& [key, task] : mTasks) {
    std::unique_lock<std::mutex> task_lock(task->mutex);
    if (task->taskStatus == ResinDownloadTaskStatus::kComplete)
      continue;
    task_lock.unlock();
    tasks.push_back(task);
    if (limit != 0 && tasks.size() >= limit)
      break;
  }
  return tasks;
}

ResinTaskPtr ResinDownloadTaskManager::FindTask(
    const std::string& url,
    DownloadType download_type,
    const std::string& download_key) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  for (const ResinTaskPtr& task :
       GetTasks(std::numeric_limits<uint32_t>::max())) {
    if (task->taskUrl == url || task->taskUrl == download_key ||
        (!download_key.empty() && task->downloadType == download_type &&
         task->downloadKey == download_key))
      return task;
  }
  return nullptr;
}

std::string ResinDownloadTaskManager::SerializeRecord(
    const ResinTaskPtr& task) {
  if (!task)
    return std::string();
  std::lock_guard<std::mutex> task_lock(task->mutex);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("taskUrl");
  WriteString(writer, task->taskUrl);
  writer.Key("taskTargetPath");
  WriteString(writer, task->taskTargetPath);
  writer.Key("taskTargetFileName");
  WriteString(writer, task->taskTargetFileName);
  writer.Key("taskStatus");
  writer.Int(static_cast<int>(task->taskStatus));
  writer.Key("downloadSize");
  writer.Uint(task->downloadSize);
  writer.Key("totalSize");
  writer.Uint(task->totalSize);
  writer.Key("ETag");
  WriteString(writer, task->ETag);
  writer.Key("x-kest-hash-crc64ecma");
  WriteString(writer, task->hashCrc64ecma);
  writer.Key("errorMsg");
  WriteString(writer, task->errorMsg);
  writer.Key("retryTimes");
  writer.Uint(task->retryTimes);
  writer.Key("downloadType");
  writer.Uint(static_cast<uint32_t>(task->downloadType));
  writer.Key("downloadKey");
  WriteString(writer, task->downloadKey);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

ResinTaskPtr ResinDownloadTaskManager::ParseRecord(const std::string& text) {
  rapidjson::Document doc;
  // Iterative: a deeply nested text cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject())
    return nullptr;
  auto task = std::make_shared<ResinDownloadTaskBean>();
  auto string_member = [&doc](const char* key, std::string* field) {
    auto it = doc.FindMember(key);
    if (it != doc.MemberEnd() && it->value.IsString())
      field->assign(it->value.GetString(), it->value.GetStringLength());
  };
  auto uint_member = [&doc](const char* key, uint32_t* field) {
    auto it = doc.FindMember(key);
    if (it != doc.MemberEnd() && it->value.IsUint())
      *field = it->value.GetUint();
  };
  string_member("taskUrl", &task->taskUrl);
  string_member("taskTargetPath", &task->taskTargetPath);
  string_member("taskTargetFileName", &task->taskTargetFileName);
  // A record is held to the rules of a new request: an http(s) URL, one
  // plain name in an absolute folder that no step leads out of.
  if (!IsHttpUrl(task->taskUrl) || !IsPlainFolder(task->taskTargetPath) ||
      !IsPlainFileName(task->taskTargetFileName))
    return nullptr;
  auto status = doc.FindMember("taskStatus");
  if (status != doc.MemberEnd() && status->value.IsInt()) {
    // Only the low 8 bits are the status; a value outside the table is no
    // record of ours.
    const int value =
        static_cast<int8_t>(static_cast<uint8_t>(status->value.GetInt()));
    if (!IsKnownStatus(value))
      return nullptr;
    task->taskStatus = static_cast<ResinDownloadTaskStatus>(value);
  }
  uint_member("downloadSize", &task->downloadSize);
  uint_member("totalSize", &task->totalSize);
  string_member("ETag", &task->ETag);
  string_member("x-kest-hash-crc64ecma", &task->hashCrc64ecma);
  string_member("errorMsg", &task->errorMsg);
  uint_member("retryTimes", &task->retryTimes);
  uint32_t type = 0;
  uint_member("downloadType", &type);
  task->downloadType = static_cast<DownloadType>(type);
  string_member("downloadKey", &task->downloadKey);
  task->needSave = false;
  task->fromRecord = true;
  return task;
}

void ResinDownloadTaskManager::SetRecordWriterForTesting(
    RecordWriterForTesting writer) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  mWriterForTesting = std::move(writer);
}

}  // namespace resin
