// Low-pass IIR design for the anti-alias filters of the rational resampler:
// a Chebyshev type II low-pass as cascaded second-order sections, from the
// analog prototype by the bilinear transform with pre-warped edges.
#ifndef APM_AUDIO_PROCESSING_COMMON_IIR_DESIGN_H_
#define APM_AUDIO_PROCESSING_COMMON_IIR_DESIGN_H_

namespace webrtc {

// Largest order `bilinear` transforms (its work matrix lives on the stack).
constexpr int kBilinearMaxOrder = 16;

}  // namespace webrtc

// Fills (order + 1) / 2 sections of b0, b1, b2 and a0 = 1, a1, a2, stored
// section after section, for an order-`order` low-pass with its pass band
// edge `fp` and stop band edge `fs` in cycles per sample (0..0.5) and at
// least `as_db` attenuation from `fs` on. Each section has unity gain at DC.
// Orders below 2 produce nothing. For an odd order the last section is the
// first-order one (b2 = a2 = 0).
void cheby2_lowpass(int order,
                    float* b,
                    float* a,
                    double fp,
                    double fs,
                    double as_db);

// Bilinear transform s = (1 - z^-1) / (1 + z^-1) of an order-n analog
// section (coefficients in ascending powers of s) into n + 1 digital
// coefficients in powers of z^-1, normalised so that az[0] = 1.
// -1 (nothing written) for n outside 1..kBilinearMaxOrder or a zero az[0].
int bilinear(const double* num,
             const double* den,
             double* bz,
             double* az,
             int n);

#endif  // APM_AUDIO_PROCESSING_COMMON_IIR_DESIGN_H_
