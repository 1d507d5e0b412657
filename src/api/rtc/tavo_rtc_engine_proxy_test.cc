/*
 * Drives the proxy through set-up, publish, leave and mixing and compares what comes out with
 * exact expectations: the engine's journal of calls, the reports, the pusher delegate's calls and
 * a snapshot of the proxy's fields. Most cases get a proxy from a harness, clear the journal to
 * drop the set-up calls, act, and then compare whole lists, so an extra, missing or moved call
 * fails. Engine notices are mostly raised by calling the proxy's notice methods directly. Time
 * moves through AdvanceMs, so the join watchdog is tested without waiting. One case replaces the
 * scripted engine with a strict mock and puts the earlier implementation back at its end.
 */
#include "api/rtc/tavo_rtc_engine_proxy.h"

#include <stdlib.h>

#include "api/pusher/tavo_geometry.h"
#include "api/rtc/testing/mock_rtc_engine.h"
#include "api/rtc/testing/rtc_test_fixture.h"
#include "api/rtc/zeph_rtc_engine_testing.h"
#include "gtest/gtest.h"
#include "rapidjson/document.h"
#include "testing/log_recorder.h"

namespace tavo::rtc_testing::test_proxy {

using Strings = std::vector<std::string>;

// Points the user's cache folder at a fixed path while it lives.
class ScopedCacheHome {
 public:
  // Saves the present value, then overrides it. The order matters: a later setenv may move or
  // overwrite the text that getenv's pointer refers to, so it is copied into old_ first.
  ScopedCacheHome() {
    const char* old = getenv("XDG_CACHE_HOME");
    if (old)
      old_ = old;
    // The last argument lets setenv replace an existing value. With 0, a machine that already sets
    // the variable would keep its own folder and the expected setLogDirPath line would not match.
    setenv("XDG_CACHE_HOME", "/tmp/rtc-proxy-cache", 1);
  }
  // Restores the exact earlier state: a variable that was absent is removed again, not left behind
  // as an empty string.
  ~ScopedCacheHome() {
    if (old_)
      setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }

 private:
  // Empty when the variable was not set at all; a variable set to nothing is held as "".
  std::optional<std::string> old_;
};

// Makes a new configuration with default values on each call, so cases share no settings. It is a
// shared object, and a case that keeps the pointer can still change it after set-up.
std::shared_ptr<TavoLivePushConfig> VideoConfig() {
  return std::make_shared<TavoLivePushConfig>();
}

Strings Without(Strings lines, const std::string& prefix) {
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [&](const std::string& l) {
                               return l.rfind(prefix, 0) == 0;
                             }),
              lines.end());
  return lines;
}

// ---------------------------------------------------------------------------
// Set-up.

struct SetupCase {
  const char* name;
  // Decides two calls: 0, 1 and 2 map to a device orientation mode while 3 sends none, and the
  // encoder's orientation mode is 2 for 0 and 1 for the rest.
  int orientation;
  int cameraType;
  // Scene 3 expects 768 as the second setAudioProfile argument; the other scenes in the table
  // expect 512.
  int audioScene;
  bool pushMirror;
  // Multiplied by 1000 for the encoder's key frame interval, so 3 becomes 3000.
  int gop;
  bool audioOnly;
  Strings tail;  // the calls after the observer registration
};

