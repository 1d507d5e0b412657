/*
 * Checks the face-shape warp through its C functions, on a synthetic face in a 640x480 image.
 * ShapeFace makes the landmarks, ShapeContext owns a context and turns them into upright control
 * points that the switched-on parameters then move, and ShapeMesh runs the same context to get the
 * drawn grid. One test ties both paths together by comparing where the mesh samples with where the
 * control points went. Mesh pointers lead into the context, so they hold only until its next run.
 * The last test compares the parameter rules with a model written in Python.
 */
#include "nexa/face/nexa_face_shape_beauty.h"

#include <math.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

using nexa_test::Report;
using nexa_test::StdoutCapture;

// Path text expected inside the printed reports. It is compared as output, so it has to match what
// the library prints, not the place of any source on disk.
constexpr char kShapeReportFile[] =
    "face-beauty/src/face/nexa_face_shape_beauty";
// The sides differ, so a step of 0.1 in normalised coordinates is 64 pixels across but 48 down.
// Angles and distances are therefore worked out in pixels.
constexpr int kShapeWidth = 640;
constexpr int kShapeHeight = 480;

// Control point of each landmark the tests touch.
int ShapeControlOf(int landmark) {
  // The position in this list is the control point's index: landmark 43 sits at 20 and landmark 49
  // at 23. The last three entries, 106 to 108, lie past the 106 input landmarks and stand for the
  // forehead points derived from them.
  static const int kLandmarks[59] = {
      0,  32, 2,  30, 5,  27, 7,  25, 9,  23,  14, 18,  11,  21, 33,
      37, 38, 42, 65, 70, 43, 46, 47, 49, 51,  80, 81,  82,  83, 52,
      53, 54, 55, 56, 57, 58, 59, 60, 61, 62,  63, 84,  85,  86, 87,
      88, 89, 90, 91, 92, 93, 94, 95, 98, 102, 16, 106, 107, 108};
  for (int i = 0; i < 59; ++i) {
    if (kLandmarks[i] == landmark)
      return i;
  }
  // A landmark without a control point gives -1. Callers double the result and index with it
  // unchecked, so they must pass a landmark from the list.
  return -1;
}

// A frontal face of 106 landmarks (normalised to the image), laid out like
// the detector's: jaw 0..32 from the left temple through the chin (16),
// brows, nose bridge from 43 down to the tip 49, eyes 52..57 and 58..63,
// nose wings 80..83, outer lip 84..95 (corners 84 and 90), inner lip
// 96..103. `jitter` moves every point at random by up to that much.
std::vector<float> ShapeFace(float jitter = 0.0f, unsigned seed = 1) {
  // 106 pairs, stored as x at 2 * i and y at 2 * i + 1.
  std::vector<float> p(212, 0.5f);
  auto set = [&](int i, float x, float y) {
    p[2 * i] = x;
    p[2 * i + 1] = y;
  };
  const float kPi = 3.14159265f;
  // Half an ellipse: landmark 0 lands at (0.3, 0.45), the chin 16 at (0.5, 0.7) and landmark 32 at
  // (0.7, 0.45). Other tests rely on the 0.3 and 0.7 edges.
  for (int i = 0; i <= 32; ++i)
    set(i, 0.5f - 0.2f * cosf(kPi * i / 32),
        0.45f + 0.25f * sinf(kPi * i / 32));
  for (int i = 33; i <= 42; ++i)
    set(i, i < 38 ? 0.32f + 0.035f * (i - 33) : 0.52f + 0.035f * (i - 38),
        0.35f);
  for (int i = 43; i <= 46; ++i)
    set(i, 0.5f, 0.42f + 0.03f * (i - 43));
  for (int i = 47; i <= 51; ++i)
    set(i, 0.46f + 0.02f * (i - 47), i == 49 ? 0.56f : 0.55f);
  const float eye[6][2] = {{-0.04f, 0}, {-0.02f, -0.01f}, {0.02f, -0.01f},
                           {0.04f, 0},  {0.02f, 0.01f},   {-0.02f, 0.01f}};
  for (int k = 0; k < 6; ++k) {
    set(52 + k, 0.4f + eye[k][0], 0.42f + eye[k][1]);
    set(58 + k, 0.6f + eye[k][0], 0.42f + eye[k][1]);
  }
  for (int i = 64; i <= 79; ++i)
    set(i, 0.35f + 0.02f * (i - 64), 0.38f);
  set(80, 0.45f, 0.52f);
  set(81, 0.55f, 0.52f);
  set(82, 0.47f, 0.54f);
  set(83, 0.53f, 0.54f);
  // y grows downward, so subtracting the sine puts the first half of the loop on the upper lip: k
  // = 3 gives landmark 87 at y 0.60 and k = 9 gives landmark 93 at y 0.66.
  for (int k = 0; k < 12; ++k) {
    const float a = kPi * k / 6;  // 84 left corner, 90 right corner
    set(84 + k, 0.5f - 0.07f * cosf(a), 0.63f - 0.03f * sinf(a));
  }
  for (int k = 0; k < 8; ++k) {
    const float a = kPi * k / 4;  // 98 upper middle, 102 lower middle
    set(96 + k, 0.5f - 0.05f * cosf(a), 0.63f - 0.01f * sinf(a));
  }
  set(104, 0.4f, 0.42f);
  set(105, 0.6f, 0.42f);
  // A fixed seed repeats the same face in each run of the tests. With a jitter of 0 the range is
  // empty and the loop adds zero, leaving the layout exact.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-jitter, jitter);
  for (float& v : p)
    v += d(rng);
  return p;
}

