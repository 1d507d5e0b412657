/*
 * Runs the platform's audio device module for the engine: recorded blocks go out to a registered
 * transport, and playback buffers are filled from the same transport. Control calls hop twice,
 * first to the plugin's task queue, which orders them and checks the capture and playout states,
 * then to a dedicated device thread, where the module is created, driven and released. A device
 * has to be initialised before capture or playout can start, and uninitialising lets a later init
 * build a new module. The audio callbacks bypass both hops and read the transport, states and
 * counters as atomics, with a mutex guarding the observer.
 */
#include "plugins/audio_device_plugin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/rtc_base/location.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "core/audio_frame.h"
#include "core/cloud_config.h"
#include "core/consume_report.h"
#include "core/duv_frame.h"
#include "core/duv_log.h"
#include "core/event_report.h"
#include "core/micro_core.h"
#include "device/audio/audio_device_impl.h"

namespace avcore {

namespace {
constexpr char kAudioDevicePluginTag[] = "audio_device";
// The one event type that OnCollectAudioDeviceEvent acts on; other types are logged and dropped.
constexpr int kInterruptionEvent = 5;
}  // namespace

// Carries the outcome of opening the microphone or the playout to the core; SendCaptureEvent is
// what posts it.
CaptureEventNotifyReq::CaptureEventNotifyReq(int64_t code)
    : PluginMsg(kPluginMsgCaptureEventNotifyReq), code(code) {}
CaptureEventNotifyReq::~CaptureEventNotifyReq() = default;

// Tells the core the format and byte size of one playback pull, so `size` counts bytes across all
// channels, not samples. NeedMorePlayData posts one per filled buffer while background music is a
// playout user.
AudioPlayBGMReq::AudioPlayBGMReq(int32_t channels,
                                 int32_t sample_rate,
                                 int32_t size)
    : PluginMsg(kPluginMsgAudioPlayBGMReq),
      channels(channels),
      sample_rate(sample_rate),
      size(size) {}
AudioPlayBGMReq::~AudioPlayBGMReq() = default;

// Each getter asks the cloud config at the moment it is called, so a value that changes between
// two inits is picked up by the second. The caller's `def` is handed through as the default.
AudioDevicePlugin::ConfigSource AudioDevicePlugin::ConfigSource::Cloud() {
  ConfigSource s;
  s.get_int = [](const char* key, int32_t def) {
    return CloudConfigManager::Instance()->GetDeviceConfigInt(key, def);
  };
  s.get_bool = [](const char* key, bool def) {
    return CloudConfigManager::Instance()->GetDeviceConfigBool(key, def);
  };
  return s;
}

// The base class gets a queue with its own thread, and the device thread is started here as well,
// because DoInitDevice needs it running to create the module on it. The cloud config is the source
// until a test replaces it.
AudioDevicePlugin::AudioDevicePlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core,
                      id,
                      "audio_device",
                      "ac",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      config_source_(ConfigSource::Cloud()) {
  DUV_LOGI(kAudioDevicePluginTag, "AudioDevicePlugin()");
  device_thread_ = std::make_unique<rtc::Thread>();
  device_thread_->SetName("AudioDeviceModule", this);
  device_thread_->Start();
}

// The order matters: the transport is cleared first so that callbacks arriving during the teardown
// find nowhere to deliver, then the module goes, then the thread it lived on. The observer is
// dropped last of the callback targets, under its lock.
AudioDevicePlugin::~AudioDevicePlugin() {
  DUV_LOGI(kAudioDevicePluginTag, "AudioDevicePlugin)");
  transport_.store(nullptr);
  // The module is stopped and released on its own thread, before that
  // thread goes.
  if (module_) {
    device_thread_->Invoke<void>(RTC_FROM_HERE, [this] {
      module_->StopPlayout();
      module_->StopRecording();
      module_->UnRegisterAudioCallback(this);
      module_->SetAudioDeviceEventListener(nullptr);
      module_->Terminate();
      module_ = nullptr;
    });
  }
  // Stopping comes after the Invoke above, which needs the thread still running to release the
  // module.
  device_thread_->Stop();
  device_thread_.reset();
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observer_.reset();
  }
  link_.reset();
}

