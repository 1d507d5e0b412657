/*
 * Warps an image by drawing textured triangle meshes that detection callbacks supply.
 * UpdateShapeData filters the meshes, adjusts their coordinates and swaps them in under a mutex;
 * Draw works on a copy, so new meshes may arrive during a frame. The face, eyebrow and body
 * variants register the callbacks with the algorithm engine and store their parameters, so values
 * set before the algorithm exists can be sent later. The body variant adds inner components whose
 * passes run before its own meshes.
 */
#include "marlo/component/shape_components.h"

#include <math.h>

#include <algorithm>
#include <utility>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/alg_shape_params.h"
#include "marlo/component/draw_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kShapeVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kShapeFragmentShader[] = "TexturePosition.frag.marlo";
constexpr PixelFormat kShapeWorkFormat = 2;
constexpr int kShapeFaceBiz = 2;
constexpr int kShapeBodyBiz = 16;
constexpr int kShapeEyebrowBiz = 19;

// Whether the mesh can go to the GPU as it is: whole vertices, a
// coordinate pair per vertex, whole triangles whose indices stay within
// the vertices, and finite numbers throughout.
bool ShapeMeshIsSafe(const ShapeComponent::Mesh& mesh, const char** why) {
  const size_t vertex_count = mesh.vertices.size() / 2;
  if (mesh.vertices.size() % 2 || mesh.tex_coords.size() != 2 * vertex_count ||
      mesh.indices.size() % 3) {
    *why = "array sizes do not match";
    return false;
  }
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    if (!isfinite(mesh.vertices[i]) || !isfinite(mesh.tex_coords[i])) {
      *why = "a position or coordinate is not finite";
      return false;
    }
  }
  for (int16_t index : mesh.indices) {
    // Indices are stored signed but drawn as unsigned: vertex 40000 is held as -25536, and the
    // cast restores 40000 before the comparison.
    if (static_cast<uint16_t>(index) >= vertex_count) {
      *why = "an index is past the vertices";
      return false;
    }
  }
  return true;
}

SharedRef<RHIRenderTarget> AcquireShapeTarget(CommonEntry* context,
                                              const SSize& size) {
  auto* engine = dynamic_cast<Engine*>(context);
  if (!engine || size.width <= 0 || size.height <= 0)
    return nullptr;
  return engine->GetRenderTargetCache()->Acquire(size, "", kShapeWorkFormat);
}

// Null means no engine, no such algorithm, or one that does not implement Sink; the setters then
// keep the value for later.
template <class Sink>
Sink* ShapeSinkOf(const SharedRef<algorithm::AlgEngine>& alg_engine, int biz) {
  if (!alg_engine)
    return nullptr;
  return dynamic_cast<Sink*>(alg_engine->GetAlgorithm(biz).get());
}

}  // namespace

ShapeComponent::ShapeComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

ShapeComponent::~ShapeComponent() {
  // The observers call back into this component.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  alg_engine_ = nullptr;
  debug_lines_ = nullptr;
}

bool ShapeComponent::Init() {
  SetShaders(kShapeVertexShader, kShapeFragmentShader);
  return true;
}

bool ShapeComponent::IsEnabled() const {
  return GetEnabledFlag() && HasShapeData();
}

// A mesh list can outlive its registration, since switching off does not empty it, so the flag is
// checked as well.
bool ShapeComponent::HasShapeData() const {
  return active_ && MeshCount() > 0;
}

size_t ShapeComponent::MeshCount() const {
  std::lock_guard<std::mutex> lock(meshes_mutex_);
  return meshes_.size();
}

std::vector<ShapeComponent::Mesh> ShapeComponent::GetMeshes() const {
  std::lock_guard<std::mutex> lock(meshes_mutex_);
  return meshes_;
}

