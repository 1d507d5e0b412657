// The video half of the push pipeline against a real server: test-pattern
// frames -> video encoder plugin (the hardware encoder's stand-in) -> RTMP
// pusher plugin -> nginx with the rtmp module, recording. ffprobe and
// ffmpeg check the recording; the pattern's frame numbers show any loss.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "core/duv_video_frame.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/synthetic_picture.h"
#include "plugins/video_encoder_plugin.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/throttle_proxy.h"

namespace avcore {
namespace {

// Both sides are even, as the half-size chroma planes need, and 20 frames a second make a frame
// interval of exactly 50 ms.
constexpr int kRtmpPushW = 272;
constexpr int kRtmpPushH = 480;
constexpr int kRtmpPushFps = 20;
constexpr int kGop = 40;  // key frames every 2 s

// Frame `index` of the test pattern as an I420 pipeline frame.
std::shared_ptr<duv::VideoFrame> RtmpPushPatternFrame(uint32_t index) {
  // NV12 needs 272 * 480 = 130560 luma bytes and half as many for chroma. A chroma row holds 136
  // U/V pairs, so it has the same 272-byte stride as a luma row.
  std::vector<uint8_t> y(kRtmpPushW * kRtmpPushH);
  std::vector<uint8_t> uv(kRtmpPushW * kRtmpPushH / 2);
  platform::RenderSyntheticPictureNV12(index, kRtmpPushFps, kRtmpPushW,
                                       kRtmpPushH, y.data(), kRtmpPushW,
                                       uv.data(), kRtmpPushW);
  const int32_t strides[4] = {kRtmpPushW, kRtmpPushW / 2, kRtmpPushW / 2, 0};
  // Time stamps start at 1000000 and step by 50000, so frame 40 gets 3000000, two seconds later in
  // microseconds. The index is widened first because a 32-bit product would wrap from frame 4295
  // on.
  auto frame = std::make_shared<duv::VideoFrame>(
      kRtmpPushW, kRtmpPushH, strides, kImageFormatI420,
      int64_t{1000000} + int64_t{index} * 1000000 / kRtmpPushFps, 0);
  // The planes lie back to back without row padding, matching the strides above: U starts at byte
  // 130560 and V at 163200.
  uint8_t* u = frame->data + kRtmpPushW * kRtmpPushH;
  uint8_t* v = u + kRtmpPushW * kRtmpPushH / 4;
  memcpy(frame->data, y.data(), y.size());
  // Splits the interleaved chroma: pair i sits at uv[2i] and uv[2i + 1], for 32640 pairs in all.
  for (int i = 0; i < kRtmpPushW * kRtmpPushH / 4; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
  return frame;
}

// Each test gets its own server and a linked, already pushing encoder and pusher. A test sends
// numbered frames, lets them drain, releases the encoder, resets the pusher and stops the server
// before it reads the recording.
class RtmpPushPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
    TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
    server_ = test::NginxRtmp::Start();
    ASSERT_TRUE(server_) << "nginx did not start";

    // One message adds at most one code, whichever of the two types carries it. Tests read the
    // list while the pipeline runs, hence the lock here and in Count and Codes.
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get()))
        codes_.push_back(static_cast<uint64_t>(e->event_id));
      else if (auto* x = dynamic_cast<ExEventMsg*>(msg.get()))
        codes_.push_back(x->event_id);
      return 0;
    });
    encoder_ = std::make_shared<VideoEncoderPlugin>(&core_, 5);
    pusher_ = std::make_shared<RtmpPusherPlugin>(&core_, 12,
                                                 "FMLE/3.0 (compatible; tavo)");
    ASSERT_EQ(0, encoder_->Init());
    // The qualified name selects the base class's Init without arguments; the pusher's own
    // Init(req) follows once the plugins are linked.
    ASSERT_EQ(0, pusher_->PluginInterface::Init());
    // This is the id the encoder was constructed with above; the two must stay equal.
    pusher_->SetTargetPluginId(5);
    ASSERT_EQ(0, core_.LinkSourceDest(encoder_, pusher_, nullptr));

    VideoEncoderInitConfig config;
    config.width = kRtmpPushW;
    config.height = kRtmpPushH;
    config.fps = kRtmpPushFps;
    config.gop_frames = kGop;
    config.bitrate_kbps = 800;
    config.max_bitrate_kbps = 1000;
    ASSERT_EQ(0, encoder_->InitEnc(config));
    PusherInitReq req;
    req.audio_only = 0;
    // Five attempts a second apart leave room for the three-second outage in the reconnect test.
    // The give-up test lowers the count to 2.
    req.connect_retry_count = 5;
    req.reconnect_interval_ms = 1000;
    ASSERT_EQ(0, pusher_->Init(req));
    ASSERT_EQ(0, pusher_->Start(server_->Url("p")));
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp ended early, for example because nginx did not start,
    // and then there are no plugins to shut down.
    if (!encoder_)
      return;
    // The encoder goes first, so that frames it completes on release still find a working pusher.
    // Tests that have already released it come through here a second time, so the result is not
    // checked.
    encoder_->UnInitEnc();
    pusher_->StopWorking();
    pusher_->Reset();
    pusher_->Uninit();
    encoder_->UnInit();
    pusher_->UnInit();
    core_.UnlinkAll();
  }

  // Sends frames first..first+count-1 as fast as the encoder takes them
  // (a short backlog, never the queue's limit).
  void Push(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) {
      // Waits about 1 ms per turn, so after some five seconds the frame is sent even if the
      // backlog has not shrunk.
      for (int spins = 0;
           encoder_->GetTaskQueue()->PendingDataTasks() > 3 && spins < 5000;
           ++spins) {
        rtc::Event(false, false).Wait(1);
      }
      // A fatal failure here leaves only Push; the calling test carries on with its next line.
      ASSERT_EQ(0, core_.SendData(encoder_, RtmpPushPatternFrame(i)));
    }
  }

  // Real-time frames for `ms` (an outage lasts in real time), or until
  // `code` has been reported.
  uint32_t PushPaced(uint32_t first,
                     int ms,
                     uint64_t code = 0,
                     int interval_ms = 1000 / kRtmpPushFps) {
    // 3000 ms at the default 50 ms gives 60 frames. The interval must not be 0, which a frame rate
    // above 1000 would make it.
    const uint32_t count = static_cast<uint32_t>(ms / interval_ms);
    uint32_t i = first;
    // Code 0 means no early end. Count covers everything since SetUp, so a code reported before
    // the call ends the loop without sending a frame.
    for (; i < first + count && !(code && Count(code) > 0); ++i) {
      EXPECT_EQ(0, core_.SendData(encoder_, RtmpPushPatternFrame(i)));
      rtc::Event(false, false).Wait(interval_ms);
    }
    // The first number not sent, which the caller passes on so that the pattern's numbering
    // continues without a hole.
    return i;
  }

  // Waits until the pusher has nothing queued and the encoder is idle.
  void Settle() {
    for (int spins = 0; spins < 5000; ++spins) {
      bool idle = false;
      // The queue is looked at from the pusher's own task queue, which keeps this read from
      // overlapping with that queue's tasks. The lambda must have run by the time idle is tested
      // below.
      pusher_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
        idle = pusher_->context()->mVideoQueue.empty();
      });
      // An empty mVideoQueue is not enough: data may still wait as a task in either plugin. After
      // 5000 tries, at least ten seconds, Settle returns without reporting anything, and the
      // test's own checks have to notice.
      if (idle && encoder_->GetTaskQueue()->PendingDataTasks() == 0 &&
          pusher_->GetTaskQueue()->PendingDataTasks() == 0)
        return;
      rtc::Event(false, false).Wait(2);
    }
  }

  std::string Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream text;
    text << std::hex;
    for (uint64_t c : codes_)
      text << c << " ";
    return text.str();
  }

  int Count(uint64_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint64_t c : codes_)
      n += c == code;
    return n;
  }

  // Frame numbers read back from every decoded picture.
  std::vector<int64_t> DecodedIndices(const std::string& rec) {
    std::string err;
    const std::string raw = test::DecodeRawVideo(rec, "gray", "", &err);
    EXPECT_EQ("", err);
    std::vector<int64_t> indices;
    // Gray output has one byte per pixel, so each picture takes 130560 bytes. An incomplete
    // picture at the end is ignored.
    const size_t frame_bytes = size_t{kRtmpPushW} * kRtmpPushH;
    for (size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes) {
      indices.push_back(platform::ReadSyntheticPictureIndex(
          reinterpret_cast<const uint8_t*>(raw.data()) + at, kRtmpPushW,
          kRtmpPushW, kRtmpPushH));
    }
    return indices;
  }

  std::unique_ptr<test::NginxRtmp> server_;
  MicroCoreHandler core_;
  // Both plugins hold a plain pointer to core_, so they are declared after it and destroyed before
  // it.
  std::shared_ptr<VideoEncoderPlugin> encoder_;
  std::shared_ptr<RtmpPusherPlugin> pusher_;
  std::mutex mutex_;
  // Guarded by mutex_, in order of arrival.
  std::vector<uint64_t> codes_;
};

