/*
 * Turns camera frames, mixed streams, overlays and still images into one output picture for the
 * linked plugins and a preview on a display layer. Calls from outside mostly become tasks on the
 * plugin's queue, which owns the state in context_; the few values other threads touch are
 * atomics. SetUp records settings, and EnsureGl makes the context and canvas when something needs
 * them. A frame goes from DataProcess to AddVideoFrame, which paces it and then either converts it
 * on the CPU (RenderPlain) or composes it with GL (Render). While a still image is shown, OnLooper
 * produces the pictures instead.
 */
#include "render/video_render_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "core/event_msg.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_base_dispatcher.h"
#include "core/task_queue_monitor.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "render/animation.h"
#include "render/canvas.h"
#include "render/dynamic_adon_config.h"
#include "render/effect_view.h"
#include "render/gl_context.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"
#include "render/plain_picture.h"
#include "render/render_operation.h"

namespace avcore {
namespace {

constexpr char kVideoRenderPluginTag[] = "VideoRender";
// Render draws this layer first and leaves out the camera and the mixed streams when it shows
// something; OnLooper draws it alone.
constexpr int32_t kStillImageLayer = 10;
// Microseconds: OnLooper composes a shown still image about five times a second.
constexpr int64_t kLooperPacingUs = 200000;

int64_t WallClockUs() {
  return rtc::TimeUTCMicros();
}

bool IsTextureFormat(int32_t format) {
  return format == kImageFormatTexture2D || format == kImageFormatTextureOES;
}

bool PathExists(const std::string& path) {
  return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// Counts the frame in the queue's monitor when it goes out of scope: not
// handed on (1) unless marked otherwise.
class FrameConsumeReport {
 public:
  explicit FrameConsumeReport(const std::shared_ptr<TaskQueueMonitor>& monitor)
      : monitor_(monitor) {}
  ~FrameConsumeReport() {
    if (monitor_)
      monitor_->Count(TaskQueueMonitor::kVideo, state_);
  }
  void set_handed_on() { state_ = 0; }

 private:
  std::shared_ptr<TaskQueueMonitor> monitor_;
  int state_ = 1;
};

RenderOperationPtr ViewOp(uint32_t type, int32_t target) {
  return std::make_unique<RenderOperation>(type, target);
}

// Names the view by id and layer, where ViewOp names it by target. Removals are built with it too,
// and for RENDER_OP_REMOVE_ANIMATION the id is the animation's.
RenderOperationPtr AddViewOp(uint32_t type, int32_t id, int32_t layer) {
  auto op = std::make_unique<RenderOperation>(type);
  op->id = id;
  op->layer = layer;
  return op;
}

RenderOperationPtr IntOp(uint32_t type, int32_t target, int32_t value) {
  auto op = std::make_unique<IntOperation>(type, target);
  op->value = value;
  return op;
}

RenderOperationPtr AspectOp(int32_t target, float ratio) {
  auto op = std::make_unique<AspectOperation>(RENDER_OP_SET_ASPECT, target);
  op->ratio = ratio;
  op->anchor = 0.5f;
  return op;
}

// Packed RGBA (rows of `row_length` pixels) scaled to `w` x `h` into I420
// planes, nearest sample, limited-range BT.601.
void RgbaToI420Scaled(const DrawBitmap& src, duv::VideoFrame* dst) {
  const int32_t w = dst->width;
  const int32_t h = dst->height;
  uint8_t* y_plane = dst->data;
  uint8_t* u_plane = y_plane + dst->plane_sizes[0];
  uint8_t* v_plane = u_plane + dst->plane_sizes[1];
  auto pixel = [&](int32_t x, int32_t y) {
    // 64 bits keep the product from overflowing on large pictures. The result stays inside the
    // source: column 719 of 720 reads 719 * 1280 / 720 = 1278 of a 1280 wide bitmap.
    const int64_t sx = static_cast<int64_t>(x) * src.width / w;
    const int64_t sy = static_cast<int64_t>(y) * src.height / h;
    return src.pixels + (sy * src.row_length + sx) * 4;
  };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = pixel(x, y);
      // The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235,
      // and black gives 16.
      y_plane[y * dst->strides[0] + x] = static_cast<uint8_t>(
          ((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
      // One chroma sample per 2 x 2 block, taken from its top left pixel without averaging. At an
      // odd width of 721 the last one is written at column 360, so the chroma strides must be
      // rounded up as OnLooper does.
      if ((y & 1) == 0 && (x & 1) == 0) {
        const int r = p[0], g = p[1], b = p[2];
        // The sum can be negative, and the shift then rounds down: pure red gives (-9690 + 128) >>
        // 8 = -38, so U is 90.
        u_plane[(y / 2) * dst->strides[1] + x / 2] = static_cast<uint8_t>(
            ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        v_plane[(y / 2) * dst->strides[2] + x / 2] = static_cast<uint8_t>(
            ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
      }
    }
  }
}

// A packed copy of `height` rows of `width` RGBA pixels read every
// `row_length` pixels; null for a layout that cannot hold the picture.
uint8_t* PackedCopy(const uint8_t* pixels,
                    int32_t width,
                    int32_t height,
                    int32_t row_length) {
  if (!pixels || width <= 0 || height <= 0 || row_length < width)
    return nullptr;
  const size_t row = static_cast<size_t>(width) * 4;
  // Comes from malloc, so whoever ends up owning the block must release it with free. The row size
  // is a size_t, which makes the products here size_t as well and keeps large pictures from
  // overflowing int.
  auto* block = static_cast<uint8_t*>(malloc(row * height));
  if (!block)
    return nullptr;
  for (int32_t r = 0; r < height; ++r)
    memcpy(block + row * r, pixels + static_cast<size_t>(row_length) * 4 * r,
           row);
  return block;
}

}  // namespace

RenderInitReq::~RenderInitReq() = default;

// The request owns both blocks. free accepts null, so InnerSetImage can take the pause pixels over
// by clearing the pointer.
RenderSetImageReq::~RenderSetImageReq() {
  free(pause_pixels);
  free(network_pixels);
}

VideoRenderContext::~VideoRenderContext() = default;

VideoRenderPlugin::VideoRenderPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core,
                      id,
                      "VideoRender",
                      "vr",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      context_(std::make_shared<VideoRenderContext>()) {
  // The number of samples the average in UpdateStatistics is weighted over; it is used as a
  // divisor and must not be zero.
  context_->cost_window = 200;
}

VideoRenderPlugin::~VideoRenderPlugin() {
  context_->gl_context.reset();
  context_->screen_surface.reset();
  context_->still_image_pixels.reset();
  // Destroy normally takes the looper off; this covers a plugin dropped without it. The looper's
  // weak pointer can no longer be locked by now, so a run in between does nothing.
  if (looper_) {
    if (auto queue = GetTaskQueue())
      queue->RemoveLooperTask(looper_);
    looper_.reset();
  }
  links_.clear();
  context_.reset();
}

// Runs the body on the queue and waits for it, which is why callers may capture their locals by
// reference. Returns the body's result, or -1 when there is no queue or it does not take the task.
// It suits setters that must work, and must not create GL, while the context is still deferred.
template <typename F>
int VideoRenderPlugin::InvokeWithoutGl(const char* name,
                                       const char* where,
                                       F&& body) {
  int result = 0;
  auto queue = GetTaskQueue();
  if (!queue || !queue->InvokeInternal(rtc::Location(name, where),
                                       [&] { result = body(); })) {
    return -1;
  }
  return result;
}

// The same, but the body needs GL. EnsureGl is called inside the task because the context has to
// be made on the queue thread; when it cannot be made the body is skipped and -1 returned.
template <typename F>
int VideoRenderPlugin::Invoke(const char* name, const char* where, F&& body) {
  return InvokeWithoutGl(name, where, [&] { return EnsureGl() ? body() : -1; });
}

// Queues the body and returns at once, so the result tells whether it was queued and not how it
// went. The body must own what it captures, since the caller's locals are gone when it runs, and
// it is given the plugin as an argument instead of capturing this.
template <typename F>
int VideoRenderPlugin::PostWithoutGl(const char* name,
                                     const char* where,
                                     F&& body) {
  auto queue = GetTaskQueue();
  if (!queue)
    return -1;
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  auto task =
      CoreTask::create(rtc::Location(name, where), name, kTaskInvoke,
                       [weak, body = std::forward<F>(body)]() mutable {
                         // The weak pointer lets a waiting task outlive the plugin: the body is
                         // then skipped. Once locked, the plugin stays alive until the body is
                         // done.
                         auto self = weak.lock();
                         if (self)
                           body(static_cast<VideoRenderPlugin*>(self.get()));
                       });
  if (!task)
    return -1;
  return queue->PostTask(std::move(task));
}

// Without GL the body is dropped on the queue thread, after the caller has already been given the
// result of queueing.
template <typename F>
int VideoRenderPlugin::Post(const char* name, const char* where, F&& body) {
  return PostWithoutGl(
      name, where,
      [body = std::forward<F>(body)](VideoRenderPlugin* self) mutable {
        if (self->EnsureGl())
          body(self);
      });
}

int VideoRenderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  auto frame = std::dynamic_pointer_cast<duv::VideoFrame>(data);
  if (!frame)
    return kVideoRenderInvalidArgument;
  return AddVideoFrame(frame);
}

int VideoRenderPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  DUV_LOGD(kVideoRenderPluginTag, "plugin a msg process");
  auto* event = dynamic_cast<ExEventMsg*>(msg.get());
  if (!event)
    return 0;
  if (event->event_id == 3) {
    DUV_LOGW(kVideoRenderPluginTag,
             "receive encoder surface window update event, window=%lld",
             static_cast<long long>(event->value5));
    if (event->value5 != 0)
      SetOutputWindow(event->value5);
  } else if (event->event_id == 4) {
    DUV_LOGW(kVideoRenderPluginTag,
             "receive encoder update event, init_type=%d, real_type=%d",
             event->values[0], event->values[1]);
    // The second value, logged as real_type, becomes the output format; the first is only logged.
    SetImageFormat(event->values[1]);
  }
  return 0;
}

int VideoRenderPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  if (link)
    links_.push_back(std::move(link));
  return 0;
}

int VideoRenderPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it != links_.end())
    links_.erase(it);
  return 0;
}

int VideoRenderPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int VideoRenderPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

// ---------------------------------------------------------------------------
// Lifecycle.

TavoEAGLContext* VideoRenderPlugin::CreateGLContext() {
  // The returned pointer is owned by context_ and ends with the next call. AttachGLContext hands
  // out null until such an object exists, from here or from EnsureGl, because it creates the
  // native context inside it.
  TavoEAGLContext* made = nullptr;
  InvokeWithoutGl("CreateGLContext", "video_render_plugin:CreateGLContext",
                  [&] {
                    context_->gl_context = std::make_unique<TavoEAGLContext>();
                    made = context_->gl_context.get();
                    return 0;
                  });
  return made;
}

std::shared_ptr<platform::EAGLContext> VideoRenderPlugin::AttachGLContext(
    std::shared_ptr<platform::EAGLContext> share_context) {
  std::shared_ptr<platform::EAGLContext> native;
  InvokeWithoutGl("AttachGLContext", "video_render_plugin:AttachGLContext",
                  [&] {
                    if (!context_->gl_context)
                      return 0;
                    if (context_->gl_context->Create(share_context) == 0)
                      native = context_->gl_context->GetNativeContext();
                    return 0;
                  });
  return native;
}

int VideoRenderPlugin::Initial(std::shared_ptr<RenderInitReq> request) {
  if (!request)
    return kVideoRenderInvalidArgument;
  InvokeWithoutGl("Initial", "video_render_plugin:Initial",
                  [&] { return InnerInitial(*request); });
  return 0;
}

