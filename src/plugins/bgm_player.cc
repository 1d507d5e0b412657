/*
 * Plays background music through one of two kinds of player and brings their sound, state,
 * progress and errors to a BGMPlayerService. Commands go down from the player object to an
 * AudioMusicPlayer or to an external player found by name in a process-wide registry. Calls come
 * back through a PlayerCallback to the BGMPlayerListener and on to the service, with the
 * callback's lock taken first and the listener's second, both held until the service returns. Each
 * destructor stops the callback before anything else, so late calls end there. External classes
 * must be registered before a player is built, because the constructor chooses once.
 */
#include "plugins/bgm_player.h"

#include <utility>

#include "core/duv_log.h"
#include "core/event_msg.h"
#include "plugins/audio_music_player.h"

namespace avcore {

namespace {

constexpr char kListenerTag[] = "BGMPlayerListener";
constexpr char kInternalTag[] = "live_bgm_internal_player";
constexpr char kVantelTag[] = "live_bgm_vantel_player";
// The external player's rendering format: 16-bit stereo at 44100 Hz.
constexpr int kExternalRate = 44100;
constexpr int kExternalChannels = 2;
constexpr int64_t kFrameTypeAudio = 2;

// Made on first use and not deleted, so the registry can be used from static constructors and
// destructors in whatever order they run.
std::mutex& RegistryMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Returns a bare reference, so the caller must hold RegistryMutex for as long as it uses the map.
std::map<std::string, ExternalPlayerClass>& Registry() {
  static auto* r = new std::map<std::string, ExternalPlayerClass>;
  return *r;
}

}  // namespace

// Listener.

BGMPlayerListener::BGMPlayerListener(BGMPlayerService* service)
    : player_service_(service) {}

int BGMPlayerListener::onAudioData(const uint8_t* data,
                                   int format,
                                   int sample_count,
                                   int channels,
                                   int sample_rate,
                                   int bytes) {
  // Held through the service call, so player_service_ cannot change under this mutex halfway. The
  // service must not call back into a listener method that locks it again on the same thread,
  // since std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!player_service_)
    return 0;
  return player_service_->BGMPlayerAudioData(data, format, sample_count,
                                             channels, sample_rate, bytes);
}

// Takes no lock itself: the callers already hold mutex_, and locking it again would hang. Without
// a service the event is logged as lost and dropped.
void BGMPlayerListener::Notify(uint64_t event_id,
                               int32_t value0,
                               int32_t value1) {
  if (!player_service_) {
    DUV_LOGE(kListenerTag, "onError player_service_ is null");
    return;
  }
  player_service_->NotifyPlayerEvent(std::make_shared<ExEventMsg>(
      event_id, value0, value1, 0, 0, 0, 0, std::string(), std::string()));
}

// Turns a player state into the application's event. Just the four states listed lead to an event.
void BGMPlayerListener::onStatusChanged(int64_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t event_id;
  switch (state) {
    case kMusicPlaying:
      event_id = kEventMusicStarted;
      break;
    case kMusicPaused:
      event_id = kEventMusicPaused;
      break;
    case kMusicStopped:
      event_id = kEventMusicStopped;
      break;
    case kMusicCompleted:
      event_id = kEventMusicCompleted;
      break;
    default:
      // An all-ones event id would reach the application as an unknown
      // event: the state is only logged.
      DUV_LOGD(kListenerTag, "onError onStatusChanged unhandled state:%d",
               static_cast<int>(state));
      return;
  }
  Notify(event_id);
}

void BGMPlayerListener::onProgress(int64_t position_ms, int64_t duration_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Position travels in the first value and duration in the second. Both are cut to 32 bits, which
  // holds about 24 days in milliseconds.
  Notify(kEventMusicProgress, static_cast<int32_t>(position_ms),
         static_cast<int32_t>(duration_ms));
}

// Whatever the error, the service gets the same event, with no code or text. The message and the
// extra string go only to the log, and the code is dropped here.
void BGMPlayerListener::onError(int64_t,
                                const std::string& message,
                                const std::string& extra) {
  std::lock_guard<std::mutex> lock(mutex_);
  DUV_LOGE(kListenerTag, "onError msg=%s, extra=%s", message.c_str(),
           extra.c_str());
  Notify(kEventMusicOpenFailed);
}

// External classes.

int64_t ExternalProperties::getValue(const std::string& name) const {
  // A missing name reads as 0 and cannot be told from a stored 0. A frame without a frameType is
  // thus taken as not audio, because 0 differs from kFrameTypeAudio.
  auto it = ints.find(name);
  return it == ints.end() ? 0 : it->second;
}

std::string ExternalProperties::getStringValue(const std::string& name) const {
  auto it = strings.find(name);
  return it == strings.end() ? std::string() : it->second;
}

const void* ExternalProperties::getPointer(const std::string& name) const {
  // A missing name gives null, so users of the pointer have to check it.
  auto it = pointers.find(name);
  return it == pointers.end() ? nullptr : it->second;
}

void RegisterExternalPlayerClass(const std::string& name,
                                 ExternalPlayerClass cls) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Registering a name again replaces the class. Players already built keep the object they have.
  Registry()[name] = std::move(cls);
}

