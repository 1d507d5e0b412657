/*
 * Feeds a NetworkProxy with packets and SDK events, and checks what comes out: calls to its plugin
 * callback, messages to the SDK's QoS side and event reports sent through the core. The fixture
 * hooks up a recorder for each of these before it creates the proxy. Recorders can be filled while
 * a test runs, so they lock, and tests wait for the expected count before comparing. Packet tests
 * start with Published(), which runs Init and Publish in that order. Result and event tests call
 * the proxy's handlers directly and check at once, while the static conversions need no proxy
 * object.
 */
#include "output/nubo/network_proxy.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_msg.h"
#include "core/event_report.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/testing/engine_doubles.h"
#include "testing/log_recorder.h"

namespace avcore {
namespace test_network_proxy {

// The part after '@' points the engine at loopback; the part before it is the URL the published
// stream is expected to carry.
constexpr char kProxyUrl[] =
    "nubo://sfu.test/live/s1@sfu_ip=127.0.0.1&sfu_port=45971";

// Polls rather than blocks: 20000 sleeps of at least 1 ms give up after 20 s or more. The
// predicate runs on the test's thread with no lock held, so it must lock whatever shared state it
// reads. A timeout returns false and fails nothing by itself; the caller has to assert the result.
bool WaitFor(const std::function<bool()>& done) {
  // Generous: the SDK's threads may start late on a loaded machine.
  for (int i = 0; i < 20000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The condition may have come true during the last sleep, so it gets one more look.
  return done();
}

// Records what the proxy tells its plugin, one line per call.
class RecordingProxyCallback : public NetworkProxy::Callback {
 public:
  // Published() recognises success by this first word, since the trace that follows varies.
  void OnPublishSuccess(const std::string& trace) override {
    Add("success " + trace);
  }
  void OnPublishFailure(int code, const std::string& cause) override {
    Add("failure " + std::to_string(code) + " " + cause);
  }
  void OnServerUnreachable(const std::string& cause) override {
    Add("unreachable " + cause);
  }
  void LostConnection(int event) override {
    Add("lost " + std::to_string(event));
  }
  void OnDnsFailed() override { Add("dns"); }
  void OnRecoveredConnection() override { Add("recovered"); }
  void OnRequestKeyFrame() override { Add("key"); }
  void OnUpdateBitrate(int bps) override {
    Add("bitrate " + std::to_string(bps));
  }
  // Keeps the averaged delay and drops the SDK's own figures; the capture delay test reads this
  // number.
  void OnGetNetworkStats(const zephnet::NetStats&, int delay) override {
    Add("stats " + std::to_string(delay));
  }
  // Returns a copy made under the lock, so a test can index it while further calls are being
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// What reached the QoS side of the SDK.
struct WrittenFrame {
  bool video;
  std::string label;
  std::vector<uint8_t> bytes;
  int32_t codec;
  int64_t pts;
  int64_t dts;
  int32_t frame_type;
  // Filled for audio; a video frame leaves it 0.
  uint32_t rtp_timestamp;
  int64_t time_ms;
  // Video: the encoder's picture id, temporal layer and reference delta.
  int32_t picture_id;
  int32_t temporal_index;
  int32_t ref_picture_delta;
};

// Holds the recorders and the proxy under test. What the handlers write is guarded by mutex_,
// while callback_ has a lock of its own.
class NetworkProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps report events and ignores other messages. The tag and its body are joined by one
    // space, which is why the event table test can look for the tag followed by " {" at position
    // 0.
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      if (auto* e = dynamic_cast<ExEventMsg*>(msg.get())) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (e->event_id == kEventReport)
          reports_.push_back(e->text0 + " " + e->text1);
      }
      return 0;
    });
    doubles_.answer_publish = true;
    // Sorts messages by msg_id, which also justifies the static casts. Stream publishes go to
    // published_, media packets to frames_, and the rest are dropped.
    doubles_.qos_on_msg = [this](zephnet::Msg* m) {
      if (m->msg_id == zephnet::kMsgStreamPub) {
        // The stream as published: what the proxy asked for, as answered.
        std::lock_guard<std::mutex> lock(mutex_);
        published_.push_back(static_cast<zephnet::StreamPubMsg*>(m)->stream);
        return;
      }
      // Zeroed first, so fields that a message kind does not carry compare as 0.
      WrittenFrame f{};
      if (m->msg_id == zephnet::kMsgVideoPacket) {
        auto* v = static_cast<zephnet::VideoPacketMsg*>(m);
        f.video = true;
        f.label = v->track_id;
        Fill(&f, *v->packet);
        f.frame_type = v->packet->frame_type;
        f.time_ms = v->packet->time_ms;
        f.picture_id = v->packet->picture_id;
        f.temporal_index = v->packet->temporal_index;
        f.ref_picture_delta = v->packet->ref_picture_delta;
      } else if (m->msg_id == zephnet::kMsgAudioPacket) {
        auto* a = static_cast<zephnet::AudioPacketMsg*>(m);
        f.video = false;
        f.label = a->track_id;
        Fill(&f, *a->packet);
        f.rtp_timestamp = a->packet->rtp_timestamp;
        f.time_ms = a->packet->time_ms;
      } else {
        return;
      }
      // Locked after the frame is built, so copying the payload does not hold up a test reading
      // the list.
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(f);
    };
    proxy_ = std::make_unique<NetworkProxy>(&callback_, &core_);
  }
  // Releases the proxy here, not in the fixture's destructor: members declared after proxy_, among
  // them mutex_ and frames_, would be destroyed before it.
  void TearDown() override {
    if (proxy_)
      proxy_->Destroy();
    proxy_.reset();
  }
  // Copies the payload, so a recorded frame stays valid after the packet is gone. A packet without
  // a buffer leaves the bytes empty.
  static void Fill(WrittenFrame* f, const zephnet::Packet& p) {
    if (p.buffer)
      f->bytes.assign(p.buffer->data(), p.buffer->data() + p.buffer->size());
    f->codec = p.codec;
    f->pts = p.pts;
    f->dts = p.dts;
  }
  // The publish test expects these figures back in the requested tracks, so a change here has to
  // be made there too.
  NetworkProxyInitParams Params() {
    NetworkProxyInitParams p;
    p.client_id = "iOS.PusherSDK.vtest";
    p.audio_sample_rate = 48000;
    p.audio_channels = 2;
    p.video_bitrate = 1500 * 1024;
    p.video_fps = 20;
    p.video_width = 544;
    p.video_height = 960;
    return p;
  }
  // Init and a publish the doubles answer with success.
  void Published() {
    // A fatal assertion leaves this helper, not the test that called it.
    ASSERT_EQ(0, proxy_->Init(Params()));
    ASSERT_GE(proxy_->Publish(kProxyUrl), 0);
    // Success must be the latest call, not just one of them. rfind with position 0 is a
    // starts-with test.
    ASSERT_TRUE(WaitFor([&] {
      return !callback_.calls().empty() &&
             callback_.calls().back().rfind("success", 0) == 0;
    }));
  }
  // Waits for at least n frames and may return more. On a timeout it records a failure and returns
  // what arrived, so callers assert the size before indexing.
  std::vector<WrittenFrame> Frames(size_t n) {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return frames_.size() >= n;
    }));
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // Counts reports that contain the text in their tag or body; one report counts once however
  // often it matches. "kNetEventPublish" does not match "kNetEventUnPublish", so the two can be
  // counted apart.
  int ReportCount(const std::string& text) {
    int n = 0;
    for (const auto& r : Reports())
      n += r.find(text) != std::string::npos;
    return n;
  }

  MicroCoreHandler core_;
  // Declared before proxy_, so the doubles are in place before the proxy is created.
  zephnet_test::ScopedEngineDoubles doubles_;
  RecordingProxyCallback callback_;
  std::unique_ptr<NetworkProxy> proxy_;
  // Guards frames_, published_ and reports_. It is not recursive, so a test holding it must not
  // call Frames(), Reports() or ReportCount().
  std::mutex mutex_;
  std::vector<WrittenFrame> frames_;
  std::vector<zephnet::StreamParam> published_;
  std::vector<std::string> reports_;
};

