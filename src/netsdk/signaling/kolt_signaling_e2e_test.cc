// Kolt signaling end to end: the real engine, transport and signaling
// plugin against test/servers/rtc_standin.py answering as a Kolt server
// (test/servers/kolt_responder.py), with plain RTP framing for QoS. Recorder
// mode (version 2) and reliable mode (version 3), server requests, heartbeat
// supervision on simulated time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/engine/vantel_net_api.h"
#include "netsdk/signaling/qos_msg_param.h"
#include "netsdk/testing/plain_rtp_framing_qos.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/netns.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/tshark.h"

namespace zephnet {
namespace test_kolt_e2e {

using zephnet_test::ScopedNetsdkLog;
using zephnet_test::ScopedPlainRtpFramingQos;
using zephnet_test::Standin;

// Long enough for a loaded machine; conditions are waited for, never times.
constexpr int kWaitMs = 20000;

class KoltClient : public ZephNetCallBack {
 public:
  void OnPublishResult(const StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_id_ = result.stream.stream_id;
    publish_codes_.push_back(code);
    ssrcs_ = Ssrcs(result.stream);
    changed_.notify_all();
  }
  void OnSubscribeResult(const StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribe_codes_.push_back(code);
    ssrcs_ = Ssrcs(result.stream);
    changed_.notify_all();
  }
  // "label:ssrc" of every track's first description.
  static std::vector<std::string> Ssrcs(const StreamParam& stream) {
    std::vector<std::string> out;
    for (int i = 0; i < stream.video_track_count; ++i) {
      const auto& t = stream.video_tracks[i];
      if (!t.descs.empty())
        out.push_back(t.track_label + ":" + std::to_string(t.descs[0].ssrc));
    }
    for (int i = 0; i < stream.audio_track_count; ++i) {
      const auto& t = stream.audio_tracks[i];
      if (!t.descs.empty())
        out.push_back(t.track_label + ":" + std::to_string(t.descs[0].ssrc));
    }
    return out;
  }
  void OnUnPublishResult(const StreamIdResult&, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unpublish_codes_.push_back(code);
    changed_.notify_all();
  }
  void OnMediaEvents(NetEventBase* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(event->evt, event->reason);
    changed_.notify_all();
  }
  void OnMobilityResult(const MobilityResult& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mobility_.push_back(result.nonce);
    changed_.notify_all();
  }

