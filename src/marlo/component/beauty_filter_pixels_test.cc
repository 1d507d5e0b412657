// The beauty filter's pass and the shared skin detection on the headless
// context, against references computed here from the same tables: the
// trilinear lookup of the table layout, the shader header's saturation and
// contrast formula, and the generated skin-probability table. Everything
// draws through the engine's device.
#include <math.h>
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "opencv2/imgproc.hpp"

namespace marlo {
namespace {

// The picture is a square of 4 × 4 patches, each 8 pixels wide, so any change here must go with
// the patch arithmetic in FpPicture.
constexpr int kFpSide = 32;
constexpr int kFpTable = 512;

using FpCell = std::function<void(double r, double g, double b, double* out)>;

// A table in the engine's layout, cell (r, g, b) in 0..63.
std::vector<uint8_t> FpMakeTable(const FpCell& cell) {
  std::vector<uint8_t> t(kFpTable * kFpTable * 4);
  for (int y = 0; y < kFpTable; ++y) {
    for (int x = 0; x < kFpTable; ++x) {
      // Eight tiles fit in a row. Pixel (70, 130) lies in tile column 1 and tile row 2, so it is
      // blue level 2 * 8 + 1 = 17, with red level 70 % 64 = 6 and green level 130 % 64 = 2.
      const int b = (y / 64) * 8 + x / 64;
      double out[3];
      // Levels 0..63 are stretched to 0..255, so a cell function works in byte units and level 63
      // gives exactly 255. Results outside that range are clamped below.
      cell((x % 64) * 255.0 / 63, (y % 64) * 255.0 / 63, b * 255.0 / 63, out);
      uint8_t* p = &t[(y * kFpTable + x) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::clamp(lround(out[c]), 0L, 255L));
      p[3] = 255;
    }
  }
  return t;
}

bool FpWritePng(const std::string& path, const std::vector<uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kFpTable;
  image.height = kFpTable;
  image.format = PNG_FORMAT_RGBA;
  // The first 0 keeps the data as it is (no conversion to 8 bits), and the second lets libpng
  // derive the row stride from the width and format. Nonzero means success.
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0,
                                 nullptr) != 0;
}

// Decodes to RGBA whatever the file's own format is. Failure is an empty vector, which callers
// must check before indexing.
std::vector<uint8_t> FpReadPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return {};
  // The format is set after the header read, which fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    return {};
  return rgba;
}

// The lookup the shaders do: bilinear inside a blue tile (texel centres),
// linear between the two nearest tiles.
void FpLookup(const std::vector<uint8_t>& table,
              const uint8_t* rgb,
              bool flip,
              double* out) {
  // The flip mirrors the whole picture and not each tile, so row 0 reads row 511 and the order of
  // the tile rows is reversed along with green.
  auto texel = [&](int x, int y, int c) {
    if (flip)
      y = kFpTable - 1 - y;
    return static_cast<double>(table[(y * kFpTable + x) * 4 + c]);
  };
  // Bytes become fractional levels: 128 gives 128 / 255 * 63 = 31.62, which mixes levels 31 and 32
  // with a weight of 0.62 on the upper one.
  const double b = rgb[2] / 255.0 * 63, r = rgb[0] / 255.0 * 63,
               g = rgb[1] / 255.0 * 63;
  // At byte 255 the level is 63 and has no upper neighbour. The min repeats 63, which keeps the
  // read inside the table and its own tile, and the fraction is 0 there anyway.
  const int b0 = static_cast<int>(floor(b)), b1 = std::min(b0 + 1, 63);
  const int r0 = static_cast<int>(floor(r)), r1 = std::min(r0 + 1, 63);
  const int g0 = static_cast<int>(floor(g)), g1 = std::min(g0 + 1, 63);
  const double fb = b - b0, fr = r - r0, fg = g - g0;
  for (int c = 0; c < 3; ++c) {
    double v[2];
    for (int k = 0; k < 2; ++k) {
      const int tile = k ? b1 : b0;
      // This undoes the numbering in FpMakeTable: tile 17 starts at x = 64, y = 128.
      const int ox = (tile % 8) * 64, oy = (tile / 8) * 64;
      const double top = texel(ox + r0, oy + g0, c) * (1 - fr) +
                         texel(ox + r1, oy + g0, c) * fr;
      const double bottom = texel(ox + r0, oy + g1, c) * (1 - fr) +
                            texel(ox + r1, oy + g1, c) * fr;
      v[k] = top * (1 - fg) + bottom * fg;
    }
    out[c] = v[0] * (1 - fb) + v[1] * fb;
  }
}

