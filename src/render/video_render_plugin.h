// The pipeline stage that draws the video of a push: camera frames and the
// frames of mixed application streams are composed on a canvas, shown on
// the preview surface, read back for the encoder and sent on the outgoing
// links. A camera frame nothing is composed with skips GL: it is turned,
// cropped and scaled on the CPU into the same picture, and the preview
// draws it only when somebody reads it. Every GL call runs on the plugin's
// own queue thread, which owns the GL context; other threads only post
// canvas operations or call the few members documented as thread-safe.
#ifndef RENDER_VIDEO_RENDER_PLUGIN_H_
#define RENDER_VIDEO_RENDER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/duv_video_frame.h"
#include "core/plugin_interface.h"
#include "render/draw_bitmap.h"
#include "render/dynamic_adon_config.h"
#include "render/render_control.h"

namespace platform {
class DisplayLayer;
class EAGLContext;
}  // namespace platform

namespace avcore {

class Canvas;
class DispatcherLooperId;
class PlainPicture;
class TavoEAGLContext;
struct GLSurface;

inline constexpr int kVideoRenderInvalidArgument = static_cast<int>(0x80000102);
// The first frame that drives the output was handled.
inline constexpr uint64_t kVideoRenderFirstFrameEvent = 0x10004001;
// A texture-frame update found no frame.
inline constexpr uint64_t kVideoRenderNoTextureFrameEvent = 0x10004004;
// The GL context made when something first needed it after a set-up that
// made none (value 5 = the platform context), and its release.
inline constexpr uint64_t kVideoRenderGlContextAttachedEvent = 0xf003020c;
inline constexpr uint64_t kVideoRenderGlContextDetachedEvent = 0xf003020d;

inline constexpr int32_t RENDER_STATE_INITED = 0;
inline constexpr int32_t RENDER_STATE_UNINITED = 1;

// The argument of Initial.
class RenderInitReq : public PluginMsg {
 public:
  RenderInitReq() : PluginMsg(kPluginMsgRenderRequest) {}
  ~RenderInitReq() override;

  int32_t output_width = 0;
  int32_t output_height = 0;
  int32_t output_format = kImageFormatI420;
  int32_t api_level = 0;
  bool engine_flag = false;  // set by the engine, not read
  bool unused_flag = false;
  bool has_screen = false;
};

// Pixels are 4-byte RGBA from malloc; the plugin frees them on every path.
class RenderSetImageReq : public PluginMsg {
 public:
  RenderSetImageReq() : PluginMsg(kPluginMsgRenderRequest) {}
  ~RenderSetImageReq() override;

  std::string pause_path;
  uint8_t* pause_pixels = nullptr;
  int32_t pause_width = 0;
  int32_t pause_height = 0;
  int32_t pause_row_length = 0;
  // Top-left based fractions of the output, shared by both images.
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  std::string network_path;
  uint8_t* network_pixels = nullptr;
  int32_t network_width = 0;
  int32_t network_height = 0;
  int32_t network_row_length = 0;
};

class RenderAddWatermarkReq : public PluginMsg {
 public:
  RenderAddWatermarkReq() : PluginMsg(kPluginMsgRenderRequest) {}
  ~RenderAddWatermarkReq() override;

  std::string path;
  // Top-left based fractions of the output.
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Pixels are 4-byte RGBA from malloc; the plugin frees them on every path.
class RenderAddWatermarkByBufferReq : public RenderAddWatermarkReq {
 public:
  ~RenderAddWatermarkByBufferReq() override;

  uint8_t* pixels = nullptr;
  int32_t pixel_width = 0;
  int32_t pixel_height = 0;
  int32_t row_length = 0;
};

class RenderAddDynamicAdonsReq : public PluginMsg {
 public:
  RenderAddDynamicAdonsReq() : PluginMsg(kPluginMsgRenderRequest) {}
  ~RenderAddDynamicAdonsReq() override;

