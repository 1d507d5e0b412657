/*
 * Checks block buffers, format descriptions and sample buffers through their C-style calls, which
 * return a status and hand results back through out parameters. The tests build small objects by
 * hand, read them back, and then probe the first value outside the accepted range. Byte data goes
 * into a block buffer, which a sample then carries with its timing and attachments, while a
 * captured picture goes into a sample as a pixel buffer instead. Ownership is part of what is
 * tested, so the order of the release calls matters.
 */
#include "platform/media/sample_buffer.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(BlockBufferTest, PiecesContiguityAndFlattening) {
  CMBlockBufferRef block = nullptr;
  ASSERT_EQ(0, CMBlockBufferCreateEmpty(&block));
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5, 6, 7};
  ASSERT_EQ(0, CMBlockBufferAppendMemoryBlock(block, a, 3));
  ASSERT_EQ(0, CMBlockBufferAppendMemoryBlock(block, b, 4));
  EXPECT_EQ(7u, CMBlockBufferGetDataLength(block));
  // A length of 0 means everything from the offset to the end. From 0 that is all 7 bytes across
  // both pieces, so it is not contiguous, while from 3 it is just the second piece.
  EXPECT_FALSE(CMBlockBufferIsRangeContiguous(block, 0, 0));
  EXPECT_TRUE(CMBlockBufferIsRangeContiguous(block, 0, 3));
  EXPECT_TRUE(CMBlockBufferIsRangeContiguous(block, 3, 0));
  // Bytes 2 and 3 lie on either side of the seam between the pieces.
  EXPECT_FALSE(CMBlockBufferIsRangeContiguous(block, 2, 2));

  size_t at_offset = 0, total = 0;
  char* data = nullptr;
  ASSERT_EQ(0,
            CMBlockBufferGetDataPointer(block, 4, &at_offset, &total, &data));
  // Offset 4 is one byte into the second piece, which starts at 3 and holds 4 bytes, so 3 remain
  // and the first of them is 5.
  EXPECT_EQ(3u, at_offset) << "the rest of the second piece";
  EXPECT_EQ(7u, total);
  EXPECT_EQ(5, data[0]);
  // Offset 7 equals the total length, so no byte is there to point at.
  EXPECT_EQ(kCMBlockBufferBadOffsetParameterErr,
            CMBlockBufferGetDataPointer(block, 7, nullptr, nullptr, &data));

  CMBlockBufferRef flat = nullptr;
  // Five bytes from offset 1 take 2 and 3 from the first piece and 4, 5 and 6 from the second, so
  // the result has to be joined into one run.
  ASSERT_EQ(0, CMBlockBufferCreateContiguous(block, 1, 5, 0, &flat));
  EXPECT_TRUE(CMBlockBufferIsRangeContiguous(flat, 0, 0));
  uint8_t copy[5];
  ASSERT_EQ(0, CMBlockBufferCopyDataBytes(flat, 0, 5, copy));
  const uint8_t expected[] = {2, 3, 4, 5, 6};
  EXPECT_EQ(0, std::memcmp(expected, copy, 5));
  // One byte too many: 1 + 5 is 6, and the flat buffer holds 5.
  EXPECT_NE(0, CMBlockBufferCopyDataBytes(flat, 1, 5, copy));
  CFRelease(flat);
  // 5 + 3 runs past the 7 bytes. The variable still holds the address released above, so the null
  // check that follows shows that a failed call clears its output.
  EXPECT_EQ(kCMBlockBufferBadLengthParameterErr,
            CMBlockBufferCreateContiguous(block, 5, 3, 0, &flat));
  EXPECT_EQ(nullptr, flat);
  CFRelease(block);
}

