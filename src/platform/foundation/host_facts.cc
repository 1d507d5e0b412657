/*
 * Gathers process and host facts from /proc and uname, and supplies random bytes.
 * ReadProcessRecord does the most: it takes the parent and start ticks from the process's stat
 * file, adds the boot time from /proc/stat, then reads the short name and the tracer from two
 * further files, each through ReadSmallFile. Only the process's stat file decides success; if a
 * later file cannot be read, its fields keep their defaults. The processor queries are settled at
 * compile time.
 */
#include "platform/foundation/host_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Reads a small /proc file into `buf` (zero-terminated). Returns the length,
// or -1 with errno.
ssize_t ReadSmallFile(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  size_t got = 0;
  // read may return less than asked, so the loop runs to the end of the file or until one byte is
  // left for the zero; a longer file is cut there.
  while (got + 1 < size) {
    ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

int64_t BootTimeSeconds() {
  // /proc/stat grows with the processor count; "btime" follows the
  // per-processor lines.
  std::vector<char> buf(256 * 1024);
  char* text = buf.data();
  if (ReadSmallFile("/proc/stat", text, buf.size()) < 0)
    return 0;
  // The newline in the pattern ties the match to the start of a line, and 7 below is the length of
  // the whole pattern.
  const char* btime = std::strstr(text, "\nbtime ");
  if (!btime)
    return 0;
  return std::strtoll(btime + 7, nullptr, 10);
}

}  // namespace

int ReadProcessRecord(pid_t pid, ProcessRecord* record) {
  *record = ProcessRecord();
  char path[64];
  char stat[1024];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  if (ReadSmallFile(path, stat, sizeof(stat)) <= 0)
    return errno ? errno : ENOENT;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields after it are found from the last ')'.
  const char* close_paren = std::strrchr(stat, ')');
  if (!close_paren)
    return EINVAL;
  // Fields from 3 (state) on; starttime is field 22.
  const char* p = close_paren + 1;
  // Indexed by field number, so 23 entries make fields[22] valid; a field missing from a short
  // line stays 0.
  long long fields[23] = {};
  int field = 3;
  while (*p && field <= 22) {
    while (*p == ' ')
      ++p;
    // The state is a letter, which strtoll would not move past, so it is skipped by hand.
    if (field == 3) {
      while (*p && *p != ' ')
        ++p;
    } else {
      char* end;
      fields[field] = std::strtoll(p, &end, 10);
      p = end;
    }
    ++field;
  }
  record->pid = pid;
  record->parent_pid = static_cast<pid_t>(fields[4]);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second > 0) {
    const long long ticks = fields[22];
    // starttime counts ticks since boot. At 100 ticks per second, 12345 ticks add 123 seconds and
    // 45 * 1000000 / 100 = 450000 microseconds.
    record->start_seconds = BootTimeSeconds() + ticks / ticks_per_second;
    record->start_microseconds =
        (ticks % ticks_per_second) * 1000000 / ticks_per_second;
  }
  std::snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
  char comm[64];
  ssize_t n = ReadSmallFile(path, comm, sizeof(comm));
  if (n > 0) {
    if (comm[n - 1] == '\n')
      comm[--n] = '\0';
    std::strncpy(record->comm, comm, sizeof(record->comm) - 1);
  }
  std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  char status[4096];
  if (ReadSmallFile(path, status, sizeof(status)) > 0) {
    const char* tracer = std::strstr(status, "TracerPid:");
    if (tracer)
      record->traced = std::strtol(tracer + 10, nullptr, 10) != 0;
  }
  return 0;
}

OperatingSystemVersion ProcessInfoOperatingSystemVersion() {
  OperatingSystemVersion version;
  struct utsname uts;
  if (uname(&uts) != 0)
    return version;
  int* parts[3] = {&version.major, &version.minor, &version.patch};
  const char* p = uts.release;
  // Each pass takes one number and goes on only past a dot: "6.1-rc3" gives 6, 1, 0. The digit
  // check comes first because strtol would also accept a sign or spaces.
  for (int i = 0; i < 3; ++i) {
    if (*p < '0' || *p > '9')
      break;
    char* end;
    *parts[i] = static_cast<int>(std::strtol(p, &end, 10));
    p = end;
    if (*p != '.')
      break;
    ++p;
  }
  return version;
}

int HostCpuType() {
#if defined(__x86_64__)
  return kCpuTypeX86_64;
#elif defined(__i386__)
  return kCpuTypeX86;
#elif defined(__aarch64__)
  return kCpuTypeArm64;
#elif defined(__arm__)
  return kCpuTypeArm;
#elif defined(__powerpc__)
  return kCpuTypePowerPC;
#else
  return -1;
#endif
}

const char* HostArchitectureName() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

void GetRandomBytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < size) {
    // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not ready;
    // bytes already received are kept and the fallback below fills only the rest.
    ssize_t n = getrandom(bytes + got, size - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  if (got == size)
    return;
  // Early boot or a sandbox without getrandom: not cryptographic, but still
  // distinct per process and call.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t state = static_cast<uint64_t>(ts.tv_nsec) ^
                   (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                   (static_cast<uint64_t>(getpid()) << 40) ^
                   reinterpret_cast<uintptr_t>(&state);
  for (; got < size; ++got) {
    // One xorshift step per byte; the output is bits 24 to 31 of the state.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[got] = static_cast<unsigned char>(state >> 24);
  }
}

}  // namespace platform
