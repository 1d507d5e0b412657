/*
 * Draws the blurs of the beauty chain as sprite passes whose texel steps follow the picture size.
 * The directional blurs share a base that runs along one axis, or along both through a cached
 * target and an inner sprite. The fast box filter feeds its own output back as input between
 * passes and then restores the caller's texture. The skin box blur draws only given rectangles, as
 * indexed quads, and in one mode binds the shared skin mask. Steps are computed when the size
 * changes, so a positive size has to arrive before the first useful draw.
 */
#include "marlo/component/blur_components.h"

#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kBlurVertexShader[] = "TexturePosition.vert.marlo";
constexpr char kBlurGaussianShader[] = "GaussianBlurFilter.frag.marlo";
constexpr char kBlurMeanShader[] = "MeanBlurFilter.frag.marlo";
constexpr char kBlurFastBoxShader[] = "FastBoxFilter.frag.marlo";
constexpr char kBlurBoxSkinShader[] =
    "BoxMeanBlurAndSkinDetectFilter.frag.marlo";
constexpr char kBlurBoxShader[] = "BoxSkinMeanBlurFilter.frag.marlo";
constexpr PixelFormat kBlurWorkFormat = 2;
// One mean-blur step is this fraction of the shorter side.
constexpr float kBlurMeanStep = 1.f / 240.f;
constexpr uint8_t kBlurSkinMaskUnit = 1;

// `threshold` is the smallest requested size that uses the row. The kernels are tap counts per
// pass, and a second kernel of 1 has radius 0, which means that no second level is needed.
struct BoxKernelRow {
  int32_t threshold;
  int32_t first_kernel;
  int32_t second_kernel;
};
// Wider boxes are made of two levels, so no pass takes more than 9 taps.
constexpr BoxKernelRow kBlurBoxKernels[] = {
    {3, 3, 1}, {5, 5, 1}, {7, 7, 1}, {9, 9, 1}, {15, 9, 1}, {31, 5, 5},
};
// Index of the {31, 5, 5} row. It has to follow that row when the table changes, since
// SetKernelSize compares against it.
constexpr int kBlurTwoLevelRow = 5;

// Returns null when the context is not an Engine, when a side is not positive, or when the cache
// has no target to give. Callers then skip drawing.
SharedRef<RHIRenderTarget> AcquireBlurTarget(CommonEntry* context,
                                             const SSize& size) {
  auto* engine = dynamic_cast<Engine*>(context);
  if (!engine || size.width <= 0 || size.height <= 0)
    return nullptr;
  SharedRef<RHIRenderTarget> target =
      engine->GetRenderTargetCache()->Acquire(size, "", kBlurWorkFormat);
  if (target) {
    // Set after each acquire, so settings left on a reused target do not matter. A pass into it
    // has to write every pixel that the next one reads.
    target->SetClearEveryPass(false);
    target->SetClearOnce(false);
  }
  return target;
}

}  // namespace

// The size that texel steps are fractions of. With a custom rectangle the sprite shows part of a
// texture, so a step of one texel depends on the texture: 1/400 for a texture 400 wide, even if
// the sprite is 100 wide. Without a texture the sprite's size is used.
SSize BlurWorkingSize(const SpriteComponent& sprite) {
  SharedRef<RHITexture2D> texture = sprite.GetTexture(0);
  if (texture && (sprite.GetFlags() & SpriteComponent::kCustomRect))
    return texture->GetSize();
  return sprite.GetSize();
}

DirectionalBlurComponent::~DirectionalBlurComponent() {
  inner_ = nullptr;
}

bool DirectionalBlurComponent::InitWithShader(const char* fragment_shader) {
  SetShaders(kBlurVertexShader, fragment_shader);
  SpriteComponent::Init();
  // Mode 2 runs both axes and needs a second sprite for the vertical pass; mode 1 is vertical
  // only, and other values are horizontal only.
  if (direction_mode_ == 2) {
    inner_ = CreateRef<SpriteComponent>(GetContext());
    if (!inner_)
      return false;
    // Sharing the pipeline description gives the inner sprite the same shaders; only its uniforms
    // differ.
    inner_->SetPipelineDesc(GetPipelineDesc());
    // The inner sprite's width offset stays 0, so it blurs along the height only. In mode 2 the
    // outer sprite likewise keeps the height offset of 0 sent below, because SendOffsets gives
    // that one to the inner sprite.
    inner_->SetUniform(UniformValue::FromFloat("texelWidthOffset", 0.f));
  }
  SetUniform(UniformValue::FromFloat("texelWidthOffset", 0.f));
  SetUniform(UniformValue::FromFloat("texelHeightOffset", 0.f));
  return true;
}

