// libFuzzer target for the segmentation job's geometry, through the runtime
// double: frame size, input and output angles, the output rectangle with
// its offsets and scales, the padding and the render flip. A frame is
// either refused or publishes a mask that fits the rotated frame; nothing
// reads or writes outside a buffer.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/air_segment_double.h"
#include "marlo/engine/logger.h"

namespace {

using namespace marlo::algorithm;  // NOLINT

constexpr int64_t kAngles[] = {0, 90, 180, 270, -90, 45};
constexpr size_t kHeader = 8 + 6 * sizeof(float);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    marlo::SetMinLogLevelForTesting(7);
    return true;
  }();
  (void)quiet;
  if (size < kHeader)
    return 0;
  const int w = static_cast<int8_t>(data[0]) * 3;  // negative ones too
  const int h = static_cast<int8_t>(data[1]) * 3;
  const int64_t in_angle = kAngles[data[2] % 6];
  const int64_t out_angle = kAngles[data[3] % 6];
  const int padding = static_cast<int8_t>(data[4]) % 6;
  const bool flip_y = data[5] & 1;
  float f[6];
  memcpy(f, data + 8, sizeof(f));

  auto alg = marlo::CreateRef<AlgEngine>(nullptr);
  alg->SetBizFactoryForTesting(
      AlgAISegment::kBizType, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAISegment>(e, AirSegmentDouble::Api());
      });
  alg->render_flip_y = flip_y;
  AlgRenderInfo info;
  info.out_rect = marlo::Rect(f[0], f[1], f[2], f[3]);
  info.x_offset = f[4];
  info.y_offset = f[5];
  info.x_scale = static_cast<float>(data[6] % 4);
  info.y_scale = static_cast<float>(data[7] % 4);
  alg->SetRenderInfoForTesting(info);
  int owner = 0;
  marlo::SharedRef<SegmentData> last;
  alg->RegisterFunc(marlo::CreateRef<AlgAiSegmentFunc>(
      nullptr, &owner,
      [&last](const marlo::SharedRef<SegmentData>& r) { last = r; }));
  auto* seg = static_cast<AlgAISegment*>(
      alg->GetAlgorithm(AlgAISegment::kBizType).get());
  if (!seg)
    return 0;
  seg->foreground_padding = padding;
  std::vector<uint8_t> pixels(
      static_cast<size_t>(w > 0 ? w : 1) * (h > 0 ? h : 1) * 3, 7);
  auto input = marlo::CreateRef<AlgInputData>(nullptr, pixels.data(),
                                              AlgSize{w, h, 0}, kAlgImageRGB, 0,
                                              in_angle, 0.f, out_angle, 0, 4);
  seg->Process(input, false);
  if (last) {
    const bool sideways = in_angle == 90 || in_angle == 270;
    const int wr = sideways ? h : w;
    const int hr = sideways ? w : h;
    if (last->mask_size.width <= 0 || last->mask_size.height <= 0 ||
        last->mask_size.width > wr || last->mask_size.height > hr) {
      __builtin_trap();
    }
  }
  alg->UnRegisterFunc(&owner);
  return 0;
}
