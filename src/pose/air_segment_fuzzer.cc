// Feeds random frames to segmentation contexts over each test model and
// over none: sizes 0, 1, odd and large, rotations valid and not, both
// modes and flags. The answer is 0 or 1, a mask never larger than the
// caller's buffer, and no access outside it (the buffers are exactly
// sized, so the address sanitizer sees any).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pose/air_segment.h"
#include "pose/testing/segment_models.h"

namespace {

std::vector<void*>& Contexts() {
  static std::vector<void*> contexts = [] {
    char folder[] = "/tmp/pose_segment_fuzzer_XXXXXX";
    if (!mkdtemp(folder))
      std::abort();
    const std::vector<uint8_t> models[] = {
        pose_testing::TinySegmenter(16, 12),
        pose_testing::StridedSegmenter(16, 16),
        pose_testing::SingleChannelModel(8, 8),
        pose_testing::UnboundedSegmenter(12, 16),
    };
    std::vector<void*> made;
    for (const auto& model : models) {
      pose_testing::WriteModel(folder, 0, model);
      for (bool skip : {false, true})
        made.push_back(air_create_context(0, folder, skip));
    }
    made.push_back(air_create_context(7, folder, true));
    return made;
  }();
  // Destroyed at exit, so the leak check at the end sees none of them.
  static struct Owner {
    ~Owner() {
      for (void* ctx : contexts)
        air_destroy_context(ctx);
    }
  } owner;
  return contexts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8)
    return 0;
  static const int kRotations[] = {0, 90, 180, 270, 45, -90, 360, 1};
  static const int kSizes[] = {0, 1, 2, 3, 7, 16, 33, 301, -1};
  std::vector<void*>& contexts = Contexts();
  void* ctx = contexts[data[0] % contexts.size()];
  const int w = data[1] < 200 ? kSizes[data[1] % 9] : data[1] - 190;
  const int h = data[2] < 200 ? kSizes[data[2] % 9] : data[2] - 190;
  const int rotation = kRotations[data[3] % 8];
  const int mode = data[4] % 3;
  const bool full = data[5] & 1;
  const size_t pixels = w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0;
  std::vector<uint8_t> frame(pixels * 3 + 1);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = data[6 + i % (size - 6)];
  // Room for the frame's mask, or for the largest model mask (16 x 16).
  const size_t room = pixels > 256 ? pixels : 256;
  std::vector<uint8_t> mask(room);
  int outW = -1, outH = -1;
  const int code = air_feed_frame(ctx, frame.data(), w, h, rotation, full, outW,
                                  outH, mask.data(), mode);
  if (code != 0 && code != 1)
    std::abort();
  if (code == 0 &&
      (outW < 0 || outH < 0 || static_cast<size_t>(outW) * outH > room))
    std::abort();
  return 0;
}
