// A publish through the real signaling plugin (recorder mode, Kolt
// version 2) against test/servers/rtc_standin.py answering as a Kolt server
// (test/servers/kolt_responder.py), with the real engine and transport and
// the QoS wire double.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/vantel_net_api.h"
#include "netsdk/testing/wire_doubles.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/peer_check.h"

namespace zephnet {
namespace {

class KoltPublishClient : public ZephNetCallBack {
 public:
  void OnPublishResult(const StreamResult& result, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_id_ = result.stream.stream_id;
    publish_codes_.push_back(code);
    changed_.notify_all();
  }
  void OnUnPublishResult(const StreamIdResult&, int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unpublish_codes_.push_back(code);
    changed_.notify_all();
  }
  bool Wait(const std::vector<int>& list, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return !list.empty(); });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t stream_id_ = -1;
  std::vector<int> publish_codes_;
  std::vector<int> unpublish_codes_;
};

// The engine builds the real signaling plugin; only QoS is the double.
class ScopedQosDoubleOnly {
 public:
  ScopedQosDoubleOnly() {
    EnginePluginFactories factories;
    factories.qos = [](const ConfigMap& config, uint32_t param) {
      return std::unique_ptr<QosPlugin>(
          std::make_unique<zephnet_test::WireQosDouble>(config, param));
    };
    SetEnginePluginFactories(std::move(factories));
  }
  ~ScopedQosDoubleOnly() { SetEnginePluginFactories({}); }
};

// Datagrams the stand-in received whose first bytes are a Kolt packet of
// `name` (hex of the APP name).
int CountApp(zephnet_test::Standin& server, const std::string& name_hex) {
  const std::string reply = server.Command("udp_payloads");
  int n = 0;
  for (size_t at = reply.find(name_hex); at != std::string::npos;
       at = reply.find(name_hex, at + 1)) {
    // The name sits at bytes 8-11 of each payload's hex.
    if (at >= 17 && (reply[at - 17] == ';' || reply[at - 17] == ' '))
      ++n;
  }
  return n;
}

// CountApp once it is not 0, or after about two seconds.
int WaitForApp(zephnet_test::Standin& server, const std::string& name_hex) {
  int n = 0;
  for (int i = 0; i < 200 && n == 0; ++i) {
    n = CountApp(server, name_hex);
    if (n == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

TEST(KoltSignalingEndToEndTest, PublishAndUnpublishInRecorderMode) {
  const std::string hooks =
      std::string(TAVO_SOURCE_DIR) + "/test/servers/kolt_responder.py";
  std::unique_ptr<zephnet_test::Standin> server =
      zephnet_test::Standin::Start("", {"--hooks", hooks});
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK", server->Command("udp_echo off"));

  zephnet_test::ScopedNetsdkLog log(kLogInfo);
  ScopedQosDoubleOnly doubles;
  KoltPublishClient client;
  ZephNet net;
  CreateParam create;
  create.callback = &client;
  create.config = {{"heartbeat_response_timeout", "10000"},
                   {"heartbeat_retransmission_interval", "2000"}};
  ASSERT_EQ(0, net.Create(create));
  UserConfig user;
  user.type = 3;
  user.client_role = 0;
  user.word5 = 2;
  ASSERT_EQ(0, net.SetUserConfig(user));
  StreamParam stream;
  stream.url = "nubo://sfu.test/live/k@sfu_ip=127.0.0.1&sfu_port=" +
               std::to_string(server->port("udp"));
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
  const int32_t id = net.Publish(stream, "pub-trace");
  ASSERT_GE(id, 0) << log.Find("ERROR");
  ASSERT_TRUE(client.Wait(client.publish_codes_, 5000));
  EXPECT_EQ(std::vector<int>{0}, client.publish_codes_);
  EXPECT_EQ(1, log.Count("sig connected"));

  // A heartbeat goes out about every 2000 ms once connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_GE(CountApp(*server, "48454254"), 1);  // "HEBT"

  ASSERT_EQ(0, net.UnPublish(client.stream_id_, "unpub-trace"));
  ASSERT_TRUE(client.Wait(client.unpublish_codes_, 5000));
  EXPECT_EQ(std::vector<int>{0}, client.unpublish_codes_);
  // The stop reached the server (the stand-in records on its own thread).
  EXPECT_GE(WaitForApp(*server, "53544f50"), 1);  // "STOP"
  ASSERT_EQ(0, net.Destory());
  // The goodbye reached the server.
  EXPECT_GE(WaitForApp(*server, "44495343"), 1);  // "DISC"
}

}  // namespace
}  // namespace zephnet
