#include "api/pusher/tavo_live_pusher_hardware_info.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_file_tools.h"
#include "api/pusher/tavo_process_figures.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_hardware_info {

// A proc folder of the test's own: threads with the given utime + stime
// ticks, a process started at `start_ticks` after boot and the uptime.
class FakeProc {
 public:
  FakeProc() { std::filesystem::create_directories(root() + "/self/task"); }
  std::string root() const { return dir_.path(); }
  void Thread(int tid, long utime, long stime) {
    const std::string d = root() + "/self/task/" + std::to_string(tid);
    std::filesystem::create_directories(d);
    // The name holds a space and a parenthesis, as names may.
    std::ofstream(d + "/stat")
        << tid << " (a b) c) R 1 2 3 4 5 6 7 8 9 10 " << utime << " " << stime
        << " 0 0 20 0 1 0 100 0\n";
  }
  void Process(long start_ticks, double uptime) {
    std::ofstream(root() + "/self/stat")
        << "7 (x) S 1 2 3 4 5 6 7 8 9 10 0 0 0 0 20 0 1 0 " << start_ticks
        << " 0\n";
    std::ofstream(root() + "/uptime") << uptime << " 0.0\n";
  }

 private:
  ::test::ScopedTempDir dir_;
};

TEST(TavoProcessFiguresTest, CpuIsTheChangeOfThreadTicksOverWallTime) {
  const long hz = sysconf(_SC_CLK_TCK);
  FakeProc proc;
  proc.Process(10 * hz, 20.0);  // started 10 s ago
  proc.Thread(1, 3 * hz, 2 * hz);
  proc.Thread(2, 5 * hz, 0);
  TavoProcessFigures figures(proc.root());
  // First reading: 10 s busy over 10 s of life.
  EXPECT_NEAR(100.0f, figures.CpuPercent(1'000'000), 0.01);
  // Two threads busy for 2 s each over 2 s.
  proc.Thread(1, 5 * hz, 2 * hz);
  proc.Thread(2, 7 * hz, 0);
  // Within 500 ms the last value stands.
  EXPECT_NEAR(100.0f, figures.CpuPercent(1'400'000), 0.01);
  EXPECT_NEAR(200.0f, figures.CpuPercent(3'000'000), 0.01);
  // A thread that ends takes its ticks away: never below zero.
  std::filesystem::remove_all(proc.root() + "/self/task/2");
  EXPECT_EQ(0.0f, figures.CpuPercent(4'000'000));

  TavoProcessFigures missing(proc.root() + "/none");
  EXPECT_EQ(0.0f, missing.CpuPercent(1));
  EXPECT_EQ(0, missing.ResidentKiB());
}

TEST(TavoProcessFiguresTest, MemoryIsVmRss) {
  FakeProc proc;
  std::ofstream(proc.root() + "/self/status")
      << "Name:\tx\nVmPeak:\t 9 kB\nVmRSS:\t   2048 kB\n";
  EXPECT_EQ(2048, TavoProcessFigures(proc.root()).ResidentKiB());
  // The real process: within 5 % of what the kernel reports now.
  std::ifstream status("/proc/self/status");
  std::string line;
  long kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      kib = strtol(line.c_str() + 6, nullptr, 10);
  }
  EXPECT_NEAR(kib / 1024.0, TavoLivePusherHardwareInfo::getCurrentMemoryUsed(),
              kib / 1024.0 * 0.05);
}

// The whole process's utime + stime, in clock ticks.
int64_t ProcessTicks() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::stoll(field);
    if (i == 15)
      stime = std::stoll(field);
  }
  return utime + stime;
}

