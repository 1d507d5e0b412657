// Faults in the middle of a push, through a relay in front of nginx with
// the rtmp module: the RTMP output fed with H.264 and AAC frames that
// ffmpeg made at the push's size, rate and bitrate, paced in real time.
// The relay breaks the first connection a few seconds in; later ones pass.
//
// A dead link and a server that stops reading must be noticed within the
// send time-out and a second (3000 ms by default), whatever the kernel's
// buffers take, then the link is reported lost and the push reconnects. A
// pause shorter than the time-out loses nothing; a reset and garbage from
// the server end in a reconnect or go unnoticed, never in a hang. While the
// link is dark, the output's figures show nothing leaving. Every recording
// decodes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "testing/fault_relay.h"
#include "testing/flv_frames.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avcore {
namespace {

using Clock = std::chrono::steady_clock;
using Fault = test::FaultRelay::Fault;
using FarSide = test::FaultRelay::FarSide;

// The push configuration's data send time-out.
constexpr int kSendTimeoutMs = 3000;
constexpr int kMediaSeconds = 2;

struct Size {
  int width, height, fps, kbps;
};
constexpr Size kDefault = {544, 960, 20, 1000};
constexpr Size kLarge = {720, 1280, 30, 2500};

struct FaultCase {
  const char* name;
  Fault fault;
  Size size;
  // A dark link lifted after this long (no reconnection then); 0: for
  // good.
  int pause_ms;
  // A second fault on the same connection a second after the first.
  Fault then = Fault::kNone;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// What ffmpeg made for a size, once per size for the whole run.
const std::vector<test::FlvFrame>& Media(const Size& s) {
  static std::mutex mutex;
  static std::map<int, std::vector<test::FlvFrame>> made;
  static test::ScopedTempDir* folder = new test::ScopedTempDir();
  std::lock_guard<std::mutex> lock(mutex);
  auto& frames = made[s.width];
  if (!frames.empty())
    return frames;
  const std::string flv =
      folder->path() + "/" + std::to_string(s.width) + ".flv";
  const std::string rate = std::to_string(s.kbps) + "k";
  int code = -1;
  std::string err;
  // Noise keeps the encoder at its rate, as a camera's picture does.
  test::RunProgram({"ffmpeg",
                    "-v",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=" + std::to_string(s.width) + "x" +
                        std::to_string(s.height) + ":rate=" +
                        std::to_string(s.fps) + ",noise=alls=20:allf=t",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=44100",
                    "-t",
                    std::to_string(kMediaSeconds),
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-bf",
                    "0",
                    "-b:v",
                    rate,
                    "-minrate",
                    rate,
                    "-maxrate",
                    rate,
                    "-bufsize",
                    rate,
                    "-g",
                    std::to_string(s.fps),
                    "-c:a",
                    "aac",
                    "-b:a",
                    "64k",
                    "-f",
                    "flv",
                    flv},
                   &code, &err);
  if (code != 0 || !test::ReadFlvFrames(flv, &frames)) {
    ADD_FAILURE() << "ffmpeg could not make the media: " << err;
    frames.clear();
  }
  return frames;
}

class LinkFaultPipelineTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { Begin(test::NginxRtmpOptions(), FarSide::kClosed); }

