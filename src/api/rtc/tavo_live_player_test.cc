// The RTC player, an end-to-end run at proxy level, and the bridge under
// threads.
#include "api/rtc/tavo_live_player.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/pusher/tavo_view.h"
#include "api/rtc/testing/rtc_test_fixture.h"
#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace tavo::rtc_testing::test_player {

using Strings = std::vector<std::string>;

// Writes each notice as one line of text, so a test can compare a whole sequence with a list: code
// 2 with message "x" becomes "error 2 x". The mutex is there because notices may come from engine
// threads while the test reads.
class RecordingPlayerDelegate : public ZephLivePlayerDelegate {
 public:
  void onPlayStarted(TavoLivePlayer* p) override { Add(p, "started"); }
  void onPlayStoped(TavoLivePlayer* p) override { Add(p, "stopped"); }
  void onFirstVideoFrameDrawn(TavoLivePlayer* p) override {
    Add(p, "first frame");
  }
  void onError(TavoLivePlayer* p, int64_t code, const std::string& m) override {
    Add(p, "error " + std::to_string(code) + " " + m);
  }
  // Returns a copy, so two calls give two separate vectors; a test that needs both begin() and
  // end() must keep one copy and take them from that.
  Strings Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // Read without the mutex, so look at it only after notices that ran on the test's own thread, as
  // those for refused URLs do.
  TavoLivePlayer* last_player = nullptr;

 private:
  void Add(TavoLivePlayer* p, const std::string& s) {
    std::lock_guard<std::mutex> hold(mutex_);
    last_player = p;
    calls_.push_back(s);
  }
  mutable std::mutex mutex_;
  Strings calls_;
};

// Asks for the prefix at each call, so a live host must be set first; with none the result is just
// `rest`, which the player refuses.
std::string PlayUrl(const std::string& rest) {
  return TavoRTCSettings::playURLPrefix() + rest;
}

// The player over a set-up proxy that joined channel "room" as u1.
class PlayerFixture {
 public:
  explicit PlayerFixture(bool join = true)
      : proxy(h.Proxy(std::make_shared<TavoLivePushConfig>())),
        player(TavoLivePlayer::init()),
        delegate(std::make_shared<RecordingPlayerDelegate>()) {
    // The player holds its listener weakly; the fixture's own member is what keeps the recorder
    // alive.
    player->setDelegate(delegate);
    player->setPlayView(std::make_shared<TavoView>(), std::nullopt);
    if (join) {
      // The join result is delivered by hand in the next line, so the fixture is joined without
      // moving the harness's clock.
      EXPECT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
      proxy->onJoinChannelResult(0, "room", "u1", 0);
    }
    // Drops what set-up and joining left behind, so the tests compare just what the player caused.
    h.engine->ClearJournal();
    h.reporter->Clear();
  }
  // Must stay ahead of proxy: members are built in the order declared, and proxy is made from h.
  // Being first, it is also destroyed last.
  RtcBridgeHarness h;
  std::shared_ptr<TavoRTCEngineProxy> proxy;
  std::shared_ptr<TavoLivePlayer> player;
  std::shared_ptr<RecordingPlayerDelegate> delegate;
};

TEST(RtcLivePlayerTest, ViewAndConfiguration) {
  PlayerFixture f;
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  auto view = std::make_shared<TavoView>();
  TavoLivePlayConfig config;
  config.mirror = true;
  EXPECT_EQ(0, f.player->setPlayView(view, config));
  // The configuration that comes with a null view must not be stored either; mirror still being
  // true in the record below shows that it was not.
  EXPECT_EQ(-2, f.player->setPlayView(nullptr, TavoLivePlayConfig()));
  EXPECT_EQ(1, log.Count("setPlayView View Illegality"));
  EXPECT_EQ(0, f.player->setPlayView(view, std::nullopt));  // keeps config
  f.player->startPlayWithURL(PlayUrl("room?userId=u2"));
  // The record is made by the start, so the view and configuration can be checked here but not
  // before.
  auto info = f.player->playInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(view, info->displayView);
  EXPECT_TRUE(info->playConfig->mirror);
  EXPECT_EQ("room", info->channelId);
  EXPECT_EQ("u2", info->userId);
}

