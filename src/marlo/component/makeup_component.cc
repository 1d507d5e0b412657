/*
 * Paints makeup sprites onto the frame, each stretched over the face mesh that the face analysis
 * delivers for its slot. Setting a sprite registers an observer for the slot; its callback,
 * OnFaceData, checks the mesh, converts it in place for drawing and stores a bare pointer to it.
 * Draw then either blends the slots one by one, where the device has framebuffer fetch, or lets
 * DrawLayers gather slots of equal blend mode and opacity into offscreen layers that one generated
 * shader mixes with the frame. Draw uses up the meshes, so every frame needs fresh face data
 * before it. The Wocan slot takes a detour through a 3D morph, rendered separately for each face.
 */
#include "marlo/component/makeup_component.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/component/draw_components.h"
#include "marlo/component/image_components.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/component/morph3d_component.h"
#include "marlo/engine/common.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/gl_program.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

namespace {

constexpr int32_t kMkWocan = static_cast<int32_t>(MakeupType::Wocan);
// A slot draws only when its opacity is above this value.
constexpr float kMkMinAlpha = 0.001f;
// Opacities closer than this count as equal, both when slots are gathered into a layer and when
// deciding whether to upload the opacities again.
constexpr float kMkSameAlpha = 0.01f;
constexpr float kMkArtworkTexels = 1027.f;
constexpr PixelFormat kMkRgba = 2;
constexpr char kMkLayerVertex[] = "TexturePositionMVPAlpha.vert.marlo";
constexpr char kMkLayerFragment[] =
    "TexturePosition_Opcity_Varying_Mask.frag.marlo";
constexpr char kMkMultiVertex[] = "TexturePosition.vert.marlo";
constexpr char kMkMultiFragment[] = "mutil_blend.frag.marlo";
// Blend ids with a function in the shaders.
constexpr int32_t kMkBlendModeCount = 32;

// Returns null when the context is not an Engine. DrawMorph then draws nothing, and DrawLayers
// makes no layers and leaves the slots to their own blending.
RenderTargetCache* MkCacheOf(CommonEntry* context) {
  Engine* engine = dynamic_cast<Engine*>(context);
  return engine ? engine->GetRenderTargetCache().get() : nullptr;
}

const char* MkLayerBlendName(int32_t mode) {
  // An id without a shader function would not compile: drawn as normal.
  return mode >= 0 && mode < kMkBlendModeCount ? BlendModeName(mode)
                                               : BlendModeName(0);
}

}  // namespace

SharedRef<MakeupComponent> MakeupComponent::Create(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine) {
  return CreateRef<MakeupComponent>(context, alg_engine);
}

MakeupComponent::MakeupComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

// Unregistering comes first because the observers' callbacks capture this component as a raw
// pointer.
MakeupComponent::~MakeupComponent() {
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  alg_engine_ = nullptr;
  lines_ = nullptr;
  morph_ = nullptr;
  for (SharedRef<RHIRenderTarget>& target : layer_targets_)
    target = nullptr;
  for (MakeupSlot& slot : slots_)
    slot.sprite = nullptr;
}

bool MakeupComponent::Init() {
  SpriteComponent::Init();
  // Keeps the program that shows the plain frame, so that Draw and DrawLayers can return to it
  // after the multi-blend program was in use.
  default_desc_ = GetPipelineDesc();
  auto* gl = dynamic_cast<GLDevice*>(device());
  // Decides between Draw's two paths once and for all; a device other than GL counts as having no
  // framebuffer fetch.
  framebuffer_fetch_ = gl && gl->HasFramebufferFetch();
  return true;
}

bool MakeupComponent::IsNonEyeMakeupType(int32_t type) {
  return type != 7 && type != 8 && type != 9;
}

const MakeupSlot* MakeupComponent::GetSlot(int32_t type) const {
  return ValidType(type) ? &slots_[type] : nullptr;
}

// The callback carries the slot number, so all slots can share OnFaceData. makeup_type is filled
// in before the observer is registered, so it is in place when the engine first sees the observer.
bool MakeupComponent::RegisterSlot(int32_t type) {
  if (!alg_engine_)
    return false;
  SharedRef<algorithm::AlgMakeupFunc> func =
      CreateRef<algorithm::AlgMakeupFunc>(
          GetContext(), this, [this, type](algorithm::Face3dData* data) {
            OnFaceData(type, data);
          });
  if (!func)
    return false;
  func->makeup_type = type;
  return alg_engine_->RegisterFunc(func);
}

