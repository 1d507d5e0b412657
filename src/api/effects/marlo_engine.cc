/*
 * Runs camera frames through a marlo effects engine that is made on first use, and reports what
 * the detectors find to a delegate on the main queue. Setters put their values in a locked list;
 * the next frame, on the thread that owns the effects engine, swaps the list out, applies it in
 * order and only then sizes the output and renders. Frames run either on the engine's own task
 * thread or on the caller's thread under a recursive frame lock, and getters that read the effects
 * engine take the same route. Pixel buffers are refused until a configuration is given, while
 * textures are processed without one. Detector callbacks and posted calls hold the engine weakly,
 * so dropping the last outside reference is enough to tear it down.
 */
#include "api/effects/marlo_engine.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "api/effects/gl_host_state.h"
#include "api/effects/marlo_engine_impl.h"
#include "api/effects/marlo_material.h"
#include "api/effects/marlo_material_internal.h"
#include "base/rtc_base/time_utils.h"
#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/hand_skeleton.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/fileutil_apple.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/image.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/media_ai_sticker.h"
#include "marlo/engine/scene.h"
#include "marlo/rhi/gl_device.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/resource_root.h"
#include "platform/motion/motion_manager.h"

using marlo::BeautyMediaEngine;
using marlo::SharedRef;
using marlo_fx::Setting;
using marlo_fx::SettingValue;

namespace marlo_fx {
namespace {

// Cut to 15 characters by TaskThread, this shows in the system's thread list as "vantel_marlo_pi".
constexpr char kPixelProcessThreadName[] = "vantel_marlo_pixel_process_thread";

// Guards Maker(): the test setter may replace the function on one thread while a frame on another
// calls it. The local static is built on first use, so the order in which globals are initialised
// does not matter.
std::mutex& MakerLock() {
  static std::mutex lock;
  return lock;
}
// Touch it only with MakerLock held. Empty is the normal state and makes createPixelBuffer
// allocate a platform buffer itself.
PixelBufferMaker& Maker() {
  static PixelBufferMaker maker;
  return maker;
}

}  // namespace

TaskThread::TaskThread(const std::string& name) {
  // The thread takes its own shared copy of the state and never refers to this object, so the loop
  // still has its lock and queue after the destructor has detached it.
  thread_ = std::thread([state = state_] { Loop(*state); });
  // Named before the constructor returns; Linux keeps 15 characters.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

// Ends the thread without dropping work: Loop returns only once the queue is empty, so tasks
// queued earlier still run and callers blocked in Perform are let go before the join returns.
TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Set under the lock. Otherwise the loop could read the old value, miss the notify that
    // follows and go to sleep, and the join would wait forever.
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (!thread_.joinable())
    return;
  // Reached when a task on this thread destroys its owner, as when destroyEngine is called from
  // inside a frame: its Perform runs inline and the thread object is then destroyed on its own
  // thread.
  if (IsCurrent())
    thread_.detach();  // a thread cannot join itself; it ends on its own
  else
    thread_.join();
}

bool TaskThread::IsCurrent() const {
  return std::this_thread::get_id() == thread_.get_id();
}

// Returns only after the task has run, so a task may capture the caller's locals by reference, as
// processPixelBuffer does with its result code. An exception that escapes a task on the worker
// ends the process through std::terminate.
void TaskThread::Perform(const std::function<void()>& task) {
  // A task that calls Perform again must run inline: queued, it would wait for a thread that is
  // itself waiting here.
  if (IsCurrent()) {
    task();
    return;
  }
  std::mutex done_lock;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Refers to the lock, the condition and the flag on this stack frame, which stay alive because
    // the wait below does not return before done is set.
    state_->tasks.push_back([&] {
      task();
      std::lock_guard<std::mutex> d(done_lock);
      done = true;
      // Notified with done_lock still held, so the waiter cannot wake, return and destroy done_cv
      // while notify_all is still using it.
      done_cv.notify_all();
    });
  }
  state_->wake.notify_all();
  std::unique_lock<std::mutex> d(done_lock);
  // The predicate covers spurious wake-ups and a task that finished before the wait began.
  done_cv.wait(d, [&] { return done; });
}

// The worker's body: takes tasks in the order they were queued, one at a time. The lock is held
// while looking at the queue and released while a task runs.
void TaskThread::Loop(State& state) {
  std::unique_lock<std::mutex> hold(state.lock);
  for (;;) {
    state.wake.wait(hold, [&] { return state.stop || !state.tasks.empty(); });
    // The wait ends with an empty queue only when stop is set, so this is the one exit, and it
    // comes after the last queued task.
    if (state.tasks.empty())
      return;
    std::function<void()> task = std::move(state.tasks.front());
    state.tasks.pop_front();
    // Run unlocked, so that other threads can queue work during a long frame. The task was moved
    // out and popped first, since the queue may change as soon as the lock is gone.
    hold.unlock();
    task();
    hold.lock();
  }
}

// For callbacks that turned a weak reference into a strong one. If theirs turns out to be the
// last, the destructor would otherwise run inside the callback and delete the effects engine or
// motion manager that is calling it. Null does nothing.
void ReleaseOnMainQueue(std::shared_ptr<MarloEngine> engine) {
  if (!engine)
    return;
  // The block has no body; its capture is the point. The reference lives until the main queue
  // drops the block, and a last reference ends there.
  platform::dispatch_async(platform::dispatch_get_main_queue(),
                           [engine = std::move(engine)]() mutable {});
}

// Passing an empty function brings back the platform allocation. The maker is called with the same
// non-recursive lock held, so a maker must not call this.
void SetPixelBufferMakerForTesting(PixelBufferMaker maker) {
  std::lock_guard<std::mutex> hold(MakerLock());
  Maker() = std::move(maker);
}

}  // namespace marlo_fx

namespace {

constexpr char kVersion[] = "2.4.0-kavi-full";
constexpr char kBadInputLine[] = "输入数据格式不正确";

// Each name is given to an observer by RegisterObserver and used by setMarloBeautyTypeInternal to
// find it again. Both sides must use the same constant, or switching a detection off would leave
// its observer registered.
constexpr char kGestureName[] = "AlgNexaGestureDetectFunc";
constexpr char kExpressionName[] = "AlgNexaFaceExpressionFunc";
constexpr char kAutoFaceShapeName[] = "didAutoFaceShape";
constexpr char kFaceDetectName[] = "AlgFaceDetectFunc";
constexpr char kBodyDetectName[] = "AlgAiBodyDetectFunc";

// The effects engine's number for automatic face shaping. Unlike the other detections, this one
// needs an engine type switched as well as an observer registered.
constexpr int32_t kAutoFaceShapeEngineType = 23;

// The number opens the key that SettingKind builds, so two actions with the same value would
// replace each other in the queue. A new action also needs a case in ApplySetting, whose default
// ignores unknown ones.
enum Action : int64_t {
  kActionBeautyType = 0,
  kActionBeautyParam = 1,
  kActionLut = 2,
  kActionFaceShape = 3,
  kActionMakeup = 4,
  kActionMakeupAlpha = 5,
  kActionAddMaterial = 6,
  kActionRemoveMaterial = 7,
  kActionShowFacePoint = 8,
  kActionShowMakeupLine = 9,
  kActionMakeupBlend = 10,
  kActionInputFlip = 11,
  kActionGreenScreen = 12,
  kActionForegroundPadding = 13,
  kActionPowerSaving = 14,
  kActionViewport = 15,
  kActionOutRect = 16,
  kActionPureColor = 17,
  kActionFlipY = 18,
  kActionShowBodyPoint = 19,
  kActionShowHandPoint = 20,
  kActionSegmentProcessType = 21,
  kActionSegmentPerformance = 22,
  kActionBodyShape = 23,
  kActionArWriting = 24,
  kActionShowArWritingPoint = 25,
  kActionHairColor = 26,
  kActionSegmentBackground = 27,
  kActionBodySport = 28,
};

// The algorithm kinds whose models an effect needs (the face detector for
// every face effect, the person mask for the background, ...).
std::vector<int> ModelKindsOf(int64_t type) {
  // An empty list means that no model is looked for, so neither missingModelForBeautyType nor
  // reportMissingModelInternal has anything to say about that type.
  switch (type) {
    case kMarloBeautyTypeFaceBuffing:
    case kMarloBeautyTypeMakeup:
    case kMarloBeautyTypeFaceShape:
    case kMarloBeautyTypeFaceExpressionDetect:
    case kMarloBeautyTypeAutoFaceShape:
    case kMarloBeautyTypeFaceDetect:
    case kMarloBeautyTypeEffectMosaicing:
      return {0};
    case kMarloBeautyTypeBackgroundProcess:
      return {10};
    case kMarloBeautyTypeBodyShape:
    case kMarloBeautyTypeBodyDetect:
      return {13};
    case kMarloBeautyTypeHandGestureDetect:
      return {14};
    case kMarloBeautyTypeHairRecolor:
      return {22};
    case kMarloEffectArWriting:
      return {21};
    default:
      return {};
  }
}

// The last part of a kind's default model folder: its folder in a pack.
std::string PackFolderOf(int biz) {
  const std::string folder =
      marlo::algorithm::AlgEngine::DefaultModelFolder(biz);
  // With a default folder of "models/face" this gives "face". Without a slash rfind returns npos,
  // npos + 1 wraps to 0, and the whole name is kept.
  return folder.substr(folder.rfind('/') + 1);
}

// Public beauty types that switch one effects-engine type; -1 for the rest.
int32_t EngineBeautyType(int64_t type) {
  // The two numberings agree for 0 to 4 and 8 only: public type 5 is engine type 6, 7 is 21 and 16
  // is 24. Passing a public number straight through would switch a different effect.
  switch (type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
      return static_cast<int32_t>(type);
    case 5:
      return 6;
    case 6:
      return 7;
    case 7:
      return 21;
    case 11:
      return 9;
    case 16:
      return 24;
    case 12:
      return kAutoFaceShapeEngineType;
    default:
      return -1;
  }
}

// Reads a number however the setter stored it: a bool becomes 0 or 1, so switches can be tested
// with != 0, and a double loses its fraction, 2.9 giving 2. A missing key or a text value gives
// the fallback.
int64_t IntOf(const Setting& s, const char* key, int64_t fallback = 0) {
  auto it = s.values.find(key);
  if (it == s.values.end())
    return fallback;
  if (const auto* i = std::get_if<int64_t>(&it->second))
    return *i;
  if (const auto* b = std::get_if<bool>(&it->second))
    return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&it->second))
    return static_cast<int64_t>(*d);
  return fallback;
}

