/*
 * Runs playout and recording through a single voice-processing audio unit on the shared audio
 * session. Whichever direction is initialised first builds the unit and configures the session for
 * both; starting one direction while the other runs reuses the live unit, and the last one to stop
 * shuts everything down. The requested flags record what the caller wants, while `playing_` and
 * `recording_` gate the I/O callbacks, and UpdateAudioUnit uses the former to recover when the
 * session becomes usable again. The callbacks exchange audio with the device buffer through
 * FineAudioBuffer, and reasons for failure are left in the property database.
 */
#include "device/audio/ios/audio_device_ios.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "base/rtc_base/location.h"
#include "base/rtc_base/property_database.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/metrics.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/fine_audio_buffer.h"
#include "device/audio/ios/ios_audio_log.h"
#include "device/audio/ios/rtc_audio_session.h"
#include "device/audio/ios/rtc_audio_session_configuration.h"
#include "device/audio/ios/rtc_audio_session_delegate_adapter.h"

namespace webrtc {

namespace {

// `text` is pasted without parentheses so that a caller can pass a whole stream chain, as the
// constructor does.
#define ENTRY_LOG(text) RTC_LOG(LS_INFO) << "AudioDeviceIOS::" << text

// Fixed delay estimates handed with every recorded block.
constexpr int kFixedPlayoutDelayEstimate = 30;
constexpr int kFixedRecordDelayEstimate = 30;

rtc::PropertyDatabase* IosDb() {
  return rtc::PropertyDatabase::Instance();
}

std::string ThreadDescription() {
  std::ostringstream s;
  s << "<Thread: " << std::this_thread::get_id() << ">";
  return s.str();
}

// Holds the session's configuration lock for a scope, so that no path can
// leave it held.
class SessionLock {
 public:
  // Keeps a plain pointer, so the caller's shared pointer must outlive the lock. Locks also nest:
  // InitPlayOrRecord holds one while ConfigureAudioSession takes another on the same thread, so
  // the session's lock has to be reentrant.
  explicit SessionLock(RTCAudioSession* session) : session_(session) {
    session_->lockForConfiguration();
  }
  ~SessionLock() { session_->unlockForConfiguration(); }

 private:
  RTCAudioSession* const session_;
};

// Keeps a real-time callback from running twice at once. A busy word is
// retried three times 1 ms apart; after that the callback runs as "not
// acquired" instead of blocking the I/O thread.
class ReentryChecker {
 public:
  explicit ReentryChecker(std::atomic<int32_t>* word) : word_(word) {
    // The exchange tests and claims the word in one atomic step, so two callbacks cannot both find
    // it free.
    if (word_->exchange(1) == 1) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        usleep(1000);
        RTC_LOG(LS_INFO) << "AudioDeviceIOS::"
                         << "!!!ReentryChecker reentry error!!!...";
        if (attempt < 2 && word_->exchange(1) != 1) {
          acquired_ = true;
          return;
        }
      }
      return;
    }
    acquired_ = true;
  }
  // Only the holder clears the word. If a refused callback cleared it, a third could enter while
  // the first was still running.
  ~ReentryChecker() {
    if (acquired_)
      word_->store(0);
  }
  bool acquired() const { return acquired_; }

 private:
  std::atomic<int32_t>* const word_;
  bool acquired_ = false;
};

}  // namespace

// Must be constructed on the thread that is to receive the glitch messages, since that thread is
// remembered here. The observer holds a bare pointer to this object, so it has to be removed from
// the session before destruction ends.
AudioDeviceIOS::AudioDeviceIOS() : thread_(rtc::Thread::Current()) {
  ENTRY_LOG("ctor" << ThreadDescription());
  audio_session_observer_ =
      std::make_shared<RTCAudioSessionDelegateAdapter>(this);
}

AudioDeviceIOS::~AudioDeviceIOS() {
  ENTRY_LOG("~dtor" << ThreadDescription());
  // Does nothing if Init never ran, which is why a leftover unit is checked for separately.
  Terminate();
  // A unit left by an initialisation that never completed still holds the
  // session (delegate, WebRTC session); release it like a normal shutdown so
  // nothing calls back into a destroyed device.
  if (audio_unit_)
    ShutdownPlayOrRecord();
  audio_session_observer_.reset();
  fine_audio_buffer_.reset();
}

int32_t AudioDeviceIOS::ActiveAudioLayer(int32_t* audio_layer) const {
  *audio_layer = 0;
  return 0;
}

// Only stores the values. Init and InitPlayOrRecord read the channel settings from here, while the
// scene choice reads the configuration afresh at each call.
int32_t AudioDeviceIOS::SetConfig(const AudioDeviceConfig& config) {
  config_ = config;
  return 0;
}

// The buffer is not owned. It should be attached before Init so that the format reaches it;
// without one no FineAudioBuffer is built, playout is silent and recorded data is dropped.
void AudioDeviceIOS::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  ENTRY_LOG("AttachAudioBuffer");
  audio_device_buffer_ = audio_buffer;
}

