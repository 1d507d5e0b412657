/*
 * Filters 16-bit audio per channel and keeps enough history between calls that a stream may be cut
 * into blocks of any size. fliter_proc validates the settings, splits stereo into two mono buffers
 * and passes each channel to RunChannel, which picks the step for the filter type. The section
 * cascade works on floats in place, and results return to 16 bits through one clamping conversion.
 * A record needs its coefficients and settings filled in and its histories cleared by fliter_reset
 * before the first block.
 */
#include "apm/audio_processing/common/filters.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/common/check_failure.h"
#include "apm/audio_processing/common/signal_helpers.h"

using webrtc::Fliter;
using webrtc::FliterChannel;
using webrtc::kFliterFir;
using webrtc::kFliterHistory;
using webrtc::kFliterIir;
using webrtc::kFliterMaxCoefs;
using webrtc::kFliterMovingAverage;
using webrtc::kFliterSectionHistory;
using webrtc::kFliterSections;

namespace {

// Stereo and the float cascade run through stack buffers of this many
// frames, so the stage never allocates.
constexpr int kChunk = 512;

// Clamps first because converting an out-of-range float to int16_t is undefined. In range the
// fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
inline int16_t FiltersToS16(float v) {
  if (v > 32767.0f)
    return 32767;
  if (v < -32768.0f)
    return -32768;
  return static_cast<int16_t>(v);
}

// Keeps a running sum instead of adding up the window for each sample. With length 3 and a ring of
// 3, 6, 9 (sum 18), a new 12 replacing the 3 makes the sum 27 and the output about 9. The sum must
// equal the ring's contents, so changing the length needs a fliter_reset. At the longest ring,
// 1656 * 32768 is about 54 million and fits the 32-bit sum.
void MovingAverage(int16_t* out,
                   const int16_t* in,
                   int count,
                   FliterChannel* ch,
                   int length) {
  const float reciprocal = 1.0f / static_cast<float>(length);
  for (int i = 0; i < count; ++i) {
    const int16_t x = in[i];
    ch->ma_sum += x - ch->in_history[ch->ma_index];
    ch->in_history[ch->ma_index] = x;
    out[i] = static_cast<int16_t>(reciprocal * static_cast<float>(ch->ma_sum));
    ch->ma_index = (ch->ma_index + 1) % length;
  }
}

void SectionsChannel(const Fliter* f,
                     const int16_t* in,
                     int count,
                     int16_t* out,
                     float* xh,
                     float* yh) {
  float buf[kChunk];
  for (int done = 0; done < count; done += kChunk) {
    const int n = std::min(kChunk, count - done);
    for (int i = 0; i < n; ++i)
      buf[i] = in[done + i];
    // xh and yh persist across chunks, so the 512-frame split does not alter the result.
    filterNOrNsSec(f->b, f->a, f->order, f->sections, buf, n, xh, yh);
    for (int i = 0; i < n; ++i)
      out[done + i] = FiltersToS16(buf[i]);
  }
}

void RunChannel(Fliter* f,
                const int16_t* in,
                int count,
                int16_t* out,
                bool right) {
  FliterChannel* ch = right ? &f->right : &f->left;
  switch (f->type) {
    case kFliterFir:
      fliter_fir(out, in, count, ch, f->b, f->nb);
      break;
    case kFliterIir:
      fliter_iir(out, in, count, ch, f->b, f->nb, f->a, f->na);
      break;
    case kFliterSections:
      SectionsChannel(f, in, count, out,
                      right ? f->right_sec_in : f->left_sec_in,
                      right ? f->right_sec_out : f->left_sec_out);
      break;
    case kFliterMovingAverage:
      MovingAverage(out, in, count, ch, f->nb);
      break;
  }
}

void CheckSettings(const Fliter* f) {
  APM_ASSERT(f->channels == 1 || f->channels == 2);
  switch (f->type) {
    case kFliterFir:
      APM_ASSERT(f->nb >= 1 && f->nb <= kFliterMaxCoefs);
      break;
    case kFliterIir:
      APM_ASSERT(f->nb >= 1 && f->nb <= kFliterMaxCoefs);
      APM_ASSERT(f->na >= 1 && f->na <= kFliterMaxCoefs);
      break;
    case kFliterSections:
      APM_ASSERT(f->order == 2 || f->order == 4);
      // Each section takes order + 1 history slots, so 360 slots hold 120 sections of order 2 or
      // 72 of order 4.
      APM_ASSERT(f->sections >= 0 &&
                 f->sections * (f->order + 1) <= kFliterSectionHistory);
      break;
    case kFliterMovingAverage:
      APM_ASSERT(f->channels == 1);
      APM_ASSERT(f->nb >= 1 && f->nb <= kFliterHistory);
      break;
    default:
      APM_ASSERT(0);
  }
}

// Runs one section over the block. Slot 0 holds the current sample and slot k the one k steps
// back, for both input and output.
void SectionStep(const float* b,
                 const float* a,
                 int order,
                 float* x,
                 int count,
                 float* xh,
                 float* yh) {
  for (int i = 0; i < count; ++i) {
    xh[0] = x[i];
    float y = b[0] * x[i];
    for (int k = 1; k <= order; ++k)
      y += b[k] * xh[k] - a[k] * yh[k];
    // A NaN fails this comparison too, so a filter that has diverged stops here instead of feeding
    // its history.
    APM_ASSERT(fabsf(y) <= 1e10f);
    // Tiny outputs become exactly 0 before they are stored, so a decaying tail ends instead of
    // circulating ever smaller values.
    if (fabsf(y) < 1e-6f)
      y = 0;
    yh[0] = y;
    // Shifts from the oldest slot down, so each value is copied before it is overwritten.
    for (int k = order; k >= 1; --k) {
      xh[k] = xh[k - 1];
      yh[k] = yh[k - 1];
    }
    x[i] = y;
  }
}

}  // namespace

