// A general filter stage on 16-bit samples, mono or interleaved stereo, with
// its own history per channel: FIR, direct-form IIR, a cascade of second- or
// fourth-order sections, or a moving average. Also the float section cascade
// that the resamplers' anti-alias filters run on.
#ifndef APM_AUDIO_PROCESSING_COMMON_FILTERS_H_
#define APM_AUDIO_PROCESSING_COMMON_FILTERS_H_

#include <stdint.h>

namespace webrtc {

constexpr int kFliterHistory = 1656;
constexpr int kFliterSectionHistory = 360;  // 72 sections of order 4, + 1
constexpr int kFliterMaxCoefs = 600;

enum FliterType : int32_t {
  kFliterFir = -1,
  kFliterIir = 0,
  kFliterSections = 1,
  kFliterMovingAverage = 2,
};

struct FliterChannel {
  int16_t in_history[kFliterHistory];  // also the moving average's ring
  int32_t ma_index;
  int32_t ma_sum;
  float out_history[kFliterHistory];
};

struct Fliter {
  FliterChannel left;
  float left_sec_in[kFliterSectionHistory];
  float left_sec_out[kFliterSectionHistory];
  FliterChannel right;
  float right_sec_in[kFliterSectionHistory];
  float right_sec_out[kFliterSectionHistory];
  float b[kFliterMaxCoefs];
  float a[kFliterMaxCoefs];  // a[0] is 1 and not read
  int32_t nb;  // FIR taps, IIR numerator count or moving-average length
  int32_t na;  // IIR denominator count
  int32_t sections;
  int32_t order;     // 2 or 4
  int32_t channels;  // 1 or 2
  int32_t type;      // FliterType
};

}  // namespace webrtc

// Clears every history, index and sum of both channels.
void fliter_reset(webrtc::Fliter* f);

// Runs `count` samples (interleaved for stereo; in may equal out).
// Settings the record cannot hold (a type and channel pairing it does not
// have, a section order other than 2 or 4, lengths beyond its arrays) stop
// the process with the platform assertion.
void fliter_proc(webrtc::Fliter* f, const int16_t* in, int count, int16_t* out);

// Per-channel steps. The FIR and IIR steps keep their history in `ch`; any
// count is accepted (long blocks run through the history in pieces).
void fliter_fir(int16_t* out,
                const int16_t* in,
                int count,
                webrtc::FliterChannel* ch,
                const float* b,
                int taps);
void fliter_iir(int16_t* out,
                const int16_t* in,
                int count,
                webrtc::FliterChannel* ch,
                const float* b,
                int nb,
                const float* a,
                int na);

// Cascade of sections of order 2 or 4 on float samples, in place; `xh` and
// `yh` hold (order + 1) values per section.
void filterNOrNsSec(const float* b,
                    const float* a,
                    int order,
                    int sections,
                    float* samples,
                    int count,
                    float* xh,
                    float* yh);

// The same for any order.
void filterc(const float* b,
             const float* a,
             int order,
             int sections,
             float* samples,
             int count,
             float* xh,
             float* yh);

#endif  // APM_AUDIO_PROCESSING_COMMON_FILTERS_H_
