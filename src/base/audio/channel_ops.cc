/*
 * Changes channel counts by copying or averaging interleaved samples. The raw-buffer functions
 * rely on the caller for buffer sizes, while the frame functions check the channel count, keep
 * within the frame's storage and then update num_channels_. Sums are formed in int, so two or four
 * 16-bit samples cannot overflow before the shift. The number of samples per channel stays the
 * same throughout.
 */
#include "base/audio/channel_ops.h"

#include <string.h>

#include "base/rtc_base/logging.h"

namespace webrtc {

namespace {
int g_h5_compatible_flag = 0;
}  // namespace

// dst needs room for twice the samples and must not overlap src: the first pass already writes
// dst[1], which in place would destroy src[1] before it is read.
void AudioChannelOps::DuplicateMonoToStereo(const int16_t* src,
                                            size_t samples_per_channel,
                                            int16_t* dst) {
  for (size_t i = 0; i < samples_per_channel; ++i) {
    dst[2 * i] = src[i];
    dst[2 * i + 1] = src[i];
  }
}

void AudioChannelOps::DownmixChannels(const int16_t* src,
                                      size_t src_channels,
                                      size_t samples_per_channel,
                                      size_t dst_channels,
                                      int16_t* dst) {
  if (src_channels == 2 && dst_channels == 1) {
    for (size_t i = 0; i < samples_per_channel; ++i)
      dst[i] = static_cast<int16_t>((src[2 * i] + src[2 * i + 1]) >> 1);
  } else if (src_channels == 4 && dst_channels == 2) {
    DownmixQuadToStereo(src, samples_per_channel, dst);
  } else if (src_channels == 4 && dst_channels == 1) {
    for (size_t i = 0; i < samples_per_channel; ++i) {
      // Shifting after the full sum rounds just once: 0, 1, 1, 2 gives 4 >> 2 = 1, where halving
      // in two steps would give 0.
      dst[i] = static_cast<int16_t>(
          (src[4 * i] + src[4 * i + 1] + src[4 * i + 2] + src[4 * i + 3]) >> 2);
    }
  }
}

void AudioChannelOps::DownmixQuadToStereo(const int16_t* src,
                                          size_t samples_per_channel,
                                          int16_t* dst) {
  for (size_t i = 0; i < samples_per_channel; ++i) {
    dst[2 * i] = static_cast<int16_t>((src[4 * i] + src[4 * i + 1]) >> 1);
    dst[2 * i + 1] =
        static_cast<int16_t>((src[4 * i + 2] + src[4 * i + 3]) >> 1);
  }
}

int AudioChannelOps::UpmixMonoToStereo(AudioFrame* frame) {
  if (frame->num_channels_ != 1 ||
      2 * frame->samples_per_channel_ >= AudioFrame::kMaxDataSizeSamples) {
    return -1;
  }
  if (!frame->muted_) {
    // Doubling needs a separate source, hence this copy; the capacity check above ensures that the
    // mono samples fit in it.
    int16_t mono[AudioFrame::kMaxDataSizeSamples / 2];
    memcpy(mono, frame->data_, sizeof(int16_t) * frame->samples_per_channel_);
    DuplicateMonoToStereo(mono, frame->samples_per_channel_, frame->data_);
  }
  frame->num_channels_ = 2;
  return 0;
}

int AudioChannelOps::DownmixStereoToMono(AudioFrame* frame) {
  if (frame->num_channels_ != 2)
    return -1;
  if (!frame->muted_) {
    // Reads reach entry 2 * n - 1, so n stops at half the storage.
    const size_t n =
        frame->samples_per_channel_ < AudioFrame::kMaxDataSizeSamples / 2
            ? frame->samples_per_channel_
            : AudioFrame::kMaxDataSizeSamples / 2;
    // Going upwards works in place because entry i has already been read by the time it is
    // written.
    for (size_t i = 0; i < n; ++i) {
      frame->data_[i] = static_cast<int16_t>(
          (frame->data_[2 * i] + frame->data_[2 * i + 1]) >> 1);
    }
  }
  frame->num_channels_ = 1;
  return 0;
}

int CheckH5CompatibleFlag() {
  RTC_LOG(LS_VERBOSE) << "check _h5_compatible_flag :" << g_h5_compatible_flag;
  return g_h5_compatible_flag;
}

}  // namespace webrtc
