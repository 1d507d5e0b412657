// MarloEngine's state, and the picture access it shares with the RTC
// adapter. Not a public header: tests and the SDK's own code read it.
#ifndef API_EFFECTS_MARLO_ENGINE_IMPL_H_
#define API_EFFECTS_MARLO_ENGINE_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/media/pixel_buffer.h"

namespace platform {
class CMMotionManager;
}  // namespace platform

struct TavoPixelBufferAccess {
  static platform::CVPixelBufferRef Native(const TavoPixelBuffer& picture) {
    return static_cast<platform::CVPixelBufferRef>(picture.native());
  }
  // Takes over one reference of `buffer`.
  static std::shared_ptr<TavoPixelBuffer> Adopt(
      platform::CVPixelBufferRef buffer) {
    return std::shared_ptr<TavoPixelBuffer>(new TavoPixelBuffer(buffer));
  }
};

namespace marlo_fx {

// One queued setting: its action code and its keyed values.
using SettingValue =
    std::variant<int64_t, double, bool, std::string, std::vector<std::string>>;
struct Setting {
  int64_t action = 0;
  std::map<std::string, SettingValue> values;
  // Settings of the same kind replace each other in the queue.
  std::string kind;
};

// A named thread that runs tasks in order; Perform waits for its task.
class TaskThread {
 public:
  explicit TaskThread(const std::string& name);
  // Runs what is queued, then ends the thread. Destroyed by one of its own
  // tasks, it lets the thread finish that task and end by itself.
  ~TaskThread();
  // Runs `task` on the thread and returns when it has run (at once when
  // called on the thread itself).
  void Perform(const std::function<void()>& task);
  bool IsCurrent() const;

 private:
  // Shared with the thread, which may outlive this object (see above).
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
  };
  static void Loop(State& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// Lets go of an engine reference from a thread that works for the engine
// (an algorithm worker, the motion queue, the pixel-process thread): when
// it is the last one, the engine would be torn down beneath the call that
// runs there, joining that very thread. The main queue releases it instead.
void ReleaseOnMainQueue(std::shared_ptr<MarloEngine> engine);

// Makes the internal output picture; tests replace it to see a refusal.
using PixelBufferMaker =
    std::function<std::shared_ptr<TavoPixelBuffer>(uint32_t, TavoSize)>;
void SetPixelBufferMakerForTesting(PixelBufferMaker maker);

}  // namespace marlo_fx

struct MarloEngine::Impl {
  marlo::BeautyMediaEngine* beautyMediaEngine = nullptr;
  bool openHandGestureDetect = false;
  bool openFaceExpressionDetect = false;
  bool openAutoFaceShape = false;
  bool openFaceDetect = false;
  bool openBodyDetect = false;
  std::atomic<bool> showFaceLine{false};
  uint64_t originVideoWidth = 0;
  uint64_t originVideoHeight = 0;
  // Held by the thread that runs a frame or reads the effects engine when
  // no pixel-process thread does it for them: two callers' frames would
  // otherwise run in one engine at once. Recursive: a delegate called
  // within a frame may read the engine.
  std::recursive_mutex frameLock;
  // Guards settingList only: no effects-engine call is made under it.
  std::mutex settingLock;
  std::vector<marlo_fx::Setting> settingList;
  bool didProcessTexture = false;
  std::atomic<bool> motionObserveActived{false};
  std::atomic<bool> pixelProcessThreadActived{false};
  bool customViewport = false;
  bool customOutRect = false;
  std::atomic<int32_t> cameraRotate{0};
  std::weak_ptr<MarloEngineDelegate> delegate;
  std::shared_ptr<MarloEngineConfigInfo> configInfo;
  std::thread::id renderThread;
  std::unique_ptr<platform::CMMotionManager> motionManager;
  platform::dispatch_queue_t motionObserveQueue = nullptr;
  std::unique_ptr<marlo_fx::TaskThread> pixelProcessThread;
  std::atomic<int64_t> processPixelBufferResultCode{0};
  std::shared_ptr<TavoPixelBuffer> outPixelBufferBGRA;
  // Effects whose missing model the delegate was told about.
  std::set<int64_t> reportedMissingModels;
};

#endif  // API_EFFECTS_MARLO_ENGINE_IMPL_H_