TEST(RtcLivePlayerTest, RefusedUrls) {
  PlayerFixture f;
  // These fail the prefix test: no URL, an empty one, the push prefix, a missing host, and a
  // scheme in capitals, as the comparison is case-sensitive.
  const std::optional<std::string> kIllegal[] = {
      std::nullopt, std::string(""),
      TavoRTCSettings::pushURLPrefix() + "room?userId=u2",
      std::string("nubo:///play/room?userId=u2"),
      std::string("NUBO://") + RtcBridgeHarness::kHost +
          "/play/room?userId=u2"};
  // Each refusal reaches the delegate before the call returns, with its
  // code and why.
  const std::string not_play =
      "error -2 " + std::string(kTavoLivePlayerNotPlayURLText);
  const std::string no_host =
      "error -2 " + std::string(kTavoLivePlayerNoLiveHostText);
  const std::string no_user =
      "error -2 " + std::string(kTavoLivePlayerNoUserText);
  size_t calls = 0;
  for (const auto& url : kIllegal) {
    SCOPED_TRACE(url.value_or("nil"));
    ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
    f.player->startPlayWithURL(url);
    EXPECT_EQ(1, log.Count("startPlayWithURL playURL Illegality"));
    EXPECT_FALSE(f.player->isPlaying());
    // The count must grow by exactly one for each URL, so a refusal that is reported twice fails
    // as well as one that is not reported.
    ASSERT_EQ(++calls, f.delegate->Calls().size());
    EXPECT_EQ(not_play, f.delegate->Calls().back());
    EXPECT_EQ(f.player.get(), f.delegate->last_player);
  }
  // No live host: even a URL of the right shape is refused.
  TavoRTCSettings::setLiveHost(std::nullopt);
  {
    ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
    f.player->startPlayWithURL(std::string("nubo:///play/room?userId=u2"));
    f.player->startPlayWithURL(std::string("nubo://") +
                               RtcBridgeHarness::kHost +
                               "/play/room?userId=u2");
    EXPECT_EQ(2, log.Count("startPlayWithURL playURL Illegality"));
    const Strings seen = f.delegate->Calls();
    calls += 2;
    ASSERT_EQ(calls, seen.size());
    EXPECT_EQ((Strings{no_host, no_host}), Strings(seen.end() - 2, seen.end()));
  }
  // Set again because PlayUrl needs a prefix for the cases below.
  TavoRTCSettings::setLiveHost(std::string(RtcBridgeHarness::kHost));
  // The refusals so far returned before the monitor report and before any engine call.
  EXPECT_TRUE(f.h.reporter->Reports().empty());
  EXPECT_TRUE(f.h.engine->JournalLines().empty());

  size_t no_user_calls = 0;
  // Without a user id: refused, the id forgotten, the running play kept.
  f.player->startPlayWithURL(PlayUrl("hall?userId=u3"));
  auto running = f.player->playInfo();
  // Clears the report of the start of u3, so that the check after the loop sees reports from the
  // refused URLs alone.
  f.h.reporter->Clear();
  // All three pass the prefix test and fail the next one: two carry no userId, and the one with a
  // second "?" yields no user either.
  for (const char* rest : {"hall?token=t", "hall", "a?b?userId=u4"}) {
    SCOPED_TRACE(rest);
    ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
    f.player->startPlayWithURL(PlayUrl(rest));
    EXPECT_EQ(1, log.Count("playURL Illegality"));
    EXPECT_FALSE(f.player->userId());
    EXPECT_TRUE(f.player->isPlaying());
    // Compares pointers, not contents: a refused URL must return before a new record is made.
    EXPECT_EQ(running, f.player->playInfo());
    const Strings seen = f.delegate->Calls();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(no_user, seen.back());
    EXPECT_EQ(static_cast<long>(++no_user_calls),
              std::count(seen.begin(), seen.end(), no_user));
  }
  EXPECT_TRUE(f.h.reporter->Reports().empty());
}

TEST(RtcLivePlayerTest, StartAndStopAreReported) {
  PlayerFixture f;
  f.player->stopPlay();  // idle: nothing
  EXPECT_TRUE(f.h.reporter->Reports().empty());
  EXPECT_TRUE(f.delegate->Calls().empty());
  const std::string url = PlayUrl("hall?userId=u3&token=x");
  f.player->startPlayWithURL(url);
  EXPECT_TRUE(f.player->isPlaying());
  f.player->stopPlay();
  // The second stop finds is_playing_ false and returns, so the lists below hold one stop report
  // and one unsubscribing call.
  f.player->stopPlay();
  EXPECT_FALSE(f.player->isPlaying());
  EXPECT_EQ(
      (ReportList{{1, {{"value", std::string("startPlay")}, {"playurl", url}}},
                  {1, {{"value", std::string("stopPlay")}}}}),
      f.h.reporter->List());
  // The engine never reported the play started: its stop is not reported.
  EXPECT_TRUE(f.delegate->Calls().empty());
  // The lists are compared in order: the view is taken off u3 before the subscription is switched
  // off with NO, NO.
  EXPECT_EQ((Strings{"subscribeRemoteDestChannelStream(hall, u3, 1, YES, YES)",
                     "setRemoteViewConfig(nil, u3, 1)",
                     "subscribeRemoteDestChannelStream(hall, u3, 1, NO, NO)"}),
            f.h.engine->JournalLines());
}

