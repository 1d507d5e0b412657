#include "codec/h264/encoder/slice_tasks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::WelsLog;

int32_t SSliceThreading::ClaimThreadBuffer() {
  std::lock_guard<std::mutex> l(*pBufferLock);
  for (int32_t i = 0; i < iBufferNum; ++i) {
    if (!sBuffers[i].bInUse) {
      sBuffers[i].bInUse = true;
      return i;
    }
  }
  return -1;
}

void SSliceThreading::ReleaseThreadBuffer(int32_t index) {
  if (index < 0 || index >= iBufferNum)
    return;
  std::lock_guard<std::mutex> l(*pBufferLock);
  sBuffers[index].bInUse = false;
}

int32_t SSliceThreading::BusyThreadBuffers() {
  std::lock_guard<std::mutex> l(*pBufferLock);
  int32_t n = 0;
  for (int32_t i = 0; i < iBufferNum; ++i)
    n += sBuffers[i].bInUse ? 1 : 0;
  return n;
}

int32_t RequestMtResource(SSliceThreading** mt,
                          const WelsCommon::SLogContext* log,
                          int32_t threads,
                          int32_t layers,
                          bool fail_lock_for_testing) {
  if (!mt || *mt || threads < 1 || layers < 1 || layers > kMaxTaskLayers)
    return 1;
  *mt = new (std::nothrow) SSliceThreading;
  if (!*mt)
    return 1;
  SSliceThreading* smt = *mt;
  smt->pTaskManage = CWelsTaskManage::Create(log, smt, threads);
  if (!smt->pTaskManage)
    return 1;
  smt->iBufferNum =
      std::min(smt->pTaskManage->GetThreadPoolThreadNum(), kMaxThreadBuffers);
  // A lock that cannot be made fails the request; the caller's teardown
  // frees what is already attached (freeing it here would leave the caller
  // holding a dangling record).
  if (!fail_lock_for_testing)
    smt->pBufferLock.reset(new (std::nothrow) std::mutex);
  return smt->pBufferLock ? 0 : 1;
}

void ReleaseMtResource(SSliceThreading** mt) {
  if (!mt || !*mt)
    return;
  delete (*mt)->pTaskManage;
  delete *mt;
  *mt = nullptr;
}

namespace {

// Slice `slice` and every one before it are filtered, the next slice's
// macroblocks not: filtering across slice edges it may still change the 3
// luma rows above its first macroblock row, and the whole row when it
// starts inside one (where it is still being coded). A slice filtered on
// its own had the rows inside it written by its task already.
void BuildFinalHalfSampleRows(SSliceJob* job, int32_t slice) {
  SHalfSampleJob& hs = job->half;
  if (!hs.ref)
    return;
  const IntraPlanes& rec = *hs.rec;
  const int32_t mbs = rec.iMbWidth * rec.iMbHeight;
  const int32_t h = rec.iMbHeight * 16;
  const bool own = job->header.iDeblockIdc != 0;
  const int32_t filtered_to = job->firsts[slice + 1];
  const int32_t final = filtered_to >= mbs
                            ? h
                            : 16 * (filtered_to / rec.iMbWidth) - (own ? 0 : 3);
  const int32_t to = HalfSampleRowsFrom(final, h);
  int32_t first = 0, end = 0;
  if (own)
    OwnHalfSampleRows(*job, slice, &first, &end);
  if (end > first) {
    BuildHalfSampleRowRun(rec, hs.ref, hs.rows, hs.scratch, hs.built, first);
    hs.built = std::max(hs.built, end);
  }
  if (to > hs.built) {
    BuildHalfSampleRowRun(rec, hs.ref, hs.rows, hs.scratch, hs.built, to);
    hs.built = to;
  }
}

}  // namespace

void OwnHalfSampleRows(const SSliceJob& job,
                       int32_t slice,
                       int32_t* first,
                       int32_t* end) {
  *first = *end = 0;
  const SHalfSampleJob& hs = job.half;
  if (!hs.rec)
    return;
  const int32_t w = hs.rec->iMbWidth;
  const int32_t h = hs.rec->iMbHeight * 16;
  // The luma rows of the slice's whole macroblock rows.
  const int32_t top = 16 * ((job.firsts[slice] + w - 1) / w);
  const int32_t bottom = 16 * (job.firsts[slice + 1] / w);
  if (bottom <= top)
    return;
  // A padded row reads the luma rows from 3 above to 3 below its own.
  constexpr int32_t kTap = 3;
  *first = top == 0 ? 0 : top + kRefPad + kTap;
  *end = HalfSampleRowsFrom(bottom, h);
  if (*end <= *first)
    *first = *end = 0;
}

