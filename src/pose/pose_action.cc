/*
 * Turns one person's keypoints, stored as x, y and score per joint, into a posture index or a
 * repetition count. Limb elevations are compared with range tables: a posture is judged from a
 * single frame, while most sports must pass two phases in order across frames. Rope skipping
 * instead feeds the neck height to a sliding window. countingDynamicAction runs the step of the
 * sport chosen by setSportType; the step moves the shared phase_ or queue_, and when it reports
 * completion the count rises and the phase returns to 0.
 */
#include "pose/pose_action.h"

#include <cmath>

namespace {

// Wider than the -90 to 90 degrees an arcsine can give, so a limb with this range accepts any
// finite elevation.
constexpr AngleRange kAny = {-100.0f, 100.0f};
constexpr AngleRange kDown = {-90.0f, -60.0f};
constexpr AngleRange kLevel = {-30.0f, 30.0f};

// Must agree with the indices in getJointMap(): limb angles go through the names there, while
// score and distance checks use these constants.
enum Joint {
  kNeck = 1,
  kRShoulder = 2,
  kRElbow = 3,
  kRWrist = 4,
  kLShoulder = 5,
  kLElbow = 6,
  kLWrist = 7,
  kRHip = 8,
  kRKnee = 9,
  kRAnkle = 10,
  kLHip = 11,
  kLKnee = 12,
  kLAnkle = 13,
};

// Six arm ranges (limbs 0..5) followed by six leg ranges (limbs 6..11).
RangeList Arms(std::initializer_list<AngleRange> arms, AngleRange legs = kAny) {
  RangeList r(arms);
  r.resize(12, legs);
  return r;
}

// `base` everywhere, then the listed limbs set to `range`.
RangeList Limbs(std::initializer_list<std::pair<int, AngleRange>> set) {
  // Limbs not listed stay open. The limb number indexes the list unchecked, so it must lie in
  // 0..11.
  RangeList r(12, kAny);
  for (const auto& [limb, range] : set)
    r[limb] = range;
  return r;
}

constexpr double kDegrees = 180.0 / 3.14159265;

// The limb code passes first joint minus second; as image y grows downwards, a higher second joint
// gives a positive angle. The small addend lets a zero-length limb yield 0 instead of dividing by
// zero. Left and right are not told apart: dx 30 or -30 with dy 30 both give about 45.
float Elevation(float dx, float dy) {
  const float length = static_cast<float>(
      std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
  return static_cast<float>(std::asin(dy / (length + 0.0001)) * kDegrees);
}

float Distance(const std::vector<float>& k, int a, int b) {
  const double dx = k[a * 3] - k[b * 3];
  const double dy = k[a * 3 + 1] - k[b * 3 + 1];
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

const std::vector<RangeList>& JumpingJackA() {
  static const std::vector<RangeList> t = {
      Arms({kDown, kDown, kDown, kDown, kDown, kDown}, {-90.0f, -75.0f})};
  return t;
}
// Legs at -77 degrees fit this phase and the first alike; the arms tell the two apart, at -60 or
// lower there and at 45 or higher here.
const std::vector<RangeList>& JumpingJackB() {
  static const std::vector<RangeList> t = {
      Arms({{45, 90}, {45, 90}, {60, 90}, {45, 90}, {45, 90}, {60, 90}},
           {-80.0f, -45.0f})};
  return t;
}
// One table per leg, and twoPhase accepts either, so one nearly vertical leg is enough whatever
// the other limbs do.
const std::vector<RangeList>& DeepSquatA() {
  static const std::vector<RangeList> t = {
      Limbs({{6, {-90, -75}}, {7, {-90, -75}}, {8, {-90, -75}}}),
      Limbs({{9, {-90, -75}}, {10, {-90, -75}}, {11, {-90, -75}}})};
  return t;
}
// A thigh within 30 degrees of level over a steep shin marks the low point. It need not be the leg
// that matched in the first phase.
const std::vector<RangeList>& DeepSquatB() {
  static const std::vector<RangeList> t = {
      Limbs({{6, kLevel}, {7, {-90, -45}}, {8, {-90, -45}}}),
      Limbs({{9, kLevel}, {10, {-90, -45}}, {11, {-90, -45}}})};
  return t;
}
// Upper arm and forearm have the same ranges in both phases; only the shoulder-to-wrist line must
// change, from 5..20 degrees above level to 5..20 below.
const std::vector<RangeList>& ArmCircleA() {
  static const std::vector<RangeList> t = {
      Arms({kLevel, kLevel, {5, 20}, kLevel, kLevel, {5, 20}})};
  return t;
}
const std::vector<RangeList>& ArmCircleB() {
  static const std::vector<RangeList> t = {
      Arms({kLevel, kLevel, {-20, -5}, kLevel, kLevel, {-20, -5}})};
  return t;
}
const std::vector<RangeList>& StretchingA() {
  static const std::vector<RangeList> t = {
      Arms({{50, 90}, {50, 90}, {50, 90}, {50, 90}, {50, 90}, {50, 90}})};
  return t;
}
const std::vector<RangeList>& StretchingB() {
  static const std::vector<RangeList> t = {
      Arms({{-60, -30}, {45, 90}, {-20, 20}, {-60, -30}, {45, 90}, {-20, 20}})};
  return t;
}
// Limbs 2 and 5, shoulder to wrist, stay open; actChestExpanding judges the movement by the
// distance between the wrists.
const RangeList& ChestC() {
  static const RangeList t = Arms({kLevel, kLevel, kAny, kLevel, kLevel, kAny});
  return t;
}

}  // namespace

// The map iterates by ascending index and recognizeStaticAction returns the first posture that
// fits, so the numbers also set the priority. A right arm at 70 degrees with a left upper arm at
// 50 and forearm at 75 fits both 2 and 12, and gives 2.
std::map<int, RangeList> getDefinedAct() {
  const AngleRange up30 = {30, 90}, up60 = {60, 90}, up50 = {50, 90};
  return {
      {1, Arms({kDown, kDown, kDown, kDown, kDown, kDown}, {-90, -70})},
      {2, Arms({up30, up60, up50, up30, up60, up50})},
      {3, Arms({{20, 70}, {20, 60}, {60, 90}, {20, 70}, {20, 60}, {60, 90}})},
      {4, Arms({kDown, kDown, kDown, up30, up60, up50})},
      {5, Arms({up30, up60, up50, kDown, kDown, kDown})},
      {6, Arms({{-90, -50}, kLevel, {-90, -20}, kLevel, kLevel, kLevel})},
      {7, Arms({kLevel, kLevel, kLevel, {-90, -50}, kLevel, {-90, -20}})},
      {8,
       {kLevel,
        kLevel,
        kLevel,
        kLevel,
        kLevel,
        kLevel,
        {-90, -45},
        {-85, -45},
        {-85, -45},
        {-90, -45},
        {-85, -45},
        {-85, -45}}},
      {9, Arms({{-60, -20}, {-80, -30}, {-90, -60}, kLevel, kLevel, kLevel})},
      {10, Arms({kLevel, kLevel, kLevel, {-60, -20}, {-80, -30}, {-90, -60}})},
      {11, Arms({{-30, 60}, {20, 80}, {60, 90}, {30, 90}, {40, 90}, {40, 90}})},
      {12, Arms({{30, 90}, {40, 90}, {40, 90}, {-30, 60}, {20, 80}, {60, 90}})},
      {13, Arms({{-60, -20},
                 {-80, -30},
                 {-90, -60},
                 {-60, -20},
                 {-80, -30},
                 {-90, -60}})},
  };
}

// The position is the posture index used in getDefinedAct(), so both must change together; 0 has
// no range table.
std::vector<std::string> getNameVector() {
  return {"Others",     "Normal",    "HandsUp",    "HandsOnHead", "LHandUp",
          "RHandUp",    "HandLeft",  "HandRight",  "DaShape",     "HandLeft2",
          "HandRight2", "SuperLeft", "SuperRight", "Akimbo"};
}

std::map<std::string, int> getJointMap() {
  return {{"nose", 0},    {"neck", 1},       {"r_shoulder", 2}, {"r_elbow", 3},
          {"r_wrist", 4}, {"l_shoulder", 5}, {"l_elbow", 6},    {"l_wrist", 7},
          {"r_hip", 8},   {"r_knee", 9},     {"r_ankle", 10},   {"l_hip", 11},
          {"l_knee", 12}, {"l_ankle", 13},   {"r_eye", 14},     {"l_eye", 15},
          {"r_ear", 16},  {"l_ear", 17}};
}

// The order defines the limb numbers the range lists rely on: arms 0..5, legs 6..11, and in each
// group of three the upper segment, the lower segment and the span from first to last joint. A
// swap here would test ranges against other limbs.
std::vector<std::pair<std::string, std::string>> getLimbsVec() {
  return {{"r_shoulder", "r_elbow"}, {"r_elbow", "r_wrist"},
          {"r_shoulder", "r_wrist"}, {"l_shoulder", "l_elbow"},
          {"l_elbow", "l_wrist"},    {"l_shoulder", "l_wrist"},
          {"r_hip", "r_knee"},       {"r_knee", "r_ankle"},
          {"r_hip", "r_ankle"},      {"l_hip", "l_knee"},
          {"l_knee", "l_ankle"},     {"l_hip", "l_ankle"}};
}

PeakQueue::PeakQueue() : PeakQueue(10) {}

PeakQueue::PeakQueue(int size) : size_(size) {}

void PeakQueue::push(float v) {
  // Dropping the oldest value first keeps the window from growing past size_; the empty test
  // guards pop_front when size_ is 0 or less.
  if (static_cast<int>(window_.size()) >= size_ && !window_.empty())
    window_.pop_front();
  window_.push_back(v);
}

bool PeakQueue::isPeak(float threshold) {
  if (static_cast<int>(window_.size()) < size_)
    return false;
  float maximum = -1.0f, minimum = 10000.0f;
  int minPos = -1;
  for (size_t i = 0; i < window_.size(); ++i) {
    maximum = std::max(maximum, window_[i]);
    // The strict comparison keeps the earliest of equal minima, so a flat low is placed by its
    // first frame.
    if (window_[i] < minimum) {
      minimum = window_[i];
      minPos = static_cast<int>(i);
    }
  }
  // With size_ 10 the minimum must be at position 5, with four newer values after it. Each pushed
  // value passes that position at most once, so the same low is not reported twice.
  if (maximum - minimum > threshold && minPos == size_ / 2) {
    const bool result = minimum < midline_;
    // The midline moves even when the low is rejected. After a swing between 90 and 110 it is 100;
    // a window from 104 to 112 with threshold 5 then returns false, but sets it to 108.
    midline_ = (maximum + minimum) * 0.5f;
    return result;
  }
  return false;
}

void PeakQueue::clear() {
  window_.clear();
  midline_ = 10000.0f;
}

Action::Action() {
  init();
}

Action::~Action() = default;

void Action::init() {
  definedActs_ = getDefinedAct();
  names_ = getNameVector();
  jointMap_ = getJointMap();
  limbs_ = getLimbsVec();
  sportType_ = -1;
  initCnt();
}

// Phase and window belong to the current sport, so a half-done repetition must not carry over to
// another one.
void Action::initCnt() {
  sportCnt_ = 0;
  phase_ = 0;
  queue_.clear();
}

void Action::setSportType(int sport) {
  if (sport != sportType_)
    initCnt();
  sportType_ = sport;
}

std::string Action::getNameByIdx(int i) const {
  if (i < 0 || i >= static_cast<int>(names_.size()))
    return "Others";
  return names_[i];
}

std::vector<float> Action::calLimbAngles(std::vector<float> keypoints) {
  std::vector<float> angles;
  for (const auto& [from, to] : limbs_) {
    // operator[] would add an unknown name as joint 0, so each name in limbs_ must exist in
    // jointMap_.
    const int a = jointMap_[from];
    const int b = jointMap_[to];
    // The whole triple of the higher joint must be present: joint 13 ends at index 41 and so needs
    // 42 floats. One absent joint voids the list, as skipping a limb would shift the numbers of
    // those after it.
    if (static_cast<size_t>(std::max(a, b)) * 3 + 2 >= keypoints.size())
      return {};
    angles.push_back(Elevation(keypoints[a * 3] - keypoints[b * 3],
                               keypoints[a * 3 + 1] - keypoints[b * 3 + 1]));
  }
  return angles;
}

bool Action::isAnglesMatched(std::vector<float> angles,
                             std::vector<AngleRange> ranges) {
  if (ranges.size() < angles.size())
    return false;
  for (size_t i = 0; i < angles.size(); ++i) {
    // A pair may be given in either order. The negated test below makes a NaN angle fail, and both
    // bounds are inclusive.
    const float lo = std::min(ranges[i].first, ranges[i].second);
    const float hi = std::max(ranges[i].first, ranges[i].second);
    if (!(angles[i] >= lo && angles[i] <= hi))
      return false;
  }
  return true;
}

// Compares the direct shoulder-to-wrist distance with the length along the arm. Two segments of 30
// give a limit of 54, which is an elbow angle of about 128 degrees; anything tighter is bent.
bool Action::armBent(const std::vector<float>& k, int s, int e, int w) const {
  const float upper = Distance(k, s, e);
  const float fore = Distance(k, e, w);
  const float reach = Distance(k, s, w);
  return reach <= 0.9f * (upper + fore);
}

int Action::recognizeStaticAction(std::vector<float> keypoints) {
  const size_t person = static_cast<size_t>(jointCount_) * 3;
  // Fewer than 54 floats make no person; whatever follows the first 54 is cut off, so only the
  // first person is judged.
  if (keypoints.size() / person == 0)
    return -1;
  keypoints.resize(person);
  const std::vector<float> angles = calLimbAngles(keypoints);
  for (const auto& [index, ranges] : definedActs_) {
    if (!isAnglesMatched(angles, ranges))
      continue;
    const bool rightBent = armBent(keypoints, kRShoulder, kRElbow, kRWrist);
    const bool leftBent = armBent(keypoints, kLShoulder, kLElbow, kLWrist);
    // Reach >= limit is "straight"; equality counts as both bent and
    // straight, as the two tests are written.
    auto straight = [&](int s, int e, int w) {
      return Distance(keypoints, s, w) >=
             0.9f * (Distance(keypoints, s, e) + Distance(keypoints, e, w));
    };
    // Postures 3, 11 and 12 need more than angles: one bent arm is enough for 3, while 11 looks at
    // the left arm and 12 at the right. If the extra test fails, the search goes on with the
    // higher indices.
    if (index == 3) {
      if (rightBent || leftBent)
        return index;
    } else if (index == 11) {
      if (straight(kLShoulder, kLElbow, kLWrist))
        return index;
    } else if (index == 12) {
      if (straight(kRShoulder, kRElbow, kRWrist))
        return index;
    } else {
      return index;
    }
  }
  return -1;
}

int Action::countingDynamicAction(std::vector<float> keypoints) {
  const size_t person = static_cast<size_t>(jointCount_) * 3;
  // A frame without a full person leaves count and phase as they are, so a short dropout does not
  // lose a repetition in progress.
  if (keypoints.size() / person == 0)
    return sportCnt_;
  keypoints.resize(person);
  if (sportType_ <= 0)
    return -1;
  bool done = false;
  switch (sportType_) {
    case 1:
      done = actRopeSkipping(keypoints);
      break;
    case 2:
      done = actJumpingJack(keypoints);
      break;
    case 3:
      done = actDeepSquat(keypoints);
      break;
    case 4:
      done = actArmCircle(keypoints);
      break;
    case 5:
      done = actUpdownStretching(keypoints);
      break;
    case 6:
      done = actChestExpanding(keypoints);
      break;
    case 7:
      done = actSitUp(keypoints);
      break;
    case 8:
      done = actPushUp(keypoints);
      break;
    case 9:
      done = actKneelPushUp(keypoints);
      break;
    default:
      return sportCnt_;
  }
  if (done) {
    // The next repetition has to start from its first phase again; staying at 2 would count every
    // following frame.
    phase_ = 0;
    sportCnt_ += 1;
  }
  return sportCnt_;
}

bool Action::twoPhase(const std::vector<float>& keypoints,
                      const std::vector<RangeList>& first,
                      const std::vector<RangeList>& second) {
  const std::vector<float> angles = calLimbAngles(keypoints);
  auto any = [&](const std::vector<RangeList>& tables) {
    for (const RangeList& t : tables) {
      if (isAnglesMatched(angles, t))
        return true;
    }
    return false;
  };
  // The early return keeps one frame from serving as both phases. Frames first, first, second give
  // phases 1, 1, 2, and only the last one completes the repetition. Frames that match neither list
  // change nothing.
  if (phase_ == 0 && any(first)) {
    phase_ = 1;
    return false;
  }
  if (phase_ == 1 && any(second))
    phase_ = 2;
  return phase_ == 2;
}

bool Action::actRopeSkipping(std::vector<float> k) {
  if (k.size() < static_cast<size_t>(jointCount_) * 3)
    return false;
  // Frames with an unscored neck or hip are not pushed, so the window holds consecutive usable
  // frames rather than false heights.
  if (!(k[kNeck * 3 + 2] > 0) || !(k[kLHip * 3 + 2] > 0) ||
      !(k[kRHip * 3 + 2] > 0)) {
    return false;
  }
  const float neckY = k[kNeck * 3 + 1];
  queue_.push(neckY);
  // A tenth of the vertical distance from neck to hip middle, so the required swing scales with
  // the person's size in the image: neck at 100 and hips at 180 ask for more than 8.
  const float threshold =
      std::fabs(neckY - (k[kLHip * 3 + 1] + k[kRHip * 3 + 1]) * 0.5f) * 0.1f;
  return queue_.isPeak(threshold);
}

bool Action::actJumpingJack(std::vector<float> k) {
  return twoPhase(k, JumpingJackA(), JumpingJackB());
}

bool Action::actDeepSquat(std::vector<float> k) {
  return twoPhase(k, DeepSquatA(), DeepSquatB());
}

bool Action::actArmCircle(std::vector<float> k) {
  return twoPhase(k, ArmCircleA(), ArmCircleB());
}

bool Action::actUpdownStretching(std::vector<float> k) {
  return twoPhase(k, StretchingA(), StretchingB());
}

bool Action::actChestExpanding(std::vector<float> k) {
  if (k.size() < static_cast<size_t>(jointCount_) * 3)
    return false;
  for (int j : {kLShoulder, kRShoulder, kLWrist, kRWrist}) {
    if (!(k[j * 3 + 2] > 0))
      return false;
  }
  if (!isAnglesMatched(calLimbAngles(k), ChestC()))
    return false;
  const float shoulderWidth = Distance(k, kLShoulder, kRShoulder);
  const float wristGap = Distance(k, kLWrist, kRWrist);
  // With shoulders 40 apart, the wrists must first come closer than 44 and in a later frame be
  // more than 80 apart. Gaps in between keep the phase.
  if (phase_ == 1 && wristGap > 2.0 * shoulderWidth)
    phase_ = 2;
  else if (phase_ == 0 && wristGap < 1.1 * shoulderWidth)
    phase_ = 1;
  return phase_ == 2;
}

// Follows the angle of the line from the neck to the middle of two paired joints, or to the one
// that has a score. It is positive when that point is lower in the image than the neck. The phase
// goes to 1 below `low` and to 2 above `high`; the band between them keeps jitter around one limit
// from counting.
bool Action::elevationStep(const std::vector<float>& k,
                           int sideA,
                           int sideB,
                           float low,
                           float high) {
  if (k.size() < static_cast<size_t>(jointCount_) * 3)
    return false;
  if (k[kNeck * 3 + 2] == 0)
    return false;
  const bool hasA = k[sideA * 3 + 2] != 0;
  const bool hasB = k[sideB * 3 + 2] != 0;
  if (!hasA && !hasB)
    return false;
  float mx = 0, my = 0;
  if (hasA && hasB) {
    mx = (k[sideA * 3] + k[sideB * 3]) / 2;
    my = (k[sideA * 3 + 1] + k[sideB * 3 + 1]) / 2;
  } else {
    const int j = hasA ? sideA : sideB;
    mx = k[j * 3];
    my = k[j * 3 + 1];
  }
  const float elevation = Elevation(mx - k[kNeck * 3], my - k[kNeck * 3 + 1]);
  // Steeper frames are ignored without losing the phase: with limits 5 and 10, the angles 0, 50,
  // 30 still complete one repetition, at 30.
  if (elevation > 45)
    return false;
  if (elevation < low && phase_ == 0)
    phase_ = 1;
  else if (elevation > high && phase_ == 1)
    phase_ = 2;
  return phase_ == 2;
}

bool Action::actSitUp(std::vector<float> k) {
  return elevationStep(k, kLHip, kRHip, 5, 10);
}

bool Action::actPushUp(std::vector<float> k) {
  return elevationStep(k, kLAnkle, kRAnkle, 5, 10);
}

bool Action::actKneelPushUp(std::vector<float> k) {
  // The limits are twice those for the ankles: 15 degrees keeps phase 1 here, but would complete a
  // repetition in actPushUp.
  return elevationStep(k, kLKnee, kRKnee, 10, 20);
}
