// Per-bin kernels of the MDF echo canceller, in plain and SSE2 forms. All
// spectra are in the packed real-FFT layout (DC, re/im of bins 1 .. N/2 - 1,
// Nyquist); N is the transform size (2 frames).
#ifndef APM_AUDIO_PROCESSING_MDF_MDF_KERNELS_H_
#define APM_AUDIO_PROCESSING_MDF_MDF_KERNELS_H_

namespace webrtc {

// acc = sum over the M blocks of X[j] * Y[j] (complex product per bin).
using MdfSpectralMulAccum =
    void (*)(const float* X, const float* Y, float* acc, int N, int M);

// Block step sizes from the norms of the M weight blocks W[j] (N floats
// each): prop[j] = 0.99 (|W_j| + 0.1 max) / sum; returns the index of the
// block with the largest norm (first on ties).
using MdfAdjustProp = int (*)(const float* W, int N, int M, float* prop);

// prod = p * w[bin] * conj(X) * Y per bin; w holds N/2 + 1 values.
using MdfWeightedMulConj = void (*)(const float* w,
                                    float p,
                                    const float* X,
                                    const float* Y,
                                    float* prod,
                                    int N);

struct MdfKernels {
  MdfSpectralMulAccum spectral_mul_accum;
  MdfAdjustProp adjust_prop;
  MdfWeightedMulConj weighted_mul_conj;
};

const MdfKernels& MdfPlainKernels();

// The plain kernels again where the build has no SSE2.
const MdfKernels& MdfSse2Kernels();

// The kernels every canceller runs: chosen once per process, on the first
// call, from the processor feature query (SSE2 or plain).
const MdfKernels& MdfActiveKernels();

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_MDF_MDF_KERNELS_H_
