/*
 * These tests run an engine whose signaling and QoS plugins are doubles, and follow subscribe
 * requests, update answers, reset and the DNS wait. A test calls the engine directly or posts an
 * answer from the signaling double. The engine handles that answer on its own thread, changes the
 * stream's status, tells the recording callback and may post to QoS. Because the work crosses
 * threads, a test first drains the queues or polls, and then reads the records, the stream table
 * and the captured log. Hooks on the doubles have to be set before `Start`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/testing/engine_doubles.h"

namespace zephnet {
namespace {

using zephnet_test::RecordingCallback;
using zephnet_test::ScopedEngineDoubles;
using zephnet_test::ScopedNetsdkLog;

constexpr char kSubscribeName[] = "nubo://sfu.test/live/s";

// Polls for state that other threads change and that no queue wait covers. Only the sleeps are
// counted, so 2000 means up to 1000 sleeps of 2 ms, and the real wait can be longer on a busy
// machine.
bool WaitUntilSubscribed(const std::function<bool()>& done,
                         int timeout_ms = 2000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// Works for whatever message id is passed in; the tests below also count publish and update
// messages with it.
int CountSubscribe(const std::vector<int32_t>& ids, int32_t id) {
  return static_cast<int>(std::count(ids.begin(), ids.end(), id));
}

std::string DirectUrl(const std::string& name, int port) {
  return name + "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

StreamParam Named(const std::string& url) {
  StreamParam p;
  p.url = url;
  return p;
}

// A publish needs a track to describe. `video_track_count` has to agree with the entries filled
// in, here just index 0.
StreamParam SubscribePublished(const std::string& url) {
  StreamParam p = Named(url);
  p.video_track_count = 1;
  p.video_tracks[0].track_label = "duv video";
  p.video_tracks[0].type = 2;
  p.video_tracks[0].codec = 3;
  p.video_tracks[0].bitrate_bps = 1000000;
  return p;
}

// An engine with the doubles and a recording user; `Start` is left to the
// test so hooks can be set first.
struct SubscribeEngine {
  explicit SubscribeEngine(ConfigMap config = {},
                           std::string dns_answer_ip = "",
                           std::shared_future<void> dns_gate = {}) {
    // The DNS answer and its gate are in place before the engine exists, so a lookup cannot begin
    // without them.
    doubles.dns_answer_ip = std::move(dns_answer_ip);
    doubles.dns_gate = std::move(dns_gate);
    EngineConfig engine_config;
    engine_config.config = std::move(config);
    engine = std::make_unique<NetsdkEngine>(engine_config, false);
  }
  ~SubscribeEngine() { engine->Stop(); }
  // A failed ASSERT returns from this helper only; the test that called it goes on running.
  void Start() { ASSERT_EQ(0, engine->Start(nullptr, &cb, nullptr, nullptr)); }

  // Posts `msg` as the signaling plugin does and waits until the engine
  // and then the QoS plugin have handled everything it caused.
  void FromSignaling(std::unique_ptr<Msg> msg) {
    doubles.signaling->PostMsg(std::move(msg), /*to_event=*/true);
    // The order matters: the engine's handler is what posts to QoS. Waiting for QoS first could
    // find its queue empty and return before the engine has sent anything.
    engine->WaitMsgsProcessed();
    doubles.qos->WaitMsgsProcessed();
  }
  // `result` is the server's raw value. The user is given a code of the engine's own instead, for
  // example -5 for a result of 1.
  void SubAnswer(const std::string& url, int32_t result) {
    auto msg = std::make_unique<SignalingSubResult>(Named(url));
    msg->result = result;
    msg->trace_id = "answer";
    FromSignaling(std::move(msg));
  }
  // Enters a stream in the engine's table without a request, so a test can begin from whatever
  // status it needs. In a fresh engine the stream gets id 0. The result can be null, hence the
  // check before the status is set.
  StreamInfoRef AddStream(int32_t service, int32_t status) {
    StreamInfoRef stream = engine->streams().GenStreamInfoRef(
        1, service, kSubscribeName, Named(kSubscribeName), "own-trace");
    if (stream)
      stream->SetStatus(status);
    return stream;
  }

  // Members are destroyed in reverse order, so the engine goes before the doubles and the callback
  // it works with.
  RecordingCallback cb;
  ScopedEngineDoubles doubles;
  std::unique_ptr<NetsdkEngine> engine;
};

