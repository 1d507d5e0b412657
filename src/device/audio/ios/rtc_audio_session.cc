/*
 * Keeps one shared account of who has the platform audio session switched on, and relays the
 * session's events to delegates. Callers take the configuration lock and then use the setters or
 * setActive, which check the lock before passing the request to session_; the activation count
 * decides whether setActive reaches the platform. Platform events enter through the On... methods,
 * which update the flags where the event calls for it, realign the platform with the count, and
 * call the notify methods. mu_ is not recursive, so it is released before a delegate is called or
 * a method that takes it again is entered.
 */
#include "device/audio/ios/rtc_audio_session.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>

#include "base/rtc_base/property_database.h"
#include "device/audio/ios/ios_audio_log.h"

namespace webrtc {

const char kRTCAudioSessionErrorDomain[] = "org.webrtc.RTCAudioSession";

namespace {

// Both statics are allocated with new and never deleted, so they stay usable while other static
// objects are being destroyed at process exit.
std::mutex& InstanceMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Returns the slot itself by reference so that callers can fill or empty it. Hold InstanceMutex
// for as long as the reference is used.
std::shared_ptr<RTCAudioSession>& Instance() {
  static auto* instance = new std::shared_ptr<RTCAudioSession>();
  return *instance;
}

// The method name must be a string literal, because it is joined to its neighbours at compile
// time. "init" gives the prefix "<Audio> [IOS] [Func:-[RTCAudioSession init]] ".
#define SESSION_LOG(sev, method) \
  IOS_AUDIO_LOG(sev, "-[RTCAudioSession " method "]")

}  // namespace

std::shared_ptr<RTCAudioSession> RTCAudioSession::sharedInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  // Checked and created under the mutex, so two first callers cannot build two objects that would
  // both register as observers.
  if (!Instance())
    Instance().reset(new RTCAudioSession());
  return Instance();
}

// Gives up the shared reference, which need not destroy the object: callers still holding a
// shared_ptr keep it alive, but it is no longer registered for platform notifications.
void RTCAudioSession::freeInstance() {
  std::shared_ptr<RTCAudioSession> dropped;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance())
      Instance()->removeObserver();
    // Moving leaves the slot empty, so the next sharedInstance call builds a new object. Because
    // dropped lives outside the block, a destructor triggered by this last reference runs after
    // the mutex is released.
    dropped = std::move(Instance());
  }
  IOS_AUDIO_LOG(LS_INFO, "+[RTCAudioSession freeInstance]")
      << "RTCAudioSession: freeInstance.";
}

// The domain and the code -1 let a caller tell a missing lock from an error that the platform
// session reported.
SessionError RTCAudioSession::lockError() {
  return {kRTCAudioSessionErrorDomain, kRTCAudioSessionErrorLockRequired,
          "Must call lockForConfiguration before calling this method."};
}

RTCAudioSession::RTCAudioSession()
    : session_(platform::AudioSession::SharedInstance()) {
  SESSION_LOG(LS_INFO, "init")
      << "RTCAudioSession (" << static_cast<const void*>(session_)
      << "): init begin";
  // Notifications may arrive from here on, so this comes after session_ and the members have their
  // initial values.
  session_->AddObserver(this);
  observing_ = true;
  SESSION_LOG(LS_INFO, "init")
      << "RTCAudioSession (" << static_cast<const void*>(this) << "): init.";
}

RTCAudioSession::~RTCAudioSession() {
  SESSION_LOG(LS_INFO, "dealloc")
      << "RTCAudioSession (" << static_cast<const void*>(this)
      << "): dealloc start.";
  // An object destroyed without freeInstance must not stay registered.
  removeObserver();
  SESSION_LOG(LS_INFO, "dealloc")
      << "RTCAudioSession (" << static_cast<const void*>(this)
      << "): dealloc end.";
}

// Reached from both freeInstance and the destructor. observing_ turns the second call into a
// no-op, so the single AddObserver is matched by a single RemoveObserver.
void RTCAudioSession::removeObserver() {
  if (!observing_)
    return;
  SESSION_LOG(LS_INFO, "removeObserver") << "RTCAudioSession removeObserver";
  session_->RemoveObserver(this);
  observing_ = false;
}