// Turns the engine's config into the module's type of the same name. Only `scene` and `channels`
// are taken from the caller; the rate, source, stream type and echo cancellation choices come from
// `source`, and the rest are fixed values.
webrtc::AudioDeviceConfig AudioDevicePlugin::MakeModuleConfig(
    const AudioDeviceConfig& config,
    const ConfigSource& source) {
  webrtc::AudioDeviceConfig m;
  m.enable_voip_mode = config.scene == 1;
  m.is_interactive_mode = false;
  m.is_specified_device = false;
  m.audio_mode = source.get_int("audioMode", 3);
  m.audio_source = source.get_int("audioSource", 7);
  m.stream_type = source.get_int("streamType", 0);
  m.audio_sample_rate = source.get_int("audioSampleRate", 16000);
  // A manual rate counts only when it differs from the 16000 default. With the switch on, 48000
  // gives true and 16000 gives false; with the switch off the result is false whatever the rate.
  m.manual_config_sample_rate =
      source.get_bool("manualConfigSampleRate", false) &&
      m.audio_sample_rate != 16000;
  m.manual_config_audio_api_type =
      source.get_bool("manualConfigAudioClass", false);
  m.audio_api_type = source.get_bool("useJavaAudioClass", false) ? 0 : 1;
  m.manual_config_aec = source.get_bool("manualConfigAEC", false);
  m.use_hardware_aec = source.get_bool("useHardwareAEC", false);
  // Only exactly two channels turn stereo on, for capture and render together; any other count
  // leaves both off.
  m.enable_stereo_capture = config.channels == 2;
  m.enable_stereo_render = config.channels == 2;
  m.use_external_audio_recorder = false;
  m.external_audio_record_samplerate = 16000;
  m.external_audio_record_channels = 1;
  m.use_external_audio_player = false;
  m.external_audio_play_samplerate = 16000;
  m.external_audio_play_channels = 1;
  m.enable_media_player_mode = false;
  m.enable_hardware_earback = false;
  m.enable_high_quality_with_wired_headset = false;
  m.enable_volume_calibration = false;
  m.min_volume_threshold = 0;
  m.enable_abnormal_reset = false;
  return m;
}

// Both getters must be set, as MakeModuleConfig calls them unchecked; a source lacking either is
// replaced by the cloud one. The change reaches the module at the next DoInitDevice that gets past
// its state check.
void AudioDevicePlugin::SetConfigSourceForTesting(ConfigSource source) {
  std::lock_guard<std::mutex> lock(config_source_mutex_);
  config_source_ = source.get_int && source.get_bool ? std::move(source)
                                                     : ConfigSource::Cloud();
}

int AudioDevicePlugin::DataProcess(std::shared_ptr<PluginData>,
                                   std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int AudioDevicePlugin::MsgProcess(std::shared_ptr<PluginMsg>) {
  DUV_LOGI(kAudioDevicePluginTag, "plugin a msg process");
  return 0;
}

// Holds one link at a time, a new one replacing the old. Recorded blocks do not travel along it:
// they go to the transport set by RegisterAudioTransport.
int AudioDevicePlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGI(kAudioDevicePluginTag, "plugin a link process");
  link_ = std::move(link);
  links_changed_.store(1);
  return 0;
}

// The argument is ignored; whichever link is held gets dropped.
int AudioDevicePlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) {
  DUV_LOGI(kAudioDevicePluginTag, "plugin a unlink process");
  link_.reset();
  links_changed_.store(1);
  return 0;
}

int AudioDevicePlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int AudioDevicePlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

// Without a core the event is silently dropped, so callers also return the code as their result.
void AudioDevicePlugin::SendCaptureEvent(int64_t code) {
  if (core())
    core()->NotifyMsg(std::make_shared<CaptureEventNotifyReq>(code));
}

// A zero window start means that no window is open, so the next recorded block begins a fresh one.
// The measured rate reads 0 until that window closes, at least a second later.
void AudioDevicePlugin::ResetRateMeasurement() {
  rate_window_start_us_.store(0);
  rate_window_samples_.store(0);
  measured_rate_.store(0);
}

int AudioDevicePlugin::InitDevice(const AudioDeviceConfig& config) {
  // This value survives only if the queue never runs the task. The lambda writes to a local by
  // reference, so this pattern, repeated in the other control calls, depends on InvokeInternal
  // finishing the task before it returns.
  int result = kErrEmptyArgument;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = DoInitDevice(config); });
  return result;
}

