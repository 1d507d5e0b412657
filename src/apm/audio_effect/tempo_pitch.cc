/*
 * Feeds each block to a stretcher, gathers what comes out in a ring, and hands it back in whole
 * blocks of the caller's size. The ring is needed because the stretcher releases output in bursts
 * that don't line up with the input. Create fixes rate and channels, the setters change the
 * stretch, and Process does the rest.
 */
#include "apm/audio_effect/tempo_pitch.h"

#include <string.h>

#include <new>

#include "apm/audio_effect/effect_buffers.h"

using webrtc::kStOverlapMs;
using webrtc::kStSeekWindowMs;
using webrtc::kStSequenceMs;
using webrtc::kStUseAaFilter;
using webrtc::kStUseQuickSeek;
using webrtc::kTempoPitchMaxBlock;
using webrtc::StTouch;
using webrtc::TempoPitchParams;
using webrtc::TempoPitchStage;

namespace {

void ApplySeekSettings(StTouch* st) {
  st->setSetting(kStUseQuickSeek, 0);
  st->setSetting(kStUseAaFilter, 1);
  st->setSetting(kStSequenceMs, 40);
  st->setSetting(kStSeekWindowMs, 15);
  st->setSetting(kStOverlapMs, 8);
}

}  // namespace

TempoPitchStage* TempoPitch_Create(int rate, int channels) {
  if (rate <= 0 || channels < 1 || channels > 2)
    return nullptr;
  auto* s = new (std::nothrow) TempoPitchStage{};
  if (s == nullptr)
    return nullptr;
  s->st = new (std::nothrow) StTouch;
  // The value-initialised stage starts with null pointers, so the shared cleanup can delete st
  // even if its allocation failed.
  if (s->st == nullptr || EffectRing_Create(&s->ring, 4096, 2) != 0) {
    delete s->st;
    delete s;
    return nullptr;
  }
  EffectRing_Reset(s->ring);
  s->channels = channels;
  s->st->setSampleRate(rate);
  s->st->setChannels(channels);
  return s;
}

int TempoPitch_SetParams(TempoPitchStage* s, const TempoPitchParams* p) {
  if (s == nullptr || p == nullptr)
    return -1;
  s->st->setTempoChange(p->tempo_change);
  s->st->setPitch(p->pitch);
  s->st->setRateChange(p->rate_change);
  ApplySeekSettings(s->st);
  return 0;
}

int TempoPitch_SetTempoChange(TempoPitchStage* s, float percent) {
  if (s == nullptr)
    return -1;
  s->st->setTempoChange(percent);
  return 0;
}

int TempoPitch_SetRateChange(TempoPitchStage* s, float percent) {
  if (s == nullptr)
    return -1;
  s->st->setRateChange(percent);
  return 0;
}

int TempoPitch_Process(TempoPitchStage* s,
                       const int16_t* in,
                       int n,
                       int16_t* out,
                       int* out_count) {
  if (s == nullptr || in == nullptr || out == nullptr || n < 0 ||
      n > kTempoPitchMaxBlock)
    return -1;
  // n counts samples over all channels, while the stretcher counts frames. The input is consumed
  // here before out is written, so the two may be the same buffer.
  s->st->putSamples(in, n / s->channels);
  int16_t scratch[kTempoPitchMaxBlock];
  // Drains everything ready, so output left inside the stretcher doesn't build up between calls.
  for (;;) {
    const int frames =
        s->st->receiveSamples(scratch, kTempoPitchMaxBlock / s->channels);
    if (frames <= 0)
      break;
    EffectRing_Write(s->ring, scratch,
                     static_cast<size_t>(frames) * s->channels);
  }
  int reported = 0;
  // With n of 480, 300 held samples give silence and a count of 0, and they stay for the next
  // call; 700 give one block and leave 220.
  if (n > 0 && EffectRing_Held(s->ring) >= static_cast<size_t>(n)) {
    int16_t tmp[4096];
    void* p = nullptr;
    EffectRing_Read(s->ring, &p, tmp, n);
    memmove(out, p, sizeof(int16_t) * n);
    reported = n;
    // A second block goes out only when output is longer than input. At ratio 2 with 1000 held,
    // 960 are returned and 40 stay. The threshold sits just above 1, so pitch-only use keeps to
    // one block.
    if (EffectRing_Held(s->ring) >= static_cast<size_t>(n) &&
        s->st->getInputOutputSampleRatio() > 1.0000009536743164) {
      EffectRing_Read(s->ring, &p, tmp, n);
      memmove(out + n, p, sizeof(int16_t) * n);
      reported = 2 * n;
    }
  } else {
    memset(out, 0, sizeof(int16_t) * n);
  }
  if (out_count != nullptr)
    *out_count = reported;
  return 0;
}

// Empties the stretcher only; samples already in the ring still come out.
void TempoPitch_Clear(TempoPitchStage* s) {
  if (s != nullptr)
    s->st->clear();
}

float TempoPitch_Ratio(const TempoPitchStage* s) {
  return s == nullptr ? 1.0f
                      : static_cast<float>(s->st->getInputOutputSampleRatio());
}

void TempoPitch_Free(TempoPitchStage* s) {
  if (s == nullptr)
    return;
  EffectRing_Free(s->ring);
  delete s->st;
  delete s;
}
