/*
 * Wraps the echo canceller in a handle that adds far-end alignment, leak monitoring, a bypass for
 * hardware echo cancellation and audio dumps. After Aec_Create and Aec_Init, each far frame goes
 * to Aec_ProcessFarend and each near frame to Aec_Process. Far frames reach the canceller
 * directly, or, in delay-agnostic mode once a delay is known, through the aligner during the near
 * call. The output of each near call is measured for leaked echo, and that figure steers the next
 * call.
 */
#include "apm/audio_processing/aec/vantel_aec.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "apm/audio_processing/common/apm_log_macros.h"
#include "platform/foundation/user_dirs.h"

using webrtc::AecStatus;
using webrtc::EchoCancelStatistics;
using webrtc::IsHardAecUsed;
using webrtc::kAlignNone;
using webrtc::kVantelAecMaxBand;
using webrtc::VantelAecHandle;

namespace {

// Number of far calls with a smoothed level above kFarActiveLevel before far_active is set; with
// 10 ms frames, 500 calls are five seconds.
constexpr int kFarCountdown = 500;
// Mean absolute sample value, on the 16-bit scale.
constexpr float kFarActiveLevel = 500.0f;
constexpr int kFarLevelSamples = 128;
constexpr int kHardLeakLimitMs = 200;
// A first aligned delay of at least this much re-initialises the whole canceller, not just its
// far-end buffer.
constexpr int kReinitDelayMs = 100;
constexpr int kAecDumpPathMax = 128;

// Dump files are numbered process-wide. The number restarts only once no
// handle is left, so a live handle's files are never reopened and truncated
// by a newer handle.
int g_dump_number = 0;
int g_live_handles = 0;

// Clamps before the cast, since converting an out-of-range float to int16_t is undefined. The cast
// drops the fraction: 1.9 becomes 1 and -1.9 becomes -1.
int16_t ToS16(float v) {
  if (v >= 32767.f)
    return 32767;
  if (v <= -32768.f)
    return -32768;
  return static_cast<int16_t>(v);
}

void ToS16(const float* in, int n, int16_t* out) {
  for (int i = 0; i < n; ++i)
    out[i] = ToS16(in[i]);
}

void DumpBand(VantelAecHandle* h, FILE* f, const float* band) {
  if (!h->dump || !f)
    return;
  ToS16(band, h->band_length, h->dump_buffer);
  fwrite(h->dump_buffer, sizeof(int16_t), h->band_length, f);
}

// Markers are 1 for a far frame, 2 for a near frame and 3 for a re-init. They keep the order of
// events, which the separate audio files cannot show.
void DumpMarker(VantelAecHandle* h, int16_t marker) {
  if (!h->dump || !h->info_file)
    return;
  fwrite(&marker, sizeof(marker), 1, h->info_file);
}

void CloseDumps(VantelAecHandle* h) {
  // Each pointer is cleared after closing, so a second call does nothing.
  for (FILE** f : {&h->near_file, &h->far_file, &h->out_file, &h->info_file}) {
    if (*f)
      fclose(*f);
    *f = nullptr;
  }
}

bool DumpsOpen(const VantelAecHandle* h) {
  return h->near_file || h->far_file || h->out_file;
}

// Opens the four dump files under $HOME/Documents. Without HOME, or when a
// path would not fit, nothing is opened.
bool OpenDumps(VantelAecHandle* h) {
  const char* home = getenv("HOME");
  if (!home)
    return false;
  static const char* const kNames[4] = {"near_outer_%d.pcm", "far_outer_%d.pcm",
                                        "out_outer_%d.pcm", "aec_info_%d.log"};
  char paths[4][kAecDumpPathMax];
  // All four paths are built before the first file is opened, so a path that is too long leaves no
  // partial set behind.
  for (int i = 0; i < 4; ++i) {
    char name[48];
    snprintf(name, sizeof(name), kNames[i], g_dump_number);
    const int n =
        snprintf(paths[i], kAecDumpPathMax, "%s/Documents/%s", home, name);
    if (n < 0 || n >= kAecDumpPathMax)
      return false;
  }
  h->near_file = platform::OpenPrivateStream(paths[0], "wb");
  h->far_file = platform::OpenPrivateStream(paths[1], "wb");
  h->out_file = platform::OpenPrivateStream(paths[2], "wb");
  h->info_file = platform::OpenPrivateStream(paths[3], "wb");
  // True means the opens were tried. A stream may still be null, which the writers check for.
  return true;
}

// Does not tell whether Aec_Init has run; the frame functions find that out from band_length,
// which must be above 0.
bool Usable(const VantelAecHandle* h) {
  return h && h->canceller;
}

int ApplyConfig(VantelAecHandle* h) {
  return EchoCancel_SetConfig(h->canceller, h->current);
}

}  // namespace

