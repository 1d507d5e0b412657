/*
 * Estimates the delay between a far and a near signal, and detects far signal remaining in an
 * output, by comparing audio fingerprints rather than samples. Each stream is resampled, windowed
 * with overlap and transformed; every hop after the warm-up yields one 32-bit word, and the words
 * go into bounded histories. The lag is the shift at which the near words differ from the far
 * words in the fewest bits. In the split mode the far call also selects the match length and
 * thresholds that the following near call uses, while the combined call handles both streams in
 * lockstep. The delay and leak wrappers fill in parameters before the shared configuration derives
 * its limits from them.
 */
#include "apm/audio_processing/aec/fp_certify.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "apm/audio_processing/common/check_failure.h"

using webrtc::AfpCallResults;
using webrtc::AfpExtractor;
using webrtc::EcDelay;
using webrtc::EcLeak;
using webrtc::FpMatcher;
using webrtc::IntHistory;
using webrtc::kAfpBands;
using webrtc::kAfpFrame;
using webrtc::kAfpHop;
using webrtc::kAfpMaxHopsPerCall;
using webrtc::kAfpResultsReady;
using webrtc::kAfpSpectrumMax;
using webrtc::kGeneratorUniform;
using webrtc::kIntHistoryLength;
using webrtc::kWinoptOverlapMax;
using webrtc::kWinoptWinMax;
using webrtc::RationalResampler;
using webrtc::SignalGenerator;
using webrtc::WinOpt;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kLevelFloorDb = -90.0f;
constexpr float kLoudDb = -45.0f;
constexpr float kStrongFarLevelDb = -33.0f;
constexpr int kActiveCap = 10000;
constexpr int kSilenceCap = 100000;
// Once silence_count reaches this many hops, FarStep matches with quiet_length instead of
// full_length.
constexpr int kQuietAfterHops = 51;
// Reloaded by a loud piece and lowered by each quiet one before it is tested, so `strong` stays
// possible for 23 quiet pieces after the last loud one.
constexpr int kHoldHops = 24;
constexpr int kConfirmCalls = 5;
// Negative like the internal "no delay yet" value, so it cannot be mistaken for a measured delay.
constexpr float kCertifyUnknownDelay = -2345.6f;

// The plain units stop with the platform assertion naming `text`.
#define AFP_ASSERT(condition, text) \
  ((condition)                      \
       ? static_cast<void>(0)       \
       : ::vantel_apm::AssertionFailed(text, __FILE__, __LINE__, __func__))

// Spaces the band edges geometrically from 300 Hz at k = 0 to top_frequency at k = kAfpBands. With
// a top of 6000 Hz the midpoint is sqrt(300 * 6000), about 1342 Hz, not 3150 Hz.
float BandFrequency(const AfpExtractor* afp, int k) {
  return static_cast<float>(
      exp(k * log(afp->top_frequency / 300.0) / kAfpBands + log(300.0)));
}

// Pushes `value` and keeps at most `limit` entries, oldest dropped.
void PushBounded(IntHistory* h, int32_t value, int limit) {
  IntHistory_Append(h, &value, 1);
  if (h->count > limit)
    IntHistory_Drop(h, h->count - limit);
}

// Three bits give mask 7. The full width needs its own case because shifting a 32-bit value by 32
// is undefined. fpcertify_bits returns at least 1, so the mask is never empty.
uint32_t BitMask(const FpMatcher* fp) {
  const int bits = fpcertify_bits(fp);
  return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
}

// Hamming distance of n consecutive far fingerprints from `far_index` to the
// n newest near fingerprints.
int Distance(const FpMatcher* fp, int far_index, int n, uint32_t mask) {
  // The caller must make sure that far_index + n stays within the far history and that the near
  // history holds at least n words; nothing is checked here.
  const int32_t* far = fp->far_history.values + far_index;
  const int32_t* near = fp->near_history.values + fp->near_history.count - n;
  int d = 0;
  for (int j = 0; j < n; ++j)
    d += std::popcount(
        (static_cast<uint32_t>(far[j]) ^ static_cast<uint32_t>(near[j])) &
        mask);
  return d;
}

// Same, against the n oldest near fingerprints (both-streams mode).
int DistanceFromFront(const FpMatcher* fp,
                      int far_index,
                      int n,
                      uint32_t mask) {
  const int32_t* far = fp->far_history.values + far_index;
  const int32_t* near = fp->near_history.values;
  int d = 0;
  for (int j = 0; j < n; ++j)
    d += std::popcount(
        (static_cast<uint32_t>(far[j]) ^ static_cast<uint32_t>(near[j])) &
        mask);
  return d;
}

// Indices and distances of the two closest alignments. The runner-up matters as much as the
// winner: its position and margin decide whether a held lag may be replaced.
struct BestPair {
  int best;
  int second;
  int best_distance;
  int second_distance;
};

