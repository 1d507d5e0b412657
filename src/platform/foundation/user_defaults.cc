#include "platform/foundation/user_defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/foundation/user_dirs.h"

namespace platform {
namespace {

// One entry per line: a type letter, a space, the escaped key, a tab, the
// escaped value. Escapes keep keys and values free of tabs and line breaks.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string DefaultPath() {
  const std::string cache = UserCacheDir();
  // Without a home of the user's, nothing is stored (never a folder
  // relative to the working directory).
  if (cache.empty())
    return std::string();
  return cache + "tavo/user_defaults";
}

void MakeParentDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

void ReadDefaultsFile(const std::string& path,
                      std::map<std::string, UserDefaults::Value>* values) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != ' ')
      continue;
    const size_t tab = line.find('\t', 2);
    if (tab == std::string::npos)
      continue;
    const std::string key = Unescape(line.substr(2, tab - 2));
    const std::string text = Unescape(line.substr(tab + 1));
    switch (line[0]) {
      case 'b':
        (*values)[key] = text == "1";
        break;
      case 'i':
        (*values)[key] =
            static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
        break;
      case 'd':
        (*values)[key] = std::strtod(text.c_str(), nullptr);
        break;
      case 's':
        (*values)[key] = text;
        break;
      default:
        break;  // a type this version does not know: skipped
    }
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::mutex& StandardMutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::unique_ptr<UserDefaults>& StandardInstance() {
  static auto* const instance = new std::unique_ptr<UserDefaults>();
  return *instance;
}

}  // namespace

UserDefaults& UserDefaults::Standard() {
  std::lock_guard<std::mutex> lock(StandardMutex());
  auto& instance = StandardInstance();
  if (!instance)
    instance = std::make_unique<UserDefaults>(DefaultPath());
  return *instance;
}

void SetStandardUserDefaultsPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(StandardMutex());
  auto& instance = StandardInstance();
  const std::string target = path.empty() ? DefaultPath() : path;
  if (!instance) {
    instance = std::make_unique<UserDefaults>(target);
    return;
  }
  // The object stays (callers may hold the reference); its contents follow
  // the new file.
  std::lock_guard<std::mutex> inner(instance->mutex_);
  instance->path_ = target;
  instance->values_.clear();
  instance->Load();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mutex_);
  Load();
}

void UserDefaults::Reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
  Load();
}

void UserDefaults::Load() {
  dirty_.clear();
  ReadDefaultsFile(path_, &values_);
}

std::optional<UserDefaults::Value> UserDefaults::ObjectForKey(
    const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void UserDefaults::SetObject(const std::string& key, Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  dirty_[key] = value;
  values_[key] = std::move(value);
}

void UserDefaults::RemoveObject(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  dirty_[key] = std::nullopt;
  values_.erase(key);
}

namespace {

// An exclusive lock on the folder holding the store's file, held while a
// writer reads, merges and replaces it. The file itself cannot carry the
// lock: each write renames a new file over it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash + 1);
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
      return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0)
      close(fd_);  // closing the last descriptor releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

bool UserDefaults::Synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty())
    return false;
  MakeParentDirs(path_);
  FolderLock folder(path_);
  if (!folder.held())
    return false;
  // What other writers stored since this store loaded stays; this store's
  // own changes go over it.
  std::map<std::string, Value> merged;
  ReadDefaultsFile(path_, &merged);
  for (const auto& [key, value] : dirty_) {
    if (value)
      merged[key] = *value;
    else
      merged.erase(key);
  }
  std::ostringstream out;
  for (const auto& [key, value] : merged) {
    if (const bool* b = std::get_if<bool>(&value)) {
      out << "b " << Escape(key) << '\t' << (*b ? "1" : "0");
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
      out << "i " << Escape(key) << '\t' << *i;
    } else if (const double* d = std::get_if<double>(&value)) {
      char text[64];
      snprintf(text, sizeof(text), "%.17g", *d);
      out << "d " << Escape(key) << '\t' << text;
    } else {
      out << "s " << Escape(key) << '\t'
          << Escape(std::get<std::string>(value));
    }
    out << '\n';
  }
  // A name of its own: two writers of the same file (processes, or stores
  // in one process) never write into each other's temporary file.
  std::string temp = path_ + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0)
    return false;
  const bool written = WriteAll(fd, out.str());
  if (close(fd) != 0 || !written) {
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path_.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  values_ = std::move(merged);
  dirty_.clear();
  return true;
}

