/*
 * Builds media samples, a screen picture or a block of PCM, and owns the result. Each factory
 * checks its arguments, creates the platform objects one inside the other, drops its own reference
 * to the inner ones and hands the finished sample to the private constructor; the destructor
 * releases it. The plane accessors look the picture up through the sample on each call, so a PCM
 * sample yields null and 0.
 */
#include "api/pusher/screenshare/zeph_capture_sample.h"

#include "platform/media/audio_format.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

std::unique_ptr<ZephCaptureSample>
ZephCaptureSample::screen(int width, int height, int64_t orientation) {
  if (width < 1 || height < 1 || width > 16384 || height > 16384 ||
      orientation < 1 || orientation > 8) {
    return nullptr;
  }
  platform::CVPixelBufferRef pixels = nullptr;
  // The return code is not read: success is judged by the out pointer, which starts null and is
  // checked after the call.
  platform::CVPixelBufferCreate(
      static_cast<size_t>(width), static_cast<size_t>(height),
      platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
      &pixels);
  if (!pixels)
    return nullptr;
  platform::CMSampleBufferRef sample = nullptr;
  platform::CMSampleBufferCreateReadyWithImageBuffer(pixels, nullptr, &sample);
  platform::CVPixelBufferRelease(pixels);  // the sample holds it
  if (!sample)
    return nullptr;
  platform::CMSetAttachment(sample, platform::kRPVideoSampleOrientationKey,
                            orientation,
                            platform::kCMAttachmentMode_ShouldNotPropagate);
  return std::unique_ptr<ZephCaptureSample>(new ZephCaptureSample(sample));
}

std::unique_ptr<ZephCaptureSample> ZephCaptureSample::pcm(
    int sampleRate,
    int channels,
    const int16_t* samples,
    size_t frames) {
  if (!samples || frames == 0 || channels < 1 || channels > 8 ||
      sampleRate < 1 || sampleRate > 192000) {
    return nullptr;
  }
  platform::AudioStreamBasicDescription asbd{};
  asbd.mSampleRate = sampleRate;
  asbd.mFormatFlags = platform::kAudioFormatFlagIsSignedInteger;
  asbd.mChannelsPerFrame = static_cast<uint32_t>(channels);
  asbd.mBitsPerChannel = 16;
  platform::CMFormatDescriptionRef description = nullptr;
  platform::CMAudioFormatDescriptionCreate(&asbd, &description);
  if (!description)
    return nullptr;
  platform::CMBlockBufferRef block = nullptr;
  // The size is in bytes: 3 stereo frames make 3 * 2 * 2 = 12.
  platform::CMBlockBufferCreateWithMemoryBlock(
      samples, frames * static_cast<size_t>(channels) * sizeof(int16_t),
      &block);
  platform::CMSampleBufferRef sample = nullptr;
  if (block)
    platform::CMSampleBufferCreateReady(block, description, nullptr, &sample);
  // Both inner references are dropped before the null check on the sample, so the failure path
  // releases them too.
  if (block)
    platform::CFRelease(block);
  platform::CFRelease(description);
  if (!sample)
    return nullptr;
  return std::unique_ptr<ZephCaptureSample>(new ZephCaptureSample(sample));
}

ZephCaptureSample::ZephCaptureSample(platform::CMSampleBuffer* sample)
    : sample_(sample) {}

ZephCaptureSample::~ZephCaptureSample() {
  platform::CFRelease(sample_);
}

uint8_t* ZephCaptureSample::plane(int index) const {
  platform::CVPixelBufferRef pixels =
      platform::CMSampleBufferGetImageBuffer(sample_);
  // The sign check has to precede the cast to size_t below, which would turn -1 into a huge plane
  // number.
  if (!pixels || index < 0 || index > 1)
    return nullptr;
  return static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddressOfPlane(
      pixels, static_cast<size_t>(index)));
}

size_t ZephCaptureSample::bytesPerRow(int index) const {
  platform::CVPixelBufferRef pixels =
      platform::CMSampleBufferGetImageBuffer(sample_);
  if (!pixels || index < 0 || index > 1)
    return 0;
  return platform::CVPixelBufferGetBytesPerRowOfPlane(
      pixels, static_cast<size_t>(index));
}
