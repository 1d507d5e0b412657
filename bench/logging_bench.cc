// The log core's cost per line with the console off and one sink that
// discards everything: the formatting and dispatch path alone.
#include <string>

#include "base/rtc_base/logging.h"
#include "benchmark/benchmark.h"

namespace {

class NullSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    benchmark::DoNotOptimize(message.data());
  }
};

// Console off, one discarding sink at `min_sev`, for one benchmark's life.
class ScopedNullSink {
 public:
  explicit ScopedNullSink(rtc::LoggingSeverity min_sev) {
    console_ = rtc::LogMessage::GetConsoleSeverity();
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    rtc::LogMessage::AddLogToStream(&sink_, min_sev);
  }
  ~ScopedNullSink() {
    rtc::LogMessage::RemoveLogToStream(&sink_);
    rtc::LogMessage::SetConsoleSeverity(
        static_cast<rtc::LoggingSeverity>(console_));
  }

 private:
  NullSink sink_;
  int console_;
};

void BM_LogLineToNullSink(benchmark::State& state) {
  ScopedNullSink sink(rtc::LS_INFO);
  int64_t i = 0;
  for (auto _ : state) {
    RTC_LOG(LS_INFO) << "frame " << i << " sent, bytes=" << 1234 << " queue="
                     << "video_encoder5_tid";
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogLineToNullSinkWithThreadPrefix(benchmark::State& state) {
  ScopedNullSink sink(rtc::LS_INFO);
  rtc::LogMessage::SetThreadPrefix(true);
  int64_t i = 0;
  for (auto _ : state) {
    RTC_LOG(LS_INFO) << "frame " << i << " sent, bytes=" << 1234 << " queue="
                     << "video_encoder5_tid";
    ++i;
  }
  rtc::LogMessage::SetThreadPrefix(false);
  state.SetItemsProcessed(state.iterations());
}

// A line below every minimum: the cost of a disabled log statement.
void BM_LogLineFilteredOut(benchmark::State& state) {
  ScopedNullSink sink(rtc::LS_INFO);
  int64_t i = 0;
  for (auto _ : state) {
    RTC_LOG(LS_VERBOSE) << "frame " << i << " sent";
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogLineToNullSink);
BENCHMARK(BM_LogLineToNullSinkWithThreadPrefix);
BENCHMARK(BM_LogLineFilteredOut);