TEST(RtcProxySetupTest, CallsTheEngineInOrder) {
  ScopedCacheHome cache;
  // Builds the expected encoder line from the configuration under test, so default sizes and
  // bitrates are not repeated here. The orientation mode is passed in because it is derived, not
  // copied.
  auto encoder = [](const TavoLivePushConfig& c, int orient) {
    ZephRtcVideoEncoderConfiguration e;
    e.dimensions = c.getPushResolution();
    e.frameRate = c.fps;
    e.bitrate = c.targetVideoBitrate();
    e.min_bitrate = c.minVideoBitrate();
    // Widened before the multiplication, so the product is computed in 64 bits.
    e.keyFrameInterval = int64_t{c.videoEncodeGop} * 1000;
    e.mirrorMode = c.pushMirror ? 1 : 0;
    e.orientationMode = orient;
    return "setVideoEncoderConfiguration(" + ScriptedRtcEngine::Text(e) + ")";
  };
  const SetupCase kCases[] = {
      {"portrait front", 0, 1, 1, false, 2, false, {}},
      {"landscape back scene 3 mirror", 1, 0, 3, true, 3, false, {}},
      {"orientation 2", 2, 1, 2, false, 1, false, {}},
      {"orientation 3", 3, 1, 1, false, 2, false, {}},
      {"audio only", 0, 1, 3, false, 2, true, {}},
  };
  for (const SetupCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so its journal holds the calls of this set-up alone.
    RtcBridgeHarness h;
    auto config = VideoConfig();
    config->orientation = c.orientation;
    config->cameraType = c.cameraType;
    config->audioScene = c.audioScene;
    config->pushMirror = c.pushMirror;
    config->videoEncodeGop = c.gop;
    config->audioOnly = c.audioOnly;
    // A default configuration sends 0 here, as the mock test below expects, so 7 shows that the
    // value is really passed through.
    config->audioSessionOperationRestriction = 7;
    auto proxy = h.Proxy(config);
    // The calls common to both kinds of set-up. The log folder comes before the engine is created,
    // and everything after creation is a call that shapes the engine before any join.
    Strings want = {
        "setLogDirPath(/tmp/rtc-proxy-cache)",
        "sharedInstance(extras)",
        "setChannelProfile(1)",
        "setClientRole(0)",
        "setDefaultSubscribeAllRemoteAudioStreams(NO)",
        "setDefaultSubscribeAllRemoteVideoStreams(NO)",
        "getSdkVersion()",
        c.audioScene == 3 ? "setAudioProfile(16, 768)"
                          : "setAudioProfile(16, 512)",
        "setAudioSessionOperationRestriction(7)",
        "registerAudioFrameObserver(observer)",
        "enableAudioFrameObserver(YES, 0, nil)",
    };
    // Audio-only set-up ends with this switch: no video observer, camera, device orientation or
    // encoder call may follow.
    if (c.audioOnly) {
      want.push_back("setAudioOnlyMode(YES)");
    } else {
      want.push_back("setAudioOnlyMode(NO)");
      want.push_back("registerVideoSampleObserver()");
      want.push_back(std::string("setCameraCapturerConfiguration(") +
                     "preference=2, direction=" + (c.cameraType ? "1" : "0") +
                     ")");
      // Device modes for orientations 0, 1 and 2; note that 2 maps to 3. Orientation 3 has no
      // entry, and the bound below both keeps the index in range and expects no call for it.
      const int device[] = {0, 1, 3};
      if (c.orientation <= 2) {
        want.push_back("setDeviceOrientationMode(" +
                       std::to_string(device[c.orientation]) + ")");
      }
      want.push_back(encoder(*config, c.orientation ? 1 : 2));
    }
    EXPECT_EQ(want, h.engine->JournalLines());
    // The stored encoder configuration exists for video only. Later changes to mirror, size and
    // bitrate start from it, which is why they do nothing in audio-only mode.
    EXPECT_EQ(
        !c.audioOnly,
        proxy->snapshotForTesting().videoEncoderConfiguration.has_value());

    // A second set-up only stores the configuration and the log folder.
    h.engine->ClearJournal();
    proxy->setupEngineWithConfig(VideoConfig());
    EXPECT_EQ(Strings{"setLogDirPath(/tmp/rtc-proxy-cache)"},
              h.engine->JournalLines());
  }
}

TEST(RtcProxySetupTest, EngineThatFailsToStartLeavesNoEngine) {
  RtcBridgeHarness h;
  // Must be scripted before the proxy is requested, because set-up is what creates the engine.
  h.engine->SetCreateFails(true);
  auto proxy = h.Proxy(VideoConfig());
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  EXPECT_EQ(nullptr, proxy->rtcEngine());
  EXPECT_TRUE(0 < log.Count("RTC Engine is null"));
  // The refusal comes from the empty dictionary, not from the missing engine: with all three ids
  // present, publishing returns 0 even without an engine, as FieldsResetWithoutAnEngine shows.
  EXPECT_EQ(-1, proxy->publishToRTCRoom({}));
}

// Each change re-sends the whole object with one field changed; nothing
// happens before set-up or in audio-only mode.
TEST(RtcProxySetupTest, EncoderChangesResendTheWholeConfiguration) {
  RtcBridgeHarness h;
  // Never set up, so it holds no encoder configuration to change or send.
  auto bare = std::make_shared<TavoRTCEngineProxy>();
  bare->setPusherMirror(true);
  bare->setTargetVideoBitrate(900);
  EXPECT_TRUE(h.engine->JournalLines().empty());

  auto config = VideoConfig();
  auto proxy = h.Proxy(config);
  // A copy of what set-up stored. Each step below changes the same field here as in the proxy, so
  // the changes add up: the last text still carries the new mirror mode, size and target bitrate.
  ZephRtcVideoEncoderConfiguration e =
      *proxy->snapshotForTesting().videoEncoderConfiguration;
  h.engine->ClearJournal();
  proxy->setPusherMirror(true);
  e.mirrorMode = 1;
  // Taken at once as text, because the next step changes the same object.
  const std::string mirrored = ScriptedRtcEngine::Text(e);
  proxy->changeVideotResolution({720.0, 1280.0});
  e.dimensions = {720.0, 1280.0};
  const std::string resized = ScriptedRtcEngine::Text(e);
  proxy->setTargetVideoBitrate(1500);
  e.bitrate = 1500;
  const std::string target = ScriptedRtcEngine::Text(e);
  proxy->setMinVideoBitrate(300);
  e.min_bitrate = 300;
  const std::string minimum = ScriptedRtcEngine::Text(e);
  EXPECT_EQ((Strings{"setVideoEncoderConfiguration(" + mirrored + ")",
                     "setVideoEncoderConfiguration(" + resized + ")",
                     "setVideoEncoderConfiguration(" + target + ")",
                     "setVideoEncoderConfiguration(" + minimum + ")"}),
            h.engine->JournalLines());
  proxy->setPusherMirror(false);
  // The four lines before this all carry mirror mode 1, so a match can only come from switching
  // the mirror off, even though the journal was not cleared.
  EXPECT_NE(std::string::npos, h.engine->Journal().find("mirror=0"));
}

