/*
 * Carries a screen broadcast from an extension process to the host application and steers it from
 * there. Frames enter through sendSampleBuffer(), pass the drop decision, and leave through the
 * app group's defaults or over a socket, directly or by way of the H.264 encoder's callback, as
 * the IPC mode decides. Control runs the other way: the proxy posts named messages, and the
 * handlers registered on the extension side change the shared ZephAppConfig, act on the encoder or
 * end the broadcast. setupWithAppGroup() comes first; no transport exists until the host's first
 * start message has been handled. mutex_ guards the member pointers, sc_lock_ the drop decision
 * and the encoder hand-over.
 */
#include "api/pusher/screenshare/zeph_screen_share.h"

#include <functional>

#include "base/rtc_base/logging.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_defaults.h"

namespace {

// Video stops once the footprint comes within the margin of this (MB).
constexpr double kFootprintLimitMb = 50;
constexpr int64_t kFinishDelayMs = 250;

// dispatch_after_f takes a plain function pointer and one context pointer, so the closure moves to
// the heap and its address travels as the context. The queued callback owns it from then on.
void AfterOnMain(int64_t delay_ms, std::function<void()> block) {
  auto* heap = new std::function<void()>(std::move(block));
  platform::dispatch_after_f(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW,
                              delay_ms * platform::NSEC_PER_MSEC),
      platform::dispatch_get_main_queue(), heap, [](void* context) {
        // Takes the ownership back before the call, so the closure and what it captured are freed
        // when the block has run.
        std::unique_ptr<std::function<void()>> f(
            static_cast<std::function<void()>*>(context));
        (*f)();
      });
}

}  // namespace

// Extension side.

std::shared_ptr<ZephScreenShareExt> ZephScreenShareExt::sharedInstance() {
  // A function-local static is initialised once even if several threads get here together.
  static const std::shared_ptr<ZephScreenShareExt> instance = Create();
  return instance;
}

// The object has to be owned by a shared_ptr: weak_from_this() is empty otherwise, and then the
// message handlers, the encoder and the socket client could not reach it.
std::shared_ptr<ZephScreenShareExt> ZephScreenShareExt::Create() {
  return std::make_shared<ZephScreenShareExt>();
}

ZephScreenShareExt::ZephScreenShareExt() = default;

// The pointers are moved out under the lock, while stop() and disconnect() run after its release,
// so code they reach can take mutex_ without a deadlock.
ZephScreenShareExt::~ZephScreenShareExt() {
  std::shared_ptr<ZephExtH264Encoder> encoder;
  std::shared_ptr<ZephSocketClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    encoder = std::move(encoder_);
    client = std::move(socket_client_);
  }
  if (encoder)
    encoder->stop();
  if (client)
    client->disconnect();
}

std::shared_ptr<ZephExtH264Encoder> ZephScreenShareExt::encoder() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Made on first use, by an encoded frame or by a key frame, bitrate or resolution message that
  // comes earlier. Check and creation share one lock, so two threads cannot make two encoders, and
  // the delegate is set before the pointer gets out.
  if (!encoder_) {
    encoder_ = ZephExtH264Encoder::init();
    encoder_->setDelegate(weak_from_this());
  }
  return encoder_;
}

// Null until a start message selects the socket. The returned copy keeps the client alive for the
// caller after the lock is gone.
std::shared_ptr<ZephSocketClient> ZephScreenShareExt::socketClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  return socket_client_;
}

// The order matters: the listeners are registered before the start is announced, so a host that
// answers at once with its start message is heard. If the group cannot be opened, the call logs
// and returns before it stores the new delegate, which therefore hears nothing.
void ZephScreenShareExt::setupWithAppGroup(
    const std::string& group,
    std::shared_ptr<ZephScreenShareExtDelegate> delegate) {
  std::shared_ptr<ZephNotificationHelper> helper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares folders, not ids: with root "/r" and group "g" an open group at "/r/g" is kept,
    // while another id or a changed root opens a new one.
    if (!group_ || group_->folder() != ZephAppGroup::root() + "/" + group)
      group_ = ZephAppGroup::Open(group);
    if (!group_) {
      RTC_LOG(LS_ERROR) << "setupWithAppGroup: no group " << group;
      return;
    }
    delegate_ = std::move(delegate);
    notification_helper_ = ZephNotificationHelper::init(group_);
    helper = notification_helper_;
  }
  // Re-arms the end: finishBroadcastWithError() leaves this set, so a later broadcast on the same
  // instance could not finish without the reset.
  finishing_ = false;
  addHostNotificationObserver();
  helper->sendEmptyMessageWithIdentifier(kZephClientStarted);
}