// UnRegisterFunc is given only the component, not a slot. Dropping one slot's observer therefore
// means dropping them all and registering again those slots that still have a sprite.
void MakeupComponent::ReRegisterAll() {
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  for (int32_t t = 0; t < kSlotCount; ++t)
    slots_[t].registered = slots_[t].sprite ? RegisterSlot(t) : false;
}

void MakeupComponent::SetMakeupSprite(
    int32_t type,
    const SharedRef<RenderComponent>& sprite) {
  MARLO_LOG(4, "MakeupComponent::SetMakeupSprite [type: %d, sprite: %d]", type,
            sprite ? 0 : 1);
  if (!ValidType(type)) {
    MARLO_LOG(5, "MakeupComponent: makeup type %d has no slot", type);
    return;
  }
  MakeupSlot& slot = slots_[type];
  slot.sprite = sprite;
  if (sprite) {
    // The slot supplies the face mesh as the sprite's vertex data.
    if (auto* s = dynamic_cast<SpriteComponent*>(sprite.get())) {
      s->SetRefreshOnDraw(false);
      s->SetExternalVertices(true);
    }
    // Exchanging one sprite for another keeps the observer that is there; registering again would
    // add a second one for the same slot.
    if (!slot.registered)
      slot.registered = RegisterSlot(type);
    return;
  }
  // slot.sprite is already null at this point, so ReRegisterAll passes over this slot and restores
  // only the others.
  if (slot.registered) {
    ReRegisterAll();
    slot.registered = false;
    slot.face_data = nullptr;
  }
}

SharedRef<RenderComponent> MakeupComponent::GetMakeupSprite(
    int32_t type) const {
  return ValidType(type) ? slots_[type].sprite : nullptr;
}

// Mode 0 does more than choose a blend function: in DrawLayers such a slot never joins a layer and
// is drawn directly after all the others.
void MakeupComponent::SetMakeupBlendMode(int32_t type, int32_t mode) {
  if (ValidType(type))
    slots_[type].blend_mode = mode;
  else
    MARLO_LOG(5, "MakeupComponent: makeup type %d has no slot", type);
}

// This value is also the opacity of the slot as a whole: Drawable tests it, and DrawLayers groups
// slots by it. The opacity inside the mesh follows with the next OnFaceData.
void MakeupComponent::SetMakeupFemaleAlpha(int32_t type, float alpha) {
  if (ValidType(type))
    slots_[type].female_alpha = alpha;
  else
    MARLO_LOG(5, "MakeupComponent: makeup type %d has no slot", type);
}

// Used only when OnFaceData writes the opacity into the mesh, so a change shows with the next face
// data.
void MakeupComponent::SetMakeupMaleAlpha(int32_t type, float alpha) {
  if (ValidType(type))
    slots_[type].male_alpha = alpha;
  else
    MARLO_LOG(5, "MakeupComponent: makeup type %d has no slot", type);
}

void MakeupComponent::SetEnabled(bool on) {
  if (on == GetEnabledFlag())
    return;
  Component::SetEnabled(on);
  if (on) {
    // SetMakeupSprite may have registered slots while the component was off. Starting from nothing
    // keeps it at one observer for each slot with a sprite.
    ReRegisterAll();
    return;
  }
  // With the observers gone nothing would refresh the mesh pointers, so they are dropped together
  // with the registration.
  if (alg_engine_)
    alg_engine_->UnRegisterFunc(this);
  for (MakeupSlot& slot : slots_) {
    slot.registered = false;
    slot.face_data = nullptr;
  }
}

bool MakeupComponent::HasMesh(const MakeupSlot& slot) {
  return slot.face_data && !slot.face_data->vertices.empty();
}

bool MakeupComponent::Drawable(const MakeupSlot& slot) const {
  return slot.sprite && HasMesh(slot) && slot.female_alpha > kMkMinAlpha;
}

// One mesh in any slot is enough, even if that slot has no sprite or no opacity. Since Draw clears
// the pointers, the component counts as enabled only from the arrival of face data to the end of
// the next draw.
bool MakeupComponent::IsEnabled() const {
  if (!GetEnabledFlag())
    return false;
  for (const MakeupSlot& slot : slots_) {
    if (HasMesh(slot))
      return true;
  }
  return false;
}

