// libFuzzer target for the hair crop: face rectangles and frame sizes go
// through the face tracking into a box, and the box cuts the frame for the
// network (a small model of landed operators with the real one's shapes,
// written once, so the mask is scaled back and placed on every run). No read
// or write leaves the frame or the mask, and no OpenCV exception escapes.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_hair_recolor.h"
#include "marlo/algorithm/testing/hair_test_model.h"
#include "marlo/engine/logger.h"

namespace {

using marlo::Rect;
using marlo::Vec3;
using marlo::algorithm::AlgHairRecolor;
using marlo::algorithm::HairSegModel;

std::string ModelFile() {
  static const float kWeights[3] = {0.8f, -0.6f, 0.5f};
  const std::string path =
      "/tmp/marlo_hair_crop_fuzzer_" + std::to_string(getpid()) + ".ulmo";
  marlo::algorithm::WriteHairModel(
      path, marlo::algorithm::HairConvModel(kWeights, 0.1f));
  return path;
}

constexpr size_t kHeader = 4 + 8 * sizeof(float);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    marlo::SetMinLogLevelForTesting(7);
    return ModelFile();
  }();
  static HairSegModel* model = [] {
    auto* m = new HairSegModel();
    m->Init(path, "", 224, 224);
    return m;
  }();
  if (size < kHeader)
    return 0;
  const int w = 1 + data[0] % 96;
  const int h = 1 + data[1] % 96;
  float f[8];
  memcpy(f, data + 4, sizeof(f));
  auto alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(nullptr);
  AlgHairRecolor hair(alg.get());
  std::vector<Rect> faces = {Rect(f[0], f[1], f[2], f[3])};
  if (data[2] & 1)
    faces.push_back(Rect(f[4], f[5], f[6], f[7]));
  // The frame size the box is measured in comes from a frame.
  hair.AdaptBuffer(w, h);
  hair.TrackFaces(faces, Vec3{f[4], f[5], f[6]});
  std::vector<Rect> boxes = hair.FaceBoxesForTesting();
  if (data[3] & 1)
    boxes = {Rect(f[4], f[5], f[6], f[7])};  // a box from anywhere
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 90);
  std::vector<uint8_t> mask(static_cast<size_t>(w) * h, 0);
  model->Run(rgb.data(), h, w, boxes, mask.data());
  return 0;
}
