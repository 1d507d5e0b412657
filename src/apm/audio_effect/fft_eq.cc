/*
 * Shapes 16-bit audio by a gain curve in the frequency domain, using half-overlapping windowed
 * frames. FftEq_Init must come first and FftEq_Free last; FftEq_SetGains turns band gains into
 * per-bin factors, which are 1.0 until then. FftEq_Process queues input in one ring, transforms it
 * hop by hop and hands results out through a second ring, so block sizes need not match the hop.
 * The previous hop and the overlap tail carry over between calls.
 */
#include "apm/audio_effect/fft_eq.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_effect/aem_log.h"
#include "apm/audio_effect/biquad.h"
#include "apm/audio_effect/effect_buffers.h"

using webrtc::FftEq;
using webrtc::kFftEqBands;
using webrtc::kFftEqCentres;
using webrtc::kFftEqHop;
using webrtc::kFftEqRing;
using webrtc::kFftEqSize;

namespace webrtc {

const float kFftEqCentres[kFftEqBands] = {30,   60,   125,  250,  500,
                                          1000, 2000, 4000, 8000, 16000};

}  // namespace webrtc

int FftEq_Init(FftEq* eq, int rate, int bands) {
  if (eq == nullptr || rate <= 0)
    return -1;
  // Zeroing first lets the failure path call FftEq_Free with null for rings not yet created. It
  // also wipes old pointers, so free an equaliser before initialising it again.
  memset(eq, 0, sizeof(*eq));
  eq->fft = spx_fft_init(kFftEqSize);
  if (eq->fft == nullptr ||
      EffectRing_Create(&eq->in_ring, kFftEqRing, 2) != 0 ||
      EffectRing_Create(&eq->out_ring, kFftEqRing, 2) != 0) {
    FftEq_Free(eq);
    return -1;
  }
  EffectRing_Reset(eq->in_ring);
  EffectRing_Reset(eq->out_ring);
  for (float& c : eq->curve)
    c = 1.0f;
  for (float& g : eq->gains)
    g = 1.0f;
  eq->hop = kFftEqHop;
  eq->bands = bands;
  eq->bin_width = static_cast<float>(rate) / kFftEqSize;
  EffectWindow_Build(eq->window, kFftEqSize);
  return 0;
}

// v must hold kFftEqBands gains, whatever band count was given to FftEq_Init.
void FftEq_SetGains(FftEq* eq, const float* v) {
  if (eq == nullptr || v == nullptr)
    return;
  int band = 0;
  for (int i = 0; i <= kFftEqHop; ++i) {
    const float f = i * eq->bin_width;
    if (f < kFftEqCentres[0]) {
      eq->gains[i] = v[0];
      continue;
    }
    if (f >= kFftEqCentres[kFftEqBands - 1]) {
      eq->gains[i] = v[kFftEqBands - 1];
      continue;
    }
    // f rises with i, so band is not reset and the centres are walked once. The bound keeps band +
    // 1 a valid index.
    while (band + 1 < kFftEqBands - 1 && f >= kFftEqCentres[band + 1])
      ++band;
    const float lo = kFftEqCentres[band], hi = kFftEqCentres[band + 1];
    // Raised-cosine blend whose two weights add up to 1. Midway between 1000 and 2000 Hz each is
    // one half, so gains 0.6 and 0.7 give 0.65.
    eq->gains[i] = static_cast<float>(
        0.5 * (v[band + 1] * (1 + cos(M_PI * (hi - f) / (hi - lo))) +
               v[band] * (1 + cos(M_PI * (f - lo) / (hi - lo)))));
  }
  eq->curve[0] = eq->gains[0];
  for (int k = 1; k < kFftEqHop; ++k)
    eq->curve[2 * k - 1] = eq->curve[2 * k] = eq->gains[k];
  eq->curve[kFftEqSize - 1] = eq->gains[kFftEqHop];
}

int FftEq_Process(FftEq* eq,
                  const int16_t* in,
                  int n,
                  int16_t* out,
                  int* out_count) {
  if (eq == nullptr || eq->fft == nullptr || in == nullptr || out == nullptr ||
      n <= 0)
    return 0;
  // Check the room beforehand, as a ring write would accept part of a block and leave a splice in
  // the signal.
  if (EffectRing_Room(eq->in_ring) < static_cast<size_t>(n)) {
    AEM_LOGF("[effect] push in buf is full !!,inlen %d\n", n);
  } else {
    EffectRing_Write(eq->in_ring, in, n);
  }
  // Without room for a finished hop the input waits in its ring, so no output is lost.
  while (EffectRing_Held(eq->in_ring) >= static_cast<size_t>(kFftEqHop) &&
         EffectRing_Room(eq->out_ring) >= static_cast<size_t>(kFftEqHop)) {
    void* p = nullptr;
    EffectRing_Read(eq->in_ring, &p, eq->cur_hop, kFftEqHop);
    // The read may point into the ring's storage; the hop must be in cur_hop because it is copied
    // to prev_hop below.
    if (p != eq->cur_hop)
      memcpy(eq->cur_hop, p, sizeof(eq->cur_hop));
    float frame[kFftEqSize];
    for (int k = 0; k < kFftEqHop; ++k) {
      frame[k] = eq->prev_hop[k] * eq->window[k];
      // The falling half reads the window mirrored, from index 1024 at k = 0 down to 1 at k =
      // 1023.
      frame[kFftEqHop + k] =
          eq->cur_hop[k] * eq->window[kFftEqSize - kFftEqHop - k];
    }
    spx_fft(eq->fft, frame, frame);
    for (int k = 0; k < kFftEqSize; ++k)
      frame[k] *= eq->curve[k];
    spx_ifft(eq->fft, frame, frame);
    int16_t hop_out[kFftEqHop];
    for (int k = 0; k < kFftEqHop; ++k) {
      // Overlap-add can overshoot full scale: saturate rather than wrap.
      const float y = frame[k] * eq->window[k] + eq->tail[k];
      hop_out[k] = static_cast<int16_t>(std::clamp(y, -32768.0f, 32767.0f));
      // The old tail has just been used in y, so its slot can now keep this frame's second half
      // for the next hop.
      eq->tail[k] = frame[kFftEqHop + k] * eq->window[kFftEqHop - k];
    }
    memcpy(eq->prev_hop, eq->cur_hop, sizeof(eq->prev_hop));
    EffectRing_Write(eq->out_ring, hop_out, kFftEqHop);
  }
  // A short output ring gives a whole block of zeros and keeps what it holds. With blocks of 480,
  // two calls queue 960 samples and return silence; the third completes the first hop.
  if (EffectRing_Held(eq->out_ring) < static_cast<size_t>(n)) {
    memset(out, 0, sizeof(int16_t) * n);
  } else {
    // n is no larger than the held count here, so a scratch of ring size is enough.
    int16_t scratch[kFftEqRing];
    void* p = nullptr;
    EffectRing_Read(eq->out_ring, &p, scratch, n);
    memmove(out, p, sizeof(int16_t) * n);
  }
  if (out_count != nullptr)
    *out_count = n;
  return n;
}

void FftEq_Free(FftEq* eq) {
  if (eq == nullptr)
    return;
  spx_fft_destroy(eq->fft);
  eq->fft = nullptr;
  if (eq->in_ring != nullptr)
    EffectRing_Free(eq->in_ring);
  if (eq->out_ring != nullptr)
    EffectRing_Free(eq->out_ring);
  // With the pointers null, a second call skips both ring frees.
  eq->in_ring = eq->out_ring = nullptr;
}