void UnregisterExternalPlayerClass(const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(name);
}

// Returns a copy, so the caller can run the class's functions after the lock is gone and even if
// the name is unregistered meanwhile.
std::optional<ExternalPlayerClass> LookUpExternalPlayerClass(
    const std::string& name) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(name);
  if (it == Registry().end())
    return std::nullopt;
  return it->second;
}

// Callbacks.

BGMPlayerBase::BGMPlayerBase(std::shared_ptr<BGMPlayerListener> listener,
                             int sample_rate,
                             int channels)
    : listener_(std::move(listener)),
      sample_rate_(sample_rate),
      channels_(channels) {}

// The source is a plain back pointer. The source owns this callback through a shared pointer, so
// an owning pointer back would keep both alive for good. The underlying player is handed the
// callback too, so it can outlive the source, and stop() has to cut the link first.
PlayerCallback::PlayerCallback(BGMPlayerBase* source, const char* tag)
    : tag_(tag), mSource_(source) {
  DUV_LOGD(tag_, "PlayerCallback init");
}

PlayerCallback::~PlayerCallback() {
  DUV_LOGD(tag_, "PlayerCallback dealloc");
}

// Must not be called from within a listener call on the same thread: that call holds mutex_ while
// it runs, and waiting for it here would hang. The same goes for destroying the player, whose
// destructor calls this.
void PlayerCallback::stop() {
  DUV_LOGD(tag_, "PlayerCallback stop");
  // Waits for a call in flight: after this nothing reaches the source.
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = false;
  mSource_ = nullptr;
}

bool PlayerCallback::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

// Runs fn with mutex_ held, which is what lets stop() wait for it. Returns false without running
// fn once the source is gone or has no listener. It does not look at enabled_.
bool PlayerCallback::WithListener(
    const std::function<void(BGMPlayerListener&)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mSource_ || !mSource_->listener())
    return false;
  fn(*mSource_->listener());
  return true;
}

// Like WithListener but also needs enabled_. The external player's rendered frames and status
// changes come this way, so they are dropped while it is off; its progress and errors still get
// through.
bool PlayerCallback::WithEnabledListener(
    const std::function<void(BGMPlayerListener&)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!enabled_ || !mSource_ || !mSource_->listener())
    return false;
  fn(*mSource_->listener());
  return true;
}

