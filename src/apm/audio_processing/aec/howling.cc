/*
 * Listens for loudspeaker sound that returns through the microphone and latches once it is found.
 * howling_proc2 takes 10 ms frames; before the latch, two frames at a time go to the detector,
 * where a lasting spectral peak decides at once and fingerprint matches against the ring buffer
 * build up a score that varied pitch pulls down. The first detection sets memneedhowling (workmode
 * 1 only reports), and from then on workmode 2 runs band 0 through the echo canceller with the
 * ring as its far end. Each block reads the ring before adding itself. Call howling_create,
 * howling_reset, fill in the settings, then howling_cfg; a later reset needs howling_cfg again.
 */
#include "apm/audio_processing/aec/howling.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "apm/audio_processing/aec/vantel_aec.h"
#include "apm/audio_processing/common/check_failure.h"

using webrtc::AfpExtractor;
using webrtc::Fliter;
using webrtc::FpMatcher;
using webrtc::HowlingInst;
using webrtc::IsHardAecUsed;
using webrtc::kFliterIir;
using webrtc::kGeneratorUniform;
using webrtc::kHowlingMaxPitches;
using webrtc::kHowlingPeakBands;
using webrtc::kHowlingPeakFrames;
using webrtc::kHowlingRingLength;
using webrtc::PitchEstimator;
using webrtc::PitchTracker;
using webrtc::SignalGenerator;
using webrtc::VantelAecHandle;

// Written as one expression so that it works as a plain statement; the condition is evaluated once
// and its source text goes to the failure handler.
#define HOWL_ASSERT(condition)                                                 \
  ((condition) ? static_cast<void>(0)                                          \
               : ::vantel_apm::AssertionFailed(#condition, __FILE__, __LINE__, \
                                               __func__))