  std::string path;
  int64_t duration = 1000;  // not used by the plugin
  int64_t start_time = 0;   // wall-clock µs
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;      // written back when derived from the description
  int32_t rotation = 0;  // the animation's angle, radians
  bool flip = false;
};

struct MixFlowEntry {
  int32_t key = 0;
  int32_t view_id = 0;
  int32_t mix_key = 0;
  int32_t input_format = 0;
  int32_t source_width = 0;
  int32_t source_height = 0;
  float x = 0;  // bottom-left based fractions of the output
  float y = 0;
  float width = 0;
  float height = 0;
  int32_t unused = 0;
  float aspect = 0;
  // Whether the application asked for the stream's picture mirrored.
  bool mirrored = false;
};

// The rendering state; touched on the render queue only, except the
// atomics.
struct VideoRenderContext {
  virtual ~VideoRenderContext();

  std::unique_ptr<Canvas> canvas;
  std::unique_ptr<TavoEAGLContext> gl_context;
  // Whether the pushed and the previewed picture are mirrored; a new canvas
  // starts with neither.
  bool output_mirrored = false;
  bool preview_mirrored = false;
  std::unique_ptr<GLSurface> screen_surface;
  int32_t still_image_state = 2;  // 2 frames, 1 a still image
  bool first_frame_sent = false;
  std::atomic<int32_t> paused{0};
  int32_t next_view_id = 10;
  int32_t next_animation_id = 10;
  int32_t main_view_id = 0;
  int32_t next_mix_key = 11;
  int32_t render_state = RENDER_STATE_UNINITED;
  std::atomic<int32_t> render_fps{0};
  int32_t frame_count = 0;
  int64_t stat_second_start_ms = 0;
  std::atomic<int64_t> average_cost_ms{0};
  int32_t cost_remainder = 0;
  int32_t cost_samples = 0;
  int32_t cost_window = 10;
  std::map<int32_t, MixFlowEntry> mix_views;
  std::map<int32_t, MixFlowEntry> mix_layers;
  int32_t output_format = kImageFormatI420;
  int32_t output_width = 0;
  int32_t output_height = 0;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  // Written once by SetFrameRate from the engine's thread.
  std::atomic<int64_t> frame_interval_us{0};
  std::atomic<int64_t> frame_credit_us{0};
  int64_t last_frame_time_us = 0;
  std::shared_ptr<CustomFilter> custom_filter;
  int32_t main_mix_view_id = -1;
  float main_x = 0, main_y = 0, main_width = 1, main_height = 1;
  int32_t output_driver_mode = 0;  // 0 main frames, 2 the main mix view
  int32_t screen_source = 0;
  int32_t pause_image_view_id = 0;
  int32_t network_image_view_id = 0;
  std::shared_ptr<DrawBitmap> still_image_pixels;
  std::shared_ptr<duv::VideoFrame> paused_output_frame;
  std::shared_ptr<ISnapshotCallback> snapshot_callback;
  std::set<int64_t> snapshot_times_us;
  // Cleared by SetWaterMarkVisible(false); a still image hidden again sets
  // it.
  bool watermarks_visible = true;
  // Add-ons by their id (the layer-1 view id).
  std::map<int32_t, std::unique_ptr<DynamicAdonConfig>> adon_configs;
  std::map<int32_t, int32_t> adon_output_animations;
  std::map<int32_t, int32_t> adon_preview_animations;  // by preview view id
  std::map<int32_t, int32_t> adon_preview_ids;
  std::map<int32_t, int32_t> adon_snapshot_animations;  // by snapshot view id
  std::map<int32_t, int32_t> adon_snapshot_ids;
  // Runs of the still-image looper (tests wait on it).
  std::atomic<int64_t> looper_runs{0};
  // Converts the camera picture on the CPU while nothing composes it;
  // cleared, every frame is composed (tests compare the two).
  bool plain_picture_enabled = true;
  std::unique_ptr<PlainPicture> plain_picture;
  // Camera frames that went out that way (tests read it).
  std::atomic<int64_t> plain_frames{0};
  // Frames that drove an output picture, either way (tests read it to know
  // when what they fed has been composed).
  std::atomic<int64_t> output_frames{0};
  bool last_main_plain = false;  // for the log line at each change
  // Set up without GL: the picture has gone out through the CPU only so
  // far. The canvas and the context are made, and the set-up replayed from
  // the fields above and below, when something first needs GL.
  bool gl_deferred = false;
  // The deferred context could not be made; not tried again.
  bool gl_unavailable = false;
  // The context was made that way (its release is reported).
  bool gl_made_on_demand = false;
  int32_t display_mode = 2;  // the canvas's default, fill
  std::weak_ptr<platform::DisplayLayer> deferred_window;
  bool deferred_has_window = false;
  bool deferred_has_screen = false;
};

class VideoRenderPlugin : public PluginInterface, public RenderControl {
 public:
  // Named "VideoRender" (short name "vr") with a queue thread of its own.
  VideoRenderPlugin(MicroCoreHandler* core, int id);
  // Leaves GL objects alone: Destroy, DestroyDisplayWindow and
  // DetachGLContext must have run before.
  ~VideoRenderPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // Rendering lifecycle; each runs on the queue and waits unless noted.
  TavoEAGLContext* CreateGLContext();
  // The native context, or null when no context could be made.
  std::shared_ptr<platform::EAGLContext> AttachGLContext(
      std::shared_ptr<platform::EAGLContext> share_context);
  int Initial(std::shared_ptr<RenderInitReq> request);
  int DetachGLContext();
  int Destroy();
  int SetUp(RenderSetup* setup) override;
  int TearDown() override;
  // Caller's thread. fps <= 0 is ignored (no pacing).
  int SetFrameRate(int32_t fps);
  // Any thread; a stale value is acceptable.
  int32_t GetRenderFps() const override;
  int64_t GetRenderCostMs() const override;

