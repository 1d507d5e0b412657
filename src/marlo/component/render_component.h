// Base of every component that draws: it owns what one draw call needs
// (pipeline, uniform values, vertex data, draw command, blend factors) and
// builds the render command encoder for a draw. Its node hands it the
// world matrix once per draw.
#ifndef MARLO_COMPONENT_RENDER_COMPONENT_H_
#define MARLO_COMPONENT_RENDER_COMPONENT_H_

#include <string>

#include "marlo/engine/component.h"
#include "marlo/engine/math_types.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class RenderComponent : public Component {
  MARLO_COMPONENT_TYPE(RenderComponent, Component)

 public:
  static constexpr int kUpdateOrder = 800;

  int GetUpdateOrder() const override { return kUpdateOrder; }
  virtual void Draw(const Mat4& mvp) {}
  // Creates the uniform buffer on the first value.
  virtual void SetUniform(const UniformValue& value);

  // A pipeline description of the two shader files of the device.
  void SetShaders(const std::string& vertex_name,
                  const std::string& fragment_name);
  // Drops the built pipeline state: the next encoder builds it again.
  void SetPipelineDesc(const SharedRef<RHIRenderPipelineDesc>& desc);
  SharedRef<RHIRenderPipelineDesc>& GetPipelineDesc() { return desc_; }
  void SetPipelineState(const SharedRef<RHIRenderPipelineState>& state);
  SharedRef<RHIRenderPipelineState>& GetPipelineState() { return state_; }
  SharedRef<RHIUniformBuffer>& GetUniformBuffer() { return uniforms_; }

  // (1, 0) is blending off.
  void SetBlendFunc(const RHIBlendFunc& blend) { blend_ = blend; }
  void SetBlendFunc(uint32_t src, uint32_t dst) { blend_ = {src, dst}; }
  const RHIBlendFunc& GetBlendFunc() const { return blend_; }
  void SetVertexData(const SharedRef<RHIVertexData>& data) {
    vertex_data_ = data;
  }
  SharedRef<RHIVertexData>& GetVertexData() { return vertex_data_; }
  void SetDrawCommand(const SharedRef<RHIDrawCommand>& command) {
    draw_command_ = command;
  }
  SharedRef<RHIDrawCommand>& GetDrawCommand() { return draw_command_; }

  // An encoder into the current target with the pipeline state (built now
  // when needed), uniforms, blend factors, vertex data and draw command
  // set; the caller adds textures, ends it and commits the buffer.
  SharedRef<RHIRenderCommandEncoder> MakeRenderCommandEncoder(
      const SharedRef<RHICommandBuffer>& buffer);
  // A new command buffer; null without a device.
  SharedRef<RHICommandBuffer> NewCommandBuffer();

 protected:
  RHIDevice* device() const;

 private:
  RHIBlendFunc blend_;
  SharedRef<RHIUniformBuffer> uniforms_;
  SharedRef<RHIVertexData> vertex_data_;
  SharedRef<RHIDrawCommand> draw_command_;
  SharedRef<RHIRenderPipelineDesc> desc_;
  SharedRef<RHIRenderPipelineState> state_;
  // Made on first draw from the context's device; command queues keep no
  // state of their own.
  SharedRef<RHICommandQueue> queue_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_RENDER_COMPONENT_H_
