/*
 * Checks that the callback bridges forward calls only while a function and its user data are set,
 * and otherwise pass the texture through, return zero or do nothing. Plain functions act as the
 * application's hooks and count their calls in a Hooks record handed over as user data. The first
 * test covers set, reset and the fallbacks, the second holds a call open on another thread to show
 * that a reset waits for it, and the last covers the audio observer.
 */
#include "pusher/live_custom_filter.h"

#include <atomic>
#include <thread>

#include "base/rtc_base/event.h"
#include "core/core_test_util.h"
#include "gtest/gtest.h"

namespace engine {
namespace {

// The counters are atomic because the hooks may run on a different thread from the checks.
struct Hooks {
  std::atomic<int> created{0};
  std::atomic<int> processed{0};
  std::atomic<int> destroyed{0};
  void* context = nullptr;
  // When set, a process call waits here until released.
  rtc::Event* hold = nullptr;
  // Manual-reset and initially unsignalled, so it stays set once a process call has got in.
  rtc::Event entered{true, false};
};

void FilterCreate(void* user, void* context) {
  auto* h = static_cast<Hooks*>(user);
  h->context = context;
  ++h->created;
}
int32_t FilterProcess(int32_t texture,
                      int32_t w,
                      int32_t h,
                      int64_t extra,
                      void* user) {
  auto* hooks = static_cast<Hooks*>(user);
  ++hooks->processed;
  hooks->entered.Set();
  if (hooks->hold)
    hooks->hold->Wait(rtc::Event::kForever);
  return texture + w + h + static_cast<int32_t>(extra);
}
void Destroy(void* user) {
  ++static_cast<Hooks*>(user)->destroyed;
}
void DetectorCreate(void* user) {
  ++static_cast<Hooks*>(user)->created;
}
int64_t DetectorProcess(void*,
                        int32_t w,
                        int32_t h,
                        int32_t rotation,
                        int32_t format,
                        int64_t extra,
                        void* user) {
  ++static_cast<Hooks*>(user)->processed;
  // The factor on the width exposes swapped arguments: 2, 3, 4, 5 and 6 give 2000 + 3 + 4 + 5 + 6
  // = 2018.
  return w * 1000 + h + rotation + format + extra;
}

TEST(CustomFilterBridgeTest, CallsOnlyWithFunctionsAndUserData) {
  Hooks hooks;
  CustomFilterBridge filter;
  EXPECT_EQ(5, filter.OnProcess(5, 1, 1, 0));  // nothing set: passes through
  // A missing process function is refused, and the bridge stays in pass-through.
  EXPECT_EQ(-2, filter.SetCallbacks(&hooks, FilterCreate, nullptr, Destroy));
  EXPECT_EQ(5, filter.OnProcess(5, 1, 1, 0));
  ASSERT_EQ(0,
            filter.SetCallbacks(&hooks, FilterCreate, FilterProcess, Destroy));
  int context;
  filter.OnCreate(&context);
  EXPECT_EQ(&context, hooks.context);
  EXPECT_EQ(5 + 2 + 3 + 4, filter.OnProcess(5, 2, 3, 4));
  filter.OnDestroy();
  EXPECT_EQ(1, hooks.destroyed);

  filter.ResetUserDataPtr();
  EXPECT_EQ(5, filter.OnProcess(5, 2, 3, 4));
  // With the user data gone no hook runs, so the three counters checked below stay at 1.
  filter.OnCreate(nullptr);
  filter.OnDestroy();
  EXPECT_EQ(1, hooks.created);
  EXPECT_EQ(1, hooks.processed);
  EXPECT_EQ(1, hooks.destroyed);

  CustomDetectorBridge detector;
  EXPECT_EQ(0, detector.OnProcess(nullptr, 2, 3, 0, 0, 0));
  ASSERT_EQ(0, detector.SetCallbacks(&hooks, DetectorCreate, DetectorProcess,
                                     Destroy));
  detector.OnCreate();
  EXPECT_EQ(2003 + 4 + 5 + 6, detector.OnProcess(nullptr, 2, 3, 4, 5, 6));
  detector.ResetUserDataPtr();
  EXPECT_EQ(0, detector.OnProcess(nullptr, 2, 3, 4, 5, 6));
  // The detector's hooks count in the same record, so its creation adds to the filter's.
  EXPECT_EQ(2, hooks.created);
}

TEST(CustomFilterBridgeTest, ResetWaitsForACallInFlight) {
  Hooks hooks;
  rtc::Event release(true, false);
  hooks.hold = &release;
  CustomFilterBridge filter;
  ASSERT_EQ(0,
            filter.SetCallbacks(&hooks, FilterCreate, FilterProcess, Destroy));
  std::thread render([&] { filter.OnProcess(1, 0, 0, 0); });
  // The reset may start only once the process call is inside the hook, or it would have nothing to
  // wait for.
  ASSERT_TRUE(hooks.entered.Wait(avcore::test::kWaitMs));
  std::atomic<bool> reset{false};
  std::thread app([&] {
    filter.ResetUserDataPtr();
    reset = true;
  });
  // The application object may not go while its filter still runs.
  EXPECT_FALSE(avcore::test::WaitUntil([&] { return reset.load(); }, 100));
  // Frees the held call; only then can the reset, and so both joins, finish.
  release.Set();
  render.join();
  app.join();
  EXPECT_TRUE(reset);
  EXPECT_EQ(7, filter.OnProcess(7, 0, 0, 0));
  EXPECT_EQ(1, hooks.processed);
}

TEST(AudioObserverBridgeTest, ForwardsWhileAFunctionIsSet) {
  struct Seen {
    size_t samples = 0;
    uint32_t rate = 0;
    void* user = nullptr;
  };
  // Static because a lambda passed as a plain function pointer can't capture.
  static Seen seen;
  AudioObserverBridge observer;
  observer.OnData(nullptr, 1, 2, 1, 16000);  // nothing set
  observer.Set(
      [](const void*, size_t samples, size_t, size_t, uint32_t rate,
         void* user) {
        seen.samples = samples;
        seen.rate = rate;
        seen.user = user;
      },
      nullptr);
  observer.OnData(nullptr, 160, 2, 1, 16000);
  EXPECT_EQ(160u, seen.samples);
  EXPECT_EQ(16000u, seen.rate);
  EXPECT_EQ(nullptr, seen.user);  // the user data is passed as it is
  observer.Set(nullptr, nullptr);
  // The figures differ from the first call, so a stray delivery would overwrite the 160.
  observer.OnData(nullptr, 441, 2, 1, 44100);
  EXPECT_EQ(160u, seen.samples);
}

}  // namespace
}  // namespace engine
