/*
 * Queues input samples in a float FIFO whose standing content is the pre-delay, feeds the delayed
 * samples to parallel combs, sends their sum through all-passes in series and two tone filters,
 * and mixes the result with the undelayed input. ApplyPreset turns a table row into lengths and
 * coefficients, and needs the rate set first. PresetReverb_Create fills the FIFO with the
 * pre-delay's zeros, ProcessPiece then adds and removes equal amounts, and PresetReverb_Reset
 * adjusts the queue when the preset changes.
 */
#include "apm/audio_effect/preset_reverb.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_effect/aem_log.h"

using webrtc::kPresetReverbAllPasses;
using webrtc::kPresetReverbCombs;
using webrtc::kPresetReverbLine;
using webrtc::kPresetReverbMaxChunk;
using webrtc::kPresetReverbTable;
using webrtc::OnePole;
using webrtc::PresetReverb;
using webrtc::ReverbFilterLine;

namespace webrtc {

const float kPresetReverbTable[8][8] = {
    {70, 20, 40, 99, 100, 50, -12, -5}, {50, 0, 50, 99, 50, 100, -6, -5},
    {16, 8, 80, 0, 0, 100, -6, -5},     {30, 10, 50, 50, 50, 100, -1, -5},
    {30, 10, 50, 50, 100, 0, -1, -5},   {75, 10, 40, 50, 100, 70, -1, -5},
    {85, 10, 40, 50, 100, 80, 0, -6},   {90, 32, 60, 50, 100, 50, 0, -12},
};

}  // namespace webrtc