namespace {

// 20 ms at the 8 kHz rate the pitch estimator works at.
constexpr int kHowlingPitchFrame = 160;
// The b values sum to 0.02197 and the a values to 0.0220, so in the usual difference-equation form
// the gain at zero frequency is about 1 and levels after the filter stay comparable with the
// input.
constexpr float kLowpassB[6] = {0.008233f, -0.004879f, 0.007632f,
                                0.007632f, -0.004879f, 0.008233f};
constexpr float kLowpassA[6] = {1.0f,     -3.6868f, 5.8926f,
                                -5.0085f, 2.2518f,  -0.4271f};
// Stands in for the logarithm of zero power, so silence gives a finite level.
constexpr float kDbFloor = -150.0f;

// Clamps to the int16 range and then drops the fraction toward zero: 40000 gives 32767, -3.7 gives
// -3.
int16_t Sat(float v) {
  if (v >= 32767.f)
    return 32767;
  if (v <= -32768.f)
    return -32768;
  return static_cast<int16_t>(v);
}

// Fingerprint comparator settings: match length in hops, the similarity a
// first match needs and the one a confirmed match keeps, the level floor of
// the input and the far end, the delay jump limit (ms) and the largest delay.
void ConfigureComparator(HowlingInst* h,
                         int frames,
                         float start_similarity,
                         float level_floor,
                         float far_floor,
                         float found_similarity,
                         int jump_ms) {
  FpMatcher* fp = &h->comparator;
  fp->orisamplerate = h->samplerate;
  fp->tbisamplerate = h->samplerate;
  fp->afp_mode = 1;
  fp->min_frequency = 0;
  fp->start_length = frames;
  fp->quiet_length = frames;
  fp->full_length = frames;
  fp->start_similarity = start_similarity;
  fp->found_similarity = found_similarity;
  fp->level_threshold = level_floor;
  fp->min_far_level = far_floor;
  fp->activity_threshold = 0.45f;
  fp->jump_ms = jump_ms;
  // The product is truncated: a delaymin of 120 ms gives 110 ms.
  fp->max_delay_ms = static_cast<int32_t>(h->delaymin * 0.92f);
  fp->far_ready = 0;
  fp->near_ready = 0;
  fpcertify_cfg(fp);
}

// Share of the compared fingerprint bits that agree in the best match: a distance of 40 % of the
// bits gives 0.6. With nothing to compare it returns 0 and so avoids dividing by zero.
float Similarity(const FpMatcher* fp) {
  const float bits = static_cast<float>(fpcertify_bits(fp));
  if (fp->match_length <= 0 || bits <= 0)
    return 0;
  return 1.0f - fp->best_distance / (fp->match_length * bits);
}

// ring_write is the slot for the next sample, which also holds the oldest one, so writing
// overwrites the oldest audio.
void RingWrite(HowlingInst* h, const int16_t* x, int n) {
  for (int i = 0; i < n; ++i) {
    h->ring[h->ring_write] = x[i];
    if (++h->ring_write == kHowlingRingLength)
      h->ring_write = 0;
  }
}

// The `n` samples that were written `ref_delay` samples before the newest.
void RingReadDelayed(const HowlingInst* h, int16_t* out, int n) {
  // At 16 kHz with ref_delay 1920 and n 320, reading starts 2240 samples behind the write position
  // and ends 1920 behind it. Since callers read before they write, the reference lags the current
  // block by 2240 samples, or 140 ms. After a reset the ring holds zeros, so early references are
  // silent.
  int pos = h->ring_write - h->ref_delay - n;
  while (pos < 0)
    pos += kHowlingRingLength;
  for (int i = 0; i < n; ++i) {
    out[i] = h->ring[pos];
    if (++pos == kHowlingRingLength)
      pos = 0;
  }
}

// Minimum level over collections of 40 blocks.
void TrackMinimum(HowlingInst* h, float level) {
  // A lower level is adopted at once and restarts the collection. The minimum can therefore rise
  // only after 40 calls in a row that did not go below it.
  if (level < h->min_level) {
    h->min_level = level;
    h->collected_count = 0;
    return;
  }
  h->collected[h->collected_count++] = level;
  if (h->collected_count >= 40) {
    // Starting at 0 caps the new minimum at 0 dB; otherwise it becomes the lowest of the 40
    // collected levels.
    float m = 0;
    for (float v : h->collected)
      m = std::min(m, v);
    h->min_level = m;
    h->collected_count = 0;
  }
}

// Ends a run of pitched blocks. pitch_hold and level_countdown are left alone, so a pause between
// words does not cancel a hold that is already running.
void ClearPitchStats(HowlingInst* h) {
  h->last_pitch = 0;
  h->changes = 0;
  h->rises = 0;
  h->falls = 0;
  h->pitch_frames = 0;
  h->pitch_count = 0;
}

// Tells moving pitch, as in speech or music, from the steady tone of feedback. It gathers
// statistics over an unbroken run of nonzero pitches and starts pitch_hold when the pitch varies
// while the signal is, or was within the last few blocks, above -35 dB.
void UpdatePitchStats(HowlingInst* h, int e, float level) {
  if (level > -35.0f)
    h->level_countdown = 9;
  else if (h->level_countdown > 0)
    --h->level_countdown;
  if (e == 0) {
    ClearPitchStats(h);
  } else {
    ++h->pitch_frames;
    if (e != h->last_pitch) {
      bool known = false;
      for (int i = 0; i < h->pitch_count; ++i)
        known |= h->pitches[i] == e;
      if (!known && h->pitch_count < kHowlingMaxPitches)
        h->pitches[h->pitch_count++] = e;
      // The first pitch of a run has nothing to compare with, so it counts as a change but as
      // neither a rise nor a fall.
      if (h->last_pitch != 0) {
        if (e > h->last_pitch) {
          ++h->rises;
          h->falls = 0;
        } else {
          ++h->falls;
          h->rises = 0;
        }
      }
      ++h->changes;
      h->last_pitch = e;
    }
    // Blocks with an unchanged pitch do not break a sweep; only a step the other way does. The run
    // 5000, 5100, 5200, 5300, 5400 has four rises and is a sweep at its fifth value.
    const bool sweep = h->rises > 3 || h->falls > 3;
    const float ratio =
        static_cast<float>(h->changes) / static_cast<float>(h->pitch_frames);
    const bool varied =
        ((h->loud_frames > 350 || h->pitch_frames < 7 || ratio > 0.6f) &&
         h->pitch_count > 4) ||
        h->pitch_count > 5 || sweep;
    if (varied && h->level_countdown > 0)
      h->pitch_hold = 30;
  }
  // A hold set in this call drops to 29 before the detector reads it. It then blocks the peak cue
  // for 20 blocks (29 down to 10) and lowers the score for 29.
  if (h->pitch_hold > 0)
    --h->pitch_hold;
}

// Times are in ms, 20 per call. Loud time builds while even the tracked minimum is above -24 dB:
// flag_a is set after 101 such blocks (2020 ms) and flag_b after 451 (9020 ms).
void UpdateLongLoudness(HowlingInst* h) {
  if (h->min_level > -24.0f) {
    h->loud_time = std::min(h->loud_time + 20, 50000);
    h->quiet_time = 0;
    if (h->loud_time > 2000)
      h->flag_a = 1;
    if (h->loud_time > 9000)
      h->flag_b = 1;
    return;
  }
  // Quiet removes loud time five times as fast as loudness adds it, and 3 s of quiet clears it.
  // The flags last longer: flag_a falls after 6 s of quiet and flag_b after 9 s.
  h->loud_time = std::max(h->loud_time - 100, 0);
  h->quiet_time += 20;
  if (h->quiet_time > 2980)
    h->loud_time = 0;
  if (h->quiet_time > 5980)
    h->flag_a = 0;
  if (h->quiet_time > 8980)
    h->flag_b = 0;
  if (h->quiet_time > 9999) {
    h->loud_time = 0;
    h->quiet_time = 0;
    h->flag_a = h->flag_b = 0;
  }
  if (h->quiet_time <= 2980) {
    if (h->loud_time > 2000)
      h->flag_a = 1;
    if (h->loud_time > 9000)
      h->flag_b = 1;
  }
}

// Peak cue from the comparator's latest input spectrum. Returns the highest
// band that has held the peak in at least 91 of its last 149 blocks, or -1.
int UpdatePeak(HowlingInst* h) {
  // Reads the spectrum left by the last fpcertify_proc call, so that call has to come first in
  // each block.
  const AfpExtractor& a = h->comparator.tbi;
  const int N = a.owas.N;
  const int per_band = N / 2 / kHowlingPeakBands;
  float window_power = 0;
  for (int i = 0; i < N; ++i)
    window_power += a.owas.window[i] * a.owas.window[i];
  // Band power as dB of a full-scale sine's mean square.
  const float norm = 4.0f / (N * window_power * 32768.0f * 32768.0f);
  float db[kHowlingPeakBands];
  int loudest = 0;
  for (int b = 0; b < kHowlingPeakBands; ++b) {
    float e = 0;
    for (int k = b * per_band; k < (b + 1) * per_band; ++k)
      e += a.re[k] * a.re[k] + a.im[k] * a.im[k];
    db[b] = e > 0 ? 10.0f * log10f(e * norm) : kDbFloor;
    if (db[b] > db[loudest])
      loudest = b;
  }
  // The mean is taken over the dB values, not the powers, so one other strong band raises it only
  // a little.
  float others = 0;
  for (int b = 0; b < kHowlingPeakBands; ++b)
    if (b != loudest)
      others += db[b];
  others /= kHowlingPeakBands - 1;
  const float excess = db[loudest] - others;

  int persistent = -1;
  for (int b = 0; b < kHowlingPeakBands; ++b) {
    // Ages the history by one block. The new flag is entered after counting, so the result rests
    // on earlier blocks and needs at least 91 of them, about 1.8 s.
    memmove(&h->peak_flags[b][1], &h->peak_flags[b][0], kHowlingPeakFrames - 1);
    h->peak_flags[b][0] = 0;
    int count = 0;
    for (int i = 1; i < kHowlingPeakFrames; ++i)
      count += h->peak_flags[b][i];
    // A block flags at most one band, so two bands cannot both reach 91 of 149.
    if (count >= 91)
      persistent = b;
  }
  // The peak must stand more than 10 dB above the mean of the other bands and be louder than -36
  // dB. The two lowest bands are left out.
  if (excess > 10.0f && db[loudest] > -36.0f && loudest >= 2)
    h->peak_flags[loudest][0] = 1;
  return persistent;
}

void ConfigureGenerator(HowlingInst* h) {
  SignalGenerator* g = &h->generator;
  g->kind = kGeneratorUniform;
  g->level_db = -85.0f;
  g->frequency = 0;
  g->start_phase = 0;
  g->sample_rate = h->samplerate;
  g->channels = 1;
  g->mult = 0;
  gr_cfg(g);
}

}  // namespace

