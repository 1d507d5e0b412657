#include "netsdk/qos/qos_plugin.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/signaling/qos_msg_param.h"
#include "netsdk/transport/socket/socket_transport.h"
#include "netsdk/transport/testing/holding_recv.h"
#include "netsdk/transport/testing/standin.h"
#include "netsdk/transport/transport_plugin.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace zephnet::test_qos_plugin {

// The engine the plugin's QoS objects call: only what these tests read.
struct PluginEngine {
  // Goes up in create and down in destroy, so it shows whether a replaced or stopped object gave
  // its handle back.
  int live_handles = 0;
  int created = 0;
  std::vector<uint32_t> video_ssrcs;
  // One "<op> <count>" entry for each update_pub_streams call: publishing one stream gives "1 1",
  // unpublishing it "2 1".
  std::vector<std::string> pub_calls;
  std::vector<std::string>
      config_calls;  // "perf <word>", "event <t> <v>", "gray"
  int rtp = 0;
  std::vector<rqse_video_decoded_result> decoded;
  std::vector<uint32_t> decoded_ssrcs;
  // The last callback registered by a QoS object, null until the first one is made. It must be
  // called with rtcp_user as its first argument.
  rqse_send_rtcp_callback rtcp_callback = nullptr;
  void* rtcp_user = nullptr;
  // Sent as a stream is removed, as the engine's streams send their BYE.
  std::vector<uint8_t> rtcp_on_remove;
};

// The lambdas in PluginApi capture nothing, so this is how they find the running test's engine. It
// must be set before the first start message, which calls create.
PluginEngine* g_plugin_engine = nullptr;

// What the engine's streams send as they are destroyed (their BYE).
void SendRtcpFromEngine(const char* what) {
  // There is no null check here: a QoS object must have registered its callback first. The length
  // leaves out the terminating zero, so "bye" goes out as three bytes.
  g_plugin_engine->rtcp_callback(g_plugin_engine->rtcp_user,
                                 reinterpret_cast<const uint8_t*>(what),
                                 std::char_traits<char>::length(what));
}