TEST_F(RtmpPushPipelineTest, RecordingHasConfiguredStreamAndNoGaps) {
  // A few seconds in CI; TAVO_PIPELINE_SECONDS=20 for a longer run by hand.
  const char* seconds = getenv("TAVO_PIPELINE_SECONDS");
  // Three seconds make 60 frames, numbered 0 to 59. Text that is not a number gives 0 and stops at
  // the next check.
  const int kFrames = (seconds ? atoi(seconds) : 3) * kRtmpPushFps;
  ASSERT_GT(kFrames, 0);
  Push(0, kFrames);
  Settle();
  // Releasing the encoder completes the frames it still holds.
  ASSERT_EQ(0, encoder_->UnInitEnc());
  // The frames completed by the release still have to pass through the pusher before it is reset.
  Settle();
  EXPECT_EQ(1, Count(kRtmpEventPushStarted));
  EXPECT_EQ(0, Count(kRtmpEventCongestionDrop));
  const int64_t dropped = pusher_->context()->mVideoDropCount.load();
  ASSERT_EQ(0, pusher_->Reset());
  server_->Stop();
  const std::string rec = server_->Recording("p");

  const auto streams = test::ProbeStreams(rec);
  ASSERT_EQ(1u, streams.size()) << server_->ErrorLog();
  EXPECT_EQ("h264", streams[0].codec);
  EXPECT_EQ(kRtmpPushW, streams[0].width);
  EXPECT_EQ(kRtmpPushH, streams[0].height);

  const auto packets = test::ProbePackets(rec, "v");
  ASSERT_GT(packets.size(), 1u);
  double last_dts = -1;
  std::vector<size_t> keys;
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_GT(packets[i].dts, last_dts) << "packet " << i;
    last_dts = packets[i].dts;
    if (packets[i].key)
      keys.push_back(i);
  }
  // Frame rate from the time stamps: (n - 1) frame intervals.
  const double fps = (packets.size() - 1) / (last_dts - packets[0].dts);
  EXPECT_NEAR(kRtmpPushFps, fps, kRtmpPushFps * 0.05);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(0u, keys[0]);
  for (size_t k = 1; k < keys.size(); ++k)
    EXPECT_EQ(size_t{kGop}, keys[k] - keys[k - 1]);

  EXPECT_EQ("", test::DecodeErrors(rec));

  const std::vector<int64_t> indices = DecodedIndices(rec);
  ASSERT_FALSE(indices.empty());
  EXPECT_EQ(0, indices.front());
  EXPECT_EQ(kFrames - 1, indices.back());
  // Together with the first and last number and the steps of one below, this holds only when
  // nothing was dropped.
  EXPECT_EQ(static_cast<size_t>(kFrames - dropped), indices.size());
  for (size_t i = 1; i < indices.size(); ++i)
    EXPECT_EQ(indices[i - 1] + 1, indices[i]) << "decoded frame " << i;
}

