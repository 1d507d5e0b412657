/*
 * Wraps one platform I/O audio unit and moves it through the states kInitRequired, kUninitialized,
 * kInitialized and kStarted. Init() creates and wires the unit, Initialize() sets the stream
 * formats and readies it, Start() runs it, and Stop() and Uninitialize() step back down. While it
 * runs, the platform calls two static functions that forward recorded and playout requests to the
 * observer. EnableInput() rebuilds the unit and climbs back to the state it had, using the flags
 * and formats kept in the members. Failures are logged and returned, and state_ moves only after
 * the platform call has succeeded.
 */
#include "device/audio/ios/voice_processing_audio_unit.h"

#include <stdio.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "device/audio/ios/ios_audio_log.h"

namespace webrtc {

using namespace platform;  // NOLINT: the platform's audio unit calls

namespace {

// The I/O element numbers: 1 carries the microphone, 0 the speaker.
constexpr uint32_t kInputBus = 1;
constexpr uint32_t kOutputBus = 0;
// With 100 ms between tries, five attempts mean four pauses, so Initialize() can block its caller
// for about 400 ms before giving up.
constexpr int kMaxInitializeAttempts = 5;

void UnitSleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
// Shared by every instance in the process, so a replacement affects all units until it is put
// back.
VoiceProcessingAudioUnit::SleepFn g_sleep = UnitSleepMs;

}  // namespace

// Returns the function used before, so a test can restore it; passing null brings back the real
// sleep.
VoiceProcessingAudioUnit::SleepFn VoiceProcessingAudioUnit::SetSleepForTesting(
    SleepFn fn) {
  SleepFn old = g_sleep;
  g_sleep = fn ? fn : UnitSleepMs;
  return old;
}

// Creates no platform unit; Init() has to succeed before the other calls can do anything useful.
VoiceProcessingAudioUnit::VoiceProcessingAudioUnit(
    VoiceProcessingAudioUnitObserver* observer)
    : observer_(observer) {}

VoiceProcessingAudioUnit::~VoiceProcessingAudioUnit() {
  DisposeAudioUnit();
}

// Runs on every Init(), so a changed use_voice_processing_unit_ takes effect when the unit is
// re-created.
void VoiceProcessingAudioUnit::SetupComponentDescription() {
  desc_.componentType = kAudioUnitType_Output;
  if (use_voice_processing_unit_) {
    desc_.componentSubType = kAudioUnitSubType_VoiceProcessingIO;
    IOS_AUDIO_LOG(LS_INFO, "Init_audiounit")
        << "[audio]:audio_unit use kAudioUnitSubType_VoiceProcessingIO.";
  } else {
    desc_.componentSubType = kAudioUnitSubType_RemoteIO;
    IOS_AUDIO_LOG(LS_INFO, "Init_audiounit")
        << "[audio]:audio_unit use kAudioUnitSubType_RemoteIO.";
  }
  desc_.componentManufacturer = kAudioUnitManufacturer_Apple;
  desc_.componentFlags = 0;
  desc_.componentFlagsMask = 0;
}

// Registers the playout callback with `this` as its context. The platform keeps that raw address,
// so the object must stay in place for as long as the unit exists.
bool VoiceProcessingAudioUnit::SetRenderCallback() {
  AURenderCallbackStruct render_callback{OnGetPlayoutData, this};
  OSStatus result = AudioUnitSetProperty(
      unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
      kOutputBus, &render_callback, sizeof(render_callback));
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Set_mixer_inputcallback")
        << "Failed to specify the render callback on the output bus. Error="
        << result << ".";
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << "Failed to Initialize processingGraph. Error=" << result << ".";
    return false;
  }
  return true;
}