RqseApi PluginApi() {
  RqseApi api;
  api.create = [] {
    ++g_plugin_engine->live_handles;
    ++g_plugin_engine->created;
    // The engine's address serves as an opaque, non-null handle. The lambdas ignore the handle
    // they are given and never read through it.
    return reinterpret_cast<rqse_handle_s*>(g_plugin_engine);
  };
  api.destroy = [](rqse_handle_s*) {
    // Sent from inside destroy, while the plugin is still getting rid of the object. This is how a
    // test gets RTCP that arrives during removal.
    if (g_plugin_engine->rtcp_callback)
      SendRtcpFromEngine("bye");
    --g_plugin_engine->live_handles;
  };
  api.update_gray_config = [](rqse_handle_s*, const uint8_t*,
                              rqse_gray_config) {
    g_plugin_engine->config_calls.push_back("gray");
  };
  api.set_perf_config = [](rqse_handle_s*, uint64_t word) {
    g_plugin_engine->config_calls.push_back("perf " + std::to_string(word));
  };
  api.api_event = [](rqse_handle_s*, uint32_t type, void* data, uint32_t,
                     uint32_t, uint32_t) {
    // The event's value travels in the pointer argument itself, so it is turned back into a number
    // and not dereferenced: type 3 with value 7 is recorded as "event 3 7".
    g_plugin_engine->config_calls.push_back(
        "event " + std::to_string(type) + " " +
        std::to_string(reinterpret_cast<intptr_t>(data)));
  };
  api.add_video_decoded_result = [](rqse_handle_s*, uint32_t ssrc,
                                    const rqse_video_decoded_result* r) {
    g_plugin_engine->decoded_ssrcs.push_back(ssrc);
    // Copied by value, because the pointer is only known to be good during this call.
    g_plugin_engine->decoded.push_back(*r);
  };
  api.add_rtp = [](rqse_handle_s*, uint8_t*, size_t, const rqse_rtp_desc*) {
    ++g_plugin_engine->rtp;
  };
  api.update_pub_streams = [](rqse_handle_s*, rqse_pub_stream* r, int16_t n,
                              int32_t op) {
    g_plugin_engine->pub_calls.push_back(std::to_string(op) + " " +
                                         std::to_string(n));
    const std::vector<uint8_t>& bye = g_plugin_engine->rtcp_on_remove;
    // Op 2 is a removal. The bytes go out from within the update call, so the plugin sees them
    // while its QoS object is alive, unlike those sent by destroy.
    if (op == 2 && !bye.empty() && g_plugin_engine->rtcp_callback)
      g_plugin_engine->rtcp_callback(g_plugin_engine->rtcp_user, bye.data(),
                                     bye.size());
  };
  api.update_sub_streams = [](rqse_handle_s*, const rqse_sub_stream*, int16_t,
                              int32_t) {};
  api.send_video = [](rqse_handle_s*, uint32_t ssrc, const rqse_video_frame*) {
    g_plugin_engine->video_ssrcs.push_back(ssrc);
    return true;
  };
  api.set_send_rtp_callback = [](rqse_handle_s*, rqse_send_rtp_callback,
                                 void*) {};
  api.set_send_rtcp_callback = [](rqse_handle_s*, rqse_send_rtcp_callback cb,
                                  void* user) {
    g_plugin_engine->rtcp_callback = cb;
    g_plugin_engine->rtcp_user = user;
  };
  api.set_qos_event_callback = [](rqse_handle_s*, rqse_qos_event_callback,
                                  void*) {};
  api.set_net_change_callback = [](rqse_handle_s*, rqse_net_change_callback,
                                   void*) {};
  api.set_audio_decode_callback = [](rqse_handle_s*, rqse_audio_decode_callback,
                                     void*) {};
  // Null stands for no frame ready, so pulling yields nothing in these tests; pulled frames are
  // fed to the plugin's callbacks by hand.
  api.get_video_frame = [](rqse_handle_s*, uint32_t) {
    return static_cast<rqse_video_frame*>(nullptr);
  };
  api.get_audio_frame = [](rqse_handle_s*, uint32_t) {
    return static_cast<rqse_pulled_audio*>(nullptr);
  };
  api.status = [](rqse_handle_s*, rqse_status_info*) {};
  api.set_notify_callback = [](rqse_handle_s*, rqse_notify_callback, void*) {};
  api.set_audio_strategy_callback = [](rqse_handle_s*,
                                       rqse_audio_strategy_callback, void*) {};
  api.set_video_status_strategy_callback =
      [](rqse_handle_s*, rqse_video_status_strategy_callback, void*) {};
  api.set_video_event_strategy_callback =
      [](rqse_handle_s*, rqse_video_event_strategy_callback, void*) {};
  return api;
}

class QosPluginTest : public ::testing::Test {
 protected:
  // The 5 is the plugin's qos_param, which a later test expects back as owner_value() of the
  // object made. No QoS object exists yet, so setting the engine pointer in the body is early
  // enough.
  QosPluginTest() : plugin_({}, 5, PluginApi()) {
    g_plugin_engine = &engine_;
    // Tests look at what a registered plugin handled right after the call that posted it, without
    // waiting, so delivery has to happen within that call.
    dispatcher_.RegPlugin(&plugin_, "", kNoThread, 0);
    dispatcher_.RegPlugin(&events_, "", kNoThread, 0);
    plugin_.SetEventAddr(events_.GetAddr());
  }
  // Both plugins are taken out here while they still exist: members die in reverse order, so they
  // would otherwise go before the dispatcher they are registered with.
  ~QosPluginTest() override {
    dispatcher_.UnregPlugin(&plugin_);
    dispatcher_.UnregPlugin(&events_);
  }
  // Makes the QoS object, or replaces the present one. The same message with create left at its
  // default is the stop.
  void Start() {
    QosHandlerLifeMsg start;
    start.create = 1;
    plugin_.OnProcessMsg(&start);
  }

