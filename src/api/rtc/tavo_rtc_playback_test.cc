// Remote playback, subscription states and the engine callbacks of the
// proxy.
#include <atomic>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_view.h"
#include "api/rtc/tavo_rtc_engine_proxy.h"
#include "api/rtc/testing/rtc_test_fixture.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace tavo::rtc_testing::test_playback {

using Strings = std::vector<std::string>;

// Turns each player notice into one line of text, kept in order of arrival. Tests compare the
// whole list, so a missing, extra or misplaced notice fails just as a wrong one does. A play
// record holds its player weakly, so a test that wants to see notices must keep its own shared
// pointer to the player.
class RecordingPlayer : public TavoRTCPlayerDelegate {
 public:
  void onPlayStarted() override { Add("started"); }
  void onPlayStoped() override { Add("stopped"); }
  void onRemoteUserLeave(int64_t reason) override {
    Add("leave " + std::to_string(reason));
  }
  void onFirstFrameDrawn() override { Add("first frame"); }
  // Returns a copy taken under the lock, so a comparison works on a fixed list even if a notice
  // arrives meanwhile on another thread.
  Strings Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(s);
  }
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mutex_;
  Strings calls_;
};

// Builds a play request with a new view. Both ids are plain strings, so swapping user and channel
// would still compile. Each call returns a distinct object even for equal ids, which lets a test
// tell by pointer whether a record was kept or replaced.
std::shared_ptr<TavoRTCRemoteUserPlayInfo> Record(
    const std::string& user,
    const std::string& channel,
    const std::shared_ptr<TavoRTCPlayerDelegate>& player = nullptr,
    std::optional<TavoLivePlayConfig> config = TavoLivePlayConfig()) {
  auto info = std::make_shared<TavoRTCRemoteUserPlayInfo>();
  info->userId = user;
  info->channelId = channel;
  // A view that is present shows up as "view=set" in the journal, while the detaching call made on
  // a stop shows "nil".
  info->displayView = std::make_shared<TavoView>();
  info->playConfig = config;
  // Stored as a weak pointer; the default nullptr leaves it empty, which makes a request without a
  // player.
  info->livePlayer = player;
  return info;
}

// A proxy set up with the scripted engine; Join() publishes as u1 in "room"
// and reports the join.
class PlaybackFixture {
 public:
  PlaybackFixture()
      : delegate(std::make_shared<RecordingPusherDelegate>()),
        proxy(h.Proxy(std::make_shared<TavoLivePushConfig>(), delegate)) {}
  // The publish has to come first, then the join result is delivered by hand with result 0, which
  // makes "room" the own channel and u1 the own user. Clearing the journal and the delegate
  // afterwards means a test sees just what follows the join. The reporter is not cleared here.
  void Join() {
    EXPECT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
    proxy->onJoinChannelResult(0, "room", "u1", 0);
    h.engine->ClearJournal();
    delegate->Clear();
  }
  Strings Journal() { return h.engine->JournalLines(); }

  // The declaration order matters: the constructor builds the proxy from h and delegate, and
  // members are initialized in the order they are declared, so proxy must stay last.
  RtcBridgeHarness h;
  std::shared_ptr<RecordingPusherDelegate> delegate;
  std::shared_ptr<TavoRTCEngineProxy> proxy;
};

// ---------------------------------------------------------------------------
// Start, stop, pause, resume.

TEST(RtcPlaybackTest, OwnUserInOwnChannelSubscribesNothing) {
  PlaybackFixture f;
  f.Join();
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  // The log line shows that the own-user check was taken. An empty journal alone would prove
  // little, since a request for another user of the room who is not online yet leaves it empty
  // too.
  f.proxy->startPlayWithPlayInfo(Record("u1", "room"));
  EXPECT_EQ(1, log.Count("startPlayWithURL userid is equal to current user"));
  EXPECT_TRUE(f.Journal().empty());
}

