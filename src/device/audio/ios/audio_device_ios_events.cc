// Session events, resets and speaker controls of the platform audio device.
#include <stdio.h>

#include <cmath>
#include <limits>

#include "base/rtc_base/location.h"
#include "base/rtc_base/messagequeue.h"
#include "base/rtc_base/property_database.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/ios/audio_device_ios.h"
#include "device/audio/ios/ios_audio_log.h"
#include "device/audio/ios/rtc_audio_session.h"
#include "device/audio/ios/rtc_audio_session_configuration.h"

namespace webrtc {

namespace {

// The text is pasted in after <<, so a call may pass a whole stream chain, such as a string
// followed by << type. The caller adds the semicolon.
#define ENTRY_LOG(text) RTC_LOG(LS_INFO) << "AudioDeviceIOS::" << text

rtc::PropertyDatabase* EventsDb() {
  return rtc::PropertyDatabase::Instance();
}

// Holds the session's configuration lock for one scope. It keeps a raw pointer, so the caller's
// session handle must be declared before the lock and outlive it.
class EventsSessionLock {
 public:
  explicit EventsSessionLock(RTCAudioSession* session) : session_(session) {
    session_->lockForConfiguration();
  }
  ~EventsSessionLock() { session_->unlockForConfiguration(); }

 private:
  RTCAudioSession* const session_;
};

// Device events raised here, as the device buffer numbers them.
constexpr int kEventRouteChanged = 16;
// HandleDeviceChange sends this after kEventRouteChanged; a plain route change sends just the
// latter.
constexpr int kEventDeviceChanged = 15;
constexpr int kEventInterruptionBegin = 19;
constexpr int kEventInterruptionEnd = 20;

// Turns a port type into the number stored in the property database: 0 built-in microphone, 1
// Bluetooth, 2 USB, 3 wired headset, 4 receiver, 5 speaker. Some types count in one direction
// only, so a headset microphone listed as an output is not matched. An unmatched type returns
// previous, which lets the number of an earlier port stand.
int PortType(const std::string& type, bool input, int previous) {
  using namespace platform;  // NOLINT: port type names
  if (input && type == kAudioSessionPortBuiltInMic)
    return 0;
  if (type == kAudioSessionPortBluetoothA2DP ||
      type == kAudioSessionPortBluetoothLE ||
      type == kAudioSessionPortBluetoothHFP)
    return 1;
  if (type == kAudioSessionPortUSBAudio)
    return 2;
  if ((input && type == kAudioSessionPortHeadsetMic) ||
      (!input && type == kAudioSessionPortHeadphones))
    return 3;
  if (!input && type == kAudioSessionPortBuiltInReceiver)
    return 4;
  if (!input && type == kAudioSessionPortBuiltInSpeaker)
    return 5;
  return previous;
}

}  // namespace

// Observer operations: any thread.

void AudioDeviceIOS::OnInterruptionBegin() {
  ENTRY_LOG("OnInterruptionBegin");
  // Only queues the work. The handlers run later on thread_, so that state such as is_interrupted_
  // is not changed on the observer's thread.
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnInterruptionBegin"), this,
                kMessageInterruptionBegin);
}

void AudioDeviceIOS::OnInterruptionEnd() {
  ENTRY_LOG("OnInterruptionEnd");
  // While mic.bInterrupt is set, the end is handled 1000 ms later instead of at once. BeginReset
  // comes through here too, when it finds the flag set and has to recover.
  if (!EventsDb()->GetBool(true, "mic.bInterrupt", false)) {
    thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnInterruptionEnd"), this,
                  kMessageInterruptionEnd);
  } else {
    IOS_AUDIO_LOG(LS_INFO, "OnInterruptionEnd")
        << "Did not received Interruption ended notification, wait 1000ms. ";
    thread_->PostDelayed(RTC_FROM_HERE_WITH_FUNCTION("OnInterruptionEnd"), 1000,
                         this, kMessageInterruptionEnd);
  }
}

