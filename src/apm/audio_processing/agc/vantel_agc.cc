/*
 * Controls the level of captured speech in 10 ms sub-frames: a digital gain stage per channel, a
 * slow adaptation of its compression gain, and proposals for the analog microphone and boost
 * levels. All state sits in VantelAgcInst, which is created, initialised and then configured. For
 * each sub-frame the raw-audio call tracks noise and counts voiced time, the analysis call updates
 * levels and rebuilds the gain tables, and the processing call applies them. Pitch, speaker
 * probability and output level are measured on the processed signal, so they steer the following
 * sub-frame. A hold counter pauses most of the adaptation after a start or a change of noise
 * suppression.
 */
#include "apm/audio_processing/agc/vantel_agc.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/agc/agc_pitch.h"
#include "apm/audio_processing/agc/digital_agc.h"
#include "apm/audio_processing/agc/noise_floor.h"
#include "apm/audio_processing/classifier/music_classifier.h"
#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/signal_helpers.h"

using webrtc::AgcPitch;
using webrtc::DcRemover;
using webrtc::DigitalAgcState;
using webrtc::Envelope;
using webrtc::kPitchFrame;
using webrtc::MusicClassifier;
using webrtc::MusicClassifierResult;
using webrtc::NoiseFloor;
using webrtc::VantelAgcConfig;
using webrtc::VantelAgcInst;
using webrtc::VantelAgcStatus;

namespace {

// Doubles as the "nothing measured yet" mark: a level still near it is replaced by the first
// measurement instead of being averaged with it.
constexpr float kStartLevel = -50.f;
// One band of 10 ms at 16 kHz. Buffers for interleaved stereo are twice this long.
constexpr int kMaxSubFrame = 160;
constexpr int kBabbleHistory = 15;

bool Near(float a, float b, float eps) {
  return fabsf(a - b) < eps;
}

}  // namespace

namespace webrtc {

// State of one instance. Init clears the members before classifier as raw bytes, so those must
// stay plain data, and their position decides whether a value survives Init.
struct VantelAgcInst {
  // Setup.
  int32_t rate, channels, bands, sub_frame, agc_mode;
  int16_t min_level, max_level;
  int32_t initialized;

  VantelAgcConfig user_config;  // last given to Set_Config
  VantelAgcConfig config;       // in use, rewritten by the adaptation

  // Working gains.
  int32_t comp_gain_db, target, limiter_enable, analog_target;
  // tar_comp_gain_db is the goal; comp_gain_db walks towards it in steps and is the value the gain
  // tables are built from.
  int32_t tar_comp_gain_db, max_comp_gain, limiter_only, fixed_gain_only;
  // alph scales the output after the gain stage. offset is the same reduction in dB, used to
  // correct the levels reported by GetStatus.
  float alph, offset;
  int32_t adaptive_mode;

  // Levels (dBFS).
  float raw_level, procd_level, input_level, output_level, noisy_level;
  float output_noise_level, babble_candidate, babble_level, speech_level;
  // main_speaker_mirror averages the negated ceiling proposals, so it reads like a speech level: a
  // proposal of 20 dB pulls it towards -20.
  float main_speaker_max_gain, main_speaker_mirror;
  Envelope in_meter, out_meter;

  // Windows (ms) and classes.
  int32_t voiced_time, voiced_window, nonspeech_time, nonspeech_window;
  // In each time/window pair the time counts matching sub-frames and the window counts elapsed
  // ones, both in steps of 10 ms. Their quotient is the share of matching signal.
  int32_t main_time, main_window;
  float voiced_ratio;
  int16_t speech_reliable, babble_class;
  // Shares of the last four non-speech windows, newest at index 3.
  float nonspeech_ratios[4];
  float babble_history[kBabbleHistory];
  int32_t babble_count;
  float main_ratio;

  // Frame counters.
  int32_t frames, adjust_counter, hold, mic_step, adjust_period, countdown;

  // Microphone control.
  int16_t mic_level, boost_level;
  // sat_frames counts consecutive loud sub-frames, sat_countdown the sub-frames left for reacting
  // to a saturation, sat_count the events since Init.
  int32_t sat_frames, sat_countdown, sat_count;
  int32_t low_mic_counter, low_mic_flag, max_mic_counter, noise_reductions;
  int32_t boost_adjust_counter, first_adjusted, calibrated, reinit_request;
  int32_t low_level_signal;

  // Music strategy.
  int32_t music_frames, music_active, ns_on;

  // Overshoot statistics.
  int32_t voiced_frames, overshoot_frames;
  // olp is the share of voiced sub-frames whose predicted peak overshoots. It is refreshed when an
  // overshoot occurs, not on each sub-frame.
  float olp, target_amplitude;

  AgcPitch pitch;
  float pitch_ms;
  float main_speaker_prob;  // < 0: no classifier result
  NoiseFloor noise_floor;
  DcRemover dc;
  int32_t dc_on;
  DigitalAgcState digital[2];
  // Last member: Init clears everything before it and keeps the classifier
  // that Create set up.
  MusicClassifier classifier;
  int32_t voice_analysis_off;  // kept by Init
};

}  // namespace webrtc

