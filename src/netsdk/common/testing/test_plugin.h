// Test support, header only: a plugin that records what reaches it and a
// message that counts its live instances, so tests can tell that every
// message was destroyed exactly once.
#ifndef NETSDK_COMMON_TESTING_TEST_PLUGIN_H_
#define NETSDK_COMMON_TESTING_TEST_PLUGIN_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/msg.h"
#include "netsdk/common/plugin.h"

namespace zephnet_test {

class CountedMsg : public zephnet::Msg {
 public:
  explicit CountedMsg(int32_t id, bool discardable = false, int tag = 0)
      : Msg(id, discardable), value(tag) {
    live.fetch_add(1);
  }
  ~CountedMsg() override { live.fetch_sub(1); }

  const int value;
  static inline std::atomic<int> live{0};
};

class TestPlugin : public zephnet::Plugin {
 public:
  explicit TestPlugin(const std::string& prefix = "TestPlugin") {
    MakeName(prefix);
  }

  void OnProcessMsg(zephnet::Msg* msg) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handled_ids_.push_back(msg->msg_id);
      if (auto* counted = dynamic_cast<CountedMsg*>(msg))
        handled_values_.push_back(counted->value);
      handled_thread_ = std::this_thread::get_id();
    }
    if (on_msg)
      on_msg(msg);
  }
  void OnTime() override {
    ticks.fetch_add(1);
    if (on_time)
      on_time();
  }

  std::vector<int32_t> handled_ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_ids_;
  }
  std::vector<int> handled_values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_values_;
  }
  std::thread::id handled_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_thread_;
  }

  // Set before registration; called on the handling thread.
  std::function<void(zephnet::Msg*)> on_msg;
  std::function<void()> on_time;
  std::atomic<int> ticks{0};

 private:
  std::mutex mutex_;
  std::vector<int32_t> handled_ids_;
  std::vector<int> handled_values_;
  std::thread::id handled_thread_;
};

}  // namespace zephnet_test

#endif  // NETSDK_COMMON_TESTING_TEST_PLUGIN_H_