// Smallest and second smallest of dist(0..candidates-1); equal values keep
// the earlier index, so ties pick the largest lag.
template <typename Dist>
BestPair FindBest(int candidates, Dist dist) {
  // The first two candidates are evaluated unconditionally, so callers must offer at least two.
  const int d0 = dist(0);
  const int d1 = dist(1);
  BestPair p = d1 < d0 ? BestPair{1, 0, d1, d0} : BestPair{0, 1, d0, d1};
  for (int i = 2; i < candidates; ++i) {
    const int d = dist(i);
    // Distances 7, 4, 4, 9 give best = 1 and second = 2: the later 4 does not beat the earlier one
    // but does displace the 7 as runner-up.
    if (d < p.best_distance) {
      p.second = p.best;
      p.second_distance = p.best_distance;
      p.best = i;
      p.best_distance = d;
    } else if (d < p.second_distance) {
      p.second = i;
      p.second_distance = d;
    }
  }
  return p;
}

// The hops of one call give `levels` levels; the first of them may still be
// warm-up hops without a fingerprint, so the fingerprints belong to the last
// `fingerprints` hops.
int FirstFingerprintHop(const AfpCallResults& r) {
  // With 10 levels and 7 fingerprints the result is 3, so hop 3 pairs with fingerprint 0 and hop 9
  // with fingerprint 6.
  return std::max(0, r.level_count - r.fingerprint_count);
}

// Shortening the window can leave its write index beyond the new end, hence the wrap to 0.
void SetActivityLength(FpMatcher* fp, int length) {
  fp->activity_window.length = length;
  movsum_setlen(&fp->activity_window);
  if (fp->activity_window.index >= fp->activity_window.length)
    fp->activity_window.index = 0;
}

// One far call on at most kAfpMaxHopsPerCall hops of results.
void FarStep(FpMatcher* fp) {
  const AfpCallResults& r = fp->far_results;
  const int first_fp = FirstFingerprintHop(r);
  // Enough for the longest match to be tried at every lag from 0 to max_lag.
  const int history_limit = fp->max_lag + fp->full_length;
  float local_max = kLevelFloorDb;
  for (int i = 0; i < r.level_count; ++i) {
    if (i >= first_fp) {
      PushBounded(&fp->far_history, r.fingerprints[i - first_fp],
                  history_limit);
    }
    const float level = r.levels[i];
    const int32_t sum = movsum_update(&fp->activity_window,
                                      level > fp->level_threshold ? 1 : 0);
    fp->activity = sum * fp->activity_window.reciprocal;
    // The first hop above the floor overwrites the maximum of the previous piece, and later hops
    // only raise it. A piece with no hop above -90 dB leaves the earlier value in place.
    if (level > local_max) {
      local_max = level;
      fp->far_max_level = level;
    }
    // The two counters give hysteresis. Single loud hops do not end a silence: active_count must
    // reach 11 before silence_count is cleared, and 60 quiet hops are needed to clear
    // active_count. Neither run has to be unbroken, and the caps keep the counters from growing
    // without limit.
    if (level > kLoudDb) {
      fp->active_count = std::min(fp->active_count + 1, kActiveCap);
      if (fp->active_count >= 11)
        fp->silence_count = 0;
    } else {
      fp->silence_count = std::min(fp->silence_count + 1, kSilenceCap);
      if (fp->silence_count >= 60)
        fp->active_count = 0;
    }
  }

  const int bits = fpcertify_bits(fp);
  int target;
  float threshold;
  int found_distance;
  // Before the first trusted match a separate length gives an early answer; afterwards the length
  // depends on how quiet the far end has been. For example, start_length 20 with 32 bits gives
  // found_distance = int(0.335 * 640) = 214 differing bits.
  if (!fp->consistent) {
    target = fp->start_length;
    threshold = 0.665f;
    found_distance = static_cast<int>(0.335f * bits * target);
  } else if (fp->silence_count >= kQuietAfterHops) {
    target = fp->quiet_length;
    threshold = 0.67f;
    found_distance = static_cast<int>(0.33f * bits * target);
  } else {
    target = fp->full_length;
    threshold = fp->found_similarity;
    found_distance =
        static_cast<int>((1.0f - fp->found_similarity) * bits * target);
  }
  // Thresholds and length change together, because a bit distance only has meaning for the length
  // it was computed for. The activity sum restarts so that hops counted under the old length do
  // not carry over. When all three lengths are equal, as ECLeak_cfg sets them, this branch is not
  // entered and the limits from fpcertify_cfg stay in force.
  if (target != fp->match_length) {
    fp->match_length = target;
    SetActivityLength(fp, target);
    movsum_reset(&fp->activity_window);
    fp->similarity_threshold = threshold;
    fp->found_distance = found_distance;
    fp->strong_distance =
        static_cast<int>((1.0f - fp->start_similarity) * bits * target);
  }
}

