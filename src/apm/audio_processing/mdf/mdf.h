// Multidelay block frequency-domain (MDF) adaptive echo canceller: the
// linear stage of the echo canceller core, one microphone and one
// loudspeaker, with echo-estimate outputs, convergence indicators and the
// control requests the core and the residual-echo estimator use.
#ifndef APM_AUDIO_PROCESSING_MDF_MDF_H_
#define APM_AUDIO_PROCESSING_MDF_MDF_H_

#include <stdint.h>

namespace webrtc {

struct MdfState;

// Control requests.
enum MdfRequest {
  kMdfGetFrameSize = 3,
  kMdfSetSamplingRate = 24,
  kMdfGetSamplingRate = 25,
  kMdfGetImpulseResponseSize = 27,
  kMdfGetImpulseResponse = 29,
  kMdfGetLeakEstimate = 30,
  kMdfGetResetFlag = 31,
  kMdfGetAdapted = 32,
  kMdfGetStrongestBlock = 33,
  kMdfGetResetCount = 34,
  kMdfGetFarBuffer = 35,
  kMdfSetBlockCount = 36,
  kMdfSetResidualCountdown = 37,
  kMdfGetCountdownFinished = 38,
  kMdfSetResidualMode = 39,
};

// Test and benchmark seam: runs this canceller on the given kernels instead
// of the process-wide choice.
struct MdfKernels;

}  // namespace webrtc

// Null for a frame size below 2, a filter length below 1, or channel counts
// other than one microphone and one loudspeaker.
webrtc::MdfState* mdf_create(int frame_size,
                             int filter_length,
                             int mics,
                             int speakers);
void mdf_reset(webrtc::MdfState* st);
void mdf_free(webrtc::MdfState* st);  // null allowed

// One frame of n samples; `out` may not alias the inputs. `strongest`
// (may be null) receives the index of the filter block with the largest
// norm: a delay indicator.
void mdf_process(webrtc::MdfState* st,
                 const int16_t* near,
                 const int16_t* far,
                 int16_t* out,
                 int* strongest);

// Residual-echo power estimate for the n + 1 bins.
void mdf_get_residual(webrtc::MdfState* st, float* residual);

// Copies the 2n-value histories of the echo estimate (raw filter output,
// and de-emphasised and rounded); either pointer may be null.
void mdf_copy_echo_estimates(const webrtc::MdfState* st,
                             float* raw,
                             float* rounded);
float mdf_convergence(const webrtc::MdfState* st);

// The indicator from the smoothed residual-to-error ratio s and the smoothed
// echo-to-near ratio q: 0 (not converged) .. 1.
float mdf_convergence_indicator(float s, float q);

// 0, or -1 (with a warning on standard error) for an unknown request or a
// refused value.
int mdf_ctl(webrtc::MdfState* st, int request, void* ptr);

// Test seam: overwrites one filter weight (block, index within the 2n
// packed values).
void mdf_poke_weight_for_testing(webrtc::MdfState* st,
                                 int block,
                                 int index,
                                 float value);
void mdf_use_kernels_for_testing(webrtc::MdfState* st,
                                 const webrtc::MdfKernels* kernels);

#endif  // APM_AUDIO_PROCESSING_MDF_MDF_H_
