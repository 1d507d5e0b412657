/*
 * Checks plane layouts, sampler names, texture binding and aspect-fill matrices against a live GL
 * context. Most cases build a one-cell mesh and a grey frame in memory, run Update and then read
 * back the layout, the mesh's right-hand u or the GL uniform. One case feeds a padded pixel buffer
 * through YUVTextureIOS, and the last checks TextureSource without the GL fixture.
 */
#include "render/yuv_texture.h"

#include <cmath>
#include <cstring>

#include "core/duv_video_frame.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"
#include "render/grid_mesh.h"
#include "render/shader_program.h"
#include "render/testing/gl_test.h"
#include "render/texture_source.h"
#include "render/yuv_texture_ios.h"

namespace avcore {
namespace {

using testing::GlTest;

constexpr float kYuvPi = 3.14159265358979f;

// Positions and texture coordinates are filled in before Build, so tests get a finished mesh that
// Update can change.
GridMesh SingleCell() {
  GridMesh mesh(1, false, 1, -10.0f);
  mesh.BuildPositions();
  mesh.BuildTexCoords();
  mesh.Build();
  return mesh;
}

float RightU(GridMesh& mesh) {
  // Each vertex has two floats, so index 4 is the u of vertex 2, one of the right-hand vertices
  // that SetMeshRightU moves.
  return mesh.tex_coords()[2 * 2];
}

std::unique_ptr<duv::VideoFrame> MemoryFrame(int width,
                                             int height,
                                             ImageFormat format,
                                             int rotation = 0) {
  // The defaults suit I420: for a width of 640 the rows are 640, 320 and 320. NV12 and NV21
  // interleave both chroma values in one plane, so its row is as long as the luma row. For RGBA
  // and BGRA the stride counts pixels, not bytes.
  int32_t strides[4] = {width, width / 2, width / 2, 0};
  if (format == kImageFormatNV12 || format == kImageFormatNV21)
    strides[1] = width;
  if (format == kImageFormatRGBA || format == kImageFormatBGRA)
    strides[1] = strides[2] = strides[3] = width;
  auto frame = std::make_unique<duv::VideoFrame>(width, height, strides, format,
                                                 0, rotation);
  // Gives the planes defined contents; the tests look at layouts and matrices, not at colours.
  memset(frame->data, 128, static_cast<size_t>(frame->size));
  return frame;
}

class YuvTextureTest : public GlTest {};

TEST_F(YuvTextureTest, I420PlanesAndFullU) {
  YUVTexture texture(0);
  GridMesh mesh = SingleCell();
  // -1 marks a texture that has not taken a frame yet.
  EXPECT_EQ(-1, texture.GetFormat());
  auto frame = MemoryFrame(640, 360, kImageFormatI420);
  EXPECT_EQ(1, texture.Update(*frame, &mesh));
  const auto& l = texture.layout();
  ASSERT_EQ(3, l.count);
  EXPECT_EQ(640, l.widths[0]);
  EXPECT_EQ(360, l.heights[0]);
  // I420 halves the chroma planes both ways: 640x360 becomes 320x180.
  EXPECT_EQ(320, l.widths[1]);
  EXPECT_EQ(180, l.heights[1]);
  EXPECT_EQ(320, l.widths[2]);
  EXPECT_EQ(180, l.heights[2]);
  EXPECT_EQ("uTxtV", l.samplers[2]);
  EXPECT_FLOAT_EQ(1.0f, RightU(mesh));
  EXPECT_EQ(kImageFormatI420, texture.GetFormat());
}

TEST_F(YuvTextureTest, SamplerNamesBySet) {
  YuvPlaneLayout layout;
  // One layout object is reused throughout, so each successful call must overwrite what the
  // previous one left.
  ASSERT_TRUE(DerivePlaneLayout(kImageFormatNV12, 64, 32, 2, false, &layout));
  EXPECT_EQ("uTxtY2", layout.samplers[0]);
  EXPECT_EQ("uTxtUV2", layout.samplers[1]);
  EXPECT_EQ(32, layout.widths[1]);
  // The U and V pair of a texel travels as luminance and alpha, so the 64-pixel-wide picture needs
  // a chroma plane of 32 texels.
  EXPECT_EQ(static_cast<uint32_t>(GL_LUMINANCE_ALPHA), layout.pixel_formats[1]);
  ASSERT_TRUE(DerivePlaneLayout(kImageFormatBGRA, 64, 32, 3, true, &layout));
  // The single-plane sampler keeps its plain name even for set 3, unlike the planar ones.
  EXPECT_EQ("uSrc", layout.samplers[0]);
  EXPECT_EQ(static_cast<uint32_t>(GL_BGRA_EXT), layout.pixel_formats[0]);
  ASSERT_TRUE(DerivePlaneLayout(kImageFormatJ444, 64, 32, 1, false, &layout));
  // J444 does not subsample, so its chroma planes are as wide as the luma plane.
  EXPECT_EQ(64, layout.widths[2]);
  EXPECT_EQ("uTxtU1", layout.samplers[1]);
  // YV12 has no layout here. The 64 checked next is left from the J444 call, which shows that a
  // refusal writes nothing.
  EXPECT_FALSE(DerivePlaneLayout(kImageFormatYV12, 64, 32, 0, false, &layout));
  EXPECT_EQ(64, layout.widths[2]);  // unchanged
}

// A new format at the same size re-derives the layout instead of
// re-uploading through the old one.
TEST_F(YuvTextureTest, FormatChangeAtSameSizeReDerivesLayout) {
  // The size stays at 64x32 throughout, so a check on the size alone would miss the change and
  // keep two planes for RGBA.
  YUVTexture texture(0);
  GridMesh mesh = SingleCell();
  auto nv12 = MemoryFrame(64, 32, kImageFormatNV12);
  ASSERT_EQ(1, texture.Update(*nv12, &mesh));
  EXPECT_EQ(2, texture.layout().count);
  auto rgba = MemoryFrame(64, 32, kImageFormatRGBA);
  ASSERT_EQ(1, texture.Update(*rgba, &mesh));
  EXPECT_EQ(1, texture.layout().count);
  EXPECT_EQ(kImageFormatRGBA, texture.GetFormat());
  // Back again: two planes.
  ASSERT_EQ(1, texture.Update(*nv12, &mesh));
  EXPECT_EQ(2, texture.layout().count);
}

TEST_F(YuvTextureTest, FrameTooSmallForItsLayoutIsRefused) {
  YUVTexture texture(0);
  GridMesh mesh = SingleCell();
  // Claims a 64-pixel row but holds a 16x16 I420 picture.
  const int32_t strides[4] = {64, 8, 8, 0};
  // The buffer has 384 bytes, while 16 rows of 64 luma bytes alone would need 1024.
  auto* data = static_cast<uint8_t*>(malloc(16 * 16 * 3 / 2));
  duv::VideoFrame frame(data, 16 * 16 * 3 / 2, 16, 16, strides,
                        kImageFormatI420, 0, 0);
  EXPECT_EQ(-1, texture.Update(frame, &mesh));
  // The refusal comes before any state changes, so the format still reads as unset.
  EXPECT_EQ(-1, texture.GetFormat());
}

TEST_F(YuvTextureTest, BindPointsSamplersAtUnits) {
  YUVTexture texture(0);
  ShaderRegistry registry;
  ShaderProgram* program = registry.GetProgram("pI420");
  ASSERT_TRUE(program);
  // Nothing has been uploaded yet, so there is nothing to bind.
  EXPECT_EQ(-1, texture.Bind(program, GL_TEXTURE0));
  GridMesh mesh = SingleCell();
  auto frame = MemoryFrame(32, 16, kImageFormatI420);
  texture.Update(*frame, &mesh);
  // Uniforms are set on the program in use, so it must be active before Bind.
  program->Use();
  // The three planes take units 2, 3 and 4, and the result names the next free one, GL_TEXTURE5.
  EXPECT_EQ(static_cast<int32_t>(GL_TEXTURE2 + 3),
            texture.Bind(program, GL_TEXTURE2));
  GLint unit = -1;
  glGetUniformiv(program->program(),
                 glGetUniformLocation(program->program(), "uTxtV"), &unit);
  // V is plane 2, counted from unit 2.
  EXPECT_EQ(4, unit);
  program->Unuse();
  registry.DeleteAll();
}

TEST_F(YuvTextureTest, PaddedBgraPixelBufferCropsU) {
  platform::CVPixelBufferAttributes attributes;
  // A row of 720 pixels takes 2880 bytes, which rounds up to 3072, or 768 pixels. The texture
  // covers the padding too, so the visible part ends at 720 / 768 = 0.9375.
  attributes.bytes_per_row_alignment = 512;
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(
          720, 16, platform::kCVPixelFormatType_32BGRA, &attributes, &buffer));
  ASSERT_EQ(3072u, platform::CVPixelBufferGetBytesPerRow(buffer));
  const int32_t strides[4] = {768, 0, 0, 0};
  duv::VideoFrame frame(buffer, 720, 16, kImageFormatBGRA, strides, 0, 0);
  YUVTextureIOS texture(0);
  GridMesh mesh = SingleCell();
  EXPECT_EQ(0, texture.Update(frame, &mesh));
  EXPECT_EQ(768, texture.layout().widths[0]);
  EXPECT_FLOAT_EQ(0.9375f, RightU(mesh));
  EXPECT_EQ(kImageFormatBGRA, texture.GetFormat());