namespace {

// Shared precondition check of Set_Config and Update_Config. A gain of 0 passes, because
// Set_Config uses it to select limiter-only operation.
int Validate(VantelAgcInst* a, const VantelAgcConfig& c, const char* fn) {
  if (!a) {
    APM_LOGF(":%s::vantel agc handle is null.\n", fn);
    return -1;
  }
  if (!a->initialized) {
    APM_LOGF(":%s::vantel agc handle did not inited.\n", fn);
    return -1;
  }
  if (c.limiterEnable > 1) {
    APM_LOGF(":%s::faile to set vantel agc limiterEnable.\n", fn);
    return -1;
  }
  if (c.targetLevelDbfs >= 32) {
    APM_LOGF(
        ":%s::faile to set vantel agc targetLevelDbfs, the ranger is "
        "[0, 30].\n",
        fn);
    return -1;
  }
  if (c.compressionGaindB < 0) {
    APM_LOGF(":%s::wrong agcConfig compressionGaindB, it must be > 0.\n", fn);
    return -1;
  }
  return 0;
}

// Must follow a change of gain, target or limiter, since processing reads the tables and not these
// fields. On failure in the second channel the first one already has its new table.
int BuildTables(VantelAgcInst* a) {
  for (int ch = 0; ch < a->channels; ++ch)
    if (DigitalAgc_BuildGainTable(a->digital[ch].gain_table,
                                  static_cast<int16_t>(a->comp_gain_db),
                                  static_cast<int16_t>(a->target),
                                  static_cast<uint8_t>(a->limiter_enable),
                                  static_cast<int16_t>(a->analog_target)) != 0)
      return -1;
  return 0;
}

// Also rejects an instance that was created but not initialised, whose sub_frame and bands are
// still 0. The size check keeps later copies within the kMaxSubFrame buffers.
int CheckFrame(const VantelAgcInst* a,
               int bands,
               int sub_frame,
               const char* fn) {
  if (!a) {
    APM_LOGF(":%s::vantel agc handle is null.\n", fn);
    return -1;
  }
  if (sub_frame != a->sub_frame) {
    APM_LOGF(":%s::wrong input sub frame size(%d), it should be %d.\n", fn,
             sub_frame, a->sub_frame);
    return -1;
  }
  if (bands != a->bands) {
    APM_LOGF(":%s::wrong input bands number(%d), it should be %d.\n", fn, bands,
             a->bands);
    return -1;
  }
  return 0;
}

// Mono or interleaved stereo view of the low band(s).
int LowBand(const VantelAgcInst* a,
            const int16_t* ch0,
            const int16_t* ch1,
            int16_t* out) {
  // A stereo instance without a second pointer is handled as mono for this call.
  if (a->channels == 1 || !ch1) {
    memcpy(out, ch0, a->sub_frame * sizeof(int16_t));
    return a->sub_frame;
  }
  // The returned count covers both channels, so a 160-sample stereo sub-frame yields 320.
  interleave_s16(1, 2, a->sub_frame, ch0, ch1, out, nullptr);
  return 2 * a->sub_frame;
}

// keep is the weight of the old level: from -30 with a new value of -20 and keep 0.8 the result is
// -28. A level within start_eps of the start mark takes the new value directly.
void Smooth(float* level, float value, float start_eps, float keep) {
  if (Near(*level, kStartLevel, start_eps))
    *level = value;
  else
    *level = keep * *level + (1.f - keep) * value;
}

// Returns the averaged levels to the start mark, so the next measurement of each is adopted at
// once. The gain ceiling is not touched here; Init and Set_Config set it.
void ResetLevels(VantelAgcInst* a) {
  a->raw_level = a->procd_level = a->input_level = a->output_level =
      a->noisy_level = a->output_noise_level = a->babble_candidate =
          a->babble_level = a->speech_level = kStartLevel;
  a->main_speaker_mirror = kStartLevel;
  memset(a->babble_history, 0, sizeof(a->babble_history));
  a->babble_count = 0;
  memset(a->nonspeech_ratios, 0, sizeof(a->nonspeech_ratios));
  a->main_ratio = 0;
}

// The long release lets the meter follow the level of a talker across pauses instead of individual
// words.
void ConfigureMeter(Envelope* env, int channels) {
  env->channels = channels;
  env->rate = 16000;
  env->reserved = 0.5f;
  env->release_ms = 15000;
  envelope_cfg(env);
  envelope_reset(env);
}

void ResetEstimators(VantelAgcInst* a) {
  a->noise_floor.channels = a->channels;
  a->noise_floor.rate = 16000;
  a->noise_floor.noise_up_threshold = 100;
  NoiseFloor_Configure(&a->noise_floor);
  NoiseFloor_Reset(&a->noise_floor);
  ConfigureMeter(&a->in_meter, a->channels);
  ConfigureMeter(&a->out_meter, a->channels);
}

// Changes the gain alone, keeping the other working settings. Update_Config may cap the value, so
// comp_gain_db can end up below config.compressionGaindB.
int ApplyGain(VantelAgcInst* a, int gain, const char* fn) {
  VantelAgcConfig c = a->config;
  c.compressionGaindB = static_cast<int16_t>(gain);
  a->config = c;
  if (Vantel_Agc_Update_Config(a, c) != 0) {
    APM_LOGF(":%s::vantel agc set config failed.\n", fn);
    return -1;
  }
  return 0;
}

}  // namespace

// The zeroed allocation leaves initialized at 0, so configuration is refused until Init has run.
// The classifier is set up here because Init leaves it alone.
VantelAgcInst* Vantel_Agc_Create() {
  VantelAgcInst* a =
      static_cast<VantelAgcInst*>(calloc(1, sizeof(VantelAgcInst)));
  if (!a) {
    APM_LOGF(":Vantel_Agc_Create::failed to create vantel agc.\n");
    return nullptr;
  }
  // The main-speaker model judges the 16 kHz analysis signal.
  if (MusicClassifier_Init(&a->classifier, 16000, 1) != 0) {
    free(a);
    APM_LOGF(":Vantel_Agc_Create::failed to create vantel agc.\n");
    return nullptr;
  }
  return a;
}

// Can be called again on a used instance: it drops levels, counters and configuration. Errors are
// -1 for a null handle, -2 for rate or channels, -3 for the mode and -4 for the gain core.
int Vantel_Agc_Init(VantelAgcInst* a,
                    int rate,
                    int channels,
                    int16_t min_level,
                    int16_t max_level,
                    int agc_mode) {
  if (!a) {
    APM_LOGF(":Vantel_Agc_Init::vantel agc handle is null.\n");
    return -1;
  }
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
    APM_LOGF(":Vantel_Agc_Init::input samplerate is not support.\n");
    return -2;
  }
  if (channels != 1 && channels != 2) {
    APM_LOGF(":Vantel_Agc_Init::input channel number is not support.\n");
    return -2;
  }
  if (agc_mode != 1 && agc_mode != 2) {
    APM_LOGF(":Vantel_Agc_Init::agcMode = %d is not support.\n", agc_mode);
    return -3;
  }
  // Stops at classifier, so the classifier and voice_analysis_off behind it keep their contents.
  memset(a, 0, offsetof(VantelAgcInst, classifier));
  a->rate = rate;
  a->channels = channels;
  // Rates above 16 kHz arrive split into bands of 160 samples each, so 48 kHz has three bands and
  // 32 kHz two.
  a->bands = rate == 48000 ? 3 : rate == 32000 ? 2 : 1;
  a->sub_frame = rate == 8000 ? 80 : 160;
  a->agc_mode = agc_mode;
  a->min_level = min_level;
  a->max_level = max_level;
  const VantelAgcConfig start = {9, 9, 1, 0, 0, 0, 0, 0, -1, -1, -1};
  a->user_config = start;
  a->config = start;
  a->target = 9;
  a->comp_gain_db = 9;
  a->limiter_enable = 1;
  a->alph = 1.f;
  a->offset = 0.f;
  ResetLevels(a);
  a->main_speaker_max_gain = 30.f;
  a->frames = 1;
  a->adjust_counter = 1;
  // Counted in sub-frames, so adaptation waits 3 s after Init.
  a->hold = 300;
  a->mic_step = 16;
  a->adjust_period = 4;
  a->countdown = 4;
  a->mic_level = 225;
  a->ns_on = 1;
  a->target_amplitude = 29000.f;
  a->main_speaker_prob = -1.f;
  for (int ch = 0; ch < channels; ++ch) {
    if (DigitalAgc_Init(&a->digital[ch]) != 0) {
      APM_LOGF(":Vantel_Agc_Init::failed to init vantel agc core.\n");
      return -4;
    }
  }
  a->dc.channels = channels;
  rmdc_reset(&a->dc);
  ResetEstimators(a);
  AgcPitch_Init(&a->pitch);
  // Set last: after a failure above, the configuration calls keep refusing the instance.
  a->initialized = 1;
  return 0;
}

