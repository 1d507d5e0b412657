/*
 * Runs the capture side of the audio processing. ProcessFrame brings microphone samples to a
 * processing rate, and BandChain splits them into bands, takes them through echo cancellation,
 * noise suppression, gain control and howling detection, and merges them again, before a last rate
 * conversion for the caller. One handle holds the module instances, settings, filter memories and
 * buffers that these steps share. Create comes first and Init must succeed before audio is
 * accepted; settings can be changed on either side of Init, with the Ensure helpers making the
 * modules needed and the Apply helpers passing stored settings on to them. Nothing here locks the
 * handle, so calls on one handle must not overlap.
 */
#include "apm/audio_processing/vantel_apm.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "apm/audio_processing/aec/howling.h"
#include "apm/audio_processing/aec/vantel_aec.h"
#include "apm/audio_processing/agc/vantel_agc.h"
#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/pcm_dump.h"
#include "apm/audio_processing/common/qmf.h"
#include "apm/audio_processing/common/sample_buffers.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/common/three_band_filter_bank.h"
#include "apm/audio_processing/ns/vantel_ns.h"
#include "base/audio/silk_resampler.h"
#include "base/rtc_base/time_utils.h"

using webrtc::AecStatus;
using webrtc::DcRemover;
using webrtc::HowlingInst;
using webrtc::IsHardAecUsed;
using webrtc::kVantelApAgcInit;
using webrtc::kVantelApBadRate;
using webrtc::kVantelApChannelCount;
using webrtc::kVantelApHowlingCreate;
using webrtc::kVantelApNsInit;
using webrtc::kVantelApNull;
using webrtc::kVantelApProcessing;
using webrtc::kVantelApResamplerAlloc;
using webrtc::kVantelApResamplerInit;
using webrtc::SampleFifo;
using webrtc::VantelAecHandle;
using webrtc::VantelAgcConfig;
using webrtc::VantelAgcInst;
using webrtc::VantelAgcStatus;
using webrtc::VantelAPConfig;
using webrtc::VantelAPHandle;
using webrtc::VantelNsInst;

namespace {

constexpr char kVersion[] = "2.0.20221024f57136c";
constexpr int kMaxCh = 2;
constexpr int kMaxBands = 3;
// Longest band of one 10 ms frame: 480 / 3 at 48 kHz, 320 / 2 at 32 kHz and 160 / 1 at 16 kHz all
// give 160; 8 kHz needs only 80.
constexpr int kBand = 160;
// Per channel, the longest frame Frame20ms can return, 20 ms at 48 kHz. Rate conversion works in
// place in buffers of this size, so it must cover the longer of the two lengths.
constexpr int kFrameBuf = 960;
// In processing frames of 10 ms, so status lines are about 5 s apart.
constexpr int kStatusEvery = 500;
// Includes the terminating null; BuildDumpPaths turns all dumps off if one path does not fit.
constexpr int kApmDumpPathMax = 128;

// Indexes both kDumpNames and the handle's dump_path, so the order here and in the name table must
// stay the same. kDumpCount has to remain last, as it is the array size.
enum DumpFile { kNear, kOut, kMeta, kAecOut, kAnsOut, kAgcGain, kDumpCount };
const char* const kDumpNames[kDumpCount] = {
    "apm_near.pcm",    "apm_out.pcm",     "apm_meta_info.pcm",
    "apm_aec_out.pcm", "apm_ans_out.pcm", "apm_agc_digital_gain.pcm"};

// Near and output frame lengths by rate; -1 for an unsupported rate.
int Frame10ms(int rate) {
  // 10 ms at 22050 Hz would be 220.5 samples, which is no whole frame, so that rate gets 20 ms
  // here. Init moves the opposite side to 20 ms as well when either near or output runs at 22050
  // Hz.
  switch (rate) {
    case 8000:
      return 80;
    case 16000:
      return 160;
    case 22050:
      return 441;  // 20 ms
    case 24000:
      return 240;
    case 32000:
      return 320;
    case 44100:
      return 441;
    case 48000:
      return 480;
  }
  return -1;
}
int Frame20ms(int rate) {
  // Used for the side facing a 22050 Hz stream, so that near and output frames span the same time:
  // 441 samples at 22050 Hz go with 960 at 48 kHz.
  switch (rate) {
    case 8000:
      return 160;
    case 16000:
      return 320;
    case 22050:
      return 441;
    case 24000:
      return 480;
    case 32000:
      return 640;
    case 44100:
      return 882;
    case 48000:
      return 960;
  }
  return -1;
}

}  // namespace

namespace webrtc {

// State of one capture stream. The raw module pointers are owned and released in VantelAP_Destroy;
// resamplers and filter banks go with the handle itself. A module slot stays null until its
// feature is first needed for that channel, and a feature switched off keeps its module for later
// use.
struct VantelAPHandle {
  VantelNsInst* ns[kMaxCh] = {};
  VantelAecHandle* aec[kMaxCh] = {};
  HowlingInst* hd[kMaxCh] = {};
  // One instance serves all channels. It exists even with gain control off, because BandChain
  // calls it on each frame it processes.
  VantelAgcInst* agc = nullptr;
  DcRemover dc[kMaxCh] = {};
  // These two queues serve only calls whose sample count is not exactly one frame. They hold
  // interleaved samples.
  SampleFifo capture_fifo;
  SampleFifo output_fifo;
  // Made by Init only where the two rates differ; ProcessFrame repeats the same comparison before
  // it uses them.
  std::unique_ptr<SilkResampler> near_rs[kMaxCh];
  std::unique_ptr<SilkResampler> out_rs[kMaxCh];
  std::unique_ptr<SilkResampler> far_rs[kMaxCh];
  std::unique_ptr<vantel_apm::ThreeBandFilterBank> bank[kMaxCh];
  // The dump taps have banks of their own, since running their signals through `bank` would mix
  // them into the filter history of the real output.
  std::unique_ptr<vantel_apm::ThreeBandFilterBank> bank_ans_dump[kMaxCh];
  std::unique_ptr<vantel_apm::ThreeBandFilterBank> bank_aec_dump[kMaxCh];
  // Two-band filter memories for 32 kHz, one pair per use: a for the split, s for the output
  // merge, d for the noise suppression dump and e for the echo cancellation dump. Sharing a pair
  // between two signals would corrupt both.
  int32_t qmf_a1[kMaxCh][6], qmf_a2[kMaxCh][6];
  int32_t qmf_s1[kMaxCh][6], qmf_s2[kMaxCh][6];
  int32_t qmf_d1[kMaxCh][6], qmf_d2[kMaxCh][6];
  int32_t qmf_e1[kMaxCh][6], qmf_e2[kMaxCh][6];

  // ans_request keeps what the caller asked for, ans_on what is in effect: external suppression
  // clears ans_on but leaves the request, so it can be restored later.
  uint8_t aec_on = 0, ans_on = 0, ans_request = 0, agc_on = 0, hd_on = 0;
  // Above zero means noise is suppressed elsewhere: ours is switched off, yet the gain control is
  // still told that the noise has been reduced.
  int32_t ext_noise = 0;
  uint8_t initialized = 0;

  // proc_rate stays 0 until Init; the helpers read that as "modules cannot be set up yet".
  int32_t near_rate = 0, far_rate = 0, out_rate = 0, proc_rate = 0;
  int32_t bands = 1, far_proc_rate = 0;
  // Samples per channel. Near and output frames can be 20 ms long, while proc_frame is always 10
  // ms.
  int32_t near_frame = 0, far_frame = 0, out_frame = 0, proc_frame = 0;
  int32_t band_len = 0;
  int32_t mics = 0, refs = 0;
  // Counts 10 ms frames that went through at least one enabled module; the howling report uses it
  // as its clock.
  int64_t frames = 0;

  int32_t nlp_mode = 4, extended = 1, delay_agnostic = 3, refined = 0;
  int32_t hw_aec = 0;
  int32_t long_frame = 1, ans_mode = 3;
  uint8_t music = 0;
  float policy_value = 1.f;

