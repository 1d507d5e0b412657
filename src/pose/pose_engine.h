// The body pose engine: camera frames in, per person a track id and 18
// joints out, plus a static posture or a sport's repetition count. One
// engine per caller; the two models (portrait, landscape) are process-wide
// and loaded by the first engine created.
//
//   void* engine = pose_create_context(vPath, hPath, folder, 1, 0, 1);
//   int32_t record[kPoseRecordMaxInts];
//   pose_feed_frame(engine, rgb, 720, 1280, 0, record, 0, 0, 0);
//   pose_destroy_context(engine);
//
// Record: P, then per person its id and 18 joints as (int)x, (int)y,
// (int)(score x 100) in pixels of the upright frame, then (with actions)
// the posture index (-1 or 1..13) and the repetition count: 1 + P x 55 + 2
// ints. P is at most 8, so a record never exceeds kPoseRecordMaxInts.
#ifndef POSE_POSE_ENGINE_H_
#define POSE_POSE_ENGINE_H_

#include <cstdint>

inline constexpr int kPoseMaxPersons = 8;
inline constexpr int kPoseRecordMaxInts = 1 + kPoseMaxPersons * 55 + 2;

// actionEnabled: append posture and count; fullFrameMode 1: whole frame
// and ids in decoder order (else a tracked region and tracker ids);
// skipEnabled: still frames reuse the last keypoints. Null when a model
// path is null; a model file that does not load fails no creation, only
// its frames.
void* pose_create_context(const char* verticalModelPath,
                          const char* horizontalModelPath,
                          const char* dataFolder,
                          int actionEnabled,
                          int fullFrameMode,
                          int skipEnabled);
// RGB pixels, rows packed; angle 0, 90, 180 or 270 (clockwise). actionMode
// 1 counts sportType, 0 recognises postures. 0 when the record was
// written; 1 (record untouched) for a null engine or pixels, a
// non-positive size, another angle, or no model loaded.
int pose_feed_frame(void* engine,
                    const uint8_t* pixels,
                    int width,
                    int height,
                    int angle,
                    int32_t* result,
                    int actionMode,
                    int sportType,
                    int resetCount);
// 1 for null, else 0. The models stay loaded for later engines.
int pose_destroy_context(void* engine);

#endif  // POSE_POSE_ENGINE_H_