// Installs the caller's settings and derives the working ones. The configuration is passed by
// value, which lets the restart in ProcessCaptureAudio hand in a->user_config while this function
// writes that same member.
int Vantel_Agc_Set_Config(VantelAgcInst* a, VantelAgcConfig c) {
  if (Validate(a, c, "Vantel_Agc_Set_Config") != 0)
    return -1;
  a->user_config = c;
  a->limiter_enable = c.limiterEnable;
  a->comp_gain_db = c.compressionGaindB;
  int mode = c.gainAdaptiveMode;
  // An unknown mode is not an error; it falls back to 0, adaptation off.
  if (mode >= 6 || mode < 0) {
    APM_LOGF(
        ":Vantel_Agc_Set_Config::set vantel agc Gain Adapitve Mode "
        "error, we set default VantelAgcGainAdaptiveOff.\n");
    mode = 0;
  }
  a->adaptive_mode = mode;
  if (c.limiterEnable == 1 && c.compressionGaindB == 0 && mode == 0) {
    a->limiter_only = 1;
    APM_LOGF(":Vantel_Agc_Set_Config::use vantel agc as a limiter only.\n");
    a->max_comp_gain = 35;
  } else if (c.compressionGaindB > 0 && mode == 0) {
    a->fixed_gain_only = 1;
    APM_LOGF(
        ":Vantel_Agc_Set_Config::use vantel agc as a fixed digital "
        "gainer only.\n");
    a->max_comp_gain = 35;
  } else {
    // Largest compression gain in dB, indexed by adaptive mode.
    static const int kMax[6] = {35, 15, 22, 30, 30, 30};
    a->max_comp_gain = kMax[mode];
  }
  a->comp_gain_db = std::min(a->comp_gain_db, a->max_comp_gain);
  if (mode == 5)
    APM_LOGF(
        "Vantel_Agc_Set_Config::enable "
        "VantelAgcModeMainSpeakerAggressive mode, we will activate "
        "detection module to find the best digital gain quickly.\n");
  a->main_speaker_max_gain = static_cast<float>(a->max_comp_gain);
  if (a->limiter_only || a->fixed_gain_only) {
    a->alph = 1.f;
    a->offset = 0.f;
    // Without adaptation the core aims straight at the requested level and no scaling follows.
    a->target = c.targetLevelDbfs;
  } else {
    // The core always aims at -1 dBFS; the output is scaled down after it.
    a->target = 1;
    // Amplitude of the requested level, with 29203 being the one at -1 dBFS. A target of 9 gives
    // about 11626, so alph becomes about 0.398 and offset 8 dB. Targets of 0 and 1 need no
    // scaling.
    const int16_t amp = static_cast<int16_t>(
        static_cast<int32_t>(pow(10.0, (90.308731 - c.targetLevelDbfs) / 20)));
    a->offset = static_cast<float>(c.targetLevelDbfs - 1);
    if (amp >= 29203) {
      a->alph = 1.f;
      a->offset = 0.f;
    } else {
      a->alph = amp / 29203.f;
      if (a->alph < 0.f || a->alph > 1.f) {
        a->alph = 1.f;
        a->offset = 0.f;
      }
    }
  }
  // Added after the cap, so the gain may exceed max_comp_gain by the target. Update_Config allows
  // the same margin.
  if (a->agc_mode == 2)
    a->comp_gain_db += a->target;
  a->tar_comp_gain_db = a->comp_gain_db;
  APM_LOGF(
      ":set vantel agc status, adaptive mode: %d, compGaindB = %d, "
      "tarCompGaindB = %d, maxCompGain = %d, boostIsAvailable = %d, "
      "minBoostLevel = %d, maxBoostLevel = %d, boostLevelStep = %d, "
      "alph = %0.2f, offset = %0.2f, %p\n",
      a->adaptive_mode, a->comp_gain_db, a->tar_comp_gain_db, a->max_comp_gain,
      c.boostIsAvailable, c.minBoostLevel, c.maxBoostLevel, c.boostLevelStep,
      a->alph, a->offset, static_cast<void*>(a));
  a->analog_target = a->comp_gain_db;
  if (BuildTables(a) != 0) {
    APM_LOGF(":Vantel_Agc_Set_Config::failed to Calculate Gain Table.\n");
    return -2;
  }
  if (c.boostIsAvailable == 0)
    a->boost_adjust_counter = 0;
  // config receives the working values, because ApplyGain starts from them. The caller's own
  // values stay in user_config for a restart and for the history.
  a->config = c;
  a->config.targetLevelDbfs = static_cast<int16_t>(a->target);
  a->config.compressionGaindB = static_cast<int16_t>(a->comp_gain_db);
  a->config.limiterEnable = static_cast<int16_t>(a->limiter_enable);
  // Makes the next AnalogControl call calibrate from the saved history again.
  a->calibrated = 0;
  a->reinit_request = 0;
  // Full scale lowered by the target: a target of 1 gives about 29204.
  a->target_amplitude =
      static_cast<float>(pow(10.0, 4.51545 - a->target / 20.0));
  return 0;
}

// Light counterpart of Set_Config for running changes: it replaces the working gain settings and
// rebuilds the tables, but leaves user_config, alph, offset and the calibration as they are. The
// target given here is therefore that of the core, as held in config.
int Vantel_Agc_Update_Config(VantelAgcInst* a, VantelAgcConfig r) {
  if (Validate(a, r, "Vantel_Agc_Update_Config") != 0)
    return -1;
  a->limiter_enable = r.limiterEnable;
  a->target = r.targetLevelDbfs;
  // max_comp_gain is 0 until Set_Config has run, so an earlier call would be capped at the target
  // itself.
  a->comp_gain_db =
      std::min<int>(r.compressionGaindB, r.targetLevelDbfs + a->max_comp_gain);
  a->analog_target = a->comp_gain_db;
  if (BuildTables(a) != 0) {
    APM_LOGF(":Vantel_Agc_Update_Config::failed to Calculate Gain Table.\n");
    return -2;
  }
  return 0;
}

