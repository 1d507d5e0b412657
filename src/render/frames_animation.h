// Plays a numbered picture sequence (an add-on's PNG frames) on an image
// view: the frame of the elapsed cycle time is handed to the view, with a
// bitmap cache and an optional look-ahead reader.
#ifndef RENDER_FRAMES_ANIMATION_H_
#define RENDER_FRAMES_ANIMATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/animation.h"
#include "render/draw_bitmap.h"
#include "render/dynamic_adon_config.h"
#include "render/render_operation.h"

namespace avcore {

class FramesAnimation : public Animation {
 public:
  explicit FramesAnimation(const FramesOperation& op);
  ~FramesAnimation() override;

  void Reset(RenderOperationPtr& op) override;
  void Update(int64_t elapsed, float progress) override;
  void OnRepeat() override { current_ = -1; }

  // The time within the natural timeline shown at cycle time `a`.
  int64_t MapTime(int64_t a) const;
  int32_t current_frame() const { return current_; }
  int32_t pending_loads() const { return pending_loads_; }
  const std::vector<std::shared_ptr<DrawBitmap>>& cache() const {
    return cache_;
  }

 protected:
  // Reads one picture; empty when it cannot be read.
  virtual std::shared_ptr<DrawBitmap> LoadImage(const std::string& path);

 private:
  void Take(const FramesOperation& op);
  // Reads picture `pic` into its cache slot; false when it has none.
  bool LoadIntoSlot(int32_t pic);
  int32_t SegmentOf(int64_t a) const;

  std::vector<std::string> image_paths_;
  std::vector<int32_t> picture_numbers_;
  std::vector<int64_t> frame_times_;
  std::vector<std::shared_ptr<DrawBitmap>> cache_;
  int32_t current_ = -1;
  int32_t frame_count_ = 0;
  int32_t look_ahead_ = -1;
  int32_t pending_loads_ = -1;
  int64_t natural_length_ = 0;
  int64_t cycle_duration_ = 0;
  std::vector<TimeSegment> segments_;
  float position_[3] = {0, 0, 0};
  float size_[2] = {0, 0};
  float depth_ = 1;
  float axis_[3] = {0, 0, 1};
  float angle_ = 0;
  bool flip_ = false;
  bool view_initialised_ = false;
  bool bad_picture_logged_ = false;
};

}  // namespace avcore

#endif  // RENDER_FRAMES_ANIMATION_H_
