/*
 * Adapts the typed spx_preprocess functions to the untyped AecPreprocessorOps table, casting the
 * opaque state back on each call and passing results through unchanged.
 */
#include "apm/audio_processing/aec/aec_modes.h"
#include "apm/audio_processing/mdf/spx_preprocess.h"

using webrtc::AecDefaultPreprocessorOps;
using webrtc::AecPreprocessorOps;
using webrtc::kAecPreprocessGetGains;
using webrtc::kAecPreprocessSetEchoState;
using webrtc::kAecPreprocessSetNlpMode;
using webrtc::kSpxPreprocessGetGains;
using webrtc::kSpxPreprocessSetEchoState;
using webrtc::kSpxPreprocessSetNlpMode;
using webrtc::SpxPreprocessState;

namespace {

void* Create(int frame_size, int sample_rate) {
  return spx_preprocess_create(frame_size, sample_rate);
}
void Destroy(void* state) {
  spx_preprocess_free(static_cast<SpxPreprocessState*>(state));
}
int Run(void* state, int16_t* block) {
  return spx_preprocess_run(static_cast<SpxPreprocessState*>(state), block);
}
int Ctl(void* state, int request, void* ptr) {
  return spx_preprocess_ctl(static_cast<SpxPreprocessState*>(state), request,
                            ptr);
}

// Ctl forwards the request number untranslated, so both enums must agree; a mismatch stops the
// build instead of sending a different request.
static_assert(kAecPreprocessSetEchoState == kSpxPreprocessSetEchoState);
static_assert(kAecPreprocessGetGains == kSpxPreprocessGetGains);
static_assert(kAecPreprocessSetNlpMode == kSpxPreprocessSetNlpMode);

constexpr AecPreprocessorOps kSpeechPreprocessor = {Create, Destroy, Run, Ctl};

}  // namespace

namespace webrtc {

const AecPreprocessorOps* AecDefaultPreprocessorOps() {
  // The table has static storage, so the pointer stays valid for the whole run, can be shared by
  // several cores and must not be freed.
  return &kSpeechPreprocessor;
}

}  // namespace webrtc
