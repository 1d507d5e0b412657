/*
 * Turns the 106 landmarks of one face into a textured mesh that reshapes the face when the frame
 * is drawn through it. A run picks 59 control points, turns them upright about landmark 43, lets
 * the switched-on parameters displace them there, turns them back and fits a point warp over a
 * regular grid laid on the face box. The caller draws the resulting positions, sample coordinates
 * and indices, which stay in the context. Update and get_result offer the point steps alone: the
 * first hands out the upright points, the second displaces an array of them. Switches start at
 * zero, so parameters must be set before a run displaces anything.
 */
#include "nexa/face/nexa_face_shape_beauty.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "nexa/matrix/nexa_matrix.h"
#include "nexa/matrix/nexa_point_warp.h"
#include "nexa/nexa_base.h"

namespace {

constexpr const char kFaceShapeFile[] =
    "face-beauty/src/face/nexa_face_shape_beauty";
// Fixed line numbers for the error reports, one for each entry point that reports bad arguments,
// so they do not change when code here moves.
constexpr int kShapeRunLine = 1643;
constexpr int kShapeUpdateLine = 1808;
constexpr int kShapeResultLine = 1866;

constexpr int kShapeLandmarks = 106;
constexpr int kShapeExtraPoints = 3;
constexpr int kShapeWorkingPoints = kShapeLandmarks + kShapeExtraPoints;
constexpr int kShapeControlPoints = 59;
constexpr int kShapeParams = 21;
// Control point of landmark 43, the origin of the upright frame.
constexpr int kShapeCentre = 20;

// The landmark behind each control point; 106..108 are the forehead points
// computed from the landmarks.
constexpr int kShapeControlLandmarks[kShapeControlPoints] = {
    0,  32, 2,  30, 5,  27, 7,  25, 9,  23,  14, 18,  11,  21, 33,
    37, 38, 42, 65, 70, 43, 46, 47, 49, 51,  80, 81,  82,  83, 52,
    53, 54, 55, 56, 57, 58, 59, 60, 61, 62,  63, 84,  85,  86, 87,
    88, 89, 90, 91, 92, 93, 94, 95, 98, 102, 16, 106, 107, 108};

// Every entry is first set to -1 and not left at 0, because 0 is a real control point, that of
// landmark 0.
constexpr std::array<int, kShapeWorkingPoints> ShapeInverseTable() {
  std::array<int, kShapeWorkingPoints> inverse{};
  for (int& i : inverse)
    i = -1;
  for (int i = 0; i < kShapeControlPoints; ++i)
    inverse[kShapeControlLandmarks[i]] = i;
  return inverse;
}
// Landmark number -> control point, -1 for the landmarks that are not.
constexpr std::array<int, kShapeWorkingPoints> kShapeControlOf =
    ShapeInverseTable();

// The face box reaches past the landmarks by these shares of their span, so
// that the warp fades out inside the box.
constexpr float kShapeMarginX = 0.3f;
constexpr float kShapeMarginY = 0.2f;
// A box side below this (all landmarks on one line) would divide by zero
// when the control points are normalised.
constexpr float kShapeMinBoxSide = 1.0f / 8388608.0f;

constexpr float kShapeWarpLambda = 0.1f;
constexpr float kShapeWarpSigma = 0.1f;

// An array of these is laid out as x, y, x, y without gaps, which is what lets the public
// functions take a plain float pointer and cast it.
typedef float ShapePoint[2];

// The landmark must be one of the control landmarks. Landmark 43 gives points[20], but landmark 1
// has no control point and would index at -1, before the array.
float* ShapeAt(ShapePoint* points, int landmark) {
  return points[kShapeControlOf[landmark]];
}

// ---- scaling tables ----

struct ShapeScaleEntry {
  int landmark;
  // Share of the distance from the anchor that is added on this axis at value 100. A negative
  // weight draws the point towards the anchor, a positive one pushes it away, and 0 leaves the
  // axis alone.
  float wx;
  float wy;
};

// A null `entries` marks a parameter that has its own function instead of a table.
// nexa_face_shape_scale_points refuses such a table.
struct ShapeScaleTable {
  int anchor;
  const ShapeScaleEntry* entries;
  int count;
};

// The outline landmarks come in mirrored pairs that add up to 32, such as 2 and 30, with 16 in the
// middle. Both of a pair carry the same weights in these tables; changing only one would make the
// face lopsided.
constexpr ShapeScaleEntry kShapeCutCheek[] = {{0, -0.01f, 0},  {32, -0.01f, 0},
                                              {2, -0.025f, 0}, {30, -0.025f, 0},
                                              {5, -0.01f, 0},  {27, -0.01f, 0}};
constexpr ShapeScaleEntry kShapeCutFace[] = {
    {0, -0.03f, 0},  {32, -0.03f, 0}, {2, -0.03f, 0},  {30, -0.03f, 0},
    {5, -0.03f, 0},  {27, -0.03f, 0}, {7, -0.03f, 0},  {25, -0.03f, 0},
    {9, -0.03f, 0},  {23, -0.03f, 0}, {11, -0.03f, 0}, {21, -0.03f, 0},
    {14, -0.03f, 0}, {18, -0.03f, 0}};
// The pull inwards grows down the outline, from 0.0125 at 2 and 30 to 0.075 at 14 and 18. The
// mouth points are listed too, so the mouth shrinks along with the face around it. Landmark 16
// moves only vertically.
constexpr ShapeScaleEntry kShapeThinFace[] = {
    {2, -0.0125f, -0.025f}, {30, -0.0125f, -0.025f}, {5, -0.025f, -0.025f},
    {27, -0.025f, -0.025f}, {7, -0.025f, -0.025f},   {25, -0.025f, -0.025f},
    {9, -0.0375f, -0.025f}, {23, -0.0375f, -0.025f}, {11, -0.05f, -0.025f},
    {21, -0.05f, -0.025f},  {14, -0.075f, -0.025f},  {18, -0.075f, -0.025f},
    {84, -0.05f, -0.025f},  {85, -0.05f, -0.025f},   {86, -0.05f, -0.025f},
    {87, -0.05f, -0.025f},  {88, -0.05f, -0.025f},   {89, -0.05f, -0.025f},
    {90, -0.05f, -0.025f},  {91, -0.05f, -0.025f},   {92, -0.05f, -0.025f},
    {93, -0.05f, -0.025f},  {94, -0.05f, -0.025f},   {95, -0.05f, -0.025f},
    {98, -0.05f, -0.025f},  {102, -0.05f, -0.025f},  {16, 0, -0.025f}};
// The same weights apply throughout, so the listed part of the face is scaled as one piece about
// landmark 43. A positive value widens it by up to 2% and shortens it by up to 3%; a negative
// value does the reverse.
constexpr ShapeScaleEntry kShapeLongFace[] = {
    {7, 0.02f, -0.03f},  {25, 0.02f, -0.03f}, {9, 0.02f, -0.03f},
    {23, 0.02f, -0.03f}, {14, 0.02f, -0.03f}, {18, 0.02f, -0.03f},
    {11, 0.02f, -0.03f}, {21, 0.02f, -0.03f}, {49, 0.02f, -0.03f},
    {16, 0.02f, -0.03f}, {80, 0.02f, -0.03f}, {81, 0.02f, -0.03f},
    {82, 0.02f, -0.03f}, {83, 0.02f, -0.03f}, {47, 0.02f, -0.03f},
    {51, 0.02f, -0.03f}, {84, 0.02f, -0.03f}, {85, 0.02f, -0.03f},
    {86, 0.02f, -0.03f}, {87, 0.02f, -0.03f}, {88, 0.02f, -0.03f},
    {89, 0.02f, -0.03f}, {90, 0.02f, -0.03f}, {91, 0.02f, -0.03f},
    {92, 0.02f, -0.03f}, {93, 0.02f, -0.03f}, {94, 0.02f, -0.03f},
    {95, 0.02f, -0.03f}, {98, 0.02f, -0.03f}, {102, 0.02f, -0.03f}};
constexpr ShapeScaleEntry kShapeLowerJaw[] = {{14, 0, -0.05f},
                                              {18, 0, -0.05f},
                                              {11, 0, -0.05f},
                                              {21, 0, -0.05f},
                                              {16, 0, -0.05f}};
// Landmark 16 is left out, so the middle of the chin stays put while its neighbours close in on
// landmark 49.
constexpr ShapeScaleEntry kShapeThinJaw[] = {{14, -0.03f, -0.03f},
                                             {18, -0.03f, -0.03f},
                                             {11, -0.03f, -0.03f},
                                             {21, -0.03f, -0.03f}};
constexpr ShapeScaleEntry kShapeThinMandible[] = {
    {5, -0.015f, 0}, {27, -0.015f, 0}, {7, -0.024f, 0}, {25, -0.024f, 0},
    {9, -0.03f, 0},  {23, -0.03f, 0},  {11, -0.03f, 0}, {21, -0.03f, 0}};
constexpr ShapeScaleEntry kShapeThinNose[] = {{80, -0.2f, 0},  {81, -0.2f, 0},
                                              {82, -0.1f, 0},  {83, -0.1f, 0},
                                              {47, -0.05f, 0}, {51, -0.05f, 0}};
constexpr ShapeScaleEntry kShapeNosewing[] = {{80, -0.15f, 0}, {81, -0.15f, 0},
                                              {82, -0.15f, 0}, {83, -0.15f, 0},
                                              {47, -0.15f, 0}, {51, -0.15f, 0}};
constexpr ShapeScaleEntry kShapeNasalHeight[] = {
    {46, 0, 0.05f}, {47, 0, 0.05f}, {51, 0, 0.05f}, {49, 0, 0.05f},
    {80, 0, 0.05f}, {81, 0, 0.05f}, {82, 0, 0.05f}, {83, 0, 0.05f}};
// Only the three computed forehead points move, towards landmark 43 for a positive value. A point
// 52 pixels above the anchor ends 48.1 above it at value 100, since 7.5% of 52 is 3.9.
constexpr ShapeScaleEntry kShapeHairLine[] = {{106, 0, -0.075f},
                                              {107, 0, -0.075f},
                                              {108, 0, -0.075f}};

// The count is taken with sizeof, so `entries` has to be an actual array; a pointer would compile
// and give a wrong count.
#define SHAPE_TABLE(anchor, entries) \
  { anchor, entries, int(sizeof(entries) / sizeof(entries[0])) }
// Indexed by parameter; parameters without a table have no entries.
constexpr ShapeScaleTable kShapeScaleTables[kShapeParams] = {
    SHAPE_TABLE(43, kShapeCutCheek),
    SHAPE_TABLE(43, kShapeCutFace),
    SHAPE_TABLE(43, kShapeThinFace),
    SHAPE_TABLE(43, kShapeLongFace),
    SHAPE_TABLE(49, kShapeLowerJaw),
    SHAPE_TABLE(49, kShapeThinJaw),
    SHAPE_TABLE(43, kShapeThinMandible),
    {},
    {},
    {},
    {},
    SHAPE_TABLE(43, kShapeThinNose),
    SHAPE_TABLE(43, kShapeNosewing),
    SHAPE_TABLE(43, kShapeNasalHeight),
    {},
    {},
    {},
    SHAPE_TABLE(43, kShapeHairLine),
    {},
    {},
    {}};
#undef SHAPE_TABLE

// Passes the value on in its 0..100 scale, because the called function divides by 100 itself. The
// parameter functions differ here: they receive a value already divided.
void ShapeScale(ShapePoint* points, int table, float value, float yaw) {
  nexa_face_shape_scale_points(&points[0][0], table,
                               kShapeScaleTables[table].anchor, value, yaw);
}

// ---- eyes ----

constexpr int kShapeEyeFirst[2] = {52, 58};
// The six landmarks of an eye run from its first number, with the corners at offsets 0 and 3. Code
// below relies on this layout when it picks the other four as offsets 1, 2, 4 and 5.
constexpr int kShapeEyeCorners[2][2] = {{52, 55}, {58, 61}};

struct ShapeEyes {
  float centre[2][2];
};

// Each eye's centre: the mean of its four points that are not corners,
// taken before any point of the parameter moves.
ShapeEyes ShapeEyeCentres(ShapePoint* points) {
  ShapeEyes e;
  for (int k = 0; k < 2; ++k) {
    const int b = kShapeEyeFirst[k];
    const int others[4] = {b + 1, b + 2, b + 4, b + 5};
    float sx = 0, sy = 0;
    for (int lm : others) {
      sx += ShapeAt(points, lm)[0];
      sy += ShapeAt(points, lm)[1];
    }
    e.centre[k][0] = sx / 4.0f;
    e.centre[k][1] = sy / 4.0f;
  }
  return e;
}

// A corner gets half the weight of the other points. At v = 1 a point 10 pixels from the centre
// moves out to 11.2, while a corner 15 pixels away moves to 15.9.
float ShapeEyeWeight(int k, int landmark) {
  return landmark == kShapeEyeCorners[k][0] ||
                 landmark == kShapeEyeCorners[k][1]
             ? 0.06f
             : 0.12f;
}

// Scales the eye points about their eye's centre along the axes asked for.
void ShapeEyeScale(ShapePoint* points, float v, bool x, bool y) {
  const ShapeEyes e = ShapeEyeCentres(points);
  for (int k = 0; k < 2; ++k) {
    for (int lm = kShapeEyeFirst[k]; lm < kShapeEyeFirst[k] + 6; ++lm) {
      float* p = ShapeAt(points, lm);
      const float w = ShapeEyeWeight(k, lm);
      if (x)
        p[0] += (p[0] - e.centre[k][0]) * w * v;
      if (y)
        p[1] += (p[1] - e.centre[k][1]) * w * v;
    }
  }
}

// The unnamed last argument is the yaw. The parameter functions take it to fit the ShapeFunction
// type and ignore it; only the table-driven scaling weakens with yaw.
void ShapeBigEye(ShapePoint* points, float v, float) {
  ShapeEyeScale(points, v, true, true);
}

void ShapeCanthus1(ShapePoint* points, float v, float) {
  ShapeEyeScale(points, v, true, false);
}

void ShapeEyeTDAngle(ShapePoint* points, float v, float) {
  ShapeEyeScale(points, v, false, true);
}

void ShapeEyeAngle1(ShapePoint* points, float v, float) {
  const ShapeEyes e = ShapeEyeCentres(points);
  const int turned[2][3] = {{54, 55, 56}, {58, 59, 63}};
  for (int k = 0; k < 2; ++k) {
    const float phi = (k == 0 ? -0.075f : 0.075f) * v;
    const float c = cosf(phi);
    const float s = sinf(phi);
    for (int lm : turned[k]) {
      float* p = ShapeAt(points, lm);
      const float dx = p[0] - e.centre[k][0];
      const float dy = p[1] - e.centre[k][1];
      p[0] = e.centre[k][0] + (c * dx - s * dy);
      p[1] = e.centre[k][1] + (s * dx + c * dy);
    }
  }
}

// Instead of turning the same six points, this moves each along a single axis: the corners in x
// and their neighbours in y, by 10% of their distance from the eye's centre at v = 1.
void ShapeEyeAngle2(ShapePoint* points, float v, float) {
  const ShapeEyes e = ShapeEyeCentres(points);
  const float f = 0.1f * v;
  // (landmark, axis, eye)
  const int moved[6][3] = {{54, 1, 0}, {56, 1, 0}, {55, 0, 0},
                           {58, 0, 1}, {59, 1, 1}, {63, 1, 1}};
  for (const auto& m : moved) {
    float* p = ShapeAt(points, m[0]);
    p[m[1]] += (p[m[1]] - e.centre[m[2]][m[1]]) * f;
  }
}

// Shifts each eye as a whole, so its shape is kept. With the centres 60 pixels apart in x, each
// lies 30 from the midpoint and moves 0.9 towards it at v = 1; a negative v moves the eyes apart.
void ShapeCanthus(ShapePoint* points, float v, float) {
  const ShapeEyes e = ShapeEyeCentres(points);
  const float mx = (e.centre[0][0] + e.centre[1][0]) / 2.0f;
  for (int k = 0; k < 2; ++k) {
    const float dx = -0.03f * v * (e.centre[k][0] - mx);
    for (int lm = kShapeEyeFirst[k]; lm < kShapeEyeFirst[k] + 6; ++lm)
      ShapeAt(points, lm)[0] += dx;
  }
}

// ---- mouth ----

void ShapeMouthWidth(ShapePoint* points, float v, float) {
  // The middle has to be fixed before the loop, because both points it is taken from, 84 and 90,
  // are moved by the loop. A positive v narrows the mouth: a point 20 pixels from the middle ends
  // at 17.2 for v = 1.
  const float m = (ShapeAt(points, 84)[0] + ShapeAt(points, 90)[0]) / 2.0f;
  for (int lm = 84; lm <= 95; ++lm) {
    float* p = ShapeAt(points, lm);
    p[0] += (p[0] - m) * -0.14f * v;
  }
}

// Moves the whole mouth by one offset, measured against the vertical distance between landmarks 43
// and 49. With 49 lying 40 pixels below 43, v = 1 raises the mouth by 1 pixel. Landmarks 98 and
// 102 lie outside the loop's range and are moved separately to stay in step.
void ShapePhiltrum(ShapePoint* points, float v, float) {
  const float d =
      (ShapeAt(points, 49)[1] - ShapeAt(points, 43)[1]) * -0.025f * v;
  for (int lm = 84; lm <= 95; ++lm)
    ShapeAt(points, lm)[1] += d;
  ShapeAt(points, 98)[1] += d;
  ShapeAt(points, 102)[1] += d;
}

float ShapeDistance(ShapePoint* points, int i, int j) {
  const float dx = ShapeAt(points, i)[0] - ShapeAt(points, j)[0];
  const float dy = ShapeAt(points, i)[1] - ShapeAt(points, j)[1];
  return sqrtf(dx * dx + dy * dy);
}

// Pushes the points 85..89 up and 91..95 down, each group by 15% of its own measured thickness at
// v = 1. Both distances are taken first, since 87 and 93 are among the moved points. The corners
// 84 and 90 and the inner points 98 and 102 stay where they are.
void ShapeMouthHigh(ShapePoint* points, float v, float) {
  const float a = ShapeDistance(points, 87, 98);
  const float b = ShapeDistance(points, 102, 93);
  for (int lm = 85; lm <= 89; ++lm)
    ShapeAt(points, lm)[1] += -0.15f * v * a;
  for (int lm = 91; lm <= 95; ++lm)
    ShapeAt(points, lm)[1] += 0.15f * v * b;
}

// Moves the two mouth corners outwards and up. With corners at x = 80 and 120 and landmark 49 at x
// = 100, v = 1 takes them to 78 and 122 and raises both by 4, a fifth of half the width. The sign
// of `s` follows the direction from 43 to 49, so "up" means towards 43 whichever way y runs.
void ShapeSmile(ShapePoint* points, float v, float) {
  float* left = ShapeAt(points, 84);
  float* right = ShapeAt(points, 90);
  const float half = fabsf(left[0] - right[0]) / 2.0f;
  const float s =
      ShapeAt(points, 49)[1] - ShapeAt(points, 43)[1] > 0.0f ? v : -v;
  const float x49 = ShapeAt(points, 49)[0];
  for (float* p : {left, right}) {
    p[0] += (p[0] - x49) * 0.1f * v;
    p[1] += -0.2f * s * half;
  }
}

// ---- the parameter table ----

typedef void (*ShapeFunction)(ShapePoint* points, float v, float yaw);

struct ShapeParam {
  const char* name;  // the effects engine's name for the shape
  float minimum;     // nominal range, recorded, never enforced
  float maximum;
  ShapeFunction apply;  // null for the table-driven scaling
};

// The position in this table is the parameter's index, and the same index selects its value, its
// switch and its entry in kShapeScaleTables. Reordering one without the others would mix up
// parameters. A row with a null function needs a scaling table at its index.
constexpr ShapeParam kShapeParamTable[kShapeParams] = {
    {"CutCheek", 0, 100, nullptr},
    {"CutFace", 0, 100, nullptr},
    {"ThinFace", 0, 100, nullptr},
    {"LongFace", -100, 100, nullptr},
    {"LowerJaw", -100, 100, nullptr},
    {"ThinJaw", 0, 100, nullptr},
    {"ThinMandible", 0, 100, nullptr},
    {"BigEye", 0, 100, ShapeBigEye},
    {"EyeAngle1", -100, 100, ShapeEyeAngle1},
    {"EyeAngle2", -100, 100, ShapeEyeAngle2},
    {"Canthus", -100, 100, ShapeCanthus},
    {"ThinNose", -100, 100, nullptr},
    {"Nosewing", -100, 100, nullptr},
    {"NasalHeight", -100, 100, nullptr},
    {"MouthWidth", -100, 100, ShapeMouthWidth},
    {"Philtrum", -100, 100, ShapePhiltrum},
    {"MouthHigh", -100, 100, ShapeMouthHigh},
    {"HairLine", -100, 100, nullptr},
    {"Smile", 0, 100, ShapeSmile},
    {"Canthus1", 0, 100, ShapeCanthus1},
    {"EyeTDAngle", 0, 100, ShapeEyeTDAngle}};

// Returns the error code so that callers can report and return in one statement. A null context
// gets an extra printed line, which tells it apart from the other bad arguments.
int ShapeBadParams(const void* context, int line) {
  if (!context)
    nexa_print("context is null\n");
  nexa_report(nexa_message(NEXA_RET_ERR_PARA), kFaceShapeFile, line);
  return NEXA_RET_ERR_PARA;
}

}  // namespace

