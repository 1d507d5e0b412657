// What the system's screen capture hands a broadcast extension, made by a
// program that plays the extension without reaching into the platform
// layer: a full-range NV12 screen picture with its orientation attachment,
// or a block of 16-bit PCM. The extension's calls take `sample()`.
//
//   auto screen = ZephCaptureSample::screen(1170, 2532, /*orientation=*/1);
//   memset(screen->plane(0), 128, screen->bytesPerRow(0) * 2532);
//   ext->sendSampleBuffer(screen->sample(), 1);
#ifndef API_PUSHER_SCREENSHARE_ZEPH_CAPTURE_SAMPLE_H_
#define API_PUSHER_SCREENSHARE_ZEPH_CAPTURE_SAMPLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/tavo_export.h"

namespace platform {
class CMSampleBuffer;
}

class TAVO_EXPORT ZephCaptureSample {
 public:
  // Null for a side outside 1..16384 or an orientation outside 1..8.
  static std::unique_ptr<ZephCaptureSample> screen(int width,
                                                   int height,
                                                   int64_t orientation);
  // `frames` interleaved frames of `channels` signed 16-bit samples; null
  // without samples, for 0 or more than 8 channels or a rate outside
  // 1..192000.
  static std::unique_ptr<ZephCaptureSample> pcm(int sampleRate,
                                                int channels,
                                                const int16_t* samples,
                                                size_t frames);
  ~ZephCaptureSample();
  ZephCaptureSample(const ZephCaptureSample&) = delete;
  ZephCaptureSample& operator=(const ZephCaptureSample&) = delete;

  // A picture's plane 0 (luma) or 1 (interleaved chroma) and its row pitch;
  // null and 0 for sound or another plane.
  uint8_t* plane(int index) const;
  size_t bytesPerRow(int index) const;
  // Owned by this object; valid while it lives.
  platform::CMSampleBuffer* sample() const { return sample_; }

 private:
  explicit ZephCaptureSample(platform::CMSampleBuffer* sample);
  platform::CMSampleBuffer* sample_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_CAPTURE_SAMPLE_H_
