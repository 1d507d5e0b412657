// Test support: compares two pictures channel by channel within a
// tolerance; on failure writes actual, expected and difference PNGs into
// marlo_pixels/ under the working directory (the test's output folder
// under ctest) and names them in the failure message.
//
//   EXPECT_TRUE(ComparePixels("downscale", actual, expected, 64, 64, 4, 1));
#ifndef MARLO_TESTING_PIXEL_COMPARE_H_
#define MARLO_TESTING_PIXEL_COMPARE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marlo {

::testing::AssertionResult ComparePixels(const std::string& name,
                                         const std::vector<uint8_t>& actual,
                                         const std::vector<uint8_t>& expected,
                                         int width,
                                         int height,
                                         int channels,
                                         int tolerance);

// With TAVO_EFFECT_SNAPSHOTS=<folder> set, writes an RGBA picture read back
// from GL (rows bottom-up) as <folder>/<name>.png, top row first, for a
// person to look at. The path written, "" when unset or not written.
std::string WriteEffectSnapshot(const std::string& name,
                                const std::vector<uint8_t>& rgba_bottom_up,
                                int width,
                                int height);

}  // namespace marlo

#endif  // MARLO_TESTING_PIXEL_COMPARE_H_
