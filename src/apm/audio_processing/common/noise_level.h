// Noise floor tracking in dB from block peaks: falls at once to a quieter
// block, rises only to the smallest of a collection of peaks, by at most
// 7 dB per collection.
#ifndef APM_AUDIO_PROCESSING_COMMON_NOISE_LEVEL_H_
#define APM_AUDIO_PROCESSING_COMMON_NOISE_LEVEL_H_

#include <stdint.h>

namespace webrtc {

constexpr int kNoiseUpThresholdMax = 200;

}  // namespace webrtc

// Updates `floor_db` with the block peak `level_db`; `peaks` holds up to
// `history_length` (1..200) collected peaks, `index` how many. Returns 1
// when the floor was set by this call. `boost_threshold_db` must lie in
// (-60, -35); a violation stops the process.
int estnoise_db(void* unused,
                float* floor_db,
                int32_t* index,
                float* peaks,
                int history_length,
                float level_db,
                float boost_threshold_db);

#endif  // APM_AUDIO_PROCESSING_COMMON_NOISE_LEVEL_H_
