/*
 * Runs each block through the equaliser, then through a delay line whose read point can sweep,
 * feeding the previous output back into that line. Phaser_Create must come first; Phaser_Config
 * may then change delay, sweep and feedback without clearing the line. Phaser_Process cuts a block
 * into pieces for ProcessPiece, and the line, sweep phase and last output carry over between
 * pieces, so one record serves one stream.
 */
#include "apm/audio_effect/phaser.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_effect/aem_log.h"

using webrtc::kFftEqBands;
using webrtc::kPhaserEqGains;
using webrtc::kPhaserMaxChunk;
using webrtc::kPhaserWritePos;
using webrtc::Phaser;

namespace webrtc {

const float kPhaserEqGains[kFftEqBands] = {0.25f, 0.25f, 0.25f, 0.125f, 0.5f,
                                           0.5f,  1.0f,  0.5f,  1.0f,   1.0f};

}  // namespace webrtc

int Phaser_Create(Phaser* ph) {
  if (ph == nullptr)
    return -1;
  // Wipes the pointers held in the record, so one in use has to go through Phaser_Free before it
  // is created again.
  memset(ph, 0, sizeof(*ph));
  ph->base = 573;
  ph->depth = 0;
  ph->sweep = 2.0f / 44100.0f;
  ph->feedback = 0.8f;
  ph->span = ph->base + 2 * ph->depth + 2;
  ph->write_pos = kPhaserWritePos;
  if (FftEq_Init(&ph->eq, 44100, kFftEqBands) != 0)
    return -1;
  FftEq_SetGains(&ph->eq, kPhaserEqGains);
  return 0;
}

int Phaser_Config(Phaser* ph,
                  int rate,
                  float base_s,
                  float depth_s,
                  float sweep_hz,
                  float feedback) {
  if (ph == nullptr || rate <= 0)
    return -1;
  const int base = static_cast<int>(roundf(rate * base_s));
  const int depth = static_cast<int>(roundf(rate * depth_s));
  // A depth within base keeps the delay at one sample or more, so ProcessPiece reads back only
  // samples already in the line.
  if (depth > base) {
    AEM_LOGF("delay greater than basic delay !!!");
    return -1;
  }
  if (base < 0 || depth < 0 || base + 2 * depth + 2 > kPhaserWritePos) {
    AEM_LOGF("phaser delay %d + 2 * %d does not fit the line", base, depth);
    return -1;
  }
  ph->base = base;
  ph->depth = depth;
  ph->sweep = sweep_hz / rate;
  ph->span = base + 2 * depth + 2;
  ph->feedback = feedback;
  FftEq_SetGains(&ph->eq, kPhaserEqGains);
  return 0;
}

namespace {

void ProcessPiece(Phaser* ph, const int16_t* x, int n, int16_t* out) {
  // Move the newest `span` samples in front of the write position.
  memmove(ph->line + kPhaserWritePos - ph->span,
          ph->line + ph->write_pos - ph->span, sizeof(int16_t) * ph->span);
  const int p = kPhaserWritePos;
  int16_t last = ph->last;
  for (int t = 0; t < n; ++t) {
    const double phase = ph->sweep_phase + static_cast<double>(ph->sweep) * t;
    // Swings between base - depth + 1 and base + depth + 1. Interpolation reads one sample further
    // back, at most base + depth + 2, which span covers.
    const float d =
        static_cast<float>(sin(phase * 2 * M_PI)) * ph->depth + ph->base + 1;
    const int k = static_cast<int>(floorf(d));
    const float f = d - k;
    const float y = (1 - f) * ph->line[p + t - k] + f * ph->line[p + t - 1 - k];
    out[t] = static_cast<int16_t>(y);
    const float w = last * ph->feedback + x[t];
    ph->line[p + t] = static_cast<int16_t>(std::clamp(w, -32767.0f, 32767.0f));
    last = out[t];
  }
  ph->last = last;
  ph->write_pos = p + n;
  ph->sweep_phase += static_cast<double>(ph->sweep) * n;
  // The sine needs only the fraction of a cycle; dropping whole cycles keeps the phase precise on
  // long streams.
  ph->sweep_phase -= floor(ph->sweep_phase);
}

}  // namespace

int Phaser_Process(Phaser* ph,
                   const int16_t* in,
                   int n,
                   int16_t* out,
                   int* out_count) {
  if (ph == nullptr || in == nullptr || out == nullptr || n <= 0)
    return 0;
  for (int done = 0; done < n;) {
    // At most 1024 samples, so the last write lands on index 43075 + 1023 = 44098, inside the
    // line.
    const int m = std::min(n - done, kPhaserMaxChunk - 1);
    int16_t x[kPhaserMaxChunk];
    FftEq_Process(&ph->eq, in + done, m, x, nullptr);
    ProcessPiece(ph, x, m, out + done);
    done += m;
  }
  if (out_count != nullptr)
    *out_count = n;
  return n;
}

void Phaser_Free(Phaser* ph) {
  if (ph != nullptr)
    FftEq_Free(&ph->eq);
}