void DirectionalBlurComponent::SendOffsets(float width_offset,
                                           float height_offset) {
  if (direction_mode_ == 1) {
    SetUniform(UniformValue::FromFloat("texelHeightOffset", height_offset));
    return;
  }
  SetUniform(UniformValue::FromFloat("texelWidthOffset", width_offset));
  if (direction_mode_ == 2 && inner_)
    inner_->SetUniform(
        UniformValue::FromFloat("texelHeightOffset", height_offset));
}

void DirectionalBlurComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0))
    return;
  if (direction_mode_ != 2 || !inner_) {
    SpriteComponent::Draw(GetDefaultSpriteDrawParams());
    return;
  }
  SharedRef<RHIRenderTarget> target =
      AcquireBlurTarget(GetContext(), GetSize());
  if (!target)
    return;
  target->Begin();
  // The first pass fills the intermediate target with the default parameters. The caller's matrix
  // is applied once, in the inner sprite's pass; applying it here too would place the picture
  // twice.
  SpriteComponent::Draw(GetDefaultSpriteDrawParams());
  target->End();
  inner_->SetTexture(target->GetTexture());
  inner_->Draw(mvp);
}

bool GaussianBlurComponent::Init() {
  return InitWithShader(kBlurGaussianShader);
}

void GaussianBlurComponent::OnSizeChanged(const SSize& size) {
  // A size without area would divide by zero, so the last offsets are kept.
  if (size.width <= 0 || size.height <= 0)
    return;
  SendOffsets(1.f / size.width, 1.f / size.height);
}

bool MeanBlurComponent::Init() {
  return InitWithShader(kBlurMeanShader);
}

void MeanBlurComponent::OnSizeChanged(const SSize& sprite_size) {
  const SSize size = BlurWorkingSize(*this);
  if (size.width <= 0 || size.height <= 0)
    return;
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  // The longer side's step is scaled by the aspect ratio, so both axes move the same number of
  // pixels. At 720 × 1280 the width step is 1/240, 3 pixels of 720, and the height step is 1/240 *
  // 720 / 1280, also 3 pixels of 1280.
  if (w < h)
    SendOffsets(kBlurMeanStep, kBlurMeanStep * w / h);
  else
    SendOffsets(kBlurMeanStep * h / w, kBlurMeanStep);
}

bool FastBoxFilterComponent::Init() {
  SetShaders(kBlurVertexShader, kBlurFastBoxShader);
  // The sprite's own set-up (vertex data on first draw) without its
  // default shaders.
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  return true;
}

void FastBoxFilterComponent::SetKernelSize(int32_t size) {
  kernel_size_ = size;
  // The small size is stored but the radii keep their old values; Draw then does nothing until a
  // size of 3 or more is set.
  if (size < 3)
    return;
  int row = 0;
  // The last row whose threshold fits wins, so the table must stay sorted by threshold. Size 20
  // takes {15, 9, 1}, giving radii 4 and 0 in a single level; size 40 takes {31, 5, 5}, giving
  // radii 2 and 2.
  for (int i = 0; i < static_cast<int>(std::size(kBlurBoxKernels)); ++i) {
    if (kBlurBoxKernels[i].threshold <= size)
      row = i;
  }
  first_radius_ = static_cast<float>(kBlurBoxKernels[row].first_kernel / 2);
  second_radius_ = static_cast<float>(kBlurBoxKernels[row].second_kernel / 2);
  single_level_ = row != kBlurTwoLevelRow;
}

// Distance between taps in texels, which spreads the fixed number of taps over the requested size.
// Size 20 has 9 taps, 2.22 texels apart; size 31 has 5 * 5 = 25 combined taps, 1.24 apart.
float FastBoxFilterComponent::GetSpacing() const {
  return static_cast<float>(kernel_size_) /
         ((2.f * second_radius_ + 1.f) * (2.f * first_radius_ + 1.f));
}

