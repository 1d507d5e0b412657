/*
 * Turns a play URL into a record for the engine proxy and passes the engine's notices on to the
 * application's listener. A start checks the prefix, then the channel and user, then the engine;
 * past these it fills a new record, hands it to the proxy and arms a time-out. A time-out and a
 * leaving user both end the play through stopPlay, where the test of is_playing_ lets one of
 * several racing calls through. Methods copy what they need under mutex_ and release it before
 * calling out, because a listener may call straight back into the player and the mutex is not
 * recursive.
 */
#include "api/rtc/tavo_live_player.h"

#include <utility>

#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/tavo_rtc_event_reporter.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "core/duv_log.h"
#include "platform/dispatch/dispatch_block.h"

namespace {
constexpr char kPlayerTag[] = "TavoLivePlayer";

// dispatch_after_f takes a plain function and a void pointer, so the closure travels as a heap
// block. Ownership is taken before the call, which frees the block even if it throws; a context
// must therefore be run once.
void PlayerRunDeleteBlock(void* context) {
  std::unique_ptr<platform::dispatch_block_t> block(
      static_cast<platform::dispatch_block_t*>(context));
  (*block)();
}
}  // namespace

ZephLivePlayerDelegate::~ZephLivePlayerDelegate() = default;

std::shared_ptr<TavoLivePlayer> TavoLivePlayer::init() {
  return std::make_shared<TavoLivePlayer>();
}

TavoLivePlayer::TavoLivePlayer() = default;
TavoLivePlayer::~TavoLivePlayer() = default;

// The listener is held weakly: the application must keep it alive, or notices are dropped
// silently.
void TavoLivePlayer::setDelegate(std::weak_ptr<ZephLivePlayerDelegate> d) {
  std::lock_guard<std::mutex> hold(mutex_);
  delegate_ = std::move(d);
}

void TavoLivePlayer::setLivePlayerDelegate(
    std::weak_ptr<ZephLivePlayerDelegate> d) {
  setDelegate(std::move(d));
}

// Returns a strong pointer, so the listener outlives the callback even if the application lets go
// of it meanwhile. Null when none was set or it is gone.
std::shared_ptr<ZephLivePlayerDelegate> TavoLivePlayer::delegate() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return delegate_.lock();
}

int TavoLivePlayer::setPlayView(
    std::shared_ptr<TavoView> view,
    const std::optional<TavoLivePlayConfig>& config) {
  if (!view) {
    DUV_LOGE(kPlayerTag, "setPlayView View Illegality");
    return -2;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // Takes effect at the next start: a running play keeps the view and configuration copied into
  // its record.
  render_view_ = std::move(view);
  if (config)
    play_config_ = config;
  return 0;
}

void TavoLivePlayer::startPlayWithURL(const std::optional<std::string>& url) {
  DUV_LOGD(kPlayerTag, "startPlayWithURL:%s", url ? url->c_str() : "(null)");
  // Read once, so that the check, the choice of message and the substr below agree on one prefix
  // even if the live host changes meanwhile.
  const std::string prefix = TavoRTCSettings::playURLPrefix();
  // An empty prefix (no live host set) matches nothing.
  if (!url || url->empty() || prefix.empty() || url->rfind(prefix, 0) != 0) {
    DUV_LOGE(kPlayerTag, "startPlayWithURL playURL Illegality");
    // The application hears why, rather than waiting for a play that
    // never starts.
    if (auto d = delegate())
      d->onError(this, kTavoLivePlayerErrorInvalidURL,
                 prefix.empty() ? kTavoLivePlayerNoLiveHostText
                                : kTavoLivePlayerNotPlayURLText);
    return;
  }
  auto dictionary =
      TavoRTCEngineProxy::dictionaryFromURL(url->substr(prefix.size()));
  std::optional<std::string> channel;
  std::optional<std::string> user;
  bool refused = false;
  if (dictionary) {
    if (auto it = dictionary->find("channelId"); it != dictionary->end())
      channel = it->second;
    if (auto it = dictionary->find("userId"); it != dictionary->end())
      user = it->second;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Overwritten even if the URL is then refused, while a running play keeps its record.
    user_id_ = user;
    if (!dictionary || !channel || !user) {
      DUV_LOGE(kPlayerTag, "playURL Illegality");
      refused = true;
    }
  }
  // Reported outside the block above, since delegate() locks mutex_ itself.
  if (refused) {
    if (auto d = delegate())
      d->onError(this, kTavoLivePlayerErrorInvalidURL,
                 kTavoLivePlayerNoUserText);
    return;
  }
  auto proxy = TavoRTCEngineProxy::sharedInstance();
  if (!proxy->rtcEngine()) {
    // Without an engine the request would wait for a join that never
    // comes: the application hears at once instead of seeing a play that
    // never starts.
    DUV_LOGE(kPlayerTag, "startPlayWithURL %s", kTavoLivePlayerNoEngineText);
    if (auto d = delegate())
      d->onError(this, kTavoLivePlayerErrorNoEngine,
                 kTavoLivePlayerNoEngineText);
    return;
  }
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> info;
  uint64_t generation = 0;
  int64_t timeout_ms = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!play_config_)
      play_config_ = TavoLivePlayConfig();
    info = std::make_shared<TavoRTCRemoteUserPlayInfo>();
    info->userId = *user;
    info->channelId = *channel;
    info->displayView = render_view_;
    info->playConfig = play_config_;
    // Weak, because the player holds the record in rtc_play_info_ and a strong pointer back would
    // keep both alive.
    info->livePlayer = weak_from_this();
    rtc_play_info_ = info;
    // Set before the proxy call: resetting started_ after it could wipe out a start notice that
    // had already arrived.
    is_playing_ = true;
    started_ = false;
    generation = ++generation_;
    timeout_ms = play_config_->startTimeoutMs;
  }
  TavoRTCCommitMonitor(
      1, {{"value", std::string("startPlay")}, {"playurl", *url}});
  proxy->startPlayWithPlayInfo(info);
  // Zero or a negative time-out arms no timer. The block holds the player weakly, so a pending
  // timer does not prolong its life.
  if (timeout_ms > 0) {
    std::weak_ptr<TavoLivePlayer> weak = weak_from_this();
    platform::dispatch_after_f(
        platform::dispatch_time(platform::DISPATCH_TIME_NOW,
                                timeout_ms * platform::NSEC_PER_MSEC),
        platform::dispatch_get_main_queue(),
        new platform::dispatch_block_t([weak, generation] {
          if (auto player = weak.lock())
            player->CheckStartTimeout(generation);
        }),
        &PlayerRunDeleteBlock);
  }
}

