// Echo canceller handle over the delay-handling front end: remembered
// settings with re-initialisation on request, delay-agnostic operation in
// which a fingerprint aligner hands the canceller a far end already lined up
// with the near end, a monitor of how much far end still leaks into the
// output, a bypass for devices whose own hardware canceller is used (undone
// for good once a leak is measured), and raw PCM dumps with a marker log.
// Works on the split bands of one 10 ms frame. One thread per handle.
#ifndef APM_AUDIO_PROCESSING_AEC_VANTEL_AEC_H_
#define APM_AUDIO_PROCESSING_AEC_VANTEL_AEC_H_

#include <stdint.h>
#include <stdio.h>

#include "apm/audio_processing/aec/ec_align.h"
#include "apm/audio_processing/aec/echo_cancellation.h"
#include "apm/audio_processing/aec/fp_certify.h"

namespace webrtc {

constexpr int kVantelAecMaxBand = 160;

struct VantelAecHandle {
  int32_t rate;
  int32_t frame_length;
  int32_t band_length;
  int32_t bands;
  int32_t nlp_mode;  // as configured
  int32_t enable_speex;
  int32_t extended_filter;
  int32_t refine_filter;
  int32_t delay_agnostic;  // 0 off, other values on
  int32_t enable_reinit;
  int32_t dump;
  EchoCancelConfig current;  // what the canceller was last given
  EchoCancelInstance* canceller;
  EcLeak leak_monitor;
  EcAlign align;
  float delay_ms;  // aligner's last delay; -1 after Init
  float leak_result;
  int32_t leak_ms;
  float leak_rate;
  int32_t hard_aec_used;
  int32_t leak_detected;  // latched: the software path runs from then on
  float stored_far[kVantelAecMaxBand];
  int32_t stored_far_count;
  int32_t realigned;
  int16_t dump_buffer[kVantelAecMaxBand + 1];
  FILE* near_file;
  FILE* far_file;
  FILE* out_file;
  FILE* info_file;
  int32_t process_count;
  int32_t far_count;
  float far_level;
  int32_t far_countdown;  // 500 at creation
  int32_t far_active;
  int32_t processing_started;
  int32_t far_buffered;  // any far frame reached the canceller
  float scratch[3][kVantelAecMaxBand];
};

struct AecStatus {
  int32_t delayIdx;
  int32_t reserved;  // -1
  float reserved_value;
  int32_t ecSt;
  float nlpG;
  int32_t mdf_value;
  int32_t erl;  // averages of the canceller's metrics
  int32_t erle;
  int32_t a_nlp;
  int32_t delay_logging_enabled;
  int32_t hard_aec_used;
  int32_t delay_agnostic_enabled;
  int32_t extended_filter_enabled;
  int32_t refined_filter_enabled;
  int32_t partition_count;
  int32_t divN;
  int32_t speex_enabled;
  int16_t level;
  int32_t diff;
  int32_t sp;
  int32_t del;
  int32_t leak;  // ms
  float rate;    // leak ms per far-active ms
  float coherence;
  int32_t settled;
};
int IsHardAecUsed(VantelAecHandle* h, int32_t value);

}  // namespace webrtc

// Results: 0 success, -1 null handle (or one without its canceller), -2 a
// sample count that is not a multiple of the band length or a bad preset.
webrtc::VantelAecHandle* Aec_Create();
int Aec_Destory(webrtc::VantelAecHandle* h);
int Aec_Init(webrtc::VantelAecHandle* h,
             int32_t rate,
             int32_t nlp_mode,
             int32_t speex);
int Aec_set_config(webrtc::VantelAecHandle* h,
                   int32_t nlp_mode,
                   int32_t skew_mode,
                   int32_t metrics_mode,
                   int32_t delay_logging);
int Aec_SetSpeexEnabled(webrtc::VantelAecHandle* h, int32_t value);
int Aec_SetExtendedFilter(webrtc::VantelAecHandle* h, int32_t value);
int Aec_SetDelayAgnostic(webrtc::VantelAecHandle* h, int32_t mode);

// Presets outside 0..3 are refused (-2) and change nothing.
int Aec_SetAlignPreset(webrtc::VantelAecHandle* h, int32_t preset);
int Aec_SetRefinedFilter(webrtc::VantelAecHandle* h, int32_t value);
int Aec_ReInitFarendBuffer(webrtc::VantelAecHandle* h);
int Aec_SetReinit(webrtc::VantelAecHandle* h, int32_t value);
int Aec_EnableAudioDump(webrtc::VantelAecHandle* h, int32_t on);
int Aec_BufferFarend(webrtc::VantelAecHandle* h,
                     const float* far,
                     int32_t count);
int Vantel_Aec_Process(webrtc::VantelAecHandle* h,
                       const float* const* near,
                       int32_t bands,
                       float* const* out,
                       int32_t count,
                       int32_t delay_ms,
                       int32_t extra);
void Aec_ReInit(webrtc::VantelAecHandle* h);
int Aec_GetStatus(webrtc::VantelAecHandle* h, webrtc::AecStatus* status);

// Far path: leak monitor, aligner and (until a delay is known, or with delay
// agnostic off) the canceller's far buffer.
int Aec_ProcessFarend(webrtc::VantelAecHandle* h,
                      const float* far,
                      int32_t count);

// Near path: aligner, canceller and leak monitor. Returns the canceller's
// code, so a failing canceller reaches the caller.
int Aec_Process(webrtc::VantelAecHandle* h,
                const float* const* near,
                int32_t bands,
                float* const* out,
                int32_t frame_length,
                int32_t delay_ms,
                int32_t extra);

// Number the next handle's dump files will carry.
int Aec_DumpFileNumber();

#endif  // APM_AUDIO_PROCESSING_AEC_VANTEL_AEC_H_