int howling_score_threshold(int t, float level) {
  static const int kTable[4][3] = {
      {120, 48, 30}, {135, 90, 36}, {150, 120, 42}, {180, 150, 84}};
  // With t = 50 and a minimum level of -20 dB the score must exceed 120; at -45 dB, 30 is enough.
  // The last row moves the lower level limit from -40 to -42 dB.
  const int row = t <= 99 ? 0 : t <= 199 ? 1 : t <= 299 ? 2 : 3;
  const float middle = row == 3 ? -42.0f : -40.0f;
  const int col = level > -32.0f ? 0 : level > middle ? 1 : 2;
  return kTable[row][col];
}

// Clears the signal history only; the thresholds and coefficients come from pitch_cfg.
void pitch_reset(PitchEstimator* p) {
  fliter_reset(&p->lowpass);
  memset(p->previous, 0, sizeof(p->previous));
  memset(p->current, 0, sizeof(p->current));
  p->enabled = 1;
  p->strength = 0;
}

void pitch_cfg(PitchEstimator* p) {
  p->level_threshold = 30.0f;
  p->strength_threshold = 1.0f;
  Fliter* f = &p->lowpass;
  f->type = kFliterIir;
  f->channels = 1;
  f->nb = 6;
  f->na = 6;
  for (int i = 0; i < 6; ++i) {
    f->b[i] = kLowpassB[i];
    f->a[i] = kLowpassA[i];
  }
  // The second stage is a pass-through: the tone and speech cases are
  // separated by the low-pass and the correlation rules alone.
}

