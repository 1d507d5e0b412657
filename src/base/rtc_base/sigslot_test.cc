#include "base/rtc_base/sigslot.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"

namespace {

using Signal = sigslot::signal1<int>;

class Listener : public sigslot::has_slots<> {
 public:
  explicit Listener(std::vector<int>* log, int id) : log_(log), id_(id) {}
  void OnSignal(int v) { log_->push_back(id_ * 100 + v); }
  void OnDisconnectSelf(int v) {
    log_->push_back(id_ * 100 + v);
    signal_->disconnect(this);
  }
  void OnDisconnectOther(int v) {
    log_->push_back(id_ * 100 + v);
    other_.reset();  // destroys the next listener mid-emit
  }

  Signal* signal_ = nullptr;
  std::unique_ptr<Listener> other_;

 private:
  std::vector<int>* log_;
  int id_;
};

TEST(SigslotTest, EmitsInConnectionOrder) {
  std::vector<int> log;
  Signal signal;
  Listener a(&log, 1), b(&log, 2);
  signal.connect(&a, &Listener::OnSignal);
  signal.connect(&b, &Listener::OnSignal);
  signal(7);
  EXPECT_EQ((std::vector<int>{107, 207}), log);
}

TEST(SigslotTest, EitherSideMayGoFirst) {
  std::vector<int> log;
  Signal signal;
  {
    Listener gone(&log, 1);
    signal.connect(&gone, &Listener::OnSignal);
  }
  EXPECT_TRUE(signal.is_empty());
  signal(1);
  EXPECT_TRUE(log.empty());

  Listener survivor(&log, 2);
  {
    Signal short_lived;
    short_lived.connect(&survivor, &Listener::OnSignal);
  }
  // Destroying the listener must not touch the destroyed signal (ASan).
}

TEST(SigslotTest, HandlerMayDisconnectDuringEmit) {
  std::vector<int> log;
  Signal signal;
  Listener self(&log, 1), after(&log, 2);
  self.signal_ = &signal;
  signal.connect(&self, &Listener::OnDisconnectSelf);
  signal.connect(&after, &Listener::OnSignal);
  signal(1);
  signal(2);
  EXPECT_EQ((std::vector<int>{101, 201, 202}), log);

  // A listener destroyed by an earlier handler of the same emit is skipped.
  log.clear();
  Signal signal2;
  Listener killer(&log, 3);
  killer.other_ = std::make_unique<Listener>(&log, 4);
  Listener last(&log, 5);
  signal2.connect(&killer, &Listener::OnDisconnectOther);
  signal2.connect(killer.other_.get(), &Listener::OnSignal);
  signal2.connect(&last, &Listener::OnSignal);
  signal2(1);
  EXPECT_EQ((std::vector<int>{301, 501}), log);
}

class Copyable : public sigslot::has_slots<> {
 public:
  explicit Copyable(std::vector<int>* log) : log_(log) {}
  void OnSignal(int v) { log_->push_back(v); }

 private:
  std::vector<int>* log_;
};

TEST(SigslotTest, CopiedListenerListensToo) {
  std::vector<int> log;
  Signal signal;
  Copyable a(&log);
  signal.connect(&a, &Copyable::OnSignal);
  Copyable copy(a);
  signal(5);
  EXPECT_EQ((std::vector<int>{5, 5}), log);
}

// A listener that goes away on one thread while another thread emits: the
// per-signal mutex makes the disconnect wait for the emit in progress.
struct Gates {
  rtc::Event entered{false, false};
  rtc::Event release{false, false};
};

class SlowListener : public sigslot::has_slots<> {
 public:
  explicit SlowListener(Gates* gates) : gates_(gates) {}
  void OnSignal(int) {
    // Once `entered` is set the listener may be mid-destruction on another
    // thread: nothing of it is read after that.
    Gates* const gates = gates_;
    gates->entered.Set();
    gates->release.Wait(rtc::Event::kForever);
  }

 private:
  Gates* const gates_;
};

TEST(SigslotTest, MultiThreadedDisconnectWaitsForEmit) {
  Gates gates;
  sigslot::signal1<int, sigslot::multi_threaded_local> signal;
  auto* listener = new SlowListener(&gates);
  signal.connect(listener, &SlowListener::OnSignal);
  std::thread emitter([&] { signal.emit(1); });
  ASSERT_TRUE(gates.entered.Wait(5000));
  std::thread destroyer([listener] { delete listener; });
  gates.release.Set();
  emitter.join();
  destroyer.join();
  EXPECT_TRUE(signal.is_empty());
}

}  // namespace
