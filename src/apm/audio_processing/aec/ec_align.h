// Far-end alignment for an echo canceller: two fingerprint delay estimators
// and two far-end sample buffers deliver, for every near-end frame, the
// far-end frame that matches it (led by a small margin so the canceller's
// filter stays causal), and report realignments.
//
// Far frames from the caller wait in the release buffer until a near frame
// takes one into the far buffer, which estimator 1 watches. Estimator 2
// watches the caller's far frames directly and releases the whole waiting
// backlog when the far end has run ahead of the near end.
#ifndef APM_AUDIO_PROCESSING_AEC_EC_ALIGN_H_
#define APM_AUDIO_PROCESSING_AEC_EC_ALIGN_H_

#include <stdint.h>

#include "apm/audio_processing/aec/fp_certify.h"
#include "apm/audio_processing/common/sample_buffers.h"

namespace webrtc {

enum EcAlignRealign : int32_t {
  kAlignNone = 0,
  kAlignRealigned = 1,     // estimator 1 moved the read position
  kAlignReleasedNear = 2,  // estimator 2 released the backlog
  kAlignReleasedFar = 3,   // the backlog outgrew the far buffer's span
};

// The owner sets orisamplerate, tbiFs, preset, usebufrear, framelen and
// marginms, then calls ECAlign_cfg and ECAlign_reset. About 1 MB: keep it
// off the stack.
struct EcAlign {
  SampleLine far_buffer;
  SampleLine release_buffer;
  EcDelay est1;
  EcDelay est2;
  int32_t remainlen;  // samples kept in the far buffer
  int32_t new_far;
  int32_t far_started;
  int32_t read_offset;     // sample index into the far buffer
  float reserved;          // -12345 after reset
  float applied_delay_ms;  // -12345 after reset
  int32_t realign_state;   // EcAlignRealign
  int32_t near_calls;
  int32_t near_started;
  int32_t orisamplerate;  // far rate, Hz
  int32_t tbiFs;          // near rate, Hz (must equal the far rate)
  int32_t preset;         // 0..3
  int32_t usebufrear;     // 0 or 1
  int32_t framelen;       // samples per call
  int32_t marginms;       // 0..50
};

}  // namespace webrtc

// Configures both estimators for the preset and sizes the far buffer.
// Settings outside the record's limits stop the process.
void ECAlign_cfg(webrtc::EcAlign* a);
void ECAlign_reset(webrtc::EcAlign* a);

// A new preset: -2 and nothing changed unless 0..3; else the aligner is
// configured and reset for it and 0 returned.
int ECAlign_SetPreset(webrtc::EcAlign* a, int preset);

// The caller's far frame (`count` must be framelen).
void ECAlign_profar(webrtc::EcAlign* a, const int16_t* far, int count);

// One far frame into estimator 1 and the far buffer.
void ECAlign_profar1(webrtc::EcAlign* a, const int16_t* far, int count);

// The caller's near frame; writes the aligned far frame to `aligned` and
// returns the delay in ms, -2345.6 while none is known, or -123 before any
// far frame arrived (the output is then zeros).
float ECAlign_pronear(webrtc::EcAlign* a,
                      int16_t* aligned,
                      int aligned_count,
                      const int16_t* near,
                      int count);

// Estimator 1's half of ECAlign_pronear.
float ECAlign_pronear1(webrtc::EcAlign* a,
                       int16_t* aligned,
                       int aligned_count,
                       const int16_t* near,
                       int count);

#endif  // APM_AUDIO_PROCESSING_AEC_EC_ALIGN_H_