// Before any start the proxy gets a null record: a record without user or
// channel, as messaging nil would give.
TEST(RtcLivePlayerTest, PauseAndResumeBeforeAnyStart) {
  // With join false the proxy is set up but gets no join result, and playInfo() is null as nothing
  // was started.
  PlayerFixture f(/*join=*/false);
  f.player->pauseAudioPlaying();
  f.player->resumeAudioPlaying();
  f.player->pauseVideoPlaying();
  f.player->resumeVideoPlaying();
  EXPECT_EQ(0, f.player->setPlayoutVolume(40));
  EXPECT_EQ((Strings{"muteRemoteAudioPlaying(nil, NO)",
                     "subscribeRemoteDestChannelStream(nil, nil, 0, YES, YES)",
                     "subscribeRemoteDestChannelStream(nil, nil, 1, YES, YES)",
                     "setRemoteViewConfig(canvas(view=nil, render=0, mirror=0, "
                     "rotation=0), nil, 1)",
                     "setPlayoutVolume(40)"}),
            f.h.engine->JournalLines());
}

// Reason 1 adds "for no data" to the message and 0 does not. A play that had started gives
// "stopped" ahead of the error, since the player stops before it reports; one stopped earlier
// gives nothing more.
TEST(RtcLivePlayerTest, RemoteUserLeaving) {
  struct {
    int64_t reason;
    bool playing;
    Strings want;
  } kCases[] = {
      {1, true, {"stopped", "error 2 User u2 has offline for no data"}},
      {0, true, {"stopped", "error 2 User u2 has offline"}},
      {1, false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    PlayerFixture f;
    f.proxy->onRemoteUserOnLineNotify("u2", 0);
    f.player->startPlayWithURL(PlayUrl("room?userId=u2"));
    // Audio and video both go from state 0 to 3, after which the player counts as started. Without
    // that the leave would bring the error but no "stopped".
    f.proxy->onAudioSubscribeStateChanged("u2", 0, 3, 0, "room");
    f.proxy->onVideoSubscribeStateChanged("u2", 0, 3, 0, "room");
    if (!c.playing) {
      f.player->stopPlay();
      // Stopped and unsubscribed: the record is gone, no notice arrives.
    }
    // Marks how many notices came before the leave, so that the comparison covers just those it
    // adds.
    auto before = f.delegate->Calls();
    f.proxy->onRemoteUserOffLineNotify("u2", c.reason);
    auto calls = f.delegate->Calls();
    EXPECT_EQ(c.want, Strings(calls.begin() + before.size(), calls.end()));
    EXPECT_FALSE(f.player->isPlaying());
  }
}

// A player that stops from its start notice does not deadlock the proxy.
TEST(RtcLivePlayerTest, StopFromTheStartNotice) {
  class StopOnStart : public ZephLivePlayerDelegate {
   public:
    // The stop runs inside the notice and enters the proxy again before the notice has returned; a
    // non-recursive mutex held across the callback would hang here.
    void onPlayStarted(TavoLivePlayer* p) override { p->stopPlay(); }
  };
  PlayerFixture f;
  auto stopper = std::make_shared<StopOnStart>();
  // Replaces the fixture's recorder, as a player has one listener. The local `stopper` keeps the
  // new one alive.
  f.player->setLivePlayerDelegate(stopper);
  f.player->startPlayWithURL(PlayUrl("hall?userId=u3"));
  // The state is due after 10 ms of the harness's clock, so the start notice, and the stop inside
  // it, come with the AdvanceMs below.
  f.h.engine->ScriptSubscribeStates(0, "u3", "hall", {3}, 10);
  f.h.AdvanceMs(10);
  EXPECT_FALSE(f.player->isPlaying());
}

// ---------------------------------------------------------------------------
// End to end at proxy level: the journal equals a reviewed text file.

std::string ReviewedJournal() {
  // Found beside this source through __FILE__, so the source tree must be there at run time. A
  // file that cannot be opened gives an empty text, and the comparison with the journal then fails
  // instead of being skipped.
  const auto path = std::filesystem::path(__FILE__).parent_path() / "testing" /
                    "proxy_end_to_end_journal.txt";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RtcBridgeEndToEndTest, PushPlayTwoUsersAndLeave) {
  RtcBridgeHarness h;
  auto pusher = std::make_shared<RecordingPusherDelegate>();
  // The engine answers the join 50 ms after it is asked, which is why onPushStarted is expected
  // only after the clock has moved by 50.
  h.engine->SetAutoJoin(0, 50);
  auto config = std::make_shared<TavoLivePushConfig>();
  auto proxy = h.Proxy(config, pusher);
  h.engine->ClearJournal();  // the set-up is checked on its own
  auto url = TavoRTCSettings::pushURLPrefix() +
             "room?sdkAppId=app1&userId=u1&token=tk&timestamp=1700&nonce=n1";
  auto d = TavoRTCEngineProxy::dictionaryFromURL(
      url.substr(TavoRTCSettings::pushURLPrefix().size()));
  ASSERT_TRUE(d);
  ASSERT_EQ(0, proxy->publishToRTCRoom(*d));
  h.AdvanceMs(50);
  ASSERT_EQ(Strings{"onPushStarted"}, pusher->Calls());

  // Shared by both players, so its list mixes their notices. The lines do not name a player, and
  // the checks do not depend on which one started first.
  auto listener = std::make_shared<RecordingPlayerDelegate>();
  auto p2 = TavoLivePlayer::init();
  auto p3 = TavoLivePlayer::init();
  for (auto& p : {p2, p3}) {
    p->setDelegate(listener);
    p->setPlayView(std::make_shared<TavoView>(), std::nullopt);
  }
  p2->startPlayWithURL(PlayUrl("room?userId=u2"));
  p3->startPlayWithURL(PlayUrl("hall?userId=u3"));
  h.engine->Raise(1, 200, [](ZephRtcEngineDelegate& e) {
    e.onRemoteUserOnLineNotify("u2", 0);
  });
  h.engine->ScriptSubscribeStates(1, "u2", "room", {1, 2, 3}, 100);
  h.engine->ScriptSubscribeStates(0, "u3", "hall", {1, 2, 3}, 100);
  // Notices that reach the engine fall in different 100 ms steps, so the
  // journal's order does not depend on which engine thread runs first.
  h.engine->Raise(0, 50, [](ZephRtcEngineDelegate& e) {
    e.onRemoteTrackAvailableNotify("u3", 1, 1);
  });
  h.engine->Raise(1, 500, [](ZephRtcEngineDelegate& e) {
    e.onFirstRemoteVideoFrameDrawn("u2", 1, 640, 360, 0);
    e.onFirstRemoteVideoFrameDrawn("u3", 1, 640, 360, 0);
  });
  // Six steps of 100 ms reach 600, past the first-frame notices due at 500.
  for (int i = 0; i < 6; ++i)
    h.AdvanceMs(100);
  EXPECT_EQ((Strings{"started", "started", "first frame", "first frame"}),
            listener->Calls());

  h.engine->Raise(0, 0, [](ZephRtcEngineDelegate& e) {
    e.onRemoteUserOffLineNotify("u2", 1);
  });
  // The leave was raised with no delay, so it is due without moving the clock.
  h.AdvanceMs(0);
  EXPECT_EQ("error 2 User u2 has offline for no data",
            listener->Calls().back());
  // u2's leave stops the player of u2 alone; the one for u3 in the other channel plays on.
  EXPECT_FALSE(p2->isPlaying());
  EXPECT_TRUE(p3->isPlaying());

  proxy->leaveRTCRoom();
  // Moves the clock a full watchdog period past the leave. A join watchdog still armed would come
  // due here, and the last check expects no joinChannelError report.
  h.AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs);
  EXPECT_EQ(ReviewedJournal(), h.engine->Journal());
  EXPECT_TRUE(h.reporter->WithValue("joinChannelError").empty());
}

