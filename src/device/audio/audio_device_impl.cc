/*
 * Puts one module in front of a platform audio device. Create builds the device and its monitor
 * and hands the device the module's audio buffer; Init then opens the device and sets
 * initialized_, which the CHECK_INIT methods require until Terminate clears it. Control calls go
 * down to audio_device_, while sample rates read back, channel choice and raw file dumps are
 * served by audio_device_buffer_. Start, stop and reset calls are timed and sent out as events
 * through that buffer. In the other direction, device callbacks are passed to listener_, and
 * Process polls the device's warning and error flags for event_observer_.
 */
#include "device/audio/audio_device_impl.h"

#include "base/audio/signal_processing.h"
#include "base/rtc_base/checks.h"
#include "base/rtc_base/property_database.h"
#include "base/rtc_base/ref_counted_object.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/metrics.h"
#include "device/audio/audio_device_log.h"
#include "device/audio/audio_device_monitor.h"
#include "device/audio/virtual_audio_device.h"

namespace webrtc {

// Returns from the enclosing method, not just from the macro, so it fits only members whose return
// type can carry -1. The do/while (0) wrapper makes it a single statement that takes a semicolon
// and stays correct under an if/else.
#define CHECK_INIT()   \
  do {                 \
    if (!initialized_) \
      return -1;       \
  } while (0)
// The variant for methods returning bool: -1 would convert to true there, so the answer before
// Init has to be false. A caller cannot tell that false from a real "no" given by the device.
#define CHECK_INIT_BOOL() \
  do {                    \
    if (!initialized_)    \
      return false;       \
  } while (0)
// Expands to an open stream expression, so a call site can append its arguments:
// ENTRY("SetPlayoutDevice") << "(" << 2 << ")" logs SetPlayoutDevice(2).
#define ENTRY(func) ADM_LOG(LS_INFO, func) << func
#define TIME_COST_LINE(func) ADM_LOG(LS_INFO, func) << ADM_TAG("adm_time_cost")

namespace {

// A function-local static is built on first use and its construction is thread-safe, so the lock
// works even when a factory is installed from another static initialiser. Factory() below relies
// on the same rule, and its object may be touched only while this lock is held.
std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}

AudioDeviceModuleImpl::PlatformDeviceFactory& Factory() {
  static AudioDeviceModuleImpl::PlatformDeviceFactory factory;
  return factory;
}

// A query with an output argument: the platform fills a zero-initialised
// local, and the caller's variable is written only on success.
template <typename T, typename Call>
int32_t Query(const void* self, const char* func, T* out, Call call) {
  // Value initialisation gives 0 or false, so a platform call that succeeds without filling its
  // argument still yields a defined value.
  T local{};
  // Only -1 counts as failure; with any other return value the result is copied and the caller
  // gets 0. The out pointer is written without a null check, so callers must pass a valid one.
  if (call(&local) == -1)
    return -1;
  *out = local;
  // The self pointer is needed only here: this is a free function, so the log macro has to be told
  // which object the line belongs to. T must therefore be printable to a stream.
  ADM_LOG_OBJ(LS_INFO, self, func) << "output: " << local;
  return 0;
}

}  // namespace

// Swaps the process-wide factory and returns the old one, so a caller can put it back later.
// Modules that already exist keep their device, because the factory is read only while a module is
// being created. Installing an empty factory brings back the VirtualAudioDevice fallback.
AudioDeviceModuleImpl::PlatformDeviceFactory
AudioDeviceModuleImpl::SetPlatformDeviceFactory(PlatformDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryLock());
  PlatformDeviceFactory previous = std::move(Factory());
  Factory() = std::move(factory);
  return previous;
}

rtc::scoped_refptr<AudioDeviceModuleImpl> AudioDeviceModuleImpl::Create(
    int32_t id,
    int32_t audio_layer,
    rtc::Thread* monitor_thread,
    bool create_flag) {
  ADM_LOG_OBJ(LS_INFO, nullptr, "Create") << "Create";
  // The reference-counted pointer takes hold of the object before the set-up steps run, so the
  // module is already owned while the device and monitor are built.
  rtc::scoped_refptr<AudioDeviceModuleImpl> adm(
      new rtc::RefCountedObject<AudioDeviceModuleImpl>(audio_layer,
                                                       monitor_thread));
  adm->CheckPlatform();
  // Must come before AttachAudioBuffer, which dereferences audio_device_ without a check.
  adm->CreatePlatformSpecificObjects(monitor_thread);
  adm->AttachAudioBuffer();
  SplInit();
  return adm;
}

// Starting last_process_time_ at the current time makes the first Process call due about 1000 ms
// after construction instead of at once. The audio_layer value is kept for the event log line;
// ActiveAudioLayer asks the device instead.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t audio_layer,
                                             rtc::Thread* monitor_thread)
    : audio_layer_(audio_layer), last_process_time_(rtc::TimeMillis()) {
  ADM_LOG(LS_INFO, "AudioDeviceModuleImpl") << "AudioDeviceModuleImpl";
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  ADM_LOG(LS_INFO, "~AudioDeviceModuleImpl") << "~AudioDeviceModuleImpl";
  // Monitor first (it disconnects from the buffer), then the platform device
  // (it stops its threads), then the buffer as a member.
  monitor_.reset();
  audio_device_.reset();
}

// Only logs. It returns nothing and so cannot stop Create.
void AudioDeviceModuleImpl::CheckPlatform() {
  ADM_LOG(LS_INFO, "CheckPlatform") << "CheckPlatform";
  ADM_LOG(LS_INFO, "CheckPlatform") << "current platform is IOS";
}

void AudioDeviceModuleImpl::CreatePlatformSpecificObjects(
    rtc::Thread* monitor_thread) {
  ADM_LOG(LS_INFO, "CreatePlatformSpecificObjects")
      << "CreatePlatformSpecificObjects";
  // The factory is copied under the lock and called after the lock is released. std::mutex is not
  // recursive, so a factory that itself called SetPlatformDeviceFactory would deadlock if it ran
  // with the lock held; a slow factory would also block other threads.
  PlatformDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryLock());
    factory = Factory();
  }
  if (factory)
    audio_device_ = factory();
  // Covers both an empty factory and a factory that returned null. After this line audio_device_
  // is non-null, which is what lets the forwarding methods use it unchecked, including those
  // callable before Init.
  if (!audio_device_)
    audio_device_ = std::make_unique<VirtualAudioDevice>();
  ADM_LOG(LS_INFO, "CreatePlatformSpecificObjects")
      << "iPhone Audio APIs will be utilized";
  monitor_ = std::make_unique<AudioDeviceMonitor>(monitor_thread);
}

