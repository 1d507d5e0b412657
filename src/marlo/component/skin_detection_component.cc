/*
 * Turns the frame into a mask by drawing it through a look-up shader, with the table bound on unit
 * 1 beside the frame on unit 0. Init chooses the shaders; Draw fetches the table when it has none
 * yet, sets the uniform and leaves the drawing to SpriteComponent.
 */
#include "marlo/component/skin_detection_component.h"

#include "marlo/engine/engine.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/image.h"
#include "marlo/rhi/gl_program.h"

namespace marlo {
namespace {

constexpr char kSkinVertexShader[] = "TexturePosition.vert.marlo";
constexpr char kSkinFragmentShader[] = "LutBlend.frag.marlo";
constexpr char kSkinProbabilityTable[] = "skin_prob.png";

}  // namespace

SharedRef<SkinDetectionComponent> SkinDetectionComponent::Create(
    CommonEntry* context) {
  return CreateRef<SkinDetectionComponent>(context);
}

SkinDetectionComponent::~SkinDetectionComponent() {
  skin_table_ = nullptr;
}

bool SkinDetectionComponent::Init() {
  RHIDevice* device = this->device();
  if (device) {
    SharedRef<RHIRenderPipelineDesc> desc =
        device->NewRenderPipelineDescWithNames(kSkinVertexShader,
                                               kSkinFragmentShader);
    if (auto* gl = dynamic_cast<GLRenderPipelineDesc*>(desc.get())) {
      if (gl->GetFragmentShader())
        gl->GetFragmentShader()->AppendDefine("#define LUT_ONLY");
    }
    // Has to precede the base Init, which installs the default sprite shaders when no pipeline is
    // set.
    SetPipelineDesc(desc);
  }
  return SpriteComponent::Init();
}

void SkinDetectionComponent::Draw(const Mat4& mvp) {
  if (!GetTexture(0))
    return;
  if (!skin_table_) {
    CommonEntry* context = GetContext();
    SharedRef<Image> image = Image::CreateFromFile(
        context ? context->GetFileUtil().get() : nullptr,
        Engine::GetGlobalConfig().LookupsDir() + kSkinProbabilityTable);
    RHIDevice* device = this->device();
    // On failure the member stays null, so the next draw tries again.
    if (image && image->EnsureLoaded(false) && device)
      skin_table_ = device->NewTextureWithImage(image);
  }
  SetTextureAt(skin_table_, 1);
  SetUniform(UniformValue::FromFloat("enlargeRate", enlarge_rate_));
  SpriteComponent::Draw(Mat4::Identity());
}

}  // namespace marlo
