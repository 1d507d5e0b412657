// Equally long channels of 16-bit PCM with interleaved import and export.
// Operations that take another multi-vector do nothing when its channel
// count differs from ours.
#ifndef RQSE_NETEQ_AUDIO_MULTI_VECTOR_H_
#define RQSE_NETEQ_AUDIO_MULTI_VECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "rqse/neteq/audio_vector.h"

namespace webrtc_qos {

class AudioMultiVector {
 public:
  // `channels` empty channels (0 is taken as 1).
  explicit AudioMultiVector(size_t channels);
  // `channels` channels of `initial_size` zeros.
  AudioMultiVector(size_t channels, size_t initial_size);
  virtual ~AudioMultiVector();
  AudioMultiVector(const AudioMultiVector&) = delete;
  AudioMultiVector& operator=(const AudioMultiVector&) = delete;

  virtual void Clear();
  virtual void FillZeros(size_t length);
  virtual void CopyInto(AudioMultiVector* copy_to) const;
  // Sample k of channel c is append_this[k * Channels() + c]; a trailing
  // partial frame is ignored.
  virtual void AppendInterleaved(const int16_t* append_this, size_t length);
  virtual void Append(const AudioMultiVector& append_this);
  // Appends `append_this` from `index` (clamped to its last sample) on.
  virtual void AppendFrom(const AudioMultiVector& append_this, size_t index);
  virtual void DropFront(size_t length);
  virtual void DropBack(size_t length);
  // Returns the number of samples written (frames x channels).
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedAt(size_t start_index,
                                   size_t length,
                                   int16_t* destination) const;
  virtual size_t ReadInterleavedTail(size_t length, int16_t* destination) const;
  virtual void OverwriteAt(const AudioMultiVector& insert_this,
                           size_t length,
                           size_t position);
  virtual void CrossFadeAppend(const AudioMultiVector& append_this,
                               size_t fade_length);
  virtual size_t Channels() const;
  virtual size_t Size() const;
  // Extends every channel with zeros up to `required_size`.
  virtual void EnsureSize(size_t required_size);
  virtual bool Empty() const;
  // Copies channel `from` over channel `to` (nothing when either is out of
  // range).
  virtual void CopyChannel(size_t from_channel, size_t to_channel);

  const AudioVector& operator[](size_t index) const;
  AudioVector& operator[](size_t index);

 protected:
  std::vector<std::unique_ptr<AudioVector>> channels_;
  size_t num_channels_;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_AUDIO_MULTI_VECTOR_H_