namespace {

// Delay lengths in samples at 44100 Hz. ApplyPreset scales them to the running rate, and the combs
// by the room scale as well.
constexpr int kCombBase[kPresetReverbCombs] = {1116, 1188, 1277, 1356,
                                               1422, 1491, 1557, 1617};
constexpr int kAllPassBase[kPresetReverbAllPasses] = {225, 341, 441, 556};
constexpr size_t kFifoStartBytes = 16384;

size_t FifoHeld(const PresetReverb* r) {
  return r->fifo_end - r->fifo_begin;
}

// Appends n floats (zeros when src is null); false when memory runs out.
bool FifoWrite(PresetReverb* r, const float* src, size_t n) {
  if (r->fifo_begin == r->fifo_end)
    r->fifo_begin = r->fifo_end = 0;
  const size_t cap = r->fifo_bytes / sizeof(float);
  if (cap - r->fifo_end < n) {
    // Sliding comes before growing. The longest pre-delay, 32 ms or 1536 samples at 48000 Hz, plus
    // a 1024-sample piece needs 2560 of the 4096 floats allocated at the start.
    if (r->fifo_begin > 0) {
      const size_t held = FifoHeld(r);
      memmove(r->fifo, r->fifo + r->fifo_begin, held * sizeof(float));
      r->fifo_begin = 0;
      r->fifo_end = held;
    }
    if (cap - r->fifo_end < n) {
      const size_t bytes = (r->fifo_end + n) * sizeof(float);
      // A failed realloc leaves the old buffer valid, so the queue stays intact.
      float* grown = static_cast<float*>(realloc(r->fifo, bytes));
      if (grown == nullptr)
        return false;
      r->fifo = grown;
      r->fifo_bytes = bytes;
    }
  }
  if (src != nullptr)
    memcpy(r->fifo + r->fifo_end, src, n * sizeof(float));
  else
    memset(r->fifo + r->fifo_end, 0, n * sizeof(float));
  r->fifo_end += n;
  return true;
}

void FifoDrop(PresetReverb* r, size_t n) {
  r->fifo_begin += std::min(n, FifoHeld(r));
}

// The constant is 1 / 44100, so 48000 Hz gives about 1.088.
float RateFactor(int rate) {
  return rate * 2.2675737e-5f;
}

// Everything but the pre-delay's content; lengths only, lines kept.
void ApplyPreset(PresetReverb* r, int preset) {
  r->preset = preset;
  memcpy(r->params, kPresetReverbTable[preset - 1], sizeof(r->params));
  const float* p = r->params;
  // Rises with reverberance but stays below 1, so the combs die away: 40 % gives about 0.83, 80 %
  // about 0.96.
  r->feedback = 1.0f - expf((p[2] + 10.032065f) / -28.12663f);
  r->damping = p[3] / 100.0f * 0.3f + 0.2f;
  r->wet_factor = expf(p[6] * logf(10.0f) * 0.05f) * 0.015f;
  r->dry_factor = powf(10.0f, p[7] * 0.05f);
  const float rf = RateFactor(r->rate);
  const float s = p[0] / 100.0f * 0.9f + 0.1f;
  // Preset 1 at 48000 Hz has s = 0.73, so the first comb is 1116 * 0.73 * 1.088 + 0.5, cut to 887
  // samples. The cap is the allocated line size.
  for (int k = 0; k < kPresetReverbCombs; ++k)
    r->comb[k].length = std::min<int>(
        static_cast<long>(s * rf * kCombBase[k] + 0.5f), kPresetReverbLine);
  for (int k = 0; k < kPresetReverbAllPasses; ++k)
    r->allpass[k].length = std::min<int>(
        static_cast<long>(rf * kAllPassBase[k] + 0.5f), kPresetReverbLine);
  // Semitone formula with note 69 at 440 Hz. Both cutoffs start from note 72, about 523 Hz, and
  // move apart by up to 48 semitones: 100 % gives about 33 Hz here and 8372 Hz for fl.
  const double fh = 440.0 * pow(2.0, (72 - p[4] / 100.0 * 48 - 69) / 12.0);
  const double fl = 440.0 * pow(2.0, (72 + p[5] / 100.0 * 48 - 69) / 12.0);
  // These coefficients give zero gain at DC and unit gain at half the rate; the low-pass ones
  // below give unit gain at DC.
  r->highpass.a1 = static_cast<float>(-exp(-2 * M_PI * fh / r->rate));
  r->highpass.b0 = (1 - r->highpass.a1) / 2;
  r->highpass.b1 = -r->highpass.b0;
  r->lowpass.a1 = static_cast<float>(-exp(-2 * M_PI * fl / r->rate));
  r->lowpass.b0 = 1 + r->lowpass.a1;
  r->lowpass.b1 = 0;
}

long PredelayFor(const PresetReverb* r, int preset) {
  return static_cast<long>(
      kPresetReverbTable[preset - 1][1] / 1000.0f * r->rate + 0.5f);
}

float OnePoleRun(OnePole* f, float x) {
  const float y = x * f->b0 + f->last_in * f->b1 - f->last_out * f->a1;
  f->last_in = x;
  f->last_out = y;
  return y;
}

// Positions run downwards, so a slot is read again `length` samples after it was written. After a
// switch to a shorter length, pos may lie above it and just counts down, still inside the
// fixed-size line.
void StepBack(ReverbFilterLine* l) {
  l->pos = l->pos <= 0 ? l->length - 1 : l->pos - 1;
}

void ProcessPiece(PresetReverb* r, const int16_t* in, int n, int16_t* out) {
  float dry[kPresetReverbMaxChunk];
  for (int i = 0; i < n; ++i)
    dry[i] = in[i];
  if (!FifoWrite(r, dry, n)) {
    // Out of memory: pass the dry signal on rather than read stale data.
    for (int i = 0; i < n; ++i)
      out[i] = in[i];
    return;
  }
  // Taken after the write, which may move or reallocate the buffer. The front n samples are the
  // oldest, predelay samples behind the new ones.
  const float* delayed = r->fifo + r->fifo_begin;
  for (int i = 0; i < n; ++i) {
    const float input = delayed[i];
    float sum = 0;
    for (int k = kPresetReverbCombs - 1; k >= 0; --k) {
      ReverbFilterLine* c = &r->comb[k];
      const float o = c->line[c->pos];
      // One-pole smoothing inside the loop: damping is the share kept from the old value, so a
      // higher one dulls the repeats faster.
      c->stored = o + (c->stored - o) * r->damping;
      c->line[c->pos] = input + c->stored * r->feedback;
      StepBack(c);
      sum += o;
    }
    float x = sum;
    for (int k = kPresetReverbAllPasses - 1; k >= 0; --k) {
      ReverbFilterLine* a = &r->allpass[k];
      const float o = a->line[a->pos];
      // The line keeps x plus half the old sample, while o - x goes on to the next stage.
      a->line[a->pos] = x + o * 0.5f;
      StepBack(a);
      x = o - x;
    }
    x = OnePoleRun(&r->highpass, x);
    x = OnePoleRun(&r->lowpass, x);
    r->wet[i] = x * r->wet_factor;
  }
  FifoDrop(r, n);
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(
        std::clamp(dry[i] * r->dry_factor + r->wet[i], -32767.0f, 32767.0f));
}

}  // namespace