// Widens an integer to a double, but does not take a bool: that gives the fallback, as a missing
// key does.
double FloatOf(const Setting& s, const char* key, double fallback = 0) {
  auto it = s.values.find(key);
  if (it == s.values.end())
    return fallback;
  if (const auto* d = std::get_if<double>(&it->second))
    return *d;
  if (const auto* i = std::get_if<int64_t>(&it->second))
    return static_cast<double>(*i);
  return fallback;
}

// Tells a missing key from a stored 0, which IntOf with its default fallback cannot do.
bool Has(const Setting& s, const char* key) {
  return s.values.count(key) != 0;
}

// A missing key and a value that is not text both read as the empty string, which the path setters
// also use for "no file".
std::string StringOf(const Setting& s, const char* key) {
  auto it = s.values.find(key);
  if (it == s.values.end())
    return "";
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : "";
}

// A null pointer gives a null handle, so PixelBufferFrame can ask for its kept buffer before one
// has been made.
platform::CVPixelBufferRef NativeOf(const std::shared_ptr<TavoPixelBuffer>& p) {
  return p ? TavoPixelBufferAccess::Native(*p) : nullptr;
}

// Copies w × h BGRA pixels; the two pictures may pad their rows
// differently.
void CopyBgra(platform::CVPixelBufferRef from,
              platform::CVPixelBufferRef to,
              size_t width,
              size_t height) {
  // Pixel memory may be reached from the CPU only between lock and unlock, and each unlock must
  // pass the same flags as its lock.
  platform::CVPixelBufferLockBaseAddress(from,
                                         platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferLockBaseAddress(to, 0);
  const auto* src =
      static_cast<const uint8_t*>(platform::CVPixelBufferGetBaseAddress(from));
  auto* dst = static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddress(to));
  const size_t src_row = platform::CVPixelBufferGetBytesPerRow(from);
  const size_t dst_row = platform::CVPixelBufferGetBytesPerRow(to);
  // Four bytes per BGRA pixel, without the padding at the end of a row. A width of 3 copies 12
  // bytes per row even when one picture has rows of 16 bytes and the other of 32.
  const size_t bytes = width * 4;
  // Copies nothing when a base address is missing or a row is too short for the width. The height
  // is not compared with the pictures, so the caller must pass one that both have.
  if (src && dst && bytes <= src_row && bytes <= dst_row) {
    for (size_t y = 0; y < height; ++y)
      memcpy(dst + y * dst_row, src + y * src_row, bytes);
  }
  // Outside the check, so that the locks are released even when nothing was copied.
  platform::CVPixelBufferUnlockBaseAddress(to, 0);
  platform::CVPixelBufferUnlockBaseAddress(
      from, platform::kCVPixelBufferLock_ReadOnly);
}

}  // namespace

static void ApplySetting(MarloEngine& e, const Setting& s);

// ---------------------------------------------------------------------------
// Lifecycle and configuration.

MarloEngine::MarloEngine() : impl_(std::make_unique<Impl>()) {}

// An earlier destroyEngine call does no harm: the thread and the effects engine are gone by then,
// and the second pass finds only null pointers.
MarloEngine::~MarloEngine() {
  // Observers hold this engine weakly, so an engine dropped without
  // destroyEngine still releases the effects engine.
  destroyEngine();
  // Released after destroyEngine, which stops the motion updates that are delivered on this queue.
  if (impl_->motionObserveQueue)
    platform::dispatch_release(impl_->motionObserveQueue);
  MARLO_LOG(4, "dealloc marlo beatuy");
}

std::string MarloEngine::getVersion() {
  return kVersion;
}

// The engine is held by a shared_ptr from the start. weak_from_this gives an empty pointer without
// one, and then motion updates, observers and delegate calls would find no engine.
std::shared_ptr<MarloEngine> MarloEngine::init() {
  return std::shared_ptr<MarloEngine>(new MarloEngine());
}

std::shared_ptr<MarloEngine> MarloEngine::initWithConfigInfo(
    std::shared_ptr<MarloEngineConfigInfo> config) {
  std::shared_ptr<MarloEngine> engine = init();
  // Configured after construction and not inside it: starting the camera rotation takes
  // weak_from_this, which works only once the shared_ptr exists.
  engine->updateConfigInfo(std::move(config));
  return engine;
}

// The first configuration stays. A null one, or any given later, is ignored, because the thread,
// the motion updates and the GL context are set up from the first. The object is shared and not
// copied here, and its angle switch is read again on each frame.
void MarloEngine::updateConfigInfo(
    std::shared_ptr<MarloEngineConfigInfo> config) {
  Impl& s = *impl_;
  if (!config || s.configInfo)
    return;
  s.configInfo = std::move(config);
  if (s.configInfo->autoSettingImgAngle)
    startRetainCameraRotate();
  // An own thread is started only when the engine also makes its own GL context. A context is
  // current on one thread, so with the caller's context the work has to stay on the caller's
  // thread.
  if (!s.configInfo->runOnCustomThread && s.configInfo->withContext)
    startPixelProcessThread();
  // Made now, but on the thread that will render, so that the GL context belongs to that thread.
  // Otherwise the first frame, setting or getter to need the effects engine makes it.
  if (s.configInfo->createContextSync) {
    if (s.pixelProcessThread)
      s.pixelProcessThread->Perform([this] { beautyMediaEngine(); });
    else
      beautyMediaEngine();
  }
}

