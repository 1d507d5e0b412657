/*
 * Keeps a wake-up pipe in which signalled_ stands for a byte waiting to be read. Break writes only
 * while the flag is down, and Clear drains the pipe and lowers it, so Break, Break, Clear costs
 * one write and one read. One mutex covers the flag and both descriptors, so Close cannot take a
 * descriptor away in the middle of a write.
 */
#include "netsdk/transport/socket/unix/io_breaker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "netsdk/common/logger.h"

namespace zephnet {

IOBreaker::~IOBreaker() {
  Close();
}

bool IOBreaker::Create() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated Create replaces the old pipe, so a read_fd() value taken earlier is stale.
  if (read_fd_ >= 0)
    close(read_fd_);
  if (write_fd_ >= 0)
    close(write_fd_);
  read_fd_ = write_fd_ = -1;
  signalled_ = false;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    ZLOGE("pipe fail, ret=%d, errno=%d", -1, errno);
    return false;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  ZLOGI("pipe ok, readfd=%d, writefd=%d", read_fd_, write_fd_);
  return true;
}

bool IOBreaker::Break() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read_fd_ < 0 || write_fd_ < 0)
    return false;
  if (signalled_)
    return true;
  const ssize_t ret = write(write_fd_, "1", 1);
  signalled_ = true;
  if (ret != 1) {
    ZLOGE("break fail, ret=%d, errno=%d", static_cast<int>(ret), errno);
    signalled_ = false;
    return false;
  }
  return true;
}

bool IOBreaker::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read_fd_ < 0 || write_fd_ < 0)
    return false;
  char buf[128];
  const ssize_t ret = read(read_fd_, buf, sizeof(buf));
  // EAGAIN means the pipe was already empty, which counts as drained.
  if (ret >= 0 || errno == EAGAIN) {
    signalled_ = false;
    return true;
  }
  ZLOGW("clear fail, Ret=%d, errno=%d", static_cast<int>(ret), errno);
  return false;
}

void IOBreaker::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
  if (read_fd_ >= 0)
    close(read_fd_);
  if (write_fd_ >= 0)
    close(write_fd_);
  read_fd_ = write_fd_ = -1;
}

}  // namespace zephnet
