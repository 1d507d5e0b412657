/*
 * Holds the state of a draw and creates the device objects behind it when they are first needed.
 * The uniform buffer has to follow the pipeline state, so the setters and the encoder setup keep
 * the two paired.
 */
#include "marlo/component/render_component.h"

#include "marlo/engine/common_entry.h"

namespace marlo {

RHIDevice* RenderComponent::device() const {
  CommonEntry* context = GetContext();
  return context ? context->GetDevice().get() : nullptr;
}

// Without a device the value is dropped, not kept for later.
void RenderComponent::SetUniform(const UniformValue& value) {
  if (!uniforms_) {
    RHIDevice* d = device();
    if (!d)
      return;
    uniforms_ = d->NewUniformBuffer();
    if (!uniforms_)
      return;
    // A state set before the buffer existed could not reach it, so it is handed over now.
    if (state_)
      uniforms_->SetProgram(state_);
  }
  uniforms_->SetValue(value);
}

void RenderComponent::SetShaders(const std::string& vertex_name,
                                 const std::string& fragment_name) {
  if (RHIDevice* d = device())
    SetPipelineDesc(
        d->NewRenderPipelineDescWithNames(vertex_name, fragment_name));
}

void RenderComponent::SetPipelineDesc(
    const SharedRef<RHIRenderPipelineDesc>& desc) {
  desc_ = desc;
  // The old state belongs to the old description; the uniform buffer is detached as well until a
  // new state is set.
  state_ = nullptr;
  if (uniforms_)
    uniforms_->SetProgram(nullptr);
}

void RenderComponent::SetPipelineState(
    const SharedRef<RHIRenderPipelineState>& state) {
  state_ = state;
  if (uniforms_)
    uniforms_->SetProgram(state_);
}

SharedRef<RHICommandBuffer> RenderComponent::NewCommandBuffer() {
  if (!queue_) {
    RHIDevice* d = device();
    if (!d)
      return nullptr;
    queue_ = d->NewCommandQueue();
  }
  return queue_ ? queue_->NewCommandBuffer() : nullptr;
}

SharedRef<RHIRenderCommandEncoder> RenderComponent::MakeRenderCommandEncoder(
    const SharedRef<RHICommandBuffer>& buffer) {
  if (!buffer)
    return nullptr;
  SharedRef<RHIRenderPassDescriptor> pass(new RHIRenderPassDescriptor());
  pass->InitWithContext(GetContext());
  SharedRef<RHIRenderCommandEncoder> encoder =
      buffer->NewRenderCommandEncoder(pass);
  if (!encoder)
    return nullptr;
  // Building through SetPipelineState also gives the uniform buffer its program before the encoder
  // receives both. A state set directly is used as it is.
  if (desc_ && !state_) {
    if (RHIDevice* d = device())
      SetPipelineState(d->NewRenderPipelineState(desc_));
  }
  encoder->SetRenderPipelineState(state_);
  encoder->SetUniformBuffer(uniforms_);
  encoder->SetBlendFunc(blend_);
  encoder->SetVertexData(vertex_data_);
  encoder->SetDrawCommand(draw_command_);
  return encoder;
}

}  // namespace marlo