// Answers for an effect before any effects engine exists, from the configuration and the disk
// alone. A null configuration is allowed and leads to the recorded pack or the default folder.
std::optional<MEModelMissingData> MarloEngine::missingModelForBeautyType(
    int64_t beautyType,
    const std::shared_ptr<MarloEngineConfigInfo>& config) {
  using marlo::algorithm::AlgEngine;
  for (int biz : ModelKindsOf(beautyType)) {
    // Where beautyMediaEngine points the kind: the configured folder, the
    // recorded pack, or the default under the resource folder.
    std::string folder;
    if (config && config->modelRootPath && !config->modelRootPath->empty())
      folder = *config->modelRootPath + "/" + PackFolderOf(biz);
    if (folder.empty())
      folder = MarloMaterialModelFolder(biz);
    if (folder.empty()) {
      // As the engine's file utility finds it: under the resource folder,
      // else in the bundle beside the SDK; named under the resource folder
      // when in neither.
      const std::string bundle =
          platform::ResourceRootFolder(marlo::kResourceBundleName);
      std::string root =
          config && config->resRootPath ? *config->resRootPath : "";
      if (root.empty())
        root = bundle;
      const std::string name = AlgEngine::DefaultModelFolder(biz);
      folder = root + "/" + name;
      struct stat st;
      const std::string fallback = bundle + "/" + name;
      // The bundle's folder is taken only when the first choice is absent and the bundle really
      // has a directory there. When neither exists, folder still names the first choice, which is
      // what the caller is told.
      if (stat(folder.c_str(), &st) != 0 && stat(fallback.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        folder = fallback;
      }
    }
    // The segmentation model a fresh engine selects (performance mode 0).
    std::string why;
    const std::string missing = AlgEngine::MissingModelIn(biz, folder, 0, &why);
    // The first missing model ends the search; nullopt means that nothing the effect needs is
    // missing.
    if (!missing.empty())
      return MEModelMissingData{beautyType, missing, folder, why};
  }
  return std::nullopt;
}

namespace {

std::string DefaultResourceRoot() {
  return platform::ResourceRootFolder(marlo::kResourceBundleName);
}

// Where a file name given to the engine or to a check is looked for: an
// absolute name as it is; a relative one in the resource folder when it is
// there (as the engine's file utility looks), else in the working
// directory at the call. The setters and the checks both go through it, so
// that what a check passed is the file the engine reads.
std::string ResolveName(const std::string& name, const std::string& root) {
  // An empty name must stay empty, since it stands for "no file". Joined to a folder it would name
  // the folder itself, which exists, and the setting would no longer read as cleared.
  if (name.empty() || name[0] == '/')
    return name;
  struct stat st;
  // The configured folder, then the default one, as the file utility looks.
  for (const std::string& folder : {root, DefaultResourceRoot()}) {
    // With root "/app/res", the name "lut/a.png" becomes "/app/res/lut/a.png" if that exists, else
    // the same name under the default folder. If neither is there and the working directory is
    // "/work", the result is "/work/lut/a.png", whether or not that file exists.
    if (!folder.empty() && stat((folder + "/" + name).c_str(), &st) == 0)
      return folder + "/" + name;
  }
  // The form with an error code does not throw. If the working directory cannot be read, the name
  // goes back as it was given.
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return error ? name : (cwd / name).string();
}

}  // namespace

// Decodes the picture and throws it away, so a damaged file is found as well as a missing one. An
// empty result means it decoded; any other is the decoder's message. Relative names start from the
// default resource folder, as no configuration is consulted.
std::string MarloEngine::checkImagePath(const std::string& path) {
  marlo::DecodedImage image;
  std::string error;
  if (!marlo::DecodeImageFile(ResolveName(path, DefaultResourceRoot()), &image,
                              &error)) {
    return error;
  }
  return "";
}

// Follows checkImagePath in looking under the default resource folder, and passes the problem on
// as text.
std::string MarloEngine::checkLutImage(const std::string& path) {
  return marlo::LutFileProblem(ResolveName(path, DefaultResourceRoot()));
}

std::string MarloEngine::checkMaterialPath(const std::string& folder) {
  return marlo::MediaAISticker::PackageProblem(
      ResolveName(folder, DefaultResourceRoot()));
}

namespace {

// The effects whose models a package's kMaterialNeeds* bits call for.
std::vector<int64_t> BeautyTypesOfNeeds(uint32_t needs) {
  // The types come in a fixed order: faces, hands, person mask. A package with the face and mask
  // bits set gives face detection and background processing, which ModelKindsOf turns into the
  // kinds 0 and 10.
  std::vector<int64_t> types;
  if (needs & marlo::kMaterialNeedsFaces)
    types.push_back(kMarloBeautyTypeFaceDetect);
  if (needs & marlo::kMaterialNeedsHands)
    types.push_back(kMarloBeautyTypeHandGestureDetect);
  if (needs & marlo::kMaterialNeedsPersonMask)
    types.push_back(kMarloBeautyTypeBackgroundProcess);
  return types;
}

}  // namespace

std::vector<int64_t> MarloEngine::beautyTypesOfMaterialPath(
    const std::string& folder) {
  // Starts at 0, so a package whose needs are not filled in gives an empty list. The problem text
  // is dropped here; checkMaterialPath is the call that returns it.
  uint32_t needs = 0;
  marlo::MediaAISticker::PackageProblem(
      ResolveName(folder, DefaultResourceRoot()), &needs);
  return BeautyTypesOfNeeds(needs);
}

// Tells the log and the delegate once per beauty type that its model is missing. Runs while
// settings are applied, since it asks the live algorithm engine and may have to make it.
void MarloEngine::reportMissingModelInternal(int64_t beautyType) {
  Impl& s = *impl_;
  marlo::algorithm::AlgEngine* alg = beautyMediaEngine()->GetAlgEngine().get();
  if (!alg || s.reportedMissingModels.count(beautyType))
    return;
  for (int biz : ModelKindsOf(beautyType)) {
    std::string why;
    const std::string missing = alg->MissingModel(biz, &why);
    if (missing.empty())
      continue;
    // Recorded only when something is missing. A type whose models were all found is looked at
    // again the next time it is switched on, and one already reported stays silent for this
    // engine's life.
    s.reportedMissingModels.insert(beautyType);
    MEModelMissingData data{beautyType, missing, alg->ModelFolder(biz), why};
    if (why == "not found") {
      MARLO_LOG(6,
                "MarloEngine effect %lld needs the model %s, not found in %s: "
                "it draws nothing",
                static_cast<long long>(beautyType), data.model.c_str(),
                data.folder.c_str());
    } else {
      MARLO_LOG(6,
                "MarloEngine effect %lld needs the model %s in %s, which %s: "
                "it draws nothing",
                static_cast<long long>(beautyType), data.model.c_str(),
                data.folder.c_str(), why.c_str());
    }
    // Captured by value, because the call runs later on the main queue, when this frame's data is
    // gone.
    PostToDelegate([data](MarloEngine& engine, MarloEngineDelegate& d) {
      d.marloEngineDidMissModel(engine, data);
    });
    return;
  }
}

// Makes the effects engine on first use and returns the same one until clearEngine deletes it. The
// pointer is never null, so callers use it without a check. Call it only on the thread that
// renders: the GL context is set up on whichever thread arrives first.
BeautyMediaEngine* MarloEngine::beautyMediaEngine() {
  Impl& s = *impl_;
  if (s.beautyMediaEngine)
    return s.beautyMediaEngine;
  const int64_t start_us = rtc::TimeMicros();
  // No engine thread: every call runs on the thread that makes it.
  auto* fx = new BeautyMediaEngine(/*with_worker_thread=*/false);
  s.beautyMediaEngine = fx;
  // Without a configuration every flag reads NO: no statistics, the
  // caller's GL context.
  MarloEngineConfigInfo none;
  none.withContext = false;
  none.runOnCustomThread = false;
  none.enableStats = false;
  const MarloEngineConfigInfo& config = s.configInfo ? *s.configInfo : none;
  fx->SetStatEnabled(config.enableStats);
  std::string root = config.resRootPath.value_or("");
  // An unset and an empty resource folder mean the same: the SDK's bundle folder. The result goes
  // to both this engine's file search and the process-wide configuration.
  if (root.empty())
    root = platform::ResourceRootFolder(marlo::kResourceBundleName);
  if (SharedRef<marlo::FileUtil>& files =
          fx->GetContextEngine()->GetFileUtil()) {
    files->SetSearchPath(root);
  }
  marlo::Engine::GetGlobalConfig().SetResourceRoot(root);
  MarloMaterial::sharedInstance()->setAlgModelPath(fx);
  // A model folder of the configuration holds over a recorded pack.
  if (config.modelRootPath && !config.modelRootPath->empty() &&
      fx->GetAlgEngine()) {
    for (int biz = 0; biz < marlo::algorithm::AlgEngine::kBizCount; ++biz) {
      // Kinds without a default folder are skipped: PackFolderOf would have no name to append, and
      // the kind would be pointed at the model root itself. For "/models" and a default folder
      // ending in "/face" the path set is "/models/face".
      if (*marlo::algorithm::AlgEngine::DefaultModelFolder(biz)) {
        fx->GetAlgEngine()->SetAlgModelPath(
            biz, *config.modelRootPath + "/" + PackFolderOf(biz));
      }
    }
  }
  fx->SetToScreen(config.toScreen);
  const bool ok = fx->Init(config.withContext) == 1;
  // Gives null when the device is not a GL one; then there is no GL state cache to fill.
  if (auto* device = dynamic_cast<marlo::GLDevice*>(
          fx->GetContextEngine()->GetDevice().get())) {
    device->GetStateManager().CaptureDefaultFramebuffer();
  }
  fx->InitBasicNode();
  // Whichever thread made the first call; the renderThread accessor reports it.
  s.renderThread = std::this_thread::get_id();
  if (fx->GetAlgEngine())
    fx->GetAlgEngine()->SetAlgInputMode(static_cast<int>(config.algInputMode));
  if (marlo::BizStatHelper* stats =
          fx->GetContextEngine()->GetBizStatHelper().get()) {
    stats->OnEngineInit(start_us, ok);
  }
  return fx;
}

// Tears down in a fixed order: motion updates, then the effects engine on the thread that used it,
// then that thread. May be called more than once. The queued settings are left alone.
void MarloEngine::destroyEngine() {
  Impl& s = *impl_;
  if (s.motionObserveActived && s.configInfo &&
      s.configInfo->autoSettingImgAngle) {
    stopRetainCameraRotate();
  }
  if (s.pixelProcessThread) {
    std::unique_ptr<marlo_fx::TaskThread> thread;
    // The effects engine goes on the thread that used it.
    s.pixelProcessThread->Perform([this] {
      // Cleared on the frame thread itself, behind frames queued earlier. From then on frames and
      // getters choose the locked path on the caller's thread.
      impl_->pixelProcessThreadActived = false;
      clearEngine();
    });
    // Taken out of the shared state before the join, so the member is already empty while the
    // thread winds down.
    thread = std::move(s.pixelProcessThread);
    thread.reset();
  } else {
    clearEngine();
  }
}

// Must run on the thread that owns the effects engine, since deleting it also ends its GL work.
// With no engine made, it only drops the kept output buffer.
void MarloEngine::clearEngine() {
  Impl& s = *impl_;
  BeautyMediaEngine* fx = s.beautyMediaEngine;
  if (fx && (s.openHandGestureDetect || s.openFaceExpressionDetect ||
             s.openAutoFaceShape || s.openFaceDetect || s.openBodyDetect)) {
    // Detector observers were registered with this effects engine as their owner, so they are
    // removed while it still exists.
    if (fx->GetAlgEngine())
      fx->GetAlgEngine()->UnRegisterFunc(fx);
  }
  // Cleared before the delete, so that code reached from the deletion does not find an engine that
  // is half destroyed.
  s.beautyMediaEngine = nullptr;
  delete fx;
  s.outPixelBufferBGRA.reset();
}

// ---------------------------------------------------------------------------
// Threads and device motion.

void MarloEngine::startPixelProcessThread() {
  Impl& s = *impl_;
  if (s.pixelProcessThread)
    return;
  // The flag and the thread pointer are tested together wherever a frame picks its route, so both
  // have to be set for the thread to be used.
  s.pixelProcessThreadActived = true;
  s.pixelProcessThread =
      std::make_unique<marlo_fx::TaskThread>(marlo_fx::kPixelProcessThreadName);
}

// Asks for gravity once a second and turns it into a rotation for the frames that follow. The
// manager and its queue are made once and used again if updates are stopped and restarted. On a
// device without motion data nothing starts, and cameraRotate keeps its value.
void MarloEngine::startRetainCameraRotate() {
  Impl& s = *impl_;
  if (!s.motionManager) {
    s.motionManager = std::make_unique<platform::CMMotionManager>();
    s.motionObserveQueue = platform::dispatch_queue_create(
        "marlo_motion", platform::DISPATCH_QUEUE_SERIAL);
  }
  if (s.motionManager->isDeviceMotionAvailable()) {
    s.motionManager->setDeviceMotionUpdateInterval(1.0);
    // The manager belongs to the engine and keeps this handler. A strong reference here would form
    // a cycle, and the engine would never be destroyed.
    std::weak_ptr<MarloEngine> weak = weak_from_this();
    s.motionManager->startDeviceMotionUpdatesToQueue(
        s.motionObserveQueue, [weak](const platform::CMDeviceMotion* motion) {
          if (std::shared_ptr<MarloEngine> self = weak.lock()) {
            const double gx = motion ? motion->gravity.x : 0;
            const double gy = motion ? motion->gravity.y : 0;
            self->impl_->cameraRotate =
                CameraRotateForGravity(gx, gy, self->impl_->cameraRotate);
            // If this was the last reference, destruction here would delete the motion manager
            // from inside its own handler.
            marlo_fx::ReleaseOnMainQueue(std::move(self));
          }
        });
  }
  s.motionObserveActived = true;
}

void MarloEngine::stopRetainCameraRotate() {
  Impl& s = *impl_;
  if (s.motionManager)
    s.motionManager->stopDeviceMotionUpdates();
  s.motionObserveActived = false;
}

// Turns gravity into one of four rotations, a quarter turn each. Gravity along +y gives an angle
// of 0 and so 180; along +x the angle is 90 and the result 90; along -x it is -90 and the result
// 270.
int32_t MarloEngine::CameraRotateForGravity(double gx,
                                            double gy,
                                            int32_t current) {
  // x comes first, so the angle is measured from the y axis and not from the x axis as usual, in
  // degrees from -180 to 180.
  const double a = atan2(gx, gy) * 180.0 / M_PI;
  if (a >= -45 && a <= 45)
    return 180;
  if (a > 45 && a < 135)
    return 90;
  if ((a >= 135 && a < 180) || (a >= -180 && a < -135))
    return 0;
  if (a >= -135 && a < -45)
    return 270;
  // An angle that is not a number fits no range, so the last known rotation stays.
  return current;
}

// ---------------------------------------------------------------------------
// Frames.

void MarloEngine::UpdateOutRectAndViewport(int32_t w, int32_t h) {
  // Needs the frame's settings applied first, since they raise the two custom flags that are
  // tested and cleared here. A flag therefore covers one frame only.
  Impl& s = *impl_;
  BeautyMediaEngine* fx = beautyMediaEngine();
  // The output rectangle follows the frame only when the size changes. After 1280 × 720, another
  // frame of that size leaves the rectangle alone, while one of 720 × 1280 sets it to (0, 0, 720,
  // 1280).
  if (!s.customOutRect && (static_cast<uint64_t>(w) != s.originVideoWidth ||
                           static_cast<uint64_t>(h) != s.originVideoHeight)) {
    s.originVideoWidth = static_cast<uint64_t>(w);
    s.originVideoHeight = static_cast<uint64_t>(h);
    fx->SetOutRect(
        marlo::Rect(0, 0, static_cast<float>(w), static_cast<float>(h)), true);
  }
  s.customOutRect = false;
  // The viewport, unlike the rectangle, is set to the full frame on each frame that brings no
  // viewport setting of its own.
  if (!s.customViewport) {
    if (SharedRef<marlo::Scene>& scene = fx->GetContextEngine()->GetScene())
      scene->SetViewport({0, 0, w, h});
  }
  s.customViewport = false;
}

std::shared_ptr<TavoPixelBuffer> MarloEngine::createPixelBuffer(
    uint32_t pixelFormat,
    TavoSize size) {
  {
    std::lock_guard<std::mutex> hold(marlo_fx::MakerLock());
    // Called with the maker lock held; a size that the checks below would refuse still reaches it.
    if (marlo_fx::Maker())
      return marlo_fx::Maker()(pixelFormat, size);
  }
  // Written as !(x >= 1) so that a size that is not a number is refused too. The upper bound keeps
  // the conversion to size_t within range; fractions are cut off there.
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > 1e6 ||
      size.height > 1e6) {
    return nullptr;
  }
  platform::CVPixelBufferRef buffer = nullptr;
  if (platform::CVPixelBufferCreate(
          static_cast<size_t>(size.width), static_cast<size_t>(size.height),
          pixelFormat, nullptr, &buffer) != platform::kCVReturnSuccess ||
      !buffer) {
    return nullptr;
  }
  return TavoPixelBufferAccess::Adopt(buffer);
}

