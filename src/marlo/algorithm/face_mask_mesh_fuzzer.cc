// libFuzzer target for the three face-mask file readers. The first byte
// picks the element (mod 5); the rest holds the point, triangle and region
// files, separated by NUL bytes, written into a temporary folder and read
// from there. A mesh that loads is checked again against the load-time
// limits and fitted to two faces: every index it emits addresses a vertex.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/algorithm/face_mesh_fitting.h"
#include "marlo/engine/logger.h"

namespace {

using marlo::Vec3;
using namespace marlo::algorithm;

void Check(bool ok) {
  if (!ok)
    abort();
}

void CheckRanges(const std::vector<std::vector<int32_t>>& lists, int count) {
  Check(lists.size() >= static_cast<size_t>(count > 0 ? count : 0));
  for (const std::vector<int32_t>& r : lists) {
    for (size_t i = 0; i + 1 < r.size(); i += 2)
      Check(r[i] >= 0 && r[i] <= r[i + 1] && r[i + 1] <= kStdFacePointCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  static const struct Folder {
    Folder() {
      char name[] = "/tmp/marlo_face_mask_fuzz_XXXXXX";
      path = mkdtemp(name) ? name : "/tmp";
      static FILE* quiet = fopen("/dev/null", "w");
      marlo::SetLogConsole(quiet);
    }
    ~Folder() {
      for (const char* f : {"/p", "/t", "/r"})
        unlink((path + f).c_str());
      rmdir(path.c_str());
    }
    std::string path;
  } folder;
  const int element = data[0] % kFaceElementCount;
  std::string parts[3];
  int part = 0;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && part < 2)
      ++part;
    else
      parts[part].push_back(static_cast<char>(data[i]));
  }
  const char* names[3] = {"/p", "/t", "/r"};
  for (int i = 0; i < 3; ++i)
    std::ofstream(folder.path + names[i], std::ios::binary) << parts[i];

  FaceMeshContext context;
  context.element_index = element;
  context.open_file = [](const std::string& path,
                         uint32_t) -> std::unique_ptr<std::istream> {
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!in->is_open())
      return nullptr;
    return in;
  };
  if (!ParseFaceMaskMesh(context, folder.path + "/p", folder.path + "/t",
                         folder.path + "/r")) {
    return 0;
  }
  const FaceMeshData& m = context.mesh;
  Check(m.std_points.size() >= 2u * kStdFacePointCount);
  CheckRanges(m.region_ranges, m.region_count);
  CheckRanges(m.box_ranges, m.box_count);
  Check(m.region_extents.size() >=
        static_cast<size_t>(m.region_count > 0 ? m.region_count : 0));
  Check(m.region_origins.size() >=
        static_cast<size_t>(m.region_count > 0 ? m.region_count : 0));
  for (int b = 0; b < m.box_count; ++b)
    Check(m.box_tex_rects[b].size() >= 4);
  const int vertices = FaceMeshVertexCount(m, element);
  for (int16_t t : m.triangle_indices)
    Check(t >= 0 && t < vertices);

  // Two faces on a circle of 280 points.
  std::vector<Vec3> landmarks;
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < kStdFacePointCount; ++k) {
      landmarks.push_back(Vec3{100.f + 300.f * f + (k % 17) * 7.f,
                               100.f + (k / 17) * 9.f, 0.5f});
    }
  }
  std::vector<float> v, t;
  std::vector<int16_t> idx;
  FitFaceMaskMesh(context, landmarks, {{0, 0, 0.3f}, {0, 0, -0.2f}}, &v, &t,
                  &idx, 2, data[0] & 0x80);
  Check(v.size() == t.size());
  for (int16_t i : idx)
    Check(i >= 0 && static_cast<size_t>(i) < v.size() / 3);
  return 0;
}
