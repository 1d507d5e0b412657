/*
 * Builds GLSL programs from vertex and fragment sources and sets their inputs by name. The
 * registry's constructor fills two source maps from a fixed table, and a later request for a name
 * joins both texts into a ShaderProgram that is cached under that name. Callers make the program
 * current with Use before they call a setter, because the setters ask GL which program is current
 * and return without effect on a mismatch. DeleteAll has to run while the GL context is still
 * current, since destroying the C++ objects frees no GL program.
 */
#include "render/shader_program.h"

#include <cstring>

#include "core/duv_log.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"
#include "render/shader_sources.h"

namespace avcore {
namespace {

constexpr char kShaderProgramTag[] = "ShaderProgram";
constexpr GLsizei kInfoLogBytes = 1024;

// Returns a compiled shader object that the caller has to delete, or 0 after logging. `source`
// must not be null, because strlen reads it.
GLuint CompileStage(GLenum type, const char* source) {
  const GLuint shader = glCreateShader(type);
  if (shader == 0) {
    DUV_LOGE(kShaderProgramTag, "Error creating shader type %d\n", type);
    return 0;
  }
  const GLint length = static_cast<GLint>(strlen(source));
  glShaderSource(shader, 1, &source, &length);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled)
    return shader;
  // Zero-filled, so the message prints as empty text if GL writes nothing; a longer GL log is cut
  // to 1023 characters and the terminator.
  char log[kInfoLogBytes] = {};
  glGetShaderInfoLog(shader, kInfoLogBytes, nullptr, log);
  DUV_LOGE(kShaderProgramTag, "Error compiling shader type %d: '%s'\n", type,
           log);
  // The failed object still holds a GL name, so it is released before 0 is returned.
  glDeleteShader(shader);
  return 0;
}

struct TableEntry {
  const char* name;
  const char* vertex;
  const char* fragment;
};

}  // namespace

ShaderProgram::ShaderProgram(const char* vertex_source,
                             const char* fragment_source) {
  program_ = glCreateProgram();
  if (program_ == 0)
    DUV_LOGE(kShaderProgramTag, "Error creating shader program!");
  const GLenum stages[] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  const char* sources[] = {vertex_source, fragment_source};
  for (int i = 0; i < 2; ++i) {
    // CompileStage measures its text, so a null source is replaced first. A stage that fails is
    // left out and linking still goes ahead, which puts a link error in the log after the compile
    // error.
    const GLuint shader = CompileStage(stages[i], sources[i] ? sources[i] : "");
    if (shader) {
      glAttachShader(program_, shader);
      // Attached shaders live on with the program.
      glDeleteShader(shader);
    }
  }
  char log[kInfoLogBytes] = {};
  GLint status = GL_FALSE;
  glLinkProgram(program_);
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  if (!status) {
    glGetProgramInfoLog(program_, kInfoLogBytes, nullptr, log);
    DUV_LOGE(kShaderProgramTag, "Error linking shader program: '%s'\n", log);
  }
  // Validation judges the program against the GL state of this moment. Its result goes to the log
  // only; the object is kept either way.
  glValidateProgram(program_);
  glGetProgramiv(program_, GL_VALIDATE_STATUS, &status);
  if (!status) {
    glGetProgramInfoLog(program_, kInfoLogBytes, nullptr, log);
    DUV_LOGE(kShaderProgramTag, "Invalid shader program: '%s'\n", log);
  }
}

void ShaderProgram::Use() {
  glUseProgram(program_);
}

void ShaderProgram::Unuse() {
  glUseProgram(0);
}

// Leaves program_ as it was, so the object is not to be used afterwards. GL puts off deleting a
// program that is still current until it stops being current.
void ShaderProgram::Delete() {
  glDeleteProgram(program_);
}

bool ShaderProgram::IsCurrent(const char* message) const {
  GLint current = 0;
  // Asking GL each time, instead of remembering the last Use, also notices a glUseProgram call
  // made elsewhere.
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  if (static_cast<GLuint>(current) == program_)
    return true;
  DUV_LOGE(kShaderProgramTag, "%s", message);
  return false;
}

void ShaderProgram::SetAttrib(const char* name,
                              const float* floats,
                              int32_t components) {
  if (!IsCurrent("please use this shader before set attrib !"))
    return;
  const GLint location = glGetAttribLocation(program_, name);
  // GL answers -1 for a name that is not active in the linked program; that is passed over without
  // a log line.
  if (location < 0)
    return;
  if (!floats) {
    glDisableVertexAttribArray(location);
    return;
  }
  // Stride 0 means tightly packed. With no array buffer bound, GL keeps the pointer and reads the
  // floats at draw time, so they have to stay alive until the draw.
  glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, floats);
  glEnableVertexAttribArray(location);
}

void ShaderProgram::SetAttribStride(const char* name,
                                    const float* floats,
                                    int32_t components,
                                    int32_t stride) {
  if (!IsCurrent("please use this shader before set attrib !"))
    return;
  const GLint location = glGetAttribLocation(program_, name);
  if (location < 0)
    return;
  // `stride` counts bytes from one vertex to the next, so two packed floats per vertex give 8.
  // Null does not disable the array here, unlike in SetAttrib.
  glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, stride,
                        floats);
  glEnableVertexAttribArray(location);
}