// Timers are not cancelled, they go stale: a start makes generation 1, a stop 2 and the next start
// 3, so the first timer, carrying 1, does nothing.
void TavoLivePlayer::CheckStartTimeout(uint64_t generation) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (generation != generation_ || !is_playing_ || started_)
      return;
  }
  DUV_LOGE(kPlayerTag, "%s", kTavoLivePlayerStartTimeoutText);
  stopPlay();
  if (auto d = delegate())
    d->onError(this, kTavoLivePlayerErrorStartTimeout,
               kTavoLivePlayerStartTimeoutText);
}

// Leaves started_ alone, because onPlayStoped tests it; clearing it here would hide the stop of a
// play that had started. The record stays readable through playInfo() too.
void TavoLivePlayer::stopPlay() {
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> info;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!is_playing_)
      return;
    // Cleared before the proxy call, so that two threads stopping at once
    // stop once.
    is_playing_ = false;
    ++generation_;
    info = rtc_play_info_;
  }
  TavoRTCEngineProxy::sharedInstance()->stopPlayWithPlayInfo(info);
  TavoRTCCommitMonitor(1, {{"value", std::string("stopPlay")}});
}

// The record passed is null before the first start and still the last one after a stop.
void TavoLivePlayer::pauseAudioPlaying() {
  TavoRTCEngineProxy::sharedInstance()->pauseAudioPlaying(playInfo());
}

void TavoLivePlayer::resumeAudioPlaying() {
  TavoRTCEngineProxy::sharedInstance()->resumeAudioPlaying(playInfo());
}

void TavoLivePlayer::pauseVideoPlaying() {
  TavoRTCEngineProxy::sharedInstance()->pauseVideoPlaying(playInfo());
}

void TavoLivePlayer::resumeVideoPlaying() {
  TavoRTCEngineProxy::sharedInstance()->resumeVideoPlaying(playInfo());
}

int TavoLivePlayer::setPlayoutVolume(int64_t volume) {
  return TavoRTCEngineProxy::sharedInstance()->setPlayoutVolume(volume);
}

bool TavoLivePlayer::isPlaying() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return is_playing_;
}

std::optional<std::string> TavoLivePlayer::userId() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return user_id_;
}

std::shared_ptr<TavoRTCRemoteUserPlayInfo> TavoLivePlayer::playInfo() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return rtc_play_info_;
}

void TavoLivePlayer::onPlayStarted() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = true;
  }
  if (auto d = delegate())
    d->onPlayStarted(this);
}

void TavoLivePlayer::onPlayStoped() {
  {
    // A play the engine never reported started was never heard of by the
    // application as playing: its stop is not news either.
    std::lock_guard<std::mutex> hold(mutex_);
    // Test and clear in one step, so a repeated stop notice for the same start is not reported
    // twice.
    if (!std::exchange(started_, false))
      return;
  }
  if (auto d = delegate())
    d->onPlayStoped(this);
}

void TavoLivePlayer::onFirstFrameDrawn() {
  if (auto d = delegate())
    d->onFirstVideoFrameDrawn(this);
}

void TavoLivePlayer::onRemoteUserLeave(int64_t reason) {
  std::string user;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!is_playing_)
      return;
    user = user_id_.value_or("(null)");
  }
  // Stopped before the error is reported, so a listener can start another play from onError
  // without this stop ending it.
  stopPlay();
  const std::string message = reason == 1
                                  ? "User " + user + " has offline for no data"
                                  : "User " + user + " has offline";
  if (auto d = delegate())
    d->onError(this, kTavoLivePlayerErrorUserLeft, message);
}