void AudioDeviceIOS::OnValidRouteChange(int32_t route_type) {
  // The allocated data travels with the message and is deleted in OnMessage once the handler has
  // run.
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnValidRouteChange"), this,
                kMessageValidRouteChange,
                new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnDeviceChange(int32_t route_type) {
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnDeviceChange"), this,
                kMessageDeviceChange,
                new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnCanPlayOrRecordChange(bool can_play_or_record) {
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnCanPlayOrRecordChange"), this,
                kMessageCanPlayOrRecordChange,
                new rtc::TypedMessageData<bool>(can_play_or_record));
}

void AudioDeviceIOS::OnChangedOutputVolume() {
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnChangedOutputVolume"), this,
                kMessageOutputVolumeChange);
}

void AudioDeviceIOS::OnRouteConfigurationChange(int32_t route_type) {
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnRouteConfigurationChange"), this,
                kMessageRouteConfigurationChange,
                new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnMediaServerReset() {
  thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("OnMediaServerReset"), this,
                kMessageMediaServerReset);
}

void AudioDeviceIOS::OnMessage(rtc::Message* msg) {
  // The casts below are unchecked, so each has to name the type that the matching observer call
  // allocated.
  switch (msg->message_id) {
    case kMessageInterruptionBegin:
      HandleInterruptionBegin();
      break;
    case kMessageInterruptionEnd:
      HandleInterruptionEnd();
      break;
    case kMessageValidRouteChange:
      HandleValidRouteChange(
          static_cast<rtc::TypedMessageData<int>*>(msg->pdata)->data());
      break;
    case kMessageDeviceChange:
      HandleDeviceChange(
          static_cast<rtc::TypedMessageData<int>*>(msg->pdata)->data());
      break;
    case kMessageCanPlayOrRecordChange:
      HandleCanPlayOrRecordChange(
          static_cast<rtc::TypedMessageData<bool>*>(msg->pdata)->data());
      break;
    case kMessagePlayoutGlitchDetected:
      HandlePlayoutGlitchDetected();
      break;
    case kMessageOutputVolumeChange:
      HandleOutputVolumeChange();
      break;
    case kMessageRouteConfigurationChange:
      HandleRouteConfigurationChange(
          static_cast<rtc::TypedMessageData<int>*>(msg->pdata)->data());
      break;
    case kMessageMediaServerReset:
      HandleMediaServerReset();
      break;
    default:
      break;
  }
  // Deleting null does nothing, so messages without data need no special case. The pointer is
  // cleared so that it cannot be deleted twice through the message.
  delete msg->pdata;
  msg->pdata = nullptr;
}

// Handlers: the device thread.

void AudioDeviceIOS::HandleInterruptionBegin() {
  IOS_AUDIO_LOG(LS_INFO, "HandleInterruptionBegin")
      << "Interruption begin. IsInterrupted changed from " << is_interrupted_
      << " to 1.";
  if (audio_unit_ &&
      audio_unit_->GetState() == VoiceProcessingAudioUnit::kStarted) {
    IOS_AUDIO_LOG(LS_INFO, "HandleInterruptionBegin")
        << "Stopping the audio unit due to interruption begin.";
    if (!audio_unit_->Stop()) {
      IOS_AUDIO_LOG(LS_ERROR, "HandleInterruptionBegin")
          << "Failed to stop the audio unit for interruption begin.";
    }
  }
  // Set even if Stop failed: until the interruption ends, glitches, sample rate changes and resets
  // are held back because of it.
  is_interrupted_ = true;
  if (audio_device_buffer_)
    audio_device_buffer_->EmitDeviceEvent(kEventInterruptionBegin, 0, 0);
}

void AudioDeviceIOS::HandleInterruptionEnd() {
  IOS_AUDIO_LOG(LS_INFO, "HandleInterruptionEnd")
      << "Interruption ended. IsInterrupted changed from " << is_interrupted_
      << " to 0. Updating audio unit state.";
  is_interrupted_ = false;
  UpdateAudioUnit(RTCAudioSession::sharedInstance()->canPlayOrRecord());
  if (audio_device_buffer_)
    audio_device_buffer_->EmitDeviceEvent(kEventInterruptionEnd, 0, 0);
}