// Owns the three buffers `positions`, `samples` and `indices`. The two grid images are only
// headers over the first two buffers, so nothing is released through them. The point arrays change
// meaning during a run, from pixels to shares of the face box.
struct nexa_face_shape_beauty_context {
  ShapePoint working[kShapeWorkingPoints];  // pixels
  ShapePoint control[kShapeControlPoints];  // gathered; later normalised
  ShapePoint moved[kShapeControlPoints];    // upright, displaced, normalised
  float box[4];                             // x0, y0, width, height
  int landmark_count;
  int extra_count;
  int control_count;
  float centre[2];
  float rotation[4];  // by the roll, row-major
  float inverse[4];
  float margin_x;
  float margin_y;
  float values[kShapeParams];
  uint8_t switches[kShapeParams];
  const ShapeParam* params;
  int columns;
  int rows;
  nexa_image position_grid;
  nexa_image sample_grid;
  float* positions;  // rows * columns + 4 pairs each
  float* samples;
  uint16_t* indices;
  int vertex_count;
  int triangle_count;
};

namespace {

// Parameters act one after the other in index order, each on points the earlier ones have already
// moved, so the order is part of the result. A value counts only while its switch is nonzero.
void ShapeApplyParams(nexa_face_shape_beauty_context* ctx,
                      ShapePoint* points,
                      float yaw) {
  for (int i = 0; i < kShapeParams; ++i) {
    if (!ctx->switches[i])
      continue;
    if (ctx->params[i].apply)
      ctx->params[i].apply(points, ctx->values[i] / 100.0f, yaw);
    else
      ShapeScale(points, i, ctx->values[i], yaw);
  }
}

// Steps shared by run and update: working points, forehead, box, the
// gathered control points and their upright copy.
void ShapePrepare(nexa_face_shape_beauty_context* ctx,
                  const float* landmarks,
                  float* pose,
                  int width,
                  int height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  // The landmarks arrive as fractions of the frame, 212 floats in x, y order, and become pixels
  // here.
  for (int i = 0; i < kShapeLandmarks; ++i) {
    ctx->working[i][0] = landmarks[2 * i] * w;
    ctx->working[i][1] = landmarks[2 * i + 1] * h;
  }
  // The pose array is written as well as read: the caller's first two angles become 0 and only the
  // third, the roll, is used here. A run reads pose[1] after this, so its horizontal scaling is
  // applied at yaw 0, in full strength.
  pose[0] = 0.0f;
  pose[1] = 0.0f;
  const float theta = pose[2];
  const float c = cosf(theta);
  const float s = sinf(theta);
  ctx->rotation[0] = c;
  ctx->rotation[1] = -s;
  ctx->rotation[2] = s;
  ctx->rotation[3] = c;
  // The transpose of the rotation above, which for a rotation is its inverse. It takes image
  // directions to the upright frame.
  ctx->inverse[0] = c;
  ctx->inverse[1] = s;
  ctx->inverse[2] = -s;
  ctx->inverse[3] = c;

  const float* p0 = ctx->working[0];
  const float* p32 = ctx->working[32];
  const float* p43 = ctx->working[43];
  const float* p49 = ctx->working[49];
  // The outer forehead points start 60% of the way from landmark 43 to landmarks 0 and 32; only
  // their upright x is kept. Their height comes from the upright distance between 43 and 49. With
  // no roll, 43 at (100, 100), 0 and 32 at x = 40 and 160 and 49 at y = 140, the three points are
  // (64, 48), (100, 40) and (136, 48).
  const float ax = 0.6f * p0[0] + 0.4f * p43[0];
  const float ay = 0.6f * p0[1] + 0.4f * p43[1];
  const float bx = 0.6f * p32[0] + 0.4f * p43[0];
  const float by = 0.6f * p32[1] + 0.4f * p43[1];
  const float a = c * (ax - p43[0]) + s * (ay - p43[1]);
  const float b = c * (bx - p43[0]) + s * (by - p43[1]);
  const float nose = -s * (p49[0] - p43[0]) + c * (p49[1] - p43[1]);
  const float forehead[3][2] = {
      {a, -1.3f * nose}, {(a + b) / 2.0f, -1.5f * nose}, {b, -1.3f * nose}};
  for (int i = 0; i < kShapeExtraPoints; ++i) {
    const float x = forehead[i][0];
    const float y = forehead[i][1];
    ctx->working[kShapeLandmarks + i][0] = c * x - s * y + p43[0];
    ctx->working[kShapeLandmarks + i][1] = s * x + c * y + p43[1];
  }
  ctx->extra_count = kShapeExtraPoints;

  // The limits start reversed so that the first point can set both. The loop covers the forehead
  // points too, so they must be computed before it. A NaN coordinate fails both comparisons and is
  // passed over.
  float min_x = w - 1.0f, min_y = h - 1.0f, max_x = 0.0f, max_y = 0.0f;
  for (const auto& p : ctx->working) {
    min_x = p[0] < min_x ? p[0] : min_x;
    min_y = p[1] < min_y ? p[1] : min_y;
    max_x = p[0] > max_x ? p[0] : max_x;
    max_y = p[1] > max_y ? p[1] : max_y;
  }
  const float dx = max_x - min_x;
  const float dy = max_y - min_y;
  // Widens the span on both sides: landmarks from x = 100 to 300 with a margin of 0.3 give a box
  // from 40 to 360, which is stored as origin 40 and width 320.
  if (dx >= 0.0f && dy >= 0.0f) {
    ctx->box[0] = min_x - ctx->margin_x * dx;
    ctx->box[1] = min_y - ctx->margin_y * dy;
    ctx->box[2] = (max_x + ctx->margin_x * dx) - ctx->box[0];
    ctx->box[3] = (max_y + ctx->margin_y * dy) - ctx->box[1];
  }

  for (int i = 0; i < kShapeControlPoints; ++i) {
    ctx->control[i][0] = ctx->working[kShapeControlLandmarks[i]][0];
    ctx->control[i][1] = ctx->working[kShapeControlLandmarks[i]][1];
  }
  ctx->centre[0] = p43[0];
  ctx->centre[1] = p43[1];
  // `moved` starts as the control points in the upright frame with landmark 43 at the origin,
  // still in pixels. The parameters can then treat x as across the face and y as along it,
  // whatever the roll. `control` keeps the undisplaced points for the warp.
  for (int i = 0; i < kShapeControlPoints; ++i) {
    const float qx = ctx->control[i][0] - ctx->centre[0];
    const float qy = ctx->control[i][1] - ctx->centre[1];
    ctx->moved[i][0] = ctx->inverse[0] * qx + ctx->inverse[1] * qy;
    ctx->moved[i][1] = ctx->inverse[2] * qx + ctx->inverse[3] * qy;
  }
}

}  // namespace

