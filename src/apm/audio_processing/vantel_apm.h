// Capture-side voice processing front end over interleaved 16-bit PCM:
// converts the capture ("near") rate to a processing rate and on to an
// output rate, splits bands, runs DC removal, echo cancellation, noise
// suppression, gain control and howling detection in 10 ms frames (20 ms
// when 22050 Hz is involved), buffers callers whose blocks are not one frame
// long, and takes numbered parameters.
#ifndef APM_AUDIO_PROCESSING_VANTEL_APM_H_
#define APM_AUDIO_PROCESSING_VANTEL_APM_H_

#include <stdint.h>

namespace webrtc {

struct VantelAPHandle;

// Result codes.
enum : int32_t {
  kVantelApOk = 0,
  kVantelApBadRate = 1,  // also: processing before a successful Init
  kVantelApResamplerInit = 2,
  kVantelApNsInit = 3,
  kVantelApAgcInit = 4,
  kVantelApHowlingCreate = 5,
  kVantelApProcessing = 6,
  kVantelApChannelCount = 7,
  kVantelApResamplerAlloc = 200,
  kVantelApNull = 201,
};

// Value of parameter 501.
struct VantelAPConfig {
  uint8_t AECon;
  uint8_t ANSon;
  uint8_t AGCon;
  int32_t NlpMode;
  int32_t DelayAgnostic;
  int32_t extendedFilter;
  int32_t refinedFilter;
  int32_t AnsMode;
  int32_t longFrame;
  int32_t AgcMode;
  int32_t targetLevelDbfs;
  int32_t compressionGaindB;
  int32_t limiterEnable;
  int32_t gainAdaptiveMode;
};

}  // namespace webrtc

const char* VantelAP_GetVersion();

// Installs the process-wide log sink (null: print to standard output).
int VantelAP_SetLogCallback(void (*sink)(const char* text, int length));

// The switches choose echo cancellation, noise suppression, gain control
// and howling detection. No far-end audio reaches the front end, so its echo
// cancellers pass the near end through; the howling control cancels the
// front end's own delayed output.
webrtc::VantelAPHandle* VantelAP_Create(uint8_t aec_on,
                                        uint8_t ans_on,
                                        uint8_t agc_on,
                                        uint8_t hd_on);

// 1..2 microphones, 0..2 reference channels; rates 8000, 16000, 22050,
// 24000, 32000, 44100 or 48000. Arguments are checked before anything is
// stored, so a refused Init leaves an earlier configuration intact.
int VantelAP_Init(webrtc::VantelAPHandle* h,
                  int32_t mics,
                  int32_t refs,
                  int32_t near_rate,
                  int32_t far_rate,
                  int32_t out_rate);
int VantelAP_SetConfig(webrtc::VantelAPHandle* h,
                       int32_t id,
                       const void* value);

// `count` interleaved input samples; writes the output and its count.
int VantelAP_ProcessCaptureAudio(webrtc::VantelAPHandle* h,
                                 const int16_t* in,
                                 int32_t count,
                                 int16_t* out,
                                 int32_t* out_count);
// How far the processed output lags the input (µs): the noise
// suppressor's delay while it runs; the band filters' and resamplers' few
// samples are left out. 0 for null or before Init.
int VantelAP_GetDelayUs(const webrtc::VantelAPHandle* h);

int VantelAP_Destroy(webrtc::VantelAPHandle* h);

#endif  // APM_AUDIO_PROCESSING_VANTEL_APM_H_
