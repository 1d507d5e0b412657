// Two-band all-pass polyphase QMF: splits a frame into a low and a high band
// at half the rate and joins them again, in fixed point.
#ifndef APM_AUDIO_PROCESSING_COMMON_QMF_H_
#define APM_AUDIO_PROCESSING_COMMON_QMF_H_

#include <stdint.h>

// Each state holds six words: the last input and output of three all-pass
// sections. Zero them before the first frame.
//
// Splits `count` samples (an odd last sample is ignored) into count / 2 low
// and count / 2 high band samples.
void qmf_split_bands(const int16_t* in,
                     int count,
                     int16_t* low,
                     int16_t* high,
                     int32_t* state1,
                     int32_t* state2);

// Joins `band_count` low and high band samples into 2 * band_count samples.
void qmf_merge_bands(const int16_t* low,
                     const int16_t* high,
                     int band_count,
                     int16_t* out,
                     int32_t* state1,
                     int32_t* state2);

#endif  // APM_AUDIO_PROCESSING_COMMON_QMF_H_
