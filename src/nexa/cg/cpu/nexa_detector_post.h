// Detector arithmetic around the networks: probabilities over score
// groups, the outputs copied into pixel-interleaved order, prior boxes,
// box decoding and non-maximum suppression. Coordinates are floats
// normalised to the network input.
#ifndef NEXA_CG_CPU_NEXA_DETECTOR_POST_H_
#define NEXA_CG_CPU_NEXA_DETECTOR_POST_H_

#include <stdint.h>

#include "nexa/matrix/nexa_tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// Softmax over each group of `group` consecutive values (a tail shorter
// than a group is left alone). dst may be src. 0, or 1 for a null tensor, a
// group below 1, tensors of different extents or fewer values than a group.
int nexa_softmax_rows(nexa_tensor* dst, const nexa_tensor* src, int group);

// (W, H, C) planar (layout 0) or channel-blocked (layout 3) into
// pixel-interleaved order; the destination's layout becomes 2. 1 for null
// data, fewer than three extents, different counts or the wrong source
// layout.
int nexa_output_copy_plain(nexa_tensor* dst, const nexa_tensor* src);
int nexa_output_copy_packed(nexa_tensor* dst, const nexa_tensor* src);

// Priors (cx, cy, w, h) of four feature-map levels for a network input
// with short side a and long side b; `orientation` 0: b wide and a high.
// A new (4, m) float tensor the caller frees, or null.
nexa_tensor* nexa_detector_make_priors(int a, int b, int orientation);

// (cx, cy, w, h) from regressions against the priors; out may be `deltas`.
void nexa_detector_decode_boxes(float* out,
                                const float* deltas,
                                const float* priors,
                                int count,
                                float center_variance,
                                float size_variance);
// (cx, cy, w, h) -> (x1, y1, x2, y2) in place.
void nexa_boxes_center_to_corner(float* boxes, int count);

// Greedy suppression of scored boxes (x1, y1, x2, y2, score): the best
// remaining box is kept and every later one whose IoU with it exceeds
// `threshold` dropped. Writes the kept boxes, best first, to `out` (room for
// `count`) and returns their number; 0 when the work memory is refused. NaN
// scores rank below every other score.
int nexa_nms(float* out, const float* in, int count, float threshold);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_CPU_NEXA_DETECTOR_POST_H_