void ZephScreenShareExt::addHostNotificationObserver() {
  std::shared_ptr<ZephNotificationHelper> helper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    helper = notification_helper_;
  }
  if (!helper)
    return;
  // A strong pointer in the handlers would let a registered listener keep the instance alive, and
  // the destructor that stops the encoder would not run.
  std::weak_ptr<ZephScreenShareExt> weak = weak_from_this();
  // The handler keeps its own copies of `weak` and `f`, since it runs long after this function's
  // locals are gone. Locking the weak pointer also holds the instance for the length of the call.
  auto on = [&](const char* name,
                std::function<void(ZephScreenShareExt*,
                                   const std::optional<ZephMessage>&)> f) {
    helper->listenForMessageWithIdentifier(
        name, [weak, f](const std::optional<ZephMessage>& m) {
          if (auto self = weak.lock())
            f(self.get(), m);
        });
  };
  on(kZephServerStarted,
     [](ZephScreenShareExt* self, const auto& m) { self->OnServerStarted(m); });
  // A stop by the host reaches the delegate as an error with code 1, not as an empty optional.
  on(kZephServerFinished, [](ZephScreenShareExt* self, const auto&) {
    TavoError e;
    e.domain = kZephReplayKitErrorDomain;
    e.code = 1;
    e.localizedDescription = ZephReplayKitErrorText(1);
    self->finishBroadcastWithError(e);
  });
  on(kZephServerRequestKeyFrame, [](ZephScreenShareExt* self, const auto&) {
    self->encoder()->requireKeyframe();
  });
  on(kZephServerSetBpsFps, [](ZephScreenShareExt* self, const auto& m) {
    ZephAppConfig& config = ZephAppConfig::shared();
    // Without a bitrate in the message the encoder is still called, with the stored values.
    if (m) {
      if (auto v = ZephMessageInteger(*m, kZephKeyBps))
        config.setBitrate(*v);
    }
    // The message's rate is not read: the configured one stays.
    self->encoder()->setBitrate(config.bitrate(), config.framerate());
  });
  // Changes the configuration alone; shouldDropFrame() reads the rate again for the next video
  // frame that the share mode lets through.
  on(kZephServerSetFps, [](ZephScreenShareExt*, const auto& m) {
    if (m) {
      if (auto v = ZephMessageInteger(*m, kZephKeyFps))
        ZephAppConfig::shared().setFramerate(*v);
    }
  });
  on(kZephServerVideoEncoding, [](ZephScreenShareExt*, const auto& m) {
    if (m) {
      if (auto v = ZephMessageInteger(*m, kZephKeyVideoEncoding))
        ZephAppConfig::shared().setVideoEncoding(*v != 0);
    }
  });
  on(kZephServerShareModeChange, [](ZephScreenShareExt*, const auto& m) {
    if (m) {
      if (auto v = ZephMessageInteger(*m, kZephKeyShareMode))
        ZephAppConfig::shared().setScreenShareMode(*v);
    }
  });
  on(kZephServerSetResolution, [](ZephScreenShareExt* self, const auto& m) {
    if (!m)
      return;
    // An absent width or height counts as 0, and that 0 goes to both the configuration and the
    // encoder. A message without a dictionary changes nothing.
    const int64_t w = ZephMessageInteger(*m, kZephKeyWidth).value_or(0);
    const int64_t h = ZephMessageInteger(*m, kZephKeyHeight).value_or(0);
    ZephAppConfig::shared().setResolution(w, h);
    self->encoder()->setResolution(w, h);
  });
}

