/*
 * Draws each incoming frame through a view into a target of the set output size and passes the
 * result on as a pixel buffer or as I420 planes read back from GL. AttachGLContext has to come
 * first, since frames are refused without a context; Initial or SetOutputSize then supplies the
 * size, and frames reach AddVideoFrame through DataProcess. The view, its shader registry and the
 * target are made by the frames that first need them and live until DetachGLContext. Size and
 * pixel format are atomics read once per frame, while the GL objects are touched on the queue
 * thread.
 */
#include "render/video_canvas_plugin.h"

#include <algorithm>
#include <utility>

#include "base/rtc_base/location.h"
#include "core/duv_log.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "platform/gl/eagl_context.h"
#include "render/content_views.h"
#include "render/gl_context.h"
#include "render/glxx_target_ios.h"
#include "render/glxx_utils.h"
#include "render/render_operation.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kVideoCanvasPluginTag[] = "VideoCanvas";

// The casts through uint32_t keep a negative height from filling the upper half with ones. 720 x
// 1280 becomes 0x000002D000000500, and AddVideoFrame splits it again with a shift and a mask.
uint64_t PackSize(int32_t width, int32_t height) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) |
         static_cast<uint32_t>(height);
}

}  // namespace

VideoCanvasPlugin::VideoCanvasPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core,
                      id,
                      "VideoCanvas",
                      "vca",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread) {}

VideoCanvasPlugin::~VideoCanvasPlugin() {
  links_.clear();
}

int VideoCanvasPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  auto frame = std::dynamic_pointer_cast<duv::VideoFrame>(data);
  // The cast gives null for null data and for other kinds of plugin data. A frame that
  // AddVideoFrame drops later still returns 0.
  if (!frame)
    return -1;
  AddVideoFrame(frame);
  return 0;
}

int VideoCanvasPlugin::MsgProcess(std::shared_ptr<PluginMsg>) {
  return 0;
}

int VideoCanvasPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  if (link)
    links_.push_back(std::move(link));
  return 0;
}

int VideoCanvasPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  // Links are matched by pointer; one that was never added is ignored and still gives 0.
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it != links_.end())
    links_.erase(it);
  return 0;
}

int VideoCanvasPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int VideoCanvasPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

std::shared_ptr<platform::EAGLContext> VideoCanvasPlugin::AttachGLContext(
    std::shared_ptr<platform::EAGLContext> share_context) {
  std::shared_ptr<platform::EAGLContext> native;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("AttachGLContext", "video_canvas_plugin:68"), [&] {
        // Made once and kept: another attach calls Create on the same object. If Create fails,
        // null is returned.
        if (!gl_context_) {
          gl_context_ = std::make_unique<TavoEAGLContext>();
          DUV_LOGI(
              kVideoCanvasPluginTag, "video canvas=%p create gl context=%p",
              static_cast<void*>(this), static_cast<void*>(gl_context_.get()));
        }
        if (gl_context_->Create(share_context) == 0)
          native = gl_context_->GetNativeContext();
        DUV_LOGI(kVideoCanvasPluginTag, "video canvas=%p attach gl context=%p",
                 static_cast<void*>(this),
                 static_cast<void*>(share_context.get()));
      });
  return native;
}

int VideoCanvasPlugin::Initial(int32_t api_level,
                               int32_t pixel_format,
                               int32_t width,
                               int32_t height) {
  GetTaskQueue()->InvokeInternal(
      rtc::Location("Initial", "video_canvas_plugin:108"), [&] {
        GlUtil::CheckRenderer(api_level);
        pixel_format_.store(pixel_format);
        output_size_.store(PackSize(width, height));
        DUV_LOGI(kVideoCanvasPluginTag,
                 "video canvas=%p init width=%d, height=%d, api.level=%d "
                 "pixel.fmt=%d",
                 static_cast<void*>(this), width, height, api_level,
                 pixel_format);
      });
  return 0;
}

int64_t VideoCanvasPlugin::AttachCanvasContext() {
  // The canvas keeps the context it made until the detach, so the value
  // handed to the application stays valid that long.
  auto context = AttachGLContext(nullptr);
  return reinterpret_cast<intptr_t>(context.get());
}

int VideoCanvasPlugin::InitCanvas(int32_t pixel_format,
                                  int32_t width,
                                  int32_t height) {
  return Initial(0, pixel_format, width, height);
}

int VideoCanvasPlugin::UninitCanvas() {
  UnInitial();
  return DetachGLContext();
}

int VideoCanvasPlugin::SetOutputSize(int32_t width, int32_t height) {
  output_size_.store(PackSize(width, height));
  DUV_LOGI(kVideoCanvasPluginTag,
           "video canvas=%p set output width=%d, height=%d ",
           static_cast<void*>(this), width, height);
  return 0;
}

int VideoCanvasPlugin::UnInitial() {
  return 0;
}

int VideoCanvasPlugin::DetachGLContext() {
  // GL objects can be deleted only while their context exists, so the context goes last. The view
  // goes before the registry because it was given a plain pointer to it.
  GetTaskQueue()->InvokeInternal(
      rtc::Location("DetachGLContext", "video_canvas_plugin:95"), [&] {
        view_.reset();
        if (registry_) {
          registry_->DeleteAll();
          registry_.reset();
        }
        if (target_) {
          target_->Release();
          target_.reset();
        }
        if (gl_context_) {
          gl_context_->Destroy();
          gl_context_.reset();
        }
        DUV_LOGI(kVideoCanvasPluginTag, "video canvas=%p detech gl context",
                 static_cast<void*>(this));
      });
  return 0;
}

