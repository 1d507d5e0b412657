#include "netsdk/qos/qos_plugin.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace zephnet::test_qos_plugin {

// The engine the plugin's QoS objects call: only what these tests read.
struct PluginEngine {
  int live_handles = 0;
  int created = 0;
  std::vector<uint32_t> video_ssrcs;
  std::vector<std::string> pub_calls;
};
PluginEngine* g_plugin_engine = nullptr;

RqseApi PluginApi() {
  RqseApi api;
  api.create = [] {
    ++g_plugin_engine->live_handles;
    ++g_plugin_engine->created;
    return reinterpret_cast<rqse_handle_s*>(g_plugin_engine);
  };
  api.destroy = [](rqse_handle_s*) { --g_plugin_engine->live_handles; };
  api.update_gray_config = [](rqse_handle_s*, const uint8_t*,
                              rqse_gray_config) {};
  api.update_pub_streams = [](rqse_handle_s*, rqse_pub_stream* r, int16_t n,
                              int32_t op) {
    g_plugin_engine->pub_calls.push_back(std::to_string(op) + " " +
                                         std::to_string(n));
  };
  api.update_sub_streams = [](rqse_handle_s*, const rqse_sub_stream*, int16_t,
                              int32_t) {};
  api.send_video = [](rqse_handle_s*, uint32_t ssrc, const rqse_video_frame*) {
    g_plugin_engine->video_ssrcs.push_back(ssrc);
    return true;
  };
  api.set_send_rtp_callback = [](rqse_handle_s*, rqse_send_rtp_callback,
                                 void*) {};
  api.set_send_rtcp_callback = [](rqse_handle_s*, rqse_send_rtcp_callback,
                                  void*) {};
  api.set_qos_event_callback = [](rqse_handle_s*, rqse_qos_event_callback,
                                  void*) {};
  api.set_net_change_callback = [](rqse_handle_s*, rqse_net_change_callback,
                                   void*) {};
  api.set_audio_decode_callback = [](rqse_handle_s*, rqse_audio_decode_callback,
                                     void*) {};
  return api;
}

class QosPluginTest : public ::testing::Test {
 protected:
  QosPluginTest() : plugin_({}, 5, PluginApi()) {
    g_plugin_engine = &engine_;
    dispatcher_.RegPlugin(&plugin_, "", kNoThread, 0);
    dispatcher_.RegPlugin(&events_, "", kNoThread, 0);
    plugin_.SetEventAddr(events_.GetAddr());
  }
  ~QosPluginTest() override {
    dispatcher_.UnregPlugin(&plugin_);
    dispatcher_.UnregPlugin(&events_);
  }
  void Start() {
    QosHandlerLifeMsg start;
    start.create = 1;
    plugin_.OnProcessMsg(&start);
  }

  webrtc_qos::testing::ScopedRqseState state_;
  zephnet_test::ScopedNetsdkLog log_;
  PluginEngine engine_;
  Dispatcher dispatcher_;
  QosPlugin plugin_;
  zephnet_test::TestPlugin events_;
};

TEST_F(QosPluginTest, ConfigBeforeAnyObjectIsIgnored) {
  QosConfigMsg config(QosConfig{5, 7, 1000, 1});
  plugin_.OnProcessMsg(&config);
  EXPECT_EQ(log_.Count("qos config ignored, rtp size=5, time=7"), 1);
  EXPECT_EQ(plugin_.qos(), nullptr);
  plugin_.OnProcessMsg(nullptr);
  EXPECT_EQ(log_.Count("invalid msg"), 1);
  Start();
  plugin_.OnProcessMsg(&config);
  EXPECT_EQ(plugin_.qos()->qos_config().rtpBufSize, 5);
}

TEST_F(QosPluginTest, AStartReplacesTheObjectAndAStopRemovesIt) {
  Start();
  Start();
  EXPECT_EQ(engine_.created, 2);
  EXPECT_EQ(engine_.live_handles, 1);
  EXPECT_EQ(plugin_.qos()->owner_value(), 5);
  QosHandlerLifeMsg stop;
  plugin_.OnProcessMsg(&stop);
  EXPECT_EQ(plugin_.qos(), nullptr);
  EXPECT_EQ(engine_.live_handles, 0);
}

TEST_F(QosPluginTest, PacketsWithoutSsrcTakeTheStreamIdForm) {
  Start();
  StreamParam s;
  s.url = "k://p";
  s.stream_id = 7;
  s.video_track_count = 1;
  s.video_tracks[0].track_label = "cam";
  s.video_tracks[0].descs.push_back(TrackDesc(42));
  StreamPubMsg pub(s);
  plugin_.OnProcessMsg(&pub);
  EXPECT_EQ(engine_.pub_calls, (std::vector<std::string>{"1 1"}));
  VideoPacketMsg by_id(7, "cam", VideoPacket::Create(10));
  plugin_.OnProcessMsg(&by_id);
  VideoPacketMsg by_ssrc(0, "", VideoPacket::Create(10), 42);
  plugin_.OnProcessMsg(&by_ssrc);
  VideoPacketMsg unknown(8, "cam", VideoPacket::Create(10));
  plugin_.OnProcessMsg(&unknown);
  EXPECT_EQ(engine_.video_ssrcs, (std::vector<uint32_t>{42, 42}));
  StreamUnpubMsg unpub("k://p?x");
  plugin_.OnProcessMsg(&unpub);
  EXPECT_EQ(engine_.pub_calls, (std::vector<std::string>{"1 1", "2 1"}));
}

TEST_F(QosPluginTest, NetChangePostsItsMessageToTheEventAddress) {
  int32_t state = -1;
  events_.on_msg = [&state](Msg* m) {
    if (auto* change = dynamic_cast<QosNetChangeMsg*>(m))
      state = change->state;
  };
  plugin_.OnNetChange(1);
  EXPECT_EQ(events_.handled_ids(), (std::vector<int32_t>{309}));
  EXPECT_EQ(state, 1);
}

}  // namespace zephnet::test_qos_plugin