// Owns one context for the length of a test. Hand it on by reference: a copy would hold the same
// handle, and both destructors would free it.
struct ShapeContext {
  explicit ShapeContext(int columns = 20, int rows = 20)
      : c(nexa_face_shape_beauty_create(columns, rows)) {}
  ~ShapeContext() { nexa_face_shape_beauty_destroy(&c); }
  // Sets the value and turns the parameter on. It stays on for later calls, so a test that wants
  // the next parameter alone has to switch this one off first. A failed assertion leaves only this
  // helper, not the calling test.
  void Switch(int index, float value) {
    ASSERT_EQ(0, nexa_face_shape_beauty_set_float_param(index, c, value));
    ASSERT_EQ(0, nexa_face_shape_beauty_set_int_param(index, 1, c));
  }
  // The face's upright control points, then `get_result` over them.
  std::vector<float> Upright(const std::vector<float>& landmarks, float roll) {
    float pose[3] = {0, 0, roll};
    const float* pts = nullptr;
    EXPECT_EQ(0, nexa_face_shape_beauty_update(&pts, landmarks.data(), pose,
                                               kShapeWidth, kShapeHeight, c));
    // Copies the 59 pairs out, because the library's array is overwritten by the context's next
    // run or update. A failed update leaves the pointer null and yields an empty vector.
    return pts ? std::vector<float>(pts, pts + 118) : std::vector<float>();
  }
  // Takes the points by value, since get_result changes them in place. The caller's upright set
  // stays intact and can be the baseline for several parameters.
  std::vector<float> Result(std::vector<float> points, float yaw = 0) {
    const float pose[3] = {0, yaw, 0};
    EXPECT_EQ(0, nexa_face_shape_beauty_get_result(points.data(), pose, c));
    return points;
  }
  nexa_face_shape_beauty_context* c;
};

// Holds what one run hands out, without owning it: the arrays belong to the context and must not
// be freed here or read after the context is gone. The null start values let a test see that a
// failed run wrote nothing.
struct ShapeMesh {
  float* positions = nullptr;
  float* samples = nullptr;
  uint16_t* indices = nullptr;
  int vertices = 0;
  int triangles = 0;
  int Run(ShapeContext& ctx, const std::vector<float>& landmarks, float* pose) {
    return nexa_face_shape_beauty_run(&positions, &samples, &indices, &vertices,
                                      &triangles, landmarks.data(), pose,
                                      kShapeWidth, kShapeHeight, ctx.c);
  }
  // The sample position (pixels) at a pixel position, interpolated
  // bilinearly over the regular position grid of `columns` x `rows`.
  void SampleAt(int columns, int rows, float px, float py, float* sx, float* sy)
      const {
    // Pixels to normalised device coordinates, the space of the positions: in a 640-wide image px
    // = 320 becomes 0 and px = 640 becomes 1.
    const float nx = 2.0f * px / kShapeWidth - 1.0f;
    const float ny = 2.0f * py / kShapeHeight - 1.0f;
    int j = 0, i = 0;
    // Finds the cell by walking along row 0 for x and column 0 for y, which is enough because the
    // position grid is regular. Stopping at columns - 2 keeps j + 1 a valid column; a point
    // outside the grid is extrapolated from the border cell.
    while (j + 2 < columns && positions[2 * (j + 1)] <= nx)
      ++j;
    while (i + 2 < rows && positions[2 * (i + 1) * columns + 1] <= ny)
      ++i;
    const float x0 = positions[2 * j], x1 = positions[2 * (j + 1)];
    const float y0 = positions[2 * i * columns + 1];
    const float y1 = positions[2 * (i + 1) * columns + 1];
    // Fractions within the cell, 0 at its left or top edge and 1 at the opposite one. The grid
    // must have a real extent, since the cell's sides are the divisors.
    const float tx = (nx - x0) / (x1 - x0), ty = (ny - y0) / (y1 - y0);
    auto s = [&](int r, int q, int k) {
      return samples[2 * (r * columns + q) + k];
    };
    // Blends along x on the cell's upper and lower edges, then along y between the two. The
    // samples are in 0..1, so x is scaled by the width and y by the height to come back as pixels.
    for (int k = 0; k < 2; ++k) {
      const float top = s(i, j, k) * (1 - tx) + s(i, j + 1, k) * tx;
      const float bottom = s(i + 1, j, k) * (1 - tx) + s(i + 1, j + 1, k) * tx;
      (k ? *sy : *sx) =
          (top * (1 - ty) + bottom * ty) * (k ? kShapeHeight : kShapeWidth);
    }
  }
};

