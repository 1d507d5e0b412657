#include "marlo/algorithm/alg_biz_base.h"

#include <algorithm>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/queue_task.h"

namespace marlo {
namespace algorithm {

void AlgResult::AddInUse() {
  std::lock_guard<std::mutex> guard(in_use_mutex_);
  ++in_use_count_;
}

void AlgResult::ReleaseInUse() {
  std::lock_guard<std::mutex> guard(in_use_mutex_);
  if (in_use_count_ > 0)
    --in_use_count_;
}

uint8_t AlgResult::InUseCount() const {
  std::lock_guard<std::mutex> guard(in_use_mutex_);
  return in_use_count_;
}

AlgBizBase::AlgBizBase(AlgEngine* engine) : engine_(engine) {}

AlgBizBase::~AlgBizBase() {
  StopWorker();
}

bool AlgBizBase::Init() {
  enabled_ = true;
  return true;
}

bool AlgBizBase::Process(const SharedRef<AlgInputData>& input, bool flag) {
  const bool run = NeedRun(input, flag);
  if (run)
    DoRun(input, flag);
  return run;
}

AlgSize AlgBizBase::UpdateInputSize(const SharedRef<AlgInputData>& input) {
  AlgSize size;
  if (input) {
    size = *input->GetSize();
    const int64_t angle = input->GetInputAngle();
    if (angle == 90 || angle == 270)
      std::swap(size.width, size.height);
    size.third = 0;
  }
  frame_width_ = size.width;
  frame_height_ = size.height;
  frame_third_ = 0;
  return size;
}

bool AlgBizBase::NeedRun(const SharedRef<AlgInputData>& input, bool flag) {
  bool any_active = false;
  {
    std::lock_guard<std::recursive_mutex> guard(func_mutex_);
    for (const SharedRef<AlgBizFunc>& func : funcs_) {
      if (func->IsActive()) {
        any_active = true;
        break;
      }
    }
  }
  if (!any_active || !enabled_)
    return false;
  return ShouldRunThisFrame();
}

bool AlgBizBase::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (func && IsSupported(func->GetFuncType())) {
    std::lock_guard<std::recursive_mutex> guard(func_mutex_);
    funcs_.push_back(func);
  }
  return true;
}

void AlgBizBase::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  SharedRef<AlgBizFunc> removed;  // dropped outside the lock
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  auto it = std::find(funcs_.begin(), funcs_.end(), func);
  if (it != funcs_.end()) {
    removed = std::move(*it);
    funcs_.erase(it);
  }
}

void AlgBizBase::StopWorker() {
  SharedRef<QueueTaskThread> worker = std::move(worker_);
  if (worker)
    worker->Join();
}

void AlgBizBase::RunTask(std::function<void()> task) {
  AlgEngine* engine = GetEngine();
  if (!engine || !engine->IsBizAsync(GetBizType())) {
    task();
    return;
  }
  if (!worker_)
    worker_ = SharedRef<QueueTaskThread>(new QueueTaskThread());
  SharedRef<QueueTask> queue = worker_->GetQueueTask();
  if (queue->PendingCount() > 0) {
    ++dropped_tasks_;  // this frame's work is skipped
    return;
  }
  std::weak_ptr<AlgBizBase> weak = weak_from_this();
  queue->Async(
      [weak, task = std::move(task)] {
        if (std::shared_ptr<AlgBizBase> self = weak.lock())
          task();
      },
      /*front=*/false);
}

bool AlgBizBase::IsResident() {
  AlgEngine* engine = GetEngine();
  return engine && engine->IsBizResident(GetBizType());
}

std::vector<SharedRef<AlgBizFunc>> AlgBizBase::GetFuncs() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  return funcs_;
}

void AlgBizBase::UnRegisterFuncsOfOwner(void* owner) {
  const std::vector<SharedRef<AlgBizFunc>> funcs = GetFuncs();
  for (const SharedRef<AlgBizFunc>& func : funcs) {
    if (func->GetOwner() == owner)
      UnRegisterFunc(func);
  }
}

void AlgBizBase::UnRegisterFuncByName(const std::string& name, void* owner) {
  if (name.empty())
    return;
  const std::vector<SharedRef<AlgBizFunc>> funcs = GetFuncs();
  for (const SharedRef<AlgBizFunc>& func : funcs) {
    if ((!owner || func->GetOwner() == owner) && !func->GetName().empty() &&
        func->GetName() == name) {
      UnRegisterFunc(func);
    }
  }
}

bool AlgBizBase::HasNoFunc() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  return funcs_.empty();
}

}  // namespace algorithm
}  // namespace marlo
