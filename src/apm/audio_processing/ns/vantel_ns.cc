#include "apm/audio_processing/ns/vantel_ns.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/classifier/music_classifier.h"
#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/ns/ns_core.h"

using webrtc::kNsMaxBands;
using webrtc::kNsMaxBlock;
using webrtc::LevelVad;
using webrtc::MusicClassifier;
using webrtc::MusicClassifierResult;
using webrtc::NsCore;
using webrtc::VantelNsInst;

namespace webrtc {

struct VantelNsInst {
  NsCore* core;
  int mode;  // -1 after Init
  int bands;
  int rate;
  int samples_10ms;
  int block;  // low-band samples per 10 ms
  int frame20;
  int analyze_half;
  int process_half;
  float in_buf[kNsMaxBands][kNsMaxBlock];
  float out_buf[kNsMaxBands][kNsMaxBlock];
  float analysis_buf[kNsMaxBlock];
  LevelVad vad;
  int speech;
  // Music detector and its last flags.
  MusicClassifier classifier;
  int music_hangover;
  int music_now;
  // The detector sat out frames (no policy read its flags); it restarts
  // clean when one does again.
  int classifier_idle;
};

}  // namespace webrtc

VantelNsInst* VantelNs_Create() {
  VantelNsInst* ns =
      static_cast<VantelNsInst*>(calloc(1, sizeof(VantelNsInst)));
  if (!ns)
    return nullptr;
  ns->core = nscore_create();
  if (!ns->core || MusicClassifier_Init(&ns->classifier, 16000, 0) != 0) {
    free(ns->core);
    free(ns);
    return nullptr;
  }
  ns->mode = -1;
  APM_LOGF("[VantelApm]::VantelNs_Create.\n");
  return ns;
}

int VantelNs_Init(VantelNsInst* ns, int rate) {
  if (!ns)
    return -1;
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
    return -2;
  ns->rate = rate;
  ns->bands = rate == 48000 ? 3 : rate == 32000 ? 2 : 1;
  ns->samples_10ms = rate / 100;
  ns->block = rate == 8000 ? 80 : 160;
  ns->frame20 = 0;
  ns->analyze_half = 0;
  ns->process_half = 0;
  memset(ns->in_buf, 0, sizeof(ns->in_buf));
  memset(ns->out_buf, 0, sizeof(ns->out_buf));
  memset(ns->analysis_buf, 0, sizeof(ns->analysis_buf));
  memset(&ns->vad, 0, sizeof(ns->vad));
  ns->vad.channels = 1;
  ns->vad.rate = rate == 8000 ? 8000 : 16000;
  levelvad_reset(&ns->vad);
  levelvad_cfg_near(&ns->vad);
  ns->speech = 0;
  ns->music_hangover = 0;
  ns->music_now = 0;
  // The core's sample rate is the low band's: 8 or 16 kHz frames of 10 ms.
  const int r = NsCore_Init(ns->core, rate == 8000 ? 8000 : 16000);
  if (r < 0)
    return r;
  // The core starts with 10 ms frames, matching the instance's flag, so
  // processing is consistent even when the framing is never set.
  ns->mode = -1;
  APM_LOGF("[VantelApm]::VantelNs_Init.\n");
  return 0;
}

int VantelNs_set_policy(VantelNsInst* ns, int mode, float value) {
  if (!ns)
    return -1;
  if (mode == ns->mode)
    return 0;
  const int r = NsCore_SetPolicy(ns->core, mode);
  if (r < 0)
    return r;
  APM_LOGF("VantelNs_set_policy, set mode: %d, %d.\n", mode,
           static_cast<int>(value));
  ns->mode = mode;
  return 0;
}

void VantelNs_SetFrame20ms(VantelNsInst* ns, int on) {
  if (!ns)
    return;
  const int flag = (on && ns->rate != 8000) ? 1 : 0;
  if (flag == ns->frame20)
    return;
  ns->frame20 = flag;
  ns->analyze_half = 0;
  ns->process_half = 0;
  memset(ns->out_buf, 0, sizeof(ns->out_buf));
  nscore_setwide(ns->core, flag);
}

