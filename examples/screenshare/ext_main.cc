// tavo-screenshare-ext: plays the broadcast upload extension. Feeds the
// extension class with synthetic 1170x2532 NV12 screen frames at 30 fps
// (orientation attachment 1, then 6 from --rotate-at seconds) and 48 kHz
// application audio, until the broadcast ends:
//
//   tavo-screenshare-ext --root DIR --group G --port P [--rotate-at S]
//       [--footprint-mb MB]
//
// --footprint-mb fixes the footprint the 50 MB video rule sees: under
// sanitizers the process's own figure is mostly the sanitizer's.
// Prints "finished domain=D code=N" and exits 0 when the broadcast ended,
// 1 when it did not end within --timeout seconds (default 30).
//
// With --frame-files it plays the application's own extension for the
// pusher's screen push instead: the same frames, encoded by the bridge's
// encoder at --fps (default 10), each handed over as "videoFrame.package"
// (length-prefixed NAL units, frame type 5 for key frames, pts and dts in
// wall-clock microseconds) with a "VideoFrameChange" notification, and the
// audio as "audioFrame.pcm" with "AudioFrameChange". It follows the
// pusher's "EncoderBitrateInfo" (prints "bitrate=N"), writes
// "FinishBroadcast" to the group's shared defaults after --frames pictures
// (and, with --await-bitrate, once a bitrate came) and ends when the pusher
// posts "StopScreenEncoder". --dump FILE keeps the
// encoded pictures as Annex B. Prints "frames=N" (pictures handed over).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/screenshare/zeph_capture_sample.h"
#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_screen_share.h"

namespace {

using Clock = std::chrono::steady_clock;

class Ending : public ZephScreenShareExtDelegate {
 public:
  void finishBroadcastWithError(ZephScreenShareExt*,
                                const std::optional<TavoError>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    error = e;
    done = true;
  }
  std::mutex mutex;
  std::optional<TavoError> error;
  std::atomic<bool> done{false};
};

const char* Arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return argv[i + 1];
  return def;
}

std::unique_ptr<ZephCaptureSample> Frame(int n, int64_t orientation) {
  auto sample = ZephCaptureSample::screen(1170, 2532, orientation);
  if (!sample)
    return nullptr;
  uint8_t* y = sample->plane(0);
  const size_t ys = sample->bytesPerRow(0);
  // A bar that moves down the screen over a gradient.
  for (size_t r = 0; r < 2532; ++r) {
    const bool bar = (r / 40) % 64 == static_cast<size_t>(n % 64);
    for (size_t c = 0; c < 1170; ++c)
      y[r * ys + c] = bar ? 235 : static_cast<uint8_t>(32 + c / 8);
  }
  uint8_t* uv = sample->plane(1);
  const size_t uvs = sample->bytesPerRow(1);
  for (size_t r = 0; r < 1266; ++r)
    std::memset(uv + r * uvs, 128, uvs);
  return sample;
}

std::unique_ptr<ZephCaptureSample> Audio(int n) {
  int16_t pcm[1600];
  for (int i = 0; i < 1600; ++i)
    pcm[i] = static_cast<int16_t>(((n * 1600 + i) % 109) * 200 - 10900);
  return ZephCaptureSample::pcm(48000, 1, pcm, 1600);
}

bool HasFlag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return true;
  return false;
}