// Real threads burning CPU, read against the kernel's total for the
// process over the same time. The kernel's total is read just before and
// just after each of our readings, so a stall between the two reads (a
// loaded machine) widens the bracket rather than skewing the comparison;
// beyond it only the rounding of each thread's ticks may differ. On an idle
// machine one thread reads about 100 and two about 200. CI reads 1 s
// windows; TAVO_SOAK=1 (scripts/soak.sh) 2 s ones.
TEST(TavoProcessFiguresTest, BusyThreadsReadAsTheKernelCountsThem) {
  const double window_s = getenv("TAVO_SOAK") ? 2.0 : 1.0;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int threads : {1, 2}) {
    TavoProcessFigures figures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < threads; ++i)
      busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    const int64_t start = rtc::TimeMicros();
    const int64_t start_before = ProcessTicks();
    figures.CpuPercent(start);
    const int64_t start_after = ProcessTicks();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(window_s * 1000)));
    const int64_t end = rtc::TimeMicros();
    const int64_t end_before = ProcessTicks();
    const float cpu = figures.CpuPercent(end);
    const int64_t end_after = ProcessTicks();
    stop = true;
    for (auto& t : busy)
      t.join();
    const double to_percent = 100.0 / hz / ((end - start) / 1e6);
    const double low = (end_before - start_after) * to_percent;
    const double high = (end_after - start_before) * to_percent;
    printf("%d busy thread(s): %.1f %% (kernel total %.1f..%.1f %%)\n", threads,
           cpu, low, high);
    ::testing::Test::RecordProperty("cpu_" + std::to_string(threads),
                                    std::to_string(cpu));
    ::testing::Test::RecordProperty("kernel_" + std::to_string(threads),
                                    std::to_string((low + high) / 2));
    // Each end may round a tick away for each running thread (the busy
    // ones and this one), and one for the process total.
    const double rounding = 2 * (threads + 2) * to_percent;
    EXPECT_GE(cpu, low - rounding);
    EXPECT_LE(cpu, high + rounding);
    // The long run's limit: within 5 of the kernel's total.
    if (getenv("TAVO_SOAK"))
      EXPECT_NEAR((low + high) / 2, cpu, 5.0);
  }
}

TEST(TavoLivePusherHardwareInfoTest, IdentifiersAndFacts) {
  const std::regex uuid(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
      "[0-9A-F]{12}");
  const std::string a = TavoLivePusherHardwareInfo::generateUUID();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, TavoLivePusherHardwareInfo::generateUUID());

  ::test::ScopedTempDir data;
  const char* old = getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const std::string id = TavoLivePusherHardwareInfo::getDeviceId();
  EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  EXPECT_EQ(id, TavoLivePusherHardwareInfo::getDeviceId());
  // What a restarted process reads back.
  std::ifstream kept(data.path() + "/TavoLivePush/vendor_id");
  std::string stored;
  kept >> stored;
  EXPECT_EQ(id, stored);
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");

  EXPECT_EQ("phone", TavoLivePusherHardwareInfo::getTerminalType());
  EXPECT_FALSE(TavoLivePusherHardwareInfo::getDeviceModel().empty());
  EXPECT_FALSE(TavoLivePusherHardwareInfo::getSystemVersion().empty());
  rtc::ScopedSimulatedClock clock(1'700'000'000'123);
  EXPECT_EQ("1700000000123", TavoLivePusherHardwareInfo::getTimeStamp());
  const std::regex ipv4("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
  EXPECT_TRUE(
      std::regex_match(TavoLivePusherHardwareInfo::getIPAddress(), ipv4));
}

// The device id is the user's alone whatever made its folder first and
// whatever the umask, and a write that fails stores nothing (neither an
// empty id nor anything through a link at the temporary name).
TEST(TavoLivePusherHardwareInfoTest,
     DeviceIdIsPrivateAndNeverWrittenThroughALink) {
  ::test::ScopedTempDir data;
  const char* old = getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const mode_t old_umask = umask(0);
  const std::string dir = data.path() + "/TavoLivePush";
  const std::string file = dir + "/vendor_id";

  // Another caller makes the folder first; the first write fails.
  EXPECT_EQ(dir, TavoLiveFileTools::getRootFilePath());
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));  // as an earlier version left it
  const std::string target = data.path() + "/elsewhere";
  ASSERT_TRUE(::test::WriteStringToFile(target, "keep"));
  const std::string tmp = file + ".tmp" + std::to_string(getpid());
  ASSERT_EQ(0, symlink(target.c_str(), tmp.c_str()));
  EXPECT_EQ(36u, TavoLivePusherHardwareInfo::getDeviceId().size());
  struct stat st;
  EXPECT_NE(0, lstat(file.c_str(), &st)) << "a failed write stored an id";
  EXPECT_EQ("keep", ::test::ReadFileToString(target));

  unlink(tmp.c_str());
  const std::string id = TavoLivePusherHardwareInfo::getDeviceId();
  EXPECT_EQ(id, TavoLivePusherHardwareInfo::getDeviceId());
  ASSERT_EQ(0, lstat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, lstat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(id + "\n", ::test::ReadFileToString(file));

  umask(old_umask);
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

}  // namespace tavo_api::test_hardware_info
