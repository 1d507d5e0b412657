// Wakes a thread that sleeps in poll: one non-blocking pipe whose read end
// the thread watches. At most one byte sits in the pipe per wake-up, however
// many wake-ups were asked for.
#ifndef NETSDK_TRANSPORT_SOCKET_UNIX_IO_BREAKER_H_
#define NETSDK_TRANSPORT_SOCKET_UNIX_IO_BREAKER_H_

#include <mutex>

namespace zephnet {

class IOBreaker {
 public:
  IOBreaker() = default;
  virtual ~IOBreaker();
  IOBreaker(const IOBreaker&) = delete;
  IOBreaker& operator=(const IOBreaker&) = delete;

  bool Create();
  bool Break();
  bool Clear();
  void Close();

  int read_fd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_fd_;
  }

 private:
  std::mutex mutex_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool signalled_ = false;
};

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_SOCKET_UNIX_IO_BREAKER_H_