// Chooses the thread for a pixel buffer frame and waits for its result. On the task thread frames
// run one after another, so the frame lock is needed only for calls that stay on the caller's
// thread.
int MarloEngine::processPixelBuffer(MEPixelBufferData* data) {
  Impl& s = *impl_;
  // Each caller gets its own frame's code, whichever thread ran it.
  int code = kMarloResultInvalidInput;
  if (s.pixelProcessThread && s.pixelProcessThreadActived) {
    s.pixelProcessThread->Perform([&] { code = processPixelBufferData(data); });
  } else {
    std::lock_guard<std::recursive_mutex> frame(s.frameLock);
    code = processPixelBufferData(data);
  }
  return code;
}

int MarloEngine::processPixelBufferData(MEPixelBufferData* data) {
  const int code = PixelBufferFrame(data);
  // Holds the most recent frame's code, whoever sent it; the return value is the one that belongs
  // to this caller.
  impl_->processPixelBufferResultCode = code;
  return code;
}

// One frame: apply settings, size the output, choose a target, hand over the picture with its
// angles, render. A refusal before the settings step leaves them queued; an empty picture is
// refused after it, with the settings already applied.
int MarloEngine::PixelBufferFrame(MEPixelBufferData* data) {
  Impl& s = *impl_;
  if (!s.configInfo)
    return kMarloResultNotConfigured;
  if (!data)
    return kMarloResultInvalidInput;
  if (!data->bufferIn || !data->bufferOut) {
    MARLO_LOG(6, "%s", kBadInputLine);
    return kMarloResultInvalidInput;
  }
  updateSettingsInternal();
  platform::CVPixelBufferRef in = NativeOf(data->bufferIn);
  platform::CVPixelBufferRef out = NativeOf(data->bufferOut);
  const size_t w = platform::CVPixelBufferGetWidth(in);
  const size_t h = platform::CVPixelBufferGetHeight(in);
  if (w == 0 || h == 0)
    return kMarloResultInvalidInput;
  BeautyMediaEngine* fx = beautyMediaEngine();
  UpdateOutRectAndViewport(static_cast<int32_t>(w), static_cast<int32_t>(h));

  platform::CVPixelBufferRef target = out;
  const bool out_bgra = platform::CVPixelBufferGetPixelFormatType(out) ==
                        platform::kCVPixelFormatType_32BGRA;
  // The caller passed one picture as both input and output. Drawing into it while reading from it
  // would mix the two, so the frame goes into a buffer of the engine's own and is copied back at
  // the end.
  const bool internal = out_bgra && in == out;
  if (internal) {
    const size_t ow = platform::CVPixelBufferGetWidth(out);
    const size_t oh = platform::CVPixelBufferGetHeight(out);
    platform::CVPixelBufferRef kept = NativeOf(s.outPixelBufferBGRA);
    // The extra buffer is kept from frame to frame and made again only when the picture size
    // changes.
    if (!kept || platform::CVPixelBufferGetWidth(kept) != ow ||
        platform::CVPixelBufferGetHeight(kept) != oh) {
      s.outPixelBufferBGRA.reset();
      s.outPixelBufferBGRA = createPixelBuffer(
          platform::kCVPixelFormatType_32BGRA,
          TavoSize{static_cast<double>(ow), static_cast<double>(oh)});
    }
    target = NativeOf(s.outPixelBufferBGRA);
    // Without a target nothing can be drawn: saying "done" would hand the
    // caller its own picture as if processed.
    if (!target)
      return kMarloResultNothingRendered;
  }
  fx->RenderToPixelBuffer(target);
  fx->SetInputPixelBuffer(in);

  int64_t in_angle = static_cast<int64_t>(data->inputAngle);
  int64_t out_angle = static_cast<int64_t>(data->outputAngle);
  // The measured rotation replaces both angles of the caller, the input's and the output's alike.
  if (s.configInfo->autoSettingImgAngle) {
    in_angle = out_angle = s.cameraRotate;
  }
  marlo::ExposureRecord exposure;
  float brightness = 0.f;
  // Without a sample buffer the record stays as it was constructed and the brightness is 0.
  if (data->sampleBufferIn) {
    exposure.has_exif = 1;
    exposure.iso = data->sampleBufferIn->exifISOSpeed();
    brightness = data->sampleBufferIn->exifBrightness();
  }
  fx->ProcessPixelBuffer(in, in_angle, out_angle, data->outputFlipAxis,
                         exposure, brightness);
  // Returns before the copy, so a picture processed in place keeps its content when nothing was
  // drawn.
  if (fx->Render(true) == BeautyMediaEngine::kNothingToRender)
    return kMarloResultNothingRendered;
  if (internal)
    CopyBgra(target, out, w, h);
  return kMarloResultOk;
}

// Runs on the caller's thread with the caller's GL context, under the frame lock, even when the
// engine has a task thread. No configuration is needed.
int MarloEngine::processTexture(METextureData* data) {
  Impl& s = *impl_;
  if (!data)
    return kMarloResultInvalidInput;
  std::lock_guard<std::recursive_mutex> frame(s.frameLock);
  // Opens updateInputDataAndRunAlg, which ignores its input until a texture frame has come in.
  s.didProcessTexture = true;
  // The host's GL state is put back whatever the frame does.
  marlo_fx::GLHostStateScope host_state;
  BeautyMediaEngine* fx = beautyMediaEngine();
  marlo::GLStateManager* cache = nullptr;
  if (auto* device = dynamic_cast<marlo::GLDevice*>(
          fx->GetContextEngine()->GetDevice().get())) {
    cache = &device->GetStateManager();
    // Before any GL call of the frame, settings included: the host may
    // have changed any binding since the last frame, and its framebuffer
    // is where a screen draw goes.
    cache->Reset();
    cache->CaptureDefaultFramebuffer();
  }
  updateSettingsInternal();
  if (data->width == 0 || data->height == 0)
    return kMarloResultInvalidInput;
  UpdateOutRectAndViewport(data->width, data->height);
  fx->SetInputTexture(data->inputTextureID, data->width, data->height);
  // An output id of 0 asks the engine to make the texture and return its id in the same field. An
  // id set by the caller is drawn into and is not changed, on failure either.
  const bool engine_chose = data->outputTextureID == 0;
  if (!engine_chose) {
    fx->SetOutTexture(data->outputTextureID, data->width, data->height);
  } else {
    data->outputTextureID = static_cast<uint32_t>(fx->AutoGenOutTexture());
  }
  // -999 is "no output texture"; 0 (an empty output rectangle) is no
  // texture either.
  if (data->outputTextureID ==
          static_cast<uint32_t>(BeautyMediaEngine::kNoOutputTexture) ||
      data->outputTextureID == 0) {
    // The caller can go on showing the field's texture: it gets its own picture back instead of an
    // id that names nothing.
    if (engine_chose)
      data->outputTextureID = data->inputTextureID;
    return kMarloResultNoOutputTexture;
  }
  if (cache)
    cache->Reset();
  if (fx->Render(false) == BeautyMediaEngine::kNothingToRender) {
    // The texture just made holds no picture, so the input is named again.
    if (engine_chose)
      data->outputTextureID = data->inputTextureID;
    return kMarloResultNothingRendered;
  }
  return kMarloResultOk;
}