nexa_face_shape_beauty_context* nexa_face_shape_beauty_create(int columns,
                                                              int rows) {
  // 16-bit indices address at most 65536 vertices, four of them outside the
  // grid; a side below 2 leaves no cell (and divides by zero when the grid
  // is laid out).
  if (columns < 2 || rows < 2 || int64_t(columns) * rows + 4 > 65536)
    return nullptr;
  auto* ctx = static_cast<nexa_face_shape_beauty_context*>(
      nexa_malloc(sizeof(nexa_face_shape_beauty_context)));
  if (!ctx)
    return nullptr;
  // Zeroing leaves every switch off and every value at 0 until a setter is called.
  memset(ctx, 0, sizeof(*ctx));
  const int grid = columns * rows;
  ctx->vertex_count = grid + 4;
  // Two triangles for each grid cell and eight for the border around the grid. A grid of 3 columns
  // and 2 rows has 2 cells, so 12 triangles over 10 vertices.
  ctx->triangle_count = 2 * (rows - 1) * (columns - 1) + 8;
  ctx->positions =
      static_cast<float*>(nexa_malloc(int64_t(ctx->vertex_count) * 8));
  ctx->samples =
      static_cast<float*>(nexa_malloc(int64_t(ctx->vertex_count) * 8));
  ctx->indices = static_cast<uint16_t*>(
      nexa_malloc(int64_t(ctx->triangle_count) * 3 * sizeof(uint16_t)));
  if (!ctx->positions || !ctx->samples || !ctx->indices) {
    nexa_face_shape_beauty_destroy(&ctx);
    return nullptr;
  }
  memset(ctx->positions, 0, size_t(ctx->vertex_count) * 8);
  memset(ctx->samples, 0, size_t(ctx->vertex_count) * 8);
  ctx->landmark_count = kShapeLandmarks;
  ctx->control_count = kShapeControlPoints;
  ctx->margin_x = kShapeMarginX;
  ctx->margin_y = kShapeMarginY;
  ctx->params = kShapeParamTable;
  ctx->columns = columns;
  ctx->rows = rows;
  // The headers cover the grid vertices only. The four outer vertices at the end of each buffer
  // are left out, so they keep the values set below through every run.
  nexa_matrix_init(&ctx->position_grid, rows, columns, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&ctx->position_grid, ctx->positions, int64_t(grid) * 8);
  nexa_matrix_init(&ctx->sample_grid, rows, columns, 1, NEXA_CODE(2, 6));
  nexa_matrix_set_data(&ctx->sample_grid, ctx->samples, int64_t(grid) * 8);

  // The outer vertices: the position square -2..2 maps onto the sample
  // square -0.5..1.5, so the border triangles draw the frame unchanged.
  const float outer_positions[4][2] = {{-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  const float outer_samples[4][2] = {
      {-0.5f, -0.5f}, {1.5f, -0.5f}, {-0.5f, 1.5f}, {1.5f, 1.5f}};
  memcpy(ctx->positions + 2 * grid, outer_positions, sizeof(outer_positions));
  memcpy(ctx->samples + 2 * grid, outer_samples, sizeof(outer_samples));

  uint16_t* t = ctx->indices;
  for (int r = 0; r + 1 < rows; ++r) {
    for (int c = 0; c + 1 < columns; ++c) {
      const int e = r * columns + c;
      // The cell is split along the diagonal from e + 1 to e + columns. The two triangles wind in
      // opposite directions, so a renderer that culls by facing would drop one half of each cell.
      const int tri[6] = {e,     e + 1,       e + columns,
                          e + 1, e + columns, e + columns + 1};
      for (int v : tri)
        *t++ = static_cast<uint16_t>(v);
    }
  }
  const int d = grid;
  const int tl = 0, tr = columns - 1, br = grid - 1, bl = columns * (rows - 1);
  // Goes round the grid by its top, right, bottom and left sides, with two triangles between each
  // side and the outer square. The outer corners are d top left, d + 1 top right, d + 2 bottom
  // left and d + 3 bottom right, in the order they were stored above.
  const int border[8][3] = {
      {d, tl, tr},     {d, tr, d + 1},     {d + 1, tr, br}, {d + 1, br, d + 3},
      {d + 3, br, bl}, {d + 3, bl, d + 2}, {d + 2, bl, tl}, {d + 2, tl, d}};
  for (const auto& tri : border) {
    for (int v : tri)
      *t++ = static_cast<uint16_t>(v);
  }
  return ctx;
}

// Clears the caller's handle, so a second call with the same handle returns the parameter error
// and frees nothing twice. The context goes last, because the buffer pointers are read from it.
int nexa_face_shape_beauty_destroy(nexa_face_shape_beauty_context** context) {
  if (!context || !*context)
    return NEXA_RET_ERR_PARA;
  nexa_face_shape_beauty_context* ctx = *context;
  nexa_free(ctx->indices);
  nexa_free(ctx->samples);
  nexa_free(ctx->positions);
  nexa_free(ctx);
  *context = nullptr;
  return NEXA_RET_OK;
}

// Copies 21 values and 21 switches, so both arrays must hold that many and may be released
// afterwards. Values are percentages and are not clamped to the nominal ranges.
int nexa_face_shape_beauty_set_params(nexa_face_shape_beauty_context* context,
                                      const float* values,
                                      const uint8_t* switches) {
  if (!context || !values || !switches)
    return NEXA_RET_ERR_PARA;
  memcpy(context->values, values, sizeof(context->values));
  memcpy(context->switches, switches, sizeof(context->switches));
  return NEXA_RET_OK;
}

// Leaves the switch as it is, so the value has no effect until the parameter is switched on.
int nexa_face_shape_beauty_set_float_param(
    int index,
    nexa_face_shape_beauty_context* context,
    float value) {
  if (!context || index < 0 || index >= kShapeParams)
    return NEXA_RET_ERR_PARA;
  context->values[index] = value;
  return NEXA_RET_OK;
}

int nexa_face_shape_beauty_set_int_param(
    int index,
    int switch_value,
    nexa_face_shape_beauty_context* context) {
  if (!context || index < 0 || index >= kShapeParams)
    return NEXA_RET_ERR_PARA;
  // Only the low eight bits are kept, so 1 and 255 switch the parameter on, but 256 becomes 0 and
  // switches it off.
  context->switches[index] = static_cast<uint8_t>(switch_value & 0xff);
  return NEXA_RET_OK;
}

// On success the output pointers refer to buffers inside the context: the caller must not free
// them, the next run overwrites them and destroy ends them. On failure the outputs are not set.
// The pose array is modified, as ShapePrepare describes.
int nexa_face_shape_beauty_run(float** positions,
                               float** sample_positions,
                               uint16_t** indices,
                               int* vertex_count,
                               int* triangle_count,
                               const float* landmarks,
                               float* pose,
                               int width,
                               int height,
                               nexa_face_shape_beauty_context* context) {
  nexa_face_shape_beauty_context* ctx = context;
  // A size of 0 would divide by zero when the grids are turned into image
  // coordinates.
  if (!ctx || !pose || ctx->landmark_count != kShapeLandmarks || !landmarks ||
      !positions || !sample_positions || !indices || !vertex_count ||
      !triangle_count || width <= 0 || height <= 0)
    return ShapeBadParams(ctx, kShapeRunLine);
  ShapePrepare(ctx, landmarks, pose, width, height);
  ShapeApplyParams(ctx, ctx->moved, pose[1]);

  const float* r = ctx->rotation;
  // Turns the displaced points back by the roll and returns them to image pixels. Both coordinates
  // are read first, because the new y still needs the old x.
  for (auto& p : ctx->moved) {
    const float x = p[0];
    const float y = p[1];
    p[0] = r[0] * x + r[1] * y + ctx->centre[0];
    p[1] = r[2] * x + r[3] * y + ctx->centre[1];
  }
  const float x0 = ctx->box[0];
  const float y0 = ctx->box[1];
  const float bw =
      ctx->box[2] >= kShapeMinBoxSide ? ctx->box[2] : kShapeMinBoxSide;
  const float bh =
      ctx->box[3] >= kShapeMinBoxSide ? ctx->box[3] : kShapeMinBoxSide;
  // Source and displaced points go through the same box, so the warp works in 0..1 across the face
  // and its two constants do not depend on the face's size in pixels.
  for (int i = 0; i < kShapeControlPoints; ++i) {
    ctx->control[i][0] = (ctx->control[i][0] - x0) / bw;
    ctx->control[i][1] = (ctx->control[i][1] - y0) / bh;
    ctx->moved[i][0] = (ctx->moved[i][0] - x0) / bw;
    ctx->moved[i][1] = (ctx->moved[i][1] - y0) / bh;
  }
  const int columns = ctx->columns;
  const int rows = ctx->rows;
  // The regular grid has to be laid out again on every run, because the loop after the fit
  // overwrites these positions with frame coordinates.
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      float* p = ctx->positions + 2 * (i * columns + j);
      p[0] = static_cast<float>(j) / static_cast<float>(columns - 1);
      p[1] = static_cast<float>(i) / static_cast<float>(rows - 1);
    }
  }
  // The warp carries each displaced point back to where it was gathered:
  // the vertex drawn at a displaced position samples the face's original
  // feature there.
  const int fit = nexa_point_warp_fit(&ctx->sample_grid, &ctx->position_grid,
                                      &ctx->control[0][0], &ctx->moved[0][0],
                                      kShapeControlPoints, kShapeWarpLambda,
                                      kShapeWarpSigma);
  if (fit == NEXA_RET_ERR_PARA)  // landmarks that overflow to infinity
    return ShapeBadParams(ctx, kShapeRunLine);
  if (fit != NEXA_RET_OK)
    return fit;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const int grid = rows * columns;
  // Takes both grids from box shares to pixels and then to frame coordinates: samples to 0..1,
  // positions to -1..1. With a box from 40 to 360 in a frame 400 wide, the grid's middle is pixel
  // 200, which gives position 0, and an undisplaced sample there is 0.5. This is the same relation
  // the outer vertices have.
  for (int k = 0; k < grid; ++k) {
    float* s = ctx->samples + 2 * k;
    s[0] = (s[0] * bw + x0) / w;
    s[1] = (s[1] * bh + y0) / h;
    float* p = ctx->positions + 2 * k;
    p[0] = 2.0f * (p[0] * bw + x0) / w - 1.0f;
    p[1] = 2.0f * (p[1] * bh + y0) / h - 1.0f;
  }
  *positions = ctx->positions;
  *sample_positions = ctx->samples;
  *indices = ctx->indices;
  *vertex_count = ctx->vertex_count;
  *triangle_count = ctx->triangle_count;
  return NEXA_RET_OK;
}

