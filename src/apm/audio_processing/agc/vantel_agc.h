// Gain control of the capture chain: drives the microphone's analog and
// boost levels and adapts the digital compressor/limiter to the measured
// speech level, the noise floor and the kind of signal. One instance serves
// all (one or two) channels.
#ifndef APM_AUDIO_PROCESSING_AGC_VANTEL_AGC_H_
#define APM_AUDIO_PROCESSING_AGC_VANTEL_AGC_H_

#include <stdint.h>

namespace webrtc {

enum VantelAgcAdaptiveMode : int16_t {
  VantelAgcGainAdaptiveOff = 0,
  VantelAgcModeMainSpeakerAggressive = 5,
};

struct VantelAgcConfig {
  int16_t targetLevelDbfs;
  int16_t compressionGaindB;
  int16_t limiterEnable;
  int16_t gainAdaptiveMode;
  int16_t minBoostLevel;
  int16_t maxBoostLevel;
  int16_t boostLevelStep;
  int16_t boostIsAvailable;
  int16_t historyBoostLevel;
  int16_t historyMicLevel;
  int16_t historyDigitalGain;
};

struct VantelAgcStatus {
  int16_t curMicLevel;
  int16_t target;
  int16_t comGain;
  float farEndLeveldB;
  float rawDataLeveldB;
  float procdDataLeveldB;
  float inputLeveldB;
  float outputLeveldB;
  float noisyDataLeveldB;
  float outputNoiseLeveldB;
  float babbleLeveldB;
  float mainSpeakerMaxGaindB;
  int16_t speechReliable;
  int16_t babbleClass;
  int32_t saturationCount;
  int16_t musicStrategyActive;
  int16_t boostIsAvailable;
  int16_t micBoostLevel;
  int16_t minBoostLevel;
  int16_t maxBoostLevel;
  int16_t boostLevelStep;
  int32_t boostAdjustCounter;
  int16_t historyBoostLevel;
  int16_t historyMicLevel;
  int16_t historyDigitalGain;
  float olp;
};

struct VantelAgcInst;

}  // namespace webrtc

webrtc::VantelAgcInst* Vantel_Agc_Create();

// rate 8000/16000/32000/48000, channels 1..2, agc_mode 1 (adaptive analog)
// or 2 (adaptive digital). -1 null, -2 rate or channels, -3 mode, -4 core.
int Vantel_Agc_Init(webrtc::VantelAgcInst* agc,
                    int rate,
                    int channels,
                    int16_t min_level,
                    int16_t max_level,
                    int agc_mode);

// -1 null, uninitialised or a field out of range; -2 gain table.
int Vantel_Agc_Set_Config(webrtc::VantelAgcInst* agc,
                          webrtc::VantelAgcConfig config);
int Vantel_Agc_Update_Config(webrtc::VantelAgcInst* agc,
                             webrtc::VantelAgcConfig config);

// Band pointers: first channel's bands at 0..2, second channel's at 3..5.
int Vantel_Agc_ProcessCaptureRawAudio(webrtc::VantelAgcInst* agc,
                                      const int16_t* low_ch0,
                                      const int16_t* low_ch1,
                                      int16_t* const* bands,
                                      int num_bands,
                                      int sub_frame,
                                      int dc_removal_on,
                                      int16_t* saturation_warning);
int Vantel_Agc_AnalyzeCaptureAudio(webrtc::VantelAgcInst* agc,
                                   int16_t* const* bands,
                                   int num_bands,
                                   int sub_frame,
                                   int noise_suppression_on);
int Vantel_Agc_ProcessCaptureAudio(webrtc::VantelAgcInst* agc,
                                   int16_t* const* bands_in,
                                   int16_t* const* bands_out,
                                   int num_bands,
                                   int sub_frame,
                                   int16_t in_mic_level,
                                   int16_t* out_mic_level,
                                   int16_t in_boost_level,
                                   int16_t* out_boost_level,
                                   int echo,
                                   int music_detected);
// The voice analysis (pitch detector and main-speaker classifier) costs
// more than the rest of the gain control together, and only its gain
// decisions use it. Off (on = 0) while the caller discards the gain
// control's output: the speech statistics then hold still, and the
// analysis starts afresh when turned on again. On after Create; Init
// keeps the setting.
void Vantel_Agc_SetVoiceAnalysis(webrtc::VantelAgcInst* agc, int on);

int Vantel_Agc_GetStatus(const webrtc::VantelAgcInst* agc,
                         webrtc::VantelAgcStatus* status);
void Vantel_Agc_Destory(webrtc::VantelAgcInst* agc);

#endif  // APM_AUDIO_PROCESSING_AGC_VANTEL_AGC_H_
