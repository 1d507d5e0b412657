// The pipeline stage that plays background music into the push. It owns
// one music player at a time; the player's PCM comes back through the
// player's listener and goes out on the plugin's link (to the audio process
// plugin) as raw audio items tagged with the music's mixing-source id. The
// player's states, progress and errors go to the engine as events.
//
// Every public operation runs on the plugin's queue and waits; the blocks
// arrive on whatever thread delivers them (the plugin's queue for the
// internal player, the external player's own threads otherwise).
#ifndef PLUGINS_LIVE_PLAYER_PLUGIN_H_
#define PLUGINS_LIVE_PLAYER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/plugin_interface.h"
#include "plugins/bgm_player.h"
#include "plugins/live_player_control.h"

namespace avcore {

class MusicMainQueue;

// Message type 17: switches the music's output; `off` true stops sending.
class BgmOutputSwitchMsg : public PluginMsg {
 public:
  explicit BgmOutputSwitchMsg(bool off);
  ~BgmOutputSwitchMsg() override;
  bool off;
};

class LivePlayerPlugin : public PluginInterface,
                         public LivePlayerControl,
                         public BGMPlayerService {
 public:
  enum State : int32_t {
    kIdle = 0,
    kInitialised = 1,
    kPlaying = 3,
    kPaused = 5,
    kStopped = 7,
  };
  static constexpr int32_t kNoSource = -112;

  // Named "LivePlayerPlugin" (short name "lp"), on a queue of its own.
  LivePlayerPlugin(MicroCoreHandler* core, int id);
  ~LivePlayerPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  int InitPlay(bool external, int sample_rate, int channels) override;
  int Start(const std::string& url,
            bool external,
            int sample_rate,
            int channels) override;
  void NeedMorePlayData(int channels, int sample_rate, int bytes) override;
  int Stop() override;
  int UnInitPlay() override;
  int Pause() override;
  int Resume() override;
  int LoopReq(bool loop) override;
  int32_t ExchangeBgmSourceId(int32_t id) override {
    return bgm_source_id_.exchange(id);
  }
  int32_t bgm_source_id() const override { return bgm_source_id_.load(); }

  // BGMPlayerService, on the delivering thread.
  int BGMPlayerAudioData(const uint8_t* data,
                         int format,
                         int sample_count,
                         int channels,
                         int sample_rate,
                         int bytes) override;
  void NotifyPlayerEvent(std::shared_ptr<ExEventMsg> event) override;

  int32_t state() const { return state_.load(); }
  bool output_on() const { return output_on_.load(); }
  // The players' timers run here instead of the main queue (tests).
  void SetMusicQueueForTesting(std::shared_ptr<MusicMainQueue> queue);
  // The player in use, or null (queue only; tests).
  std::shared_ptr<IBGMPlayer> player_for_testing();

 private:
  // On the queue.
  void CreatePlayer(bool external, int sample_rate, int channels);
  int DoResume();

  std::mutex link_mutex_;
  std::shared_ptr<PluginLinkInfo> pending_link_;  // guarded by link_mutex_
  std::atomic<bool> link_changed_{false};
  std::mutex send_mutex_;
  std::shared_ptr<PluginLinkInfo> current_link_;  // guarded by send_mutex_
  std::shared_ptr<IBGMPlayer> player_;            // queue only
  std::atomic<int32_t> state_{kIdle};
  std::atomic<bool> output_on_{true};
  bool loop_ = true;  // queue only
  std::atomic<int32_t> bgm_source_id_{kNoSource};
  std::shared_ptr<MusicMainQueue> music_queue_;  // queue only
};

}  // namespace avcore

#endif  // PLUGINS_LIVE_PLAYER_PLUGIN_H_