// Configuration lock.

void RTCAudioSession::lockForConfiguration() {
  // Blocks while another thread holds the lock, but lets the holder straight through. The holder
  // and depth are written only once the mutex is owned, so two threads cannot write them together.
  // Each call needs its own unlock: after two nested calls hold_depth_ is 2, and the first unlock
  // brings it to 1 with the lock still held.
  config_mutex_.lock();
  holder_.store(std::this_thread::get_id());
  ++hold_depth_;
  lock_recursion_count_.fetch_add(1);
}

void RTCAudioSession::unlockForConfiguration() {
  // Only the holder releases: a release from any other thread would free a
  // lock it never took (or undercount a free one).
  if (holder_.load() != std::this_thread::get_id())
    return;
  lock_recursion_count_.fetch_sub(1);
  // The holder is cleared on the outermost release and before the mutex is unlocked. Cleared
  // afterwards, it could wipe out the id of a thread that had just taken the lock.
  if (--hold_depth_ == 0)
    holder_.store(std::thread::id());
  config_mutex_.unlock();
}

// Tells whether some thread holds the lock, not whether the caller does, and the answer may be out
// of date once returned. checkLock is the test to use before changing the session.
bool RTCAudioSession::isLocked() const {
  return lock_recursion_count_.load() > 0;
}

// The answer is stable for the calling thread without taking the mutex, since no other thread
// stores this thread's id in holder_. error may be null, and it is left untouched when the lock is
// held.
bool RTCAudioSession::checkLock(SessionError* error) const {
  // Another thread's hold does not let this thread configure.
  const bool held = isLocked() && holder_.load() == std::this_thread::get_id();
  if (!held && error)
    *error = lockError();
  return held;
}

// Flags.

bool RTCAudioSession::isActive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return is_active_;
}
// Changes only the recorded state; the platform session is not called.
void RTCAudioSession::setIsActive(bool active) {
  std::lock_guard<std::mutex> lock(mu_);
  is_active_ = active;
}
bool RTCAudioSession::useManualAudio() const {
  std::lock_guard<std::mutex> lock(mu_);
  return use_manual_audio_;
}
// The inner block ends before updateCanPlayOrRecord because that method locks mu_ itself, and
// locking it twice on one thread would deadlock. An unchanged value returns early without any
// notification.
void RTCAudioSession::setUseManualAudio(bool use) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (use_manual_audio_ == use)
      return;
    use_manual_audio_ = use;
  }
  updateCanPlayOrRecord();
}
bool RTCAudioSession::isAudioEnabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return is_audio_enabled_;
}
void RTCAudioSession::setIsAudioEnabled(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (is_audio_enabled_ == enabled)
      return;
    is_audio_enabled_ = enabled;
  }
  updateCanPlayOrRecord();
}
// Without manual audio the answer is true whatever is_audio_enabled_ holds; with it, audio must
// also be enabled. It is worked out from the two flags each time, while can_play_or_record_ serves
// to detect changes.
bool RTCAudioSession::canPlayOrRecord() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !use_manual_audio_ || is_audio_enabled_;
}
bool RTCAudioSession::isInterrupted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return is_interrupted_;
}
void RTCAudioSession::setIsInterrupted(bool interrupted) {
  std::lock_guard<std::mutex> lock(mu_);
  is_interrupted_ = interrupted;
}

int32_t RTCAudioSession::incrementActivationCount() {
  SESSION_LOG(LS_INFO, "incrementActivationCount")
      << "Incrementing activation count.";
  // fetch_add returns the value before the addition, so 1 is added to report the new count: from 0
  // the result is 1.
  return activation_count_.fetch_add(1) + 1;
}
int32_t RTCAudioSession::decrementActivationCount() {
  SESSION_LOG(LS_INFO, "decrementActivationCount")
      << "Decrementing activation count.";
  return activation_count_.fetch_sub(1) - 1;
}

