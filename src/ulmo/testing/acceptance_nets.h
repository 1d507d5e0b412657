// Layer tables of synthetic nets with the interfaces of the models the
// system loads (no model file is used): a hair mask, a face-shape
// regressor, a pose net and a U-net-shaped portrait mask. Each takes its
// input extents, so tests run them small and benchmarks at full size.
#ifndef ULMO_TESTING_ACCEPTANCE_NETS_H_
#define ULMO_TESTING_ACCEPTANCE_NETS_H_

#include <vector>

#include "ulmo/testing/layer_table.h"

namespace Ulmo {
namespace testkit {

struct AcceptanceNet {
  const char* name;
  std::vector<int> input;  // {1, 3, H, W}, or {1, 215} for the face shape
  std::vector<Layer> layers;
};

// {1,3,H,W} -> {1,1,H/4,W/4}; H and W multiples of 8 (full size 224).
AcceptanceNet hairNet(int height, int width);
// {1,215} -> {1,64}.
AcceptanceNet faceShapeNet();
// {1,3,H,W} -> 56 planes at H/8 x W/8; multiples of 8 (full size 320x192).
AcceptanceNet poseNet(int height, int width);
// {1,3,H,W} -> {1,1,H,W}; multiples of 4 (full size 256).
AcceptanceNet unetNet(int height, int width);

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_ACCEPTANCE_NETS_H_
