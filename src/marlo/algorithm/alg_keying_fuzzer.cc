// libFuzzer target for the two keying analyses: frame size (0 and under
// 2 × 2 included), split level, blue flag, colour and tolerance (any float,
// NaN and infinities too) and the pixels. A frame is skipped or measured;
// the gain is at least 1 and finite, every colour-range value finite and
// the probability within 0..1; nothing reads outside the frame.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/engine/logger.h"

namespace {

using marlo::algorithm::AlgColorRangeCutoutTask;
using marlo::algorithm::AlgGreenScreen;
using marlo::algorithm::ColorRangeCutoutAlgData;

constexpr size_t kHeader = 4 + 3 * sizeof(float);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    marlo::SetMinLogLevelForTesting(7);
    return true;
  }();
  (void)quiet;
  if (size < kHeader)
    return 0;
  // Up to 300 a side: the colour range's resize starts above 240.
  const int w = (data[0] | (data[1] & 1) << 8) % 301;
  const int h = (data[2] | (data[3] & 1) << 8) % 301;
  const bool blue = data[1] & 2;
  float f[3];
  memcpy(f, data + 4, sizeof(f));
  // The pixels repeat the rest of the input; a frame exactly as large.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  const uint8_t* rest = data + kHeader;
  const size_t n = size - kHeader;
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = n ? rest[i % n] : static_cast<uint8_t>(i);
  const uint8_t* pixels = px.empty() ? nullptr : px.data();

  const float gain = AlgGreenScreen::EstimateKeyGain(pixels, blue, w, h, f[0]);
  if (!(gain >= 1.f) || !isfinite(gain))
    abort();
  ColorRangeCutoutAlgData r;
  AlgColorRangeCutoutTask::EstimateBackground(pixels, h, w, &r, f[1], f[2]);
  for (float v :
       {r.hue, r.saturation, r.value, r.hue_low, r.hue_high, r.saturation_low,
        r.saturation_high, r.value_low, r.value_high, r.probability}) {
    if (!isfinite(v))
      abort();
  }
  if (r.probability < 0.f || r.probability > 1.f ||
      r.saturation_low > r.saturation_high || r.value_low > r.value_high)
    abort();
  return 0;
}
