/*
 * Drives the push and music guards through tables of states and compares each verdict, and the
 * logged line where one is due, with the expected one. The table tests build a fresh monitor per
 * case, write the states with the setters and only then ask, since the setters take any value
 * unchecked. A log recorder installed just before the guard under test catches its output, so a
 * count of 1 means one line for one refusal. The other tests cover state names, silent questions
 * and the configuration rules.
 */
#include "api/pusher/tavo_pusher_status_check.h"

#include <functional>
#include <set>
#include <string>

#include "api/pusher/tavo_live_push_config.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace {

using Guard = std::function<bool(const TavoPusherStatusCheck&)>;

// The guard is put to states 0 to 12 and must give true for those in `allowed` and false for the
// rest. It may be a member pointer or a lambda, because std::function calls either one with the
// monitor as argument.
struct GuardCase {
  const char* name;
  Guard guard;
  std::set<int> allowed;
  // Refusal text before the state name; "" for a silent guard.
  const char* message;
};

// Every push-state guard in every state 0..11 (and one value outside):
// allowed exactly in its states, otherwise one error line that names the
// current state.
TEST(TavoPusherStatusCheckTest, PushGuardsFollowTheStateTable) {
  // Two rows share each of these texts and hold only the c_str() pointer, so both strings have to
  // outlive kCases.
  const std::string kPreview =
      "TavoLivePusher Current Status Is Push Or Pause Or Error,Current "
      "Status:";
  const std::string kParam =
      "TavoLivePusher Not Init Or Previewd,Current Status:";
  const GuardCase kCases[] = {
      {"init",
       &TavoPusherStatusCheck::checkPusherCanInit,
       {0, 1},
       "TavoLivePusher Has Already Initialized"},
      {"startPreview",
       &TavoPusherStatusCheck::checkPusherCanStartPreview,
       {1, 3},
       kPreview.c_str()},
      {"stopPreview",
       &TavoPusherStatusCheck::checkPusherCanStopPreview,
       {1, 3},
       kPreview.c_str()},
      {"startPush(NO)",
       [](const TavoPusherStatusCheck& c) {
         // The lambda fixes the `previewed` argument, which gives one method two rows. With false,
         // state 1 is refused and 5 allowed; with true it is the other way round.
         return c.checkPusherCanStartPush(false);
       },
       {3, 5},
       "TavoLivePusher Current Status Is Not Previewed,Current Status:"},
      {"startPush(YES)",
       [](const TavoPusherStatusCheck& c) {
         return c.checkPusherCanStartPush(true);
       },
       {1, 2, 3},
       ""},
      {"stopPush",
       &TavoPusherStatusCheck::checkPusherCanStopPush,
       {4, 5, 7, 8, 9, 10, 11},
       "TavoLivePusher Current Status Is Not Push,Current Status:"},
      {"reconnect",
       &TavoPusherStatusCheck::checkPusherCanReconnect,
       {5, 8, 11},
       "TavoLivePusher Current Status Is Not Push Or Error Or Pause,Current "
       "Status:"},
      {"restart",
       &TavoPusherStatusCheck::checkPusherCanRestart,
       {5, 11},
       "TavoLivePusher Current Status Is Not Push Or Error,Current Status:"},
      {"pause",
       &TavoPusherStatusCheck::checkPusherCanPause,
       {3, 5, 8},
       "TavoLivePusher Current Status Is Not Push Or Preview,Current "
       "Status:"},
      {"resume",
       &TavoPusherStatusCheck::checkPusherCanResume,
       {8},
       "TavoLivePusher Current Status Is Not Pause,Current Status:"},
      {"sendSEI",
       &TavoPusherStatusCheck::checkPusherCanSendSEI,
       {5},
       "TavoLivePusher Current Status Is Not Push Or Preview,Current "
       "Status:"},
      {"changeParam",
       &TavoPusherStatusCheck::checkPusherCanChangeParam,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       kParam.c_str()},
      {"changeCamera",
       &TavoPusherStatusCheck::checkPusherCanChangeCamera,
       {3, 4, 5, 6, 7, 8, 9, 10, 11},
       kParam.c_str()},
  };
  for (const auto& c : kCases) {
    // 12 is one past the last enumerator. The enum's fixed int32_t base makes the cast valid, and
    // the name of 12 is "None", so a refusal there ends in "Current Status:None" if its text has
    // room for a state.
    for (int state = 0; state <= 12; ++state) {
      SCOPED_TRACE(std::string(c.name) + " in state " + std::to_string(state));
      TavoPusherStatusCheck check;
      check.setPushStatus(static_cast<TavoLivePushStatus>(state));
      test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
      const bool allowed = c.allowed.count(state) > 0;
      EXPECT_EQ(allowed, c.guard(check));
      // An allowed call has to stay silent, and so does a refusal by a guard with an empty
      // message. Leaving here also keeps back() below from being called on an empty string, which
      // is undefined.
      if (allowed || c.message[0] == '\0') {
        EXPECT_EQ(0, log.Count("[TavoPusherStatusCheck]"));
        continue;
      }
      // The state's name follows the message when it has a place for it.
      std::string expected = c.message;
      // In state 4 the resume row therefore expects its text to end in "Current Status:Push",
      // while the init row, without a colon, expects the same text in every refused state.
      if (expected.back() == ':')
        expected += TavoLivePushStatusName(state);
      EXPECT_EQ(1, log.Count("[TavoPusherStatusCheck]" + expected))
          << "lines: " << log.Lines().size();
    }
  }
}