  webrtc_qos::testing::ScopedRqseState state_;
  zephnet_test::ScopedNetsdkLog log_;
  PluginEngine engine_;
  Dispatcher dispatcher_;
  // Declared after engine_ and so destroyed before it: an object still held when a test ends calls
  // destroy, which writes to engine_.
  QosPlugin plugin_;
  zephnet_test::TestPlugin events_;
};

TEST_F(QosPluginTest, ConfigBeforeAnyObjectIsIgnored) {
  QosConfigMsg config(QosConfig{5, 7, 1000, 1});
  // Without an object the config is logged and dropped, not kept for later; the test sends it
  // again after Start() to have it applied.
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
  // The second start made a second handle and gave the first one back: two created, one alive.
  EXPECT_EQ(engine_.live_handles, 1);
  EXPECT_EQ(plugin_.qos()->owner_value(), 5);
  QosHandlerLifeMsg stop;
  plugin_.OnProcessMsg(&stop);
  EXPECT_EQ(plugin_.qos(), nullptr);
  EXPECT_EQ(engine_.live_handles, 0);
}

// An engine stop removes the object, then clears the transport's queued
// media: the BYE its streams send on the way out must not be counted as
// media, while a report sent in the push's course still may be shed.
TEST_F(QosPluginTest, RtcpSentAsTheObjectGoesIsNotDiscardable) {
  zephnet_test::TestPlugin transport("transport");
  dispatcher_.RegPlugin(&transport, "", kNoThread, 0);
  plugin_.SetBufferDataProcessor(transport.GetAddr());
  std::vector<std::string> seen;
  // Notes the payload and its discardable flag as text, since the buffer belongs to a message that
  // is gone by the time of the checks.
  transport.on_msg = [&seen](Msg* m) {
    if (auto* b = dynamic_cast<ByteDataMsg*>(m))
      seen.push_back(
          std::string(reinterpret_cast<const char*>(b->buffer->data()),
                      b->buffer->size()) +
          (b->discardable ? " discardable" : " kept"));
  };
  Start();
  // Sent while the object lives and holding no BYE packet, so this one may be shed.
  SendRtcpFromEngine("sr");
  // An unpublish removes a stream while the object lives: a compound
  // report whose last packet is its BYE (RR without blocks, then BYE).
  const uint8_t rr_bye[] = {0x80, 201, 0, 1, 0, 0, 0, 7,
                            0x81, 203, 0, 1, 0, 0, 0, 7};
  // The BYE is found by walking the compound: the first packet's length field is 1, meaning (1 +
  // 1) * 4 = 8 bytes, so the next header starts at offset 8, where type 203 marks a BYE.
  g_plugin_engine->rtcp_callback(g_plugin_engine->rtcp_user, rr_bye,
                                 sizeof(rr_bye));
  QosHandlerLifeMsg stop;
  plugin_.OnProcessMsg(&stop);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "sr discardable");
  // Skips the 16 binary bytes and compares just the suffix.
  EXPECT_EQ(seen[1].substr(sizeof(rr_bye)), " kept");
  // These three letters are no RTCP BYE packet; they are kept because the object was on its way
  // out when they were sent.
  EXPECT_EQ(seen[2], "bye kept");
  dispatcher_.UnregPlugin(&transport);
}

