// The AR-writing detector (biz type 21): writing in the air with a hand.
// Each frame the Nexa AR-writing functions detect and follow hands and give
// per tracked hand its 21 key points, a pen point (between thumb tip and
// index tip), whether the pen is down and whether a stroke starts. Points
// are mapped into the output frame, drawn into an overlay on request and
// delivered as a NexaArWritingData to every observer of type 0x200000 (the
// AR-writing component, which turns pen points into strokes).
//
//   auto writing = std::make_shared<AlgNexaArWriting>(engine);
//   writing->Init();
//   writing->RegisterFunc(observer);
//   writing->Process(input, false);   // on the engine's thread
//
// The library is reached through NexaArWritingLibrary so that tests and the
// developer tools can install a scripted double in its place.
#ifndef MARLO_ALGORITHM_ALG_NEXA_AR_WRITING_H_
#define MARLO_ALGORITHM_ALG_NEXA_AR_WRITING_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_ar_writing_data.h"
#include "marlo/algorithm/alg_point_detect_base.h"
#include "marlo/engine/profiler.h"

struct nexa_ar_writing_config;
struct nexa_ar_writing_context;
struct nexa_ar_writing_entry;
struct nexa_ar_writing_info;
struct nexa_image;

namespace marlo {
namespace algorithm {

// The AR-writing calls the detector makes; the default forwards to the Nexa
// hand library.
class NexaArWritingLibrary {
 public:
  virtual ~NexaArWritingLibrary() = default;
  virtual nexa_ar_writing_info* CreateWritingInfo(int count);
  virtual int DestroyWritingInfo(nexa_ar_writing_info** info);
  virtual nexa_ar_writing_context* CreateContext(
      const nexa_ar_writing_config* config);
  virtual int DestroyContext(nexa_ar_writing_context** context);
  virtual int Run(nexa_ar_writing_info* info,
                  const nexa_image* image,
                  nexa_ar_writing_context* context);
};

// The entries of one frame, copied so that an observer that keeps the
// result past the callback reads no freed record.
class NexaArWritingData : public ArWritingData {
 public:
  NexaArWritingData(const nexa_ar_writing_info* info, const AlgEngine* engine);
  ~NexaArWritingData() override;

  int GetCount() const override;
  std::vector<Vec2> GetPenPoints(bool subtract_origin,
                                 bool divide_by_size,
                                 bool to_ndc) const override;
  std::vector<Vec2> GetKeyPoints(bool subtract_origin,
                                 bool divide_by_size,
                                 bool to_ndc) const override;
  std::vector<int32_t> GetStrokeStarts() const override;
  std::vector<int32_t> GetPenDowns() const override;
  std::vector<int32_t> GetTrackIds() const override;

 private:
  std::vector<nexa_ar_writing_entry> entries_;
  const AlgEngine* engine_;
};

class AlgNexaArWriting : public AlgPointDetectBase {
 public:
  static constexpr int kBizType = 21;
  static constexpr int kEntryCapacity = 8;
  static constexpr char kModelName[] = "marlo_res/models/nexa_hand";
  static constexpr char kPointNodeName[] = "debugPointNode_arWriting";
  static constexpr char kLineNodeName[] = "debugLineNode_arWriting";
  static constexpr int kPointSize = 8;
  static constexpr uint32_t kPointColor = 0xffff0000;
  static constexpr uint32_t kLineColor = 0xff00ffff;

  // A null library means the Nexa hand library itself.
  explicit AlgNexaArWriting(
      AlgEngine* engine,
      std::shared_ptr<NexaArWritingLibrary> library = nullptr);
  ~AlgNexaArWriting() override;

  bool Init() override;
  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t type) override;
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  std::vector<float> GetDebugPoints(bool to_ndc) override;
  std::vector<std::vector<float>> GetDebugLines(bool to_ndc) override;
  int GetObjectCount() override;
  std::vector<int> GetPointGroupSizes() override { return {21}; }
  // Key point 0 carries the pen point with it, so that the pen moves once
  // per frame like every key point.
  void RotatePoint(int entry,
                   int group,
                   int index,
                   const Vec2& centre,
                   const Vec2& offset,
                   float angle) override;
  void MapPoint(int entry,
                int group,
                int index,
                bool flip,
                const AlgRenderInfo& mapping,
                const AlgSize& result_size) override;

  bool HasContext() const { return context_ != nullptr; }
  const nexa_ar_writing_info* GetWritingInfo() const { return info_; }

 private:
  void InitNexa();
  // Keeps the count within the record and drops entries whose pen point
  // or key points are not finite numbers.
  void CheckEntries();
  void CallbackObserver();

  std::shared_ptr<NexaArWritingLibrary> library_;
  CostTimeProfiler profiler_{"AlgNexaArWritingTime_Log", true};
  nexa_ar_writing_context* context_ = nullptr;
  nexa_ar_writing_info* info_ = nullptr;
  std::unique_ptr<nexa_image> image_;
  std::string hand_model_path_;
  std::string writing_model_path_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_NEXA_AR_WRITING_H_