// Builds a new canvas from the request; the caller must be on the queue with the context made. It
// is reached from Initial and, on first use of GL after a SetUp, from EnsureGl.
int VideoRenderPlugin::InnerInitial(const RenderInitReq& request) {
  VideoRenderContext& c = *context_;
  // From here on setters talk to the canvas directly instead of recording values for later.
  c.gl_deferred = false;
  GlUtil::CheckRenderer(request.api_level);
  c.canvas = std::make_unique<Canvas>(request.api_level, request.has_screen);
  // A new canvas is unmirrored, so the records start at false with it. EnsureGl saves its recorded
  // wishes before calling and puts them back afterwards.
  c.output_mirrored = false;
  c.preview_mirrored = false;
  c.output_width = request.output_width;
  c.output_height = request.output_height;
  c.canvas->setOutputSize(c.output_width, c.output_height);
  c.canvas->setOutputFormat(request.output_format);
  c.output_format = request.output_format;
  DUV_LOGI(kVideoRenderPluginTag,
           "render init with output width=%d, height=%d, format=%d",
           c.output_width, c.output_height, c.output_format);
  // Pictures the canvas makes in renderOutput come back through this callback and go on to the
  // links.
  c.canvas->setFrameCallback([this](std::unique_ptr<duv::VideoFrame> frame) {
    SendFrame(std::move(frame));
  });
  c.canvas->initGL();
  if (c.custom_filter && c.gl_context)
    c.custom_filter->Create(c.gl_context->GetNativeContext());
  // The snapshot root starts flipped; the overlays place and draw their snapshot copies upside
  // down to go with it.
  c.canvas->postOperation(ViewOp(RENDER_OP_FLIP, Canvas::kSnapshotRootId));
  // Without the removal a second Initial would leave two loopers running. The task holds the
  // plugin weakly, so the queue does not keep it alive.
  if (auto queue = GetTaskQueue()) {
    if (looper_)
      queue->RemoveLooperTask(looper_);
    std::weak_ptr<PluginInterface> weak = weak_from_this();
    looper_ = queue->StartLooperTask(10, [weak] {
      if (auto self = weak.lock())
        static_cast<VideoRenderPlugin*>(self.get())->OnLooper();
    });
  }
  c.render_state = RENDER_STATE_INITED;
  return 0;
}

int VideoRenderPlugin::DetachGLContext() {
  return InvokeWithoutGl(
      "DetachGLContext", "video_render_plugin:DetachGLContext", [&] {
        VideoRenderContext& c = *context_;
        // The wrapper object stays, so AttachGLContext or EnsureGl can call Create on it again.
        if (c.gl_context)
          c.gl_context->Destroy();
        // The detached event pairs with the attached event of EnsureGl, so it is sent only for a
        // context made there; one attached by the application goes silently.
        if (c.gl_made_on_demand) {
          c.gl_made_on_demand = false;
          if (core()) {
            core()->NotifyMsg(std::make_shared<ExEventMsg>(
                kVideoRenderGlContextDetachedEvent, 0, 0, 0, 0, 0, 0, "", ""));
          }
        }
        return 0;
      });
}

// The context, the canvas and the GL driver behind them cost start-up time
// and memory that a camera picture going out as it is never uses: the set-up
// only records what it asks for, and the first thing that needs GL makes
// them (EnsureGl). No context is handed out here.
int VideoRenderPlugin::SetUp(RenderSetup* setup) {
  setup->gl_context = 0;
  int32_t view_id = -1;
  int result = InvokeWithoutGl("SetUp", "video_render_plugin:SetUp", [&] {
    VideoRenderContext& c = *context_;
    c.canvas.reset();
    // From now on setters record their values and leave the missing canvas alone. Clearing
    // gl_unavailable lets a new set-up try again after an earlier one failed to get a context.
    c.gl_deferred = true;
    c.gl_unavailable = false;
    c.output_width = setup->width;
    c.output_height = setup->height;
    c.output_format = setup->pixel_format;
    c.display_mode = setup->display_mode;
    const bool sized = setup->view_width > 0 && setup->view_height > 0;
    c.screen_width = sized ? setup->view_width : 0;
    c.screen_height = sized ? setup->view_height : 0;
    c.deferred_has_screen = setup->preview && setup->view != nullptr;
    c.deferred_window.reset();
    c.deferred_has_window = false;
    // Wishes at this point; EnsureGl turns them into mirror operations, and RenderPlain reads them
    // without a canvas.
    c.output_mirrored = setup->push_mirror;
    c.preview_mirrored = setup->preview_mirror;
    // The caller gets its view id now although the view does not exist yet; EnsureGl later adds
    // the view under this same id.
    view_id = AllocateViewId();
    c.main_view_id = view_id;
    c.stat_second_start_ms = WallClockUs() / 1000;
    c.render_state = RENDER_STATE_INITED;
    DUV_LOGI(kVideoRenderPluginTag,
             "render set up with output width=%d, height=%d, format=%d; GL "
             "on first use",
             c.output_width, c.output_height, c.output_format);
    return 0;
  });
  if (result == 0 && setup->fps > 0)
    result = SetFrameRate(setup->fps);
  if (result == 0 && setup->preview && setup->view) {
    // The view is the application's display layer; it outlives the
    // preview, so the plugin holds it without owning it.
    result = SetDisplayWindow(setup->view, 0);
  }
  // A failed set-up is taken back, state and window both, and frame_view_id is left unwritten.
  if (result != 0) {
    Destroy();
    DestroyDisplayWindow();
    return result;
  }
  setup->frame_view_id = view_id;
  return 0;
}

// Must run on the queue. False means the one attempt to get a context failed, and it is not
// repeated until SetUp or Destroy clears gl_unavailable. True does not promise a canvas: after
// Destroy nothing is deferred and there is none, so bodies that use the canvas check render_state
// or the canvas themselves.
bool VideoRenderPlugin::EnsureGl() {
  VideoRenderContext& c = *context_;
  if (!c.gl_deferred)
    return true;
  if (c.gl_unavailable)
    return false;
  if (!c.gl_context)
    c.gl_context = std::make_unique<TavoEAGLContext>();
  if (c.gl_context->Create(nullptr) != 0) {
    c.gl_unavailable = true;
    DUV_LOGE(kVideoRenderPluginTag,
             "no GL context for what needs one; the camera picture still "
             "goes out as it is");
    return false;
  }
  // Remembered so that DetachGLContext announces the end of this context as the event below
  // announces its start.
  c.gl_made_on_demand = true;
  const std::shared_ptr<platform::EAGLContext> native =
      c.gl_context->GetNativeContext();
  if (core()) {
    core()->NotifyMsg(std::make_shared<ExEventMsg>(
        kVideoRenderGlContextAttachedEvent, 0, 0, 0, 0, 0,
        static_cast<int64_t>(reinterpret_cast<intptr_t>(native.get())), "",
        ""));
  }
  // The set-up as recorded: a new canvas starts unmirrored and without the
  // camera view, the window or the screen size.
  const bool output_mirrored = c.output_mirrored;
  // Copied first because InnerInitial sets both records back to false.
  const bool preview_mirrored = c.preview_mirrored;
  RenderInitReq request;
  request.output_width = c.output_width;
  request.output_height = c.output_height;
  request.output_format = c.output_format;
  request.has_screen = c.deferred_has_screen;
  InnerInitial(request);
  if (c.screen_width > 0 && c.screen_height > 0)
    c.canvas->onChange(c.screen_width, c.screen_height);
  c.canvas->setDisplayMode(c.display_mode);
  InnerAddFrameView(true, nullptr, c.main_view_id);
  // The window is held weakly: if the application has let go of the layer meanwhile, GL comes up
  // without a preview. It comes after the canvas because InnerSetDisplayWindow switches the
  // canvas's screen on.
  if (c.deferred_has_window) {
    if (auto window = c.deferred_window.lock())
      InnerSetDisplayWindow(window, c.screen_source);
  }
  c.deferred_window.reset();
  c.deferred_has_window = false;
  if (output_mirrored) {
    c.canvas->postOperation(ViewOp(RENDER_OP_MIRROR, Canvas::kOutputRootId));
    c.output_mirrored = true;
  }
  // The preview mirror covers two roots, since snapshots are mirrored like the preview.
  if (preview_mirrored) {
    c.canvas->postOperation(ViewOp(RENDER_OP_MIRROR, Canvas::kScreenRootId));
    c.canvas->postOperation(ViewOp(RENDER_OP_MIRROR, Canvas::kSnapshotRootId));
    c.preview_mirrored = true;
  }
  DUV_LOGI(kVideoRenderPluginTag, "GL context made on first use");
  return true;
}

int VideoRenderPlugin::TearDown() {
  // The canvas and filter go first, then the surface, then the context they depend on. The layer
  // is let go only after its surface has been destroyed.
  Destroy();
  DestroyDisplayWindow();
  held_layer_.reset();
  return DetachGLContext();
}

int VideoRenderPlugin::Destroy() {
  InvokeWithoutGl("Destroy", "video_render_plugin:Destroy", [&] {
    VideoRenderContext& c = *context_;
    // The filter was created only by an Initial (never on a set-up that
    // made no GL); a second Destroy must not destroy it again.
    if (c.custom_filter && c.render_state == RENDER_STATE_INITED &&
        !c.gl_deferred) {
      // The canvas goes before the filter, because its views call the filter's Process.
      c.canvas.reset();
      c.custom_filter->Destroy();
    }
    c.canvas.reset();
    c.render_state = RENDER_STATE_UNINITED;
    // 2 stands for no still image on show and 1 for one being shown; frames are composed again
    // only in state 2.
    c.still_image_state = 2;
    c.gl_deferred = false;
    c.gl_unavailable = false;
    c.deferred_window.reset();
    c.deferred_has_window = false;
    if (looper_) {
      GetTaskQueue()->RemoveLooperTask(looper_);
      looper_.reset();
    }
    return 0;
  });
  return 0;
}

int VideoRenderPlugin::SetFrameRate(int32_t fps) {
  if (fps <= 0) {
    // A zero rate would divide by zero; keep the current pacing.
    DUV_LOGW(kVideoRenderPluginTag, "set frame rate fps=%d ignored", fps);
    return kVideoRenderInvalidArgument;
  }
  // Whole microseconds: 30 fps gives 33333. The credit starts at a full interval, meaning that the
  // next frame is due one interval after the last. Both are atomics because this runs on the
  // caller's thread while PacingCheck reads them on the queue.
  const int64_t interval = 1000000 / fps;
  context_->frame_interval_us.store(interval);
  context_->frame_credit_us.store(interval);
  DUV_LOGI(kVideoRenderPluginTag, "set frame rate fps=%d, frame_interval=%d",
           fps, static_cast<int>(interval));
  return 0;
}

int32_t VideoRenderPlugin::GetRenderFps() const {
  return context_->render_fps.load(std::memory_order_relaxed);
}

