/*
 * Retouches faces by drawing landmark meshes and blurs into offscreen targets and combining them
 * in one final sprite draw. While the component is enabled and an effect is active, it is
 * registered with the algorithm engine, and OnFaceInfo hands each delivery to the three masks,
 * which keep the landmarks for later draws. Effect setters send uniforms, and SetUniform in turn
 * keeps that registration current. Draw renders the face mask first, adds blurs and skin masks
 * when an effect needs them, and binds the results for the last pass. Init must come before Draw,
 * since it creates the masks and blurs.
 */
#include "marlo/component/face_buffing_component.h"

#include <math.h>

#include <algorithm>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/component/face_mask_geometry.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kFbPlainVertex[] = "TexturePosition.vert.marlo";
constexpr char kFbMaskVertex[] = "FaceMask.vert.marlo";
constexpr char kFbMaskFragment[] = "FaceMask.frag.marlo";
constexpr char kFbSkinMaskFragment[] = "NeckMinRect.frag.marlo";
constexpr char kFbFragment[] = "FaceBuffing.frag.marlo";
constexpr char kFbFaceImage[] = "face.png";
constexpr char kFbTeethImage[] = "white_teeth_64.png";
constexpr char kFbLipsImage[] = "lips_64.png";
constexpr PixelFormat kFbWorkFormat = 2;
// With 106 points per face, 65535 / 106 gives 618 faces, whose last landmark has index 618 * 106 -
// 1 = 65507.
constexpr int kFbPoints = kMaskPointsPerFace;
// 16-bit indices address this many faces of 106 points.
constexpr int kFbMaxFaces = 65535 / kFbPoints;

// 106 (u, v) pairs, shared by every face mask; loaded on the GL thread.
std::vector<Vec2>& FbFaceTexCoords() {
  static std::vector<Vec2> table;
  return table;
}

bool FbAllFinite(const std::vector<float>& values) {
  for (float v : values) {
    if (!isfinite(v))
      return false;
  }
  return true;
}

// The landmarks of `info` in device coordinates, 106 per face. A delivery
// holding a non-finite point is dropped whole (one line): no mask is drawn
// from it, and the next delivery is taken as usual.
std::vector<Vec2> FbDeviceLandmarks(algorithm::TFaceInfos* info) {
  std::vector<Vec2> points;
  if (!info)
    return points;
  std::vector<float> flat = algorithm::GetFaceLandmarks106(info, true);
  if (!FbAllFinite(flat)) {
    MARLO_LOG(5, "face mask: non-finite landmarks, delivery dropped");
    return points;
  }
  // A face takes 212 floats, and the division leaves out an incomplete face at the end: 424 floats
  // give 2 faces and 212 points.
  size_t faces = flat.size() / (2 * kFbPoints);
  if (faces > static_cast<size_t>(kFbMaxFaces)) {
    MARLO_LOG(5, "face mask: %zu faces, the first %d kept", faces, kFbMaxFaces);
    faces = kFbMaxFaces;
  }
  points.resize(faces * kFbPoints);
  for (size_t i = 0; i < points.size(); ++i)
    points[i] = {flat[2 * i], flat[2 * i + 1]};
  return points;
}

RHIVertexElement FbElement(const char* name,
                           uint32_t offset,
                           uint32_t components) {
  RHIVertexElement element;
  element.name = name;
  element.offset = offset;
  element.components = components;
  element.element_type = kRHIVertexFloat;
  return element;
}

// Takes a target from the engine's cache and sets its clear colour; the caller still has to call
// Begin and End. Null when the context is not an Engine, when a side is not positive, or when the
// cache returns none. Halving a side of 1 pixel gives 0, so such a frame gets no half-size target.
SharedRef<RHIRenderTarget> FbAcquireCleared(CommonEntry* context,
                                            const SSize& size,
                                            const Color4& clear) {
  auto* engine = dynamic_cast<Engine*>(context);
  if (!engine || size.width <= 0 || size.height <= 0)
    return nullptr;
  SharedRef<RHIRenderTarget> target =
      engine->GetRenderTargetCache()->Acquire(size, "", kFbWorkFormat);
  if (target)
    target->SetClearColor(clear);
  return target;
}

float FbDistance(const Vec2& a, const Vec2& b) {
  return hypotf(a.x - b.x, a.y - b.y);
}

}  // namespace