  void Begin(const test::NginxRtmpOptions& options, FarSide far) {
    TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
    TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
    server_ = test::NginxRtmp::Start(test::NginxRtmp::Listen::kIPv4, options);
    ASSERT_TRUE(server_) << "nginx did not start";
    relay_ = test::FaultRelay::Start(server_->port(), far);
    ASSERT_TRUE(relay_);
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      uint64_t code = 0;
      if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get()))
        code = static_cast<uint64_t>(e->event_id);
      else if (auto* x = dynamic_cast<ExEventMsg*>(msg.get()))
        code = x->event_id;
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({code, Clock::now()});
      return 0;
    });
    pusher_ = std::make_shared<RtmpPusherPlugin>(&core_, 12,
                                                 "FMLE/3.0 (compatible; tavo)");
    ASSERT_EQ(0, pusher_->PluginInterface::Init());
    PusherInitReq req;
    req.send_timeout_ms = kSendTimeoutMs;
    req.connect_retry_count = 5;
    req.reconnect_interval_ms = 1000;
    ASSERT_EQ(0, pusher_->Init(req));
    ASSERT_EQ(0, pusher_->Start("rtmp://127.0.0.1:" +
                                std::to_string(relay_->port()) + "/live/s"));
  }

  void TearDown() override {
    if (!pusher_)
      return;
    pusher_->StopWorking();
    pusher_->Reset();
    pusher_->Uninit();
    pusher_->UnInit();
    core_.UnlinkAll();
  }

  // Hands the media's frames over in real time for `ms`, or until `until`
  // holds, looping the media with time stamps that keep going.
  void Feed(const std::vector<test::FlvFrame>& media,
            int ms,
            const std::function<bool()>& until = nullptr) {
    // Each stream goes on a frame after its last one.
    int64_t loop_ms = 0;
    for (const test::FlvFrame& f : media)
      loop_ms = std::max(loop_ms, f.ts_ms + (f.video ? 50 : 24));
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && !(until && until())) {
      const test::FlvFrame& f = media[next_ % media.size()];
      const int64_t ts_ms =
          f.ts_ms + static_cast<int64_t>(next_ / media.size()) * loop_ms;
      ++next_;
      // The configuration goes once, at the start.
      if (!f.video && f.type == 10 && next_ > media.size())
        continue;
      const auto due = started_ + std::chrono::milliseconds(ts_ms);
      std::this_thread::sleep_until(due);
      std::shared_ptr<Packet> p;
      if (f.video) {
        auto v = std::make_shared<VideoPacket>(static_cast<int>(f.data.size()));
        v->packet_type = f.type == 5 ? kVideoPacketKey : kVideoPacketDelta;
        v->cts = f.cts_ms;
        ++videos_;
        p = v;
      } else {
        if (f.type != 10)
          ++audios_;
        p = std::make_shared<AudioPacket>(static_cast<int>(f.data.size()));
        p->packet_type = f.type == 10 ? kPacketAudio | kPacketConfig
                                      : kPacketAudio | kPacketKey;
      }
      std::copy(f.data.begin(), f.data.end(), p->data);
      // Microseconds since the epoch of the media, as the encoders stamp.
      p->pts = p->dts = (int64_t{1} << 40) + ts_ms * 1000;
      // The output's queue refuses frames while a blocked send or a
      // reconnection holds it long enough to fill it.
      if (core_.SendData(pusher_, p) != 0)
        ++refused_;
    }
  }

  // Milliseconds from `since` to the first `code`, or -1.
  int64_t MsTo(uint64_t code, Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [c, at] : events_) {
      if (c == code)
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - since)
            .count();
    }
    return -1;
  }
  int Count(uint64_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(),
                      [&](const auto& e) { return e.first == code; }));
  }
  std::vector<uint64_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> codes;
    for (const auto& e : events_)
      codes.push_back(e.first);
    return codes;
  }
  // Waits until the output has sent everything it holds.
  void Settle() {
    for (int spins = 0; spins < 2000; ++spins) {
      bool idle = false;
      pusher_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
        idle = pusher_->context()->mVideoQueue.empty() &&
               pusher_->context()->mAudioQueue.empty();
      });
      if (idle && pusher_->GetTaskQueue()->PendingDataTasks() == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<test::NginxRtmp> server_;
  std::unique_ptr<test::FaultRelay> relay_;
  MicroCoreHandler core_;
  std::shared_ptr<RtmpPusherPlugin> pusher_;
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, Clock::time_point>> events_;
  size_t next_ = 0;
  int64_t videos_ = 0;
  int64_t audios_ = 0;
  int64_t refused_ = 0;
  Clock::time_point started_ = Clock::now();
};

