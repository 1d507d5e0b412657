// Keeps the people of consecutive frames apart and steady: matches each
// person to last frame's track by box overlap, holds joints still under a
// jitter limit, carries briefly lost joints with a decaying score and gives
// every track a stable id. Also says when the next frame may reuse the
// tracked keypoints instead of running the network.
#ifndef POSE_POSE_TRACKER_H_
#define POSE_POSE_TRACKER_H_

#include <cstdint>
#include <vector>

struct Keypoint {
  float x;
  float y;
  float score;
};

struct PoseTrack {
  float x0, y0, x1, y1;  // box over the box joints
  std::vector<Keypoint> keypoints;
  int32_t id;
};

class PoseTracker {
 public:
  PoseTracker(int jointCount, float smoothing, float iouThreshold);
  ~PoseTracker();

  // keypoints: people x jointCount x (x, y, score) in frame pixels,
  // rewritten in track order. trackList: [tracks, then per track id, x, y,
  // width, height].
  void update(std::vector<float>& keypoints, std::vector<int>& trackList);
  bool canSkipDetection() const { return skip_; }

 private:
  void match(const std::vector<PoseTrack>& detections);
  void smooth(PoseTrack& track, const std::vector<Keypoint>& detection) const;
  bool still(const PoseTrack& previous,
             const std::vector<Keypoint>& detection) const;

  std::vector<PoseTrack> tracks_;
  bool skip_ = false;
  int32_t skipInterval_ = 2;
  float motionFactor_ = 0.2f;
  int32_t updateCounter_ = 0;
  float smoothing_;
  float scoreGain_ = 2.0f;
  float scoreDecay_ = 0.95f;
  float iouThreshold_;
  int32_t jointCount_;
  float keepThreshold_ = 0.6f;
  float jitterFactor_ = 0.3f;
  int32_t nextId_ = 0;
  std::vector<int32_t> boxJoints_ = {0, 1, 14, 15, 16, 17, 2, 5, 8, 11};
  std::vector<int32_t> headJoints_ = {0, 14, 15, 16, 17};
};

#endif  // POSE_POSE_TRACKER_H_
