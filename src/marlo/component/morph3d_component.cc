/*
 * Turns a flat-lit picture mesh and a set of standard-face points with one shared pose matrix,
 * draws the mesh and derives face coordinates from the points. The constructor loads and checks
 * the files and sizes the arrays that later draws fill by index, so a refused file set stops every
 * draw. SetHeadPose only builds the matrix and has to come before Draw. Draw projects the mesh,
 * uploads it, renders it if the artwork loaded, and then projects the standard points for the
 * coordinates. Because both use the same matrix, the coordinates match the picture just drawn.
 */
#include "marlo/component/morph3d_component.h"

#include <math.h>

#include <algorithm>
#include <limits>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/common.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

namespace {

// The makeup algorithm's model folder holds the morph's files.
constexpr int kMorphMakeupBiz = 3;
constexpr char kMorphDefaultBase[] = "marlo_res/makeup";
// These paths begin with a slash because they are appended directly to the base folder.
constexpr char kMorphTriangleFile[] = "/mask/wocan_verts3d_triangles.txt";
constexpr char kMorphModelFile[] = "/mask/wocan_verts3d.txt";
constexpr char kMorphStandardFile[] = "/mask/stdface_normalized_280_3d.txt";
constexpr char kMorphArtworkFile[] = "/res/img/wocan.png";

// Standard-face landmarks that the under-eye face mesh uses, in its order.
constexpr int kMorphFaceRuns[][2] = {{0, 33}, {43, 52}, {78, 84}, {106, 240}};
// Landmarks whose box sizes the border frame.
constexpr int kMorphBoxRuns[][2] = {{0, 33}, {106, 150}};

float MorphClamp01(float v) {
  return v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
}

// An exact comparison is enough: it looks for the matrix the constructor zeroed, not for a nearly
// singular one.
bool MorphIsZero(const Mat4& m) {
  for (float v : m.m) {
    if (v != 0.f)
      return false;
  }
  return true;
}

// p / p.w; a point at w = 0 (behind the eye) is kept as it is.
Vec4 MorphProject(const Mat4& m, const Vec4& v) {
  // The incoming w is replaced by 1, so whatever the point carries there has no influence.
  Vec4 p = m.TransformVec4(Vec4{v.x, v.y, v.z, 1.f});
  if (p.w != 0.f) {
    p.x /= p.w;
    p.y /= p.w;
    p.z /= p.w;
  }
  p.w = 1.f;
  return p;
}

}  // namespace

Morph3dComponent::Morph3dComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  // Zero stands for "no pose yet"; Draw tests for it.
  pose_.SetZero();
  // The eye sits 4 above the centre of the face square and projects onto the plane z = 0. A point
  // at height z moves away from (0.5, 0.5) by 4 / (4 - z): at z = 0.2 the factor is about 1.053,
  // and at z = 0 the point stays put.
  projection_ = Mat4::MakePlanarProjection(
      Vec3{0.5f, 0.5f, 4.f}, Vec3{0.5f, 0.5f, 0.f}, Vec3{0.f, 0.f, 1.f});
  // The mesh is this component's own: the sprite's quad never replaces it.
  SetExternalVertices(true);
  valid_ = LoadFiles();
}

Morph3dComponent::~Morph3dComponent() {
  face_tex_coords_.clear();
  artwork_ = nullptr;
  alg_engine_ = nullptr;
}

// The base folder comes from the algorithm engine, then from the global configuration, then from
// the built-in default, each tried only if the one before is empty. Each refusal returns before
// the index and vertex arrays are filled.
bool Morph3dComponent::LoadFiles() {
  if (alg_engine_)
    base_ = alg_engine_->GetAlgModelPath(kMorphMakeupBiz);
  if (base_.empty())
    base_ = Engine::GetGlobalConfig().MakeupDir();
  if (base_.empty())
    base_ = kMorphDefaultBase;
  // Only the path is settled here; the image itself is loaded by the first Draw that gets past its
  // checks.
  artwork_path_ = base_ + kMorphArtworkFile;
  CommonEntry* context = alg_engine_ ? alg_engine_->GetContext() : nullptr;
  FileUtil* files = context ? context->GetFileUtil().get() : nullptr;
  std::vector<int32_t> triangles;
  LoadInt3List(files, base_ + kMorphTriangleFile, &triangles);
  LoadFloat3List(files, base_ + kMorphModelFile, &model_points_);
  LoadFloat3List(files, base_ + kMorphStandardFile, &standard_points_);
  const size_t vertices = model_points_.size();
  // Resource files are input: every count and index is checked before it
  // is used or narrowed to 16 bits.
  if (standard_points_.size() < kMinStandardPoints) {
    MARLO_LOG(5, "Morph3dComponent: %s holds %zu points, %zu needed",
              (base_ + kMorphStandardFile).c_str(), standard_points_.size(),
              kMinStandardPoints);
    return false;
  }
  // 65536 points are still allowed because the highest index is then 65535, which fits 16 bits.
  // The index count must be a multiple of 3 to form whole triangles.
  if (vertices == 0 ||
      vertices > std::numeric_limits<uint16_t>::max() + size_t{1} ||
      triangles.empty() || triangles.size() % 3 != 0) {
    MARLO_LOG(5, "Morph3dComponent: mesh of %zu points and %zu indices refused",
              vertices, triangles.size());
    return false;
  }
  for (int32_t index : triangles) {
    // An index equal to the point count is already outside: with 16 points the last usable one is
    // 15.
    if (index < 0 || static_cast<size_t>(index) >= vertices) {
      MARLO_LOG(5, "Morph3dComponent: triangle index %d outside %zu points",
                index, vertices);
      return false;
    }
  }
  // This narrows 32-bit indices to 16 bits, which loses nothing only because the loop above has
  // bounded each one.
  indices_.assign(triangles.begin(), triangles.end());
  // Draw writes into these arrays by index and never resizes them, so their sizes must follow the
  // point counts fixed here.
  positions_.assign(vertices * 3, 0.f);
  tex_coords_.assign(vertices * 3, 0.f);
  projected_standard_.assign(standard_points_.size(), Vec4{0, 0, 0, 1});
  return true;
}