// The number the next set of files will take, because Aec_EnableAudioDump advances it after
// opening a set.
int Aec_DumpFileNumber() {
  return g_dump_number;
}

VantelAecHandle* Aec_Create() {
  VantelAecHandle* h = new (std::nothrow) VantelAecHandle();
  if (!h)
    return nullptr;
  h->canceller = EchoCancel_Create();
  if (!h->canceller) {
    delete h;
    return nullptr;
  }
  h->far_countdown = kFarCountdown;
  // Negative means no delay is known yet. Aec_ProcessFarend and Aec_Process choose the far-end
  // route by this sign.
  h->delay_ms = -1.0f;
  ++g_live_handles;
  APM_LOGF("[AEC] Aec_Create.\n");
  return h;
}

int Aec_Destory(VantelAecHandle* h) {
  if (!h)
    return -1;
  if (h->dump && DumpsOpen(h)) {
    CloseDumps(h);
    APM_LOGF("[AEC] dump files are closed, outer, %d, %p.\n", g_dump_number,
             static_cast<void*>(h));
  }
  // Switching dumping off leaves the streams open, so they are closed here whatever the flag says.
  CloseDumps(h);
  EchoCancel_Free(h->canceller);
  delete h;
  if (--g_live_handles <= 0) {
    g_live_handles = 0;
    g_dump_number = 0;
  }
  APM_LOGF("[AEC] Aec_Destory.\n");
  return 0;
}

int Aec_Init(VantelAecHandle* h,
             int32_t rate,
             int32_t nlp_mode,
             int32_t speex) {
  if (!Usable(h))
    return -1;
  // Comes first, so a rate the canceller refuses leaves the handle's settings as they were.
  const int r = EchoCancel_Init(h->canceller, rate, 48000);
  if (r != 0)
    return r;
  h->rate = rate;
  // This and the next two values are only recorded here; the single setters and Aec_ReInit pass
  // them to the canceller.
  h->enable_speex = speex;
  h->extended_filter = 1;
  h->delay_agnostic = 0;
  h->nlp_mode = nlp_mode;
  h->current.nlp_mode = static_cast<int16_t>(nlp_mode);
  h->current.skew_mode = 0;
  h->current.metrics_mode = 0;
  h->current.delay_logging = 1;
  ApplyConfig(h);
  switch (rate) {
    case 8000:
      h->frame_length = 80;
      h->bands = 1;
      break;
    case 16000:
      h->frame_length = 160;
      h->bands = 1;
      break;
    case 32000:
      h->frame_length = 320;
      h->bands = 2;
      break;
    // Any other rate gets the 48 kHz layout of three bands.
    default:
      h->frame_length = 480;
      h->bands = 3;
      break;
  }
  // Gives 80 samples at 8 kHz and 160 otherwise, for example 480 / 3.
  h->band_length = h->frame_length / h->bands;
  APM_LOGF("[AEC] Aec_Init.\n");

  // The leak monitor and the aligner work on one band, so they run at 8000 or 16000 Hz whatever
  // the full rate is.
  const int band_rate = h->band_length * 100;
  h->leak_monitor.rate = band_rate;
  ECLeak_reset(&h->leak_monitor);
  ECLeak_cfg(&h->leak_monitor);
  h->align.preset = 0;
  h->align.usebufrear = 0;
  h->align.orisamplerate = band_rate;
  h->align.tbiFs = band_rate;
  h->align.framelen = h->band_length;
  h->align.marginms = 30;
  ECAlign_cfg(&h->align);
  ECAlign_reset(&h->align);
  h->delay_ms = -1.0f;
  h->realigned = 0;
  h->far_buffered = 0;
  return 0;
}

