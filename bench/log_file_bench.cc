// The log front end: lines per second into a rotating log file (1 KB
// lines), and the cost of a line below the minimum level, which must not be
// formatted at all.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "core/duv_log.h"
#include "core/duv_log_adapter.h"

namespace {

// File logging into a fresh temporary folder, console off, for one
// benchmark's life.
class ScopedFileLogging {
 public:
  explicit ScopedFileLogging(int part_size_kb) {
    char pattern[] = "/tmp/tavo_log_bench_XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "";
    console_ = rtc::LogMessage::GetConsoleSeverity();
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    ok_ = !dir_.empty() &&
          DuvLogAdapter::Init(&slot_, dir_.c_str(), 3, part_size_kb);
  }
  ~ScopedFileLogging() {
    DuvLogAdapter::Release(&slot_);
    rtc::LogMessage::SetConsoleSeverity(
        static_cast<rtc::LoggingSeverity>(console_));
    rtc::LogMessage::SetThreadPrefix(false);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  int console_ = rtc::LS_NONE;
  bool ok_ = false;
  LogAdapter::LogAdapterImpl* slot_ = nullptr;
};

void BM_DuvLogToRotatingFile(benchmark::State& state) {
  // 1 MB parts: a rotation every thousand lines or so.
  ScopedFileLogging logging(1024);
  if (!logging.ok()) {
    state.SkipWithError("file logging did not start");
    return;
  }
  const std::string payload(1000, 'x');
  int64_t n = 0;
  for (auto _ : state)
    DUV_LOGI("bench", "%lld %s", static_cast<long long>(n++), payload.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_DuvLogToRotatingFile);

void BM_DuvLogFilteredOut(benchmark::State& state) {
  ScopedFileLogging logging(1024);
  const std::string payload(1000, 'x');
  for (auto _ : state)
    DUV_LOGV("bench", "%s", payload.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DuvLogFilteredOut);

// The function itself, without the macro's test in front of it.
void BM_DuvLogPrintfFilteredOut(benchmark::State& state) {
  ScopedFileLogging logging(1024);
  const std::string payload(1000, 'x');
  for (auto _ : state)
    avbase::LogPrintf(avbase::LogLevel::kVerbose, "bench", "log_file_bench", 1,
                      "%s", payload.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DuvLogPrintfFilteredOut);

}  // namespace
