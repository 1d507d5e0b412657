/*
 * Averages floats in back-to-back blocks: values add up in the total until a block is full, and
 * its mean then stands until the next one completes.
 */
#include "apm/audio_processing/aec/block_averager.h"

using webrtc::BlockAverager;

void BlockAverager_Init(BlockAverager* avg, uint64_t period) {
  avg->period = period == 0 ? 1 : period;
  BlockAverager_Reset(avg);
}

void BlockAverager_Reset(BlockAverager* avg) {
  avg->count = 0;
  avg->total = 0;
  avg->average = 0;
}

void BlockAverager_Add(BlockAverager* avg, float x) {
  avg->total += x;
  if (++avg->count >= avg->period) {
    // With period 4, adding 1, 2, 3 and 6 gives 3.
    avg->average = avg->total / static_cast<float>(avg->count);
    avg->count = 0;
    avg->total = 0;
  }
}

bool BlockAverager_IsEmpty(const BlockAverager* avg) {
  return avg->count == 0;
}

float BlockAverager_Get(const BlockAverager* avg) {
  return avg->average;
}
