#include "platform/foundation/notify_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform::test_notify_bus {

bool WaitForCount(const std::atomic<int>& n, int want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (n.load() < want) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(NotifyBusTest, PostsReachEveryObserverOfTheName) {
  // The counters outlive the buses: an observer thread may still be running
  // a callback when the test body ends.
  std::atomic<int> first{0}, second{0}, other{0};
  test::ScopedTempDir dir;
  NotifyBus a(dir.path()), b(dir.path());  // two "processes" on one root
  const int t1 = a.AddObserver("msg", [&] { ++first; });
  const int t2 = b.AddObserver("msg", [&] { ++second; });
  ASSERT_GT(t1, 0);
  ASSERT_GT(t2, 0);
  ASSERT_GT(b.AddObserver("other", [&] { ++other; }), 0);

  EXPECT_EQ(2, a.Post("msg"));
  EXPECT_TRUE(WaitForCount(first, 1));
  EXPECT_TRUE(WaitForCount(second, 1));
  EXPECT_EQ(0, other.load());

  a.RemoveObserver(t1);
  EXPECT_EQ(1, b.Post("msg"));
  EXPECT_TRUE(WaitForCount(second, 2));
  EXPECT_EQ(1, first.load());
  EXPECT_EQ(0, a.Post("nobody"));

  // A socket left behind by an ended process is removed by the next post.
  const std::string stale = dir.path() + "/msg/stale";
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  close(fd);
  EXPECT_EQ(1, a.Post("msg"));
  struct stat st;
  EXPECT_NE(0, stat(stale.c_str(), &st));

  // Names are one folder each; anything else is refused.
  EXPECT_EQ(0, a.AddObserver("a/b", [] {}));
  EXPECT_EQ(0, a.AddObserver(std::string(200, 'n'), [] {}));
}

}  // namespace platform::test_notify_bus
