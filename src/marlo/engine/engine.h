// The context object of one effects engine instance: every counted object
// of the instance carries it, and reaches the render device, the file
// utility, the statistics helper, the scene and the render caches through
// it.
//
//   SharedRef<Engine> engine(new Engine(/*with_worker_thread=*/false));
//   engine->InitGL(/*create_context=*/false);  // GL thread, context current
//   engine->SetScene(scene);
//   engine->Tick();                            // once per rendered frame
//
// Constructed on any thread; everything else runs on the GL thread. The
// engine has no thread of its own and takes no lock.
#ifndef MARLO_ENGINE_ENGINE_H_
#define MARLO_ENGINE_ENGINE_H_

#include <stdint.h>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/ref.h"

namespace marlo {

class BizStatHelper;
class FileUtil;
class GlobalConfig;
class QueueTaskThread;
class RenderResultCache;
class RenderTargetCache;
class RHICommandQueue;
class RHIDevice;
class RHIInstance;
class Scene;

// The latest algorithm mask handed to the engine: `width` × `height` bytes
// at `pixels` (not owned), and the two values its producer gave with it
// (the hair mask gives 0 and 1).
struct AlgMaskBuffer {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int first = 0;
  int second = 0;
};

class Engine : public CommonEntry, public Ref {
 public:
  explicit Engine(bool with_worker_thread);
  ~Engine() override;

  SharedRef<FileUtil>& GetFileUtil() override { return file_util_; }
  SharedRef<RHIDevice>& GetDevice() override { return device_; }
  // Drops the scene, the caches' contents and the render state, the
  // device's context last. May run more than once.
  virtual void Release();

  // Builds the render interface on the calling thread; with
  // `create_context` a fresh platform context becomes the device's. Always
  // true: a context that cannot be made logged why.
  bool InitGL(bool create_context);
  // One frame: tick, update and visit the scene, then reset the frame's
  // render results.
  void Tick();

  SharedRef<RHICommandQueue>& GetCommandQueue() { return command_queue_; }
  SharedRef<BizStatHelper>& GetBizStatHelper() { return biz_stat_helper_; }
  SharedRef<Scene>& GetScene() { return scene_; }
  void SetScene(const SharedRef<Scene>& scene);
  // Made on first call.
  SharedRef<RenderTargetCache>& GetRenderTargetCache();
  SharedRef<RenderResultCache>& GetRenderResultCache();
  SharedRef<QueueTaskThread>& GetWorkerThread() { return worker_thread_; }
  static GlobalConfig& GetGlobalConfig();

  // Replaces the stored mask; nothing else happens. The producer keeps the
  // bytes alive and clears the slot (ClearAlgMaskBuffer) before it frees
  // them, so the engine never holds a dangling mask.
  void SetAlgMaskBuffer(const uint8_t* pixels,
                        int width,
                        int height,
                        int first,
                        int second);
  const AlgMaskBuffer& GetAlgMaskBuffer() const { return alg_mask_; }
  // Empties the slot when it still holds `pixels`.
  void ClearAlgMaskBuffer(const uint8_t* pixels);

 private:
  // Seconds since the previous frame; 0 for the first.
  float UpdateFrameTime();

  SharedRef<RHIInstance> instance_;
  SharedRef<RHIDevice> device_;
  SharedRef<RHICommandQueue> command_queue_;
  SharedRef<FileUtil> file_util_;
  SharedRef<BizStatHelper> biz_stat_helper_;
  SharedRef<Scene> scene_;
  int64_t last_tick_ns_ = 0;
  SharedRef<RenderTargetCache> render_target_cache_;
  SharedRef<RenderResultCache> render_result_cache_;
  SharedRef<QueueTaskThread> worker_thread_;
  AlgMaskBuffer alg_mask_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_ENGINE_H_