// Takes a slice of the list, so several components can share one result. The kept meshes replace
// the old list as a whole, and an empty slice therefore clears it.
void ShapeComponent::UpdateShapeData(const std::vector<Mesh>& meshes,
                                     int count,
                                     int first) {
  const SharedRef<RHITexture2D> texture = GetTexture(0);
  const SSize texture_size = texture ? texture->GetSize() : SSize();
  const SSize size = GetSize();
  // When the sizes differ, coordinates spanning 0..1 of the rect are squeezed into the rect's
  // share of the texture. With x 100 and width 200 in a 400 wide texture, u 0 becomes 0.25 and u 1
  // becomes 0.75.
  const bool remap =
      texture && texture_size.width > 0 && texture_size.height > 0 &&
      (size.width != texture_size.width || size.height != texture_size.height);
  const Rect rect = GetTextureRect();
  const bool flip_y = IsFlipY();
  const int available = static_cast<int>(meshes.size());
  // Clips the slice to the list: five meshes with first 3 and count 4 give min(4, 2) = 2, so
  // meshes 3 and 4 are read. A first outside the list gives 0.
  const int n = (first < 0 || first >= available || count <= 0)
                    ? 0
                    : std::min(count, available - first);
  std::vector<Mesh> kept;
  kept.reserve(n);
  for (int i = first; i < first + n; ++i) {
    const Mesh& mesh = meshes[i];
    if (mesh.vertices.empty() || mesh.tex_coords.empty() ||
        mesh.indices.empty()) {
      continue;
    }
    const char* why = "";
    if (!ShapeMeshIsSafe(mesh, &why)) {
      MARLO_LOG(5, "%s drops mesh %d: %s", GetTypeName(), i, why);
      continue;
    }
    kept.push_back(mesh);
    std::vector<float>& uv = kept.back().tex_coords;
    for (size_t j = 0; j + 1 < uv.size(); j += 2) {
      // The flip must precede the mapping, because it mirrors within the rect. For a rect over the
      // first half of the height, v 0.2 flips to 0.8 and maps to 0.4; mapping first would end at
      // 0.9, outside the rect.
      if (flip_y)
        uv[j + 1] = 1.f - uv[j + 1];
      if (remap) {
        uv[j] = uv[j] * rect.width / texture_size.width +
                rect.x / texture_size.width;
        uv[j + 1] = uv[j + 1] * rect.height / texture_size.height +
                    rect.y / texture_size.height;
      }
    }
  }
  std::lock_guard<std::mutex> lock(meshes_mutex_);
  meshes_ = std::move(kept);
}

void ShapeComponent::OnFace3dData(algorithm::Face3dData* records, int count) {
  std::vector<Mesh> meshes;
  if (records && count > 0) {
    meshes.resize(count);
    for (int i = 0; i < count; ++i) {
      meshes[i].vertices = records[i].vertices;
      meshes[i].tex_coords = records[i].tex_coords;
      meshes[i].indices = records[i].indices;
    }
  }
  SetShapeData(meshes, count);
}

// One set of buffers serves every mesh, so a mesh must be uploaded right before its own draw.
// Three vertices and one triangle take 24 bytes of positions, 24 of coordinates and 6 of indices.
void ShapeComponent::UploadMesh(const Mesh& mesh) {
  const int32_t position_bytes =
      static_cast<int32_t>(mesh.vertices.size() * sizeof(float));
  const int32_t coord_bytes =
      static_cast<int32_t>(mesh.tex_coords.size() * sizeof(float));
  const int32_t index_bytes =
      static_cast<int32_t>(mesh.indices.size() * sizeof(int16_t));
  if (mesh_data_) {
    mesh_data_->GetVertexBuffer(0)->Update(mesh.vertices.data(), position_bytes,
                                           kRHIBufferDynamic);
    mesh_data_->GetVertexBuffer(1)->Update(mesh.tex_coords.data(), coord_bytes,
                                           kRHIBufferDynamic);
    mesh_data_->GetIndexBuffer()->Update(mesh.indices.data(), index_bytes,
                                         kRHIBufferDynamic);
    return;
  }
  RHIDevice* d = device();
  if (!d)
    return;
  SharedRef<RHIVertexBuffer> positions = d->NewVertexBuffer(
      {kRHIBufferDynamic, position_bytes}, mesh.vertices.data());
  SharedRef<RHIVertexBuffer> coords = d->NewVertexBuffer(
      {kRHIBufferDynamic, coord_bytes}, mesh.tex_coords.data());
  SharedRef<RHIIndexBuffer> indices =
      d->NewIndexBuffer({kRHIBufferDynamic, index_bytes}, mesh.indices.data());
  SharedRef<RHIVertexData> data = d->NewVertexData();
  // mesh_data_ is assigned at the very end, so a failure here leaves it null: Draw leaves its
  // loop, and the next upload tries the creation again.
  if (!positions || !coords || !indices || !data)
    return;
  data->SetVertexBuffer(0, positions, 0, 0);
  data->SetVertexBuffer(1, coords, 0, 0);
  data->SetIndexBuffer(indices, kRHIIndexUInt16, 0);
  RHIVertexElement position;
  position.name = "a_position";
  position.components = 2;
  position.binding = 0;
  RHIVertexElement texcoord;
  texcoord.name = "a_texcoord0";
  texcoord.components = 2;
  texcoord.binding = 1;
  SharedRef<RHIVertexFormat> format(new RHIVertexFormat({position, texcoord}));
  format->InitWithContext(GetContext());
  data->SetVertexFormat(format);
  mesh_data_ = data;
}