// The transport's I/O thread held inside its receive call sends nothing,
// as on a loaded machine where it gets no processor time.
using zephnet_test::g_hold_recv;
using zephnet_test::g_in_recv;
using zephnet_test::kHoldingRecv;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// A stop unpublishes and closes the transport right behind: the streams'
// BYE is handed to the socket, whose I/O thread may not have sent it when
// the close drops what the thread still holds. The BYE leaves all the same
// (the media queued beside it does not).
TEST_F(QosPluginTest, ByeLeavesThoughTheTransportClosesBeforeItsThreadSendsIt) {
  std::unique_ptr<zephnet_test::Standin> server =
      zephnet_test::Standin::Start();
  if (!server)
    TAVO_REQUIRE_PEERS("python3 cannot run the stand-in server");
  // Installed before the transport connects, so that its I/O thread receives through the holding
  // call.
  SocketTransport::SetSocketCallsForTesting(&kHoldingRecv);
  TransportPlugin transport;
  dispatcher_.RegPlugin(&transport, "", kNoThread, 0);
  // Before the transport goes, also when a check below fails: a held
  // thread would never end.
  struct Release {
    Dispatcher& dispatcher;
    TransportPlugin& transport;
    ~Release() {
      // The hold is lifted first so that the I/O thread can leave its receive call; the normal
      // socket calls come back last, after the transport is unregistered.
      g_hold_recv = false;
      dispatcher.UnregPlugin(&transport);
      SocketTransport::SetSocketCallsForTesting(nullptr);
    }
  } release_at_end{dispatcher_, transport};
  transport.SetEventAddr(events_.GetAddr());
  transport.SetSignalingProcessor(events_.GetAddr());
  transport.SetMediaDataProcessor(events_.GetAddr());
  plugin_.SetBufferDataProcessor(transport.GetAddr());
  TransportConnectMsg connect;
  connect.server = "127.0.0.1";
  connect.port = static_cast<uint32_t>(server->port("udp"));
  connect.trans_type = 0;
  transport.OnProcessMsg(&connect);
  // Goes straight to the transport, past the QoS plugin. Callers split their literals after the
  // escapes because "\x60first" would take the f as another hex digit.
  auto send = [&transport](const std::string& bytes) {
    ByteDataMsg m(CopyToBuffer(bytes.data(), bytes.size()));
    transport.OnProcessMsg(&m);
  };
  // Cleared before the hold is raised, so that a true value seen below means the thread entered
  // the receive call after this point.
  g_in_recv = false;
  g_hold_recv = true;
  // Its echo wakes the I/O thread, which then waits in the receive call.
  send(
      "\x80\x60"
      "first");
  // Waits up to 400 * 5 ms = 2 s. Unless the thread is really held, it could send the BYE before
  // the close and the test would prove nothing.
  for (int i = 0; i < 400 && !g_in_recv; ++i)
    usleep(5000);
  ASSERT_TRUE(g_in_recv.load());

  Start();
  StreamParam s;
  s.url = "k://p";
  s.stream_id = 7;
  s.audio_track_count = 1;
  s.audio_tracks[0].track_label = "mic";
  s.audio_tracks[0].descs.push_back(TrackDesc(7));
  StreamPubMsg pub(s);
  plugin_.OnProcessMsg(&pub);
  // RR without blocks, then BYE, for SSRC 7.
  engine_.rtcp_on_remove = {0x80, 201, 0, 1, 0, 0, 0, 7,
                            0x81, 203, 0, 1, 0, 0, 0, 7};
  StreamUnpubMsg unpub("k://p");
  // The removal makes the engine lambda send rtcp_on_remove, which reaches the transport while its
  // I/O thread is held.
  plugin_.OnProcessMsg(&unpub);
  // Queued between the two farewells while the thread is held; the expected payloads below leave
  // it out.
  send(
      "\x80\x60"
      "media");
  QosHandlerLifeMsg stop;
  // Destroying the object sends the plain "bye" bytes, which must also outlive the close.
  plugin_.OnProcessMsg(&stop);

  // Let the thread go only once the close has begun.
  std::thread release([this] {
    for (int i = 0; i < 2000 && log_.Count("Socket transport disconnect") == 0;
         ++i)
      usleep(1000);
    usleep(20000);
    g_hold_recv = false;
  });
  TransportDisConnectMsg disconnect;
  transport.OnProcessMsg(&disconnect);
  release.join();

  const std::vector<uint8_t>& bye = engine_.rtcp_on_remove;
  // Hex payloads in sending order, split by semicolons: the first packet (80 60, then "first"),
  // the unpublish's BYE, then destroy's "bye". The media packet would have shown as
  // 80606d65646961.
  const std::string want = "OK 80606669727374;" + Hex(bye.data(), bye.size()) +
                           ";" +
                           Hex(reinterpret_cast<const uint8_t*>("bye"), 3);
  std::string payloads;
  // UDP arrives in its own time, so the server is asked for up to 200 * 10 ms = 2 s. The loop ends
  // on length alone; an answer that is long enough but different still fails the comparison.
  for (int i = 0; i < 200; ++i) {
    payloads = server->Command("udp_payloads");
    if (payloads.size() >= want.size())
      break;
    usleep(10000);
  }
  EXPECT_EQ(want, payloads);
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
  // No SSRC is given, so stream 7 and label "cam" are looked up among the published tracks and
  // give 42.
  VideoPacketMsg by_id(7, "cam", VideoPacket::Create(10));
  plugin_.OnProcessMsg(&by_id);
  VideoPacketMsg by_ssrc(0, "", VideoPacket::Create(10), 42);
  plugin_.OnProcessMsg(&by_ssrc);
  // No stream 8 is published, so this packet is dropped and adds no third entry.
  VideoPacketMsg unknown(8, "cam", VideoPacket::Create(10));
  plugin_.OnProcessMsg(&unknown);
  EXPECT_EQ(engine_.video_ssrcs, (std::vector<uint32_t>{42, 42}));
  StreamUnpubMsg unpub("k://p?x");
  plugin_.OnProcessMsg(&unpub);
  EXPECT_EQ(engine_.pub_calls, (std::vector<std::string>{"1 1", "2 1"}));
}

