/*
 * Saves the OpenGL ES state of the current context on construction and writes it back on
 * destruction, so drawing done in between leaves the host's bindings and switches as they were.
 * The constructor's context pointer and version flag steer the destructor: without a context
 * nothing is restored, and the version decides which framebuffer, vertex array and unpack calls
 * are legal. Saved object names are checked for existence before they are bound again. Order
 * matters in two places: the active texture unit is saved before the units are walked and restored
 * after, and the vertex array is bound before the element buffer.
 */
#include "api/effects/gl_host_state.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <string.h>

namespace marlo_fx {
namespace {

// A name the engine's work deleted meanwhile is not brought back: binding
// it would make a new, empty object (or fail, for a program).
GLuint Alive(GLboolean (*is)(GLuint), int32_t name) {
  // Zero means nothing was bound, so it is returned without asking GL. A deleted name also becomes
  // 0, which unbinds the target.
  return name != 0 && is(static_cast<GLuint>(name)) ? static_cast<GLuint>(name)
                                                    : 0;
}

// The value starts at 0 because glGetIntegerv leaves it untouched when the query raises an error;
// such a field then reads as 0 instead of stack garbage.
int32_t Get(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

void Switch(GLenum cap, int32_t on) {
  if (on)
    glEnable(cap);
  else
    glDisable(cap);
}

}  // namespace

GLHostStateScope::GLHostStateScope() {
  context_ = eglGetCurrentContext();
  if (!context_)
    return;
  // glGetString can return null, hence the test before the comparison. The prefix is 10 characters
  // long, so index 10 is the major version digit: "OpenGL ES 3.2" gives '3' and sets the flag,
  // "OpenGL ES 2.0" gives '2' and does not.
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  // "OpenGL ES 3.x" and later: separate framebuffer targets, vertex
  // arrays and the unpack rectangle are core.
  es3_ =
      version && strncmp(version, "OpenGL ES ", 10) == 0 && version[10] >= '3';
  if (es3_) {
    draw_framebuffer_ = Get(GL_DRAW_FRAMEBUFFER_BINDING);
    read_framebuffer_ = Get(GL_READ_FRAMEBUFFER_BINDING);
    vertex_array_ = Get(GL_VERTEX_ARRAY_BINDING);
    unpack_row_length_ = Get(GL_UNPACK_ROW_LENGTH);
    unpack_skip_rows_ = Get(GL_UNPACK_SKIP_ROWS);
    unpack_skip_pixels_ = Get(GL_UNPACK_SKIP_PIXELS);
  } else {
    // Before version 3 there is a single framebuffer binding, so both fields take the same name
    // and the destructor uses the draw one.
    draw_framebuffer_ = read_framebuffer_ = Get(GL_FRAMEBUFFER_BINDING);
  }
  renderbuffer_ = Get(GL_RENDERBUFFER_BINDING);
  glGetIntegerv(GL_VIEWPORT, viewport_);
  glGetIntegerv(GL_SCISSOR_BOX, scissor_box_);
  program_ = Get(GL_CURRENT_PROGRAM);
  // Must be read before the loop below, which changes the active unit on each pass.
  active_unit_ = Get(GL_ACTIVE_TEXTURE);
  for (int i = 0; i < kUnits; ++i) {
    // The 2D binding belongs to the active unit, so a unit has to be selected before its binding
    // can be queried.
    glActiveTexture(GL_TEXTURE0 + i);
    textures_[i] = Get(GL_TEXTURE_BINDING_2D);
  }
  // The loop leaves the last unit selected; without this line, recording the state would itself
  // change it.
  glActiveTexture(static_cast<GLenum>(active_unit_));
  array_buffer_ = Get(GL_ARRAY_BUFFER_BINDING);
  element_buffer_ = Get(GL_ELEMENT_ARRAY_BUFFER_BINDING);
  blend_ = glIsEnabled(GL_BLEND);
  scissor_ = glIsEnabled(GL_SCISSOR_TEST);
  depth_ = glIsEnabled(GL_DEPTH_TEST);
  cull_ = glIsEnabled(GL_CULL_FACE);
  blend_src_rgb_ = Get(GL_BLEND_SRC_RGB);
  blend_dst_rgb_ = Get(GL_BLEND_DST_RGB);
  blend_src_alpha_ = Get(GL_BLEND_SRC_ALPHA);
  blend_dst_alpha_ = Get(GL_BLEND_DST_ALPHA);
  blend_eq_rgb_ = Get(GL_BLEND_EQUATION_RGB);
  blend_eq_alpha_ = Get(GL_BLEND_EQUATION_ALPHA);
  unpack_alignment_ = Get(GL_UNPACK_ALIGNMENT);
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_color_);
}

GLHostStateScope::~GLHostStateScope() {
  // Object names mean something only in their own context. With another one current, these calls
  // would bind unrelated objects there, so nothing is touched.
  if (!context_ || eglGetCurrentContext() != context_)
    return;
  if (es3_) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER,
                      Alive(glIsFramebuffer, draw_framebuffer_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER,
                      Alive(glIsFramebuffer, read_framebuffer_));
    glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row_length_);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, unpack_skip_rows_);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, unpack_skip_pixels_);
    // The element buffer belongs to the vertex array: bound after it.
    glBindVertexArray(Alive(glIsVertexArray, vertex_array_));
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER,
                      Alive(glIsFramebuffer, draw_framebuffer_));
  }
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, Alive(glIsBuffer, element_buffer_));
  glBindBuffer(GL_ARRAY_BUFFER, Alive(glIsBuffer, array_buffer_));
  glBindRenderbuffer(GL_RENDERBUFFER, Alive(glIsRenderbuffer, renderbuffer_));
  glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
  glScissor(scissor_box_[0], scissor_box_[1], scissor_box_[2], scissor_box_[3]);
  glUseProgram(Alive(glIsProgram, program_));
  for (int i = 0; i < kUnits; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, Alive(glIsTexture, textures_[i]));
  }
  // Comes after the loop for the same reason as in the constructor: the rebinding ends on the last
  // unit.
  glActiveTexture(static_cast<GLenum>(active_unit_));
  Switch(GL_BLEND, blend_);
  Switch(GL_SCISSOR_TEST, scissor_);
  Switch(GL_DEPTH_TEST, depth_);
  Switch(GL_CULL_FACE, cull_);
  glBlendFuncSeparate(blend_src_rgb_, blend_dst_rgb_, blend_src_alpha_,
                      blend_dst_alpha_);
  glBlendEquationSeparate(blend_eq_rgb_, blend_eq_alpha_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment_);
  glClearColor(clear_color_[0], clear_color_[1], clear_color_[2],
               clear_color_[3]);
}

}  // namespace marlo_fx