TEST(RtcPlaybackTest, StartBeforeJoinWaitsAndKeepsTheFirstChannel) {
  PlaybackFixture f;
  f.h.engine->ClearJournal();
  f.proxy->startPlayWithPlayInfo(Record("u2", "hall"));
  // The waiting map is keyed by user id, so the second request for u2 does not overwrite "hall".
  // The record list does take both requests, because their channels differ, hence one waiting
  // entry but two records.
  f.proxy->startPlayWithPlayInfo(Record("u2", "plaza"));
  auto s = f.proxy->snapshotForTesting();
  EXPECT_EQ((std::map<std::string, std::string>{{"u2", "hall"}}),
            s.waitForJoinForSub);
  EXPECT_EQ(2u, s.remoteUserPlayInfos.size());
  EXPECT_TRUE(f.Journal().empty());
}

// Own-channel users are attached with track 1 and subscribed once online;
// other channels are subscribed at once, and their stop keeps the record.
TEST(RtcPlaybackTest, SubscribesOwnAndOtherChannelUsers) {
  PlaybackFixture f;
  f.Join();
  TavoLivePlayConfig config;
  // Values other than the defaults, so the journal shows that the configuration reaches the
  // canvas: 2, true and 90 appear as render=2, mirror=1 and rotation=90. The default configuration
  // used for u3 below gives zeros.
  config.renderMode = 2;
  config.mirror = true;
  config.rotationMode = 90;
  auto own = Record("u2", "room", nullptr, config);
  f.proxy->startPlayWithPlayInfo(own);
  EXPECT_TRUE(f.Journal().empty());  // not online yet: waits
  // Being online is what the own-channel request was waiting for. The view is attached before the
  // subscription is made.
  f.proxy->onRemoteUserOnLineNotify("u2", 0);
  EXPECT_EQ((Strings{"setRemoteViewConfig(canvas(view=set, render=2, "
                     "mirror=1, rotation=90), u2, 1)",
                     "subscribeRemoteMediaStream(u2, 1, YES, YES)"}),
            f.Journal());

  f.h.engine->ClearJournal();
  auto other = Record("u3", "hall");
  // For another channel the order is reversed: the start subscribes at once, and the view is
  // attached when the track is reported available.
  f.proxy->startPlayWithPlayInfo(other);
  f.proxy->onRemoteTrackAvailableNotify("u3", 1, 1);
  EXPECT_EQ((Strings{"subscribeRemoteDestChannelStream(hall, u3, 1, YES, YES)",
                     "setRemoteViewConfig(canvas(view=set, render=0, "
                     "mirror=0, rotation=0), u3, 1)"}),
            f.Journal());

  f.h.engine->ClearJournal();
  // Each stop detaches the view first and then unsubscribes with NO, NO, through the engine call
  // that belongs to the record's channel.
  f.proxy->stopPlayWithPlayInfo(other);
  f.proxy->stopPlayWithPlayInfo(own);
  EXPECT_EQ((Strings{"setRemoteViewConfig(nil, u3, 1)",
                     "subscribeRemoteDestChannelStream(hall, u3, 1, NO, NO)",
                     "setRemoteViewConfig(nil, u2, 1)",
                     "subscribeRemoteMediaStream(u2, 1, NO, NO)"}),
            f.Journal());
  auto s = f.proxy->snapshotForTesting();
  ASSERT_EQ(1u, s.remoteUserPlayInfos.size());
  EXPECT_EQ(other, s.remoteUserPlayInfos[0]);  // other channel: record stays
  // Same user and channel but a new object. The list still holds one record and it is the new one,
  // so a restart replaces the kept record instead of adding a second.
  auto newer = Record("u3", "hall");
  f.proxy->startPlayWithPlayInfo(newer);
  s = f.proxy->snapshotForTesting();
  ASSERT_EQ(1u, s.remoteUserPlayInfos.size());
  EXPECT_EQ(newer, s.remoteUserPlayInfos[0]);
}

