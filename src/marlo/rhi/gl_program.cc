/*
 * Turns shader text into linked GL programs and passes values to them by name. A shader gathers
 * its source, defines and extensions, then compiles them into one shader object; a description
 * holds a vertex and fragment pair and counts as valid once both are compiled. A program links
 * such a pair, records the locations of its active variables in maps, and points its samplers at
 * fixed texture units. Setters look names up in those maps and skip unknown ones. Programs share
 * the device's state manager, whose record of the current program lets Use skip needless GL calls,
 * so it must be kept in step whenever a program is deleted.
 */
#include "marlo/rhi/gl_program.h"

#include <stdio.h>

#include <vector>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/gl_render.h"

namespace marlo {
namespace {

// Length of the source's leading "#version" line (with its newline), 0 when
// the source has none: GLSL requires that line before anything but comments
// and blanks, so added lines go after it.
size_t VersionLineLength(const std::string& source) {
  // The result counts from the start of the text, including blanks and comments passed on the way:
  // for "// a\n#version 300 es\n" it is 5 + 16 = 21.
  size_t i = 0;
  while (i < source.size()) {
    if (source[i] == ' ' || source[i] == '\t' || source[i] == '\r' ||
        source[i] == '\n') {
      ++i;
    } else if (source.compare(i, 2, "//") == 0) {
      // Stops on the newline itself, which the blank case then skips. A comment that runs to the
      // end of the text leaves no room for a version line.
      i = source.find('\n', i);
      if (i == std::string::npos)
        return 0;
    } else if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i + 2);
      if (i == std::string::npos)
        return 0;
      i += 2;
    } else if (source.compare(i, 8, "#version") == 0) {
      const size_t end = source.find('\n', i);
      return end == std::string::npos ? source.size() : end + 1;
    } else {
      // Real code or another directive came first, so there is no leading version line.
      return 0;
    }
  }
  return 0;
}

std::string ShaderLog(GLuint shader) {
  GLint length = 0;
  MarloGL().glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The buffer is zero-filled and has one spare byte, so the text is terminated whatever the
  // driver writes within length. With no log it holds a single zero and the result is an empty
  // string.
  std::vector<char> log(length > 0 ? length + 1 : 1, '\0');
  if (length > 0)
    MarloGL().glGetShaderInfoLog(shader, length, nullptr, log.data());
  return log.data();
}

std::string ProgramLog(GLuint program) {
  GLint length = 0;
  MarloGL().glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::vector<char> log(length > 0 ? length + 1 : 1, '\0');
  if (length > 0)
    MarloGL().glGetProgramInfoLog(program, length, nullptr, log.data());
  return log.data();
}

}  // namespace

// Shader.

GLShader::~GLShader() {
  if (handle_)
    MarloGL().glDeleteShader(handle_);
}

// Dropping the old source matters because LoadSource does nothing while source_ has text. Clearing
// compiled_ also makes descriptions holding this shader invalid until it compiles again.
void GLShader::SetName(const std::string& name) {
  name_ = name;
  source_.clear();
  compiled_ = false;
}

// The name is cleared because GetCacheKey prefers it to the source; a leftover name would label
// this text as the named shader.
void GLShader::SetSource(const std::string& source) {
  source_ = source;
  name_.clear();
  compiled_ = false;
}

// Takes the whole directive, such as "#define VARYING_ALPHA 1", and adds the newline. Repeated
// lines are kept, and lines added after a successful Compile are not in the compiled shader.
void GLShader::AppendDefine(const std::string& line) {
  defines_ += line;
  defines_ += "\n";
}

void GLShader::AddExtension(const std::string& name) {
  // Searching for the complete line, not just the name, keeps an extension whose name begins
  // another's from being mistaken for it. With "require", compilation fails if the driver lacks
  // the extension.
  const std::string line = "#extension " + name + " : require\n";
  if (extensions_.find(line) == std::string::npos)
    extensions_ += line;
}

void GLShader::LoadSource() {
  if (!source_.empty())
    return;
  CommonEntry* context = GetContext();
  FileUtil* file_util = context ? context->GetFileUtil().get() : nullptr;
  if (!file_util)
    return;
  // Names with another extension are read as plain text and get no lookup in the shader folder.
  if (GetFileExtension(name_) != "marlo") {
    source_ = file_util->ReadText(name_);
    return;
  }
  // A bare name is tried in the shader folder first, then as given if that yields nothing. A name
  // with a slash goes straight to the second read.
  if (name_.find('/') == std::string::npos)
    source_ = file_util->ReadEncodedText("marlo_res/shaders/" + name_);
  if (source_.empty())
    source_ = file_util->ReadEncodedText(name_);
}