void AudioDeviceIOS::HandleCanPlayOrRecordChange(bool can_play_or_record) {
  IOS_AUDIO_LOG(LS_INFO, "HandleCanPlayOrRecordChange")
      << "Handling CanPlayOrRecord change to: " << can_play_or_record;
  UpdateAudioUnit(can_play_or_record);
}

void AudioDeviceIOS::NotifyRouteType(int32_t route_type) {
  if (route_type != last_route_type_ && event_listener_) {
    event_listener_->OnAudioDeviceChanged(route_type);
    event_listener_->IOSAudioRouteChangeCallback(route_type);
  }
  // Stored even without a listener, so one that is added later hears nothing until the route
  // changes again.
  last_route_type_ = route_type;
}

void AudioDeviceIOS::HandleValidRouteChange(int32_t route_type) {
  const int64_t t0 = rtc::TimeMillis();
  UpdateAudioSessionPortInfo();
  auto session = RTCAudioSession::sharedInstance();
  IOS_AUDIO_LOG(LS_INFO, "HandleValidRouteChange") << session->description();
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  // A one-shot flag: it suppresses a single event, while the port information, sample rate and
  // listener are still handled.
  if (ignore_next_route_change_) {
    ignore_next_route_change_ = false;
  } else if (audio_device_buffer_) {
    audio_device_buffer_->EmitDeviceEvent(kEventRouteChanged, 0,
                                          rtc::TimeMillis() - t0);
  }
  NotifyRouteType(route_type);
}

void AudioDeviceIOS::HandleDeviceChange(int32_t route_type) {
  const int64_t t0 = rtc::TimeMillis();
  UpdateAudioSessionPortInfo();
  auto session = RTCAudioSession::sharedInstance();
  IOS_AUDIO_LOG(LS_INFO, "HandleDeviceChange") << session->description();
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  if (audio_device_buffer_) {
    // Taken once, before a possible reset, so both events carry the same figure and the reset is
    // not counted in it.
    const int64_t cost = rtc::TimeMillis() - t0;
    audio_device_buffer_->EmitDeviceEvent(kEventRouteChanged, 0, cost);
    audio_device_buffer_->EmitDeviceEvent(kEventDeviceChanged, 0, cost);
  }
  // Recording is reset on each device change while the high-quality headset mode applies, and once
  // more when it ends; wired_headset_high_quality_ remembers the mode for that last reset. Changes
  // outside the mode cause no reset here.
  if (UseHighQualityWiredHeadset()) {
    wired_headset_high_quality_ = true;
    ResetRecording();
  } else if (wired_headset_high_quality_) {
    wired_headset_high_quality_ = false;
    ResetRecording();
  }
  NotifyRouteType(route_type);
}

void AudioDeviceIOS::HandleRouteConfigurationChange(int32_t route_type) {
  IOS_AUDIO_LOG(LS_INFO, "HandleRouteConfigurationChange")
      << "Route Configuration change detected.";
  UpdateSpeakerStats();
  NotifyRouteType(route_type);
}

void AudioDeviceIOS::HandleMediaServerReset() {
  IOS_AUDIO_LOG(LS_INFO, "HandleMediaServerReset")
      << "Media Server reset detected.";
  // ResetRecording also restarts playout that was running, so one call covers both directions. An
  // idle device is left alone.
  if (recording_)
    ResetRecording();
  else if (playing_)
    ResetPlayout();
}

void AudioDeviceIOS::HandleOutputVolumeChange() {
  IOS_AUDIO_LOG(LS_INFO, "HandleOutputVolumeChange")
      << "Output volume change detected.";
  last_output_volume_change_time_ = rtc::TimeMillis();
  UpdateMediaVolume();
}

void AudioDeviceIOS::HandlePlayoutGlitchDetected() {
  constexpr const char* kTag = "HandlePlayoutGlitchDetected";
  if (is_interrupted_) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Ignoring audio glitch due to interruption.";
    return;
  }
  // A time of zero means there is no volume change to consider. After a change at 10000 ms, a
  // glitch at 11500 is ignored and one at 12000 is counted.
  if (last_output_volume_change_time_ > 0 &&
      rtc::TimeMillis() - last_output_volume_change_time_ < 2000) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Ignoring audio glitch due to recent output volume change.";
    return;
  }
  ++num_detected_playout_glitches_;
  IOS_AUDIO_LOG(LS_INFO, kTag) << "Number of detected playout glitches: "
                               << num_detected_playout_glitches_;
  RTCAudioSession::sharedInstance()->notifyDidDetectPlayoutGlitch(
      num_detected_playout_glitches_);
}

