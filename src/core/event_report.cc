#include "core/event_report.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/common_params.h"
#include "core/event_msg.h"
#include "core/micro_core.h"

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

// How deep this thread is inside TargetMutex(), so that a crash in the
// middle of a report is not sent through the report it broke.
thread_local int t_target_depth = 0;

class TargetLock {
 public:
  TargetLock() {
    TargetMutex().lock();
    ++t_target_depth;
  }
  ~TargetLock() {
    --t_target_depth;
    TargetMutex().unlock();
  }
};

}  // namespace

void SetEventReportCore(MicroCoreHandler* core) {
  TargetLock lock;
  g_target = core;
}

void ClearEventReportCore(MicroCoreHandler* core) {
  TargetLock lock;
  // Another engine may have taken over meanwhile; leave its target alone.
  if (g_target == core)
    g_target = nullptr;
}

void ReportEvent(int kind, const std::string& name, const ReportItems& items) {
  TargetLock lock;
  if (g_target)
    SendEventReport(g_target, kind, name, items);
}

bool TryReportEvent(int kind,
                    const std::string& name,
                    const ReportItems& items,
                    int wait_ms) {
  if (t_target_depth > 0)
    return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!TargetMutex().try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ++t_target_depth;
  if (g_target)
    SendEventReport(g_target, kind, name, items);
  --t_target_depth;
  TargetMutex().unlock();
  return true;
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
