/*
 * Wraps AecCore with argument checks, re-cutting of the audio streams and delay tracking.
 * EchoCancel_BufferFarend feeds far audio to the core in 128-sample blocks. EchoCancel_Process
 * compares the reported delay with the far audio the core holds, smooths the difference and passes
 * a confirmed delay to the core along with the near frame. NormalStep and ExtendedStep are the two
 * ways of doing this, chosen by the core's extended filter flag, and both can pass near audio
 * through until far audio is in place. EchoCancel_Init must succeed before audio,
 * EchoCancel_SetConfig or metrics calls are accepted.
 */
#include "apm/audio_processing/aec/echo_cancellation.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "apm/audio_processing/aec/aec_core.h"
#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/aec/skew_resampler.h"
#include "apm/audio_processing/common/apm_log_macros.h"
#include "apm/audio_processing/common/ring_buffer.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/mdf/mdf.h"

using webrtc::AecCoreInfo;
using webrtc::AecMetric;
using webrtc::EchoCancelConfig;
using webrtc::EchoCancelInstance;
using webrtc::EchoCancelLevel;
using webrtc::EchoCancelMetrics;
using webrtc::EchoCancelStatistics;
using webrtc::kEchoCancelBadParameter;
using webrtc::kEchoCancelBadParameterWarning;
using webrtc::kEchoCancelFarBufLen;
using webrtc::kEchoCancelNullPointer;
using webrtc::kEchoCancelReblockLen;
using webrtc::kEchoCancelUninitialized;

