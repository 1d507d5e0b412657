/*
 * Checks how nexa records are created, lent memory, filled and destroyed, and how image formats
 * lay out their planes. A created record owns its block, while a header or an initialised record
 * starts without one and borrows it through nexa_matrix_set_data. The expected row lengths, plane
 * offsets and totals are worked out by hand in the tables. Failing calls are checked by null or
 * error code, often together with part of the text they print.
 */
#include "nexa/matrix/nexa_matrix.h"

#include <string.h>

#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/image/nexa_image.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::StdoutCapture;
using ::testing::HasSubstr;

TEST(NexaMatrixTest, KindFollowsTheShape) {
  // One row gives a row kind, one column a column kind and 1 x 1 a scalar, but only at depth 1: 1
  // x 1 x 2 counts as a matrix.
  const struct {
    int h, w, d, kind;
  } kCases[] = {
      {1, 5, 1, NEXA_KIND_ROW},    {5, 1, 1, NEXA_KIND_COLUMN},
      {1, 1, 1, NEXA_KIND_SCALAR}, {1, 1, 2, NEXA_KIND_MATRIX},
      {3, 4, 1, NEXA_KIND_MATRIX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << "x" << c.d);
    nexa_image* m = nexa_matrix_create(c.h, c.w, c.d, 6);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(c.kind, m->kind);
    EXPECT_EQ(4 * c.w, m->row_length0);
    EXPECT_EQ(NEXA_FORMAT_NONE, m->format);
    EXPECT_EQ(1, m->owns_data);
    // Destroy takes the address of the handle and sets it to null, so a stale pointer is not left
    // behind.
    EXPECT_EQ(0, nexa_matrix_destroy(&m));
    EXPECT_EQ(nullptr, m);
  }
}

TEST(NexaMatrixTest, HeaderTakesCodesUpTo31) {
  // 31 is 3 * 8 + 7, element type 7 in 4 channels, so a row of 3 elements takes 3 * 4 * 8 = 96
  // bytes.
  nexa_image* m = nexa_matrix_create_header(2, 3, 1, 31);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(96, m->row_length0);  // 4 channels of 8 bytes
  EXPECT_EQ(4, m->channels);
  EXPECT_EQ(8, m->element_size);
  EXPECT_EQ(nullptr, m->data);
  nexa_matrix_destroy(&m);

  StdoutCapture out;
  EXPECT_EQ(nullptr, nexa_matrix_create_header(2, 3, 1, 32));
  EXPECT_EQ(nullptr, nexa_matrix_create_header(0, 3, 1, 6));
  // The expected text stops at the colon, which leaves the position number after it unchecked.
  EXPECT_THAT(out.Text(), HasSubstr("Error occurred: parameters error! \n"
                                    "Error position:\nFile:face-beauty/src/"
                                    "matrix/nexa_matrix_core:"));
}

// Sizes are 64-bit: a record whose bytes would pass INT32_MAX is refused
// instead of wrapping into a small block.
TEST(NexaMatrixTest, RefusesSizesPastInt32) {
  StdoutCapture out;
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits. The next case, 46341 squared, is
  // 2147488281, just 4634 past INT32_MAX.
  EXPECT_EQ(nullptr, nexa_matrix_create(65536, 65536, 1, 0));
  EXPECT_EQ(nullptr, nexa_matrix_create(46341, 46341, 1, 0));
  EXPECT_EQ(nullptr, nexa_matrix_create(1 << 20, 1 << 10, 4, 7));
  EXPECT_EQ(nullptr, nexa_image_create(40000, 40000, 0));
  EXPECT_EQ(nullptr, nexa_image_create(50000, 50000, 5));
  nexa_image r;
  // The same limit holds for records that only describe memory, even though no block is requested
  // for them here.
  EXPECT_EQ(1, nexa_matrix_init(&r, 65536, 65536, 1, 6));
  EXPECT_EQ(1, nexa_image_init_rgba_aligned(&r, 30000, 30000, 3));
}

TEST(NexaMatrixTest, InitLendsAndSetDataChecksTheLength) {
  nexa_image r;
  ASSERT_EQ(0, nexa_matrix_init(&r, 2, 3, 1, 6));
  EXPECT_EQ(0, r.owns_data);
  std::vector<float> a(6), b(6);
  ASSERT_EQ(0, nexa_matrix_set_data(&r, a.data(), 24));
  {
    StdoutCapture out;
    // Six floats need 24 bytes, so 23 is one short. The record must keep pointing at a, which the
    // check after this block confirms.
    EXPECT_EQ(256, nexa_matrix_set_data(&r, b.data(), 23));
    EXPECT_THAT(out.Text(), HasSubstr("Data length is not enough!"));
  }
  EXPECT_EQ(reinterpret_cast<uint8_t*>(a.data()), r.data);
  StdoutCapture out;
  EXPECT_EQ(1, nexa_matrix_set_data(&r, nullptr, 24));
  EXPECT_EQ(1, nexa_matrix_set_data(nullptr, b.data(), 24));
  EXPECT_EQ(1, nexa_matrix_init(nullptr, 2, 3, 1, 6));
  EXPECT_THAT(out.Text(), HasSubstr("Your input params are wrong!"));
}

