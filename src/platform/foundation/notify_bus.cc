#include "platform/foundation/notify_bus.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

namespace platform {
namespace {

void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
    if (slash == std::string::npos)
      break;
  }
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path))
    return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

// The bus names its sockets "<pid>.<n>"; nothing else in a folder is its.
bool IsSocketName(const char* name) {
  const char* p = name;
  if (!std::isdigit(static_cast<unsigned char>(*p)))
    return false;
  while (std::isdigit(static_cast<unsigned char>(*p)))
    ++p;
  if (*p++ != '.' || !std::isdigit(static_cast<unsigned char>(*p)))
    return false;
  while (std::isdigit(static_cast<unsigned char>(*p)))
    ++p;
  return *p == '\0';
}

// A folder another user may write is no place for the bus: they could
// swap its entries under it.
bool OwnFolder(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

// The folder of a name, opened without following a link at the root or
// at the name, and only when both are the user's own; -1 otherwise.
int OpenNameFolder(const std::string& root,
                   const std::string& name,
                   bool create) {
  if (create)
    MakeDirs(root);
  const int root_fd =
      open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0)
    return -1;
  if (!OwnFolder(root_fd)) {
    close(root_fd);
    return -1;
  }
  if (create)
    mkdirat(root_fd, name.c_str(), 0700);
  const int fd = openat(root_fd, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(root_fd);
  if (fd >= 0 && !OwnFolder(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket entry is reached through the folder already opened (the
// process's view of that descriptor), so that a folder renamed or replaced
// by a link meanwhile is not followed, and long folder paths still fit a
// socket address. Without /proc, the folder's path.
std::string EntryAddress(int dir_fd,
                         const std::string& dir,
                         const std::string& entry) {
  static const bool proc = access("/proc/self/fd", X_OK) == 0;
  if (proc)
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + entry;
  return dir + "/" + entry;
}

bool IsOwnSocket(int dir_fd, const std::string& entry) {
  struct stat st;
  return fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

std::atomic<int> g_socket_counter{0};

}  // namespace

class NotifyBus::Observer {
 public:
  Observer(int fd,
           int dir_fd,
           std::string entry,
           std::function<void()> callback)
      : fd_(fd),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        dir_fd_(dir_fd),
        entry_(std::move(entry)),
        callback_(std::move(callback)),
        thread_([this] { Run(); }) {}
  ~Observer() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    // Removed from its own callback: the thread, still inside Run, must
    // not touch this object again once the callback returns.
    *alive_ = false;
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
    if (IsOwnSocket(dir_fd_, entry_))
      unlinkat(dir_fd_, entry_.c_str(), 0);
    close(fd_);
    close(wake_);
    close(dir_fd_);
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "notify_bus");
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents)
        return;
      if (fds[0].revents & POLLIN) {
        char byte;
        // Several posts may have queued up: each is one notification.
        while (recv(fd_, &byte, sizeof(byte), MSG_DONTWAIT) >= 0) {
          callback_();
          if (!*alive)
            return;
        }
      }
    }
  }

  int fd_;
  int wake_;
  int dir_fd_;
  std::string entry_;
  std::function<void()> callback_;
  const std::shared_ptr<std::atomic<bool>> alive_ =
      std::make_shared<std::atomic<bool>>(true);
  std::thread thread_;
};

NotifyBus::NotifyBus(std::string root) : root_(std::move(root)) {}

NotifyBus::~NotifyBus() {
  std::map<int, std::unique_ptr<Observer>> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observers.swap(observers_);
  }
}

int NotifyBus::AddObserver(const std::string& name,
                           std::function<void()> callback) {
  if (!ValidName(name))
    return 0;
  const int dir_fd = OpenNameFolder(root_, name, /*create=*/true);
  if (dir_fd < 0)
    return 0;
  const std::string entry =
      std::to_string(getpid()) + "." + std::to_string(++g_socket_counter);
  // Only a socket of ours, left by an ended process that had this id, is
  // cleared from the name; anything else there is not the bus's to remove.
  struct stat st;
  if (fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!IsOwnSocket(dir_fd, entry) || unlinkat(dir_fd, entry.c_str(), 0))) {
    close(dir_fd);
    return 0;
  }
  sockaddr_un addr;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      !FillAddress(EntryAddress(dir_fd, root_ + "/" + name, entry), &addr) ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
    if (fd >= 0)
      close(fd);
    close(dir_fd);
    return 0;
  }
  auto observer =
      std::make_unique<Observer>(fd, dir_fd, entry, std::move(callback));
  std::lock_guard<std::mutex> lock(mutex_);
  const int token = next_token_++;
  observers_[token] = std::move(observer);
  return token;
}

void NotifyBus::RemoveObserver(int token) {
  std::unique_ptr<Observer> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observers_.find(token);
    if (it == observers_.end())
      return;
    observer = std::move(it->second);
    observers_.erase(it);
  }
}

int NotifyBus::Post(const std::string& name) {
  if (!ValidName(name))
    return 0;
  const int dir_fd = OpenNameFolder(root_, name, /*create=*/false);
  if (dir_fd < 0)
    return 0;
  std::vector<std::string> entries;
  // The listing reads a copy of the descriptor: closedir closes that one.
  const int list_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (DIR* d = list_fd >= 0 ? fdopendir(list_fd) : nullptr) {
    while (dirent* e = readdir(d)) {
      if (IsSocketName(e->d_name))
        entries.push_back(e->d_name);
    }
    closedir(d);
  } else if (list_fd >= 0) {
    close(list_fd);
  }
  const std::string dir = root_ + "/" + name;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int reached = 0;
  for (const std::string& entry : entries) {
    sockaddr_un addr;
    if (fd < 0 || !IsOwnSocket(dir_fd, entry) ||
        !FillAddress(EntryAddress(dir_fd, dir, entry), &addr)) {
      continue;
    }
    const char byte = 0;
    if (sendto(fd, &byte, 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
               sizeof(addr)) >= 0) {
      ++reached;
    } else if (errno == ECONNREFUSED && IsOwnSocket(dir_fd, entry)) {
      // Nobody behind it any more: a process that ended without removing it.
      unlinkat(dir_fd, entry.c_str(), 0);
    }
  }
  if (fd >= 0)
    close(fd);
  close(dir_fd);
  return reached;
}

}  // namespace platform
