// What the engine asks of its video render plugin, in four faces: the
// preview, snapshots, overlays (watermarks, add-ons, pause pictures) and
// the output canvas (size, mirror, mixed streams). Implemented by
// VideoRenderPlugin.
//
// RenderSetup's view, when not null, is a platform::DisplayLayer* that the
// application keeps alive until the preview stops.
#ifndef RENDER_RENDER_CONTROL_H_
#define RENDER_RENDER_CONTROL_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/image_format.h"

namespace duv {
class VideoFrame;
}  // namespace duv

namespace platform {
class EAGLContext;
}  // namespace platform

namespace avcore {

// The application's texture filter. All three run on the render queue with
// its GL context current.
class CustomFilter {
 public:
  virtual ~CustomFilter() = default;
  // Once per rendering set-up, with the render context (for contexts of the
  // same share group).
  virtual void Create(std::shared_ptr<platform::EAGLContext> context) = 0;
  // The camera picture as a texture of `width` x `height`; returns the
  // texture to draw in its place.
  virtual uint32_t Process(uint32_t texture,
                           int32_t width,
                           int32_t height,
                           void* side_data) = 0;
  virtual void Destroy() = 0;
  // Whether Process may change the picture now; a filter with nothing to
  // call hands the texture back, and the render may then leave GL out.
  // Called on the render thread before each camera frame.
  virtual bool Active() { return true; }
};

class ISnapshotCallback {
 public:
  virtual ~ISnapshotCallback() = default;
  // An RGBA picture, rows bottom-up, called on the render queue.
  virtual void OnSnapshot(std::shared_ptr<duv::VideoFrame> frame) = 0;
};
// The render plugin's set-up for a preview: it takes the application's
// hooks, draws into `view` and adds a frame view for the capture. Its GL
// context may be made then or only when something first needs GL.
struct RenderSetup {
  void* view = nullptr;
  int32_t width = 0;  // capture size
  int32_t height = 0;
  int32_t view_width = 0;  // preview size; 0 leaves it as it is
  int32_t view_height = 0;
  int32_t fps = 0;
  // The encoder input (kEncoderInput* of plugins/video_encoder_control.h).
  int32_t pixel_format = kImageFormatBGRA;
  bool preview = true;
  bool push_mirror = true;
  bool preview_mirror = true;
  int32_t display_mode = 1;
  // Out: the GL context attached at the set-up (0 when none was: the
  // render then reports the one it makes later itself) and the frame view
  // id for the capture (-1 when none).
  int64_t gl_context = 0;
  int32_t frame_view_id = -1;
};

// A block of 4-byte RGBA pixels from malloc, released with free.
struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};
using PixelBlock = std::unique_ptr<uint8_t[], FreeDeleter>;