TEST(RtcProxySetupTest, AudioOnlyIgnoresEncoderChanges) {
  RtcBridgeHarness h;
  auto config = VideoConfig();
  config->audioOnly = true;
  auto proxy = h.Proxy(config);
  h.engine->ClearJournal();
  proxy->setPusherMirror(true);
  proxy->changeVideotResolution({1.0, 2.0});
  proxy->setTargetVideoBitrate(1);
  proxy->setMinVideoBitrate(1);
  EXPECT_TRUE(h.engine->JournalLines().empty());
}

// ---------------------------------------------------------------------------
// JSON texts, compared by value.

rapidjson::Document ParseJson(const std::optional<std::string>& text) {
  rapidjson::Document doc;
  // EXPECT, not ASSERT: gtest's fatal assertions return without a value and so do not compile in a
  // function that returns a document.
  EXPECT_TRUE(text.has_value());
  // A missing text is parsed as "", which is not valid JSON, so the parse check fails as well. The
  // temporary string lasts until the end of the statement, and Parse copies the strings it keeps,
  // so the returned document does not depend on it.
  doc.Parse(text.value_or("").c_str());
  EXPECT_FALSE(doc.HasParseError());
  return doc;
}

TEST(RtcProxySetupTest, ExtrasCarryTheCodecAndPauseImageKeys) {
  RtcBridgeHarness h;
  {
    TavoRTCEngineProxy proxy;  // no configuration held
    auto doc = ParseJson(proxy.serializeJosnString());
    // The base count. A held configuration adds the codec key, making 4, and a pause image adds
    // two more, making 6.
    EXPECT_EQ(3u, doc.MemberCount());
    EXPECT_STREQ("live", doc["sdk_mode"].GetString());
    EXPECT_STREQ("TRUE", doc["user_specified_start_mpu"].GetString());
    EXPECT_STREQ("TRUE", doc["user_specified_camera_source_flip"].GetString());
  }
  struct {
    int mode;
    bool pause;
    const char* codec;
  } kCases[] = {
      {0, false, "CODEC_TYPE_HARDWARE_ENCODER_HARDWARE_DECODER"},
      {1, false, "CODEC_TYPE_SOFTWARE_ENCODER_SOFTWARE_DECODER"},
      {2, true, "CODEC_TYPE_SOFTWARE_ENCODER_SOFTWARE_DECODER"},
  };
  // Mode 0 expects the hardware pair, modes 1 and 2 the software pair. The pause image is set in
  // the last case alone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    auto config = VideoConfig();
    config->videoEncoderMode = c.mode;
    // Its presence is enough: a default image without content brings in both extra keys.
    if (c.pause)
      config->pauseImg = std::make_shared<TavoImage>();
    // This proxy lives on the stack without a shared owner, so shared_from_this would throw
    // std::bad_weak_ptr. Set-up and the JSON methods have to work without it.
    TavoRTCEngineProxy proxy;
    proxy.setupEngineWithConfig(config);
    auto doc = ParseJson(proxy.serializeJosnString());
    EXPECT_EQ(c.pause ? 6u : 4u, doc.MemberCount());
    EXPECT_STREQ(c.codec, doc["user_specified_codec_type"].GetString());
    if (c.pause) {
      // This value is a JSON number, while its neighbours are the string "TRUE". The type check is
      // fatal because GetInt on a string would trip an assertion inside rapidjson.
      ASSERT_TRUE(doc["user_specified_dynamic_encoder"].IsInt());
      EXPECT_EQ(1, doc["user_specified_dynamic_encoder"].GetInt());
      EXPECT_STREQ(
          "TRUE", doc["extra_background_video_encoder_hardware_switch_software"]
                      .GetString());
    }
  }
}

// The two switches are independent and run in opposite directions: automatic resolution raises its
// number from 1 to 2, automatic bitrate lowers its number from 1 to 0.
TEST(RtcProxySetupTest, QosNumbersFollowTheAutoSwitches) {
  RtcBridgeHarness h;
  struct {
    bool auto_resolution, auto_bitrate;
    int q, b;
  } kCases[] = {{false, false, 1, 1},
                {true, false, 2, 1},
                {false, true, 1, 0},
                {true, true, 2, 0}};
  for (const auto& c : kCases) {
    auto config = VideoConfig();
    config->enableAutoResolution = c.auto_resolution;
    config->enableAutoBitrate = c.auto_bitrate;
    TavoRTCEngineProxy proxy;
    proxy.setupEngineWithConfig(config);
    auto doc = ParseJson(proxy.qosJsonString());
    // Stops the case before the lookup, since indexing a key that is not there trips an assertion
    // in rapidjson.
    ASSERT_EQ(1u, doc.MemberCount());
    const auto& qos = doc["qos"];
    ASSERT_TRUE(qos["qosVideoQualityFirst"].IsInt());
    ASSERT_TRUE(qos["qosBypassBitrateControl"].IsInt());
    EXPECT_EQ(c.q, qos["qosVideoQualityFirst"].GetInt());
    EXPECT_EQ(c.b, qos["qosBypassBitrateControl"].GetInt());
  }
}

