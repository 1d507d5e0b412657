/*
 * Keeps the state of a simulated audio session and tells observers when it changes. Setters first
 * use up an injected failure, then check their argument and store it; category, override,
 * accessory and input changes go on to recompute the route and post a change if it moved.
 * Preferred rate and buffer duration only wait in their fields until setActive(true) turns them
 * into current values and hands them to the hardware. One non-recursive mutex guards the fields.
 * TakeFailure, UpdateRoute and Notify lock it themselves, so they must be called without it, and
 * observers run with it released so that they can call back into the session.
 */
#include "platform/audio/audio_session.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

namespace platform {

// setCategory checks only the prefix these names share, so a category missing from this list is
// accepted too and is routed as one that plays without recording.
const char kAudioSessionCategoryAmbient[] = "AVAudioSessionCategoryAmbient";
const char kAudioSessionCategorySoloAmbient[] =
    "AVAudioSessionCategorySoloAmbient";
const char kAudioSessionCategoryPlayback[] = "AVAudioSessionCategoryPlayback";
const char kAudioSessionCategoryRecord[] = "AVAudioSessionCategoryRecord";
const char kAudioSessionCategoryPlayAndRecord[] =
    "AVAudioSessionCategoryPlayAndRecord";
const char kAudioSessionModeDefault[] = "AVAudioSessionModeDefault";
const char kAudioSessionModeVoiceChat[] = "AVAudioSessionModeVoiceChat";
const char kAudioSessionModeVideoChat[] = "AVAudioSessionModeVideoChat";
const char kAudioSessionModeMeasurement[] = "AVAudioSessionModeMeasurement";

const char kAudioSessionPortBuiltInMic[] = "MicrophoneBuiltIn";
const char kAudioSessionPortHeadsetMic[] = "MicrophoneWired";
const char kAudioSessionPortBuiltInReceiver[] = "Receiver";
const char kAudioSessionPortBuiltInSpeaker[] = "Speaker";
const char kAudioSessionPortHeadphones[] = "Headphones";
const char kAudioSessionPortBluetoothHFP[] = "BluetoothHFP";
const char kAudioSessionPortBluetoothA2DP[] = "BluetoothA2DPOutput";
const char kAudioSessionPortBluetoothLE[] = "BluetoothLE";
const char kAudioSessionPortUSBAudio[] = "USBAudio";
const char kAudioSessionPortLineOut[] = "LineOut";

namespace {

const char kErrorDomain[] = "NSOSStatusErrorDomain";

// A null error means the caller does not want the details. The code goes into the text as a
// decimal number, so -50 reads "(OSStatus error -50.)".
void Fill(SessionError* error, int64_t code) {
  if (!error)
    return;
  error->domain = kErrorDomain;
  error->code = code;
  error->description = "The operation couldn't be completed. (OSStatus error " +
                       std::to_string(code) + ".)";
}

}  // namespace

// Takes the low 32 bits, highest byte first: 0x73706B72 gives "spkr". The result has four
// characters whatever the code, so a plain number such as -50 (FF FF FF CE) comes out unprintable.
std::string FourCCString(int64_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8)
    s += static_cast<char>((code >> shift) & 0xff);
  return s;
}

// Lists ports as type:name. The default route reads "<Route: inputs = (); outputs =
// (Speaker:Speaker)>".
std::string AudioSessionRoute::Description() const {
  std::string s = "<Route: inputs = (";
  for (size_t i = 0; i < inputs.size(); ++i)
    s += (i ? ", " : "") + inputs[i].type + ":" + inputs[i].name;
  s += "); outputs = (";
  for (size_t i = 0; i < outputs.size(); ++i)
    s += (i ? ", " : "") + outputs[i].type + ":" + outputs[i].name;
  return s + ")>";
}