void MakeupComponent::Update() {
  SpriteComponent::Update();
  for (MakeupSlot& slot : slots_) {
    if (!slot.sprite)
      continue;
    // The slot sprites take over this component's elapsed time, so animated sprites move on in
    // step with it.
    slot.sprite->SetElapsed(GetElapsed());
    slot.sprite->Update();
  }
}

// Converts the record in place: pixel positions become clip coordinates and the third texture
// coordinate becomes the opacity. The same record must not pass through twice without being
// refilled, and it has to stay alive until Draw, since only its pointer is kept.
void MakeupComponent::OnFaceData(int32_t type, algorithm::Face3dData* data) {
  if (!ValidType(type))
    return;
  MakeupSlot& slot = slots_[type];
  slot.face_data = data;
  if (!data || data->vertices.empty())
    return;
  std::vector<float>& pos = data->vertices;
  std::vector<float>& uva = data->tex_coords;
  const int32_t faces = data->face_count;
  const int32_t width = data->size_record.width;
  const int32_t height = data->size_record.height;
  // The fitting algorithm always sends coordinates, faces and a size with a
  // mesh; a record without them would loop forever below or divide by 0.
  const char* refused = nullptr;
  if (uva.empty())
    refused = "no texture coordinates";
  else if (faces <= 0)
    refused = "no face";
  else if (width <= 0 || height <= 0)
    refused = "no image size";
  else if (pos.size() % 3 != 0 || uva.size() % 3 != 0)
    refused = "coordinates not in threes";
  if (!refused) {
    const size_t vertex_count = pos.size() / 3;
    // AddLines and the draw call use these indices without checking them again. With 9 position
    // floats there are 3 vertices, so index 3 is refused.
    for (int16_t index : data->indices) {
      if (index < 0 || static_cast<size_t>(index) >= vertex_count) {
        refused = "an index past the vertices";
        break;
      }
    }
  }
  if (refused) {
    // Logs once for a run of bad records instead of every frame; the next good record arms the
    // message again.
    if (!refused_[type]) {
      MARLO_LOG(5, "MakeupComponent: slot %d skipped: %s", type, refused);
      refused_[type] = true;
    }
    slot.face_data = nullptr;
    return;
  }
  refused_[type] = false;
  // Maps 0..width to -1..1, and likewise the height: at a width of 720, x = 0 becomes -1, 360
  // becomes 0 and 720 becomes 1. The third coordinate stays as it is.
  for (size_t i = 0; i + 1 < pos.size(); i += 3) {
    pos[i] = 2.f * pos[i] / static_cast<float>(width) - 1.f;
    pos[i + 1] = 2.f * pos[i + 1] / static_cast<float>(height) - 1.f;
  }
  // Coordinates for the first face only: repeated for every face.
  if (uva.size() < pos.size()) {
    // Inserting a vector's own range into itself is undefined, because growing it invalidates the
    // iterators; hence the copy. Two faces of 4 vertices have 24 position floats, so 12 coordinate
    // floats are appended once.
    const std::vector<float> first(uva);
    while (uva.size() < pos.size())
      uva.insert(uva.end(), first.begin(), first.end());
  }
  // The fitting addresses the artwork in texture pixels of its 1027-pixel
  // standard square; the samplers want 0..1.
  for (size_t k = 0; k + 1 < uva.size(); k += 3) {
    uva[k] /= kMkArtworkTexels;
    uva[k + 1] /= kMkArtworkTexels;
  }
  // Floats per face, such as 24 / 2 = 12. It is 0 only when there are fewer floats than faces, and
  // the division by run below would then fail.
  const size_t run = uva.size() / static_cast<size_t>(faces);
  if (run == 0) {
    slot.face_data = nullptr;
    return;
  }
  for (size_t k = 2; k < uva.size(); k += 3) {
    // When the floats do not divide evenly, the remainder is counted to the last face instead of a
    // face that does not exist.
    const size_t face = std::min(k / run, static_cast<size_t>(faces - 1));
    // Bit i of reserved_value marks face i as male: with the value 2, face 0 gets the female
    // opacity and face 1 the male one. Shifting a 32-bit value by 32 or more is undefined, so
    // faces from 32 on count as female.
    const bool male =
        face < 32 && (static_cast<uint32_t>(data->reserved_value) >> face) & 1u;
    uva[k] = male ? slot.male_alpha : slot.female_alpha;
  }
  // Has to follow the conversion above, since the lines are taken from the positions in clip
  // coordinates.
  if (show_lines)
    AddLines(*data);
}