// ---------------------------------------------------------------------------
// URL parser.

TEST(RtcProxySetupTest, ParsesTheChannelAndFiveKeys) {
  // The table fixes the parser's rules. The channel is the text before "?", even when empty or
  // containing slashes, and a channelId key in the query does not replace it. Keys match in camel
  // case or all lower case, so "SdkAppId" is ignored. A later duplicate wins, and an empty value
  // is kept.
  struct UrlCase {
    const char* text;
    bool parses;
    TavoRTCURLDictionary want;
  };
  // A piece counts only with exactly one "=". In "room?token=a=b&nonce=n" the query splits at "&";
  // "token=a=b" has two and is dropped, "nonce=n" stays, and the result holds the channel and the
  // nonce. "token" without "=" is dropped in the same way, as are the empty pieces around "&&".
  const UrlCase kCases[] = {
      {"room?sdkAppId=a&userId=u&token=t&timestamp=12&nonce=n",
       true,
       {{"channelId", "room"},
        {"sdkAppId", "a"},
        {"userId", "u"},
        {"token", "t"},
        {"timestamp", "12"},
        {"nonce", "n"}}},
      {"room?sdkappid=a&userid=u",
       true,
       {{"channelId", "room"}, {"sdkAppId", "a"}, {"userId", "u"}}},
      {"room?SdkAppId=a&UserId=u&channelId=x", true, {{"channelId", "room"}}},
      {"room", false, {}},
      {"", false, {}},
      {"room?a=1?b=2", false, {}},
      {"room?token", true, {{"channelId", "room"}}},
      {"room?token=a=b&nonce=n", true, {{"channelId", "room"}, {"nonce", "n"}}},
      {"?userId=u", true, {{"channelId", ""}, {"userId", "u"}}},
      {"a/b/c?userId=u", true, {{"channelId", "a/b/c"}, {"userId", "u"}}},
      {"room?userId=u1&userid=u2",
       true,
       {{"channelId", "room"}, {"userId", "u2"}}},
      {"room?userId=%41&token=",
       true,
       {{"channelId", "room"}, {"userId", "%41"}, {"token", ""}}},
      {"room?&&userId=u&", true, {{"channelId", "room"}, {"userId", "u"}}},
  };
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = TavoRTCEngineProxy::dictionaryFromURL(c.text);
    ASSERT_EQ(c.parses, got.has_value());
    // Needed although the assertion above passed: in the cases that must not parse, got is empty
    // and may not be dereferenced.
    if (got)
      EXPECT_EQ(c.want, *got);
  }
}

// ---------------------------------------------------------------------------
// Publish and the join handler.

TEST(RtcProxyPublishTest, RefusedPublishChangesNothing) {
  RtcBridgeHarness h;
  auto delegate = std::make_shared<RecordingPusherDelegate>();
  auto proxy = h.Proxy(VideoConfig(), delegate);
  // The id is derived from the stored application, channel and user, so comparing it at the end
  // shows that none of the six refusals stored any of them.
  const std::string before_task = proxy->getMPUTaskId();
  const char* kKeys[] = {"sdkAppId", "userId", "channelId"};
  for (const char* key : kKeys) {
    // Missing and empty are tried separately, because a map lookup tells them apart while the
    // proxy must refuse both.
    for (bool empty : {false, true}) {
      SCOPED_TRACE(std::string(key) + (empty ? " empty" : " missing"));
      auto d = RtcFixtureCredentials();
      if (empty)
        d[key] = "";
      else
        d.erase(key);
      h.engine->ClearJournal();
      EXPECT_EQ(-1, proxy->publishToRTCRoom(d));
      EXPECT_TRUE(h.engine->JournalLines().empty());
      auto s = proxy->snapshotForTesting();
      EXPECT_FALSE(s.rtcAuthInfo);
      EXPECT_FALSE(s.currentUserId);
    }
  }
  EXPECT_EQ(before_task, proxy->getMPUTaskId());
  // Goes past the time at which a check would run, so a watchdog armed by any of the refusals
  // would show up as a report or a delegate call.
  h.AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs + 1);
  EXPECT_TRUE(h.reporter->Reports().empty());
  EXPECT_TRUE(delegate->Calls().empty());
}