// Landmark masks.

LandmarkMaskComponent::LandmarkMaskComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

LandmarkMaskComponent::~LandmarkMaskComponent() {
  alg_engine_ = nullptr;
}

// Replaces the earlier landmarks outright: null info or a dropped delivery leaves the list empty.
void LandmarkMaskComponent::SetFaceInfo(algorithm::TFaceInfos* info) {
  landmarks_ = FbDeviceLandmarks(info);
}

int LandmarkMaskComponent::GetIndicesPerFace() const {
  return static_cast<int>(BaseIndices().size());
}

// Draws `vertices`, five floats each, as indexed triangles for the current face count. The vertex
// bytes are replaced at each call, but an existing index buffer is rewritten only when the face
// count passes built_faces_.
void LandmarkMaskComponent::DrawMesh(const std::vector<float>& vertices) {
  const int faces = GetFaceCount();
  if (faces <= 0)
    return;
  // The mask classes below return a static table, shared by all components of the class, while the
  // GPU index buffer belongs to one component. Another component may already have grown the table,
  // so its size cannot tell whether this buffer is up to date; built_faces_ is used for that.
  std::vector<uint16_t>* table = IndexTable();
  if (table->empty())
    *table = BaseIndices();
  const bool grew = faces > built_faces_;
  if (grew) {
    built_faces_ = faces;
    GrowMaskIndexTable(BaseIndices(), faces, table);
  }
  const int32_t vertex_bytes =
      static_cast<int32_t>(vertices.size() * sizeof(float));
  const int32_t index_bytes =
      static_cast<int32_t>(table->size() * sizeof(uint16_t));
  SharedRef<RHIVertexData>& data = GetVertexData();
  if (data && data->GetVertexBuffer(0) && data->GetIndexBuffer()) {
    data->GetVertexBuffer(0)->Update(vertices.data(), vertex_bytes,
                                     kRHIBufferDynamic);
    if (grew) {
      data->GetIndexBuffer()->Update(table->data(), index_bytes,
                                     kRHIBufferDynamic);
    }
  } else {
    RHIDevice* d = device();
    if (!d)
      return;
    SharedRef<RHIVertexData> made = d->NewVertexData();
    SharedRef<RHIVertexBuffer> buffer =
        d->NewVertexBuffer({kRHIBufferDynamic, vertex_bytes}, vertices.data());
    SharedRef<RHIIndexBuffer> index =
        d->NewIndexBuffer({kRHIBufferDynamic, index_bytes}, table->data());
    // Nothing is attached until all three exist, so a failure skips this draw and the next one
    // tries again.
    if (!made || !buffer || !index)
      return;
    // The stride of 20 bytes is five floats: three for the position at offset 0, then u and v at
    // offset 12.
    made->SetVertexBuffer(0, buffer, 20, 0);
    SharedRef<RHIVertexFormat> format(new RHIVertexFormat(
        {FbElement("a_position", 0, 3), FbElement("a_texcoord0", 12, 2)}));
    format->InitWithContext(GetContext());
    made->SetVertexFormat(format);
    made->SetIndexBuffer(index, kRHIIndexUInt16, 0);
    SetVertexData(made);
  }
  // Made anew at each draw because the face count varies. The index count covers only the current
  // faces: when three faces drop to one, only the leading part of the larger index buffer is
  // drawn.
  SetDrawCommand(SharedRef<RHIDrawCommand>(new RHIDrawCommandElements(
      kRHIPrimitiveTriangles, faces * GetIndicesPerFace(), kRHIIndexUInt16,
      0)));
  SharedRef<RHICommandBuffer> buffer = NewCommandBuffer();
  SharedRef<RHIRenderCommandEncoder> encoder = MakeRenderCommandEncoder(buffer);
  if (!encoder)
    return;
  encoder->SetTextures(GetTextureBindings());
  encoder->EndEncoding();
  buffer->Commit();
}

FaceMaskComponent::~FaceMaskComponent() {
  face_texture_ = nullptr;
}

bool FaceMaskComponent::Init() {
  SetShaders(kFbMaskVertex, kFbMaskFragment);
  return true;
}

const std::vector<uint16_t>& FaceMaskComponent::BaseIndices() const {
  return FaceMeshBaseIndices();
}

std::vector<uint16_t>* FaceMaskComponent::IndexTable() const {
  static std::vector<uint16_t> table;
  return &table;
}