// Runs on the task queue. Creates the module if there is none, configures it and prepares
// recording, then playout, moving each state to initialised as its half succeeds.
int AudioDevicePlugin::DoInitDevice(const AudioDeviceConfig& config) {
  DUV_LOGI(kAudioDevicePluginTag, "CaptureInit()");
  // A repeated init is answered with 0 and the new config is not applied; the device keeps the
  // settings it has. Applying others takes an UnInitDevice first.
  if (capture_state_.load() != kStateNone && module_) {
    DUV_LOGE(kAudioDevicePluginTag, "CaptureInit() return invalid state");
    return 0;
  }
  ConfigSource source;
  {
    // The source is copied under the lock so that the config lookups, made later on the device
    // thread, run without holding it.
    std::lock_guard<std::mutex> lock(config_source_mutex_);
    source = config_source_;
  }
  // Invoke blocks the task queue until the device thread is done. Code inside the lambda must
  // therefore not wait for this plugin's queue, or the two threads would wait for each other.
  return device_thread_->Invoke<int>(RTC_FROM_HERE, [&] {
    // A module left from an init whose recording setup failed is reused: the state is still none
    // then, so the retry passes the check above, skips creation and only configures again.
    if (!module_) {
      DUV_LOGI(kAudioDevicePluginTag, "CaptureInit() create audio capture");
      module_ = webrtc::AudioDeviceModuleImpl::Create(
          0, 0, device_thread_.get(), false);
      module_->RegisterAudioCallback(this);
      module_->SetAudioDeviceEventListener(this);
    }
    config_ = config;
    if (config.session_restriction != 0)
      module_->SetAudioSessionOperationRestriction(config.session_restriction);
    // The settings are handed over before Init and InitRecording, so both run with the new values
    // in place.
    module_->SetConfig(MakeModuleConfig(config, source));
    module_->Init();
    int ret = module_->InitRecording();
    if (ret != 0) {
      DUV_LOGE(kAudioDevicePluginTag,
               "CaptureStart() audio capture start error, ret=%d", ret);
      SendCaptureEvent(kCaptureMicOpenFailed);
      return kCaptureMicOpenFailed;
    }
    capture_state_.store(kStateInitialised);
    ret = module_->InitPlayout();
    if (ret != 0) {
      DUV_LOGE(kAudioDevicePluginTag,
               "StartPlayout() audio capture start error, ret=%d", ret);
      SendCaptureEvent(kPlayoutMicOpenFailed);
      return kPlayoutMicOpenFailed;
    }
    playout_state_.store(kStateInitialised);
    DUV_LOGI(kAudioDevicePluginTag,
             "CaptureInit() return TAVO_COMMON_RETURN_SUCCESS mode %d",
             config.scene);
    return 0;
  });
}

int AudioDevicePlugin::StartCapture() {
  int result = kErrEmptyArgument;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = DoStartCapture(); });
  return result;
}

// Starts from initialised or stopped; a second start returns 0 without touching the module. If the
// module refuses, the state stays as it was, so the call can be repeated.
int AudioDevicePlugin::DoStartCapture() {
  DUV_LOGI(kAudioDevicePluginTag, "CaptureStart()");
  const int32_t state = capture_state_.load();
  if (state == kStateNone) {
    DUV_LOGE(kAudioDevicePluginTag, "CaptureStart() return invalid state");
    return kCaptureInvalidState;
  }
  if (state == kStateStarted) {
    DUV_LOGI(kAudioDevicePluginTag, "CaptureStart() already started");
    return 0;
  }
  return device_thread_->Invoke<int>(RTC_FROM_HERE, [&] {
    if (module_) {
      const int ret = module_->StartRecording();
      if (ret != 0) {
        DUV_LOGE(kAudioDevicePluginTag,
                 "CaptureStart() audio capture start error, ret=%d", ret);
        SendCaptureEvent(kCaptureMicOpenFailed);
        return kCaptureMicOpenFailed;
      }
      DUV_LOGI(kAudioDevicePluginTag,
               "CaptureStart() audio capture start success");
      SendCaptureEvent(kCaptureOpenMicSuccess);
    }
    // Measurement restarts here so that time spent stopped does not drag the rate down. The state
    // is set last: blocks that arrive before it are measured and observed but not handed to the
    // transport.
    ResetRateMeasurement();
    capture_state_.store(kStateStarted);
    DUV_LOGI(kAudioDevicePluginTag, "CaptureStart() return %d", 0);
    return 0;
  });
}