// First step of a sub-frame. It looks for saturation, updates the noise level and adds to the time
// counters that AnalyzeCaptureAudio evaluates. Audio is read but not modified.
int Vantel_Agc_ProcessCaptureRawAudio(VantelAgcInst* a,
                                      const int16_t* low0,
                                      const int16_t* low1,
                                      int16_t* const* bands,
                                      int num_bands,
                                      int sub_frame,
                                      int dc_removal_on,
                                      int16_t* saturation_warning) {
  (void)bands;
  if (CheckFrame(a, num_bands, sub_frame,
                 "Vantel_Agc_ProcessCaptureRawAudio") != 0)
    return -1;
  a->dc_on = dc_removal_on;
  int16_t peak = maxabs_s16(low0, sub_frame);
  if (a->channels == 2 && low1)
    peak = std::max(peak, maxabs_s16(low1, sub_frame));
  // Eight loud sub-frames in a row count as one saturation and start 200 sub-frames of microphone
  // reduction in AnalogControl. One quieter sub-frame restarts the count. The warning is written
  // as 1 on the eighth and as 0 on a quieter one; in between it keeps its value.
  if (peak > 32000) {
    if (++a->sat_frames >= 8) {
      a->sat_frames = 0;
      a->sat_countdown = 200;
      ++a->sat_count;
      if (saturation_warning)
        *saturation_warning = 1;
      APM_LOGF(":Vantel_Agc_ProcessCaptureRawAudio::saturation happened.\n");
    }
  } else {
    a->sat_frames = 0;
    if (saturation_warning)
      *saturation_warning = 0;
  }
  int16_t low[2 * kMaxSubFrame];
  const int n = LowBand(a, low0, low1, low);
  // Filters the local copy, so the caller's samples keep their offset.
  if (dc_removal_on)
    rmdc_proc(&a->dc, low, n, low);
  // Near-silent input is left out, as it would drag the noise estimate down.
  if (a->hold == 0 && peak >= 20) {
    GetNoiseLevel_proc(&a->noise_floor, low, n);
    const float est = a->noise_floor.noise_db;
    if (Near(a->noisy_level, kStartLevel, 0.01f))
      a->noisy_level = est;
    else
      a->noisy_level = 0.8f * a->noisy_level + 0.2f * est;
  }
  // With analysis off, pitch_ms is 0 and would otherwise be counted as non-speech below.
  if (a->voice_analysis_off)
    return 0;
  // pitch_ms comes from the preceding ProcessCaptureAudio call.
  if (a->pitch_ms > 3.5f)
    a->voiced_time += 10;
  // Probabilities from 0.35 up to 0.85 count for neither side. Without a classifier result the
  // pitch decides, as in the other modes.
  if (a->adaptive_mode == 5 && a->main_speaker_prob >= 0.f) {
    if (a->main_speaker_prob >= 0.85f)
      a->main_time += 10;
    if (a->main_speaker_prob < 0.35f)
      a->nonspeech_time += 10;
  } else if (a->pitch_ms <= 7.1f) {
    a->nonspeech_time += 10;
  }
  return 0;
}

