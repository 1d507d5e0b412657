// The handle used from two threads at once, as a pusher does when it stops
// while frames still arrive: one thread publishes and writes, the other
// resets and finally destroys. Run under the sanitizers (and TSan once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/engine/vantel_net_api.h"
#include "netsdk/testing/engine_doubles.h"

namespace zephnet {
namespace {

using zephnet_test::ScopedEngineDoubles;
using zephnet_test::ScopedNetsdkLog;

class AdoptingClient : public ZephNetCallBack {
 public:
  void OnPublishResult(const StreamResult& result, int code) override {
    if (code == 0)
      stream_id.store(result.stream.stream_id);
    ++results;
  }
  std::atomic<int32_t> stream_id{-1};
  std::atomic<int> results{0};
};

StreamParam OneVideoTrack(const std::string& url) {
  StreamParam p;
  p.url = url;
  p.video_track_count = 1;
  p.video_tracks[0].track_label = "duv video";
  p.video_tracks[0].type = 2;
  p.video_tracks[0].codec = 3;
  p.video_tracks[0].bitrate_bps = 1000000;
  return p;
}

TEST(NetsdkEngineThreadsTest, PublishWriteResetAndDestroyOnTwoThreads) {
  ScopedNetsdkLog quiet(-1);
  ScopedEngineDoubles doubles;
  doubles.answer_publish = true;
  AdoptingClient client;
  ZephNet net;
  CreateParam create;
  create.callback = &client;
  ASSERT_EQ(0, net.Create(create));

  std::atomic<bool> destroyed{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::string url =
        "nubo://sfu.test/live/s@sfu_ip=127.0.0.1&sfu_port=45970";
    // 400 writes, and more while none got through (at most ~10 s).
    for (int i = 0; i < 400 || (written.load() == 0 && i < 20000); ++i) {
      // A reset dropped the stream: publish it again now and then.
      if (client.stream_id.load() < 0 && i % 10 == 0)
        net.Publish(OneVideoTrack(url), "t" + std::to_string(i));
      rtc::scoped_refptr<VideoPacket> frame = VideoPacket::Create(64);
      frame->codec = 3;
      const bool was_destroyed = destroyed.load();
      const int r = net.WriteFrame(client.stream_id.load(), "duv video",
                                   rtc::scoped_refptr<Packet>(frame.get()));
      if (r == 0)
        ++written;
      // Once destroyed, every call is refused.
      if (was_destroyed) {
        EXPECT_EQ(-1, r);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread resetter([&] {
    // The resets race writes to a published stream: on a loaded machine the
    // first answer can take longer than all the resets, so they start once
    // a frame got through.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written.load() == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      net.Reset();
      client.stream_id.store(-1);
    }
    EXPECT_EQ(0, net.Destory());
    destroyed = true;
  });
  resetter.join();
  writer.join();
  EXPECT_GT(client.results.load(), 0);
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(-1, net.Destory());
}

}  // namespace
}  // namespace zephnet