// Compares type and name of each port in order, so the same ports in another order count as a
// different route. UpdateRoute relies on this to decide whether to post.
bool AudioSessionRoute::operator==(const AudioSessionRoute& o) const {
  auto same = [](const std::vector<AudioSessionPort>& a,
                 const std::vector<AudioSessionPort>& b) {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].type != b[i].type || a[i].name != b[i].name)
        return false;
    return true;
  };
  return same(inputs, o.inputs) && same(outputs, o.outputs);
}

// The instance is never deleted, so code that runs during static destruction can still use it.
AudioSession* AudioSession::SharedInstance() {
  static AudioSession* session = new AudioSession();
  return session;
}

// Reset sets the starting values, and they win over the initializers in the class:
// output_channels_ starts at 2, not 1.
AudioSession::AudioSession() {
  Reset();
}

AudioSessionRecordPermission AudioSession::recordPermission() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_permission_;
}

void AudioSession::SetRecordPermissionForTesting(
    AudioSessionRecordPermission permission) {
  std::lock_guard<std::mutex> lock(mu_);
  record_permission_ = permission;
}

// Puts the fields back in one locked step and posts nothing. in_flight_ is left alone because
// Notify still has to find and erase its own entries there; a round in progress skips the
// observers it has not reached yet, since the list is now empty.
void AudioSession::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    observers_.clear();
    failures_.clear();
    category_ = kAudioSessionCategorySoloAmbient;
    options_ = 0;
    mode_ = kAudioSessionModeDefault;
    active_ = false;
    sample_rate_ = 48000;
    preferred_sample_rate_ = 0;
    io_duration_ = 0.02;
    preferred_io_duration_ = 0;
    input_channels_ = 1;
    output_channels_ = 2;
    max_input_channels_ = 1;
    max_output_channels_ = 2;
    input_available_ = true;
    silenced_hint_ = false;
    output_volume_ = 0.5f;
    media_volume_slider_ = -1;
    input_gain_ = 1.0f;
    port_override_ = 0;
    record_permission_ = kRecordPermissionGranted;
    accessory_ = AudioSessionAccessory::kNone;
    hardware_rates_ = {8000, 16000, 24000, 44100, 48000};
    activations_ = 0;
    deactivations_ = 0;
    last_set_active_options_ = 0;
    // Comes last because it reads the category, options, override, accessory and input flag set
    // above.
    route_ = ComputeRouteLocked();
  }
  // Must match sample_rate_ and io_duration_ above, or the hardware and the session would disagree
  // until the next activation.
  AudioHardware::SetIO(48000, 0.02);
}

// Each getter returns a copy made under the lock, strings and routes included, so the result stays
// valid after another thread changes the field. Two getters called in a row may still see
// different states.
#define GETTER(type, name, field)          \
  type AudioSession::name() const {        \
    std::lock_guard<std::mutex> lock(mu_); \
    return field;                          \
  }
GETTER(std::string, category, category_)
GETTER(uint64_t, categoryOptions, options_)
GETTER(std::string, mode, mode_)
GETTER(bool, isActive, active_)
GETTER(double, sampleRate, sample_rate_)
GETTER(double, preferredSampleRate, preferred_sample_rate_)
GETTER(double, IOBufferDuration, io_duration_)
GETTER(double, preferredIOBufferDuration, preferred_io_duration_)
GETTER(int64_t, inputNumberOfChannels, input_channels_)
GETTER(int64_t, outputNumberOfChannels, output_channels_)
GETTER(int64_t, maximumInputNumberOfChannels, max_input_channels_)
GETTER(int64_t, maximumOutputNumberOfChannels, max_output_channels_)
GETTER(bool, isInputAvailable, input_available_)
GETTER(bool, secondaryAudioShouldBeSilencedHint, silenced_hint_)
GETTER(AudioSessionRoute, currentRoute, route_)
GETTER(float, outputVolume, output_volume_)
GETTER(float, inputGain, input_gain_)
GETTER(uint32_t, portOverride, port_override_)
GETTER(float, mediaVolumeSlider, media_volume_slider_)
GETTER(uint32_t, LastSetActiveOptions, last_set_active_options_)
#undef GETTER