// Removes the mean, low-passes, then looks for the lag at which the frame best matches its own
// past. The return value is a lag, so larger means lower pitch: 80 is 100 Hz at 8 kHz.
int pitch_proc(PitchEstimator* p, const int16_t* x, int count) {
  HOWL_ASSERT(count == kHowlingPitchFrame);
  int32_t sum = 0;
  for (int i = 0; i < count; ++i)
    sum += x[i];
  const int16_t mean = static_cast<int16_t>(sum / count);
  int16_t centred[kHowlingPitchFrame];
  for (int i = 0; i < count; ++i)
    centred[i] = Sat(float(x[i]) - mean);
  // Saves the last filtered frame before the filter overwrites it. This comes ahead of the level
  // test, so the history stays continuous through quiet frames.
  memcpy(p->previous, p->current, sizeof(p->current));
  fliter_proc(&p->lowpass, centred, count, p->current);

  double energy = 0;
  for (int i = 0; i < count; ++i)
    energy += double(p->current[i]) * p->current[i];
  const double ms = energy / count;
  // This level is relative to a mean square of 1, not to full scale: the 30 dB threshold is an RMS
  // of about 32.
  const float level = ms > 0 ? 10.0f * static_cast<float>(log10(ms)) : kDbFloor;
  p->strength = 0;
  if (level <= p->level_threshold || !p->enabled)
    return 0;

  // The longest lag, 147, is shorter than a frame, so one previous frame is enough history.
  int16_t buf[2 * kHowlingPitchFrame];
  memcpy(buf, p->previous, sizeof(p->previous));
  memcpy(buf + kHowlingPitchFrame, p->current, sizeof(p->current));
  const int16_t* cur = buf + kHowlingPitchFrame;
  auto best = [&](int lo, int hi, int* lag) {
    float c_best = -2.0f;
    for (int l = lo; l <= hi; ++l) {
      const float c = xcorr_norm(cur, l, kHowlingPitchFrame);
      if (c > c_best) {
        c_best = c;
        *lag = l;
      }
    }
    return c_best;
  };
  int g = 0, m = 0, r = 0;
  const float cg = best(80, 147, &g);
  const float cm = best(40, 79, &m);
  const float cr = best(20, 39, &r);
  // A periodic signal also matches at multiples of its period, so a shorter lag wins even when
  // slightly weaker. With a period of 50, lags 50 and 100 both correlate near 1, and 50 is chosen.
  const bool m_won = cm >= 0.96f * cg;
  const float w = m_won ? cm : cg;
  const bool r_won = cr >= 0.96f * w;
  // Correlations of 0.9, 0.9 and 0.2 give 0.667 + 0.9 = 1.567, which passes the threshold of 1.
  // The negated comparison below also rejects a NaN.
  p->strength = (cg + cm + cr) / 3.0f + (r_won ? cr : w);
  if (!(p->strength > p->strength_threshold))
    return 0;
  return r_won ? r : m_won ? m : g;
}

