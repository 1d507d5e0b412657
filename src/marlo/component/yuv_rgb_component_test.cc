// YUV to RGB and back on the headless context, against libyuv's 4:2:0
// converters and the conversion matrices evaluated in double precision.
#include "marlo/component/yuv_rgb_component.h"
#include "marlo/engine/image.h"

#include <libyuv/convert_argb.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/common.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/core_foundation.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {
namespace {

using platform::CVPixelBufferRef;

constexpr platform::OSType kYrVideo =
    platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
constexpr platform::OSType kYrFull =
    platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;

struct YrBufferDeleter {
  // Gives back the reference that creation handed out, so that a buffer is released however its
  // test ends.
  void operator()(platform::CVPixelBuffer* b) const {
    platform::CVPixelBufferRelease(b);
  }
};
using YrBuffer = std::unique_ptr<platform::CVPixelBuffer, YrBufferDeleter>;

// An NV12 buffer of `type`, with an optional YCbCr-matrix attachment.
YrBuffer YrNewNv12(int w, int h, platform::OSType type, const char* matrix) {
  CVPixelBufferRef b = nullptr;
  // A function that returns a value cannot use ASSERT, so a failed creation is recorded here and
  // the result is an empty pointer.
  EXPECT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferCreate(w, h, type, nullptr, &b));
  // Without an attachment ColorMatrixTypeOf has only the format to go by.
  if (b && matrix) {
    platform::CVBufferSetAttachment(
        b, platform::kCVImageBufferYCbCrMatrixKey, std::string(matrix),
        platform::kCMAttachmentMode_ShouldPropagate);
  }
  return YrBuffer(b);
}

// Copies tight planes into (or out of) a buffer's padded rows.
void YrPutPlane(CVPixelBufferRef b, size_t plane, const uint8_t* src, int row) {
  // `row` counts bytes, not pixels. A chroma row has 32 pairs of two bytes, so callers pass 64 for
  // both planes of a 64-wide buffer. The buffer's own rows may be longer, which is why each row is
  // copied by itself. The base address may be used only between lock and unlock.
  platform::CVPixelBufferLockBaseAddress(b, 0);
  auto* base = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(b, plane));
  const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(b, plane);
  const size_t rows = platform::CVPixelBufferGetHeightOfPlane(b, plane);
  for (size_t y = 0; y < rows; ++y)
    memcpy(base + y * stride, src + y * row, row);
  platform::CVPixelBufferUnlockBaseAddress(b, 0);
}

std::vector<uint8_t> YrGetPlane(CVPixelBufferRef b, size_t plane, int row) {
  // The read-only flag says that the pixels are not changed, and the unlock must carry the same
  // flag.
  platform::CVPixelBufferLockBaseAddress(b,
                                         platform::kCVPixelBufferLock_ReadOnly);
  auto* base = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(b, plane));
  const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(b, plane);
  const size_t rows = platform::CVPixelBufferGetHeightOfPlane(b, plane);
  // The result has no padding, so it can be compared with expected pixels byte by byte.
  std::vector<uint8_t> out(rows * row);
  for (size_t y = 0; y < rows; ++y)
    memcpy(&out[y * row], base + y * stride, row);
  platform::CVPixelBufferUnlockBaseAddress(
      b, platform::kCVPixelBufferLock_ReadOnly);
  return out;
}

// Records the uniforms a component sends.
class RecordingYUV2RGB : public YUV2RGBComponent {
 public:
  // Counts every send by name and then passes it on, so the component still draws properly.
  // SendYuvMatrix goes through this virtual call too, which is how repeated matrix uploads become
  // visible.
  void SetUniform(const UniformValue& value) override {
    ++sent[value.name()];
    // Only single floats are kept, such as the chroma-order flag and the luma offset; the
    // nine-float matrix is counted but not stored.
    if (value.byte_size() == sizeof(float))
      last[value.name()] = *reinterpret_cast<const float*>(value.data());
    YUV2RGBComponent::SetUniform(value);
  }
  std::map<std::string, int> sent;
  std::map<std::string, float> last;
};