// One near call on at most kAfpMaxHopsPerCall hops of results.
void NearStep(FpMatcher* fp, int first_match_mode) {
  const AfpCallResults& r = fp->near_results;
  const int first_fp = FirstFingerprintHop(r);
  for (int i = first_fp; i < r.level_count; ++i)
    PushBounded(&fp->near_history, r.fingerprints[i - first_fp],
                fp->full_length);

  // Cleared before the early return, so that fpcertify_delayms never counts a match from an
  // earlier piece as a new confirmation.
  fp->found = 0;
  const int n = fp->match_length;
  const int far_count = fp->far_history.count;
  // Requiring n + 2 far words leaves at least three candidates, which satisfies FindBest. A match
  // length above full_length would always stop here, since the near history is trimmed to
  // full_length.
  if (n < 1 || far_count < n + 2 || fp->near_history.count < n)
    return;
  const uint32_t mask = BitMask(fp);
  const int bits = fpcertify_bits(fp);
  const int candidates = far_count - n + 1;
  const BestPair p =
      FindBest(candidates, [&](int i) { return Distance(fp, i, n, mask); });
  fp->best_distance = p.best_distance;
  fp->best_index = p.best;

  const float total = static_cast<float>(n * bits);
  // Both histories end at the newest hop, so index far_count - n means lag 0 and smaller indices
  // mean older far audio. With 100 far words, n = 20 and best = 65 the lag is 80 - 65 = 15 hops.
  const int new_lag = (far_count - n) - p.best;
  const int second_lag = (far_count - n) - p.second;
  // Share of equal bits: 160 differing bits out of 20 * 32 = 640 give a similarity of 0.75.
  const float s = 1.0f - p.best_distance / total;
  const float s2 = 1.0f - p.second_distance / total;

  // A strong match is recorded separately from `lag` and skips the replacement rules below; it
  // needs a louder far end than an ordinary match does.
  if (p.best_distance < fp->strong_distance &&
      fp->far_max_level > kStrongFarLevelDb &&
      fp->activity > fp->activity_threshold) {
    fp->strong_lag = new_lag;
    fp->strong = 1;
  } else {
    fp->strong = 0;
  }

  // Until some match reaches the configured threshold, a fixed one serves.
  float t = fp->similarity_threshold;
  float* best_sim = nullptr;
  float relaxed = 0.6f;
  // Each match length keeps its own record of the best similarity since the reset. If lengths
  // coincide, the first branch that fits is used.
  if (n == fp->start_length) {
    best_sim = &fp->best_sim_start;
  } else if (n == fp->quiet_length) {
    best_sim = &fp->best_sim_quiet;
  } else if (n == fp->full_length) {
    best_sim = &fp->best_sim_full;
    relaxed = 0.59f;
  }
  if (best_sim != nullptr) {
    *best_sim = std::max(*best_sim, s);
    // The record already includes the current s. With t = 0.665 and a best of 0.62 the limit falls
    // to 0.6 and the match passes; once 0.7 has been seen, 0.665 applies again and a later 0.62 is
    // refused.
    if (t > *best_sim)
      t = relaxed;
  }

  // Tests the far signal as well as the similarity, because words taken from near silence can
  // agree without meaning anything. The activity limit is 10 % looser than the one for a strong
  // match.
  if (!(s > t && fp->far_max_level > fp->min_far_level &&
        fp->activity > 0.9f * fp->activity_threshold)) {
    return;
  }

  bool accept;
  // The first usable match is taken without a contest. In mode 1 `consistent` stays 0, so every
  // later usable match replaces the lag too and FarStep keeps using start_length.
  if (!fp->consistent) {
    accept = true;
    if (first_match_mode != 1)
      fp->consistent = 1;
  } else if (std::abs(p.best - p.second) == 1) {
    // Best and runner-up are neighbours, so the true delay may lie between two hops and the lag
    // could flip back and forth. If the held lag is the runner-up, a clear margin is required,
    // slightly larger for moving up (0.055) than down (0.045). Otherwise a move to a smaller or
    // equal lag is free and a rise needs 0.013.
    const float diff = s - s2;
    if (fp->lag == second_lag)
      accept = new_lag < fp->lag ? diff > 0.045f : diff > 0.055f;
    else if (fp->lag >= new_lag)
      accept = true;
    else
      accept = diff > 0.013f;
  } else if (std::abs(fp->lag - second_lag) <= 1) {
    // The held lag is at or next to the runner-up, so s2 stands in for its similarity and no
    // further distance has to be computed.
    accept = s - s2 > 0.02f;
  } else {
    // An accepted lag outside the searched range has no distance; it cannot
    // hold against a usable match.
    const int index = (far_count - n) - fp->lag;
    const float sp = index >= 0 && index < candidates
                         ? 1.0f - Distance(fp, index, n, mask) / total
                         : 0.0f;
    // If the held lag no longer passes the threshold itself, a lead of 0.009 is enough to replace
    // it; while it still passes, the newcomer must lead by 0.025.
    accept = sp <= t ? s - sp > 0.009f : s - sp > 0.025f;
  }
  // Set even when the new lag is refused: it reports that this piece had a usable match, not that
  // the lag changed.
  fp->found = 1;
  if (accept)
    fp->lag = new_lag;
}

void CheckRates(const FpMatcher* fp) {
  // Lags are counted in hops and both streams are compared word by word, so the two inputs must
  // share one sample rate.
  AFP_ASSERT(fp->orisamplerate == fp->tbisamplerate,
             "mFPAU->orisamplerate == mFPAU->tbisamplerate");
}

