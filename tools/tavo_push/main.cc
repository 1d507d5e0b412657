// tavo-push: the SDK's command-line program. For now it runs the base
// runtime end to end: a named task queue and a named platform thread log
// through the log core to the console.
#include <cstdio>
#include <string>

#include "base/rtc_base/event.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/platform_thread.h"
#include "base/rtc_base/property_database.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/time_utils.h"

namespace {

struct Worker {
  int ticks = 0;
  rtc::Event done{false, false};
};

bool WorkerLoop(void* obj) {
  auto* worker = static_cast<Worker*>(obj);
  RTC_LOG(LS_INFO) << "worker tick " << ++worker->ticks;
  if (worker->ticks < 3)
    return true;
  worker->done.Set();
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_INFO);
  RTC_LOG(LS_INFO) << "tavo-push starting";

  const int64_t start_ms = rtc::TimeMillis();
  rtc::Event queue_done(false, false);
  {
    rtc::TaskQueue queue("tavo_push_queue");
    for (int i = 1; i <= 3; ++i)
      queue.PostTask([i] { RTC_LOG(LS_INFO) << "queued task " << i; });
    queue.PostDelayedTask(
        [&queue_done, start_ms] {
          RTC_LOG(LS_INFO) << "delayed task after "
                           << rtc::TimeMillis() - start_ms << " ms";
          queue_done.Set();
        },
        100);
    if (!queue_done.Wait(5000)) {
      RTC_LOG(LS_ERROR) << "task queue did not run the delayed task";
      return 1;
    }
  }

  Worker worker;
  rtc::PlatformThread thread(&WorkerLoop, &worker, "tavo_push_worker");
  thread.Start();
  const bool finished = worker.done.Wait(5000);
  thread.Stop();
  if (!finished) {
    RTC_LOG(LS_ERROR) << "worker thread did not finish";
    return 1;
  }

  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", false);
  const rtc::AppState state = rtc::PropertyDatabase::Instance()->GetAppState();
  RTC_LOG(LS_INFO) << "app state: background=" << int(state.app_background)
                   << " mic_open=" << int(state.mic_open);
  RTC_LOG(LS_INFO) << "tavo-push done";
  return 0;
}
