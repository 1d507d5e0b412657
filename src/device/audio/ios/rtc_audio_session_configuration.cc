/*
 * Builds, stores and applies the audio session settings. A request first passes through the
 * restriction filter, which swaps in the session's present values where changes are barred. The
 * apply step then compares each setting with the session and sets those that differ, going on
 * after a failure and reporting the last one kept. The configure, scene and speaker methods take
 * their wishes from one shared configuration object, and some of them write to it, so a change
 * made by one call shapes later ones. The apply, reset, configure and unconfigure calls need the
 * session's configuration lock to be held first.
 */
#include "device/audio/ios/rtc_audio_session_configuration.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "device/audio/ios/ios_audio_log.h"
#include "device/audio/ios/rtc_audio_session.h"
#include "platform/foundation/device_info.h"

namespace webrtc {

namespace {

// The mutex is allocated once and not deleted, so it stays usable by code that runs during static
// destruction at process exit. The two instance holders below follow the same pattern.
std::mutex& ClassMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Returns a reference to the stored pointer itself, so callers can test and replace it. They must
// hold ClassMutex() while they do.
std::shared_ptr<RTCAudioSessionConfiguration>& WebRTCInstance() {
  static auto* p = new std::shared_ptr<RTCAudioSessionConfiguration>();
  return *p;
}
std::shared_ptr<RTCAudioSessionConfiguration>& UserInstance() {
  static auto* p = new std::shared_ptr<RTCAudioSessionConfiguration>();
  return *p;
}
int g_test_processors = -1;
std::string g_test_model;

int Processors() {
  // Zero counts as an override too; a negative value selects the real processor count.
  if (g_test_processors >= 0)
    return g_test_processors;
  // sysconf gives -1 on failure. That becomes 1 processor, which in turn selects the
  // low-performance defaults.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string Model() {
  if (!g_test_model.empty())
    return g_test_model;
  char buf[64] = {};
  size_t len = sizeof(buf);
  // A failed query yields an empty string, which matches no listed model, so the device is then
  // judged by its processor count alone.
  if (platform::sysctlbyname("hw.machine", buf, &len, nullptr, 0) != 0)
    return "";
  return buf;
}

#define CONFIG_LOG(sev, method) \
  IOS_AUDIO_LOG(sev, "-[RTCAudioSession(Configuration) " method "]")
#define SESSION_LOG(sev, method) \
  IOS_AUDIO_LOG(sev, "-[RTCAudioSession " method "]")

// The format must hold exactly one conversion, and it must take a double. Text beyond 95
// characters is cut off by snprintf.
std::string Fmt(const char* format, double v) {
  char buf[96];
  snprintf(buf, sizeof(buf), format, v);
  return buf;
}

}  // namespace

RTCAudioSessionConfiguration::RTCAudioSessionConfiguration()
    : category(platform::kAudioSessionCategoryPlayAndRecord),
      categoryOptions(platform::kAudioSessionCategoryOptionMixWithOthers |
                      platform::kAudioSessionCategoryOptionAllowBluetooth),
      mode(platform::kAudioSessionModeDefault),
      inputNumberOfChannels(1),
      outputNumberOfChannels(1) {
  // Both branches describe a buffer of the same length in frames: 16000 * 0.06 = 960 and 48000 *
  // 0.02 = 960. Changing a rate or a duration alone breaks that match.
  if (IsLowPerformanceDevice()) {
    sampleRate = 16000;
    ioBufferDuration = 0.06;
  } else {
    sampleRate = 48000;
    ioBufferDuration = 0.02;
  }
}

// Affects configurations built afterwards. One already stored keeps the rate and duration it was
// constructed with, so tests set the host before the shared instance is created.
void RTCAudioSessionConfiguration::SetHostForTesting(int processors,
                                                     const std::string& model) {
  g_test_processors = processors;
  g_test_model = model;
}

// One processor is enough to decide, and the model is then not queried. With two or more, the
// model string must match a listed name exactly.
bool RTCAudioSessionConfiguration::IsLowPerformanceDevice() {
  if (Processors() == 1)
    return true;
  const std::string model = Model();
  return model == "iPhone4,1" || model == "iPhone8,2";
}

// These two rates must stay equal to those the constructor chooses, since both stand for the
// default on the same device.
int RTCAudioSessionConfiguration::GetPreferredSampleRate() {
  return IsLowPerformanceDevice() ? 16000 : 48000;
}

// Makes a new snapshot at each call, separate from the two stored instances. The default values
// set by the constructor are all overwritten. The rate and duration come from the session's
// present values, not from its preferred ones.
std::shared_ptr<RTCAudioSessionConfiguration>
RTCAudioSessionConfiguration::currentConfiguration() {
  auto session = RTCAudioSession::sharedInstance();
  auto config = std::make_shared<RTCAudioSessionConfiguration>();
  config->category = session->category();
  config->categoryOptions = session->categoryOptions();
  config->mode = session->mode();
  config->sampleRate = session->sampleRate();
  config->ioBufferDuration = session->IOBufferDuration();
  config->inputNumberOfChannels = session->inputNumberOfChannels();
  config->outputNumberOfChannels = session->outputNumberOfChannels();
  return config;
}

std::shared_ptr<RTCAudioSessionConfiguration>
RTCAudioSessionConfiguration::webRTCConfiguration() {
  // The lock covers the stored pointer, not the fields of the object it points to. Callers receive
  // the shared object itself, so what they write to it is what later callers read.
  std::lock_guard<std::mutex> lock(ClassMutex());
  if (!WebRTCInstance())
    WebRTCInstance() = std::make_shared<RTCAudioSessionConfiguration>();
  return WebRTCInstance();
}

void RTCAudioSessionConfiguration::setWebRTCConfiguration(
    std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(ClassMutex());
  // Null is accepted and acts as a reset: the next webRTCConfiguration() call builds a fresh
  // default. Holders of the former object keep it alive, but their changes no longer reach the
  // stored one.
  WebRTCInstance() = std::move(configuration);
}

std::shared_ptr<RTCAudioSessionConfiguration>
RTCAudioSessionConfiguration::userConfiguration() {
  std::lock_guard<std::mutex> lock(ClassMutex());
  if (!UserInstance())
    UserInstance() = std::make_shared<RTCAudioSessionConfiguration>();
  return UserInstance();
}

void RTCAudioSessionConfiguration::setUserConfiguration(
    std::shared_ptr<RTCAudioSessionConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(ClassMutex());
  // Null resets this instance in the same way, independently of the WebRTC one.
  UserInstance() = std::move(configuration);
}

// The configuration group of the session wrapper.

SessionError RTCAudioSession::configurationErrorWithDescription(
    const std::string& description) {
  return {kRTCAudioSessionErrorDomain, kRTCAudioSessionErrorConfiguration,
          description};
}

// Starts from a full copy of the request and overwrites the restricted fields with what the
// session has now. The caller then finds no difference in category, options or mode where they are
// restricted, so a restricted request is quietly bent and not reported as an error.
void RTCAudioSession::filterAudioSessionConfiguration(
    const RTCAudioSessionConfiguration& in,
    RTCAudioSessionConfiguration* out) const {
  const int32_t restriction = audioSessionRestriction();
  CONFIG_LOG(LS_INFO, "filterAudioSessionConfiguration:outConfig:")
      << "Current ZephAudioSessionOperationRestrictionRestriction : "
      << static_cast<long>(restriction);
  *out = in;
  // The present rate and duration are copied here, while the apply step compares with the
  // preferred ones. A preferred value can therefore still be set under this restriction, namely to
  // the value already in use.
  if (restriction & kRestrictAll) {
    out->category = category();
    out->categoryOptions = categoryOptions();
    out->mode = mode();
    out->sampleRate = sampleRate();
    out->ioBufferDuration = IOBufferDuration();
    out->inputNumberOfChannels = inputNumberOfChannels();
    out->outputNumberOfChannels = outputNumberOfChannels();
  }
  // Rate, buffer duration and channel counts stay as requested under this restriction.
  if (restriction & kRestrictConfiguration) {
    out->category = category();
    out->categoryOptions = categoryOptions();
    out->mode = mode();
  }
  // Options and mode still follow the request. Asking for options 13 under this flag applies 13 to
  // the category the session already has.
  if (restriction & kRestrictCategory)
    out->category = category();
}

bool RTCAudioSession::setConfiguration(
    const RTCAudioSessionConfiguration& configuration,
    SessionError* error) {
  // The first false has no effect because the second one leaves activation out altogether.
  return setConfiguration(configuration, false, false, error);
}

bool RTCAudioSession::setConfiguration(
    const RTCAudioSessionConfiguration& configuration,
    bool active,
    SessionError* error) {
  // Here active counts in both directions: false deactivates the session and does not mean "leave
  // it as it is".
  return setConfiguration(configuration, active, true, error);
}

// Tries the settings in a fixed order: category with options, mode, options again, rate, buffer
// duration, activation, then channels. A failure does not stop the later steps or undo the earlier
// ones, so a false result can leave the session partly changed.
bool RTCAudioSession::setConfiguration(
    const RTCAudioSessionConfiguration& configuration,
    bool active,
    bool should_set_active,
    SessionError* error) {
  // Cleared before the lock check, which receives the same pointer to report a missing lock.
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  RTCAudioSessionConfiguration f;
  filterAudioSessionConfiguration(configuration, &f);
  bool failed = false;
  SessionError kept;
  // A later failure replaces an earlier one. If setting the mode fails with 561017449 and the
  // output channels then fail with -50, the caller gets -50. A later success does not clear the
  // failure.
  auto keep = [&](const SessionError& e) {
    failed = true;
    kept = e;
  };

  // Category and options travel in one call, so a difference in either sends both.
  if (category() != f.category || categoryOptions() != f.categoryOptions) {
    SessionError e;
    if (setCategory(f.category, f.categoryOptions, &e)) {
      CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
          << "Set category to: " << f.category;
    } else {
      CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
          << "Failed to set category: " << e.description;
      keep(e);
    }
  }
  if (mode() != f.mode) {
    SessionError e;
    if (setMode(f.mode, &e)) {
      CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
          << "Set mode to: " << f.mode;
    } else {
      CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
          << "Failed to set mode: " << e.description;
      keep(e);
    }
  }
  // Reads the options afresh, so it acts only if they still differ after the two steps above, for
  // instance because the first setCategory call failed. A success here does not take back that
  // earlier failure.
  if (categoryOptions() != f.categoryOptions) {
    SessionError e;
    if (setCategory(f.category, f.categoryOptions, &e)) {
      CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
          << "Set category options to: "
          << static_cast<long>(f.categoryOptions);
    } else {
      CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
          << "Failed to set category options: " << e.description;
      keep(e);
    }
  }
  // Exact comparisons on purpose: NaN counts as different.
  if (!(preferredSampleRate() == f.sampleRate)) {
    SessionError e;
    if (setPreferredSampleRate(f.sampleRate, &e)) {
      CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
          << Fmt("Set preferred sample rate to: %.2f", f.sampleRate);
    } else {
      CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
          << "Failed to set preferred sample rate: " << e.description;
      keep(e);
    }
  }
  if (!(preferredIOBufferDuration() == f.ioBufferDuration)) {
    SessionError e;
    if (setPreferredIOBufferDuration(f.ioBufferDuration, &e)) {
      CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
          << Fmt("Set preferred IO buffer duration to: %f", f.ioBufferDuration);
    } else {
      CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
          << "Failed to set preferred IO buffer duration: " << e.description;
      keep(e);
    }
  }
  // Must come before the channel step, which runs only on an active session. A first configuration
  // with active true can thus set its channels in the same call.
  if (should_set_active) {
    SessionError e;
    if (!setActive(active, &e)) {
      CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
          << "Failed to setActive to " << (active ? 1 : 0) << ": "
          << e.description;
      keep(e);
    }
  }
  // The mode is read back from the session and not taken from the request, because setMode may
  // have failed above.
  const std::string m = mode();
  if (isActive() && (m == platform::kAudioSessionModeVoiceChat ||
                     m == platform::kAudioSessionModeDefault)) {
    // A reported maximum below 1 is raised to 1, so the limit itself never turns the request into
    // zero channels. With a maximum of 0 and a request for 2, n is min(2, 1) = 1.
    int64_t max_input = maximumInputNumberOfChannels();
    if (max_input < 1)
      max_input = 1;
    const int64_t n = std::min(f.inputNumberOfChannels, max_input);
    if (inputNumberOfChannels() != n) {
      SessionError e;
      if (setPreferredInputNumberOfChannels(n, &e)) {
        CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
            << "Set input number of channels to: " << static_cast<long>(n);
      } else {
        // Only logged: a device that cannot give the channels still records.
        CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
            << "Failed to set preferred input number of channels: "
            << e.description
            << " maxInputChannels: " << static_cast<long>(max_input);
      }
    }
    // The output count is not limited to a maximum first, and unlike the input count its failure
    // makes the whole result false.
    if (outputNumberOfChannels() != f.outputNumberOfChannels) {
      SessionError e;
      if (setPreferredOutputNumberOfChannels(f.outputNumberOfChannels, &e)) {
        CONFIG_LOG(LS_INFO, "setConfiguration:active:shouldSetActive:error:")
            << "Set output number of channels to: "
            << static_cast<long>(f.outputNumberOfChannels);
      } else {
        CONFIG_LOG(LS_ERROR, "setConfiguration:active:shouldSetActive:error:")
            << "Failed to set preferred output number of channels: "
            << e.description;
        keep(e);
      }
    }
  }
  if (error)
    *error = failed ? kept : SessionError();
  return !failed;
}

// The narrow counterpart of setConfiguration: it touches category and mode but leaves rate,
// duration, channels and activation alone. The active argument is not used.
bool RTCAudioSession::resetConfigurationCategory(
    const RTCAudioSessionConfiguration& configuration,
    bool /*active*/,
    SessionError* error) {
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  RTCAudioSessionConfiguration f;
  filterAudioSessionConfiguration(configuration, &f);
  bool failed = false;
  SessionError kept;
  // Options are sent along only when the category differs. If just the options differ, the session
  // keeps its own.
  if (category() != f.category) {
    SessionError e;
    if (setCategory(f.category, f.categoryOptions, &e)) {
      CONFIG_LOG(LS_INFO, "resetConfigurationCategory:active:error:")
          << "resetConfigurationCategory Set category to: " << f.category;
    } else {
      CONFIG_LOG(LS_ERROR, "resetConfigurationCategory:active:error:")
          << "resetConfigurationCategory Failed to set category: "
          << e.description;
      failed = true;
      kept = e;
    }
  }
  // Tried even if the category failed; a failure here then replaces the category's error.
  if (mode() != f.mode) {
    SessionError e;
    if (setMode(f.mode, &e)) {
      CONFIG_LOG(LS_INFO, "resetConfigurationCategory:active:error:")
          << "reset mode to: " << f.mode;
    } else {
      CONFIG_LOG(LS_ERROR, "resetConfigurationCategory:active:error:")
          << "Failed to reset mode: " << e.description;
      failed = true;
      kept = e;
    }
  }
  if (error)
    *error = failed ? kept : SessionError();
  return !failed;
}

// Works in two steps: adjust category and options, then override the output port. The result
// reports the port override alone; a failure in the first step is logged and the override is still
// tried.
bool RTCAudioSession::enableSpeaker(bool enable) {
  CONFIG_LOG(LS_INFO, "enableSpeaker:") << "enableSpeaker:" << (enable ? 1 : 0);
  const int32_t restriction = audioSessionRestriction();
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  // Either restriction skips only the category step. The port override below runs regardless.
  if (restriction & (kRestrictAll | kRestrictConfiguration)) {
    CONFIG_LOG(LS_ERROR, "enableSpeaker:")
        << "Can not enableSpeaker configure session";
  } else {
    std::string c = category();
    uint64_t o = categoryOptions();
    // The options of a session in another category are no basis for play-and-record, so the shared
    // configuration supplies them.
    if (c != platform::kAudioSessionCategoryPlayAndRecord)
      o = webrtc_config->categoryOptions;
    // Cleared whether enable is true or false, since this method routes through the port override
    // instead. For example, 13 with bit 8 removed gives 5.
    o &= ~platform::kAudioSessionCategoryOptionDefaultToSpeaker;
    // Stored before setCategory is tried, so later configure calls use these options even if the
    // call below fails.
    webrtc_config->categoryOptions = o;
    // With the category restricted, c stays the session's own and only the options can change.
    if (!(restriction & kRestrictCategory))
      c = webrtc_config->category;
    if (category() == c && categoryOptions() == o) {
      CONFIG_LOG(LS_INFO, "enableSpeaker:")
          << "No need enableSpeaker set category to: " << c
          << ", options :" << static_cast<long>(o);
    } else {
      SessionError e;
      if (!setCategory(c, o, &e)) {
        CONFIG_LOG(LS_ERROR, "enableSpeaker:")
            << "Can not enableSpeaker categoryOptions: " << e.description;
      }
    }
  }
  SessionError e;
  const bool ok = overrideOutputAudioPort(
      enable ? platform::kAudioSessionPortOverrideSpeaker
             : platform::kAudioSessionPortOverrideNone,
      &e);
  if (!ok) {
    CONFIG_LOG(LS_ERROR, "enableSpeaker:")
        << "Failed to switchSpeaker: " << e.description;
  }
  return ok;
}

// Chooses the speaker through the default-to-speaker option, not through a port override as
// enableSpeaker does. Under either of the two wider restrictions it changes nothing and returns
// false.
bool RTCAudioSession::resetSpeaker(bool enable) {
  const int32_t restriction = audioSessionRestriction();
  if (restriction & (kRestrictAll | kRestrictConfiguration)) {
    CONFIG_LOG(LS_ERROR, "resetSpeaker:")
        << "Can not enableSpeaker to: " << (enable ? 1 : 0);
    CONFIG_LOG(LS_ERROR, "resetSpeaker:")
        << "CurrentAudioSessionRestriction is: " << restriction;
    return false;
  }
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  std::string c = category();
  uint64_t o = c == platform::kAudioSessionCategoryPlayAndRecord
                   ? categoryOptions()
                   : webrtc_config->categoryOptions;
  // The remaining bits are kept: enabling turns 5 into 13 and disabling turns 13 back into 5.
  if (enable)
    o |= platform::kAudioSessionCategoryOptionDefaultToSpeaker;
  else
    o &= ~platform::kAudioSessionCategoryOptionDefaultToSpeaker;
  // The shared configuration takes the new options even if setCategory fails further down.
  webrtc_config->categoryOptions = o;
  if (!(restriction & kRestrictCategory))
    c = webrtc_config->category;
  // Reaching the wanted state without a call counts as success.
  if (category() == c && categoryOptions() == o) {
    CONFIG_LOG(LS_INFO, "resetSpeaker:")
        << "No need enableSpeaker set category to: " << c
        << ", options :" << static_cast<long>(o);
    return true;
  }
  CONFIG_LOG(LS_INFO, "resetSpeaker:")
      << "enableSpeaker current category: " << category()
      << ", options :" << static_cast<long>(categoryOptions())
      << " mode:" << mode();
  CONFIG_LOG(LS_INFO, "resetSpeaker:") << "enableSpeaker set category to: " << c
                                       << ", options :" << static_cast<long>(o);
  SessionError e;
  const bool ok = setCategory(c, o, &e);
  if (!ok) {
    CONFIG_LOG(LS_ERROR, "resetSpeaker:")
        << "Can not enableSpeaker to: " << e.description;
  }
  return ok;
}

// Tells whether sound goes elsewhere than the built-in receiver. Headphones therefore give true,
// and so does a route with no outputs.
bool RTCAudioSession::isSpeakerEnabled() const {
  bool enabled = true;
  for (const auto& port : currentRoute().outputs) {
    if (port.type == platform::kAudioSessionPortBuiltInReceiver) {
      enabled = false;
      break;
    }
  }
  CONFIG_LOG(LS_INFO, "isSpeakerEnabled")
      << "isSpeakerEnabled:" << (enabled ? 1 : 0) << " defaultToSpeaker:"
      << ((categoryOptions() &
           platform::kAudioSessionCategoryOptionDefaultToSpeaker)
              ? 1
              : 0);
  return enabled;
}

// Applies the shared configuration and activates the session, then checks what the device really
// offers. The checks come last because they look at the session as it is after activation.
bool RTCAudioSession::configureWebRTCSession(SessionError* error) {
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  auto w = RTCAudioSessionConfiguration::webRTCConfiguration();
  SESSION_LOG(LS_INFO, "configureWebRTCSession:")
      << "Configuring audio session for WebRTC category:" << w->category
      << " options:" << static_cast<long>(w->categoryOptions)
      << " mode:" << w->mode;
  SessionError e;
  if (!setConfiguration(*w, true, &e)) {
    SESSION_LOG(LS_ERROR, "configureWebRTCSession:")
        << "Failed to set WebRTC audio configuration: " << e.description;
    if (error)
      *error = e;
    return false;
  }
  // The session is already active at this point, so it is deactivated before returning. Null is
  // passed so that the caller's error is written once, with the missing input as the cause.
  if (!inputAvailable()) {
    SESSION_LOG(LS_ERROR, "configureWebRTCSession:")
        << "No audio input path is available!";
    unconfigureWebRTCSession(nullptr);
    if (error)
      *error = configurationErrorWithDescription("No input path.");
    return false;
  }
  const double current = sampleRate();
  // Moves the preferred rate to the one in use. With 48000 wanted and hardware at 44100, the
  // preferred rate becomes 44100; the shared configuration keeps 48000.
  if (current != w->sampleRate) {
    char line[128];
    snprintf(line, sizeof(line),
             "Current sample rate (%.2f) is not the preferred rate (%.2f)",
             current, w->sampleRate);
    SESSION_LOG(LS_WARNING, "configureWebRTCSession:") << line;
    // A failure here is reported through error while the result stays true, so the two must be
    // read separately.
    SessionError rate_error;
    if (!setPreferredSampleRate(current, &rate_error)) {
      SESSION_LOG(LS_ERROR, "configureWebRTCSession:")
          << "Failed to set preferred sample rate: " << rate_error.description;
      if (error)
        *error = rate_error;
    }
  }
  return true;
}

// Returns false only when the lock check fails. The outcome of the deactivation itself is found in
// error.
bool RTCAudioSession::unconfigureWebRTCSession(SessionError* error) {
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  SESSION_LOG(LS_INFO, "unconfigureWebRTCSession:")
      << "Unconfiguring audio session for WebRTC.";
  setActive(false, error);
  return true;
}

bool RTCAudioSession::resetAudioSessionConfiguration(SessionError* error) {
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  SessionError e;
  // Restores category and mode from the shared configuration. The isActive() argument has no
  // influence on the result.
  if (!resetConfigurationCategory(
          *RTCAudioSessionConfiguration::webRTCConfiguration(), isActive(),
          &e)) {
    SESSION_LOG(LS_ERROR, "resetAudioSessionConfiguration:")
        << "resetAudioSessionConfiguration Failed to set WebRTC audio "
           "configuration: "
        << e.description;
    if (error)
      *error = e;
    return false;
  }
  if (!inputAvailable()) {
    SESSION_LOG(LS_ERROR, "resetAudioSessionConfiguration:")
        << "No audio input path is available!";
    // A missing input ends the session's use here as well, so this restoring call can deactivate
    // the session.
    unconfigureWebRTCSession(nullptr);
    if (error)
      *error = configurationErrorWithDescription("No input path.");
    return false;
  }
  return true;
}

// Edits category and mode of the shared configuration in place and does not touch the platform
// session. An unknown scene keeps the previous values: 7 after 2 still means playback.
void RTCAudioSession::updateAudioSessionConfigurationWithScene(int32_t scene) {
  auto w = RTCAudioSessionConfiguration::webRTCConfiguration();
  switch (scene) {
    case 0:
      w->category = platform::kAudioSessionCategoryPlayAndRecord;
      w->mode = platform::kAudioSessionModeVoiceChat;
      break;
    case 1:
      w->category = platform::kAudioSessionCategoryPlayAndRecord;
      w->mode = platform::kAudioSessionModeDefault;
      break;
    case 2:
      w->category = platform::kAudioSessionCategoryPlayback;
      w->mode = platform::kAudioSessionModeDefault;
      break;
    default:
      break;
  }
}

bool RTCAudioSession::configureAudioSessionWithScene(int32_t scene,
                                                     SessionError* error) {
  // Done before the lock is checked, so the scene is remembered even if applying it fails.
  updateAudioSessionConfigurationWithScene(scene);
  if (error)
    *error = SessionError();
  // This overload leaves activation as it is.
  return setConfiguration(*RTCAudioSessionConfiguration::webRTCConfiguration(),
                          error);
}

}  // namespace webrtc
