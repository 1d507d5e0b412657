/*
 * Runs a started engine against signaling and QoS doubles and checks how it reacts to server
 * stops, notifications, path changes, address changes and the switch to WebSocket. A test posts a
 * message through one of the doubles, and the Engine fixture then waits until the engine and the
 * plugins behind it have handled it, so checks can follow directly. Results are read from the
 * event copies in EventCallback, from captured log lines and from loopback UDP sockets that play
 * the server. Callbacks arrive on other threads, so the recorded data is kept under a mutex.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/notify_items.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/thread/plugin_thread_manager.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/testing/engine_doubles.h"
#include "netsdk/transport/transport.h"
#include "netsdk/transport/transport_plugin.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using zephnet_test::RecordingCallback;
using zephnet_test::ScopedEngineDoubles;
using zephnet_test::ScopedNetsdkLog;

// Names no server, so a publish with it alone needs a redirect address or a DNS answer. Answers
// from the signaling double carry this bare form even where the publish used a longer URL, because
// the engine files streams under GetStreamName of the URL.
constexpr char kEventsName[] = "nubo://sfu.test/live/s";

int Count(const std::vector<int32_t>& ids, int32_t id) {
  return static_cast<int>(std::count(ids.begin(), ids.end(), id));
}

// With the server in the URL, ConnectStepLocked finds an address at once and the engine is
// connected when Publish returns, with no DNS step.
std::string DirectUrl(int port) {
  return std::string(kEventsName) +
         "@sfu_ip=127.0.0.1&sfu_port=" + std::to_string(port);
}

// The values are picked to pass VerifyPubStreamConfig: type 2 with codec 3 for video, type 1 with
// codec 1006 for audio, a listed sample rate and non-zero bitrates. Codec 1006 also needs a
// profile of 1, 4 or 28, hence profile_ 1.
StreamParam Published(const std::string& url) {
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

// A media server stand-in: a loopback UDP socket that reports what reaches
// it and from which port.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the system picks a free port and tests cannot collide on a fixed
    // one. getsockname then reads back which port it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  // A copy would share the descriptor, and both destructors would close it.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int port() const { return port_; }
  // The next datagram's bytes and source port; "" when none comes in time.
  std::string Receive(int* from_port = nullptr, int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // The time limit is what lets a test prove silence: when nothing arrives, the call gives up
    // and returns an empty string instead of blocking in recvfrom.
    if (poll(&p, 1, timeout_ms) != 1)
      return "";
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // Takes exactly one datagram per call, so a test needs one Receive for each SendBytes. Bytes
    // beyond the 2048 of the buffer would be cut off.
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (from_port != nullptr)
      *from_port = ntohs(from.sin_port);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Keeps copies of the detailed event records the engine raises.
class EventCallback : public RecordingCallback {
 public:
  // The engine passes a pointer to an event on its own stack, so the record has to be copied
  // during the call. The dynamic_cast picks the list by the event's real type; other types are
  // left to the base class.
  void OnMediaEvents(NetEventBase* event) override {
    {
      // Callbacks run on an engine thread while the test thread reads through the getters below.
      // Those return copies, so a test can go on using a result while more events come in.
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* stop = dynamic_cast<ServerNotifyStopEvent*>(event))
        stops_.push_back(*stop);
      if (auto* detect = dynamic_cast<NetDetectEvent*>(event))
        detects_.push_back(*detect);
      if (auto* work = dynamic_cast<ThreadWorkEvent*>(event))
        thread_work_.push_back(*work);
      if (auto* kolt = dynamic_cast<KoltNotifyInfo*>(event)) {
        // The items as the user sees them during the call.
        auto* list = dynamic_cast<NotifyItemList*>(kolt->notify.get());
        if (list != nullptr) {
          for (const NotifyItemList::Item& item : list->items)
            notify_texts_.push_back(item.text);
        }
      }
    }
    // Called after the copy is stored, so by the time the event shows up in events() its detailed
    // record can be read as well.
    RecordingCallback::OnMediaEvents(event);
  }
  void OnMobilityResult(const MobilityResult& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    mobility_.push_back(result);
  }
  std::vector<ServerNotifyStopEvent> stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  std::vector<NetDetectEvent> detects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detects_;
  }
  std::vector<std::string> notify_texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notify_texts_;
  }
  std::vector<ThreadWorkEvent> thread_work() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_work_;
  }
  std::vector<MobilityResult> mobility() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mobility_;
  }

 private:
  std::mutex mutex_;
  std::vector<ServerNotifyStopEvent> stops_;
  std::vector<NetDetectEvent> detects_;
  std::vector<std::string> notify_texts_;
  std::vector<MobilityResult> mobility_;
  std::vector<ThreadWorkEvent> thread_work_;
};

// One started engine with its callback and doubles. The helpers post a message as a given plugin
// would and return after Settle, so a test sees the finished effect.
struct Engine {
  explicit Engine(ConfigMap config = {},
                  bool silent_dns = false,
                  std::function<void(Msg*)> qos_on_msg = nullptr) {
    // Set before the engine is constructed and started, so the doubles already behave as asked
    // when the first message reaches them.
    doubles.silent_dns = silent_dns;
    doubles.qos_on_msg = std::move(qos_on_msg);
    EngineConfig engine_config;
    engine_config.config = std::move(config);
    engine = std::make_unique<NetsdkEngine>(engine_config, false);
    // EXPECT rather than ASSERT, because the fatal form returns from the function and does not
    // compile in a constructor.
    EXPECT_EQ(0, engine->Start(nullptr, &cb, nullptr, nullptr));
  }
  ~Engine() { engine->Stop(); }

  // Waits until the engine, then the transport and QoS plugins, have
  // handled everything posted so far.
  void Settle() {
    // The engine has to be drained first: while it handles a message it posts to the transport and
    // the QoS side, and waiting for those two earlier would miss that work.
    engine->WaitMsgsProcessed();
    engine->transport_plugin()->WaitMsgsProcessed();
    doubles.qos->WaitMsgsProcessed();
  }
  void FromSignaling(std::unique_ptr<Msg> msg) {
    doubles.signaling->PostMsg(std::move(msg), /*to_event=*/true);
    Settle();
  }
  void FromQos(std::unique_ptr<Msg> msg) {
    doubles.qos->PostMsg(std::move(msg), /*to_event=*/true);
    Settle();
  }
  // Result 0 turns a requested stream into a working one. Result 8 as the first answer makes the
  // engine degrade to WebSocket instead of reporting a failure.
  void PubAnswer(int32_t result, int64_t sst = 0, int64_t set = 0) {
    StreamParam answered;
    answered.url = kEventsName;
    auto msg = std::make_unique<SignalingPubResult>(answered);
    msg->result = result;
    msg->status.sst = sst;
    msg->status.set = set;
    FromSignaling(std::move(msg));
  }
  // As the tests use it, kind 3 is a server stop, 10 a downstream notification and 2 the start of
  // an address switch. For a stop, param1 comes back as the event's code and param2 as its nt.
  void Callback(int32_t kind,
                const std::string& url,
                int64_t param1 = 0,
                int64_t param2 = 0,
                CountedRecord notify = nullptr) {
    auto msg = std::make_unique<SignalingCallbackMsg>(url);
    msg->kind = kind;
    msg->param1 = param1;
    msg->param2 = param2;
    msg->notify = std::move(notify);
    msg->trace_id = "cb-trace";
    FromSignaling(std::move(msg));
  }
  // Bytes as a plugin hands them to the engine for the wire.
  void SendBytes(const std::string& bytes) {
    doubles.signaling->PostMsgTo(
        std::make_unique<ByteDataMsg>(CopyToBuffer(bytes.data(), bytes.size())),
        engine->GetAddr());
    Settle();
  }

  // Members are destroyed in reverse order: the engine goes first, then the doubles, then the
  // callback. Keep the callback ahead of the engine, or a late event could reach a destroyed
  // object.
  EventCallback cb;
  ScopedEngineDoubles doubles;
  std::unique_ptr<NetsdkEngine> engine;
};

