// A scripted stand-in for the pose engine: it records the detector's
// creation arguments and each frame's call, and writes one scripted record
// per frame (the last one repeats). No trained pose weights exist here, so
// tests and the developer tools use it wherever a body must be found.
//
//   auto pose = std::make_shared<ScriptedPose>();
//   pose->AddFrame(ScriptedPose::Record({ScriptedPose::Body(7, joints)}));
//   auto body = std::make_shared<AlgAiBodyDetect>(alg, pose);
#ifndef MARLO_ALGORITHM_TESTING_SCRIPTED_POSE_H_
#define MARLO_ALGORITHM_TESTING_SCRIPTED_POSE_H_

#include <stdint.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

class ScriptedPose : public PoseLibrary {
 public:
  struct Feed {
    int width, height, angle, sport_mode, sport_type, clear_count;
  };

  // One body: its label and 18 joints {x, y, score × 100}.
  static std::vector<int32_t> Body(int32_t label,
                                   const std::array<Vec2, 18>& joints,
                                   int32_t score = 90) {
    std::vector<int32_t> b{label};
    for (const Vec2& p : joints) {
      b.push_back(static_cast<int32_t>(p.x));
      b.push_back(static_cast<int32_t>(p.y));
      b.push_back(p.x == 0 ? 0 : score);
    }
    return b;
  }
  // A whole record: the count, the bodies, posture and sport count.
  static std::vector<int32_t> Record(
      const std::vector<std::vector<int32_t>>& bodies,
      int32_t posture = 0,
      int32_t sport_count = 0) {
    std::vector<int32_t> r{static_cast<int32_t>(bodies.size())};
    for (const auto& b : bodies)
      r.insert(r.end(), b.begin(), b.end());
    r.push_back(posture);
    r.push_back(sport_count);
    return r;
  }

  void AddFrame(std::vector<int32_t> record) {
    frames_.push_back(std::move(record));
  }

  void* CreateContext(const char* portrait_model,
                      const char* landscape_model,
                      const char* folder,
                      int action_enabled,
                      int full_frame_mode,
                      int skip_enabled) override {
    portrait = portrait_model;
    landscape = landscape_model;
    this->folder = folder;
    switches = {action_enabled, full_frame_mode, skip_enabled};
    return create_fails ? nullptr : this;
  }
  int FeedFrame(void* engine,
                const uint8_t* pixels,
                int width,
                int height,
                int angle,
                int32_t* record,
                int sport_mode,
                int sport_type,
                int clear_count) override {
    feeds.push_back(
        {width, height, angle, sport_mode, sport_type, clear_count});
    if (!engine || !pixels || width <= 0 || height <= 0 || frames_.empty())
      return 1;
    const std::vector<int32_t>& r =
        frames_[std::min(next_++, frames_.size() - 1)];
    // Never more than the detector's record holds.
    std::copy_n(r.begin(), std::min<size_t>(r.size(), kPoseRecordInts), record);
    return 0;
  }
  int DestroyContext(void* engine) override {
    ++destroyed;
    return engine ? 0 : 1;
  }

  bool create_fails = false;
  std::string portrait, landscape, folder;
  std::array<int, 3> switches{};
  std::vector<Feed> feeds;
  int destroyed = 0;

 private:
  std::vector<std::vector<int32_t>> frames_;
  size_t next_ = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_SCRIPTED_POSE_H_
