// Real FFT for the voice effects' overlap-add stages, in the packed layout
// [DC, re 1, im 1, ..., re N/2-1, im N/2-1, Nyquist]. The forward transform
// is scaled by 1/N and the inverse is not, so forward then inverse restores
// the input.
#ifndef APM_AUDIO_EFFECT_EFFECT_FFT_H_
#define APM_AUDIO_EFFECT_EFFECT_FFT_H_

struct EffectFft;

// Null unless n is a power of two from 4 to 65536 (or memory runs out).
EffectFft* EffectFft_Create(int n);
void EffectFft_Free(EffectFft* fft);
int EffectFft_Size(const EffectFft* fft);
// in and out hold n floats and may be the same buffer.
void EffectFft_Forward(EffectFft* fft, const float* in, float* out);
void EffectFft_Inverse(EffectFft* fft, const float* in, float* out);

#endif  // APM_AUDIO_EFFECT_EFFECT_FFT_H_
