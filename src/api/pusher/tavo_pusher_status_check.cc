/*
 * Decides which pusher and background-music operations the current state allows. Two atomics hold
 * the push and music states; the setters store them, and the checks load them and compare them
 * with the accepted values, mostly ending in Refuse, which logs and returns false. A check changes
 * and reserves nothing: the caller sets the next state itself, and another thread may change it in
 * between.
 */
#include "api/pusher/tavo_pusher_status_check.h"

#include <initializer_list>

#include "api/pusher/tavo_live_push_config.h"
#include "core/duv_log.h"

namespace {

constexpr char kTag[] = "TavoPusherStatusCheck";

constexpr char kNotPreviewOrInit[] =
    "TavoLivePusher Current Status Is Push Or Pause Or Error,Current "
    "Status:%s";
constexpr char kNotInitOrPreviewed[] =
    "TavoLivePusher Not Init Or Previewd,Current Status:%s";
constexpr char kBgmNotInit[] = "TavoLivePusher Not Init";

bool OneOf(int32_t value, std::initializer_list<int32_t> allowed) {
  for (int32_t a : allowed) {
    if (a == value)
      return true;
  }
  return false;
}

}  // namespace

const char* TavoLivePushStatusName(int32_t status) {
  // Indexed by state, 0 to 11, so it must keep step with the enum. 2 and 3, 4 and 5, and 7 and 8
  // share a name, so a log line cannot tell such a pair apart.
  static const char* const kNames[] = {
      "None", "Initlized", "Preview", "Preview", "Push",    "Push",
      "Stop", "Pause",     "Pause",   "Resume",  "Restart", "Error"};
  // Keeps the index inside the table: -1 or 12 reads as "None".
  if (status < 0 || status > TavoLivePushStatusError)
    return "None";
  return kNames[status];
}

TavoLivePushStatus TavoPusherStatusCheck::pushStatus() const {
  return static_cast<TavoLivePushStatus>(push_status_.load());
}

void TavoPusherStatusCheck::setPushStatus(TavoLivePushStatus status) {
  push_status_.store(status);
}

TavoLivePushBGMStatus TavoPusherStatusCheck::bgmStatus() const {
  return static_cast<TavoLivePushBGMStatus>(bgm_status_.load());
}

void TavoPusherStatusCheck::setBgmStatus(TavoLivePushBGMStatus status) {
  bgm_status_.store(status);
}

// Logs the refusal; `format` may hold one "%s" for the state name.
bool TavoPusherStatusCheck::Refuse(const char* format) const {
  // Loads the state again, so after a concurrent change the name logged may differ from the state
  // that was refused.
  DUV_LOGE(kTag, format, TavoLivePushStatusName(push_status_.load()));
  return false;
}

bool TavoPusherStatusCheck::checkPusherCanInit() const {
  // State 1 passes as well as 0; refusal starts at 2.
  if (OneOf(push_status_.load(), {0, 1}))
    return true;
  return Refuse("TavoLivePusher Has Already Initialized");
}

bool TavoPusherStatusCheck::checkPusherCanStartPreview() const {
  // State 2 is refused although it prints as "Preview" just like 3.
  if (OneOf(push_status_.load(), {1, 3}))
    return true;
  return Refuse(kNotPreviewOrInit);
}

bool TavoPusherStatusCheck::checkPusherCanStopPreview() const {
  if (OneOf(push_status_.load(), {1, 3}))
    return true;
  return Refuse(kNotPreviewOrInit);
}