void VantelNs_Analyze(VantelNsInst* ns, const float* low_band) {
  if (!ns || !low_band)
    return;
  const int n = ns->block;
  if (!ns->frame20) {
    NsCore_Analyze(ns->core, low_band, ns->speech, ns->music_hangover,
                   ns->music_now);
    return;
  }
  memcpy(ns->analysis_buf + ns->analyze_half * n, low_band, n * sizeof(float));
  if (ns->analyze_half == 1)
    NsCore_Analyze(ns->core, ns->analysis_buf, ns->speech, ns->music_hangover,
                   ns->music_now);
  ns->analyze_half ^= 1;
}

int VantelNs_Process(VantelNsInst* ns,
                     const float* const* in,
                     int bands,
                     float* const* out) {
  if (!ns) {
    APM_LOGF("[VantelApm]::VantelNs_Process handle id null.\n");
    return -1;
  }
  if (bands != ns->bands) {
    APM_LOGF("[VantelApm]::VantelNs_Process num bands error: %d.\n", ns->bands);
    return -2;
  }
  const int n = ns->block;
  int16_t low[kNsMaxBlock];
  float_to_s16(in[0], n, low);
  ns->speech = levelvad_proc(&ns->vad, low, n);
  // Only the default policy reads neither music flag: the aggressive one
  // turns music friendly on the hangover, the music friendly one counts
  // music frames and the frozen one holds its estimate through the hangover.
  // The detector costs as much as the suppression, so it sits out then.
  if (ns->core->mode == 3) {
    ns->classifier_idle = 1;
    ns->music_hangover = 0;
    ns->music_now = 0;
  } else {
    if (ns->classifier_idle) {
      // Its history has a gap; a stale hangover must not carry over.
      MusicClassifier_Reset(&ns->classifier);
      ns->classifier_idle = 0;
    }
    MusicClassifierResult music;
    if (MusicClassifier_Classify(&ns->classifier, low, n, 16000, &music) == 0) {
      ns->music_hangover = music.music_hangover;
      ns->music_now = music.music_now;
    }
  }

  // A music-friendly policy while music plays under the aggressive mode.
  if (ns->mode == 0 && ns->speech && ns->music_hangover &&
      ns->core->mode != 2) {
    NsCore_SetPolicy(ns->core, 2);
    APM_LOGF("VantelNs_Process, change to musicmode: %d=>2, \n", ns->mode);
  }

  if (!ns->frame20) {
    float* core_out[kNsMaxBands];
    for (int b = 0; b < bands; ++b)
      core_out[b] = ns->out_buf[b];
    nscore_proc(ns->core, in, bands, core_out);
    for (int b = 0; b < bands; ++b)
      memcpy(out[b], ns->out_buf[b], n * sizeof(float));
    return 0;
  }
  const int half = ns->process_half;
  for (int b = 0; b < bands; ++b)
    memcpy(ns->in_buf[b] + half * n, in[b], n * sizeof(float));
  if (half == 0) {
    // Second half of the previous 20 ms result.
    for (int b = 0; b < bands; ++b)
      memcpy(out[b], ns->out_buf[b] + n, n * sizeof(float));
  } else {
    const float* core_in[kNsMaxBands];
    float* core_out[kNsMaxBands];
    for (int b = 0; b < bands; ++b) {
      core_in[b] = ns->in_buf[b];
      core_out[b] = ns->out_buf[b];
    }
    nscore_proc(ns->core, core_in, bands, core_out);
    for (int b = 0; b < bands; ++b)
      memcpy(out[b], ns->out_buf[b], n * sizeof(float));
  }
  ns->process_half ^= 1;
  return 0;
}

int VantelNs_DelaySamples(const VantelNsInst* ns) {
  if (!ns || !ns->core)
    return 0;
  return ns->core->ana_len - ns->core->block_len +
         (ns->frame20 ? ns->block : 0);
}

int VantelNs_IsMusic(const VantelNsInst* ns) {
  return ns ? ns->music_now : 0;
}

int VantelNs_CoreMode(const VantelNsInst* ns) {
  return ns ? ns->core->mode : -1;
}

void VantelNs_Free(VantelNsInst* ns) {
  if (!ns)
    return;
  free(ns->core);
  MusicClassifier_Release(&ns->classifier);
  APM_LOGF("[VantelApm]::VantelNs_Free.\n");
  free(ns);
}