// Applies the host's settings, settles the IPC mode and makes the matching client. A repeated
// start reuses the client that exists; in socket mode it calls connect() again.
void ZephScreenShareExt::OnServerStarted(
    const std::optional<ZephMessage>& message) {
  ZephAppConfig& config = ZephAppConfig::shared();
  config.updateWithConfig(message ? &*message : nullptr);
  std::shared_ptr<ZephAppGroup> group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    group = group_;
  }
  // The top-level key wins over the message's value.
  int64_t ipc_mode = 0;
  // The defaults are reloaded because the host may have written the key since this side last read
  // them. An absent key, or a value that is not an integer, leaves 0: a message asking for mode 2
  // without the key still ends in mode 0.
  if (group) {
    group->defaults().Reload();
    if (auto v = group->defaults().ObjectForKey(kZephKeyIPCMode)) {
      if (const auto* i = std::get_if<int64_t>(&*v))
        ipc_mode = *i;
    }
  }
  config.setScreenShareIPCMode(ipc_mode);
  if (!ZephAppConfig::isUseSocket(ipc_mode)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!user_defaults_client_ && group_)
      user_defaults_client_ =
          std::make_shared<ZephUserDefaultsClient>(&group_->defaults());
    return;
  }
  std::shared_ptr<ZephSocketClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The port is read here once, so setSocketPort() has to be called before the first start that
    // uses the socket.
    if (!socket_client_) {
      socket_client_ = ZephSocketClient::init(port_.load());
      socket_client_->setDelegate(weak_from_this());
    }
    client = socket_client_;
  }
  // Called without mutex_: a close reported from inside connect() would lead to
  // finishBroadcastWithError(), which takes that lock through socketClient().
  client->connect();
}

// Returns true when the frame is to be dropped. The share mode is a bit mask, 1 for video and 2
// for application audio: mode 3 lets both through, mode 2 audio alone, mode 0 neither. Microphone
// audio is refused whatever the mode, and so is an unknown type. Audio is decided before the rate
// and memory checks, which apply to video.
bool ZephScreenShareExt::shouldDropFrame(int64_t type) {
  if (type == 3)
    return true;
  std::lock_guard<std::mutex> lock(sc_lock_);
  const ZephAppConfig& config = ZephAppConfig::shared();
  const int64_t mode = config.screenShareMode();
  if (type == 2)
    return (mode & 2) == 0;
  if (type != 1 || (mode & 1) == 0)
    return true;
  if (!frame_dropper_.keepFrameFlexible(config.framerate()))
    return true;
  const double footprint = ZephDeviceUtils::memoryFootprint();
  const double threshold = ZephDeviceUtils::memoryThreshold();
  // With a threshold of 10, a footprint of 40 gives 50 and the frame is dropped; a footprint of 39
  // gives 49 and it passes.
  if (footprint + threshold >= kFootprintLimitMb) {
    char text[96];
    snprintf(text, sizeof(text), "%.2f, %.2f", footprint, threshold);
    RTC_LOG(LS_WARNING)
        << "SC VIDEO send drop frame, Dropped coz memory issue: " << text;
    return true;
  }
  return false;
}

// Nothing is queued here: a frame that finds no client ready is lost, and the caller gets no sign
// of it.
void ZephScreenShareExt::sendSampleBuffer(platform::CMSampleBufferRef sample,
                                          int64_t type) {
  if (shouldDropFrame(type))
    return;
  const ZephAppConfig& config = ZephAppConfig::shared();
  if (!ZephAppConfig::isUseSocket(config.screenShareIPCMode())) {
    std::shared_ptr<ZephUserDefaultsClient> client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = user_defaults_client_;
    }
    // Video is never encoded on this path.
    if (!client)
      return;
    if (type == 2) {
      client->sendAudioPacket(
          ZephBroadcastPacket::audioPacketWithSampleBuffer(sample, 2), 2);
    } else if (type == 1) {
      client->sendVideoFrame(
          ZephUserDefaultsPacket::packetWithSampleBuffer(sample), false);
    }
    return;
  }
  if (type == 1 && config.videoEncoding()) {
    // Fetched before sc_lock_ is taken, because encoder() locks mutex_. Should the encoder deliver
    // its packet within the call, encoderDidEncodeFrame() takes mutex_ under sc_lock_, so taking
    // the two in the opposite order elsewhere could deadlock.
    std::shared_ptr<ZephExtH264Encoder> enc = encoder();
    std::lock_guard<std::mutex> lock(sc_lock_);
    enc->encodeSampleBuffer(sample);
    return;
  }
  std::shared_ptr<ZephSocketClient> client = socketClient();
  // Before the host's start, or while connecting, frames are dropped; a
  // send now would report a lost connection and end the broadcast.
  if (!client || !client->isConnected())
    return;
  if (auto packet = ZephBroadcastPacket::packetWithSampleBuffer(
          sample, static_cast<uint64_t>(type)))
    client->sendPacket(packet);
}

