/*
 * Repacks between kiss FFT's N/2 + 1 complex bins and N packed floats. spx_fft_init builds one
 * setup with a forward plan, an inverse plan and scratch arrays, and spx_fft_destroy releases them
 * together. Both transforms write that scratch, so a setup must not be used by two threads at
 * once.
 */
#include "apm/audio_processing/mdf/spx_fft.h"

#include <kissfft/kiss_fftr.h>

#include <new>

using webrtc::SpxFftSetup;

namespace webrtc {

struct SpxFftSetup {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg backward = nullptr;
  kiss_fft_cpx* bins = nullptr;  // N/2 + 1 complex values of scratch
  float* time = nullptr;         // N floats, so in and out may alias
  int n = 0;
};

}  // namespace webrtc

SpxFftSetup* spx_fft_init(int n) {
  if (n < 2 || (n & 1) != 0)
    return nullptr;
  SpxFftSetup* s = new (std::nothrow) SpxFftSetup;
  if (s == nullptr)
    return nullptr;
  s->n = n;
  s->forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  s->backward = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  s->bins = new (std::nothrow) kiss_fft_cpx[n / 2 + 1];
  s->time = new (std::nothrow) float[n];
  // The members start null, so destroy can release whichever allocations succeeded.
  if (s->forward == nullptr || s->backward == nullptr || s->bins == nullptr ||
      s->time == nullptr) {
    spx_fft_destroy(s);
    return nullptr;
  }
  return s;
}

void spx_fft_destroy(SpxFftSetup* setup) {
  if (setup == nullptr)
    return;
  kiss_fftr_free(setup->forward);
  kiss_fftr_free(setup->backward);
  delete[] setup->bins;
  delete[] setup->time;
  delete setup;
}

int spx_fft_size(const SpxFftSetup* setup) {
  return setup == nullptr ? 0 : setup->n;
}

void spx_fft(SpxFftSetup* setup, const float* in, float* out) {
  const int n = setup->n;
  const float scale = static_cast<float>(1.0 / n);
  kiss_fftr(setup->forward, in, setup->bins);
  out[0] = scale * setup->bins[0].r;
  // With n = 256, bin 1 lands in out[1] and out[2], bin 127 in out[253] and out[254]; out[255] is
  // left for the real value at N/2.
  for (int k = 1; k < n / 2; ++k) {
    out[2 * k - 1] = scale * setup->bins[k].r;
    out[2 * k] = scale * setup->bins[k].i;
  }
  out[n - 1] = scale * setup->bins[n / 2].r;
}

void spx_ifft(SpxFftSetup* setup, const float* in, float* out) {
  const int n = setup->n;
  setup->bins[0].r = in[0];
  // The scratch still holds the last transform's bins. The packed layout has no slot for this
  // imaginary part, which is zero for a real signal, so it is cleared here and at N/2.
  setup->bins[0].i = 0.0f;
  for (int k = 1; k < n / 2; ++k) {
    setup->bins[k].r = in[2 * k - 1];
    setup->bins[k].i = in[2 * k];
  }
  setup->bins[n / 2].r = in[n - 1];
  setup->bins[n / 2].i = 0.0f;
  kiss_fftri(setup->backward, setup->bins, setup->time);
  for (int i = 0; i < n; ++i)
    out[i] = setup->time[i];
}
