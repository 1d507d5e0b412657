/*
 * Checks the premultiply arithmetic, the loading and unloading of an image, and how the decoder
 * takes good, damaged, oversized and many-scan pictures. Good files are written by ffmpeg from one
 * generated picture, decoded by both ffmpeg and the engine, and compared byte by byte. Bad files
 * are built by hand or by changing bytes of a good one, and must be refused with a reason. The
 * ffmpeg fixture makes its temporary folder the file utility's search path, so images are opened
 * there by bare name.
 */
#include "marlo/engine/image.h"

#include <stdio.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/testing/hostile_pictures.h"
#include "testing/media_probe.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace {

// An image whose pixels the test sets, to reach the base's premultiply.
class PixelImage : public Image {
 public:
  // The image is one row high, so the width is the pixel count. loaded_ stays false and GetData
  // would return null, which is why the tests read bytes() instead.
  PixelImage(std::vector<uint8_t> pixels, int width, uint8_t format) {
    storage_ = std::move(pixels);
    pixels_ = storage_.data();
    width_ = width;
    height_ = 1;
    pixel_format_ = format;
  }
  const std::vector<uint8_t>& bytes() const { return storage_; }
};

// Alpha 127 halves the colours (200 × 128 >> 8 = 100), 255 leaves them alone, 0 clears them, and 1
// turns 255 into 255 × 2 >> 8 = 1.
TEST(ImageTest, PremultiplyAlpha) {
  SharedRef<PixelImage> image(new PixelImage(
      {200, 100, 50, 127, 10, 20, 30, 255, 90, 80, 70, 0, 255, 255, 255, 1}, 4,
      kPixelFormatRGBA8888));
  image->PremultiplyAlpha();
  EXPECT_EQ((std::vector<uint8_t>{100, 50, 25, 127, 10, 20, 30, 255, 0, 0, 0, 0,
                                  1, 1, 1, 1}),
            image->bytes());
  EXPECT_TRUE(image->premultiplied());

  // RGB pixels have no alpha byte to scale by, so the call must log and leave both the bytes and
  // the flag as they were.
  MarloLogCapture log;
  SharedRef<PixelImage> rgb(
      new PixelImage({200, 100, 50}, 1, kPixelFormatRGB888));
  rgb->PremultiplyAlpha();
  EXPECT_EQ(1, log.Count(5,
                         "Assert failed: The pixel format should be "
                         "RGBA8888!"));
  EXPECT_EQ((std::vector<uint8_t>{200, 100, 50}), rgb->bytes());
  EXPECT_FALSE(rgb->premultiplied());
}

// Every (value, alpha) pair, in a row whose length leaves a tail after
// the four-pixel steps; the colour bytes of one pixel differ.
TEST(ImageTest, PremultiplyAlphaEveryValueAndAlpha) {
  std::vector<uint8_t> pixels;
  for (int a = 0; a < 256; ++a) {
    for (int v = 0; v < 256; ++v) {
      // For each alpha, all three colour bytes run through the 256 values in different orders, so
      // a mix-up between channels would show.
      pixels.insert(pixels.end(),
                    {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                     static_cast<uint8_t>(v ^ 0x5a), static_cast<uint8_t>(a)});
    }
  }
  // Three more pixels make 65539, three past a multiple of four, so the one-pixel loop has to run
  // too.
  pixels.insert(pixels.end(), {255, 128, 7, 200, 9, 250, 255, 77, 1, 2, 3, 4});
  const size_t count = pixels.size() / 4;
  ASSERT_NE(0u, count % 4);
  // Copied before the pixels are moved into the image below.
  std::vector<uint8_t> expected = pixels;
  for (size_t i = 0; i < expected.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      expected[i + c] =
          static_cast<uint8_t>((expected[i + c] * (expected[i + 3] + 1u)) >> 8);
  }
  SharedRef<PixelImage> image(new PixelImage(
      std::move(pixels), static_cast<int>(count), kPixelFormatRGBA8888));
  image->PremultiplyAlpha();
  EXPECT_EQ(expected, image->bytes());
}

