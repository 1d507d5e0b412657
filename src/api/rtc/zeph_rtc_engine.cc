#include "api/rtc/zeph_rtc_engine.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "api/rtc/zeph_rtc_engine_testing.h"
#include "core/duv_log.h"

namespace {

constexpr char kZephRtcEngineTag[] = "ZephRtcEngine";

std::mutex& ZephRtcImplMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<ZephRtcEngineImplementation>& ZephRtcImplSlot() {
  static auto* const slot = new std::shared_ptr<ZephRtcEngineImplementation>(
      std::make_shared<ZephRtcEngineImplSimu>());
  return *slot;
}

// A reference taken under the lock, so that a replacement during a call
// cannot free the object in use.
std::shared_ptr<ZephRtcEngineImplementation> ZephRtcCurrentImpl() {
  std::lock_guard<std::mutex> hold(ZephRtcImplMutex());
  return ZephRtcImplSlot();
}

}  // namespace

std::shared_ptr<ZephRtcEngineImplementation>
ZephRtcEngineSetImplementationForTesting(
    std::shared_ptr<ZephRtcEngineImplementation> impl) {
  if (!impl)
    impl = std::make_shared<ZephRtcEngineImplSimu>();
  std::lock_guard<std::mutex> hold(ZephRtcImplMutex());
  std::swap(ZephRtcImplSlot(), impl);
  return impl;
}

void ZephRtcEngine::setImplementation(
    std::shared_ptr<ZephRtcEngineImplementation> impl) {
  // The previous object is released here, outside the lock: its destructor
  // may take time or call back into the class operations.
  auto previous = ZephRtcEngineSetImplementationForTesting(std::move(impl));
}

bool ZephRtcEngine::hasImplementation() {
  auto impl = ZephRtcCurrentImpl();
  return dynamic_cast<ZephRtcEngineImplSimu*>(impl.get()) == nullptr;
}

int ZephRtcEngine::loadImplementation(const std::string& path,
                                      std::string* error) {
  auto fail = [&](int code, const std::string& text) {
    DUV_LOGE(kZephRtcEngineTag, "%s", text.c_str());
    if (error)
      *error = text;
    return code;
  };
  // RTLD_LOCAL: the engine's own symbols stay out of the global scope, so
  // two engine libraries (or an engine and a library the application
  // links) cannot bind to each other's names.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return fail(kZephRtcEngineLibraryNotFound,
                "RTC engine library " + path +
                    " cannot be loaded: " + (why ? why : "unknown error"));
  }
  dlerror();
  auto factory = reinterpret_cast<ZephRtcEngineFactoryFunction>(
      dlsym(library, kZephRtcEngineFactorySymbol));
  if (!factory) {
    // Nothing of it is in use: the library can go again.
    dlclose(library);
    return fail(kZephRtcEngineSymbolNotFound, "RTC engine library " + path +
                                                  " has no symbol " +
                                                  kZephRtcEngineFactorySymbol);
  }
  std::shared_ptr<ZephRtcEngineImplementation> impl(factory());
  if (!impl) {
    return fail(kZephRtcEngineFactoryFailed,
                "RTC engine library " + path + ": " +
                    kZephRtcEngineFactorySymbol + " returned null");
  }
  // The handle is kept open for the life of the process: the
  // implementation's code lives in the library.
  DUV_LOGI(kZephRtcEngineTag, "RTC engine loaded from %s", path.c_str());
  setImplementation(std::move(impl));
  return kZephRtcEngineLoaded;
}

ZephRtcEngineDelegate::~ZephRtcEngineDelegate() = default;
ZephRtcAudioFrameDelegate::~ZephRtcAudioFrameDelegate() = default;
ZephRtcVideoSampleDelegate::~ZephRtcVideoSampleDelegate() = default;
ZephRtcEngine::~ZephRtcEngine() = default;
ZephRtcEngineImplementation::~ZephRtcEngineImplementation() = default;

std::shared_ptr<ZephRtcEngine> ZephRtcEngine::sharedInstance(
    std::weak_ptr<ZephRtcEngineDelegate> delegate,
    const OptString& extras) {
  return ZephRtcCurrentImpl()->sharedInstance(std::move(delegate), extras);
}

void ZephRtcEngine::destroy() {
  ZephRtcCurrentImpl()->destroy();
}

std::string ZephRtcEngine::getSdkVersion() {
  return ZephRtcCurrentImpl()->getSdkVersion();
}

int ZephRtcEngine::setLogDirPath(const std::string& path) {
  return ZephRtcCurrentImpl()->setLogDirPath(path);
}

std::string ZephRtcEngine::getErrorDescription(int code) {
  return ZephRtcCurrentImpl()->getErrorDescription(code);
}

std::shared_ptr<ZephRtcEngine> ZephRtcEngineImplSimu::sharedInstance(
    std::weak_ptr<ZephRtcEngineDelegate> delegate,
    const std::optional<std::string>& extras) {
  return nullptr;
}

void ZephRtcChannelRelayConfiguration::addDestChannelInfoWithChannelId(
    const std::string& channelId,
    const ZephRtcAuthInfo& authInfo) {
  std::lock_guard<std::mutex> hold(mutex_);
  infos_[channelId] = authInfo;
}

void ZephRtcChannelRelayConfiguration::removeDestChannelInfo(
    const std::string& channelId) {
  std::lock_guard<std::mutex> hold(mutex_);
  infos_.erase(channelId);
}

void ZephRtcChannelRelayConfiguration::removeAllDestChannelInfo() {
  std::lock_guard<std::mutex> hold(mutex_);
  infos_.clear();
}

std::map<std::string, ZephRtcAuthInfo>
ZephRtcChannelRelayConfiguration::destChannelInfos() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return infos_;
}