PresetReverb* PresetReverb_Create(int preset, int rate) {
  if (preset < 1 || preset > 8) {
    AEM_LOGF("Reverb Create:mode is erro!!! mode %d \n", preset);
    return nullptr;
  }
  if (rate < 8000 || rate > 48000) {
    AEM_LOGF("Reverb Create: rate %d refused\n", rate);
    return nullptr;
  }
  // Zeroed memory leaves the unset pointers null, so PresetReverb_Free can clean up whichever
  // allocation failed.
  PresetReverb* r = static_cast<PresetReverb*>(calloc(1, sizeof(PresetReverb)));
  if (r == nullptr)
    return nullptr;
  r->rate = rate;
  bool ok = true;
  r->fifo = static_cast<float*>(malloc(kFifoStartBytes));
  r->fifo_bytes = r->fifo != nullptr ? kFifoStartBytes : 0;
  ok = r->fifo != nullptr;
  for (auto& c : r->comb) {
    c.line = static_cast<float*>(calloc(kPresetReverbLine, sizeof(float)));
    ok = ok && c.line != nullptr;
  }
  for (auto& a : r->allpass) {
    a.line = static_cast<float*>(calloc(kPresetReverbLine, sizeof(float)));
    ok = ok && a.line != nullptr;
  }
  if (ok) {
    ApplyPreset(r, preset);
    r->predelay = PredelayFor(r, preset);
    ok = FifoWrite(r, nullptr, r->predelay);
  }
  if (!ok) {
    PresetReverb_Free(r);
    return nullptr;
  }
  return r;
}

int PresetReverb_Reset(PresetReverb* rev, int preset) {
  if (rev == nullptr) {
    AEM_LOGF("Reverb Reset PreMode: erro handle is NULL \n");
    return -1;
  }
  if (preset < 1 || preset > 8) {
    AEM_LOGF("Reverb Reset PreMode:mode is erro!!! mode %d\n", preset);
    return -2;
  }
  const long t = PredelayFor(rev, preset);
  // Growing appends zeros behind the queued samples and shrinking drops the oldest: preset 1 to 3
  // at 48000 Hz goes from 960 to 384, dropping 576. Running out of memory returns before the old
  // preset is touched.
  if (t > rev->predelay) {
    if (!FifoWrite(rev, nullptr, t - rev->predelay))
      return -1;
  } else if (t < rev->predelay &&
             FifoHeld(rev) >= static_cast<size_t>(rev->predelay - t)) {
    FifoDrop(rev, rev->predelay - t);
  }
  rev->predelay = t;
  ApplyPreset(rev, preset);
  return 0;
}

int PresetReverb_Process(PresetReverb* rev,
                         const int16_t* in,
                         int n,
                         int16_t* out,
                         int* out_count) {
  if (rev == nullptr || in == nullptr || out == nullptr || n < 0) {
    AEM_LOGF("Reverb Process: erro handle or buffer is NULL \n");
    return 0;
  }
  for (int done = 0; done < n;) {
    const int m = std::min(n - done, kPresetReverbMaxChunk);
    ProcessPiece(rev, in + done, m, out + done);
    done += m;
  }
  if (out_count != nullptr)
    *out_count = n;
  return n;
}

void PresetReverb_Free(PresetReverb* rev) {
  if (rev == nullptr) {
    AEM_LOGF("Reverb Delete is erro handle is NULL \n");
    return;
  }
  for (auto& c : rev->comb)
    free(c.line);
  for (auto& a : rev->allpass)
    free(a.line);
  free(rev->fifo);
  free(rev);
}

long PresetReverb_PredelayHeld(const PresetReverb* rev) {
  return rev == nullptr ? 0 : static_cast<long>(FifoHeld(rev));
}