void FaceMaskComponent::SetFaceInfo(algorithm::TFaceInfos* info) {
  LandmarkMaskComponent::SetFaceInfo(info);
  // Cleared along with the old landmarks, so that a state from an earlier delivery is not paired
  // with a new face.
  states_.clear();
  if (info && !landmarks_.empty()) {
    states_ = info->GetFaceStates();
    // Leaves one state per kept face: missing ones become 0, and surplus ones are cut.
    states_.resize(GetFaceCount(), 0);
  }
}

// Size of the first face in device coordinates, where the whole frame is 2 wide: the longer of two
// landmark distances. Further faces do not count. Without a complete face the result is 0, which
// MaskSize and BlurStep answer with fixed choices.
float FaceMaskComponent::GetFaceSize() const {
  if (landmarks_.size() < static_cast<size_t>(kFbPoints))
    return 0.f;
  const Vec2* p = landmarks_.data();
  return std::max(FbDistance(p[0], p[32]), FbDistance(p[37], p[16]));
}

void FaceMaskComponent::Draw(const Mat4& mvp) {
  if (landmarks_.empty())
    return;
  std::vector<Vec2>& coords = FbFaceTexCoords();
  if (coords.empty()) {
    LoadFaceTexCoords(GetContext()->GetFileUtil().get(),
                      Engine::GetGlobalConfig().FaceBuffingDir(), &coords);
    // Without the whole table there is no mesh to draw.
    if (coords.size() != static_cast<size_t>(kFbPoints))
      return;
  }
  // Tried again at each draw until the file has given a texture.
  if (!face_texture_) {
    if (RHIDevice* d = device()) {
      face_texture_ = d->NewTextureFromFile(
          Engine::GetGlobalConfig().FaceBuffingDir() + kFbFaceImage);
    }
    SetTexture(face_texture_);
  }
  std::vector<float> vertices;
  vertices.reserve(landmarks_.size() * 5);
  for (size_t i = 0; i < landmarks_.size(); ++i) {
    const size_t face = i / kFbPoints;
    const Vec2& t = coords[i % kFbPoints];
    // The state travels as the third component of "a_position". Texture coordinates repeat for
    // each face: vertex 108 belongs to face 1 and uses pair 2.
    const float state =
        face < states_.size() ? static_cast<float>(states_[face]) : 0.f;
    const float v[5] = {landmarks_[i].x, landmarks_[i].y, state, t.x, t.y};
    vertices.insert(vertices.end(), v, v + 5);
  }
  DrawMesh(vertices);
}

namespace {

// Neck and forehead: each vertex samples the bound images where it lies.
std::vector<float> FbScreenVertices(const std::vector<Vec2>& points) {
  std::vector<float> vertices;
  vertices.reserve(points.size() * 5);
  for (const Vec2& p : points) {
    // Device range -1 to 1 becomes texture range 0 to 1, so x = 0.5 samples at 0.75. The third
    // component, which carries the state in the face mask, is fixed at 1 here.
    const float v[5] = {p.x, p.y, 1.f, p.x * 0.5f + 0.5f, p.y * 0.5f + 0.5f};
    vertices.insert(vertices.end(), v, v + 5);
  }
  return vertices;
}

}  // namespace

bool NeckMaskComponent::Init() {
  SetShaders(kFbPlainVertex, kFbSkinMaskFragment);
  return true;
}

const std::vector<uint16_t>& NeckMaskComponent::BaseIndices() const {
  return NeckBaseIndices();
}

std::vector<uint16_t>* NeckMaskComponent::IndexTable() const {
  static std::vector<uint16_t> table;
  return &table;
}

void NeckMaskComponent::SetFaceInfo(algorithm::TFaceInfos* info) {
  // The base call must come first: it overwrites landmarks_, and AddNeckPoints then works on the
  // new list.
  LandmarkMaskComponent::SetFaceInfo(info);
  AddNeckPoints(&landmarks_);
}

// The points are already in device coordinates, so the mesh is drawn without applying the matrix.
void NeckMaskComponent::Draw(const Mat4& mvp) {
  if (!landmarks_.empty())
    DrawMesh(FbScreenVertices(landmarks_));
}

bool ForeHeadMaskComponent::Init() {
  SetShaders(kFbPlainVertex, kFbSkinMaskFragment);
  return true;
}