// Each mesh warps the output of the one before. With three meshes, mesh 0 reads the input and
// fills target 0, mesh 1 reads that and fills target 1, and mesh 2 reads target 1 and draws with
// the caller's matrix. A single mesh needs no target.
void ShapeComponent::Draw(const Mat4& mvp) {
  const SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input || !HasShapeData())
    return;
  const std::vector<Mesh> meshes = GetMeshes();
  const size_t n = meshes.size();
  const SSize size = input->GetSize();
  SharedRef<RHIRenderTarget> targets[2];
  int k = 0;
  // The sprite's quad stays this component's for plain draws.
  const SharedRef<RHIVertexData> sprite_data = GetVertexData();
  const SharedRef<RHIDrawCommand> sprite_command = GetDrawCommand();
  for (size_t i = 0; i < n; ++i) {
    // Passes before the last go through off-screen targets; when none can
    // be had, the last mesh is drawn over what is there.
    if (i + 1 < n) {
      if (!targets[k])
        targets[k] = AcquireShapeTarget(GetContext(), size);
      if (!targets[k]) {
        MARLO_LOG(5, "ShapeComponent: no target for mesh pass %zu", i);
        // The loop's increment turns n - 2 into n - 1, the last mesh. With five meshes and a
        // failure at pass 1, i becomes 3 and then 4, and that mesh reads the texture of the last
        // finished pass.
        i = n - 2;
        continue;
      }
      targets[k]->Begin();
    }
    UploadMesh(meshes[i]);
    if (!mesh_data_)
      break;
    SetVertexData(mesh_data_);
    SetDrawCommand(SharedRef<RHIDrawCommand>(new RHIDrawCommandElements(
        kRHIPrimitiveTriangles, static_cast<int32_t>(meshes[i].indices.size()),
        kRHIIndexUInt16, 0)));
    // Off-screen passes cover the target exactly; only the last one is
    // placed by the caller's matrix.
    SetUniform(UniformValue::FromMat4(
        "u_mvp", i + 1 < n ? GetDefaultSpriteDrawParams() : mvp));
    SharedRef<RHICommandBuffer> buffer = NewCommandBuffer();
    SharedRef<RHIRenderCommandEncoder> encoder =
        MakeRenderCommandEncoder(buffer);
    if (encoder) {
      encoder->SetTextures(GetTextureBindings());
      encoder->EndEncoding();
      buffer->Commit();
    }
    if (i + 1 < n) {
      // The target is ended before its texture becomes the next input, and k then switches to the
      // other target, so a pass does not read the texture it is writing.
      targets[k]->End();
      SetTextureAt(targets[k]->GetTexture(), 0);
      k ^= 1;
    }
  }
  SetVertexData(sprite_data);
  SetDrawCommand(sprite_command);
  // The chain binds its own input each frame; the cache's targets are
  // never left bound here.
  SetTextureAt(input, 0);
  targets[0] = nullptr;
  targets[1] = nullptr;
  DrawDebugLines(mvp);
}

void ShapeComponent::DrawDebugLines(const Mat4& mvp) {
  if (!debug_draw_)
    return;
  if (!debug_lines_) {
    debug_lines_ = DrawLinesComponent::Create(GetContext());
    if (!debug_lines_)
      return;
  } else {
    debug_lines_->ClearLines();
  }
  for (const Mesh& mesh : GetMeshes()) {
    const size_t triangles = mesh.indices.size() / 3;
    for (size_t t = 0; t < triangles; ++t) {
      float points[6];
      for (int c = 0; c < 3; ++c) {
        // Triangle t owns indices 3t to 3t + 2, and vertex v has its x and y at 2v and 2v + 1. The
        // cast matches the unsigned check made when the mesh was accepted.
        const uint16_t v = static_cast<uint16_t>(mesh.indices[3 * t + c]);
        points[2 * c] = mesh.vertices[2 * v];
        points[2 * c + 1] = mesh.vertices[2 * v + 1];
      }
      const uint32_t shade = static_cast<uint32_t>(t % 256);
      const uint32_t color = 0xff000000u | ((255u - shade) << 16) | shade;
      debug_lines_->AddLines(points, 3, true, color);
    }
  }
  debug_lines_->Draw(mvp);
}