AudioDeviceGeneric::InitStatus AudioDeviceIOS::Init() {
  ENTRY_LOG("Init");
  if (initialized_)
    return InitStatus::OK;
  // The preferred rate is provisional, and the frames per I/O buffer stay 0, until
  // SetupAudioBuffersForActiveAudioSession replaces both with what the session really delivers. At
  // 48000 Hz a 10 ms buffer has 480 frames.
  const int playout_rate =
      RTCAudioSessionConfiguration::GetPreferredSampleRate();
  playout_parameters_.sample_rate = playout_rate;
  playout_parameters_.channels = config_.enable_stereo_render ? 2 : 1;
  playout_parameters_.frames_per_buffer = 0;
  playout_parameters_.frames_per_10ms_buffer = playout_rate / 100;
  const int record_rate =
      RTCAudioSessionConfiguration::GetPreferredSampleRate();
  record_parameters_.sample_rate = record_rate;
  record_parameters_.channels = config_.enable_stereo_capture ? 2 : 1;
  record_parameters_.frames_per_buffer = 0;
  record_parameters_.frames_per_10ms_buffer = record_rate / 100;
  UpdateAudioDevicebuffer();
  initialized_ = true;
  return InitStatus::OK;
}

void AudioDeviceIOS::UpdateAudioDevicebuffer() {
  ENTRY_LOG("UpdateAudioDevicebuffer");
  if (!audio_device_buffer_)
    return;
  audio_device_buffer_->SetPlayoutSampleRate(playout_parameters_.sample_rate);
  audio_device_buffer_->SetPlayoutChannels(playout_parameters_.channels);
  audio_device_buffer_->SetRecordingSampleRate(record_parameters_.sample_rate);
  audio_device_buffer_->SetRecordingChannels(record_parameters_.channels);
}

int32_t AudioDeviceIOS::Terminate() {
  ENTRY_LOG("Terminate");
  if (!initialized_)
    return 0;
  // Both stops are called regardless of state; each returns early if its direction is idle, and
  // the one that finds the other idle releases the unit.
  StopPlayout();
  StopRecording();
  initialized_ = false;
  return 0;
}

int32_t AudioDeviceIOS::PlayoutIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t AudioDeviceIOS::RecordingIsAvailable(bool* available) {
  *available = true;
  return 0;
}

int32_t AudioDeviceIOS::PlayoutDelay(uint16_t* delay_ms) const {
  *delay_ms = kFixedPlayoutDelayEstimate;
  return 0;
}

int32_t AudioDeviceIOS::RecordingDelay(uint16_t* delay_ms) const {
  *delay_ms = kFixedRecordDelayEstimate;
  return 0;
}

// Answers from the configuration alone; the hardware is not asked.
bool AudioDeviceIOS::BuiltInAECIsAvailable() const {
  return config_.enable_voip_mode;
}

int32_t AudioDeviceIOS::GetPlayoutAudioParameters(
    AudioParameters* params) const {
  ENTRY_LOG("GetPlayoutAudioParameters");
  *params = playout_parameters_;
  return 0;
}

int32_t AudioDeviceIOS::GetRecordAudioParameters(
    AudioParameters* params) const {
  ENTRY_LOG("GetRecordAudioParameters");
  *params = record_parameters_;
  return 0;
}

int32_t AudioDeviceIOS::InitPlayout() {
  ENTRY_LOG("InitPlayout");
  // Set before the attempt and kept after a failure, so that UpdateAudioUnit can still bring
  // playout up later.
  playout_is_requested_ = 1;
  IosDb()->SetInt(true, "speaker.iErrorCode", 0);
  // If recording has already initialised the unit, nothing is built again: both directions share
  // it.
  if (audio_is_initialized_ || InitPlayOrRecord()) {
    audio_is_initialized_ = true;
    return 0;
  }
  RTC_LOG(LS_ERROR) << "InitPlayout: InitPlayOrRecord failed for InitPlayout!";
  // During an interruption the failure is recorded as 5, the code StartFailed logs as
  // kAdmErrDeviceOccupied.
  if (IosDb()->GetBool(true, "mic.bInterrupt", false))
    IosDb()->SetInt(true, "speaker.iErrorCode", 5);
  return -1;
}

int32_t AudioDeviceIOS::InitRecording() {
  ENTRY_LOG("InitRecording");
  record_is_requested_ = 1;
  // Must be set before InitPlayOrRecord, because CreateAudioUnit decides from it whether the unit
  // gets an input and which scene applies.
  is_publishing_ = true;
  IosDb()->SetInt(true, "mic.iErrorCode", 0);
  if (audio_is_initialized_ || InitPlayOrRecord()) {
    audio_is_initialized_ = true;
    return 0;
  }
  RTC_LOG(LS_ERROR)
      << "InitRecording: InitPlayOrRecord failed for InitRecording!";
  if (IosDb()->GetBool(true, "mic.bInterrupt", false))
    IosDb()->SetInt(true, "mic.iErrorCode", 5);
  return -1;
}