// Equal pts and dts describe a stream without reordering. Times are in milliseconds; codec,
// capture time and picture figures keep the packet's defaults unless a test sets them.
std::shared_ptr<VideoPacket> ProxyVideo(const std::vector<uint8_t>& bytes,
                                        int type,
                                        int64_t pts_ms) {
  auto p = std::make_shared<VideoPacket>(static_cast<int32_t>(bytes.size()));
  memcpy(p->data, bytes.data(), bytes.size());
  p->packet_type = type;
  p->pts = p->dts = pts_ms;
  p->width = 544;
  p->height = 960;
  return p;
}

// A length-prefixed NAL unit of `n` payload bytes (n < 256).
std::vector<uint8_t> Unit(int n, uint8_t fill) {
  // Unit(10, 0x41) gives 14 bytes: 0, 0, 0, 10 and ten times 0x41. The fill is also the NAL
  // header, whose low five bits are the H.264 type: 0x65 is 5 (IDR), 0x41 is 1 and 0x06 is 6
  // (SEI).
  std::vector<uint8_t> u = {0, 0, 0, static_cast<uint8_t>(n)};
  u.insert(u.end(), n, fill);
  return u;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a,
                         const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(NetworkProxyTest, ConfiguresTheSdkAndPublishesOneVideoAndOneAudioTrack) {
  // Before Init: no stream.
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  // Both calls must fail with -1 and log one line, hence the count of 2.
  EXPECT_EQ(-1, proxy_->UnPublish());
  EXPECT_EQ(-1, proxy_->SendAudioPacket(std::make_shared<AudioPacket>(4)));
  EXPECT_EQ(2, log.Count("Stream id is error, stream_id=-1"));

  ASSERT_EQ(0, proxy_->Init(Params()));
  const zephnet::CreateParam* create = proxy_->last_create_param_for_testing();
  ASSERT_NE(nullptr, create);
  EXPECT_EQ(proxy_.get(), create->callback);
  // The whole map is compared, so an extra setting fails the test as well as a missing one.
  EXPECT_EQ((std::map<std::string, std::string>{
                {"heartbeat_response_timeout", "10000"},
                {"heartbeat_retransmission_interval", "2000"},
                {"trans_stats_interval", "4000"},
                {"qos_stats_interval", "4000"}}),
            create->config);
  // The config reaches the double some time after Init returns, so its arrival is awaited before
  // element 0 is read.
  ASSERT_TRUE(
      WaitFor([&] { return doubles_.qos->record.user_configs().size() == 1; }));
  const zephnet::UserConfig sent = doubles_.qos->record.user_configs()[0];
  EXPECT_EQ(3, sent.type);
  EXPECT_EQ(2, sent.word5);
  EXPECT_EQ(1, ReportCount("kNetEventEngineOpen"));

  const int id = proxy_->Publish(kProxyUrl);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(WaitFor([&] { return !callback_.calls().empty(); }));
  EXPECT_EQ(0u, callback_.calls()[0].rfind("success", 0));
  // Reported once the plugin has heard.
  EXPECT_TRUE(WaitFor([&] { return ReportCount("kNetEventPublish") == 1; }));
  // Filled by a different handler than the callback's list, so it needs a wait of its own.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return !published_.empty();
  }));
  // Taken after the last wait, because the predicates lock the same mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  const zephnet::StreamParam requested = published_[0];
  // The engine keeps its own parameters (after '@') to itself.
  EXPECT_EQ("nubo://sfu.test/live/s1", requested.url);
  EXPECT_EQ(1, requested.stream_mode);
  // Fatal, because the first track of each kind is read next.
  ASSERT_EQ(1, requested.video_track_count);
  ASSERT_EQ(1, requested.audio_track_count);
  const auto& v = requested.video_tracks[0];
  EXPECT_EQ("duv video", v.track_label);
  EXPECT_EQ(3, v.codec);
  EXPECT_EQ(1500u * 1024, v.bitrate_bps);
  EXPECT_EQ((std::vector<int>{20, 544, 960, 0}),
            (std::vector<int>{v.fps, v.width, v.height, v.ltr}));
  const auto& a = requested.audio_tracks[0];
  EXPECT_EQ("duv audio", a.track_label);
  EXPECT_EQ(1006, a.codec);
  EXPECT_EQ((std::vector<int>{48000, 1, 2}),
            (std::vector<int>{a.sample_rate, a.profile_, a.channels}));
}