int AudioDevicePlugin::StartPlayout() {
  int result = kErrEmptyArgument;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = DoStartPlayout(); });
  return result;
}

// The playout counterpart of DoStartCapture, with its own state, so either direction can run
// without the other.
int AudioDevicePlugin::DoStartPlayout() {
  DUV_LOGI(kAudioDevicePluginTag, "StartPlayout()");
  const int32_t state = playout_state_.load();
  if (state == kStateNone) {
    DUV_LOGE(kAudioDevicePluginTag, "StartPlayout() return invalid state");
    return kPlayoutInvalidState;
  }
  if (state == kStateStarted) {
    DUV_LOGI(kAudioDevicePluginTag, "Playout() already started");
    return 0;
  }
  return device_thread_->Invoke<int>(RTC_FROM_HERE, [&] {
    if (module_) {
      // Initialisation is repeated on every start, so a start after DoStopPlayout goes through it
      // again and does not lean on what DoInitDevice prepared.
      int ret = module_->InitPlayout();
      if (ret != 0) {
        DUV_LOGE(kAudioDevicePluginTag,
                 "StartPlayout() init playout error, ret=%d", ret);
        SendCaptureEvent(kPlayoutMicOpenFailed);
        return kPlayoutMicOpenFailed;
      }
      ret = module_->StartPlayout();
      if (ret != 0) {
        DUV_LOGE(kAudioDevicePluginTag,
                 "StartPlayout() audio capture start error, ret=%d", ret);
        SendCaptureEvent(kPlayoutMicOpenFailed);
        return kPlayoutMicOpenFailed;
      }
      DUV_LOGI(kAudioDevicePluginTag,
               "StartPlayout() audio capture start success");
      SendCaptureEvent(kCaptureOpenMicSuccess);
    }
    playout_state_.store(kStateStarted);
    DUV_LOGI(kAudioDevicePluginTag, "StartPlayout() return %d", 0);
    return 0;
  });
}

int AudioDevicePlugin::StopCapture() {
  int result = kErrEmptyArgument;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = DoStopCapture(); });
  return result;
}

// Only a started capture can be stopped; a second stop returns the invalid-state code. The state
// becomes stopped even when the module reports an error, and that error is what the caller gets
// back.
int AudioDevicePlugin::DoStopCapture() {
  DUV_LOGI(kAudioDevicePluginTag, "StopCapture()");
  if (capture_state_.load() != kStateStarted) {
    DUV_LOGE(kAudioDevicePluginTag, "CaptureStop() return invalid state");
    return kCaptureInvalidState;
  }
  return device_thread_->Invoke<int>(RTC_FROM_HERE, [&] {
    int ret = 0;
    if (module_) {
      DUV_LOGI(kAudioDevicePluginTag, "CaptureStop() stop audio capture");
      ret = module_->StopRecording();
    }
    ResetRateMeasurement();
    capture_state_.store(kStateStopped);
    DUV_LOGI(kAudioDevicePluginTag, "StopCapture() return %d", ret);
    return ret;
  });
}

int AudioDevicePlugin::StopPlayout() {
  int result = kErrEmptyArgument;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = DoStopPlayout(); });
  return result;
}

// Like DoStopCapture, marks the playout stopped whatever the module returns. Through
// StopPlayoutFor this is reached only when the last user has left.
int AudioDevicePlugin::DoStopPlayout() {
  DUV_LOGI(kAudioDevicePluginTag, "StopPlayout()");
  if (playout_state_.load() != kStateStarted) {
    DUV_LOGE(kAudioDevicePluginTag, "StopPlayout() return invalid state");
    return kPlayoutInvalidState;
  }
  return device_thread_->Invoke<int>(RTC_FROM_HERE, [&] {
    int ret = 0;
    if (module_) {
      DUV_LOGI(kAudioDevicePluginTag, "StopPlayout() stop audio capture");
      ret = module_->StopPlayout();
    }
    playout_state_.store(kStateStopped);
    DUV_LOGI(kAudioDevicePluginTag, "StopPlayout() return %d", ret);
    return ret;
  });
}