// Brings the audio unit in line with the session's current rate and buffer size by stopping,
// uninitialising, initialising and restarting it, and skips this when both already match. The
// sample_rate argument goes into log lines alone; the decision uses the values read from the
// session.
void AudioDeviceIOS::HandleSampleRateChange(float sample_rate) {
  constexpr const char* kTag = "HandleSampleRateChange";
  char line[256];
  snprintf(line, sizeof(line), "Handling sample rate change to %f.",
           static_cast<double>(sample_rate));
  IOS_AUDIO_LOG(LS_INFO, kTag) << line;
  if (is_interrupted_) {
    snprintf(line, sizeof(line),
             "Ignoring sample rate change to %f due to interruption.",
             static_cast<double>(sample_rate));
    IOS_AUDIO_LOG(LS_INFO, kTag) << line;
    return;
  }
  // With no initialised unit there is nothing to rebuild; a pending start request gets another try
  // instead. The < relies on the earlier states having smaller values.
  if (!audio_unit_ ||
      audio_unit_->GetState() < VoiceProcessingAudioUnit::kInitialized) {
    if (record_is_requested_ || playout_is_requested_)
      UpdateAudioUnit(true);
    return;
  }
  UpdateSpeakerStats();
  // Runs before the session is queried, so that s and d are the values in force after it.
  ResetAudioSessionConfiguration();
  auto session = RTCAudioSession::sharedInstance();
  const double s = session->sampleRate();
  const double d = session->IOBufferDuration();
  // Rounds to the nearest frame instead of cutting off: 44100 * 0.0116 is 511.56, which gives 512
  // and not 511.
  const size_t session_frames = static_cast<size_t>(s * d + 0.5);
  snprintf(line, sizeof(line),
           "Handling playout sample rate change to: %f\n  Session sample rate: "
           "%f frames_per_buffer: %lu\n  ADM sample rate: %f "
           "frames_per_buffer: %lu",
           static_cast<double>(sample_rate), s,
           static_cast<unsigned long>(session_frames),
           static_cast<double>(playout_parameters_.sample_rate),
           static_cast<unsigned long>(playout_parameters_.frames_per_buffer));
  IOS_AUDIO_LOG(LS_INFO, kTag) << line;
  const double eps = std::numeric_limits<double>::epsilon();
  // Rate and frame count must both match. A buffer that goes from 480 to 960 frames at 48000 Hz
  // still needs a rebuild. At such rates the epsilon amounts to exact equality.
  if (playout_parameters_.frames_per_buffer == session_frames &&
      std::fabs(playout_parameters_.sample_rate - s) <= eps) {
    IOS_AUDIO_LOG(LS_INFO, kTag)
        << "Ignoring sample rate change since audio parameters are intact.";
    return;
  }
  IOS_AUDIO_LOG(LS_INFO, kTag)
      << "Stopping and uninitializing audio unit to adjust buffers.";
  bool restart = false;
  if (audio_unit_->GetState() == VoiceProcessingAudioUnit::kStarted) {
    audio_unit_->Stop();
    restart = true;
  }
  // The state is read again because Stop may have changed it. A unit that was only initialised
  // comes straight here and is not started at the end, as restart stays false.
  if (audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized)
    audio_unit_->Uninitialize();
  // Has to come before Initialize, which takes the parameters. The resulting rate is compared with
  // s again, but a difference is logged and not treated as a failure.
  SetupAudioBuffersForActiveAudioSession();
  if (std::fabs(playout_parameters_.sample_rate - s) > eps) {
    snprintf(line, sizeof(line),
             "Sample rate is tampered! before: %f, after: %f", s,
             static_cast<double>(playout_parameters_.sample_rate));
    IOS_AUDIO_LOG(LS_WARNING, kTag) << line;
  }
  if (!audio_unit_->Initialize(
          record_parameters_.sample_rate, record_parameters_.channels,
          playout_parameters_.sample_rate, playout_parameters_.channels)) {
    snprintf(line, sizeof(line),
             "Failed to initialize the audio unit with sample rate: %f",
             static_cast<double>(playout_parameters_.sample_rate));
    IOS_AUDIO_LOG(LS_ERROR, kTag) << line;
    return;
  }
  // Start reports success as 0, unlike Initialize and Stop, which return true.
  if (restart && audio_unit_->Start() != 0) {
    snprintf(line, sizeof(line),
             "Failed to start audio unit with sample rate: %f",
             static_cast<double>(playout_parameters_.sample_rate));
    IOS_AUDIO_LOG(LS_ERROR, kTag) << line;
    return;
  }
  IOS_AUDIO_LOG(LS_INFO, kTag) << "Successfully handled sample rate change.";
}