int Aec_set_config(VantelAecHandle* h,
                   int32_t nlp_mode,
                   int32_t skew_mode,
                   int32_t metrics_mode,
                   int32_t delay_logging) {
  if (!Usable(h))
    return -1;
  // This field keeps the requested mode; current holds the one in the configuration, and
  // Aec_ReInit and Vantel_Aec_Process copy the request back into it.
  h->nlp_mode = nlp_mode;
  h->current.nlp_mode = static_cast<int16_t>(nlp_mode);
  h->current.skew_mode = static_cast<int16_t>(skew_mode);
  h->current.metrics_mode = static_cast<int16_t>(metrics_mode);
  h->current.delay_logging = delay_logging;
  APM_LOGF("[AEC] Aec_set_config:log %d,nlpmode %d \n", delay_logging,
           nlp_mode);
  return ApplyConfig(h);
}

// Like the other filter setters, it stores the value as well as passing it on, because Aec_ReInit
// replays the stored values after initialising the canceller again.
int Aec_SetSpeexEnabled(VantelAecHandle* h, int32_t value) {
  if (!Usable(h))
    return -1;
  h->enable_speex = value;
  return EchoCancel_SetSpeexEnabled(h->canceller, value);
}

int Aec_SetExtendedFilter(VantelAecHandle* h, int32_t value) {
  if (!Usable(h))
    return -1;
  h->extended_filter = value;
  return EchoCancel_SetExtendedFilter(h->canceller, value);
}

// Also changes the far-end route: when on, Aec_ProcessFarend feeds the aligner, and once a delay
// is known Aec_Process supplies the canceller's far frames.
int Aec_SetDelayAgnostic(VantelAecHandle* h, int32_t mode) {
  if (!Usable(h))
    return -1;
  h->delay_agnostic = mode;
  APM_LOGF("[AEC] Aec_SetDelayAgnostic:mode %d \n", mode);
  return EchoCancel_SetDelayAgnostic(h->canceller, mode);
}

int Aec_SetAlignPreset(VantelAecHandle* h, int32_t preset) {
  if (!Usable(h))
    return -1;
  if (h->align.framelen <= 0) {
    // Not initialised yet: the preset waits for Init's configuration.
    if (preset < 0 || preset > 3)
      return -2;
    h->align.preset = preset;
    return 0;
  }
  return ECAlign_SetPreset(&h->align, preset);
}

namespace webrtc {

// With a nonzero value the canceller is bypassed, and near frames are copied through until a leak
// is detected.
int IsHardAecUsed(VantelAecHandle* h, int32_t value) {
  if (!Usable(h))
    return -1;
  h->hard_aec_used = value;
  APM_LOGF("[AEC] IsHardAecUsed: %d \n", value);
  return 0;
}

}  // namespace webrtc

int Aec_SetRefinedFilter(VantelAecHandle* h, int32_t value) {
  if (!Usable(h))
    return -1;
  h->refine_filter = value;
  return EchoCancel_SetRefinedFilter(h->canceller, value);
}

int Aec_ReInitFarendBuffer(VantelAecHandle* h) {
  if (!Usable(h))
    return -1;
  APM_LOGF("[AEC] Aec_ReInitFarendBuffer.\n");
  // Until another far frame is buffered, Vantel_Aec_Process passes the near end through unchanged.
  h->far_buffered = 0;
  return EchoCancel_ResetFarend(h->canceller);
}

