// libFuzzer target for the pose-record reading: a record of arbitrary ints
// (any body count, negative and huge joints and scores) written by the
// scripted pose engine, the sport switches, and the body shape fed with
// the result and every parameter set. The detector must keep at most ten
// bodies without reading past the record, and every mesh the body shape
// delivers must be well formed.
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/algorithm/alg_body_shape.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/scripted_pose.h"
#include "marlo/engine/engine.h"

namespace {

using namespace marlo;
using namespace marlo::algorithm;

void CheckPoseMesh(const TriangleShapeData& t) {
  const size_t n = t.vertices.size() / 2;
  if (t.vertices.size() != t.tex_coords.size())
    abort();
  for (int16_t i : t.indices) {
    if (i < 0 || static_cast<size_t>(i) >= n)
      abort();
  }
  for (float v : t.vertices) {
    if (!(v >= -1 && v <= 1))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  const int sport_type = data[0] % 4;
  const bool clear = data[1] & 1;
  const bool flip = data[1] & 2;
  const int frames = 1 + data[2] % 3;
  const int64_t angle = (data[3] % 4) * 90;
  data += 4;
  size -= 4;

  std::vector<int32_t> record(std::min<size_t>(size / 4, kPoseRecordInts));
  memcpy(record.data(), data, record.size() * 4);

  static Engine* engine = new Engine(/*with_worker_thread=*/false);
  auto alg = CreateRef<AlgEngine>(engine);
  alg->body_detect_sport_type = sport_type;
  alg->clear_sport_count = clear;
  alg->render_flip_y = flip;
  auto pose = std::make_shared<ScriptedPose>();
  pose->AddFrame(record);
  AlgAiBodyDetect body(alg.get(), pose);
  body.Init();
  AlgBodyShape shape(alg.get());
  shape.Init();
  for (int type = 0; type < 8; ++type)
    shape.SetShapeParam(type, 1.0f - 0.5f * type);

  std::vector<uint8_t> pixels(64 * 96 * 3);
  auto input =
      CreateRef<AlgInputData>(engine, pixels.data(), AlgSize{64, 96, 0},
                              kAlgImageRGB, 0, angle, 0.f, 0, 0, 4);
  SharedRef<BodyDetectData> last;
  auto func = CreateRef<AlgAiBodyDetectFunc>(
      engine, &body, [&last](const SharedRef<BodyDetectData>& d) { last = d; });
  body.RegisterFunc(func);
  for (int f = 0; f < frames; ++f) {
    body.DoRun(input, false);
    if (!last || last->body_count < 0 || last->body_count > 10 ||
        last->joints.size() != 18u * last->body_count)
      abort();
    shape.UpdateBodyDetectData(last);
    shape.DoRun(input, false);
    for (const TriangleShapeData& t : shape.results())
      CheckPoseMesh(t);
  }
  return 0;
}