void AudioDeviceIOS::UpdateAudioSessionPortInfo() {
  const auto route = platform::AudioSession::SharedInstance()->currentRoute();
  int mic_type = 0;
  std::string mic_name;
  // The last port gives the name, and the last recognised port gives the number. A route without
  // inputs stores 0 and an empty name.
  for (const auto& port : route.inputs) {
    mic_type = PortType(port.type, true, mic_type);
    mic_name = port.name;
    IOS_AUDIO_LOG(LS_INFO, "UpdateAudioSessionPortInfo")
        << "CurrentPort type:" << mic_type << " , " << port.type << ", "
        << port.name << ", isMicrophone: 1";
  }
  int speaker_type = 0;
  std::string speaker_name;
  for (const auto& port : route.outputs) {
    speaker_type = PortType(port.type, false, speaker_type);
    speaker_name = port.name;
    IOS_AUDIO_LOG(LS_INFO, "UpdateAudioSessionPortInfo")
        << "CurrentPort type:" << speaker_type << ", " << port.type << ", "
        << port.name << ", isMicrophone: 0";
  }
  EventsDb()->SetInt(true, "mic.iPortType", mic_type);
  EventsDb()->SetString(true, "mic.sPortName", mic_name);
  EventsDb()->SetInt(true, "speaker.iPortType", speaker_type);
  EventsDb()->SetString(true, "speaker.sPortName", speaker_name);
}

void AudioDeviceIOS::UpdateMediaVolume() {
  // The threshold below gets one chance: the flag is set on the first call even if no volume is
  // changed.
  const bool first = !media_volume_adjusted_;
  media_volume_adjusted_ = true;
  const int threshold = config_.min_volume_threshold;
  auto* session = platform::AudioSession::SharedInstance();
  const bool voice_chat =
      session->mode() == platform::kAudioSessionModeVoiceChat;
  const float volume = session->outputVolume();
  int target;
  // A threshold of 3 with the volume at 0.2 gives target 3, so the slider goes to 0.3. Values
  // outside 1 to 10 switch this off, and voice chat mode is left out.
  if (first && threshold >= 1 && threshold <= 10 && !voice_chat &&
      volume < threshold * 0.1f) {
    target = threshold;
  } else {
    // Otherwise the volume is lifted just from near silence: with calibration enabled, 0.05
    // becomes 0.1, while 0.1 and above stay as they are.
    if (!config_.enable_volume_calibration)
      return;
    if (session->outputVolume() >= 0.1f)
      return;
    target = 1;
  }
  IOS_AUDIO_LOG(LS_INFO, "UpdateMediaVolume")
      << "Update media volume to: " << target;
  session->SetMediaVolumeSlider(target * 0.1f);
}