// Only records the request. The next Vantel_Aec_Process call that uses the canceller carries it
// out, and Aec_ReInit clears it.
int Aec_SetReinit(VantelAecHandle* h, int32_t value) {
  if (!Usable(h))
    return -1;
  h->enable_reinit = value;
  APM_LOGF("[AEC] Aec_SetReinit.\n");
  return 0;
}

int Aec_EnableAudioDump(VantelAecHandle* h, int32_t on) {
  if (!Usable(h))
    return -1;
  h->dump = on;
  EchoCancel_SetDump(h->canceller, on, h->enable_reinit);
  // Files already open are kept, so switching dumping off and on again continues the same set.
  if (on && !DumpsOpen(h) && OpenDumps(h)) {
    APM_LOGF("[AEC] dump files are created, outer, %d, %p.\n", g_dump_number,
             static_cast<void*>(h));
    ++g_dump_number;
  }
  APM_LOGF("[AEC] Aec_EnableAudioDump %d.\n", on);
  return 0;
}

int Aec_BufferFarend(VantelAecHandle* h, const float* far, int32_t count) {
  if (!Usable(h))
    return -1;
  if (!far || h->band_length <= 0 || count <= 0 || count % h->band_length ||
      count > kVantelAecMaxBand)
    return -2;
  DumpBand(h, h->far_file, far);
  DumpMarker(h, 1);
  // While hardware cancellation is in use and no leak has been found, the canceller gets no far
  // frames.
  if (!h->hard_aec_used || h->leak_detected) {
    EchoCancel_BufferFarend(h->canceller, far, h->band_length);
    h->far_buffered = 1;
  }
  // Kept even when the canceller is bypassed, so that a re-init can feed it the latest far frame.
  memcpy(h->stored_far, far, count * sizeof(float));
  h->stored_far_count = count;
  if (h->processing_started) {
    // An 8 kHz band frame has only 80 samples: average what is there.
    const int n = std::min<int>(count, kFarLevelSamples);
    float sum = 0;
    for (int i = 0; i < n; ++i)
      sum += fabsf(far[i]);
    const float l = sum / n;
    // Rises fast and falls slowly: from 1000, a frame at 2000 gives 1900, while a silent one gives
    // 900.
    h->far_level = l > h->far_level ? 0.9f * l + 0.1f * h->far_level
                                    : 0.1f * l + 0.9f * h->far_level;
    // The loud calls need not be consecutive, since a quiet one leaves the countdown where it is.
    if (h->far_level > kFarActiveLevel && h->far_countdown > 0) {
      if (--h->far_countdown == 0)
        h->far_active = 1;
    }
  }
  return 0;
}

void Aec_ReInit(VantelAecHandle* h) {
  if (!Usable(h))
    return;
  // On failure enable_reinit stays as it was, so a pending request is tried again with the next
  // frame.
  if (EchoCancel_Init(h->canceller, h->rate, 48000) != 0)
    return;
  h->far_buffered = 0;
  APM_LOGF(
      "[AEC] Aec_ReInit: enable_reinit = %d, delay_agnostic = %d, "
      "extended_filter = %d, refine_filter = %d, enable_speex = %d \n",
      h->enable_reinit, h->delay_agnostic, h->extended_filter, h->refine_filter,
      h->enable_speex);
  h->current.nlp_mode = static_cast<int16_t>(h->nlp_mode);
  ApplyConfig(h);
  EchoCancel_SetSpeexEnabled(h->canceller, h->enable_speex);
  EchoCancel_SetRefinedFilter(h->canceller, h->refine_filter);
  EchoCancel_SetExtendedFilter(h->canceller, h->extended_filter);
  EchoCancel_SetDelayAgnostic(h->canceller, h->delay_agnostic);
  // Must come before enable_reinit is cleared below, as the canceller is given the flag's value.
  EchoCancel_SetDump(h->canceller, h->dump, h->enable_reinit);
  DumpMarker(h, 3);
  h->enable_reinit = 0;
}