  // No pixel buffer, or a format the cache path does not take: refused.
  auto memory = MemoryFrame(16, 16, kImageFormatI420);
  EXPECT_EQ(-1, texture.Update(*memory, &mesh));
}

TEST_F(YuvTextureTest, CutModeFillsAfterRotation) {
  struct Case {
    int rotation;
    float target;
    float expected_sx;  // horizontal crop; 1 = none
    float expected_sy;
  };
  // A 9:16 target shows 0.5625 / 1.7778, about 0.316, of the unrotated width. A square one shows
  // 0.5625 of the height once the picture is turned.
  const Case kCases[] = {
      // Equal aspects: nothing cropped.
      {0, 16.0f / 9, 1.0f, 1.0f},
      // Turned by 90 the 16:9 picture counts as 9:16.
      {90, 9.0f / 16, 1.0f, 1.0f},
      {0, 9.0f / 16, (9.0f / 16) / (16.0f / 9), 1.0f},
      {90, 1.0f, 1.0f, (9.0f / 16) / 1.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.rotation << " " << c.target);
    YUVTexture texture(0);
    GridMesh mesh = SingleCell();
    // 64x36 is exactly 16:9, so the expected crops carry no rounding from the frame size.
    auto frame = MemoryFrame(64, 36, kImageFormatI420, c.rotation);
    ASSERT_EQ(1, texture.Update(*frame, &mesh));
    Mat4 out;
    TextureScale scale;
    ASSERT_TRUE(texture.CutMode(&out, &scale, c.target, 0.5f));
    EXPECT_EQ(1, scale.flag);
    // Rebuilds the matrix step by step: undo the rotation, move to the centred crop, shrink to it,
    // then flip. The crop therefore applies to the turned picture; for sy = 0.5625 the offset is
    // 0.21875.
    Mat4 expected = RotationTextureMatrix(c.rotation);
    expected.Translate((1 - c.expected_sx) * 0.5f, (1 - c.expected_sy) * 0.5f,
                       0);
    expected.Scale(c.expected_sx, c.expected_sy, 1);
    // A half turn about the x axis, taken at v = 0.5, flips the picture without moving it out of
    // the texture.
    expected.Translate(0, 0.5f, 0);
    expected.Rotate(kYuvPi, 1, 0, 0);
    expected.Translate(0, -0.5f, 0);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(expected[i], out[i], 1e-4) << i;
  }
  // Without a frame there is no plane size to take an aspect from.
  YUVTexture empty(0);
  Mat4 out;
  TextureScale scale;
  EXPECT_FALSE(empty.CutMode(&out, &scale, 1.0f, 0.5f));
}

TEST(TextureSourceTest, FitNeedsAnAspect) {
  TextureSource source;
  Mat4 out;
  // A recognisable translation shows whether a refused Fit touched the matrix; element 12 holds
  // the x offset.
  out.Translate(3, 0, 0);
  EXPECT_FALSE(source.Fit(&out, 1.0f));
  EXPECT_FLOAT_EQ(3.0f, out[12]);
  source.SetFit(2.0f, 0.0f);
  ASSERT_TRUE(source.Fit(&out, 1.0f));
  // A 2:1 picture in a square: half the width shown, from the left.
  EXPECT_FLOAT_EQ(0.5f, out[0]);
  EXPECT_FLOAT_EQ(1.0f, out[5]);
  // The old offset of 3 is gone, so Fit replaces the matrix instead of multiplying onto it.
  EXPECT_FLOAT_EQ(0.0f, out[12]);
  source.SetBiPlanar(5, 6);
  EXPECT_EQ("uTxtUV", source.sampler(1));
  // Going back to one texture must also drop the second plane and the bi-planar sampler names.
  source.SetSingle(7);
  EXPECT_EQ(1, source.count());
  EXPECT_EQ("uSrc", source.sampler(0));
}

}  // namespace
}  // namespace avcore
