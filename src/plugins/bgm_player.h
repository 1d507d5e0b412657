// The background-music players the live player plugin drives, and the
// listener that turns their PCM into calls on the plugin and their states,
// progress and errors into events.
//
// Two players: the internal one over AudioMusicPlayer (pulled: one block
// per NeedMorePlayData), and the external-player variant, which drives a
// media player found by class name in a registry (it decodes on its own
// and pushes frames) and falls back to AudioMusicPlayer when no such class
// is registered. The registry is empty unless the application (or a test)
// registers a class.
#ifndef PLUGINS_BGM_PLAYER_H_
#define PLUGINS_BGM_PLAYER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace avcore {

class AudioMusicPlayer;
class ExEventMsg;
class MusicMainQueue;

// Music events.
inline constexpr uint64_t kEventMusicStarted = 0xf0030301;
inline constexpr uint64_t kEventMusicStopped = 0xf0030302;
inline constexpr uint64_t kEventMusicPaused = 0xf0030303;
inline constexpr uint64_t kEventMusicResumed = 0xf0030304;
inline constexpr uint64_t kEventMusicCompleted = 0xf0030305;
inline constexpr uint64_t kEventMusicProgress = 0xf0030306;
inline constexpr uint64_t kEventMusicOpenFailed = 0x30010501;

// What the listener calls: the live player plugin.
class BGMPlayerService {
 public:
  virtual ~BGMPlayerService() = default;
  // 1 when the block was sent on, 0 when not.
  virtual int BGMPlayerAudioData(const uint8_t* data,
                                 int format,
                                 int sample_count,
                                 int channels,
                                 int sample_rate,
                                 int bytes) = 0;
  // Passes a player event to the engine, on the calling thread.
  virtual void NotifyPlayerEvent(std::shared_ptr<ExEventMsg> event) = 0;
};

class BGMPlayerListener {
 public:
  explicit BGMPlayerListener(BGMPlayerService* service);
  // The service's result; 0 without a service.
  int onAudioData(const uint8_t* data,
                  int format,
                  int sample_count,
                  int channels,
                  int sample_rate,
                  int bytes);
  void onStatusChanged(int64_t state);
  void onProgress(int64_t position_ms, int64_t duration_ms);
  void onError(int64_t code,
               const std::string& message,
               const std::string& extra);

 private:
  void Notify(uint64_t event_id, int32_t value0 = 0, int32_t value1 = 0);

  std::mutex mutex_;
  BGMPlayerService* const player_service_;
};

class IBGMPlayer {
 public:
  virtual ~IBGMPlayer() = default;
  virtual void setAutoPlay(bool auto_play) = 0;
  virtual void setUrlSource(const std::string& url) = 0;
  virtual void prepare() = 0;
  virtual void start() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  virtual void setLoop(bool loop) = 0;
  virtual void release() = 0;
  virtual void needMorePlayData(int channels, int sample_rate, int bytes) = 0;
};

// Named values of an external object, read by name as the external
// player's properties are; a missing name reads as 0, "" or null.
struct ExternalProperties {
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> strings;
  std::map<std::string, const void*> pointers;

  int64_t getValue(const std::string& name) const;
  std::string getStringValue(const std::string& name) const;
  const void* getPointer(const std::string& name) const;
};

class ExternalMediaPlayer;

// What an external player calls back (on threads of its choosing).
class ExternalPlayerDelegate {
 public:
  virtual ~ExternalPlayerDelegate() = default;
  virtual void onPcmFrame(const uint8_t* data, int size) = 0;
  virtual void onCurrentPositionUpdate(ExternalMediaPlayer* player,
                                       int64_t position_ms) = 0;
  virtual void onError(ExternalMediaPlayer* player,
                       const ExternalProperties& error_model) = 0;
  // Whether the frame was taken.
  virtual bool onRenderingFrame(const ExternalProperties& frame) = 0;
  virtual void onPlayerStatusChanged(ExternalMediaPlayer* player,
                                     int old_status,
                                     int new_status) = 0;
};

// An external media player. A method it does not offer is left as the
// default, which does nothing (a selector it does not answer).
class ExternalMediaPlayer {
 public:
  virtual ~ExternalMediaPlayer() = default;
  virtual void setAutoPlay(bool) {}
  virtual void setUrlSource(const std::string&) {}
  virtual void prepare() {}
  virtual void setMuted(bool) {}
  virtual void start() {}
  virtual void pause() {}
  virtual void stop() {}
  virtual void setLoop(bool) {}
  virtual void setDelegate(std::shared_ptr<ExternalPlayerDelegate>) {}
  virtual void setRenderingDelegate(std::shared_ptr<ExternalPlayerDelegate>) {}
  // "duration" among them, in ms.
  virtual ExternalProperties properties() const { return {}; }
};