  // Waits until `done` holds (checked under the lock).
  bool Wait(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
  }
  bool HasEvent(int32_t evt, int32_t reason) {
    for (const auto& [e, r] : events_) {
      if (e == evt && r == reason)
        return true;
    }
    return false;
  }
  // Under the lock: events of these codes, in order.
  std::vector<std::pair<int32_t, int32_t>> EventsOf(
      const std::vector<int32_t>& codes) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& e : events_) {
      for (int32_t c : codes) {
        if (e.first == c)
          out.push_back(e);
      }
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t stream_id_ = -1;
  std::vector<int> publish_codes_;
  std::vector<int> unpublish_codes_;
  std::vector<int> subscribe_codes_;
  std::vector<std::string> ssrcs_;  // of the last publish or subscribe
  std::vector<std::pair<int32_t, int32_t>> events_;  // (evt, reason)
  std::vector<std::string> mobility_;
};

StreamParam KoltStream(const Standin& server) {
  StreamParam stream;
  stream.url = "nubo://sfu.test/live/k@sfu_ip=127.0.0.1&sfu_port=" +
               std::to_string(server.port("udp"));
  stream.video_track_count = 1;
  stream.video_tracks[0].track_label = "duv video";
  stream.video_tracks[0].type = 2;
  stream.video_tracks[0].codec = 3;
  stream.video_tracks[0].bitrate_bps = 1200000;
  stream.audio_track_count = 1;
  stream.audio_tracks[0].type = 1;
  stream.audio_tracks[0].bitrate_bps = 64000;
  stream.audio_tracks[0].profile_ = 1;
  stream.audio_tracks[0].track_label = "duv audio";
  stream.audio_tracks[0].codec = 1006;
  stream.audio_tracks[0].channels = 1;
  stream.audio_tracks[0].sample_rate = 48000;
  return stream;
}

// A handle made and published; the client holds the result.
struct Session {
  KoltClient client;
  ZephNet net;
};

void CreateAndPublish(Session* s,
                      const Standin& server,
                      CreateParam create,
                      const std::string& log_hint) {
  create.callback = &s->client;
  ASSERT_EQ(0, s->net.Create(create));
  UserConfig user;
  user.type = 3;
  user.client_role = 0;
  user.word5 = 2;
  ASSERT_EQ(0, s->net.SetUserConfig(user));
  ASSERT_GE(s->net.Publish(KoltStream(server), "pub-trace"), 0) << log_hint;
  ASSERT_TRUE(
      s->client.Wait([&] { return !s->client.publish_codes_.empty(); }));
  ASSERT_EQ(std::vector<int>{0}, s->client.publish_codes_);
}

// The number after "OK " of a stand-in reply, once it reaches `at_least`
// (or its last value after kWaitMs).
int WaitCount(Standin& server, const std::string& command, int at_least) {
  int n = 0;
  for (int i = 0; i < kWaitMs / 10; ++i) {
    const std::string reply = server.Command(command);
    n = reply.size() > 3 ? atoi(reply.c_str() + 3) : 0;
    if (n >= at_least)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

// Advances simulated time in heartbeat-sized steps until `done` holds.
bool AdvanceUntil(rtc::ScopedSimulatedClock& clock,
                  KoltClient& client,
                  const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (client.Wait(done, 25))
      return true;
    clock.AdvanceMs(250);
  }
  return false;
}

TEST(KoltSignalingEndToEndTest, RecorderModePublishResendsNotifyAndGoodbye) {
  ::test::PyOracle scratch;  // a temporary folder
  const std::string pcap = scratch.folder() + "/kolt_e2e.pcap";
  std::unique_ptr<Standin> server = Standin::StartKolt("", {"--pcap", pcap});
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  const int port = server->port("udp");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  // The first three copies of the publish are lost.
  ASSERT_EQ("OK", server->Command("hook drop pub 3"));

  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session s;
  CreateParam create;
  create.config = {{"heartbeat_response_timeout", "10000"},
                   {"heartbeat_retransmission_interval", "1000"}};
  CreateAndPublish(&s, *server, create, log.Find("ERROR"));
  EXPECT_EQ(1, log.Count("sig connected"));
  EXPECT_EQ(4, WaitCount(*server, "hook seen pub", 4));

  // A notification from the QoS side leaves four times.
  ASSERT_NE(nullptr, framing.qos);
  auto up = QosMsgParamUpStream::Create();
  up->msg_code = 3;
  framing.qos->SendNotify(CountedRecord(up.get()));
  EXPECT_EQ(4, WaitCount(*server, "hook seen noti", 4));
  // Heartbeats go out once connected.
  EXPECT_GE(WaitCount(*server, "hook seen hebt", 1), 1);

  const int32_t id = [&] {
    std::lock_guard<std::mutex> lock(s.client.mutex_);
    return s.client.stream_id_;
  }();
  ASSERT_EQ(0, s.net.UnPublish(id, "unpub-trace"));
  ASSERT_TRUE(
      s.client.Wait([&] { return !s.client.unpublish_codes_.empty(); }));
  EXPECT_EQ(std::vector<int>{0}, s.client.unpublish_codes_);
  EXPECT_GE(WaitCount(*server, "hook seen stop", 1), 1);
  ASSERT_EQ(0, s.net.Destory());
  // The goodbye reached the server.
  EXPECT_GE(WaitCount(*server, "hook seen disc", 1), 1);
  server.reset();  // the capture is complete

  // The capture as a packet analyser reads it: the publish copies the
  // client resent spaced by the resend interval, and the four copies of
  // the notification, byte-equal (one msg id).
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  std::string error;
  const auto rows = ::test::TsharkFields(
      pcap, {"-d", "udp.port==" + std::to_string(port) + ",rtp"},
      {"frame.time_relative", "udp.dstport", "rtcp.app.subtype",
       "rtcp.app.data"},
      &error);
  ASSERT_FALSE(rows.empty()) << error;
  std::vector<double> pub_times;
  std::vector<std::string> noti_data;
  for (const auto& row : rows) {
    if (row.size() != 4 || row[1] != std::to_string(port))
      continue;
    // Requests (version 2, kind 0) of sub types 1 (PUB, whose name tshark
    // shows empty for its NUL) and 11 (NOTI).
    std::string data = row[3];
    data.erase(std::remove(data.begin(), data.end(), ':'), data.end());
    if (data.rfind("0200", 0) != 0)
      continue;
    if (row[2] == "1")
      pub_times.push_back(atof(row[0].c_str()));
    if (row[2] == "11")
      noti_data.push_back(data);
  }
  std::string dump;
  for (const auto& row : rows) {
    for (const auto& f : row)
      dump += f + "|";
    dump += "\n";
  }
  ASSERT_EQ(4u, pub_times.size()) << dump;
  for (size_t i = 1; i < pub_times.size(); ++i)
    EXPECT_LT(pub_times[i - 1], pub_times[i]) << i;
  // Two resend intervals lie between the first and the third resend. The
  // capture has arrival times, after a hop through the transport thread
  // that load can stretch for any one copy, so the check asks for one
  // interval over the two: a copy resent at once would fall far short.
  EXPECT_GE(pub_times[3] - pub_times[1], 0.1) << dump;
  ASSERT_EQ(4u, noti_data.size());
  for (const std::string& d : noti_data)
    EXPECT_EQ(noti_data[0], d);
}

TEST(KoltSignalingEndToEndTest, ServerRequestsInRecorderMode) {
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session s;
  CreateAndPublish(&s, *server, CreateParam(), log.Find("ERROR"));

  // Notifications of the four kinds the QoS side reads reach it as
  // message 301 (upstream, modify codec, sub info; downstream through the
  // engine).
  for (const char* type : {"2", "3", "4", "7"}) {
    EXPECT_EQ("OK 1", server->Command(std::string("hook noti ") + type +
                                      " 0001020304050607"));
  }
  auto kinds_seen = [&] {
    std::vector<uint32_t> k = framing.qos->notify_kinds();
    return k.size() >= 4 ? k : std::vector<uint32_t>();
  };
  std::vector<uint32_t> kinds;
  for (int i = 0; i < kWaitMs / 10 && kinds.empty(); ++i) {
    kinds = kinds_seen();
    if (kinds.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((std::vector<uint32_t>{kQosMsgUpStream, kQosMsgModifyCodec,
                                   kQosMsgSubInfo, kQosMsgDownStream}),
            kinds);

  // A stop is answered 200.
  EXPECT_EQ("OK 1", server->Command("hook stop " + KoltStream(*server).url));
  EXPECT_EQ(1, WaitCount(*server, "hook answered stop", 1));
  EXPECT_EQ("OK 1 200", server->Command("hook answered stop"));

  // An ip switch without its nonce cannot refresh: the connection is
  // reported broken with reason -10.
  EXPECT_EQ("OK 1", server->Command("hook ipswitch"));
  EXPECT_TRUE(s.client.Wait([&] {
    return s.client.HasEvent(kNetEventConnectBroken, -10);
  })) << log.Find("Mobility");

  // The server's goodbye: broken, without a reason, and not answered.
  EXPECT_EQ("OK 1", server->Command("hook disc"));
  EXPECT_TRUE(s.client.Wait(
      [&] { return s.client.HasEvent(kNetEventConnectBroken, -1); }));
  EXPECT_EQ("OK 0 -1", server->Command("hook answered disc"));
  EXPECT_EQ(0, s.net.Destory());
}

TEST(KoltSignalingEndToEndTest,
     HeartbeatWarningRecoveryAndBreakOnSimulatedTime) {
  rtc::ScopedSimulatedClock clock(1000000);
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session s;
  CreateParam create;
  // The shortest timings the configuration takes.
  create.config = {{"heartbeat_response_timeout", "4000"},
                   {"heartbeat_retransmission_interval", "1000"},
                   {"heartbeat_warn_interval", "2000"}};
  CreateAndPublish(&s, *server, create, log.Find("ERROR"));

  constexpr int32_t kWarned = 25;
  constexpr int32_t kRecovered = 28;
  auto has = [&](int32_t evt, int32_t reason) {
    return [&s, evt, reason] { return s.client.HasEvent(evt, reason); };
  };
  ASSERT_EQ("OK", server->Command("hook silent hebt"));
  ASSERT_TRUE(AdvanceUntil(clock, s.client, has(kWarned, -1)));
  ASSERT_EQ("OK", server->Command("hook silent hebt off"));
  ASSERT_TRUE(AdvanceUntil(clock, s.client, has(kRecovered, -1)));
  ASSERT_EQ("OK", server->Command("hook silent hebt"));
  ASSERT_TRUE(AdvanceUntil(clock, s.client, has(kNetEventConnectBroken, -11)));
  {
    std::lock_guard<std::mutex> lock(s.client.mutex_);
    const auto seen =
        s.client.EventsOf({kWarned, kRecovered, kNetEventConnectBroken});
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(kWarned, seen[0].first);
    EXPECT_EQ(kRecovered, seen[1].first);
    EXPECT_EQ(kWarned, seen[2].first);
    EXPECT_EQ(std::make_pair(int32_t{kNetEventConnectBroken}, -11),
              seen.back());
  }
  // The counters were reported on the way (every 5001 ms): by the last
  // report packets had been sent and received.
  std::string stats;
  for (const std::string& line : log.Lines()) {
    if (line.find("sig_stats:") != std::string::npos)
      stats = line;  // the last report
  }
  ASSERT_NE(std::string::npos, stats.find("total["));
  const std::string total = stats.substr(stats.find("total["));
  EXPECT_EQ(std::string::npos, total.find("total[sc=0 ")) << stats;
  EXPECT_EQ(std::string::npos, total.find(" rc=0]")) << stats;
  EXPECT_EQ(0, s.net.Destory());
}

TEST(KoltSignalingEndToEndTest, RefusedHeartbeatBreaksOnSimulatedTime) {
  rtc::ScopedSimulatedClock clock(1000000);
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ASSERT_EQ("OK", server->Command("hook code hebt 503"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session s;
  CreateParam create;
  create.config = {{"heartbeat_retransmission_interval", "1000"}};
  CreateAndPublish(&s, *server, create, log.Find("ERROR"));
  ASSERT_TRUE(AdvanceUntil(clock, s.client, [&] {
    return s.client.HasEvent(kNetEventConnectBroken, -1);
  }));
  EXPECT_GE(log.Count("Keep alive failed once, code=503"), 1);
  EXPECT_EQ(0, s.net.Destory());
}

TEST(KoltSignalingEndToEndTest, ReliableModePublishAndMobilityRefresh) {
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session s;
  CreateParam create;
  create.rtc_mode = true;
  create.appid = "a";
  create.channelid = "c";
  create.userid = "u";
  create.nonce = "n";
  create.timestamp = 5;
  create.sessionid = "s";
  create.v = "1";
  CreateAndPublish(&s, *server, create, log.Find("ERROR"));
  // Version 3 on the wire: the stand-in acknowledged and answered it.
  EXPECT_GE(WaitCount(*server, "hook seen pub", 1), 1);

  // The server's address change: a refresh whose token the stand-in
  // recomputes with hashlib, then the result.
  EXPECT_EQ("OK 1", server->Command("hook ipswitch wxyz"));
  ASSERT_TRUE(s.client.Wait([&] { return !s.client.mobility_.empty(); }))
      << log.Find("mobility");
  EXPECT_EQ("OK 1", server->Command("hook nwrf_token wxyz"));
  {
    std::lock_guard<std::mutex> lock(s.client.mutex_);
    EXPECT_TRUE(s.client.HasEvent(kNetEventIpSwitch, -1));
  }

  const int32_t id = [&] {
    std::lock_guard<std::mutex> lock(s.client.mutex_);
    return s.client.stream_id_;
  }();
  ASSERT_EQ(0, s.net.UnPublish(id, "unpub-trace"));
  ASSERT_TRUE(
      s.client.Wait([&] { return !s.client.unpublish_codes_.empty(); }));
  EXPECT_EQ(std::vector<int>{0}, s.client.unpublish_codes_);
  ASSERT_EQ(0, s.net.Destory());
  EXPECT_GE(WaitCount(*server, "hook seen disc", 1), 1);
}

TEST(KoltSignalingEndToEndTest, SecondEngineSubscribesAndGetsTheRelayedRtp) {
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session pub;
  CreateAndPublish(&pub, *server, CreateParam(), log.Find("ERROR"));
  std::vector<std::string> published;
  int32_t pub_id = -1;
  {
    std::lock_guard<std::mutex> lock(pub.client.mutex_);
    published = pub.client.ssrcs_;
    pub_id = pub.client.stream_id_;
  }
  ASSERT_EQ(2u, published.size());

  // The subscriber: an engine of its own, driven directly.
  KoltClient sub_client;
  EngineConfig config;
  NetsdkEngine sub_engine(config, /*rtc_mode=*/false);
  ASSERT_EQ(0, sub_engine.Start(nullptr, &sub_client, nullptr, nullptr));
  zephnet_test::PlainRtpFramingQos* sub_qos = framing.qos;
  StreamParam wanted = KoltStream(*server);
  for (int i = 0; i < wanted.video_track_count; ++i)
    wanted.video_tracks[i].descs.clear();
  for (int i = 0; i < wanted.audio_track_count; ++i)
    wanted.audio_tracks[i].descs.clear();
  ASSERT_GE(sub_engine.Subscribe(wanted, "sub-trace"), 0);
  ASSERT_TRUE(
      sub_client.Wait([&] { return !sub_client.subscribe_codes_.empty(); }));
  {
    std::lock_guard<std::mutex> lock(sub_client.mutex_);
    EXPECT_EQ(std::vector<int>{0}, sub_client.subscribe_codes_);
    // The answer described the publisher's tracks.
    EXPECT_EQ(published, sub_client.ssrcs_);
  }

  // A frame published now is relayed to the subscriber as it was sent.
  std::vector<uint8_t> bytes(700);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  rtc::scoped_refptr<VideoPacket> frame = VideoPacket::Create(
      MakeCountedBuffer(bytes.data(), static_cast<int32_t>(bytes.size())));
  frame->codec = 3;
  frame->frame_type = 5;
  ASSERT_EQ(0, pub.net.WriteFrame(pub_id, "duv video",
                                  rtc::scoped_refptr<Packet>(frame.get())));
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < kWaitMs / 10 && got.empty(); ++i) {
    got = sub_qos->received_rtp();
    if (got.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1u, got.size());
  ASSERT_EQ(12 + bytes.size(), got[0].size());
  EXPECT_EQ(bytes, std::vector<uint8_t>(got[0].begin() + 12, got[0].end()));
  const uint32_t ssrc = (uint32_t{got[0][8]} << 24) |
                        (uint32_t{got[0][9]} << 16) |
                        (uint32_t{got[0][10]} << 8) | got[0][11];
  EXPECT_EQ(published[0], "duv video:" + std::to_string(ssrc));

  // The relay losing everything: frames the stand-in counted never reach
  // the subscriber; once it stops losing, the next one does.
  auto write_frame = [&](uint8_t fill) {
    std::vector<uint8_t> small(100, fill);
    rtc::scoped_refptr<VideoPacket> f = VideoPacket::Create(
        MakeCountedBuffer(small.data(), static_cast<int32_t>(small.size())));
    f->codec = 3;
    f->frame_type = 1;
    return pub.net.WriteFrame(pub_id, "duv video",
                              rtc::scoped_refptr<Packet>(f.get()));
  };
  const std::string counted = "udp/" + std::to_string(ssrc) + ":";
  auto stand_in_count = [&] {
    const std::string streams = server->Command("rtp_streams");
    const size_t at = streams.find(counted);
    return at == std::string::npos
               ? 0
               : atoi(streams.c_str() + at + counted.size());
  };
  ASSERT_EQ("OK", server->Command("hook media_lossy 1 5 0"));
  for (uint8_t i = 0; i < 5; ++i)
    ASSERT_EQ(0, write_frame(0x10 + i));
  for (int i = 0; i < kWaitMs / 10 && stand_in_count() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(6, stand_in_count());
  ASSERT_EQ("OK", server->Command("hook media_lossy 0 0 0"));
  ASSERT_EQ(0, write_frame(0x77));
  for (int i = 0; i < kWaitMs / 10 && got.size() < 2; ++i) {
    got = sub_qos->received_rtp();
    if (got.size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(std::vector<uint8_t>(100, 0x77),
            std::vector<uint8_t>(got[1].begin() + 12, got[1].end()));
  EXPECT_EQ(0, sub_engine.Stop());
  EXPECT_EQ(0, pub.net.Destory());
}

TEST(KoltSignalingEndToEndTest, CookieAnswerReleasesTheHeldSubscribe) {
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  // The publish goes unanswered until the test lets it through; then the
  // server hands out a cookie (601) once.
  ASSERT_EQ("OK", server->Command("hook silent pub"));
  ASSERT_EQ("OK", server->Command("hook cookie ck7"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  KoltClient client;
  EngineConfig config;
  NetsdkEngine engine(config, /*rtc_mode=*/false);
  ASSERT_EQ(0, engine.Start(nullptr, &client, nullptr, nullptr));
  const StreamParam stream = KoltStream(*server);
  ASSERT_GE(engine.Publish(stream, "pub-trace"), 0);
  EXPECT_GE(WaitCount(*server, "hook seen pub", 1), 1);
  StreamParam other = stream;
  other.url = "nubo://sfu.test/live/k2@sfu_ip=127.0.0.1&sfu_port=" +
              std::to_string(server->port("udp"));
  for (int i = 0; i < other.video_track_count; ++i)
    other.video_tracks[i].descs.clear();
  for (int i = 0; i < other.audio_track_count; ++i)
    other.audio_tracks[i].descs.clear();
  ASSERT_GE(engine.Subscribe(other, "sub-trace"), 0);
  ASSERT_EQ("OK", server->Command("hook silent pub off"));

  ASSERT_TRUE(client.Wait([&] {
    return !client.publish_codes_.empty() && !client.subscribe_codes_.empty();
  })) << log.Find("cookie");
  {
    std::lock_guard<std::mutex> lock(client.mutex_);
    EXPECT_EQ(std::vector<int>{0}, client.publish_codes_);
    EXPECT_EQ(std::vector<int>{0}, client.subscribe_codes_);
  }
  // The publish left again with the cookie; the subscribe was held until
  // the cookie was known, so even its first copy carried it.
  EXPECT_EQ("OK ,ck7", server->Command("hook cookie_of pub"));
  EXPECT_EQ("OK ck7,ck7", server->Command("hook cookie_of sub"));
  EXPECT_EQ(0, engine.Stop());
}

// Lines of the stand-in's JSON log that are hook events of this name.
int HookEvents(const std::string& log_path, const std::string& event) {
  std::ifstream in(log_path);
  const std::string wanted = "\"event\": \"" + event + "\"";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"proto\": \"hook\"") != std::string::npos &&
        line.find(wanted) != std::string::npos)
      ++n;
  }
  return n;
}

struct LossyLinkCase {
  const char* rate;  // of drops, of duplicates and of reorders, each way
  int seed;
  // The stand-in handles what arrives ahead at once, breaking the order on
  // purpose, so that its log is seen to catch a server that does.
  bool server_unordered;
};

// Reliable mode across a seeded link that drops, duplicates and reorders
// the signaling each way: every reliable message is handled once and in
// order on both sides (the stand-in's log has no packet handled after one
// of a later sn), and the engine still goes without a hang.
TEST(KoltSignalingEndToEndTest, ReliableModeThroughALossyLink) {
  const LossyLinkCase kCases[] = {
      {"0.1", 10, false},
      {"0.3", 48, false},
      {"0.3", 48, true},
  };
  for (const LossyLinkCase& c : kCases) {
    SCOPED_TRACE(std::string("rate ") + c.rate +
                 (c.server_unordered ? ", server unordered" : ""));
    ::test::PyOracle scratch;  // a temporary folder
    const std::string json_log = scratch.folder() + "/kolt_lossy.jsonl";
    std::unique_ptr<Standin> server = Standin::StartKolt(json_log);
    if (!server)
      TAVO_REQUIRE_PEERS("python3 stand-in not available");
    ASSERT_EQ("OK", server->Command("udp_echo off"));
    ScopedNetsdkLog log(kLogInfo);
    ScopedPlainRtpFramingQos framing;
    Session s;
    CreateParam create;
    create.rtc_mode = true;
    CreateAndPublish(&s, *server, create, log.Find("ERROR"));
    ASSERT_EQ("OK", server->Command(std::string("hook lossy ") + c.rate + " " +
                                    std::to_string(c.seed)));
    if (c.server_unordered) {
      ASSERT_EQ("OK", server->Command("hook unordered on"));
    }

    // Client to server: more publishes (reliable requests).
    constexpr int kEach = 12;
    constexpr int kMorePublishes = 6;
    for (int i = 0; i < kMorePublishes; ++i) {
      StreamParam more = KoltStream(*server);
      more.url =
          "nubo://sfu.test/live/m" + std::to_string(i) +
          "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(server->port("udp"));
      ASSERT_GE(s.net.Publish(more, "more-" + std::to_string(i)), 0);
    }
    // Server to client: notifications of three kinds in turn.
    const char* kTypes[] = {"2", "3", "4"};
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ("OK 1", server->Command(std::string("hook noti ") +
                                        kTypes[i % 3] + " 0001020304"));
    }
    ASSERT_TRUE(s.client.Wait(
        [&] { return s.client.publish_codes_.size() >= 1 + kMorePublishes; }));
    {
      std::lock_guard<std::mutex> lock(s.client.mutex_);
      EXPECT_EQ(std::vector<int>(1 + kMorePublishes, 0),
                s.client.publish_codes_);
    }
    std::vector<uint32_t> kinds;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      kinds = framing.qos->notify_kinds();
      if (kinds.size() >= static_cast<size_t>(kEach))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<uint32_t> expected;
    for (int i = 0; i < kEach; ++i) {
      const uint32_t kKinds[] = {kQosMsgUpStream, kQosMsgModifyCodec,
                                 kQosMsgSubInfo};
      expected.push_back(kKinds[i % 3]);
    }
    EXPECT_EQ(expected, kinds);
    // The client answered every notification; the answers are reliable
    // packets too, so the stand-in has handled them by now.
    EXPECT_EQ(kEach, WaitCount(*server, "hook answered noti", kEach));

    // What the server handled: the publishes, each once (and, with the
    // order kept, in the order of their rising msg ids).
    const std::string delivered = server->Command("hook delivered");
    std::vector<int> pub_ids;
    for (size_t at = delivered.find("pub:"); at != std::string::npos;
         at = delivered.find("pub:", at + 1)) {
      if (at == 3 || delivered[at - 1] == ',')  // not "unpub:"
        pub_ids.push_back(atoi(delivered.c_str() + at + 4));
    }
    ASSERT_EQ(static_cast<size_t>(1 + kMorePublishes), pub_ids.size())
        << delivered;
    // The log: every reliable packet handled has its line, and one handled
    // after a packet of a later sn is logged as out of order.
    const int handled = HookEvents(json_log, "handled");
    const int out_of_order = HookEvents(json_log, "out_of_order");
    EXPECT_GE(handled + out_of_order, 1 + kMorePublishes + kEach);
    const std::string order = server->Command("hook order");
    if (c.server_unordered) {
      EXPECT_GE(out_of_order, 1) << order;
      EXPECT_EQ(order.substr(0, order.find(' ', 3)),
                "OK " + std::to_string(out_of_order));
    } else {
      EXPECT_EQ(0, out_of_order) << order;
      for (size_t i = 1; i < pub_ids.size(); ++i)
        EXPECT_LT(pub_ids[i - 1], pub_ids[i]) << delivered;
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, s.net.Destory());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
  }
}

// In a private network namespace: the stream's host is resolved by the
// stand-in's DNS responder, and the join and publish go to its signaling
// on the default port.
TEST(KoltSignalingNetnsInside, ResolvedPublishOnTheDefaultPort) {
  if (!::test::InPrivateNetns())
    GTEST_SKIP() << "runs inside a private network namespace, started by "
                    "KoltSignalingNetns.ResolvedPublishOnTheDefaultPort";
  std::unique_ptr<Standin> server = Standin::StartKolt(
      "", {"--dns", "--udp-port",
           std::to_string(NetsdkEngine::kDefaultRedirectPort)});
  ASSERT_NE(nullptr, server);
  ASSERT_EQ(NetsdkEngine::kDefaultRedirectPort, server->port("udp"));
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ASSERT_EQ("OK", server->Command("dns_add sfu.test 127.0.0.1"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  Session s;
  CreateParam create;
  create.callback = &s.client;
  ASSERT_EQ(0, s.net.Create(create));
  StreamParam stream = KoltStream(*server);
  stream.url = "nubo://sfu.test/live/k";
  ASSERT_GE(s.net.Publish(stream, "pub-trace"), 0);
  ASSERT_TRUE(s.client.Wait([&] { return !s.client.publish_codes_.empty(); }))
      << log.Find("ERROR");
  EXPECT_EQ(std::vector<int>{0}, s.client.publish_codes_);
  EXPECT_NE(std::string::npos, server->Command("dns_log").find("sfu.test/1"));
  EXPECT_EQ("OK 1", server->Command("hook seen pub"));
  EXPECT_EQ(0, s.net.Destory());
}

TEST(KoltSignalingNetns, ResolvedPublishOnTheDefaultPort) {
  EXPECT_PASSES_IN_NETNS("KoltSignalingNetnsInside.*", 1);
}

}  // namespace test_kolt_e2e
}  // namespace zephnet
