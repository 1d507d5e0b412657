// The preview part: capture and render set-up and teardown.
#include "pusher/preview.h"

#include <memory>
#include <utility>

#include "core/callback_list.h"
#include "core/core_log.h"
#include "pusher/plugin_set.h"
#include "render/render_control.h"

namespace engine {
namespace {

// Shares ownership of the bridge, so the bridge stays alive for as long as the render holds this
// adapter, even after the application's hooks have let go of it. The bridge must not be null,
// since the calls go straight through it.
class FilterAdapter : public avcore::CustomFilter {
 public:
  explicit FilterAdapter(std::shared_ptr<CustomFilterBridge> bridge)
      : bridge_(std::move(bridge)) {}
  void Create(std::shared_ptr<platform::EAGLContext> context) override {
    bridge_->OnCreate(context.get());
  }
  uint32_t Process(uint32_t texture,
                   int32_t width,
                   int32_t height,
                   void* side_data) override {
    // The bridge takes the texture name as a signed number and side_data as an integer. The casts
    // keep the bits, so a name handed back unchanged comes out as the same texture.
    return static_cast<uint32_t>(
        bridge_->OnProcess(static_cast<int32_t>(texture), width, height,
                           reinterpret_cast<intptr_t>(side_data)));
  }
  void Destroy() override { bridge_->OnDestroy(); }
  bool Active() override { return bridge_->Active(); }

 private:
  const std::shared_ptr<CustomFilterBridge> bridge_;
};

// The three int calls answer 0 once the bridge returns, so the plugin side sees success whatever
// the application's detector did. The picture data is passed on by pointer and not copied here.
class DetectorAdapter : public avcore::ICustomDetector {
 public:
  explicit DetectorAdapter(std::shared_ptr<CustomDetectorBridge> bridge)
      : bridge_(std::move(bridge)) {}
  int Create() override {
    bridge_->OnCreate();
    return 0;
  }
  int Process(uint8_t* data,
              int32_t width,
              int32_t height,
              int32_t rotation,
              int32_t format,
              int32_t extra) override {
    bridge_->OnProcess(data, width, height, rotation, format, extra);
    return 0;
  }
  int Destroy() override {
    bridge_->OnDestroy();
    return 0;
  }

 private:
  const std::shared_ptr<CustomDetectorBridge> bridge_;
};

class SnapshotAdapter : public avcore::ISnapshotCallback {
 public:
  explicit SnapshotAdapter(std::shared_ptr<SnapshotCallback> callback)
      : callback_(std::move(callback)) {}
  void OnSnapshot(std::shared_ptr<duv::VideoFrame> frame) override {
    callback_->OnSnapshot(std::move(frame), 0);
  }