void pitchtrack_reset(PitchTracker* t) {
  memset(t, 0, sizeof(*t));
  // With these defaults, a steady lag is first returned on its fifth frame: two frames pass before
  // it has nonzero neighbours on both sides, then three accepted values are needed.
  t->newer_nonzero = 1;
  t->older_nonzero = 1;
  t->window = 1;
  t->min_run = 2;
  t->max_rise_older = t->max_fall_older = 20;
  t->max_rise_newer = t->max_fall_newer = 20;
}

int pitchtrack_proc(PitchTracker* t, int value) {
  memmove(&t->history[0], &t->history[1], 5 * sizeof(int32_t));
  t->history[5] = value;
  // The value judged is the middle one, h5, so the decision comes one frame late but can use the
  // value that follows it.
  const int h4 = t->history[3], h5 = t->history[4], h6 = t->history[5];
  int candidate = h5;
  if ((t->older_nonzero && h4 == 0) || (t->newer_nonzero && h6 == 0))
    candidate = 0;
  if (h4 != 0 && h5 != 0 && h6 != 0) {
    const int older = h5 - h4, newer = h5 - h6;
    bool reject = false;
    if ((older > t->max_rise_older || older < -t->max_fall_older) &&
        !t->jump_allowed)
      reject = true;
    if (newer > t->max_rise_newer || newer < -t->max_fall_newer)
      reject = true;
    // A rejection lets the next value differ from its older neighbour, so a real pitch change gets
    // through. For 60, 60, 100, 100 the second 60 is rejected because 100 follows, and then the
    // first 100 is accepted despite its jump of 40.
    if (reject) {
      candidate = 0;
      t->jump_allowed = 1;
    }
  } else {
    t->jump_allowed = 0;
  }
  // The window's oldest entry leaves the running sum.
  const int leaving = (t->ring_index - t->window + 50) % 50;
  // The old entry is subtracted before the new one is stored, because with a window of 50 both are
  // the same slot. With a window of 1 the sum is just the newest candidate.
  t->sum -= t->ring[leaving];
  t->ring[t->ring_index] = candidate;
  t->sum += candidate;
  t->ring_index = (t->ring_index + 1) % 50;
  t->run = candidate != 0 ? t->run + 1 : 0;
  if (t->run > t->min_run) {
    const int out = t->sum / t->window;
    ++t->mean_count;
    t->mean += (out - t->mean) / t->mean_count;
    return out;
  }
  return 0;
}

// Returns raw memory in which only the canceller and the settings are filled in, so howling_reset
// must run before anything else reads the instance. If either allocation fails, nothing is kept
// and the result is null.
HowlingInst* howling_create() {
  HowlingInst* h = static_cast<HowlingInst*>(operator new(sizeof(HowlingInst),
                                                          std::nothrow));
  if (!h)
    return nullptr;
  h->aec = Aec_Create();
  if (!h->aec) {
    operator delete(h);
    return nullptr;
  }
  // Settings the owner may leave as they are.
  h->delaymin = 120;
  h->channels = 1;
  h->samplerate = 16000;
  h->workmode = 2;
  h->alwaysdetect = 0;
  h->sensitivity = 1;
  h->longloud_mode = 1;
  h->bands = 1;
  return h;
}

