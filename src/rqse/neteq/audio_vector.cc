/*
 * Stores 16-bit samples in a ring that grows on demand, so both ends can be extended or trimmed
 * without shifting the rest. Samples run from begin_index_ up to, but not including, end_index_,
 * wrapping at capacity_. One slot stays free, because equal indexes mean empty. Writers call
 * Reserve before they compute any position, as it may move the samples and reset both indexes;
 * copies then go in at most two pieces around the wrap.
 */
#include "rqse/neteq/audio_vector.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace webrtc_qos {

// Building ten zeros and then clearing leaves an empty vector with room for ten samples.
AudioVector::AudioVector() : AudioVector(10) {
  Clear();
}

// The extra element is the free slot; without it a full ring would look empty.
AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size + 1]()),
      capacity_(initial_size + 1),
      begin_index_(0),
      end_index_(initial_size) {}

AudioVector::~AudioVector() = default;

void AudioVector::Clear() {
  begin_index_ = 0;
  end_index_ = 0;
}

void AudioVector::CopyInto(AudioVector* copy_to) const {
  if (copy_to == nullptr || copy_to == this)
    return;
  // The target must have the room before the samples are written from its index 0. Its old
  // contents are given up.
  copy_to->Reserve(Size());
  CopySamples(Size(), 0, copy_to->array_.get());
  copy_to->begin_index_ = 0;
  copy_to->end_index_ = Size();
}

void AudioVector::CopySamples(size_t length,
                              size_t position,
                              int16_t* out) const {
  if (length == 0 || position >= Size())
    return;
  length = std::min(length, Size() - position);
  // With capacity 11, begin 8 and position 1, five samples start at index 9: two are read up to
  // the end of the array and three from index 0.
  const size_t start = (begin_index_ + position) % capacity_;
  const size_t first = std::min(length, capacity_ - start);
  memcpy(out, &array_[start], first * sizeof(int16_t));
  if (length > first)
    memcpy(out + first, &array_[0], (length - first) * sizeof(int16_t));
}

void AudioVector::PrependVector(const AudioVector& prepend_this) {
  // The temporary copy allows a vector to be prepended to itself, as Reserve may replace the array
  // being read.
  std::vector<int16_t> tmp(prepend_this.Size());
  prepend_this.CopySamples(tmp.size(), 0, tmp.data());
  PrependSamples(tmp.data(), tmp.size());
}

void AudioVector::PrependSamples(const int16_t* prepend_this, size_t length) {
  if (length == 0)
    return;
  Reserve(Size() + length);
  // Adding capacity_ first keeps the unsigned difference from wrapping. With capacity 11 and begin
  // 2, five samples start at index 8: three fill 8 to 10, two fill 0 and 1.
  const size_t new_begin = (begin_index_ + capacity_ - length) % capacity_;
  const size_t first = std::min(length, capacity_ - new_begin);
  memcpy(&array_[new_begin], prepend_this, first * sizeof(int16_t));
  if (length > first) {
    memcpy(&array_[0], prepend_this + first,
           (length - first) * sizeof(int16_t));
  }
  begin_index_ = new_begin;
}

void AudioVector::AppendVector(const AudioVector& append_this) {
  AppendVectorRange(append_this, append_this.Size(), 0);
}

void AudioVector::AppendVectorRange(const AudioVector& append_this,
                                    size_t length,
                                    size_t position) {
  if (length == 0 || position >= append_this.Size())
    return;
  length = std::min(length, append_this.Size() - position);
  // Appending to itself needs a copy, since growing would free the source array in the middle of
  // the operation.
  if (&append_this == this) {
    std::vector<int16_t> tmp(length);
    append_this.CopySamples(length, position, tmp.data());
    AppendSamples(tmp.data(), length);
    return;
  }
  // Straight from the other ring, in at most two pieces: the jitter
  // buffer's 10 ms path appends here and must not allocate.
  const size_t start =
      (append_this.begin_index_ + position) % append_this.capacity_;
  const size_t first = std::min(length, append_this.capacity_ - start);
  AppendSamples(&append_this.array_[start], first);
  if (length > first)
    AppendSamples(&append_this.array_[0], length - first);
}