// Creates the unit, registers for session events, then configures the session and initialises the
// unit with the format the session reports. A failure after the unit was created leaves unit and
// delegate in place, so a later session event can complete the work.
bool AudioDeviceIOS::InitPlayOrRecord() {
  ENTRY_LOG("InitPlayOrRecord");
  UpdateAudioSessionPortInfo();
  wired_headset_high_quality_ = UseHighQualityWiredHeadset();
  if (!CreateAudioUnit())
    return false;
  auto session = RTCAudioSession::sharedInstance();
  // During a reset the session still carries our own settings. Saving them as the user's would
  // lose the ones to be restored at shutdown, so both stored configurations are left as they are;
  // ShutdownPlayOrRecord makes the same exception.
  if (!is_resetting_) {
    RTCAudioSessionConfiguration::setUserConfiguration(
        RTCAudioSessionConfiguration::currentConfiguration());
    auto webrtc_config = std::make_shared<RTCAudioSessionConfiguration>();
    webrtc_config->outputNumberOfChannels =
        config_.enable_stereo_render ? 2 : 1;
    webrtc_config->inputNumberOfChannels =
        config_.enable_stereo_capture ? 2 : 1;
    RTCAudioSessionConfiguration::setWebRTCConfiguration(webrtc_config);
  }
  session->pushDelegate(audio_session_observer_);
  // Picks up an interruption that began before the delegate was registered.
  is_interrupted_ = session->isInterrupted();

  SessionLock lock(session.get());
  SessionError error;
  if (!session->beginWebRTCSession(&error)) {
    IOS_AUDIO_LOG(LS_ERROR, "InitPlayOrRecord")
        << "Failed to begin WebRTC session: " << error.description;
    return false;
  }
  session->updateAudioSessionConfigurationWithScene(
      GetAudioSessionScene(is_publishing_));
  // ConfigureAudioSession also returns false when the session was configured earlier, so an active
  // session is accepted as well.
  if (session->canPlayOrRecord() &&
      (ConfigureAudioSession() || session->isActive())) {
    SetupAudioBuffersForActiveAudioSession();
    // A unit that does not initialise is reported, so the caller does not
    // start a dead unit; the requested flags let UpdateAudioUnit retry.
    return audio_unit_->Initialize(
        record_parameters_.sample_rate, record_parameters_.channels,
        playout_parameters_.sample_rate, playout_parameters_.channels);
  }
  return false;
}

bool AudioDeviceIOS::CreateAudioUnit() {
  audio_unit_ = std::make_unique<VoiceProcessingAudioUnit>(this);
  // With an external recorder the unit needs no input, so publishing is switched off before the
  // scene and the input flag are derived from it.
  if (config_.use_external_audio_recorder)
    is_publishing_ = false;
  const int32_t scene = GetAudioSessionScene(is_publishing_);
  audio_unit_->EnableInput(is_publishing_, scene == 0, scene == 0);
  if (!audio_unit_->Init()) {
    // A null `audio_unit_` is how the start calls and UpdateAudioUnit recognise that there is
    // nothing to run.
    audio_unit_.reset();
    return false;
  }
  return true;
}

bool AudioDeviceIOS::UseHighQualityWiredHeadset() const {
  return config_.enable_high_quality_with_wired_headset &&
         IosDb()->GetInt(true, "speaker.iPortType", 0) == 3;
}

// The first matching rule wins, so the order matters: media player mode without recording gives 2
// even when a volume type is set. In VoIP and interactive mode, with no volume type or headset
// rule matching, the result is 1 while only playing and 0 once recording, so the scene must be
// worked out again whenever recording starts or stops.
int32_t AudioDeviceIOS::GetAudioSessionScene(bool recording) const {
  if (config_.enable_media_player_mode && !recording)
    return 2;
  if (device_volume_type_ == 2)
    return 0;
  if (device_volume_type_ == 1)
    return 1;
  if (UseHighQualityWiredHeadset())
    return 1;
  if (!config_.enable_voip_mode)
    return 1;
  if (config_.is_interactive_mode && !recording)
    return 1;
  return 0;
}

// Turns a failed unit start into an error code in the property database and returns -1 in every
// case, so callers can return the result directly.
int32_t AudioDeviceIOS::StartFailed(const char* operation,
                                    int32_t status,
                                    bool recording) {
  const bool background = IosDb()->GetBool(true, "app.bBackground", false);
  const bool interrupted = IosDb()->GetBool(true, "mic.bInterrupt", false);
  const bool cannot_start =
      status == kCannotStartPlaying || status == kCannotStartRecording;
  int code = 0;
  const char* name = nullptr;
  // A refusal in the background takes precedence over an interruption. Any other status in the
  // background gives 5 if interrupted, and otherwise leaves the keys as they were.
  if (cannot_start && background) {
    code = 6;
    name = "kAdmErrBackgroundStart";
  } else if (interrupted) {
    code = 5;
    name = "kAdmErrDeviceOccupied";
  }
  if (code) {
    // A recording failure is written to both keys, a playout failure to the speaker key alone.
    if (recording)
      IosDb()->SetInt(true, "mic.iErrorCode", code);
    IosDb()->SetInt(true, "speaker.iErrorCode", code);
    IOS_AUDIO_LOG(LS_ERROR, operation) << operation << " failed, " << name;
  }
  return -1;
}

