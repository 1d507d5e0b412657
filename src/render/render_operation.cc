/*
 * Checks that a render operation's dynamic type matches its code: a switch picks the payload type
 * and a dynamic_cast tests the object against it, so the answer comes from the object itself and
 * not from its header fields.
 */
#include "render/render_operation.h"

namespace avcore {
namespace {

template <typename T>
bool Is(const RenderOperation& op) {
  // A derived payload passes as its base: a FramesOperation also counts as an AnimationOperation.
  // The cast relies on RenderOperation being polymorphic.
  return dynamic_cast<const T*>(&op) != nullptr;
}

}  // namespace

bool HasPayloadOfCode(const RenderOperation& op) {
  switch (op.type) {
    case RENDER_OP_SET_PROCESSOR:
      return Is<ProcessorOperation>(op);
    case RENDER_OP_SET_EFFECT:
    case RENDER_OP_SET_EFFECT_ALT:
      return Is<EffectOperation>(op);
    case RENDER_OP_SET_TEXTURE:
    case RENDER_OP_SET_PREVIEW:
    case RENDER_OP_SET_VISIBLE:
    case RENDER_OP_SET_BLEND:
      return Is<IntOperation>(op);
    case RENDER_OP_SET_TEXTURES_YUV:
      return Is<TexturesYuvOperation>(op);
    case RENDER_OP_SET_IMAGE_PATH:
      return Is<ImagePathOperation>(op);
    case RENDER_OP_SET_IMAGE_PARAM:
    case RENDER_OP_SET_BITMAP:
      return Is<ImageParamOperation>(op);
    case RENDER_OP_SET_FRAME:
      return Is<FrameOperation>(op);
    case RENDER_OP_SET_TEXTURE_MATRIX:
      return Is<MatrixOperation>(op);
    case RENDER_OP_SET_ASPECT:
      return Is<AspectOperation>(op);
    case RENDER_OP_SET_ALPHA:
      return Is<FloatOperation>(op);
    case RENDER_OP_SET_POSITION:
    case RENDER_OP_SET_SIZE:
      return Is<Vec3Operation>(op);
    case RENDER_OP_SET_ROTATION:
      return Is<RotationOperation>(op);
    case RENDER_OP_ADD_FRAMES_ANIMATION:
      return Is<FramesOperation>(op);
    case RENDER_OP_ADD_DISPLAY_ANIMATION:
      return Is<AnimationOperation>(op);
    default:
      // The ranges behind this test leave out 0x100007A, which has its own case above.
      if (IsDelAnimationCode(op.type))
        return Is<AnimationOperation>(op);
      // Codes without a case, unknown ones included, pass with any record.
      return true;
  }
}

}  // namespace avcore