// For hosts that hand over textures and supply the pixels for detection separately. Runs the
// algorithms on the caller's thread under the same lock as the frames.
void MarloEngine::updateInputDataAndRunAlg(uint8_t* data,
                                           int64_t imgFormat,
                                           int32_t width,
                                           int32_t height,
                                           int32_t stride,
                                           int32_t inputAngle,
                                           int32_t outputAngle,
                                           int32_t flipAxis) {
  Impl& s = *impl_;
  if (!s.didProcessTexture)
    return;
  std::lock_guard<std::recursive_mutex> frame(s.frameLock);
  SharedRef<marlo::algorithm::AlgEngine>& alg =
      beautyMediaEngine()->GetAlgEngine();
  if (!alg)
    return;
  // Null data clears the last picture and still runs one pass, now without input.
  if (!data) {
    alg->SetInputData(nullptr);
    alg->ProcessFrame(false);
    return;
  }
  const uint8_t format = AlgImageFormat(imgFormat);
  if (s.configInfo && s.configInfo->autoSettingImgAngle)
    inputAngle = outputAngle = s.cameraRotate;
  // The stride goes over as 16 bits, which holds values up to 65535.
  SharedRef<marlo::algorithm::AlgInputData> input(
      new marlo::algorithm::AlgInputData(
          data, marlo::algorithm::AlgSize{width, height, 0}, format,
          static_cast<uint16_t>(stride), inputAngle, 0.f, outputAngle, flipAxis,
          4));
  alg->SetInputData(input);
  alg->ProcessFrame(false);
}

uint8_t MarloEngine::AlgImageFormat(int64_t format) {
  // Formats not named here are taken as RGB, so an unknown number is read as that layout and is
  // not refused.
  switch (format) {
    case kMarloImageFormatNV21:
      return marlo::algorithm::kAlgImageNV21;
    case kMarloImageFormatNV12:
      return marlo::algorithm::kAlgImageNV12;
    case kMarloImageFormatRGBA:
      return marlo::algorithm::kAlgImageRGBA;
    default:
      return marlo::algorithm::kAlgImageRGB;
  }
}

// ---------------------------------------------------------------------------
// Settings.

namespace {

// What a setting sets: a later setting of the same kind replaces it
// whole. Adding and removing one package set the same thing (whether it is
// on); a sport type and a count reset are two things.
std::string SettingKind(int64_t action,
                        const std::map<std::string, SettingValue>& values) {
  // Add and remove share a key, so for one path only the latest of the two stays queued.
  if (action == kActionRemoveMaterial)
    action = kActionAddMaterial;
  std::string kind = std::to_string(action);
  // Adds a field to the key if the setting has it. With by_value two different values are two
  // kinds; without it the field's presence alone counts. A double or a list adds its name and "="
  // but no value.
  auto named = [&](const char* name, bool by_value) {
    auto it = values.find(name);
    if (it == values.end())
      return;
    kind += std::string("|") + name;
    if (!by_value)
      return;
    kind += "=";
    if (const auto* i = std::get_if<int64_t>(&it->second))
      kind += std::to_string(*i);
    else if (const auto* b = std::get_if<bool>(&it->second))
      kind += *b ? "1" : "0";
    else if (const auto* text = std::get_if<std::string>(&it->second))
      kind += *text;
  };
  // Switching type 3 on and then off gives "0|type=3" twice, so only the second is kept. Parameter
  // 3 has "1|param=3" and an alpha for makeup type 2 and male faces "5|type=2|female=0", so
  // neither disturbs the other.
  named("type", true);
  named("param", true);
  named("female", true);
  named("reset", false);
  named("bodyDetectSportType", false);
  named("clearSportCount", false);
  if (action == kActionAddMaterial)
    named("path", true);
  return kind;
}

// Settings of one kind coalesce: only the last is kept, at the place of the
// last, so a thread calling a setter in a loop queues one setting, not one
// per call, and the settings still apply as if each had run in order.
void QueueSetting(MarloEngine::Impl& impl,
                  int64_t action,
                  std::map<std::string, SettingValue> values) {
  // Built before the values are moved into the list. Both this and SettingKind run on the setter's
  // thread, and only the list itself needs the lock.
  std::string kind = SettingKind(action, values);
  std::lock_guard<std::mutex> hold(impl.settingLock);
  // Erased first and appended after, so the new setting lands behind everything queued between the
  // two calls.
  std::erase_if(impl.settingList,
                [&kind](const Setting& s) { return s.kind == kind; });
  impl.settingList.push_back(
      Setting{action, std::move(values), std::move(kind)});
}

}  // namespace

void MarloEngine::setMarloBeautyType(int64_t type, bool enable) {
  QueueSetting(*impl_, kActionBeautyType, {{"type", type}, {"enable", enable}});
}

void MarloEngine::setMarloBeautyType(int64_t type, bool enable, int64_t mode) {
  QueueSetting(*impl_, kActionBeautyType,
               {{"type", type}, {"enable", enable}, {"mode", mode}});
}

void MarloEngine::setMarloBeautyParams(int64_t param, float value) {
  // Capped from above only, as the effects engine expects.
  const double v = value > 1.0f ? 1.0 : static_cast<double>(value);
  QueueSetting(*impl_, kActionBeautyParam, {{"param", param}, {"value", v}});
}

// Empty names stay empty through ResolveName, so ApplyMakeupAction can still see an empty first
// entry as "no images". An unset list gives an empty one.
std::vector<std::string> MarloEngine::ResolvedNames(
    const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names.value_or(std::vector<std::string>()))
    out.push_back(ResolvedName(name));
  return out;
}

// Runs in the setter and not when the frame applies the setting, so a later change of the working
// directory does not change which file is meant.
std::string MarloEngine::ResolvedName(const std::optional<std::string>& name) {
  const std::shared_ptr<MarloEngineConfigInfo>& config = impl_->configInfo;
  std::string root = config ? config->resRootPath.value_or("") : "";
  if (root.empty())
    root = DefaultResourceRoot();
  return ResolveName(name.value_or(""), root);
}

void MarloEngine::setLutImagePath(const std::optional<std::string>& path) {
  QueueSetting(*impl_, kActionLut, {{"path", ResolvedName(path)}});
}

void MarloEngine::setFaceShape(int64_t type, float value) {
  QueueSetting(*impl_, kActionFaceShape,
               {{"type", type}, {"value", static_cast<double>(value)}});
}

void MarloEngine::setBodyShape(int64_t type, float value) {
  QueueSetting(*impl_, kActionBodyShape,
               {{"type", type}, {"value", static_cast<double>(value)}});
}

void MarloEngine::setMakeupWithType(
    int64_t type,
    const std::optional<std::vector<std::string>>& paths,
    int64_t blendType) {
  // Matches the fallback that ApplyMakeupAction uses when a setting carries no fps.
  setMakeupWithType(type, paths, blendType, 20);
}

void MarloEngine::setMakeupWithType(
    int64_t type,
    const std::optional<std::vector<std::string>>& paths,
    int64_t blendType,
    int32_t fps) {
  // The line switch travels with the images, because applying them also writes the component's
  // show_lines; without it new makeup would turn the lines off.
  QueueSetting(*impl_, kActionMakeup,
               {{"type", type},
                {"path", ResolvedNames(paths)},
                {"blend", blendType},
                {"fps", static_cast<int64_t>(fps)},
                {"showFaceLine", static_cast<int64_t>(impl_->showFaceLine)}});
}

void MarloEngine::setMakeupAlphaWithType(int64_t type,
                                         bool female,
                                         float alpha) {
  QueueSetting(*impl_, kActionMakeupAlpha,
               {{"type", type},
                {"female", female},
                {"value", static_cast<double>(alpha)}});
}

void MarloEngine::setMakeupBlendWithType(int64_t type, int64_t blendType) {
  QueueSetting(*impl_, kActionMakeupBlend,
               {{"type", type}, {"blend", blendType}});
}

// Has the key "4|reset", apart from "4|type=3" and the like. It keeps its own place in the queue,
// so images set after a reset in the same frame survive it and images set before are cleared.
void MarloEngine::resetAllMakeupType() {
  QueueSetting(*impl_, kActionMakeup, {{"reset", int64_t{1}}});
}

void MarloEngine::setHairColorWithRed(float red, float green, float blue) {
  QueueSetting(*impl_, kActionHairColor,
               {{"red", static_cast<double>(red)},
                {"green", static_cast<double>(green)},
                {"blue", static_cast<double>(blue)}});
}

void MarloEngine::addMaterialWithPath(const std::optional<std::string>& path) {
  QueueSetting(*impl_, kActionAddMaterial, {{"path", ResolvedName(path)}});
}

// The path is resolved as in addMaterialWithPath, which is what makes the two keys match and lets
// the package be found again.
void MarloEngine::removeMaterialWithPath(
    const std::optional<std::string>& path) {
  QueueSetting(*impl_, kActionRemoveMaterial, {{"path", ResolvedName(path)}});
}

void MarloEngine::setGreenScreen(const std::optional<std::string>& bgImgPath,
                                 bool blueScreenEnabled,
                                 float threshold,
                                 bool autoThresholdEnabled,
                                 int64_t backgroundProcessType) {
  QueueSetting(*impl_, kActionGreenScreen,
               {{"bgImgPath", ResolvedName(bgImgPath)},
                {"blueEnabled", static_cast<int64_t>(blueScreenEnabled)},
                {"threshold", static_cast<double>(threshold)},
                {"autoThreshold", static_cast<int64_t>(autoThresholdEnabled)},
                {"backgroundProcessType", backgroundProcessType}});
}

void MarloEngine::setPureColorToBackground(
    const std::optional<std::string>& bgImgPath,
    int64_t colorType,
    float threshold) {
  QueueSetting(*impl_, kActionPureColor,
               {{"bgImgPath", ResolvedName(bgImgPath)},
                {"colorType", colorType},
                {"threshold", static_cast<double>(threshold)}});
}

void MarloEngine::setSegmentBackground(
    const std::optional<std::string>& bgImgPath,
    bool flipX,
    bool flipY) {
  QueueSetting(*impl_, kActionSegmentBackground,
               {{"bgImgPath", ResolvedName(bgImgPath)},
                {"flipX", flipX},
                {"flipY", flipY}});
}