int64_t VideoRenderPlugin::GetRenderCostMs() const {
  return context_->average_cost_ms.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Frame path.

int32_t VideoRenderPlugin::AllocateViewId() {
  // next_view_id is the last id given out. kOutputCopyId must not go to a view made here, so the
  // counter steps over it: when the next number would be that id, the one after is returned and
  // the counter moves by two. The counter is not atomic, so call this on the queue.
  int32_t id = context_->next_view_id + 1;
  if (id == Canvas::kOutputCopyId) {
    id = Canvas::kOutputCopyId + 1;
    context_->next_view_id += 2;
  } else {
    context_->next_view_id += 1;
  }
  return id;
}

// Decides whether a frame is sent at the set rate. At an interval of 40000 with a full credit, a
// 50 fps source brings a frame after 20000: that is not above 40000 - 20000, so it is dropped and
// last_frame_time_us stays. The next one, 40000 after the last sent, passes and the credit is
// 40000 again. A passing frame uses up its slot, so call this once per frame and only when the
// frame would be used.
bool VideoRenderPlugin::PacingCheck(int64_t interval_us, int64_t now_us) {
  VideoRenderContext& c = *context_;
  // With no interval set, on the first frame, or when time has not moved forward, the frame passes
  // without touching the credit and becomes the new starting point.
  if (interval_us > 0 && c.last_frame_time_us > 0 &&
      c.last_frame_time_us < now_us) {
    const int64_t elapsed = now_us - c.last_frame_time_us;
    int64_t credit = c.frame_credit_us.load(std::memory_order_relaxed);
    // The credit puts the next frame's slot on the beat of a source at this
    // very rate; a frame up to half an interval early is still on its beat
    // (a camera thread held up a little), only an earlier one is surplus.
    if (elapsed <= credit - interval_us / 2)
      return false;
    // A late frame leaves no credit. Restarting from a whole interval would
    // drop the next frame, which comes on its beat.
    credit = std::max<int64_t>(0, credit + interval_us - elapsed);
    // Say the interval is 40000 and a frame comes after 60000: the credit falls to 20000, and the
    // next one, back on its beat 20000 later, still passes and restores 40000.
    c.frame_credit_us.store(credit, std::memory_order_relaxed);
  }
  c.last_frame_time_us = now_us;
  return true;
}

// Mode 2 is set while a mixed stream is the main one: its frames then make the output, and camera
// frames just update their view. Pacing and rendering happen for the driving source alone, so two
// sources do not double the output rate.
bool VideoRenderPlugin::DrivesOutput(bool main_frame, int32_t view_id) const {
  if (context_->output_driver_mode == 2)
    return !main_frame && view_id == context_->main_mix_view_id;
  return main_frame;
}

int VideoRenderPlugin::AddVideoFrame(
    const std::shared_ptr<duv::VideoFrame>& frame) {
  FrameConsumeReport report(GetTaskQueue()->monitor());
  VideoRenderContext& c = *context_;
  if (c.render_state == RENDER_STATE_UNINITED) {
    DUV_LOGW(kVideoRenderPluginTag,
             "add video frame=%p failure, invalid render status=UNITED",
             static_cast<void*>(frame.get()));
    return 0;
  }
  // A frame the CPU cannot send as it is needs GL from this frame on.
  if (c.gl_deferred && !c.paused.load() && !DeferredPlainApplies(*frame) &&
      !EnsureGl()) {
    return 0;
  }
  // A texture frame just updates its view in a task of its own; the next driving frame shows it.
  if (frame->is_texture) {
    UpdateTextureFrame(frame);
    return 0;
  }
  bool main_frame = true;
  int32_t target = c.main_view_id;
  // Mixed streams are known by view id, which their frames carry in source_id; a frame with
  // another id counts as the camera's.
  auto mix = c.mix_views.find(frame->source_id);
  if (mix != c.mix_views.end()) {
    main_frame = false;
    target = mix->second.view_id;
  }
  const bool drives = DrivesOutput(main_frame, target);
  // Set by PlainPictureApplies once it has called prepareRender, even if it then says no, so that
  // Render does not prepare the same picture twice.
  bool prepared = false;
  bool plain = false;
  const int64_t start_ms = WallClockUs() / 1000;
  const int64_t interval = c.frame_interval_us.load(std::memory_order_relaxed);
  if (IsTextureFormat(frame->format) && frame->texture_id > 0) {
    if (c.paused.load())
      return 0;
    if (drives && !PacingCheck(interval, frame->timestamp))
      return 0;
    // The larger of 1 and the height avoids a division by zero; 1280 x 720 gives about 1.78.
    c.canvas->postOperation(AspectOp(
        target, static_cast<float>(frame->width) / std::max(1, frame->height)));
    c.canvas->postOperation(
        IntOp(RENDER_OP_SET_TEXTURE, target, frame->texture_id));
  } else if (frame->size > 0 || frame->plane_sizes[0] > 0 ||
             frame->pixel_buffer) {
    if (c.paused.load())
      return 0;
    // Asked after the pause check, since a frame that is dropped for the pause must not use up a
    // slot.
    if (drives && !PacingCheck(interval, frame->timestamp))
      return 0;
    // If GL is still deferred here, DeferredPlainApplies has already accepted this frame above and
    // there is no canvas to ask.
    if (drives && main_frame && c.still_image_state == 2 &&
        (c.gl_deferred || PlainPictureApplies(*frame, &prepared))) {
      plain = true;
    } else {
      // Applied at once because the operation holds a plain pointer to the frame, which may be
      // gone by the time posted operations are run.
      auto op = std::make_unique<FrameOperation>(RENDER_OP_SET_FRAME, target);
      op->frame = frame.get();
      RenderOperationPtr base = std::move(op);
      c.canvas->applyOperation(base);
    }
  }
  // The view now has its new picture; it goes out with the next frame of the driving source.
  if (!drives)
    return 0;
  if (main_frame && plain != c.last_main_plain) {
    c.last_main_plain = plain;
    DUV_LOGI(kVideoRenderPluginTag, "camera picture %s",
             plain ? "converted without composition" : "composed with GL");
  }
  // During a still image neither branch runs: OnLooper makes the output then, while the figures
  // below still count the frame.
  if (plain) {
    RenderPlain(*frame);
    c.output_frames.fetch_add(1);
  } else if (c.still_image_state == 2) {
    Render(frame->timestamp, frame->capture_time_ms, prepared);
    c.output_frames.fetch_add(1);
  }
  UpdateStatistics(start_ms);
  // DestroyDisplayWindow clears the flag, so the event comes again for the first frame after a
  // preview has ended.
  if (!c.first_frame_sent) {
    c.first_frame_sent = true;
    NotifyEvent(kVideoRenderFirstFrameEvent);
  }
  // Frames that returned earlier, paused, surplus or not driving, stay counted as not handed on.
  report.set_handed_on();
  return 0;
}

void VideoRenderPlugin::Render(int64_t ts,
                               int64_t capture_time_ms,
                               bool prepared) {
  VideoRenderContext& c = *context_;
  Canvas& canvas = *c.canvas;
  if (!prepared)
    canvas.prepareRender(ts);
  uint32_t texture = 0;
  canvas.bindFrameBuffer(&texture, false);
  // A result below 1 means there was no still image to draw, so the camera and the mixed streams
  // are drawn. The main rectangle is given in fractions of the output.
  const int32_t shown = canvas.drawLayer(kStillImageLayer, ts, 0, 0, 1, 1, 0);
  if (shown < 1) {
    canvas.drawMainLayer(ts, c.main_x, c.main_y, c.main_width, c.main_height);
    for (const auto& [key, entry] : c.mix_layers) {
      canvas.drawLayer(key, ts, entry.x, entry.y, entry.width, entry.height,
                       entry.aspect);
    }
  }
  canvas.setScreenFullFrame(shown > 0);
  canvas.setOutputFullFrame(shown > 0);
  PresentToScreen(c.screen_source < 1);
  if (!links_.empty())
    canvas.renderOutput(texture, ts, capture_time_ms);
  canvas.unbindFrameBuffer();
  TakeDueSnapshot(ts);
}

// True when composing would give just the converted camera picture. Each test rules out something
// that would change it: a filter, a mixed stream, a moved main picture, an output format the
// converter is not used for. The cheap tests come first, and those on the views come after
// prepareRender.
bool VideoRenderPlugin::PlainPictureApplies(const duv::VideoFrame& frame,
                                            bool* prepared) {
  VideoRenderContext& c = *context_;
  if (!c.plain_picture_enabled ||
      (c.custom_filter && c.custom_filter->Active()) ||
      c.output_driver_mode != 0 || !c.mix_views.empty() ||
      !c.mix_layers.empty() ||
      (c.output_format != kImageFormatI420 &&
       c.output_format != kImageFormatBGRA) ||
      c.output_width < 1 || c.output_height < 1 || c.main_x != 0 ||
      c.main_y != 0 || c.main_width != 1 || c.main_height != 1 ||
      !PlainPicture::Accepts(frame, c.output_width, c.output_height)) {
    return false;
  }
  // A snapshot reads the composed frame buffer.
  if (!c.snapshot_times_us.empty() &&
      *c.snapshot_times_us.begin() <= WallClockUs()) {
    return false;
  }
  Canvas& canvas = *c.canvas;
  // Applies the operations posted so far, so the layers and views below are seen as this frame
  // would be drawn with.
  canvas.prepareRender(frame.timestamp);
  *prepared = true;
  // Layer 0 must hold the main view and nothing else; another layer counts only if it is visible
  // and has children, so hidden watermarks do not stand in the way.
  for (const auto& [layer, group] : canvas.layers()) {
    if (layer == 0) {
      if (group->children().size() != 1 ||
          group->children().front()->id() != c.main_view_id) {
        return false;
      }
    } else if (group->visible() && !group->children().empty()) {
      return false;
    }
  }
  // The main view as set up, unmoved, unmirrored and without an effect.
  auto view = canvas.FindView(c.main_view_id);
  const View* placed = nullptr;
  float upright_sign = 1.0f;
  if (auto* player = dynamic_cast<PlayerView2*>(view.get())) {
    if (player->has_custom_effect())
      return false;
    placed = &player->inner();
    upright_sign = -1.0f;  // the player view's own flip
  } else {
    placed = dynamic_cast<VideoView*>(view.get());
  }
  if (!placed || placed->position()[0] != 0 || placed->position()[1] != 0 ||
      placed->size_factors()[0] != 1 || placed->size_factors()[1] != 1 ||
      placed->angle() != 0 || placed->scale_signs()[0] != 1 ||
      placed->scale_signs()[1] != upright_sign) {
    return false;
  }
  // The preview must be the output's picture, mirrored at most: the whole
  // drawable, nothing drawn around it.
  if (c.screen_surface) {
    if (auto layer = c.screen_surface->layer.lock()) {
      // A viewport smaller than the drawable leaves bars around the picture, and those need the
      // composed path.
      const Viewport& v = canvas.screen_viewport();
      if (v.x != 0 || v.y != 0 || v.width != layer->drawable_width() ||
          v.height != layer->drawable_height()) {
        return false;
      }
    }
  }
  return true;
}

// The same question before GL exists, when there is no canvas to look at. Views, overlays and
// mixed streams need no test, since the calls that add them go through EnsureGl and end the
// deferral. A false answer makes AddVideoFrame bring GL up.
bool VideoRenderPlugin::DeferredPlainApplies(
    const duv::VideoFrame& frame) const {
  const VideoRenderContext& c = *context_;
  if (frame.is_texture || IsTextureFormat(frame.format) ||
      c.still_image_state != 2 || !c.plain_picture_enabled ||
      (c.custom_filter && c.custom_filter->Active()) ||
      (c.output_format != kImageFormatI420 &&
       c.output_format != kImageFormatBGRA) ||
      c.output_width < 1 || c.output_height < 1 ||
      !PlainPicture::Accepts(frame, c.output_width, c.output_height)) {
    return false;
  }
  if (!c.snapshot_times_us.empty() &&
      *c.snapshot_times_us.begin() <= WallClockUs()) {
    return false;
  }
  // The preview must show the whole picture, as the composed one would.
  if (c.deferred_has_window) {
    if (auto layer = c.deferred_window.lock()) {
      const Viewport v = Canvas::ScreenViewportFor(
          c.screen_width, c.screen_height, c.output_width, c.output_height,
          c.display_mode);
      if (v.x != 0 || v.y != 0 || v.width != layer->drawable_width() ||
          v.height != layer->drawable_height()) {
        return false;
      }
    }
  }
  return true;
}

void VideoRenderPlugin::RenderPlain(const duv::VideoFrame& frame) {
  VideoRenderContext& c = *context_;
  std::shared_ptr<platform::DisplayLayer> layer;
  // Before GL the layer is the recorded window, afterwards the one behind the surface. The locked
  // pointer keeps it alive for the rest of the call.
  if (c.gl_deferred) {
    if (c.deferred_has_window)
      layer = c.deferred_window.lock();
  } else if (c.screen_surface && c.gl_context) {
    layer = c.screen_surface->layer.lock();
  }
  if (links_.empty() && !layer)
    return;
  if (!c.plain_picture)
    c.plain_picture = std::make_unique<PlainPicture>();
  const int64_t start_ms = WallClockUs() / 1000;
  std::shared_ptr<duv::VideoFrame> out =
      c.plain_picture->Convert(frame, c.output_width, c.output_height,
                               c.output_mirrored, c.output_format);
  if (!out)
    return;
  c.plain_frames.fetch_add(1, std::memory_order_relaxed);
  out->capture_time_ms = frame.capture_time_ms;
  out->render_start_time_ms = start_ms;
  out->render_end_time_ms = WallClockUs() / 1000;
  if (layer) {
    // Drawn only if somebody looks: a preview nobody reads costs nothing.
    const int w = layer->drawable_width();
    const int h = layer->drawable_height();
    // The preview is drawn from the converted picture, which already has the output mirror in it:
    // one more mirror is needed only when the two settings differ. With both on, none is added.
    layer->PresentDeferred(w, h,
                           c.plain_picture->PreviewDrawer(
                               w, h, c.preview_mirrored != c.output_mirrored));
  }
  if (links_.empty())
    return;
  std::shared_ptr<PluginData> shared(std::move(out));
  for (const auto& link : links_)
    link->SendData(shared);
}

void VideoRenderPlugin::PresentToScreen(bool full_screen) {
  VideoRenderContext& c = *context_;
  if (c.paused.load() || !c.screen_surface || !c.gl_context)
    return;
  if (full_screen) {
    c.canvas->presentScreen();
  } else {
    // screen_source is a view id here, while the canvas draws by layer, so the entry's mix_key is
    // passed.
    auto it = c.mix_views.find(c.screen_source);
    if (it != c.mix_views.end()) {
      c.canvas->drawLayerToScreen(it->second.mix_key, 0, 0, 0, 1, 1,
                                  it->second.aspect);
    } else {
      // A source that names no mixed stream shows the composed picture.
      c.canvas->presentScreen();
    }
  }
  c.gl_context->Present(c.screen_surface.get());
  c.canvas->unbindFrameBuffer();
}

void VideoRenderPlugin::UpdateStatistics(int64_t start_ms) {
  VideoRenderContext& c = *context_;
  ++c.frame_count;
  const int64_t end = WallClockUs() / 1000;
  const int64_t cost = end - start_ms;
  int32_t fps = c.render_fps.load(std::memory_order_relaxed);
  // The rate is the number of frames counted since the last update, taken at the first frame more
  // than a second later. The cost average gets one sample at the same moment, the cost of this
  // very frame.
  if (end - c.stat_second_start_ms >= 1001) {
    fps = c.frame_count;
    c.render_fps.store(fps, std::memory_order_relaxed);
    c.stat_second_start_ms = end;
    c.frame_count = 0;
    const int64_t n = c.cost_samples;
    const int64_t w = c.cost_window;
    const int64_t f = std::min<int64_t>(n, w - 1);
    // A running average in whole milliseconds whose lost fraction is carried in cost_remainder.
    // The first sample has f = 0 and becomes the average. With the window of 200 filled, an
    // average of 10 and a cost of 30 give 199 * 10 + 30 = 2020, so 10 stays and 20 is carried; at
    // the tenth such sample the total reaches 2200 and the average rises to 11.
    const int64_t total =
        c.cost_remainder +
        f * c.average_cost_ms.load(std::memory_order_relaxed) + (w - f) * cost;
    c.average_cost_ms.store(total / w, std::memory_order_relaxed);
    c.cost_remainder = static_cast<int32_t>(total % w);
    c.cost_samples = static_cast<int32_t>(n + 1);
  }
  DUV_LOGD(kVideoRenderPluginTag, "render st fps %d waste %lld ms", fps,
           static_cast<long long>(cost));
}

void VideoRenderPlugin::TakeDueSnapshot(int64_t ts) {
  VideoRenderContext& c = *context_;
  // Due times are wall-clock; frame timestamps run on the capture's clock,
  // so the comparison is made with the wall clock at render time.
  if (c.snapshot_times_us.empty() ||
      *c.snapshot_times_us.begin() > WallClockUs()) {
    return;
  }
  // Without a callback, or when the canvas returns no picture, the due time is used up all the
  // same. One is removed per rendered frame, so overdue snapshots follow on successive frames.
  if (c.snapshot_callback) {
    std::shared_ptr<duv::VideoFrame> shot = c.canvas->snapshot(ts);
    if (shot)
      c.snapshot_callback->OnSnapshot(std::move(shot));
  }
  c.snapshot_times_us.erase(c.snapshot_times_us.begin());
}

void VideoRenderPlugin::SendFrame(std::unique_ptr<duv::VideoFrame> frame) {
  if (!frame || links_.empty())
    return;
  std::shared_ptr<PluginData> shared(std::move(frame));
  for (const auto& link : links_)
    link->SendData(shared);
}

void VideoRenderPlugin::NotifyEvent(uint64_t id) {
  if (core()) {
    core()->NotifyMsg(
        std::make_shared<ExEventMsg>(id, 0, 0, 0, 0, 0, 0, "", ""));
  }
}

void VideoRenderPlugin::OnLooper() {
  VideoRenderContext& c = *context_;
  c.looper_runs.fetch_add(1);
  // Outside state 1 incoming frames drive the output, and the looper has nothing to do.
  if (c.still_image_state != 1 || c.render_state != RENDER_STATE_INITED ||
      !c.canvas) {
    return;
  }
  const int64_t now = WallClockUs();
  // While paused, a pause image given as pixels is converted on the CPU and sent at the set frame
  // rate, without drawing. An image given as a path leaves still_image_pixels null and takes the
  // composed way below.
  if (c.paused.load() && c.still_image_pixels) {
    const int32_t w = c.output_width;
    const int32_t h = c.output_height;
    if (w <= 0 || h <= 0)
      return;
    const int32_t strides[4] = {w, (w + 1) / 2, (w + 1) / 2, 0};
    // Rebuilt on any size change: a height-only change must not keep
    // sending pictures of the old height.
    if (!c.paused_output_frame || c.paused_output_frame->width != w ||
        c.paused_output_frame->height != h) {
      auto converted = std::make_shared<duv::VideoFrame>(
          w, h, strides, kImageFormatI420, now, 0);
      if (!converted->data)
        return;
      RgbaToI420Scaled(*c.still_image_pixels, converted.get());
      c.paused_output_frame = std::move(converted);
    }
    if (PacingCheck(c.frame_interval_us.load(std::memory_order_relaxed), now)) {
      // A new copy for each send: receivers may still hold the one before, and each picture
      // carries its own time.
      auto copy = std::make_unique<duv::VideoFrame>(w, h, strides,
                                                    kImageFormatI420, now, 0);
      if (!copy->data)
        return;
      memcpy(copy->data, c.paused_output_frame->data,
             static_cast<size_t>(copy->size));
      copy->capture_time_ms = now / 1000;
      SendFrame(std::move(copy));
    }
    return;
  }
  if (!PacingCheck(kLooperPacingUs, now))
    return;
  Canvas& canvas = *c.canvas;
  canvas.prepareRender(now);
  uint32_t texture = 0;
  canvas.bindFrameBuffer(&texture, true);
  if (texture > 0) {
    canvas.drawLayer(kStillImageLayer, now, 0, 0, 1, 1, 0);
    canvas.setScreenFullFrame(true);
    canvas.setOutputFullFrame(true);
    if (!links_.empty())
      canvas.renderOutput(texture, now, now / 1000);
    canvas.unbindFrameBuffer();
    PresentToScreen(true);
  }
}

// ---------------------------------------------------------------------------
// Display and output.

int VideoRenderPlugin::SetDisplayWindow(
    std::shared_ptr<platform::DisplayLayer> window,
    int32_t screen_source) {
  DUV_LOGD(kVideoRenderPluginTag, "RenderSetDisplayWindowReq window %p",
           static_cast<void*>(window.get()));
  if (!window)
    return kVideoRenderInvalidArgument;
  return InvokeWithoutGl("SetDisplayWindow",
                         "video_render_plugin:SetDisplayWindow", [&] {
                           VideoRenderContext& c = *context_;
                           if (c.gl_deferred) {
                             c.screen_source = screen_source;
                             // Held weakly until EnsureGl uses it: the caller keeps the layer
                             // alive, and if it does not, there is no preview.
                             c.deferred_window = window;
                             c.deferred_has_window = true;
                             return 0;
                           }
                           return InnerSetDisplayWindow(window, screen_source);
                         });
}

// Runs on the queue and needs the context object; the canvas may be missing, as a window can be
// set before Initial.
int VideoRenderPlugin::InnerSetDisplayWindow(
    const std::shared_ptr<platform::DisplayLayer>& window,
    int32_t screen_source) {
  VideoRenderContext& c = *context_;
  if (!c.gl_context)
    return kVideoRenderInvalidArgument;
  c.screen_source = screen_source;
  DUV_LOGD(kVideoRenderPluginTag, "render window %p",
           static_cast<void*>(window.get()));
  // A surface left from an earlier window would leak its GL objects.
  if (c.screen_surface)
    c.gl_context->DestroySurface(c.screen_surface);
  c.screen_surface = c.gl_context->CreateSurface(window);
  c.gl_context->BindSurface(c.screen_surface.get());
  // Set up without a screen (no view then): show the picture now that
  // there is one.
  if (c.canvas)
    c.canvas->enableScreen();
  return 0;
}

int VideoRenderPlugin::SetDisplayWindow(void* view, int32_t screen_source) {
  // The empty deleter makes this pointer a mere handle: the layer belongs to the application and
  // is never deleted from here.
  std::shared_ptr<platform::DisplayLayer> layer(
      static_cast<platform::DisplayLayer*>(view),
      [](platform::DisplayLayer*) {});
  const int result = SetDisplayWindow(layer, screen_source);
  // Needed because the layer is kept elsewhere as a weak pointer. Without this reference that
  // pointer would expire when the function returns, and the preview would stay empty. A failed
  // call keeps the former layer.
  if (result == 0)
    held_layer_ = std::move(layer);
  return result;
}

int VideoRenderPlugin::DestroyDisplayWindow() {
  return InvokeWithoutGl(
      "DestroyDisplayWindow", "video_render_plugin:DestroyDisplayWindow", [&] {
        VideoRenderContext& c = *context_;
        c.deferred_window.reset();
        c.deferred_has_window = false;
        if (c.screen_surface && c.gl_context)
          c.gl_context->DestroySurface(c.screen_surface);
        c.screen_surface.reset();
        if (c.gl_context)
          c.gl_context->BindSurface(nullptr);
        c.first_frame_sent = false;
        DUV_LOGW(kVideoRenderPluginTag, "render destroy display window");
        return 0;
      });
}

int VideoRenderPlugin::ScreenSizeDoChange(int32_t width, int32_t height) {
  InvokeWithoutGl("ScreenSizeDoChange",
                  "video_render_plugin:ScreenSizeDoChange", [&] {
                    VideoRenderContext& c = *context_;
                    if (c.render_state == RENDER_STATE_INITED) {
                      if (!c.gl_deferred)
                        c.canvas->onChange(width, height);
                      // Recorded with a canvas too, because InnerAddWatermarkByBuffer uses the
                      // screen's shape for the preview copy.
                      c.screen_width = width;
                      c.screen_height = height;
                    }
                    DUV_LOGI(kVideoRenderPluginTag,
                             "render screen size change width=%d, height=%d",
                             width, height);
                    return 0;
                  });
  return 0;
}

int VideoRenderPlugin::SetDisplayMode(int32_t mode) {
  DUV_LOGI(kVideoRenderPluginTag, "VideoRenderService set display mode %d",
           mode);
  InvokeWithoutGl("SetDisplayMode", "video_render_plugin:SetDisplayMode", [&] {
    VideoRenderContext& c = *context_;
    if (c.render_state != RENDER_STATE_INITED)
      return 0;
    c.display_mode = mode;
    if (!c.gl_deferred)
      c.canvas->setDisplayMode(mode);
    return 0;
  });
  return 0;
}

int VideoRenderPlugin::SetOutputResolution(int32_t width, int32_t height) {
  InvokeWithoutGl(
      "SetOutputResolution", "video_render_plugin:SetOutputResolution", [&] {
        VideoRenderContext& c = *context_;
        DUV_LOGD(kVideoRenderPluginTag, "RenderSetOutputResolution");
        if (c.render_state != RENDER_STATE_INITED) {
          DUV_LOGD(kVideoRenderPluginTag,
                   "RenderSetOutputResolution ignore by state != "
                   "RENDER_STATE_INITED");
          return 0;
        }
        // The record is what the plain path converts to and what heights of mixed streams and
        // add-ons are derived from. Heights already worked out stay until the stream is placed
        // again.
        c.output_width = width;
        c.output_height = height;
        if (!c.gl_deferred)
          c.canvas->setOutputSize(width, height);
        return 0;
      });
  return 0;
}

int VideoRenderPlugin::SetImageFormat(int32_t format) {
  InvokeWithoutGl("SetImageFormat", "video_render_plugin:SetImageFormat", [&] {
    VideoRenderContext& c = *context_;
    DUV_LOGI(kVideoRenderPluginTag, "SetImageFormat");
    if (c.render_state != RENDER_STATE_INITED) {
      DUV_LOGD(kVideoRenderPluginTag,
               "SetImageFormat ignore by state != RENDER_STATE_INITED");
      return 0;
    }
    // MsgProcess also ends up here, on event 4. A format other than I420 or BGRA rules out the
    // plain path, so the next camera frame has to be composed and brings GL up if it is still
    // deferred.
    c.output_format = format;
    if (!c.gl_deferred)
      c.canvas->setOutputFormat(format);
    return 0;
  });
  return 0;
}

int VideoRenderPlugin::SetOutputWindow(int64_t) {
  InvokeWithoutGl("SetOutputWindow", "video_render_plugin:SetOutputWindow",
                  [] { return 0; });
  return 0;
}

// ---------------------------------------------------------------------------
// Camera view and texture filter.

int VideoRenderPlugin::AddFrameView(bool, bool player, int32_t* view_id) {
  return Invoke("AddFrameView", "video_render_plugin:AddFrameView",
                [&] { return InnerAddFrameView(player, view_id); });
}

// preset_id carries the id SetUp gave out in advance; without it a new one is taken. The view
// added last becomes the main one, so camera frames go to it from then on.
int VideoRenderPlugin::InnerAddFrameView(bool player,
                                         int32_t* view_id,
                                         int32_t preset_id) {
  VideoRenderContext& c = *context_;
  DUV_LOGD(kVideoRenderPluginTag, "RenderAddFrameViewReq");
  if (c.render_state != RENDER_STATE_INITED) {
    DUV_LOGW(kVideoRenderPluginTag,
             "RenderAddFrameViewReq ignore by state != RENDER_STATE_INITED");
    return kVideoRenderInvalidArgument;
  }
  const int32_t id = preset_id > 0 ? preset_id : AllocateViewId();
  c.main_view_id = id;
  // Added at once: memory frames are applied to the view before the next
  // composition applies posted operations, so a posted add would lose the
  // first camera frame and send a black picture.
  RenderOperationPtr add = AddViewOp(
      player ? RENDER_OP_ADD_PLAYER_VIEW : RENDER_OP_ADD_VIDEO_VIEW, id, 0);
  c.canvas->applyOperation(add);
  // The player view draws the picture from a render target of its own,
  // whose rows run bottom-up: one flip turns it upright. The video view
  // draws the uploaded picture upright as it is.
  if (player)
    c.canvas->postOperation(ViewOp(RENDER_OP_FLIP, id));
  // The processor is attached only if a filter is set by now; from then on the filter can be
  // swapped or removed without touching the view.
  if (c.custom_filter) {
    auto op = std::make_unique<ProcessorOperation>(RENDER_OP_SET_PROCESSOR, id);
    // The filter current at each call, so a later SetCustomBeauty applies.
    std::weak_ptr<VideoRenderContext> weak = context_;
    // context_ owns the canvas and the canvas keeps this function, so a strong pointer here would
    // be a cycle that is never freed. Without a filter the texture is returned unchanged.
    op->processor = [weak](uint32_t texture, int32_t w, int32_t h,
                           void* side) -> uint32_t {
      auto ctx = weak.lock();
      if (!ctx || !ctx->custom_filter)
        return texture;
      return ctx->custom_filter->Process(texture, w, h, side);
    };
    c.canvas->postOperation(std::move(op));
  }
  if (view_id)
    *view_id = id;
  c.stat_second_start_ms = WallClockUs() / 1000;
  return 0;
}

int VideoRenderPlugin::SetCustomBeauty(std::shared_ptr<CustomFilter> filter) {
  return InvokeWithoutGl("SetCustomBeauty",
                         "video_render_plugin:SetCustomBeauty", [&] {
                           // Stores the filter and no more: Create is called by InnerInitial, with
                           // the native context. An active filter also rules out the plain path.
                           context_->custom_filter = std::move(filter);
                           return 0;
                         });
}

int VideoRenderPlugin::CreateTexture(int32_t type, uint32_t* name) {
  return Invoke("CreateTexture", "video_render_plugin:CreateTexture", [&] {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(type == kImageFormatTextureOES ? 0x8D65 : GL_TEXTURE_2D,
                  texture);
    // The GL default for shrinking reads mipmaps, and a 2D texture without them would sample as
    // black. Clamping keeps the opposite edge from bleeding in.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GlUtil::CheckGlError("glGenTextures");
    if (name)
      *name = texture;
    return 0;
  });
}

int VideoRenderPlugin::DestroyTexture(uint32_t name) {
  return InvokeWithoutGl(
      "DestroyTexture", "video_render_plugin:DestroyTexture", [&] {
        // Without GL made no texture can be ours.
        if (name != 0 && !context_->gl_deferred) {
          GlUtil::DeleteTextures(&name, 1);
          DUV_LOGW(kVideoRenderPluginTag, "delete texture %u", name);
        }
        return 0;
      });
}

// ---------------------------------------------------------------------------
// Mirrors.

int VideoRenderPlugin::SwitchPreviewMirror() {
  return InvokeWithoutGl(
      "SwitchPreviewMirror", "video_render_plugin:SwitchPreviewMirror", [&] {
        VideoRenderContext& c = *context_;
        DUV_LOGW(kVideoRenderPluginTag,
                 "RenderSwitchPreviewMirrorReq switch preview mirror");
        if (c.render_state != RENDER_STATE_INITED) {
          DUV_LOGW(kVideoRenderPluginTag,
                   "RenderSwitchPreviewMirrorReq ignore by state != "
                   "RENDER_STATE_INITED");
          return 0;
        }
        // The mirror operation toggles, so the canvas and the record below have to change
        // together. While GL is deferred there is only the record, and EnsureGl posts the
        // operations from it.
        if (!c.gl_deferred) {
          c.canvas->postOperation(
              ViewOp(RENDER_OP_MIRROR, Canvas::kScreenRootId));
          c.canvas->postOperation(
              ViewOp(RENDER_OP_MIRROR, Canvas::kSnapshotRootId));
        }
        c.preview_mirrored = !c.preview_mirrored;
        return 0;
      });
}

int VideoRenderPlugin::SwitchOutputMirror() {
  return InvokeWithoutGl(
      "SwitchOutputMirror", "video_render_plugin:SwitchOutputMirror", [&] {
        VideoRenderContext& c = *context_;
        DUV_LOGW(kVideoRenderPluginTag,
                 "RenderSwitchOutputMirrorReq switch output mirror");
        if (c.render_state != RENDER_STATE_INITED) {
          DUV_LOGW(kVideoRenderPluginTag,
                   "RenderSwitchOutputMirrorReq ignore by state != "
                   "RENDER_STATE_INITED");
          return kVideoRenderInvalidArgument;
        }
        if (!c.gl_deferred) {
          c.canvas->postOperation(
              ViewOp(RENDER_OP_MIRROR, Canvas::kOutputRootId));
        }
        c.output_mirrored = !c.output_mirrored;
        return 0;
      });
}

// The state is read and switched in one task on the queue, so two callers
// cannot both see the old state and switch twice.
int VideoRenderPlugin::SetPreviewMirror(bool mirrored) {
  return InvokeWithoutGl(
      "SetPreviewMirror", "video_render_plugin:SetPreviewMirror", [&] {
        VideoRenderContext& c = *context_;
        if (c.render_state != RENDER_STATE_INITED)
          return 0;
        // Posting the operation again would undo the mirror, so an unchanged state must end here.
        if (c.preview_mirrored == mirrored)
          return 0;
        if (!c.gl_deferred) {
          c.canvas->postOperation(
              ViewOp(RENDER_OP_MIRROR, Canvas::kScreenRootId));
          c.canvas->postOperation(
              ViewOp(RENDER_OP_MIRROR, Canvas::kSnapshotRootId));
        }
        c.preview_mirrored = mirrored;
        return 0;
      });
}

int VideoRenderPlugin::SetOutputMirror(bool mirrored) {
  return InvokeWithoutGl(
      "SetOutputMirror", "video_render_plugin:SetOutputMirror", [&] {
        VideoRenderContext& c = *context_;
        if (c.render_state != RENDER_STATE_INITED)
          return kVideoRenderInvalidArgument;
        if (c.output_mirrored == mirrored)
          return 0;
        if (!c.gl_deferred)
          c.canvas->postOperation(
              ViewOp(RENDER_OP_MIRROR, Canvas::kOutputRootId));
        c.output_mirrored = mirrored;
        return 0;
      });
}

bool VideoRenderPlugin::IsPreviewMirrored() {
  // Read on the queue, after the switches queued before it. The answer is false as well when the
  // queue does not take the task.
  bool mirrored = false;
  InvokeWithoutGl("IsPreviewMirrored", "video_render_plugin:IsPreviewMirrored",
                  [&] {
                    mirrored = context_->preview_mirrored;
                    return 0;
                  });
  return mirrored;
}

bool VideoRenderPlugin::IsOutputMirrored() {
  bool mirrored = false;
  InvokeWithoutGl("IsOutputMirrored", "video_render_plugin:IsOutputMirrored",
                  [&] {
                    mirrored = context_->output_mirrored;
                    return 0;
                  });
  return mirrored;
}

int VideoRenderPlugin::MixFlowMirror(int32_t view_id) {
  return Invoke("MixFlowMirror", "video_render_plugin:MixFlowMirror", [&] {
    VideoRenderContext& c = *context_;
    if (!c.canvas)
      return 0;
    // An id of 0 or less stands for the camera view. A mirrored camera view no longer passes the
    // test in PlainPictureApplies, so it is composed with GL.
    RenderOperationPtr op =
        ViewOp(RENDER_OP_MIRROR, view_id > 0 ? view_id : c.main_view_id);
    c.canvas->applyOperation(op);
    return 0;
  });
}

// The view's state is read and switched in one task on the queue, so two
// callers asking for the same state switch it once.
int VideoRenderPlugin::SetMixFlowMirror(int32_t view_id, bool mirrored) {
  return Invoke("SetMixFlowMirror", "video_render_plugin:SetMixFlowMirror",
                [&] {
                  VideoRenderContext& c = *context_;
                  auto it = c.mix_views.find(view_id);
                  if (!c.canvas || it == c.mix_views.end())
                    return -1;
                  if (it->second.mirrored == mirrored)
                    return 0;
                  RenderOperationPtr op = ViewOp(RENDER_OP_MIRROR, view_id);
                  c.canvas->applyOperation(op);
                  // Each stream has two records, in mix_views by view id and in mix_layers by
                  // layer key, and both copies have to agree.
                  it->second.mirrored = mirrored;
                  auto layer = c.mix_layers.find(it->second.mix_key);
                  if (layer != c.mix_layers.end())
                    layer->second.mirrored = mirrored;
                  return 0;
                });
}

// ---------------------------------------------------------------------------
// Watermarks and add-ons.

RenderAddWatermarkReq::~RenderAddWatermarkReq() = default;

// The request owns its block whether it was used or refused; the views were given copies of their
// own.
RenderAddWatermarkByBufferReq::~RenderAddWatermarkByBufferReq() {
  free(pixels);
}

RenderAddDynamicAdonsReq::~RenderAddDynamicAdonsReq() = default;

// Overlays come in threes. Layers 1, 3 and 5 hold an add-on's output, preview and snapshot views;
// 2, 4 and 6 hold the watermark, with 4 for the preview and 6 for the snapshot. A still image
// hides all six, and watermarks_visible matters for the even ones alone.
bool VideoRenderPlugin::OverlayLayerVisible(int32_t layer) const {
  const VideoRenderContext& c = *context_;
  if (c.still_image_state == 1)
    return false;
  const bool watermark = layer == 2 || layer == 4 || layer == 6;
  return !watermark || c.watermarks_visible;
}

int VideoRenderPlugin::AddWatermark(
    std::shared_ptr<RenderAddWatermarkReq> request) {
  if (!request)
    return kVideoRenderInvalidArgument;
  return Post("AddWatermark", "video_render_plugin:AddWatermark",
              [request](VideoRenderPlugin* self) {
                self->InnerAddWatermark(*request);
              });
}

int VideoRenderPlugin::AddWatermark(const WatermarkParams& params) {
  auto request = std::make_shared<RenderAddWatermarkReq>();
  request->path = params.path;
  request->x = params.x;
  request->y = params.y;
  request->width = params.width;
  request->height = params.height;
  return AddWatermark(std::move(request));
}

void VideoRenderPlugin::InnerAddWatermark(const RenderAddWatermarkReq& r) {
  VideoRenderContext& c = *context_;
  DUV_LOGW(kVideoRenderPluginTag,
           "RenderAddWatermarkReq path %s w %f h %f x %f y %f", r.path.c_str(),
           r.width, r.height, r.x, r.y);
  if (c.render_state != RENDER_STATE_INITED) {
    DUV_LOGW(kVideoRenderPluginTag,
             "RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  // Checked before any view is added, so a wrong path leaves no empty views behind.
  if (!PathExists(r.path)) {
    DUV_LOGW(kVideoRenderPluginTag,
             "RenderAddWatermarkReq watermark path %s not exits",
             r.path.c_str());
    return;
  }
  for (int32_t layer : {2, 4, 6}) {
    const int32_t id = AllocateViewId();
    // Added at once, so that the layer exists for the visibility below.
    RenderOperationPtr add = AddViewOp(RENDER_OP_ADD_IMAGE_VIEW, id, layer);
    c.canvas->applyOperation(add);
    c.canvas->setLayerVisible(layer, OverlayLayerVisible(layer));
    auto op =
        std::make_unique<ImageParamOperation>(RENDER_OP_SET_IMAGE_PARAM, id);
    op->path = r.path;
    op->x = r.x;
    // Snapshots are read bottom-up: their copy is placed and drawn flipped.
    op->y = layer == 6 ? 1.0f - r.y : r.y;
    op->z = 0;
    op->width_factor = r.width;
    op->height_factor = r.height;
    op->depth_factor = 1.0f;
    op->texture_flags = 1;
    op->flip_vertical = layer == 6;
    if (layer == 2) {
      DUV_LOGW(kVideoRenderPluginTag, "00 x = %f, y = %f, w = %f, h = %f",
               op->x, op->y, op->width_factor, op->height_factor);
    }
    c.canvas->postOperation(std::move(op));
  }
}

int VideoRenderPlugin::AddWatermarkByBuffer(
    std::shared_ptr<RenderAddWatermarkByBufferReq> request) {
  if (!request)
    return kVideoRenderInvalidArgument;
  return Post("AddWatermarkByBuffer",
              "video_render_plugin:AddWatermarkByBuffer",
              [request](VideoRenderPlugin* self) {
                self->InnerAddWatermarkByBuffer(*request);
              });
}

int VideoRenderPlugin::AddWatermarkByBuffer(WatermarkBufferParams params) {
  auto request = std::make_shared<RenderAddWatermarkByBufferReq>();
  // Ownership moves into the request, whose destructor frees the block even if the task never
  // runs.
  request->pixels = params.pixels.release();
  request->pixel_width = params.pixel_width;
  request->pixel_height = params.pixel_height;
  request->row_length = params.row_length;
  request->x = params.x;
  request->y = params.y;
  request->width = params.width;
  request->height = params.height;
  return AddWatermarkByBuffer(std::move(request));
}

void VideoRenderPlugin::InnerAddWatermarkByBuffer(
    RenderAddWatermarkByBufferReq& r) {
  VideoRenderContext& c = *context_;
  // The request frees its pixels when it goes, whichever way this ends.
  DUV_LOGW(kVideoRenderPluginTag,
           "RenderAddWatermarkReq buffer width %d height %d  w %f h %f x %f "
           "y %f",
           r.pixel_width, r.pixel_height, r.width, r.height, r.x, r.y);
  if (c.render_state != RENDER_STATE_INITED) {
    DUV_LOGW(kVideoRenderPluginTag,
             "RenderAddWatermarkReq ignore by state != RENDER_STATE_INITED");
    return;
  }
  if (!r.pixels) {
    DUV_LOGW(kVideoRenderPluginTag, "RenderAddWatermarkReq watermark null");
    return;
  }
  // Rows are read every row length: a row shorter than the picture, or no
  // picture at all, would read outside the caller's block.
  if (r.pixel_width <= 0 || r.pixel_height <= 0 ||
      r.row_length < r.pixel_width) {
    DUV_LOGW(kVideoRenderPluginTag,
             "RenderAddWatermarkReq buffer layout refused width %d height %d "
             "row length %d",
             r.pixel_width, r.pixel_height, r.row_length);
    return;
  }
  for (int32_t layer : {2, 4, 6}) {
    // Each of the three views gets a block of its own. The copy is packed, so width and height
    // describe it fully and the caller's row length is no longer needed.
    uint8_t* copy =
        PackedCopy(r.pixels, r.pixel_width, r.pixel_height, r.row_length);
    if (!copy) {
      DUV_LOGW(kVideoRenderPluginTag,
               "RenderAddWatermarkReq buffer copy failed");
      return;
    }
    const int32_t id = AllocateViewId();
    RenderOperationPtr add = AddViewOp(RENDER_OP_ADD_IMAGE_VIEW, id, layer);
    c.canvas->applyOperation(add);
    c.canvas->setLayerVisible(layer, OverlayLayerVisible(layer));
    auto op = std::make_unique<ImageParamOperation>(RENDER_OP_SET_BITMAP, id);
    op->width = r.pixel_width;
    op->height = r.pixel_height;
    op->pixels = copy;
    op->x = r.x;
    op->y = layer == 6 ? 1.0f - r.y : r.y;
    op->z = 0;
    op->width_factor = r.width;
    op->height_factor = r.height;
    // The preview keeps the picture's proportions on a screen of another
    // shape than the output.
    if (layer == 4 && c.screen_width * c.screen_height > 0 &&
        c.output_width * c.output_height > 0) {
      // An output of 720 x 1280, a screen of 1080 x 2160 and a height of 0.1 give 0.1 * 1280 *
      // 1080 / (2160 * 720) = 0.089. That is 192 rows at a screen width of 1080, the same
      // proportion as 128 rows at an output width of 720.
      op->height_factor = r.height * static_cast<float>(c.output_height) *
                          static_cast<float>(c.screen_width) /
                          (static_cast<float>(c.screen_height) *
                           static_cast<float>(c.output_width));
    }
    op->depth_factor = 1.0f;
    op->texture_flags = 33;
    op->flip_vertical = layer == 6;
    c.canvas->postOperation(std::move(op));
  }
}

int VideoRenderPlugin::SetWaterMarkVisible(bool visible) {
  return PostWithoutGl(
      "ExternMsgProcess", "video_render_plugin:SetWaterMarkVisible",
      [visible](VideoRenderPlugin* self) {
        VideoRenderContext& c = *self->context_;
        DUV_LOGW(kVideoRenderPluginTag, "RenderWaterMarkVisibleReq");
        if (c.render_state != RENDER_STATE_INITED) {
          DUV_LOGW(kVideoRenderPluginTag,
                   "RenderWaterMarkVisibleReq ignore by state != "
                   "RENDER_STATE_INITED");
          return;
        }
        // Kept for layers made later. During a still image OverlayLayerVisible keeps them hidden
        // whatever is asked here.
        c.watermarks_visible = visible;
        // No overlay exists yet: later ones take the setting.
        if (c.gl_deferred)
          return;
        for (int32_t layer : {2, 4, 6})
          c.canvas->setLayerVisible(layer, self->OverlayLayerVisible(layer));
      });
}

int VideoRenderPlugin::AddDynamicAdons(
    std::shared_ptr<RenderAddDynamicAdonsReq> request,
    int32_t* id) {
  if (id)
    *id = -1;
  if (!request)
    return kVideoRenderInvalidArgument;
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  int32_t out = -1;
  const int result =
      Invoke("AddDynamicAdons", "video_render_plugin:AddDynamicAdons", [&] {
        auto self = weak.lock();
        if (!self)
          return -1;
        return InnerAddDynamicAdons(*request, &out);
      });
  // The id is the real answer: a path that is no folder, or a plugin not set up, gives a result of
  // 0 with an id of -1.
  if (id)
    *id = out;
  return result;
}

int VideoRenderPlugin::AddDynamicAdons(AdonParams* params, int32_t* id) {
  if (id)
    *id = -1;
  if (!params)
    return kVideoRenderInvalidArgument;
  auto request = std::make_shared<RenderAddDynamicAdonsReq>();
  request->path = params->path;
  request->duration = params->duration;
  request->start_time = params->start_time;
  request->x = params->x;
  request->y = params->y;
  request->width = params->width;
  request->height = params->height;
  request->rotation = params->rotation;
  request->flip = params->flip;
  const int result = AddDynamicAdons(request, id);
  // InnerAddDynamicAdons may have replaced the height to keep the picture's proportions; the
  // caller gets the value in use.
  params->height = request->height;
  return result;
}

int VideoRenderPlugin::InnerAddDynamicAdons(RenderAddDynamicAdonsReq& r,
                                            int32_t* id) {
  VideoRenderContext& c = *context_;
  DUV_LOGW(kVideoRenderPluginTag, "RenderAddDynamicAdonsReq path %s",
           r.path.c_str());
  *id = -1;
  struct stat st;
  if (c.render_state != RENDER_STATE_INITED || stat(r.path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    DUV_LOGW(kVideoRenderPluginTag,
             "RenderAddDynamicAdonsReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  std::unique_ptr<DynamicAdonConfig> config = LoadDynamicAdonConfig(r.path);
  if (!config)
    return -1;
  // Three views of the same add-on, for output, preview and snapshot; the first id is the one the
  // caller gets and later removes by.
  const int32_t a = AllocateViewId();
  const int32_t b = AllocateViewId();
  const int32_t cid = AllocateViewId();
  const int32_t targets[3] = {a, b, cid};
  const int32_t layers[3] = {1, 3, 5};
  for (int i = 0; i < 3; ++i) {
    // Added at once, so that the animations below find their views and the
    // layers exist for the visibility.
    RenderOperationPtr add =
        AddViewOp(RENDER_OP_ADD_IMAGE_VIEW, targets[i], layers[i]);
    c.canvas->applyOperation(add);
    c.canvas->setLayerVisible(layers[i], OverlayLayerVisible(layers[i]));
  }
  if (config->w * config->h > 0 && c.output_width * c.output_height > 0) {
    // The height follows from the width. With an output of 720 x 1280, a width of 0.5 and a 200 x
    // 100 picture it is 720 * 0.5 * 100 / (1280 * 200) = 0.1406, that is 180 rows for 360 columns.
    r.height = static_cast<float>(c.output_width) * r.width * config->h /
               (static_cast<float>(c.output_height) * config->w);
  }
  const int32_t n = c.next_animation_id;
  // Three numbers are taken in one go, n + 1 to n + 3, in the order of the views.
  c.next_animation_id = n + 3;
  const int64_t last_time =
      config->frame_times.empty() ? 0 : config->frame_times.back();
  for (int i = 0; i < 3; ++i) {
    auto op = std::make_unique<FramesOperation>(RENDER_OP_ADD_FRAMES_ANIMATION,
                                                targets[i]);
    op->id = n + 1 + i;
    op->layer = layers[i];
    op->start = r.start_time;
    op->duration = config->du;
    // How long the last picture stays before the loop starts again: with the last one at 900 and a
    // length of 1000 it is 100.
    op->gap = config->du - last_time;
    op->hold = 2147483647;
    op->repeat_mode = Animation::kLoop;
    op->equation_type = EquaBox::kLinear;
    op->look_ahead = -1;
    op->natural_length = config->du;
    op->image_paths = config->image_paths;
    op->picture_numbers = config->picture_numbers;
    op->frame_times = config->frame_times;
    op->time_segments = config->time_segments;
    op->x = r.x;
    op->y = r.y;
    op->z = 0;
    op->width = r.width;
    op->height = r.height;
    op->depth = 1.0f;
    op->angle = static_cast<float>(r.rotation);
    op->flip = r.flip;
    if (i == 2) {
      // The snapshot copy is read bottom-up.
      op->y = 1.0f - r.y;
      // The angle is in radians, and the half turn goes with the snapshot's upside-down reading.
      op->angle = static_cast<float>(r.rotation) + 3.1415927f;
      op->flip = !r.flip;
    }
    c.canvas->postOperation(std::move(op));
  }
  // The view ids of the preview and snapshot are found through the output id, and each animation
  // through its own view's id. InnerRemoveDynamicAdons follows the same path, so a record added
  // here has to be taken out there.
  c.adon_configs[a] = std::move(config);
  c.adon_output_animations[a] = n + 1;
  c.adon_preview_animations[b] = n + 2;
  c.adon_preview_ids[a] = b;
  c.adon_snapshot_animations[cid] = n + 3;
  c.adon_snapshot_ids[a] = cid;
  *id = a;
  return 0;
}

int VideoRenderPlugin::RemoveDynamicAdons(int32_t id) {
  return Post(
      "RemoveDynamicAdons", "video_render_plugin:RemoveDynamicAdons",
      [id](VideoRenderPlugin* self) { self->InnerRemoveDynamicAdons(id); });
}

void VideoRenderPlugin::InnerRemoveDynamicAdons(int32_t id) {
  VideoRenderContext& c = *context_;
  // Without a canvas (before Initial, after Destroy) there is nothing to
  // remove from; the records go all the same.
  auto post = [&](RenderOperationPtr op) {
    if (c.canvas)
      c.canvas->postOperation(std::move(op));
  };
  // Reads and removes in one step, so a second removal of the same add-on finds nothing and gets
  // -1.
  auto take = [](std::map<int32_t, int32_t>& map, int32_t key) {
    auto it = map.find(key);
    if (it == map.end())
      return -1;
    const int32_t value = it->second;
    map.erase(it);
    return value;
  };
  const int32_t output_animation = take(c.adon_output_animations, id);
  const int32_t b = take(c.adon_preview_ids, id);
  const int32_t cid = take(c.adon_snapshot_ids, id);
  const int32_t preview_animation =
      b > 0 ? take(c.adon_preview_animations, b) : -1;
  const int32_t snapshot_animation =
      cid > 0 ? take(c.adon_snapshot_animations, cid) : -1;
  // The canvas stops an animation only while its view is there: before the
  // view removals below.
  auto remove_animation = [&](int32_t animation, int32_t view, int32_t layer) {
    RenderOperationPtr op =
        AddViewOp(RENDER_OP_REMOVE_ANIMATION, animation, layer);
    op->target_id = view;
    post(std::move(op));
  };
  if (output_animation > 0) {
    remove_animation(output_animation, id, 1);
    if (preview_animation > 0)
      remove_animation(preview_animation, b, 3);
    if (snapshot_animation > 0)
      remove_animation(snapshot_animation, cid, 5);
  }
  post(AddViewOp(RENDER_OP_REMOVE_VIEW, id, 1));
  if (output_animation > 0 && b > 0)
    post(AddViewOp(RENDER_OP_REMOVE_VIEW, b, 3));
  if (output_animation > 0 && cid > 0)
    post(AddViewOp(RENDER_OP_REMOVE_VIEW, cid, 5));
  // Add-ons come and go: their records must not pile up.
  c.adon_configs.erase(id);
}

// ---------------------------------------------------------------------------
// Still images.

int VideoRenderPlugin::SetImage(std::shared_ptr<RenderSetImageReq> request) {
  if (!request)
    return kVideoRenderInvalidArgument;
  return Post(
      "SetImage", "video_render_plugin:SetImage",
      [request](VideoRenderPlugin* self) { self->InnerSetImage(*request); });
}

int VideoRenderPlugin::SetImage(PushImageParams params) {
  auto request = std::make_shared<RenderSetImageReq>();
  request->pause_pixels = params.pause_pixels.release();
  request->pause_width = params.pause_width;
  request->pause_height = params.pause_height;
  request->pause_row_length = params.pause_row_length;
  request->network_pixels = params.network_pixels.release();
  request->network_width = params.network_width;
  request->network_height = params.network_height;
  request->network_row_length = params.network_row_length;
  request->x = params.x;
  request->y = params.y;
  request->width = params.width;
  request->height = params.height;
  return SetImage(std::move(request));
}

int VideoRenderPlugin::InnerSetImage(RenderSetImageReq& r) {
  VideoRenderContext& c = *context_;
  DUV_LOGD(kVideoRenderPluginTag,
           "RenderSetImageReq buffer width %d height %d  w %f h %f x %f y %f",
           r.pause_width, r.pause_height, r.width, r.height, r.x, r.y);
  if (c.render_state != RENDER_STATE_INITED) {
    DUV_LOGD(kVideoRenderPluginTag,
             "RenderSetImageReq ignore by state != RENDER_STATE_INITED");
    return 0;  // the request frees its pixels
  }
  // The still-image views are added and removed at once: a posted add
  // would create layer 10 only at the next composition, after a
  // DisplayPushImage that came first had nothing to show, and the layer
  // would then start hidden.
  if (c.pause_image_view_id > 0) {
    RenderOperationPtr remove = AddViewOp(
        RENDER_OP_REMOVE_VIEW, c.pause_image_view_id, kStillImageLayer);
    c.canvas->applyOperation(remove);
    // Both belong to the old pause image; kept, they would make OnLooper go on sending it.
    c.still_image_pixels.reset();
    c.paused_output_frame.reset();
    c.pause_image_view_id = -1;
  }
  if (c.network_image_view_id > 0) {
    RenderOperationPtr remove = AddViewOp(
        RENDER_OP_REMOVE_VIEW, c.network_image_view_id, kStillImageLayer);
    c.canvas->applyOperation(remove);
    c.network_image_view_id = -1;
  }
  c.canvas->setLayerVisible(kStillImageLayer, false);
  // Pixels whose layout cannot hold the picture are refused like a
  // missing image.
  auto usable_pixels = [](const uint8_t* p, int32_t w, int32_t h, int32_t row) {
    return p && w > 0 && h > 0 && row >= w;
  };
  const bool pause_pixels = usable_pixels(r.pause_pixels, r.pause_width,
                                          r.pause_height, r.pause_row_length);
  const bool network_pixels =
      usable_pixels(r.network_pixels, r.network_width, r.network_height,
                    r.network_row_length);
  // Pixels win over a path when both are usable, because add_image looks at the path only without
  // pixels.
  const bool pause_ok = pause_pixels || PathExists(r.pause_path);
  const bool network_ok = network_pixels || PathExists(r.network_path);
  // The earlier images are gone by now, so a request with neither image simply clears them.
  if (!pause_ok && !network_ok) {
    DUV_LOGD(kVideoRenderPluginTag, "RenderSetImageReq null");
    return 0;
  }
  auto place = [&](uint32_t type, int32_t view) {
    auto op = std::make_unique<ImageParamOperation>(type, view);
    op->x = r.x;
    op->y = r.y;
    op->z = 0;
    op->width_factor = r.width;
    op->height_factor = r.height;
    op->depth_factor = 1.0f;
    op->angle = 0;
    op->texture_flags = 1;
    return op;
  };
  auto add_image = [&](bool has_pixels, const uint8_t* pixels, int32_t w,
                       int32_t h, int32_t row, const std::string& path) {
    const int32_t id = AllocateViewId();
    RenderOperationPtr add =
        AddViewOp(RENDER_OP_ADD_IMAGE_VIEW, id, kStillImageLayer);
    c.canvas->applyOperation(add);
    if (has_pixels) {
      auto op = place(RENDER_OP_SET_BITMAP, id);
      op->width = w;
      op->height = h;
      op->pixels = PackedCopy(pixels, w, h, row);
      c.canvas->postOperation(std::move(op));
    } else {
      auto op = place(RENDER_OP_SET_IMAGE_PARAM, id);
      op->path = path;
      c.canvas->postOperation(std::move(op));
    }
    return id;
  };
  if (pause_ok) {
    c.pause_image_view_id =
        add_image(pause_pixels, r.pause_pixels, r.pause_width, r.pause_height,
                  r.pause_row_length, r.pause_path);
  }
  if (network_ok) {
    c.network_image_view_id =
        add_image(network_pixels, r.network_pixels, r.network_width,
                  r.network_height, r.network_row_length, r.network_path);
  }
  if (pause_pixels) {
    // The view has its own copy by now, so the request's block itself is handed to OnLooper's CPU
    // path, to be released with free. Clearing the request's pointer keeps its destructor from
    // freeing the block a second time.
    c.still_image_pixels =
        std::make_shared<DrawBitmap>(r.pause_pixels, 0, r.pause_width,
                                     r.pause_row_length, r.pause_height, free);
    r.pause_pixels = nullptr;
  }
  return 0;
}

int VideoRenderPlugin::DisplayPushImage(bool pause, bool network) {
  // Posted without asking for GL, so that hiding an image does not bring a context into being; the
  // inner step asks for it when there is something to show.
  return PostWithoutGl("DisplayPushImage",
                       "video_render_plugin:DisplayPushImage",
                       [pause, network](VideoRenderPlugin* self) {
                         self->InnerDisplayPushImage(pause, network);
                       });
}

int VideoRenderPlugin::InnerDisplayPushImage(bool pause, bool network) {
  VideoRenderContext& c = *context_;
  if (c.render_state != RENDER_STATE_INITED) {
    DUV_LOGD(
        kVideoRenderPluginTag,
        "RenderDisplayPushImageReq ignore by state != RENDER_STATE_INITED");
    return 0;
  }
  // The pause image goes before the network one, and asking for an image that was never set counts
  // as hiding.
  const bool show = (pause && c.pause_image_view_id > 0) ||
                    (!pause && network && c.network_image_view_id > 0);
  if (c.gl_deferred && !show) {
    c.still_image_state = 2;
    c.watermarks_visible = true;
    return 0;
  }
  if (!EnsureGl())
    return 0;
  Canvas& canvas = *c.canvas;
  canvas.setLayerVisible(kStillImageLayer, show);
  for (int32_t layer : {2, 4, 6, 1, 3, 5})
    canvas.setLayerVisible(layer, !show);
  if (show) {
    c.still_image_state = 1;
    // Both views lie on the same layer, so exactly one of them is made visible.
    canvas.postOperation(
        IntOp(RENDER_OP_SET_VISIBLE, c.pause_image_view_id, pause));
    canvas.postOperation(IntOp(RENDER_OP_SET_VISIBLE, c.network_image_view_id,
                               network && !pause));
  } else {
    c.still_image_state = 2;
    // Hiding the still image brings every overlay back.
    c.watermarks_visible = true;
  }
  return 0;
}

int VideoRenderPlugin::SetPaused(int32_t paused) {
  // Stored straight away without a queue task, so frames already waiting in the queue are stopped
  // by it too.
  context_->paused.exchange(paused);
  return 0;
}

// ---------------------------------------------------------------------------
// Mixed streams.

int VideoRenderPlugin::CreateRenderMixFlowView(const MixFlowDesc* desc,
                                               int32_t* view_id) {
  if (view_id)
    *view_id = -1;
  if (!desc)
    return kVideoRenderInvalidArgument;
  return Invoke(
      "CreateRenderMixFlowView", "video_render_plugin:CreateRenderMixFlowView",
      [&] {
        VideoRenderContext& c = *context_;
        DUV_LOGW(kVideoRenderPluginTag, "RenderMixFlowReq");
        if (c.render_state != RENDER_STATE_INITED) {
          DUV_LOGW(kVideoRenderPluginTag,
                   "CreateRenderMixFlowViewReq ignore by state != "
                   "RENDER_STATE_INITED");
          return 0;
        }
        // The stream gets a view id and, from a separate count, a layer key; having a layer to
        // itself lets it be placed and hidden alone.
        const int32_t id = AllocateViewId();
        const int32_t key = c.next_mix_key++;
        RenderOperationPtr add = AddViewOp(IsTextureFormat(desc->input_format)
                                               ? RENDER_OP_ADD_ADAPT_VIEW
                                               : RENDER_OP_ADD_VIDEO_VIEW,
                                           id, key);
        c.canvas->applyOperation(add);
        if (desc->input_format == kImageFormatTexture2D) {
          RenderOperationPtr preview = IntOp(RENDER_OP_SET_PREVIEW, id, 1);
          c.canvas->applyOperation(preview);
        }
        c.canvas->postOperation(ViewOp(RENDER_OP_MIRROR, id));
        c.canvas->postOperation(ViewOp(RENDER_OP_FLIP, id));
        // From here the output follows this stream's frames, as DrivesOutput reads both values.
        if (desc->main) {
          c.main_mix_view_id = id;
          c.output_driver_mode = 2;
        }
        if (view_id)
          *view_id = id;
        const float ow = static_cast<float>(c.output_width);
        const float oh = static_cast<float>(c.output_height);
        const float sw = static_cast<float>(desc->source_width);
        const float sh = static_cast<float>(desc->source_height);
        float width = desc->width;
        float height = desc->height;
        // One side is given and the other follows from the source's shape. With an output of 720 x
        // 1280, a 640 x 360 source and a width of 0.5 the height is 360 * 720 * 0.5 / (640 * 1280)
        // = 0.158, or about 202 rows for 360 columns. Unknown sizes keep the caller's values.
        if (desc->keep_width && sw > 0 && oh > 0)
          height = sh * ow * width / (sw * oh);
        else if (!desc->keep_width && sh > 0 && ow > 0)
          width = sw * oh * height / (ow * sh);
        MixFlowEntry entry;
        entry.view_id = id;
        entry.mix_key = key;
        entry.input_format = desc->input_format;
        entry.source_width = desc->source_width;
        entry.source_height = desc->source_height;
        entry.x = desc->x;
        // The caller's y counts from the opposite edge: a y of 0.1 and a height of 0.3 give 0.6.
        entry.y = 1.0f - desc->y - height;
        entry.width = width;
        entry.height = height;
        entry.unused = desc->unused;
        entry.aspect = desc->aspect;
        entry.key = id;
        c.mix_views[id] = entry;
        entry.key = key;
        c.mix_layers[key] = entry;
        return 0;
      });
}

int VideoRenderPlugin::MixFlowPosChange(int32_t view_id,
                                        float x,
                                        float y,
                                        float w,
                                        float h) {
  return Invoke(
      "MixFlowPosChange", "video_render_plugin:MixFlowPosChange", [&] {
        VideoRenderContext& c = *context_;
        // 0 is the camera picture. Moving it away from the full rectangle also ends the plain
        // path.
        if (view_id == 0) {
          c.main_x = x;
          c.main_y = 1.0f - y - h;
          c.main_width = w;
          c.main_height = h;
          return 0;
        }
        for (auto& [key, entry] : c.mix_layers) {
          if (entry.view_id != view_id)
            continue;
          entry.x = x;
          entry.width = w;
          float height = h;
          // The given height counts only when the source size is unknown; otherwise it is derived
          // from the width as at creation.
          if (entry.source_width > 0 && c.output_height > 0) {
            height = static_cast<float>(entry.source_height) * c.output_width *
                     w /
                     (static_cast<float>(entry.source_width) * c.output_height);
          }
          entry.height = height;
          entry.y = 1.0f - y - height;
          return 0;
        }
        return -1;
      });
}

int VideoRenderPlugin::MixFlowVisible(MixFlowVisibleDesc* desc) {
  if (!desc)
    return kVideoRenderInvalidArgument;
  Invoke("MixFlowVisible", "video_render_plugin:MixFlowVisible", [&] {
    VideoRenderContext& c = *context_;
    if (c.render_state != RENDER_STATE_INITED) {
      DUV_LOGD(kVideoRenderPluginTag,
               "MixFlowVisible ignore by state != RENDER_STATE_INITED");
      return 0;
    }
    auto it = c.mix_views.find(desc->view_id);
    if (it == c.mix_views.end())
      return 0;
    MixFlowEntry entry = it->second;
    c.canvas->setLayerVisible(entry.mix_key, desc->visible);
    entry.x = desc->x;
    float height = desc->height;
    if (entry.source_width > 0 && c.output_height > 0) {
      height = static_cast<float>(entry.source_height) * c.output_width *
               desc->width /
               (static_cast<float>(entry.source_width) * c.output_height);
      // The caller's own struct is updated with the height in use, which works because Invoke
      // waits.
      desc->height = height;
    }
    entry.y = 1.0f - desc->y - height;
    entry.width = desc->width;
    entry.height = height;
    entry.key = entry.view_id;
    c.mix_views[entry.view_id] = entry;
    entry.key = entry.mix_key;
    c.mix_layers[entry.mix_key] = entry;
    // Hiding the main stream gives the output back to the camera frames.
    if (c.main_mix_view_id == desc->view_id && !desc->visible) {
      c.main_mix_view_id = 0;
      c.output_driver_mode = 0;
    }
    return 0;
  });
  return 0;
}

int VideoRenderPlugin::DestroyRenderMixFlowView(int32_t view_id) {
  Invoke(
      "DestroyRenderMixFlowView",
      "video_render_plugin:DestroyRenderMixFlowView", [&] {
        VideoRenderContext& c = *context_;
        if (c.render_state != RENDER_STATE_INITED)
          return 0;
        auto it = c.mix_views.find(view_id);
        if (it == c.mix_views.end())
          return 0;
        // Copied out because the iterator is no longer valid after the erase.
        const int32_t key = it->second.mix_key;
        c.canvas->postOperation(AddViewOp(RENDER_OP_REMOVE_VIEW, view_id, key));
        c.mix_views.erase(it);
        c.mix_layers.erase(key);
        // Otherwise DrivesOutput would wait for frames of a stream that no longer exists, and
        // nothing would be sent.
        if (c.main_mix_view_id == view_id) {
          c.main_mix_view_id = -1;
          c.output_driver_mode = 0;
        }
        return 0;
      });
  return 0;
}

int VideoRenderPlugin::UpdateTextureFrame(
    std::shared_ptr<duv::VideoFrame> frame) {
  return Post("UpdateTextureFrame", "video_render_plugin:UpdateTextureFrame",
              [frame = std::move(frame)](VideoRenderPlugin* self) {
                self->InnerUpdateTextureFrame(frame);
              });
}

// The view is updated at once but nothing is rendered here; the next driving frame draws it. A
// null frame is reported as an event and a frame in memory is refused with -1.
int VideoRenderPlugin::InnerUpdateTextureFrame(
    const std::shared_ptr<duv::VideoFrame>& frame) {
  VideoRenderContext& c = *context_;
  if (c.render_state == RENDER_STATE_UNINITED) {
    DUV_LOGD(kVideoRenderPluginTag, "AddVideoFrameReq ignore frame");
    return 0;
  }
  if (!frame) {
    NotifyEvent(kVideoRenderNoTextureFrameEvent);
    return -1;
  }
  if (!IsTextureFormat(frame->format))
    return -1;
  if (c.paused.load())
    return 0;
  auto it = c.mix_views.find(frame->source_id);
  const int32_t target =
      it != c.mix_views.end() ? it->second.view_id : c.main_view_id;
  RenderOperationPtr aspect = AspectOp(
      target, static_cast<float>(frame->width) / std::max(1, frame->height));
  c.canvas->applyOperation(aspect);
  if (frame->format == kImageFormatTexture2D) {
    RenderOperationPtr preview = IntOp(RENDER_OP_SET_PREVIEW, target, 1);
    c.canvas->applyOperation(preview);
  }
  RenderOperationPtr texture =
      IntOp(RENDER_OP_SET_TEXTURE, target, frame->texture_id);
  // Only the texture's name is passed on, so its owner must keep it until it has been drawn.
  c.canvas->applyOperation(texture);
  return 0;
}

// ---------------------------------------------------------------------------
// Snapshots.

int VideoRenderPlugin::SetSnapshotCallback(
    std::shared_ptr<ISnapshotCallback> callback) {
  return InvokeWithoutGl("SetSnapshotCallback",
                         "video_render_plugin:SetSnapshotCallback", [&] {
                           // OnSnapshot is called on the queue thread while a frame is rendered,
                           // so a slow callback holds up the next frames.
                           context_->snapshot_callback = std::move(callback);
                           return 0;
                         });
}

int VideoRenderPlugin::Snapshot(int32_t count, int32_t interval_ms) {
  // Goes through Post, and so brings GL up, because a snapshot is read from the composed picture.
  return Post("Snapshot", "video_render_plugin:Snapshot",
              [count, interval_ms](VideoRenderPlugin* self) {
                self->InnerSnapshot(count, interval_ms);
              });
}

int VideoRenderPlugin::InnerSnapshot(int32_t count, int32_t interval_ms) {
  const int64_t now = WallClockUs();
  // 64-bit: long series would overflow 32 bits after about 36 minutes.
  for (int32_t i = 0; i < count; ++i) {
    // A count of 3 at 500 ms gives now, now + 500000 and now + 1000000. These are earliest times:
    // each picture is taken with the first composed frame after its time.
    context_->snapshot_times_us.insert(now + static_cast<int64_t>(interval_ms) *
                                                 1000 * i);
  }
  return 0;
}

}  // namespace avcore