namespace {

// init_flag holds this value after a successful EchoCancel_Init. EchoCancel_Create leaves it 0, so
// the functions that test it refuse a fresh instance.
constexpr int kInitCheck = 42;
constexpr int kFrameLen = 160;
constexpr int kBlockLen = 128;
constexpr int kMaxStartBufferBlocks = 62;
constexpr int kMaxDelayMs = 500;
constexpr int kLevelWindowCalls = 500;
constexpr int kResetDiffGrowth = 21;
constexpr int kResetMinBlocks = 21;
constexpr int kSkewStartFrames = 25;
constexpr float kMinSkew = -0.5f;
constexpr float kMaxSkew = 1.0f;
constexpr int kResamplingDelay = 1;
// Room for one far-end frame stretched by the largest skew.
constexpr int kMaxResampledLen = 2 * kFrameLen + 2;

void CopyBands(const float* const* in,
               float* const* out,
               size_t bands,
               size_t n) {
  for (size_t b = 0; b < bands; ++b) {
    // A caller working in place passes the same pointer twice; memcpy must not be given
    // overlapping ranges, so such bands are skipped.
    if (in[b] != out[b])
      memcpy(out[b], in[b], n * sizeof(float));
  }
}

// Skew estimation, shared by both delay modes: returns 0, or the warning
// when the sound card's skew reports gave no estimate.
int UpdateSkew(EchoCancelInstance* ec, size_t n, int32_t skew) {
  if (ec->skew_mode != 1)
    return 0;
  // The first 25 calls are merely counted, and skew and resample keep their 0 from EchoCancel_Init
  // meanwhile.
  if (ec->skew_frame_count < kSkewStartFrames) {
    ++ec->skew_frame_count;
    return 0;
  }
  int result = 0;
  if (SkewResampler_GetSkew(ec->resampler, skew, &ec->skew) == -1) {
    ec->skew = 0;
    result = kEchoCancelBadParameterWarning;
  }
  // Makes the skew relative to the frame length: a 48000 Hz card with a 16 kHz split rate has
  // sample_factor 3, so 4.8 over 160 samples becomes 4.8 / 480 = 0.01. That passes the 0.001
  // threshold and turns on resampling of the following far frames. The clamp limits how far a
  // frame can be stretched, which the size of the resampling buffer relies on.
  ec->skew /= n * ec->sample_factor;
  ec->resample = (ec->skew >= 1.0e-3f || ec->skew <= -1.0e-3f) ? 1 : 0;
  ec->skew = std::clamp(ec->skew, kMinSkew, kMaxSkew);
  return result;
}

// Confirms a change of the filtered delay against the known delay over
// more than 25 calls before the known delay follows it.
void TrackDelayChange(EchoCancelInstance* ec,
                      int upper,
                      int lower,
                      int margin) {
  // Between lower and upper nothing is counted, and a swing from one side to the other restarts
  // the count. With limits 224 and 96 and margin 160, a filtered delay of 400 against a known 0
  // ends with a known delay of 400 - 160 = 240. The difference is then 160, inside the band, so
  // the count returns to 0 and the known delay rests. A new margin must therefore lie between the
  // two limits.
  const int difference = ec->filtered_delay - ec->known_delay;
  if (difference > upper) {
    if (ec->last_delay_diff < lower)
      ec->delay_change_count = 0;
    else
      ++ec->delay_change_count;
  } else if (ec->known_delay <= 0 || difference >= lower ||
             ec->last_delay_diff > upper) {
    ec->delay_change_count = 0;
  } else {
    ++ec->delay_change_count;
  }
  ec->last_delay_diff = static_cast<int16_t>(difference);
  if (ec->delay_change_count > 25)
    ec->known_delay = std::max(ec->filtered_delay - margin, 0);
}

// Works in two phases. While startup_phase is set, near audio is copied to the output until the
// core holds start_buffer_size blocks of far audio. After that, the delay is tracked and the core
// processes the frame. The skew estimate runs in both phases.
int NormalStep(EchoCancelInstance* ec,
               const float* const* near,
               size_t bands,
               float* const* out,
               size_t n,
               int16_t reported,
               int32_t skew) {
  ec->reported_delay = std::min<int16_t>(reported, kMaxDelayMs) + 10;
  const int result = UpdateSkew(ec, n, skew);

  // At least one block per call: the integer quotient is 0 at a 16 kHz
  // split rate, which would keep the start-up phase (pass-through) going for
  // ever.
  const int blocks =
      std::max<int>(1, static_cast<int>(n) / (kFrameLen * ec->rate_factor));

  if (ec->startup_phase) {
    CopyBands(near, out, bands, n);
    if (ec->check_buffer_size) {
      ++ec->check_count;
      // A run of stable reports starts here, with the current report as its reference. Later
      // reports must stay within 20 % or 8 ms of it, whichever is larger; one that does not ends
      // the run, and the next call starts another.
      if (ec->stable_count == 0) {
        ec->first_delay = ec->reported_delay;
        ec->delay_sum = 0;
      }
      const int d = ec->reported_delay;
      if (abs(ec->first_delay - d) < std::max(0.2f * d, 8.0f)) {
        ec->delay_sum += d;
        ++ec->stable_count;
      } else {
        ec->stable_count = 0;
      }
      if (ec->stable_count * blocks >= 6) {
        // Three quarters of the run's mean delay, in blocks. Six delays of 50 ms at rate_factor 2
        // give 3 * 300 * 2 * 8 / (4 * 6 * 128) = 14400 / 3072, cut to 4 blocks.
        ec->start_buffer_size =
            std::min((3 * ec->delay_sum * ec->rate_factor * 8) /
                         (4 * ec->stable_count * kBlockLen),
                     kMaxStartBufferBlocks);
        ec->check_buffer_size = 0;
      }
      // Reports that never settle must not hold up the start for ever, so after more than 50
      // checked calls the latest one decides the size.
      if (ec->check_count * blocks > 50) {
        ec->start_buffer_size =
            std::min((ec->reported_delay * ec->rate_factor * 3) / 40,
                     kMaxStartBufferBlocks);
        ec->check_buffer_size = 0;
      }
    }
    if (!ec->check_buffer_size) {
      // A negative overhead means too little far audio so far, and the phase goes on. A surplus is
      // skipped at once, so that processing starts with the intended amount buffered. The call
      // that ends the phase still returns the copied near audio.
      const int overhead =
          AecCore_GetSysDelay(ec->core) / kBlockLen - ec->start_buffer_size;
      if (overhead == 0) {
        ec->startup_phase = 0;
      } else if (overhead > 0) {
        AecCore_ShiftFarRead(ec->core, overhead);
        ec->startup_phase = 0;
      }
    }
    return result;
  }

  // In samples: a reported_delay of 60 ms at rate_factor 2 with 640 samples in the core gives 960
  // - 640 + 320 = 640.
  int current = ec->reported_delay * ec->rate_factor * 8 -
                AecCore_GetSysDelay(ec->core) + kFrameLen * ec->rate_factor;
  if (ec->skew_mode == 1 && ec->resample == 1)
    current -= kResamplingDelay;
  // When less than one block is left, the far read position is shifted by a block and the delay is
  // corrected by what the core says it moved.
  if (current < kBlockLen)
    current += kBlockLen * AecCore_ShiftFarRead(ec->core, 1);
  const int filtered = std::max<int>(0, ec->filtered_delay);
  // A fifth of the new value enters per call: from 0 with a steady 640, the filter goes to 128 and
  // then 230. Taking the maximum with 0 above also removes the -1 that EchoCancel_Init leaves.
  ec->filtered_delay = static_cast<int16_t>(
      std::max(0, static_cast<int>(0.8f * filtered + 0.2f * current)));
  TrackDelayChange(ec, 224, 96, kFrameLen);

  AecCore_Process(ec->core, near, static_cast<int>(bands), static_cast<int>(n),
                  ec->known_delay, out);
  return result;
}

// Unlike NormalStep, this does not wait for stable reports: the first call with far audio present
// sets the far read position from a single report and goes on to process that same frame.
void ExtendedStep(EchoCancelInstance* ec,
                  const float* const* near,
                  size_t bands,
                  float* const* out,
                  size_t n,
                  int16_t reported) {
  int delay_ms = std::max<int>(reported, 0);
  // A report of 500 ms or more is replaced by 10 ms rather than capped.
  if (delay_ms >= kMaxDelayMs)
    delay_ms = 10;
  ec->reported_delay = static_cast<int16_t>(delay_ms);
  if (!ec->far_end_started) {
    CopyBands(near, out, bands, n);
    return;
  }
  // Counted after the far-end check, so calls before any far audio do not enter the comparison
  // with far_call_count in EchoCancel_Process.
  ++ec->processed_count;

  if (ec->startup_phase) {
    const int startup_size_ms = std::max(delay_ms, 10);
    const int target_delay = startup_size_ms * ec->rate_factor * 8;
    // With a 40 ms report at rate_factor 2 the target is 640 samples; 1600 in the core gives 960 /
    // 128, cut to 7 blocks. The result is negative when the core holds at least a block less than
    // the target.
    const int overhead_elements =
        (AecCore_GetSysDelay(ec->core) - target_delay) / kBlockLen;
    APM_LOGF(
        "[core] target_delay = %d, startup_size_ms = %d, self->rate_factor = "
        "%d, sysdelay = %d, overhead_elements = %d\n",
        target_delay, startup_size_ms, ec->rate_factor,
        AecCore_GetSysDelay(ec->core), overhead_elements);
    AecCore_ShiftFarRead(ec->core, overhead_elements);
    ec->startup_phase = 0;
  }

  int current = delay_ms * ec->rate_factor * 8 - AecCore_GetSysDelay(ec->core);
  // Below one block, the filtered and known delays both keep their last values.
  if (current >= kBlockLen) {
    current += kFrameLen * ec->rate_factor;
    if (ec->skew_mode == 1 && ec->resample == 1)
      current -= kResamplingDelay;
    // -1 means that no estimate exists yet. The first one starts at half the measured value and
    // later ones move by 5 %: with a steady 1280 samples, the filter goes to 640 and then 672.
    if (ec->filtered_delay == -1) {
      ec->filtered_delay =
          static_cast<int16_t>(std::max(0, static_cast<int>(0.5f * current)));
    } else {
      ec->filtered_delay = static_cast<int16_t>(std::max(
          0, static_cast<int>(0.95f * ec->filtered_delay + 0.05f * current)));
    }
    TrackDelayChange(ec, 384, 128, 2 * kBlockLen);
  }

  AecCore_Process(ec->core, near, static_cast<int>(bands), static_cast<int>(n),
                  std::max(ec->known_delay, 0), out);
}

int ModeStep(EchoCancelInstance* ec,
             const float* const* near,
             size_t bands,
             float* const* out,
             size_t n,
             int16_t reported,
             int32_t skew,
             int result) {
  // ExtendedStep has no status of its own, so the caller's result is handed back unchanged in that
  // mode.
  if (AecCore_GetExtendedFilter(ec->core)) {
    ExtendedStep(ec, near, bands, out, n, reported);
    return result;
  }
  return NormalStep(ec, near, bands, out, n, reported, skew);
}

void FreeParts(EchoCancelInstance* ec) {
  RingBuf_Free(ec->far_pre_buf);
  RingBuf_Free(ec->near_reblock);
  RingBuf_Free(ec->out_reblock);
  AecCore_Free(ec->core);
  SkewResampler_Free(ec->resampler);
  free(ec->dump);
  free(ec);
}

}  // namespace