TEST(ImageTest, MissingFileNeverLoads) {
  TestEntry entry;
  test::ScopedTempDir dir;
  entry.file_util()->SetSearchPath(dir.path());
  MarloLogCapture log;
  SharedRef<Image> image =
      Image::CreateFromFile(entry.file_util(), "missing.png");
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->EnsureLoaded(false));
  EXPECT_EQ(nullptr, image->GetData());
  // One line over creating, loading and GetData together.
  EXPECT_EQ(1u, log.size());  // "file not exist:..."
}

constexpr int kWidth = 37;  // odd: rows are not multiples of 4 bytes
constexpr int kHeight = 23;

// A picture with every channel varying and alpha from 0 to 255.
std::string SourcePicture() {
  std::string rgba;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Each channel has its own factors for x and y, so swapped channels or misplaced rows give
      // wrong bytes.
      rgba += static_cast<char>((x * 7 + y * 3) & 255);
      rgba += static_cast<char>((x * 3 + y * 11) & 255);
      rgba += static_cast<char>((x * x + y) & 255);
      // The first two columns fix alpha at 0 and 255, so both ends occur whatever the formula
      // gives elsewhere.
      rgba += static_cast<char>(x == 0   ? 0
                                : x == 1 ? 255
                                         : (x * 5 + y * 9) & 255);
    }
  }
  return rgba;
}

// Applies the premultiply rule one pixel at a time to ffmpeg's straight-alpha output, apart from
// the engine's own code.
std::vector<uint8_t> Premultiplied(const std::string& rgba) {
  std::vector<uint8_t> out(rgba.begin(), rgba.end());
  for (size_t i = 0; i < out.size(); i += 4) {
    const unsigned b = out[i + 3] + 1u;
    for (int c = 0; c < 3; ++c)
      out[i + c] = static_cast<uint8_t>((out[i + c] * b) >> 8);
  }
  return out;
}

// Big-endian 16-bit samples to 8 bits, rounded: (v × 255 + 32895) >> 16.
std::string RoundTo8Bits(const std::string& samples) {
  // One 8-bit step is 257 in 16 bits, so the first boundary lies at 128.5: 128 gives 65535 >> 16 =
  // 0 and 129 gives 65790 >> 16 = 1.
  std::string out;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    // The casts stop bytes of 0x80 and above from being sign-extended where char is signed.
    const unsigned v = (static_cast<uint8_t>(samples[i]) << 8) |
                       static_cast<uint8_t>(samples[i + 1]);
    out += static_cast<char>((v * 255 + 32895) >> 16);
  }
  return out;
}

// The image files ffmpeg writes from the source picture, decoded by us and
// by ffmpeg.
class ImageDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
    raw_ = dir_.path() + "/in.rgba";
    ASSERT_TRUE(test::WriteStringToFile(raw_, SourcePicture()));
    entry_.file_util()->SetSearchPath(dir_.path());
  }

  // Writes every file of `outputs` {name, output options} with one ffmpeg
  // run from the source picture.
  void Make(const std::vector<std::pair<std::string, std::vector<std::string>>>&
                outputs) {
    // Raw video has no header, so its format and size must be given before the -i they apply to.
    std::vector<std::string> argv = {
        "ffmpeg",   "-v",
        "error",    "-y",
        "-f",       "rawvideo",
        "-pix_fmt", "rgba",
        "-s",       std::to_string(kWidth) + "x" + std::to_string(kHeight),
        "-i",       raw_};
    // ffmpeg applies output options to the next file named, so each set goes right before its own
    // path.
    for (const auto& [name, args] : outputs) {
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(dir_.path() + "/" + name);
    }
    // Starts as a failure, so a run that reports no exit code does not pass for a success.
    int code = -1;
    std::string err;
    test::RunProgram(argv, &code, &err);
    ASSERT_EQ(0, code) << err;
  }

  // ffmpeg's raw decode of every file of `files` {name, pix_fmt}, with one
  // ffmpeg run; the results are read from "<name>.raw".
  void Decode(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    for (const auto& file : files)
      argv.insert(argv.end(), {"-i", dir_.path() + "/" + file.first});
    // All inputs come first, so each output names its own input with -map; otherwise ffmpeg would
    // choose a stream by its own rules.
    for (size_t i = 0; i < files.size(); ++i) {
      argv.insert(argv.end(), {"-map", std::to_string(i), "-f", "rawvideo",
                               "-pix_fmt", files[i].second,
                               dir_.path() + "/" + files[i].first + ".raw"});
    }
    int code = -1;
    std::string err;
    test::RunProgram(argv, &code, &err);
    ASSERT_EQ(0, code) << err;
  }

  // Declared before entry_, so the folder is removed only after the entry that searches it is
  // gone.
  test::ScopedTempDir dir_;
  TestEntry entry_;
  std::string raw_;
};

