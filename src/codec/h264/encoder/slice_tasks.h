// The slice-threading resources of one encoder and the task manager that
// codes a layer's slices on the process-wide pool. The resources are four
// thread buffers: a slice task claims the first free one when it starts,
// codes its slice through that buffer's bit writer and frees it when it
// ends, so at most four slices are in flight. The manager makes each
// layer's tasks once and reuses them for every picture: per slice a
// map-update task (where the slice starts, run only when the slices moved)
// and an encoding task (plain, timed for load balancing, or size-limited
// partition). Every task reports back, so a batch always ends; each task's
// error is OR-ed into the encoder error the caller reads.
#ifndef CODEC_H264_ENCODER_SLICE_TASKS_H_
#define CODEC_H264_ENCODER_SLICE_TASKS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/thread_pool.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

constexpr int32_t kMaxThreadBuffers = 4;
constexpr int32_t kMaxTaskLayers = 4;

// A growable list of tasks that owns them and refuses a task already in
// it: a task queued twice in one batch would report twice and end the
// batch's wait before every slice is written. Its storage doubles when
// full.
class SliceTaskList {
 public:
  SliceTaskList() = default;
  SliceTaskList(const SliceTaskList&) = delete;
  SliceTaskList& operator=(const SliceTaskList&) = delete;
  ~SliceTaskList() { clear(); }
  // Takes `task` and returns true; false (the caller keeps it) for a null
  // task, one already in the list, or no memory.
  bool Append(WelsCommon::IWelsTask* task);
  size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }
  size_t capacity() const { return tasks_.capacity(); }
  WelsCommon::IWelsTask* operator[](size_t i) const { return tasks_[i]; }
  auto begin() const { return tasks_.begin(); }
  auto end() const { return tasks_.end(); }
  // Deletes every task.
  void clear();

 private:
  std::vector<WelsCommon::IWelsTask*> tasks_;
};

class CWelsTaskManage;

// Each on a cache line of its own: the threads' writers change with every
// bit they write, and neighbours in one line would contend for it.
struct alignas(64) SThreadBuffer {
  BitStreamWriter sBs{};  // the writer of the slice coded on this buffer
  bool bInUse = false;
};

struct SSliceThreading {
  SThreadBuffer sBuffers[kMaxThreadBuffers];
  int32_t iBufferNum = 0;                   // the pool's threads, at most four
  std::unique_ptr<std::mutex> pBufferLock;  // guards the in-use flags
  CWelsTaskManage* pTaskManage = nullptr;

  // The first free buffer, now in use; -1 when all are taken.
  int32_t ClaimThreadBuffer();
  void ReleaseThreadBuffer(int32_t index);
  int32_t BusyThreadBuffers();
};

// Creates the resources of an encoder coding `layers` layers on `threads`
// threads into `*mt` (which must be null). 1 on a bad argument or a failed
// part; what was made stays in `*mt` for ReleaseMtResource, nothing else is
// freed. `fail_lock_for_testing` makes the buffer lock's creation fail.
int32_t RequestMtResource(SSliceThreading** mt,
                          const WelsCommon::SLogContext* log,
                          int32_t threads,
                          int32_t layers,
                          bool fail_lock_for_testing = false);
// Frees whatever RequestMtResource made and nulls `*mt`; null is fine.
void ReleaseMtResource(SSliceThreading** mt);

enum ESliceTaskKind : int32_t {
  kSliceTaskPlain = 0,
  kSliceTaskLoadBalancing,
  kSliceTaskSizeLimited,
  kSliceTaskMapUpdate,
};

// What one size-limited partition made: its map (the slices it cut), its
// NAL records and each slice's first macroblock.
struct SPartitionOutput {
  int32_t first_slice = -1;  // -1 when the partition is empty
  std::vector<int16_t> map;
  std::vector<NalUnitRecord> nals;
  std::vector<int32_t> first_mbs;
};

// The loop filter run by the tasks of fixed slices. A coded slice is
// settled (its macroblocks taken back into the picture's coder) by the
// first thread that has no slice left to start, so the threads share that
// work while the last slices are coded; whichever task then finds the next
// slice in picture order settled filters it (and any settled after it), so
// the samples are filtered in picture order and no task waits for another.
// When the filter stops at slice edges a slice is filtered, with the
// half-sample rows inside it, as it is settled, and the walk in picture
// order is left the rows between slices.
struct SSliceFilter {
  std::mutex mu;
  std::vector<uint8_t> state;  // per slice: 0 coding, 1 settled, 2 failed
  // Slices coded whose macroblocks (and, filtered on their own, filter and
  // half-sample rows) wait for a thread with no slice left to start.
  std::vector<int32_t> waiting;
  int32_t next = 0;   // the first slice not yet filtered
  bool busy = false;  // a task is filtering
  int32_t edges = 0;  // filtered so far
};

// The reference a filtered picture becomes: the task that filters a slice
// also writes the half-sample rows that no later slice's filtering can
// change any more, so the planes are done when the last slice is.
struct SHalfSampleJob {
  RefPicture* ref = nullptr;  // null: built after the picture
  const IntraPlanes* rec = nullptr;
  HalfSampleRows rows;
  HalfSampleScratch* scratch = nullptr;
  int32_t built = 0;  // padded rows written
};