// Creates the unit and sets the properties that have to be in place before it is initialized. Once
// the instance exists, any failing step disposes of it, so the caller never gets a half-configured
// unit and may call Init() again.
bool VoiceProcessingAudioUnit::Init() {
  SetupComponentDescription();
  AudioComponent component = AudioComponentFindNext(nullptr, &desc_);
  // A component that isn't found is turned into an error code, so both failures share the path
  // below.
  OSStatus result = component ? AudioComponentInstanceNew(component, &unit_)
                              : kAudio_ParamError;
  if (result != noErr) {
    // Cleared explicitly, because the other methods use a null unit_ as the sign that there is
    // nothing to work on.
    unit_ = nullptr;
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << "AudioComponentInstanceNew failed. Error=" << result << ".";
    return false;
  }

  // Input is switched on or off explicitly, because the platform's I/O units leave it disabled by
  // default on some subtypes.
  uint32_t enable_input = enable_input_ ? 1 : 0;
  result = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO,
                                kAudioUnitScope_Input, kInputBus, &enable_input,
                                sizeof(enable_input));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << "Failed to enable input on input scope of input element. Error="
        << result << ".";
    return false;
  }
  uint32_t enable_output = 1;
  result = AudioUnitSetProperty(unit_, kAudioOutputUnitProperty_EnableIO,
                                kAudioUnitScope_Output, kOutputBus,
                                &enable_output, sizeof(enable_output));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << "Failed to enable output on output scope of output element. Error="
        << result << ".";
    return false;
  }
  if (!SetRenderCallback()) {
    DisposeAudioUnit();
    return false;
  }
  // Recorded samples are rendered into the device's own buffer.
  uint32_t flag = 0;
  result = AudioUnitSetProperty(unit_, kAudioUnitProperty_ShouldAllocateBuffer,
                                kAudioUnitScope_Output, kInputBus, &flag,
                                sizeof(flag));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << "Failed to disable buffer allocation on the input bus. Error="
        << result << ".";
    return false;
  }
  // Set on the input bus: the platform calls it when recorded samples are ready, and the samples
  // themselves are then fetched through Render().
  AURenderCallbackStruct input_callback{OnDeliverRecordedData, this};
  result = AudioUnitSetProperty(
      unit_, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Input,
      kInputBus, &input_callback, sizeof(input_callback));
  if (result != noErr) {
    DisposeAudioUnit();
    IOS_AUDIO_LOG(LS_ERROR, "Init")
        << "Failed to specify the input callback on the input bus. Error="
        << result << ".";
    return false;
  }
  // Reached only when every property was accepted; the failure paths above don't touch state_.
  state_ = kUninitialized;
  return true;
}

// Describes interleaved signed 16-bit PCM. One packet holds one frame, so both byte sizes are 2 *
// channels: 2 for mono, 4 for stereo.
AudioStreamBasicDescription VoiceProcessingAudioUnit::Format(
    double rate,
    size_t channels) const {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags =
      kLinearPCMFormatFlagIsSignedInteger | kLinearPCMFormatFlagIsPacked;
  format.mBytesPerPacket = static_cast<uint32_t>(2 * channels);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = static_cast<uint32_t>(2 * channels);
  format.mChannelsPerFrame = static_cast<uint32_t>(channels);
  format.mBitsPerChannel = 16;
  format.mReserved = 0;
  return format;
}

// Sets both stream formats, initializes the unit with retries, then adjusts gain control and
// bypass. The formats and the initialization must succeed; the later adjustments are only logged
// when they fail, and the unit is still usable without them.
bool VoiceProcessingAudioUnit::Initialize(double record_sample_rate,
                                          size_t record_channels,
                                          double playout_sample_rate,
                                          size_t playout_channels) {
  char line[160];
  // snprintf cuts the text at the buffer size, so very long rate values shorten the log line
  // rather than overrun it.
  snprintf(line, sizeof(line),
           "Initializing audio unit with rsp: %f rc:%zu psp:%f pc:%zu",
           record_sample_rate, record_channels, playout_sample_rate,
           playout_channels);
  IOS_AUDIO_LOG(LS_INFO, "Initialize") << line;
  // A zero rate in either direction is refused before any platform call is made.
  if (std::fabs(record_sample_rate) < 1e-15 ||
      std::fabs(playout_sample_rate) < 1e-15)
    return false;
  // Without an instance every platform call would fail; say so once.
  if (!unit_) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize") << "No audio unit to initialize.";
    return false;
  }

  // The output scope of the input bus is the side where the application reads recorded samples.
  // For playout it is the reverse: the input scope of the output bus, where the application
  // supplies them.
  AudioStreamBasicDescription record_format =
      Format(record_sample_rate, record_channels);
  OSStatus result = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat,
                                         kAudioUnitScope_Output, kInputBus,
                                         &record_format, sizeof(record_format));
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize")
        << "Failed to set format on output scope of input bus. Error=" << result
        << ".";
    return false;
  }
  AudioStreamBasicDescription playout_format =
      Format(playout_sample_rate, playout_channels);
  result = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat,
                                kAudioUnitScope_Input, kOutputBus,
                                &playout_format, sizeof(playout_format));
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize")
        << "Failed to set format on input scope of output bus. Error=" << result
        << ".";
    return false;
  }

  int attempts = 0;
  for (;;) {
    result = AudioUnitInitialize(unit_);
    if (result == noErr)
      break;
    ++attempts;
    IOS_AUDIO_LOG(LS_ERROR, "Initialize")
        << "Failed to initialize the Voice Processing I/O unit. Error="
        << result << ".";
    // Checked before the pause, so the fifth failure returns at once instead of sleeping first.
    if (attempts == kMaxInitializeAttempts) {
      IOS_AUDIO_LOG(LS_ERROR, "Initialize")
          << "Too many initialization attempts.";
      return false;
    }
    IOS_AUDIO_LOG(LS_INFO, "Initialize")
        << "Pause 100ms and try audio unit initialization again...";
    g_sleep(100);
  }
  IOS_AUDIO_LOG(LS_INFO, "Initialize")
      << "Voice Processing I/O unit is now initialized.";

  // Gain control is read first and switched on only if it is off; the second read puts the
  // resulting value in the log.
  uint32_t agc_enabled = 0;
  result = GetAGCState(&agc_enabled);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Initialize")
        << "Failed to get AGC state (1st attempt). Error=" << result << ".";
  } else if (agc_enabled == 0) {
    uint32_t enable_agc = 1;
    result = AudioUnitSetProperty(
        unit_, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
        kAudioUnitScope_Global, kInputBus, &enable_agc, sizeof(enable_agc));
    if (result != noErr) {
      IOS_AUDIO_LOG(LS_ERROR, "Initialize")
          << "Failed to enable the built-in AGC. Error=" << result << ".";
    }
    // Reset because GetAGCState() logs this variable even when the read fails.
    agc_enabled = 0;
    result = GetAGCState(&agc_enabled);
    if (result != noErr) {
      IOS_AUDIO_LOG(LS_ERROR, "Initialize")
          << "Failed to get AGC state (2nd attempt). Error=" << result << ".";
    }
  }

  // Bypass applies only to the voice processing subtype. It covers the case where that unit is
  // wanted but its processing is not.
  if (use_voice_processing_unit_ && !enable_voice_processing_) {
    uint32_t bypass = 1;
    result = AudioUnitSetProperty(
        unit_, kAUVoiceIOProperty_BypassVoiceProcessing, kAudioUnitScope_Global,
        kInputBus, &bypass, sizeof(bypass));
    if (result == noErr) {
      IOS_AUDIO_LOG(LS_INFO, "Initialize") << "Enable BypassVoiceProcessing ";
    } else {
      IOS_AUDIO_LOG(LS_INFO, "Initialize")
          << "Failed to enable BypassVoiceProcessing";
    }
  }

  // Stored only after success, so EnableInput() later rebuilds the unit with the last formats that
  // worked.
  record_sample_rate_ = record_sample_rate;
  record_channels_ = record_channels;
  playout_sample_rate_ = playout_sample_rate;
  playout_channels_ = playout_channels;
  state_ = kInitialized;
  return true;
}