TEST(NexaFaceShapeTest, CountsAndCreateLimits) {
  EXPECT_EQ(20, nexa_face_shape_param_count());
  EXPECT_EQ(59, nexa_face_shape_point_count());
  // The vertex limit includes four outer vertices beyond the grid: 16383 x 4 + 4 is exactly 65536
  // and fits, while 256 x 256 + 4 is 65540 and does not. In 65536 x 65536 the product is 2^32,
  // which wraps to 0 in 32 bits, so the limit has to be tested without that wrap.
  const struct {
    int columns, rows;
    bool made;
  } kCases[] = {{20, 20, true},       {2, 2, true},     {1, 20, false},
                {20, 1, false},       {0, 0, false},    {-3, 5, false},
                {256, 256, false},    {16383, 4, true}, {16384, 4, false},
                {65536, 65536, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
    nexa_face_shape_beauty_context* ctx =
        nexa_face_shape_beauty_create(c.columns, c.rows);
    EXPECT_EQ(c.made, ctx != nullptr);
    // Destroying a refused context reports 1 because its handle is already null. After either
    // result the handle must be null.
    EXPECT_EQ(c.made ? 0 : 1, nexa_face_shape_beauty_destroy(&ctx));
    EXPECT_EQ(nullptr, ctx);
  }
  EXPECT_EQ(1, nexa_face_shape_beauty_destroy(nullptr));
  // Every refused allocation leaves nothing behind (the leak checker).
  for (int nth = 1; nth <= 4; ++nth) {
    // Refuses the first, second, third and fourth allocation in turn, so creation is stopped at
    // each of those stages and has to release what it obtained before.
    nexa_fail_nth_allocation(nth);
    EXPECT_EQ(nullptr, nexa_face_shape_beauty_create(20, 20)) << nth;
    nexa_fail_nth_allocation(0);
  }
}

// Pins the layout a renderer depends on: 20 x 20 grid vertices plus 4 outer ones make 404, and 19
// x 19 cells of two triangles plus 8 border triangles make 730.
TEST(NexaFaceShapeTest, MeshTopologyOfATwentyByTwentyContext) {
  ShapeContext ctx;
  ShapeMesh m;
  float pose[3] = {0.3f, 0.2f, 0.1f};
  ASSERT_EQ(0, m.Run(ctx, ShapeFace(), pose));
  EXPECT_EQ(0.0f, pose[0]);
  EXPECT_EQ(0.0f, pose[1]);
  EXPECT_EQ(0.1f, pose[2]);
  ASSERT_EQ(404, m.vertices);
  ASSERT_EQ(730, m.triangles);
  // The first cell is split along the diagonal from vertex 1 to vertex 20, the first vertex of the
  // second row.
  const std::vector<uint16_t> first(m.indices, m.indices + 6);
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 20, 1, 20, 21}), first);
  // The border triangles join the outer vertices 400 to 403 to the grid's corner vertices 0, 19,
  // 380 and 399, two for each side and two for the gaps between neighbouring sides' corners.
  const std::vector<uint16_t> last(m.indices + 3 * 722, m.indices + 3 * 730);
  EXPECT_EQ((std::vector<uint16_t>{400, 0,   19,  400, 19,  401, 401, 19,
                                   399, 401, 399, 403, 403, 399, 380, 403,
                                   380, 402, 402, 380, 0,   402, 0,   400}),
            last);
  // The outer vertices lie beyond the visible range and sample the matching place: -2 maps to (-2
  // + 1) / 2 = -0.5 and 2 maps to 1.5. The frame around the grid is thus drawn unmoved.
  const float outer_pos[8] = {-2, -2, 2, -2, -2, 2, 2, 2};
  const float outer_uv[8] = {-0.5f, -0.5f, 1.5f, -0.5f,
                             -0.5f, 1.5f,  1.5f, 1.5f};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(outer_pos[k], m.positions[800 + k]);
    EXPECT_EQ(outer_uv[k], m.samples[800 + k]);
  }
  // The 722 grid triangles only use grid vertices.
  for (int k = 0; k < 3 * 722; ++k)
    ASSERT_LT(m.indices[k], 400);
}

// The sample grid against the position grid, both in image coordinates.
double ShapeWorstOffset(const ShapeMesh& m) {
  // Largest distance along one axis, in image fractions, after mapping positions from -1..1 to
  // 0..1. Zero means each vertex samples the spot it is drawn at. The bound of 400 fits a 20 x 20
  // grid and leaves the outer vertices out.
  double worst = 0;
  for (int k = 0; k < 400; ++k) {
    for (int a = 0; a < 2; ++a)
      worst = fmax(
          worst, fabs((m.positions[2 * k + a] + 1) / 2 - m.samples[2 * k + a]));
  }
  return worst;
}

