/*
 * Checks the layout, initial state and memory accounting of encoder pictures. The first test
 * compares geometry and contents for several sizes; the second covers optional buffers,
 * reallocation and failed allocations. Both rely on the allocator's usage counter returning to 0
 * to show that nothing is left allocated.
 */
#include "codec/h264/encoder/encoder_picture.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using namespace WelsEnc;

// Expected values for one picture size; a buffer of -1 leaves the total size unchecked.
struct PictureGeometryCase {
  int w, h;
  int luma_stride, chroma_stride, buffer, y_offset, mbs;
};

TEST(EncoderPictureTest, GeometryAndGreyBuffer) {
  // For 1280x720 the padded size is 1344x784, so luma takes 1053696 bytes and each chroma plane
  // 263424, 1580544 in total. At width 1281 the padded width is 1360, which the 32-sample stride
  // rounding raises to 1376, and the macroblock columns go from 80 to 81.
  const PictureGeometryCase cases[] = {
      {1280, 720, 1344, 672, 1580544, 43040, 3600},
      {176, 144, 256, 128, 79872, 32 * 256 + 32, 99},
      // Already a multiple of 16 and one above: 32 columns of border on
      // each side either way.
      {1281, 720, 1376, 688, -1, 32 * 1376 + 32, 81 * 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    CMemoryAlign ma(64);
    PictureRecord* p = AllocPicture(&ma, c.w, c.h, true, 0, false);
    ASSERT_NE(p, nullptr);
    const PictureGeometry g = GetPictureGeometry(c.w, c.h);
    EXPECT_EQ(p->iPlaneStride[0], c.luma_stride);
    EXPECT_EQ(p->iPlaneStride[1], c.chroma_stride);
    EXPECT_EQ(p->iPlaneStride[2], c.chroma_stride);
    if (c.buffer > 0)
      EXPECT_EQ(g.iBufferSize, c.buffer);
    EXPECT_EQ(p->pPlane[0] - p->pBuffer, c.y_offset);
    EXPECT_EQ(p->pPlane[1] - p->pBuffer,
              g.iLumaSize + 16 * c.chroma_stride + 16);
    EXPECT_EQ(p->pPlane[2] - p->pBuffer,
              g.iLumaSize + g.iChromaSize + 16 * c.chroma_stride + 16);
    EXPECT_EQ(g.iMbCount, c.mbs);
    bool grey = true;
    for (int i = 0; i < g.iBufferSize && grey; ++i)
      grey = p->pBuffer[i] == 128;
    EXPECT_TRUE(grey);
    EXPECT_EQ(p->iFrameNum, -1);
    EXPECT_EQ(p->iMarkFrameNum, -1);
    EXPECT_EQ(p->iLongTermPicNum, -1);
    // The macroblock arrays are zeroed and sized for every macroblock.
    for (int i = 0; i < c.mbs; ++i) {
      ASSERT_EQ(p->uiRefMbType[i], 0u);
      ASSERT_EQ(p->pMbSkipSad[i], 0);
    }
    // The 13 bytes per macroblock are 4 for uiRefMbType, 1 for pRefMbQp, 4 for sMvList and 4 for
    // pMbSkipSad. A new per-macroblock array changes this number.
    EXPECT_EQ(ma.WelsGetMemoryUsage(),
              int64_t{g.iBufferSize} + sizeof(PictureRecord) + 13 * c.mbs);
    FreePicture(&ma, &p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ma.WelsGetMemoryUsage(), 0);
  }
}

TEST(EncoderPictureTest, OptionalPartsAndReallocation) {
  CMemoryAlign ma(64);
  PictureRecord* bare = AllocPicture(&ma, 64, 48, false, 0, false);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->pSubPelBuf, nullptr);
  for (uint8_t* plane : bare->pLumaPlanes)
    EXPECT_EQ(plane, nullptr);
  EXPECT_EQ(bare->uiRefMbType, nullptr);
  EXPECT_EQ(bare->sMvList, nullptr);
  EXPECT_EQ(bare->pScreenBlockFeatureStorage, nullptr);

  PictureRecord* sub = AllocPicture(&ma, 64, 48, false, 0, true);
  ASSERT_NE(sub, nullptr);
  const PictureGeometry g = GetPictureGeometry(64, 48);
  EXPECT_EQ(sub->pLumaPlanes[0], sub->pPlane[0]);
  for (int k = 1; k < 4; ++k)
    EXPECT_EQ(sub->pLumaPlanes[k],
              sub->pSubPelBuf + (k - 1) * g.iLumaSize + g.iLumaOffset);

  // A reference keeps its state through a new size.
  sub->iPoc = 6;
  sub->bUsedAsRef = true;
  // Turns macroblock data on and half-sample planes off in the same call, so the checks below see
  // one optional part appear and the other go. The record keeps its address.
  ASSERT_EQ(ReallocPictureBuffers(&ma, sub, 128, 96, true, 0, false), sub);
  EXPECT_EQ(sub->iPixelWidth, 128);
  EXPECT_EQ(sub->iPoc, 6);
  EXPECT_TRUE(sub->bUsedAsRef);
  EXPECT_EQ(sub->pSubPelBuf, nullptr);
  EXPECT_NE(sub->uiRefMbType, nullptr);

  // A failed reallocation frees the whole picture.
  ma.FailAllocationAt(1);
  // After this call `bare` points to freed memory, so the test frees `sub` alone before expecting
  // a usage of 0.
  EXPECT_EQ(ReallocPictureBuffers(&ma, bare, 128, 96, false, 0, false),
            nullptr);
  FreePicture(&ma, &sub);
  EXPECT_EQ(ma.WelsGetMemoryUsage(), 0);

  // Null is a no-op; a failed allocation at any step leaves nothing.
  FreePicture(&ma, nullptr);
  PictureRecord* none = nullptr;
  FreePicture(&ma, &none);
  ReleasePictureBuffers(&ma, nullptr);
  // With macroblock data and half-sample planes a picture takes seven allocations: the record, the
  // sample buffer, the half-sample buffer and four macroblock arrays. Each k aims the failure at
  // one of them; an added allocation needs a higher bound.
  for (uint32_t k = 1; k <= 7; ++k) {
    ma.FailAllocationAt(k);
    PictureRecord* p = AllocPicture(&ma, 32, 32, true, 0, true);
    if (p)
      FreePicture(&ma, &p);
    EXPECT_EQ(ma.WelsGetMemoryUsage(), 0) << k;
  }
  // Resets the failure setting, so that the null result below comes from the zero width.
  ma.FailAllocationAt(0);
  // No picture without a size.
  EXPECT_EQ(AllocPicture(&ma, 0, 16, false, 0, false), nullptr);
  EXPECT_EQ(ma.WelsGetMemoryUsage(), 0);
}

}  // namespace
