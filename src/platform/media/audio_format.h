// The description of linear PCM audio (the platform's
// AudioStreamBasicDescription), shared by the audio unit and the sample
// buffers.
#ifndef PLATFORM_MEDIA_AUDIO_FORMAT_H_
#define PLATFORM_MEDIA_AUDIO_FORMAT_H_

#include <stdint.h>

namespace platform {

// 'lpcm'.
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636Du;
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};

}  // namespace platform

#endif  // PLATFORM_MEDIA_AUDIO_FORMAT_H_