TEST(NetsdkEngineSubscribeTest, SubscribeRequestAnswersAndUnsubscribe) {
  ScopedNetsdkLog log;
  SubscribeEngine e;
  std::vector<RtpExtension> asked;  // written on the engine thread
  std::mutex asked_mutex;
  // The hook runs on the engine's thread while the test body reads `asked`, so both sides take the
  // mutex. The id is checked first because it tells which message type the cast may assume.
  e.doubles.signaling->on_msg = [&](Msg* m) {
    if (m->msg_id != kMsgStreamSub)
      return;
    std::lock_guard<std::mutex> lock(asked_mutex);
    asked = static_cast<StreamSubMsg*>(m)->requested_exts;
  };
  e.Start();

  ASSERT_EQ(0,
            e.engine->Subscribe(Named(DirectUrl(kSubscribeName, 45990)), "s1"));
  // The url named the address, so the engine is already connected when `Subscribe` returns and no
  // polling is needed.
  EXPECT_EQ(kEngineConnected, e.engine->engine_state());
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 45990"));
  EXPECT_EQ(1,
            log.Count("[n_eng][sub][inv:s1] rtp ext count 3 ,StreamParam={"));
  // The same stream again is refused while its request is out.
  EXPECT_EQ(-1, e.engine->Subscribe(Named(kSubscribeName), "s1b"));
  EXPECT_EQ(-1, e.engine->Subscribe(Named(""), "s1c"));
  // The refused calls used up no id, so this stream is number 1. Its url has no address, and the
  // one known from the first subscribe is used again.
  EXPECT_EQ(1, e.engine->Subscribe(Named("nubo://sfu.test/live/t"), "s2"));
  EXPECT_EQ(1, log.Count("[n_eng][sub][inv:s2]sub use previous dns results"));
  // `Subscribe` returns before signaling has handled the request, so wait until both have arrived.
  ASSERT_TRUE(WaitUntilSubscribed([&] {
    return CountSubscribe(e.doubles.signaling->record.ids(), kMsgStreamSub) ==
           2;
  }));
  {
    // Every subscribe asks for the same extensions, in either stream mode.
    std::lock_guard<std::mutex> lock(asked_mutex);
    ASSERT_EQ(3u, asked.size());
    EXPECT_EQ(1, asked[0].type);
    EXPECT_EQ(5, asked[0].id);
    EXPECT_EQ(9, asked[1].type);
    EXPECT_EQ(12, asked[1].id);
    EXPECT_EQ(7, asked[2].type);
    EXPECT_EQ(13, asked[2].id);
  }

  e.SubAnswer(kSubscribeName, 0);
  e.SubAnswer("nubo://sfu.test/live/t", 1);
  e.SubAnswer(kSubscribeName, 0);            // no longer waiting
  e.SubAnswer("nubo://sfu.test/live/x", 0);  // no such stream
  auto results = e.cb.results();
  // Four answers went in but only two reach the user: the repeated one and the one for an unknown
  // stream are just logged.
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ("sub", results[0].kind);
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ(0, results[0].stream_id);
  EXPECT_EQ(e.doubles.signaling->record.thread(), results[0].thread);
  EXPECT_EQ(-5, results[1].code);
  EXPECT_EQ(1, results[1].stream_id);
  EXPECT_EQ(kStreamWorking, e.engine->streams().GetStreamInfo(0)->GetStatus());
  EXPECT_EQ(kStreamFailed, e.engine->streams().GetStreamInfo(1)->GetStatus());
  // Status 6 is `kStreamWorking`, which the first answer had already set.
  EXPECT_EQ(1, log.Count("stream id= 0 invalid status=6"));
  EXPECT_EQ(1, log.Count("invalid stream, url=nubo://sfu.test/live/x"));
  EXPECT_EQ(2, log.Count("cb cost for onsub="));  // always timed
  // Only the successful answer creates the media stream.
  EXPECT_EQ(1, CountSubscribe(e.doubles.qos->record.ids(), kMsgStreamSub));

  // An unsubscribe answer always reaches the user; a stream it does not
  // find is reported as -1. A publish stream of that name is left alone.
  ASSERT_EQ(
      2, e.engine->Publish(SubscribePublished("nubo://sfu.test/live/p"), "p1"));
  // The stopping status is set by hand, so the answers below need no unsubscribe request before
  // them.
  e.engine->streams().GetStreamInfo(2)->SetStatus(kStreamStopping);
  auto unsub = std::make_unique<SignalingUnsubResult>("nubo://sfu.test/live/p");
  unsub->result = 0;
  e.FromSignaling(std::move(unsub));
  e.engine->streams().GetStreamInfo(0)->SetStatus(kStreamStopping);
  unsub = std::make_unique<SignalingUnsubResult>(kSubscribeName);
  unsub->result = 2;
  e.FromSignaling(std::move(unsub));
  results = e.cb.results();
  ASSERT_EQ(4u, results.size());
  EXPECT_EQ("unsub", results[2].kind);
  EXPECT_EQ(-1, results[2].stream_id);
  EXPECT_EQ(1, log.Count("on unsub, invalid url=nubo://sfu.test/live/p"));
  EXPECT_NE(nullptr, e.engine->streams().GetStreamInfo(2));
  EXPECT_EQ("unsub", results[3].kind);
  EXPECT_EQ(0, results[3].stream_id);
  EXPECT_EQ(-3, results[3].code);
  // Even a failed unsubscribe removes the stream: result 2 becomes code -3, and entry 0 is gone.
  EXPECT_EQ(nullptr, e.engine->streams().GetStreamInfo(0));
  EXPECT_EQ(2, log.Count("[n_eng][unsub]cb cost for onunsub="));
}

