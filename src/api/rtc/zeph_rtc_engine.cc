#include "api/rtc/zeph_rtc_engine.h"

#include <mutex>
#include <utility>

#include "api/rtc/zeph_rtc_engine_testing.h"

namespace {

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