TEST_F(ImageDecodeTest, VariantsMatchFfmpegsDecode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint8_t format;
    // The raw format ffmpeg decodes to for the comparison. Grey with alpha and transparent
    // palettes use rgba, because the engine expands them to RGBA too.
    const char* reference_pix_fmt;
    // Largest difference allowed in a byte: none for PNG, which is lossless, and 2 for JPEG, where
    // decoders may round differently.
    int tolerance;
  };
  const Case kCases[] = {
      {"rgba.png", {"-pix_fmt", "rgba"}, kPixelFormatRGBA8888, "rgba", 0},
      {"rgb.png", {"-pix_fmt", "rgb24"}, kPixelFormatRGB888, "rgb24", 0},
      {"grey.png", {"-pix_fmt", "gray"}, kPixelFormatLuminance, "gray", 0},
      {"grey_alpha.png", {"-pix_fmt", "ya8"}, kPixelFormatRGBA8888, "rgba", 0},
      {"palette.png",
       {"-vf",
        "split[a][b];[a]palettegen=reserve_transparent=1[p];"
        "[b][p]paletteuse=alpha_threshold=128"},
       kPixelFormatRGBA8888,
       "rgba",
       0},
      // 16-bit files against ffmpeg's 16-bit decode, rounded to 8 bits.
      {"rgb16.png", {"-pix_fmt", "rgb48be"}, kPixelFormatRGB888, "rgb48be", 0},
      {"rgba16.png",
       {"-pix_fmt", "rgba64be"},
       kPixelFormatRGBA8888,
       "rgba64be",
       0},
      {"grey16.png",
       {"-pix_fmt", "gray16be"},
       kPixelFormatLuminance,
       "gray16be",
       0},
      {"interlaced.png",
       {"-flags", "+ildct", "-pix_fmt", "rgba"},
       kPixelFormatRGBA8888,
       "rgba",
       0},
      {"full.jpg",
       {"-pix_fmt", "yuvj444p", "-q:v", "2"},
       kPixelFormatRGB888,
       "rgb24",
       2},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> outputs;
  std::vector<std::pair<std::string, std::string>> references;
  for (const Case& c : kCases) {
    outputs.emplace_back(c.name, c.args);
    references.emplace_back(c.name, c.reference_pix_fmt);
  }
  // A failed ASSERT inside a helper only returns from that helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(Make(outputs));
  ASSERT_NO_FATAL_FAILURE(Decode(references));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string reference =
        test::ReadFileToString(dir_.path() + "/" + c.name + ".raw");
    ASSERT_FALSE(reference.empty());
    // Among the formats used here only the 16-bit ones have "be" (big-endian) in their names.
    // Rounding comes before the premultiply below, the same order as in the engine.
    if (std::string(c.reference_pix_fmt).find("be") != std::string::npos)
      reference = RoundTo8Bits(reference);

    SharedRef<Image> image = Image::CreateFromFile(entry_.file_util(), c.name);
    ASSERT_TRUE(image->EnsureLoaded(false));
    EXPECT_EQ(kWidth, image->width());
    EXPECT_EQ(kHeight, image->height());
    EXPECT_EQ(c.format, image->pixel_format());
    const size_t bpp = c.format == kPixelFormatRGBA8888 ? 4
                       : c.format == kPixelFormatRGB888 ? 3
                                                        : 1;
    // Set by the decode itself, so it can be checked before GetData fetches the pixels.
    ASSERT_EQ(kWidth * kHeight * bpp, image->byte_size());
    const uint8_t* data = image->GetData();
    ASSERT_NE(nullptr, data);
    EXPECT_TRUE(image->premultiplied());
    const std::vector<uint8_t> ours(data, data + image->byte_size());
    const std::vector<uint8_t> expected =
        bpp == 4 ? Premultiplied(reference)
                 : std::vector<uint8_t>(reference.begin(), reference.end());
    ASSERT_EQ(expected.size(), ours.size());
    // Tracking the worst difference gives one message per picture instead of one per byte.
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
      worst = std::max(worst, std::abs(int(ours[i]) - int(expected[i])));
    EXPECT_LE(worst, c.tolerance);
  }
}

