#include "api/pusher/tavo_process_figures.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace {

// Reads a small proc file whole; false when it cannot be read. Plain
// system calls: a reading walks every thread's file, and the stream
// classes cost several times the read itself.
bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char buffer[1024];
  text->clear();
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return !text->empty();
}

// The fields after the parenthesised name of a stat line; the name may hold
// spaces and parentheses, so the last ')' ends it.
bool StatFields(const std::string& path, std::string* rest) {
  std::string line;
  if (!ReadSmallFile(path, &line))
    return false;
  const size_t close_at = line.rfind(')');
  if (close_at == std::string::npos)
    return false;
  *rest = line.substr(close_at + 1);
  return true;
}

// Field `n` of a stat line, counting the pid as field 1.
bool StatField(const std::string& rest, int n, int64_t* value) {
  // `rest` starts at field 3 (the state), after a space.
  size_t at = 0;
  for (int i = 3; i <= n; ++i) {
    while (at < rest.size() && rest[at] == ' ')
      ++at;
    if (at >= rest.size())
      return false;
    if (i == n) {
      char* end = nullptr;
      *value = strtoll(rest.c_str() + at, &end, 10);
      return end != rest.c_str() + at &&
             (*end == ' ' || *end == '\n' || *end == '\0');
    }
    while (at < rest.size() && rest[at] != ' ')
      ++at;
  }
  return false;
}

}  // namespace

TavoProcessFigures::TavoProcessFigures(std::string proc)
    : proc_(std::move(proc)), ticks_per_second_(sysconf(_SC_CLK_TCK)) {}

int64_t TavoProcessFigures::ThreadTicks() const {
  const std::string task = proc_ + "/self/task";
  DIR* dir = opendir(task.c_str());
  if (!dir)
    return -1;
  int64_t total = 0;
  bool any = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    std::string rest;
    int64_t utime = 0, stime = 0;
    // A thread that ended since the listing is skipped.
    if (!StatFields(task + "/" + e->d_name + "/stat", &rest) ||
        !StatField(rest, 14, &utime) || !StatField(rest, 15, &stime)) {
      continue;
    }
    total += utime + stime;
    any = true;
  }
  closedir(dir);
  return any ? total : -1;
}

double TavoProcessFigures::SecondsSinceStart() const {
  std::string rest;
  int64_t start_ticks = 0;
  if (!StatFields(proc_ + "/self/stat", &rest) ||
      !StatField(rest, 22, &start_ticks)) {
    return -1;
  }
  std::string uptime_text;
  if (!ReadSmallFile(proc_ + "/uptime", &uptime_text) ||
      ticks_per_second_ <= 0) {
    return -1;
  }
  const double uptime = strtod(uptime_text.c_str(), nullptr);
  return uptime - static_cast<double>(start_ticks) / ticks_per_second_;
}

float TavoProcessFigures::CpuPercent(int64_t now_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_last_ && now_us - last_us_ < kMinIntervalUs)
    return last_value_;
  const int64_t ticks = ThreadTicks();
  if (ticks < 0 || ticks_per_second_ <= 0)
    return 0;
  double busy_s = 0;
  double wall_s = 0;
  if (!has_last_) {
    wall_s = SecondsSinceStart();
    busy_s = static_cast<double>(ticks) / ticks_per_second_;
  } else {
    wall_s = (now_us - last_us_) / 1e6;
    // Threads that ended take their ticks with them: no negative use.
    busy_s = static_cast<double>(std::max<int64_t>(0, ticks - last_ticks_)) /
             ticks_per_second_;
  }
  const float value =
      wall_s > 0 ? static_cast<float>(busy_s / wall_s * 100.0) : 0.0f;
  has_last_ = true;
  last_us_ = now_us;
  last_ticks_ = ticks;
  last_value_ = value;
  return value;
}

int64_t TavoProcessFigures::ResidentKiB() const {
  std::ifstream in(proc_ + "/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
