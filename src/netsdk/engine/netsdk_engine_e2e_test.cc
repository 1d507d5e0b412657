// A stream published end to end: the public handle driven as the stream
// output drives it, the real engine, transport, DNS and signaling plugins,
// plain RTP framing for QoS, and test/servers/rtc_standin.py as the server on
// loopback (answering as a Kolt server through kolt_responder.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/vantel_net_api.h"
#include "netsdk/testing/plain_rtp_framing_qos.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using zephnet_test::ScopedNetsdkLog;
using zephnet_test::ScopedPlainRtpFramingQos;
using zephnet_test::Standin;

constexpr char kName[] = "nubo://sfu.test/live/s";
constexpr int kSeconds = 3;
constexpr int kVideoFps = 30;
constexpr int kAudioFps = 50;

uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

// What one track sent: packets of at most 1200 bytes, bytes, their hash.
struct Sent {
  int packets = 0;
  uint64_t bytes = 0;
  uint64_t fnv = 0xcbf29ce484222325ULL;
  void Add(const std::vector<uint8_t>& frame) {
    packets += static_cast<int>((frame.size() + 1199) / 1200);
    bytes += frame.size();
    fnv = Fnv(fnv, frame.data(), frame.size());
  }
};

std::vector<uint8_t> FrameBytes(int index, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(index * 31 + i * 7);
  return bytes;
}

// Acts on the handle's results as the stream output's network proxy does:
// adopts the stream id of the publish result, forgets it on unpublish.
class ProxyLikeClient : public ZephNetCallBack {
 public:
  void OnPublishResult(const StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_id_ = result.stream.stream_id;
    publish_codes_.push_back(code);
    for (int i = 0; i < result.stream.video_track_count; ++i) {
      const auto& t = result.stream.video_tracks[i];
      if (!t.descs.empty())
        ssrcs_[t.track_label] = t.descs[0].ssrc;
    }
    for (int i = 0; i < result.stream.audio_track_count; ++i) {
      const auto& t = result.stream.audio_tracks[i];
      if (!t.descs.empty())
        ssrcs_[t.track_label] = t.descs[0].ssrc;
    }
    changed_.notify_all();
  }
  void OnUnPublishResult(const StreamIdResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_id_ = -1;
    unpublish_codes_.push_back(code);
    changed_.notify_all();
  }
  void OnMediaEvents(NetEventBase* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event->evt);
    if (auto* silence = dynamic_cast<TransportNotRecvDataEvent*>(event))
      silences_ms_.push_back(static_cast<int64_t>(silence->nrpd));
  }
  std::vector<int32_t> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int64_t> silences_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return silences_ms_;
  }

  bool WaitPublished(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return !publish_codes_.empty(); });
  }
  bool WaitUnpublished(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return !unpublish_codes_.empty(); });
  }
  int32_t stream_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_id_;
  }
  std::vector<int> publish_codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publish_codes_;
  }
  std::vector<int> unpublish_codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unpublish_codes_;
  }
  uint32_t ssrc(const std::string& label) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssrcs_[label];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t stream_id_ = -1;
  std::vector<int> publish_codes_;
  std::vector<int> unpublish_codes_;
  std::vector<int32_t> events_;
  std::vector<int64_t> silences_ms_;
  std::map<std::string, uint32_t> ssrcs_;
};

StreamParam OutputStream(const std::string& url) {
  StreamParam p;
  p.url = url;
  p.video_track_count = 1;
  p.video_tracks[0].track_label = "duv video";
  p.video_tracks[0].type = 2;
  p.video_tracks[0].codec = 3;
  p.video_tracks[0].bitrate_bps = 1200000;
  p.audio_track_count = 1;
  p.audio_tracks[0].track_label = "duv audio";
  p.audio_tracks[0].type = 1;
  p.audio_tracks[0].codec = 1006;
  p.audio_tracks[0].channels = 1;
  p.audio_tracks[0].bitrate_bps = 64000;
  p.audio_tracks[0].sample_rate = 48000;
  p.audio_tracks[0].profile_ = 1;
  return p;
}

// "proto/ssrc" → "packets:inorder:bytes:fnv" as the stand-in counted them.
std::map<std::string, std::string> RtpStreams(Standin& server) {
  std::map<std::string, std::string> out;
  const std::string reply = server.Command("rtp_streams");
  if (reply.size() < 3)
    return out;
  std::istringstream entries(reply.substr(3));
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    const size_t colon = entry.find(':');
    if (colon != std::string::npos)
      out[entry.substr(0, colon)] = entry.substr(colon + 1);
  }
  return out;
}

