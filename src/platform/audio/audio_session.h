// Stand-in for the platform's shared audio session: current and preferred
// values, setters that answer with a result and an error (four-character
// codes as the platform uses them), routes made of ports, activation, and
// the session notifications (interruption, route change, media services
// lost/reset, silence hint, application became active, output volume) that
// the application or a test raises. Observers are called synchronously on
// the thread that raises the notification, as the platform's poster does.
//
// Activation applies the preferred rate and IO buffer duration to the
// audio-unit hardware (AudioHardware::SetIO), so units started afterwards
// run at the session's values.
#ifndef PLATFORM_AUDIO_AUDIO_SESSION_H_
#define PLATFORM_AUDIO_AUDIO_SESSION_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_unit.h"

namespace platform {

// A platform error object: domain, code and localized description.
struct SessionError {
  std::string domain;
  int64_t code = 0;
  std::string description;
};

extern const char kAudioSessionCategoryAmbient[];
extern const char kAudioSessionCategorySoloAmbient[];
extern const char kAudioSessionCategoryPlayback[];
extern const char kAudioSessionCategoryRecord[];
extern const char kAudioSessionCategoryPlayAndRecord[];
extern const char kAudioSessionModeDefault[];
extern const char kAudioSessionModeVoiceChat[];
extern const char kAudioSessionModeVideoChat[];
extern const char kAudioSessionModeMeasurement[];

constexpr uint64_t kAudioSessionCategoryOptionMixWithOthers = 0x1;
constexpr uint64_t kAudioSessionCategoryOptionDuckOthers = 0x2;
constexpr uint64_t kAudioSessionCategoryOptionAllowBluetooth = 0x4;
constexpr uint64_t kAudioSessionCategoryOptionDefaultToSpeaker = 0x8;
constexpr uint64_t kAudioSessionCategoryOptionAllowBluetoothA2DP = 0x20;

constexpr uint32_t kAudioSessionPortOverrideNone = 0;
constexpr uint32_t kAudioSessionPortOverrideSpeaker = FourCC("spkr");

constexpr uint32_t kAudioSessionSetActiveOptionNotifyOthersOnDeactivation = 1;

// Error codes the platform session returns.
constexpr int64_t kAudioSessionErrorCodeSiri = FourCC("siri");
constexpr int64_t kAudioSessionErrorInsufficientPriority = FourCC("!pri");
constexpr int64_t kAudioSessionErrorCodeCannotStartRecording = FourCC("!rec");
constexpr int64_t kAudioSessionErrorCodeIsBusy = FourCC("!act");
constexpr int64_t kAudioSessionErrorBadParam = -50;

// Port types.
extern const char kAudioSessionPortBuiltInMic[];
extern const char kAudioSessionPortHeadsetMic[];
extern const char kAudioSessionPortBuiltInReceiver[];
extern const char kAudioSessionPortBuiltInSpeaker[];
extern const char kAudioSessionPortHeadphones[];
extern const char kAudioSessionPortBluetoothHFP[];
extern const char kAudioSessionPortBluetoothA2DP[];
extern const char kAudioSessionPortBluetoothLE[];
extern const char kAudioSessionPortUSBAudio[];
extern const char kAudioSessionPortLineOut[];

struct AudioSessionPort {
  std::string type;
  std::string name;
};
struct AudioSessionRoute {
  std::vector<AudioSessionPort> inputs;
  std::vector<AudioSessionPort> outputs;
  std::string Description() const;
  bool operator==(const AudioSessionRoute& o) const;
};

// Route-change reasons as the platform numbers them.
enum AudioSessionRouteChangeReason : uint32_t {
  kRouteChangeUnknown = 0,
  kRouteChangeNewDeviceAvailable = 1,
  kRouteChangeOldDeviceUnavailable = 2,
  kRouteChangeCategoryChange = 3,
  kRouteChangeOverride = 4,
  kRouteChangeWakeFromSleep = 6,
  kRouteChangeNoSuitableRouteForCategory = 7,
  kRouteChangeRouteConfigurationChange = 8,
};

// Microphone permission as the platform numbers it.
enum AudioSessionRecordPermission : int {
  kRecordPermissionUndetermined = 0,
  kRecordPermissionRestricted = 1,
  kRecordPermissionDenied = 2,
  kRecordPermissionGranted = 3,
};

class AudioSession;

// The six notifications and the output-volume observation.
class AudioSessionNotificationObserver {
 public:
  virtual ~AudioSessionNotificationObserver() = default;
  // type 1 began, 0 ended; options bit 1 = should resume.
  virtual void OnInterruption(uint64_t type, uint64_t options) {}
  virtual void OnRouteChange(uint32_t reason,
                             const AudioSessionRoute& previous) {}
  virtual void OnMediaServicesWereLost() {}
  virtual void OnMediaServicesWereReset() {}
  // type 1 begin, 0 end.
  virtual void OnSilenceSecondaryAudioHint(uint64_t type) {}
  virtual void OnApplicationDidBecomeActive() {}
  virtual void OnOutputVolumeChanged(AudioSession* session, float volume) {}
};

// Calls a test can make fail.
enum class AudioSessionCall {
  kSetCategory,
  kSetMode,
  kSetActive,
  kSetPreferredSampleRate,
  kSetPreferredIOBufferDuration,
  kSetPreferredInputChannels,
  kSetPreferredOutputChannels,
  kOverrideOutputAudioPort,
  kSetInputGain,
};

// External devices a test plugs in; they decide the route.
enum class AudioSessionAccessory {
  kNone,
  kWiredHeadset,   // headset microphone + headphones
  kHeadphones,     // headphones only, built-in microphone
  kBluetoothHFP,   // HFP in and out
  kBluetoothA2DP,  // built-in microphone, A2DP out
  kUSBAudio,       // USB in and out
};

class AudioSession {
 public:
  static AudioSession* SharedInstance();

