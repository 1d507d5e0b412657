// Adapts audio callbacks of any size to the device buffer's 10 ms blocks:
// recorded bytes are collected and delivered block by block, playout
// requests are answered from whole blocks with the remainder kept.
#ifndef DEVICE_AUDIO_FINE_AUDIO_BUFFER_H_
#define DEVICE_AUDIO_FINE_AUDIO_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

namespace webrtc {

class AudioDeviceBuffer;

class FineAudioBuffer {
 public:
  // The device buffer's channel counts are taken now and must stay as they
  // are for the object's life. `capacity` bytes are reserved for each side
  // so that the steady state does not allocate.
  FineAudioBuffer(AudioDeviceBuffer* device_buffer,
                  int32_t sample_rate,
                  size_t capacity);
  ~FineAudioBuffer();
  FineAudioBuffer(const FineAudioBuffer&) = delete;
  FineAudioBuffer& operator=(const FineAudioBuffer&) = delete;

  // Fills `size` bytes. With no usable block size (no channels, a rate below
  // 100 Hz) the destination is zero-filled.
  void PullPlayoutData(int8_t* destination, size_t size);
  // `capture_time_ns`: when the first sample of `source` was captured
  // (rtc::TimeNanos), if known. Each block delivered then carries the
  // capture time of its own first sample, counted on the sample rate from
  // there (the bytes held over from earlier calls come before it).
  void PushRecordedData(const int8_t* source,
                        size_t size,
                        int32_t playout_delay_ms,
                        int32_t record_delay_ms,
                        std::optional<int64_t> capture_time_ns = std::nullopt);
  void ClearPlayout() { playout_size_ = 0; }
  void ClearRecord() { record_size_ = 0; }

  size_t playout_bytes_held() const { return playout_size_; }
  size_t record_bytes_held() const { return record_size_; }

 private:
  AudioDeviceBuffer* const device_buffer_;
  const int32_t sample_rate_;
  const size_t samples_per_10_ms_;
  const size_t playout_bytes_per_10_ms_;
  const size_t record_bytes_per_10_ms_;
  const size_t record_bytes_per_frame_;
  // Byte arrays used as growable buffers: the size fields say how much is
  // held; the vectors' sizes are the capacities.
  std::vector<int8_t> playout_;
  size_t playout_size_ = 0;
  std::vector<int8_t> record_;
  size_t record_size_ = 0;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_FINE_AUDIO_BUFFER_H_