// Feeds `count` samples to `afp` in pieces of at most kAfpMaxHopsPerCall
// hops, calling `step` after each piece.
template <typename Step>
void ForEachPiece(AfpExtractor* afp,
                  AfpCallResults* r,
                  const int16_t* x,
                  int count,
                  Step step) {
  int done = 0;
  // The body runs once even for a count of 0, so `step` is always called at least once. Each piece
  // must be consumed before the next, because afp_proc overwrites the results.
  do {
    const int n = std::min(count - done, static_cast<int>(afp->max_chunk));
    afp_proc(afp, x + done, n, r->fingerprints, &r->fingerprint_count,
             r->levels, &r->level_count, kAfpMaxHopsPerCall);
    step();
    done += n;
  } while (done < count);
}

// Far call on a copy of the samples with the generator's noise added, so
// that a digitally silent far end does not give fingerprints of nothing.
void FarWithNoise(FpMatcher* fp, const int16_t* far, int count) {
  // Fixed stack buffer, so longer input is handled in blocks and the caller's samples stay
  // unmodified. An empty call still reaches the far step, which lets it consume results that were
  // copied in.
  int16_t noisy[1024];
  int done = 0;
  do {
    const int n = std::min(count - done, 1024);
    if (n > 0)
      gr_proc(&fp->generator, far + done, n, noisy);
    fpcertify_proc_ecdelay_far(fp, noisy, n);
    done += n;
  } while (done < count);
}

}  // namespace

void winopt_cfg(WinOpt* w) {
  AFP_ASSERT(w->Offset > 0, "mOWAS->Offset>0");
  AFP_ASSERT(w->Offset <= w->N, "mOWAS->Offset<=mOWAS->N");
  AFP_ASSERT(kWinoptOverlapMax >= w->N - w->Offset,
             "OVERLAP_MAX >= mOWAS->N - mOWAS->Offset");
  AFP_ASSERT(kWinoptWinMax >= w->N, "WIN_MAX >= mOWAS->N");
  AFP_ASSERT(w->type >= 0 && w->type <= 2,
             "mOWAS->type >= 0 && mOWAS->type <= 2");
  // Dividing by N - 1 makes the window symmetric. For N = 5 the triangular type gives 0, 0.5, 1,
  // 0.5, 0.
  const double d = w->N - 1;
  for (int i = 0; i < w->N; ++i) {
    double v;
    switch (w->type) {
      case 0:
        v = 0.5 - 0.5 * cos(2 * kPi * i / d);
        break;
      case 1:
        v = 0.54 - 0.46 * cos(2 * kPi * i / d);
        break;
      default:
        v = i < w->N / 2 ? 2.0 * i / d : 2.0 - 2.0 * i / d;
        break;
    }
    w->window[i] = static_cast<float>(v);
  }
}

void winopt_reset(WinOpt* w) {
  memset(w->history, 0, sizeof(w->history));
  memset(w->fhistory, 0, sizeof(w->fhistory));
}

// Builds one frame from the N - Offset samples kept from earlier hops followed by exactly Offset
// new ones. The frame has to be formed before the history is updated, since it needs the old
// contents.
void winopt_proc(WinOpt* w, const int16_t* in, float* frame) {
  const int h = w->N - w->Offset;
  for (int k = 0; k < h; ++k)
    frame[k] = w->history[k] * w->window[k];
  for (int k = h; k < w->N; ++k)
    frame[k] = in[k - h] * w->window[k];
  // The history becomes the last h samples of (history, new samples).
  if (w->Offset >= h) {
    memcpy(w->history, in + w->Offset - h, sizeof(int16_t) * h);
  } else {
    // The hop is shorter than the overlap, so part of the old history survives. With N = 8 and
    // Offset = 3, two old samples move to the front and three new ones follow; source and
    // destination can overlap, hence memmove.
    memmove(w->history, w->history + w->Offset,
            sizeof(int16_t) * (h - w->Offset));
    memcpy(w->history + h - w->Offset, in, sizeof(int16_t) * w->Offset);
  }
}

void afp_reset(AfpExtractor* afp) {
  // With zero previous energies, the first word after a reset encodes only the slope between
  // bands, not a change over time.
  memset(afp->prev_energy, 0, sizeof(afp->prev_energy));
  memset(afp->re, 0, sizeof(afp->re));
  memset(afp->im, 0, sizeof(afp->im));
  SampleFifo_Clear(&afp->input);
  afp->input.count = 0;
  winopt_reset(&afp->owas);
  envelope_reset(&afp->envelope);
  afp->filled = 0;
}