// The encoder's pictures as the pusher's screen push takes them.
class FrameFileWriter : public ZephExtH264EncoderDelegate {
 public:
  FrameFileWriter(std::shared_ptr<ZephAppGroup> group,
                  std::shared_ptr<ZephNotificationHelper> helper,
                  const char* dump)
      : group_(std::move(group)),
        helper_(std::move(helper)),
        path_(group_->folder() + "/" + kZephVideoFrameFileName),
        // The encoder stamps with the monotonic clock; the pusher's audio
        // carries wall-clock microseconds.
        wall_offset_us_(ZephTimeUtils::SystemTimeNanos() / 1000 -
                        ZephTimeUtils::TimeMillis() * 1000) {
    if (dump)
      dump_.open(dump, std::ios::binary);
  }
  void encoderDidEncodeFrame(
      ZephExtH264Encoder*,
      std::shared_ptr<ZephBroadcastPacket> packet) override {
    if (!packet || !packet->data())
      return;
    const std::vector<uint8_t>& annexb = *packet->data();
    ZephVideoFrameFile f;
    f.width = packet->header().width;
    f.height = packet->header().height;
    f.pts = f.dts =
        static_cast<int64_t>(packet->header().pts) * 1000 + wall_offset_us_;
    f.screenWidth = 1170;
    f.screenHeght = 2532;
    // Annex B units to 4-byte big-endian lengths.
    bool key = false;
    size_t at = 0;
    auto next_start = [&](size_t from) {
      for (size_t i = from; i + 3 < annexb.size(); ++i) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 0 &&
            annexb[i + 3] == 1)
          return i;
      }
      return annexb.size();
    };
    at = next_start(0);
    while (at < annexb.size()) {
      const size_t begin = at + 4;
      const size_t end = next_start(begin);
      const size_t n = end - begin;
      if (n > 0) {
        const uint8_t type = annexb[begin] & 0x1f;
        key = key || type == 5 || type == 7;
        for (int shift = 24; shift >= 0; shift -= 8)
          f.data.push_back(static_cast<uint8_t>(n >> shift));
        f.data.insert(f.data.end(), annexb.begin() + begin,
                      annexb.begin() + end);
      }
      at = end;
    }
    if (f.data.empty())
      return;
    f.length = static_cast<int64_t>(f.data.size());
    f.frameType = key ? 5 : 1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ZephWriteVideoFrameFile(path_, f)) {
      std::fprintf(stderr, "cannot write %s\n", path_.c_str());
      return;
    }
    if (dump_)
      dump_.write(reinterpret_cast<const char*>(annexb.data()),
                  static_cast<std::streamsize>(annexb.size()));
    ++frames;
    helper_->sendEmptyMessageWithIdentifier("VideoFrameChange");
  }
  std::atomic<int> frames{0};

 private:
  std::shared_ptr<ZephAppGroup> group_;
  std::shared_ptr<ZephNotificationHelper> helper_;
  const std::string path_;
  const int64_t wall_offset_us_;
  std::mutex mutex_;
  std::ofstream dump_;
};