// A refused second publish during a running push leaves the running task's
// id, and so its mix reports, intact.
TEST(RtcProxyPublishTest, RefusedPublishKeepsTheRunningTask) {
  RtcBridgeHarness h;
  auto proxy = h.Proxy(VideoConfig());
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  proxy->onJoinChannelResult(0, "room", "u1", 5);
  const std::string task = proxy->getMPUTaskId();
  EXPECT_EQ("ZR-3dedf197b41daee98313129b3c11b2d1", task);
  // A new channel but no user. If the channel were stored before the user was checked, the task id
  // would change and the running task's notice below would no longer match it.
  auto bad = RtcFixtureCredentials();
  bad["channelId"] = "other";
  bad.erase("userId");
  EXPECT_EQ(-1, proxy->publishToRTCRoom(bad));
  EXPECT_EQ(task, proxy->getMPUTaskId());
  EXPECT_EQ("room", proxy->snapshotForTesting().rtcAuthInfo->channelId);
  // Carries the id of the first publish. It still updates the mix state and yields one report,
  // which shows that the proxy goes on recognising the task.
  proxy->onPublishLiveStreamStateChangedWithTaskId(task, 2, 0);
  EXPECT_EQ(2u, proxy->snapshotForTesting().liveTransCodingState);
  EXPECT_EQ(1u, h.reporter->WithValue("publishLiveStreamStateChange").size());
}

// The timestamp arrives as text and is read like a leading number: "42abc" gives 42, while text
// without leading digits, an empty text or no key gives 0. Values beyond 64 bits stop at the
// nearest limit instead of wrapping round.
TEST(RtcProxyPublishTest, AcceptedPublishJoinsWithTheCredentials) {
  struct {
    const char* name;
    std::optional<std::string> timestamp;
    int64_t want;
  } kCases[] = {{"number", "1700", 1700},
                {"missing", std::nullopt, 0},
                {"empty", "", 0},
                {"text", "abc", 0},
                {"leading digits", "42abc", 42},
                {"too large", "99999999999999999999", INT64_MAX},
                {"too small", "-99999999999999999999", INT64_MIN}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RtcBridgeHarness h;
    auto proxy = h.Proxy(VideoConfig());
    auto d = RtcFixtureCredentials();
    // An absent value removes the key, which is a different input from the empty text in the row
    // after it.
    if (c.timestamp)
      d["timestamp"] = *c.timestamp;
    else
      d.erase("timestamp");
    h.engine->ClearJournal();
    ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
    EXPECT_EQ(0, proxy->publishToRTCRoom(d));
    ZephRtcAuthInfo auth;
    auth.channelId = "room";
    auth.userId = "u1";
    auth.appId = "app1";
    auth.token = "tk";
    auth.nonce = "n1";
    auth.timestamp = c.want;
    auth.gslb = {RtcBridgeHarness::kGateway};
    // The quality parameter has to reach the engine before the join. The user id is passed twice,
    // inside the credentials and as a separate argument.
    EXPECT_EQ(
        (Strings{"setParameter(" + *proxy->qosJsonString() + ")",
                 "joinChannel(" + ScriptedRtcEngine::Text(auth) + ", u1)"}),
        h.engine->JournalLines());
    EXPECT_TRUE(0 < log.Count("start joinChannel to rtc room"));
  }
}

TEST(RtcProxyPublishTest, JoinHandlerPublishesOrReportsTheError) {
  RtcBridgeHarness h;
  auto delegate = std::make_shared<RecordingPusherDelegate>();
  auto proxy = h.Proxy(VideoConfig(), delegate);
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  h.engine->ClearJournal();
  // Both publish calls fail, with different codes, so the log lines can be told apart and the
  // audio call is seen to follow even though the video call failed.
  h.engine->SetResult("publishLocalVideoStream", -7);
  h.engine->SetResult("publishLocalAudioStream", -8);
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  h.engine->RaiseJoinResult(1, 0, 0);
  h.AdvanceMs(0);
  EXPECT_EQ(
      (Strings{"publishLocalVideoStream(YES)", "publishLocalAudioStream(YES)"}),
      h.engine->JournalLines());
  EXPECT_TRUE(0 <
              log.Count("publish local video stream to rtc room failed -7"));
  EXPECT_TRUE(0 < log.Count("publish local audio stream to rtc roo failed -8"));

  h.engine->ClearJournal();
  // The last argument is the join result. Zero leads to publishing; 17 publishes nothing and ends
  // up as errCode in the report.
  h.engine->RaiseJoinResult(1, 0, 17);
  h.AdvanceMs(0);
  EXPECT_TRUE(h.engine->JournalLines().empty());
  auto errors = h.reporter->WithValue("joinChannelError");
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(3, errors[0].groupType);
  EXPECT_EQ(TavoReportValue(int64_t{17}), errors[0].params.at("errCode"));
  // Neither the failed publish calls nor the failed join reaches the pusher delegate; they end in
  // the log and in the reporter.
  EXPECT_TRUE(delegate->Calls().empty());
}

// ---------------------------------------------------------------------------
// The join watchdog, on the simulated clock.