TEST(NexaFaceShapeTest, AllSwitchesOffLeavesTheFrame) {
  ShapeContext ctx;
  // Values without their switches do nothing.
  for (int i = 0; i < 21; ++i)
    ASSERT_EQ(0, nexa_face_shape_beauty_set_float_param(i, ctx.c, 80.0f));
  ShapeMesh m;
  float pose[3] = {0, 0, 0.2f};
  ASSERT_EQ(0, m.Run(ctx, ShapeFace(0.01f), pose));
  EXPECT_LT(ShapeWorstOffset(m), 2e-6);
  // The grid spans the face box: inside the image, around the face.
  EXPECT_LT(m.positions[0], 2 * 0.3f - 1);
  // Vertex 399 is the grid's last corner, so this checks that the grid reaches past the right jaw
  // edge at 0.7, as the check before does for the left edge at 0.3.
  EXPECT_GT(m.positions[2 * 399], 2 * 0.7f - 1);
  // With a parameter on the grid does move.
  ctx.Switch(1, 100.0f);
  ASSERT_EQ(0, m.Run(ctx, ShapeFace(0.01f), pose));
  EXPECT_GT(ShapeWorstOffset(m), 1e-3);
}

// The vertex drawn where a control point was moved to samples the face
// where that point was: the pair handed to the warp fit is the right way
// round (a swapped pair would push the sample further out).
TEST(NexaFaceShapeTest, DisplacedPointSamplesItsOrigin) {
  for (float roll : {0.0f, 0.3f}) {
    SCOPED_TRACE(roll);
    ShapeContext ctx;
    const std::vector<float> face = ShapeFace();
    // The landmarks themselves are not turned; only the pose claims a roll. Upright turns them
    // back by that roll, and the steps below turn them forward again, so the origin is still the
    // plain landmark.
    const std::vector<float> upright = ctx.Upright(face, roll);
    ctx.Switch(1, 100.0f);  // "CutFace"
    // Result uses a yaw of 0, and run zeroes the pose's yaw, so both move the control points by
    // the same amounts.
    const std::vector<float> moved = ctx.Result(upright);
    ShapeMesh m;
    float pose[3] = {0, 0, roll};
    ASSERT_EQ(0, m.Run(ctx, face, pose));
    for (int landmark : {0, 2, 5, 32}) {
      SCOPED_TRACE(landmark);
      const int cp = ShapeControlOf(landmark);
      const float ux = moved[2 * cp], uy = moved[2 * cp + 1];
      // Undoes the upright frame: rotate by the roll, then add landmark 43, whose coordinates are
      // at 86 and 87. This gives the pixel where the moved control point is drawn.
      const float c = cosf(roll), s = sinf(roll);
      const float px = c * ux - s * uy + face[86] * kShapeWidth;
      const float py = s * ux + c * uy + face[87] * kShapeHeight;
      const float ox = face[2 * landmark] * kShapeWidth;
      const float oy = face[2 * landmark + 1] * kShapeHeight;
      const float shift = hypotf(px - ox, py - oy);
      // The move must be large enough for a ratio to mean something. At roll 0, landmark 0 is 128
      // pixels from landmark 43, and 3 % of that is 3.84 pixels.
      ASSERT_GT(shift, 1.0f);
      float sx, sy;
      m.SampleAt(20, 20, px, py, &sx, &sy);
      // The grid only approximates the warp between its vertices, so the sample need not hit the
      // origin exactly. It has to cover at least 70 % of the way back.
      EXPECT_LT(hypotf(sx - ox, sy - oy), 0.3f * shift);
    }
  }
}

TEST(NexaFaceShapeTest, UprightPointsTakeTheRollOut) {
  const std::vector<float> face = ShapeFace(0.01f, 3);
  ShapeContext ctx;
  const std::vector<float> upright = ctx.Upright(face, 0.0f);
  // The same face turned by 0.4 rad about landmark 43 in pixels.
  const float roll = 0.4f, c = cosf(roll), s = sinf(roll);
  // The rotation is done in pixels and divided back afterwards. Done on normalised values it would
  // distort the face, as the image is not square, and the upright points could not match.
  std::vector<float> turned = face;
  const float cx = face[86] * kShapeWidth, cy = face[87] * kShapeHeight;
  for (int i = 0; i < 106; ++i) {
    const float x = face[2 * i] * kShapeWidth - cx,
                y = face[2 * i + 1] * kShapeHeight - cy;
    turned[2 * i] = (c * x - s * y + cx) / kShapeWidth;
    turned[2 * i + 1] = (s * x + c * y + cy) / kShapeHeight;
  }
  const std::vector<float> again = ctx.Upright(turned, roll);
  ASSERT_EQ(118u, again.size());
  for (int k = 0; k < 118; ++k)
    EXPECT_NEAR(upright[k], again[k], 2e-3) << k;
  EXPECT_EQ(0.0f, upright[2 * 20]);  // landmark 43 is the origin
  EXPECT_EQ(0.0f, upright[2 * 20 + 1]);
  // The forehead points: 0.6 of the way out to landmarks 0 and 32, 1.3 and
  // 1.5 times the nose length above landmark 43.
  const float a = 0.6f * upright[0], b = 0.6f * upright[2];
  // Landmark 43 is the origin, so the y of landmark 49 is the nose length itself. Without jitter
  // it is 0.14 x 480 = 67.2 pixels, which puts the outer forehead points at y -87.36 and the
  // middle one at -100.8; negative is up.
  const float h = upright[2 * ShapeControlOf(49) + 1];
  const float want[6] = {a, -1.3f * h, (a + b) / 2, -1.5f * h, b, -1.3f * h};
  for (int k = 0; k < 6; ++k)
    EXPECT_NEAR(want[k], upright[2 * 56 + k], 1e-3) << k;
}