TEST(YuvRgbMatrixTest, TypeFollowsFormatAndAttachment) {
  // The last two rows show the rule's edges: a BT.601 attachment leaves the full-range type at 2,
  // and BT.2020, though it is not BT.709, still ends as 3.
  struct YrCase {
    platform::OSType format;
    const char* matrix;
    int32_t type;
  } const kCases[] = {
      {kYrVideo, nullptr, 1},
      {kYrFull, nullptr, 2},
      {kYrVideo, platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2, 3},
      {kYrFull, platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2, 3},
      {kYrFull, platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4, 2},
      {kYrVideo, platform::kCVImageBufferYCbCrMatrix_ITU_R_2020, 3},
  };
  for (const YrCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.format) + (c.matrix ? c.matrix : " none"));
    YrBuffer b = YrNewNv12(16, 16, c.format, c.matrix);
    EXPECT_EQ(c.type, ColorMatrixTypeOf(b.get()));
  }
}

// Both sizes are even, so chroma is exactly 32 × 16, and they differ, so swapped width and height
// would show.
constexpr int kYrW = 64;
constexpr int kYrH = 32;

// The engine's device draws through a context that adopts the fixture's,
// so that pixel-buffer planes can be textures.
class MarloGlYuvRgbTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // The base SetUp may have skipped the test or failed, and then there is no engine to use. An
    // ASSERT there ends only the base function, not this one.
    if (IsSkipped() || HasFatalFailure())
      return;
    // Kept so that TearDown can make the fixture's own context current again.
    fixture_context_ = platform::EAGLContext::currentContext();
    context_ = CreateRef<ZephEAGLContext>(engine());
    ASSERT_EQ(0, context_->Create(fixture_context_, false));
    gl_device()->SetContext(context_);
    target_ = gl_device()->NewRenderTarget({kYrW, kYrH, 1}, 2);
  }
  void TearDown() override {
    // The target goes while the device still has the context it was made with. Then the device
    // lets go of that context and the fixture's becomes current again, as the base TearDown
    // expects. The engine is missing when SetUp was skipped.
    target_ = nullptr;
    if (engine()) {
      gl_device()->SetContext(nullptr);
      platform::EAGLContext::setCurrentContext(fixture_context_);
    }
    context_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  GLDevice* gl_device() {
    return static_cast<GLDevice*>(engine()->GetDevice().get());
  }

  // Draws the component into the RGBA target; rows bottom-up.
  std::vector<uint8_t> DrawRgba(RenderComponent* c) {
    // The pixels are read before End, while the target is still the one being drawn to.
    target_->Begin();
    c->Draw(Mat4::Identity());
    std::vector<uint8_t> out = ReadRgba(kYrW, kYrH);
    target_->End();
    return out;
  }

  std::shared_ptr<platform::EAGLContext> fixture_context_;
  SharedRef<ZephEAGLContext> context_;
  SharedRef<RHIRenderTarget> target_;
};

// A picture with gradients in the top half and noise below.
struct YrPicture {
  std::vector<uint8_t> y, u, v;
  YrPicture() : y(kYrW * kYrH), u(kYrW * kYrH / 4), v(kYrW * kYrH / 4) {
    // The fixed seed gives every test the same picture, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int r = 0; r < kYrH; ++r) {
      // The gradient stays within a byte: the last column gives 16 + 63 × 3 = 205. The noise below
      // covers all values, also ones outside the video range, so clipping is tested as well.
      for (int c = 0; c < kYrW; ++c)
        y[r * kYrW + c] = r < kYrH / 2 ? 16 + c * 3 : rng() & 255;
    }
    for (int r = 0; r < kYrH / 2; ++r) {
      for (int c = 0; c < kYrW / 2; ++c) {
        // Chroma rows are 32 wide. The gradients run against each other, U from 16 up to 233 and V
        // from 240 down to 23, so exchanged planes give clearly different colours.
        const int i = r * kYrW / 2 + c;
        u[i] = r < kYrH / 4 ? 16 + c * 7 : rng() & 255;
        v[i] = r < kYrH / 4 ? 240 - c * 7 : rng() & 255;
      }
    }
  }
  // False gives U first, as in NV12, and true gives V first, as in NV21.
  std::vector<uint8_t> Interleaved(bool vu) const {
    std::vector<uint8_t> out(u.size() * 2);
    for (size_t i = 0; i < u.size(); ++i) {
      out[2 * i] = vu ? v[i] : u[i];
      out[2 * i + 1] = vu ? u[i] : v[i];
    }
    return out;
  }
};