double AudioSession::inputLatency() const {
  std::lock_guard<std::mutex> lock(mu_);
  return io_duration_;
}
// Output counts two IO buffers where input counts one: at the default 0.02 s that is 0.04 s
// against 0.02 s. Both follow the duration in force, not the preferred one.
double AudioSession::outputLatency() const {
  std::lock_guard<std::mutex> lock(mu_);
  return 2 * io_duration_;
}
int AudioSession::ActivationCalls(bool active) const {
  std::lock_guard<std::mutex> lock(mu_);
  return active ? activations_ : deactivations_;
}

// Uses up one round of the oldest failure injected for this call. The count is lowered before it
// is tested, so times = 3 fails three calls, and 0 or less still fails one.
bool AudioSession::TakeFailure(AudioSessionCall call, SessionError* error) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->call != call)
      continue;
    Fill(error, it->code);
    if (--it->times <= 0)
      failures_.erase(it);
    return true;
  }
  return false;
}

void AudioSession::InjectFailure(AudioSessionCall call,
                                 int64_t code,
                                 int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back({call, code, times});
}

// Works out the route from the stored settings alone; the caller holds mu_. The accessory proposes
// ports, the override and the category then settle the output, and the category decides which
// directions appear at all.
AudioSessionRoute AudioSession::ComputeRouteLocked() const {
  AudioSessionRoute r;
  const bool records = category_ == kAudioSessionCategoryPlayAndRecord ||
                       category_ == kAudioSessionCategoryRecord;
  const bool plays = category_ != kAudioSessionCategoryRecord;
  // The built-in microphone stands unless the accessory brings its own. An output left empty means
  // the accessory offers none.
  AudioSessionPort in{kAudioSessionPortBuiltInMic, "iPhone Microphone"};
  AudioSessionPort out;
  // The two causes differ in strength: the override beats an accessory's output, while the
  // default-to-speaker option matters only when there is no such output.
  const bool speaker = port_override_ == kAudioSessionPortOverrideSpeaker ||
                       (options_ & kAudioSessionCategoryOptionDefaultToSpeaker);
  switch (accessory_) {
    case AudioSessionAccessory::kWiredHeadset:
      in = {kAudioSessionPortHeadsetMic, "Headset Microphone"};
      out = {kAudioSessionPortHeadphones, "Headphones"};
      break;
    case AudioSessionAccessory::kHeadphones:
      out = {kAudioSessionPortHeadphones, "Headphones"};
      break;
    case AudioSessionAccessory::kBluetoothHFP:
      // Without the AllowBluetooth option the headset is treated as absent, and the built-in ports
      // are used.
      if (options_ & kAudioSessionCategoryOptionAllowBluetooth) {
        in = {kAudioSessionPortBluetoothHFP, "BT Headset"};
        out = {kAudioSessionPortBluetoothHFP, "BT Headset"};
      }
      break;
    case AudioSessionAccessory::kBluetoothA2DP:
      out = {kAudioSessionPortBluetoothA2DP, "BT Speaker"};
      break;
    case AudioSessionAccessory::kUSBAudio:
      in = {kAudioSessionPortUSBAudio, "USB Audio"};
      out = {kAudioSessionPortUSBAudio, "USB Audio"};
      break;
    case AudioSessionAccessory::kNone:
      break;
  }
  // With a wired headset and the speaker override, sound goes to the speaker while the headset
  // microphone stays the input. With no accessory, play-and-record uses the receiver unless the
  // speaker is asked for, and playback uses the speaker.
  if (out.type.empty() || port_override_ == kAudioSessionPortOverrideSpeaker) {
    if (speaker || !records)
      out = {kAudioSessionPortBuiltInSpeaker, "Speaker"};
    else
      out = {kAudioSessionPortBuiltInReceiver, "Receiver"};
  }
  // A recording category without available input gives an empty input list, not an error. The
  // record category has no output.
  if (records && input_available_)
    r.inputs.push_back(in);
  if (plays)
    r.outputs.push_back(out);
  return r;
}

