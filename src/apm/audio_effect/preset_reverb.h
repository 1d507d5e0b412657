// The effect chain's reverb: eight damped combs and four all-passes behind a
// pre-delay, with tone filters, set from eight presets. Mono; one per
// channel.
#ifndef APM_AUDIO_EFFECT_PRESET_REVERB_H_
#define APM_AUDIO_EFFECT_PRESET_REVERB_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

constexpr int kPresetReverbCombs = 8;
constexpr int kPresetReverbAllPasses = 4;
constexpr int kPresetReverbLine = 2048;
constexpr int kPresetReverbMaxChunk = 1024;

struct ReverbFilterLine {
  int length;
  float* line;  // kPresetReverbLine floats
  int pos;
  float stored;  // combs: the damped feedback value
};

struct OnePole {
  float b0, b1, a1, last_in, last_out;
};

struct PresetReverb {
  int preset;
  int rate;
  // Room scale %, pre-delay ms, reverberance %, HF damping %, tone low %,
  // tone high %, wet gain dB, dry gain dB.
  float params[8];
  float feedback;
  float damping;
  float wet_factor;
  float dry_factor;
  // Pre-delay FIFO.
  float* fifo;
  size_t fifo_bytes;
  size_t fifo_begin;  // floats
  size_t fifo_end;
  long predelay;  // samples
  ReverbFilterLine comb[kPresetReverbCombs];
  ReverbFilterLine allpass[kPresetReverbAllPasses];
  OnePole highpass;
  OnePole lowpass;
  float wet[kPresetReverbLine];
};

// The preset table's row for presets 1..8.
extern const float kPresetReverbTable[8][8];

}  // namespace webrtc

// Null (with a log line) for a preset outside 1..8, a rate outside
// 8000..48000 Hz or a failed allocation (nothing left allocated).
webrtc::PresetReverb* PresetReverb_Create(int preset, int rate);

// Switches preset keeping the lines' content; the pre-delay grows or
// shrinks by the difference. 0; -1 null; -2 bad preset.
int PresetReverb_Reset(webrtc::PresetReverb* rev, int preset);

// Any n (run in pieces of 1024); returns n, 0 with a log line for null
// arguments.
int PresetReverb_Process(webrtc::PresetReverb* rev,
                         const int16_t* in,
                         int n,
                         int16_t* out,
                         int* out_count);
void PresetReverb_Free(webrtc::PresetReverb* rev);

// Samples held in the pre-delay line.
long PresetReverb_PredelayHeld(const webrtc::PresetReverb* rev);

#endif  // APM_AUDIO_EFFECT_PRESET_REVERB_H_
