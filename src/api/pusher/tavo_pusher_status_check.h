// The push-state monitor of one TavoLivePusher: holds the push state and the
// background-music state, answers for every public call whether the current
// state allows it (logging why not, tag "TavoPusherStatusCheck", level 5),
// names the state for log lines and checks a push configuration before the
// pusher is initialised.
//
// The monitor decides nothing by itself: the pusher writes the states (a
// public call the even "requested" state, an engine event the confirmed one)
// and asks before each call. The engine keeps its own checks, so a guard that
// sees a state an event is about to replace is harmless.
//
//   TavoPusherStatusCheck check;
//   if (!check.checkPusherCanStartPreview()) return -4;
//   check.setPushStatus(TavoLivePushStatusPreviewRequested);
#ifndef API_PUSHER_TAVO_PUSHER_STATUS_CHECK_H_
#define API_PUSHER_TAVO_PUSHER_STATUS_CHECK_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "api/tavo_export.h"

class TavoLivePushConfig;

// Push states. Pairs share a name: the even member is what a public call
// requests, the odd one what an engine event confirms.
enum TavoLivePushStatus : int32_t {
  TavoLivePushStatusNone = 0,               // "None"
  TavoLivePushStatusInitialized = 1,        // "Initlized"
  TavoLivePushStatusPreviewRequested = 2,   // "Preview"
  TavoLivePushStatusPreviewing = 3,         // "Preview"
  TavoLivePushStatusPushRequested = 4,      // "Push"
  TavoLivePushStatusPushing = 5,            // "Push"
  TavoLivePushStatusStopRequested = 6,      // "Stop"
  TavoLivePushStatusPauseRequested = 7,     // "Pause"
  TavoLivePushStatusPaused = 8,             // "Pause"
  TavoLivePushStatusResumeRequested = 9,    // "Resume"
  TavoLivePushStatusRestartRequested = 10,  // "Restart" (also reconnect)
  TavoLivePushStatusError = 11,             // "Error"
};

// Background-music states, written on music events.
enum TavoLivePushBGMStatus : int32_t {
  TavoLivePushBGMStatusIdle = 0,  // after completion or a failed start
  TavoLivePushBGMStatusPlaying = 1,
  TavoLivePushBGMStatusPaused = 2,
  TavoLivePushBGMStatusStopped = 3,
};

// The name of a push state as log lines print it; "None" for any value
// outside 0..11.
TAVO_EXPORT const char* TavoLivePushStatusName(int32_t status);

class TAVO_EXPORT TavoPusherStatusCheck {
 public:
  TavoPusherStatusCheck() = default;
  TavoPusherStatusCheck(const TavoPusherStatusCheck&) = delete;
  TavoPusherStatusCheck& operator=(const TavoPusherStatusCheck&) = delete;

  // Plain storage, no checks: any value may be written at any time.
  TavoLivePushStatus pushStatus() const;
  void setPushStatus(TavoLivePushStatus status);
  TavoLivePushBGMStatus bgmStatus() const;
  void setBgmStatus(TavoLivePushBGMStatus status);

  // Push-state guards: true when the call may proceed; a refusal logs one
  // error line (see the .cc for the texts).
  bool checkPusherCanInit() const;          // 0, 1
  bool checkPusherCanStartPreview() const;  // 1, 3
  bool checkPusherCanStopPreview() const;   // 1, 3
  // `previewed` false: 3, 5 (logs); true: 1, 2, 3 (silent).
  bool checkPusherCanStartPush(bool previewed) const;
  bool checkPusherCanStopPush() const;      // 5, 8, 11
  bool checkPusherCanReconnect() const;     // 5, 8, 11
  bool checkPusherCanRestart() const;       // 5, 11
  bool checkPusherCanPause() const;         // 3, 5, 8
  bool checkPusherCanResume() const;        // 8
  bool checkPusherCanSendSEI() const;       // 5
  bool checkPusherCanChangeParam() const;   // every state but 0
  bool checkPusherCanChangeCamera() const;  // 3..11

  // Silent state questions.
  bool checkPusherNeedPauseInBackground() const;   // not 7 or 8
  bool checkPusherNeedResumeInBackground() const;  // not 7 or 8
  bool getPusherIsPausing() const;                 // 7
  bool getPusherIsResuming() const;                // 9
  std::string getCurrentStatusString() const;

  // Music guards; a push state of 2 or less counts as not initialised.
  bool checkBGMCanStart() const;
  bool checkBGMCanStop() const;    // music not idle
  bool checkBGMCanPause() const;   // music playing
  bool checkBGMCanResume() const;  // music paused
  bool checkBGMCanChangeParam() const;
  bool getBGMIsPausing() const;  // music 2
  bool getBGMIsStoped() const;   // music 0 or 3

  // The configuration rules (TavoLivePushConfigViolation); the first that
  // fails logs its message and gives false.
  bool checkConfigValueLegitimate(const TavoLivePushConfig& config) const;

 private:
  bool Refuse(const char* format) const;

  // The application's threads read and write these while the pusher queue
  // writes them on events.
  std::atomic<int32_t> push_status_{TavoLivePushStatusNone};
  std::atomic<int32_t> bgm_status_{TavoLivePushBGMStatusIdle};
};

#endif  // API_PUSHER_TAVO_PUSHER_STATUS_CHECK_H_