namespace {

// What a coded slice leaves to do: its macroblocks go back into the
// picture's coder and, filtered on its own, its filter and the half-sample
// rows inside it run. Returns the edges filtered.
int32_t SettleSlice(SSliceJob* job, int32_t slice) {
  job->picture->TakeMacroblocks(*job->coders[slice], job->firsts[slice],
                                job->firsts[slice + 1]);
  // Without filtering across slice edges a slice's filter reads and
  // changes its own samples alone, whichever thread runs it and beside
  // whatever the others do; only the half-sample rows between slices wait
  // for the slices above them.
  if (job->header.iDeblockIdc == 0)
    return 0;
  const int32_t edges = job->picture->DeblockMacroblocks(
      job->header, job->firsts[slice], job->firsts[slice + 1]);
  // Its own half-sample rows too: no other slice's filter reaches them.
  SHalfSampleJob& hs = job->half;
  if (hs.ref && static_cast<size_t>(slice) < job->half_scratch.size()) {
    int32_t first = 0, end = 0;
    OwnHalfSampleRows(*job, slice, &first, &end);
    BuildHalfSampleRowRun(*hs.rec, hs.ref, hs.rows, &job->half_scratch[slice],
                          first, end);
  }
  return edges;
}

}  // namespace

void FinishSliceInPicture(SSliceJob* job, int32_t slice, bool decided) {
  if (!job->picture || !job->filter)
    return;
  SSliceFilter& f = *job->filter;
  const int32_t slices = static_cast<int32_t>(f.state.size());
  std::unique_lock<std::mutex> l(f.mu);
  if (!decided)
    f.state[slice] = 2;
  else
    f.waiting.push_back(slice);
  // A slice still to start comes first: this thread is about to take it.
  // The slices coded meanwhile wait, and whichever thread runs out of
  // slices to start settles them, beside the slices still being coded;
  // otherwise the thread with the longer slices would settle its own
  // alone at the end.
  if (job->started.load() < slices)
    return;
  while (!f.waiting.empty()) {
    // The first in picture order, so that the walk below can go on.
    const auto first = std::min_element(f.waiting.begin(), f.waiting.end());
    const int32_t s = *first;
    f.waiting.erase(first);
    l.unlock();
    const int32_t edges = SettleSlice(job, s);
    l.lock();
    f.edges += edges;
    f.state[s] = 1;
  }
  // The last thread to settle walks what is left in picture order.
  if (f.busy)
    return;  // the filtering task finds it when it looks again
  f.busy = true;
  const bool own = job->header.iDeblockIdc != 0;
  while (f.next < slices && f.state[f.next] == 1) {
    const int32_t s = f.next;
    l.unlock();
    const int32_t edges =
        own ? 0
            : job->picture->DeblockMacroblocks(job->header, job->firsts[s],
                                               job->firsts[s + 1]);
    BuildFinalHalfSampleRows(job, s);
    l.lock();
    f.edges += edges;
    ++f.next;
  }
  f.busy = false;
}

namespace slice_tasks_internal {

class CWelsBaseTask : public WelsCommon::IWelsTask {
 public:
  CWelsBaseTask(CWelsTaskManage* manage, int32_t layer, int32_t slice)
      : IWelsTask(manage), manage_(manage), layer_(layer), slice_(slice) {}
  // 0 for slice encoding, 1 for a map update.
  virtual int32_t GetTaskType() const = 0;
  virtual ESliceTaskKind Kind() const = 0;

 protected:
  SSliceJob& job() const { return manage_->Job(layer_); }
  CWelsTaskManage* manage_;
  int32_t layer_;
  int32_t slice_;
};

// Finds where slice `slice_` (the run of that number in the map) starts;
// the last task also closes the table.
class CWelsUpdateMbMapTask : public CWelsBaseTask {
 public:
  using CWelsBaseTask::CWelsBaseTask;
  int32_t GetTaskType() const override { return 1; }
  ESliceTaskKind Kind() const override { return kSliceTaskMapUpdate; }
  int32_t Execute() override {
    const std::vector<int16_t>& map = *job().map;
    const int32_t mbs = static_cast<int32_t>(map.size());
    int32_t run = -1;
    for (int32_t mb = 0; mb < mbs; ++mb) {
      if (mb == 0 || map[mb] != map[mb - 1])
        ++run;
      if (run == slice_) {
        job().firsts[slice_] = mb;
        break;
      }
    }
    if (slice_ + 2 == static_cast<int32_t>(job().firsts.size()))
      job().firsts[slice_ + 1] = mbs;
    return ENC_RESULT_OK;
  }
};

class CWelsSliceEncodingTask : public CWelsBaseTask {
 public:
  using CWelsBaseTask::CWelsBaseTask;
  int32_t GetTaskType() const override { return 0; }
  ESliceTaskKind Kind() const override { return kSliceTaskPlain; }

