#include "output/nubo/nubo_pusher_plugin.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/testing/engine_doubles.h"
#include "output/nubo/network_proxy.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace test_nubo_plugin {

constexpr int kNuboPluginId = 11;
constexpr int kNuboEncoderId = 5;
constexpr char kNuboUrl[] =
    "nubo://sfu.test/live/s1@sfu_ip=127.0.0.1&sfu_port=45972";

bool NuboWaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Receives the key-frame requests.
class NuboTestEncoder : public PluginInterface {
 public:
  explicit NuboTestEncoder(MicroCoreHandler* core)
      : PluginInterface(core,
                        kNuboEncoderId,
                        "enc",
                        "en",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override {
    if (auto ex = std::dynamic_pointer_cast<ExEventMsg>(msg)) {
      if (ex->event_id == 1)
        ++key_requests;
    }
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::atomic<int> key_requests{0};
};

struct NuboEvent {
  uint64_t code;
  int32_t v0;
  int32_t v1;
  std::string text;
};

// A frame as the network SDK's QoS side received it.
struct NuboSent {
  bool video;
  int64_t pts;
  bool sei;  // begins with an SEI start-code unit
  std::vector<uint8_t> bytes;
};

class NuboPusherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get()))
        events_.push_back(
            {static_cast<uint64_t>(e->event_id), e->value, e->value2, e->text});
      else if (msg->type() == kPluginMsgNuboQosBitrateUpdate)
        ++bitrate_updates_;
      return 0;
    });
    doubles_.answer_publish = true;
    doubles_.qos_on_msg = [this](zephnet::Msg* m) {
      NuboSent s{};
      rtc::scoped_refptr<zephnet::Packet> p;
      if (m->msg_id == zephnet::kMsgVideoPacket) {
        p = static_cast<zephnet::VideoPacketMsg*>(m)->packet.get();
        s.video = true;
      } else if (m->msg_id == zephnet::kMsgAudioPacket) {
        p = static_cast<zephnet::AudioPacketMsg*>(m)->packet.get();
      } else {
        return;
      }
      s.pts = s.video ? p->pts / 90 : p->pts;
      s.bytes.assign(p->buffer->data(), p->buffer->data() + p->buffer->size());
      s.sei = s.bytes.size() > 4 && s.bytes[3] == 1 && s.bytes[4] == 0x06;
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(std::move(s));
    };
    MakePlugin();
    encoder_ = std::make_shared<NuboTestEncoder>(&core_);
    ASSERT_EQ(0, encoder_->Init());
  }
  // A plugin whose waits move the simulated clock; the sleeps are noted.
  void MakePlugin() {
    plugin_ = std::make_shared<NuboPusherPlugin>(&core_, kNuboPluginId,
                                                 "iOS.PusherSDK.vtest");
    plugin_->SetSleeperForTesting([this](int ms) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(ms);
      }
      clock_.AdvanceMs(ms);
    });
    ASSERT_EQ(0, plugin_->PluginInterface::Init());
    plugin_->SetVideoEncoderPluginId(kNuboEncoderId);
  }
  void TearDown() override {
    plugin_->UnInitPusher();
    plugin_->UnInit();
    encoder_->UnInit();
    core_.UnlinkAll();
  }

  NuboPushParams Params() {
    NuboPushParams p;
    p.audio_sample_rate = 48000;
    p.audio_channels = 1;
    p.max_reconnect = 3;
    p.reconnect_interval_ms = 2000;
    p.fps = 20;
    p.width = 544;
    p.height = 960;
    p.video_bitrate = 1500 * 1024;
    p.url = kNuboUrl;
    return p;
  }
  // Init, start, and the doubles' publish success.
  void Publishing(NuboPushParams params) {
    ASSERT_EQ(0, plugin_->InitPusher(params));
    ASSERT_EQ(0, plugin_->StartPush(""));
    ASSERT_TRUE(NuboWaitFor([&] { return plugin_->Sending(); }));
    plugin_->FlushForTesting();
  }
  void Add(std::shared_ptr<PluginData> packet, int* result = nullptr) {
    int r = 0;
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      r = plugin_->DataProcess(std::move(packet), nullptr);
    });
    if (result)
      *result = r;
  }
  std::vector<NuboSent> Sent(size_t n) {
    EXPECT_TRUE(NuboWaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return sent_.size() >= n;
    }));
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<uint64_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> codes;
    for (const auto& e : events_)
      codes.push_back(e.code);
    return codes;
  }
  std::vector<NuboEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<int> Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  int Publishes() { return plugin_->proxy()->publish_calls(); }
  int Unpublishes() { return plugin_->proxy()->unpublish_calls(); }
  NuboPusherPluginContext& ctx() { return *plugin_->context(); }

  rtc::ScopedSimulatedClock clock_{1000000};
  MicroCoreHandler core_;
  zephnet_test::ScopedEngineDoubles doubles_;
  std::shared_ptr<NuboPusherPlugin> plugin_;
  std::shared_ptr<NuboTestEncoder> encoder_;
  std::mutex mutex_;
  std::vector<NuboEvent> events_;
  std::vector<NuboSent> sent_;
  std::vector<int> sleeps_;
  int bitrate_updates_ = 0;
};

