// The one table of OpenGL ES entry points the effects back end calls. Every
// GL call of src/marlo/rhi goes through MarloGL(), so that a test can wrap
// the table to count and record calls (marlo/testing/gl_call_recorder.h)
// and prove caching rules without pixels.
//
//   MarloGL().glBindBuffer(GL_ARRAY_BUFFER, name);
//
// Only .cc files of the back end include this header (it brings the GL
// headers). On an OpenGL ES 2 context the vertex-array and buffer-mapping
// entries are the OES/EXT extension functions, loaded with
// eglGetProcAddress (LoadMarloGL).
#ifndef MARLO_RHI_GL_API_H_
#define MARLO_RHI_GL_API_H_

#include <GLES3/gl3.h>
// After gl3.h: the extension tokens and function types.
#include <GLES2/gl2ext.h>

// X(return type, name, (parameters), (arguments))
#define MARLO_GL_FUNCTIONS(X)                                                 \
  X(void, glActiveTexture, (GLenum texture), (texture))                       \
  X(void, glAttachShader, (GLuint program, GLuint shader), (program, shader)) \
  X(void, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer))     \
  X(void, glBindFramebuffer, (GLenum target, GLuint framebuffer),             \
    (target, framebuffer))                                                    \
  X(void, glBindRenderbuffer, (GLenum target, GLuint renderbuffer),           \
    (target, renderbuffer))                                                   \
  X(void, glBindTexture, (GLenum target, GLuint texture), (target, texture))  \
  X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))  \
  X(void, glBufferData,                                                       \
    (GLenum target, GLsizeiptr size, const void* data, GLenum usage),         \
    (target, size, data, usage))                                              \
  X(GLenum, glCheckFramebufferStatus, (GLenum target), (target))              \
  X(void, glClear, (GLbitfield mask), (mask))                                 \
  X(void, glClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a),         \
    (r, g, b, a))                                                             \
  X(void, glCompileShader, (GLuint shader), (shader))                         \
  X(GLuint, glCreateProgram, (), ())                                          \
  X(GLuint, glCreateShader, (GLenum type), (type))                            \
  X(void, glCopyTexImage2D,                                                   \
    (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,     \
     GLsizei width, GLsizei height, GLint border),                            \
    (target, level, internalformat, x, y, width, height, border))             \
  X(void, glCullFace, (GLenum mode), (mode))                                  \
  X(void, glDeleteBuffers, (GLsizei n, const GLuint* buffers), (n, buffers))  \
  X(void, glDeleteFramebuffers, (GLsizei n, const GLuint* framebuffers),      \
    (n, framebuffers))                                                        \
  X(void, glDeleteProgram, (GLuint program), (program))                       \
  X(void, glDeleteRenderbuffers, (GLsizei n, const GLuint* renderbuffers),    \
    (n, renderbuffers))                                                       \
  X(void, glDeleteShader, (GLuint shader), (shader))                          \
  X(void, glDeleteTextures, (GLsizei n, const GLuint* textures),              \
    (n, textures))                                                            \
  X(void, glDisable, (GLenum cap), (cap))                                     \
  X(void, glDisableVertexAttribArray, (GLuint index), (index))                \
  X(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count),            \
    (mode, first, count))                                                     \
  X(void, glDrawElements,                                                     \
    (GLenum mode, GLsizei count, GLenum type, const void* indices),           \
    (mode, count, type, indices))                                             \
  X(void, glEnable, (GLenum cap), (cap))                                      \
  X(void, glEnableVertexAttribArray, (GLuint index), (index))                 \
  X(void, glFinish, (), ())                                                   \
  X(void, glFlush, (), ())                                                    \
  X(void, glFramebufferRenderbuffer,                                          \
    (GLenum target, GLenum attachment, GLenum rbtarget, GLuint renderbuffer), \
    (target, attachment, rbtarget, renderbuffer))                             \
  X(void, glFramebufferTexture2D,                                             \
    (GLenum target, GLenum attachment, GLenum textarget, GLuint texture,      \
     GLint level),                                                            \
    (target, attachment, textarget, texture, level))                          \
  X(void, glFrontFace, (GLenum mode), (mode))                                 \
  X(void, glGenBuffers, (GLsizei n, GLuint * buffers), (n, buffers))          \
  X(void, glGenFramebuffers, (GLsizei n, GLuint * framebuffers),              \
    (n, framebuffers))                                                        \
  X(void, glGenRenderbuffers, (GLsizei n, GLuint * renderbuffers),            \
    (n, renderbuffers))                                                       \
  X(void, glGenTextures, (GLsizei n, GLuint * textures), (n, textures))       \
  X(void, glGetActiveAttrib,                                                  \
    (GLuint program, GLuint index, GLsizei bufSize, GLsizei * length,         \
     GLint * size, GLenum * type, GLchar * name),                             \
    (program, index, bufSize, length, size, type, name))                      \
  X(void, glGetActiveUniform,                                                 \
    (GLuint program, GLuint index, GLsizei bufSize, GLsizei * length,         \
     GLint * size, GLenum * type, GLchar * name),                             \
    (program, index, bufSize, length, size, type, name))                      \
  X(GLint, glGetAttribLocation, (GLuint program, const GLchar* name),         \
    (program, name))                                                          \
  X(GLenum, glGetError, (), ())                                               \
  X(void, glGetIntegerv, (GLenum pname, GLint * data), (pname, data))         \
  X(void, glGetProgramInfoLog,                                                \
    (GLuint program, GLsizei bufSize, GLsizei * length, GLchar * infoLog),    \
    (program, bufSize, length, infoLog))                                      \
  X(void, glGetProgramiv, (GLuint program, GLenum pname, GLint * params),     \
    (program, pname, params))                                                 \
  X(void, glGetRenderbufferParameteriv,                                       \
    (GLenum target, GLenum pname, GLint * params), (target, pname, params))   \
  X(void, glGetShaderInfoLog,                                                 \
    (GLuint shader, GLsizei bufSize, GLsizei * length, GLchar * infoLog),     \
    (shader, bufSize, length, infoLog))                                       \
  X(void, glGetShaderiv, (GLuint shader, GLenum pname, GLint * params),       \
    (shader, pname, params))                                                  \
  X(const GLubyte*, glGetString, (GLenum name), (name))                       \
  X(GLint, glGetUniformLocation, (GLuint program, const GLchar* name),        \
    (program, name))                                                          \
  X(GLboolean, glIsFramebuffer, (GLuint framebuffer), (framebuffer))          \
  X(GLboolean, glIsProgram, (GLuint program), (program))                      \
  X(GLboolean, glIsRenderbuffer, (GLuint renderbuffer), (renderbuffer))       \
  X(void, glLineWidth, (GLfloat width), (width))                              \
  X(void, glLinkProgram, (GLuint program), (program))                         \
  X(void, glPixelStorei, (GLenum pname, GLint param), (pname, param))         \
  X(void, glReadPixels,                                                       \
    (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,          \
     GLenum type, void* pixels),                                              \
    (x, y, width, height, format, type, pixels))                              \
  X(void, glShaderSource,                                                     \
    (GLuint shader, GLsizei count, const GLchar* const* string,               \
     const GLint* length),                                                    \
    (shader, count, string, length))                                          \
  X(void, glTexImage2D,                                                       \
    (GLenum target, GLint level, GLint internalformat, GLsizei width,         \
     GLsizei height, GLint border, GLenum format, GLenum type,                \
     const void* pixels),                                                     \
    (target, level, internalformat, width, height, border, format, type,      \
     pixels))                                                                 \
  X(void, glTexSubImage2D,                                                    \
    (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, \
     GLsizei height, GLenum format, GLenum type, const void* pixels),         \
    (target, level, xoffset, yoffset, width, height, format, type, pixels))   \
  X(void, glTexParameteri, (GLenum target, GLenum pname, GLint param),        \
    (target, pname, param))                                                   \
  X(void, glUniform1f, (GLint l, GLfloat v0), (l, v0))                        \
  X(void, glUniform1fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))    \
  X(void, glUniform1i, (GLint l, GLint v0), (l, v0))                          \
  X(void, glUniform1iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))      \
  X(void, glUniform2f, (GLint l, GLfloat v0, GLfloat v1), (l, v0, v1))        \
  X(void, glUniform2fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))    \
  X(void, glUniform2i, (GLint l, GLint v0, GLint v1), (l, v0, v1))            \
  X(void, glUniform2iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))      \
  X(void, glUniform3f, (GLint l, GLfloat v0, GLfloat v1, GLfloat v2),         \
    (l, v0, v1, v2))                                                          \
  X(void, glUniform3fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))    \
  X(void, glUniform3i, (GLint l, GLint v0, GLint v1, GLint v2),               \
    (l, v0, v1, v2))                                                          \
  X(void, glUniform3iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))      \
  X(void, glUniform4f,                                                        \
    (GLint l, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3),                \
    (l, v0, v1, v2, v3))                                                      \
  X(void, glUniform4fv, (GLint l, GLsizei n, const GLfloat* v), (l, n, v))    \
  X(void, glUniform4i, (GLint l, GLint v0, GLint v1, GLint v2, GLint v3),     \
    (l, v0, v1, v2, v3))                                                      \
  X(void, glUniform4iv, (GLint l, GLsizei n, const GLint* v), (l, n, v))      \
  X(void, glUniformMatrix2fv,                                                 \
    (GLint l, GLsizei n, GLboolean t, const GLfloat* v), (l, n, t, v))        \
  X(void, glUniformMatrix3fv,                                                 \
    (GLint l, GLsizei n, GLboolean t, const GLfloat* v), (l, n, t, v))        \
  X(void, glUniformMatrix4fv,                                                 \
    (GLint l, GLsizei n, GLboolean t, const GLfloat* v), (l, n, t, v))        \
  X(void, glUseProgram, (GLuint program), (program))                          \
  X(void, glVertexAttribPointer,                                              \
    (GLuint index, GLint size, GLenum type, GLboolean normalized,             \
     GLsizei stride, const void* pointer),                                    \
    (index, size, type, normalized, stride, pointer))                         \
  X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height),      \
    (x, y, width, height))                                                    \
  /* ES 3 core; OES/EXT extension functions on an ES 2 context. */            \
  X(void, glBindVertexArray, (GLuint array), (array))                         \
  X(void, glDeleteVertexArrays, (GLsizei n, const GLuint* arrays),            \
    (n, arrays))                                                              \
  X(void, glGenVertexArrays, (GLsizei n, GLuint * arrays), (n, arrays))       \
  X(void*, glMapBufferRange,                                                  \
    (GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access),   \
    (target, offset, length, access))                                         \
  X(GLboolean, glUnmapBuffer, (GLenum target), (target))                      \
  /* ES 3 only: null on an ES 2 context. */                                   \
  X(void, glVertexAttribDivisor, (GLuint index, GLuint divisor),              \
    (index, divisor))

