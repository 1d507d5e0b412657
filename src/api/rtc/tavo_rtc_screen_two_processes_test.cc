// The screen input across two processes: this binary, started again with
// TAVO_SCREEN_WRITER_ROOT set, plays the broadcast extension and writes
// 1170x2532 NV12 frames (its counter drawn in luma), one malformed frame,
// audio frames and the end of the broadcast into the application group;
// the host reads them with the screen input of a push over the scripted
// engine. Each write waits for the host's acknowledgement, so every frame
// is read once and in order.
#include <libyuv.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/rtc/tavo_rtc_external_input.h"
#include "api/rtc/tavo_rtc_external_input_testing.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "api/rtc/testing/rtc_pusher_test_support.h"
#include "api/rtc/testing/rtc_test_fixture.h"
#include "base/rtc_base/logging.h"
#include "gtest/gtest.h"
#include "platform/foundation/notify_bus.h"
#include "platform/foundation/user_defaults.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace tavo::screen2p_test {

constexpr char kWriterEnv[] = "TAVO_SCREEN_WRITER_ROOT";
constexpr char kGroup[] = "group.twoprocs";
constexpr char kAck[] = "ScreenAck";
constexpr int kW = 1170;
constexpr int kH = 2532;
// Two frames show the order; TAVO_SCREEN_TWO_PROCESS_FRAMES=N runs N (by
// hand or from scripts/soak.sh: each frame costs about half a second of CPU
// under ASan, mostly the shared defaults' text file).
int GoodFrames() {
  const char* n = getenv("TAVO_SCREEN_TWO_PROCESS_FRAMES");
  return n && atoi(n) > 0 ? atoi(n) : 2;
}
constexpr int kAudioFrames = 2;