std::shared_ptr<VideoPacket> NuboVideo(int type,
                                       int64_t pts_us,
                                       int codec = VideoPacket::kCodecH264) {
  auto p = std::make_shared<VideoPacket>(14);
  const uint8_t unit[14] = {0, 0, 0, 10, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  memcpy(p->data, unit, sizeof(unit));
  p->packet_type = type;
  p->pts = p->dts = pts_us;
  p->codec = codec;
  return p;
}

std::shared_ptr<AudioPacket> NuboAudio(int64_t pts_us) {
  auto p = std::make_shared<AudioPacket>(4);
  memset(p->data, 0x21, 4);
  p->packet_type = 6;
  p->pts = pts_us;
  p->sample_rate = 48000;
  return p;
}

uint8_t* NuboMalloc(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(p, bytes.data(), bytes.size());
  return p;
}

TEST_F(NuboPusherPluginTest, StatesAndDataTypes) {
  const int kInvalid = static_cast<int>(kNuboErrInvalidState);
  EXPECT_EQ(kInvalid, plugin_->StartPush(kNuboUrl));
  EXPECT_EQ(kInvalid, plugin_->UnInitPusher());
  EXPECT_EQ(kInvalid, plugin_->ReconnectPush(kNuboUrl));
  int r = 0;
  Add(nullptr, &r);
  EXPECT_EQ(kNuboNullData, r);
  Add(std::make_shared<PluginData>(11), &r);
  EXPECT_EQ(0, r);
  Add(NuboVideo(5, 0), &r);
  EXPECT_EQ(kInvalid, r) << "not publishing";

  Publishing(Params());
  EXPECT_EQ(0, plugin_->InitPusher(Params())) << "a second init is ignored";
  EXPECT_EQ(kInvalid, plugin_->StartPush("")) << "already publishing";
  EXPECT_EQ(std::vector<uint64_t>{kNuboEventPushStarted}, Codes());
  EXPECT_EQ(1, encoder_->key_requests.load());

  EXPECT_EQ(0, plugin_->StopPush());
  EXPECT_EQ(7, ctx().state.load());
  EXPECT_EQ(0, plugin_->StopPush()) << "already stopped";
  EXPECT_EQ(
      (std::vector<uint64_t>{kNuboEventPushStarted, kNuboEventPushStopped}),
      Codes());
  // Start again after a stop, then an engine reconnect with a foreign URL.
  ASSERT_EQ(0, plugin_->StartPush(""));
  ASSERT_TRUE(NuboWaitFor([&] { return plugin_->Sending(); }));
  plugin_->FlushForTesting();
  ClearEvents();
  EXPECT_EQ(0, plugin_->InitPusher(Params()));
  ctx().url = "rtmp://h/live/s";
  EXPECT_EQ(-3, plugin_->ReconnectPush(""));
  EXPECT_EQ(std::vector<uint64_t>{kNuboErrReconnectFail}, Codes());
  EXPECT_EQ(0, plugin_->UnInitPusher());
  EXPECT_EQ(0, ctx().state.load());
}

TEST_F(NuboPusherPluginTest, RebasesToTheFirstPacketAndWaitsForAKeyFrame) {
  Publishing(Params());
  auto monitor = plugin_->GetTaskQueue()->monitor();
  ASSERT_NE(nullptr, monitor);
  monitor->Reset();
  // The first packet sets the base even though it is dropped.
  Add(NuboAudio(5000000));
  Add(NuboVideo(1, 5010000));
  Add(NuboVideo(5, 4990000));  // 10 ms before the base: 0
  Add(NuboAudio(5040000));     // 40 ms after: 40
  Add(NuboVideo(1, 5040000));
  auto sent = Sent(3);
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ((std::vector<int64_t>{0, 40, 40}),
            (std::vector<int64_t>{sent[0].pts, sent[1].pts, sent[2].pts}));
  EXPECT_TRUE(sent[0].video);
  EXPECT_FALSE(sent[1].video);
  EXPECT_EQ(1, ctx().audio_dropped.load());
  EXPECT_EQ(1, ctx().video_dropped.load());
  // Each packet counted once: three handed on, two dropped.
  EXPECT_EQ(3, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, 0) +
                   monitor->TakeCountDelta(TaskQueueMonitor::kVideo, 0));
  EXPECT_EQ(2, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, 1) +
                   monitor->TakeCountDelta(TaskQueueMonitor::kVideo, 1));
  EXPECT_EQ(3, monitor->TakeSentDelta(TaskQueueMonitor::kVideo) +
                   monitor->TakeSentDelta(TaskQueueMonitor::kAudio));

  // A recovered connection: a key frame is asked for and awaited again,
  // against a new base.
  const int keys = encoder_->key_requests.load();
  plugin_->OnRecoveredConnection();
  plugin_->FlushForTesting();
  EXPECT_EQ(keys + 1, encoder_->key_requests.load());
  Add(NuboVideo(1, 9000000));
  Add(NuboVideo(5, 9040000));
  sent = Sent(4);
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(40, sent[3].pts);
  EXPECT_EQ(2, ctx().video_dropped.load());
}

