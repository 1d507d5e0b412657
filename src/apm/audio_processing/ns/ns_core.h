// Spectral noise-suppression core: quantile noise estimation, a speech
// probability model from three features, a decision-directed Wiener gain
// and an energy-based gain correction. One core per capture channel; the
// low band is analysed, all bands are processed.
#ifndef APM_AUDIO_PROCESSING_NS_NS_CORE_H_
#define APM_AUDIO_PROCESSING_NS_NS_CORE_H_

#include <stdint.h>

namespace webrtc {

constexpr int kNsMaxBlock = 320;
constexpr int kNsMaxAnalysis = 512;
constexpr int kNsMaxBins = kNsMaxAnalysis / 2 + 1;
constexpr int kNsMaxBands = 3;
constexpr int kNsQuantileEstimators = 3;
constexpr int kNsHistogramBins = 1000;

struct NsCore {
  int32_t fs;
  int32_t block_len;  // L: 160, 320 with wide frames, 80 at 8 kHz
  int32_t ana_len;    // N: 256, 512 or 128
  int32_t magn_len;   // N / 2 + 1
  int32_t wide;       // wide frames requested
  int32_t initialized;
  float window[kNsMaxAnalysis];
  float analysis_buf[kNsMaxAnalysis];  // low band, analysis side
  float data_buf[kNsMaxAnalysis];      // low band, processing side
  float synthesis_buf[kNsMaxAnalysis];
  float upper_buf[kNsMaxBands - 1][kNsMaxAnalysis];
  uint64_t fft_work[2];
  float fft_table[kNsMaxAnalysis / 2];

  // Policy.
  int32_t mode;
  float overdrive;
  float denoise_bound;
  int32_t gain_map;
  int32_t quantile_freeze;

  // Noise estimation.
  int32_t block_index;
  float lquantile[kNsQuantileEstimators * kNsMaxBins];
  float density[kNsQuantileEstimators * kNsMaxBins];
  int32_t counter[kNsQuantileEstimators];
  int32_t updates;
  float quantile[kNsMaxBins];
  float quantile_pause[kNsMaxBins];  // published only on non-speech blocks
  float white_noise_level;
  float pink_noise_numerator;
  float pink_noise_exp;
  float parametric_noise[kNsMaxBins];
  float noise[kNsMaxBins];
  float noise_prev[kNsMaxBins];
  float magn_avg_pause[kNsMaxBins];
  float magn_prev_analyze[kNsMaxBins];
  float init_magn_est[kNsMaxBins];
  float signal_energy;
  float sum_magn;

  // Speech model.
  float prior_speech_prob;
  float speech_prob[kNsMaxBins];
  float log_lrt_time_avg[kNsMaxBins];
  float smooth[kNsMaxBins];  // last gain per bin
  float magn_prev_process[kNsMaxBins];
  float noise_prev_process[kNsMaxBins];
  float feature_flatness;
  float feature_lrt;
  float feature_diff;
  float diff_normalizer;
  float thres_lrt, thres_flat, thres_diff;
  float weight_lrt, weight_flat, weight_diff;
  int32_t flatness_sign;
  int32_t model_update_counter;
  int32_t hist_lrt[kNsHistogramBins];
  int32_t hist_flat[kNsHistogramBins];
  int32_t hist_diff[kNsHistogramBins];
  float energy_sum_window;  // mean energy over the model-update window

  int32_t music_counter;
};

}  // namespace webrtc

// -1 for a null core or a rate other than 8000/16000/32000/48000. Leaves
// 10 ms frames selected and the mode 0 policy.
int NsCore_Init(webrtc::NsCore* core, int fs);

// Switches between 10 ms (flag 0) and 20 ms (flag 1) frames; nothing
// changes at 8000 Hz. Restarts the buffers (not the noise model).
void NsCore_SetWide(webrtc::NsCore* core, int flag);

// -1 for a mode above 3 (or below 0).
int NsCore_SetPolicy(webrtc::NsCore* core, int mode);

// One block_len block of the low band (null: zeros).
void NsCore_Analyze(webrtc::NsCore* core,
                    const float* block,
                    int speech_present,
                    int music_hangover,
                    int music_now);

// One block of each band; in and out may be the same.
void NsCore_Process(webrtc::NsCore* core,
                    const float* const* in,
                    int bands,
                    float* const* out);

// Thin entry points used by the noise suppressor instance.
webrtc::NsCore* nscore_create();  // zeroed; released with free()
void nscore_setwide(webrtc::NsCore* core, int flag);
void nscore_proc(webrtc::NsCore* core,
                 const float* const* in,
                 int bands,
                 float* const* out);

#endif  // APM_AUDIO_PROCESSING_NS_NS_CORE_H_
