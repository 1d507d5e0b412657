// Views that draw content of their own: application textures (adapt), a
// PNG file or an RGBA bitmap (image), a bitmap over coloured vertices
// (particle) and video frames (video).
#ifndef RENDER_CONTENT_VIEWS_H_
#define RENDER_CONTENT_VIEWS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "render/texture_source.h"
#include "render/view.h"
#include "render/yuv_texture.h"

namespace avcore {

class YUVTextureIOS;

class AdaptView : public View {
 public:
  AdaptView(int32_t id, int32_t layer);

  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;
  bool fixAspect() override;

  bool preview() const { return preview_; }
  const TextureSource& source() const { return source_; }

 private:
  bool preview_ = false;
  TextureSource source_;
};

class ImageView : public View {
 public:
  ImageView(int32_t id, int32_t layer, int32_t cells = 1);
  ~ImageView() override;

  void onSizeChanged() override;
  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;
  bool fixAspect() override;

  const std::string& path() const { return path_; }

 private:
  float ratio_ = 0.0f;
  float anchor_ = 0.0f;
  std::string path_;
  // The texture this view made (a group may hand it another one).
  int32_t own_texture_ = -1;
};

class ParticleView : public View {
 public:
  ParticleView(int32_t id, int32_t layer);
  ~ParticleView() override;

  void onSizeChanged() override;
  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;

 private:
  int32_t own_texture_ = -1;
};

class VideoView : public View {
 public:
  VideoView(int32_t id, int32_t layer);
  ~VideoView() override;

  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;
  bool fixAspect() override;

  // The colour program of a frame format (null for formats without one).
  static const char* ProgramName(int32_t format);
  // The name of the program in use ("" before the first draw).
  const std::string& program_name() const { return program_name_; }
  const YUVTexture& memory_texture() const { return yuv_; }

 private:
  void SetFrame(const duv::VideoFrame& frame);
  int32_t ActiveFormat() const;

  YUVTexture yuv_;
  std::unique_ptr<YUVTextureIOS> yuv_ios_;
  int32_t last_width_ = -1;
  int32_t last_height_ = -1;
  int32_t last_rotation_ = -1;
  uint32_t vertex_buffer_ = 0;
  uint32_t texcoord_buffer_ = 0;
  // The right-hand u the texture-coordinate buffer holds.
  float buffered_u_ = -1.0f;
  bool pixel_buffer_path_ = false;
  int32_t last_format_ = 8;
  bool flip_applied_ = false;
  // The format the program was picked for.
  int32_t program_format_ = -1;
  bool program_video_range_ = false;
  std::string program_name_;
};

}  // namespace avcore

#endif  // RENDER_CONTENT_VIEWS_H_