  // Requests.
  int SetDisplayWindow(std::shared_ptr<platform::DisplayLayer> window,
                       int32_t screen_source);
  // The engine's form: `view` is a platform::DisplayLayer* the application
  // keeps alive; the plugin holds it without owning it.
  int SetDisplayWindow(void* view, int32_t screen_source) override;
  int DestroyDisplayWindow();
  int ScreenSizeDoChange(int32_t width, int32_t height) override;
  int SetDisplayMode(int32_t mode) override;
  int SetOutputResolution(int32_t width, int32_t height) override;
  int SetImageFormat(int32_t format);
  int SetOutputWindow(int64_t window);
  int AddFrameView(bool ignored, bool player, int32_t* view_id);
  int SetCustomBeauty(std::shared_ptr<CustomFilter> filter) override;
  int CreateTexture(int32_t type, uint32_t* name) override;
  int DestroyTexture(uint32_t name) override;
  int SwitchPreviewMirror();
  int SwitchOutputMirror();
  // Mirror to a wanted state: switch only when it differs, so that a caller
  // never has to track the plugin's state. Same results as the switches.
  int SetPreviewMirror(bool mirrored) override;
  int SetOutputMirror(bool mirrored) override;
  bool IsPreviewMirrored();
  bool IsOutputMirrored();
  int MixFlowMirror(int32_t view_id);
  int SetMixFlowMirror(int32_t view_id, bool mirrored) override;
  // Posted; return the post's result.
  int AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request);
  int AddWatermarkByBuffer(
      std::shared_ptr<RenderAddWatermarkByBufferReq> request);
  int SetWaterMarkVisible(bool visible) override;
  // Waits: 0 (id -1 when refused by state or path), or -1 when the
  // description cannot be read or the plugin is gone.
  int AddDynamicAdons(std::shared_ptr<RenderAddDynamicAdonsReq> request,
                      int32_t* id);
  int RemoveDynamicAdons(int32_t id) override;
  int SetImage(std::shared_ptr<RenderSetImageReq> request);
  // The engine's forms: they build the requests above.
  int AddWatermark(const WatermarkParams& params) override;
  int AddWatermarkByBuffer(WatermarkBufferParams params) override;
  int AddDynamicAdons(AdonParams* params, int32_t* id) override;
  int SetImage(PushImageParams params) override;
  int DisplayPushImage(bool pause, bool network) override;
  // Any thread.
  int SetPaused(int32_t paused) override;
  int CreateRenderMixFlowView(const MixFlowDesc* desc,
                              int32_t* view_id) override;
  int MixFlowPosChange(int32_t view_id,
                       float x,
                       float y,
                       float w,
                       float h) override;
  int MixFlowVisible(MixFlowVisibleDesc* desc) override;
  int DestroyRenderMixFlowView(int32_t view_id) override;
  int UpdateTextureFrame(std::shared_ptr<duv::VideoFrame> frame);
  int SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) override;
  int Snapshot(int32_t count, int32_t interval_ms) override;

