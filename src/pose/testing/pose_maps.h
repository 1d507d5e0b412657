// Network outputs and models for the pose engine's tests, benchmark and
// fuzzer (no trained model): heat maps with Gaussian blobs per visible
// joint and unit affinity fields along the limbs, and "constant-map" models
// whose output is a fixed map set whatever the frame.
//
//   std::vector<pose_testing::Body> people = {pose_testing::Standing(10, 4)};
//   std::vector<float> maps = pose_testing::MakeMaps(people, 20, 32);
//   std::vector<uint8_t> model = pose_testing::ConstantMapModel(160, 256,
//                                                               maps, 20, 32);
#ifndef POSE_TESTING_POSE_MAPS_H_
#define POSE_TESTING_POSE_MAPS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pose_testing {

// 18 joints in heat-map pixels; a joint with visible false gets no blob.
struct Body {
  std::array<float, 18> x{};
  std::array<float, 18> y{};
  std::array<bool, 18> visible{};
};

// An upright person about 9 x 22 map pixels whose neck is at (cx, top + 4).
Body Standing(float cx, float top);

// 56 planes of W x H: blobs of sigma 1.5 and peak 1 (channels 0-17) and
// 2 px wide unit fields along the 19 limbs between visible joints.
std::vector<float> MakeMaps(const std::vector<Body>& people, int W, int H);

// Input (1, 3, ih, iw) -> output (1, 56, oh, ow) equal to `maps` (every
// input pixel is multiplied by 0 first, so the frame does not matter).
std::vector<uint8_t> ConstantMapModel(int iw,
                                      int ih,
                                      const std::vector<float>& maps,
                                      int ow,
                                      int oh);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace pose_testing

#endif  // POSE_TESTING_POSE_MAPS_H_
