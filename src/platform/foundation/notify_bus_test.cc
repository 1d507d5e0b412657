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

// A socket at `path` with nobody behind it, as an ended process leaves.
void BindAndClose(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  close(fd);
}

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
  const std::string stale = dir.path() + "/msg/999999999.1";
  BindAndClose(stale);
  EXPECT_EQ(1, a.Post("msg"));
  struct stat st;
  EXPECT_NE(0, lstat(stale.c_str(), &st));

  // Names are one folder each; anything else is refused.
  EXPECT_EQ(0, a.AddObserver("a/b", [] {}));
  for (const char* name : {"", ".", ".."}) {
    EXPECT_EQ(0, a.AddObserver(name, [] {})) << name;
    EXPECT_EQ(0, a.Post(name)) << name;
  }
}

// Posts delete nothing the bus did not make: a regular file in a name's
// folder, a stale socket under another name, or the files behind a link
// planted as a name's folder (or as the root) all stay.
TEST(NotifyBusTest, PostsRemoveOnlyTheBusOwnStaleSockets) {
  test::ScopedTempDir dir;
  const std::string root = dir.path() + "/root";
  NotifyBus bus(root);
  ASSERT_GT(bus.AddObserver("own", [] {}), 0);

  // Stray entries where the bus keeps its sockets.
  const std::string file = root + "/own/notes.txt";
  const std::string numbered_file = root + "/own/12.3";
  const std::string other_socket = root + "/own/stale";
  ASSERT_TRUE(test::WriteStringToFile(file, "keep"));
  ASSERT_TRUE(test::WriteStringToFile(numbered_file, "keep"));
  BindAndClose(other_socket);
  EXPECT_EQ(1, bus.Post("own"));

  // A name's folder that is a link to another folder, and a root that is a
  // link: the post neither follows them nor deletes anything behind them.
  const std::string victim = dir.path() + "/victim";
  ASSERT_EQ(0, mkdir(victim.c_str(), 0700));
  ASSERT_TRUE(test::WriteStringToFile(victim + "/document", "keep"));
  ASSERT_TRUE(test::WriteStringToFile(victim + "/4242.1", "keep"));
  BindAndClose(victim + "/4242.2");
  ASSERT_EQ(0, symlink(victim.c_str(), (root + "/linked").c_str()));
  EXPECT_EQ(0, bus.Post("linked"));
  EXPECT_EQ(0, bus.AddObserver("linked", [] {}));
  const std::string link_root = dir.path() + "/link_root";
  ASSERT_EQ(0, symlink(dir.path().c_str(), link_root.c_str()));
  NotifyBus through_link(link_root);
  EXPECT_EQ(0, through_link.Post("victim"));
  EXPECT_EQ(0, through_link.AddObserver("victim", [] {}));

  // A folder others may write is refused too.
  ASSERT_EQ(0, mkdir((root + "/open").c_str(), 0777));
  ASSERT_EQ(0, chmod((root + "/open").c_str(), 0777));
  BindAndClose(root + "/open/77.1");
  EXPECT_EQ(0, bus.Post("open"));
  EXPECT_EQ(0, bus.AddObserver("open", [] {}));

  // Another user's folder, closed to us by its mode but not by root's
  // rights: theirs, not the bus's.
  if (geteuid() == 0) {
    ASSERT_EQ(0, mkdir((root + "/theirs").c_str(), 0755));
    BindAndClose(root + "/theirs/78.1");
    ASSERT_EQ(0, chown((root + "/theirs").c_str(), 12345, 12345));
    EXPECT_EQ(0, bus.Post("theirs"));
    EXPECT_EQ(0, bus.AddObserver("theirs", [] {}));
  } else {
    GTEST_LOG_(INFO) << "another user's folder needs root: not checked";
    ASSERT_EQ(0, mkdir((root + "/theirs").c_str(), 0755));
    BindAndClose(root + "/theirs/78.1");
  }

  struct stat st;
  for (const std::string& kept :
       {file, numbered_file, other_socket, victim + "/document",
        victim + "/4242.1", victim + "/4242.2", root + "/open/77.1",
        root + "/theirs/78.1"}) {
    EXPECT_EQ(0, lstat(kept.c_str(), &st)) << kept;
  }
}

}  // namespace platform::test_notify_bus