void MarloEngine::setSegmentBackgroundProcessType(int64_t type) {
  QueueSetting(*impl_, kActionSegmentProcessType,
               {{"backgroundProcessType", type}});
}

void MarloEngine::setSegmentPerformanceMode(int64_t mode) {
  QueueSetting(*impl_, kActionSegmentPerformance, {{"performanceMode", mode}});
}

void MarloEngine::setAISegmentForegroundPadding(int32_t padding) {
  QueueSetting(*impl_, kActionForegroundPadding,
               {{"foregroundPadding", static_cast<int64_t>(padding)}});
}

void MarloEngine::setARWriting(bool enable, int32_t mode) {
  QueueSetting(*impl_, kActionArWriting,
               {{"enable", enable}, {"mode", static_cast<int64_t>(mode)}});
}

void MarloEngine::setInputFlip(int64_t flip) {
  QueueSetting(*impl_, kActionInputFlip, {{"flip", flip}});
}

void MarloEngine::setFaceRenderFlipY(bool renderFlipY, bool faceInfoFlipY) {
  QueueSetting(*impl_, kActionFlipY,
               {{"renderFlipY", static_cast<int64_t>(renderFlipY)},
                {"faceInfoFlipY", static_cast<int64_t>(faceInfoFlipY)}});
}

void MarloEngine::setBodyDetectSportType(int32_t type) {
  QueueSetting(*impl_, kActionBodySport,
               {{"bodyDetectSportType", static_cast<int64_t>(type)}});
}

// Queued under its own key, so choosing a sport and clearing the count before the same frame both
// take effect, in the order they were called.
void MarloEngine::clearBodySportCount() {
  QueueSetting(*impl_, kActionBodySport, {{"clearSportCount", int64_t{1}}});
}

void MarloEngine::powerSavingEnabled(bool enable) {
  QueueSetting(*impl_, kActionPowerSaving, {{"enable", enable}});
}

void MarloEngine::setScreenViewportWithOriginX(int32_t x,
                                               int32_t y,
                                               int32_t width,
                                               int32_t height) {
  // Applied at the start of the next frame, where UpdateOutRectAndViewport then leaves the
  // viewport alone once.
  QueueSetting(*impl_, kActionViewport,
               {{"originX", int64_t{x}},
                {"originY", int64_t{y}},
                {"width", int64_t{width}},
                {"height", int64_t{height}}});
}

void MarloEngine::setOutputRectWithOriginX(int32_t x,
                                           int32_t y,
                                           int32_t width,
                                           int32_t height) {
  QueueSetting(*impl_, kActionOutRect,
               {{"originX", int64_t{x}},
                {"originY", int64_t{y}},
                {"width", int64_t{width}},
                {"height", int64_t{height}}});
}

void MarloEngine::showFaceDetectPoint(bool show) {
  QueueSetting(*impl_, kActionShowFacePoint,
               {{"show", static_cast<int64_t>(show)}});
}

void MarloEngine::showBodyDetectPoint(bool show) {
  QueueSetting(*impl_, kActionShowBodyPoint,
               {{"show", static_cast<int64_t>(show)}});
}

void MarloEngine::showHandDetectPoint(bool show) {
  QueueSetting(*impl_, kActionShowHandPoint,
               {{"show", static_cast<int64_t>(show)}});
}

void MarloEngine::showMakeupLine(bool show) {
  // Kept outside the queue as well, because setMakeupWithType copies it into its own setting at
  // the time of that call.
  impl_->showFaceLine = show;
  QueueSetting(*impl_, kActionShowMakeupLine,
               {{"show", static_cast<int64_t>(show)}});
}

// Returns null while there is no effects engine and does not make one. The local reference ends at
// the return, so the pointer is borrowed from the effects engine and must not be kept beyond it.
marlo::MakeupComponent* MarloEngine::getMakeupComponent() {
  marlo::BeautyMediaEngine* fx = impl_->beautyMediaEngine;
  if (!fx)
    return nullptr;
  SharedRef<marlo::MakeupComponent> makeup = fx->GetMakeupComponent();
  if (!makeup) {
    // Made through type 2 and switched off again: present, not drawing.
    fx->SetBeautyType(2, true, false, 0);
    makeup = fx->GetMakeupComponent();
    fx->SetBeautyType(2, false, false, 0);
  }
  return makeup.get();
}

void MarloEngine::showARWritingDetectPoint(bool show) {
  QueueSetting(*impl_, kActionShowArWritingPoint,
               {{"show", static_cast<int64_t>(show)}});
}

// Runs at the start of a frame on the frame's thread, before the output is sized. An empty list
// costs one lock and one swap.
void MarloEngine::updateSettingsInternal() {
  std::vector<Setting> pending;
  {
    std::lock_guard<std::mutex> hold(impl_->settingLock);
    // Takes the whole list in one step, so setters wait only for the swap and not for the effects
    // to be applied.
    pending.swap(impl_->settingList);
  }
  // Applied outside the lock: a setter called meanwhile queues for the next
  // frame.
  for (Setting& setting : pending) {
    ApplySetting(*this, setting);
    setting.values.clear();
  }
}

// Action 4: the images of one makeup type, or every type but the
// whole-face highlight (10) cleared.
static void ApplyMakeupAction(MarloEngine& e, const Setting& s) {
  // A reset carries no images or type, so it ends here; read as an ordinary setting it would count
  // as type 0 with no images.
  if (IntOf(s, "reset") != 0) {
    for (int32_t type = 0; type <= 9; ++type)
      e.beautyMediaEngine()->SetMakeupImage(type, {}, 0, 20);
    return;
  }
  std::vector<std::string> paths;
  auto it = s.values.find("path");
  if (it != s.values.end()) {
    const auto* list = std::get_if<std::vector<std::string>>(&it->second);
    // A first element that is empty stands for no images at all.
    if (list && !list->empty() && !list->front().empty())
      paths = *list;
  }
  // With no paths the type is given an empty list, the same call that the reset above makes for
  // each type.
  e.beautyMediaEngine()->SetMakeupImage(
      static_cast<int32_t>(IntOf(s, "type")), paths,
      static_cast<int32_t>(IntOf(s, "blend")),
      static_cast<int32_t>(IntOf(s, "fps", 20)));
  // Asked for after the images are set. getMakeupComponent makes the component if the images did
  // not, so the switch has somewhere to go.
  if (marlo::MakeupComponent* makeup = e.getMakeupComponent())
    makeup->show_lines = IntOf(s, "showFaceLine") != 0;
}

