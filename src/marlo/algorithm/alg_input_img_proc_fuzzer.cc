// libFuzzer target for the frame conversion: a frame description (format,
// width, height, stride padding, angles, flip, switches) and pixel bytes.
// The pixels sit in a buffer of exactly the bytes the description spans,
// so any read past the frame is caught. A frame is either converted to an
// RGB image of the size the divisor gives, or left exactly as it was; no
// exception leaves Process.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "marlo/algorithm/alg_input_data.h"
#include "marlo/algorithm/alg_input_img_proc.h"
#include "marlo/engine/logger.h"

namespace {

using marlo::algorithm::AlgInputData;
using marlo::algorithm::AlgInputImageProcessor;
using marlo::algorithm::AlgSize;

// Known formats and two that are not (0 and the grey of 2vuy buffers).
constexpr uint8_t kFormats[] = {1, 2, 4, 28, 29, 30, 33, 0};
constexpr int64_t kAngles[] = {0, 90, 180, 270, -90, 45, 360, 450};
constexpr size_t kHeader = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    marlo::SetMinLogLevelForTesting(7);
    return true;
  }();
  (void)quiet;
  if (size < kHeader)
    return 0;
  const uint8_t format = kFormats[data[0] % sizeof(kFormats)];
  // Up to 1023 × 1023: every divisor and both sides of 360 are reached.
  const int width = ((data[1] << 8) | data[2]) % 1024;
  const int height = ((data[3] << 8) | data[4]) % 1024;
  const int padding = data[5] % 64;
  const int64_t input_angle = kAngles[data[6] % 8];
  const int64_t output_angle = kAngles[(data[6] >> 3) % 8];
  const int64_t flip = data[7] % 4;
  const bool upright = data[8] & 1;
  const bool power_saving = data[8] & 2;
  const bool packed = data[8] & 4;
  const int bpp = format == 1 || format == 2 ? 4 : format == 4 ? 3 : 1;
  const int stride = packed ? 0 : width * bpp + padding;
  if (stride > 0xFFFF)
    return 0;  // the description keeps strides in 16 bits

  const size_t bytes =
      AlgInputImageProcessor::SourceBytes(format, width, height, stride);
  // A frame that cannot be converted still gets what the fuzzer gave.
  std::vector<uint8_t> pixels(bytes ? bytes : size - kHeader);
  for (size_t i = 0; i < pixels.size() && size > kHeader; ++i)
    pixels[i] = data[kHeader + i % (size - kHeader)];

  static AlgInputImageProcessor* processor = [] {
    auto* p = new AlgInputImageProcessor();
    p->Acquire();
    return p;
  }();
  marlo::SharedRef<AlgInputData> input(new AlgInputData(
      pixels.data(), AlgSize{width, height, 0}, format,
      static_cast<uint16_t>(stride), input_angle, 0.f, output_angle, flip, 4));
  processor->Process(input, upright, power_saving);

  const AlgSize* out = input->GetSize();
  if (input->GetImgFormat() == 4 && input->GetData() != pixels.data()) {
    if (out->width <= 0 || out->height <= 0 || input->GetStride() != 0)
      abort();
    // Every converted byte is readable.
    volatile uint8_t sink = 0;
    const size_t converted = size_t(out->width) * out->height * 3;
    for (size_t i = 0; i < converted; i += 4096)
      sink = sink + input->GetData()[i];
    sink = sink + input->GetData()[converted - 1];
  } else if (input->GetData() != pixels.data() || out->width != width ||
             out->height != height || input->GetImgFormat() != format ||
             input->GetStride() != stride) {
    abort();  // refused, yet changed
  }
  return 0;
}
