// Voice activity detection on 16-bit audio: a two-Gaussian speech and noise
// model over six sub-band log energies of the signal brought to 8 kHz,
// adapted on every frame it decides. Decisions are bit-exact with the
// reference detector (tests compare them).
//
//   VadInst* vad = VadCreate();
//   VadInit(vad);
//   VadSetMode(vad, 2);
//   int16_t level;
//   int speech = VadProcess(vad, 16000, frame, 320, &level);  // 1, 0 or -1
//   VadFree(vad);
#ifndef BASE_AUDIO_VAD_H_
#define BASE_AUDIO_VAD_H_

#include <stddef.h>
#include <stdint.h>

struct VadInst;

// A new detector (not yet initialised) or null; runs SplInit.
VadInst* VadCreate();
void VadFree(VadInst* vad);
// 0, or -1 for a null detector. Resets the model and sets mode 0.
int VadInit(VadInst* vad);
// Aggressiveness 0 (quality) .. 3 (very aggressive). 0, or -1 when the
// detector is null or not initialised or the mode is out of range.
int VadSetMode(VadInst* vad, int mode);
// 0 when `rate` is 8000, 16000, 32000 or 48000 Hz and `length` is 10, 20 or
// 30 ms of it; -1 otherwise.
int VadValidRateAndFrameLength(int rate, size_t length);
// 1 speech, 0 no speech; -1 for a null detector or samples, an
// uninitialised detector, or a rate or length VadValidRateAndFrameLength
// refuses.
//
// `level`, when given and the frame valid, receives the detector's level of
// the frame: the largest of its six sub-band log energies, in dB Q4 (16 per
// dB), 0 for silence. The reference exposes no such figure; only the jitter
// buffer's largest-level statistic (max_vad_level) reads it.
int VadProcess(VadInst* vad,
               int rate,
               const int16_t* samples,
               size_t length,
               int16_t* level);

#endif  // BASE_AUDIO_VAD_H_
