// Costs of crash capture: the alternate signal stack every SDK thread sets
// up at its start, beside a plain thread start; and the time from a fault to
// the end of a 40-thread process with the capture on and off.
//
// The fault benchmark runs src/crash/tavo_crash_child of the same build
// folder (cmake --build <build> --target tavo_bench tavo_crash_child).
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "platform/crash_support/alt_signal_stack.h"

namespace {

void* PlainEntry(void*) {
  benchmark::DoNotOptimize(pthread_self());
  return nullptr;
}

void* HookedEntry(void*) {
  platform::ScopedAltSignalStack alt_stack;
  benchmark::DoNotOptimize(pthread_self());
  return nullptr;
}

void StartJoin(benchmark::State& state, void* (*entry)(void*)) {
  for (auto _ : state) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, entry, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      return;
    }
    pthread_join(thread, nullptr);
  }
}

void BM_ThreadStartJoin_Plain(benchmark::State& state) {
  StartJoin(state, &PlainEntry);
}
void BM_ThreadStartJoin_AltStackHook(benchmark::State& state) {
  StartJoin(state, &HookedEntry);
}
BENCHMARK(BM_ThreadStartJoin_Plain);
BENCHMARK(BM_ThreadStartJoin_AltStackHook);

std::string CrashChildPath() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0)
    return "";
  std::string path(exe, static_cast<size_t>(n));
  // <build>/bench/tavo_bench -> <build>/src/crash/tavo_crash_child
  path = path.substr(0, path.rfind('/'));
  path = path.substr(0, path.rfind('/'));
  return path + "/src/crash/tavo_crash_child";
}

void FaultToExit(benchmark::State& state, const char* scenario) {
  const std::string child = CrashChildPath();
  if (access(child.c_str(), X_OK) != 0) {
    state.SkipWithError("tavo_crash_child not built");
    return;
  }
  char work[] = "/tmp/tavo_crash_bench_XXXXXX";
  if (!mkdtemp(work)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      execl(child.c_str(), child.c_str(), scenario, work,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) {
      state.SkipWithError("child did not crash");
      break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
}

// Process start, 40 threads and the fault are in both; the difference is
// the install and the report.
void BM_FaultToExit40Threads_CaptureOn(benchmark::State& state) {
  FaultToExit(state, "threads40");
}
void BM_FaultToExit40Threads_CaptureOff(benchmark::State& state) {
  FaultToExit(state, "threads40_nocapture");
}
BENCHMARK(BM_FaultToExit40Threads_CaptureOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaultToExit40Threads_CaptureOff)->Unit(benchmark::kMillisecond);

}  // namespace