// A layer's picture as its tasks code it. The caller fills it before
// InitFrame; `firsts` (slice i covers firsts[i]..firsts[i + 1]) is kept
// across pictures and refreshed by the map-update tasks, except for
// size-limited partitions, whose bounds the caller sets.
struct SSliceJob {
  std::vector<std::unique_ptr<IntraPictureCoder>> coders;  // one a task
  // The picture's coder, which each task copies into its own when it
  // starts. Nothing writes to it until every task has started (see
  // `started`). Null: the coders are copied already.
  const IntraPictureCoder* from = nullptr;
  IntraSliceHeader header{};
  int32_t qp = 0;
  const std::vector<int16_t>* map = nullptr;
  std::vector<int32_t> firsts;
  std::vector<int64_t> offsets;  // where each task's share of `raw` starts
  uint8_t* raw = nullptr;
  NalUnitRecord* nals = nullptr;  // fixed slices: one record each
  int32_t nal_type = 0;
  int32_t nal_ref_idc = 0;
  uint32_t constraint = 0;           // size-limited: the NAL size limit
  std::vector<uint32_t> consume_us;  // each slice's coding time
  // The order the tasks are claimed in: the slices that took longest last
  // time first, so that the short ones fill in at the end. Empty: in
  // slice order.
  std::vector<int32_t> order;
  // Tasks started in this picture, each counted once its coder is copied:
  // while some have not, a task that finishes its slice goes on to another
  // and leaves its slice to be settled later, so the picture's coder is
  // not written while a task may still copy it.
  std::atomic<int32_t> started{0};
  std::vector<SPartitionOutput> partitions;
  // Given, the tasks take their macroblocks back into it and filter them.
  IntraPictureCoder* picture = nullptr;
  std::unique_ptr<SSliceFilter> filter;
  SHalfSampleJob half;
  // One a slice, kept from picture to picture: a slice filtered on its own
  // has the half-sample rows inside it written by its task.
  std::vector<HalfSampleScratch> half_scratch;
};

// The padded half-sample rows that read slice `slice`'s full macroblock
// rows alone, [*first, *end) (empty when it has none): once that slice is
// filtered by itself they are final, whatever its neighbours are at.
void OwnHalfSampleRows(const SSliceJob& job,
                       int32_t slice,
                       int32_t* first,
                       int32_t* end);

// A task's slice is decided (or failed): with the filter in the tasks, its
// macroblocks go back to the picture's coder and the slices ready in
// picture order are filtered.
void FinishSliceInPicture(SSliceJob* job, int32_t slice, bool decided);

class CWelsTaskManage : public WelsCommon::IWelsTaskSink {
 public:
  // Null when the pool cannot be had. Asks the pool for `threads` threads;
  // a pool already running with another count keeps it (logged).
  static CWelsTaskManage* Create(const WelsCommon::SLogContext* log,
                                 SSliceThreading* mt,
                                 int32_t threads);
  ~CWelsTaskManage() override;
  CWelsTaskManage(const CWelsTaskManage&) = delete;
  CWelsTaskManage& operator=(const CWelsTaskManage&) = delete;

  // Makes `layer`'s tasks for `count` slices (or partitions) of `kind`
  // unless it has them already. Non-zero when a task cannot be made.
  int32_t CreateTasks(int32_t layer, int32_t count, ESliceTaskKind kind);
  SSliceJob& Job(int32_t layer) { return layers_[layer].job; }
  // Starts `layer`'s picture: runs its map-update tasks when its slice
  // map differs from the last picture's, and clears the encoder error.
  void InitFrame(int32_t layer);
  // Runs the current layer's tasks of `type` (0 encoding, 1 map update) on
  // the calling thread and the pool's, taken in order, and returns once
  // every one has run; 0 at once without tasks.
  int32_t ExecuteTasks(int32_t type);
  // The OR of the errors of the tasks since InitFrame.
  int32_t EncoderError();
  int32_t GetThreadPoolThreadNum() const;
  // The pool the tasks run on, for picture-wide work shared out by rows.
  WelsCommon::CWelsThreadPool* Pool() const { return pool_; }
  int32_t CountTasks(int32_t layer, ESliceTaskKind kind) const;
  // Map-update batches run, for tests.
  int32_t MapUpdatesRun() const { return map_updates_run_; }
  // The next picture's task `slice` fails its start with `code` after
  // taking its thread buffer.
  void FailInitTaskForTesting(int32_t slice, int32_t code);

  int32_t OnTaskExecuted(WelsCommon::IWelsTask* task) override;
  int32_t OnTaskCancelled(WelsCommon::IWelsTask* task) override;

  // For the tasks.
  void OrEncoderError(int32_t error);
  int32_t TakeInitFailure(int32_t slice);
  const WelsCommon::SLogContext* Log() const { return log_; }
  SSliceThreading* Threading() const { return mt_; }

 private:
  CWelsTaskManage(const WelsCommon::SLogContext* log, SSliceThreading* mt)
      : log_(log), mt_(mt) {}
  void Uninit();
  void DeleteTasks(int32_t layer);

  struct Layer {
    SliceTaskList encoding;
    SliceTaskList map_update;
    ESliceTaskKind kind = kSliceTaskPlain;
    std::vector<int16_t> mapped;  // the map the firsts were taken from
    SSliceJob job;
  };

  const WelsCommon::SLogContext* log_;
  SSliceThreading* mt_;
  WelsCommon::CWelsThreadPool* pool_ = nullptr;
  Layer layers_[kMaxTaskLayers];
  int32_t current_ = 0;
  std::mutex error_mu_;
  int32_t encoder_error_ = 0;
  int32_t map_updates_run_ = 0;
  std::vector<int32_t> init_failures_;
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SLICE_TASKS_H_