EchoCancelInstance* EchoCancel_Create() {
  auto* ec =
      static_cast<EchoCancelInstance*>(calloc(1, sizeof(EchoCancelInstance)));
  if (ec == nullptr)
    return nullptr;
  ec->dump = calloc(1, 1);
  ec->core = AecCore_Create(0);
  ec->resampler = SkewResampler_Create();
  ec->far_pre_buf = RingBuf_Create(kEchoCancelFarBufLen, sizeof(float));
  ec->near_reblock = RingBuf_Create(kEchoCancelReblockLen, sizeof(float));
  ec->out_reblock = RingBuf_Create(kEchoCancelReblockLen, sizeof(float));
  // One check covers all the allocations, so a failure at any of them frees the others and the
  // caller gets either a complete instance or null.
  if (!ec->dump || !ec->core || !ec->resampler || !ec->far_pre_buf ||
      !ec->near_reblock || !ec->out_reblock) {
    FreeParts(ec);
    return nullptr;
  }
  // The first three band buffers hold near audio and the other three output. EchoCancel_Process
  // uses them for the 8 kHz reblocking.
  for (int b = 0; b < 3; ++b) {
    ec->near_bands[b] = ec->band_buffers[b];
    ec->out_bands[b] = ec->band_buffers[3 + b];
  }
  ec->init_flag = 0;
  return ec;
}