// Second step of a sub-frame. It closes the voiced, non-speech and main-speaker windows once
// enough time has gathered, and from their ratios updates the levels, the gain ceiling and finally
// the compression gain. Later sections rely on values set by earlier ones.
int Vantel_Agc_AnalyzeCaptureAudio(VantelAgcInst* a,
                                   int16_t* const* bands,
                                   int num_bands,
                                   int sub_frame,
                                   int noise_suppression_on) {
  static const char kFn[] = "Vantel_Agc_AnalyzeCaptureAudio";
  if (CheckFrame(a, num_bands, sub_frame, kFn) != 0)
    return -1;
  // Low-level signal: little energy or noise-like crossings.
  {
    const int16_t* x = bands[0];
    // The sum stops growing once it reaches the limit, so e shows whether the limit was reached
    // and not the full energy.
    const float limit = a->rate == 8000 ? 5500.f : 11000.f;
    float e = float(x[0]) * x[0];
    int crossings = 0;
    for (int i = 1; i < sub_frame; ++i) {
      if (e < limit)
        e += float(x[i]) * x[i];
      if ((x[i] >= 0) != (x[i - 1] >= 0))
        ++crossings;
    }
    // A normal signal needs 6 to 15 zero crossings and an energy of at least 500; 16 to 19
    // crossings are accepted only above the limit. The flag goes to the gain stage in
    // ProcessCaptureAudio.
    a->low_level_signal = (e >= 500.f && crossings > 5 &&
                           (crossings <= 15 || (e > limit && crossings < 20)))
                              ? 0
                              : 1;
  }
  // Switching noise suppression shifts the noise seen at the output, so adaptation pauses for 2 s.
  if ((noise_suppression_on != 0) != (a->ns_on != 0))
    a->hold = 200;
  a->ns_on = noise_suppression_on != 0;

  int16_t low[2 * kMaxSubFrame];
  // Band pointers come in groups of three per channel, so index 3 is the low band of the second
  // channel.
  const int n =
      LowBand(a, bands[0], a->channels == 2 ? bands[3] : nullptr, low);
  float scratch[2 * kMaxSubFrame];
  envelope_proc(&a->in_meter, low, n, scratch);
  const float input_now = a->in_meter.value;

  // Voiced window.
  if (a->voiced_time >= 330) {
    // With 330 ms of voice inside 600 ms the ratio is 0.55 and speech_reliable becomes 4. The
    // small constant prevents a division by zero. ProcessCaptureAudio clears the ratio again, so
    // the steps below that test it run once per finished window.
    a->voiced_ratio = a->voiced_time / (a->voiced_window + 0.00001f);
    const float r = a->voiced_ratio;
    if (r > 0.7f)
      a->speech_reliable = 5;
    else if (r > 0.5f)
      a->speech_reliable = 4;
    else if (r > 0.3f)
      a->speech_reliable = 3;
    else if (r > 0.1f)
      a->speech_reliable = 2;
    else if (r > 0.f)
      a->speech_reliable = 1;
    if (r > 0.45f) {
      // Voiced windows drive this counter, which paces the microphone control. Without speech and
      // saturation the analog level therefore rests.
      ++a->adjust_counter;
      const bool first = Near(a->raw_level, kStartLevel, 0.001f);
      a->raw_level = first ? a->in_meter.value
                           : 0.9f * a->raw_level + 0.1f * a->in_meter.value;
      a->procd_level = first
                           ? a->out_meter.value
                           : 0.9f * a->procd_level + 0.1f * a->out_meter.value;
    }
    if (r >= 0.3f) {
      const float d = fabsf(a->speech_level - input_now);
      // The larger the jump, the less of the old level is kept. From -30 to a measured -18 the
      // difference is 12, so the result is 0.2 * -30 + 0.8 * -18 = -20.4.
      const float q = d >= 10 ? 0.2f : d >= 7 ? 0.35f : d >= 4 ? 0.5f : 0.8f;
      if (Near(a->speech_level, kStartLevel, 0.01f))
        a->speech_level = input_now;
      else
        a->speech_level = q * a->speech_level + (1 - q) * input_now;
      // NaN would persist through the averaging, so the level is reset and ProcessCaptureAudio is
      // asked to restart the adaptation.
      if (std::isnan(a->speech_level)) {
        a->speech_level = kStartLevel;
        a->reinit_request = 1;
      }
    }
    a->voiced_time = 0;
    a->voiced_window = 0;
  } else if (a->voiced_window > 3960) {
    // About 4 s passed without gathering 330 ms of voice, so the earlier rating no longer holds.
    a->speech_reliable = 0;
    a->voiced_ratio = 0;
  }

  // Non-speech window and babble.
  if (a->nonspeech_time >= 450 && a->speech_reliable <= 2 && a->hold == 0) {
    // Drops the oldest ratio to make room for the newest at index 3.
    memmove(a->nonspeech_ratios, a->nonspeech_ratios + 1, 3 * sizeof(float));
    a->nonspeech_ratios[3] =
        a->nonspeech_time / (a->nonspeech_window + 0.00001f);
    static const float kStrict[4] = {0.8f, 0.85f, 0.85f, 0.9f};
    static const float kLoose[4] = {0.6f, 0.65f, 0.65f, 0.7f};
    const float* t = a->adaptive_mode == 5 ? kStrict : kLoose;
    // Babble requires all four recent windows to exceed their limits, so one window with speech
    // breaks the run for the following ones too.
    bool babble = true;
    for (int i = 0; i < 4; ++i)
      babble &= a->nonspeech_ratios[i] > t[i];
    if (babble) {
      a->babble_candidate = 0.2f * a->output_level + 0.8f * a->babble_candidate;
      a->babble_history[a->babble_count % kBabbleHistory] = a->babble_candidate;
      // Fifteen candidates are gathered before their mean enters babble_level, then collection
      // starts over.
      if (++a->babble_count > 14) {
        float mean = 0;
        for (float v : a->babble_history)
          mean += v;
        mean /= kBabbleHistory;
        Smooth(&a->babble_level, mean, 0.01f, 0.8f);
        const float b = a->babble_level;
        a->babble_class = b > -20   ? 4
                          : b > -26 ? 3
                          : b > -32 ? 2
                          : b > -40 ? 1
                                    : 0;
        a->babble_count = 0;
      }
    }
    a->nonspeech_time = 0;
    a->nonspeech_window = 0;
  } else if (a->nonspeech_window > 3960) {
    // Non-speech stayed too rare for about 4 s; clearing the ratios means four new windows are
    // needed before babble can be reported.
    memset(a->nonspeech_ratios, 0, sizeof(a->nonspeech_ratios));
    a->nonspeech_time = 0;
    a->nonspeech_window = 0;
  }

  // Main-speaker window.
  if (a->adaptive_mode == 5) {
    if (a->main_time >= 450 && a->hold == 0) {
      a->main_ratio = a->main_time / (a->main_window + 0.00001f);
      // A window dominated by the main speaker also feeds the raw and processed levels, in
      // addition to the voiced window above.
      if (a->main_ratio >= 0.85f) {
        const bool first = Near(a->raw_level, kStartLevel, 0.001f);
        a->raw_level = first ? a->in_meter.value
                             : 0.9f * a->raw_level + 0.1f * a->in_meter.value;
        a->procd_level =
            first ? a->out_meter.value
                  : 0.9f * a->procd_level + 0.1f * a->out_meter.value;
      }
      a->main_time = 0;
      a->main_window = 0;
    } else if (a->main_window > 3960) {
      a->main_ratio = 0;
    }
  }

  // Main-speaker gain ceiling.
  if ((a->adaptive_mode == 4 || a->adaptive_mode == 5) &&
      a->voiced_ratio >= 0.5f && a->voiced_ratio >= 0.3f && a->hold == 0) {
    // Q is the gain that would lift the speech level to full scale, so speech at -20 dBFS asks for
    // 20 dB. P is the current ceiling, which moves part of the way towards Q.
    const float P = a->main_speaker_max_gain, Q = fabsf(a->speech_level);
    const bool cond =
        a->adaptive_mode == 4 ? a->voiced_ratio > 0.6f : a->main_ratio > 0.85f;
    float w;
    float next = P;
    bool update = false;
    if (P > Q) {
      // The first adjustment with clearly dominant speech moves quickly. With P = 30 and Q = 20 it
      // gives 22, while later ones give 27.
      if (!a->first_adjusted && cond) {
        w = 0.2f;
        a->first_adjusted = 1;
      } else {
        w = 0.7f;
      }
      next = (1 - w) * Q + w * P;
      a->main_speaker_mirror = 0.8f * a->main_speaker_mirror - 0.2f * next;
      // Lowering stops at 8 dB, so some gain remains for loud talkers.
      next = std::max(next, 8.f);
      if (fabsf(next - P) > 1.f)
        APM_LOGF(":mainSpeakerMaxGaindB -- = %0.2f -> %0.2f\n", P, next);
      update = true;
    } else if ((a->nonspeech_ratios[3] < 0.2f &&
                a->nonspeech_ratios[2] < 0.2f) ||
               cond) {
      // The ceiling rises only if processed speech stands more than 16 dB above the babble, as
      // more gain would lift both.
      if (a->procd_level - a->babble_level > 16.f) {
        if (!a->first_adjusted && cond) {
          w = 0.2f;
          a->first_adjusted = 1;
        } else if (a->noise_reductions >= 3) {
          // After three microphone reductions for noise the ceiling may rise faster, to make up
          // for the lost input level.
          w = 0.6f;
          a->noise_reductions = 0;
        } else {
          w = a->babble_level < -41 ? 0.7f : 0.8f;
        }
        next = (1 - w) * Q + w * P;
        a->main_speaker_mirror = 0.8f * a->main_speaker_mirror - 0.2f * next;
        next = std::min(next, static_cast<float>(a->max_comp_gain));
        if (fabsf(next - P) > 1.f)
          APM_LOGF(":mainSpeakerMaxGaindB update++ = %0.2f -> %0.2f\n", P,
                   next);
        update = true;
      }
    }
    if (update)
      a->main_speaker_max_gain = next;
  }

  // Compression gain tracking.
  if (a->voiced_ratio >= 0.3f && a->hold == 0) {
    // Aims speech at -2 dBFS in even steps, limited by the ceiling: at -25 the distance is 23,
    // halved and truncated to 11, giving 22 dB.
    const int m = static_cast<int>(
        std::min(2.f * static_cast<int>(fabsf(a->speech_level + 2.f) * 0.5f),
                 a->main_speaker_max_gain));
    a->tar_comp_gain_db = m > a->target ? m : a->target + 1;
    // High gain demand with little noise is better served by the microphone, so its control
    // returns to large, frequent steps.
    if (a->tar_comp_gain_db >= 22 && a->noisy_level < -41 &&
        a->output_noise_level < -41 && a->first_adjusted) {
      a->mic_step = 16;
      a->adjust_period = 4;
    }
    const int diff = a->comp_gain_db - a->tar_comp_gain_db;
    // Differences below 5 dB close by 1 dB per window, larger ones by a third: 12 dB apart gives a
    // step of 4.
    int s = abs(diff) < 5 ? 1 : static_cast<int>(lroundf(abs(diff) / 3.f));
    if (a->music_active)
      s = 0;
    if (!a->limiter_only && !a->fixed_gain_only) {
      int gain = a->comp_gain_db;
      // Gain is raised only while the output noise is low and the output carries a real signal.
      // Lowering has no such condition.
      if (gain < a->tar_comp_gain_db && a->output_noise_level < -41 &&
          a->output_level > -35) {
        // These modes wait for the ceiling to be adjusted first, so the gain does not climb
        // towards an untested limit.
        if ((a->adaptive_mode == 4 || a->adaptive_mode == 5) &&
            !a->first_adjusted)
          s = 0;
        gain += s;
      } else if (gain > a->tar_comp_gain_db) {
        gain -= s;
      }
      if (ApplyGain(a, gain, kFn) != 0)
        return -1;
    }
  }

  // Periodic noise limits.
  if (a->frames % 800 == 0 && !a->limiter_only && !a->fixed_gain_only) {
    // Checked once every 800 sub-frames, or 8 s. Gains of 7 dB and more lose 2 dB; lower ones are
    // set to 4.
    if (a->output_noise_level > -38) {
      const int g = a->comp_gain_db < 7 ? 4 : a->comp_gain_db - 2;
      APM_LOGF(
          ":output noise level was limited, compressionGaindB --, %d, "
          "%0.2f\n",
          g, a->output_noise_level);
      if (ApplyGain(a, g, kFn) != 0)
        return -1;
    }
    // Starts from the gain left by the noise limit above, so both can act in one pass: 10 becomes
    // 8 and then 6.
    if (a->babble_level > -28 && !a->first_adjusted) {
      const int g = a->comp_gain_db < 7 ? 4 : a->comp_gain_db - 2;
      APM_LOGF(
          ":output babble noise level was limited, compressionGaindB "
          "--, %d, %0.2f\n",
          g, a->output_level);
      if (ApplyGain(a, g, kFn) != 0)
        return -1;
    }
  }
  return 0;
}

