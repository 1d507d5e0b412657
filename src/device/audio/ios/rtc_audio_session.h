// The process-wide wrapper of the platform audio session used by the audio
// device layer: a configuration lock that every setter requires (held by one
// thread, re-entrant), activation counting so that nested users share one
// platform activation, operation-restriction bits, the platform's session
// notifications turned into flags and ordered calls on weakly held
// delegates (made outside every lock, from a copy of the list).
#ifndef DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_H_
#define DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_session.h"

namespace webrtc {

class RTCAudioSession;
class RTCAudioSessionConfiguration;

// Every method is optional.
class RTCAudioSessionDelegate {
 public:
  virtual ~RTCAudioSessionDelegate() = default;
  virtual void audioSessionDidBeginInterruption(RTCAudioSession* session) {}
  virtual void audioSessionDidEndInterruption(RTCAudioSession* session,
                                              bool should_resume_session) {}
  virtual void audioSessionDidChangeRoute(
      RTCAudioSession* session,
      uint32_t reason,
      const platform::AudioSessionRoute& current_route) {}
  virtual void audioSessionMediaServerTerminated(RTCAudioSession* session) {}
  virtual void audioSessionMediaServerReset(RTCAudioSession* session) {}
  virtual void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession* session,
                                                    bool can_play_or_record) {}
  virtual void audioSessionDidStartPlayOrRecord(RTCAudioSession* session) {}
  virtual void audioSessionDidStopPlayOrRecord(RTCAudioSession* session) {}
  virtual void audioSessionDidChangeOutputVolume(RTCAudioSession* session,
                                                 float output_volume) {}
  virtual void audioSessionDidDetectPlayoutGlitch(RTCAudioSession* session,
                                                  int64_t total_glitches) {}
};

// Restriction bits.
enum RTCAudioSessionRestriction : int32_t {
  kRestrictCategory = 1,
  kRestrictConfiguration = 2,
  kRestrictDeactivation = 4,
  kRestrictAll = 128,
};

using SessionError = platform::SessionError;

extern const char kRTCAudioSessionErrorDomain[];
constexpr int64_t kRTCAudioSessionErrorLockRequired = -1;
constexpr int64_t kRTCAudioSessionErrorConfiguration = -2;

class RTCAudioSession : public platform::AudioSessionNotificationObserver {
 public:
  // Created by the first call; the same object until freeInstance.
  static std::shared_ptr<RTCAudioSession> sharedInstance();
  static void freeInstance();
  static SessionError lockError();

  ~RTCAudioSession() override;

  // Configuration lock.
  void lockForConfiguration();
  // Releases one hold of the calling thread; nothing when it holds none.
  void unlockForConfiguration();
  bool isLocked() const;
  // True only for the thread holding the lock; otherwise false with the lock
  // error in `error`.
  bool checkLock(SessionError* error) const;

  bool isActive() const;
  void setIsActive(bool active);
  bool useManualAudio() const;
  void setUseManualAudio(bool use);
  bool isAudioEnabled() const;
  void setIsAudioEnabled(bool enabled);
  bool canPlayOrRecord() const;
  bool isInterrupted() const;
  void setIsInterrupted(bool interrupted);

  int32_t activationCount() const { return activation_count_.load(); }
  int32_t incrementActivationCount();
  int32_t decrementActivationCount();
  int32_t webRTCSessionCount() const { return webrtc_session_count_.load(); }
  bool beginWebRTCSession(SessionError* error);
  bool endWebRTCSession(SessionError* error);

  int32_t audioSessionRestriction() const;
  void setAudioSessionRestriction(int32_t restriction);
  int32_t setAudioSessionOperationRestriction(uint32_t restriction);

  platform::AudioSession* session() const { return session_; }
  std::string description() const;

  // Read-through properties of the platform session.
  std::string category() const { return session_->category(); }
  uint64_t categoryOptions() const { return session_->categoryOptions(); }
  std::string mode() const { return session_->mode(); }
  bool secondaryAudioShouldBeSilencedHint() const {
    return session_->secondaryAudioShouldBeSilencedHint();
  }
  platform::AudioSessionRoute currentRoute() const {
    return session_->currentRoute();
  }
  int64_t maximumInputNumberOfChannels() const {
    return session_->maximumInputNumberOfChannels();
  }
  int64_t maximumOutputNumberOfChannels() const {
    return session_->maximumOutputNumberOfChannels();
  }
  float inputGain() const { return session_->inputGain(); }
  bool inputAvailable() const { return session_->isInputAvailable(); }
  double sampleRate() const { return session_->sampleRate(); }
  double preferredSampleRate() const { return session_->preferredSampleRate(); }
  int64_t inputNumberOfChannels() const {
    return session_->inputNumberOfChannels();
  }
  int64_t outputNumberOfChannels() const {
    return session_->outputNumberOfChannels();
  }
  float outputVolume() const { return session_->outputVolume(); }
  double inputLatency() const { return session_->inputLatency(); }
  double outputLatency() const { return session_->outputLatency(); }
  double IOBufferDuration() const { return session_->IOBufferDuration(); }
  double preferredIOBufferDuration() const {
    return session_->preferredIOBufferDuration();
  }