TEST(RtcPlaybackTest, PauseAndResume) {
  PlaybackFixture f;
  // Neither record is ever started in this test, so pause and resume work from the ids and view in
  // the record they are given.
  auto own = Record("u2", "room");
  auto other = Record("u3", "hall");
  // Unjoined: resume audio reaches the engine, pause audio does not.
  f.h.engine->ClearJournal();
  f.proxy->pauseAudioPlaying(own);
  f.proxy->resumeAudioPlaying(own);
  // The engine call takes a mute flag, so a resume is journaled as NO and a pause as YES.
  EXPECT_EQ(Strings{"muteRemoteAudioPlaying(u2, NO)"}, f.Journal());

  f.Join();
  f.proxy->pauseAudioPlaying(own);
  f.proxy->pauseVideoPlaying(own);
  f.proxy->resumeVideoPlaying(own);
  f.proxy->pauseVideoPlaying(other);
  f.proxy->resumeVideoPlaying(other);
  // Leaves no line in the journal below. The other calls show how the channels differ: pausing u2
  // sends NO, YES on track 1, while pausing u3 keeps YES, YES and selects track 0 instead. Both
  // resumes go back to track 1 with YES, YES and then attach the view again, after the
  // subscription rather than before it.
  f.proxy->pauseVideoPlaying(Record("u1", "room"));  // the own user
  EXPECT_EQ((Strings{
                "muteRemoteAudioPlaying(u2, YES)",
                "subscribeRemoteMediaStream(u2, 1, NO, YES)",
                "subscribeRemoteMediaStream(u2, 1, YES, YES)",
                "setRemoteViewConfig(canvas(view=set, render=0, mirror=0, "
                "rotation=0), u2, 1)",
                "subscribeRemoteDestChannelStream(hall, u3, 0, YES, YES)",
                "subscribeRemoteDestChannelStream(hall, u3, 1, YES, YES)",
                "setRemoteViewConfig(canvas(view=set, render=0, mirror=0, "
                "rotation=0), u3, 1)",
            }),
            f.Journal());
}

// A stop before the join removes the waiting entry and the record, so the
// join neither subscribes nor draws the user; the player hears the stop.
TEST(RtcPlaybackTest, StopBeforeJoinForgetsTheRequest) {
  PlaybackFixture f;
  auto player = std::make_shared<RecordingPlayer>();
  auto other = Record("u3", "hall", player);
  auto own = Record("u2", "room", player);
  f.proxy->startPlayWithPlayInfo(other);
  f.proxy->startPlayWithPlayInfo(own);
  f.proxy->stopPlayWithPlayInfo(other);
  f.proxy->stopPlayWithPlayInfo(own);
  // Both records share one player, so each stop adds one "stopped", although neither request ever
  // reported a start.
  EXPECT_EQ((Strings{"stopped", "stopped"}), player->Calls());
  auto s = f.proxy->snapshotForTesting();
  EXPECT_TRUE(s.waitForJoinForSub.empty());
  EXPECT_TRUE(s.remoteUserPlayInfos.empty());
  f.Join();
  // With a record still in place, this notice would attach the view and subscribe u2, as it does
  // in SubscribesOwnAndOtherChannelUsers.
  f.proxy->onRemoteUserOnLineNotify("u2", 0);
  EXPECT_TRUE(f.Journal().empty());
}

// ---------------------------------------------------------------------------
// Subscription states.

TEST(RtcPlaybackTest, SubscriptionStateRule) {
  // One state notice: audio picks the audio or the video callback, and the two numbers are the old
  // and new state passed to it.
  struct Step {
    bool audio;
    int64_t old_state, new_state;
  };
  struct RuleCase {
    const char* name;
    std::vector<Step> steps;
    Strings want;
  };
  // The player hears "started" once both audio and video have reached 3, and "stopped" once both
  // have left it. In "both then both leave", audio 3 gives nothing, video 3 gives "started", audio
  // 3 to 1 gives nothing, and video 3 to 2 gives "stopped". A repeated 3 does not start again, and
  // losing video alone does not stop. The intermediate states 1 and 2 are silent on the way up.
  const RuleCase kCases[] = {
      {"audio alone", {{true, 0, 3}}, {}},
      {"both", {{true, 0, 3}, {false, 0, 3}}, {"started"}},
      {"both, then a repeated 3",
       {{true, 0, 3}, {false, 0, 3}, {false, 3, 3}},
       {"started"}},
      {"both then both leave",
       {{true, 0, 3}, {false, 1, 3}, {true, 3, 1}, {false, 3, 2}},
       {"started", "stopped"}},
      {"only video leaves",
       {{true, 2, 3}, {false, 2, 3}, {false, 3, 1}},
       {"started"}},
      {"stepping 1, 2, 3",
       {{true, 0, 1},
        {false, 0, 1},
        {true, 1, 2},
        {false, 1, 2},
        {true, 2, 3},
        {false, 2, 3}},
       {"started"}},
  };
  for (const RuleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case, because the states stay in the play record between notices and
    // would leak into the next case.
    PlaybackFixture f;
    f.Join();
    auto player = std::make_shared<RecordingPlayer>();
    f.proxy->onRemoteUserOnLineNotify("u2", 0);
    // The test keeps no pointer to this record, so the proxy has to hold it for the notices below
    // to reach the player. The player itself is kept alive by the local variable.
    f.proxy->startPlayWithPlayInfo(Record("u2", "room", player));
    for (const Step& s : c.steps) {
      if (s.audio)
        f.proxy->onAudioSubscribeStateChanged("u2", s.old_state, s.new_state, 0,
                                              "room");
      else
        f.proxy->onVideoSubscribeStateChanged("u2", s.old_state, s.new_state, 0,
                                              "room");
    }
    EXPECT_EQ(c.want, player->Calls());
  }
}