// Hands out the 59 control points in pixels, upright and relative to landmark 43, with no
// parameter applied. The pointer refers to the context's own array, which the next update or run
// overwrites; a run leaves box shares in it.
int nexa_face_shape_beauty_update(const float** points,
                                  const float* landmarks,
                                  float* pose,
                                  int width,
                                  int height,
                                  nexa_face_shape_beauty_context* context) {
  nexa_face_shape_beauty_context* ctx = context;
  if (!ctx || !pose || ctx->landmark_count != kShapeLandmarks || !landmarks ||
      !points || width <= 0 || height <= 0)
    return ShapeBadParams(ctx, kShapeUpdateLine);
  ShapePrepare(ctx, landmarks, pose, width, height);
  *points = &ctx->moved[0][0];
  return NEXA_RET_OK;
}

// Displaces the caller's 59 points in place and leaves them in the upright frame. They must be in
// control point order and relative to landmark 43, as update hands them out. Calling it twice on
// one array applies the parameters twice.
int nexa_face_shape_beauty_get_result(float* points,
                                      const float* pose,
                                      nexa_face_shape_beauty_context* context) {
  nexa_face_shape_beauty_context* ctx = context;
  if (!ctx || !pose || ctx->landmark_count != kShapeLandmarks || !points)
    return ShapeBadParams(ctx, kShapeResultLine);
  ShapeApplyParams(ctx, reinterpret_cast<ShapePoint*>(points), pose[1]);
  return NEXA_RET_OK;
}

