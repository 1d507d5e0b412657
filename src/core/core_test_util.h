// Helpers shared by the core runtime's tests.
#ifndef CORE_CORE_TEST_UTIL_H_
#define CORE_CORE_TEST_UTIL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/serial_task_queue.h"

namespace avcore {
namespace test {

// Generous: only a broken build ever waits this long.
constexpr int kWaitMs = 5000;

// Collects log lines while it lives.
class LogRecorder : public rtc::LogSink {
 public:
  LogRecorder() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogRecorder() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
    if (!wanted_.empty() && message.find(wanted_) != std::string::npos)
      seen_.Set();
  }

  // Lines containing `text`.
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos)
        out.push_back(line);
    }
    return out;
  }
  size_t Count(const std::string& text) { return Matching(text).size(); }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  // Arms WaitFor; call before the line can appear.
  void Expect(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = text;
    seen_.Reset();
  }
  bool WaitFor(int ms = kWaitMs) { return seen_.Wait(ms); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string wanted_;
  rtc::Event seen_{true, false};
};

inline std::shared_ptr<SerialTaskQueue> MakeQueue(const std::string& name,
                                                  int mode = 1) {
  return std::make_shared<SerialTaskQueue>(mode, name, nullptr, nullptr);
}

inline int Post(const std::shared_ptr<SerialTaskQueue>& queue,
                std::function<void()> fn,
                int type = kTaskInvoke,
                const char* name = "test") {
  return queue->PostTask(
      CoreTask::create(RTC_FROM_HERE, name, type, std::move(fn)));
}

// Holds a queue's thread inside a task until Open.
class Gate {
 public:
  // Posts the blocking task and waits until it runs.
  explicit Gate(const std::shared_ptr<SerialTaskQueue>& queue)
      : state_(std::make_shared<State>()) {
    Post(queue, [state = state_] {
      state->entered.Set();
      state->open.Wait(rtc::Event::kForever);
    });
    state_->entered.Wait(kWaitMs);
  }
  ~Gate() { Open(); }
  void Open() { state_->open.Set(); }

 private:
  struct State {
    rtc::Event entered{true, false};
    rtc::Event open{true, false};
  };
  std::shared_ptr<State> state_;
};

// Spins (yielding) until `done` holds or the time is up; for states that
// offer nothing to wait on.
inline bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
  const int64_t end = rtc::SystemTimeMillis() + ms;
  while (!done()) {
    if (rtc::SystemTimeMillis() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace test
}  // namespace avcore

#endif  // CORE_CORE_TEST_UTIL_H_
