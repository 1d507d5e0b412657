/*
 * Checks the helpers against fixed values, against results from libyuv and the PNG reader, and
 * with input they must refuse. The text, hash and clock cases need no fixtures beyond a simulated
 * clock. The picture cases build their input with a generator of varied pixels, so swapped
 * channels or shifted rows change the result. The YUV case calls libyuv directly with its own
 * plane offsets, and a wrong offset in the helper then shows up as differing bytes.
 */
#include "api/pusher/tavo_live_assist_tools.h"

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "libyuv/convert.h"
#include "libyuv/scale.h"
#include "render/png_reader.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace {

TEST(TavoLiveAssistToolsTest, StringLengthCountsNonZeroUtf16Bytes) {
  struct Case {
    const char* utf8;
    int32_t length;
  };
  // U+FFFD has two non-zero bytes, so the lone \xff counts 2, and the truncated \xe4\xb8 counts 4
  // because each of its bytes is replaced separately.
  const Case kCases[] = {
      {"", 0},
      {"ab", 2},
      {"a\u4e2d", 3},
      // U+4E00's code unit has a zero low byte.
      {"\u4e00", 1},
      {"\u00e9", 1},  // 0x00e9
      {"\u0100", 1},  // 0x0100
      {"\u0101", 2},
      // A surrogate pair: 0xd83d 0xde00 (one zero byte).
      {"\U0001f600", 3},
      // Ill-formed bytes count as U+FFFD each.
      {"\xff", 2},
      {"\xe4\xb8", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(c.length, TavoLiveAssistTools::getStringlength(c.utf8));
  }
  // The explicit length keeps the NUL in the string; a plain literal would end before it. The NUL
  // counts 0 and the "a" counts 1.
  EXPECT_EQ(1, TavoLiveAssistTools::getStringlength(std::string("\0a", 2)));
}

TEST(TavoLiveAssistToolsTest, Md5AsLowerCaseHex) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e",
            TavoLiveAssistTools::stringMD5(""));
  // The second byte of this digest is 01, so a lost leading zero would shorten the text and fail
  // here.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
            TavoLiveAssistTools::stringMD5("abc"));
}

TEST(TavoLiveAssistToolsTest, ClocksFollowTheBaseClock) {
  // Takes milliseconds, while AdvanceUs takes microseconds. It replaces the base clock until the
  // end of the test.
  rtc::ScopedSimulatedClock clock(1796976000123);
  EXPECT_EQ(1796976000123u, TavoLiveAssistTools::getCurrentTime());
  EXPECT_EQ(1796976000123000, TavoLiveAssistTools::getCurrentTimeUs());
  clock.AdvanceUs(1500);
  // 123 ms plus 1500 us is 124.5 ms: the millisecond reading drops the half, the microsecond
  // reading keeps it.
  EXPECT_EQ(1796976000124u, TavoLiveAssistTools::getCurrentTime());
  EXPECT_EQ(1796976000124500, TavoLiveAssistTools::getCurrentTimeUs());
}

}  // namespace

namespace tavo_api::test_assist_tools {

// A picture whose every pixel differs, with alpha running through 0..255.
TavoImage Gradient(int w, int h) {
  TavoImage image;
  image.width = w;
  image.height = h;
  // The casts wrap modulo 256. Pixel 24 is 168, 72, 231 with alpha 264 - 256 = 8, and pixel 0 is
  // fully transparent yet has blue 255.
  for (int i = 0; i < w * h; ++i) {
    image.rgba.insert(
        image.rgba.end(),
        {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 3),
         static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)});
  }
  return image;
}