TEST_F(QosPluginTest, NetChangePostsItsMessageToTheEventAddress) {
  // Starts at -1 so that a message that did not arrive cannot pass for a state of 0.
  int32_t state = -1;
  events_.on_msg = [&state](Msg* m) {
    if (auto* change = dynamic_cast<QosNetChangeMsg*>(m))
      state = change->state;
  };
  // No start message was sent: the callback just builds and posts its message and needs no QoS
  // object.
  plugin_.OnNetChange(1);
  EXPECT_EQ(events_.handled_ids(), (std::vector<int32_t>{309}));
  EXPECT_EQ(state, 1);
}

// Pulled frames go to the media processor as packet messages carrying the
// track; the statistics and strategy events go to the event address.
TEST_F(QosPluginTest, PulledFramesAndStatisticsArePostedOn) {
  zephnet_test::TestPlugin media("media");
  dispatcher_.RegPlugin(&media, "", kNoThread, 0);
  plugin_.SetMediaDataProcessor(media.GetAddr());
  std::vector<std::string> seen;
  media.on_msg = [&seen](Msg* m) {
    if (auto* v = dynamic_cast<VideoPacketMsg*>(m))
      seen.push_back("v " + std::to_string(v->ssrc) + " " +
                     std::to_string(v->stream_id) + " " + v->track_id + " " +
                     std::to_string(v->packet->buffer->size()));
    if (auto* a = dynamic_cast<AudioPacketMsg*>(m))
      seen.push_back("a " + std::to_string(a->ssrc) + " " +
                     std::to_string(a->stream_id) + " " + a->track_id);
  };
  int32_t stats_tracks = -1;
  events_.on_msg = [&stats_tracks](Msg* m) {
    if (auto* s = dynamic_cast<MediaStatsEventMsg*>(m))
      stats_tracks = static_cast<int32_t>(s->event->tracks.size());
  };
  plugin_.OnSendVideoPacket(VideoPacket::Create(12), 5, 3, "cam");
  plugin_.OnSendAudioPacket(AudioPacket::Create(), 6, 3, "mic");
  auto stats = std::make_unique<NetStats>();
  stats->tracks.resize(2);
  plugin_.OnNetStats(std::move(stats));
  plugin_.OnAudioEncodingStrategy(std::make_unique<AudioEncodingStrategy>());
  plugin_.OnVideoEncodingStatusStrategy(
      std::make_unique<VideoEncodingStatusStrategy>());
  plugin_.OnVideoEncodingEventStrategy(
      std::make_unique<VideoEncodingEventStrategy>());
  EXPECT_EQ(media.handled_ids(), (std::vector<int32_t>{10004, 10005}));
  EXPECT_EQ(seen, (std::vector<std::string>{"v 5 3 cam 12", "a 6 3 mic"}));
  // The statistics have an id of their own, while the three strategy events share one; the list
  // also pins the order of posting.
  EXPECT_EQ(events_.handled_ids(),
            (std::vector<int32_t>{10203, 10201, 10201, 10201}));
  zephnet_test::TestPlugin signaling("signaling");
  dispatcher_.RegPlugin(&signaling, "", kNoThread, 0);
  plugin_.SetSignalingProcessor(signaling.GetAddr());
  plugin_.OnNotifySend(QosMsgParamModifyCodec::Create());
  EXPECT_EQ(signaling.handled_ids(), (std::vector<int32_t>{10006}));
  dispatcher_.UnregPlugin(&signaling);
  EXPECT_EQ(stats_tracks, 2);
  dispatcher_.UnregPlugin(&media);
}