// ---------------------------------------------------------------------------
// Threads: ASan (and TSan by hand) find no fault, nothing deadlocks.

TEST(RtcBridgeEndToEndTest, PublishLeaveAndFreeWhileNoticesArrive) {
  RtcBridgeHarness h;
  h.engine->SetAutoJoin(0, 0);
  h.Proxy(std::make_shared<TavoLivePushConfig>());
  std::atomic<bool> stop{false};
  auto pushing = [&] {
    for (int i = 0; i < 150 && !stop; ++i) {
      // Fetched anew in each round, because the freeing thread may have replaced the instance
      // since. Results are ignored: a publish can fall between the freeing and the next set-up.
      auto proxy = TavoRTCEngineProxy::sharedInstance();
      proxy->publishToRTCRoom(RtcFixtureCredentials());
      proxy->leaveRTCRoom();
    }
  };
  std::thread a(pushing), b(pushing);
  std::thread freer([&] {
    for (int i = 0; i < 30; ++i) {
      TavoRTCEngineProxy::freeInstance();
      // Sets the new instance up straight after the old one is freed; the pushing threads may
      // still reach it before that is done.
      TavoRTCEngineProxy::sharedInstance()->setupEngineWithConfig(
          std::make_shared<TavoLivePushConfig>());
    }
  });
  for (int i = 0; i < 40; ++i) {
    // i & 1 alternates between the engine's threads 0 and 1, so both deliver notices while the
    // instance is being swapped.
    h.engine->RaiseJoinResult(i & 1, 0, i % 3);
    h.engine->Raise(i & 1, 0, [](ZephRtcEngineDelegate& d) {
      d.onJoinChannelResult(0, "room", "u1", 0);
      d.onNetworkQualityChanged("u1", 3, 1);
    });
    h.AdvanceMs(2500);  // watchdogs come due
  }
  // The threads use locals by reference, so they must end before this scope does; destroying a
  // std::thread that is still joinable would also terminate the program.
  a.join();
  b.join();
  freer.join();
  stop = true;
  // The outcome of the races differs from run to run, so the test checks no call sequence; getting
  // here without a hang or a sanitizer report is the main result.
  EXPECT_TRUE(h.engine->Drain());
}