// The other-channel list is searched first; an online user takes the
// reported channel.
TEST(RtcPlaybackTest, StateNoticesFindTheirRecord) {
  PlaybackFixture f;
  f.Join();
  auto in_hall = std::make_shared<RecordingPlayer>();
  auto in_room = std::make_shared<RecordingPlayer>();
  f.proxy->startPlayWithPlayInfo(Record("u3", "hall", in_hall));
  // The same user is now requested in two channels, which makes the lookup ambiguous on purpose.
  f.proxy->startPlayWithPlayInfo(Record("u3", "room", in_room));
  f.proxy->onAudioSubscribeStateChanged("u3", 0, 3, 0, "room");
  f.proxy->onVideoSubscribeStateChanged("u3", 0, 3, 0, "room");
  // The notices name "room", yet the player of the "hall" request hears the start: the channel in
  // the notice does not choose the record when the other-channel list already has one for that
  // user.
  EXPECT_EQ(Strings{"started"}, in_hall->Calls());
  EXPECT_TRUE(in_room->Calls().empty());

  auto own = std::make_shared<RecordingPlayer>();
  // Only u2 is ever reported online here, so u2 is the entry at index 0 below. Its channel is
  // filled in by the state notices.
  f.proxy->onRemoteUserOnLineNotify("u2", 0);
  f.proxy->startPlayWithPlayInfo(Record("u2", "room", own));
  f.proxy->onAudioSubscribeStateChanged("u2", 0, 3, 0, "room");
  f.proxy->onVideoSubscribeStateChanged("u2", 0, 3, 0, "room");
  EXPECT_EQ("room",
            f.proxy->snapshotForTesting().availableToSubscribe[0].channelId);
  f.proxy->onFirstRemoteVideoFrameDrawn("u2", 1, 640, 360, 0);
  EXPECT_EQ((Strings{"started", "first frame"}), own->Calls());
}

// A record whose player is gone gets nothing and breaks nothing.
TEST(RtcPlaybackTest, GonePlayerIsSkipped) {
  PlaybackFixture f;
  f.Join();
  auto player = std::make_shared<RecordingPlayer>();
  auto info = Record("u3", "hall", player);
  f.proxy->startPlayWithPlayInfo(info);
  // Drops the last strong reference, since info holds the player weakly. The calls after it cover
  // the notices a player could get: start, first frame, leave and stop.
  player.reset();
  f.proxy->onAudioSubscribeStateChanged("u3", 0, 3, 0, "hall");
  f.proxy->onVideoSubscribeStateChanged("u3", 0, 3, 0, "hall");
  f.proxy->onFirstRemoteVideoFrameDrawn("u3", 1, 1, 1, 0);
  f.proxy->onRemoteUserOffLineNotify("u3", 1);
  f.proxy->stopPlayWithPlayInfo(info);
  // After the offline notice and the stop, the user has no entry left in the other-channel list.
  EXPECT_TRUE(f.proxy->snapshotForTesting().remoteForDestChannelSub.empty());
}

