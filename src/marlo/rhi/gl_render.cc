#include "marlo/rhi/gl_render.h"

#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_program.h"

namespace marlo {

const GLPixelFormatInfo* GetGLPixelFormatInfo(PixelFormat format) {
  static const GLPixelFormatInfo kNone = {0, 0, 0, 0};
  static const GLPixelFormatInfo kRows[] = {
      kNone,
      {GL_RGBA, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 32},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 32},
      kNone,
      {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 24},
      kNone,
      {GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 16},
      {GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE, 8},
      {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8},
      {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 16},
      {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 8},
      {GL_R32F, GL_RED, GL_FLOAT, 32},
      {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 16},
      {GL_RED, GL_RED, GL_UNSIGNED_BYTE, 8},
      {GL_RG, GL_RG, GL_UNSIGNED_BYTE, 16},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 16},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 16},
      {0x8C00, ~0u, ~0u, 4},
      {0x8C02, ~0u, ~0u, 4},
      {0x8C01, ~0u, ~0u, 2},
      {0x8C03, ~0u, ~0u, 2},
      {0x8D64, ~0u, ~0u, 4},
      {0x83F1, ~0u, ~0u, 4},
      {0x83F2, ~0u, ~0u, 8},
      {0x83F3, ~0u, ~0u, 8},
      {0x8C92, ~0u, ~0u, 4},
      {0x8C93, ~0u, ~0u, 8},
      {0x87EE, ~0u, ~0u, 8},
  };
  if (format >= sizeof(kRows) / sizeof(kRows[0]) ||
      kRows[format].bits_per_pixel == 0)
    return nullptr;
  return &kRows[format];
}

uint32_t ToGLPrimitive(uint8_t primitive) {
  switch (primitive) {
    case kRHIPrimitivePoints:
      return GL_POINTS;
    case kRHIPrimitiveLines:
      return GL_LINES;
    case kRHIPrimitiveLineStrip:
      return GL_LINE_STRIP;
    case kRHIPrimitiveTriangles:
      return GL_TRIANGLES;
    default:
      return GL_TRIANGLE_STRIP;
  }
}

namespace {

GLenum ToGLIndexType(uint8_t type) {
  switch (type) {
    case kRHIIndexUInt16:
      return GL_UNSIGNED_SHORT;
    case kRHIIndexUInt32:
      return GL_UNSIGNED_INT;
    default:
      return GL_UNSIGNED_BYTE;
  }
}

GLenum ToGLVertexType(uint8_t type) {
  static const GLenum kTypes[] = {
      GL_BYTE, GL_UNSIGNED_BYTE, GL_SHORT,      GL_UNSIGNED_SHORT,
      GL_INT,  GL_UNSIGNED_INT,  GL_HALF_FLOAT, GL_FLOAT};
  return type < 8 ? kTypes[type] : GL_UNSIGNED_BYTE;
}

}  // namespace

// Texture.

GLTexture2D::~GLTexture2D() {
  ReleaseTexture();
}

bool GLTexture2D::InitWithImage(const SharedRef<Image>& image) {
  if (!image || !image->EnsureLoaded(false) || !image->GetData())
    return false;
  return InitWithDescriptor(
      RHITextureDescriptor::Create(image->pixel_format(),
                                   SSize{image->width(), image->height(), 1}),
      image->GetData());
}

bool GLTexture2D::InitWithExternalTexture(uint32_t name,
                                          uint32_t target,
                                          const SSize& size) {
  ReleaseTexture();
  handle_ = name;
  target_ = target;
  adopted_ = true;
  descriptor_ = RHITextureDescriptor::Create(kPixelFormatRGBA8888, size);
  return IsValid();
}

