// The records by which the render plugin changes the render scene: a
// common header (times, code, ids) and a payload that depends on the code.
// Always handed over as an owned pointer; a handler that keeps a record
// moves it out of the caller's pointer, otherwise the caller frees it.
#ifndef RENDER_RENDER_OPERATION_H_
#define RENDER_RENDER_OPERATION_H_

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/dynamic_adon_config.h"

namespace duv {
class VideoFrame;
}

namespace avcore {

// Canvas operations.
inline constexpr uint32_t RENDER_OP_ADD_CAMERA_VIEW = 0x10006C;
inline constexpr uint32_t RENDER_OP_ADD_BASIC_VIEW = 0x10006D;
inline constexpr uint32_t RENDER_OP_ADD_NOTHING = 0x10006E;
inline constexpr uint32_t RENDER_OP_ADD_PLAYER_VIEW = 0x10006F;
inline constexpr uint32_t RENDER_OP_ADD_VIDEO_VIEW = 0x100070;
inline constexpr uint32_t RENDER_OP_ADD_PARTICLE_VIEW = 0x100071;
inline constexpr uint32_t RENDER_OP_ADD_IMAGE_VIEW = 0x100072;
inline constexpr uint32_t RENDER_OP_ADD_ADAPT_VIEW = 0x100073;
inline constexpr uint32_t RENDER_OP_REMOVE_VIEW = 0x100074;
inline constexpr uint32_t RENDER_OP_REMOVE_ANIMATION = 0x100075;
// Also 0x1000077 to 0x1000079 and 0x100007B to 0x100007D.
inline constexpr uint32_t RENDER_OP_ADD_DEL_ANIMATION = 0x1000077;
inline constexpr uint32_t RENDER_OP_ADD_FRAMES_ANIMATION = 0x100007A;
inline constexpr uint32_t RENDER_OP_ADD_DISPLAY_ANIMATION = 0x100007E;
inline constexpr uint32_t RENDER_OP_STOP_ANIMATION = 0x100007F;

// View operations.
inline constexpr uint32_t RENDER_OP_SET_PROCESSOR = 0x10034;
inline constexpr uint32_t RENDER_OP_SET_EFFECT = 0x10038;
inline constexpr uint32_t RENDER_OP_SET_EFFECT_ALT = 0x10000086;
inline constexpr uint32_t RENDER_OP_SET_TEXTURE = 0x1003A;
inline constexpr uint32_t RENDER_OP_SET_PREVIEW = 0x1003C;
inline constexpr uint32_t RENDER_OP_SET_TEXTURES_YUV = 0x1003E;
inline constexpr uint32_t RENDER_OP_SET_IMAGE_PATH = 0x10040;
inline constexpr uint32_t RENDER_OP_SET_IMAGE_PARAM = 0x10044;
inline constexpr uint32_t RENDER_OP_SET_FRAME = 0x10045;
inline constexpr uint32_t RENDER_OP_SET_TEXTURE_MATRIX = 0x1004D;
inline constexpr uint32_t RENDER_OP_SET_ASPECT = 0x1004F;
inline constexpr uint32_t RENDER_OP_SET_ALPHA = 0x10051;
inline constexpr uint32_t RENDER_OP_SET_BITMAP = 0x10053;
inline constexpr uint32_t RENDER_OP_SET_POSITION = 0x1005B;
inline constexpr uint32_t RENDER_OP_SET_ROTATION = 0x1005D;
inline constexpr uint32_t RENDER_OP_SET_BLEND = 0x1005F;
inline constexpr uint32_t RENDER_OP_SET_SIZE = 0x10061;
inline constexpr uint32_t RENDER_OP_MIRROR = 0x10063;
inline constexpr uint32_t RENDER_OP_FLIP = 0x10064;
inline constexpr uint32_t RENDER_OP_SET_VISIBLE = 0x10068;
inline constexpr uint32_t RENDER_OP_LOCK_SIZE = 0x1006A;

// Whether the canvas routes `type` to a view (by the target id) first.
inline bool IsViewOperation(uint32_t type, int32_t target_id) {
  return (type & 0x10000u) != 0 || ((type & 0x10000000u) != 0 && target_id);
}
inline bool IsDelAnimationCode(uint32_t type) {
  return (type >= 0x1000077 && type <= 0x1000079) ||
         (type >= 0x100007B && type <= 0x100007D);
}

struct RenderOperation {
  RenderOperation() = default;
  explicit RenderOperation(uint32_t type, int32_t target_id = 0)
      : type(type), target_id(target_id) {}
  virtual ~RenderOperation() = default;