  // Current values.
  std::string category() const;
  uint64_t categoryOptions() const;
  std::string mode() const;
  bool isActive() const;
  double sampleRate() const;
  double preferredSampleRate() const;
  double IOBufferDuration() const;
  double preferredIOBufferDuration() const;
  int64_t inputNumberOfChannels() const;
  int64_t outputNumberOfChannels() const;
  int64_t maximumInputNumberOfChannels() const;
  int64_t maximumOutputNumberOfChannels() const;
  bool isInputAvailable() const;
  bool secondaryAudioShouldBeSilencedHint() const;
  AudioSessionRoute currentRoute() const;
  float outputVolume() const;
  float inputGain() const;
  double inputLatency() const;
  double outputLatency() const;
  uint32_t portOverride() const;
  // Granted unless a test says otherwise.
  AudioSessionRecordPermission recordPermission() const;

  // Setters: true on success; on failure false with `error` filled.
  bool setCategory(const std::string& category,
                   uint64_t options,
                   SessionError* error);
  bool setMode(const std::string& mode, SessionError* error);
  bool setActive(bool active, uint32_t options, SessionError* error);
  bool setPreferredSampleRate(double rate, SessionError* error);
  bool setPreferredIOBufferDuration(double duration, SessionError* error);
  // Needs an active session; clamped requests are refused with -50.
  bool setPreferredInputNumberOfChannels(int64_t count, SessionError* error);
  bool setPreferredOutputNumberOfChannels(int64_t count, SessionError* error);
  bool overrideOutputAudioPort(uint32_t port, SessionError* error);
  bool setInputGain(float gain, SessionError* error);

  // Observers (not owned; removed before they go). Removal waits for the
  // observer's calls in flight on other threads, so it may go right after.
  void AddObserver(AudioSessionNotificationObserver* observer);
  void RemoveObserver(AudioSessionNotificationObserver* observer);

  // What the application or a test raises.
  void PostInterruption(uint64_t type, uint64_t options);
  void PostMediaServicesWereLost();
  void PostMediaServicesWereReset();
  void PostSilenceSecondaryAudioHint(uint64_t type);
  void PostApplicationDidBecomeActive();
  void SetOutputVolume(float volume);
  // Plugs a device in or out; posts a route change (1 or 2) when the route
  // changes.
  void SetAccessory(AudioSessionAccessory accessory);
  void PostRouteChange(uint32_t reason);
  // Replaces the current route as it is (several outputs, or none) until
  // the next change of the session's settings; posts nothing.
  void SetRouteForTesting(const AudioSessionRoute& route);

  // The system media-volume slider (0..1); -1 until something sets it.
  void SetMediaVolumeSlider(float value);
  float mediaVolumeSlider() const;

  // Test controls.
  void InjectFailure(AudioSessionCall call, int64_t code, int times = 1);
  void SetInputAvailable(bool available);
  void SetMaximumChannels(int64_t input, int64_t output);
  void SetHardwareSampleRates(std::vector<double> rates);
  void SetRecordPermissionForTesting(AudioSessionRecordPermission permission);
  // Number of successful setActive calls with the given state.
  int ActivationCalls(bool active) const;
  uint32_t LastSetActiveOptions() const;
  // Back to the defaults (no observers kept).
  void Reset();

 private:
  AudioSession();
  bool TakeFailure(AudioSessionCall call, SessionError* error);
  AudioSessionRoute ComputeRouteLocked() const;
  // Recomputes the route; posts a change with `reason` when it moved.
  void UpdateRoute(uint32_t reason);
  // Calls every registered observer outside the lock; RemoveObserver waits
  // for calls in flight on other threads.
  void Notify(
      const std::function<void(AudioSessionNotificationObserver*)>& call);

  struct Failure {
    AudioSessionCall call;
    int64_t code;
    int times;
  };

  struct InFlight {
    AudioSessionNotificationObserver* observer;
    std::thread::id thread;
    bool operator==(const InFlight&) const = default;
  };

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::vector<AudioSessionNotificationObserver*> observers_;
  std::vector<InFlight> in_flight_;
  std::vector<Failure> failures_;
  std::string category_;
  uint64_t options_ = 0;
  std::string mode_;
  bool active_ = false;
  double sample_rate_ = 48000;
  double preferred_sample_rate_ = 0;
  double io_duration_ = 0.02;
  double preferred_io_duration_ = 0;
  int64_t input_channels_ = 1;
  int64_t output_channels_ = 1;
  int64_t max_input_channels_ = 1;
  int64_t max_output_channels_ = 2;
  bool input_available_ = true;
  bool silenced_hint_ = false;
  float output_volume_ = 0.5f;
  float media_volume_slider_ = -1;
  float input_gain_ = 1.0f;
  uint32_t port_override_ = 0;
  AudioSessionRecordPermission record_permission_ = kRecordPermissionGranted;
  AudioSessionAccessory accessory_ = AudioSessionAccessory::kNone;
  AudioSessionRoute route_;
  std::vector<double> hardware_rates_;
  int activations_ = 0;
  int deactivations_ = 0;
  uint32_t last_set_active_options_ = 0;
};

std::string FourCCString(int64_t code);

}  // namespace platform

#endif  // PLATFORM_AUDIO_AUDIO_SESSION_H_
