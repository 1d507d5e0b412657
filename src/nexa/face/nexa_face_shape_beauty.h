// Face-shape warp: turns the 106 landmarks of one face and 21 shape
// parameters into a triangle mesh over the face (vertex positions on a
// regular grid and, per vertex, the image position to sample), so that a
// renderer drawing the mesh reshapes the face and leaves the rest of the
// frame in place. Also offers the control-point geometry alone, which the
// effects engine's automatic face shape fits parameters with.
//
//   nexa_face_shape_beauty_context* ctx = nexa_face_shape_beauty_create(20,
//   20); nexa_face_shape_beauty_set_float_param(1, ctx, 60.0f);  // "CutFace"
//   nexa_face_shape_beauty_set_int_param(1, 1, ctx);
//   float *pos, *uv; uint16_t* idx; int vertices, triangles;
//   nexa_face_shape_beauty_run(&pos, &uv, &idx, &vertices, &triangles,
//                              landmarks, pose, width, height, ctx);
//   ...
//   nexa_face_shape_beauty_destroy(&ctx);
//
// Landmarks are 106 (x, y) float pairs normalised to 0..1 of the image; the
// pose is three floats of which the third is the roll in radians. A context
// belongs to one thread at a time.
#ifndef NEXA_FACE_NEXA_FACE_SHAPE_BEAUTY_H_
#define NEXA_FACE_NEXA_FACE_SHAPE_BEAUTY_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nexa_face_shape_beauty_context nexa_face_shape_beauty_context;

// A context with a grid of columns x rows vertices, all parameters 0 and
// switched off; null when either side is below 2, when the mesh would need
// more than 65536 vertices (its indices are 16-bit) or when memory is
// refused (nothing is left allocated).
nexa_face_shape_beauty_context* nexa_face_shape_beauty_create(int columns,
                                                              int rows);
// 0, or 1 for a null address or handle; frees the context and clears the
// handle. The arrays handed out by run go with it.
int nexa_face_shape_beauty_destroy(nexa_face_shape_beauty_context** context);

// Replaces all 21 values and switches (a parameter acts only while its
// switch byte is non-zero). 0, or 1 for a null pointer.
int nexa_face_shape_beauty_set_params(nexa_face_shape_beauty_context* context,
                                      const float* values,
                                      const uint8_t* switches);
// One value / one switch (its low byte). 0, or 1 for an index outside 0..20
// or a null context.
int nexa_face_shape_beauty_set_float_param(
    int index,
    nexa_face_shape_beauty_context* context,
    float value);
int nexa_face_shape_beauty_set_int_param(
    int index,
    int switch_value,
    nexa_face_shape_beauty_context* context);

// Builds the mesh of one face. The outputs point into the context (two
// floats per vertex in each array: positions in normalised device
// coordinates, sample positions in 0..1 image coordinates; three indices a
// triangle) and stay valid until the next run or the destruction. The
// pose's first two values are set to 0. 0; 1 on a bad parameter (reported);
// 2 when the warp fit's work memory is refused (nothing handed out).
int nexa_face_shape_beauty_run(float** positions,
                               float** sample_positions,
                               uint16_t** indices,
                               int* vertex_count,
                               int* triangle_count,
                               const float* landmarks,
                               float* pose,
                               int width,
                               int height,
                               nexa_face_shape_beauty_context* context);
// Hands out (through `points`) the 59 control points of the face in the
// upright frame: pixels relative to landmark 43, the roll taken out. They
// live in the context until its next run or update. Zeroes the pose's first
// two values like run. 0, or 1 on a bad parameter (reported).
int nexa_face_shape_beauty_update(const float** points,
                                  const float* landmarks,
                                  float* pose,
                                  int width,
                                  int height,
                                  nexa_face_shape_beauty_context* context);
// Applies every switched-on parameter, in index order, to the caller's 59
// upright points in place; the pose is only read (its second value is the
// yaw that damps the horizontal scaling). 0, or 1 on a bad parameter.
int nexa_face_shape_beauty_get_result(float* points,
                                      const float* pose,
                                      nexa_face_shape_beauty_context* context);

// The index of landmark 43's control point (20), on which the automatic face
// shape aligns point sets; the name is the one callers know it by.
int nexa_face_shape_param_count(void);
// Control points of a face: 59.
int nexa_face_shape_point_count(void);

// The table rule of the scaling parameters (0..6, 11..13 and 17), applied
// to 59 upright points: `table` is the parameter index, `anchor` the
// landmark scaled about (it must be a control point). 0, or 1 for a null
// array, another table or an anchor that is not a control point.
int nexa_face_shape_scale_points(float* points,
                                 int table,
                                 int anchor,
                                 float value,
                                 float yaw);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_FACE_NEXA_FACE_SHAPE_BEAUTY_H_