TEST(TavoLiveAssistToolsImageTest, EngineBlocksEqualThePngReadersBytes) {
  ::test::ScopedTempDir dir;
  const TavoImage image = Gradient(13, 7);
  const std::string path = dir.path() + "/g.png";
  ASSERT_TRUE(image.writePNG(path));
  const auto loaded = TavoImage::imageWithContentsOfFile(path);
  ASSERT_NE(nullptr, loaded);
  // The file round trip must keep straight colours, even under alpha 0. Otherwise the two
  // premultiplied results below would not start from the same pixels.
  EXPECT_EQ(image.rgba, loaded->rgba);

  const auto bitmap = avcore::PngReader::Read(path);
  ASSERT_NE(nullptr, bitmap);
  std::unique_ptr<uint8_t, decltype(&free)> block(
      TavoLiveAssistTools::dataFromImage(loaded.get()), &free);
  ASSERT_NE(nullptr, block);
  // The row length counts pixels. It must equal the width, because the memcmp below treats the
  // rows as one block without padding.
  ASSERT_EQ(13, bitmap->row_length);
  EXPECT_EQ(0, memcmp(bitmap->pixels, block.get(), 13 * 7 * 4));

  // The B, G, R, A form of the same premultiplied pixels.
  std::unique_ptr<uint8_t, decltype(&free)> bgra(
      TavoLiveAssistTools::dataRGBAFromImage(loaded.get()), &free);
  // Only bytes 0 and 2 trade places; green and alpha stay where they are.
  for (int i = 0; i < 13 * 7 * 4; i += 4) {
    ASSERT_EQ(block.get()[i], bgra.get()[i + 2]);
    ASSERT_EQ(block.get()[i + 1], bgra.get()[i + 1]);
    ASSERT_EQ(block.get()[i + 2], bgra.get()[i]);
    ASSERT_EQ(block.get()[i + 3], bgra.get()[i + 3]);
  }

  EXPECT_EQ(nullptr, TavoLiveAssistTools::dataFromImage(nullptr));
  TavoImage empty;
  EXPECT_EQ(nullptr, TavoLiveAssistTools::dataFromImage(&empty));
  EXPECT_EQ(nullptr, TavoImage::imageWithContentsOfFile(dir.path() + "/no"));
}

TEST(TavoLiveAssistToolsImageTest, BufferAdoptionAndResizes) {
  // Never freed here, since the call below takes the block over.
  auto* block = static_cast<uint8_t*>(malloc(2 * 3 * 4));
  memset(block, 5, 2 * 3 * 4);
  const auto image = TavoLiveAssistTools::convertBufferToUIImage(block, 2, 3);
  ASSERT_NE(nullptr, image);
  // The bytes arrive unchanged, with no premultiplying: colour 5 at alpha 5 would otherwise become
  // 0.
  EXPECT_EQ(std::vector<uint8_t>(24, 5), image->rgba);
  // Refusals still take the block (LSan would see a leak otherwise).
  EXPECT_EQ(nullptr, TavoLiveAssistTools::convertBufferToUIImage(
                         static_cast<uint8_t*>(malloc(4)), 0, 0));
  EXPECT_EQ(nullptr,
            TavoLiveAssistTools::convertBufferToUIImage(nullptr, 2, 2));

  auto src = std::make_shared<TavoImage>(Gradient(40, 20));
  // Both sides are taken as given, even though this turns a 2:1 picture into a 1:3 one.
  auto sized =
      TavoLiveAssistTools::imageCompressWithSimpleScaledToSize(src, {10, 30});
  ASSERT_NE(nullptr, sized);
  EXPECT_EQ(10, sized->width);
  EXPECT_EQ(30, sized->height);
  // Half the width of 40 x 20, so the height follows to 10.
  auto by_width =
      TavoLiveAssistTools::imageCompressWithSimpleTargetWidth(src, 20);
  ASSERT_NE(nullptr, by_width);
  EXPECT_EQ(20, by_width->width);
  EXPECT_EQ(10, by_width->height);
  EXPECT_EQ(nullptr, TavoLiveAssistTools::imageCompressWithSimpleTargetWidth(
                         nullptr, 2));
  // Drawn at half size into the top-left corner of a canvas of its size.
  auto half = TavoLiveAssistTools::imageCompressWithSimpleScale(src, 0.5f);
  ASSERT_NE(nullptr, half);
  EXPECT_EQ(40, half->width);
  // The alpha of the bottom right pixel, byte 3199 of 3200. The half-size picture covers only 20 x
  // 10, so this pixel must still be blank.
  EXPECT_EQ(0, half->rgba[(19 * 40 + 39) * 4 + 3]);
  // Sizes no picture has are checked before any cast (UBSan reported the
  // casts of 3e9 and 1e9): no picture, or an empty canvas for a scale.
  const double nan = std::nan("");
  // 16385 is the first whole side above the limit; NaN and the negative values must fail the same
  // range check.
  for (double side : {0.0, -1.0, nan, 3e9, -1e300, 16385.0}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(nullptr, TavoLiveAssistTools::imageCompressWithSimpleScaledToSize(
                           src, {side, 10}));
    EXPECT_EQ(nullptr, TavoLiveAssistTools::imageCompressWithSimpleScaledToSize(
                           src, {10, side}));
    EXPECT_EQ(nullptr, TavoLiveAssistTools::imageCompressWithSimpleTargetWidth(
                           src, side));
    // A scale without a usable size differs from the calls above: it gives a canvas of the
    // source's size, not null.
    auto canvas = TavoLiveAssistTools::imageCompressWithSimpleScale(
        src, static_cast<float>(side * 1e6));
    ASSERT_NE(nullptr, canvas);
    EXPECT_EQ(std::vector<uint8_t>(40 * 20 * 4, 0), canvas->rgba);
  }
}

