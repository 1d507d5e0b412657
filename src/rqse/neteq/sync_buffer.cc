/*
 * Keeps every channel at a fixed length while audio moves through it: what is appended or inserted
 * pushes the same number of samples out at the other end. The next index splits history from audio
 * still to be played, and each change to the samples shifts it and the DTMF index to match.
 * ReadNextAudio moves the split forward without removing samples. The end timestamp is not touched
 * by Append, so a caller that appends must also call AdvanceEndTimestamp.
 */
#include "rqse/neteq/sync_buffer.h"

#include <algorithm>

#include "rqse/neteq/neteq_audio_frame.h"

namespace webrtc_qos {

SyncBuffer::SyncBuffer(size_t channels, size_t length)
    : AudioMultiVector(channels, length), next_index_(length) {}

void SyncBuffer::Append(const AudioMultiVector& append_this) {
  if (append_this.Channels() != Channels())
    return;
  const size_t n = append_this.Size();
  for (size_t i = 0; i < Channels(); ++i) {
    // Appending before dropping keeps the newest samples even when n exceeds the buffer length.
    channels_[i]->AppendVector(append_this[i]);
    channels_[i]->DropFront(n);
  }
  // The indices are unsigned, so they stop at 0 instead of wrapping. With a next index of 100 and
  // 160 samples appended, 60 unplayed samples fall off the front.
  next_index_ = next_index_ < n ? 0 : next_index_ - n;
  dtmf_index_ -= std::min(dtmf_index_, n);
}

void SyncBuffer::InsertZerosAt(size_t length, size_t position) {
  position = std::min(position, Size());
  // Uses the already limited position. With 100 samples, position 90 and length 30, only 10 zeros
  // go in, and the position stays valid after 10 samples are dropped from the back.
  length = std::min(length, Size() - position);
  DropBack(length);
  for (auto& c : channels_)
    c->InsertZerosAt(length, position);
  if (next_index_ >= position)
    next_index_ = std::min(next_index_ + length, Size());
  // A DTMF index of 0 stays 0, even for zeros inserted at the front.
  if (dtmf_index_ > 0 && dtmf_index_ >= position)
    dtmf_index_ = std::min(dtmf_index_ + length, Size());
}

void SyncBuffer::ReplaceAt(const AudioMultiVector& insert_this,
                           size_t length,
                           size_t position) {
  position = std::min(position, Size());
  length = std::min(length, Size() - position);
  OverwriteAt(insert_this, length, position);
}

void SyncBuffer::ReplaceAt(const AudioMultiVector& insert_this,
                           size_t position) {
  ReplaceAt(insert_this, insert_this.Size(), position);
}

size_t SyncBuffer::FutureLength() const {
  // Relies on the next index not exceeding Size(), or the unsigned result would wrap.
  return Size() - next_index_;
}

void SyncBuffer::SetNextIndex(size_t value) {
  next_index_ = std::min(value, Size());
}

void SyncBuffer::SetDtmfIndex(size_t value) {
  dtmf_index_ = std::min(value, Size());
}

void SyncBuffer::ReadNextAudio(size_t requested_len, AudioFrame* output) {
  if (output == nullptr)
    return;
  // A request larger than the frame would write past its samples; it gets
  // what fits.
  const size_t fits = AudioFrame::kMaxDataSizeSamples / Channels();
  const size_t n = std::min({FutureLength(), requested_len, fits});
  output->Reset();
  const size_t written = ReadInterleavedAt(next_index_, n, output->data_);
  const size_t per_channel = written / Channels();
  // Advances by what was really read, so a short future gives a short frame without padding.
  next_index_ += per_channel;
  output->samples_per_channel_ = per_channel;
  output->num_channels_ = Channels();
}

void SyncBuffer::AdvanceEndTimestamp(uint32_t increment) {
  end_timestamp_ += increment;
}

void SyncBuffer::Flush() {
  FillZeros(Size());
  next_index_ = Size();
  end_timestamp_ = 0;
  dtmf_index_ = 0;
}

}  // namespace webrtc_qos