// Clears error before the lock check, so a successful call leaves no stale error behind.
bool RTCAudioSession::beginWebRTCSession(SessionError* error) {
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  webrtc_session_count_.fetch_add(1);
  // The count is already raised when delegates hear of the start. They run while the calling
  // thread still holds the configuration lock, so they can use the locked setters directly.
  notifyDidStartPlayOrRecord();
  return true;
}

// Each successful call notifies the delegates, not just the last one: when the count drops from 2
// to 1 the stop event is still sent.
bool RTCAudioSession::endWebRTCSession(SessionError* error) {
  if (error)
    *error = SessionError();
  if (!checkLock(error))
    return false;
  webrtc_session_count_.fetch_sub(1);
  notifyDidStopPlayOrRecord();
  return true;
}

int32_t RTCAudioSession::audioSessionRestriction() const {
  std::lock_guard<std::mutex> lock(mu_);
  return restriction_;
}
// Replaces the whole mask instead of adding to it: storing 4 after 1 leaves only
// kRestrictDeactivation set. To keep earlier bits, combine them with audioSessionRestriction()
// first.
void RTCAudioSession::setAudioSessionRestriction(int32_t restriction) {
  std::lock_guard<std::mutex> lock(mu_);
  restriction_ = restriction;
}
int32_t RTCAudioSession::setAudioSessionOperationRestriction(
    uint32_t restriction) {
  setAudioSessionRestriction(static_cast<int32_t>(restriction));
  return 0;
}

std::string RTCAudioSession::description() const {
  char text[512];
  // snprintf cuts the text at 511 characters and ends it with a null. The values are fetched one
  // after another, so they need not all belong to the same instant.
  snprintf(text, sizeof(text),
           "RTCAudioSession: {\n  category: %s\n  categoryOptions: %ld\n  "
           "mode: %s\n  isActive: %d\n  sampleRate: %.2f\n  IOBufferDuration: "
           "%f\n  outputNumberOfChannels: %ld\n  inputNumberOfChannels: %ld\n "
           " outputLatency: %f\n  inputLatency: %f\n  outputVolume: %f\n}",
           category().c_str(), static_cast<long>(categoryOptions()),
           mode().c_str(), isActive() ? 1 : 0, sampleRate(), IOBufferDuration(),
           static_cast<long>(outputNumberOfChannels()),
           static_cast<long>(inputNumberOfChannels()), outputLatency(),
           inputLatency(), static_cast<double>(outputVolume()));
  return text;
}

// Locked setters.

bool RTCAudioSession::setCategory(const std::string& category,
                                  uint64_t options,
                                  SessionError* error) {
  // The locked setters share this pattern: without the lock they return false with the lock error
  // and leave the platform untouched; with it, the platform's result is returned as it is.
  if (!checkLock(error))
    return false;
  return session_->setCategory(category, options, error);
}
bool RTCAudioSession::setMode(const std::string& mode, SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->setMode(mode, error);
}
bool RTCAudioSession::setInputGain(float gain, SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->setInputGain(gain, error);
}
// A preference is a request that the hardware may not meet, so read sampleRate() afterwards for
// the rate in force.
bool RTCAudioSession::setPreferredSampleRate(double rate, SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->setPreferredSampleRate(rate, error);
}
bool RTCAudioSession::setPreferredIOBufferDuration(double duration,
                                                   SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->setPreferredIOBufferDuration(duration, error);
}
bool RTCAudioSession::setPreferredInputNumberOfChannels(int64_t count,
                                                        SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->setPreferredInputNumberOfChannels(count, error);
}
bool RTCAudioSession::setPreferredOutputNumberOfChannels(int64_t count,
                                                         SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->setPreferredOutputNumberOfChannels(count, error);
}
bool RTCAudioSession::overrideOutputAudioPort(uint32_t port,
                                              SessionError* error) {
  if (!checkLock(error))
    return false;
  return session_->overrideOutputAudioPort(port, error);
}

