// The digital stage of the gain controller: a compressor and limiter on
// 16-bit bands in 10 ms frames, entirely in integer arithmetic, with its
// gain-curve builder and an energy-based activity measure.
#ifndef APM_AUDIO_PROCESSING_AGC_DIGITAL_AGC_H_
#define APM_AUDIO_PROCESSING_AGC_DIGITAL_AGC_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

struct AgcVadState {
  int32_t decimator_state[8];
  int16_t hp_state;
  int16_t counter;              // counts to 250
  int16_t log_ratio;            // Q10, -2048..2048
  int16_t mean_long_term;       // Q10
  int32_t variance_long_term;   // Q8
  int16_t std_long_term;        // Q10
  int16_t mean_short_term;      // Q10
  int32_t variance_short_term;  // Q8
  int16_t std_short_term;       // Q10
};

struct DigitalAgcState {
  int32_t slow_level;
  int32_t fast_level;
  int32_t gain;            // Q16
  int32_t gain_table[32];  // Q16, by leading-zero count of the level
  int16_t gate_state;
  AgcVadState vad;
};

}  // namespace webrtc

// Sets every field but the gain table to its initial value. Returns 0.
int DigitalAgc_Init(webrtc::DigitalAgcState* state);

// Builds the 32-entry Q16 gain table. -1 (table untouched) when the
// compression gain lies outside -1..186 dB: beyond 186 the curve would need
// soft-knee entries past the end of its 128-entry table.
int DigitalAgc_BuildGainTable(int32_t* table,
                              int16_t compression_gain_db,
                              int16_t target_level_dbfs,
                              uint8_t limiter_enable,
                              int16_t analog_target_db);

// One 10 ms frame of `band_count` bands (10 * L samples each, L = 8 at
// 8000 Hz, else 16). -1 for a rate other than 8000/16000/32000/48000 or a
// band count outside 1..3 (nothing read or written). Bands may be in place.
// `low_level_signal` is the gain controller's judgement that the frame is
// quiet or noise-like. It is taken so that the controller hands over what it
// measured; the frame processing below does not depend on it (the activity
// measure alone sets the decay).
int DigitalAgc_Process(webrtc::DigitalAgcState* state,
                       const int16_t* const* in_bands,
                       int band_count,
                       int16_t* const* out_bands,
                       int sample_rate,
                       int low_level_signal);

// 160 samples (16 kHz) when count is 160, else 80 samples (8 kHz). Returns
// the new log ratio.
int16_t AgcVad_Init(webrtc::AgcVadState* vad);
int16_t AgcVad_Update(webrtc::AgcVadState* vad,
                      const int16_t* samples,
                      size_t count);

#endif  // APM_AUDIO_PROCESSING_AGC_DIGITAL_AGC_H_