void MakeupComponent::AddLines(const algorithm::Face3dData& data) {
  if (!lines_)
    lines_ = DrawLinesComponent::Create(GetContext());
  if (!lines_)
    return;
  const std::vector<float>& pos = data.vertices;
  for (size_t t = 0; t + 2 < data.indices.size(); t += 3) {
    float points[6];
    for (int c = 0; c < 3; ++c) {
      const size_t v = static_cast<size_t>(data.indices[t + c]);
      points[2 * c] = pos[3 * v];
      points[2 * c + 1] = pos[3 * v + 1];
    }
    // The colour runs with the triangle number and repeats after 256 triangles: triangle 0 gets
    // 0xffff0000 and triangle 255 gets 0xff0000ff, which makes neighbours in the mesh traceable.
    const uint32_t k = static_cast<uint32_t>((t / 3) % 256);
    const uint32_t color = 0xff000000u | ((255u - k) << 16) | k;
    lines_->AddLines(points, 3, true, color);
  }
}

// Fills the sprite's two vertex buffers and its index buffer, creating them on first use and
// updating them afterwards. Returns false without a device or with an empty array, and the callers
// then skip the draw.
bool MakeupComponent::UploadMesh(RenderComponent* sprite,
                                 const float* positions,
                                 size_t position_floats,
                                 const float* coords,
                                 size_t coord_floats,
                                 const int16_t* indices,
                                 size_t index_count,
                                 bool with_alpha) {
  const auto position_bytes =
      static_cast<int32_t>(position_floats * sizeof(float));
  const auto coord_bytes = static_cast<int32_t>(coord_floats * sizeof(float));
  const auto index_bytes = static_cast<int32_t>(index_count * sizeof(int16_t));
  RHIDevice* d = device();
  if (!d || position_bytes <= 0 || coord_bytes <= 0 || index_bytes <= 0)
    return false;
  const size_t elements = with_alpha ? 3 : 2;
  SharedRef<RHIVertexData>& data = sprite->GetVertexData();
  if (data && data->GetBinding(1).buffer && data->GetIndexBuffer() &&
      data->GetVertexFormat()) {
    data->GetVertexBuffer(0)->Update(positions, position_bytes,
                                     kRHIBufferDynamic);
    data->GetVertexBuffer(1)->Update(coords, coord_bytes, kRHIBufferDynamic);
    data->GetIndexBuffer()->Update(indices, index_bytes, kRHIBufferDynamic);
    // The element count is enough to tell the two formats apart. It changes for an eyeball sprite
    // that moves between its own program (2 elements) and a layer (3); the buffers stay and only
    // the format is rebuilt.
    if (data->GetVertexFormat()->elements.size() == elements)
      return true;
  } else {
    SharedRef<RHIVertexBuffer> p =
        d->NewVertexBuffer({kRHIBufferDynamic, position_bytes}, positions);
    SharedRef<RHIVertexBuffer> c =
        d->NewVertexBuffer({kRHIBufferDynamic, coord_bytes}, coords);
    SharedRef<RHIIndexBuffer> i =
        d->NewIndexBuffer({kRHIBufferDynamic, index_bytes}, indices);
    SharedRef<RHIVertexData> made = d->NewVertexData();
    if (!p || !c || !i || !made)
      return false;
    made->SetVertexBuffer(0, p, 3 * sizeof(float), 0);
    // Binding 1 holds (u, v, a) in 12-byte steps. a_texcoord0 and a_alpha both read from it, the
    // latter from byte 8.
    made->SetVertexBuffer(1, c, 3 * sizeof(float), 0);
    made->SetIndexBuffer(i, kRHIIndexUInt16, 0);
    sprite->SetVertexData(made);
  }
  RHIVertexElement position;
  position.name = "a_position";
  position.components = 3;
  position.binding = 0;
  RHIVertexElement texcoord;
  texcoord.name = "a_texcoord0";
  texcoord.components = 3;
  texcoord.binding = 1;
  std::vector<RHIVertexElement> list = {position, texcoord};
  if (with_alpha) {
    // The per-face opacity is the third float of each (u, v, a): the
    // varying-alpha programs read it as a_alpha (GL's default would be 0,
    // an invisible slot).
    RHIVertexElement alpha;
    alpha.name = "a_alpha";
    alpha.components = 1;
    alpha.offset = 2 * sizeof(float);
    alpha.binding = 1;
    list.push_back(alpha);
  }
  SharedRef<RHIVertexFormat> format(new RHIVertexFormat(std::move(list)));
  format->InitWithContext(GetContext());
  sprite->GetVertexData()->SetVertexFormat(format);
  return true;
}