// Shares one platform activation among nested users. From count 0, a first activation calls the
// platform and gives 1, and a second only raises the count to 2. The first deactivation then
// lowers it to 1, and the next one calls the platform and gives 0.
bool RTCAudioSession::setActive(bool active, SessionError* error) {
  if (!checkLock(error))
    return false;
  const int32_t count = activationCount();
  if (count <= 0 && !active) {
    SESSION_LOG(LS_WARNING, "setActive:error:")
        << "Attempting to deactivate without prior activation.";
  }
  // The flag can be false while the count is above zero, since an interruption clears the flag and
  // leaves the count. A new activation then goes to the platform again instead of only being
  // counted.
  const bool is_active = isActive();
  bool success = true;
  bool platform_call = false;
  if (active) {
    if (is_active) {
      incrementActivationCount();
    } else {
      platform_call = true;
    }
  } else if (count <= 0) {
    // Nothing to undo: the count never goes below zero, or the next real
    // last deactivation would be skipped and the session left on.
  } else if (!(count == 1 && is_active)) {
    // Reached when other users still hold an activation, or when the session is already inactive,
    // so the platform has nothing to switch off.
    decrementActivationCount();
  } else if (audioSessionRestriction() &
             (kRestrictDeactivation | kRestrictAll)) {
    SESSION_LOG(LS_WARNING, "setActive:error:")
        << "Attempting to deactivate without auth";
    // Reports success although the session stays on. The count remains 1, so a later deactivation
    // can still reach the platform once the restriction bits are cleared.
    return true;
  } else {
    platform_call = true;
  }

  if (platform_call) {
    // A local error is needed because the caller's pointer may be null, while the failure branch
    // below reads the code and description.
    SessionError platform_error;
    // Deactivation passes the notify-others option so that other apps whose audio was interrupted
    // can learn that they may resume.
    success = session_->setActive(
        active,
        active
            ? 0
            : platform::kAudioSessionSetActiveOptionNotifyOthersOnDeactivation,
        &platform_error);
    if (error)
      *error = success ? SessionError() : platform_error;
    if (success) {
      setIsActive(active);
      if (active)
        incrementActivationCount();
      else
        decrementActivationCount();
    } else {
      // These two codes are treated as the audio being occupied by someone else, so the microphone
      // is marked interrupted in addition to the logged failure.
      if (platform_error.code == platform::kAudioSessionErrorCodeSiri ||
          platform_error.code ==
              platform::kAudioSessionErrorInsufficientPriority) {
        SetMicInterrupted(true);
        SESSION_LOG(LS_ERROR, "setActive:error:")
            << "Failed to setActive: Audio Occupied";
      }
      SESSION_LOG(LS_ERROR, "setActive:error:")
          << "Failed to setActive:" << (active ? 1 : 0)
          << ". Error: " << platform_error.description;
      // A failed deactivation still gives up the caller's activation: the count goes from 1 to 0,
      // while is_active_ keeps its value. A failed activation adds nothing to the count.
      if (!active)
        decrementActivationCount();
    }
  }
  SESSION_LOG(LS_INFO, "setActive:error:")
      << "Number of current activations: " << activationCount();
  // Also true when the platform was not called; error is then left as the caller passed it.
  return success;
}

void RTCAudioSession::SetMicInterrupted(bool interrupted) {
  // Publishes the state in the process-wide property database. It is written by the interruption
  // and secondary-audio handlers and by a setActive call that finds the audio occupied.
  rtc::PropertyDatabase::Instance()->SetBool(true, "mic.bInterrupt",
                                             interrupted);
}

// Brings the platform session in line with the count after an event: a count of 2 activates it, 0
// deactivates it. The count itself does not change, and the configuration lock is not needed
// because session_ is called directly. On failure is_active_ keeps its earlier value.
void RTCAudioSession::updateAudioSessionAfterEvent() {
  const bool should_activate = activationCount() > 0;
  SessionError error;
  if (session_->setActive(
          should_activate,
          should_activate
              ? 0
              : platform::
                    kAudioSessionSetActiveOptionNotifyOthersOnDeactivation,
          &error)) {
    setIsActive(should_activate);
  } else {
    SESSION_LOG(LS_ERROR, "updateAudioSessionAfterEvent")
        << "Failed to set session active to " << (should_activate ? 1 : 0)
        << ". Error:" << error.description;
  }
}

