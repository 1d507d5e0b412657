/*
 * Picks the strongest entries from score data: greedy suppression of overlapping boxes, the k
 * largest values of each row, and the largest value of one row. Suppression puts the boxes above
 * the score threshold into a max-heap, pops them best first and keeps a box only if it does not
 * overlap too much with one already kept. Top-k and argmax are templates behind thin float and
 * int32 entry points; argmax hands groups of four to a row kernel and finishes the tail itself. No
 * state outlives a call.
 */
#include "ulmo/backend/cpu/compute/detection_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "ulmo/backend/cpu/compute/row_kernels.h"

namespace Ulmo {

namespace detection_kernels_detail {

struct Candidate {
  int32_t index;
  float score;
};

// Max-heap by score in array form; ties resolved as the heap rules state,
// so the selection order among equal scores is fixed.
void pushCandidate(std::vector<Candidate>* heap, Candidate c) {
  heap->push_back(c);
  size_t i = heap->size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    // A candidate rises only past a strictly smaller parent, so on equal scores the earlier one
    // stays above.
    if (!((*heap)[parent].score < (*heap)[i].score))
      break;
    std::swap((*heap)[parent], (*heap)[i]);
    i = parent;
  }
}

Candidate popCandidate(std::vector<Candidate>* heap) {
  std::vector<Candidate>& h = *heap;
  const Candidate top = h.front();
  // The heap must not be empty. Its last entry fills the hole left by the top and sinks from
  // there.
  const Candidate moved = h.back();
  h.pop_back();
  if (h.empty())
    return top;
  size_t i = 0;
  const size_t n = h.size();
  for (;;) {
    const size_t left = 2 * i + 1;
    if (left >= n)
      break;
    size_t child = left;
    if (left + 1 < n && h[left + 1].score > h[left].score)
      child = left + 1;
    // An equal child moves up too, so ties do not simply come out in index order: four equal
    // scores pushed as 0, 1, 2, 3 pop as 0, 1, 3, 2.
    if (!(h[child].score >= moved.score))
      break;
    h[i] = h[child];
    i = child;
  }
  h[i] = moved;
  return top;
}

}  // namespace detection_kernels_detail

// Corners may come in either order. Boxes (0, 0, 2, 2) and (1, 1, 3, 3) have areas 4 and 4 and
// share 1, giving 1 / 7.
float suppressionIoU(const float* a, const float* b) {
  const float alo0 = std::min(a[0], a[2]), ahi0 = std::max(a[0], a[2]);
  const float alo1 = std::min(a[1], a[3]), ahi1 = std::max(a[1], a[3]);
  const float blo0 = std::min(b[0], b[2]), bhi0 = std::max(b[0], b[2]);
  const float blo1 = std::min(b[1], b[3]), bhi1 = std::max(b[1], b[3]);
  const float areaA = (ahi1 - alo1) * (ahi0 - alo0);
  // Written as !(x > 0) so that a NaN box counts as empty too.
  if (!(areaA > 0.0f))
    return 0.0f;
  const float areaB = (bhi1 - blo1) * (bhi0 - blo0);
  if (!(areaB > 0.0f))
    return 0.0f;
  // Each side is clamped on its own; otherwise two negative sides of disjoint boxes would multiply
  // to a positive overlap.
  const float inter =
      std::max(0.0f, std::min(ahi1, bhi1) - std::max(alo1, blo1)) *
      std::max(0.0f, std::min(ahi0, bhi0) - std::max(alo0, blo0));
  return inter / (areaA + areaB - inter);
}

void suppressOverlappingBoxes(const float* boxes,
                              const float* scores,
                              int count,
                              int maxOutputs,
                              std::vector<int32_t>* selected,
                              float iouThreshold,
                              float scoreThreshold) {
  selected->clear();
  const int limit = std::min(maxOutputs, count);
  if (limit <= 0)
    return;
  std::vector<detection_kernels_detail::Candidate> heap;
  heap.reserve(count);
  for (int i = 0; i < count; ++i) {
    // A score equal to the threshold is dropped, and so is NaN, which keeps the heap comparisons
    // well ordered.
    if (scores[i] > scoreThreshold)
      detection_kernels_detail::pushCandidate(&heap, {i, scores[i]});
  }
  while (static_cast<int>(selected->size()) < limit && !heap.empty()) {
    const detection_kernels_detail::Candidate c =
        detection_kernels_detail::popCandidate(&heap);
    const float* box = boxes + 4 * static_cast<int64_t>(c.index);
    bool suppressed = false;
    for (auto it = selected->rbegin(); it != selected->rend(); ++it) {
      const float iou =
          suppressionIoU(box, boxes + 4 * static_cast<int64_t>(*it));
      // The test against zero keeps disjoint and empty boxes even when the threshold is negative.
      if (iou > iouThreshold && iou != 0.0f) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed)
      selected->push_back(c.index);
  }
}