// Switches the sprite to the program shared by all layer draws and replaces its blend function,
// since mixing with the frame is left to the multi-blend pass. Callers save the sprite's own
// settings first and put them back afterwards.
void MakeupComponent::UseLayerPipeline(RenderComponent* sprite) {
  if (!layer_desc_) {
    if (RHIDevice* d = device())
      layer_desc_ =
          d->NewRenderPipelineDescWithNames(kMkLayerVertex, kMkLayerFragment);
  }
  sprite->SetPipelineDesc(layer_desc_);
  if (layer_state_)
    sprite->SetPipelineState(layer_state_);
  sprite->SetBlendFunc(1, 0);
}

void MakeupComponent::DrawSlot(int32_t type, bool as_layer, const Mat4& mvp) {
  MakeupSlot& slot = slots_[type];
  if (!Drawable(slot))
    return;
  if (type == kMkWocan) {
    DrawMorph(slot, as_layer, mvp);
    return;
  }
  RenderComponent* sprite = slot.sprite.get();
  algorithm::Face3dData* d = slot.face_data;
  // An eyeball sprite drawn with its own program gets the format without a_alpha; as a layer it
  // uses the shared program and needs that attribute like the others.
  const bool eyeball =
      Component::IsKindOf(sprite, MakeupEyeballComponent::TypeId());
  if (!UploadMesh(sprite, d->vertices.data(), d->vertices.size(),
                  d->tex_coords.data(), d->tex_coords.size(), d->indices.data(),
                  d->indices.size(), as_layer || !eyeball)) {
    return;
  }
  auto* image = dynamic_cast<ImageComponent*>(sprite);
  // The layer draw below calls SpriteComponent::Draw directly and so bypasses the image's own
  // Draw. Pending texture and program changes are handled here, before own_desc is read, so that
  // the current program is the one restored.
  if (as_layer && image) {
    image->UpdateTexture();
    if (image->IsPipelineDirty())
      image->BuildPipeline();
  }
  // The sprite's own program and blending come back after a layer draw.
  const SharedRef<RHIRenderPipelineDesc> own_desc = sprite->GetPipelineDesc();
  const SharedRef<RHIRenderPipelineState> own_state =
      sprite->GetPipelineState();
  const RHIBlendFunc own_blend = sprite->GetBlendFunc();
  if (as_layer) {
    UseLayerPipeline(sprite);
  } else if (image) {
    image->SetBlendMode(slot.blend_mode, true);
  }
  // Made anew for every draw because the index count follows the number of faces found in the
  // frame.
  sprite->SetDrawCommand(SharedRef<RHIDrawCommand>(new RHIDrawCommandElements(
      kRHIPrimitiveTriangles, static_cast<int32_t>(d->indices.size()),
      kRHIIndexUInt16, 0)));
  auto* gif = dynamic_cast<MakeupGifComponent*>(sprite);
  // A gif sprite with mask information draws through its own routine, and this is tested first, so
  // it also holds while a layer is being filled.
  if (d->mask_info && gif) {
    gif->DrawWithFaceData(d, slot.female_alpha);
  } else if (as_layer && image) {
    image->SpriteComponent::Draw(mvp);
  } else {
    sprite->Draw(mvp);
  }
  if (as_layer) {
    // Must be read before the sprite's own program returns: it is the state made for the layer
    // program, which the next sprite in a layer takes over.
    layer_state_ = sprite->GetPipelineState();
    sprite->SetPipelineDesc(own_desc);
    if (own_state)
      sprite->SetPipelineState(own_state);
    sprite->SetBlendFunc(own_blend);
  }
}

