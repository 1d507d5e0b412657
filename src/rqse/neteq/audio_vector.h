// One channel of 16-bit PCM in a ring buffer that grows to exactly the size
// asked (never geometrically). Both ends are O(length): dropping the front
// moves the start, never the samples; an insertion moves the shorter side.
#ifndef RQSE_NETEQ_AUDIO_VECTOR_H_
#define RQSE_NETEQ_AUDIO_VECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace webrtc_qos {

class AudioVector {
 public:
  // Room for 10 samples, empty.
  AudioVector();
  // `initial_size` zero samples.
  explicit AudioVector(size_t initial_size);
  virtual ~AudioVector();
  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  virtual void Clear();
  virtual void CopyInto(AudioVector* copy_to) const;
  // Copies up to `length` samples from `position` (at most Size()) to `out`.
  virtual void CopySamples(size_t length, size_t position, int16_t* out) const;
  virtual void PrependVector(const AudioVector& prepend_this);
  virtual void PrependSamples(const int16_t* prepend_this, size_t length);
  virtual void AppendVector(const AudioVector& append_this);
  // Appends `length` samples of `append_this` from `position`.
  virtual void AppendVectorRange(const AudioVector& append_this,
                                 size_t length,
                                 size_t position);
  virtual void AppendSamples(const int16_t* append_this, size_t length);
  virtual void DropFront(size_t length);
  virtual void DropBack(size_t length);
  // Appends `extra_length` zeros.
  virtual void Extend(size_t extra_length);
  // Inserts before `position` (clamped to Size()).
  virtual void InsertSamplesAt(const int16_t* insert_this,
                               size_t length,
                               size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  // Writes the first `length` samples of `insert_this` (at most its size)
  // from `position` (clamped to Size()), growing the vector when needed.
  virtual void OverwriteWithVector(const AudioVector& insert_this,
                                   size_t length,
                                   size_t position);
  virtual void OverwriteWithSamples(const int16_t* insert_this,
                                    size_t length,
                                    size_t position);
  // Cross-fades the last `fade_length` samples into the first ones of
  // `append_this` (weights in Q14, steps of 16384 / (fade_length + 1)), then
  // appends the rest of it.
  virtual void CrossFadeAppend(const AudioVector& append_this,
                               size_t fade_length);
  virtual size_t Size() const;
  virtual bool Empty() const;

  const int16_t& operator[](size_t index) const;
  int16_t& operator[](size_t index);

  // For tests of the growth and ring rules.
  size_t capacity() const { return capacity_; }
  size_t begin_index() const { return begin_index_; }

 private:
  // Makes room for `n` samples: exactly n + 1 slots when it must grow.
  void Reserve(size_t n);

  std::unique_ptr<int16_t[]> array_;
  size_t capacity_;  // one slot always stays free
  size_t begin_index_;
  size_t end_index_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_AUDIO_VECTOR_H_