// False as soon as one output is Bluetooth, USB or headphones, so the speaker functions that ask
// first do not pull sound away from an attached device. A route with no outputs counts as
// changeable.
bool AudioDeviceIOS::CanChangeSpeakerStats() const {
  using namespace platform;  // NOLINT: port type names
  for (const auto& port :
       AudioSession::SharedInstance()->currentRoute().outputs) {
    if (port.type == kAudioSessionPortBluetoothA2DP ||
        port.type == kAudioSessionPortBluetoothLE ||
        port.type == kAudioSessionPortBluetoothHFP ||
        port.type == kAudioSessionPortUSBAudio ||
        port.type == kAudioSessionPortHeadphones) {
      IOS_AUDIO_LOG(LS_INFO, "CanChangeSpeakerStats")
          << "CanChangeSpeakerStats type:" << port.type << ", " << port.name
          << ", ret=1 ";
      return false;
    }
  }
  return true;
}

// Moves the session to loudspeaker_target_ if it differs, after a route, sample rate or reset step
// that may have changed it. Both status calls are virtual, so under the adapter with a virtual
// player they do not touch the session.
void AudioDeviceIOS::UpdateSpeakerStats() {
  if (!CanChangeSpeakerStats())
    return;
  bool current = false;
  GetLoudspeakerStatus(&current);
  IOS_AUDIO_LOG(LS_INFO, "UpdateSpeakerStats")
      << "UpdateSpeakerStats target:" << loudspeaker_target_
      << " current:" << current << ",";
  if (current != loudspeaker_target_)
    SetLoudspeakerStatus(loudspeaker_target_);
}

// Controls.

int32_t AudioDeviceIOS::SetLoudspeakerStatus(bool enable) {
  ENTRY_LOG("SetLoudspeakerStatus(" << enable << ")");
  // Stored before the session is asked and kept if that fails, so UpdateSpeakerStats can try again
  // later.
  loudspeaker_target_ = enable;
  auto session = RTCAudioSession::sharedInstance();
  bool ok;
  {
    EventsSessionLock lock(session.get());
    ok = session->enableSpeaker(enable);
  }
  if (enable) {
    IOS_AUDIO_LOG(LS_INFO, "SetLoudspeakerStatus")
        << "[audio]:when handle data source was changed, we will reinit the "
           "vantel aec.";
  }
  return ok ? 0 : -1;
}

int32_t AudioDeviceIOS::GetLoudspeakerStatus(bool* enabled) const {
  ENTRY_LOG("GetLoudspeakerStatus");
  *enabled = RTCAudioSession::sharedInstance()->isSpeakerEnabled();
  return 0;
}

int32_t AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  ENTRY_LOG("SetDefaultAudioRouteToSpeakerphone - " << enable);
  // Only notes the wish; the session changes at the next UpdateSpeakerStats that finds a
  // difference.
  loudspeaker_target_ = enable;
  return 0;
}

int32_t AudioDeviceIOS::EnableSpeakerphone(bool enable) {
  if (!CanChangeSpeakerStats())
    return 0;
  return SetLoudspeakerStatus(enable);
}

int32_t AudioDeviceIOS::ResetSpeakerphone(bool enable) {
  if (!CanChangeSpeakerStats())
    return 0;
  auto session = RTCAudioSession::sharedInstance();
  EventsSessionLock lock(session.get());
  // Leaves loudspeaker_target_ alone, so a later UpdateSpeakerStats still works toward the earlier
  // target.
  return session->resetSpeaker(enable) ? 0 : -1;
}

int32_t AudioDeviceIOS::SetAudioSessionOperationRestriction(
    uint32_t restriction) {
  const int32_t value = static_cast<int32_t>(restriction);
  ENTRY_LOG("SetAudioSessionOperationRestriction - " << value);
  // The cast turns values from 0x80000000 upward negative, so this refuses the upper half of the
  // unsigned range.
  if (value < 0) {
    RTC_LOG(LS_ERROR) << "SetAudioSessionOperationRestriction"
                      << ": restriction beyond boundary";
    return -1;
  }
  return RTCAudioSession::sharedInstance()->setAudioSessionOperationRestriction(
      restriction);
}

int32_t AudioDeviceIOS::SetDeviceVolumeType(int32_t type) {
  ENTRY_LOG("SetDeviceVolumeType - " << type);
  if (type == device_volume_type_)
    return 0;
  // Stored before the reset so the restarted device can use it. On an idle device ResetRecording
  // returns 0 and the type is simply kept.
  device_volume_type_ = type;
  return ResetRecording();
}