// Two engines share one process-wide watcher. Drops are booked on one thread of each, and each
// engine may report only the thread that carries its own name.
TEST(NetsdkEngineEventsTest, DropReportsNameOnlyTheEnginesOwnThreads) {
  rtc::ScopedSimulatedClock clock(1000000);
  ScopedNetsdkLog log;
  Engine one;
  Engine two;
  // The first check runs on the first tick and finds nothing. (The ticks
  // follow the simulated clock.)
  clock.AdvanceMs(20);
  // A real sleep, since the simulated clock does not move by itself and the engine threads need
  // actual time to notice that it was advanced.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(one.cb.events().empty());
  EXPECT_TRUE(two.cb.events().empty());
  EXPECT_EQ(0, log.Count("engine_stats:"));

  PluginThreadWatcher& watcher = PluginThreadWatcher::Instance();
  const std::string one_thread = one.engine->name() + "engine_sig";
  const std::string two_thread = two.engine->name() + "trans_qos";
  watcher.AddDropCount(one_thread, "PluginA", 3);
  watcher.AddDropCount(two_thread, "PluginB", 2);
  // Not yet: reports are 5000 ms apart.
  clock.AdvanceMs(4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(one.cb.thread_work().empty());
  // The first check ran after 20 ms of simulated time. 4000 ms later is still inside the 5000 ms
  // gap, and the further 1001 ms brings the total to 5001, just past it.
  clock.AdvanceMs(1001);
  // The log line follows the callback, so wait for both.
  for (int i = 0; i < 1000 && (one.cb.thread_work().empty() ||
                               two.cb.thread_work().empty() ||
                               log.Count("engine_stats:") < 2);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto first = one.cb.thread_work();
  auto second = two.cb.thread_work();
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(1u, second.size());
  ASSERT_EQ(1u, first[0].threads.size());
  ASSERT_EQ(1u, first[0].threads.count(one_thread));
  EXPECT_EQ("PluginA", first[0].threads[one_thread].at(0).plugin);
  EXPECT_EQ(3, first[0].threads[one_thread].at(0).dropped);
  ASSERT_EQ(1u, second[0].threads.size());
  EXPECT_EQ(2, second[0].threads[two_thread].at(0).dropped);
  EXPECT_EQ(2, log.Count("engine_stats:"));

  // Without new drops nothing more is reported.
  clock.AdvanceMs(5001);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(1u, one.cb.thread_work().size());
  EXPECT_EQ(1u, two.cb.thread_work().size());
  // The watcher is a singleton and outlives this test, so the entries are taken out again to keep
  // them from later tests.
  watcher.RemovePlugin(one_thread, "PluginA");
  watcher.RemovePlugin(two_thread, "PluginB");
}

TEST(NetsdkEngineEventsTest, ServerStopRemovesTheStreamAndReportsIt) {
  ScopedNetsdkLog log;
  Engine e;
  ASSERT_EQ(0, e.engine->Publish(Published(DirectUrl(45980)), "t1"));
  e.PubAnswer(0, /*sst=*/11, /*set=*/22);
  ASSERT_EQ(kStreamWorking, e.engine->streams().GetStreamInfo(0)->GetStatus());
  // The engine notes the track of a first-packet event on the stream. This one gives the stop
  // event below something to carry in first_packets.
  auto first = std::make_unique<NetEventBase>(kNetEventFirstVideoRtpPub);
  first->url = kEventsName;
  first->track = "duv video";
  e.FromQos(std::make_unique<MediaStreamEventMsg>(std::move(first)));

  // A stop for another URL must leave the published stream alone and raise no event.
  e.Callback(3, "nubo://sfu.test/live/other", 404, 77);
  EXPECT_EQ(1, log.Count("Stream info not found in stop notify, invalid "
                         "url=nubo://sfu.test/live/other"));
  EXPECT_TRUE(e.cb.stops().empty());
  EXPECT_EQ(1u, e.engine->streams().StreamCount());

  e.Callback(3, kEventsName, 404, 77);
  auto stops = e.cb.stops();
  ASSERT_EQ(1u, stops.size());
  EXPECT_EQ(kNetEventServerNotifyStop, stops[0].evt);
  EXPECT_EQ(kEventsName, stops[0].url);
  EXPECT_EQ(0, stops[0].stream_id);
  EXPECT_EQ(1, stops[0].publish);
  EXPECT_EQ(404, stops[0].code);
  EXPECT_EQ(kStreamWorking, stops[0].st);
  EXPECT_EQ(11, stops[0].sst);
  EXPECT_EQ(22, stops[0].set);
  EXPECT_EQ(77, stops[0].nt);
  EXPECT_EQ(std::set<std::string>{"duv video"}, stops[0].first_packets);
  EXPECT_EQ(1, log.Count("notify stop event="));
  EXPECT_EQ(0u, e.engine->streams().StreamCount());
  // The media side drops the stream; frames for it are refused.
  EXPECT_EQ(1, Count(e.doubles.qos->record.ids(), kMsgStreamUnsub));
  rtc::scoped_refptr<VideoPacket> frame = VideoPacket::Create(16);
  frame->codec = 3;
  // The engine is still running but the stream id no longer resolves, so the answer is -1 for a
  // bad argument and not -3 for a stream that is not ready.
  EXPECT_EQ(-1, e.engine->WriteFrame(0, "duv video",
                                     rtc::scoped_refptr<Packet>(frame.get())));
}

TEST(NetsdkEngineEventsTest, DownstreamNotifyNamesTheStreamsBeforeSharing) {
  ScopedNetsdkLog log;
  // Declared before the engine together with its mutex, because the hook writes to it from the QoS
  // thread and both must still exist while the engine shuts down.
  std::vector<std::string> qos_texts;  // as the QoS thread finds them
  std::mutex qos_mutex;
  Engine e({}, false, [&](Msg* m) {
    if (m->msg_id != kMsgQosNotify)
      return;
    auto* list = dynamic_cast<NotifyItemList*>(
        static_cast<QosNotifyMsg*>(m)->notify.get());
    std::lock_guard<std::mutex> lock(qos_mutex);
    for (const NotifyItemList::Item& item : list->items)
      qos_texts.push_back(item.text);
  });
  ASSERT_EQ(0, e.engine->Publish(Published(DirectUrl(45981)), "t1"));
  std::vector<uint32_t> ssrcs;
  // Published sets no SSRCs, so they are read from the engine's stored parameters after the
  // publish.
  e.engine->streams().GetStreamInfo(0)->param.GetSsrcs(&ssrcs);
  ASSERT_FALSE(ssrcs.empty());

  rtc::scoped_refptr<NotifyItemList> items = NotifyItemList::Create();
  items->items.push_back({ssrcs[0], ""});
  items->items.push_back({ssrcs[0] ^ 0x5a5a5a5a, "kept"});  // no such SSRC
  e.Callback(10, kEventsName, 0, 0, CountedRecord(items.get()));
  EXPECT_EQ(std::vector<int32_t>{kNetEventKoltNotify}, e.cb.events());
  // The first item gets the complete requested URL, not the bare stream name. The second matches
  // no stream and keeps its text. The user and the QoS side must see the same list.
  const std::vector<std::string> expected = {DirectUrl(45981), "kept"};
  EXPECT_EQ(expected, e.cb.notify_texts());
  std::lock_guard<std::mutex> lock(qos_mutex);
  EXPECT_EQ(expected, qos_texts);
}

TEST(NetsdkEngineEventsTest, NetworkDetectionRefusals) {
  // The rows stop at successive checks in OnNetworkDetection: the engine is not connected,
  // trans_default_type is not 0, transport_type is not 0, and the mode is unknown. The line column
  // is the log text that proves which check ended it.
  const struct {
    const char* what;
    ConfigMap config;
    bool silent_dns;
    bool direct;   // the URL names its server
    bool degrade;  // a first time-out answer switches to WebSocket
    int32_t mode;
    const char* line;
  } cases[] = {
      {"resolving",
       {},
       true,
       false,
       false,
       1,
       "Engine is not connected, state=2"},
      {"websocket configured",
       {{"trans_default_type", "1"}},
       false,
       true,
       false,
       1,
       "not allow to switch udp port"},
      {"after degrade",
       {{"netsdk_switch_ws_support", "1"}},
       false,
       true,
       true,
       0,
       "not allow to switch udp port"},
      {"unknown mode",
       {},
       false,
       true,
       false,
       5,
       "finish net detection, qos_mode=5, trans_msg=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedNetsdkLog log;
    // A fresh engine for each row, since a degrade changes its transport type for good and would
    // spoil the next row.
    Engine e(c.config, c.silent_dns);
    ASSERT_EQ(0,
              e.engine->Publish(
                  Published(c.direct ? DirectUrl(45982) : kEventsName), "t1"));
    if (c.degrade) {
      // Degrade sets transport_type to 1 and leaves trans_default_type at 0, so this row reaches
      // the half of the UDP check that the configured WebSocket row does not.
      e.PubAnswer(8);
      ASSERT_EQ(1, log.Count("netsdk engine degrade done."));
    }
    e.FromQos(std::make_unique<QosNetChangeMsg>(c.mode));
    EXPECT_EQ(1, log.Count(c.line));
    EXPECT_TRUE(e.cb.detects().empty());
    EXPECT_EQ(0, log.Count("udp change remote"));
    EXPECT_EQ(0, log.Count("switch udp port, transport="));
  }
}

TEST(NetsdkEngineEventsTest, NetworkDetectionMovesBetweenServersAndPorts) {
  ScopedNetsdkLog log;
  UdpPeer a;
  UdpPeer b;
  Engine e;
  // Two servers separated by a bar give the engine a list to step through: peer a is the current
  // entry and peer b the next.
  const std::string url = std::string(kEventsName) +
                          "?slb_i_multi=127.0.0.1:" + std::to_string(a.port()) +
                          "|127.0.0.1:" + std::to_string(b.port());
  ASSERT_EQ(0, e.engine->Publish(Published(url), "t1"));
  e.SendBytes("one");
  int from_one = 0;
  EXPECT_EQ("one", a.Receive(&from_one));

  // Mode 1 moves to the next server and back again.
  e.FromQos(std::make_unique<QosNetChangeMsg>(1));
  e.SendBytes("two");
  EXPECT_EQ("two", b.Receive());
  // The list has two entries, so asking for the next one after b wraps round to a.
  e.FromQos(std::make_unique<QosNetChangeMsg>(1));
  e.SendBytes("three");
  int from_three = 0;
  EXPECT_EQ("three", a.Receive(&from_three));
  EXPECT_EQ(from_one, from_three);  // the local port stayed

  // Mode 0 keeps the server and takes a new local port.
  e.FromQos(std::make_unique<QosNetChangeMsg>(0));
  e.SendBytes("four");
  int from_four = 0;
  EXPECT_EQ("four", a.Receive(&from_four));
  EXPECT_NE(from_three, from_four);

  auto detects = e.cb.detects();
  ASSERT_EQ(3u, detects.size());
  // An event names the server being moved to: the two mode 1 steps lead to b and back to a, and
  // mode 0 stays on a.
  const int expected_ports[] = {b.port(), a.port(), a.port()};
  const int expected_modes[] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kNetEventNetDetect, detects[i].evt);
    EXPECT_EQ(0, detects[i].trans);
    EXPECT_EQ(0, detects[i].tdt);
    EXPECT_EQ(expected_modes[i], detects[i].ss);
    EXPECT_EQ("127.0.0.1", detects[i].server);
    EXPECT_EQ(expected_ports[i], detects[i].port);
  }
  EXPECT_EQ(3, log.Count("net detect event:"));
}

TEST(NetsdkEngineEventsTest, RemoteAddressChangeBeforeAnyPublish) {
  ScopedNetsdkLog log;
  Engine e;
  auto change = std::make_unique<SignalingSlbIpChangeMsg>();
  change->server = "127.0.0.1";
  change->port = 45983;
  // No stream exists yet, so the transport is reset but not told to connect. The address is merely
  // stored, and the publish below shows that it is used.
  e.FromSignaling(std::move(change));
  EXPECT_EQ(1, log.Count("netsdk engine on remote ip change done."));
  EXPECT_EQ(1, log.Count("transport plugin receive reset msg"));
  EXPECT_EQ(0, log.Count("TransPortConnectRequest"));

  // The URL names no server: the redirect address is used, no name lookup.
  ASSERT_EQ(0, e.engine->Publish(Published(kEventsName), "t1"));
  EXPECT_EQ(kEngineConnected, e.engine->engine_state());
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 45983"));
  EXPECT_EQ(0, log.Count("DnsRequest"));
}

TEST(NetsdkEngineEventsTest, RemoteAddressChangeReconnectsTheFirstStream) {
  ScopedNetsdkLog log;
  UdpPeer before;
  UdpPeer after;
  Engine e;
  ASSERT_EQ(0, e.engine->Publish(Published(DirectUrl(before.port())), "t1"));
  e.SendBytes("old");
  EXPECT_EQ("old", before.Receive());

  auto change = std::make_unique<SignalingSlbIpChangeMsg>();
  change->server = "127.0.0.1";
  change->port = static_cast<uint16_t>(after.port());
  e.FromSignaling(std::move(change));
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port " +
                         std::to_string(after.port())));
  e.SendBytes("new");
  EXPECT_EQ("new", after.Receive());
  // Silence is the expected outcome here, so the wait is short; the default of two seconds would
  // just slow the test down.
  EXPECT_EQ("", before.Receive(nullptr, 50));
}