int32_t AudioDeviceIOS::StartPlayout() {
  ENTRY_LOG("StartPlayout");
  // Discards what was left from an earlier run, which would otherwise be heard first.
  if (fine_audio_buffer_)
    fine_audio_buffer_->ClearPlayout();
  playout_is_requested_ = 1;
  IosDb()->SetInt(true, "speaker.iErrorCode", 0);
  if (!audio_unit_) {
    // Creation failed during InitPlayout; nothing can play.
    IOS_AUDIO_LOG(LS_ERROR, "StartPlayout") << "No audio unit to start.";
    return -1;
  }
  // While recording runs, the unit is live already and its render callback has been producing
  // silence; setting `playing_` below is enough to make it fetch real data.
  if (!recording_ &&
      audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized) {
    const platform::OSStatus result = audio_unit_->Start();
    if (result != 0) {
      IOS_AUDIO_LOG(LS_ERROR, "StartPlayout")
          << "StartPlayout failed to start audio unit:" << result;
      return StartFailed("StartPlayout", result, false);
    }
    IOS_AUDIO_LOG(LS_INFO, "StartPlayout")
        << "Voice-Processing I/O audio unit is now started";
  }
  playing_ = 1;
  num_playout_callbacks_ = 0;
  UpdateMediaVolume();
  return 0;
}

int32_t AudioDeviceIOS::StopPlayout() {
  ENTRY_LOG("StopPlayout");
  // Cleared before the early return, so that UpdateAudioUnit does not revive playout after a stop
  // that had nothing to stop.
  playout_is_requested_ = 0;
  if (!audio_is_initialized_ || !playing_)
    return 0;
  // The unit and session are shared, so they are released only if recording does not need them.
  if (!recording_) {
    ShutdownPlayOrRecord();
    audio_is_initialized_ = false;
  }
  playing_ = 0;
  // For example, 3000 callbacks with 3 glitches give 1000. Without glitches the top of the
  // histogram range is used, which also avoids a division by zero.
  const int average = num_detected_playout_glitches_ <= 0
                          ? 100000
                          : static_cast<int>(num_playout_callbacks_.load() /
                                             num_detected_playout_glitches_);
  RTC_HISTOGRAM_COUNTS("WebRTC.Audio.AveragePlayoutCallbacksBetweenGlitches",
                       average, 1, 100000, 50);
  IOS_AUDIO_LOG(LS_INFO, "StopPlayout")
      << "Average number of playout callbacks between glitches: " << average;
  return 0;
}

int32_t AudioDeviceIOS::StartRecording() {
  ENTRY_LOG("StartRecording");
  if (fine_audio_buffer_)
    fine_audio_buffer_->ClearRecord();
  record_is_requested_ = 1;
  if (!is_publishing_)
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording") << "StartRecording, but not pub!";
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  // Compares the session's configured channel counts with the format in use. If they differ,
  // recording is reset first, and a failed reset ends the start with its own result.
  if (static_cast<size_t>(webrtc_config->outputNumberOfChannels) !=
          playout_parameters_.channels ||
      static_cast<size_t>(webrtc_config->inputNumberOfChannels) !=
          record_parameters_.channels) {
    IOS_AUDIO_LOG(LS_WARNING, "StartRecording")
        << "parameters channel not match, reset first";
    const int32_t rc = ResetRecording();
    if (rc != 0)
      return rc;
  }
  // StopRecording clears this flag, so it is set again here for a start without a new init;
  // UpdateAudioUnit later picks its scene from it.
  is_publishing_ = true;
  const int32_t scene = GetAudioSessionScene(true);
  UpdateAudioSessionScene(scene);
  // Both keys are cleared because a failed recording start writes both.
  IosDb()->SetInt(true, "mic.iErrorCode", 0);
  IosDb()->SetInt(true, "speaker.iErrorCode", 0);
  if (!audio_unit_) {
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording") << "No audio unit to start.";
    return -1;
  }
  int32_t status;
  // A unit that is already playing cannot simply be started; its input is switched on instead.
  // Only an initialised, idle unit takes the plain start below.
  if (playing_ ||
      audio_unit_->GetState() != VoiceProcessingAudioUnit::kInitialized) {
    IOS_AUDIO_LOG(LS_INFO, "StartRecording")
        << "StartRecording, current is playing, should restart audio unit.";
    status = audio_unit_->EnableInput(true, scene == 0, scene == 0);
    UpdateSpeakerStats();
    if (status == 0) {
      recording_ = 1;
      return 0;
    }
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording")
        << "StartRecording failed to EnableInput:" << status;
  } else {
    status = audio_unit_->Start();
    if (status == 0) {
      IOS_AUDIO_LOG(LS_INFO, "StartRecording")
          << "Voice-Processing I/O audio unit is now started";
      recording_ = 1;
      return 0;
    }
    IOS_AUDIO_LOG(LS_ERROR, "StartRecording")
        << "StartRecording failed to start audio unit:" << status;
  }
  return StartFailed("StartRecording", status, true);
}