  // Animation operations only (wall-clock microseconds).
  int64_t start = 0;
  int64_t duration = 0;
  uint32_t type = 0;
  // The view or animation the operation creates or removes.
  int32_t id = 0;
  int32_t layer = 0;
  // The view a view operation or an animation applies to.
  int32_t target_id = 0;
};

using RenderOperationPtr = std::unique_ptr<RenderOperation>;

// Payload kinds. Codes with one integer (texture, preview, visible, blend).
struct IntOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  int32_t value = 0;
};
// Alpha.
struct FloatOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  float value = 0;
};
// Position (x, y from the top left in 0..1, z) and size factors.
struct Vec3Operation : RenderOperation {
  using RenderOperation::RenderOperation;
  float x = 0;
  float y = 0;
  float z = 0;
};
struct RotationOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  float angle = 0;
  float axis[3] = {0, 0, 0};
};
struct TexturesYuvOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  int32_t y_texture = 0;
  int32_t uv_texture = 0;
};
struct ImagePathOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  std::string path;
};
// Image parameters; SET_BITMAP carries pixels in place of the path.
struct ImageParamOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  ~ImageParamOperation() override { free(pixels); }
  std::string path;
  // SET_BITMAP: RGBA rows of `width` pixels, from malloc; the handler that
  // uses them sets the pointer to null.
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* pixels = nullptr;
  float x = 0;
  float y = 0;
  float z = 0;
  float width_factor = 1;
  float height_factor = 1;
  float depth_factor = 1;
  float angle = 0;
  float axis[3] = {0, 0, 1};
  uint32_t texture_flags = 0;
  bool flip_vertical = false;
  bool mirror = false;
};
struct FrameOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  // Not owned; held by the caller for the call.
  duv::VideoFrame* frame = nullptr;
};
struct MatrixOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  float matrix[16] = {};
};
struct AspectOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  float ratio = 0;
  float anchor = 0;
};
// (texture, width, height, side data) -> the texture to draw.
using TextureProcessor =
    std::function<uint32_t(uint32_t, int32_t, int32_t, void*)>;
struct ProcessorOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  TextureProcessor processor;
};
struct EffectOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  int32_t texture_count = 0;
  std::string vertex_source;
  std::string fragment_source;
  std::string texture_paths[4];
};
// The fields every animation reads after the header.
struct AnimationOperation : RenderOperation {
  using RenderOperation::RenderOperation;
  int64_t gap = 0;
  int64_t hold = 0;
  int32_t repeat_mode = 0;
  int32_t equation_type = 0;
};

// A numbered picture sequence on an image view (an add-on).
struct FramesOperation : AnimationOperation {
  using AnimationOperation::AnimationOperation;
  // -1 caches every picture once read, 0 none, n > 0 reads n ahead.
  int32_t look_ahead = -1;
  // The timeline's own length; equal to `duration` plays it unmapped.
  int64_t natural_length = 0;
  // Indexed by picture number.
  std::vector<std::string> image_paths;
  // One of each per frame.
  std::vector<int32_t> picture_numbers;
  std::vector<int64_t> frame_times;
  std::vector<TimeSegment> time_segments;
  // Fractions of the output from the top left.
  float x = 0;
  float y = 0;
  float z = 0;
  float width = 0;
  float height = 0;
  float depth = 1;
  float angle = 0;
  float axis[3] = {0, 0, 1};
  bool flip = false;
};

// Whether the record is of the kind its code needs (always true for codes
// without a payload). Handlers cast by code, so a record of the wrong kind
// is refused before any of them reads it.
bool HasPayloadOfCode(const RenderOperation& op);

}  // namespace avcore

#endif  // RENDER_RENDER_OPERATION_H_