TEST_F(RtmpPushPipelineTest, ReconnectsWhenTheServerComesBack) {
  uint32_t next = 2 * kRtmpPushFps;
  Push(0, next);
  Settle();
  server_->Stop();
  const std::string rec = server_->Recording("p");
  // Moves the first connection's recording aside, so that the checks below see only what was
  // recorded after the restart.
  std::rename(rec.c_str(), (rec + ".before").c_str());
  // Sixty frames, 40 to 99, go out while no server is listening.
  next = PushPaced(next, 3000);
  ASSERT_TRUE(server_->Restart());
  // Attempts come a second apart; then two more seconds of media.
  next = PushPaced(next, 3000, kRtmpEventReconnectSuccess);
  Push(next, 2 * kRtmpPushFps);
  next += 2 * kRtmpPushFps;
  Settle();
  ASSERT_EQ(0, encoder_->UnInitEnc());
  Settle();
  EXPECT_EQ(1, Count(kRtmpEventLinkLost));
  EXPECT_EQ(1, Count(kRtmpEventReconnectStart));
  EXPECT_EQ(1, Count(kRtmpEventReconnectSuccess));
  EXPECT_EQ(0, Count(kRtmpErrReconnectFail));
  const int64_t drops_after = pusher_->context()->mVideoDropCount.load();
  ASSERT_EQ(0, pusher_->Reset());
  server_->Stop();

  const auto packets = test::ProbePackets(rec, "v");
  ASSERT_GT(packets.size(), size_t{2 * kRtmpPushFps}) << server_->ErrorLog();
  EXPECT_TRUE(packets[0].key);
  EXPECT_EQ("", test::DecodeErrors(rec));
  const std::vector<int64_t> indices = DecodedIndices(rec);
  ASSERT_FALSE(indices.empty());
  EXPECT_EQ(static_cast<int64_t>(next) - 1, indices.back());
  // The recording may begin at any frame number, since the outage's frames are lost, but from
  // there on none may be missing.
  for (size_t i = 1; i < indices.size(); ++i)
    EXPECT_EQ(indices[i - 1] + 1, indices[i]) << "decoded frame " << i;
  EXPECT_GT(drops_after, 0) << "the outage's frames were flushed";
}

