/*
 * Tests the I420 block layout, the sizes it refuses, the byte counts of other pixel formats, and
 * NV12 conversion and scaling. Nv12 supplies patterned input, so that a misplaced byte is likely
 * to show. Conversion at equal sizes is compared with ffmpeg's output through files in a temporary
 * folder. The scaling tests instead check buffer sizes, plain copying and that a flat picture
 * stays flat.
 */
#include "base/video/i420_buffer.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/testing/h264_fixtures.h"
#include "base/video/nv12_scale.h"
#include "base/video/video_common.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {
namespace {

TEST(I420BufferTest, OddSizeLayout) {
  rtc::scoped_refptr<I420Buffer> buffer = I420Buffer::Create(5, 3);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(5, buffer->strideY());
  EXPECT_EQ(3, buffer->strideU());
  EXPECT_EQ(3, buffer->strideV());
  EXPECT_EQ(3, buffer->chromaWidth());
  EXPECT_EQ(2, buffer->chromaHeight());
  // 15 bytes of Y plus two chroma planes of 3 * 2 = 6 bytes each.
  EXPECT_EQ(27u, buffer->blockSize());
  EXPECT_EQ(buffer->dataY() + 15, buffer->dataU());
  EXPECT_EQ(buffer->dataY() + 21, buffer->dataV());
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer->dataY()) % 64);
  EXPECT_EQ(VideoFrameBuffer::kI420, buffer->type());
  // The whole block is writable (ASan checks the bounds).
  std::memset(buffer->mutableDataY(), 7, buffer->blockSize());

  // Checked before toI420, because `same` then holds a second reference to the object.
  EXPECT_TRUE(buffer->HasOneRef());
  rtc::scoped_refptr<I420BufferInterface> same = buffer->toI420();
  EXPECT_EQ(buffer.get(), same.get());
  EXPECT_FALSE(buffer->HasOneRef());
}

TEST(I420BufferTest, RefusesSizesThatDescribeNoPicture) {
  EXPECT_FALSE(I420Buffer::Create(0, 10));
  EXPECT_FALSE(I420Buffer::Create(10, -1));
  EXPECT_FALSE(I420Buffer::Create(10, 10, 9, 5, 5)) << "stride below width";
  // A width of 10 needs chroma rows of 5, so a U stride of 4 is too short.
  EXPECT_FALSE(I420Buffer::Create(10, 10, 10, 4, 5));
  rtc::scoped_refptr<I420Buffer> padded = I420Buffer::Create(10, 4, 32, 16, 16);
  ASSERT_TRUE(padded);
  // A U row and a V row together take 32 bytes over two chroma rows: 128 + 64 = 192.
  EXPECT_EQ(32u * 4 + 32u * 2, padded->blockSize());
}

TEST(VideoBufferSizeTest, SizesByLayout) {
  // Odd sizes round chroma up for I420, 15 + 2 * 3 * 2 = 27 at 5x3, while UYVY at 3x3 is a plain 3
  // * 3 * 2 = 18. MJPEG, the bare type numbers and a negative width are expected to give 0. The
  // last case is 6,400,000,000 bytes.
  const struct {
    int type, width, height;
    size_t size;
  } kCases[] = {
      {kI420, 5, 3, 27},
      {kNV12, 5, 3, 27},
      {kYV12, 4, 4, 24},
      {kRGB24, 2, 2, 12},
      {kARGB, 2, 2, 16},
      {kRGBA, 3, 1, 12},
      {kYUY2, 2, 2, 8},
      {kUYVY, 3, 3, 18},
      {kMJPEG, 640, 480, 0},
      {17, 2, 2, 0},
      {0, 2, 2, 0},
      {-1, 2, 2, 0},
      {kI420, -2, 2, 0},
      // Would overflow 32-bit arithmetic.
      {kARGB, 40000, 40000, size_t{40000} * 40000 * 4},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.size, VideoBufferSize(c.type, c.width, c.height))
        << c.type << " " << c.width << "x" << c.height;
  }
}

// Tight NV12 of the given size: Y then interleaved UV, chroma rounded up.
struct Nv12 {
  Nv12(int w, int h) : width(w), height(h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // At 5x3 this is 15 + 2 * 3 * 2 = 27 bytes, the same total as I420.
    bytes.resize(w * h + 2 * cw * ch);
    // i * 31 alone would repeat every 256 bytes; adding i >> 3 stretches the period to 2048, so
    // rows at different offsets seldom look alike.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 3));
  }
  const uint8_t* y() const { return bytes.data(); }
  const uint8_t* uv() const { return bytes.data() + width * height; }
  // Each chroma sample is a U, V pair, so a width of 5 gives 6 bytes, more than the luma row.
  int uv_stride() const { return 2 * ((width + 1) / 2); }
  int width, height;
  std::vector<uint8_t> bytes;
};