// A registered external class: its instance factory and class methods;
// empty members are methods the class does not offer.
struct ExternalPlayerClass {
  std::function<std::shared_ptr<ExternalMediaPlayer>()> alloc_init;
  std::function<void(std::shared_ptr<ExternalPlayerDelegate>)>
      setAudioSessionDelegate;
  std::function<void(bool, const std::string&, int, int)>
      forceAudioRendingFormat;
};

// The class names the external-player variant looks up.
inline constexpr char kExternalPlayerClassName[] = "ZephPlayer";
inline constexpr char kExternalPlayerSettingsClassName[] =
    "ZephPlayerGlobalSettings";

// Process-wide registry of external classes by name.
void RegisterExternalPlayerClass(const std::string& name,
                                 ExternalPlayerClass cls);
void UnregisterExternalPlayerClass(const std::string& name);
std::optional<ExternalPlayerClass> LookUpExternalPlayerClass(
    const std::string& name);

// The listener's face shared by both players; the callbacks reach it
// through their guarded back pointer.
class BGMPlayerBase : public IBGMPlayer {
 public:
  const std::shared_ptr<BGMPlayerListener>& listener() const {
    return listener_;
  }

 protected:
  BGMPlayerBase(std::shared_ptr<BGMPlayerListener> listener,
                int sample_rate,
                int channels);

  const std::shared_ptr<BGMPlayerListener> listener_;
  const int sample_rate_;
  const int channels_;
};

// The delegate of both players. Its back pointer is guarded: stop() clears
// it and waits for a call in flight, so nothing reaches a player that is
// going away, whichever thread calls.
class PlayerCallback : public std::enable_shared_from_this<PlayerCallback> {
 public:
  PlayerCallback(BGMPlayerBase* source, const char* tag);
  ~PlayerCallback();
  void stop();
  bool enabled() const;

 protected:
  // Runs `fn` with the source's listener while the source is set.
  bool WithListener(const std::function<void(BGMPlayerListener&)>& fn) const;
  bool WithEnabledListener(
      const std::function<void(BGMPlayerListener&)>& fn) const;

  const char* const tag_;

 private:
  mutable std::mutex mutex_;
  BGMPlayerBase* mSource_;
  bool enabled_ = true;
};

class InternalPlayerCallback;
class VantelPlayerCallback;

class ZephLiveiOSInternalPlayerBGMPlayer : public BGMPlayerBase {
 public:
  ZephLiveiOSInternalPlayerBGMPlayer(
      std::shared_ptr<BGMPlayerListener> listener,
      int sample_rate,
      int channels,
      std::shared_ptr<MusicMainQueue> queue);
  ~ZephLiveiOSInternalPlayerBGMPlayer() override;

  void setAutoPlay(bool) override {}
  void setUrlSource(const std::string& url) override;
  void prepare() override;
  void start() override;
  void pause() override;
  void resume() override;
  void stop() override;
  void setLoop(bool loop) override;
  void release() override {}
  void needMorePlayData(int channels, int sample_rate, int bytes) override;

  AudioMusicPlayer* music_player() const { return player_.get(); }

 private:
  std::shared_ptr<AudioMusicPlayer> player_;
  std::shared_ptr<InternalPlayerCallback> callback_;
};

class ZephLiveiOSVantelPlayerBGMPlayer : public BGMPlayerBase {
 public:
  ZephLiveiOSVantelPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                   int sample_rate,
                                   int channels,
                                   std::shared_ptr<MusicMainQueue> queue);
  ~ZephLiveiOSVantelPlayerBGMPlayer() override;

  void setAutoPlay(bool auto_play) override;
  void setUrlSource(const std::string& url) override;
  void prepare() override;
  void start() override;
  void pause() override;
  void resume() override;
  void stop() override;
  void setLoop(bool loop) override;
  void release() override {}
  void needMorePlayData(int channels, int sample_rate, int bytes) override;

  bool uses_external_player() const { return external_ != nullptr; }
  const std::shared_ptr<VantelPlayerCallback>& callback() const {
    return callback_;
  }

 private:
  std::shared_ptr<ExternalMediaPlayer> external_;
  std::shared_ptr<AudioMusicPlayer> fallback_;
  std::shared_ptr<VantelPlayerCallback> callback_;
};

// `queue` null: the platform's main queue for the players' timers.
std::shared_ptr<IBGMPlayer> CreateBGMPlayer(
    BGMPlayerService* service,
    bool external,
    int sample_rate,
    int channels,
    std::shared_ptr<MusicMainQueue> queue = nullptr);

}  // namespace avcore

#endif  // PLUGINS_BGM_PLAYER_H_