TEST(FormatDescriptionTest, ParameterSetsByCodec) {
  // The low five bits of the first byte give the H.264 unit type: 0x67 is type 7, a sequence
  // parameter set, and 0x68 is type 8, a picture parameter set.
  const uint8_t sps[] = {0x67, 1, 2}, pps[] = {0x68, 3};
  const uint8_t* sets[] = {sps, pps};
  const size_t sizes[] = {3, 2};
  CMFormatDescriptionRef h264 = nullptr;
  ASSERT_EQ(0, CMVideoFormatDescriptionCreateFromH264ParameterSets(
                   2, sets, sizes, 4, &h264));
  EXPECT_EQ(kCMVideoCodecType_H264, CMFormatDescriptionGetMediaSubType(h264));
  size_t count = 0;
  int length_size = 0;
  // The set and size outputs may be null when just the count and the length-prefix size are
  // wanted.
  ASSERT_EQ(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
                   h264, 0, nullptr, nullptr, &count, &length_size));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(4, length_size);
  const uint8_t* set = nullptr;
  size_t size = 0;
  ASSERT_EQ(0, CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
                   h264, 1, &set, &size, nullptr, nullptr));
  EXPECT_EQ(2u, size);
  EXPECT_EQ(0x68, set[0]);
  // Valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(kCMFormatDescriptionError_InvalidParameter,
            CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
                h264, 2, &set, &size, nullptr, nullptr));
  // The HEVC getter must refuse an H.264 description even at an index that exists in it.
  EXPECT_EQ(kCMFormatDescriptionError_InvalidParameter,
            CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
                h264, 0, nullptr, nullptr, &count, nullptr));
  CFRelease(h264);

  CMFormatDescriptionRef refused = nullptr;
  // The same sets passed with a length size of 4, so the 3 alone causes this refusal.
  EXPECT_NE(0, CMVideoFormatDescriptionCreateFromH264ParameterSets(
                   2, sets, sizes, 3, &refused));
  EXPECT_NE(0, CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                   2, sets, sizes, 4, &refused));
  EXPECT_EQ(nullptr, refused);
}

TEST(SampleBufferTest, EncodedSampleKeepsDataTimingAndSyncFlag) {
  CMBlockBufferRef block = nullptr;
  const uint8_t data[] = {0, 0, 0, 1, 0x65};
  ASSERT_EQ(0, CMBlockBufferCreateWithMemoryBlock(data, 5, &block));
  // Shown for 1/30 s, presented at 2000/1000 = 2.0 s and decoded at 1.96 s, so a mix-up of the two
  // timestamps would show.
  const CMSampleTimingInfo timing = {CMTimeMake(1, 30), CMTimeMake(2000, 1000),
                                     CMTimeMake(1960, 1000)};
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(0, CMSampleBufferCreateReady(block, nullptr, &timing, &sample));
  CFRelease(block);  // the sample holds its own reference
  EXPECT_EQ(5u,
            CMBlockBufferGetDataLength(CMSampleBufferGetDataBuffer(sample)));
  EXPECT_EQ(5u, CMSampleBufferGetTotalSampleSize(sample));
  EXPECT_DOUBLE_EQ(
      2.0, CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample)));
  EXPECT_EQ(1960, CMSampleBufferGetDecodeTimeStamp(sample).value);
  EXPECT_TRUE(CMSampleBufferDataIsReady(sample));
  EXPECT_FALSE(CMTIME_IS_VALID(kCMTimeInvalid));

  // No attachments until asked for; a key frame lacks NotSync.
  EXPECT_EQ(nullptr, CMSampleBufferGetSampleAttachmentsArray(sample, false));
  std::vector<CFDictionary>* attachments =
      CMSampleBufferGetSampleAttachmentsArray(sample, true);
  ASSERT_NE(nullptr, attachments);
  ASSERT_EQ(1u, attachments->size());
  EXPECT_FALSE((*attachments)[0].count(kCMSampleAttachmentKey_NotSync));
  (*attachments)[0][kCMSampleAttachmentKey_NotSync] = true;
  // The change made through the pointer is visible in a second lookup that creates nothing, so the
  // array belongs to the sample and is not a copy.
  EXPECT_TRUE(
      std::get<bool>(CMSampleBufferGetSampleAttachmentsArray(sample, false)
                         ->at(0)
                         .at(kCMSampleAttachmentKey_NotSync)));
  // The value is given as int64_t because std::get below throws unless the stored type is exactly
  // the one asked for.
  CMSetAttachment(sample, "RPVideoSampleOrientationKey", int64_t{6},
                  kCMAttachmentMode_ShouldPropagate);
  EXPECT_EQ(6, std::get<int64_t>(*CMGetAttachment(
                   sample, "RPVideoSampleOrientationKey", nullptr)));
  CFRelease(sample);
}

TEST(SampleBufferTest, CapturedPictureSample) {
  CVPixelBufferRef pixels = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(64, 48,
                                kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                nullptr, &pixels));
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(0,
            CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample));
  EXPECT_EQ(pixels, CMSampleBufferGetImageBuffer(sample));
  // One reference comes from the create call and one is held by the sample.
  EXPECT_EQ(2, CFGetRetainCount(pixels));
  const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(
      CMSampleBufferGetFormatDescription(sample));
  EXPECT_EQ(64, dims.width);
  EXPECT_EQ(48, dims.height);
  // No timing was passed, so the timestamp must read as invalid and not as time zero.
  EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetPresentationTimeStamp(sample)));
  CFRelease(sample);
  EXPECT_EQ(1, CFGetRetainCount(pixels));
  CVPixelBufferRelease(pixels);
}

}  // namespace
}  // namespace platform
