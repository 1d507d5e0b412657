/*
 * Sets up one engine's helpers, drives its frames and takes it apart in a fixed order. The
 * constructor makes the file and statistics helpers, while the device, instance and command queue
 * exist only between InitGL and Release. Tick measures the time since the previous frame, runs the
 * scene through tick, update and visit, and then lets the caches finish the frame. The caches are
 * made on first request, so frames and Release pass over those nobody asked for.
 */
#include "marlo/engine/engine.h"

#include <utility>

#include "base/rtc_base/time_utils.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/fileutil_apple.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/queue_task.h"
#include "marlo/engine/render_cache.h"
#include "marlo/engine/scene.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

Engine::Engine(bool with_worker_thread) {
  if (with_worker_thread) {
    worker_thread_ = SharedRef<QueueTaskThread>(new QueueTaskThread());
    worker_thread_->InitWithContext(this);
  }
  file_util_ = FileUtilApple::Create();
  file_util_->InitWithContext(this);
  biz_stat_helper_ = BizStatHelperApple::Create();
  biz_stat_helper_->InitWithContext(this);
  MARLO_LOG(5, "MARLO engine init");
  GlobalConfig::Instance().AddEngine(this);
}

Engine::~Engine() {
  // A virtual call from a destructor runs this class's version, even if a subclass overrides
  // Release.
  Release();
  GlobalConfig::Instance().RemoveEngine(this);
}

void Engine::SetAlgMaskBuffer(const uint8_t* pixels,
                              int width,
                              int height,
                              int first,
                              int second) {
  alg_mask_ = AlgMaskBuffer{pixels, width, height, first, second};
}

void Engine::ClearAlgMaskBuffer(const uint8_t* pixels) {
  // The address is compared so that a producer clearing late does not wipe a mask another has set
  // since.
  if (alg_mask_.pixels == pixels)
    alg_mask_ = AlgMaskBuffer();
}

void Engine::Release() {
  // The scene goes first, while the device is still there for what it lets go of. The caches are
  // emptied but kept, so handles to them stay usable.
  SetScene(nullptr);
  if (render_result_cache_)
    render_result_cache_->ClearAll();
  if (render_target_cache_)
    render_target_cache_->Clear();
  if (device_) {
    // The context outlives every GL object the queue, the instance and the
    // device let go of.
    SharedRef<RHIContext> context = device_->GetContext();
    command_queue_ = nullptr;
    instance_ = nullptr;
    device_ = nullptr;
    context = nullptr;
  }
  worker_thread_ = nullptr;
}

bool Engine::InitGL(bool create_context) {
  instance_ = SharedRef<RHIInstance>(new RHIInstance());
  instance_->InitWithContext(this);
  RHIDeviceDesc desc;
  desc.renderer_type = kRHIRendererGLES2;
  desc.reserved = 0;
  desc.sampler_prefix = "MARLO_Tex";
  device_ = instance_->NewDevice(desc);
  // Without a device there is no command queue either; callers can tell from an empty GetDevice().
  if (!device_)
    return true;
  if (create_context)
    device_->GetContext() = device_->NewContext(nullptr, false);
  device_->InitDeviceInfo();
  command_queue_ = device_->NewCommandQueue();
  return true;
}

float Engine::UpdateFrameTime() {
  int64_t now = rtc::TimeNanos();
  // The difference is taken in whole nanoseconds before the conversion, as a float could not hold
  // the clock's full value: 33000000 becomes 0.033.
  float seconds =
      last_tick_ns_ == 0 ? 0.f : static_cast<float>(now - last_tick_ns_) / 1e9f;
  last_tick_ns_ = now;
  return seconds;
}

void Engine::Tick() {
  // Measured even without a scene, so that a scene set later does not get the whole idle time as
  // its first interval.
  float seconds = UpdateFrameTime();
  if (scene_) {
    // Held for the frame: a component may replace the scene while it runs.
    SharedRef<Scene> scene = scene_;
    scene->Tick(true, seconds);
    scene->Update();
    scene->VisitRoot();
  }
  if (render_result_cache_)
    render_result_cache_->ClearResults();
  if (render_target_cache_)
    render_target_cache_->OnFrame();
}

void Engine::SetScene(const SharedRef<Scene>& scene) {
  // Retain the new scene before releasing the old one: the old one may hold
  // the only other reference to the new (or `scene` may be scene_ itself).
  SharedRef<Scene> held = scene;
  // The old scene is now in the local handle and is let go on return, when scene_ already names
  // the new one.
  std::swap(scene_, held);
}

SharedRef<RenderTargetCache>& Engine::GetRenderTargetCache() {
  if (!render_target_cache_) {
    render_target_cache_ =
        SharedRef<RenderTargetCache>(new RenderTargetCache());
    render_target_cache_->InitWithContext(this);
  }
  return render_target_cache_;
}

SharedRef<RenderResultCache>& Engine::GetRenderResultCache() {
  if (!render_result_cache_) {
    render_result_cache_ =
        SharedRef<RenderResultCache>(new RenderResultCache());
    render_result_cache_->InitWithContext(this);
  }
  return render_result_cache_;
}

GlobalConfig& Engine::GetGlobalConfig() {
  return GlobalConfig::Instance();
}

}  // namespace marlo
