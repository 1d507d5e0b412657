// libFuzzer target for the body reshaping: random key points (any
// position, accuracy and missing joint), random parameters and frame sizes,
// a few frames in a row so that the holds against earlier passes run. Each
// pass must end without an endless loop and with a well-formed mesh:
// indices below the vertex count, positions in -1..1, texture coordinates
// in 0..1, nothing NaN.
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "marlo/algorithm/body_shape_processor.h"

namespace {

using marlo::algorithm::BodyShapeProcessor;

void CheckReshapeMesh(const std::vector<int16_t>& idx,
                      const std::vector<float>& tex,
                      const std::vector<float>& pos) {
  if (tex.size() != pos.size() || idx.size() % 3 != 0)
    abort();
  const size_t n = pos.size() / 2;
  for (int16_t i : idx) {
    if (i < 0 || static_cast<size_t>(i) >= n)
      abort();
  }
  for (size_t i = 0; i < pos.size(); ++i) {
    if (!(pos[i] >= -1 && pos[i] <= 1) || !(tex[i] >= 0 && tex[i] <= 1))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kFrame = 1 + 8 * 4 + 18 * 3 * 2;
  if (size < 4 + kFrame)
    return 0;
  const int width = 1 + (data[0] | (data[1] & 7) << 8);
  const int height = 1 + (data[2] | (data[3] & 7) << 8);
  data += 4;
  size -= 4;
  BodyShapeProcessor p;
  std::vector<int16_t> idx;
  std::vector<float> tex, pos;
  for (int frame = 0; size >= kFrame && frame < 6; ++frame) {
    const bool no_flip = data[0] & 1;
    float params[8];
    memcpy(params, data + 1, sizeof(params));
    const uint8_t* pts = data + 1 + sizeof(params);
    std::vector<int32_t> input{1};
    for (int k = 0; k < 18; ++k) {
      int16_t x, y;
      memcpy(&x, pts + 6 * k, 2);
      memcpy(&y, pts + 6 * k + 2, 2);
      input.push_back(x);
      input.push_back(y);
      input.push_back(pts[6 * k + 4] % 3);
    }
    // Each pass as the algorithm runs it: only its own parameters.
    const int kPassTypes[4][5] = {
        {0, 1, 2, 3, -1}, {4, 5, -1}, {6, -1}, {7, -1}};
    for (const auto& types : kPassTypes) {
      float pass[8] = {};
      for (int t : types) {
        if (t < 0)
          break;
        pass[t] = std::isfinite(params[t]) ? params[t] : 0;
      }
      p.TrackPoints(input, no_flip, width, height);
      p.RunPass(pass, idx, tex, pos);
      CheckReshapeMesh(idx, tex, pos);
    }
    data += kFrame;
    size -= kFrame;
  }
  return 0;
}
