#include "core/event_report.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/event_msg.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"

namespace avcore {
namespace {

// A micro core whose engine handler records the event messages.
class RecordingCore {
 public:
  RecordingCore() {
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto event = std::dynamic_pointer_cast<ExEventMsg>(msg))
        events.push_back(event);
      return 0;
    });
  }
  MicroCoreHandler* core() { return &core_; }
  std::vector<std::shared_ptr<ExEventMsg>> events;

 private:
  MicroCoreHandler core_;
};

TEST(EventReportTest, BizUsedReport) {
  RecordingCore engine;
  ReportBizUsed(engine.core(), 1000, "");
  ASSERT_EQ(1u, engine.events.size());
  const ExEventMsg& e = *engine.events[0];
  EXPECT_EQ(kPluginMsgExEvent, e.type());
  EXPECT_EQ(0xf003090du, e.event_id);
  for (int32_t value : e.values)
    EXPECT_EQ(0, value);
  EXPECT_EQ(1, e.value5);
  EXPECT_EQ("bizUsed", e.text0);
  EXPECT_EQ("{\"bizId\":\"1000\",\"bizInfo\":\"\"}", e.text1);
}

TEST(EventReportTest, ReportsReachOnlyTheCurrentTarget) {
  ReportEvent(kReportKindUsage, "early", {{"a", "1"}});  // no engine yet

  RecordingCore first;
  RecordingCore second;
  SetEventReportCore(first.core());
  ReportEvent(kReportKindStream, kReportDuvDownToRtmp,
              {{"z", "1"}, {"bad", "\xFF"}, {"a", "/"}});
  ASSERT_EQ(1u, first.events.size());
  EXPECT_EQ(2, first.events[0]->value5);
  EXPECT_EQ("duvDownToRtmp", first.events[0]->text0);
  // Key order; an item that is not UTF-8 is left out.
  EXPECT_EQ("{\"a\":\"\\/\",\"z\":\"1\"}", first.events[0]->text1);

  // A second engine takes over; the first one's destruction leaves it be.
  SetEventReportCore(second.core());
  ClearEventReportCore(first.core());
  ReportEvent(kReportKindUsage, kReportSdkCrashInstalled, {});
  EXPECT_EQ(1u, first.events.size());
  ASSERT_EQ(1u, second.events.size());
  EXPECT_EQ("{}", second.events[0]->text1);

  ClearEventReportCore(second.core());
  ReportEvent(kReportKindUsage, "late", {});
  EXPECT_EQ(1u, second.events.size());
}

// A crashing thread never waits on the report lock: not at all when it
// holds it itself, and only briefly when another thread does.
TEST(EventReportTest, TryReportEventGivesUpOnAHeldTarget) {
  RecordingCore engine;
  SetEventReportCore(engine.core());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  MicroCoreHandler blocking;
  bool inner = true;
  blocking.SetNotifyHandler([&](std::shared_ptr<PluginMsg>) {
    inner = TryReportEvent(kReportKindUsage, "inner", {});
    entered.set_value();
    released.wait();
    return 0;
  });
  SetEventReportCore(&blocking);
  std::thread holder([] { ReportEvent(kReportKindUsage, "outer", {}); });
  entered.get_future().wait();
  EXPECT_FALSE(inner);
  EXPECT_FALSE(TryReportEvent(kReportKindUsage, "late", {}, 20));
  release.set_value();
  holder.join();
  SetEventReportCore(engine.core());
  EXPECT_TRUE(TryReportEvent(kReportKindUsage, "free", {}, 20));
  ASSERT_EQ(1u, engine.events.size());
  EXPECT_EQ("free", engine.events[0]->text0);
  ClearEventReportCore(engine.core());
}

}  // namespace
}  // namespace avcore