void FastBoxFilterComponent::OnSizeChanged(const SSize& sprite_size) {
  const SSize size = BlurWorkingSize(*this);
  if (size.width <= 0 || size.height <= 0)
    return;
  texel_width_ = 1.f / size.width;
  texel_height_ = 1.f / size.height;
}

// With a target, the pass draws into it and makes the result the input of the next pass. Without
// one, it is the final pass and draws with the caller's matrix. The target must not be the current
// input, or the pass would read what it is writing.
void FastBoxFilterComponent::Pass(float radius,
                                  float width_offset,
                                  float height_offset,
                                  const SharedRef<RHIRenderTarget>& target,
                                  const Mat4& mvp) {
  SetUniform(UniformValue::FromFloat("radius", radius));
  SetUniform(UniformValue::FromFloat("texelWidthOffset", width_offset));
  SetUniform(UniformValue::FromFloat("texelHeightOffset", height_offset));
  if (!target) {
    SpriteComponent::Draw(mvp);
    return;
  }
  target->Begin();
  SpriteComponent::Draw(GetDefaultSpriteDrawParams());
  target->End();
  SetTexture(target->GetTexture());
}

void FastBoxFilterComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input || kernel_size_ < 3)
    return;
  const float c = GetSpacing();
  // Saved before the first pass, because the passes replace the texture and the rectangle belongs
  // to the caller.
  const Rect rect = GetTextureRect();
  SharedRef<RHIRenderTarget> t1 = AcquireBlurTarget(GetContext(), GetSize());
  if (!t1)
    return;
  if (single_level_) {
    Pass(first_radius_, texel_width_ * c, 0.f, t1, mvp);
    Pass(first_radius_, 0.f, texel_height_ * c, nullptr, mvp);
  } else {
    SharedRef<RHIRenderTarget> t2 = AcquireBlurTarget(GetContext(), GetSize());
    // No pass has run yet, so the input is still in place and needs no restoring.
    if (!t2)
      return;
    // The second level steps over the whole width of the first. With radius 2 that is 5 taps:
    // offsets -10, -5, 0, 5 and 10, each already averaged over -2..2, cover 25 evenly spaced
    // positions.
    const float wide = 2.f * first_radius_ + 1.f;
    Pass(first_radius_, texel_width_ * c, 0.f, t1, mvp);
    Pass(second_radius_, wide * texel_width_ * c, 0.f, t2, mvp);
    // t1 can be written again here: its content was used up by the pass into t2, and t2 is now the
    // input.
    Pass(first_radius_, 0.f, texel_height_ * c, t1, mvp);
    Pass(second_radius_, 0.f, wide * texel_height_ * c, nullptr, mvp);
  }
  // The passes fed the targets back as input; the caller's texture and
  // rectangle come back for the next frame.
  SetTextureWithRect(input, 0, true, rect, nullptr);
}

bool BoxSkinMeanBlurComponent::Init() {
  SetShaders(kBlurVertexShader,
             skin_mode_ == 0 ? kBlurBoxSkinShader : kBlurBoxShader);
  SpriteComponent::Init();
  SetUniform(UniformValue::FromFloat("radius", static_cast<float>(radius_)));
  // The number of samples in the square box, by which the sum can be divided: radius 4 gives 9 * 9
  // = 81. Both uniforms are sent from radius_ as it stands at this point.
  const float side = 2.f * radius_ + 1.f;
  SetUniform(UniformValue::FromFloat("totalCnt", side * side));
  return true;
}

void BoxSkinMeanBlurComponent::SetStep(float step) {
  // The step is kept even when the size is still unknown; OnSizeChanged sends it once there is
  // one.
  step_ = step;
  UpdateStepOffset();
}

void BoxSkinMeanBlurComponent::UpdateStepOffset() {
  const SSize size = BlurWorkingSize(*this);
  if (size.width <= 0 || size.height <= 0)
    return;
  const float w = static_cast<float>(size.width);
  const float h = static_cast<float>(size.height);
  // The step is a fraction of the shorter side, and the longer side's part is scaled down to the
  // same pixel distance. At 1280 × 720 both axes move step * 720 pixels.
  if (h < w)
    SetUniform(
        UniformValue::FromVec2("singleStepOffset", step_ * h / w, step_));
  else
    SetUniform(
        UniformValue::FromVec2("singleStepOffset", step_, step_ * w / h));
}

