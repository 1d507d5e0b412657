// The scene and compositor of the video render plugin: numbered layers of
// views, an off-screen frame buffer into which one video frame is
// composed, root views that carry the composed picture to the preview
// screen, the pushed output and snapshots, the animation engine and the
// program registry. The scene changes only through render operations,
// queued from any thread and applied at the start of the next frame, or
// applied at once on the render thread. Everything except postOperation
// runs on the render thread with its GL context current.
#ifndef RENDER_CANVAS_H_
#define RENDER_CANVAS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/duv_video_frame.h"
#include "render/animation.h"
#include "render/object_map.h"
#include "render/render_operation.h"
#include "render/view.h"

namespace avcore {

class RenderTarget;
class RenderTargetiOS;
class ShaderRegistry;

struct Viewport {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class Canvas {
 public:
  // Receives each output frame and owns it from then on.
  using FrameCallback = std::function<void(std::unique_ptr<duv::VideoFrame>)>;

  // Ids of the canvas's own views; creators' ids avoid them.
  static constexpr int32_t kScreenRootId = 1;
  static constexpr int32_t kOutputRootId = 2;
  static constexpr int32_t kSnapshotRootId = 3;
  static constexpr int32_t kOutputCopyId = 99;
  // Display modes: stretch, fit (letterbox), fill (crop).
  static constexpr int32_t kStretch = 0;
  static constexpr int32_t kFit = 1;
  static constexpr int32_t kFill = 2;
  // drawMainLayer without layer 0.
  static constexpr int32_t kNoMainLayer = 6;

  Canvas(int32_t api_level, bool has_screen);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Once after construction, with the context current.
  void initGL();
  // The screen size changed.
  void onChange(int32_t width, int32_t height);
  void setDisplayMode(int32_t mode);
  void setOutputSize(int32_t width, int32_t height);
  // 3 hands out the output target's pixel buffer, others I420 planes.
  void setOutputFormat(int32_t format);
  void setFrameCallback(FrameCallback callback);
  void setScreenFullFrame(bool full_frame);
  // A canvas made without a screen draws the picture to one from now on
  // (a preview window given after the set-up).
  void enableScreen();
  void setOutputFullFrame(bool full_frame);

  // Begins a frame: (re)builds the frame buffer, applies the queued
  // operations oldest first and ticks the animations. Returns 0.
  int32_t prepareRender(int64_t timestamp);
  void bindFrameBuffer(uint32_t* texture, bool clear);
  void unbindFrameBuffer();
  // Layer 0 into a rectangle of the frame buffer (fractions of the output
  // size). 0, or kNoMainLayer.
  int32_t drawMainLayer(int64_t timestamp, float x, float y, float w, float h);
  // 1 when drawn, 0 when the layer is missing or hidden.
  int32_t drawLayer(int32_t layer,
                    int64_t timestamp,
                    float x,
                    float y,
                    float w,
                    float h,
                    float aspect);
  int32_t drawLayerToScreen(int32_t layer,
                            int64_t timestamp,
                            float x,
                            float y,
                            float w,
                            float h,
                            float aspect);
  void setLayerVisible(int32_t layer, bool visible);
  // The composed picture and the screen overlays (layers 4, then 3) to the
  // screen.
  void presentScreen();
  // The pushed picture from `texture` with the output overlays (layers 2,
  // then 1), handed to the frame callback. A frame the output pool could
  // not take is skipped (counted), never delivered empty.
  void renderOutput(uint32_t texture,
                    int64_t timestamp,
                    int64_t capture_time_ms);
  // The composed picture with the snapshot overlays (layers 6, then 5) as
  // RGBA rows bottom-up; null when no size is known yet.
  std::unique_ptr<duv::VideoFrame> snapshot(int64_t timestamp);

  // Any thread; never fails.
  void postOperation(RenderOperationPtr op);
  // On the render thread, at once: 2 after a canvas operation, 3 for an
  // unknown code, else the view's answer.
  int32_t applyOperation(RenderOperationPtr& op);

