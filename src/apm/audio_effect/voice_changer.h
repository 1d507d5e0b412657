// The keyed voice changer: an optional pitch shift over the time-stretcher,
// then one of a Schroeder reverb, a ring modulator or a modulated echo, run
// on 20 ms pieces and re-framed to the caller's block length.
#ifndef APM_AUDIO_EFFECT_VOICE_CHANGER_H_
#define APM_AUDIO_EFFECT_VOICE_CHANGER_H_

#include <stdint.h>

#include "apm/audio_effect/au2_gr.h"
#include "apm/audio_effect/delay_effects.h"
#include "apm/audio_effect/effect_buffers.h"
#include "apm/audio_effect/st_adapter.h"

namespace webrtc {

// Largest block of AU_st_proc: 20 ms of 48 kHz stereo.
constexpr int kStMaxBlock = 1920;

struct VoiceChangerBySoundTouch_channel_memory {
  StTouch st;
  LinearBuffer16 out;
  float pitch_semitones;
  float tempo_change;
  float rate_change;
  int quick;
  int rate;
  int channels;
};

struct vc_channel_memory {
  VoiceChangerBySoundTouch_channel_memory st;
  Au2Gr ring_gen;
  AuReverb reverb;
  AuEcho echo;
  Au2Gr ring_gen2;
  LinearBuffer16 out_reframe;
  LinearBuffer16 in_reframe;
  int voice_type;  // 0 stored pitch; -1 none; 4, 5, 6, 10, 13 per-frame pitch
  int channels;
  int rate;
  int effect_type;  // -1 none, 1 reverb, 4 ring modulation, 5 modulated echo
  int quick;
  float tempo_change;
  float pitch_semitones;
  float rate_change;
};

}  // namespace webrtc

void AU_st_init(webrtc::VoiceChangerBySoundTouch_channel_memory* m,
                int channels,
                int rate,
                int quick,
                float tempo,
                float pitch_semitones,
                float rate_change);
void AU_st_cfg(webrtc::VoiceChangerBySoundTouch_channel_memory* m);
void AU_st_clear(webrtc::VoiceChangerBySoundTouch_channel_memory* m);

// n interleaved samples (at most 1920). Tempo and rate unchanged: n samples
// out (zero-filled at the start), returns the zeros filled. Otherwise what
// the stretcher has ready, at most 2n samples (the rest waits for the next
// call); returns 0. -1 (nothing done) for bad arguments.
int AU_st_proc(webrtc::VoiceChangerBySoundTouch_channel_memory* m,
               const int16_t* in,
               int n,
               int16_t* out,
               int* out_count);

void AU_vc_clear(webrtc::vc_channel_memory* vc);

// -1 for an unsupported voice or effect type (with a log line), else 0.
int AU_vc_cfg(webrtc::vc_channel_memory* vc);

// n samples, at most 20 ms; writes a whole number of n-sample blocks (out
// holds 2n) and reports their count. -1 for caller errors.
int AU_vc_proc(webrtc::vc_channel_memory* vc,
               const int16_t* in,
               int n,
               int16_t* out,
               int* out_count);

int audio_voicechange_create(webrtc::vc_channel_memory** handle);
int audio_voicechange_free(webrtc::vc_channel_memory* handle);

// 0; -2 with a log line for channels outside 1..2 or a rate outside the six.
int audio_voicechange_init(webrtc::vc_channel_memory* handle,
                           int channels,
                           int rate,
                           int quick,
                           float tempo,
                           float pitch_semitones,
                           float rate_change);

// 0; 6 when the scratch allocation fails; -2 with a log line for caller
// errors (nothing processed, *out_count 0). `out` holds n plus 20 ms.
int audio_voicechange_proc(webrtc::vc_channel_memory* handle,
                           const int16_t* in,
                           int n,
                           int16_t* out,
                           int* out_count);

// 0, or 10 for an unknown key or "key" value (nothing changed).
int audio_voicechange_set(webrtc::vc_channel_memory* handle,
                          const char* key,
                          int value,
                          int* out);

#endif  // APM_AUDIO_EFFECT_VOICE_CHANGER_H_
