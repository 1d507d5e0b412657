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
// Calls run on the caller's thread; notices arrive on the engine's threads.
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
  // Guards the fields; never held while the proxy or the delegate is called.
  mutable std::mutex mutex_;
  std::shared_ptr<TavoView> render_view_;
  std::optional<TavoLivePlayConfig> play_config_;
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> rtc_play_info_;
  std::optional<std::string> user_id_;
  bool is_playing_ = false;
  std::weak_ptr<ZephLivePlayerDelegate> delegate_;
};

#endif  // API_RTC_TAVO_LIVE_PLAYER_H_
