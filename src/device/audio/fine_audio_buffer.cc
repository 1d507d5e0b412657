/*
 * Converts between callbacks of any length and a device buffer that works in 10 ms blocks. Each
 * direction keeps its unused bytes at the front of its own vector. Playout fetches blocks until
 * the request is covered, copies from the front and moves the rest down; recording appends the new
 * bytes, delivers each complete block in place and then moves the rest down. All block sizes are
 * fixed at construction.
 */
#include "device/audio/fine_audio_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/time_utils.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

namespace {

// Makes room for `n` bytes in `buf`, growing by at least half again.
void Reserve(std::vector<int8_t>* buf, size_t n) {
  // The resize keeps the bytes held but may move the storage, so pointers into the vector must be
  // taken after this call. With 4096 bytes and a need of 4097 the vector grows to 6144.
  if (n > buf->size())
    buf->resize(std::max(n, buf->size() + buf->size() / 2));
}

}  // namespace

// At 48000 Hz mono a block is 480 samples or 960 bytes. `device_buffer` is dereferenced here and
// must not be null.
FineAudioBuffer::FineAudioBuffer(AudioDeviceBuffer* device_buffer,
                                 int32_t sample_rate,
                                 size_t capacity)
    : device_buffer_(device_buffer),
      sample_rate_(sample_rate),
      samples_per_10_ms_(
          sample_rate > 0 ? static_cast<size_t>(sample_rate) / 100 : 0),
      playout_bytes_per_10_ms_(samples_per_10_ms_ *
                               device_buffer->PlayoutChannels() *
                               sizeof(int16_t)),
      record_bytes_per_10_ms_(samples_per_10_ms_ *
                              device_buffer->RecordingChannels() *
                              sizeof(int16_t)),
      record_bytes_per_frame_(device_buffer->RecordingChannels() *
                              sizeof(int16_t)),
      playout_(capacity),
      record_(capacity) {
  ADM_LOG_OBJ(LS_INFO, this, "FineAudioBuffer")
      << "samples_per_10_ms_:" << samples_per_10_ms_;
}

FineAudioBuffer::~FineAudioBuffer() = default;

// For 960-byte blocks and 1024-byte requests, the first call fetches two blocks and keeps 896
// bytes; the second needs only one more and keeps 832.
void FineAudioBuffer::PullPlayoutData(int8_t* destination, size_t size) {
  if (size == 0)
    return;
  if (playout_bytes_per_10_ms_ == 0) {
    // No block could ever fill the request: play silence instead of
    // spinning on the audio thread.
    memset(destination, 0, size);
    return;
  }
  while (playout_size_ < size) {
    device_buffer_->RequestPlayoutData(samples_per_10_ms_);
    // ReadPlayoutData is given no size, so room for a full block must exist before it is called.
    Reserve(&playout_, playout_size_ + playout_bytes_per_10_ms_);
    const int32_t samples =
        device_buffer_->ReadPlayoutData(playout_.data() + playout_size_);
    // A negative sample count is treated like zero and ends up as a block of silence below.
    size_t written = static_cast<size_t>(std::max(samples, 0)) *
                     device_buffer_->PlayoutChannels() * sizeof(int16_t);
    RTC_CHECK_LE(written, playout_bytes_per_10_ms_)
        << "written_elements <= max_elements";
    if (written == 0) {
      // A block with nothing in it still stands for 10 ms of silence, so
      // the loop always moves forward.
      memset(playout_.data() + playout_size_, 0, playout_bytes_per_10_ms_);
      written = playout_bytes_per_10_ms_;
    }
    playout_size_ += written;
  }
  memcpy(destination, playout_.data(), size);
  // Source and destination can overlap, which memcpy does not permit.
  memmove(playout_.data(), playout_.data() + size, playout_size_ - size);
  playout_size_ -= size;
}

void FineAudioBuffer::PushRecordedData(const int8_t* source,
                                       size_t size,
                                       int32_t playout_delay_ms,
                                       int32_t record_delay_ms,
                                       std::optional<int64_t> capture_time_ns) {
  if (record_bytes_per_10_ms_ == 0)
    return;  // Nothing could ever be delivered; keep nothing.
  const size_t held_before = record_size_;
  Reserve(&record_, record_size_ + size);
  memcpy(record_.data() + record_size_, source, size);
  record_size_ += size;
  size_t offset = 0;
  while (record_size_ - offset >= record_bytes_per_10_ms_) {
    std::optional<int64_t> block_time_ns;
    // With 64 bytes held in 16-bit mono at 48000 Hz, the first block starts 32 frames before
    // `source`, giving -666666 ns, and the second 448 frames after it, giving 9333333 ns. The
    // signed casts keep the first difference from wrapping.
    if (capture_time_ns) {
      // Sample frames from the first sample of `source` to the block's.
      const int64_t frames =
          (static_cast<int64_t>(offset) - static_cast<int64_t>(held_before)) /
          static_cast<int64_t>(record_bytes_per_frame_);
      block_time_ns =
          *capture_time_ns + frames * rtc::kNumNanosecsPerSec / sample_rate_;
    }
    // The block and its delays are set before the delivery call, which takes no arguments of its
    // own.
    device_buffer_->SetRecordedBuffer(record_.data() + offset,
                                      samples_per_10_ms_, block_time_ns);
    device_buffer_->SetDelayInfo(playout_delay_ms, record_delay_ms, 0);
    device_buffer_->DeliverRecordedData();
    offset += record_bytes_per_10_ms_;
  }
  // The remainder is moved once after the loop, not after each block, and is always shorter than
  // one block.
  if (offset > 0) {
    memmove(record_.data(), record_.data() + offset, record_size_ - offset);
    record_size_ -= offset;
  }
}

}  // namespace webrtc