// Frame k: luma carries the counter (k * 40) plus a column ramp, so both
// order and scaling show; chroma a fixed ramp.
ZephFrame WriterFrame(int k) {
  std::vector<uint8_t> data(static_cast<size_t>(kW) * kH * 3 / 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      data[static_cast<size_t>(y) * kW + x] =
          static_cast<uint8_t>(k * 40 + x / 64);  // wraps past 6 frames
  for (size_t i = static_cast<size_t>(kW) * kH; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(64 + (i % kW) / 16);
  return ZephFrame{{"width", int64_t{kW}},
                   {"height", int64_t{kH}},
                   {"yStride", int64_t{kW}},
                   {"uvStride", int64_t{kW}},
                   {"data", std::move(data)}};
}

// What the host should hand on for frame k: NV12 → I420, scaled without
// filtering to 720x1568, by libyuv directly.
std::vector<uint8_t> ExpectedScaled(int k) {
  const ZephFrame f = WriterFrame(k);
  const auto& nv12 = std::get<std::vector<uint8_t>>(f.at("data"));
  const size_t sy = static_cast<size_t>(kW) * kH;
  std::vector<uint8_t> i420(sy * 3 / 2);
  uint8_t* u = i420.data() + sy;
  libyuv::NV12ToI420(nv12.data(), kW, nv12.data() + sy, kW, i420.data(), kW, u,
                     kW / 2, u + sy / 4, kW / 2, kW, kH);
  const int dw = 720, dh = 1568;
  const size_t dy = static_cast<size_t>(dw) * dh;
  std::vector<uint8_t> out(dy * 3 / 2);
  uint8_t* du = out.data() + dy;
  libyuv::I420Scale(i420.data(), kW, u, kW / 2, u + sy / 4, kW / 2, kW, kH,
                    out.data(), dw, du, dw / 2, du + dy / 4, dw / 2, dw, dh,
                    libyuv::kFilterNone);
  return out;
}

class Acks {
 public:
  void Add() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The extension's half; runs only when started by the host below.
TEST(ScreenTwoProcesses, WriterPlaysTheExtension) {
  const char* root = getenv(kWriterEnv);
  if (!root)
    GTEST_SKIP() << "started by ScreenTwoProcesses.HostReadsEachFrameOnce";
  ZephAppGroup::setRoot(root);
  auto group = ZephAppGroup::Open(kGroup);
  Acks acks;
  const int token = group->bus().AddObserver(kAck, [&] { acks.Add(); });
  ASSERT_GT(token, 0);
  int sent = 0;
  auto put_video = [&](const ZephFrame& f) {
    group->defaults().SetObject("VideoFrame", ZephEncodeFrame(f));
    // The host observes the key: the synchronised value is the event.
    ASSERT_TRUE(group->defaults().Synchronize());
    ASSERT_TRUE(acks.WaitFor(++sent)) << "no acknowledgement of " << sent;
  };
  for (int k = 0; k < GoodFrames(); ++k) {
    put_video(WriterFrame(k));
    if (k == 0) {  // a frame cut short on purpose
      ZephFrame bad = {{"width", int64_t{64}},
                       {"height", int64_t{48}},
                       {"yStride", int64_t{64}},
                       {"uvStride", int64_t{64}},
                       {"data", std::vector<uint8_t>(64 * 48, 1)}};
      put_video(bad);
    }
  }
  for (int a = 0; a < kAudioFrames; ++a) {
    ZephAudioFrameFile audio;
    audio.channels = 2;
    audio.sampleRate = 48000;
    audio.data.assign(1920, static_cast<uint8_t>(a + 1));
    audio.size = static_cast<int64_t>(audio.data.size());
    ASSERT_TRUE(ZephWriteAudioFrameFile(
        group->folder() + "/" + kZephAudioFrameFileName, audio));
    ASSERT_EQ(1, group->bus().Post("AudioFrameChange"));
    ASSERT_TRUE(acks.WaitFor(++sent));
  }
  group->defaults().SetObject("FinishBroadcast", int64_t{1});
  ASSERT_TRUE(group->defaults().Synchronize());
  ASSERT_TRUE(acks.WaitFor(++sent));
  group->bus().RemoveObserver(token);
}

struct HostEntries : TavoRTCExternalFrameObserver {
  HostEntries() { previous = TavoRTCSetExternalFrameObserverForTesting(this); }
  ~HostEntries() override {
    TavoRTCSetExternalFrameObserverForTesting(previous);
  }
  void OnVideoData(const uint8_t* data,
                   int width,
                   int height,
                   int size,
                   uint64_t,
                   int) override {
    std::lock_guard<std::mutex> hold(mutex);
    videos.push_back(std::vector<uint8_t>(data, data + size));
    sizes.push_back(std::to_string(width) + "x" + std::to_string(height));
  }
  void OnPCMData(const uint8_t* data, int size, int, int, uint64_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    audio.push_back(data ? std::vector<uint8_t>(data, data + size)
                         : std::vector<uint8_t>());
  }
  size_t Videos() {
    std::lock_guard<std::mutex> hold(mutex);
    return videos.size();
  }
  size_t Audios() {
    std::lock_guard<std::mutex> hold(mutex);
    return audio.size();
  }
  TavoRTCExternalFrameObserver* previous;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> videos;
  std::vector<std::string> sizes;
  std::vector<std::vector<uint8_t>> audio;
};

class DropLines : public ::rtc::LogSink {
 public:
  DropLines() : ::rtc::LogSink(2) {
    ::rtc::LogMessage::AddLogToStream(this, ::rtc::LS_WARNING);
  }
  ~DropLines() override { ::rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& m) override {
    std::lock_guard<std::mutex> hold(mutex);
    if (m.find("frame dropped") != std::string::npos)
      lines.push_back(m);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Waits (bounded) until `done` holds.
template <typename Fn>
bool WaitUntil(Fn done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ScreenTwoProcesses, HostReadsEachFrameOnce) {
  if (getenv(kWriterEnv))
    GTEST_SKIP() << "the writer's process";
  test::ScopedTempDir dir;
  ZephAppGroup::setRoot(dir.path());
  // The host: an interactive pusher pushing over the scripted engine; its
  // own input reads the group, and the end of the broadcast stops its push.
  tavo::rtc_testing::RtcPusherHarness h;
  auto config = tavo::rtc_testing::InteractiveConfig();
  config->setResolution(5);
  ASSERT_TRUE(h.Make(config));
  h.engine->SetAutoJoin(0);
  ASSERT_EQ(0, h.rtc->startPushWithURL(h.PushURL()));
  h.AdvanceMs(10);
  ASSERT_TRUE(h.rtc->isPushing());
  h.reporter->Clear();

  HostEntries entries;
  DropLines drops;
  auto input = h.rtc->externalInput();
  ASSERT_TRUE(input);
  input->setDeviceModelForTesting(std::string("iPhone12,1"));
  auto stops = [&] { return h.reporter->WithValue("stopPush").size(); };
  ASSERT_EQ(0, h.rtc->startScreenCapture(std::string(kGroup)));
  auto group = ZephAppGroup::Open(kGroup);

  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  ::test::NetnsRun writer;
  std::thread child([&] {
    writer = ::test::netns_internal::Spawn(
        {exe, "--gtest_filter=ScreenTwoProcesses.WriterPlaysTheExtension"},
        std::string(kWriterEnv) + "=" + dir.path(), 60000);
  });
  // Acknowledge each event once the host has dealt with it.
  for (int i = 1; i <= GoodFrames() + 1; ++i) {
    EXPECT_TRUE(WaitUntil([&] {
      return static_cast<int>(entries.Videos()) + input->droppedFrames() >= i;
    })) << "video event "
        << i;
    group->bus().Post(kAck);
  }
  for (int a = 1; a <= kAudioFrames; ++a) {
    EXPECT_TRUE(WaitUntil([&] { return entries.Audios() >= size_t(a); }));
    group->bus().Post(kAck);
  }
  EXPECT_TRUE(WaitUntil([&] { return stops() >= 1; }));
  group->bus().Post(kAck);
  child.join();
  EXPECT_EQ(0, writer.status) << writer.output;
  EXPECT_NE(std::string::npos, writer.output.find("[  PASSED  ] 1 test."))
      << writer.output;

  ASSERT_EQ(static_cast<size_t>(GoodFrames()), entries.videos.size());
  for (int k = 0; k < GoodFrames(); ++k) {
    EXPECT_EQ("720x1568", entries.sizes[k]) << k;
    EXPECT_TRUE(ExpectedScaled(k) == entries.videos[k]) << "frame " << k;
    EXPECT_EQ(static_cast<uint8_t>(k * 40), entries.videos[k][0]) << "in order";
  }
  EXPECT_EQ(1, input->droppedFrames());
  EXPECT_EQ(1u, drops.lines.size());
  ASSERT_EQ(static_cast<size_t>(kAudioFrames), entries.audio.size());
  EXPECT_EQ(std::vector<uint8_t>(1920, 2), entries.audio[1]);
  EXPECT_EQ(1u, stops());
  EXPECT_EQ(6, h.rtc->getLiveStatus());
  EXPECT_EQ((TavoSize{720, 1568}), config->sampleBufferSize);
  input.reset();
  h.pusher->destory();
  ZephAppGroup::setRoot("");
}

}  // namespace tavo::screen2p_test