void Morph3dComponent::SetHeadPose(float yaw, float pitch, float roll) {
  (void)pitch;  // the mesh is only turned sideways and rolled
  // Clamped first, then negated: 0.3 becomes -0.2094. RebuildFaceTexCoords uses this stored value
  // too, not the caller's.
  yaw_ = -std::clamp(yaw, -kMaxYaw, kMaxYaw);
  pitch_ = 0.f;
  roll_ = roll;
  // The two translations enclose the rotations, so the mesh turns about the centre of the face
  // square, (0.5, 0.5), instead of the origin. The projection is the outermost factor and acts on
  // the turned points.
  Mat4 m = projection_;
  m.Multiply(Mat4::MakeTranslation(Vec3{0.5f, 0.5f, 0.f}));
  m.Multiply(Mat4::MakeRotationZ(roll_));
  m.Multiply(Mat4::MakeRotationY(yaw_));
  m.Multiply(Mat4::MakeRotationX(0.f));
  m.Multiply(Mat4::MakeTranslation(Vec3{-0.5f, -0.5f, 0.f}));
  pose_ = m;
  pose_set_ = true;
}

void Morph3dComponent::Draw(const Mat4& mvp) {
  // Cleared before the checks, so an early return can't leave coordinates of an earlier pose
  // behind.
  face_tex_coords_.clear();
  // Before any pose the matrix is zero: every w would be 0.
  if (!valid_ || MorphIsZero(pose_))
    return;
  if (!artwork_ && !artwork_tried_) {
    // Set before the load, so a file that can't be read is tried and logged once instead of on
    // each draw.
    artwork_tried_ = true;
    if (RHIDevice* d = device())
      artwork_ = d->NewTextureFromFile(artwork_path_);
    if (!artwork_)
      MARLO_LOG(5, "Morph3dComponent: can not load %s", artwork_path_.c_str());
  }
  for (size_t i = 0; i < model_points_.size(); ++i) {
    const Vec4& m = model_points_[i];
    const Vec4 p = MorphProject(pose_, m);
    // Maps the unit square to clip space: 0.5 becomes 0 and 0.3 becomes -0.4.
    positions_[3 * i] = 2.f * p.x - 1.f;
    positions_[3 * i + 1] = 2.f * p.y - 1.f;
    positions_[3 * i + 2] = 0.f;
    // Texture coordinates come from the unturned point, so the artwork stays fixed to the mesh
    // while the positions move.
    tex_coords_[3 * i] = m.x;
    tex_coords_[3 * i + 1] = m.y;
    tex_coords_[3 * i + 2] = 0.f;
  }
  Upload();
  if (artwork_) {
    SetTexture(artwork_);
    SetDrawCommand(SharedRef<RHIDrawCommand>(new RHIDrawCommandElements(
        kRHIPrimitiveTriangles, static_cast<int32_t>(indices_.size()),
        kRHIIndexUInt16, 0)));
    SpriteComponent::Draw(mvp);
  }
  // Runs even when the artwork failed to load, since the coordinates depend only on the pose and
  // the points.
  for (size_t i = 0; i < standard_points_.size(); ++i)
    projected_standard_[i] = MorphProject(pose_, standard_points_[i]);
  RebuildFaceTexCoords();
}

