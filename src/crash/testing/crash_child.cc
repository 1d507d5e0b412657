// A program that installs the crash capture and then crashes as its first
// argument says, for the capture tests (crash_child_test.cc):
//
//   tavo_crash_child <scenario> <work folder>
//
// Reports go to <work folder>/crash; the capture's log lines and the
// callback's arguments go to standard error; the "wait" scenario writes one
// byte to standard output when it is ready for the parent's signal.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_sdk_impl.h"
#include "crash/tavo_darwin_crash_capture.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/testing/tavo_live_pusher_fixture.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/user_defaults.h"

namespace {

using avbase::crash::CaptureResult;
using avbase::crash::CrashFileDescriptor;
using avbase::crash::CrashSDKInfo;
using avbase::crash::CrashStackInfo;
using avbase::crash::CrashType;

// Loops because write may take only part of the text, and gives up on an error or a zero count. It
// bypasses stdio, so no line is left in a user-space buffer when a signal ends the process.
void WriteErr(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0)
      return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Set once a handler found the crash claimed by another thread.
std::atomic<bool> g_claim_refused{false};
// The "two_threads" scenario holds the report open until the second
// faulting thread has met the held claim.
bool g_wait_for_refusal = false;
// The "stall" scenario's callback never returns, as if stuck on a lock.
bool g_stall = false;

// The log sink for the whole run. Besides printing, it detects the refused claim that OnCrash
// waits for in "two_threads". Text that does not fit the buffer is cut by snprintf, which can also
// drop the closing newline.
void LogToStderr(void*, int32_t level, const char* where, const char* text) {
  char line[2300];
  snprintf(line, sizeof(line), "crashlog %d %s %s\n", level, where, text);
  WriteErr(line);
  // The phrase must match what the signal and terminate handlers log, spelling included. If it
  // stopped matching, the flag would stay false and OnCrash would sit out its full wait.
  if (strstr(text, "already had crash happend"))
    g_claim_refused.store(true);
}

class TestProvider : public avbase::crash::CrashDumpInfoProvider {
 public:
  explicit TestProvider(std::string dir) : dir_(std::move(dir)) {
    info_.appId = "vantelqora-ios";
    info_.sdkVersion = "1.6.0";
    info_.sdkSubVer = "live_pusher,marlo,rtc";
    info_.sdkBuildId = "27322523";
    info_.sdkBuildTime = "221202105939";
    info_.sdkBuildType = "Lumora";
    info_.appPkgName = "com.example.child";
    info_.appVersion = "2.0";
    info_.uid = "child-uid";
  }
  const CrashSDKInfo& GetSDKInfo() const override { return info_; }
  const std::string& GetCrashDir() const override { return dir_; }
  // The list is built on the caller's memory resource, and the strings placed in it take the same
  // resource. The module name is the one the fixture library's file name holds, so the fixture's
  // frames count as the SDK's.
  std::pmr::vector<std::pmr::string> GetFilterModules(
      std::pmr::memory_resource* memory) const override {
    std::pmr::vector<std::pmr::string> list(memory);
    list.emplace_back("TavoLivePusher");
    return list;
  }
  std::pmr::map<std::pmr::string, std::pmr::string> GetBusinessInfo(
      std::pmr::memory_resource* memory) const override {
    std::pmr::map<std::pmr::string, std::pmr::string> map(memory);
    map.emplace("scene", "child");
    return map;
  }
  std::string GetLaunchTime() const override { return ""; }