namespace {

// Proposes the next analog microphone and boost levels (adaptive analog
// mode only).
int AnalogControl(VantelAgcInst* a,
                  int16_t g,
                  int16_t* p,
                  int16_t in_boost,
                  int16_t* out_boost) {
  // The caller presets *p to g and *out_boost to in_boost, so a path that writes neither leaves
  // the analog levels unchanged.
  const VantelAgcConfig& cfg = a->user_config;
  // The counter also advances at the end of this block, so the next regular pass waits for further
  // voiced windows. During a saturation countdown the block runs on each call.
  if (a->adjust_counter % std::max(1, a->adjust_period) == 0 ||
      a->sat_countdown > 0) {
    // Above the floor of 25 the level drops when the countdown is at 200 and at 100, leaving time
    // for a step to take effect. Being close to the floor is counted as a reason to lower the
    // boost.
    if (a->sat_countdown > 0) {
      if (g - a->mic_step < 26) {
        *p = 25;
        if (++a->low_mic_counter > 5)
          a->low_mic_flag = 1;
      } else if (a->sat_countdown % 100 == 0) {
        *p = static_cast<int16_t>(g - a->mic_step);
      }
      // Saturation takes precedence: the speech level is not considered until this reaches zero.
      --a->sat_countdown;
    } else if (a->speech_level < -16 && a->noisy_level < -41) {
      // Quiet speech with low noise raises the level. Between -16 and -8 dBFS neither branch
      // applies, which keeps the control from swinging back and forth.
      a->low_mic_counter = 0;
      if (g + a->mic_step >= a->max_level) {
        *p = a->max_level;
        // Repeated attempts to go past the maximum show that the boost, not the level, has to
        // rise.
        ++a->max_mic_counter;
      } else {
        *p = static_cast<int16_t>(g + a->mic_step);
      }
    } else if (a->speech_level > -8) {
      a->max_mic_counter = 0;
      if (g - a->mic_step < 26) {
        *p = 25;
        ++a->low_mic_counter;
      } else {
        *p = static_cast<int16_t>(g - a->mic_step);
      }
    }
    if (cfg.boostIsAvailable == 1) {
      // More than five hits on the floor hand the reduction over to the boost. The microphone
      // level is then set higher to offset part of it: a boost step of 10 gives 83 + 25 = 108.
      if (a->low_mic_counter > 5 &&
          (a->main_speaker_mirror > -5 || a->low_mic_flag) &&
          in_boost - cfg.boostLevelStep >= cfg.minBoostLevel) {
        *out_boost = static_cast<int16_t>(in_boost - cfg.boostLevelStep);
        *p = static_cast<int16_t>(std::min<int>(
            a->max_level,
            static_cast<int>(cfg.boostLevelStep / 3.f * 25) + 25));
        // The boost change moved the operating point, so the search restarts with coarse steps.
        a->mic_step = 16;
        a->adjust_period = 4;
        a->countdown = 4;
        a->low_mic_counter = 0;
        a->low_mic_flag = 0;
        ++a->boost_adjust_counter;
        APM_LOGF(
            ":vantel agc boost gain had been adjusted more lower, "
            "outMicBoostLevel = %d, outMicLevel = %d, "
            "boostAdjustCounter = %d\n",
            *out_boost, *p, a->boost_adjust_counter);
      } else if (a->max_mic_counter > 5 && a->main_speaker_mirror < -23 &&
                 in_boost + cfg.boostLevelStep <= cfg.maxBoostLevel) {
        *out_boost = static_cast<int16_t>(in_boost + cfg.boostLevelStep);
        *p = static_cast<int16_t>(std::max<int>(
            25,
            a->max_level - static_cast<int>(cfg.boostLevelStep / 3.f * 25)));
        // Mirror image of the lower-boost case: the level was reduced by 25 per 3 units of boost,
        // and the search restarts coarsely.
        a->mic_step = 16;
        a->adjust_period = 4;
        a->countdown = 4;
        a->max_mic_counter = 0;
        ++a->boost_adjust_counter;
        APM_LOGF(
            ":vantel agc boost gain had been adjusted more higher, "
            "outMicBoostLevel = %d, outMicLevel = %d, "
            "boostAdjustCounter = %d\n",
            *out_boost, *p, a->boost_adjust_counter);
      }
    }
    // Computed from g, so it replaces a raise proposed above. The limit of 33 keeps the result at
    // 26 or more.
    if (a->noisy_level > -35 && a->first_adjusted && g > 33) {
      *p = static_cast<int16_t>(g - 8);
      APM_LOGF("::capture noise was limited, outMicLevel --, %d, %0.2f\n", *p,
               a->noisy_level);
      ++a->noise_reductions;
    }
    // Once the coarse steps are used up, or the level has settled, control continues with half the
    // step at half the pace.
    if (a->countdown <= 0 || *p == g) {
      a->mic_step = 8;
      a->adjust_period = 8;
    } else {
      --a->countdown;
    }
    ++a->adjust_counter;
  }
  if (a->frames % 1000 == 0 && a->noisy_level > -38 && !a->first_adjusted &&
      g > 33) {
    *p = static_cast<int16_t>(g - 8);
    APM_LOGF(":capture noise was limited, outMicLevel --, %d, %d, %0.2f\n", *p,
             a->first_adjusted, a->noisy_level);
    ++a->noise_reductions;
  }
  // During the initial hold a proposed raise is withdrawn, while a reduction stands.
  if (!a->first_adjusted && g < *p && a->hold > 0)
    *p = g;

  // Calibration from the saved history, once per Init.
  if (!a->calibrated) {
    // Sets the starting point on the first call after a configuration and overrides the microphone
    // level proposed above.
    int gain = a->comp_gain_db;
    const bool boost = cfg.boostIsAvailable && cfg.boostLevelStep > 0;
    bool use_history = true;
    // A saved level is of no use under a different boost setting. The boost starts at about two
    // thirds of its maximum in whole steps instead: a maximum of 30 with step 10 gives 2 * 10 =
    // 20.
    if (boost && cfg.historyBoostLevel != in_boost) {
      *out_boost = static_cast<int16_t>(
          std::min<int>(cfg.maxBoostLevel,
                        std::max(1, static_cast<int>(cfg.maxBoostLevel * 0.67 /
                                                     cfg.boostLevelStep)) *
                            cfg.boostLevelStep));
      a->boost_adjust_counter = 1;
      use_history = false;
      APM_LOGF(
          ":windows boost level was inited:inMicBoostLevel = %d, "
          "outMicBoostLevel = %d, boostLevelStep = %d, maxBoostLevel = "
          "%d\n",
          in_boost, *out_boost, cfg.boostLevelStep, cfg.maxBoostLevel);
    } else if (!boost && in_boost != 0 && cfg.historyBoostLevel != in_boost) {
      // A fixed boost that differs from the saved one makes the history unusable as well, but
      // there is nothing to set.
      use_history = false;
    }
    // Saved values below 1 mean there is no history, so the current ones are kept.
    if (use_history) {
      *p = cfg.historyMicLevel < 1 ? g : cfg.historyMicLevel;
      gain =
          cfg.historyDigitalGain < 1 ? a->comp_gain_db : cfg.historyDigitalGain;
      APM_LOGF(boost ? ":boost is availabled, history mic level: %d, histoy "
                       "boost level: %d, histoy digital gain: %d\n"
                     : ":boost is disabled, history mic level: %d, histoy "
                       "boost level: %d, histoy digital gain: %d\n",
               cfg.historyMicLevel, cfg.historyBoostLevel,
               cfg.historyDigitalGain);
    }
    // Applied with or without history, so an extreme starting level cannot mute or overdrive the
    // input.
    const int16_t clamped = static_cast<int16_t>(std::clamp<int>(*p, 80, 225));
    if (clamped != *p)
      APM_LOGF(
          ":do calibration for miclevel, the history miclevel is %d, "
          "changed to %d\n",
          *p, clamped);
    *p = clamped;
    const int g2 = std::clamp(gain, 4, 20);
    if (g2 != gain)
      APM_LOGF(
          ":do calibration for digitalgain, the history digitalgain is "
          "%ddB, changed to %ddB\n",
          gain, g2);
    VantelAgcConfig c = a->config;
    c.compressionGaindB = static_cast<int16_t>(g2);
    a->config = c;
    if (Vantel_Agc_Update_Config(a, c) != 0) {
      APM_LOGF(
          ":Vantel_Agc_ProcessCaptureAudio::vantel agc update config "
          "failed.\n");
      return -1;
    }
    // Reached only on success; after a failure the next call calibrates again.
    a->calibrated = 1;
  }
  // Comes after all proposals so that it can cancel them: music keeps the analog levels where they
  // are.
  if (a->music_active) {
    *p = g;
    *out_boost = in_boost;
  }
  // History of the analog levels for the next run.
  if (a->adjust_counter == 20) {
    // The history is seeded at count 20, when the control has had time to settle, and averaged
    // from then on. GetStatus reports it from count 21.
    a->config.historyBoostLevel = *out_boost;
    a->config.historyMicLevel = *p;
    a->config.historyDigitalGain = static_cast<int16_t>(a->comp_gain_db);
  } else if (a->adjust_counter > 20) {
    a->config.historyBoostLevel = *out_boost;
    a->config.historyMicLevel =
        static_cast<int16_t>(0.2f * *p + 0.8f * a->config.historyMicLevel);
    a->config.historyDigitalGain = static_cast<int16_t>(
        0.2f * a->comp_gain_db + 0.8f * a->config.historyDigitalGain);
  }
  return 0;
}

}  // namespace

