// tavo-screenshare-host: the host application's half of the screen-share
// bridge. Runs the proxy and the socket server of a group, writes what the
// extension sends (H.264 to <out>/video.h264, PCM to <out>/audio.pcm, one
// line per video packet to <out>/video.txt), and drives the extension with
// timed commands:
//
//   tavo-screenshare-host --root DIR --group G --port P --out DIR \
//       [--bitrate-at S] [--keyframe-at S] [--stop-at S] [--crash-at S]
//
// --crash-at ends the process abruptly (SIGKILL) at that time, as a host
// that dies would.
// Prints "finished_ms=N" (from its stop to the extension's finished
// message) and exits 0 when the extension confirmed the end.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "api/pusher/screenshare/zeph_screen_share.h"

namespace {

using Clock = std::chrono::steady_clock;

class Host : public ZephScreenShareProxyDelegate,
             public ZephSocketServerDelegate {
 public:
  explicit Host(const std::string& out)
      : video_(out + "/video.h264", std::ios::binary),
        audio_(out + "/audio.pcm", std::ios::binary),
        index_(out + "/video.txt") {}
  void broadcastStarted() override { started = true; }
  void broadcastFinished() override {
    finished_at = Clock::now();
    finished = true;
  }
  void socketServerDidReceivePacket(
      ZephSocketServer*,
      std::shared_ptr<ZephBroadcastPacket> p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const zeph_broadcast_packet_t& h = p->header();
    if (!p->data())
      return;
    const auto& d = *p->data();
    if (h.dataType == 1 && h.videoEncoding == 1) {
      video_.write(reinterpret_cast<const char*>(d.data()), d.size());
      const bool key = d.size() > 4 && (d[4] & 0x1F) == 7;
      index_ << h.pts << " " << h.width << " " << h.height << " " << key
             << "\n";
    } else if (h.dataType == 2) {
      audio_.write(reinterpret_cast<const char*>(d.data()), d.size());
    }
  }
  void Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    video_.flush();
    audio_.flush();
    index_.flush();
  }

  std::atomic<bool> started{false}, finished{false};
  Clock::time_point finished_at;

 private:
  std::mutex mutex_;
  std::ofstream video_, audio_, index_;
};

const char* Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return argv[i + 1];
  return def;
}

bool WaitFor(const std::atomic<bool>& flag, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!flag.load()) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Without --root: the SDK's own folder, private to the user.
  ZephAppGroup::setRoot(Arg(argc, argv, "--root", ""));
  const std::string group = Arg(argc, argv, "--group", "group.tavo.share");
  const int port = std::atoi(Arg(argc, argv, "--port", "9898"));
  const std::string out = Arg(argc, argv, "--out", ".");
  const double bitrate_at = std::atof(Arg(argc, argv, "--bitrate-at", "-1"));
  const double keyframe_at = std::atof(Arg(argc, argv, "--keyframe-at", "-1"));
  const double stop_at = std::atof(Arg(argc, argv, "--stop-at", "6"));
  const double crash_at = std::atof(Arg(argc, argv, "--crash-at", "-1"));

  auto host = std::make_shared<Host>(out);
  auto server = ZephSocketServer::init(static_cast<uint16_t>(port));
  server->setDelegate(host);
  server->start();
  if (server->port() == 0) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 2;
  }
  std::string why;
  auto app_group = ZephAppGroup::Open(group, &why);
  if (!app_group) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  auto proxy = ZephScreenShareProxy::initWithUserDefaults(app_group);
  proxy->setDelegate(host);
  std::printf("ready\n");
  std::fflush(stdout);
  if (!WaitFor(host->started, 20)) {
    std::fprintf(stderr, "the extension did not start\n");
    return 3;
  }
  proxy->startWithConfig(ZephMessage{{kZephKeyShareMode, int64_t{3}},
                                     {kZephKeyFps, int64_t{5}},
                                     {kZephKeyVideoEncoding, true}});
  const auto start = Clock::now();
  auto at = [&](double s) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(s));
  };
  bool bitrate_done = bitrate_at < 0, keyframe_done = keyframe_at < 0;
  while (Clock::now() < at(stop_at)) {
    if (!bitrate_done && Clock::now() >= at(bitrate_at)) {
      proxy->setBitrate(1000000, 5);
      bitrate_done = true;
    }
    if (crash_at >= 0 && Clock::now() >= at(crash_at))
      raise(SIGKILL);
    if (!keyframe_done && Clock::now() >= at(keyframe_at)) {
      proxy->requiresKeyframe();
      keyframe_done = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stopped = Clock::now();
  proxy->stop();
  const bool confirmed = WaitFor(host->finished, 5);
  server->stop();
  host->Flush();
  if (!confirmed) {
    std::fprintf(stderr, "the extension did not confirm the end\n");
    return 4;
  }
  std::printf("finished_ms=%lld\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      host->finished_at - stopped)
                      .count()));
  return 0;
}