// ---------------------------------------------------------------------------
// Engine callbacks.

TEST(RtcCallbackTest, JoinSubscribesWaitingUsersOfOtherChannels) {
  {
    PlaybackFixture f;
    f.proxy->startPlayWithPlayInfo(Record("u3", "hall"));
    f.proxy->startPlayWithPlayInfo(Record("u4", "plaza"));
    f.proxy->startPlayWithPlayInfo(Record("u2", "room"));
    // Join() is not used here because the requests must come before the join result, and because
    // it would clear the "onPushStarted" that is checked below.
    ASSERT_EQ(0, f.proxy->publishToRTCRoom(RtcFixtureCredentials()));
    f.h.engine->ClearJournal();
    f.proxy->onJoinChannelResult(0, "room", "u1", 0);
    EXPECT_EQ(
        (Strings{"subscribeRemoteDestChannelStream(hall, u3, 1, YES, YES)",
                 "subscribeRemoteDestChannelStream(plaza, u4, 1, YES, "
                 "YES)"}),
        f.Journal());
    auto s = f.proxy->snapshotForTesting();
    // The users of other channels leave the waiting map as the join subscribes them. u2 belongs to
    // the joined room and has not been reported online, so its entry stays.
    EXPECT_EQ((std::map<std::string, std::string>{{"u2", "room"}}),
              s.waitForJoinForSub);
    EXPECT_TRUE(s.isJoinedChannel);
    EXPECT_TRUE(s.callBackJoinChannel);
    EXPECT_EQ(Strings{"onPushStarted"}, f.delegate->Calls());
  }
  // A failed join result only marks that a result came.
  PlaybackFixture g;
  // Any result other than 0 would do to show the failure path: the callback is recorded, but the
  // proxy does not count as joined and the delegate hears nothing.
  g.proxy->onJoinChannelResult(5, "room", "u1", 0);
  EXPECT_TRUE(g.proxy->snapshotForTesting().callBackJoinChannel);
  EXPECT_FALSE(g.proxy->snapshotForTesting().isJoinedChannel);
  EXPECT_TRUE(g.delegate->Calls().empty());
}

TEST(RtcCallbackTest, OfflineKeepsSubscribedUsersAndTellsThePlayer) {
  PlaybackFixture f;
  f.Join();
  auto player = std::make_shared<RecordingPlayer>();
  f.proxy->onRemoteUserOnLineNotify("u2", 0);
  f.proxy->onRemoteUserOnLineNotify("u5", 0);
  f.proxy->startPlayWithPlayInfo(Record("u2", "room", player));
  // Gives u2 a subscription state on top of its play request, while u5 is merely online. When both
  // go offline, u2 stays in the list of available users and u5 is removed.
  f.proxy->onAudioSubscribeStateChanged("u2", 0, 1, 0, "room");
  f.proxy->onRemoteUserOffLineNotify("u2", 1);
  f.proxy->onRemoteUserOffLineNotify("u5", 0);
  auto s = f.proxy->snapshotForTesting();
  ASSERT_EQ(1u, s.availableToSubscribe.size());
  EXPECT_EQ("u2", s.availableToSubscribe[0].userId);
  // The number is the second argument of the offline notice, handed on to the player as the
  // reason.
  EXPECT_EQ(Strings{"leave 1"}, player->Calls());
}

