// Placement matrices that make content follow a face: seven 4 × 4 matrices
// per face, each centred on a point defined by the 106 landmarks and turned
// by the head pose. The face detector hands them to its anchor and rig
// observers.
//
// pose = (pitch, yaw, roll) in radians: rotations about x, y and z.
#ifndef MARLO_ALGORITHM_FACE_ANCHOR_MATRIX_H_
#define MARLO_ALGORITHM_FACE_ANCHOR_MATRIX_H_

#include "marlo/engine/fileutil.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

inline constexpr int kFaceAnchorCount = 7;

// Writes out[0..6]. `along_x` chooses how anchors 1 and 2 are centred.
void ComputeFaceAnchorMatrix(const Vec2 landmarks[106],
                             Mat4 out[kFaceAnchorCount],
                             bool along_x,
                             const Vec3& pose);
// Writes matrix `face` of lists[k] for every k with wanted[k]; a list too
// short to hold that matrix is left alone.
void ComputeFaceRigMatrices(UniqueDataPtr<Mat4> lists[kFaceAnchorCount],
                            int face,
                            const Vec2 landmarks[106],
                            const Vec3& pose,
                            const bool wanted[kFaceAnchorCount],
                            bool along_x);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_FACE_ANCHOR_MATRIX_H_
