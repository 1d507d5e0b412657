// Test support for the face-mask meshes and the algorithms that fit them:
// the generated makeup folder of the build, an opener over files held in
// memory (so that a test can damage one file and see which were opened),
// faces laid out from the standard face, and the numpy model of the
// fitting (face_mesh_oracle.py).
//
//   MeshFiles files = MeshFiles::Generated();
//   files.Set("/res/resource_std/mouth.txt", "");     // damage one file
//   FaceMeshContext context;
//   LoadFaceMaskMeshes(context, 3, "root", files.Opener());
#ifndef MARLO_ALGORITHM_TESTING_MAKEUP_FIXTURE_H_
#define MARLO_ALGORITHM_TESTING_MAKEUP_FIXTURE_H_

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {
namespace testing_makeup {

inline std::string MakeupRoot() {
  return std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/makeup";
}

inline std::string OracleScript() {
  return std::string(TAVO_MARLO_SHADER_SOURCES) +
         "/../algorithm/testing/face_mesh_oracle.py";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mesh files by name under a root ("root"), in memory.
class MeshFiles {
 public:
  static constexpr char kRoot[] = "root";

  static MeshFiles Generated() {
    MeshFiles files;
    files.Set(kStdFacePointFile, ReadFile(MakeupRoot() + kStdFacePointFile));
    for (int e = 0; e < kFaceElementCount; ++e) {
      for (const std::string& name :
           {FaceElementTriangleFile(e), FaceElementRegionFile(e)}) {
        files.Set(name, ReadFile(MakeupRoot() + name));
      }
    }
    return files;
  }

  void Set(const std::string& name, const std::string& text) {
    (*files_)[kRoot + name] = text;
  }
  void Remove(const std::string& name) { files_->erase(kRoot + name); }
  const std::string& Get(const std::string& name) const {
    return files_->at(kRoot + name);
  }
  // Every path asked for, in order.
  const std::vector<std::string>& Opened() const { return *opened_; }

  FaceMeshOpener Opener() const {
    auto files = files_;
    auto opened = opened_;
    return [files, opened](const std::string& path,
                           uint32_t) -> std::unique_ptr<std::istream> {
      opened->push_back(path);
      auto it = files->find(path);
      if (it == files->end())
        return nullptr;
      return std::make_unique<std::istringstream>(it->second);
    };
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> files_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::vector<std::string>> opened_ =
      std::make_shared<std::vector<std::string>>();
};

inline FaceMeshOpener DiskOpener() {
  return
      [](const std::string& path, uint32_t) -> std::unique_ptr<std::istream> {
        auto in = std::make_unique<std::ifstream>(path);
        if (!in->is_open())
          return nullptr;
        return in;
      };
}

// The 280 points of the generated standard face.
inline std::vector<Vec2> StdFace() {
  std::istringstream in(ReadFile(MakeupRoot() + kStdFacePointFile));
  int n = 0;
  in >> n;
  std::vector<Vec2> points(n);
  for (Vec2& p : points)
    in >> p.x >> p.y;
  return points;
}

// A face of 280 points: the standard face `size` pixels wide, rolled by
// `roll` about its centre, centred on (cx, cy), every point moved by up to
// `jitter` pixels; visibility in 0.2..1.
inline std::vector<Vec3> LaidOutFace(std::mt19937* rng,
                                     float size,
                                     float roll,
                                     float cx,
                                     float cy,
                                     float jitter) {
  std::uniform_real_distribution<float> j(-jitter, jitter);
  std::uniform_real_distribution<float> vis(0.2f, 1.f);
  const float c = std::cos(roll), s = std::sin(roll);
  std::vector<Vec3> out;
  for (const Vec2& p : StdFace()) {
    const float x = (p.x - 0.5f) * size, y = (p.y - 0.5f) * size;
    out.push_back(Vec3{c * x - s * y + cx + j(*rng),
                       s * x + c * y + cy + j(*rng), vis(*rng)});
  }
  return out;
}

}  // namespace testing_makeup
}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_MAKEUP_FIXTURE_H_
