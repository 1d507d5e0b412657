/*
 * Turns camera frames into flat integer records. A frame is rotated upright, cut to the region
 * left by the previous frame, resized and run through the portrait or landscape network; the
 * decoded joints then pass through a tracker and, if enabled, action recognition. Region,
 * keypoints and tracker live in the engine and carry over between frames, while the two model
 * slots are shared by the whole process. One mutex covers loading, frames and release.
 */
#include "pose/pose_engine.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pose/frame_utils.h"
#include "pose/pose_engine_internal.h"
#include "pose/pose_log.h"
#include "pose/pose_model_slot.h"

namespace {

// The engine version every engine records.
constexpr char kVersion[] = "2022.06.14.0";
// Stands for the whole frame: the clipping in ProcessFrame cuts it to the real size, so a
// 160-pixel width gives right = 159 and w = 160. That works for sides up to this value.
constexpr int kWholeRoi = 10000;
// Planes of the network output: 18 heat maps, 19 limbs x 2 fields.
constexpr int kOutputPlanes = 56;

// Serialises initialisation, every frame and every release of every
// engine; taken before the slot lock.
std::mutex& EngineLock() {
  static std::mutex lock;
  return lock;
}

// Model sizes without orientation, as shorter and longer side; ProcessFrame assigns them to width
// and height according to the frame.
struct ModelDims {
  int inputMin = 0, inputMax = 0, inputChannels = 0;
  int outputMin = 0, outputMax = 0, outputChannels = 0;
};

bool ValidAngle(int angle) {
  return angle == 0 || angle == 90 || angle == 180 || angle == 270;
}

// True when the slot's model takes an (inW x inH) input and gives at least
// the planes the decoder reads at (outW x outH).
bool SlotFits(PoseModelSlot* slot, int inW, int inH, int outW, int outH) {
  // Zeroed first because an empty slot leaves the arrays as they were; zeros then fail the
  // comparison below.
  int in[4] = {}, out[4] = {};
  pose_slot_input_shape(slot, in);
  pose_slot_output_shape(slot, out);
  return in[1] == 3 && in[2] == inH && in[3] == inW &&
         out[1] >= kOutputPlanes && out[2] == outH && out[3] == outW;
}

// Runs one frame and writes the record. Each return of 1 comes before the first write to result,
// which keeps a refused frame's record untouched. The caller has already checked the pointers, the
// size and the angle.
int ProcessFrame(PoseEngine* e,
                 const uint8_t* pixels,
                 int width,
                 int height,
                 int angle,
                 int32_t* result,
                 int actionMode,
                 int sportType,
                 bool resetCount) {
  std::lock_guard<std::mutex> lock(EngineLock());
  PoseModelSlot* horizontal = pose_horizontal_slot();
  PoseModelSlot* vertical = pose_vertical_slot();
  // Both slots must be loaded although a frame runs just one. The switch call also lets a slot
  // move to its second instance once that is ready.
  const int hState = pose_slot_switch(horizontal);
  const int vState = pose_slot_switch(vertical);
  if (hState == -1 || vState == -1)
    return 1;

  ModelDims dims;
  int in[4] = {}, out[4] = {};
  pose_slot_input_shape(vertical, in);
  pose_slot_output_shape(vertical, out);
  dims.inputMin = std::min(in[2], in[3]);
  dims.inputMax = std::max(in[2], in[3]);
  dims.inputChannels = in[1];
  dims.outputMin = std::min(out[2], out[3]);
  dims.outputMax = std::max(out[2], out[3]);
  dims.outputChannels = out[1];
  if (dims.inputMin <= 0 || dims.outputMin <= 0)
    return 1;

  // Compared before the last values are overwritten below. A change forces a new tracker, a
  // whole-frame region and a network run, because old joints and regions belong to other
  // coordinates.
  e->geometryChanged =
      width != e->lastWidth || height != e->lastHeight || angle != e->lastAngle;
  e->lastWidth = width;
  e->lastHeight = height;
  e->lastAngle = angle;

  // Widening width first makes the product 64-bit: 30000 x 30000 x 3 is 2.7 billion, which would
  // overflow a 32-bit int and is refused here.
  const int64_t frameBytes = static_cast<int64_t>(width) * height * 3;
  if (frameBytes > INT32_MAX)
    return 1;
  if (!e->frameBuffer || e->frameBufferSize != frameBytes) {
    e->frameBuffer.reset(new uint8_t[frameBytes]);
    e->frameBufferSize = static_cast<int32_t>(frameBytes);
  }
  // Sized from the vertical model; a slot reloaded with another model
  // (after a reset) gets a buffer that fits it.
  const int32_t inputBytes = dims.inputMax * dims.inputMin * 3;
  if (!e->modelInputBuffer || e->modelInputSize != inputBytes) {
    e->modelInputBuffer.reset(new uint8_t[inputBytes]);
    e->modelInputSize = inputBytes;
  }

  if (!e->tracker || e->geometryChanged)
    e->tracker = std::make_unique<PoseTracker>(e->jointCount, 0.6f, 0.3f);

  // The upright size is needed even when the frame is skipped and rotate_frame does not run, as
  // uopdateMaxArea takes it below. A 256 x 160 frame at angle 90 becomes 160 x 256.
  int W = angle == 90 || angle == 270 ? height : width;
  int H = angle == 90 || angle == 270 ? width : height;
  // A skipped frame leaves the keypoints of the last run in place for the steps below.
  const bool skip =
      e->skipEnabled && e->tracker->canSkipDetection() && !e->geometryChanged;
  e->ranModel = !skip;
  if (!skip) {
    rotate_frame(pixels, width, height, 3, angle, e->frameBuffer.get(), &W, &H);
    if (e->geometryChanged)
      e->roi = {0, 0, kWholeRoi, kWholeRoi};
    const int x = std::max(e->roi.x, 0);
    const int y = std::max(e->roi.y, 0);
    // right and bottom are inclusive, hence the + 1 below. They start from the unclamped origin: x
    // = -10 with w = 50 gives right = 40, so the region becomes 0 to 40, 41 pixels wide.
    const int right = e->roi.x + e->roi.w < W ? e->roi.x + e->roi.w : W - 1;
    const int bottom = e->roi.y + e->roi.h < H ? e->roi.y + e->roi.h : H - 1;
    e->roi = {x, y, right - x + 1, bottom - y + 1};
    // A region that fell outside the frame would copy nothing and map every
    // joint to its edge: the whole frame is used instead.
    if (e->roi.x >= W || e->roi.y >= H || e->roi.w <= 0 || e->roi.h <= 0)
      e->roi = {0, 0, W, H};

    // A square frame counts as portrait.
    const bool landscape = W > H;
    PoseModelSlot* slot = landscape ? horizontal : vertical;
    const int inW = landscape ? dims.inputMax : dims.inputMin;
    const int inH = landscape ? dims.inputMin : dims.inputMax;
    const int outW = landscape ? dims.outputMax : dims.outputMin;
    const int outH = landscape ? dims.outputMin : dims.outputMax;
    // The landscape model is taken to be the portrait one turned; one that
    // is not would be read past its output.
    if (!SlotFits(slot, inW, inH, outW, outH))
      return 1;

    if (e->roi.w == W && e->roi.h == H) {
      resize_bilinear(e->frameBuffer.get(), e->modelInputBuffer.get(), W, H,
                      inW, inH, 3, 0);
    } else {
      // Rows are copied one by one into a packed buffer, so the resize sees an image exactly as
      // wide as the region.
      std::unique_ptr<uint8_t[]> crop(
          new uint8_t[static_cast<size_t>(e->roi.w) * e->roi.h * 3]);
      for (int r = 0; r < e->roi.h; ++r) {
        std::memcpy(crop.get() + static_cast<size_t>(r) * e->roi.w * 3,
                    e->frameBuffer.get() +
                        (static_cast<size_t>(e->roi.y + r) * W + e->roi.x) * 3,
                    static_cast<size_t>(e->roi.w) * 3);
      }
      resize_bilinear(crop.get(), e->modelInputBuffer.get(), e->roi.w, e->roi.h,
                      inW, inH, 3, 0);
    }
    pose_slot_set_input(slot, e->modelInputBuffer.get(), inW, inH);
    pose_slot_run(slot);
    const float* output = pose_slot_output_data(slot);
    if (!output)
      return 1;
    mergeDecode(output, e->keypoints, outW, outH, e->maxPeaks, e->jointCount,
                e->scoreThreshold);
    // Moves the joints from the region the network saw into pixels of the whole upright frame, so
    // it must get the same clipped region the input was cut with.
    mappingPoints(e->keypoints, W, H, e->jointCount, e->roi);
  }

  // Tracking mode feeds the tracker on skipped frames too, and the region left in e->roi here is
  // what the next network run crops. Full-frame mode restores the whole region instead.
  if (e->fullFrameMode == 0) {
    e->tracker->update(e->keypoints, e->tracks);
    uopdateMaxArea(e->keypoints, W, H, e->jointCount, e->roi, e->emptyCount,
                   e->emptyLimit);
  } else {
    e->roi = {0, 0, kWholeRoi, kWholeRoi};
  }

  const size_t person = static_cast<size_t>(e->jointCount) * 3;
  // The decoder keeps at most maxPeaks people and the tracker adds none;
  // the bound is what the record's documented size rests on.
  const int persons = static_cast<int>(std::min<size_t>(
      e->keypoints.size() / person, std::min(e->maxPeaks, kPoseMaxPersons)));
  int32_t* w = result;
  *w++ = persons;
  for (int j = 0; j < persons; ++j) {
    int32_t id = j;
    if (e->fullFrameMode == 0) {
      // A track takes five ints with its id read at offset 1, so person 2 reads tracks[11]. If the
      // list is too short, the person's index serves as id.
      const size_t at = 1 + static_cast<size_t>(j) * 5;
      id = at < e->tracks.size() ? e->tracks[at] : j;
    }
    *w++ = id;
    const float* k = &e->keypoints[j * person];
    for (int i = 0; i < e->jointCount; ++i) {
      *w++ = static_cast<int32_t>(k[i * 3]);
      *w++ = static_cast<int32_t>(k[i * 3 + 1]);
      *w++ = static_cast<int32_t>(k[i * 3 + 2] * 100);
    }
  }
  // Two ints are appended whatever the mode: counting leaves posture at -1, posture recognition
  // leaves count at 0, and another mode gives -1 and 0.
  if (e->actionEnabled) {
    if (!e->action)
      e->action = std::make_unique<Action>();
    if (resetCount)
      e->action->initCnt();
    int posture = -1;
    int count = 0;
    if (actionMode == 1) {
      e->action->setSportType(sportType);
      count = e->action->countingDynamicAction(e->keypoints);
    } else if (actionMode == 0) {
      posture = e->action->recognizeStaticAction(e->keypoints);
    }
    *w++ = posture;
    *w++ = count;
  }
  return 0;
}

}  // namespace