TEST_F(NuboPusherPluginTest, LostConnectionRetriesWithinItsLimits) {
  doubles_.answer_publish = false;
  NuboPushParams params = Params();
  params.reconnect_interval_ms = 500;  // below the 1 s floor
  ASSERT_EQ(0, plugin_->InitPusher(params));
  ASSERT_EQ(0, plugin_->StartPush(""));
  plugin_->OnPublishSuccess("trace-1");
  plugin_->FlushForTesting();
  ASSERT_TRUE(plugin_->Sending());
  EXPECT_EQ("trace-1", plugin_->GetTraceId());
  const int publishes = Publishes();

  // Four losses with at most three attempts.
  for (int i = 0; i < 4; ++i) {
    plugin_->LostConnection(24);
    plugin_->FlushForTesting();
    plugin_->FlushForTesting();
  }
  EXPECT_EQ(
      (std::vector<uint64_t>{kNuboEventPushStarted, kNuboEventLinkLost,
                             kNuboEventReconnectStart, kNuboErrReconnectFail}),
      Codes());
  EXPECT_EQ(0, Events().back().v0);
  EXPECT_EQ((std::vector<int>{1000, 1000}), Sleeps());
  EXPECT_EQ(publishes + 3, Publishes());
  EXPECT_EQ(400, ctx().status.load());

  // Given up, only the engine publishes again; a success while a loss is
  // being repaired is a reconnect success.
  ASSERT_EQ(0, plugin_->ReconnectPush(""));
  plugin_->OnPublishSuccess("trace-2");
  plugin_->FlushForTesting();
  EXPECT_EQ(kNuboEventReconnectSuccess, Codes().back());
  plugin_->LostConnection(24);
  plugin_->FlushForTesting();
  plugin_->FlushForTesting();
  plugin_->OnPublishSuccess("");
  plugin_->FlushForTesting();
  EXPECT_EQ(kNuboEventReconnectSuccess, Codes().back());
  EXPECT_EQ("trace-2", plugin_->GetTraceId());

  // Refusals the public pusher answers by falling back: no reconnect.
  struct Refusal {
    std::function<void()> raise;
    int32_t value;
  };
  const Refusal kRefusals[] = {
      {[&] { plugin_->OnPublishFailure(-8, ""); }, -8},
      {[&] { plugin_->OnPublishFailure(-4, ""); }, -4},
      {[&] { plugin_->OnDnsFailed(); }, -6},
  };
  for (const Refusal& r : kRefusals) {
    ClearEvents();
    r.raise();
    plugin_->FlushForTesting();
    ASSERT_EQ(1u, Events().size());
    EXPECT_EQ(kNuboErrRefused, Events()[0].code);
    EXPECT_EQ(r.value, Events()[0].v0);
  }
  // The host not found is named: the fallback tells it.
  EXPECT_EQ("cannot resolve host \"sfu.test\"", Events()[0].text);
  EXPECT_EQ(400, ctx().status.load());
}

