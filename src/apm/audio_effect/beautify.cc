#include "apm/audio_effect/beautify.h"

#include <string.h>

#include <algorithm>

using webrtc::Beautify;
using webrtc::kBeautifyBands;
using webrtc::kBeautifyCentres;
using webrtc::kBeautifyMaxBlock;
using webrtc::kBiquadPeaking;

namespace webrtc {

const double kBeautifyCentres[kBeautifyBands] = {30,   60,   125,  250,  500,
                                                 1000, 2000, 3999, 7999, 15999};

}  // namespace webrtc

namespace {

int BandsForRate(int rate) {
  switch (rate) {
    case 8000:
      return 8;
    case 16000:
      return 9;
    case 32000:
    case 48000:
      return 10;
    case 24000:
    case 44100:
      return 0;
    default:
      return -1;
  }
}

int16_t Limit(float v) {
  return static_cast<int16_t>(std::clamp(v, -32767.0f, 32767.0f));
}

}  // namespace

int Beautify_Create(Beautify* b, int rate) {
  if (b == nullptr)
    return -1;
  memset(b, 0, sizeof(*b));
  const int bands = BandsForRate(rate);
  if (bands < 0)
    return -2;
  b->rate = rate;
  for (int i = 0; i < bands; ++i) {
    b->bands[i] =
        Biquad_Create(rate, 1, kBiquadPeaking, kBeautifyCentres[i], 2.0, 0.01);
    if (b->bands[i] == nullptr) {
      Beautify_Free(b);
      return -1;
    }
  }
  EffectWindow_Build(b->window, 2 * (rate / 100));
  return 0;
}

int Beautify_SetBand(Beautify* b, int band, float gain_db, float q) {
  if (b == nullptr || band < 0 || band >= kBeautifyBands)
    return -1;
  if (b->bands[band] == nullptr)
    return 0;
  return Biquad_Reinit(b->bands[band], b->rate, 1, kBiquadPeaking,
                       kBeautifyCentres[band], q, gain_db + 0.01);
}

int Beautify_Process(Beautify* b,
                     const int16_t* in,
                     int n,
                     int16_t* out,
                     int* out_count) {
  if (b == nullptr || in == nullptr || out == nullptr || n <= 0)
    return 0;
  if (out_count != nullptr)
    *out_count = n;
  const int block = b->rate / 100;
  if (n != block || block > kBeautifyMaxBlock) {
    memmove(out, in, sizeof(int16_t) * n);
    return n;
  }
  memcpy(b->history + n, in, sizeof(int16_t) * n);
  int16_t seg[2][2 * kBeautifyMaxBlock];
  for (int i = 0; i < 2 * n; ++i)
    seg[0][i] = static_cast<int16_t>(b->history[i] * b->window[i]);
  int cur = 0;
  for (int k = 0; k < kBeautifyBands; ++k) {
    if (b->bands[k] == nullptr)
      continue;
    Biquad_Process(b->bands[k], seg[cur], 2 * n, seg[1 - cur], nullptr);
    cur = 1 - cur;
  }
  const int16_t* y = seg[cur];
  for (int i = 0; i < n; ++i) {
    out[i] = Limit(y[i] * b->window[i] + b->tail[i]);
    b->tail[i] = std::clamp(y[n + i] * b->window[n + i], -32767.0f, 32767.0f);
  }
  memcpy(b->history, b->history + n, sizeof(int16_t) * n);
  return n;
}

void Beautify_Free(Beautify* b) {
  if (b == nullptr)
    return;
  for (int i = 0; i < kBeautifyBands; ++i) {
    Biquad_Free(b->bands[i]);
    b->bands[i] = nullptr;
  }
}
