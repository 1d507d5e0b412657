/*
 * Keeps one ring buffer per channel and applies every edit to the channels in step, so that they
 * stay equally long. Interleaved PCM is split up on the way in and woven together again on the way
 * out, while the sample work itself is left to AudioVector. Size and Empty look at channel 0
 * alone, so code that changes a single channel's length through operator[] must do the same to the
 * others.
 */
#include "rqse/neteq/audio_multi_vector.h"

#include <algorithm>

namespace webrtc_qos {

// Zero channels become one because Size, Empty and the mono shortcuts use channels_[0] without a
// check.
AudioMultiVector::AudioMultiVector(size_t channels)
    : num_channels_(channels == 0 ? 1 : channels) {
  for (size_t i = 0; i < num_channels_; ++i)
    channels_.push_back(std::make_unique<AudioVector>());
}

AudioMultiVector::AudioMultiVector(size_t channels, size_t initial_size)
    : num_channels_(channels == 0 ? 1 : channels) {
  for (size_t i = 0; i < num_channels_; ++i)
    channels_.push_back(std::make_unique<AudioVector>(initial_size));
}

AudioMultiVector::~AudioMultiVector() = default;

void AudioMultiVector::Clear() {
  for (auto& c : channels_)
    c->Clear();
}

void AudioMultiVector::FillZeros(size_t length) {
  for (auto& c : channels_) {
    c->Clear();
    c->Extend(length);
  }
}

// Only the channels both sides have are copied: going from 2 to 3 channels leaves the third one as
// it was, with its old length. Neither side changes its channel count.
void AudioMultiVector::CopyInto(AudioMultiVector* copy_to) const {
  if (copy_to == nullptr)
    return;
  const size_t n = std::min(num_channels_, copy_to->num_channels_);
  for (size_t i = 0; i < n; ++i)
    channels_[i]->CopyInto(copy_to->channels_[i].get());
}

void AudioMultiVector::AppendInterleaved(const int16_t* append_this,
                                         size_t length) {
  if (num_channels_ == 1) {
    channels_[0]->AppendSamples(append_this, length);
    return;
  }
  // The division rounds down to whole frames: 7 samples on 2 channels give 3 per channel, and the
  // seventh is not read.
  const size_t per_channel = length / num_channels_;
  std::vector<int16_t> tmp(per_channel);
  for (size_t c = 0; c < num_channels_; ++c) {
    for (size_t k = 0; k < per_channel; ++k)
      tmp[k] = append_this[k * num_channels_ + c];
    channels_[c]->AppendSamples(tmp.data(), per_channel);
  }
}

void AudioMultiVector::Append(const AudioMultiVector& append_this) {
  if (append_this.num_channels_ != num_channels_)
    return;
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->AppendVector(append_this[i]);
}

void AudioMultiVector::AppendFrom(const AudioMultiVector& append_this,
                                  size_t index) {
  // The empty check must come before the clamp, since Size() - 1 would wrap around on an empty
  // source. With 100 samples, index 150 becomes 99 and one sample is appended.
  if (append_this.num_channels_ != num_channels_ || append_this.Empty())
    return;
  index = std::min(index, append_this.Size() - 1);
  const size_t length = append_this.Size() - index;
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->AppendVectorRange(append_this[i], length, index);
}

void AudioMultiVector::DropFront(size_t length) {
  for (auto& c : channels_)
    c->DropFront(length);
}

void AudioMultiVector::DropBack(size_t length) {
  for (auto& c : channels_)
    c->DropBack(length);
}

size_t AudioMultiVector::ReadInterleaved(size_t length,
                                         int16_t* destination) const {
  return ReadInterleavedAt(0, length, destination);
}

size_t AudioMultiVector::ReadInterleavedAt(size_t start_index,
                                           size_t length,
                                           int16_t* destination) const {
  // The start is clamped first so that the subtraction below cannot go negative. With 100 samples,
  // start 90 and length 20 yield 10 frames; a start at or past the end yields none.
  start_index = std::min(start_index, Size());
  length = std::min(length, Size() - start_index);
  if (num_channels_ == 1) {
    channels_[0]->CopySamples(length, start_index, destination);
    return length;
  }
  size_t k = 0;
  for (size_t i = 0; i < length; ++i) {
    for (size_t c = 0; c < num_channels_; ++c)
      destination[k++] = (*channels_[c])[start_index + i];
  }
  // Counts samples, not frames: 10 frames on 2 channels return 20, and the destination needs room
  // for that many.
  return k;
}

size_t AudioMultiVector::ReadInterleavedTail(size_t length,
                                             int16_t* destination) const {
  // Without this clamp the start index would wrap when more is asked for than is stored; a short
  // vector is read whole instead.
  length = std::min(length, Size());
  return ReadInterleavedAt(Size() - length, length, destination);
}

void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this,
                                   size_t length,
                                   size_t position) {
  if (insert_this.num_channels_ != num_channels_)
    return;
  // The source is used from its first sample. Writing past the current end lengthens all channels
  // alike, as each gets the same length and position.
  length = std::min(length, insert_this.Size());
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->OverwriteWithVector(insert_this[i], length, position);
}

void AudioMultiVector::CrossFadeAppend(const AudioMultiVector& append_this,
                                       size_t fade_length) {
  if (append_this.num_channels_ != num_channels_)
    return;
  for (size_t i = 0; i < num_channels_; ++i)
    channels_[i]->CrossFadeAppend(append_this[i], fade_length);
}

size_t AudioMultiVector::Channels() const {
  return num_channels_;
}

size_t AudioMultiVector::Size() const {
  return channels_[0]->Size();
}

// Grows only; a vector that is already long enough is left alone, and existing samples keep their
// positions.
void AudioMultiVector::EnsureSize(size_t required_size) {
  if (Size() >= required_size)
    return;
  const size_t extend = required_size - Size();
  for (auto& c : channels_)
    c->Extend(extend);
}

bool AudioMultiVector::Empty() const {
  return channels_[0]->Empty();
}

void AudioMultiVector::CopyChannel(size_t from_channel, size_t to_channel) {
  if (from_channel >= num_channels_ || to_channel >= num_channels_ ||
      from_channel == to_channel)
    return;
  channels_[from_channel]->CopyInto(channels_[to_channel].get());
}

// The index is not checked and must be below Channels().
const AudioVector& AudioMultiVector::operator[](size_t index) const {
  return *channels_[index];
}

AudioVector& AudioMultiVector::operator[](size_t index) {
  return *channels_[index];
}

}  // namespace webrtc_qos
