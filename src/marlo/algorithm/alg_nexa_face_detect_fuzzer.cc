// libFuzzer target for the face-record conversion: face records of 847
// arbitrary floats (NaN, infinities and points far outside the frame
// included), an arbitrary face count and point counts in the record, the
// output angle, the mapping and every kind of observer. Each frame must be
// delivered without a read outside the record, and the next, plain frame
// normally.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"

namespace {

using namespace marlo;
using namespace marlo::algorithm;

constexpr int64_t kAngles[] = {0, 90, 180, 270, -90, 45, 360, 450};
constexpr size_t kHeader = 8;

int32_t Int(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader)
    return 0;
  const int64_t angle = kAngles[data[0] % 8];
  const uint8_t flags = data[1];
  const int faces = data[2] % 72;  // up to past the 64 asked for
  const int rig_kind = static_cast<int8_t>(data[3]);
  const int32_t counts = Int(data + 4);
  data += kHeader;
  size -= kHeader;

  static Engine* engine = new Engine(/*with_worker_thread=*/false);
  auto alg = CreateRef<AlgEngine>(engine);
  auto library = std::make_shared<ScriptedNexaFace>();
  ScriptedNexaFace::Frame frame;
  for (int i = 0; i < faces; ++i) {
    nexa_face_entry e{};
    const size_t bytes = sizeof(e);
    const size_t at = size ? (i * bytes) % size : 0;
    const size_t n = size - at < bytes ? size - at : bytes;
    if (n)
      memcpy(&e, data + at, n);
    frame.faces.push_back(e);
  }
  library->AddFrame(frame);
  library->AddFrame({});
  if (flags & 1) {
    // Point counts in the record other than the library's own.
    // Only the first frame: the second must come out plain.
    library->after_run = [counts, first = true](nexa_face_info* info) mutable {
      if (!first)
        return;
      first = false;
      info->landmark_count = static_cast<int8_t>(counts);
      info->option_b_count = static_cast<int8_t>(counts >> 8);
      info->option_a_count = static_cast<int8_t>(counts >> 16);
      info->count += static_cast<int8_t>(counts >> 24);
    };
  }
  auto face = std::make_shared<AlgNexaFaceDetect>(alg.get(), library);
  alg->render_flip_y = flags & 2;
  alg->show_face_detect_points = false;
  alg->SetOutRect(Rect{0, 0, 64, 48}, 0);
  if (flags & 4)
    alg->SetTextureSize(AlgSize{128, 96, 0});

  float sink = 0.f;
  auto info = CreateRef<AlgFaceInfoFunc>(engine, &sink, [&](TFaceInfos* f) {
    for (float v : GetFaceLandmarks280(f, true))
      sink += v;
    for (const Rect& r : GetFaceRects(f, true))
      sink += r.width;
    for (int i = -1; i <= f->GetFaceCount(); ++i)
      sink += f->GetFaceState(i) + f->GetPose(i).z;
  });
  info->dense_landmarks = flags & 8;
  face->RegisterFunc(info);
  face->RegisterFunc(CreateRef<AlgFaceDetectFunc>(
      engine, &sink,
      [&](const SharedRef<FaceDetectData>& d) { sink += d->face_count; }));
  face->RegisterFunc(CreateRef<AlgFaceAnchorFunc>(
      engine, &sink, [&](const UniqueDataPtr<UniqueDataPtr<Mat4>>& a) {
        for (size_t i = 0; i < a.count(); ++i)
          sink += a.data()[i].data()[0].m[12];
      }));
  for (int kind : {rig_kind, 9, 0}) {
    auto rig = CreateRef<AlgFaceRigFunc>(
        engine, &sink, [&](const UniqueDataPtr<Mat4>& m) {
          for (size_t i = 0; i < m.count(); ++i)
            sink += m.data()[i].m[13];
        });
    rig->rig_kind = kind;
    face->RegisterFunc(rig);
  }

  std::vector<uint8_t> pixels(64 * 48 * 3);
  for (int run = 0; run < 2; ++run) {
    auto input =
        CreateRef<AlgInputData>(engine, pixels.data(), AlgSize{64, 48, 0},
                                kAlgImageRGB, 0, 0, 0.f, angle, 0, 4);
    if (flags & 4) {
      alg->SetInputData(input);
      alg->SetInput();
    }
    face->DoRun(input, false);
  }
  // The second frame has no faces.
  if (face->GetObjectCount() != 0)
    __builtin_trap();
  (void)sink;
  return 0;
}