// At equal sizes the conversion only rearranges bytes; ffmpeg's must agree
// byte for byte, odd sizes included.
TEST(Nv12ToI420ConverterTest, MatchesFfmpegAtEqualSizes) {
  if (!tavo_test::HaveTool("ffmpeg"))
    TAVO_REQUIRE_PEERS("ffmpeg is not installed (scripts/deps.sh installs it)");
  tavo_test::TempDir dir;
  // 5x3 and 33x17 are odd in both directions, which exercises the rounding up of chroma; 16x8 is
  // the even case.
  for (auto [w, h] : {std::pair{5, 3}, {16, 8}, {33, 17}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Nv12 src(w, h);
    rtc::scoped_refptr<I420Buffer> dst = I420Buffer::Create(w, h);
    Nv12ToI420Converter converter;
    ASSERT_TRUE(converter.Convert(src.y(), w, src.uv(), src.uv_stride(), w, h,
                                  dst->mutableDataY(), dst->strideY(),
                                  dst->mutableDataU(), dst->strideU(),
                                  dst->mutableDataV(), dst->strideV(), w, h));
    EXPECT_EQ(0, converter.capacity()) << "no temporary buffer needed";

    tavo_test::WriteFile(dir.File("in.yuv"), src.bytes);
    int code;
    const std::string out = tavo_test::RunCommand(
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f rawvideo "
        "-pix_fmt nv12 -s " +
            std::to_string(w) + "x" + std::to_string(h) + " -i " +
            dir.File("in.yuv") + " -f rawvideo -pix_fmt yuv420p " +
            dir.File("out.yuv"),
        &code);
    ASSERT_EQ(0, code) << out;
    const std::vector<uint8_t> expected =
        tavo_test::ReadFile(dir.File("out.yuv"));
    // Must hold before the memcmp, which reads this many bytes from both buffers.
    ASSERT_EQ(dst->blockSize(), expected.size());
    // One comparison covers all three planes, because Create without strides leaves no gaps and
    // raw yuv420p has the same Y, U, V order.
    EXPECT_EQ(0, std::memcmp(expected.data(), dst->dataY(), expected.size()));
  }
}

TEST(Nv12ToI420ConverterTest, ScalesAndKeepsItsLargerBuffer) {
  Nv12ToI420Converter converter;
  const Nv12 big(1280, 720);
  rtc::scoped_refptr<I420Buffer> out = I420Buffer::Create(640, 360);
  ASSERT_TRUE(converter.Convert(big.y(), 1280, big.uv(), big.uv_stride(), 1280,
                                720, out->mutableDataY(), out->strideY(),
                                out->mutableDataU(), out->strideU(),
                                out->mutableDataV(), out->strideV(), 640, 360));
  // 460,800 bytes, equal to the interleaved chroma of the 1280x720 source: 640x360 pairs of two
  // bytes.
  EXPECT_EQ(2 * 640 * 360, converter.capacity());
  const Nv12 small(640, 480);
  ASSERT_TRUE(converter.Convert(small.y(), 640, small.uv(), small.uv_stride(),
                                640, 480, out->mutableDataY(), out->strideY(),
                                out->mutableDataU(), out->strideU(),
                                out->mutableDataV(), out->strideV(), 640, 360));
  // The 640x480 source has only 2 * 320 * 240 = 153,600 chroma bytes, yet the capacity has to stay
  // at the earlier figure: the buffer is kept, not shrunk.
  EXPECT_EQ(2 * 640 * 360, converter.capacity());
}

TEST(ScaleNv12Test, EqualSizesCopyWithoutTemporaryBuffer) {
  const Nv12 src(7, 5);
  // Rows are 16 bytes apart, wider than the picture, so the copy has to honour the destination
  // stride.
  std::vector<uint8_t> dst_y(16 * 5), dst_uv(16 * 3);
  // Null is passed as the temporary buffer, so the equal-size path must work without one.
  ScaleNv12(nullptr, src.y(), 7, src.uv(), src.uv_stride(), 7, 5, dst_y.data(),
            16, dst_uv.data(), 16, 7, 5);
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(0, std::memcmp(src.y() + row * 7, &dst_y[row * 16], 7));
  // A width of 7 gives four U, V pairs, 8 bytes a row, and a height of 5 gives three chroma rows.
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(0, std::memcmp(src.uv() + row * 8, &dst_uv[row * 16], 8));
}

TEST(ScaleNv12Test, ScalingAFlatPictureKeepsItFlat) {
  const int sw = 33, sh = 19, dw = 17, dh = 9;
  std::vector<uint8_t> y(sw * sh, 90), uv(2 * 17 * 10);
  for (size_t i = 0; i < uv.size(); ++i)
    uv[i] = i % 2 ? 200 : 40;  // U 40, V 200
  std::vector<uint8_t> tmp(ScaleNv12TempSize(sw, sh, dw, dh));
  // Room for the chroma of both sizes: 17x10 samples for the 33x19 source and 9x5 for the 17x9
  // result, two bytes each, 430 in all.
  EXPECT_EQ(2 * (17 * 10 + 9 * 5), static_cast<int>(tmp.size()));
  std::vector<uint8_t> dy(dw * dh), duv(2 * 9 * 5);
  ScaleNv12(tmp.data(), y.data(), sw, uv.data(), 34, sw, sh, dy.data(), dw,
            duv.data(), 18, dw, dh);
  for (uint8_t v : dy)
    EXPECT_EQ(90, v);
  // Even bytes are U and odd bytes V. Two distant values make a swap or a blend of the two planes
  // visible, which a single grey level would hide.
  for (size_t i = 0; i < duv.size(); ++i)
    EXPECT_EQ(i % 2 ? 200 : 40, duv[i]) << i;
}

}  // namespace
}  // namespace webrtc
