// OpenGL ES shaders, pipeline descriptions and programs. A GLShader is one
// vertex or fragment shader whose source is given as text or loaded by name
// from the engine's resource folder; components add "#define" and
// "#extension" lines before the device compiles it. A GLRenderPipelineDesc
// pairs two shaders; a GLProgram links a pair, learns its active attributes
// and uniforms once and binds the standard samplers to units 0 to 7.
//
//   auto desc = device->NewRenderPipelineDescWithNames(
//       "TexturePositionMVP.vert.marlo", "TexturePosition.frag.marlo");
//   static_cast<GLRenderPipelineDesc*>(desc.get())->GetFragmentShader()
//       ->AppendDefine("#define VARYING_ALPHA 1");
//   auto state = device->NewRenderPipelineState(desc);  // null if broken
#ifndef MARLO_RHI_GL_PROGRAM_H_
#define MARLO_RHI_GL_PROGRAM_H_

#include <stdint.h>

#include <map>
#include <string>

#include "marlo/rhi/rhi.h"

namespace marlo {

class GLDevice;
class GLUniformBuffer;

class GLShader : public RHIShader {
 public:
  GLShader(GLDevice* device, RHIShaderType type)
      : type_(type), device_(device) {}
  ~GLShader() override;

  void SetName(const std::string& name);
  void SetSource(const std::string& source);
  void AppendDefine(const std::string& line);
  // Once per extension name.
  void AddExtension(const std::string& name);
  // Loads the source by name when it is empty.
  void LoadSource();
  // False, with the driver's log, when the source is missing or does not
  // compile; the shader then stays uncompiled and may be given another
  // source.
  bool Compile();
  // Name (or source), define lines and extension lines, fixed on first call.
  std::string GetCacheKey();
  bool IsCompiled() const { return compiled_; }
  uint32_t GetHandle() const { return handle_; }
  RHIShaderType type() const { return type_; }
  const std::string& name() const { return name_; }

 private:
  RHIShaderType type_;
  bool compiled_ = false;
  uint32_t handle_ = 0;
  std::string name_;
  std::string source_;
  std::string cache_key_;
  std::string extensions_;
  std::string defines_;
  GLDevice* device_;
};

class GLRenderPipelineDesc : public RHIRenderPipelineDesc {
 public:
  ~GLRenderPipelineDesc() override;
  bool SetShaders(const SharedRef<RHIShader>& vertex,
                  const SharedRef<RHIShader>& fragment) override;
  // "(%d,%d)" with the two shader handles; "" while not valid.
  std::string GetKey() const override;
  bool IsValid() const;
  SharedRef<GLShader>& GetVertexShader() { return vertex_; }
  SharedRef<GLShader>& GetFragmentShader() { return fragment_; }

 private:
  SharedRef<GLShader> vertex_;
  SharedRef<GLShader> fragment_;
};

struct GLProgramVariable {
  int32_t location = -1;
  int32_t size = 0;
  uint32_t type = 0;
  std::string name;
  uint32_t program = 0;
};

class GLProgram : public RHIRenderPipelineState {
 public:
  explicit GLProgram(GLDevice* device) : device_(device) {}
  ~GLProgram() override;

  void Use() override;
  bool Build(const SharedRef<RHIRenderPipelineDesc>& desc) override;
  void SetAttribute(const std::string& name,
                    int32_t components,
                    int32_t stride,
                    intptr_t offset) override;
  void SetUniform1i(const std::string& name, int32_t v0) override;
  void SetUniform2i(const std::string& name, int32_t v0, int32_t v1) override;
  void SetUniform3i(const std::string& name,
                    int32_t v0,
                    int32_t v1,
                    int32_t v2) override;
  void SetUniform4i(const std::string& name,
                    int32_t v0,
                    int32_t v1,
                    int32_t v2,
                    int32_t v3) override;
  void SetUniform1iv(const std::string& name,
                     const int32_t* v,
                     int32_t count) override;
  void SetUniform2iv(const std::string& name,
                     const int32_t* v,
                     int32_t count) override;
  void SetUniform3iv(const std::string& name,
                     const int32_t* v,
                     int32_t count) override;
  void SetUniform4iv(const std::string& name,
                     const int32_t* v,
                     int32_t count) override;
  void SetUniform1f(const std::string& name, float v0) override;
  void SetUniform2f(const std::string& name, float v0, float v1) override;
  void SetUniform3f(const std::string& name,
                    float v0,
                    float v1,
                    float v2) override;
  void SetUniform4f(const std::string& name,
                    float v0,
                    float v1,
                    float v2,
                    float v3) override;
  void SetUniform1fv(const std::string& name,
                     const float* v,
                     int32_t count) override;
  void SetUniform2fv(const std::string& name,
                     const float* v,
                     int32_t count) override;
  void SetUniform3fv(const std::string& name,
                     const float* v,
                     int32_t count) override;
  void SetUniform4fv(const std::string& name,
                     const float* v,
                     int32_t count) override;
  void SetUniformMatrix2fv(const std::string& name,
                           const float* v,
                           int32_t count) override;
  void SetUniformMatrix3fv(const std::string& name,
                           const float* v,
                           int32_t count) override;
  void SetUniformMatrix4fv(const std::string& name,
                           const float* v,
                           int32_t count) override;
  // False when no program object is made or the pair does not link.
  bool Link(uint32_t vertex_shader, uint32_t fragment_shader) override;
  void Destroy() override;

  const GLProgramVariable* FindUniform(const std::string& name) const;
  const int32_t* FindAttribLocation(const std::string& name) const;
  uint32_t handle() const { return handle_; }
  const std::map<std::string, GLProgramVariable>& uniforms() const {
    return uniforms_;
  }
  const std::map<std::string, GLProgramVariable>& attributes() const {
    return attributes_;
  }
  WeakRef<GLUniformBuffer>& applied_uniform_buffer() { return applied_; }
  // The description's shader keys, for the draw log.
  const std::string& vertex_key() const { return vertex_key_; }
  const std::string& fragment_key() const { return fragment_key_; }

 private:
  void CollectAttributes();
  void CollectUniforms();
  void BindSamplers();
  int32_t UniformLocation(const std::string& name) const;

  GLDevice* device_;
  uint32_t handle_ = 0;
  std::map<std::string, GLProgramVariable> uniforms_;
  std::map<std::string, GLProgramVariable> attributes_;
  WeakRef<GLUniformBuffer> applied_;
  std::string vertex_key_;
  std::string fragment_key_;
};

}  // namespace marlo

#endif  // MARLO_RHI_GL_PROGRAM_H_
