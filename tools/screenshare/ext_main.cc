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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "api/pusher/screenshare/zeph_screen_share.h"

using namespace platform;  // NOLINT: the platform calls read as they do there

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

CMSampleBufferRef Frame(int n, int64_t orientation) {
  CVPixelBufferRef pixels = nullptr;
  CVPixelBufferCreate(1170, 2532,
                      kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
                      &pixels);
  uint8_t* y =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 0));
  const size_t ys = CVPixelBufferGetBytesPerRowOfPlane(pixels, 0);
  // A bar that moves down the screen over a gradient.
  for (size_t r = 0; r < 2532; ++r) {
    const bool bar = (r / 40) % 64 == static_cast<size_t>(n % 64);
    for (size_t c = 0; c < 1170; ++c)
      y[r * ys + c] = bar ? 235 : static_cast<uint8_t>(32 + c / 8);
  }
  uint8_t* uv =
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(pixels, 1));
  const size_t uvs = CVPixelBufferGetBytesPerRowOfPlane(pixels, 1);
  for (size_t r = 0; r < 1266; ++r)
    std::memset(uv + r * uvs, 128, uvs);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample);
  CVPixelBufferRelease(pixels);
  CMSetAttachment(sample, kRPVideoSampleOrientationKey, orientation,
                  kCMAttachmentMode_ShouldNotPropagate);
  return sample;
}

CMSampleBufferRef Audio(int n) {
  AudioStreamBasicDescription asbd{};
  asbd.mSampleRate = 48000;
  asbd.mFormatFlags = kAudioFormatFlagIsSignedInteger;
  asbd.mChannelsPerFrame = 1;
  asbd.mBitsPerChannel = 16;
  int16_t pcm[1600];
  for (int i = 0; i < 1600; ++i)
    pcm[i] = static_cast<int16_t>(((n * 1600 + i) % 109) * 200 - 10900);
  CMFormatDescriptionRef description = nullptr;
  CMAudioFormatDescriptionCreate(&asbd, &description);
  CMBlockBufferRef block = nullptr;
  CMBlockBufferCreateWithMemoryBlock(pcm, sizeof(pcm), &block);
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReady(block, description, nullptr, &sample);
  CFRelease(block);
  CFRelease(description);
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  ZephAppGroup::setRoot(Arg(argc, argv, "--root", "/tmp/tavo-groups"));
  const std::string group = Arg(argc, argv, "--group", "group.tavo.share");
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
  while (!ending->done.load()) {
    const double t =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (t > timeout) {
      std::fprintf(stderr, "the broadcast did not end\n");
      return 1;
    }
    const int64_t orientation = rotate_at >= 0 && t >= rotate_at ? 6 : 1;
    CMSampleBufferRef frame = Frame(n, orientation);
    ext->sendSampleBuffer(frame, 1);
    CFRelease(frame);
    // 1/30 s of audio with every frame (1600 samples at 48 kHz).
    CMSampleBufferRef audio = Audio(n);
    ext->sendSampleBuffer(audio, 2);
    CFRelease(audio);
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