void AudioDeviceModuleImpl::AttachAudioBuffer() {
  ADM_LOG(LS_INFO, "AttachAudioBuffer") << "AttachAudioBuffer";
  // The device receives the address of a member, not a share in it, so it must not outlive this
  // module. That is the reason the device is destroyed in the destructor body, ahead of the
  // members.
  audio_device_->AttachAudioBuffer(&audio_device_buffer_);
}

// Milliseconds left in a one-second period. With the last run at 5000, a call at 5300 gives 700,
// and a call at 6200 gives -200, meaning the run is overdue by 200 ms.
int64_t AudioDeviceModuleImpl::TimeToNextProcess() {
  return last_process_time_ + 1000 - rtc::TimeMillis();
}

// Polls four sticky flags on the device and turns each raised one into an observer call. The table
// pairs every flag's getter with its matching clear function, so a new kind of event needs only a
// new row. A row's warning field selects both the log level and which observer method is called.
void AudioDeviceModuleImpl::Process() {
  // Stamped on entry, so the next period counts from the start of this run and does not grow with
  // the time spent in observers.
  last_process_time_ = rtc::TimeMillis();
  struct Flag {
    bool (AudioDeviceGeneric::*raised)() const;
    void (AudioDeviceGeneric::*clear)();
    bool warning;
    int32_t code;
    const char* text;
  };
  static const Flag kFlags[] = {
      {&AudioDeviceGeneric::PlayoutWarning,
       &AudioDeviceGeneric::ClearPlayoutWarning, true,
       AudioDeviceEventObserver::kPlayoutWarning,
       "=> OnWarningIsReported(kPlayoutWarning)"},
      {&AudioDeviceGeneric::PlayoutError,
       &AudioDeviceGeneric::ClearPlayoutError, false,
       AudioDeviceEventObserver::kPlayoutError,
       "=> OnErrorIsReported(kPlayoutError)"},
      {&AudioDeviceGeneric::RecordingWarning,
       &AudioDeviceGeneric::ClearRecordingWarning, true,
       AudioDeviceEventObserver::kRecordingWarning,
       "=> OnWarningIsReported(kRecordingWarning)"},
      {&AudioDeviceGeneric::RecordingError,
       &AudioDeviceGeneric::ClearRecordingError, false,
       AudioDeviceEventObserver::kRecordingError,
       "=> OnErrorIsReported(kRecordingError)"},
  };
  for (const Flag& f : kFlags) {
    if (!(audio_device_.get()->*f.raised)())
      continue;
    // Taken once per raised flag and held to the end of the loop body, across the observer call
    // and the clearing. RegisterEventObserver needs the same lock, so the observer cannot be
    // swapped between the null check and the call. With no observer set the flag is still cleared,
    // so that event is dropped rather than kept for a later observer.
    rtc::CritScope lock(&event_cb_lock_);
    if (event_observer_) {
      if (f.warning) {
        ADM_LOG(LS_WARNING, "Process") << f.text;
        event_observer_->OnWarningIsReported(f.code);
      } else {
        ADM_LOG(LS_ERROR, "Process") << f.text;
        event_observer_->OnErrorIsReported(f.code);
      }
    }
    (audio_device_.get()->*f.clear)();
  }
}

// Has no initialisation check, so the device can be asked about its layer right after Create.
int32_t AudioDeviceModuleImpl::ActiveAudioLayer(int32_t* audio_layer) const {
  ENTRY("ActiveAudioLayer");
  return Query(this, "ActiveAudioLayer", audio_layer,
               [&](int32_t* v) { return audio_device_->ActiveAudioLayer(v); });
}

int32_t AudioDeviceModuleImpl::RegisterEventObserver(
    AudioDeviceEventObserver* observer) {
  ENTRY("RegisterEventObserver");
  // Waits for a callback that Process is making on another thread. Once this returns, the previous
  // observer is no longer being called from there and will not be called again. Passing null turns
  // the reports off.
  rtc::CritScope lock(&event_cb_lock_);
  event_observer_ = observer;
  return 0;
}

int32_t AudioDeviceModuleImpl::RegisterAudioCallback(
    AudioTransport* transport) {
  ENTRY("RegisterAudioCallback");
  // Registration goes straight to the buffer and does not need Init. The buffer's status is passed
  // back, so a refusal reaches the caller, whereas UnRegisterAudioCallback reports 0 whatever
  // happens.
  return audio_device_buffer_.RegisterAudioCallback(transport);
}

int32_t AudioDeviceModuleImpl::UnRegisterAudioCallback(
    AudioTransport* transport) {
  ENTRY("UnRegisterAudioCallback");
  audio_device_buffer_.UnRegisterAudioCallback(transport);
  return 0;
}

void AudioDeviceModuleImpl::SetAudioDeviceEventListener(
    AudioDeviceListenerInterface* listener) {
  ADM_LOG(LS_INFO, "SetAudioDeviceEventListener")
      << "listener: " << static_cast<const void*>(listener);
  RTC_CHECK(audio_device_) << "_ptrAudioDevice";
  // The listener is kept in two places: listener_ serves the callbacks at the end of this file,
  // and the monitor gets its own pointer. Both must be updated together, or one path would go on
  // calling an old listener. Null stops the forwarding done here.
  listener_ = listener;
  monitor_->SetListener(listener);
}

int32_t AudioDeviceModuleImpl::SetConfig(const AudioDeviceConfig& config) {
  ADM_LOG(LS_INFO, "SetConfig")
      << "start, AudioDeviceConfig: " << config.ToString();
  RTC_CHECK(audio_device_) << "_ptrAudioDevice";
  // Not gated on Init, so a configuration can be handed to the device before it is opened. The
  // device's status is returned unchanged.
  return audio_device_->SetConfig(config);
}

// Opens the device, then starts the monitor, and only then marks the module ready. Calling it
// again once it has succeeded returns 0 without touching the device. After a failure initialized_
// stays false, so another call goes through the whole sequence again.
int32_t AudioDeviceModuleImpl::Init() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("Init");
  if (initialized_)
    return 0;
  RTC_CHECK(audio_device_) << "_ptrAudioDevice";
  // Set before the device's own Init, so that events it raises while opening already have a
  // receiver.
  audio_device_->SetAudioDeviceEventListener(this);
  const AudioDeviceGeneric::InitStatus status = audio_device_->Init();
  // Recorded before the status is tested, so failed attempts are counted as well, each under its
  // own status value.
  RTC_HISTOGRAM_ENUMERATION("WebRTC.Audio.InitializationResult",
                            static_cast<int>(status),
                            AudioDeviceGeneric::NUM_STATUSES);
  if (status != AudioDeviceGeneric::OK) {
    RTC_LOG(LS_ERROR) << "Audio device initialization failed.";
    return -1;
  }
  monitor_->startMonitor(this);
  initialized_ = true;
  // Covers this successful call from its entry to here. CollectAudioDeviceEvents later sends it
  // out once as the kPeriodModuleInit event.
  init_cost_ms_ = rtc::TimeMillis() - start;
  TIME_COST_LINE("Init") << "AudioDeviceModuleImpl::Init Cost Time(ms): "
                         << init_cost_ms_
                         << ", Create&Init Cost Time(ms): " << init_cost_ms_;
  return 0;
}