  int32_t Execute() override {
    int32_t rc = InitTask();
    ++job().started;
    if (rc != ENC_RESULT_OK) {
      // A slice that never started is missing from the picture.
      manage_->OrEncoderError(rc);
      FinishSliceInPicture(&job(), slice_, false);
      return rc;
    }
    rc = ExecuteTask();
    FinishTask(rc);
    FinishSliceInPicture(&job(), slice_, rc == ENC_RESULT_OK);
    return rc;
  }

 protected:
  virtual int32_t InitTask() {
    SSliceThreading* mt = manage_->Threading();
    thread_ = mt->ClaimThreadBuffer();
    WelsLog(manage_->Log(), WELS_LOG_DEBUG,
            "[MT] CWelsSliceEncodingTask()InitTask for m_iSliceIdx %d, lock "
            "thread %d",
            slice_, thread_);
    if (thread_ < 0) {
      WelsLog(manage_->Log(), WELS_LOG_WARNING,
              "[MT] CWelsSliceEncodingTask InitTask(), Cannot find available "
              "thread for m_iSliceIdx = %d",
              slice_);
      return ENC_RESULT_UNEXPECTED;
    }
    if (const int32_t failure = manage_->TakeInitFailure(slice_)) {
      // The buffer goes back, or every later task would find it taken.
      mt->ReleaseThreadBuffer(thread_);
      thread_ = -1;
      return failure;
    }
    if (job().from)
      job().coders[slice_]->AssignForSlice(*job().from);
    const int64_t at = job().offsets[slice_];
    InitBits(&Bs(), job().raw + at,
             static_cast<int32_t>(job().offsets[slice_ + 1] - at));
    start_ = std::chrono::steady_clock::now();
    return ENC_RESULT_OK;
  }

  virtual int32_t ExecuteTask() {
    SSliceJob& j = job();
    SWelsNalOwner owner{Bs().pStartBuf, &Bs(), &j.nals[slice_], 0};
    IntraSliceHeader h = j.header;
    h.iFirstMb = j.firsts[slice_];
    WelsLoadNal(&owner, j.nal_type, j.nal_ref_idc);
    const int32_t rc = j.coders[slice_]->WelsCodeOneSlice(h, j.qp, &Bs());
    WelsUnloadNal(&owner);
    return rc;
  }

  virtual void FinishTask(int32_t rc) {
    manage_->Threading()->ReleaseThreadBuffer(thread_);
    WelsLog(manage_->Log(), WELS_LOG_DEBUG,
            "[MT] CWelsSliceEncodingTask()FinishTask for m_iSliceIdx %d, "
            "unlock thread %d",
            slice_, thread_);
    thread_ = -1;
    if (rc != ENC_RESULT_OK)
      manage_->OrEncoderError(rc);
    // The slice's time orders the next picture's claims (and balances
    // dynamic slices).
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    job().consume_us[slice_] =
        static_cast<uint32_t>(std::clamp<int64_t>(us, 0, INT32_MAX));
  }

  BitStreamWriter& Bs() { return manage_->Threading()->sBuffers[thread_].sBs; }