// Common first half of both resets. True means that the device has been stopped, was_playing and
// was_recording hold what ran before, and the caller must initialise it again, clear is_resetting_
// and, if that worked, call FinishReset. False means nothing was stopped, because the device was
// idle or an interruption stands in the way; the callers then return 0.
bool AudioDeviceIOS::BeginReset(const char* name,
                                bool* was_playing,
                                bool* was_recording) {
  ENTRY_LOG("AudioDeviceIOS::" << name << " play:" << playing_.load()
                               << " record:" << recording_.load());
  if (!playing_ && !recording_)
    return false;
  // A set flag stands for an interruption whose end was not reported. The end is posted here, and
  // its handler updates the unit after the 1000 ms delay; no reset follows.
  if (EventsDb()->GetBool(true, "mic.bInterrupt", false)) {
    ENTRY_LOG("AudioDeviceIOS::" << name
                                 << ", did not received interruption "
                                    "end notification, try to recover. ");
    OnInterruptionEnd();
    return false;
  }
  if (is_interrupted_) {
    RTC_LOG(LS_WARNING) << "AudioDeviceIOS::" << name
                        << ", Current is interrupt, skip reset";
    return false;
  }
  ENTRY_LOG("AudioDeviceIOS::" << name << " begin...");
  *was_playing = playing_;
  *was_recording = recording_;
  // What was running has been copied by now, ahead of the stops below. The callers clear this flag
  // right after their Init call, whether or not that worked.
  is_resetting_ = 1;
  StopPlayout();
  StopRecording();
  // Raised again after the stops, so that code such as HandleSampleRateChange still sees a start
  // as wanted while the unit is down.
  if (*was_playing)
    playout_is_requested_ = 1;
  if (*was_recording)
    record_is_requested_ = 1;
  return true;
}

int32_t AudioDeviceIOS::FinishReset(const char* name,
                                    bool was_playing,
                                    int32_t record_rc) {
  // Recording, if it ran, has been started by the caller, so playout comes second in both resets.
  const int32_t play_rc = was_playing ? StartPlayout() : 0;
  UpdateSpeakerStats();
  ENTRY_LOG("AudioDeviceIOS::" << name << " end...record_rc:" << record_rc
                               << " play_rc:" << play_rc);
  return (record_rc != 0 || play_rc != 0) ? -1 : 0;
}

int32_t AudioDeviceIOS::ResetRecording() {
  bool was_playing = false, was_recording = false;
  if (!BeginReset("ResetRecording", &was_playing, &was_recording))
    return 0;
  // Called even if only playout was running; FinishReset then starts playout on the device set up
  // here.
  const int32_t init_rc = InitRecording();
  is_resetting_ = 0;
  if (init_rc != 0) {
    // The device is down now: say so instead of reporting success.
    ENTRY_LOG("ResetRecording fail end...");
    return -1;
  }
  const int32_t record_rc = was_recording ? StartRecording() : 0;
  return FinishReset("ResetRecording", was_playing, record_rc);
}

int32_t AudioDeviceIOS::ResetPlayout() {
  bool was_playing = false, was_recording = false;
  if (!BeginReset("ResetPlayout", &was_playing, &was_recording))
    return 0;
  // Cleared after BeginReset agreed, so an abandoned reset leaves the last error code in place.
  EventsDb()->SetInt(true, "speaker.iErrorCode", 0);
  int32_t record_rc = 0;
  if (was_recording) {
    // One Init call serves both directions: playout that was running is started in FinishReset
    // without a separate InitPlayout.
    const int32_t rc = InitRecording();
    is_resetting_ = 0;
    if (rc != 0) {
      ENTRY_LOG("ResetPlayout InitRecording failed:" << rc);
      return -1;
    }
    record_rc = StartRecording();
  } else {
    // BeginReset returned true, so something was running; without recording that was playout.
    const int32_t rc = InitPlayout();
    is_resetting_ = 0;
    if (rc != 0) {
      ENTRY_LOG("ResetPlayout InitPlayout failed:" << rc);
      return -1;
    }
  }
  return FinishReset("ResetPlayout", was_playing, record_rc);
}

}  // namespace webrtc
