/*
 * Keeps one or two texture names with their sampler names, binds each to the unit of its index and
 * works out the aspect-fill matrix, so a texture setter must run before Bind and SetFit before
 * Fit.
 */
#include "render/texture_source.h"

#include "render/gl_headers.h"
#include "render/shader_program.h"
#include "render/yuv_texture.h"

namespace avcore {

void TextureSource::SetSingle(uint32_t texture) {
  textures_[0] = texture;
  textures_[1] = 0;
  // With a count of 1 Bind stops after unit 0 and leaves the cleared second slot alone.
  count_ = 1;
  samplers_[0] = "uSrc";
  samplers_[1].clear();
}

void TextureSource::SetBiPlanar(uint32_t y_texture, uint32_t uv_texture) {
  textures_[0] = y_texture;
  textures_[1] = uv_texture;
  count_ = 2;
  samplers_[0] = "uTxtY";
  samplers_[1] = "uTxtUV";
}

void TextureSource::SetExternal(bool) {
  target_ = GL_TEXTURE_2D;
}

void TextureSource::SetFit(float aspect, float offset) {
  aspect_ = aspect;
  offset_ = offset;
}

void TextureSource::SetFitMatrix(const float matrix[16]) {
  matrix_.Set(matrix);
}

void TextureSource::Bind(ShaderProgram* program) {
  for (int i = 0; i < count_; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(target_, textures_[i]);
    program->SetUniformInt(samplers_[i].c_str(), i);
  }
}

bool TextureSource::Fit(Mat4* out, float target_aspect) const {
  if (aspect_ <= 0.0f)
    return false;
  AspectFillMatrix(matrix_, aspect_, target_aspect, offset_, false, out);
  return true;
}

}  // namespace avcore