TEST(NetworkProxyStatic, LogLevelsMapBothWays) {
  // Severities share SDK levels, so the way back is no exact inverse: 2 maps to 2 and returns as
  // 3, while 3 returns as itself. 6 and 9 get the same level as 2 and 3.
  const int kToSdk[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 2},
                           {4, 3}, {5, 4}, {6, 2}, {9, 2}};
  for (const auto& c : kToSdk)
    EXPECT_EQ(c[1], NetworkProxy::SdkLevelForSeverity(c[0])) << c[0];
  // SDK levels 0 and 5, on either side of the mapped range 1 to 4, give -1.
  const int kFromSdk[][2] = {{0, -1}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, -1}};
  for (const auto& c : kFromSdk)
    EXPECT_EQ(c[1], NetworkProxy::SeverityForSdkLevel(c[0])) << c[0];
}

TEST(NetworkProxyStatic, SampleClockIsComputedIn64Bits) {
  EXPECT_EQ(48000u, NetworkProxy::SampleStamp(48000, 1000));
  // Past 44.7 s the product (here 2 400 000 000) no longer fits 32 bits.
  EXPECT_EQ(2400000u, NetworkProxy::SampleStamp(48000, 50000));
  // 48000 * 100000000 / 1000 is 4 800 000 000, past 32 bits, so the expected stamp is that value
  // modulo 2^32: 505 032 704.
  EXPECT_EQ(static_cast<uint32_t>(48000ll * 100000),
            NetworkProxy::SampleStamp(48000, 100000000));
}