// Logs *enabled before the result is looked at, so callers must initialize it and must check the
// returned status before using it.
OSStatus VoiceProcessingAudioUnit::GetAGCState(uint32_t* enabled) {
  uint32_t size = sizeof(*enabled);
  OSStatus result =
      AudioUnitGetProperty(unit_, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                           kAudioUnitScope_Global, kInputBus, enabled, &size);
  IOS_AUDIO_LOG(LS_INFO, "GetAGCState") << "VPIO unit AGC: " << *enabled;
  return result;
}

// Without a unit this returns kAudio_ParamError and makes no platform call. On failure state_
// keeps its value, so a later dispose still does the right amount of teardown.
OSStatus VoiceProcessingAudioUnit::Start() {
  IOS_AUDIO_LOG(LS_INFO, "Start") << "Starting audio unit.";
  OSStatus result = unit_ ? AudioOutputUnitStart(unit_) : kAudio_ParamError;
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Start")
        << "Failed to start audio unit. Error=" << result;
    return result;
  }
  IOS_AUDIO_LOG(LS_INFO, "Start") << "Started audio unit";
  state_ = kStarted;
  return noErr;
}

// Goes back to kInitialized, not further: the formats stay set, and Start() may follow without
// another Initialize().
bool VoiceProcessingAudioUnit::Stop() {
  IOS_AUDIO_LOG(LS_INFO, "Stop") << "Stopping audio unit.";
  OSStatus result = unit_ ? AudioOutputUnitStop(unit_) : kAudio_ParamError;
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Stop")
        << "Failed to stop audio unit. Error=" << result;
    return false;
  }
  IOS_AUDIO_LOG(LS_INFO, "Stop") << "Stopped audio unit";
  state_ = kInitialized;
  return true;
}

// After this the unit still exists with its callbacks, but Initialize() is needed before the next
// Start().
bool VoiceProcessingAudioUnit::Uninitialize() {
  IOS_AUDIO_LOG(LS_INFO, "Uninitialize") << "Unintializing audio unit.";
  OSStatus result = unit_ ? AudioUnitUninitialize(unit_) : kAudio_ParamError;
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Uninitialize")
        << "Failed to uninitialize audio unit. Error=" << result;
    return false;
  }
  IOS_AUDIO_LOG(LS_INFO, "Uninitialize") << "Uninitialized audio unit.";
  state_ = kUninitialized;
  return true;
}