// Second half of the encoded path. The connection is checked here because sendSampleBuffer()
// returns from its encoding branch before its own check.
void ZephScreenShareExt::encoderDidEncodeFrame(
    ZephExtH264Encoder*,
    std::shared_ptr<ZephBroadcastPacket> packet) {
  std::shared_ptr<ZephSocketClient> client = socketClient();
  if (client && client->isConnected())
    client->sendPacket(packet);
}

// A reported close ends the broadcast with the client's error passed on unchanged; nothing here
// reconnects.
void ZephScreenShareExt::socketClientDidCloseWithError(
    ZephSocketClient*,
    const std::optional<TavoError>& error) {
  finishBroadcastWithError(error);
}

// The atomic exchange lets one of several simultaneous callers through, and the delegate receives
// that caller's error; later ones are discarded.
void ZephScreenShareExt::finishBroadcastWithError(
    const std::optional<TavoError>& error) {
  // The disconnect below reports its own close: the broadcast ends once.
  if (finishing_.exchange(true))
    return;
  std::shared_ptr<ZephSocketClient> client = socketClient();
  if (client)
    client->disconnect();
  std::weak_ptr<ZephScreenShareExt> weak = weak_from_this();
  // If the instance is destroyed during the delay, neither the host nor the delegate is told.
  AfterOnMain(kFinishDelayMs, [weak, error] {
    auto self = weak.lock();
    if (!self)
      return;
    std::shared_ptr<ZephNotificationHelper> helper;
    std::shared_ptr<ZephScreenShareExtDelegate> delegate;
    std::shared_ptr<ZephUserDefaultsClient> frames;
    {
      // Copied out so that the calls below run unlocked: the delegate may call setupWithAppGroup()
      // again from its callback.
      std::lock_guard<std::mutex> lock(self->mutex_);
      helper = self->notification_helper_;
      delegate = self->delegate_;
      frames = self->user_defaults_client_;
    }
    // Before the host hears of the end: it finds no stale frame after it.
    if (frames)
      frames->clear();
    if (helper)
      helper->sendEmptyMessageWithIdentifier(kZephClientFinished);
    if (delegate)
      delegate->finishBroadcastWithError(self.get(), error);
  });
}

// Host side.

std::shared_ptr<ZephScreenShareProxy>
ZephScreenShareProxy::initWithUserDefaults(
    std::shared_ptr<ZephAppGroup> group) {
  if (!group)
    return nullptr;
  // Listening starts here and not in the constructor, where weak_from_this() is still empty. A
  // proxy built directly needs its own call to listenForMesssages().
  auto proxy = std::make_shared<ZephScreenShareProxy>(std::move(group));
  proxy->listenForMesssages();
  return proxy;
}

ZephScreenShareProxy::ZephScreenShareProxy(std::shared_ptr<ZephAppGroup> group)
    : helper_(ZephNotificationHelper::init(std::move(group))) {}

void ZephScreenShareProxy::setDelegate(
    std::weak_ptr<ZephScreenShareProxyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

// The delegate is held strongly for the call and invoked after the lock is released, so it may
// call setDelegate() from its callback. One that is already gone is skipped.
void ZephScreenShareProxy::Notify(
    void (ZephScreenShareProxyDelegate::*method)()) {
  std::shared_ptr<ZephScreenShareProxyDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
  }
  if (delegate)
    ((*delegate).*method)();
}