TEST(NetworkProxyStatic, RewritesOnlyWholeUnitsAndStopsAtBadLengths) {
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    // The number of units when the buffer is accepted, otherwise -1 minus the number rewritten
    // before the bad length: -1 for none, -2 for one.
    int want_result;
    std::vector<size_t> start_codes;  // offsets rewritten
  };
  // 14 and 24 bytes, so the prefixes sit at offsets 0 and 14.
  const std::vector<uint8_t> two = Cat(Unit(10, 0x41), Unit(20, 0x42));
  std::vector<uint8_t> too_long = Unit(10, 0x41);
  too_long[3] = 11;  // one byte past the end
  std::vector<uint8_t> top_bit = Cat(Unit(10, 0x41), Unit(10, 0x42));
  // Turns the second prefix into 0x8000000a, which is negative if read as a signed 32-bit length.
  // It must be refused, with the first unit already rewritten.
  top_bit[14] = 0x80;
  const Case kCases[] = {
      {"two units", two, 2, {0, 14}},
      {"zero length", Cat({0, 0, 0, 0}, Unit(10, 0x41)), -1, {}},
      {"length past the end", too_long, -1, {}},
      {"exactly to the end", Unit(10, 0x41), 1, {0}},
      {"top bit", top_bit, -2, {0}},
      {"trailing bytes", Cat(Unit(10, 0x41), {0, 0, 1}), -2, {0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf = c.in;
    EXPECT_EQ(c.want_result, NetworkProxy::RewriteLengthPrefixes(
                                 buf.data(), static_cast<int32_t>(buf.size())));
    // The input with just the listed prefixes replaced. Comparing whole buffers also proves that
    // payloads and the refused prefix stay as they were.
    std::vector<uint8_t> want = c.in;
    for (size_t at : c.start_codes) {
      want[at] = want[at + 1] = want[at + 2] = 0;
      want[at + 3] = 1;
    }
    EXPECT_EQ(want, buf);
  }
  // One line per refused case: zero length, past the end, top bit and trailing bytes.
  EXPECT_EQ(4, log.Count("read size"));
}

TEST_F(NetworkProxyTest, PacketsBecomeStartCodeFramesWithSdkTimeStamps) {
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  Published();
  // 4 + 12 bytes, the size of 16 passed with it below.
  const std::vector<uint8_t> sei = Unit(12, 0x06);
  auto video = ProxyVideo(Cat(Unit(10, 0x65), Unit(20, 0x41)), 5, 40);
  video->capture_time_ms = 5000;
  ASSERT_EQ(0, proxy_->SendVideoPacket(video, sei.data(), 16, nullptr, 0));
  auto audio = std::make_shared<AudioPacket>(6);
  memset(audio->data, 0x21, 6);
  // The audio pts goes through unscaled as 1000, while the RTP stamp becomes 48000 * 1000 / 1000 =
  // 48000.
  audio->pts = 1000;
  audio->sample_rate = 48000;
  ASSERT_EQ(0, proxy_->SendAudioPacket(audio));
  auto delta = ProxyVideo(Unit(10, 0x41), 1, 80);
  delta->capture_time_ms = 5040;
  // Shows up as SDK codec 4, where the default gives 3.
  delta->codec = VideoPacket::kCodecH265;
  delta->picture_id = 0x7fff;
  delta->temporal_layer = 3;
  delta->reference_picture_delta = 2;
  ASSERT_EQ(0, proxy_->SendVideoPacket(delta, nullptr, 0, nullptr, 0));

  // A malformed frame is refused whole, never sent in part.
  auto bad = ProxyVideo(Cat(Unit(10, 0x65), {0, 0, 0, 0, 0x41}), 1, 120);
  // The first unit is whole; the zero length at offset 14 condemns the frame. 14 + 5 bytes make
  // the size of 19 in the log line.
  EXPECT_EQ(-1, proxy_->SendVideoPacket(bad, nullptr, 0, nullptr, 0));
  EXPECT_EQ(1, proxy_->refused_frames());
  EXPECT_EQ(1, log.Count("video frame refused, malformed length prefix, "
                         "pts=120 size=19 refused=1"));
  // Sending goes on after a refusal. This frame must be the fourth to arrive: had the bad one gone
  // out, its pts of 120 * 90 would stand at index 3.
  auto last = ProxyVideo(Unit(10, 0x41), 1, 160);
  ASSERT_EQ(0, proxy_->SendVideoPacket(last, nullptr, 0, nullptr, 0));

  const auto frames = Frames(4);
  ASSERT_EQ(4u, frames.size());
  EXPECT_EQ(160 * 90, frames[3].pts);
  const WrittenFrame& v = frames[0];
  EXPECT_TRUE(v.video);
  EXPECT_EQ("duv video", v.label);
  std::vector<uint8_t> want =
      Cat(Cat(Unit(12, 0x06), Unit(10, 0x65)), Unit(20, 0x41));
  // The SEI comes first, so the frame's units start at 16 and 16 + 14 = 30. The lengths are below
  // 256, so three prefix bytes are already 0 and setting the last one to 1 completes the start
  // code.
  for (size_t at : {0, 16, 30})
    want[at + 3] = 1;
  EXPECT_EQ(want, v.bytes);
  EXPECT_EQ((std::vector<int64_t>{3, 3600, 3600, 5}),
            (std::vector<int64_t>{v.codec, v.pts, v.dts, v.frame_type}));
  // The capture time, the source of the RTP clock, on key and delta frames.
  // On the RTP module's clock (±1 ms: the two clocks are read apart).
  EXPECT_NEAR(NetworkProxy::ModuleClockMs(5000), v.time_ms, 1);
  EXPECT_NEAR(NetworkProxy::ModuleClockMs(5040), frames[2].time_ms, 1);
  const WrittenFrame& a = frames[1];
  EXPECT_FALSE(a.video);
  EXPECT_EQ("duv audio", a.label);
  EXPECT_EQ((std::vector<int64_t>{1006, 1000, 1000, 48000}),
            (std::vector<int64_t>{a.codec, a.pts, a.dts, a.rtp_timestamp}));
  // Audio payload passes unchanged; it has no prefixes to rewrite.
  EXPECT_EQ(std::vector<uint8_t>(6, 0x21), a.bytes);
  // The pts is 80 ms * 90 = 7200, and packet type 1 becomes frame type 0, where type 5 above
  // stayed 5.
  EXPECT_EQ((std::vector<int64_t>{4, 7200, 0}),
            (std::vector<int64_t>{frames[2].codec, frames[2].pts,
                                  frames[2].frame_type}));
  // The encoder's figures reach the engine; a packet without them keeps 0.
  EXPECT_EQ(
      (std::vector<int32_t>{0x7fff, 3, 2}),
      (std::vector<int32_t>{frames[2].picture_id, frames[2].temporal_index,
                            frames[2].ref_picture_delta}));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 0}),
            (std::vector<int32_t>{v.picture_id, v.temporal_index,
                                  v.ref_picture_delta}));
}

