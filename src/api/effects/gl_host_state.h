// The GL state a host's context had when the effects engine was called on
// it, put back when the call returns: the engine draws on the host's
// context (the render stage's, or an application's) between the host's own
// draws, and the host does not re-bind anything afterwards.
#ifndef API_EFFECTS_GL_HOST_STATE_H_
#define API_EFFECTS_GL_HOST_STATE_H_

#include <stdint.h>

namespace marlo_fx {

class GLHostStateScope {
 public:
  // Records the state of the context current now (nothing without one).
  GLHostStateScope();
  // Restores it, when that context is still current.
  ~GLHostStateScope();
  GLHostStateScope(const GLHostStateScope&) = delete;
  GLHostStateScope& operator=(const GLHostStateScope&) = delete;

 private:
  static constexpr int kUnits = 8;

  void* context_ = nullptr;
  bool es3_ = false;
  int32_t draw_framebuffer_ = 0;
  int32_t read_framebuffer_ = 0;
  int32_t renderbuffer_ = 0;
  int32_t viewport_[4] = {};
  int32_t scissor_box_[4] = {};
  int32_t program_ = 0;
  int32_t active_unit_ = 0;
  int32_t textures_[kUnits] = {};
  int32_t array_buffer_ = 0;
  int32_t element_buffer_ = 0;
  int32_t vertex_array_ = 0;
  int32_t blend_ = 0;
  int32_t scissor_ = 0;
  int32_t depth_ = 0;
  int32_t cull_ = 0;
  int32_t blend_src_rgb_ = 0;
  int32_t blend_dst_rgb_ = 0;
  int32_t blend_src_alpha_ = 0;
  int32_t blend_dst_alpha_ = 0;
  int32_t blend_eq_rgb_ = 0;
  int32_t blend_eq_alpha_ = 0;
  int32_t unpack_alignment_ = 4;
  int32_t unpack_row_length_ = 0;
  int32_t unpack_skip_rows_ = 0;
  int32_t unpack_skip_pixels_ = 0;
  float clear_color_[4] = {};
};

}  // namespace marlo_fx

#endif  // API_EFFECTS_GL_HOST_STATE_H_
