/*
 * Reduces each captured frame to one peak level and feeds it to a noise-floor estimator. The
 * owner's fields must be filled before configuring, and a reset must come before the first frame
 * because configuring leaves the estimate, the count and the stored peaks untouched. The envelope
 * meter and the estimator then carry their state from call to call.
 */
#include "apm/audio_processing/agc/noise_floor.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "apm/audio_processing/common/check_failure.h"

using webrtc::kNoiseUpThresholdMax;
using webrtc::NoiseFloor;

void NoiseFloor_Configure(NoiseFloor* nf) {
  APM_ASSERT(nf->channels == 1 || nf->channels == 2);
  APM_ASSERT(nf->noise_up_threshold >= 1 &&
             nf->noise_up_threshold <= kNoiseUpThresholdMax);
  nf->boost_threshold_db = -56;
  nf->env.channels = nf->channels;
  nf->env.rate = nf->rate;
  nf->env.reserved = 0.5f;
  nf->env.release_ms = 300;
  envelope_cfg(&nf->env);
}

void NoiseFloor_Reset(NoiseFloor* nf) {
  nf->noise_db = 0;
  nf->count = 0;
  memset(nf->peaks, 0, sizeof(nf->peaks));
  envelope_reset(&nf->env);
}

int GetNoiseLevel_proc(NoiseFloor* nf, const int16_t* samples, int n) {
  const int frames = n / nf->channels;
  if (frames <= 0)
    return 0;
  float levels[1024];
  float peak = -140.f;
  // The level buffer holds 1024 values, so longer input goes through in chunks with one peak
  // across them.
  for (int done = 0; done < frames;) {
    const int chunk = std::min(1024, frames - done);
    envelope_proc(&nf->env, samples + done * nf->channels, chunk * nf->channels,
                  levels);
    for (int i = 0; i < chunk; ++i)
      peak = std::max(peak, levels[i]);
    done += chunk;
  }
  return estnoise_db(nullptr, &nf->noise_db, &nf->count, nf->peaks,
                     nf->noise_up_threshold, peak, nf->boost_threshold_db);
}