bool pose_engine_init(PoseEngine* engine,
                      const char* verticalPath,
                      const char* horizontalPath,
                      const char* dataFolder,
                      int fullFrameMode,
                      const char* version) {
  std::lock_guard<std::mutex> lock(EngineLock());
  if (!engine || !verticalPath || !horizontalPath)
    return false;
  engine->verticalModelPath = verticalPath;
  engine->horizontalModelPath = horizontalPath;
  engine->dataFolder = dataFolder ? dataFolder : "";
  engine->version = version ? version : "";
  PoseModelSlot* vertical = pose_vertical_slot();
  PoseModelSlot* horizontal = pose_horizontal_slot();
  const int vState = pose_slot_switch(vertical);
  const int hState = pose_slot_switch(horizontal);
  // With both slots loaded the new engine adopts them, and the sizes its own mode would ask for
  // are not applied.
  if (vState != -1 && hState != -1) {
    PosePrint("[pose]: static model existed");
    return true;
  }
  const bool full = fullFrameMode != 0;
  const int32_t* size = full ? engine->fullFrameSize : engine->trackingSize;
  // Load results are not checked here: a slot that stays empty reports -1 to ProcessFrame, which
  // refuses the frame. The landscape slot gets the two sizes swapped.
  pose_slot_load(vertical, verticalPath, nullptr, 0, "", size[0], size[1], 4);
  pose_slot_switch(vertical);
  pose_slot_load(horizontal, horizontalPath, nullptr, 0, "", size[1], size[0],
                 4);
  pose_slot_switch(horizontal);
  return true;
}