 private:
  const std::shared_ptr<SnapshotCallback> callback_;
};

}  // namespace

int Preview::StartBody(void* view, int width, int height) {
  AVCORE_LOG(LS_INFO) << "startPreview";
  if (!host_.initialized() || host_.state() != kStateInitialized) {
    AVCORE_LOG(LS_ERROR) << "startPreview return invalid state";
    return kReturnInvalidState;
  }
  // With sound only there is no capture or render to build, and the view is not stored. The state
  // alone moves on, which is what StartPushInternal checks before a push.
  if (host_.config().audioOnly) {
    preview_host_.SetState(kStatePreviewing);
    return kReturnSuccess;
  }
  SetView(view, width, height);
  return NormaliseResult(StartInternal());
}

void Preview::SetView(void* view, int width, int height) {
  preview_view_ = view;
  preview_width_ = width;
  preview_height_ = height;
  ShowOnRender();
}

// Each half is optional: a null view leaves the render's window as it is, and a size with a width
// or height of 0 is not passed on. The product is taken in 64 bits, since 50000 x 50000 =
// 2500000000 does not fit a 32-bit int.
void Preview::ShowOnRender() {
  if (!canvas_.drawing())
    return;
  auto render = host_.Controls().render;
  if (!render)
    return;
  if (preview_view_)
    render->SetDisplayWindow(preview_view_, 0);
  if (int64_t{preview_width_} * preview_height_ > 0)
    render->ScreenSizeDoChange(preview_width_, preview_height_);
}

int Preview::StartInternal() {
  AVCORE_LOG(LS_INFO) << "start preview internal";
  // An entry is added only after its step succeeded, so a step that fails has to clean up after
  // itself. A refused StartVideoCapture takes down the render and the capture set-up, but
  // StopVideoCapture is not called.
  avbase::CallbackList undo;
  int r = InitVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "startPreview InitVideoCapture return result " << r;
    undo.RunAll();
    return r;
  }
  undo.push_back([this] { UnInitVideoCapture(); });
  // The render is set up before the capture starts, because its set-up yields the frame view id
  // that StartVideoCapture hands to the capture.
  if (InitVideoRender(true) != 0) {
    AVCORE_LOG(LS_ERROR) << "startPreview return result " << -1;
    undo.RunAll();
    return -1;
  }
  undo.push_back([this] { UnInitVideoRender(); });
  r = StartVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "startPreview return result " << r;
    undo.RunAll();
    return r;
  }
  undo.push_back([this] { StopVideoCapture(); });
  preview_host_.RaiseContextEvent(kEventPreviewStartedId, 0);
  undo.clear();
  preview_host_.SetState(kStatePreviewing);
  AVCORE_LOG(LS_INFO) << "start preview success result " << 0;
  return kReturnSuccess;
}

int Preview::StopInternal() {
  AVCORE_LOG(LS_INFO) << "StopPreviewInternal";
  // The push goes first, as it takes its pictures from the render that is taken down below. After
  // it, a failed step is logged and the next still runs, so a capture that refuses to stop does
  // not keep the render up.
  preview_host_.StopPushForPreview();
  int r = StopVideoCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "StopVideoCapture return " << r;
  r = UnInitVideoCapture();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInitVideoCapture return " << r;
  r = UnInitVideoRender();
  if (r != 0)
    AVCORE_LOG(LS_ERROR) << "UnInitVideoRender return " << r;
  preview_host_.RaiseContextEvent(kEventPreviewStoppedId, 0);
  preview_host_.SetState(kStateInitialized);
  AVCORE_LOG(LS_VERBOSE) << "StopPreviewInternal return result " << r;
  return r;
}

int Preview::InitVideoCapture() {
  AVCORE_LOG(LS_INFO) << "InitVideoCapture";
  // A missing capture plugin is not an error: pictures may come from a custom source, and the
  // preview goes on without a camera.
  auto capture = host_.Controls().capture;
  if (!capture)
    return 0;
  const avcore::LivePusherConfig cfg = host_.config();
  CaptureVideoConfig params;
  params.position = cfg.cameraPosition;
  params.width = cfg.width;
  params.height = cfg.height;
  params.fps = cfg.fps;
  params.orientation = cfg.orientation;
  params.reserved = cfg.reserved;
  params.auto_focus = cfg.autoFocus;
  params.flash = cfg.flash;
  return capture->CaptureInit(&params);
}

int Preview::UnInitVideoCapture() {
  AVCORE_LOG(LS_INFO) << "UnInitVideoCapture";
  auto capture = host_.Plugin(kCaptureVideoPlugin);
  if (!capture)
    return 0;
  DrainPlugin(capture);
  // The render plugin's frame view goes with the capture; the view itself
  // is released by the render teardown.
  frame_view_ids_.erase(capture->id());
  auto control = host_.Controls().capture;
  return control ? control->CaptureDestory() : NoPlugin("capture destroy");
}

int Preview::StartVideoCapture() {
  auto capture = host_.Plugin(kCaptureVideoPlugin);
  if (!capture)
    return 0;
  // An entry exists only if InitVideoRender got a frame view for this plugin. Otherwise the
  // capture is started with -1, the same value the render set-up uses for no view.
  auto it = frame_view_ids_.find(capture->id());
  const int32_t view_id = it == frame_view_ids_.end() ? -1 : it->second;
  AVCORE_LOG(LS_INFO) << "startVideoCapture";
  auto control = host_.Controls().capture;
  return control ? control->CaptureStart(view_id) : NoPlugin("capture start");
}