// Turns one queued setting into calls on the effects engine. The keys read here must be spelled as
// the setters wrote them: a misspelt one quietly gives the fallback.
static void ApplySetting(MarloEngine& e, const Setting& s) {
  MarloEngine::Impl& st = e.impl();
  // May return null when the effects engine has no algorithm engine; the debug and detector
  // switches are then dropped.
  auto alg = [&e]() -> marlo::algorithm::AlgEngine* {
    return e.beautyMediaEngine()->GetAlgEngine().get();
  };
  switch (s.action) {
    case kActionBeautyType:
      e.setMarloBeautyTypeInternal(IntOf(s, "type"), IntOf(s, "enable") != 0,
                                   IntOf(s, "mode"));
      // Checked after the switch and only when turning on: an effect that is off misses nothing.
      if (IntOf(s, "enable") != 0)
        e.reportMissingModelInternal(IntOf(s, "type"));
      return;
    case kActionBeautyParam:
      e.beautyMediaEngine()->SetBeautyParam(
          static_cast<int32_t>(IntOf(s, "param")),
          static_cast<float>(FloatOf(s, "value")));
      return;
    case kActionLut:
      e.beautyMediaEngine()->SetLutImage(StringOf(s, "path"), false);
      return;
    case kActionFaceShape:
      e.beautyMediaEngine()->SetFaceShape(
          static_cast<int32_t>(IntOf(s, "type")),
          static_cast<float>(FloatOf(s, "value")));
      return;
    case kActionShowFacePoint:
      if (auto* a = alg())
        a->show_face_detect_points = IntOf(s, "show") != 0;
      return;
    case kActionInputFlip: {
      // Bit 0 flips x and bit 1 flips y, so 3 flips both, 2 only y, and 0 clears both.
      const auto flip = static_cast<uint8_t>(IntOf(s, "flip") & 0xff);
      if (const SharedRef<marlo::RenderChainComponent>& chain =
              e.beautyMediaEngine()->GetRenderChain()) {
        chain->SetFlipX((flip & 1) != 0);
        chain->SetFlipY((flip & 2) != 0);
      }
      return;
    }
    case kActionPowerSaving:
      e.beautyMediaEngine()->SetPowerSaving(IntOf(s, "enable") != 0);
      return;
    case kActionViewport:
      if (SharedRef<marlo::Scene>& scene =
              e.beautyMediaEngine()->GetContextEngine()->GetScene()) {
        scene->SetViewport({static_cast<int32_t>(IntOf(s, "originX")),
                            static_cast<int32_t>(IntOf(s, "originY")),
                            static_cast<int32_t>(IntOf(s, "width")),
                            static_cast<int32_t>(IntOf(s, "height"))});
      }
      // Raised even when there is no scene, and cleared by UpdateOutRectAndViewport in the same
      // frame.
      st.customViewport = true;
      return;
    case kActionOutRect:
      e.beautyMediaEngine()->SetOutRect(
          marlo::Rect(static_cast<float>(IntOf(s, "originX")),
                      static_cast<float>(IntOf(s, "originY")),
                      static_cast<float>(IntOf(s, "width")),
                      static_cast<float>(IntOf(s, "height"))),
          true);
      st.customOutRect = true;
      return;
    case kActionFlipY:
      if (auto* a = alg()) {
        const bool render_flip = IntOf(s, "renderFlipY") != 0;
        // Compared before the new value is stored, so the debug nodes are laid out again only on a
        // real change.
        const bool changed = a->render_flip_y != render_flip;
        a->render_flip_y = render_flip;
        a->face_info_flip_y = IntOf(s, "faceInfoFlipY") != 0;
        if (changed)
          e.beautyMediaEngine()->UpdateDebugNodesLayout();
      }
      return;
    case kActionShowBodyPoint:
      if (auto* a = alg())
        a->show_body_detect_points = IntOf(s, "show") != 0;
      return;
    case kActionShowHandPoint:
      if (auto* a = alg())
        a->show_hand_detect_points = IntOf(s, "show") != 0;
      return;
    case kActionBodyShape:
      e.beautyMediaEngine()->UpdateBodyShapeType(
          static_cast<int32_t>(IntOf(s, "type")),
          static_cast<float>(FloatOf(s, "value")));
      return;
    case kActionShowArWritingPoint:
      if (auto* a = alg())
        a->show_ar_writing_detect_points = IntOf(s, "show") != 0;
      return;
    case kActionForegroundPadding:
      e.beautyMediaEngine()->SetSegmentForegroundPadding(
          static_cast<int32_t>(IntOf(s, "foregroundPadding")));
      return;
    case kActionSegmentProcessType:
      e.beautyMediaEngine()->SetSegmentBackgroundProcessType(
          static_cast<int32_t>(IntOf(s, "backgroundProcessType")));
      return;
    case kActionSegmentPerformance:
      e.beautyMediaEngine()->SetSegmentPerformanceMode(
          static_cast<int32_t>(IntOf(s, "performanceMode")));
      return;
    case kActionHairColor:
      // A channel missing from the action counts as 0.
      e.beautyMediaEngine()->SetHairColor(
          static_cast<float>(FloatOf(s, "red")),
          static_cast<float>(FloatOf(s, "green")),
          static_cast<float>(FloatOf(s, "blue")));
      return;
    case kActionSegmentBackground:
      e.beautyMediaEngine()->SetSegmentBackground(StringOf(s, "bgImgPath"),
                                                  IntOf(s, "flipX") != 0,
                                                  IntOf(s, "flipY") != 0);
      // An empty path selects no background picture, so the person mask is not asked for.
      if (!StringOf(s, "bgImgPath").empty())
        e.reportMissingModelInternal(kMarloBeautyTypeBackgroundProcess);
      return;
    case kActionBodySport:
      if (auto* a = alg()) {
        // Each key is tested for presence, because a queued count reset carries no sport type;
        // read as 0 it would overwrite the chosen one.
        if (Has(s, "bodyDetectSportType"))
          a->body_detect_sport_type =
              static_cast<int32_t>(IntOf(s, "bodyDetectSportType"));
        if (Has(s, "clearSportCount"))
          a->clear_sport_count = true;
      }
      return;
    case kActionArWriting:
      e.beautyMediaEngine()->SetArWriting(
          IntOf(s, "enable") != 0, static_cast<int32_t>(IntOf(s, "mode", 1)));
      if (IntOf(s, "enable") != 0)
        e.reportMissingModelInternal(kMarloEffectArWriting);
      return;
    case kActionGreenScreen:
      // An empty path with process type 2 switches keying off.
      e.beautyMediaEngine()->SetGreenScreen(
          StringOf(s, "bgImgPath"), IntOf(s, "blueEnabled") != 0, false,
          IntOf(s, "autoThreshold", 1) != 0, false,
          static_cast<float>(FloatOf(s, "threshold", 1.0)),
          static_cast<int32_t>(IntOf(s, "backgroundProcessType", 2)));
      return;
    case kActionPureColor:
      e.beautyMediaEngine()->SetPureColorToBackground(
          StringOf(s, "bgImgPath"), false,
          static_cast<int32_t>(IntOf(s, "colorType")),
          static_cast<float>(FloatOf(s, "threshold")));
      return;
    case kActionAddMaterial: {
      const std::string path = StringOf(s, "path");
      BeautyMediaEngine* fx = e.beautyMediaEngine();
      // A package whose stickers follow faces or hands, or that holds
      // makeup, is told like the effects when a model it needs is missing.
      if (fx->AddMaterial(path, 0)) {
        for (int64_t type : BeautyTypesOfNeeds(fx->MaterialNeeds(path)))
          e.reportMissingModelInternal(type);
      }
      return;
    }
    case kActionRemoveMaterial:
      e.beautyMediaEngine()->RemoveMaterial(StringOf(s, "path"));
      return;
    case kActionMakeup:
      ApplyMakeupAction(e, s);
      return;
    case kActionMakeupAlpha:
      // Female and male faces have separate strengths, each set by its own call, so a caller that
      // wants one strength for both has to set it twice.
      if (IntOf(s, "female") != 0) {
        e.beautyMediaEngine()->SetMakeupAlpha(
            static_cast<int32_t>(IntOf(s, "type")),
            static_cast<float>(FloatOf(s, "value")));
      } else {
        e.beautyMediaEngine()->SetMakeupAlphaMale(
            static_cast<int32_t>(IntOf(s, "type")),
            static_cast<float>(FloatOf(s, "value")));
      }
      return;
    case kActionShowMakeupLine:
      if (marlo::MakeupComponent* makeup = e.getMakeupComponent())
        makeup->show_lines = IntOf(s, "show") != 0;
      return;
    case kActionMakeupBlend:
      if (marlo::MakeupComponent* makeup = e.getMakeupComponent())
        makeup->SetMakeupBlendMode(static_cast<int32_t>(IntOf(s, "type")),
                                   static_cast<int32_t>(IntOf(s, "blend")));
      return;
    default:
      return;
  }
}

// Names the types that are switched by an observer. A new one also needs a case in
// RegisterObserver, its name in setMarloBeautyTypeInternal and its flag in the test that
// clearEngine makes before unregistering.
bool* MarloEngine::DetectionFlag(int64_t type) {
  Impl& s = *impl_;
  switch (type) {
    case kMarloBeautyTypeHandGestureDetect:
      return &s.openHandGestureDetect;
    case kMarloBeautyTypeFaceExpressionDetect:
      return &s.openFaceExpressionDetect;
    case kMarloBeautyTypeAutoFaceShape:
      return &s.openAutoFaceShape;
    case kMarloBeautyTypeFaceDetect:
      return &s.openFaceDetect;
    case kMarloBeautyTypeBodyDetect:
      return &s.openBodyDetect;
    default:
      return nullptr;
  }
}

// Makes the observer for one detection type and registers it. False means that there is no
// algorithm engine, that the type has no observer, or that the registration was refused; the
// caller keeps its flag clear then.
bool MarloEngine::RegisterObserver(int64_t type) {
  BeautyMediaEngine* fx = beautyMediaEngine();
  SharedRef<marlo::algorithm::AlgEngine>& alg = fx->GetAlgEngine();
  if (!alg)
    return false;
  marlo::CommonEntry* context = fx->GetContextEngine();
  // Weak: an observer must not keep the engine alive, or an engine dropped
  // without destroyEngine could never be released.
  std::weak_ptr<MarloEngine> weak = weak_from_this();
  SharedRef<marlo::algorithm::AlgBizFunc> func;
  const char* name = "";
  using namespace marlo::algorithm;
  switch (type) {
    case kMarloBeautyTypeHandGestureDetect:
      func = marlo::CreateRef<AlgNexaGestureDetectFunc>(
          context, fx, [weak](const SharedRef<GestureData>& r) {
            // The callbacks below share one shape: lock the weak pointer, pass on a result if
            // there is one, then let the reference go on the main queue, so that the engine is not
            // destroyed inside the algorithm's callback.
            std::shared_ptr<MarloEngine> self = weak.lock();
            if (self && r)
              self->didDetectGesture(*r);
            marlo_fx::ReleaseOnMainQueue(std::move(self));
          });
      name = kGestureName;
      break;
    case kMarloBeautyTypeFaceExpressionDetect:
      func = marlo::CreateRef<AlgNexaFaceExpressionFunc>(
          context, fx, [weak](const SharedRef<FaceExpressionData>& r) {
            std::shared_ptr<MarloEngine> self = weak.lock();
            if (self && r)
              self->didDetectFaceExpression(*r);
            marlo_fx::ReleaseOnMainQueue(std::move(self));
          });
      name = kExpressionName;
      break;
    case kMarloBeautyTypeAutoFaceShape:
      func = marlo::CreateRef<AlgAutoFaceShapeFunc>(
          context, fx, [weak](const SharedRef<AutoFaceShapeData>& r) {
            std::shared_ptr<MarloEngine> self = weak.lock();
            if (self && r)
              self->didAutoFaceShape(*r);
            marlo_fx::ReleaseOnMainQueue(std::move(self));
          });
      name = kAutoFaceShapeName;
      break;
    case kMarloBeautyTypeFaceDetect:
      func = marlo::CreateRef<AlgFaceDetectFunc>(
          context, fx, [weak](const SharedRef<FaceDetectData>& r) {
            std::shared_ptr<MarloEngine> self = weak.lock();
            if (self && r)
              self->didDetectFace(*r);
            marlo_fx::ReleaseOnMainQueue(std::move(self));
          });
      name = kFaceDetectName;
      break;
    case kMarloBeautyTypeBodyDetect:
      func = marlo::CreateRef<AlgAiBodyDetectFunc>(
          context, fx, [weak](const SharedRef<BodyDetectData>& r) {
            std::shared_ptr<MarloEngine> self = weak.lock();
            if (self && r)
              self->didDetectBody(*r);
            marlo_fx::ReleaseOnMainQueue(std::move(self));
          });
      name = kBodyDetectName;
      break;
    default:
      return false;
  }
  if (!func)
    return false;
  // Named before it is registered, since UnregisterObservers finds it by this name alone.
  func->SetName(name);
  return alg->RegisterFunc(func);
}

void MarloEngine::UnregisterObservers(const char* name) {
  BeautyMediaEngine* fx = beautyMediaEngine();
  if (fx->GetAlgEngine())
    fx->GetAlgEngine()->UnRegisterFuncByName(name, fx);
}

