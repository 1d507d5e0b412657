/*
 * Tracks a noise floor from block levels: a lower level can replace it at once, while higher ones
 * are gathered in peaks until history_length of them allow a bounded rise.
 */
#include "apm/audio_processing/common/noise_level.h"

#include <algorithm>

#include "apm/audio_processing/common/check_failure.h"

using webrtc::kNoiseUpThresholdMax;

int estnoise_db(void* unused,
                float* floor_db,
                int32_t* index,
                float* peaks,
                int history_length,
                float level_db,
                float boost_threshold_db) {
  APM_ASSERT(boost_threshold_db < -35 && boost_threshold_db > -60);
  APM_ASSERT(history_length >= 1 && history_length <= kNoiseUpThresholdMax);
  const float n = *floor_db;
  if (level_db < n) {
    if (n < -40 && n - 10 > level_db)
      return 0;
    *floor_db = std::max(level_db, -80.0f);
    *index = 0;
    return 1;
  }
  // With a floor of -30 and a guard of -56, a level of -5 exceeds -9 and is skipped without being
  // collected, while -10 is kept.
  if (level_db > -40 && level_db > n + 21 && boost_threshold_db < n)
    return 0;
  // A stale index from another history length restarts the collection.
  if (*index < 0 || *index >= history_length)
    *index = 0;
  peaks[(*index)++] = level_db;
  if (*index < history_length)
    return 0;
  float smallest = *std::min_element(peaks, peaks + history_length);
  smallest = std::min(smallest, 0.0f);
  *floor_db = std::min(smallest, n + 7);
  *index = 0;
  return 1;
}
