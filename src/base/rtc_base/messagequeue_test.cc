/*
 * Drives a MessageQueue from one thread under a simulated clock, so trigger times and latencies
 * are exact numbers. Tests post to the fixture's queue, pull messages out with Get, Peek or the
 * draining helper, and compare recorded ids with the expected delivery order. Destruction counters
 * in the payloads show who owns one at a given point: the queue while it is pending, then the
 * handler, or the caller after a cancel or a Clear into a list.
 */
#include "base/rtc_base/messagequeue.h"

#include <memory>
#include <vector>

#include "base/rtc_base/physicalsocketserver.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace rtc {
namespace {

// Tells when it is destroyed, to catch lost or doubly freed payloads.
class Payload : public MessageData {
 public:
  Payload(int value, int* destroyed) : value(value), destroyed_(destroyed) {}
  ~Payload() override {
    // The counter may be null, as for a payload on the stack that nobody counts.
    if (destroyed_)
      ++*destroyed_;
  }
  const int value;

 private:
  // Must outlive the payload. The tests use locals, which die before the fixture's queue does, so
  // a counted payload must not be left pending when a test ends.
  int* const destroyed_;
};

class RecordingHandler : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    ids.push_back(msg->message_id);
    // Dispatch passes ownership to the handler; deleting null is harmless for messages posted
    // without a payload.
    delete msg->pdata;
  }
  std::vector<uint32_t> ids;
};

class MessageQueueTest : public ::testing::Test {
 protected:
  MessageQueueTest() : queue_(std::make_unique<PhysicalSocketServer>(), true) {}

  // Every message ready now, dispatched.
  std::vector<uint32_t> Drain() {
    handler_.ids.clear();
    Message msg;
    // A zero wait makes Get return false once nothing is due, instead of waiting for a delayed
    // message.
    while (queue_.Get(&msg, 0))
      queue_.Dispatch(&msg);
    return handler_.ids;
  }

  // Declared first so that simulated time exists before the queue and outlasts it. Absolute
  // triggers in the tests count from this 1000.
  ScopedSimulatedClock clock_{1000};
  MessageQueue queue_;
  RecordingHandler handler_;
};

TEST_F(MessageQueueTest, DelayedMessagesQueueBehindReadyOnes) {
  queue_.PostDelayed(RTC_FROM_HERE, 10, &handler_, 1);
  queue_.PostDelayed(RTC_FROM_HERE, 5, &handler_, 2);
  queue_.PostDelayed(RTC_FROM_HERE, 10, &handler_, 3);
  queue_.Post(RTC_FROM_HERE, &handler_, 4);
  EXPECT_EQ(0, queue_.GetDelay());
  EXPECT_EQ((std::vector<uint32_t>{4}), Drain());
  // The triggers left are 1010, 1005 and 1010, so at time 1000 the nearest is 5 ms away.
  EXPECT_EQ(5, queue_.GetDelay());
  clock_.AdvanceMs(10);
  queue_.Post(RTC_FROM_HERE, &handler_, 5);
  // Due ones go to the end of the ready list; equal triggers keep order.
  EXPECT_EQ((std::vector<uint32_t>{5, 2, 1, 3}), Drain());
  EXPECT_EQ(-1, queue_.GetDelay());

  // A uint32 trigger in the past fires at once.
  queue_.PostAt(RTC_FROM_HERE, static_cast<uint32_t>(1), &handler_, 6);
  EXPECT_EQ((std::vector<uint32_t>{6}), Drain());
}