// The steps share one proxy, so each expectation depends on the steps before it. Notices follow
// the own user's uplink value and come when its level changes: 3 gives poor, a second 3 nothing, 1
// recovery, 5 lost, 6 nothing more, and 4 poor again. Values for u2 do not count, so its 0 in
// between does not trigger the recovery early.
TEST(RtcCallbackTest, NetworkQualityOfTheOwnUser) {
  PlaybackFixture f;
  f.Join();
  struct {
    const char* uid;
    int64_t up;
    Strings want;  // delegate calls added by this step
  } kSteps[] = {
      {"u1", 3, {"onNetworkPoor"}},
      {"u1", 3, {}},
      {"u2", 0, {}},
      {"u1", 1, {"onConnectRecovery"}},
      {"u1", 1, {}},
      {"u1", 5, {"onConnectionLost"}},
      {"u1", 6, {}},
      {"u2", 4, {}},
      {"u1", 4, {"onNetworkPoor"}},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(std::string(step.uid) + " " + std::to_string(step.up));
    // Both recorders are emptied before each step, so the checks see what this step added and not
    // the sum so far.
    f.delegate->Clear();
    f.h.reporter->Clear();
    f.proxy->onNetworkQualityChanged(step.uid, step.up, 2);
    EXPECT_EQ(step.want, f.delegate->Calls());
    auto reports = f.h.reporter->Reports();
    // Reporting does not depend on the notice: each step sends one report, even for u2 or an
    // unchanged level. Comparing the whole parameter map also shows that no user id is included.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(2, reports[0].groupType);
    EXPECT_EQ((TavoReportParams{{"value", std::string("networkQualityChange")},
                                {"upQualityChange", step.up},
                                {"downQualityChange", int64_t{2}}}),
              reports[0].params);
  }
}

TEST(RtcCallbackTest, ConnectionStatus) {
  PlaybackFixture f;
  f.Join();
  // The rows build on each other. Status 3 is silent at first but means "onReconnectSuccess" when
  // it follows 4. Repeating 3 or 4 adds nothing, 5 reports the loss, and 1 is silent.
  struct {
    int64_t status;
    Strings want;
  } kSteps[] = {
      {3, {}}, {4, {"onReconnectStart"}}, {4, {}}, {3, {"onReconnectSuccess"}},
      {3, {}}, {5, {"onConnectionLost"}}, {1, {}}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.status);
    f.delegate->Clear();
    f.h.reporter->Clear();
    f.proxy->onConnectionStatusChange(step.status, 9);
    EXPECT_EQ(step.want, f.delegate->Calls());
    // One report per call, including the calls that give the delegate nothing.
    EXPECT_EQ((ReportList{{2,
                           {{"value", std::string("connectionStateChange")},
                            {"status", step.status},
                            {"reason", int64_t{9}}}}}),
              f.h.reporter->List());
  }
  f.delegate->Clear();
  // Called directly, the reconnect callback does not filter repeats: two calls give two notices,
  // unlike a repeated status 4 above.
  f.proxy->onTryToReconnect();
  f.proxy->onTryToReconnect();
  f.proxy->onConnectionLost();
  f.proxy->onConnectionRecovery();
  EXPECT_EQ((Strings{"onReconnectStart", "onReconnectStart", "onConnectionLost",
                     "onConnectRecovery"}),
            f.delegate->Calls());
}

