// The geometry of the body-shape algorithm: it takes the 18 key points of
// one body for a pass, tracks and steadies them, estimates a head circle and
// a torso box, and turns the pass's parameters into a triangle mesh whose
// drawing moves image content (a vertex samples at its texture coordinate
// and is drawn at its position). It never reads pixels.
//
//   BodyShapeProcessor p;
//   p.TrackPoints(bodyInput, /*noFlip=*/true, 1080, 1920);
//   p.RunPass(params, indices, texCoords, vertices);
//
// Coordinates are working-frame pixels; a point whose x is 0 is missing.
// Every list keeps its storage from pass to pass, so a steady stream of
// frames allocates nothing after the first ones (the fitted grids excepted,
// which the warp fit needs in its own memory).
#ifndef MARLO_ALGORITHM_BODY_SHAPE_PROCESSOR_H_
#define MARLO_ALGORITHM_BODY_SHAPE_PROCESSOR_H_

#include <cstdint>
#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo::algorithm {

// Key-point numbers (the detector's joint order).
enum BodyJoint : int {
  kJointNose = 0,
  kJointNeck = 1,
  kJointRShoulder = 2,
  kJointRElbow = 3,
  kJointRWrist = 4,
  kJointLShoulder = 5,
  kJointLElbow = 6,
  kJointLWrist = 7,
  kJointRHip = 8,
  kJointRKnee = 9,
  kJointRAnkle = 10,
  kJointLHip = 11,
  kJointLKnee = 12,
  kJointLAnkle = 13,
  kJointREye = 14,
  kJointLEye = 15,
  kJointREar = 16,
  kJointLEar = 17,
};

constexpr int kBodyPointCount = 18;

// A circle (centre and radius) or a box (centre and half size).
struct BodyCircle {
  float x = 0;
  float y = 0;
  float r = 0;
};

// The torso contour: every corner of the box and of its outer ramp shares
// `top` and `bottom`. waistY lies a third of the way up from the bottom.
struct BodyContour {
  float left = 0;
  float right = 0;
  float outerLeft = 0;
  float outerRight = 0;
  float centreX = 0;
  float top = 0;
  float bottom = 0;
  float waistY = 0;
};

// A side-pull stage's points: A on the picture's left, B on its right, and
// what the previous pass used for each.
struct BodySidePoints {
  BodyCircle a;
  BodyCircle b;
  BodyCircle prevA;
  BodyCircle prevB;
};

struct BodyBand {
  Vec2 inner;
  Vec2 side;
  Vec2 outer;
};

// The right band lies on the picture's left (the body's right side).
struct BodyArmBands {
  BodyBand right;
  BodyBand left;
  BodyBand prevRight;
  BodyBand prevLeft;
};

// Pass 0's factors: head ring scale 1 + headStep, waist factor, leg width
// and leg length factors (the clamped ones).
struct BodyShapeFactors {
  float headStep = 0;
  float waistAmount = 0;
  float legWidthAmount = 0;
  float legLengthAmount = 0;
  float waist = 1;
  float legWidth = 1;
  float legLength = 1;
};

class BodyShapeProcessor {
 public:
  static BodyShapeFactors Factors(const float params[8]);

  BodyShapeProcessor();

  // Takes in one body's key points for a pass: bodyInput[0] is the body
  // count, then (x, y, accuracy) per key point.
  void TrackPoints(const std::vector<int32_t>& bodyInput,
                   bool noFlip,
                   int32_t width,
                   int32_t height);
  // Runs the stages of one pass and, when they made a mesh, replaces the
  // three output lists with it (mirrored back when the frame is flipped).
  void RunPass(const float params[8],
               std::vector<int16_t>& outIndices,
               std::vector<float>& outTexCoords,
               std::vector<float>& outVertices);

  // Stages, public so that each can be driven on its own.
  void ResetRun();
  void RecoverPoints();
  void SmoothPoints();
  void BuildContour();
  void DeformParts(const float params[8]);
  void DeformHeadAndTorso(const float params[8]);

  void DeformNeck(float x);
  void DeformWaist(float x);
  void DeformChest(float x);
  void DeformArms(float x);