void ZephScreenShareProxy::listenForMesssages() {
  std::weak_ptr<ZephScreenShareProxy> weak = weak_from_this();
  const std::pair<const char*, void (ZephScreenShareProxyDelegate::*)()>
      kMessages[] = {
          {kZephClientStarted, &ZephScreenShareProxyDelegate::broadcastStarted},
          {kZephClientPaused, &ZephScreenShareProxyDelegate::broadcastPaused},
          {kZephClientResumed, &ZephScreenShareProxyDelegate::broadcastResumed},
          {kZephClientFinished,
           &ZephScreenShareProxyDelegate::broadcastFinished},
      };
  for (const auto& [name, method] : kMessages) {
    // A lambda cannot capture a structured binding before C++20, hence the copy, which also
    // outlives the local table.
    auto m = method;
    const bool finished = m == &ZephScreenShareProxyDelegate::broadcastFinished;
    helper_->listenForMessageWithIdentifier(
        name, [weak, m, finished](const std::optional<ZephMessage>&) {
          auto self = weak.lock();
          if (!self)
            return;
          // An extension that ended without clearing its frames leaves
          // them to the host.
          if (finished)
            ZephClearSharedFrames(&self->helper_->group().defaults());
          self->Notify(m);
        });
  }
}

void ZephScreenShareProxy::startWithConfig(
    const std::optional<ZephMessage>& config) {
  helper_->sendMessage(config, kZephServerStarted);
}

// Bitrate and resolution are not included and go by their own messages. The IPC mode sent here
// gives way to the group's top-level key on arrival, so a host that wants mode 2 has to write that
// key too.
void ZephScreenShareProxy::startWithAppConfig(const ZephAppConfig& config) {
  startWithConfig(ZephMessage{
      {kZephKeyShareMode, config.screenShareMode()},
      {kZephKeyIPCMode, config.screenShareIPCMode()},
      {kZephKeyFps, config.framerate()},
      {kZephKeyVideoEncoding, config.videoEncoding()},
  });
}

void ZephScreenShareProxy::start() {
  helper_->sendMessage(std::nullopt, kZephServerStarted);
}

// Clears the frames now and again when the extension announces its end, because frames may still
// be written in between.
void ZephScreenShareProxy::stop() {
  helper_->sendEmptyMessageWithIdentifier(kZephServerFinished);
  ZephClearSharedFrames(&helper_->group().defaults());
}

void ZephScreenShareProxy::setResolution(int64_t width, int64_t height) {
  helper_->sendMessage(
      ZephMessage{{kZephKeyWidth, width}, {kZephKeyHeight, height}},
      kZephServerSetResolution);
}

void ZephScreenShareProxy::setFramerate(int64_t framerate) {
  helper_->sendMessage(ZephMessage{{kZephKeyFps, framerate}},
                       kZephServerSetFps);
}

// Replaces the whole bit mask: 1 shares video alone, 2 application audio alone.
void ZephScreenShareProxy::setShareMode(int64_t share_mode) {
  helper_->sendMessage(ZephMessage{{kZephKeyShareMode, share_mode}},
                       kZephServerShareModeChange);
}

void ZephScreenShareProxy::setBitrate(int64_t bitrate, int64_t framerate) {
  helper_->sendMessage(
      ZephMessage{{kZephKeyBps, bitrate}, {kZephKeyFps, framerate}},
      kZephServerSetBpsFps);
}

void ZephScreenShareProxy::requiresKeyframe() {
  helper_->sendEmptyMessageWithIdentifier(kZephServerRequestKeyFrame);
}

// Read for each video frame that is let through, so it applies from the next one; it has no effect
// when the frames go through the defaults.
void ZephScreenShareProxy::requiresEncoding(bool encoding) {
  helper_->sendMessage(ZephMessage{{kZephKeyVideoEncoding, encoding}},
                       kZephServerVideoEncoding);
}

void ZephScreenShareProxy::requiresProfileLevel(
    const std::string& profile_level) {
  helper_->sendMessage(ZephMessage{{kZephKeyProfileLevel, profile_level}},
                       kZephServerProfileLevel);
}
