// A pipeline stage that redraws every raw video frame at a fixed output size
// and pixel format on a GL context of its own, centred, cropped to fill and
// mirrored horizontally, and sends the result to every plugin linked after
// it. All GL work runs on the plugin's queue thread.
#ifndef RENDER_VIDEO_CANVAS_PLUGIN_H_
#define RENDER_VIDEO_CANVAS_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "core/duv_video_frame.h"
#include "core/plugin_interface.h"
#include "render/canvas_control.h"

namespace platform {
class EAGLContext;
}

namespace avcore {

class RenderTargetiOS;
class ShaderRegistry;
class TavoEAGLContext;
class VideoView;

class VideoCanvasPlugin : public PluginInterface, public CanvasControl {
 public:
  // Named "VideoCanvas" (short name "vca") with a queue thread of its own.
  VideoCanvasPlugin(MicroCoreHandler* core, int id);
  // Leaves GL objects alone: DetachGLContext must have run before.
  ~VideoCanvasPlugin() override;

  // -1 for anything but a raw video frame.
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // On the queue, waiting. The native context, or null on failure.
  std::shared_ptr<platform::EAGLContext> AttachGLContext(
      std::shared_ptr<platform::EAGLContext> share_context);
  // Pixel format 3 sends pixel-buffer frames, any other I420 tagged with it.
  int Initial(int32_t api_level,
              int32_t pixel_format,
              int32_t width,
              int32_t height);
  // Any thread; the next frame re-makes the output target.
  int SetOutputSize(int32_t width, int32_t height) override;
  int64_t AttachCanvasContext() override;
  int InitCanvas(int32_t pixel_format, int32_t width, int32_t height) override;
  int UninitCanvas() override;
  int UnInitial();
  int DetachGLContext();

 private:
  void AddVideoFrame(const std::shared_ptr<duv::VideoFrame>& frame);

  std::unique_ptr<RenderTargetiOS> target_;
  std::unique_ptr<TavoEAGLContext> gl_context_;
  // Width in the high half, height in the low half: one store, so that the
  // queue thread never sees a torn pair.
  std::atomic<uint64_t> output_size_{0};
  int32_t target_width_ = 0;
  int32_t target_height_ = 0;
  std::unique_ptr<VideoView> view_;
  std::atomic<int32_t> pixel_format_{kImageFormatI420};
  int32_t row_length_ = 0;
  std::unique_ptr<ShaderRegistry> registry_;
  std::list<std::shared_ptr<PluginLinkInfo>> links_;
};

}  // namespace avcore

#endif  // RENDER_VIDEO_CANVAS_PLUGIN_H_
