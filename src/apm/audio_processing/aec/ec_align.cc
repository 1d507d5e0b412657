/*
 * Keeps a far-end read position in step with the near end, using two delay estimators that see the
 * far end at different times. ECAlign_profar shows a frame to estimator 2 and, once near frames
 * have begun, queues it. ECAlign_pronear moves one queued frame into the far buffer and estimator
 * 1, lets ECAlign_pronear1 pick the output, and may then overrule that pick from estimator 2. The
 * steps share read_offset, which trimming lowers and near frames advance. ECAlign_cfg comes first,
 * then ECAlign_reset, then audio.
 */
#include "apm/audio_processing/aec/ec_align.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>

#include "apm/audio_processing/common/check_failure.h"

using webrtc::EcAlign;
using webrtc::EcDelay;
using webrtc::kAfpResultsReady;
using webrtc::kAlignNone;
using webrtc::kAlignRealigned;
using webrtc::kAlignReleasedFar;
using webrtc::kAlignReleasedNear;
using webrtc::kSampleBufferLength;
using webrtc::SampleLine;

namespace {

// The far buffer starts full of silence, so that the first delays can be
// served before enough far end has arrived.
constexpr int kInitialFarSilence = 51850;
constexpr float kNoFarYet = -123.0f;
constexpr float kUnknownDelay = -2345.6f;
// Estimator 1 moves the read position only for a change above 12 ms.
constexpr float kRealignSeconds = 0.012f;

#define ALIGN_ASSERT(condition, text) \
  ((condition)                        \
       ? static_cast<void>(0)         \
       : ::vantel_apm::AssertionFailed(text, __FILE__, __LINE__, __func__))

void DropFront(SampleLine* line, int n) {
  n = std::clamp(n, 0, static_cast<int>(line->count));
  line->count -= n;
  memmove(line->data, line->data + n, sizeof(int16_t) * line->count);
}

void CheckFarFrame(const EcAlign* a, int farlen) {
  ALIGN_ASSERT(a->framelen == farlen, "mAlign->framelen == farlen");
  ALIGN_ASSERT(a->usebufrear == 1 || a->usebufrear == 0,
               "mAlign->usebufrear == 1 || mAlign->usebufrear == 0");
}

// Moves the oldest frame of the release buffer into the far buffer.
void ReleaseOne(EcAlign* a) {
  // ECAlign_profar1 reads straight out of the release buffer, so the frame is dropped after the
  // call; dropping it first would pass on the wrong samples.
  ECAlign_profar1(a, a->release_buffer.data, a->framelen);
  DropFront(&a->release_buffer, a->framelen);
}

// Moves every whole frame of the release buffer into the far buffer.
void ReleaseAll(EcAlign* a, int state) {
  while (a->release_buffer.count >= a->framelen) {
    ReleaseOne(a);
    a->realign_state = state;
  }
}

void ResetEstimator(EcDelay* d) {
  fpcertify_reset(&d->fp);
  gr_reset(&d->fp.generator);
  d->fp.leak_ms = 0;
  d->fp.far_active_ms = 0;
}

}  // namespace

void ECAlign_cfg(EcAlign* a) {
  for (EcDelay* d : {&a->est1, &a->est2}) {
    d->preset = a->preset;
    d->predelayms = 0;
    d->fp.orisamplerate = a->orisamplerate;
    d->fp.tbisamplerate = a->tbiFs;
    ECDelay_cfg(d);
    ResetEstimator(d);
  }
  // Reads max_delay_ms, so it has to follow the loop that configures estimator 1. At 16 kHz,
  // preset 0 allows 1000 ms, which gives 16000 * 1100 / 1000 = 17600 samples.
  a->remainlen = static_cast<int32_t>(static_cast<int64_t>(a->orisamplerate) *
                                      (a->est1.fp.max_delay_ms + 100) / 1000);
  ALIGN_ASSERT(a->remainlen < kSampleBufferLength,
               "mAlign->remainlen < BUFFLEN");
  ALIGN_ASSERT(a->remainlen > a->tbiFs * 0.02,
               "mAlign->remainlen > mAlign->tbiFs*0.02");
  ALIGN_ASSERT(a->marginms >= 0 && a->marginms <= 50,
               "mAlign->marginms >= 0 && mAlign->marginms <= 50");
  // Estimator 2 takes estimator 1's near results of each call: one frame
  // must fit in one matcher step.
  ALIGN_ASSERT(a->framelen > 0 && a->framelen <= a->est1.fp.tbi.max_chunk,
               "mAlign->framelen > 0 && mAlign->framelen <= maxchunk");
}

