#include "platform/foundation/user_defaults.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace user_defaults_watch_test {

// What the observers saw, with a wait on a condition of it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::optional<UserDefaults::Value>>> calls;
  int count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& call : calls)
      n += call.first == key;
    return n;
  }
  void Add(const std::string& key,
           const std::optional<UserDefaults::Value>& value) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.emplace_back(key, value);
    changed.notify_all();
  }
  bool WaitForCount(const std::string& key, int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      int have = 0;
      for (const auto& call : calls)
        have += call.first == key;
      return have >= n;
    });
  }
  std::optional<UserDefaults::Value> last(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->first == key)
        return it->second;
    }
    return std::nullopt;
  }
};

}  // namespace user_defaults_watch_test

namespace {

using user_defaults_watch_test::Seen;

TEST(UserDefaultsTest, TypedValuesSurviveTheFile) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/sub/defaults";
  {
    UserDefaults defaults(path);
    EXPECT_FALSE(defaults.ObjectForKey("missing"));
    defaults.SetObject("flag", true);
    defaults.SetObject("count", int64_t{-42});
    defaults.SetObject("ratio", 0.1);
    // Keys and values with the file's own separators in them.
    defaults.SetObject("odd\tkey\n", std::string("line1\nline2\t\\end"));
    defaults.SetObject("gone", std::string("x"));
    defaults.RemoveObject("gone");
    ASSERT_TRUE(defaults.Synchronize());
  }
  UserDefaults reread(path);
  EXPECT_EQ(UserDefaults::Value(true), *reread.ObjectForKey("flag"));
  EXPECT_EQ(UserDefaults::Value(int64_t{-42}), *reread.ObjectForKey("count"));
  EXPECT_EQ(UserDefaults::Value(0.1), *reread.ObjectForKey("ratio"));
  EXPECT_EQ(UserDefaults::Value(std::string("line1\nline2\t\\end")),
            *reread.ObjectForKey("odd\tkey\n"));
  EXPECT_FALSE(reread.ObjectForKey("gone"));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::vector<std::string>{"defaults"},
            test::ListDir(dir.path() + "/sub"));
}

TEST(UserDefaultsTest, StandardStoreFollowsItsPath) {
  test::ScopedTempDir dir;
  SetStandardUserDefaultsPath(dir.path() + "/a");
  UserDefaults& standard = UserDefaults::Standard();
  standard.SetObject("k", std::string("in a"));
  ASSERT_TRUE(standard.Synchronize());
  SetStandardUserDefaultsPath(dir.path() + "/b");
  EXPECT_EQ(&standard, &UserDefaults::Standard());
  EXPECT_FALSE(standard.ObjectForKey("k"));
  SetStandardUserDefaultsPath(dir.path() + "/a");
  EXPECT_EQ(UserDefaults::Value(std::string("in a")),
            *standard.ObjectForKey("k"));
  SetStandardUserDefaultsPath("");
}

TEST(UserDefaultsTest, UnwritableFileReportsFailure) {
  test::ScopedTempDir dir;
  UserDefaults blocked(dir.path());  // a folder, not a file
  blocked.SetObject("k", int64_t{1});
  EXPECT_FALSE(blocked.Synchronize());
}

// Two writers of one file (an extension and its host app), each setting
// its own keys without reloading first: neither drops the other's keys,
// and a key one removed does not come back with the other's write.
TEST(UserDefaultsTest, WritersOfOneFileKeepEachOthersKeys) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/group/shared.defaults";
  UserDefaults first(path);
  UserDefaults second(path);
  first.SetObject("from_first", int64_t{1});
  first.SetObject("doomed", true);
  second.SetObject("from_second", std::string("two"));
  ASSERT_TRUE(first.Synchronize());
  ASSERT_TRUE(second.Synchronize());
  // The second store holds the first's keys once it has written.
  EXPECT_EQ(UserDefaults::Value(int64_t{1}),
            *second.ObjectForKey("from_first"));
  first.RemoveObject("doomed");
  ASSERT_TRUE(first.Synchronize());
  second.SetObject("from_second", std::string("again"));
  ASSERT_TRUE(second.Synchronize());
  UserDefaults reread(path);
  EXPECT_EQ(UserDefaults::Value(int64_t{1}),
            *reread.ObjectForKey("from_first"));
  EXPECT_EQ(UserDefaults::Value(std::string("again")),
            *reread.ObjectForKey("from_second"));
  EXPECT_FALSE(reread.ObjectForKey("doomed"));

  // Threads writing side by side, each through its own store.
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path, t] {
      UserDefaults store(path);
      for (int i = 0; i < kKeysEach; ++i) {
        store.SetObject("t" + std::to_string(t) + "_" + std::to_string(i),
                        int64_t{i});
        EXPECT_TRUE(store.Synchronize());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  reread.Reload();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysEach; ++i) {
      const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_TRUE(reread.ObjectForKey(key)) << key;
    }
  }
  EXPECT_EQ(std::vector<std::string>{"shared.defaults"},
            test::ListDir(dir.path() + "/group"));
}