  // mic_in is the level set by the caller, mic_out the one the gain control answers with. With
  // gain control off, mic_out simply follows mic_in.
  int16_t mic_in = 210, mic_out = 210, min_level = 0, max_level = 255;
  int16_t boost_in = -1, boost_out = -1;
  int32_t agc_mode = 2;
  int16_t sat_warning = 0;
  VantelAgcConfig agc_config = {1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  int32_t hd_mode = 2;
  int32_t howling_flag = 0, hd_result = 0;
  // Value of `frames` at the last howling report, 0 when there has been none since Init.
  int64_t howling_report_frame = 0;
  float loop_delay = 0;

  // The working signal between split and synthesis, as floats in 16-bit scale, indexed by channel,
  // band and sample. Echo cancellation, noise suppression and howling detection change it in
  // place.
  float fband[kMaxCh][kMaxBands][kBand];
  // 16-bit copy of fband for the gain control; it has to be refreshed whenever the float stages
  // have changed the signal.
  int16_t sband[kMaxCh][kMaxBands][kBand];
  // Low band before DC removal, for the raw level measurement of the gain control.
  int16_t raw0[kMaxCh][kBand];
  int16_t frame_buf[kMaxCh][kFrameBuf];
  float scratch[480];
  // Gain the three-band synthesis last applied to keep a frame under full
  // scale, per channel (1: none).
  float synth_gain[kMaxCh] = {1.f, 1.f};
  // Part of an output sample still owed to the caller, carried between calls whose converted
  // length is not whole.
  double out_fraction = 0;

  uint8_t dump = 0, mirror = 0, aec_dump = 0, p204 = 0, p317 = 0;
  bool dump_paths_ok = false;
  char dump_path[kDumpCount][kApmDumpPathMax];

  AecStatus aec_status = {};
  int32_t echo_flag = 0;
  int32_t aec_frames = 0;
  int64_t aec_time_us = 0;
  VantelAgcStatus agc_status = {};
  int32_t agc_frames = 0;
  int64_t agc_time_us = 0;
  bool status_printed = false;
};

}  // namespace webrtc

namespace {

// Appends one event record to the meta dump: first an event or setting id, then its values, each
// cut to 16 bits. A call may pass at most eight values, the size of `rec`.
void Meta(VantelAPHandle* h, std::initializer_list<int> values) {
  if (!h->dump || !h->dump_paths_ok)
    return;
  int16_t rec[8];
  int n = 0;
  for (int v : values)
    rec[n++] = static_cast<int16_t>(v);
  fwrite_dg(rec, 2, n, h->dump_path[kMeta], 0, 1);
}

void DumpSamples(VantelAPHandle* h, DumpFile f, const int16_t* x, int n) {
  if (h->dump && h->dump_paths_ok)
    fwrite_dg(x, 2, n, h->dump_path[f], 0, 1);
}

int ApplyNoiseSettings(VantelAPHandle* h) {
  // Checked for all channels before any is touched, so a missing suppressor never leaves the
  // channels with different settings.
  for (int ch = 0; ch < h->mics; ++ch)
    if (!h->ns[ch])
      return kVantelApNull;
  int result = 0;
  if (h->ans_on) {
    for (int ch = 0; ch < h->mics; ++ch) {
      // The frame length is passed on only if the suppressor accepted the policy.
      result = VantelNs_set_policy(h->ns[ch], h->ans_mode, h->policy_value);
      if (result == 0)
        VantelNs_SetFrame20ms(h->ns[ch], h->long_frame);
    }
  }
  return result;
}

int ApplyAgcConfig(VantelAPHandle* h) {
  if (!h->agc)
    return kVantelApNull;
  // The whole configuration is sent each time, so any gain setting stored earlier takes effect
  // along with the one that changed.
  return Vantel_Agc_Set_Config(h->agc, h->agc_config);
}

// Creates missing suppressors; initialises all of them (`init_all`, at
// Init) or only the new ones once the handle is initialised.
int EnsureNs(VantelAPHandle* h, bool init_all) {
  // A handle created with all features off has mics at 0 until Init; the lower bound of one still
  // prepares channel 0.
  for (int ch = 0; ch < std::max<int>(1, h->mics); ++ch) {
    bool created = false;
    if (!h->ns[ch]) {
      h->ns[ch] = VantelNs_Create();
      if (!h->ns[ch]) {
        APM_LOGF("ANS creation fails.\n");
        return kVantelApNsInit;
      }
      created = true;
    }
    // Before the first Init a new suppressor is only created: there is no rate yet, and Init will
    // initialise it later. After Init nothing else would do so, which is why a new one is set up
    // here.
    const bool init = init_all || (created && h->initialized);
    if (init && h->proc_rate > 0 && VantelNs_Init(h->ns[ch], h->proc_rate)) {
      APM_LOGF("Vantel ANS initialization fails!\n");
      return kVantelApNsInit;
    }
  }
  return 0;
}

int EnsureAgc(VantelAPHandle* h) {
  if (h->agc)
    return 0;
  h->agc = Vantel_Agc_Create();
  if (!h->agc) {
    APM_LOGF("AGC Create() fails.\n");
    return kVantelApAgcInit;
  }
  // On a running handle a late instance must get its rate, levels and configuration at once;
  // otherwise Init provides them.
  if (h->initialized) {
    Vantel_Agc_Init(h->agc, h->proc_rate, h->mics, h->min_level, h->max_level,
                    h->agc_mode);
    ApplyAgcConfig(h);
  }
  return 0;
}

int Channels(const VantelAPHandle* h) {
  // mics can be 0 before Init, yet the first channel's modules must already be reachable.
  return std::max<int>(1, h->mics);
}

// Echo settings, channel by channel, each stopping at its first failure.
int ApplyEchoSettings(VantelAPHandle* h) {
  // A missing canceller is an error even while echo cancellation is off, so callers make sure of
  // the instances first.
  for (int ch = 0; ch < Channels(h); ++ch)
    if (!h->aec[ch])
      return kVantelApNull;
  int r = 0;
  // Before Init the cancellers have no rate yet; Init applies the settings.
  if (!h->aec_on || h->proc_rate <= 0)
    return 0;
  for (int ch = 0; ch < Channels(h); ++ch) {
    VantelAecHandle* a = h->aec[ch];
    if ((r = Aec_set_config(a, h->nlp_mode, 0, 0, 1)) != 0)
      continue;
    if ((r = Aec_SetSpeexEnabled(a, 1)) != 0)
      continue;
    if ((r = Aec_SetExtendedFilter(a, h->extended)) != 0)
      continue;
    if ((r = Aec_SetDelayAgnostic(a, h->delay_agnostic)) != 0)
      continue;
    if ((r = Aec_EnableAudioDump(a, h->aec_dump)) != 0)
      continue;
    if ((r = Aec_SetRefinedFilter(a, h->refined)) != 0)
      continue;
    r = IsHardAecUsed(a, h->hw_aec);
  }
  return r;
}

// Creates missing cancellers. At Init (`init_all`) every canceller is
// initialised; later only new ones are, and existing ones are marked for
// re-initialisation (`reinit`).
int EnsureAec(VantelAPHandle* h, bool init_all, bool reinit) {
  for (int ch = 0; ch < Channels(h); ++ch) {
    bool created = false;
    if (!h->aec[ch]) {
      h->aec[ch] = Aec_Create();
      if (!h->aec[ch]) {
        APM_LOGF("AEC creation fails.\n");
        return kVantelApResamplerInit;
      }
      created = true;
    }
    // Relies on proc_rate and nlp_mode being stored already; Init therefore calls this only after
    // it has taken over the new format.
    if (init_all || (created && h->initialized)) {
      if (Aec_Init(h->aec[ch], h->proc_rate, h->nlp_mode, 1) != 0) {
        APM_LOGF("Vantel AEC initialization fails!\n");
        return kVantelApResamplerInit;
      }
    } else if (reinit && !created) {
      // A canceller that was switched off has missed the frames in between, so its old state no
      // longer fits the stream. A new one has no such history.
      Aec_SetReinit(h->aec[ch], 1);
    }
  }
  return 0;
}

void ConfigureHowling(VantelAPHandle* h, HowlingInst* d) {
  // The reset comes first and howling_cfg last, so that the configuration is worked out from the
  // fields set between them.
  howling_reset(d);
  d->delaymin = 120;
  d->channels = 1;
  // The rate of the low band, not of the full signal: 48000 / 3 and 32000 / 2 are both 16000,
  // while 8 and 16 kHz are not split.
  d->samplerate = std::min<int>(h->proc_rate, 16000);
  d->workmode = h->hd_mode;
  d->alwaysdetect = 0;
  d->sensitivity = 1;
  d->longloud_mode = 1;
  d->bands = h->bands;
  howling_cfg(d);
}

// Creates missing detectors; configures all of them (`configure_all`, at
// Init) or only the new ones once the handle is initialised.
int EnsureHowling(VantelAPHandle* h, bool configure_all) {
  for (int ch = 0; ch < Channels(h); ++ch) {
    bool created = false;
    if (!h->hd[ch]) {
      h->hd[ch] = howling_create();
      if (!h->hd[ch]) {
        APM_LOGF("Howling Detection creation fails.\n");
        return kVantelApHowlingCreate;
      }
      created = true;
    }
    // A detector made before Init waits for Init to configure it, because the rate and band count
    // are not known yet.
    if (configure_all || (created && h->initialized))
      ConfigureHowling(h, h->hd[ch]);
  }
  return 0;
}

void ApplyHowlingSettings(VantelAPHandle* h) {
  // While detection is off the mode is just kept in hd_mode; it is applied when detection is
  // switched on.
  if (!h->hd_on)
    return;
  for (int ch = 0; ch < Channels(h); ++ch)
    if (!h->hd[ch])
      return;
  // The detector requires modes 1..4; others are refused here rather than
  // stopping the process at the next frame.
  if (h->hd_mode < 1 || h->hd_mode > 4)
    return;
  for (int ch = 0; ch < Channels(h); ++ch)
    howling_set_workmode(h->hd[ch], h->hd_mode);
}

void BuildDumpPaths(VantelAPHandle* h) {
  // Read once, when the handle is created; a later change of HOME does not move the dumps of an
  // existing handle.
  const char* home = getenv("HOME");
  h->dump_paths_ok = false;
  if (!home)
    return;  // no place for dumps: they stay off
  for (int f = 0; f < kDumpCount; ++f) {
    // snprintf returns the length the full path would need, so a result of 128 or more means it
    // was cut. The longest name has 24 characters and "/Documents/" 11, which leaves 92 for HOME.
    // The flag is set only after all paths fit, so one long path disables every dump.
    const int n = snprintf(h->dump_path[f], kApmDumpPathMax, "%s/Documents/%s",
                           home, kDumpNames[f]);
    if (n < 0 || n >= kApmDumpPathMax)
      return;
  }
  h->dump_paths_ok = true;
}

int PrepareResampler(std::unique_ptr<SilkResampler>* rs, int from, int to) {
  if (!*rs) {
    // The nothrow form turns lack of memory into an error code instead of an exception.
    rs->reset(new (std::nothrow) SilkResampler());
    if (!*rs) {
      APM_LOGF("resampler creation fails.\n");
      return kVantelApResamplerAlloc;
    }
  }
  // An existing resampler is reused and set up again for the new pair of rates, which also makes
  // repeated Init calls work.
  if (SilkResampler_Init(rs->get(), from, to) != 0) {
    APM_LOGF("resampler initialization fails!\n");
    return kVantelApResamplerInit;
  }
  return 0;
}

// Synthesises each channel's bands into int16 for a dump.
void DumpBands(VantelAPHandle* h,
               DumpFile f,
               std::unique_ptr<vantel_apm::ThreeBandFilterBank>* banks,
               int32_t (*qmf1)[6],
               int32_t (*qmf2)[6]) {
  if (!h->dump || !h->dump_paths_ok)
    return;
  // One 10 ms frame per channel, at most 480 samples; `inter` below holds two such channels
  // interleaved, 960.
  int16_t mono[kMaxCh][kFrameBuf / 2];
  for (int ch = 0; ch < h->mics; ++ch) {
    // The bands are merged the same way as for the real output, but with the caller's own banks
    // and filter memories, so dumping does not disturb the main signal.
    if (h->proc_rate == 48000) {
      const float* b[3] = {h->fband[ch][0], h->fband[ch][1], h->fband[ch][2]};
      float tmp[480];
      banks[ch]->Synthesis(b, h->band_len, tmp);
      float_to_s16(tmp, h->proc_frame, mono[ch]);
    } else if (h->proc_rate == 32000) {
      int16_t lo[kBand], hi[kBand];
      float_to_s16(h->fband[ch][0], h->band_len, lo);
      float_to_s16(h->fband[ch][1], h->band_len, hi);
      qmf_merge_bands(lo, hi, h->band_len, mono[ch], qmf1[ch], qmf2[ch]);
    } else {
      // At 8 and 16 kHz there is one band, which already is the whole signal.
      float_to_s16(h->fband[ch][0], h->band_len, mono[ch]);
    }
  }
  int16_t inter[kFrameBuf];
  if (h->mics == 2)
    interleave_s16(1, 2, h->proc_frame, mono[0], mono[1], inter, nullptr);
  else
    memcpy(inter, mono[0], h->proc_frame * sizeof(int16_t));
  DumpSamples(h, f, inter, h->mics * h->proc_frame);
}

// The gain control limits the low band alone to full scale; the upper
// bands added back in synthesis can take the sum past it (1-2 % on loud
// speech), where the conversion to 16 bits would clip. A frame that would
// pass kSynthCeiling is scaled whole to reach it; the gain returns to 1
// over the following frame, so no step is taken upwards.
constexpr float kSynthCeiling = 32700.f;

// `gain` carries the last factor from frame to frame, so each channel needs its own. For a peak of
// 40000 it becomes 32700 / 40000 = 0.8175 and applies to the whole frame at once; if the next
// frame fits, its samples are scaled by a ramp from 0.8175 up to 1.
void FitUnderFullScale(float* x, int n, float* gain) {
  float peak = 0;
  for (int i = 0; i < n; ++i)
    peak = std::max(peak, fabsf(x[i]));
  // A loud frame gets its factor from its own peak alone, whatever the previous gain was.
  if (peak > kSynthCeiling) {
    *gain = kSynthCeiling / peak;
    for (int i = 0; i < n; ++i)
      x[i] *= *gain;
  } else if (*gain < 1.f) {
    // The frame fits at unity; any gain between the last one and 1 keeps
    // it under the ceiling too.
    const float from = *gain, step = (1.f - from) / n;
    // Using i + 1 lets the last sample reach a gain of 1, so the following unscaled frame joins
    // without a jump.
    for (int i = 0; i < n; ++i)
      x[i] *= from + step * (i + 1);
    *gain = 1.f;
  }
}

// One processing frame per channel, in place at `offset` of the frame
// buffers.
int BandChain(VantelAPHandle* h, int offset) {
  // Logged on the first frame after each Init, when the settings in use are known, and ahead of
  // the early return so that it appears even with every feature off.
  if (!h->status_printed) {
    h->status_printed = true;
    APM_LOGF(
        "Params::SampleRate = %d, MicNum = %d, RefNum = %d, AECon = %d, "
        "NlpMode = %d, DelayAgnostic = %d, ANSon = %d, AnsMode = %d, "
        "AGCon = %d, AgcMode = %d, AdapMode = %d, TarLevel = %d, "
        "ComGain = %d, HDon = %d, ptr = %p\n",
        h->proc_rate, h->mics, h->refs, h->aec_on, h->nlp_mode,
        h->delay_agnostic, h->ans_on, h->ans_mode, h->agc_on, h->agc_mode,
        h->agc_config.gainAdaptiveMode, h->agc_config.targetLevelDbfs,
        h->agc_config.compressionGaindB, h->hd_on, static_cast<void*>(h));
  }
  // With nothing enabled the samples stay untouched in frame_buf: the caller gets them back with
  // at most a rate conversion, and neither the frame counter nor the statistics move.
  if (!h->aec_on && !h->ans_on && !h->agc_on && !h->hd_on)
    return 0;
  const bool ans = h->ans_on, agc = h->agc_on, hd = h->hd_on;
  const int L = h->band_len, B = h->bands;

  // Split.
  for (int ch = 0; ch < h->mics; ++ch) {
    // `offset` selects the 10 ms part to work on: 0, or proc_frame for the second half of a 20 ms
    // frame. Synthesis writes back to the same place.
    int16_t* x = h->frame_buf[ch] + offset;
    if (h->proc_rate == 32000) {
      int16_t lo[kBand], hi[kBand];
      qmf_split_bands(x, h->proc_frame, lo, hi, h->qmf_a1[ch], h->qmf_a2[ch]);
      for (int i = 0; i < L; ++i) {
        h->fband[ch][0][i] = lo[i];
        h->fband[ch][1][i] = hi[i];
      }
    } else if (h->proc_rate == 48000) {
      // The filter bank takes floats, so the samples are widened first.
      for (int i = 0; i < h->proc_frame; ++i)
        h->scratch[i] = x[i];
      float* b[3] = {h->fband[ch][0], h->fband[ch][1], h->fband[ch][2]};
      h->bank[ch]->Analysis(h->scratch, h->proc_frame, b);
    } else {
      for (int i = 0; i < L; ++i)
        h->fband[ch][0][i] = x[i];
    }
    // Must precede the DC removal on the next line, which overwrites the low band in place.
    float_to_s16(h->fband[ch][0], L, h->raw0[ch]);
    rmdc_procf(&h->dc[ch], h->fband[ch][0], L, h->fband[ch][0]);
    float_to_s16(h->fband[ch][0], L, h->sband[ch][0]);
    for (int b = 1; b < B; ++b)
      float_to_s16(h->fband[ch][b], L, h->sband[ch][b]);
  }

  // The stride is three per channel whatever the band count: the low band of channel 1 is always
  // sb[3]. For mono, entries 3 to 5 stay null.
  int16_t* sb[6] = {};
  for (int ch = 0; ch < h->mics; ++ch)
    for (int b = 0; b < kMaxBands; ++b)
      sb[3 * ch + b] = h->sband[ch][b];
  // With the gain control off its output is dropped below; its voice
  // analysis would only cost time.
  Vantel_Agc_SetVoiceAnalysis(h->agc, agc);
  // First of three gain control steps. This one sees the microphone signal before echo and noise
  // processing; the other two run after those stages. It also runs with gain control off.
  if (Vantel_Agc_ProcessCaptureRawAudio(h->agc, h->raw0[0],
                                        h->mics == 2 ? h->raw0[1] : nullptr, sb,
                                        B, L, 0, &h->sat_warning) != 0)
    return kVantelApProcessing;

  // The suppressor analyses the signal here, before the canceller changes it, and filters it only
  // after echo cancellation. The music decision comes from channel 0 alone and is used for both
  // channels.
  if (ans) {
    for (int ch = 0; ch < h->mics; ++ch) {
      VantelNs_Analyze(h->ns[ch], h->fband[ch][0]);
      if (ch == 0)
        h->music = static_cast<uint8_t>(VantelNs_IsMusic(h->ns[0]));
    }
  }

  if (h->aec_on) {
    for (int ch = 0; ch < h->mics; ++ch) {
      // With `mirror` set, channel 1 takes the finished result of channel 0, all bands at once,
      // and its own canceller does not run.
      if (ch == 1 && h->mirror) {
        memcpy(h->fband[1], h->fband[0], sizeof(h->fband[0]));
        break;
      }
      // The same pointers are passed as input and output, so the canceller works in place.
      float* b[3] = {h->fband[ch][0], h->fband[ch][1], h->fband[ch][2]};
      const int64_t t0 = rtc::TimeMicros();
      if (Aec_Process(h->aec[ch], b, B, b, h->proc_frame, 0, 0) != 0)
        return kVantelApProcessing;
      h->aec_time_us += rtc::TimeMicros() - t0;
      Aec_GetStatus(h->aec[ch], &h->aec_status);
      // Stays set once a channel has reported echo, until Init clears it or a frame is processed
      // with echo cancellation off.
      h->echo_flag = (h->echo_flag || h->aec_status.ecSt != 0) ? 1 : 0;
    }
    // The time summed over 500 frames is divided by 500: 100000 us in total gives a cost of 200 us
    // per frame. With two active cancellers that covers both.
    if (++h->aec_frames >= kStatusEvery) {
      const AecStatus& s = h->aec_status;
      APM_LOGF(
          "aec info - delayIdx = %d, ecSt = %d, nlpG = %0.2f, divN = %d, "
          "level = %d, diff = %d, sp = %d, del = %d, leak = %d, "
          "rate = %0.2f, ms = %d, cost = %0.2f.\n",
          s.delayIdx, s.ecSt, s.nlpG, s.divN, s.level, s.diff, s.sp, s.del,
          s.leak, s.rate, h->music, h->aec_time_us / double(kStatusEvery));
      h->aec_frames = 0;
      h->aec_time_us = 0;
    }
  } else {
    h->echo_flag = 0;
  }
  // Also written with echo cancellation off; it then holds the input after DC removal.
  DumpBands(h, kAecOut, h->bank_aec_dump, h->qmf_e1, h->qmf_e2);

  if (h->ans_on) {
    for (int ch = 0; ch < h->mics; ++ch) {
      // The copy is needed again, as only channel 0 has been through the suppressor since the echo
      // stage.
      if (ch == 1 && h->mirror) {
        memcpy(h->fband[1], h->fband[0], sizeof(h->fband[0]));
        break;
      }
      float* b[3] = {h->fband[ch][0], h->fband[ch][1], h->fband[ch][2]};
      if (VantelNs_Process(h->ns[ch], b, B, b) != 0)
        return kVantelApProcessing;
    }
    DumpBands(h, kAnsOut, h->bank_ans_dump, h->qmf_d1, h->qmf_d2);
  }

  // The 16-bit copy still holds the signal from before the echo and noise stages, so it is renewed
  // before the gain control reads it.
  for (int ch = 0; ch < h->mics; ++ch)
    for (int b = 0; b < B; ++b)
      float_to_s16(h->fband[ch][b], L, h->sband[ch][b]);
  const int64_t t0 = rtc::TimeMicros();
  // True if either our suppressor or an external one has worked on the signal.
  const int noise_flag = h->ans_on || h->ext_noise > 0;
  if (Vantel_Agc_AnalyzeCaptureAudio(h->agc, sb, B, L, noise_flag) != 0)
    return kVantelApProcessing;
  // Works in place on the 16-bit copy. The music decision is withheld, passed as 0, when the
  // suppressor is in mode 3.
  if (Vantel_Agc_ProcessCaptureAudio(
          h->agc, sb, sb, B, L, h->mic_in, &h->mic_out, h->boost_in,
          &h->boost_out, h->echo_flag, h->ans_mode == 3 ? 0 : h->music) != 0)
    return kVantelApProcessing;
  h->agc_time_us += rtc::TimeMicros() - t0;
  // Only here does the gain control's result reach the signal. With it off, fband keeps the
  // samples from before it, and both levels are handed back unchanged.
  if (agc) {
    for (int ch = 0; ch < h->mics; ++ch)
      for (int b = 0; b < B; ++b)
        for (int i = 0; i < L; ++i)
          h->fband[ch][b][i] = h->sband[ch][b][i];
  } else {
    h->mic_out = h->mic_in;
    h->boost_out = h->boost_in;
  }

  Vantel_Agc_GetStatus(h->agc, &h->agc_status);
  if (h->agc_frames >= kStatusEvery && h->agc_config.compressionGaindB != 0) {
    const VantelAgcStatus& s = h->agc_status;
    APM_LOGF(
        "vantel agc status, cost = %0.2f, curMicLevel = %d, "
        "rawDataLeveldB = %0.2f, procdDataLeveldB = %0.2f, comGain = %d, "
        "noisyDataLeveldB = %0.1f / %0.1f, babbleLeveldB = %0.2f, "
        "speechReliable = %d, olp = %0.4f.\n",
        h->agc_time_us / double(kStatusEvery), s.curMicLevel, s.rawDataLeveldB,
        s.procdDataLeveldB, s.comGain, s.noisyDataLeveldB, s.outputNoiseLeveldB,
        s.babbleLeveldB, s.speechReliable, s.olp);
    h->agc_frames = 0;
    h->agc_time_us = 0;
  } else {
    ++h->agc_frames;
  }
  if (h->dump && h->dump_paths_ok) {
    int16_t gain[kFrameBuf];
    // The gain is repeated for the length of the frame, so this single-channel track runs at the
    // processing rate. It is scaled by 1000 to keep three decimals: a comGain of 2 is written as
    // 2000.
    for (int i = 0; i < h->proc_frame; ++i)
      gain[i] = static_cast<int16_t>(h->agc_status.comGain * 1000);
    DumpSamples(h, kAgcGain, gain, h->proc_frame);
  }
  // Advanced before the howling check, so a report can never carry frame 0, the value that stands
  // for "no report yet".
  ++h->frames;

  if (hd) {
    int result = 0;
    for (int ch = 0; ch < h->mics; ++ch) {
      float* b[3] = {h->fband[ch][0], h->fband[ch][1], h->fband[ch][2]};
      result = howling_proc2(h->hd[ch], b, L, b);
    }
    h->loop_delay = howling_get_delay(h->hd[0]);
    // hd_result still holds the previous frame's result here. A report needs a non-zero result
    // now, a previous result other than 2, and 400 frames, or 4 s, since the last report: after
    // one at frame 1000 the next can come at frame 1400. The flag is raised for that single frame.
    if (h->hd_result == 2 || result == 0 ||
        (h->howling_report_frame != 0 &&
         h->frames - h->howling_report_frame < 400)) {
      h->howling_flag = 0;
    } else {
      h->howling_flag = 1;
      h->howling_report_frame = h->frames;
      APM_LOGF("Howling info howling happened at %0.2fs,loopdelayms %0.2fs\n",
               h->frames / 100.0, h->loop_delay);
    }
    // Stored after the test above, which depends on the older value.
    h->hd_result = result;
    if (h->frames % kStatusEvery == 0) {
      AecStatus s = {};
      Aec_GetStatus(h->hd[0]->aec, &s);
      APM_LOGF(
          "Howling info - delayIdx = %d, nlpG = %0.2f, divN = %d, "
          "del = %d, leak = %d\n",
          s.delayIdx, s.nlpG, s.divN, s.del, s.leak);
      h->aec_time_us = 0;
    }
  }

  // Synthesis.
  for (int ch = 0; ch < h->mics; ++ch) {
    int16_t* x = h->frame_buf[ch] + offset;
    if (h->proc_rate == 48000) {
      const float* b[3] = {h->fband[ch][0], h->fband[ch][1], h->fband[ch][2]};
      h->bank[ch]->Synthesis(b, L, h->scratch);
      // Must run on the floats, before the conversion to 16 bits, where anything over full scale
      // would already be lost.
      FitUnderFullScale(h->scratch, h->proc_frame, &h->synth_gain[ch]);
      float_to_s16(h->scratch, h->proc_frame, x);
    } else if (h->proc_rate == 32000) {
      int16_t lo[kBand], hi[kBand];
      float_to_s16(h->fband[ch][0], L, lo);
      float_to_s16(h->fband[ch][1], L, hi);
      // Uses the s memories, kept apart from those of the split and of the dumps.
      qmf_merge_bands(lo, hi, L, x, h->qmf_s1[ch], h->qmf_s2[ch]);
    } else {
      float_to_s16(h->fband[ch][0], L, x);
    }
  }
  return 0;
}

bool Uses22050(const VantelAPHandle* h) {
  // Must agree with the choice of 20 ms frames in Init, since ProcessFrame takes it as the sign
  // that a frame holds two processing frames.
  return h->near_rate == 22050 || h->out_rate == 22050;
}

// Takes mics * near_frame interleaved samples and writes mics * out_frame. Example with 22050 Hz
// in and 48 kHz out: 441 samples become 640 at 32 kHz, BandChain runs on two parts of 320, and the
// result is converted to 960.
int ProcessFrame(VantelAPHandle* h, const int16_t* in, int16_t* out) {
  // The caller's frame is near_frame samples per channel.
  DumpSamples(h, kNear, in, h->mics * h->near_frame);
  if (h->mics == 2)
    interleave_s16(2, 1, 2 * h->near_frame, in, nullptr, h->frame_buf[0],
                   h->frame_buf[1]);
  else
    memcpy(h->frame_buf[0], in, h->near_frame * sizeof(int16_t));
  // Input and output are the same buffer, which has room for either length.
  if (h->near_rate != h->proc_rate) {
    for (int ch = 0; ch < h->mics; ++ch)
      if (SilkResampler_Process(h->near_rs[ch].get(), h->frame_buf[ch],
                                h->frame_buf[ch], h->near_frame) != 0) {
        APM_LOGF("something wrong when resampling.");
        return kVantelApProcessing;
      }
  }
  // BandChain handles exactly 10 ms, so a 20 ms frame takes two passes, in time order because the
  // filters carry state from one to the next.
  const int runs = Uses22050(h) ? 2 : 1;
  for (int r = 0; r < runs; ++r) {
    if (BandChain(h, r * h->proc_frame) != 0) {
      APM_LOGF("something wrong when processing capture audio.");
      return kVantelApProcessing;
    }
  }
  if (h->out_rate != h->proc_rate) {
    // Both passes are converted together, as one block.
    for (int ch = 0; ch < h->mics; ++ch)
      if (SilkResampler_Process(h->out_rs[ch].get(), h->frame_buf[ch],
                                h->frame_buf[ch], runs * h->proc_frame) != 0) {
        APM_LOGF("something wrong when resampling.");
        return kVantelApProcessing;
      }
  }
  if (h->mics == 2)
    interleave_s16(1, 2, h->out_frame, h->frame_buf[0], h->frame_buf[1], out,
                   nullptr);
  else
    memcpy(out, h->frame_buf[0], h->out_frame * sizeof(int16_t));
  DumpSamples(h, kOut, out, h->mics * h->out_frame);
  return 0;
}

}  // namespace

const char* VantelAP_GetVersion() {
  return kVersion;
}

int VantelAP_SetLogCallback(void (*sink)(const char*, int)) {
  return ApmLog_SetCallback(sink);
}

// Makes the modules of the enabled features for one channel; Init adds those of a second
// microphone and gives all of them their rate. Returns null on failure, with everything made so
// far released again.
VantelAPHandle* VantelAP_Create(uint8_t aec_on,
                                uint8_t ans_on,
                                uint8_t agc_on,
                                uint8_t hd_on) {
  VantelAPHandle* h = new (std::nothrow) VantelAPHandle();
  if (!h) {
    APM_LOGF("Create:: malloc fails.\n");
    return nullptr;
  }
  h->aec_on = aec_on ? 1 : 0;
  h->hd_on = hd_on ? 1 : 0;
  h->refs = aec_on ? 1 : 0;
  h->ans_on = h->ans_request = ans_on ? 1 : 0;
  h->agc_on = agc_on ? 1 : 0;
  // Provisional: Init replaces it with the real number of microphones.
  h->mics = (aec_on || ans_on || agc_on || hd_on) ? 1 : 0;
  if (h->aec_on) {
    h->aec[0] = Aec_Create();
    if (!h->aec[0]) {
      APM_LOGF("AEC creation fails.\n");
      VantelAP_Destroy(h);
      return nullptr;
    }
  }
  if (h->ans_on) {
    h->ns[0] = VantelNs_Create();
    if (!h->ns[0]) {
      APM_LOGF("ANS creation fails.\n");
      VantelAP_Destroy(h);
      return nullptr;
    }
  }
  // Made whatever agc_on says, because the band chain uses it for levels and status even when its
  // output is dropped.
  h->agc = Vantel_Agc_Create();
  if (!h->agc) {
    APM_LOGF("AGC creation fails.\n");
    VantelAP_Destroy(h);
    return nullptr;
  }
  if (h->hd_on) {
    h->hd[0] = howling_create();
    if (!h->hd[0]) {
      APM_LOGF("Howling Detection creation fails.\n");
      VantelAP_Destroy(h);
      return nullptr;
    }
  }
  SampleFifo_Clear(&h->capture_fifo);
  h->capture_fifo.read = h->capture_fifo.write = 0;
  SampleFifo_Clear(&h->output_fifo);
  h->output_fifo.read = h->output_fifo.write = 0;
  BuildDumpPaths(h);
  APM_LOGF("VantelAPM(Addr:%p) Create.\n", static_cast<void*>(h));
  APM_LOGF("VantelAPM Version: %s.\n", kVersion);
  return h;
}

// Sets the stream format and can be called again to change it. Frame lengths and rates follow from
// the near and output rates; a rate that Frame10ms does not know is refused before the handle is
// changed.
int VantelAP_Init(VantelAPHandle* h,
                  int32_t mics,
                  int32_t refs,
                  int32_t near_rate,
                  int32_t far_rate,
                  int32_t out_rate) {
  if (!h)
    return kVantelApNull;
  // Everything is checked before anything is stored.
  int near_frame, out_frame;
  // If either side is 22050 Hz, both use 20 ms frames: 48 kHz in and 22050 Hz out gives 960 and
  // 441 samples.
  if (out_rate == 22050) {
    near_frame = Frame20ms(near_rate);
    out_frame = 441;
    if (Frame10ms(out_rate) < 0)
      out_frame = -1;
  } else if (near_rate == 22050) {
    near_frame = 441;
    out_frame = Frame20ms(out_rate);
  } else {
    near_frame = Frame10ms(near_rate);
    out_frame = Frame10ms(out_rate);
  }
  if (near_frame < 0) {
    APM_LOGF(
        "sampling rate [%d] is not supported for near channel "
        "currently.\n",
        near_rate);
    return kVantelApBadRate;
  }
  if (out_frame < 0) {
    APM_LOGF(
        "sampling rate [%d] is not supported for out channel "
        "currently.\n",
        out_rate);
    return kVantelApBadRate;
  }
  // The lower of the two rates decides, since content above it could not be in both input and
  // output. 44100 in with 16000 out runs at 16000; 22050 and 24000 are raised to 32000, and 44100
  // to 48000.
  const int low = std::min(near_rate, out_rate);
  const int proc_rate = low == 8000    ? 8000
                        : low == 16000 ? 16000
                        : low <= 32000 ? 32000
                                       : 48000;
  const int bands = proc_rate == 48000 ? 3 : proc_rate == 32000 ? 2 : 1;
  const int far_frame = far_rate == 22050 ? 441 : Frame10ms(far_rate);
  if (far_frame < 0) {
    APM_LOGF(
        "sampling rate [%d] is not supported for far channel "
        "currently.\n",
        far_rate);
    return kVantelApBadRate;
  }
  if (mics < 1 || mics > kMaxCh || refs < 0 || refs > kMaxCh) {
    APM_LOGF(
        "The number of both microphone and reference channel shall be "
        "not greater than %d.\n",
        kMaxCh);
    return kVantelApChannelCount;
  }
  const int proc_frame = proc_rate / 100;
  const int far_proc_rate = proc_rate == 8000 ? 8000 : 16000;

  // Sub-modules are prepared before the handle takes the new settings, so
  // that a failure leaves the earlier configuration usable.
  for (int ch = 0; ch < mics; ++ch) {
    // Equal rates need no resampler, and ProcessFrame then skips the conversion by the same test.
    if (proc_rate != near_rate) {
      const int r = PrepareResampler(&h->near_rs[ch], near_rate, proc_rate);
      if (r)
        return r;
    }
    if (proc_rate != out_rate) {
      const int r = PrepareResampler(&h->out_rs[ch], proc_rate, out_rate);
      if (r)
        return r;
    }
  }
  // The far signal may pass unconverted only at 8 or 16 kHz. At 32000 it needs converting to 16000
  // even if the processing rate is 32000 too.
  if (!(proc_rate == far_rate && (far_rate == 16000 || far_rate == 8000))) {
    for (int ch = 0; ch < refs; ++ch) {
      const int r = PrepareResampler(&h->far_rs[ch], far_rate, far_proc_rate);
      if (r)
        return r;
    }
  }

  // From here until the end the handle refuses audio. If a module fails below, it stays that way
  // until a later Init succeeds.
  h->initialized = 0;
  h->mics = mics;
  h->refs = refs;
  h->near_rate = near_rate;
  h->far_rate = far_rate;
  h->out_rate = out_rate;
  h->proc_rate = proc_rate;
  h->bands = bands;
  h->near_frame = near_frame;
  h->out_frame = out_frame;
  h->far_frame = far_frame;
  h->proc_frame = proc_frame;
  h->band_len = proc_frame / bands;
  h->far_proc_rate = far_proc_rate;
  // Samples left in the queues belong to the old rate and channel count and must not reach the new
  // stream.
  SampleFifo_Clear(&h->capture_fifo);
  h->capture_fifo.read = h->capture_fifo.write = 0;
  SampleFifo_Clear(&h->output_fifo);
  h->output_fifo.read = h->output_fifo.write = 0;
  h->out_fraction = 0;

  h->howling_report_frame = 0;
  // The Ensure helpers read mics, proc_rate and bands from the handle, so they run only after
  // these are stored; settings follow once each module is initialised.
  if (h->aec_on) {
    const int r = EnsureAec(h, true, false);
    if (r)
      return r;
    ApplyEchoSettings(h);
  }
  if (h->ans_on) {
    const int r = EnsureNs(h, true);
    if (r)
      return r;
    ApplyNoiseSettings(h);
  }
  if (!h->agc) {
    h->agc = Vantel_Agc_Create();
    if (!h->agc) {
      APM_LOGF("AGC Create() fails.\n");
      return kVantelApAgcInit;
    }
  }
  // Done even with gain control off, as BandChain needs a working instance on every frame it
  // processes.
  if (Vantel_Agc_Init(h->agc, proc_rate, mics, h->min_level, h->max_level,
                      h->agc_mode) != 0) {
    APM_LOGF("Vantel AGC initialization fails!\n");
    return kVantelApAgcInit;
  }
  ApplyAgcConfig(h);
  if (h->hd_on) {
    const int r = EnsureHowling(h, true);
    if (r)
      return r;
  }
  for (int ch = 0; ch < mics; ++ch) {
    h->dc[ch].channels = 1;
    rmdc_reset(&h->dc[ch]);
    // Only 48 kHz uses three bands. The banks are built once for 480-sample frames and kept for
    // later Inits.
    if (proc_rate == 48000) {
      if (!h->bank[ch])
        h->bank[ch] = std::make_unique<vantel_apm::ThreeBandFilterBank>(480);
      if (!h->bank_ans_dump[ch])
        h->bank_ans_dump[ch] =
            std::make_unique<vantel_apm::ThreeBandFilterBank>(480);
      if (!h->bank_aec_dump[ch])
        h->bank_aec_dump[ch] =
            std::make_unique<vantel_apm::ThreeBandFilterBank>(480);
    }
  }
  for (float& g : h->synth_gain)
    g = 1.f;
  // Cleared so that no tail of an earlier stream sounds at the start of the new one.
  memset(h->qmf_a1, 0, sizeof(h->qmf_a1));
  memset(h->qmf_a2, 0, sizeof(h->qmf_a2));
  memset(h->qmf_s1, 0, sizeof(h->qmf_s1));
  memset(h->qmf_s2, 0, sizeof(h->qmf_s2));
  memset(h->qmf_d1, 0, sizeof(h->qmf_d1));
  memset(h->qmf_d2, 0, sizeof(h->qmf_d2));
  memset(h->qmf_e1, 0, sizeof(h->qmf_e1));
  memset(h->qmf_e2, 0, sizeof(h->qmf_e2));
  h->aec_status = {};
  h->aec_frames = 0;
  h->aec_time_us = 0;
  h->echo_flag = 0;
  h->howling_flag = 0;
  h->hd_result = 0;
  h->agc_status = {};
  // Starting values shown by the status until the first processed frame replaces them.
  h->agc_status.curMicLevel = 180;
  h->agc_status.rawDataLeveldB = h->agc_status.procdDataLeveldB =
      h->agc_status.noisyDataLeveldB = h->agc_status.outputNoiseLeveldB =
          h->agc_status.babbleLeveldB = -50.f;
  h->ext_noise = 0;
  h->agc_frames = 0;
  h->agc_time_us = 0;
  h->status_printed = false;
  // Set last: from now on audio is accepted, and modules made by a later SetConfig are initialised
  // on the spot.
  h->initialized = 1;
  // The rates are divided by 10 to fit 16 bits: 48000 would not, 4800 does.
  Meta(h, {2, mics, refs, near_rate / 10, far_rate / 10, out_rate / 10});
  APM_LOGF("VantelAP(Addr:%p) Init.\n", static_cast<void*>(h));
  return 0;
}

// The type behind `value` depends on the id: one byte for switches, an int16 or int32 for numbers,
// or a whole VantelAPConfig for 501. The caller must pass a pointer to at least that many bytes.
int VantelAP_SetConfig(VantelAPHandle* h, int32_t id, const void* value) {
  if (!h)
    return kVantelApNull;
  if (!value)
    return kVantelApNull;
  // Switches look at the first byte alone, so an int32 of 256 in little-endian order counts as
  // off.
  const uint8_t byte = *static_cast<const uint8_t*>(value);
  auto i32 = [value] {
    int32_t v;
    // Copied rather than dereferenced, so `value` need not be aligned.
    memcpy(&v, value, sizeof(v));
    return v;
  };
  auto i16 = [value] {
    int16_t v;
    memcpy(&v, value, sizeof(v));
    return v;
  };
  // Stores one field of the gain configuration and sends the whole of it to the gain control. With
  // `when_changed` an equal value ends here; without it the configuration is sent again even if
  // nothing changed.
  auto agc_word = [&](int16_t* word, int16_t v, bool when_changed) {
    if (when_changed && *word == v)
      return 0;
    *word = v;
    Meta(h, {id, v});
    return h->agc ? Vantel_Agc_Set_Config(h->agc, h->agc_config)
                  : static_cast<int>(kVantelApNull);
  };
  switch (id) {
    case 101: {
      const uint8_t on = byte ? 1 : 0;
      if (on == h->aec_on)
        return 0;
      Meta(h, {id, on});
      // Switching off only clears the flag; the cancellers are kept for the next time.
      if (!on) {
        h->aec_on = 0;
        return 0;
      }
      // aec_on is raised only after this succeeds, so the band chain never meets a missing
      // canceller.
      const int r = EnsureAec(h, false, true);
      if (r)
        return r;
      h->aec_on = 1;
      return ApplyEchoSettings(h);
    }
    case 102:
    case 103:
    case 104:
    case 105: {
      // Stored and applied only while echo cancellation runs.
      if (!h->aec_on)
        return 0;
      const int32_t v = i32();
      int32_t* field = id == 102   ? &h->nlp_mode
                       : id == 103 ? &h->delay_agnostic
                       : id == 104 ? &h->extended
                                   : &h->refined;
      if (*field == v)
        return 0;
      *field = v;
      Meta(h, {id, v});
      return ApplyEchoSettings(h);
    }
    case 106:
      return 0;
    case 107: {
      const uint8_t on = byte ? 1 : 0;
      // The value is kept even while echo cancellation is off; ApplyEchoSettings hands it over
      // when cancellation is switched on.
      if (on != h->aec_dump) {
        h->aec_dump = on;
        Meta(h, {id, on});
      }
      if (h->aec_on)
        for (int ch = 0; ch < kMaxCh; ++ch)
          if (h->aec[ch])
            Aec_EnableAudioDump(h->aec[ch], on);
      return 0;
    }
    case 108: {
      const int32_t v = byte ? 1 : 0;
      if (v != h->hw_aec) {
        h->hw_aec = v;
        Meta(h, {id, v});
      }
      if (h->aec_on)
        for (int ch = 0; ch < kMaxCh; ++ch)
          if (h->aec[ch])
            IsHardAecUsed(h->aec[ch], v);
      return 0;
    }
    case 205:
    case 401: {
      const uint8_t on = byte ? 1 : 0;
      if (on != h->hd_on)
        Meta(h, {id, on});
      if (on) {
        const int r = EnsureHowling(h, false);
        if (r)
          return r;
      }
      // Has to be set before the next call, which does nothing while detection is marked off.
      h->hd_on = on;
      ApplyHowlingSettings(h);
      return 0;
    }
    case 403: {
      const int32_t v = i32();
      if (v < 1 || v > 4) {
        // The detector knows modes 1..4 only.
        APM_LOGF("howling detector mode %d refused.\n", v);
        return -1;
      }
      h->hd_mode = v;
      Meta(h, {id, v});
      ApplyHowlingSettings(h);
      return 0;
    }
    case 201: {
      const uint8_t on = byte ? 1 : 0;
      // Both flags are compared because they differ while external suppression is active: the
      // request can be 1 with ans_on at 0.
      if (on == h->ans_request && on == h->ans_on)
        return 0;
      Meta(h, {id, on});
      if (!on) {
        h->ans_on = h->ans_request = 0;
        return 0;
      }
      if (h->ext_noise > 0)
        return 0;  // external suppression wins
      int r = EnsureNs(h, false);
      if (r)
        return r;
      h->ans_on = h->ans_request = 1;
      return ApplyNoiseSettings(h);
    }
    case 202: {
      const int32_t v = i32();
      if (v == h->ans_mode)
        return 0;
      // Kept for later if suppression is off; switching it on applies the stored mode.
      h->ans_mode = v;
      Meta(h, {id, v});
      return h->ans_on ? ApplyNoiseSettings(h) : 0;
    }
    case 203: {
      const int32_t v = byte ? 1 : 0;
      if (v == h->long_frame)
        return 0;
      h->long_frame = v;
      Meta(h, {id, v});
      if (h->ans_on)
        for (int ch = 0; ch < h->mics; ++ch)
          VantelNs_SetFrame20ms(h->ns[ch], v);
      return 0;
    }
    case 204:
      if (byte != h->p204) {
        h->p204 = byte;
        Meta(h, {id, byte});
      }
      return 0;
    case 206: {
      h->ext_noise = i32();
      Meta(h, {id, h->ext_noise});
      // With a request of 1, a value of 3 turns our suppressor off and a later 0 turns it on
      // again, without a new call of id 201.
      h->ans_on = (h->ans_request && h->ext_noise <= 0) ? 1 : 0;
      return 0;
    }
    case 301: {
      // Off needs no module work: the instance keeps running and BandChain ignores its output.
      const uint8_t on = byte ? 1 : 0;
      if (on) {
        const int r = EnsureAgc(h);
        if (r)
          return r;
      }
      if (on != h->agc_on) {
        h->agc_on = on;
        Meta(h, {id, on});
        return ApplyAgcConfig(h);
      }
      return 0;
    }
    case 302: {
      // Any value other than 1 selects mode 2.
      h->agc_mode = i32() == 1 ? 1 : 2;
      Meta(h, {id, h->agc_mode});
      if (!h->agc)
        return kVantelApNull;
      if (!h->initialized)
        return 0;
      // The mode is an argument of the gain control's initialisation, so changing it restarts the
      // module, and the configuration is sent again afterwards. Before Init the stored value is
      // enough.
      const int r = Vantel_Agc_Init(h->agc, h->proc_rate, h->mics, h->min_level,
                                    h->max_level, h->agc_mode);
      ApplyAgcConfig(h);
      return r;
    }
    case 303:
      return agc_word(&h->agc_config.targetLevelDbfs, i16(), false);
    case 304:
      return agc_word(&h->agc_config.compressionGaindB, i16(), false);
    case 305:
      return agc_word(&h->agc_config.limiterEnable, byte, false);
    case 306:
      return agc_word(&h->agc_config.gainAdaptiveMode, i16(), false);
    case 307:
      h->mic_in = i16();
      Meta(h, {id, h->mic_in});
      return 0;
    case 309:
      // This and the maximum below are only stored; they reach the gain control the next time it
      // is initialised, by Init or by id 302.
      h->min_level = i16();
      Meta(h, {id, h->min_level});
      return 0;
    case 310:
      h->max_level = i16();
      Meta(h, {id, h->max_level});
      return 0;
    case 311:
      return agc_word(&h->agc_config.boostIsAvailable, byte, true);
    case 312:
      h->boost_in = i16();
      Meta(h, {id, h->boost_in});
      return 0;
    case 314:
      return agc_word(&h->agc_config.minBoostLevel, i16(), true);
    case 315:
      return agc_word(&h->agc_config.maxBoostLevel, i16(), true);
    case 316:
      return agc_word(&h->agc_config.boostLevelStep, i16(), true);
    case 317:
      if (byte != h->p317) {
        h->p317 = byte;
        if (h->agc)
          Meta(h, {id, byte});
      }
      return 0;
    case 318:
      return agc_word(&h->agc_config.historyBoostLevel, i16(), true);
    case 319:
      return agc_word(&h->agc_config.historyMicLevel, i16(), true);
    case 320:
      return agc_word(&h->agc_config.historyDigitalGain, i16(), true);
    // Sets many options at once. All values are stored first, then modules are made, then settings
    // applied. The first error skips the remaining steps, but the stored values and switches stay
    // as given.
    case 501: {
      VantelAPConfig c;
      memcpy(&c, value, sizeof(c));
      h->aec_on = c.AECon ? 1 : 0;
      h->ans_on = h->ans_request = c.ANSon ? 1 : 0;
      h->agc_on = c.AGCon ? 1 : 0;
      h->nlp_mode = c.NlpMode;
      h->delay_agnostic = c.DelayAgnostic;
      h->extended = c.extendedFilter;
      h->refined = c.refinedFilter;
      h->ans_mode = c.AnsMode;
      h->long_frame = c.longFrame;
      h->agc_mode = c.AgcMode;
      h->agc_config.targetLevelDbfs = static_cast<int16_t>(c.targetLevelDbfs);
      h->agc_config.compressionGaindB =
          static_cast<int16_t>(c.compressionGaindB);
      h->agc_config.limiterEnable = static_cast<int16_t>(c.limiterEnable);
      h->agc_config.gainAdaptiveMode = static_cast<int16_t>(c.gainAdaptiveMode);
      int r = 0;
      if (h->aec_on)
        r = EnsureAec(h, false, false);
      if (!r && h->ans_on)
        r = EnsureNs(h, false);
      if (!r)
        r = EnsureAgc(h);
      if (!r && h->aec_on)
        r = ApplyEchoSettings(h);
      if (!r && h->ans_on)
        r = ApplyNoiseSettings(h);
      if (!r)
        r = ApplyAgcConfig(h);
      if (r)
        APM_LOGF("VantelAPM configuration is not set fully!");
      return r;
    }
    case 502: {
      const uint8_t on = byte ? 1 : 0;
      if (on == h->dump)
        return 0;
      // Set before the Meta call, which writes nothing while dumping is off.
      h->dump = on;
      if (on)
        Meta(h, {502, 1});
      else
        fclose_all_dg();
      return 0;
    }
    case 505: {
      const uint8_t on = byte ? 1 : 0;
      if (on != h->mirror) {
        h->mirror = on;
        Meta(h, {id, on});
      }
      return 0;
    }
    default:
      // An unknown id is logged but not treated as an error.
      APM_LOGF("Check the params ID, %d is not supported!\n", id);
      return 0;
  }
}

// `count` and `out_count` are samples over all channels. One exact frame is processed directly;
// other sizes go through the queues, and output may then come later than its input.
int VantelAP_ProcessCaptureAudio(VantelAPHandle* h,
                                 const int16_t* in,
                                 int32_t count,
                                 int16_t* out,
                                 int32_t* out_count) {
  if (!h) {
    APM_LOGF("the pointer to struct VantelAPHandle is not valid.\n");
    return kVantelApNull;
  }
  if (!in || !out || !out_count) {
    APM_LOGF("the pointer to audio is not valid.\n");
    return kVantelApNull;
  }
  // Also protects the divisions by mics and near_rate below, which are non-zero once Init has
  // succeeded.
  if (!h->initialized) {
    APM_LOGF(
        "APM initialization fails, VantelAP_ProcessCaptureAudio() "
        "doesn't process near and return out signal\n");
    return kVantelApBadRate;
  }
  Meta(h, {5, count});
  // The common case: no queue, no extra delay, and output straight into the caller's buffer.
  if (count == h->mics * h->near_frame) {
    const int r = ProcessFrame(h, in, out);
    if (r)
      return r;
    *out_count = h->mics * h->out_frame;
    return 0;
  }
  // Whole frames per channel only, so stereo never loses its pairing.
  if (count < 0 || count % h->mics != 0) {
    APM_LOGF("sample count %d is not a whole number of frames.\n", count);
    return kVantelApProcessing;
  }
  if (putinbuf_loop(&h->capture_fifo, in, count) != 0) {
    APM_LOGF("capture buffer cannot take %d samples.\n", count);
    return kVantelApProcessing;
  }
  const int near_len = h->mics * h->near_frame;
  const int out_len = h->mics * h->out_frame;
  int16_t frame_in[2 * kFrameBuf], frame_out[2 * kFrameBuf];
  // Runs zero or more times per call: 700 mono samples at 48 kHz give one frame of 480 and leave
  // 220 for the next call.
  while (SampleFifo_Count(&h->capture_fifo) >= near_len) {
    SampleFifo_Read(&h->capture_fifo, frame_in, near_len);
    const int r = ProcessFrame(h, frame_in, frame_out);
    if (r)
      return r;
    if (putinbuf_loop(&h->output_fifo, frame_out, out_len) != 0) {
      APM_LOGF("output buffer overflow.\n");
      return kVantelApProcessing;
    }
  }
  // Output frames per channel, carrying the fraction between calls.
  const int frames_in = count / h->mics;
  int frames_out = frames_in;
  if (h->near_rate != h->out_rate) {
    const double exact = double(h->out_rate) * frames_in / h->near_rate;
    frames_out = static_cast<int>(exact);
    const double frac = exact - frames_out;
    // Ignores rounding residue of the division, which would otherwise add up over many calls.
    if (frac > 0.000001)
      h->out_fraction += frac;
    // The small tolerance lets a sum that rounding left just below 1 count as a whole sample.
    if (h->out_fraction >= 1.0 - 1e-9) {
      ++frames_out;
      h->out_fraction -= 1.0;
    }
  }
  const int want = frames_out * h->mics;
  if (SampleFifo_Count(&h->output_fifo) >= want) {
    SampleFifo_Read(&h->output_fifo, out, want);
    *out_count = want;
  } else {
    // Too little output is ready yet, so the caller gets silence and a count of 0. `out` must have
    // room for `want` samples in this case too.
    memset(out, 0, want * sizeof(int16_t));
    *out_count = 0;
  }
  return 0;
}

int VantelAP_GetDelayUs(const VantelAPHandle* h) {
  if (!h || !h->initialized || !h->ans_on || !h->ns[0] || h->bands <= 0 ||
      h->proc_rate <= 0)
    return 0;
  // The suppressor works on the low band, at the processing rate over the
  // band count.
  const int64_t low_rate = h->proc_rate / h->bands;
  // For example, 160 samples in the low band of a 48 kHz stream are 160 * 1000000 / 16000 = 10000
  // us. The product is formed in 64 bits because 32 bits would overflow from 2148 samples on.
  return static_cast<int>(int64_t{VantelNs_DelaySamples(h->ns[0])} * 1000000 /
                          low_rate);
}

int VantelAP_Destroy(VantelAPHandle* h) {
  if (!h) {
    APM_LOGF("The input pointer is NULL, no need to destroy!\n");
    return kVantelApNull;
  }
  if (h->dump) {
    // The closing record has to be written before the dump files are closed.
    Meta(h, {3});
    fclose_all_dg();
  }
  // Goes over all slots rather than `mics`, since a handle once set up for stereo and then for
  // mono still owns the modules of channel 1.
  for (int ch = 0; ch < kMaxCh; ++ch) {
    if (h->aec[ch])
      Aec_Destory(h->aec[ch]);
    VantelNs_Free(h->ns[ch]);
    howling_free(h->hd[ch]);
  }
  if (h->agc)
    Vantel_Agc_Destory(h->agc);
  APM_LOGF("VantelAPM(Addr:%p) Destroy.\n", static_cast<void*>(h));
  delete h;
  return 0;
}