TEST_F(QosPluginTest, PerfUserEventAndGrayUpdateReachTheObjectOnce) {
  // Each row: the message, the error line it gives without an object.
  QosPerfConfigMsg perf(0x40000000001ull);
  QosUserEventMsg event(3, 7);
  QosUpdateMsg update(
      std::map<std::string, std::string>{{"push_by_sub_changeable", "48"}});
  const struct {
    Msg* msg;
    const char* ignored;
  } rows[] = {{&perf, "qos Perf config ignored"},
              {&event, "qos event ignored"},
              {&update, "qos update rqse ignored"}};
  // First pass, with no object: each message is logged as ignored. The same message objects are
  // sent again after Start(), so handling must not use them up.
  for (const auto& row : rows)
    plugin_.OnProcessMsg(row.msg);
  for (const auto& row : rows)
    EXPECT_EQ(log_.Count(row.ignored), 1) << row.ignored;
  // The user event is logged on arrival as well, even though it is then ignored.
  EXPECT_EQ(log_.Count("qos user event type=3"), 1);

  Start();
  engine_.config_calls.clear();  // the construction's own gray update
  for (const auto& row : rows)
    plugin_.OnProcessMsg(row.msg);
  // 0x40000000001 is 2^42 + 1 = 4398046511105, so a word cut to 32 bits would show up here as 1.
  EXPECT_EQ(
      engine_.config_calls,
      (std::vector<std::string>{"perf 4398046511105", "event 3 7", "gray"}));
  // Still one line each, from the first pass: none was ignored this time.
  for (const auto& row : rows)
    EXPECT_EQ(log_.Count(row.ignored), 1) << row.ignored;
}