// Coefficients and settings are left alone. The ring and its sum must be cleared together, or the
// moving average would carry a constant error.
void fliter_reset(Fliter* f) {
  for (FliterChannel* ch : {&f->left, &f->right}) {
    memset(ch->in_history, 0, sizeof(ch->in_history));
    memset(ch->out_history, 0, sizeof(ch->out_history));
    ch->ma_index = 0;
    ch->ma_sum = 0;
  }
  memset(f->left_sec_in, 0, sizeof(f->left_sec_in));
  memset(f->left_sec_out, 0, sizeof(f->left_sec_out));
  memset(f->right_sec_in, 0, sizeof(f->right_sec_in));
  memset(f->right_sec_out, 0, sizeof(f->right_sec_out));
}

void fliter_proc(Fliter* f, const int16_t* in, int count, int16_t* out) {
  // Runs before the count test, so bad settings stop the process even for an empty block.
  CheckSettings(f);
  if (count <= 0)
    return;
  if (f->channels == 1) {
    RunChannel(f, in, count, out, false);
    return;
  }
  int16_t l[kChunk], r[kChunk];
  // count covers both channels, so 1024 samples are 512 frames, one chunk.
  const int frames = count / 2;
  for (int done = 0; done < frames; done += kChunk) {
    const int n = std::min(kChunk, frames - done);
    interleave_s16(2, 1, 2 * n, in + 2 * done, nullptr, l, r);
    RunChannel(f, l, n, l, false);
    RunChannel(f, r, n, r, true);
    interleave_s16(1, 2, n, l, r, out + 2 * done, nullptr);
  }
}

// Lays the last taps - 1 inputs, oldest first, directly before the new samples, so x[-j] reaches
// back without wrapping. With 5 taps, 4 slots are kept and 1652 new samples fit per pass. Each
// piece is copied into the history before output is written, which lets in equal out.
void fliter_fir(int16_t* out,
                const int16_t* in,
                int count,
                FliterChannel* ch,
                const float* b,
                int taps) {
  const int keep = taps - 1;
  int16_t* h = ch->in_history;
  const int room = kFliterHistory - keep;
  for (int done = 0; done < count; done += room) {
    const int n = std::min(room, count - done);
    memcpy(h + keep, in + done, sizeof(int16_t) * n);
    for (int i = 0; i < n; ++i) {
      const int16_t* x = h + keep + i;
      float acc = 0;
      for (int j = 0; j < taps; ++j)
        acc += b[j] * x[-j];
      out[done + i] = FiltersToS16(acc);
    }
    // The regions overlap when fewer samples than the kept history were added, hence memmove.
    memmove(h, h + n, sizeof(int16_t) * keep);
  }
}

// Works like the FIR step with a second history for the outputs. That history holds the unclamped
// floats, so the feedback does not see the rounding or clipping of the 16-bit result. Both
// histories advance together, so the longer one limits the size of a piece.
void fliter_iir(int16_t* out,
                const int16_t* in,
                int count,
                FliterChannel* ch,
                const float* b,
                int nb,
                const float* a,
                int na) {
  const int keep_x = nb - 1;
  const int keep_y = na - 1;
  int16_t* hx = ch->in_history;
  float* hy = ch->out_history;
  const int room = kFliterHistory - std::max(keep_x, keep_y);
  for (int done = 0; done < count; done += room) {
    const int n = std::min(room, count - done);
    memcpy(hx + keep_x, in + done, sizeof(int16_t) * n);
    for (int i = 0; i < n; ++i) {
      const int16_t* x = hx + keep_x + i;
      float* y = hy + keep_y + i;
      float acc = 0;
      for (int j = 0; j < nb; ++j)
        acc += b[j] * x[-j];
      for (int j = 1; j < na; ++j)
        acc -= a[j] * y[-j];
      *y = acc;
      out[done + i] = FiltersToS16(acc);
    }
    memmove(hx, hx + n, sizeof(int16_t) * keep_x);
    // Moves the newest outputs to the front. Going upward is correct although the ranges may
    // overlap, because each slot is read before it is written. Values under 1e-6 are zeroed only
    // here, at the end of a piece.
    for (int j = 0; j < keep_y; ++j) {
      const float v = hy[n + j];
      hy[j] = fabsf(v) < 1e-6f ? 0.0f : v;
    }
  }
}

void filterNOrNsSec(const float* b,
                    const float* a,
                    int order,
                    int sections,
                    float* samples,
                    int count,
                    float* xh,
                    float* yh) {
  APM_ASSERT(order == 2 || order == 4);
  filterc(b, a, order, sections, samples, count, xh, yh);
}

// Each section filters the whole block in place and the next takes its output. Section s starts at
// s * (order + 1) in all four arrays, so the second section of order 2 begins at index 3. Zero
// sections leave the samples unchanged.
void filterc(const float* b,
             const float* a,
             int order,
             int sections,
             float* samples,
             int count,
             float* xh,
             float* yh) {
  const int stride = order + 1;
  for (int s = 0; s < sections; ++s) {
    SectionStep(b + s * stride, a + s * stride, order, samples, count,
                xh + s * stride, yh + s * stride);
  }
}