TEST(TavoPusherStatusCheckTest, NamesStatesAndFreshMonitorIsNone) {
  const char* kNames[] = {"None",  "Initlized", "Preview", "Preview",
                          "Push",  "Push",      "Stop",    "Pause",
                          "Pause", "Resume",    "Restart", "Error"};
  TavoPusherStatusCheck check;
  EXPECT_EQ(TavoLivePushStatusNone, check.pushStatus());
  EXPECT_EQ(TavoLivePushBGMStatusIdle, check.bgmStatus());
  for (int s = 0; s < 12; ++s) {
    check.setPushStatus(static_cast<TavoLivePushStatus>(s));
    // The right side is a std::string, so the texts are compared and not the addresses of two
    // literals.
    EXPECT_EQ(kNames[s], check.getCurrentStatusString());
  }
  // -1 and 42 lie on either side of 0..11, so the name lookup has to hold at both ends.
  check.setPushStatus(static_cast<TavoLivePushStatus>(-1));
  EXPECT_EQ("None", check.getCurrentStatusString());
  check.setPushStatus(static_cast<TavoLivePushStatus>(42));
  EXPECT_EQ("None", check.getCurrentStatusString());

  // A second preview request before the engine confirmed the first one is
  // refused, and the line says "Preview".
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  check.setPushStatus(TavoLivePushStatusPreviewRequested);
  EXPECT_FALSE(check.checkPusherCanStartPreview());
  EXPECT_EQ(1, log.Count("Current Status:Preview"));
}

TEST(TavoPusherStatusCheckTest, SilentStateQuestions) {
  TavoPusherStatusCheck check;
  for (int s = 0; s <= 11; ++s) {
    SCOPED_TRACE(s);
    check.setPushStatus(static_cast<TavoLivePushStatus>(s));
    // States 7 and 8 both count as paused for the two background questions, but only 7 answers
    // getPusherIsPausing(). In state 8 all three give false.
    const bool pausing = s == 7 || s == 8;
    EXPECT_EQ(!pausing, check.checkPusherNeedPauseInBackground());
    EXPECT_EQ(!pausing, check.checkPusherNeedResumeInBackground());
    EXPECT_EQ(s == 7, check.getPusherIsPausing());
    EXPECT_EQ(s == 9, check.getPusherIsResuming());
  }
}

struct BgmCase {
  int push;
  int music;
  bool start, stop, pause, resume, change;
  const char* stop_message;  // "" when allowed
};

TEST(TavoPusherStatusCheckTest, MusicGuards) {
  // The push state takes precedence over the music state: {2, 1} refuses a stop with "Not Init"
  // although music is playing, whereas {3, 0} gets past that test and fails on the idle music.
  const BgmCase kCases[] = {
      // Push state 2 or less counts as not initialised.
      {2, 1, false, false, false, false, false, "TavoLivePusher Not Init"},
      {0, 2, false, false, false, false, false, "TavoLivePusher Not Init"},
      {3, 0, true, false, false, false, true, "TavoLivePusher BGM Not Start"},
      {3, 1, true, true, true, false, true, ""},
      {5, 2, true, true, false, true, true, ""},
      // Already stopped still counts as started for a stop.
      {3, 3, true, true, false, false, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.push) + "/" + std::to_string(c.music));
    TavoPusherStatusCheck check;
    check.setPushStatus(static_cast<TavoLivePushStatus>(c.push));
    check.setBgmStatus(static_cast<TavoLivePushBGMStatus>(c.music));
    EXPECT_EQ(c.start, check.checkBGMCanStart());
    EXPECT_EQ(c.pause, check.checkBGMCanPause());
    EXPECT_EQ(c.resume, check.checkBGMCanResume());
    EXPECT_EQ(c.change, check.checkBGMCanChangeParam());
    // Installed after the four guards above have run, so that their refusals can't be counted
    // together with the one from checkBGMCanStop().
    test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
    EXPECT_EQ(c.stop, check.checkBGMCanStop());
    if (c.stop_message[0]) {
      EXPECT_EQ(1, log.Count(std::string("[TavoPusherStatusCheck]") +
                             c.stop_message));
    }
    EXPECT_EQ(c.music == 2, check.getBGMIsPausing());
    EXPECT_EQ(c.music == 0 || c.music == 3, check.getBGMIsStoped());
  }
  // The table compares only the stop guard's text, so the resume guard's text gets its own case:
  // music that is playing can't be resumed.
  TavoPusherStatusCheck check;
  check.setPushStatus(TavoLivePushStatusPushing);
  check.setBgmStatus(TavoLivePushBGMStatusPlaying);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_FALSE(check.checkBGMCanResume());
  EXPECT_EQ(1, log.Count("TavoLivePusher BGM Not Pause"));
}

TEST(TavoPusherStatusCheckTest, ConfigCheckLogsTheFirstBrokenRule) {
  TavoPusherStatusCheck check;
  TavoLivePushConfig config;
  // The defaults have to pass first; only then can the failure below be put down to the two
  // bitrates.
  EXPECT_TRUE(check.checkConfigValueLegitimate(config));

  // 300 lies below 400, which breaks the rule that the target may not be under the minimum. Using
  // two different numbers shows that the message prints each under its own label.
  config.setTargetVideoBitrate(300);
  config.setMinVideoBitrate(400);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_FALSE(check.checkConfigValueLegitimate(config));
  EXPECT_EQ(1,
            log.Count("[TavoPusherStatusCheck]PushConfig TargetBiterate:300 < "
                      "MinBitrate:400"));
}

}  // namespace