// Each row gives one update answer and all that should follow from it: the callback and its code,
// the message to QoS and the log line. A failure reaches the user as a code of the engine's, such
// as -8 for a publish result of 3, and QoS hears of successful updates only.
TEST(NetsdkEngineSubscribeTest, UpdateAnswers) {
  const struct {
    const char* what;
    int32_t service;
    int32_t status;  // the stream's before the answer; 0: no stream
    int32_t result;
    const char* callback;  // "" for none
    int code;
    int32_t qos_msg;  // 0 for none
    const char* line;
  } cases[] = {
      {"pub ok", kServicePublish, kStreamUpdatePending, 0, "pubupd", 0,
       kMsgStreamPubUpdate, "[repub][inv:own-trace]on pub-upd,  result=0"},
      {"pub fail", kServicePublish, kStreamUpdatePending, 3, "pubupd", -8, 0,
       "pub upd fail, stream id=0, url=nubo://sfu.test/live/s, result=-8"},
      {"pub not pending", kServicePublish, kStreamWorking, 0, "", 0, 0,
       "[repub][inv:own-trace]invalid status=6"},
      {"pub unknown", kServicePublish, 0, 0, "", 0, 0,
       "[repub][inv:]invalid stream, url=nubo://sfu.test/live/s"},
      {"sub ok", kServiceSubscribe, kStreamUpdatePending, 0, "subupd", 0,
       kMsgStreamSubUpdate,
       "[resub][inv:own-trace] on sub upd, stream id=0, result=0"},
      {"sub fail", kServiceSubscribe, kStreamUpdatePending, 7, "subupd", -12, 0,
       "sub upd fail, stream id=0, result=-12, url=nubo://sfu.test/live/s"},
      {"sub not pending", kServiceSubscribe, kStreamFailed, 0, "", 0, 0,
       "[resub][inv:own-trace]invalid status=5"},
      {"sub unknown", kServiceSubscribe, 0, 0, "", 0, 0,
       "on sub upd, invalid url=nubo://sfu.test/live/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the engine are new for each row, so a count of 1 belongs to this row alone and
    // the stream always has id 0.
    ScopedNetsdkLog log;
    SubscribeEngine e;
    e.Start();
    StreamInfoRef stream;
    // With status 0 the table stays empty and `stream` stays null, which also skips the status
    // check further down.
    if (c.status != 0)
      stream = e.AddStream(c.service, c.status);
    std::unique_ptr<Msg> answer;
    if (c.service == kServicePublish) {
      auto m =
          std::make_unique<SignalingPubUpdateResult>(Named(kSubscribeName));
      m->result = c.result;
      answer = std::move(m);
    } else {
      auto m =
          std::make_unique<SignalingSubUpdateResult>(Named(kSubscribeName));
      m->result = c.result;
      answer = std::move(m);
    }
    e.FromSignaling(std::move(answer));
    EXPECT_EQ(1, log.Count(c.line));
    auto results = e.cb.results();
    if (*c.callback == '\0') {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(1u, results.size());
      EXPECT_EQ(c.callback, results[0].kind);
      EXPECT_EQ(c.code, results[0].code);
      EXPECT_EQ(0, results[0].stream_id);
      // The answer is the stream's own request's.
      EXPECT_EQ("own-trace", results[0].trace_id);
    }
    if (stream) {
      // A pending update ends as working, answered or not.
      EXPECT_EQ(c.status == kStreamUpdatePending ? kStreamWorking : c.status,
                stream->GetStatus());
    }
    const auto qos_ids = e.doubles.qos->record.ids();
    // Adding both kinds catches an update sent for the wrong service. For "pub ok" the sum is 1
    // and the publish count is 1, so no subscribe update went out.
    EXPECT_EQ(c.qos_msg != 0 ? 1 : 0,
              CountSubscribe(qos_ids, kMsgStreamPubUpdate) +
                  CountSubscribe(qos_ids, kMsgStreamSubUpdate));
    if (c.qos_msg != 0) {
      EXPECT_EQ(1, CountSubscribe(qos_ids, c.qos_msg));
    }
  }
}

// Of the five streams, four wait for an answer and one is working. Reset answers the four with -13
// and drops all five.
TEST(NetsdkEngineSubscribeTest,
     ResetAnswersEveryPendingRequestOfEitherService) {
  ScopedNetsdkLog log;
  SubscribeEngine e;
  e.Start();
  const struct {
    const char* url;
    int32_t service;
    int32_t status;
  } streams[] = {
      {"nubo://sfu.test/live/a", kServicePublish, kStreamRequestSent},
      {"nubo://sfu.test/live/b", kServicePublish, kStreamUpdatePending},
      {"nubo://sfu.test/live/c", kServiceSubscribe, kStreamRequestSent},
      {"nubo://sfu.test/live/d", kServiceSubscribe, kStreamUpdatePending},
      {"nubo://sfu.test/live/e", kServiceSubscribe, kStreamWorking},
  };
  for (const auto& s : streams) {
    // The url doubles as the trace id, so each result can be matched to its stream below.
    StreamInfoRef stream = e.engine->streams().GenStreamInfoRef(
        1, s.service, s.url, Named(s.url), s.url);
    ASSERT_TRUE(stream);
    stream->SetStatus(s.status);
  }
  e.engine->Reset();
  auto results = e.cb.results();
  ASSERT_EQ(4u, results.size());
  // Runs parallel to the first four rows of `streams`; the working stream has to stay last for the
  // indexes to agree.
  const char* kinds[] = {"pub", "pubupd", "sub", "subupd"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(kinds[i], results[i].kind);
    EXPECT_EQ(-13, results[i].code);
    EXPECT_EQ(streams[i].url, results[i].trace_id);
  }
  EXPECT_EQ(1, log.Count("finish reset callback, total size=4, cb_cnt=4"));
  EXPECT_EQ(0u, e.engine->streams().StreamCount());
}

TEST(NetsdkEngineSubscribeTest, DnsSuccessRequestsEveryWaitingStream) {
  ScopedNetsdkLog log;
  std::promise<void> answer;
  // The gate holds the DNS answer back until `set_value`, so the next two requests are certain to
  // come while the lookup is still open.
  SubscribeEngine e({}, "127.0.0.1", answer.get_future().share());
  e.Start();
  ASSERT_EQ(0, e.engine->Publish(SubscribePublished(kSubscribeName), "p1"));
  EXPECT_EQ(1, log.Count("DnsRequest url nubo://sfu.test/live/s"));
  // Streams asked for before the answer wait for it.
  ASSERT_EQ(
      1, e.engine->Publish(SubscribePublished("nubo://sfu.test/live/t"), "p2"));
  ASSERT_EQ(2, e.engine->Subscribe(Named("nubo://sfu.test/live/u"), "s1"));
  answer.set_value();
  // The state turns before the waiting streams are walked, so wait for the
  // last of them too.
  ASSERT_TRUE(WaitUntilSubscribed([&] {
    return e.engine->engine_state() == kEngineConnected &&
           e.engine->streams().GetStreamInfo(2)->GetStatus() ==
               kStreamRequestSent;
  }));
  // A stream's status can turn before its handler is done; this lets the handler finish before the
  // log is read.
  e.engine->WaitMsgsProcessed();
  // Three streams waited on the same name server entry, yet only one lookup was made.
  EXPECT_EQ(1, log.Count("DnsRequest"));
  EXPECT_EQ(1, log.Count("on dns success, sfu ip=127.0.0.1"));
  // The name's server is reached on the fixed media port.
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 1106"));
  EXPECT_EQ(1, log.Count("On dns success, PublishStream id=1"));
  EXPECT_EQ(1, log.Count("On dns success, SubscribeStream id=2"));
  for (int32_t id = 0; id < 3; ++id)
    EXPECT_EQ(kStreamRequestSent,
              e.engine->streams().GetStreamInfo(id)->GetStatus())
        << id;
  // A status of sent only means the engine has posted the request; signaling may handle it later,
  // so its record is polled.
  ASSERT_TRUE(WaitUntilSubscribed([&] {
    auto ids = e.doubles.signaling->record.ids();
    return CountSubscribe(ids, kMsgStreamPub) == 2 &&
           CountSubscribe(ids, kMsgStreamSub) == 1;
  }));
  // A later stream uses the answer.
  ASSERT_EQ(
      3, e.engine->Publish(SubscribePublished("nubo://sfu.test/live/v"), "p3"));
  EXPECT_EQ(1, log.Count("pub use previous dns results"));
  EXPECT_EQ(1, log.Count("DnsRequest"));
}

}  // namespace
}  // namespace zephnet