TEST(RtcBridgeEndToEndTest, PlaysStartAndStopWhileNoticesArrive) {
  RtcBridgeHarness h;
  auto proxy = h.Proxy(std::make_shared<TavoLivePushConfig>());
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  std::atomic<bool> done{false};
  // The engine's two threads raise notices for u2 (own channel) and u3.
  for (int t = 0; t < 2; ++t) {
    // `done` is shared by reference to end both loops, while t is copied because the for loop
    // changes it.
    h.engine->Raise(t, 0, [&done, t](ZephRtcEngineDelegate& d) {
      for (int i = 0; !done && i < 20000; ++i) {
        const std::string uid = t ? "u3" : "u2";
        const std::string ch = t ? "hall" : "room";
        d.onRemoteUserOnLineNotify(uid, 0);
        // The old and new states run 0 to 1, 1 to 2, 2 to 3 and 3 to 0 (i = 3 gives 3 and 0), so
        // subscriptions keep coming up and dropping back.
        d.onAudioSubscribeStateChanged(uid, i % 4, (i + 1) % 4, 0, ch);
        d.onVideoSubscribeStateChanged(uid, i % 4, (i + 1) % 4, 0, ch);
        d.onFirstRemoteVideoFrameDrawn(uid, 1, 1, 1, 0);
        d.onRemoteTrackAvailableNotify(uid, 1, 1);
        // Uses both leave reasons in turn. A leave makes a playing player stop itself on the
        // engine's thread, perhaps just as the playing thread stops it.
        d.onRemoteUserOffLineNotify(uid, i % 2);
      }
    });
  }
  auto playing = [](const char* rest) {
    for (int i = 0; i < 200; ++i) {
      // No view is set, so these starts also cover a record whose displayView is null.
      auto player = TavoLivePlayer::init();
      auto listener = std::make_shared<RecordingPlayerDelegate>();
      player->setDelegate(listener);
      player->startPlayWithURL(PlayUrl(rest));
      player->pauseVideoPlaying();
      player->resumeAudioPlaying();
      // Odd rounds stop the player first; even rounds drop it without a stop, so the proxy is left
      // with a record whose weak livePlayer may have expired.
      if (i % 2)
        player->stopPlay();
      // Destroyed here, possibly while a notice for it is under way.
    }
  };
  // The users and channels match those in the notices above, so that the two sides work on the
  // same plays.
  std::thread a(playing, "room?userId=u2"), b(playing, "hall?userId=u3");
  a.join();
  b.join();
  // Set after both playing threads have ended, so notices can overlap their whole run, and before
  // Drain, so the loops finish early.
  done = true;
  EXPECT_TRUE(h.engine->Drain());
}

}  // namespace tavo::rtc_testing::test_player