int32_t AudioDeviceIOS::StopRecording() {
  ENTRY_LOG("StopRecording");
  // As in StopPlayout, the wish is withdrawn even if nothing is running.
  record_is_requested_ = 0;
  if (!audio_is_initialized_ || !recording_)
    return 0;
  // Without playout there is no other user of the unit, so it is released together with the
  // session.
  if (!playing_) {
    ShutdownPlayOrRecord();
    audio_is_initialized_ = false;
  }
  // Cleared before the input is switched off, so that a callback arriving in between returns
  // without rendering.
  recording_ = 0;
  if (playing_) {
    // With recording gone the scene rules can give another answer, for example 1 instead of 0 in
    // interactive mode, so the session is moved to it while playout goes on.
    UpdateAudioSessionScene(GetAudioSessionScene(false));
    UpdateSpeakerStats();
  }
  is_publishing_ = false;
  if (playing_ && audio_unit_) {
    IOS_AUDIO_LOG(LS_INFO, "StopRecording")
        << "StopRecording, current is playing, should restart audio unit.";
    const int32_t scene = GetAudioSessionScene(false);
    audio_unit_->EnableInput(false, scene == 0, scene == 0);
  }
  return 0;
}

// The unit is stopped before the session it depends on is taken down, and the delegate is removed
// before the session changes, so that those changes do not call back into this device.
void AudioDeviceIOS::ShutdownPlayOrRecord() {
  ENTRY_LOG("ShutdownPlayOrRecord");
  if (audio_unit_) {
    audio_unit_->Stop();
    audio_unit_.reset();
  }
  auto session = RTCAudioSession::sharedInstance();
  session->removeDelegate(audio_session_observer_);
  {
    SessionLock lock(session.get());
    // In a reset the user's category is not restored and our configuration is kept, because
    // InitPlayOrRecord will not store them again.
    if (!is_resetting_) {
      session->resetConfigurationCategory(
          *RTCAudioSessionConfiguration::userConfiguration(), false, nullptr);
      RTCAudioSessionConfiguration::setWebRTCConfiguration(nullptr);
    }
    UnconfigureAudioSession();
    session->endWebRTCSession(nullptr);
  }
  // The local reference is dropped before the instance is freed. The lock's scope has to end
  // first, since it uses the session through a plain pointer.
  session.reset();
  RTCAudioSession::freeInstance();
}

// Brings the unit into line with what the session permits: initialise and start it when audio is
// allowed and wanted, stop and uninitialise it when it is not. What to do depends on the unit's
// present state, so repeated calls with the same argument do no harm to a unit that is already
// where it should be.
void AudioDeviceIOS::UpdateAudioUnit(bool can_play_or_record) {
  constexpr const char* kTag = "UpdateAudioUnit";
  IOS_AUDIO_LOG(LS_INFO, kTag)
      << "Updating audio unit state. CanPlayOrRecord=" << can_play_or_record
      << " IsInterrupted=" << is_interrupted_;
  if (is_interrupted_) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Ignoring audio unit update due to interruption.";
    return;
  }
  // An init that failed leaves `audio_is_initialized_` false but its requested flag set, and such
  // a unit must get past this check to be retried.
  if (!audio_is_initialized_ && !record_is_requested_ &&
      !playout_is_requested_) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Ignoring audio unit update due to audio is not initialized.";
    return;
  }
  if (!audio_unit_) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Ignoring audio unit update due to instance not created.";
    return;
  }
  auto session = RTCAudioSession::sharedInstance();
  bool should_start = false;
  bool should_uninitialize = false;
  switch (audio_unit_->GetState()) {
    case VoiceProcessingAudioUnit::kInitRequired:
      IOS_AUDIO_LOG(LS_INFO, kTag) << "VPAU state: InitRequired";
      return;
    case VoiceProcessingAudioUnit::kUninitialized:
      IOS_AUDIO_LOG(LS_INFO, kTag) << "VPAU state: Uninitialized";
      if (!can_play_or_record)
        return;
      IOS_AUDIO_LOG(LS_INFO, kTag)
          << "Initializing audio unit for UpdateAudioUnit";
      // Follows the same rule as InitPlayOrRecord: an already configured session counts if it is
      // active.
      if (!ConfigureAudioSession() && !session->isActive())
        return;
      SetupAudioBuffersForActiveAudioSession();
      if (!audio_unit_->Initialize(
              record_parameters_.sample_rate, record_parameters_.channels,
              playout_parameters_.sample_rate, playout_parameters_.channels)) {
        IOS_AUDIO_LOG(LS_ERROR, kTag) << "Failed to initialize audio unit.";
        return;
      }
      // Without this the stop methods would return early and never release a unit that was
      // initialised here.
      audio_is_initialized_ = true;
      should_start = playout_is_requested_ || record_is_requested_;
      break;
    case VoiceProcessingAudioUnit::kInitialized:
      IOS_AUDIO_LOG(LS_INFO, kTag) << "VPAU state: Initialized";
      // An initialised unit was never started, so it can be uninitialised without a stop.
      if (!can_play_or_record)
        should_uninitialize = true;
      else
        should_start = playout_is_requested_ || record_is_requested_;
      break;
    case VoiceProcessingAudioUnit::kStarted:
      IOS_AUDIO_LOG(LS_INFO, kTag) << "VPAU state: Started";
      if (can_play_or_record)
        return;
      IOS_AUDIO_LOG(LS_INFO, kTag) << "Stopping audio unit for UpdateAudioUnit";
      if (!audio_unit_->Stop()) {
        IOS_AUDIO_LOG(LS_ERROR, kTag) << "Failed to stop audio unit.";
        return;
      }
      should_uninitialize = true;
      break;
  }
  if (should_start) {
    IOS_AUDIO_LOG(LS_INFO, kTag) << "Starting audio unit for UpdateAudioUnit";
    IOS_AUDIO_LOG(LS_INFO, kTag) << "before: " << session->description();
    // Scene and configuration are applied again before the start, as they may have changed while
    // the unit was idle.
    UpdateAudioSessionScene(GetAudioSessionScene(is_publishing_));
    ResetAudioSessionConfiguration();
    IOS_AUDIO_LOG(LS_INFO, kTag) << "after: " << session->description();
    if (audio_unit_->Start() != 0) {
      IOS_AUDIO_LOG(LS_ERROR, kTag) << "Failed to start audio unit.";
      return;
    }
    // The interruption is regarded as over only once the unit has really started; a failed start
    // above leaves the key unchanged.
    IosDb()->SetBool(true, "mic.bInterrupt", false);
    // This path bypasses StartRecording and StartPlayout, so it has to set their flags itself.
    // Otherwise the callbacks would drop the input and play silence on a running unit.
    if (record_is_requested_)
      recording_ = 1;
    if (playout_is_requested_)
      playing_ = 1;
  }
  if (should_uninitialize) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Uninitializing audio unit for UpdateAudioUnit";
    // The unit object itself is kept, so that a later call with permission can initialise and
    // start it again.
    audio_unit_->Uninitialize();
    UnconfigureAudioSession();
  }
}