TEST(NetsdkEngineEventsTest, MobilityAnswerEndsTheSwitchAndReachesTheUser) {
  ScopedNetsdkLog log;
  Engine e;
  e.Callback(2, kEventsName);
  // The flag is raised by the callback message and stays up until the mobility answer arrives.
  EXPECT_TRUE(e.engine->ip_switching());
  auto answer = std::make_unique<SignalingMobilityResult>();
  answer->domain = "d.test";
  answer->sessionid = "sess";
  answer->nonce = "n1";
  answer->status.sct = 5;
  answer->status.stc = 2;
  e.FromSignaling(std::move(answer));
  EXPECT_FALSE(e.engine->ip_switching());
  auto results = e.cb.mobility();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ("d.test", results[0].domain);
  EXPECT_EQ("sess", results[0].sessionid);
  EXPECT_EQ("n1", results[0].nonce);
  EXPECT_EQ(5, results[0].status.sct);
  EXPECT_EQ(2, results[0].status.stc);
  EXPECT_EQ(1, log.Count("cb cost for mobility="));
}

TEST(NetsdkEngineEventsTest, WebSocketFromTheStartNeverDegrades) {
  ScopedNetsdkLog log;
  Engine e(ConfigMap{{"trans_default_type", "1"},
                     {"netsdk_switch_ws_support", "1"}});
  ASSERT_EQ(0, e.engine->Publish(Published(DirectUrl(45984)), "t1"));
  // The WebSocket port replaces the URL's.
  EXPECT_EQ(1, log.Count("TransPortConnectRequest ip 127.0.0.1 port 8080"));
  e.PubAnswer(8);
  auto results = e.cb.results();
  ASSERT_EQ(1u, results.size());
  // Result 8 is treated as an ordinary failure here, because degrading is blocked when WebSocket
  // is configured from the start. MapSignalingResult turns 8 into -4.
  EXPECT_EQ(-4, results[0].code);
  EXPECT_EQ(0, log.Count("netsdk engine degrade."));
}

