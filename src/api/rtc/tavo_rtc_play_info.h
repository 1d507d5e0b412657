// The records the engine proxy keeps for remote playback: a remote user of
// the own channel that came online, one play request, and the notices a
// play request's player receives.
#ifndef API_RTC_TAVO_RTC_PLAY_INFO_H_
#define API_RTC_TAVO_RTC_PLAY_INFO_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "api/pusher/tavo_live_data_types.h"

class TavoView;

// Notices of the proxy to a player; all optional.
class TavoRTCPlayerDelegate {
 public:
  virtual ~TavoRTCPlayerDelegate() = default;
  virtual void onPlayStarted() {}
  virtual void onPlayStoped() {}
  virtual void onRemoteUserLeave(int64_t reason) {}
  virtual void onFirstFrameDrawn() {}
};

// A remote user of the own channel that the engine reported online.
struct TavoRTCUserInfo {
  bool hasSubscribe = false;
  std::string userId;
  // Filled by the first subscription-state notice for the user.
  std::optional<std::string> channelId;
};

// One play request. The ids, view, configuration and player are set before
// the record is handed to the proxy and not changed afterwards; the four
// states belong to the proxy (read and written under its lock).
struct TavoRTCRemoteUserPlayInfo {
  std::string userId;
  std::string channelId;
  std::shared_ptr<TavoView> displayView;
  int64_t audioNewSubscribeState = 0;
  int64_t audioOldSubscribeState = 0;
  int64_t videoNewSubscribeState = 0;
  int64_t videoOldSubscribeState = 0;
  std::optional<TavoLivePlayConfig> playConfig;
  std::weak_ptr<TavoRTCPlayerDelegate> livePlayer;
};

#endif  // API_RTC_TAVO_RTC_PLAY_INFO_H_