std::string GLShader::GetCacheKey() {
  // A named shader is keyed by its name, not its text, so two shaders of the same name differ only
  // by their defines and extensions.
  if (cache_key_.empty())
    cache_key_ = (name_.empty() ? source_ : name_) + defines_ + extensions_;
  return cache_key_;
}

bool GLShader::Compile() {
  LoadSource();
  if (source_.empty()) {
    MARLO_LOG(5, "can't load shader%s", name_.c_str());
    return false;
  }
  GLApi& gl = MarloGL();
  // A shader object left by a failed attempt is used again instead of creating a second one.
  if (handle_ == 0) {
    handle_ = gl.glCreateShader(type_ == kRHIFragmentShader ? GL_FRAGMENT_SHADER
                                                            : GL_VERTEX_SHADER);
  }
  // The source is split so that the version line stays first and the added lines land between it
  // and the body. If the version line ends at 21, head is characters 0 to 20 and the last piece
  // starts at 21; without a version line head is empty and the whole source comes last.
  const size_t version = VersionLineLength(source_);
  const std::string head = source_.substr(0, version);
  const std::string& prelude = device_->GetShaderPrelude();
  const char* texts[] = {head.c_str(), prelude.c_str(), extensions_.c_str(),
                         defines_.c_str(), source_.c_str() + version};
  // With null lengths GL reads each piece up to its terminating zero and joins the five in order.
  // Extensions precede defines and body because GLSL wants "#extension" lines ahead of ordinary
  // code.
  gl.glShaderSource(handle_, 5, texts, nullptr);
  gl.glCompileShader(handle_);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(handle_, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    // Kept uncompiled with its texts, so that it is never cached and a
    // corrected source can compile into the same shader object.
    MARLO_LOG(6, "shader %s compile error: %s", name_.c_str(),
              ShaderLog(handle_).c_str());
    return false;
  }
  // The key must be built before the texts are cleared, as it is made from them. Later calls
  // return this stored key.
  GetCacheKey();
  source_.clear();
  defines_.clear();
  extensions_.clear();
  compiled_ = true;
  return true;
}

// Description.

GLRenderPipelineDesc::~GLRenderPipelineDesc() {
  fragment_.reset();
  vertex_.reset();
}

// Both arguments must really be GLShader objects, as the casts are unchecked. The pair is stored
// even when the result is false, so the description becomes valid once both shaders have compiled.
bool GLRenderPipelineDesc::SetShaders(const SharedRef<RHIShader>& vertex,
                                      const SharedRef<RHIShader>& fragment) {
  vertex_ = static_cast<GLShader*>(vertex.get());
  fragment_ = static_cast<GLShader*>(fragment.get());
  return IsValid();
}

bool GLRenderPipelineDesc::IsValid() const {
  return vertex_ && fragment_ && vertex_->IsCompiled() &&
         fragment_->IsCompiled();
}

std::string GLRenderPipelineDesc::GetKey() const {
  if (!IsValid())
    return std::string();
  char key[32];
  // Two 32-bit numbers of at most 11 characters each, three punctuation marks and the terminator
  // need 26 bytes, so 32 is enough. Handles 3 and 4 give "(3,4)".
  snprintf(key, sizeof(key), "(%d,%d)", static_cast<int>(vertex_->GetHandle()),
           static_cast<int>(fragment_->GetHandle()));
  return key;
}

// Program.

GLProgram::~GLProgram() {
  Destroy();
  // Destroy returns early when there is no handle, yet Use can have recorded this object as
  // current even then. Checking again keeps the state manager from holding a dangling pointer.
  if (device_->GetStateManager().GetCurrentProgram() == this)
    device_->GetStateManager().SetCurrentProgram(nullptr);
}

void GLProgram::Use() {
  GLStateManager& state = device_->GetStateManager();
  // Trusts the state manager, so code that calls glUseProgram directly must update that record
  // too, or the switch here is wrongly skipped.
  if (state.GetCurrentProgram() == this)
    return;
  MarloGL().glUseProgram(handle_);
  state.SetCurrentProgram(this);
}

bool GLProgram::Build(const SharedRef<RHIRenderPipelineDesc>& desc) {
  // The old program goes first, so a rejected description leaves this object without a program.
  Destroy();
  auto* gl_desc = static_cast<GLRenderPipelineDesc*>(desc.get());
  if (!gl_desc || !gl_desc->IsValid()) {
    MARLO_LOG(5, "not vaild GLProgram desc!");
    return false;
  }
  // Each key was fixed when its shader compiled, so it still describes texts the shader has since
  // cleared.
  vertex_key_ = gl_desc->GetVertexShader()->GetCacheKey();
  fragment_key_ = gl_desc->GetFragmentShader()->GetCacheKey();
  return Link(gl_desc->GetVertexShader()->GetHandle(),
              gl_desc->GetFragmentShader()->GetHandle());
}

