/*
 * Pixelates faces, or the whole frame, in two passes. Face deliveries reach OnFaceInfo, which
 * stores the usable rectangles and derives the cell step from the largest one. On each draw the
 * mosaic component hands a copy of the rectangles to its box component, which enlarges them and
 * paints them into a cleared mask target. That mask is then bound at index 1 beside the frame at
 * index 0 for the final sprite draw. In whole-frame mode one frame-sized rectangle and a fixed
 * step replace the faces.
 */
#include "marlo/component/face_mosaic_component.h"

#include <math.h>

#include <algorithm>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/component/face_mask_geometry.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kMosaicVertex[] = "TexturePosition.vert.marlo";
constexpr char kMosaicFragment[] = "FaceEffectsMosaicing.frag.marlo";
constexpr char kFaceBoxFragment[] = "FaceEffectsFaceBox.frag.marlo";
constexpr PixelFormat kMosaicFormat = 2;
// 16-bit indices address this many quads.
constexpr size_t kMaxBoxes = 16384;

// The finite tests are needed because an infinite width or height passes the comparison with zero;
// a NaN already fails it.
bool MosaicHasArea(const Rect& r) {
  return r.width > 0.f && r.height > 0.f && isfinite(r.width) &&
         isfinite(r.height) && isfinite(r.x) && isfinite(r.y);
}

}  // namespace

// Face box.

FaceBoxComponent::~FaceBoxComponent() {
  rects_.clear();
  alg_engine_ = nullptr;
}

bool FaceBoxComponent::Init() {
  SetShaders(kMosaicVertex, kFaceBoxFragment);
  return true;
}

void FaceBoxComponent::SetFaceRects(const std::vector<Rect>& rects,
                                    const Rect& out_rect) {
  rects_ = rects;
  out_rect_ = out_rect;
}

// The quads are placed relative to out_rect_, and mvp is not read. Since the rectangles are
// enlarged in place, SetFaceRects has to come before each Draw, or the boxes would grow again.
void FaceBoxComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0) || rects_.empty())
    return;
  // Without an area to be relative to, every position would be infinite.
  if (!MosaicHasArea(out_rect_) || rects_.size() > kMaxBoxes)
    return;
  const bool flip = alg_engine_ && alg_engine_->render_flip_y;
  std::vector<float> vertices;
  std::vector<uint16_t> indices;
  vertices.reserve(rects_.size() * 16);
  indices.reserve(rects_.size() * 6);
  for (size_t m = 0; m < rects_.size(); ++m) {
    Rect& r = rects_[m];
    r = EnlargeFaceBox(r, flip);
    // Turns pixels into fractions of out_rect_, which serve as texture coordinates and, as 2 · v −
    // 1, as positions. In a 400 by 400 area an enlarged box {90, 170, 80, 160} gives l = 0.225 and
    // right = 0.425, so x runs from −0.55 to −0.15.
    const float l = (r.x - out_rect_.x) / out_rect_.width;
    const float bt = (r.y - out_rect_.y) / out_rect_.height;
    const float right = l + r.width / out_rect_.width;
    const float t = bt + r.height / out_rect_.height;
    const float quad[16] = {2 * l - 1,     2 * t - 1,  l,     t,
                            2 * l - 1,     2 * bt - 1, l,     bt,
                            2 * right - 1, 2 * t - 1,  right, t,
                            2 * right - 1, 2 * bt - 1, right, bt};
    vertices.insert(vertices.end(), quad, quad + 16);
    // Box m owns vertices 4m to 4m + 3. With kMaxBoxes boxes the last is 4 · 16383 + 3 = 65535,
    // the largest 16-bit value, so the cast loses nothing. The two triangles share the edge
    // between vertices 1 and 2.
    const uint16_t base = static_cast<uint16_t>(4 * m);
    for (uint16_t i : {0, 1, 2, 1, 2, 3})
      indices.push_back(static_cast<uint16_t>(base + i));
  }
  const int32_t vertex_bytes =
      static_cast<int32_t>(vertices.size() * sizeof(float));
  const int32_t index_bytes =
      static_cast<int32_t>(indices.size() * sizeof(uint16_t));
  SharedRef<RHIVertexData>& data = GetVertexData();
  // The buffers are reused while the boxes fit the count they were created for. Fewer boxes
  // overwrite only the front, and the old rest is not drawn because the draw command takes its
  // count from indices.
  if (data && data->GetVertexBuffer(0) && data->GetIndexBuffer() &&
      rects_.size() <= quad_capacity_) {
    data->GetVertexBuffer(0)->Update(vertices.data(), vertex_bytes,
                                     kRHIBufferDynamic);
    data->GetIndexBuffer()->Update(indices.data(), index_bytes,
                                   kRHIBufferDynamic);
  } else {
    RHIDevice* d = device();
    if (!d)
      return;
    SharedRef<RHIVertexData> made = d->NewVertexData();
    SharedRef<RHIVertexBuffer> buffer =
        d->NewVertexBuffer({kRHIBufferDynamic, vertex_bytes}, vertices.data());
    SharedRef<RHIIndexBuffer> index =
        d->NewIndexBuffer({kRHIBufferDynamic, index_bytes}, indices.data());
    if (!made || !buffer || !index)
      return;
    // The stride of 16 bytes is four floats: the position at offset 0 and the texture coordinate
    // at offset 8, in the order of quad above.
    made->SetVertexBuffer(0, buffer, 16, 0);
    RHIVertexElement position;
    position.name = "a_position";
    position.offset = 0;
    position.components = 2;
    RHIVertexElement texcoord;
    texcoord.name = "a_texcoord0";
    texcoord.offset = 8;
    texcoord.components = 2;
    SharedRef<RHIVertexFormat> format(
        new RHIVertexFormat({position, texcoord}));
    format->InitWithContext(GetContext());
    made->SetVertexFormat(format);
    made->SetIndexBuffer(index, kRHIIndexUInt16, 0);
    SetVertexData(made);
    // Set only once the new buffers are in place, so a failed creation leaves the old data and its
    // capacity matching.
    quad_capacity_ = rects_.size();
  }
  SetDrawCommand(SharedRef<RHIDrawCommand>(new RHIDrawCommandElements(
      kRHIPrimitiveTriangles, static_cast<int32_t>(indices.size()),
      kRHIIndexUInt16, 0)));
  SharedRef<RHICommandBuffer> buffer = NewCommandBuffer();
  SharedRef<RHIRenderCommandEncoder> encoder = MakeRenderCommandEncoder(buffer);
  if (!encoder)
    return;
  encoder->SetTextures(GetTextureBindings());
  encoder->EndEncoding();
  buffer->Commit();
}

