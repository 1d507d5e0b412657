// The point warp fit (counts 0..64, coincident and collinear control
// points, ridges of 0 and below, tiny and huge kernel widths, NaN
// coordinates, grids of 1..40 rows and columns) and the face-shape calls
// (random landmarks, poses, sizes, values and switches). Each call returns
// a code or leaves a finite grid; anything else traps.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <vector>

#include "nexa/face/nexa_face_shape_beauty.h"
#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_point_warp.h"

namespace {

// Hands out the fuzz input one byte at a time. Once the input runs out each read gives 0, so any
// length, even none, drives a whole run, and the loops below are bounded by their counts and not
// by the data.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Mostly values around the unit square, sometimes the awkward ones.
  float Coordinate() {
    // Takes three bytes whatever the kind, so later reads stay aligned. Kind 1 gives -1e30 and
    // kind 17 gives 1e30, as both leave 1 modulo 16 and bit 16 sets the sign. Exhausted input has
    // kind 0 and so yields NaN.
    const uint8_t kind = Next();
    const float t = (Next() * 256 + Next()) / 65535.0f;
    switch (kind % 16) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return (kind & 16) ? 1e30f : -1e30f;
      case 2:
        return std::numeric_limits<float>::infinity();
      default:
        // t runs from 0 to 1, so ordinary values span -0.5 to 1.5.
        return -0.5f + 2.0f * t;
    }
  }

 private:
  // Borrowed, so the input must outlive this object.
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Check(bool ok) {
  if (!ok)
    __builtin_trap();
}

void FuzzWarp(Bytes* in) {
  const int rows = 1 + in->Next() % 40;
  const int columns = 1 + in->Next() % 40;
  const int n = in->Next() % 65;
  const float kLambdas[] = {0.1f, 0.0f, -0.5f, 1e-6f, 10.0f, -1.0f};
  const float kSigmas[] = {0.1f, 0.2f, 1e-30f, 1e-3f, 1e20f, 0.0f, -0.1f, 4.0f};
  const float lambda = kLambdas[in->Next() % 6];
  const float sigma = kSigmas[in->Next() % 8];
  std::vector<float> src(2 * n), dst(2 * n);
  // Values 0 and 3 both take the free layout.
  const uint8_t layout = in->Next() % 4;  // free, coincident, collinear
  // Read for every layout, though only the coincident and collinear ones use it.
  const float bx = in->Coordinate(), by = in->Coordinate();
  for (int i = 0; i < n; ++i) {
    switch (layout) {
      case 1:
        src[2 * i] = bx;
        src[2 * i + 1] = by;
        break;
      case 2:
        src[2 * i] = bx + 0.01f * i;
        src[2 * i + 1] = by + 0.02f * i;
        break;
      default:
        src[2 * i] = in->Coordinate();
        src[2 * i + 1] = in->Coordinate();
    }
    // An ordinary coordinate moves the target by -0.05 to 0.15 from its source; NaN and infinity
    // carry through.
    dst[2 * i] = src[2 * i] + 0.1f * in->Coordinate();
    dst[2 * i + 1] = src[2 * i + 1] + 0.1f * in->Coordinate();
  }
  // The fill of -7 lies outside the unit square, so a failed fit that wrote anything shows up
  // below.
  std::vector<float> grid(2 * rows * columns), out(grid.size(), -7.0f);
  // Tracks the grid points only; bad control points don't excuse a non-finite result.
  bool finite = true;
  for (int r = 0; r < rows; ++r) {
    for (int q = 0; q < columns; ++q) {
      float* p = &grid[2 * (r * columns + q)];
      if (in->Next() % 8 == 0) {
        p[0] = in->Coordinate();
        p[1] = in->Coordinate();
      } else {
        // Three columns give 0, 0.5 and 1. A single column would divide 0 by 0, so it sits at 0.5.
        p[0] = columns > 1 ? float(q) / (columns - 1) : 0.5f;
        p[1] = rows > 1 ? float(r) / (rows - 1) : 0.5f;
      }
      finite = finite && isfinite(p[0]) && isfinite(p[1]);
    }
  }
  nexa_image gi, go;
  nexa_matrix_init(&gi, rows, columns, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&gi, grid.data(), int64_t(grid.size()) * 4);
  nexa_matrix_init(&go, rows, columns, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&go, out.data(), int64_t(out.size()) * 4);
  const int code =
      nexa_point_warp_fit(&go, &gi, dst.data(), src.data(), n, lambda, sigma);
  // A refused fit must leave the output exactly as it was filled.
  if (code != 0) {
    Check(code == 1 || code == 2);
    for (float v : out)
      Check(v == -7.0f);
    return;
  }
  if (!finite)
    return;
  for (int r = 0; r < rows; ++r) {
    for (int q = 0; q < columns; ++q) {
      const float* p = &out[2 * (r * columns + q)];
      Check(isfinite(p[0]) && isfinite(p[1]));
      // Border columns may leave 0..1 in x, and border rows in y. With one or two columns no x is
      // range-checked.
      if (q != 0 && q != columns - 1)
        Check(p[0] >= 0.0f && p[0] <= 1.0f);
      if (r != 0 && r != rows - 1)
        Check(p[1] >= 0.0f && p[1] <= 1.0f);
    }
  }
}