TEST(TavoLiveAssistToolsImageTest, YuvHelpersMatchLibyuvAndRefuseBadInput) {
  // A stride of 12 leaves four padding bytes after each row of 8, so confusing stride with width
  // changes the output.
  constexpr int kW = 8, kH = 4, kStride = 12;
  // 72 bytes: four Y rows and two UV rows of 12 each.
  std::vector<uint8_t> nv12(kStride * kH * 3 / 2);
  for (size_t i = 0; i < nv12.size(); ++i)
    nv12[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> ours(kW * kH * 3 / 2, 0);
  std::vector<uint8_t> ref(kW * kH * 3 / 2, 0);
  ASSERT_EQ(0, TavoLiveAssistTools::convertToI420(nv12.data(), ours.data(), kW,
                                                  kH, kStride, kStride));
  // The reference spells out the packed layout: U at byte 32, V at byte 40, each with a stride of
  // 4.
  libyuv::NV12ToI420(nv12.data(), kStride, nv12.data() + kStride * kH, kStride,
                     ref.data(), kW, ref.data() + kW * kH, kW / 2,
                     ref.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
  EXPECT_EQ(ref, ours);

  // 12 bytes for a 4 x 2 picture: 8 of Y, then 2 of U and 2 of V, which gives the offsets 8 and 10
  // used below.
  std::vector<uint8_t> scaled(4 * 2 * 3 / 2);
  std::vector<uint8_t> scaled_ref(scaled.size());
  ASSERT_EQ(0, TavoLiveAssistTools::I420Scale(ours.data(), kW, kH,
                                              scaled.data(), 4, 2));
  libyuv::I420Scale(ours.data(), kW, ours.data() + kW * kH, kW / 2,
                    ours.data() + kW * kH * 5 / 4, kW / 2, kW, kH,
                    scaled_ref.data(), 4, scaled_ref.data() + 8, 2,
                    scaled_ref.data() + 10, 2, 4, 2, libyuv::kFilterNone);
  EXPECT_EQ(scaled_ref, scaled);

  // Odd sizes would write chroma past the fixed layout.
  EXPECT_EQ(-1, TavoLiveAssistTools::convertToI420(nullptr, ours.data(), kW, kH,
                                                   kStride, kStride));
  EXPECT_EQ(-1, TavoLiveAssistTools::convertToI420(nv12.data(), nullptr, kW, kH,
                                                   kStride, kStride));
  EXPECT_EQ(-1, TavoLiveAssistTools::convertToI420(nv12.data(), ours.data(), 7,
                                                   kH, kStride, kStride));
  EXPECT_EQ(-1, TavoLiveAssistTools::convertToI420(nv12.data(), ours.data(), kW,
                                                   3, kStride, kStride));
  // One byte short of a row: a stride of 7 for a width of 8.
  EXPECT_EQ(-1, TavoLiveAssistTools::convertToI420(nv12.data(), ours.data(), kW,
                                                   kH, kW - 1, kStride));
  // Width 3 is refused before libyuv runs, so `scaled` is left untouched.
  EXPECT_EQ(-1, TavoLiveAssistTools::I420Scale(ours.data(), kW, kH,
                                               scaled.data(), 3, 2));
  EXPECT_EQ(
      -1, TavoLiveAssistTools::I420Scale(nullptr, kW, kH, scaled.data(), 4, 2));
}

TEST(TavoLiveAssistToolsImageTest, EncodeUrl) {
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      {"", ""},
      {"aZ09-._", "aZ09-._"},
      {":/?#[]@!$ &'()*+,;=\"<>%{}|\\^~`",
       "%3A%2F%3F%23%5B%5D%40%21%24%20%26%27%28%29%2A%2B%2C%3B%3D%22%3C%3E%25"
       "%7B%7D%7C%5C%5E%7E%60"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
      {"\xef\xbf\xbd", "%EF%BF%BD"},  // U+FFFD itself is text
      {"a\xff", ""},
      {"\xe4\xb8", ""},
  };
  // One bad byte rejects the whole text: the "a" before \xff is not returned by itself. The input
  // is printed on failure to identify the case.
  for (const auto& c : kCases)
    EXPECT_EQ(c.out, TavoLiveAssistTools::encodeURL(c.in)) << c.in;
}

}  // namespace tavo_api::test_assist_tools
