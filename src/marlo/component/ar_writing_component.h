// Draws what the user writes in the air: the AR-writing detector's pen
// points become strokes, one list per tracked hand, rendered into a target
// of half the component's size and composed over the frame by the
// component's shader; the current pen points are drawn on top, coloured by
// pen state. Moving the pen into a bottom corner erases everything.
//
//   auto writing = CreateRef<ArWritingComponent>(context, alg_engine);
//   writing->SetEnabled(true);   // registers with the detector
//
// Every track keeps at most kMaxPointsPerTrack points: beyond that its
// oldest strokes (or, for one endless stroke, its oldest points) are
// dropped and counted, so a long session keeps memory and vertex buffers
// bounded.
#ifndef MARLO_COMPONENT_AR_WRITING_COMPONENT_H_
#define MARLO_COMPONENT_AR_WRITING_COMPONENT_H_

#include <stdint.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "marlo/component/sprite_component.h"

namespace marlo {

class DrawLinesComponent;
class DrawPointsComponent;
class RHIRenderTarget;

namespace algorithm {
class AlgEngine;
class ArWritingData;
}  // namespace algorithm

class ArWritingComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(ArWritingComponent, SpriteComponent)

 public:
  static constexpr size_t kMaxPointsPerTrack = 65536;
  using Stroke = std::vector<Vec2>;

  explicit ArWritingComponent(const SharedRef<algorithm::AlgEngine>& engine);
  ~ArWritingComponent() override;

  // On registers the observer (enabled = whether the engine took it); off
  // unregisters it and keeps the strokes.
  void SetEnabled(bool enabled) override;
  void Draw(const Mat4& mvp) override;
  void OnSizeChanged(const SSize& size) override {}

  void SetRenderMode(int32_t mode);
  int32_t GetRenderMode() const { return render_mode_; }
  void OnArWritingData(const SharedRef<algorithm::ArWritingData>& data);

  // Copies, for tests and tools.
  std::vector<Stroke> GetStrokes(int32_t track) const;
  std::vector<Vec2> GetPenPoints(int32_t state) const;
  size_t TrackCount() const;
  // The off-screen target's size (0 × 0 before the first draw).
  SSize StrokeTargetSize() const;
  // Points dropped by the per-track cap, and entries ignored for a point
  // that is not a number.
  uint64_t dropped_points() const;
  uint64_t rejected_entries() const;

 protected:
  bool Init() override;

 private:
  void AddPoint(int32_t track, const Vec2& p, bool stroke_start);
  void Trim(std::vector<Stroke>* strokes, size_t* count);

  mutable std::mutex mutex_;
  // Guarded by mutex_: the detector's callback and Draw may run on
  // different threads.
  std::unordered_map<int32_t, std::vector<Stroke>> strokes_;
  std::unordered_map<int32_t, size_t> point_counts_;
  std::unordered_map<int32_t, SharedRef<DrawLinesComponent>> lines_;
  std::unordered_map<int32_t, SharedRef<DrawPointsComponent>> points_;
  std::unordered_map<int32_t, std::vector<Vec2>> pen_points_;
  SharedRef<DrawPointsComponent> pen_overlay_;
  SharedRef<RHIRenderTarget> stroke_target_;
  SharedRef<algorithm::AlgEngine> engine_;
  bool dirty_ = false;
  int32_t render_mode_ = 0;
  uint64_t dropped_points_ = 0;
  uint64_t rejected_entries_ = 0;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_AR_WRITING_COMPONENT_H_
