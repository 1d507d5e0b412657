/*
 * Collects coloured line segments and points on the CPU and draws them through one dynamic vertex
 * buffer per component. Init picks the shaders and an arrays draw command with a zero count; the
 * Add methods append vertices and mark them dirty; Draw uploads dirty vertices, then sets the
 * matrix and the vertex count and commits the encoded command. Draw needs Init to have run,
 * because the count is written into the command that Init made. A failed upload leaves the dirty
 * flag set, so nothing is drawn and the next Draw tries again.
 */
#include "marlo/component/draw_components.h"

#include "marlo/engine/common_entry.h"

namespace marlo {
namespace {

constexpr uint8_t kPoints = 0;
constexpr uint8_t kLines = 1;

RHIVertexElement Element(const char* name,
                         uint32_t offset,
                         uint32_t components,
                         uint8_t type,
                         bool normalized) {
  RHIVertexElement element;
  element.name = name;
  element.offset = offset;
  element.components = components;
  element.element_type = type;
  element.normalized = normalized ? 1 : 0;
  return element;
}

// Uploads `bytes` into the component's vertex buffer, making the vertex
// data on first use. False when the device could not make it.
bool Upload(RenderComponent* component,
            RHIDevice* device,
            const void* bytes,
            size_t size,
            int32_t stride,
            std::vector<RHIVertexElement> elements) {
  // Rounds the byte count down to a multiple of 4: 26 becomes 24. Both vertex types consist of
  // 4-byte fields, so they lose nothing: three line vertices take 36 bytes and stay 36.
  const int32_t rounded = static_cast<int32_t>(size & ~size_t{3});
  if (SharedRef<RHIVertexData>& data = component->GetVertexData()) {
    // The first upload fixed the stride and the format, so later ones replace only the bytes;
    // `stride` and `elements` play no part on this path.
    if (SharedRef<RHIVertexBuffer>& buffer = data->GetVertexBuffer(0))
      return buffer->Update(bytes, rounded, kRHIBufferDynamic);
    return false;
  }
  if (!device)
    return false;
  SharedRef<RHIVertexData> data = device->NewVertexData();
  SharedRef<RHIVertexBuffer> buffer =
      device->NewVertexBuffer({kRHIBufferDynamic, rounded}, bytes);
  if (!data || !buffer)
    return false;
  data->SetVertexBuffer(0, buffer, stride, 0);
  SharedRef<RHIVertexFormat> format(new RHIVertexFormat(std::move(elements)));
  format->InitWithContext(component->GetContext());
  data->SetVertexFormat(format);
  // Attached only once buffer and format are complete, so a failed attempt leaves the component
  // without vertex data and the next call starts afresh.
  component->SetVertexData(data);
  return true;
}

void Submit(RenderComponent* component,
            const Mat4& mvp,
            int count,
            int32_t line_width) {
  component->SetUniform(UniformValue::FromMat4("u_mvp", mvp));
  // The cast is unchecked and holds because both Init methods install an RHIDrawCommandArrays.
  static_cast<RHIDrawCommandArrays*>(component->GetDrawCommand().get())->count =
      count;
  SharedRef<RHICommandBuffer> buffer = component->NewCommandBuffer();
  SharedRef<RHIRenderCommandEncoder> encoder =
      component->MakeRenderCommandEncoder(buffer);
  if (!encoder)
    return;
  // Points pass 0 and so leave the encoder's line width alone.
  if (line_width > 0)
    encoder->SetLineWidth(static_cast<uint16_t>(line_width));
  encoder->EndEncoding();
  buffer->Commit();
}

}  // namespace

SharedRef<DrawLinesComponent> DrawLinesComponent::Create(CommonEntry* context) {
  return CreateRef<DrawLinesComponent>(context);
}

bool DrawLinesComponent::Init() {
  SetShaders("PositionColorLengthTexture.vert.marlo",
             "PositionColorLengthTexture.frag.marlo");
  SharedRef<RHIDrawCommand> command(new RHIDrawCommandArrays(kLines, 0, 0));
  command->InitWithContext(GetContext());
  SetDrawCommand(command);
  return true;
}

void DrawLinesComponent::AddLines(const float* points,
                                  int count,
                                  bool closed,
                                  uint32_t color) {
  if (!points || count <= 0)
    return;
  // Segments share no vertices: n open points give 2(n - 1) vertices, so three give four and a
  // single one gives none.
  for (int i = 0; i + 1 < count; ++i) {
    vertices_.push_back({points[2 * i], points[2 * i + 1], color});
    vertices_.push_back({points[2 * i + 2], points[2 * i + 3], color});
  }
  // Closing adds two more, making 2n. With one point both ends coincide and the segment has no
  // length.
  if (closed) {
    vertices_.push_back(
        {points[2 * (count - 1)], points[2 * (count - 1) + 1], color});
    vertices_.push_back({points[0], points[1], color});
  }
  dirty_ = true;
}

void DrawLinesComponent::Draw(const Mat4& mvp) {
  if (vertices_.empty())
    return;
  if (dirty_ &&
      Upload(this, device(), vertices_.data(),
             vertices_.size() * sizeof(LineVertex), sizeof(LineVertex),
             {Element("a_position", 0, 2, kRHIVertexFloat, false),
              Element("a_color0", 8, 4, kRHIVertexUInt8, true)})) {
    dirty_ = false;
  }
  if (dirty_)
    return;
  Submit(this, mvp, static_cast<int>(vertices_.size()), line_width_);
}

SharedRef<DrawPointsComponent> DrawPointsComponent::Create(
    CommonEntry* context) {
  return CreateRef<DrawPointsComponent>(context);
}

bool DrawPointsComponent::Init() {
  SetShaders("PositionColorPoint.vert.marlo", "PositionColorPoint.frag.marlo");
  SharedRef<RHIDrawCommand> command(new RHIDrawCommandArrays(kPoints, 0, 0));
  command->InitWithContext(GetContext());
  SetDrawCommand(command);
  return true;
}

void DrawPointsComponent::AddPoints(const float* points,
                                    int count,
                                    uint32_t color,
                                    float size) {
  if (!points || count <= 0)
    return;
  // The trailing 0 pairs with the size: the shader gets both as the two-float "a_texcoord0" at
  // byte 12.
  for (int i = 0; i < count; ++i)
    vertices_.push_back({points[2 * i], points[2 * i + 1], color, size, 0});
  dirty_ = true;
}

void DrawPointsComponent::Draw(const Mat4& mvp) {
  if (vertices_.empty())
    return;
  if (dirty_ &&
      Upload(this, device(), vertices_.data(),
             vertices_.size() * sizeof(PointVertex), sizeof(PointVertex),
             {Element("a_position", 0, 2, kRHIVertexFloat, false),
              Element("a_color0", 8, 4, kRHIVertexUInt8, true),
              Element("a_texcoord0", 12, 2, kRHIVertexFloat, false)})) {
    dirty_ = false;
  }
  if (dirty_)
    return;
  Submit(this, mvp, static_cast<int>(vertices_.size()), 0);
}

}  // namespace marlo
