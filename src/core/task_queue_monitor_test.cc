#include "core/task_queue_monitor.h"

#include "gtest/gtest.h"

namespace avcore {
namespace {

TEST(TaskQueueMonitorTest, DeltasRestartAtEachTake) {
  TaskQueueMonitor m;
  m.CountSent(1);
  m.CountSent(1);
  EXPECT_EQ(2, m.TakeSentDelta(1));
  EXPECT_EQ(0, m.TakeSentDelta(1));
  EXPECT_EQ(0, m.TakeSentDelta(0));

  m.Count(0, 1);
  m.Count(0, 1);
  m.Count(0, 0);
  EXPECT_EQ(2, m.TakeCountDelta(0, 1));
  EXPECT_EQ(1, m.TakeCountDelta(0, 0));
  EXPECT_EQ(0, m.TakeCountDelta(0, 1));

  // Kind 2 reads the done commands; the index is ignored.
  m.CountDone(2);
  m.CountDone(2);
  EXPECT_EQ(2, m.TakeCountDelta(2, 7));
  EXPECT_EQ(0, m.TakeCountDelta(2, 0));
}

TEST(TaskQueueMonitorTest, AverageRunTimeIgnoresLongInlineRuns) {
  TaskQueueMonitor m;
  EXPECT_EQ(0, m.TakeAverageRunTime());
  m.RecordRunTime(100);
  m.RecordRunTime(300);
  EXPECT_EQ(200, m.TakeAverageRunTime());
  EXPECT_EQ(0, m.TakeAverageRunTime());

  m.RecordInlineRunTime(1500000);  // a stalled caller, not task cost
  EXPECT_EQ(0, m.TakeAverageRunTime());
  m.RecordInlineRunTime(1000000);
  m.RecordRunTime(1500000);
  EXPECT_EQ(1250000, m.TakeAverageRunTime());
}

TEST(TaskQueueMonitorTest, PendingByKind) {
  TaskQueueMonitor m;
  for (int i = 0; i < 5; ++i)
    m.CountQueued(2);
  for (int i = 0; i < 3; ++i)
    m.CountDone(2);
  EXPECT_EQ(2, m.GetPending(2));

  // Media is pending until the handling plugin reports an outcome.
  for (int i = 0; i < 4; ++i)
    m.CountQueued(1);
  m.CountDone(1);
  m.Count(1, 0);
  m.Count(1, 1);
  EXPECT_EQ(2, m.GetPending(1));
  EXPECT_EQ(0, m.GetPending(0));
}

TEST(TaskQueueMonitorTest, ResetAndNegativeDifferences) {
  TaskQueueMonitor m;
  m.Count(0, 0);
  m.Count(0, 0);
  m.RecordRunTime(50);
  m.Reset();
  EXPECT_EQ(0, m.TakeCountDelta(0, 0));
  m.Count(0, 0);
  EXPECT_EQ(1, m.TakeCountDelta(0, 0));   // the snapshot stayed at 0
  EXPECT_EQ(50, m.TakeAverageRunTime());  // Reset keeps the run times

  // More outcomes than items queued (a Reset raced with counting): the
  // difference resets the monitor instead of going negative.
  m.Count(1, 0);
  m.CountSent(0);
  EXPECT_EQ(0, m.GetPending(1));
  EXPECT_EQ(0, m.TakeSentDelta(0));
}

TEST(TaskQueueMonitorTest, KindsOutsideTheirRangesAreIgnored) {
  TaskQueueMonitor m;
  m.CountQueued(3);
  m.CountQueued(-1);
  m.CountDone(3);
  m.CountSent(2);
  m.Count(2, 0);
  m.Count(0, 2);
  EXPECT_EQ(0, m.GetPending(3));
  EXPECT_EQ(0, m.TakeSentDelta(2));
  EXPECT_EQ(0, m.TakeCountDelta(0, 2));
  for (int kind = 0; kind < 3; ++kind)
    EXPECT_EQ(0, m.GetPending(kind));
}

// Command counts kept by a queue and added in when the monitor is read.
class FakeSource : public CommandCountSource {
 public:
  int64_t CommandsQueued() const override { return queued; }
  int64_t CommandsDone() const override { return done; }
  int64_t queued = 0;
  int64_t done = 0;
};

TEST(TaskQueueMonitorTest, SourcesAddInAndKeepTheirCountsWhenDetached) {
  TaskQueueMonitor m;
  FakeSource a;
  FakeSource b;
  m.AttachCommandSource(&a);
  m.AttachCommandSource(&b);
  m.CountQueued(2);
  a.queued = 5;
  a.done = 2;
  b.queued = 3;
  b.done = 3;
  EXPECT_EQ(4, m.GetPending(2));
  EXPECT_EQ(5, m.TakeCountDelta(2, 0));

  // Reset starts every figure from the sources' present counts.
  m.Reset();
  EXPECT_EQ(0, m.GetPending(2));
  a.queued = 7;
  a.done = 3;
  EXPECT_EQ(1, m.TakeCountDelta(2, 0));
  EXPECT_EQ(1, m.GetPending(2));

  // A queue that goes leaves its counts behind.
  m.DetachCommandSource(&a);
  a.queued = 100;
  EXPECT_EQ(1, m.GetPending(2));
  EXPECT_EQ(0, m.TakeCountDelta(2, 0));
  m.DetachCommandSource(&b);
  EXPECT_EQ(1, m.GetPending(2));
}

}  // namespace
}  // namespace avcore
