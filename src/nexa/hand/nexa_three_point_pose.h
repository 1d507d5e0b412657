// The perspective-three-point pose (the algebraic method of Ke and
// Roumeliotis): three known points of a rigid model and their pixels give
// up to four camera poses, camera point = R * world point + T. The hand
// code measures a hand's distance with it.
//
//   double r[4 * 9], t[4 * 3];
//   int n = 0;
//   nexa_three_point_pose(r, t, world, pixels, camera, 0, &n);
//   // t[3 * i + 2]: depth of the model's origin in solution i.
#ifndef NEXA_HAND_NEXA_THREE_POINT_POSE_H_
#define NEXA_HAND_NEXA_THREE_POINT_POSE_H_

#ifdef __cplusplus
extern "C" {
#endif

// world: P1, P2, P3 as x, y, z; image: their pixels as x, y; camera: a 3x3
// row-major pinhole matrix (fx, cx, fy, cy read). Fills up to four
// rotations (9 values each, row-major) and translations (3 each) and sets
// count. 0; 1 (count untouched) when a pointer other than `reserved` is
// null.
int nexa_three_point_pose(double* rotations,
                          double* translations,
                          const float* world,
                          const float* image,
                          const float* camera,
                          const void* reserved,
                          int* count);

// The solver on 3x3 row-major matrices whose columns are the three unit
// bearing vectors and the three world points. Returns the number of
// solutions written (0..4). Degenerate geometry (two pixels on one ray,
// coincident world points) yields no solution rather than poses of NaNs.
int compute_poses(const double* bearings,
                  const double* world,
                  double* rotations,
                  double* translations);

// Four roots (real parts of Ferrari's closed form) of
// c[0] s^4 + c[1] s^3 + c[2] s^2 + c[3] s + c[4].
void nexa_solve_quartic(const double* coefficients, double* roots);

// Whether compute_poses builds a pose from a root: finite, |root| <= 1.
int nexa_three_point_pose_root_admitted(double root);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_HAND_NEXA_THREE_POINT_POSE_H_