void howling_reset(HowlingInst* h) {
  VantelAecHandle* aec = h->aec;
  // Saved on the stack because the memset below wipes the whole instance, the canceller pointer
  // included.
  const int32_t cfg[8] = {h->delaymin,      h->channels,     h->samplerate,
                          h->workmode,      h->alwaysdetect, h->sensitivity,
                          h->longloud_mode, h->bands};
  // Everything but the settings and the canceller starts from zero.
  memset(static_cast<void*>(h), 0, sizeof(*h));
  h->aec = aec;
  h->delaymin = cfg[0];
  h->channels = cfg[1];
  h->samplerate = cfg[2];
  h->workmode = cfg[3];
  h->alwaysdetect = cfg[4];
  h->sensitivity = cfg[5];
  h->longloud_mode = cfg[6];
  h->bands = cfg[7];
  fpcertify_reset(&h->comparator);
  gr_reset(&h->generator);
  h->envelope.channels = 1;
  h->envelope.rate = h->samplerate;
  h->envelope.release_ms = 300;
  h->envelope.reserved = 0.5f;
  envelope_reset(&h->envelope);
  pitch_reset(&h->pitch);
  pitchtrack_reset(&h->tracker);
  // Zero would name a real band, so "none" needs its own value.
  h->peak_band = -1;
  h->memneedhowling = 0;
}

// Applies the settings to every stage. It needs an instance that has been through howling_reset,
// and must run again after a changed rate or delay, since the resampler, comparator and ref_delay
// are derived from them.
void howling_cfg(HowlingInst* h) {
  HOWL_ASSERT(h->delaymin > 100 && h->delaymin < 300);
  HOWL_ASSERT(h->memneedhowling == 0 || h->memneedhowling == 1);
  HOWL_ASSERT(h->alwaysdetect == 0 || h->alwaysdetect == 1);
  HOWL_ASSERT(h->sensitivity >= 0 && h->sensitivity <= 2);
  HOWL_ASSERT(h->samplerate == 8000 || h->samplerate == 16000);
  HOWL_ASSERT(h->channels == 1 || h->channels == 2);

  Aec_Init(h->aec, h->samplerate, 5, 1);
  Aec_SetAlignPreset(h->aec, 1);
  Aec_SetSpeexEnabled(h->aec, 1);
  Aec_SetExtendedFilter(h->aec, 1);
  Aec_SetDelayAgnostic(h->aec, 3);
  Aec_EnableAudioDump(h->aec, 0);
  IsHardAecUsed(h->aec, 0);
  SilkResampler_Init(&h->resampler, h->samplerate, 8000);
  pitch_cfg(&h->pitch);
  pitchtrack_reset(&h->tracker);
  if (h->memneedhowling)
    ConfigureComparator(h, 25, 0.60f, -50.0f, -50.0f, 0.25f, 1700);
  else
    ConfigureComparator(h, 45, 0.61f, -50.0f, -50.0f, 0.40f, 1400);
  ConfigureGenerator(h);
  // 16000 Hz and 120 ms give 1920 samples.
  h->ref_delay = h->samplerate * h->delaymin / 1000;
  h->envelope.channels = 1;
  h->envelope.rate = h->samplerate;
  h->envelope.release_ms = 300;
  h->envelope.reserved = 0.5f;
  envelope_cfg(&h->envelope);
}

void howling_set_workmode(HowlingInst* h, int mode) {
  if (h)
    h->workmode = mode;
}

