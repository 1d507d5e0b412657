// Time-domain delays of the voice effects: a plain delay line, the chain's
// recursive echo, the voice changer's Schroeder reverb (four combs, two
// all-passes) and its sine-modulated echo. int16 in and out, float inside,
// output limited to the 16-bit range.
#ifndef APM_AUDIO_EFFECT_DELAY_EFFECTS_H_
#define APM_AUDIO_EFFECT_DELAY_EFFECTS_H_

#include <stdint.h>

#include "apm/audio_effect/au2_gr.h"

namespace webrtc {

// ---- Plain delay line ------------------------------------------------------
constexpr int kAu2DelayMax = 105600;

struct Au2Delay {
  int16_t history[kAu2DelayMax];
  int tao;  // samples, all channels counted
  int delay_per_channel;
  float delay_ms;
  int channels;
  int rate;
  int16_t scratch[kAu2DelayMax];  // keeps processing free of allocation
};

// ---- Recursive echo of the effect chain ------------------------------------
constexpr int kEchoHistory = 88200;
constexpr int kEchoWritePos = 87176;  // longest delay; new output from here
constexpr int kEchoMaxChunk = kEchoHistory - kEchoWritePos;  // 1024

struct EchoStage {
  int16_t history[kEchoHistory];
  int rate;
  float mix;
  int delay;  // D, samples
  int write_pos;
};

// ---- Schroeder reverb ------------------------------------------------------
constexpr int kAuReverbCombs = 4;
constexpr int kAuReverbCombMax = 2160;  // 45 ms at 48 kHz
constexpr int kAuReverbApMax = 240;     // 5 ms at 48 kHz

struct AuReverbChannel {
  float comb[kAuReverbCombs][kAuReverbCombMax + 1];  // outputs, circular
  int comb_pos[kAuReverbCombs];
  float ap_in[2][kAuReverbApMax + 1];
  float ap_out[2][kAuReverbApMax + 1];
  int ap_pos[2];
};

struct AuReverb {
  AuReverbChannel ch[2];
  float comb_delay[kAuReverbCombs];  // samples
  float ap_delay[2];                 // samples
  float comb_gain[kAuReverbCombs];
  float ap_gain[2];
  float dry;
  float wet;
  float ap1_ms, ap2_ms;
  int reverb_time_ms;
  int comb_form;  // 0
  int channels;
  int rate;
};

// ---- Modulated echo --------------------------------------------------------
constexpr int kAuEchoHistory = 14496;
constexpr int kAuEchoMaxDelay = 13439;

struct AuEchoChannel {
  float x[kAuEchoHistory + 1];  // circular
  float w[kAuEchoHistory + 1];
  int pos;
};

struct AuEcho {
  Au2Gr gen;
  AuEchoChannel ch[2];
  int delay;  // D, samples
  int channels;
  int rate;
  float a, b, c;  // wet, feedback, dry
  float delay_ms;
  float depth_ms;
  float mod_hz;
};

}  // namespace webrtc

void AU2_delay_clear(webrtc::Au2Delay* d);

// tao = channels * delay per channel. 0; -1 with a log line (tao kept)
// unless 0 <= tao < 105600.
int AU2_delay_cfg(webrtc::Au2Delay* d);

// tao = (int)(rate * ms / 1000) * channels; limits as above.
int AU2_delay_timein_cfg(webrtc::Au2Delay* d);

// out = the first n samples of [history, in]; the history keeps the last
// tao. in and out may be the same buffer.
void AU2_delay_proc(webrtc::Au2Delay* d,
                    const int16_t* in,
                    int n,
                    int16_t* out);

// Zero, then 44100 Hz, mix 0.5, D 13231.
void EchoStage_Clear(webrtc::EchoStage* e);

// Zeroes the history; D = (int)(rate * seconds). 0; -1 (nothing changed)
// for a null record, rate <= 0 or D outside 1..87176.
int EchoStage_Reset(webrtc::EchoStage* e, int rate, float seconds, float mix);

// y[t] = (1 - mix) x[t] + mix y[t - D], limited to +-32767. Any n (run in
// pieces of 1024). Returns n.
int EchoStage_Process(webrtc::EchoStage* e,
                      const int16_t* in,
                      int n,
                      int16_t* out,
                      int* out_count);

void AU_reverb_clear(webrtc::AuReverb* r);

// Delays and gains from rate, ap1/ap2 (0 < ap2 < ap1 <= 5 ms) and the
// reverb time. 0; -1 with a log line for settings outside those limits or
// a rate above 48000 Hz.
int AU_reverb_cfg(webrtc::AuReverb* r);

// n interleaved samples (1 or 2 channels); channels stay apart.
// -1 for bad arguments, else 0.
int AU_reverb_proc(webrtc::AuReverb* r, const int16_t* in, int n, int16_t* out);

// As AU_reverb_proc with a dry and a wet gain per frame.
int reverbforPLC_proc(webrtc::AuReverb* r,
                      const int16_t* in,
                      int n,
                      int16_t* out,
                      const float* dry,
                      const float* wet);

void AU_echo_clear(webrtc::AuEcho* e);

// D = (int)(rate * delay / 1000) and the sweep. 0; -1 with a log line when
// D > 13439 or D plus the sweep depth does not fit the history.
int AU_echo_cfg(webrtc::AuEcho* e);

// n interleaved samples; -1 for bad arguments, else 0.
int AU_echo_proc(webrtc::AuEcho* e, const int16_t* in, int n, int16_t* out);

#endif  // APM_AUDIO_EFFECT_DELAY_EFFECTS_H_