  // The rendering state, for the queue thread (tests read it in a task).
  VideoRenderContext& context() { return *context_; }

 private:
  // The application's display layer SetUp draws into, held until TearDown:
  // the GL surface keeps only a weak reference. Engine thread only.
  std::shared_ptr<platform::DisplayLayer> held_layer_;

  // Both run `body` on the queue once GL is up (made first when the set-up
  // deferred it); without GL they return -1 and skip it.
  template <typename F>
  int Invoke(const char* name, const char* where, F&& body);
  template <typename F>
  int Post(const char* name, const char* where, F&& body);
  // For calls that work on a deferred set-up as they are: no GL is made.
  template <typename F>
  int InvokeWithoutGl(const char* name, const char* where, F&& body);
  template <typename F>
  int PostWithoutGl(const char* name, const char* where, F&& body);
  // On the queue: makes the deferred context and canvas and replays the
  // set-up. True when GL is up.
  bool EnsureGl();
  // Whether a camera frame goes out through the CPU on a deferred set-up
  // (which holds nothing that composes).
  bool DeferredPlainApplies(const duv::VideoFrame& frame) const;
  int InnerSetDisplayWindow(const std::shared_ptr<platform::DisplayLayer>& w,
                            int32_t screen_source);

  int AddVideoFrame(const std::shared_ptr<duv::VideoFrame>& frame);
  int InnerInitial(const RenderInitReq& request);
  // `preset_id` > 0 adds the view under that id (a replayed set-up).
  int InnerAddFrameView(bool player, int32_t* view_id, int32_t preset_id = 0);
  int InnerSetImage(RenderSetImageReq& request);
  void InnerAddWatermark(const RenderAddWatermarkReq& request);
  void InnerAddWatermarkByBuffer(RenderAddWatermarkByBufferReq& request);
  int InnerAddDynamicAdons(RenderAddDynamicAdonsReq& request, int32_t* id);
  void InnerRemoveDynamicAdons(int32_t id);
  // Whether overlays of the layer show now (watermark visibility and the
  // still image), for views made after the visibility was set.
  bool OverlayLayerVisible(int32_t layer) const;
  int InnerDisplayPushImage(bool pause, bool network);
  int InnerUpdateTextureFrame(const std::shared_ptr<duv::VideoFrame>& frame);
  int InnerSnapshot(int32_t count, int32_t interval_ms);
  // True to render, false to drop.
  bool PacingCheck(int64_t interval_us, int64_t now_us);
  bool DrivesOutput(bool main_frame, int32_t view_id) const;
  // `prepared`: the canvas already applied this frame's operations.
  void Render(int64_t ts, int64_t capture_time_ms, bool prepared);
  // Whether the camera frame needs no composition: no effect, filter,
  // overlay, mixed stream, placement, due snapshot or preview that differs
  // from the output but for a mirror. Applies the canvas's queued
  // operations first (`*prepared`), so that a change posted before the
  // frame is seen at that very frame.
  bool PlainPictureApplies(const duv::VideoFrame& frame, bool* prepared);
  // The output and the preview of such a frame without GL.
  void RenderPlain(const duv::VideoFrame& frame);
  void PresentToScreen(bool full_screen);
  void UpdateStatistics(int64_t start_ms);
  void TakeDueSnapshot(int64_t ts);
  void OnLooper();
  void SendFrame(std::unique_ptr<duv::VideoFrame> frame);
  void NotifyEvent(uint64_t id);
  int32_t AllocateViewId();

  std::shared_ptr<VideoRenderContext> context_;
  std::list<std::shared_ptr<PluginLinkInfo>> links_;
  std::shared_ptr<DispatcherLooperId> looper_;
};

}  // namespace avcore

#endif  // RENDER_VIDEO_RENDER_PLUGIN_H_
