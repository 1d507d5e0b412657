// Sample-level routines shared by the echo cancellers, the delay estimator,
// the noise suppression and the gain control: a peak envelope in dB, a
// level-based voice-activity decision on it, DC removal, and small helpers
// (mean, conversion, peak, interleaving, moving sum, noise source,
// normalised correlation). Samples are 16-bit, stereo interleaved L, R.
#ifndef APM_AUDIO_PROCESSING_COMMON_SIGNAL_HELPERS_H_
#define APM_AUDIO_PROCESSING_COMMON_SIGNAL_HELPERS_H_

#include <stdint.h>

namespace webrtc {

// Peak envelope in dB that follows peaks at once and falls by `decay` dB per
// frame.
struct Envelope {
  float value;       // last value, dB; -150 after envelope_reset
  float decay;       // dB per frame: 80000 / (rate * release_ms)
  int32_t channels;  // 1 or 2
  int32_t rate;      // frames per second
  float reserved;    // 0.5
  float release_ms;  // 300
};

constexpr int kLevelVadHistory = 100;

// Level-based voice activity: the block's envelope against a tracked noise
// floor, with an adaptive threshold and a hangover of 11 blocks.
struct LevelVad {
  Envelope env;
  float noise_floor;  // dB
  int32_t noise_index;
  float noise_peaks[kLevelVadHistory];
  int32_t history_length;  // 100
  float default_level;     // -56 dB
  int32_t env_channels;
  int32_t env_rate;
  int32_t active;
  float block_max;   // dB
  float block_mean;  // dB
  int32_t hangover;
  float threshold;   // -56 (far end) or -36 (near end)
  int32_t channels;  // 1 or 2, set by the owner
  int32_t rate;      // set by the owner
};

struct DcRemover {
  float dc_left;
  float dc_right;
  int32_t channels;  // 1 or 2, set by the owner
};

constexpr int kMovsumMax = 128;

struct MovingSum {
  int32_t ring[kMovsumMax];
  int32_t index;
  int32_t sum;
  float reciprocal;
  int32_t length;  // 1..128, set by the owner
};

// 20 log10(|x| / 32768) of a sample, -32768 counting as 32768 (0 dB).
float SampleToDb(int16_t x);

// Mean of the samples. An empty block stops the process (platform
// assertion "len").
float EXmath(const int16_t* samples, int len);

}  // namespace webrtc

void envelope_reset(webrtc::Envelope* env);

// Sets the decay and builds the process-wide dB table on first use.
void envelope_cfg(webrtc::Envelope* env);

// One dB value per frame (count / 2 frames for stereo) into `out`.
void envelope_proc(webrtc::Envelope* env,
                   const int16_t* samples,
                   int count,
                   float* out);

// Mean of the block's frame envelopes in dB (any block length); the
// envelope carries over to the next block.
float envelopeagvdb_proc(webrtc::Envelope* env,
                         const int16_t* samples,
                         int count);

void levelvad_reset(webrtc::LevelVad* vad);
void levelvad_cfg_far(webrtc::LevelVad* vad);
void levelvad_cfg_near(webrtc::LevelVad* vad);

// 1 for voice activity, else 0. A block of fewer than two frames cannot be
// split into halves: it is not judged (0, nothing changes).
int levelvad_proc(webrtc::LevelVad* vad, const int16_t* samples, int count);

void rmdc_reset(webrtc::DcRemover* dc);
void rmdc_proc(webrtc::DcRemover* dc,
               const int16_t* in,
               int count,
               int16_t* out);
void rmdc_procf(webrtc::DcRemover* dc, const float* in, int count, float* out);

// Saturating, truncating toward zero.
void float_to_s16(const float* in, int count, int16_t* out);

// Largest |x|, 32767 at most; 0 for count 0.
int16_t maxabs_s16(const int16_t* samples, int count);

// (2 -> 1): splits `count` interleaved samples into out1 and out2 (count / 2
// each). (1 -> 2): interleaves `count` samples of in1 and in2 into out1.
void interleave_s16(int from_channels,
                    int to_channels,
                    int count,
                    const int16_t* in1,
                    const int16_t* in2,
                    int16_t* out1,
                    int16_t* out2);

void movsum_reset(webrtc::MovingSum* ms);

// Sets the reciprocal of the length, after limiting the length to 1..128
// (the ring's size).
void movsum_setlen(webrtc::MovingSum* ms);
int32_t movsum_update(webrtc::MovingSum* ms, int32_t value);

// Linear congruential noise 0..32767; returns count.
int rand_s16(int16_t* out, int count, uint32_t* state);

// Normalised correlation of x with itself `lag` samples back (x must have
// lag samples before it); 0 when either energy is 0.
float xcorr_norm(const int16_t* x, int lag, int count);

#endif  // APM_AUDIO_PROCESSING_COMMON_SIGNAL_HELPERS_H_