  // Setters that need the configuration lock.
  bool setCategory(const std::string& category,
                   uint64_t options,
                   SessionError* error);
  bool setMode(const std::string& mode, SessionError* error);
  bool setInputGain(float gain, SessionError* error);
  bool setPreferredSampleRate(double rate, SessionError* error);
  bool setPreferredIOBufferDuration(double duration, SessionError* error);
  bool setPreferredInputNumberOfChannels(int64_t count, SessionError* error);
  bool setPreferredOutputNumberOfChannels(int64_t count, SessionError* error);
  bool overrideOutputAudioPort(uint32_t port, SessionError* error);
  bool setActive(bool active, SessionError* error);

  // Delegates, held weakly.
  void addDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void pushDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate);
  void removeZeroedDelegates();
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates() const;

  // Event senders.
  void notifyDidBeginInterruption();
  void notifyDidEndInterruptionWithShouldResumeSession(bool should_resume);
  void notifyDidChangeRouteWithReason(
      uint32_t reason,
      const platform::AudioSessionRoute& current_route);
  void notifyMediaServicesWereLost();
  void notifyMediaServicesWereReset();
  void notifyDidChangeCanPlayOrRecord(bool can_play_or_record);
  void notifyDidStartPlayOrRecord();
  void notifyDidStopPlayOrRecord();
  void notifyDidChangeOutputVolume(float volume);
  void notifyDidDetectPlayoutGlitch(int64_t total_glitches);

  // Configuration group. The ones that change the platform session need
  // the configuration lock.
  static SessionError configurationErrorWithDescription(
      const std::string& description);
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration,
                        SessionError* error);
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration,
                        bool active,
                        SessionError* error);
  bool setConfiguration(const RTCAudioSessionConfiguration& configuration,
                        bool active,
                        bool should_set_active,
                        SessionError* error);
  // Category and mode only.
  bool resetConfigurationCategory(
      const RTCAudioSessionConfiguration& configuration,
      bool active,
      SessionError* error);
  void filterAudioSessionConfiguration(const RTCAudioSessionConfiguration& in,
                                       RTCAudioSessionConfiguration* out) const;
  bool enableSpeaker(bool enable);
  bool resetSpeaker(bool enable);
  bool isSpeakerEnabled() const;
  bool configureWebRTCSession(SessionError* error);
  bool unconfigureWebRTCSession(SessionError* error);
  bool resetAudioSessionConfiguration(SessionError* error);
  // Scenes: 0 play-and-record/voice chat, 1 play-and-record/default,
  // 2 playback/default; others change nothing.
  void updateAudioSessionConfigurationWithScene(int32_t scene);
  bool configureAudioSessionWithScene(int32_t scene, SessionError* error);

  // Activation delegate of the platform session.
  void audioSessionDidActivate(platform::AudioSession* session);
  void audioSessionDidDeactivate(platform::AudioSession* session);

  // Platform notifications.
  void OnInterruption(uint64_t type, uint64_t options) override;
  void OnRouteChange(uint32_t reason,
                     const platform::AudioSessionRoute& previous) override;
  void OnMediaServicesWereLost() override;
  void OnMediaServicesWereReset() override;
  void OnSilenceSecondaryAudioHint(uint64_t type) override;
  void OnApplicationDidBecomeActive() override;
  void OnOutputVolumeChanged(platform::AudioSession* session,
                             float volume) override;

 private:
  RTCAudioSession();
  void removeObserver();
  void updateAudioSessionAfterEvent();
  void updateCanPlayOrRecord();
  void SetMicInterrupted(bool interrupted);
  template <typename Fn>
  void ForEachDelegate(Fn fn);

  platform::AudioSession* const session_;
  bool observing_ = false;

  // Configuration lock: a recursive mutex with its holder and depth, so
  // that ownership can be checked.
  mutable std::recursive_mutex config_mutex_;
  std::atomic<std::thread::id> holder_{};
  int hold_depth_ = 0;  // touched by the holder only
  std::atomic<int32_t> lock_recursion_count_{0};

  std::atomic<int32_t> activation_count_{0};
  std::atomic<int32_t> webrtc_session_count_{0};

  mutable std::mutex mu_;  // the flags and the delegate list
  bool is_active_ = false;
  bool use_manual_audio_ = false;
  bool is_audio_enabled_ = false;
  bool can_play_or_record_ = false;
  bool is_interrupted_ = false;
  int32_t restriction_ = 0;
  std::vector<std::weak_ptr<RTCAudioSessionDelegate>> delegates_;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_RTC_AUDIO_SESSION_H_