TEST(UserDefaultsTest, ObserversSeeAnotherWritersKeys) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/group/suite.defaults";
  UserDefaults writer(path);
  writer.SetObject("before", int64_t{1});
  ASSERT_TRUE(writer.Synchronize());
  UserDefaults reader(path);
  Seen seen;
  auto record = [&](const std::string& key,
                    const std::optional<UserDefaults::Value>& value) {
    seen.Add(key, value);
  };
  // Registered first, so a report of it would come before "other"'s.
  const int key_token = reader.AddObserver("key", record);
  ASSERT_GT(key_token, 0);
  ASSERT_GT(reader.AddObserver("other", record), 0);
  ASSERT_GT(reader.AddObserver("before", record), 0);

  writer.SetObject("key", std::string("v1"));
  writer.SetObject("unobserved", true);
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(seen.WaitForCount("key", 1));
  EXPECT_EQ(UserDefaults::Value(std::string("v1")), *seen.last("key"));
  // The store took the value with the report; what the file held when
  // observing began is no change.
  EXPECT_EQ(UserDefaults::Value(std::string("v1")),
            *reader.ObjectForKey("key"));
  EXPECT_EQ(UserDefaults::Value(true), *reader.ObjectForKey("unobserved"));
  EXPECT_EQ(0, seen.count("before"));

  // The same value again is no change; the other key's report shows the
  // write was seen.
  writer.SetObject("other", int64_t{7});
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(seen.WaitForCount("other", 1));
  EXPECT_EQ(1, seen.count("key"));

  // A removal is reported as no value; the reader's own writes are
  // reported like anyone's.
  writer.RemoveObject("key");
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(seen.WaitForCount("key", 2));
  EXPECT_FALSE(seen.last("key"));
  EXPECT_FALSE(reader.ObjectForKey("key"));
  reader.SetObject("other", int64_t{8});
  ASSERT_TRUE(reader.Synchronize());
  ASSERT_TRUE(seen.WaitForCount("other", 2));
  EXPECT_EQ(UserDefaults::Value(int64_t{8}), *seen.last("other"));

  // Once removed, an observer is not called again.
  reader.RemoveObserver(key_token);
  writer.Reload();
  writer.SetObject("key", std::string("v2"));
  writer.SetObject("other", int64_t{9});
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(seen.WaitForCount("other", 3));
  EXPECT_EQ(2, seen.count("key"));
}

TEST(UserDefaultsTest, ObserversMayRemoveThemselvesAndTheStore) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/suite.defaults";
  auto reader = std::make_unique<UserDefaults>(path);
  UserDefaults writer(path);
  Seen seen;
  int second = 0;
  int first = 0;
  first = reader->AddObserver("k", [&](const std::string&, const auto&) {
    seen.Add("first", std::nullopt);
    reader->RemoveObserver(first);
    reader->RemoveObserver(second);
  });
  second = reader->AddObserver("k", [&](const std::string&, const auto&) {
    seen.Add("second", std::nullopt);
  });
  reader->AddObserver("k", [&](const std::string&, const auto&) {
    seen.Add("third", std::nullopt);
  });
  for (int64_t i = 1; i <= 2; ++i) {
    writer.SetObject("k", i);
    ASSERT_TRUE(writer.Synchronize());
    ASSERT_TRUE(seen.WaitForCount("third", static_cast<int>(i)));
  }
  EXPECT_EQ(1, seen.count("first"));
  EXPECT_EQ(0, seen.count("second"));

  // The store destroyed by its own observer, on its watch thread.
  reader->AddObserver("end", [&](const std::string&, const auto&) {
    reader.reset();
    seen.Add("gone", std::nullopt);
  });
  writer.SetObject("end", true);
  ASSERT_TRUE(writer.Synchronize());
  ASSERT_TRUE(seen.WaitForCount("gone", 1));
}

TEST(UserDefaultsTest, ConcurrentWritersEachWriteWholeFiles) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/suite.defaults";
  // Each writer saves a large value of its own many times over; every save
  // must succeed and leave a whole file holding both.
  UserDefaults store_a(path);
  UserDefaults store_b(path);
  auto write = [](UserDefaults* store, const char* key, char fill, bool* ok) {
    store->SetObject(key, std::string(8192, fill));
    for (int i = 0; i < 100; ++i)
      *ok = store->Synchronize() && *ok;
  };
  bool ok_a = true;
  bool ok_b = true;
  std::thread a(write, &store_a, "a", 'a', &ok_a);
  std::thread b(write, &store_b, "b", 'b', &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  UserDefaults result(path);
  const auto va = result.ObjectForKey("a");
  const auto vb = result.ObjectForKey("b");
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(UserDefaults::Value(std::string(8192, 'a')), *va);
  EXPECT_EQ(UserDefaults::Value(std::string(8192, 'b')), *vb);
  EXPECT_EQ(std::vector<std::string>{"suite.defaults"},
            test::ListDir(dir.path()));
}

}  // namespace
}  // namespace platform