class InternalPlayerCallback : public PlayerCallback,
                               public AudioMusicPlayerDelegate {
 public:
  explicit InternalPlayerCallback(BGMPlayerBase* source)
      : PlayerCallback(source, kInternalTag) {}

  // This form carries no rate or channel count and is ignored; sound is taken from the longer form
  // below.
  void onPcmFrame(const uint8_t*, int) override {}
  void onPcmFrame(const uint8_t* data,
                  int size,
                  int sample_rate,
                  int channels) override {
    // Guards the division below against zero channels.
    if (channels <= 0)
      return;
    WithListener([&](BGMPlayerListener& l) {
      // The sample count is per channel with two bytes per sample: 1764 bytes of stereo are 441
      // samples.
      l.onAudioData(data, 1, size / (channels * 2), channels, sample_rate,
                    size);
    });
  }
  void onPlayStateChange(int64_t state) override {
    WithListener([&](BGMPlayerListener& l) { l.onStatusChanged(state); });
  }
  void onPlayProgress(int64_t progress, int64_t duration) override {
    WithListener(
        [&](BGMPlayerListener& l) { l.onProgress(progress, duration); });
  }
  // This player has no request id to report, so the extra string is empty.
  void onPlayError(int64_t code, const std::string& message) override {
    WithListener(
        [&](BGMPlayerListener& l) { l.onError(code, message, std::string()); });
  }
};

// Implements both delegate interfaces, so the one callback object serves whichever player the
// constructor settles on, and the listener cannot tell them apart.
class VantelPlayerCallback : public PlayerCallback,
                             public AudioMusicPlayerDelegate,
                             public ExternalPlayerDelegate {
 public:
  explicit VantelPlayerCallback(BGMPlayerBase* source)
      : PlayerCallback(source, kVantelTag) {}

  // The fallback player's calls.
  void onPcmFrame(const uint8_t* data,
                  int size,
                  int sample_rate,
                  int channels) override {
    if (channels <= 0)
      return;
    WithListener([&](BGMPlayerListener& l) {
      l.onAudioData(data, 1, size / (channels * 2), channels, sample_rate,
                    size);
    });
  }
  void onPlayStateChange(int64_t state) override {
    WithListener([&](BGMPlayerListener& l) { l.onStatusChanged(state); });
  }
  void onPlayProgress(int64_t progress, int64_t duration) override {
    WithListener(
        [&](BGMPlayerListener& l) { l.onProgress(progress, duration); });
  }
  void onPlayError(int64_t code, const std::string& message) override {
    WithListener(
        [&](BGMPlayerListener& l) { l.onError(code, message, std::string()); });
  }

  // The external player's calls.
  void onPcmFrame(const uint8_t* data, int size) override {
    // The call brings no format, so the one forced in the constructor is assumed. If either place
    // changes alone, the service gets a wrong rate or sample count. At four bytes per stereo
    // sample pair, 1764 bytes are 441 samples, or 10 ms.
    WithListener([&](BGMPlayerListener& l) {
      l.onAudioData(data, 1, size / (kExternalChannels * 2), kExternalChannels,
                    kExternalRate, size);
    });
  }
  void onCurrentPositionUpdate(ExternalMediaPlayer* player,
                               int64_t position_ms) override {
    // The update gives only the position, so the duration is looked up in the player's properties.
    // It is 0 when there is no player or no such property. This happens before the callback's lock
    // is taken.
    const int64_t duration =
        player ? player->properties().getValue("duration") : 0;
    WithListener(
        [&](BGMPlayerListener& l) { l.onProgress(position_ms, duration); });
  }
  void onError(ExternalMediaPlayer*,
               const ExternalProperties& error_model) override {
    const int64_t code = error_model.getValue("code");
    const std::string message = error_model.getStringValue("message");
    // Passed on as the extra string, which the listener writes to its log.
    const std::string request_id = error_model.getStringValue("requestId");
    WithListener(
        [&](BGMPlayerListener& l) { l.onError(code, message, request_id); });
  }
  bool onRenderingFrame(const ExternalProperties& frame) override {
    // Only audio frames with a single data line are accepted, because just the first plane is
    // handed on below.
    if (frame.getValue("frameType") != kFrameTypeAudio ||
        frame.getValue("audio_data_lineNum") != 1) {
      return false;
    }
    // The property is a pointer to an array of plane pointers. Both the array and its first entry
    // may be null, and each is checked before use.
    const auto* planes =
        static_cast<const uint8_t* const*>(frame.getPointer("audio_data"));
    const uint8_t* plane = planes ? planes[0] : nullptr;
    if (!plane)
      return false;
    // Stays 0 if the callback is stopped or not enabled, so the external player is then told the
    // frame was not taken. Otherwise the service's answer decides. Unlike the plain PCM call, the
    // frame's own rate and channel count are used.
    int taken = 0;
    WithEnabledListener([&](BGMPlayerListener& l) {
      taken = l.onAudioData(
          plane, static_cast<int>(frame.getValue("audio_format")),
          static_cast<int>(frame.getValue("audio_nb_samples")),
          static_cast<int>(frame.getValue("audio_channels")),
          static_cast<int>(frame.getValue("audio_sample_rate")),
          static_cast<int>(frame.getValue("audio_data_lineSize")));
    });
    return taken != 0;
  }
  void onPlayerStatusChanged(ExternalMediaPlayer*,
                             int,
                             int new_status) override {
    // The status number is passed on as a music state without being mapped, so the two sets of
    // numbers must agree. The range check relies on kMusicPlaying being the lowest and
    // kMusicCompleted the highest of them.
    if (new_status < kMusicPlaying || new_status > kMusicCompleted)
      return;
    WithEnabledListener(
        [&](BGMPlayerListener& l) { l.onStatusChanged(new_status); });
  }
};