// Patches of many colours, skin tones among them, with a gradient.
std::vector<uint8_t> FpPicture() {
  static const uint8_t kPatches[][3] = {
      {224, 172, 140}, {198, 134, 100}, {141, 85, 60},   {255, 0, 0},
      {0, 0, 255},     {40, 200, 60},   {128, 128, 128}, {250, 250, 245},
      {20, 20, 30},    {180, 40, 200},  {90, 160, 220},  {230, 190, 160},
      {255, 220, 0},   {0, 0, 0},       {255, 255, 255}, {120, 60, 30}};
  std::vector<uint8_t> p(kFpSide * kFpSide * 4);
  for (int y = 0; y < kFpSide; ++y) {
    for (int x = 0; x < kFpSide; ++x) {
      // Patches are numbered row by row, so pixel (0, 8) belongs to entry 4, the blue one.
      const uint8_t* c = kPatches[(y / 8) * 4 + x / 8];
      uint8_t* o = &p[(y * kFpSide + x) * 4];
      // The ramp adds -4 to +3 across each patch, clamped to a byte. At x % 8 == 4 it adds
      // nothing, so that column holds the exact patch colour; the tests sample there.
      for (int k = 0; k < 3; ++k)
        o[k] = static_cast<uint8_t>(std::clamp(c[k] + (x % 8) - 4, 0, 255));
      o[3] = 255;
    }
  }
  return p;
}

std::vector<uint8_t> FpSideBySide(const std::vector<uint8_t>& a,
                                  const std::vector<uint8_t>& b) {
  // Each output row is a row of `a` followed by the same row of `b`, so row y starts at 2 * y *
  // row. Both inputs must be kFpSide square RGBA pictures.
  std::vector<uint8_t> out(a.size() * 2);
  const size_t row = kFpSide * 4;
  for (int y = 0; y < kFpSide; ++y) {
    std::copy_n(&a[y * row], row, &out[2 * y * row]);
    std::copy_n(&b[y * row], row, &out[2 * y * row + row]);
  }
  return out;
}

// Holds one input texture and one render target of the same size, so a drawn pixel can be compared
// with the picture pixel at the same index. Tables that a test writes live in a folder of its own
// until TearDown.
class MarloGlFilterPixelsTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // The base set-up can skip or fail, and the code below needs a working engine and device.
    if (IsSkipped() || HasFatalFailure())
      return;
    picture_ = FpPicture();
    input_ = engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888,
                                     {kFpSide, kFpSide, 1}),
        picture_.data());
    output_ = engine()->GetDevice()->NewRenderTarget({kFpSide, kFpSide, 1}, 2);
    // The process id keeps test processes that run at the same time from sharing, or deleting,
    // each other's tables.
    folder_ = std::filesystem::temp_directory_path() /
              ("marlo_filter_tables_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // The texture and target are released before the base fixture tears down, while the engine
    // they came from is still there.
    input_ = nullptr;
    output_ = nullptr;
    std::filesystem::remove_all(folder_);
    MarloGlEngineTest::TearDown();
  }

  // One frame of `component` over the picture; RGBA rows bottom-up.
  std::vector<uint8_t> Draw(SpriteComponent* component,
                            const Mat4& mvp = Mat4::Identity()) {
    // The pixels are read between Begin and End, while the target is still the one being drawn to.
    // Clearing the result cache afterwards ends the frame: a later call cannot pick up a skin mask
    // computed for this one.
    component->SetTexture(input_);
    output_->Begin();
    component->Draw(mvp);
    std::vector<uint8_t> pixels = ReadRgba(kFpSide, kFpSide);
    output_->End();
    engine()->GetRenderResultCache()->ClearResults();
    return pixels;
  }
  std::string Table(const std::string& name, const FpCell& cell) {
    const std::string path = (folder_ / name).string();
    EXPECT_TRUE(FpWritePng(path, FpMakeTable(cell)));
    return path;
  }
  void Snapshot(const std::string& name, const std::vector<uint8_t>& out) {
    WriteEffectSnapshot(name, FpSideBySide(picture_, out), 2 * kFpSide,
                        kFpSide);
  }

  std::vector<uint8_t> picture_;
  SharedRef<RHITexture2D> input_;
  SharedRef<RHIRenderTarget> output_;
  std::filesystem::path folder_;
};