// Builds a PNG chunk: big-endian length, type, data, big-endian checksum. The length counts the
// data alone, while the checksum covers the type as well, so the two are taken from different
// strings.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(data.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  const std::string body = type + data;
  out += body;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  out += static_cast<char>(crc >> 24);
  out += static_cast<char>(crc >> 16);
  out += static_cast<char>(crc >> 8);
  out += static_cast<char>(crc);
  return out;
}

// A valid PNG head announcing `width` × `height` RGBA, with a small IDAT.
std::string PngAnnouncing(uint32_t width, uint32_t height) {
  std::string ihdr;
  for (uint32_t v : {width, height}) {
    ihdr += static_cast<char>(v >> 24);
    ihdr += static_cast<char>(v >> 16);
    ihdr += static_cast<char>(v >> 8);
    ihdr += static_cast<char>(v);
  }
  // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace methods of 0. The
  // length is given because a plain literal would end at its first zero byte.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  // The data unpacks to only 1000 bytes whatever size is announced, so a large picture is large in
  // its header alone.
  const std::string zeros(1000, '\0');
  // compressBound is an upper bound; compress then sets size to the real length, and the string is
  // cut to it.
  uLongf size = compressBound(zeros.size());
  std::string idat(size, '\0');
  compress(reinterpret_cast<Bytef*>(idat.data()), &size,
           reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  idat.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) +
         Chunk("IDAT", idat) + Chunk("IEND", "");
}