namespace detection_kernels_detail {

template <typename T>
void topKRows(int n,
              int rows,
              const T* data,
              int k,
              int32_t* indices,
              T* values) {
  if (k <= 0 || rows <= 0)
    return;
  const int kept = std::min(k, n);
  std::vector<int32_t> list;
  list.reserve(static_cast<size_t>(kept) + 1);
  for (int r = 0; r < rows; ++r) {
    const T* row = data + static_cast<int64_t>(r) * n;
    // a before b: larger value, or the same value at a smaller index.
    auto better = [row](int32_t a, int32_t b) {
      return row[a] > row[b] || (row[a] == row[b] && a < b);
    };
    list.clear();
    for (int i = 0; i < n; ++i) {
      if (static_cast<int>(list.size()) < k + 1) {
        list.push_back(i);
        if (static_cast<int>(list.size()) == k + 1) {
          // Heap of the k best with the worst on top; the worst of all k + 1
          // goes to the last slot.
          std::make_heap(list.begin(), list.end(), better);
          std::pop_heap(list.begin(), list.end(), better);
        }
        continue;
      }
      // list[0] is the worst of the k kept, so one comparison rejects most weaker values; an equal
      // value at a later index loses.
      if (!better(i, list[0]))
        continue;
      // The spare last slot takes the newcomer, then the worst moves there. With k = 2 and row 5,
      // 1, 7, 6, index 3 pushes out index 0, leaving 7 and 6.
      list[k] = i;
      std::push_heap(list.begin(), list.end(), better);
      std::pop_heap(list.begin(), list.end(), better);
    }
    if (static_cast<int>(list.size()) == k + 1)
      list.pop_back();
    std::sort(list.begin(), list.end(), better);
    int32_t* outIndex = indices + static_cast<int64_t>(r) * k;
    T* outValue = values + static_cast<int64_t>(r) * k;
    for (size_t j = 0; j < list.size(); ++j) {
      outIndex[j] = list[j];
      outValue[j] = row[list[j]];
    }
    // Output rows are k wide even when n is smaller, so the unused slots are filled.
    for (int j = static_cast<int>(list.size()); j < k; ++j) {
      outIndex[j] = -1;
      outValue[j] = std::numeric_limits<T>::lowest();
    }
  }
}

template <typename T, typename Kernel>
void argMaxRow(const T* row, int n, T* value, int32_t* index, Kernel kernel) {
  if (n <= 0) {
    *value = std::numeric_limits<T>::lowest();
    *index = -1;
    return;
  }
  T best = row[0];
  int32_t at = 0;
  const int blocks = n / 4;
  // The kernel and the tail loop share best and at: with n = 10 it covers elements 0 to 7, the
  // loop 8 and 9.
  if (blocks > 0)
    kernel(row, &best, &at, static_cast<size_t>(blocks));
  for (int i = blocks * 4; i < n; ++i) {
    // As the block kernel: a number replaces a NaN first value.
    bool nanBest = false;
    if constexpr (std::is_floating_point_v<T>)
      nanBest = std::isnan(best) && !std::isnan(row[i]);
    // The strict comparison keeps the earlier of equal values in the tail; it is false against a
    // NaN best, hence the second test.
    if (row[i] > best || nanBest) {
      best = row[i];
      at = i;
    }
  }
  *value = best;
  *index = at;
}

}  // namespace detection_kernels_detail

void topKFloat(int n,
               int rows,
               const float* data,
               int k,
               int32_t* indices,
               float* values) {
  detection_kernels_detail::topKRows(n, rows, data, k, indices, values);
}

void topKInt32(int n,
               int rows,
               const int32_t* data,
               int k,
               int32_t* indices,
               int32_t* values) {
  detection_kernels_detail::topKRows(n, rows, data, k, indices, values);
}

void argMaxRowFloat(const float* row, int n, float* value, int32_t* index) {
  detection_kernels_detail::argMaxRow(row, n, value, index, argMaxFloat);
}

void argMaxRowInt32(const int32_t* row, int n, int32_t* value, int32_t* index) {
  detection_kernels_detail::argMaxRow(row, n, value, index, argMaxInt32);
}

}  // namespace Ulmo