TEST_P(LinkFaultPipelineTest, NoticedInTimeAndRecovered) {
  const FaultCase& c = GetParam();
  const std::vector<test::FlvFrame>& media = Media(c.size);
  ASSERT_FALSE(media.empty());
  const RtmpPusherContext& ctx = *pusher_->context();
  started_ = Clock::now();

  Feed(media, 2000);
  const UploadFigures before = pusher_->Upload(1000000);
  const int64_t drops_before = ctx.mVideoDropCount + ctx.mAudioDropCount;
  EXPECT_GT(before.video_upload_kbps, c.size.kbps / 2);
  auto fault_at = Clock::now();
  relay_->Inject(c.fault);
  if (c.then != Fault::kNone) {
    Feed(media, 1000);
    fault_at = Clock::now();
    relay_->Inject(c.then);
  }

  if (c.pause_ms > 0) {
    Feed(media, c.pause_ms);
    relay_->Lift();
    Feed(media, 1500);
    Settle();
  } else {
    // Two seconds in, within the time-out: nothing has left since the
    // fault, so the output shows no rate (the frames wait).
    if (!(c.fault == Fault::kReset || c.then == Fault::kReset)) {
      Feed(media, 2000);
      const UploadFigures dark = pusher_->Upload(1000000);
      EXPECT_EQ(0, dark.video_upload_kbps);
      EXPECT_GE(dark.video_packets_in_buffer,
                before.video_packets_in_buffer + c.size.fps);
      // What the relay and its socket had taken in when the link died.
      EXPECT_LT(dark.uploaded_bytes - before.uploaded_bytes, 256 * 1024);
      RecordProperty(
          "dark_uploaded_bytes",
          std::to_string(dark.uploaded_bytes - before.uploaded_bytes));
    }
    Feed(media, kSendTimeoutMs + 4000,
         [&] { return Count(kRtmpEventLinkLost) > 0; });
    // The first recording is complete once the server let the connection
    // go; the new publish overwrites it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string first = server_->folder() + "/first.flv";
    std::filesystem::copy_file(server_->Recording("s"), first);
    EXPECT_EQ("", test::DecodeErrors(first));
    Feed(media, 5000, [&] { return Count(kRtmpEventReconnectSuccess) > 0; });
    Feed(media, 1200);
  }
  const UploadFigures after = pusher_->Upload(1000000);
  const int64_t drops = ctx.mVideoDropCount + ctx.mAudioDropCount;
  ASSERT_EQ(0, pusher_->Reset());
  server_->Stop();

  const int64_t lost_ms = MsTo(kRtmpEventLinkLost, fault_at);
  RecordProperty("link_lost_after_ms", std::to_string(lost_ms));
  printf("%s: link lost %lld ms after the fault, %lld frames dropped\n", c.name,
         static_cast<long long>(lost_ms),
         static_cast<long long>(drops - drops_before));
  const std::vector<uint64_t> codes = Codes();
  const bool reset = c.fault == Fault::kReset || c.then == Fault::kReset;
  if (c.pause_ms == 0) {
    ASSERT_GE(lost_ms, 0) << ::testing::PrintToString(codes);
    EXPECT_LE(lost_ms, reset ? 1000 : kSendTimeoutMs + 1000);
    EXPECT_EQ(1, Count(kRtmpEventLinkLost));
    EXPECT_EQ(1, Count(kRtmpEventReconnectStart));
    EXPECT_EQ(1, Count(kRtmpEventReconnectSuccess)) << server_->ErrorLog();
    EXPECT_GT(MsTo(kRtmpEventReconnectStart, fault_at), lost_ms - 1);
    EXPECT_EQ(0, Count(kRtmpErrReconnectFail));
    EXPECT_EQ(2, relay_->connections());
    // The frames that never left, in the socket or queued, counted dropped.
    EXPECT_GT(drops, drops_before);
    // Sending again after the reconnection.
    EXPECT_GT(after.video_upload_kbps, 0);
  } else {
    EXPECT_EQ(-1, lost_ms) << ::testing::PrintToString(codes);
    EXPECT_EQ(0, Count(kRtmpEventReconnectStart));
    EXPECT_EQ(1, relay_->connections());
  }
  if (c.pause_ms > 0) {
    // Nothing lost: every frame handed over is in the recording.
    EXPECT_EQ(0, refused_);
    EXPECT_EQ(drops_before, drops);
    EXPECT_EQ(videos_,
              static_cast<int64_t>(
                  test::ProbePackets(server_->Recording("s"), "v").size()));
  }
  EXPECT_EQ("", test::DecodeErrors(server_->Recording("s")));
}

