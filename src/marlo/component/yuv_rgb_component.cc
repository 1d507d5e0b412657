/*
 * Converts between YUV 4:2:0 planes and RGB by drawing sprites with conversion shaders. For YUV
 * input the setters only bind planes to texture slots 0 to 2 and note the chroma order, rotation
 * and flip; Draw later works out from the bound slots which shader is needed. A two-plane picture
 * must therefore empty slot 2. For YUV output two inner sprites render the same input, one into
 * each plane's target, so an output buffer has to be set before drawing. Each component remembers
 * the matrix type it last sent and sends again only on a change.
 */
#include "marlo/component/yuv_rgb_component.h"

#include <string>
#include <variant>

#include "marlo/engine/common.h"
#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_device.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {
namespace {

constexpr char kYuvMatrixUniform[] = "u_colorConversionMatrix";
constexpr char kYuvLumaOffsetUniform[] = "u_lumaOffset";
constexpr char kYuvNv21Uniform[] = "u_is_nv21";
constexpr char kYuvMvpVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kYuvPlainVertexShader[] = "TexturePosition.vert.marlo";

// Column by column: Y, U, V columns giving R, G, B.
constexpr float kYuvToRgb[3][9] = {
    {1.164f, 1.164f, 1.164f, 0.f, -0.392f, 2.017f, 1.596f, -0.813f, 0.f},
    {1.f, 1.f, 1.f, 0.f, -0.343f, 1.765f, 1.4f, -0.711f, 0.f},
    {1.164f, 1.164f, 1.164f, 0.f, -0.213f, 2.112f, 1.793f, -0.533f, 0.f},
};
// Column by column: R, G, B columns giving Y, U, V.
constexpr float kRgbToYuv[3][9] = {
    {0.257f, -0.148f, 0.439f, 0.504f, -0.291f, -0.368f, 0.098f, 0.439f,
     -0.071f},
    {0.299f, -0.169f, 0.5f, 0.587f, -0.331f, -0.419f, 0.114f, 0.5f, -0.081f},
    {0.1826f, -0.1006f, 0.4392f, 0.6142f, -0.3386f, -0.3989f, 0.062f, 0.4392f,
     -0.0403f},
};

// Video-range luma has its black at 16 of 255, about 0.063; full range starts at 0. Types 1 and 3
// are both video range.
float YuvLumaOffset(int32_t type) {
  return type == kColorMatrixBT601Full ? 0.f : 16.f / 255.f;
}

// Matrix and offset travel together, since one kind's matrix with another's offset would shift the
// brightness. `matrix` must hold nine floats, so callers pass only types 1 to 3.
void SendYuvMatrix(RenderComponent* component,
                   const float* matrix,
                   int32_t type) {
  component->SetUniform(UniformValue::FromArray(kYuvMatrixUniform, kUniformMat3,
                                                matrix, 9 * sizeof(float), 1));
  component->SetUniform(
      UniformValue::FromFloat(kYuvLumaOffsetUniform, YuvLumaOffset(type)));
}

// Pixel-buffer textures come from the GL device's texture cache.
SharedRef<RHITexture2D> YuvPlaneTexture(RHIDevice* device,
                                        platform::CVPixelBuffer* buffer,
                                        int32_t plane) {
  // A missing device or one that is not GL gives null here, which callers treat like a plane that
  // cannot be a texture.
  auto* gl = dynamic_cast<GLDevice*>(device);
  return gl ? gl->NewTextureWithPixelBuffer(buffer, plane) : nullptr;
}

// Accepts both value ranges; ColorMatrixTypeOf tells them apart later. The buffer must not be
// null, which the callers check first.
bool YuvIsTwoPlane420(platform::CVPixelBuffer* buffer) {
  const platform::OSType type =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  return type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         type == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

bool YuvIsThreePlane420(platform::CVPixelBuffer* buffer) {
  const platform::OSType type =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  return type == platform::kCVPixelFormatType_420YpCbCr8Planar ||
         type == platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange;
}

// Chroma is sampled once per 2×2 block, as 4:2:0 decoders do; a linear
// filter would blend neighbouring blocks into each other's edges.
void YuvUseNearest(const SharedRef<RHITexture2D>& texture) {
  // Starts from the default state so that only the two filters differ from it.
  RHISamplerState nearest = RHISamplerState::GetDefault();
  nearest.min_filter = 0;
  nearest.mag_filter = 0;
  texture->SetSamplerState(nearest, true);
}

}  // namespace

int32_t ColorMatrixTypeOf(platform::CVPixelBuffer* buffer) {
  if (!buffer)
    return kColorMatrixBT601Video;
  const platform::OSType format =
      platform::CVPixelBufferGetPixelFormatType(buffer);
  int32_t type =
      format == platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange ||
              format == platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange
          ? kColorMatrixBT601Full
          : kColorMatrixBT601Video;
  // The attachment outranks the format: a full-range buffer marked BT.709 ends as 3, not 2, while
  // one marked BT.601 keeps the type its format gave. An attachment that is not a string counts as
  // another matrix too.
  std::optional<platform::CFValue> matrix = platform::CVBufferGetAttachment(
      buffer, platform::kCVImageBufferYCbCrMatrixKey, nullptr);
  if (matrix) {
    const std::string* name = std::get_if<std::string>(&*matrix);
    if (!name || *name != platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4)
      type = kColorMatrixBT709Video;
  }
  return type;
}

const float* YuvToRgbMatrix(int32_t type) {
  // Types start at 1 and the table at 0. Type 0, no matrix yet, gives null like any unknown type,
  // and SetMatrixType uses that null as its validity check.
  return type >= 1 && type <= 3 ? kYuvToRgb[type - 1] : nullptr;
}

const float* RgbToYuvMatrix(int32_t type) {
  return type >= 1 && type <= 3 ? kRgbToYuv[type - 1] : nullptr;
}

// YUV2RGBComponent.

void YUV2RGBComponent::SetMatrixType(int32_t type) {
  // Returning early on the same type is what keeps the uniforms from being sent with every camera
  // frame. An unknown type leaves the current matrix in force.
  if (type == matrix_type_ || !YuvToRgbMatrix(type))
    return;
  matrix_type_ = type;
  SendYuvMatrix(this, YuvToRgbMatrix(type), type);
}

void YUV2RGBComponent::BindPlane(uint8_t index,
                                 const SharedRef<RHITexture2D>& texture) {
  // A null texture empties the slot, which Draw's plane count depends on.
  if (index == 0)
    SetTexture(texture);
  else
    SetTextureAt(texture, index);
}

void YUV2RGBComponent::SetPixelBuffer(platform::CVPixelBuffer* buffer) {
  if (buffer && YuvIsThreePlane420(buffer)) {
    SetThreePlanePixelBuffer(buffer);
    return;
  }
  if (!buffer || !YuvIsTwoPlane420(buffer)) {
    MARLO_LOG(5, "YUV2RGBComponent: not a YUV420 pixel buffer");
    return;
  }
  // Both planes are fetched before either is bound, so a failure leaves the previous picture
  // whole.
  SharedRef<RHITexture2D> luma = YuvPlaneTexture(device(), buffer, 0);
  SharedRef<RHITexture2D> chroma = YuvPlaneTexture(device(), buffer, 1);
  if (!luma || !chroma) {
    MARLO_LOG(6, "YUV2RGBComponent: pixel buffer planes are no textures");
    return;
  }
  // Only chroma needs this; luma has a sample for every pixel.
  YuvUseNearest(chroma);
  BindPlane(0, luma);
  BindPlane(1, chroma);
  // After a three-plane picture, slot 2 would still hold the old V plane and Draw would go on
  // counting three planes.
  BindPlane(2, nullptr);
  SetMatrixType(ColorMatrixTypeOf(buffer));
  // The chroma of these buffers has U first, as in NV12. Rotation and flip are cleared because an
  // earlier SetYuvBuffer may have left its own.
  input_format_ = kPlanarNV12;
  rotation_ = 0;
  flip_ = 0;
}

void YUV2RGBComponent::SetThreePlanePixelBuffer(
    platform::CVPixelBuffer* buffer) {
  // Collected here first, so that a failure at the second or third plane has not yet changed any
  // slot.
  SharedRef<RHITexture2D> planes[3];
  for (int32_t i = 0; i < 3; ++i) {
    planes[i] = YuvPlaneTexture(device(), buffer, i);
    if (!planes[i]) {
      MARLO_LOG(6, "YUV2RGBComponent: pixel buffer planes are no textures");
      return;
    }
  }
  YuvUseNearest(planes[1]);
  YuvUseNearest(planes[2]);
  for (uint8_t i = 0; i < 3; ++i)
    BindPlane(i, planes[i]);
  SetMatrixType(ColorMatrixTypeOf(buffer));
  input_format_ = kPlanarI420;
  rotation_ = 0;
  flip_ = 0;
}

bool YUV2RGBComponent::UploadPlane(uint8_t index,
                                   PixelFormat format,
                                   int32_t width,
                                   int32_t height,
                                   const uint8_t* pixels) {
  SharedRef<RHITexture2D>& raw = raw_planes_[index];
  const SSize size{width, height, 1};
  // Writing in place is right only while the raw texture is still the bound one. After a pixel
  // buffer took the slot, the pixels would go into a texture that is no longer drawn.
  if (raw && raw.get() == GetTexture(index).get() &&
      raw->GetDescriptor()->format == format && raw->GetSize().width == width &&
      raw->GetSize().height == height) {
    raw->ReplaceRegionWithBytes(RHIRegion{0, 0, 0, width, height, 1}, pixels);
    return true;
  }
  RHIDevice* d = device();
  SharedRef<RHITexture2D> texture =
      d ? d->NewTexture(RHITextureDescriptor::Create(format, size), pixels)
        : nullptr;
  if (!texture || !texture->IsValid())
    return false;
  // Done for new textures only; a reused one got its filter when it was made.
  if (index > 0)
    YuvUseNearest(texture);
  raw = texture;
  BindPlane(index, texture);
  return true;
}

bool YUV2RGBComponent::SetYuvBuffer(const PlanarImage& image,
                                    uint16_t rotation,
                                    uint8_t flip) {
  // The check takes a pointer and may change the record, so it works on a copy and the caller's
  // image stays as it was.
  PlanarImage record = image;
  if (!CheckYUV420Buffer(&record))
    return false;
  // The check lets other formats pass; uploading them as 4:2:0 would read
  // planes that are not there.
  if (record.format != kPlanarI420 && record.format != kPlanarNV12 &&
      record.format != kPlanarNV21) {
    MARLO_LOG(5, "YUV2RGBComponent: unsupported buffer format %d",
              record.format);
    return false;
  }
  RHIDevice* d = device();
  if (!d)
    return false;
  // The one-channel and two-channel texture formats depend on the GL version: one pair from 300
  // on, another below.
  const bool es3 = d->GetGLVersion() >= 300;
  const PixelFormat one = es3 ? 10 : 13;
  const PixelFormat two = es3 ? 12 : 14;
  const int32_t w = record.width, h = record.height;
  if (record.format == kPlanarI420) {
    if (!UploadPlane(0, one, w, h, record.planes[0])) {
      MARLO_LOG(6, "SetI420Buffer create texture R8 error!");
      return false;
    }
    if (!UploadPlane(1, one, w / 2, h / 2, record.planes[1]) ||
        !UploadPlane(2, one, w / 2, h / 2, record.planes[2])) {
      MARLO_LOG(6, "SetI420Buffer create texture textureU textureV R8 error!");
      return false;
    }
  } else {
    if (!UploadPlane(0, one, w, h, record.planes[0])) {
      MARLO_LOG(6, "SetYUV420spBuffer create texture R8 error!");
      return false;
    }
    // NV12 and NV21 are uploaded the same way; which byte is U is left to the shader's flag, sent
    // in Draw. A 64 × 32 picture has 32 × 16 chroma texels of two bytes each.
    if (!UploadPlane(1, two, w / 2, h / 2, record.planes[1])) {
      MARLO_LOG(6, "SetYUV420spBuffer create texture textureUV RG8 error!");
      return false;
    }
    // Empties the slot for the plane count and lets go of the old V texture; a later I420 buffer
    // makes a new one.
    BindPlane(2, nullptr);
    raw_planes_[2] = nullptr;
  }
  // The matrix is left alone: raw buffers carry no matrix information, so the one from an earlier
  // pixel buffer stays, or Draw picks the default.
  input_format_ = record.format;
  rotation_ = rotation;
  flip_ = flip;
  return true;
}

void YUV2RGBComponent::Draw(const Mat4& mvp) {
  int32_t planes = 0;
  // The highest filled slot decides: slot 2 means three planes, slot 1 without slot 2 means two.
  for (int32_t i = 2; i >= 0; --i) {
    if (GetTexture(static_cast<uint8_t>(i))) {
      planes = i + 1;
      break;
    }
  }
  if (planes != plane_count_) {
    plane_count_ = planes;
    if (planes == 2) {
      SetShaders(kYuvMvpVertexShader, "YUV2RGB_iOS2.frag.marlo");
      // The new shader has not been given the chroma order yet; -1 matches neither 0 nor 1, so the
      // code below sends it.
      sent_nv21_ = -1;
    } else if (planes == 3) {
      SetShaders(kYuvMvpVertexShader, "3YUV2RGB.frag.marlo");
    }
  }
  // Sent whenever the order changes, not only with the shader: NV21 right
  // after NV12 would otherwise be drawn with U and V swapped.
  const int32_t nv21 = input_format_ == kPlanarNV21 ? 1 : 0;
  if (planes == 2 && nv21 != sent_nv21_) {
    sent_nv21_ = nv21;
    SetUniform(
        UniformValue::FromFloat(kYuvNv21Uniform, static_cast<float>(nv21)));
  }
  // Reached by raw buffers when no pixel buffer has set a matrix. The choice is stored, so it is
  // made once and lasts until a pixel buffer brings another type.
  if (matrix_type_ == kColorMatrixNone && planes > 1)
    SetMatrixType(kColorMatrixBT601Full);
  Mat4 matrix = mvp;
  // Degrees to radians: 90 becomes about 1.571.
  if (rotation_)
    matrix.Multiply(Mat4::MakeRotationZ(rotation_ / 180.f * 3.1415927f));
  if (flip_) {
    // Bit 1 mirrors X and bit 2 mirrors Y, so 3 scales by (-1, -1), which is a half turn; together
    // with a rotation of 180 the picture is upright again.
    matrix.Multiply(Mat4::MakeScale(
        Vec3{(flip_ & 1) ? -1.f : 1.f, (flip_ & 2) ? -1.f : 1.f, 1.f}));
  }
  SpriteComponent::Draw(matrix);
}

// RGB2YUVComponent.

bool RGB2YUVComponent::Init() {
  // Builds the two inner sprites up front, so that the output setter and Draw can use them without
  // checks.
  if (!SpriteComponent::Init())
    return false;
  luma_sprite_ = CreateRef<SpriteComponent>(GetContext());
  chroma_sprite_ = CreateRef<SpriteComponent>(GetContext());
  if (!luma_sprite_ || !chroma_sprite_)
    return false;
  luma_sprite_->SetShaders(kYuvPlainVertexShader, "RGB2YUV_Y.frag.marlo");
  chroma_sprite_->SetShaders(kYuvPlainVertexShader, "RGB2YUV_UV.frag.marlo");
  return true;
}

void RGB2YUVComponent::SetOutputPixelBuffer(platform::CVPixelBuffer* buffer) {
  SharedRef<RHITexture2D> luma, chroma;
  if (buffer && YuvIsTwoPlane420(buffer)) {
    luma = YuvPlaneTexture(device(), buffer, 0);
    chroma = YuvPlaneTexture(device(), buffer, 1);
  }
  // One test covers every refusal: a null buffer or another format leaves both textures empty. The
  // earlier targets and matrix stay in use.
  if (!luma || !chroma) {
    MARLO_LOG(6, "RGB2YUVComponent: output is not a two-plane YUV420 buffer");
    return;
  }
  // Cannot be null here, since the plane textures above came from this device.
  RHIDevice* d = device();
  if (!luma_target_ || !chroma_target_) {
    // The targets render into the planes' own textures; the ones they are
    // made with are dropped at once.
    luma_target_ =
        d->NewRenderTarget(luma->GetSize(), luma->GetDescriptor()->format);
    chroma_target_ =
        d->NewRenderTarget(chroma->GetSize(), chroma->GetDescriptor()->format);
    if (!luma_target_ || !chroma_target_) {
      // Both or neither: Draw and the next call can then rely on the pair, and the next call tries
      // again.
      luma_target_ = nullptr;
      chroma_target_ = nullptr;
      return;
    }
  }
  // Later buffers only swap the textures, so the targets are made once.
  luma_target_->SetTexture(luma);
  chroma_target_->SetTexture(chroma);
  const int32_t type = ColorMatrixTypeOf(buffer);
  if (type != matrix_type_) {
    matrix_type_ = type;
    // Each sprite has its own uniforms, so both get the matrix, though one yields Y and the other
    // U and V.
    SendYuvMatrix(luma_sprite_.get(), RgbToYuvMatrix(type), type);
    SendYuvMatrix(chroma_sprite_.get(), RgbToYuvMatrix(type), type);
  }
}

void RGB2YUVComponent::SetRenderFlags(uint8_t flags) {
  SpriteComponent::SetRenderFlags(flags);
  // The inner sprites exist only once Init has made them; a call before that reaches the base
  // class alone.
  if (luma_sprite_)
    luma_sprite_->SetRenderFlags(flags);
  if (chroma_sprite_)
    chroma_sprite_->SetRenderFlags(flags);
}

void RGB2YUVComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input || !luma_target_ || !chroma_target_) {
    MARLO_LOG(5, "RGB2YUVComponent texture or target is null");
    return;
  }
  if (convert_) {
    // Comparing one sprite is enough, because both are given their input together.
    if (luma_sprite_->GetTexture(0).get() != input.get()) {
      luma_sprite_->SetTexture(input);
      chroma_sprite_->SetTexture(input);
    }
    // The passes run one after the other, each closed before the next begins. The identity matrix
    // makes the picture fill the plane whatever the node's transform is.
    luma_target_->Begin();
    luma_sprite_->Draw(Mat4::Identity());
    luma_target_->End();
    chroma_target_->Begin();
    chroma_sprite_->Draw(Mat4::Identity());
    chroma_target_->End();
  }
  // Comes after both passes have ended, so it draws into the target the caller had active.
  if (draw_input_)
    SpriteComponent::Draw(Mat4::Identity());
}

}  // namespace marlo
