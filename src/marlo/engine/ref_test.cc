#include "marlo/engine/ref.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace marlo {
namespace {

// Counts live instances, so that double destruction or a leak shows.
class Counted : public Ref {
 public:
  explicit Counted(std::atomic<int>* live, bool init_ok = true)
      : live_(live), init_ok_(init_ok) {
    live_->fetch_add(1);
  }
  Counted(const Counted& other) : Ref(other), live_(other.live_) {
    live_->fetch_add(1);
  }
  ~Counted() override { live_->fetch_sub(1); }

 protected:
  bool Init() override { return init_ok_; }

 private:
  std::atomic<int>* live_;
  bool init_ok_;
};

TEST(RefTest, SharedHandleCountsAndDestroys) {
  std::atomic<int> live{0};
  WeakRef<Counted> weak;
  {
    SharedRef<Counted> a(new Counted(&live));
    EXPECT_EQ(1, a->RefCount());
    weak = a;
    SharedRef<Counted> b = a;
    EXPECT_EQ(2, a->RefCount());
    b = a;  // the same object: no change
    EXPECT_EQ(2, a->RefCount());
    SharedRef<Counted> locked = weak.lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(3, a->RefCount());
  }
  EXPECT_EQ(0, live.load());
  EXPECT_FALSE(weak.lock());
}

TEST(RefTest, ExplicitAcquireAndReassignment) {
  std::atomic<int> live{0};
  Counted* raw = new Counted(&live);
  raw->Acquire();
  EXPECT_EQ(1, raw->RefCount());
  SharedRef<Counted> handle(raw);
  EXPECT_EQ(2, raw->RefCount());
  raw->Release();
  EXPECT_EQ(1, live.load());
  // Reassignment releases the old object before taking the new one.
  handle = new Counted(&live);
  EXPECT_EQ(1, live.load());
  handle.reset();
  EXPECT_EQ(0, live.load());
}

TEST(RefTest, CopyHasItsOwnIdentity) {
  std::atomic<int> live{0};
  SharedRef<Counted> a(new Counted(&live));
  WeakRef<Counted> to_a(a);
  Counted copy(*a);
  EXPECT_EQ(0, copy.RefCount());
  EXPECT_NE(a->weak_block(), copy.weak_block());
  WeakRef<Counted> to_copy(&copy);
  EXPECT_FALSE(to_copy.SameAs(to_a));
  a.reset();
  EXPECT_FALSE(to_a.lock());
  EXPECT_EQ(1, live.load());  // the copy lives on
}

TEST(RefTest, CreateRefReleasesWhenInitFails) {
  std::atomic<int> live{0};
  EXPECT_TRUE(CreateRef<Counted>(nullptr, &live, true));
  EXPECT_FALSE(CreateRef<Counted>(nullptr, &live, false));
  EXPECT_EQ(0, live.load());
}

TEST(RefTest, ObjectDeletedDirectlyClearsItsWeakHandles) {
  std::atomic<int> live{0};
  auto* owned = new Counted(&live);  // never put into a handle
  WeakRef<Counted> weak(owned);
  delete owned;
  EXPECT_FALSE(weak.lock());
}

// Lockers race the drop of the last strong handle: a lock may succeed only
// while the count is above 0, so every object is destroyed exactly once and
// no locker reaches freed memory (ASan, TSan). The eight lockers live across
// all rounds; each round hands them a new object.
TEST(RefTest, LockRacingTheLastReleaseNeverRevives) {
  constexpr int kRounds = 500;
  constexpr int kLockers = 8;
  std::atomic<int> live{0};
  std::atomic<int> round{-1};
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  std::atomic<int> revived{0};
  WeakRef<Counted> weak;  // written by the main thread between rounds only
  std::vector<std::thread> lockers;
  for (int i = 0; i < kLockers; ++i) {
    lockers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load(std::memory_order_acquire) < r)
          std::this_thread::yield();
        WeakRef<Counted> mine(weak);
        ready.fetch_add(1);
        for (int j = 0; j < 20; ++j) {
          SharedRef<Counted> s = mine.lock();
          if (s && s->RefCount() <= 0)
            revived.fetch_add(1);
        }
        done.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    SharedRef<Counted> strong(new Counted(&live));
    weak = strong;
    ready.store(0);
    done.store(0);
    round.store(r, std::memory_order_release);
    while (ready.load() < kLockers)
      std::this_thread::yield();
    strong.reset();  // races the lockers
    while (done.load() < kLockers)
      std::this_thread::yield();
    EXPECT_FALSE(weak.lock());
    ASSERT_EQ(0, live.load()) << "round " << r;
  }
  for (auto& t : lockers)
    t.join();
  EXPECT_EQ(0, revived.load());
}

}  // namespace
}  // namespace marlo