void afp_cfg(AfpExtractor* afp) {
  afp->owas.N = kAfpFrame;
  afp->owas.Offset = kAfpHop;
  afp->owas.type = 0;
  winopt_cfg(&afp->owas);
  opt_rfftcfg(&afp->fft, kAfpFrame);
  switch (afp->mode) {
    case 0:
      afp->frame_duration = 256.0 / 16000.0;
      afp->top_frequency = 6000.0f;
      afp->analysis_rate = 16000;
      break;
    case 1:
      afp->frame_duration = 0.04625;
      afp->top_frequency = 5500.0f;
      // The cast truncates: 256 / 0.04625 is about 5535.1, giving 5535 Hz. Later conversions use
      // this integer rate rather than frame_duration.
      afp->analysis_rate = static_cast<int32_t>(256 / 0.04625);
      break;
    case 2:
      afp->frame_duration = 0.37;
      afp->top_frequency = 2000.0f;
      afp->analysis_rate = static_cast<int32_t>(256 / 0.37);
      break;
    default:
      AFP_ASSERT(false, "mAHRAFS->mode >= 0 && mAHRAFS->mode <= 2");
  }
  AFP_ASSERT(afp->input_rate > 0, "mAHRAFS->samplerate > 0");

  RationalResampler* rs = &afp->resampler;
  rs->in_rate = afp->input_rate;
  rs->out_rate = afp->analysis_rate;
  rs->channels = 1;
  rs->order = 12;
  rs->type = 5;
  rs->kernel = nullptr;
  // Has to succeed before max_chunk is worked out below, because resample_max_output reads this
  // configuration.
  AFP_ASSERT(resample_cfg(rs) == 0, "resample_cfg(mAHRAFS->rs) == 0");

  afp->envelope.channels = 1;
  afp->envelope.rate = afp->analysis_rate;
  afp->envelope.release_ms = 300;
  afp->envelope.reserved = 0.5f;
  envelope_cfg(&afp->envelope);

  for (int k = 0; k <= kAfpBands; ++k) {
    afp->band_edges[k] = static_cast<int32_t>(
        BandFrequency(afp, k) * kAfpFrame / afp->analysis_rate + 0.5f);
  }

  // With up to Offset - 1 samples left from earlier, at most this many new
  // analysis samples still make no more than kAfpMaxHopsPerCall hops.
  const int max_new = kAfpMaxHopsPerCall * kAfpHop;
  if (afp->input_rate == afp->analysis_rate) {
    afp->max_chunk = max_new;
  } else {
    int n = static_cast<int>(static_cast<int64_t>(max_new) * afp->input_rate /
                             afp->analysis_rate) +
            1;
    // The estimate by rate ratio can be slightly high because of rounding in the resampler, so it
    // is lowered until the worst-case output fits in max_new samples. This bound protects both the
    // result arrays and the resampling buffer.
    while (n > 1 && resample_max_output(rs, n) > max_new)
      --n;
    afp->max_chunk = n;
  }
}

// Turns samples into one level per hop and one fingerprint per hop once the window has filled.
// Samples short of a full hop, or beyond `capacity` hops, stay queued in `input` for the next
// call.
int afp_proc(AfpExtractor* afp,
             const int16_t* samples,
             int count,
             int32_t* fingerprints,
             int* fingerprint_count,
             float* levels,
             int* level_count,
             int capacity) {
  AFP_ASSERT(afp->owas.N <= kAfpSpectrumMax,
             "mAHRAFS->owas.N <= WINDOWLEN_SAMPLE");
  *fingerprint_count = 0;
  *level_count = 0;
  // Resample piecewise into a bounded buffer.
  int16_t resampled[kAfpMaxHopsPerCall * kAfpHop + 8];
  for (int done = 0; done < count;) {
    const int n = std::min(count - done, static_cast<int>(afp->max_chunk));
    if (afp->input_rate == afp->analysis_rate) {
      SampleLine_Append(&afp->input, samples + done, n);
    } else {
      int out = 0;
      resample_proc(&afp->resampler, samples + done, n, resampled, &out);
      SampleLine_Append(&afp->input, resampled, out);
    }
    done += n;
  }

  int hops = 0;
  int16_t hop[kAfpHop];
  float frame[kAfpSpectrumMax];
  while (hops < capacity && SampleLine_Pop(&afp->input, hop, kAfpHop)) {
    ++hops;
    // Levels are also produced during warm-up, which is why level_count can exceed
    // fingerprint_count; FirstFingerprintHop realigns the two.
    if (afp->level_flag)
      levels[(*level_count)++] =
          envelopeagvdb_proc(&afp->envelope, hop, kAfpHop);
    // Runs on warm-up hops as well, since it is what fills the overlap history. The `continue`
    // below then only skips the transform of an incomplete frame.
    winopt_proc(&afp->owas, hop, frame);
    if (afp->filled < afp->owas.N) {
      afp->filled += kAfpHop;
      if (afp->filled < afp->owas.N)
        continue;
    }
    const int N = afp->owas.N;
    opt_rfft(&afp->fft, frame, N);
    opt_rfft_unpack(afp->re, afp->im, frame, N);
    float energy[kAfpBands];
    for (int b = 0; b < kAfpBands; ++b) {
      float e = 0;
      // Edges above N / 2 read the mirrored half of the spectrum.
      const int lo = std::max(0, static_cast<int>(afp->band_edges[b]));
      const int hi = std::min(N, static_cast<int>(afp->band_edges[b + 1]));
      for (int k = lo; k < hi; ++k)
        e += afp->re[k] * afp->re[k] + afp->im[k] * afp->im[k];
      energy[b] = e;
    }
    uint32_t f = 0;
    for (int b = 0; b < 32; ++b) {
      // Bit b tells whether the energy drop from band b to b + 1 grew since the previous frame: a
      // drop of 5 - 3 = 2 after 4 - 3 = 1 sets it. A constant gain scales both sides alike and
      // leaves the bit unchanged, so the words do not depend on playback level. 32 bits need 33
      // band energies.
      if (energy[b] - energy[b + 1] >
          afp->prev_energy[b] - afp->prev_energy[b + 1])
        f |= 1u << b;
    }
    memcpy(afp->prev_energy, energy, sizeof(energy));
    fingerprints[(*fingerprint_count)++] = static_cast<int32_t>(f);
  }
  return 0;
}

