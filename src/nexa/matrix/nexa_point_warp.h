// Point warp fit: moves the points of a grid so that control points land on
// their targets and the rest of the grid follows smoothly (a Gaussian
// radial-basis displacement field with a ridge term, centred on the source
// points). The face-shape warp and the face-mask mesh draw with it.
//
//   nexa_image out, in;  // rows x columns of float pairs (code 14)
//   nexa_matrix_init(&in, rows, columns, 1, NEXA_CODE(2, 6));
//   nexa_matrix_set_data(&in, grid, rows * columns * 8);
//   ...
//   nexa_point_warp_fit(&out, &in, targets, sources, n, 0.1f, 0.1f);
//
// Coordinates are normalised to 0..1; the interior of the result is clamped
// to the unit square, the first and last columns keep their x and the first
// and last rows their y.
#ifndef NEXA_MATRIX_NEXA_POINT_WARP_H_
#define NEXA_MATRIX_NEXA_POINT_WARP_H_

#include "nexa/matrix/nexa_matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fits the field that carries each source point to its target (n float
// pairs each) and samples it at every point of `input` into `output`. Grid
// shape is the output's; the input must be at least that large; both hold
// float pairs (element code 14) and may be the same record.
// 0; 2 when the work memory is refused (output untouched); 1 (output
// untouched) for a missing record or point array, another element code, an
// input smaller than the output, a negative n, non-finite control points or
// regularisation, or a kernel width whose 1/sigma^2 is not a finite positive
// number. A system that is not positive definite in single precision is not
// an error: the raw displacements then serve as the weights.
int nexa_point_warp_fit(nexa_image* output,
                        const nexa_image* input,
                        const float* targets,
                        const float* sources,
                        int n,
                        float lambda,
                        float sigma);

// The fit's fast exponential for z <= 0: a polynomial in the remainder after
// whole powers of two, exact in its rounding to the value the fit has always
// used (the warp is reproducible across machines, unlike libm's expf). z is
// raised to -40 when below it (NaN included) and lowered to 0 when above.
float nexa_point_warp_exp(float z);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_MATRIX_NEXA_POINT_WARP_H_