const std::vector<uint16_t>& ForeHeadMaskComponent::BaseIndices() const {
  return ForeheadBaseIndices();
}

std::vector<uint16_t>* ForeHeadMaskComponent::IndexTable() const {
  static std::vector<uint16_t> table;
  return &table;
}

void ForeHeadMaskComponent::SetFaceInfo(algorithm::TFaceInfos* info) {
  // Same order as for the neck: a base call made afterwards would discard what AddForeheadPoints
  // did.
  LandmarkMaskComponent::SetFaceInfo(info);
  AddForeheadPoints(&landmarks_);
}

void ForeHeadMaskComponent::Draw(const Mat4& mvp) {
  if (!landmarks_.empty())
    DrawMesh(FbScreenVertices(landmarks_));
}

// Face buffing.

SharedRef<FaceBuffingComponent> FaceBuffingComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<FaceBuffingComponent>(context, alg_engine);
}

FaceBuffingComponent::FaceBuffingComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {
  UpdateFaceInfoRegistration();
}

FaceBuffingComponent::~FaceBuffingComponent() {
  // First of all: no delivery may reach a half-destroyed component.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  alg_engine_ = nullptr;
  teeth_texture_ = nullptr;
  lips_texture_ = nullptr;
  blur_rects_.clear();
  second_blur_ = nullptr;
  first_blur_ = nullptr;
  smoother_ = nullptr;
  forehead_m_ = nullptr;
  neck_m_ = nullptr;
  face_ = nullptr;
}

bool FaceBuffingComponent::Init() {
  CommonEntry* context = GetContext();
  face_ = CreateRef<FaceMaskComponent>(context, alg_engine_);
  neck_m_ = CreateRef<NeckMaskComponent>(context, alg_engine_);
  forehead_m_ = CreateRef<ForeHeadMaskComponent>(context, alg_engine_);
  smoother_ = CreateRef<MeanBlurComponent>(context, 2);
  first_blur_ = CreateRef<BoxSkinMeanBlurComponent>(context, 0, 2);
  second_blur_ = CreateRef<BoxSkinMeanBlurComponent>(context, 1, 3);
  // Draw uses these six without checking them, so a missing one has to fail here.
  if (!face_ || !neck_m_ || !forehead_m_ || !smoother_ || !first_blur_ ||
      !second_blur_) {
    return false;
  }
  SetShaders(kFbPlainVertex, kFbFragment);
  SpriteComponent::Init();
  // Each send passes through this class's SetUniform, so the registration is checked again on the
  // way.
  SendFloat("u_NasolabialFolds", FoldsValue());
  SendFloat("u_Pouch", PouchValue());
  SendFloat("u_WhiteTeeth", white_teeth_);
  SendFloat("u_BrightenEye", brighten_eye_);
  SendFloat("u_Neck", neck_);
  SendFloat("u_Forehead", forehead_);
  // The program is shared by every face buffing of the context and keeps
  // the last values drawn with: a component that never set lipstick or
  // blush would otherwise draw another one's.
  SendFloat("u_Lipstick", lipstick_);
  SendFloat("u_Blush", blush_);
  SendFloat("u_LipstickColorParam", lipstick_color_);
  SendFloat("u_LipstickGlossParam", lipstick_gloss_);
  SendFloat("u_LipstickBrightnessParam", lipstick_brightness_);
  return true;
}

void FaceBuffingComponent::SendFloat(const char* name, float value) {
  SetUniform(UniformValue::FromFloat(name, value));
}

// Three strengths feed one uniform and the largest wins: pouch 0.2, brighten face 0.5 and wrinkles
// 0.3 send 0.5. Setting pouch to 0 then still sends 0.5.
float FaceBuffingComponent::PouchValue() const {
  return std::max(pouch_, std::max(brighten_face_, wrinkles_));
}

// Same rule with the nasolabial strength in place of pouch, so brighten face and wrinkles drive
// both uniforms.
float FaceBuffingComponent::FoldsValue() const {
  return std::max(nasolabial_, std::max(brighten_face_, wrinkles_));
}

void FaceBuffingComponent::SetPouch(float v) {
  pouch_ = v;
  SendFloat("u_Pouch", PouchValue());
}

void FaceBuffingComponent::SetNasolabialFolds(float v) {
  nasolabial_ = v;
  SendFloat("u_NasolabialFolds", FoldsValue());
}