// Damaged, empty and oversized files: a log line and no image, never a
// read beyond the data (ASan) or a huge allocation.
TEST_F(ImageDecodeTest, BadFilesGiveNoImage) {
  ASSERT_NO_FATAL_FAILURE(Make({{"good.png", {"-pix_fmt", "rgba"}},
                                {"good.jpg", {"-pix_fmt", "yuvj420p"}}}));
  const std::string png = test::ReadFileToString(dir_.path() + "/good.png");
  const std::string jpg = test::ReadFileToString(dir_.path() + "/good.jpg");
  std::string huge_jpg = jpg;
  // The first frame header (SOF0) holds height and width after its length
  // and precision bytes.
  const size_t sof = huge_jpg.find("\xff\xc0");
  ASSERT_NE(std::string::npos, sof);
  // The marker takes 2 bytes, the length 2 and the precision 1, so height starts at sof + 5;
  // 0xea60 is 60000.
  huge_jpg.replace(sof + 5, 4, "\xea\x60\xea\x60");  // 60000 × 60000
  std::string bad_crc = png;
  // The signature (8), length (4), type (4) and header data (13) end at byte 29, so the checksum
  // occupies bytes 29 to 32.
  bad_crc[30] ^= 0x01;  // inside the IHDR's checksum
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The sizes test both ends of the range: 0 x 5 is below the minimum, and 4097 x 1 is one over
  // the limit on a single side.
  const Case kCases[] = {
      {"empty", ""},
      {"not an image", "hello, world"},
      {"png head only", png.substr(0, 8)},
      {"png truncated", png.substr(0, png.size() / 2)},
      {"png bad checksum", bad_crc},
      {"png announcing 100000 x 100000", PngAnnouncing(100000, 100000)},
      {"png announcing 0 x 5", PngAnnouncing(0, 5)},
      {"png announcing 4097 x 1", PngAnnouncing(4097, 1)},
      {"png announcing 8000 x 8000", PngAnnouncing(8000, 8000)},
      {"jpeg head only", jpg.substr(0, 3)},
      {"jpeg truncated", jpg.substr(0, jpg.size() / 2)},
      {"jpeg announcing 60000 x 60000", huge_jpg},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::WriteStringToFile(dir_.path() + "/bad.img", c.bytes));
    MarloLogCapture log;
    SharedRef<Image> image =
        Image::CreateFromFile(entry_.file_util(), "bad.img");
    EXPECT_FALSE(image->EnsureLoaded(false));
    EXPECT_EQ(nullptr, image->GetData());
    // The failed load logs once, and GetData neither tries again nor adds a line.
    EXPECT_EQ(1u, log.size());
    // The file's header check already stops several of these cases, so the bytes also go straight
    // to DecodeImage to test its own checks.
    DecodedImage decoded;
    std::string error;
    EXPECT_FALSE(DecodeImage(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                             c.bytes.size(), &decoded, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(decoded.pixels.empty());
  }
}

// A picture file is judged from its header before it is read: anything
// but a regular file is refused without being opened (a FIFO would block),
// and a file too large, not a picture or announcing a size over the limit
// costs a few bytes of reading. A JPEG's frame header is found past a large
// segment.
TEST_F(ImageDecodeTest, PictureFilesAreJudgedFromTheirHeader) {
  ASSERT_NO_FATAL_FAILURE(Make({{"good.png", {"-pix_fmt", "rgba"}},
                                {"grey.png", {"-pix_fmt", "gray"}},
                                {"good.jpg", {"-pix_fmt", "yuvj420p"}}}));
  const std::string d = dir_.path() + "/";
  const std::string jpg = test::ReadFileToString(d + "good.jpg");
  // A 60000-byte APP1 segment before the frame header, which announces
  // 60000 x 60000.
  std::string far_jpg = jpg.substr(0, 2) + "\xff\xe1\xea\x62" +
                        std::string(60000, 'x') + jpg.substr(2);
  // The filler has no 0xff byte, so it cannot be taken for the frame header. Its segment length
  // 0xea62 is 60002: 60000 bytes of filler plus the two of the length itself.
  const size_t sof = far_jpg.find("\xff\xc0");
  ASSERT_NE(std::string::npos, sof);
  far_jpg.replace(sof + 5, 4, "\xea\x60\xea\x60");
  ASSERT_EQ(0, mkfifo((d + "fifo.png").c_str(), 0600));
  {
    // Sparse: 1 GiB long, no block written.
    FILE* f = fopen((d + "huge.png").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    // A proper PNG signature, so the size is what gets the file refused.
    fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
    // One byte written at offset 2^30 - 1 makes the length exactly 1 GiB, sixteen times the 64 MiB
    // limit.
    ASSERT_EQ(0, fseeko(f, (off_t{1} << 30) - 1, SEEK_SET));
    fputc(0, f);
    fclose(f);
  }
  struct Case {
    const char* name;
    std::string bytes;  // written unless empty and the file is made above
    // A part of the expected message; the system's own error text after "cannot be read" is left
    // out.
    const char* problem;
  } const kCases[] = {
      {"fifo.png", "", "is not a regular file"},
      {"none.png", "", "cannot be read"},
      {"empty.png", "", "is empty"},
      {"huge.png", "", "is larger than 67108864 bytes"},
      {"text.png", "hello, world", "is not a PNG or JPEG picture"},
      {"head.png", std::string("\x89PNG\r\n\x1a\n", 8), "cut short"},
      {"wide.png", PngAnnouncing(20000, 20000), "20000x20000 outside 1..4096"},
      {"sticker.png", PngAnnouncing(8000, 8000), "8000x8000 outside 1..4096"},
      {"far.jpg", far_jpg, "60000x60000 outside 1..4096"},
  };
  std::ofstream(d + "empty.png").close();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // fifo.png, huge.png and empty.png exist already, and none.png must stay missing, so nothing
    // is written for them.
    if (!c.bytes.empty())
      ASSERT_TRUE(test::WriteStringToFile(d + c.name, c.bytes));
    const std::string problem = ImageFileProblem(d + c.name);
    EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
    DecodedImage image;
    std::string error;
    EXPECT_FALSE(DecodeImageFile(d + c.name, &image, &error));
    // DecodeImageFile passes on the header check's reason unchanged.
    EXPECT_EQ(problem, error);
    // The engine's loader refuses it the same way, with one line.
    MarloLogCapture log;
    EXPECT_FALSE(
        Image::CreateFromFile(entry_.file_util(), c.name)->EnsureLoaded(false));
  }
  struct Good {
    const char* name;
    bool colour;
  } const kGood[] = {
      {"good.png", true}, {"grey.png", false}, {"good.jpg", true}};
  for (const Good& g : kGood) {
    SCOPED_TRACE(g.name);
    // Filled only when the file passes, so these sizes come from the header reader and not from a
    // decode.
    ImageHeader header;
    EXPECT_EQ("", ImageFileProblem(d + g.name, &header));
    EXPECT_EQ(kWidth, header.width);
    EXPECT_EQ(kHeight, header.height);
    EXPECT_EQ(g.colour, header.colour);
    DecodedImage image;
    std::string error;
    EXPECT_TRUE(DecodeImageFile(d + g.name, &image, &error)) << error;
  }
}

// Each scan of a progressive JPEG is a pass over the whole picture: past
// the scan limit the file is refused as soon as its input gets there.
TEST(ImageScanLimitTest, ManyScanJpegIsRefused) {
  // 100 scans must still decode, 101 is the first count refused, and 5000 is far past the limit.
  for (int scans : {kMaxJpegScans, kMaxJpegScans + 1, 5000}) {
    SCOPED_TRACE(scans);
    const std::string bytes = ManyScanJpeg(16, scans);
    DecodedImage image;
    std::string error;
    const bool ok = DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                bytes.size(), &image, &error);
    if (scans <= kMaxJpegScans) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(16, image.width);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ("JPEG has more than 100 scans", error);
      EXPECT_TRUE(image.pixels.empty());
    }
  }
}