  int32_t thread_ = -1;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Timed like every slice; dynamic slicing balances the next picture by it.
class CWelsLoadBalancingSlicingEncodingTask : public CWelsSliceEncodingTask {
 public:
  using CWelsSliceEncodingTask::CWelsSliceEncodingTask;
  ESliceTaskKind Kind() const override { return kSliceTaskLoadBalancing; }
};

// One partition of a size-limited picture: its slices one after another,
// each ending where the size limit cuts, through a private copy of the map
// (neighbouring partitions rewrite theirs at the same time). Partition p
// of n numbers its slices p, p + n, p + 2n, ...
class CWelsConstrainedSizeSlicingEncodingTask
    : public CWelsLoadBalancingSlicingEncodingTask {
 public:
  using CWelsLoadBalancingSlicingEncodingTask::
      CWelsLoadBalancingSlicingEncodingTask;
  ESliceTaskKind Kind() const override { return kSliceTaskSizeLimited; }

 protected:
  int32_t ExecuteTask() override {
    SSliceJob& j = job();
    SPartitionOutput& out = j.partitions[slice_];
    const int32_t first = j.firsts[slice_];
    const int32_t end = j.firsts[slice_ + 1];
    out.nals.clear();
    out.first_mbs.clear();
    out.first_slice = end > first ? slice_ : -1;
    if (end <= first)
      return ENC_RESULT_OK;
    const int32_t step = static_cast<int32_t>(j.partitions.size());
    out.map = *j.map;
    IntraPictureCoder& coder = *j.coders[slice_];
    coder.SetSliceMap(&out.map);
    coder.SetSizeLimitedSlicing(&out.map, j.constraint, end, step);
    out.nals.reserve(static_cast<size_t>(end - first));
    for (int32_t mb = first; mb < end;) {
      out.nals.emplace_back();
      SWelsNalOwner owner{Bs().pStartBuf, &Bs(), &out.nals.back(), 0};
      IntraSliceHeader h = j.header;
      h.iFirstMb = mb;
      WelsLoadNal(&owner, j.nal_type, j.nal_ref_idc);
      const int32_t rc = coder.WelsCodeOneSlice(h, j.qp, &Bs());
      WelsUnloadNal(&owner);
      if (rc != ENC_RESULT_OK)
        return rc;
      out.first_mbs.push_back(mb);
      int32_t next = mb + 1;
      while (next < end && out.map[next] == out.map[mb])
        ++next;
      mb = next;
    }
    return ENC_RESULT_OK;
  }
};

}  // namespace slice_tasks_internal

namespace sti = slice_tasks_internal;

CWelsTaskManage* CWelsTaskManage::Create(const WelsCommon::SLogContext* log,
                                         SSliceThreading* mt,
                                         int32_t threads) {
  if (!mt)
    return nullptr;
  auto* manage = new (std::nothrow) CWelsTaskManage(log, mt);
  if (!manage)
    return nullptr;
  if (WelsCommon::CWelsThreadPool::SetThreadNum(threads) != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "Set Thread Num to %d did not succeed, current thread num in use: "
            "%d",
            threads, WelsCommon::CWelsThreadPool::GetThreadNum());
  }
  manage->pool_ = WelsCommon::CWelsThreadPool::AddReference();
  if (!manage->pool_) {
    delete manage;
    return nullptr;
  }
  return manage;
}

bool SliceTaskList::Append(WelsCommon::IWelsTask* task) {
  if (!task || std::find(tasks_.begin(), tasks_.end(), task) != tasks_.end())
    return false;
  try {
    if (tasks_.size() == tasks_.capacity())
      tasks_.reserve(tasks_.empty() ? 4 : 2 * tasks_.capacity());
  } catch (const std::bad_alloc&) {
    return false;
  }
  tasks_.push_back(task);
  return true;
}

void SliceTaskList::clear() {
  for (WelsCommon::IWelsTask* task : tasks_)
    delete task;
  tasks_.clear();
}

CWelsTaskManage::~CWelsTaskManage() {
  Uninit();
}

void CWelsTaskManage::Uninit() {
  for (int32_t l = 0; l < kMaxTaskLayers; ++l)
    DeleteTasks(l);
  if (pool_)
    pool_->RemoveInstance();
  pool_ = nullptr;
}

void CWelsTaskManage::DeleteTasks(int32_t layer) {
  layers_[layer].encoding.clear();
  layers_[layer].map_update.clear();
  layers_[layer].mapped.clear();
}