 private:
  CrashSDKInfo info_;
  std::string dir_;
};

// The capture's callback, run while the crash is being handled. The line is written before either
// wait below, so the parent sees the arguments even in a run that then stalls.
void OnCrash(std::string& module,
             CrashType type,
             CaptureResult result,
             CrashStackInfo& stack,
             std::shared_ptr<CrashFileDescriptor> descriptor) {
  char line[1024];
  snprintf(line, sizeof(line),
           "callback type=%d result=%d module=%s appFirstIndex=%d "
           "moduleFirstIndex=%d stackDeep=%d crashTag=%s crashMsg=%s "
           "file=%s\n",
           static_cast<int>(type), static_cast<int>(result), module.c_str(),
           stack.appFirstIndex, stack.moduleFirstIndex, stack.stackDeep,
           stack.crashTag.c_str(), stack.crashMsg.c_str(),
           descriptor->GetFileName().c_str());
  WriteErr(line);
  // pause returns after any handled signal, so the loop is what keeps the callback stuck.
  while (g_stall)
    pause();
  // At most 2 s, so a lost second fault cannot hang the test.
  for (int i = 0; g_wait_for_refusal && !g_claim_refused.load() && i < 200;
       ++i) {
    // Each round sleeps 10,000,000 ns, that is 10 ms, and 200 rounds make the 2 s.
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Set before the capture is installed, so the capture saves it as the previous SIGABRT action and
// calls it once its own handling is done. It returns normally; the capture then ends the process
// by raising the signal again under the default action.
void PreviousAbortHandler(int) {
  WriteErr("previous SIGABRT handler\n");
}

// The same null write as the fixture's, but made in this executable, so the crashing frame lies
// outside the fixture library.
void FaultInMainProgram() {
  *static_cast<volatile int*>(nullptr) = 7;
}

// The thread gets only a pointer to this struct, so the struct must live until the thread has read
// it. Callers use static storage, or locals that stay in scope while the thread runs.
struct ThreadStart {
  void (*body)(void*);
  void* arg;
  const char* name;
};

// The entry every SDK thread has: its name and an alternate signal stack.
void* SdkThreadEntry(void* raw) {
  // Declared first so that it is in place for the whole of the body. The signal handlers are
  // installed with SA_ONSTACK; after a stack overflow they could not run on the exhausted stack.
  platform::ScopedAltSignalStack alt_stack;
  auto* start = static_cast<ThreadStart*>(raw);
  pthread_setname_np(pthread_self(), start->name);
  start->body(start->arg);
  return nullptr;
}

pthread_t StartSdkThread(ThreadStart* start) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &SdkThreadEntry, start) != 0)
    abort();
  return thread;
}

pthread_barrier_t g_barrier;

// The barrier releases both threads together, so that their faults nearly coincide and one meets
// the claim the other holds.
void FaultAfterBarrier(void*) {
  pthread_barrier_wait(&g_barrier);
  TavoFixtureNullWrite();
}

int Usage() {
  WriteErr("usage: tavo_crash_child <scenario> <work folder> [upload url]\n");
  return 2;
}

// Counts the entries whose name does not start with a dot, which also leaves out "." and "..". A
// folder that cannot be opened counts as 0, the same as an empty one.
int PendingReports(const std::string& dir) {
  int n = 0;
  if (DIR* folder = opendir(dir.c_str())) {
    while (dirent* entry = readdir(folder))
      n += entry->d_name[0] != '.';
    closedir(folder);
  }
  return n;
}

