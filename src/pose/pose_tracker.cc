/*
 * Turns each frame's raw keypoints into tracks and writes the smoothed joints and boxes back.
 * update builds a box per person, match pairs the boxes with tracks_ from the last update, smooth
 * moves a matched track's joints toward the detection, and still checks how far they moved.
 * tracks_ is the memory between calls, so updates must come in frame order. match or an empty
 * frame proposes skip_, and update lets it through only at intervals.
 */
#include "pose/pose_tracker.h"

#include <algorithm>
#include <cmath>

namespace {

// Empty, inverted or merely touching boxes give 0. For (0,0)-(100,200) and (0,0)-(31,200) the
// overlap is 6200 and the union 20000, so the result is 0.31.
float IoU(const PoseTrack& a, const PoseTrack& b) {
  if (a.x0 >= a.x1 || a.y0 >= a.y1 || b.x0 >= b.x1 || b.y0 >= b.y1)
    return 0.0f;
  const float ix0 = std::max(a.x0, b.x0);
  const float iy0 = std::max(a.y0, b.y0);
  const float ix1 = std::min(a.x1, b.x1);
  const float iy1 = std::min(a.y1, b.y1);
  if (ix0 >= ix1 || iy0 >= iy1)
    return 0.0f;
  const float inter = (ix1 - ix0) * (iy1 - iy0);
  const float areaA = (a.x1 - a.x0) * (a.y1 - a.y0);
  const float areaB = (b.x1 - b.x0) * (b.y1 - b.y0);
  return inter / (areaA + areaB - inter);
}

bool Contains(const std::vector<int32_t>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

PoseTracker::PoseTracker(int jointCount, float smoothing, float iouThreshold)
    : smoothing_(smoothing),
      iouThreshold_(iouThreshold),
      jointCount_(jointCount) {}

PoseTracker::~PoseTracker() = default;

void PoseTracker::update(std::vector<float>& keypoints,
                         std::vector<int>& trackList) {
  trackList.clear();
  if (keypoints.empty() || jointCount_ <= 0) {
    nextId_ = 0;
    trackList.push_back(0);
    tracks_.clear();
    skip_ = true;
  } else {
    const size_t people = keypoints.size() / jointCount_ / 3;
    std::vector<PoseTrack> detections;
    for (size_t p = 0; p < people; ++p) {
      const float* k = &keypoints[p * jointCount_ * 3];
      // The box starts inverted, so the first visible box joint with coordinates from 0 to 10000
      // sets every side; without one it stays inverted and IoU gives 0.
      PoseTrack d{10000.0f, 10000.0f, 0.0f, 0.0f, {}, 0};
      for (int j : boxJoints_) {
        if (j >= jointCount_ || k[j * 3 + 2] <= 0.0f)
          continue;
        d.x0 = std::min(d.x0, k[j * 3]);
        d.x1 = std::max(d.x1, k[j * 3]);
        d.y0 = std::min(d.y0, k[j * 3 + 1]);
        d.y1 = std::max(d.y1, k[j * 3 + 1]);
      }
      for (int j = 0; j < jointCount_; ++j)
        d.keypoints.push_back({k[j * 3], k[j * 3 + 1], k[j * 3 + 2]});
      detections.push_back(std::move(d));
    }
    match(detections);

    keypoints.clear();
    trackList.push_back(static_cast<int>(tracks_.size()));
    for (const PoseTrack& t : tracks_) {
      int minX = 10000, minY = 10000, maxX = 0, maxY = 0;
      for (const Keypoint& k : t.keypoints) {
        if (k.score > 0.0f) {
          keypoints.insert(keypoints.end(), {k.x, k.y, k.score});
          minX = std::min(minX, static_cast<int>(k.x));
          maxX = std::max(maxX, static_cast<int>(k.x));
          minY = std::min(minY, static_cast<int>(k.y));
          maxY = std::max(maxY, static_cast<int>(k.y));
        } else {
          keypoints.insert(keypoints.end(), {0.0f, 0.0f, 0.0f});
        }
      }
      trackList.insert(trackList.end(),
                       {t.id, minX, minY, maxX - minX, maxY - minY});
    }
    if (!skip_)
      return;
  }
  // A skip is granted at most on every skipInterval-th still update.
  updateCounter_ += 1;
  if (updateCounter_ % skipInterval_ != 0)
    skip_ = false;
  else
    updateCounter_ = 0;
}

// Greedy, in detection order: each person takes the best track still unused, and only an IoU
// strictly above the threshold counts. Tracks left unclaimed are dropped, so a person who returns
// later gets a new id.
void PoseTracker::match(const std::vector<PoseTrack>& detections) {
  skip_ = true;
  std::vector<bool> used(tracks_.size(), false);
  std::vector<PoseTrack> next;
  for (const PoseTrack& d : detections) {
    int best = -1;
    float bestIoU = iouThreshold_;
    for (size_t t = 0; t < tracks_.size(); ++t) {
      if (used[t])
        continue;
      const float iou = IoU(tracks_[t], d);
      if (iou > bestIoU) {
        bestIoU = iou;
        best = static_cast<int>(t);
      }
    }
    if (best < 0) {
      skip_ = false;
      next.push_back({d.x0, d.y0, d.x1, d.y1, d.keypoints, nextId_});
      ++nextId_;
      continue;
    }
    used[best] = true;
    PoseTrack& track = tracks_[best];
    // Copied because smooth changes the track in place, while still must compare against the
    // joints from before.
    const PoseTrack previous = track;
    smooth(track, d.keypoints);
    if (skip_)
      skip_ = still(previous, d.keypoints);
    next.push_back({d.x0, d.y0, d.x1, d.y1, track.keypoints, track.id});
  }
  tracks_ = std::move(next);
}

void PoseTracker::smooth(PoseTrack& track,
                         const std::vector<Keypoint>& detection) const {
  // For a 100 x 200 box the limit is 30 px; head joints get 15, or 6 once a hip is visible.
  const float limit =
      std::min(std::fabs(track.x1 - track.x0), std::fabs(track.y1 - track.y0)) *
      jitterFactor_;
  float headLimit = 0.5f * limit;
  // With the hips in view the box is the whole body, so the head moves
  // little in proportion.
  auto visible = [&](int j) {
    return j < static_cast<int>(track.keypoints.size()) &&
           track.keypoints[j].score > 0.0f;
  };
  if (visible(8) || visible(11))
    headLimit *= 0.4f;
  const size_t n = std::min(track.keypoints.size(), detection.size());
  for (size_t i = 0; i < n; ++i) {
    Keypoint& t = track.keypoints[i];
    const Keypoint& d = detection[i];
    // A lost joint at 0.7 is kept at 0.665; at 0.6 it is not above keepThreshold_ and is zeroed.
    if (d.score <= 0.0f) {
      if (t.score > keepThreshold_)
        t.score *= scoreDecay_;
      else
        t = {0.0f, 0.0f, 0.0f};
    } else if (t.score <= 0.1f) {
      t = d;
    } else {
      const float distance = std::hypot(d.x - t.x, d.y - t.y);
      const float jointLimit =
          Contains(headJoints_, static_cast<int>(i)) ? headLimit : limit;
      // Within the limit neither position nor score changes. Beyond it, a 50 px step with
      // smoothing 0.6 moves the joint 30 px.
      if (distance > jointLimit) {
        const float s = smoothing_;
        t.x = d.x * s + t.x * (1 - s);
        t.y = d.y * s + t.y * (1 - s);
        t.score =
            std::min((d.score * s + t.score * (1 - s)) * scoreGain_, 1.0f);
      }
    }
  }
}

// One joint may move further than the threshold (20 px for a 100 x 200 box); a second one ends the
// stillness. Joints not detected now are ignored.
bool PoseTracker::still(const PoseTrack& previous,
                        const std::vector<Keypoint>& detection) const {
  if (detection.empty())
    return true;
  const float threshold = std::min(std::fabs(previous.x1 - previous.x0),
                                   std::fabs(previous.y1 - previous.y0)) *
                          motionFactor_;
  int moved = 0;
  const size_t n = std::min(previous.keypoints.size(), detection.size());
  for (size_t i = 0; i < n; ++i) {
    if (detection[i].score <= 0.0f)
      continue;
    const float distance = std::hypot(detection[i].x - previous.keypoints[i].x,
                                      detection[i].y - previous.keypoints[i].y);
    if (distance > threshold && ++moved >= 2)
      return false;
  }
  return true;
}
