// Noise suppressor of the capture chain, one per channel: the spectral core
// plus a level-based speech gate, a music guard and optional 20 ms framing.
#ifndef APM_AUDIO_PROCESSING_NS_VANTEL_NS_H_
#define APM_AUDIO_PROCESSING_NS_VANTEL_NS_H_

namespace webrtc {

struct VantelNsInst;

}  // namespace webrtc

webrtc::VantelNsInst* VantelNs_Create();

// -1 null, -2 for a rate other than 8000/16000/32000/48000.
int VantelNs_Init(webrtc::VantelNsInst* ns, int sample_rate);

// Policy 0..3 (0 aggressive, 1 music friendly, 2 frozen noise, 3 default);
// `value` is only logged. 0 when unchanged or applied, -1 above 3.
int VantelNs_set_policy(webrtc::VantelNsInst* ns, int mode, float value);

// Non-zero selects 20 ms analysis frames (not at 8000 Hz); the output then
// lags by a further 10 ms.
void VantelNs_SetFrame20ms(webrtc::VantelNsInst* ns, int on);

// Feeds 10 ms of the low band to the noise estimate.
void VantelNs_Analyze(webrtc::VantelNsInst* ns, const float* low_band);

// 10 ms of every band; in and out may be the same. -1 null, -2 for a band
// count other than the instance's.
int VantelNs_Process(webrtc::VantelNsInst* ns,
                     const float* const* in,
                     int bands,
                     float* const* out);

// How far the output lags the input, in low-band samples: the spectral
// core's window overlap, and with 20 ms framing the further 10 ms. 0 for
// null.
int VantelNs_DelaySamples(const webrtc::VantelNsInst* ns);

// 1 while the music detector says music; always 0 under the default
// policy 3, which does not run the detector.
int VantelNs_IsMusic(const webrtc::VantelNsInst* ns);
void VantelNs_Free(webrtc::VantelNsInst* ns);

// The core's policy mode in use (the instance may switch it on its own).
int VantelNs_CoreMode(const webrtc::VantelNsInst* ns);

#endif  // APM_AUDIO_PROCESSING_NS_VANTEL_NS_H_