TEST(NetsdkEngineEventsTest, OnlyASocketInfoEventEndsTheSwitchToWebSocket) {
  ScopedNetsdkLog log;
  Engine e(ConfigMap{{"netsdk_switch_ws_support", "1"}});
  ASSERT_EQ(0, e.engine->Publish(Published(DirectUrl(45985)), "t1"));
  e.PubAnswer(8);
  ASSERT_EQ(1, log.Count("netsdk engine degrade done."));
  // The mark makes the log line of each event unique, so the lambda can return the line for the
  // event it has just posted.
  auto event = [&](int32_t code, const char* mark) {
    auto msg = std::make_unique<TransportEventMsg>();
    msg->event.evt = code;
    msg->event.inkid = mark;
    e.engine->transport_plugin()->PostMsg(std::move(msg), /*to_event=*/true);
    e.Settle();
    return log.Find(std::string("inkid=") + mark);
  };
  EXPECT_NE(std::string::npos,
            event(kNetEventTransportError, "m1").find("udp_switcing_tcp=1"));
  // The socket info event still logs 1 itself: the flag is cleared after that line is written, and
  // the following event is the first to show 0.
  EXPECT_NE(
      std::string::npos,
      event(kNetEventTransportSocketInfo, "m2").find("udp_switcing_tcp=1"));
  EXPECT_NE(std::string::npos,
            event(kNetEventTransportError, "m3").find("udp_switcing_tcp=0"));
}

}  // namespace
}  // namespace zephnet
