#include "ulmo/testing/acceptance_nets.h"

namespace Ulmo {
namespace testkit {

using L = Layer;

AcceptanceNet hairNet(int height, int width) {
  // Strided stem, depthwise-separable blocks down to 1/8, a bilinear
  // upsampling joined with the 1/4 features, a 3x3 head and a sigmoid.
  return {"hair",
          {1, 3, height, width},
          {
              L::conv(16, 3, 2, 1),      // 0: 1/2
              L::relu6(),                // 1
              L::depthwise(3, 1, 1, 2),  // 2
              L::conv(24, 1, 1, 0),      // 3
              L::relu6(),                // 4
              L::depthwise(3, 2, 1),     // 5: 1/4
              L::conv(32, 1, 1, 0, 2),   // 6
              L::depthwise(3, 2, 1, 2),  // 7: 1/8
              L::conv(32, 1, 1, 0, 2),   // 8
              L::interp(2, 2),           // 9: 1/4
              L::concat({9, 6}),         // 10: 64 channels
              L::conv(16, 3, 1, 1, 2),   // 11
              L::conv(1, 1, 1, 0),       // 12
              L::sigmoid(),              // 13
          }};
}

AcceptanceNet faceShapeNet() {
  return {"face_shape",
          {1, 215},
          {
              L::innerProduct(128),
              L::prelu(),
              L::innerProduct(128),
              L::prelu(),
              L::innerProduct(64),
          }};
}

AcceptanceNet poseNet(int height, int width) {
  // A stem and two pooled stages, then a heat-map head (1x1) and a
  // limb-field head (3x3) concatenated into 56 planes.
  return {"pose",
          {1, 3, height, width},
          {
              L::conv(16, 3, 2, 1, 1),         // 0: 1/2
              L::maxPool(2, 2),                // 1: 1/4
              L::conv(32, 3, 1, 1, 1),         // 2
              L::conv(32, 1, 1, 0, 1),         // 3
              L::avgPool(2, 2),                // 4: 1/8
              L::conv(48, 3, 1, 1, 1),         // 5
              L::conv(19, 1, 1, 0),            // 6: heat maps
              L::conv(37, 3, 1, 1).from({5}),  // 7: limb fields
              L::concat({6, 7}),               // 8: 56 planes
          }};
}

AcceptanceNet unetNet(int height, int width) {
  // Encoder with max pooling, decoder with bilinear then nearest
  // upsampling and skip concatenations, a one-channel sigmoid mask.
  return {"unet",
          {1, 3, height, width},
          {
              L::conv(8, 3, 1, 1, 1),   // 0: full
              L::maxPool(2, 2),         // 1: 1/2
              L::conv(16, 3, 1, 1, 1),  // 2
              L::maxPool(2, 2),         // 3: 1/4
              L::conv(32, 3, 1, 1, 1),  // 4
              L::conv(32, 3, 1, 1, 1),  // 5
              L::interp(2, 2),          // 6: 1/2
              L::concat({6, 2}),        // 7: 48 channels
              L::conv(16, 3, 1, 1, 1),  // 8
              L::interp(2, 1),          // 9: full, nearest
              L::concat({9, 0}),        // 10: 24 channels
              L::conv(8, 3, 1, 1, 1),   // 11
              L::conv(1, 1, 1, 0),      // 12
              L::sigmoid(),             // 13
          }};
}

}  // namespace testkit
}  // namespace Ulmo
