// The echo canceller core's entry points: creation and configuration, the
// far-end block ring and its read position, frame processing (160-sample
// frames cut into 128-sample blocks), metrics and PCM dumps. The record
// itself lives in aec_core_state.h; the per-block stages in their own
// files. No call is thread-safe: one caller serialises all calls on a core.
#ifndef APM_AUDIO_PROCESSING_AEC_AEC_CORE_H_
#define APM_AUDIO_PROCESSING_AEC_AEC_CORE_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc {

struct AecCore;
struct AecMetric;

// What the front end's statistics read out of a core.
struct AecCoreInfo {
  int16_t delay_idx;
  int16_t echo_state;
  float nlpG;
  int mdf_reset_count;  // the MDF's reset counter
  int delay_logging;
  int delay_agnostic;
  int extended_filter;
  int refined_filter;
  int partitions;
  int divergence_count;  // divergent blocks seen in the current window
  int enable_speex;
  int far_buf_free;  // free blocks at the last far-end write
  float coherence;   // not tracked: 0
  int settled;       // start-up finished (nlpmode 5: the MDF's countdown)
};

}  // namespace webrtc

// New core (sample rate 16000 until AecCore_Init), or null when out of
// memory. A far-end ring that cannot be made is a fatal check.
webrtc::AecCore* AecCore_Create(int instance);

// Null allowed. Closes the dump files; the process-wide dump number starts
// again at 0 once no core is left.
void AecCore_Free(webrtc::AecCore* core);

// 0. Resets the core for 8000, 16000, 32000 or 48000 Hz.
int AecCore_Init(webrtc::AecCore* core, int sample_rate);
void AecCore_Configure(webrtc::AecCore* core,
                       int nlpmode,
                       int metrics_mode,
                       int delay_logging);

void AecCore_SetEnableSpeex(webrtc::AecCore* core, int enable);
void AecCore_SetDelayAgnostic(webrtc::AecCore* core, int enable);
int AecCore_GetDelayAgnostic(const webrtc::AecCore* core);
void AecCore_SetRefineFilter(webrtc::AecCore* core, int enable);
void AecCore_SetExtendedFilter(webrtc::AecCore* core, int enable);
int AecCore_GetExtendedFilter(const webrtc::AecCore* core);
void AecCore_SetReinit(webrtc::AecCore* core);
void AecCore_SetMdfPartitions(webrtc::AecCore* core, int count);

// Appends one 128-sample far-end block. A full ring drops its oldest block
// (and the system delay drops by one block) to make room.
void AecCore_WriteFarBlock(webrtc::AecCore* core, const float* block);
int AecCore_FarBlocksAvailable(const webrtc::AecCore* core);

// Moves the far-end read position by up to `blocks` (negative: back) and
// the system delay the other way by 128 per block; returns the blocks moved.
int AecCore_ShiftFarRead(webrtc::AecCore* core, int blocks);
int AecCore_GetSysDelay(const webrtc::AecCore* core);
void AecCore_SetSysDelay(webrtc::AecCore* core, int samples);
void AecCore_ResetFarBuffer(webrtc::AecCore* core);

// `samples` per band is a multiple of 160; `known_delay` in samples. `near`
// and `out` may be the same buffers.
void AecCore_Process(webrtc::AecCore* core,
                     const float* const* near,
                     int bands,
                     int samples,
                     int known_delay,
                     float* const* out);

// Copies the three ratio metrics and the divergent-block fraction; any
// pointer may be null.
void AecCore_GetMetrics(const webrtc::AecCore* core,
                        webrtc::AecMetric* erl,
                        webrtc::AecMetric* erle,
                        webrtc::AecMetric* linear_erle,
                        float* divergent_fraction);

// `reset` with `enable` reopens the files under the current dump number.
void AecCore_EnableAudioDump(webrtc::AecCore* core, int enable, int reset);
void AecCore_ResetDumpFiles(webrtc::AecCore* core);  // null allowed (logged)
void AecCore_GetInfo(webrtc::AecCore* core, webrtc::AecCoreInfo* info);

#endif  // APM_AUDIO_PROCESSING_AEC_AEC_CORE_H_