int32_t CWelsTaskManage::CreateTasks(int32_t layer,
                                     int32_t count,
                                     ESliceTaskKind kind) {
  if (layer < 0 || layer >= kMaxTaskLayers || count < 0 ||
      kind == kSliceTaskMapUpdate)
    return 1;
  Layer& l = layers_[layer];
  if (static_cast<int32_t>(l.encoding.size()) == count && l.kind == kind)
    return 0;
  DeleteTasks(layer);
  l.kind = kind;
  // A list that refuses a task fails the whole layer.
  const auto append = [this, layer](SliceTaskList* list,
                                    std::unique_ptr<WelsCommon::IWelsTask> t) {
    if (!list->Append(t.get())) {
      DeleteTasks(layer);
      return false;
    }
    t.release();
    return true;
  };
  try {
    for (int32_t i = 0; i < count; ++i)
      if (!append(&l.map_update,
                  std::make_unique<sti::CWelsUpdateMbMapTask>(this, layer, i)))
        return 1;
    for (int32_t i = 0; i < count; ++i) {
      std::unique_ptr<WelsCommon::IWelsTask> task;
      if (kind == kSliceTaskSizeLimited)
        task = std::make_unique<sti::CWelsConstrainedSizeSlicingEncodingTask>(
            this, layer, i);
      else if (kind == kSliceTaskLoadBalancing)
        task = std::make_unique<sti::CWelsLoadBalancingSlicingEncodingTask>(
            this, layer, i);
      else
        task = std::make_unique<sti::CWelsSliceEncodingTask>(this, layer, i);
      if (!append(&l.encoding, std::move(task)))
        return 1;
    }
    l.job.firsts.assign(static_cast<size_t>(count) + 1, 0);
    l.job.consume_us.assign(static_cast<size_t>(count), 0);
    l.job.partitions.resize(
        kind == kSliceTaskSizeLimited ? static_cast<size_t>(count) : 0);
  } catch (const std::bad_alloc&) {
    DeleteTasks(layer);
    return 1;
  }
  return 0;
}

void CWelsTaskManage::InitFrame(int32_t layer) {
  current_ = layer;
  {
    std::lock_guard<std::mutex> l(error_mu_);
    encoder_error_ = 0;
  }
  Layer& l = layers_[layer];
  if (l.kind == kSliceTaskSizeLimited || !l.job.map || *l.job.map == l.mapped)
    return;
  l.mapped = *l.job.map;
  ++map_updates_run_;
  ExecuteTasks(1);
}

int32_t CWelsTaskManage::ExecuteTasks(int32_t type) {
  Layer& l = layers_[current_];
  const auto& list = type == 0 ? l.encoding : l.map_update;
  // No more runners than thread buffers, the caller one of them. A map
  // update is a scan of the map, shorter than a helper takes to wake: the
  // caller runs those alone.
  const std::vector<int32_t>* order =
      type == 0 && l.job.order.size() == list.size() ? &l.job.order : nullptr;
  WelsCommon::RunIndexedOnPool(
      pool_, static_cast<int32_t>(list.size()),
      type == 0 ? mt_->iBufferNum - 1 : 0, [&list, order](int32_t i) {
        WelsCommon::IWelsTask* task =
            list[static_cast<size_t>(order ? (*order)[i] : i)];
        task->SetResult(task->Execute());
      });
  return 0;
}

int32_t CWelsTaskManage::EncoderError() {
  std::lock_guard<std::mutex> l(error_mu_);
  return encoder_error_;
}

void CWelsTaskManage::OrEncoderError(int32_t error) {
  std::lock_guard<std::mutex> l(error_mu_);
  encoder_error_ |= error;
}

int32_t CWelsTaskManage::GetThreadPoolThreadNum() const {
  return WelsCommon::CWelsThreadPool::GetThreadNum();
}

int32_t CWelsTaskManage::CountTasks(int32_t layer, ESliceTaskKind kind) const {
  const Layer& l = layers_[layer];
  const auto& list = kind == kSliceTaskMapUpdate ? l.map_update : l.encoding;
  int32_t n = 0;
  for (const WelsCommon::IWelsTask* task : list)
    n += static_cast<const sti::CWelsBaseTask*>(task)->Kind() == kind;
  return n;
}

void CWelsTaskManage::FailInitTaskForTesting(int32_t slice, int32_t code) {
  if (slice < 0)
    return;
  if (init_failures_.size() <= static_cast<size_t>(slice))
    init_failures_.resize(static_cast<size_t>(slice) + 1, 0);
  init_failures_[slice] = code;
}

int32_t CWelsTaskManage::TakeInitFailure(int32_t slice) {
  // Each task reads only its own entry, set before the batch was queued.
  if (slice < 0 || static_cast<size_t>(slice) >= init_failures_.size())
    return 0;
  const int32_t code = init_failures_[slice];
  init_failures_[slice] = 0;
  return code;
}

int32_t CWelsTaskManage::OnTaskExecuted(WelsCommon::IWelsTask* task) {
  (void)task;
  return 0;
}

int32_t CWelsTaskManage::OnTaskCancelled(WelsCommon::IWelsTask* task) {
  // Its slice was never written.
  if (static_cast<sti::CWelsBaseTask*>(task)->GetTaskType() == 0)
    OrEncoderError(ENC_RESULT_UNEXPECTED);
  return 0;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