void ECAlign_reset(EcAlign* a) {
  SampleFifo_Clear(&a->far_buffer);
  // With remainlen 17600 and 160-sample frames, the first far frame drops 51850 + 160 - 17600 =
  // 34410 of these samples and leaves the buffer exactly full.
  a->far_buffer.count = kInitialFarSilence;
  SampleFifo_Clear(&a->release_buffer);
  // One frame counts as waiting, so the first ECAlign_pronear has something to move although
  // ECAlign_profar queues nothing before near_started is set.
  a->release_buffer.count = a->framelen;
  a->read_offset = 0;
  ResetEstimator(&a->est1);
  ResetEstimator(&a->est2);
  a->reserved = -12345.0f;
  a->applied_delay_ms = -12345.0f;
  a->new_far = 0;
  a->far_started = 0;
  a->realign_state = kAlignNone;
  a->near_calls = 0;
  a->near_started = 0;
}

int ECAlign_SetPreset(EcAlign* a, int preset) {
  if (preset < 0 || preset > 3)
    return -2;
  a->preset = preset;
  ECAlign_cfg(a);
  ECAlign_reset(a);
  return 0;
}

void ECAlign_profar1(EcAlign* a, const int16_t* far, int count) {
  CheckFarFrame(a, count);
  ECDelay_procfar(&a->est1, far, count);
  // Trim to remainlen before appending: the same result as appending first,
  // without needing room beyond the buffer.
  const int excess = a->far_buffer.count + count - a->remainlen;
  if (excess > 0) {
    DropFront(&a->far_buffer, excess);
    // The samples moved down by excess, so the index follows them. It may go negative here;
    // ECAlign_pronear1 clamps it before reading.
    a->read_offset -= excess;
  }
  SampleLine_Append(&a->far_buffer, far, count);
  a->new_far = 1;
  a->far_started = 1;
}

void ECAlign_profar(EcAlign* a, const int16_t* far, int count) {
  CheckFarFrame(a, count);
  if (a->near_started) {
    SampleLine_Append(&a->release_buffer, far, count);
    if (a->release_buffer.count > a->remainlen)
      ReleaseAll(a, kAlignReleasedFar);
  }
  ECDelay_procfar(&a->est2, far, count);
}