bool GLTexture2D::InitWithDescriptor(
    const SharedRef<RHITextureDescriptor>& descriptor,
    const void* pixels) {
  const GLPixelFormatInfo* info =
      descriptor ? GetGLPixelFormatInfo(descriptor->format) : nullptr;
  if (!info || info->format == ~0u || descriptor->size.width < 1 ||
      descriptor->size.height < 1) {
    MARLO_LOG(6, "texture format %d not uploadable",
              descriptor ? descriptor->format : -1);
    return false;
  }
  ReleaseTexture();
  GLApi& gl = MarloGL();
  gl.glGenTextures(1, &handle_);
  adopted_ = false;
  target_ = GL_TEXTURE_2D;
  gl.glBindTexture(GL_TEXTURE_2D, handle_);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, info->internal_format,
                  descriptor->size.width, descriptor->size.height, 0,
                  info->format, info->type, pixels);
  descriptor_ = descriptor;
  SetSamplerState(RHISamplerState::GetDefault(), false);
  return IsValid();
}

bool GLTexture2D::IsValid() const {
  return handle_ != 0 && handle_ != 0xFFFFFFFFu && descriptor_;
}

void GLTexture2D::ReleaseTexture() {
  if (!adopted_ && handle_ != 0 && handle_ != 0xFFFFFFFFu)
    MarloGL().glDeleteTextures(1, &handle_);
  handle_ = 0xFFFFFFFFu;
}

void GLTexture2D::SetSamplerState(const RHISamplerState& state,
                                  bool bind_first) {
  GLApi& gl = MarloGL();
  if (bind_first)
    gl.glBindTexture(target_, handle_);
  auto wrap = [](uint8_t w) -> GLint {
    return w == 0   ? GL_REPEAT
           : w == 1 ? GL_CLAMP_TO_EDGE
                    : GL_CLAMP_TO_BORDER_EXT;
  };
  gl.glTexParameteri(target_, GL_TEXTURE_MIN_FILTER,
                     state.min_filter ? GL_LINEAR : GL_NEAREST);
  gl.glTexParameteri(target_, GL_TEXTURE_MAG_FILTER,
                     state.mag_filter ? GL_LINEAR : GL_NEAREST);
  gl.glTexParameteri(target_, GL_TEXTURE_WRAP_S, wrap(state.wrap_s));
  gl.glTexParameteri(target_, GL_TEXTURE_WRAP_T, wrap(state.wrap_t));
}

// Framebuffer and render target.

GLFramebuffer::~GLFramebuffer() {
  if (handle_)
    MarloGL().glDeleteFramebuffers(1, &handle_);
}

void GLFramebuffer::Generate() {
  if (!handle_)
    MarloGL().glGenFramebuffers(1, &handle_);
}

void GLFramebuffer::AttachTexture(uint32_t texture) {
  if (attached_ == texture)
    return;
  MarloGL().glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                   GL_TEXTURE_2D, texture, 0);
  attached_ = texture;
}

void GLRenderTarget::SetTexture(const SharedRef<RHITexture2D>& texture) {
  texture_ = texture;
  if (texture_) {
    const SSize size = texture_->GetSize();
    viewport_ = RHIViewport{0, 0, size.width, size.height};
  }
}