int Vantel_Aec_Process(VantelAecHandle* h,
                       const float* const* near,
                       int32_t bands,
                       float* const* out,
                       int32_t count,
                       int32_t delay_ms,
                       int32_t extra) {
  if (!Usable(h))
    return -1;
  if (!near || !out || h->band_length <= 0 || count <= 0 ||
      count % h->band_length || bands < 1 || bands > 3)
    return -2;
  // From now on Aec_BufferFarend tracks the far level.
  h->processing_started = 1;
  if (!h->realigned && h->far_active && h->delay_agnostic) {
    h->current.nlp_mode = 0;
  } else if (h->current.nlp_mode != h->nlp_mode) {
    h->current.nlp_mode = static_cast<int16_t>(h->nlp_mode);
    APM_LOGF("[AEC] Vantel_Aec_Process:changeback to nlpmode %d \n",
             h->nlp_mode);
    ApplyConfig(h);
  }

  const int L = h->band_length;
  if (!h->hard_aec_used || h->leak_detected) {
    if (h->enable_reinit) {
      Aec_ReInit(h);
      // The re-init marked the far end as empty. Feeding the last frame again lets this near frame
      // go through the canceller.
      if (h->stored_far_count > 0)
        Aec_BufferFarend(h, h->stored_far, h->stored_far_count);
      APM_LOGF("[AEC] Vantel_Aec_ReInit.\n");
    }
    DumpBand(h, h->near_file, near[0]);
    DumpMarker(h, 2);
    if (h->far_buffered) {
      const int r = EchoCancel_Process(h->canceller, near, bands, out, L,
                                       static_cast<int16_t>(delay_ms), extra);
      if (r != 0)
        return r;
    } else {
      // Nothing to cancel yet. The canceller still sees the frame (its
      // statistics stay live), but its output is not used: at 8 kHz it
      // would lag one frame behind the near end.
      float* scratch[3] = {h->scratch[0], h->scratch[1], h->scratch[2]};
      const int r = EchoCancel_Process(h->canceller, near, bands, scratch, L,
                                       static_cast<int16_t>(delay_ms), extra);
      if (r != 0)
        return r;
      // Callers may process in place; a band whose input and output are the same buffer needs no
      // copy.
      for (int b = 0; b < bands; ++b)
        if (out[b] != near[b])
          memcpy(out[b], near[b], L * sizeof(float));
    }
  } else {
    for (int b = 0; b < bands; ++b)
      if (out[b] != near[b])
        memcpy(out[b], near[b], L * sizeof(float));
    // leak_ms was measured on an earlier output, so the canceller takes over from the next frame.
    // The flag then stays set, and a later drop in leakage does not bring the bypass back.
    if (h->leak_ms > kHardLeakLimitMs) {
      h->leak_detected = 1;
      APM_LOGF("[AEC] hard aec have echo leak %d\n", h->leak_ms);
    }
  }
  DumpBand(h, h->out_file, out[0]);
  return 0;
}

int Aec_GetStatus(VantelAecHandle* h, AecStatus* status) {
  if (!Usable(h) || !status)
    return -1;
  EchoCancelStatistics s = {};
  EchoCancel_GetStatistics(h->canceller, &s);
  AecStatus& a = *status;
  a.delayIdx = s.delayIdx;
  a.reserved = -1;
  a.reserved_value = s.reserved_value;
  a.ecSt = s.ecSt;
  a.nlpG = s.nlpG;
  a.mdf_value = s.mdf_value;
  a.erl = s.metrics.erl.average;
  a.erle = s.metrics.erle.average;
  a.a_nlp = s.metrics.a_nlp.average;
  a.delay_logging_enabled = s.delay_logging_enabled;
  a.hard_aec_used = h->hard_aec_used;
  a.delay_agnostic_enabled = s.delay_agnostic_enabled;
  a.extended_filter_enabled = s.extended_filter_enabled;
  a.refined_filter_enabled = s.refined_filter_enabled;
  a.partition_count = s.partition_count;
  a.divN = s.divN;
  a.speex_enabled = s.speex_enabled;
  a.level = s.level;
  a.sp = s.sp;
  if (h->delay_agnostic) {
    // Far frames minus near calls: three far frames and one near call give 2.
    a.diff = h->far_count - h->process_count;
    a.del = static_cast<int32_t>(h->delay_ms);
  } else {
    a.diff = s.diff;
    a.del = -1;
  }
  a.leak = h->leak_ms;
  a.rate = h->leak_rate;
  a.coherence = s.coherence;
  a.settled = s.settled;
  return 0;
}