// For each face, renders the morph with that face's head pose into an offscreen target, then draws
// the sprite with this picture as texture over the face's part of the mesh. The faces share one
// target, so each is drawn before the next overwrites it.
void MakeupComponent::DrawMorph(MakeupSlot& slot,
                                bool as_layer,
                                const Mat4& mvp) {
  algorithm::Face3dData* d = slot.face_data;
  const int32_t faces = d->face_count;
  auto* sprite = dynamic_cast<SpriteComponent*>(slot.sprite.get());
  RenderTargetCache* cache = MkCacheOf(GetContext());
  if (faces < 1 || !sprite || !cache)
    return;
  const size_t pos_per = d->vertices.size() / faces;
  const size_t uva_per = d->tex_coords.size() / faces;
  const size_t index_per = d->indices.size() / faces;
  if (!morph_)
    morph_ = CreateRef<Morph3dComponent>(GetContext(), alg_engine_);
  SharedRef<RHIRenderTarget> target =
      cache->Acquire({kMorphTargetSize, kMorphTargetSize, 1}, "", kMkRgba);
  if (!morph_ || !target)
    return;
  // Every face is drawn with the first face's triangles.
  for (size_t k = 0; k < index_per; ++k) {
    // With 4 vertices per face pos_per is 12: index 3 starts at float 9 and fits, while index 4
    // starts at 12 and belongs to the next face.
    if (static_cast<size_t>(d->indices[k]) * 3 >= pos_per) {
      MARLO_LOG(5, "MakeupComponent: wocan triangles span faces, skipped");
      return;
    }
  }
  auto* image = dynamic_cast<ImageComponent*>(sprite);
  // The morph's picture is the texture: a pending frame of the sprite's own
  // must not replace it during the draw.
  if (image)
    image->UpdateTexture();
  const bool eyeball =
      Component::IsKindOf(sprite, MakeupEyeballComponent::TypeId());
  for (int32_t i = 0; i < faces; ++i) {
    // Zero angles stand in for a face that has no pose or fewer than three values.
    const std::vector<float> no_pose = {0.f, 0.f, 0.f};
    const std::vector<float>& pose =
        static_cast<size_t>(i) < d->poses.size() && d->poses[i].size() >= 3
            ? d->poses[i]
            : no_pose;
    morph_->SetHeadPose(pose[0], pose[1], pose[2]);
    target->SetClearColor(Color4{0, 0, 0, 0});
    target->Begin();
    morph_->Draw(GetDefaultSpriteDrawParams());
    target->End();
    const std::vector<float>& coords = morph_->GetFaceTexCoords();
    // The morph's points must pair with the face's vertices one to one.
    if (coords.size() != pos_per || uva_per < pos_per) {
      MARLO_LOG(5,
                "MakeupComponent: wocan mesh of %zu floats against %zu "
                "coordinates, skipped",
                pos_per, coords.size());
      return;
    }
    sprite->SetTexture(target->GetTexture());
    // u and v come from the morph, but the opacity is the one OnFaceData stored for this face, so
    // it is copied into every third float. The check above that uva_per is not below pos_per keeps
    // that read within the face.
    morph_coords_ = coords;
    const float* face_uva = d->tex_coords.data() + i * uva_per;
    for (size_t k = 2; k < morph_coords_.size(); k += 3)
      morph_coords_[k] = face_uva[k];
    // Positions move on by one face each turn while the indices stay those of the first face,
    // because only this face's vertices are uploaded.
    if (!UploadMesh(sprite, d->vertices.data() + i * pos_per, pos_per,
                    morph_coords_.data(), morph_coords_.size(),
                    d->indices.data(), index_per, as_layer || !eyeball)) {
      return;
    }
    const SharedRef<RHIRenderPipelineDesc> own_desc = sprite->GetPipelineDesc();
    const SharedRef<RHIRenderPipelineState> own_state =
        sprite->GetPipelineState();
    const RHIBlendFunc own_blend = sprite->GetBlendFunc();
    if (as_layer)
      UseLayerPipeline(sprite);
    else if (image)
      image->SetBlendMode(slot.blend_mode, true);
    sprite->SetDrawCommand(SharedRef<RHIDrawCommand>(new RHIDrawCommandElements(
        kRHIPrimitiveTriangles, static_cast<int32_t>(index_per),
        kRHIIndexUInt16, 0)));
    if (as_layer && image)
      image->SpriteComponent::Draw(mvp);
    else
      sprite->Draw(mvp);
    if (as_layer) {
      layer_state_ = sprite->GetPipelineState();
      sprite->SetPipelineDesc(own_desc);
      if (own_state)
        sprite->SetPipelineState(own_state);
      sprite->SetBlendFunc(own_blend);
    }
  }
}