float ECAlign_pronear1(EcAlign* a,
                       int16_t* aligned,
                       int aligned_count,
                       const int16_t* near,
                       int count) {
  ++a->near_calls;
  if (!a->far_started) {
    if (aligned_count > 0)
      memset(aligned, 0, sizeof(int16_t) * aligned_count);
    return kNoFarYet;
  }
  ALIGN_ASSERT(a->framelen == count, "mAlign->framelen == nearlen");
  ALIGN_ASSERT(a->framelen == aligned_count,
               "mAlign->framelen == faralignedpcmlen");
  float delay = kUnknownDelay;
  const int r = ECDelay_procnear(&a->est1, &delay, near, count);
  // Clears the previous report, so a release reported by ECAlign_profar can be read until the next
  // near frame.
  a->realign_state = kAlignNone;
  const int far_count = a->far_buffer.count;
  if (r == 1) {
    // A near frame uses up one far frame. With a full buffer, ECAlign_profar1 has just lowered the
    // index by the same framelen, so a steady delay leaves it in place.
    a->read_offset += a->framelen;
    if (a->est1.fp.found && a->new_far) {
      const float g = std::max(delay - static_cast<float>(a->marginms), 0.0f);
      // Counts back from the newest frame: 17600 samples, a 120 ms delay and a 30 ms margin at 16
      // kHz give g = 90 and h = 17600 - 160 - 1440 = 16000. Differences up to 192 samples are
      // ignored, so small estimate changes do not make the output jump.
      const int h = far_count - a->framelen -
                    static_cast<int>(g / 1000.0f * a->orisamplerate);
      if (std::abs(h - a->read_offset) >
          kRealignSeconds * static_cast<float>(a->orisamplerate)) {
        a->read_offset = h;
        a->applied_delay_ms = g;
        a->realign_state = kAlignRealigned;
      }
      a->new_far = 0;
    }
  } else {
    a->read_offset = far_count - a->framelen;
  }
  a->read_offset = std::clamp(static_cast<int>(a->read_offset), 0,
                              std::max(0, far_count - a->framelen));

  if (r == 1) {
    memcpy(aligned, a->far_buffer.data + a->read_offset,
           sizeof(int16_t) * a->framelen);
  } else if (a->release_buffer.count >= a->framelen) {
    memcpy(aligned,
           a->release_buffer.data + a->release_buffer.count - a->framelen,
           sizeof(int16_t) * a->framelen);
  } else {
    memset(aligned, 0, sizeof(int16_t) * a->framelen);
  }
  return r == 1 ? delay : kUnknownDelay;
}

float ECAlign_pronear(EcAlign* a,
                      int16_t* aligned,
                      int aligned_count,
                      const int16_t* near,
                      int count) {
  a->near_started = 1;
  if (a->release_buffer.count >= a->framelen)
    ReleaseOne(a);
  // Runs before estimator 2, which needs the near_results of this same frame. It also fills the
  // output that estimator 2 may overwrite below.
  const float result = ECAlign_pronear1(a, aligned, aligned_count, near, count);

  // Estimator 2 judges the same near fingerprints against the caller's far
  // frames.
  a->est2.fp.near_results = a->est1.fp.near_results;
  a->est2.fp.near_ready = kAfpResultsReady;
  float delay2 = kUnknownDelay;
  const int r2 = ECDelay_procnear(&a->est2, &delay2, near, count);
  if (r2 == 1 && a->est2.fp.found && a->far_started) {
    const int g = static_cast<int>(delay2 / 1000.0f * a->orisamplerate);
    const int rc = a->release_buffer.count;
    if (rc > g) {
      // The near end's echo comes from far samples still waiting here.
      int m = static_cast<int>(static_cast<float>(a->marginms) / 1000.0f *
                                   a->orisamplerate +
                               static_cast<float>(rc - g - a->framelen));
      // With 4800 samples waiting, a 120 ms delay at 16 kHz and no margin, m = 4800 - 1920 - 160 =
      // 2720. Releasing those 30 frames into a full buffer of 17600 lowers the index to 17600 +
      // 2720 - 4800 = 15520, where estimator 1's formula also puts a 120 ms delay.
      m = std::clamp(m, 0, std::max(0, rc - a->framelen));
      if (rc >= a->framelen)
        memcpy(aligned, a->release_buffer.data + m,
               sizeof(int16_t) * a->framelen);
      // Release sample m lands at this far-buffer index; the trimming in
      // ECAlign_profar1 keeps the index current.
      a->read_offset = a->far_buffer.count + m;
      // Comes after the copy and the index update, because it drains the buffer that both depend
      // on.
      ReleaseAll(a, kAlignReleasedNear);
    }
  }
  // Still estimator 1's delay, even when estimator 2 chose the output.
  return result;
}