void EchoCancel_Free(EchoCancelInstance* ec) {
  if (ec == nullptr)
    return;
  FreeParts(ec);
}

int EchoCancel_Init(EchoCancelInstance* ec,
                    int32_t sample_rate,
                    int32_t sound_card_rate) {
  if (ec == nullptr)
    return -1;
  // Both rates are checked before anything is written, so a refused call leaves an earlier
  // initialisation in force.
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 &&
      sample_rate != 48000)
    return kEchoCancelBadParameter;
  if (sound_card_rate < 1 || sound_card_rate > 96000)
    return kEchoCancelBadParameter;
  ec->sample_rate = sample_rate;
  ec->sound_card_rate = sound_card_rate;
  AecCore_Init(ec->core, sample_rate);
  SkewResampler_Init(ec->resampler, sound_card_rate);

  RingBuf_Init(ec->far_pre_buf);
  // The first 256-sample read then starts with one block of silence.
  RingBuf_MoveReadPos(ec->far_pre_buf, -kBlockLen);
  ec->init_flag = kInitCheck;

  // The two higher rates count as 16 kHz per band. rate_factor is thus 1 or 2, and milliseconds *
  // rate_factor * 8 gives samples, as the delay code uses it: 50 ms at 16 kHz is 50 * 2 * 8 = 800.
  ec->split_rate =
      sample_rate == 32000 || sample_rate == 48000 ? 16000 : sample_rate;
  ec->sample_factor = static_cast<float>(sound_card_rate) / ec->split_rate;
  ec->rate_factor = ec->split_rate / 8000;

  ec->delay_sum = 0;
  ec->stable_count = 0;
  ec->first_delay = 0;
  ec->check_buffer_size = 1;
  // Skipped just when the delay-agnostic mode is on and the extended filter off. The flags are
  // read once here; changing them later through the setters does not bring the phase back or end
  // it.
  ec->startup_phase = AecCore_GetExtendedFilter(ec->core) ||
                      !AecCore_GetDelayAgnostic(ec->core);
  ec->start_buffer_size = 0;
  ec->known_delay = 0;
  ec->check_count = 0;
  ec->reported_delay = 0;
  ec->filtered_delay = -1;
  ec->delay_change_count = 0;
  ec->last_delay_diff = 0;
  ec->far_end_started = 0;
  ec->skew_frame_count = 0;
  ec->resample = 0;
  ec->skew = 0;
  // Initialising again discards what EchoCancel_SetConfig stored, so the configuration has to be
  // applied after each EchoCancel_Init.
  ec->skew_mode = 0;
  AecCore_Configure(ec->core, 2, 0, 1);
  ec->far_call_count = 0;
  ec->processed_count = 0;
  ec->previous_diff = 0;
  RingBuf_Init(ec->near_reblock);
  RingBuf_Init(ec->out_reblock);
  ec->level = 0;
  ec->running_peak = 0;
  ec->call_count = 0;
  return 0;
}