void RTCAudioSession::updateCanPlayOrRecord() {
  bool value;
  {
    std::lock_guard<std::mutex> lock(mu_);
    value = !use_manual_audio_ || is_audio_enabled_;
    // can_play_or_record_ holds the last value recorded here, so changes of the two flags that
    // leave the result the same send nothing.
    if (value == can_play_or_record_)
      return;
    can_play_or_record_ = value;
  }
  // Sent after mu_ is released, because walking the delegates takes mu_ again to copy the list.
  notifyDidChangeCanPlayOrRecord(value);
}

// Delegates.

void RTCAudioSession::addDelegate(
    const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  SESSION_LOG(LS_INFO, "addDelegate:")
      << "Adding delegate: (" << static_cast<const void*>(delegate.get())
      << ")";
  if (!delegate)
    return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Appended without a search for duplicates, so a delegate added twice is called twice per
    // event. pushDelegate removes the earlier entry instead.
    delegates_.push_back(delegate);
  }
  removeZeroedDelegates();
}

// Puts the delegate at the front so that it is called before the others. One already in the list
// is moved, not duplicated: pushing C onto A, B, C gives C, A, B.
void RTCAudioSession::pushDelegate(
    const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  SESSION_LOG(LS_INFO, "pushDelegate:")
      << "push Delegate: (" << static_cast<const void*>(delegate.get()) << ")";
  if (!delegate)
    return;
  size_t size;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delegates_.erase(
        std::remove_if(delegates_.begin(), delegates_.end(),
                       [&](const std::weak_ptr<RTCAudioSessionDelegate>& d) {
                         return d.expired() || d.lock() == delegate;
                       }),
        delegates_.end());
    delegates_.insert(delegates_.begin(), delegate);
    size = delegates_.size();
  }
  SESSION_LOG(LS_INFO, "pushDelegate:")
      << "after push Delegate, current size is: " << size;
}

void RTCAudioSession::removeDelegate(
    const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  SESSION_LOG(LS_INFO, "removeDelegate:")
      << "Removing delegate: (" << static_cast<const void*>(delegate.get())
      << ")";
  if (!delegate)
    return;
  std::lock_guard<std::mutex> lock(mu_);
  // Removes every entry of this delegate, including repeated ones from addDelegate, and drops
  // expired entries in the same pass.
  delegates_.erase(
      std::remove_if(delegates_.begin(), delegates_.end(),
                     [&](const std::weak_ptr<RTCAudioSessionDelegate>& d) {
                       return d.expired() || d.lock() == delegate;
                     }),
      delegates_.end());
}

// Takes mu_ itself, so it must not be called with mu_ held. Live delegates keep their order.
void RTCAudioSession::removeZeroedDelegates() {
  std::lock_guard<std::mutex> lock(mu_);
  delegates_.erase(
      std::remove_if(delegates_.begin(), delegates_.end(),
                     [](const std::weak_ptr<RTCAudioSessionDelegate>& d) {
                       return d.expired();
                     }),
      delegates_.end());
}

// Returns a copy that stays valid while the list changes. Its entries may expire at any time, so
// each must be locked before use.
std::vector<std::weak_ptr<RTCAudioSessionDelegate>> RTCAudioSession::delegates()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  return delegates_;
}

// Working from a copy means that a delegate removed during the walk may still get this event, and
// one added during it is first called for the next event.
template <typename Fn>
void RTCAudioSession::ForEachDelegate(Fn fn) {
  // From a copy and outside every lock: a delegate may change the list.
  for (const auto& weak : delegates()) {
    // The shared_ptr keeps the delegate alive until fn returns, even if its owner lets go
    // meanwhile. Expired entries are skipped.
    if (auto delegate = weak.lock())
      fn(delegate.get());
  }
}