void GLRenderTarget::Begin() {
  auto* texture = static_cast<GLTexture2D*>(texture_.get());
  if (!texture) {
    MARLO_ASSERT_FAILED("NO GLRenderTarget Texture2d!!!");
    return;
  }
  GLFramebuffer* framebuffer = device_->GetSharedFramebuffer();
  GLStateManager& state = device_->GetStateManager();
  state.PushFramebuffer(framebuffer->handle());
  framebuffer->AttachTexture(texture->handle());
  state.PushViewport(viewport_, false);
  begun_ = true;
  if (clear_every_pass_ || clear_once_) {
    GLApi& gl = MarloGL();
    gl.glClearColor(clear_color_.r / 255.0f, clear_color_.g / 255.0f,
                    clear_color_.b / 255.0f, clear_color_.a / 255.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    clear_once_ = false;
  }
}

void GLRenderTarget::End() {
  if (!begun_)
    return;
  begun_ = false;
  GLStateManager& state = device_->GetStateManager();
  state.PopViewport(1);
  state.PopFramebuffer();
}

// Uniform buffer.

void GLUniformBuffer::SetValue(const UniformValue& value) {
  auto found = values_.find(value.name());
  if (found != values_.end()) {
    if (found->second.Equals(value))
      return;
    found->second = value;
  } else {
    values_.emplace(value.name(), value);
  }
  dirty_ = true;
}

void GLUniformBuffer::SetProgram(
    const SharedRef<RHIRenderPipelineState>& program) {
  GLProgram* gl_program = static_cast<GLProgram*>(program.get());
  WeakRef<GLProgram> next(gl_program);
  if (!next.SameAs(program_)) {
    program_ = next;
    dirty_ = true;
  }
}

void GLUniformBuffer::Apply() {
  SharedRef<GLProgram> program = program_.lock();
  if (!program)
    return;
  WeakRef<GLUniformBuffer> self(this);
  // Another buffer may have set the same names on this program since.
  if (!dirty_ && program->applied_uniform_buffer().SameAs(self))
    return;
  for (const auto& [name, value] : values_) {
    if (value.type() > kUniformTypeMax)
      continue;
    if (!value.IsComplete()) {
      MARLO_LOG(6, "uniform %s: %u bytes too short for type %d count %u",
                name.c_str(), value.byte_size(), value.type(), value.count());
      continue;
    }
    const auto* i = reinterpret_cast<const int32_t*>(value.data());
    const auto* f = reinterpret_cast<const float*>(value.data());
    const int32_t n = static_cast<int32_t>(value.count());
    switch (value.type()) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 16:
        program->SetUniform1i(name, i[0]);
        break;
      case 6:
      case 7:
      case 20:
        program->SetUniform1f(name, f[0]);
        break;
      case 8:
        program->SetUniform1iv(name, i, n);
        break;
      case 9:
        program->SetUniform2iv(name, i, n / 2);
        break;
      case 10:
        program->SetUniform3iv(name, i, n / 3);
        break;
      case 11:
        program->SetUniform4iv(name, i, n / 4);
        break;
      case 12:
        program->SetUniform1fv(name, f, n);
        break;
      case 13:
        program->SetUniform2fv(name, f, n);
        break;
      case 14:
        program->SetUniform3fv(name, f, n);
        break;
      case 15:
        program->SetUniform4fv(name, f, n);
        break;
      case 17:
        program->SetUniform2i(name, i[0], i[1]);
        break;
      case 18:
        program->SetUniform3i(name, i[0], i[1], i[2]);
        break;
      case 19:
        program->SetUniform4i(name, i[0], i[1], i[2], i[3]);
        break;
      case 21:
        program->SetUniform2f(name, f[0], f[1]);
        break;
      case 22:
        program->SetUniform3f(name, f[0], f[1], f[2]);
        break;
      case 23:
        program->SetUniform4f(name, f[0], f[1], f[2], f[3]);
        break;
      case 24:
        program->SetUniformMatrix3fv(name, f, 1);
        break;
      case 25:
        program->SetUniformMatrix4fv(name, f, n);
        break;
    }
  }
  program->applied_uniform_buffer() = this;
  dirty_ = false;
}

// Vertex data.

GLVertexArrayObject::GLVertexArrayObject() {
  MarloGL().glGenVertexArrays(1, &name_);
}

GLVertexArrayObject::~GLVertexArrayObject() {
  if (name_)
    MarloGL().glDeleteVertexArrays(1, &name_);
}

GLVertexData::~GLVertexData() {
  vertex_array_.reset();
}