std::string Expected(const Sent& sent) {
  char text[96];
  snprintf(text, sizeof(text), "%d:1:%llu:%016llx", sent.packets,
           static_cast<unsigned long long>(sent.bytes),
           static_cast<unsigned long long>(sent.fnv));
  return text;
}

// What the engine said on its way down, for a goodbye that never arrived.
std::string TeardownLog(ScopedNetsdkLog* log) {
  static const char* const kKeys[] = {"disconnect",   "sig ",   "websocket",
                                      "heart",        "cookie", "send fail",
                                      "post msg fail"};
  std::string text = "\nengine log:";
  for (const std::string& line : log->Lines()) {
    for (const char* key : kKeys) {
      if (line.find(key) != std::string::npos) {
        text += "\n  " + line;
        break;
      }
    }
  }
  return text;
}

struct Scenario {
  const char* what;
  std::map<std::string, std::string> config;  // beyond the proxy's four
  bool ws_port;             // "ws_default_port" = the stand-in's
  const char* withhold;     // a stand-in answer rule set first, or null
  const char* media_proto;  // where the media must arrive
  bool rtc_mode = false;    // the reliable signaling (else the recorder)
};

void RunPublish(const Scenario& s) {
  SCOPED_TRACE(s.what);
  std::unique_ptr<rtc::ScopedSimulatedClock> clock;
  if (s.withhold != nullptr)
    clock = std::make_unique<rtc::ScopedSimulatedClock>(1000000);
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  if (*s.media_proto == 'w' && server->port("ws") == 0)
    TAVO_REQUIRE_PEERS("python3-websockets missing");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  ASSERT_EQ("OK", server->Command("ws_echo off"));
  if (s.withhold != nullptr) {
    ASSERT_EQ("OK", server->Command(s.withhold));
  }

  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  ProxyLikeClient client;
  ZephNet net;
  CreateParam create;
  create.callback = &client;
  create.rtc_mode = s.rtc_mode;
  create.config = {{"heartbeat_response_timeout", "10000"},
                   {"heartbeat_retransmission_interval", "2000"},
                   {"trans_stats_interval", "4000"},
                   {"qos_stats_interval", "4000"}};
  for (const auto& [key, value] : s.config)
    create.config[key] = value;
  if (s.ws_port)
    create.config["ws_default_port"] = std::to_string(server->port("ws"));
  ASSERT_EQ(0, net.Create(create));
  UserConfig user;
  user.type = 3;
  user.client_role = 0;
  user.word5 = 2;
  ASSERT_EQ(0, net.SetUserConfig(user));

  const std::string url = std::string(kName) + "@sfu_ip=127.0.0.1&sfu_port=" +
                          std::to_string(server->port("udp"));
  const int32_t id = net.Publish(OutputStream(url), "pub-trace");
  ASSERT_GE(id, 0);
  if (clock != nullptr) {
    // The connect time-out passes on simulated time; the clock stays once
    // the signaling has reported it, so that no later simulated time-out
    // (a heartbeat's, the WebSocket connect's) can come before the engine
    // has handled it, however slow the machine.
    for (int i = 0; i < 2000 && log.Count("first response timeout") == 0 &&
                    !client.WaitPublished(10);
         ++i) {
      clock->AdvanceMs(100);
    }
  }
  // Generous: under the thread sanitizer on a loaded machine the WebSocket
  // connect and publish alone took over 5 s.
  if (!client.WaitPublished(15000)) {
    std::string all;
    for (const std::string& line : log.Lines())
      all += "\n  " + line;
    FAIL() << "no publish result; engine log:" << all;
  }
  ASSERT_EQ(std::vector<int>{0}, client.publish_codes());
  EXPECT_EQ(id, client.stream_id());
  EXPECT_EQ(s.withhold != nullptr ? 1 : 0,
            log.Count("netsdk engine degrade done."));
  EXPECT_EQ(0, log.Count("invalid signaling config"));

  // Three seconds of media at the real rate.
  Sent video;
  Sent audio;
  const auto start = std::chrono::steady_clock::now();
  int v = 0;
  int a = 0;
  const int video_frames = kSeconds * kVideoFps;
  const int audio_frames = kSeconds * kAudioFps;
  while (v < video_frames || a < audio_frames) {
    const bool video_next =
        v < video_frames &&
        (a >= audio_frames || v * 1000 / kVideoFps <= a * 1000 / kAudioFps);
    const int due_ms = video_next ? v * 1000 / kVideoFps : a * 1000 / kAudioFps;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(due_ms));
    if (video_next) {
      std::vector<uint8_t> bytes =
          FrameBytes(v, v % 30 == 0 ? 9000 : 1500 + (v * 137) % 2500);
      rtc::scoped_refptr<VideoPacket> frame = VideoPacket::Create(
          MakeCountedBuffer(bytes.data(), static_cast<int32_t>(bytes.size())));
      frame->codec = 3;
      frame->frame_type = v % 30 == 0 ? 5 : 1;
      frame->pts = static_cast<int64_t>(v) * 3000;
      ASSERT_EQ(0, net.WriteFrame(client.stream_id(), "duv video",
                                  rtc::scoped_refptr<Packet>(frame.get())));
      video.Add(bytes);
      ++v;
    } else {
      std::vector<uint8_t> bytes = FrameBytes(1000 + a, 180 + a % 40);
      rtc::scoped_refptr<AudioPacket> frame =
          AudioPacket::Create(bytes.data(), static_cast<int32_t>(bytes.size()));
      frame->codec = 1006;
      frame->pts = static_cast<int64_t>(a) * 20;
      ASSERT_EQ(0, net.WriteFrame(client.stream_id(), "duv audio",
                                  rtc::scoped_refptr<Packet>(frame.get())));
      audio.Add(bytes);
      ++a;
    }
  }
  const std::string proto = s.media_proto;
  const std::string video_key =
      proto + "/" + std::to_string(client.ssrc("duv video"));
  const std::string audio_key =
      proto + "/" + std::to_string(client.ssrc("duv audio"));
  std::map<std::string, std::string> got;
  for (int i = 0; i < 200; ++i) {
    got = RtpStreams(*server);
    if (got[video_key] == Expected(video) && got[audio_key] == Expected(audio))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Complete, in order, the bytes written.
  EXPECT_EQ(Expected(video), got[video_key]);
  EXPECT_EQ(Expected(audio), got[audio_key]);

  ASSERT_EQ(0, net.UnPublish(client.stream_id(), "unpub-trace"));
  ASSERT_TRUE(client.WaitUnpublished(5000));
  EXPECT_EQ(std::vector<int>{0}, client.unpublish_codes());
  EXPECT_EQ(-1, client.stream_id());

  ASSERT_EQ(0, net.Destory());
  // The goodbye leaves before the connection goes.
  std::string sig;
  for (int i = 0; i < 2000; ++i) {
    sig = server->Command("conn_log");
    if (proto == "udp" ? sig.find("udp:DISC") != std::string::npos
                       : sig.find("ws:CLOSE") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t bye = sig.find(proto + ":DISC");
  EXPECT_NE(std::string::npos, bye) << sig << TeardownLog(&log);
  if (proto == "ws") {
    EXPECT_LT(bye, sig.find("ws:CLOSE")) << sig;
  }
}

TEST(NetsdkEngineEndToEndTest, PublishOverUdp) {
  RunPublish({"udp", {}, false, nullptr, "udp"});
}

TEST(NetsdkEngineEndToEndTest, PublishOverWebSocket) {
  RunPublish({"websocket", {{"trans_default_type", "1"}}, true, nullptr, "ws"});
}

TEST(NetsdkEngineEndToEndTest, PublishThroughADegrade) {
  // The UDP server acknowledges the reliable packets but never answers the
  // publish; the first request's time-out (result 8, after the shortest
  // connect time-out) sends the engine over to WebSocket, where the answer
  // comes.
  RunPublish(
      {"degrade",
       {{"netsdk_switch_ws_support", "1"}, {"sfu_connect_timeout", "3000"}},
       true,
       "hook silent pub udp",
       "ws",
       /*rtc_mode=*/true});
}

TEST(NetsdkEngineEndToEndTest, ServerGoneMidPublishOverUdp) {
  // Simulated time: the silence is measured, not waited for.
  rtc::ScopedSimulatedClock clock(1000000);
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));
  // Only the publish is answered: heartbeat answers would move the last
  // period that received something.
  ASSERT_EQ("OK", server->Command("hook silent hebt"));
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  ProxyLikeClient client;
  ZephNet net;
  CreateParam create;
  create.callback = &client;
  create.config = {{"trans_stats_interval", "1000"}};
  ASSERT_EQ(0, net.Create(create));
  const std::string url = std::string(kName) + "@sfu_ip=127.0.0.1&sfu_port=" +
                          std::to_string(server->port("udp"));
  ASSERT_GE(net.Publish(OutputStream(url), "pub-trace"), 0);
  ASSERT_TRUE(client.WaitPublished(5000));
  ASSERT_EQ(std::vector<int>{0}, client.publish_codes());

  // One statistics period a second.
  auto next_period = [&] {
    const int before = log.Count("trans_stats:");
    clock.AdvanceMs(1001);
    for (int i = 0; i < 1000 && log.Count("trans_stats:") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return log.Count("trans_stats:") == before + 1;
  };
  // The period opened at connect closes on the first tick; when the answer
  // came after it, the next period holds it.
  for (int i = 0; i < 1000 && log.Count("trans_stats:") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string first = log.Find("trans_stats:");
  if (first.find(", rp=1 ") == std::string::npos) {
    ASSERT_TRUE(next_period());
  }
  server.reset();  // gone without a word
  // Something the server sent before it went (an acknowledgement, or an
  // answer to a publish the client repeated while the machine was slow)
  // can still land in the open period, so the silence counts from the last
  // period that received anything: the alarm comes with the fifth silent
  // period in a row, not before.
  auto silent_periods = [&] {
    const std::vector<std::string> lines = log.Lines();
    int n = 0;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const size_t at = it->find("trans_stats:period[");
      if (at == std::string::npos)
        continue;
      const size_t rp = it->find(", rp=", at);
      if (rp == std::string::npos || std::atoll(it->c_str() + rp + 5) != 0)
        break;
      ++n;
    }
    return n;
  };
  // A packet landing late after a silent period gives a shorter alarm of
  // its own (the silence it ended); only the five-second one is asserted.
  const std::string kAlarm = "transport not recv pkt duration = 5000";
  for (int period = 1; silent_periods() < 5; ++period) {
    ASSERT_LE(period, 8) << "no five silent periods in a row";
    EXPECT_EQ(0, log.Count(kAlarm)) << period;
    ASSERT_TRUE(next_period()) << period;
    rtc::scoped_refptr<VideoPacket> frame = VideoPacket::Create(1000);
    frame->codec = 3;
    EXPECT_EQ(0, net.WriteFrame(client.stream_id(), "duv video",
                                rtc::scoped_refptr<Packet>(frame.get())));
  }
  EXPECT_EQ(1, log.Count(kAlarm));
  auto has_alarm = [&] {
    const std::vector<int64_t> s = client.silences_ms();
    return !s.empty() && s.back() == 5000;
  };
  for (int i = 0; i < 1000 && !has_alarm(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(has_alarm()) << ::testing::PrintToString(client.silences_ms());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(0, net.Destory());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

TEST(NetsdkEngineEndToEndTest, ServerGoneMidPublishOverWebSocket) {
  // Simulated time: the transport's stall limit passes at once.
  rtc::ScopedSimulatedClock clock(1000000);
  std::unique_ptr<Standin> server = Standin::StartKolt();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  if (server->port("ws") == 0)
    TAVO_REQUIRE_PEERS("python3-websockets missing");
  ScopedNetsdkLog log(kLogInfo);
  ScopedPlainRtpFramingQos framing;
  ProxyLikeClient client;
  ZephNet net;
  CreateParam create;
  create.callback = &client;
  create.config = {{"trans_default_type", "1"},
                   {"ws_default_port", std::to_string(server->port("ws"))}};
  ASSERT_EQ(0, net.Create(create));
  const std::string url = std::string(kName) + "@sfu_ip=127.0.0.1&sfu_port=" +
                          std::to_string(server->port("udp"));
  ASSERT_GE(net.Publish(OutputStream(url), "pub-trace"), 0);
  ASSERT_TRUE(client.WaitPublished(5000));
  ASSERT_EQ(std::vector<int>{0}, client.publish_codes());
  const size_t before = client.events().size();

  server.reset();  // the connection drops
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.AdvanceMs(5001);
  auto transport_events = [&] {
    std::vector<int32_t> seen;
    auto all = client.events();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i] >= kNetEventTransportConnect &&
          all[i] <= kNetEventTransportReload)
        seen.push_back(all[i]);
    }
    return seen;
  };
  for (int i = 0; i < 1500 && transport_events().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The transport tries again and says so.
  const std::vector<int32_t> seen = transport_events();
  ASSERT_FALSE(seen.empty());
  auto reloaded = [&] {
    const std::vector<int32_t> now = transport_events();
    return std::find(now.begin(), now.end(), kNetEventTransportReload) !=
           now.end();
  };
  for (int i = 0; i < 1500 && !reloaded(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(reloaded());
  EXPECT_GE(log.Count("transport call reload"), 1);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, net.Destory());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zephnet