int EchoCancel_SetConfig(EchoCancelInstance* ec, EchoCancelConfig config) {
  if (ec == nullptr)
    return -1;
  if (ec->init_flag != kInitCheck)
    return kEchoCancelUninitialized;
  if (config.skew_mode > 1)
    return kEchoCancelBadParameter;
  ec->skew_mode = config.skew_mode;
  if (config.nlp_mode < 0 || config.nlp_mode > 6)
    return kEchoCancelBadParameter;
  if (config.metrics_mode != 0 && config.metrics_mode != 1)
    return kEchoCancelBadParameter;
  if (config.delay_logging > 1)
    return kEchoCancelBadParameter;
  AecCore_Configure(ec->core, config.nlp_mode, config.metrics_mode,
                    config.delay_logging);
  return 0;
}

int EchoCancel_BufferFarend(EchoCancelInstance* ec,
                            const float* far,
                            size_t count) {
  if (ec == nullptr)
    return -1;
  if (far == nullptr)
    return kEchoCancelNullPointer;
  if (ec->init_flag != kInitCheck)
    return kEchoCancelUninitialized;
  if (count != 80 && count != 160)
    return kEchoCancelBadParameter;

  float resampled[kMaxResampledLen];
  const float* samples = far;
  if (ec->skew_mode == 1 && ec->resample == 1) {
    SkewResampler_ResampleLinear(ec->resampler, far, count, resampled, &count,
                                 ec->skew);
    samples = resampled;
  }
  ec->far_end_started = 1;
  // Uses the count after resampling, since that is the number of samples that really enter the
  // buffers. Both delay modes subtract this total from the reported delay.
  AecCore_SetSysDelay(ec->core,
                      AecCore_GetSysDelay(ec->core) + static_cast<int>(count));

  RingBuf_Write(ec->far_pre_buf, samples, count);
  // Reads of two blocks that overlap by one: each pass hands the core the
  // newer, not yet delivered block.
  while (RingBuf_AvailableRead(ec->far_pre_buf) >= 2 * kBlockLen) {
    // Starting from 128 samples of silence, four writes of 160 give the core 1, 1, 1 and 2 blocks
    // and leave 128 samples behind: 640 in, 5 * 128 out. The read may return a pointer into the
    // ring itself, which is why ptr is used and not read_scratch.
    void* ptr = nullptr;
    RingBuf_Read(ec->far_pre_buf, &ptr, ec->read_scratch, 2 * kBlockLen);
    AecCore_WriteFarBlock(ec->core, static_cast<float*>(ptr) + kBlockLen);
    RingBuf_MoveReadPos(ec->far_pre_buf, -kBlockLen);
  }
  ++ec->far_call_count;
  return 0;
}

