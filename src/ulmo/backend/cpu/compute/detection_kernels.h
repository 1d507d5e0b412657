// Selection kernels of the detection operators: greedy suppression of
// overlapping boxes, per-row top-k with a fixed tie rule, and centre-size box
// decoding. Plain C++; the executions and the benchmarks call them directly.
//
//   std::vector<int32_t> kept;
//   Ulmo::suppressOverlappingBoxes(boxes, scores, n, 100, &kept, 0.5f,
//                                  -FLT_MAX);
#ifndef ULMO_BACKEND_CPU_COMPUTE_DETECTION_KERNELS_H_
#define ULMO_BACKEND_CPU_COMPUTE_DETECTION_KERNELS_H_

#include <cstdint>
#include <vector>

namespace Ulmo {

// Appends to *selected (cleared first) the indices of the boxes kept, in
// selection order: candidates are the boxes whose score is strictly above
// scoreThreshold (so NaN never is), taken by descending score from a binary
// heap (pushed in index order, the left child preferred on equal scores);
// one is dropped when its IoU with any kept box is above iouThreshold and
// not 0. Boxes are 4 floats; each pair (0, 2) and (1, 3) may be in either
// order. At most min(maxOutputs, count) are kept.
void suppressOverlappingBoxes(const float* boxes,
                              const float* scores,
                              int count,
                              int maxOutputs,
                              std::vector<int32_t>* selected,
                              float iouThreshold,
                              float scoreThreshold);

// IoU of two boxes as the suppression measures it (0 for a box of no area).
float suppressionIoU(const float* a, const float* b);

// For each of `rows` rows of n values: the k best (larger value first, the
// smaller index first among equal values) into indices/values at r * k. When
// n < k the slots past n get index -1 and the type's lowest value. k <= 0
// writes nothing.
void topKFloat(int n,
               int rows,
               const float* data,
               int k,
               int32_t* indices,
               float* values);
void topKInt32(int n,
               int rows,
               const int32_t* data,
               int k,
               int32_t* indices,
               int32_t* values);

// The first maximum of a row (k = 1): the row kernel over whole blocks of
// four, then the tail; a row of 0 values gives index -1.
void argMaxRowFloat(const float* row, int n, float* value, int32_t* index);
void argMaxRowInt32(const int32_t* row, int n, int32_t* value, int32_t* index);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_DETECTION_KERNELS_H_
