/*
 * Drives the publish side of NetsdkEngine with its signaling, resolver and QoS plugins replaced by
 * test doubles. A test calls Publish, plays the server by posting an answer through the signaling
 * double, then checks return codes, recorded messages, log lines and the results given to the
 * callback. Answers are handled on the engine's thread, so their effects are awaited by polling,
 * while the return value of a call is checked at once. Order matters within a test: stream ids
 * count up from 0, and log counts add up until the log is cleared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/testing/engine_doubles.h"

namespace zephnet {
namespace {

using zephnet_test::RecordingCallback;
using zephnet_test::ScopedEngineDoubles;
using zephnet_test::ScopedNetsdkLog;

constexpr char kPublishName[] = "nubo://sfu.test/live/s";

// Counts the sleep it asked for, not the time that passed: 2000 gives up to 1000 checks 2 ms
// apart, and a slow machine waits longer rather than failing early.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 2000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Catches a condition met during the last sleep, and is the sole check when the time-out is 0.
  return done();
}

// Not tied to publishing: it counts one message id among those a double recorded, audio and video
// packets included.
int CountPublish(const std::vector<int32_t>& ids, int32_t id) {
  return static_cast<int>(std::count(ids.begin(), ids.end(), id));
}

// One H.264 track and one AAC 48 kHz track, as the stream output sends.
StreamParam GoodStream(const std::string& url) {
  // Has to pass validation as it stands, since the StreamValidation cases start from it and spoil
  // one thing at a time.
  StreamParam p;
  p.url = url;
  p.video_track_count = 1;
  p.video_tracks[0].track_label = "duv video";
  p.video_tracks[0].type = 2;
  p.video_tracks[0].codec = 3;
  p.video_tracks[0].bitrate_bps = 1000000;
  p.audio_track_count = 1;
  p.audio_tracks[0].track_label = "duv audio";
  p.audio_tracks[0].type = 1;
  p.audio_tracks[0].codec = 1006;
  p.audio_tracks[0].channels = 2;
  p.audio_tracks[0].bitrate_bps = 64000;
  p.audio_tracks[0].sample_rate = 48000;
  p.audio_tracks[0].profile_ = 1;
  return p;
}

// The part after the @ names the server, so the engine connects without asking the resolver. The
// stream is still known by kPublishName alone, which is what the answers carry.
std::string PublishDirectUrl(int port) {
  return std::string(kPublishName) +
         "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

// Codecs from 1000 up give an audio packet, lower ones a video packet. 3 and 1006 match the tracks
// of GoodStream; 2 matches neither.
rtc::scoped_refptr<Packet> Frame(int32_t codec) {
  if (codec >= 1000) {
    rtc::scoped_refptr<AudioPacket> frame = AudioPacket::Create();
    frame->codec = codec;
    return rtc::scoped_refptr<Packet>(frame.get());
  }
  rtc::scoped_refptr<VideoPacket> frame = VideoPacket::Create(16);
  frame->codec = codec;
  return rtc::scoped_refptr<Packet>(frame.get());
}

// Members are destroyed in reverse order, so the engine goes first, while the doubles and the
// callback it uses still exist. Keep it declared last.
struct Fixture {
  explicit Fixture(ConfigMap config = {}, bool silent_dns = false) {
    doubles.silent_dns = silent_dns;
    EngineConfig engine_config;
    engine_config.config = std::move(config);
    engine = std::make_unique<NetsdkEngine>(engine_config, false);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(0, engine->Start(nullptr, &cb, nullptr, nullptr));
  }
  ~Fixture() { engine->Stop(); }

  // Posts the server's answer to a publish, with just the URL filled in to find the stream by. The
  // result is the signaling's code, not the user's: 8 reaches the user as -4. The engine may
  // handle it after this returns, so callers wait for the effect.
  void Answer(const std::string& url, int32_t result) {
    StreamParam answered;
    answered.url = url;
    auto msg = std::make_unique<SignalingPubResult>(answered);
    msg->result = result;
    msg->trace_id = "answer";
    doubles.signaling->PostMsg(std::move(msg), /*to_event=*/true);
  }

  RecordingCallback cb;
  ScopedEngineDoubles doubles;
  std::unique_ptr<NetsdkEngine> engine;
};