// The watch thread and what it shares with the store. The thread holds the
// watch too, so that a store destroyed from one of its own observers (the
// watch thread itself) leaves the thread a valid object to finish with.
class UserDefaults::Watch : public std::enable_shared_from_this<Watch> {
 public:
  static std::shared_ptr<Watch> Start(UserDefaults* owner,
                                      const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name =
        slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
      return nullptr;
    MakeParentDirs(path);
    auto watch = std::shared_ptr<Watch>(new Watch(owner, path, name));
    watch->inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watch->inotify_fd_ < 0 || watch->wake_fd_ < 0 ||
        inotify_add_watch(
            watch->inotify_fd_, dir.c_str(),
            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
      return nullptr;
    }
    // What the file holds now is the starting point: only later changes
    // are reported.
    ReadDefaultsFile(path, &watch->seen_);
    watch->thread_ = std::thread([watch] { watch->Run(); });
    watch->thread_id_ = watch->thread_.get_id();
    return watch;
  }

  ~Watch() {
    if (inotify_fd_ >= 0)
      close(inotify_fd_);
    if (wake_fd_ >= 0)
      close(wake_fd_);
  }

  int Add(const std::string& key, KeyObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int token = next_token_++;
    observers_[token] =
        Entry{key, std::make_shared<KeyObserver>(std::move(observer))};
    return token;
  }

  void Remove(int token) {
    std::unique_lock<std::mutex> lock(mutex_);
    observers_.erase(token);
    if (std::this_thread::get_id() != thread_id_)
      idle_.wait(lock, [&] { return running_ != token; });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner_ = nullptr;
      stopping_ = true;
      observers_.clear();
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
    if (std::this_thread::get_id() == thread_id_)
      thread_.detach();
    else
      thread_.join();
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<KeyObserver> observer;
  };

  Watch(UserDefaults* owner, std::string path, std::string name)
      : owner_(owner), path_(std::move(path)), name_(std::move(name)) {}

  void Run() {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
          return;
      }
      if ((fds[0].revents & POLLIN) && DrainEvents())
        Check();
    }
  }

  // True when an event concerns the store's file (or events were lost).
  bool DrainEvents() {
    alignas(inotify_event) char buffer[4096];
    bool ours = false;
    while (true) {
      const ssize_t n = read(inotify_fd_, buffer, sizeof(buffer));
      if (n <= 0)
        return ours;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) ||
            (event->len > 0 && name_ == event->name)) {
          ours = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void Check() {
    std::map<std::string, Value> now;
    ReadDefaultsFile(path_, &now);
    std::map<std::string, std::optional<Value>> changed;
    for (const auto& [key, value] : now) {
      auto it = seen_.find(key);
      if (it == seen_.end() || !(it->second == value))
        changed[key] = value;
    }
    for (const auto& [key, value] : seen_) {
      if (!now.count(key))
        changed[key] = std::nullopt;
    }
    seen_ = std::move(now);
    if (changed.empty())
      return;
    std::vector<std::pair<int, Entry>> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (owner_)
        owner_->Adopt(changed);
      for (const auto& [token, entry] : observers_) {
        if (changed.count(entry.key))
          due.emplace_back(token, entry);
      }
    }
    for (const auto& [token, entry] : due) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Removed by an earlier observer of this change.
        if (stopping_ || !observers_.count(token))
          continue;
        running_ = token;
      }
      (*entry.observer)(entry.key, changed[entry.key]);
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = 0;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  UserDefaults* owner_;  // null once the store is gone
  bool stopping_ = false;
  int next_token_ = 1;
  int running_ = 0;  // the token whose observer runs now
  std::map<int, Entry> observers_;
  const std::string path_;
  const std::string name_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread::id thread_id_;
  std::map<std::string, Value> seen_;  // the watch thread's own
};

UserDefaults::~UserDefaults() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watch = std::move(watch_);
  }
  if (watch)
    watch->Stop();
}

int UserDefaults::AddObserver(const std::string& key, KeyObserver observer) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = path_;
  }
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (!watch_)
      watch_ = Watch::Start(this, path);
    watch = watch_;
  }
  if (!watch)
    return 0;
  return watch->Add(key, std::move(observer));
}

void UserDefaults::RemoveObserver(int token) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watch = watch_;
  }
  if (watch)
    watch->Remove(token);
}

void UserDefaults::Adopt(
    const std::map<std::string, std::optional<Value>>& changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, value] : changed) {
    // The newer write wins here as in the file: an unsaved change of this
    // key is dropped, so the store keeps agreeing with the report.
    dirty_.erase(key);
    if (value)
      values_[key] = *value;
    else
      values_.erase(key);
  }
}

}  // namespace platform