bool AudioDeviceIOS::ConfigureAudioSession() {
  constexpr const char* kTag = "ConfigureAudioSession";
  IOS_AUDIO_LOG(LS_INFO, kTag) << "Configuring audio session.";
  // False here means that nothing was done, not that the session is unusable; callers therefore
  // also ask isActive().
  if (has_configured_session_) {
    IOS_AUDIO_LOG(LS_WARNING, kTag) << "Audio session already configured.";
    return false;
  }
  auto session = RTCAudioSession::sharedInstance();
  bool success;
  {
    SessionLock lock(session.get());
    success = session->configureWebRTCSession(nullptr);
  }
  if (success) {
    // Set only on success, so that UnconfigureAudioSession undoes exactly one successful
    // configuration.
    has_configured_session_ = true;
    IOS_AUDIO_LOG(LS_INFO, kTag) << "Configured audio session.";
  } else {
    IOS_AUDIO_LOG(LS_INFO, kTag) << "Failed to configure audio session.";
  }
  UpdateSpeakerStats();
  UpdateAudioSessionPortInfo();
  return success;
}

void AudioDeviceIOS::UnconfigureAudioSession() {
  constexpr const char* kTag = "UnconfigureAudioSession";
  IOS_AUDIO_LOG(LS_INFO, kTag) << "Unconfiguring audio session.";
  // Both UpdateAudioUnit and ShutdownPlayOrRecord can get here for the same session, and this
  // check makes the second call harmless.
  if (!has_configured_session_) {
    IOS_AUDIO_LOG(LS_WARNING, kTag) << "Audio session already unconfigured.";
    return;
  }
  auto session = RTCAudioSession::sharedInstance();
  {
    SessionLock lock(session.get());
    session->unconfigureWebRTCSession(nullptr);
  }
  has_configured_session_ = false;
  IOS_AUDIO_LOG(LS_INFO, kTag) << "Unconfigured audio session.";
}