TEST_F(MessageQueueTest, CancelableMessages) {
  int destroyed = 0;
  Payload* payload = new Payload(7, &destroyed);
  int64_t num =
      queue_.PostDelayedCancelable(RTC_FROM_HERE, 10, &handler_, 1, payload);
  ASSERT_GE(num, 0);
  int64_t kept =
      queue_.PostAtCancelable(RTC_FROM_HERE, int64_t{1005}, &handler_, 2);
  // Cancelable posts take consecutive numbers from one counter, whether given a delay or an
  // absolute time.
  EXPECT_EQ(num + 1, kept);

  MessageData* back = nullptr;
  EXPECT_EQ(0, queue_.CancelDelayedMessage(num, &back));
  EXPECT_EQ(payload, back);
  // The first cancel took the number out of the pending table, so a repeat finds nothing.
  EXPECT_EQ(-2, queue_.CancelDelayedMessage(num, &back));
  EXPECT_EQ(-1, queue_.CancelDelayedMessage(-1, &back));
  clock_.AdvanceMs(10);
  EXPECT_EQ((std::vector<uint32_t>{2}), Drain());  // cancelled one never runs
  EXPECT_EQ(0, destroyed);                         // it is the caller's
  delete back;

  // A cancelled entry still in the heap is not freed by Clear either.
  Payload* second = new Payload(8, &destroyed);
  num = queue_.PostDelayedCancelable(RTC_FROM_HERE, 10, &handler_, 3, second);
  ASSERT_EQ(0, queue_.CancelDelayedMessage(num, &back));
  queue_.Clear(nullptr);
  // Still the 1 from deleting the first payload.
  EXPECT_EQ(1, destroyed);
  delete back;
  EXPECT_EQ(2, destroyed);

  queue_.Quit();
  // A stack object works here because a refused post leaves the payload with the caller; a queue
  // that deleted it would corrupt memory.
  Payload third(9, nullptr);
  EXPECT_EQ(
      -1, queue_.PostDelayedCancelable(RTC_FROM_HERE, 1, &handler_, 4, &third));
  EXPECT_EQ(-1, queue_.CancelDelayedMessage(0, &back));
}

TEST_F(MessageQueueTest, ClearMatchesAndKeepsOrder) {
  RecordingHandler other;
  int destroyed = 0;
  queue_.PostDelayed(RTC_FROM_HERE, 5, &handler_, 1,
                     new Payload(1, &destroyed));
  queue_.Post(RTC_FROM_HERE, &handler_, 2, new Payload(2, &destroyed));
  queue_.Post(RTC_FROM_HERE, &other, 2, new Payload(3, &destroyed));
  queue_.Post(RTC_FROM_HERE, &handler_, 3, new Payload(4, &destroyed));
  queue_.Post(RTC_FROM_HERE, &handler_, 4, new Payload(5, &destroyed));
  Message peeked;
  // Peek holds message 2 outside the ready list, so the Clear calls below must look there as well.
  ASSERT_TRUE(queue_.Peek(&peeked));
  EXPECT_EQ(2u, peeked.message_id);

  // One id of one handler.
  queue_.Clear(&handler_, 3);
  EXPECT_EQ(1, destroyed);

  // Everything of a handler into a list: peek, ready, delayed order.
  MessageList removed;
  queue_.Clear(&handler_, MQID_ANY, &removed);
  std::vector<int> values;
  for (const Message& m : removed)
    values.push_back(static_cast<Payload*>(m.pdata)->value);
  // Value 2 was peeked, 5 was still ready and 1 was delayed; 4 went with id 3, and 3 belongs to
  // the other handler.
  EXPECT_EQ((std::vector<int>{2, 5, 1}), values);
  EXPECT_EQ(1, destroyed);  // payloads intact
  for (Message& m : removed)
    delete m.pdata;

  EXPECT_EQ(1u, queue_.size());
  queue_.Clear(nullptr);
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(5, destroyed);
}

TEST_F(MessageQueueTest, PeekThenGetReturnsTheSameMessageOnce) {
  queue_.Post(RTC_FROM_HERE, &handler_, 1);
  queue_.Post(RTC_FROM_HERE, &handler_, 2);
  Message a, b, c;
  ASSERT_TRUE(queue_.Peek(&a));
  ASSERT_TRUE(queue_.Peek(&b));
  ASSERT_TRUE(queue_.Get(&c, 0));
  EXPECT_EQ(1u, a.message_id);
  EXPECT_EQ(1u, b.message_id);
  EXPECT_EQ(1u, c.message_id);
  ASSERT_TRUE(queue_.Get(&c, 0));
  EXPECT_EQ(2u, c.message_id);
}