const FaultCase kFaultCases[] = {
    {"DarkLink544", Fault::kDark, kDefault, 0},
    {"DarkLink720", Fault::kDark, kLarge, 0},
    {"StoppedReader544", Fault::kStoppedReader, kDefault, 0},
    {"StoppedReader720", Fault::kStoppedReader, kLarge, 0},
    {"TwoSecondPause720", Fault::kDark, kLarge, 2000},
    // Garbage goes unread while publishing; the reset is noticed at once.
    {"GarbageThenReset", Fault::kGarbage, kDefault, 0, Fault::kReset},
};

INSTANTIATE_TEST_SUITE_P(Faults,
                         LinkFaultPipelineTest,
                         ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The same faults over a network that leaves the server's side of the dead
// connection open, against nginx configured as users run it (idle
// publishers dropped): the server holds the dead publisher and refuses the
// new publish until its own time-out lets the old one go. Each refusal
// fails its attempt at once and the waits back off, so a later attempt
// reaches the server once it has let go, well within the attempts the push
// allows (5 from 1000 ms). 20 s with a 5 s drop here; TAVO_RECOVERY_SECONDS=40
// (scripts/soak.sh) runs 40 s with the 10 s drop users typically set.
class HeldDeadSessionPipelineTest : public LinkFaultPipelineTest {
 protected:
  void SetUp() override {
    if (const char* env = getenv("TAVO_RECOVERY_SECONDS"))
      seconds_ = std::max(20, atoi(env));
    test::NginxRtmpOptions options;
    options.drop_idle_publisher_s = seconds_ / 4;
    options.record_unique = true;
    Begin(options, FarSide::kHeld);
  }
  int seconds_ = 20;
};

TEST_P(HeldDeadSessionPipelineTest, PushContinuesOnANewConnection) {
  const FaultCase& c = GetParam();
  const std::vector<test::FlvFrame>& media = Media(c.size);
  ASSERT_FALSE(media.empty());
  const RtmpPusherContext& ctx = *pusher_->context();
  const int drop_s = seconds_ / 4;
  started_ = Clock::now();

  Feed(media, 3000);
  const auto fault_at = Clock::now();
  relay_->Inject(c.fault);
  // Up to the end of the push: the server lets the dead publisher go
  // `drop_s` after the fault, the next attempt after that gets through.
  Feed(media, seconds_ * 1000 - 3000);
  const int64_t drops = ctx.mVideoDropCount + ctx.mAudioDropCount;
  const int attempts = ctx.mReconnectAttemptCount.load();
  const UploadFigures after = pusher_->Upload(1000000);
  ASSERT_EQ(0, pusher_->Reset());
  server_->Stop();

  const std::vector<uint64_t> codes = Codes();
  const int64_t lost_ms = MsTo(kRtmpEventLinkLost, fault_at);
  const int64_t back_ms = MsTo(kRtmpEventReconnectSuccess, fault_at);
  printf(
      "%s: lost after %lld ms, back after %lld ms (server drop %d s), "
      "%d attempts, %d connections, %lld frames dropped\n",
      c.name, static_cast<long long>(lost_ms), static_cast<long long>(back_ms),
      drop_s, attempts, relay_->connections(), static_cast<long long>(drops));
  RecordProperty("back_after_ms", std::to_string(back_ms));
  RecordProperty("reconnect_attempts", attempts);
  ASSERT_GE(lost_ms, 0) << ::testing::PrintToString(codes);
  EXPECT_LE(lost_ms, kSendTimeoutMs + 1000);
  EXPECT_EQ(1, Count(kRtmpEventReconnectStart));
  EXPECT_EQ(1, Count(kRtmpEventReconnectSuccess))
      << ::testing::PrintToString(codes) << server_->ErrorLog();
  EXPECT_EQ(0, Count(kRtmpErrReconnectFail));
  // Back once the server let go (not before: it held the dead publisher),
  // and soon after.
  EXPECT_GE(back_ms, drop_s * 1000 - 500);
  EXPECT_LE(back_ms, drop_s * 1000 + 10000);
  EXPECT_EQ(1, relay_->server_drops()) << "the server dropped the dead one";
  EXPECT_GT(after.video_upload_kbps, 0);
  // What never left is counted, not lost silently.
  EXPECT_GT(drops, 0);
  // A refused publish leaves an empty recording behind;
  // every recording with media in it must decode.
  std::vector<std::string> recordings;
  std::string sizes;
  for (const std::string& file : server_->Recordings()) {
    const auto size = std::filesystem::file_size(file);
    sizes += std::to_string(size) + " ";
    if (size > 13)
      recordings.push_back(file);
  }
  printf("recording sizes: %s\n", sizes.c_str());
  ASSERT_GE(recordings.size(), 2u) << sizes;
  int64_t recorded_video = 0, recorded_audio = 0;
  for (const std::string& file : recordings) {
    SCOPED_TRACE(file);
    EXPECT_EQ("", test::DecodeErrors(file));
    recorded_video +=
        static_cast<int64_t>(test::ProbePackets(file, "v").size());
    recorded_audio +=
        static_cast<int64_t>(test::ProbePackets(file, "a").size());
  }
  // What the output reports as never sent is what the recordings lack:
  // frames refused while the send blocked or the push reconnected, those
  // queued or in the dead socket, and their duration (20 fps; 1024 samples
  // at 44.1 kHz).
  const int64_t missing_video = videos_ - recorded_video;
  const int64_t missing_audio = audios_ - recorded_audio;
  const int64_t missing_ms = missing_video * 1000 / c.size.fps;
  const int64_t missing_audio_ms = missing_audio * 1024 * 1000 / 44100;
  const UploadFigures end = pusher_->Upload(1000000);
  printf(
      "outage %lld ms: missing %lld video frames (%lld ms), %lld audio "
      "packets (%lld ms); reported %lld (%lld ms), %lld (%lld ms)\n",
      static_cast<long long>(back_ms), static_cast<long long>(missing_video),
      static_cast<long long>(missing_ms), static_cast<long long>(missing_audio),
      static_cast<long long>(missing_audio_ms),
      static_cast<long long>(ctx.mVideoDropCount.load()),
      static_cast<long long>(end.dropped_video_duration),
      static_cast<long long>(ctx.mAudioDropCount.load()),
      static_cast<long long>(end.dropped_audio_duration));
  RecordProperty("missing_video_ms", std::to_string(missing_ms));
  RecordProperty("reported_video_ms",
                 std::to_string(end.dropped_video_duration));
  ASSERT_GT(missing_video, 0);
  EXPECT_NEAR(missing_video, ctx.mVideoDropCount.load(), missing_video / 10);
  EXPECT_NEAR(missing_ms, end.dropped_video_duration, missing_ms / 10);
  EXPECT_NEAR(missing_audio, ctx.mAudioDropCount.load(), missing_audio / 10);
  EXPECT_NEAR(missing_audio_ms, end.dropped_audio_duration,
              missing_audio_ms / 10);
}

const FaultCase kHeldCases[] = {
    {"DarkLink", Fault::kDark, kDefault, 0},
    {"StoppedReader", Fault::kStoppedReader, kDefault, 0},
};

INSTANTIATE_TEST_SUITE_P(Faults,
                         HeldDeadSessionPipelineTest,
                         ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace avcore