// Wrinkles enter both maxima, so both uniforms are sent again; leaving one out would keep its old
// value.
void FaceBuffingComponent::SetWrinkles(float v) {
  wrinkles_ = v;
  SendFloat("u_Pouch", PouchValue());
  SendFloat("u_NasolabialFolds", FoldsValue());
}

void FaceBuffingComponent::SetBrightenFace(float v) {
  brighten_face_ = v;
  SendFloat("u_Pouch", PouchValue());
  SendFloat("u_NasolabialFolds", FoldsValue());
}

// The member is stored before the send because SetUniform reads it through HasActiveEffect. The
// other way round, a rise from 0 to an active strength would not register until some later uniform
// was set. The other setters keep the same order.
void FaceBuffingComponent::SetWhiteTeeth(float v) {
  white_teeth_ = v;
  SendFloat("u_WhiteTeeth", v);
}

void FaceBuffingComponent::SetBrightenEye(float v) {
  brighten_eye_ = v;
  SendFloat("u_BrightenEye", v);
}

void FaceBuffingComponent::SetLipstick(float v) {
  lipstick_ = v;
  SendFloat("u_Lipstick", v);
}

// Colour, gloss and brightness are not among the values HasActiveEffect looks at, so setting them
// alone does not start face deliveries.
void FaceBuffingComponent::SetLipstickColorParam(float v) {
  lipstick_color_ = v;
  SendFloat("u_LipstickColorParam", v);
}

void FaceBuffingComponent::SetLipstickGlossParam(float v) {
  lipstick_gloss_ = v;
  SendFloat("u_LipstickGlossParam", v);
}

void FaceBuffingComponent::SetLipstickBrightnessParam(float v) {
  lipstick_brightness_ = v;
  SendFloat("u_LipstickBrightnessParam", v);
}

void FaceBuffingComponent::SetForehead(float v) {
  forehead_ = v;
  SendFloat("u_Forehead", v);
}

void FaceBuffingComponent::SetNeck(float v) {
  neck_ = v;
  SendFloat("u_Neck", v);
}

void FaceBuffingComponent::SetBlush(float v) {
  blush_ = v;
  SendFloat("u_Blush", v);
}

// A value equal to the threshold does not count. Brighten face and wrinkles have no entry of their
// own because both combined values include them.
bool FaceBuffingComponent::HasActiveEffect() const {
  for (float v : {PouchValue(), FoldsValue(), white_teeth_, neck_, forehead_,
                  lipstick_, blush_, brighten_eye_}) {
    if (v > kActiveThreshold)
      return true;
  }
  return false;
}

// Brings the registration in line with the enabled flag and the effect strengths. Repeated calls
// are harmless, since registered_ tells whether anything has to change. After a failed
// registration it stays false, and the next call tries again.
void FaceBuffingComponent::UpdateFaceInfoRegistration() {
  if (!alg_engine_)
    return;
  if (GetEnabledFlag() && HasActiveEffect()) {
    if (registered_)
      return;
    // The callback captures a bare `this`, so it must be unregistered before the component goes
    // away. The same pointer is what UnRegisterFunc receives, here and in the destructor.
    SharedRef<algorithm::AlgFaceInfoFunc> func =
        CreateRef<algorithm::AlgFaceInfoFunc>(
            GetContext(), this,
            [this](algorithm::TFaceInfos* info) { OnFaceInfo(info); });
    registered_ = func && alg_engine_->RegisterFunc(func);
    return;
  }
  if (registered_) {
    registered_ = false;
    alg_engine_->UnRegisterFunc(this);
  }
}

// Gives one delivery to all three masks, so that they work from the same faces. The masks are null
// until Init has made them.
void FaceBuffingComponent::OnFaceInfo(algorithm::TFaceInfos* info) {
  if (face_)
    face_->SetFaceInfo(info);
  if (neck_m_)
    neck_m_->SetFaceInfo(info);
  if (forehead_m_)
    forehead_m_->SetFaceInfo(info);
  const SSize size = GetSize();
  // Filled even when `info` is null: a non-empty list tells Draw that a delivery has come, and
  // Draw puts in the current size before using it.
  blur_rects_.assign(1, {0.f, 0.f, static_cast<float>(size.width),
                         static_cast<float>(size.height)});
}

