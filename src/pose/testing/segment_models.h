// Small segmentation models for the runtime's tests, benchmark and fuzzer
// (no trained weights): static models whose mask channel (output channel 1)
// is sigmoid(input channel 0 - 128), computed by a 1x1 convolution.
//
//   std::vector<uint8_t> bytes = pose_testing::TinySegmenter(32, 24);
//   pose_testing::WriteModel(folder, 0, bytes);   // folder + "/bokeh_b.ulmo"
//
// Model input channel 0 is the frame's third byte (the runtime feeds B, G,
// R), so a frame whose third byte is 255 on some pixels marks them as
// foreground and 0 as background.
#ifndef POSE_TESTING_SEGMENT_MODELS_H_
#define POSE_TESTING_SEGMENT_MODELS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace pose_testing {

// Input (1, 3, height, width) -> output (1, 2, height, width); both
// channels of the output are sigmoid(input channel 0 - 128).
std::vector<uint8_t> TinySegmenter(int width, int height);

// Input (1, 1, height, width) -> output (1, 2, height, width): a model the
// runtime must refuse (not 3 channels).
std::vector<uint8_t> SingleChannelModel(int width, int height);

// Input (1, 3, height, width) -> output (1, 2, height / 2, width / 2):
// the tiny segmenter on every second pixel of every second row.
std::vector<uint8_t> StridedSegmenter(int width, int height);

// The tiny segmenter without the sigmoid: output channel 1 is input
// channel 0 - 128, far outside [0, 1] (masks must clamp, not wrap).
std::vector<uint8_t> UnboundedSegmenter(int width, int height);

// Writes `model` as the file the runtime loads for `type` into `folder`.
bool WriteModel(const std::string& folder,
                int type,
                const std::vector<uint8_t>& model);

}  // namespace pose_testing

#endif  // POSE_TESTING_SEGMENT_MODELS_H_