// Internal player.

ZephLiveiOSInternalPlayerBGMPlayer::ZephLiveiOSInternalPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener,
    int sample_rate,
    int channels,
    std::shared_ptr<MusicMainQueue> queue)
    : BGMPlayerBase(std::move(listener), sample_rate, channels),
      player_(AudioMusicPlayer::Create(std::move(queue))),
      callback_(std::make_shared<InternalPlayerCallback>(this)) {
  // Set last, when the members are in place, since calls may come in from here on.
  player_->setDelegate(callback_);
}

ZephLiveiOSInternalPlayerBGMPlayer::~ZephLiveiOSInternalPlayerBGMPlayer() {
  // Comes before uninitPlay, so that a call made during or after the shutdown finds no source
  // instead of one that is half destroyed.
  callback_->stop();
  player_->uninitPlay();
}

void ZephLiveiOSInternalPlayerBGMPlayer::setUrlSource(const std::string& url) {
  DUV_LOGD(kInternalTag, "setUrlSource %s", url.c_str());
  player_->setUrl(url);
}

// There is no separate preparing step: this makes the same startPlay call as start(), so a prepare
// followed by a start calls it twice.
void ZephLiveiOSInternalPlayerBGMPlayer::prepare() {
  player_->startPlay(sample_rate_, channels_);
}

void ZephLiveiOSInternalPlayerBGMPlayer::start() {
  player_->startPlay(sample_rate_, channels_);
}

void ZephLiveiOSInternalPlayerBGMPlayer::pause() {
  player_->pausePlay();
}

void ZephLiveiOSInternalPlayerBGMPlayer::resume() {
  player_->resumePlay();
}

void ZephLiveiOSInternalPlayerBGMPlayer::stop() {
  player_->stopPlay();
}

void ZephLiveiOSInternalPlayerBGMPlayer::setLoop(bool loop) {
  player_->setLoop(loop);
}

// This player is driven by demand, so the request for more sound goes straight to it. The answer
// comes back through onPcmFrame.
void ZephLiveiOSInternalPlayerBGMPlayer::needMorePlayData(int channels,
                                                          int sample_rate,
                                                          int bytes) {
  player_->NeedMorePlayData(channels, sample_rate, bytes);
}

// External-player variant.