TEST(RtcCallbackTest, Errors) {
  // Codes are written in hex here but appear in decimal in the notices and the log: 0x2010205 is
  // 33620485 and 0x1010553 is 16844115. The rows with an empty list are codes the delegate is not
  // told about, and 0x1010553 right after them shows where that run of codes ends.
  struct {
    int code;
    std::optional<std::string> message;
    Strings want;
  } kCases[] = {
      {0x2010205,
       "publish timed out",
       {"onPushFailed(33620485, publish timed out)"}},
      {0x1010550, "m", {}},
      {0x1010551, std::nullopt, {}},
      {0x1010552, "m", {}},
      {0x1030404, "m", {}},
      {0x1010553, "m", {"onError(16844115, described)"}},
      {7, std::nullopt, {"onError(7, described)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    PlaybackFixture f;
    // Differs from the messages in the table, so the output reveals which text was used. "onError"
    // and the log carry the engine's description, whereas "onPushFailed" and the report carry the
    // message passed to the callback.
    f.h.engine->SetErrorDescription(c.code, "described");
    ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
    f.proxy->onOccurError(c.code, c.message);
    EXPECT_EQ(c.want, f.delegate->Calls());
    EXPECT_EQ(1, log.Count("TavoRTCLivePusher onOccurError Error:" +
                           std::to_string(c.code) + ", message: described"));
    TavoReportParams want{{"errCode", int64_t{c.code}},
                          {"value", std::string("sdkError")}};
    // Without a message the key is left out entirely rather than sent empty, so the expected map
    // must leave it out as well.
    if (c.message)
      want["errMsg"] = *c.message;
    // The codes that are silent towards the delegate are still logged and reported.
    EXPECT_EQ((ReportList{{3, want}}), f.h.reporter->List());
  }
}

TEST(RtcCallbackTest, AccompanimentStates) {
  PlaybackFixture f;
  // Seven states with a second argument of 0, then state 100 with 3, make eight calls for six
  // expected notices, so at least two of the calls must stay silent. There is no join beforehand:
  // these notices do not depend on one.
  for (int64_t state = 99; state <= 105; ++state)
    f.proxy->onAudioAccompanyStateChanged(state, 0);
  f.proxy->onAudioAccompanyStateChanged(100, 3);
  EXPECT_EQ((Strings{"onBGMStarted", "onBGMStoped", "onBGMPaused",
                     "onBGMResumed", "onBGMCompleted", "onBGMOpenFailed"}),
            f.delegate->Calls());
}

TEST(RtcCallbackTest, MixReportsForThisPushOnly) {
  PlaybackFixture f;
  f.Join();
  // Read from the proxy, since its callbacks are matched against this id.
  const std::string task = f.proxy->getMPUTaskId();
  f.proxy->onPublishLiveStreamStateChangedWithTaskId("ZR-other", 5, 0);
  f.proxy->onPublishTaskStateChangedWithTaskId("ZR-other", 1);
  // The right task but state 2, which has no effect either. The checks below therefore cover both
  // a foreign id and a state that is not acted on.
  f.proxy->onPublishTaskStateChangedWithTaskId(task, 2);
  EXPECT_EQ(0u, f.proxy->snapshotForTesting().liveTransCodingState);
  EXPECT_TRUE(f.h.reporter->Reports().empty());
  EXPECT_TRUE(f.delegate->Calls().empty());

  f.proxy->onPublishLiveStreamStateChangedWithTaskId(task, 4, 11);
  // For the own task the state is stored and reported, but the delegate is not called: the list
  // checked at the end holds just the notice from the task callback.
  EXPECT_EQ(4u, f.proxy->snapshotForTesting().liveTransCodingState);
  EXPECT_EQ(
      (ReportList{{2,
                   {{"value", std::string("publishLiveStreamStateChange")},
                    {"state", int64_t{4}},
                    {"reason", int64_t{11}},
                    {"taskId", task}}}}),
      f.h.reporter->List());
  f.proxy->onPublishTaskStateChangedWithTaskId(task, 1);
  EXPECT_EQ(Strings{"onUpdateLiveMixTranscodingConfig(YES, nil)"},
            f.delegate->Calls());
}

TEST(RtcCallbackTest, PlainForwardsAndReports) {
  PlaybackFixture f;
  f.Join();
  // This single callback accounts for both preview notices expected below.
  f.proxy->onFirstLocalVideoFrameDrawn(1, 1, 0);
  f.proxy->onAuthInfoWillExpire();
  f.proxy->onLeaveChannelResult(0, {});
  f.proxy->onPerformanceLow();
  f.proxy->onPerformanceRecovery();
  f.proxy->onOccurWarning(1, std::string("w"));
  f.proxy->onAuthInfoExpired();
  EXPECT_EQ((Strings{"onPreviewStarted", "onFirstFramePreviewed",
                     "onPushURLAuthenticationOverdue", "onPushStoped"}),
            f.delegate->Calls());
  EXPECT_FALSE(f.proxy->snapshotForTesting().isJoinedChannel);
  // The performance callbacks go to the reporter and not to the delegate. The warning, the expired
  // authentication and the leave add no report, since the list must match exactly.
  EXPECT_EQ((ReportList{{2, {{"value", std::string("lowPerformance")}}},
                        {2, {{"value", std::string("performanceRecovery")}}}}),
            f.h.reporter->List());
  EXPECT_EQ(1, f.proxy->onGetVideoObservedFramePosition());
}

// The image comes by callback, from the engine's thread.
TEST(RtcCallbackTest, Snapshot) {
  PlaybackFixture f;
  f.h.engine->ClearJournal();
  // The return value just says that the request was accepted; the image follows separately.
  EXPECT_EQ(0, f.proxy->snapshotVideo());
  EXPECT_EQ(Strings{"snapshotVideo(nil, 1)"}, f.Journal());
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  auto image = std::make_shared<TavoImage>();
  // The lambda captures the image by value, so it stays alive until the engine's thread has run
  // it. The second call plays a failure, which has to end in the log and not at the delegate.
  f.h.engine->Raise(1, 0, [image](ZephRtcEngineDelegate& d) {
    d.onSnapshotComplete(std::nullopt, 1, image, true);
    d.onSnapshotComplete(std::nullopt, 1, nullptr, false);
  });
  // Waits for the raised callbacks. Without it the checks below could run before the engine's
  // thread has delivered anything.
  ASSERT_TRUE(f.h.engine->Drain());
  EXPECT_EQ(Strings{"onSnapshotComplete(image)"}, f.delegate->Calls());
  EXPECT_EQ(1, log.Count("onSnapshotComplete failed"));
}

// The statistics record goes on with the last local statistics; none
// before any arrived.
TEST(RtcCallbackTest, StatisticsCarryTheLastLocalFigures) {
  PlaybackFixture f;
  ZephRtcStats stats;
  stats.head[3] = 4000;  // bytes sent
  stats.head[7] = 8;     // sending time
  stats.tail[5] = 14;    // video loss rate
  stats.tail[6] = 17;    // round-trip time
  // Sent before any local figures exist: the record must still reach the delegate, with audio and
  // video left empty.
  f.proxy->onRtcStats(stats);
  EXPECT_FALSE(f.delegate->last_audio);
  EXPECT_FALSE(f.delegate->last_video);
  EXPECT_EQ(4000, f.delegate->last_stats->head[3]);
  ZephRtcLocalVideoStats video;
  video.sent_bitrate = 900;
  ZephRtcLocalAudioStats audio;
  audio.sent_bitrate = 64;
  f.proxy->onRtcLocalVideoStats(video);
  f.proxy->onRtcLocalAudioStats(audio);
  // The local figures were stored by the two calls above, and this second record is expected to
  // carry them along.
  f.proxy->onRtcStats(stats);
  EXPECT_EQ(900u, f.delegate->last_video->sent_bitrate);
  EXPECT_EQ(64u, f.delegate->last_audio->sent_bitrate);
  EXPECT_EQ(17, f.delegate->last_stats->tail[6]);
  EXPECT_EQ(14, f.delegate->last_stats->tail[5]);
  EXPECT_EQ(8, f.delegate->last_stats->head[7]);
}

// Samples raised on the engine's threads: the audio answer is always YES,
// the video answer is the delegate's, or NO when it does not answer.
TEST(RtcCallbackTest, MediaSamplesFromTheEngineThreads) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    RtcBridgeHarness h;
    // An empty set stands for a delegate that answers everything, while a filled one answers just
    // the names listed. With "onPushStarted" alone, neither sample callback is answered.
    auto delegate = std::make_shared<RecordingPusherDelegate>(
        answers ? std::set<std::string>{}
                : std::set<std::string>{"onPushStarted"});
    auto proxy = h.Proxy(std::make_shared<TavoLivePushConfig>(), delegate);
    // Atomic because the answers are counted on the engine's threads. They are captured by
    // reference, so they must outlive the callbacks, which the wait in Drain() provides for.
    std::atomic<int> audio_yes{0}, video_yes{0}, video_no{0};
    h.engine->RaiseAudioFrame(0, [&](bool yes) { audio_yes += yes; });
    h.engine->RaiseVideoSample(
        1, [&](bool yes) { (yes ? video_yes : video_no)++; });
    ASSERT_TRUE(h.engine->Drain());
    // One YES in both runs, even when the delegate was not asked, as the count of
    // "onCapturedAudioFrame" below shows. A NO would add 0 and fail this check.
    EXPECT_EQ(1, audio_yes.load());
    EXPECT_EQ(answers ? 1 : 0, video_yes.load());
    EXPECT_EQ(answers ? 0 : 1, video_no.load());
    EXPECT_EQ(answers ? 1 : 0, delegate->Count("onCapturedAudioFrame"));
  }
}

}  // namespace tavo::rtc_testing::test_playback