int EchoCancel_Process(EchoCancelInstance* ec,
                       const float* const* near,
                       size_t bands,
                       float* const* out,
                       size_t samples,
                       int16_t reported_delay_ms,
                       int32_t skew) {
  if (ec == nullptr)
    return -1;
  if (out == nullptr)
    return kEchoCancelNullPointer;
  if (near == nullptr)
    return kEchoCancelNullPointer;
  if (ec->init_flag != kInitCheck)
    return kEchoCancelUninitialized;
  if (samples != 80 && samples != 160)
    return kEchoCancelBadParameter;
  if (bands < 1 || bands > 3)
    return kEchoCancelBadParameter;

  int result = 0;
  // A delay out of range gives a warning and the frame is still processed. Negative values become
  // 0 below, while large ones go on to the mode step, which limits them in its own way.
  if (reported_delay_ms < 0 || reported_delay_ms > kMaxDelayMs)
    result = kEchoCancelBadParameterWarning;
  const int16_t reported = std::max<int16_t>(reported_delay_ms, 0);

  if (ec->sample_rate == 8000) {
    // 20 ms frames for the core: collect two 10 ms inputs, return the
    // result one call later.
    if (RingBuf_AvailableWrite(ec->near_reblock) >= samples)
      RingBuf_Write(ec->near_reblock, near[0], samples);
    // With 80-sample calls, the first call returns silence, the second processes 160 samples and
    // returns the first half, and the third returns the second half.
    if (RingBuf_AvailableRead(ec->near_reblock) >= kFrameLen) {
      void* ptr = nullptr;
      RingBuf_Read(ec->near_reblock, &ptr, ec->near_bands[0], kFrameLen);
      if (ptr != ec->near_bands[0])
        memcpy(ec->near_bands[0], ptr, kFrameLen * sizeof(float));
      result = ModeStep(ec, ec->near_bands, 1, ec->out_bands, kFrameLen,
                        reported, skew, result);
      RingBuf_Write(ec->out_reblock, ec->out_bands[0], kFrameLen);
    }
    if (RingBuf_AvailableRead(ec->out_reblock) < samples) {
      memset(out[0], 0, samples * sizeof(float));
    } else {
      void* ptr = nullptr;
      RingBuf_Read(ec->out_reblock, &ptr, out[0], samples);
      if (ptr != out[0])
        memcpy(out[0], ptr, samples * sizeof(float));
    }
  } else {
    result = ModeStep(ec, near, bands, out, samples, reported, skew, result);
  }

  // Output level over windows of 500 calls, per instance.
  int16_t s16[kFrameLen];
  // Limits before the cast, because converting a float outside the int16_t range is undefined. The
  // level is taken from the first band alone.
  for (size_t i = 0; i < samples; ++i) {
    const float v = out[0][i];
    s16[i] = v >= 32767.f    ? 32767
             : v <= -32768.f ? -32768
                             : static_cast<int16_t>(v);
  }
  const int16_t peak = maxabs_s16(s16, static_cast<int>(samples));
  if (peak > ec->running_peak)
    ec->running_peak = peak;
  if (++ec->call_count == kLevelWindowCalls) {
    ec->level = ec->running_peak;
    ec->running_peak = 0;
    ec->call_count = 0;
    // If far calls have pulled ahead of processed ones by at least 21 more than at the last
    // window's end, and the core holds at least 21 far blocks, the far backlog is dropped. A
    // previous difference of 3 and a current one of 30 give -27, which meets the first condition.
    // Clearing far_end_started makes ExtendedStep copy near audio until far audio arrives again.
    const int d = ec->far_call_count - ec->processed_count;
    if (ec->previous_diff - d <= -kResetDiffGrowth &&
        AecCore_FarBlocksAvailable(ec->core) >= kResetMinBlocks) {
      ec->far_end_started = 0;
      AecCore_ResetFarBuffer(ec->core);
      ec->far_call_count = 0;
      ec->processed_count = 0;
      APM_LOGF("there is bigger diff far buffer reset");
    }
    ec->previous_diff = d;
  }
  return result;
}

int EchoCancel_GetMetrics(EchoCancelInstance* ec, EchoCancelMetrics* m) {
  if (ec == nullptr)
    return -1;
  if (m == nullptr)
    return kEchoCancelNullPointer;
  if (ec->init_flag != kInitCheck)
    return kEchoCancelUninitialized;
  AecMetric erl, erle, a_nlp;
  float fraction = 0;
  AecCore_GetMetrics(ec->core, &erl, &erle, &a_nlp, &fraction);
  // -100 stands for a value not available. A high_mean of 20 and an average of 10 give 14 + 3 =
  // 17; if either is -100 or lower, the average is -100. A minimum of 100 or more is also reported
  // as -100.
  auto convert = [](const AecMetric& in, EchoCancelLevel* out) {
    out->instant = static_cast<int32_t>(in.instant);
    if (in.high_mean > -100 && in.average > -100)
      out->average =
          static_cast<int32_t>(0.7f * in.high_mean + 0.3f * in.average);
    else
      out->average = -100;
    out->max = static_cast<int32_t>(in.max);
    out->min = in.min < 100 ? static_cast<int32_t>(in.min) : -100;
  };
  convert(erl, &m->erl);
  convert(erle, &m->erle);
  convert(a_nlp, &m->a_nlp);
  // The combined figure is the sum of the two averages and needs both of them; the same number
  // fills its four fields.
  const int32_t rerl = (m->erl.average > -100 && m->erle.average > -100)
                           ? m->erl.average + m->erle.average
                           : -100;
  m->rerl = {rerl, rerl, rerl, rerl};
  m->divergent_filter_fraction = fraction;
  return 0;
}

