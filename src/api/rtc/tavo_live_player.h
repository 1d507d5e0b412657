// The application's player for one remote user of the interactive mode. It
// turns a "nubo" play URL into a play request for the engine proxy; it
// plays only while the interactive pusher holds the engine and has joined
// (users of other channels are reached through the pusher's channel).
//
//   auto player = TavoLivePlayer::init();
//   player->setDelegate(my_delegate);
//   player->setPlayView(view, std::nullopt);
//   player->startPlayWithURL("nubo://<live host>/play/room?userId=u2");
//
// A refused play URL (no live host, outside the play prefix, no user) and
// a start without an engine fail at once (onError
// kTavoLivePlayerErrorInvalidURL, kTavoLivePlayerErrorNoEngine, on the
// caller's thread before the call returns); a start the engine does not report
// started within the configuration's startTimeoutMs ends with onError
// kTavoLivePlayerErrorStartTimeout. A stop is reported only for a play that
// started.
//
// Calls run on the caller's thread; notices arrive on the engine's threads
// (the start time-out on the main queue).
#ifndef API_RTC_TAVO_LIVE_PLAYER_H_
#define API_RTC_TAVO_LIVE_PLAYER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/pusher/tavo_live_data_types.h"
#include "api/rtc/tavo_rtc_play_info.h"
#include "api/tavo_export.h"

class TavoView;
class TavoLivePlayer;

// Codes of ZephLivePlayerDelegate::onError.
// The remote user left (the message names the user).
inline constexpr int64_t kTavoLivePlayerErrorUserLeft = 2;
// No RTC engine: none is installed (ZephRtcEngine::setImplementation or
// loadImplementation), or the interactive pusher that sets it up was not
// made. The play does not start.
inline constexpr int64_t kTavoLivePlayerErrorNoEngine = -4;
inline constexpr char kTavoLivePlayerNoEngineText[] =
    "No RTC engine: install one and make the interactive pusher first";
// The play URL was refused: no live host is set (TavoRTCSettings), the URL
// is not under the play prefix ("nubo://<live host>/play/"), or it names no
// channel and user. The message says which; the play does not start.
inline constexpr int64_t kTavoLivePlayerErrorInvalidURL = -2;
inline constexpr char kTavoLivePlayerNoLiveHostText[] =
    "play URL refused: no live host is set";
inline constexpr char kTavoLivePlayerNotPlayURLText[] =
    "play URL refused: not under the play prefix nubo://<live host>/play/";
inline constexpr char kTavoLivePlayerNoUserText[] =
    "play URL refused: no channel and userId in it";
// The engine did not report the play started within the play
// configuration's startTimeoutMs (unknown user, an engine that never
// answers); the play is stopped.
inline constexpr int64_t kTavoLivePlayerErrorStartTimeout = 3;
inline constexpr char kTavoLivePlayerStartTimeoutText[] = "play start timeout";

// The application's listener; every method is optional.
class TAVO_EXPORT ZephLivePlayerDelegate {
 public:
  virtual ~ZephLivePlayerDelegate();
  virtual void onPlayStarted(TavoLivePlayer* player) {}
  virtual void onPlayStoped(TavoLivePlayer* player) {}
  virtual void onFirstVideoFrameDrawn(TavoLivePlayer* player) {}
  virtual void onError(TavoLivePlayer* player,
                       int64_t code,
                       const std::string& message) {}
};

class TAVO_EXPORT TavoLivePlayer
    : public TavoRTCPlayerDelegate,
      public std::enable_shared_from_this<TavoLivePlayer> {
 public:
  static std::shared_ptr<TavoLivePlayer> init();
  TavoLivePlayer();
  ~TavoLivePlayer() override;

  void setDelegate(std::weak_ptr<ZephLivePlayerDelegate> delegate);
  void setLivePlayerDelegate(std::weak_ptr<ZephLivePlayerDelegate> delegate);
  std::shared_ptr<ZephLivePlayerDelegate> delegate() const;

  // -2 for a null view (nothing stored); else 0. A null configuration keeps
  // the one held.
  int setPlayView(std::shared_ptr<TavoView> view,
                  const std::optional<TavoLivePlayConfig>& config);
  void startPlayWithURL(const std::optional<std::string>& url);
  void stopPlay();
  void pauseAudioPlaying();
  void resumeAudioPlaying();
  void pauseVideoPlaying();
  void resumeVideoPlaying();
  int setPlayoutVolume(int64_t volume);

  // State, as the application's tests read it.
  bool isPlaying() const;
  std::optional<std::string> userId() const;
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> playInfo() const;

  // TavoRTCPlayerDelegate.
  void onPlayStarted() override;
  void onPlayStoped() override;
  void onRemoteUserLeave(int64_t reason) override;
  void onFirstFrameDrawn() override;

 private:
  // Gives up on the start of `generation` unless it was reported started.
  void CheckStartTimeout(uint64_t generation);

  // Guards the fields; never held while the proxy or the delegate is called.
  mutable std::mutex mutex_;
  std::shared_ptr<TavoView> render_view_;
  std::optional<TavoLivePlayConfig> play_config_;
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> rtc_play_info_;
  std::optional<std::string> user_id_;
  bool is_playing_ = false;
  // The engine reported the current play started; a stop is reported to
  // the delegate only then.
  bool started_ = false;
  // Each valid start and each stop begins a new generation; a start
  // time-out acts only for the generation that armed it.
  uint64_t generation_ = 0;
  std::weak_ptr<ZephLivePlayerDelegate> delegate_;
};

#endif  // API_RTC_TAVO_LIVE_PLAYER_H_