TEST(RtcProxyPublishTest, NoJoinResultFailsThePushAfterTenSeconds) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "delegate answers" : "delegate does not answer");
    RtcBridgeHarness h;
    // The second case names onPushStarted in the set and then expects no onPushFailed either,
    // while the report is made in both cases.
    auto delegate = std::make_shared<RecordingPusherDelegate>(
        answers ? std::set<std::string>{}
                : std::set<std::string>{"onPushStarted"});
    auto proxy = h.Proxy(VideoConfig(), delegate);
    ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
    // Checks both sides of the limit: nothing at 9999 ms, the failure at exactly 10000 ms.
    h.AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs - 1);
    EXPECT_TRUE(h.reporter->Reports().empty());
    h.AdvanceMs(1);
    auto reports = h.reporter->WithValue("joinChannelError");
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(3, reports[0].groupType);
    EXPECT_EQ(
        answers ? Strings{"onPushFailed(-1, start push timeout)"} : Strings{},
        delegate->Calls());
    // Another minute passes without a second report, so the check runs once and does not arm
    // itself again.
    h.AdvanceMs(60000);
    EXPECT_EQ(1u, h.reporter->Reports().size());
  }
}

TEST(RtcProxyPublishTest, JoinedWithoutMixTaskReportsOnly) {
  RtcBridgeHarness h;
  auto delegate = std::make_shared<RecordingPusherDelegate>();
  auto proxy = h.Proxy(VideoConfig(), delegate);
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  // Joined, but no mix task has reported a state. The watchdog then sends autoStartMPUError to the
  // reporter and leaves the pusher without an onPushFailed.
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  h.AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs);
  auto reports = h.reporter->WithValue("autoStartMPUError");
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(3, reports[0].groupType);
  EXPECT_EQ(Strings{"onPushStarted"}, delegate->Calls());

  // With the mix task running, nothing.
  h.reporter->Clear();
  // Publishes again without leaving. The first watchdog has already run by now, so the one armed
  // here is the only one still waiting.
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  proxy->onPublishLiveStreamStateChangedWithTaskId(proxy->getMPUTaskId(), 1, 0);
  // The mix state notice makes a report of its own. Clearing it leaves only what the watchdog
  // might add.
  h.reporter->Clear();
  h.AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs);
  EXPECT_TRUE(h.reporter->Reports().empty());
}

// A watchdog acts only for the publish that armed it, while that publish is
// current and not left.
TEST(RtcProxyPublishTest, OnlyTheCurrentPublishIsChecked) {
  RtcBridgeHarness h;
  auto delegate = std::make_shared<RecordingPusherDelegate>();
  auto proxy = h.Proxy(VideoConfig(), delegate);

  // Stopped within ten seconds: nothing.
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  h.AdvanceMs(4000);
  proxy->leaveRTCRoom();
  // Moves to 14 s after the publish, well past the check that was due at 10 s. The leave has
  // started a new generation, so that check finds itself out of date.
  h.AdvanceMs(TavoRTCEngineProxy::kJoinWatchdogMs);
  EXPECT_TRUE(h.reporter->Reports().empty());
  EXPECT_TRUE(delegate->Calls().empty());

  // Two publishes: the first check does nothing, the second decides.
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  // With the first publish at 0 s and the second at 5 s, the checks fall due at 10 s and 15 s. The
  // first finds a newer generation and stays silent, and the second reports once.
  h.AdvanceMs(5000);
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  h.AdvanceMs(5000);
  EXPECT_TRUE(h.reporter->Reports().empty());
  h.AdvanceMs(5000);
  EXPECT_EQ(1u, h.reporter->WithValue("joinChannelError").size());
  EXPECT_EQ(Strings{"onPushFailed(-1, start push timeout)"}, delegate->Calls());
}

// ---------------------------------------------------------------------------
// Leave and release.

TEST(RtcProxyLeaveTest, UnsubscribesThenUnpublishesThenLeaves) {
  RtcBridgeHarness h;
  auto proxy = h.Proxy(VideoConfig());
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  // A user in the joined channel is subscribed through the online list, so u2 is announced before
  // playback starts. User u3 in another channel goes through the destination-channel call and
  // needs no such notice.
  proxy->onRemoteUserOnLineNotify("u2", 0);
  auto own = std::make_shared<TavoRTCRemoteUserPlayInfo>();
  own->userId = "u2";
  own->channelId = "room";
  auto other = std::make_shared<TavoRTCRemoteUserPlayInfo>();
  other->userId = "u3";
  other->channelId = "hall";
  proxy->startPlayWithPlayInfo(own);
  proxy->startPlayWithPlayInfo(other);
  // Moves the mix state off 0, so the 0 expected after the leave is a real reset.
  proxy->onPublishLiveStreamStateChangedWithTaskId(proxy->getMPUTaskId(), 1, 0);
  h.engine->ClearJournal();
  proxy->leaveRTCRoom();
  // For each user the view is detached before the streams are unsubscribed, and the user from the
  // other channel goes first. Only when all remote users are gone are the local streams stopped
  // and the channel left.
  EXPECT_EQ((Strings{
                "setRemoteViewConfig(nil, u3, 1)",
                "subscribeRemoteDestChannelStream(hall, u3, 1, NO, NO)",
                "setRemoteViewConfig(nil, u2, 1)",
                "subscribeRemoteMediaStream(u2, 1, NO, NO)",
                "publishLocalAudioStream(NO)",
                "publishLocalVideoStream(NO)",
                "leaveChannel()",
            }),
            h.engine->JournalLines());
  auto s = proxy->snapshotForTesting();
  EXPECT_FALSE(s.isJoinedChannel);
  EXPECT_EQ(0u, s.liveTransCodingState);
  EXPECT_TRUE(s.availableToSubscribe.empty());
  EXPECT_TRUE(s.remoteUserPlayInfos.empty());
  EXPECT_TRUE(s.remoteForDestChannelSub.empty());
  EXPECT_TRUE(s.rtcAuthInfo.has_value());  // survives leave

  h.engine->ClearJournal();
  // Release goes through the leave steps again. The playback lists are already empty, so no
  // unsubscribe calls appear, but unpublish and leave are sent a second time. The video observer
  // is removed before the engine is destroyed.
  proxy->destoryRtcEngine();
  EXPECT_EQ((Strings{"publishLocalAudioStream(NO)",
                     "publishLocalVideoStream(NO)", "leaveChannel()",
                     "unregisterVideoSampleObserver()", "destroy()"}),
            h.engine->JournalLines());
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  EXPECT_EQ(nullptr, proxy->rtcEngine());
}