void pose_engine_release(PoseEngine* engine) {
  std::lock_guard<std::mutex> lock(EngineLock());
  if (!engine)
    return;
  engine->frameBuffer.reset();
  engine->frameBufferSize = 0;
  engine->modelInputBuffer.reset();
  engine->modelInputSize = 0;
  engine->tracker.reset();
  engine->action.reset();
}

void* pose_create_context(const char* verticalModelPath,
                          const char* horizontalModelPath,
                          const char* dataFolder,
                          int actionEnabled,
                          int fullFrameMode,
                          int skipEnabled) {
  auto engine = std::make_unique<PoseEngine>();
  if (!pose_engine_init(engine.get(), verticalModelPath, horizontalModelPath,
                        dataFolder, fullFrameMode, kVersion)) {
    pose_engine_release(engine.get());
    return nullptr;
  }
  engine->actionEnabled = actionEnabled != 0;
  engine->fullFrameMode = fullFrameMode;
  engine->skipEnabled = skipEnabled != 0;
  return engine.release();
}

int pose_feed_frame(void* engine,
                    const uint8_t* pixels,
                    int width,
                    int height,
                    int angle,
                    int32_t* result,
                    int actionMode,
                    int sportType,
                    int resetCount) {
  if (!engine || !pixels || width <= 0 || height <= 0)
    return 1;
  // Any other angle would leave the upright buffer holding the previous
  // frame, or nothing at all on the first one.
  if (!ValidAngle(angle) || !result)
    return 1;
  return ProcessFrame(static_cast<PoseEngine*>(engine), pixels, width, height,
                      angle, result, actionMode, sportType, resetCount != 0);
}

int pose_destroy_context(void* engine) {
  if (!engine)
    return 1;
  auto* e = static_cast<PoseEngine*>(engine);
  // The lock is dropped again before the delete, so the caller must have no other call pending on
  // this engine.
  pose_engine_release(e);
  delete e;
  return 0;
}