// Each case writes a table, draws with it at full alpha, and compares with a lookup done on the
// CPU. Identity shows errors of layout or sampling, the swap shows mixed-up channels, and sepia
// makes each output depend on all three inputs.
TEST_F(MarloGlFilterPixelsTest, UserTablesMatchTheTrilinearLookup) {
  struct Case {
    const char* name;
    FpCell cell;
    int tolerance;
  } const kCases[] = {
      {"identity",
       [](double r, double g, double b, double* o) {
         o[0] = r, o[1] = g, o[2] = b;
       },
       1},
      {"swap_red_blue",
       [](double r, double g, double b, double* o) {
         o[0] = b, o[1] = g, o[2] = r;
       },
       2},
      {"sepia",
       [](double r, double g, double b, double* o) {
         // Bright colours exceed the range: white gives 1.351 * 255 = 344 in red, which
         // FpMakeTable stores as 255.
         o[0] = 0.393 * r + 0.769 * g + 0.189 * b;
         o[1] = 0.349 * r + 0.686 * g + 0.168 * b;
         o[2] = 0.272 * r + 0.534 * g + 0.131 * b;
       },
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto filter = CreateRef<BeautyFilterComponent>(engine(), nullptr);
    const std::string path = Table(std::string(c.name) + ".png", c.cell);
    filter->SetLutImage(path, false);
    filter->SetLutEnabled(true);
    filter->SetLutAlpha(1.f);
    // The picture is only pending at this point, since the upload waits for the draw; a pending
    // picture already counts as active.
    ASSERT_TRUE(filter->IsEnabled());
    const std::vector<uint8_t> out = Draw(filter.get());
    // The reference reads the stored table back instead of calling the cell function. Rounding and
    // clamping in the table, as for sepia's white, are then the same on both sides.
    const std::vector<uint8_t> table = FpReadPng(path);
    std::vector<uint8_t> expected(picture_.size());
    for (size_t i = 0; i < picture_.size(); i += 4) {
      double v[3];
      FpLookup(table, &picture_[i], false, v);
      for (int k = 0; k < 3; ++k)
        expected[i + k] = static_cast<uint8_t>(lround(v[k]));
      expected[i + 3] = 255;
    }
    EXPECT_TRUE(ComparePixels(std::string("lut_") + c.name, out, expected,
                              kFpSide, kFpSide, 4, c.tolerance));
    Snapshot(std::string("lut_") + c.name, out);
  }
  // The swap turns the red patch (row 0, column 3 of patches) blue.
  auto filter = CreateRef<BeautyFilterComponent>(engine(), nullptr);
  // The file was written by the second case of the loop above and is still in the folder.
  filter->SetLutImage((folder_ / "swap_red_blue.png").string(), false);
  filter->SetLutEnabled(true);
  filter->SetLutAlpha(1.f);
  const std::vector<uint8_t> out = Draw(filter.get());
  // Pixel (28, 4) is where the ramp adds nothing, so the input is exactly (255, 0, 0) and the swap
  // should give about (0, 0, 255).
  const uint8_t* red = &out[(4 * kFpSide + 28) * 4];
  EXPECT_LT(red[0], 10);
  EXPECT_GT(red[2], 240);

  // A picture that cannot be loaded: nothing bound, the slot inactive.
  filter->SetLutImage((folder_ / "missing.png").string(), false);
  // The same filter had a working table a moment ago, so this also checks that the draw drops the
  // old texture from unit 2 and does not go on using it.
  Draw(filter.get());
  EXPECT_FALSE(filter->IsLutSlotActive(1));
  EXPECT_FALSE(filter->GetTexture(2));
}

TEST_F(MarloGlFilterPixelsTest, WhiteningFollowsTheGeneratedToneCurve) {
  // No path is given here: enabling the whitening loads its built-in table.
  auto filter = CreateRef<BeautyFilterComponent>(engine(), nullptr);
  filter->SetWhiteningEnabled(true);
  filter->SetWhiteningAlpha(1.f);
  const std::vector<uint8_t> out = Draw(filter.get());
  std::vector<uint8_t> expected(picture_.size());
  for (size_t i = 0; i < picture_.size(); ++i) {
    // The curve is ln(1 + 2v) / ln 3 on values scaled to 0..1. It keeps 0 and 255 and lifts the
    // middle: 128 becomes 161. Every fourth byte is alpha and stays 255.
    expected[i] = (i % 4 == 3)
                      ? 255
                      : static_cast<uint8_t>(lround(
                            255 * log(1 + 2 * picture_[i] / 255.0) / log(3.0)));
  }
  // The curve is sampled at 64 levels and interpolated: ±3.
  EXPECT_TRUE(
      ComparePixels("whitening", out, expected, kFpSide, kFpSide, 4, 3));
  Snapshot("whitening", out);
}

TEST_F(MarloGlFilterPixelsTest, SaturationAndContrastFollowTheFormula) {
  // The Mat is a view on picture_ without a copy, so picture_ must outlive it and keep its
  // storage.
  cv::Mat source(kFpSide, kFpSide, CV_8UC4, picture_.data());
  cv::Mat hsv;
  cv::cvtColor(source, hsv, cv::COLOR_RGBA2RGB);
  cv::cvtColor(hsv, hsv, cv::COLOR_RGB2HSV);
  // Channel 1 of OpenCV's HSV is saturation; its mean over the picture is the base for the
  // direction check at the end of the loop.
  const double base_saturation = cv::mean(hsv)[1];
  for (float s : {0.5f, -0.5f}) {
    SCOPED_TRACE(s);
    const float k = 0.2f;
    auto filter = CreateRef<BeautyFilterComponent>(engine(), nullptr);
    filter->SetHsvSaturation(s);
    filter->SetHsvContrast(k);
    filter->SetHsvEnabled(true);
    std::vector<uint8_t> out = Draw(filter.get());
    std::vector<uint8_t> expected(picture_.size());
    for (size_t i = 0; i < picture_.size(); i += 4) {
      double c[3];
      for (int j = 0; j < 3; ++j)
        c[j] = picture_[i + j] / 255.0;
      // Saturation scales the distance from grey, then contrast scales the distance from 0.5. Pure
      // red with s = -0.5 and k = 0.2 has grey 0.299; red goes to 0.6495 and then 0.6794 (173),
      // green and blue to 0.1495 and then 0.0794 (20).
      const double grey = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
      for (int j = 0; j < 3; ++j) {
        double v = grey + (c[j] - grey) * (1 + s);
        v = (v - 0.5) * (1 + k) + 0.5;
        // Only the final value is clamped. Clamping between the two steps would change colours
        // that saturation pushes out of range and a negative contrast brings back.
        expected[i + j] =
            static_cast<uint8_t>(lround(std::clamp(v, 0.0, 1.0) * 255));
      }
      expected[i + 3] = 255;
    }
    EXPECT_TRUE(ComparePixels("hsv", out, expected, kFpSide, kFpSide, 4, 3));
    cv::Mat result(kFpSide, kFpSide, CV_8UC4, out.data());
    cv::cvtColor(result, hsv, cv::COLOR_RGBA2RGB);
    cv::cvtColor(hsv, hsv, cv::COLOR_RGB2HSV);
    // This check does not use the formula above, so a sign error made in both the shader and the
    // reference would still show.
    if (s > 0)
      EXPECT_GT(cv::mean(hsv)[1], base_saturation);
    else
      EXPECT_LT(cv::mean(hsv)[1], base_saturation);
    Snapshot(s > 0 ? "hsv_more" : "hsv_less", out);
  }
}

TEST_F(MarloGlFilterPixelsTest, SkinMaskFollowsTheTableAndRedGoesToSkin) {
  const std::string path =
      std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/lookups/skin_prob.png";
  const std::vector<uint8_t> table = FpReadPng(path);
  // FpLookup does not check its indices, so an unread table has to stop the test here.
  ASSERT_FALSE(table.empty()) << path;
  auto skin = SkinDetectionComponent::Create(engine());
  ASSERT_TRUE(skin);
  // Upside down and shrunk: the mask still covers the whole target.
  Mat4 odd = Mat4::MakeScale({0.5f, -0.5f, 1});
  const std::vector<uint8_t> mask = Draw(skin.get(), odd);
  std::vector<uint8_t> expected(picture_.size());
  for (size_t i = 0; i < picture_.size(); i += 4) {
    double v[3];
    FpLookup(table, &picture_[i], false, v);
    // The probability is taken from the table's red channel and expected in all three colour
    // channels of the mask, with opaque alpha.
    expected[i] = expected[i + 1] = expected[i + 2] =
        static_cast<uint8_t>(lround(v[0]));
    expected[i + 3] = 255;
  }
  EXPECT_TRUE(
      ComparePixels("skin_mask", mask, expected, kFpSide, kFpSide, 4, 2));
  Snapshot("skin_mask", mask);
  // The table is loaded once for the shared instance.
  const RHITexture2D* loaded = skin->GetSkinTable().get();
  // The helper cleared the frame's results after the first draw, but the table must survive that,
  // or each frame would load it again.
  Draw(skin.get());
  EXPECT_EQ(loaded, skin->GetSkinTable().get());

  // Reddening moves skin, not the blue patch.
  auto filter = CreateRef<BeautyFilterComponent>(engine(), nullptr);
  // No table and no saturation or contrast is set, so the reddening alone has to switch the filter
  // on.
  filter->SetSkinRed(1.f);
  const std::vector<uint8_t> out = Draw(filter.get());
  // Pixel (4, 0) holds the exact first patch, (224, 172, 140), whose red can still rise by 31
  // before it saturates.
  const uint8_t* skin_in = &picture_[(0 * kFpSide + 4) * 4];
  const uint8_t* skin_out = &out[(0 * kFpSide + 4) * 4];
  EXPECT_GT(skin_out[0], skin_in[0]);
  const uint8_t* blue_in = &picture_[(8 * kFpSide + 4) * 4];
  const uint8_t* blue_out = &out[(8 * kFpSide + 4) * 4];
  // Row 1 of patches, column 0: the blue patch.
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(blue_in[k], blue_out[k], 1) << k;
  Snapshot("skin_red", out);
}

TEST_F(MarloGlFilterPixelsTest, SkinResultsAreSharedPerFrameAndSize) {
  SharedRef<RenderResultCache>& cache = engine()->GetRenderResultCache();
  const SSize size{kFpSide, kFpSide, 0};
  // Same input, size and format: the second request must hand back the first one's target and not
  // draw another.
  auto a = cache->requestRenderResult<SkinDetectionComponent>(input_, size,
                                                              false, 2);
  auto b = cache->requestRenderResult<SkinDetectionComponent>(input_, size,
                                                              false, 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  // Doubling the size must give a separate target of that size, because a mask of the wrong size
  // cannot stand in for it.
  auto twice = cache->requestRenderResult<SkinDetectionComponent>(
      input_, {2 * kFpSide, 2 * kFpSide, 0}, false, 2);
  ASSERT_TRUE(twice);
  EXPECT_NE(a.get(), twice.get());
  EXPECT_EQ(2 * kFpSide, twice->GetTexture()->GetSize().width);
  // Results are kept per size, but a single detection component produced them all.
  EXPECT_EQ(1u, cache->components().size());
  // This test does not use the Draw helper, so it has to drop the frame's results itself.
  cache->ClearResults();
}

}  // namespace
}  // namespace marlo