void RTCAudioSession::notifyDidBeginInterruption() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) {
    d->audioSessionDidBeginInterruption(this);
  });
}
void RTCAudioSession::notifyDidEndInterruptionWithShouldResumeSession(
    bool should_resume) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidEndInterruption(this, should_resume);
  });
}
void RTCAudioSession::notifyDidChangeRouteWithReason(
    uint32_t reason,
    const platform::AudioSessionRoute& current_route) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidChangeRoute(this, reason, current_route);
  });
}
void RTCAudioSession::notifyMediaServicesWereLost() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) {
    d->audioSessionMediaServerTerminated(this);
  });
}
void RTCAudioSession::notifyMediaServicesWereReset() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) {
    d->audioSessionMediaServerReset(this);
  });
}
void RTCAudioSession::notifyDidChangeCanPlayOrRecord(bool can) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidChangeCanPlayOrRecord(this, can);
  });
}
void RTCAudioSession::notifyDidStartPlayOrRecord() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) {
    d->audioSessionDidStartPlayOrRecord(this);
  });
}
void RTCAudioSession::notifyDidStopPlayOrRecord() {
  ForEachDelegate([this](RTCAudioSessionDelegate* d) {
    d->audioSessionDidStopPlayOrRecord(this);
  });
}
void RTCAudioSession::notifyDidChangeOutputVolume(float volume) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidChangeOutputVolume(this, volume);
  });
}
void RTCAudioSession::notifyDidDetectPlayoutGlitch(int64_t total) {
  ForEachDelegate([&](RTCAudioSessionDelegate* d) {
    d->audioSessionDidDetectPlayoutGlitch(this, total);
  });
}

// Activation delegate.

void RTCAudioSession::audioSessionDidActivate(platform::AudioSession* session) {
  if (session != session_) {
    SESSION_LOG(LS_ERROR, "audioSessionDidActivate:")
        << "audioSessionDidActivate called on different AVAudioSession";
  }
  incrementActivationCount();
  setIsActive(true);
}

void RTCAudioSession::audioSessionDidDeactivate(
    platform::AudioSession* session) {
  if (session != session_) {
    SESSION_LOG(LS_ERROR, "audioSessionDidDeactivate:")
        << "audioSessionDidDeactivate called on different AVAudioSession";
  }
  // Clears the flag without calling the platform, which has already deactivated the session.
  setIsActive(false);
  decrementActivationCount();
}

// Notifications.

void RTCAudioSession::OnInterruption(uint64_t type, uint64_t options) {
  // Type 1 is the start of an interruption and 0 its end; other values are ignored.
  if (type == 1) {
    SESSION_LOG(LS_INFO, "handleInterruptionNotification:")
        << "Audio session interruption began.";
    // The flags change first, so delegates that query the session already see it inactive and
    // interrupted. The activation count is kept, as it decides below whether to reactivate when
    // the interruption ends.
    setIsActive(false);
    setIsInterrupted(true);
    notifyDidBeginInterruption();
    SetMicInterrupted(true);
  } else if (type == 0) {
    SESSION_LOG(LS_INFO, "handleInterruptionNotification:")
        << "Audio session interruption ended.";
    setIsInterrupted(false);
    // Reactivation is tried before delegates are told, so that they can restart audio on an active
    // session. It may fail, so isActive() is the value to rely on.
    updateAudioSessionAfterEvent();
    SetMicInterrupted(false);
    // Bit 0 of options is the platform's should-resume hint: options 1 sends true and 0 sends
    // false.
    notifyDidEndInterruptionWithShouldResumeSession((options & 1) != 0);
  }
}

