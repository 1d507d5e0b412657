// The voice effects on one opaque handle: per channel one of every stage, a
// switch per stage and an output gain. Blocks of interleaved int16 go
// through the switched-on stages in a fixed order (reverb, tempo and pitch,
// beautify, echo, phaser, tremolo, voice changer). Built for 10 ms blocks.
// Codes: 0 success, -1 null handle, -2 bad argument.
#ifndef APM_AUDIO_EFFECT_SOUND_EFFECT_INTERFACE_H_
#define APM_AUDIO_EFFECT_SOUND_EFFECT_INTERFACE_H_

#include <stdint.h>

namespace webrtc {

struct SoundEffectHandle;

// Inspection for tests and diagnostics: the six switches (tempo and pitch,
// reverb, echo, phaser, tremolo, beautify), the voice changer's and the
// output gain.
struct SoundEffectState {
  int tempo_on, reverb_on, echo_on, phaser_on, tremolo_on, beautify_on;
  int voice_changer_on;
  float gain;
};

}  // namespace webrtc

// Null for channels other than 1 or 2, a rate other than 8000, 16000,
// 24000, 32000, 44100 or 48000 Hz, or a failed allocation (nothing leaks).
webrtc::SoundEffectHandle* SoundEffect_Create(int sample_rate, int channels);
int SoundEffect_Destroy(webrtc::SoundEffectHandle* handle);

// in_count counts all samples of all channels, at most 2048. `out` must
// hold twice in_count: a slowed tempo may release a double block.
// *out_count receives the samples written. -2 for null buffers, a null
// out_count or in_count outside 0..2048.
int SoundEffect_Process(webrtc::SoundEffectHandle* handle,
                        const int16_t* in,
                        int in_count,
                        int16_t* out,
                        int* out_count);

// Percent, limited to -50..100; switches the tempo and pitch stage on.
int SoundEffect_SetTempoChange(webrtc::SoundEffectHandle* handle,
                               float percent);
int SoundEffect_SetRateChange(webrtc::SoundEffectHandle* handle, float percent);

// 0..9.
int SoundEffect_SetVoiceChangerPreMode(webrtc::SoundEffectHandle* handle,
                                       int mode);

// 0 (off) .. 8.
int SoundEffect_SetReverbPreMode(webrtc::SoundEffectHandle* handle, int mode);

// 1..11; switches beautify on for good and sets the output gain.
int SoundEffect_SetBeautifyPreMode(webrtc::SoundEffectHandle* handle, int mode);

// Empties the tempo and pitch stage's pipeline.
int SoundEffect_Clear(webrtc::SoundEffectHandle* handle);

// 1 / (tempo * rate) of the tempo and pitch stage; 1.0 for null.
float SoundEffect_GetInputOutputSampleRatio(webrtc::SoundEffectHandle* handle);
int SoundEffect_GetState(const webrtc::SoundEffectHandle* handle,
                         webrtc::SoundEffectState* s);

#endif  // APM_AUDIO_EFFECT_SOUND_EFFECT_INTERFACE_H_