// Mosaic.

SharedRef<FaceEffectsMosaicingComponent> FaceEffectsMosaicingComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<FaceEffectsMosaicingComponent>(context, alg_engine);
}

FaceEffectsMosaicingComponent::FaceEffectsMosaicingComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

// The registered handler captures a bare this, so it has to be taken out of the engine before the
// object goes away.
FaceEffectsMosaicingComponent::~FaceEffectsMosaicingComponent() {
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  alg_engine_ = nullptr;
  rects_.clear();
  box_ = nullptr;
}

bool FaceEffectsMosaicingComponent::Init() {
  SetShaders(kMosaicVertex, kMosaicFragment);
  SpriteComponent::Init();
  box_ = CreateRef<FaceBoxComponent>(GetContext(), alg_engine_);
  if (!box_)
    return false;
  // The context is known only now: the constructor's registration is made
  // here.
  UpdateRegistration();
  return true;
}

// Brings the registration in line with the wanted state: registered while the flag is set and the
// mode is not whole-frame. Repeated calls change nothing, and a refused registration leaves
// registered_ false, so the next call tries again. It tests the flag and not IsEnabled(), so faces
// are already collected while the intensity is still 0.
void FaceEffectsMosaicingComponent::UpdateRegistration() {
  if (!alg_engine_)
    return;
  if (GetEnabledFlag() && !whole_frame_) {
    if (registered_)
      return;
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

void FaceEffectsMosaicingComponent::OnFaceInfo(algorithm::TFaceInfos* info) {
  // SetIntensity can enter whole-frame mode with the handler still registered; a delivery must not
  // replace the frame rectangle then.
  if (whole_frame_)
    return;
  rects_.clear();
  // A null info leaves the list empty, so faces from an earlier delivery are not drawn again.
  if (info) {
    for (const Rect& r : algorithm::GetFaceRects(info, true)) {
      if (MosaicHasArea(r))
        rects_.push_back(r);
    }
  }
  // The step follows the faces of this delivery: an intensity set before
  // any face would otherwise keep a step of 0 and never pixelate.
  UpdateStep();
}

void FaceEffectsMosaicingComponent::SetEnabled(bool enabled) {
  Component::SetEnabled(enabled);
  UpdateRegistration();
}

bool FaceEffectsMosaicingComponent::IsEnabled() const {
  if (!GetEnabledFlag())
    return false;
  return intensity_ >= kMinIntensity || whole_frame_;
}

void FaceEffectsMosaicingComponent::SetIntensity(float x) {
  if (isnan(x)) {
    MARLO_LOG(5, "FaceEffectsMosaicingComponent: NaN intensity ignored");
    return;
  }
  const bool was_whole = whole_frame_;
  // Has to be set before UpdateStep, which chooses the rectangles and the step by it.
  whole_frame_ = x < 0.f;
  // Leaving the whole frame drops its rectangle: faces come back with the
  // next delivery, not a frame-sized box.
  if (was_whole && !whole_frame_)
    rects_.clear();
  intensity_ = x;
  UpdateStep();
  // This switches off only. Raising the intensity later does not set the flag again; that takes a
  // call to SetEnabled(true).
  if (x < kMinIntensity && !whole_frame_)
    SetEnabled(false);
}

void FaceEffectsMosaicingComponent::UpdateStep() {
  const SSize own = GetSize();
  SSize size = own;
  SharedRef<RHITexture2D> input = GetTexture(0);
  if (input && (GetFlags() & kCustomRect))
    size = input->GetSize();
  // Until both sizes are known the step and the uniform keep their values; OnSizeChanged calls
  // again when a size arrives.
  if (size.width <= 0 || size.height <= 0 || own.width <= 0 ||
      own.height <= 0) {
    return;
  }
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  if (whole_frame_)
    rects_.assign(1, Rect(0.f, 0.f, w, h));
  float m = 0.f;
  for (const Rect& r : rects_)
    m = std::max(m, std::max(r.width, r.height));
  const float side = static_cast<float>(std::max(own.width, own.height));
  // At 720 by 1280 with intensity 1, a largest face side of 320 gives 320 / 1280 · 0.4 = 0.1. No
  // faces give 0.
  step_ = whole_frame_ ? kWholeFrameStep : m / side * 0.4f * intensity_;
  // The step applies to the shorter side and is scaled down for the longer one, which keeps the
  // cells square. At 720 by 1280 a step of 0.1 becomes (0.1, 0.05625), which is 72 pixels both
  // ways.
  if (h < w)
    SetUniform(
        UniformValue::FromVec2("singleStepOffset", h * step_ / w, step_));
  else
    SetUniform(
        UniformValue::FromVec2("singleStepOffset", step_, w * step_ / h));
}

void FaceEffectsMosaicingComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
}

void FaceEffectsMosaicingComponent::OnSizeChanged(const SSize& size) {
  if (box_ && size.width > 0 && size.height > 0)
    box_->SetSize(size);
  UpdateStep();
}

void FaceEffectsMosaicingComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input || !box_)
    return;
  const SSize size = GetSize();
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!engine || size.width <= 0 || size.height <= 0)
    return;
  // The whole-frame rectangle is in this component's own pixels.
  const Rect out = whole_frame_ || !alg_engine_
                       ? Rect(0.f, 0.f, static_cast<float>(size.width),
                              static_cast<float>(size.height))
                       : alg_engine_->GetOutRect();
  // Passed anew for each draw because the box enlarges its own copy; rects_ here stays as
  // delivered.
  box_->SetFaceRects(rects_, out);
  box_->SetTexture(input);
  SharedRef<RHIRenderTarget> mask =
      engine->GetRenderTargetCache()->Acquire(size, "", kMosaicFormat);
  if (!mask)
    return;
  // Cleared to zero so that only the boxes leave a mark. With no faces the box draws nothing and
  // the mask stays empty.
  mask->SetClearColor(Color4{0, 0, 0, 0});
  mask->Begin();
  box_->Draw(GetDefaultSpriteDrawParams());
  mask->End();
  // The mask must be finished and bound before the base class draws. The local reference holds the
  // target until that draw has returned.
  SetTextureAt(mask->GetTexture(), 1);
  SpriteComponent::Draw(mvp);
}

}  // namespace marlo
