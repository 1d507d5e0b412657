// The echo canceller's delay-handling front end: takes 10 ms near-end and
// far-end frames of the split bands, feeds the far end to the core in
// 128-sample blocks, keeps the core's far-end read position in step with
// the delay the sound card reports (normal and extended handling), re-blocks
// 8 kHz audio into 20 ms frames, measures the output level and can stretch
// the far end by a measured clock skew. One instance per channel; no
// locking, one thread at a time.
#ifndef APM_AUDIO_PROCESSING_AEC_ECHO_CANCELLATION_H_
#define APM_AUDIO_PROCESSING_AEC_ECHO_CANCELLATION_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

struct AecCore;
struct RingBuf;
struct SkewResampler;

enum EchoCancelError {
  kEchoCancelUninitialized = 12002,
  kEchoCancelNullPointer = 12003,
  kEchoCancelBadParameter = 12004,
  kEchoCancelBadParameterWarning = 12050,
};

struct EchoCancelConfig {
  int16_t nlp_mode;       // 0..6
  int16_t skew_mode;      // 0 or 1
  int16_t metrics_mode;   // 0 or 1
  int32_t delay_logging;  // 0 or 1
};

struct EchoCancelLevel {
  int32_t instant;
  int32_t average;
  int32_t max;
  int32_t min;
};

struct EchoCancelMetrics {
  EchoCancelLevel rerl;
  EchoCancelLevel erl;
  EchoCancelLevel erle;
  EchoCancelLevel a_nlp;  // the core's linear-stage ERLE
  float divergent_filter_fraction;
};

struct EchoCancelStatistics {
  int16_t delayIdx;
  int32_t reserved;      // -1
  float reserved_value;  // 0
  int32_t ecSt;
  float nlpG;
  int32_t mdf_value;  // the MDF's reset count
  EchoCancelMetrics metrics;
  int32_t delay_logging_enabled;
  int32_t delay_agnostic_enabled;
  int32_t extended_filter_enabled;
  int8_t refined_filter_enabled;
  int32_t partition_count;
  int32_t divN;
  int32_t speex_enabled;
  int16_t level;
  int32_t diff;
  int32_t sp;
  int32_t del;  // -1 here; the caller fills in its alignment delay
  float coherence;
  int32_t settled;
};

constexpr int kEchoCancelFarBufLen = 896;
constexpr int kEchoCancelReblockLen = 480;

struct EchoCancelInstance {
  void* dump;  // data-dump object; its operations do nothing
  int32_t sample_rate;
  int32_t split_rate;
  int32_t sound_card_rate;
  float sample_factor;
  int16_t skew_mode;
  int32_t start_buffer_size;  // blocks
  int32_t known_delay;        // samples
  int32_t rate_factor;
  int16_t init_flag;
  int16_t stable_count;
  int32_t delay_sum;
  int16_t first_delay;
  int16_t check_count;
  int16_t reported_delay;  // ms
  int16_t filtered_delay;  // samples; -1: no estimate yet
  int32_t delay_change_count;
  int32_t startup_phase;
  int32_t check_buffer_size;
  int16_t last_delay_diff;
  SkewResampler* resampler;
  int32_t skew_frame_count;
  int32_t resample;
  float skew;
  RingBuf* far_pre_buf;  // floats
  int32_t far_end_started;
  AecCore* core;
  int16_t level;         // peak output of the last 500-call window
  int16_t running_peak;  // peak of the current window
  int32_t call_count;
  int32_t far_call_count;
  int32_t processed_count;
  int32_t previous_diff;
  RingBuf* near_reblock;  // 8 kHz only
  RingBuf* out_reblock;
  float* near_bands[3];
  float* out_bands[3];
  float band_buffers[6][160];
  float read_scratch[256];  // target of ring reads that wrap
};

}  // namespace webrtc

// Null when a part cannot be made.
webrtc::EchoCancelInstance* EchoCancel_Create();
void EchoCancel_Free(webrtc::EchoCancelInstance* ec);  // null allowed

// 0, or 12004 for a rate other than 8000/16000/32000/48000 or a sound-card
// rate outside 1..96000.
int EchoCancel_Init(webrtc::EchoCancelInstance* ec,
                    int32_t sample_rate,
                    int32_t sound_card_rate);
int EchoCancel_SetConfig(webrtc::EchoCancelInstance* ec,
                         webrtc::EchoCancelConfig config);

// `count` is 80 or 160 (band 0 of the far end).
int EchoCancel_BufferFarend(webrtc::EchoCancelInstance* ec,
                            const float* far,
                            size_t count);

// `samples` per band is 80 or 160; `near` and `out` may be the same.
int EchoCancel_Process(webrtc::EchoCancelInstance* ec,
                       const float* const* near,
                       size_t bands,
                       float* const* out,
                       size_t samples,
                       int16_t reported_delay_ms,
                       int32_t skew);
int EchoCancel_GetMetrics(webrtc::EchoCancelInstance* ec,
                          webrtc::EchoCancelMetrics* metrics);
int EchoCancel_GetStatistics(webrtc::EchoCancelInstance* ec,
                             webrtc::EchoCancelStatistics* statistics);

int EchoCancel_SetSpeexEnabled(webrtc::EchoCancelInstance* ec, int value);
int EchoCancel_SetExtendedFilter(webrtc::EchoCancelInstance* ec, int value);
int EchoCancel_SetRefinedFilter(webrtc::EchoCancelInstance* ec, int flag);
int EchoCancel_NotifyRealign(webrtc::EchoCancelInstance* ec);
int EchoCancel_SetDelayAgnostic(webrtc::EchoCancelInstance* ec, int mode);
int EchoCancel_SetMdfParameter(webrtc::EchoCancelInstance* ec, int value);
int EchoCancel_SetDump(webrtc::EchoCancelInstance* ec, int enable, int reset);
int EchoCancel_ResetFarend(webrtc::EchoCancelInstance* ec);

#endif  // APM_AUDIO_PROCESSING_AEC_ECHO_CANCELLATION_H_
