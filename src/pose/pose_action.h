// Static posture recognition and sport repetition counting on one person's
// keypoints. Postures and sport phases are lists of 12 limb elevation
// ranges (degrees, positive when the limb's second joint is above its
// first); bouncing sports find one extreme per swing in a sliding window.
#ifndef POSE_POSE_ACTION_H_
#define POSE_POSE_ACTION_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

using AngleRange = std::pair<float, float>;  // matches [min, max] of the two
using RangeList = std::vector<AngleRange>;   // one range per limb

// Postures 1..13 by index.
std::map<int, RangeList> getDefinedAct();
// Posture names by index, 0 "Others" .. 13 "Akimbo".
std::vector<std::string> getNameVector();
// Joint name -> index in the keypoint list.
std::map<std::string, int> getJointMap();
// The 12 limbs as (from, to) joint names.
std::vector<std::pair<std::string, std::string>> getLimbsVec();

// A short sliding window of values that reports one minimum per swing.
class PeakQueue {
 public:
  PeakQueue();
  explicit PeakQueue(int size);
  void push(float v);
  // True when the window is full, its minimum sits in the middle, the swing
  // exceeds `threshold` and the minimum lies below the last swing's midline.
  bool isPeak(float threshold);
  void clear();

 private:
  int32_t size_;
  float midline_ = 10000.0f;
  std::deque<float> window_;
};

class Action {
 public:
  Action();
  ~Action();

  void init();
  void initCnt();
  // A different sport restarts the count; the same one keeps it.
  void setSportType(int sport);
  // 1..13, or -1 when no posture matches or there is no person.
  int recognizeStaticAction(std::vector<float> keypoints);
  // The running count of the current sport; -1 without a sport.
  int countingDynamicAction(std::vector<float> keypoints);
  std::vector<float> calLimbAngles(std::vector<float> keypoints);
  bool isAnglesMatched(std::vector<float> angles,
                       std::vector<AngleRange> ranges);

  bool actRopeSkipping(std::vector<float> keypoints);
  bool actJumpingJack(std::vector<float> keypoints);
  bool actDeepSquat(std::vector<float> keypoints);
  bool actArmCircle(std::vector<float> keypoints);
  bool actUpdownStretching(std::vector<float> keypoints);
  bool actChestExpanding(std::vector<float> keypoints);
  bool actSitUp(std::vector<float> keypoints);
  bool actPushUp(std::vector<float> keypoints);
  bool actKneelPushUp(std::vector<float> keypoints);

  int getSportCnt() const { return sportCnt_; }
  // "Others" for any index outside 0..13.
  std::string getNameByIdx(int i) const;

 private:
  bool twoPhase(const std::vector<float>& keypoints,
                const std::vector<RangeList>& first,
                const std::vector<RangeList>& second);
  bool elevationStep(const std::vector<float>& keypoints,
                     int sideA,
                     int sideB,
                     float low,
                     float high);
  bool armBent(const std::vector<float>& k, int s, int e, int w) const;

  int32_t jointCount_ = 18;
  int32_t sportType_ = -1;
  int32_t sportCnt_ = 0;
  int32_t phase_ = 0;
  PeakQueue queue_{10};
  std::map<int, RangeList> definedActs_;
  std::vector<std::string> names_;
  std::map<std::string, int> jointMap_;
  std::vector<std::pair<std::string, std::string>> limbs_;
};

#endif  // POSE_POSE_ACTION_H_