int EchoCancel_GetStatistics(EchoCancelInstance* ec, EchoCancelStatistics* s) {
  if (ec == nullptr)
    return -1;
  if (s == nullptr)
    return kEchoCancelNullPointer;
  AecCoreInfo info;
  AecCore_GetInfo(ec->core, &info);
  memset(s, 0, sizeof(*s));
  s->delayIdx = info.delay_idx;
  s->reserved = -1;
  s->reserved_value = 0;
  s->ecSt = info.echo_state;
  s->nlpG = info.nlpG;
  s->mdf_value = info.mdf_reset_count;
  // Metrics are refused before EchoCancel_Init. They are then zeroed, while the other statistics
  // are still filled in and the call returns 0.
  if (EchoCancel_GetMetrics(ec, &s->metrics) != 0)
    memset(&s->metrics, 0, sizeof(s->metrics));
  s->delay_logging_enabled = info.delay_logging;
  s->delay_agnostic_enabled = info.delay_agnostic;
  s->extended_filter_enabled = info.extended_filter;
  s->refined_filter_enabled = static_cast<int8_t>(info.refined_filter);
  s->partition_count = info.partitions;
  s->divN = info.divergence_count;
  s->speex_enabled = info.enable_speex;
  s->level = ec->level;
  s->diff = ec->far_call_count - ec->processed_count;
  s->sp = info.far_buf_free;
  s->del = -1;
  s->coherence = info.coherence;
  s->settled = info.settled;
  return 0;
}

// This and the setters below check for a null instance but not init_flag, so their values go
// straight to the core even before EchoCancel_Init.
int EchoCancel_SetSpeexEnabled(EchoCancelInstance* ec, int value) {
  if (ec == nullptr)
    return -1;
  AecCore_SetEnableSpeex(ec->core, value);
  return 0;
}

int EchoCancel_SetExtendedFilter(EchoCancelInstance* ec, int value) {
  if (ec == nullptr)
    return -1;
  AecCore_SetExtendedFilter(ec->core, value);
  return 0;
}

int EchoCancel_SetRefinedFilter(EchoCancelInstance* ec, int flag) {
  if (ec == nullptr)
    return -1;
  // Any nonzero flag reaches the core as 1.
  AecCore_SetRefineFilter(ec->core, flag ? 1 : 0);
  return 0;
}

int EchoCancel_NotifyRealign(EchoCancelInstance* ec) {
  if (ec == nullptr)
    return -1;
  AecCore_SetReinit(ec->core);
  return 0;
}

int EchoCancel_SetDelayAgnostic(EchoCancelInstance* ec, int mode) {
  if (ec == nullptr)
    return -1;
  AecCore_SetDelayAgnostic(ec->core, mode);
  return 0;
}

int EchoCancel_SetMdfParameter(EchoCancelInstance* ec, int value) {
  if (ec == nullptr)
    return -1;
  AecCore_SetMdfPartitions(ec->core, value);
  return 0;
}

int EchoCancel_SetDump(EchoCancelInstance* ec, int enable, int reset) {
  if (ec == nullptr)
    return -1;
  AecCore_EnableAudioDump(ec->core, enable, reset);
  return 0;
}

int EchoCancel_ResetFarend(EchoCancelInstance* ec) {
  if (ec == nullptr)
    return -1;
  // ExtendedStep copies near audio to the output until the next EchoCancel_BufferFarend sets this
  // again. The call counters are left alone here, unlike in the reset inside EchoCancel_Process.
  ec->far_end_started = 0;
  AecCore_ResetFarBuffer(ec->core);
  return 0;
}