// A server that went away: the republish is never answered (the network
// SDK's own time-out is about 30 s). The loss is given up at 10 s by the
// plugin's own timer, with (1, the loss's event); the publish in flight is
// withdrawn, and its late answers change nothing.
TEST_F(NuboPusherPluginTest, LossUnansweredForTenSecondsGivesUpOnTime) {
  doubles_.answer_publish = false;
  ASSERT_EQ(0, plugin_->InitPusher(Params()));
  ASSERT_EQ(0, plugin_->StartPush(""));
  plugin_->OnPublishSuccess("trace-1");
  plugin_->FlushForTesting();
  plugin_->LostConnection(24);
  plugin_->FlushForTesting();
  plugin_->FlushForTesting();
  const int publishes = Publishes();
  const int resets = plugin_->proxy()->reset_calls();
  ClearEvents();
  // Just before the deadline the repair goes on: give the timer a few of
  // its periods in real time.
  clock_.AdvanceMs(NuboPusherPlugin::kMaxLossMs - 1);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(3 * NuboPusherPlugin::kLossCheckMs));
  plugin_->FlushForTesting();
  EXPECT_TRUE(Events().empty());
  // The timer checks every kLossCheckMs: the give-up comes within one
  // period of the deadline.
  clock_.AdvanceMs(1 + NuboPusherPlugin::kLossCheckMs);
  ASSERT_TRUE(NuboWaitFor([&] { return !Events().empty(); }));
  plugin_->FlushForTesting();
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(kNuboErrReconnectFail, Events()[0].code);
  EXPECT_EQ((std::vector<int32_t>{1, 24}),
            (std::vector<int32_t>{Events()[0].v0, Events()[0].v1}));
  EXPECT_EQ(resets + 1, plugin_->proxy()->reset_calls());
  EXPECT_EQ(400, ctx().status.load());

  // The SDK's late answers: its time-out (-4, not a refusal here), a
  // refusal, another loss, a success. None is told, none publishes.
  clock_.AdvanceMs(20000);
  plugin_->OnPublishFailure(-4, "");
  plugin_->OnPublishFailure(-8, "");
  plugin_->LostConnection(24);
  plugin_->OnPublishSuccess("late");
  plugin_->FlushForTesting();
  plugin_->FlushForTesting();
  EXPECT_EQ(1u, Events().size());
  EXPECT_FALSE(plugin_->Sending());
  EXPECT_EQ(publishes, Publishes());

  // Only the engine starts again; its reconnect is a fresh repair.
  ClearEvents();
  ASSERT_EQ(0, plugin_->ReconnectPush(""));
  EXPECT_EQ(publishes + 1, Publishes());
  plugin_->OnPublishSuccess("t2");
  plugin_->FlushForTesting();
  EXPECT_EQ((std::vector<uint64_t>{kNuboEventReconnectStart,
                                   kNuboEventReconnectSuccess}),
            Codes());
}

// The wait between attempts ends at the deadline, and the attempt it
// led to is not made: the give-up comes at 10 s, not an interval later.
TEST_F(NuboPusherPluginTest, WaitBetweenAttemptsEndsAtTheDeadline) {
  struct Case {
    int interval_ms;
    int fail_after_ms;  // each republish fails this long after it starts
    std::vector<int> sleeps;
    int republishes;
  };
  const Case kCases[] = {
      // Republishes at 0 s and 0.5 + 8 s; 9 s + 1 s reaches 10 s.
      {8000, 500, {8000, 1000}, 2},
      // 0 s, 0.5 + 3 s, 4 + 3 s; 7.5 s + 2.5 s reaches 10 s.
      {3000, 500, {3000, 3000, 2500}, 3},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.interval_ms);
    plugin_->UnInitPusher();
    plugin_->UnInit();
    MakePlugin();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.clear();
    }
    doubles_.answer_publish = false;
    NuboPushParams params = Params();
    params.max_reconnect = 10;
    params.reconnect_interval_ms = k.interval_ms;
    ASSERT_EQ(0, plugin_->InitPusher(params));
    ASSERT_EQ(0, plugin_->StartPush(""));
    plugin_->OnPublishSuccess("t");
    plugin_->FlushForTesting();
    const int publishes = Publishes();
    ClearEvents();
    auto gave_up = [&] {
      const std::vector<uint64_t> codes = Codes();
      return !codes.empty() && codes.back() == kNuboErrReconnectFail;
    };
    plugin_->LostConnection(24);
    for (int i = 0; i < 8; ++i) {
      plugin_->FlushForTesting();
      plugin_->FlushForTesting();
      if (gave_up())
        break;
      clock_.AdvanceMs(k.fail_after_ms);
      plugin_->OnPublishFailure(-1, "");
    }
    EXPECT_EQ(k.sleeps, Sleeps());
    EXPECT_EQ(publishes + k.republishes, Publishes());
    ASSERT_TRUE(gave_up());
    EXPECT_EQ((std::vector<int32_t>{1, -1}),
              (std::vector<int32_t>{Events().back().v0, Events().back().v1}));
  }
}

