// The strided-slice walk against Python slicing: a table of random slices
// generated offline with numpy (strided_slice_table.py) gives the output
// shape and a checksum of the flat indices Python selects.
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/shape/strided_slice.h"

namespace Ulmo {
namespace test_strided_slice {

struct Row {
  std::vector<int32_t> extents, begin, end, steps;
  int32_t beginMask, endMask, shrinkMask, newAxisMask;
  std::vector<int32_t> shape;
  int64_t checksum;
};

const Row kRows[] = {
#include "ulmo/shape/strided_slice_table.inc"
};

// Sum of flat index * (position + 1) mod 2^31 over the selected elements
// in output order.
int64_t Checksum(const std::vector<int32_t>& extents,
                 const StridedSlicePlan& plan) {
  const int d = static_cast<int>(plan.dims.size());
  std::vector<int64_t> stride(d);
  int64_t run = 1;
  for (int i = d - 1; i >= 0; --i) {
    stride[i] = run;
    run *= extents[i];
  }
  int64_t total = 1;
  for (const auto& dim : plan.dims)
    total *= dim.count;
  int64_t sum = 0;
  for (int64_t k = 0; k < total; ++k) {
    int64_t rem = k, index = 0;
    for (int i = d - 1; i >= 0; --i) {
      const int64_t c = rem % plan.dims[i].count;
      rem /= plan.dims[i].count;
      index += (plan.dims[i].start + c * plan.dims[i].step) * stride[i];
    }
    sum = (sum + index * (k + 1)) % (int64_t{1} << 31);
  }
  return sum;
}

TEST(UlmoStridedSliceTableTest, WalkMatchesPythonSlicing) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message()
                 << "extents " << testing::PrintToString(row.extents)
                 << " begin " << testing::PrintToString(row.begin) << " end "
                 << testing::PrintToString(row.end) << " steps "
                 << testing::PrintToString(row.steps) << " masks "
                 << row.beginMask << "/" << row.endMask << "/" << row.shrinkMask
                 << "/" << row.newAxisMask);
    StridedSliceMasks masks;
    masks.begin = row.beginMask;
    masks.end = row.endMask;
    masks.shrink = row.shrinkMask;
    masks.newAxis = row.newAxisMask;
    StridedSlicePlan plan;
    ASSERT_TRUE(planStridedSlice(row.extents, row.begin, row.end, row.steps,
                                 masks, &plan));
    EXPECT_EQ(row.shape, plan.outputShape);
    EXPECT_EQ(row.checksum, Checksum(row.extents, plan));
  }
}

}  // namespace test_strided_slice
}  // namespace Ulmo
