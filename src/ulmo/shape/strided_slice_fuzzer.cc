// Random strided-slice parameters through the shared slice walk: refused
// with a message, or a plan whose every index lies inside the input and
// whose counts agree with Python slicing (written out here after CPython's
// slice.indices) for entries without masks, new axes or ellipsis, starts
// below -extent included.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ulmo/shape/strided_slice.h"

namespace {

// Python's count and first index of range(*slice(b, e, s).indices(x)).
void pythonSlice(int64_t x,
                 int64_t b,
                 int64_t e,
                 int64_t s,
                 int64_t* count,
                 int64_t* first) {
  auto adjust = [&](int64_t v, bool isStart) {
    if (v < 0) {
      v += x;
      if (v < 0)
        v = s < 0 ? -1 : 0;
    } else if (v >= x) {
      v = s < 0 ? x - 1 : x;
    }
    (void)isStart;
    return v;
  };
  b = adjust(b, true);
  e = adjust(e, false);
  int64_t n = 0;
  if (s > 0 && b < e)
    n = (e - b - 1) / s + 1;
  else if (s < 0 && e < b)
    n = (b - e - 1) / (-s) + 1;
  *count = n;
  *first = b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto next = [&]() -> int { return at < size ? data[at++] : 0; };
  const int rank = next() % 8;
  std::vector<int32_t> extents(rank);
  for (int32_t& x : extents)
    x = next() % 10;
  const int entries = next() % 11;
  std::vector<int32_t> begin(entries), end(entries), steps(entries);
  for (int i = 0; i < entries; ++i) {
    begin[i] = static_cast<int8_t>(next()) % 16;
    end[i] = static_cast<int8_t>(next()) % 16;
    steps[i] = static_cast<int8_t>(next()) % 5;
  }
  Ulmo::StridedSliceMasks masks;
  masks.begin = next();
  masks.end = next();
  masks.ellipsis = next() & next();
  masks.newAxis = next() & next();
  masks.shrink = next() & next();
  Ulmo::StridedSlicePlan plan;
  if (!Ulmo::planStridedSlice(extents, begin, end, steps, masks, &plan))
    return 0;
  if (plan.dims.size() != extents.size())
    abort();
  int64_t elements = 1, shape = 1;
  for (size_t d = 0; d < plan.dims.size(); ++d) {
    const auto& dim = plan.dims[d];
    elements *= dim.count;
    if (dim.count < 0)
      abort();
    if (dim.count > 0) {
      const int64_t last = dim.start + int64_t{dim.count - 1} * dim.step;
      if (dim.start < 0 || dim.start >= extents[d] || last < 0 ||
          last >= extents[d]) {
        abort();
      }
    }
  }
  for (int32_t e : plan.outputShape)
    shape *= e;
  if (shape != elements)
    abort();
  // One entry per dimension, plain slices: Python's answer exactly.
  if (masks.ellipsis == 0 && masks.newAxis == 0 && masks.shrink == 0 &&
      masks.begin == 0 && masks.end == 0) {
    for (int i = 0; i < entries && i < rank; ++i) {
      if (steps[i] == 0)
        continue;
      int64_t count, first;
      pythonSlice(extents[i], begin[i], end[i], steps[i], &count, &first);
      if (count != plan.dims[i].count ||
          (count > 0 && first != plan.dims[i].start)) {
        abort();
      }
    }
  }
  return 0;
}
