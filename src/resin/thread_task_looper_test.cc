#include "resin/thread_task_looper.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace resin {
namespace {

using std::chrono::milliseconds;

std::shared_ptr<ThreadTaskLooper> WaitForLooper(HandlerThread& thread) {
  for (int i = 0; i < 2000; ++i) {
    if (auto looper = thread.GetLooper())
      return looper;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return nullptr;
}

std::shared_ptr<ThreadTask> MakeTask(std::function<void()> function,
                                     bool wait = false) {
  auto task = std::make_shared<ThreadTask>();
  task->function = std::move(function);
  task->wait = wait;
  return task;
}

TEST(ResinLooperTest, TasksRunOneAtATimeInEachPostersOrder) {
  HandlerThread thread(/*detach=*/false);
  auto looper = WaitForLooper(thread);
  ASSERT_TRUE(looper);
  ThreadTaskHandler handler(looper, nullptr);

  constexpr int kPosters = 4;
  constexpr int kTasks = 200;
  std::vector<std::vector<int>> seen(kPosters);  // only the looper writes
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        handler.SendTask(MakeTask([&, p, i] {
          if (running.fetch_add(1) != 0)
            overlapped = true;
          seen[p].push_back(i);
          running.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& t : posters)
    t.join();
  // A waiting post runs after everything posted before it.
  handler.SendTask(MakeTask([] {}, /*wait=*/true));
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(static_cast<size_t>(kTasks), seen[p].size());
    for (int i = 0; i < kTasks; ++i)
      EXPECT_EQ(i, seen[p][i]);
  }
}

TEST(ResinLooperTest, QuitDiscardsQueuedTasksAndReleasesTheirPosters) {
  // Declared first: the looper thread, joined at the end, uses them.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
  HandlerThread thread(/*detach=*/false);
  auto looper = WaitForLooper(thread);
  ASSERT_TRUE(looper);
  ThreadTaskHandler handler(looper, nullptr);

  std::atomic<bool> first_done{false};
  std::atomic<int> others_ran{0};
  handler.SendTask(MakeTask([&] {
    started.set_value();
    release_future.wait();
    first_done = true;
  }));
  started.get_future().wait();
  handler.SendTask(MakeTask([&] { ++others_ran; }));
  // A poster waiting for a task that Quit will discard.
  auto waiting = std::async(std::launch::async, [&] {
    handler.SendTask(MakeTask([&] { ++others_ran; }, /*wait=*/true));
  });
  std::this_thread::sleep_for(milliseconds(20));
  looper->Quit();
  EXPECT_EQ(std::future_status::ready,
            waiting.wait_for(std::chrono::seconds(5)));

  // After Quit: dropped, and a waiting poster is not left hanging.
  handler.SendTask(MakeTask([&] { ++others_ran; }));
  handler.SendTask(MakeTask([&] { ++others_ran; }, /*wait=*/true));

  release.set_value();  // the running task finishes
  for (int i = 0; i < 2000 && !first_done; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(first_done);
  EXPECT_EQ(0, others_ran);
}

TEST(ResinLooperTest, WaitingPostsAreReleased) {
  // Declared first: the looper thread, joined at the end, uses them.
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
  std::atomic<int> callbacks{0};
  HandlerThread thread(/*detach=*/false);
  auto looper = WaitForLooper(thread);
  ASSERT_TRUE(looper);
  ThreadTaskHandler with_callback(
      looper, [&](const std::shared_ptr<ThreadTask>&) { ++callbacks; });
  ThreadTaskHandler without_callback(looper, nullptr);

  // Nothing to run: the poster is released all the same.
  without_callback.SendTask(MakeTask(nullptr, /*wait=*/true));
  // No function: the handler's callback runs instead.
  with_callback.SendTask(MakeTask(nullptr, /*wait=*/true));
  EXPECT_EQ(1, callbacks);

  // Waited for on the looper's own thread: it runs there at once, where a
  // queued task would wait for its own poster.
  std::promise<bool> inner_ran;
  without_callback.SendTask(MakeTask([&] {
    bool ran = false;
    without_callback.SendTask(MakeTask([&] { ran = true; }, /*wait=*/true));
    inner_ran.set_value(ran);
  }));
  auto inner_future = inner_ran.get_future();
  ASSERT_EQ(std::future_status::ready,
            inner_future.wait_for(milliseconds(5000)));
  EXPECT_TRUE(inner_future.get());

  // A task already done when its poster looks: no wait, even while the
  // looper is busy elsewhere.
  without_callback.SendTask(MakeTask([&] { release_future.wait(); }));
  auto done = MakeTask([] {}, /*wait=*/true);
  done->state = ThreadTask::kDone;
  const auto start = std::chrono::steady_clock::now();
  without_callback.SendTask(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  release.set_value();
}

TEST(ResinLooperTest, PrepareTwiceAndMissingLooperAreReported) {
  std::shared_ptr<ThreadTaskLooper> first;
  std::shared_ptr<ThreadTaskLooper> after_second;
  std::shared_ptr<ThreadTaskLooper> unprepared;
  test::LogRecorder log(rtc::LS_WARNING, test::kFrontEndLogChannel);
  std::thread([&] {
    unprepared = ThreadTaskLooper::MyLooper();
    ThreadTaskLooper::Prepare();
    first = ThreadTaskLooper::MyLooper();
    ThreadTaskLooper::Prepare();
    after_second = ThreadTaskLooper::MyLooper();
    ThreadTaskLooper::ReleaseMyLooper();
  }).join();
  std::string err;
  for (const std::string& line : log.Lines())
    err += line;
  EXPECT_FALSE(unprepared);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, after_second);
  EXPECT_NE(std::string::npos, err.find("[W] "));
  EXPECT_NE(std::string::npos,
            err.find("[RESIN]Assert failed: MyLooper is not Prepare\n"));
  EXPECT_NE(std::string::npos,
            err.find("[RESIN]Assert failed: MyLooper is Prepare twice!\n"));
}

TEST(ResinLooperTest, HandlerThreadEndsWhateverItsState) {
  // Destroyed at once, perhaps before its looper was published.
  for (int i = 0; i < 20; ++i)
    HandlerThread thread(/*detach=*/false);
  // Detached: quits its looper and ends by itself.
  std::shared_ptr<ThreadTaskLooper> looper;
  {
    HandlerThread thread(/*detach=*/true);
    looper = WaitForLooper(thread);
    ASSERT_TRUE(looper);
  }
  std::atomic<bool> ran{false};
  ThreadTaskHandler handler(looper, nullptr);
  handler.SendTask(MakeTask([&] { ran = true; }, /*wait=*/true));
  EXPECT_FALSE(ran);
  // The registry lets go of the looper when its thread ends.
  for (int i = 0; i < 2000 && looper.use_count() > 2; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(2, looper.use_count());  // ours and the handler's
}

}  // namespace
}  // namespace resin