// Replaces the provisional format with the one the active session reports and rebuilds everything
// sized by it. It has to run after the session is configured and before the unit is initialised
// with these parameters.
void AudioDeviceIOS::SetupAudioBuffersForActiveAudioSession() {
  constexpr const char* kTag = "SetupAudioBuffersForActiveAudioSession";
  ENTRY_LOG("SetupAudioBuffersForActiveAudioSession");
  auto session = RTCAudioSession::sharedInstance();
  const double sample_rate = session->sampleRate();
  const double io_buffer_duration = session->IOBufferDuration();
  IOS_AUDIO_LOG(LS_INFO, kTag) << session->description();
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  // A different rate is only logged; the session's actual rate is used from here on.
  if (webrtc_config->sampleRate != sample_rate) {
    IOS_AUDIO_LOG(LS_WARNING, kTag)
        << "Unable to set the preferred sample rate";
  }
  const int rate = static_cast<int>(sample_rate);
  // Adding 0.5 rounds to the nearest frame: 44100 Hz for 0.0058 s is 255.78, which becomes 256
  // where plain truncation would give 255.
  const size_t frames = static_cast<size_t>(rate * io_buffer_duration + 0.5);
  playout_parameters_ = {
      rate, static_cast<size_t>(webrtc_config->outputNumberOfChannels), frames,
      static_cast<size_t>(rate / 100)};
  if (frames == 0 || rate < 1 || playout_parameters_.channels == 0) {
    IOS_AUDIO_LOG(LS_WARNING, kTag)
        << "playout param abnormal, sr:" << rate
        << "ch:" << playout_parameters_.channels << "du:" << io_buffer_duration;
  }
  // One unit serves both directions, so rate and frame count are the same as for playout and only
  // the channel count may differ.
  record_parameters_ = {
      rate, static_cast<size_t>(webrtc_config->inputNumberOfChannels), frames,
      static_cast<size_t>(rate / 100)};
  if (frames == 0 || rate < 1 || record_parameters_.channels == 0) {
    IOS_AUDIO_LOG(LS_WARNING, kTag)
        << "record param abnormal, sr:" << rate
        << "ch:" << record_parameters_.channels << "du:" << io_buffer_duration;
  }
  IOS_AUDIO_LOG(LS_INFO, kTag) << " frames per I/O buffer: " << frames;
  IOS_AUDIO_LOG(LS_INFO, kTag)
      << " bytes per I/O buffer: " << playout_parameters_.channels * 2 * frames;
  // Must come before the new FineAudioBuffer, which reads the channel counts from the device
  // buffer when it is constructed.
  UpdateAudioDevicebuffer();
  fine_audio_buffer_.reset();
  if (audio_device_buffer_) {
    // The capacity is two I/O buffers of 16-bit samples, for example 2048 bytes for 512 mono
    // frames. It is only a starting size, as both sides grow on demand.
    fine_audio_buffer_ = std::make_unique<FineAudioBuffer>(
        audio_device_buffer_, playout_parameters_.sample_rate,
        2 * frames * playout_parameters_.channels * 2);
  }
}

bool AudioDeviceIOS::ResetAudioSessionConfiguration() {
  constexpr const char* kTag = "ResetAudioSessionConfiguration";
  // Only recording needs the configuration renewed; pure playout reports success without touching
  // the session.
  if (!record_is_requested_) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "No need reset audio session configuration.";
    return true;
  }
  auto session = RTCAudioSession::sharedInstance();
  bool ok;
  {
    SessionLock lock(session.get());
    ok = session->resetAudioSessionConfiguration(nullptr);
  }
  if (!ok)
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Failed to reset audio session configuration.";
  return ok;
}

void AudioDeviceIOS::UpdateAudioSessionScene(int32_t scene) {
  ENTRY_LOG("UpdateAudioSessionScene: " << scene);
  auto session = RTCAudioSession::sharedInstance();
  SessionLock lock(session.get());
  session->configureAudioSessionWithScene(scene, nullptr);
}

// Data paths: the unit's I/O thread.

namespace {

// When the first sample of an input buffer was captured, on the process's
// clock: the unit stamps it on the host clock, so its age there is carried
// over (the two are the same clock unless a test installed its own).
std::optional<int64_t> CaptureTimeNs(const platform::AudioTimeStamp* ts) {
  // Without a valid host time the blocks are delivered with no capture time instead of an invented
  // one.
  if (!ts || !(ts->mFlags & platform::kAudioTimeStampHostTimeValid) ||
      ts->mHostTime == 0)
    return std::nullopt;
  // A stamp that is 4 ms old gives the current process time minus 4000000 ns. A stamp ahead of the
  // host clock counts as age 0, so the result never lies in the future.
  const int64_t age_ns = std::max<int64_t>(
      0, rtc::SystemTimeNanos() - static_cast<int64_t>(ts->mHostTime));
  return rtc::TimeNanos() - age_ns;
}

}  // namespace

