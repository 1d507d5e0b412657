// The face-mask mesh files of the makeup resource folder: one standard face
// of 280 points in a normalised plane, and for each of five face elements a
// triangle list and a region description. LoadFaceMaskMeshes reads all five
// elements into a context and selects one as its current mesh; the fitting
// (face_mesh_fitting.h) turns that mesh and each face's landmarks into a
// textured triangle mesh.
//
//   FaceMeshContext context;
//   if (!LoadFaceMaskMeshes(context, kFaceElementMouth, root, opener))
//     ...  // a warning names the file and line that was refused
//
// Every index the files give is checked against the mesh it addresses when
// the files are read, so the fitting never reads or emits an index outside
// its lists: a triangle index below the vertex count of one face, landmark
// ranges within the standard face, an extent, origin and texture rectangle
// for every region and box used.
#ifndef MARLO_ALGORITHM_FACE_MASK_MESH_H_
#define MARLO_ALGORITHM_FACE_MASK_MESH_H_

#include <stdint.h>

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

enum FaceElement : int32_t {
  kFaceElementWhole = 0,
  kFaceElementHighlight = 1,
  kFaceElementEyeball = 2,
  kFaceElementMouth = 3,
  kFaceElementEyebrow = 4,
};
inline constexpr int kFaceElementCount = 5;
// Points of the standard face; the landmark ranges address them.
inline constexpr int kStdFacePointCount = 280;
// The mouth's alpha covers this many vertices of each face.
inline constexpr int kMouthAlphaVertexCount = 64;
// Ring vertices the whole-face and eyebrow elements add per eye region.
inline constexpr int kRingVertexCount = 3 * 17;
// Vertices of one box quad.
inline constexpr int kBoxVertexCount = 8;

// One element's mesh description.
struct FaceMeshData {
  int32_t box_count = 0;
  int32_t region_count = 0;
  std::vector<Vec2> region_extents;  // per region, in the standard plane
  std::vector<Vec2> region_origins;  // per region, its top-left corner
  // Per region / box: landmark index pairs, each a range [start, end).
  std::vector<std::vector<int32_t>> region_ranges;
  std::vector<std::vector<int32_t>> box_ranges;
  std::vector<std::vector<float>> box_tex_rects;  // x, y, width, height
  std::vector<float> std_points;                  // x, y of point j at 2j
  std::vector<int16_t> triangle_indices;          // into one face's vertices
};

// An owned input stream for a path and an open mode; null when the file
// cannot be opened.
using FaceMeshOpener =
    std::function<std::unique_ptr<std::istream>(const std::string& path,
                                                uint32_t mode)>;

// One element selected out of the five, with the opener that read them.
struct FaceMeshContext {
  // Frees the element list, the current mesh's lists and the opener.
  void Release();

  FaceMeshOpener open_file;
  FaceMeshData mesh;
  std::vector<FaceMeshData> element_meshes;
  int32_t element_index = 0;
};

// The element's two file names under the resource root; empty outside 0..4.
std::string FaceElementTriangleFile(int element);
std::string FaceElementRegionFile(int element);
inline constexpr char kStdFacePointFile[] = "/mask/stdface_normalized_280.txt";
inline constexpr char kDefaultMakeupRoot[] = "marlo_res/makeup";

// Vertices the fitting produces for one face of `mesh` as element
// `element`.
int FaceMeshVertexCount(const FaceMeshData& mesh, int element);

// Reads the five elements through `opener` (under `root`, or
// "marlo_res/makeup" when it is empty) into a fresh `context` and selects
// `element`. False (with a warning) for an element outside 0..4, an empty
// opener, a missing file or a file refused by the checks above.
bool LoadFaceMaskMeshes(FaceMeshContext& context,
                        int32_t element,
                        const std::string& root,
                        const FaceMeshOpener& opener);

// Reads the three files into `context.mesh` as element
// `context.element_index`; an empty path skips its file. False when a file
// cannot be opened or is refused; the warning names the file and line.
bool ParseFaceMaskMesh(FaceMeshContext& context,
                       const std::string& point_file,
                       const std::string& triangle_file,
                       const std::string& region_file);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_FACE_MASK_MESH_H_
