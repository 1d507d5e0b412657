#include "platform/foundation/notify_bus.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

std::atomic<int> g_socket_counter{0};

}  // namespace

class NotifyBus::Observer {
 public:
  Observer(int fd, std::string path, std::function<void()> callback)
      : fd_(fd),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        path_(std::move(path)),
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
    unlink(path_.c_str());
    close(fd_);
    close(wake_);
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
  std::string path_;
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
  if (name.empty() || name.find('/') != std::string::npos)
    return 0;
  const std::string dir = root_ + "/" + name;
  MakeDirs(dir);
  const std::string path = dir + "/" + std::to_string(getpid()) + "." +
                           std::to_string(++g_socket_counter);
  sockaddr_un addr;
  if (!FillAddress(path, &addr))
    return 0;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
    if (fd >= 0)
      close(fd);
    return 0;
  }
  auto observer = std::make_unique<Observer>(fd, path, std::move(callback));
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
  if (name.empty() || name.find('/') != std::string::npos)
    return 0;
  const std::string dir = root_ + "/" + name;
  DIR* d = opendir(dir.c_str());
  if (!d)
    return 0;
  std::vector<std::string> paths;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.')
      paths.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  int reached = 0;
  for (const std::string& path : paths) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr))
      continue;
    const char byte = 0;
    if (sendto(fd, &byte, 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
               sizeof(addr)) >= 0) {
      ++reached;
    } else if (errno == ECONNREFUSED) {
      // Nobody behind it any more: a process that ended without removing it.
      unlink(path.c_str());
    }
  }
  close(fd);
  return reached;
}

}  // namespace platform