// Last step of a sub-frame. It applies the gain, measures the result for the next sub-frame and
// proposes analog levels. It relies on the noise level, input meter and low-level flag left by the
// other two calls.
int Vantel_Agc_ProcessCaptureAudio(VantelAgcInst* a,
                                   int16_t* const* in,
                                   int16_t* const* out,
                                   int num_bands,
                                   int sub_frame,
                                   int16_t in_mic,
                                   int16_t* out_mic,
                                   int16_t in_boost,
                                   int16_t* out_boost,
                                   int echo,
                                   int music_detected) {
  (void)echo;
  if (CheckFrame(a, num_bands, sub_frame, "Vantel_Agc_ProcessCaptureAudio") !=
      0)
    return -1;
  if (a->reinit_request) {
    ResetEstimators(a);
    // Set_Config also clears reinit_request, so the restart happens once. The levels are reset
    // afterwards, and adaptation holds for 1 s.
    Vantel_Agc_Set_Config(a, a->user_config);
    ResetLevels(a);
    a->first_adjusted = 0;
    a->adjust_counter = 1;
    a->adjust_period = 8;
    a->countdown = 4;
    a->hold = 100;
    APM_LOGF(":Vantel_Agc_ProcessCaptureAudio::reinit vantel agc.\n");
  }
  // Needs 200 sub-frames in a row, or 2 s. Once active, the music strategy stays on until Init.
  if (!a->music_active) {
    a->music_frames = music_detected ? a->music_frames + 1 : 0;
    if (a->music_frames >= 200) {
      a->music_active = 1;
      APM_LOGF(
          ":Vantel_Agc_ProcessCaptureAudio::agc music strategy is "
          "activated.\n");
    }
  }
  int16_t mic = in_mic, boost = in_boost;
  a->mic_level = in_mic;
  a->boost_level = in_boost;
  // The windows advance here for each sub-frame, while the matching times are counted in
  // ProcessCaptureRawAudio.
  a->voiced_window += 10;
  a->nonspeech_window += 10;
  a->main_window += 10;

  if (a->pitch_ms > 3.5f) {
    ++a->voiced_frames;
    // Input peak times a Q16 table gain, without any limiting. A peak of 8000 at gain 6 predicts
    // 48000, about 1.64 times a target of 29204, and counts as an overshoot.
    const float predicted =
        maxabs_s16(in[0], sub_frame) * (a->digital[0].gain_table[30] / 65536.f);
    if (predicted / a->target_amplitude > 1.5f) {
      ++a->overshoot_frames;
      a->olp = float(a->overshoot_frames) / a->voiced_frames;
    }
  }

  for (int ch = 0; ch < a->channels; ++ch) {
    // Each channel owns three band pointers and its own gain state.
    if (DigitalAgc_Process(&a->digital[ch], in + 3 * ch, num_bands,
                           out + 3 * ch, a->rate, a->low_level_signal) != 0)
      return -1;
  }

  // The detectors judge the processed low band, before the final scaling by alph.
  int16_t mono[kMaxSubFrame];
  if (a->channels == 2) {
    for (int i = 0; i < sub_frame; ++i)
      mono[i] = static_cast<int16_t>((out[0][i] + out[3][i]) / 2);
  } else {
    memcpy(mono, out[0], sub_frame * sizeof(int16_t));
  }
  ++a->frames;
  // The pitch detector works at 16 kHz; at 8 kHz it sees the low band as is.
  if (sub_frame == kPitchFrame && !a->voice_analysis_off)
    a->pitch_ms = AgcPitch_Analyze(&a->pitch, mono);
  if (a->adaptive_mode == 5 && sub_frame == kPitchFrame &&
      !a->voice_analysis_off) {
    MusicClassifierResult r;
    // If classification fails, the previous probability stays in use.
    if (MusicClassifier_Classify(&a->classifier, mono, sub_frame, 16000, &r) ==
        0)
      a->main_speaker_prob = r.speaker_prob;
  }

  int16_t low[2 * kMaxSubFrame];
  const int n = LowBand(a, out[0], a->channels == 2 ? out[3] : nullptr, low);
  float scratch[2 * kMaxSubFrame];
  // Measured before the scaling below, which is why GetStatus subtracts offset from output levels.
  envelope_proc(&a->out_meter, low, n, scratch);
  if (a->hold == 0) {
    Smooth(&a->input_level, a->in_meter.value, 0.001f, 0.8f);
    Smooth(&a->output_level, a->out_meter.value, 0.001f, 0.8f);
    // Predicted and not measured: input noise plus gain, less 20 dB when noise suppression runs.
    // Noise at -60 with 15 dB gain gives -65.
    a->output_noise_level =
        a->noisy_level + a->comp_gain_db - (a->ns_on ? 20.f : 0.f);
  }

  // Brings the core's -1 dBFS aim down to the level the caller asked for, in all bands alike.
  if (!a->limiter_only && !a->fixed_gain_only && a->alph != 1.f) {
    for (int ch = 0; ch < a->channels; ++ch)
      for (int b = 0; b < num_bands; ++b)
        for (int i = 0; i < sub_frame; ++i)
          out[3 * ch + b][i] =
              static_cast<int16_t>(out[3 * ch + b][i] * a->alph);
  }

  // In mode 2 both analog levels are handed back unchanged.
  if (a->agc_mode == 1) {
    if (AnalogControl(a, in_mic, &mic, in_boost, &boost) != 0)
      return -1;
  }
  if (a->hold > 0)
    --a->hold;
  a->mic_level = mic;
  a->boost_level = boost;
  if (out_mic)
    *out_mic = mic;
  if (out_boost)
    *out_boost = boost;
  // The ratio is valid for one sub-frame; keeping it would repeat the gain steps on each call
  // until the next window.
  a->voiced_ratio = 0;
  return 0;
}