// The source must not point into this ring, because Reserve may release the old array before the
// copy.
void AudioVector::AppendSamples(const int16_t* append_this, size_t length) {
  if (length == 0)
    return;
  Reserve(Size() + length);
  const size_t first = std::min(length, capacity_ - end_index_);
  memcpy(&array_[end_index_], append_this, first * sizeof(int16_t));
  if (length > first)
    memcpy(&array_[0], append_this + first, (length - first) * sizeof(int16_t));
  end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::DropFront(size_t length) {
  length = std::min(length, Size());
  begin_index_ = (begin_index_ + length) % capacity_;
}

void AudioVector::DropBack(size_t length) {
  length = std::min(length, Size());
  // Moves only the end index; the dropped samples stay in the array until overwritten.
  end_index_ = (end_index_ + capacity_ - length) % capacity_;
}

void AudioVector::Extend(size_t extra_length) {
  if (extra_length == 0)
    return;
  InsertZerosAt(extra_length, Size());
}

void AudioVector::InsertSamplesAt(const int16_t* insert_this,
                                  size_t length,
                                  size_t position) {
  if (length == 0)
    return;
  position = std::min(Size(), position);
  const size_t tail = Size() - position;
  // Moves whichever side is shorter out of the way. Inserting at 90 of 100 samples lifts out the
  // last 10, appends the new ones and puts the 10 back. Both branches reserve the final size at
  // once, so the two steps that follow do not reallocate.
  if (tail < position) {
    std::vector<int16_t> moved(tail);
    CopySamples(tail, position, moved.data());
    DropBack(tail);
    Reserve(Size() + length + tail);
    AppendSamples(insert_this, length);
    AppendSamples(moved.data(), tail);
  } else {
    std::vector<int16_t> moved(position);
    CopySamples(position, 0, moved.data());
    DropFront(position);
    Reserve(Size() + length + position);
    // Prepending builds backwards: the inserted samples go in first so that the old front ends up
    // before them.
    PrependSamples(insert_this, length);
    PrependSamples(moved.data(), position);
  }
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
  if (length == 0)
    return;
  std::vector<int16_t> zeros(length, 0);
  InsertSamplesAt(zeros.data(), length, position);
}

void AudioVector::OverwriteWithVector(const AudioVector& insert_this,
                                      size_t length,
                                      size_t position) {
  length = std::min(length, insert_this.Size());
  // Copying first keeps the source intact when it is this same vector.
  std::vector<int16_t> tmp(length);
  insert_this.CopySamples(length, 0, tmp.data());
  OverwriteWithSamples(tmp.data(), length, position);
}

void AudioVector::OverwriteWithSamples(const int16_t* insert_this,
                                       size_t length,
                                       size_t position) {
  if (length == 0)
    return;
  // Clamping to the end prevents a gap of undefined content. With 10 samples, 5 written at
  // position 8 replace two and add three, for a new size of 13.
  position = std::min(Size(), position);
  const size_t new_size = std::max(Size(), position + length);
  Reserve(new_size);
  const size_t start = (begin_index_ + position) % capacity_;
  const size_t first = std::min(length, capacity_ - start);
  memcpy(&array_[start], insert_this, first * sizeof(int16_t));
  if (length > first)
    memcpy(&array_[0], insert_this + first, (length - first) * sizeof(int16_t));
  end_index_ = (begin_index_ + new_size) % capacity_;
}

void AudioVector::CrossFadeAppend(const AudioVector& append_this,
                                  size_t fade_length) {
  fade_length = std::min({fade_length, Size(), append_this.Size()});
  // Weights are fixed point with 16384 as one. A fade of 3 gives a step of 4096: the old samples
  // weigh 12288, 8192, 4096 and the new ones the reverse. Each pair sums to 16384, so the result
  // stays in 16 bits; 8192 rounds before the shift. The + 1 also avoids dividing by zero when
  // nothing overlaps.
  const int step = 16384 / static_cast<int>(fade_length + 1);
  int out_weight = 16384 - step;
  int in_weight = step;
  const size_t base = Size() - fade_length;
  for (size_t i = 0; i < fade_length; ++i) {
    int16_t& s = (*this)[base + i];
    s = static_cast<int16_t>(
        (out_weight * s + in_weight * append_this[i] + 8192) >> 14);
    out_weight -= step;
    in_weight += step;
  }
  // The first fade_length samples are already mixed in, so the total grows by the rest only.
  AppendVectorRange(append_this, append_this.Size() - fade_length, fade_length);
}

size_t AudioVector::Size() const {
  // The added capacity_ handles a wrapped ring: begin 8, end 2 and capacity 11 give 5.
  return (end_index_ + capacity_ - begin_index_) % capacity_;
}

bool AudioVector::Empty() const {
  return begin_index_ == end_index_;
}

// The index is not compared with Size(); an index beyond it stays inside the array but reads a
// slot that holds no current sample.
const int16_t& AudioVector::operator[](size_t index) const {
  return array_[(begin_index_ + index) % capacity_];
}

int16_t& AudioVector::operator[](size_t index) {
  return array_[(begin_index_ + index) % capacity_];
}

// Afterwards n samples fit with one slot spare, hence the strict comparison. CopySamples depends
// on the old array, indexes and capacity, so these change only once it is done. Growing
// straightens the ring to start at 0 and invalidates references to samples.
void AudioVector::Reserve(size_t n) {
  if (n < capacity_)
    return;
  const size_t size = Size();
  std::unique_ptr<int16_t[]> grown(new int16_t[n + 1]());
  CopySamples(size, 0, grown.get());
  array_ = std::move(grown);
  begin_index_ = 0;
  end_index_ = size;
  capacity_ = n + 1;
}

}  // namespace webrtc_qos
