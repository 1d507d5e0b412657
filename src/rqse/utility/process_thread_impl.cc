#include "rqse/utility/process_thread_impl.h"

#include <algorithm>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/rtc_base/trace_event.h"

namespace webrtc_qos {

std::unique_ptr<ProcessThread> ProcessThread::Create(const char* thread_name) {
  return std::make_unique<ProcessThreadImpl>(thread_name);
}

ProcessThreadImpl::ProcessThreadImpl(const char* thread_name)
    : wake_up_(webrtc::EventWrapper::Create()), thread_name_(thread_name) {}

ProcessThreadImpl::~ProcessThreadImpl() {
  // The owner stops the thread first; whatever is still queued goes unrun.
  RTC_DCHECK(!thread_);
  queue_.clear();
  modules_.clear();
}

void ProcessThreadImpl::Start() {
  if (thread_)
    return;
  // Attach outside the lock: a module may call back into this thread.
  for (Module* module : Modules())
    module->ProcessThreadAttached(this);
  // The OS keeps 15 characters of the name; the log keeps all of it.
  RTC_LOG(LS_INFO) << "<RQSE> process thread start: " << thread_name_;
  thread_ = std::make_unique<rtc::PlatformThread>(&ProcessThreadImpl::Run, this,
                                                  thread_name_);
  thread_->Start();
}

void ProcessThreadImpl::Stop() {
  if (!thread_)
    return;
  {
    rtc::CritScope lock(&lock_);
    stop_ = true;
  }
  wake_up_->Set();
  thread_->Stop();
  {
    rtc::CritScope lock(&lock_);
    stop_ = false;
  }
  thread_.reset();
  RTC_LOG(LS_INFO) << "<RQSE> process thread stopped: " << thread_name_;
  for (Module* module : Modules())
    module->ProcessThreadAttached(nullptr);
}

void ProcessThreadImpl::WakeUp(Module* module) {
  {
    rtc::CritScope lock(&lock_);
    for (ModuleCallback& m : modules_) {
      if (m.module == module)
        m.next_callback = -1;
    }
  }
  wake_up_->Set();
}

void ProcessThreadImpl::PostTask(std::unique_ptr<rtc::QueuedTask> task) {
  {
    rtc::CritScope lock(&lock_);
    queue_.push_back(std::move(task));
  }
  wake_up_->Set();
}

void ProcessThreadImpl::RegisterModule(Module* module,
                                       const rtc::Location& from) {
  RTC_DCHECK(module);
  if (thread_)
    module->ProcessThreadAttached(this);
  {
    rtc::CritScope lock(&lock_);
    modules_.emplace_back(module, from);
  }
  wake_up_->Set();
}

void ProcessThreadImpl::DeRegisterModule(Module* module) {
  {
    rtc::CritScope lock(&lock_);
    if (in_pass_) {
      // A module may deregister (itself too) from inside Process: the pass
      // still walks the list, so the entries are only marked here.
      for (ModuleCallback& m : modules_) {
        if (m.module == module)
          m.removed = true;
      }
    } else {
      modules_.remove_if(
          [module](const ModuleCallback& m) { return m.module == module; });
    }
  }
  module->ProcessThreadAttached(nullptr);
}

std::vector<Module*> ProcessThreadImpl::Modules() const {
  rtc::CritScope lock(&lock_);
  std::vector<Module*> modules;
  for (const ModuleCallback& m : modules_) {
    if (!m.removed)
      modules.push_back(m.module);
  }
  return modules;
}

bool ProcessThreadImpl::Run(void* obj) {
  return static_cast<ProcessThreadImpl*>(obj)->Process();
}

bool ProcessThreadImpl::ProcessOnce(int64_t* wait_ms) {
  webrtc::ScopedTraceEvent trace("webrtc", "ProcessThreadImpl", "name",
                                 thread_name_);
  const int64_t now = rtc::TimeMillis();
  int64_t next_checkpoint = now + kMaxWaitMs;
  {
    rtc::CritScope lock(&lock_);
    if (stop_)
      return false;
    // A module registered, deregistered or woken from inside Process changes
    // the list under the same (recursive) lock; std::list keeps the other
    // entries where they are, and removals wait for the end of the walk.
    in_pass_ = true;
    for (ModuleCallback& m : modules_) {
      if (m.removed)
        continue;
      if (m.next_callback == 0)
        m.next_callback =
            now + std::max<int64_t>(m.module->TimeUntilNextProcess(), 0);
      if (now >= m.next_callback || m.next_callback == -1) {
        {
          webrtc::ScopedTraceEvent module_trace("webrtc", "ModuleProcess",
                                                "function",
                                                m.location.function_name());
          m.module->Process();
        }
        if (m.removed)
          continue;
        // The due time is read after Process, which may have taken a while.
        m.next_callback =
            rtc::TimeMillis() +
            std::max<int64_t>(m.module->TimeUntilNextProcess(), 0);
      }
      next_checkpoint = std::min(next_checkpoint, m.next_callback);
    }
    in_pass_ = false;
    modules_.remove_if([](const ModuleCallback& m) { return m.removed; });
    while (!queue_.empty()) {
      std::unique_ptr<rtc::QueuedTask> task = std::move(queue_.front());
      queue_.pop_front();
      lock_.Leave();
      // A posted task runs exactly once; its answer is not consulted.
      task->Run();
      task.reset();
      lock_.Enter();
    }
  }
  *wait_ms = next_checkpoint - rtc::TimeMillis();
  return true;
}

bool ProcessThreadImpl::Process() {
  int64_t wait = 0;
  if (!ProcessOnce(&wait))
    return false;
  if (wait > 0)
    wake_up_->Wait(static_cast<unsigned long>(wait));
  return true;
}

}  // namespace webrtc_qos