// Placements are fractions of the output picture from its top left.
struct WatermarkParams {
  std::string path;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

struct WatermarkBufferParams {
  PixelBlock pixels;
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  // Pixels from one row's start to the next.
  int32_t row_length = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// An animated add-on: a folder with "config.json" and numbered pictures.
struct AdonParams {
  std::string path;
  int64_t duration = 1000;  // passed through, not used by the render
  int64_t start_time = 0;   // wall-clock µs
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;  // written back when derived from the description
  int32_t rotation = 0;
  bool flip = false;
};

// The pictures shown instead of the camera while paused (first) and while
// the network is poor (second); either may be absent.
struct PushImageParams {
  PixelBlock pause_pixels;
  int32_t pause_width = 0;
  int32_t pause_height = 0;
  int32_t pause_row_length = 0;
  PixelBlock network_pixels;
  int32_t network_width = 0;
  int32_t network_height = 0;
  int32_t network_row_length = 0;
  float x = 0.5f;
  float y = 0.5f;
  float width = 1.0f;
  float height = 1.0f;
};

// A mixed stream's view: the application's pictures drawn at a rectangle of
// the output (picture in picture).
struct MixFlowDesc {
  int32_t texture = -1;  // not read
  int32_t input_format = kImageFormatI420;
  int32_t source_width = 0;
  int32_t source_height = 0;
  float x = 0;  // top-left based fractions of the output
  float y = 0;
  float width = 0;
  float height = 0;
  int32_t unused = 0;
  bool keep_width = false;  // derive the height from the width
  bool main = false;        // this stream drives the output
  float aspect = 0;
};

struct MixFlowVisibleDesc {
  bool visible = false;
  int32_t view_id = 0;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;  // written back when derived from the width
};

// The render as the preview sees it: the rendering set-up and teardown, the
// application's filter, the display and its figures.
class RenderPreviewControl {
 public:
  virtual ~RenderPreviewControl() = default;
  // 0, or the failing step's result with everything undone.
  virtual int SetUp(RenderSetup* setup) = 0;
  // Releases what SetUp made; returns the GL context detach result.
  virtual int TearDown() = 0;
  virtual int SetCustomBeauty(std::shared_ptr<CustomFilter> filter) = 0;
  // The preview's display layer (a platform::DisplayLayer*, kept alive by
  // the application until the preview stops) for a render already set up;
  // it replaces an earlier one. 0x80000102 for a null view.
  virtual int SetDisplayWindow(void* view, int32_t screen_source) = 0;
  // The preview's size in pixels; acts once initialised, always 0.
  virtual int ScreenSizeDoChange(int32_t width, int32_t height) = 0;
  // Bring the mirror to the wanted state (no switch when it is there).
  virtual int SetPreviewMirror(bool mirrored) = 0;
  virtual int SetDisplayMode(int32_t mode) = 0;
  virtual int32_t GetRenderFps() const = 0;
  // The average time per frame, ms.
  virtual int64_t GetRenderCostMs() const = 0;
};

// Pictures of the output read back for the application.
class RenderSnapshotControl {
 public:
  virtual ~RenderSnapshotControl() = default;
  virtual int SetSnapshotCallback(
      std::shared_ptr<ISnapshotCallback> callback) = 0;
  virtual int Snapshot(int32_t count, int32_t interval_ms) = 0;
};

// What is drawn over or instead of the camera: watermarks, animated
// add-ons and the pictures of a paused or poorly connected push. The posted
// calls return the post's result; the pixels passed in are the render's
// from the call on, also when it refuses them.
class RenderOverlayControl {
 public:
  virtual ~RenderOverlayControl() = default;
  virtual int AddWatermark(const WatermarkParams& params) = 0;
  virtual int AddWatermarkByBuffer(WatermarkBufferParams params) = 0;
  virtual int SetWaterMarkVisible(bool visible) = 0;
  // Waits for the render queue: 0 with the add-on id in `id`, -1 when the
  // description cannot be read.
  virtual int AddDynamicAdons(AdonParams* params, int32_t* id) = 0;
  virtual int RemoveDynamicAdons(int32_t id) = 0;
  virtual int SetImage(PushImageParams params) = 0;
  virtual int SetPaused(int32_t paused) = 0;
  // `pause` shows the pause picture, `network` the network-poor picture;
  // neither brings the camera back.
  virtual int DisplayPushImage(bool pause, bool network) = 0;
};

// The pushed picture as a canvas: its size and mirror, and the mixed
// streams' views drawn into it.
class RenderCanvasControl {
 public:
  virtual ~RenderCanvasControl() = default;
  // Bring the mirror to the wanted state (no switch when it is there).
  virtual int SetOutputMirror(bool mirrored) = 0;
  virtual int SetOutputResolution(int32_t width, int32_t height) = 0;
  // A texture for the texture formats (14, 15), 0 with its name in
  // `texture`.
  virtual int CreateTexture(int32_t format, uint32_t* texture) = 0;
  virtual int DestroyTexture(uint32_t texture) = 0;
  // 0 with the new view's id in `view_id`, or a negative result; `view_id`
  // stays -1 when no view was made (also with result 0, before the
  // rendering is set up).
  virtual int CreateRenderMixFlowView(const MixFlowDesc* desc,
                                      int32_t* view_id) = 0;
  virtual int MixFlowVisible(MixFlowVisibleDesc* desc) = 0;
  virtual int MixFlowPosChange(int32_t view_id,
                               float x,
                               float y,
                               float w,
                               float h) = 0;
  // Bring a view's mirror to the wanted state (no switch when it is there);
  // -1 for a view the render does not hold.
  virtual int SetMixFlowMirror(int32_t view_id, bool mirrored) = 0;
  virtual int DestroyRenderMixFlowView(int32_t view_id) = 0;
};

// The whole render plugin, as its factory hands it to the engine; each
// caller keeps only the face it uses.
class RenderControl : public RenderPreviewControl,
                      public RenderSnapshotControl,
                      public RenderOverlayControl,
                      public RenderCanvasControl {};

}  // namespace avcore

#endif  // RENDER_RENDER_CONTROL_H_
