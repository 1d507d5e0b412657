/*
 * Compares two pictures value by value and, when a difference exceeds the tolerance, saves both
 * and an amplified difference picture, naming the files in the failure message. A separate
 * function saves pictures read back from GL when an environment variable names a folder. Both use
 * one PNG writer that widens its input to RGBA. A PNG that cannot be written does not change the
 * comparison's result; its path is just left out.
 */
#include "marlo/testing/pixel_compare.h"

#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

namespace marlo {
namespace {

// As RGBA: one channel as grey, two as red and green.
bool WriteRgbaPng(const std::string& path,
                  const std::vector<uint8_t>& pixels,
                  int width,
                  int height,
                  int channels) {
  // Filling with 255 leaves alpha opaque when the source has fewer than four channels. A
  // two-channel pixel (10, 20) ends as (10, 20, 0, 255).
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 255);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    for (int c = 0; c < 4 && c < channels; ++c)
      rgba[i * 4 + c] = pixels[i * channels + c];
    if (channels == 1)
      rgba[i * 4 + 1] = rgba[i * 4 + 2] = pixels[i];
    if (channels == 2)
      rgba[i * 4 + 2] = 0;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // The row stride of 0 tells libpng to work it out from width and format, which suits tightly
  // packed rows.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgba.data(),
                                          0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

}  // namespace

std::string WriteEffectSnapshot(const std::string& name,
                                const std::vector<uint8_t>& rgba_bottom_up,
                                int width,
                                int height) {
  const char* folder = getenv("TAVO_EFFECT_SNAPSHOTS");
  const size_t row = static_cast<size_t>(width) * 4;
  // The size must match exactly, since the row copies below index by width and height alone.
  if (!folder || !*folder || rgba_bottom_up.size() != row * height)
    return std::string();
  std::error_code error;
  // This overload reports through the error code instead of throwing; a folder that could not be
  // made shows up as a failed write.
  std::filesystem::create_directories(folder, error);
  std::vector<uint8_t> top_down(rgba_bottom_up.size());
  for (int y = 0; y < height; ++y) {
    // With height 4, output row 0 is input row 3.
    std::copy_n(&rgba_bottom_up[(height - 1 - y) * row], row,
                &top_down[y * row]);
  }
  const std::string path = std::string(folder) + "/" + name + ".png";
  return WriteRgbaPng(path, top_down, width, height, 4) ? path : std::string();
}

::testing::AssertionResult ComparePixels(const std::string& name,
                                         const std::vector<uint8_t>& actual,
                                         const std::vector<uint8_t>& expected,
                                         int width,
                                         int height,
                                         int channels,
                                         int tolerance) {
  const size_t size = static_cast<size_t>(width) * height * channels;
  // Checked before any value is read, as the loop and the PNG writer index up to this size.
  if (actual.size() != size || expected.size() != size) {
    return ::testing::AssertionFailure()
           << name << ": sizes " << actual.size() << " and " << expected.size()
           << ", want " << size;
  }
  std::vector<uint8_t> diff(size, 0);
  int worst = 0;
  size_t worst_at = 0, over = 0;
  for (size_t i = 0; i < size; ++i) {
    const int d = abs(int(actual[i]) - int(expected[i]));
    // Small differences are made visible: 1 becomes 4 and 63 becomes 252. From 64 the product
    // would no longer fit a byte, so it is held at 255.
    diff[i] = static_cast<uint8_t>(d > 63 ? 255 : d * 4);
    if (d > tolerance)
      ++over;
    // Strictly greater, so the first of several equal worst values is reported.
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
  }
  if (over == 0)
    return ::testing::AssertionSuccess();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = name;
  // The test info is null outside a running test, and then the name alone is used. Otherwise the
  // prefix keeps files of different tests apart.
  if (info)
    stem =
        std::string(info->test_suite_name()) + "." + info->name() + "." + name;
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::current_path(ec) / "marlo_pixels";
  std::filesystem::create_directories(dir, ec);
  auto result = ::testing::AssertionFailure();
  // The index counts channel values, not pixels: with four channels and width 4, index 5 is pixel
  // 1, channel 1, at x 1, y 0.
  result << name << ": " << over << " values differ by more than " << tolerance
         << "; worst " << worst << " at pixel " << worst_at / channels
         << " channel " << worst_at % channels << " (x "
         << (worst_at / channels) % width << ", y "
         << (worst_at / channels) / width << ")";
  for (const auto& [suffix, pixels] :
       {std::pair<const char*, const std::vector<uint8_t>*>{"actual", &actual},
        {"expected", &expected},
        {"diff", &diff}}) {
    const std::string path = (dir / (stem + "." + suffix + ".png")).string();
    if (WriteRgbaPng(path, *pixels, width, height, channels))
      result << "\n  " << suffix << ": " << path;
  }
  return result;
}

}  // namespace marlo