// Face shape.

FaceShapeComponent::~FaceShapeComponent() = default;

// active_ ends up true only after a successful registration, so a failed attempt, or one without
// an engine, leaves it false and a later call can try again.
void FaceShapeComponent::SetFaceShapeEnabled(bool on) {
  if (on == active_)
    return;
  active_ = on;
  const SharedRef<algorithm::AlgEngine>& alg = GetAlgEngine();
  if (!alg) {
    active_ = false;
    return;
  }
  if (!on) {
    alg->UnRegisterFunc(this);
    return;
  }
  SharedRef<algorithm::AlgFace3DFunc> func =
      CreateRef<algorithm::AlgFace3DFunc>(
          GetContext(), this,
          [this](algorithm::Face3dData* records, int count) {
            OnFace3dData(records, count);
          });
  active_ = func && alg->RegisterFunc(func);
  if (active_) {
    // Marks stored values as pending even if they were sent before, so the newly registered
    // algorithm receives the full set.
    params_pending_ = true;
    PushPendingParams();
  }
}

void FaceShapeComponent::SetFaceShapeParam(int32_t type, float value) {
  // The scaled value is what gets stored, so a replay must not scale it again: scale 0.5 and value
  // 0.8 store 0.4. It is kept even when sent at once, because enabling replays the map.
  const float scaled = scale_ * value;
  params_[type] = scaled;
  auto* sink =
      ShapeSinkOf<algorithm::ShapeParamSink>(GetAlgEngine(), kShapeFaceBiz);
  if (sink)
    sink->SetShapeParam(type, scaled);
  else
    params_pending_ = true;
}

void FaceShapeComponent::PushPendingParams() {
  auto* sink =
      ShapeSinkOf<algorithm::ShapeParamSink>(GetAlgEngine(), kShapeFaceBiz);
  if (!params_pending_ || !sink)
    return;
  for (const auto& [type, value] : params_)
    sink->SetShapeParam(type, value);
  params_pending_ = false;
}

// Eyebrow shape.

EyeBrowShapeComponent::~EyeBrowShapeComponent() = default;

void EyeBrowShapeComponent::SetEnabled(bool on) {
  if (on == GetEnabledFlag())
    return;
  // The base flag has to change first, since UpdateRegistration reads it.
  Component::SetEnabled(on);
  UpdateRegistration();
}

void EyeBrowShapeComponent::SetActive(bool on) {
  if (on == wanted_)
    return;
  wanted_ = on;
  UpdateRegistration();
}

// Rebuilds the registration whenever wanted_ or the enabled flag changes; both must be true to
// register. Dropping the old observer first keeps repeated calls from leaving two behind.
void EyeBrowShapeComponent::UpdateRegistration() {
  const SharedRef<algorithm::AlgEngine>& alg = GetAlgEngine();
  if (!alg) {
    active_ = false;
    return;
  }
  alg->UnRegisterFunc(this);
  active_ = false;
  if (!wanted_ || !GetEnabledFlag())
    return;
  SharedRef<algorithm::AlgEyeBrowDeformFunc> func =
      CreateRef<algorithm::AlgEyeBrowDeformFunc>(
          GetContext(), this,
          [this](algorithm::Face3dData* records, int count) {
            OnFace3dData(records, count);
          });
  active_ = func && alg->RegisterFunc(func);
  // A path set while the algorithm was absent was only stored, so it is sent again once
  // registration succeeds.
  if (active_ && !param_path_.empty())
    SetEyebrowParamPath(param_path_);
}

void EyeBrowShapeComponent::SetEyebrowParamPath(const std::string& path) {
  param_path_ = path;
  if (auto* sink = ShapeSinkOf<algorithm::EyebrowParamSink>(GetAlgEngine(),
                                                            kShapeEyebrowBiz)) {
    sink->SetEyebrowParamPath(path, eyebrow_type_);
  }
}

// Body shape.

BodyShapeComponent::~BodyShapeComponent() {
  for (SharedRef<ShapeComponent>& pass : passes_)
    pass = nullptr;
}

bool BodyShapeComponent::Init() {
  if (!ShapeComponent::Init())
    return false;
  for (SharedRef<ShapeComponent>& pass : passes_) {
    pass = CreateRef<ShapeComponent>(GetContext(), GetAlgEngine());
    if (!pass)
      return false;
  }
  return true;
}

void BodyShapeComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
}