// A first publish whose server answers "nothing here" falls back at once,
// with the answer as the refusal's cause; the time-out that follows is not
// a second refusal. A link in repair keeps trying, and its give-up says
// what the server last answered.
TEST_F(NuboPusherPluginTest, UnreachableServerEndsTheFirstPublishAtOnce) {
  const std::string kCause =
      "no answer from 127.0.0.1:1106 (port unreachable, nothing listens "
      "there)";
  doubles_.answer_publish = false;
  ASSERT_EQ(0, plugin_->InitPusher(Params()));
  ASSERT_EQ(0, plugin_->StartPush(""));
  plugin_->OnServerUnreachable(kCause);
  plugin_->OnServerUnreachable(kCause);
  plugin_->FlushForTesting();
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(kNuboErrRefused, Events()[0].code);
  EXPECT_EQ(-4, Events()[0].v0);
  EXPECT_EQ(kCause, Events()[0].text);
  plugin_->OnPublishFailure(-4, "no answer from 127.0.0.1:1106 in 30 s");
  plugin_->FlushForTesting();
  EXPECT_EQ(1u, Events().size());

  // Without an answer, the time-out is the cause.
  ASSERT_EQ(0, plugin_->StopPush());
  ASSERT_EQ(0, plugin_->StartPush(""));
  ClearEvents();
  plugin_->OnPublishFailure(-4, "no answer from 127.0.0.1:1106 in 30 s");
  plugin_->FlushForTesting();
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(kNuboErrRefused, Events()[0].code);
  EXPECT_EQ("no answer from 127.0.0.1:1106 in 30 s", Events()[0].text);

  // Published, then lost: the answers do not end the repair early.
  ASSERT_EQ(0, plugin_->StopPush());
  ASSERT_EQ(0, plugin_->StartPush(""));
  plugin_->OnPublishSuccess("t");
  plugin_->FlushForTesting();
  plugin_->LostConnection(24);
  plugin_->FlushForTesting();
  plugin_->FlushForTesting();
  ClearEvents();
  plugin_->OnServerUnreachable(kCause);
  plugin_->FlushForTesting();
  EXPECT_TRUE(Events().empty());
  clock_.AdvanceMs(NuboPusherPlugin::kMaxLossMs +
                   NuboPusherPlugin::kLossCheckMs);
  ASSERT_TRUE(NuboWaitFor([&] { return !Events().empty(); }));
  plugin_->FlushForTesting();
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(kNuboErrReconnectFail, Events()[0].code);
  EXPECT_EQ(kCause, Events()[0].text);
}

// A published stream whose server answers "unreachable" has lost its
// link at once, and what arrives while it is lost, or while a publish is
// unanswered, is counted as dropped with its duration.
TEST_F(NuboPusherPluginTest, UnreachableAnswersLoseTheLinkAndWhatIsLostCounts) {
  Publishing(Params());
  Add(NuboVideo(5, 1000000));
  Add(NuboAudio(1000000));
  Add(NuboVideo(1, 1050000));
  Add(NuboAudio(1020000));
  ASSERT_EQ(4u, Sent(4).size());
  ClearEvents();
  plugin_->OnServerUnreachable(
      "no answer from 127.0.0.1:1106 (port "
      "unreachable, nothing listens there)");
  plugin_->FlushForTesting();
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(kNuboEventLinkLost, Events()[0].code);
  // Ten pictures at 20 fps and ten audio frames of 20 ms while it is lost.
  for (int i = 1; i <= 10; ++i) {
    Add(NuboVideo(1, 1050000 + i * 50000));
    Add(NuboAudio(1020000 + i * 20000));
  }
  plugin_->FlushForTesting();
  UploadFigures u = plugin_->Upload(0);
  EXPECT_EQ(10, u.dropped_video_frames);
  EXPECT_EQ(500, u.dropped_video_duration);
  EXPECT_EQ(200, u.dropped_audio_duration);
  EXPECT_EQ(10, u.audio_frame_counter - u.uploaded_audio_frames);
  EXPECT_EQ(4u, Sent(4).size());

  // A publish nobody answers sends nothing either.
  ASSERT_EQ(0, plugin_->StopPush());
  doubles_.answer_publish = false;
  ASSERT_EQ(0, plugin_->StartPush(""));
  for (int i = 1; i <= 5; ++i)
    Add(NuboVideo(1, 1550000 + i * 50000));
  plugin_->FlushForTesting();
  u = plugin_->Upload(0);
  EXPECT_EQ(15, u.dropped_video_frames);
  EXPECT_EQ(750, u.dropped_video_duration);
}