void VideoCanvasPlugin::AddVideoFrame(
    const std::shared_ptr<duv::VideoFrame>& frame) {
  // Report holds a reference to this variable and counts its value when the function returns,
  // whichever return that is: 1 for the refusals just below, 0 once it has been cleared.
  int consume_state = 1;
  struct Report {
    const std::shared_ptr<TaskQueueMonitor>& monitor;
    int& state;
    ~Report() {
      if (monitor)
        monitor->Count(TaskQueueMonitor::kVideo, state);
    }
  } report{GetTaskQueue()->monitor(), consume_state};

  if (!gl_context_) {
    DUV_LOGW(kVideoCanvasPluginTag,
             "video canvas=%p, gl.ctx=%p, add video frame frame=%p failure, "
             "invalid param",
             static_cast<void*>(this), nullptr,
             static_cast<void*>(frame.get()));
    return;
  }
  if (!frame) {
    DUV_LOGW(kVideoCanvasPluginTag,
             "video canvas=%p add video frame frame=%p failure, invalid frame "
             "data",
             static_cast<void*>(this), nullptr);
    return;
  }
  // Cleared before the texture check, so a frame skipped there counts as consumed.
  consume_state = 0;
  if (frame->format == kImageFormatTexture2D ||
      frame->format == kImageFormatTextureOES || frame->is_texture ||
      ((frame->width <= 0 || frame->height <= 0) &&
       frame->plane_sizes[0] <= 0)) {
    return;
  }
  if (!view_) {
    // The mirror is configured here, once for the life of the view; later frames send it just the
    // picture.
    view_ = std::make_unique<VideoView>(0, 0);
    RenderOperationPtr mirror =
        std::make_unique<RenderOperation>(RENDER_OP_MIRROR);
    view_->config(mirror);
    registry_ = std::make_unique<ShaderRegistry>();
    view_->setProgramRegistry(registry_.get());
  }
  auto set_frame = std::make_unique<FrameOperation>(RENDER_OP_SET_FRAME);
  // A plain pointer: the caller's reference keeps the frame alive through the draw below.
  set_frame->frame = frame.get();
  RenderOperationPtr op = std::move(set_frame);
  view_->config(op);

  // One load, so width and height come from the same SetOutputSize even if another call changes
  // them during this frame.
  const uint64_t size = output_size_.load();
  const int32_t ow = static_cast<int32_t>(size >> 32);
  const int32_t oh = static_cast<int32_t>(size & 0xffffffffu);
  if (ow <= 0 || oh <= 0)
    return;
  if (!target_ || target_width_ != ow || target_height_ != oh) {
    if (target_)
      target_->Release();
    target_ = std::make_unique<RenderTargetiOS>();
    target_->Init(ow, oh);
    target_width_ = ow;
    target_height_ = oh;
    // Zero makes the new target's stride be read again below; the value is otherwise kept from
    // frame to frame.
    row_length_ = 0;
  }
  target_->BindSelf(false);
  // Without a pool buffer nothing is bound; the frame is skipped below.
  const bool have_buffer = target_->current_pixel_buffer() != nullptr;
  if (have_buffer)
    view_->draw(ow, oh, frame->timestamp);
  if (row_length_ < 1)
    row_length_ = target_->GetStride();

  std::shared_ptr<duv::VideoFrame> out;
  const int32_t format = pixel_format_.load();
  if (format == kImageFormatBGRA) {
    const int32_t strides[4] = {row_length_, 0, 0, 0};
    platform::CVPixelBufferRef buffer = target_->GetPixelBuffer();
    target_->Restore();
    if (buffer) {
      out = std::make_shared<duv::VideoFrame>(buffer, ow, oh, kImageFormatBGRA,
                                              strides, frame->timestamp, 0);
    }
  } else {
    // Rounded up so that an odd width keeps its last column: 721 luma columns need 361 chroma
    // columns, 720 need 360.
    const int32_t chroma = (ow + 1) / 2;
    const int32_t strides[4] = {ow, chroma, chroma, 0};
    // The read-back writes three I420 planes; other codes would size the
    // buffer for another layout.
    const ImageFormat planes =
        format == kImageFormatJ420 ? kImageFormatJ420 : kImageFormatI420;
    if (have_buffer) {
      out = std::make_shared<duv::VideoFrame>(ow, oh, strides, planes,
                                              frame->timestamp, 0);
      // The planes lie one after the other in a single block, so each address is the one before
      // plus its size; a frame without memory or without a third plane is dropped.
      if (out->data && out->plane_sizes[2] > 0) {
        uint8_t* y = out->data;
        uint8_t* u = y + out->plane_sizes[0];
        uint8_t* v = u + out->plane_sizes[1];
        target_->FetchYUV420P(y, u, v);
      } else {
        out.reset();
      }
    }
    target_->Restore();
  }
  // A frame the pool could not take is not sent rather than sent empty.
  if (!out)
    return;
  // The links share this one frame, so a receiver that changed it would change it for the others.
  std::shared_ptr<PluginData> shared = out;
  for (const auto& link : links_)
    link->SendData(shared);
}

}  // namespace avcore