void FaceBuffingComponent::SetEnabled(bool enabled) {
  if (enabled == GetEnabledFlag())
    return;
  // The flag has to change first, because the registration check reads it.
  Component::SetEnabled(enabled);
  UpdateFaceInfoRegistration();
}

// Strengths alone are not enough: this stays false until a delivery has left landmarks in the face
// mask.
bool FaceBuffingComponent::IsEnabled() const {
  return face_ && GetEnabledFlag() && face_->HasLandmarks() &&
         HasActiveEffect();
}

void FaceBuffingComponent::SetUniform(const UniformValue& value) {
  RenderComponent::SetUniform(value);
  UpdateFaceInfoRegistration();
}

void FaceBuffingComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
  // The first blur reads the source image itself, so it has to follow slot 0. The other slots hold
  // inputs of the final pass and do not concern it.
  if (index == 0 && first_blur_)
    first_blur_->SetTextureWithCustomRect(GetTexture(0), GetTextureRect());
}

// Hands the source and its current rectangle to the first blur again, so that it does not go on
// with those from before the size change.
void FaceBuffingComponent::OnSizeChanged(const SSize& size) {
  if (first_blur_)
    first_blur_->SetTextureWithCustomRect(GetTexture(0), GetTextureRect());
}

// Picks half size when no face is known or the face is large enough, otherwise full size. Since
// `m` is measured on a frame 2 wide, width * 0.5 * m is the face size in pixels. Width 1280 with m
// = 0.4 gives 256, at least 200, so half; width 720 with m = 0.4 gives 144, so full; width 720
// with m = 0.6 is halved by the first test.
SSize FaceBuffingComponent::MaskSize(const SSize& frame, float m) {
  const SSize half{frame.width / 2, frame.height / 2, 0};
  if (m == 0.f)
    return half;
  if ((m >= 0.6f && frame.width > 359) || frame.width * (0.5f * m) >= 200.f) {
    return half;
  }
  return {frame.width, frame.height, 0};
}

// The step grows with the face: m = 0.6 gives 0.001. At 0.01 or below, which includes the 0 of a
// missing face, a fixed 0.002 is used, so the step does not shrink to zero.
float FaceBuffingComponent::BlurStep(float m) {
  return m > 0.01f ? m / 600.f : 0.002f;
}

// Draws one skin mask into a first target, smooths it into a second and returns the second's
// texture, or null when a target cannot be had. Both blurs must be finished before the call,
// because the mask samples them.
SharedRef<RHITexture2D> FaceBuffingComponent::DrawSkinMask(
    LandmarkMaskComponent* mask,
    const SSize& mask_size,
    const SharedRef<RHITexture2D>& first_blur,
    const SharedRef<RHITexture2D>& second_blur,
    std::vector<SharedRef<RHIRenderTarget>>* held) {
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!engine)
    return nullptr;
  SharedRef<RHIRenderTarget> drawn =
      FbAcquireCleared(GetContext(), mask_size, Color4{0, 0, 0, 255});
  SharedRef<RHIRenderTarget> smoothed =
      FbAcquireCleared(GetContext(), mask_size, Color4{0, 0, 0, 0});
  if (!drawn || !smoothed)
    return nullptr;
  // The caller's list keeps both targets referenced after this function returns, as the returned
  // texture is sampled only in the final pass.
  held->push_back(drawn);
  held->push_back(smoothed);
  // Skin detection is requested at the component's full size, even when the mask itself is drawn
  // at half size. If it gives no result, the mask is drawn with a null first texture.
  SharedRef<RHIRenderTarget> skin =
      engine->GetRenderResultCache()
          ->requestRenderResult<SkinDetectionComponent>(
              GetTexture(0), GetSize(), false, kFbWorkFormat);
  mask->SetTexture(skin ? skin->GetTexture() : nullptr);
  mask->SetTextureAt(first_blur, 1);
  mask->SetTextureAt(second_blur, 2);
  drawn->Begin();
  mask->Draw(GetDefaultSpriteDrawParams());
  drawn->End();
  smoother_->SetTexture(drawn->GetTexture());
  smoothed->Begin();
  smoother_->Draw(GetDefaultSpriteDrawParams());
  smoothed->End();
  return smoothed->GetTexture();
}

void FaceBuffingComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0))
    return;
  const SSize full = GetSize();
  const SSize half{full.width / 2, full.height / 2, 0};
  // The face size steers both the mask resolution and the blur step, so it is read once for the
  // whole frame.
  const float m = face_->GetFaceSize();
  const SSize mask_size = MaskSize(full, m);
  SharedRef<RHIRenderTarget> mask_target =
      FbAcquireCleared(GetContext(), mask_size, Color4{0, 0, 0, 0});
  if (!mask_target)
    return;
  RHIDevice* d = device();
  const std::string dir = Engine::GetGlobalConfig().FaceBuffingDir();
  if (!teeth_texture_ && d)
    teeth_texture_ = d->NewTextureFromFile(dir + kFbTeethImage);
  if (!lips_texture_ && d)
    lips_texture_ = d->NewTextureFromFile(dir + kFbLipsImage);
  // Slot 0 stays the source image. Slots 1 to 3 take the face mask, teeth and lips; pass B adds
  // the two blurs at 4 and 5, the neck mask at 6 and the forehead mask at 7.
  SetTextureAt(mask_target->GetTexture(), 1);
  SetTextureAt(teeth_texture_, 2);
  SetTextureAt(lips_texture_, 3);

  mask_target->Begin();
  face_->Draw(GetDefaultSpriteDrawParams());
  mask_target->End();

  // Pass B: the smoothing effects count from the threshold inclusive, the
  // others only above it.
  const bool pass_b =
      !blur_rects_.empty() &&
      (FoldsValue() >= kActiveThreshold || PouchValue() >= kActiveThreshold ||
       brighten_eye_ > kActiveThreshold || neck_ > kActiveThreshold ||
       forehead_ > kActiveThreshold);
  // Declared outside the block so that the pass B targets stay referenced until the final draw at
  // the end has sampled them.
  std::vector<SharedRef<RHIRenderTarget>> held;
  if (pass_b) {
    // The rectangle is this component's size at the delivery; a delivery
    // before the first size, or a size change since, would leave part of
    // the blurs cleared black and darken the face there.
    blur_rects_.assign(1, {0.f, 0.f, static_cast<float>(full.width),
                           static_cast<float>(full.height)});
    const float step = BlurStep(m);
    const Rect out = alg_engine_ ? alg_engine_->GetOutRect() : Rect();
    const BoxSkinMeanBlurComponent::BoxRect frame{out.x, out.y, out.width,
                                                  out.height};
    first_blur_->SetRects(blur_rects_, frame);
    first_blur_->SetStep(step);
    SharedRef<RHIRenderTarget> t1 =
        FbAcquireCleared(GetContext(), half, Color4{0, 0, 0, 0});
    SharedRef<RHIRenderTarget> t2 =
        FbAcquireCleared(GetContext(), half, Color4{0, 0, 0, 0});
    if (!t1 || !t2)
      return;
    held.push_back(t1);
    held.push_back(t2);
    SetTextureAt(t1->GetTexture(), 4);
    // Both blurs work at half size, so a 1280 x 720 frame gives 640 x 360. The first has to be
    // complete before the second starts, because its output is the second's input.
    t1->Begin();
    first_blur_->Draw(GetDefaultSpriteDrawParams());
    t1->End();
    // The second blur takes steps seven times as long: 0.001 becomes 0.007.
    second_blur_->SetStep(7.f * step);
    second_blur_->SetRects(blur_rects_, frame);
    second_blur_->SetTexture(t1->GetTexture());
    SetTextureAt(t2->GetTexture(), 5);
    t2->Begin();
    second_blur_->Draw(GetDefaultSpriteDrawParams());
    t2->End();
    // Each skin mask is drawn only for its own effect, which saves two targets and two passes when
    // that strength is not above the threshold.
    if (neck_ > kActiveThreshold) {
      SetTextureAt(DrawSkinMask(neck_m_.get(), mask_size, t1->GetTexture(),
                                t2->GetTexture(), &held),
                   6);
    }
    if (forehead_ > kActiveThreshold) {
      SetTextureAt(DrawSkinMask(forehead_m_.get(), mask_size, t1->GetTexture(),
                                t2->GetTexture(), &held),
                   7);
    }
  }
  // Combines all bound slots with the caller's matrix; the passes before it used the default
  // sprite parameters.
  SpriteComponent::Draw(mvp);
}

}  // namespace marlo