// Checks chosen parameters against values worked out by hand. All scopes share one context, so
// switches carry over from one to the next unless a scope turns its own off.
TEST(NexaFaceShapeTest, ParameterCasesOnTheUprightPoints) {
  ShapeContext ctx;
  const std::vector<float> upright = ctx.Upright(ShapeFace(), 0.0f);
  const int c0 = ShapeControlOf(0);
  {
    SCOPED_TRACE("CutFace at 100 moves landmark 0 3 % toward 43, in x");
    ctx.Switch(1, 100.0f);
    const std::vector<float> r = ctx.Result(upright);
    // The weight -0.03 times 100 / 100 gives the factor 0.97, taking x from -128 to about -124.16.
    // The vertical weight is 0, hence the exact comparison for y.
    EXPECT_FLOAT_EQ(upright[2 * c0] * 0.97f, r[2 * c0]);
    EXPECT_EQ(upright[2 * c0 + 1], r[2 * c0 + 1]);
    EXPECT_EQ(upright[2 * ShapeControlOf(43)], r[2 * ShapeControlOf(43)]);
    // 0x100 is non-zero as an int but its low byte is 0, so it must switch the parameter off.
    ASSERT_EQ(0, nexa_face_shape_beauty_set_int_param(1, 0x100, ctx.c));
    EXPECT_EQ(upright, ctx.Result(upright));  // only the low byte counts
    ASSERT_EQ(0, nexa_face_shape_beauty_set_int_param(1, 0, ctx.c));
  }
  {
    SCOPED_TRACE("yaw damps the horizontal weights");
    ctx.Switch(2, 100.0f);  // "ThinFace": landmark 14 by (-0.075, -0.025)
    const int c14 = ShapeControlOf(14);
    const float kYaws[] = {0.0f, 0.3f, -0.5f, 1.0f};
    for (float yaw : kYaws) {
      SCOPED_TRACE(yaw);
      const std::vector<float> r = ctx.Result(upright, yaw);
      // The damping is the cosine of twice the yaw, whatever its sign, held at a quarter turn. A
      // yaw of 0.3 gives 0.825 and so a factor of about 0.938; a yaw of 1 reaches the limit and
      // leaves x in place. The vertical move is not damped.
      const float f = cosf(fminf(2 * fabsf(yaw), 1.5707964f));
      EXPECT_NEAR(upright[2 * c14] * (1 - 0.075f * f), r[2 * c14], 1e-4);
      EXPECT_FLOAT_EQ(upright[2 * c14 + 1] * (1 - 0.025f), r[2 * c14 + 1]);
    }
    ASSERT_EQ(0, nexa_face_shape_beauty_set_int_param(2, 0, ctx.c));
  }
  {
    SCOPED_TRACE("EyeAngle1 at 100 turns the eye corners by 0.075 rad");
    ctx.Switch(8, 100.0f);
    const std::vector<float> r = ctx.Result(upright);
    for (int eye = 0; eye < 2; ++eye) {
      const int base = eye ? 58 : 52;
      float cx = 0, cy = 0;
      // The eye's centre is the mean of the four lid points; the two corners are left out. It
      // comes from the unmoved points, since the turn is about the centre before the move.
      for (int k : {1, 2, 4, 5}) {
        cx += upright[2 * ShapeControlOf(base + k)] / 4;
        cy += upright[2 * ShapeControlOf(base + k) + 1] / 4;
      }
      // The half of each eye nearer the nose turns, with opposite signs because the eyes mirror
      // each other. Both inner corners go up: 25.6 pixels from the centre, 0.075 rad lifts one by
      // about 1.9 pixels.
      const std::vector<int> turned =
          eye ? std::vector<int>{58, 59, 63} : std::vector<int>{54, 55, 56};
      for (int lm = base; lm < base + 6; ++lm) {
        SCOPED_TRACE(lm);
        const int cp = ShapeControlOf(lm);
        const float a0 = atan2f(upright[2 * cp + 1] - cy, upright[2 * cp] - cx);
        const float a1 = atan2f(r[2 * cp + 1] - cy, r[2 * cp] - cx);
        const bool turns =
            std::find(turned.begin(), turned.end(), lm) != turned.end();
        const float want = turns ? (eye ? 0.075f : -0.075f) : 0.0f;
        // The remainder brings the difference back within half a turn. Landmark 58 lies close to
        // the angle pi, where a small turn can flip the sign of atan2 and make the raw difference
        // almost a full turn.
        EXPECT_NEAR(want, remainderf(a1 - a0, 6.2831853f), 1e-4);
        // An unchanged distance from the centre shows a pure turn, with no scaling or shift mixed
        // in.
        EXPECT_NEAR(hypotf(upright[2 * cp] - cx, upright[2 * cp + 1] - cy),
                    hypotf(r[2 * cp] - cx, r[2 * cp + 1] - cy), 1e-3);
      }
    }
  }
  {
    SCOPED_TRACE("index 21 is refused and changes nothing");
    // Parameter 8 is still on from the scope above, so the baseline here is the result of both
    // parameters, not the upright points.
    ctx.Switch(1, 50.0f);
    const std::vector<float> before = ctx.Result(upright);
    EXPECT_EQ(1, nexa_face_shape_beauty_set_float_param(21, ctx.c, 100.0f));
    EXPECT_EQ(1, nexa_face_shape_beauty_set_float_param(-1, ctx.c, 100.0f));
    EXPECT_EQ(1, nexa_face_shape_beauty_set_int_param(21, 0, ctx.c));
    EXPECT_EQ(1, nexa_face_shape_beauty_set_int_param(-1, 0, ctx.c));
    EXPECT_EQ(1, nexa_face_shape_beauty_set_float_param(0, nullptr, 1.0f));
    EXPECT_EQ(1, nexa_face_shape_beauty_set_int_param(0, 1, nullptr));
    EXPECT_EQ(before, ctx.Result(upright));
    // Zeros for both arrays clear all 21 parameters at once, including the two still on, so the
    // points must come back exactly as they went in.
    const float values[21] = {};
    const uint8_t switches[21] = {};
    EXPECT_EQ(1, nexa_face_shape_beauty_set_params(nullptr, values, switches));
    EXPECT_EQ(before, ctx.Result(upright));
    EXPECT_EQ(0, nexa_face_shape_beauty_set_params(ctx.c, values, switches));
    EXPECT_EQ(upright, ctx.Result(upright));
  }
}