void FuzzFaceShape(Bytes* in) {
  const int kSides[] = {20, 2, 3, 7, 1, 0, -4, 300};
  nexa_face_shape_beauty_context* ctx = nexa_face_shape_beauty_create(
      kSides[in->Next() % 8], kSides[in->Next() % 8]);
  if (!ctx)
    return;
  float values[21];
  uint8_t switches[21];
  for (int i = 0; i < 21; ++i) {
    // Ordinary coordinates give -200 to 200.
    values[i] = 200.0f * (in->Coordinate() - 0.5f);
    switches[i] = in->Next() & 1;
  }
  nexa_face_shape_beauty_set_params(ctx, values, switches);
  // Runs from -1 to 22, so it falls on both sides of the 21 entries set above.
  const int index = in->Next() % 24 - 1;
  nexa_face_shape_beauty_set_float_param(index, ctx, in->Coordinate());
  nexa_face_shape_beauty_set_int_param(index, in->Next(), ctx);
  std::vector<float> landmarks(212);
  const float base_x = in->Coordinate(), base_y = in->Coordinate();
  const float spread = in->Next() / 255.0f;
  for (int i = 0; i < 106; ++i) {
    const bool wild = in->Next() % 16 == 0;
    landmarks[2 * i] =
        wild ? in->Coordinate() : base_x + spread * (in->Next() / 255.0f);
    landmarks[2 * i + 1] =
        wild ? in->Coordinate() : base_y + spread * (in->Next() / 255.0f);
  }
  float pose[3] = {in->Coordinate(), in->Coordinate(),
                   3.0f * (in->Coordinate() - 0.5f)};
  const int kSizes[] = {640, 480, 1, 64, 1280, 0, -1, 100000};
  const int width = kSizes[in->Next() % 8], height = kSizes[in->Next() % 8];
  // 0 runs the mesh call, 1 only updates, and 2 updates and then fetches the result.
  const uint8_t call = in->Next() % 3;
  if (call == 0) {
    float *pos, *uv;
    uint16_t* idx;
    int vertices = 0, triangles = 0;
    const int code =
        nexa_face_shape_beauty_run(&pos, &uv, &idx, &vertices, &triangles,
                                   landmarks.data(), pose, width, height, ctx);
    Check(code == 0 || code == 1 || code == 2);
    // The three pointers start uninitialised, so they may be read only after code 0.
    if (code == 0) {
      for (int k = 0; k < 2 * vertices; ++k)
        Check(isfinite(pos[k]) && isfinite(uv[k]));
      // The indices are unsigned, so the upper bound is enough.
      for (int k = 0; k < 3 * triangles; ++k)
        Check(idx[k] < vertices);
    }
  } else {
    const float* pts = nullptr;
    const int code = nexa_face_shape_beauty_update(&pts, landmarks.data(), pose,
                                                   width, height, ctx);
    Check(code == 0 || code == 1);
    if (code == 0 && call == 2) {
      // pts is read-only and get_result is handed a writable buffer, hence the copy of 118 floats.
      std::vector<float> copy(pts, pts + 118);
      Check(nexa_face_shape_beauty_get_result(copy.data(), pose, ctx) == 0);
    }
  }
  // Comes last because the checks above still read through pointers the context calls returned.
  nexa_face_shape_beauty_destroy(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Being static, this redirects stdout once per process, not on every input.
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  Bytes in(data, size);
  // The low bit of the first byte picks the target; empty input reads 0 and goes to the warp.
  if (in.Next() & 1)
    FuzzFaceShape(&in);
  else
    FuzzWarp(&in);
  return 0;
}