int fpcertify_bits(const FpMatcher* fp) {
  return 32 - std::clamp(static_cast<int>(fp->skipped_bands), 0, 31);
}

void fpcertify_reset(FpMatcher* fp) {
  movsum_reset(&fp->activity_window);
  afp_reset(&fp->ori);
  afp_reset(&fp->tbi);
  IntHistory_Clear(&fp->far_history);
  fp->far_history.count = 0;
  IntHistory_Clear(&fp->near_history);
  fp->near_history.count = 0;
  // Negative values mean "nothing known": a negative lag makes fpcertify_delayms return this
  // negative delay. fpcertify_cfg does not set these fields, so a reset is also needed before
  // first use; a lag of 0 would count as a real delay.
  fp->delay_ms = -123.0f;
  fp->confirm_count = 0;
  fp->strong_lag = -123;
  fp->consistent = 0;
  fp->lag = -123;
  fp->found = 0;
  // Larger than any distance the configured lengths can give (30 * 32 = 960), so the similarity
  // computed by ECLeak_procout is far below its limit until a real comparison has been made.
  fp->best_distance = 8192;
  fp->best_index = 0;
  fp->activity = -1.0f;
  fp->far_max_level = 0;
  fp->best_sim_start = 0;
  fp->best_sim_quiet = 0;
  fp->best_sim_full = 0;
  fp->silence_count = 0;
  fp->active_count = 0;
  fp->strong = 0;
  fp->weak = 0;
  fp->hold_count = 0;
  memset(&fp->far_results, 0, sizeof(fp->far_results));
  memset(&fp->near_results, 0, sizeof(fp->near_results));
}

void fpcertify_cfg(FpMatcher* fp) {
  fp->ori.mode = fp->afp_mode;
  fp->tbi.mode = fp->afp_mode;
  fp->ori.input_rate = fp->orisamplerate;
  fp->tbi.input_rate = fp->tbisamplerate;
  // Both streams need levels, because the history loops run over level_count and would store no
  // fingerprints without it.
  fp->ori.level_flag = 1;
  fp->tbi.level_flag = 1;
  afp_cfg(&fp->ori);
  afp_cfg(&fp->tbi);
  fp->far_history.count = 0;
  fp->near_history.count = 0;
  fp->match_length = fp->full_length;
  SetActivityLength(fp, fp->full_length);

  int skipped = 0;
  // Counts the band edges at or below min_frequency. The lowest edge is 300 Hz, so a min_frequency
  // of 0 skips nothing and keeps all 32 bits.
  while (skipped <= kAfpBands &&
         BandFrequency(&fp->ori, skipped) <= fp->min_frequency)
    ++skipped;
  fp->skipped_bands = skipped;
  const int bits = fpcertify_bits(fp);

  fp->similarity_threshold = fp->found_similarity;
  fp->strong_distance =
      static_cast<int>((1.0f - fp->start_similarity) * bits * fp->full_length);
  fp->weak_distance = static_cast<int>(0.41f * bits * fp->full_length);
  fp->found_distance =
      static_cast<int>((1.0f - fp->found_similarity) * bits * fp->full_length);
  // Converts milliseconds to hops, which needs the analysis rate and hop size that afp_cfg has
  // just set.
  fp->max_lag =
      static_cast<int>(static_cast<float>(fp->max_delay_ms) *
                       fp->tbi.analysis_rate / 1000.0f / fp->ori.owas.Offset);
  // The far history holds 500 fingerprints: the search range must leave
  // room for the longest match.
  const int longest =
      std::max({fp->full_length, fp->start_length, fp->quiet_length, 1});
  fp->max_lag =
      std::clamp(static_cast<int>(fp->max_lag), 0, kIntHistoryLength - longest);
}

void fpcertify_proc_ecdelay_far(FpMatcher* fp, const int16_t* far, int count) {
  CheckRates(fp);
  // Results handed over by fpcertify_copyfar replace the analysis for one call: the flag is
  // cleared and the samples passed in are not looked at.
  if (fp->far_ready == kAfpResultsReady) {
    fp->far_ready = 0;
    FarStep(fp);
    return;
  }
  ForEachPiece(&fp->ori, &fp->far_results, far, count, [fp] { FarStep(fp); });
}

void fpcertify_proc_ecdelay_near(FpMatcher* fp,
                                 const int16_t* near,
                                 int count,
                                 int first_match_mode) {
  CheckRates(fp);
  if (fp->near_ready == kAfpResultsReady) {
    fp->near_ready = 0;
    NearStep(fp, first_match_mode);
    return;
  }
  ForEachPiece(&fp->tbi, &fp->near_results, near, count,
               [&] { NearStep(fp, first_match_mode); });
}

