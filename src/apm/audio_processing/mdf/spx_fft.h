// Real FFT of any even size over the packaged kiss FFT, in the packed layout
// the MDF echo canceller and its residual estimator use: out[0] = DC,
// out[2k - 1] / out[2k] = real / imaginary part of bin k for k = 1 .. N/2 - 1,
// out[N - 1] = the value at N/2. The forward transform is scaled by 1/N, the
// inverse is not, so a forward followed by an inverse restores the input.
#ifndef APM_AUDIO_PROCESSING_MDF_SPX_FFT_H_
#define APM_AUDIO_PROCESSING_MDF_SPX_FFT_H_

namespace webrtc {

struct SpxFftSetup;

}  // namespace webrtc

// Null unless n is even and at least 2, or when memory runs out.
webrtc::SpxFftSetup* spx_fft_init(int n);

// Null allowed.
void spx_fft_destroy(webrtc::SpxFftSetup* setup);
int spx_fft_size(const webrtc::SpxFftSetup* setup);

// `in` and `out` hold N floats and may be the same buffer.
void spx_fft(webrtc::SpxFftSetup* setup, const float* in, float* out);
void spx_ifft(webrtc::SpxFftSetup* setup, const float* in, float* out);

#endif  // APM_AUDIO_PROCESSING_MDF_SPX_FFT_H_