void ShaderProgram::SetUniformInt(const char* name, int32_t value) {
  if (!IsCurrent("please use this shader before set uniform !"))
    return;
  const GLint location = glGetUniformLocation(program_, name);
  if (location >= 0)
    glUniform1i(location, value);
}

void ShaderProgram::SetUniformMatrix4(const char* name,
                                      const float* matrix,
                                      bool transpose,
                                      int32_t count) {
  // The same check as IsCurrent, made in place so that the message can carry both program ids.
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  if (static_cast<GLuint>(current) != program_) {
    DUV_LOGE(kShaderProgramTag,
             "please use this shader before set uniform current shader %d "
             "prog %d",
             current, program_);
    return;
  }
  // `matrix` must hold 16 * `count` floats; a count above 1 fills a uniform array.
  const GLint location = glGetUniformLocation(program_, name);
  if (location >= 0)
    glUniformMatrix4fv(location, count, transpose ? GL_TRUE : GL_FALSE, matrix);
}

void ShaderProgram::SetUniformFloat(const char* name, float value) {
  if (!IsCurrent("please use this shader before set uniform !"))
    return;
  const GLint location = glGetUniformLocation(program_, name);
  if (location >= 0)
    glUniform1f(location, value);
}

ShaderRegistry::ShaderRegistry() {
  using namespace shaders;  // NOLINT: the table reads better unqualified.
  // Chosen once per registry: a change of the flag after construction does not reach this table.
  const char* beauty = GlUtil::IsLowEndRenderer() ? kFsBeautyLite : kFsBeauty;
  const TableEntry kTable[] = {
      {"pCommon", kVsQuad, kFsCopyHigh},
      {"pParticle", kVsParticle, kFsParticle},
      {"pSakura", kVsSakura, kFsSakura},
      {"pSpirit", kVsTransform, kFsAlpha},
      {"pPreview", kVsTransform, kFsCopyHigh},
      {"pPreviewBty", kVsTransform, beauty},
      {"pBasic", kVsQuad, kFsCopyHigh},
      {"pColorExchange", kVsQuad, kFsSwapRb},
      {"pBlurRelay", kVsBlur, kFsBlur},
      {"pI420", kVsTransform, kFsI420},
      {"pI420sp", kVsTransform, kFsI420sp},
      {"pJ420", kVsTransform, kFsJ420},
      {"pJ420sp", kVsTransform, kFsJ420sp},
      {"pNV21Full", kVsTransform, kFsNv21Full},
      {"pI420Video", kVsTransform, kFsI420Video},
      {"pNV12Video", kVsTransform, kFsNv12Video},
      {"pRGBA", kVsTransform, kFsCopyMedium},
      {"pRGBAnormal", kVsTransform, kFsCopyMedium},
      {"pBGRA", kVsTransform, kFsBgra},
      {"pJ444", kVsTransform, kFsJ444},
      {"pMerScreen", kVsMerge, kFsMerScreen},
      {"pMerMinus", kVsMerge, kFsMerMinus},
      {"pMerDark", kVsMerge, kFsMerDark},
      {"pMerAdd", kVsMerge, kFsMerAdd},
      {"pMerSimple", kVsMerge, kFsMerSimple},
      {"pRGBToY", kVsRgbToY, kFsRgbToY},
      {"pRGBToU", kVsRgbToUv4, kFsRgbToU},
      {"pRGBToV", kVsRgbToUv4, kFsRgbToV},
      {"pRGBToUV", kVsRgbToUv2, kFsRgbToUv},
  };
  for (const TableEntry& entry : kTable) {
    AddVertexSource(entry.name, entry.vertex);
    AddFragmentSource(entry.name, entry.fragment);
  }
}

ShaderRegistry::~ShaderRegistry() = default;

void ShaderRegistry::AddVertexSource(const std::string& name,
                                     const char* text) {
  // emplace leaves an existing entry alone. Only the pointer is stored, so `text` has to outlive
  // the registry, as a string literal does.
  vertex_sources_.emplace(name, text);
}

void ShaderRegistry::AddFragmentSource(const std::string& name,
                                       const char* text) {
  fragment_sources_.emplace(name, text);
}

ShaderProgram* ShaderRegistry::GetProgram(const std::string& name) {
  auto compiled = programs_.find(name);
  if (compiled != programs_.end())
    return compiled->second.get();
  const char* vertex = GetVertexSource(name);
  const char* fragment = GetFragmentSource(name);
  // A miss is not cached, so the name works as soon as its missing source is added.
  if (!vertex || !fragment)
    return nullptr;
  // Cached even when compiling or linking failed: later requests get the same object, with no
  // retry and no second log.
  auto program = std::make_unique<ShaderProgram>(vertex, fragment);
  // Taken before the move, which empties `program`.
  ShaderProgram* result = program.get();
  programs_.emplace(name, std::move(program));
  return result;
}

void ShaderRegistry::DeleteAll() {
  // GL programs go first, because destroying a ShaderProgram does not call Delete. Pointers handed
  // out by GetProgram dangle once the map is cleared.
  for (auto& [name, program] : programs_)
    program->Delete();
  programs_.clear();
}

const char* ShaderRegistry::GetVertexSource(const std::string& name) const {
  auto it = vertex_sources_.find(name);
  return it == vertex_sources_.end() ? nullptr : it->second;
}

const char* ShaderRegistry::GetFragmentSource(const std::string& name) const {
  auto it = fragment_sources_.find(name);
  return it == fragment_sources_.end() ? nullptr : it->second;
}

}  // namespace avcore
