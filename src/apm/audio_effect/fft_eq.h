// Ten-band equaliser by 2048-point overlap-add filtering: a gain curve
// interpolated between the band gains, applied to windowed, half-overlapping
// frames. Output lags the input by at least one 1024-sample hop; silence
// comes out until the first hop is ready.
#ifndef APM_AUDIO_EFFECT_FFT_EQ_H_
#define APM_AUDIO_EFFECT_FFT_EQ_H_

#include <stdint.h>

#include "apm/audio_processing/common/ring_buffer.h"
#include "apm/audio_processing/mdf/spx_fft.h"

namespace webrtc {

constexpr int kFftEqSize = 2048;
constexpr int kFftEqHop = 1024;
constexpr int kFftEqBands = 10;
constexpr int kFftEqRing = 4096;

struct FftEq {
  SpxFftSetup* fft;
  float curve[kFftEqSize];     // packed like the spectrum
  float gains[kFftEqHop + 1];  // per bin
  float tail[kFftEqHop];
  int16_t prev_hop[kFftEqHop];
  int16_t cur_hop[kFftEqHop];
  RingBuf* in_ring;
  RingBuf* out_ring;
  int hop;
  int bands;
  float bin_width;
  float window[kFftEqSize];
};

// Band centres in Hz.
extern const float kFftEqCentres[kFftEqBands];

}  // namespace webrtc

// Flat curve, cleared history. 0; -1 for a null record, a rate <= 0 or a
// failed allocation (nothing left allocated).
int FftEq_Init(webrtc::FftEq* eq, int rate, int bands);

// Ten linear band gains, interpolated with raised-cosine steps between the
// centres; below 30 Hz the first, from 16 kHz the last.
void FftEq_SetGains(webrtc::FftEq* eq, const float* gains);

// Appends n samples (a block that does not fit is dropped with a log line)
// and writes n samples out: filtered samples once enough are ready, zeros
// before. Output saturates at the int16 range. Returns n.
int FftEq_Process(webrtc::FftEq* eq,
                  const int16_t* in,
                  int n,
                  int16_t* out,
                  int* out_count);
void FftEq_Free(webrtc::FftEq* eq);

#endif  // APM_AUDIO_EFFECT_FFT_EQ_H_