// AAC frames hold 1024 samples: the RTP clock advances by exactly that
// although the push's ms timeline rounds each step to 21 or 22 ms, and it
// takes the timeline again where a frame is missing. The capture time
// reaches the module on its clock.
TEST_F(NetworkProxyTest, AudioRtpTimeAdvancesBySamples) {
  Published();
  // pts (ms) of frames 0..4, then frame 6 (frame 5 lost upstream).
  const int64_t kPts[] = {0, 21, 42, 64, 85, 128};
  for (int64_t pts : kPts) {
    auto audio = std::make_shared<AudioPacket>(4);
    memset(audio->data, 0x21, 4);
    audio->packet_type = kPacketAudio | kPacketKey;
    audio->pts = pts;
    audio->sample_rate = 48000;
    // The second argument is the capture time in microseconds; 7000000 + pts * 1000 is the 7000 +
    // pts milliseconds expected below.
    ASSERT_EQ(0, proxy_->SendAudioPacket(audio, 7000000 + pts * 1000));
  }
  const auto frames = Frames(6);
  ASSERT_EQ(6u, frames.size());
  // Converting each pts would give 21 * 48 = 1008 for the second frame instead of 1024. The step
  // from 85 to 128 ms spans two frames, so the last stamp is 128 * 48 = 6144.
  const int64_t kStamps[] = {0, 1024, 2048, 3072, 4096, 6144};
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kStamps[i], frames[i].rtp_timestamp);
    EXPECT_NEAR(NetworkProxy::ModuleClockMs(7000 + kPts[i]), frames[i].time_ms,
                1);
  }
}