int fpcertify_proc(FpMatcher* fp,
                   const int16_t* far,
                   int far_count,
                   const int16_t* near,
                   int near_count) {
  CheckRates(fp);
  // Both extractors must advance in lockstep, so they receive the same number of samples in pieces
  // that suit the smaller max_chunk.
  AFP_ASSERT(far_count == near_count, "orilen == tbilen");
  const int n = fp->match_length;
  const int bits = fpcertify_bits(fp);
  const uint32_t mask = BitMask(fp);
  const int chunk = std::min(fp->ori.max_chunk, fp->tbi.max_chunk);
  int done = 0;
  do {
    const int len = std::min(far_count - done, chunk);
    AfpCallResults& fr = fp->far_results;
    AfpCallResults& nr = fp->near_results;
    afp_proc(&fp->ori, far + done, len, fr.fingerprints, &fr.fingerprint_count,
             fr.levels, &fr.level_count, kAfpMaxHopsPerCall);
    afp_proc(&fp->tbi, near + done, len, nr.fingerprints, &nr.fingerprint_count,
             nr.levels, &nr.level_count, kAfpMaxHopsPerCall);
    done += len;
    AFP_ASSERT(fr.fingerprint_count == nr.fingerprint_count,
               "orisuboutnum == tbisuboutnum");

    const int first_fp = FirstFingerprintHop(nr);
    float local_max = kLevelFloorDb;
    for (int i = 0; i < nr.level_count; ++i) {
      if (i >= first_fp) {
        PushBounded(&fp->far_history, fr.fingerprints[i - first_fp],
                    fp->max_lag + n);
        // The near history is trimmed to n words, so its front is the complete comparison window.
        // The far history holds max_lag more, which gives exactly max_lag + 1 alignments.
        PushBounded(&fp->near_history, nr.fingerprints[i - first_fp], n);
      }
      const float level = nr.levels[i];
      const int32_t sum = movsum_update(&fp->activity_window,
                                        level > fp->level_threshold ? 1 : 0);
      fp->activity = sum * fp->activity_window.reciprocal;
      local_max = std::max(local_max, level);
    }

    fp->found = 0;
    // `continue` in a do-while jumps to the loop condition, so the remaining input is still
    // processed. `strong` and `weak` keep their previous values until the histories are full.
    if (n < 1 || fp->far_history.count != fp->max_lag + n ||
        fp->near_history.count < n)
      continue;
    const BestPair p = FindBest(fp->max_lag + 1, [&](int i) {
      return DistanceFromFront(fp, i, n, mask);
    });
    fp->best_distance = p.best_distance;
    fp->best_index = p.best;
    if (local_max > kLoudDb)
      fp->hold_count = kHoldHops;
    else if (fp->hold_count > 0)
      --fp->hold_count;
    // Index 0 pairs the near words with the oldest far words, which is the largest lag.
    const int new_lag = fp->max_lag - p.best;
    fp->strong = p.best_distance < fp->strong_distance && fp->hold_count > 0 &&
                 fp->activity > fp->activity_threshold;
    if (fp->strong)
      fp->strong_lag = new_lag;
    fp->weak = p.best_distance < fp->weak_distance && local_max > kLoudDb &&
               fp->activity > fp->activity_threshold;
    if (p.best_distance < fp->found_distance && local_max > fp->min_far_level &&
        fp->activity > 0.9f * fp->activity_threshold) {
      if (!fp->consistent) {
        fp->consistent = 1;
        fp->lag = new_lag;
      } else if (std::abs(p.best - p.second) == 1 && fp->lag < new_lag) {
        // A rise to the neighbouring lag must win by more than 1.3 % of the bits. With n = 30 and
        // 32 bits that is 12.48 of 960, so at least 13 bits.
        if (static_cast<float>(p.second_distance - p.best_distance) /
                (n * bits) >
            0.013f)
          fp->lag = new_lag;
      } else {
        fp->lag = new_lag;
      }
      fp->found = 1;
    }
  } while (done < far_count);
  return fp->strong;
}

float fpcertify_delayms(FpMatcher* fp) {
  const float d = static_cast<float>(fp->lag) * fp->ori.owas.Offset * 1000.0f /
                  static_cast<float>(fp->tbi.analysis_rate);
  if (d < 0)
    return fp->delay_ms;
  // A first value, a fall, or a rise smaller than jump_ms is taken at once and cancels any pending
  // confirmation.
  if (fp->delay_ms < 0 || fp->delay_ms > d ||
      d - fp->delay_ms < static_cast<float>(fp->jump_ms)) {
    fp->delay_ms = d;
    fp->confirm_count = 0;
  } else if (fp->found) {
    // A large rise must be seen repeatedly before it is believed.
    if (++fp->confirm_count >= kConfirmCalls) {
      fp->delay_ms = d;
      fp->confirm_count = 0;
    }
  }
  return fp->delay_ms;
}

void fpcertify_copyfar(FpMatcher* dst, const FpMatcher* src) {
  // Only the results of the source's last piece are copied, because each piece overwrites them;
  // copy after every far call of the source to avoid losing hops.
  dst->far_results = src->far_results;
  dst->far_ready = kAfpResultsReady;
}