int Aec_ProcessFarend(VantelAecHandle* h, const float* far, int32_t count) {
  if (!Usable(h))
    return -1;
  if (!far || h->band_length <= 0 || count != h->band_length)
    return -2;
  int16_t s16[kVantelAecMaxBand];
  ToS16(far, count, s16);
  ECLeak_profar(&h->leak_monitor, s16, count);
  if (h->delay_agnostic) {
    fpcertify_copyfar(&h->align.est2.fp, &h->leak_monitor.fp);
    ECAlign_profar(&h->align, s16, count);
  }
  // Once the aligner knows the delay, Aec_Process buffers the aligned frame. Buffering here as
  // well would hand the canceller two far frames for each near one.
  if (!h->delay_agnostic || h->delay_ms < 0)
    Aec_BufferFarend(h, far, count);
  ++h->far_count;
  return 0;
}

int Aec_Process(VantelAecHandle* h,
                const float* const* near,
                int32_t bands,
                float* const* out,
                int32_t frame_length,
                int32_t delay_ms,
                int32_t extra) {
  if (!Usable(h))
    return -1;
  // frame_length counts all bands together, for example 480 for three bands of 160.
  if (!near || !out || bands < 1 || bands > 3 || h->band_length <= 0 ||
      frame_length != h->band_length * bands)
    return -2;
  const int L = h->band_length;
  if (h->delay_agnostic) {
    int16_t near16[kVantelAecMaxBand], aligned16[kVantelAecMaxBand];
    ToS16(near[0], L, near16);
    // A negative result means that no delay has been found.
    const float d = ECAlign_pronear(&h->align, aligned16, L, near16, L);
    float aligned[kVantelAecMaxBand];
    for (int i = 0; i < L; ++i)
      aligned[i] = aligned16[i];
    // Tests the delay of the previous call, so this branch and the next exclude each other. The
    // aligned frame is buffered once, or not at all while the delay stays unknown.
    if (h->delay_ms >= 0)
      Aec_BufferFarend(h, aligned, L);
    if (d >= 0 && h->delay_ms < 0) {
      EchoCancel_SetMdfParameter(h->canceller, 10);
      // Drops the far frames that were buffered without alignment before the first aligned one
      // goes in.
      Aec_ReInitFarendBuffer(h);
      if (d >= kReinitDelayMs)
        Aec_ReInit(h);
      Aec_BufferFarend(h, aligned, L);
      h->realigned = 1;
    }
    if (h->align.realign_state != kAlignNone)
      EchoCancel_NotifyRealign(h->canceller);
    // Stored last, because the tests above need the previous value to see the step from unknown to
    // known.
    h->delay_ms = d;
  }
  const int r =
      Vantel_Aec_Process(h, near, bands, out, frame_length, delay_ms, extra);
  int16_t out16[kVantelAecMaxBand];
  ToS16(out[0], L, out16);
  // Measured on the lowest output band after processing, so it covers the bypass as well as the
  // canceller.
  h->leak_result =
      static_cast<float>(ECLeak_procout(&h->leak_monitor, out16, L));
  h->leak_ms = static_cast<int32_t>(h->leak_monitor.fp.leak_ms);
  // The small term avoids a division by zero before there has been far-end activity; 50 ms of leak
  // in 1000 ms gives about 0.05.
  h->leak_rate =
      h->leak_monitor.fp.leak_ms / (h->leak_monitor.fp.far_active_ms + 0.0001f);
  ++h->process_count;
  return r;
}