// libyuv's RGBA for a matrix type, with rows in memory order.
std::vector<uint8_t> YrReference(const YrPicture& p, int32_t type) {
  std::vector<uint8_t> bgra(kYrW * kYrH * 4);
  // The three converters share one signature: I420 stands for BT.601 video range, J420 for full
  // range and H420 for BT.709 video range.
  auto convert = type == 1   ? libyuv::I420ToARGB
                 : type == 2 ? libyuv::J420ToARGB
                             : libyuv::H420ToARGB;
  convert(p.y.data(), kYrW, p.u.data(), kYrW / 2, p.v.data(), kYrW / 2,
          bgra.data(), kYrW * 4, kYrW, kYrH);
  // What libyuv calls ARGB lies in memory as B, G, R, A, so swapping the first and third byte
  // gives RGBA.
  for (size_t i = 0; i < bgra.size(); i += 4)
    std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

// The Part's matrices in double precision, chroma taken once per 2×2 block.
std::vector<uint8_t> YrExact(const YrPicture& p, int32_t type) {
  const float* m = YuvToRgbMatrix(type);
  // Works in byte units, so the offset is 16 here and not 16/255 as in the uniform.
  const double luma_offset = type == 2 ? 0 : 16;
  std::vector<uint8_t> rgba(kYrW * kYrH * 4);
  for (int r = 0; r < kYrH; ++r) {
    for (int c = 0; c < kYrW; ++c) {
      // Four luma pixels share one chroma sample: row 3, column 5 uses chroma row 1, column 2,
      // which is index 34.
      const int ci = (r / 2) * kYrW / 2 + c / 2;
      const double yuv[3] = {p.y[r * kYrW + c] - luma_offset, p.u[ci] - 128.0,
                             p.v[ci] - 128.0};
      for (int ch = 0; ch < 3; ++ch) {
        // The matrix is stored by columns, so one output channel takes every third element. With
        // type 1, Y = 235 and neutral chroma give 1.164 × 219 = 254.9, which rounds to 255.
        const double v =
            m[ch] * yuv[0] + m[3 + ch] * yuv[1] + m[6 + ch] * yuv[2];
        // Clamped before the cast, because a value such as 300 would otherwise wrap around to 44.
        rgba[(r * kYrW + c) * 4 + ch] =
            static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
      rgba[(r * kYrW + c) * 4 + 3] = 255;
    }
  }
  return rgba;
}

// Worst difference per channel.
std::array<int, 4> YrWorst(const std::vector<uint8_t>& a,
                           const std::vector<uint8_t>& b) {
  // Indexes by i % 4, so both pictures must be four-channel and of the same size. Bytes are
  // widened to int before subtracting, so negative differences are handled.
  std::array<int, 4> worst{};
  for (size_t i = 0; i < a.size(); ++i)
    worst[i % 4] = std::max(worst[i % 4], abs(a[i] - b[i]));
  return worst;
}

// Checks a converted picture: within 2 of the exact matrices everywhere,
// and within 2 of libyuv in red and green. libyuv keeps its blue-from-U
// factor in a signed byte scaled by 64, so 2.017 (BT.601) and 2.112
// (BT.709) saturate near 2.0 and its blue is off by up to 0.11 × |U - 128|;
// blue is held to the exact matrices and libyuv's deviation reported.
void YrExpectConverted(const std::string& name,
                       const std::vector<uint8_t>& actual,
                       const YrPicture& p,
                       int32_t type) {
  // The tolerance of 2 leaves room for the shader's rounding but not for a wrong matrix or offset.
  EXPECT_TRUE(ComparePixels(name, actual, YrExact(p, type), kYrW, kYrH, 4, 2));
  const std::array<int, 4> worst = YrWorst(actual, YrReference(p, type));
  EXPECT_LE(worst[0], 2) << name;
  EXPECT_LE(worst[1], 2) << name;
  EXPECT_LE(worst[3], 0) << name;
  // The limits follow from the saturated factor: 0.017 × 128 is about 2.2 for BT.601 video, and
  // 0.112 × 128 is about 14.3 for BT.709. The full-range factor, 1.765, fits, so blue is held as
  // tightly as red there.
  EXPECT_LE(worst[2], type == 2 ? 2 : type == 1 ? 3 : 15) << name;
  ::testing::Test::RecordProperty(name + "_libyuv_worst_blue", worst[2]);
}

TEST_F(MarloGlYuvRgbTest, PixelBufferMatrixIsSentOncePerKind) {
  auto yuv = CreateRef<RecordingYUV2RGB>(engine());
  YrBuffer video = YrNewNv12(kYrW, kYrH, kYrVideo, nullptr);
  // A second buffer of the same kind: the matrix must depend on the kind and not on which buffer
  // it is.
  YrBuffer video2 = YrNewNv12(kYrW, kYrH, kYrVideo, nullptr);
  YrBuffer hd = YrNewNv12(kYrW, kYrH, kYrVideo,
                          platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  yuv->SetPixelBuffer(video.get());
  DrawRgba(yuv.get());
  yuv->SetPixelBuffer(video2.get());
  DrawRgba(yuv.get());
  EXPECT_EQ(1, yuv->GetMatrixType());
  // Two buffers and two draws have gone by, and still only one send.
  EXPECT_EQ(1, yuv->sent["u_colorConversionMatrix"]);
  EXPECT_EQ(kPlanarNV12, yuv->GetInputFormat());
  yuv->SetPixelBuffer(hd.get());
  // No draw has happened since the new buffer, so type and matrix are already settled in
  // SetPixelBuffer.
  EXPECT_EQ(3, yuv->GetMatrixType());
  EXPECT_EQ(2, yuv->sent["u_colorConversionMatrix"]);
}

TEST_F(MarloGlYuvRgbTest, RawBuffersSwitchPlanesShadersAndChromaOrder) {
  auto yuv = CreateRef<RecordingYUV2RGB>(engine());
  YrPicture p;
  // The planes lie one after another in a single block, 2048 bytes of Y and then 512 each of U and
  // V, and the record names only the first.
  std::vector<uint8_t> i420 = p.y;
  i420.insert(i420.end(), p.u.begin(), p.u.end());
  i420.insert(i420.end(), p.v.begin(), p.v.end());
  PlanarImage image;
  image.planes[0] = i420.data();
  image.width = kYrW;
  image.height = kYrH;
  image.format = kPlanarI420;
  ASSERT_TRUE(yuv->SetYuvBuffer(image, 0, 0));
  const std::vector<uint8_t> from_i420 = DrawRgba(yuv.get());
  EXPECT_EQ(3, yuv->GetPlaneCount());
  // Nothing set a matrix yet: full range.
  EXPECT_EQ(2, yuv->GetMatrixType());
  // The V plane has to have half the size in both directions.
  EXPECT_EQ(kYrW / 2, yuv->GetTexture(2)->GetSize().width);
  EXPECT_EQ(kYrH / 2, yuv->GetTexture(2)->GetSize().height);

  // NV12, then NV21 of the same picture: the same colours each time, so the
  // chroma order is sent on a format change, not only with the shader.
  for (bool vu : {false, true, false}) {
    SCOPED_TRACE(vu ? "NV21" : "NV12");
    std::vector<uint8_t> sp = p.y;
    const std::vector<uint8_t> c = p.Interleaved(vu);
    sp.insert(sp.end(), c.begin(), c.end());
    PlanarImage two;
    two.planes[0] = sp.data();
    two.width = kYrW;
    two.height = kYrH;
    two.format = vu ? kPlanarNV21 : kPlanarNV12;
    ASSERT_TRUE(yuv->SetYuvBuffer(two, 0, 0));
    const auto out = DrawRgba(yuv.get());
    // Shows that the V plane of the I420 picture was taken out; left in place, it would keep the
    // three-plane shader in use.
    EXPECT_FALSE(yuv->GetTexture(2));
    EXPECT_EQ(2, yuv->GetPlaneCount());
    EXPECT_EQ(vu ? 1.f : 0.f, yuv->last["u_is_nv21"]);
    // Two-channel and one-channel chroma textures may round apart by one;
    // swapped chroma would be far off.
    EXPECT_TRUE(
        ComparePixels(vu ? "nv21" : "nv12", out, from_i420, kYrW, kYrH, 4, 1));
  }
  // One send for each pass of the loop: with the new two-plane shader, then for NV21, then back
  // for NV12. The matrix was chosen at the first draw and never sent again.
  EXPECT_EQ(3, yuv->sent["u_is_nv21"]);
  EXPECT_EQ(1, yuv->sent["u_colorConversionMatrix"]);
}

TEST_F(MarloGlYuvRgbTest, RefusesBadRecordsAndKeepsThePicture) {
  auto yuv = CreateRef<YUV2RGBComponent>(engine());
  // A full plane of luma and half as many bytes of chroma, all neutral grey.
  std::vector<uint8_t> pixels(kYrW * kYrH * 3 / 2, 128);
  PlanarImage good;
  good.planes[0] = pixels.data();
  good.width = kYrW;
  good.height = kYrH;
  good.format = kPlanarNV12;
  ASSERT_TRUE(yuv->SetYuvBuffer(good, 90, 1));
  // Holding a reference keeps the texture alive, so an equal address below means the same texture
  // and not a new one at a reused address.
  auto texture = yuv->GetTexture(0);

  struct YrCase {
    const char* name;
    uint16_t width;
    uint8_t format;
    const char* line;
  } const kCases[] = {
      {"odd width", kYrW - 1, kPlanarNV12,
       "Assert failed: error YUV420 buffer"},
      {"zero width", 0, kPlanarNV12, nullptr},
      {"BGRA code", kYrW, 1, "YUV2RGBComponent: unsupported buffer format 1"},
  };
  for (const YrCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case changes the good record in width and format only, so a refusal can be traced to
    // one of these.
    PlanarImage bad = good;
    bad.width = c.width;
    bad.format = c.format;
    EXPECT_FALSE(yuv->SetYuvBuffer(bad, 0, 0));
    // The zero-width case names no log line, so only its refusal is checked. The others name
    // different lines, so each is counted once.
    if (c.line)
      EXPECT_EQ(1, log_->Count(5, c.line));
    // The record was refused before any upload, so both the picture and its format are still the
    // good ones.
    EXPECT_EQ(texture.get(), yuv->GetTexture(0).get());
    EXPECT_EQ(kPlanarNV12, yuv->GetInputFormat());
  }
  // A BGRA pixel buffer is not a YUV picture.
  CVPixelBufferRef bgra = nullptr;
  platform::CVPixelBufferCreate(kYrW, kYrH, platform::kCVPixelFormatType_32BGRA,
                                nullptr, &bgra);
  // Takes ownership at once, so the buffer is released on every way out of the test.
  YrBuffer hold(bgra);
  yuv->SetPixelBuffer(bgra);
  EXPECT_EQ(1, log_->Count(5, "YUV2RGBComponent: not a YUV420 pixel buffer"));
  EXPECT_EQ(texture.get(), yuv->GetTexture(0).get());
}

TEST_F(MarloGlYuvRgbTest, HalfTurnWithBothFlipsIsUpright) {
  YrPicture p;
  std::vector<uint8_t> sp = p.y;
  const std::vector<uint8_t> c = p.Interleaved(false);
  sp.insert(sp.end(), c.begin(), c.end());
  PlanarImage image;
  image.planes[0] = sp.data();
  image.width = kYrW;
  image.height = kYrH;
  image.format = kPlanarNV12;
  auto yuv = CreateRef<YUV2RGBComponent>(engine());
  ASSERT_TRUE(yuv->SetYuvBuffer(image, 0, 0));
  const auto upright = DrawRgba(yuv.get());
  // A half turn and a flip of both axes each map (x, y) to (-x, -y), so together they must cancel
  // out; the tolerance of 0 demands the very same pixels.
  ASSERT_TRUE(yuv->SetYuvBuffer(image, 180, 3));
  EXPECT_TRUE(ComparePixels("turn_and_flips", DrawRgba(yuv.get()), upright,
                            kYrW, kYrH, 4, 0));
  // Flip Y alone mirrors the rows.
  ASSERT_TRUE(yuv->SetYuvBuffer(image, 0, 2));
  const auto flipped = DrawRgba(yuv.get());
  std::vector<uint8_t> mirrored(upright.size());
  for (int r = 0; r < kYrH; ++r) {
    // Row 0 takes row 31, row 1 takes row 30 and so on; the columns stay as they are.
    memcpy(&mirrored[r * kYrW * 4], &upright[(kYrH - 1 - r) * kYrW * 4],
           kYrW * 4);
  }
  EXPECT_TRUE(ComparePixels("flip_y", flipped, mirrored, kYrW, kYrH, 4, 0));
}

// Every plane layout against libyuv for every matrix: the matrix comes from
// a pixel buffer of that kind and stays for the raw buffers after it.
TEST_F(MarloGlYuvRgbTest, MatchesLibyuvForEveryLayoutAndMatrix) {
  struct YrKind {
    platform::OSType format;
    const char* matrix;
    int32_t type;
  } const kKinds[] = {
      {kYrVideo, nullptr, 1},
      {kYrFull, nullptr, 2},
      {kYrVideo, platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2, 3},
  };
  YrPicture p;
  const std::vector<uint8_t> nv12 = p.Interleaved(false);
  for (const YrKind& k : kKinds) {
    SCOPED_TRACE("matrix " + std::to_string(k.type));
    // A fresh component for each kind starts without a matrix, so the type can only come from this
    // kind's buffer.
    auto yuv = CreateRef<YUV2RGBComponent>(engine());
    YrBuffer buffer = YrNewNv12(kYrW, kYrH, k.format, k.matrix);
    // Both planes have 64 bytes to a row: 64 luma samples, or 32 pairs of U and V.
    YrPutPlane(buffer.get(), 0, p.y.data(), kYrW);
    YrPutPlane(buffer.get(), 1, nv12.data(), kYrW);
    yuv->SetPixelBuffer(buffer.get());
    YrExpectConverted("pixel_buffer_" + std::to_string(k.type),
                      DrawRgba(yuv.get()), p, k.type);
    for (uint8_t format : {kPlanarNV12, kPlanarNV21, kPlanarI420}) {
      SCOPED_TRACE(static_cast<int>(format));
      // Rebuilt for each format, since the chroma layout behind the luma differs; the record
      // points into this vector, so it must live through the upload.
      std::vector<uint8_t> bytes = p.y;
      if (format == kPlanarI420) {
        bytes.insert(bytes.end(), p.u.begin(), p.u.end());
        bytes.insert(bytes.end(), p.v.begin(), p.v.end());
      } else {
        const auto c = p.Interleaved(format == kPlanarNV21);
        bytes.insert(bytes.end(), c.begin(), c.end());
      }
      PlanarImage image;
      image.planes[0] = bytes.data();
      image.width = kYrW;
      image.height = kYrH;
      image.format = format;
      ASSERT_TRUE(yuv->SetYuvBuffer(image, 0, 0));
      YrExpectConverted(
          "raw_" + std::to_string(format) + "_" + std::to_string(k.type),
          DrawRgba(yuv.get()), p, k.type);
      // The raw uploads must not have replaced the matrix that the pixel buffer brought.
      EXPECT_EQ(k.type, yuv->GetMatrixType());
    }
  }
}

TEST_F(MarloGlYuvRgbTest, RgbToNv12PlanesMatchTheMatrices) {
  std::mt19937 rng(11);
  std::vector<uint8_t> rgba(kYrW * kYrH * 4);
  // Random colours with full alpha, so nothing in the result can depend on transparency.
  for (size_t i = 0; i < rgba.size(); ++i)
    rgba[i] = i % 4 == 3 ? 255 : rng() & 255;
  auto input = gl_device()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kYrW, kYrH, 1}),
      rgba.data());
  for (platform::OSType format : {kYrVideo, kYrFull}) {
    SCOPED_TRACE(format == kYrVideo ? "420v" : "420f");
    const int32_t type = format == kYrVideo ? 1 : 2;
    const float* m = RgbToYuvMatrix(type);
    const double luma_offset = type == 1 ? 16 : 0;
    std::vector<uint8_t> want_y(kYrW * kYrH), want_uv(kYrW * kYrH / 2);
    for (int r = 0; r < kYrH; ++r) {
      for (int c = 0; c < kYrW; ++c) {
        const uint8_t* px = &rgba[(r * kYrW + c) * 4];
        // Luma uses the first row of the column-wise matrix. White gives 0.859 × 255 + 16 = 235
        // for video range and 255 for full range, so the cast needs no clamp.
        want_y[r * kYrW + c] = static_cast<uint8_t>(std::lround(
            m[0] * px[0] + m[3] * px[1] + m[6] * px[2] + luma_offset));
      }
    }
    for (int r = 0; r < kYrH / 2; ++r) {
      for (int c = 0; c < kYrW / 2; ++c) {
        double mean[3] = {0, 0, 0};
        // Walks the 2 × 2 block: k / 2 is the row and k % 2 the column, so k = 3 is the lower
        // right pixel. The chroma sample is expected to be the mean of the four.
        for (int k = 0; k < 4; ++k) {
          const uint8_t* px =
              &rgba[((2 * r + k / 2) * kYrW + 2 * c + k % 2) * 4];
          for (int ch = 0; ch < 3; ++ch)
            mean[ch] += px[ch] / 4.0;
        }
        // Channel 0 is U from the matrix's second row and channel 1 is V from its third; 128 moves
        // neutral chroma to the middle of the byte.
        for (int ch = 0; ch < 2; ++ch) {
          want_uv[(r * kYrW / 2 + c) * 2 + ch] = static_cast<uint8_t>(
              std::lround(m[1 + ch] * mean[0] + m[4 + ch] * mean[1] +
                          m[7 + ch] * mean[2] + 128));
        }
      }
    }
    YrBuffer out = YrNewNv12(kYrW, kYrH, format, nullptr);
    auto rgb2yuv = CreateRef<RGB2YUVComponent>(engine());
    rgb2yuv->SetTexture(input);
    rgb2yuv->SetOutputPixelBuffer(out.get());
    EXPECT_EQ(type, rgb2yuv->GetMatrixType());
    // The component opens its own plane targets inside this one, as it would within a frame.
    target_->Begin();
    rgb2yuv->Draw(Mat4::Identity());
    target_->End();
    // Drawing only reached the plane textures; this copies them into the buffer's memory, so it
    // has to come before the planes are read. Two is one target for luma and one for chroma.
    EXPECT_EQ(2, gl_device()->WriteBackPixelBufferTargets(true));
    EXPECT_TRUE(ComparePixels("luma", YrGetPlane(out.get(), 0, kYrW), want_y,
                              kYrW, kYrH, 1, 2));
    // 32 × 16 pixels of two channels, read as rows of 64 bytes.
    EXPECT_TRUE(ComparePixels("chroma", YrGetPlane(out.get(), 1, kYrW), want_uv,
                              kYrW / 2, kYrH / 2, 2, 2));
  }
}

TEST_F(MarloGlYuvRgbTest, RgbToYuvWithoutOutputLogsEveryDraw) {
  auto rgb2yuv = CreateRef<RGB2YUVComponent>(engine());
  // The input is present, so the missing output is the only reason left for the log line.
  rgb2yuv->SetTexture(
      gl_device()->NewRenderTarget({kYrW, kYrH, 1}, 2)->GetTexture());
  for (int i = 0; i < 2; ++i)
    DrawRgba(rgb2yuv.get());
  // The message is not held back after the first time: two draws, two lines.
  EXPECT_EQ(2, log_->Count(5, "RGB2YUVComponent texture or target is null"));
}

}  // namespace
}  // namespace marlo
