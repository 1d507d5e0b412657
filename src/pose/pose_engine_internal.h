// The pose engine's state, for its own tests.
#ifndef POSE_POSE_ENGINE_INTERNAL_H_
#define POSE_POSE_ENGINE_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pose/pose_action.h"
#include "pose/pose_decode.h"
#include "pose/pose_tracker.h"

// The engine lock in pose_engine.cc guards this state during init, frames and release. Tests cast
// the context pointer to this type to read it.
struct PoseEngine {
  // Width, then height, for portrait; the landscape slot gets them swapped.
  int32_t fullFrameSize[2] = {224, 384};
  int32_t trackingSize[2] = {160, 256};
  std::string dataFolder;
  std::string verticalModelPath;
  std::string horizontalModelPath;
  std::string version;  // recorded only
  int32_t fullFrameMode = 0;
  bool actionEnabled = true;
  bool skipEnabled = false;
  int32_t maxPeaks = 8;
  int32_t jointCount = 18;
  myRect roi = {0, 0, 10000, 10000};
  float scoreThreshold = 0.2f;
  int32_t emptyCount = 0;
  int32_t emptyLimit = 10;
  // Three floats per joint (x, y, score), so 54 per person; kept between frames because a skipped
  // frame reuses them.
  std::vector<float> keypoints;
  std::vector<int32_t> tracks;
  std::unique_ptr<PoseTracker> tracker;
  std::unique_ptr<Action> action;
  int32_t frameBufferSize = 0;
  std::unique_ptr<uint8_t[]> frameBuffer;
  int32_t modelInputSize = 0;
  std::unique_ptr<uint8_t[]> modelInputBuffer;
  // Zeros match no accepted frame, so the first one counts as a geometry change.
  int32_t lastWidth = 0;
  int32_t lastHeight = 0;
  int32_t lastAngle = 0;
  bool geometryChanged = false;
  // Whether the last frame ran the network (false when the tracker let it
  // reuse the previous keypoints).
  bool ranModel = false;
};

// Takes the engine lock, which is not recursive, so it must not be called with that lock held.
bool pose_engine_init(PoseEngine* engine,
                      const char* verticalPath,
                      const char* horizontalPath,
                      const char* dataFolder,
                      int fullFrameMode,
                      const char* version);
void pose_engine_release(PoseEngine* engine);

#endif  // POSE_POSE_ENGINE_INTERNAL_H_