TEST(NexaFaceShapeTest, BadParametersAreReported) {
  ShapeContext ctx;
  const std::vector<float> face = ShapeFace();
  float pose[3] = {0, 0, 0};
  float pts[118] = {};
  const float* out = nullptr;
  ShapeMesh m;
  const std::string kWrong = "Your input params are wrong!";
  const std::string kNull = "context is null\n";
  struct Case {
    const char* name;
    std::function<int()> call;
    std::string printed;
  };
  // The expected text is compared in full. A null context prints its own line before the report,
  // and the report's number depends on the function called, not on which argument was bad: 1643
  // for run, 1808 for update and 1866 for get_result.
  const Case kCases[] = {
      {"run, null context",
       [&] {
         return nexa_face_shape_beauty_run(
             &m.positions, &m.samples, &m.indices, &m.vertices, &m.triangles,
             face.data(), pose, kShapeWidth, kShapeHeight, nullptr);
       },
       kNull + Report(kWrong, kShapeReportFile, 1643)},
      {"run, null pose",
       [&] {
         return nexa_face_shape_beauty_run(
             &m.positions, &m.samples, &m.indices, &m.vertices, &m.triangles,
             face.data(), nullptr, kShapeWidth, kShapeHeight, ctx.c);
       },
       Report(kWrong, kShapeReportFile, 1643)},
      {"run, zero width",
       [&] {
         return nexa_face_shape_beauty_run(
             &m.positions, &m.samples, &m.indices, &m.vertices, &m.triangles,
             face.data(), pose, 0, kShapeHeight, ctx.c);
       },
       Report(kWrong, kShapeReportFile, 1643)},
      {"update, null context",
       [&] {
         return nexa_face_shape_beauty_update(
             &out, face.data(), pose, kShapeWidth, kShapeHeight, nullptr);
       },
       kNull + Report(kWrong, kShapeReportFile, 1808)},
      {"update, null landmarks",
       [&] {
         return nexa_face_shape_beauty_update(&out, nullptr, pose, kShapeWidth,
                                              kShapeHeight, ctx.c);
       },
       Report(kWrong, kShapeReportFile, 1808)},
      {"get_result, null context",
       [&] { return nexa_face_shape_beauty_get_result(pts, pose, nullptr); },
       kNull + Report(kWrong, kShapeReportFile, 1866)},
      {"get_result, null pose",
       [&] { return nexa_face_shape_beauty_get_result(pts, nullptr, ctx.c); },
       Report(kWrong, kShapeReportFile, 1866)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the call, and a new one for each case keeps the text of
    // earlier cases out of the comparison.
    StdoutCapture capture;
    EXPECT_EQ(1, c.call());
    EXPECT_EQ(c.printed, capture.Text());
  }
  // The cases share these outputs, so still being null shows that none of the refused calls wrote
  // to them.
  EXPECT_EQ(nullptr, m.positions);
  EXPECT_EQ(nullptr, out);
}

TEST(NexaFaceShapeTest, DegenerateFacesAndRefusedMemory) {
  ShapeContext ctx;
  ctx.Switch(1, 100.0f);
  ctx.Switch(7, 100.0f);
  ShapeMesh m;
  {
    SCOPED_TRACE("every landmark on one spot: a box of zero size");
    const std::vector<float> spot(212, 0.5f);
    float pose[3] = {0, 0, 0};
    ASSERT_EQ(0, m.Run(ctx, spot, pose));
    // The loop covers the four outer vertices as well. A box without size would turn a division by
    // its width into infinities or NaN, which this would catch.
    for (int k = 0; k < 2 * m.vertices; ++k) {
      ASSERT_TRUE(isfinite(m.positions[k])) << k;
      ASSERT_TRUE(isfinite(m.samples[k])) << k;
    }
  }
  {
    SCOPED_TRACE("a landmark that is not a number");
    std::vector<float> face = ShapeFace();
    face[5] = std::numeric_limits<float>::quiet_NaN();  // landmark 2's y
    float pose[3] = {0, 0, 0};
    // Holds back the report of the bad parameter; its text is not compared here.
    StdoutCapture capture;
    EXPECT_EQ(1, m.Run(ctx, face, pose));
  }
  {
    SCOPED_TRACE("the warp fit's work memory refused");
    // A new mesh is needed because m already holds pointers from the first run, which would hide
    // whether this run handed anything out. The context exists before the refusal is armed, so the
    // failure falls in run and gives 2 instead of 1.
    ShapeMesh fresh;
    float pose[3] = {0, 0, 0};
    nexa_fail_nth_allocation(1);
    EXPECT_EQ(2, fresh.Run(ctx, ShapeFace(), pose));
    nexa_fail_nth_allocation(0);
    EXPECT_EQ(nullptr, fresh.positions);
  }
}

// Every parameter alone, then all together, against a Python model of the
// displacement rules on random upright points, values and yaws.
TEST(NexaFaceShapeTest, ParametersAgreeWithAPythonModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  constexpr int kSets = 8;
  std::mt19937 rng(116);
  // The points are scattered, not shaped like a face, so odd layouts occur too, such as a nose tip
  // above the bridge, which flips a sign in parameter 18. Yaws beyond about 0.785 reach the
  // damping limit.
  std::uniform_real_distribution<float> coord(-150.0f, 150.0f);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  std::uniform_real_distribution<float> yaw(-1.0f, 1.0f);
  std::vector<float> pts(kSets * 118), values(kSets * 21), yaws(kSets);
  // Laid out as set, run, control point, axis: 22 runs of 118 floats for each of the 8 sets.
  std::vector<float> got(kSets * 22 * 118);
  ShapeContext ctx;
  for (int s = 0; s < kSets; ++s) {
    for (int k = 0; k < 118; ++k)
      pts[s * 118 + k] = coord(rng);
    for (int i = 0; i < 21; ++i)
      values[s * 21 + i] = value(rng);
    yaws[s] = yaw(rng);
    const std::vector<float> in(pts.begin() + s * 118,
                                pts.begin() + (s + 1) * 118);
    uint8_t switches[21] = {};
    // The last run also tests the order, because each parameter works on points already moved by
    // those with a lower index; the model applies them in the same sequence.
    for (int i = 0; i <= 21; ++i) {
      // Runs 0..20 switch one parameter on, run 21 all of them.
      for (int k = 0; k < 21; ++k)
        switches[k] = i == 21 || k == i;
      ASSERT_EQ(0, nexa_face_shape_beauty_set_params(ctx.c, &values[s * 21],
                                                     switches));
      const std::vector<float> r = ctx.Result(in, yaws[s]);
      std::copy(r.begin(), r.end(), got.begin() + (s * 22 + i) * 118);
    }
  }
  test::PyOracle py;
  // The shapes must multiply out to the vector sizes and match the indexing in the script, which
  // loads each array under the name given here.
  ASSERT_TRUE(py.PutFloat32("pts", pts, {kSets, 59, 2}));
  ASSERT_TRUE(py.PutFloat32("values", values, {kSets, 21}));
  ASSERT_TRUE(py.PutFloat32("yaws", yaws, {kSets}));
  std::string error;
  // The model works in double precision. Parameters in T scale points about an anchor landmark;
  // the others take eye centres, mouth middles or lip gaps before moving anything, as the moved
  // points feed those values. For parameter 7 at 50, a lid point 10 pixels from the centre moves
  // out by 10 x 0.12 x 0.5 = 0.6, a corner by half that.
  ASSERT_TRUE(py.Run(R"PY(
import numpy as np
L = [0, 32, 2, 30, 5, 27, 7, 25, 9, 23, 14, 18, 11, 21, 33, 37, 38, 42, 65,
     70, 43, 46, 47, 49, 51, 80, 81, 82, 83, 52, 53, 54, 55, 56, 57, 58, 59,
     60, 61, 62, 63, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 98, 102,
     16, 106, 107, 108]
cp = {lm: i for i, lm in enumerate(L)}
mouth = list(range(84, 96))
T = {
  0: (43, [([0, 32], -.01, 0), ([2, 30], -.025, 0), ([5, 27], -.01, 0)]),
  1: (43, [([0, 32, 2, 30, 5, 27, 7, 25, 9, 23, 11, 21, 14, 18], -.03, 0)]),
  2: (43, [([2, 30], -.0125, -.025), ([5, 27, 7, 25], -.025, -.025),
           ([9, 23], -.0375, -.025), ([11, 21], -.05, -.025),
           ([14, 18], -.075, -.025), (mouth + [98, 102], -.05, -.025),
           ([16], 0, -.025)]),
  3: (43, [([7, 25, 9, 23, 14, 18, 11, 21, 49, 16, 80, 81, 82, 83, 47, 51]
            + mouth + [98, 102], .02, -.03)]),
  4: (49, [([14, 18, 11, 21, 16], 0, -.05)]),
  5: (49, [([14, 18, 11, 21], -.03, -.03)]),
  6: (43, [([5, 27], -.015, 0), ([7, 25], -.024, 0),
           ([9, 23, 11, 21], -.03, 0)]),
  11: (43, [([80, 81], -.2, 0), ([82, 83], -.1, 0), ([47, 51], -.05, 0)]),
  12: (43, [([80, 81, 82, 83, 47, 51], -.15, 0)]),
  13: (43, [([46, 47, 51, 49, 80, 81, 82, 83], 0, .05)]),
  17: (43, [([106, 107, 108], 0, -.075)]),
}
def P(p, lm): return p[cp[lm]]
eyes = [list(range(52, 58)), list(range(58, 64))]
corners = [(52, 55), (58, 61)]
def centres(p):
  return [np.mean([P(p, e[k]) for k in (1, 2, 4, 5)], axis=0) for e in eyes]
def w(k, lm): return .06 if lm in corners[k] else .12
def apply(p, i, val, yaw):
  v = val / 100.0
  if i in T:
    anchor, groups = T[i]
    f = np.cos(min(2 * abs(yaw), np.pi / 2))
    a = P(p, anchor).copy()
    for lms, wx, wy in groups:
      for lm in lms:
        q = P(p, lm)
        q[0] += (q[0] - a[0]) * wx * v * f
        q[1] += (q[1] - a[1]) * wy * v
    return
  c = centres(p)
  if i in (7, 19, 20):
    axes = {7: (0, 1), 19: (0,), 20: (1,)}[i]
    for k in range(2):
      for lm in eyes[k]:
        for ax in axes:
          P(p, lm)[ax] += (P(p, lm)[ax] - c[k][ax]) * w(k, lm) * v
  elif i == 8:
    for k, lms, phi in ((0, (54, 55, 56), -.075 * v), (1, (58, 59, 63), .075 * v)):
      for lm in lms:
        d = P(p, lm) - c[k]
        P(p, lm)[:] = c[k] + [np.cos(phi) * d[0] - np.sin(phi) * d[1],
                              np.sin(phi) * d[0] + np.cos(phi) * d[1]]
  elif i == 9:
    for lm, ax, k in ((54, 1, 0), (56, 1, 0), (55, 0, 0), (58, 0, 1),
                      (59, 1, 1), (63, 1, 1)):
      P(p, lm)[ax] += (P(p, lm)[ax] - c[k][ax]) * .1 * v
  elif i == 10:
    m = (c[0][0] + c[1][0]) / 2
    for k in range(2):
      for lm in eyes[k]:
        P(p, lm)[0] += -.03 * v * (c[k][0] - m)
  elif i == 14:
    m = (P(p, 84)[0] + P(p, 90)[0]) / 2
    for lm in mouth:
      P(p, lm)[0] += (P(p, lm)[0] - m) * -.14 * v
  elif i == 15:
    d = (P(p, 49)[1] - P(p, 43)[1]) * -.025 * v
    for lm in mouth + [98, 102]:
      P(p, lm)[1] += d
  elif i == 16:
    a = np.hypot(*(P(p, 87) - P(p, 98)))
    b = np.hypot(*(P(p, 102) - P(p, 93)))
    for lm in range(85, 90): P(p, lm)[1] += -.15 * v * a
    for lm in range(91, 96): P(p, lm)[1] += .15 * v * b
  elif i == 18:
    half = abs(P(p, 84)[0] - P(p, 90)[0]) / 2
    s = v if P(p, 49)[1] - P(p, 43)[1] > 0 else -v
    x49 = P(p, 49)[0]
    for lm in (84, 90):
      P(p, lm)[0] += (P(p, lm)[0] - x49) * .1 * v
      P(p, lm)[1] += -.2 * s * half
pts = np.load('pts.npy').astype(np.float64)
values = np.load('values.npy').astype(np.float64)
yaws = np.load('yaws.npy').astype(np.float64)
out = np.zeros((len(pts), 22, 59, 2))
for s in range(len(pts)):
  for i in range(22):
    p = pts[s].copy()
    for k in (range(21) if i == 21 else [i]):
      apply(p, k, values[s, k], yaws[s])
    out[s, i] = p
np.save('want.npy', out)
)PY",
                     &error))
      << error;
  const auto want = py.GetAsDoubles("want");
  // The loop below indexes both arrays by the length of one, so a size mismatch has to end the
  // test first.
  ASSERT_EQ(want.size(), got.size());
  for (size_t k = 0; k < got.size(); ++k) {
    // Recovers the run from the flat index for the message. For k = 2600, 2600 / 118 is 22, which
    // gives run 0; the set is 2600 / 2596 = 1 and the control point is 4 / 2 = 2.
    const size_t run = k / 118 % 22;
    ASSERT_NEAR(want[k], got[k], 2e-3)
        << "set " << k / (118 * 22) << (run == 21 ? " all" : " parameter ")
        << (run == 21 ? "" : std::to_string(run)) << " control point "
        << k % 118 / 2;
  }
}

}  // namespace