TEST_F(ImageDecodeTest, SizeLimitFollowsTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Make({{"pic.png", {"-pix_fmt", "rgba"}}}));
  // At 23 the height just fits and only the 37-pixel width is over, so one side too long is enough
  // for a refusal.
  SetImageMaxDimension(kHeight);  // below the width
  SharedRef<Image> image = Image::CreateFromFile(entry_.file_util(), "pic.png");
  {
    MarloLogCapture log;
    EXPECT_FALSE(image->EnsureLoaded(false));
    EXPECT_EQ(1u, log.size());
  }
  // The limit belongs to the whole process, so this also restores the default for tests that run
  // later.
  SetImageMaxDimension(1 << 20);  // never above 4096
  EXPECT_EQ(kMaxImageDimension, ImageMaxDimension());
  // A failed decode is tried again.
  EXPECT_TRUE(image->EnsureLoaded(false));
  EXPECT_NE(nullptr, image->GetData());
  // Unload frees the pixels but keeps the stream, so the load below decodes the file a second time
  // and GetData gets new storage.
  image->Unload();
  EXPECT_FALSE(image->loaded());
  EXPECT_TRUE(image->EnsureLoaded(false));
  EXPECT_NE(nullptr, image->GetData());
}

}  // namespace
}  // namespace marlo