// The same leave, checked call by call in strict order against a mock.
TEST(RtcProxyLeaveTest, StrictOrderAgainstAMock) {
  using ::testing::_;
  using ::testing::Eq;
  using ::testing::Return;
  // Matcher for arguments that are optional strings. It compares against a present value, so an
  // absent user or channel does not match.
  auto opt = [](const char* s) { return Eq(std::optional<std::string>(s)); };
  // StrictMock turns any call without an expectation into a failure, and the InSequence scope
  // below fixes the order. The expectations must all be in place before the proxy makes its first
  // call.
  auto engine = std::make_shared<::testing::StrictMock<MockRtcEngine>>();
  auto previous = ZephRtcEngineSetImplementationForTesting(
      std::make_shared<MockRtcEngineImplementation>(engine));
  {
    ::testing::InSequence order;
    EXPECT_CALL(*engine, setChannelProfile(1));
    EXPECT_CALL(*engine, setClientRole(0));
    EXPECT_CALL(*engine, setDefaultSubscribeAllRemoteAudioStreams(false));
    EXPECT_CALL(*engine, setDefaultSubscribeAllRemoteVideoStreams(false));
    EXPECT_CALL(*engine, setAudioProfile(16, 512));
    EXPECT_CALL(*engine, setAudioSessionOperationRestriction(0));
    EXPECT_CALL(*engine, registerAudioFrameObserver(_));
    EXPECT_CALL(*engine, enableAudioFrameObserver(true, 0, Eq(std::nullopt)));
    EXPECT_CALL(*engine, setAudioOnlyMode(true));
    EXPECT_CALL(*engine, setParameter(_));
    EXPECT_CALL(*engine, joinChannel(_, "u1", _));
    EXPECT_CALL(*engine, setRemoteViewConfig(_, opt("u2"), 1));
    EXPECT_CALL(*engine, subscribeRemoteMediaStream(opt("u2"), 1, true, true));
    // At this point u3 is subscribed without a view call, unlike u2, whose view is set first. The
    // leave still clears the view for both.
    EXPECT_CALL(*engine, subscribeRemoteDestChannelStream(
                             opt("hall"), opt("u3"), 1, true, true));
    EXPECT_CALL(*engine, setRemoteViewConfig(Eq(std::nullopt), opt("u3"), 1));
    EXPECT_CALL(*engine, subscribeRemoteDestChannelStream(
                             opt("hall"), opt("u3"), 1, false, false));
    EXPECT_CALL(*engine, setRemoteViewConfig(Eq(std::nullopt), opt("u2"), 1));
    EXPECT_CALL(*engine,
                subscribeRemoteMediaStream(opt("u2"), 1, false, false));
    EXPECT_CALL(*engine, publishLocalAudioStream(false));
    // Sent on leave even though this configuration is audio only.
    EXPECT_CALL(*engine, publishLocalVideoStream(false));
    EXPECT_CALL(*engine, leaveChannel()).WillOnce(Return(0));
  }
  auto config = VideoConfig();
  // Shortens set-up: with audio only it ends after setAudioOnlyMode, so no observer, camera or
  // encoder calls have to be listed.
  config->audioOnly = true;
  auto proxy = std::make_shared<TavoRTCEngineProxy>();
  proxy->setupEngineWithConfig(config);
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  proxy->onRemoteUserOnLineNotify("u2", 0);
  auto own = std::make_shared<TavoRTCRemoteUserPlayInfo>();
  own->userId = "u2";
  own->channelId = "room";
  auto other = std::make_shared<TavoRTCRemoteUserPlayInfo>();
  other->userId = "u3";
  other->channelId = "hall";
  proxy->startPlayWithPlayInfo(own);
  proxy->startPlayWithPlayInfo(other);
  proxy->leaveRTCRoom();
  // The implementation is shared by the whole process. Without this, later tests would go on
  // reaching this test's mock.
  ZephRtcEngineSetImplementationForTesting(previous);
}