// Creates the buffers on the first successful call and afterwards refills them. The byte sizes
// stay the same between calls because the arrays keep the sizes LoadFiles gave them.
void Morph3dComponent::Upload() {
  const int32_t vertex_bytes =
      static_cast<int32_t>(positions_.size() * sizeof(float));
  const int32_t index_bytes =
      static_cast<int32_t>(indices_.size() * sizeof(uint16_t));
  // Buffer 0 holds positions and buffer 1 texture coordinates; this must agree with the bindings
  // set up further down.
  if (SharedRef<RHIVertexData>& data = GetVertexData()) {
    data->GetVertexBuffer(0)->Update(positions_.data(), vertex_bytes,
                                     kRHIBufferDynamic);
    data->GetVertexBuffer(1)->Update(tex_coords_.data(), vertex_bytes,
                                     kRHIBufferDynamic);
    if (SharedRef<RHIIndexBuffer>& index = data->GetIndexBuffer())
      index->Update(indices_.data(), index_bytes, kRHIBufferDynamic);
    return;
  }
  RHIDevice* d = device();
  if (!d)
    return;
  SharedRef<RHIVertexBuffer> positions =
      d->NewVertexBuffer({kRHIBufferDynamic, vertex_bytes}, positions_.data());
  SharedRef<RHIVertexBuffer> coords =
      d->NewVertexBuffer({kRHIBufferDynamic, vertex_bytes}, tex_coords_.data());
  SharedRef<RHIIndexBuffer> index =
      d->NewIndexBuffer({kRHIBufferDynamic, index_bytes}, indices_.data());
  SharedRef<RHIVertexData> made = d->NewVertexData();
  // Nothing is stored until all four objects exist, so after a failure the next draw starts the
  // creation again.
  if (!positions || !coords || !index || !made)
    return;
  made->SetVertexBuffer(0, positions, 3 * sizeof(float), 0);
  made->SetVertexBuffer(1, coords, 3 * sizeof(float), 0);
  made->SetIndexBuffer(index, kRHIIndexUInt16, 0);
  RHIVertexElement position;
  position.name = "a_position";
  position.components = 3;
  position.binding = 0;
  RHIVertexElement texcoord;
  texcoord.name = "a_texcoord0";
  texcoord.components = 3;
  texcoord.binding = 1;
  SharedRef<RHIVertexFormat> format(new RHIVertexFormat({position, texcoord}));
  format->InitWithContext(GetContext());
  made->SetVertexFormat(format);
  SetVertexData(made);
}

// Appends 190 points of three floats: the selected landmarks, then eight points of a frame around
// the face. The highest index read is 239, which the minimum point count checked at load covers.
void Morph3dComponent::RebuildFaceTexCoords() {
  const std::vector<Vec4>& p = projected_standard_;
  face_tex_coords_.reserve(kFaceTexCoordPoints * 3);
  // The runs hold 33 + 9 + 6 + 134 = 182 points, so the frame begins at point 182.
  for (const auto& run : kMorphFaceRuns) {
    for (int i = run[0]; i < run[1]; ++i) {
      face_tex_coords_.push_back(p[i].x);
      face_tex_coords_.push_back(p[i].y);
      face_tex_coords_.push_back(0.f);
    }
  }
  // The starting bounds are inverted and lie outside the unit square, so the first landmark inside
  // it replaces all four.
  float min_x = 2.f, max_x = -1.f, min_y = 2.f, max_y = -1.f;
  for (const auto& run : kMorphBoxRuns) {
    for (int i = run[0]; i < run[1]; ++i) {
      min_x = std::min(min_x, p[i].x);
      max_x = std::max(max_x, p[i].x);
      min_y = std::min(min_y, p[i].y);
      max_y = std::max(max_y, p[i].y);
    }
  }
  const float dx = max_x - min_x, dy = max_y - min_y;
  // The yaw's cosine blends the box's sides: at yaw 0 the width is dx and the height dy, while at
  // the 12° limit f is about 0.978 and the width takes in about 2 % of dy.
  const float f = cosf(yaw_);
  const float w = dy * (1.f - f) + dx * f;
  const float h = dx * (1.f - f) + dy * f;
  // The frame adds a tenth of the width on each side. Vertically it starts 0.6 h before the box:
  // with h = 0.3 and min_y = 0.5 it runs from 0.32 to 0.82.
  const float x0 = min_x - w / 10.f;
  const float y0 = min_y - 1.8f * (h / 3.f);
  const float width = 1.2f * w;
  const float height = h + 2.f * h / 3.f;
  const float cx = x0 + width / 2.f, cy = y0 + height / 2.f;
  // The order is part of the output: four corners first, then the midpoints of the min-y, min-x,
  // max-x and max-y edges.
  const float frame[8][2] = {
      {x0, y0}, {x0 + width, y0}, {x0, y0 + height}, {x0 + width, y0 + height},
      {cx, y0}, {x0, cy},         {x0 + width, cy},  {cx, y0 + height}};
  const float c = cosf(yaw_), s = sinf(yaw_);
  for (const auto& q : frame) {
    const float ddx = q[0] - cx, ddy = q[1] - cy;
    // Clamped after the turn about the frame's centre, because both the margins and the turn can
    // carry a point out of the unit square.
    face_tex_coords_.push_back(MorphClamp01(cx + c * ddx - s * ddy));
    face_tex_coords_.push_back(MorphClamp01(cy + s * ddx + c * ddy));
    face_tex_coords_.push_back(0.f);
  }
}

}  // namespace marlo
