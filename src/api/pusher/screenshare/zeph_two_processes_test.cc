// The bridge end to end: the extension program and the host program over
// 127.0.0.1, the notify bus and the group's defaults (about 7 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/media_probe.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tavo::screenshare::test_two_processes {

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct VideoLine {
  int64_t pts;
  int width, height;
  bool key;
};

TEST(ZephTwoProcessesTest, ExtensionFeedsTheHost) {
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  test::ScopedTempDir dir;
  const std::string port = std::to_string(FreeLoopbackPort());
  std::string host_out, host_err, ext_out, ext_err;
  int host_code = -1, ext_code = -1;
  std::thread host([&] {
    host_out = test::RunProgram(
        {TAVO_SCREENSHARE_HOST, "--root", dir.path(), "--group", "g", "--port",
         port, "--out", dir.path(), "--bitrate-at", "1.5", "--keyframe-at", "3",
         "--stop-at", "6"},
        &host_code, &host_err);
  });
  // The host announces nothing: the extension's start message waits for a
  // proxy, so the host must listen first. Its "ready" file is the folder
  // the proxy's observers make.
  const std::string ready =
      dir.path() + "/g/notify/" + "HALDEN_CFN_ON_BROADCAST_CLIENT_STARTED";
  for (int i = 0; i < 20000 && access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ext_out = test::RunProgram(
      {TAVO_SCREENSHARE_EXT, "--root", dir.path(), "--group", "g", "--port",
       port, "--rotate-at", "4.5", "--footprint-mb", "20"},
      &ext_code, &ext_err);
  host.join();
  ASSERT_EQ(0, host_code) << host_err;
  ASSERT_EQ(0, ext_code) << ext_err;
  // The host's stop ends the broadcast, with the stop's error.
  EXPECT_NE(std::string::npos,
            ext_out.find("finished domain=ZephReplayKitErrorDomain code=1"))
      << ext_out;
  const size_t at = host_out.find("finished_ms=");
  ASSERT_NE(std::string::npos, at) << host_out;
  const int finished_ms = std::atoi(host_out.c_str() + at + 12);
  RecordProperty("finished_ms", finished_ms);
  EXPECT_GE(finished_ms, 250);   // never before the extension's delay
  EXPECT_LE(finished_ms, 2000);  // a loaded machine may add to the 400 ms

  std::vector<VideoLine> video;
  std::ifstream index(dir.path() + "/video.txt");
  VideoLine v;
  while (index >> v.pts >> v.width >> v.height >> v.key)
    video.push_back(v);
  ASSERT_GE(video.size(), 10u);
  // Key frames: the first, the requested one, the first at the new size;
  // the bitrate change adds none.
  int keys = 0;
  size_t turned = video.size();
  for (size_t i = 0; i < video.size(); ++i) {
    keys += video[i].key;
    if (video[i].width == 1280 && turned == video.size())
      turned = i;
  }
  EXPECT_TRUE(video[0].key);
  ASSERT_LT(turned, video.size());
  EXPECT_TRUE(video[turned].key);
  EXPECT_EQ(3, keys);
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i < turned ? 592 : 1280, video[i].width);
    EXPECT_EQ(i < turned ? 1280 : 592, video[i].height);
  }
  // The rate from the encoder's hand-over times, leaving out the first
  // frame (its session is opened first, which delays it). Only the upper
  // bound is asserted: a starved feeder on a loaded machine gives fewer
  // frames, never more.
  const double fps = (video.size() - 2) * 1000.0 /
                     static_cast<double>(video.back().pts - video[1].pts);
  RecordProperty("fps_x100", static_cast<int>(fps * 100));
  EXPECT_LE(fps, 5.5);

  // ffprobe reads the stream at the box size.
  const auto streams = test::ProbeStreams(dir.path() + "/video.h264");
  const test::MediaStream* stream = test::FindStream(streams, "video");
  ASSERT_TRUE(stream);
  EXPECT_EQ("h264", stream->codec);
  EXPECT_EQ(592, stream->width);
  EXPECT_EQ(1280, stream->height);
  // Audio: 16-bit samples arrived.
  std::ifstream audio(dir.path() + "/audio.pcm",
                      std::ios::binary | std::ios::ate);
  EXPECT_GT(static_cast<int64_t>(audio.tellg()), 48000 * 2 * 3);
}

// A host that dies ends the broadcast with the socket's error.
TEST(ZephTwoProcessesTest, ADeadHostEndsTheBroadcast) {
  test::ScopedTempDir dir;
  const std::string port = std::to_string(FreeLoopbackPort());
  std::string host_err, ext_out, ext_err;
  int host_code = 0, ext_code = -1;
  std::thread host([&] {
    test::RunProgram(
        {TAVO_SCREENSHARE_HOST, "--root", dir.path(), "--group", "g", "--port",
         port, "--out", dir.path(), "--crash-at", "1", "--stop-at", "20"},
        &host_code, &host_err);
  });
  const std::string ready =
      dir.path() + "/g/notify/" + "HALDEN_CFN_ON_BROADCAST_CLIENT_STARTED";
  for (int i = 0; i < 20000 && access(ready.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ext_out = test::RunProgram(
      {TAVO_SCREENSHARE_EXT, "--root", dir.path(), "--group", "g", "--port",
       port, "--footprint-mb", "20", "--timeout", "20"},
      &ext_code, &ext_err);
  host.join();
  EXPECT_EQ(-1, host_code);  // ended by its signal
  ASSERT_EQ(0, ext_code) << ext_err;
  EXPECT_EQ(std::string::npos, ext_out.find("ZephReplayKitErrorDomain"))
      << ext_out;
  EXPECT_EQ(std::string::npos, ext_out.find("domain=(null)")) << ext_out;
  EXPECT_NE(std::string::npos, ext_out.find("finished domain=")) << ext_out;
}

}  // namespace tavo::screenshare::test_two_processes
