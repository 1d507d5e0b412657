/*
 * Runs the echo canceller's frame loop around signal stages that live elsewhere. Far-end blocks
 * wait in a ring; each near-end frame first corrects the ring's read position, then is cut into
 * blocks, with leftovers kept in a carry store. Every block is paired with two far-end blocks,
 * passed through the stages and appended to an output store, from which one full frame is
 * returned. Level trackers and dump files observe the same blocks. A core has to be created and
 * initialised before it is configured, because initialisation resets the mode and metrics
 * settings.
 */
#include "apm/audio_processing/aec/aec_core.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/aec/aec_linear.h"
#include "apm/audio_processing/aec/aec_modes.h"
#include "apm/audio_processing/aec/aec_suppressor.h"
#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/check_failure.h"
#include "apm/audio_processing/common/ring_buffer.h"
#include "apm/audio_processing/mdf/mdf.h"
#include "platform/foundation/user_dirs.h"

using webrtc::AecCore;
using webrtc::AecCoreInfo;
using webrtc::AecCoreKernels;
using webrtc::AecCoreKernelsUseSse2;
using webrtc::AecDefaultPreprocessorOps;
using webrtc::AecMetric;
using webrtc::kAecBlockLen;
using webrtc::kAecCarryLen;
using webrtc::kAecFarRingBlocks;
using webrtc::kAecFftLen;
using webrtc::kAecFrameLen;
using webrtc::kAecMaxBands;
using webrtc::kAecPreprocessSetNlpMode;
using webrtc::kAecStartupBudget;
using webrtc::kMdfGetCountdownFinished;
using webrtc::kMdfGetResetCount;
using webrtc::kMdfSetBlockCount;
using webrtc::kMdfSetResidualCountdown;
using webrtc::kMdfSetResidualMode;
using webrtc::LevelTracker;

