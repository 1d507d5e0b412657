// The MDF echo canceller's state record, shared by the canceller (mdf.cc)
// and its residual echo estimator (mdf_residual.cc). Not for other users:
// they go through mdf.h and mdf_residual.h.
#ifndef APM_AUDIO_PROCESSING_MDF_MDF_STATE_H_
#define APM_AUDIO_PROCESSING_MDF_MDF_STATE_H_

#include <stdint.h>

#include <memory>

#include "apm/audio_processing/common/real_fft.h"
#include "apm/audio_processing/common/signal_helpers.h"
#include "apm/audio_processing/mdf/spx_fft.h"

namespace webrtc {

struct MdfKernels;

using MdfFloats = std::unique_ptr<float[]>;

// Everything the residual echo estimator keeps between frames, and its
// per-call work buffers (allocated once, so a frame allocates nothing).
struct MdfResidualFields {
  // Far-end activity.
  Envelope far_env{};
  LevelVad far_vad{};
  int far_active = 0;
  int far_hang = 0;
  float far_level = -150.0f;
  // Level average and the hold it drives.
  float level_avg = 0;
  int hold = 0;

  // Smoothed spectra (n + 1 bins; complex ones interleaved re, im). Zeroed
  // by the canceller's reset.
  MdfFloats Snn, Soo, Srr, Snr, Sor, Sb, Sy, Sby;
  // Band trackers.
  MdfFloats A60, A58, A70, A78;
  float lo_out = 0, lo_weighted = 0, all_out = 0, all_weighted = 0;
  // Peak-hold residual and the first-pass residual.
  MdfFloats H, first_pass;
  // Magnitude history of the echo reference (2n).
  MdfFloats mag_hist;

  float floor_lin = 0;
  float floor_db = 0;
  int dt_count = 0;      // double-talk counter D
  int supp_count = 0;    // suppression counter E, 0..20
  int strong = 0;        // strong-residual flag
  float stop_count = 0;  // mode 3 only
  float prev_q = 0, prev_qa = 0, prev_m_or = 0, prev_m_nr = 0;
  int boost_count = 0;  // at most 250

  // Last call's figures, read by tests.
  int double_talk = 0;
  int floor_updated = 0;
  float q = 0, qa = 0, m_or = 0, gmax = 0, sel = 0;
  int lo = 0, hi = 0, kk = 0;

  // Work buffers: 2n-sample signals and spectra, n + 1 bin arrays.
  MdfFloats ref, tmp, Yspec, Aspec, Bspec, Cspec;
  MdfFloats Ypow, Apow, Bpow, Cpow, Ysave, cohOR, T;
  std::unique_ptr<int16_t[]> s16;  // n
};

struct MdfState {
  int n = 0, N = 0, M = 0, M_alloc = 0;
  int cancel_count = 0;
  int adapted = 0;
  int screwed_up = 0;
  int rate = 16000;
  float spec_average = 0, beta0 = 0, beta_max = 0;
  float sum_adapt = 0;
  float leak_estimate = 1.0f;
  float Pey = 1.0f, Pyy = 1.0f;
  float memX = 0, memD = 0, memE = 0, memY = 0;

  // Histories, newest frame last (2n each).
  MdfFloats near_hist, far_hist, y_raw_hist, y_round_hist, out_hist, last_y;
  MdfFloats input;  // pre-emphasised near frame (n)
  MdfFloats x;      // pre-emphasised far, previous + newest frame (N)
  MdfFloats X;      // (M + 1) far spectra, newest first
  MdfFloats W;      // M weight blocks
  MdfFloats E, e, y, Y, PHI, wtmp;                        // N each
  MdfFloats power, power_e, power_1, Eh, Yh, Rf, Yf, Xf;  // n + 1 each
  MdfFloats prop;                                         // M

  float conv = 0, q = 0, s = 0;
  int strongest = -1;
  int reset_flag = 0, reset_count = 0;

  // Residual-estimator fields shared with its estimator.
  int residual_mode = 0;
  int countdown = 150;
  int countdown_finished = 0;
  float c1 = 0, c2 = 0;
  int residual_state = 0;
  MdfResidualFields res;

  MdfFloats window;
  ApmRfft fft;
  SpxFftSetup* kfft = nullptr;
  const MdfKernels* k = nullptr;

  ~MdfState() { spx_fft_destroy(kfft); }
};

}  // namespace webrtc

// Set-up and reset of the estimator's fields, called by the canceller's
// create and reset. The set-up is false when memory runs out.
bool mdf_residual_init(webrtc::MdfState* st);
void mdf_residual_reset(webrtc::MdfState* st);

#endif  // APM_AUDIO_PROCESSING_MDF_MDF_STATE_H_