int AudioDevicePlugin::UnInitDevice() {
  int result = kErrEmptyArgument;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                 [&] { result = DoUnInitDevice(); });
  return result;
}

// Needs both capture and playout to have been initialised, though neither has to be stopped first,
// as the module is stopped here. The device thread stays alive, so a later InitDevice can build a
// new module on it.
int AudioDevicePlugin::DoUnInitDevice() {
  DUV_LOGI(kAudioDevicePluginTag, "CaptureDestory()");
  if (capture_state_.load() == kStateNone ||
      playout_state_.load() == kStateNone) {
    DUV_LOGE(kAudioDevicePluginTag, "CaptureDestory() return invalid state");
    return kCaptureInvalidState;
  }
  return device_thread_->Invoke<int>(RTC_FROM_HERE, [&] {
    if (module_) {
      DUV_LOGI(kAudioDevicePluginTag, "CaptureDestory() destory audio capture");
      module_->StopPlayout();
      module_->StopRecording();
      module_->UnRegisterAudioCallback(this);
      module_->Terminate();
      module_ = nullptr;
    }
    // Back to none, which makes start calls fail and lets the next DoInitDevice past its early
    // return.
    capture_state_.store(kStateNone);
    playout_state_.store(kStateNone);
    DUV_LOGI(kAudioDevicePluginTag,
             "CaptureDestory() return TAVO_COMMON_RETURN_SUCCESS");
    return 0;
  });
}

// The pointer is not owned. The audio callbacks load it once and then use it, so a transport has
// to outlive any callback that may already have picked it up. Null turns recorded delivery off and
// makes playback silent.
int AudioDevicePlugin::RegisterAudioTransport(DUVAudioTransport* transport) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGI(kAudioDevicePluginTag, "RegisterAudioTransport()");
    transport_.store(transport);
  });
  return 0;
}

int AudioDevicePlugin::RegisterAudioDataObserver(
    std::shared_ptr<AudioDataObserver> observer) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGI(kAudioDevicePluginTag, "RegisterAudioDataObserver()");
    // The capture callback copies the pointer under this same lock, on another thread than the
    // queue.
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observer_ = std::move(observer);
  });
  return 0;
}

int AudioDevicePlugin::UnRegisterAudioDataObserver() {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGI(kAudioDevicePluginTag, "UnRegisterAudioDataObserver()");
    std::lock_guard<std::mutex> lock(observer_mutex_);
    observer_.reset();
  });
  return 0;
}

// The request's content is not looked at. The state is read on the queue, so the answer takes its
// place in order among the init and uninit calls queued there.
int AudioDevicePlugin::ParamReq(const AudioDeviceParamReq&) {
  int result = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    result = capture_state_.load() == kStateNone ? kCaptureInvalidState : 0;
  });
  return result;
}

// `user` is a bit from PlayoutUser. A second user only adds its bit, since StartPlayout returns 0
// for a playout already running. The bit stays set even when the start fails.
int AudioDevicePlugin::StartPlayoutFor(int user) {
  playout_users_.fetch_or(user);
  return StartPlayout();
}

int AudioDevicePlugin::StopPlayoutFor(int user) {
  // fetch_and returns the old mask, so the bit is removed again to get the new one. With music and
  // capture both playing the mask is 3: stopping music (1) leaves 2 and the playout runs on, and
  // stopping capture (2) then leaves 0 and stops it.
  const int32_t left = playout_users_.fetch_and(~user) & ~user;
  if (left != 0)
    return 0;
  return StopPlayout();
}

// The callback form without a capture time; such blocks are treated as captured at the moment they
// arrive.
int32_t AudioDevicePlugin::RecordedDataIsAvailable(const void* audio_samples,
                                                   size_t samples_per_channel,
                                                   size_t bytes_per_frame,
                                                   size_t channels,
                                                   uint32_t sample_rate_hz,
                                                   uint32_t total_delay_ms,
                                                   int32_t clock_drift,
                                                   uint32_t current_mic_level,
                                                   bool key_pressed,
                                                   uint32_t& new_mic_level) {
  return RecordedDataIsAvailableAt(
      audio_samples, samples_per_channel, bytes_per_frame, channels,
      sample_rate_hz, total_delay_ms, clock_drift, current_mic_level,
      key_pressed, new_mic_level, std::nullopt);
}