void AudioSession::Notify(
    const std::function<void(AudioSessionNotificationObserver*)>& call) {
  // Works on a copy, so observers may add or remove others during the round. One added meanwhile
  // is first called in the next round.
  std::vector<AudioSessionNotificationObserver*> list;
  {
    std::lock_guard<std::mutex> lock(mu_);
    list = observers_;
  }
  const std::thread::id self = std::this_thread::get_id();
  for (auto* o : list) {
    {
      // The check and the in-flight entry share one lock. A RemoveObserver on another thread
      // therefore either comes first, and the call is skipped, or finds the entry and waits for
      // it.
      std::lock_guard<std::mutex> lock(mu_);
      // One removed by an earlier observer of this round is not called.
      if (std::find(observers_.begin(), observers_.end(), o) ==
          observers_.end())
        continue;
      in_flight_.push_back({o, self});
    }
    call(o);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A nested notification on the same thread can leave equal entries for one observer. They
      // are interchangeable, so erasing the first one found keeps the count right.
      in_flight_.erase(
          std::find(in_flight_.begin(), in_flight_.end(), InFlight{o, self}));
    }
    // Wakes threads waiting in RemoveObserver, which check again whether their observer is still
    // in a call.
    idle_.notify_all();
  }
}

// Compares and replaces the route under the lock, then notifies without it. If nothing moved,
// nothing is posted: plugging in a Bluetooth HFP headset without the AllowBluetooth option leaves
// the route as it was.
void AudioSession::UpdateRoute(uint32_t reason) {
  AudioSessionRoute previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    AudioSessionRoute now = ComputeRouteLocked();
    if (now == route_)
      return;
    previous = route_;
    route_ = now;
  }
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnRouteChange(reason, previous);
  });
}

// Posts even though the route has not moved, so the current route is also passed as the previous
// one.
void AudioSession::PostRouteChange(uint32_t reason) {
  AudioSessionRoute current = currentRoute();
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnRouteChange(reason, current);
  });
}

// The next UpdateRoute compares its computed route with this one, and reports this one as the
// previous route if they differ.
void AudioSession::SetRouteForTesting(const AudioSessionRoute& route) {
  std::lock_guard<std::mutex> lock(mu_);
  route_ = route;
}

bool AudioSession::setCategory(const std::string& category,
                               uint64_t options,
                               SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetCategory, error))
    return false;
  // rfind with position 0 tests for a prefix; an empty or foreign name is refused before anything
  // changes.
  if (category.rfind("AVAudioSessionCategory", 0) != 0) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  {
    // Category, options and override change under one lock, so no other thread computes a route
    // from a mix of old and new.
    std::lock_guard<std::mutex> lock(mu_);
    category_ = category;
    options_ = options;
    // The output override only exists in play-and-record.
    if (category_ != kAudioSessionCategoryPlayAndRecord)
      port_override_ = kAudioSessionPortOverrideNone;
  }
  UpdateRoute(kRouteChangeCategoryChange);
  return true;
}

// The mode plays no part in the route, so nothing is recomputed or posted.
bool AudioSession::setMode(const std::string& mode, SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetMode, error))
    return false;
  if (mode.rfind("AVAudioSessionMode", 0) != 0) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
  return true;
}

