// Fits the selected face-mask element of a context (face_mask_mesh.h) to
// the landmarks of every face: one textured triangle mesh with the faces
// one after another. Landmark vertices copy the landmarks and are textured
// from the standard face; the whole-face and eyebrow elements add three
// rings scaled out around each eye; boxes add rotated quads around groups
// of landmarks, textured from fixed rectangles.
//
//   FitFaceMaskMesh(context, landmarks, poses, &vertices, &tex, &indices,
//                   face_count, engine->render_flip_y);
//
// Vertices are (x, y, visibility) in output pixels, texture coordinates
// (u, v, 1) in texture pixels (1027 per region extent), indices 16-bit.
// Reentrant.
#ifndef MARLO_ALGORITHM_FACE_MESH_FITTING_H_
#define MARLO_ALGORITHM_FACE_MESH_FITTING_H_

#include <stdint.h>

#include <vector>

#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

inline constexpr float kFaceMeshTextureScale = 1027.f;

// Landmarks hold 240 or 280 points per face (x, y, visibility); poses one
// (yaw, pitch, roll) list per face. The outputs are emptied first. Nothing
// is fitted, with "Invalid input landmarks!", for another point count;
// faces whose indices would pass the 16-bit range are left out.
void FitFaceMaskMesh(const FaceMeshContext& context,
                     const std::vector<Vec3>& landmarks,
                     std::vector<std::vector<float>> poses,
                     std::vector<float>* vertices,
                     std::vector<float>* tex_coords,
                     std::vector<int16_t>* indices,
                     int face_count,
                     bool flipped);

// The visibility of the first 64 vertices of one face (from `first_vertex`)
// becomes the lowest score of the lip landmarks each one follows.
void SetMouthVertexAlpha(const Vec3* face_landmarks,
                         std::vector<float>* vertices,
                         size_t first_vertex);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_FACE_MESH_FITTING_H_