bool BodyShapeComponent::HasShapeData() const {
  if (ShapeComponent::HasShapeData())
    return true;
  for (const SharedRef<ShapeComponent>& pass : passes_) {
    if (pass && pass->HasShapeData())
      return true;
  }
  return false;
}

void BodyShapeComponent::SetDebugDraw(int32_t flag) {
  ShapeComponent::SetDebugDraw(flag);
  for (SharedRef<ShapeComponent>& pass : passes_) {
    if (pass)
      pass->SetDebugDraw(flag);
  }
}

void BodyShapeComponent::SetBodyShapeEnabled(bool on) {
  if (on == active_)
    return;
  active_ = on;
  const SharedRef<algorithm::AlgEngine>& alg = GetAlgEngine();
  if (!alg) {
    active_ = false;
    return;
  }
  if (!on) {
    alg->UnRegisterFunc(this);
    for (SharedRef<ShapeComponent>& pass : passes_) {
      if (pass)
        alg->UnRegisterFunc(pass.get());
    }
    return;
  }
  // The callback keeps a bare pointer to target, so target has to unregister before it goes away,
  // as the ShapeComponent destructor does.
  auto observe = [&](ShapeComponent* target, int index) {
    SharedRef<algorithm::AlgMarloAIBodyShapeFunc> func =
        CreateRef<algorithm::AlgMarloAIBodyShapeFunc>(
            GetContext(), target,
            [target](const std::vector<algorithm::TriangleShapeData>& meshes,
                     int count, int first) {
              target->UpdateShapeData(meshes, count, first);
            });
    if (!func)
      return false;
    func->index = index;
    return alg->RegisterFunc(func);
  };
  // Index 0 is this component, and inner pass i observes index i + 1. One failure makes the
  // overall flag false, though the remaining passes are still tried.
  active_ = observe(this, 0);
  for (int i = 0; i < kInnerPasses; ++i) {
    ShapeComponent* pass = passes_[i].get();
    if (!pass) {
      active_ = false;
      continue;
    }
    const bool ok = observe(pass, i + 1);
    pass->SetShapeActive(ok);
    active_ = active_ && ok;
  }
  if (active_) {
    params_pending_ = true;
    PushPendingParams();
  }
}

void BodyShapeComponent::SetBodyShapeParam(int32_t type, float value) {
  params_[type] = value;
  auto* sink =
      ShapeSinkOf<algorithm::ShapeParamSink>(GetAlgEngine(), kShapeBodyBiz);
  if (sink)
    sink->SetShapeParam(type, value);
  else
    params_pending_ = true;
}

void BodyShapeComponent::PushPendingParams() {
  auto* sink =
      ShapeSinkOf<algorithm::ShapeParamSink>(GetAlgEngine(), kShapeBodyBiz);
  if (!params_pending_ || !sink)
    return;
  for (const auto& [type, value] : params_)
    sink->SetShapeParam(type, value);
  params_pending_ = false;
}

// Runs the inner passes off-screen in order, then draws the result with this component's own
// meshes, or as a plain sprite when it has none. A pass without meshes or without a target is
// skipped, and the next reads the last texture bound.
void BodyShapeComponent::Draw(const Mat4& mvp) {
  const SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input || !HasShapeData())
    return;
  const Mat4 identity = GetDefaultSpriteDrawParams();
  // Held until the end: each pass reads the one before.
  SharedRef<RHIRenderTarget> targets[kInnerPasses];
  for (int i = 0; i < kInnerPasses; ++i) {
    ShapeComponent* pass = passes_[i].get();
    if (!pass || !pass->HasShapeData())
      continue;
    targets[i] = AcquireShapeTarget(GetContext(), GetSize());
    const SharedRef<RHIRenderTarget>& target = targets[i];
    if (!target) {
      MARLO_LOG(5, "BodyShapeComponent: no target for pass %d", i + 1);
      continue;
    }
    // Copy the current input, then warp over the copy; both stay
    // off-screen, so neither takes the caller's matrix.
    target->Begin();
    // Pixels that the pass's triangles leave uncovered keep this copy of the input.
    SpriteComponent::Draw(identity);
    // Slot 0 still holds the previous stage's texture here; it moves on to this target once the
    // target has ended.
    pass->SetTexture(GetTexture(0));
    pass->Draw(identity);
    target->End();
    SetTextureAt(target->GetTexture(), 0);
  }
  if (ShapeComponent::HasShapeData())
    ShapeComponent::Draw(mvp);
  else
    SpriteComponent::Draw(mvp);
  SetTextureAt(input, 0);
}

}  // namespace marlo