// Pauses or resumes pitch and speaker detection. Asking for the state already in force does
// nothing, so running detectors are not restarted.
void Vantel_Agc_SetVoiceAnalysis(VantelAgcInst* a, int on) {
  if (!a || (on == 0) == (a->voice_analysis_off != 0))
    return;
  a->voice_analysis_off = on ? 0 : 1;
  // A stale pitch or probability would keep feeding the time counters during the pause.
  a->pitch_ms = 0.f;
  a->main_speaker_prob = -1.f;
  if (!on)
    return;
  // What the detectors kept from before the pause no longer joins the new
  // signal.
  a->pitch.initialized = 0;
  AgcPitch_Init(&a->pitch);
  MusicClassifier_Release(&a->classifier);
  // A failure is only logged. While main_speaker_prob stays negative, ProcessCaptureRawAudio
  // decides by pitch instead.
  if (MusicClassifier_Init(&a->classifier, 16000, 1) != 0)
    APM_LOGF(":Vantel_Agc_SetVoiceAnalysis::classifier restart failed.\n");
}

int Vantel_Agc_GetStatus(const VantelAgcInst* a, VantelAgcStatus* s) {
  if (!a) {
    APM_LOGF(":Vantel_Agc_GetStatus::vantel agc handle is null.\n");
    return -1;
  }
  if (!s)
    return -1;
  memset(s, 0, sizeof(*s));
  s->curMicLevel = a->mic_level;
  s->target = static_cast<int16_t>(a->target);
  // Net gain after the final scaling, never below zero: 12 dB with an offset of 8 is reported as
  // 4.
  s->comGain = static_cast<int16_t>(std::max(0.f, a->comp_gain_db - a->offset));
  const bool hold = a->hold > 0 && !a->first_adjusted;
  // Levels measured during the initial hold are not settled, so the start level is reported in
  // their place.
  auto lv = [hold](float v) { return hold ? kStartLevel : v; };
  s->farEndLeveldB = kStartLevel;
  s->rawDataLeveldB = lv(a->raw_level);
  s->procdDataLeveldB = lv(a->procd_level - a->offset);
  s->inputLeveldB = lv(a->input_level);
  s->outputLeveldB = lv(a->output_level - a->offset);
  s->noisyDataLeveldB = lv(a->noisy_level);
  s->outputNoiseLeveldB = lv(a->output_noise_level - a->offset);
  s->babbleLeveldB = lv(a->babble_level - a->offset);
  s->mainSpeakerMaxGaindB = a->main_speaker_max_gain;
  s->speechReliable = a->speech_reliable;
  s->babbleClass = a->babble_class;
  s->saturationCount = a->sat_count;
  s->musicStrategyActive = static_cast<int16_t>(a->music_active);
  s->boostIsAvailable = a->user_config.boostIsAvailable;
  s->micBoostLevel = a->boost_level;
  s->minBoostLevel = a->user_config.minBoostLevel;
  s->maxBoostLevel = a->user_config.maxBoostLevel;
  s->boostLevelStep = a->user_config.boostLevelStep;
  s->boostAdjustCounter = a->boost_adjust_counter;
  // Until the averaged history has formed, the values supplied by the caller are returned, so a
  // short session does not overwrite them.
  const VantelAgcConfig& h =
      a->adjust_counter >= 21 ? a->config : a->user_config;
  s->historyBoostLevel = h.historyBoostLevel;
  s->historyMicLevel = h.historyMicLevel;
  s->historyDigitalGain = h.historyDigitalGain;
  s->olp = a->olp;
  return 0;
}

// Accepts null. The classifier is released first because it lies inside the memory being freed.
void Vantel_Agc_Destory(VantelAgcInst* a) {
  if (a)
    MusicClassifier_Release(&a->classifier);
  free(a);
  APM_LOGF(":Vantel_Agc_Destory.\n");
}
