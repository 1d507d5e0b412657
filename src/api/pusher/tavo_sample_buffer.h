// What an application hands the pusher in streaming mode: pictures as pixel
// buffers (the frames of a screen capture, for one) and blocks of PCM, each
// with its presentation time. The pusher keeps a reference to a picture, it
// does not copy it; PCM is copied once.
//
//   auto picture = TavoPixelBuffer::create(1280, 720,
//   TavoPixelBuffer::kNV12Full);
//   ... fill picture->baseAddressOfPlane(0) and (1) ...
//   pusher->sendVideoSampleBuffer(
//       TavoSampleBuffer::videoSampleBuffer(picture, pts_ms, 1000));
#ifndef API_PUSHER_TAVO_SAMPLE_BUFFER_H_
#define API_PUSHER_TAVO_SAMPLE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/tavo_export.h"

// A picture in memory, reference counted. Planes are laid out with the
// row padding the allocation chose; read bytesPerRowOfPlane, never assume
// width.
class TAVO_EXPORT TavoPixelBuffer {
 public:
  // Four-character pixel-format codes.
  static constexpr uint32_t kNV12Video = 0x34323076;  // '420v'
  static constexpr uint32_t kNV12Full = 0x34323066;   // '420f'
  static constexpr uint32_t kI420 = 0x79343230;       // 'y420'
  static constexpr uint32_t kBGRA = 0x42475241;       // 'BGRA'

  // Null for a size of 0 or less or an unknown format.
  static std::shared_ptr<TavoPixelBuffer> create(int width,
                                                 int height,
                                                 uint32_t pixelFormat);
  ~TavoPixelBuffer();
  TavoPixelBuffer(const TavoPixelBuffer&) = delete;
  TavoPixelBuffer& operator=(const TavoPixelBuffer&) = delete;

  int width() const;
  int height() const;
  uint32_t pixelFormat() const;
  bool isPlanar() const;
  size_t planeCount() const;
  size_t widthOfPlane(size_t plane) const;
  size_t heightOfPlane(size_t plane) const;
  size_t bytesPerRowOfPlane(size_t plane) const;
  uint8_t* baseAddressOfPlane(size_t plane);
  // The first plane's figures for packed formats.
  size_t bytesPerRow() const;
  uint8_t* baseAddress();

 private:
  friend class TavoLivePusher;
  // The effects engine renders into the system's picture behind this one.
  friend struct TavoPixelBufferAccess;
  // The system's own picture object behind this one.
  void* native() const { return native_; }
  explicit TavoPixelBuffer(void* native);
  void* native_;  // one reference held
};

// The figures of a block of PCM.
struct TavoAudioStreamDescription {
  double sampleRate = 0;
  // kAudioFormatFlagIsBigEndian (2) marks big-endian samples.
  uint32_t formatFlags = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 16;
};

class TAVO_EXPORT TavoSampleBuffer {
 public:
  // Sample types of sendAudioSampleBuffer.
  static constexpr int64_t kTypeVideo = 1;
  static constexpr int64_t kTypeAudioApp = 2;
  static constexpr int64_t kTypeAudioMic = 3;
  static constexpr uint32_t kAudioFormatFlagIsBigEndian = 2;

  // A picture at ptsValue / timescale seconds. Null without a picture or
  // with a timescale of 0 or less.
  static std::shared_ptr<TavoSampleBuffer> videoSampleBuffer(
      std::shared_ptr<TavoPixelBuffer> picture,
      int64_t ptsValue,
      int32_t timescale);
  // PCM in one or more buffers, played one after the other.
  static std::shared_ptr<TavoSampleBuffer> audioSampleBuffer(
      const TavoAudioStreamDescription& description,
      std::vector<std::vector<uint8_t>> buffers,
      int64_t ptsValue,
      int32_t timescale);

  const std::shared_ptr<TavoPixelBuffer>& imageBuffer() const {
    return picture_;
  }
  const TavoAudioStreamDescription& audioStreamDescription() const {
    return audio_;
  }
  const std::vector<std::vector<uint8_t>>& audioBuffers() const {
    return buffers_;
  }
  // The orientation attachment of a captured picture: the image-orientation
  // number 1 to 8, 0 when the picture carries none (the configuration's
  // orientation applies then). Other values are stored as 0.
  void setOrientation(int32_t orientation) {
    orientation_ = orientation >= 1 && orientation <= 8 ? orientation : 0;
  }
  int32_t orientation() const { return orientation_; }
  // The camera's EXIF of this sample: the first ISO speed rating and the
  // brightness value. Unset entries read as 0.
  void setExif(int32_t isoSpeed, float brightness) {
    exif_iso_ = isoSpeed;
    exif_brightness_ = brightness;
  }
  int32_t exifISOSpeed() const { return exif_iso_; }
  float exifBrightness() const { return exif_brightness_; }
  int64_t ptsValue() const { return pts_value_; }
  int32_t timescale() const { return timescale_; }
  // Presentation time in ms (value x 1000 / timescale, truncated).
  int64_t ptsMs() const;

 private:
  TavoSampleBuffer() = default;
  std::shared_ptr<TavoPixelBuffer> picture_;
  TavoAudioStreamDescription audio_;
  std::vector<std::vector<uint8_t>> buffers_;
  int64_t pts_value_ = 0;
  int32_t timescale_ = 1;
  int32_t orientation_ = 0;
  int32_t exif_iso_ = 0;
  float exif_brightness_ = 0.f;
};

#endif  // API_PUSHER_TAVO_SAMPLE_BUFFER_H_
