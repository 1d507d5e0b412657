// Person segmentation: hands each frame to the segmentation runtime, cuts
// the upright person mask to the part of the frame the output rectangle
// shows, optionally grows it, and publishes it as a SegmentData record to
// the observers of function type AiSegment (0x400).
//
//   engine->RegisterFunc(CreateRef<AlgAiSegmentFunc>(ctx, owner,
//       [](const SharedRef<SegmentData>& r) { Keep(r); }));  // biz type 10
//
// Records are pooled: a task owns its buffers and its record, and is reused
// only while nobody counts the record in use (the pending frame holds one
// count, each consumer that keeps the record holds one more). At most one
// frame is pending; a frame arriving meanwhile is skipped.
//
// Threads: DoRun on the engine's GL thread; the job there too, or on the
// worker when the kind is made asynchronous. Lock order: the observer
// mutex, then a record's in-use mutex.
#ifndef MARLO_ALGORITHM_ALG_AI_SEGMENT_H_
#define MARLO_ALGORITHM_ALG_AI_SEGMENT_H_

#include <stdint.h>

#include <deque>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/profiler.h"

namespace marlo {
namespace algorithm {

// The segmentation runtime's three calls. The algorithm uses the real
// runtime unless a test hands it another table.
struct AirSegmentApi {
  void* (*create_context)(int type, const char* folder, bool flag);
  int (*destroy_context)(void* context);
  int (*feed_frame)(void* context,
                    const unsigned char* frame,
                    int width,
                    int height,
                    int rotation,
                    bool full_resolution,
                    int& out_width,
                    int& out_height,
                    unsigned char* mask,
                    int mode);
};
const AirSegmentApi& DefaultAirSegmentApi();

class AlgAiSegmentTask : public Ref {
 public:
  ~AlgAiSegmentTask() override;

  // Made with the task's context on first use, then kept.
  SharedRef<SegmentData>& GetResult();

  SharedRef<AlgInputData> input;
  std::vector<uint8_t> mask;    // the upright frame's mask
  std::vector<uint8_t> output;  // the cut (and grown) mask

 private:
  SharedRef<SegmentData> result_;
};

class AlgAISegment : public AlgBizBase {
 public:
  static constexpr int kBizType = 10;

  explicit AlgAISegment(AlgEngine* engine,
                        const AirSegmentApi& api = DefaultAirSegmentApi());
  ~AlgAISegment() override;

  // Creates the segmentation context with the model type and frame skipping
  // that the engine's performance mode and power saving ask for.
  bool Init() override;
  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t func_type) override {
    return FuncTypeWithin(func_type, AiSegment);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // True when a task was queued for the frame.
  bool EnqueueTask(const SharedRef<AlgInputData>& input);
  SharedRef<AlgAiSegmentTask> TakeFreeTask();
  void FinishTask(const SharedRef<AlgAiSegmentTask>& task);
  void NotifyResult(const SharedRef<SegmentData>& result);
  // The part of the rotated frame (wr × hr) the output rectangle shows, in
  // mask pixels; the whole frame when it falls outside.
  Rect ComputeMaskRect(float wr, float hr, bool quarter_turn);

  // Written by the engine core while the algorithm exists.
  std::atomic<int32_t> foreground_padding{0};

  size_t TaskCountForTesting();
  bool HasContextForTesting() const { return context_ != nullptr; }

 private:
  void RunJob();

  const AirSegmentApi api_;
  void* context_ = nullptr;
  std::deque<SharedRef<AlgAiSegmentTask>> pending_;  // guarded by func_mutex_
  std::vector<SharedRef<AlgAiSegmentTask>> pool_;    // guarded by func_mutex_
  CostTimeProfiler probe_{"AirImageTime", true};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_AI_SEGMENT_H_
