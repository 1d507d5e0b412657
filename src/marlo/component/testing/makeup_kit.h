// Test support for the makeup components: a temporary folder, PNG files of
// solid or painted artwork, the under-eye morph's files, and synthetic
// makeup meshes as the fitting algorithm would deliver them.
//
//   MakeupTempDir dir;
//   WriteMorphFiles(dir.path(), MorphFiles{});
//   alg->SetAlgModelPath(3, dir.path());
//   SharedRef<Face3dData> faces = MakeFaceMesh(context, {{10, 10, 30, 20}},
//                                              64, 64);
#ifndef MARLO_COMPONENT_TESTING_MAKEUP_KIT_H_
#define MARLO_COMPONENT_TESTING_MAKEUP_KIT_H_

#include <math.h>
#include <png.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_result_data.h"
#include "marlo/engine/ref.h"

namespace marlo {
namespace makeup_kit {

class MakeupTempDir {
 public:
  MakeupTempDir() {
    char name[] = "/tmp/makeup_kit_XXXXXX";
    const char* made = mkdtemp(name);
    path_ = made ? made : "";
  }
  ~MakeupTempDir() {
    std::error_code error;
    if (!path_.empty())
      std::filesystem::remove_all(path_, error);
  }
  MakeupTempDir(const MakeupTempDir&) = delete;
  MakeupTempDir& operator=(const MakeupTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// RGBA, top row first.
inline bool WritePng(const std::string& path,
                     int width,
                     int height,
                     const std::vector<uint8_t>& rgba) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0,
                                 nullptr) != 0;
}

inline bool WriteSolidPng(const std::string& path,
                          int width,
                          int height,
                          uint8_t r,
                          uint8_t g,
                          uint8_t b,
                          uint8_t a) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = a;
  }
  return WritePng(path, width, height, rgba);
}

// The under-eye morph's three text files and its artwork: a grid of
// `grid` × `grid` points over [0.3, 0.7]² whose centre bulges out of the
// face plane, and `standard_points` landmarks on an ellipse of radii
// `radius` around the centre. `bad_index`, when not 0, replaces the first
// triangle index.
struct MorphFiles {
  int grid = 4;
  int standard_points = 280;
  float radius = 0.25f;
  long bad_index = 0;
  bool artwork = true;
};

inline void WriteMorphFiles(const std::string& dir, const MorphFiles& f) {
  std::string model = std::to_string(f.grid * f.grid) + "\n";
  for (int r = 0; r < f.grid; ++r) {
    for (int c = 0; c < f.grid; ++c) {
      const float x = 0.3f + 0.4f * c / (f.grid - 1);
      const float y = 0.3f + 0.4f * r / (f.grid - 1);
      const float z =
          (r > 0 && r + 1 < f.grid && c > 0 && c + 1 < f.grid) ? 0.2f : 0.f;
      model += std::to_string(x) + " " + std::to_string(y) + " " +
               std::to_string(z) + "\n";
    }
  }
  std::vector<long> tri;
  for (int r = 0; r + 1 < f.grid; ++r) {
    for (int c = 0; c + 1 < f.grid; ++c) {
      const long a = r * f.grid + c, b = a + 1, d = a + f.grid, e = d + 1;
      for (long i : {a, b, d, b, e, d})
        tri.push_back(i);
    }
  }
  if (f.bad_index != 0)
    tri[0] = f.bad_index;
  std::string triangles = std::to_string(tri.size() / 3) + "\n";
  for (size_t i = 0; i < tri.size(); i += 3) {
    triangles += std::to_string(tri[i]) + " " + std::to_string(tri[i + 1]) +
                 " " + std::to_string(tri[i + 2]) + "\n";
  }
  std::string standard = std::to_string(f.standard_points) + "\n";
  for (int i = 0; i < f.standard_points; ++i) {
    const double t = 2 * 3.14159265358979 * i / f.standard_points;
    standard += std::to_string(0.5 + f.radius * cos(t)) + " " +
                std::to_string(0.5 + 1.2 * f.radius * sin(t)) + " " +
                std::to_string(0.05 * sin(3 * t)) + "\n";
  }
  WriteText(dir + "/mask/wocan_verts3d.txt", model);
  WriteText(dir + "/mask/wocan_verts3d_triangles.txt", triangles);
  WriteText(dir + "/mask/stdface_normalized_280_3d.txt", standard);
  if (f.artwork) {
    std::vector<uint8_t> checker(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        uint8_t* p = &checker[(y * 32 + x) * 4];
        const bool on = ((x / 8) + (y / 8)) % 2 == 0;
        p[0] = on ? 200 : 40;
        p[1] = 60;
        p[2] = on ? 40 : 200;
        p[3] = 255;
      }
    }
    WritePng(dir + "/res/img/wocan.png", 32, 32, checker);
  }
}

// The fitting's texture coordinates are pixels of a 1027-pixel square.
inline constexpr float kArtworkTexels = 1027.f;

// One face's quad in image pixels: (x, y) its lower-left corner.
struct FaceQuad {
  float x, y, width, height;
};

// A mesh of one `cols` × `rows` grid per face over its quad, with texture
// coordinates over the whole artwork (in the fitting's texture pixels) and
// opacity 1; with `one_face_coords`
// the coordinate array covers only the first face, as the fitting
// algorithm delivers it.
inline SharedRef<algorithm::Face3dData> MakeFaceMesh(
    CommonEntry* context,
    const std::vector<FaceQuad>& faces,
    int width,
    int height,
    bool one_face_coords = true,
    int cols = 2,
    int rows = 2) {
  SharedRef<algorithm::Face3dData> d =
      CreateRef<algorithm::Face3dData>(context);
  d->size_record = algorithm::AlgSize{width, height, 0};
  d->face_count = static_cast<int32_t>(faces.size());
  for (size_t f = 0; f < faces.size(); ++f) {
    const int16_t base = static_cast<int16_t>(f * cols * rows);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const float s = static_cast<float>(c) / (cols - 1);
        const float t = static_cast<float>(r) / (rows - 1);
        d->vertices.push_back(faces[f].x + s * faces[f].width);
        d->vertices.push_back(faces[f].y + t * faces[f].height);
        d->vertices.push_back(0.f);
        if (f == 0 || !one_face_coords) {
          d->tex_coords.push_back(s * kArtworkTexels);
          d->tex_coords.push_back(t * kArtworkTexels);
          d->tex_coords.push_back(1.f);
        }
      }
    }
    for (int r = 0; r + 1 < rows; ++r) {
      for (int c = 0; c + 1 < cols; ++c) {
        const int16_t a = base + r * cols + c, b = a + 1, e = a + cols,
                      g = e + 1;
        for (int16_t i : {a, b, e, b, g, e})
          d->indices.push_back(i);
      }
    }
    d->poses.push_back({0.f, 0.f, 0.f});
  }
  return d;
}

}  // namespace makeup_kit
}  // namespace marlo

#endif  // MARLO_COMPONENT_TESTING_MAKEUP_KIT_H_