void GLVertexData::Bind() {
  GLStateManager& state = device_->GetStateManager();
  GLProgram* program = state.GetCurrentProgram();
  if (device_->SupportsVertexArrayObject()) {
    if (!vertex_array_) {
      vertex_array_ = CreateRef<GLVertexArrayObject>(GetContext());
      configured_program_ = nullptr;
    }
    state.BindVertexArray(vertex_array_->name());
    if (configured_program_ == program)
      return;
  }
  SetPointers(program);
  configured_program_ = program;
}

void GLVertexData::SetPointers(GLProgram* program) {
  GLStateManager& state = device_->GetStateManager();
  GLApi& gl = MarloGL();
  if (index_buffer_)
    static_cast<GLIndexBuffer*>(index_buffer_.get())->Bind();
  if (!vertex_format_)
    return;
  for (const RHIVertexElement& element : vertex_format_->elements) {
    int32_t location = element.location;
    if (location < 0 && program) {
      const int32_t* found = program->FindAttribLocation(element.name);
      location = found ? *found : -1;
    }
    // A negative location is no attribute of this program.
    if (location < 0)
      continue;
    const RHIVertexBufferBinding& binding = GetBinding(element.binding);
    auto* buffer = static_cast<GLVertexBuffer*>(binding.buffer.get());
    if (!buffer)
      continue;
    state.BindBuffer(GL_ARRAY_BUFFER, buffer->GetName());
    gl.glEnableVertexAttribArray(location);
    gl.glVertexAttribPointer(
        location, element.components, ToGLVertexType(element.element_type),
        element.normalized ? GL_TRUE : GL_FALSE, binding.stride,
        reinterpret_cast<const void*>(static_cast<uintptr_t>(element.offset)));
    if (element.divisor) {
      if (gl.glVertexAttribDivisor) {
        gl.glVertexAttribDivisor(location, element.divisor);
      } else {
        MARLO_LOG(5, "attribute %s: no instanced divisor on OpenGL ES 2",
                  element.name.c_str());
      }
    }
  }
}

// Encoder.

void GLRenderCommandEncoder::Clear(const Color4& color) {
  GLApi& gl = MarloGL();
  gl.glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f,
                  color.a / 255.0f);
  gl.glClear(GL_COLOR_BUFFER_BIT);
}

void GLRenderCommandEncoder::SetViewport(const RHIViewport& viewport) {
  viewport_ = viewport;
  viewport_set_ = true;
}

void GLRenderCommandEncoder::SetCullMode(RHICullMode mode) {
  GLApi& gl = MarloGL();
  if (mode == 0) {
    gl.glDisable(GL_CULL_FACE);
    return;
  }
  gl.glEnable(GL_CULL_FACE);
  gl.glCullFace(mode == 1 ? GL_FRONT : GL_BACK);
}

void GLRenderCommandEncoder::SetFrontFacing(RHIWinding winding) {
  MarloGL().glFrontFace(winding == 0 ? GL_CW : GL_CCW);
}

void GLRenderCommandEncoder::SetVertexAttribute(const std::string& name,
                                                int32_t components,
                                                int32_t stride,
                                                intptr_t offset) {
  if (state_)
    state_->SetAttribute(name, components, stride, offset);
}

void GLRenderCommandEncoder::SetVertexAttributeBuffer(
    const std::string& name,
    int32_t components,
    int32_t stride,
    intptr_t offset,
    const SharedRef<RHIVertexBuffer>& buffer) {
  if (auto* gl_buffer = static_cast<GLVertexBuffer*>(buffer.get()))
    gl_buffer->Bind();
  SetVertexAttribute(name, components, stride, offset);
}

void GLRenderCommandEncoder::SetLineWidth(uint16_t width) {
  MarloGL().glLineWidth(width);
}

void GLRenderCommandEncoder::SetRenderPipelineState(
    const SharedRef<RHIRenderPipelineState>& state) {
  state_ = state;
}

