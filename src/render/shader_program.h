// The render engine's GLSL programs: ShaderProgram is one compiled and
// linked program whose setters refuse to touch a program that is not
// current; ShaderRegistry holds the named program table and compiles each
// program on its first request. Used on the GL thread only.
#ifndef RENDER_SHADER_PROGRAM_H_
#define RENDER_SHADER_PROGRAM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace avcore {

class ShaderProgram {
 public:
  // Compiles, links and validates; failures are logged and leave a program
  // that draws nothing.
  ShaderProgram(const char* vertex_source, const char* fragment_source);
  ShaderProgram(const ShaderProgram&) = delete;
  ShaderProgram& operator=(const ShaderProgram&) = delete;

  void Use();
  void Unuse();
  void Delete();

  // An attribute array of `components` tightly packed floats per vertex;
  // null `floats` disables the array instead.
  void SetAttrib(const char* name, const float* floats, int32_t components);
  void SetAttribStride(const char* name,
                       const float* floats,
                       int32_t components,
                       int32_t stride);
  void SetUniformInt(const char* name, int32_t value);
  void SetUniformMatrix4(const char* name,
                         const float* matrix,
                         bool transpose,
                         int32_t count);
  void SetUniformFloat(const char* name, float value);

  uint32_t program() const { return program_; }

 private:
  // Whether this program is current; logs `message` when not.
  bool IsCurrent(const char* message) const;

  uint32_t program_ = 0;
};

class ShaderRegistry {
 public:
  // Registers the program table (with the lighter preview beauty when the
  // low-end renderer flag is raised now).
  ShaderRegistry();
  // Leaves GL programs alone: the owner calls DeleteAll first.
  ~ShaderRegistry();
  ShaderRegistry(const ShaderRegistry&) = delete;
  ShaderRegistry& operator=(const ShaderRegistry&) = delete;

  // The first registration of a name wins.
  void AddVertexSource(const std::string& name, const char* text);
  void AddFragmentSource(const std::string& name, const char* text);

  // The program of `name`, compiled on first request (with the registry's
  // context current); null when the name lacks a vertex or fragment
  // source.
  ShaderProgram* GetProgram(const std::string& name);
  // Deletes every compiled program; sources stay for later requests.
  void DeleteAll();

  // The registered sources (null when none).
  const char* GetVertexSource(const std::string& name) const;
  const char* GetFragmentSource(const std::string& name) const;

 private:
  std::map<std::string, std::unique_ptr<ShaderProgram>> programs_;
  std::map<std::string, const char*> vertex_sources_;
  std::map<std::string, const char*> fragment_sources_;
};

}  // namespace avcore

#endif  // RENDER_SHADER_PROGRAM_H_