int nexa_face_shape_param_count(void) {
  return kShapeCentre;
}

int nexa_face_shape_point_count(void) {
  return kShapeControlPoints;
}

// Scales the points listed in a table about the anchor, in place; `points` must hold all 59
// control points. The anchor is a landmark number and must itself be a control point. At yaw 0, a
// point 100 pixels right of the anchor with weight -0.03 and value 50 moves to 98.5.
int nexa_face_shape_scale_points(float* points,
                                 int table,
                                 int anchor,
                                 float value,
                                 float yaw) {
  if (!points || table < 0 || table >= kShapeParams ||
      !kShapeScaleTables[table].entries || anchor < 0 ||
      anchor >= kShapeWorkingPoints || kShapeControlOf[anchor] < 0)
    return NEXA_RET_ERR_PARA;
  ShapePoint* pts = reinterpret_cast<ShapePoint*>(points);
  const float v = value / 100.0f;
  // The horizontal change fades as the head turns: at a yaw of 15 degrees the factor is cos 30,
  // about 0.87, and from 45 degrees on it is practically 0. The cap at a quarter turn keeps the
  // cosine from going negative, which would turn narrowing into widening. Vertical changes are not
  // weakened.
  const float turn = 2.0f * fabsf(yaw);
  const float f = cosf(turn < 1.5707964f ? turn : 1.5707964f);
  const float ax = ShapeAt(pts, anchor)[0];
  const float ay = ShapeAt(pts, anchor)[1];
  const ShapeScaleTable& t = kShapeScaleTables[table];
  for (int i = 0; i < t.count; ++i) {
    float* p = ShapeAt(pts, t.entries[i].landmark);
    p[0] = p[0] + (p[0] - ax) * t.entries[i].wx * v * f;
    p[1] = p[1] + (p[1] - ay) * t.entries[i].wy * v;
  }
  return NEXA_RET_OK;
}
