// What the engine asks of the live player plugin: background music from
// start to stop, one block per playout request, and the id of the music's
// mixing source in the audio process plugin. Implemented by
// LivePlayerPlugin.
#ifndef PLUGINS_LIVE_PLAYER_CONTROL_H_
#define PLUGINS_LIVE_PLAYER_CONTROL_H_

#include <cstdint>
#include <string>

namespace avcore {

// A call refused for the plugin's state.
inline constexpr int kLivePlayerInvalidState = 0x30020901;

class LivePlayerControl {
 public:
  virtual ~LivePlayerControl() = default;
  // Each runs on the plugin's queue and waits.
  virtual int InitPlay(bool external, int sample_rate, int channels) = 0;
  // 0, kLivePlayerInvalidState, -1 (unusable location) or Resume's result.
  virtual int Start(const std::string& url,
                    bool external,
                    int sample_rate,
                    int channels) = 0;
  virtual void NeedMorePlayData(int channels, int sample_rate, int bytes) = 0;
  virtual int Stop() = 0;
  virtual int UnInitPlay() = 0;
  virtual int Pause() = 0;
  virtual int Resume() = 0;
  virtual int LoopReq(bool loop) = 0;
  // Stores the music's mixing-source id; returns the one it replaces.
  virtual int32_t ExchangeBgmSourceId(int32_t id) = 0;
  virtual int32_t bgm_source_id() const = 0;
};

}  // namespace avcore

#endif  // PLUGINS_LIVE_PLAYER_CONTROL_H_
