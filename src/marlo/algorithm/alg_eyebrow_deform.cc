/*
 * Turns the eyebrow shape in a parameter file into one warp mesh per face and hands the meshes to
 * the registered functions, which do any drawing. The face callback UpdateFacePonits stores
 * landmarks, poses and sizes in members, and DoRun then works from those. DoRun reads a pending
 * parameter file, fits the whole-face mesh, carries the template points through it into the
 * picture and builds the warp from old to new positions. Init has to succeed before a parameter
 * file can be accepted, because the triangle numbers in the file are checked against the mesh it
 * loads.
 */
#include "marlo/algorithm/alg_eyebrow_deform.h"

#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/face_mesh_fitting.h"
#include "marlo/algorithm/landmark_refine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "opencv2/imgproc.hpp"

namespace marlo {
namespace algorithm {
namespace {

// The warp mesh of one face: vertex numbers as laid out in BuildEyebrowMesh
// (brow, eye ring and margin box of each eyebrow, then the border).
constexpr int16_t kTriangles[AlgEyebrowDeform::kTrianglesPerFace][3] = {
    {67, 58, 66}, {58, 65, 66}, {60, 67, 68}, {69, 60, 68}, {24, 71, 64},
    {65, 24, 64}, {61, 69, 62}, {61, 60, 69}, {59, 58, 67}, {60, 59, 67},
    {69, 28, 62}, {29, 28, 69}, {30, 69, 70}, {30, 29, 69}, {71, 30, 70},
    {25, 24, 65}, {25, 26, 5},  {63, 26, 56}, {56, 26, 65}, {26, 25, 65},
    {23, 28, 29}, {22, 23, 29}, {12, 23, 22}, {24, 31, 71}, {31, 30, 71},
    {30, 13, 29}, {31, 13, 30}, {25, 2, 24},  {55, 61, 62}, {63, 55, 62},
    {44, 55, 63}, {27, 26, 63}, {28, 27, 62}, {27, 63, 62}, {23, 27, 28},
    {12, 27, 23}, {0, 31, 24},  {13, 0, 7},   {0, 13, 31},  {4, 25, 5},
    {61, 45, 60}, {45, 59, 60}, {27, 6, 26},  {6, 27, 12},  {26, 6, 5},
    {1, 2, 7},    {0, 1, 7},    {2, 1, 24},   {1, 0, 24},   {21, 22, 29},
    {21, 12, 22}, {13, 14, 29}, {14, 15, 29}, {14, 13, 7},  {15, 16, 29},
    {3, 2, 25},   {4, 3, 25},   {38, 43, 44}, {38, 63, 56}, {38, 44, 63},
    {58, 57, 65}, {57, 56, 65}, {55, 54, 61}, {54, 55, 44}, {9, 3, 4},
    {57, 36, 56}, {33, 34, 58}, {34, 57, 58}, {34, 39, 40}, {39, 34, 33},
    {32, 39, 33}, {59, 32, 58}, {32, 33, 58}, {45, 32, 59}, {39, 32, 45},
    {20, 21, 29}, {19, 20, 29}, {9, 17, 16},  {16, 17, 29}, {10, 4, 5},
    {10, 9, 4},   {10, 20, 19}, {3, 8, 2},    {9, 8, 3},    {2, 8, 7},
    {8, 9, 16},   {8, 16, 15},  {8, 14, 7},   {14, 8, 15},  {38, 37, 43},
    {37, 42, 43}, {42, 37, 36}, {37, 38, 56}, {36, 37, 56}, {35, 36, 57},
    {34, 35, 57}, {35, 34, 40}, {47, 48, 40}, {39, 47, 40}, {48, 47, 61},
    {43, 53, 44}, {52, 53, 43}, {53, 54, 44}, {54, 53, 61}, {53, 52, 61},
    {18, 17, 9},  {10, 18, 9},  {18, 10, 19}, {18, 19, 29}, {17, 18, 29},
    {11, 10, 5},  {6, 11, 5},   {11, 6, 12},  {10, 11, 20}, {21, 11, 12},
    {20, 11, 21}, {51, 42, 50}, {51, 50, 61}, {52, 51, 61}, {51, 52, 43},
    {42, 51, 43}, {42, 41, 50}, {48, 41, 40}, {41, 35, 40}, {41, 42, 36},
    {35, 41, 36}, {46, 39, 45}, {46, 47, 39}, {46, 45, 61}, {47, 46, 61},
    {41, 49, 50}, {49, 41, 48}, {50, 49, 61}, {49, 48, 61},
};

// Corners and edge midpoints of the picture, vertices 64 to 71 of the mesh. They run in the same
// order as the margin boxes in AppendMargin, and kTriangles depends on that order.
constexpr Vec2 kBorder[8] = {{0, 0}, {0.5f, 0}, {1, 0}, {1, 0.5f},
                             {1, 1}, {0.5f, 1}, {0, 1}, {0, 0.5f}};
// The same points with y replaced by 1 - y, entry by entry, so one triangle list serves both
// orientations.
constexpr Vec2 kBorderFlipped[8] = {{0, 1}, {0.5f, 1}, {1, 1}, {1, 0.5f},
                                    {1, 0}, {0.5f, 0}, {0, 0}, {0, 0.5f}};

// Longest line accepted, in characters; a line of 256 makes ReadParamValues give back no values at
// all.
constexpr size_t kMaxParamLine = 255;

// Eyebrow landmarks, then the lower eye contours that stay in place.
constexpr int kBrowFirst = 150;
// Both counts cover two eyebrows: 26 is 2 x 13 brow points and 22 is 2 x 11 eye points.
// BuildEyebrowMesh slices by 13 and 11, so these numbers, the slices and kTriangles must change
// together.
constexpr int kBrowCount = 26;
constexpr int kAnchorCount = 22;

// Smallest box around both point sets, then eight points of a margin box
// around it, appended to both.
void AppendMargin(std::vector<Vec2>* s, std::vector<Vec2>* t, bool flip) {
  float min_x = FLT_MAX, min_y = FLT_MAX, max_x = FLT_MIN, max_y = FLT_MIN;
  for (const std::vector<Vec2>* list : {s, t}) {
    for (const Vec2& p : *list) {
      min_x = std::min(min_x, p.x);
      min_y = std::min(min_y, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
  }
  const float w = max_x - min_x, h = max_y - min_y;
  // The box grows by 5% of its width at each side and by half its height above and below, then is
  // cut to the picture. With x from 0.4 to 0.6 and y from 0.3 to 0.4 it becomes 0.39 to 0.61 and
  // 0.25 to 0.45.
  const float x0 = std::max(min_x - 0.05f * w, 0.f);
  const float x1 = std::min(min_x + 1.05f * w, 1.f);
  float y0 = std::max(min_y - 0.5f * h, 0.f);
  float y1 = std::min(min_y + 1.5f * h, 1.f);
  // Keeps the box rows in step with kBorderFlipped, whose first row is also the one with the
  // larger y.
  if (flip)
    std::swap(y0, y1);
  const float mx = (x0 + x1) / 2.f, my = (y0 + y1) / 2.f;
  const Vec2 box[8] = {{x0, y0}, {mx, y0}, {x1, y0}, {x1, my},
                       {x1, y1}, {mx, y1}, {x0, y1}, {x0, my}};
  // Source and target get identical box points, so the shift of the brow fades to nothing at the
  // box and the picture outside it stays as it was.
  s->insert(s->end(), box, box + 8);
  t->insert(t->end(), box, box + 8);
}

}  // namespace

AlgEyebrowDeform::AlgEyebrowDeform(AlgEngine* engine) : AlgBizBase(engine) {
  MARLO_LOG(4, "AlgEyebrowDeform::AlgEyebrowDeform");
}

AlgEyebrowDeform::~AlgEyebrowDeform() {
  MARLO_LOG(4, "AlgEyebrowDeform::~AlgEyebrowDeform");
  if (mesh_context_) {
    mesh_context_->Release();
    mesh_context_.reset();
    MARLO_LOG(4, "lucet_dl_faceMakeup_destroy success");
  }
  // The face callback holds a raw pointer to this object, so it has to be withdrawn before the
  // object is gone.
  if (registered_for_faces_ && GetEngine())
    GetEngine()->UnRegisterFunc(this);
}

// Builds the mesh in a local object and stores it only after a successful load, so a failed call
// leaves mesh_context_ as it was. UpdateEyebrowParams and DoRun both test that pointer.
bool AlgEyebrowDeform::Init() {
  MARLO_LOG(4, "AlgEyebrowDeform::Init");
  if (enabled_)
    return true;
  AlgEngine* engine = GetEngine();
  // A non-empty name serves as the directory to load from; otherwise the globally configured
  // makeup directory is used.
  const std::string root =
      !GetName().empty() ? GetName() : Engine::GetGlobalConfig().MakeupDir();
  Engine* context =
      engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
  SharedRef<FileUtil> files = context ? context->GetFileUtil() : nullptr;
  auto mesh = std::make_unique<FaceMeshContext>();
  // The opener holds its own reference to the file helper, and gives a null stream when there is
  // none, for example when no engine is attached.
  const FaceMeshOpener opener =
      [files](const std::string& path,
              uint32_t mode) -> std::unique_ptr<std::istream> {
    if (!files)
      return nullptr;
    return files->OpenInputStream(path,
                                  static_cast<std::ios_base::openmode>(mode));
  };
  if (!LoadFaceMaskMeshes(*mesh, kFaceElementWhole, root, opener)) {
    MARLO_LOG(5, "lucet_dl_face3DFaceMakeup_setup run error:%s", root.c_str());
    return false;
  }
  mesh_context_ = std::move(mesh);
  MARLO_LOG(4, "lucet_dl_face3DFaceMakeup_create success");
  return AlgBizBase::Init();
}

// The first call also registers a face callback with the engine, since the warp is computed from
// face landmarks. If that fails, func is not added and the flag stays false, so a later call tries
// again.
bool AlgEyebrowDeform::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  MARLO_LOG(4, "AlgEyebrowDeform::RegisterFunc");
  AlgEngine* engine = GetEngine();
  if (!registered_for_faces_) {
    if (!engine)
      return false;
    auto faces = CreateRef<AlgFaceInfoFunc>(
        engine->GetContext(), this,
        [this](TFaceInfos* infos) { UpdateFacePonits(infos); });
    // ComputeControlPoints reads landmark numbers up to 175 and refuses sets of any size other
    // than 240 or 280 per face.
    if (faces)
      faces->dense_landmarks = true;
    registered_for_faces_ = faces && engine->RegisterFunc(faces);
    if (!registered_for_faces_)
      return false;
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgEyebrowDeform::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  MARLO_LOG(4, "AlgEyebrowDeform::UnRegisterFunc");
  if (HasNoFunc() && registered_for_faces_) {
    // Clearing the flag lets a later RegisterFunc ask for faces again and keeps the destructor
    // from unregistering a second time.
    registered_for_faces_ = false;
    if (GetEngine())
      GetEngine()->UnRegisterFunc(this);
  }
  AlgBizBase::UnRegisterFunc(func);
}

std::string AlgEyebrowDeform::ParamFileName(const std::string& path, int type) {
  if (path.empty())
    return path;
  const char* suffix = type == kWholeType ? ".whole.txt" : ".half.txt";
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, not to an extension: "a.b/brow" with type
  // 22 becomes "a.b/brow.whole.txt".
  const size_t dot = path.rfind('.');
  // A name without an extension gets the suffix appended.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + suffix;
  // Only the last extension counts, and case matters: "x.txt" is opened as it is for either type,
  // while "x.txt.png" with type 21 becomes "x.txt.half.txt".
  if (path.compare(dot, std::string::npos, ".txt") == 0)
    return path;
  return path.substr(0, dot) + suffix;
}

void AlgEyebrowDeform::SetEyebrowParamPath(const std::string& path, int type) {
  if (type != kHalfType && type != kWholeType)
    type = param_type_;
  // The flag is only ever raised here, so switching to another path and back before the next frame
  // still causes a read. The file itself is opened later, by UpdateEyebrowParams.
  params_changed_ =
      params_changed_ || path != param_path_ || type != param_type_;
  param_path_ = path;
  param_type_ = type;
}

AlgEyebrowDeform::ParamValues AlgEyebrowDeform::ReadParamValues(
    std::istream& in,
    int count) {
  ParamValues values;
  std::string line;
  for (int i = 0; i < 2 * count && !in.eof(); ++i) {
    std::getline(in, line);
    if (line.size() > kMaxParamLine) {
      // Not a parameter file: too long to be one; refused by the checks.
      values.coordinates.clear();
      values.triangles.clear();
      return values;
    }
    size_t start = 0;
    while (true) {
      const size_t space = line.find(' ', start);
      // On the last piece, space is npos and the length is huge, which substr cuts to the end of
      // the line. Two spaces in a row or a trailing space give an empty piece that is stored as 0,
      // so "0.3 0.4 " yields three values and upsets the exact count.
      const std::string piece = line.substr(start, space - start);
      if (i < count)
        values.coordinates.push_back(strtod(piece.c_str(), nullptr));
      else
        values.triangles.push_back(strtoll(piece.c_str(), nullptr, 10));
      if (space == std::string::npos)
        break;
      start = space + 1;
    }
  }
  return values;
}

// Returns false when no change is pending or the file cannot be opened, and true once a file has
// been read, even if its values were then refused.
bool AlgEyebrowDeform::UpdateEyebrowParams() {
  MARLO_LOG(4, "AlgEyebrowDeform::UpdateEyebrowParams");
  if (!params_changed_)
    return false;
  const std::string name = ParamFileName(param_path_, param_type_);
  // An empty path only clears the pending change; points read earlier stay in use.
  if (name.empty()) {
    params_changed_ = false;
    return true;
  }
  AlgEngine* engine = GetEngine();
  Engine* context =
      engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
  std::unique_ptr<std::ifstream> in =
      context && context->GetFileUtil()
          ? context->GetFileUtil()->OpenInputStream(name, std::ios::in)
          : nullptr;
  // The change stays pending, so the next frame tries to open the file again; until then the
  // earlier points remain in use.
  if (!in)
    return false;
  const ParamValues values = ReadParamValues(*in, kControlPointCount);
  in.reset();
  // From here the file counts as handled. If its values are refused, both lists stay empty, DoRun
  // delivers nothing, and the file is not read again until the path or type changes.
  params_changed_ = false;
  template_points_.clear();
  control_triangles_.clear();
  // Without a loaded mesh this is 0, and then no triangle number can pass the check.
  const size_t triangles =
      mesh_context_ ? mesh_context_->mesh.triangle_indices.size() / 3 : 0;
  if (!AcceptParamValues(values, triangles, &template_points_,
                         &control_triangles_)) {
    MARLO_LOG(5,
              "eyebrow parameter file %s: needs %d coordinates and %d "
              "triangle numbers below %zu; got %zu and %zu",
              name.c_str(), 2 * kControlPointCount, kControlPointCount,
              triangles, values.coordinates.size(), values.triangles.size());
  }
  return true;
}

// All checks come before the first write, so the outputs end up either both filled or both empty.
// DoRun relies on that when it tests for empty lists.
bool AlgEyebrowDeform::AcceptParamValues(
    const ParamValues& values,
    size_t triangle_count,
    std::vector<float>* template_points,
    std::vector<int16_t>* control_triangles) {
  template_points->clear();
  control_triangles->clear();
  // Every control point needs two coordinates and a triangle of the
  // whole-face mesh to be carried by; a file that does not give exactly
  // those is not used at all. The numbers are checked before narrowing.
  bool valid = values.coordinates.size() == 2u * kControlPointCount &&
               values.triangles.size() == kControlPointCount;
  // Tested after narrowing, because a value such as 1e39 is finite as a double but beyond the
  // range of a float.
  for (double c : values.coordinates)
    valid = valid && std::isfinite(static_cast<float>(c));
  // The numbers are kept in 16 bits: a mesh with more triangles than that
  // cannot carry a control point past them.
  for (long long t : values.triangles)
    valid = valid && t >= 0 && static_cast<size_t>(t) < triangle_count &&
            t <= std::numeric_limits<int16_t>::max();
  if (!valid)
    return false;
  for (double c : values.coordinates)
    template_points->push_back(static_cast<float>(c));
  for (long long t : values.triangles)
    control_triangles->push_back(static_cast<int16_t>(t));
  return true;
}

// Copies what the frame needs out of infos, so DoRun never touches the detector's object. The
// landmarks of all faces go into one flat list, which ComputeControlPoints later divides by the
// face count.
void AlgEyebrowDeform::UpdateFacePonits(TFaceInfos* infos) {
  MARLO_LOG(4, "AlgEyebrowDeform::UpdateFacePonits");
  AlgEngine* engine = GetEngine();
  face_count_ = infos->GetFaceCount();
  const FaceSizeRecord* size = infos->GetSizeRecord();
  face_info_out_size_[0] = size->width;
  face_info_out_size_[1] = size->height;
  face_info_out_size_[2] = size->reserved;
  render_flip_y_ = engine && engine->render_flip_y;
  landmarks_ = StretchLandmarkGroups(GetFaceLandmarks280WithScores(infos));
  poses_.assign(std::max(face_count_, 0), std::vector<float>());
  for (int j = 0; j < face_count_; ++j) {
    const Vec3 pose = infos->GetPose(j);
    poses_[j] = {pose.x, pose.y, render_flip_y_ ? -pose.z : pose.z};
  }
  reserved_value_ = infos->GetSizeExtra();
}

// Needs face_count_ above zero, as it divides by it; DoRun checks that first. All three point
// lists end up in picture units from 0 to 1 across w and h, grouped face by face. After a false
// return the lists may be partly filled and must not be used.
bool AlgEyebrowDeform::ComputeControlPoints(const Face3dData& fitted,
                                            float w,
                                            float h) {
  brow_points_.clear();
  anchor_points_.clear();
  control_points_.clear();
  const size_t points = landmarks_.size() / face_count_;
  if (points != 240 && points != 280) {
    MARLO_LOG(5, "Invalid input landmarks!");
    return false;
  }
  // Written as a negation so that a NaN size is refused along with zero and negative ones.
  if (!(w > 0.f && h > 0.f))
    return false;
  // A fit that stopped early has fewer triangles than the file promises.
  const size_t per_face = mesh_context_->mesh.triangle_indices.size();
  // per_face counts indices, three to a triangle. As the triangle numbers were checked on reading,
  // this equality also keeps the index lookups below within the list.
  if (fitted.indices.size() != per_face * face_count_)
    return false;
  for (int g = 0; g < face_count_; ++g) {
    const Vec3* lm = landmarks_.data() + g * points;
    for (int k = kBrowFirst; k < kBrowFirst + kBrowCount; ++k)
      brow_points_.push_back(Vec2{lm[k].x / w, lm[k].y / h});
    // Eye points 117 to 127 must come first and 139 to 149 second, to pair with the first and
    // second 13 brow points in BuildEyebrowMesh.
    for (int first : {117, 139}) {
      for (int k = first; k < first + 11; ++k)
        anchor_points_.push_back(Vec2{lm[k].x / w, lm[k].y / h});
    }
  }
  const size_t vertex_count = fitted.vertices.size() / 3;
  for (int g = 0; g < face_count_; ++g) {
    for (int k = 0; k < kControlPointCount; ++k) {
      const int t = control_triangles_[k];
      cv::Point2f src[3], dst[3];
      for (int c = 0; c < 3; ++c) {
        // The cast turns an index held as a negative 16-bit number back into its unsigned value,
        // such as -25536 into 40000.
        const size_t f =
            static_cast<uint16_t>(fitted.indices[per_face * g + 3 * t + c]);
        if (f >= vertex_count || 3 * f + 1 >= fitted.tex_coords.size())
          return false;
        dst[c] = cv::Point2f(fitted.vertices[3 * f] / w,
                             fitted.vertices[3 * f + 1] / h);
        src[c] =
            cv::Point2f(fitted.tex_coords[3 * f], fitted.tex_coords[3 * f + 1]);
      }
      // The 2 x 3 matrix of doubles takes the triangle from texture space to the picture. If
      // (0,0), (1,0), (0,1) land on (0.4,0.3), (0.6,0.3), (0.4,0.5), a template point (0.5,0.25)
      // lands on (0.5,0.35). A point outside its triangle is carried by the same map.
      const cv::Mat m = cv::getAffineTransform(src, dst);
      const double x = template_points_[2 * k];
      const double y = template_points_[2 * k + 1];
      const double* r0 = m.ptr<double>(0);
      const double* r1 = m.ptr<double>(1);
      control_points_.push_back(
          Vec2{static_cast<float>(r0[0] * x + r0[1] * y + r0[2]),
               static_cast<float>(r1[0] * x + r1[1] * y + r1[2])});
    }
  }
  return true;
}

// Appends to out, which the caller must have emptied. Texture coordinates hold where the brow is
// now and vertices where it should go, so drawing the mesh moves the brow.
void AlgEyebrowDeform::BuildEyebrowMesh(int face, Face3dData* out) const {
  const Vec2* brow = brow_points_.data() + face * kBrowCount;
  const Vec2* anchor = anchor_points_.data() + face * kAnchorCount;
  const Vec2* control = control_points_.data() + face * kControlPointCount;
  std::vector<Vec2> tex, pos;
  for (int half = 0; half < 2; ++half) {
    // Each half adds 13 brow, 11 eye and 8 margin points, 32 in all. The second half thus starts
    // at vertex 32 and the border at 64, giving the 72 vertices that kTriangles numbers.
    std::vector<Vec2> s(brow + 13 * half, brow + 13 * half + 13);
    std::vector<Vec2> t(control + 13 * half, control + 13 * half + 13);
    s.insert(s.end(), anchor + 11 * half, anchor + 11 * half + 11);
    t.insert(t.end(), anchor + 11 * half, anchor + 11 * half + 11);
    AppendMargin(&s, &t, render_flip_y_);
    tex.insert(tex.end(), s.begin(), s.end());
    pos.insert(pos.end(), t.begin(), t.end());
  }
  const Vec2* border = render_flip_y_ ? kBorderFlipped : kBorder;
  tex.insert(tex.end(), border, border + 8);
  pos.insert(pos.end(), border, border + 8);
  for (const Vec2& p : tex) {
    out->tex_coords.push_back(p.x);
    out->tex_coords.push_back(p.y);
  }
  for (const Vec2& p : pos) {
    // Positions go from 0..1 to the -1..1 range, so 0.75 becomes 0.5, while texture coordinates
    // stay in 0..1. Both have two floats per vertex, unlike the fitted mesh with three.
    out->vertices.push_back(2.f * p.x - 1.f);
    out->vertices.push_back(2.f * p.y - 1.f);
  }
  for (const auto& tri : kTriangles)
    out->indices.insert(out->indices.end(), tri, tri + 3);
}

// Expects UpdateFacePonits to have run for this frame. Each early return ends the profiler first,
// to match the Begin at the top.
void AlgEyebrowDeform::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  profiler_.Begin();
  UpdateEyebrowParams();
  if (template_points_.empty() || control_triangles_.empty() ||
      !mesh_context_) {
    profiler_.End();
    return;
  }
  MARLO_LOG(4, "AlgEyebrowDeform::DoRun");
  AlgEngine* engine = GetEngine();
  // Record 0 exists even without a face, and it alone carries the poses, face count and size for
  // all faces. With no face the functions are still called, with a count of 0.
  results_.resize(1);
  Face3dData& r = results_[0];
  r.vertices.clear();
  r.tex_coords.clear();
  r.indices.clear();
  r.poses = poses_;
  r.face_count = face_count_;
  r.reserved_value = reserved_value_;
  if (face_count_ > 0) {
    const Rect out = engine ? engine->GetOutRect() : Rect();
    // An output area of 10 or less, such as 4 x 2, is taken as unset, and the size reported with
    // the faces is used instead.
    if (out.width * out.height > 10.f) {
      r.size_record = AlgSize{static_cast<int32_t>(out.width),
                              static_cast<int32_t>(out.height), 0};
    } else {
      r.size_record = AlgSize{face_info_out_size_[0], face_info_out_size_[1],
                              face_info_out_size_[2]};
    }
    const float w = static_cast<float>(r.size_record.width);
    const float h = static_cast<float>(r.size_record.height);
    FitFaceMaskMesh(*mesh_context_, landmarks_, poses_, &fitted_.vertices,
                    &fitted_.tex_coords, &fitted_.indices, face_count_,
                    engine && engine->render_flip_y);
    // Without control points there is no mesh to draw; nothing is
    // delivered rather than a half-built one.
    if (!ComputeControlPoints(fitted_, w, h)) {
      profiler_.End();
      return;
    }
    // Growing the vector may move its records, so r must not be used after this line.
    results_.resize(face_count_);
    for (int i = 0; i < face_count_; ++i) {
      Face3dData& face = results_[i];
      face.vertices.clear();
      face.tex_coords.clear();
      face.indices.clear();
      BuildEyebrowMesh(i, &face);
    }
  }
  profiler_.End();
  profiler_.Report(false, 30);
  // The pointer leads into results_, which the next run overwrites, so a function that needs the
  // meshes for longer has to copy them.
  Face3dData* first = results_.data();
  const int count = face_count_;
  ForEachFunc([first, count](const SharedRef<AlgBizFunc>& func) {
    if (auto* f = dynamic_cast<AlgEyeBrowDeformFunc*>(func.get()))
      f->Call(first, count);
  });
}

}  // namespace algorithm
}  // namespace marlo
