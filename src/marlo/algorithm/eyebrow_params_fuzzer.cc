// libFuzzer target for the eyebrow parameter reader. The first two bytes
// give the whole face's triangle count; the rest is the file, written into
// a temporary folder and read from there. Values that are accepted hold 52
// coordinates and 26 triangle numbers below that count.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_eyebrow_deform.h"

using marlo::algorithm::AlgEyebrowDeform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  static const struct Scratch {
    Scratch()
        : path("/tmp/marlo_eyebrow_fuzz_" + std::to_string(getpid()) + ".txt") {
    }
    ~Scratch() { unlink(path.c_str()); }
    std::string path;
  } scratch;
  const size_t triangles = data[0] | (data[1] << 8);
  std::ofstream(scratch.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data + 2), size - 2);
  std::ifstream in(scratch.path, std::ios::binary);
  const AlgEyebrowDeform::ParamValues values =
      AlgEyebrowDeform::ReadParamValues(in,
                                        AlgEyebrowDeform::kControlPointCount);
  std::vector<float> points;
  std::vector<int16_t> numbers;
  if (!AlgEyebrowDeform::AcceptParamValues(values, triangles, &points,
                                           &numbers)) {
    if (!points.empty() || !numbers.empty())
      abort();
    return 0;
  }
  if (points.size() != 52 || numbers.size() != 26)
    abort();
  for (float p : points) {
    if (!std::isfinite(p))
      abort();
  }
  for (int16_t t : numbers) {
    if (t < 0 || static_cast<size_t>(t) >= triangles)
      abort();
  }
  return 0;
}
