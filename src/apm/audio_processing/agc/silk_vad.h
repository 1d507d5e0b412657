// Fixed-point voice activity detector of the SILK speech coder (RFC 6716):
// a three-stage analysis filter bank splits the input into four bands whose
// energies are compared with slowly tracked noise levels.
#ifndef APM_AUDIO_PROCESSING_AGC_SILK_VAD_H_
#define APM_AUDIO_PROCESSING_AGC_SILK_VAD_H_

#include <stdint.h>

namespace webrtc {

constexpr int kSilkVadBands = 4;

struct SilkVad {
  int32_t frame_length;  // samples per call, a multiple of 8
  int32_t fs_khz;
  int32_t ana_state[2];                    // 0-8 kHz split
  int32_t ana_state1[2];                   // 0-4 kHz split
  int32_t ana_state2[2];                   // 0-2 kHz split
  int32_t subframe_energy[kSilkVadBands];  // last sub-frame, carried over
  int32_t nrg_ratio_smooth_q8[kSilkVadBands];
  int16_t hp_state;
  int32_t noise_level[kSilkVadBands];
  int32_t inv_noise_level[kSilkVadBands];
  int32_t noise_level_bias[kSilkVadBands];
  int32_t counter;
  // Outputs of the last call.
  int32_t speech_activity_q8;  // 0..255
  int32_t input_tilt_q15;      // -32768..32767
};

}  // namespace webrtc

// Clears the state and sets the start noise levels; frame_length and fs_khz
// are set by the caller.
void SilkVad_Init(webrtc::SilkVad* vad);

// Analyses frame_length samples (at most 320).
void SilkVad_Process(webrtc::SilkVad* vad, const int16_t* in);

#endif  // APM_AUDIO_PROCESSING_AGC_SILK_VAD_H_
