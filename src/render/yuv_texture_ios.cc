/*
 * Wraps the planes of a frame's pixel buffer as GL textures and prepares them for drawing. Update
 * reads the buffer's type and size, derives the plane layout through SetFormat, drops the previous
 * frame's wrappers and makes new ones from the cache. Bind and CutMode then work from what the
 * last Update stored, so both return failure until a frame has been taken.
 */
#include "render/yuv_texture_ios.h"

#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "platform/gl/eagl_context.h"
#include "render/gl_headers.h"
#include "render/grid_mesh.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kYuvTextureIosTag[] = "render_service";

}  // namespace

// The cache is tied to the context current here. If it cannot be made the object still works:
// Update leaves its texture names at 0 and Bind returns -1.
YUVTextureIOS::YUVTextureIOS(int32_t set_index) : set_index_(set_index) {
  const platform::CVReturn status = platform::CVOpenGLESTextureCacheCreate(
      nullptr, platform::EAGLContext::currentContext(), nullptr, &cache_);
  if (status != platform::kCVReturnSuccess) {
    DUV_LOGE(kYuvTextureIosTag, "Error at CVOpenGLESTextureCacheCreate %d!",
             status);
    cache_ = nullptr;
  }
}

YUVTextureIOS::~YUVTextureIOS() {
  // The plane wrappers came from the cache, so they go before it.
  ReleaseTextures();
  if (cache_)
    platform::CFRelease(cache_);
}

void YUVTextureIOS::ReleaseTextures() {
  for (auto& plane : planes_) {
    if (plane)
      platform::CFRelease(plane);
    // Nulling makes a second release, such as the destructor's after Update's, harmless.
    plane = nullptr;
  }
}

void YUVTextureIOS::SetFormat(int32_t format, int32_t w0, int32_t h0) {
  if (!DerivePlaneLayout(format, w0, h0, set_index_, true, &layout_))
    DUV_LOGE(kYuvTextureIosTag, "not supported format");
}

int YUVTextureIOS::Update(const duv::VideoFrame& frame, GridMesh* mesh) {
  platform::CVPixelBufferRef buffer = frame.pixel_buffer;
  if (!buffer)
    return -1;
  const platform::OSType type =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  const int32_t width =
      static_cast<int32_t>(platform::CVPixelBufferGetWidth(buffer));
  const int32_t height =
      static_cast<int32_t>(platform::CVPixelBufferGetHeight(buffer));
  int32_t format;
  int32_t row_length;
  if (type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
      type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange) {
    format = kImageFormatNV12;
    // The bi-planar path takes the visible width as the row length, so its u runs to 1.
    row_length = width;
  } else if (type == platform::kCVPixelFormatType_32BGRA) {
    // BGRA has 4 bytes a pixel, so a 3072-byte row is 768 pixels wide, padding included.
    format = kImageFormatBGRA;
    row_length =
        static_cast<int32_t>(platform::CVPixelBufferGetBytesPerRow(buffer) / 4);
  } else {
    return -1;
  }
  if (row_length <= 0 || height <= 0)
    return -1;
  video_range_ =
      type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  // rotation_ starts at -1, so a first frame with rotation 0 still gets its matrix built.
  if (frame.rotation != rotation_) {
    rotation_ = frame.rotation;
    if (rotation_ != 0)
      DUV_LOGI(kYuvTextureIosTag, "adjust display for native rotation %d",
               rotation_);
    matrix_ = RotationTextureMatrix(rotation_);
  }
  SetFormat(format, row_length, height);
  // With 720 visible pixels in a 768-pixel row the right edge is at u = 0.9375.
  SetMeshRightU(mesh, static_cast<float>(width) / row_length);
  width_ = width;
  ReleaseTextures();
  // Released textures hold their pixel buffers until the cache is flushed:
  // without a flush per frame every camera frame would stay alive.
  if (cache_)
    platform::CVOpenGLESTextureCacheFlush(cache_, 0);
  for (int i = 0; i < layout_.count; ++i) {
    // The name stays 0 when the cache or this plane's wrapper is missing, so no name of a released
    // texture lingers.
    textures_[i] = 0;
    if (!cache_)
      continue;
    const platform::CVReturn status =
        platform::CVOpenGLESTextureCacheCreateTextureFromImage(
            cache_, buffer, nullptr, GL_TEXTURE_2D,
            static_cast<int32_t>(layout_.internal_formats[i]),
            layout_.widths[i], layout_.heights[i], layout_.pixel_formats[i],
            GL_UNSIGNED_BYTE, static_cast<size_t>(i), &planes_[i]);
    if (status != platform::kCVReturnSuccess || !planes_[i]) {
      planes_[i] = nullptr;
      continue;
    }
    textures_[i] = platform::CVOpenGLESTextureGetName(planes_[i]);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // The default minifying filter wants mipmaps, which these textures lack, and GLES 2 needs
    // clamping for sizes that are not powers of two.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  // Refused buffers return earlier, so they leave the previous format in place.
  format_ = format;
  return 0;
}

int32_t YUVTextureIOS::Bind(ShaderProgram* program, uint32_t first) {
  if (textures_[0] == 0 || layout_.count == 0)
    return -1;
  for (int i = 0; i < layout_.count; ++i) {
    glActiveTexture(first + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // The sampler takes a unit number, not the enum: with first = GL_TEXTURE2, plane 1 gets 3.
    program->SetUniformInt(layout_.samplers[i].c_str(),
                           static_cast<int32_t>(i + (first - GL_TEXTURE0)));
  }
  return static_cast<int32_t>(first + layout_.count);
}

bool YUVTextureIOS::CutMode(Mat4* out,
                            TextureScale* scale,
                            float target_aspect,
                            float offset) {
  if (layout_.widths[0] == 0 || layout_.heights[0] == 0)
    return false;
  // Row padding must not count towards the aspect: 720 visible of 768 gives 720 / height.
  const int32_t visible =
      width_ > 0 && width_ < layout_.widths[0] ? width_ : layout_.widths[0];
  const float s = static_cast<float>(visible) / layout_.heights[0];
  if (s <= 0)
    return false;
  AspectFillMatrix(matrix_, s, target_aspect, offset, true, out);
  scale->x = scale->y = 1.0f;
  scale->flag = 1;
  return true;
}

}  // namespace avcore
