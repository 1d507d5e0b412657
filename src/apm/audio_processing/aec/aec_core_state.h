// The echo canceller core's state record: one plain record, created whole on
// the heap, all arrays inline, so that processing never allocates. The core
// (block framing, far-end ring, metrics, dumps) and its stages (linear
// filter, coherence suppressor, alternative suppressors) all work on it.
//
// Samples are floats in 16-bit scale. Spectra are two rows of 129 bins
// (aec_core_kernels.h).
#ifndef APM_AUDIO_PROCESSING_AEC_AEC_CORE_STATE_H_
#define APM_AUDIO_PROCESSING_AEC_AEC_CORE_STATE_H_

#include <stdint.h>
#include <stdio.h>

#include "apm/audio_processing/aec/aec_core_kernels.h"
#include "apm/audio_processing/aec/block_averager.h"

namespace webrtc {

struct MdfState;
struct RingBuf;
struct AecPreprocessorOps;

constexpr int kAecMaxBands = 3;
constexpr int kAecFrameLen = 160;
constexpr int kAecCarryLen = 96;
constexpr int kAecFarRingBlocks = 100;
constexpr int kAecNormalPartitions = 12;
constexpr int kAecExtendedPartitions = 42;
constexpr int kAecStartupBudget = 150;
constexpr int kAecDelayHistogramLen = 100;

// One ratio metric (ERL, ERLE, linear ERLE). Reset: instant, average, max
// and high_mean -100; min +100; sums and counters 0.
struct AecMetric {
  float instant;
  float average;
  float min;
  float max;
  float sum;
  float high_sum;
  float high_mean;
  uint64_t counter;
  uint64_t hicounter;
};

// Block power levels: means of 5 block powers, and means of 51 of those.
struct LevelTracker {
  BlockAverager frame_avg;    // period 5
  BlockAverager average_avg;  // period 51
  float floor;                // 1e17 after reset
};

struct AecCore {
  // --- FFT and routine table ---------------------------------------------
  AecFft fft;                 // mode flag and 256-point tables
  const AecKernels* kernels;  // the process-wide table (tests may swap)

  // --- Coherence state (coherence suppressor) ----------------------------
  AecCoherenceState coherence;

  // --- Block framing (core) ----------------------------------------------
  float near_carry[kAecMaxBands][kAecCarryLen];
  int64_t carry_count;
  float out_store[kAecMaxBands][2 * kAecBlockLen];
  int64_t out_count;  // 96 after init
  // Previous near-end block of every band: band 0's is the first half of the
  // near-end FFT input; the upper bands' become their delayed output.
  float prev_near[kAecMaxBands][kAecBlockLen];
  float prev_error[kAecBlockLen];   // previous error block
  float error_block[kAecBlockLen];  // current error block

  // --- Spectral power estimates ------------------------------------------
  float far_power[kAecBins];       // regressor power (linear stage)
  float near_power[kAecBins];      // smoothed near-end power
  float near_min_power[kAecBins];  // 2000 after init
  float startup_noise_power[kAecBins];
  const float* noise_estimate;  // startup_noise_power or near_min_power
  int noise_block_counter;

  // --- Filter store (linear stage) ---------------------------------------
  float far_store[2][kAecStoreLen];  // far-end spectra; slot p at [row][p*129]
  float weights[2][kAecStoreLen];    // filter weights, same layout
  // Windowed far-end spectra seen by the suppressor, newest in slot 0.
  float supp_far_store[kAecMaxPartitions][2][kAecBins];
  int write_pos;      // slot of the current far-end spectrum
  int delay_counter;  // blocks since the last delay index update
  int delay_idx;      // partition with most echo; -1 until known

  // --- Suppressor state ---------------------------------------------------
  float echo_est_mag[kAecBins];  // smoothed |FFT| of the MDF echo estimate
  float error_mag[kAecBins];     // smoothed |FFT| of the windowed error
  float gain_min;                // 1
  float local_gain_min;          // 1
  float lowest_far_free;         // 1: no echo seen yet
  int new_min_flag;
  int new_min_counter;
  float overdrive_target[3];    // A, B, C: 2
  float overdrive[3];           // A, B, C: 2
  float overlap[kAecBlockLen];  // second half of the previous inverse FFT
  int16_t near_state;
  int16_t echo_state;  // modes 1, 2: 0/1; mode 4: 0/500/1000
  int16_t divergence;  // filter divergence flag
  int16_t level1;      // output level trackers
  int16_t level2;
  uint32_t seed;  // comfort noise, 777
  float peak_level;
  int startup_budget;  // 150
  int hold_counter;
  int startup_finished;
  float nlpG;  // mean final gain (bins 64..127, or preprocessor's)

  // --- Alternative suppressors -------------------------------------------
  float near_mag[kAecBins];  // smoothed |windowed near spectrum|
  float gain_a3[kAecBins];
  float gain_a4[kAecBins];
  float gain_a5[kAecBins];
  float echo_near_ratio[kAecBins];  // 1 after init; bins 0..63 used
  float mean_echo_near_ratio;       // 1 after init
  float echo_level;

  // --- Configuration ------------------------------------------------------
  int sample_rate;      // 16000 at creation
  int64_t num_bands;    // 1 at 8 and 16 kHz, 2 at 32 kHz, 3 at 48 kHz
  int rate_factor;      // 1 at 8 kHz, else 2
  float mu;             // filter step size
  float err_threshold;  // limit of the normalised error
  int nlpmode;          // 0..6
  int metrics_mode;
  int delay_logging;
  int delay_agnostic;
  int extended_filter;  // 1 at creation
  int refined_filter;   // 0 at creation
  int partitions;       // 12 after init
  int extreme_divergence;
  int enable_speex;  // the MDF replaces the partitioned filter

  // --- Delay bookkeeping --------------------------------------------------
  int system_delay;
  int known_delay;
  int64_t frame_count;
  int far_buf_free;  // free blocks of the far-end ring at the last write
  int delay_histogram[kAecDelayHistogramLen];

  // --- Metrics ------------------------------------------------------------
  LevelTracker far_level;
  LevelTracker near_level;
  LevelTracker linout_level;
  LevelTracker nlpout_level;
  AecMetric erl;
  AecMetric erle;
  AecMetric linear_erle;
  float divergent_fraction;  // -1 until first computed
  int div_occurrences;
  int div_observations;
  int echo_state_count;

  // --- Handles ------------------------------------------------------------
  RingBuf* far_buf;  // 100 blocks of 128 floats
  MdfState* mdf;
  void* preprocess;  // speech preprocessor state
  const AecPreprocessorOps* preprocess_ops;

  // --- Dumps --------------------------------------------------------------
  int instance;
  int dump_enabled;
  FILE* dump_near;
  FILE* dump_far;
  FILE* dump_out;
};

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_AEC_AEC_CORE_STATE_H_