  const Viewport& screen_viewport() const { return screen_viewport_; }
  // The screen viewport a new canvas has for this screen and output size
  // and display mode, without making one (nor any GL object).
  static Viewport ScreenViewportFor(int32_t screen_width,
                                    int32_t screen_height,
                                    int32_t output_width,
                                    int32_t output_height,
                                    int32_t display_mode);
  const Viewport& snapshot_viewport() const { return snapshot_viewport_; }
  int32_t snapshot_width() const { return snapshot_width_; }
  int32_t snapshot_height() const { return snapshot_height_; }
  int32_t display_mode() const { return display_mode_; }
  // Recorded only.
  int32_t api_level() const { return api_level_; }
  int32_t output_format() const { return output_format_; }
  const std::map<int32_t, std::shared_ptr<ViewGroup>>& layers() const {
    return layers_;
  }
  std::shared_ptr<View> FindView(int32_t id) const {
    return view_map_.Find(id).lock();
  }
  std::shared_ptr<Animation> FindAnimation(int32_t id) const {
    return animation_map_.Find(id).lock();
  }
  AnimEngineSync* engine() { return engine_.get(); }
  ShaderRegistry* registry() { return registry_.get(); }
  RenderTarget* frame_buffer() { return frame_buffer_.get(); }
  // Output frames skipped because the output pool was exhausted.
  int64_t skipped_output_frames() const { return skipped_output_frames_; }

 private:
  struct PendingNode {
    RenderOperationPtr op;
    PendingNode* next = nullptr;
  };

  void ComputeViewports();
  // The output root and the output overlays (layers 2, then 1) into the
  // bound framebuffer.
  void ComposeOutput(uint32_t texture, int64_t timestamp);
  int32_t ApplyCanvasOperation(RenderOperationPtr& op);
  void AddView(RenderOperationPtr& op);
  void RemoveView(const RenderOperation& op);
  void AddAnimation(RenderOperationPtr& op);
  static void StopAnimation(Animation* animation);
  std::shared_ptr<ViewGroup> VisibleLayer(int32_t layer) const;
  std::shared_ptr<BasicView> MakeRootView(int32_t id);

  int32_t screen_width_ = 0;
  int32_t screen_height_ = 0;
  int32_t output_width_ = 0;
  int32_t output_height_ = 0;
  int32_t fb_width_ = 0;
  int32_t fb_height_ = 0;
  int32_t output_row_length_ = 0;
  int32_t api_level_;
  int32_t output_format_ = 5;
  bool flip_pending_ = false;
  std::shared_ptr<BasicView> screen_root_;
  std::shared_ptr<BasicView> output_root_;
  std::shared_ptr<BasicView> output_copy_;
  std::unique_ptr<AnimEngineSync> engine_;
  std::unique_ptr<RenderTarget> frame_buffer_;
  std::unique_ptr<RenderTargetiOS> output_target_;
  // The composed output before the output copy's flip; only while it flips.
  std::unique_ptr<RenderTarget> output_scratch_;
  std::unique_ptr<ShaderRegistry> registry_;
  ObjectMap<View> view_map_;
  ObjectMap<Animation> animation_map_;
  FrameCallback frame_callback_;
  std::map<int32_t, std::shared_ptr<ViewGroup>> layers_;
  std::atomic<PendingNode*> pending_{nullptr};
  int32_t display_mode_ = kFill;
  Viewport screen_viewport_;
  std::shared_ptr<BasicView> snapshot_root_;
  std::unique_ptr<RenderTarget> snapshot_target_;
  int32_t snapshot_width_ = 0;
  int32_t snapshot_height_ = 0;
  Viewport snapshot_viewport_;
  bool has_screen_;
  bool can_blit_ = false;
  int64_t skipped_output_frames_ = 0;
};

}  // namespace avcore

#endif  // RENDER_CANVAS_H_