TEST(NetsdkEnginePublishTest, PublishAnswerWriteAndUnpublish) {
  ScopedNetsdkLog log;
  Fixture f;
  const int32_t id =
      f.engine->Publish(GoodStream(PublishDirectUrl(45999)), "t1");
  // A fresh engine hands out id 0 first and 1 next; the checks below rely on both numbers.
  ASSERT_EQ(0, id);
  EXPECT_EQ(kEngineConnected, f.engine->engine_state());
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 45999"));
  EXPECT_EQ(0, log.Count("DnsRequest"));
  ASSERT_TRUE(WaitUntil([&] {
    return CountPublish(f.doubles.signaling->record.ids(), kMsgStreamPub) == 1;
  }));

  // No frame before the answer; nothing is cached.
  EXPECT_EQ(-3, f.engine->WriteFrame(id, "duv video", Frame(3)));
  EXPECT_EQ(1, log.Count("pub not working, stream id=0, status=3"));

  // A second stream reuses the chosen server.
  EXPECT_EQ(1, f.engine->Publish(GoodStream("nubo://sfu.test/live/t"), "t2"));
  EXPECT_EQ(1, log.Count("pub use previous dns results"));

  f.Answer(kPublishName, 0);
  ASSERT_TRUE(WaitUntil([&] { return f.cb.results().size() == 1; }));
  EXPECT_EQ("pub", f.cb.results()[0].kind);
  EXPECT_EQ(0, f.cb.results()[0].code);
  // The cost line is written when the callback returns, just after the
  // result it recorded became visible here.
  EXPECT_TRUE(WaitUntil([&] { return log.Count("cb cost for onpub=") >= 1; }));
  EXPECT_EQ(1, log.Count("cb cost for onpub="));

  EXPECT_EQ(0, f.engine->WriteFrame(id, "duv video", Frame(3)));
  EXPECT_EQ(0, f.engine->WriteFrame(id, "duv audio", Frame(1006)));
  // Codec 2 does not match the track's codec 3. The refusal is -1, while the -3 above meant a
  // known stream that was not working yet.
  EXPECT_EQ(-1, f.engine->WriteFrame(id, "duv video", Frame(2)));
  // A video packet object labelled as audio is refused, not misread.
  rtc::scoped_refptr<Packet> odd = Frame(3);
  // Relabelled by hand, because Frame(1006) would build a real audio packet.
  odd->codec = 1006;
  EXPECT_EQ(-1, f.engine->WriteFrame(id, "duv audio", odd));
  EXPECT_EQ(-1, f.engine->WriteFrame(7, "duv video", Frame(3)));
  // One packet of each kind stands for the two accepted writes; the refused ones must not add to
  // these counts.
  ASSERT_TRUE(WaitUntil([&] {
    auto ids = f.doubles.qos->record.ids();
    return CountPublish(ids, kMsgVideoPacket) == 1 &&
           CountPublish(ids, kMsgAudioPacket) == 1;
  }));

  // An answer for a stream no longer waiting is dropped without a callback.
  f.Answer(kPublishName, 0);
  EXPECT_TRUE(WaitUntil([&] { return log.Count("invalid status=6") == 1; }));
  EXPECT_EQ(1u, f.cb.results().size());

  // Unpublishing has two stages. The call stops writes at once but the id stays known, hence -3;
  // once the server's answer is handled the id is unknown and a second UnPublish gets -1.
  EXPECT_EQ(0, f.engine->UnPublish(id, "t3"));
  EXPECT_EQ(-3, f.engine->WriteFrame(id, "duv video", Frame(3)));
  auto unpub = std::make_unique<SignalingUnpubResult>(kPublishName);
  unpub->result = 0;
  f.doubles.signaling->PostMsg(std::move(unpub), true);
  ASSERT_TRUE(WaitUntil([&] { return f.cb.results().size() == 2; }));
  EXPECT_EQ("unpub", f.cb.results()[1].kind);
  EXPECT_EQ(0, f.cb.results()[1].code);
  EXPECT_EQ(-1, f.engine->UnPublish(id, "t4"));

  // After a reset the other stream is gone too.
  f.engine->Reset();
  // -1 rather than -3 shows that stream 1, which never got an answer, is unknown and not merely
  // idle.
  EXPECT_EQ(-1, f.engine->WriteFrame(1, "duv video", Frame(3)));
}

