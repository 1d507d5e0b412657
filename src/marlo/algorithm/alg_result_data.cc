/*
 * Creates and refreshes the texture behind an 8-bit image. GetTexture decides on each call between
 * making a texture, uploading into the present one and leaving it alone. Creation already passes
 * the pixels, so no upload follows it in the same call.
 */
#include "marlo/algorithm/alg_result_data.h"

#include "marlo/engine/common_entry.h"
#include "marlo/rhi/rhi.h"

namespace marlo {
namespace algorithm {
namespace {

// One 8-bit channel: sized on OpenGL ES 3, unsized on ES 2.
constexpr PixelFormat kMaskFormatSized = 10;
constexpr PixelFormat kMaskFormatUnsized = 13;

}  // namespace

SingleChannelTextureHolder::SingleChannelTextureHolder(bool upload_every_call)
    : upload_every_call_(upload_every_call) {}

SingleChannelTextureHolder::~SingleChannelTextureHolder() = default;

void SingleChannelTextureHolder::CreateTexture() {
  CommonEntry* context = HolderContext();
  RHIDevice* device = context ? context->GetDevice().get() : nullptr;
  SharedRef<RHITexture2D> made;
  if (device) {
    const PixelFormat format = device->GetRendererType() == kRHIRendererGLES2
                                   ? kMaskFormatUnsized
                                   : kMaskFormatSized;
    made = device->NewTexture(
        RHITextureDescriptor::Create(format, {size.width, size.height, 0}),
        pixels);
  }
  // Assigned even when nothing was made, so without a device the old texture is dropped and the
  // holder is left null.
  texture = std::move(made);
}

void SingleChannelTextureHolder::Upload() {
  // Nothing to upload from; the texture keeps what it had.
  if (!pixels || !texture)
    return;
  RHIRegion region;
  region.width = size.width;
  region.height = size.height;
  region.depth = size.third;
  texture->ReplaceRegionWithBytes(region, pixels);
}

SharedRef<RHITexture2D>& SingleChannelTextureHolder::GetTexture() {
  // Creation leaves `changed` as it was, so a mask whose flag was set uploads once more on the
  // next call. Clearing `recreate` after a failure does not stop the retry, because the null
  // texture leads back here.
  if (!texture || recreate) {
    CreateTexture();
    recreate = false;
  } else if (upload_every_call_) {
    Upload();
  } else if (changed) {
    Upload();
    changed = false;
  }
  return texture;
}

}  // namespace algorithm
}  // namespace marlo
