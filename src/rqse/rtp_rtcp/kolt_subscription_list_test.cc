/*
 * Checks the subscription list against a simulated clock: how notifications and intra-frame
 * requests start and stop a stream, how publish updates add and drop entries, and that it can be
 * called from several threads at once. The log text is compared as well, because it shows which
 * labels had an entry at that moment.
 */
#include "rqse/rtp_rtcp/kolt_subscription_list.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_sub_list {

const std::string kLarge = "halden_video_camera_large";
const std::string kSmall = "halden_video_camera_small";

// Builds an update from label and flag pairs; the flag becomes push_by_subscription and kind stays
// 0.
std::vector<PublishedStream> Published(
    std::vector<std::pair<std::string, int>> items) {
  std::vector<PublishedStream> out;
  for (auto& [label, flag] : items)
    out.push_back({0, label, flag});
  return out;
}

class KoltSubscriptionListTest : public ::testing::Test {
 protected:
  // Starting at 10000 keeps a new entry out of the tail: its change time is 0, so at a clock below
  // 500 IsPushing would return true for it.
  rtc::ScopedSimulatedClock clock_{10000};
  KoltSubscriptionList list_;
};

TEST_F(KoltSubscriptionListTest, NotifiedStreamsPushWithATail) {
  list_.OnPublishUpdate(Published({{kLarge, 1}}));
  // Published, never notified.
  EXPECT_FALSE(list_.IsPushing(kLarge));
  EXPECT_FALSE(list_.HasNoSubscriber(kLarge));
  {
    tavo_test::ScopedLogCapture log;
    // The unpublished label gets no entry, so the log line names kLarge alone.
    EXPECT_TRUE(list_.OnSubscriptionNotify({kLarge, "nobody_published"}));
    EXPECT_TRUE(
        log.Contains("<RQSE> noti push_by_sub chg: " + kLarge + ":1  \n"))
        << log.All();
  }
  EXPECT_TRUE(list_.IsPushing(kLarge));
  {
    tavo_test::ScopedLogCapture log;
    EXPECT_FALSE(list_.OnSubscriptionNotify({kLarge}));
    EXPECT_TRUE(log.lines.empty()) << log.All();
  }
  // The last subscriber leaves at T: still pushing for 500 ms.
  clock_.AdvanceMs(3000);
  EXPECT_TRUE(list_.OnSubscriptionNotify({}));
  EXPECT_TRUE(list_.HasNoSubscriber(kLarge));
  // The tail excludes its end: 499 ms after the stop still counts, 500 ms does not.
  clock_.AdvanceMs(499);
  EXPECT_TRUE(list_.IsPushing(kLarge));
  clock_.AdvanceMs(1);
  EXPECT_FALSE(list_.IsPushing(kLarge));
}

TEST_F(KoltSubscriptionListTest, FirStartsAStreamWithoutSubscriber) {
  list_.OnPublishUpdate(Published({{kLarge, 1}}));
  list_.OnSubscriptionNotify({});
  ASSERT_TRUE(list_.HasNoSubscriber(kLarge));
  {
    tavo_test::ScopedLogCapture log;
    EXPECT_TRUE(list_.OnFirReceived(kLarge));
    EXPECT_TRUE(log.Contains("<RQSE> kolt push_by_sub: start pushing by fir " +
                             kLarge));
    EXPECT_TRUE(log.Contains("<RQSE> fir push_by_sub: " + kLarge));
  }
  EXPECT_TRUE(list_.IsPushing(kLarge));
  EXPECT_FALSE(list_.HasNoSubscriber(kLarge));
  // Already pushing, so a second request does not report a start.
  EXPECT_FALSE(list_.OnFirReceived(kLarge));

  // Never published.
  EXPECT_FALSE(list_.OnFirReceived(kSmall));
  EXPECT_FALSE(list_.IsPushing(kSmall));
  EXPECT_TRUE(list_.HasNoSubscriber(kSmall));
}

TEST_F(KoltSubscriptionListTest, PublishUpdateKeepsListedAndAddsFlagged) {
  list_.OnPublishUpdate(Published({{kLarge, 1}, {kSmall, 0}}));
  // The unflagged stream gets no entry.
  EXPECT_TRUE(list_.HasNoSubscriber(kSmall));
  list_.OnSubscriptionNotify({kLarge});
  ASSERT_TRUE(list_.IsPushing(kLarge));
  {
    // Listed without the flag: the entry stays as it was.
    tavo_test::ScopedLogCapture log;
    list_.OnPublishUpdate(Published({{kLarge, 0}}));
    EXPECT_TRUE(
        log.Contains("<RQSE> KoltSubscriptionList::OnPublishUpdate, \n"))
        << log.All();
  }
  EXPECT_TRUE(list_.IsPushing(kLarge));
  {
    tavo_test::ScopedLogCapture log;
    // kSmall had no entry until now, so it is added in the default state and logged as 0.
    list_.OnPublishUpdate(Published({{kSmall, 1}}));
    EXPECT_TRUE(log.Contains("OnPublishUpdate, " + kSmall + ":0 \n"))
        << log.All();
  }
  // Not listed: gone, however it stood.
  EXPECT_FALSE(list_.IsPushing(kLarge));
  EXPECT_TRUE(list_.HasNoSubscriber(kLarge));
  // A fresh entry does not report a missing subscriber until a notification leaves it out.
  EXPECT_FALSE(list_.HasNoSubscriber(kSmall));
}

// The bridge's threads and a dynamic-control queue call at once; run under
// TSan to see the one mutex cover every operation.
TEST_F(KoltSubscriptionListTest, ConcurrentCallers) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i)
      list_.OnPublishUpdate(Published({{kLarge, 1}, {kSmall, i % 2}}));
  });
  threads.emplace_back([&] {
    // Every third round, from i = 0 on, sends an empty list, so kLarge keeps switching between
    // subscribed and not.
    for (int i = 0; i < 500; ++i)
      list_.OnSubscriptionNotify(i % 3 ? std::vector<std::string>{kLarge}
                                       : std::vector<std::string>{});
  });
  threads.emplace_back([&] {
    while (!stop) {
      list_.OnFirReceived(kLarge);
      list_.IsPushing(kSmall);
      list_.HasNoSubscriber(kLarge);
    }
  });
  // The third thread loops until told to stop, so the two bounded ones are joined first.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  // With the threads gone, one empty notification gives a fixed end state whatever order they ran
  // in.
  list_.OnSubscriptionNotify({});
  EXPECT_TRUE(list_.HasNoSubscriber(kLarge));
}

}  // namespace webrtc_qos::test_sub_list