bool TavoPusherStatusCheck::checkPusherCanStartPush(bool previewed) const {
  const int32_t s = push_status_.load();
  // With `previewed` set, states 1 to 3 pass and a refusal is not logged. Without it, 3 or 5 is
  // needed: state 1 passes only with the flag, state 5 only without.
  if (previewed)
    return OneOf(s, {1, 2, 3});
  if (OneOf(s, {3, 5}))
    return true;
  return Refuse(
      "TavoLivePusher Current Status Is Not Previewed,Current Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanStopPush() const {
  // A stop is taken in every state a push is in, also while it connects,
  // pauses, resumes or reconnects: it must end the push at once.
  if (OneOf(push_status_.load(), {4, 5, 7, 8, 9, 10, 11}))
    return true;
  return Refuse("TavoLivePusher Current Status Is Not Push,Current Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanReconnect() const {
  // Unlike checkPusherCanRestart, this also takes the paused state 8.
  if (OneOf(push_status_.load(), {5, 8, 11}))
    return true;
  return Refuse(
      "TavoLivePusher Current Status Is Not Push Or Error Or Pause,Current "
      "Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanRestart() const {
  if (OneOf(push_status_.load(), {5, 11}))
    return true;
  return Refuse(
      "TavoLivePusher Current Status Is Not Push Or Error,Current Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanPause() const {
  // 8 is accepted too, so pausing again is no error.
  if (OneOf(push_status_.load(), {3, 5, 8}))
    return true;
  return Refuse(
      "TavoLivePusher Current Status Is Not Push Or Preview,Current "
      "Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanResume() const {
  if (push_status_.load() == TavoLivePushStatusPaused)
    return true;
  return Refuse("TavoLivePusher Current Status Is Not Pause,Current Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanSendSEI() const {
  if (push_status_.load() == TavoLivePushStatusPushing)
    return true;
  // The text speaks of preview, yet only a running push carries messages.
  return Refuse(
      "TavoLivePusher Current Status Is Not Push Or Preview,Current "
      "Status:%s");
}

bool TavoPusherStatusCheck::checkPusherCanChangeParam() const {
  const int32_t s = push_status_.load();
  // Of the named states only 0 is refused; 6 ("Stop") and 11 ("Error") pass.
  if (s >= 1 && s <= 11)
    return true;
  return Refuse(kNotInitOrPreviewed);
}

bool TavoPusherStatusCheck::checkPusherCanChangeCamera() const {
  const int32_t s = push_status_.load();
  // Stricter than checkPusherCanChangeParam: states 1 and 2 are refused here.
  if (s >= 3 && s <= 11)
    return true;
  return Refuse(kNotInitOrPreviewed);
}

bool TavoPusherStatusCheck::checkPusherNeedPauseInBackground() const {
  // States 7 and 8 both print as "Pause", so a second pause is not needed. False is an answer
  // here, not a refusal, and nothing is logged.
  return !OneOf(push_status_.load(), {7, 8});
}

bool TavoPusherStatusCheck::checkPusherNeedResumeInBackground() const {
  return !OneOf(push_status_.load(), {7, 8});
}

bool TavoPusherStatusCheck::getPusherIsPausing() const {
  // True only while the pause is requested; once the state is Paused this returns false.
  // getBGMIsPausing differs: it tests for the paused state itself.
  return push_status_.load() == TavoLivePushStatusPauseRequested;
}

bool TavoPusherStatusCheck::getPusherIsResuming() const {
  return push_status_.load() == TavoLivePushStatusResumeRequested;
}

std::string TavoPusherStatusCheck::getCurrentStatusString() const {
  return TavoLivePushStatusName(push_status_.load());
}

bool TavoPusherStatusCheck::checkBGMCanStart() const {
  // Music needs a push state of 3 or more; the music state is not looked at, so a start while it
  // plays passes.
  if (push_status_.load() > 2)
    return true;
  return Refuse(kBgmNotInit);
}

bool TavoPusherStatusCheck::checkBGMCanStop() const {
  // The push state is tested first: at 2 or below the log says "Not Init" whatever the music state
  // is.
  if (push_status_.load() <= 2)
    return Refuse(kBgmNotInit);
  // Only Idle is refused, so stopping music that is already Stopped passes.
  if (bgm_status_.load() == TavoLivePushBGMStatusIdle)
    return Refuse("TavoLivePusher BGM Not Start");
  return true;
}

bool TavoPusherStatusCheck::checkBGMCanPause() const {
  if (push_status_.load() <= 2)
    return Refuse(kBgmNotInit);
  // Stricter than the stop check: a paused or stopped track is refused as well.
  if (bgm_status_.load() != TavoLivePushBGMStatusPlaying)
    return Refuse("TavoLivePusher BGM Not Start");
  return true;
}

bool TavoPusherStatusCheck::checkBGMCanResume() const {
  if (push_status_.load() <= 2)
    return Refuse(kBgmNotInit);
  if (bgm_status_.load() != TavoLivePushBGMStatusPaused)
    return Refuse("TavoLivePusher BGM Not Pause");
  return true;
}

bool TavoPusherStatusCheck::checkBGMCanChangeParam() const {
  if (push_status_.load() > 2)
    return true;
  return Refuse(kBgmNotInit);
}

bool TavoPusherStatusCheck::getBGMIsPausing() const {
  return bgm_status_.load() == TavoLivePushBGMStatusPaused;
}

bool TavoPusherStatusCheck::getBGMIsStoped() const {
  const int32_t m = bgm_status_.load();
  // Music that was never started counts as stopped, the same as music that was.
  return m == TavoLivePushBGMStatusIdle || m == TavoLivePushBGMStatusStopped;
}

bool TavoPusherStatusCheck::checkConfigValueLegitimate(
    const TavoLivePushConfig& config) const {
  // Holds the reason when a value breaks a rule and is empty for a good config; the push state
  // plays no part.
  const std::optional<std::string> violation =
      TavoLivePushConfigViolation(config);
  if (!violation)
    return true;
  // Passed as an argument, not as the format, so a percent sign in the reason is printed as it
  // stands.
  DUV_LOGE(kTag, "%s", violation->c_str());
  return false;
}