TEST(NetsdkEnginePublishTest, StreamValidation) {
  const struct {
    const char* what;
    std::function<void(StreamParam*)> change;
    const char* line;
  } cases[] = {
      {"video codec 5", [](StreamParam* p) { p->video_tracks[0].codec = 5; },
       "invalid video param, i=0, type=2, codec=5, bps=1000000"},
      {"AAC 11025 Hz",
       [](StreamParam* p) { p->audio_tracks[0].sample_rate = 11025; },
       "invalid audio param, i=0, sample_rate_=11025"},
      {"AAC profile 2", [](StreamParam* p) { p->audio_tracks[0].profile_ = 2; },
       "invalid audio aac param, i=0, profile_=2"},
      {"no track",
       [](StreamParam* p) { p->video_track_count = p->audio_track_count = 0; },
       "no track, audio count=0, video count=0"},
      {"9 tracks", [](StreamParam* p) { p->video_track_count = 9; },
       "invalid param, audio count=1, video count=9"},
      {"empty URL", [](StreamParam* p) { p->url.clear(); },
       "invalid param, audio count=1, video count=1, url="},
  };
  ScopedNetsdkLog log;
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the "pub fail" line would add up over the cases and its count of 1 would hold
    // for the first one only.
    log.Clear();
    StreamParam p = GoodStream(PublishDirectUrl(45998));
    c.change(&p);
    EXPECT_EQ(-1, f.engine->Publish(p, "bad"));
    EXPECT_EQ(1, log.Count(c.line));
    EXPECT_EQ(1, log.Count("pub fail due to pub config"));
  }
  // A refused stream must leave no entry behind.
  EXPECT_EQ(0u, f.engine->streams().StreamCount());
}

TEST(NetsdkEnginePublishTest, SignalingResultsMapToUserCodes) {
  // The index is the signaling result and the value is the user's code. Results 6 and 8 both
  // become -4, so the user cannot tell them apart.
  const int expected[] = {0, -5, -3, -8, -1, -7, -4, -12, -4, -14};
  for (int result = 0; result < 10; ++result)
    EXPECT_EQ(expected[result], NetsdkEngine::MapSignalingResult(result))
        << result;
  // Results outside the table, on either side, fall back to -1, the same code as result 4.
  EXPECT_EQ(-1, NetsdkEngine::MapSignalingResult(10));
  EXPECT_EQ(-1, NetsdkEngine::MapSignalingResult(-1));
}

TEST(NetsdkEnginePublishTest, FirstTimeoutDegradesToWebSocketOnce) {
  // The WebSocket connect gets the time left of the configured connect
  // time-out; when the UDP try used it all, the shortest accepted one, never
  // a value the signaling would refuse (and answer with its defaults for
  // every timing).
  struct Case {
    const char* connect_timeout;  // configured, null for the default
    int32_t left;                 // handed to the signaling on the degrade
    int clamped;                  // the warning said so
  };
  // The numbers fit a UDP try that takes 5000: 8500 leaves 3500, while 6000 leaves 1000 and is
  // raised to 3000 with a warning.
  const Case cases[] = {{nullptr, 5000, 0},
                        {"8500", 3500, 0},
                        {"6000", 3000, 1},
                        {"3000", 3000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connect_timeout != nullptr ? c.connect_timeout : "default");
    ScopedNetsdkLog log;
    // Needed for the retry; TimeoutWithoutSwitchSupportFails runs without it and gets the failure
    // at once.
    ConfigMap config{{"netsdk_switch_ws_support", "1"}};
    if (c.connect_timeout != nullptr)
      config["sfu_connect_timeout"] = c.connect_timeout;
    Fixture f(config);
    ASSERT_EQ(0, f.engine->Publish(GoodStream(PublishDirectUrl(45997)), "t1"));
    f.Answer(kPublishName, 8);
    // No callback; 228 again with the time left, the stream asked again over
    // WebSocket on the configured port.
    ASSERT_TRUE(WaitUntil([&] {
      return f.doubles.signaling->record.signal_configs().size() == 2 &&
             CountPublish(f.doubles.signaling->record.ids(), kMsgStreamPub) ==
                 2;
    }));
    // The first entry is the configuration from the start of the engine, the second the one sent
    // by the degrade.
    const std::vector<SignalConfig> sent =
        f.doubles.signaling->record.signal_configs();
    EXPECT_EQ(c.left, sent[1].sfu_connect_timeout);
    // Nothing else moves.
    EXPECT_EQ(sent[0].heartbeat_response_timeout,
              sent[1].heartbeat_response_timeout);
    EXPECT_EQ(sent[0].signal_response_timeout, sent[1].signal_response_timeout);
    EXPECT_EQ(c.clamped, log.Count("degrade: connect time-out left"));
    EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 8080"));
    EXPECT_TRUE(f.cb.results().empty());

    // The retry is spent, so the same result now reaches the user, mapped from 8 to -4.
    f.Answer(kPublishName, 8);
    ASSERT_TRUE(WaitUntil([&] { return f.cb.results().size() == 1; }));
    EXPECT_EQ(-4, f.cb.results()[0].code);
  }
}