TEST(NexaMatrixTest, SetDataReleasesOwnedData) {
  // The test keeps no other pointer to this block, so nexa_matrix_set_data has to release it when
  // the record switches to lent memory.
  nexa_image* m = nexa_matrix_create(2, 2, 1, 6);
  ASSERT_NE(nullptr, m);
  float lent[4] = {};
  ASSERT_EQ(0, nexa_matrix_set_data(m, lent, sizeof(lent)));  // LSan: freed
  EXPECT_EQ(0, m->owns_data);
  nexa_matrix_destroy(&m);  // leaves `lent` alone
}

TEST(NexaMatrixTest, DestroyRefusesNullHandles) {
  nexa_image* none = nullptr;
  {
    StdoutCapture out;
    // Since destroy nulls the handle, destroying twice ends up here: the plain form returns 1 and
    // prints, while the quiet form returns 0 and prints nothing.
    EXPECT_EQ(1, nexa_matrix_destroy(&none));
    EXPECT_EQ(1, nexa_matrix_destroy(nullptr));
    EXPECT_THAT(out.Text(), HasSubstr("parameters error!"));
  }
  StdoutCapture out;
  EXPECT_EQ(0, nexa_matrix_destroy_quiet(&none));
  EXPECT_EQ(0, nexa_matrix_destroy_quiet(nullptr));
  EXPECT_EQ("", out.Text());
}

TEST(NexaMatrixTest, AddSumsFloatsAndRefusesOtherTypes) {
  nexa_image* a = nexa_matrix_create(2, 3, 1, 7);
  nexa_image* b = nexa_matrix_create(2, 3, 1, 7);
  nexa_image* r = nexa_matrix_create(2, 3, 1, 7);
  for (int i = 0; i < 6; ++i) {
    reinterpret_cast<double*>(a->data)[i] = i;
    reinterpret_cast<double*>(b->data)[i] = 0.5 * i;
  }
  ASSERT_EQ(0, nexa_matrix_add(r, a, b));
  // i + 0.5 * i is exact in double for these values, so plain equality is enough.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(1.5 * i, reinterpret_cast<double*>(r->data)[i]);

  nexa_image* f = nexa_matrix_create(2, 3, 1, 6);
  nexa_image* i32 = nexa_matrix_create(2, 3, 1, 4);
  {
    StdoutCapture out;
    // Mixed element types are a parameter error, 1, whereas three matching records of a type the
    // addition does not handle return 4.
    EXPECT_EQ(1, nexa_matrix_add(r, a, f));
    EXPECT_EQ(4, nexa_matrix_add(i32, i32, i32));
    EXPECT_THAT(out.Text(), HasSubstr("can not support!"));
  }
  // The loop variable is a copy, so destroy nulls only that copy; the original pointers must not
  // be used afterwards.
  for (nexa_image* m : {a, b, r, f, i32})
    nexa_matrix_destroy(&m);
}