void GLRenderCommandEncoder::Execute() {
  auto* program = static_cast<GLProgram*>(state_.get());
  if (!draw_command_ || !program) {
    MARLO_ASSERT_FAILED("Error Render command:no drawcommand or GLProgram!");
    return;
  }
  GLStateManager& state = device_->GetStateManager();
  GLApi& gl = MarloGL();
  program->Use();
  if (uniform_buffer_) {
    uniform_buffer_->SetProgram(state_);
    uniform_buffer_->Apply();
  }
  if (vertex_data_)
    static_cast<GLVertexData*>(vertex_data_.get())->Bind();
  for (size_t i = 0; i < textures_.size(); ++i) {
    const RHITextureBinding& binding = textures_[i];
    auto* texture = static_cast<GLTexture2D*>(binding.texture.get());
    if (!texture)
      continue;
    int32_t unit = binding.unit;
    if (!binding.name.empty() || unit < 0) {
      if (!program->FindUniform(binding.name))
        continue;
      unit = static_cast<int32_t>(i);
      program->SetUniform1i(binding.name, unit);
    }
    state.SetActiveTexture(unit);
    gl.glBindTexture(texture->target(), texture->handle());
  }
  state.SetBlendFunc(blend_);
  if (viewport_set_)
    state.PushViewport(viewport_, false);
  uint32_t mode = 0;
  int32_t count = 0;
  if (draw_command_->GetDrawKind() == 0) {
    auto* draw = static_cast<RHIDrawCommandArrays*>(draw_command_.get());
    mode = ToGLPrimitive(draw->primitive);
    count = draw->count;
    gl.glDrawArrays(mode, draw->first, draw->count);
  } else if (draw_command_->GetDrawKind() == 1) {
    auto* draw = static_cast<RHIDrawCommandElements*>(draw_command_.get());
    mode = ToGLPrimitive(draw->primitive);
    count = draw->count;
    gl.glDrawElements(mode, draw->count, ToGLIndexType(draw->index_type),
                      reinterpret_cast<const void*>(draw->offset));
  }
  if (GLCommandBuffer::draw_observer())
    Record(program, mode, count);
  if (viewport_set_)
    state.PopViewport(1);
  if (device_->SupportsVertexArrayObject())
    state.BindVertexArray(0);
  state.BindBuffer(GL_ARRAY_BUFFER, 0);
  state.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void GLRenderCommandEncoder::Record(GLProgram* program,
                                    uint32_t mode,
                                    int32_t count) {
  GLDrawRecord record;
  record.vertex_shader = program->vertex_key();
  record.fragment_shader = program->fragment_key();
  if (uniform_buffer_) {
    for (const auto& [name, value] :
         static_cast<GLUniformBuffer*>(uniform_buffer_.get())->values())
      record.uniforms.push_back(value);
  }
  for (size_t i = 0; i < textures_.size(); ++i) {
    auto* texture = static_cast<GLTexture2D*>(textures_[i].texture.get());
    if (!texture)
      continue;
    const bool by_name = !textures_[i].name.empty() || textures_[i].unit < 0;
    if (by_name && !program->FindUniform(textures_[i].name))
      continue;
    record.textures.push_back(
        {by_name ? static_cast<int32_t>(i) : textures_[i].unit,
         texture->handle(), texture->GetSize()});
  }
  if (vertex_data_) {
    if (auto* vb = static_cast<GLVertexBuffer*>(
            vertex_data_->GetBinding(0).buffer.get()))
      record.vertex_bytes = vb->shadow();
    if (auto* ib =
            static_cast<GLIndexBuffer*>(vertex_data_->GetIndexBuffer().get()))
      record.index_bytes = ib->shadow();
  }
  record.draw_kind = draw_command_->GetDrawKind();
  record.primitive = mode;
  record.count = count;
  record.framebuffer = device_->GetStateManager().BoundFramebuffer();
  if (GLFramebuffer* fb = device_->GetSharedFramebuffer();
      fb->handle() == record.framebuffer)
    record.target_texture = fb->attached();
  GLCommandBuffer::draw_observer()->OnDraw(record);
}

}  // namespace marlo