TEST_F(MessageQueueTest, QuittingDropsPostsAndDisposeIdIsSkipped) {
  int destroyed = 0;
  // The null handler is never called, since Get drops this id before anything reaches Dispatch.
  queue_.Post(RTC_FROM_HERE, nullptr, MQID_DISPOSE, new Payload(1, &destroyed));
  queue_.Post(RTC_FROM_HERE, &handler_, 1);
  EXPECT_EQ((std::vector<uint32_t>{1}), Drain());
  EXPECT_EQ(1, destroyed);

  queue_.Quit();
  queue_.Post(RTC_FROM_HERE, &handler_, 2, new Payload(2, &destroyed));
  queue_.PostDelayed(RTC_FROM_HERE, 0, &handler_, 3,
                     new Payload(3, &destroyed));
  EXPECT_EQ(3, destroyed);
  Message msg;
  // With no time limit, this returns only because the queue is quitting.
  EXPECT_FALSE(queue_.Get(&msg, MessageQueue::kForever));
  queue_.Restart();
  EXPECT_TRUE(queue_.IsProcessingMessages());
}

TEST_F(MessageQueueTest, DestroyedHandlerIsClearedFromEveryQueue) {
  MessageQueue second(std::make_unique<PhysicalSocketServer>(), true);
  int destroyed = 0;
  {
    RecordingHandler doomed;
    queue_.Post(RTC_FROM_HERE, &doomed, 1, new Payload(1, &destroyed));
    second.PostDelayed(RTC_FROM_HERE, 1, &doomed, 1,
                       new Payload(2, &destroyed));
  }
  // One message was ready and the other still delayed, so both kinds are cleared when the handler
  // goes out of scope.
  EXPECT_EQ(2, destroyed);
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(second.empty());
}

TEST_F(MessageQueueTest, WarningsForLongQueuesLateAndSlowMessages) {
  test::LogRecorder log(LS_INFO);
  for (int i = 0; i < 1099; ++i)
    queue_.Post(RTC_FROM_HERE, &handler_, 1);
  EXPECT_EQ(0, log.Count("msgq_ size seems too large"));
  queue_.Post(RTC_FROM_HERE, &handler_, 1);
  EXPECT_EQ(1, log.Count("MessageQueue msgq_ size seems too large 1100, "
                         "posted_from: "));
  // The fixture's queue is new for this test, so its 1100th immediate post carries reference 1100.
  EXPECT_EQ(1, log.Count("msg_ref: 1100"));
  queue_.Clear(nullptr);

  // A time-sensitive message later than 150 ms.
  queue_.Post(RTC_FROM_HERE, &handler_, 9, nullptr, true);
  clock_.AdvanceMs(200);
  Message msg;
  ASSERT_TRUE(queue_.Get(&msg, 0));
  // The logged delay is the full 200 ms since posting, not the 50 ms beyond the allowed 150.
  EXPECT_EQ(1, log.Count("id: 9  delay: 200ms"));

  // A handler that takes 60 ms.
  class Slow : public MessageHandler {
   public:
    explicit Slow(ScopedSimulatedClock* clock) : clock_(clock) {}
    // Moving the clock inside the handler is what Dispatch measures as 60 ms of work.
    void OnMessage(Message*) override { clock_->AdvanceMs(60); }
    ScopedSimulatedClock* clock_;
  } slow(&clock_);
  queue_.Post(RTC_FROM_HERE, &slow, 3);
  ASSERT_TRUE(queue_.Get(&msg, 0));
  queue_.Dispatch(&msg);
  EXPECT_EQ(1, log.Count("Message took 60ms to dispatch. Posted from: "));
  // The flag is printed as 0, so the slow-dispatch line appears even with it off.
  EXPECT_EQ(1, log.Count("msg_id 3 gCheckPerformance 0"));
}

}  // namespace
}  // namespace rtc