TEST(NexaImageTest, CreateLaysOutThePlanes) {
  // In the 6 x 3 case luma takes 8 * 3 = 24 bytes and each chroma plane 4 * 2 = 8, giving offsets
  // 24 and 32 and a total of 40. A plane1 of -1 means the record must have no separate plane
  // pointer.
  const struct {
    int w, h, format;
    int64_t total, plane1, plane2, rows[3];
    int channels;
  } kCases[] = {
      // 4:2:0 with the width rounded up to 4.
      {6, 2, 5, 24, 16, 20, {8, 4, 4}, 3},
      // Odd height: the last chroma half row has its own room.
      {6, 3, 5, 40, 24, 32, {8, 4, 4}, 3},
      {5, 4, 6, 60, 20, 40, {5, 5, 5}, -1},
      {5, 3, 0, 45, -1, -1, {15, 0, 0}, 3},
      {5, 3, 2, 15, -1, -1, {5, 0, 0}, 1},
      {5, 3, 3, 60, -1, -1, {20, 0, 0}, 4},
      {5, 3, 12, 8 * 3 + 8 * 2, -1, -1, {8, 0, 0}, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.w << "x" << c.h << " format " << c.format);
    nexa_image* im = nexa_image_create(c.w, c.h, c.format);
    ASSERT_NE(nullptr, im);
    EXPECT_EQ(NEXA_KIND_IMAGE, im->kind);
    EXPECT_EQ(c.format, im->format);
    EXPECT_EQ(c.rows[0], im->row_length0);
    EXPECT_EQ(c.rows[1], im->row_length1);
    EXPECT_EQ(c.rows[2], im->row_length2);
    EXPECT_EQ(c.channels, im->channels);
    EXPECT_EQ(c.total, nexa_matrix_data_length(im));
    if (c.plane1 >= 0) {
      // Offsets are taken from the start of the block, since all planes share one allocation.
      EXPECT_EQ(c.plane1, im->plane1 - im->data);
      EXPECT_EQ(c.plane2, im->plane2 - im->data);
    } else {
      EXPECT_EQ(nullptr, im->plane1);
    }
    // Every byte of the block is writable (ASan checks).
    memset(im->data, 1, static_cast<size_t>(c.total));
    nexa_matrix_destroy(&im);
  }
  StdoutCapture out;
  EXPECT_EQ(nullptr, nexa_image_create(0, 4, 0));
  EXPECT_EQ(nullptr, nexa_image_create(4, 4, 15));
  EXPECT_THAT(out.Text(),
              HasSubstr("Your input params are wrong! \nError position:\n"
                        "File:face-beauty/src/image/nexa_bmp_codec:"));
}

TEST(NexaImageTest, InitRgbaAligned) {
  nexa_image r;
  ASSERT_EQ(0, nexa_image_init_rgba_aligned(&r, 640, 480, 1));
  EXPECT_EQ(1920, r.row_length0);
  EXPECT_EQ(NEXA_KIND_IMAGE, r.kind);
  EXPECT_EQ(0, r.owns_data);
  // Reusing r shows that a second init replaces the row lengths of the first. Width 6 is rounded
  // up to 8 for luma, and the chroma rows get half of that.
  ASSERT_EQ(0, nexa_image_init_rgba_aligned(&r, 6, 4, 5));
  EXPECT_EQ(8, r.row_length0);
  EXPECT_EQ(4, r.row_length1);
  // Without a block there is nothing to point into; the plane pointers are derived later, when
  // nexa_matrix_set_data lends one.
  EXPECT_EQ(nullptr, r.plane1);
  StdoutCapture out;
  // Format 1 was accepted at width 640 above, so the width is what fails here; the next call fails
  // on its format.
  EXPECT_EQ(1, nexa_image_init_rgba_aligned(&r, 3, 4, 1));
  EXPECT_EQ(1, nexa_image_init_rgba_aligned(&r, 4, 4, 15));
  EXPECT_THAT(out.Text(), HasSubstr("Error occurred: error params! \n"));
}

// Lending a planar frame places its chroma planes in the lent block and asks
// for the whole planar length, so converters never meet null planes.
TEST(NexaImageTest, SetDataOnPlanarFormatsDerivesThePlanes) {
  nexa_image r;
  ASSERT_EQ(0, nexa_image_init_rgba_aligned(&r, 6, 5, 5));
  // 8 x 5 luma + 2 x (4 x 3) chroma.
  std::vector<uint8_t> frame(64);
  {
    StdoutCapture out;
    // 63 is one byte short of the whole frame, and 40 covers the luma plane alone; neither is
    // enough.
    EXPECT_EQ(256, nexa_matrix_set_data(&r, frame.data(), 63));
    EXPECT_EQ(256, nexa_matrix_set_data(&r, frame.data(), 40));
  }
  ASSERT_EQ(0, nexa_matrix_set_data(&r, frame.data(), 64));
  EXPECT_EQ(frame.data() + 40, r.plane1);
  EXPECT_EQ(frame.data() + 52, r.plane2);

  // Format 6 has three planes of full size, so 4 x 4 needs 3 * 16 = 48 bytes, with planes starting
  // at 16 and 32.
  ASSERT_EQ(0, nexa_image_init_rgba_aligned(&r, 4, 4, 6));
  std::vector<uint8_t> planes(48);
  {
    StdoutCapture out;
    EXPECT_EQ(256, nexa_matrix_set_data(&r, planes.data(), 47));
  }
  ASSERT_EQ(0, nexa_matrix_set_data(&r, planes.data(), 48));
  EXPECT_EQ(planes.data() + 16, r.plane1);
  EXPECT_EQ(planes.data() + 32, r.plane2);
}

}  // namespace