  void AddHeadRing(std::vector<Vec2>& sources,
                   std::vector<Vec2>& targets,
                   Vec2 centre,
                   float radius,
                   float scale) const;
  static void AddPinGrid(std::vector<Vec2>& sources,
                         std::vector<Vec2>& targets,
                         Vec2 centre,
                         int32_t n,
                         float radius);
  void AddTorsoGrid(std::vector<Vec2>& sources,
                    std::vector<Vec2>& targets,
                    float waistAmount,
                    float legWidthAmount,
                    float legLengthAmount) const;
  void AddSidePull(Vec2 c,
                   Vec2 direction,
                   int32_t n,
                   float r,
                   float k,
                   float d);
  static Vec2 LocalTranslateWarp(Vec2 p,
                                 Vec2 c,
                                 Vec2 m,
                                 float r2,
                                 float r,
                                 Vec2 m2,
                                 float cw);
  void AddScaleRingPatch(Vec2 c, float r, float k);
  void AddBandSqueeze(const std::vector<Vec2>& polyline, float f);

  // The control pairs that the last stage collected.
  const std::vector<Vec2>& controlSources() const { return scratchSources_; }
  const std::vector<Vec2>& controlTargets() const { return scratchTargets_; }

  void BuildFittedMesh(const std::vector<Vec2>& sources,
                       const std::vector<Vec2>& targets,
                       int32_t cols,
                       int32_t rows,
                       Vec2 origin,
                       Vec2 size);
  void AppendGridMesh(const std::vector<Vec2>& sources,
                      const std::vector<Vec2>& targets,
                      int32_t cols,
                      int32_t rows);

  float workWidth = 0;
  float workHeight = 0;
  std::vector<Vec2> curPoints;
  std::vector<Vec2> prevPoints;
  std::vector<Vec2> smoothPoints;
  bool noFlip = true;
  int32_t numPoints = kBodyPointCount;
  int32_t skip = 0;
  BodyCircle head;
  BodyCircle prevHead;
  BodyCircle torso;
  BodyCircle prevTorso;
  BodySidePoints neck;
  BodySidePoints waist;
  BodySidePoints chest;
  BodyArmBands armBands;
  std::vector<Vec2> rightArmPoints;
  std::vector<Vec2> leftArmPoints;
  float waistRatio = 0.333333f;
  BodyContour contour;
  float bodyScale = 0;
  std::vector<int32_t> valid;
  std::vector<float> distPrev;
  std::vector<Vec2> dispPrev;
  Vec2 meanDispPrev;
  std::vector<float> distSmooth;
  std::vector<Vec2> dispSmooth;
  Vec2 meanDispSmooth;
  static constexpr int32_t headIdx[5] = {0, 14, 15, 16, 17};
  static constexpr int32_t torsoIdx[5] = {1, 2, 5, 8, 11};
  static constexpr int32_t trackIdx[10] = {0, 1, 2, 5, 8, 11, 14, 15, 16, 17};
  int32_t headCount = 0;
  int32_t torsoCount = 0;
  float maxDistPrev = 0;
  float meanDistPrev = 0;
  float maxDistSmooth = 0;
  float meanDistSmooth = 0;
  float recoverMaxRatio = 0.16f;
  float recoverMeanRatio = 0.1f;
  std::vector<int16_t> meshIndices;
  std::vector<float> meshTexCoords;
  std::vector<float> meshVertices;

 private:
  void HoldAndPull(BodyCircle& p,
                   BodyCircle& prev,
                   Vec2 direction,
                   float takePrev,
                   float takeMean,
                   float radiusTol,
                   float k);

  // Scratch control-point lists, kept so that passes reuse their storage.
  std::vector<Vec2> scratchSources_;
  std::vector<Vec2> scratchTargets_;
  std::vector<float> gridIn_;
  std::vector<float> fitSources_;
  std::vector<float> fitTargets_;
};

}  // namespace marlo::algorithm

#endif  // MARLO_ALGORITHM_BODY_SHAPE_PROCESSOR_H_