// `n` counts the samples of both channels when the input is interleaved. The block must be 20 ms,
// because the pitch path takes exactly 160 samples at 8 kHz.
int howling_proc_detectonly(HowlingInst* h, const int16_t* in, int n) {
  int16_t mono[640];
  const int16_t* x = in;
  if (h->channels == 2) {
    n /= 2;
    for (int i = 0; i < n; ++i)
      mono[i] = in[2 * i];
    x = mono;
  }
  HOWL_ASSERT(n > 0 && n <= 320);

  const float level = envelopeagvdb_proc(&h->envelope, x, n);
  TrackMinimum(h, level);

  int16_t narrow[kHowlingPitchFrame];
  if (h->samplerate != 8000)
    SilkResampler_Process(&h->resampler, narrow, x, n);
  else
    memcpy(narrow, x, kHowlingPitchFrame * sizeof(int16_t));
  const int lag = pitch_proc(&h->pitch, narrow, kHowlingPitchFrame);
  const int e = pitchtrack_proc(&h->tracker, lag) * 100;
  UpdatePitchStats(h, e, level);
  UpdateLongLoudness(h);

  int16_t reference[320];
  RingReadDelayed(h, reference, n);

  int16_t shaped[320], marked[320];
  // Scales positive samples by 1.45 and negative ones by 0.55: 1000 becomes 1450 and -1000 becomes
  // -550. The ring stores this same shaped signal, so both sides of the comparison have had the
  // same treatment.
  for (int i = 0; i < n; ++i)
    shaped[i] = Sat(x[i] + 0.45f * fabsf(static_cast<float>(x[i])));
  gr_proc(&h->generator, shaped, n, marked);
  if (h->loud_frames > 350)
    h->comparator.confirm_count = 0;
  const int match = fpcertify_proc(&h->comparator, reference, n, marked, n);

  h->peak_band = UpdatePeak(h);
  h->early = 0;
  // A lasting peak decides alone unless the pitch has recently varied. This path leaves before the
  // score and the ring are updated.
  if (h->peak_band > 0 && h->pitch_hold <= 9) {
    h->early = 1;
    return 1;
  }
  RingWrite(h, shaped, n);

  if (level > -25.0f && h->loud_frames < 1000)
    ++h->loud_frames;
  if (match) {
    if (h->loud_time <= 99999)
      h->score += 3;
  } else {
    // The score rises by 3 per match and falls by 2 per miss, so it grows when more than two
    // blocks in five match.
    h->score = std::max(h->score - 2, 0);
  }
  // Outweighs any match: while the hold lasts, a matching block still loses 57, and a score of 120
  // is gone within three blocks.
  if (h->pitch_hold > 0)
    h->score = std::max(h->score - 60, 0);

  if (h->longloud_mode == 1) {
    if (h->flag_b && h->score > 750)
      return 1;
    if (h->flag_a && h->score > 360)
      return 1;
  } else if (h->longloud_mode != 0) {
    if (h->flag_b && h->score > 750)
      return 1;
  }
  HOWL_ASSERT(h->sensitivity <= 2);
  // Sensitivity 1 always uses the first threshold row. The other settings follow the number of
  // loud blocks so far, so the score needed grows with long loud input.
  const int t = h->sensitivity == 1 ? 50 : h->loud_frames;
  if (t >= 300 && Similarity(&h->comparator) < 0.618f)
    ConfigureComparator(h, 50, 0.62f, -50.0f, -50.0f, 0.4f, 1400);
  // In the first row with a minimum above -32 dB, 41 matches in a row give 123 and exceed 120,
  // which takes 0.82 s.
  return h->score > howling_score_threshold(t, h->min_level) ? 1 : 0;
}

int howling_proc_detectonly10(HowlingInst* h, const int16_t* x, int n) {
  HOWL_ASSERT(n == h->channels * h->samplerate / 100);
  // Places the first frame at the start of `pair` and the second right behind it; 640 samples hold
  // 20 ms of 16 kHz stereo. The first call of a pair repeats the previous result.
  memcpy(h->pair + h->pair_state * n, x, n * sizeof(int16_t));
  if (h->pair_state == 0) {
    h->pair_state = 1;
    return h->last_result;
  }
  h->pair_state = 0;
  h->last_result = howling_proc_detectonly(h, h->pair, 2 * n);
  if (h->last_result == 1)
    h->detected = 1;
  return h->last_result;
}

