// Alternative suppressors of the echo canceller core, both built around the
// MDF canceller: nlpmode 0, 3, 5 and 6 run the speech preprocessor (noise
// and residual-echo suppression driven by the MDF state) on the error
// block; nlpmode 4 is a spectral post-filter comparing the error with the
// MDF's echo estimate. Also the per-block entry that runs all stages.
#ifndef APM_AUDIO_PROCESSING_AEC_AEC_MODES_H_
#define APM_AUDIO_PROCESSING_AEC_AEC_MODES_H_

#include <stdint.h>

#include "apm/audio_processing/aec/aec_core_state.h"

namespace webrtc {

// The speech preprocessor as the core drives it, shaped like its C
// interface: create(frame 128, rate 16000), destroy, run one 16-bit block in
// place, ctl(request, pointer) with requests 24 (the MDF state), 48 (hands
// back a pointer to its per-bin gains, at least 128 floats) and 49
// (nlpmode, int). Tests substitute their own.
struct AecPreprocessorOps {
  void* (*create)(int frame_size, int sample_rate);
  void (*destroy)(void* state);
  int (*run)(void* state, int16_t* block);
  int (*ctl)(void* state, int request, void* ptr);
};
enum AecPreprocessorRequest {
  kAecPreprocessSetEchoState = 24,
  kAecPreprocessGetGains = 48,
  kAecPreprocessSetNlpMode = 49,
};

// The speech preprocessor the core uses by default. With no preprocessor
// attached (null ops) the preprocessor modes pass the error block through
// with gains of 1.
const AecPreprocessorOps* AecDefaultPreprocessorOps();

}  // namespace webrtc

// Creates core->preprocess with `ops` (may be null), hands it the MDF state
// and nlpmode. Frees a previous one first.
void AecCore_AttachPreprocessor(webrtc::AecCore* core,
                                const webrtc::AecPreprocessorOps* ops);
void AecCore_DetachPreprocessor(webrtc::AecCore* core);

// nlpmode 0, 3, 5, 6.
void AecModes_RunPreprocessor(webrtc::AecCore* core,
                              const float far[webrtc::kAecFftLen],
                              const float e[webrtc::kAecBlockLen],
                              float* const out[]);

// nlpmode 4.
void AecModes_RunPostFilter(webrtc::AecCore* core,
                            const float far[webrtc::kAecFftLen],
                            const float* const near[],
                            const float e[webrtc::kAecBlockLen],
                            float* const out[]);

// One 128-sample block through every stage: far-end and near-end FFTs, the
// far-end power and noise estimates, the linear stage and the suppressor
// chosen by nlpmode. `far` is the previous and current far-end block,
// `near` the current block of each of core->num_bands bands; `out` receives
// one block per band; `e` (may be null) the linear stage's error block. The
// caller makes the near blocks the previous ones afterwards.
void AecCore_RunStages(webrtc::AecCore* core,
                       const float far[webrtc::kAecFftLen],
                       const float* const near[],
                       float* const out[],
                       float* e);

#endif  // APM_AUDIO_PROCESSING_AEC_AEC_MODES_H_