int Preview::StopVideoCapture() {
  AVCORE_LOG(LS_INFO) << "stopVideoCapture";
  auto capture = host_.Controls().capture;
  return capture ? capture->CaptureStop() : 0;
}

int Preview::InitVideoRender(bool preview) {
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.audioOnly || canvas_.drawing())
    return 0;
  auto render = host_.Controls().render;
  if (!render)
    return 0;
  RenderSetup setup;
  setup.view = preview_view_;
  setup.width = cfg.width;
  setup.height = cfg.height;
  if (preview_width_ * static_cast<int64_t>(preview_height_) > 0) {
    setup.view_width = preview_width_;
    setup.view_height = preview_height_;
  }
  setup.fps = cfg.fps;
  setup.pixel_format = preview_host_.EncoderInputFormat(cfg);
  setup.preview = preview;
  setup.push_mirror = cfg.pushMirror;
  setup.preview_mirror = cfg.previewMirror;
  setup.display_mode = cfg.displayMode;
  // The render plugin creates the filter while it sets up and attaches it
  // to the views it adds then: the filter goes in first.
  render->SetCustomBeauty(
      std::make_shared<FilterAdapter>(hooks_.custom_filter()));
  const int r = render->SetUp(&setup);
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "video.render=" << static_cast<const void*>(this)
                         << " attach gl context ailure .";
    // The canvas is not yet marked as drawing here, so a later start runs the whole set-up again.
    return -1;
  }
  // A render that makes its context only when something first draws with
  // GL reports it then.
  context_attached_ = setup.gl_context != 0;
  if (context_attached_) {
    preview_host_.RaiseContextEvent(kEventGlContextAttachedId,
                                    setup.gl_context);
  }
  if (auto snapshots = host_.Controls().snapshots)
    snapshots->SetSnapshotCallback(
        std::make_shared<SnapshotAdapter>(hooks_.snapshot_callback()));
  // The view is booked under the plugin that feeds it, the camera before the custom source. With
  // neither present the id is not kept.
  if (setup.frame_view_id != -1) {
    auto source = host_.Plugin(kCaptureVideoPlugin);
    if (!source)
      source = host_.Plugin(kCustomVideoPlugin);
    if (source)
      frame_view_ids_[source->id()] = setup.frame_view_id;
  }
  if (auto detect = host_.Controls().detect) {
    detect->SetDetector(
        std::make_shared<DetectorAdapter>(hooks_.custom_detector()), cfg.width,
        cfg.height);
  }
  // Set last, when the filter, snapshot callback and detector are in place. From now on
  // ShowOnRender talks to the render, and another InitVideoRender returns 0 at once.
  canvas_.set_drawing(true);
  return 0;
}

int Preview::UnInitVideoRender() {
  AVCORE_LOG(LS_INFO) << "UnInitVideoRender";
  auto render = host_.Plugin(kVideoRenderPlugin);
  if (host_.config().audioOnly || !render)
    return 0;
  DrainPlugin(render);
  auto render_control = host_.Controls().render;
  const int r =
      render_control ? render_control->TearDown() : NoPlugin("render teardown");
  // A detach is told only for a context that was told as attached. The flag is cleared before the
  // event, so one attach gives one detach even if the teardown runs again.
  if (context_attached_) {
    context_attached_ = false;
    preview_host_.RaiseContextEvent(kEventGlContextDetachedId, 0);
  }
  if (auto detect = host_.Plugin(kVideoDetectPlugin)) {
    DrainPlugin(detect);
    if (auto detect_control = host_.Controls().detect)
      detect_control->DestroyDetector();
  }
  // Cleared even if the teardown returned an error, because InitVideoRender would otherwise skip
  // the next set-up.
  canvas_.set_drawing(false);
  AVCORE_LOG(LS_VERBOSE) << "uninit_video_render return " << r;
  return r;
}

}  // namespace engine