int32_t AudioDeviceModuleImpl::Terminate() {
  ENTRY("Terminate");
  if (!initialized_)
    return 0;
  // The monitor was started after the device and is closed before it, so it is not left watching a
  // device that is shutting down.
  monitor_->closeMonitor();
  // On failure initialized_ stays true: the gated methods keep forwarding and a later Terminate
  // tries again. Terminating a module that is not initialised is a successful no-op.
  if (audio_device_->Terminate() == -1)
    return -1;
  initialized_ = false;
  return 0;
}

bool AudioDeviceModuleImpl::Initialized() const {
  ADM_LOG(LS_INFO, "Initialized") << "Initialized"
                                  << ": " << initialized_;
  return initialized_;
}

// Returns the device's count and reports an event when there is nothing to play through. That
// event carries -1 as its result and 0 as its time, since no timed operation stands behind it.
int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  ENTRY("PlayoutDevices");
  CHECK_INIT();
  const int16_t n = audio_device_->PlayoutDevices();
  // The cast affects the log only: a count of -1 is printed as 65535, while the caller still
  // receives -1.
  ADM_LOG(LS_INFO, "PlayoutDevices") << "output: " << static_cast<uint16_t>(n);
  if (n == 0)
    CollectAudioDeviceEvents(kPeriodNoPlayoutDevice, -1, 0);
  return n;
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  ENTRY("RecordingDevices");
  CHECK_INIT();
  const int16_t n = audio_device_->RecordingDevices();
  ADM_LOG(LS_INFO, "RecordingDevices") << "output: " << n;
  // Negative counts, meaning the query failed, raise the event too; on the playout side only an
  // exact 0 does.
  if (n <= 0)
    CollectAudioDeviceEvents(kPeriodNoRecordingDevice, -1, 0);
  return n;
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceName(
    uint16_t index,
    char name[kAdmMaxDeviceNameSize],
    char guid[kAdmMaxGuidSize]) {
  ENTRY("PlayoutDeviceName") << "(" << index << ", ...)";
  CHECK_INIT();
  // A null name is refused before the device is called and leaves 1 in last_error_. A null guid is
  // let through to the device, and its log line is skipped below because streaming a null string
  // is undefined behaviour.
  if (name == nullptr) {
    last_error_ = 1;
    return -1;
  }
  if (audio_device_->PlayoutDeviceName(index, name, guid) == -1)
    return -1;
  ADM_LOG(LS_INFO, "PlayoutDeviceName") << "output: name = " << name;
  if (guid)
    ADM_LOG(LS_INFO, "PlayoutDeviceName") << "output: guid = " << guid;
  return 0;
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(
    uint16_t index,
    char name[kAdmMaxDeviceNameSize],
    char guid[kAdmMaxGuidSize]) {
  ENTRY("RecordingDeviceName") << "(" << index << ", ...)";
  CHECK_INIT();
  // Same contract as PlayoutDeviceName: name is required, guid is optional.
  if (name == nullptr) {
    last_error_ = 1;
    return -1;
  }
  if (audio_device_->RecordingDeviceName(index, name, guid) == -1)
    return -1;
  ADM_LOG(LS_INFO, "RecordingDeviceName") << "output: name = " << name;
  if (guid)
    ADM_LOG(LS_INFO, "RecordingDeviceName") << "output: guid = " << guid;
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutDeviceReserved(int32_t value) {
  return audio_device_->PlayoutDeviceReserved(value);
}
int32_t AudioDeviceModuleImpl::RecordingDeviceReserved(int32_t value) {
  return audio_device_->RecordingDeviceReserved(value);
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  ENTRY("SetPlayoutDevice") << "(" << index << ")";
  CHECK_INIT();
  return audio_device_->SetPlayoutDevice(index);
}
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(WindowsDeviceType device) {
  ENTRY("SetPlayoutDevice");
  CHECK_INIT();
  // The module and the device each declare their own enum, and the cast carries the number across
  // unchanged. The two sets of values must be kept equal, or a different device would be selected.
  return audio_device_->SetPlayoutDevice(
      static_cast<AudioDeviceGeneric::WindowsDeviceType>(device));
}
int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  ENTRY("SetRecordingDevice") << "(" << index << ")";
  CHECK_INIT();
  return audio_device_->SetRecordingDevice(index);
}
int32_t AudioDeviceModuleImpl::SetRecordingDevice(WindowsDeviceType device) {
  ENTRY("SetRecordingDevice");
  CHECK_INIT();
  return audio_device_->SetRecordingDevice(
      static_cast<AudioDeviceGeneric::WindowsDeviceType>(device));
}

// Generates a gated getter around Query: -1 before Init or when the device fails, with the
// caller's variable left untouched in both cases. The name is used both as the method and, through
// #Name, as its log text, so the device method must have the same name.
#define FORWARD_QUERY(Name, T)                                  \
  int32_t AudioDeviceModuleImpl::Name(T* out) {                 \
    ENTRY(#Name);                                               \
    CHECK_INIT();                                               \
    return Query(this, #Name, out,                              \
                 [&](T* v) { return audio_device_->Name(v); }); \
  }
// Identical to FORWARD_QUERY except that the generated method is const; which of the two to use is
// fixed by the declaration in the class.
#define FORWARD_QUERY_CONST(Name, T)                            \
  int32_t AudioDeviceModuleImpl::Name(T* out) const {           \
    ENTRY(#Name);                                               \
    CHECK_INIT();                                               \
    return Query(this, #Name, out,                              \
                 [&](T* v) { return audio_device_->Name(v); }); \
  }
// Keeps the rule that the output is written only on success, but spells it out instead of calling
// Query, which logs each result. These getters therefore leave no log lines of their own.
#define FORWARD_QUERY_QUIET(Name, T)                  \
  int32_t AudioDeviceModuleImpl::Name(T* out) const { \
    CHECK_INIT();                                     \
    T local{};                                        \
    if (audio_device_->Name(&local) == -1)            \
      return -1;                                      \
    *out = local;                                     \
    return 0;                                         \
  }
// Passes the value on without any range check, and returns the device's status as it is rather
// than folding it to 0 or -1.
#define FORWARD_SETTER(Name, T)                  \
  int32_t AudioDeviceModuleImpl::Name(T value) { \
    ENTRY(#Name) << "(" << value << ")";         \
    CHECK_INIT();                                \
    return audio_device_->Name(value);           \
  }
#define FORWARD_ACTION(Name)              \
  int32_t AudioDeviceModuleImpl::Name() { \
    ENTRY(#Name);                         \
    CHECK_INIT();                         \
    return audio_device_->Name();         \
  }
// Logs the call but not the answer; FORWARD_BOOL_LOGGED below logs both. Before Init the answer is
// false without the device being asked.
#define FORWARD_BOOL(Name)                   \
  bool AudioDeviceModuleImpl::Name() const { \
    ENTRY(#Name);                            \
    CHECK_INIT_BOOL();                       \
    return audio_device_->Name();            \
  }
#define FORWARD_BOOL_LOGGED(Name)                    \
  bool AudioDeviceModuleImpl::Name() const {         \
    ENTRY(#Name);                                    \
    CHECK_INIT_BOOL();                               \
    const bool answer = audio_device_->Name();       \
    ADM_LOG(LS_INFO, #Name) << "output: " << answer; \
    return answer;                                   \
  }

// The Initialized, Playing and Recording getters generated here are also used inside this class:
// the init and start methods use them to turn a repeated call into a successful no-op.
FORWARD_QUERY(PlayoutIsAvailable, bool)
FORWARD_QUERY(RecordingIsAvailable, bool)
FORWARD_BOOL(PlayoutIsInitialized)
FORWARD_BOOL(RecordingIsInitialized)
FORWARD_BOOL(Playing)
FORWARD_BOOL(Recording)

int32_t AudioDeviceModuleImpl::InitPlayout() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("InitPlayout");
  CHECK_INIT();
  // Returns before the histogram and the event, so only calls that really reach the device are
  // counted and timed.
  if (PlayoutIsInitialized())
    return 0;
  const int32_t result = audio_device_->InitPlayout();
  ADM_LOG(LS_INFO, "InitPlayout") << "output: " << result;
  // Success means exactly 0; any other value, even a positive one, is recorded as a failure. The
  // failed attempt is still reported as an event below, with its result code.
  RTC_HISTOGRAM_BOOLEAN("WebRTC.Audio.InitPlayoutSuccess", result == 0);
  ReportStartStop("InitPlayout", result, kPeriodInitPlayout, start, true);
  return result;
}

// Recording twin of InitPlayout: a side that is already initialised gives 0 without a histogram
// entry or an event.
int32_t AudioDeviceModuleImpl::InitRecording() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("InitRecording");
  CHECK_INIT();
  if (RecordingIsInitialized())
    return 0;
  const int32_t result = audio_device_->InitRecording();
  ADM_LOG(LS_INFO, "InitRecording") << "output: " << result;
  RTC_HISTOGRAM_BOOLEAN("WebRTC.Audio.InitRecordingSuccess", result == 0);
  ReportStartStop("InitRecording", result, kPeriodInitRecording, start, true);
  return result;
}

int32_t AudioDeviceModuleImpl::StartPlayout() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("StartPlayout");
  CHECK_INIT();
  if (Playing())
    return 0;
  // The buffer is switched on ahead of the device, so it is already in its playing state when the
  // device begins to exchange audio with it. StopPlayout goes the opposite way: device first, then
  // buffer.
  audio_device_buffer_.StartPlayout();
  const int32_t result = audio_device_->StartPlayout();
  ADM_LOG(LS_INFO, "StartPlayout") << "output: " << result;
  RTC_HISTOGRAM_BOOLEAN("WebRTC.Audio.StartPlayoutSuccess", result == 0);
  ReportStartStop("StartPlayout", result, kPeriodStartPlayout, start, true);
  return result;
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("StopPlayout");
  CHECK_INIT();
  // Read before stopping, since the stop may reset that state. Stopping a side that was never
  // initialised still reaches the device and the histogram, but false here keeps ReportStartStop
  // from sending an event for it.
  const bool was_initialized = PlayoutIsInitialized();
  const int32_t result = audio_device_->StopPlayout();
  audio_device_buffer_.StopPlayout();
  ADM_LOG(LS_INFO, "StopPlayout") << "output: " << result;
  RTC_HISTOGRAM_BOOLEAN("WebRTC.Audio.StopPlayoutSuccess", result == 0);
  ReportStartStop("StopPlayout", result, kPeriodStopPlayout, start,
                  was_initialized);
  return result;
}

int32_t AudioDeviceModuleImpl::StartRecording() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("StartRecording");
  CHECK_INIT();
  if (Recording())
    return 0;
  // Buffer before device, as in StartPlayout, so that the first captured audio finds the buffer
  // already started.
  audio_device_buffer_.StartRecording();
  const int32_t result = audio_device_->StartRecording();
  // The shared mic.bOpen property is raised only after a successful start and lowered in
  // StopRecording only after a successful stop. A failed call leaves it at its former value, which
  // still matches the last change that worked.
  if (result == 0)
    rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bOpen", true);
  ADM_LOG(LS_INFO, "StartRecording") << "StartRecording output: " << result;
  RTC_HISTOGRAM_BOOLEAN("WebRTC.Audio.StartRecordingSuccess", result == 0);
  ReportStartStop("StartRecording", result, kPeriodStartRecording, start, true);
  return result;
}

int32_t AudioDeviceModuleImpl::StopRecording() {
  const int64_t start = rtc::TimeMillis();
  ENTRY("StopRecording");
  CHECK_INIT();
  // Sampled ahead of the stop for the same reason as in StopPlayout: it decides whether the stop
  // is worth an event.
  const bool was_initialized = RecordingIsInitialized();
  const int32_t result = audio_device_->StopRecording();
  if (result == 0)
    rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bOpen", false);
  // Runs whether or not the device stopped cleanly, and after it, so the buffer is not shut while
  // the device may still be delivering audio.
  audio_device_buffer_.StopRecording();
  ADM_LOG(LS_INFO, "StopRecording") << "StopRecording output: " << result;
  RTC_HISTOGRAM_BOOLEAN("WebRTC.Audio.StopRecordingSuccess", result == 0);
  ReportStartStop("StopRecording", result, kPeriodStopRecording, start,
                  was_initialized);
  return result;
}

// Shared tail of the timed operations. The elapsed time runs from the caller's entry, so it
// includes the buffer call and logging as well as the device: a start at 1000 reported at 1045
// gives 45 ms. With report_event false, neither the event nor the time-cost line is produced.
void AudioDeviceModuleImpl::ReportStartStop(const char* func,
                                            int32_t result,
                                            int period,
                                            int64_t start_ms,
                                            bool report_event) {
  if (!report_event)
    return;
  const int64_t elapsed = rtc::TimeMillis() - start_ms;
  CollectAudioDeviceEvents(period, result, elapsed);
  TIME_COST_LINE(func) << "AudioDeviceModuleImpl::" << func
                       << " result: " << result
                       << " Cost: Time(ms): " << elapsed;
}

int32_t AudioDeviceModuleImpl::RegisterCapturedDataObserver(
    int32_t type,
    AudioCapturedObserver* observer) {
  // Captured-data observers belong to the buffer, so they can be added or removed without Init,
  // and the buffer's status is returned directly.
  return audio_device_buffer_.RegistDataOberver(type, observer);
}

int32_t AudioDeviceModuleImpl::UnRegisterCapturedDataObserver(int32_t type) {
  return audio_device_buffer_.UnRegistDataOberver(type);
}

FORWARD_SETTER(SetAGC, bool)
FORWARD_BOOL(AGC)

int32_t AudioDeviceModuleImpl::SetWaveOutVolume(uint16_t left, uint16_t right) {
  ENTRY("SetWaveOutVolume") << "(" << left << ", " << right << ")";
  CHECK_INIT();
  return audio_device_->SetWaveOutVolume(left, right);
}

int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t* left,
                                             uint16_t* right) const {
  ENTRY("WaveOutVolume");
  CHECK_INIT();
  // Both channels go into locals first, so a failure cannot leave the caller with one new and one
  // old value. Both pointers are required.
  uint16_t l = 0, r = 0;
  if (audio_device_->WaveOutVolume(&l, &r) == -1)
    return -1;
  *left = l;
  *right = r;
  ADM_LOG(LS_INFO, "WaveOutVolume") << "output: " << l << ", " << r;
  return 0;
}

FORWARD_ACTION(InitSpeaker)
FORWARD_BOOL_LOGGED(SpeakerIsInitialized)
FORWARD_ACTION(InitMicrophone)
FORWARD_BOOL_LOGGED(MicrophoneIsInitialized)

FORWARD_QUERY(SpeakerVolumeIsAvailable, bool)
FORWARD_SETTER(SetSpeakerVolume, uint32_t)
FORWARD_QUERY_CONST(SpeakerVolume, uint32_t)
FORWARD_QUERY_QUIET(MaxSpeakerVolume, uint32_t)
FORWARD_QUERY_QUIET(MinSpeakerVolume, uint32_t)
FORWARD_QUERY(MicrophoneVolumeIsAvailable, bool)
FORWARD_SETTER(SetMicrophoneVolume, uint32_t)
FORWARD_QUERY_CONST(MicrophoneVolume, uint32_t)
FORWARD_QUERY_QUIET(MaxMicrophoneVolume, uint32_t)
FORWARD_QUERY_QUIET(MinMicrophoneVolume, uint32_t)
FORWARD_QUERY_CONST(MicrophoneVolumeStepSize, uint16_t)

int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(
    uint16_t* step_size) const {
  ENTRY("SpeakerVolumeStepSize");
  CHECK_INIT();
  // Written out by hand because, unlike the generated getters, it also logs an error when the
  // device fails.
  uint16_t local = 0;
  if (audio_device_->SpeakerVolumeStepSize(&local) == -1) {
    ADM_LOG(LS_ERROR, "SpeakerVolumeStepSize")
        << "failed to retrieve the speaker-volume step size";
    return -1;
  }
  *step_size = local;
  ADM_LOG(LS_INFO, "SpeakerVolumeStepSize") << "output: " << local;
  return 0;
}

// The mute and boost groups follow one pattern: an availability query, a setter and a const
// getter. The setters do not consult the availability query, so a caller who cares has to ask
// first.
FORWARD_QUERY(SpeakerMuteIsAvailable, bool)
FORWARD_SETTER(SetSpeakerMute, bool)
FORWARD_QUERY_CONST(SpeakerMute, bool)
FORWARD_QUERY(MicrophoneMuteIsAvailable, bool)
FORWARD_SETTER(SetMicrophoneMute, bool)
FORWARD_QUERY_CONST(MicrophoneMute, bool)
FORWARD_QUERY(MicrophoneBoostIsAvailable, bool)
FORWARD_SETTER(SetMicrophoneBoost, bool)
FORWARD_QUERY_CONST(MicrophoneBoost, bool)

int32_t AudioDeviceModuleImpl::MicrophoneBoostLevel(float* level) const {
  RTC_LOG(LS_VERBOSE) << "MicrophoneBoostLevel";
  CHECK_INIT();
  float local = 0;
  const int32_t result = audio_device_->MicrophoneBoostLevel(&local);
  // Differs from Query in two ways: any negative code counts as failure and is passed back
  // unchanged, so -5 stays -5, and a null output pointer is accepted, which makes the call a plain
  // status check.
  if (result < 0)
    return result;
  if (level)
    *level = local;
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostLevelRange(float* min,
                                                         float* max,
                                                         float* step) const {
  RTC_LOG(LS_VERBOSE) << "MicrophoneBoostLevelRange";
  CHECK_INIT();
  // Each of the three outputs is optional, so a caller interested only in the maximum can pass
  // null for the others. On a negative result none of them is written.
  float lo = 0, hi = 0, st = 0;
  const int32_t result =
      audio_device_->MicrophoneBoostLevelRange(&lo, &hi, &st);
  if (result < 0)
    return result;
  if (min)
    *min = lo;
  if (max)
    *max = hi;
  if (step)
    *step = st;
  return 0;
}

int32_t AudioDeviceModuleImpl::SetMicrophoneBoostLevel(float level) {
  ENTRY("SetMicrophoneBoostLevel");
  CHECK_INIT();
  return audio_device_->SetMicrophoneBoostLevel(level);
}

int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool* available) const {
  ENTRY("StereoPlayoutIsAvailable");
  CHECK_INIT();
  return Query(this, "StereoPlayoutIsAvailable", available, [&](bool* v) {
    return audio_device_->StereoPlayoutIsAvailable(v);
  });
}

int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  ENTRY("SetStereoPlayout") << "(" << enable << ")";
  CHECK_INIT();
  // The channel count may change only while playout is uninitialised, so this call belongs before
  // InitPlayout.
  if (audio_device_->PlayoutIsInitialized()) {
    ADM_LOG(LS_ERROR, "SetStereoPlayout")
        << "unable to set stereo mode while playing side is initialized";
    return -1;
  }
  if (audio_device_->SetStereoPlayout(enable) != 0) {
    ADM_LOG(LS_WARNING, "SetStereoPlayout")
        << "stereo playout is not supported";
    return -1;
  }
  // Updated only after the device has accepted the mode, so that buffer and device agree on the
  // channel count: 2 for stereo, 1 for mono. Changing it earlier would leave them out of step when
  // the device refuses.
  audio_device_buffer_.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

FORWARD_QUERY_CONST(StereoPlayout, bool)

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(
    bool* available) const {
  ENTRY("StereoRecordingIsAvailable");
  CHECK_INIT();
  return Query(this, "StereoRecordingIsAvailable", available, [&](bool* v) {
    return audio_device_->StereoRecordingIsAvailable(v);
  });
}

int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  ENTRY("SetStereoRecording") << "(" << enable << ")";
  CHECK_INIT();
  // As on the playout side, the mode has to be chosen before InitRecording; afterwards the call
  // returns -1 and changes nothing.
  if (audio_device_->RecordingIsInitialized()) {
    ADM_LOG(LS_WARNING, "SetStereoRecording")
        << "recording in stereo is not supported";
    return -1;
  }
  if (audio_device_->SetStereoRecording(enable) == -1) {
    ADM_LOG(LS_WARNING, "SetStereoRecording")
        << "failed to change stereo recording";
    return -1;
  }
  // Reached only when the device took the setting, which keeps the buffer's recording channel
  // count in line with it.
  audio_device_buffer_.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

FORWARD_QUERY_CONST(StereoRecording, bool)

int32_t AudioDeviceModuleImpl::SetRecordingChannel(ChannelType channel) {
  ENTRY("SetRecordingChannel") << (channel == kChannelLeft   ? "(left)"
                                   : channel == kChannelBoth ? "(both)"
                                                             : "(right)");
  CHECK_INIT();
  bool stereo = false;
  // The channel choice is stored in the buffer, not in the device. The device is asked first, and
  // a -1 from it ends the call before the buffer is changed.
  if (audio_device_->StereoRecording(&stereo) == -1) {
    ADM_LOG(LS_WARNING, "SetRecordingChannel")
        << "recording in stereo is not supported";
    return -1;
  }
  return audio_device_buffer_.SetRecordingChannel(channel);
}

int32_t AudioDeviceModuleImpl::RecordingChannel(ChannelType* channel) const {
  ENTRY("RecordingChannel");
  CHECK_INIT();
  // The buffer reports the channel as a plain int, which is cast back to the enum once the call
  // has succeeded. The device is not involved.
  int ch = 0;
  if (audio_device_buffer_.RecordingChannel(&ch) == -1)
    return -1;
  *channel = static_cast<ChannelType>(ch);
  ADM_LOG(LS_INFO, "RecordingChannel")
      << (ch == kChannelLeft   ? "output: left"
          : ch == kChannelBoth ? "output: both"
                               : "output: right");
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutBuffer(BufferType type,
                                                uint16_t size_ms) {
  ENTRY("SetPlayoutBuffer")
      << (type == kFixedBufferSize      ? "(fixed buffer, "
          : type == kAdaptiveBufferSize ? "(adaptive buffer, "
                                        : "(?, ")
      << size_ms << "ms)";
  CHECK_INIT();
  // Checked before the size, so while playout is initialised even a valid request is refused.
  if (audio_device_->PlayoutIsInitialized()) {
    ADM_LOG(LS_ERROR, "SetPlayoutBuffer")
        << "unable to modify the playout buffer while playing side is "
           "initialized";
    return -1;
  }
  // The limits are inclusive and apply to the fixed type only: 10 and 250 pass, 9 and 251 are
  // refused. For other types the size goes to the device unchecked.
  if (type == kFixedBufferSize && (size_ms < 10 || size_ms > 250)) {
    ADM_LOG(LS_ERROR, "SetPlayoutBuffer") << "size parameter is out of range";
    return -1;
  }
  // The buffer type crosses between two separate enums by value, here and back again in
  // PlayoutBuffer, so their numbering must stay the same.
  if (audio_device_->SetPlayoutBuffer(
          static_cast<AudioDeviceGeneric::BufferType>(type), size_ms) == -1) {
    ADM_LOG(LS_ERROR, "SetPlayoutBuffer")
        << "failed to set the playout buffer (error: " << LastError() << ")";
    return -1;
  }
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutBuffer(BufferType* type,
                                             uint16_t* size_ms) const {
  ENTRY("PlayoutBuffer");
  CHECK_INIT();
  // Placeholder values for the device to overwrite; the caller sees type and size only if the call
  // succeeds, and then both together.
  AudioDeviceGeneric::BufferType t = AudioDeviceGeneric::kFixedBufferSize;
  uint16_t size = 0;
  if (audio_device_->PlayoutBuffer(&t, &size) == -1) {
    ADM_LOG(LS_ERROR, "PlayoutBuffer")
        << "failed to retrieve the buffer type and size";
    return -1;
  }
  *type = static_cast<BufferType>(t);
  *size_ms = size;
  ADM_LOG(LS_INFO, "PlayoutBuffer")
      << "output: type = " << t << ", sizeMS = " << size;
  return 0;
}

int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t* delay_ms) const {
  // Logs failures only, as does RecordingDelay, so repeated successful polling adds nothing to the
  // log.
  CHECK_INIT();
  uint16_t local = 0;
  if (audio_device_->PlayoutDelay(&local) == -1) {
    ADM_LOG(LS_ERROR, "PlayoutDelay") << "failed to retrieve the playout delay";
    return -1;
  }
  *delay_ms = local;
  return 0;
}

int32_t AudioDeviceModuleImpl::RecordingDelay(uint16_t* delay_ms) const {
  CHECK_INIT();
  uint16_t local = 0;
  if (audio_device_->RecordingDelay(&local) == -1) {
    ADM_LOG(LS_ERROR, "RecordingDelay")
        << "failed to retrieve the recording delay";
    return -1;
  }
  *delay_ms = local;
  return 0;
}

int32_t AudioDeviceModuleImpl::CPULoad(uint16_t* load) const {
  ENTRY("CPULoad");
  CHECK_INIT();
  // Same write-on-success rule as Query, with an error line added for the failure case.
  uint16_t local = 0;
  if (audio_device_->CPULoad(&local) == -1) {
    ADM_LOG(LS_ERROR, "CPULoad") << "failed to retrieve the CPU load";
    return -1;
  }
  *load = local;
  ADM_LOG(LS_INFO, "CPULoad") << "CPULoad output: " << local;
  return 0;
}

int32_t AudioDeviceModuleImpl::StartRawOutputFileRecording(
    const char* file_name) {
  ENTRY("StartRawOutputFileRecording");
  CHECK_INIT();
  // The raw dumps are handled by the buffer. A null name is stopped here and never reaches it; the
  // stop calls have nothing to check and just return the buffer's status.
  if (file_name == nullptr)
    return -1;
  return audio_device_buffer_.StartOutputFileRecording(file_name);
}
int32_t AudioDeviceModuleImpl::StopRawOutputFileRecording() {
  ENTRY("StopRawOutputFileRecording");
  CHECK_INIT();
  return audio_device_buffer_.StopOutputFileRecording();
}
int32_t AudioDeviceModuleImpl::StartRawInputFileRecording(
    const char* file_name) {
  ENTRY("StartRawInputFileRecording");
  CHECK_INIT();
  if (file_name == nullptr)
    return -1;
  return audio_device_buffer_.StartInputFileRecording(file_name);
}
int32_t AudioDeviceModuleImpl::StopRawInputFileRecording() {
  ENTRY("StopRawInputFileRecording");
  CHECK_INIT();
  return audio_device_buffer_.StopInputFileRecording();
}

int32_t AudioDeviceModuleImpl::SetRecordingSampleRate(
    uint32_t samples_per_sec) {
  ENTRY("SetRecordingSampleRate") << "(" << samples_per_sec << ")";
  CHECK_INIT();
  // Folds every non-zero device code into -1, so a device result of 5 or -3 looks the same to the
  // caller. SetPlayoutSampleRate and the loudspeaker calls do likewise.
  return audio_device_->SetRecordingSampleRate(samples_per_sec) != 0 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::RecordingSampleRate(
    uint32_t* samples_per_sec) const {
  CHECK_INIT();
  // Read from the buffer, not the device, so it shows the rate the buffer currently holds, which
  // need not be the one last passed to SetRecordingSampleRate. The signed type leaves room for -1
  // as the failure mark, tested before the cast to unsigned.
  const int32_t rate = audio_device_buffer_.RecordingSampleRate();
  if (rate == -1) {
    ADM_LOG(LS_ERROR, "RecordingSampleRate")
        << "failed to retrieve the sample rate";
    return -1;
  }
  *samples_per_sec = static_cast<uint32_t>(rate);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutSampleRate(uint32_t samples_per_sec) {
  ENTRY("SetPlayoutSampleRate") << "(" << samples_per_sec << ")";
  CHECK_INIT();
  return audio_device_->SetPlayoutSampleRate(samples_per_sec) != 0 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::PlayoutSampleRate(
    uint32_t* samples_per_sec) const {
  ENTRY("PlayoutSampleRate");
  CHECK_INIT();
  // Also the buffer's view of the rate, with -1 meaning failure; the cast below is reached only
  // for other values.
  const int32_t rate = audio_device_buffer_.PlayoutSampleRate();
  if (rate == -1) {
    ADM_LOG(LS_ERROR, "PlayoutSampleRate")
        << "failed to retrieve the sample rate";
    return -1;
  }
  *samples_per_sec = static_cast<uint32_t>(rate);
  ADM_LOG(LS_INFO, "PlayoutSampleRate") << "output: " << *samples_per_sec;
  return 0;
}

int32_t AudioDeviceModuleImpl::ResetAudioDevice() {
  ENTRY("ResetAudioDevice");
  // A public call must not take the process down: refuse it.
  ADM_LOG(LS_ERROR, "ResetAudioDevice") << "Should never be called";
  return -1;
}

int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  ENTRY("SetLoudspeakerStatus") << "(" << enable << ")";
  CHECK_INIT();
  return audio_device_->SetLoudspeakerStatus(enable) != 0 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool* enabled) const {
  ENTRY("GetLoudspeakerStatus");
  CHECK_INIT();
  // The caller's pointer goes directly to the device, without a local in between, so what it holds
  // after a failure is up to the device. The logged output is the status, not the loudspeaker
  // state.
  const int32_t result =
      audio_device_->GetLoudspeakerStatus(enabled) != 0 ? -1 : 0;
  ADM_LOG(LS_INFO, "GetLoudspeakerStatus")
      << "GetLoudspeakerStatus output: " << result;
  return result;
}

// Availability answers are false before Init, so they are meaningful only once it has succeeded.
FORWARD_BOOL_LOGGED(BuiltInAECIsAvailable)
FORWARD_BOOL_LOGGED(BuiltInAGCIsAvailable)
FORWARD_BOOL_LOGGED(BuiltInNSIsAvailable)

#define FORWARD_ENABLE(Name)                                \
  int32_t AudioDeviceModuleImpl::Name(bool enable) {        \
    ENTRY(#Name) << "(" << enable << ")";                   \
    CHECK_INIT();                                           \
    const int32_t result = audio_device_->Name(enable);     \
    ADM_LOG(LS_INFO, #Name) << #Name " output: " << result; \
    return result;                                          \
  }
FORWARD_ENABLE(EnableBuiltInAEC)
FORWARD_ENABLE(EnableBuiltInAGC)
FORWARD_ENABLE(EnableBuiltInNS)

bool AudioDeviceModuleImpl::IsHardwareEarbackSupported() const {
  ENTRY("IsHardwareEarbackSupported");
  CHECK_INIT_BOOL();
  const bool answer = audio_device_->IsHardwareEarbackSupported();
  RTC_LOG(LS_INFO) << "output: " << answer;
  return answer;
}

int32_t AudioDeviceModuleImpl::EnableHardwareEarback(bool enable) {
  ENTRY("EnableHardwareEarback") << "(" << enable << ")";
  CHECK_INIT();
  const int32_t result = audio_device_->EnableHardwareEarback(enable);
  RTC_LOG(LS_INFO) << "output: " << result;
  return result;
}

int32_t AudioDeviceModuleImpl::SetHardwareEarbackVolume(int32_t volume) {
  ENTRY("SetHardwareEarbackVolume") << "(" << volume << ")";
  CHECK_INIT();
  const int32_t result = audio_device_->SetHardwareEarbackVolume(volume);
  RTC_LOG(LS_INFO) << "output: " << result;
  return result;
}

int32_t AudioDeviceModuleImpl::GetPlayoutAudioParameters(
    AudioParameters* params) const {
  ENTRY("GetPlayoutAudioParameters");
  // Neither this nor GetRecordAudioParameters checks for Init, so the device may be asked while
  // still closed and must answer with a status of its own. The struct is filled in place by the
  // device.
  const int32_t result = audio_device_->GetPlayoutAudioParameters(params);
  ADM_LOG(LS_INFO, "GetPlayoutAudioParameters") << "output: " << result;
  return result;
}

int32_t AudioDeviceModuleImpl::GetRecordAudioParameters(
    AudioParameters* params) const {
  ENTRY("GetRecordAudioParameters");
  const int32_t result = audio_device_->GetRecordAudioParameters(params);
  ADM_LOG(LS_INFO, "GetRecordAudioParameters") << "output: " << result;
  return result;
}

// Setters without the initialisation check. They reach the device as soon as Create has returned,
// so routing, session and volume-type choices can be made before Init opens the device. Device
// implementations must therefore accept them while still closed.
#define FORWARD_UNGATED(Name, T)                            \
  int32_t AudioDeviceModuleImpl::Name(T value) {            \
    ENTRY(#Name) << "(" << value << ")";                    \
    const int32_t result = audio_device_->Name(value);      \
    ADM_LOG(LS_INFO, #Name) << #Name " output: " << result; \
    return result;                                          \
  }
FORWARD_UNGATED(SetDefaultAudioRouteToSpeakerphone, bool)
FORWARD_UNGATED(EnableSpeakerphone, bool)
FORWARD_UNGATED(ResetSpeakerphone, bool)
FORWARD_UNGATED(SetAudioSessionOperationRestriction, uint32_t)
FORWARD_UNGATED(SetDeviceVolumeType, int32_t)

bool AudioDeviceModuleImpl::SpeakerphoneIsDefaultRoute() const {
  return audio_device_->SpeakerphoneIsDefaultRoute();
}

void AudioDeviceModuleImpl::SetBackgroundState(bool is_background) {
  ADM_LOG(LS_INFO, "SetBackgroundState")
      << " isBackground: " << static_cast<int>(is_background);
  // The shared property is written before the device is told, so code that runs as part of the
  // device call and reads app.bBackground sees the new state.
  rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground",
                                             is_background);
  audio_device_->SetBackgroundState(is_background);
}

void AudioDeviceModuleImpl::ConnectAudioDeviceAnomalySlot(
    AudioDeviceAnomalySlot* slot) {
  ENTRY("ConnectAudioDeviceAnomalySlot");
  // Anomaly slots and thresholds are held by the buffer, so they can be set at any time in the
  // module's life, with or without Init.
  audio_device_buffer_.ConnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceModuleImpl::DisconnectAudioDeviceAnomalySlot(
    AudioDeviceAnomalySlot* slot) {
  ENTRY("DisconnectAudioDeviceAnomalySlot");
  audio_device_buffer_.DisconnectAudioDeviceAnomalySlot(slot);
}

void AudioDeviceModuleImpl::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  ENTRY("ConfigAudioDeviceAnomalyThreshold");
  audio_device_buffer_.ConfigAudioDeviceAnomalyThreshold(threshold);
}

int32_t AudioDeviceModuleImpl::ResetRecording() {
  const int64_t start = rtc::TimeMillis();
  ADM_LOG(LS_INFO, "ResetRecording") << "ResetRecording"
                                     << " start...";
  // Stays -1 when recording is not running, and that outcome is still reported as an event.
  // ResetPlayout treats the idle case differently: it returns 0 and reports nothing. Neither
  // method goes through the Init check.
  int32_t result = -1;
  if (audio_device_ && audio_device_->Recording())
    result = audio_device_->ResetRecording();
  ReportStartStop("ResetRecording", result, kPeriodResetRecording, start, true);
  return result;
}

int32_t AudioDeviceModuleImpl::ResetPlayout() {
  const int64_t start = rtc::TimeMillis();
  ADM_LOG(LS_INFO, "ResetPlayout") << "ResetPlayout"
                                   << " start...";
  if (!audio_device_->Playing())
    return 0;
  const int32_t result = audio_device_->ResetPlayout();
  ReportStartStop("ResetPlayout", result, kPeriodResetPlayout, start, true);
  return result;
}

// Single exit for device events. The first call also sends the stored Init time, after its own
// event: if Init took 120 ms and the first InitPlayout 30 ms, the buffer gets (kPeriodInitPlayout,
// 0, 30) and then (kPeriodModuleInit, 0, 120). Later calls send one event each.
void AudioDeviceModuleImpl::CollectAudioDeviceEvents(int32_t period,
                                                     int32_t result,
                                                     int64_t time_cost) {
  ADM_LOG(LS_INFO, "CollectAudioDeviceEvents")
      << "Audio Device Period: " << period << " audioLayer: " << audio_layer_
      << " rslt: " << result << " timeCost: " << time_cost;
  audio_device_buffer_.EmitDeviceEvent(period, result, time_cost);
  if (!init_cost_reported_) {
    init_cost_reported_ = true;
    audio_device_buffer_.EmitDeviceEvent(kPeriodModuleInit, 0, init_cost_ms_);
  }
}

// First of the callbacks that arrive because Init registered this module as the device's listener.
// Each hands its arguments on unchanged and does nothing beyond logging when no listener is set.
// The listener runs on whatever thread the callback came in on, since nothing here switches
// threads.
void AudioDeviceModuleImpl::OnAudioDeviceChanged(int32_t device_type) {
  ADM_LOG(LS_INFO, "OnAudioDeviceChanged") << "deviceType: " << device_type;
  if (listener_)
    listener_->OnAudioDeviceChangedEvent(device_type);
}

void AudioDeviceModuleImpl::OnAudioDeviceInterrupted(bool interrupted) {
  ADM_LOG(LS_INFO, "OnAudioDeviceInterrupted")
      << "interrupted: " << interrupted;
  if (listener_)
    listener_->OnAudioDeviceInterruptedEvent(interrupted);
}

void AudioDeviceModuleImpl::OnAudioSourceChanged() {
  ADM_LOG(LS_INFO, "OnAudioSourceChanged");
  if (listener_)
    listener_->OnAudioSourceChangedEvent();
}

void AudioDeviceModuleImpl::OnAudioDeviceNotice(int32_t code, int32_t value) {
  if (listener_)
    listener_->OnAudioDeviceNoticeEvent(code, value);
}

void AudioDeviceModuleImpl::OnAudioDeviceWarning(int32_t code) {
  if (listener_)
    listener_->OnAudioDeviceWarningEvent(code);
}

// Route changes have a listener method of their own, so a listener can tell them apart from the
// general OnAudioDeviceChangedEvent even when the device type is the same.
void AudioDeviceModuleImpl::IOSAudioRouteChangeCallback(int32_t device_type) {
  ADM_LOG(LS_INFO, "IOSAudioRouteChangeCallback")
      << "deviceType: " << device_type;
  if (listener_)
    listener_->OnIOSAudioRouteChangeEvent(device_type);
}

}  // namespace webrtc