TEST_F(RtmpPushPipelineTest, GivesUpWhenTheServerStaysAway) {
  // The pusher is already running, so the limit is changed on its task queue rather than from the
  // test's thread.
  pusher_->GetTaskQueue()->InvokeInternal(
      RTC_FROM_HERE, [&] { pusher_->context()->mMaxConnectRetryCount = 2; });
  Push(0, kRtmpPushFps);
  Settle();
  server_->Stop();
  const uint32_t next = PushPaced(kRtmpPushFps, 5000, kRtmpErrReconnectFail);
  EXPECT_EQ(1, Count(kRtmpErrReconnectFail));
  const int attempts = pusher_->context()->mReconnectAttemptCount.load();
  EXPECT_EQ(2, attempts);
  // Six more frames after the failure report must leave the attempt count where it was.
  PushPaced(next, 300);
  EXPECT_EQ(attempts, pusher_->context()->mReconnectAttemptCount.load());
}

TEST_F(RtmpPushPipelineTest, ThrottledLinkDropsUpToAKeyFrame) {
  // 120 kbit/s once the first 16 KiB (handshake and publish) are through.
  auto proxy = test::ThrottleProxy::Start(server_->port(), 16384);
  ASSERT_TRUE(proxy) << "the proxy did not start";
  proxy->SetRate(120000);
  // Ends the push that SetUp started directly to the server, so that the next Start can go through
  // the proxy.
  ASSERT_EQ(0, pusher_->Reset());
  pusher_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    pusher_->context()->mVideoQueueHighWater = 30;
    pusher_->context()->mVideoQueueLowWater = 10;
  });
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live/c";
  ASSERT_EQ(0, pusher_->Start(url));
  // Frames at four times real time into a 120 kbit/s uplink: the socket
  // buffers fill, sends stall and the queue passes its high-water mark.
  PushPaced(0, 15000, kRtmpEventCongestionDrop, 1000 / kRtmpPushFps / 4);
  EXPECT_GE(Count(kRtmpEventCongestionDrop), 1) << Codes();
  EXPECT_GT(pusher_->context()->mVideoDropCount.load(), 0);
  ASSERT_EQ(0, encoder_->UnInitEnc());
  ASSERT_EQ(0, pusher_->Reset());
  proxy.reset();  // what it still holds would trickle in for seconds
  server_->Stop();

  // What reached the server decodes: the drops cut whole groups.
  const std::string rec = server_->Recording("c");
  EXPECT_EQ("", test::DecodeErrors(rec));
}

}  // namespace
}  // namespace avcore