namespace marlo {

// One function pointer for each entry of the list above. The same list drives the filling of the
// table and the name lookup, so a new function needs only a new list entry, plus its replacement
// in Fill and a row in MarloGLEntryName if ES 2 uses another name for it. The struct is plain
// data: assignment copies the whole table, which is how tables are loaded and swapped. Its members
// have no initial values, so a table must be filled, or copied from a filled one, before a call
// goes through it.
struct GLApi {
// For glClear this gives `void(GL_APIENTRY* glClear) (GLbitfield mask);`. GL_APIENTRY is the
// platform's calling convention for GL and must be part of the pointer type for the linked
// functions to be assignable. The member bears the function's own name, so a call through the
// table reads like the plain GL call. The semicolon belongs to the macro because the list puts no
// separator between its entries. The `args` column is unused here; it repeats the parameter names
// without types, in the form a forwarding call needs.
#define MARLO_GL_MEMBER(ret, name, params, args) ret(GL_APIENTRY* name) params;
  // The parameter lists reach the macro in their own parentheses, so the commas inside, as in
  // `(GLenum target, GLuint buffer)`, do not split them into further macro arguments. Members are
  // declared in list order. The helper macro is undefined right after use so that it does not leak
  // into the files that include this header, while MARLO_GL_FUNCTIONS stays defined for them to
  // expand in their own way.
  MARLO_GL_FUNCTIONS(MARLO_GL_MEMBER)
#undef MARLO_GL_MEMBER
};

// The table calls go through: the loaded one, or a test's wrapper of it.
GLApi& MarloGL();
// The table as loaded, never wrapped.
const GLApi& LoadedMarloGL();
// Fills the table for a context of renderer type 6 (ES 3 core functions)
// or 5 (the ES 2 extension functions through eglGetProcAddress) and makes
// it the table in use.
void LoadMarloGL(int renderer_type);
// The name an entry was loaded under ("glBindVertexArrayOES" on ES 2); ""
// for an entry that is not loaded.
const char* MarloGLEntryName(const char* function);
// Tests: calls go through `table` (null: back to the loaded table).
void SetMarloGLForTesting(const GLApi* table);

}  // namespace marlo

#endif  // MARLO_RHI_GL_API_H_