// The reporter scenarios: "reporter" faults in the fixture with the
// reporter installed; "reporter_nobundle" does so with the application's
// folder elsewhere (no frame inside the application); "reporter_start" only
// starts, prints the previous run's crash and waits for the start-up
// uploads.
int RunReporter(const std::string& scenario,
                const std::string& crash_dir,
                const std::string& url) {
  using avbase::crash::CrashDescInfo;
  if (scenario == "reporter_nobundle") {
    platform::MainBundle bundle = platform::GetMainBundle();
    bundle.path = "/nonexistent-application-folder";
    platform::SetMainBundle(bundle);
  }
  avbase::crash::CrashSDKConfig config;
  config.crashDir = crash_dir;
  config.uploadUrl = url;
  CrashSDKInfo info;
  info.appPkgName = "com.example.child";
  info.appVersion = "2.0";
  info.uid = "child-uid";
  auto proxy = avbase::crash::CreateCrashSDKProxy(config, info);
  const CrashDescInfo* last =
      avbase::crash::CrashSDK::GetInstance()->GetLastCrashDescInfo();
  char line[2048];
  snprintf(line, sizeof(line),
           "last module=%s type=%d result=%d tag=%s msg=%s file=%s\n",
           last->crashModule.c_str(), last->crashType, last->captureResult,
           last->crashTag.c_str(), last->crashMsg.c_str(),
           last->fileName.c_str());
  WriteErr(line);
  // The filter module and the callback are both set before Install, so they are already there for
  // any crash the reporter catches.
  proxy->AddFilterModule("TavoLivePusher");
  proxy->SetCallback([](const CrashDescInfo& crash) {
    char told[1024];
    snprintf(told, sizeof(told), "told module=%s file=%s\n",
             crash.crashModule.c_str(), crash.fileName.c_str());
    WriteErr(told);
  });
  if (!proxy->Install()) {
    WriteErr("install failed\n");
    return 3;
  }
  if (scenario == "reporter_start") {
    // Polls every 10 ms for at most 500 rounds, about 5 s, and stops early once no report is left.
    // Without an upload URL it does not wait at all. The count printed afterwards tells the parent
    // how it ended.
    for (int i = 0; !url.empty() && i < 500 && PendingReports(crash_dir) > 0;
         ++i)
      usleep(10 * 1000);
    snprintf(line, sizeof(line), "pending %d\n", PendingReports(crash_dir));
    WriteErr(line);
    return 0;
  }
  TavoFixtureNullWrite();
  WriteErr("still alive\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return Usage();
  std::string scenario = argv[1];
  // "<scenario>_nocapture": the same crash without the capture installed
  // (the benchmark's baseline).
  const std::string kNoCapture = "_nocapture";
  // For example, "abort_nocapture" has 15 characters and the suffix 10, so the comparison starts
  // at 5 and matches; install is false and the name is cut to "abort". The size check comes first
  // so that the subtraction cannot wrap around for shorter names.
  const bool install = scenario.size() <= kNoCapture.size() ||
                       scenario.compare(scenario.size() - kNoCapture.size(),
                                        kNoCapture.size(), kNoCapture) != 0;
  if (!install)
    scenario.resize(scenario.size() - kNoCapture.size());
  const std::string work = argv[2];
  const std::string crash_dir = work + "/crash";
  mkdir(crash_dir.c_str(), 0700);
  platform::SetStandardUserDefaultsPath(work + "/defaults/user_defaults");
  // Set before any capture is created, so that log lines about a failed installation reach
  // standard error too.
  avbase::crash::CrashLogger::Instance().SetSink(&LogToStderr, nullptr);

  if (scenario.rfind("reporter", 0) == 0)
    return RunReporter(scenario, crash_dir, argc > 3 ? argv[3] : "");

  // This and the handler below must be set before Install, which saves the actions it finds. The
  // signal handler returns at once for a signal whose saved action is "ignore", unless si_code
  // marks a real fault.
  if (scenario == "sigpipe_ignored")
    signal(SIGPIPE, SIG_IGN);
  if (scenario == "abort_previous_handler")
    signal(SIGABRT, &PreviousAbortHandler);

  auto provider = std::make_shared<TestProvider>(crash_dir);
  auto descriptor = std::make_shared<CrashFileDescriptor>(crash_dir);
  auto capture =
      avbase::crash::DarwinCrashCapture::Create(provider, descriptor, &OnCrash);
  if (install && !capture->Install()) {
    WriteErr("install failed\n");
    return 3;
  }

  // An idle thread of the SDK, named, waiting in the fixture.
  static int idle_pipe[2];
  static int idle_ready[2];
  if (pipe(idle_pipe) != 0 || pipe(idle_ready) != 0)
    return 4;
  // Nothing writes to idle_pipe and its write end stays open, so the thread blocks in read for the
  // rest of the run. The pipes are static so that the lambda can use them without a capture, as a
  // plain function pointer requires.
  ThreadStart idle{[](void*) { TavoFixtureIdle(idle_pipe[0], idle_ready[1]); },
                   nullptr, "TavoIdleWorker"};
  StartSdkThread(&idle);
  char started;
  // Blocks until the thread has sent its byte. The thread sets its name before it runs the body,
  // so a later crash finds it named and inside the fixture.
  if (read(idle_ready[0], &started, 1) != 1)
    return 4;

  if (scenario == "stall") {
    g_stall = true;
    capture->SetWatchdogSecondsForTesting(1);
    TavoFixtureNullWrite();
  } else if (scenario == "null_write" || scenario == "abort_previous_handler") {
    if (scenario == "null_write")
      TavoFixtureNullWrite();
    else
      TavoFixtureAbort();
  } else if (scenario == "threads40") {
    // A process of typical size: 40 idle SDK threads, then a fault.
    static int ready[2];
    if (pipe(ready) != 0)
      return 4;
    static ThreadStart starts[40];
    for (ThreadStart& start : starts) {
      start = {[](void*) { TavoFixtureIdle(idle_pipe[0], ready[1]); }, nullptr,
               "TavoWorker"};
      StartSdkThread(&start);
    }
    // Takes one byte per worker, so the fault comes only after all 40 have entered the fixture.
    for (int i = 0; i < 40; ++i) {
      char byte;
      if (read(ready[0], &byte, 1) != 1)
        return 4;
    }
    TavoFixtureNullWrite();
  } else if (scenario == "sigbus") {
    TavoFixtureTruncatedMapping((work + "/mapped").c_str());
  } else if (scenario == "divide") {
    // Integer division by zero raises SIGFPE on x86. ARM64 hardware yields 0 instead, and the run
    // would then reach "still alive".
    TavoFixtureDivide(0);
  } else if (scenario == "trap") {
    TavoFixtureTrap();
  } else if (scenario == "int3") {
    TavoFixtureBreakpoint();
  } else if (scenario == "abort") {
    TavoFixtureAbort();
  } else if (scenario == "overflow_main") {
    TavoFixtureRecurse(0);
  } else if (scenario == "overflow_thread") {
    ThreadStart start{[](void*) { TavoFixtureRecurse(0); }, nullptr,
                      "TavoOverflow"};
    // The join keeps the local start alive while the thread recurses.
    pthread_join(StartSdkThread(&start), nullptr);
  } else if (scenario == "throw") {
    TavoFixtureThrow();
  } else if (scenario == "new_fail") {
    // Room for what handling needs, not for the allocation.
    struct rlimit limit;
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!statm || fscanf(statm, "%lu", &pages) != 1)
      return 5;
    fclose(statm);
    // The first field of statm is the address space in pages, so the limit is the present size
    // plus 64 MiB. With 10,000 pages of 4,096 bytes it is 40,960,000 + 67,108,864 = 108,068,864
    // bytes, and the 4 GiB request below cannot fit. It is measured after the capture and the idle
    // thread are set up, so their mappings are already counted.
    limit.rlim_cur = limit.rlim_max =
        pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) +
        (64ul << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      return 6;
    TavoFixtureAllocate(1ul << 32);
  } else if (scenario == "main_fault") {
    FaultInMainProgram();
  } else if (scenario == "wait") {
    TavoFixtureWait(STDOUT_FILENO);
  } else if (scenario == "two_threads") {
    // Set before the threads start, since the flag is a plain bool that the faulting thread reads
    // in OnCrash.
    g_wait_for_refusal = true;
    pthread_barrier_init(&g_barrier, nullptr, 2);
    ThreadStart a{&FaultAfterBarrier, nullptr, "TavoFaultA"};
    ThreadStart b{&FaultAfterBarrier, nullptr, "TavoFaultB"};
    pthread_t ta = StartSdkThread(&a);
    pthread_t tb = StartSdkThread(&b);
    pthread_join(ta, nullptr);
    pthread_join(tb, nullptr);
  } else if (scenario == "sigpipe_ignored") {
    int fds[2];
    if (pipe(fds) != 0)
      return 7;
    // With the read end closed, the write raises SIGPIPE and, as the signal is ignored, fails with
    // EPIPE. That is the expected outcome, so it exits with 0.
    close(fds[0]);
    char byte = 'x';
    ssize_t n = write(fds[1], &byte, 1);
    if (n < 0 && errno == EPIPE) {
      WriteErr("write failed with EPIPE\n");
      return 0;
    }
    return 8;
  } else {
    return Usage();
  }
  // Reached when the chosen crash did not end the process; exit code 1 tells the parent so.
  WriteErr("still alive\n");
  return 1;
}