TEST_F(NuboPusherPluginTest, StopEndsAQueuedReconnectAndAPublishInFlight) {
  doubles_.answer_publish = false;
  NuboPushParams params = Params();
  params.reconnect_interval_ms = 600000;
  ASSERT_EQ(0, plugin_->InitPusher(params));
  ASSERT_EQ(0, plugin_->StartPush(""));
  // A publish in flight (state 1) is withdrawn by a stop, and its late
  // success does not bring the stream back.
  EXPECT_EQ(1, ctx().state.load());
  EXPECT_EQ(0, plugin_->StopPush());
  EXPECT_EQ(7, ctx().state.load());
  EXPECT_EQ(1, Unpublishes());
  plugin_->OnPublishSuccess("late");
  plugin_->FlushForTesting();
  EXPECT_EQ(7, ctx().state.load());
  EXPECT_EQ(std::vector<uint64_t>{kNuboEventPushStopped}, Codes());

  // A reconnect that waits out its interval on the queue (real waiting
  // here) ends at the stop and never publishes again.
  plugin_->UnInitPusher();
  plugin_->UnInit();
  plugin_ = std::make_shared<NuboPusherPlugin>(&core_, kNuboPluginId, "id2");
  ASSERT_EQ(0, plugin_->PluginInterface::Init());
  ASSERT_EQ(0, plugin_->InitPusher(params));
  ASSERT_EQ(0, plugin_->StartPush(""));
  plugin_->OnPublishSuccess("t");
  plugin_->LostConnection(24);  // first attempt: no wait
  plugin_->FlushForTesting();
  plugin_->FlushForTesting();
  ASSERT_EQ(2, Publishes());
  plugin_->LostConnection(24);  // second: waits 600 s unless woken
  EXPECT_EQ(0, plugin_->StopPush());
  // A reconnect queued behind the stop is refused too.
  plugin_->LostConnection(24);
  plugin_->FlushForTesting();
  EXPECT_EQ(7, ctx().state.load());
  // The stream is gone either way: the stop withdraws it, or, when the
  // reconnect reached the queue first, its reset has already dropped it
  // (and its wait ends at the stop). Which one ran first is the queue's
  // choice.
  EXPECT_GE(1, Unpublishes());
  EXPECT_EQ(2, Publishes());
}