// Three routes: automatic face shaping switches an engine type and an observer, the other
// detections an observer only, and the remaining types an engine type only. A type that none of
// them knows is ignored.
void MarloEngine::setMarloBeautyTypeInternal(int64_t type,
                                             bool enable,
                                             int64_t mode) {
  const auto engine_mode = static_cast<int32_t>(mode);
  if (type == kMarloBeautyTypeAutoFaceShape) {
    bool& flag = impl_->openAutoFaceShape;
    if (flag && !enable) {
      // The effect goes off before its observer is removed, the reverse of switching on.
      beautyMediaEngine()->SetBeautyType(kAutoFaceShapeEngineType, false, false,
                                         engine_mode);
      UnregisterObservers(kAutoFaceShapeName);
      flag = false;
    } else if (!flag && enable) {
      flag = RegisterObserver(type);
      beautyMediaEngine()->SetBeautyType(kAutoFaceShapeEngineType, true, false,
                                         engine_mode);
    } else {
      flag = enable;
    }
    return;
  }
  // Only a change of state registers or removes an observer. Switching on what is already on does
  // not register a second one, which would deliver each result twice.
  if (bool* flag = DetectionFlag(type)) {
    if (*flag && !enable) {
      // Body detection can be the last choice without a test: DetectionFlag knows five types,
      // three are tested here, and automatic face shaping has returned above.
      const char* name =
          type == kMarloBeautyTypeHandGestureDetect      ? kGestureName
          : type == kMarloBeautyTypeFaceExpressionDetect ? kExpressionName
          : type == kMarloBeautyTypeFaceDetect           ? kFaceDetectName
                                                         : kBodyDetectName;
      UnregisterObservers(name);
      *flag = false;
    } else if (!*flag && enable) {
      // A refusal (no algorithm serves the kind) leaves the flag clear, so
      // that a later switch tries again.
      *flag = RegisterObserver(type);
    } else {
      *flag = enable;
    }
    return;
  }
  const int32_t mapped = EngineBeautyType(type);
  if (mapped < 0)
    return;
  beautyMediaEngine()->SetBeautyType(mapped, enable, false, engine_mode);
}

// Follows the same rule as processPixelBuffer, so a task never runs beside a frame. The lock is
// recursive, so a call made from inside a frame on the same thread goes through.
void MarloEngine::OnFrameThread(const std::function<void()>& task) {
  Impl& s = *impl_;
  if (s.pixelProcessThread && s.pixelProcessThreadActived) {
    s.pixelProcessThread->Perform(task);
  } else {
    std::lock_guard<std::recursive_mutex> frame(s.frameLock);
    task();
  }
}

// Gives the value that the effects engine holds now. One just set is still queued and shows only
// after the next frame has applied it. The call waits for a frame in progress.
float MarloEngine::getMarloBeautyParams(int64_t param) {
  float value = 0.f;
  // The effects engine belongs to the frame thread: reading it elsewhere
  // would make it (and its GL context) on the wrong thread.
  OnFrameThread([&] {
    value = beautyMediaEngine()->GetBeautyParam(static_cast<int32_t>(param));
  });
  return value;
}

bool MarloEngine::getMarloBeautyEnabledState(int64_t type) {
  // Automatic face shaping has a flag too, but it is also an engine type, so the effects engine is
  // asked; the other detections exist only as flags.
  if (type != kMarloBeautyTypeAutoFaceShape) {
    if (bool* flag = DetectionFlag(type))
      return *flag;
  }
  int32_t mapped = EngineBeautyType(type);
  // Types without an engine number are asked about as 999, which EngineBeautyType never returns,
  // so the answer is not that of some other effect.
  if (mapped < 0)
    mapped = 999;
  bool enabled = false;
  OnFrameThread(
      [&] { enabled = beautyMediaEngine()->IsBeautyTypeEnabled(mapped); });
  return enabled;
}

// ---------------------------------------------------------------------------
// Results.

void MarloEngine::didDetectGesture(
    const marlo::algorithm::GestureData& result) {
  // Checked first to spare the work when nobody listens. PostToDelegate looks again when the call
  // is delivered.
  if (!impl_->delegate.lock())
    return;
  const std::vector<int32_t> gestures = result.GetGestures();
  const std::vector<int32_t> actions = result.GetActions();
  if (gestures.empty() && actions.empty())
    return;
  MEGestureData value;
  // Only the first gesture and the first action are passed on. Either may be missing, and its
  // field then keeps its default.
  if (!gestures.empty())
    value.gesture = gestures.front();
  if (!actions.empty())
    value.action = actions.front();
  PostToDelegate([value](MarloEngine& engine, MarloEngineDelegate& d) {
    d.marloEngineDidDetectGesture(engine, value);
  });
}

void MarloEngine::didDetectFaceExpression(
    const marlo::algorithm::FaceExpressionData& result) {
  std::shared_ptr<MarloEngineDelegate> delegate = impl_->delegate.lock();
  if (!delegate || result.expressions.empty())
    return;
  MEFaceExpressionData value;
  // Of several expressions only the first is reported.
  value.expression = result.expressions.front();
  PostToDelegate([value](MarloEngine& engine, MarloEngineDelegate& d) {
    d.marloEngineDidDetectFaceExpression(engine, value);
  });
}

void MarloEngine::didDetectFace(
    const marlo::algorithm::FaceDetectData& result) {
  if (!impl_->delegate.lock())
    return;
  MEFaceInfoData value;
  value.faceCount = result.face_count;
  std::vector<MEFaceInfoItem> items;
  // The count decides how many items there are, not the lists: with 2 faces, 2 poses and 1
  // rectangle the second item has its angles and an empty rectangle. A count of 0 or less gives no
  // items.
  for (int32_t i = 0; i < value.faceCount; ++i) {
    MEFaceInfoItem item;
    // A face without its rectangle or angles keeps zeros there.
    if (static_cast<size_t>(i) < result.rects.size()) {
      const marlo::Rect& r = result.rects[i];
      item.faceRect = {r.x, r.y, r.width, r.height};
    }
    if (static_cast<size_t>(i) < result.poses.size()) {
      const marlo::Vec3& p = result.poses[i];
      item.faceYPR = {p.x, p.y, p.z};
    }
    items.push_back(item);
  }
  // Left unset when there are no faces, but the call is still made, so the delegate learns that
  // the count fell to 0.
  if (!items.empty())
    value.faceInfoItems = std::move(items);
  PostToDelegate([value](MarloEngine& engine, MarloEngineDelegate& d) {
    d.marloEngineDidDetectFaceInfo(engine, value);
  });
}

void MarloEngine::didDetectBody(
    const marlo::algorithm::BodyDetectData& result) {
  if (!impl_->delegate.lock())
    return;
  MEBodyInfoData value;
  value.bodySportType = result.sport_type;
  value.bodyPoseType = result.posture;
  value.sportCount = result.sport_count;
  PostToDelegate([value](MarloEngine& engine, MarloEngineDelegate& d) {
    d.marloEngineDidDetectBodyInfo(engine, value);
  });
}

void MarloEngine::didAutoFaceShape(
    const marlo::algorithm::AutoFaceShapeData& result) {
  if (!impl_->delegate.lock())
    return;
  MEAutoFaceShapeData value;
  value.status = result.status;
  value.yaw = result.yaw;
  value.pitch = result.pitch;
  value.roll = result.roll;
  PostToDelegate([value](MarloEngine& engine, MarloEngineDelegate& d) {
    d.marloEngineDidChangeAutoFaceShapingStatus(engine, value);
  });
}

// Brings results to the main queue, whatever thread found them. The function must own what it
// uses, since it runs later; the callers here capture their values by copy.
void MarloEngine::PostToDelegate(
    std::function<void(MarloEngine&, MarloEngineDelegate&)> call) {
  // Weak, so a waiting call does not prolong the engine's life; calls still queued when the engine
  // goes are dropped.
  std::weak_ptr<MarloEngine> weak = weak_from_this();
  platform::dispatch_async(
      platform::dispatch_get_main_queue(), [weak, call = std::move(call)] {
        std::shared_ptr<MarloEngine> self = weak.lock();
        if (!self)
          return;
        // Read again: a delegate cleared meanwhile gets nothing.
        if (std::shared_ptr<MarloEngineDelegate> d = self->delegate())
          call(*self, *d);
      });
}

// ---------------------------------------------------------------------------
// Accessors.

std::shared_ptr<MarloEngineDelegate> MarloEngine::delegate() const {
  return impl_->delegate.lock();
}
// Kept as a weak pointer: the caller has to hold the delegate, and one that has been destroyed
// simply gets no more calls.
void MarloEngine::setDelegate(
    const std::shared_ptr<MarloEngineDelegate>& delegate) {
  impl_->delegate = delegate;
}
const std::shared_ptr<MarloEngineConfigInfo>& MarloEngine::configInfo() const {
  return impl_->configInfo;
}
bool MarloEngine::didProcessTexture() const {
  return impl_->didProcessTexture;
}
// Says that rotation updates were asked for, not that they arrive: it is also true on a device
// without motion data.
bool MarloEngine::motionObserveActived() const {
  return impl_->motionObserveActived;
}
bool MarloEngine::pixelProcessThreadActived() const {
  return impl_->pixelProcessThreadActived;
}
// True only between applying a viewport setting and sizing the output in the same frame, so
// outside a frame it normally reads false. The next accessor follows the same rule.
bool MarloEngine::customViewport() const {
  return impl_->customViewport;
}
bool MarloEngine::customOutRect() const {
  return impl_->customOutRect;
}
int32_t MarloEngine::cameraRotate() const {
  return impl_->cameraRotate;
}
// The last pixel buffer frame's code, whichever caller sent it. Texture frames do not change it.
int64_t MarloEngine::processPixelBufferResultCode() const {
  return impl_->processPixelBufferResultCode;
}
std::thread::id MarloEngine::renderThread() const {
  return impl_->renderThread;
}
// This flag and those below tell whether an observer is registered, not what was asked for: a
// queued switch or a refused registration leaves them false.
bool MarloEngine::openHandGestureDetect() const {
  return impl_->openHandGestureDetect;
}
bool MarloEngine::openFaceExpressionDetect() const {
  return impl_->openFaceExpressionDetect;
}
bool MarloEngine::openAutoFaceShape() const {
  return impl_->openAutoFaceShape;
}
bool MarloEngine::openFaceDetect() const {
  return impl_->openFaceDetect;
}
bool MarloEngine::openBodyDetect() const {
  return impl_->openBodyDetect;
}
