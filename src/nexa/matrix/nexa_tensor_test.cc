/*
 * Covers the size arithmetic, the refusals and the data ownership of nexa_tensor. Tensors are
 * created or initialised, their fields are compared with worked values, and the error calls run
 * while standard output is captured, so that the reports can be checked or kept out of the log.
 */
#include "nexa/matrix/nexa_tensor.h"

#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::StdoutCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(NexaTensorTest, StepsAndSizes) {
  // Steps are bytes: code 7 has 8-byte elements, so extents of 2 give 16, 32, 64 and 128. Code 3
  // has 2-byte elements, so 5 x 1 has one step of 5 * 2 = 10.
  const struct {
    std::vector<int32_t> extents;
    uint32_t code;
    std::vector<int32_t> steps;
    int64_t count, bytes;
  } kCases[] = {
      {{3}, 6, {0, 0, 0, 0}, 3, 12},
      {{4, 3, 2}, 6, {16, 48, 0, 0}, 24, 96},
      {{2, 2, 2, 2, 2}, 7, {16, 32, 64, 128}, 32, 256},
      {{5, 1}, 3, {10, 0, 0, 0}, 5, 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extents.size());
    nexa_tensor* t = nexa_tensor_create(static_cast<int32_t>(c.extents.size()),
                                        c.extents.data(), c.code);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(NEXA_TENSOR_KIND, t->kind);
    EXPECT_THAT(t->steps, ElementsAreArray(c.steps));
    EXPECT_EQ(c.count, t->count);
    EXPECT_EQ(c.bytes, t->byte_size);
    // Extents beyond the given dimensions must read as 0, not 1.
    for (size_t i = c.extents.size(); i < 5; ++i)
      EXPECT_EQ(0, t->extents[i]);
    EXPECT_EQ(1, t->owns_data);
    EXPECT_EQ(NEXA_LAYOUT_PLAIN, t->layout);
    EXPECT_EQ(0, nexa_tensor_free(&t));
    EXPECT_EQ(nullptr, t);
  }
}

TEST(NexaTensorTest, RefusesBadShapes) {
  const int32_t six[6] = {1, 1, 1, 1, 1, 1};
  const int32_t zero[3] = {4, 0, 2};
  const int32_t huge[2] = {65536, 65536};       // 2^32 elements
  const int32_t big_bytes[2] = {32768, 32768};  // 2^30 floats = 2^32 bytes
  StdoutCapture out;
  EXPECT_EQ(nullptr, nexa_tensor_create(6, six, 6));
  EXPECT_EQ(nullptr, nexa_tensor_create(0, six, 6));
  EXPECT_EQ(nullptr, nexa_tensor_create(3, zero, 6));
  EXPECT_EQ(nullptr, nexa_tensor_create(3, nullptr, 6));
  // Code 32 is the first value above the accepted range of 0 to 31.
  EXPECT_EQ(nullptr, nexa_tensor_create(1, six, 32));
  EXPECT_EQ(nullptr, nexa_tensor_create_header(2, huge, 0));
  // 2^30 elements pass the limit on the count, so this shape reaches the separate limit on bytes.
  EXPECT_EQ(nullptr, nexa_tensor_create_header(2, big_bytes, 6));
  EXPECT_THAT(out.Text(), HasSubstr("Error occurred: Your input params are "
                                    "wrong! \nError position:\nFile:face-"
                                    "beauty/src/matrix/nexa_tensor:"));
}

TEST(NexaTensorTest, InitTakesOnlyFloatFormats) {
  const int32_t e[2] = {3, 2};
  // Zeroed because nexa_tensor_init keeps the metal_buffer value it finds.
  nexa_tensor t = {};
  ASSERT_EQ(0, nexa_tensor_init(&t, 2, e, 7));
  EXPECT_EQ(8, t.element_size);
  EXPECT_EQ(48, t.byte_size);
  EXPECT_EQ(0, t.owns_data);
  StdoutCapture out;
  EXPECT_EQ(1, nexa_tensor_init(&t, 2, e, 0));
  EXPECT_EQ(1, nexa_tensor_init(nullptr, 2, e, 6));
  EXPECT_THAT(out.Text(), HasSubstr("Your input params are wrong!"));
}

TEST(NexaTensorTest, SetDataKeepsOldDataWhenShortAndFreeLeavesLentData) {
  const int32_t e[1] = {4};
  nexa_tensor* t = nexa_tensor_create(1, e, 6);
  ASSERT_NE(nullptr, t);
  std::vector<float> lent = {1, 2, 3, 4};
  // Kept only to compare addresses; after the successful set_data below it points to freed memory.
  void* owned = t->data;
  {
    StdoutCapture out;
    // Four floats need 16 bytes, so 15 is one short and must neither replace nor free the current
    // block.
    EXPECT_EQ(256, nexa_tensor_set_data(t, lent.data(), 15));
    EXPECT_THAT(out.Text(), HasSubstr("Data length is not enough!"));
  }
  EXPECT_EQ(owned, t->data);
  ASSERT_EQ(0, nexa_tensor_set_data(t, lent.data(), 16));  // frees `owned`
  EXPECT_EQ(0, t->owns_data);
  ASSERT_EQ(0, nexa_tensor_free(&t));
  // The vector still owns its floats, so they must be intact after the tensor is gone.
  EXPECT_THAT(lent, ElementsAre(1, 2, 3, 4));
  StdoutCapture out;
  // The first free set the pointer to null, which turns a repeated call into a reported error
  // instead of a double free.
  EXPECT_EQ(1, nexa_tensor_free(&t));
  EXPECT_EQ(1, nexa_tensor_free(nullptr));
}

TEST(NexaTensorTest, CloneShapeCopiesExtentsAndLayout) {
  const int32_t e[3] = {5, 4, 3};
  nexa_tensor* t = nexa_tensor_create(3, e, 6);
  // Set to something other than the default, since a clone that ignored the layout would otherwise
  // pass as plain.
  nexa_tensor_set_layout(t, NEXA_LAYOUT_BLOCKED);
  nexa_tensor* c = nexa_tensor_clone_shape(t);
  ASSERT_NE(nullptr, c);
  // Different addresses show that the clone has a block of its own, which is why both tensors are
  // freed at the end.
  EXPECT_NE(t->data, c->data);
  EXPECT_THAT(c->extents, ElementsAre(5, 4, 3, 0, 0));
  EXPECT_EQ(NEXA_LAYOUT_BLOCKED, c->layout);
  EXPECT_EQ(1, nexa_tensor_set_layout(nullptr, 0));
  EXPECT_EQ(1, nexa_tensor_set_owns_data(nullptr, 0));
  EXPECT_EQ(nullptr, nexa_tensor_clone_shape(nullptr));
  nexa_tensor_free(&t);
  nexa_tensor_free(&c);
}

}  // namespace