TEST_F(NuboPusherPluginTest, AudioOnlyMarksTheUrlWithAWellFormedQuery) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case kCases[] = {
      {"nubo://h/live/s", "nubo://h/live/s?subvideo=no"},
      {"nubo://h/live/s?a=1", "nubo://h/live/s?a=1&subvideo=no"},
      {"nubo://h/live/s@sfu_ip=1.2.3.4&sfu_port=5",
       "nubo://h/live/s@sfu_ip=1.2.3.4&sfu_port=5&subvideo=no"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.want, NuboPusherPlugin::PublishUrl(c.url, true));
  EXPECT_EQ(kNuboUrl, NuboPusherPlugin::PublishUrl(kNuboUrl, false));

  NuboPushParams params = Params();
  params.audio_only = true;
  ASSERT_EQ(0, plugin_->InitPusher(params));
  ASSERT_EQ(0, plugin_->StartPush(""));
  // Audio only: video is neither sent nor asked for.
  ASSERT_TRUE(NuboWaitFor([&] { return plugin_->Sending(); }));
  int r = -1;
  Add(NuboVideo(5, 0), &r);
  EXPECT_EQ(0, r);
  Add(NuboAudio(0));
  auto sent = Sent(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_FALSE(sent[0].video);
  EXPECT_EQ(0, encoder_->key_requests.load());
}

TEST(NuboSei, SizesAndEmulationPrevention) {
  const std::vector<uint8_t> uuid = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30,
                                     0x07, 0x01, 0x96, 0x75, 0x19, 0xd4,
                                     0x19, 0x81, 0x03, 0x07};
  struct Case {
    int size;
    std::vector<uint8_t> size_bytes;  // after 06 05
  };
  const Case kCases[] = {{1, {17}}, {238, {254}}, {239, {0xFF, 0}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> data(c.size, 0x55);
    const auto sei = NuboPusherPlugin::BuildSei(data.data(), c.size);
    ASSERT_EQ(static_cast<size_t>(c.size) + 23 + c.size_bytes.size(),
              sei.size());
    const uint32_t len =
        (sei[0] << 24) | (sei[1] << 16) | (sei[2] << 8) | sei[3];
    EXPECT_EQ(sei.size() - 4, len);
    EXPECT_EQ(0x06, sei[4]);
    EXPECT_EQ(0x05, sei[5]);
    const size_t at = 6 + c.size_bytes.size();
    EXPECT_EQ(c.size_bytes,
              std::vector<uint8_t>(sei.begin() + 6, sei.begin() + at));
    EXPECT_EQ(uuid,
              std::vector<uint8_t>(sei.begin() + at, sei.begin() + at + 16));
    EXPECT_EQ(0x80, sei.back());
  }
  const std::vector<uint8_t> big(4001, 1);
  EXPECT_TRUE(NuboPusherPlugin::BuildSei(big.data(), 4001).empty());
  EXPECT_TRUE(NuboPusherPlugin::BuildSei(big.data(), 0).empty());

  // 00 00 01 inside the user data: once the prefix is a start code, the
  // unit still holds no other start code.
  std::vector<uint8_t> data(100, 0x33);
  data[10] = data[11] = 0;
  data[12] = 1;
  data[50] = data[51] = data[52] = 0;
  auto sei = NuboPusherPlugin::BuildSei(data.data(), 100);
  ASSERT_EQ(1, NetworkProxy::RewriteLengthPrefixes(
                   sei.data(), static_cast<int32_t>(sei.size())));
  for (size_t i = 3; i + 2 < sei.size(); ++i) {
    EXPECT_FALSE(sei[i] == 0 && sei[i + 1] == 0 && sei[i + 2] < 3) << i;
  }
}

TEST_F(NuboPusherPluginTest, SeiGoesOnTheFramesItWasAskedFor) {
  const int kInvalid = static_cast<int>(kNuboErrInvalidState);
  const std::vector<uint8_t> data(100, 0x44);
  EXPECT_EQ(kInvalid, plugin_->OnServicePusherAddSeiInfoReq(NuboMalloc(data),
                                                            100, 3, 0, true));
  Publishing(Params());
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  const std::vector<uint8_t> big(4001, 1);
  EXPECT_EQ(0, plugin_->OnServicePusherAddSeiInfoReq(NuboMalloc(big), 4001, 3,
                                                     0, false));
  EXPECT_EQ(1, log.Count("can not support the sei len[4001]"));
  // Repeat 3 on key frames only, through the engine's SEI operation.
  SeiInfo info;
  info.data.reset(NuboMalloc(data));
  info.size = 100;
  info.repeat = 3;
  info.key_frame_only = true;
  ASSERT_EQ(0, plugin_->AddSeiInfo(std::move(info)));
  const int kTypes[] = {5, 1, 5, 1, 5, 5, 5};
  int64_t pts = 0;
  for (int type : kTypes)
    Add(NuboVideo(type, pts += 50000));
  auto sent = Sent(7);
  std::vector<int> with_sei;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].sei)
      with_sei.push_back(static_cast<int>(i));
  }
  EXPECT_EQ((std::vector<int>{0, 2, 4}), with_sei);
  int sei_events = 0;
  for (uint64_t code : Codes())
    sei_events += code == kNuboEventSeiSent;
  EXPECT_EQ(1, sei_events);

  // A delay holds the message back; HEVC frames never carry it.
  EXPECT_EQ(0, plugin_->OnServicePusherAddSeiInfoReq(NuboMalloc(data), 100, 5,
                                                     200, false));
  Add(NuboVideo(1, pts += 50000));
  Add(NuboVideo(1, pts += 50000, VideoPacket::kCodecH265));
  clock_.AdvanceMs(200);
  Add(NuboVideo(1, pts += 50000, VideoPacket::kCodecH265));
  Add(NuboVideo(1, pts += 50000));
  sent = Sent(11);
  ASSERT_EQ(11u, sent.size());
  EXPECT_EQ(
      (std::vector<bool>{false, false, false, true}),
      (std::vector<bool>{sent[7].sei, sent[8].sei, sent[9].sei, sent[10].sei}));

  // A frame the output refuses (its length prefix runs past its end) takes
  // no copy: the next frame carries the one still due.
  EXPECT_EQ(0, plugin_->OnServicePusherAddSeiInfoReq(NuboMalloc(data), 100, 1,
                                                     0, false));
  auto bad = NuboVideo(1, pts += 50000);
  bad->data[3] = 11;
  Add(bad);
  Add(NuboVideo(1, pts += 50000));
  Add(NuboVideo(1, pts += 50000));
  sent = Sent(13);
  ASSERT_EQ(13u, sent.size());
  EXPECT_EQ((std::vector<bool>{true, false}),
            (std::vector<bool>{sent[11].sei, sent[12].sei}));
  EXPECT_EQ(1, plugin_->proxy()->refused_frames());
}