bool GLProgram::Link(uint32_t vertex_shader, uint32_t fragment_shader) {
  GLApi& gl = MarloGL();
  handle_ = gl.glCreateProgram();
  // glCreateProgram returns 0 on failure, and 0 is not a program name, so this test catches it.
  if (!gl.glIsProgram(handle_)) {
    MARLO_LOG(6, "program(%d) is not a program", handle_);
    handle_ = 0;
    return false;
  }
  gl.glAttachShader(handle_, vertex_shader);
  gl.glAttachShader(handle_, fragment_shader);
  gl.glLinkProgram(handle_);
  GLint ok = GL_FALSE;
  gl.glGetProgramiv(handle_, GL_LINK_STATUS, &ok);
  if (!ok) {
    // The log has to be read before Destroy deletes the program it belongs to.
    MARLO_LOG(6, "program link error: %s", ProgramLog(handle_).c_str());
    Destroy();
    return false;
  }
  // Uniforms are collected before the samplers are bound, since BindSamplers finds its locations
  // in that map.
  CollectAttributes();
  CollectUniforms();
  BindSamplers();
  return true;
}

void GLProgram::Destroy() {
  if (handle_ == 0)
    return;
  MarloGL().glDeleteProgram(handle_);
  handle_ = 0;
  GLStateManager& state = device_->GetStateManager();
  // Without this, a program rebuilt in the same object would still look current, and Use would
  // skip glUseProgram for the new handle.
  if (state.GetCurrentProgram() == this)
    state.SetCurrentProgram(nullptr);
}

void GLProgram::CollectAttributes() {
  GLApi& gl = MarloGL();
  GLint n = 0, m = 0;
  gl.glGetProgramiv(handle_, GL_ACTIVE_ATTRIBUTES, &n);
  if (n <= 0)
    return;
  gl.glGetProgramiv(handle_, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, &m);
  if (m <= 0)
    return;
  // The reported maximum already counts the terminator; the extra byte lets buffer[m] be written
  // safely within bounds.
  std::vector<char> buffer(m + 1, '\0');
  for (GLint i = 0; i < n; ++i) {
    GLint size = 0;
    GLenum type = 0;
    gl.glGetActiveAttrib(handle_, i, m, nullptr, &size, &type, buffer.data());
    buffer[m] = '\0';
    const std::string name = buffer.data();
    // Built-in inputs can be listed as active with location -1. They are stored all the same, and
    // SetAttribute skips negative locations.
    attributes_[name] =
        GLProgramVariable{gl.glGetAttribLocation(handle_, name.c_str()), size,
                          type, name, handle_};
  }
}

void GLProgram::CollectUniforms() {
  GLApi& gl = MarloGL();
  GLint n = 0, m = 0;
  gl.glGetProgramiv(handle_, GL_ACTIVE_UNIFORMS, &n);
  if (n <= 0)
    return;
  gl.glGetProgramiv(handle_, GL_ACTIVE_UNIFORM_MAX_LENGTH, &m);
  if (m <= 0)
    return;
  std::vector<char> buffer(m + 1, '\0');
  for (GLint i = 0; i < n; ++i) {
    GLint size = 0;
    GLenum type = 0;
    gl.glGetActiveUniform(handle_, i, m, nullptr, &size, &type, buffer.data());
    buffer[m] = '\0';
    std::string name = buffer.data();
    if (name.empty())
      continue;
    // An array is found by its base name, at its first element.
    const size_t bracket = name.rfind('[');
    // GL reports an array as "weights[0]" with its element count in size. It is stored as
    // "weights", and the location of the bare name is that of element 0. Uniforms in a block get
    // location -1, which the setters ignore.
    if (bracket != std::string::npos)
      name.resize(bracket);
    uniforms_[name] =
        GLProgramVariable{gl.glGetUniformLocation(handle_, name.c_str()), size,
                          type, name, handle_};
  }
}

void GLProgram::BindSamplers() {
  // glUniform calls write to the current program, so this one must be current before any sampler
  // is set. It stays current afterwards.
  Use();
  std::string prefix = device_->GetSamplerPrefix();
  if (prefix.empty())
    prefix = "RENDERER_Tex";
  // With the fallback prefix, "RENDERER_Tex0" reads unit 0 and so on to "RENDERER_Tex7" and unit
  // 7. Samplers the shader does not use are skipped by the setter. The values stay in the program,
  // so draws need only bind textures to the units.
  for (int i = 0; i < 8; ++i)
    SetUniform1i(prefix + std::to_string(i), i);
}