// Called by the module for each recorded block. Stamps and copies the block, shows it to the
// observer, updates the rate measurement and, while capture is started, hands it to the transport.
// An empty block or a failed allocation is dropped, and 0 is returned in every case.
int32_t AudioDevicePlugin::RecordedDataIsAvailableAt(
    const void* audio_samples,
    size_t samples_per_channel,
    size_t bytes_per_frame,
    size_t channels,
    uint32_t sample_rate_hz,
    uint32_t,
    int32_t,
    uint32_t,
    bool,
    uint32_t&,
    std::optional<int64_t> capture_time_ns) {
  ConsumeReport report(GetTaskQueue()->monitor(), kPluginDataRawAudio);
  const int64_t now_us = rtc::TimeMicros();
  // Blocks are stamped on the wall clock, the base of every capture stamp
  // in the push pipeline (the camera's frames, the output's latency), so
  // audio and video share one timeline. The stamp is when the block's first
  // sample was captured, as the camera's frames carry theirs: the device
  // hands blocks over a buffer or more later, and a stamp taken here would
  // put the sound that much behind the picture.
  int64_t age_us = 0;
  // The capture time is in nanoseconds and must be on the same clock as rtc::TimeMicros. At now =
  // 5,000,000 µs, a capture time of 4,980,000,000 ns gives an age of 20,000 µs, so the stamp lies
  // 20 ms before the current wall time. A capture time ahead of now counts as age 0.
  if (capture_time_ns)
    age_us = std::max<int64_t>(0, now_us - *capture_time_ns / 1000);
  const int64_t stamp_us = rtc::TimeUTCMicros() - age_us;
  const size_t bytes = samples_per_channel * bytes_per_frame;
  // Zero channels must be turned away here, as the sample count below divides by it.
  if (!audio_samples || bytes == 0 || channels == 0)
    return 0;
  // The one copy of the block; the frame takes it over.
  void* copy = std::malloc(bytes);
  if (!copy)
    return 0;
  std::memcpy(copy, audio_samples, bytes);
  {
    std::shared_ptr<AudioDataObserver> observer;
    {
      // The lock covers only the pointer copy. The observer can then take its time, or be
      // unregistered meanwhile, and the shared pointer keeps it alive until its call returns.
      std::lock_guard<std::mutex> lock(observer_mutex_);
      observer = observer_;
    }
    if (observer) {
      // Runs before the hand-over, on the calling thread, so a slow observer delays this block's
      // delivery.
      observer->OnAudioData(copy, samples_per_channel, bytes_per_frame,
                            channels, sample_rate_hz);
    }
  }
  auto frame = std::make_shared<avbase::AudioFrame>(
      copy, static_cast<uint32_t>(bytes), 1, static_cast<int>(channels),
      static_cast<int>(sample_rate_hz), static_cast<int>(samples_per_channel),
      capture_source_id_.load(), stamp_us, stamp_us, stamp_us);
  auto item = std::make_shared<duv::DUVAudioFrame>(frame);
  DUV_LOGV(kAudioDevicePluginTag,
           "CaptureAudioData: audioframe size %d, samplerate %d channels %d, "
           "audioformat %d sample %d pts %lld",
           static_cast<int>(bytes), static_cast<int>(sample_rate_hz),
           static_cast<int>(channels), 1, static_cast<int>(samples_per_channel),
           static_cast<long long>(stamp_us));

  // Counts samples per channel, taking two bytes per sample: a stereo block of 1920 bytes adds
  // 1920 / 2 / 2 = 480.
  const int64_t samples = rate_window_samples_.load() +
                          static_cast<int64_t>((bytes / 2) / channels);
  if (rate_window_start_us_.load() == 0) {
    rate_window_start_us_.store(now_us);
    rate_window_samples_.store(samples);
  } else if (now_us - rate_window_start_us_.load() >= 1000000) {
    const int64_t elapsed = now_us - rate_window_start_us_.load();
    // The window closes with the first block that arrives a second or more after its start, so the
    // real elapsed time is the divisor. For 48,000 samples in 1,005,000 µs the result is 47,761
    // Hz. Multiplying first, in 64 bits, keeps the precision of the integer division.
    measured_rate_.store(static_cast<int32_t>(samples * 1000000 / elapsed));
    rate_window_start_us_.store(now_us);
    rate_window_samples_.store(0);
    DUV_LOGI(kAudioDevicePluginTag, "Capture audio sample rate %d",
             measured_rate_.load());
  } else {
    rate_window_samples_.store(samples);
  }
  last_capture_ms_.store(rtc::TimeMillis());

  if (capture_state_.load() == kStateStarted) {
    DUVAudioTransport* transport = transport_.load();
    // The first block delivered after an interruption proves that capture is back. The exchange
    // clears the flag in the same step, so the transport is told once and not with every block.
    if (capture_interrupted_.exchange(false) && transport)
      transport->SetCaptureInterrupted(false);
    if (transport) {
      transport->RecordedDataIsAvailable(item);
      // Reached only when a transport took the item; a block dropped earlier or arriving outside
      // the started state leaves the report without this mark.
      report.set_state(kConsumeHandedOn);
    }
  }
  return 0;
}