TEST_F(QosPluginTest, DecodeResultGoesToTheEngineFieldByField) {
  // Most fields get a value of their own so that a mix-up shows. 1 << 41 and 1 << 36 do not fit in
  // 32 bits, and 65534 would turn negative in a signed 16-bit field.
  auto result = [] {
    auto r = std::make_unique<VideoDecodedResult>();
    r->rsult = -2;
    r->idr_nr = 3;
    r->cur_fn = 4;
    r->rpsi = 1ll << 41;
    r->send_rpsi = 1;
    r->hardware_decoding = 1;
    r->picture_id = 65534;
    r->decode_cost_ms = 12;
    r->qp = 30;
    r->further = 7;
    r->render_time_ms = 1ll << 36;
    r->complete = 1;
    r->non_stand_scc = 1;
    return r;
  };
  QosDecodeResultMsg early(11, result());
  plugin_.OnProcessMsg(&early);  // no object: the message frees it (LSan)
  Start();
  QosDecodeResultMsg msg(11, result());
  plugin_.OnProcessMsg(&msg);
  EXPECT_EQ(msg.result, nullptr);  // the object's, and gone
  ASSERT_EQ(engine_.decoded.size(), 1u);
  EXPECT_EQ(engine_.decoded_ssrcs[0], 11u);
  const rqse_video_decoded_result& d = engine_.decoded[0];
  EXPECT_EQ(d.rsult, -2);
  EXPECT_EQ(d.idr_nr, 3);
  EXPECT_EQ(d.cur_fn, 4);
  EXPECT_EQ(d.rpsi, 1ll << 41);
  EXPECT_EQ(d.send_rpsi, 1);
  EXPECT_EQ(d.hardware_decoding, 1);
  EXPECT_EQ(d.picture_id, 65534);
  EXPECT_EQ(d.decode_cost_ms, 12);
  EXPECT_EQ(d.qp, 30);
  EXPECT_EQ(d.further, 7);
  EXPECT_EQ(d.render_time_ms, 1ll << 36);
  EXPECT_EQ(d.complete, 1);
  EXPECT_EQ(d.non_stand_scc, 1);
  // Left unset above while non_stand_scc is 1, so confusing the two similar names would fail here.
  EXPECT_EQ(d.non_stand_rcc, 0);
}

// Builds a 12-byte RTP header, version 2 and payload type 96, with 8 zero bytes of payload.
// Sequence number and SSRC are written high byte first, so SSRC 9 fills bytes 8 to 11 with 0, 0,
// 0, 9.
rtc::scoped_refptr<RtpPacket> PluginRtp(uint32_t ssrc, uint16_t seq) {
  uint8_t b[20] = {0x80, 96, static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(seq)};
  for (int i = 0; i < 4; ++i)
    b[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return RtpPacket::Create(b, sizeof(b));
}

TEST_F(QosPluginTest, TimerReportsOncePerIntervalAndAgesTheCache) {
  // Set up before Start() so that the object's first time is the simulated 50000 ms.
  rtc::ScopedSimulatedClock clock(50000);
  plugin_.OnTime();  // no object: nothing
  Start();
  RtpMsg rtp(PluginRtp(9, 1));
  plugin_.OnProcessMsg(&rtp);
  // No track has SSRC 9, so the packet is held in the cache.
  ASSERT_EQ(plugin_.qos()->rtp_cache().packets(9), 1u);
  clock.AdvanceMs(1001);
  plugin_.OnTime();  // no track yet: no report, no ageing
  EXPECT_EQ(log_.Count("netsdk_stats:"), 0);
  EXPECT_EQ(plugin_.qos()->rtp_cache().packets(9), 1u);

  StreamParam s;
  s.url = "k://t";
  s.stream_id = 3;
  s.video_track_count = 1;
  s.video_tracks[0].track_label = "cam";
  s.video_tracks[0].descs.push_back(TrackDesc(42));
  StreamPubMsg pub(s);
  plugin_.OnProcessMsg(&pub);
  // The clock still reads 51001, yet this pass reports: the earlier one, skipped for want of a
  // track, did not use up the interval. The same pass drops the cached packet, now 1001 ms old.
  plugin_.OnTime();
  EXPECT_EQ(log_.Count("netsdk_stats:"), 1);
  EXPECT_TRUE(plugin_.qos()->rtp_cache().empty());
  // The last report was at 51001, so 52001 is exactly 1000 ms later and gives none; one more
  // millisecond does.
  clock.AdvanceMs(1000);  // not past the interval
  plugin_.OnTime();
  EXPECT_EQ(log_.Count("netsdk_stats:"), 1);
  clock.AdvanceMs(1);
  plugin_.OnTime();
  EXPECT_EQ(log_.Count("netsdk_stats:"), 2);
}

}  // namespace zephnet::test_qos_plugin