void ECDelay_cfg(EcDelay* d) {
  FpMatcher* fp = &d->fp;
  AFP_ASSERT(d->preset >= 0 && d->preset <= 3,
             "mECDelay->index >= 0 && mECDelay->index <= 3");
  // Presets 0 and 2 share one parameter set and 1 and 3 the other. The latter uses 25 hops for all
  // three lengths, so its thresholds do not change while running. The caller must have set both
  // sample rates beforehand.
  const bool tight = d->preset == 0 || d->preset == 2;
  fp->start_length = tight ? 20 : 25;
  fp->full_length = tight ? 30 : 25;
  fp->start_similarity = tight ? 0.65f : 0.59f;
  fp->found_similarity = tight ? 0.6f : 0.59f;
  fp->level_threshold = tight ? -36.0f : -50.0f;
  fp->max_delay_ms = tight ? 1000 : 1800;
  fp->afp_mode = 1;
  fp->quiet_length = 25;
  fp->min_frequency = 0;
  fp->min_far_level = -75.0f;
  fp->activity_threshold = 0.45f;
  fp->jump_ms = 5000;
  fp->far_ready = 0;
  fp->near_ready = 0;
  fpcertify_cfg(fp);
  SignalGenerator* g = &fp->generator;
  g->kind = kGeneratorUniform;
  g->level_db = -85.0f;
  g->sample_rate = fp->orisamplerate;
  g->channels = 1;
  g->mult = 0;
  g->frequency = 0;
  g->start_phase = 0;
  gr_cfg(g);
}

void ECDelay_procfar(EcDelay* d, const int16_t* far, int count) {
  FarWithNoise(&d->fp, far, count);
}

int ECDelay_procnear(EcDelay* d,
                     float* delay_ms,
                     const int16_t* near,
                     int count) {
  AFP_ASSERT(d->predelayms == 0, "mECDelay->predelayms == 0");
  // The preset doubles as first_match_mode, so with preset 1 every usable match replaces the lag.
  fpcertify_proc_ecdelay_near(&d->fp, near, count, d->preset);
  const float delay = fpcertify_delayms(&d->fp);
  if (delay >= 0) {
    *delay_ms = delay - static_cast<float>(d->predelayms);
    return 1;
  }
  *delay_ms = kCertifyUnknownDelay;
  return 0;
}

void ECLeak_reset(EcLeak* leak) {
  // fpcertify_reset leaves leak_ms and far_active_ms alone, so the accumulated times are cleared
  // here.
  leak->fp.leak_ms = 0;
  fpcertify_reset(&leak->fp);
  gr_reset(&leak->fp.generator);
  leak->fp.far_active_ms = 0;
  levelvad_reset(&leak->vad);
}

void ECLeak_cfg(EcLeak* leak) {
  FpMatcher* fp = &leak->fp;
  fp->orisamplerate = leak->rate;
  fp->tbisamplerate = leak->rate;
  fp->min_frequency = 0;
  fp->afp_mode = 1;
  // Equal short lengths keep the comparison at 10 hops throughout, so the detector reacts quickly
  // and its limits stay fixed.
  fp->start_length = 10;
  fp->quiet_length = 10;
  fp->full_length = 10;
  fp->start_similarity = 0.65f;
  fp->found_similarity = 0.68f;
  fp->level_threshold = -36.0f;
  fp->min_far_level = -75.0f;
  fp->activity_threshold = 0.45f;
  fp->max_delay_ms = 1000;
  fp->jump_ms = 5000;
  fp->far_ready = 0;
  fp->near_ready = 0;
  fpcertify_cfg(fp);
  SignalGenerator* g = &fp->generator;
  g->kind = kGeneratorUniform;
  g->level_db = -85.0f;
  g->sample_rate = leak->rate;
  g->channels = 1;
  g->mult = 0;
  gr_cfg(g);
  leak->vad.channels = 1;
  leak->vad.rate = leak->rate;
  levelvad_cfg_far(&leak->vad);
}

void ECLeak_profar(EcLeak* leak, const int16_t* far, int count) {
  FarWithNoise(&leak->fp, far, count);
  // Voice activity is judged on the original samples, not the noisy copy. 160 samples at 16000 Hz
  // add 10 ms.
  if (count > 0 && levelvad_proc(&leak->vad, far, count))
    leak->fp.far_active_ms += count * 1000.0f / leak->rate;
}

int ECLeak_procout(EcLeak* leak, const int16_t* out, int count) {
  FpMatcher* fp = &leak->fp;
  fpcertify_proc_ecdelay_near(fp, out, count, 0);
  // Uses the last computed distance, which stays from an earlier call when NearStep returns early.
  const float similarity =
      1.0f - static_cast<float>(fp->best_distance) /
                 (static_cast<float>(fp->match_length) * fpcertify_bits(fp));
  // Over 10 * 32 = 320 bits, a similarity above 0.69 allows at most 99 differing bits. The peak
  // test keeps quiet output from counting as leak even when its words match.
  if (count > 0 && maxabs_s16(out, count) > 600 && similarity > 0.69f) {
    fp->leak_ms += count * 1000.0f / leak->rate;
    return 1;
  }
  return 0;
}
