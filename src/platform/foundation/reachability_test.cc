/*
 * Follows one Reachability object through its life: an observer counts the change notifications
 * that carry this object while the test overrides the network status. The count must stay 0 before
 * the start, reach 1 and 2 for two real changes, and stay at 2 after the stop.
 */
#include "platform/foundation/reachability.h"

#include <atomic>

#include "gtest/gtest.h"
#include "platform/foundation/notification_center.h"

namespace platform::test_reachability {

TEST(ReachabilityTest, NotifierPostsChangesOnlyWhileStarted) {
  auto r = Reachability::reachabilityForInternetConnection();
  std::atomic<int> posts{0};
  int observer_key = 0;
  NSNotificationCenter::defaultCenter()->addObserver(
      &observer_key,
      [&](const NSNotification& n) {
        if (n.object == r.get())
          ++posts;
      },
      kReachabilityChangedNotification, nullptr);

  Reachability::SetStatusForTesting(kReachableViaWWAN);
  EXPECT_EQ(kReachableViaWWAN, r->currentReachabilityStatus());
  EXPECT_EQ(0, posts.load()) << "not started";

  ASSERT_TRUE(r->startNotifier());
  // A repeated start must not double the posts: the first change below still counts 1.
  ASSERT_TRUE(r->startNotifier());
  Reachability::SetStatusForTesting(kReachableViaWWAN);
  EXPECT_EQ(0, posts.load()) << "no change";
  Reachability::SetStatusForTesting(kNotReachable);
  EXPECT_EQ(1, posts.load());
  Reachability::SetStatusForTesting(kReachableViaWiFi);
  EXPECT_EQ(2, posts.load());
  EXPECT_EQ(kReachableViaWiFi, r->currentReachabilityStatus());

  r->stopNotifier();
  Reachability::SetStatusForTesting(kNotReachable);
  EXPECT_EQ(2, posts.load());

  // Drops the override; the machine's real status is unknown here, hence the comparison with
  // HostStatus.
  Reachability::SetStatusForTesting(std::nullopt);
  EXPECT_EQ(Reachability::HostStatus(), r->currentReachabilityStatus());
  NSNotificationCenter::defaultCenter()->removeObserver(&observer_key);
}

}  // namespace platform::test_reachability