int howling_proc2(HowlingInst* h, float* const* in, int n, float* const* out) {
  HOWL_ASSERT(h->workmode >= 1 && h->workmode <= 4);
  HOWL_ASSERT(h->alwaysdetect == 0 || h->alwaysdetect == 1);
  HOWL_ASSERT(n == h->channels * h->samplerate / 100);
  // Converted before any output is written, so `in` and `out` may be the same buffers.
  int16_t x[320];
  for (int i = 0; i < n; ++i)
    x[i] = Sat(in[0][i]);
  auto copy_through = [&] {
    for (int b = 0; b < h->bands; ++b)
      if (out[b] != in[b])
        memcpy(out[b], in[b], n * sizeof(float));
  };

  if (h->workmode == 1) {
    copy_through();
    return howling_proc_detectonly10(h, x, n);
  }
  if (!h->memneedhowling) {
    copy_through();
    if (howling_proc_detectonly10(h, x, n) == 1) {
      // Latches until howling_reset. The frame that triggers it still passes unchanged;
      // suppression starts with the next call, and the detector is not run again.
      h->memneedhowling = 1;
      if (h->alwaysdetect)
        ConfigureComparator(h, 25, 0.6f, -50.0f, -50.0f, 0.25f, 1700);
    }
    if (!h->memneedhowling)
      return 0;
    return h->memneedhowling * h->workmode;
  }

  const int m = h->channels == 2 ? n / 2 : n;
  int16_t mono[320];
  for (int i = 0; i < m; ++i)
    mono[i] = h->channels == 2 ? x[2 * i] : x[i];
  int16_t reference[320];
  // Read before this frame is stored, as in the detector. Frames here are 10 ms, so the reference
  // lags by ref_delay plus 10 ms.
  RingReadDelayed(h, reference, m);
  int match = 0;
  if (h->alwaysdetect) {
    int16_t marked[320];
    gr_proc(&h->generator, mono, m, marked);
    match = fpcertify_proc(&h->comparator, reference, m, marked, m);
  }

  int16_t copy[320];
  if (h->workmode == 2) {
    // The canceller receives the module's own delayed output as the far end, ahead of the near
    // frame it is to be removed from.
    float far[320];
    for (int i = 0; i < m; ++i)
      far[i] = reference[i];
    // The canceller runs at the instance rate: band 0 only; higher bands
    // pass through.
    Aec_ProcessFarend(h->aec, far, m);
    const float* near1[1] = {in[0]};
    float* out1[1] = {out[0]};
    if (h->channels == 2) {
      float near_mono[320], out_mono[320];
      for (int i = 0; i < m; ++i)
        near_mono[i] = mono[i];
      const float* nm[1] = {near_mono};
      float* om[1] = {out_mono};
      Aec_Process(h->aec, nm, 1, om, m, 0, 0);
      // Both channels receive the same cancelled signal, made from the first input channel.
      for (int i = 0; i < m; ++i)
        out[0][2 * i] = out[0][2 * i + 1] = out_mono[i];
    } else {
      Aec_Process(h->aec, near1, 1, out1, m, 0, 0);
    }
    for (int b = 1; b < h->bands; ++b)
      if (out[b] != in[b])
        memcpy(out[b], in[b], n * sizeof(float));
    // The ring stores the signal after cancellation, because that is what is passed on and can
    // come back through the loop.
    for (int i = 0; i < m; ++i)
      copy[i] = Sat(h->channels == 2 ? out[0][2 * i] : out[0][i]);
  } else {
    copy_through();
    float gain = 1.0f;
    if (h->workmode == 3) {
      const float level = envelopeagvdb_proc(&h->envelope, mono, m);
      TrackMinimum(h, level);
      if (level > -18.0f)
        h->loud_hold = 4980;
      if (h->loud_hold > 0) {
        h->loud_hold -= 20;
        gain = 0.1f;
      } else if (match) {
        gain = 0.2f;
      }
    } else {
      gain = match ? 0.05f : 0.1f;
    }
    for (int i = 0; i < m; ++i)
      copy[i] = Sat(mono[i] * gain);
  }
  RingWrite(h, copy, m);
  return h->memneedhowling * h->workmode;
}

float howling_get_delay(HowlingInst* h) {
  // The comparator sees a reference already delayed by delaymin, so its own figure is only the
  // remainder: 30 ms found with a delaymin of 120 means a loop of 150 ms.
  return fpcertify_delayms(&h->comparator) + static_cast<float>(h->delaymin);
}

void howling_free(HowlingInst* h) {
  if (!h)
    return;
  // The canceller goes first, since its handle is stored in the instance. Null is accepted and
  // does nothing.
  Aec_Destory(h->aec);
  operator delete(h);
}
