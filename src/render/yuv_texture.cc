/*
 * Turns a video frame in memory into GL textures, one for each plane, and works out the texture
 * matrix that crops the picture to a target's shape. An image format first becomes a plane layout
 * (sizes, GL formats, sampler names), and checking, uploading and binding all follow that layout.
 * Update comes first: it fills the textures, layout and rotation matrix that Bind and CutMode
 * read, and those two report failure while there is nothing to use. A frame like the last one only
 * has its pixels replaced, while a change of size, format or row length makes the textures anew.
 */
#include "render/yuv_texture.h"

#include <cmath>
#include <cstdint>

#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"
#include "render/grid_mesh.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kYuvTextureTag[] = "YUVText";
constexpr float kPi = 3.14159265358979f;

// Set 0 keeps the bare name and later sets add their digit, so set 2 gives uTxtY2 and one shader
// can sample several pictures.
std::string Sampler(const char* base, int32_t set_index) {
  std::string name = base;
  if (set_index > 0)
    name += static_cast<char>('0' + set_index);
  return name;
}

int BytesPerTexel(uint32_t pixel_format) {
  switch (pixel_format) {
    case GL_LUMINANCE_ALPHA:
      return 2;
    case GL_RGB:
      return 3;
    case GL_RGBA:
    case GL_BGRA_EXT:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

// Builds the layout in a local and copies it out only for a known format, so on false the caller's
// layout is unchanged. Widths are in texels, not bytes.
bool DerivePlaneLayout(int32_t format,
                       int32_t w0,
                       int32_t h0,
                       int32_t set_index,
                       bool bgra_pixel_format,
                       YuvPlaneLayout* layout) {
  YuvPlaneLayout l;
  l.widths[0] = w0;
  l.heights[0] = h0;
  switch (format) {
    case kImageFormatRGB24:
    case kImageFormatBGR24:
      l.count = 1;
      l.internal_formats[0] = l.pixel_formats[0] = GL_RGB;
      l.samplers[0] = "uSrc";
      break;
    case kImageFormatBGRA:
      l.count = 1;
      l.internal_formats[0] = GL_RGBA;
      // Without the flag, BGRA bytes go up labelled as RGBA, so a shader samples red and blue
      // exchanged.
      l.pixel_formats[0] = bgra_pixel_format ? GL_BGRA_EXT : GL_RGBA;
      l.samplers[0] = "uSrc";
      break;
    case kImageFormatRGBA:
      l.count = 1;
      l.internal_formats[0] = l.pixel_formats[0] = GL_RGBA;
      l.samplers[0] = "uSrc";
      break;
    case kImageFormatI420:
    case kImageFormatJ420:
    case kImageFormatJ444:
    case kImageFormatI444: {
      const bool full =
          format == kImageFormatJ444 || format == kImageFormatI444;
      l.count = 3;
      for (int i = 0; i < 3; ++i)
        l.internal_formats[i] = l.pixel_formats[i] = GL_LUMINANCE;
      for (int i = 1; i < 3; ++i) {
        // Halving rounds down: a luma width of 5 gives 2 chroma texels.
        l.widths[i] = full ? w0 : w0 / 2;
        l.heights[i] = full ? h0 : h0 / 2;
      }
      l.samplers[0] = Sampler("uTxtY", set_index);
      l.samplers[1] = Sampler("uTxtU", set_index);
      l.samplers[2] = Sampler("uTxtV", set_index);
      break;
    }
    case kImageFormatNV21:
    case kImageFormatNV12:
    case kImageFormatNV21Alt:
      l.count = 2;
      l.internal_formats[0] = l.pixel_formats[0] = GL_LUMINANCE;
      // Each chroma pair is one texel, its first byte sampled as r, g and b and its second as
      // alpha. NV12 and NV21 share this layout, so whoever reads the sampler must know which of U
      // and V comes first.
      l.internal_formats[1] = l.pixel_formats[1] = GL_LUMINANCE_ALPHA;
      l.widths[1] = w0 / 2;
      l.heights[1] = h0 / 2;
      l.samplers[0] = Sampler("uTxtY", set_index);
      l.samplers[1] = Sampler("uTxtUV", set_index);
      break;
    default:
      return false;
  }
  *layout = l;
  return true;
}

Mat4 RotationTextureMatrix(int32_t rotation) {
  Mat4 m;
  if (rotation != 0) {
    // The turn is about the middle of the texture square, not its corner, so quarter turns keep
    // coordinates within 0 to 1.
    m.Translate(0.5f, 0.5f, 0.0f);
    m.Rotate(-static_cast<float>(rotation) * kPi / 180.0f, 0.0f, 0.0f, 1.0f);
    m.Translate(-0.5f, -0.5f, 0.0f);
  }
  return m;
}

void AspectFillMatrix(const Mat4& texture_matrix,
                      float source_aspect,
                      float target_aspect,
                      float offset,
                      bool flip,
                      Mat4* out) {
  // Sending the aspect through the matrix makes a quarter turn swap its sides; fabs drops the
  // signs the rotation brings in.
  const Mat4::Point p = texture_matrix.TransformPoint(source_aspect, 1.0f, 0);
  const float d = std::fabs(p.x / p.y);
  float sx = 1.0f;
  float sy = 1.0f;
  float tx = 0.0f;
  float ty = 0.0f;
  if (target_aspect < d) {
    // A 16:9 source on a square target keeps 1 / 1.778 = 0.5625 of the width. The other 0.4375 is
    // shared out by offset: 0 crops one side only, 0.5 crops both equally.
    sx = target_aspect / d;
    tx = (1.0f - sx) * offset;
  } else {
    sy = d / target_aspect;
    ty = (1.0f - sy) * offset;
  }
  Mat4 m;
  m.Copy(texture_matrix);
  m.Translate(tx, ty, 0.0f);
  m.Scale(sx, sy, 1.0f);
  if (flip) {
    // A half turn about the X axis through v = 0.5 sends v to 1 - v.
    m.Translate(0.0f, 0.5f, 0.0f);
    m.Rotate(kPi, 1.0f, 0.0f, 0.0f);
    m.Translate(0.0f, -0.5f, 0.0f);
  }
  out->Copy(m);
}

void SetMeshRightU(GridMesh* mesh, float u) {
  if (!mesh)
    return;
  auto& tc = mesh->tex_coords();
  // Third, fifth and sixth vertex of the six.
  for (int v : {2, 4, 5}) {
    if (static_cast<size_t>(v * 2) < tc.size())
      tc[v * 2] = u;
  }
}

YUVTexture::YUVTexture(int32_t set_index) : set_index_(set_index) {}

YUVTexture::~YUVTexture() {
  DeleteTextures();
}

// The count comes from the current layout, so this must run before the layout is replaced. A zero
// first name then marks that no textures exist.
void YUVTexture::DeleteTextures() {
  if (layout_.count > 0 && textures_[0] != 0)
    GlUtil::DeleteTextures(textures_, layout_.count);
  textures_[0] = textures_[1] = textures_[2] = 0;
}

void YUVTexture::SetFormat(int32_t format, int32_t w0, int32_t h0) {
  if (!DerivePlaneLayout(format, w0, h0, set_index_, false, &layout_))
    DUV_LOGD(kYuvTextureTag, "not supported format");
}

int YUVTexture::Update(const duv::VideoFrame& frame, GridMesh* mesh) {
  DUV_LOGV(kYuvTextureTag, "yuv texture update %dx%d format %d", frame.width,
           frame.height, frame.format);
  // The stride counts texels here and becomes the texture width, padding included.
  const int32_t row_length = frame.strides[0];
  // Check the frame's memory against the layout it asks for before any
  // upload reads it.
  YuvPlaneLayout wanted;
  if (!frame.data || row_length <= 0 || frame.width <= 0 || frame.height <= 0 ||
      !DerivePlaneLayout(frame.format, row_length, frame.height, set_index_,
                         false, &wanted)) {
    DUV_LOGD(kYuvTextureTag, "not supported format");
    return -1;
  }
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int64_t offset = 0;
  for (int i = 0; i < wanted.count; ++i) {
    // NV12 with rows of 640 and height 480 needs 307200 bytes for Y and 320 * 240 * 2 = 153600 for
    // the chroma.
    const int64_t need = int64_t{wanted.widths[i]} * wanted.heights[i] *
                         BytesPerTexel(wanted.pixel_formats[i]);
    // Planes follow each other at the frame's plane sizes; a packed frame
    // keeps its whole picture in plane 0's place.
    const int64_t size =
        (wanted.count == 1) ? frame.size : frame.plane_sizes[i];
    // The plane must fit both its own slot and what is left of the frame. Failing here leaves the
    // earlier textures, layout and rotation as they were.
    if (need > size || offset + need > frame.size) {
      DUV_LOGE(kYuvTextureTag,
               "frame of %d bytes too small for format %d %dx%d", frame.size,
               frame.format, row_length, frame.height);
      return -1;
    }
    planes[i] = frame.data + offset;
    offset += frame.plane_sizes[i];
  }

  if (frame.rotation != rotation_) {
    rotation_ = frame.rotation;
    if (rotation_ != 0)
      DUV_LOGD(kYuvTextureTag, "adjust display for native rotation %d",
               rotation_);
    // Also rebuilt for rotation 0, which drops an earlier turn.
    matrix_ = RotationTextureMatrix(rotation_);
  }
  // A new size or format re-derives the layout: re-uploading with the old
  // one would read past the frame or draw garbage.
  bool create = textures_[0] == 0;
  // The row length is compared too, since padding can change while the visible width stays the
  // same.
  if (frame.width != width_ || frame.height != height_ ||
      frame.format != format_ || row_length != layout_.widths[0]) {
    width_ = frame.width;
    height_ = frame.height;
    DeleteTextures();
    create = true;
  }
  if (!create) {
    // Same layout as the textures were made with: only the pixels change.
    for (int i = 0; i < layout_.count; ++i) {
      GlUtil::ReplaceTexture(textures_[i], planes[i], layout_.widths[i],
                             layout_.heights[i], layout_.pixel_formats[i]);
    }
    return 1;
  }
  // The right edge of the visible picture: 720 pixels in rows of 768 give 0.9375. The mesh gets it
  // only when textures are made, not when pixels are replaced.
  const float x = static_cast<float>(frame.width) / row_length;
  DUV_LOGD(kYuvTextureTag, "format line size(%d) / width(%d) = %f", row_length,
           frame.width, x);
  SetFormat(frame.format, row_length, frame.height);
  SetMeshRightU(mesh, x);
  DUV_LOGD(kYuvTextureTag, "reallocYUV texture");
  for (int i = 0; i < layout_.count; ++i) {
    DUV_LOGD(kYuvTextureTag, "texture count %d", i);
    DUV_LOGD(kYuvTextureTag, "texture w %d h %d", layout_.widths[i],
             layout_.heights[i]);
    GlUtil::CreateTexture(&textures_[i], planes[i], layout_.pixel_formats[i],
                          layout_.widths[i], layout_.heights[i], 0);
  }
  format_ = frame.format;
  DUV_LOGD(kYuvTextureTag, "render create texture");
  return 1;
}

// Takes consecutive texture units from first and returns the next free one, so another picture can
// follow: GL_TEXTURE0 with three planes returns GL_TEXTURE3.
int32_t YUVTexture::Bind(ShaderProgram* program, uint32_t first) {
  if (textures_[0] == 0 || layout_.count == 0)
    return -1;
  for (int i = 0; i < layout_.count; ++i) {
    glActiveTexture(first + i);
    glBindTexture(GL_TEXTURE_2D, textures_[i]);
    // A sampler uniform holds the unit's index, not its enum.
    program->SetUniformInt(layout_.samplers[i].c_str(),
                           static_cast<int32_t>(i + (first - GL_TEXTURE0)));
  }
  return static_cast<int32_t>(first + layout_.count);
}

bool YUVTexture::CutMode(Mat4* out,
                         TextureScale* scale,
                         float target_aspect,
                         float offset) {
  DUV_LOGD(kYuvTextureTag, "yuv cut mode");
  if (layout_.widths[0] == 0 || layout_.heights[0] == 0)
    return false;
  // The visible width: texels past it are cropped by the mesh, so a padded
  // row must not widen the aspect.
  const int32_t visible =
      width_ > 0 && width_ < layout_.widths[0] ? width_ : layout_.widths[0];
  // With 720 visible of 768 and height 480 this is 1.5, not 1.6.
  const float s = static_cast<float>(visible) / layout_.heights[0];
  if (s <= 0)
    return false;
  AspectFillMatrix(matrix_, s, target_aspect, offset, true, out);
  // The matrix already holds the whole crop, so the scale stays at one.
  scale->x = scale->y = 1.0f;
  scale->flag = 1;
  return true;
}

}  // namespace avcore
