// Frame-level speech/music classifier: the tonality analysis of the Opus
// encoder run at 16 kHz (brought to 24 kHz), a small recurrent network, and
// a decision on the mean of the last 25 music probabilities with a long
// hangover. Model 0 yields a music probability, model 1 a main-speaker
// probability; only model 0 can raise the music flags.
#ifndef APM_AUDIO_PROCESSING_CLASSIFIER_MUSIC_CLASSIFIER_H_
#define APM_AUDIO_PROCESSING_CLASSIFIER_MUSIC_CLASSIFIER_H_

#include <stdint.h>

#include "apm/audio_processing/classifier/mixed_radix_fft.h"

namespace webrtc {

constexpr int kClassifierBufSize = 720;  // 30 ms at 24 kHz
constexpr int kClassifierRing = 100;     // analysed 20 ms frames
constexpr int kClassifierBands = 18;
constexpr int kClassifierHistory = 8;  // frames of band energy
constexpr int kClassifierGruSize = 24;
constexpr int kClassifierHangover = 299;  // calls

struct ClassifierEntry {
  int32_t valid;
  float music_prob;    // standard model, 0 for model 1
  float speaker_prob;  // main-speaker model, 0 for model 0
  float tonality;
  float tonality_slope;
  float noisiness;
  float activity;
  float max_pitch_ratio;
  int32_t bandwidth;
};

struct MusicClassifierResult {
  float music_prob;
  float speaker_prob;
  int music_now;
  int music_hangover;
};

struct MusicClassifier {
  int32_t model;  // 0 standard, 1 main speaker
  int32_t rate;   // 16000
  MixedRadixFft* fft;
  int32_t initialized;
  float angle[240];
  float d_angle[240];
  float d2_angle[240];
  float inmem[kClassifierBufSize];
  int32_t mem_fill;
  float downmix_state[3];
  float prev_band_tonality[kClassifierBands];
  float prev_tonality;
  int32_t prev_bandwidth;
  float E[kClassifierHistory][kClassifierBands];
  float logE[kClassifierHistory][kClassifierBands];
  float lowE[kClassifierBands];
  float highE[kClassifierBands];
  float meanE[kClassifierBands + 1];
  float mem[32];
  float cmean[8];
  float std[9];
  float e_tracker;
  float low_e_count;
  int32_t e_count;
  int32_t count;  // analysed frames, up to 10000
  float hp_ener_accum;
  float rnn_state[kClassifierGruSize];
  int32_t write_pos;
  int32_t written;  // entries written so far, up to the ring size
  ClassifierEntry info[kClassifierRing];
  int32_t hangover;
  MusicClassifierResult last;
};

}  // namespace webrtc

// Clears the state and creates the 480-point transform; -1 when the rate is
// not 16000, the model not 0 or 1, or the transform cannot be created.
int MusicClassifier_Init(webrtc::MusicClassifier* c, int rate, int model);

// Clears the state as Init does and keeps the transform; -1 for null or a
// released state.
int MusicClassifier_Reset(webrtc::MusicClassifier* c);

// Frees the transform; the state stays readable.
void MusicClassifier_Release(webrtc::MusicClassifier* c);

// Appends n 16 kHz samples (n even), analyses every complete 20 ms and
// updates the decision. Returns 0, or -1 (nothing changed) for a null
// argument, a rate other than the set-up's, an odd n or a released state.
int MusicClassifier_Classify(webrtc::MusicClassifier* c,
                             const int16_t* samples,
                             int n,
                             int rate,
                             webrtc::MusicClassifierResult* out);

#endif  // APM_AUDIO_PROCESSING_CLASSIFIER_MUSIC_CLASSIFIER_H_