// Activation is where preferences take effect; deactivation leaves the rate and duration as they
// are. Repeated calls with the same state succeed, are counted and, when activating, apply the
// preferences again.
bool AudioSession::setActive(bool active,
                             uint32_t options,
                             SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetActive, error))
    return false;
  double rate, duration;
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = active;
    last_set_active_options_ = options;
    (active ? activations_ : deactivations_)++;
    if (active) {
      // The hardware takes the nearest rate it supports and an IO buffer
      // duration within its limits.
      if (preferred_sample_rate_ > 0) {
        // Starts from the first rate and moves only to a strictly nearer one, so a tie goes to the
        // earlier entry. With the default list 22050 gives 24000 (1950 away, against 6050 for
        // 16000), and 12000, which is 4000 from both 8000 and 16000, gives 8000. An empty list
        // keeps the current rate.
        double best =
            hardware_rates_.empty() ? sample_rate_ : hardware_rates_[0];
        for (double r : hardware_rates_)
          if (std::fabs(r - preferred_sample_rate_) <
              std::fabs(best - preferred_sample_rate_))
            best = r;
        sample_rate_ = best;
      }
      // 0 means no preference and keeps the current duration. Otherwise 0.001 becomes 0.005 and
      // 0.2 becomes 0.093.
      if (preferred_io_duration_ > 0)
        io_duration_ = std::clamp(preferred_io_duration_, 0.005, 0.093);
    }
    // Copied under the lock so that SetIO, called after it is released, gets a rate and duration
    // that belong together.
    rate = sample_rate_;
    duration = io_duration_;
  }
  if (active)
    AudioHardware::SetIO(rate, duration);
  return true;
}

bool AudioSession::setPreferredSampleRate(double rate, SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetPreferredSampleRate, error))
    return false;
  // Written as a negation so that NaN is refused as well; rate < 0 would let it through. 0 is
  // valid and withdraws the preference.
  if (!(rate >= 0)) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  preferred_sample_rate_ = rate;
  return true;
}

bool AudioSession::setPreferredIOBufferDuration(double duration,
                                                SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetPreferredIOBufferDuration, error))
    return false;
  // Refuses NaN and negative values. A duration outside the hardware's limits is stored as given
  // and clamped on activation.
  if (!(duration >= 0)) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  preferred_io_duration_ = duration;
  return true;
}

bool AudioSession::setPreferredInputNumberOfChannels(int64_t count,
                                                     SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetPreferredInputChannels, error))
    return false;
  // Locked before the check because active_ and the maximum must not change between the test and
  // the store. Fill takes no lock, so it may be called here.
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_ || count < 1 || count > max_input_channels_) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  input_channels_ = count;
  return true;
}

bool AudioSession::setPreferredOutputNumberOfChannels(int64_t count,
                                                      SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetPreferredOutputChannels, error))
    return false;
  std::lock_guard<std::mutex> lock(mu_);
  // With the default maximum of 2, counts of 1 and 2 pass and 3 is refused, as is any count while
  // the session is inactive.
  if (!active_ || count < 1 || count > max_output_channels_) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  output_channels_ = count;
  return true;
}

bool AudioSession::overrideOutputAudioPort(uint32_t port, SessionError* error) {
  if (TakeFailure(AudioSessionCall::kOverrideOutputAudioPort, error))
    return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Outside play-and-record even clearing the override is refused; setCategory has already
    // cleared it there.
    if ((port != kAudioSessionPortOverrideNone &&
         port != kAudioSessionPortOverrideSpeaker) ||
        category_ != kAudioSessionCategoryPlayAndRecord) {
      Fill(error, kAudioSessionErrorBadParam);
      return false;
    }
    port_override_ = port;
  }
  UpdateRoute(kRouteChangeOverride);
  return true;
}

bool AudioSession::setInputGain(float gain, SessionError* error) {
  if (TakeFailure(AudioSessionCall::kSetInputGain, error))
    return false;
  // NaN fails both comparisons, so the negated range refuses it too.
  if (!(gain >= 0 && gain <= 1)) {
    Fill(error, kAudioSessionErrorBadParam);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  input_gain_ = gain;
  return true;
}

// Adding an observer twice keeps one entry, so it is called once per round and one removal is
// enough.
void AudioSession::AddObserver(AudioSessionNotificationObserver* observer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(observers_.begin(), observers_.end(), observer) ==
      observers_.end())
    observers_.push_back(observer);
}

