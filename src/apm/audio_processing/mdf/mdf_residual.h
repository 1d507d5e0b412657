// Residual echo estimator on the MDF echo canceller's state: after the
// canceller's frame, how much echo per frequency bin is left in its output,
// for the speech preprocessor to suppress. It compares the echo estimate,
// the near-end input and the output (correlations, smoothed cross-spectra,
// coherences) and tracks far-end activity, a noise floor and double talk.
#ifndef APM_AUDIO_PROCESSING_MDF_MDF_RESIDUAL_H_
#define APM_AUDIO_PROCESSING_MDF_MDF_RESIDUAL_H_

namespace webrtc {

struct MdfState;

// Test seam: the estimator's counters and last figures.
struct MdfResidualProbe {
  float c1, c2;
  float q, qa, m_or, gmax;
  float sel;       // the gain the first pass scales the coherence by
  int lo, hi, kk;  // band edges in bins
  float floor_db;
  int floor_updated;  // the last call updated the noise floor
  int double_talk;    // the last call flagged double talk
  int dt_count;       // double-talk counter
  int supp_count;     // suppression counter, 0..20
  int strong;         // strong-residual flag
  int boost_count;
  int countdown;
  int hold;
  int far_hang;
  int finite;         // every persistent field and the last figures are finite
  const float* bpow;  // output power spectrum of the last call
  const float* first_pass;  // first-pass residual of the last call
  const float* snn;         // smoothed near power
  const float* srr;         // smoothed reference power
};

}  // namespace webrtc

// Writes the residual-echo power spectrum, n + 1 bins (n = frame size), in
// the scale of a 2n-point forward transform scaled by 1/(2n). `noise` is the
// caller's per-bin noise estimate (n + 1 values, same scale); `unused` is
// not read. Always finite, even for silence or full-scale input.
void mdf_estimate_residual(webrtc::MdfState* st,
                           float* residual,
                           const void* unused,
                           const float* noise);
void mdf_residual_probe_for_testing(const webrtc::MdfState* st,
                                    webrtc::MdfResidualProbe* p);

#endif  // APM_AUDIO_PROCESSING_MDF_MDF_RESIDUAL_H_
