/*
 * Draws its input through a shader that combines look-up tables, a saturation and contrast
 * adjustment and a skin red value. Most setters store a value and send it as a uniform at once.
 * Table pictures take a longer path: SetLutImageAt loads and checks them on the CPU, and they wait
 * as pending until Draw turns them into textures through UpdateLutTextures. GetOpenedFlags reduces
 * the settings to bits that are sent to the shader and also help decide IsEnabled. The functions
 * ending in Problem return an empty string for a usable table and otherwise the reason.
 */
#include "marlo/component/beauty_filter_component.h"

#include <math.h>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/skin_detection_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/image.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"

namespace marlo {
namespace {

constexpr char kFilterVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kFilterFragmentShader[] = "beauty_filter.frag.marlo";
constexpr char kWhiteningTable[] = "zeph_white.png";
// Strengths at or below this change nothing visible.
constexpr double kFilterActiveThreshold = 0.001;
// The table of slot n is bound to unit n + 1, so slots 0 and 1 take units 1 and 2 and the mask
// comes after them.
constexpr uint8_t kSkinMaskUnit = 3;
constexpr PixelFormat kSkinMaskFormat = 2;

}  // namespace

BeautyFilterComponent::BeautyFilterComponent(
    const SharedRef<algorithm::AlgEngine>& alg_engine)
    : alg_engine_(alg_engine) {}

BeautyFilterComponent::~BeautyFilterComponent() {
  alg_engine_ = nullptr;
  for (LutSlot& slot : slots_) {
    slot.pending = nullptr;
    slot.path.clear();
  }
}

bool BeautyFilterComponent::Init() {
  SpriteComponent::Init();
  SetShaders(kFilterVertexShader, kFilterFragmentShader);
  return true;
}

// Slots out of range are ignored. `force` sends the uniform again even when the value has not
// changed.
void BeautyFilterComponent::SetLutAlphaAt(int slot, bool force, float alpha) {
  if (slot < 0 || slot >= kSlotCount)
    return;
  LutSlot& s = slots_[slot];
  // `!=` is true when either side is NaN, so a NaN always counts as new.
  if (!force && !(alpha != s.alpha))
    return;
  s.alpha = alpha;
  SetUniform(
      UniformValue::FromFloat("u_lut_alpha" + std::to_string(slot), alpha));
}

std::string LutSizeProblem(int32_t width, int32_t height) {
  constexpr int32_t kSide = 512;
  if (width == kSide && height == kSide)
    return "";
  return "the picture is " + std::to_string(width) + "x" +
         std::to_string(height) +
         ", a look-up table is 512x512 (an 8x8 grid of 64x64 tiles)";
}

std::string LutColourProblem(const uint8_t* pixels,
                             size_t count,
                             int channels) {
  // One coloured pixel is enough to accept the picture, for example (10, 10, 11). With fewer than
  // three channels, no pixels or a zero count the loop never runs, and the picture is reported as
  // grey.
  for (size_t i = 0; channels >= 3 && pixels && i < count; ++i) {
    const uint8_t* p = pixels + i * channels;
    if (p[0] != p[1] || p[0] != p[2])
      return "";
  }
  return "the picture is grey: a look-up table maps colours, a grey one "
         "turns every picture grey";
}

// The checks go from cheap to costly: the header and size come first, and the whole picture is
// decoded only when both pass.
std::string LutFileProblem(const std::string& path) {
  ImageHeader header;
  std::string problem = ImageFileProblem(path, &header);
  if (!problem.empty())
    return problem;
  problem = LutSizeProblem(header.width, header.height);
  if (!problem.empty())
    return problem;
  DecodedImage image;
  if (!DecodeImageFile(path, &image, &problem))
    return "does not decode as a picture (" + problem + ")";
  const int channels = image.pixel_format == kPixelFormatRGBA8888 ? 4
                       : image.pixel_format == kPixelFormatRGB888 ? 3
                                                                  : 1;
  return LutColourProblem(image.pixels.data(),
                          static_cast<size_t>(image.width) * image.height,
                          channels);
}

void BeautyFilterComponent::SetLutImageAt(int slot,
                                          const std::string& path,
                                          bool flip_y) {
  if (slot < 0 || slot >= kSlotCount)
    return;
  LutSlot& s = slots_[slot];
  // The path is recorded before loading, so repeating it does not read the file again, whatever
  // the outcome was.
  if (path != s.path) {
    s.dirty = true;
    s.path = path;
    CommonEntry* context = GetContext();
    SharedRef<Image> image = Image::CreateFromFile(
        context ? context->GetFileUtil().get() : nullptr, path);
    // A failed or refused picture leaves pending null while dirty stays set, which makes the next
    // UpdateLutTextures unbind the previous table.
    s.pending = nullptr;
    if (image && image->EnsureLoaded(false)) {
      std::string problem = LutSizeProblem(image->width(), image->height());
      if (problem.empty()) {
        const int channels = image->pixel_format() == kPixelFormatRGBA8888 ? 4
                             : image->pixel_format() == kPixelFormatRGB888 ? 3
                                                                           : 1;
        problem = LutColourProblem(
            image->GetData(),
            static_cast<size_t>(image->width()) * image->height(), channels);
      }
      if (problem.empty())
        s.pending = image;
      else
        MARLO_LOG(6, "look-up table %s refused: %s", path.c_str(),
                  problem.c_str());
    }
    SetLutAlphaAt(slot, true, s.alpha);
  }
  if (flip_y != s.flip_y) {
    s.flip_y = flip_y;
    SetUniform(UniformValue::FromInt("u_lut_flipY" + std::to_string(slot),
                                     flip_y ? 1 : 0));
  }
}

void BeautyFilterComponent::SetWhiteningEnabled(bool on) {
  // Switching off clears only this flag. The table stays bound, so switching on again loads
  // nothing as long as the slot's path is the same.
  slots_[0].enabled = on;
  if (on) {
    SetLutImageAt(0, Engine::GetGlobalConfig().LookupsDir() + kWhiteningTable,
                  true);
  }
}

void BeautyFilterComponent::SetHsvEnabled(bool on) {
  // Switching off sends nothing here; the shader learns of it from the third entry of u_opened at
  // the next draw.
  hsv_enabled_ = on;
  if (on) {
    SetUniform(UniformValue::FromFloat("u_hsv_saturation", hsv_saturation_));
    SetUniform(UniformValue::FromFloat("u_hsv_contrast", hsv_contrast_));
  }
}

void BeautyFilterComponent::SetHsvSaturation(float value) {
  hsv_saturation_ = value;
  SetUniform(UniformValue::FromFloat("u_hsv_saturation", value));
}

void BeautyFilterComponent::SetHsvContrast(float value) {
  hsv_contrast_ = value;
  SetUniform(UniformValue::FromFloat("u_hsv_contrast", value));
}

void BeautyFilterComponent::SetSkinRed(float value) {
  skin_red_ = value;
  SetUniform(UniformValue::FromFloat("u_skinRed", value));
}

bool BeautyFilterComponent::IsLutSlotActive(int slot) const {
  if (slot < 0 || slot >= kSlotCount)
    return false;
  const LutSlot& s = slots_[slot];
  // The negated comparison makes a NaN alpha inactive. The alpha is widened to double, so 0.001f
  // becomes slightly more than 0.001 and counts as active.
  if (!s.enabled || !(static_cast<double>(s.alpha) > kFilterActiveThreshold))
    return false;
  // A pending picture counts as active although it has no texture yet. Otherwise IsEnabled could
  // be false with a new table waiting, and the Draw that uploads it might never come.
  return s.pending || GetTexture(static_cast<uint8_t>(slot + 1));
}

int32_t BeautyFilterComponent::GetOpenedFlags() const {
  int32_t flags = 0;
  // Absolute values are used because negative adjustments count as well: a saturation of -0.2 sets
  // bit 4 on its own.
  if (hsv_enabled_ &&
      (fabsf(hsv_saturation_) > 0.001f || fabsf(hsv_contrast_) > 0.001f)) {
    flags = 4;
  }
  if (IsLutSlotActive(0))
    flags |= 1;
  if (IsLutSlotActive(1))
    flags |= 2;
  return flags;
}

bool BeautyFilterComponent::IsEnabled() const {
  if (!SpriteComponent::IsEnabled())
    return false;
  // The skin red value has no bit in the flags, so it is tested separately and can enable the
  // component alone.
  return GetOpenedFlags() != 0 ||
         static_cast<double>(skin_red_) > kFilterActiveThreshold;
}

void BeautyFilterComponent::UpdateLutTextures() {
  for (int i = 0; i < kSlotCount; ++i) {
    LutSlot& s = slots_[i];
    if (!s.dirty && !s.pending)
      continue;
    SharedRef<RHITexture2D> texture;
    RHIDevice* device = this->device();
    if (s.pending && device)
      texture = device->NewTextureWithImage(s.pending);
    // A failed load binds nothing, so the slot reads inactive.
    SetTextureAt(texture, static_cast<uint8_t>(i + 1));
    s.dirty = false;
    s.pending = nullptr;
  }
  // The flags are computed after the textures are bound, so a slot whose upload failed is already
  // reported as closed.
  const int32_t flags = GetOpenedFlags();
  if (flags != sent_opened_) {
    // The entries are the masked bits rather than 0 or 1: flags of 5 send {1, 0, 4}.
    const int32_t opened[3] = {flags & 1, flags & 2, flags & 4};
    SetUniform(UniformValue::FromIntArray("u_opened", opened, 3));
    sent_opened_ = flags;
  }
}

void BeautyFilterComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> input = GetTexture(0);
  if (!input)
    return;
  // This must come before the sprite draws, so that the tables and u_opened are current for this
  // frame.
  UpdateLutTextures();
  Engine* engine = dynamic_cast<Engine*>(GetContext());
  if (engine) {
    SharedRef<RHIRenderTarget> mask =
        engine->GetRenderResultCache()
            ->requestRenderResult<SkinDetectionComponent>(
                input, GetSize(), false, kSkinMaskFormat);
    // A null mask is bound too, so that the one from an earlier frame does not stay on the unit.
    SetTextureAt(mask ? mask->GetTexture() : nullptr, kSkinMaskUnit);
  }
  SpriteComponent::Draw(mvp);
}

void BeautyFilterComponent::SetTextureWithRect(
    const SharedRef<RHITexture2D>& texture,
    uint8_t index,
    bool update_rect,
    const Rect& rect,
    const char* name) {
  SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect, name);
}

}  // namespace marlo
