// The textures an adapt view draws: one RGBA texture or a Y and a UV
// texture handed in by the application, with their sampler names and the
// aspect-fill placement of the content.
#ifndef RENDER_TEXTURE_SOURCE_H_
#define RENDER_TEXTURE_SOURCE_H_

#include <cstdint>
#include <string>

#include "render/mat4.h"

namespace avcore {

class ShaderProgram;

class TextureSource {
 public:
  void SetSingle(uint32_t texture);
  void SetBiPlanar(uint32_t y_texture, uint32_t uv_texture);
  // Both values keep GL_TEXTURE_2D: external textures are sampled as 2D.
  void SetExternal(bool external);
  void SetFit(float aspect, float offset);
  void SetFitMatrix(const float matrix[16]);
  // Texture i on unit i with its sampler.
  void Bind(ShaderProgram* program);
  // Aspect fill into `target_aspect`; false (nothing changed) while the
  // content aspect is not positive.
  bool Fit(Mat4* out, float target_aspect) const;

  int32_t count() const { return count_; }
  uint32_t texture(int i) const { return textures_[i]; }
  const std::string& sampler(int i) const { return samplers_[i]; }
  uint32_t target() const { return target_; }

 private:
  uint32_t textures_[2] = {0, 0};
  int32_t count_ = 0;
  std::string samplers_[2];
  uint32_t target_ = 0x0DE1;  // GL_TEXTURE_2D
  float aspect_ = 0.0f;
  float offset_ = 0.0f;
  Mat4 matrix_;
};

}  // namespace avcore

#endif  // RENDER_TEXTURE_SOURCE_H_