TEST(NetsdkEnginePublishTest, TimeoutWithoutSwitchSupportFails) {
  ScopedNetsdkLog log;
  Fixture f;
  ASSERT_EQ(0, f.engine->Publish(GoodStream(PublishDirectUrl(45996)), "t1"));
  f.Answer(kPublishName, 8);
  ASSERT_TRUE(WaitUntil([&] { return f.cb.results().size() == 1; }));
  EXPECT_EQ(-4, f.cb.results()[0].code);
  EXPECT_EQ(0, log.Count("netsdk engine degrade."));
}

TEST(NetsdkEnginePublishTest, SilentResolverTimesOutAndTheNextPublishRetries) {
  ScopedNetsdkLog log;
  struct DnsCallback : RecordingCallback {
    void OnMediaEvents(NetEventBase* e) override {
      if (e->evt == kNetEventDnsFailed) {
        url = e->url;
        // Stored last: once the test sees a value other than 0 here, the atomic guarantees that it
        // also sees the finished url.
        at_ms = rtc::TimeMillis();
      }
    }
    std::string url;  // written on the engine thread before at_ms
    std::atomic<int64_t> at_ms{0};
  };
  Fixture f({}, /*silent_dns=*/true);
  DnsCallback cb;
  // The fixture has already started the engine with its own callback, so it is restarted with this
  // one.
  f.engine->Stop();
  ASSERT_EQ(0, f.engine->Start(nullptr, &cb, nullptr, nullptr));
  const int64_t start = rtc::TimeMillis();
  ASSERT_EQ(0, f.engine->Publish(GoodStream(kPublishName), "t1"));
  EXPECT_EQ(kEngineResolving, f.engine->engine_state());
  EXPECT_EQ(1, log.Count("DnsRequest url nubo://sfu.test/live/s"));
  // A second stream waits for the same answer.
  EXPECT_EQ(1, f.engine->Publish(GoodStream("nubo://sfu.test/live/t"), "t2"));
  EXPECT_EQ(1, log.Count("DnsRequest"));
  EXPECT_EQ(kStreamCreated, f.engine->streams().GetStreamInfo(1)->GetStatus());

  // The limit lies well above the accepted 2600, so a late failure shows up as a measured time
  // below and not just as a missed wait.
  ASSERT_TRUE(WaitUntil([&] { return cb.at_ms.load() != 0; }, 4000));
  const int64_t took = cb.at_ms.load() - start;
  EXPECT_GE(took, 1900);
  EXPECT_LE(took, 2600);
  EXPECT_EQ(kPublishName, cb.url);
  EXPECT_EQ(1, log.Count("DnsFail, code=1"));
  // Back in the started state, the engine can ask the resolver again for the next publish.
  EXPECT_EQ(kEngineStarted, f.engine->engine_state());
  EXPECT_EQ(kStreamDnsFailed,
            f.engine->streams().GetStreamInfo(0)->GetStatus());
  EXPECT_EQ(kStreamDnsFailed,
            f.engine->streams().GetStreamInfo(1)->GetStatus());

  // The next publish runs a new connect step.
  EXPECT_EQ(2, f.engine->Publish(GoodStream("nubo://sfu.test/live/u"), "t3"));
  // The log was not cleared, so 2 means the first request plus one new one.
  EXPECT_EQ(2, log.Count("DnsRequest"));
  // cb is declared after f and destroyed before it, so the engine has to stop here, before the
  // fixture's destructor would do it.
  f.engine->Stop();
}

}  // namespace
}  // namespace zephnet