// Without an engine the fields still reset.
TEST(RtcProxyLeaveTest, FieldsResetWithoutAnEngine) {
  RtcBridgeHarness h;
  h.engine->SetCreateFails(true);
  auto proxy = h.Proxy(VideoConfig());
  // Accepted although no engine exists, because the result depends only on the three ids being
  // present.
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  proxy->onJoinChannelResult(0, "room", "u1", 0);
  proxy->onConnectionStatusChange(4, 0);
  proxy->leaveRTCRoom();
  auto s = proxy->snapshotForTesting();
  EXPECT_FALSE(s.isJoinedChannel);
  EXPECT_FALSE(s.isReconnect);
}

// ---------------------------------------------------------------------------
// Mixing.

TEST(RtcProxyLeaveTest, LayoutReachesTheEngineOnlyWhenJoined) {
  RtcBridgeHarness h;
  auto config = VideoConfig();
  // With these two switches on, the mixed picture takes its size from sampleBufferSize, as the
  // later change to 719.9 by 1280.7 shows.
  config->externMainStream = true;
  config->enableExternSampleBufferSize = true;
  config->sampleBufferSize = {720.0, 1280.0};
  auto proxy = h.Proxy(config);
  TavoLiveTranscodingConfig layout;
  // Each entry is user, x, y, width, height and stacking order, so the second becomes "u2 360,0
  // 360x640 z2": the right half of a canvas 720 wide.
  layout.mixStreams = {{"u1", 0, 0, 360, 640, 1}, {"u2", 360, 0, 360, 640, 2}};

  // Before the join: built, logged, dropped.
  ASSERT_EQ(0, proxy->publishToRTCRoom(RtcFixtureCredentials()));
  h.engine->ClearJournal();
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  // Returns 0 although the layout is dropped, so a caller cannot tell from the result whether it
  // was sent.
  EXPECT_EQ(0, proxy->setLiveMixTranscodingConfig(&layout));
  EXPECT_TRUE(h.engine->JournalLines().empty());
  EXPECT_TRUE(0 < log.Count("MIX user:u1, x:0 y:0, width:360 height:640"));
  EXPECT_TRUE(0 < log.Count("MIX user:u2, x:360 y:0, width:360 height:640"));

  proxy->onJoinChannelResult(0, "room", "u1", 0);
  h.engine->ClearJournal();
  EXPECT_EQ(0, proxy->setLiveMixTranscodingConfig(&layout));
  const std::string task = proxy->getMPUTaskId();
  EXPECT_EQ(Strings{"updatePublishLiveStreamWithTaskId(" + task +
                    ", transcoding(mode=1, profile=15, video=720x1280, "
                    "panes=2 [u1 0,0 360x640 z1] [u2 360,0 360x640 z2]))"},
            h.engine->JournalLines());

  // Fractions are cut; no layout: the own stream alone.
  config->sampleBufferSize = {719.9, 1280.7};
  h.engine->ClearJournal();
  proxy->setLiveMixTranscodingConfig(&layout);
  proxy->setLiveMixTranscodingConfig(nullptr);
  EXPECT_EQ((Strings{"updatePublishLiveStreamWithTaskId(" + task +
                         ", transcoding(mode=1, profile=15, video=719x1280, "
                         "panes=2 [u1 0,0 360x640 z1] [u2 360,0 360x640 z2]))",
                     "updatePublishLiveStreamWithTaskId(" + task +
                         ", transcoding(mode=0, single user=u1))"}),
            h.engine->JournalLines());
}

// Agrees with hashlib.md5 over "rtmp://<host>/live/" + quote(s, safe='')
// (with "~" as %7E), s = app_channel_user_camera.
TEST(RtcProxyLeaveTest, TaskIdMatchesTheOracle) {
  RtcBridgeHarness h;
  auto proxy = h.Proxy(VideoConfig());
  // The id before any publish, while no application, channel or user is held.
  EXPECT_EQ("ZR-5488b6f6637c1b1d92b1546548e8727f", proxy->getMPUTaskId());
  struct {
    const char* app;
    const char* channel;
    const char* user;
    const char* id;
  } kCases[] = {
      {"app1", "room", "u1", "ZR-3dedf197b41daee98313129b3c11b2d1"},
      {"app 1", "r&m", "u ser", "ZR-4e2109303d36ee90da5a1870cbd09c54"},
      {"a~b", "c/d", "\xC3\xBC\xE5\x90\x8D",
       "ZR-69856bcd6da1fac83ddd2678451af639"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // Only the three required keys are given, which is enough. Each publish replaces the ids of
    // the one before, without a leave in between.
    ASSERT_EQ(0, proxy->publishToRTCRoom({{"sdkAppId", c.app},
                                          {"channelId", c.channel},
                                          {"userId", c.user}}));
    const std::string id = proxy->getMPUTaskId();
    // Three characters of prefix and the 32 hexadecimal digits of an MD5 sum.
    EXPECT_EQ(35u, id.size());
    EXPECT_EQ(c.id, id);
  }
}

}  // namespace tavo::rtc_testing::test_proxy