// Changes whether the unit records, which requires building a new one. Returns 0 on success, -1 if
// the rebuild fails, or the status from Start(). The other two flags are stored only when
// enable_input itself changes; otherwise the call returns 0 and leaves everything as it was.
int VoiceProcessingAudioUnit::EnableInput(bool enable_input,
                                          bool use_voice_processing_unit,
                                          bool enable_voice_processing) {
  IOS_AUDIO_LOG(LS_INFO, "EnableInput")
      << "VoiceProcessingAudioUnit::EnableInput: " << (enable_input ? 1 : 0);
  IOS_AUDIO_LOG(LS_INFO, "EnableInput")
      << "Voice Processing current state is " << static_cast<long>(state_);
  if (enable_input == enable_input_)
    return 0;
  enable_input_ = enable_input;
  use_voice_processing_unit_ = use_voice_processing_unit;
  enable_voice_processing_ = enable_voice_processing;
  // No unit has been set up yet, so storing the flags is enough; the next Init() reads them.
  if (state_ == kInitRequired) {
    IOS_AUDIO_LOG(LS_INFO, "EnableInput")
        << "Voice Processing current state is kInitRequired, ignore reset.";
    return 0;
  }
  // Must be saved before disposing, because that changes state_: a started unit goes through
  // kInitialized to kUninitialized on the way down.
  const State previous = state_;
  DisposeAudioUnit();
  // If Init() fails, the object stays in this state, and the next EnableInput() only records its
  // flags.
  state_ = kInitRequired;
  // A re-creation that fails reports the failure: the caller must not
  // believe a unit is there (or running) when it is not.
  if (!Init())
    return -1;
  // The rebuild stops at the level the old unit had. A unit that was kStarted passes both checks
  // and is started again; one that was kInitialized returns after Initialize().
  if (previous == kUninitialized)
    return 0;
  if (!Initialize(record_sample_rate_, record_channels_, playout_sample_rate_,
                  playout_channels_))
    return -1;
  if (previous == kInitialized)
    return 0;
  return Start();
}

// Pulls recorded samples into io_data. An error is logged and also returned, so the caller must
// check the status before using the buffer.
OSStatus VoiceProcessingAudioUnit::Render(AudioUnitRenderActionFlags* flags,
                                          const AudioTimeStamp* time_stamp,
                                          uint32_t output_bus_number,
                                          uint32_t num_frames,
                                          AudioBufferList* io_data) {
  OSStatus result = AudioUnitRender(unit_, flags, time_stamp, output_bus_number,
                                    num_frames, io_data);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "Render")
        << "Failed to render audio unit. Error=" << result;
  }
  return result;
}

// Static because the platform takes a plain function pointer; `ref` is the `this` registered in
// Init(). It runs on the platform's audio thread, so the observer should return quickly, and its
// status goes straight back to the platform.
OSStatus VoiceProcessingAudioUnit::OnDeliverRecordedData(
    void* ref,
    AudioUnitRenderActionFlags* flags,
    const AudioTimeStamp* time_stamp,
    uint32_t bus_number,
    uint32_t num_frames,
    AudioBufferList* io_data) {
  auto* self = static_cast<VoiceProcessingAudioUnit*>(ref);
  return self->observer_->OnDeliverRecordedData(flags, time_stamp, bus_number,
                                                num_frames, io_data);
}

// Playout counterpart, registered in SetRenderCallback(): the observer has to fill io_data with
// num_frames frames.
OSStatus VoiceProcessingAudioUnit::OnGetPlayoutData(
    void* ref,
    AudioUnitRenderActionFlags* flags,
    const AudioTimeStamp* time_stamp,
    uint32_t bus_number,
    uint32_t num_frames,
    AudioBufferList* io_data) {
  auto* self = static_cast<VoiceProcessingAudioUnit*>(ref);
  return self->observer_->OnGetPlayoutData(flags, time_stamp, bus_number,
                                           num_frames, io_data);
}

// Steps the unit down from its current state before releasing it. Results of Stop() and
// Uninitialize() are ignored, so a failure there doesn't prevent the release.
void VoiceProcessingAudioUnit::DisposeAudioUnit() {
  if (!unit_)
    return;
  switch (state_) {
    case kStarted:
      Stop();
      Uninitialize();
      break;
    case kInitialized:
      Uninitialize();
      break;
    default:
      break;
  }
  IOS_AUDIO_LOG(LS_INFO, "DisposeAudioUnit") << "Disposing audio unit.";
  OSStatus result = AudioComponentInstanceDispose(unit_);
  if (result != noErr) {
    IOS_AUDIO_LOG(LS_ERROR, "DisposeAudioUnit")
        << "AudioComponentInstanceDispose failed. Error=" << result << ".";
  }
  // Cleared even if the platform reported an error, which makes a second call, for example from
  // the destructor, do nothing.
  unit_ = nullptr;
}

}  // namespace webrtc