int RunFrameFiles(int argc, char** argv, const std::string& group_name) {
  const int fps = std::max(1, std::atoi(Arg(argc, argv, "--fps", "10")));
  const int total = std::atoi(Arg(argc, argv, "--frames", "20"));
  const double timeout = std::atof(Arg(argc, argv, "--timeout", "30"));
  std::string why;
  auto group = ZephAppGroup::Open(group_name, &why);
  if (!group) {
    std::fprintf(stderr, "no group %s: %s\n", group_name.c_str(), why.c_str());
    return 2;
  }
  auto helper = ZephNotificationHelper::init(group);
  std::atomic<bool> stop{false};
  helper->listenForMessageWithIdentifier(
      "StopScreenEncoder",
      [&stop](const std::optional<ZephMessage>&) { stop = true; });
  const bool await_bitrate = HasFlag(argc, argv, "--await-bitrate");
  std::atomic<bool> bitrate_seen{false};
  ZephAppConfig::shared().setFramerate(fps);
  ZephAppConfig::shared().setResolution(720, 1280);
  auto encoder = ZephExtH264Encoder::init();
  encoder->setResolution(720, 1280);
  auto writer = std::make_shared<FrameFileWriter>(
      group, helper, Arg(argc, argv, "--dump", nullptr));
  encoder->setDelegate(writer);
  helper->listenForMessageWithIdentifier(
      "EncoderBitrateInfo",
      [encoder, fps, &bitrate_seen](const std::optional<ZephMessage>& message) {
        if (!message)
          return;
        const int64_t bitrate =
            ZephMessageInteger(*message, "bitrate").value_or(0);
        if (bitrate <= 0)
          return;
        encoder->setEncoderBitrate(bitrate, fps);
        bitrate_seen = true;
        std::printf("bitrate=%lld\n", static_cast<long long>(bitrate));
        std::fflush(stdout);
      });
  encoder->start();
  const std::string audio_path =
      group->folder() + "/" + std::string(kZephAudioFrameFileName);
  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(1000000 / fps);
  int n = 0;
  bool finished = false;
  while (!stop.load()) {
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout) {
      std::fprintf(stderr, "the pusher did not stop the encoder\n");
      return 1;
    }
    if (n < total) {
      auto frame = Frame(n, 1);
      if (frame)
        encoder->encodeSampleBuffer(frame->sample());
      // The picture's span of 48 kHz mono sound.
      ZephAudioFrameFile audio;
      audio.channels = 1;
      audio.sampleRate = 48000;
      for (int i = 0; i < 48000 / fps; ++i) {
        const int16_t v =
            static_cast<int16_t>(((n * 48000 / fps + i) % 109) * 200 - 10900);
        audio.data.push_back(static_cast<uint8_t>(v & 0xff));
        audio.data.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
      }
      audio.size = static_cast<int64_t>(audio.data.size());
      if (ZephWriteAudioFrameFile(audio_path, audio))
        helper->sendEmptyMessageWithIdentifier("AudioFrameChange");
      ++n;
    } else if (!finished && (!await_bitrate || bitrate_seen.load())) {
      // The encoder's last picture is out before the broadcast ends.
      const auto wait_until = Clock::now() + std::chrono::seconds(10);
      while (writer->frames.load() < total && Clock::now() < wait_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      encoder->stop();
      // Stored in the shared defaults (a change the pusher observes) and
      // posted.
      helper->sendMessage(ZephMessage{{"time", ZephTimeUtils::TimeMillis()}},
                          "FinishBroadcast");
      finished = true;
    }
    std::this_thread::sleep_until(start + period * (n + (finished ? 1 : 0)));
    if (finished)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  encoder->stop();
  helper->stopListeningForMessageWithIdentifier("EncoderBitrateInfo");
  helper->stopListeningForMessageWithIdentifier("StopScreenEncoder");
  std::printf("frames=%d\n", writer->frames.load());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without --root: the SDK's own folder, private to the user.
  ZephAppGroup::setRoot(Arg(argc, argv, "--root", ""));
  const std::string group = Arg(argc, argv, "--group", "group.tavo.share");
  if (HasFlag(argc, argv, "--frame-files"))
    return RunFrameFiles(argc, argv, group);
  const int port = std::atoi(Arg(argc, argv, "--port", "9898"));
  const double rotate_at = std::atof(Arg(argc, argv, "--rotate-at", "-1"));
  const double timeout = std::atof(Arg(argc, argv, "--timeout", "30"));
  const double footprint = std::atof(Arg(argc, argv, "--footprint-mb", "-1"));
  if (footprint >= 0)
    ZephDeviceUtils::setMemoryFootprintForTesting(footprint);

  // The extension's requested output size.
  ZephAppConfig::shared().setResolution(720, 1280);
  auto ext = ZephScreenShareExt::sharedInstance();
  ext->setSocketPort(static_cast<uint16_t>(port));
  auto ending = std::make_shared<Ending>();
  ext->setupWithAppGroup(group, ending);

  const auto start = Clock::now();
  int n = 0;
  int audio_chunks = 0;
  while (!ending->done.load()) {
    const double t =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (t > timeout) {
      std::fprintf(stderr, "the broadcast did not end\n");
      return 1;
    }
    const int64_t orientation = rotate_at >= 0 && t >= rotate_at ? 6 : 1;
    if (auto frame = Frame(n, orientation))
      ext->sendSampleBuffer(frame->sample(), 1);
    // Audio in chunks of 1/30 s (1600 samples at 48 kHz), as many as the
    // time since the start asks for: a slow frame must not starve it.
    for (; audio_chunks <= static_cast<int>(t * 30); ++audio_chunks) {
      if (auto audio = Audio(audio_chunks))
        ext->sendSampleBuffer(audio->sample(), 2);
    }
    ++n;
    std::this_thread::sleep_until(
        start + std::chrono::microseconds(33333 * static_cast<int64_t>(n)));
  }
  std::lock_guard<std::mutex> lock(ending->mutex);
  std::printf("finished domain=%s code=%lld\n",
              ending->error ? ending->error->domain.c_str() : "(null)",
              ending->error ? static_cast<long long>(ending->error->code) : 0);
  ZephDeviceUtils::setMemoryFootprintForTesting(std::nullopt);
  std::printf("footprint_mb=%.1f frames=%d\n",
              ZephDeviceUtils::memoryFootprint(), n);
  std::fflush(stdout);
  ext->encoder()->stop();
  return 0;
}