// Erasing first stops new calls from starting; the wait then covers those already running. The
// wait releases mu_, so those calls can finish. The caller must not hold a lock that the
// observer's callback needs, or neither side gets on.
void AudioSession::RemoveObserver(AudioSessionNotificationObserver* observer) {
  std::unique_lock<std::mutex> lock(mu_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer),
                   observers_.end());
  // The observer usually goes right after this: wait until no other thread
  // is still inside one of its calls. Its own calls may remove it.
  const std::thread::id self = std::this_thread::get_id();
  idle_.wait(lock, [&] {
    return std::none_of(in_flight_.begin(), in_flight_.end(),
                        [&](const InFlight& f) {
                          return f.observer == observer && f.thread != self;
                        });
  });
}

// The beginning of an interruption makes the session inactive before observers hear of it, so
// isActive() is already false inside the callback. The end does not activate it again; that takes
// a setActive call. ActivationCalls does not count this change.
void AudioSession::PostInterruption(uint64_t type, uint64_t options) {
  if (type == 1) {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
  }
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnInterruption(type, options);
  });
}

void AudioSession::PostMediaServicesWereLost() {
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnMediaServicesWereLost();
  });
}

// Only the active flag is dropped; category, mode and preferences stay as they were.
void AudioSession::PostMediaServicesWereReset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
  }
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnMediaServicesWereReset();
  });
}

void AudioSession::PostSilenceSecondaryAudioHint(uint64_t type) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Other types leave the hint unchanged but are still passed on to the observers.
    if (type == 1 || type == 0)
      silenced_hint_ = type == 1;
  }
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnSilenceSecondaryAudioHint(type);
  });
}

void AudioSession::PostApplicationDidBecomeActive() {
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnApplicationDidBecomeActive();
  });
}

// The volume is stored as given, without a range check, and is posted even when it equals the old
// one.
void AudioSession::SetOutputVolume(float volume) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    output_volume_ = volume;
  }
  Notify([&](AudioSessionNotificationObserver* o) {
    o->OnOutputVolumeChanged(this, volume);
  });
}

void AudioSession::SetAccessory(AudioSessionAccessory accessory) {
  uint32_t reason;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The reason depends on the new state alone, so swapping one device for another is reported as
    // a new device.
    reason = accessory == AudioSessionAccessory::kNone
                 ? kRouteChangeOldDeviceUnavailable
                 : kRouteChangeNewDeviceAvailable;
    accessory_ = accessory;
    // Plugging a device in or out ends an output override, as the platform
    // does on every route change.
    port_override_ = kAudioSessionPortOverrideNone;
    // USB audio allows two input channels and the wired headset one. This changes the limit, not
    // the input channel count in use.
    if (accessory == AudioSessionAccessory::kWiredHeadset ||
        accessory == AudioSessionAccessory::kUSBAudio)
      max_input_channels_ =
          accessory == AudioSessionAccessory::kUSBAudio ? 2 : 1;
  }
  UpdateRoute(reason);
}

void AudioSession::SetMediaVolumeSlider(float value) {
  std::lock_guard<std::mutex> lock(mu_);
  media_volume_slider_ = value;
}

// The input affects the route only in the two recording categories, so in the others this posts
// nothing.
void AudioSession::SetInputAvailable(bool available) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    input_available_ = available;
  }
  UpdateRoute(kRouteChangeOldDeviceUnavailable);
}

// Sets the limits for later requests. Channel counts already in use are neither lowered nor
// checked again.
void AudioSession::SetMaximumChannels(int64_t input, int64_t output) {
  std::lock_guard<std::mutex> lock(mu_);
  max_input_channels_ = input;
  max_output_channels_ = output;
}

// Takes effect at the next activation, and then only if a preferred rate is set.
void AudioSession::SetHardwareSampleRates(std::vector<double> rates) {
  std::lock_guard<std::mutex> lock(mu_);
  hardware_rates_ = std::move(rates);
}

}  // namespace platform