ZephLiveiOSVantelPlayerBGMPlayer::ZephLiveiOSVantelPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener,
    int sample_rate,
    int channels,
    std::shared_ptr<MusicMainQueue> queue)
    : BGMPlayerBase(std::move(listener), sample_rate, channels),
      callback_(std::make_shared<VantelPlayerCallback>(this)) {
  // The external player is used only if its class is registered and can create an object;
  // otherwise the fallback takes over.
  const auto cls = LookUpExternalPlayerClass(kExternalPlayerClassName);
  if (cls && cls->alloc_init) {
    if (cls->setAudioSessionDelegate)
      cls->setAudioSessionDelegate(callback_);
    // The settings class is registered separately and may be absent. The format is forced before
    // the player is created, and the callback's PCM handler counts on the same constants.
    const auto settings =
        LookUpExternalPlayerClass(kExternalPlayerSettingsClassName);
    if (settings && settings->forceAudioRendingFormat) {
      settings->forceAudioRendingFormat(true, "s16", kExternalChannels,
                                        kExternalRate);
    }
    external_ = cls->alloc_init();
  }
  // Creation may also give null, and that too leads to the fallback. After the constructor just
  // one of external_ and fallback_ is in use, and the methods below rely on it: they call
  // fallback_ unchecked whenever external_ is null.
  if (external_) {
    external_->setDelegate(callback_);
    external_->setRenderingDelegate(callback_);
    return;
  }
  fallback_ = AudioMusicPlayer::Create(std::move(queue));
  fallback_->setDelegate(callback_);
}

ZephLiveiOSVantelPlayerBGMPlayer::~ZephLiveiOSVantelPlayerBGMPlayer() {
  // First, for the same reason as in the internal player: the back pointer must be gone before the
  // members are released.
  callback_->stop();
  if (fallback_)
    fallback_->uninitPlay();
}

// Has no effect with the fallback, whose prepare() starts playing anyway.
void ZephLiveiOSVantelPlayerBGMPlayer::setAutoPlay(bool auto_play) {
  if (external_)
    external_->setAutoPlay(auto_play);
}

void ZephLiveiOSVantelPlayerBGMPlayer::setUrlSource(const std::string& url) {
  DUV_LOGD(kVantelTag, "setUrlSource %s", url.c_str());
  if (external_)
    external_->setUrlSource(url);
  else
    fallback_->setUrl(url);
}

void ZephLiveiOSVantelPlayerBGMPlayer::prepare() {
  if (external_) {
    external_->prepare();
    // Muting is done here and not in start(), so a player started without prepare() is not muted
    // by this class.
    external_->setMuted(true);
  } else {
    fallback_->startPlay(sample_rate_, channels_);
  }
}

void ZephLiveiOSVantelPlayerBGMPlayer::start() {
  if (external_)
    external_->start();
  else
    fallback_->startPlay(sample_rate_, channels_);
}

void ZephLiveiOSVantelPlayerBGMPlayer::pause() {
  if (external_)
    external_->pause();
  else
    fallback_->pausePlay();
}

// The external player is resumed with the same start() call that begins playback, while the
// fallback has a call of its own.
void ZephLiveiOSVantelPlayerBGMPlayer::resume() {
  if (external_)
    external_->start();
  else
    fallback_->resumePlay();
}

void ZephLiveiOSVantelPlayerBGMPlayer::stop() {
  if (external_)
    external_->stop();
  else
    fallback_->stopPlay();
}

void ZephLiveiOSVantelPlayerBGMPlayer::setLoop(bool loop) {
  if (external_)
    external_->setLoop(loop);
  else
    fallback_->setLoop(loop);
}

void ZephLiveiOSVantelPlayerBGMPlayer::needMorePlayData(int channels,
                                                        int sample_rate,
                                                        int bytes) {
  // The external player pushes its frames.
  if (fallback_)
    fallback_->NeedMorePlayData(channels, sample_rate, bytes);
}

std::shared_ptr<IBGMPlayer> CreateBGMPlayer(
    BGMPlayerService* service,
    bool external,
    int sample_rate,
    int channels,
    std::shared_ptr<MusicMainQueue> queue) {
  // Each player gets its own listener, shared with no other player. The listener keeps the service
  // as a plain pointer and does not keep it alive.
  auto listener = std::make_shared<BGMPlayerListener>(service);
  // Asking for the external player is a preference: that variant may still run on its fallback,
  // and the caller gets the same interface either way.
  if (external) {
    return std::make_shared<ZephLiveiOSVantelPlayerBGMPlayer>(
        std::move(listener), sample_rate, channels, std::move(queue));
  }
  return std::make_shared<ZephLiveiOSInternalPlayerBGMPlayer>(
      std::move(listener), sample_rate, channels, std::move(queue));
}

}  // namespace avcore