namespace {

constexpr int kMdfFrame = 128;
// 5376 samples are 42 frames of 128.
constexpr int kMdfFilterLength = 5376;
constexpr int kDumpPathMax = 128;
// Echo blocks needed within one long averaging window before its ratios count.
constexpr int kEchoBlocksForMetrics = 101;
constexpr int kDivergenceObservations = 50;

// Number of the next set of dump files, shared by all cores; it starts over
// only when the last live core goes, so files of cores that remain are
// never overwritten by a newcomer.
std::atomic<int> g_dump_index{0};
// Raised only when a creation has fully succeeded and lowered once per free, so failed creations
// need no correction.
std::atomic<int> g_live_cores{0};

// Minimum and maximum start crossed, so a first ratio between -100 and 100 dB replaces both. An
// average of -100 means that nothing has been measured.
void ResetMetric(AecMetric* m) {
  m->instant = -100;
  m->average = -100;
  m->min = 100;
  m->max = -100;
  m->sum = 0;
  m->high_sum = 0;
  m->high_mean = -100;
  m->counter = 0;
  m->hicounter = 0;
}

// The floor starts far above any 16-bit signal power, which is about 1e9 at most, so the first
// positive mean takes its place.
void ResetLevel(LevelTracker* t) {
  BlockAverager_Init(&t->frame_avg, 5);
  BlockAverager_Init(&t->average_avg, 51);
  t->floor = 1e17f;
}

void ResetMetrics(AecCore* core) {
  ResetLevel(&core->far_level);
  ResetLevel(&core->near_level);
  ResetLevel(&core->linout_level);
  ResetLevel(&core->nlpout_level);
  ResetMetric(&core->erl);
  ResetMetric(&core->erle);
  ResetMetric(&core->linear_erle);
  // -1 marks that no observation window has been completed yet; real fractions run from 0 to 1.
  core->divergent_fraction = -1;
  core->div_occurrences = 0;
  core->div_observations = 0;
  core->echo_state_count = 0;
}

// Two averagers in series: the first takes every block, the second only the finished means of the
// first. An empty first averager right after an add means that a mean has just been completed.
void UpdateLevel(LevelTracker* t, float power) {
  BlockAverager_Add(&t->frame_avg, power);
  if (!BlockAverager_IsEmpty(&t->frame_avg))
    return;
  const float mean = BlockAverager_Get(&t->frame_avg);
  // Digital silence must not reach the floor: from 0 it could never rise again by multiplication.
  // Otherwise the floor drops at once and climbs 0.1% per mean, doubling in about 693 means.
  if (mean > 0) {
    if (mean < t->floor)
      t->floor = mean;
    else
      t->floor *= 1.001f;
  }
  BlockAverager_Add(&t->average_avg, mean);
}

// Adds one power ratio in dB, for example 1000 over 10 gives 20. The tiny offset keeps the
// logarithm finite for zero power, and two zeros give 0 dB.
void UpdateRatio(AecMetric* metric, float numerator, float denominator) {
  APM_CHECK(numerator >= 0);
  APM_CHECK(denominator >= 0);
  metric->instant =
      10.0f * (log10f(numerator + 1e-10f) - log10f(denominator + 1e-10f));
  if (metric->instant > metric->max)
    metric->max = metric->instant;
  if (metric->instant < metric->min)
    metric->min = metric->instant;
  ++metric->counter;
  APM_CHECK(0 != metric->counter);
  metric->sum += metric->instant;
  metric->average = metric->sum / metric->counter;
  // The average already includes this value, so a first value is never above it and high_mean
  // stays at -100. After 10 and 20 the average is 15, and only 20 enters the high mean.
  if (metric->instant > metric->average) {
    ++metric->hicounter;
    APM_CHECK(0 != metric->hicounter);
    metric->high_sum += metric->instant;
    metric->high_mean = metric->high_sum / metric->hicounter;
  }
}

float MeanPower(const float* x) {
  float sum = 0;
  for (int i = 0; i < kAecBlockLen; ++i)
    sum += x[i] * x[i];
  return sum / kAecBlockLen;
}

// After the block's output level went in: divergence share and the ratio
// metrics.
void UpdateMetrics(AecCore* core) {
  if (core->echo_state)
    ++core->echo_state_count;

  // The trackers are reset together and fed once per block, so the linear output's averager also
  // tells when the near and final output means are ready.
  if (BlockAverager_IsEmpty(&core->linout_level.frame_avg)) {
    const float near = BlockAverager_Get(&core->near_level.frame_avg);
    const float linout = BlockAverager_Get(&core->linout_level.frame_avg);
    const float nlpout = BlockAverager_Get(&core->nlpout_level.frame_avg);
    // Divergence means that the linear stage added energy: its output must exceed the near end by
    // 1%, and by at least 1. At a near power of 10000 that is above 10100. The final output must
    // also stand well clear of its own floor.
    const float margin = fmaxf(0.01f * near, 1.0f);
    if (linout - near > margin && nlpout > 40 * core->nlpout_level.floor)
      ++core->div_occurrences;
    if (++core->div_observations == kDivergenceObservations) {
      core->divergent_fraction =
          static_cast<float>(core->div_occurrences) / kDivergenceObservations;
      core->div_occurrences = 0;
      core->div_observations = 0;
    }
  }

  // The average averager only takes a value when a frame completes, so both
  // empty right after this block's update means both just completed.
  if (BlockAverager_IsEmpty(&core->far_level.frame_avg) &&
      BlockAverager_IsEmpty(&core->far_level.average_avg)) {
    // A low far-end floor demands a mean 40 times above it, about 16 dB, and a high floor only 8
    // times, about 9 dB. A floor of 1000 thus needs more than 40000.
    const float threshold = core->far_level.floor < 300000.0f ? 40.0f : 8.0f;
    const float far = BlockAverager_Get(&core->far_level.average_avg);
    if (core->echo_state_count >= kEchoBlocksForMetrics &&
        far > threshold * core->far_level.floor) {
      const float near = BlockAverager_Get(&core->near_level.average_avg);
      const float linout = BlockAverager_Get(&core->linout_level.average_avg);
      const float nlpout = BlockAverager_Get(&core->nlpout_level.average_avg);
      // Here near still contains the echo, so the first ratio describes the echo path and the
      // other two the reduction after the linear stage and at the final output.
      UpdateRatio(&core->erl, far, near);
      UpdateRatio(&core->linear_erle, near, linout);
      UpdateRatio(&core->erle, near, nlpout);
    }
    // Cleared even when the window was rejected, so echo blocks never add up across windows.
    core->echo_state_count = 0;
  }
}

// The limits come before the cast because converting an out-of-range float to an integer is
// undefined. Fractions are cut towards zero.
int16_t SaturateS16(float v) {
  if (v >= 32767.0f)
    return 32767;
  if (v <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(v);
}

// A null stream is skipped, so one dump that could not be opened does not stop the others.
void DumpBlock(FILE* f, const float* x) {
  if (f == nullptr)
    return;
  int16_t s[kAecBlockLen];
  for (int i = 0; i < kAecBlockLen; ++i)
    s[i] = SaturateS16(x[i]);
  fwrite(s, sizeof(s[0]), kAecBlockLen, f);
}

void CloseDumps(AecCore* core) {
  FILE** files[] = {&core->dump_near, &core->dump_far, &core->dump_out};
  for (FILE** f : files) {
    if (*f != nullptr) {
      fflush(*f);
      fclose(*f);
      *f = nullptr;
    }
  }
}

// Opens the three files under $HOME/Documents with the current dump
// number. Without HOME, or when a path would not fit, nothing is opened.
bool OpenDumps(AecCore* core, int index) {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    return false;
  const char* patterns[] = {"%s/Documents/near_inner_%d.pcm",
                            "%s/Documents/far_inner_%d.pcm",
                            "%s/Documents/out_inner_%d.pcm"};
  FILE** files[] = {&core->dump_near, &core->dump_far, &core->dump_out};
  // All three paths are built before anything is opened, so a path that is too long leaves no
  // partial set behind.
  char paths[3][kDumpPathMax];
  for (int i = 0; i < 3; ++i) {
    const int n =
        snprintf(paths[i], sizeof(paths[i]), patterns[i], home, index);
    if (n < 0 || n >= kDumpPathMax)
      return false;
  }
  // A file that fails stays null; the dumps are the user's alone and never
  // written through a link.
  for (int i = 0; i < 3; ++i)
    *files[i] = platform::OpenPrivateStream(paths[i], "wb");
  // True means that the paths were usable, not that every stream opened.
  return true;
}

// A single open stream is enough to leave the set alone. The shared number advances only after the
// paths were accepted.
void OpenDumpsIfClosed(AecCore* core) {
  if (core->dump_near || core->dump_far || core->dump_out)
    return;
  const int index = g_dump_index.load();
  if (!OpenDumps(core, index))
    return;
  APM_LOGF("[core] dump files are created, inner, %d, %p.\n", index,
           static_cast<void*>(core));
  g_dump_index.fetch_add(1);
}

// Two consecutive far-end blocks (the previous and the current) into
// `pair`; the read position advances by one block. An empty ring gives the
// latest block again.
const float* ReadFarPair(AecCore* core, float pair[kAecFftLen]) {
  if (RingBuf_AvailableRead(core->far_buf) == 0)
    RingBuf_MoveReadPos(core->far_buf, -1);
  // Steps back over the block read last time, so reading two blocks advances by one net. With B
  // consumed and C waiting, the pair is B, C. On an empty ring both steps back apply and the
  // position ends where it began.
  RingBuf_MoveReadPos(core->far_buf, -1);
  void* ptr = nullptr;
  RingBuf_Read(core->far_buf, &ptr, pair, 2);
  // Callers must use this pointer rather than `pair`, since the read reports through it where the
  // data lies.
  return static_cast<const float*>(ptr);
}

void RunBlock(AecCore* core,
              const float far[kAecFftLen],
              const float* const near[],
              float* const out[]) {
  const float* far_current = far + kAecBlockLen;
  if (core->dump_enabled) {
    DumpBlock(core->dump_far, far_current);
    DumpBlock(core->dump_near, near[0]);
  }
  // Input levels go in before the stages and output levels after them. UpdateMetrics has to come
  // last, because it looks for averagers completed by this very block.
  if (core->metrics_mode) {
    UpdateLevel(&core->far_level, MeanPower(far_current));
    UpdateLevel(&core->near_level, MeanPower(near[0]));
  }

  float e[kAecBlockLen];
  AecCore_RunStages(core, far, near, out, e);

  if (core->metrics_mode) {
    UpdateLevel(&core->linout_level, MeanPower(e));
    UpdateLevel(&core->nlpout_level, MeanPower(out[0]));
    UpdateMetrics(core);
  }
  // Saved only after the stages have run, so that they still see the previous block there.
  for (int b = 0; b < core->num_bands && b < kAecMaxBands; ++b)
    memcpy(core->prev_near[b], near[b], sizeof(core->prev_near[b]));

  if (core->dump_enabled)
    DumpBlock(core->dump_out, out[0]);
}

// One block of every band: `carried` samples from the carry store, the
// rest from the frame starting at `frame_offset`.
void ProcessBlock(AecCore* core,
                  const float* const* near,
                  int bands,
                  int frame_offset,
                  int carried) {
  // The stages work on local copies, and results go to the output store rather than to the caller.
  // This is part of what lets the caller pass the same buffers for input and output.
  float near_blocks[kAecMaxBands][kAecBlockLen];
  float out_blocks[kAecMaxBands][kAecBlockLen] = {};
  const float* near_ptrs[kAecMaxBands];
  float* out_ptrs[kAecMaxBands];
  // Bands the caller did not hand in (fewer than the rate has) run as
  // silence, so the stages never read past what was given.
  for (int b = 0; b < kAecMaxBands; ++b) {
    if (b < bands) {
      memcpy(near_blocks[b], core->near_carry[b], carried * sizeof(float));
      memcpy(near_blocks[b] + carried, near[b] + frame_offset,
             (kAecBlockLen - carried) * sizeof(float));
    } else {
      memset(near_blocks[b], 0, sizeof(near_blocks[b]));
    }
    near_ptrs[b] = near_blocks[b];
    out_ptrs[b] = out_blocks[b];
  }
  float pair[kAecFftLen];
  const float* far = ReadFarPair(core, pair);
  RunBlock(core, far, near_ptrs, out_ptrs);
  // Appends at the shared fill level, which is raised once after all bands so that they stay
  // aligned.
  for (int b = 0; b < bands; ++b) {
    memcpy(core->out_store[b] + core->out_count, out_blocks[b],
           sizeof(out_blocks[b]));
  }
  core->out_count += kAecBlockLen;
}

}  // namespace

AecCore* AecCore_Create(int instance) {
  auto* core = static_cast<AecCore*>(calloc(1, sizeof(AecCore)));
  if (core == nullptr)
    return nullptr;
  core->instance = instance;
  core->far_buf =
      RingBuf_Create(kAecFarRingBlocks, kAecBlockLen * sizeof(float));
  APM_CHECK(core->far_buf);
  core->sample_rate = 16000;
  ResetLevel(&core->far_level);
  ResetLevel(&core->near_level);
  ResetLevel(&core->linout_level);
  ResetLevel(&core->nlpout_level);
  // The output store starts with kAecCarryLen zeros. Without them the first frame would yield only
  // one block of 128 samples where 160 are due.
  core->out_count = kAecCarryLen;
  core->extended_filter = 1;
  core->refined_filter = 0;
  core->nlpmode = 1;
  core->kernels = &AecCoreKernels();
  AecFft_Init(&core->fft, -1);
  core->mdf = mdf_create(kMdfFrame, kMdfFilterLength, 1, 1);
  if (core->mdf == nullptr) {
    RingBuf_Free(core->far_buf);
    free(core);
    return nullptr;
  }
  // The preprocessor comes after the MDF state because it refers to it; freeing goes the other way
  // round.
  AecCore_AttachPreprocessor(core, AecDefaultPreprocessorOps());
  int mode = core->nlpmode;
  mdf_ctl(core->mdf, kMdfSetResidualMode, &mode);
  if (AecCoreKernelsUseSse2())
    APM_LOGF("[core] sse2\n");
  g_live_cores.fetch_add(1);
  return core;
}

void AecCore_Free(AecCore* core) {
  if (core == nullptr)
    return;
  // Has to be read before CloseDumps, which sets the pointers to null.
  const bool had_dumps = core->dump_near || core->dump_far || core->dump_out;
  CloseDumps(core);
  if (core->dump_enabled && had_dumps) {
    APM_LOGF("[core] dump files are closed, inner, %p.\n",
             static_cast<void*>(core));
  }
  AecCore_DetachPreprocessor(core);  // it holds the MDF state
  mdf_free(core->mdf);
  RingBuf_Free(core->far_buf);
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last core.
  if (g_live_cores.fetch_sub(1) == 1)
    g_dump_index.store(0);
  free(core);
}

// Mode, metrics and speex settings return to their defaults here, so they have to be applied again
// after each call. The enabled state of the dumps is kept.
int AecCore_Init(AecCore* core, int sample_rate) {
  core->sample_rate = sample_rate;
  // 8000 is a special case because the division would give 0 bands. 16000, 32000 and 48000 give 1,
  // 2 and 3. The rate factor is 1 at 8000 and 2 at the other rates.
  core->num_bands = sample_rate == 8000 ? 1 : sample_rate / 16000;
  core->rate_factor = core->num_bands > 1 ? 2 : sample_rate / 8000;

  core->out_count = kAecCarryLen;
  memset(core->near_carry, 0, sizeof(core->near_carry));
  core->carry_count = 0;
  memset(core->out_store, 0, sizeof(core->out_store));
  RingBuf_Init(core->far_buf);
  core->far_buf_free = static_cast<int>(RingBuf_AvailableWrite(core->far_buf));
  core->system_delay = 0;

  core->delay_logging = 1;
  memset(core->delay_histogram, 0, sizeof(core->delay_histogram));
  core->frame_count = 0;
  core->nlpmode = 1;

  memset(core->prev_near, 0, sizeof(core->prev_near));
  memset(core->prev_error, 0, sizeof(core->prev_error));
  memset(core->error_block, 0, sizeof(core->error_block));
  // Linear stage: filter store, far-end power, step size, 12 partitions,
  // delay index -1. Suppressor: power estimates, near minimum 2000, the
  // start-up budget and every suppressor start value.
  AecLinear_Reset(core);
  AecSuppressor_Reset(core);
  core->known_delay = 0;
  core->extreme_divergence = 0;
  core->metrics_mode = 0;
  ResetMetrics(core);

  AecFft_Init(&core->fft, -1);
  core->enable_speex = 0;
  mdf_reset(core->mdf);
  core->startup_budget = kAecStartupBudget;
  if (core->dump_enabled)
    AecCore_ResetDumpFiles(core);
  return 0;
}

void AecCore_Configure(AecCore* core,
                       int nlpmode,
                       int metrics_mode,
                       int delay_logging) {
  core->nlpmode = nlpmode;
  core->metrics_mode = metrics_mode;
  if (metrics_mode)
    ResetMetrics(core);
  // Delay-agnostic operation forces delay logging on. The flag is read only here, so it has to be
  // set before this call to have that effect.
  core->delay_logging = delay_logging || core->delay_agnostic ? 1 : 0;
  if (core->delay_logging)
    memset(core->delay_histogram, 0, sizeof(core->delay_histogram));
  // The preprocessor and the MDF each hold their own copy of the mode, so both have to be told.
  int mode = nlpmode;
  if (core->preprocess && core->preprocess_ops)
    core->preprocess_ops->ctl(core->preprocess, kAecPreprocessSetNlpMode,
                              &mode);
  mdf_ctl(core->mdf, kMdfSetResidualMode, &mode);
}

void AecCore_SetEnableSpeex(AecCore* core, int enable) {
  core->enable_speex = enable;
}

void AecCore_SetDelayAgnostic(AecCore* core, int enable) {
  core->delay_agnostic = enable;
}

int AecCore_GetDelayAgnostic(const AecCore* core) {
  return core->delay_agnostic;
}

void AecCore_SetRefineFilter(AecCore* core, int enable) {
  AecLinear_SetRefinedFilter(core, enable);
}

void AecCore_SetExtendedFilter(AecCore* core, int enable) {
  AecLinear_SetExtendedFilter(core, enable);
}

int AecCore_GetExtendedFilter(const AecCore* core) {
  return core->extended_filter;
}

// Restarts the start-up phase in the core and in the MDF with the same budget, so that the two
// countdowns stay in step. Nothing else is reset here.
void AecCore_SetReinit(AecCore* core) {
  core->startup_budget = kAecStartupBudget;
  int countdown = kAecStartupBudget;
  mdf_ctl(core->mdf, kMdfSetResidualCountdown, &countdown);
}

void AecCore_SetMdfPartitions(AecCore* core, int count) {
  mdf_ctl(core->mdf, kMdfSetBlockCount, &count);
}

void AecCore_WriteFarBlock(AecCore* core, const float* block) {
  // Taken before the write, so a full ring is reported as 0. The write itself does not raise the
  // system delay; that is left to the caller.
  core->far_buf_free = static_cast<int>(RingBuf_AvailableWrite(core->far_buf));
  if (core->far_buf_free <= 0) {
    // Drop only the oldest block: the rest of the reference stays in step,
    // and the bookkeeping follows the one block that left.
    RingBuf_MoveReadPos(core->far_buf, 1);
    core->system_delay -= kAecBlockLen;
  }
  RingBuf_Write(core->far_buf, block, 1);
}

int AecCore_FarBlocksAvailable(const AecCore* core) {
  return static_cast<int>(RingBuf_AvailableRead(core->far_buf));
}

int AecCore_ShiftFarRead(AecCore* core, int blocks) {
  const int moved = RingBuf_MoveReadPos(core->far_buf, blocks);
  // Uses the blocks really moved, since the ring may grant fewer than requested. Going back 3
  // blocks adds 384 samples.
  core->system_delay -= moved * kAecBlockLen;
  return moved;
}

int AecCore_GetSysDelay(const AecCore* core) {
  return core->system_delay;
}

void AecCore_SetSysDelay(AecCore* core, int samples) {
  core->system_delay = samples;
}

// Empties the ring only; the system delay and known delay keep their values.
void AecCore_ResetFarBuffer(AecCore* core) {
  RingBuf_Init(core->far_buf);
}

void AecCore_Process(AecCore* core,
                     const float* const* near,
                     int bands,
                     int samples,
                     int known_delay,
                     float* const* out) {
  bands = bands < 0 ? 0 : bands > kAecMaxBands ? kAecMaxBands : bands;
  ++core->frame_count;
  // Only whole frames are processed; a shorter remainder at the end is left untouched.
  for (int j = 0; j + kAecFrameLen <= samples; j += kAecFrameLen) {
    // Less than one frame of far end is accounted for, so the read position goes back to reuse
    // older blocks: 2 at 8000 Hz, 3 at the higher rates.
    if (core->system_delay < kAecFrameLen)
      AecCore_ShiftFarRead(core, -(core->rate_factor + 1));

    if (!core->delay_agnostic) {
      const int difference = core->known_delay - known_delay;
      // Division cuts towards zero, so differences from -95 to 159 move nothing and small jitter
      // is ignored. A stored 0 against a new 300 gives -332 / 128 = -2; the stored value becomes
      // 256, and the remaining -44 causes no further move.
      const int move = (difference - 32) / kAecBlockLen;
      const int moved = RingBuf_MoveReadPos(core->far_buf, move);
      core->known_delay -= moved * kAecBlockLen;
      // Exactly the range in which a move was requested. The log adds the move back to show the
      // stored delay as it was before.
      if (difference < -95 || difference > 159) {
        APM_LOGF(
            "[core] knownDelay = %d, knownDelay = %d, move_elements = %d, "
            "moved_elements = %d\n",
            core->known_delay + moved * kAecBlockLen, known_delay, move, moved);
      }
    }

    const int carried = static_cast<int>(core->carry_count);
    ProcessBlock(core, near, bands, j, carried);
    // Carried samples grow 0, 32, 64, 96 over four frames. At 96 the first block takes only 32
    // samples of the frame, so the other 128 form a second block and nothing is left to carry.
    if (carried == kAecCarryLen) {
      ProcessBlock(core, near, bands, j + kAecBlockLen - kAecCarryLen, 0);
      core->carry_count = 0;
    } else {
      // The first block used 128 - carried samples, so carried + 32 remain at the end of the
      // frame. The old carry has been consumed by now and can be overwritten.
      const int keep = carried + kAecFrameLen - kAecBlockLen;
      for (int b = 0; b < bands; ++b) {
        memcpy(core->near_carry[b], near[b] + j + kAecFrameLen - keep,
               keep * sizeof(float));
      }
      core->carry_count = keep;
    }

    // Counts one frame of playout, although one or two blocks of 128 were read; over four frames
    // both come to 640 samples.
    core->system_delay -= kAecFrameLen;

    for (int b = 0; b < bands; ++b) {
      // Written only after this frame's input was processed or carried, so `near` and `out` may
      // share memory. Carried plus stored output samples are 96 between frames, which keeps the
      // latency constant.
      memcpy(out[b] + j, core->out_store[b], kAecFrameLen * sizeof(float));
      // The ranges can overlap, hence memmove. The count is lowered after the loop because every
      // band needs the old value.
      memmove(core->out_store[b], core->out_store[b] + kAecFrameLen,
              (core->out_count - kAecFrameLen) * sizeof(float));
    }
    core->out_count -= kAecFrameLen;
  }
}

void AecCore_GetMetrics(const AecCore* core,
                        AecMetric* erl,
                        AecMetric* erle,
                        AecMetric* linear_erle,
                        float* divergent_fraction) {
  if (erl)
    *erl = core->erl;
  if (erle)
    *erle = core->erle;
  if (linear_erle)
    *linear_erle = core->linear_erle;
  if (divergent_fraction)
    *divergent_fraction = core->divergent_fraction;
}

void AecCore_EnableAudioDump(AecCore* core, int enable, int reset) {
  // Disabling stops the writing but leaves the streams open, so enabling again without a reset
  // continues the same files.
  core->dump_enabled = enable;
  if (enable && reset)
    AecCore_ResetDumpFiles(core);
  if (enable)
    OpenDumpsIfClosed(core);
}

void AecCore_ResetDumpFiles(AecCore* core) {
  if (core == nullptr) {
    APM_LOGF("[AEC] AecCore is null.\n");
    return;
  }
  // Only a complete set is reopened; a partial one keeps its streams.
  if (!core->dump_near || !core->dump_far || !core->dump_out)
    return;
  CloseDumps(core);
  // The number moves on as after any opening, so that no later core
  // truncates the files reopened here.
  const int index = g_dump_index.load();
  if (!OpenDumps(core, index))
    return;
  APM_LOGF("[core] dump files are reset, inner, %d, %p.\n", index,
           static_cast<void*>(core));
  g_dump_index.fetch_add(1);
}

void AecCore_GetInfo(AecCore* core, AecCoreInfo* info) {
  info->delay_idx = static_cast<int16_t>(core->delay_idx);
  info->echo_state = core->echo_state;
  info->nlpG = core->nlpG;
  int resets = 0;
  mdf_ctl(core->mdf, kMdfGetResetCount, &resets);
  info->mdf_reset_count = resets;
  info->delay_logging = core->delay_logging;
  info->delay_agnostic = core->delay_agnostic;
  info->extended_filter = core->extended_filter;
  info->refined_filter = core->refined_filter;
  info->partitions = core->partitions;
  info->divergence_count = core->div_occurrences;
  info->enable_speex = core->enable_speex;
  info->far_buf_free = core->far_buf_free;
  info->coherence = 0;
  // In mode 5 the MDF's own countdown replaces the core's start-up flag.
  int settled = core->startup_finished;
  if (core->nlpmode == 5)
    mdf_ctl(core->mdf, kMdfGetCountdownFinished, &settled);
  info->settled = settled;
}
