/*
 * Builds synthetic people, paints them into pose-network maps and wraps such maps in a model that
 * returns them as its output. Standing gives the joint positions, MakeMaps turns them into 56
 * planes, and ConstantMapModel bakes those planes into a graph that WriteFile can store. The maps
 * are laid out plane by plane and row by row throughout, so the W and H given to MakeMaps must be
 * the ow and oh given to the model.
 */
#include "pose/testing/pose_maps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ulmo/testing/model_builder.h"

namespace pose_testing {

namespace {

// Each row is {joint a, joint c, plane of the x component, plane of the y component}. The planes
// run from 18 to 55, each used once, right after the 18 joint planes.
constexpr int kLimbs[19][4] = {
    {1, 2, 30, 31},   {1, 5, 38, 39},  {2, 3, 32, 33},   {3, 4, 34, 35},
    {5, 6, 40, 41},   {6, 7, 42, 43},  {1, 8, 18, 19},   {8, 9, 20, 21},
    {9, 10, 22, 23},  {1, 11, 24, 25}, {11, 12, 26, 27}, {12, 13, 28, 29},
    {1, 0, 46, 47},   {0, 14, 48, 49}, {14, 16, 52, 53}, {0, 15, 50, 51},
    {15, 17, 54, 55}, {2, 16, 36, 37}, {5, 17, 44, 45},
};

}  // namespace

Body Standing(float cx, float top) {
  // Offsets from (cx, top): nose, neck, right arm, left arm, right leg,
  // left leg, eyes, ears.
  static const float kX[18] = {0,  0,  -3, -4, -4, 3,  4, 4,  -2,
                               -2, -2, 2,  2,  2,  -1, 1, -2, 2};
  static const float kY[18] = {2,  4,  4,  8,  12, 4, 8, 12, 12,
                               17, 22, 12, 17, 22, 1, 1, 2,  2};
  Body b;
  for (int j = 0; j < 18; ++j) {
    b.x[j] = cx + kX[j];
    b.y[j] = top + kY[j];
    b.visible[j] = true;
  }
  return b;
}

std::vector<float> MakeMaps(const std::vector<Body>& people, int W, int H) {
  std::vector<float> maps(static_cast<size_t>(56) * W * H, 0.0f);
  const size_t plane = static_cast<size_t>(W) * H;
  for (const Body& b : people) {
    for (int j = 0; j < 18; ++j) {
      if (!b.visible[j])
        continue;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const float dx = x - b.x[j], dy = y - b.y[j];
          const float g = std::exp(-(dx * dx + dy * dy) / (2 * 1.5f * 1.5f));
          // With W = 20 and H = 32 a plane has 640 values, so joint 1 at (10, 8) peaks at index
          // 640 + 8 * 20 + 10 = 810. Taking the larger value keeps the peak at 1 where blobs
          // overlap; a sum could exceed it.
          float& v = maps[j * plane + y * W + x];
          v = std::max(v, g);
        }
      }
    }
    for (const auto& limb : kLimbs) {
      const int a = limb[0], c = limb[1];
      if (!b.visible[a] || !b.visible[c])
        continue;
      const float dx = b.x[c] - b.x[a], dy = b.y[c] - b.y[a];
      const float len = std::sqrt(dx * dx + dy * dy);
      // Two joints on one spot give no direction, and the division below would be by zero.
      if (len <= 0)
        continue;
      const float ux = dx / len, uy = dy / len;
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const float px = x - b.x[a], py = y - b.y[a];
          const float along = px * ux + py * uy;
          const float across = std::fabs(px * uy - py * ux);
          // For a limb from (6, 12) to (6, 16), ux = 0 and uy = 1, so columns 5 to 7 of rows 12 to
          // 16 are painted. Where two people's fields meet, the later person's values replace the
          // earlier ones.
          if (along < -0.5f || along > len + 0.5f || across > 1.0f)
            continue;
          maps[limb[2] * plane + y * W + x] = ux;
          maps[limb[3] * plane + y * W + x] = uy;
        }
      }
    }
  }
  return maps;
}

std::vector<uint8_t> ConstantMapModel(int iw,
                                      int ih,
                                      const std::vector<float>& maps,
                                      int ow,
                                      int oh) {
  using Ulmo::OpParameter;
  using Ulmo::OpType;
  Ulmo::testkit::ModelBuilder b;
  b.setStatic();
  auto binary = [](int kind) {
    Ulmo::BinaryOpParamsT p;
    p.opType = kind;
    return Ulmo::testkit::makeParam(OpParameter::BinaryOpParams, p);
  };
  const int x = b.addInput("x", {1, 3, ih, iw}, 1, 0);
  const int view = b.addTensor("view");
  const int copied = b.addTensor("copied");
  const int zero = b.addConst("zero", {1}, {0.0f});
  const int table = b.addConst("maps", {1, 56, oh, ow}, maps);
  const int zeroed = b.addTensor("zeroed");
  const int y = b.addTensor("y");
  b.addOp(OpType::Raster, "raster", {view}, {copied});
  b.addOp(OpType::BinaryOp, "mul", {copied, zero}, {zeroed}, binary(2));
  b.addOp(OpType::BinaryOp, "add", {zeroed, table}, {y}, binary(0));
  b.addOutputName("y");
  b.addTensorInfo(x, {1, 3, ih, iw});
  b.addTensorInfo(view, {1, 56, oh, ow});
  // Every output plane reads the same strided samples of input channel 0.
  const int sx = std::max(iw / ow, 1), sy = std::max(ih / oh, 1);
  // From 160 x 256 down to 20 x 32 both steps are 8, so output pixel (3, 2) reads input offset 2 *
  // 8 * 160 + 3 * 8 = 2584.
  b.addRegion(view, x, 0, {0, sy * iw, sx}, 0, {oh * ow, ow, 1}, {56, oh, ow});
  b.addTensorInfo(copied, {1, 56, oh, ow});
  b.addTensorInfo(zero, {1});
  b.addTensorInfo(table, {1, 56, oh, ow});
  b.addTensorInfo(zeroed, {1, 56, oh, ow});
  b.addTensorInfo(y, {1, 56, oh, ow});
  return b.finish();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered bytes may fail only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace pose_testing
