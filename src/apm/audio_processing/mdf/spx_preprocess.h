// Speech preprocessor: frequency-domain noise suppression with a gain
// floor, and residual-echo suppression when an MDF echo canceller is
// attached. Works on 16-bit frames in place (the echo canceller core uses
// 128 samples at 16000 Hz); 50% overlapped windows with a 2-frame FFT.
//
// Settings are fixed at their defaults: denoise on; gain control, voice
// activity output and dereverberation off; noise suppression -15 dB, echo
// suppression -40 dB, and -15 dB while the near end is active.
#ifndef APM_AUDIO_PROCESSING_MDF_SPX_PREPROCESS_H_
#define APM_AUDIO_PROCESSING_MDF_SPX_PREPROCESS_H_

#include <stdint.h>

namespace webrtc {

struct MdfState;
struct SpxPreprocessState;

enum SpxPreprocessRequest {
  // Attaches an MDF echo canceller (MdfState*; null detaches). The caller
  // keeps ownership and runs the canceller on each frame before the
  // preprocessor. -1 when its frame size differs from the preprocessor's.
  kSpxPreprocessSetEchoState = 24,
  // Hands back the final per-bin gains of the last frame (float**; one gain
  // in [0, 1] per bin, frame-size values: 128 for 128-sample frames). The
  // array belongs to the state and is rewritten by every run.
  kSpxPreprocessGetGains = 48,
  // Stores the echo canceller's suppression mode (int*). It picks where the
  // residual echo comes from: modes 0, 3 and 5 run the residual echo
  // estimator on the canceller's state; any other mode (6 among them) uses
  // the canceller's own residual estimate.
  kSpxPreprocessSetNlpMode = 49,
};

// Where the last run took its residual echo from.
enum SpxResidualSource {
  kSpxResidualNone = 0,       // no echo state attached
  kSpxResidualEstimator = 1,  // the residual echo estimator (modes 0, 3, 5)
  kSpxResidualCanceller = 2,  // the canceller's residual estimate
};

}  // namespace webrtc

// Null unless frame_size >= 16 and sampling_rate > 0, or when memory runs
// out.
webrtc::SpxPreprocessState* spx_preprocess_create(int frame_size,
                                                  int sampling_rate);
void spx_preprocess_free(webrtc::SpxPreprocessState* st);  // null allowed

// Processes one frame of frame-size samples in place; the output lags the
// input by one frame (overlap-add). Returns 1.
int spx_preprocess_run(webrtc::SpxPreprocessState* st, int16_t* frame);

// 0, or -1 for a null state, a refused value, or an unknown request (then
// "warning: Unknown speex_preprocess_ctl request:  <number>" goes to
// standard error).
int spx_preprocess_ctl(webrtc::SpxPreprocessState* st, int request, void* ptr);

// Test seams: the last run's residual source, and how many runs had to
// drop a residual estimate that was not finite or out of range.
webrtc::SpxResidualSource spx_preprocess_residual_source_for_testing(
    const webrtc::SpxPreprocessState* st);
int spx_preprocess_dropped_residuals_for_testing(
    const webrtc::SpxPreprocessState* st);

#endif  // APM_AUDIO_PROCESSING_MDF_SPX_PREPROCESS_H_