TEST_F(NetworkProxyTest, ResultsAndMediaEventsFollowTheEventTable) {
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  // A success naming another stream: the proxy adopts it.
  zephnet::StreamResult result;
  result.trace_id = "client";
  result.stream.trace_id = "server";
  result.stream.stream_id = 2;
  // Called on the test's own thread without Init, so the checks here need no waiting.
  proxy_->OnPublishResult(result, 0);
  EXPECT_EQ(2, proxy_->stream_id());
  EXPECT_EQ(1,
            log.Count("Stream id is error, last stream_id=-1, OnPublish result "
                      "stream_id=2"));
  // A failed result is reported under the same tag as a success, which makes two publish reports
  // below.
  proxy_->OnPublishResult(result, -8);
  zephnet::StreamIdResult gone;
  proxy_->OnUnPublishResult(gone, 0);
  EXPECT_EQ(-1, proxy_->stream_id());
  EXPECT_EQ(2, ReportCount("kNetEventPublish"));
  EXPECT_EQ(1, ReportCount("kNetEventUnPublish"));
  callback_.Clear();

  struct Case {
    int32_t code;
    const char* call;  // "" for none
    const char* tag;   // reported tag, "" for none
  };
  // Callback and report are independent: 23 calls the plugin without a report, 22 is reported
  // without a call, and 40 does neither.
  const Case kCases[] = {
      {7, "", "KNetEventFirstAudioRtpPub"},
      {10, "", "KNetEventFirstAudioFramePub"},
      {21, "lost 21", "KNetEventIpSwitch"},
      {23, "lost 23", ""},
      {24, "lost 24", "KNetEventConnectBroken"},
      {28, "recovered", ""},
      {39, "dns", "kNetEventDnsFailed"},
      {22, "", "KNetEventConnected"},
      {40, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // Reports are never cleared, so the count before the event tells whether it added one.
    const int reports = static_cast<int>(Reports().size());
    callback_.Clear();
    zephnet::NetEventBase event(c.code);
    proxy_->OnMediaEvents(&event);
    EXPECT_EQ(
        *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{},
        callback_.calls());
    ASSERT_EQ(reports + (*c.tag ? 1 : 0), static_cast<int>(Reports().size()));
    if (*c.tag) {
      const std::string last = Reports().back();
      EXPECT_EQ(0u, last.find(std::string(c.tag) + " {"));
      EXPECT_NE(std::string::npos, last.find("\"netsdk\""));
    }
  }
  // 22 and 40 are not handled: an error line each; 22 is still reported.
  EXPECT_EQ(1, log.Count("event is error event=22"));
  EXPECT_EQ(1, log.Count("event is error event=40"));

  callback_.Clear();
  zephnet::VideoEncodingStatusStrategy bitrate;
  bitrate.bitrate = 640000;
  proxy_->OnMediaEvents(&bitrate);
  zephnet::VideoEncodingEventStrategy key;
  key.key_frame = 1;
  proxy_->OnMediaEvents(&key);
  // A key_frame of 0 asks for nothing, so the list below holds a single "key".
  key.key_frame = 0;
  proxy_->OnMediaEvents(&key);
  EXPECT_EQ((std::vector<std::string>{"bitrate 640000", "key"}),
            callback_.calls());
}

// A failed publish and a server that answers "nothing here" reach the
// plugin with their cause in words: where, and what was (not) heard.
TEST_F(NetworkProxyTest, FailuresAndUnreachableServersSayWhy) {
  zephnet::StreamResult timed_out;
  timed_out.server = "127.0.0.1:1106";
  // Milliseconds; the message gives them in whole seconds, 30002 as 30.
  timed_out.status.sct = 30002;
  proxy_->OnPublishResult(timed_out, -4);
  zephnet::StreamResult refused;
  proxy_->OnPublishResult(refused, -8);
  // A code without wording of its own gets the general sentence with the number in it.
  proxy_->OnPublishResult(refused, -12);
  EXPECT_EQ((std::vector<std::string>{
                "failure -4 no answer from 127.0.0.1:1106 in 30 s",
                "failure -8 the server refused the publish",
                "failure -12 the publish to the server failed (code -12)"}),
            callback_.calls());

  struct Case {
    int32_t err;
    const char* call;  // "" for none
  };
  // The error number selects the words in parentheses; address and port come from the event.
  const Case kCases[] = {
      {ECONNREFUSED,
       "unreachable no answer from 127.0.0.1:1106 (port unreachable, nothing "
       "listens there)"},
      {EHOSTUNREACH,
       "unreachable no answer from 127.0.0.1:1106 (host "
       "unreachable)"},
      {ENETUNREACH,
       "unreachable no answer from 127.0.0.1:1106 (network "
       "unreachable)"},
      {ENOBUFS, ""},  // a full send buffer says nothing of the server
      {0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    callback_.Clear();
    zephnet::TransportEvent event(zephnet::kNetEventTransportError);
    event.server_addr = "127.0.0.1";
    event.server_port = 1106;
    event.err_no = c.err;
    proxy_->OnMediaEvents(&event);
    EXPECT_EQ(
        *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{},
        callback_.calls());
  }
  // Silence on the link shares the code and is no answer from anyone.
  callback_.Clear();
  zephnet::TransportNotRecvDataEvent silence;
  proxy_->OnMediaEvents(&silence);
  EXPECT_TRUE(callback_.calls().empty());
}

TEST_F(NetworkProxyTest, CaptureDelayAveragesOverManyFramesPerInterval) {
  Published();
  // 300 frames in one interval: more than an 8-bit count holds.
  for (int i = 0; i < 300; ++i) {
    auto p = ProxyVideo(Unit(10, 0x41), 1, 40 * i);
    p->capture_time_ms = 1000 + i;
    // Delays alternate between 10 and 30 ms, 150 frames of each: 6000 / 300 = 20. A count kept in
    // 8 bits would wrap to 44 and give 136.
    p->input_time_ms = 1000 + i + (i % 2 ? 30 : 10);
    ASSERT_EQ(0, proxy_->SendVideoPacket(p, nullptr, 0, nullptr, 0));
  }
  zephnet::NetStats stats;
  callback_.Clear();
  // Sent without waiting for the frames to arrive: a frame's delay has to be counted by the time
  // SendVideoPacket returns.
  proxy_->OnMediaEvents(&stats);
  // The sums are cleared: an interval without frames averages to 0.
  proxy_->OnMediaEvents(&stats);
  EXPECT_EQ((std::vector<std::string>{"stats 20", "stats 0"}),
            callback_.calls());
  // An interval without frames is reported too.
  EXPECT_EQ(2, ReportCount("kNetEventStats"));
}

}  // namespace test_network_proxy
}  // namespace avcore