const GLProgramVariable* GLProgram::FindUniform(const std::string& name) const {
  auto found = uniforms_.find(name);
  // Points into the map, so it must not be kept beyond the life of this program object.
  return found == uniforms_.end() ? nullptr : &found->second;
}

const int32_t* GLProgram::FindAttribLocation(const std::string& name) const {
  auto found = attributes_.find(name);
  return found == attributes_.end() ? nullptr : &found->second.location;
}

int32_t GLProgram::UniformLocation(const std::string& name) const {
  const GLProgramVariable* variable = FindUniform(name);
  // Uses -1 for an unknown name, the value GL also gives for a uniform without a location, so
  // callers need one test.
  return variable ? variable->location : -1;
}

void GLProgram::SetAttribute(const std::string& name,
                             int32_t components,
                             int32_t stride,
                             intptr_t offset) {
  const int32_t* location = FindAttribLocation(name);
  if (!location || *location < 0)
    return;
  // Stride and offset are in bytes, and the data is always floats. With a vertex buffer bound, 2
  // components, stride 16 and offset 8 read two floats at byte 8, then at 24, 40 and so on.
  MarloGL().glEnableVertexAttribArray(*location);
  MarloGL().glVertexAttribPointer(*location, components, GL_FLOAT, GL_FALSE,
                                  stride, reinterpret_cast<void*>(offset));
}

// Generates one setter per GL call. A name that is absent or was optimised out is ignored
// silently. The setters do not make the program current, so Use must come first or the value goes
// to another program.
#define MARLO_UNIFORM_SETTER(method, call, params, args) \
  void GLProgram::method params {                        \
    const int32_t location = UniformLocation(name);      \
    if (location >= 0)                                   \
      MarloGL().call args;                               \
  }

// In the array forms count is the number of vectors or matrices, not of scalars: SetUniform4fv
// with count 2 reads 8 floats, and SetUniformMatrix4fv with count 1 reads 16. Matrices are passed
// untransposed, so their data must be column by column.
MARLO_UNIFORM_SETTER(SetUniform1i,
                     glUniform1i,
                     (const std::string& name, int32_t v0),
                     (location, v0))
MARLO_UNIFORM_SETTER(SetUniform2i,
                     glUniform2i,
                     (const std::string& name, int32_t v0, int32_t v1),
                     (location, v0, v1))
MARLO_UNIFORM_SETTER(
    SetUniform3i,
    glUniform3i,
    (const std::string& name, int32_t v0, int32_t v1, int32_t v2),
    (location, v0, v1, v2))
MARLO_UNIFORM_SETTER(
    SetUniform4i,
    glUniform4i,
    (const std::string& name, int32_t v0, int32_t v1, int32_t v2, int32_t v3),
    (location, v0, v1, v2, v3))
MARLO_UNIFORM_SETTER(SetUniform1iv,
                     glUniform1iv,
                     (const std::string& name, const int32_t* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform2iv,
                     glUniform2iv,
                     (const std::string& name, const int32_t* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform3iv,
                     glUniform3iv,
                     (const std::string& name, const int32_t* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform4iv,
                     glUniform4iv,
                     (const std::string& name, const int32_t* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform1f,
                     glUniform1f,
                     (const std::string& name, float v0),
                     (location, v0))
MARLO_UNIFORM_SETTER(SetUniform2f,
                     glUniform2f,
                     (const std::string& name, float v0, float v1),
                     (location, v0, v1))
MARLO_UNIFORM_SETTER(SetUniform3f,
                     glUniform3f,
                     (const std::string& name, float v0, float v1, float v2),
                     (location, v0, v1, v2))
MARLO_UNIFORM_SETTER(
    SetUniform4f,
    glUniform4f,
    (const std::string& name, float v0, float v1, float v2, float v3),
    (location, v0, v1, v2, v3))
MARLO_UNIFORM_SETTER(SetUniform1fv,
                     glUniform1fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform2fv,
                     glUniform2fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform3fv,
                     glUniform3fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniform4fv,
                     glUniform4fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, v))
MARLO_UNIFORM_SETTER(SetUniformMatrix2fv,
                     glUniformMatrix2fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, GL_FALSE, v))
MARLO_UNIFORM_SETTER(SetUniformMatrix3fv,
                     glUniformMatrix3fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, GL_FALSE, v))
MARLO_UNIFORM_SETTER(SetUniformMatrix4fv,
                     glUniformMatrix4fv,
                     (const std::string& name, const float* v, int32_t count),
                     (location, count, GL_FALSE, v))
#undef MARLO_UNIFORM_SETTER

}  // namespace marlo
