#include "pusher/event_report.h"

#include <memory>
#include <mutex>

#include "core/event_msg.h"
#include "core/micro_core.h"
#include "pusher/common_params.h"

namespace avcore {
namespace {

// Held across a delivery, so that an engine being destroyed (which clears
// the target) waits until no report uses its micro core. Recursive: the
// handler may report again on the same thread.
std::recursive_mutex& TargetMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  return *mutex;
}

MicroCoreHandler* g_target = nullptr;  // guarded by TargetMutex()

}  // namespace

void SetEventReportCore(MicroCoreHandler* core) {
  std::lock_guard<std::recursive_mutex> lock(TargetMutex());
  g_target = core;
}

void ClearEventReportCore(MicroCoreHandler* core) {
  std::lock_guard<std::recursive_mutex> lock(TargetMutex());
  // Another engine may have taken over meanwhile; leave its target alone.
  if (g_target == core)
    g_target = nullptr;
}

void ReportEvent(int kind, const std::string& name, const ReportItems& items) {
  std::lock_guard<std::recursive_mutex> lock(TargetMutex());
  if (g_target)
    SendEventReport(g_target, kind, name, items);
}

void ReportBizUsed(MicroCoreHandler* core,
                   int biz_id,
                   const std::string& info) {
  SendEventReport(core, kReportKindUsage, "bizUsed",
                  {{"bizId", std::to_string(biz_id)}, {"bizInfo", info}});
}

void SendEventReport(MicroCoreHandler* core,
                     int kind,
                     const std::string& name,
                     const ReportItems& items) {
  if (!core)
    return;
  auto msg = std::make_shared<ExEventMsg>(kEventReport, 0, 0, 0, 0, 0, kind,
                                          name, CommonParams::ToJson(items));
  core->NotifyMsg(msg);
}

}  // namespace avcore
