// Mean of consecutive blocks of `period` values: the echo canceller core's
// per-block statistics.
#ifndef APM_AUDIO_PROCESSING_AEC_BLOCK_AVERAGER_H_
#define APM_AUDIO_PROCESSING_AEC_BLOCK_AVERAGER_H_

#include <stdint.h>

namespace webrtc {

struct BlockAverager {
  uint64_t period;  // values per average
  uint64_t count;   // values in the current block
  float total;
  float average;  // last completed block's mean
};

}  // namespace webrtc

// A period of 0 is taken as 1 (each value is its own average).
void BlockAverager_Init(webrtc::BlockAverager* avg, uint64_t period);

// Count, total and average to 0; the period stays.
void BlockAverager_Reset(webrtc::BlockAverager* avg);
void BlockAverager_Add(webrtc::BlockAverager* avg, float x);

// True at the start and right after a block completed.
bool BlockAverager_IsEmpty(const webrtc::BlockAverager* avg);
float BlockAverager_Get(const webrtc::BlockAverager* avg);

#endif  // APM_AUDIO_PROCESSING_AEC_BLOCK_AVERAGER_H_