// The unit only announces that input is ready; the samples are fetched by calling Render into a
// buffer owned by this object, which is why the list passed in is ignored.
platform::OSStatus AudioDeviceIOS::OnDeliverRecordedData(
    platform::AudioUnitRenderActionFlags* flags,
    const platform::AudioTimeStamp* time_stamp,
    uint32_t bus_number,
    uint32_t num_frames,
    platform::AudioBufferList*) {
  ReentryChecker checker(&record_reentry_);
  platform::OSStatus result = 0;
  // Returns success although the input is dropped, because not recording is a normal state while
  // only playout runs.
  if (!recording_ || !checker.acquired())
    return result;
  const size_t bytes = 2 * num_frames * record_parameters_.channels;
  // Grows by at least half its capacity; the old bytes are not kept.
  record_audio_size_ = 0;
  if (bytes > record_audio_buffer_.size()) {
    // Allocates only when a callback is larger than any room so far. A fresh vector is swapped in
    // because the old contents need not be copied.
    std::vector<int8_t> grown(std::max(
        bytes, record_audio_buffer_.size() + record_audio_buffer_.size() / 2));
    record_audio_buffer_.swap(grown);
  }
  record_audio_size_ = bytes;
  platform::AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels =
      static_cast<uint32_t>(record_parameters_.channels);
  list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(bytes);
  // The list only borrows the storage, so the vector must not be resized between this line and the
  // end of Render.
  list.mBuffers[0].mData = record_audio_buffer_.data();
  result =
      audio_unit_->Render(flags, time_stamp, bus_number, num_frames, &list);
  if (result != 0) {
    IOS_AUDIO_LOG(LS_ERROR, "OnDeliverRecordedData")
        << "Failed to render audio.";
    return result;
  }
  // Absent if no device buffer was attached when the session was set up.
  if (fine_audio_buffer_) {
    fine_audio_buffer_->PushRecordedData(
        bytes ? record_audio_buffer_.data() : nullptr, bytes,
        kFixedPlayoutDelayEstimate, kFixedRecordDelayEstimate,
        CaptureTimeNs(time_stamp));
  }
  return result;
}

// Fills the unit's output buffer, or clears it if there is nothing valid to play, and watches the
// time between callbacks for gaps. It returns 0 on every path.
platform::OSStatus AudioDeviceIOS::OnGetPlayoutData(
    platform::AudioUnitRenderActionFlags* flags,
    const platform::AudioTimeStamp* time_stamp,
    uint32_t,
    uint32_t num_frames,
    platform::AudioBufferList* io_data) {
  ReentryChecker checker(&playout_reentry_);
  platform::AudioBuffer& buffer = io_data->mBuffers[0];
  // Two bytes per sample: 512 mono frames must come as 1024 bytes.
  const size_t expected = num_frames * 2 * playout_parameters_.channels;
  const bool size_ok = buffer.mDataByteSize == expected;
  if (!size_ok) {
    IOS_AUDIO_LOG(LS_WARNING, "OnGetPlayoutData")
        << "AudioBuffer size check failed, playout_channels:"
        << playout_parameters_.channels
        << "mNumberChannels:" << buffer.mNumberChannels;
  }
  buffer.mNumberChannels = static_cast<uint32_t>(playout_parameters_.channels);
  // A buffer of the wrong size gets silence: filling it from 10 ms blocks
  // of another layout would misplace samples.
  if (!playing_ || !checker.acquired() || !size_ok) {
    *flags |= platform::kAudioUnitRenderAction_OutputIsSilence;
    if (buffer.mData)
      memset(buffer.mData, 0, buffer.mDataByteSize);
    return 0;
  }
  // Counts only callbacks that play real data, since StopPlayout divides this number by the
  // glitches found.
  ++num_playout_callbacks_;
  const int64_t now = rtc::TimeMillis();
  // If the sample time equals one buffer's frame count, the stream has barely begun and the last
  // callback time may belong to an earlier run, so the gap is not judged.
  if (time_stamp->mSampleTime != static_cast<double>(num_frames)) {
    const int64_t delta = now - last_playout_time_;
    const double buffer_ms =
        playout_parameters_.sample_rate
            ? playout_parameters_.frames_per_buffer /
                  (playout_parameters_.sample_rate / 1000.0)
            : 0;
    // With 512 frames at 48000 Hz a buffer lasts 10.67 ms and the threshold is 17 ms, so a gap of
    // 18 ms is the first to be reported.
    const int64_t threshold = static_cast<int64_t>(1.6 * buffer_ms);
    if (delta > threshold) {
      char line[160];
      snprintf(line, sizeof(line),
               "Possible playout audio glitch detected.\n  Time since last "
               "OnGetPlayoutData was %lld ms.\n",
               static_cast<long long>(delta));
      IOS_AUDIO_LOG(LS_WARNING, "OnGetPlayoutData") << line;
      // For ordinary buffer sizes a gap above 120 ms is logged but not counted as a glitch;
      // shorter ones above the threshold are posted.
      if (threshold < 120 && delta > 120) {
        IOS_AUDIO_LOG(LS_INFO, "OnGetPlayoutData")
            << "Glitch warning is ignored. Probably caused by device switch.";
      } else if (thread_) {
        // Only posts from here, so that the I/O thread does not do the follow-up work itself.
        thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnGetPlayoutData"), this,
                      kMessagePlayoutGlitchDetected);
      }
    }
  }
  // Updated after the comparison, which needs the previous callback's time.
  last_playout_time_ = now;
  if (fine_audio_buffer_) {
    fine_audio_buffer_->PullPlayoutData(
        buffer.mDataByteSize ? static_cast<int8_t*>(buffer.mData) : nullptr,
        buffer.mDataByteSize);
  } else if (buffer.mData) {
    // With no source of data the buffer is cleared, so that whatever it held before is not played.
    memset(buffer.mData, 0, buffer.mDataByteSize);
  }
  return 0;
}

}  // namespace webrtc