// Called by the module when it needs sound to play. The transport fills the buffer in place;
// without one it is zeroed, so the device plays silence and not whatever the memory held.
int32_t AudioDevicePlugin::NeedMorePlayData(size_t samples_per_channel,
                                            size_t bytes_per_frame,
                                            size_t channels,
                                            uint32_t sample_rate_hz,
                                            void* audio_samples,
                                            size_t& samples_out,
                                            int64_t*,
                                            int64_t*) {
  const size_t bytes = samples_per_channel * bytes_per_frame;
  DUVAudioTransport* transport = transport_.load();
  if (audio_samples && bytes > 0) {
    if (!transport) {
      std::memset(audio_samples, 0, bytes);
    } else {
      transport->NeedMorePlayData(static_cast<int>(channels),
                                  static_cast<int>(sample_rate_hz),
                                  audio_samples, static_cast<int>(bytes));
      // Posted after the transport has filled the buffer and only while the music bit is set, so
      // the messages follow the pace at which the device consumes sound.
      if ((playout_users_.load() & kUserBackgroundMusic) && core()) {
        core()->NotifyMsg(std::make_shared<AudioPlayBGMReq>(
            static_cast<int32_t>(channels),
            static_cast<int32_t>(sample_rate_hz), static_cast<int32_t>(bytes)));
      }
    }
  }
  // The full amount is reported even when no transport supplied anything, since the buffer then
  // holds silence of that length.
  samples_out = samples_per_channel;
  return 0;
}

void AudioDevicePlugin::OnCollectAudioDeviceEvent(
    const webrtc::AudioDeviceEventMessage& event) {
  DUV_LOGI(kAudioDevicePluginTag, "OnCollectAudioDeviceEvent event %d",
           event.type);
  if (event.type != kInterruptionEvent)
    return;
  // Remembered so that the next block delivered in the started state can lift the interruption,
  // without a closing event from the device.
  capture_interrupted_.store(true);
  if (DUVAudioTransport* transport = transport_.load())
    transport->SetCaptureInterrupted(true);
  ReportEvent(kReportKindUsage, kReportAudioDeviceChange, {});
}

// Passes both the start and the end of an interruption straight on. It leaves
// `capture_interrupted_` alone, so an interruption announced this way is not ended by the next
// recorded block but by a call with false.
void AudioDevicePlugin::OnAudioDeviceInterruptedEvent(bool interrupted) {
  if (DUVAudioTransport* transport = transport_.load())
    transport->SetCaptureInterrupted(interrupted);
}

void AudioDevicePlugin::OnAudioDeviceChangedEvent(int32_t device_type) {
  DUV_LOGI(kAudioDevicePluginTag, "OnAudioDeviceChangedEvent deviceType %d",
           device_type);
}

void AudioDevicePlugin::OnAudioDeviceResetEvent() {
  DUV_LOGI(kAudioDevicePluginTag, "OnAudioDeviceResetEvent");
}

void AudioDevicePlugin::OnAudioSourceChangedEvent() {
  DUV_LOGI(kAudioDevicePluginTag, "OnAudioSourceChangedEvent");
}

}  // namespace avcore