void BoxSkinMeanBlurComponent::OnSizeChanged(const SSize& size) {
  UpdateStepOffset();
}

void BoxSkinMeanBlurComponent::SetRects(const std::vector<BoxRect>& rects,
                                        const BoxRect& frame) {
  rects_ = rects;
  frame_ = frame;
}

void BoxSkinMeanBlurComponent::BuildQuads(
    std::vector<float>* vertices,
    std::vector<uint16_t>* indices) const {
  vertices->clear();
  indices->clear();
  // A degenerate frame would put NaN or infinite positions on the GPU.
  if (!(frame_.w != 0.f) || !(frame_.h != 0.f))
    return;
  for (size_t k = 0; k < rects_.size(); ++k) {
    const BoxRect& r = rects_[k];
    // Rectangles are given in the frame's units and origin and become 0..1 fractions of it, used
    // directly as texture coordinates.
    const float l = (r.x - frame_.x) / frame_.w;
    const float t = (r.y - frame_.y) / frame_.h;
    const float right = l + r.w / frame_.w;
    const float b = t + r.h / frame_.h;
    // Four vertices of x, y, u, v, in the order left-b, left-t, right-b, right-t. Positions are
    // the fractions mapped to -1..1: in a frame of 100 × 100 at the origin, a rectangle at (25,
    // 50) of 50 × 25 spans x from -0.5 to 0.5 and y from 0 to 0.5.
    const float quad[16] = {
        2 * l - 1,     2 * b - 1, l,     b, 2 * l - 1,     2 * t - 1, l,     t,
        2 * right - 1, 2 * b - 1, right, b, 2 * right - 1, 2 * t - 1, right, t};
    vertices->insert(vertices->end(), quad, quad + 16);
    // Draw's limit makes the cast exact: the last of 16384 quads starts at 65532 and ends at
    // 65535.
    const uint16_t base = static_cast<uint16_t>(4 * k);
    // The two triangles share the edge 1-2 and wind in opposite directions, so face culling would
    // drop one of them.
    for (uint16_t i : {0, 1, 2, 1, 2, 3})
      indices->push_back(static_cast<uint16_t>(base + i));
  }
}

void BoxSkinMeanBlurComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input || rects_.empty())
    return;
  // 16-bit indices reach 16384 quads.
  if (rects_.size() > 16384)
    return;
  if (skin_mode_ == 0) {
    if (auto* engine = dynamic_cast<Engine*>(GetContext())) {
      SharedRef<RHIRenderTarget> mask =
          engine->GetRenderResultCache()
              ->requestRenderResult<SkinDetectionComponent>(
                  input, GetSize(), false, kBlurWorkFormat);
      // A failed request binds null, so a mask from an earlier frame is not left on the unit.
      SetTextureAt(mask ? mask->GetTexture() : nullptr, kBlurSkinMaskUnit);
    }
  }
  std::vector<float> vertices;
  std::vector<uint16_t> indices;
  BuildQuads(&vertices, &indices);
  if (indices.empty())
    return;
  const int32_t vertex_bytes =
      static_cast<int32_t>(vertices.size() * sizeof(float));
  const int32_t index_bytes =
      static_cast<int32_t>(indices.size() * sizeof(uint16_t));
  SharedRef<RHIVertexData>& data = GetVertexData();
  // The buffers are reused while the rectangles fit. A smaller set rewrites only their start, and
  // the index count in the draw command below keeps the stale rest from being drawn.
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
    // Nothing has been stored yet, so a failed allocation leaves the old vertex data and its
    // capacity matching each other.
    if (!made || !buffer || !index)
      return;
    // The stride is 16 bytes, the four floats BuildQuads writes per vertex: position at offset 0,
    // texture coordinate at 8.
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
    // Updated together with the buffers, since the reuse test above relies on it. It grows only
    // when a larger set arrives.
    quad_capacity_ = rects_.size();
  }
  // Made anew for each draw because the index count follows the number of rectangles.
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

}  // namespace marlo