TEST_F(NuboPusherPluginTest, FiguresForTheEngine) {
  Publishing(Params());
  EXPECT_EQ(-1, plugin_->BandwidthEstimate());
  plugin_->OnUpdateBitrate(640000);
  EXPECT_EQ(640000, plugin_->BandwidthEstimate());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(1, bitrate_updates_);
  }

  zephnet::NetStats stats;
  stats.rtt_ms = 42;
  stats.sender_delay_ms = 7;
  // The estimate is what the link might take; the upload rate is what
  // left, and nothing did here.
  stats.send_bitrate_bps = 1951000;
  zephnet::NetStats::VideoSendStream v;
  v.tbs = 660000;
  v.rbs = 33000;
  v.fps = 80;
  v.encoder_delay_ms = 12;
  stats.video_send_streams.push_back(v);
  zephnet::NetStats::AudioSendStream a;
  a.tbs = 400;
  a.rbs = 100;
  stats.audio_send_streams.push_back(a);
  plugin_->OnGetNetworkStats(stats, 5);
  const UploadFigures u = plugin_->Upload(1000000);
  EXPECT_EQ(42, u.rtt);
  EXPECT_EQ(0, u.video_upload_kbps);
  EXPECT_EQ(5, u.video_loss_rate);
  EXPECT_EQ(25, u.audio_loss_rate);
  EXPECT_EQ((std::vector<int32_t>{5, 12, 7, 24}),
            std::vector<int32_t>(u.delays_ms, u.delays_ms + 4));

  // The frame-rate history keeps the last ten samples, one a second.
  Add(NuboVideo(5, 0));
  for (int i = 1; i <= 12; ++i) {
    clock_.AdvanceMs(1000);
    Add(NuboVideo(1, i * 1000000));
  }
  EXPECT_EQ("[20,20,20,20,20,20,20,20,20,20]", plugin_->GetFpsHistory());
}

// The engine's getters, the plugin's queue and the SDK's callbacks touch
// the context at once (a data race shows under the thread sanitizer).
TEST_F(NuboPusherPluginTest, EngineReadsWhilePacketsAndCallbacksArrive) {
  Publishing(Params());
  plugin_->OnUpdateBitrate(100000);
  std::atomic<bool> done{false};
  std::thread sdk([&] {
    zephnet::NetStats stats;
    stats.video_send_streams.resize(1);
    for (int i = 0; !done.load(); ++i) {
      stats.rtt_ms = static_cast<uint16_t>(i);
      plugin_->OnGetNetworkStats(stats, i);
      plugin_->OnUpdateBitrate(100000 + i);
      if (i % 16 == 0)
        plugin_->OnRequestKeyFrame();
    }
  });
  std::thread engine([&] {
    while (!done.load()) {
      const UploadFigures u = plugin_->Upload(1000000);
      EXPECT_GE(u.rtt, 0);
      plugin_->Sending();
      plugin_->GetFpsHistory();
      plugin_->GetTraceId();
      EXPECT_GE(plugin_->BandwidthEstimate(), 100000);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Add(NuboVideo(i % 20 == 0 ? 5 : 1, i * 50000));
    Add(NuboAudio(i * 50000));
  }
  done = true;
  sdk.join();
  engine.join();
  plugin_->FlushForTesting();
  EXPECT_EQ(0, ctx().video_failed.load() + ctx().audio_failed.load());
}

}  // namespace test_nubo_plugin
}  // namespace avcore