// Blend functions and layer count are compiled into the shader as defines, so a change in either
// needs a new program. If layer_blend_[0] is 3, blend_mode0(a,b) becomes a call of the function
// that BlendModeName(3) names.
void MakeupComponent::BuildMultiBlend(int32_t count) {
  RHIDevice* d = device();
  if (!d)
    return;
  multi_desc_ =
      d->NewRenderPipelineDescWithNames(kMkMultiVertex, kMkMultiFragment);
  // The kept state belongs to the previous program; DrawLayers would otherwise set it again on the
  // new one.
  multi_state_ = nullptr;
  auto* gl_desc = dynamic_cast<GLRenderPipelineDesc*>(multi_desc_.get());
  if (gl_desc && gl_desc->GetFragmentShader()) {
    GLShader* fragment = gl_desc->GetFragmentShader().get();
    char line[96];
    for (int32_t i = 0; i < kLayerCount; ++i) {
      snprintf(line, sizeof(line), "#define blend_mode%d(a,b) %s(a,b)", i,
               MkLayerBlendName(layer_blend_[i]));
      fragment->AppendDefine(line);
    }
    snprintf(line, sizeof(line), "#define u_count %d", count);
    fragment->AppendDefine(line);
  }
  multi_count_ = count;
  shader_dirty_ = false;
  ++shader_builds_;
}

// Draws the frame without framebuffer fetch in this order: fill the layers, mix them with the
// frame in one pass, then draw the slots that got no layer and last those with blend mode 0.
// drawn[] is indexed by slot type, not by position in kDrawOrder.
void MakeupComponent::DrawLayers(const Mat4& mvp) {
  RenderTargetCache* cache = MkCacheOf(GetContext());
  const Rect& rect = GetTextureRect();
  const SSize size{static_cast<int32_t>(rect.width),
                   static_cast<int32_t>(rect.height), 1};
  bool drawn[kSlotCount] = {};
  int32_t n = 0;
  for (int32_t at = 0; at < kSlotCount && cache; ++at) {
    const int32_t type = kDrawOrder[at];
    const MakeupSlot& slot = slots_[type];
    if (slot.blend_mode == 0 || drawn[type] || !Drawable(slot))
      continue;
    // Seven layers at most: later groups keep their own two-pass path
    // (below).
    if (n == kLayerCount)
      break;
    const int32_t mode = slot.blend_mode;
    const float t = slot.female_alpha;
    if (!layer_targets_[n]) {
      layer_targets_[n] = cache->Acquire(size, "", kMkRgba);
      // Slots not yet marked as drawn are picked up by the loop after the multi-blend pass, so a
      // missing target costs the layer but not the makeup.
      if (!layer_targets_[n])
        break;
    }
    // Texture 0 is the frame, so layer n sits at n + 1.
    SetTextureAt(layer_targets_[n]->GetTexture(), static_cast<uint8_t>(n + 1));
    // The mode is part of the shader text and forces a rebuild, whereas the opacity further down
    // is a uniform and only needs an upload.
    if (layer_blend_[n] != mode) {
      layer_blend_[n] = mode;
      shader_dirty_ = true;
    }
    layer_targets_[n]->SetClearColor(Color4{0, 0, 0, 0});
    layer_targets_[n]->Begin();
    // Gathers every later slot of the same mode and nearly the same opacity: 0.50 and 0.505 share
    // a layer, 0.52 starts another. A slot can thereby be drawn ahead of one that precedes it in
    // kDrawOrder but has a different mode.
    for (int32_t k = at; k < kSlotCount; ++k) {
      const int32_t other = kDrawOrder[k];
      MakeupSlot& s = slots_[other];
      if (drawn[other] || s.blend_mode != mode ||
          fabsf(s.female_alpha - t) > kMkSameAlpha || !Drawable(s)) {
        continue;
      }
      // Layers are filled with the default matrix; the caller's mvp is applied once, when the
      // multi-blend pass draws the result.
      DrawSlot(other, true, GetDefaultSpriteDrawParams());
      s.face_data = nullptr;
      drawn[other] = true;
    }
    layer_targets_[n]->End();
    if (fabsf(layer_alpha_[n] - t) > kMkSameAlpha) {
      layer_alpha_[n] = t;
      alphas_dirty_ = true;
    }
    ++n;
  }
  layers_drawn_ = n;
  if (n > 0) {
    if (shader_dirty_ || n != multi_count_ || !multi_desc_)
      BuildMultiBlend(n);
    if (alphas_dirty_) {
      SetUniform(UniformValue::FromFloatArray("u_alpha_array", layer_alpha_,
                                              kLayerCount));
      alphas_dirty_ = false;
      ++alpha_uploads_;
    }
    // The pipeline state is kept separately for each of the two programs, so changing between
    // frames with and without layers can bring back the matching one.
    if (GetPipelineDesc() != multi_desc_) {
      if (GetPipelineDesc() == default_desc_)
        default_state_ = GetPipelineState();
      SetPipelineDesc(multi_desc_);
      if (multi_state_)
        SetPipelineState(multi_state_);
    }
  } else if (GetPipelineDesc() != default_desc_) {
    if (GetPipelineDesc() == multi_desc_)
      multi_state_ = GetPipelineState();
    SetPipelineDesc(default_desc_);
    if (default_state_)
      SetPipelineState(default_state_);
  }
  // Draws the frame itself, mixed with the layers when there are any and plain otherwise. It has
  // to come before the direct draws below, which blend onto its result.
  SpriteComponent::Draw(mvp);
  if (GetPipelineDesc() == multi_desc_)
    multi_state_ = GetPipelineState();
  else
    ForgetAlphaArray();
  // The targets go back at the end of this method, so their textures must not stay bound in the
  // component's slots.
  for (int32_t i = 0; i < n; ++i)
    SetTextureAt(nullptr, static_cast<uint8_t>(i + 1));
  // Groups past the seventh, each slot through its sprite's own blending.
  for (int32_t at = 0; at < kSlotCount; ++at) {
    const int32_t type = kDrawOrder[at];
    MakeupSlot& slot = slots_[type];
    if (slot.blend_mode == 0 || drawn[type] || !Drawable(slot))
      continue;
    DrawSlot(type, false, mvp);
    slot.face_data = nullptr;
  }
  // Mode 0 slots go in the order of their type numbers, not in kDrawOrder.
  for (int32_t type = 0; type < kSlotCount; ++type) {
    MakeupSlot& slot = slots_[type];
    if (slot.blend_mode != 0 || !Drawable(slot))
      continue;
    DrawSlot(type, false, mvp);
    slot.face_data = nullptr;
  }
  for (SharedRef<RHIRenderTarget>& target : layer_targets_)
    target = nullptr;
}

void MakeupComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0))
    return;
  if (!IsEnabled()) {
    // The previous frame may have left the multi-blend program set, and that one expects layer
    // textures which are no longer bound.
    if (GetPipelineDesc() != default_desc_ && default_desc_) {
      SetPipelineDesc(default_desc_);
      if (default_state_)
        SetPipelineState(default_state_);
    }
    SpriteComponent::Draw(mvp);
    ForgetAlphaArray();
    DrawLines();
    return;
  }
  // With framebuffer fetch the frame is drawn first and each sprite then blends straight onto it
  // in kDrawOrder, whatever its mode, so no layers are needed.
  if (framebuffer_fetch_) {
    SpriteComponent::Draw(mvp);
    for (int32_t type : kDrawOrder) {
      DrawSlot(type, false, mvp);
      slots_[type].face_data = nullptr;
    }
  } else {
    DrawLayers(mvp);
  }
  // What arrived for slots that could not draw is stale after this frame.
  for (MakeupSlot& slot : slots_)
    slot.face_data = nullptr;
  DrawLines();
}

void MakeupComponent::ForgetAlphaArray() {
  // A program without the array drops it from the uniform values when they
  // are applied: the next multi-blend pass must send it again.
  if (alpha_uploads_ > 0)
    alphas_dirty_ = true;
}

void MakeupComponent::DrawLines() {
  if (!lines_ || !show_lines)
    return;
  lines_->Draw(GetDefaultSpriteDrawParams());
  // OnFaceData adds lines with every mesh; without clearing, the lines of past frames would pile
  // up.
  lines_->ClearLines();
}

}  // namespace marlo