void RTCAudioSession::OnRouteChange(
    uint32_t reason,
    const platform::AudioSessionRoute& previous) {
  SESSION_LOG(LS_INFO, "handleRouteChangeNotification:")
      << "Audio route changed:";
  // Stays null for reason 3, which logs its own line with the category details, and for values
  // without a case, such as 5. Delegates are notified for those reasons too.
  const char* line = nullptr;
  switch (reason) {
    case 0:
      line = "Audio route changed: ReasonUnknown";
      break;
    case 1:
      line = "Audio route changed: NewDeviceAvailable";
      break;
    case 2:
      line = "Audio route changed: OldDeviceUnavailable";
      break;
    case 3:
      SESSION_LOG(LS_INFO, "handleRouteChangeNotification:")
          << "Audio route changed: CategoryChange to :" << session_->category()
          << " options:" << static_cast<long>(session_->categoryOptions())
          << " mode:" << session_->mode();
      break;
    case 4:
      line = "Audio route changed: Override";
      break;
    case 6:
      line = "Audio route changed: WakeFromSleep";
      break;
    case 7:
      line = "Audio route changed: NoSuitableRouteForCategory";
      break;
    case 8:
      line = "Audio route changed: RouteConfigurationChange";
      break;
    default:
      break;
  }
  if (line)
    SESSION_LOG(LS_INFO, "handleRouteChangeNotification:") << line;
  SESSION_LOG(LS_INFO, "handleRouteChangeNotification:")
      << "Previous route: " << previous.Description()
      << "\nCurrent route:" << session_->currentRoute().Description();
  // Delegates receive the route now in force; previous is used only for the log.
  notifyDidChangeRouteWithReason(
      reason, platform::AudioSession::SharedInstance()->currentRoute());
}

void RTCAudioSession::OnMediaServicesWereLost() {
  SESSION_LOG(LS_INFO, "handleMediaServicesWereLost:")
      << "Media services were lost.";
  // As with an interruption, the platform is realigned with the activation count before the
  // delegates hear of the event.
  updateAudioSessionAfterEvent();
  notifyMediaServicesWereLost();
}

void RTCAudioSession::OnMediaServicesWereReset() {
  SESSION_LOG(LS_INFO, "handleMediaServicesWereReset:")
      << "Media services were reset.";
  updateAudioSessionAfterEvent();
  notifyMediaServicesWereReset();
}

// Treats another app's primary audio as an interruption, with the same order of steps as
// OnInterruption. This hint carries no resume option, so its end always sends true.
void RTCAudioSession::OnSilenceSecondaryAudioHint(uint64_t type) {
  if (type == 1) {
    SESSION_LOG(LS_INFO, "handleSilenceSecondaryAudioHintNotification:")
        << "Another application's primary audio has started.";
    setIsActive(false);
    setIsInterrupted(true);
    notifyDidBeginInterruption();
    SetMicInterrupted(true);
  } else if (type == 0) {
    SESSION_LOG(LS_INFO, "handleSilenceSecondaryAudioHintNotification:")
        << "Another application's primary audio has stopped.";
    setIsInterrupted(false);
    updateAudioSessionAfterEvent();
    SetMicInterrupted(false);
    notifyDidEndInterruptionWithShouldResumeSession(true);
  }
}

void RTCAudioSession::OnApplicationDidBecomeActive() {
  const bool interrupted = isInterrupted();
  SESSION_LOG(LS_INFO, "handleApplicationDidBecomeActive:")
      << "Application became active after an interruption. Treating as "
         "interruption  end. isInterrupted changed from "
      << (interrupted ? 1 : 0) << " to 0.";
  // Covers an interruption whose end was not reported before the app came to the front.
  // Reactivation runs only if one was pending, but the end event below is sent either way, so
  // delegates must accept an end without a matching begin.
  if (interrupted) {
    setIsInterrupted(false);
    updateAudioSessionAfterEvent();
  }
  notifyDidEndInterruptionWithShouldResumeSession(true);
}

void RTCAudioSession::OnOutputVolumeChanged(platform::AudioSession* session,
                                            float volume) {
  // Changes reported for another session object are ignored, so delegates hear only about
  // session_.
  if (session != session_)
    return;
  char text[64];
  snprintf(text, sizeof(text), "OutputVolumeDidChange to %f",
           static_cast<double>(volume));
  SESSION_LOG(LS_INFO, "observeValueForKeyPath:ofObject:change:context:")
      << text;
  notifyDidChangeOutputVolume(volume);
}

}  // namespace webrtc
